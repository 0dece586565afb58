#include "pkg/metrics/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "pkg/common/settings.h"
#include "platform/ctrl/metrics.h"

namespace ostrel::metrics {
namespace {

TEST(ConfigBuffer, KeyValueLines) {
  auto ok = getConfigMapFromConfigBuffer("  api.key = k1 \n\napi.secret=s=x\nflag\napi.key=k2\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["api.key"], "k2");
  EXPECT_EQ((*ok)["api.secret"], "s=x");
  EXPECT_EQ((*ok)["flag"], "");
  auto bad = getConfigMapFromConfigBuffer("api.key=\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid configuration. configurations should be of format key=value config: api.key=");
}

TEST(TelemetryProxy, VariableAndValue) {
  auto a = TelemetryProxy("https://proxy.example:3128/path", true, "us er", "p@ss:w/d");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, "HTTPS_PROXY");
  // User and password escaped; the URL's path is not carried over.
  EXPECT_EQ(a->second, "https://us%20er:p%40ss%3Aw%2Fd@proxy.example:3128");
  auto b = TelemetryProxy("http://proxy.example:3128", false, "", "");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first, "HTTP_PROXY");
  EXPECT_EQ(b->second, "http://proxy.example:3128");
  auto c = TelemetryProxy("proxy.example:3128", false, "", "");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "error parsing `proxy.url`: missing scheme (http or https)");
}

class Telemetry : public ::testing::Test {
 protected:
  void SetUp() override {
    kube::Config cfg;
    cfg.host = "http://127.0.0.1:1";  // nothing answers: reads fail and are logged
    client_ = std::move(*kube::Client::New(cfg));
    dir_ = std::filesystem::temp_directory_path() / ("telemetry-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    for (const char* v : {"OPERATOR_TELEMETRY_ENABLED", "OSTREL_TELEMETRY_DIRECTORY_PATH"}) unsetenv(v);
  }
  void Enable(const std::string& text) {
    std::ofstream(dir_ / "telemetry.txt") << text;
    setenv("OPERATOR_TELEMETRY_ENABLED", "true", 1);
    setenv("OSTREL_TELEMETRY_DIRECTORY_PATH", dir_.c_str(), 1);
    ASSERT_TRUE(common::IsTelemetryEnabled(*client_, {}));
  }
  std::unique_ptr<kube::Client> client_;
  std::filesystem::path dir_;
};

TEST_F(Telemetry, SettingsWithoutSecretFailTheStart) {
  Enable("api.key=k\n");
  auto st = InitOperatorTelemetry(*client_, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "error getting OpenTelemetry meter configuration: missing `api.secret`");
  Enable("api.key\napi.secret=s\n");
  st = InitOperatorTelemetry(*client_, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "error initializing meter provider: error creating http exporter cloud API key or API secret is empty");
}

// A settings file that cannot be read stops the start with the read's own
// cause.
TEST_F(Telemetry, UnreadableSettingsFileNamesItsCause) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> make;  // makes dir/telemetry.txt unreadable
    const char* cause;
    bool asRoot;  // fails for root too
  };
  const Case cases[] = {
      {"missing", [](const fs::path& d) { fs::create_directories(d); },
       "open %s: no such file or directory", true},
      {"a directory", [](const fs::path& d) { fs::create_directories(d / "telemetry.txt"); },
       "read %s: is a directory", true},
      {"a link to itself",
       [](const fs::path& d) {
         fs::create_directories(d);
         fs::create_symlink("telemetry.txt", d / "telemetry.txt");
       },
       "open %s: too many levels of symbolic links", true},
      {"below a file", [](const fs::path& d) { std::ofstream(d.string()) << "x"; },
       "open %s: not a directory", true},
      {"without read permission",
       [](const fs::path& d) {
         fs::create_directories(d);
         std::ofstream(d / "telemetry.txt") << "api.key=k\napi.secret=s\n";
         fs::permissions(d / "telemetry.txt", fs::perms::none);
       },
       "open %s: permission denied", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.asRoot && geteuid() == 0) continue;  // root reads a file of mode 000
    const fs::path dir = dir_ / c.name;
    c.make(dir);
    setenv("OPERATOR_TELEMETRY_ENABLED", "true", 1);
    setenv("OSTREL_TELEMETRY_DIRECTORY_PATH", dir.c_str(), 1);
    ASSERT_TRUE(common::IsTelemetryEnabled(*client_, {}));
    auto st = InitOperatorTelemetry(*client_, {});
    ASSERT_FALSE(st);
    const std::string file = dir.string() + "/telemetry.txt";
    std::string cause = c.cause;
    cause.replace(cause.find("%s"), 2, file);
    EXPECT_EQ(st.error().Text(), "error getting OpenTelemetry meter configuration: error reading " +
                                     file + ": " + cause);
  }
}

TEST_F(Telemetry, DisabledServesEveryInstrumentOnPrometheus) {
  ASSERT_TRUE(common::IsTelemetryEnabled(*client_, {}));
  ASSERT_TRUE(InitOperatorTelemetry(*client_, {}));
  LivenessProbeCounter.Add(1);
  SecretRefErrors.Add(1, {{MetricAttributeControllerKey, "Kafka"}, {MetricAttributeAppNameKey, "k"}});
  // A reconcile that began 20 s ago: in seconds, above the 15 s bucket and
  // within the 60 s one, however long this thread takes.
  const auto began = std::chrono::steady_clock::now() - std::chrono::seconds(20);
  RecordLatency(ControllerReconcileLatencyTime, began, "kafka");
  IncrementWithAllAttributes(ClusterRollsPausedCount, "ns", "sts", "kafka");
  std::string text = ctrl::metrics::Gather();
  for (const char* want :
       {"example_ostrel_tamber_ostrel_operator_liveness_probe_count_total 1",
        "example_ostrel_tamber_ostrel_operator_secret_ref_errors_total{tamber_controller_name="
        "\"Kafka\",app=\"k\"} 1",
        "example_ostrel_tamber_ostrel_operator_cluster_rolls_paused_count_total{target_namespace="
        "\"ns\",target_psc=\"sts\",controller=\"kafka\"} 1",
        "# TYPE example_ostrel_tamber_ostrel_operator_readiness_probe_count_total counter"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  const std::string bucket =
      "example_ostrel_tamber_ostrel_operator_controller_reconcile_latency_time_bucket";
  EXPECT_NE(text.find(bucket + "{tamber_controller_name=\"kafka\",le=\"15\"} 0"), std::string::npos)
      << text;
  EXPECT_NE(text.find(bucket + "{tamber_controller_name=\"kafka\",le=\"60\"} 1"), std::string::npos)
      << text;
  // The replica gauge's read fails (no API server): it observes nothing.
  EXPECT_EQ(text.find("\nexample_ostrel_tamber_ostrel_operator_replica_count "), std::string::npos);
}

TEST(RunTimeInfo, JsonKeys) {
  OperatorRunTimeInfoHandler h{"v1.30", "v0.1.0", true, {"a"}, {"kafka"}, ":7778", "/healthz", ":8080", false};
  EXPECT_EQ(h.ServeHTTP({}).body,
            "{\"k8sVersion\":\"v1.30\",\"operatorVersion\":\"v0.1.0\",\"namespaced\":true,\"namespaceList\":[\"a\"],"
            "\"controllerList\":[\"kafka\"],\"metricAddr\":\":7778\",\"healthZEndpointName\":\"/healthz\","
            "\"healthZAddr\":\":8080\",\"openShiftRoute\":false}\n");
}

}  // namespace
}  // namespace ostrel::metrics
