/*
 * Drives the registry and catalog client against a local replay server and checks both directions
 * of the traffic. For requests, a table of calls is run, and the method, target, headers and body
 * that the server recorded are compared with the expected text. For answers, a canned reply is set
 * for a method and path, the operation is called, and the decoded value or the error is inspected.
 * The fixture ties server, configuration and client together, so a reply has to be registered
 * before the call that uses it. The last test needs no server traffic and compares encoded models
 * with literal JSON.
 */
#include "pkg/restapi/lexicor/api.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "pkg/restapi/core/json_reader.h"
#include "pkg/restapi/core/testing/replay_server.h"
#include "pkg/restapi/lexicor/codec.h"
#include "platform/json/json.h"

namespace ostrel::restapi::lexicor {
namespace {

namespace rt = core::testing;

// The whole list travels as the value of one Accept header, so it is compared as a single string.
// Changing the order or the spacing here breaks the comparison even though the media types stay
// the same.
constexpr std::string_view kAccept =
    "application/vnd.lexicor.v1+json,application/vnd.lexicor+json; qs=0.9,application/json; qs=0.5";
constexpr std::string_view kRegistryType = "application/vnd.lexicor.v1+json";

// Builds a reply under the registry's own media type, which the client decodes as JSON. Cases that
// need another type or no type at all build the reply through rt directly.
rt::Reply Registry(int status, std::string body) { return rt::Text(status, std::move(body), std::string(kRegistryType)); }

class LexicorTest : public ::testing::Test {
 protected:
  // The server must already be running here, because its URL becomes the base path. The
  // configuration is filled in before the client is created from it.
  LexicorTest() {
    cfg.BasePath = server.URL();
    cfg.UserAgent = "ostrel-operator";
    client = NewAPIClient(cfg);
  }

  rt::Recorded Only() {
    // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns one. The empty Recorded keeps back() from being called on an empty
    // list when no request arrived.
    auto all = server.Requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? rt::Recorded{} : all.back();
  }
  DefaultApi& api() { return client->DefaultApi; }

  // The declaration order matters: members are built from top to bottom and destroyed in reverse,
  // so the client goes away before the configuration and the server it was set up with.
  rt::ReplayServer server;
  core::Configuration cfg;
  std::unique_ptr<APIClient> client;
  http::RequestContext ctx;
};

// Gives null when the error is of another kind, so callers compare with nullptr before relying on
// it. Tests that read through the pointer first keep the outcome in a local variable; a temporary
// outcome is used just for the null comparison.
const core::GenericOpenAPIError* Generic(const errors::ErrorValue& e) { return e.As<core::GenericOpenAPIError>(); }

// Sets the schema text and leaves the other fields at their defaults, which the encoder omits.
// SchemaText("x") therefore gives the body {"schema":"x"}.
RegisterSchemaRequest SchemaText(std::string text) {
  RegisterSchemaRequest r;
  r.Schema = std::move(text);
  return r;
}

// ---------------------------------------------------------------------------
// Requests: path segments, queries, headers and bodies.

TEST_F(LexicorTest, Requests) {
  // The operations return different result types, so call hands back just the error and one table
  // can hold them all. The target is the path with its query exactly as sent, escapes included.
  struct Case {
    std::string name;
    std::function<errors::ErrorValue()> call;
    std::string method, target;
    std::string contentType, accept, body;  // "" : not sent
  } cases[] = {
      {"Register", [&] { return api().Register(ctx, "a/b c", SchemaText("{}")).Error; }, "POST",
       "/subjects/a%2Fb%20c/versions", "application/json", std::string(kAccept), R"({"schema":"{}"})"},
      {"Register normalized", [&] {
         // An option that is set becomes a query parameter, while the plain Register case above
         // passes no options and expects no query. In the subject, the colon stays as it is and
         // the semicolon becomes %3B.
         RegisterOpts o;
         o.Normalize = true;
         return api().Register(ctx, "x:y;z", SchemaText("s"), &o).Error;
       }, "POST", "/subjects/x:y%3Bz/versions?normalize=true", "application/json", std::string(kAccept), R"({"schema":"s"})"},
      {"DeleteSubject soft", [&] { return api().DeleteSubject(ctx, "orders-value").Error; }, "DELETE",
       "/subjects/orders-value", "", std::string(kAccept), ""},
      {"DeleteSubject not permanent", [&] {
         // False is a value of its own: setting it sends permanent=false, whereas the soft delete
         // above leaves the parameter out altogether.
         DeleteSubjectOpts o;
         o.Permanent = false;
         return api().DeleteSubject(ctx, "s", &o).Error;
       }, "DELETE", "/subjects/s?permanent=false", "", std::string(kAccept), ""},
      {"DeleteSchemaVersion hard", [&] {
         DeleteSchemaVersionOpts o;
         o.Permanent = true;
         return api().DeleteSchemaVersion(ctx, "s", "3", &o).Error;
       }, "DELETE", "/subjects/s/versions/3?permanent=true", "", std::string(kAccept), ""},
      {"a dot segment", [&] { return api().DeleteSubject(ctx, "..").Error; }, "DELETE", "/subjects/%2E%2E", "",
       std::string(kAccept), ""},
      {"a placeholder and an escape", [&] { return api().GetSchemaByVersion(ctx, "{version}%", "latest").Error; },
       "GET", "/subjects/%7Bversion%7D%25/versions/latest", "", std::string(kAccept), ""},
      {"Post", [&] { return api().Post(ctx).Error; }, "POST", "/", "", std::string(kAccept), ""},
      {"GetSchema", [&] {
         // The identifier is signed and is written in plain decimal, so -7 ends up in the path
         // with its minus sign.
         GetSchemaOpts o;
         o.FetchMaxId = false;
         return api().GetSchema(ctx, -7, &o).Error;
       }, "GET", "/schemas/ids/-7?fetchMaxId=false", "", std::string(kAccept), ""},
      {"GetSchemas paging", [&] {
         // Zero is sent because the option is set, not because of its value. The query comes out
         // as limit then offset although the options are assigned the other way round, so the
         // expected text follows the parameter names and not the assignments.
         GetSchemasOpts o;
         o.Offset = 0;
         o.Limit = 20;
         return api().GetSchemas(ctx, &o).Error;
       }, "GET", "/schemas?limit=20&offset=0", "", std::string(kAccept), ""},
      {"TestCompatibilityForSubject with a type", [&] {
         // The option replaces the default application/json header. The body is still written as
         // JSON, since the registry's type counts as a JSON type.
         TestCompatibilityForSubjectOpts o;
         o.ContentType = std::string(kRegistryType);
         o.Verbose = true;
         return api().TestCompatibilityForSubject(ctx, "s", SchemaText("x"), &o).Error;
       }, "POST", "/compatibility/subjects/s/versions?verbose=true", std::string(kRegistryType), std::string(kAccept),
       R"({"schema":"x"})"},
      {"TestCompatibilityBySubjectName with an Accept", [&] {
         // An Accept given in the options replaces the whole default list instead of being added
         // to it.
         TestCompatibilityBySubjectNameOpts o;
         o.Accept = "application/json";
         return api().TestCompatibilityBySubjectName(ctx, "s", "latest", SchemaText("x"), &o).Error;
       }, "POST", "/compatibility/subjects/s/versions/latest", "application/json", "application/json", R"({"schema":"x"})"},
      {"GetMode", [&] { return api().GetMode(ctx, "orders-value").Error; }, "GET", "/mode/orders-value", "",
       std::string(kAccept), ""},
      {"GetSubjectLevelConfig", [&] {
         GetSubjectLevelConfigOpts o;
         o.DefaultToGlobal = false;
         return api().GetSubjectLevelConfig(ctx, "x:y.z", &o).Error;
       }, "GET", "/config/x:y.z?defaultToGlobal=false", "", std::string(kAccept), ""},
      {"UpdateSubjectLevelConfig", [&] {
         // A Metadata that is set but empty is written as {}, so it can be told from one that was
         // not set. The fields left alone do not appear in the body.
         ConfigUpdateRequest c;
         c.Compatibility = "FULL";
         c.DefaultMetadata = Metadata{};
         return api().UpdateSubjectLevelConfig(ctx, "a/b", c).Error;
       }, "PUT", "/config/a%2Fb", "application/json", std::string(kAccept), R"({"compatibility":"FULL","defaultMetadata":{}})"},
      {"UpdateMode", [&] { return api().UpdateMode(ctx, "s", ModeUpdateRequest{"READONLY"}).Error; }, "PUT", "/mode/s",
       "application/json", std::string(kAccept), R"({"mode":"READONLY"})"},
      {"CreateExporter", [&] {
         // Assigning an empty list adds no subjects key, so on the wire it looks the same as
         // leaving the field alone.
         CreateExporterRequest e;
         e.Name = "exp-1";
         e.Subjects = std::vector<std::string>{};
         return api().CreateExporter(ctx, e).Error;
       }, "POST", "/exporters", "application/json", std::string(kAccept), R"({"name":"exp-1"})"},
      {"PutExporter", [&] {
         // The pairs are given with b first and are expected with a first: the map is written in
         // key order, which keeps the body stable however it was filled.
         UpdateExporterRequest e;
         e.Context = "c";
         e.Config = {{"b", "2"}, {"a", "1"}};
         return api().PutExporter(ctx, "exp-1", e).Error;
       }, "PUT", "/exporters/exp-1", "application/json", std::string(kAccept), R"({"context":"c","config":{"a":"1","b":"2"}})"},
      {"PutExporterConfig without a map", [&] { return api().PutExporterConfig(ctx, "e", std::nullopt).Error; }, "PUT",
       "/exporters/e/config", "application/json", std::string(kAccept), "null"},
      {"PutExporterConfig with an empty map", [&] { return api().PutExporterConfig(ctx, "e", std::map<std::string, std::string>{}).Error; },
       "PUT", "/exporters/e/config", "application/json", std::string(kAccept), "{}"},
      {"PauseExporter", [&] { return api().PauseExporter(ctx, "team/exp").Error; }, "PUT", "/exporters/team%2Fexp/pause", "",
       std::string(kAccept), ""},
      {"DeleteExporter", [&] { return api().DeleteExporter(ctx, "exp-1").Error; }, "DELETE", "/exporters/exp-1", "", "", ""},
      {"CreateOrUpdate without a body", [&] { return api().CreateOrUpdate(ctx).Error; }, "POST", "/catalog/v1/entity",
       "application/json", std::string(kAccept), ""},
      {"CreateOrUpdate", [&] {
         // The body option takes a value of whatever type and the call checks it. A default entity
         // still yields an entity key with an empty object, unlike the case above, which sends no
         // body.
         CreateOrUpdateOpts o;
         o.AtlasEntityWithExtInfo = AtlasEntityWithExtInfo{};
         return api().CreateOrUpdate(ctx, &o).Error;
       }, "POST", "/catalog/v1/entity", "application/json", std::string(kAccept), R"({"entity":{}})"},
      {"GetByUniqueAttributes", [&] {
         // The slash and the space in the name are escaped to %2F and %20, so the name stays one
         // path segment and does not split the route.
         GetByUniqueAttributesOpts o;
         o.MinExtInfo = false;
         return api().GetByUniqueAttributes(ctx, "kafka_topic", "lkc/orders x", &o).Error;
       }, "GET", "/catalog/v1/entity/type/kafka_topic/name/lkc%2Forders%20x?minExtInfo=false", "", std::string(kAccept), ""},
      {"SearchUsingBasic", [&] {
         // A list gives one type parameter per element in the order of the list, so t2 stays
         // before t1, while the parameter names themselves come out as limit, tag, type. A limit
         // of 0 is still sent because it was set.
         SearchUsingBasicOpts o;
         o.Type_ = std::vector<std::string>{"t2", "t1"};
         o.Tag = "pii";
         o.Attr = core::Param();  // set to no value: nothing sent
         o.Limit = 0;
         return api().SearchUsingBasic(ctx, &o).Error;
       }, "GET", "/catalog/v1/search/basic?limit=0&tag=pii&type=t2&type=t1", "", std::string(kAccept), ""},
      {"SearchUsingAttribute without options", [&] { return api().SearchUsingAttribute(ctx).Error; }, "GET",
       "/catalog/v1/search/attribute", "", std::string(kAccept), ""},
      {"AsyncapiPut", [&] { return api().AsyncapiPut(ctx).Error; }, "PUT", "/asyncapi", "", "", ""},
      {"CreateTagDefs without a body", [&] { return api().CreateTagDefs(ctx).Error; }, "POST", "/catalog/v1/types/tagdefs",
       "application/json", std::string(kAccept), ""},
      {"CreateTags", [&] {
         // The option must hold a list even for one tag; the single tag becomes an array of one
         // object with just its name.
         CreateTagsOpts o;
         Tag t;
         t.TypeName = "PII";
         o.Tag = std::vector<Tag>{t};
         return api().CreateTags(ctx, &o).Error;
       }, "POST", "/catalog/v1/entity/tags", "application/json", std::string(kAccept), R"([{"typeName":"PII"}])"},
      {"GetAllTagDefs", [&] {
         // A prefix set to the empty string is sent as "prefix=" and is not treated as missing.
         GetAllTagDefsOpts o;
         o.Prefix = "";
         return api().GetAllTagDefs(ctx, &o).Error;
       }, "GET", "/catalog/v1/types/tagdefs?prefix=", "", std::string(kAccept), ""},
      {"DeleteTag", [&] { return api().DeleteTag(ctx, "t", "a/b", "c d").Error; }, "DELETE",
       "/catalog/v1/entity/type/t/name/a%2Fb/tags/c%20d", "", "", ""},
      {"CreateBusinessMetadataDefs", [&] {
         // The times are written even when they are zero, as the first instant of year 1, while
         // the other fields of an untouched definition are omitted.
         CreateBusinessMetadataDefsOpts o;
         o.AtlasBusinessMetadataDef = std::vector<AtlasBusinessMetadataDef>{AtlasBusinessMetadataDef{}};
         return api().CreateBusinessMetadataDefs(ctx, &o).Error;
       }, "POST", "/catalog/v1/types/businessmetadatadefs", "application/json", std::string(kAccept),
       R"([{"createTime":"0001-01-01T00:00:00Z","updateTime":"0001-01-01T00:00:00Z"}])"},
      {"DeleteBusinessMetadata", [&] { return api().DeleteBusinessMetadata(ctx, "t", "q", "bm/x").Error; }, "DELETE",
       "/catalog/v1/entity/type/t/name/q/businessmetadata/bm%2Fx", "", "", ""},
  };
  // Requests from the previous case are cleared first, since Only() expects exactly one. The empty
  // 200 reply must be accepted as a success by the operations in the table, whatever their result
  // type.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Clear();
    // The route is registered by path alone, so "/schemas?limit=20&offset=0" is cut to "/schemas".
    // Without a question mark find gives npos, and substr then returns the whole target.
    server.On(c.method, c.target.substr(0, c.target.find('?')), Registry(200, ""));
    auto err = c.call();
    EXPECT_FALSE(err) << err.Text();
    auto seen = Only();
    EXPECT_EQ(seen.Method, c.method);
    // The target is compared as it went over the wire. The subject ".." must arrive as %2E%2E,
    // because a bare dot segment could be folded out of the path. The subject "{version}%" must
    // arrive as %7Bversion%7D%25, which shows that an argument shaped like a placeholder is not
    // filled in with the version "latest".
    EXPECT_EQ(seen.Target, c.target);
    // A content type does not imply a body: CreateOrUpdate and CreateTagDefs without options still
    // expect application/json with nothing after the headers.
    EXPECT_EQ(seen.Header("Content-Type"), c.contentType);
    // Counting the values separates a header that was not sent from one sent empty, and also
    // catches a header that was sent twice.
    EXPECT_EQ(seen.Values("Accept").size(), c.accept.empty() ? 0u : 1u);
    EXPECT_EQ(seen.Header("Accept"), c.accept);
    // The JSON encoder ends the body with a newline, so it is added to the expected text. A null
    // map travels as "null" and an empty one as "{}"; both are bodies, unlike the empty string.
    EXPECT_EQ(seen.Body, c.body.empty() ? "" : c.body + "\n");
    EXPECT_EQ(seen.Header("User-Agent"), "ostrel-operator");
  }
}

// The body options accept a value of whatever type at compile time, so the check happens in the
// call. The message names the parameter and the type it expects, and the request must be refused
// before it reaches the server.
TEST_F(LexicorTest, BodyOptionsOfTheWrongKind) {
  Tag one;
  std::vector<Tag> list;
  struct Case {
    std::string name;
    std::function<errors::ErrorValue()> call;
    std::string text;
  } cases[] = {
      {"a single tag", [&] {
         // One Tag is not wrapped into a list for the caller, even though its JSON form would
         // differ by just a pair of brackets.
         CreateTagsOpts o;
         o.Tag = one;
         return api().CreateTags(ctx, &o).Error;
       }, "tag should be []Tag"},
      {"set to nothing", [&] {
         // An empty any counts as set, and it holds no list, so it is refused. To send no body the
         // option has to be left alone.
         UpdateTagsOpts o;
         o.Tag = std::any();
         return api().UpdateTags(ctx, &o).Error;
       }, "tag should be []Tag"},
      {"a reference", [&] {
         // The option must hold the entity itself. A pointer to one is a different type inside the
         // any and is not followed.
         PartialUpdateByUniqueAttributesOpts o;
         AtlasEntityWithExtInfo e;
         o.AtlasEntityWithExtInfo = &e;
         return api().PartialUpdateByUniqueAttributes(ctx, &o).Error;
       }, "atlasEntityWithExtInfo should be AtlasEntityWithExtInfo"},
      {"a list of definitions of the other kind", [&] {
         // The list has no elements, yet it is refused: the element type decides, not the
         // contents.
         CreateTagDefsOpts o;
         o.TagDef = std::vector<AtlasBusinessMetadataDef>{};
         return api().CreateTagDefs(ctx, &o).Error;
       }, "tagDef should be []TagDef"},
      {"one business metadata", [&] {
         UpdateBusinessMetadataOpts o;
         o.BusinessMetadata = BusinessMetadata{};
         return api().UpdateBusinessMetadata(ctx, &o).Error;
       }, "businessMetadata should be []BusinessMetadata"},
      {"a pointer to a list", [&] {
         UpdateBusinessMetadataDefsOpts o;
         o.AtlasBusinessMetadataDef = &list;
         return api().UpdateBusinessMetadataDefs(ctx, &o).Error;
       }, "atlasBusinessMetadataDef should be []AtlasBusinessMetadataDef"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call().Text(), c.text) << c.name;
  // The fixture is fresh for this test and the server is not cleared in between, so an empty
  // record covers the whole table at once.
  EXPECT_TRUE(server.Requests().empty());

  // A compatibility test whose type is neither JSON nor XML is never sent.
  TestCompatibilityForSubjectOpts o;
  o.ContentType = "text/plain";
  auto r = api().TestCompatibilityForSubject(ctx, "s", SchemaText("x"), &o);
  // The message ends with a newline, which belongs to the expected text. No Response exists
  // because no request was made.
  EXPECT_EQ(r.Error.Text(), "Invalid body type text/plain\n");
  EXPECT_FALSE(r.Response);
  EXPECT_TRUE(server.Requests().empty());
}

// ---------------------------------------------------------------------------
// Answers: results, error models, raw texts.

TEST_F(LexicorTest, ErrorModels) {
  const std::string kError = R"({"error_code":40901,"message":"conflict"})";
  // The field text is the error's wording and model tells whether an ErrorMessage is attached.
  // When model is false, want is not looked at.
  struct Case {
    std::string name;
    rt::Reply reply;
    std::string text;
    bool model;
    ErrorMessage want;
  } cases[] = {
      {"409 JSON", Registry(409, kError), "409 Conflict", true, {40901, "conflict"}},
      {"409 empty", Registry(409, ""), "409 Conflict", true, {}},
      {"409 HTML", rt::Text(409, "<html/>", "text/html"), "undefined response type", false, {}},
      {"409 problem+json is no JSON here", rt::Text(409, kError, "application/problem+json"), "undefined response type", false, {}},
      {"422", Registry(422, kError), "422 Unprocessable Entity", true, {40901, "conflict"}},
      {"404 has no model", Registry(404, R"({"error_code":40401,"message":"Subject 'x' not found."})"), "404 Not Found", false, {}},
      {"503 has no model", Registry(503, kError), "503 Service Unavailable", false, {}},
  };
  // Each turn replaces the reply for the same route. For 409 and 422 the body is decoded into a
  // model, and an empty body gives a zero one. For 404 and 503 the error carries the status line
  // and the body alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.On("POST", "/subjects/s/versions", c.reply);
    auto r = api().Register(ctx, "s", SchemaText("x"));
    const auto* g = Generic(r.Error);
    ASSERT_NE(g, nullptr) << r.Error.Text();
    EXPECT_EQ(g->Error(), c.text);
    // The body is kept in the error even when it could not be decoded, so a caller can still see
    // an HTML page behind "undefined response type".
    EXPECT_EQ(g->Body(), c.reply.Body);
    EXPECT_EQ(r.Value, RegisterSchemaResponse{});
    ASSERT_TRUE(r.Response);
    // In this client the response's own body is left empty after an error; the text has to be read
    // from the error instead.
    EXPECT_TRUE(r.Response->Body.empty());
    // The pointer form of any_cast returns null both for an empty model and for one of another
    // type, so one comparison covers both.
    const auto* m = std::any_cast<ErrorMessage>(&g->Model());
    EXPECT_EQ(m != nullptr, c.model);
    if (m != nullptr) {
      EXPECT_EQ(*m, c.want);
    }
  }
  // LookUpSchemaUnderSubject: success whatever the body, a Schema for 500.
  server.On("POST", "/subjects/s", rt::Text(200, "not json", "text/html"));
  // An HTML body under status 200 is no error, since this operation does not decode its success
  // answer.
  EXPECT_FALSE(api().LookUpSchemaUnderSubject(ctx, "s", SchemaText("x")).Error);
  server.On("POST", "/subjects/s", Registry(500, R"({"subject":"s","version":2})"));
  auto look = api().LookUpSchemaUnderSubject(ctx, "s", SchemaText("x"));
  // The type of the model depends on operation and status: here a 500 carries a Schema and not an
  // ErrorMessage.
  const auto* schema = std::any_cast<Schema>(&Generic(look.Error)->Model());
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(schema->Version, 2);
  // Configuration: 500 of the top level decodes, the subject level never.
  server.On("GET", "/config", Registry(500, ""));
  // An empty 500 body still attaches a model with zero values, as with the empty 409 above.
  auto top = api().GetTopLevelConfig(ctx);
  EXPECT_EQ(top.Error.Text(), "500 Internal Server Error");
  EXPECT_NE(std::any_cast<ErrorMessage>(&Generic(top.Error)->Model()), nullptr);
  server.On("PUT", "/config/s", Registry(422, kError));
  // The body would decode as an ErrorMessage, but this operation attaches no model for 422, so the
  // caller gets just the status line and the text.
  auto sub = api().UpdateSubjectLevelConfig(ctx, "s", ConfigUpdateRequest{});
  EXPECT_EQ(sub.Error.Text(), "422 Unprocessable Entity");
  EXPECT_FALSE(Generic(sub.Error)->Model().has_value());
}

TEST_F(LexicorTest, Results) {
  // The registry's type is JSON; a level is read from "compatibilityLevel".
  server.On("GET", "/config/s", Registry(200, R"({"compatibilityLevel":"FULL","defaultRuleSet":{},"compatibility":"NONE"})"));
  // The answer holds both spellings with different values, so reading FULL proves which key is
  // used. A rule set sent as {} counts as present, and the metadata that was not sent stays unset.
  auto cfgRead = api().GetSubjectLevelConfig(ctx, "s");
  ASSERT_FALSE(cfgRead.Error) << cfgRead.Error.Text();
  EXPECT_EQ(cfgRead.Value.CompatibilityLevel, "FULL");
  EXPECT_TRUE(cfgRead.Value.DefaultRuleSet.has_value());
  EXPECT_FALSE(cfgRead.Value.DefaultMetadata.has_value());
  server.On("PUT", "/config/s", Registry(200, R"({"compatibilityLevel":"FULL"})"));
  // The update's answer has a Compatibility field that does not take its value from
  // compatibilityLevel, so it stays empty here.
  EXPECT_EQ(api().UpdateSubjectLevelConfig(ctx, "s", ConfigUpdateRequest{}).Value.Compatibility, "");
  // "ruleSet" fills Schema's "ruleset".
  server.On("GET", "/subjects/s/versions/latest",
            Registry(200, R"({"subject":"s","version":3,"id":11,"schema":"{}","ruleSet":{"domainRules":[{"name":"r"}]}})"));
  // Keys are matched without regard to case. The use of at(0) throws on an empty list instead of
  // reading past its end.
  auto latest = api().GetSchemaByVersion(ctx, "s", "latest");
  ASSERT_TRUE(latest.Value.Ruleset);
  EXPECT_EQ(latest.Value.Ruleset->DomainRules.at(0).Name, "r");
  server.On("GET", "/subjects/s/versions/latest", rt::Text(200, "{}"));
  // A success body that has to be decoded needs a JSON type; valid JSON under another type is an
  // error.
  EXPECT_EQ(api().GetSchemaByVersion(ctx, "s", "latest").Error.Text(), "undefined response type");
  // Raw texts, byte for byte, whatever the type.
  for (const auto& reply : {Registry(200, R"({"type": "record"} )"), rt::Text(200, "x\n"), rt::NoContentType(200, "")}) {
    // The replies cover odd spacing that a decode and re-encode would lose, a trailing newline,
    // and an empty body without a content type.
    server.On("GET", "/subjects/s/versions/1/schema", reply);
    auto raw = api().GetSchemaOnly(ctx, "s", "1");
    EXPECT_FALSE(raw.Error);
    EXPECT_EQ(raw.Value, reply.Body);
    server.On("DELETE", "/config/s", reply);
    EXPECT_EQ(api().DeleteSubjectConfig(ctx, "s").Value, reply.Body);
  }
  // Integers and lists.
  server.On("DELETE", "/subjects/s/versions/1", Registry(200, ""));
  // An empty success body decodes to the zero value of the result, which is 0 for an integer.
  EXPECT_EQ(api().DeleteSchemaVersion(ctx, "s", "1").Value, 0);
  server.On("DELETE", "/subjects/s", Registry(200, "[1,2,3]"));
  EXPECT_EQ(api().DeleteSubject(ctx, "s").Value, (std::vector<std::int32_t>{1, 2, 3}));
  server.On("GET", "/exporters", Registry(200, "null"));
  // A JSON null is accepted as an empty list, while the object sent next does not fit a list and
  // fails with its body kept.
  auto none = api().GetExporters(ctx);
  EXPECT_FALSE(none.Error);
  EXPECT_TRUE(none.Value.empty());
  server.On("GET", "/exporters", Registry(200, R"({"a":1})"));
  auto wrong = api().GetExporters(ctx);
  ASSERT_NE(Generic(wrong.Error), nullptr);
  EXPECT_EQ(Generic(wrong.Error)->Body(), R"({"a":1})");
  server.On("GET", "/exporters/e/status",
            Registry(200, R"({"name":"e","state":"RUNNING","offset":9007199254740993,"ts":-5000000000})"));
  // The offset is 2^53 + 1, which a double cannot hold, and the timestamp lies below the 32-bit
  // range. Both come through unchanged only if they are read as 64-bit integers.
  auto status = api().GetExporterStatus(ctx, "e");
  EXPECT_EQ(status.Value.State, "RUNNING");
  EXPECT_EQ(status.Value.Offset, 9007199254740993);
  EXPECT_EQ(status.Value.Ts, -5000000000);
  EXPECT_TRUE(status.Value.Trace.empty());
  server.On("GET", "/v1/metadata/id", Registry(200, R"({"scope":{"path":{"a":[1,{"b":null}]}},"id":"lsrc-1"})"));
  auto id = api().GetClusterId(ctx);
  EXPECT_EQ(id.Value.Id, "lsrc-1");
  // The value under "a" has no fixed shape, so it is kept as raw JSON. Writing it out again must
  // give the same array, including the null.
  EXPECT_EQ(json::Marshal(id.Value.Scope.at("path").at("a").Get()), R"([1,{"b":null}])");
  server.On("POST", "/compatibility/subjects/s/versions", Registry(200, R"({"is_compatible":true})"));
  auto compat = api().TestCompatibilityForSubject(ctx, "s", SchemaText("x"));
  EXPECT_TRUE(compat.Value.IsCompatible);
  EXPECT_TRUE(compat.Value.Messages.empty());
}

TEST_F(LexicorTest, CatalogAnswers) {
  // A tag definition's "error" is read; the call still succeeds.
  server.On("GET", "/catalog/v1/types/tagdefs",
            Registry(200, R"([{"name":"PII","version":0,"error":{"error_code":40900,"message":"exists"}}])"));
  auto defs = api().GetAllTagDefs(ctx);
  ASSERT_FALSE(defs.Error) << defs.Error.Text();
  EXPECT_EQ(defs.Value.at(0).Error, (ErrorMessage{40900, "exists"}));
  // An object where a list is expected is an error, even though it would fit as one element.
  server.On("GET", "/catalog/v1/types/tagdefs", Registry(200, R"({"name":"PII"})"));
  EXPECT_NE(Generic(api().GetAllTagDefs(ctx).Error), nullptr);
  // Every value of a tag's "attributes" is an object; an entity's any value.
  server.On("GET", "/catalog/v1/entity/type/t/name/q/tags", Registry(200, R"([{"attributes":{"a":"text"}}])"));
  // The text value does not fit an object, so the whole answer fails and no partial list is
  // returned as a success.
  auto tags = api().GetTags(ctx, "t", "q");
  ASSERT_NE(Generic(tags.Error), nullptr);
  EXPECT_EQ(Generic(tags.Error)->Body(), R"([{"attributes":{"a":"text"}}])");
  server.On("GET", "/catalog/v1/entity/type/t/name/q",
            Registry(200, R"({"entity":{"typeName":"t","attributes":{"a":"text","n":1}}})"));
  // The same text value is accepted here, since an entity's attributes may hold values of mixed
  // types. The attributes as a whole must still be an object, so the array sent next fails.
  auto entity = api().GetByUniqueAttributes(ctx, "t", "q");
  ASSERT_FALSE(entity.Error) << entity.Error.Text();
  EXPECT_EQ(entity.Value.Entity.Attributes.size(), 2u);
  server.On("GET", "/catalog/v1/entity/type/t/name/q", Registry(200, R"({"entity":{"attributes":[]}})"));
  EXPECT_NE(Generic(api().GetByUniqueAttributes(ctx, "t", "q").Error), nullptr);
  server.On("GET", "/catalog/v1/search/basic", Registry(200, R"({"entities":[{"attributes":{"a":"b"}}]})"));
  // Entities in a search result are stricter than the one read by name: a text attribute makes the
  // search fail.
  EXPECT_NE(Generic(api().SearchUsingBasic(ctx).Error), nullptr);
  // Business-metadata times: RFC 3339 in a definition, integers in a list.
  const std::string numeric = R"({"name":"bm","createTime":1700000000000})";
  server.On("GET", "/catalog/v1/types/businessmetadatadefs/bm", Registry(200, numeric));
  EXPECT_NE(Generic(api().GetBusinessMetadataDefByName(ctx, "bm").Error), nullptr);
  server.On("GET", "/catalog/v1/types/businessmetadatadefs", Registry(200, "[" + numeric + "]"));
  auto list = api().GetAllBusinessMetadataDefs(ctx);
  ASSERT_FALSE(list.Error) << list.Error.Text();
  EXPECT_EQ(list.Value.at(0).CreateTime, 1700000000000);
  server.On("GET", "/catalog/v1/types/businessmetadatadefs", Registry(200, R"([{"createTime":"2024-01-01T00:00:00Z"}])"));
  EXPECT_NE(Generic(api().GetAllBusinessMetadataDefs(ctx).Error), nullptr);
  server.On("GET", "/catalog/v1/types/businessmetadatadefs/bm",
            Registry(200, R"({"name":"bm","createTime":"2024-01-01T10:00:00.250+01:00","updateTime":null})"));
  auto def = api().GetBusinessMetadataDefByName(ctx, "bm");
  ASSERT_FALSE(def.Error) << def.Error.Text();
  // The time keeps the offset it was sent with, and trailing zeros of the fraction are dropped, so
  // .250 is printed as .25. A null leaves the other time at zero.
  EXPECT_EQ(def.Value.CreateTime.Format(), "2024-01-01T10:00:00.25+01:00");
  EXPECT_TRUE(def.Value.UpdateTime.IsZero());
  // Deletions succeed on 204 and fail on 404 with the body and no model.
  server.On("DELETE", "/catalog/v1/types/tagdefs/PII", Registry(404, R"({"error_code":404})"));
  auto del = api().DeleteTagDef(ctx, "PII");
  EXPECT_EQ(del.Error.Text(), "404 Not Found");
  EXPECT_EQ(Generic(del.Error)->Body(), R"({"error_code":404})");
  EXPECT_FALSE(Generic(del.Error)->Model().has_value());
  server.On("PUT", "/asyncapi", rt::Text(415, ""));
  // The plain-text type does not lead to "undefined response type" here, as it does for a 409 from
  // Register; the status line is reported.
  EXPECT_EQ(api().AsyncapiPut(ctx).Error.Text(), "415 Unsupported Media Type");
}

// Checks which fields are dropped when they hold their defaults and which are written regardless.
// Flags and numbers at zero disappear, while the times of a definition do not.
TEST_F(LexicorTest, ModelForms) {
  AtlasEntity e;
  e.TypeName = "t";
  BusinessMetadata bm;
  bm.Attributes["n"] = json::Raw(nlohmann::ordered_json(1));
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"a register request of zeros", core::EncodeBody(RegisterSchemaRequest{}), "{}"},
      {"an entity without flags", core::EncodeBody(e), R"({"typeName":"t"})"},
      {"a tag without flags", core::EncodeBody(Tag{}), "{}"},
      {"business metadata", core::EncodeBody(bm), R"({"attributes":{"n":1}})"},
      {"a definition with times", core::EncodeBody(AtlasBusinessMetadataDef{}),
       R"({"createTime":"0001-01-01T00:00:00Z","updateTime":"0001-01-01T00:00:00Z"})"},
  };
  // The encoder's closing newline is added here once, so that the table can hold plain JSON.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want + "\n") << c.name;
}

}  // namespace
}  // namespace ostrel::restapi::lexicor
