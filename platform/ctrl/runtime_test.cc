#include <gtest/gtest.h>

#include "platform/ctrl/cache.h"
#include "platform/ctrl/handler.h"
#include "platform/ctrl/predicate.h"

namespace ostrel::ctrl {
namespace {

TEST(MatchLabels, EqualityAndExistenceSelectors) {
  json::Value obj = {{"metadata", {{"labels", {{"app", "kafka"}, {"tier", "a"}}}}}};
  struct Case {
    const char* sel;
    bool want;
  } cases[] = {{"", true},          {"app=kafka", true}, {"app==kafka", true}, {"app=zk", false},
               {"app!=zk", true},   {"app!=kafka", false}, {"tier", true},    {"!tier", false},
               {"missing", false},  {"!missing", true},  {"app=kafka,tier=a", true}, {"app=kafka,tier=b", false}};
  for (const auto& c : cases) EXPECT_EQ(MatchLabels(obj, c.sel), c.want) << c.sel;
}

TEST(Handlers, OwnerReferencesMapToTheControllingOwnerOfTheGroupAndKind) {
  json::Value obj = json::Value::parse(R"({"metadata":{"namespace":"ns","name":"child","ownerReferences":[
    {"apiVersion":"platform.ostrel.example/v1beta1","kind":"Kafka","name":"k1","controller":true},
    {"apiVersion":"platform.ostrel.example/v1beta1","kind":"Kafka","name":"k2"},
    {"apiVersion":"v1","kind":"ConfigMap","name":"cm","controller":true}]}})");
  auto onlyCtl = EnqueueRequestForOwner("platform.ostrel.example", "Kafka")(obj);
  ASSERT_EQ(onlyCtl.size(), 1u);
  EXPECT_EQ(onlyCtl[0], (Request{"ns", "k1"}));
  EXPECT_EQ(EnqueueRequestForOwner("platform.ostrel.example", "Kafka", false)(obj).size(), 2u);
  EXPECT_EQ(EnqueueRequestForOwner("", "ConfigMap")(obj)[0], (Request{"ns", "cm"}));
  EXPECT_EQ(EnqueueRequestForObject()(obj)[0], (Request{"ns", "child"}));
}

TEST(Predicates, AllMustPassAndMissingFunctionsPass) {
  json::Value a = {{"metadata", {{"generation", 1}, {"resourceVersion", "5"}}}};
  json::Value b = {{"metadata", {{"generation", 1}, {"resourceVersion", "6"}}}};
  std::vector<Predicate> ps{GenerationChangedPredicate()};
  EXPECT_FALSE(Passes(ps, UpdateEvent{a, b}));
  EXPECT_TRUE(Passes(ps, CreateEvent{a}));
  EXPECT_TRUE(Passes({ResourceVersionChangedPredicate()}, UpdateEvent{a, b}));
  b["metadata"]["generation"] = 2;
  EXPECT_TRUE(Passes(ps, UpdateEvent{a, b}));
}

}  // namespace
}  // namespace ostrel::ctrl

// The webhook server over TLS with a certificate made for the test.
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/ctrl/webhook_server.h"

namespace ostrel::ctrl {
namespace {

TEST(WebhookServer, ServesPostHandlersOverTLS) {
  auto dir = std::filesystem::temp_directory_path() / ("webhook-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                    "subjectAltName=IP:127.0.0.1 -keyout " +
                    (dir / "tls.key").string() + " -out " + (dir / "tls.crt").string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  WebhookServer missing({"127.0.0.1", 0, (dir / "none.crt").string(), (dir / "tls.key").string()});
  EXPECT_NE(missing.Listen(), "");

  WebhookServer srv({"127.0.0.1", 0, (dir / "tls.crt").string(), (dir / "tls.key").string()});
  srv.Register("/validate", [](const HttpRequest& r) {
    HttpResponse out;
    out.content_type = "application/json";
    out.body = "{\"seen\":" + std::to_string(r.body.size()) + "}";
    return out;
  });
  ASSERT_EQ(srv.Listen(), "");
  std::stop_source stop;
  std::thread t([&] { srv.Serve(stop.get_token()); });

  httplib::SSLClient cli("127.0.0.1", srv.Port());
  cli.set_ca_cert_path((dir / "tls.crt").string().c_str());
  cli.enable_server_certificate_verification(true);
  auto res = cli.Post("/validate", "{\"a\":1}", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"seen\":7}");
  EXPECT_EQ(cli.Get("/validate")->status, 404);  // POST only

  stop.request_stop();
  t.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::ctrl
