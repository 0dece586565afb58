/*
 * Fills the empty slots of a builder's options with collaborators made for the resource at hand,
 * leaving occupied slots as they are.
 */
#include "pkg/transformers/options.h"

namespace ostrel::transformers {

Options SetDefaultOptions(const secrets::Resource& obj, const kube::Writer& client, const kube::Reader& reader,
                          const log::Logger& log, Options options, const Collaborators& make) {
  if (IsNil(options.AuthInterface)) options.AuthInterface = make.authentication(client, obj, log);
  if (IsNil(options.AuthorizerInterface)) options.AuthorizerInterface = make.authorization(client, obj, log);
  // Must come before the metrics slot, which is handed whatever TLS collaborator this slot holds;
  // swapped, a default metrics collaborator would receive a null pointer.
  if (IsNil(options.TLSInterface)) options.TLSInterface = make.tls(client, reader, log, obj);
  if (IsNil(options.DiscoveryInterface)) options.DiscoveryInterface = make.discovery(reader, client, log);
  if (IsNil(options.MetricsInterface)) options.MetricsInterface = make.metrics(client, obj, log, options.TLSInterface);
  if (IsNil(options.TelemetryInterface)) options.TelemetryInterface = make.telemetry(client, obj, log);
  if (IsNil(options.ResourcesMap)) options.ResourcesMap = std::make_shared<controller_pkg::ResourcesMap>();
  return options;
}

bool IsNil(const json::Value& v) { return v.is_null(); }

}  // namespace ostrel::transformers
