#pragma once
// The manager's client: reads from the shared informer cache, writes to the
// API server (controller-runtime's delegating client).

#include "platform/ctrl/cache.h"
#include "platform/kube/client.h"

namespace ostrel::ctrl {

class CachedClient final : public kube::Writer {
 public:
  CachedClient(const kube::Client& api, const Cache& cache) : api_(api), cache_(cache) {}

  const kube::KindRegistry& kinds() const override { return api_.kinds(); }
  kube::Result<json::Value> Get(const kube::GroupVersionResource& r, std::string_view ns, std::string_view name,
                                const kube::GetOptions& opts = {}) const override {
    return cache_.Get(r, ns, name, opts);
  }
  kube::Result<kube::ObjectList> List(const kube::GroupVersionResource& r, std::string_view ns,
                                      const kube::ListOptions& opts = {}) const override {
    return cache_.List(r, ns, opts);
  }
  kube::Result<json::Value> Create(const kube::GroupVersionResource& r, std::string_view ns, const json::Value& obj,
                                   const kube::CreateOptions& opts = {}) const override {
    return api_.Create(r, ns, obj, opts);
  }
  kube::Result<json::Value> Update(const kube::GroupVersionResource& r, std::string_view ns, const json::Value& obj,
                                   const kube::UpdateOptions& opts = {}) const override {
    return api_.Update(r, ns, obj, opts);
  }
  kube::Result<json::Value> UpdateStatus(const kube::GroupVersionResource& r, std::string_view ns,
                                         const json::Value& obj, const kube::UpdateOptions& opts = {}) const override {
    return api_.UpdateStatus(r, ns, obj, opts);
  }
  kube::Result<json::Value> Patch(const kube::GroupVersionResource& r, std::string_view ns, std::string_view name,
                                  kube::PatchType type, std::string_view patch, const kube::PatchOptions& opts = {},
                                  std::string_view subresource = {}) const override {
    return api_.Patch(r, ns, name, type, patch, opts, subresource);
  }
  kube::Result<void> Delete(const kube::GroupVersionResource& r, std::string_view ns, std::string_view name,
                            const kube::DeleteOptions& opts = {}) const override {
    return api_.Delete(r, ns, name, opts);
  }
  kube::Result<json::Value> GetLatest(const kube::GroupVersionResource& r, std::string_view ns,
                                      std::string_view name) const override {
    return api_.Get(r, ns, name);
  }
  using Writer::Create;
  using Writer::Delete;
  using Writer::Update;
  using Writer::UpdateStatus;

 private:
  const kube::Client& api_;
  const Cache& cache_;
};

}  // namespace ostrel::ctrl
