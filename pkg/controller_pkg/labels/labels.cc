#include "pkg/controller_pkg/labels/labels.h"

#include <algorithm>

#include "pkg/common/text.h"
#include "pkg/k8s/core/path.h"
#include "platform/json/json.h"

namespace ostrel::controller_pkg::labels {
namespace {

constexpr std::string_view kInternalMarker = "platform.ostrel.example";

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

errors::Status ValidateLabelKey(std::string_view key) {
  auto errs = IsQualifiedName(key);
  if (errs.empty()) return {};
  return errors::Fail("invalid label key " + common::Quote(key) + ": " + Join(errs, "; "));
}

errors::Status ValidateLabelValue(std::string_view key, std::string_view value) {
  auto errs = IsValidLabelValue(value);
  if (errs.empty()) return {};
  return errors::Fail("invalid label value: " + common::Quote(value) + ": at key: " + common::Quote(key) +
                      ": " + Join(errs, "; "));
}

const json::Value* Member(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// One requirement of a selector, ready to be written.
struct Requirement {
  std::string key;
  std::string text;
};

bool ValidValues(const std::string& key, const std::vector<std::string>& values) {
  if (!IsQualifiedName(key).empty()) return false;
  return std::all_of(values.begin(), values.end(),
                     [](const std::string& v) { return IsValidLabelValue(v).empty(); });
}

std::optional<std::vector<std::string>> StringList(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return std::nullopt;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

LabelMap Labels(std::string_view resourceKind, const kube::ObjectMeta& resource) {
  return LabelMap{{OstrelPlatformLabel, "true"},
                  {ManagedByLabel, ManagedByValue},
                  {TypeLabel, common::ToLower(resourceKind)},
                  {CRNameLabel, resource.name}};
}

LabelMap Labels(std::string_view resourceKind, const kube::ObjectMeta& resource, json::Value& object) {
  if (object.is_object()) {
    auto kind = object.find("kind");
    if (kind != object.end() && *kind == "StatefulSet") {
      json::Value* labels = k8s::core::EnsureObjectAt(object, {"spec", "template", "metadata", "labels"});
      if (labels != nullptr) {
        // Rebuilt in key order, as a map is written.
        std::map<std::string, json::Value> m;
        for (auto it = labels->begin(); it != labels->end(); ++it) m[it.key()] = it.value();
        m[PodTypeLabel] = common::ToLower(resourceKind);
        json::Value sorted = json::Value::object();
        for (auto& [k, v] : m) sorted[k] = std::move(v);
        *labels = std::move(sorted);
      }
    }
  }
  return Labels(resourceKind, resource);
}

LabelMap MatchLabelSelector(std::string_view name, std::string_view ns) {
  return LabelMap{{OstrelPlatformLabel, "true"},
                  {AppLabel, std::string(name)},
                  {ClusterIdLabel, std::string(ns)},
                  {TypeLabel, std::string(name)}};
}

std::string GetLabelSelector(const json::Value& statefulSet) {
  const json::Value* spec = Member(statefulSet, "spec");
  const json::Value* selector = spec ? Member(*spec, "selector") : nullptr;
  if (selector == nullptr || !selector->is_object()) return "";

  std::vector<Requirement> reqs;
  if (const json::Value* ml = Member(*selector, "matchLabels"); ml != nullptr && !ml->is_null()) {
    if (!ml->is_object()) return "";
    for (auto it = ml->begin(); it != ml->end(); ++it) {
      if (!it.value().is_string()) return "";
      std::string v = it.value().get<std::string>();
      if (!ValidValues(it.key(), {v})) return "";
      reqs.push_back({it.key(), it.key() + "=" + v});
    }
  }
  if (const json::Value* me = Member(*selector, "matchExpressions"); me != nullptr && !me->is_null()) {
    if (!me->is_array()) return "";
    for (const auto& expr : *me) {
      const json::Value* k = Member(expr, "key");
      const json::Value* op = Member(expr, "operator");
      auto values = StringList(Member(expr, "values"));
      if (k == nullptr || !k->is_string() || op == nullptr || !op->is_string() || !values) return "";
      std::string key = k->get<std::string>();
      std::string oper = op->get<std::string>();
      if (!ValidValues(key, *values)) return "";
      std::sort(values->begin(), values->end());
      std::string joined;
      for (std::size_t i = 0; i < values->size(); ++i) joined += (i ? "," : "") + (*values)[i];
      if (oper == "In" || oper == "NotIn") {
        if (values->empty()) return "";
        reqs.push_back({key, key + (oper == "In" ? " in (" : " notin (") + joined + ")"});
      } else if (oper == "Exists" || oper == "DoesNotExist") {
        if (!values->empty()) return "";
        reqs.push_back({key, (oper == "Exists" ? "" : "!") + key});
      } else {
        return "";
      }
    }
  }
  std::stable_sort(reqs.begin(), reqs.end(), [](const Requirement& a, const Requirement& b) { return a.key < b.key; });
  std::string out;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    if (i > 0) out += ',';
    out += reqs[i].text;
  }
  return out;
}

errors::Status ValidateAnnotations(const std::map<std::string, std::string>& annotations) {
  for (const auto& [key, value] : annotations) {
    if (key.find(kInternalMarker) != std::string::npos) {
      return std::unexpected(errors::E(
          errors::KindInputValidationError,
          "forbidden to use internal annotation prefix used by ostrel-operator: platform.ostrel.example/"));
    }
    if (auto r = ValidateLabelKey(key); !r) return r;
  }
  return {};
}

errors::Status ValidateLabels(const LabelMap& labels) {
  for (const auto& [key, value] : labels) {
    bool internal = key == OstrelPlatformLabel || key == AppLabel || key == ClusterIdLabel || key == TypeLabel ||
                    key.find(kInternalMarker) != std::string::npos;
    if (internal) {
      return std::unexpected(errors::E(errors::KindInputValidationError,
                                       "forbidden to update internal labels by ostrel operator: " + key));
    }
    if (auto r = ValidateLabelKey(key); !r) return r;
    if (auto r = ValidateLabelValue(key, value); !r) return r;
  }
  return {};
}

}  // namespace ostrel::controller_pkg::labels
