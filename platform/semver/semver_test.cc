/*
 * Checks the version parser and the ordering on literal texts. Texts go through V, which reports
 * an unexpected parse failure and hands the version on, while the rejected texts and the option
 * cases call Parse directly to look at its result. The order table holds pairs that are strictly
 * ascending and tests each pair in both directions.
 */
#include "platform/semver/semver.h"

#include <gtest/gtest.h>

namespace ostrel::semver {
namespace {

Version V(std::string_view s) {
  auto v = Parse(s);
  // The message may call v.error() because gtest evaluates the streamed part only on failure, when
  // an error is held.
  EXPECT_TRUE(v) << s << ": " << v.error();
  return v ? *v : Version{};
}

TEST(Semver, Parse) {
  auto v = V("1.2.3-rc.1+b.5");
  EXPECT_EQ(v.Segments, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(v.PreRelease, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v.Build, "b.5");
  // The first "-" alone opens the pre-release; later ones belong to its text, so "0-tr" is one
  // part, not two.
  EXPECT_EQ(V("7.6.0-0-tr").PreRelease, (std::vector<std::string>{"0-tr"}));
  EXPECT_EQ(V("7").Segments, (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(V("18446744073709551615").Segment(0), 18446744073709551615u);
  EXPECT_EQ(V("7.6.0-1-ubi8").String(), "7.6.0-1-ubi8");

  // 18446744073709551616 is one above the 64-bit maximum accepted above, so overflow must be
  // refused rather than wrapped to 0.
  for (const char* bad : {"", "v7.6", "latest", "7.", "7..1", ".7", "7.6-", "7.6-a..b", "7.6+", "7.6.0ubi8",
                          "7.6 ", "18446744073709551616", "7.6-a_b"})
    EXPECT_FALSE(Parse(bad)) << bad;
  EXPECT_TRUE(Parse("v7.6", {.AllowV = true}));
  auto bare = Parse("7.6.0ubi8", {.AllowBarePreRelease = true});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->PreRelease, (std::vector<std::string>{"ubi8"}));
  EXPECT_FALSE(Parse("7.6.0.", {.AllowBarePreRelease = true}));
}

TEST(Semver, Order) {
  // Each row: a < b.
  const char* rows[][2] = {
      {"7.5.3-tr", "7.6.0-0-tr"},  {"7.6.0-0-tr", "7.6.0-tr"},  {"7.6.0-0-tr", "7.6.0"},
      {"7.6.0-0-tr", "7.6.1-tr"},  {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-rc.1", "1.0.0"}, {"4.3.1", "7.6.0-0-tr"},
      {"7.6", "7.6.0.1"},         {"9", "10"},
  };
  for (auto [a, b] : rows) {
    EXPECT_LT(V(a), V(b)) << a << " < " << b;
    EXPECT_GT(V(b), V(a)) << b << " > " << a;
  }
  // Missing segments are 0; the build part does not count.
  EXPECT_EQ(V("7.6"), V("7.6.0"));
  EXPECT_EQ(V("7.6.0+b1"), V("7.6.0+b2"));
  EXPECT_EQ(V("1.0.0-01"), V("1.0.0-1"));
}

}  // namespace
}  // namespace ostrel::semver
