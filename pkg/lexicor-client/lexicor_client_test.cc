/*
 * Checks the client built by NewLexicorRestAPI over real HTTP exchanges with a replay server owned
 * by the fixture. A test scripts one reply per method and path, calls the client, then compares
 * the result with the requests the server recorded. Scripting the same method and path again
 * replaces the reply, while Clear forgets the recorded requests and keeps the replies, so the
 * order of On, Clear and the calls matters. Replies are matched on the path without its query, so
 * a plain request and its variant with a query get the same one.
 */
#include "pkg/lexicor-client/lexicor_client.h"

#include <gtest/gtest.h>

#include "pkg/restapi/core/testing/log_capture.h"
#include "pkg/restapi/core/testing/replay_server.h"
#include "platform/base64/base64.h"

namespace ostrel::lexicor_client {
namespace {

namespace rt = ::ostrel::restapi::core::testing;
namespace cred = ::ostrel::transformers::authentication::credentials;

constexpr std::string_view kType = "application/vnd.lexicor.v1+json";
// Gives the body the registry's JSON content type, whatever the text holds; rows that need a plain
// or HTML answer call rt::Text directly.
rt::Reply Registry(int status, std::string body) { return rt::Text(status, std::move(body), std::string(kType)); }
// The HTTP status is 404 whatever the code, so tests that tell 40401 from 40404 depend on the code
// in the body alone. The message is pasted in unescaped: a double quote or backslash in it would
// break the JSON.
rt::Reply NotFound(int code, std::string message) {
  return Registry(404, R"({"error_code":)" + std::to_string(code) + R"(,"message":")" + message + R"("})");
}

// GoogleTest builds a new fixture for each test, so scripted replies and recorded requests don't
// carry over from one test to the next.
class LexicorClientTest : public ::testing::Test {
 protected:
  // The client gets the server's URL when it is built, so it is of use only while the fixture's
  // server lives. Without a given HTTP client, pkg/http's default one does the work.
  std::unique_ptr<ILexicorClient> Client(const http::Credentials* creds = nullptr, log::Logger log = {}) {
    return NewLexicorRestAPI(server.URL(), creds, std::nullopt, log);
  }

  rt::ReplayServer server;
  http::RequestContext ctx;
};

TEST_F(LexicorClientTest, CreateSchemaRegistersAndReadsBack) {
  // The registration answer holds only the id. The version 4 expected below can therefore come
  // only from the read-back of "latest".
  server.On("POST", "/subjects/orders-value/versions", Registry(200, R"({"id":11})"));
  server.On("GET", "/subjects/orders-value/versions/latest",
            Registry(200, R"({"subject":"orders-value","version":4,"id":11,"schemaType":"AVRO","schema":"{}"})"));
  auto client = Client();
  auto plain = client->CreateSchema(ctx, "orders-value", "{}", "AVRO", false, {});
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->Version, 4);
  EXPECT_EQ(plain->Id, 11);
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Target, "/subjects/orders-value/versions");
  // Without references the key is left out of the body rather than sent as an empty list, and
  // without normalize the target has no query. The body ends in a newline, which the comparison
  // includes.
  EXPECT_EQ(seen[0].Body, R"({"schemaType":"AVRO","schema":"{}"})" "\n");
  EXPECT_EQ(seen[1].Target, "/subjects/orders-value/versions/latest");
  EXPECT_EQ(seen[1].Method, "GET");

  server.Clear();
  // The fields are name, subject and version in that order; the body below shows "other",
  // "other-value" and 1 under those keys.
  std::vector<lexicor::SchemaReference> refs{{"other", "other-value", 1}};
  // No replies are scripted again after Clear: the POST and GET answers from the top of the test
  // still serve this call.
  ASSERT_TRUE(client->CreateSchema(ctx, "orders-value", "{}", "AVRO", true, refs));
  seen = server.Requests();
  EXPECT_EQ(seen[0].Target, "/subjects/orders-value/versions?normalize=true");
  EXPECT_EQ(seen[0].Body,
            R"({"schemaType":"AVRO","references":[{"name":"other","subject":"other-value","version":1}],"schema":"{}"})"
            "\n");

  // A failed read-back fails the call with an empty schema.
  server.On("GET", "/subjects/orders-value/versions/latest", NotFound(40401, "Subject 'orders-value' not found."));
  auto lost = client->CreateSchema(ctx, "orders-value", "{}", "AVRO", false, {});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(IsSubjectNotFoundError(lost.error()));
  // A refused registration stops before the read-back.
  server.Clear();
  server.On("POST", "/subjects/orders-value/versions", Registry(409, R"({"error_code":409,"message":"incompatible"})"));
  EXPECT_FALSE(client->CreateSchema(ctx, "orders-value", "{}", "AVRO", false, {}));
  // The read-back would have been recorded as a second request, so a count of one shows that only
  // the POST was sent.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(LexicorClientTest, SoftAndHardDeletes) {
  // This one reply serves both the soft delete and the one with "?permanent=true", since the query
  // plays no part in the match.
  server.On("DELETE", "/subjects/s", Registry(200, "[1,2]"));
  server.On("DELETE", "/subjects/s/versions/2", Registry(200, "2"));
  auto client = Client();
  ASSERT_TRUE(client->DeleteSubject(ctx, "s", false));
  ASSERT_TRUE(client->DeleteSubject(ctx, "s", true));
  ASSERT_TRUE(client->DeleteSubjectVersion(ctx, "s", "2", true));
  std::vector<std::string> targets;
  for (const auto& r : server.Requests()) targets.push_back(r.Method + " " + r.Target);
  // Three calls make five requests: one for the soft delete, then two for each permanent one. The
  // order counts too, with the soft delete ahead of the hard one.
  EXPECT_EQ(targets, (std::vector<std::string>{"DELETE /subjects/s", "DELETE /subjects/s", "DELETE /subjects/s?permanent=true",
                                               "DELETE /subjects/s/versions/2",
                                               "DELETE /subjects/s/versions/2?permanent=true"}));
  // A failed soft delete skips the hard one.
  server.Clear();
  server.On("DELETE", "/subjects/s", NotFound(40401, "Subject 's' not found."));
  auto gone = client->DeleteSubject(ctx, "s", true);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsSubjectNotFoundError(gone.error()));
  EXPECT_EQ(server.Requests().size(), 1u);
  // A subject soft-deleted earlier (40404) goes on to the hard delete when
  // permanent; a soft delete alone fails.
  server.Clear();
  // The replies are handed out one per request. The permanent call uses the first two, 40404 for
  // its soft delete and 200 for its hard one; the soft-only call gets the last 40404 and fails
  // with it.
  server.OnSequence("DELETE", "/subjects/s",
                    {NotFound(40404, "Subject 's' was soft deleted."), Registry(200, "[1,2]"),
                     NotFound(40404, "Subject 's' was soft deleted.")});
  EXPECT_TRUE(client->DeleteSubject(ctx, "s", true));
  auto again = client->DeleteSubject(ctx, "s", false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsSubjectSoftDeletedError(again.error()));
  targets.clear();
  for (const auto& r : server.Requests()) targets.push_back(r.Method + " " + r.Target);
  EXPECT_EQ(targets, (std::vector<std::string>{"DELETE /subjects/s", "DELETE /subjects/s?permanent=true",
                                               "DELETE /subjects/s"}));
  // A version soft-deleted earlier (40406) goes on to the hard delete; a
  // missing one (40402) does not.
  server.Clear();
  server.On("DELETE", "/subjects/s/versions/3", NotFound(40406, "Version 3 was soft deleted."));
  server.On("DELETE", "/subjects/s/versions/4", NotFound(40402, "Version 4 not found."));
  // All three calls fail, because version 3 answers 40406 to its hard delete as well. Only the
  // recorded targets show the difference: two requests for the first call, one for each of the
  // others.
  EXPECT_FALSE(client->DeleteSubjectVersion(ctx, "s", "3", true));
  EXPECT_FALSE(client->DeleteSubjectVersion(ctx, "s", "3", false));
  EXPECT_FALSE(client->DeleteSubjectVersion(ctx, "s", "4", true));
  targets.clear();
  for (const auto& r : server.Requests()) targets.push_back(r.Method + " " + r.Target);
  EXPECT_EQ(targets, (std::vector<std::string>{"DELETE /subjects/s/versions/3",
                                               "DELETE /subjects/s/versions/3?permanent=true",
                                               "DELETE /subjects/s/versions/3", "DELETE /subjects/s/versions/4"}));
}

TEST_F(LexicorClientTest, LevelsAndModes) {
  server.On("GET", "/config", Registry(200, R"({"compatibilityLevel":"BACKWARD"})"));
  server.On("GET", "/mode", Registry(200, R"({"mode":"READWRITE"})"));
  // Both keys are present with different values, so the expected "FULL" shows that a read takes
  // compatibilityLevel and not compatibility. The update below sends its level under the other
  // key, compatibility.
  server.On("GET", "/config/s", Registry(200, R"({"compatibilityLevel":"FULL","compatibility":"NONE"})"));
  server.On("GET", "/mode/s", Registry(200, R"({"mode":"READONLY"})"));
  server.On("PUT", "/config/s", Registry(200, R"({"compatibility":"FULL"})"));
  server.On("PUT", "/mode/s", Registry(200, R"({"mode":"READONLY"})"));
  server.On("DELETE", "/config/s", Registry(200, R"({"compatibilityLevel":"FULL"})"));
  server.On("DELETE", "/mode/s", Registry(200, R"({"mode":"READONLY"})"));
  auto client = Client();
  EXPECT_EQ(client->GetGlobalConfig(ctx), "BACKWARD");
  EXPECT_EQ(client->GetGlobalMode(ctx), "READWRITE");
  EXPECT_EQ(client->GetSubjectConfig(ctx, "s"), "FULL");
  EXPECT_EQ(client->GetSubjectMode(ctx, "s"), "READONLY");
  ASSERT_TRUE(client->UpdateSubjectConfig(ctx, "s", "FULL"));
  EXPECT_EQ(server.Last().Body, R"({"compatibility":"FULL"})" "\n");
  ASSERT_TRUE(client->UpdateSubjectMode(ctx, "s", "READONLY"));
  EXPECT_EQ(server.Last().Body, R"({"mode":"READONLY"})" "\n");
  EXPECT_TRUE(client->DeleteSubjectConfig(ctx, "s"));
  EXPECT_TRUE(client->DeleteSubjectMode(ctx, "s"));
  // Covers the eight requests made so far, one for each read, update and delete above.
  for (const auto& r : server.Requests()) EXPECT_EQ(r.Query(), "") << r.Target;  // no defaultToGlobal
  // A subject without a level or mode of its own.
  server.On("GET", "/config/s", NotFound(40408, "Subject 's' does not have subject-level compatibility configured"));
  server.On("GET", "/mode/s", NotFound(40409, "Subject 's' does not have subject-level mode configured"));
  auto level = client->GetSubjectConfig(ctx, "s");
  ASSERT_FALSE(level);
  EXPECT_TRUE(IsSubjectCompatibilityNotConfiguredError(level.error()));
  auto mode = client->GetSubjectMode(ctx, "s");
  ASSERT_FALSE(mode);
  EXPECT_TRUE(IsSchemaModeNotConfiguredError(mode.error()));
}

TEST_F(LexicorClientTest, SubjectsAndExporters404) {
  auto client = Client();
  // The body is empty, so there is no error record to read: the 404 status alone has to lead to
  // the empty list.
  server.On("GET", "/subjects", Registry(404, ""));
  auto none = client->GetSubjects(ctx);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
  server.On("GET", "/subjects", Registry(200, R"(["a","b"])"));
  EXPECT_EQ(client->GetSubjects(ctx), (std::vector<std::string>{"a", "b"}));

  // The exporter is gone: these succeed or give their empty result.
  const rt::Reply gone = NotFound(40450, "Exporter 'e' not found.");
  // Eight routes share the same 404. POST /exporters is among them so that creation, which must
  // fail, faces the very answer that the other operations accept.
  for (const auto& [method, path] : {std::pair{"DELETE", "/exporters/e"}, std::pair{"PUT", "/exporters/e/pause"},
                                     std::pair{"PUT", "/exporters/e/resume"}, std::pair{"PUT", "/exporters/e/reset"},
                                     std::pair{"PUT", "/exporters/e"}, std::pair{"GET", "/exporters/e"},
                                     std::pair{"GET", "/exporters/e/status"}, std::pair{"POST", "/exporters"}})
    server.On(method, path, gone);
  EXPECT_TRUE(client->DeleteSchemaExporter(ctx, "e"));
  EXPECT_TRUE(client->PauseSchemaExporter(ctx, "e"));
  EXPECT_TRUE(client->ResumeSchemaExporter(ctx, "e"));
  EXPECT_TRUE(client->ResetSchemaExporter(ctx, "e"));
  EXPECT_TRUE(client->UpdateSchemaExporter(ctx, "e", "", "", "", {}, {}));
  EXPECT_EQ(client->SchemaExporterExists(ctx, "e"), false);
  EXPECT_EQ(client->SchemaExporterInfo(ctx, "e"), lexicor::ExporterInfo{});
  EXPECT_EQ(client->SchemaExporterStatus(ctx, "e"), "");
  EXPECT_EQ(client->SchemaExporterStatusInfo(ctx, "e"), lexicor::ExporterStatus{});
  // Creation reports every error answer, a 404 included.
  auto created = client->CreateSchemaExporter(ctx, "e", "CUSTOM", "ctx", "", {"s"}, {});
  ASSERT_FALSE(created);
  EXPECT_EQ(errors::GetKind(created.error()), errors::KindHTTPError);

  // Found.
  server.On("POST", "/exporters", Registry(200, R"({"name":"e"})"));
  ASSERT_TRUE(client->CreateSchemaExporter(ctx, "e", "CUSTOM", "ctx", "${subject}", {"s"},
                                           {{"lexicor.url", "https://dest:8081"}}));
  // The contextName argument travels as "context". The text is compared whole, so a changed key
  // order in the encoder fails here even though the JSON would mean the same.
  EXPECT_EQ(server.Last().Body,
            R"({"name":"e","subjects":["s"],"contextType":"CUSTOM","context":"ctx","subjectRenameFormat":"${subject}",)"
            R"("config":{"lexicor.url":"https://dest:8081"}})" "\n");
  server.On("PUT", "/exporters/e", Registry(200, R"({"name":"e"})"));
  ASSERT_TRUE(client->UpdateSchemaExporter(ctx, "e", "", "", "", {"s"}, {}));
  // The name appears only in the path, and the empty context type, context name, rename format and
  // config are left out of the body instead of being sent as empty values.
  EXPECT_EQ(server.Last().Body, R"({"subjects":["s"]})" "\n");
  server.On("GET", "/exporters/e", Registry(200, R"({"name":"e","subjects":["s"]})"));
  EXPECT_EQ(client->SchemaExporterExists(ctx, "e"), true);
  EXPECT_EQ(client->SchemaExporterInfo(ctx, "e")->Subjects, std::vector<std::string>{"s"});
  server.On("GET", "/exporters/e", Registry(200, R"({"name":"E"})"));
  EXPECT_EQ(client->SchemaExporterExists(ctx, "e"), false);  // another name: false, no error
  // A failed lookup must stay an error and not turn into false, or a caller would take an exporter
  // it could not look up for a missing one.
  server.On("GET", "/exporters/e", Registry(500, "<html/>"));
  auto broken = client->SchemaExporterExists(ctx, "e");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(IsInternalServerError(broken.error()));
  // The same answer is read in two ways: SchemaExporterStatus returns just the state,
  // SchemaExporterStatusInfo the whole record with its offset.
  server.On("GET", "/exporters/e/status", Registry(200, R"({"name":"e","state":"PAUSED","offset":3})"));
  EXPECT_EQ(client->SchemaExporterStatus(ctx, "e"), "PAUSED");
  EXPECT_EQ(client->SchemaExporterStatusInfo(ctx, "e")->Offset, 3);
}

TEST_F(LexicorClientTest, ErrorMapping) {
  const std::string url = server.URL() + "/subjects/s";
  // An empty text means that the message isn't compared, as for the undecodable success. The body
  // "{}" still counts as an error record, with an empty message and code 0, which leaves two
  // spaces before "(0)". An array or an empty body doesn't, so those rows expect the method, URL
  // and status line. The 302 lies below 400 and expects the unexpected kind.
  struct Case {
    std::string name;
    rt::Reply reply;
    errors::Kind kind;
    std::string text;
  } cases[] = {
      {"the service's error record", NotFound(40401, "Subject 's' not found."), errors::KindHTTPError,
       "lexicor rest API request failed: " + url + ": Subject 's' not found. (40401)"},
      {"an empty object", Registry(422, "{}"), errors::KindHTTPError, "lexicor rest API request failed: " + url + ":  (0)"},
      {"an HTML page", rt::Text(500, "<html>oops</html>", "text/html"), errors::KindHTTPError,
       "lexicor REST request failed: DELETE " + url + ": 500 Internal Server Error"},
      {"an array", Registry(400, "[1]"), errors::KindHTTPError, "lexicor REST request failed: DELETE " + url + ": 400 Bad Request"},
      {"an empty body", Registry(401, ""), errors::KindHTTPError,
       "lexicor REST request failed: DELETE " + url + ": 401 Unauthorized"},
      {"a redirect without a record", rt::Text(302, "moved"), errors::KindUnexpected, "302 Found"},
      {"an undecodable success", Registry(200, R"("x")"), errors::KindUnexpected, ""},
  };
  auto client = Client();
  for (const auto& c : cases) {
    // Names the row in a failure message, as all rows run through the same assertions. The ASSERT
    // below ends the whole test at the first row whose call succeeds.
    SCOPED_TRACE(c.name);
    server.On("DELETE", "/subjects/s", c.reply);
    auto r = client->DeleteSubject(ctx, "s", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::GetKind(r.error()), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text);
    }
  }
  // The server lives only inside the lambda. Its URL is copied out before it is destroyed, which
  // leaves an address where nothing answers and so forces a transport failure.
  std::string closed = [] {
    rt::ReplayServer gone;
    return gone.URL();
  }();
  auto refused = NewLexicorRestAPI(closed, nullptr, std::nullopt, {})->GetSubjects(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::GetKind(refused.error()), errors::KindHTTPError);
  // Only the base path and the space are compared, because the cause after them comes from the
  // transport and may differ between systems.
  EXPECT_TRUE(refused.error().Text().starts_with(closed + " ")) << refused.error().Text();
}

TEST_F(LexicorClientTest, Predicates) {
  auto client = Client();
  // Obtains a real mapped error by sending the reply through GetSubjectConfig, so the predicates
  // see what the client produces. EXPECT is used because GoogleTest's ASSERT macros return without
  // a value, which a lambda returning an error can't do; an unexpected success yields an empty
  // error instead.
  auto failure = [&](rt::Reply reply, std::string subject = "s") {
    server.On("GET", "/config/" + subject, reply);
    auto r = client->GetSubjectConfig(ctx, subject);
    EXPECT_FALSE(r);
    return r ? errors::ErrorValue() : r.error();
  };
  using Predicate = bool (*)(const errors::ErrorValue&);
  // The positions are what the which column refers to, and they don't follow the numeric order of
  // the codes: 40404 is last, at index 6. A new predicate belongs at the end, or the expected
  // indexes shift.
  const Predicate all[] = {IsSubjectNotFoundError, IsVersionNotFoundError, IsVersionSoftDeletedError,
                           IsSubjectCompatibilityNotConfiguredError, IsSchemaModeNotConfiguredError,
                           IsInternalServerError, IsSubjectSoftDeletedError};
  // Rows marked -1 hold a code or a 500 somewhere that must not count. The subject "orders-40401"
  // brings its digits into the error text through the URL, and the 500 with a record has code
  // 50001, so IsInternalServerError has to stay false.
  struct Case {
    std::string name;
    errors::ErrorValue err;
    int which;  // the one predicate that holds; -1 for none
  } cases[] = {
      {"40401", failure(NotFound(40401, "Subject 's' not found.")), 0},
      {"40402", failure(NotFound(40402, "Version 9 not found.")), 1},
      {"40406", failure(NotFound(40406, "Version 2 was soft deleted.")), 2},
      {"40408", failure(NotFound(40408, "not configured")), 3},
      {"40409", failure(NotFound(40409, "not configured")), 4},
      {"500 without a record", failure(rt::Text(500, "<html/>", "text/html")), 5},
      {"500 with a record", failure(Registry(500, R"({"error_code":50001,"message":"Error in the backend"})")), -1},
      {"a subject whose name holds a code", failure(Registry(503, ""), "orders-40401"), -1},
      {"a message that holds a code", failure(Registry(409, R"({"error_code":409,"message":"like 40401"})")), -1},
      {"no error", errors::ErrorValue(), -1},
      {"a plain error", errors::New("40401 500 Internal Server Error"), -1},
      {"40404", failure(NotFound(40404, "Subject 's' was soft deleted.")), 6},
  };
  // Tries each predicate on each row, 12 by 7 or 84 checks, so a predicate that also accepts a
  // neighbouring code fails here.
  for (const auto& c : cases)
    for (int i = 0; i < static_cast<int>(std::size(all)); ++i) EXPECT_EQ(all[i](c.err), i == c.which) << c.name << " #" << i;
  // The message carries the code, as callers that read the text expect.
  EXPECT_TRUE(cases[0].err.Text().ends_with("(40401)")) << cases[0].err.Text();
  // Row 5 is the 500 without a record. The row is picked by position, so inserting one ahead of it
  // changes what is checked.
  EXPECT_TRUE(cases[5].err.Text().ends_with("500 Internal Server Error")) << cases[5].err.Text();
}

TEST_F(LexicorClientTest, CredentialsAndLogs) {
  rt::LogCapture logs;
  server.TokenEndpoint("/token", {"client", "cl1ent-s3cret"});
  // The answer is a failure on purpose: the mapping of an error writes the log lines that are
  // searched at the end.
  server.On("GET", "/subjects", Registry(500, R"({"error_code":50001,"message":"broken"})"));
  http::Credentials basic{cred::BasicCredential{"alice", "pa55word"}, "basicCredentials"};
  cred::OAuthRestAuthentication o;
  o.OAuthSettings.TokenEndpointUri = server.URL() + "/token";
  o.ClientCredential = cred::OAuthClientCredential{"client", "cl1ent-s3cret"};
  http::Credentials oauth{o, "oauthCredentials"};

  EXPECT_FALSE(Client(&basic, logs.Logger())->GetSubjects(ctx));
  // Comparing the full list of values also shows that the header was sent just once.
  EXPECT_EQ(server.Last().Values("Authorization"), std::vector<std::string>{"Basic " + base64::Encode("alice:pa55word")});
  // One client makes both calls, so the two issued tokens show that a token isn't kept from one
  // operation to the next.
  auto client = Client(&oauth, logs.Logger());
  EXPECT_FALSE(client->GetSubjects(ctx));
  EXPECT_FALSE(client->GetSubjects(ctx));
  EXPECT_EQ(server.TokensIssued(), 2);  // one per operation
  EXPECT_EQ(server.Last().Header("Authorization"), "Bearer tok-2");
  EXPECT_FALSE(Client(nullptr)->GetSubjects(ctx));
  EXPECT_FALSE(server.Last().Has("Authorization"));

  // Guards the search below, which would also pass on an empty log.
  EXPECT_EQ(logs.FindAny({"restError"}), "restError") << "the test logs at all";
  // FindAny returns the text it found, or an empty string when none occurs. The Base64 forms are
  // listed because a Basic header carries the user and password in that encoding, where a search
  // for the plain password would miss them; "tok-" catches any issued token.
  EXPECT_EQ(logs.FindAny({"pa55word", "cl1ent-s3cret", "tok-", base64::Encode("alice:pa55word"),
                          base64::Encode("client:cl1ent-s3cret")}),
            "")
      << logs.Text();
}

}  // namespace
}  // namespace ostrel::lexicor_client
