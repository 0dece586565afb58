// The answer of each list when the regular-expression matcher itself fails:
// a subscription takes no topic it may not name, an exclusion list
// ("topic.blacklist") keeps out every topic it may name. No input makes the
// C library's matcher fail (it fails only when memory runs out, which the
// sanitizers' allocators do not let happen), so the test program stands in
// for its regexec: on the thread that asks, while asked, it fails.
#include <dlfcn.h>
#include <regex.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kes/keslist.h"
#include "kes/kesstring.h"
#include "metadata/ravlin_metadata.h"
#include "ravlin_test_util.h"
#include "topic/ravlin_partition_list.h"
#include "topic/ravlin_topic.h"

namespace {

thread_local int regexec_failure = 0; /* a REG_* code, or 0: the C library's answer */

/* This thread's matches fail with REG_ESPACE (memory exhausted) while it lives. */
struct MatcherFails {
  MatcherFails() { regexec_failure = REG_ESPACE; }
  ~MatcherFails() { regexec_failure = 0; }
};

}  // namespace

extern "C" int regexec(const regex_t *preg, const char *string, size_t nmatch, regmatch_t pmatch[], int eflags) {
  if (regexec_failure) return regexec_failure;
  using regexec_fn = int (*)(const regex_t *, const char *, size_t, regmatch_t *, int);
  static const auto next = reinterpret_cast<regexec_fn>(dlsym(RTLD_NEXT, "regexec"));
  return next(preg, string, nmatch, pmatch, eflags);
}

namespace {

using ravlin_test::TestHandle;

TEST(RegexFailure, TheMatcherTellsItsFailureApart) {
  kes_regex_t *re = kes_regex_comp("^ord", nullptr, 0);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(kes_regex_exec(re, "orders"), 1);
  {
    MatcherFails fails;
    EXPECT_EQ(kes_regex_exec(re, "orders"), -1);
    EXPECT_EQ(kes_regex_match("^ord", "orders", nullptr, 0), -1);
  }
  kes_regex_destroy(re);
}

TEST(RegexFailure, ASubscriptionMatchesNothingItMayNotName) {
  TestHandle th;
  ravlin_proto_str_t *member = ravlin_proto_str_new("m-1", -1);
  struct {
    const char *entry;
    int match; /* while the matcher fails */
  } rows[] = {
      {"^ord.*", 0}, /* a regular expression: no match */
      {"orders", 1}, /* a name needs no matcher */
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.entry);
    ravlin_topic_partition_t entry{};
    entry.topic = const_cast<char *>(r.entry);
    EXPECT_EQ(ravlin_topic_match(&th.rk, r.entry, "orders"), 1) << "the matcher working";
    MatcherFails fails;
    EXPECT_EQ(ravlin_topic_match(&th.rk, r.entry, "orders"), r.match);
    EXPECT_EQ(ravlin_topic_partition_match(&th.rk, member, &entry, "orders", nullptr), r.match);
  }
  ravlin_proto_str_destroy(member);
}

/* The topics a producer or a named subscription asks metadata for pass the
 * exclusion list first: one it does not name is looked up (and, unknown to
 * the cache, reported so); with the matcher failing, none is. */
TEST(RegexFailure, AnExclusionListKeepsOutWhatItMayName) {
  TestHandle th({{"topic.blacklist", "^secret.*"}});
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "matcher failing" : "matcher working");
    ravlin_topic_partition_list_t *match = ravlin_topic_partition_list_new(2);
    ravlin_topic_partition_list_add(match, "public", RAVLIN_PARTITION_UA);
    ravlin_topic_partition_list_add(match, "secret-1", RAVLIN_PARTITION_UA);
    ravlin_topic_partition_list_t *errored = ravlin_topic_partition_list_new(0);
    kes_list_t tinfos;
    kes_list_init(&tinfos, 0, [](void *ti) { ravlin_topic_info_destroy(static_cast<ravlin_topic_info_t *>(ti)); });
    {
      std::optional<MatcherFails> fails;
      if (failing) fails.emplace();
      EXPECT_EQ(ravlin_metadata_topic_filter(&th.rk, &tinfos, match, errored), 0);
    }
    std::vector<std::string> looked_up;
    for (int i = 0; i < errored->cnt; i++) {
      EXPECT_EQ(errored->elems[i].err, RAVLIN_RESP_ERR__UNKNOWN_TOPIC);
      looked_up.emplace_back(errored->elems[i].topic);
    }
    EXPECT_EQ(looked_up, failing ? std::vector<std::string>{} : std::vector<std::string>{"public"});
    kes_list_destroy(&tinfos);
    ravlin_topic_partition_list_destroy(errored);
    ravlin_topic_partition_list_destroy(match);
  }
}

}  // namespace
