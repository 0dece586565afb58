#include "pkg/operator-runtime/roll/kafka/broker_client.h"

// Designated initializers leave members at their default initializers on
// purpose; GCC 12 warns about that.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/http/testing/pki.h"
#include "pkg/log/testing/capture.h"
#include "pkg/operator-runtime/roll/rollerror/rollerror.h"
#include "pkg/operator-runtime/roll/testing/fixtures.h"
#include "platform/base64/base64.h"
#include "platform/json/json.h"
#include "platform/kube/fake.h"

namespace ostrel::operator_runtime::roll::kafka {
namespace {

using namespace std::chrono_literals;
namespace re = rollerror;

const log::Logger kLog;

// A roll endpoint and Jolokia agent stand-in on 127.0.0.1.
class Endpoint {
 public:
  Endpoint() {
    auto answer = [this](const char* path) {
      return [this, path](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        seen_.push_back(std::string(path) + " " + req.body);
        auto it = answers_.find(path);
        if (it == answers_.end()) {
          res.status = 404;
          return;
        }
        res.status = it->second.first;
        res.set_content(it->second.second, "application/json");
      };
    };
    server_.Get("/v1/roll/status", answer("/v1/roll/status"));
    server_.Post("/v1/roll/shutdown", answer("/v1/roll/shutdown"));
    server_.Post("/jolokia/", answer("/jolokia/"));
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Endpoint() {
    server_.stop();
    thread_.join();
  }
  void Answer(const char* path, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[path] = {status, std::move(body)};
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  JolokiaMetadata Jolokia() const { return {"http", HostPort()}; }

 private:
  httplib::Server server_;
  std::mutex mu_;  // guards answers_ and seen_
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> seen_;
  int port_ = 0;
  std::thread thread_;
};

std::string Mbean(const char* mbean, const char* value) {
  return std::string(R"([{"request":{"mbean":")") + mbean + R"(","type":"read"},"value":)" + value +
         R"(,"status":200,"timestamp":1}])";
}

ClientV1 Client(std::chrono::milliseconds dial = 0ms) {
  http::Transport t;
  t.DialTimeout = dial;
  return ClientV1(kLog, http::Client(t, 5s, false));
}

std::string Reason(const errors::ErrorValue& e) { return re::ReasonOf(e); }

TEST(ClientV1, StatusEndpoint) {
  Endpoint ep;
  auto c = Client();
  ep.Answer("/v1/roll/status", 200,
            R"({"data":{"attributes":{"under_replicated_partitions":2,"controller_id":1,"broker_id":3,"broker_epoch":77}}})");
  auto s = c.QueryClusterStatus({}, ep.HostPort());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->URPs, 2);
  EXPECT_EQ(s->BrokerID, 3);
  EXPECT_EQ(s->BrokerEpoch, 77);

  const std::string url = "http://" + ep.HostPort() + "/v1/roll/status";
  struct Case {
    int status;
    const char* body;
    const char* reason;
    std::string text;
  } cases[] = {
      {200, R"({"errors":[{"title":"not a controller"}]})", "NotFound",
       "broker endpoint " + url + " reported error during status response: not a controller"},
      {503, "{}", "NotFound", "broker " + url + " failed with status code 503"},
      {200, "not json", "Invalid", "failed to parse response for status " + url},
      {200, R"({"data":{"attributes":{"broker_id":3}}})", "Invalid", "failed to parse response for status " + url},
      {200, R"({"data":{"attributes":{"under_replicated_partitions":"2","controller_id":1,"broker_id":3}}})", "Invalid",
       "failed to parse response for status " + url},
  };
  for (const auto& cs : cases) {
    ep.Answer("/v1/roll/status", cs.status, cs.body);
    auto r = c.QueryClusterStatus({}, ep.HostPort());
    ASSERT_FALSE(r) << cs.body;
    EXPECT_EQ(Reason(r.error()), cs.reason) << cs.body;
    EXPECT_EQ(r.error().Text().rfind(cs.text, 0), 0u) << r.error().Text();
  }
  // A null epoch is kept as none.
  ep.Answer("/v1/roll/status", 200,
            R"({"data":{"attributes":{"under_replicated_partitions":0,"controller_id":1,"broker_id":3,"broker_epoch":null}}})");
  EXPECT_FALSE(c.QueryClusterStatus({}, ep.HostPort())->BrokerEpoch);
}

TEST(ClientV1, ShutdownEndpoint) {
  Endpoint ep;
  auto c = Client();
  ep.Answer("/v1/roll/shutdown", 200, "ignored");
  ASSERT_TRUE(c.BeginShutdown({}, ep.HostPort(), 3, 77));
  EXPECT_EQ(ep.Seen().back(), R"(/v1/roll/shutdown {"broker_id":3,"broker_epoch":77})");
  const std::string url = "http://" + ep.HostPort() + "/v1/roll/shutdown";
  ep.Answer("/v1/roll/shutdown", 409, R"({"errors":[{"title":"URPs present"}]})");
  auto r = c.BeginShutdown({}, ep.HostPort(), 3, 77);
  ASSERT_FALSE(r);
  EXPECT_EQ(Reason(r.error()), "Conflict");
  EXPECT_EQ(r.error().Text(), "error returned for request " + url + ": URPs present");
  ep.Answer("/v1/roll/shutdown", 500, "<html>");
  r = c.BeginShutdown({}, ep.HostPort(), 3, 77);
  EXPECT_EQ(Reason(r.error()), "Invalid");
  EXPECT_EQ(r.error().Text().rfind("failed to parse respone for url " + url, 0), 0u);
  ep.Answer("/v1/roll/shutdown", 500, "{}");
  r = c.BeginShutdown({}, ep.HostPort(), 3, 77);
  EXPECT_EQ(Reason(r.error()), "NotFound");
  EXPECT_EQ(r.error().Text(), "request failed " + url + ": status code 500");
}

TEST(ClientV1, JolokiaReads) {
  Endpoint ep;
  auto c = Client();
  ep.Answer("/jolokia/", 200, Mbean("kafka.server:name=UnderReplicatedPartitions,type=ReplicaManager", R"({"Value":4})"));
  auto urps = c.QueryJolokiaURPs({}, ep.Jolokia());
  ASSERT_TRUE(urps) << urps.error().Text();
  EXPECT_EQ(*urps, 4);
  ep.Answer("/jolokia/", 200, Mbean("kafka.server:type=raft-metrics", R"({"log-end-offset":1234.9})"));
  EXPECT_EQ(*c.QueryJolokiaLogEndOffset({}, ep.Jolokia()), 1234);
  ep.Answer("/jolokia/", 200, Mbean("kafka.server:name=BrokerState,type=KafkaServer", R"({"Value":3})"));
  EXPECT_TRUE(*c.QueryBrokerStatus({}, ep.Jolokia()));
  ep.Answer("/jolokia/", 200, Mbean("kafka.server:name=BrokerState,type=KafkaServer", R"({"Value":2})"));
  EXPECT_FALSE(*c.QueryBrokerStatus({}, ep.Jolokia()));
  ep.Answer("/jolokia/", 200,
            Mbean("example.ostrel.tarsel: dir=data, service=kafka,type=VolumeMetrics", R"({"Used":18446744073709551615})"));
  EXPECT_EQ(*c.QueryJolokiaVolumeUsage({}, ep.Jolokia()), 18446744073709551615ull);

  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* reason;
  } cases[] = {
      {"a field missing", 200, Mbean("kafka.server:name=UnderReplicatedPartitions,type=ReplicaManager", "{}"), "Invalid"},
      {"a field of the wrong type", 200,
       Mbean("kafka.server:name=UnderReplicatedPartitions,type=ReplicaManager", R"({"Value":"4"})"), "Invalid"},
      {"not JSON", 200, "<html>", "Invalid"},
      {"the MBean is missing", 200,
       R"([{"request":{"mbean":"x","type":"read"},"status":404,"error":"InstanceNotFound"}])", "NotFound"},
      {"an error page, not JSON", 404, "", "Invalid"},
  };
  for (const auto& cs : cases) {
    ep.Answer("/jolokia/", cs.status, cs.body);
    auto r = c.QueryJolokiaURPs({}, ep.Jolokia());
    ASSERT_FALSE(r) << cs.name;
    EXPECT_EQ(Reason(r.error()), cs.reason) << cs.name << ": " << r.error().Text();
  }
  ep.Answer("/jolokia/", 200, std::string(2 << 20, ' '));
  EXPECT_EQ(Reason(c.QueryJolokiaURPs({}, ep.Jolokia()).error()), "Invalid");
}

TEST(ClientV1, NetworkFailures) {
  std::string refused;
  {
    Endpoint gone;
    refused = gone.HostPort();
  }
  auto c = Client();
  auto r = c.QueryJolokiaURPs({}, {"http", refused});
  ASSERT_FALSE(r);
  EXPECT_EQ(Reason(r.error()), "Unsupported");
  EXPECT_EQ(r.error().Text().rfind("failed URP query to " + refused, 0), 0u) << r.error().Text();
  EXPECT_EQ(Reason(c.QueryClusterStatus({}, refused).error()), "Unsupported");
  // A cancelled request has no socket failure: NotFound.
  std::stop_source stop;
  stop.request_stop();
  Context cancelled;
  cancelled.Stop = stop.get_token();
  EXPECT_EQ(Reason(c.QueryJolokiaURPs(cancelled, {"http", refused}).error()), "NotFound");
}

// ---------------------------------------------------------------------------
// One pod, over a scripted RollClient.

class FakeRollClient final : public RollClient {
 public:
  std::function<errors::Result<BrokerStatus>(const std::string&)> status = [](const std::string&) {
    return BrokerStatus{0, 0, 0, 1};
  };
  std::function<errors::Result<std::int64_t>(const JolokiaMetadata&)> urps = [](const JolokiaMetadata&) {
    return std::int64_t{0};
  };
  mutable std::mutex mu;  // guards calls
  mutable std::vector<std::string> calls;

  void Call(std::string c) const {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  errors::Status BeginShutdown(const Context&, const std::string& hp, std::int64_t id, std::int64_t epoch) const override {
    Call("shutdown " + hp + " " + std::to_string(id) + " " + std::to_string(epoch));
    return {};
  }
  errors::Result<bool> QueryBrokerStatus(const Context&, const JolokiaMetadata& md) const override {
    Call("state " + md.hostPort);
    return true;
  }
  errors::Result<BrokerStatus> QueryClusterStatus(const Context&, const std::string& hp) const override {
    Call("status " + hp);
    return status(hp);
  }
  errors::Result<std::int64_t> QueryJolokiaLogEndOffset(const Context&, const JolokiaMetadata& md) const override {
    Call("leo " + md.hostPort);
    return 0;
  }
  errors::Result<std::int64_t> QueryJolokiaURPs(const Context&, const JolokiaMetadata& md) const override {
    Call("urps " + md.protocol + "://" + md.hostPort);
    return urps(md);
  }
  errors::Result<std::uint64_t> QueryJolokiaVolumeUsage(const Context&, const JolokiaMetadata&) const override {
    return 0;
  }
};

struct PodSpec {
  std::string name = "kafka-0";
  bool restInternal = false, jolokia = true, preStop = false;
  std::string securityType;
};

json::Value BrokerPod(const PodSpec& s) {
  json::Value ports = json::Value::array();
  if (s.restInternal) ports.push_back({{"name", "rest-internal"}, {"containerPort", 8090}});
  if (s.jolokia) ports.push_back({{"name", "jolokia"}, {"containerPort", 7777}});
  json::Value kafka = {{"name", "kafka"}, {"ports", ports}};
  if (s.preStop) kafka["lifecycle"] = {{"preStop", {{"exec", {{"command", {"/bin/stop"}}}}}}};
  json::Value env = json::Value::array();
  if (!s.securityType.empty()) env.push_back({{"name", "JOLOKIA_SECURITY_TYPE"}, {"value", s.securityType}});
  return {{"metadata", {{"name", s.name}, {"namespace", "ns"}}},
          {"spec", {{"containers", {{{"name", "init"}, {"env", env}}, kafka}}}}};
}

KafkaBrokerClient Broker(const FakeRollClient& rc, const PodSpec& s, bool disablePreCheck = false) {
  return KafkaBrokerClient(kLog, rc, BrokerPod(s), "", disablePreCheck);
}

TEST(KafkaBrokerClient, Addresses) {
  FakeRollClient rc;
  auto b = Broker(rc, {.name = "kafka-3", .securityType = "mtls"});
  EXPECT_EQ(b.PodOrdinal(), 3);
  auto [md, err] = b.GetJolokiaMetadata();
  EXPECT_FALSE(err);
  EXPECT_EQ(md, (JolokiaMetadata{"https", "kafka-3.kafka.ns.svc.cluster.local:7777"}));
  auto noPort = Broker(rc, {.jolokia = false});
  auto [md2, err2] = noPort.GetJolokiaMetadata();
  EXPECT_EQ(md2.hostPort, "");
  EXPECT_EQ(err2.Text(), "failed to find hostPort for port 'jolokia'");
  KafkaBrokerClient other(kLog, rc, BrokerPod({}), "example.org", false);
  EXPECT_EQ(other.GetJolokiaMetadata().first.hostPort, "kafka-0.kafka.ns.svc.example.org:7777");
}

TEST(KafkaBrokerClient, RollWithoutTheInternalEndpoint) {
  FakeRollClient rc;
  ASSERT_TRUE(Broker(rc, {}).Roll({}));
  ASSERT_TRUE(Broker(rc, {.restInternal = true, .preStop = true}).Roll({}));  // the pod's own hook shuts it down
  EXPECT_TRUE(rc.calls.empty());
  EXPECT_EQ(*Broker(rc, {.restInternal = true, .preStop = true}).QueryURPs({}), 0);
  EXPECT_EQ(rc.calls, (std::vector<std::string>{"urps http://kafka-0.kafka.ns.svc.cluster.local:7777"}));
}

TEST(KafkaBrokerClient, ControlledShutdown) {
  FakeRollClient rc;
  rc.status = [](const std::string&) { return BrokerStatus{0, 1, 2, 55}; };
  ASSERT_TRUE(Broker(rc, {.name = "kafka-2", .restInternal = true}).Roll({}));
  EXPECT_EQ(rc.calls.back(), "shutdown kafka-2.kafka.ns.svc.cluster.local:8090 2 55");

  struct Case {
    const char* name;
    BrokerStatus status;
    bool disablePreCheck;
    const char* reason;
    std::string text;
  } cases[] = {
      {"no epoch", {0, 1, 3, std::nullopt}, false, "Ineligible",
       "broker 3 ineligible for roll due to broker epoch was nil for broker 3"},
      {"URPs", {2, 1, 3, 9}, false, "Ineligible", "broker 3 ineligible for roll due to 2 URPs are present for broker 3"},
      {"another broker id", {0, 1, 103, 9}, false, "Conflict",
       "brokerID diverged, broker 3 reported broker id 103 when queried"},
  };
  for (const auto& c : cases) {
    FakeRollClient one;
    one.status = [&](const std::string&) { return c.status; };
    auto r = Broker(one, {.name = "kafka-3", .restInternal = true}, c.disablePreCheck).Roll({});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(Reason(r.error()), c.reason);
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(one.calls.size(), 1u) << "no shutdown request";
  }
  FakeRollClient urps;
  urps.status = [](const std::string&) { return BrokerStatus{2, 1, 3, 9}; };
  ASSERT_TRUE(Broker(urps, {.name = "kafka-3", .restInternal = true}, true).Roll({}));  // pre-check disabled
  EXPECT_EQ(urps.calls.size(), 2u);
}

TEST(KafkaBrokerClient, RefusedInternalEndpoint) {
  FakeRollClient rc;
  rc.status = [](const std::string&) -> errors::Result<BrokerStatus> {
    return std::unexpected(re::New(re::Unsupported, "refused"));
  };
  rc.urps = [](const JolokiaMetadata&) { return std::int64_t{6}; };
  EXPECT_EQ(*Broker(rc, {.restInternal = true}).QueryURPs({}), 6);  // falls back to Jolokia
  auto r = Broker(rc, {.restInternal = true, .jolokia = false}).QueryURPs({});
  ASSERT_FALSE(r);
  EXPECT_EQ(Reason(r.error()), "Unsupported");
  EXPECT_EQ(Reason(Broker(rc, {.restInternal = true}).Roll({}).error()), "Unsupported");
}

TEST(KafkaBrokerClient, PodWithoutOrdinalOrEndpoints) {
  FakeRollClient rc;
  // The roll error (an event's text) is the client's own; its cause goes to
  // the operator's log.
  auto lines = std::make_shared<log::testing::CapturedLines>();
  KafkaBrokerClient bad(log::testing::CaptureLogger(lines), rc, BrokerPod({.name = "kafka"}), "", false);
  EXPECT_EQ(bad.Roll({}).error().Text(), "internal rest endpoint not found for broker -1");
  EXPECT_TRUE(lines->Has("ERROR internal rest endpoint not found for broker -1 brokerID=-1 error=failed to find kafka pod "
                         "for broker -1"));
  EXPECT_EQ(Reason(bad.Roll({}).error()), "Invalid");
  EXPECT_EQ(bad.QueryURPs({}).error().Text(), "neither a Jolokia endpoint or internal rest endpoint found for broker -1");
  auto none = Broker(rc, {.jolokia = false});
  EXPECT_EQ(Reason(none.QueryLogEndOffset({}).error()), "Invalid");
  EXPECT_EQ(none.IsBrokerRunning({}).error().Text(),
            "failed to query broker status due to missing jolokia endpoint: failed to find hostPort for port 'jolokia'");
  EXPECT_TRUE(rc.calls.empty());
}

// ---------------------------------------------------------------------------
// The HTTP client from the StatefulSet's Jolokia settings.

json::Value StsWithEnv(std::vector<std::pair<std::string, std::string>> env,
                       std::vector<std::pair<std::string, std::string>> second = {}) {
  auto list = [](const auto& e) {
    json::Value a = json::Value::array();
    for (const auto& [k, v] : e) a.push_back({{"name", k}, {"value", v}});
    return a;
  };
  return {{"apiVersion", "apps/v1"},
          {"kind", "StatefulSet"},
          {"metadata", {{"name", "kafka"}, {"namespace", "ns"}}},
          {"spec",
           {{"template",
             {{"spec", {{"containers", {{{"name", "kafka"}, {"env", list(env)}}, {{"name", "side"}, {"env", list(second)}}}}}}}}}}};
}

TEST(NewHttpClient, JolokiaSettings) {
  kube::FakeClient kc(&testing::Kinds());
  EXPECT_FALSE(NewHttpClient(StsWithEnv({}), kc, 120s)->GetTransport().TLS);
  EXPECT_EQ(NewHttpClient(StsWithEnv({{"JOLOKIA_SECURITY_TYPE", "mtls"}}), kc, 120s).error().Text(),
            "env var JOLOKIA_TLS_SECRET_NAME or JOLOKIA_TLS_DPIC must be set");
  EXPECT_EQ(NewHttpClient(StsWithEnv({{"JOLOKIA_SECURITY_TYPE", "tls"}, {"JOLOKIA_TLS_DPIC", "certs"}}), kc, 120s)
                .error()
                .Text(),
            "absolute path required");
  auto kind = NewHttpClient(StsWithEnv({{"JOLOKIA_SECURITY_TYPE", "tls"}}), kc, 120s, errors::KindKRaftMigrationJob);
  EXPECT_EQ(errors::GetKind(kind.error()), errors::KindKRaftMigrationJob);
  auto climbs = NewHttpClient(
      StsWithEnv({{"JOLOKIA_SECURITY_TYPE", "tls"}, {"JOLOKIA_TLS_DPIC", "/tmp/../../etc"}}), kc,
      120s);
  ASSERT_FALSE(climbs);
  EXPECT_EQ(climbs.error().Text(), "path \"/tmp/../../etc\" climbs above \"/\" with \"..\"");

  // The container's last declaration counts, and the first container
  // that declares a name wins over later ones.
  auto env = TemplateEnvironment(StsWithEnv({{"JOLOKIA_SECURITY_TYPE", "none"}, {"JOLOKIA_SECURITY_TYPE", "tls"}},
                                            {{"JOLOKIA_SECURITY_TYPE", "mtls"}, {"OTHER", "x"}})["spec"]["template"]);
  EXPECT_EQ(env["JOLOKIA_SECURITY_TYPE"], "tls");
  EXPECT_EQ(env["OTHER"], "x");

  // Material from a Secret and from a directory.
  const auto& pki = http::testing::ThePki();
  std::string ca = pki.ca.CertPEM(), cert = pki.client.CertPEM(), key = pki.client.KeyPEM();
  kc.Put({{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", "jolokia-tls"}, {"namespace", "ns"}}},
          {"data", {{"ca.crt", base64::Encode(ca)}, {"tls.crt", base64::Encode(cert)}, {"tls.key", base64::Encode(key)}}}});
  auto fromSecret = NewHttpClient(
      StsWithEnv({{"JOLOKIA_SECURITY_TYPE", "mtls"}, {"JOLOKIA_TLS_SECRET_NAME", "jolokia-tls"},
                  {"DISABLE_JOLOKIA_HOST_VERIFICATION", "SKIP"}}),
      kc, 120s);
  ASSERT_TRUE(fromSecret) << fromSecret.error().Text();
  EXPECT_TRUE(fromSecret->GetTransport().TLS);
  EXPECT_TRUE(fromSecret->GetTransport().InsecureSkipVerify);
  EXPECT_FALSE(NewHttpClient(StsWithEnv({{"JOLOKIA_SECURITY_TYPE", "tls"}, {"JOLOKIA_TLS_SECRET_NAME", "gone"}}), kc,
                             120s));

  auto dir = std::filesystem::temp_directory_path() / ("jolokia-dpic-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub.pem");
  for (auto [name, text] : {std::pair{"cacerts.pem", ca}, {"fullchain.pem", cert}, {"privkey.pem", key},
                            {"notes.txt", std::string("x")}})
    std::ofstream(dir / name) << text;
  auto files = ReadKeyMaterialDirectory(dir.string() + "/./");
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_EQ(files->size(), 3u);  // neither the text file nor the directory
  EXPECT_EQ((*files)["cacerts.pem"], ca);
  auto fromDir = NewHttpClient(
      StsWithEnv({{"JOLOKIA_SECURITY_TYPE", "mtls"}, {"JOLOKIA_TLS_DPIC", dir.string()}}), kc, 120s);
  EXPECT_TRUE(fromDir) << fromDir.error().Text();
  std::filesystem::remove_all(dir);
}

// The directory's path is kept under "/" by the operator's one rule
// (common::CleanPathUnder); its failures name the call and the cause in Go's
// words.
TEST(ReadKeyMaterialDirectory, PathsAndFailures) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("key-material-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "ca.crt") << "the CA";
  const std::string d = dir.string();
  struct Case {
    std::string path;
    std::string failure;  // "": reads the directory's ca.crt
    errors::Kind kind = errors::KindUnexpected;
  };
  const Case cases[] = {
      {d + "/sub/..", ""},  // a ".." that stays under "/" is cleaned away
      {d + "//./", ""},
      {"/.." + d, "path \"/.." + d + "\" climbs above \"/\" with \"..\"",
       errors::KindInputValidationError},
      {d + "/sub/../../../../../../../../x",
       "path \"" + d + "/sub/../../../../../../../../x\" climbs above \"/\" with \"..\"",
       errors::KindInputValidationError},
      {d + "/absent", "open " + d + "/absent: no such file or directory"},
      {"certs", "absolute path required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto files = ReadKeyMaterialDirectory(c.path);
    if (c.failure.empty()) {
      ASSERT_TRUE(files) << files.error().Text();
      EXPECT_EQ(*files, (std::map<std::string, std::string>{{"ca.crt", "the CA"}}));
    } else if (files) {
      ADD_FAILURE() << "read, not refused";
    } else {
      EXPECT_EQ(files.error().Text(), c.failure);
      EXPECT_EQ(errors::GetKind(files.error()), c.kind);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(NewTLSClientTransport, KeyMaterial) {
  const auto& pki = http::testing::ThePki();
  std::string cert = pki.client.CertPEM(), key = pki.client.KeyPEM();
  EXPECT_TRUE(NewTLSClientTransport(false, false, {}));  // the system's roots
  EXPECT_TRUE(NewTLSClientTransport(true, false, {{"tls.crt", cert}, {"tls.key", key}}));
  EXPECT_EQ(NewTLSClientTransport(true, false, {{"tls.key", key}}).error().Text(), "Failed to get fullchain");
  EXPECT_EQ(NewTLSClientTransport(true, false, {{"fullchain.pem", cert}, {"tls.key", key}}).error().Text(),
            "Failed to get private key");
  EXPECT_FALSE(NewTLSClientTransport(true, false, {{"tls.crt", cert}, {"tls.key", "garbage"}}));
}

}  // namespace
}  // namespace ostrel::operator_runtime::roll::kafka
