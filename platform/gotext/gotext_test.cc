#include "platform/gotext/gotext.h"

#include <gtest/gtest.h>

namespace ostrel::gotext {
namespace {

TEST(EqualFold, IgnoresCaseLikeGo) {
  EXPECT_TRUE(EqualFold("TRUE", "true"));
  EXPECT_TRUE(EqualFold("tRuE", "true"));
  EXPECT_TRUE(EqualFold("fal\xC5\xBF" "e", "false"));  // long s
  EXPECT_TRUE(EqualFold("\xE2\x84\xAA", "k"));          // Kelvin sign
  EXPECT_FALSE(EqualFold("true ", "true"));
  EXPECT_FALSE(EqualFold("tru", "true"));
  EXPECT_FALSE(EqualFold("\xff", "\xfe"));
  EXPECT_TRUE(EqualFold("", ""));
}

TEST(Quote, FollowsGoPercentQ) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("a b\n\t"), "\"a b\\n\\t\"");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("h\xC3\xA9"), "\"h\xC3\xA9\"");      // printable letters stay
  EXPECT_EQ(Quote("\xC2\xA0"), "\"\\u00a0\"");         // no-break space
  EXPECT_EQ(Quote(""), "\"\"");
}

TEST(ValidUTF8, ReplacesEachInvalidByte) {
  EXPECT_EQ(ValidUTF8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(ValidUTF8("a\xff\xfe"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ValidUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate half
  EXPECT_EQ(ValidUTF8("\xC3"), "\xEF\xBF\xBD");  // cut short
}

TEST(Atoi, WholeSignedDecimal) {
  EXPECT_EQ(*Atoi("0"), 0);
  EXPECT_EQ(*Atoi("-15"), -15);
  EXPECT_EQ(*Atoi("+7"), 7);
  EXPECT_EQ(*Atoi("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*Atoi("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(Atoi("9223372036854775808").error(),
            "strconv.Atoi: parsing \"9223372036854775808\": value out of range");
  for (const char* bad : {"", "-", " 1", "1 ", "1.0", "abc", "0x10", "1_000"}) {
    auto r = Atoi(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "strconv.Atoi: parsing " + Quote(bad) + ": invalid syntax");
  }
}

TEST(ParseInt, NamesItselfInErrors) {
  EXPECT_EQ(*ParseInt("17"), 17);
  EXPECT_EQ(*ParseInt("-3"), -3);
  EXPECT_EQ(ParseInt("x").error(), "strconv.ParseInt: parsing \"x\": invalid syntax");
  EXPECT_EQ(ParseInt("99999999999999999999").error(),
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
}

TEST(ParseBool, TheTwelveSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* bad : {"", "yes", "no", "on", "tRUE", "FaLsE", " true", "2"}) {
    auto r = ParseBool(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "strconv.ParseBool: parsing " + Quote(bad) + ": invalid syntax");
  }
}

TEST(Split, KeepsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("", ','), V{""});
  EXPECT_EQ(Split("a", ','), V{"a"});
  EXPECT_EQ(Split("a,,b", ','), (V{"a", "", "b"}));
  EXPECT_EQ(Split(",a,", ','), (V{"", "a", ""}));
}

TEST(ListText, AsGoPrintsASlice) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ListText(V{}), "[]");
  EXPECT_EQ(ListText(V{"a"}), "[a]");
  EXPECT_EQ(ListText(V{"a b", "", "c"}), "[a b  c]");
  EXPECT_EQ(ListText(std::vector<std::int32_t>{3, -4}), "[3 -4]");
}

TEST(Runes, DecodeAsGoRangesAndEncodeBack) {
  const std::string in = "A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xff\xed\xa0\x80";
  std::vector<char32_t> got;
  for (std::size_t i = 0; i < in.size();) got.push_back(NextRune(in, i));
  EXPECT_EQ(got, (std::vector<char32_t>{U'A', 0xE9, 0x4E2D, 0x1F600, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}));
  std::string back;
  for (char32_t r : {U'A', char32_t{0xE9}, char32_t{0x4E2D}, char32_t{0x1F600}}) AppendRune(back, r);
  EXPECT_EQ(back, in.substr(0, 10));
}

}  // namespace
}  // namespace ostrel::gotext
