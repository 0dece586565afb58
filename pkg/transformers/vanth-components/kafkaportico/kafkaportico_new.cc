// The builder with the standard collaborators. Kept apart so that tests with
// stand-ins do not link the collaborators' implementations.
#include "pkg/transformers/vanth-components/kafkaportico/kafkaportico.h"

namespace ostrel::transformers::vanth_components::kafkaportico {

errors::Result<std::unique_ptr<Transformer>> NewKPTCTransformer(const v1beta1::KafkaPortico& cr,
                                                                const kube::Writer& client, const kube::Reader& reader,
                                                                log::Logger log, transformers::Options options) {
  return NewKPTCTransformer(cr, client, reader, std::move(log), std::move(options),
                            transformers::StandardCollaborators());
}

}  // namespace ostrel::transformers::vanth_components::kafkaportico
