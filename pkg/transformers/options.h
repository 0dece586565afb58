#pragma once
// The collaborators of a workload builder in one record, and the filling of
// the slots a caller left empty with the standard collaborators bound to the
// resource being built. The builder owns the record for one reconcile.

#include <functional>
#include <memory>

#include "pkg/controller_pkg/resource.h"
#include "pkg/log/log.h"
#include "pkg/transformers/authentication/authentication.h"
#include "pkg/transformers/authorization/authorization.h"
#include "pkg/transformers/discovery/discovery.h"
#include "pkg/transformers/metrics/metrics.h"
#include "pkg/transformers/password-encoder/password_encoder.h"
#include "pkg/transformers/secrets/secrets.h"
#include "pkg/transformers/telemetry/telemetry.h"
#include "pkg/transformers/tls/tls.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"

namespace ostrel::transformers {

// A slot is empty when it holds no collaborator.
struct Options {
  std::shared_ptr<authentication::Authentication> AuthInterface;
  std::shared_ptr<authorization::Authorization> AuthorizerInterface;
  std::shared_ptr<discovery::Discovery> DiscoveryInterface;
  std::shared_ptr<metrics::Metrics> MetricsInterface;
  // Filled by the reconcilers that need one (Kafka, Lexicor), never here.
  std::shared_ptr<password_encoder::PasswordEncoder> PasswordEncoderInterface;
  std::shared_ptr<telemetry::OstrelTelemetry> TelemetryInterface;
  // Shared with the default metrics collaborator.
  std::shared_ptr<tls::TLS> TLSInterface;
  // The cluster existed before the operator managed it; carried unchanged.
  bool IsBrownfieldDeployment = false;
  std::shared_ptr<controller_pkg::ResourcesMap> ResourcesMap;
};

// How the standard collaborators are made.
struct Collaborators {
  authentication::Factory authentication;
  authorization::Factory authorization;
  tls::Factory tls;
  std::function<std::unique_ptr<discovery::Discovery>(const kube::Reader& reader, const kube::Writer& client,
                                                      log::Logger log)>
      discovery;
  std::function<std::unique_ptr<metrics::Metrics>(const kube::Writer& client, secrets::Resource resource,
                                                  log::Logger log, std::shared_ptr<tls::TLS> tls)>
      metrics;
  std::function<std::unique_ptr<telemetry::OstrelTelemetry>(const kube::Writer& client, secrets::Resource resource,
                                                            log::Logger log)>
      telemetry;
};
// The New of each collaborator package.
Collaborators StandardCollaborators();

// Fills, in order, the empty authentication, authorization, TLS, discovery,
// metrics (sharing the TLS slot as it then stands) and telemetry slots, and an
// absent resources map; the other slots and non-empty ones are kept as they
// are. `client` (cached reads and writes) and `reader` (direct reads) must
// outlive the collaborators. Never fails.
Options SetDefaultOptions(const secrets::Resource& obj, const kube::Writer& client, const kube::Reader& reader,
                          const log::Logger& log, Options options);
// The same with the given collaborator makers.
Options SetDefaultOptions(const secrets::Resource& obj, const kube::Writer& client, const kube::Reader& reader,
                          const log::Logger& log, Options options, const Collaborators& make);

// Whether a slot holds no collaborator.
template <class T>
bool IsNil(const std::shared_ptr<T>& v) {
  return v == nullptr;
}
template <class T>
bool IsNil(const std::unique_ptr<T>& v) {
  return v == nullptr;
}
template <class T>
bool IsNil(const T* v) {
  return v == nullptr;
}
// A JSON value is nil when it is null; an empty object or list is not.
bool IsNil(const json::Value& v);

}  // namespace ostrel::transformers
