#pragma once
// The workload builder of a Zookeeper resource, a ZooKeeper ensemble: the
// Secrets its members mount, the headless Service, one Service per member
// and the client port's external access, the two ConfigMaps, two claims per
// member (data and transaction log), the StatefulSet and the disruption
// budget; and the resource's status.

#include <memory>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transformers/options.h"
#include "pkg/transformers/vanth-components/application/builder.h"
#include "platform/kube/client.h"

namespace ostrel::transformers::vanth_components::zookeeper {

inline constexpr char JolokiaTemplate[] = "zookeeper/templates/jolokia-access-control.tmpl";
inline constexpr char MyIdOffsetAnnotation[] = "platform.ostrel.example/zookeeper-myid-offset";
inline constexpr std::int32_t ClientPort = 2181;
inline constexpr std::int32_t TLSClientPort = 2182;
inline constexpr std::int32_t PeerPort = 2888;
inline constexpr std::int32_t LeaderElectionPort = 3888;

using Transformer = application::Transformer<v1beta1::Zookeeper>;

// With the standard collaborators (each slot of options left empty).
errors::Result<std::unique_ptr<Transformer>> NewZkTransformer(const v1beta1::Zookeeper& cr, const kube::Writer& client,
                                                              const kube::Reader& reader, log::Logger log,
                                                              transformers::Options options);
errors::Result<std::unique_ptr<Transformer>> NewZkTransformer(const v1beta1::Zookeeper& cr, const kube::Writer& client,
                                                              const kube::Reader& reader, log::Logger log,
                                                              transformers::Options options,
                                                              const transformers::Collaborators& make);

}  // namespace ostrel::transformers::vanth_components::zookeeper
