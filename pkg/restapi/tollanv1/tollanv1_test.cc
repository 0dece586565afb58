/*
 * Checks the client for role bindings, audit configuration, cluster registry and related services
 * against a local replay server. A reply is registered for a method and path, an operation is
 * called through one of the client's API groups, and the recorded request or the returned outcome
 * is compared with literals. Tables cover the requests; separate checks cover decoded results,
 * error models by status and operation, and the JSON forms of the models. The tests share a
 * fixture whose configuration has to outlive the client made from it.
 */
#include "pkg/restapi/tollanv1/api.h"

#include <memory>

#include <gtest/gtest.h>

#include "pkg/restapi/core/json_reader.h"
#include "pkg/restapi/core/testing/replay_server.h"
#include "pkg/restapi/tollanv1/codec.h"
#include "platform/json/json.h"

namespace ostrel::restapi::tollanv1 {
namespace {

namespace rt = core::testing;

// The base path given to the client is the server's bare URL, so the client adds this prefix
// itself and the expected paths must contain it.
constexpr std::string_view kPrefix = "/security/1.0";

class TollanTest : public ::testing::Test {
 protected:
  // The base path has to be in place before the client is created. The server is a member declared
  // earlier and is already listening at this point.
  TollanTest() {
    cfg.BasePath = server.URL();
    cfg.UserAgent = "ostrel-operator";
    client = NewAPIClient(cfg);
  }

  // The one request the server saw.
  rt::Recorded Only() {
    // A function that returns a value cannot use gtest's ASSERT macros, hence EXPECT and a
    // fallback. With no request recorded, an empty Recorded is returned instead of reading the end
    // of an empty list.
    auto all = server.Requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? rt::Recorded{} : all.back();
  }
  // Turns a path below the prefix into the full one, so P("/roles") gives "/security/1.0/roles".
  // The argument must begin with a slash and be escaped already, since nothing is added in
  // between.
  static std::string P(std::string_view rest) { return std::string(kPrefix) + std::string(rest); }

  // Destruction runs from the bottom up, so the client is gone before the configuration it refers
  // to and before the server. Moving the client above the configuration would break that.
  rt::ReplayServer server;
  core::Configuration cfg;
  std::unique_ptr<APIClient> client;
  http::RequestContext ctx;
};

// Leaves the cluster name empty, and the encoder then omits it: "k1" becomes
// {"clusters":{"kafka-cluster":"k1"}}.
TollanScope KafkaScopeOf(std::string id) {
  TollanScope s;
  s.Clusters.KafkaCluster = std::move(id);
  return s;
}

const core::GenericOpenAPIError* Generic(const errors::ErrorValue& e) { return e.As<core::GenericOpenAPIError>(); }

// Null means either that the error is of another kind or that its model is missing or of another
// type. The pointer leads into the error, so the outcome must be kept while the model is read.
const ErrorResponse* ModelOf(const errors::ErrorValue& e) {
  const auto* g = Generic(e);
  return g ? std::any_cast<ErrorResponse>(&g->Model()) : nullptr;
}

// ---------------------------------------------------------------------------
// The role-binding operations: paths, escaping, bodies, headers.

TEST_F(TollanTest, RoleBindingRequests) {
  // This request names its scope by cluster name and gives no id, so the expected body has a
  // clusterName next to an empty clusters object.
  ResourcesRequest patterns;
  patterns.Scope.ClusterName = "main";
  patterns.ResourcePatterns = std::vector<ResourcePattern>{{"Topic", "orders", "LITERAL"}};
  // These operations share an outcome without a value, so the table can return it whole and the
  // loop can check its error directly.
  struct Case {
    std::string name;
    std::function<core::Outcome<void>()> call;
    std::string method, target, body;
  } cases[] = {
      {"AddRoleForPrincipal", [&] { return client->RBACRoleBindingCRUDApi.AddRoleForPrincipal(ctx, "User:alice", "role1", KafkaScopeOf("k1")); },
       "POST", P("/principals/User:alice/roles/role1"), R"({"clusters":{"kafka-cluster":"k1"}})"},
      {"AddRoleResourcesForPrincipal",
       [&] { return client->RBACRoleBindingCRUDApi.AddRoleResourcesForPrincipal(ctx, "Group:a/b c", "DeveloperRead", patterns); },
       "POST", P("/principals/Group:a%2Fb%20c/roles/DeveloperRead/bindings"),
       R"({"scope":{"clusterName":"main","clusters":{}},"resourcePatterns":[{"resourceType":"Topic","name":"orders","patternType":"LITERAL"}]})"},
      {"DeleteRoleForPrincipal", [&] { return client->RBACRoleBindingCRUDApi.DeleteRoleForPrincipal(ctx, "x;y", "r", KafkaScopeOf("k1")); },
       "DELETE", P("/principals/x%3By/roles/r"), R"({"clusters":{"kafka-cluster":"k1"}})"},
      {"RemoveRoleResourcesForPrincipal",
       [&] { return client->RBACRoleBindingCRUDApi.RemoveRoleResourcesForPrincipal(ctx, "User:bob", "r", ResourcesRequest{}); },
       "DELETE", P("/principals/User:bob/roles/r/bindings"), R"({"scope":{"clusters":{}},"resourcePatterns":null})"},
      {"SetRoleResourcesForPrincipal",
       [&] {
         // One default pattern is written with three empty strings. The removal case above leaves
         // the list unset and expects null instead, so an unset list is not turned into an empty
         // array.
         ResourcesRequest empty;
         empty.ResourcePatterns = std::vector<ResourcePattern>{ResourcePattern{}};
         return client->RBACRoleBindingCRUDApi.SetRoleResourcesForPrincipal(ctx, "User:bob", "r", empty);
       },
       "PUT", P("/principals/User:bob/roles/r/bindings"),
       R"({"scope":{"clusters":{}},"resourcePatterns":[{"resourceType":"","name":"","patternType":""}]})"},
      {"a name that is a placeholder", [&] { return client->RBACRoleBindingCRUDApi.AddRoleForPrincipal(ctx, "{roleName}", "..", TollanScope{}); },
       "POST", P("/principals/%7BroleName%7D/roles/%2E%2E"), R"({"clusters":{}})"},
  };
  // The record is cleared for each case because Only() expects a single request. These targets
  // have no query, so they serve as the route as they stand.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Clear();
    server.On(c.method, c.target, rt::JSON(204, ""));
    auto r = c.call();
    ASSERT_FALSE(r.Error) << r.Error.Text();
    auto seen = Only();
    EXPECT_EQ(seen.Method, c.method);
    // Slash, space and semicolon in a principal are escaped while the colon stays. The principal
    // "{roleName}" arrives as %7BroleName%7D and is not replaced by the role, and the role ".."
    // arrives as %2E%2E, so it cannot be taken for a parent directory.
    EXPECT_EQ(seen.Target, c.target);
    // The DELETE calls carry a body too, because the scope to act on travels there. The newline
    // comes from the JSON encoder.
    EXPECT_EQ(seen.Body, c.body + "\n");
    // Comparing the whole list of values also catches a header that was sent twice.
    EXPECT_EQ(seen.Values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(seen.Values("Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(seen.Header("User-Agent"), "ostrel-operator");
  }
}

TEST_F(TollanTest, ResultsAndErrorModels) {
  // The paths are built once here because the same text serves as the route for several replies
  // below.
  const std::string roleNames = P("/lookup/principals/User:alice/roleNames");
  const std::string resources = P("/principals/User:alice/roles/r/resources");
  const std::string del = P("/principals/User:alice/roles/r");
  // A list result.
  server.On("POST", resources, rt::JSON(200, R"([{"resourceType":"Topic","NAME":"t","patternType":"PREFIXED","x":1}])"));
  // The key "NAME" fills the name, so case is ignored in keys, and the unknown key "x" is skipped
  // without an error.
  auto held = client->RBACRoleBindingCRUDApi.GetRoleResourcesForPrincipal(ctx, "User:alice", "r", TollanScope{});
  ASSERT_FALSE(held.Error) << held.Error.Text();
  EXPECT_EQ(held.Value, (std::vector<ResourcePattern>{{"Topic", "t", "PREFIXED"}}));
  // An empty success body is the empty result.
  server.On("POST", resources, rt::JSON(200, ""));
  // The outcome is assigned over the previous one, so an empty list here also shows that nothing
  // of the earlier result is left.
  held = client->RBACRoleBindingCRUDApi.GetRoleResourcesForPrincipal(ctx, "User:alice", "r", TollanScope{});
  EXPECT_FALSE(held.Error);
  EXPECT_TRUE(held.Value.empty());
  // JSON sent as text/plain cannot be decoded; the body is kept.
  server.On("POST", resources, rt::Text(200, R"(["x"])"));
  held = client->RBACRoleBindingCRUDApi.GetRoleResourcesForPrincipal(ctx, "User:alice", "r", TollanScope{});
  // The text would be valid JSON, but the content type decides whether it is decoded. A list
  // result therefore fails under text/plain even with status 200.
  ASSERT_NE(Generic(held.Error), nullptr);
  EXPECT_EQ(held.Error.Text(), "undefined response type");
  EXPECT_EQ(Generic(held.Error)->Body(), R"(["x"])");
  server.On("POST", roleNames, rt::JSON(200, R"(["DeveloperRead","ResourceOwner"])"));
  auto names = client->RBACRoleBindingSummariesApi.ScopedPrincipalRolenames(ctx, "User:alice", KafkaScopeOf("k1"));
  EXPECT_EQ(names.Value, (std::vector<std::string>{"DeveloperRead", "ResourceOwner"}));

  // Every status of 300 and above decodes an ErrorResponse, problem+json included.
  struct Case {
    std::string name;
    rt::Reply reply;
    std::string text;
    bool model;
    ErrorResponse want;
  } cases[] = {
      {"404 JSON", rt::JSON(404, R"({"status_code":404,"message":"binding not found"})"), "404 Not Found", true,
       ErrorResponse{404, 0, "", "binding not found", {}}},
      {"404 empty", rt::JSON(404, ""), "404 Not Found", true, ErrorResponse{}},
      {"404 HTML", rt::Text(404, "<html/>", "text/html"), "undefined response type", false, {}},
      {"problem+json", rt::Text(403, R"({"status_code":403,"error_code":40301,"type":"about:blank","message":"no","errors":[{"error_type":"E"}]})", "application/problem+json"),
       "403 Forbidden", true, ErrorResponse{403, 40301, "about:blank", "no", std::vector<ErrorDetail>{{"E", ""}}}},
      {"not JSON under a JSON type", rt::JSON(500, "<html>"), "", false, {}},
      {"a redirect", rt::JSON(302, R"({"message":"moved"})"), "302 Found", true, ErrorResponse{0, 0, "", "moved", {}}},
  };
  // The route stays the same and its reply is replaced on each turn. Members that the reply does
  // not mention stay at zero or empty in the model, so the redirect yields an ErrorResponse with
  // nothing but its message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.On("DELETE", del, c.reply);
    auto r = client->RBACRoleBindingCRUDApi.DeleteRoleForPrincipal(ctx, "User:alice", "r", TollanScope{});
    ASSERT_TRUE(r.Response);
    // The status is the one the server sent, also for the 302, which is reported as an error.
    EXPECT_EQ(r.Response->StatusCode, c.reply.Status);
    const auto* g = Generic(r.Error);
    ASSERT_NE(g, nullptr) << r.Error.Text();
    // Skips the wording of the malformed-JSON case, which comes from the parser.
    if (!c.text.empty()) {
      EXPECT_EQ(g->Error(), c.text);
    }
    // The raw text is available whether or not the decoding worked, so the HTML and malformed
    // cases check it as well.
    EXPECT_EQ(g->Body(), c.reply.Body);
    // The response's body can be read again.
    EXPECT_EQ(r.Response->Body, c.reply.Body);
    // When the decoding fails, the model must be absent and not a half-filled or default
    // ErrorResponse. A default one is expected for an empty JSON body.
    if (c.model) {
      ASSERT_NE(ModelOf(r.Error), nullptr);
      EXPECT_EQ(*ModelOf(r.Error), c.want);
    } else {
      EXPECT_FALSE(g->Model().has_value());
    }
  }
}

// The identifier is returned without decoding: quotes, leading spaces and the final newline
// remain, and a missing content type is no obstacle. A caller who wants the bare id has to strip
// them.
TEST_F(TollanTest, MetadataClusterIdIsTheBodyAsSent) {
  const std::string path = P("/metadataClusterId");
  for (const auto& reply : {rt::Text(200, "\"abc-123\"\n"), rt::JSON(200, "  id\n"), rt::NoContentType(200, "x")}) {
    server.On("GET", path, reply);
    auto r = client->TollanOperationsApi.MetadataClusterId(ctx);
    ASSERT_FALSE(r.Error) << r.Error.Text();
    EXPECT_EQ(r.Value, reply.Body);
    EXPECT_EQ(r.Response->Body, reply.Body);
  }
  // Looks at the last of the GET requests above, which had no body and so must not announce a type
  // for one.
  EXPECT_FALSE(server.Last().Has("Content-Type"));
  server.On("GET", path, rt::JSON(500, R"({"message":"down"})"));
  auto r = client->TollanOperationsApi.MetadataClusterId(ctx);
  ASSERT_NE(Generic(r.Error), nullptr);
  EXPECT_EQ(r.Error.Text(), "500 Internal Server Error");
  // The error body is JSON with a message, yet this operation attaches no model, and the value
  // stays empty next to the error.
  EXPECT_FALSE(Generic(r.Error)->Model().has_value());
  EXPECT_TRUE(r.Value.empty());
}

// ---------------------------------------------------------------------------
// The models' JSON forms.

TEST_F(TollanTest, ModelForms) {
  // The forms show which empty members are written. A TollanScope drops an empty cluster id, while
  // a Scope writes it as "". A host's port of 0 is dropped, and unset lists such as topics,
  // metadata or actions appear as null.
  struct Case {
    std::string name;
    std::string got, want;
  } cases[] = {
      {"a scope by name", core::EncodeBody(TollanScope{"c", {}}), R"({"clusterName":"c","clusters":{}})"},
      {"a scope by id", core::EncodeBody(KafkaScopeOf("k")), R"({"clusters":{"kafka-cluster":"k"}})"},
      {"an administration scope", core::EncodeBody(Scope{}), R"({"clusters":{"kafka-cluster":""}})"},
      {"an empty audit configuration", core::EncodeBody(AuditLogConfigSpec{}),
       R"({"destinations":{"topics":null},"default_topics":{"allowed":"","denied":""},"metadata":null})"},
      {"route topics", core::EncodeBody(AuditLogConfigRouteCategoryTopics{"t1", std::nullopt}),
       R"({"allowed":"t1","denied":null})"},
      {"no categories", core::EncodeBody(AuditLogConfigRouteCategories{}), "{}"},
      {"an empty ACL filter", core::EncodeBody(AclFilterRequest{}),
       R"({"scope":{"clusters":{"kafka-cluster":""}},"aclBindingFilter":{"patternFilter":{"resourceType":"","patternType":""},"entryFilter":{"operation":"","permissionType":""}}})"},
      {"an empty ACL", core::EncodeBody(CreateAclRequest{}),
       R"({"scope":{"clusters":{"kafka-cluster":""}},"aclBinding":{"pattern":{"resourceType":"","name":"","patternType":""},"entry":{"principal":"","host":"","operation":"","permissionType":""}}})"},
      {"a cluster entry", core::EncodeBody(ClusterInfo{"c1", {}, std::vector<HostInfo>{{"h", 0}}, ""}),
       R"({"clusterName":"c1","scope":{"clusters":{"kafka-cluster":""}},"hosts":[{"host":"h"}]})"},
      {"no actions", core::EncodeBody(AuthorizeRequest{}), R"({"userPrincipal":"","actions":null})"},
      {"a token", core::EncodeBody(AuthenticationResponse{"t", "", 0.1f}), R"({"auth_token":"t","expires_in":0.1})"},
  };
  // The token's lifetime is a float and must be printed as 0.1. Widened to a double first, it
  // would show as 0.10000000149 or longer. The newline is again the encoder's.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want + "\n") << c.name;

  AuditLogConfigMetadata meta;
  // The fraction and the offset of the time must survive, so Format() gives back the text that was
  // sent.
  ASSERT_TRUE(core::DecodeJSON(R"({"resource_version":"7","updated_at":"2024-05-01T10:00:00.5+02:00"})", meta));
  ASSERT_TRUE(meta.UpdatedAt);
  EXPECT_EQ(meta.UpdatedAt->Format(), "2024-05-01T10:00:00.5+02:00");
  // A word that is no timestamp makes the whole decode report failure. The earlier value has been
  // checked by now, since the same object is passed again.
  EXPECT_FALSE(core::DecodeJSON(R"({"updated_at":"yesterday"})", meta));
}

// ---------------------------------------------------------------------------
// One request per further group.

TEST_F(TollanTest, FurtherGroups) {
  // Each case brings its own reply because the operations decode different results and an
  // unsuitable body would count as an error. Reducing the outcome to its error lets them share one
  // signature.
  struct Case {
    std::string name;
    std::function<errors::ErrorValue()> call;
    std::string method, target, body;  // body "" : none sent
    rt::Reply reply;
  } cases[] = {
      {"Activenodes", [&] { return client->TollanOperationsApi.Activenodes(ctx, "http s").Error; }, "GET",
       P("/activenodes/http%20s"), "", rt::JSON(200, R"(["n1"])")},
      {"Features", [&] { return client->TollanOperationsApi.Features(ctx).Error; }, "GET", P("/features"), "",
       rt::JSON(200, R"({"features":{"a":true},"legend":{"a":"b"}})")},
      {"LookupPrincipalsWithRoleOnResource",
       [&] { return client->RBACRoleBindingSummariesApi.LookupPrincipalsWithRoleOnResource(ctx, "r", "Topic", "a/b", TollanScope{}).Error; },
       "POST", P("/lookup/role/r/resource/Topic/name/a%2Fb"), R"({"clusters":{}})", rt::JSON(200, "[]")},
      {"Roles", [&] { return client->RBACRoleDefinitionsApi.Roles(ctx).Error; }, "GET", P("/roles"), "",
       rt::JSON(200, R"([{"name":"r"}])")},
      {"GetToken", [&] { return client->TokensAndAuthenticationApi.GetToken(ctx).Error; }, "GET", P("/authenticate"), "",
       rt::JSON(200, R"({"auth_token":"t","expires_in":3600})")},
      {"ListRoutes", [&] {
         // An empty filter that was set is sent as "q=", which differs from leaving the parameter
         // out.
         ListRoutesOpts o;
         o.Q = "";
         return client->AuditLogConfigurationApi.ListRoutes(ctx, &o).Error;
       }, "GET", P("/audit/routes?q="), "", rt::JSON(200, "{}")},
      {"ResolveResourceRoute", [&] {
         // Query values are escaped differently from path segments: the space becomes a plus sign
         // here, while in a path such as /activenodes/http%20s it becomes %20. The slash is %2F in
         // both.
         ResolveResourceRouteOpts o;
         o.Orn = "a b/c";
         return client->AuditLogConfigurationApi.ResolveResourceRoute(ctx, &o).Error;
       }, "GET", P("/audit/lookup?orn=a+b%2Fc"), "", rt::JSON(200, "{}")},
      {"Authorize", [&] { return client->AuthorizationApi.Authorize(ctx, AuthorizeRequest{"User:a", std::vector<Action>{}}).Error; },
       "PUT", P("/authorize"), R"({"userPrincipal":"User:a","actions":[]})", rt::JSON(200, R"(["ALLOWED"])")},
      {"GetNamedCluster", [&] { return client->ClusterRegistryApi.GetNamedCluster(ctx, "a b/c:d").Error; }, "GET",
       P("/registry/clusters/a%20b%2Fc:d"), "", rt::JSON(200, "{}")},
      {"UpdateClusters", [&] { return client->ClusterRegistryApi.UpdateClusters(ctx, std::nullopt).Error; }, "POST",
       P("/registry/clusters"), "null", rt::JSON(204, "")},
      {"SearchAclBinding", [&] { return client->KafkaACLManagementApi.SearchAclBinding(ctx, AclFilterRequest{}).Error; },
       "POST", P("/acls:search"),
       R"({"scope":{"clusters":{"kafka-cluster":""}},"aclBindingFilter":{"patternFilter":{"resourceType":"","patternType":""},"entryFilter":{"operation":"","permissionType":""}}})",
       rt::JSON(200, "[]")},
      {"UsersGroupsList", [&] {
         // The scope goes into the body and the option into the query, so this call uses both
         // parts of the request.
         UsersGroupsListOpts o;
         o.Type_ = "x";
         Scope s;
         s.Clusters.KafkaCluster = "k1";
         return client->PrivateRBACUICachedUserStoreInformationApi.UsersGroupsList(ctx, s, &o).Error;
       }, "POST", P("/rbac/principals?type=x"), R"({"clusters":{"kafka-cluster":"k1"}})", rt::JSON(200, "[]")},
      {"ListManagedClusters", [&] { return client->PrivateRBACUIClusterVisibilityApi.ListManagedClusters(ctx, "User:alice").Error; },
       "GET", P("/lookup/managed/clusters/principal/User:alice"), "", rt::JSON(200, "[]")},
      {"Visibility", [&] {
         // The members after the cluster id are empty and are left out of the entry, so the body
         // is a list with a single key in its one object.
         return client->PrivateRBACUIClusterVisibilityApi.Visibility(ctx, "User:a", std::vector<VisibilityRequest>{{"k1", {}, {}, {}}}).Error;
       }, "POST", P("/lookup/principals/User:a/visibility"), R"([{"kafka-cluster":"k1"}])", rt::JSON(200, "{}")},
      {"LookupCreateGuidelines",
       [&] { return client->PrivateRBACUICreationGuidelinesApi.LookupCreateGuidelines(ctx, "User:a b", "x/y", "{operation}", Scope{}).Error; },
       "POST", P("/lookup/principal/User:a%20b/resource/x%2Fy/operation/%7Boperation%7D"),
       R"({"clusters":{"kafka-cluster":""}})", rt::JSON(200, R"({"a":1,"b":[true]})")},
      {"ManagedRoleBindings", [&] {
         // As with the route filter, the empty resource type is sent because it was set.
         ManagedRoleBindingsOpts o;
         o.ResourceType = "";
         return client->PrivateRBACUIManageRoleBindingsApi.ManagedRoleBindings(ctx, "User:a", Scope{}, &o).Error;
       }, "POST", P("/lookup/managed/rolebindings/principal/User:a?resourceType="), R"({"clusters":{"kafka-cluster":""}})",
       rt::JSON(200, "{}")},
      {"MyRoleBindingsAll", [&] { return client->PrivateRBACUIMyRoleBindingsApi.MyRoleBindingsAll(ctx, "User:a").Error; },
       "GET", P("/lookup/rolebindings/principal/User:a"), "", rt::JSON(200, "[]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Clear();
    // The route is the target up to the question mark; without one, find returns npos and the
    // whole target is kept.
    std::string path = c.target.substr(0, c.target.find('?'));
    server.On(c.method, path, c.reply);
    auto err = c.call();
    EXPECT_FALSE(err) << err.Text();
    auto seen = Only();
    EXPECT_EQ(seen.Method, c.method);
    EXPECT_EQ(seen.Target, c.target);
    EXPECT_EQ(seen.Body, c.body.empty() ? "" : c.body + "\n");
    // The type is announced exactly when a body is sent. UpdateClusters without a list sends the
    // body "null", which counts as one, so its request carries the header.
    EXPECT_EQ(seen.Has("Content-Type"), !c.body.empty());
    EXPECT_EQ(seen.Header("Accept"), "application/json");
  }

  // Results of the further groups.
  server.On("POST", P("/lookup/principal/User:a/resource/t/operation/o"), rt::JSON(200, R"({"a":1,"b":[true]})"));
  // The answer has no fixed set of keys, so its values are kept as raw JSON and compared after
  // writing them out again. The 1 must stay an integer, and the array must stay an array.
  auto g = client->PrivateRBACUICreationGuidelinesApi.LookupCreateGuidelines(ctx, "User:a", "t", "o", Scope{});
  ASSERT_EQ(g.Value.size(), 2u);
  EXPECT_EQ(json::Marshal(g.Value.at("a").Get()), "1");
  EXPECT_EQ(json::Marshal(g.Value.at("b").Get()), "[true]");
  server.On("GET", P("/authenticate"), rt::JSON(200, R"({"auth_token":"t","expires_in":3600})"));
  auto tok = client->TokensAndAuthenticationApi.GetToken(ctx);
  // The value 3600 can be held exactly by a float, so a plain equality is enough.
  EXPECT_EQ(tok.Value.ExpiresIn, 3600.0f);
  EXPECT_TRUE(tok.Value.TokenType.empty());
  server.On("GET", P("/roles"), rt::JSON(200, R"([{"name":"r"}])"));
  auto roles = client->RBACRoleDefinitionsApi.Roles(ctx);
  ASSERT_EQ(roles.Value.size(), 1u);
  // The answer gives just a name, and the missing policy is a default AccessPolicy and not an
  // error.
  EXPECT_EQ(roles.Value[0].AccessPolicy, AccessPolicy{});
  server.On("POST", P("/lookup/rolebindings/principal/User:a"),
            rt::JSON(200, R"({"scope":{"clusters":{"kafka-cluster":"k1"}},"rolebindings":{"a":{"b":[{"resourceType":"x","name":"t","patternType":"y"}]}}})"));
  // The path is the same as for MyRoleBindingsAll in the table, but the method is POST and not
  // GET, so the two routes do not collide.
  auto one = client->PrivateRBACUIMyRoleBindingsApi.MyRoleBindingsSingleScope(ctx, "User:a", Scope{});
  EXPECT_EQ(one.Value.Scope.Clusters.KafkaCluster, "k1");
  EXPECT_EQ(one.Value.Rolebindings.at("a").at("b"), (std::vector<ResourcePattern>{{"x", "t", "y"}}));
  server.On("POST", P("/lookup/principal/User:a/resources"), rt::Text(401, "nope"));
  auto res = client->RBACRoleBindingSummariesApi.LookupResourcesForPrincipal(ctx, "User:a", TollanScope{});
  // The status line is replaced by this wording because the plain text cannot be decoded into the
  // operation's error model.
  EXPECT_EQ(res.Error.Text(), "undefined response type");

  // Error models by operation: Features has none, PutConfig only for 409.
  server.On("GET", P("/features"), rt::JSON(403, R"({"message":"no"})"));
  auto f = client->TollanOperationsApi.Features(ctx);
  EXPECT_EQ(f.Error.Text(), "403 Forbidden");
  // The message would fit an ErrorResponse, but none is attached for this operation.
  EXPECT_FALSE(Generic(f.Error)->Model().has_value());
  server.On("PUT", P("/audit/config"), rt::JSON(409, R"({"default_topics":{"allowed":"a","denied":"d"}})"));
  auto put = client->AuditLogConfigurationApi.PutConfig(ctx, AuditLogConfigSpec{});
  // On a conflict the model is an audit configuration and not an ErrorResponse, so a caller can
  // read a whole configuration from the error.
  const auto* conflict = std::any_cast<AuditLogConfigSpec>(&Generic(put.Error)->Model());
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->DefaultTopics.Allowed, "a");
  server.On("PUT", P("/audit/config"), rt::JSON(400, R"({"message":"bad"})"));
  // Assigning to the same outcome replaces the error that the conflict pointer leads into, so the
  // pointer must not be read after this call. The 400 then shows that the configuration model is
  // tied to the status.
  put = client->AuditLogConfigurationApi.PutConfig(ctx, AuditLogConfigSpec{});
  EXPECT_EQ(put.Error.Text(), "400 Bad Request");
  EXPECT_FALSE(Generic(put.Error)->Model().has_value());
}

TEST_F(TollanTest, DefaultHTTPClient) {
  // Neither an HTTP client nor a user agent is set here. The object is declared before the client,
  // so it is also destroyed after it.
  core::Configuration bare;
  bare.BasePath = server.URL();
  auto c = NewAPIClient(bare);
  // Creating the client fills the missing HTTP client into the caller's own object. The next check
  // compares addresses: the client refers to this configuration and holds no copy, so the
  // configuration must live at least as long.
  EXPECT_TRUE(bare.HTTPClient.has_value());
  EXPECT_EQ(&c->GetConfig(), &bare);
  server.On("GET", P("/roleNames"), rt::JSON(200, R"(["a"])"));
  EXPECT_EQ(c->RBACRoleDefinitionsApi.Rolenames(ctx).Value, std::vector<std::string>{"a"});
  // With no user agent configured, the header is left out altogether. Only() can expect one
  // request because the fixture's own client has sent nothing in this test.
  EXPECT_FALSE(Only().Has("User-Agent"));
}

}  // namespace
}  // namespace ostrel::restapi::tollanv1
