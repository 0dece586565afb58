#pragma once
// The end of a failed reconcile: known error kinds become a Warning event on
// the custom resource and a fixed requeue delay; all others go back to the
// controller runtime unchanged.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "pkg/controller_pkg/vanth_client.h"
#include "pkg/errors/errors.h"

namespace ostrel::controller_pkg {

struct ReconcileResult {
  bool requeue = false;
  std::chrono::seconds requeueAfter{0};
  friend bool operator==(const ReconcileResult&, const ReconcileResult&) = default;
};

// A resource that changed under its reconcile: read it again at once.
inline constexpr ReconcileResult ResultReadAgain{true, std::chrono::seconds(0)};

// What the mapping does for one kind.
struct ErrorMapping {
  const char* reason;
  bool countsSecretRef;
  std::chrono::seconds requeueAfter;
};
// The mapping of a kind, or nullopt for kinds handed back.
std::optional<ErrorMapping> MappingFor(errors::Kind kind);

// Counts a failure that concerns a referenced Secret or ConfigMap (the
// operator's SecretRefErrors counter with "tamber.controller.name" = kind
// and "app" = resource name).
using SecretRefErrorCounter = std::function<void(std::string_view controllerKind, std::string_view appName)>;

struct ReconcileOutcome {
  ReconcileResult result;
  errors::ErrorValue err;  // set only when handed back
};
ReconcileOutcome ErrorTypes(EventRecorder& recorder, std::string_view name, std::string_view ns,
                            const nlohmann::ordered_json& crObj, const errors::ErrorValue& err,
                            const SecretRefErrorCounter& counter = {});

}  // namespace ostrel::controller_pkg
