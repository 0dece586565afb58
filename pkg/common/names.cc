#include "pkg/common/names.h"

#include <algorithm>
#include <vector>

#include "pkg/common/text.h"
#include "platform/json/json.h"

namespace ostrel::common {

std::string SecretFinalizer(std::string_view kind, std::string_view name) {
  std::string out(kSecretFinalizerPrefix);
  out += '/';
  out += ToLower(kind);
  out += '-';
  out += name;
  return out;
}

std::string ConfigMapFinalizer(std::string_view kind, std::string_view name) {
  std::string out(kConfigMapFinalizerPrefix);
  out += '/';
  out += ToLower(kind);
  if (!name.empty()) {
    out += '-';
    out += name;
  }
  return out;
}

void RemoveOwnerReferenceWithKind(kube::ObjectMeta& meta, std::string_view apiVersion,
                                  std::string_view kind) {
  if (meta.ownerReferences.empty()) return;
  std::erase_if(meta.ownerReferences, [&](const kube::OwnerReference& r) {
    return r.kind == kind && r.apiVersion == apiVersion;
  });
}

void RemoveOwnerReferenceWithKind(json::Value& object, std::string_view kind) {
  if (!object.is_object()) return;
  std::string apiVersion;
  if (auto av = object.find("apiVersion"); av != object.end() && av->is_string())
    apiVersion = av->get<std::string>();
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) return;
  auto refs = meta->find("ownerReferences");
  if (refs == meta->end() || !refs->is_array() || refs->empty()) return;
  json::Value kept = json::Value::array();
  for (const auto& r : *refs) {
    bool drop = r.is_object() && r.value("kind", json::Value()) == json::Value(std::string(kind)) &&
                r.value("apiVersion", json::Value()) == json::Value(apiVersion);
    if (!drop) kept.push_back(r);
  }
  *refs = std::move(kept);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);  // a relative path keeps leading ".."
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

errors::Result<std::string> CleanPathUnder(std::string_view base, std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  int depth = 0;  // elements below the base
  for (std::size_t i = 0; i <= path.size();) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view element = path.substr(i, j - i);
    i = j + 1;
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      ++depth;
    } else if (--depth < 0) {
      return std::unexpected(errors::E(errors::KindInputValidationError,
                                       "path \"" + std::string(path) + "\" climbs above \"" +
                                           (absolute ? std::string("/") : std::string(base)) +
                                           "\" with \"..\""));
    }
  }
  return absolute ? CleanPath(path) : JoinPath(base, path);
}

std::string InternalUserPassPath(std::string_view name, std::string_view listener) {
  std::string file(name);
  file += '-';
  file += listener;
  file += "-listener-apikeys";
  return JoinPath(kInternalSecretsMountPath, file);
}

std::array<std::string, 3> ConnectInternalTopicNames(std::string_view name, std::string_view ns) {
  std::string base = std::string(ns) + "." + std::string(name);
  return {base + "-offsets", base + "-configs", base + "-status"};
}

std::array<std::string, 2> QuarnDBInternalTopicNames(std::string_view name, std::string_view ns) {
  std::string serviceId = std::string(ns) + "." + std::string(name) + "_";
  return {"_ostrel-quarn-" + serviceId + "_command_topic", "_ostrel-quarn-" + serviceId + "_configs"};
}

std::string InternalKafkaPropertiesSecretName(std::string_view name) {
  return "in-" + std::string(name) + "-kafka-properties";
}

}  // namespace ostrel::common
