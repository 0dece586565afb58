#include "pkg/common/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/kube/fake.h"

namespace ostrel::common {
namespace {

namespace fs = std::filesystem;

class CaptureSink : public log::Sink {
 public:
  bool Enabled(int level) const override { return level <= 1; }
  void Info(const log::Entry& e) const override {
    std::lock_guard lock(mu);
    lines.emplace_back(e.message);
    for (const auto& f : *e.fields) fields += f.key + "=" + f.value.Text() + "\n";
  }
  void Error(const log::Entry& e) const override { Info(e); }
  std::shared_ptr<const log::Sink> WithValues(const log::Fields&) const override { return nullptr; }
  std::shared_ptr<const log::Sink> WithName(std::string_view) const override { return nullptr; }
  mutable std::mutex mu;
  mutable std::vector<std::string> lines;
  mutable std::string fields;  // every key/value pair logged
};

const char* kVars[] = {"NAMESPACE",
                       "OSTREL_TELEMETRY_PROXY_ENABLED",
                       "OSTREL_TELEMETRY_PROXY_CREDENTIAL_REQUIRED",
                       "VANTH_TELEMETRY_ENABLED",
                       "OPERATOR_TELEMETRY_ENABLED",
                       "OSTREL_TELEMETRY_DIRECTORY_PATH",
                       "OSTREL_TELEMETRY_SECRET_NAME",
                       "OSTREL_MANAGED_CERTS_DURATION_DAYS",
                       "OSTREL_MANAGED_CERTS_RENEW_BEFORE_DAYS",
                       "OSTREL_MANAGED_CERTS_SANS",
                       "OSTREL_MANAGED_CERTS_DIRECTORY_PATH",
                       "OSTREL_MANAGED_CERTS_SECRET_NAME",
                       "OSTREL_MANAGED_CERTS_OLD_DIRECTORY_PATH",
                       "OSTREL_MANAGED_CERTS_OLD_SECRET_NAME",
                       "DEFAULT_DAY2_WORKER",
                       "OSTREL_BUILTIN_CREDENTIALS_DIRECTORY_PATH",
                       "OSTREL_TEST_REQUEUE_SECONDS"};

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
    ::setenv("NAMESPACE", "operator-ns", 1);
    LoadProcessEnvironment();
    std::string tmpl = (fs::temp_directory_path() / "settings-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    LoadProcessEnvironment();
    fs::remove_all(dir_);
  }
  void Write(const std::string& rel, const std::string& text) {
    auto p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void PutSecret(const std::string& name, const json::Value& data) {
    client_.Put({{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", {{"name", name}, {"namespace", "operator-ns"}}},
                 {"data", data}});
  }
  log::Logger Log() { return log::Logger(log::PlatformLogger{sink_, 0}); }

  std::string dir_;
  kube::FakeClient client_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

TEST_F(Settings, ManagedCertDurations) {
  struct Case {
    const char* duration;
    const char* renew;
    std::string error;
  };
  const Case cases[] = {
      {"30", "30", ""},
      {"29", "30",
       "managedCerts.certDurationInDays 29 for managed certs should be greater than managedCerts.renewBeforeInDays 30"},
      {"abc", "30", "strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"-5", "", "managedCerts.certDurationInDays -5 for managed certs should be greater than managedCerts.renewBeforeInDays 30"},
      {"+90", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    ::setenv("OSTREL_MANAGED_CERTS_DURATION_DAYS", c.duration, 1);
    ::setenv("OSTREL_MANAGED_CERTS_RENEW_BEFORE_DAYS", c.renew, 1);
    auto r = LoadManagedCertsConfiguration(client_, Log());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  EXPECT_EQ(ManagedCerts().managedCertsDurationInDays, 90);
  EXPECT_FALSE(ManagedCerts().managedCertsEnabledAtOperatorLevel);
}

TEST_F(Settings, ManagedCertSans) {
  ::setenv("OSTREL_MANAGED_CERTS_SANS", "caf\xc3\xa9.example.com", 1);
  auto bad = LoadManagedCertsConfiguration(client_, Log());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid characters in managedCerts.sans. only first 128 ASCII characters are allowed");
  ::setenv("OSTREL_MANAGED_CERTS_SANS", "a.example.com, b.example.com", 1);
  ASSERT_TRUE(LoadManagedCertsConfiguration(client_, Log()));
  EXPECT_EQ(ManagedCerts().managedCertsSans, "a.example.com, b.example.com");
}

TEST_F(Settings, ManagedCertsDirectoryWinsOverSecret) {
  Write("ca/tls.crt", "CERT");
  Write("ca/tls.key", "KEY");
  ::setenv("OSTREL_MANAGED_CERTS_DIRECTORY_PATH", (dir_ + "/ca").c_str(), 1);
  ::setenv("OSTREL_MANAGED_CERTS_SECRET_NAME", "ca-pair", 1);
  ASSERT_TRUE(LoadManagedCertsConfiguration(client_, Log()));
  EXPECT_EQ(client_.Calls("get"), 0);
  EXPECT_TRUE(ManagedCerts().managedCertsEnabledAtOperatorLevel);
  EXPECT_EQ(ManagedCerts().managedCertsCaCertBytes, "CERT");
  EXPECT_EQ(ManagedCerts().managedCertsCaKeyAbsolutePath, dir_ + "/ca/tls.key");
  EXPECT_EQ(ManagedCerts().managedCertsCaPairSecretRef, "ca-pair");

  ::setenv("OSTREL_MANAGED_CERTS_OLD_DIRECTORY_PATH", (dir_ + "/old").c_str(), 1);
  auto old = LoadManagedCertsConfiguration(client_, Log());
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Text(), "failed to read old CA cert from DPIC: open " + dir_ +
                                    "/old/tls.crt: no such file or directory");
}

TEST_F(Settings, ManagedCertsSecret) {
  ::setenv("OSTREL_MANAGED_CERTS_SECRET_NAME", "ca-pair", 1);
  PutSecret("ca-pair", {{"tls.key", "S0VZ"}});
  auto missing = LoadManagedCertsConfiguration(client_, Log());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "managedCerts: missing required key \"tls.crt\" in secret ca-pair in namespace operator-ns");
  PutSecret("ca-pair", {{"tls.key", "S0VZ"}, {"tls.crt", ""}});
  auto empty = LoadManagedCertsConfiguration(client_, Log());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "missing ca-pair data from configured secret ca-pair");
  PutSecret("ca-pair", {{"tls.key", "S0VZ"}, {"tls.crt", "Q0VSVA=="}});
  ::setenv("OSTREL_MANAGED_CERTS_OLD_SECRET_NAME", "old-pair", 1);
  auto noOld = LoadManagedCertsConfiguration(client_, Log());
  ASSERT_FALSE(noOld);
  EXPECT_EQ(noOld.error().Text().rfind("failed to get old CA secret old-pair: ", 0), 0u) << noOld.error().Text();
  PutSecret("old-pair", {{"tls.key", "b2xk"}, {"tls.crt", "b2xk"}});
  ASSERT_TRUE(LoadManagedCertsConfiguration(client_, Log()));
  EXPECT_EQ(ManagedCerts().managedCertsCaCertBytes, "CERT");
  EXPECT_EQ(ManagedCerts().managedCertsOldCaKeyBytes, "old");
}

TEST_F(Settings, Telemetry) {
  ASSERT_TRUE(IsTelemetryEnabled(client_, Log()));
  EXPECT_EQ(sink_->lines.back(), "ostrel telemetry reporter is not enabled");

  ::setenv("OPERATOR_TELEMETRY_ENABLED", "TRUE", 1);
  auto none = IsTelemetryEnabled(client_, Log());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "telemetry reporter enabled but cannot find secretRef or directoryPath");

  ::setenv("OSTREL_TELEMETRY_SECRET_NAME", "tele", 1);
  PutSecret("tele", {{"other.txt", "eA=="}});
  auto nokey = IsTelemetryEnabled(client_, Log());
  ASSERT_FALSE(nokey);
  EXPECT_EQ(nokey.error().Text(), "ostrel operator managed telemetery secretRef tele does not contain expected key telemetry.txt");

  PutSecret("tele", {{"telemetry.txt", "YXBpLmtleT1rCg=="}});  // "api.key=k\n"
  auto nosecret = IsTelemetryEnabled(client_, Log());
  ASSERT_FALSE(nosecret);
  EXPECT_EQ(nosecret.error().Text(), "telemetery: missing required key api.secret in secreRef tele");
  EXPECT_TRUE(Telemetry().telemetryEnabledForOperator);
  EXPECT_FALSE(Telemetry().telemetryEnabledForVanth);

  ::setenv("OSTREL_TELEMETRY_PROXY_ENABLED", "true", 1);
  PutSecret("tele", {{"telemetry.txt", "YXBpLmtleT1rCmFwaS5zZWNyZXQ9cwo="}});  // api.key, api.secret
  auto noproxy = IsTelemetryEnabled(client_, Log());
  ASSERT_FALSE(noproxy);
  EXPECT_EQ(noproxy.error().Text(), "telemetery: missing required key proxy.url in secreRef tele");

  ::unsetenv("OSTREL_TELEMETRY_PROXY_ENABLED");
  ASSERT_TRUE(IsTelemetryEnabled(client_, Log()));
  EXPECT_EQ(sink_->lines.back(), "ostrel telemetry reporter is using secret");
  EXPECT_EQ(Telemetry().telemetrySecretRef, "tele");

  ::setenv("NAMESPACE", "", 1);
  LoadProcessEnvironment();
  auto nons = IsTelemetryEnabled(client_, Log());
  ASSERT_FALSE(nons);
  EXPECT_EQ(nons.error().Text(), "missing NAMESPACE env from Operator, checked deployment object");

  ::setenv("OSTREL_TELEMETRY_DIRECTORY_PATH", "/mnt/telemetry", 1);
  ASSERT_TRUE(IsTelemetryEnabled(client_, Log()));
  EXPECT_EQ(Telemetry().telemetryDirectoryPathInContainer, "/mnt/telemetry");
}

// Each setting keeps its default without its file (one warning naming the
// setting); a file's value loses one trailing line break; the values are
// never logged.
TEST_F(Settings, BuiltInCredentials) {
  ASSERT_TRUE(LoadBuiltInCredentials(Log()));
  EXPECT_EQ(DefaultKeyStorePassword(), "quietbarnlights");
  EXPECT_EQ(DefaultZookeeperQuorumPassword(), "lanternfox-amber");
  EXPECT_EQ(DefaultInternalUserPassword(), "harbour-violets");
  EXPECT_EQ(sink_->lines.size(), 3u);

  Write("creds/default-keystore-password", "s3ntinel-store\r\n");
  Write("creds/default-internal-user-password", "s3ntinel=user\n\n");
  ::setenv("OSTREL_BUILTIN_CREDENTIALS_DIRECTORY_PATH", (dir_ + "/creds").c_str(), 1);
  sink_->lines.clear();
  ASSERT_TRUE(LoadBuiltInCredentials(Log()));
  EXPECT_EQ(DefaultKeyStorePassword(), "s3ntinel-store");
  EXPECT_EQ(DefaultZookeeperQuorumPassword(), "lanternfox-amber");
  EXPECT_EQ(DefaultInternalUserPassword(), "s3ntinel=user\n");
  EXPECT_EQ(sink_->lines.size(), 3u);  // two loaded, one warning
  EXPECT_NE(sink_->fields.find("setting=DefaultZookeeperQuorumPassword"), std::string::npos);
  EXPECT_EQ(sink_->fields.find("s3ntinel"), std::string::npos);

  Write("creds/default-zookeeper-quorum-password", "\n");
  auto empty = LoadBuiltInCredentials(Log());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "built-in credential setting DefaultZookeeperQuorumPassword: file " + dir_ +
                                      "/creds/default-zookeeper-quorum-password is empty");
}

TEST_F(Settings, Day2Workers) {
  EXPECT_EQ(GetNumberOfDay2Workers(Log()), 1);
  EXPECT_TRUE(sink_->lines.empty());
  ::setenv("DEFAULT_DAY2_WORKER", "4", 1);
  EXPECT_EQ(GetNumberOfDay2Workers(Log()), 4);
  EXPECT_TRUE(sink_->lines.empty());
  for (const char* v : {"0", "-3", "many"}) {
    ::setenv("DEFAULT_DAY2_WORKER", v, 1);
    EXPECT_EQ(GetNumberOfDay2Workers(Log()), 1);
    EXPECT_EQ(sink_->lines.back(), "numDay2Workers should be a positive integer. Setting number of workers as 1.");
  }
}

// Unset, every interval is its own; set, none is longer than it; a value
// that is not a whole number of seconds from 1 to 3600 fails and keeps them.
TEST_F(Settings, TestRequeueInterval) {
  using std::chrono::seconds;
  ASSERT_TRUE(LoadTestRequeueInterval(Log()));
  EXPECT_EQ(RequeueInterval(seconds(10)), seconds(10));
  EXPECT_EQ(RequeueInterval(seconds(20)), seconds(20));
  EXPECT_TRUE(sink_->lines.empty());
  ::setenv("OSTREL_TEST_REQUEUE_SECONDS", "15", 1);
  ASSERT_TRUE(LoadTestRequeueInterval(Log()));
  EXPECT_EQ(RequeueInterval(seconds(10)), seconds(10));
  EXPECT_EQ(RequeueInterval(seconds(20)), seconds(15));
  EXPECT_EQ(RequeueInterval(seconds(300)), seconds(15));
  // A value in force is one warning that names the variable.
  EXPECT_EQ(sink_->lines, std::vector<std::string>{"requeue intervals shortened for tests"});
  EXPECT_EQ(sink_->fields, "variable=OSTREL_TEST_REQUEUE_SECONDS\natMostSeconds=15\n");
  for (const char* v : {"0", "-2", "2s", "3601", " 2"}) {
    ::setenv("OSTREL_TEST_REQUEUE_SECONDS", v, 1);
    auto bad = LoadTestRequeueInterval(Log());
    ASSERT_FALSE(bad) << v;
    EXPECT_EQ(bad.error().Text(), std::string("OSTREL_TEST_REQUEUE_SECONDS: \"") + v +
                                      "\" is not a whole number of seconds from 1 to 3600");
    EXPECT_EQ(RequeueInterval(seconds(20)), seconds(20)) << v;
  }
  ::unsetenv("OSTREL_TEST_REQUEUE_SECONDS");
  ASSERT_TRUE(LoadTestRequeueInterval(Log()));
  EXPECT_EQ(RequeueInterval(seconds(20)), seconds(20));
}

TEST_F(Settings, DPICKeys) {
  auto [rel, relErr] = GetDPICKeys("relative/dir");
  EXPECT_TRUE(rel.empty());
  EXPECT_EQ(errors::GetKind(relErr), errors::KindInputValidationError);
  EXPECT_EQ(relErr.Text(), "absolute path required");
  Write("d/tls.crt", "C");
  Write("d/notes.yaml", "x");
  Write("d/sub.pem/inner.txt", "x");
  auto [keys, err] = GetDPICKeys(dir_ + "/d");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"tls.crt", "C"}}));
  auto [none, missing] = GetDPICKeys(dir_ + "/absent");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(missing.Text(), "open " + dir_ + "/absent: no such file or directory");
}

TEST_F(Settings, BrownfieldAndFixedValues) {
  auto [absent, e1] = DetermineBrownfieldDeployment(client_, "kafka", "ns", {});
  EXPECT_FALSE(absent);
  EXPECT_FALSE(e1);
  auto [forced, e2] = DetermineBrownfieldDeployment(
      client_, "kafka", "ns", {{"platform.ostrel.example/force-brownfield-deployment", "TRUE"}});
  EXPECT_TRUE(forced);
  EXPECT_FALSE(e2);
  client_.Put({{"apiVersion", "apps/v1"}, {"kind", "StatefulSet"}, {"metadata", {{"name", "kafka"}, {"namespace", "ns"}}}});
  EXPECT_TRUE(DetermineBrownfieldDeployment(client_, "kafka", "ns", {}).first);
  client_.SetHook([](std::string_view, const kube::GroupVersionResource&, std::string_view, std::string_view)
                      -> std::optional<kube::ApiError> { return kube::ErrorFromResponse(500, "x"); });
  auto [failed, e3] = DetermineBrownfieldDeployment(client_, "kafka", "ns", {});
  EXPECT_TRUE(failed);
  EXPECT_TRUE(e3);

  EXPECT_EQ(GetFipsCiphers(), (std::vector<std::uint16_t>{0xc02f, 0xc030, 0xc02b, 0xc02c, 0x009c, 0x009d}));
  EXPECT_EQ(KafkaContainerStartingScript, "/mnt/config/kafka/bin/run");
  EXPECT_EQ(VanthToAkIbpMap().size(), 10u);
  EXPECT_EQ(VanthToAkIbpMap().at("7.9"), "3.9");
  SetOperatorVersion("1.2.3");
  EXPECT_STREQ(std::getenv("OPERATOR_VERSION"), "1.2.3");
}

}  // namespace
}  // namespace ostrel::common
