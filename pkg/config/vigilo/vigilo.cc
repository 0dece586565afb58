/*
 * Builds the text of the Vigilo console's configuration from a transformed record of endpoints,
 * credentials and TLS settings. Shared passes serverConfigs to the common component code as a
 * callback, which renders the main template, appends the sections in a fixed order and merges the
 * overrides into the finished text. The Quarn, Connect and Lexicor sections share one path:
 * VisitClusters checks names, reads credentials, fills a template list through a callback and
 * gathers TLS lines, then WithTemplate puts the rendered list in front of them. The first error
 * ends the build and travels up as a Result.
 */
#include "pkg/config/vigilo/vigilo.h"

#include "pkg/config/common/common.h"
#include "pkg/config/common/component.h"
#include "pkg/config/common/kafka_client.h"
#include "pkg/config/common/rest_server.h"
#include "platform/gotext/gotext.h"

namespace ostrel::config::vigilo {

namespace cc = ::ostrel::config::common;
namespace cred = ::ostrel::transformers::authentication::credentials;

namespace {

struct VigiloTemplate {
  std::int32_t ID = 0;
  std::string Name, BootstrapEndpoint;
  std::int32_t ReplicationFactor = 0;
  std::string RestEndpoints;
};
OSTREL_TEMPLATE_FIELDS(VigiloTemplate, ID, Name, BootstrapEndpoint, ReplicationFactor, RestEndpoints)

struct SmtpTemplate {
  std::string Hostname;
  std::int32_t Port = 0;
  std::string MailFrom, MailBounceAddress;
  bool MailCheckServerIdentity = false, TLSRequired = false;
  std::string AuthenticationType, MountPath;
};
OSTREL_TEMPLATE_FIELDS(SmtpTemplate, Hostname, Port, MailFrom, MailBounceAddress, MailCheckServerIdentity, TLSRequired,
                       AuthenticationType, MountPath)

struct Quarn {
  // quarnClusterSetting fills these by position. All five are strings, so a changed order would
  // still compile and put values under the wrong keys.
  std::string Name, URL, AdvertisedURL, MountPath, AuthenticationType;
};
OSTREL_TEMPLATE_FIELDS(Quarn, Name, URL, AdvertisedURL, MountPath, AuthenticationType)
struct QuarnList {
  std::vector<Quarn> QuarnCluster;
};
OSTREL_TEMPLATE_FIELDS(QuarnList, QuarnCluster)

struct Connect {
  std::string Name, URL, MountPath, AuthenticationType;
  cred::OAuthSettings OAuthSettings;
};
OSTREL_TEMPLATE_FIELDS(Connect, Name, URL, MountPath, AuthenticationType, OAuthSettings)
struct ConnectList {
  std::vector<Connect> ConnectCluster;
};
OSTREL_TEMPLATE_FIELDS(ConnectList, ConnectCluster)

struct LXCR {
  std::string Name, URL, MountPath, AuthenticationType;
  // At most one cluster of a map has this set: either it is alone, or its key equals one constant.
  bool First = false;
  cred::OAuthSettings OAuthSettings;
};
OSTREL_TEMPLATE_FIELDS(LXCR, Name, URL, MountPath, AuthenticationType, First, OAuthSettings)
struct LXCRList {
  std::vector<LXCR> LXCRCluster;
};
OSTREL_TEMPLATE_FIELDS(LXCRList, LXCRCluster)

constexpr int kRestPort = 9021;
const char kDataDir[] = "/mnt/data/data0";
const char kRestAuthDir[] = "vigilo/templates/rest-authentication";

// A cluster's name becomes part of its keys: anything but letters, digits, "_"
// and "-" could end a key early or start another line.
errors::Status CheckClusterName(const std::string& name) {
  // An empty name fails too, as it would leave two dots in a row in a key. The ranges are plain
  // ASCII, so the result does not depend on the locale and the bytes of accented letters are
  // refused.
  bool ok = !name.empty();
  for (char c : name)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  if (ok) return {};
  return std::unexpected(
      errors::E(errors::KindInputValidationError, "cluster name " + gotext::Quote(name) + " is not allowed"));
}

// Stops at the first bad name in the map's order. The sections call this before they write a line.
template <class Map>
errors::Status CheckClusterNames(const Map& clusters) {
  for (const auto& [name, _] : clusters)
    if (auto r = CheckClusterName(name); !r) return r;
  return {};
}

// True when an URL of the ","-separated list uses https.
bool AnyHttps(std::string_view urls) {
  for (const auto& u : gotext::Split(urls, ',')) {
    std::string_view v = u;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (v.size() >= 8 && gotext::EqualFold(v.substr(0, 8), "https://")) return true;
  }
  return false;
}

class VigiloConfigs final : public config::Configuration {
 public:
  // Reads through the record at once, so neither it nor its CR may be null. overrides_ uses vt_
  // and not the parameter, which has been moved from by then.
  explicit VigiloConfigs(std::unique_ptr<tf::TransformedVigiloConfigs> record)
      : vt_(std::move(record)), overrides_(cc::ReadComponentOverrides(vt_->CR->spec.configOverrides, vt_->JVMHeapSize)) {}

  errors::Result<Files> Shared() override {
    return cc::ComponentSharedFiles(
        {"vigilo", "vigilo/templates/log4j.tmpl", kRestAuthDir, "vigilo.properties",
         std::pair<std::string, std::string>(vt_->CR->metadata.name, kDataDir)},
        overrides_, vt_->RestAuth, vt_->MetricsConfig, [this] { return serverConfigs(); });
  }

  errors::Result<Files> Pod() override {
    const auto& cr = *vt_->CR;
    // The result is a program, not finished values: evaluating it with a pod name such as
    // ops-console-0 yields that pod's host name and server number.
    return cc::ComponentPodFiles("vigilo/templates/pod.jsonnet", cc::PodSettings(cr.metadata, cr.spec.k8sClusterDomain),
                                 cr.metadata);
  }

 private:
  // Overrides are merged after the last section is written, so they reach the cluster, REST and
  // mail keys as well as those of the main template.
  errors::Result<std::string> serverConfigs() const {
    auto text = serverProperties();
    if (!text) return text;
    return cc::MergeProperties(*text, overrides_.Server, overrides::VigiloConfigBlackList);
  }

  errors::Result<std::string> serverProperties() const {
    const auto& cr = *vt_->CR;
    const auto& tollan = vt_->Authorization;
    VigiloTemplate t;
    t.ID = cr.spec.id;
    t.Name = cr.spec.name.empty() ? "_ostrel-vigilo" : cr.spec.name;
    t.BootstrapEndpoint = cc::KafkaBootstrapEndpoint(tollan.Enabled, vt_->DependencyConfig.Endpoint);
    t.ReplicationFactor = cr.spec.internalTopicReplicationFactor;
    t.RestEndpoints = cc::RestEndpoints(vt_->RestTLS.Enabled, kRestPort);
    auto out = Render("vigilo/templates/vigilo.tmpl", tmpl::ToValue(t));
    if (!out) return out;
    // Only the console's own REST server refuses OAuth. The same record type is accepted further
    // down as a client credential for Connect and Lexicor clusters.
    if (vt_->RestAuth.Enabled && std::holds_alternative<cred::OAuthRestAuthentication>(vt_->RestAuth.Object))
      return std::unexpected(errors::E(errors::KindInputValidationError, "OAuthRestAuthentication not supported for vigilo"));

    // The order shows in the result: Connect and Lexicor clusters with OAuth both write
    // ostrel.metadata.oauthbearer.token.endpoint.url, and the later Lexicor step decides its
    // value.
    auto r = cc::AppendAll(*out, {
        [&] { return cc::RestServerAuthentication(kRestAuthDir, vt_->RestAuth, "ostrel.vigilo.rest", vt_->RestTLS, false); },
        [&] {
          return cc::RenderRbac("vigilo/templates/authorization/rbac.tmpl", tollan, false, [&](cc::RbacTemplate& t) {
            // With a CA in Tollan's TLS, both switches are on as long as the REST listener has no
            // CA of its own. If it has one, ConfigureTruststore goes off and the first switch
            // stays on.
            t.ConfigureTollanTruststore = tollan.TollanTLS.Enabled && tollan.TollanTLS.CA;
            t.ConfigureTruststore = t.ConfigureTollanTruststore && !(vt_->RestTLS.Enabled && vt_->RestTLS.CA);
          });
        },
        [&] { return streamSettings(); },
        [&] { return monitoringKafkaClusterSetting(); },
        [&] { return quarnClusterSetting(); },
        [&] { return connectClusterSetting(); },
        [&] { return lexicorClusterSetting(); },
        [&] { return cc::CreateOstrelTelemetryProperty(false, vt_->TelemetryConfig); },
        [&] { return smtpConfigs(); },
    });
    if (!r) return std::unexpected(r.error());
    return out;
  }

  // The console's stream processing against the Kafka cluster of its topics.
  errors::Result<std::string> streamSettings() const {
    const auto& tollan = vt_->Authorization;
    auto text = cc::KafkaClientSettings(tollan, vt_->KafkaDepAuth, vt_->KafkaDepTLS, "", false);
    if (!text) return text;
    std::string out = cc::AppendPrefixPerLine("ostrel.vigilo.streams", *text);
    // Without authorization the streams get neither the login URL nor Tollan's trust store. The
    // URL is written for any scheme, the trust store only if a listed endpoint uses https.
    if (tollan.Enabled) {
      out += "ostrel.vigilo.streams.vanthrest.url=" + tollan.TollanEndpoint + "\n";
      // With Kafka TLS on, the trust store of the client settings serves.
      if (!vt_->KafkaDepTLS.Enabled && AnyHttps(tollan.TollanEndpoint) && tollan.TollanTLS.Enabled &&
          tollan.TollanTLS.CA) {
        out += "ostrel.vigilo.streams.ssl.truststore.location=" + tollan.TollanTLS.TrustStorePath + "\n";
        // The text gets a reference to the password file and its key jksPassword, not the
        // password.
        out += "ostrel.vigilo.streams.ssl.truststore.password=${file:" + tollan.TollanTLS.JksPasswordPath +
               ":jksPassword}\n";
      }
    }
    return out;
  }

  // A cluster k1 at k1:9092 without authentication or TLS gives
  // ostrel.vigilo.kafka.k1.bootstrap.servers=k1:9092 and
  // ostrel.vigilo.kafka.k1.security.protocol=PLAINTEXT.
  errors::Result<std::string> monitoringKafkaClusterSetting() const {
    if (auto r = CheckClusterNames(vt_->MonitoringKafkaCluster); !r) return std::unexpected(r.error());
    const auto& tollan = vt_->Authorization;
    std::string out;
    for (const auto& [name, c] : vt_->MonitoringKafkaCluster) {
      // The RBAC form needs Tollan's endpoint, so it takes both authorization and a bearer
      // credential. A bearer credential without authorization goes the other way and comes out
      // empty.
      const bool token =
          tollan.Enabled && c.KafkaDepAuth.Enabled && std::holds_alternative<cred::BearerAuthentication>(c.KafkaDepAuth.Object);
      auto text = token ? cc::KafkaClientAuthForRBAC(tollan.TollanEndpoint, c.KafkaDepAuth, c.KafkaDepTLS, false)
                        : cc::KafkaClientAuthSetting(c.KafkaDepAuth, c.KafkaDepTLS, false);
      if (!text) return text;
      // This test has to precede the bootstrap line, or a cluster without client settings would
      // leave a lone address behind.
      if (text->empty()) continue;
      const std::string prefix = "ostrel.vigilo.kafka." + name;
      out += prefix + ".bootstrap.servers=" + c.BootstrapEndpoint + "\n";
      out += cc::AppendPrefixPerLine(prefix, *text);
    }
    return out;
  }

  // What a shown cluster's REST authentication gives its keys: mutual TLS
  // (which needs the cluster's TLS, else mtlsError), basic, OAuth when
  // acceptOAuth; any other record gives nothing.
  struct ClusterAuth {
    // The defaults stand for a cluster without a credential. An OAuth record that the caller does
    // not accept, as for Quarn, also ends up with them and raises no error.
    std::string MountPath, AuthenticationType;
    cred::OAuthSettings OAuthSettings;
    bool MTLS = false;
  };
  static errors::Result<ClusterAuth> ClusterCredential(const tf::AuthenticationConfig& auth, const tf::TLSConfig& tls,
                                                       bool acceptOAuth, const std::string& mtlsError) {
    ClusterAuth out;
    if (!auth.Enabled) return out;
    if (std::holds_alternative<cred::MutualTLS>(auth.Object)) {
      if (!tls.Enabled) return errors::Fail(mtlsError);
      out.AuthenticationType = "mtls";
      out.MTLS = true;
    } else if (const auto* b = std::get_if<cred::BasicAuthentication>(&auth.Object)) {
      out.MountPath = b->FileAbsolutePath;
      out.AuthenticationType = b->Type;
    } else if (const auto* o = std::get_if<cred::OAuthRestAuthentication>(&auth.Object); o && acceptOAuth) {
      out.MountPath = o->FileAbsolutePath;
      out.AuthenticationType = "oauth";
      out.OAuthSettings = o->OAuthSettings;
    }
    return out;
  }

  // The client TLS lines of a cluster under prefix.
  static errors::Result<std::string> ClusterTLS(bool mtls, const tf::TLSConfig& tls, const std::string& prefix) {
    // Mutual TLS does not get here with TLS off, since ClusterCredential has failed by then.
    if (!tls.Enabled) return std::string();
    auto text = cc::RestTLSClientSideSetting(mtls, tls, false);
    if (!text) return text;
    return cc::AppendPrefixPerLine(prefix, *text);
  }

  // Visits shown clusters in key order: checks each name, reads its
  // credential and collects its client TLS lines under the prefix that add
  // returns after taking the cluster's record. mtlsError (with the name when
  // nameInError) fails mutual TLS without TLS.
  template <class Map, class Add>
  static errors::Result<std::string> VisitClusters(const Map& clusters, bool acceptOAuth, std::string_view mtlsError,
                                                   bool nameInError, Add add) {
    if (auto r = CheckClusterNames(clusters); !r) return std::unexpected(r.error());
    std::string tlsLines;
    for (const auto& [name, c] : clusters) {
      auto auth = ClusterCredential(c.RestAuth, c.RestTLS, acceptOAuth,
                                    std::string(mtlsError) + (nameInError ? " " + name : ""));
      if (!auth) return std::unexpected(auth.error());
      // add is evaluated as an argument, so it runs and records the cluster even when TLS is off
      // and no lines come back. This fills the caller's list in key order, which is why the visit
      // must be over before the list is rendered.
      auto lines = ClusterTLS(auth->MTLS, c.RestTLS, add(name, c, *auth));
      if (!lines) return lines;
      tlsLines += *lines;
    }
    return tlsLines;
  }

  // The template over the clusters' records, then their TLS lines.
  template <class List>
  static errors::Result<std::string> WithTemplate(std::string_view path, const List& list,
                                                  const errors::Result<std::string>& tlsLines) {
    // After an error the list may be only partly filled, so it is not rendered.
    if (!tlsLines) return tlsLines;
    auto head = Render(path, tmpl::ToValue(list));
    if (!head) return head;
    return *head + *tlsLines;
  }

  errors::Result<std::string> quarnClusterSetting() const {
    // An empty map writes nothing, not even the ostrel.vigilo.quarn.enable key.
    if (vt_->QuarnCluster.empty()) return std::string();
    QuarnList list;
    auto tls = VisitClusters(vt_->QuarnCluster, false, "missing tls configuration for quarn cluster", true,
                             [&](const std::string& name, const tf::QuarnClusterDependencyConfig& c, const ClusterAuth& a) {
                               list.QuarnCluster.push_back({name, c.URL, c.AdvertisedURL.empty() ? c.URL : c.AdvertisedURL,
                                                            a.MountPath, a.AuthenticationType});
                               return "ostrel.vigilo.quarn." + name;
                             });
    return WithTemplate("vigilo/templates/dependencies/quarn.tmpl", list, tls);
  }

  errors::Result<std::string> connectClusterSetting() const {
    if (vt_->ConnectCluster.empty()) return std::string();
    ConnectList list;
    auto tls = VisitClusters(vt_->ConnectCluster, true, "missing tls configuration for connect cluster", true,
                             [&](const std::string& name, const tf::ConnectClusterDependencyConfig& c, const ClusterAuth& a) {
                               list.ConnectCluster.push_back({name, c.URL, a.MountPath, a.AuthenticationType, a.OAuthSettings});
                               return "ostrel.vigilo.connect." + name;
                             });
    return WithTemplate("vigilo/templates/dependencies/connect.tmpl", list, tls);
  }

  errors::Result<std::string> lexicorClusterSetting() const {
    if (vt_->LexicorCluster.empty()) return std::string();
    const bool single = vt_->LexicorCluster.size() == 1;
    LXCRList list;
    auto tls = VisitClusters(vt_->LexicorCluster, true, "missing tls configuration for lexicor cluster", false,
                             [&](const std::string& name, const tf::LexicorClusterDependencyConfig& c, const ClusterAuth& a) {
                               // A cluster l2 on its own writes ostrel.vigilo.lexicor.url and puts
                               // its TLS keys under ostrel.vigilo.lexicor.lexicor. Next to others
                               // its prefix is ostrel.vigilo.lexicor.l2.lexicor, unless its name
                               // equals the constant.
                               const bool first = name == tf::VigiloFirstLexicorClusterKey || single;
                               list.LXCRCluster.push_back({name, c.URL, a.MountPath, a.AuthenticationType, first,
                                                           a.OAuthSettings});
                               return first ? std::string("ostrel.vigilo.lexicor.lexicor")
                                            : "ostrel.vigilo.lexicor." + name + ".lexicor";
                             });
    return WithTemplate("vigilo/templates/dependencies/lxcr.tmpl", list, tls);
  }

  errors::Result<std::string> smtpConfigs() const {
    const auto& mail = vt_->CR->spec.mail;
    // SMTPMailAuth is read only when there is a mail section, so without one even a mutual TLS
    // record there raises no error.
    if (!mail) return std::string();
    // The last two fields stay empty unless basic authentication sets them below. An empty
    // hostname passes here and fails in the rendering, which names the missing key.
    SmtpTemplate t{mail->hostname, mail->port, mail->mailFrom, mail->mailBounceAddress, mail->checkServerIdentity,
                   mail->startTLSRequired, "", ""};
    if (vt_->SMTPMailAuth.Enabled) {
      if (std::holds_alternative<cred::MutualTLS>(vt_->SMTPMailAuth.Object))
        return errors::Fail("SMTP mTLS not implemented yet!, use config overrides instead");
      if (const auto* b = std::get_if<cred::BasicAuthentication>(&vt_->SMTPMailAuth.Object)) {
        t.AuthenticationType = b->Type;
        t.MountPath = b->FileAbsolutePath;
      }
    }
    return Render("vigilo/templates/smtp.tmpl", tmpl::ToValue(t));
  }

  // Must stay declared before overrides_: members are initialised in declaration order, and
  // overrides_ is read through this pointer.
  std::unique_ptr<tf::TransformedVigiloConfigs> vt_;
  cc::ComponentOverrides overrides_;
};

}  // namespace

std::unique_ptr<config::Configuration> NewVigiloConfigs(std::unique_ptr<tf::TransformedVigiloConfigs> record) {
  return std::make_unique<VigiloConfigs>(std::move(record));
}

}  // namespace ostrel::config::vigilo
