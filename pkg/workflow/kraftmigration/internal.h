#pragma once
// What the migration's source files share and nobody else uses.

#include "pkg/workflow/kraftmigration/kraftmigration.h"

namespace ostrel::workflow::kraftmigration {

// An error of the kind whose text is the message, ": " and the cause's text.
errors::ErrorValue Wrapped(errors::Kind kind, const std::string& message, const errors::ErrorValue& cause);
// Writes only what turns original into modified (a JSON merge patch), at
// original's resourceVersion: a conflict when the object moved since.
errors::Status WriteChange(const kube::Writer& client, const json::Value& original, const json::Value& modified);
// An error of the migration job's kind with the message as its text.
inline errors::ErrorValue Kind25(std::string message) {
  return errors::E(errors::KindKRaftMigrationJob, std::move(message));
}
// "<namespace>/<name>" of a reference, as the logs write it.
inline std::string NsName(const Ref& r) { return r.namespace_ + "/" + r.name; }

}  // namespace ostrel::workflow::kraftmigration
