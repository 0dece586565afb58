#pragma once
// The workload builder of a KRaftController resource, the controller quorum
// of a KRaft-mode Kafka cluster: its Secrets, Services (headless, one per
// pod, external access of the controller listener), ConfigMaps, claims,
// disruption budget and StatefulSet, and the resource's status (node-id
// offset, cluster id and quorum voters that later reconciles keep).
//
// During a ZooKeeper-to-KRaft migration the dependency-spec annotation the
// migration writes adds the ZooKeeper dependency and the replication
// listener of the migrating Kafka cluster.

#include <memory>
#include <string>
#include <string_view>

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/components.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transformers/options.h"
#include "pkg/transformers/vanth-components/application/builder.h"
#include "pkg/workflow/kraftmigration/kraftmigration.h"
#include "platform/kube/client.h"

namespace ostrel::transformers::vanth_components::kraftcontroller {

inline constexpr char JolokiaTemplate[] = "kraftcontroller/templates/jolokia-access-control.tmpl";
using common::transformed::BrokerIdOffsetAnnotation;
inline constexpr std::int32_t ControllerPort = 9074;
inline constexpr std::int32_t ReplicationPort = 9072;

using Transformer = application::Transformer<v1beta1::KRaftController>;

// With the standard collaborators and the standard Jolokia reader of the
// running quorum's cluster id.
errors::Result<std::unique_ptr<Transformer>> NewKRaftControllerTransformer(const v1beta1::KRaftController& cr,
                                                                           const kube::Writer& client,
                                                                           const kube::Reader& reader, log::Logger log,
                                                                           transformers::Options options);
// fetcher: asked for the running quorum's cluster id (Jolokia).
errors::Result<std::unique_ptr<Transformer>> NewKRaftControllerTransformer(
    const v1beta1::KRaftController& cr, const kube::Writer& client, const kube::Reader& reader, log::Logger log,
    transformers::Options options, const transformers::Collaborators& make,
    std::shared_ptr<workflow::kraftmigration::MetricsFetcher> fetcher);

// The cluster-id rules.
// True for text shorter than 22 characters or not starting like a
// lower-case version-4 UUID.
bool IsNonK8sUuid(std::string_view id);
// Whether the text decodes as URL-safe base64 without padding and encodes
// back to itself; the error when it does not decode.
errors::Result<bool> IsBase64EncodedUid(std::string_view id);
// The first 16 characters of the uid, URL-safe base64 without padding.
std::string Base64EncodedUid(std::string_view uid);

// The super users sorted (in a copy) and joined with ";".
std::string GetSuperUsers(const std::optional<v1beta1::Authorization>& authorization);

}  // namespace ostrel::transformers::vanth_components::kraftcontroller
