/*
 * Reads and writes the common fields of objects kept as JSON documents; most readers give an empty
 * value, not an error, when a field is absent or of another type. Text and MapAt return copies,
 * while At and PodTemplateAnnotations return pointers into the caller's document, which a later
 * change to it can invalidate. The writers change the document passed in and replace a non-object
 * in their way with an object. Only MetaOf and ResourceOf report failures, as Result values.
 */
#include "pkg/controller_pkg/object.h"

#include "api/v1beta1/scheme.h"
#include "pkg/k8s/core/path.h"
#include "pkg/k8s/errors.h"
#include "platform/json/json.h"
#include "platform/kube/meta_codec.h"

namespace ostrel::controller_pkg {
namespace {

// Nothing is converted: `name: 5` reads as "", the same as an absent name.
std::string Text(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reading with this and writing back with SetMap deletes the skipped members: {"a":"1","b":2}
// becomes {"a":"1"}.
StringMap MapAt(const json::Value& obj, std::string_view key) {
  StringMap out;
  const json::Value* m = At(obj, {"metadata", key});
  if (m == nullptr || !m->is_object()) return out;
  for (const auto& [k, v] : m->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

// The old map is replaced, not merged, and an empty `m` leaves {} under `key`. Keys come out
// sorted because std::map iterates in order and ordered_json keeps insertion order.
void SetMap(json::Value& obj, const char* key, const StringMap& m) {
  if (!obj.is_object()) obj = json::Value::object();
  json::Value& meta = obj["metadata"];
  if (!meta.is_object()) meta = json::Value::object();
  json::Value out = json::Value::object();
  for (const auto& [k, v] : m) out[k] = v;
  meta[key] = std::move(out);
}

}  // namespace

const json::Value* At(const json::Value& obj, std::initializer_list<std::string_view> path) {
  return ::ostrel::k8s::core::At(obj, path);
}

std::string StringAt(const json::Value& obj, std::initializer_list<std::string_view> path) {
  return ::ostrel::k8s::core::StringAt(obj, path);
}

std::int64_t IntAt(const json::Value& obj, std::initializer_list<std::string_view> path) {
  return ::ostrel::k8s::core::IntAt(obj, path);
}

std::string ApiVersionOf(const json::Value& obj) { return Text(obj, "apiVersion"); }
std::string KindOf(const json::Value& obj) { return Text(obj, "kind"); }
std::string NameOf(const json::Value& obj) {
  const json::Value* m = At(obj, {"metadata"});
  return m ? Text(*m, "name") : std::string();
}
std::string NamespaceOf(const json::Value& obj) {
  const json::Value* m = At(obj, {"metadata"});
  return m ? Text(*m, "namespace") : std::string();
}

errors::Result<kube::ObjectMeta> MetaOf(const json::Value& obj) {
  const json::Value* m = At(obj, {"metadata"});
  if (m == nullptr || !m->is_object())
    return std::unexpected(errors::E(errors::KindInputValidationError, "object has no metadata"));
  kube::ObjectMeta meta;
  if (auto r = json::Decode(*m, meta); !r)
    return std::unexpected(errors::E(errors::KindInputValidationError, "object metadata: " + r.error()));
  return meta;
}

StringMap AnnotationsOf(const json::Value& obj) { return MapAt(obj, "annotations"); }
StringMap LabelsOf(const json::Value& obj) { return MapAt(obj, "labels"); }
void SetAnnotations(json::Value& obj, const StringMap& m) { SetMap(obj, "annotations", m); }
void SetLabels(json::Value& obj, const StringMap& m) { SetMap(obj, "labels", m); }

const json::Value* PodTemplateAnnotations(const json::Value& sts) {
  const json::Value* a = At(sts, {"spec", "template", "metadata", "annotations"});
  return a != nullptr && a->is_object() ? a : nullptr;
}

// Members of an ordered_json object sit in a vector, so adding a sibling anywhere along this path
// can invalidate the returned reference.
json::Value& EnsurePodTemplateAnnotations(json::Value& sts) {
  json::Value* cur = &sts;
  for (const char* k : {"spec", "template", "metadata", "annotations"}) {
    if (!cur->is_object()) *cur = json::Value::object();
    // A missing key is inserted as null here, which the next line turns into an object.
    json::Value& next = (*cur)[k];
    if (!next.is_object()) next = json::Value::object();
    cur = &next;
  }
  return *cur;
}

errors::Result<kube::GroupVersionResource> ResourceOf(const kube::Reader& r, const json::Value& obj) {
  auto info = r.ResourceFor(ApiVersionOf(obj), KindOf(obj));
  if (!info) return std::unexpected(k8s::FromAPIError(info.error()));
  return info->GVR();
}

}  // namespace ostrel::controller_pkg
