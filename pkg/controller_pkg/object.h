#pragma once
// Small accessors over objects held as their JSON documents (apiVersion,
// kind, metadata, spec, status), shared by the reconcile framework.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "platform/json/raw.h"
#include "platform/kube/client.h"
#include "platform/kube/meta.h"

namespace ostrel::controller_pkg {

using StringMap = std::map<std::string, std::string>;

// Text members ("" when absent or not a string).
std::string ApiVersionOf(const nlohmann::ordered_json& obj);
std::string KindOf(const nlohmann::ordered_json& obj);
std::string NameOf(const nlohmann::ordered_json& obj);
std::string NamespaceOf(const nlohmann::ordered_json& obj);
// The metadata as a record; an input error when it cannot be read.
errors::Result<kube::ObjectMeta> MetaOf(const nlohmann::ordered_json& obj);
// metadata.annotations / metadata.labels as maps (non-text values skipped).
StringMap AnnotationsOf(const nlohmann::ordered_json& obj);
StringMap LabelsOf(const nlohmann::ordered_json& obj);
// Replaces metadata.annotations / metadata.labels (keys in sorted order).
void SetAnnotations(nlohmann::ordered_json& obj, const StringMap& m);
void SetLabels(nlohmann::ordered_json& obj, const StringMap& m);
// The pod template's annotations of a StatefulSet document; nullptr when it
// has none. Ensure... creates the path.
const nlohmann::ordered_json* PodTemplateAnnotations(const nlohmann::ordered_json& sts);
nlohmann::ordered_json& EnsurePodTemplateAnnotations(nlohmann::ordered_json& sts);
// The member at a path of object keys, or nullptr.
const nlohmann::ordered_json* At(const nlohmann::ordered_json& obj, std::initializer_list<std::string_view> path);
// The text / whole number there ("" / 0 when absent or of another type).
std::string StringAt(const nlohmann::ordered_json& obj, std::initializer_list<std::string_view> path);
std::int64_t IntAt(const nlohmann::ordered_json& obj, std::initializer_list<std::string_view> path);

// The resource of an object, through the kind registry.
errors::Result<kube::GroupVersionResource> ResourceOf(const kube::Reader& r, const nlohmann::ordered_json& obj);

}  // namespace ostrel::controller_pkg
