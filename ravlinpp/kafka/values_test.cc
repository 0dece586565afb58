/*
 * Checks the text forms, the parsers and the library list conversions against exact expected
 * strings and values, without a broker. Each test builds its own values and shares no state with
 * the others. Changing a text form or an error message means changing the expectations here.
 */
#include "ravlinpp/kafka/values.h"

#include <gtest/gtest.h>

namespace ravlin::cpp {
namespace {

TEST(Values, OffsetTexts) {
  EXPECT_EQ(Offset(-1001).String(), "unset");
  EXPECT_EQ(Offset(42).String(), "42");
  EXPECT_EQ(Offset(-2).String(), "beginning");
  EXPECT_EQ(Offset(-1).String(), "end");
  EXPECT_EQ(Offset(-1000).String(), "stored");
  // An empty err marks a case that must succeed with want; otherwise err is the full expected
  // error text and want is not looked at.
  struct Case {
    OffsetInput in;
    std::int64_t want;
    std::string err;
  };
  std::vector<Case> cases = {
      {std::string("earliest"), -2, ""}, {std::string("latest"), -1, ""}, {std::string("invalid"), -1001, ""},
      {std::string("12"), 12, ""},        {std::int64_t{7}, 7, ""},         {Offset(-1000), -1000, ""},
      {std::string("abc"), 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {3.5, 0, "Invalid offset type: float64"},
  };
  for (const auto& c : cases) {
    auto r = NewOffset(c.in);
    if (c.err.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(r);
      EXPECT_EQ(r->value, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().String(), c.err);
      EXPECT_EQ(r.error().Code(), RAVLIN_RESP_ERR__INVALID_ARG);
    }
  }
}

TEST(Values, TopicPartitionMessageAndHeaderTexts) {
  TopicPartition tp;
  tp.Partition = 3;
  tp.Offset_ = 5;
  EXPECT_EQ(tp.String(), "<null>[3]@5");
  tp.Topic = "t";
  tp.Error_ = Error(RAVLIN_RESP_ERR__MSG_TIMED_OUT);
  EXPECT_EQ(tp.String(), "t[3]@5(" + ErrorCodeString(RAVLIN_RESP_ERR__MSG_TIMED_OUT) + ")");
  Message m;
  // Only the partition is set, so the expected text also pins the defaults: an absent topic prints
  // as nothing and the offset starts as unset.
  m.TopicPartition_.Partition = 1;
  EXPECT_EQ(m.String(), "[1]@unset");
  EXPECT_EQ((Header{"k", std::nullopt}).String(), "k=nil");
  EXPECT_EQ((Header{"k", std::string()}).String(), "k=<empty>");
  // These two cases sit on either side of the length limit, 65 bytes quoted whole and 66 cut to
  // 50.
  EXPECT_EQ((Header{"k", std::string(65, 'a')}).String(), "k=\"" + std::string(65, 'a') + "\"");
  EXPECT_EQ((Header{"k", std::string(66, 'a')}).String(), "k=\"" + std::string(50, 'a') + "\"(16 more bytes)");
  EXPECT_EQ((Header{"k", std::string("a\"\n\x01", 4)}).String(), "k=\"a\\\"\\n\\x01\"");
  EXPECT_EQ(PartitionEOF{tp}.String(), "EOF at " + tp.String());
  EXPECT_EQ(String(Event(OffsetsCommitted{std::nullopt, {}})), "OffsetsCommitted (<nil>, [])");
  EXPECT_EQ(String(TimestampType::CreateTime), "CreateTime");
  // TimestampType has a fixed underlying type, so 7 is a valid value of it without a name and
  // reaches the default branch.
  EXPECT_EQ(String(TimestampType(7)), "NotAvailable");
}

TEST(Values, ErrorFlagsAndTexts) {
  Error e(RAVLIN_RESP_ERR__TIMED_OUT_QUEUE);
  EXPECT_TRUE(e.IsTimeout());
  EXPECT_TRUE(Error(RAVLIN_RESP_ERR__TIMED_OUT).IsTimeout());
  // A message's own time-out is a different code from the two above and must not count as one.
  EXPECT_FALSE(Error(RAVLIN_RESP_ERR__MSG_TIMED_OUT).IsTimeout());
  EXPECT_EQ(e.String(), ErrorCodeString(RAVLIN_RESP_ERR__TIMED_OUT_QUEUE));
  EXPECT_EQ(Error(RAVLIN_RESP_ERR__FAIL, "boom", true).String(), "Fatal error: boom");
  ravlin_error_t* le = ravlin_error_new(RAVLIN_RESP_ERR__STATE, "state %d", 3);
  Error fromLib = Error::FromLibErrorDestroy(le);
  EXPECT_EQ(fromLib.Code(), RAVLIN_RESP_ERR__STATE);
  EXPECT_EQ(fromLib.String(), "state 3");
  EXPECT_FALSE(fromLib.IsFatal());
}

TEST(Values, MessageFieldsAndPartitionLists) {
  auto all = NewMessageFieldsFrom("all");
  EXPECT_TRUE(all->Key && all->Value && all->Headers);
  auto none = NewMessageFieldsFrom("none");
  EXPECT_FALSE(none->Key || none->Value || none->Headers);
  auto kv = NewMessageFieldsFrom("value,headers");
  EXPECT_TRUE(!kv->Key && kv->Value && kv->Headers);
  // The message ends after the colon because the rejected field is the empty one behind the comma.
  EXPECT_EQ(NewMessageFieldsFrom("key,").error().String(), "unknown message field: ");

  TopicPartition a;
  a.Topic = "t";
  a.Partition = 2;
  a.Offset_ = 42;
  a.Metadata = "md";
  a.LeaderEpoch = 4;
  // The second partition sets neither metadata nor leader epoch, to show that absent values come
  // back absent.
  TopicPartition b;
  b.Topic = "u";
  b.Offset_ = -2;
  auto* l = NewLibPartsFromTopicPartitions({a, b});
  auto back = NewTopicPartitionsFromLibParts(l);
  // The list is destroyed before the checks, so they also need the converted partitions to own
  // their strings instead of pointing into the list.
  ravlin_topic_partition_list_destroy(l);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].String(), "t[2]@42");
  EXPECT_EQ(back[0].Metadata, "md");
  EXPECT_EQ(back[0].LeaderEpoch, 4);
  EXPECT_FALSE(back[1].Metadata);
  EXPECT_FALSE(back[1].LeaderEpoch);
}

}  // namespace
}  // namespace ravlin::cpp
