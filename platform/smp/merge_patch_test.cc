/*
 * Runs tables of JSON texts through the merge patch functions: applying a patch, building one from
 * two documents and building one from three. JsonDoc parses the texts, and results are compared
 * with Same, so the key order in an expected text does not matter. The two-way table also applies
 * each patch it built and expects to arrive at the modified document.
 */
#include "platform/smp/merge_patch.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/smp/equal.h"

namespace ostrel::smp {
namespace {

Value JsonDoc(std::string_view text) {
  auto v = json::Parse(text);
  // A text that does not parse fails the test but still yields null, because a helper that returns
  // a value cannot use the ASSERT macros.
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(JSONMergePatch, AppliesAsRFC7386) {
  // The examples of RFC 7386, appendix A.
  struct Case {
    const char *target, *patch, *want;
  } cases[] = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
      {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
      {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
      {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
      {R"({"a":"foo"})", "null", "null"},
      {R"({"a":"foo"})", R"("bar")", R"("bar")"},
      {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
      {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
      {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
  };
  for (const auto& c : cases) {
    // Names the row by its patch text in a failure message, as the check itself sits in a shared
    // loop.
    SCOPED_TRACE(c.patch);
    EXPECT_TRUE(Same(JSONMergePatch(JsonDoc(c.target), JsonDoc(c.patch)), JsonDoc(c.want)));
  }
}

TEST(JSONMergePatch, TwoWay) {
  struct Case {
    // In the first row a and c are equal on both sides and stay out of the patch; d is missing
    // from modified, so it alone appears, as null.
    const char *original, *modified, *want;
  } cases[] = {
      {R"({"spec":{"a":1,"b":{"c":2,"d":3}}})", R"({"spec":{"a":1,"b":{"c":2}}})", R"({"spec":{"b":{"d":null}}})"},
      {R"({"spec":{"l":[1,2,3]}})", R"({"spec":{"l":[3]}})", R"({"spec":{"l":[3]}})"},
      {R"({"spec":{"m":{"x":1}}})", R"({"spec":{"m":"flat"}})", R"({"spec":{"m":"flat"}})"},
      {R"({"spec":{"x":1}})", R"({"spec":{"x":1}})", R"({})"},
      {"null", R"({"spec":{"x":1}})", R"({"spec":{"x":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modified);
    auto p = CreateJSONMergePatch(JsonDoc(c.original), JsonDoc(c.modified));
    // Must be ASSERT, since the lines below dereference p; a failure here ends the test and skips
    // the remaining rows.
    ASSERT_TRUE(p);
    EXPECT_TRUE(Same(*p, JsonDoc(c.want))) << p->dump();
    // The patch for a null original was computed against {}, so it is applied to {} as well.
    Value orig = JsonDoc(c.original).is_null() ? Value::object() : JsonDoc(c.original);
    EXPECT_TRUE(Same(JSONMergePatch(orig, *p), JsonDoc(c.modified)));
  }
}

TEST(JSONMergePatch, ThreeWay) {
  struct Case {
    // The first row expects {} because "defaulted" and "status" exist in current alone: Changes
    // looks at keys of modified and Deletions at keys of original, so neither walk reports them.
    const char *name, *original, *modified, *current, *want;
  } cases[] = {
      {"field defaulted by the server", R"({"spec":{"replicas":3}})", R"({"spec":{"replicas":3}})",
       R"({"spec":{"replicas":3,"defaulted":true},"status":{"ok":true}})", R"({})"},
      {"field removed from desired that was last applied", R"({"spec":{"replicas":3,"old":"x"}})",
       R"({"spec":{"replicas":3}})", R"({"spec":{"replicas":3,"old":"x","defaulted":true}})",
       R"({"spec":{"old":null}})"},
      {"identical re-apply", R"({"spec":{"a":[1,2]}})", R"({"spec":{"a":[1,2]}})", R"({"spec":{"a":[1,2]}})",
       R"({})"},
      {"live change undone, nested deletion joined", R"({"spec":{"m":{"k":"v","gone":1}}})",
       R"({"spec":{"m":{"k":"v"}}})", R"({"spec":{"m":{"k":"edited","gone":1}}})",
       R"({"spec":{"m":{"k":"v","gone":null}}})"},
      {"list replaced whole", R"({"spec":{"a":[1]}})", R"({"spec":{"a":[2]}})", R"({"spec":{"a":[1]}})",
       R"({"spec":{"a":[2]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = CreateThreeWayJSONMergePatch(JsonDoc(c.original), JsonDoc(c.modified), JsonDoc(c.current));
    ASSERT_TRUE(p);
    EXPECT_TRUE(Same(*p, JsonDoc(c.want))) << p->dump();
  }
  // A list as modified is refused here, whereas the two-way form would return it as the patch.
  EXPECT_FALSE(CreateThreeWayJSONMergePatch(JsonDoc("{}"), JsonDoc("[]"), JsonDoc("{}")));
}

}  // namespace
}  // namespace ostrel::smp
