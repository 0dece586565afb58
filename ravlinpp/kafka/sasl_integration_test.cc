// New SASL credentials against Apache Kafka's SASL_PLAINTEXT listener: a
// client built with a wrong password cannot reach the broker; once given the
// right one it can, without being made anew. Both client kinds; after Close
// the call is refused.
#include <gtest/gtest.h>

#include <functional>

#include "ravlinpp/kafka/consumer.h"
#include "ravlinpp/testing/kafka_tools.h"

namespace ravlin::cpp {
namespace {

using namespace std::chrono_literals;

ConfigMap SaslConf(const testing::SecurityBroker& b, const std::string& password) {
  return ConfigMap{{"bootstrap.servers", b.saslPlaintext},
                   {"security.protocol", "sasl_plaintext"},
                   {"sasl.mechanisms", "SCRAM-SHA-256"},
                   {"sasl.username", b.user},
                   {"sasl.password", password},
                   {"reconnect.backoff.ms", std::int64_t{100}},
                   {"reconnect.backoff.max.ms", std::int64_t{500}}};
}

struct Client {
  std::function<Result<Metadata>()> metadata;
  std::function<Status(const std::string&, const std::string&)> setCredentials;
  std::function<void()> close;
};

// Metadata within the time-out, asked again while the broker refuses.
bool MetadataWithin(const Client& c, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until)
    if (auto md = c.metadata(); md && !md->Brokers.empty()) return true;
  return false;
}

TEST(SaslIntegration, NewCredentialsLetTheClientIn) {
  if (testing::SharedBootstrap().empty() && !testing::KafkaRequired())
    GTEST_SKIP() << "no broker peers (scripts/test.sh starts them)";
  const testing::SecurityBroker* b = testing::StartSecurityBroker();
  ASSERT_NE(b, nullptr) << "test/peers/kafka/start.sh --profile security failed";

  ConfigMap consumerConf = SaslConf(*b, b->password + "x");
  (void)consumerConf.SetKey("group.id", testing::UniqueTopic("sasl-group"));
  auto con = Consumer::New(consumerConf);
  ASSERT_TRUE(con) << con.error().String();
  auto prod = Producer::New(SaslConf(*b, b->password + "x"));
  ASSERT_TRUE(prod) << prod.error().String();
  const std::vector<std::pair<std::string, Client>> clients = {
      {"consumer",
       {[&] { return (*con)->GetMetadata(nullptr, true, 1000); },
        [&](const std::string& u, const std::string& p) { return (*con)->SetSaslCredentials(u, p); },
        [&] { (void)(*con)->Close(); }}},
      {"producer",
       {[&] { return (*prod)->GetMetadata(nullptr, true, 1000); },
        [&](const std::string& u, const std::string& p) { return (*prod)->SetSaslCredentials(u, p); },
        [&] { (*prod)->Close(); }}},
  };
  for (const auto& [name, c] : clients) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(MetadataWithin(c, 3s)) << "the wrong password was taken";
    ASSERT_TRUE(c.setCredentials(b->user, b->password));
    EXPECT_TRUE(MetadataWithin(c, 30s)) << "the new credentials were not used";
    c.close();
    auto refused = c.setCredentials(b->user, b->password);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().String(), "Operation not allowed on closed client");
  }
}

}  // namespace
}  // namespace ravlin::cpp
