// New SASL credentials against Apache Kafka's SASL_PLAINTEXT listener: a
// client built with a wrong password cannot reach the broker; once given the
// right one it can, without being made anew. Both client kinds; after Close
// the call is refused. OAUTHBEARER tokens from the application: the
// refresh event asks for one, SetOAuthBearerToken lets the client in (Kafka's
// unsecured validator), a bad extension name is refused with the library's
// text.
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "ravlinpp/kafka/consumer.h"
#include "ravlinpp/testing/kafka_tools.h"

namespace ravlin::cpp {
namespace {

using namespace std::chrono_literals;

// The user name is right; only the password changes between callers. The reconnect waits stay
// between 100 and 500 ms, so a refused client tries again several times a second and picks up new
// credentials well within the test's 30 seconds.
ConfigMap SaslConf(const testing::SecurityBroker& b, const std::string& password) {
  return ConfigMap{{"bootstrap.servers", b.saslPlaintext},
                   {"security.protocol", "sasl_plaintext"},
                   {"sasl.mechanisms", "SCRAM-SHA-256"},
                   {"sasl.username", b.user},
                   {"sasl.password", password},
                   {"reconnect.backoff.ms", std::int64_t{100}},
                   {"reconnect.backoff.max.ms", std::int64_t{500}}};
}

// Lets one loop body drive a consumer and a producer alike. The functions capture the test's
// clients by reference, so an object of this type must not outlive them.
struct Client {
  std::function<Result<Metadata>()> metadata;
  std::function<Status(const std::string&, const std::string&)> setCredentials;
  std::function<void()> close;
};

// Metadata within the time-out, asked again while the broker refuses.
bool MetadataWithin(const Client& c, std::chrono::seconds limit) {
  // The limit is checked only before an ask, so a call begun just in time can overrun it by its
  // own time-out, 1000 ms for the clients here. There is no sleep between asks: the blocking call
  // sets the pace.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until)
    if (auto md = c.metadata(); md && !md->Brokers.empty()) return true;
  return false;
}

TEST(SaslIntegration, NewCredentialsLetTheClientIn) {
  // The shared broker's address only tells whether broker peers are in use; the test connects to
  // the security broker. Where Kafka is required the test goes on without it, so a missing peer
  // fails instead of skipping.
  if (testing::SharedBootstrap().empty() && !testing::KafkaRequired())
    GTEST_SKIP() << "no broker peers (scripts/test.sh starts them)";
  const testing::SecurityBroker* b = testing::StartSecurityBroker();
  ASSERT_NE(b, nullptr) << "test/peers/kafka/start.sh --profile security failed";

  // Appending a character makes a password that differs from the right one whatever that is.
  ConfigMap consumerConf = SaslConf(*b, b->password + "x");
  (void)consumerConf.SetKey("group.id", testing::UniqueTopic("sasl-group"));
  // Building a client succeeds even with the wrong password, because the broker judges credentials
  // only once a connection is made.
  auto con = Consumer::New(consumerConf);
  ASSERT_TRUE(con) << con.error().String();
  auto prod = Producer::New(SaslConf(*b, b->password + "x"));
  ASSERT_TRUE(prod) << prod.error().String();
  // Both clients exist before the loop, so the producer has been trying its wrong password for as
  // long as the consumer's turn takes.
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
    // A passing run spends the full 3 seconds here, enough for several reconnects, so a single
    // slow attempt cannot pass for a refusal.
    EXPECT_FALSE(MetadataWithin(c, 3s)) << "the wrong password was taken";
    ASSERT_TRUE(c.setCredentials(b->user, b->password));
    EXPECT_TRUE(MetadataWithin(c, 30s)) << "the new credentials were not used";
    c.close();
    // Close leaves the object alive in its owner, so calling it afterwards is valid and must give
    // an error.
    auto refused = c.setCredentials(b->user, b->password);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().String(), "Operation not allowed on closed client");
  }
}

// Base64 with the URL alphabet and no padding, the form a JWT uses. Three bytes become four
// characters ("Man" gives "TWFu"); empty input gives an empty string.
std::string Base64Url(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // The sum is on the left because size() - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Without the casts a byte above 127 could be negative where char is signed, and its sign bits
    // would overwrite the bytes before it.
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left over holds 8 bits and needs two characters: "M" is 0x4D, giving indexes 19 and
  // 16, so "TQ".
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    for (int s : {18, 12}) out += kAlphabet[(v >> s) & 63];
  } else if (i + 2 == in.size()) {
    // Two bytes left over hold 16 bits and need three characters: "Ma" gives "TWE".
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    for (int s : {18, 12, 6}) out += kAlphabet[(v >> s) & 63];
  }
  return out;
}

// An unsigned JWT, which the SASL_OAUTH listener's validator accepts.
OAuthBearerToken UnsecuredToken(const std::string& principal) {
  // One clock reading serves both the claims and the token's Expiration, so the two agree to
  // within the second lost by rounding down.
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The principal is inserted without JSON escaping, so it must contain no quote or backslash.
  std::string claims = "{\"sub\":\"" + principal + "\",\"iat\":" + std::to_string(secs) +
                       ",\"exp\":" + std::to_string(secs + 600) + "}";
  OAuthBearerToken t;
  // The last dot ends the claims part; the signature after it is empty, which matches the
  // algorithm "none".
  t.TokenValue = Base64Url("{\"alg\":\"none\"}") + "." + Base64Url(claims) + ".";
  t.Expiration = now + 600s;
  t.Principal = principal;
  // The key has letters only, as the library demands; the digit in the value is allowed.
  t.Extensions = {{"traceId", "t1"}};
  return t;
}

// Hides that a consumer hands out events through Poll and a producer through its Events channel.
// An empty result from nextEvent means that nothing came in the given time.
struct OauthClient {
  std::function<std::optional<Event>(std::chrono::milliseconds)> nextEvent;
  std::function<Result<Metadata>()> metadata;
  std::function<Status(const OAuthBearerToken&)> setToken;
  std::function<Status(const std::string&)> setFailure;
  std::function<void()> close;
};

TEST(SaslIntegration, OAuthBearerTokenFromTheApplication) {
  if (testing::SharedBootstrap().empty() && !testing::KafkaRequired())
    GTEST_SKIP() << "no broker peers (scripts/test.sh starts them)";
  const testing::SecurityBroker* b = testing::StartSecurityBroker();
  ASSERT_NE(b, nullptr) << "test/peers/kafka/start.sh --profile security failed";
  ASSERT_FALSE(b->saslOauth.empty()) << "the security profile has no OAUTHBEARER listener";
  // Builds a new map on each call, so the group.id added for the consumer does not reach the
  // producer.
  auto conf = [&] {
    return ConfigMap{{"bootstrap.servers", b->saslOauth},
                     {"security.protocol", "sasl_plaintext"},
                     {"sasl.mechanisms", "OAUTHBEARER"},
                     {"sasl.oauthbearer.config", "from-the-test"}};
  };
  ConfigMap consumerConf = conf();
  (void)consumerConf.SetKey("group.id", testing::UniqueTopic("oauth-group"));
  auto con = Consumer::New(consumerConf);
  ASSERT_TRUE(con) << con.error().String();
  auto prod = Producer::New(conf());
  ASSERT_TRUE(prod) << prod.error().String();
  const std::vector<std::pair<std::string, OauthClient>> clients = {
      {"consumer",
       {[&](std::chrono::milliseconds d) { return (*con)->Poll(static_cast<int>(d.count())); },
        [&] { return (*con)->GetMetadata(nullptr, true, 1000); },
        [&](const OAuthBearerToken& t) { return (*con)->SetOAuthBearerToken(t); },
        [&](const std::string& e) { return (*con)->SetOAuthBearerTokenFailure(e); }, [&] { (void)(*con)->Close(); }}},
      {"producer",
       {[&](std::chrono::milliseconds d) {
          // The receive status is dropped, since the loop below needs only the event and asks
          // again when there is none.
          auto [st, ev] = (*prod)->Events().ReceiveFor(d);
          return ev;
        },
        [&] { return (*prod)->GetMetadata(nullptr, true, 1000); },
        [&](const OAuthBearerToken& t) { return (*prod)->SetOAuthBearerToken(t); },
        [&](const std::string& e) { return (*prod)->SetOAuthBearerTokenFailure(e); }, [&] { (*prod)->Close(); }}},
  };
  for (const auto& [name, c] : clients) {
    SCOPED_TRACE(name);
    std::optional<OAuthBearerTokenRefresh> refresh;
    auto until = std::chrono::steady_clock::now() + 30s;
    // Other events may come before the refresh request; they are read and dropped. Waiting in
    // slices of 200 ms keeps the 30 second limit in force.
    while (!refresh && std::chrono::steady_clock::now() < until)
      if (auto ev = c.nextEvent(200ms); ev && std::holds_alternative<OAuthBearerTokenRefresh>(*ev))
        refresh = std::get<OAuthBearerTokenRefresh>(*ev);
    ASSERT_TRUE(refresh) << "no OAuthBearerTokenRefresh event";
    // The value of sasl.oauthbearer.config must come back unchanged in the event.
    EXPECT_EQ(refresh->Config, "from-the-test");

    // Valid except for its extension key, whose digit breaks the letters-only rule, so the refusal
    // can have no other cause.
    OAuthBearerToken bad = UnsecuredToken("ostrel-app");
    bad.Extensions = {{"k1", "v"}};
    auto refused = c.setToken(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Code(), RAVLIN_RESP_ERR__INVALID_ARG);
    EXPECT_EQ(refused.error().String(),
              "SASL/OAUTHBEARER extension keys must only consist of A-Z or a-z characters: k1 (1)");
    // Reported before the good token is set, so the test also shows that a declared failure does
    // not keep a later token from working.
    EXPECT_TRUE(c.setFailure("the test has no token yet"));
    ASSERT_TRUE(c.setToken(UnsecuredToken("ostrel-app")));
    // MetadataWithin calls only the metadata function; the two empty functions would throw if
    // called.
    EXPECT_TRUE(MetadataWithin({c.metadata, nullptr, nullptr}, 30s)) << "the token did not let the client in";
    c.close();
    auto closed = c.setToken(UnsecuredToken("ostrel-app"));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().String(), "Operation not allowed on closed client");
    EXPECT_FALSE(c.setFailure("x"));
  }
}

}  // namespace
}  // namespace ravlin::cpp
