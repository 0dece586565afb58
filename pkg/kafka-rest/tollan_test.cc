/*
 * Runs the Tollan client against a local replay server and checks both the requests it received
 * and the results the client derived from the answers. Tests script a reply per method and path
 * with On, call the client, then read Requests or Last. Setting a reply again for the same method
 * and path replaces the earlier one, which lets one test walk through several answers. The fixture
 * supplies the server, an empty request context and a client builder.
 */
#include "pkg/kafka-rest/tollan.h"

#include <gtest/gtest.h>

#include "pkg/restapi/core/testing/log_capture.h"
#include "pkg/restapi/core/testing/replay_server.h"
#include "platform/base64/base64.h"

namespace ostrel::kafka_rest {
namespace {

namespace rt = ::ostrel::restapi::core::testing;
namespace cred = ::ostrel::transformers::authentication::credentials;
using tollanv1::ResourcePattern;
using tollanv1::TollanScope;

// The principal and role in this path must match the arguments the tests pass to the client, or
// the scripted replies are not hit. The scope is not part of the path; it travels in the body.
constexpr std::string_view kBinding = "/security/1.0/principals/User:alice/roles/DeveloperRead";

// Sets the Kafka cluster id alone. The expected JSON below holds just that key, so this also
// checks that unset ids are left out of the body.
TollanScope ClusterScope() {
  TollanScope s;
  s.Clusters.KafkaCluster = "k1";
  return s;
}

class TollanRestTest : public ::testing::Test {
 protected:
  // An empty endpoint stands for the fixture's server, since a default argument cannot read a
  // non-static member. A failed build is recorded with EXPECT and gives null, because ASSERT
  // macros cannot be used in a function that returns a value.
  std::unique_ptr<TollanRestClient> Client(const http::Credentials* creds = nullptr, std::string endpoint = "") {
    auto c = NewTollanRestAPI(endpoint.empty() ? server.URL() : endpoint, creds, nullptr, {});
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  static std::string Path(std::string_view rest = "") { return std::string(kBinding) + std::string(rest); }

  // GoogleTest makes a new fixture object for each test, so scripted replies and recorded requests
  // do not carry over between tests.
  rt::ReplayServer server;
  http::RequestContext ctx;
};

TEST_F(TollanRestTest, CreateAndDeleteSplitByPatterns) {
  const std::vector<ResourcePattern> patterns{{"Topic", "orders", "LITERAL"}};
  auto client = Client();
  // Both paths answer 204 for both methods, so a call sent to the wrong one would still succeed;
  // the recorded targets below tell them apart.
  for (const auto& [method, path] : {std::pair{"POST", Path()}, std::pair{"POST", Path("/bindings")},
                                     std::pair{"DELETE", Path()}, std::pair{"DELETE", Path("/bindings")}})
    server.On(method, path, rt::JSON(204, ""));
  // The order of these four calls fixes the indices into seen: create on the scope, create on
  // patterns, then the two deletions in the same order.
  ASSERT_TRUE(client->CreateRolebinding(ctx, "User:alice", "DeveloperRead", ClusterScope(), {}));
  ASSERT_TRUE(client->CreateRolebinding(ctx, "User:alice", "DeveloperRead", ClusterScope(), patterns));
  ASSERT_TRUE(client->DeleteRolebinding(ctx, "User:alice", "DeveloperRead", ClusterScope(), {}));
  ASSERT_TRUE(client->DeleteRolebinding(ctx, "User:alice", "DeveloperRead", ClusterScope(), patterns));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  const std::string scope = R"({"clusters":{"kafka-cluster":"k1"}})";
  const std::string request =
      R"({"scope":{"clusters":{"kafka-cluster":"k1"}},"resourcePatterns":[{"resourceType":"Topic","name":"orders","patternType":"LITERAL"}]})";
  EXPECT_EQ(seen[0].Target, Path());
  // The client ends its JSON bodies with a newline, so the comparison is exact to the last byte.
  EXPECT_EQ(seen[0].Body, scope + "\n");
  EXPECT_EQ(seen[1].Target, Path("/bindings"));
  EXPECT_EQ(seen[1].Body, request + "\n");
  EXPECT_EQ(seen[2].Method, "DELETE");
  EXPECT_EQ(seen[2].Body, scope + "\n");
  EXPECT_EQ(seen[3].Target, Path("/bindings"));
  EXPECT_EQ(seen[3].Body, request + "\n");
  for (const auto& r : seen) {
    EXPECT_EQ(r.Header("User-Agent"), "ostrel-operator");
    EXPECT_FALSE(r.Has("Authorization"));  // no credentials, no header
  }

  // A binding already gone is deleted; a refusal is a failed call.
  server.On("DELETE", Path(), rt::JSON(404, R"({"status_code":404,"message":"not found"})"));
  // The 404 record carries a message, yet the call succeeds: DeleteRolebinding tests for not found
  // before it looks at the error.
  EXPECT_TRUE(client->DeleteRolebinding(ctx, "User:alice", "DeveloperRead", ClusterScope(), {}));
  server.On("DELETE", Path(), rt::JSON(403, R"({"error_code":40301,"message":"denied"})"));
  auto denied = client->DeleteRolebinding(ctx, "User:alice", "DeveloperRead", ClusterScope(), {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(errors::GetKind(denied.error()), errors::KindHTTPError);
  // The number in brackets is the record's error_code, not the HTTP status 403.
  EXPECT_EQ(denied.error().Text(), "kafka rest API request failed: denied (40301)");
  // A 404 on creation is a failure like any other.
  server.On("POST", Path(), rt::JSON(404, R"({"error_code":40401,"message":"no role"})"));
  EXPECT_FALSE(client->CreateRolebinding(ctx, "User:alice", "DeveloperRead", ClusterScope(), {}));
}

TEST_F(TollanRestTest, ErrorMapping) {
  // The second error text contains the full request URL, so the expected strings need the server's
  // actual address.
  const std::string url = server.URL() + Path();
  struct Case {
    std::string name;
    rt::Reply reply;
    errors::Kind kind;
    // The first three replies are read as error records: an empty object counts, with an empty
    // message and code 0, and status_code is not taken as the code. The next three hold no record
    // and fall back to method, URL and status line. A 302 is below 400, so it counts as no error
    // answer and gets the unexpected kind.
    std::string text;
  } cases[] = {
      {"the service's error record", rt::JSON(409, R"({"error_code":40901,"message":"exists"})"), errors::KindHTTPError,
       "kafka rest API request failed: exists (40901)"},
      {"an empty object", rt::JSON(400, "{}"), errors::KindHTTPError, "kafka rest API request failed:  (0)"},
      {"problem+json", rt::Text(400, R"({"status_code":400,"message":"bad"})", "application/problem+json"),
       errors::KindHTTPError, "kafka rest API request failed: bad (0)"},
      {"an HTML page", rt::Text(503, "<html>down</html>", "text/html"), errors::KindHTTPError,
       "Kafka REST request failed: POST " + url + ": 503 Service Unavailable"},
      {"an array", rt::JSON(500, "[]"), errors::KindHTTPError,
       "Kafka REST request failed: POST " + url + ": 500 Internal Server Error"},
      {"an empty body", rt::JSON(401, ""), errors::KindHTTPError,
       "Kafka REST request failed: POST " + url + ": 401 Unauthorized"},
      {"a redirect without a record", rt::Text(302, "moved"), errors::KindUnexpected, "undefined response type"},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the reply of the previous case; one client serves the whole table because it keeps
    // no state between calls.
    server.On("POST", Path(), c.reply);
    auto r = client->CreateRolebinding(ctx, "User:alice", "DeveloperRead", ClusterScope(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::GetKind(r.error()), c.kind);
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // A closed port: the base path first.
  std::string closed = [] {
    // The server is destroyed when the lambda returns, while its URL is copied out first. The
    // address was therefore valid a moment ago and now has no listener.
    rt::ReplayServer gone;
    return gone.URL();
  }();
  auto refused = Client(nullptr, closed)->GetKafkaClusterId(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::GetKind(refused.error()), errors::KindHTTPError);
  // Just the prefix is compared, since the text after it is the cause given by the transport and
  // can differ between systems.
  EXPECT_TRUE(refused.error().Text().starts_with(closed + " ")) << refused.error().Text();
}

TEST_F(TollanRestTest, IsRolebindingAvailable) {
  const std::string resources = Path("/resources");
  const std::string roleNames = "/security/1.0/lookup/principals/User:alice/roleNames";
  // The service's answer for the whole table: the role is bound on one Group and one Topic
  // pattern. Each case varies only what the caller asks for.
  const std::string held = R"([{"resourceType":"Group","name":"g","patternType":"LITERAL"},)"
                           R"({"resourceType":"Topic","name":"orders","patternType":"PREFIXED"}])";
  server.On("POST", resources, rt::JSON(200, held));
  struct Case {
    std::string name;
    std::vector<ResourcePattern> want;
    bool available;
  } cases[] = {
      {"all held, in another order, among others", {{"Topic", "orders", "PREFIXED"}}, true},
      {"two held", {{"Topic", "orders", "PREFIXED"}, {"Group", "g", "LITERAL"}}, true},
      {"the pattern type differs in case", {{"Topic", "orders", "prefixed"}}, false},
      {"one missing", {{"Topic", "orders", "PREFIXED"}, {"Topic", "x", "LITERAL"}}, false},
  };
  auto client = Client();
  for (const auto& c : cases) {
    auto r = client->IsRolebindingAvailable(ctx, "User:alice", "DeveloperRead", ClusterScope(), c.want);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.available) << c.name;
  }
  // An empty pattern list takes the other branch, which asks for the principal's role names in the
  // scope. The role is found in second place, and the lower-case spelling does not match.
  server.On("POST", roleNames, rt::JSON(200, R"(["ResourceOwner","DeveloperRead"])"));
  EXPECT_EQ(client->IsRolebindingAvailable(ctx, "User:alice", "DeveloperRead", ClusterScope(), {}), true);
  EXPECT_EQ(client->IsRolebindingAvailable(ctx, "User:alice", "developerread", ClusterScope(), {}), false);
  server.On("POST", roleNames, rt::JSON(200, "[]"));
  EXPECT_EQ(client->IsRolebindingAvailable(ctx, "User:alice", "DeveloperRead", ClusterScope(), {}), false);
  // Unlike a deletion, a lookup treats 404 as a failed call, so the caller does not mistake it for
  // a role that is not held.
  server.On("POST", roleNames, rt::JSON(404, R"({"error_code":404,"message":"no"})"));
  auto failed = client->IsRolebindingAvailable(ctx, "User:alice", "DeveloperRead", ClusterScope(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(errors::GetKind(failed.error()), errors::KindHTTPError);
}

TEST_F(TollanRestTest, ClusterIdIsTrimmedAndUnquoted) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"abc-123", "abc-123"},
      {"abc-123\n", "abc-123"},
      {"\"abc-123\"", "abc-123"},
      {"  \"abc-123\"\r\n", "abc-123"},
      {"\"a\\u002db\"", "a-b"},
      {"\"unterminated", "\"unterminated"},
      {"\"", "\""},
      {"", ""},
  };
  auto client = Client();
  for (const auto& c : cases) {
    server.On("GET", "/security/1.0/metadataClusterId", rt::Text(200, c.body));
    auto id = client->GetKafkaClusterId(ctx);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, c.want) << c.body;
  }
  // An error status is checked before the body is read as an id, so "down" is not returned as one.
  server.On("GET", "/security/1.0/metadataClusterId", rt::Text(500, "down"));
  auto r = client->GetKafkaClusterId(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "Kafka REST request failed: GET " + server.URL() + "/security/1.0/metadataClusterId: 500 Internal Server Error");
}

TEST_F(TollanRestTest, CredentialsAndLogs) {
  rt::LogCapture logs;
  http::Credentials basic{cred::BasicCredential{"alice", "pa55word"}, "basicCredentials"};
  server.On("GET", "/security/1.0/metadataClusterId", rt::Text(200, "k1"));
  auto c = NewTollanRestAPI(server.URL(), &basic, nullptr, logs.Logger());
  ASSERT_TRUE((*c)->GetKafkaClusterId(ctx));
  // Comparing the whole list of values also proves that the header was sent once.
  EXPECT_EQ(server.Last().Values("Authorization"), std::vector<std::string>{"Basic " + base64::Encode("alice:pa55word")});
  // A failing call is needed here because the error path is what writes the restError entry looked
  // for below.
  server.On("POST", Path(), rt::JSON(401, R"({"error_code":401,"message":"unauthorized"})"));
  EXPECT_FALSE((*c)->CreateRolebinding(ctx, "User:alice", "DeveloperRead", ClusterScope(), {}));

  // The same server also issues tokens, so it can count them.
  server.TokenEndpoint("/token", {"client", "cl1ent-s3cret"});
  cred::OAuthRestAuthentication o;
  o.OAuthSettings.TokenEndpointUri = server.URL() + "/token";
  o.ClientCredential = cred::OAuthClientCredential{"client", "cl1ent-s3cret"};
  http::Credentials oauth{o, "oauthCredentials"};
  c = NewTollanRestAPI(server.URL(), &oauth, nullptr, logs.Logger());
  ASSERT_TRUE((*c)->GetKafkaClusterId(ctx));
  // The 401 reply set above still applies, so the error path now also runs with a bearer token in
  // play.
  EXPECT_FALSE((*c)->CreateRolebinding(ctx, "User:alice", "DeveloperRead", ClusterScope(), {}));
  EXPECT_EQ(server.TokensIssued(), 2);  // one token per operation
  EXPECT_EQ(server.Last().Header("Authorization"), "Bearer tok-2");

  // Guards the next check: with an empty log, the search for secrets would pass without proving
  // anything.
  EXPECT_EQ(logs.FindAny({"restError"}), "restError") << "the test logs at all";
  // The encoded forms are searched too, because a Basic header carries the password in base64 and
  // a search for the plain text would miss it.
  EXPECT_EQ(logs.FindAny({"pa55word", "cl1ent-s3cret", "tok-", base64::Encode("alice:pa55word"),
                          base64::Encode("client:cl1ent-s3cret")}),
            "")
      << logs.Text();
}

}  // namespace
}  // namespace ostrel::kafka_rest
