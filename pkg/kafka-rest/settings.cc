/*
 * Turns the authentication and TLS sections of a Kafka REST reference into the credentials and
 * HTTP client settings for REST calls. KafkaRestAuthentication reads the configuration through an
 * authentication reader, has RestCredentials map it to a Credentials value, then checks the OAuth
 * fields. KafkaRestHttpClientConfig works separately, combining endpoint, timeout and TLS
 * material. An empty optional is a success that means no credentials, while an unexpected value
 * carries an error.
 */
#include "pkg/kafka-rest/kafka_rest.h"

#include <variant>

namespace ostrel::kafka_rest {

namespace cred = ::ostrel::transformers::authentication::credentials;

// The Type string picks the branch, and get_if then checks that the variant really holds the
// matching alternative. Type "bearer" with a BasicAuthentication object thus yields the error
// "bearer authentication came without its credentials" instead of an exception from std::get.
errors::Result<std::optional<Credentials>> RestCredentials(const common::transformed::AuthenticationConfig& config) {
  auto missing = [&](std::string_view type) {
    return std::unexpected(errors::E(errors::KindUnexpected,
                                     errors::New(std::string(type) + " authentication came without its credentials")));
  };
  if (config.Type == "basic") {
    const auto* b = std::get_if<cred::BasicAuthentication>(&config.Object);
    if (b == nullptr) return missing("basic");
    return Credentials{b->Data, std::string(cred::kBasicCredentials)};
  }
  if (config.Type == "bearer") {
    // Bearer references are sent as basic authentication.
    const auto* b = std::get_if<cred::BearerAuthentication>(&config.Object);
    if (b == nullptr) return missing("bearer");
    return Credentials{b->Data, std::string(cred::kBasicCredentials)};
  }
  if (config.Type == "oauth") {
    const auto* o = std::get_if<cred::OAuthRestAuthentication>(&config.Object);
    if (o == nullptr) return missing("oauth");
    return Credentials{*o, std::string(cred::kOAuthCredentials)};
  }
  return std::nullopt;  // "mtls" and anything else: no credentials
}

errors::Result<std::optional<Credentials>> KafkaRestAuthentication(const Readers& readers,
                                                                   const transformers::secrets::Resource& instance,
                                                                   const v1beta1::Day2HttpRestRef* kafkaRestRef,
                                                                   const log::Logger&) {
  // No reference, or no authentication in it: unauthenticated requests.
  if (kafkaRestRef == nullptr || !kafkaRestRef->authentication) return std::nullopt;
  auto reader = readers.Authentication(instance);
  auto config = reader->Day2RestClientAuthentication(kafkaRestRef->authentication);
  if (!config) return std::unexpected(config.error());
  auto creds = RestCredentials(*config);
  // Errors, an empty optional and non-OAuth credentials leave here unchanged. The order of the
  // tests matters, because each one makes the next dereference valid.
  if (!creds || !*creds || (*creds)->Type != cred::kOAuthCredentials) return creds;
  // RestCredentials sets the OAuth tag together with an OAuthRestAuthentication object, so this
  // std::get finds its alternative. The reference points into creds, which must stay unmodified
  // while the checks run.
  const auto& o = std::get<cred::OAuthRestAuthentication>((*creds)->Object);
  auto input = [](std::string_view msg) {
    return std::unexpected(errors::E(errors::KindInputValidationError, std::string(msg)));
  };
  if (o.OAuthSettings.TokenEndpointUri.empty()) return input("token endpoint uri is required for OAuth authentication");
  if (!o.ClientCredential || o.ClientCredential->ClientId.empty())
    return input("client id is required for OAuth authentication");
  if (o.ClientCredential->ClientSecret.empty()) return input("client secret is required for OAuth authentication");
  return creds;
}

errors::Result<HTTPClientConfig> KafkaRestHttpClientConfig(const Readers& readers,
                                                           const transformers::secrets::Resource& instance,
                                                           const v1beta1::Day2HttpRestRef* kafkaRestRef,
                                                           std::string_view restEndPoint, std::int32_t httpTimeOut,
                                                           const log::Logger&) {
  HTTPClientConfig out;
  // TLS by the endpoint's scheme: "http://https-gw:8082" is plain HTTP.
  out.TLSEnabled = http::IsTLSEndpoint(restEndPoint);
  out.TimeoutInSecond = httpTimeOut;
  // The timeout and the TLS flag are set before this return, so they hold without a tls section
  // too; MTLS and Certs then keep their initial values.
  if (kafkaRestRef == nullptr || !kafkaRestRef->tls) return out;
  bool mtls = kafkaRestRef->authentication && kafkaRestRef->authentication->type == "mtls";
  auto reader = readers.TLS(instance);
  // With mTLS a missing CA certificate is accepted: the system roots apply.
  auto tls = reader->Day2TLSClient(*kafkaRestRef->tls, mtls, mtls);
  if (!tls) return std::unexpected(tls.error());
  out.MTLS = tls->MTLS;
  out.Certs = tls->ClientCerts;
  return out;
}

}  // namespace ostrel::kafka_rest
