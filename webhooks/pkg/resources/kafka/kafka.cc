/*
 * Judges deletions and updates of a Kafka resource; other operations are allowed outright. A
 * deletion goes through the existence, service account and volume checks in turn, and an update
 * through the scale check and then the service account check, with the first refusal or error
 * ending the chain.
 */
#include "webhooks/pkg/resources/kafka/kafka.h"

#include "pkg/workflow/scale/util/util.h"

namespace ostrel::webhooks::resources::kafka {

util::Response KafkaValidator::Validate(const util::Request& req) const {
  log::Logger log = util::RequestLogger(log_, req);
  if (req.operation == "DELETE") {
    auto cr = k8s::GetKafkaCluster(reader_, req.name, req.namespace_);
    // Answers for a missing resource, one already being deleted and a failed read. The lines below
    // dereference cr, so a failed read must end here.
    if (auto r = util::ExistenceCheck(log, cr, "kafka")) return *r;
    util::Verdict sa = util::ValidateServiceAccount(reader_, log, util::View(*cr), req.userInfo);
    if (!sa.allowed || sa.err) return util::AdmissionResponse(log, sa);
    return util::AdmissionResponse(log, util::ValidatePVsReclaimPolicy(reader_, util::View(*cr)));
  }
  if (req.operation == "UPDATE") {
    // An allowed scale verdict is not the final answer: it is dropped and the account check
    // decides.
    util::Response scale = ValidateScaleOperations(req, log);
    if (!scale.allowed) return scale;
    return util::ValidateServiceAccountAdmissionResponseForUpdateOperation(reader_, log, "kafka", req.userInfo,
                                                                           req.name, req.namespace_);
  }
  return util::AllowResponse(log, "operation allowed");
}

util::Response KafkaValidator::ValidateScaleOperations(const util::Request& req, const log::Logger& log) const {
  auto oldObj = decoder_.Decode<v1beta1::Kafka>(req.oldObject);
  if (!oldObj) return util::ErrorResponse(log, oldObj.error(), "failed to decode old Kafka object");
  auto newObj = decoder_.Decode<v1beta1::Kafka>(req.object);
  if (!newObj) return util::ErrorResponse(log, newObj.error(), "failed to decode new Kafka object");
  // Other fields may still change while a shrink runs.
  if (oldObj->spec.replicas == newObj->spec.replicas) return util::AllowResponse(log, "no replica change detected");
  auto md = workflow::scale::util::GetScaleMetadata(req.object);
  if (!md) return util::ErrorResponse(log, md.error(), "failed to get scale metadata");
  // No metadata means no scale operation to wait for. With 6 to 5 under way in any state but
  // ShrinkDone, a request to go from 5 to 3 is refused.
  if (!*md || (*md)->Kafka.State == "ShrinkDone") return util::AllowResponse(log, "scale operation validation passed");
  const auto& m = **md;
  return util::DenyResponse(
      log, "Scale operation in progress: cannot change replicas from " + std::to_string(oldObj->spec.replicas) +
               " to " + std::to_string(newObj->spec.replicas) + " while scaling from " +
               std::to_string(m.OldReplicas) + " to " + std::to_string(m.NewReplicas) + " is in " + m.Kafka.State +
               " state. Please wait for the current scale operation to complete before attempting another scale "
               "operation.");
}

}  // namespace ostrel::webhooks::resources::kafka
