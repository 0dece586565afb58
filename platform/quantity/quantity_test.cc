/*
 * Checks parsing, canonical printing, rounding and comparison of quantities without a server. The
 * canonical cases come from a shared table, and the other tests use small tables or single values
 * of their own. Each table loop adds the input text to its messages, so a failing row can be told
 * from the others.
 */
#include "platform/quantity/quantity.h"

#include <gtest/gtest.h>

#include "platform/quantity/testing/cases.h"

namespace ostrel::quantity {
namespace {

TEST(ParseQuantity, CanonicalText) {
  for (const auto& c : testing::kCanonicalCases) {
    auto q = ParseQuantity(c.in);
    ASSERT_TRUE(q) << c.in << ": " << q.error();
    EXPECT_EQ(q->String(), c.canonical) << c.in;
    // RoundUp changes q itself, so the lone text has to be checked before this call.
    q->RoundUp(kResourceListScale);
    EXPECT_EQ(q->String(), c.resourceList) << c.in << " in a resource list";
  }
}

TEST(ParseQuantity, RoundUpTellsWhetherItWasExact) {
  // 1500u is 1.5m, which lies between two milli units and goes up to 2m.
  auto q = ParseQuantity("1500u");
  EXPECT_FALSE(q->RoundUp(-3));
  EXPECT_EQ(q->String(), "2m");
  q = ParseQuantity("-1500u");
  EXPECT_FALSE(q->RoundUp(-3));
  EXPECT_EQ(q->String(), "-2m");  // away from zero
  q = ParseQuantity("1.5");
  EXPECT_TRUE(q->RoundUp(-3));
  EXPECT_EQ(q->String(), "1500m");
}

TEST(ParseQuantity, NegativeValues) {
  struct Case {
    const char* in;
    const char* canonical;
  } cases[] = {
      {"-1Ki", "-1Ki"}, {"-2048Ki", "-2Mi"}, {"-0.5", "-500m"}, {"-0", "0"}, {"-1000", "-1k"}, {"-8Ei", "-9223372036854775807"},
  };
  // The sign is expected to vanish for "-0", and the binary cap to apply to the magnitude of
  // "-8Ei".
  for (const auto& c : cases) {
    auto q = ParseQuantity(c.in);
    ASSERT_TRUE(q) << c.in << ": " << q.error();
    EXPECT_EQ(q->String(), c.canonical) << c.in;
    EXPECT_EQ(q->Sign(), std::string(c.canonical) == "0" ? 0 : -1) << c.in;
  }
}

TEST(ParseQuantity, Formats) {
  EXPECT_EQ(ParseQuantity("4Gi")->format(), Format::BinarySI);
  EXPECT_EQ(ParseQuantity("4G")->format(), Format::DecimalSI);
  EXPECT_EQ(ParseQuantity("4e9")->format(), Format::DecimalExponent);
  // The format stays binary because 512 is at least one; only String switches to decimal, for
  // values below 1024.
  EXPECT_EQ(ParseQuantity("0.5Ki")->format(), Format::BinarySI);   // written in decimal: 512
  EXPECT_EQ(ParseQuantity("0.0001Ki")->format(), Format::DecimalSI);  // below one
  EXPECT_TRUE(ParseQuantity("0")->IsZero());
  EXPECT_TRUE(ParseQuantity("0Mi")->IsZero());
}

TEST(Quantity, CmpComparesValuesWhateverTheirText) {
  struct Case {
    const char* a;
    const char* b;
    int cmp;
  } cases[] = {
      {"1Gi", "1024Mi", 0},   {"0.5", "500m", 0},       {"1e3", "1k", 0},        {"1000", "1k", 0},
      {"1Ki", "1024", 0},     {"0", "0Mi", 0},          {"-0.5", "-500m", 0},    {"1.5Gi", "1536Mi", 0},
      {"1", "1001m", -1},     {"1Gi", "1G", 1},         {"-1", "1", -1},         {"-2", "-1", -1},
      {"0", "-1n", 1},        {"1000000000000000001", "1E", 1},  // exact past a double's digits
  };
  for (const auto& c : cases) {
    auto a = ParseQuantity(c.a), b = ParseQuantity(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(a->Cmp(*b), c.cmp) << c.a << " against " << c.b;
    // Swapping the operands must flip the sign of the result, so each row also covers the opposite
    // order.
    EXPECT_EQ(b->Cmp(*a), -c.cmp) << c.b << " against " << c.a;
  }
}

TEST(ParseQuantity, BadText) {
  struct Case {
    const char* in;
    std::string_view err;
  } cases[] = {
      {"", ErrFormatWrong},     {"abc", ErrFormatWrong}, {"1Qi", ErrFormatWrong}, {"1.5.5", ErrFormatWrong},
      {"1KiB", ErrFormatWrong}, {" 1", ErrFormatWrong},  {"1ki", ErrSuffix},      {"1e", ErrSuffix},
      {"1Ke3", ErrSuffix},      {".e-10", ErrNumeric},
  };
  for (const auto& c : cases) {
    auto q = ParseQuantity(c.in);
    // The message is evaluated only when the assertion fails, which is when q holds a value and
    // q->String() may be called.
    ASSERT_FALSE(q) << c.in << " gave " << q->String();
    EXPECT_EQ(q.error(), c.err) << c.in;
  }
}

}  // namespace
}  // namespace ostrel::quantity
