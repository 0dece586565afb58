#include "pkg/operator-runtime/k8s/pods.h"

#include "platform/json/json.h"

namespace ostrel::operator_runtime::k8s {
namespace {

const json::Value* Member(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool IsString(const json::Value* v, std::string_view want) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == want;
}

}  // namespace

bool IsPodHealthy(const json::Value& pod) {
  if (const auto* meta = Member(pod, "metadata")) {
    const auto* deletion = Member(*meta, "deletionTimestamp");
    if (deletion != nullptr && !deletion->is_null()) return false;
  }
  const auto* status = Member(pod, "status");
  if (status == nullptr || !IsString(Member(*status, "phase"), "Running")) return false;
  const auto* conditions = Member(*status, "conditions");
  if (conditions == nullptr || !conditions->is_array()) return false;
  for (const auto& c : *conditions) {
    if (IsString(Member(c, "type"), "Ready")) return IsString(Member(c, "status"), "True");
  }
  return false;
}

}  // namespace ostrel::operator_runtime::k8s
