// The builder with the standard collaborators. Kept apart so that tests with
// stand-ins do not link the collaborators' implementations.
#include "pkg/transformers/vanth-components/kafka/kafka.h"

namespace ostrel::transformers::vanth_components::kafka {

errors::Result<std::unique_ptr<Transformer>> NewKafkaTransformer(const v1beta1::Kafka& cr, const kube::Writer& client,
                                                                 const kube::Reader& reader, log::Logger log,
                                                                 transformers::Options options) {
  return NewKafkaTransformer(cr, client, reader, std::move(log), std::move(options),
                             transformers::StandardCollaborators());
}

}  // namespace ostrel::transformers::vanth_components::kafka
