// The subscription's topic rule as both its users apply it: a name matches
// itself, an entry starting with "^" is a regular expression, and one that
// does not compile matches nothing and says why in a debug line naming the
// topic (the handle's match) or the group member (the assignors' match).
#include <string>

#include <gtest/gtest.h>

#include "kes/kesstring.h"
#include "ravlin_test_util.h"
#include "topic/ravlin_partition_list.h"
#include "topic/ravlin_topic.h"

using ravlin_test::LogCapture;
using ravlin_test::TestHandle;

TEST(TopicMatch, NamesRegexesAndPatternsThatDoNotCompile) {
  TestHandle th({{"debug", "topic,cgrp"}, {"log_level", "7"}});
  LogCapture::Get().Clear();
  ravlin_proto_str_t *member = ravlin_proto_str_new("m-1", -1);
  struct {
    const char *pattern, *topic;
    int match, by_regex;
  } cases[] = {
      {"orders", "orders", 1, 0}, {"orders", "orders2", 0, -1}, {"^ord.*", "orders", 1, 1},
      {"^ord$", "orders", 0, -1}, {"^(ord", "orders", 0, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " against " + c.topic);
    EXPECT_EQ(ravlin_topic_match(&th.rk, c.pattern, c.topic), c.match);
    ravlin_topic_partition_t entry{};
    entry.topic = const_cast<char *>(c.pattern);
    int by_regex = -1;
    EXPECT_EQ(ravlin_topic_partition_match(&th.rk, member, &entry, c.topic, &by_regex), c.match);
    EXPECT_EQ(by_regex, c.by_regex);
  }
  char errstr[128] = "";
  ASSERT_EQ(kes_regex_match("^(ord", "orders", errstr, sizeof errstr), 0);
  ASSERT_STRNE(errstr, "");
  const std::string why = errstr;
  EXPECT_EQ(LogCapture::Get().Count("|TOPICREGEX|Topic \"orders\" regex \"^(ord\" matching failed: " + why), 1)
      << LogCapture::Get().Dump();
  EXPECT_EQ(LogCapture::Get().Count("|SUBMATCH|Invalid regex for member \"m-1\" subscription \"^(ord\": " + why), 1)
      << LogCapture::Get().Dump();
  ravlin_proto_str_destroy(member);
}
