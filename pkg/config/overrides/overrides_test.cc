/*
 * Checks how rendered configuration text is merged with user override lines, and the line parsing,
 * lookup and sorting beneath that merge. A table of cases runs through one parameterized body,
 * which compares the merged text when no error is wanted and otherwise compares the message, the
 * operation trail and the error kind. The remaining tests call the parser, the override lookup and
 * the sorted list directly, and the last one feeds Apply overrides that contain line breaks.
 */
#include "pkg/config/overrides/overrides.h"

#include <gtest/gtest.h>

#include "platform/gotext/gotext.h"

namespace ostrel::config::overrides {
namespace {

struct Case {
  const char* name;
  std::string configs;
  std::vector<std::string> overrides;
  const BlackList* blacklist;
  std::string want;
  // Empty means the merge must succeed; any text selects the failure path and must equal the whole
  // error message.
  std::string want_err;
  // One entry for each operation GetOps reports, outermost first, with "" for a layer that names
  // none. Successful cases leave it out because the body does not read it for them.
  std::vector<std::string> want_ops = {};
};

const BlackList kNone{};
// One substring entry and no full keys, so "ssl.key.password" is refused for containing "password"
// without being equal to it.
const BlackList kRegex{{"password"}, {}};

class ApplyTest : public ::testing::TestWithParam<Case> {};

TEST_P(ApplyTest, Merges) {
  const Case& c = GetParam();
  auto r = Apply(c.configs, c.overrides, *c.blacklist);
  if (c.want_err.empty()) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
    return;
  }
  // Stops here on an unexpected success and prints the merged text, since the checks below need an
  // error to read.
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error().Text(), c.want_err);
  std::vector<std::string> ops;
  for (const auto& op : errors::GetOps(r.error())) ops.push_back(op.str());
  EXPECT_EQ(ops, c.want_ops);
  // Every refusal is the user's input (an override, or a resource field a
  // template wrote): it must reach the resource as an input error.
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);
}

// Some results need tracing. "---Xmx1G" is longer than the marker "---Xmx", so it reads as "--"
// plus the key "-Xmx1G" and removes that line; "---Xms9G" finds no "-Xms9G" to remove and is
// written as it stands. A blank override becomes an empty key, which sorts first and leaves an
// empty first line. A removal of a denied key passes, because it sets nothing. A bad rendered line
// gains a prefix and an outer operation, while a bad override line keeps the parser's bare error.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyTest,
    ::testing::Values(
        Case{"empty", "", {}, &kNone, "", ""},
        Case{"sorted_last_wins", "b=2\na=1\nb=3\n\n", {}, &kNone, "a=1\nb=3", ""},
        Case{"trim_and_equals_in_value", "  k  =  a=b=c  \nflag\n", {}, &kNone, "flag\nk=a=b=c", ""},
        Case{"comment_lines_dropped", "# head\n   # indented\na=1\n", {}, &kNone, "a=1", ""},
        Case{"hash_inside_value_kept", "ldap.filter=(&(cn=#x))\nurl=http://h/#frag\n", {}, &kNone,
             "ldap.filter=(&(cn=#x))\nurl=http://h/#frag", ""},
        Case{"override_with_hash_written", "a=1", {"b=#2"}, &kNone, "a=1\nb=#2", ""},
        Case{"override_replaces_and_adds", "a=1\nb=2", {"b = 20", "c=3"}, &kNone, "a=1\nb=20\nc=3", ""},
        Case{"removal_of_rendered_and_earlier_override", "a=1\nb=2", {"c=3", "--a", "--c=ignored"}, &kNone, "b=2", ""},
        Case{"removal_of_absent_key_written_unchanged", "a=1", {"--nope=1", "--XX:+UseG1GC"}, &kNone,
             "--XX:+UseG1GC\n--nope=1\na=1", ""},
        Case{"heap_markers_never_written", "-Xmx1G", {"---Xmx", "---Xms=2G"}, &kNone, "-Xmx1G", ""},
        Case{"longer_marker_is_removal", "-Xmx1G\n-Xms1G", {"---Xmx1G", "---Xms9G"}, &kNone, "---Xms9G\n-Xms1G", ""},
        Case{"blank_override_sorts_first", "a=1", {"   "}, &kNone, "\na=1", ""},
        Case{"empty_key_override", "a=1", {"=x"}, &kNone, "=x\na=1", ""},
        Case{"jvm_blacklist_full_key", "-Xmx1G", {"-Djava.rmi.server.hostname=h"}, &JVMConfigBlackList, "",
             "config blacklist hit: (desired key=-Djava.rmi.server.hostname), (blacklisted key=-Djava.rmi.server.hostname)",
             {"overrides.Apply"}},
        Case{"jvm_blacklist_removal_accepted", "-Djava.rmi.server.hostname=h\n-Xmx1G", {"---Djava.rmi.server.hostname"},
             &JVMConfigBlackList, "-Xmx1G", ""},
        Case{"todo_is_an_entry", "a=1", {"TODO=x"}, &KafkaConfigBlackList, "",
             "config blacklist hit: (desired key=TODO), (blacklisted key=TODO)", {"overrides.Apply"}},
        Case{"regex_is_substring", "a=1", {"ssl.key.password=x"}, &kRegex, "",
             "config blacklist hit: (desired key=ssl.key.password), (blacklisted key=password)", {"overrides.Apply"}},
        Case{"rendered_missing_value", "a=1\nb= \n", {}, &kNone, "", "failed config validation: missing value for key b",
             {"overrides.Apply", ""}},
        Case{"override_missing_value", "a=1", {"c="}, &kNone, "", "missing value for key c", {""}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A missing "=" and an empty value are different things: "-server" is accepted as a bare key,
// while "k =  " trims to nothing after its "=" and fails.
TEST(ValidateConfigTest, Lines) {
  EXPECT_EQ(*ValidateConfig("  a = b "), (std::pair<std::string, std::string>{"a", "b"}));
  EXPECT_EQ(*ValidateConfig("  -server "), (std::pair<std::string, std::string>{"-server", ""}));
  EXPECT_EQ(*ValidateConfig(""), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(ValidateConfig("k =  ").error().Text(), "missing value for key k");
  EXPECT_EQ(errors::GetKind(ValidateConfig("k=").error()), errors::KindInputValidationError);
}

// The first entry matches the name but has nothing after "=", so the lookup passes over it and
// returns "1@a:9074" from the third; the fourth also matches but comes too late.
TEST(GetOverrideValueTest, FirstMatchIgnoringCase) {
  std::vector<std::string> o = {"CONTROLLER.QUORUM.VOTERS=", "x=1", "Controller.Quorum.Voters = 1@a:9074 ",
                                "controller.quorum.voters=2@b:9074"};
  EXPECT_EQ(GetOverrideValue(o, "controller.quorum.voters"), (std::pair<bool, std::string>{true, "1@a:9074"}));
  // A bare key counts as set with an empty value, so callers need the bool to tell it from a
  // property that is absent.
  EXPECT_EQ(GetOverrideValue({"flag"}, "FLAG"), (std::pair<bool, std::string>{true, ""}));
  EXPECT_EQ(GetOverrideValue(o, "nope"), (std::pair<bool, std::string>{false, ""}));
  // Unicode simple case folding: the Kelvin sign folds to "k", the long s to "s".
  EXPECT_EQ(GetOverrideValue({"\u212Aey.\u017Fize=1"}, "key.size"), (std::pair<bool, std::string>{true, "1"}));
  // Folding applies to the requested property as well as to the override's key.
  EXPECT_EQ(GetOverrideValue({"key.size=2"}, "\u212AEY.\u017FIZE"), (std::pair<bool, std::string>{true, "2"}));
  // The two spellings differ in UTF-8 length, five bytes against three, so a comparison that first
  // checks for equal byte lengths would miss this match.
  EXPECT_EQ(GetOverrideValue({"\u212Aey=3"}, "KEY"), (std::pair<bool, std::string>{true, "3"}));
  EXPECT_EQ(GetOverrideValue({"\u212Aey=3"}, "kez"), (std::pair<bool, std::string>{false, ""}));
}

TEST(SortedMapTest, PutSortJoin) {
  SortedMap m = SortedMap().Put("b", "2").Put("a", "").Put("c", "x=y");
  EXPECT_EQ(m.Len(), 3u);
  // Put leaves the lines in insertion order until Sort runs: "a" sits at index 1 and "b" at index
  // 0.
  EXPECT_TRUE(m.Less(1, 0));
  m.Sort();
  EXPECT_EQ(m.Join(), "a\nb=2\nc=x=y");
  EXPECT_EQ(SortedMap().Join(), "");
}

}  // namespace
}  // namespace ostrel::config::overrides

namespace ostrel::config::overrides {
namespace {

// One override is one line: a line break would let a second line (here a
// denied JVM option) slip past the deny list.
TEST(ApplyTest, OverrideWithLineBreakIsAnInputError) {
  // The break is refused wherever it stands: before a second line, as a lone carriage return at
  // the end, or ahead of the key. The first input carries a denied key, yet the error is about the
  // break and not a blacklist hit.
  for (const char* o : {"a=b\n-Djava.rmi.server.hostname=x", "a=b\r", "\nx=y"}) {
    auto r = Apply("k=v", {o}, JVMConfigBlackList);
    ASSERT_FALSE(r) << o;
    EXPECT_EQ(r.error().Text(), "override " + gotext::Quote(o) + " holds a line break");
    EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError);
  }
}

}  // namespace
}  // namespace ostrel::config::overrides
