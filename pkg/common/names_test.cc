/*
 * Pins the exact output of the naming, path and owner-reference helpers in names.h and of the
 * small container helpers in collections.h. The expected values are written out as literals, so a
 * change to a prefix, a separator or the order of name and namespace fails here. The two path
 * tests run tables of inputs row by row, and the owner-reference test runs the metadata form and
 * the JSON form on similar data. The tests share no state and can run in any order.
 */
#include "pkg/common/names.h"

#include <gtest/gtest.h>

#include "pkg/common/collections.h"
#include "platform/json/json.h"

namespace ostrel::common {
namespace {

TEST(Finalizers, KeysFollowKindAndName) {
  EXPECT_EQ(SecretFinalizer("Kafka", "k1"), "secret.finalizers.platform.ostrel.example/kafka-k1");
  EXPECT_EQ(SecretFinalizer("Kafka", ""), "secret.finalizers.platform.ostrel.example/kafka-");
  EXPECT_EQ(ConfigMapFinalizer("Schema", ""), "configmap.finalizers.platform.ostrel.example/schema");
  EXPECT_EQ(ConfigMapFinalizer("KRaftController", "c"),
            "configmap.finalizers.platform.ostrel.example/kraftcontroller-c");
}

TEST(Names, TopicsAndPaths) {
  // The arguments are name then namespace, but the topic puts the namespace first: ("q", "ns")
  // becomes "ns.q".
  auto q = QuarnDBInternalTopicNames("q", "ns");
  EXPECT_EQ(q[0], "_ostrel-quarn-ns.q__command_topic");
  EXPECT_EQ(q[1], "_ostrel-quarn-ns.q__configs");
  auto c = ConnectInternalTopicNames("connect", "ops");
  EXPECT_EQ(c[0], "ops.connect-offsets");
  EXPECT_EQ(c[1], "ops.connect-configs");
  EXPECT_EQ(c[2], "ops.connect-status");

  EXPECT_EQ(InternalUserPassPath("kafka", "internal"), "/mnt/secrets/kafka-internal-listener-apikeys");
  // Cleaning removes the "." element but keeps the listener's own slash, so this result lies one
  // directory deeper than the one above.
  EXPECT_EQ(InternalUserPassPath("k", "a/./b"), "/mnt/secrets/k-a/b-listener-apikeys");
}

TEST(CleanPath, ResolvesLikeGo) {
  // A ".." at the root of an absolute path is dropped, while a relative path keeps the ones it
  // cannot resolve: "/a/../.." ends as "/", "a/../.." as "..".
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},         {"a//b", "a/b"},     {"/a/./b/", "/a/b"},
      {"/a/../..", "/"},  {"a/../..", ".."},  {"../a/..", ".."},   {"/mnt/x/../y", "/mnt/y"},
      {"./", "."},        {"a/b/../../c", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath("/dir", "a/b"), "/dir/a/b");
  // An absolute second element does not replace the first; both are joined and the doubled slashes
  // then collapse.
  EXPECT_EQ(JoinPath("/dir/", "/a//b/"), "/dir/a/b");
  // Two empty elements stay "", although CleanPath alone turns "" into ".".
  EXPECT_EQ(JoinPath("", ""), "");
}

// One rule keeps a user's path under its directory; the refusal names the
// path and the directory it would leave.
TEST(CleanPathUnder, Table) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;  // nullptr: refused
  };
  // The row with "../creds2" guards against a plain text comparison: the joined "/mnt/creds2"
  // still starts with "/mnt/creds" but lies outside it. "a/../../x" goes down first and is refused
  // all the same.
  const Case cases[] = {
      {"/mnt/secrets", "a/b", "/mnt/secrets/a/b"},
      {"/mnt/secrets", "a/../b", "/mnt/secrets/b"},
      {"/mnt/secrets", "../etc", nullptr},
      {"/mnt/secrets", "a/../../x", nullptr},
      {"/mnt/secrets", "/abs/../x", "/x"},
      {"/", "/../x", nullptr},
      {"/mnt", "", "/mnt"},
      {"base", "x/./y//z", "base/x/y/z"},
      {"/mnt/creds/", "a/..", "/mnt/creds"},
      {"/mnt/creds", "../creds2", nullptr},
      {"/mnt/creds", "a/./../b/", "/mnt/creds/b"},
      {"/mnt/creds", "..", nullptr},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; a failed ASSERT below leaves the whole test, so later
    // rows do not run.
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    auto r = CleanPathUnder(c.base, c.path);
    if (c.want == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);
      // An absolute path is measured against "/", so the refusal shows "/" and not the row's base.
      const std::string shown = c.path[0] == '/' ? "/" : c.base;
      EXPECT_EQ(r.error().Text(),
                "path \"" + std::string(c.path) + "\" climbs above \"" + shown + "\" with \"..\"");
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

kube::OwnerReference Ref(std::string apiVersion, std::string kind, std::string name) {
  return kube::OwnerReference{std::move(apiVersion), std::move(kind), std::move(name), "uid-" + name,
                              std::nullopt, std::nullopt};
}

TEST(RemoveOwnerReferenceWithKind, DropsOnlyThatKindOfTheObjectsGroup) {
  const std::string gv = "platform.ostrel.example/v1beta1";
  kube::ObjectMeta m;
  // One reference matches in both kind and group, and the other two differ in just one of them, so
  // each condition is tested alone.
  m.ownerReferences = {Ref(gv, "Kafka", "k"), Ref("other.example/v1", "Kafka", "o"),
                       Ref(gv, "Lexicor", "l")};
  RemoveOwnerReferenceWithKind(m, gv, "Kafka");
  ASSERT_EQ(m.ownerReferences.size(), 2u);
  EXPECT_EQ(m.ownerReferences[0].name, "o");
  EXPECT_EQ(m.ownerReferences[1].name, "l");

  json::Value obj = {{"apiVersion", gv},
                     {"kind", "KafkaTopic"},
                     {"metadata",
                      {{"name", "t"},
                       {"ownerReferences",
                        {{{"apiVersion", gv}, {"kind", "Kafka"}, {"name", "k"}},
                         {{"apiVersion", "v1"}, {"kind", "Kafka"}, {"name", "x"}}}}}}};
  RemoveOwnerReferenceWithKind(obj, "Kafka");
  ASSERT_EQ(obj["metadata"]["ownerReferences"].size(), 1u);
  EXPECT_EQ(obj["metadata"]["ownerReferences"][0]["name"], "x");
  RemoveOwnerReferenceWithKind(obj, "Connect");
  EXPECT_EQ(obj["metadata"]["ownerReferences"].size(), 1u);

  // An object without owner references must not gain an empty list; indexing a mutable JSON object
  // with a missing key would insert it.
  json::Value bare = {{"apiVersion", gv}, {"metadata", {{"name", "t"}}}};
  RemoveOwnerReferenceWithKind(bare, "Kafka");
  EXPECT_FALSE(bare["metadata"].contains("ownerReferences"));
}

TEST(Collections, SortSetAndContains) {
  std::unordered_map<std::string, std::string> u{{"b", "2"}, {"a", "1"}, {"c", "3"}};
  auto sorted = SortKeysInMap(u);
  EXPECT_EQ(sorted, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));

  // The repeated "x" collapses, so three elements give a set of two.
  auto set = SliceToMap({"x", "y", "x"});
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains("x"));

  std::vector<std::string> list{"a", "b"};
  EXPECT_TRUE(Contains(list, std::string("b")));
  EXPECT_TRUE(Contains(list, "a"));
  EXPECT_FALSE(Contains(std::vector<std::string>{}, "a"));
  EXPECT_TRUE(Contains(std::string("xyz"), 'y'));
  EXPECT_FALSE(Contains(std::array<int, 3>{1, 2, 3}, 4));
}

}  // namespace
}  // namespace ostrel::common
