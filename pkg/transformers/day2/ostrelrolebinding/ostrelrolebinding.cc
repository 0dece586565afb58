#include "pkg/transformers/day2/ostrelrolebinding/ostrelrolebinding.h"

#include <algorithm>

#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/status/status.h"
#include "pkg/transformers/util/util.h"

namespace ostrel::transformers::day2::ostrelrolebinding {

namespace {

// The scope of what the status recorded as bound.
tollanv1::TollanScope BoundScope(const v1beta1::OstrelRolebinding& rb) {
  tollanv1::TollanScope scope;
  if (!rb.spec.clustersScopeByRegistryName.empty()) {
    scope.ClusterName = rb.status.clusterRegistryName;
    return scope;
  }
  scope.Clusters.KafkaCluster = rb.status.kafkaClusterID;
  if (rb.spec.clustersScopeByIds) {
    scope.Clusters.ConnectCluster = rb.spec.clustersScopeByIds->connectClusterId;
    scope.Clusters.QuarnCluster = rb.spec.clustersScopeByIds->quarnClusterId;
    scope.Clusters.LexicorCluster = rb.spec.clustersScopeByIds->lexicorClusterId;
  }
  return scope;
}

class Executor {
 public:
  Executor(const log::Logger& log, const kafka_rest::TollanRestClient& client, InternalState state)
      : internal_(std::move(state)), log_(log), client_(client) {}

  errors::Status Execute(const http::RequestContext& ctx, const v1beta1::OstrelRolebinding& rb) {
    if (rb.metadata.deletionTimestamp) {
      if (auto st = remove(ctx, rb); !st)
        return std::unexpected(errors::E(errors::KindAppIssue, frame::OpDelete, st.error()));
      internal_.AppState = frame::AppStateDeleted;
      return {};
    }
    if (auto st = create(ctx, rb); !st)
      return std::unexpected(errors::E(errors::KindAppIssue, frame::OpCreate, st.error()));
    return {};
  }

  InternalState internal_;

 private:
  // Patterns recorded as bound that the spec no longer lists are revoked
  // first (all of them, and the role then bound at the scope, when none is
  // left); a binding at the scope itself is revoked when patterns replace
  // it. Then the binding is sent.
  errors::Status create(const http::RequestContext& ctx, const v1beta1::OstrelRolebinding& rb) {
    const bool bound = !rb.status.principal.empty() && !rb.status.kafkaClusterID.empty();
    if (bound) {
      const auto old = TollanPatterns(rb.status.resourcePatterns);
      const auto& now = internal_.TollanResourcePatterns;
      std::vector<tollanv1::ResourcePattern> removed;
      for (const auto& p : old)
        if (std::find(now.begin(), now.end(), p) == now.end()) removed.push_back(p);
      const bool scopeBindingReplaced = old.empty() && !now.empty();
      if (!removed.empty() || scopeBindingReplaced) {
        if (auto st = client_.DeleteRolebinding(ctx, rb.status.principal, rb.status.role, BoundScope(rb), removed);
            !st) {
          log_.Error(st.error(), "failed to revoke removed resource patterns");
          return st;
        }
      }
    }
    if (auto st = client_.CreateRolebinding(ctx, internal_.Principal, rb.spec.role, internal_.TollanScope,
                                            internal_.TollanResourcePatterns);
        !st)
      return st;
    internal_.AppState = status::AppStateCreated;
    return {};
  }

  errors::Status remove(const http::RequestContext& ctx, const v1beta1::OstrelRolebinding& rb) {
    auto id = client_.GetKafkaClusterId(ctx);
    if (!id) return std::unexpected(id.error());
    if (*id != rb.status.kafkaClusterID) {
      log_.Debug("kafkaClusterID from status is different from the kafkaClusterID from Tollan endpoint",
                 "status.kafkaClusterID", rb.status.kafkaClusterID, "tollanClusterID", *id);
      return {};
    }
    if (auto st = client_.DeleteRolebinding(ctx, rb.status.principal, rb.spec.role, BoundScope(rb),
                                            TollanPatterns(rb.status.resourcePatterns));
        !st) {
      log_.Error(st.error(), "ostrelrolebinding " + rb.metadata.name + " delete failed");
      return std::unexpected(errors::E(errors::KindHTTPError, st.error().Text()));
    }
    log_.Info("ostrelrolebinding deleted");
    return {};
  }

  const log::Logger& log_;
  const kafka_rest::TollanRestClient& client_;
};

}  // namespace

errors::Result<std::string> getPrincipalString(const std::optional<v1beta1::RolebindingPrincipal>& principal) {
  if (!principal) return std::unexpected(errors::E(errors::KindInputValidationError, MissingPrincipalMessage));
  if (principal->type == "user") return "User:" + principal->name;
  if (principal->type == "group") return "Group:" + principal->name;
  return std::unexpected(
      errors::E(errors::KindInputValidationError, "principal type [" + principal->type + "] is not supported"));
}

std::vector<tollanv1::ResourcePattern> TollanPatterns(const std::vector<std::optional<v1beta1::ResourcePattern>>& ps) {
  std::vector<tollanv1::ResourcePattern> out;
  for (const auto& p : ps) {
    if (!p) continue;
    out.push_back({p->resourceType, p->name, p->patternType.empty() ? "LITERAL" : p->patternType});
  }
  return out;
}

errors::Status Transformer::SetupClient(const http::RequestContext&, v1beta1::OstrelRolebinding& rb) {
  auto fail = [&](errors::ErrorValue err) -> errors::Status {
    state_ = frame::StateError;
    return std::unexpected(std::move(err));
  };
  auto timeout = controller_pkg::annotations::GetHttpTimeout(rb.metadata.annotations);
  if (!timeout) return fail(timeout.error());
  const v1beta1::KafkaRestClassRef* ref = rb.spec.kafkaRestClassRef ? &*rb.spec.kafkaRestClassRef : nullptr;
  auto info = kafkarest::GetKafkaRestClassInfo(env_.Rest, log_, ref, rb.metadata.namespace_,
                                               static_cast<std::int32_t>(*timeout));
  if (!info) {
    log_.Error(info.error(), "error to get kafkaRestClass info");
    return fail(info.error());
  }
  if (!rb.status.tollanEndpoint.empty() && rb.status.tollanEndpoint != info->Endpoint)
    return fail(errors::New("tollanRestEndpoint changed for rolebinding old endpoint: " + rb.status.tollanEndpoint +
                            " new endpoint : " + info->Endpoint));
  auto client = builder_(info->Endpoint, info->Auth ? &*info->Auth : nullptr,
                         info->HttpClientConfig ? &*info->HttpClientConfig : nullptr, log_);
  if (!client) return fail(client.error());
  if (auto st = frame::HandleKafkaOwner(info->KafkaCluster, rb); !st) return fail(st.error());
  client_ = std::move(*client);
  internal_.KafkaCluster = std::move(info->KafkaCluster);
  internal_.TollanEndpoint = info->Endpoint;
  internal_.KafkaRestClass = info->KafkaRestClass;
  internal_.KafkaClusterID = rb.spec.clustersScopeByIds && !rb.spec.clustersScopeByIds->kafkaClusterId.empty()
                                 ? rb.spec.clustersScopeByIds->kafkaClusterId
                                 : info->KafkaClusterId;
  if (internal_.TollanEndpoint.empty() || internal_.KafkaClusterID.empty()) return fail(errors::New(MissingIdsMessage));
  return {};
}

errors::Status Transformer::setup(const v1beta1::OstrelRolebinding& rb) {
  auto principal = getPrincipalString(rb.spec.principal);
  if (!principal) return std::unexpected(principal.error());
  if ((!rb.status.role.empty() && rb.status.role != rb.spec.role) ||
      (!rb.status.principal.empty() && rb.status.principal != *principal)) {
    log_.Error(errors::New(ForbiddenUpdateMessage), "forbidden to role or principal");
    return std::unexpected(errors::E(errors::KindK8sInvalidResourceStatus, ForbiddenUpdateMessage));
  }
  internal_.Principal = *principal;
  internal_.TollanResourcePatterns = TollanPatterns(rb.spec.resourcePatterns);
  internal_.TollanScope = {};
  if (!rb.spec.clustersScopeByRegistryName.empty()) {
    internal_.TollanScope.ClusterName = rb.spec.clustersScopeByRegistryName;
  } else {
    auto& cl = internal_.TollanScope.Clusters;
    cl.KafkaCluster = internal_.KafkaClusterID;
    if (rb.spec.clustersScopeByIds) {
      cl.ConnectCluster = rb.spec.clustersScopeByIds->connectClusterId;
      cl.QuarnCluster = rb.spec.clustersScopeByIds->quarnClusterId;
      cl.LexicorCluster = rb.spec.clustersScopeByIds->lexicorClusterId;
    }
  }
  return {};
}

errors::Status Transformer::Transform(const http::RequestContext& ctx, v1beta1::OstrelRolebinding& rb) {
  if (auto app = frame::BootstrapAppState(rb.status.appState, rb.status.state, rb.status.kafkaClusterID); !app.empty())
    internal_.AppState = app;
  if (auto st = SetupClient(ctx, rb); !st) return st;
  if (auto st = setup(rb); !st) {
    state_ = frame::StateError;
    return st;
  }
  return {};
}

errors::Status Transformer::Workflow(const http::RequestContext& ctx, const v1beta1::OstrelRolebinding& rb) {
  Executor ex(log_, *client_, internal_);
  auto st = ex.Execute(ctx, rb);
  if (!st) state_ = frame::StateError;
  internal_.AppState = ex.internal_.AppState;
  if (state_ == frame::StateError) return st;
  auto gen = util::GetObservedGeneration(rb.metadata);
  if (!gen) {
    state_ = frame::StateError;
    return std::unexpected(gen.error());
  }
  observedGeneration_ = *gen;
  return {};
}

void Transformer::Status(v1beta1::OstrelRolebinding& rb) const {
  log_.Debug("rolebinding CR Status");
  status::HandleCRConditions(rb.metadata.annotations, rb.status.conditions);
  rb.status.observedGeneration = observedGeneration_;
  if (!internal_.AppState.empty()) rb.status.appState = internal_.AppState;
  if (state_ == frame::StateError) {
    rb.status.state = frame::StateError;
    return;
  }
  rb.status.state = frame::StateCreated;
  rb.status.kafkaClusterID = internal_.KafkaClusterID;
  rb.status.tollanEndpoint = internal_.TollanEndpoint;
  rb.status.principal = internal_.Principal;
  rb.status.role = rb.spec.role;
  rb.status.resourcePatterns = rb.spec.resourcePatterns;
  rb.status.kafkaRestClass = internal_.KafkaRestClass;
  rb.status.clusterRegistryName = internal_.TollanScope.ClusterName;
  if (internal_.KafkaCluster) rb.status.kafkaCluster = frame::NamespacedName(internal_.KafkaCluster->metadata);
}

errors::Status Transformer::DeleteRolebinding(const http::RequestContext& ctx, v1beta1::OstrelRolebinding& rb) {
  if (frame::NeverReachedCluster(rb.status.state, rb.status.kafkaClusterID, rb.status.appState, rb.status.conditions))
    return {};
  if (rb.status.state != frame::StateDeleteRequested) {
    rb.status.state = frame::StateDeleteRequested;
    if (StoreStatus) {
      if (auto st = StoreStatus(rb); !st) return st;
    }
  }
  auto setupErr = SetupClient(ctx, rb);
  if (setupErr) {
    auto st = Workflow(ctx, rb);
    if (!st)
      log_.Error(st.error(), "failed to delete OstrelRolebinding", "name", rb.metadata.name, "namespace",
                 rb.metadata.namespace_);
    if (!internal_.AppState.empty()) rb.status.appState = internal_.AppState;
    return st;
  }
  if (controller_pkg::CheckIfOwnerReferenceNotExists(env_.Client, k8s::ToObject(rb))) {
    log_.Info("rolebinding owner does not exist. deleting rolebinding resource", "name", rb.metadata.name,
              "namespace", rb.metadata.namespace_);
    return {};
  }
  if (frame::ZephonRelease(rb.metadata.labels, setupErr.error())) return {};
  return setupErr;
}

}  // namespace ostrel::transformers::day2::ostrelrolebinding
