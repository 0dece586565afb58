#pragma once
// Shared informer caches: one informer per resource lists the objects (a
// page at a time), then watches from the list's version, re-listing when the
// server reports the version gone ("410 Gone") or the watch fails. The cache
// holds every
// namespace or only those given; a cluster-scoped resource is always held
// whole. Event handlers see adds, updates and deletes in the informer's
// thread, in order.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/kube/client.h"
#include "platform/logr/logr.h"

namespace ostrel::ctrl {

struct ResourceEventHandler {
  std::function<void(const json::Value& obj)> OnAdd;
  std::function<void(const json::Value& oldObj, const json::Value& newObj)> OnUpdate;
  std::function<void(const json::Value& obj)> OnDelete;
};

class Informer {
 public:
  Informer(const kube::Client& client, kube::GroupVersionResource gvr, std::vector<std::string> namespaces,
           logr::Logger log);
  ~Informer();
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  const kube::GroupVersionResource& Resource() const { return gvr_; }
  // Handlers added after the first list see the objects already held as adds.
  void AddEventHandler(ResourceEventHandler h);
  // Starts the list/watch threads; idempotent.
  void Start();
  void Stop();
  bool HasSynced() const;
  // Blocks until every namespace has been listed once, or `stop` is requested.
  bool WaitForSync(std::stop_token stop) const;

  std::optional<json::Value> Get(std::string_view ns, std::string_view name) const;
  // Objects of one namespace, or of all when `ns` is "", those whose labels
  // match the selector when one is given (see MatchLabels); only the matching
  // ones are decoded.
  std::vector<json::Value> List(std::string_view ns, std::string_view labelSelector = {}) const;
  // Whether the informer holds objects of this namespace.
  bool Covers(std::string_view ns) const;

 private:
  void Run(std::stop_token st, std::string ns, std::size_t slot);
  // One listed object into the store, an add or an update, its key noted in
  // `seen`; after the last page, the held objects of the namespace that no
  // page had are deleted.
  void Merge(json::Value item, std::set<std::string>& seen);
  void DropUnseen(const std::string& ns, const std::set<std::string>& seen);
  // Objects a list page asks for. Each is held as soon as it is parsed; the
  // page's text is held until its last one.
  static constexpr std::int64_t kListPageSize = 100;
  void Apply(const kube::WatchEvent& ev);
  void Dispatch(const std::function<void(const ResourceEventHandler&)>& fn);

  const kube::Client& client_;
  kube::GroupVersionResource gvr_;
  std::vector<std::string> namespaces_;  // {""} = all
  logr::Logger log_;

  // An object as held: its MessagePack encoding, shared with readers that
  // decode it outside the lock, and its labels for selectors. The encoding
  // takes a fraction of the memory of the parsed document.
  struct Held {
    std::shared_ptr<const std::vector<std::uint8_t>> packed;
    json::Value labels;  // metadata.labels, null when absent
  };
  static Held Pack(const json::Value& obj);
  static json::Value Unpack(const Held& h);

  mutable std::mutex mu_;  // guards store_, synced_, started_
  mutable std::condition_variable cv_;
  std::map<std::string, Held> store_;  // "ns/name" -> object
  std::vector<bool> synced_;
  bool started_ = false;

  std::mutex handlers_mu_;  // guards handlers_ and serialises dispatch
  std::vector<ResourceEventHandler> handlers_;

  std::vector<std::jthread> threads_;
};

// The informers of a manager, by resource, sharing one namespace setting.
class Cache : public kube::Reader {
 public:
  Cache(const kube::Client& client, std::vector<std::string> namespaces, logr::Logger log);
  ~Cache() override;

  // The informer of a resource, made on first use; started at once when the
  // cache runs already.
  Informer& GetInformer(const kube::GroupVersionResource& gvr);
  // Starts every informer, and those made later.
  void Start();
  // Stops every informer. A read waiting for an informer's first list ends
  // with an error, and later reads of a resource never listed fail at once:
  // an informer stopped before its first list would never have one.
  void Stop();
  bool WaitForCacheSync(std::stop_token stop);

  const kube::KindRegistry& kinds() const override;
  // Reads from the informer of the resource (made, started and synced on
  // first use). A namespace the cache does not hold gives an error, and so
  // does a resource not yet listed when the cache stops.
  kube::Result<json::Value> Get(const kube::GroupVersionResource& r, std::string_view ns, std::string_view name,
                                const kube::GetOptions& opts = {}) const override;
  // Supports equality label selectors ("a=b,c!=d,e,!f").
  kube::Result<kube::ObjectList> List(const kube::GroupVersionResource& r, std::string_view ns,
                                      const kube::ListOptions& opts = {}) const override;
  const std::vector<std::string>& Namespaces() const { return namespaces_; }

 private:
  kube::Result<Informer*> Synced(const kube::GroupVersionResource& gvr) const;

  const kube::Client& client_;
  std::vector<std::string> namespaces_;
  logr::Logger log_;
  mutable std::mutex mu_;  // guards informers_, started_ and stopped_
  mutable std::map<kube::GroupVersionResource, std::unique_ptr<Informer>> informers_;
  bool started_ = false;
  // Requested by Stop: the reads still waiting for a first list give up.
  std::stop_source stopped_;
};

// Whether the object's labels match an equality-based selector.
bool MatchLabels(const json::Value& obj, std::string_view selector);
// Hands the calling thread's cached free memory back to the allocator's
// shared lists (gperftools' allocator keeps some per thread, which adds up
// over many mostly idle threads); nothing with other allocators. For a
// thread about to wait.
void ReleaseThreadCache();

// What the cache drops from an object before holding it: the field
// managers' records ("metadata.managedFields"), which no reader of the cache
// uses and which make up a large part of most objects. A write of an object
// read from the cache therefore carries none, and the server keeps its own.
void StripForCache(json::Value& obj);
// "ns/name" or "name".
std::string ObjectKey(const json::Value& obj);
// A text member of the object's metadata ("" when absent or not text).
std::string MetadataString(const json::Value& obj, std::string_view key);

}  // namespace ostrel::ctrl
