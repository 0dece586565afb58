// The builder with the standard collaborators. Kept apart so that tests with
// stand-ins do not link the collaborators' implementations.
#include "pkg/transformers/vanth-components/quarndb/quarndb.h"

namespace ostrel::transformers::vanth_components::quarndb {

errors::Result<std::unique_ptr<Transformer>> NewQuarnDBTransformer(const v1beta1::QuarnDB& cr,
                                                                const kube::Writer& client, const kube::Reader& reader,
                                                                log::Logger log, transformers::Options options) {
  return NewQuarnDBTransformer(cr, client, reader, std::move(log), std::move(options),
                            transformers::StandardCollaborators());
}

}  // namespace ostrel::transformers::vanth_components::quarndb
