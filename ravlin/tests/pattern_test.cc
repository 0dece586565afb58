// Pattern lists: how a comma-separated text becomes regular expressions
// (",," a comma inside a pattern, backslash escapes left to the expression),
// what they match, and the refusal of a pattern that does not compile, also
// through "topic.blacklist".
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ravlin_conf.h"
#include "core/ravlin_pattern.h"

namespace {

// Copies each pattern's own text out of the list, in list order. The result holds strings of its
// own, so it can be compared after the list has changed.
std::vector<std::string> Texts(const ravlin_pattern_list_t *plist) {
  std::vector<std::string> out;
  for (int i = 0; i < plist->rkpl_patterns.cnt; i++)
    out.emplace_back(static_cast<const ravlin_pattern_t *>(plist->rkpl_patterns.elems[i])->rkpat_orig);
  return out;
}

TEST(PatternList, SplitsAtSingleCommasAndKeepsEscapes) {
  // Commas are read from left to right, a pair before a single one: "a,,,b" gives "a," from the
  // pair, then the third comma splits off "b". Empty pieces are dropped, so ",a," holds one
  // pattern and "" none.
  struct Case {
    const char *text;
    std::vector<std::string> patterns;
    std::vector<std::string> match, no_match;
  } cases[] = {
      {"a,b", {"a", "b"}, {"a", "xbx"}, {"c"}},
      {"a,,b", {"a,b"}, {"a,b", "xa,by"}, {"a", "b"}},
      {"^a,,b$,c", {"^a,b$", "c"}, {"a,b", "c"}, {"a"}},
      {"a,,,b", {"a,", "b"}, {"a,", "b"}, {"a"}},
      {"^x\\.y$", {"^x\\.y$"}, {"x.y"}, {"xzy"}},
      {"^_.*,internal", {"^_.*", "internal"}, {"_offsets", "my-internal"}, {"public"}},
      {"", {}, {}, {"", "a"}},
      {",a,", {"a"}, {"a"}, {"b"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    char errstr[512] = "";
    ravlin_pattern_list_t *plist = ravlin_pattern_list_new(c.text, errstr, sizeof errstr);
    ASSERT_NE(plist, nullptr) << errstr;
    EXPECT_EQ(Texts(plist), c.patterns);
    // The list keeps the text as given, while the patterns hold the reduced form: for "a,,b" that
    // is "a,,b" here and "a,b" in Texts().
    EXPECT_STREQ(plist->rkpl_orig, c.text);
    // One matching pattern is enough, and it may match anywhere in the string unless anchored: "b"
    // finds "xbx", while "^a,b$" takes only the whole "a,b".
    for (const auto &m : c.match) EXPECT_TRUE(ravlin_pattern_match(plist, m.c_str())) << m;
    for (const auto &m : c.no_match) EXPECT_FALSE(ravlin_pattern_match(plist, m.c_str())) << m;
    ravlin_pattern_list_t *copy = ravlin_pattern_list_copy(plist);
    ASSERT_NE(copy, nullptr);
    // A pattern "a,b" has to come through the copy as one pattern; splitting its reduced text
    // again would give two.
    EXPECT_EQ(Texts(copy), c.patterns);
    ravlin_pattern_list_destroy(copy);
    ravlin_pattern_list_destroy(plist);
  }
}

TEST(PatternList, APatternThatDoesNotCompileRejectsTheList) {
  struct Case {
    // Only the failing pattern is named, in its reduced form: "ok,,(" is reported as "ok,(", and
    // "a,b[,c" as "b[" although "a" compiles.
    const char *text, *bad;
  } cases[] = {
      {"(", "("},
      {"a,b[,c", "b["},
      {"ok,,(", "ok,("},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    char errstr[512] = "";
    EXPECT_EQ(ravlin_pattern_list_new(c.text, errstr, sizeof errstr), nullptr);
    const std::string prefix = std::string("Failed to parse pattern \"") + c.bad + "\": ";
    // rfind() with position 0 can match only at the start, so a result of 0 means that the text
    // begins with the prefix.
    EXPECT_EQ(std::string(errstr).rfind(prefix, 0), 0u) << errstr;
    EXPECT_GT(std::string(errstr).size(), prefix.size()) << "the compiler's reason follows";

    ravlin_conf_t *conf = ravlin_conf_new();
    EXPECT_EQ(ravlin_conf_set(conf, "topic.blacklist", c.text, errstr, sizeof errstr), RAVLIN_CONF_INVALID);
    EXPECT_EQ(std::string(errstr).rfind(prefix, 0), 0u) << errstr;
    ravlin_conf_destroy(conf);
  }
}

TEST(PatternList, AppendAndRemoveByText) {
  char errstr[512];
  ravlin_pattern_list_t *plist = ravlin_pattern_list_new("^a.*,b,^a.*", errstr, sizeof errstr);
  ASSERT_NE(plist, nullptr) << errstr;
  EXPECT_EQ(ravlin_pattern_list_append(plist, "c", errstr, sizeof errstr), 0);
  // A failed append leaves the list as it was: "[" is absent from the texts compared next.
  EXPECT_EQ(ravlin_pattern_list_append(plist, "[", errstr, sizeof errstr), -1);
  EXPECT_EQ(Texts(plist), (std::vector<std::string>{"^a.*", "b", "^a.*", "c"}));
  // Removal compares pattern texts and does not match them as expressions; both copies of "^a.*"
  // go and the number removed is returned.
  EXPECT_EQ(ravlin_pattern_list_remove(plist, "^a.*"), 2);
  EXPECT_EQ(ravlin_pattern_list_remove(plist, "x"), 0);
  EXPECT_EQ(Texts(plist), (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(ravlin_pattern_match(plist, "a-x"));
  EXPECT_TRUE(ravlin_pattern_match(plist, "xcx"));
  // Clearing drops the patterns but not the list itself, which can still be matched against and
  // has to be destroyed.
  ravlin_pattern_list_clear(plist);
  EXPECT_TRUE(Texts(plist).empty());
  EXPECT_FALSE(ravlin_pattern_match(plist, "b"));
  ravlin_pattern_list_destroy(plist);
}

}  // namespace
