/*
 * Checks the response builders, the claim names, the reclaim-policy check and the migration lock
 * against an in-memory cluster. The resource under test is built in memory and handed to the check
 * through View without being stored; only namespaces, claims and volumes go into the Cluster. The
 * lock tests depend on the process environment and on the token file path, both global, so their
 * fixture sets them before each test and single tests change them afterwards.
 */
#include "webhooks/pkg/util/util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/base64/base64.h"
#include "webhooks/pkg/metadata/metadata.h"
#include "webhooks/pkg/testing/fixtures.h"

namespace ostrel::webhooks::util {
namespace {

using testing::Cluster;
using testing::Resource;

// Pins where each builder puts its text: message carries it in all three, while reason is filled
// for a denial only.
TEST(Responses, BuildersSetCodeReasonAndMessage) {
  log::Logger log;
  auto allow = AllowResponse(log, "fine");
  EXPECT_TRUE(allow.allowed);
  EXPECT_EQ(allow.code, 200);
  EXPECT_EQ(allow.reason, "");
  EXPECT_EQ(allow.message, "fine");
  EXPECT_EQ(AllowResponse(log, "").message, "");
  auto deny = DenyResponse(log, "no");
  EXPECT_FALSE(deny.allowed);
  EXPECT_EQ(deny.code, 403);
  EXPECT_EQ(deny.reason, "Forbidden");
  EXPECT_EQ(deny.message, "no");
  // The second text is for the log; the response has to show "boom".
  auto err = ErrorResponse(log, errors::New("boom"), "failed to get kafka");
  EXPECT_FALSE(err.allowed);
  EXPECT_EQ(err.code, 400);
  EXPECT_EQ(err.reason, "");
  EXPECT_EQ(err.message, "boom");
}

TEST(Responses, AdmissionResponseLetsTheErrorWin) {
  log::Logger log;
  // All four combinations are listed. The first row matters most: allowed together with an error
  // must still give 400.
  struct Case {
    bool allowed;
    bool withError;
    int code;
  } cases[] = {{true, true, 400}, {false, true, 400}, {true, false, 200}, {false, false, 403}};
  for (const auto& c : cases) {
    auto r = AdmissionResponse(log, c.allowed, "why", c.withError ? errors::New("bad") : errors::ErrorValue());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.allowed, c.code == 200);
    EXPECT_EQ(r.message, c.withError ? "bad" : "why");
  }
}

// Pins prefixes and order: the claims of one ordinal come together before the next ordinal.
// Connect has no claims even with 3 replicas.
TEST(PVCNames, PerKindAndOrdinal) {
  auto k = Resource<v1beta1::Kafka>("ops", "k", 2);
  EXPECT_EQ(GetPVCNames(View(k)), (std::vector<std::string>{"data0-k-0", "data0-k-1"}));
  auto z = Resource<v1beta1::Zookeeper>("ops", "zk", 2);
  EXPECT_EQ(GetPVCNames(View(z)), (std::vector<std::string>{"data-zk-0", "txnlog-zk-0", "data-zk-1", "txnlog-zk-1"}));
  auto q = Resource<v1beta1::QuarnDB>("ops", "q", 1);
  EXPECT_EQ(GetPVCNames(View(q)), (std::vector<std::string>{"data-q-0"}));
  auto v = Resource<v1beta1::Vigilo>("ops", "v", 1);
  EXPECT_EQ(GetPVCNames(View(v)), (std::vector<std::string>{"data0-v-0"}));
  auto c = Resource<v1beta1::KRaftController>("ops", "kr", 1);
  EXPECT_EQ(GetPVCNames(View(c)), (std::vector<std::string>{"data0-kr-0"}));
  auto connect = Resource<v1beta1::Connect>("ops", "c", 3);
  EXPECT_TRUE(GetPVCNames(View(connect)).empty());
}

TEST(ReclaimPolicy, DeleteVolumesRefuseUnlessALabelOptsOut) {
  const std::string deleteMsg =
      "one or more persistent volumes are in Delete reclaim policy. to allow request set label: "
      "ostrel-operator.webhooks.platform.ostrel.example/allow-pv-deletion";
  const std::string optedOut = std::string("kafka has label: ") + metadata::AllowPVDeletionLabel;
  // The rows also pin which label values count as true: "TRUE" and "True" opt out, "yes" and "1"
  // do not.
  struct Case {
    const char* name;
    const char* policy1;  // of data0-k-1; "" = no claim
    const char* crLabel;
    const char* nsLabel;
    bool allowed;
    std::string reason;
  } cases[] = {
      {"delete policy", "Delete", "", "", false, deleteMsg},
      {"retain policy", "Retain", "", "", true, "no persistent volumes are in Delete reclaim policy"},
      {"no claims", "", "", "", true, "no persistent volumes are in Delete reclaim policy"},
      {"label on resource", "Delete", "TRUE", "", true, optedOut},
      {"label on namespace", "Delete", "", "True", true, optedOut},
      {"label not true", "Delete", "yes", "1", false, deleteMsg},
  };
  for (const auto& c : cases) {
    Cluster cl;
    json::Value nsLabels = json::Value::object();
    // An empty string in the table leaves the label off altogether instead of setting it to "".
    if (*c.nsLabel) nsLabels[metadata::AllowPVDeletionLabel] = c.nsLabel;
    cl.Namespace("ops", nsLabels);
    // The first volume is kept in every row, so the refusal under "delete policy" shows that the
    // walk goes on past ordinal 0.
    cl.BoundClaim("ops", "data0-k-0", "Retain");
    if (*c.policy1) cl.BoundClaim("ops", "data0-k-1", c.policy1);
    // With 3 replicas data0-k-2 is looked up but never stored, so rows that walk to the end also
    // cover a missing claim.
    auto k = Resource<v1beta1::Kafka>("ops", "k", 3);
    if (*c.crLabel) k.metadata.labels[metadata::AllowPVDeletionLabel] = c.crLabel;
    Verdict v = ValidatePVsReclaimPolicy(cl.client, View(k));
    EXPECT_EQ(v.allowed, c.allowed) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
    // A refusal by policy is a plain verdict, not a failure.
    EXPECT_FALSE(v.err) << c.name;
  }
}

TEST(ReclaimPolicy, ReadFailuresOtherThanNotFoundAreErrors) {
  Cluster cl;
  cl.Namespace("ops");
  cl.BoundClaim("ops", "data0-k-0", "Delete");
  // Only reads of volumes fail, so the namespace and the claim are found first and the error must
  // come from the last step of the walk.
  cl.client.SetHook([](std::string_view verb, const kube::GroupVersionResource& r, std::string_view,
                       std::string_view) -> std::optional<kube::ApiError> {
    if (verb == "get" && r.resource == "persistentvolumes") {
      return kube::ErrorFromResponse(500, R"({"kind":"Status","message":"etcd is down","code":500})");
    }
    return std::nullopt;
  });
  // View keeps pointers into the temporary Kafka, which is valid because the temporary lives until
  // the call has returned.
  Verdict v = ValidatePVsReclaimPolicy(cl.client, View(Resource<v1beta1::Kafka>("ops", "k", 1)));
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.reason, "failed to get persistent volume reclaim policy");
  ASSERT_TRUE(v.err);
  EXPECT_NE(v.err.Text().find("etcd is down"), std::string::npos);

  Cluster none;  // no namespace object at all
  Verdict nv = ValidatePVsReclaimPolicy(none.client, View(Resource<v1beta1::Kafka>("ops", "k", 1)));
  EXPECT_EQ(nv.reason, "failed to get namespace");
  EXPECT_TRUE(nv.err);
}

// Each test gets a new fixture object and so a fresh cluster, but the environment and the token
// path outlast it.
class MigrationLock : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NAMESPACE", "operator", 1);
    setenv("OSTREL_SERVICE_ACCOUNT_NAME", "ostrel", 1);
    // A path that does not exist keeps a token on the test machine from naming an operator.
    SetServiceAccountTokenFile("/nonexistent/token");
    cl.Namespace("ops");
  }
  void TearDown() override {
    unsetenv("NAMESPACE");
    unsetenv("OSTREL_SERVICE_ACCOUNT_NAME");
  }
  // Runs the lock check for one user on a new Kafka in ops; locked sets the migration annotation
  // and optOut the label that lifts the lock.
  Verdict Check(const std::string& user, bool locked, bool optOut = false) {
    auto k = Resource<v1beta1::Kafka>("ops", "k", 3);
    if (locked) k.metadata.annotations[metadata::KRaftMigrationLockAnnotation] = "True";
    if (optOut) k.metadata.labels[metadata::AllowDuringKRaftMigrationLabel] = "true";
    ctrl::admission::UserInfo u;
    u.username = user;
    return ValidateServiceAccount(cl.client, log::Logger(), View(k), u);
  }
  Cluster cl;
};

TEST_F(MigrationLock, OnlyTheOperatorPassesWhileLocked) {
  const std::string op = "system:serviceaccount:operator:ostrel";
  EXPECT_EQ(Check("admin", false).reason, "kraft migration not in progress");
  Verdict denied = Check("admin", true);
  EXPECT_FALSE(denied.allowed);
  EXPECT_EQ(denied.reason, "kraft migration is in progress updates/deletion not allowed by other users");
  Verdict ok = Check(op, true);
  EXPECT_TRUE(ok.allowed);
  EXPECT_EQ(ok.reason, "kraft migration is in progress updates/deletion allowed by service account user");
  // The same user was refused above; the label alone makes the difference.
  Verdict skipped = Check("admin", true, true);
  EXPECT_TRUE(skipped.allowed);
  EXPECT_EQ(skipped.reason, std::string("kafka has label: ") + metadata::AllowDuringKRaftMigrationLabel);
}

TEST_F(MigrationLock, WithoutAKnownOperatorUserNobodyPasses) {
  // NAMESPACE stays set, but half a name is not used, and the token file does not exist, so the
  // operator is unknown.
  unsetenv("OSTREL_SERVICE_ACCOUNT_NAME");
  EXPECT_EQ(OperatorUserName(), "");
  EXPECT_FALSE(Check("admin", true).allowed);
  // This is the name that joining the namespace with an empty account would give; it must not
  // pass.
  EXPECT_FALSE(Check("system:serviceaccount:operator:", true).allowed);
  EXPECT_TRUE(Check("admin", false).allowed);
}

TEST_F(MigrationLock, TheTokenSubjectNamesTheOperatorWhenTheEnvironmentDoesNot) {
  unsetenv("OSTREL_SERVICE_ACCOUNT_NAME");
  // The process id keeps test runs at the same time apart.
  auto path = std::filesystem::temp_directory_path() / ("sa-token-" + std::to_string(getpid()));
  // Padding is stripped below because real tokens carry none, so this also covers decoding without
  // it.
  std::string payload = base64::Encode(R"({"iss":"k","sub":"system:serviceaccount:operator:from-token"})");
  while (!payload.empty() && payload.back() == '=') payload.pop_back();
  // Only the middle part matters to the reader. The unnamed stream is destroyed at the end of the
  // statement, which flushes and closes the file before it is read.
  std::ofstream(path) << "eyJhbGciOiJSUzI1NiJ9." << payload << ".c2ln";
  SetServiceAccountTokenFile(path.string());
  EXPECT_EQ(OperatorUserName(), "system:serviceaccount:operator:from-token");
  EXPECT_TRUE(Check("system:serviceaccount:operator:from-token", true).allowed);
  EXPECT_FALSE(Check("admin", true).allowed);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace ostrel::webhooks::util
