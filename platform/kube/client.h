#pragma once
// A Kubernetes API client in the manner of client-go's dynamic client: every
// object is a JSON document (json::Value, the object's full JSON), resources
// are addressed by group/version/resource and namespace, and every call
// returns std::expected<T, kube::ApiError>.
//
//   auto cfg = kube::GetConfig(kubeconfigFlag);           // config.h
//   auto c = kube::Client::New(*cfg);
//   auto cm = (*c)->Get(kube::ConfigMaps, "default", "settings");
//   if (!cm && kube::IsNotFound(cm.error())) ...
//
// The client is safe for concurrent use: requests share one token-bucket rate
// limit and a pool of connections. Objects given to it are not changed.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "platform/kube/config.h"
#include "platform/kube/errors.h"
#include "platform/kube/resources.h"

namespace ostrel::kube {

struct GetOptions {
  std::string resourceVersion;  // "" = most recent
};

struct ListOptions {
  std::string labelSelector;
  std::string fieldSelector;
  std::int64_t limit = 0;       // 0 = no limit
  std::string continue_;        // the token of the previous page
  std::string resourceVersion;  // for Watch: the version to start after
  std::string resourceVersionMatch;
  std::optional<std::int64_t> timeoutSeconds;  // server-side end of a list or watch
  bool allowWatchBookmarks = false;            // Watch only
};

// One page of a list.
struct ObjectList {
  std::vector<json::Value> items;
  std::string resourceVersion;  // of the list, the point to watch from
  std::string continue_;        // "" on the last page
  std::optional<std::int64_t> remainingItemCount;
};

// The texts of a response's `Warning` headers, in the order sent. The API
// server warns, for instance, about unknown or duplicate fields of a written
// object, which it drops (fieldValidation "Warn", its default).
using Warnings = std::vector<std::string>;

struct CreateOptions {
  std::string fieldManager;
  bool dryRun = false;
  // How the server treats unknown or duplicate fields: "Strict" (refused),
  // "Warn", "Ignore"; "" leaves it to the server.
  std::string fieldValidation;
  // When set, receives the warnings of the response (appended), also when
  // the write fails.
  Warnings* warnings = nullptr;
};
using UpdateOptions = CreateOptions;

struct PatchOptions {
  std::string fieldManager;
  bool dryRun = false;
  std::optional<bool> force;  // server-side apply only
  std::string fieldValidation;  // as in CreateOptions
  Warnings* warnings = nullptr;  // as in CreateOptions
};

enum class PatchType {
  Merge,           // application/merge-patch+json
  StrategicMerge,  // application/strategic-merge-patch+json
  JSONPatch,       // application/json-patch+json
  Apply,           // application/apply-patch+yaml (server-side apply)
};
std::string_view ContentType(PatchType t);

struct Preconditions {
  std::optional<std::string> uid;
  std::optional<std::string> resourceVersion;
};

struct DeleteOptions {
  std::optional<std::string> propagationPolicy;  // "Orphan", "Background", "Foreground"
  std::optional<std::int64_t> gracePeriodSeconds;
  std::optional<Preconditions> preconditions;
  bool dryRun = false;
  Warnings* warnings = nullptr;  // as in CreateOptions
};

enum class EventType { Added, Modified, Deleted, Bookmark, Error };
std::string_view String(EventType t);  // "ADDED", "MODIFIED", ...

struct WatchEvent {
  EventType type = EventType::Added;
  json::Value object;  // the object; for Error the Status
};

// A watch's consumer: called once per event in the watching thread; returning
// false ends the watch.
using WatchHandler = std::function<bool(const WatchEvent&)>;

// A running watch whose events are queued for the caller. Next() blocks until
// an event arrives, the stream ends, Stop() is called (from any thread) or the
// server reports an error. Destroying the watcher stops it.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // The next event; nullopt when the stream has ended or was stopped. An
  // ERROR event, such as "410 Gone" for a compacted resource version
  // (IsResourceExpired / IsGone), arrives as the ApiError and ends the watch.
  virtual std::expected<std::optional<WatchEvent>, ApiError> Next() = 0;
  // Like Next, giving up after `wait` with nullopt and ok() still true.
  virtual std::expected<std::optional<WatchEvent>, ApiError> NextFor(std::chrono::milliseconds wait) = 0;
  // Whether the stream is still open (or has queued events).
  virtual bool Open() const = 0;
  // Ends the watch; safe from any thread, idempotent.
  virtual void Stop() = 0;
};

struct VersionInfo {
  std::string major;
  std::string minor;
  std::string gitVersion;  // e.g. "v1.30.2"
  std::string gitCommit;
  std::string platform;
};

// One resource of a group version as discovery reports it.
struct APIResource {
  std::string name;  // plural, "statefulsets"; subresources as "statefulsets/status"
  std::string singularName;
  bool namespaced = false;
  std::string kind;
  std::vector<std::string> verbs;
  std::vector<std::string> shortNames;
};

// A raw request relative to the server's base URL, for paths the verbs do not
// cover. The query is given already encoded ("a=b&c=d").
struct Request {
  std::string method = "GET";
  std::string path;  // "/api/v1/namespaces"
  std::string query;
  std::string body;
  std::string contentType;  // default "application/json" when a body is given
  std::optional<std::chrono::milliseconds> timeout;
};

struct Response {
  long status = 0;
  std::string body;
  std::string contentType;
  Warnings warnings;  // the texts of the `Warning` headers
};

// The warn-texts of one `Warning` header value (RFC 7234: code, agent, quoted
// text, optional date; several separated by commas), unquoted. A value that
// does not follow the form is kept whole.
Warnings ParseWarningHeader(std::string_view value);

// What code that reads objects needs (controller-runtime's client.Reader):
// the API client, or a cache in front of it.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual const KindRegistry& kinds() const = 0;
  // `ns` is "" for cluster-scoped resources and for lists across all
  // namespaces.
  virtual Result<json::Value> Get(const GroupVersionResource& r, std::string_view ns, std::string_view name,
                                  const GetOptions& opts = {}) const = 0;
  virtual Result<ObjectList> List(const GroupVersionResource& r, std::string_view ns,
                                  const ListOptions& opts = {}) const = 0;

  // The kind's resource, from the kind registry (IsNoKindMatch when unknown).
  Result<ResourceInfo> ResourceFor(std::string_view apiVersion, std::string_view kind) const;
};

// A reader that also writes (client.Client without the watch).
class Writer : public Reader {
 public:
  virtual Result<json::Value> Create(const GroupVersionResource& r, std::string_view ns, const json::Value& obj,
                                     const CreateOptions& opts = {}) const = 0;
  // Writes the whole object (metadata.name names it; metadata.resourceVersion,
  // when set, makes a stale write fail with a conflict).
  virtual Result<json::Value> Update(const GroupVersionResource& r, std::string_view ns, const json::Value& obj,
                                     const UpdateOptions& opts = {}) const = 0;
  // The same against the /status subresource.
  virtual Result<json::Value> UpdateStatus(const GroupVersionResource& r, std::string_view ns,
                                           const json::Value& obj, const UpdateOptions& opts = {}) const = 0;
  // `patch` is sent as it is, with the content type of `type`. `subresource`
  // is e.g. "status"; "" for the object.
  virtual Result<json::Value> Patch(const GroupVersionResource& r, std::string_view ns, std::string_view name,
                                    PatchType type, std::string_view patch, const PatchOptions& opts = {},
                                    std::string_view subresource = {}) const = 0;
  virtual Result<void> Delete(const GroupVersionResource& r, std::string_view ns, std::string_view name,
                              const DeleteOptions& opts = {}) const = 0;
  // The object as the API server holds it now, never a cache's copy: what a
  // write that met a version conflict reads again (a cache that has not seen
  // the conflicting write would give the same stale version). Get unless the
  // reads come from a cache.
  virtual Result<json::Value> GetLatest(const GroupVersionResource& r, std::string_view ns,
                                        std::string_view name) const {
    return Get(r, ns, name);
  }

  // Object-addressed forms: the resource comes from the object's apiVersion
  // and kind through the kind registry (IsNoKindMatch when unknown), the
  // namespace from metadata.namespace.
  Result<json::Value> Create(const json::Value& obj, const CreateOptions& opts = {}) const;
  Result<json::Value> Update(const json::Value& obj, const UpdateOptions& opts = {}) const;
  Result<json::Value> UpdateStatus(const json::Value& obj, const UpdateOptions& opts = {}) const;
  Result<void> Delete(const json::Value& obj, const DeleteOptions& opts = {}) const;
};

class Client final : public Writer {
 public:
  // A client for the configuration; fails on unusable TLS material or host.
  // `kinds` (default: KindRegistry::Default()) must outlive the client.
  static Result<std::unique_ptr<Client>> New(const Config& cfg, const KindRegistry* kinds = nullptr);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& config() const;
  const KindRegistry& kinds() const override;

  Result<json::Value> Get(const GroupVersionResource& r, std::string_view ns, std::string_view name,
                          const GetOptions& opts = {}) const override;
  Result<ObjectList> List(const GroupVersionResource& r, std::string_view ns,
                          const ListOptions& opts = {}) const override;
  // One page as List reads it, each item handed to `each` as soon as it is
  // parsed, so that the page is never held whole (a parsed page takes several
  // times its text); the returned list has no items. Items come in the
  // page's order, with the list's apiVersion and kind (a body that names
  // them only after its items, unlike the API server's, is held until they
  // are known). A body that breaks off fails after the items before the
  // break were handed over; an error status hands over nothing.
  Result<ObjectList> ListEach(const GroupVersionResource& r, std::string_view ns, const ListOptions& opts,
                              const std::function<void(json::Value&& item)>& each) const;
  // Lists every page (following continue tokens) into one list whose
  // resourceVersion is the first page's.
  Result<ObjectList> ListAll(const GroupVersionResource& r, std::string_view ns, ListOptions opts = {}) const;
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

  // Watches in the calling thread until the stream ends (ok), `handler`
  // returns false (ok), `stop` is requested (ok) or the server reports an
  // error. opts.resourceVersion is the version to start after.
  Result<void> Watch(const GroupVersionResource& r, std::string_view ns, const ListOptions& opts,
                     const WatchHandler& handler, std::stop_token stop = {}) const;
  // The same in a thread of its own, feeding a queue. The client must outlive
  // the watcher.
  Result<std::unique_ptr<Watcher>> StartWatch(const GroupVersionResource& r, std::string_view ns,
                                              const ListOptions& opts) const;

  // GET /version.
  Result<VersionInfo> ServerVersion() const;
  // The served group versions ("v1", "apps/v1", ...), from /api and /apis.
  Result<std::vector<std::string>> ServerGroupVersions() const;
  // The resources of one group version ("v1", "route.openshift.io/v1"); a
  // group version that is not served gives IsNotFound.
  Result<std::vector<APIResource>> ServerResourcesForGroupVersion(std::string_view groupVersion) const;
  // Whether the group version serves the resource (plural name).
  Result<bool> IsResourceServed(std::string_view groupVersion, std::string_view resource) const;

  // A raw request through the same limiter, connections and credentials.
  // Any HTTP status is a Response; only transport failures are errors.
  Result<Response> Do(const Request& req) const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The verb of an API request as the API server names it. Discovery and raw
// requests are counted by their method: GET as Get, POST as Create, PUT as
// Update, PATCH as Patch, DELETE as Delete.
enum class Verb : std::uint8_t { Get, List, Watch, Create, Update, Patch, Delete, Other };
inline constexpr std::size_t kVerbCount = 8;
std::string_view String(Verb v);  // "GET", "LIST", "WATCH", ..., "OTHER"

// The API requests every client of the process has sent, by verb: each
// request is counted once as it goes out (after the rate limiter), whatever
// its answer, transport failures included; a watch once as it opens.
struct RequestCounts {
  std::array<std::uint64_t, kVerbCount> byVerb{};
  std::uint64_t operator[](Verb v) const { return byVerb[static_cast<std::size_t>(v)]; }
  // Create, Update, Patch and Delete together.
  std::uint64_t Writes() const;
};
RequestCounts RequestsSent();

// The URL path of a resource collection or object: "/api/v1/namespaces/ns/pods/name",
// "/apis/apps/v1/statefulsets"; `subresource` appended when given.
std::string ResourcePath(const GroupVersionResource& r, std::string_view ns, std::string_view name = {},
                         std::string_view subresource = {});

}  // namespace ostrel::kube
