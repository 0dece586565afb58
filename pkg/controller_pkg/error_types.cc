#include "pkg/controller_pkg/error_types.h"

#include "pkg/controller_pkg/object.h"
#include "platform/json/json.h"

namespace ostrel::controller_pkg {

using namespace std::chrono_literals;

std::optional<ErrorMapping> MappingFor(errors::Kind kind) {
  switch (kind) {
    case errors::KindK8sSecretIssue: return ErrorMapping{"SecretRefIssue", true, 15s};
    case errors::KindK8sConfigMapIssue: return ErrorMapping{"ConfigMapRefIssue", true, 15s};
    case errors::KindK8sInvalidResourceStatus: return ErrorMapping{"FailedToUpdate", false, 60s};
    case errors::KindK8sSecretKeyIssue: return ErrorMapping{"KeyInSecretRefIssue", true, 30s};
    case errors::KindInputValidationError: return ErrorMapping{"InputError", false, 30s};
    case errors::KindRollIssue: return ErrorMapping{"FailedToUpdate", false, 15s};
    case errors::KindDiscoveryIssue: return ErrorMapping{"FailedToDiscover", false, 20s};
    case errors::KindHTTPError: return ErrorMapping{"Warning", false, 10s};
    case errors::KindClusterProvisioning: return ErrorMapping{"Warning", false, 15s};
    case errors::KindAppIssue: return ErrorMapping{"Warning", false, 10s};
    default: return std::nullopt;
  }
}

ReconcileOutcome ErrorTypes(EventRecorder& recorder, std::string_view name, std::string_view /*ns*/,
                            const json::Value& crObj, const errors::ErrorValue& err,
                            const SecretRefErrorCounter& counter) {
  const std::string kind = KindOf(crObj);
  auto m = MappingFor(errors::GetKind(err));
  if (!m) return ReconcileOutcome{{}, err};
  if (m->countsSecretRef && counter) counter(kind, name);
  recorder.Event(crObj, EventTypeWarning, m->reason, err.Text());
  return ReconcileOutcome{{true, m->requeueAfter}, {}};
}

}  // namespace ostrel::controller_pkg
