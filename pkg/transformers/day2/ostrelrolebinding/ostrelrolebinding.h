#pragma once
// The OstrelRolebinding transformer: reaches the Tollan API at the endpoint
// of a KafkaRestClass, resolves principal, patterns and scope, and its
// executor binds the role in Tollan; deleting the resource revokes what the
// status recorded as bound. Patterns removed from the spec are revoked before
// the binding is sent again, so the status always holds exactly what is
// bound. One transformer per request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "pkg/kafka-rest/tollan.h"
#include "pkg/log/log.h"
#include "pkg/transformers/day2/frame/frame.h"

namespace ostrel::transformers::day2::ostrelrolebinding {

namespace tollanv1 = ::ostrel::restapi::tollanv1;

inline constexpr char MissingPrincipalMessage[] = "missing .spec.principal";
inline constexpr char ForbiddenUpdateMessage[] = "forbidden to update role or principal";
inline constexpr char MissingIdsMessage[] =
    "kafkaClusterID and tollanEndpoint should not be empty. ensure kafkaRestClass status has kafkaClusterID and "
    "endpoint or set spec.clustersScopeByIds.kafkaClusterId";

struct InternalState {
  std::string Principal;
  std::vector<tollanv1::ResourcePattern> TollanResourcePatterns;
  std::string KafkaClusterID;
  std::string TollanEndpoint;
  std::string KafkaRestClass;
  std::optional<v1beta1::Kafka> KafkaCluster;
  tollanv1::TollanScope TollanScope;
  std::string AppState;
};

// "User:<name>" or "Group:<name>" for the types "user" and "group"
// exactly; kind 9 otherwise, and for a missing principal.
errors::Result<std::string> getPrincipalString(const std::optional<v1beta1::RolebindingPrincipal>& principal);

// The patterns in the Tollan client's form ("LITERAL" for an empty type).
std::vector<tollanv1::ResourcePattern> TollanPatterns(const std::vector<std::optional<v1beta1::ResourcePattern>>& ps);

class Transformer {
 public:
  Transformer(frame::Env env, kafka_rest::TollanRestAPIFactory builder, log::Logger log)
      : env_(std::move(env)), builder_(std::move(builder)), log_(std::move(log)) {}

  errors::Status SetupClient(const http::RequestContext& ctx, v1beta1::OstrelRolebinding& rb);
  errors::Status Transform(const http::RequestContext& ctx, v1beta1::OstrelRolebinding& rb);
  errors::Status Workflow(const http::RequestContext& ctx, const v1beta1::OstrelRolebinding& rb);
  void Status(v1beta1::OstrelRolebinding& rb) const;
  // The finalizer handler; stores "DELETE-REQUESTED" through statusWriter
  // before the remote deletion.
  errors::Status DeleteRolebinding(const http::RequestContext& ctx, v1beta1::OstrelRolebinding& rb);

  // How the handler stores the status (the reconciler's object writer).
  std::function<errors::Status(v1beta1::OstrelRolebinding&)> StoreStatus;

  const std::string& State() const { return state_; }
  const InternalState& Internal() const { return internal_; }

 private:
  errors::Status setup(const v1beta1::OstrelRolebinding& rb);

  frame::Env env_;
  kafka_rest::TollanRestAPIFactory builder_;
  log::Logger log_;
  std::unique_ptr<kafka_rest::TollanRestClient> client_;
  std::string state_;
  InternalState internal_;
  std::int64_t observedGeneration_ = 0;
};

}  // namespace ostrel::transformers::day2::ostrelrolebinding
