#include "pkg/operator-runtime/roll/roll_utils/roll_utils.h"

#include "pkg/k8s/util.h"
#include "platform/gotext/gotext.h"
#include "platform/json/fold.h"
#include "platform/json/json.h"

namespace ostrel::operator_runtime::roll::roll_utils {

const std::map<RollLifecycle, std::string>& LifecycleString() {
  static const std::map<RollLifecycle, std::string> table = {
      {RollStarted, "RollStarted"},         {PreRollStart, "PreRollStart"},
      {PreRollComplete, "PreRollComplete"}, {PostRollStart, "PostRollStart"},
      {PostRollComplete, "PostRollComplete"},
  };
  return table;
}

std::string String(RollLifecycle stage) {
  const auto& t = LifecycleString();
  auto it = t.find(stage);
  return it == t.end() ? std::string() : it->second;
}

kube::Time TimeNow() { return kube::Time::Now(); }

const errors::ErrorValue ErrRollMetadataAbsent = errors::New("Cannot obtain roll metadata from CR annotation");

bool IsRollMetadataAbsent(const errors::ErrorValue& err) {
  return err && err.get() == ErrRollMetadataAbsent.get();
}

// ---------------------------------------------------------------------------
// JSON form.

namespace {

// A point in time as the record writes it; null for none.
struct RecordTime {
  std::optional<kube::Time> t;
};

}  // namespace
}  // namespace ostrel::operator_runtime::roll::roll_utils

namespace ostrel::json {
template <>
struct Codec<operator_runtime::roll::roll_utils::RecordTime> {
  static Value Encode(const operator_runtime::roll::roll_utils::RecordTime& v) {
    return v.t ? Value(v.t->RFC3339()) : Value(nullptr);
  }
  static std::expected<void, std::string> Decode(const Value& j, operator_runtime::roll::roll_utils::RecordTime& out) {
    if (j.is_null()) return {};
    if (!j.is_string()) return std::unexpected("expected a time text");
    auto t = kube::Time::Parse(j.get<std::string>());
    if (!t) return std::unexpected("cannot parse " + gotext::Quote(j.get<std::string>()) + " as RFC 3339");
    out.t = *t;
    return {};
  }
};
template <>
struct Codec<operator_runtime::roll::roll_utils::RollClientType> {
  static Value Encode(operator_runtime::roll::roll_utils::RollClientType v) { return static_cast<int>(v); }
  static std::expected<void, std::string> Decode(const Value& j, operator_runtime::roll::roll_utils::RollClientType& out) {
    int v = static_cast<int>(out);
    if (auto r = Codec<int>::Decode(j, v); !r) return r;
    out = static_cast<operator_runtime::roll::roll_utils::RollClientType>(v);
    return {};
  }
};
}  // namespace ostrel::json

namespace ostrel::operator_runtime::roll::roll_utils {

std::string RollMetadata::Marshal() const {
  json::Value v = json::ObjectWriter()
                      .Always("RollAnnotationKey", RollAnnotationKey)
                      .Always("RollType", RollType)
                      .Always("Partition", Partition)
                      .Always("PodSelected", PodSelected)
                      .Always("RollStage", RollStage)
                      .Always("LastRollReconcileTime", RecordTime{LastRollReconcileTime})
                      .Always("PodTemplateSpecHash", PodTemplateSpecHash)
                      .Always("ClientType", ClientType)
                      .Always("ResizeCapacity", ResizeCapacity)
                      .Take();
  return json::Marshal(v);
}

std::expected<RollMetadata, std::string> RollMetadata::Unmarshal(std::string_view text) {
  auto j = json::Parse(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) {
    if (j->is_null()) return RollMetadata{};
    return std::unexpected("expected an object");
  }
  RollMetadata m;
  RecordTime t;
  for (auto r : {json::FoldedField(*j, "RollAnnotationKey", m.RollAnnotationKey),
                 json::FoldedField(*j, "RollType", m.RollType), json::FoldedField(*j, "Partition", m.Partition),
                 json::FoldedField(*j, "PodSelected", m.PodSelected), json::FoldedField(*j, "RollStage", m.RollStage),
                 json::FoldedField(*j, "LastRollReconcileTime", t),
                 json::FoldedField(*j, "PodTemplateSpecHash", m.PodTemplateSpecHash),
                 json::FoldedField(*j, "ClientType", m.ClientType),
                 json::FoldedField(*j, "ResizeCapacity", m.ResizeCapacity)}) {
    if (!r) return std::unexpected(r.error());
  }
  m.LastRollReconcileTime = t.t;
  return m;
}

errors::Status RollMetadata::UpdateCR(const kube::Writer& c, json::Value& resource) {
  LastRollReconcileTime = TimeNow();
  return UpdateCRWithoutReconcileTime(c, resource);
}

errors::Status RollMetadata::UpdateCRWithoutReconcileTime(const kube::Writer& c, json::Value& resource) const {
  if (RollAnnotationKey.empty()) return errors::Fail("Roll annotation key is empty");
  if (!resource.is_object() || !resource.contains("metadata") || !resource["metadata"].is_object())
    return errors::Fail("object does not implement the Object interfaces");
  json::Value patch = {{"metadata", {{"annotations", {{RollAnnotationKey, Marshal()}}}}}};
  return k8s::PatchObject(c, resource, patch);
}

// ---------------------------------------------------------------------------
// Reading.

namespace {

const json::Value* Annotations(const json::Value& obj) { return k8s::core::ObjectAt(obj, {"metadata", "annotations"}); }

}  // namespace

bool IsRollMetadataPresent(const json::Value& obj, std::string_view key) {
  const json::Value* a = Annotations(obj);
  return a != nullptr && a->contains(key);
}

errors::Result<RollMetadata> GetRollMetadata(const json::Value& obj, std::string_view key, const log::Logger& log) {
  const json::Value* a = Annotations(obj);
  if (a == nullptr) return std::unexpected(ErrRollMetadataAbsent);
  auto it = a->find(key);
  if (it == a->end()) return std::unexpected(ErrRollMetadataAbsent);
  std::string text = it->is_string() ? it->get<std::string>() : json::Marshal(*it);
  auto m = RollMetadata::Unmarshal(text);
  if (!m) {
    auto err = errors::E(errors::KindInputValidationError,
                         "annotation " + std::string(key) + " holds no valid roll record: " + m.error());
    log.Error(err, "error unmarshalling roll controller metadata json");
    return std::unexpected(err);
  }
  return *m;
}

errors::Result<std::string> GetRollStage(const json::Value& obj, std::string_view key, const log::Logger& log) {
  auto m = GetRollMetadata(obj, key, log);
  if (!m) return std::unexpected(m.error());
  return m->RollStage;
}

errors::Result<std::optional<kube::Time>> GetLastRollReconcileTime(const json::Value& obj, std::string_view key,
                                                                   const log::Logger& log) {
  auto m = GetRollMetadata(obj, key, log);
  if (!m) return std::unexpected(m.error());
  return m->LastRollReconcileTime;
}

bool CheckRequiredRollStage(const json::Value& obj, RollLifecycle stage, std::string_view key,
                            const log::Logger& log) {
  auto s = GetRollStage(obj, key, log);
  return s && *s == String(stage);
}

errors::Status RemoveRollMetadataPscAnnotation(const kube::Writer& c, json::Value& resource, std::string_view key,
                                               const log::Logger& log) {
  if (Annotations(resource) == nullptr) return {};
  json::Value patch = {{"metadata", {{"annotations", {{std::string(key), nullptr}}}}}};
  if (auto r = k8s::PatchObject(c, resource, patch); !r) {
    log.Error(r.error(), "Unable to update to remove roll metatadata annotation");
    return r;
  }
  return {};
}

}  // namespace ostrel::operator_runtime::roll::roll_utils
