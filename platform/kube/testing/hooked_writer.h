/*
 * Lets a test act at exact points around API calls. Each verb passes through Run, which calls the
 * hook, then the wrapped writer, then Ran, which calls the after-hook and hands the answer back
 * unchanged. Both hooks run synchronously on the caller's thread, so what the first one does is
 * finished before the real call starts.
 */
#pragma once
// A Writer over another (the API client) that runs a test's hook before each
// call goes through (a second writer's edit placed exactly between a
// reconcile's read and its writes) and another once its answer came (what
// held, and when). Not for concurrent use.

#include <functional>
#include <string_view>

#include "platform/kube/client.h"

namespace ostrel::kube::testing {

// Keeps only a reference to the wrapped writer, which must outlive it. A hook that makes its own
// edits should use the wrapped writer, because calls through this object run the hooks again.
class HookedWriter final : public Writer {
 public:
  // The verb ("get", "getlatest", "list", "create", "update", "updatestatus",
  // "patch", "delete"), the resource and the object's namespace and name.
  using Hook = std::function<void(std::string_view verb, const GroupVersionResource& r,
                                  std::string_view ns, std::string_view name)>;

  // The same, and whether the call held (no error).
  using After = std::function<void(std::string_view verb, const GroupVersionResource& r,
                                   std::string_view ns, std::string_view name, bool held)>;

  explicit HookedWriter(const Writer& w) : w_(w) {}
  void SetHook(Hook h) { hook_ = std::move(h); }
  void SetAfter(After a) { after_ = std::move(a); }

  // Forwarded without hooks, as it is a table lookup and not one of the verbs.
  const KindRegistry& kinds() const override { return w_.kinds(); }
  Result<json::Value> Get(const GroupVersionResource& r, std::string_view ns, std::string_view name,
                          const GetOptions& opts = {}) const override {
    Run("get", r, ns, name);
    // The real call is an argument of Ran, so it has completed before Ran's body runs the
    // after-hook. The other verbs rely on the same order.
    return Ran("get", r, ns, name, w_.Get(r, ns, name, opts));
  }
  Result<json::Value> GetLatest(const GroupVersionResource& r, std::string_view ns,
                                std::string_view name) const override {
    Run("getlatest", r, ns, name);
    return Ran("getlatest", r, ns, name, w_.GetLatest(r, ns, name));
  }
  Result<ObjectList> List(const GroupVersionResource& r, std::string_view ns,
                          const ListOptions& opts = {}) const override {
    // A list has no single object, so the hooks get an empty name.
    Run("list", r, ns, "");
    return Ran("list", r, ns, "", w_.List(r, ns, opts));
  }
  Result<json::Value> Create(const GroupVersionResource& r, std::string_view ns,
                             const json::Value& obj,
                             const CreateOptions& opts = {}) const override {
    // The name comes from the object sent, not from the answer, so a create without metadata.name
    // reports an empty one both times.
    Run("create", r, ns, Name(obj));
    return Ran("create", r, ns, Name(obj), w_.Create(r, ns, obj, opts));
  }
  Result<json::Value> Update(const GroupVersionResource& r, std::string_view ns,
                             const json::Value& obj,
                             const UpdateOptions& opts = {}) const override {
    Run("update", r, ns, Name(obj));
    return Ran("update", r, ns, Name(obj), w_.Update(r, ns, obj, opts));
  }
  Result<json::Value> UpdateStatus(const GroupVersionResource& r, std::string_view ns,
                                   const json::Value& obj,
                                   const UpdateOptions& opts = {}) const override {
    Run("updatestatus", r, ns, Name(obj));
    return Ran("updatestatus", r, ns, Name(obj), w_.UpdateStatus(r, ns, obj, opts));
  }
  Result<json::Value> Patch(const GroupVersionResource& r, std::string_view ns,
                            std::string_view name, PatchType type, std::string_view patch,
                            const PatchOptions& opts = {},
                            std::string_view subresource = {}) const override {
    Run("patch", r, ns, name);
    return Ran("patch", r, ns, name, w_.Patch(r, ns, name, type, patch, opts, subresource));
  }
  Result<void> Delete(const GroupVersionResource& r, std::string_view ns, std::string_view name,
                      const DeleteOptions& opts = {}) const override {
    Run("delete", r, ns, name);
    return Ran("delete", r, ns, name, w_.Delete(r, ns, name, opts));
  }
  using Writer::Create;
  using Writer::Delete;
  using Writer::Update;
  using Writer::UpdateStatus;

 private:
  // Returns a view into obj, or an empty one when metadata is absent or not an object, or name is
  // absent or not a string. A hook that keeps the name beyond its call must copy it.
  static std::string_view Name(const json::Value& obj) {
    auto m = obj.find("metadata");
    if (m == obj.end() || !m->is_object()) return {};
    auto n = m->find("name");
    return n != m->end() && n->is_string() ? std::string_view(n->get_ref<const std::string&>())
                                           : std::string_view();
  }
  void Run(std::string_view verb, const GroupVersionResource& r, std::string_view ns,
           std::string_view name) const {
    // An unset hook is skipped, since calling an empty std::function throws.
    if (hook_) hook_(verb, r, ns, name);
  }
  template <class T>
  T Ran(std::string_view verb, const GroupVersionResource& r, std::string_view ns,
        std::string_view name, T got) const {
    // Needs only has_value(), so one template serves results with a value and Delete's
    // Result<void>. The hook learns whether the call succeeded, but not the error or the object.
    if (after_) after_(verb, r, ns, name, got.has_value());
    return got;
  }

  const Writer& w_;
  Hook hook_;
  After after_;
};

}  // namespace ostrel::kube::testing
