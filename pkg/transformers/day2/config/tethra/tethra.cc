/*
 * Builds the Kafka client properties for one connection from its authentication and TLS settings.
 * KafkaDay2ClientAuthSetting picks the case: mutual TLS needs only the shared TLS lines, plain
 * authentication goes through a template, and otherwise authentication and TLS being on or off
 * decide the lines. An error from the template or the TLS helper ends the build and is returned
 * unchanged.
 */
#include "pkg/transformers/day2/config/tethra/tethra.h"

#include "pkg/config/common/common.h"
#include "pkg/config/common/kafka_client.h"
#include "pkg/transformers/day2/config/common/common.h"
#include "pkg/transformers/day2/config/config.h"

namespace ostrel::transformers::day2::config::tethra {

namespace {
struct SaslPlain {
  std::string AuthenticationType = "plain";
  bool TLS = false;
  std::string MountPath;
  bool IsJaaSPassThrough = false;
};
OSTREL_TEMPLATE_FIELDS(SaslPlain, AuthenticationType, TLS, MountPath, IsJaaSPassThrough)
}  // namespace

const errors::ErrorValue& ErrorMissingTLS() {
  static const errors::ErrorValue e = errors::New("missing TLS configuration");
  return e;
}

std::string getJaaSMountPath(const std::optional<cred::JaaSPassThrough>& passThrough,
                             const std::optional<cred::JaaSConfig>& jaasConfig) {
  // The leading :: is needed: from inside this namespace, config::common would name the day-2
  // config::common instead.
  return ::ostrel::config::common::getJaaSMountPath(passThrough, jaasConfig);
}

bool isJaaSPassThrough(const tf::AuthenticationConfig& auth) { return ::ostrel::config::common::IsJaaSPassThrough(auth); }

errors::Result<std::string> kafkaDay2ClientSettingForAuthTypePlain(const cred::PlainAuthentication& plain,
                                                                   const tf::Day2TLSClient& tls) {
  SaslPlain s;
  s.TLS = tls.Enabled;
  s.MountPath = getJaaSMountPath(plain.JaaSPassThrough, plain.JaaSConfig);
  s.IsJaaSPassThrough = plain.JaaSPassThrough.has_value();
  auto b = CreateConfigBuffer("/tethra/templates/tethra-kafka-sasl-plain.tmpl", s);
  if (b.err) return std::unexpected(b.err);
  std::string out = std::move(b.text);
  if (tls.Enabled) {
    auto t = common::Day2TLSClientSideSetting(tls, "");
    if (!t) return t;
    if (!t->empty()) out += *t;
    // The shared TLS lines already end with security.protocol=SSL, so this line has to follow
    // them: in a properties file the later of two equal keys counts.
    out += "security.protocol=SASL_SSL\n";
  }
  return out;
}

errors::Result<std::string> KafkaDay2ClientAuthSetting(const tf::AuthenticationConfig& auth,
                                                       const tf::Day2TLSClient& tls) {
  if (auth.Enabled) {
    if (std::holds_alternative<cred::MutualTLS>(auth.Object)) {
      if (!tls.Enabled) return std::unexpected(ErrorMissingTLS());
      return common::Day2TLSClientSideSetting(tls, "");
    }
    if (const auto* p = std::get_if<cred::PlainAuthentication>(&auth.Object))
      return kafkaDay2ClientSettingForAuthTypePlain(*p, tls);
  }
  std::string out;
  // Only one of these two conditions can hold, so the plaintext line never has TLS lines after it.
  // Enabled authentication of another type with TLS off meets neither and yields an empty string.
  if (!auth.Enabled && !tls.Enabled) out = "security.protocol=PLAINTEXT";
  if (tls.Enabled) {
    auto t = common::Day2TLSClientSideSetting(tls, "");
    if (!t) return t;
    out += *t;
  }
  return out;
}

}  // namespace ostrel::transformers::day2::config::tethra
