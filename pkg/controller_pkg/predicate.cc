#include "pkg/controller_pkg/predicate.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "pkg/common/text.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/object.h"
#include "platform/json/json.h"
#include "platform/smp/equal.h"

namespace ostrel::controller_pkg {
namespace {

namespace ann = annotations;

constexpr char ZephonManagedLabel[] = "zephon.platform.ostrel.example/managed";
constexpr char ZephonAgentManagedLabel[] = "agent.zephon.platform.ostrel.example/agent-managed";
constexpr char ZephonGenerationAnnotation[] = "zephon.platform.ostrel.example/generation";

const std::string* Find(const AnnotationMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

bool IsTrue(const AnnotationMap& m, std::string_view key) {
  const std::string* v = Find(m, key);
  return v != nullptr && common::EqualFold(*v, "true");
}

std::string ValueOf(const AnnotationMap& m, std::string_view key) {
  const std::string* v = Find(m, key);
  return v ? *v : std::string();
}

bool ValueChanged(std::string_view key, const AnnotationMap& o, const AnnotationMap& n) {
  return ValueOf(o, key) != ValueOf(n, key);
}

bool SetAndChanged(std::string_view key, const AnnotationMap& o, const AnnotationMap& n) {
  const std::string* nv = Find(n, key);
  if (nv == nullptr) return false;
  const std::string* ov = Find(o, key);
  return ov == nullptr || *ov != *nv;
}

bool IsResourceKind(std::string_view kind) {
  static constexpr std::string_view kKinds[] = {
      "Kafka",        "Zookeeper",       "Vigilo",  "Connect",   "Lexicor",  "KafkaPortico",
      "KRaftController", "KRaftMigrationJob", "QuarnDB", "KafkaTopic", "OstrelRolebinding", "KafkaRestClass",
      "Schema",       "Connector",       "Tethra",  "SchemaExporter"};
  for (auto k : kKinds)
    if (k == kind) return true;
  return false;
}

bool Readable(const json::Value& obj) {
  const json::Value* m = At(obj, {"metadata"});
  return m != nullptr && m->is_object();
}

// Absent members compare unequal to empty ones.
bool MemberDiffers(const json::Value& a, const json::Value& b, std::string_view key) {
  const json::Value* x = At(a, {key});
  const json::Value* y = At(b, {key});
  if (x == nullptr || y == nullptr) return x != y;
  return !smp::Same(*x, *y);
}

// A periodic resync delivers the same stored copy twice; two copies of a
// resource under deletion that were read separately always count as
// different, so every real update during deletion passes.
bool DeletionTimestampsDiffer(const json::Value& o, const json::Value& n) {
  const json::Value* a = At(o, {"metadata", "deletionTimestamp"});
  const json::Value* b = At(n, {"metadata", "deletionTimestamp"});
  const bool ha = a != nullptr && !a->is_null(), hb = b != nullptr && !b->is_null();
  if (!ha && !hb) return false;
  if (ha != hb) return true;
  if (&o == &n) return false;
  const json::Value* ra = At(o, {"metadata", "resourceVersion"});
  const json::Value* rb = At(n, {"metadata", "resourceVersion"});
  return ra == nullptr || rb == nullptr || *ra != *rb;
}

bool BaseTest(const json::Value& o, const json::Value& n) {
  if (MemberDiffers(o, n, "spec")) return true;
  if (DeletionTimestampsDiffer(o, n)) return true;
  const json::Value* ga = At(o, {"metadata", "generation"});
  const json::Value* gb = At(n, {"metadata", "generation"});
  auto gen = [](const json::Value* g) { return g && g->is_number_integer() ? g->get<std::int64_t>() : 0; };
  return gen(ga) != gen(gb);
}

// A JSON list of version numbers; JSON null is the empty list.
std::optional<std::vector<std::int64_t>> ReadVersions(const std::string& text, bool int32Only) {
  auto parsed = json::Parse(text);
  if (parsed && parsed->is_null()) return std::vector<std::int64_t>{};
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::int64_t> out;
  for (const auto& e : *parsed) {
    if (!e.is_number_integer()) return std::nullopt;
    std::int64_t v = e.get<std::int64_t>();
    if (e.is_number_unsigned() && e.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    if (int32Only && (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()))
      return std::nullopt;
    out.push_back(v);
  }
  return out;
}

}  // namespace

bool ZephonAgentManagedFilter(const AnnotationMap& labels) {
  if (labels.empty()) return false;
  return IsTrue(labels, ZephonManagedLabel) && !IsTrue(labels, ZephonAgentManagedLabel);
}

bool IsAnnotationTrue(std::string_view key, const AnnotationMap& o, const AnnotationMap& n) {
  return !IsTrue(o, key) && IsTrue(n, key);
}

bool IsUnblockAnnotation(const AnnotationMap& o, const AnnotationMap& n) {
  return IsTrue(o, ann::BlockReconcileAnnotation) && !IsTrue(n, ann::BlockReconcileAnnotation);
}

bool TriggerReconcile(const AnnotationMap& o, const AnnotationMap& n) {
  return IsAnnotationTrue(ann::ForceReconcileAnnotation, o, n) ||
         IsAnnotationTrue(ann::ManagedCertForceRenewalAnnotation, o, n) ||
         IsAnnotationTrue(ann::ManagedCertForceTruststoreRenewalAnnotation, o, n) ||
         ValueChanged(ann::PodOverlayAnnotation, o, n) || ValueChanged(ann::DisablePDBAnnotation, o, n) ||
         ValueChanged(ann::MaintenanceMode, o, n) || SetAndChanged(ann::HttpClientTimeoutAnnotation, o, n) ||
         SetAndChanged(ZephonGenerationAnnotation, o, n) || IsUnblockAnnotation(o, n);
}

bool TriggerVanthReconcile(const AnnotationMap& o, const AnnotationMap& n) {
  if (Find(n, ann::PodTemplateHashAnnotation) == nullptr) return true;
  return TriggerReconcile(o, n);
}

bool TriggerKafkaReconcile(const AnnotationMap& o, const AnnotationMap& n) {
  if (SetAndChanged("platform.ostrel.example/broker-id-offset", o, n)) return true;
  if (IsAnnotationTrue(ann::EnableShrinkAnnotation, o, n)) return true;
  return TriggerVanthReconcile(o, n);
}

bool TriggerSchemaExporterReconcile(const AnnotationMap& o, const AnnotationMap& n) {
  if (IsTrue(n, ann::SchemaExporterPauseAnnotation) || IsTrue(n, ann::SchemaExporterResumeAnnotation) ||
      IsTrue(n, ann::SchemaExporterResetAnnotation))
    return true;
  return TriggerReconcile(o, n);
}

bool TriggerConnectorReconcile(const AnnotationMap& o, const AnnotationMap& n) {
  if (IsTrue(n, ann::ConnectorRestartAnnotation)) return true;
  if (const std::string* t = Find(n, ann::ConnectorRestartTaskAnnotation); t && !t->empty()) return true;
  if (IsTrue(n, ann::ConnectorPauseAnnotation) || IsTrue(n, ann::ConnectorResumeAnnotation)) return true;
  return TriggerReconcile(o, n);
}

bool IsConfigHashChanged(const AnnotationMap& o, const AnnotationMap& n) {
  const std::string* a = Find(o, ann::ConfigRevisionAnnotation);
  const std::string* b = Find(n, ann::ConfigRevisionAnnotation);
  if (a == nullptr || b == nullptr) return a != b;
  return *a != *b;
}

bool SchemaVersionDeleteAnnotation(std::string_view key, const AnnotationMap& o, const AnnotationMap& n) {
  const std::string* ov = Find(o, key);
  const std::string* nv = Find(n, key);
  if (ov != nullptr) {
    auto oldList = ReadVersions(*ov, true);
    if (!oldList) return true;
    if (nv == nullptr) return false;
    auto newList = ReadVersions(*nv, false);
    if (!newList) return true;
    return *oldList != *newList;
  }
  if (nv == nullptr) return false;
  auto newList = ReadVersions(*nv, false);
  if (!newList) return true;
  return !newList->empty();
}

bool CreateFilter(const json::Value& obj) {
  if (!Readable(obj) || ZephonAgentManagedFilter(LabelsOf(obj))) return false;
  return IsResourceKind(KindOf(obj));
}

bool DeleteFilter(const json::Value& obj, bool /*deleteStateUnknown*/) {
  return Readable(obj) && !ZephonAgentManagedFilter(LabelsOf(obj));
}

bool UpdateFilter(const json::Value& o, const json::Value& n) {
  if (!Readable(n)) return false;
  if (ZephonAgentManagedFilter(LabelsOf(n))) return false;
  const std::string kind = KindOf(n);
  auto annotations = [&] { return std::pair{AnnotationsOf(o), AnnotationsOf(n)}; };
  if (kind == "Kafka") {
    if (BaseTest(o, n)) return true;
    auto [a, b] = annotations();
    return TriggerKafkaReconcile(a, b);
  }
  if (kind == "KRaftController" || kind == "Zookeeper" || kind == "Connect" || kind == "Lexicor" ||
      kind == "QuarnDB" || kind == "Vigilo" || kind == "KafkaPortico") {
    if (BaseTest(o, n)) return true;
    auto [a, b] = annotations();
    return TriggerVanthReconcile(a, b);
  }
  if (kind == "KafkaTopic" || kind == "OstrelRolebinding" || kind == "Tethra" || kind == "KafkaRestClass") {
    if (BaseTest(o, n)) return true;
    auto [a, b] = annotations();
    return TriggerReconcile(a, b);
  }
  if (kind == "Connector") {
    if (BaseTest(o, n)) return true;
    auto [a, b] = annotations();
    return TriggerConnectorReconcile(a, b);
  }
  if (kind == "SchemaExporter") {
    if (BaseTest(o, n)) return true;
    auto [a, b] = annotations();
    return TriggerSchemaExporterReconcile(a, b);
  }
  if (kind == "Schema") {
    if (BaseTest(o, n)) return true;
    auto [a, b] = annotations();
    return TriggerReconcile(a, b) || IsConfigHashChanged(a, b) ||
           SchemaVersionDeleteAnnotation(ann::SoftDeleteVersionsAnnotation, a, b) ||
           SchemaVersionDeleteAnnotation(ann::DeleteVersionsAnnotation, a, b);
  }
  if (kind == "Secret" || kind == "ConfigMap") return MemberDiffers(o, n, "data");
  if (kind == "StatefulSet") return MemberDiffers(o, n, "spec") || MemberDiffers(o, n, "status");
  if (kind == "PersistentVolumeClaim" || kind == "Service") return MemberDiffers(o, n, "spec");
  return true;
}

Predicate CreatePredicate() {
  return Predicate{UpdateFilter, DeleteFilter, CreateFilter};
}

}  // namespace ostrel::controller_pkg
