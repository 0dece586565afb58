// The informer against a small API server made in the test: after the watch
// reports its resource version gone ("410 Gone"), the informer lists again,
// hands its handlers the difference to what it held (updates for the objects
// still there, adds for new ones, deletes for vanished ones; no add for an
// object it already held) and watches on from the new list's version.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ctrl/cache.h"
#include "platform/kube/testing/fake_server.h"

namespace ostrel::ctrl {
namespace {

using namespace std::chrono_literals;

std::string ConfigMap(const std::string& name, const std::string& rv) {
  return R"j({"metadata":{"name":")j" + name + R"j(","namespace":"ns","resourceVersion":")j" + rv + R"j("}})j";
}

std::string List(const std::string& rv, const std::vector<std::string>& items) {
  std::string out = R"j({"kind":"ConfigMapList","apiVersion":"v1","metadata":{"resourceVersion":")j" + rv +
                    R"j("},"items":[)j";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}

std::string Event(const std::string& type, const std::string& object) {
  return R"j({"type":")j" + type + R"j(","object":)j" + object + "}\n";
}

constexpr char kExpiredEvent[] =
    R"j({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"too old resource version: 10 (20)","reason":"Expired","code":410}})j"
    "\n";
constexpr char kGoneStatus[] =
    R"j({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"resource version 10 is gone","reason":"Gone","code":410})j";

std::string Rv(const json::Value& o) { return o["metadata"]["resourceVersion"].get<std::string>(); }
std::string Name(const json::Value& o) { return o["metadata"]["name"].get<std::string>(); }

// What the handlers were told, one line an event.
class Recorder {
 public:
  ResourceEventHandler Handler() {
    return {[this](const json::Value& o) { Add("add " + Name(o) + " " + Rv(o)); },
            [this](const json::Value& o, const json::Value& n) {
              Add("update " + Name(n) + " " + Rv(o) + ">" + Rv(n));
            },
            [this](const json::Value& o) { Add("delete " + Name(o) + " " + Rv(o)); }};
  }
  // Waits until `line` has been seen; the lines so far.
  std::vector<std::string> WaitFor(const std::string& line) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 10s, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
    return lines_;
  }

 private:
  void Add(std::string line) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::mutex mu_;  // guards lines_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST(Informer, ListsAgainAfterGoneAndDeliversTheDifference) {
  // The watch ends with an ERROR event, as the API server's watch cache
  // sends it, or with a plain 410 answer.
  for (bool asEvent : {true, false}) {
    SCOPED_TRACE(asEvent ? "ERROR event" : "410 answer");
    kube::testing::FakeServer s;
    std::atomic<bool>& stopping = s.stopping();
    std::mutex mu;  // guards the two lists below
    std::vector<std::string> lists, watches;
    s.svr().Get("/api/v1/namespaces/ns/configmaps", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu);
      if (req.get_param_value("watch") != "true") {
        lists.push_back(req.get_param_value("resourceVersion"));
        if (lists.size() == 1) {
          res.set_content(List("10", {ConfigMap("a", "5"), ConfigMap("b", "6"), ConfigMap("c", "7")}),
                          "application/json");
        } else {
          // a as the watch last gave it, b changed meanwhile, c gone, d new.
          res.set_content(List("20", {ConfigMap("a", "11"), ConfigMap("b", "15"), ConfigMap("d", "16")}),
                          "application/json");
        }
        return;
      }
      std::string from = req.get_param_value("resourceVersion");
      watches.push_back(from);
      if (from == "10") {
        std::string body = Event("MODIFIED", ConfigMap("a", "11"));
        if (asEvent) body += kExpiredEvent;
        res.set_chunked_content_provider("application/json", [body](size_t, httplib::DataSink& sink) {
          sink.write(body.data(), body.size());
          sink.done();  // without the ERROR event: a watch that ends normally, resumed from "11"
          return true;
        });
        return;
      }
      if (from == "11") {  // the resumed watch of the 410 case
        res.status = 410;
        res.set_content(kGoneStatus, "application/json");
        return;
      }
      res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          std::string e = Event("ADDED", ConfigMap("e", "21"));
          sink.write(e.data(), e.size());
          return true;
        }
        for (int i = 0; i < 1000 && !stopping && sink.is_writable(); ++i) std::this_thread::sleep_for(10ms);
        sink.done();
        return true;
      });
    });
    auto client = kube::testing::NewClient(s);
    ASSERT_TRUE(client);
    Recorder rec;
    Informer inf(*client, kube::ConfigMaps, {"ns"}, logr::Discard());
    inf.AddEventHandler(rec.Handler());
    inf.Start();
    auto got = rec.WaitFor("add e 21");
    inf.Stop();

    ASSERT_EQ(got.size(), 9u) << ::testing::PrintToString(got);
    EXPECT_EQ(std::vector(got.begin(), got.begin() + 4),
              (std::vector<std::string>{"add a 5", "add b 6", "add c 7", "update a 5>11"}));
    // The re-list: an object the informer held is never added again.
    std::vector relist(got.begin() + 4, got.begin() + 8);
    std::sort(relist.begin(), relist.end());
    EXPECT_EQ(relist, (std::vector<std::string>{"add d 16", "delete c 7", "update a 11>11", "update b 6>15"}));
    EXPECT_EQ(got[8], "add e 21");

    std::lock_guard l(mu);
    EXPECT_EQ(lists.size(), 2u);
    ASSERT_GE(watches.size(), 2u);
    EXPECT_EQ(watches.front(), "10");
    EXPECT_EQ(watches.back(), "20");  // watching on from the second list
    std::vector<std::string> held;
    for (const auto& o : inf.List("ns")) held.push_back(Name(o) + " " + Rv(o));
    EXPECT_EQ(held, (std::vector<std::string>{"a 11", "b 15", "d 16", "e 21"}));
  }
}

// The cache lists a page at a time and holds objects without their field
// managers' records, from the list and from the watch alike, and keeps
// everything else; a label selector picks the objects before they are
// decoded.
TEST(Cache, DropsManagedFieldsAndFiltersByLabels) {
  kube::testing::FakeServer s;
  std::atomic<bool>& stopping = s.stopping();
  auto object = [](const std::string& name, const std::string& rv, const std::string& app) {
    return R"j({"metadata":{"name":")j" + name + R"j(","namespace":"ns","resourceVersion":")j" + rv +
           R"j(","labels":{"app":")j" + app +
           R"j("},"managedFields":[{"manager":"kubectl","operation":"Apply","fieldsV1":{"f:data":{}}}]},"data":{"k":"v-)j" +
           name + R"j("}})j";
  };
  // Every kind of value, members out of alphabetical order: held and read
  // back as they came.
  static const std::string kMixed =
      R"j({"metadata":{"name":"mixed","namespace":"ns","resourceVersion":"7","managedFields":[{"manager":"m"}]},)j"
      R"j("z":{"neg":-5,"big":18446744073709551615,"f":1.5,"t":true,"n":null,"e":{},"a":[],"s":"é中"},)j"
      R"j("a":[1,[2,[3,{"k":"v"}]],"x",false,-0.25,{"b":{},"a":[null]}]})j";
  std::atomic<int> pages = 0;
  s.svr().Get("/api/v1/namespaces/ns/configmaps", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("watch") != "true") {
      // Two pages: the list is read a page at a time.
      EXPECT_EQ(req.get_param_value("limit"), "100");
      ++pages;
      if (req.get_param_value("continue").empty()) {
        std::string page = List("10", {object("a", "5", "x")});
        page.replace(page.find(R"("resourceVersion":"10")"), 22, R"("resourceVersion":"10","continue":"next")");
        res.set_content(page, "application/json");
      } else {
        EXPECT_EQ(req.get_param_value("continue"), "next");
        res.set_content(List("10", {object("b", "6", "y"), kMixed}), "application/json");
      }
      return;
    }
    res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        std::string e = Event("ADDED", object("c", "11", "y")) + Event("MODIFIED", object("b", "12", "x"));
        sink.write(e.data(), e.size());
        return true;
      }
      for (int i = 0; i < 1000 && !stopping && sink.is_writable(); ++i) std::this_thread::sleep_for(10ms);
      sink.done();
      return true;
    });
  });
  auto client = kube::testing::NewClient(s);
  ASSERT_TRUE(client);
  Cache cache(*client, {"ns"}, logr::Discard());
  Recorder rec;
  cache.GetInformer(kube::ConfigMaps).AddEventHandler(rec.Handler());
  cache.Start();
  rec.WaitFor("update b 6>12");
  EXPECT_EQ(pages, 2);

  {
    auto got = cache.Get(kube::ConfigMaps, "ns", "mixed");
    ASSERT_TRUE(got);
    json::Value want = json::Value::parse(kMixed);
    want["metadata"].erase("managedFields");
    want["apiVersion"] = "v1";  // the client names the kind of list items
    want["kind"] = "ConfigMap";
    EXPECT_EQ(got->dump(), want.dump());
  }
  for (const char* name : {"a", "b", "c"}) {
    SCOPED_TRACE(name);
    auto got = cache.Get(kube::ConfigMaps, "ns", name);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->at("metadata").contains("managedFields"));
    EXPECT_EQ(got->at("data").at("k"), std::string("v-") + name);
    EXPECT_TRUE(got->at("metadata").contains("labels"));
  }
  struct Case {
    std::string selector;
    std::vector<std::string> names;
  };
  for (const auto& c : std::vector<Case>{{"", {"a", "b", "c", "mixed"}}, {"app=x", {"a", "b"}}, {"app==y", {"c"}},
                                         {"app!=x", {"c", "mixed"}}, {"app", {"a", "b", "c"}}, {"!app", {"mixed"}}}) {
    SCOPED_TRACE(c.selector);
    kube::ListOptions opts;
    opts.labelSelector = c.selector;
    auto list = cache.List(kube::ConfigMaps, "ns", opts);
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (const auto& o : list->items) {
      names.push_back(Name(o));
      EXPECT_FALSE(o.at("metadata").contains("managedFields"));
    }
    EXPECT_EQ(names, c.names);
  }
  cache.Stop();
}

// A read of a resource the cache has not listed yet waits for the first
// list; when the cache stops meanwhile (the manager's stop, while a
// reconcile reads a kind for the first time) that list never comes, and the
// read ends with an error instead of holding the reconcile, and the
// manager's stop, for good.
TEST(Cache, ReadWaitingForAFirstListEndsWhenTheCacheStops) {
  // Left to the process on failure: a read that never ends still uses them.
  auto* s = new kube::testing::FakeServer;
  std::atomic<bool> listing{false}, release{false};
  s->svr().Get("/api/v1/namespaces/ns/configmaps", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("watch") == "true") {
      res.status = 500;
      return;
    }
    listing = true;
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
    res.set_content(List("10", {ConfigMap("a", "5")}), "application/json");
  });
  auto client = kube::testing::NewClient(*s).release();
  ASSERT_TRUE(client);
  auto* cache = new Cache(*client, {"ns"}, logr::Discard());
  cache->Start();
  struct Read {
    std::mutex mu;  // guards done and error
    std::condition_variable cv;
    bool done = false;
    std::string error;
  };
  auto read = std::make_shared<Read>();
  std::thread([cache, read] {
    auto got = cache->Get(kube::ConfigMaps, "ns", "a");
    std::lock_guard l(read->mu);
    read->done = true;
    read->error = got ? "" : got.error().Text();
    read->cv.notify_all();
  }).detach();
  for (int i = 0; i < 1000 && !listing; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(listing);
  // The stop joins the informer, whose list ends once released.
  std::thread stopper([cache] { cache->Stop(); });
  bool ended;
  {
    std::unique_lock l(read->mu);
    ended = read->cv.wait_for(l, 10s, [&] { return read->done; });
  }
  release = true;
  stopper.join();
  ASSERT_TRUE(ended) << "the read still waits for a list that will not come";
  EXPECT_NE(read->error.find("the cache stopped before configmaps were listed"), std::string::npos) << read->error;
  // Nothing starts again after the stop: a resource never listed fails at once.
  auto later = cache->Get(kube::Secrets, "ns", "b");
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().Text().find("the cache stopped before secrets were listed"), std::string::npos);
  delete cache;
  delete client;
  delete s;
}

}  // namespace
}  // namespace ostrel::ctrl
