/*
 * Lets a QuarnDB resource be deleted only if the reclaim policy check of its volumes agrees; one
 * found to be gone is answered before that check.
 */
#include "webhooks/pkg/resources/quarndb/quarndb.h"

namespace ostrel::webhooks::resources::quarndb {

util::Response QuarnDBValidator::Validate(const util::Request& req) const {
  log::Logger log = util::RequestLogger(log_, req);
  if (req.operation != "DELETE") return util::AllowResponse(log, "operation allowed");
  auto cr = k8s::GetQuarnDBCluster(reader_, req.name, req.namespace_);
  if (auto r = util::ExistenceCheck(log, cr, "quarndb")) return *r;
  return util::AdmissionResponse(log, util::ValidatePVsReclaimPolicy(reader_, util::View(*cr)));
}

}  // namespace ostrel::webhooks::resources::quarndb
