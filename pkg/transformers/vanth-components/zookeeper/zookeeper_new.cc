// The builder with the standard collaborators. Kept apart so that tests with
// stand-ins do not link the collaborators' implementations.
#include "pkg/transformers/vanth-components/zookeeper/zookeeper.h"

namespace ostrel::transformers::vanth_components::zookeeper {

errors::Result<std::unique_ptr<Transformer>> NewZkTransformer(const v1beta1::Zookeeper& cr, const kube::Writer& client,
                                                              const kube::Reader& reader, log::Logger log,
                                                              transformers::Options options) {
  return NewZkTransformer(cr, client, reader, std::move(log), std::move(options),
                          transformers::StandardCollaborators());
}

}  // namespace ostrel::transformers::vanth_components::zookeeper
