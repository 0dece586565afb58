/*
 * Checks ToJSON on small texts by comparing marshalled JSON or the exact error message. The helper
 * J folds both outcomes into one string, so most cases are a single comparison; the merge and
 * alias tests call ToJSON directly because they look at individual members or pass their own
 * limits.
 */
#include "platform/yaml/yaml.h"

#include <gtest/gtest.h>

namespace ostrel::yaml {
namespace {

std::string J(std::string_view text) {
  auto v = ToJSON(text);
  // The "ERROR " prefix keeps a failure from being mistaken for a JSON result.
  return v ? json::Marshal(*v) : "ERROR " + v.error();
}

TEST(ToJSON, ScalarsFollowYaml11) {
  // Some rows depend on a fallback: "08" is no octal number and is read as the float 8, and
  // "1e400" looks like a float but exceeds a double's range, so it stays text.
  struct Case {
    const char* yaml;
    const char* json;
  } cases[] = {
      {"v: yes", R"({"v":true})"},          {"v: Off", R"({"v":false})"},      {"v: y", R"({"v":true})"},
      {"v: tRuE", R"({"v":"tRuE"})"},       {"v: 0777", R"({"v":511})"},       {"v: 0o17", R"({"v":15})"},
      {"v: 0x1F", R"({"v":31})"},           {"v: 0b101", R"({"v":5})"},        {"v: 08", R"({"v":8})"},
      {"v: -010", R"({"v":-8})"},           {"v: 1_000", R"({"v":1000})"},     {"v: 1e3", R"({"v":1000})"},
      {"v: 1.5e3", R"({"v":1500})"},        {"v: 1E-3", R"({"v":0.001})"},     {"v: 6.02e23", R"({"v":6.02e+23})"},
      {"v: 1e400", R"({"v":"1e400"})"},     {"v: .5", R"({"v":0.5})"},         {"v: +.5", R"({"v":0.5})"},
      {"v: 1.0", R"({"v":1})"},             {"v: ~", R"({"v":null})"},         {"v: NULL", R"({"v":null})"},
      {"v:", R"({"v":null})"},              {"v: 'null'", R"({"v":"null"})"},  {"v: \"123\"", R"({"v":"123"})"},
      {"v: 2001-12-14", R"({"v":"2001-12-14"})"},
      {"v: 9223372036854775808", R"({"v":9223372036854776000})"},
      {"v: 18446744073709551616", R"({"v":18446744073709552000})"},
      {"v: -0.0", R"({"v":0})"},
      {"v: !!str 12", R"({"v":"12"})"},     {"v: !!float 3", R"({"v":3})"},    {"v: !!binary aGVsbG8=", R"({"v":"hello"})"},
      {"v: |\n  a\n  b\n", R"({"v":"a\nb\n"})"},
      {"v: <&>", R"({"v":"\u003c\u0026\u003e"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(J(c.yaml), c.json) << c.yaml;
}

TEST(ToJSON, KeysBecomeSortedText) {
  EXPECT_EQ(J("b: 1\na: 2\n"), R"({"a":2,"b":1})");
  // Keys are ordered as text and not as numbers: '.' sorts before '0' and '0' before '6', which
  // puts "1.5" ahead of "1000" and "1000" ahead of "16".
  EXPECT_EQ(J("yes: a\n1: b\n1.5: c\n0x10: d\n1e3: e\n"), R"({"1":"b","1.5":"c","1000":"e","16":"d","true":"a"})");
  EXPECT_EQ(J("a: 1\na: 2\n"), R"({"a":2})");  // the later key wins
  EXPECT_EQ(J("~: x\n"), "ERROR yaml: unsupported map key of type: <nil>");
}

TEST(ToJSON, MergeKeys) {
  const char* doc = R"(
base: &b {a: 1, b: 2}
over: &o {b: 3, c: 4}
after: {<<: *b, b: 5}
before: {b: 5, <<: *b}
list: {<<: [*o, *b]}
)";
  auto v = ToJSON(doc);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(json::Marshal((*v)["after"]), R"({"a":1,"b":5})");
  // The merge stands after b: 5 and overwrites it with 2.
  EXPECT_EQ(json::Marshal((*v)["before"]), R"({"a":1,"b":2})");
  EXPECT_EQ(json::Marshal((*v)["list"]), R"({"a":1,"b":3,"c":4})");  // the first map wins
  EXPECT_EQ(J("x: {<<: 1}"), "ERROR yaml: map merge requires map or sequence of maps as the value");
}

TEST(ToJSON, BadInput) {
  EXPECT_EQ(J(""), "null");
  EXPECT_EQ(J("a: 1\n---\nb: 2\n"), "ERROR yaml: the text holds 2 documents; one is expected");
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording open.
  EXPECT_EQ(J("a: [1\n").rfind("ERROR yaml: line ", 0), 0u);
  EXPECT_EQ(J("a: *nope\n").rfind("ERROR yaml: line 1: ", 0), 0u);
  EXPECT_EQ(J("v: .nan"), "ERROR yaml: json: unsupported value: NaN");
  // The message names the kind the text resolved to, here a string, beside the kind the tag asked
  // for.
  EXPECT_EQ(J("v: !!int abc"), "ERROR yaml: cannot decode !!str `abc` as a !!int");
  EXPECT_EQ(J("? [1, 2]\n: x\n"), "ERROR yaml: invalid map key: a key must be a scalar");
  // An alias to the node it sits in.
  EXPECT_NE(J("a: &x [*x]\n").find("ERROR yaml: the document nests deeper"), std::string::npos);
}

// A "," where a node should begin makes the YAML parser hand out empty
// documents at the same place without end; the reading stops there.
TEST(ToJSON, TextsTheParserCannotGetPast) {
  // The length 6 is given explicitly because the literal contains NUL bytes, at which a view built
  // from the pointer alone would end.
  for (std::string_view text : {std::string_view(","), std::string_view(",{a: 1}"),
                                std::string_view("\0,\0,\0,", 6), std::string_view(",{\x88\x10\"\xac\":8}")}) {
    EXPECT_EQ(J(text), "ERROR yaml: line 1: did not find expected node content") << text;
  }
  // A dash not followed by a space starts a plain scalar, so the comma is part of the text and no
  // node is missing.
  EXPECT_EQ(J("-,"), R"("-,")");
}

TEST(ToJSON, AliasesAreBounded) {
  // Each level doubles the text: ten levels of a 100-byte string pass a 64 KiB
  // bound.
  std::string doc = "a0: &a0 \"" + std::string(100, 'x') + "\"\n";
  for (int i = 1; i <= 10; ++i)
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
           std::to_string(i - 1) + "]\n";
  Options small;
  // By the converter's count level n costs 106 * 2^n - 4 bytes: 102, 208, 420 and so on. The total
  // passes 65536 while a9 is being converted; the full document comes to about 217000, well below
  // the default bound.
  small.maxJSONBytes = 64 << 10;
  auto v = ToJSON(doc, small);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "yaml: the document expands to more than 65536 bytes of JSON");
  EXPECT_TRUE(ToJSON(doc));  // within the default 1 MiB
}

}  // namespace
}  // namespace ostrel::yaml
