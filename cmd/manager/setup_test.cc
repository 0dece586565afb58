#include "cmd/manager/setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "pkg/config/common/common.h"
#include "platform/json/json.h"
#include "platform/kube/testing/fake_server.h"
#include "version.h"

namespace ostrel::manager {
namespace {

TEST(WatchedNamespaces, FlagThenEnvironmentThenAll) {
  using V = std::vector<std::string>;
  struct Case {
    std::string flag;
    std::optional<std::string> env;
    V want;
  } cases[] = {
      {"", std::nullopt, {}},
      {"a,b", "c", {"a", "b"}},
      {"", "c", {"c"}},
      {"", "", {}},
      {"a, b", std::nullopt, {"a", " b"}},  // not trimmed: " b" matches no namespace
      {"a,", std::nullopt, {"a", ""}},      // the empty name makes the cache hold all
  };
  for (const auto& c : cases) EXPECT_EQ(WatchedNamespaces(c.flag, c.env), c.want) << c.flag;
}

// The start-up against a stand-in API server, run in-process up to a failing
// step: a kubeconfig for the server in a temporary directory, and no service
// account namespace file, so leader election cannot start outside a cluster.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("manager-setup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv(kNamespaceFileEnv, (dir_ / "no-namespace").c_str(), 1);
    ::unsetenv("WATCH_NAMESPACE");
  }
  void TearDown() override {
    ::unsetenv(kNamespaceFileEnv);
    std::filesystem::remove_all(dir_);
  }

  // A kubeconfig naming the server.
  std::string Kubeconfig(const kube::testing::FakeServer& s, const std::string& file = "kubeconfig") {
    std::string path = (dir_ / file).string();
    std::ofstream(path) << "apiVersion: v1\nkind: Config\n"
                        << "clusters:\n- name: c\n  cluster:\n    server: " << s.url() << "\n"
                        << "users:\n- name: u\n  user:\n    token: tok\n"
                        << "contexts:\n- name: x\n  context:\n    cluster: c\n    user: u\n"
                        << "current-context: x\n";
    return path;
  }

  // Runs the start-up in the production log form; the exit code and the
  // error records it wrote.
  struct Outcome {
    int code = 0;
    std::vector<json::Value> errors;
    std::vector<json::Value> warnings;
  };
  static Outcome RunCaptured(std::vector<std::string> args) {
    args.insert(args.begin(), "-debug=false");
    ::testing::internal::CaptureStderr();
    Outcome out;
    out.code = manager::Run(args);
    std::istringstream lines(::testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(lines, line);) {
      auto rec = json::Parse(line);
      if (!rec || !rec->is_object()) continue;
      if (rec->value("level", "") == "ERROR") out.errors.push_back(*rec);
      if (rec->value("level", "") == "WARN") out.warnings.push_back(*rec);
    }
    return out;
  }

  std::filesystem::path dir_;
};

void ServeVersion(kube::testing::FakeServer& s, int status) {
  s.svr().Get("/version", [status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(status == 200 ? R"({"major":"1","minor":"99","gitVersion":"v1.99.7-fake"})"
                                  : R"({"kind":"Status","status":"Failure","code":500})",
                    "application/json");
  });
}

// The line of setup.cc that a record's caller ("manager/setup.cc:NN") names.
std::string SourceLine(const std::string& caller) {
  auto colon = caller.rfind(':');
  if (colon == std::string::npos || caller.substr(0, colon) != "manager/setup.cc") return "not setup.cc: " + caller;
  int want = std::atoi(caller.c_str() + colon + 1);
  std::ifstream in(OSTREL_MANAGER_SETUP_SOURCE);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n)
    if (n == want) return line;
  return "no line " + caller;
}

TEST_F(Startup, FatalRecordsNameTheFailingStep) {
  kube::testing::FakeServer broken, healthy;
  ServeVersion(broken, 500);
  ServeVersion(healthy, 200);
  const std::string brokenConfig = Kubeconfig(broken, "broken"), healthyConfig = Kubeconfig(healthy);
  struct Case {
    std::vector<std::string> args;
    std::string message;
    const char* requeue = nullptr;  // OSTREL_TEST_REQUEUE_SECONDS
  } cases[] = {
      {{"--kubeconfig", (dir_ / "missing").string()}, "failed to configure rest-client"},
      {{"--kubeconfig", brokenConfig}, "failed to get kubernetes version"},
      {{"--kubeconfig", healthyConfig}, "failed to load the test requeue interval", "soon"},
      {{"--kubeconfig", healthyConfig, "--enable-leader-election"}, "failed to start the manager"},
  };
  std::set<std::string> callers;
  for (const auto& c : cases) {
    if (c.requeue != nullptr)
      ::setenv("OSTREL_TEST_REQUEUE_SECONDS", c.requeue, 1);
    else
      ::unsetenv("OSTREL_TEST_REQUEUE_SECONDS");
    Outcome out = RunCaptured(c.args);
    ::unsetenv("OSTREL_TEST_REQUEUE_SECONDS");
    EXPECT_EQ(out.code, 1) << c.message;
    ASSERT_EQ(out.errors.size(), 1u) << c.message;
    const json::Value& rec = out.errors[0];
    EXPECT_EQ(rec.value("msg", ""), c.message);
    EXPECT_EQ(rec.value("name", ""), "setup");
    // The caller is the step's own line, the one that names its message.
    const std::string caller = rec.value("caller", "");
    EXPECT_NE(SourceLine(caller).find("\"" + c.message + "\""), std::string::npos)
        << c.message << " recorded at " << caller << ": " << SourceLine(caller);
    callers.insert(caller);
  }
  EXPECT_EQ(callers.size(), 4u);
}

// A test requeue interval in force is a warning of the start-up, before the
// manager's step.
TEST_F(Startup, TestRequeueIntervalInForceIsAWarning) {
  kube::testing::FakeServer s;
  ServeVersion(s, 200);
  ::setenv("OSTREL_TEST_REQUEUE_SECONDS", "2", 1);
  Outcome out = RunCaptured({"--kubeconfig", Kubeconfig(s), "--enable-leader-election"});
  ::unsetenv("OSTREL_TEST_REQUEUE_SECONDS");
  ASSERT_EQ(out.code, 1);  // stopped at the manager
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0].value("msg", ""), "failed to start the manager");
  std::vector<std::string> warned;  // the built-in credentials' defaults warn too
  for (const auto& w : out.warnings)
    if (w.value("name", "") == "setup" && w.contains("atMostSeconds"))
      warned.push_back(w.value("msg", "") + " " + w.value("variable", "") + "=" +
                       std::to_string(w.value("atMostSeconds", 0)));
  EXPECT_EQ(warned, std::vector<std::string>{
                        "requeue intervals shortened for tests OSTREL_TEST_REQUEUE_SECONDS=2"});
}

// The pod settings package reports the versions the start-up recorded: the
// build's operator version and the API server's git version.
TEST_F(Startup, PodSettingsCarryTheRecordedVersions) {
  kube::testing::FakeServer s;
  ServeVersion(s, 200);
  Outcome out = RunCaptured({"--kubeconfig", Kubeconfig(s), "--enable-leader-election"});
  ASSERT_EQ(out.code, 1);  // stopped after the versions, at the manager
  EXPECT_EQ(config::common::OperatorConfigs(), std::string("version=") + Version + "\nk8sVersion=v1.99.7-fake");
}

}  // namespace
}  // namespace ostrel::manager
