#pragma once
// What the day-2 transformers (KafkaTopic, KafkaRestClass,
// OstrelRolebinding, ...) share: the states they report, what a request's
// transformer borrows from its reconciler, the application-state bootstrap,
// the Kafka owner handling of set-up and the checks of the delete handlers.
//
// A transformer and everything it builds belong to one request; the
// borrowed clients are the reconciler's and outlive it.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/v1beta1/types.h"
#include "pkg/common/names.h"
#include "pkg/common/transformed/tls.h"
#include "pkg/controller_pkg/ownerref.h"
#include "pkg/errors/errors.h"
#include "pkg/k8s/typed.h"
#include "pkg/http/http.h"
#include "pkg/log/log.h"
#include "pkg/transformers/day2/kafkarest/kafkarest.h"
#include "platform/kube/client.h"

namespace ostrel::transformers::day2::frame {

inline constexpr char StateCreated[] = "CREATED";
inline constexpr char StateError[] = "ERROR";
inline constexpr char StateDeleteRequested[] = "DELETE-REQUESTED";
inline constexpr char AppStateDeleted[] = "Deleted";

// Operation names that tell a failed creation and a failed deletion apart
// in the app-ready condition.
inline const errors::Op OpCreate{"app.create"};
inline const errors::Op OpDelete{"app.delete"};

// The labels under which a resource managed by the Zephon agent may be
// released once its KafkaRestClass is gone.
inline constexpr char AgentManagedLabel[] = "agent.zephon.platform.ostrel.example/agent-managed";
inline constexpr char ZephonManagedLabel[] = "zephon.platform.ostrel.example/managed";

// What a request's transformer borrows from its reconciler.
struct Env {
  const kube::Writer& Client;  // cached reads, writes
  const kube::Reader& Reader;  // uncached reads
  kafkarest::Collaborators Rest;
};

// The REST context of a request: the runtime's stop token ends its calls.
http::RequestContext RequestContext(std::stop_token stop);

// "Created" for a resource created earlier whose application state is
// still "Unknown" (state "CREATED", or "ERROR" after its cluster was
// reached); "" otherwise.
std::string BootstrapAppState(std::string_view appState, std::string_view state, std::string_view kafkaClusterID);

// Owner handling of set-up: with the Kafka resource the endpoint was found
// through, it becomes the controller owner of the day-2 resource (same
// namespace only; kind 1 on failure); without one, the resource's Kafka
// owner references go. Changes the metadata in memory.
template <class CR>
errors::Status HandleKafkaOwner(const std::optional<v1beta1::Kafka>& kafka, CR& cr) {
  if (!kafka) {
    common::RemoveOwnerReferenceWithKind(cr.metadata, k8s::ResourceOf<CR>().ApiVersion(), "Kafka");
    return {};
  }
  json::Value child = k8s::ToObject(cr);
  if (auto st = controller_pkg::SetDay2ResourceControllerOwnerReference(k8s::ToObject(*kafka), child); !st)
    return std::unexpected(errors::E(errors::KindOperatorIssue, st.error()));
  auto back = k8s::FromObject<CR>(child);
  if (!back) return std::unexpected(errors::E(errors::KindOperatorIssue, back.error()));
  cr.metadata.ownerReferences = std::move(back->metadata.ownerReferences);
  return {};
}

// The first checks of a delete handler: nothing was ever applied (no
// state), the cluster was never reached ("ERROR" without a cluster id) or
// the remote object was never created (app-ready False "CreateFailed").
bool NeverReachedCluster(std::string_view state, std::string_view kafkaClusterID, std::string_view appState,
                         const std::vector<v1beta1::Condition>& conditions);

// The resource is managed by the Zephon agent (both labels "true", any
// case) and the error says its KafkaRestClass is gone.
bool ZephonRelease(const std::map<std::string, std::string>& labels, const errors::ErrorValue& err);

// "namespace/name".
std::string NamespacedName(const kube::ObjectMeta& meta);

// The client certificate of a day-2 mTLS client, checked before it is handed
// on: a certificate error (KindCertificateIssue) unless `certs` holds a
// certificate whose first PEM block reads as a valid certificate, and a key.
errors::Status CheckClientCertificate(const common::transformed::Day2TLSConfigs& certs);

}  // namespace ostrel::transformers::day2::frame
