/*
 * Exercises the Connect REST client against an in-process replay server that answers with canned
 * replies. Each test registers its replies on the fixture's server, builds a client through the
 * fixture, calls it, and then checks one or more of the result, the exact error text, the captured
 * log and the requests the server recorded. Routes have to be registered before the call that
 * needs them. Between them the tests pin down which HTTP failures count as results, how error
 * texts are built, what reaches the log, and how credentials become headers.
 */
#include "pkg/connect-rest/connect_rest.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/restapi/core/testing/log_capture.h"
#include "pkg/restapi/core/testing/replay_server.h"
#include "platform/base64/base64.h"

namespace ostrel::connect_rest {
namespace {

namespace rt = ::ostrel::restapi::core::testing;
namespace cred = ::ostrel::transformers::authentication::credentials;

// GoogleTest builds a new fixture for each test, so routes, recorded requests and the count of
// issued tokens start afresh every time.
class ConnectRestTest : public ::testing::Test {
 protected:
  // An empty endpoint stands for the replay server. A client that cannot be built is recorded with
  // EXPECT_TRUE, because the fatal ASSERT macros work only in functions returning void; the caller
  // then gets null.
  std::unique_ptr<ConnectRestClient> Client(const http::Credentials* creds = nullptr, log::Logger log = {},
                                            std::string endpoint = "") {
    auto c = NewConnectRestClient(endpoint.empty() ? server.URL() : endpoint, creds, log, nullptr);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  // The token endpoint lives on the same server as the API, so tests can count tokens beside
  // requests. The id and secret here have to match those each test passes to TokenEndpoint.
  http::Credentials OAuth() {
    cred::OAuthRestAuthentication o;
    o.OAuthSettings.TokenEndpointUri = server.URL() + "/token";
    o.ClientCredential = cred::OAuthClientCredential{"client", "cl1ent-s3cret"};
    return {o, "oauthCredentials"};
  }

  rt::ReplayServer server;
  http::RequestContext ctx;
};

// One 404 reply is served on eight routes to show that its meaning depends on the operation: for
// reading the configuration or status and for deleting it is a normal result, while for the other
// five calls it is an error.
TEST_F(ConnectRestTest, NotFoundRules) {
  const rt::Reply gone = rt::JSON(404, R"({"error_code":404,"message":"Connector c not found"})");
  for (const auto& [method, path] :
       {std::pair{"GET", "/connectors/c/config"}, std::pair{"GET", "/connectors/c/status"}, std::pair{"DELETE", "/connectors/c/"},
        std::pair{"PUT", "/connectors/c/pause"}, std::pair{"PUT", "/connectors/c/resume"},
        std::pair{"POST", "/connectors/c/restart"}, std::pair{"POST", "/connectors/c/tasks/0/restart"},
        std::pair{"PUT", "/connectors/c/config"}})
    server.On(method, path, gone);
  rt::LogCapture logs;
  auto client = Client(nullptr, logs.Logger());
  // Two layers are checked: the outer result holds no error, and the value inside it is empty,
  // which is how an absent connector is told from a failed request.
  auto config = client->GetConnectorConfig(ctx, "c");
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_FALSE(*config);
  auto status = client->GetConnectorStatus(ctx, "c");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ConnectorStatus{});
  EXPECT_TRUE(client->DeleteConnector(ctx, "c"));
  // This check has to come before the failing calls below, since they write to the same capture.
  // FindAny gives back an empty string when none of the words occurs.
  EXPECT_EQ(logs.FindAny({"restError", "connector deleted", "get connector"}), "") << "a 404 that is a result logs nothing";
  const std::string reported = "connect Rest API request failed: Connector c not found (404)";
  for (const auto& r : {client->PauseConnector(ctx, "c"), client->ResumeConnector(ctx, "c"),
                        client->RestartConnector(ctx, "c"), client->RestartTask(ctx, "c", 0)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::GetKind(r.error()), errors::KindHTTPError);
    EXPECT_EQ(r.error().Text(), reported);
  }
  // Storing a configuration gets no exemption either, although it is the call that creates
  // connectors: its 404 comes back with the same text.
  auto put = client->CreateOrUpdateConnector(ctx, "c", {});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), reported);
}

// The text has two shapes. A JSON object as body gives its message and error_code, so code 409
// ends in "(409)" whatever the HTTP status line says; missing members count as an empty message
// and 0, which leaves two blanks in "failed:  (0)". A body of another kind, such as HTML, an array
// or nothing, gives the method, URL and HTTP status instead. The code 5000000000 does not fit in
// 32 bits, so it would come out wrong if it were narrowed.
TEST_F(ConnectRestTest, ErrorMapping) {
  const std::string url = server.URL() + "/connectors/c/pause";
  struct Case {
    std::string name;
    rt::Reply reply;
    errors::Kind kind;
    std::string text;
  } cases[] = {
      {"the workers' error record", rt::JSON(409, R"({"error_code":409,"message":"Cannot complete request momentarily due to no known leader URL, likely because a rebalance is underway."})"),
       errors::KindHTTPError, "connect Rest API request failed: Cannot complete request momentarily due to no known leader URL, likely because a rebalance is underway. (409)"},
      {"a 64-bit code", rt::JSON(400, R"({"error_code":5000000000,"message":"m"})"), errors::KindHTTPError,
       "connect Rest API request failed: m (5000000000)"},
      {"an empty object", rt::JSON(400, "{}"), errors::KindHTTPError, "connect Rest API request failed:  (0)"},
      {"an HTML page", rt::Text(500, "<html><body>Error</body></html>", "text/html"), errors::KindHTTPError,
       "connect REST request failed: PUT " + url + ": 500 Internal Server Error"},
      {"an array", rt::JSON(503, "[]"), errors::KindHTTPError, "connect REST request failed: PUT " + url + ": 503 Service Unavailable"},
      {"an empty body", rt::NoContentType(401, ""), errors::KindHTTPError,
       "connect REST request failed: PUT " + url + ": 401 Unauthorized"},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses one route, so the new reply has to take the place of the previous one.
    server.On("PUT", "/connectors/c/pause", c.reply);
    auto r = client->PauseConnector(ctx, "c");
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::GetKind(r.error()), c.kind);
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // A success body that is no status: kind 0 with the decoder's text.
  server.On("GET", "/connectors/c/status", rt::Text(200, "<html/>", "text/html"));
  auto status = client->GetConnectorStatus(ctx, "c");
  ASSERT_FALSE(status);
  EXPECT_EQ(errors::GetKind(status.error()), errors::KindUnexpected);
  // Validation failures are the Connect API client's own text, kind 0.
  server.On("PUT", "/connector-plugins/p/config/validate", rt::JSON(500, R"({"error_code":500,"message":"x"})"));
  // The reply has the same error-record form that gives KindHTTPError for a pause, yet validation
  // reports KindUnexpected.
  auto valid = client->ValidateConnectorConfigs(ctx, "p", {});
  ASSERT_FALSE(valid);
  EXPECT_EQ(errors::GetKind(valid.error()), errors::KindUnexpected);
  // A closed port: the base path first.
  std::string closed = [] {
    // The server is destroyed when the lambda returns, which leaves a URL whose port was in use a
    // moment ago but no longer answers. The returned string is built before that, so it outlives
    // the server.
    rt::ReplayServer gone;
    return gone.URL();
  }();
  auto refused = Client(nullptr, {}, closed)->ListConnectorPlugins(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::GetKind(refused.error()), errors::KindHTTPError);
  EXPECT_TRUE(refused.error().Text().starts_with(closed + " ")) << refused.error().Text();
}

TEST_F(ConnectRestTest, SuccessLogs) {
  rt::LogCapture logs;
  auto client = Client(nullptr, logs.Logger());
  server.On("GET", "/connectors/c/config", rt::JSON(200, R"({"a":"1"})"));
  server.On("POST", "/connectors/c/tasks/2/restart", rt::NoContentType(204, ""));
  server.On("GET", "/connectors/", rt::JSON(200, R"(["c"])"));
  auto config = client->GetConnectorConfig(ctx, "c");
  ASSERT_TRUE(config && *config);
  EXPECT_EQ(**config, (ConfigMap{{"a", "1"}}));
  EXPECT_TRUE(client->RestartTask(ctx, "c", 2));
  // Availability is looked up in the list of names from /connectors/, and the match is
  // case-sensitive: with ["c"] listed, "c" is found and "C" is not.
  EXPECT_EQ(client->IsConnectorAvailable(ctx, "c"), true);
  EXPECT_EQ(client->IsConnectorAvailable(ctx, "C"), false);
  std::string logged = logs.Text();
  EXPECT_NE(logged.find("get connector config"), std::string::npos) << logged;
  EXPECT_NE(logged.find("connector task restarted"), std::string::npos);
  EXPECT_NE(logged.find("taskId"), std::string::npos);
  EXPECT_EQ(logged.find("restError"), std::string::npos);
}

// The plugin route fails with 500 on purpose: a failed call logs restError, so there is log output
// in which a secret could show up.
TEST_F(ConnectRestTest, CredentialsAndLogs) {
  rt::LogCapture logs;
  server.TokenEndpoint("/token", {"client", "cl1ent-s3cret"});
  server.On("GET", "/connector-plugins", rt::JSON(500, R"({"error_code":500,"message":"broken"})"));
  http::Credentials basic{cred::BasicCredential{"alice", "pa55word"}, "basicCredentials"};
  http::Credentials oauth = OAuth();
  // Holds a user name and password under a type name that does not fit them. The client then sends
  // no Authorization header at all, as checked below.
  http::Credentials other{cred::BasicCredential{"alice", "pa55word"}, "bearerCredentials"};

  EXPECT_FALSE(Client(&basic, logs.Logger())->ListConnectorPlugins(ctx));
  // Comparing with a one-element list also proves that the header was sent only once.
  EXPECT_EQ(server.Last().Values("Authorization"), std::vector<std::string>{"Basic " + base64::Encode("alice:pa55word")});
  EXPECT_FALSE(server.Last().Has("User-Agent"));
  auto client = Client(&oauth, logs.Logger());
  EXPECT_FALSE(client->ListConnectorPlugins(ctx));
  EXPECT_FALSE(client->ListConnectorPlugins(ctx));
  EXPECT_EQ(server.TokensIssued(), 2);  // one per operation
  // The second call carries the second token, so the first one was not reused.
  EXPECT_EQ(server.Last().Values("Authorization"), std::vector<std::string>{"Bearer tok-2"});
  EXPECT_FALSE(Client(&other, logs.Logger())->ListConnectorPlugins(ctx));
  EXPECT_FALSE(server.Last().Has("Authorization"));
  // Proves that the failures were logged; without it the search for secrets below would also pass
  // on an empty log.
  EXPECT_EQ(logs.FindAny({"restError"}), "restError");
  // The base64 forms are searched too, because a logged Basic header would show the credentials
  // encoded rather than in plain text.
  EXPECT_EQ(logs.FindAny({"pa55word", "cl1ent-s3cret", "tok-", base64::Encode("alice:pa55word"),
                          base64::Encode("client:cl1ent-s3cret")}),
            "")
      << logs.Text();

  // A token that cannot be had: nothing goes to the workers.
  server.Clear();
  server.TokenEndpoint("/token", {"client", "cl1ent-s3cret", "bearer", 3600, 401});
  auto r = Client(&oauth)->PauseConnector(ctx, "c");
  ASSERT_FALSE(r);
  // APIRequests leaves out calls to the token endpoint, so an empty list means that the pause
  // itself was never sent.
  EXPECT_TRUE(server.APIRequests().empty());
}

// One client restarts several tasks at once (run under ThreadSanitizer too).
TEST_F(ConnectRestTest, ParallelTaskRestarts) {
  server.TokenEndpoint("/token", {"client", "cl1ent-s3cret"});
  for (int t = 0; t < 8; ++t) server.On("POST", "/connectors/c/tasks/" + std::to_string(t) + "/restart", rt::NoContentType(204, ""));
  http::Credentials oauth = OAuth();
  auto client = Client(&oauth);
  // Atomic because eight threads may increment it at the same time.
  std::atomic<int> ok{0};
  std::vector<std::thread> tasks;
  // The task number is captured by value, since the loop changes t while earlier threads are still
  // running; everything else is shared by reference.
  for (int t = 0; t < 8; ++t)
    tasks.emplace_back([&, t] {
      if (client->RestartTask({}, "c", t)) ++ok;
    });
  // Joining first makes the counts below final and keeps the captured locals alive until the last
  // thread is done.
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(server.APIRequests().size(), 8u);
  // Eight restarts take eight tokens: parallel calls do not share one either.
  EXPECT_EQ(server.TokensIssued(), 8);
}

}  // namespace
}  // namespace ostrel::connect_rest
