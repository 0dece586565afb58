/*
 * Walks JSON documents by member names, treating a missing or mistyped step as absence. The
 * readers share At and then test the type of what it found; EnsureObjectAt is the one that writes.
 */
#include "pkg/k8s/core/path.h"

#include "platform/json/json.h"

namespace ostrel::k8s::core {

const json::Value* At(const json::Value& obj, std::initializer_list<std::string_view> path) {
  const json::Value* v = &obj;
  // An empty path gives the document itself.
  for (std::string_view k : path) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(k);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

const json::Value* ObjectAt(const json::Value& obj, std::initializer_list<std::string_view> path) {
  const json::Value* v = At(obj, path);
  return v != nullptr && v->is_object() ? v : nullptr;
}

std::string StringAt(const json::Value& obj, std::initializer_list<std::string_view> path) {
  const json::Value* v = At(obj, path);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::string MetadataText(const json::Value& obj, std::string_view key) { return StringAt(obj, {"metadata", key}); }

std::int64_t IntAt(const json::Value& obj, std::initializer_list<std::string_view> path) {
  const json::Value* v = At(obj, path);
  return v != nullptr && v->is_number_integer() ? v->get<std::int64_t>() : 0;
}

json::Value* EnsureObjectAt(json::Value& obj, std::initializer_list<std::string_view> path) {
  json::Value* v = &obj;
  for (std::string_view k : path) {
    if (!v->is_object()) return nullptr;
    // An absent key is inserted as null here and made an object below. Once one step is created,
    // the later ones are new too, so a nullptr result means nothing was added.
    json::Value& m = (*v)[std::string(k)];
    if (m.is_null()) m = json::Value::object();
    v = &m;
  }
  return v->is_object() ? v : nullptr;
}

}  // namespace ostrel::k8s::core
