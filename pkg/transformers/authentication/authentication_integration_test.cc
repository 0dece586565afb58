// The collaborator against the local API server (test/controlplane): a
// listener's and a ZooKeeper server's user Secrets get the owner reference and
// finalizer of the real resource once, a day-2 resource's Secret none, and no
// password reaches an event, annotation or error.
#include <gtest/gtest.h>


#include "api/v1beta1/types.h"
#include "pkg/k8s/typed.h"
#include "pkg/transformers/authentication/authentication.h"
#include "platform/json/json.h"
#include "pkg/transformers/secrets/testing/on_server.h"

namespace ostrel::transformers::authentication {
namespace {

namespace cred = ::ostrel::transformers::authentication::credentials;

class AuthenticationOnServer : public secrets::testing::OnServer {
 protected:
  AuthenticationOnServer() : secrets::testing::OnServer("auth") {}
};

TEST_F(AuthenticationOnServer, ReferencedSecretsAreTiedOnce) {
  const std::string pw = "Vb3-cp-unique-pw";
  Secret("plain", {{"plain-users.json", "{\"alice\":\"" + pw + "\"}"},
                   {"plain-interbroker.txt", "username=ib\npassword=" + pw}});
  Secret("zk", {{"digest-users.json", "{\"alice\":\"" + pw + "\"}"}});
  Secret("rest", {{"basic.txt", "username=u\npassword=" + pw}});
  v1beta1::Kafka kafka;
  kafka.metadata.name = "kafka";
  kafka.metadata.namespace_ = ns_;
  kafka.spec.replicas = 3;
  auto k = k8s::CreateResource(*client_, kafka);
  ASSERT_TRUE(k) << k.error().Text();
  auto a = NewWithBuiltInCredentials(*client_, *k, {}, BuiltInCredentials{"q", "i"});

  v1beta1::KafkaZkAuthentication listener;
  listener.type = "plain";
  listener.jaasConfig = v1beta1::JaaS{"plain"};
  auto r = a->KafkaServer(listener, "internal", "internal", true, false);
  ASSERT_TRUE(r) << r.error().Text();
  const auto& plain = std::get<cred::PlainAuthentication>(r->Object);
  EXPECT_EQ(plain.InterBrokerUser, "ib");
  EXPECT_NE(std::string(plain.ServerApiKeys.begin(), plain.ServerApiKeys.end()).find(pw), std::string::npos);

  v1beta1::KafkaZkAuthentication zk;
  zk.type = "digest";
  zk.jaasConfig = v1beta1::JaaS{"zk"};
  ASSERT_TRUE(a->ZookeeperServer(zk));

  for (const char* name : {"plain", "zk"}) {
    SCOPED_TRACE(name);
    auto s = Stored(name);
    EXPECT_EQ(s["metadata"]["finalizers"], json::Value::array({"secret.finalizers.platform.ostrel.example/kafka-kafka"}));
    ASSERT_EQ(s["metadata"]["ownerReferences"].size(), 1u);
    EXPECT_EQ(s["metadata"]["ownerReferences"][0]["uid"], k->metadata.uid);
    EXPECT_EQ(json::Marshal(s["metadata"]).find(pw), std::string::npos);
  }
  // A second reconcile writes nothing.
  std::string rv = Stored("plain")["metadata"]["resourceVersion"];
  ASSERT_TRUE(a->KafkaServer(listener, "internal", "internal", true, false));
  EXPECT_EQ(Stored("plain")["metadata"]["resourceVersion"], rv);

  // A day-2 resource reads its Secret without tying it.
  v1beta1::KafkaTopic topic;
  topic.metadata.name = "orders";
  topic.metadata.namespace_ = ns_;
  auto t = k8s::CreateResource(*client_, topic);
  ASSERT_TRUE(t) << t.error().Text();
  v1beta1::Day2RestClientAuthentication day2;
  day2.type = "basic";
  day2.basic = v1beta1::BasicAuthentication{};
  day2.basic->secretRef = "rest";
  auto d = NewWithBuiltInCredentials(*client_, *t, {}, BuiltInCredentials{})->Day2RestClientAuthentication(day2);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(std::get<cred::BasicAuthentication>(d->Object).Data.Password, pw);
  EXPECT_FALSE(Stored("rest")["metadata"].contains("ownerReferences"));
  EXPECT_FALSE(Stored("rest")["metadata"].contains("finalizers"));

  // No event names the password (the loaders emit none).
  auto events = client_->List(kube::Events, ns_);
  ASSERT_TRUE(events) << events.error().Text();
  for (const auto& e : events->items) EXPECT_EQ(json::Marshal(e).find(pw), std::string::npos);
}

}  // namespace
}  // namespace ostrel::transformers::authentication
