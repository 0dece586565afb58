#pragma once
// Reading, storing and removing a Kafka resource's shrink record. The
// resource is its JSON document; a store changes it in memory first and then
// writes only the annotation.

#include <optional>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/workflow/scale/scale.h"
#include "platform/json/raw.h"
#include "platform/kube/client.h"

namespace ostrel::workflow::scale::util {

// None without the annotation; a value that does not decode is an input
// error (kind 9) naming the annotation, with the decoder's text.
errors::Result<std::optional<ScaleMetadata>> GetScaleMetadata(const nlohmann::ordered_json& object);
// Stores the record; one in state "ShrinkDone" removes it instead; none does
// nothing. The write carries the resource's version: a resource changed since
// it was read is a requeue (the stored record stays); another write failure is
// kind 1.
errors::Status UpdateInstanceWithScaleMetadata(const kube::Writer& c, nlohmann::ordered_json& resource,
                                               const std::optional<ScaleMetadata>& record, const log::Logger& log);
// Ends a shrink: removes the record (no write when there is none).
errors::Status HandleClusterScaleComplete(const kube::Writer& c, nlohmann::ordered_json& resource,
                                          const log::Logger& log);

}  // namespace ostrel::workflow::scale::util
