// The builder with the standard collaborators. Kept apart so that tests with
// stand-ins do not link the collaborators' implementations.
#include "pkg/transformers/vanth-components/connect/connect.h"

namespace ostrel::transformers::vanth_components::connect {

errors::Result<std::unique_ptr<Transformer>> NewConnectTransformer(const v1beta1::Connect& cr, const kube::Writer& client,
                                                                   const kube::Reader& reader, log::Logger log,
                                                                   transformers::Options options) {
  return NewConnectTransformer(cr, client, reader, std::move(log), std::move(options),
                               transformers::StandardCollaborators());
}

}  // namespace ostrel::transformers::vanth_components::connect
