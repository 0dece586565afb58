#pragma once
// The metrics collaborator: how the JMX, Jolokia and Prometheus endpoints of a
// component are secured (their TLS, client certificates, the Jolokia access
// policy, the JMX password and access files).

#include <memory>
#include <optional>

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/transformed.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transformers/secrets/secrets.h"
#include "pkg/transformers/tls/tls.h"
#include "platform/kube/client.h"

namespace ostrel::transformers::metrics {

namespace tf = ::ostrel::common::transformed;

class Metrics {
 public:
  virtual ~Metrics() = default;

  // serverTLS is the global TLS of the endpoints' client-side TLS; without a
  // section every field is zero.
  virtual errors::Result<tf::MetricsConfig> ConfigureMetrics(const std::optional<v1beta1::Metrics>& section,
                                                             const tf::TLSConfig& serverTLS) = 0;
};

inline constexpr char JolokiaAccessControlFile[] = "jolokia-access-control.xml";
inline constexpr char JMXPasswordFile[] = "jmxremote.password";
inline constexpr char JMXAccessFile[] = "jmxremote.access";
inline constexpr char JMXSecretKey[] = "jmx";

// The standard implementation, bound to the resource being built. User JMX
// Secrets are copied into Secrets named after the resource ("jmx-password-",
// "jmx-access-" and the name); the default Jolokia policy goes into
// "jolokia-access-control-" and the name, each mounted at "/mnt/secrets/" and
// its name.
class metrics final : public Metrics {
 public:
  metrics(const kube::Writer& client, secrets::Resource resource, log::Logger log, std::shared_ptr<tls::TLS> tls)
      : client_(client), resource_(std::move(resource)), log_(std::move(log)), tls_(std::move(tls)) {}

  errors::Result<tf::MetricsConfig> ConfigureMetrics(const std::optional<v1beta1::Metrics>& section,
                                                     const tf::TLSConfig& serverTLS) override;
  errors::Result<tf::AccessControlConfig> ConfigureJolokiaAccessControl(const v1beta1::JolokiaAccessControl& section);
  errors::Result<tf::JMXAuthenticationConfig> ConfigureJMXAuthentication(const v1beta1::JMXAuthentication& section);
  errors::Result<tf::AccessControlConfig> ConfigureJMXAccessControl(const v1beta1::JMXAccessControl& section);

 private:
  const kube::Writer& client_;
  secrets::Resource resource_;
  log::Logger log_;
  std::shared_ptr<tls::TLS> tls_;
};

// `client` must outlive the collaborator; tls is its TLS collaborator (shared
// with the builder's options).
std::unique_ptr<Metrics> New(const kube::Writer& client, secrets::Resource resource, log::Logger log,
                             std::shared_ptr<tls::TLS> tls);

// The "jmx" entry of a user's JMX Secret: a YAML (or JSON) document whose
// "password" and "access" members (any letter case) are read as text.
errors::Result<tf::JMXSecretData> DecodeJMXSecretData(std::string_view text);

}  // namespace ostrel::transformers::metrics
