/*
 * Answers the client verbs from a map, with the status codes and reasons an API server would give.
 * A verb first goes through RunHook, which counts the call and may fail it, and then takes mu_ to
 * look up and check the object. Writes that keep an object end in StoreLocked, which stamps the
 * next resource version from one counter shared by all objects. Put and Stored bypass the hook and
 * the counts, so tests can arrange and inspect state with them. The per-call options are ignored.
 */
#include "platform/kube/fake.h"

namespace ostrel::kube {
namespace {

// Leaves details unset, so errors made here carry no causes or retry delay.
ApiError Status(int code, std::string_view reason, std::string message) {
  ApiError e;
  e.code = code;
  e.reason = std::string(reason);
  e.message = std::move(message);
  return e;
}

std::string Name(const json::Value& obj) {
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) return {};
  return obj["metadata"].value("name", "");
}

// An empty result means the caller named no version, which Update and UpdateStatus take as a
// request to skip the conflict check.
std::string RV(const json::Value& obj) {
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) return {};
  return obj["metadata"].value("resourceVersion", "");
}

}  // namespace

// The registry is not owned and must outlive the fake; null selects the default one.
FakeClient::FakeClient(const KindRegistry* kinds) : kinds_(kinds ? kinds : &KindRegistry::Default()) {}

void FakeClient::SetHook(Hook h) {
  std::lock_guard lock(mu_);
  hook_ = std::move(h);
}

// The call is counted even when the hook then fails it. The hook is copied under the lock but run
// after its release, because mu_ is not recursive and a hook may call Put or Stored on this same
// fake. A verb called from inside a hook runs the hook again.
std::optional<ApiError> FakeClient::RunHook(std::string_view verb, const GroupVersionResource& r, std::string_view ns,
                                            std::string_view name) const {
  Hook h;
  {
    std::lock_guard lock(mu_);
    calls_[std::string(verb)]++;
    h = hook_;
  }
  if (h) return h(verb, r, ns, name);
  return std::nullopt;
}

// Uses find rather than indexing, so asking about a verb that was not called gives 0 and adds no
// entry.
int FakeClient::Calls(std::string_view verb) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(verb);
  return it == calls_.end() ? 0 : it->second;
}

// The caller must hold mu_. The version is replaced even when obj brings one, while an existing
// uid is kept. As rv_ starts at 100, the first object stored gets version "101" and, if it has no
// uid, "uid-101".
json::Value FakeClient::StoreLocked(const Key& k, json::Value obj) const {
  auto& meta = obj["metadata"];
  meta["resourceVersion"] = std::to_string(++rv_);
  if (!meta.contains("uid")) meta["uid"] = "uid-" + std::to_string(rv_);
  if (!std::get<1>(k).empty()) meta["namespace"] = std::get<1>(k);
  objects_[k] = obj;
  return obj;
}

// Overwrites what is stored under the same key without a version check, which lets a hook simulate
// another writer between a caller's read and its update.
json::Value FakeClient::Put(const json::Value& obj) {
  auto info = kinds_->Lookup(obj.value("apiVersion", ""), obj.value("kind", ""));
  // A kind the registry does not know is filed under an empty resource, so looking it up by its
  // real resource finds nothing.
  GroupVersionResource r = info ? info->GVR() : GroupVersionResource{};
  // For a cluster-scoped kind a namespace in the metadata is left out of the key, so lookups must
  // pass an empty one.
  std::string ns = info && info->namespaced && obj["metadata"].contains("namespace")
                       ? obj["metadata"]["namespace"].get<std::string>()
                       : std::string();
  std::lock_guard lock(mu_);
  return StoreLocked({r, ns, Name(obj)}, obj);
}

std::optional<json::Value> FakeClient::Stored(const GroupVersionResource& r, std::string_view ns,
                                              std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find({r, std::string(ns), std::string(name)});
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

Result<json::Value> FakeClient::Get(const GroupVersionResource& r, std::string_view ns, std::string_view name,
                                    const GetOptions&) const {
  // The hook runs before the lookup, so a change it makes to the stored object is seen by this
  // same read.
  if (auto e = RunHook("get", r, ns, name)) return std::unexpected(*e);
  std::lock_guard lock(mu_);
  auto it = objects_.find({r, std::string(ns), std::string(name)});
  if (it == objects_.end())
    return std::unexpected(Status(404, reason::NotFound, r.resource + " \"" + std::string(name) + "\" not found"));
  return it->second;
}

// An empty ns matches every namespace, and items come out in key order. The list version is the
// counter, not taken from the items: after two stores from a fresh fake it is "102", and it stays
// so when one of them is deleted.
Result<ObjectList> FakeClient::List(const GroupVersionResource& r, std::string_view ns, const ListOptions&) const {
  if (auto e = RunHook("list", r, ns, "")) return std::unexpected(*e);
  std::lock_guard lock(mu_);
  ObjectList out;
  for (const auto& [k, v] : objects_) {
    if (std::get<0>(k) == r && (ns.empty() || std::get<1>(k) == ns)) out.items.push_back(v);
  }
  out.resourceVersion = std::to_string(rv_);
  return out;
}

Result<json::Value> FakeClient::Create(const GroupVersionResource& r, std::string_view ns, const json::Value& obj,
                                       const CreateOptions&) const {
  std::string name = Name(obj);
  if (auto e = RunHook("create", r, ns, name)) return std::unexpected(*e);
  std::lock_guard lock(mu_);
  Key k{r, std::string(ns), name};
  if (objects_.contains(k))
    return std::unexpected(Status(409, reason::AlreadyExists, r.resource + " \"" + name + "\" already exists"));
  json::Value o = obj;
  if (o.contains("metadata")) o["metadata"].erase("resourceVersion");
  return StoreLocked(k, std::move(o));
}

// The object is replaced as a whole, not merged. With "101" stored, an update carrying "101"
// succeeds and stores "102"; a second one still carrying "101" gets a Conflict.
Result<json::Value> FakeClient::Update(const GroupVersionResource& r, std::string_view ns, const json::Value& obj,
                                       const UpdateOptions&) const {
  std::string name = Name(obj);
  if (auto e = RunHook("update", r, ns, name)) return std::unexpected(*e);
  std::lock_guard lock(mu_);
  Key k{r, std::string(ns), name};
  auto it = objects_.find(k);
  if (it == objects_.end())
    return std::unexpected(Status(404, reason::NotFound, r.resource + " \"" + name + "\" not found"));
  std::string rv = RV(obj);
  if (!rv.empty() && rv != RV(it->second))
    return std::unexpected(Status(409, reason::Conflict,
                                  "Operation cannot be fulfilled on " + r.resource + " \"" + name +
                                      "\": the object has been modified; please apply your changes to the latest "
                                      "version and try again"));
  json::Value o = obj;
  if (it->second.contains("status")) o["status"] = it->second["status"];  // status only through /status
  return StoreLocked(k, std::move(o));
}

// Works the other way round from Update: it starts from the stored object and takes only status
// from obj, so other changes in obj are dropped. Hooks and Calls see it as "update".
Result<json::Value> FakeClient::UpdateStatus(const GroupVersionResource& r, std::string_view ns,
                                             const json::Value& obj, const UpdateOptions&) const {
  std::string name = Name(obj);
  if (auto e = RunHook("update", r, ns, name)) return std::unexpected(*e);
  std::lock_guard lock(mu_);
  Key k{r, std::string(ns), name};
  auto it = objects_.find(k);
  if (it == objects_.end())
    return std::unexpected(Status(404, reason::NotFound, r.resource + " \"" + name + "\" not found"));
  std::string rv = RV(obj);
  if (!rv.empty() && rv != RV(it->second))
    return std::unexpected(Status(409, reason::Conflict, "the object has been modified"));
  json::Value o = it->second;
  if (obj.contains("status")) o["status"] = obj["status"];
  return StoreLocked(k, std::move(o));
}

Result<json::Value> FakeClient::Patch(const GroupVersionResource& r, std::string_view ns, std::string_view name,
                                      PatchType type, std::string_view patch, const PatchOptions&,
                                      std::string_view) const {
  if (auto e = RunHook("patch", r, ns, name)) return std::unexpected(*e);
  auto p = json::Parse(patch);
  if (!p) return std::unexpected(Status(400, reason::BadRequest, "invalid patch: " + p.error()));
  std::lock_guard lock(mu_);
  Key k{r, std::string(ns), std::string(name)};
  auto it = objects_.find(k);
  if (it == objects_.end())
    return std::unexpected(Status(404, reason::NotFound, r.resource + " \"" + std::string(name) + "\" not found"));
  // Patching a copy keeps the stored object whole when an operation throws halfway.
  json::Value o = it->second;
  try {
    if (type == PatchType::JSONPatch) {
      o = o.patch(*p);
    } else {
      std::string want;
      // A resource version inside a merge patch acts as a precondition, checked before the merge
      // overwrites the one in the copy.
      if (p->contains("metadata") && (*p)["metadata"].is_object() && (*p)["metadata"].contains("resourceVersion"))
        want = (*p)["metadata"]["resourceVersion"].get<std::string>();
      if (!want.empty() && want != RV(o)) return std::unexpected(Status(409, reason::Conflict, "the object has been modified"));
      o.merge_patch(*p);
    }
  } catch (const std::exception& e) {
    return std::unexpected(Status(422, reason::Invalid, e.what()));
  }
  return StoreLocked(k, std::move(o));
}

// Removes the object at once, whatever its finalizers, and does not advance the version counter.
Result<void> FakeClient::Delete(const GroupVersionResource& r, std::string_view ns, std::string_view name,
                                const DeleteOptions&) const {
  if (auto e = RunHook("delete", r, ns, name)) return std::unexpected(*e);
  std::lock_guard lock(mu_);
  if (objects_.erase({r, std::string(ns), std::string(name)}) == 0)
    return std::unexpected(Status(404, reason::NotFound, r.resource + " \"" + std::string(name) + "\" not found"));
  return {};
}

}  // namespace ostrel::kube
