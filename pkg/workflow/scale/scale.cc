/*
 * Turns a shrink record into the JSON text kept in the annotation and back, and defines the error
 * and reason texts that go with it. Marshal writes its three keys even at zero values. Unmarshal
 * starts from a zero record, fills in the fields it finds, and stops at the first one that does
 * not decode, so a caller gets a complete record or an error text.
 */
#include "pkg/workflow/scale/scale.h"

#include "platform/json/fold.h"
#include "platform/json/json.h"

namespace ostrel::workflow::scale {

const errors::ErrorValue ErrShrinkInProgress = errors::New("cluster shrink in progress");
const std::string ShrinkingDisabledReason =
    "annotation platform.ostrel.example/enable-shrink value is not true";
const std::string ShrinkingEnabledReason =
    "default value is true / annotation platform.ostrel.example/enable-shrink value is true";

std::string ScaleMetadata::Marshal() const {
  json::Value v = json::ObjectWriter()
                      .Always("oldReplicas", OldReplicas)
                      .Always("newReplicas", NewReplicas)
                      .Always("kafkaMetadata", json::Value{{"state", Kafka.State}})
                      .Take();
  return json::Marshal(v);
}

std::expected<ScaleMetadata, std::string> ScaleMetadata::Unmarshal(std::string_view text) {
  auto j = json::Parse(text);
  if (!j) return std::unexpected(j.error());
  ScaleMetadata m;
  // The JSON text "null" is no error: it gives the zero record, for which IsClusterShrink (0 < 0)
  // and IsDone are both false.
  if (j->is_null()) return m;
  if (!j->is_object()) return std::unexpected("expected an object");
  json::Value kafka;
  if (auto r = json::FoldedField(*j, "oldReplicas", m.OldReplicas); !r) return std::unexpected(r.error());
  if (auto r = json::FoldedField(*j, "newReplicas", m.NewReplicas); !r) return std::unexpected(r.error());
  if (auto r = json::FoldedField(*j, "kafkaMetadata", kafka); !r) return std::unexpected(r.error());
  if (!kafka.is_null() && !kafka.is_object()) return std::unexpected("kafkaMetadata: expected an object");
  if (auto r = json::FoldedField(kafka, "state", m.Kafka.State); !r) return std::unexpected("kafkaMetadata: " + r.error());
  return m;
}

}  // namespace ostrel::workflow::scale
