// The client against a small HTTP server made in the test.
#include "platform/kube/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/json/json.h"
#include "platform/kube/testing/fake_server.h"

namespace ostrel::kube {
namespace {

using namespace std::chrono_literals;

using testing::FakeServer;
using testing::NewClient;

TEST(Client, ListPagesAndFillsItemKinds) {
  FakeServer s;
  std::string seenQuery, seenAuth;
  s.svr().Get("/api/v1/namespaces/ns/configmaps", [&](const httplib::Request& req, httplib::Response& res) {
    seenAuth = req.get_header_value("Authorization");
    if (req.get_param_value("continue").empty()) {
      seenQuery = req.get_param_value("labelSelector") + "|" + req.get_param_value("limit");
      res.set_content(
          R"j({"kind":"ConfigMapList","apiVersion":"v1","metadata":{"resourceVersion":"42","continue":"tok2","remainingItemCount":1},"items":[{"metadata":{"name":"a"}}]})j",
          "application/json");
    } else {
      res.set_content(
          R"j({"kind":"ConfigMapList","apiVersion":"v1","metadata":{"resourceVersion":"43"},"items":[{"metadata":{"name":"b"}}]})j",
          "application/json");
    }
  });
  auto c = NewClient(s);
  ListOptions o;
  o.labelSelector = "app=x,tier in (a b)";
  o.limit = 1;
  auto page = c->List(ConfigMaps, "ns", o);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(seenQuery, "app=x,tier in (a b)|1");
  EXPECT_EQ(seenAuth, "Bearer tok");
  EXPECT_EQ(page->resourceVersion, "42");
  EXPECT_EQ(page->continue_, "tok2");
  EXPECT_EQ(page->remainingItemCount, 1);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0]["kind"], "ConfigMap");
  EXPECT_EQ(page->items[0]["apiVersion"], "v1");
  auto all = c->ListAll(ConfigMaps, "ns", o);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->items.size(), 2u);
  EXPECT_EQ(all->items[1]["metadata"]["name"], "b");
  EXPECT_EQ(all->resourceVersion, "42");
}

// A page is read item by item, in order, each with the list's apiVersion
// and kind unless it has its own, for the API server's order of members and
// for others; a body that breaks off fails after what came before the break.
TEST(Client, ListEachHandsItemsOverAsTheyAreParsed) {
  FakeServer s;
  std::mutex mu;
  std::string body;
  int status = 200;
  s.svr().Get("/api/v1/namespaces/ns/configmaps", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard l(mu);
    res.status = status;
    res.set_content(body, "application/json");
  });
  auto c = NewClient(s);
  auto serve = [&](std::string b, int st = 200) {
    std::lock_guard l(mu);
    body = std::move(b);
    status = st;
  };
  // name/kind/apiVersion of each item handed over.
  auto describe = [](const json::Value& item) {
    return item["metadata"]["name"].get<std::string>() + "/" + item.value("kind", "-") + "/" +
           item.value("apiVersion", "-");
  };
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> items;
  } cases[] = {
      {"the API server's order",
       R"j({"kind":"ConfigMapList","apiVersion":"v1","metadata":{"resourceVersion":"7","continue":"c"},"items":[
           {"metadata":{"name":"a"},"data":{"items":"[1]"},"spec":{"items":[{"x":1}]}},
           {"apiVersion":"v2","kind":"Other","metadata":{"name":"b"}},{"metadata":{"name":"c"}}]})j",
       {"a/ConfigMap/v1", "b/Other/v2", "c/ConfigMap/v1"}},
      {"items before kind",
       R"j({"items":[{"metadata":{"name":"a"}}],"metadata":{"resourceVersion":"7","continue":"c"},"kind":"ConfigMapList","apiVersion":"v1"})j",
       {"a/ConfigMap/v1"}},
      {"no kind at all", R"j({"metadata":{"resourceVersion":"7","continue":"c"},"items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"}}]})j",
       {"a/-/-", "b/-/-"}},
      {"no items", R"j({"kind":"ConfigMapList","apiVersion":"v1","metadata":{"resourceVersion":"7","continue":"c"},"items":[]})j", {}},
  };
  for (const auto& tc : cases) {
    serve(tc.body);
    std::vector<std::string> got;
    auto page = c->ListEach(ConfigMaps, "ns", {}, [&](json::Value&& item) { got.push_back(describe(item)); });
    ASSERT_TRUE(page) << tc.name << ": " << page.error().Text();
    EXPECT_TRUE(page->items.empty()) << tc.name;
    EXPECT_EQ(page->resourceVersion, "7") << tc.name;
    EXPECT_EQ(page->continue_, "c") << tc.name;
    EXPECT_EQ(got, tc.items) << tc.name;
    // List holds the same items.
    auto whole = c->List(ConfigMaps, "ns");
    ASSERT_TRUE(whole) << tc.name;
    std::vector<std::string> held;
    for (const auto& item : whole->items) held.push_back(describe(item));
    EXPECT_EQ(held, tc.items) << tc.name;
  }

  std::vector<std::string> names;
  auto collect = [&](json::Value&& item) { names.push_back(item["metadata"]["name"].get<std::string>()); };
  serve(R"j({"kind":"ConfigMapList","apiVersion":"v1","metadata":{},"items":[{"metadata":{"name":"a"}},{"metad)j");
  auto cut = c->ListEach(ConfigMaps, "ns", {}, collect);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().Text().find("cannot decode the server's response"), std::string::npos) << cut.error().Text();
  EXPECT_EQ(names, std::vector<std::string>{"a"});  // what came before the break
  EXPECT_FALSE(c->List(ConfigMaps, "ns"));

  names.clear();
  serve(R"j({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"Forbidden","code":403,"message":"no"})j", 403);
  auto refused = c->ListEach(ConfigMaps, "ns", {}, collect);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 403);
  EXPECT_TRUE(names.empty());
}

TEST(Client, WritesSendTheRightRequests) {
  FakeServer s;
  std::vector<std::string> seen;
  std::mutex mu;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.method + " " + req.path + " " + req.get_header_value("Content-Type") + " " + req.body);
    res.set_content(R"j({"kind":"Secret","metadata":{"name":"s"}})j", "application/json");
  };
  s.svr().Post("/api/v1/namespaces/ns/secrets", record);
  s.svr().Put("/api/v1/namespaces/ns/secrets/s", record);
  s.svr().Put("/apis/apps/v1/namespaces/ns/statefulsets/s/status", record);
  s.svr().Patch("/api/v1/namespaces/ns/secrets/s", record);
  s.svr().Delete("/api/v1/namespaces/ns/secrets/s", record);
  auto c = NewClient(s);
  auto obj = json::Value::parse(R"j({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s","namespace":"ns"}})j");
  ASSERT_TRUE(c->Create(obj));
  ASSERT_TRUE(c->Update(obj));
  auto sts = json::Value::parse(R"j({"apiVersion":"apps/v1","kind":"StatefulSet","metadata":{"name":"s","namespace":"ns"}})j");
  ASSERT_TRUE(c->UpdateStatus(sts));
  ASSERT_TRUE(c->Patch(Secrets, "ns", "s", PatchType::StrategicMerge, R"j({"data":{}})j"));
  DeleteOptions d;
  d.propagationPolicy = "Foreground";
  d.preconditions = Preconditions{std::nullopt, std::string("7")};
  ASSERT_TRUE(c->Delete(Secrets, "ns", "s", d));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].substr(0, 42), "POST /api/v1/namespaces/ns/secrets applica");
  EXPECT_EQ(seen[2].substr(0, 51), "PUT /apis/apps/v1/namespaces/ns/statefulsets/s/stat");
  EXPECT_EQ(seen[3], "PATCH /api/v1/namespaces/ns/secrets/s application/strategic-merge-patch+json {\"data\":{}}");
  EXPECT_EQ(seen[4],
            "DELETE /api/v1/namespaces/ns/secrets/s application/json "
            "{\"kind\":\"DeleteOptions\",\"apiVersion\":\"v1\",\"preconditions\":{\"resourceVersion\":\"7\"},"
            "\"propagationPolicy\":\"Foreground\"}");

  auto unknown = json::Value::parse(R"j({"apiVersion":"example.com/v1","kind":"Thing","metadata":{"name":"t"}})j");
  auto r = c->Create(unknown);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNoKindMatch(r.error()));
}

TEST(Client, WarningsAreKeptOnTheResponse) {
  FakeServer s;
  s.svr().Post("/api/v1/namespaces/ns/configmaps", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_header("Warning", R"(299 - "unknown field \"dataa\"")");
    res.set_header("Warning", R"(299 - "duplicate field \"x\"")");
    res.set_content(R"({"metadata":{"name":"c"}})", "application/json");
  });
  s.svr().Patch("/api/v1/namespaces/ns/configmaps/c", [](const httplib::Request&, httplib::Response& res) {
    res.status = 422;
    res.set_header("Warning", R"(299 - "patched badly")");
    res.set_content(R"({"kind":"Status","status":"Failure","reason":"Invalid","code":422})", "application/json");
  });
  s.svr().Get("/api/v1/namespaces/ns/configmaps/c", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"metadata":{"name":"c"}})", "application/json");
  });
  std::mutex mu;
  std::vector<std::string> seen;
  Config cfg;
  cfg.host = s.url();
  cfg.qps = 1000;
  cfg.burst = 1000;
  cfg.warningHandler = [&](std::string_view method, std::string_view path, std::string_view w) {
    std::lock_guard lock(mu);
    seen.push_back(std::string(method) + " " + std::string(path) + ": " + std::string(w));
  };
  auto c = Client::New(cfg);
  ASSERT_TRUE(c) << c.error().Text();

  Warnings created;
  CreateOptions co;
  co.warnings = &created;
  ASSERT_TRUE((*c)->Create(ConfigMaps, "ns", json::Value{{"metadata", {{"name", "c"}}}}, co));
  EXPECT_EQ(created, (Warnings{"unknown field \"dataa\"", "duplicate field \"x\""}));
  // A failed write still hands back its warnings; they are appended.
  PatchOptions po;
  po.warnings = &created;
  EXPECT_FALSE((*c)->Patch(ConfigMaps, "ns", "c", PatchType::Merge, "{}", po));
  EXPECT_EQ(created.size(), 3u);
  EXPECT_EQ(created.back(), "patched badly");
  ASSERT_TRUE((*c)->Get(ConfigMaps, "ns", "c"));  // no warnings, nothing seen
  auto raw = (*c)->Do(Request{"POST", "/api/v1/namespaces/ns/configmaps", "", "{}", "", std::nullopt});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->warnings.size(), 2u);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "POST /api/v1/namespaces/ns/configmaps: unknown field \"dataa\"",
                      "POST /api/v1/namespaces/ns/configmaps: duplicate field \"x\"",
                      "PATCH /api/v1/namespaces/ns/configmaps/c: patched badly",
                      "POST /api/v1/namespaces/ns/configmaps: unknown field \"dataa\"",
                      "POST /api/v1/namespaces/ns/configmaps: duplicate field \"x\"",
                  }));
}

// Each call is counted once, under its verb, whatever the answer; the counts
// are the process's, across clients.
TEST(Client, RequestsAreCountedByVerb) {
  FakeServer s;
  auto object = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"j({"kind":"Secret","metadata":{"name":"s"}})j", "application/json");
  };
  s.svr().Get("/api/v1/namespaces/ns/secrets/s", object);
  s.svr().Get("/api/v1/namespaces/ns/secrets", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("watch") == "true") {
      res.set_content(R"j({"type":"ADDED","object":{"metadata":{"name":"s"}}})j" "\n", "application/json");
    } else if (req.get_param_value("continue").empty()) {
      res.set_content(R"j({"kind":"SecretList","metadata":{"continue":"next"},"items":[]})j", "application/json");
    } else {
      res.set_content(R"j({"kind":"SecretList","metadata":{},"items":[]})j", "application/json");
    }
  });
  s.svr().Get("/api/v1/namespaces/ns/secrets/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"j({"kind":"Status","reason":"NotFound","code":404})j", "application/json");
  });
  s.svr().Get("/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"j({"gitVersion":"v1"})j", "application/json");
  });
  s.svr().Post("/api/v1/namespaces/ns/secrets", object);
  s.svr().Put("/api/v1/namespaces/ns/secrets/s", object);
  s.svr().Put("/api/v1/namespaces/ns/secrets/s/status", object);
  s.svr().Patch("/api/v1/namespaces/ns/secrets/s", object);
  s.svr().Delete("/api/v1/namespaces/ns/secrets/s", object);
  s.svr().Options("/api/v1/namespaces/ns/secrets", object);
  auto c = NewClient(s);
  // A second client of a port nobody listens on: its failed request counts.
  Config closedCfg;
  {
    FakeServer gone;
    closedCfg.host = gone.url();
  }
  auto closed = Client::New(closedCfg);
  ASSERT_TRUE(closed);
  auto obj = json::Value::parse(R"j({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s","namespace":"ns"}})j");
  auto raw = [&](std::string method) {
    Request r;
    r.method = std::move(method);
    r.path = "/api/v1/namespaces/ns/secrets";
    return c->Do(r).has_value();
  };
  struct Case {
    const char* what;
    std::function<bool()> call;
    std::vector<std::pair<Verb, std::uint64_t>> counted;
  };
  const std::vector<Case> cases{
      {"get", [&] { return c->Get(Secrets, "ns", "s").has_value(); }, {{Verb::Get, 1}}},
      {"get answered 404", [&] { return !c->Get(Secrets, "ns", "missing"); }, {{Verb::Get, 1}}},
      {"get refused by the peer", [&] { return !(*closed)->Get(Secrets, "ns", "s"); }, {{Verb::Get, 1}}},
      {"list", [&] { return c->List(Secrets, "ns").has_value(); }, {{Verb::List, 1}}},
      {"list of two pages", [&] { return c->ListAll(Secrets, "ns").has_value(); }, {{Verb::List, 2}}},
      {"watch", [&] { return c->Watch(Secrets, "ns", {}, [](const WatchEvent&) { return true; }).has_value(); },
       {{Verb::Watch, 1}}},
      {"create", [&] { return c->Create(obj).has_value(); }, {{Verb::Create, 1}}},
      {"update", [&] { return c->Update(obj).has_value(); }, {{Verb::Update, 1}}},
      {"status update", [&] { return c->UpdateStatus(obj).has_value(); }, {{Verb::Update, 1}}},
      {"patch", [&] { return c->Patch(Secrets, "ns", "s", PatchType::Merge, "{}").has_value(); },
       {{Verb::Patch, 1}}},
      {"delete", [&] { return c->Delete(obj).has_value(); }, {{Verb::Delete, 1}}},
      {"server version", [&] { return c->ServerVersion().has_value(); }, {{Verb::Get, 1}}},
      {"raw GET", [&] { return raw("GET"); }, {{Verb::Get, 1}}},
      {"raw POST", [&] { return raw("POST"); }, {{Verb::Create, 1}}},
      {"raw PUT", [&] { return raw("PUT"); }, {{Verb::Update, 1}}},
      {"raw PATCH", [&] { return raw("PATCH"); }, {{Verb::Patch, 1}}},
      {"raw DELETE", [&] { return raw("DELETE"); }, {{Verb::Delete, 1}}},
      {"raw OPTIONS", [&] { return raw("OPTIONS"); }, {{Verb::Other, 1}}},
  };
  for (const auto& tc : cases) {
    const RequestCounts before = RequestsSent();
    EXPECT_TRUE(tc.call()) << tc.what;
    const RequestCounts after = RequestsSent();
    RequestCounts want = before;
    for (auto [verb, n] : tc.counted) want.byVerb[static_cast<std::size_t>(verb)] += n;
    for (std::size_t i = 0; i < kVerbCount; ++i)
      EXPECT_EQ(after.byVerb[i], want.byVerb[i]) << tc.what << ": " << String(static_cast<Verb>(i));
  }
  RequestCounts writes;
  writes.byVerb = {5, 6, 7, 1, 2, 3, 4, 9};
  EXPECT_EQ(writes.Writes(), 10u);
  EXPECT_EQ(String(Verb::Watch), "WATCH");
}

TEST(Client, ParseWarningHeader) {
  struct Case {
    const char* value;
    Warnings want;
  } cases[] = {
      {R"(299 - "unknown field \"spec.foo\"")", {"unknown field \"spec.foo\""}},
      {R"(299 kube-apiserver "a", 199 - "b" "Wed, 21 Oct 2015 07:28:00 GMT")", {"a", "b"}},
      {"  299 - \"padded\"  \r\n", {"padded"}},
      {"not a warning", {"not a warning"}},
      {R"(299 - "unterminated)", {R"(299 - "unterminated)"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseWarningHeader(c.value), c.want) << c.value;
}

TEST(Client, ErrorsCarryTheServersStatus) {
  FakeServer s;
  s.svr().Get("/api/v1/namespaces/ns/secrets/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"j({"kind":"Status","status":"Failure","message":"secrets \"missing\" not found","reason":"NotFound","code":404})j",
                    "application/json");
  });
  auto c = NewClient(s);
  auto r = c->Get(Secrets, "ns", "missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotFound(r.error()));
  EXPECT_EQ(r.error().Text(), "secrets \"missing\" not found");

  Config dead;
  dead.host = "http://127.0.0.1:1";
  auto dc = Client::New(dead);
  ASSERT_TRUE(dc);
  auto t = (*dc)->Get(Secrets, "ns", "x");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code, 0);
  EXPECT_EQ(t.error().Text().rfind("Get \"http://127.0.0.1:1/api/v1/namespaces/ns/secrets/x\": ", 0), 0u) << t.error().Text();
}

TEST(Client, WatchDeliversEventsAndTypedExpiry) {
  FakeServer s;
  std::string seenQuery;
  s.svr().Get("/api/v1/namespaces/ns/configmaps", [&](const httplib::Request& req, httplib::Response& res) {
    seenQuery = req.get_param_value("watch") + "|" + req.get_param_value("resourceVersion") + "|" +
                req.get_param_value("allowWatchBookmarks");
    bool stale = req.get_param_value("resourceVersion") == "1";
    res.set_chunked_content_provider("application/json", [stale](size_t, httplib::DataSink& sink) {
      if (stale) {
        std::string e =
            R"j({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"too old resource version: 1 (50)","reason":"Expired","code":410}})j"
            "\n";
        sink.write(e.data(), e.size());
      } else {
        // One event split over two writes, then two in one write.
        std::string a = R"j({"type":"ADDED","object":{"metadata":{"name":"a","resourceVersion":"11"}}})j";
        sink.write(a.data(), 20);
        sink.write(a.data() + 20, a.size() - 20);
        std::string b = "\n" R"j({"type":"MODIFIED","object":{"metadata":{"name":"a"}}})j" "\n"
                        R"j({"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"12"}}})j" "\n"
                        R"j({"type":"DELETED","object":{"metadata":{"name":"a"}}})j" "\n";
        sink.write(b.data(), b.size());
      }
      sink.done();
      return true;
    });
  });
  auto c = NewClient(s);
  ListOptions o;
  o.resourceVersion = "10";
  o.allowWatchBookmarks = true;
  std::vector<std::string> got;
  auto r = c->Watch(ConfigMaps, "ns", o, [&](const WatchEvent& ev) {
    got.push_back(std::string(String(ev.type)));
    return true;
  });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(seenQuery, "true|10|true");
  EXPECT_EQ(got, (std::vector<std::string>{"ADDED", "MODIFIED", "BOOKMARK", "DELETED"}));

  // The handler ends the watch early.
  int calls = 0;
  ASSERT_TRUE(c->Watch(ConfigMaps, "ns", o, [&](const WatchEvent&) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);

  o.resourceVersion = "1";
  auto stale = c->Watch(ConfigMaps, "ns", o, [](const WatchEvent&) { return true; });
  ASSERT_FALSE(stale);
  EXPECT_TRUE(IsResourceExpired(stale.error()));
  EXPECT_EQ(stale.error().message, "too old resource version: 1 (50)");

  auto w = c->StartWatch(ConfigMaps, "ns", o);
  ASSERT_TRUE(w);
  auto first = (*w)->Next();
  ASSERT_FALSE(first);
  EXPECT_TRUE(IsExpiredOrGone(first.error()));
}

TEST(Client, WatchStopsFromAnotherThread) {
  // Set when the server ended the stream on its own, after a minute.
  std::atomic<bool> heldOut{false};
  FakeServer s;
  std::atomic<bool>& stopping = s.stopping();
  s.svr().Get("/api/v1/pods", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        std::string a = R"j({"type":"ADDED","object":{"metadata":{"name":"p"}}})j" "\n";
        sink.write(a.data(), a.size());
        return true;
      }
      // Hold the stream open, as a quiet watch does, until the client goes.
      int i = 0;
      for (; i < 6000 && !stopping && sink.is_writable(); ++i) std::this_thread::sleep_for(10ms);
      if (i == 6000) heldOut = true;
      sink.done();
      return true;
    });
  });
  auto c = NewClient(s);
  auto w = c->StartWatch(Pods, "", {});
  ASSERT_TRUE(w);
  auto ev = (*w)->Next();
  ASSERT_TRUE(ev);
  ASSERT_TRUE(*ev);
  EXPECT_EQ((*ev)->object["metadata"]["name"], "p");
  auto none = (*w)->NextFor(50ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  {
    // Stop is safe from any thread, also from two at once.
    std::jthread stopper([&] { (*w)->Stop(); });
    std::jthread second([&] { (*w)->Stop(); });
  }
  EXPECT_FALSE(heldOut) << "Stop waited for the server to end the stream";
  auto end = (*w)->Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_FALSE((*w)->Open());
  stopping = true;
}

// A burst far larger than what a watch buffers unread (8 MiB) reaches a
// handler that is slow at first: the transfer waits for it, and every event
// arrives, in order, the last one without its newline included.
TEST(Client, WatchBurstReachesASlowHandlerInOrder) {
  constexpr int kEvents = 2000;  // 16 MB
  const std::string pad(8000, 'x');  // before the server: its thread reads it until the server stops
  FakeServer s;
  s.svr().Get("/api/v1/namespaces/ns/configmaps", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < kEvents && sink.is_writable(); ++i) {
        std::string e = R"j({"type":"ADDED","object":{"metadata":{"name":"cm-)j" + std::to_string(i) +
                        R"j("},"data":{"pad":")j" + pad + R"j("}}})j";
        if (i + 1 < kEvents) e += "\n";
        sink.write(e.data(), e.size());
      }
      sink.done();
      return true;
    });
  });
  auto c = NewClient(s);
  std::vector<std::string> got;
  auto r = c->Watch(ConfigMaps, "ns", {}, [&](const WatchEvent& ev) {
    if (got.empty()) std::this_thread::sleep_for(500ms);  // the rest piles up meanwhile
    got.push_back(ev.object["metadata"]["name"].get<std::string>());
    return true;
  });
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(got.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(got[i], "cm-" + std::to_string(i));
}

// A client that goes while its watches run ends them with an error; the
// other client's watch of the same server goes on.
TEST(Client, DestroyingTheClientEndsItsWatches) {
  FakeServer s;
  std::atomic<bool>& stopping = s.stopping();
  s.svr().Get("/api/v1/pods", [&](const httplib::Request&, httplib::Response& res) {
    // An event every 20 ms while the stream lasts.
    res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
      if (offset > 0) std::this_thread::sleep_for(20ms);
      if (stopping || !sink.is_writable()) return false;
      std::string e = R"j({"type":"MODIFIED","object":{"metadata":{"name":"p"}}})j" "\n";
      return sink.write(e.data(), e.size());
    });
  });
  auto other = NewClient(s);
  auto kept = other->StartWatch(Pods, "", {});
  ASSERT_TRUE(kept);
  auto c = NewClient(s);
  std::atomic<int> started{0};
  std::vector<Result<void>> results(3);
  {
    std::vector<std::jthread> watches;
    for (auto& r : results)
      watches.emplace_back([&] {
        r = c->Watch(Pods, "", {}, [&](const WatchEvent&) {
          ++started;
          return true;
        });
      });
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (started < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_GE(started, 3);
    c.reset();
  }
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "watch failed: the API client is closed");
  }
  // Past what was queued before, new events still come.
  while (true) {
    auto queued = (*kept)->NextFor(0ms);
    ASSERT_TRUE(queued);
    if (!*queued) break;
  }
  auto ev = (*kept)->Next();
  ASSERT_TRUE(ev) << ev.error().Text();
  ASSERT_TRUE(*ev);
  EXPECT_TRUE((*kept)->Open());
  stopping = true;
}

TEST(Client, Discovery) {
  FakeServer s;
  s.svr().Get("/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"j({"major":"1","minor":"30","gitVersion":"v1.30.2"})j", "application/json");
  });
  s.svr().Get("/api", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"j({"kind":"APIVersions","versions":["v1"]})j", "application/json");
  });
  s.svr().Get("/apis", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"j({"kind":"APIGroupList","groups":[{"name":"apps","versions":[{"groupVersion":"apps/v1","version":"v1"}]}]})j",
                    "application/json");
  });
  s.svr().Get("/apis/apps/v1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"j({"kind":"APIResourceList","groupVersion":"apps/v1","resources":[{"name":"statefulsets","namespaced":true,"kind":"StatefulSet","verbs":["get","list"]},{"name":"statefulsets/status","namespaced":true,"kind":"StatefulSet","verbs":["get"]}]})j",
                    "application/json");
  });
  auto c = NewClient(s);
  auto v = c->ServerVersion();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->gitVersion, "v1.30.2");
  auto gvs = c->ServerGroupVersions();
  ASSERT_TRUE(gvs);
  EXPECT_EQ(*gvs, (std::vector<std::string>{"v1", "apps/v1"}));
  auto rs = c->ServerResourcesForGroupVersion("apps/v1");
  ASSERT_TRUE(rs);
  ASSERT_EQ(rs->size(), 2u);
  EXPECT_TRUE((*rs)[0].namespaced);
  EXPECT_EQ((*rs)[0].verbs, (std::vector<std::string>{"get", "list"}));
  EXPECT_EQ(c->IsResourceServed("apps/v1", "statefulsets"), true);
  EXPECT_EQ(c->IsResourceServed("apps/v1", "deployments"), false);
  EXPECT_EQ(c->IsResourceServed("route.openshift.io/v1", "routes"), false);  // 404: not served
}

TEST(Client, IgnoresProxyVariablesOfTheEnvironment) {
  // The telemetry exporter may export proxy variables; the API server must
  // still be reached directly.
  FakeServer s;
  s.svr().Get("/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"j({"gitVersion":"v1.30.2"})j", "application/json");
  });
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  auto c = NewClient(s);
  auto v = c->ServerVersion();
  unsetenv("http_proxy");
  unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->gitVersion, "v1.30.2");
}

TEST(KindRegistry, BuiltinsAndRegistration) {
  KindRegistry r = KindRegistry::WithBuiltins();
  auto sts = r.Lookup("apps/v1", "StatefulSet");
  ASSERT_TRUE(sts);
  EXPECT_EQ(sts->resource, "statefulsets");
  EXPECT_FALSE(r.Lookup("v1", "PersistentVolume")->namespaced);
  EXPECT_EQ(r.Lookup("events.k8s.io/v1", "Event")->group, "events.k8s.io");
  EXPECT_EQ(r.Lookup("v1", "Event")->group, "");
  EXPECT_TRUE(IsNoKindMatch(r.Lookup("platform.ostrel.example/v1beta1", "Kafka").error()));
  r.Register({"platform.ostrel.example", "v1beta1", "Kafka", "kafkas", true});
  EXPECT_EQ(r.Lookup("platform.ostrel.example/v1beta1", "Kafka")->resource, "kafkas");
  EXPECT_EQ(ResourcePath(r.Lookup("platform.ostrel.example/v1beta1", "Kafka")->GVR(), "ns", "k", "status"),
            "/apis/platform.ostrel.example/v1beta1/namespaces/ns/kafkas/k/status");
  EXPECT_EQ(ResourcePath(PersistentVolumes, "", "pv-1"), "/api/v1/persistentvolumes/pv-1");
}

}  // namespace
}  // namespace ostrel::kube

namespace ostrel::kube {
namespace {

TEST(Client, ConcurrentRequestsShareTheClient) {
  FakeServer s;
  std::atomic<int> served{0};
  s.svr().Get(R"(/api/v1/namespaces/ns/configmaps/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    ++served;
    res.set_content(R"j({"kind":"ConfigMap","metadata":{"name":")j" + req.matches[1].str() + R"j("}})j", "application/json");
  });
  auto c = NewClient(s);
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        std::string name = "cm-" + std::to_string(t) + "-" + std::to_string(i);
        auto r = c->Get(ConfigMaps, "ns", name);
        if (r && (*r)["metadata"]["name"] == name) ++ok;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(ok, 90);
  EXPECT_EQ(served, 90);
}

TEST(Client, TimeoutsAndRefusedWatches) {
  FakeServer s;
  // Answers once the server goes (or after a minute): long after the time-out.
  s.svr().Get("/api/v1/namespaces/ns/configmaps/slow",
              [&](const httplib::Request&, httplib::Response& res) {
                for (int i = 0; i < 6000 && !s.stopping(); ++i) std::this_thread::sleep_for(10ms);
                res.set_content("{}", "application/json");
              });
  s.svr().Get("/api/v1/secrets", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content(R"j({"kind":"Status","reason":"Forbidden","message":"secrets is forbidden","code":403})j", "application/json");
  });
  Config cfg;
  cfg.host = s.url();
  cfg.timeout = 100ms;
  auto c = Client::New(cfg);
  ASSERT_TRUE(c);
  auto slow = (*c)->Get(ConfigMaps, "ns", "slow");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(IsTimeout(slow.error())) << slow.error().Text();
  EXPECT_EQ(slow.error().code, 0);
  auto w = (*c)->Watch(Secrets, "", {}, [](const WatchEvent&) { return true; });
  ASSERT_FALSE(w);
  EXPECT_TRUE(IsForbidden(w.error()));
  EXPECT_EQ(w.error().Text(), "secrets is forbidden");
}

TEST(Client, RateLimitIsShared) {
  FakeServer s;
  s.svr().Get("/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"j({"gitVersion":"v1"})j", "application/json");
  });
  Config cfg;
  cfg.host = s.url();
  cfg.qps = 10;
  cfg.burst = 2;
  auto c = Client::New(cfg);
  ASSERT_TRUE(c);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*c)->ServerVersion());
  // Two go at once, the next two wait 100 ms each.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

}  // namespace
}  // namespace ostrel::kube
