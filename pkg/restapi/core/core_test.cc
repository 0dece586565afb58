/*
 * Exercises the REST client core from its text helpers up to whole exchanges. Pet and its Codec
 * give the generic encode and decode paths a model to work on. The Helpers tests call free
 * functions and Configuration directly, while the CoreTest ones build an APIClient over the
 * fixture's cfg. The client refers to that cfg instead of copying it, so a setting changed in
 * mid-test reaches the next request. PrepareRequest and Decode are checked without a network; the
 * last two tests go through Run to a ReplayServer, whose URL has to be in BasePath before the
 * call.
 */
#include "pkg/restapi/core/core.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/restapi/core/json_reader.h"
#include "pkg/restapi/core/rest_error.h"
#include "pkg/restapi/core/testing/replay_server.h"

namespace ostrel::restapi::core {

struct Pet {
  std::string name;
};
// Must stand before the first Body::Model or ModelTarget of a Pet, since those instantiate the
// codec for the type.
template <>
struct Codec<Pet> {
  static constexpr std::string_view kName = "Pet";
  static nlohmann::ordered_json Encode(const Pet& v) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["name"] = v.name;
    return o;
  }
  static void Decode(Reader& r, Pet& out) {
    r.Object(kName, [&](std::string_view key) {
      // "name" is the one known field, at index 0. A key with another index has its value skipped,
      // so the reader moves past unknown fields instead of failing on them.
      if (FieldIndex(key, std::array<std::string_view, 1>{"name"}) != 0) return r.Skip();
      Codec<std::string>::Decode(r, out.name);
    });
  }
};

namespace {

// A function-local static, so the expressions are compiled on the first call. Clients take the
// patterns by value, but a copy shares the compiled expressions through its shared_ptr members.
const ContentTypePatterns& Patterns() {
  static const ContentTypePatterns p(kJSONCheck, kXMLCheck);
  return p;
}

TEST(Helpers, ParameterToString) {
  std::vector<std::string> ab = {"a", "b"};
  EXPECT_EQ(ParameterToString(ab, "csv"), "a,b");
  EXPECT_EQ(ParameterToString(ab, "pipes"), "a|b");
  EXPECT_EQ(ParameterToString(ab, "ssv"), "a b");
  EXPECT_EQ(ParameterToString(ab, "tsv"), "a\tb");
  // "multi" is no joining format: Format knows no delimiter for it, so the items run together.
  // Query options of that format go through Param::Multi instead, which gives one entry per item.
  EXPECT_EQ(ParameterToString(ab, "multi"), "ab");
  EXPECT_EQ(ParameterToString(std::vector<std::string>{"a b", "c"}, "csv"), "a,b,c");  // blanks inside items too
  EXPECT_EQ(ParameterToString(std::int32_t{7}), "7");
  EXPECT_EQ(ParameterToString(-3), "-3");
  // The plain bool constructor wins over the integral template here, hence "true" and not "1".
  EXPECT_EQ(ParameterToString(true), "true");
  // A single text keeps its blank, unlike the list above. The literal takes the string_view
  // constructor, which is a better match than the conversion from pointer to bool.
  EXPECT_EQ(ParameterToString("a b"), "a b");
  // The fraction .9 is cut off, not rounded up to 06, and the offset stays as given instead of
  // being turned into UTC.
  EXPECT_EQ(ParameterToString(*Time::Parse("2024-01-02T03:04:05.9+01:00")), "2024-01-02T03:04:05+01:00");
}

TEST(Helpers, SelectHeadersAndContains) {
  using L = std::vector<std::string_view>;
  EXPECT_EQ(SelectHeaderAccept(L{"application/json", "text/plain", "text/html"}), "application/json");
  // Without JSON in the list the two selectors differ: Accept offers every entry, joined by a
  // comma, while Content-Type further down takes the first, because a body has a single type.
  EXPECT_EQ(SelectHeaderAccept(L{"text/plain", "text/html"}), "text/plain,text/html");
  EXPECT_EQ(SelectHeaderAccept(L{"APPLICATION/JSON"}), "application/json");
  EXPECT_EQ(SelectHeaderAccept(L{}), "");
  EXPECT_EQ(SelectHeaderContentType(L{"text/plain", "Application/Json"}), "application/json");
  EXPECT_EQ(SelectHeaderContentType(L{"text/plain", "text/html"}), "text/plain");
  EXPECT_EQ(SelectHeaderContentType(L{}), "");
  EXPECT_TRUE(Contains(L{"A", "b"}, "a"));
  // Whole entries are compared, so a mere prefix is no match.
  EXPECT_FALSE(Contains(L{"ab"}, "a"));
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  // Letters after the first of each part are lowered too, so "API" becomes "Api". The blank in the
  // next name is no token character, which leaves that name untouched.
  EXPECT_EQ(CanonicalHeaderKey("x-API-key"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

TEST(Helpers, ContentTypePatterns) {
  // The part before "+json" must start with "vnd.", which is why application/problem+json is not
  // JSON here. The last row puts the type behind 100000 semicolons: the match may start anywhere,
  // and a very long header has to work as well.
  struct Case {
    std::string type;
    bool json, xml;
  } cases[] = {
      {"application/json", true, false},
      {"application/json; charset=utf-8", true, false},
      {"TEXT/JSON", true, false},
      {"application/vnd.kafka.v3+json", true, false},
      {"application/problem+json", false, false},
      {"text/html", false, false},
      {"application/xml", false, true},
      {"", false, false},
      {std::string(100000, ';') + "application/json", true, false},
  };
  for (const auto& c : cases) {
    // The type is cut to 40 characters in the failure message to keep the long row out of the log.
    EXPECT_EQ(Patterns().IsJSON(c.type), c.json) << c.type.substr(0, 40);
    EXPECT_EQ(Patterns().IsXML(c.type), c.xml) << c.type.substr(0, 40);
  }
}

TEST(Helpers, ServerUrl) {
  Configuration cfg;
  auto none = cfg.ServerUrl(0, {});
  ASSERT_FALSE(none);
  // The upper bound in the message is the number of servers less one, so an empty list reports -1.
  EXPECT_EQ(none.error().Text(), "Index 0 out of range -1");
  // {host} stands twice in the URL and both places must be filled. Its empty list of values admits
  // any text, while port accepts just the two listed.
  cfg.Servers.push_back({"https://{host}:{port}/{host}", "", {{"host", {"", "kafka", {}}}, {"port", {"", "8090", {"8090", "443"}}}}});
  EXPECT_EQ(*cfg.ServerUrl(0, {}), "https://kafka:8090/kafka");
  EXPECT_EQ(*cfg.ServerUrl(0, {{"host", "h"}, {"port", "443"}}), "https://h:443/h");
  auto bad = cfg.ServerUrl(0, {{"port", "80"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "The variable port in the server URL has invalid value 80. Must be [8090 443]");
  EXPECT_EQ(cfg.ServerUrl(1, {}).error().Text(), "Index 1 out of range 0");
  EXPECT_EQ(cfg.ServerUrl(-1, {}).error().Text(), "Index -1 out of range 0");
}

TEST(Helpers, SetBodyAndDetectContentType) {
  // The encoder ends the JSON with a newline, which is part of the body sent.
  EXPECT_EQ(*SetBody(Body::Model(Pet{"rex"}), "application/json", Patterns()), "{\"name\":\"rex\"}\n");
  EXPECT_EQ(*SetBody(Body::Text("raw"), "text/plain", Patterns()), "raw");
  // An empty result counts as a failure even for a text body, whose content is otherwise passed
  // through unchanged.
  EXPECT_EQ(SetBody(Body::Text(""), "application/json", Patterns()).error().Text(),
            "Invalid body type application/json\n");
  // text/plain matches neither pattern, so the model is not encoded, the result stays empty and
  // the same error comes back.
  EXPECT_EQ(SetBody(Body::Model(Pet{}), "text/plain", Patterns()).error().Text(), "Invalid body type text/plain\n");
  EXPECT_EQ(SetBody(Body::Model(Pet{}), "application/xml", Patterns()).error().Text(), kXMLNotSupported);
  EXPECT_EQ(DetectContentType(Body::Model(Pet{})), "application/json; charset=utf-8");
  EXPECT_EQ(DetectContentType(Body::Text("x")), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(Body::Bytes("\x89PNG")), "application/octet-stream");
}

// GoogleTest builds a new fixture for each test, so changes to cfg don't leak into the next one.
// As a member, cfg also outlives the clients declared in the test bodies, which hold a reference
// to it.
class CoreTest : public ::testing::Test {
 protected:
  CoreTest() {
    cfg.BasePath = "http://127.0.0.1:1/base";
    cfg.UserAgent = "ostrel-operator";
  }
  Configuration cfg;
};

TEST_F(CoreTest, DecodeTargets) {
  APIClient client(cfg, "kafka-rest", Patterns());
  Pet pet{"kept"};
  EXPECT_TRUE(client.Decode(ModelTarget(pet), "", "text/html"));  // an empty body touches nothing
  EXPECT_EQ(pet.name, "kept");
  EXPECT_TRUE(client.Decode(ModelTarget(pet), R"({"name":"rex"})", "application/vnd.x+json"));
  EXPECT_EQ(pet.name, "rex");
  // With a body present, a model needs a content type that matches the JSON pattern. The text
  // target below takes the same HTML body, because it copies the body whatever its type.
  EXPECT_EQ(client.Decode(ModelTarget(pet), "<p>", "text/html").error().Text(), "undefined response type");
  EXPECT_EQ(client.Decode(ModelTarget(pet), "{}", "application/problem+json").error().Text(), "undefined response type");
  EXPECT_EQ(client.Decode(ModelTarget(pet), "<a/>", "application/xml").error().Text(), kXMLNotSupported);
  std::string text;
  EXPECT_TRUE(client.Decode(TextTarget(text), "<p>", "text/html"));
  EXPECT_EQ(text, "<p>");
  TempFile file;
  ASSERT_TRUE(client.Decode(FileTarget(file), "bytes", "application/octet-stream"));
  EXPECT_NE(file.Path.find("HttpClientFile"), std::string::npos);
  // Zeroed and larger than the five bytes expected, so the content is already terminated when it
  // is turned into a string.
  char buf[16] = {};
  // Reads through the returned descriptor without seeking, so Decode has to leave its offset at
  // the start of the file; at the end, read would return 0.
  EXPECT_EQ(read(file.Fd, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf), "bytes");
  // The file belongs to the caller once Decode succeeds, so both the descriptor and the path are
  // released here.
  close(file.Fd);
  unlink(file.Path.c_str());
}

TEST_F(CoreTest, NewClientGetsADefaultHTTPClient) {
  ASSERT_FALSE(cfg.HTTPClient);
  APIClient client(cfg, "kafka-rest", Patterns());
  ASSERT_TRUE(cfg.HTTPClient);  // seen in the caller's configuration
  EXPECT_EQ(cfg.HTTPClient->Timeout(), std::chrono::seconds(30));
  EXPECT_EQ(&client.GetConfig(), &cfg);
  client.ChangeBasePath("http://other");
  EXPECT_EQ(cfg.BasePath, "http://other");
}

// Gives the values stored under exactly this spelling, in request order. Asking for "X-Trace"
// after setting "x-trace" therefore also checks that names were made canonical, and a duplicate
// shows up as a second element.
std::vector<std::string> Headers(const http::Request& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.Headers)
    if (k == name) out.push_back(v);
  return out;
}

TEST_F(CoreTest, PrepareRequestHeadersAndCredentials) {
  cfg.DefaultHeader["x-trace"] = "1";
  APIClient client(cfg, "kafka-rest", Patterns());
  // ASSERT macros return void and can't be used in a lambda that returns a request. A failure is
  // recorded with EXPECT_TRUE and an empty request is handed back.
  auto prepare = [&](const http::RequestContext& ctx, std::map<std::string, std::string> headers = {}) {
    auto r = client.PrepareRequest(ctx, cfg.BasePath + "/x", "GET", std::nullopt, std::move(headers), {}, {}, "", "", "");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : http::Request{};
  };
  // Both names become "Accept". The map sorts upper case before lower case, so "accept" is visited
  // second and its text/plain remains.
  http::Request r = prepare({}, {{"accept", "text/plain"}, {"Accept", "application/json"}});
  EXPECT_EQ(Headers(r, "Accept"), std::vector<std::string>{"text/plain"});  // one value per name: the later one wins
  EXPECT_EQ(Headers(r, "User-Agent"), std::vector<std::string>{"ostrel-operator"});
  EXPECT_EQ(Headers(r, "X-Trace"), std::vector<std::string>{"1"});
  EXPECT_TRUE(Headers(r, "Authorization").empty());

  http::RequestContext ctx;
  ctx.KafkaRest.ContextBasicAuth = http::BasicAuth{"alice", "pw"};
  EXPECT_EQ(Headers(prepare(ctx), "Authorization"), std::vector<std::string>{"Basic YWxpY2U6cHc="});
  // Another client's keys are not this client's.
  http::RequestContext tollan;
  // Credentials sit in the context per client, and the component "kafka-rest" given to the
  // constructor selects the KafkaRest set, so this one is ignored.
  tollan.Tollan.ContextBasicAuth = http::BasicAuth{"alice", "pw"};
  EXPECT_TRUE(Headers(prepare(tollan), "Authorization").empty());
  ctx.KafkaRest.ContextAccessToken = "at";
  // The two kinds of credentials don't replace each other: the request carries two Authorization
  // headers, basic first.
  EXPECT_EQ(Headers(prepare(ctx), "Authorization"), (std::vector<std::string>{"Basic YWxpY2U6cHc=", "Bearer at"}));

  // A token source that fails must stop the request from being built, with its error text passed
  // on unchanged.
  struct Failing : http::TokenSource {
    errors::Result<http::Token> GetToken() override { return errors::Fail("no token"); }
  };
  http::RequestContext oauth;
  oauth.KafkaRest.ContextOAuth2 = std::make_shared<Failing>();
  auto failed = client.PrepareRequest(oauth, cfg.BasePath, "GET", std::nullopt, {}, {}, {}, "", "", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "no token");

  cfg.UserAgent.clear();
  EXPECT_TRUE(Headers(prepare({}), "User-Agent").empty());
}

TEST_F(CoreTest, PrepareRequestURLs) {
  APIClient client(cfg, "kafka-rest", Patterns());
  // Folds success and failure into one string, so a URL and an error text can be compared in the
  // same way.
  auto url = [&](std::string path, Values query = {}) {
    auto r = client.PrepareRequest({}, path, "GET", std::nullopt, {}, query, {}, "", "", "");
    return r ? r->URL : "error: " + r.error().Text();
  };
  // The query in the path is parsed and merged with the arguments: a=x%2By comes first, a=2 is
  // added behind it, then the names are sorted, which moves z to the end. A blank becomes %20 in
  // the path but + in the query, and the escaped slash %2F stays escaped.
  EXPECT_EQ(url("http://h:1/a%2Fb/c d?z=1&a=x%2By", {{"link_name", {"a b&c"}}, {"a", {"2"}}}),
            "http://h:1/a%2Fb/c%20d?a=x%2By&a=2&link_name=a+b%26c&z=1");
  EXPECT_EQ(url("http://h:1/x%zz"), "error: parse \"http://h:1/x%zz\": invalid URL escape \"%zz\"");
  EXPECT_EQ(url("kafka:8082/x"), "error: parse \"kafka:8082/x\": missing protocol scheme");
  // The password is masked in the error text, as such texts may end up in logs.
  EXPECT_EQ(url("http://u:secret@h:port/x"), "error: parse \"http://u:xxxxx@h:port/x\": invalid port \":port\" after host");
  EXPECT_EQ(url("http://h/\x01"), "error: parse \"http://h/\\x01\": net/url: invalid control character in URL");
  // Set after the client was built and still effective, because it reads cfg through its
  // reference. Host replaces host and port together, h:1 becoming other:9, while the user part u@
  // is kept.
  cfg.Host = "other:9";
  cfg.Scheme = "https";
  EXPECT_EQ(url("http://u@h:1/x"), "https://u@other:9/x");
  auto bad = client.PrepareRequest({}, "http://h/x", "GE T", std::nullopt, {}, {}, {}, "", "", "");
  EXPECT_EQ(bad.error().Text(), "net/http: invalid method \"GE T\"");
}

TEST_F(CoreTest, PrepareRequestBodiesAndForms) {
  APIClient client(cfg, "kafka-rest", Patterns());
  std::map<std::string, std::string> json = {{"Content-Type", "application/json"}};
  auto r = client.PrepareRequest({}, "http://h/x", "POST", Body::Model(Pet{"rex"}), json, {}, {}, "", "", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "{\"name\":\"rex\"}\n");
  // No Content-Type: one is picked for the body.
  r = client.PrepareRequest({}, "http://h/x", "POST", Body::Text("hi"), {}, {}, {}, "", "", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->Header("Content-Type"), "text/plain; charset=utf-8");
  // Forms.
  std::map<std::string, std::string> urlenc = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r = client.PrepareRequest({}, "http://h/x", "POST", std::nullopt, urlenc, {}, {{"b", {"2 3"}}, {"a", {"1"}}}, "", "", "");
  ASSERT_TRUE(r);
  // Fields come out sorted by name, since Values is a map, and the blank in "2 3" is written as +.
  EXPECT_EQ(r->Body, "a=1&b=2+3");
  r = client.PrepareRequest({}, "http://h/x", "POST", Body::Text("x"), urlenc, {}, {{"a", {"1"}}}, "", "", "");
  EXPECT_EQ(r.error().Text(), "Cannot specify postBody and x-www-form-urlencoded form at the same time.");
  std::map<std::string, std::string> multipart = {{"Content-Type", "multipart/form-data"}};
  r = client.PrepareRequest({}, "http://h/x", "POST", Body::Text("x"), multipart, {}, {{"a", {"1"}}}, "", "", "");
  EXPECT_EQ(r.error().Text(), "Cannot specify postBody and multipart form at the same time.");
  // A field name starting with "@" and a path as its value is refused with an error instead of
  // being read as a file to upload.
  r = client.PrepareRequest({}, "http://h/x", "POST", std::nullopt, multipart, {}, {{"@f", {"/etc/passwd"}}}, "", "", "");
  ASSERT_FALSE(r);  // never reads a local file
  r = client.PrepareRequest({}, "http://h/x", "POST", std::nullopt, multipart, {}, {{"a", {"1"}}}, "file", "dir/f.bin", "BYTES");
  ASSERT_TRUE(r);
  std::string ct = *r->Header("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/form-data; boundary="));
  // The boundary is chosen while the request is prepared, so the test takes it from the header;
  // the body must use the same one.
  std::string boundary = ct.substr(ct.find('=') + 1);
  // Form fields come before the file part, and the file name is reduced to its last element,
  // dir/f.bin becoming f.bin. The final boundary ends in two extra dashes, which closes a
  // multipart body.
  EXPECT_EQ(r->Body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + boundary +
                         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
                         "Content-Type: application/octet-stream\r\n\r\nBYTES\r\n--" + boundary + "--\r\n");
}

TEST_F(CoreTest, DebugDumpsMaskCredentials) {
  testing::ReplayServer server;
  server.On("POST", "/base/pets", testing::JSON(200, R"({"name":"rex"})"));
  cfg.BasePath = server.URL() + "/base";
  cfg.Debug = true;
  std::string log;
  // The writer is process-wide and holds a reference to the local log, so it has to be reset
  // before this test ends.
  SetDebugWriter([&log](std::string_view s) { log += s; });
  APIClient client(cfg, "kafka-rest", Patterns());
  http::RequestContext ctx;
  ctx.KafkaRest.ContextBasicAuth = http::BasicAuth{"alice", "pw"};
  // Static because op is constexpr and its spans point into this array; a constant expression may
  // only hold addresses of static objects.
  static constexpr std::string_view kJSON[] = {"application/json"};
  static constexpr Operation op{"CreatePet", "POST", "/pets", kJSON, kJSON, {}};
  Call call;
  call.Body = Body::Model(Pet{"rex"});
  Pet out;
  auto r = client.Run(ctx, op, std::move(call), ModelTarget(out));
  // Reset ahead of the assertion below, which returns from the test on failure and would leave the
  // writer pointing at a dead string.
  SetDebugWriter(nullptr);
  ASSERT_TRUE(r) << r.Error.Text();
  EXPECT_EQ(out.name, "rex");
  EXPECT_NE(log.find("POST /base/pets HTTP/1.1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Authorization: [masked]"), std::string::npos) << log;
  // The encoded credentials may not occur anywhere in the dump, not just in the header line
  // checked above.
  EXPECT_EQ(log.find("YWxpY2U6cHc="), std::string::npos) << log;
  EXPECT_NE(log.find("HTTP/1.1 200 OK"), std::string::npos) << log;
}

// A success whose body cannot be read is named by method, URL and status,
// and never read as the service's error record, whatever its shape.
TEST_F(CoreTest, UnreadableSuccessesNameTheRequest) {
  testing::ReplayServer server;
  cfg.BasePath = server.URL() + "/base";
  APIClient client(cfg, "kafka-rest", Patterns());
  static constexpr std::string_view kJSON[] = {"application/json"};
  static constexpr Operation op{"GetPet", "GET", "/pets/1", {}, kJSON, {}};
  // Both texts start with "pets failed", yet the messages expected below start with the method: a
  // success that can't be read doesn't use these templates.
  constexpr ErrorTexts texts{"pets failed: {url}: {message} ({code})", "pets failed: {method} {url}: {status}"};
  const std::string url = server.URL() + "/base/pets/1";
  // The second body carries error_code and message like an error record, but its name is a list,
  // so it fails to decode as a Pet. It must still not be taken for the service's error.
  struct Case {
    std::string name;
    testing::Reply reply;
    std::string cause;  // the reader's complaint, or "" for any
  } cases[] = {
      {"an HTML page", testing::Text(200, "<html>login</html>", "text/html"), "undefined response type"},
      {"an object of wrong types", testing::JSON(200, R"({"name":["rex"],"error_code":5,"message":"m"})"), ""},
      {"broken JSON", testing::JSON(201, R"({"name": )"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.On("GET", "/base/pets/1", c.reply);
    Pet out;
    auto r = client.Run({}, op, Call{}, ModelTarget(out));
    ASSERT_TRUE(r.Error);
    const auto* generic = r.Error.As<GenericOpenAPIError>();
    ASSERT_NE(generic, nullptr);
    // Run leaves a GenericOpenAPIError with the body as received; the mapper gets that body next
    // to the response, which may be absent and is then passed as null.
    auto mapped = MapRESTError(texts, cfg.BasePath, r.Error, r.Response ? &*r.Response : nullptr, &generic->Body(), {});
    EXPECT_EQ(errors::GetKind(mapped), errors::KindUnexpected);
    const std::string status = c.reply.Status == 201 ? "201 Created" : "200 OK";
    const std::string prefix = "GET " + url + ": " + status + ": cannot read the answer: ";
    EXPECT_TRUE(mapped.Text().starts_with(prefix)) << mapped.Text();
    EXPECT_GT(mapped.Text().size(), prefix.size()) << mapped.Text();
    // Just the HTML row fixes the cause. The decoder's own wording is left open, and the check
    // above merely asks that some cause follows the prefix.
    if (!c.cause.empty()) { EXPECT_EQ(mapped.Text(), prefix + c.cause); }
    // The cause is bounded to 512 bytes, so a large body can't flood the message.
    EXPECT_LE(mapped.Text().size(), prefix.size() + 512);
    const auto* s = FindError<ServiceError>(mapped);
    ASSERT_NE(s, nullptr);
    // The ServiceError still names status and method, but Parsed stays false because no error
    // record was read from the body.
    EXPECT_FALSE(s->Parsed);
    EXPECT_EQ(s->Status, c.reply.Status);
    EXPECT_EQ(s->Method, "GET");
  }
}

}  // namespace
}  // namespace ostrel::restapi::core
