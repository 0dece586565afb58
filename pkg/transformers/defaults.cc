// The standard collaborators. Kept apart from options.cc so that code that
// brings its own makers does not link the collaborators' implementations.
#include "pkg/transformers/options.h"

namespace ostrel::transformers {

Collaborators StandardCollaborators() {
  Collaborators c;
  c.authentication = authentication::New;
  c.authorization = authorization::New;
  c.tls = tls::New;
  c.discovery = discovery::New;
  c.metrics = metrics::New;
  c.telemetry = telemetry::New;
  return c;
}

Options SetDefaultOptions(const secrets::Resource& obj, const kube::Writer& client, const kube::Reader& reader,
                          const log::Logger& log, Options options) {
  return SetDefaultOptions(obj, client, reader, log, std::move(options), StandardCollaborators());
}

}  // namespace ostrel::transformers
