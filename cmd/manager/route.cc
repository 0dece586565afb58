#include "cmd/manager/route.h"

namespace ostrel::manager {

bool openShiftRouteResourceExist(ctrl::Manager& mgr) {
  logr::Logger log = mgr.GetLogger().V(1);
  const kube::Client& reader = mgr.GetAPIReader();
  // The kind must be served (the REST mapping the list needs) before it can
  // be listed.
  auto served = reader.IsResourceServed("route.openshift.io/v1", "routes");
  if ((served && !*served) || (!served && kube::IsNotFound(served.error()))) {
    log.Info("OpenShift route API does not exist");
    return false;
  }
  if (!served) {
    log.Error(served.error().Text(), served.error().Text());
    return false;
  }
  auto list = reader.List(kube::Routes, "");
  if (list) {
    log.Info("OpenShift route API exist");
    return true;
  }
  if (kube::IsForbidden(list.error()) || kube::IsUnauthorized(list.error())) {
    log.Info("no permission for openShift route API");
  } else if (kube::IsNotFound(list.error()) || kube::IsNoKindMatch(list.error())) {
    log.Info("OpenShift route API does not exist");
  } else {
    log.Error(list.error().Text(), list.error().Text());
  }
  return false;
}

}  // namespace ostrel::manager
