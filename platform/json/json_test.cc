/*
 * Exercises the JSON layer in both directions: the text that Marshal writes, the UTF-8 check, the
 * depth limit and error values of Parse, record codecs, and the deep copies of Raw. The codec
 * tests share the record Rec, whose Codec specialisation goes through ObjectWriter and
 * ObjectReader. That specialisation stands between two anonymous namespaces because a template
 * cannot be specialised in a namespace nested inside its own.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

namespace ostrel::json {
namespace {

TEST(Marshal, EscapesLikeKubernetesClients) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\nbreak\ttab\"q\\", R"("line\nbreak\ttab\"q\\")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(Value(c.in)), c.want) << c.in;
  EXPECT_EQ(Marshal(Value("<>"), {.escape_html = false}), R"("<>")");
}

TEST(IsValidUTF8, RefusesWhatMarshalReplaces) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", true},
      {"bad\xff", false},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe2\x82", false},          // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUTF8(c.in), c.valid) << Marshal(Value(c.in));
    EXPECT_EQ(Marshal(Value(c.in)).find("\\ufffd") == std::string::npos, c.valid) << Marshal(Value(c.in));
  }
}

TEST(Marshal, KeepsKeyOrderAndFormatsNumbers) {
  Value v = Value::object();
  v["z"] = 1;
  v["a"] = 2.5;
  // 1e-7 and 1e21 lie just outside the range written in plain notation; 0.000001 and 1e20 below
  // are still inside it. 100.0 loses its fraction.
  v["m"] = Value::array({1e-7, 1e21, 100.0, -3});
  v["n"] = nullptr;
  EXPECT_EQ(Marshal(v), R"({"z":1,"a":2.5,"m":[1e-7,1e+21,100,-3],"n":null})");
  // Plain notation pads Go's shortest digits with zeros.
  EXPECT_EQ(Marshal(Value::array({18446744073709551616.0, 1e20, 0.1, 123.456, -0.0, 0.000001})),
            "[18446744073709552000,100000000000000000000,0.1,123.456,-0,0.000001]");
  EXPECT_EQ(MarshalIndent(v, "", "  "),
            "{\n  \"z\": 1,\n  \"a\": 2.5,\n  \"m\": [\n    1e-7,\n    1e+21,\n    100,\n    -3\n  ],\n"
            "  \"n\": null\n}");
  EXPECT_EQ(MarshalIndent(Value::object(), "", "  "), "{}");
}

// Every copy of a parsed value recurses once per level, so a text nesting
// deeper than 1000 levels is refused before it is parsed.
TEST(Parse, NestingIsBounded) {
  // Must equal the limit in Parse: the rows with 1000 and 1001 levels pin both sides of it.
  constexpr int kMaxDepth = 1000;
  auto nested = [](int depth, const char* open, const char* close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // In the object row each opener is five bytes long, so substr keeps the 30000 openers and drops
  // the closers; the innermost value 1 and new closers then make it well-formed JSON that is
  // refused for its depth alone.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(kMaxDepth, "[", "]"), true},
      {nested(kMaxDepth + 1, "[", "]"), false},
      {nested(10000, "[", "]"), false},
      {nested(30000, "[", "]"), false},
      {nested(30000, "{\"a\":", "}").substr(0, 30000 * 5) + "1" + std::string(30000, '}'), false},
      {"[\"" + std::string(30000, '[') + "\\\"\"]", true},  // brackets inside a string do not count
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text.substr(0, 40);
    if (!c.ok) {
      EXPECT_EQ(v.error(), "exceeded max depth");
    } else {
      Value copy = *v;  // the copy that overflowed the stack
      EXPECT_TRUE(copy == *v);
      EXPECT_EQ(Marshal(copy), Marshal(*v));
    }
  }
}

TEST(Parse, ReportsErrorsAsValues) {
  EXPECT_FALSE(Parse("{").has_value());
  auto v = Parse(R"({"b":1,"a":[true]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Marshal(*v), R"({"b":1,"a":[true]})");
}

// Has a field for each way of writing a key: by presence (count), unconditionally (always_list)
// and when not empty (the rest).
struct Rec {
  std::string name;
  std::optional<int> count;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> always_list;
  Raw extra;
};

}  // namespace

template <>
struct Codec<Rec> {
  static Value Encode(const Rec& r) {
    // The order of these calls is the key order that the expected texts rely on.
    return ObjectWriter()
        .OmitEmpty("name", r.name)
        .Optional("count", r.count)
        .OmitEmpty("tags", r.tags)
        .Always("alwaysList", r.always_list)
        .OmitEmpty("extra", r.extra)
        .Take();
  }
  static std::expected<void, std::string> Decode(const Value& j, Rec& r) {
    return ObjectReader(j)
        .Field("name", r.name)
        .Field("count", r.count)
        .Field("tags", r.tags)
        .Field("alwaysList", r.always_list)
        .Field("extra", r.extra)
        .Done();
  }
};

namespace {

TEST(Codec, PresenceRules) {
  Rec r;
  EXPECT_EQ(ToString(r), R"({"alwaysList":null})");
  // A count of 0 must survive: Optional looks at presence, where OmitEmpty would drop the zero.
  r.count = 0;
  r.always_list = std::vector<std::string>{};
  EXPECT_EQ(ToString(r), R"({"count":0,"alwaysList":[]})");
  r.name = "x";
  r.tags = {"a"};
  r.extra = Value::parse(R"({"k":"v"})");
  std::string text = ToString(r);
  EXPECT_EQ(text, R"({"name":"x","count":0,"tags":["a"],"alwaysList":[],"extra":{"k":"v"}})");
  auto back = FromString<Rec>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(ToString(*back), text);
}

TEST(Codec, DecodeErrorsNameThePath) {
  auto bad = FromString<Rec>(R"({"tags":["a",3]})");
  ASSERT_FALSE(bad.has_value());
  // The path grows from the inside out: the vector codec adds "[1]: ", then Field puts "tags: " in
  // front.
  EXPECT_EQ(bad.error(), "tags: [1]: expected a string");
  // 300 does not fit an int8_t, whose maximum is 127, and must be refused rather than wrapped to
  // 44.
  auto range = FromString<std::vector<std::int8_t>>("[300]");
  ASSERT_FALSE(range.has_value());
}

TEST(Raw, CopyIsDeep) {
  Raw a(Value::parse(R"({"k":[1]})"));
  Raw b = a;
  b.Mutable()["k"].push_back(2);
  EXPECT_EQ(Marshal(a.Get()), R"({"k":[1]})");
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace ostrel::json
