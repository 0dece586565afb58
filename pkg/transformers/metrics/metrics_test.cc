/*
 * Exercises the metrics collaborator against an in-memory Kubernetes client, a fake TLS
 * collaborator and a captured log. The fixture holds those three, and each call to Collaborator()
 * wraps them in a new instance, so a test can change a Secret between two calls and see the next
 * one react. Some tests enter through ConfigureMetrics to cover how the endpoint sections depend
 * on one another; others call a single Configure method to pin its paths, Secret names and error
 * texts. Errors are compared by exact text and by kind.
 */
#include "pkg/transformers/metrics/metrics.h"

#include <gtest/gtest.h>

#include "pkg/log/testing/capture.h"
#include "pkg/transformers/testing/fakes.h"
#include "platform/base64/base64.h"
#include "platform/kube/fake.h"

namespace ostrel::transformers::metrics {
namespace {

// The client, TLS fake and log live as long as the fixture, so counters and captured lines add up
// over several calls within a test.
class MetricsTest : public ::testing::Test {
 protected:
  // The name "kafka-a" is what shows up as the suffix of the generated Secret names, as in
  // "jmx-access-kafka-a".
  MetricsTest() {
    kube::ObjectMeta meta;
    meta.name = "kafka-a";
    meta.namespace_ = "ns";
    meta.uid = "uid-1";
    resource_ = secrets::Resource("platform.ostrel.example/v1beta1", "Kafka", meta);
  }

  // Stores a Secret in the fake client with its values in base64, the form in which the Kubernetes
  // API carries Secret data. Storing the same name again replaces the whole object: after a second
  // call with only "other", the earlier "jmx" key is gone.
  void Secret(const std::string& name, const std::map<std::string, std::string>& data) {
    json::Value d = json::Value::object();
    for (const auto& [k, v] : data) d[k] = base64::Encode(v);
    client_.Put({{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", name}, {"namespace", "ns"}}},
                 {"data", d}});
  }

  // Takes the current resource_ by value but shares the client, the TLS fake and the log lines
  // with the other instances made in the same test.
  metrics Collaborator() { return metrics(client_, resource_, log::testing::CaptureLogger(lines_), tls_); }

  kube::FakeClient client_;
  secrets::Resource resource_;
  std::shared_ptr<testing::FakeTLS> tls_ = std::make_shared<testing::FakeTLS>();
  std::shared_ptr<log::testing::CapturedLines> lines_ = std::make_shared<log::testing::CapturedLines>();
};

// An absent section must return before any work: the TLS fake counts no client call and the
// Jolokia warning, which a present section without access control brings, is not logged.
TEST_F(MetricsTest, NoSectionNoSettingsNoLog) {
  auto m = Collaborator().ConfigureMetrics(std::nullopt, tf::TLSConfig{});
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->JMX.TLS.Enabled);
  EXPECT_FALSE(m->Jolokia.AccessControl.Enabled);
  EXPECT_FALSE(m->JMX.Authentication.Enabled);
  EXPECT_EQ(tls_->clientCalls, 0);
  EXPECT_EQ(lines_->Take(), std::vector<std::string>{});
}

// Walks one section from mTLS without TLS, through TLS present but disabled, to TLS enabled, where
// the same Secret and the mTLS flag must reach the three endpoints.
TEST_F(MetricsTest, EndpointsShareTLSAndMTLS) {
  v1beta1::Metrics section;
  section.authentication = v1beta1::MetricsAuthentication{"mtls"};
  auto r = Collaborator().ConfigureMetrics(section, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tls must be set to enable mtls");
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);
  section.tls.emplace();
  r = Collaborator().ConfigureMetrics(section, {});
  ASSERT_FALSE(r);  // present but not enabled

  section.tls->enabled = true;
  section.tls->secretRef = "metrics-tls";
  // The Prometheus filters are set along with TLS to show that the shared endpoint settings do not
  // displace the endpoint's own fields.
  section.prometheus.emplace();
  section.prometheus->blacklist = {"kafka_a"};
  section.prometheus->whitelist = {"kafka_b"};
  r = Collaborator().ConfigureMetrics(section, {});
  ASSERT_TRUE(r) << r.error().Text();
  // The three configs are different types with a common base; the casts give the braced list one
  // element type so the loop can check them alike.
  for (const tf::MetricsEndpointConfig* e :
       {static_cast<const tf::MetricsEndpointConfig*>(&r->JMX), static_cast<const tf::MetricsEndpointConfig*>(&r->Jolokia),
        static_cast<const tf::MetricsEndpointConfig*>(&r->Prometheus)}) {
    EXPECT_TRUE(e->MTLS);
    EXPECT_EQ(e->TLS.SecretName, "metrics-tls");
  }
  EXPECT_EQ(r->Prometheus.Blacklist, std::vector<std::string>{"kafka_a"});
  // No Jolokia section was given, which counts as access control not enabled and draws a warning
  // instead of an error.
  EXPECT_TRUE(lines_->Has(
      "WARN Jolokia Access Control is not enabled. Please consider enabling it for enhanced security"));

  // The TLS fake answers this name with a certificate error, and its kind must survive the way up
  // through ConfigureMetrics.
  section.tls->secretRef = "broken";
  r = Collaborator().ConfigureMetrics(section, {});
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindCertificateIssue);  // the TLS collaborator's error as it is
}

// Goes through the sources of the policy file in turn: neither set gives the generated default
// Secret, a directory or a Secret gives that source, and both together are refused.
TEST_F(MetricsTest, JolokiaAccessControl) {
  v1beta1::JolokiaAccessControl ac;
  ac.enabled = true;
  auto d = Collaborator().ConfigureJolokiaAccessControl(ac);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->LoadType, "default");
  EXPECT_EQ(d->SecretName, "jolokia-access-control-kafka-a");
  EXPECT_EQ(d->MountPath, "/mnt/secrets/jolokia-access-control-kafka-a");
  EXPECT_EQ(d->FileAbsolutePath, "/mnt/secrets/jolokia-access-control-kafka-a/jolokia-access-control.xml");
  EXPECT_TRUE(lines_->Has("INFO JolokiaAccessControl is enabled via type=default"));

  // With a directory the file is already in the container, so the path is the directory plus the
  // fixed file name and no Secret is named.
  ac.directoryPathInContainer = "/etc/jolokia";
  d = Collaborator().ConfigureJolokiaAccessControl(ac);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->LoadType, "directoryPathInContainer");
  EXPECT_EQ(d->FileAbsolutePath, "/etc/jolokia/jolokia-access-control.xml");
  EXPECT_EQ(d->SecretName, "");

  // The directory is still set from the step before, so adding a Secret makes the choice
  // ambiguous.
  ac.secretRef = "policy";
  auto both = Collaborator().ConfigureJolokiaAccessControl(ac);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text(), "both directoryPath and secretRef are set in jolokiaAccessControl");
  EXPECT_EQ(errors::GetKind(both.error()), errors::KindUnexpected);

  // Clearing the directory leaves the Secret as the one source. It exists but lacks the expected
  // file name as a key, which is a different failure from the Secret being absent.
  ac.directoryPathInContainer.clear();
  Secret("policy", {{"other.xml", "<x/>"}});
  auto missing = Collaborator().ConfigureJolokiaAccessControl(ac);
  EXPECT_EQ(missing.error().Text(), "could not find key jolokia-access-control.xml in secret policy");
  // Replaces the Secret with one holding the right key. A user's policy Secret is mounted under
  // its own name, not under one derived from the resource.
  Secret("policy", {{"jolokia-access-control.xml", "<restrict/>"}});
  d = Collaborator().ConfigureJolokiaAccessControl(ac);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->MountPath, "/mnt/secrets/policy");
  EXPECT_EQ(d->SecretName, "policy");
  ac.secretRef = "absent";
  EXPECT_EQ(errors::GetKind(Collaborator().ConfigureJolokiaAccessControl(ac).error()), errors::KindK8sSecretIssue);
}

// Password and access entries come from one "jmx" document in a user's Secret. The test starts
// with a document lacking "access", then completes it, then tries malformed ones.
TEST_F(MetricsTest, JMXFromAUserSecret) {
  v1beta1::Metrics section;
  section.jmx.emplace();
  // The members are directory, then Secret name; the access control below has its enabled flag in
  // front of the same two.
  section.jmx->authentication = v1beta1::JMXAuthentication{"", "jmx-users"};
  section.jmx->accessControl = v1beta1::JMXAccessControl{true, "", "jmx-users"};
  Secret("jmx-users", {{"jmx", "PASSWORD: monitor s3cret\n"}});  // no "access"
  auto r = Collaborator().ConfigureMetrics(section, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "secret jmx-users key 'jmx' must contain a non-empty 'access' field");
  // Authentication alone succeeds, with the member found in any case.
  auto auth = Collaborator().ConfigureJMXAuthentication(*section.jmx->authentication);
  ASSERT_TRUE(auth) << auth.error().Text();
  EXPECT_EQ(auth->SecretName, "jmx-password-kafka-a");
  EXPECT_EQ(auth->MountPath, "/mnt/secrets/jmx-password-kafka-a");
  EXPECT_EQ(auth->PasswordFilePath, "/opt/ostrelinc/etc/kafka/jmxremote.password");
  // The copied entry is keyed by the file name and holds the 14 bytes of "monitor s3cret": the
  // YAML line break after the value is not part of it.
  EXPECT_EQ(auth->InternalSecretData.at("jmxremote.password"), (tf::Bytes{'m', 'o', 'n', 'i', 't', 'o', 'r', ' ', 's', '3', 'c', 'r', 'e', 't'}));

  // The same members written as JSON are accepted by the same decoder.
  Secret("jmx-users", {{"jmx", R"({"password":"monitor s3cret","access":"monitor readonly"})"}});
  r = Collaborator().ConfigureMetrics(section, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->JMX.AccessControl.SecretName, "jmx-access-kafka-a");
  EXPECT_EQ(r->JMX.AccessControl.FileAbsolutePath, "/opt/ostrelinc/etc/kafka/jmxremote.access");
  EXPECT_EQ(r->JMX.AccessControl.LoadType, "secret");

  // One case for a missing member, one for a member of the wrong type and one for a document that
  // is not a mapping. The texts are compared in full, so a change in the decoder's wording fails
  // here.
  struct Case {
    const char* jmx;
    const char* err;
  } bad[] = {
      {"access: x\n", "secret jmx-users key 'jmx' must contain a non-empty 'password' field"},
      {"password: [1, 2]\n",
       "secret jmx-users key 'jmx' contains invalid YAML: json: cannot unmarshal array into Go struct field "
       "JMXSecretData.password of type string"},
      {"just text", "secret jmx-users key 'jmx' contains invalid YAML: json: cannot unmarshal string into Go value of type JMXSecretData"},
  };
  for (const auto& c : bad) {
    Secret("jmx-users", {{"jmx", c.jmx}});
    auto e = Collaborator().ConfigureJMXAuthentication(*section.jmx->authentication);
    ASSERT_FALSE(e) << c.jmx;
    EXPECT_EQ(e.error().Text(), c.err);
    EXPECT_EQ(errors::GetKind(e.error()), errors::KindInputValidationError);
  }
  // A Secret without the "jmx" key fails before any decoding, with a message of its own.
  Secret("jmx-users", {{"other", "x"}});
  EXPECT_EQ(Collaborator().ConfigureJMXAuthentication(*section.jmx->authentication).error().Text(),
            "secret jmx-users must contain key 'jmx'");
}

// Access control depends on authentication: without a password source it is dropped with an info
// line, not refused.
TEST_F(MetricsTest, JMXAccessControlNeedsAuthentication) {
  v1beta1::Metrics section;
  section.jmx.emplace();
  section.jmx->authentication = v1beta1::JMXAuthentication{"", ""};  // neither source
  section.jmx->accessControl = v1beta1::JMXAccessControl{true, "", ""};
  auto r = Collaborator().ConfigureMetrics(section, {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->JMX.Authentication.Enabled);
  EXPECT_FALSE(r->JMX.AccessControl.Enabled);
  EXPECT_TRUE(lines_->Has("INFO jmx.accessControl ignored: authentication is not configured"));

  // Sources may differ: the password file comes from a directory while access control, with
  // neither source set, falls back to a default in a Secret named after the resource.
  section.jmx->authentication = v1beta1::JMXAuthentication{"/etc/jmx", ""};
  r = Collaborator().ConfigureMetrics(section, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->JMX.Authentication.PasswordFilePath, "/etc/jmx/jmxremote.password");
  EXPECT_EQ(r->JMX.AccessControl.LoadType, "default");
  EXPECT_EQ(r->JMX.AccessControl.SecretName, "jmx-access-kafka-a");
  EXPECT_EQ(r->JMX.AccessControl.MountPath, "/mnt/secrets/jmx-access-kafka-a");

  // Without the leading slash the directory is refused.
  section.jmx->authentication = v1beta1::JMXAuthentication{"etc/jmx", ""};
  r = Collaborator().ConfigureMetrics(section, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "absolute path required");
  section.jmx->authentication = v1beta1::JMXAuthentication{"/a", "b"};
  EXPECT_EQ(Collaborator().ConfigureMetrics(section, {}).error().Text(),
            "both directoryPathInContainer and secretRef are set in jmx.authentication");
  // Authentication is made valid again so that the error seen next can come from access control
  // alone.
  section.jmx->authentication = v1beta1::JMXAuthentication{"/a", ""};
  section.jmx->accessControl = v1beta1::JMXAccessControl{true, "/a", "b"};
  EXPECT_EQ(Collaborator().ConfigureMetrics(section, {}).error().Text(),
            "both directoryPathInContainer and secretRef are set in jmx.accessControl");
}

}  // namespace
}  // namespace ostrel::transformers::metrics
