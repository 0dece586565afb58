#pragma once
// An in-memory Writer for unit tests of code above the client: objects keyed
// by resource, namespace and name, resource versions checked on update and
// merge/JSON patches applied as the API server does. Strategic merge patches
// are applied as merge patches (lists are replaced). Hooks let a test make a
// write fail or change the stored object in between. Thread-safe.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "platform/kube/client.h"

namespace ostrel::kube {

class FakeClient final : public Writer {
 public:
  explicit FakeClient(const KindRegistry* kinds = nullptr);

  // Called before each verb ("get", "list", "create", "update", "patch",
  // "delete") with the resource and name; an error returned is the verb's.
  using Hook = std::function<std::optional<ApiError>(std::string_view verb, const GroupVersionResource& r,
                                                     std::string_view ns, std::string_view name)>;
  void SetHook(Hook h);

  // Stores the object as it is (a resource version and uid are given when it
  // has none); returns the stored copy.
  json::Value Put(const json::Value& obj);
  // The stored object, if any.
  std::optional<json::Value> Stored(const GroupVersionResource& r, std::string_view ns, std::string_view name) const;
  // How many times a verb was called.
  int Calls(std::string_view verb) const;

  const KindRegistry& kinds() const override { return *kinds_; }
  Result<json::Value> Get(const GroupVersionResource& r, std::string_view ns, std::string_view name,
                          const GetOptions& opts = {}) const override;
  Result<ObjectList> List(const GroupVersionResource& r, std::string_view ns,
                          const ListOptions& opts = {}) const override;
  Result<json::Value> Create(const GroupVersionResource& r, std::string_view ns, const json::Value& obj,
                             const CreateOptions& opts = {}) const override;
  Result<json::Value> Update(const GroupVersionResource& r, std::string_view ns, const json::Value& obj,
                             const UpdateOptions& opts = {}) const override;
  Result<json::Value> UpdateStatus(const GroupVersionResource& r, std::string_view ns, const json::Value& obj,
                                   const UpdateOptions& opts = {}) const override;
  Result<json::Value> Patch(const GroupVersionResource& r, std::string_view ns, std::string_view name,
                            PatchType type, std::string_view patch, const PatchOptions& opts = {},
                            std::string_view subresource = {}) const override;
  Result<void> Delete(const GroupVersionResource& r, std::string_view ns, std::string_view name,
                      const DeleteOptions& opts = {}) const override;
  using Writer::Create;
  using Writer::Delete;
  using Writer::Update;
  using Writer::UpdateStatus;

 private:
  using Key = std::tuple<GroupVersionResource, std::string, std::string>;
  std::optional<ApiError> RunHook(std::string_view verb, const GroupVersionResource& r, std::string_view ns,
                                  std::string_view name) const;
  json::Value StoreLocked(const Key& k, json::Value obj) const;

  const KindRegistry* kinds_;
  mutable std::mutex mu_;  // guards objects_, rv_, calls_, hook_
  mutable std::map<Key, json::Value> objects_;
  mutable std::int64_t rv_ = 100;
  mutable std::map<std::string, int, std::less<>> calls_;
  Hook hook_;
};

}  // namespace ostrel::kube
