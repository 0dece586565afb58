/*
 * Decides admission reviews of Zookeeper resources: a DELETE must pass the migration lock and then
 * the reclaim-policy check, an UPDATE passes through the lock alone, and other operations are
 * allowed.
 */
#include "webhooks/pkg/resources/zookeeper/zookeeper.h"

namespace ostrel::webhooks::resources::zookeeper {

util::Response ZookeeperValidator::Validate(const util::Request& req) const {
  log::Logger log = util::RequestLogger(log_, req);
  if (req.operation == "DELETE") {
    auto cr = k8s::GetZookeeperCluster(reader_, req.name, req.namespace_);
    if (auto r = util::ExistenceCheck(log, cr, "zookeeper")) return *r;
    util::Verdict sa = util::ValidateServiceAccount(reader_, log, util::View(*cr), req.userInfo);
    // Only a refusal or a failed read answers here; passing the lock still leaves the volumes to
    // check.
    if (!sa.allowed || sa.err) return util::AdmissionResponse(log, sa);
    return util::AdmissionResponse(log, util::ValidatePVsReclaimPolicy(reader_, util::View(*cr)));
  }
  if (req.operation == "UPDATE") {
    return util::ValidateServiceAccountAdmissionResponseForUpdateOperation(reader_, log, "zookeeper", req.userInfo,
                                                                           req.name, req.namespace_);
  }
  return util::AllowResponse(log, "operation allowed");
}

}  // namespace ostrel::webhooks::resources::zookeeper
