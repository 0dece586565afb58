// The builder with the standard collaborators. Kept apart so that tests with
// stand-ins do not link the collaborators' implementations.
#include "pkg/transformers/vanth-components/vigilo/vigilo.h"

namespace ostrel::transformers::vanth_components::vigilo {

errors::Result<std::unique_ptr<Transformer>> NewVGILTransformer(const v1beta1::Vigilo& cr, const kube::Writer& client,
                                                                const kube::Reader& reader, log::Logger log,
                                                                transformers::Options options) {
  return NewVGILTransformer(cr, client, reader, std::move(log), std::move(options),
                            transformers::StandardCollaborators());
}

}  // namespace ostrel::transformers::vanth_components::vigilo
