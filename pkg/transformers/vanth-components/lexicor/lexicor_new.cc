// The builder with the standard collaborators. Kept apart so that tests with
// stand-ins do not link the collaborators' implementations.
#include "pkg/transformers/vanth-components/lexicor/lexicor.h"

namespace ostrel::transformers::vanth_components::lexicor {

errors::Result<std::unique_ptr<Transformer>> NewLXCRTransformer(const v1beta1::Lexicor& cr, const kube::Writer& client,
                                                                const kube::Reader& reader, log::Logger log,
                                                                transformers::Options options) {
  return NewLXCRTransformer(cr, client, reader, std::move(log), std::move(options),
                            transformers::StandardCollaborators());
}

}  // namespace ostrel::transformers::vanth_components::lexicor
