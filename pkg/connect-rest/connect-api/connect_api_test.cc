/*
 * Drives the Connect API client over real HTTP against a local replay server and checks both
 * directions: what a call puts on the wire, and what it makes of a scripted answer. A test
 * registers a reply for a method and target, runs an operation, then reads the returned outcome or
 * the requests the server recorded. The reply has to be in place before the call. Server and
 * client belong to the fixture, so replies and recorded requests last for a whole test unless it
 * replaces or clears them.
 */
#include "pkg/connect-rest/connect-api/connect_api.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/restapi/core/testing/log_capture.h"
#include "pkg/restapi/core/testing/replay_server.h"
#include "platform/base64/base64.h"

namespace ostrel::connect_rest::connect_api {
namespace {

namespace rt = ::ostrel::restapi::core::testing;

// Members are initialised in declaration order, and building the client calls Settings(), which
// reads server.URL(). The server must therefore stay declared before the client. Settings() must
// not touch ctx, which does not exist yet at that point.
class ConnectAPITest : public ::testing::Test {
 protected:
  ConnectAPITest() : client(Settings()) {}
  // The HTTP client is built without settings and with FIPS mode off. A test that wants to see log
  // output passes a logger and builds a second client from the result.
  Configuration Settings(std::optional<log::Logger> log = std::nullopt) {
    Configuration cfg;
    cfg.BasePath = server.URL();
    cfg.UserAgent = "ignored";               // no operation sends it
    cfg.DefaultHeader = {{"X-Ignored", "1"}};  // nor these
    cfg.HTTPClient = *http::NewHttpClient(std::nullopt, false);
    cfg.Logger = std::move(log);
    return cfg;
  }
  // Returns the single request recorded since the last Clear(). The size check is non-fatal, so
  // the function still has to return something: an empty record when nothing arrived, which avoids
  // calling back() on an empty vector, or the latest one when there were several.
  rt::Recorded Only() {
    auto all = server.Requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? rt::Recorded{} : all.back();
  }
  const ConnectAPI& api() { return client.ConnectAPIService; }
  const ConnectorPluginAPI& plugins() { return client.ConnectorPluginAPIService; }

  rt::ReplayServer server;
  ConnectAPIClient client;
  http::RequestContext ctx;
};

// Null when the error is of another kind. The tests use this to tell an HTTP error answer from a
// decoding failure or a validation error.
const GenericOpenAPIError* Generic(const errors::ErrorValue& e) { return e.As<GenericOpenAPIError>(); }

// The targets pin down path escaping. A name stays within one path segment: "a/b?c" becomes
// a%2Fb%3Fc, so its slash adds no segment and its question mark starts no query, while ".."
// becomes %2E%2E and is not read as a parent directory. Characters such as ":" and "+" go through
// unchanged, as "c:1+2" shows.
TEST_F(ConnectAPITest, Requests) {
  struct Case {
    std::string name;
    std::function<errors::ErrorValue()> call;
    std::string method, target;
    bool accept, json, hasLength;  // Accept and Content-Type application/json; a Content-Length header
    std::string body;
    std::string reply = "";  // what the worker answers (200)
  } cases[] = {
      {"GetConnectWorkerInfo", [&] { return api().GetConnectWorkerInfo(ctx).Error; }, "GET", "/", true, false, false, "", "{}"},
      {"ListConnectors", [&] { return api().ListConnectors(ctx).Error; }, "GET", "/connectors/", true, false, false, "", "[]"},
      {"CheckStatus", [&] { return api().CheckStatus(ctx, "a/b?c").Error; }, "GET", "/connectors/a%2Fb%3Fc/status",
       true, false, false, "", "{}"},
      {"GetConfig", [&] { return api().GetConfig(ctx, "x 100%").Error; }, "GET", "/connectors/x%20100%25/config", true,
       false, false, "", "{}"},
      {"CreateOrUpdateConnector", [&] { return api().CreateOrUpdateConnector(ctx, "c:1+2", {{"b", "1"}, {"a", "x<y&z>"}}).Error; },
       "PUT", "/connectors/c:1+2/config", true, true, true, R"({"a":"x\u003cy\u0026z\u003e","b":"1"})"},
      {"DeleteConnector", [&] { return api().DeleteConnector(ctx, "..").Error; }, "DELETE", "/connectors/%2E%2E/", false,
       false, false, ""},
      {"PauseConnector", [&] { return api().PauseConnector(ctx, "c").Error; }, "PUT", "/connectors/c/pause", false, false,
       true, ""},
      {"ResumeConnector", [&] { return api().ResumeConnector(ctx, "c").Error; }, "PUT", "/connectors/c/resume", false,
       false, true, ""},
      {"RestartConnector", [&] { return api().RestartConnector(ctx, "{name}").Error; }, "POST",
       "/connectors/%7Bname%7D/restart", false, false, true, ""},
      {"RestartTask", [&] { return api().RestartTask(ctx, "c#1", 3).Error; }, "POST", "/connectors/c%231/tasks/3/restart",
       false, false, true, ""},
      {"GetConnectorPlugins", [&] { return plugins().GetConnectorPlugins(ctx).Error; }, "GET", "/connector-plugins", true,
       false, false, "", "[]"},
      {"ValidateConnectorPluginConfigs",
       [&] { return plugins().ValidateConnectorPluginConfigs(ctx, "org.x.Sink", {{"k", "v"}}).Error; }, "PUT",
       "/connector-plugins/org.x.Sink/config/validate", true, true, true, R"({"k":"v"})", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's request; without this Only() would count two from the second case
    // on.
    server.Clear();
    server.On(c.method, c.target, rt::JSON(200, c.reply));
    auto err = c.call();
    EXPECT_FALSE(err) << err.Text();
    auto seen = Only();
    EXPECT_EQ(seen.Method, c.method);
    EXPECT_EQ(seen.Target, c.target);
    EXPECT_EQ(seen.Body, c.body);
    // Comparing the whole list of values catches a header sent twice as well as a missing one; the
    // empty list means the header must be absent.
    EXPECT_EQ(seen.Values("Accept"), c.accept ? std::vector<std::string>{"application/json"} : std::vector<std::string>{});
    EXPECT_EQ(seen.Values("Content-Type"), c.json ? std::vector<std::string>{"application/json"} : std::vector<std::string>{});
    // PUT and POST announce a length even without a body, so pausing sends "0", while {"k":"v"}
    // sends "9". GET and DELETE send no such header.
    EXPECT_EQ(seen.Has("Content-Length"), c.hasLength);
    if (c.hasLength) {
      EXPECT_EQ(seen.Header("Content-Length"), std::to_string(c.body.size()));
    }
    EXPECT_FALSE(seen.Has("User-Agent"));
    EXPECT_FALSE(seen.Has("X-Ignored"));
    // ctx carries no credentials, so nothing may be sent in their place.
    EXPECT_FALSE(seen.Has("Authorization"));
  }
}

// Registering a reply again for the same method and target replaces the earlier one, which lets
// the steps below reuse a route with a different answer.
TEST_F(ConnectAPITest, Answers) {
  // Any status below 400 is a success.
  for (int status : {200, 201, 202, 204, 304}) {
    server.On("PUT", "/connectors/c/pause", rt::NoContentType(status, ""));
    EXPECT_FALSE(api().PauseConnector(ctx, "c").Error) << status;
  }
  // At 400 and above: this package's error, the body and the status line.
  server.On("PUT", "/connectors/c/config", rt::JSON(409, R"({"error_code":409,"message":"rebalance"})"));
  auto conflict = api().CreateOrUpdateConnector(ctx, "c", {});
  // Fatal on purpose: the body check below dereferences this pointer.
  ASSERT_NE(Generic(conflict.Error), nullptr);
  EXPECT_EQ(conflict.Error.Text(), "409 Conflict");
  EXPECT_EQ(Generic(conflict.Error)->Body(), R"({"error_code":409,"message":"rebalance"})");
  // The response comes back along with the error, so a caller can still look at the status, for
  // instance to treat a 404 differently.
  EXPECT_EQ(conflict.Response->StatusCode, 409);
  EXPECT_FALSE(conflict.Value);

  // Reading operations: undecodable bodies are the decoder's error.
  server.On("GET", "/connectors/c/config", rt::JSON(200, ""));
  // An empty body with status 200 is an error when reading, whereas CreateOrUpdateConnector
  // accepts it (see CreateOrUpdateAnswers).
  auto empty = api().GetConfig(ctx, "c");
  ASSERT_TRUE(empty.Error);
  EXPECT_EQ(Generic(empty.Error), nullptr);
  server.On("GET", "/connectors/c/config", rt::JSON(200, R"({"a":1})"));
  // Configuration values must be JSON strings; the number 1 is refused, not converted to "1".
  EXPECT_TRUE(api().GetConfig(ctx, "c").Error);
  server.On("GET", "/connectors/c/config", rt::JSON(200, "null"));
  // JSON null decodes without error into an empty map, unlike the empty body above.
  auto null = api().GetConfig(ctx, "c");
  EXPECT_FALSE(null.Error);
  EXPECT_TRUE(null.Value.empty());
  server.On("GET", "/connectors/c/status",
            rt::JSON(200, R"({"name":"c","connector":{"state":"RUNNING","worker_id":"w:8083"},"TYPE":"source",)"
                          R"("tasks":[{"state":"FAILED","trace":"boom"},{"id":1,"state":"RUNNING"}]})"));
  // The key "TYPE" still fills ConnectorType, so field names match regardless of case. Absent
  // fields keep their defaults: the first task has neither id nor worker, which gives 0 and "".
  auto status = api().CheckStatus(ctx, "c");
  ASSERT_FALSE(status.Error) << status.Error.Text();
  EXPECT_EQ(status.Value.ConnectorState.State, "RUNNING");
  EXPECT_EQ(status.Value.ConnectorType, "source");
  ASSERT_EQ(status.Value.Tasks.size(), 2u);
  EXPECT_EQ(status.Value.Tasks[0], (TaskState{0, "FAILED", "", "boom"}));
  server.On("GET", "/connectors/c/status", rt::JSON(200, R"({"name":7})"));
  auto wrong = api().CheckStatus(ctx, "c");
  EXPECT_TRUE(wrong.Error);
  EXPECT_EQ(wrong.Value, ConnectorStatus{});

  // Exact names only.
  server.On("GET", "/connectors/", rt::JSON(200, R"(["A","a ","b"])"));
  // Neither "A" nor "a " matches "a": there is no case folding and no trimming.
  EXPECT_FALSE(api().ConnectorExists(ctx, "a").Value);
  EXPECT_TRUE(api().ConnectorExists(ctx, "b").Value);
  server.On("GET", "/connectors/", rt::JSON(500, "{}"));
  // A failed listing also yields false, so Error has to be checked before Value is taken to mean
  // that the connector is missing.
  auto failed = api().ConnectorExists(ctx, "b");
  EXPECT_TRUE(failed.Error);
  EXPECT_FALSE(failed.Value);

  // Plugins and validation.
  server.On("GET", "/connector-plugins",
            rt::JSON(200, R"([{"class":"org.apache.kafka.connect.file.FileStreamSourceConnector","type":"source","version":"4.3.1"}])"));
  EXPECT_EQ(plugins().GetConnectorPlugins(ctx).Value.at(0).Type, "source");
  server.On("PUT", "/connector-plugins/p/config/validate",
            rt::JSON(200, R"({"name":"p","error_count":1,"groups":["Common"],"configs":[{"definition":{"name":"k","required":true},"value":{"name":"k","errors":["bad"]}}]})"));
  // A configuration with errors is still a successful call; the findings are in the value, as a
  // count and as texts for each setting.
  auto valid = plugins().ValidateConnectorPluginConfigs(ctx, "p", {});
  ASSERT_TRUE(valid.Value);
  EXPECT_EQ(valid.Value->ErrorCount, 1);
  EXPECT_TRUE(valid.Value->Configs.at(0).Definition.Required);
  EXPECT_EQ(valid.Value->Configs.at(0).Value.Errors, std::vector<std::string>{"bad"});
  // The string "many" stands where a number is expected, so decoding fails on a long body.
  const std::string secret = R"({"name":")" + std::string(600, 's') + R"(","error_count":"many"})";
  server.On("PUT", "/connector-plugins/p/config/validate", rt::JSON(200, secret));
  auto garbled = plugins().ValidateConnectorPluginConfigs(ctx, "p", {});
  ASSERT_TRUE(garbled.Error);
  EXPECT_TRUE(garbled.Error.Text().starts_with("could not unmarshall {\"name\":\"sss")) << garbled.Error.Text();
  EXPECT_LT(garbled.Error.Text().size(), 700u);  // the echoed body is cut
  server.On("PUT", "/connector-plugins/p/config/validate", rt::JSON(400, R"({"error_code":400,"message":"no"})"));
  auto refused = plugins().ValidateConnectorPluginConfigs(ctx, "p", {{"password", "hunter2"}});
  // Unlike the other operations, validation turns a 400 into a plain error. Its text holds the
  // plugin name, method, URL and status, but neither the worker's message nor the submitted
  // password.
  EXPECT_EQ(Generic(refused.Error), nullptr);
  EXPECT_EQ(refused.Error.Text(), "could not validate connector p: PUT " + server.URL() +
                                      "/connector-plugins/p/config/validate failed: 400 Bad Request");
}

// Once the worker has answered with success the write counts as done, so an unreadable answer
// costs only the returned value and never becomes an error.
TEST_F(ConnectAPITest, CreateOrUpdateAnswers) {
  // Declared before the client that logs into it, so it is destroyed after that client.
  rt::LogCapture logs;
  ConnectAPIClient logged(Settings(logs.Logger()));
  struct Case {
    std::string name;
    rt::Reply reply;
    std::optional<ConfigMap> want;
    bool debug;  // logs that it could not read the answer
  } cases[] = {
      {"the stored configuration", rt::JSON(201, R"({"name":"c","config":{"a":"1"},"tasks":[{"connector":"c","task":0}],"type":"source"})"),
       ConfigMap{{"a", "1"}}, false},
      {"no body", rt::NoContentType(200, ""), std::nullopt, false},
      {"no config in it", rt::JSON(200, R"({"name":"c"})"), std::nullopt, false},
      {"a number in the config", rt::JSON(201, R"({"name":"c","config":{"tasks.max":1}})"), std::nullopt, true},
      {"not JSON", rt::Text(200, "<html/>", "text/html"), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.On("PUT", "/connectors/c/config", c.reply);
    // The same configuration is sent in each case. Those that expect no value thus show that the
    // result comes from the answer and is not an echo of the request.
    auto r = logged.ConnectAPIService.CreateOrUpdateConnector(ctx, "c", {{"a", "1"}});
    EXPECT_FALSE(r.Error) << r.Error.Text();
    EXPECT_EQ(r.Value, c.want);
    // Nothing clears the captured log between cases, so the quiet cases stand before the two that
    // log. Keep that order when adding one.
    EXPECT_EQ(logs.FindAny({"failed to parse connector PUT response"}).empty(), !c.debug) << logs.Text();
  }
}

TEST_F(ConnectAPITest, Credentials) {
  server.TokenEndpoint("/token", {"client", "secret"});
  server.On("GET", "/connectors/", rt::JSON(200, "[]"));
  http::OAuthRestAuthentication oauth;
  oauth.OAuthSettings.TokenEndpointUri = server.URL() + "/token";
  oauth.ClientCredential = http::OAuthClientCredential{"client", "secret"};
  // Token requests go through the same HTTP client as the operations.
  const http::Client& hc = *client.GetConfig().HTTPClient;

  auto basic = http::GetBasicAuthContext(ctx, "alice", "s3cret", http::kConnect);
  EXPECT_FALSE(api().ListConnectors(basic).Error);
  EXPECT_EQ(server.Last().Values("Authorization"), std::vector<std::string>{"Basic " + base64::Encode("alice:s3cret")});
  // A token replaces basic credentials.
  auto both = http::GetOAuthContext(basic, http::kConnect, hc, oauth);
  EXPECT_FALSE(api().ListConnectors(both).Error);
  // A single value: the bearer token takes the place of the basic header and is not added to it.
  EXPECT_EQ(server.Last().Values("Authorization"), std::vector<std::string>{"Bearer tok-1"});
  // Credentials of another client are not this client's.
  auto elsewhere = http::GetBasicAuthContext(ctx, "alice", "s3cret", http::kKafkaRest);
  EXPECT_FALSE(api().ListConnectors(elsewhere).Error);
  // Credentials are filed under a client's key, and this client looks only under kConnect.
  EXPECT_FALSE(server.Last().Has("Authorization"));
  // A redirect to another port carries no credentials there.
  rt::ReplayServer other;
  other.On("GET", "/connectors/", rt::JSON(200, R"(["moved"])"));
  rt::Reply redirect = rt::NoContentType(307, "");
  redirect.Headers = {{"Location", other.URL() + "/connectors/"}};
  server.On("GET", "/connectors/", redirect);
  auto moved = api().ListConnectors(basic);
  // The value comes from the second server, which proves that the redirect was followed and that
  // the missing header below is not due to a missing request.
  EXPECT_EQ(moved.Value, std::vector<std::string>{"moved"});
  EXPECT_TRUE(server.Last().Has("Authorization"));
  EXPECT_FALSE(other.Last().Has("Authorization"));
  // A token that cannot be had sends nothing.
  server.Clear();
  // The server was cleared just above, so the final check for no API requests is not upset by the
  // earlier calls.
  rt::TokenOptions failing{"client", "secret", "bearer", 3600, 401};
  server.TokenEndpoint("/token", failing);
  auto r = api().ListConnectors(http::GetOAuthContext(ctx, http::kConnect, hc, oauth));
  ASSERT_TRUE(r.Error);
  // No answer exists because the operation was not sent; code that handles errors must expect an
  // absent response.
  EXPECT_FALSE(r.Response);
  EXPECT_TRUE(server.APIRequests().empty());
}

TEST_F(ConnectAPITest, BuilderTimeoutAndStop) {
  auto b = NewHttpRequestBuilder(ctx, server.URL() + "/x", std::nullopt);
  EXPECT_EQ(b->GetTimeout(), 30);
  b->WithTimeout(5);
  EXPECT_EQ(b->GetTimeout(), 5);
  server.On("GET", "/x", rt::JSON(200, "ok"));
  // Setting a header again replaces its value, and the builder returns the body undecoded: "ok" is
  // not valid JSON.
  auto e = b->WithHeader("accept", "text/plain").WithHeader("accept", "application/json").ExecuteGet();
  EXPECT_FALSE(e.Error);
  EXPECT_EQ(e.Body, "ok");
  EXPECT_EQ(server.Last().Values("Accept"), std::vector<std::string>{"application/json"});

  // The context's stop token ends a request early.
  server.On("GET", "/hang", rt::Hang());
  std::stop_source stop;
  http::RequestContext bound;
  bound.Stop = stop.get_token();
  std::thread stopper([&] {
    // /x was the first request of this test and /hang is the second. Waiting for both means the
    // stop hits a request in flight, not one that has yet to start.
    server.WaitFor(2);
    stop.request_stop();
  });
  auto hung = NewHttpRequestBuilder(bound, server.URL() + "/hang", client.GetConfig().HTTPClient)->ExecuteGet();
  // The thread refers to locals of this test, and destroying a joinable std::thread terminates the
  // process, so the join comes before the fatal check, which may leave the function.
  stopper.join();
  server.Release();
  ASSERT_TRUE(hung.Error);
  // A stopped request is reported as a transport failure.
  EXPECT_NE(hung.Error.As<http::URLError>(), nullptr) << hung.Error.Text();
}

}  // namespace
}  // namespace ostrel::connect_rest::connect_api
