#include "platform/ctrl/cache.h"

#include <algorithm>
#include <random>
#include <set>

#include "platform/ctrl/packed.h"

namespace ostrel::ctrl {
namespace {

std::string Key(std::string_view ns, std::string_view name) {
  return ns.empty() ? std::string(name) : std::string(ns) + "/" + std::string(name);
}

// Normalises the namespace list: an empty name anywhere means all namespaces.
std::vector<std::string> Normalise(std::vector<std::string> ns) {
  if (ns.empty() || std::find(ns.begin(), ns.end(), "") != ns.end()) return {""};
  std::sort(ns.begin(), ns.end());
  ns.erase(std::unique(ns.begin(), ns.end()), ns.end());
  return ns;
}

}  // namespace

// gperftools' C interface, present when its allocator is linked.
extern "C" void MallocExtension_MarkThreadIdle(void) __attribute__((weak));

void ReleaseThreadCache() {
  if (MallocExtension_MarkThreadIdle != nullptr) MallocExtension_MarkThreadIdle();
}

void StripForCache(json::Value& obj) {
  if (auto m = obj.find("metadata"); m != obj.end() && m->is_object()) m->erase("managedFields");
}

std::string MetadataString(const json::Value& obj, std::string_view key) {
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return {};
  auto v = m->find(key);
  return v != m->end() && v->is_string() ? v->get<std::string>() : std::string();
}

std::string ObjectKey(const json::Value& obj) {
  return Key(MetadataString(obj, "namespace"), MetadataString(obj, "name"));
}

namespace {

const json::Value* LabelsOf(const json::Value& obj) {
  if (auto m = obj.find("metadata"); m != obj.end() && m->is_object()) {
    if (auto l = m->find("labels"); l != m->end() && l->is_object()) return &*l;
  }
  return nullptr;
}

// Whether a labels object (nullptr: none) matches the selector.
bool MatchLabelSet(const json::Value* labels, std::string_view selector) {
  auto label = [&](const std::string& k) -> std::optional<std::string> {
    if (labels == nullptr) return std::nullopt;
    auto it = labels->find(k);
    if (it == labels->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto trim = [](std::string s) {
    auto b = s.find_first_not_of(' ');
    auto e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  std::size_t pos = 0;
  std::string sel(selector);
  while (pos <= sel.size() && !sel.empty()) {
    auto comma = sel.find(',', pos);
    std::string term = trim(sel.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    pos = comma == std::string::npos ? sel.size() + 1 : comma + 1;
    if (term.empty()) continue;
    if (auto ne = term.find("!="); ne != std::string::npos) {
      auto v = label(trim(term.substr(0, ne)));
      if (v && *v == trim(term.substr(ne + 2))) return false;
    } else if (auto eq = term.find('='); eq != std::string::npos) {
      std::size_t vpos = term.compare(eq, 2, "==") == 0 ? eq + 2 : eq + 1;
      auto v = label(trim(term.substr(0, eq)));
      if (!v || *v != trim(term.substr(vpos))) return false;
    } else if (term[0] == '!') {
      if (label(trim(term.substr(1)))) return false;
    } else if (!label(term)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool MatchLabels(const json::Value& obj, std::string_view selector) { return MatchLabelSet(LabelsOf(obj), selector); }

Informer::Held Informer::Pack(const json::Value& obj) {
  Held h;
  h.packed = std::make_shared<const std::vector<std::uint8_t>>(PackForCache(obj));
  if (const json::Value* l = LabelsOf(obj)) h.labels = *l;
  return h;
}

json::Value Informer::Unpack(const Held& h) { return DecodePacked(*h.packed); }

Informer::Informer(const kube::Client& client, kube::GroupVersionResource gvr, std::vector<std::string> namespaces,
                   logr::Logger log)
    : client_(client), gvr_(std::move(gvr)), namespaces_(Normalise(std::move(namespaces))), log_(std::move(log)) {
  if (auto info = client_.kinds().LookupResource(gvr_); info && !info->namespaced) namespaces_ = {""};
  synced_.assign(namespaces_.size(), false);
}

Informer::~Informer() { Stop(); }

void Informer::AddEventHandler(ResourceEventHandler h) {
  std::lock_guard hl(handlers_mu_);
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> existing;
  {
    std::lock_guard l(mu_);
    for (const auto& [k, v] : store_) existing.push_back(v.packed);
  }
  if (h.OnAdd) {
    for (const auto& o : existing) h.OnAdd(DecodePacked(*o));
  }
  handlers_.push_back(std::move(h));
}

void Informer::Start() {
  std::lock_guard l(mu_);
  if (started_) return;
  started_ = true;
  for (std::size_t i = 0; i < namespaces_.size(); ++i) {
    threads_.emplace_back([this, i](std::stop_token st) { Run(st, namespaces_[i], i); });
  }
}

void Informer::Stop() {
  for (auto& t : threads_) t.request_stop();
  threads_.clear();  // joins
  cv_.notify_all();
}

bool Informer::HasSynced() const {
  std::lock_guard l(mu_);
  return std::all_of(synced_.begin(), synced_.end(), [](bool b) { return b; });
}

bool Informer::WaitForSync(std::stop_token stop) const {
  std::unique_lock l(mu_);
  while (!std::all_of(synced_.begin(), synced_.end(), [](bool b) { return b; })) {
    if (stop.stop_requested()) return false;
    cv_.wait_for(l, std::chrono::milliseconds(50));
  }
  return true;
}

std::optional<json::Value> Informer::Get(std::string_view ns, std::string_view name) const {
  std::shared_ptr<const std::vector<std::uint8_t>> packed;
  {
    std::lock_guard l(mu_);
    auto it = store_.find(Key(ns, name));
    if (it == store_.end()) return std::nullopt;
    packed = it->second.packed;
  }
  return DecodePacked(*packed);
}

std::vector<json::Value> Informer::List(std::string_view ns, std::string_view labelSelector) const {
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> picked;
  {
    std::lock_guard l(mu_);
    auto keep = [&](const Held& h) {
      return labelSelector.empty() || MatchLabelSet(h.labels.is_object() ? &h.labels : nullptr, labelSelector);
    };
    if (ns.empty()) {
      for (const auto& [k, v] : store_)
        if (keep(v)) picked.push_back(v.packed);
    } else {
      std::string prefix = std::string(ns) + "/";
      for (auto it = store_.lower_bound(prefix); it != store_.end() && it->first.starts_with(prefix); ++it)
        if (keep(it->second)) picked.push_back(it->second.packed);
    }
  }
  std::vector<json::Value> out;
  out.reserve(picked.size());
  for (const auto& p : picked) out.push_back(DecodePacked(*p));
  return out;
}

bool Informer::Covers(std::string_view ns) const {
  if (namespaces_.size() == 1 && namespaces_[0].empty()) return true;
  return std::find(namespaces_.begin(), namespaces_.end(), ns) != namespaces_.end();
}

void Informer::Dispatch(const std::function<void(const ResourceEventHandler&)>& fn) {
  std::lock_guard hl(handlers_mu_);
  for (const auto& h : handlers_) fn(h);
}

void Informer::Merge(json::Value o, std::set<std::string>& seen) {
  StripForCache(o);
  std::string k = ObjectKey(o);
  std::optional<json::Value> old;
  {
    std::lock_guard l(mu_);
    auto it = store_.find(k);
    if (it == store_.end()) {
      store_.emplace(k, Pack(o));
    } else {
      old = Unpack(it->second);
      it->second = Pack(o);
    }
  }
  seen.insert(std::move(k));
  Dispatch([&](const ResourceEventHandler& h) {
    if (old) {
      if (h.OnUpdate) h.OnUpdate(*old, o);
    } else if (h.OnAdd) {
      h.OnAdd(o);
    }
  });
}

void Informer::DropUnseen(const std::string& ns, const std::set<std::string>& seen) {
  std::vector<json::Value> gone;
  {
    std::lock_guard l(mu_);
    std::string prefix = ns.empty() ? std::string() : ns + "/";
    for (auto it = store_.lower_bound(prefix); it != store_.end() && it->first.starts_with(prefix);) {
      if (!seen.contains(it->first)) {
        gone.push_back(Unpack(it->second));
        it = store_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& o : gone) {
    Dispatch([&](const ResourceEventHandler& h) {
      if (h.OnDelete) h.OnDelete(o);
    });
  }
}

void Informer::Apply(const kube::WatchEvent& ev) {
  json::Value obj = ev.object;
  StripForCache(obj);
  std::string key = ObjectKey(obj);
  std::optional<json::Value> old;
  {
    std::lock_guard l(mu_);
    auto it = store_.find(key);
    if (ev.type == kube::EventType::Deleted) {
      if (it != store_.end()) {
        old = Unpack(it->second);
        store_.erase(it);
      }
    } else if (it != store_.end()) {
      old = Unpack(it->second);
      it->second = Pack(obj);
    } else {
      store_.emplace(key, Pack(obj));
    }
  }
  Dispatch([&](const ResourceEventHandler& h) {
    if (ev.type == kube::EventType::Deleted) {
      if (h.OnDelete) h.OnDelete(old ? *old : obj);
    } else if (old) {
      if (h.OnUpdate) h.OnUpdate(*old, obj);
    } else if (h.OnAdd) {
      h.OnAdd(obj);
    }
  });
}

void Informer::Run(std::stop_token st, std::string ns, std::size_t slot) {
  std::minstd_rand rng(std::random_device{}());  // spreads the watches' time-outs
  auto pause = [&](std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait_for(l, st, d, [] { return false; });
  };
  std::chrono::milliseconds backoff(800);
  while (!st.stop_requested()) {
    // Listed a page at a time, each object held and handed to the handlers
    // as it is parsed, so that neither a large list nor a page is ever held
    // parsed whole; what the list no longer has is deleted once the last
    // page is in.
    std::set<std::string> seen;
    std::string rv;
    kube::ListOptions page;
    page.limit = kListPageSize;
    std::optional<kube::ApiError> failed;
    bool first = true;
    do {
      auto list = client_.ListEach(gvr_, ns, page, [&](json::Value&& item) { Merge(std::move(item), seen); });
      if (!list) {
        failed = list.error();
        break;
      }
      if (first) rv = list->resourceVersion;
      first = false;
      page.continue_ = list->continue_;
    } while (!page.continue_.empty() && !st.stop_requested());
    if (failed) {
      log_.Error(failed->Text(), "failed to list", "resource", gvr_.resource, "namespace", ns);
      pause(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(30000));
      continue;
    }
    if (st.stop_requested()) break;
    backoff = std::chrono::milliseconds(800);
    DropUnseen(ns, seen);
    ReleaseThreadCache();  // the pages' documents are freed; the watch mostly waits
    {
      std::lock_guard l(mu_);
      synced_[slot] = true;
    }
    cv_.notify_all();
    // Watch from the list's version until it can no longer go on; a watch
    // that ends normally is resumed from the last version seen.
    bool relist = false;
    while (!st.stop_requested() && !relist) {
      kube::ListOptions opts;
      opts.resourceVersion = rv;
      opts.allowWatchBookmarks = true;
      opts.timeoutSeconds = 300 + static_cast<std::int64_t>(rng() % 300);
      auto r = client_.Watch(gvr_, ns, opts,
                             [&](const kube::WatchEvent& ev) {
                               if (ev.type == kube::EventType::Error) return false;
                               if (auto m = ev.object.find("metadata"); m != ev.object.end() && m->is_object()) {
                                 if (auto v = m->find("resourceVersion"); v != m->end() && v->is_string()) {
                                   rv = v->get<std::string>();
                                 }
                               }
                               if (ev.type != kube::EventType::Bookmark) Apply(ev);
                               ReleaseThreadCache();  // the watch mostly waits for the next event
                               return true;
                             },
                             st);
      if (!r) {
        if (!kube::IsExpiredOrGone(r.error())) {
          log_.V(1).Info("watch ended, listing again", "resource", gvr_.resource, "error", r.error().Text());
          pause(std::chrono::milliseconds(500));
        }
        relist = true;
      }
    }
  }
}

Cache::Cache(const kube::Client& client, std::vector<std::string> namespaces, logr::Logger log)
    : client_(client), namespaces_(Normalise(std::move(namespaces))), log_(std::move(log)) {}

Cache::~Cache() { Stop(); }

Informer& Cache::GetInformer(const kube::GroupVersionResource& gvr) {
  std::lock_guard l(mu_);
  auto& slot = informers_[gvr];
  if (!slot) {
    slot = std::make_unique<Informer>(client_, gvr, namespaces_, log_);
    if (started_) slot->Start();
  }
  return *slot;
}

void Cache::Start() {
  std::lock_guard l(mu_);
  if (stopped_.stop_requested()) stopped_ = std::stop_source();
  started_ = true;
  for (auto& [k, inf] : informers_) inf->Start();
}

void Cache::Stop() {
  std::lock_guard l(mu_);
  // First, so that a read waiting for a first list that will not come
  // returns before the informers' threads are joined.
  stopped_.request_stop();
  for (auto& [k, inf] : informers_) inf->Stop();
  started_ = false;
}

bool Cache::WaitForCacheSync(std::stop_token stop) {
  std::vector<Informer*> all;
  {
    std::lock_guard l(mu_);
    for (auto& [k, inf] : informers_) all.push_back(inf.get());
  }
  for (auto* inf : all) {
    if (!inf->WaitForSync(stop)) return false;
  }
  return true;
}

const kube::KindRegistry& Cache::kinds() const { return client_.kinds(); }

kube::Result<Informer*> Cache::Synced(const kube::GroupVersionResource& gvr) const {
  Informer* inf;
  std::stop_token stopped;
  {
    std::lock_guard l(mu_);
    auto& slot = informers_[gvr];
    if (!slot) slot = std::make_unique<Informer>(client_, gvr, namespaces_, log_);
    stopped = stopped_.get_token();
    // A read before the manager runs starts the informer by itself, as the
    // controller runtime's cache does on first use; after the stop nothing
    // starts again.
    if (!stopped.stop_requested()) slot->Start();
    inf = slot.get();
  }
  if (!inf->WaitForSync(stopped))
    return std::unexpected(kube::ClientError("the cache stopped before " + gvr.resource + " were listed"));
  return inf;
}

kube::Result<json::Value> Cache::Get(const kube::GroupVersionResource& r, std::string_view ns,
                                     std::string_view name, const kube::GetOptions&) const {
  auto synced = Synced(r);
  if (!synced) return std::unexpected(synced.error());
  const Informer& inf = **synced;
  if (!inf.Covers(ns)) {
    return std::unexpected(kube::ClientError("unable to get: " + std::string(ns) + "/" + std::string(name) +
                                             " because of unknown namespace for the cache"));
  }
  auto obj = inf.Get(ns, name);
  if (!obj) {
    kube::ApiError e;
    e.code = 404;
    e.reason = std::string(kube::reason::NotFound);
    e.message = r.resource + (r.group.empty() ? "" : "." + r.group) + " \"" + std::string(name) + "\" not found";
    return std::unexpected(e);
  }
  return std::move(*obj);
}

kube::Result<kube::ObjectList> Cache::List(const kube::GroupVersionResource& r, std::string_view ns,
                                           const kube::ListOptions& opts) const {
  auto synced = Synced(r);
  if (!synced) return std::unexpected(synced.error());
  const Informer& inf = **synced;
  if (!ns.empty() && !inf.Covers(ns)) {
    return std::unexpected(
        kube::ClientError("unable to list: " + std::string(ns) + " because of unknown namespace for the cache"));
  }
  kube::ObjectList out;
  out.items = inf.List(ns, opts.labelSelector);
  return out;
}

}  // namespace ostrel::ctrl
