// The client against the local API server (test/controlplane). KUBECONFIG
// names it; without it the tests are skipped, or fail when
// OSTREL_REQUIRE_CONTROLPLANE=1 says the control plane must be there.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/kube/testing/controlplane.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"

namespace ostrel::kube {
namespace {

using namespace std::chrono_literals;

// A namespace of the test process's own, deleted when its tests have run.
const std::string kNamespace = "kube-client-it-" + std::to_string(std::random_device()() % 100000000);

// The process's established TCP connections to `port` (/proc/self/net/tcp
// and tcp6, matched against the process's own socket inodes).
int ConnectionsTo(int port) {
  std::set<std::string> inodes;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  int n = 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      auto colon = remote.rfind(':');
      if (colon == std::string::npos || state != "01") continue;  // 01: ESTABLISHED
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port && inodes.contains(inode)) ++n;
    }
  }
  return n;
}

int PortOf(const std::string& url) {
  auto colon = url.rfind(':');
  return colon == std::string::npos ? 443 : std::stoi(url.substr(colon + 1));
}

class ApiServer : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = kube::testing::ControlPlaneClient();
    if (!client_) return;
    json::Value ns{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNamespace}}}};
    auto r = client_->Create(ns);
    ASSERT_TRUE(r || IsAlreadyExists(r.error())) << r.error().Text();
    kube::testing::DeleteNamespaceAtEnd(kNamespace);
    std::random_device rd;
    suffix_ = std::to_string(rd() % 1000000);
  }

  void TearDown() override {
    if (!client_) return;
    for (const auto& [gvr, name] : created_) (void)client_->Delete(gvr, kNamespace, name);
  }

  std::string Name(const std::string& base) { return base + "-" + suffix_; }

  json::Value ConfigMap(const std::string& name, json::Value data, json::Value labels = json::Value::object()) {
    json::Value cm = {{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", name}, {"namespace", kNamespace}, {"labels", labels}}},
                      {"data", data}};
    return cm;
  }

  json::Value MustCreate(const GroupVersionResource& gvr, const json::Value& obj) {
    auto r = client_->Create(gvr, kNamespace, obj);
    EXPECT_TRUE(r) << r.error().Text();
    created_.emplace(gvr, obj["metadata"]["name"].get<std::string>());
    return r ? *r : json::Value();
  }

  std::unique_ptr<Client> client_;
  std::string suffix_;
  std::set<std::pair<GroupVersionResource, std::string>> created_;
};

// The API server drops a misspelt field with a warning: the client keeps it,
// and the shared helper's clients fail the test that wrote it.
TEST_F(ApiServer, WarningsOfWritesAreKeptAndFailTheTest) {
  if (!client_) return;
  json::Value cm = ConfigMap(Name("typo"), {{"a", "1"}});
  cm["dataa"] = {{"b", "2"}};
  Warnings warnings;
  CreateOptions o;
  o.warnings = &warnings;
  {
    kube::testing::ExpectWarnings expected;
    auto r = client_->Create(ConfigMaps, kNamespace, cm, o);
    ASSERT_TRUE(r) << r.error().Text();
    created_.emplace(ConfigMaps, Name("typo"));
    EXPECT_FALSE(r->contains("dataa"));
    EXPECT_EQ(warnings, (Warnings{"unknown field \"dataa\""}));
    EXPECT_EQ(expected.Take(), (std::vector<std::string>{"POST /api/v1/namespaces/" + kNamespace +
                                                         "/configmaps: unknown field \"dataa\""}));
  }
  cm["metadata"]["name"] = Name("typo2");
  created_.emplace(ConfigMaps, Name("typo2"));
  EXPECT_NONFATAL_FAILURE((void)client_->Create(ConfigMaps, kNamespace, cm),
                          "the API server warned about a write: POST /api/v1/namespaces/" + kNamespace +
                              "/configmaps: unknown field \"dataa\"");
  // A write without a warning passes; so do reads.
  EXPECT_TRUE(client_->Create(ConfigMaps, kNamespace, ConfigMap(Name("clean"), {{"a", "1"}})));
  created_.emplace(ConfigMaps, Name("clean"));
}

TEST_F(ApiServer, ConfigMapLifecycle) {
  std::string name = Name("cm");
  auto cm = MustCreate(ConfigMaps, ConfigMap(name, {{"a", "1"}}));
  ASSERT_FALSE(cm.is_null());
  auto again = client_->Create(ConfigMaps, kNamespace, ConfigMap(name, {{"a", "1"}}));
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsAlreadyExists(again.error()));

  auto got = client_->Get(ConfigMaps, kNamespace, name);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)["data"]["a"], "1");

  json::Value changed = *got;
  changed["data"]["a"] = "2";
  auto updated = client_->Update(changed);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ((*updated)["data"]["a"], "2");
  // The same stale copy again: the resource version no longer matches.
  auto stale = client_->Update(changed);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(IsConflict(stale.error())) << stale.error().Text();

  auto merged = client_->Patch(ConfigMaps, kNamespace, name, PatchType::Merge, R"({"data":{"b":"3","a":null}})");
  ASSERT_TRUE(merged) << merged.error().Text();
  EXPECT_FALSE((*merged)["data"].contains("a"));
  EXPECT_EQ((*merged)["data"]["b"], "3");
  // A merge patch that names a resourceVersion is refused once the object
  // moved on: the loader's metadata patches rely on it.
  auto stalePatch = client_->Patch(ConfigMaps, kNamespace, name, PatchType::Merge,
                                   R"j({"metadata":{"resourceVersion":")j" + changed["metadata"]["resourceVersion"].get<std::string>() +
                                       R"j(","labels":{"x":"y"}}})j");
  ASSERT_FALSE(stalePatch);
  EXPECT_TRUE(IsConflict(stalePatch.error())) << stalePatch.error().Text();
  auto strategic = client_->Patch(ConfigMaps, kNamespace, name, PatchType::StrategicMerge,
                                  R"({"metadata":{"finalizers":["example.com/x"]}})");
  ASSERT_TRUE(strategic) << strategic.error().Text();
  EXPECT_EQ((*strategic)["metadata"]["finalizers"][0], "example.com/x");
  auto jp = client_->Patch(ConfigMaps, kNamespace, name, PatchType::JSONPatch,
                           R"([{"op":"remove","path":"/metadata/finalizers"}])");
  ASSERT_TRUE(jp) << jp.error().Text();
  EXPECT_FALSE((*jp)["metadata"].contains("finalizers"));
  auto badPatch = client_->Patch(ConfigMaps, kNamespace, name, PatchType::JSONPatch,
                                 R"([{"op":"test","path":"/data/b","value":"nope"}])");
  ASSERT_FALSE(badPatch);
  EXPECT_GE(badPatch.error().code, 400);

  DeleteOptions wrong;
  wrong.preconditions = Preconditions{std::nullopt, std::string("1")};
  auto refused = client_->Delete(ConfigMaps, kNamespace, name, wrong);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsConflict(refused.error())) << refused.error().Text();
  ASSERT_TRUE(client_->Delete(ConfigMaps, kNamespace, name));
  auto gone = client_->Get(ConfigMaps, kNamespace, name);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  auto missing = client_->Delete(ConfigMaps, kNamespace, name);
  EXPECT_TRUE(!missing && IsNotFound(missing.error()));
}

TEST_F(ApiServer, SecretAndStatefulSet) {
  std::string sname = Name("secret");
  json::Value secret = {{"apiVersion", "v1"},
                        {"kind", "Secret"},
                        {"metadata", {{"name", sname}, {"namespace", kNamespace}}},
                        {"type", "Opaque"},
                        {"data", {{"user", "YWRtaW4="}}}};
  MustCreate(Secrets, secret);
  auto p = client_->Patch(Secrets, kNamespace, sname, PatchType::StrategicMerge, R"({"stringData":{"pass":"pw"}})");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)["data"]["pass"], "cHc=");
  EXPECT_EQ((*p)["data"]["user"], "YWRtaW4=");

  std::string name = Name("sts");
  json::Value sts = json::Value::parse(R"j({
    "apiVersion":"apps/v1","kind":"StatefulSet",
    "metadata":{"name":"","namespace":""},
    "spec":{"replicas":1,"serviceName":"x","selector":{"matchLabels":{"app":"it"}},
      "template":{"metadata":{"labels":{"app":"it"}},
        "spec":{"containers":[{"name":"main","image":"busybox"}]}}}})j");
  sts["metadata"]["name"] = name;
  sts["metadata"]["namespace"] = kNamespace;
  auto created = MustCreate(StatefulSets, sts);
  ASSERT_FALSE(created.is_null());

  // The control plane's StatefulSet controller writes the status too: on a
  // conflict the write is made again on the latest version, keeping the
  // counts the controller set (its collision count may not go back, its
  // current and updated replicas may not exceed the replicas), and adding a
  // condition, which the controller never sets.
  json::Value withStatus = created;
  decltype(client_->UpdateStatus(withStatus)) st;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (!withStatus.contains("status") || !withStatus["status"].is_object()) withStatus["status"] = json::Value::object();
    json::Value& status = withStatus["status"];
    if (!status.contains("replicas")) status["replicas"] = 0;
    status["observedGeneration"] = 1;
    status["conditions"] = json::Value::parse(R"([{"type":"Written","status":"True","reason":"ByTheClient"}])");
    withStatus["spec"]["replicas"] = 5;  // ignored by the status subresource
    st = client_->UpdateStatus(withStatus);
    if (st || !IsConflict(st.error())) break;
    auto latest = client_->Get(StatefulSets, kNamespace, name);
    ASSERT_TRUE(latest) << latest.error().Text();
    withStatus = *latest;
  }
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ((*st)["status"]["observedGeneration"], 1);
  EXPECT_EQ((*st)["status"]["conditions"][0]["reason"], "ByTheClient");
  EXPECT_EQ((*st)["spec"]["replicas"], 1);

  auto scaled = client_->Patch(StatefulSets, kNamespace, name, PatchType::Merge, R"({"spec":{"replicas":2}})");
  ASSERT_TRUE(scaled) << scaled.error().Text();
  EXPECT_EQ((*scaled)["spec"]["replicas"], 2);
  EXPECT_EQ((*scaled)["status"]["observedGeneration"], 1);
  // Strategic merge keys containers by name: the image changes, the list stays one long.
  auto smp = client_->Patch(StatefulSets, kNamespace, name, PatchType::StrategicMerge,
                            R"({"spec":{"template":{"spec":{"containers":[{"name":"main","image":"busybox:2"}]}}}})");
  ASSERT_TRUE(smp) << smp.error().Text();
  ASSERT_EQ((*smp)["spec"]["template"]["spec"]["containers"].size(), 1u);
  EXPECT_EQ((*smp)["spec"]["template"]["spec"]["containers"][0]["image"], "busybox:2");
  auto statusPatch = client_->Patch(StatefulSets, kNamespace, name, PatchType::Merge,
                                    R"({"status":{"observedGeneration":3}})", {}, "status");
  ASSERT_TRUE(statusPatch) << statusPatch.error().Text();
  EXPECT_EQ((*statusPatch)["status"]["observedGeneration"], 3);

  DeleteOptions bg;
  bg.propagationPolicy = "Background";
  ASSERT_TRUE(client_->Delete(StatefulSets, kNamespace, name, bg));
  auto gone = client_->Get(StatefulSets, kNamespace, name);
  EXPECT_TRUE(!gone && IsNotFound(gone.error()));
}

TEST_F(ApiServer, ListWithSelectorAndContinue) {
  std::string label = "it-" + suffix_;
  for (int i = 0; i < 3; ++i) MustCreate(ConfigMaps, ConfigMap(Name("page" + std::to_string(i)), {{"i", "x"}}, {{"set", label}}));
  MustCreate(ConfigMaps, ConfigMap(Name("other"), {{"i", "x"}}, {{"set", "other"}}));
  ListOptions o;
  o.labelSelector = "set=" + label;
  o.limit = 1;
  std::set<std::string> names;
  int pages = 0;
  std::string firstRV;
  do {
    auto page = client_->List(ConfigMaps, kNamespace, o);
    ASSERT_TRUE(page) << page.error().Text();
    if (pages == 0) firstRV = page->resourceVersion;
    ++pages;
    ASSERT_LE(page->items.size(), 1u);
    for (const auto& it : page->items) {
      EXPECT_EQ(it["kind"], "ConfigMap");
      names.insert(it["metadata"]["name"].get<std::string>());
    }
    o.continue_ = page->continue_;
  } while (!o.continue_.empty() && pages < 10);
  EXPECT_EQ(names.size(), 3u);
  EXPECT_GE(pages, 3);
  EXPECT_FALSE(firstRV.empty());
  EXPECT_FALSE(names.contains(Name("other")));

  ListOptions byField;
  byField.fieldSelector = "metadata.name=" + Name("other");
  auto one = client_->List(ConfigMaps, kNamespace, byField);
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_EQ(one->items.size(), 1u);
}

TEST_F(ApiServer, WatchSeesChanges) {
  std::string name = Name("watched");
  auto start = client_->List(ConfigMaps, kNamespace);
  ASSERT_TRUE(start) << start.error().Text();
  ListOptions o;
  o.resourceVersion = start->resourceVersion;
  o.fieldSelector = "metadata.name=" + name;
  o.allowWatchBookmarks = true;
  auto w = client_->StartWatch(ConfigMaps, kNamespace, o);
  ASSERT_TRUE(w);
  auto cm = MustCreate(ConfigMaps, ConfigMap(name, {{"v", "1"}}));
  ASSERT_TRUE(client_->Patch(ConfigMaps, kNamespace, name, PatchType::Merge, R"({"data":{"v":"2"}})"));
  ASSERT_TRUE(client_->Delete(ConfigMaps, kNamespace, name));
  std::vector<EventType> seen;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (seen.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    auto ev = (*w)->NextFor(1s);
    ASSERT_TRUE(ev) << ev.error().Text();
    if (!*ev || (*ev)->type == EventType::Bookmark) continue;
    EXPECT_EQ((*ev)->object["metadata"]["name"], name);
    seen.push_back((*ev)->type);
  }
  EXPECT_EQ(seen, (std::vector<EventType>{EventType::Added, EventType::Modified, EventType::Deleted}));
  (*w)->Stop();
  EXPECT_FALSE((*w)->Open());
}

// The client's watches and requests are streams of one connection to the
// server; stopping some watches leaves the others delivering.
TEST_F(ApiServer, WatchesAndRequestsShareOneConnection) {
  constexpr int kWatches = 22;
  std::vector<std::string> names;
  for (int i = 0; i < kWatches; ++i) {
    names.push_back(Name("shared" + std::to_string(i)));
    MustCreate(ConfigMaps, ConfigMap(names.back(), {{"v", "1"}}));
  }
  // Each watch starts with its object's ADDED: then its stream is open.
  std::vector<std::unique_ptr<Watcher>> watches;
  for (const auto& name : names) {
    ListOptions o;
    o.fieldSelector = "metadata.name=" + name;
    auto w = client_->StartWatch(ConfigMaps, kNamespace, o);
    ASSERT_TRUE(w) << w.error().Text();
    watches.push_back(std::move(*w));
  }
  auto next = [](Watcher& w, EventType type, const std::string& name) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto ev = w.NextFor(1s);
      if (!ev) return ::testing::AssertionFailure() << name << ": " << ev.error().Text();
      if (!*ev || (*ev)->type == EventType::Bookmark) continue;
      if ((*ev)->type != type || (*ev)->object["metadata"]["name"] != name)
        return ::testing::AssertionFailure() << name << ": got " << String((*ev)->type) << " of "
                                             << (*ev)->object["metadata"]["name"].dump();
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << name << ": no " << String(type) << " within 30 s";
  };
  for (int i = 0; i < kWatches; ++i) ASSERT_TRUE(next(*watches[i], EventType::Added, names[i]));

  // Requests from several threads beside the watches.
  const int port = PortOf(client_->config().host);
  std::atomic<int> failed{0};
  int most = 0;
  {
    std::jthread sampler([&](std::stop_token st) {
      while (!st.stop_requested()) {
        most = std::max(most, ConnectionsTo(port));
        std::this_thread::sleep_for(5ms);
      }
    });
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 8; ++i) {
          bool ok = i % 2 ? client_->Get(ConfigMaps, kNamespace, names[(t + i) % kWatches]).has_value()
                          : client_->List(ConfigMaps, kNamespace).has_value();
          if (!ok) ++failed;
        }
      });
    threads.clear();
  }
  most = std::max(most, ConnectionsTo(port));
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(most, 1) << "connections to port " << port;

  // Every other watch stopped; the rest go on seeing changes.
  for (int i = 0; i < kWatches; i += 2) watches[i]->Stop();
  for (const auto& name : names)
    ASSERT_TRUE(client_->Patch(ConfigMaps, kNamespace, name, PatchType::Merge, R"({"data":{"v":"2"}})"));
  for (int i = 0; i < kWatches; ++i) {
    if (i % 2 == 0) {
      EXPECT_FALSE(watches[i]->Open()) << names[i];
      auto end = watches[i]->Next();
      ASSERT_TRUE(end) << end.error().Text();
      EXPECT_FALSE(*end) << names[i];
    } else {
      EXPECT_TRUE(next(*watches[i], EventType::Modified, names[i]));
    }
  }
  EXPECT_EQ(ConnectionsTo(port), 1);
}

// A burst of events larger than a watch buffers unread (8 MiB) reaches a
// handler that holds the first one: that stream waits, the connection's other
// streams do not, and every event arrives in order.
TEST_F(ApiServer, WatchBurstReachesAHeldHandlerInOrder) {
  auto start = client_->List(ConfigMaps, kNamespace);
  ASSERT_TRUE(start) << start.error().Text();
  constexpr int kObjects = 12;
  const std::string big(900 * 1024, 'b');  // 12 objects: about 10.5 MiB of events
  std::string label = "burst-" + suffix_;
  std::vector<std::string> names;
  for (int i = 0; i < kObjects; ++i) {
    names.push_back(Name("burst" + std::to_string(i)));
    ASSERT_FALSE(MustCreate(ConfigMaps, ConfigMap(names.back(), {{"big", big}}, {{"set", label}})).is_null());
  }
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  std::vector<std::string> got;
  ListOptions o;
  o.resourceVersion = start->resourceVersion;  // every creation comes at once
  o.labelSelector = "set=" + label;
  // Lets the handler go whatever way the test leaves (before the join).
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
  };
  std::jthread watching([&](std::stop_token stop) {
    auto r = client_->Watch(
        ConfigMaps, kNamespace, o,
        [&](const WatchEvent& ev) {
          std::unique_lock lock(mu);
          if (ev.type != EventType::Added) return true;
          EXPECT_EQ(ev.object["data"]["big"].get<std::string>().size(), big.size());
          got.push_back(ev.object["metadata"]["name"].get<std::string>());
          if (!held) {
            held = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
          }
          return got.size() < kObjects;
        },
        stop);
    EXPECT_TRUE(r) << r.error().Text();
  });
  Release releaser{mu, cv, release};
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return held; }));
  }
  // While the handler holds the stream, the rest of the burst piles up
  // (until the transfer is paused); requests still go through.
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 5; ++i) {
    auto r = client_->Get(ConfigMaps, kNamespace, names[i]);
    ASSERT_TRUE(r) << r.error().Text();
  }
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  watching.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(got, names);
}

TEST_F(ApiServer, WatchFromAncientVersionIsTypedWhenCompacted) {
  // The server keeps a window of history; a version that has left it (after
  // compaction) ends the watch with 410. A young server may still hold
  // version 1, in which case events flow: both outcomes are well formed.
  ListOptions o;
  o.resourceVersion = "1";
  o.timeoutSeconds = 1;
  auto r = client_->Watch(ConfigMaps, "", o, [](const WatchEvent&) { return false; });
  if (!r) {
    EXPECT_TRUE(IsExpiredOrGone(r.error())) << r.error().Text();
    EXPECT_EQ(r.error().code, 410);
  }
}

TEST_F(ApiServer, VersionAndDiscovery) {
  auto v = client_->ServerVersion();
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_FALSE(v->gitVersion.empty());
  EXPECT_EQ(v->gitVersion[0], 'v');
  auto gvs = client_->ServerGroupVersions();
  ASSERT_TRUE(gvs) << gvs.error().Text();
  EXPECT_NE(std::find(gvs->begin(), gvs->end(), "apps/v1"), gvs->end());
  EXPECT_NE(std::find(gvs->begin(), gvs->end(), "v1"), gvs->end());
  EXPECT_EQ(client_->IsResourceServed("apps/v1", "statefulsets"), true);
  EXPECT_EQ(client_->IsResourceServed("v1", "configmaps"), true);
  EXPECT_EQ(client_->IsResourceServed("v1", "nothings"), false);
  EXPECT_EQ(client_->IsResourceServed("route.openshift.io/v1", "routes"), false);
  auto rs = client_->ServerResourcesForGroupVersion("coordination.k8s.io/v1");
  ASSERT_TRUE(rs) << rs.error().Text();
  bool leases = false;
  for (const auto& r : *rs)
    if (r.name == "leases") leases = r.namespaced && r.kind == "Lease";
  EXPECT_TRUE(leases);
}

}  // namespace
}  // namespace ostrel::kube
