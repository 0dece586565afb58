// The standard discovery collaborator, with the standard authentication and
// TLS collaborators for a discovered Lexicor.
#include "pkg/transformers/discovery/discovery.h"

namespace ostrel::transformers::discovery {

std::unique_ptr<Discovery> New(const kube::Reader& reader, const kube::Writer& client, log::Logger log) {
  return std::make_unique<serviceDiscoveryConfig>(reader, client, std::move(log), authentication::New, tls::New);
}

}  // namespace ostrel::transformers::discovery
