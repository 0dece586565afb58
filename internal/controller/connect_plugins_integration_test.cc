// The Connect reconciler's plug-in listing against the Kafka Connect worker
// that test/peers/kafka/start.sh --connect starts beside the shared broker
// (scripts/test.sh does; OSTREL_CONNECT_* name it): credentials from the
// server's own user list in a Secret or a client credential file in a
// directory, the call through the Connect REST client. Without the worker
// the tests skip, unless OSTREL_REQUIRE_KAFKA=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/v1beta1/scheme.h"
#include "internal/controller/connect_rest_access.h"
#include "pkg/k8s/typed.h"
#include "pkg/transformers/vanth-components/application/testing/fakes.h"
#include "platform/base64/base64.h"
#include "platform/kube/fake.h"

namespace ostrel::controller {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ReadTrimmed(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

class ConnectPluginsOnWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = Env("OSTREL_CONNECT_URL");
    if (url_.empty()) {
      if (Env("OSTREL_REQUIRE_KAFKA") == "1") FAIL() << "no Connect worker: OSTREL_CONNECT_URL unset";
      GTEST_SKIP() << "no Connect worker (eval \"$(bash test/peers/kafka/start.sh --env --connect)\")";
    }
    user_ = Env("OSTREL_CONNECT_USER");
    password_ = ReadTrimmed(Env("OSTREL_CONNECT_PASSWORD_FILE"));
    kinds_ = kube::KindRegistry::Default();
    v1beta1::RegisterKinds(kinds_);
  }
  // A RUNNING Connect whose status names the worker, with basic
  // authentication from the Secret "c1-users".
  v1beta1::Connect Running() {
    auto cr = transformers::vanth_components::application::testing::MakeResource<v1beta1::Connect>(
        "Connect", {{"replicas", 1}, {"authentication", {{"type", "basic"}, {"basic", {{"secretRef", "c1-users"}}}}}},
        json::Value::object());
    cr.apiVersion = "platform.ostrel.example/v1beta1";
    cr.metadata.uid = "c1-uid";
    cr.status.phase = "RUNNING";
    cr.status.restConfig.internalEndpoint = url_;
    cr.status.restConfig.authenticationType = "basic";
    return cr;
  }
  void UserList(kube::FakeClient& c, const std::string& content) {
    c.Put({{"apiVersion", "v1"},
           {"kind", "Secret"},
           {"metadata", {{"name", "c1-users"}, {"namespace", "ns"}}},
           {"data", {{"basic.txt", base64::Encode(content)}}}});
  }
  std::string url_, user_, password_;
  kube::KindRegistry kinds_;
};

TEST_F(ConnectPluginsOnWorker, ListsTheFileConnectors) {
  kube::FakeClient client(&kinds_);
  UserList(client, user_ + ": " + password_ + ",admin\n");
  const transformers::tls::Factory noTLS;
  ConnectRestReaders readers{client, client, {}, noTLS};
  auto plugins = ListConnectorPlugins({}, Running(), readers, {});
  ASSERT_TRUE(plugins) << plugins.error().Text();
  bool source = false, sink = false;
  for (const auto& p : *plugins) {
    EXPECT_FALSE(p.version.empty()) << p.class_;
    if (p.class_ == "org.apache.kafka.connect.file.FileStreamSourceConnector" && p.type == "source") source = true;
    if (p.class_ == "org.apache.kafka.connect.file.FileStreamSinkConnector" && p.type == "sink") sink = true;
  }
  EXPECT_TRUE(source && sink) << plugins->size() << " plug-ins";

  // A wrong password: the worker refuses (401), the listing fails.
  UserList(client, user_ + ": wrong-" + password_ + "\n");
  auto refused = ListConnectorPlugins({}, Running(), readers, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("401"), std::string::npos) << refused.error().Text();
}

// The same credentials as a directory of the operator's own pod.
TEST_F(ConnectPluginsOnWorker, ListsWithCredentialsFromADirectory) {
  std::string dir = (std::filesystem::temp_directory_path() / "connect-users-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::ofstream(dir + "/basic.txt") << "username=" << user_ << "\npassword=" << password_ << "\n";
  auto cr = Running();
  cr.spec.authentication->basic->secretRef = "";
  cr.spec.authentication->basic->directoryPathInContainer = dir;
  kube::FakeClient client(&kinds_);
  const transformers::tls::Factory noTLS;
  ConnectRestReaders readers{client, client, {}, noTLS};
  auto plugins = ListConnectorPlugins({}, cr, readers, {});
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(plugins) << plugins.error().Text();
  EXPECT_FALSE(plugins->empty());
}

}  // namespace
}  // namespace ostrel::controller
