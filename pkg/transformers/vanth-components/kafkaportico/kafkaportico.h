#pragma once
// The workload builder of a KafkaPortico resource, the HTTP gateway to Kafka:
// a StatefulSet with its Services, ConfigMaps, Secrets and, under role-based
// access control, its role binding; and the resource's status.

#include <memory>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transformers/options.h"
#include "pkg/transformers/vanth-components/application/builder.h"
#include "platform/kube/client.h"

namespace ostrel::transformers::vanth_components::kafkaportico {

inline constexpr char JolokiaTemplate[] = "kafkaportico/templates/jolokia-access-control.tmpl";

using Transformer = application::Transformer<v1beta1::KafkaPortico>;

// With the standard collaborators (each slot of options left empty).
errors::Result<std::unique_ptr<Transformer>> NewKPTCTransformer(const v1beta1::KafkaPortico& cr,
                                                                const kube::Writer& client, const kube::Reader& reader,
                                                                log::Logger log, transformers::Options options);
errors::Result<std::unique_ptr<Transformer>> NewKPTCTransformer(const v1beta1::KafkaPortico& cr,
                                                                const kube::Writer& client, const kube::Reader& reader,
                                                                log::Logger log, transformers::Options options,
                                                                const transformers::Collaborators& make);

}  // namespace ostrel::transformers::vanth_components::kafkaportico
