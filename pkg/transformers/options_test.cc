/*
 * Checks how empty option slots are filled and what counts as empty. Recording() supplies makers
 * that write each call into a Made record, so a test can compare both the resulting slots and the
 * sequence of calls that led to them. One test starts from empty options, the other from partly
 * filled ones, where the makers of the occupied slots must not run.
 */
#include "pkg/transformers/options.h"

#include <gtest/gtest.h>

#include "pkg/transformers/testing/fakes.h"
#include "platform/kube/fake.h"

namespace ostrel::transformers {
namespace {

// Makers that record what they were given.
struct Made {
  // One entry per maker call, as "tls:kafka"; the name proves which resource the maker was given.
  std::vector<std::string> order;
  // The TLS collaborator handed to the metrics maker, kept to compare it by identity with the
  // slot.
  std::shared_ptr<tls::TLS> metricsTLS;
};

// The makers hold a reference to `made`, so it must outlive the returned record.
Collaborators Recording(Made& made) {
  Collaborators c;
  c.authentication = [&](const kube::Writer&, secrets::Resource r, log::Logger) {
    made.order.push_back("authentication:" + r.metadata.name);
    return std::make_unique<testing::FakeAuthentication>(r.metadata.name);
  };
  c.authorization = [&](const kube::Writer&, secrets::Resource r, log::Logger) {
    made.order.push_back("authorization:" + r.metadata.name);
    return std::make_unique<testing::FakeAuthorization>(r.metadata.name);
  };
  c.tls = [&](const kube::Writer&, const kube::Reader&, log::Logger, secrets::Resource r) {
    made.order.push_back("tls:" + r.metadata.name);
    return std::make_unique<testing::FakeTLS>(r.metadata.name);
  };
  // This maker gets no resource, hence an entry without a name.
  c.discovery = [&](const kube::Reader& reader, const kube::Writer& client, log::Logger log) {
    made.order.push_back("discovery");
    return std::make_unique<discovery::serviceDiscoveryConfig>(reader, client, log, testing::FakeAuthenticationFactory(),
                                                               testing::FakeTLSFactory());
  };
  c.metrics = [&](const kube::Writer& client, secrets::Resource r, log::Logger log, std::shared_ptr<tls::TLS> tls) {
    made.order.push_back("metrics:" + r.metadata.name);
    made.metricsTLS = tls;
    return metrics::New(client, r, log, tls);
  };
  c.telemetry = [&](const kube::Writer& client, secrets::Resource r, log::Logger log) {
    made.order.push_back("telemetry:" + r.metadata.name);
    return telemetry::New(client, r, log);
  };
  return c;
}

secrets::Resource Kafka() {
  kube::ObjectMeta m;
  m.name = "kafka";
  m.namespace_ = "ns";
  return secrets::Resource("platform.ostrel.example/v1beta1", "Kafka", m);
}

TEST(SetDefaultOptions, FillsEmptySlotsInOrder) {
  kube::FakeClient client;
  Made made;
  // The fake client serves as both the writer and the direct reader.
  Options o = SetDefaultOptions(Kafka(), client, client, log::Logger(), Options{}, Recording(made));
  EXPECT_EQ(made.order, (std::vector<std::string>{"authentication:kafka", "authorization:kafka", "tls:kafka", "discovery",
                                                  "metrics:kafka", "telemetry:kafka"}));
  EXPECT_FALSE(IsNil(o.AuthInterface));
  EXPECT_FALSE(IsNil(o.AuthorizerInterface));
  EXPECT_FALSE(IsNil(o.DiscoveryInterface));
  EXPECT_FALSE(IsNil(o.MetricsInterface));
  EXPECT_FALSE(IsNil(o.TelemetryInterface));
  EXPECT_FALSE(IsNil(o.TLSInterface));
  EXPECT_TRUE(IsNil(o.PasswordEncoderInterface));  // never filled here
  ASSERT_FALSE(IsNil(o.ResourcesMap));
  EXPECT_TRUE(o.ResourcesMap->empty());
  EXPECT_EQ(made.metricsTLS, o.TLSInterface);  // the default metrics shares the TLS slot
}

// Fills some slots beforehand, with fakes bound to a different resource, and expects the same
// objects back.
TEST(SetDefaultOptions, KeepsWhatTheCallerGave) {
  kube::FakeClient client;
  Made made;
  Options given;
  auto tls = std::make_shared<testing::FakeTLS>("other-resource");
  auto auth = std::make_shared<testing::FakeAuthentication>("other-resource");
  given.TLSInterface = tls;
  given.AuthInterface = auth;
  given.IsBrownfieldDeployment = true;
  given.PasswordEncoderInterface = std::make_shared<testing::FakePasswordEncoder>();
  given.ResourcesMap = std::make_shared<controller_pkg::ResourcesMap>();
  (*given.ResourcesMap)[controller_pkg::K8sSecretType].push_back(json::Value{{"kind", "Secret"}});
  // Keeps the pointer for an identity check; the one entry inside would reveal a map that was
  // cleared or replaced.
  auto map = given.ResourcesMap;
  Options o = SetDefaultOptions(Kafka(), client, client, log::Logger(), given, Recording(made));
  EXPECT_EQ(o.TLSInterface, tls);
  EXPECT_EQ(o.AuthInterface, auth);  // bound to another resource, kept all the same
  EXPECT_EQ(made.metricsTLS, tls);   // the default metrics uses the caller's TLS
  EXPECT_TRUE(o.IsBrownfieldDeployment);
  EXPECT_EQ(o.ResourcesMap, map);
  EXPECT_EQ((*o.ResourcesMap)[controller_pkg::K8sSecretType].size(), 1u);
  // No authentication or TLS entry: the makers of occupied slots were not called.
  EXPECT_EQ(made.order, (std::vector<std::string>{"authorization:kafka", "discovery", "metrics:kafka", "telemetry:kafka"}));

  // A slot that holds no object is empty.
  Options nulls;
  // Built from a typed null, this pointer has a control block yet points to nothing. It must count
  // as empty, since the comparison looks at the stored pointer and not at the use count.
  nulls.TLSInterface = std::shared_ptr<tls::TLS>(static_cast<tls::TLS*>(nullptr));
  EXPECT_FALSE(IsNil(SetDefaultOptions(Kafka(), client, client, log::Logger(), nulls, Recording(made)).TLSInterface));
}

// Null is not the same as empty or zero: {}, [] and 0 are values and count as present.
TEST(IsNil, NullOnly) {
  EXPECT_TRUE(IsNil(json::Value()));
  EXPECT_FALSE(IsNil(json::Value::object()));
  EXPECT_FALSE(IsNil(json::Value::array()));
  EXPECT_FALSE(IsNil(json::Value(0)));
  EXPECT_TRUE(IsNil(static_cast<const int*>(nullptr)));
  std::shared_ptr<tls::TLS> none;
  EXPECT_TRUE(IsNil(none));
}

}  // namespace
}  // namespace ostrel::transformers
