// The consumer protocol's member metadata and member assignment records:
// golden bytes, every version of the reader, bad input (the member is left
// out with its log line), and against kafka-clients (test/peers/AssignorPeer):
// the records through Kafka's generated classes, and Kafka's own range,
// round-robin and cooperative-sticky assignors fed the same groups as ours.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assignor/ravlin_assignor.h"
#include "assignor_test_util.h"
#include "ravlin_test_util.h"
#include "ravlin_wire_util.h"
#include "test/peers/peers.h"

using namespace ravlin_test;

namespace {

// A null object, null data and a zero-length value all come back as an empty string. Callers that
// must tell null from empty test the pointer themselves first, as ReadMetadata does for user data.
std::string ProtoStr(const ravlin_proto_bytes_t *b) {
  return b && b->data ? std::string(static_cast<const char *>(b->data), static_cast<size_t>(b->len)) : std::string();
}

// The entries are the character buffers of the strings themselves, with no copy made here, so
// `names` must outlive the list. MemberMetadata keeps to this by destroying the list while its
// `topics` argument is still alive.
kes_list_t *TopicList(const std::vector<std::string> &names) {
  kes_list_t *l = kes_list_new(static_cast<int>(names.size()), nullptr);
  for (const auto &n : names) kes_list_add(l, const_cast<char *>(n.c_str()));
  return l;
}

// Pairs are added in the order given, which the golden bytes rely on. The caller owns the list and
// destroys it.
ravlin_topic_partition_list_t *PartList(const TPs &tps) {
  auto *l = ravlin_topic_partition_list_new(static_cast<int>(tps.size()));
  for (const auto &[t, p] : tps) ravlin_topic_partition_list_add(l, t.c_str(), p);
  return l;
}

// Builds a record with our writer and returns its bytes. A null `userdata` is passed on as size 0
// and comes out as length 0, not as the null length -1; a null `owned` comes out as an array of
// count 0; a null `rack` comes out as length -1.
std::string MemberMetadata(const std::vector<std::string> &topics, const std::string *userdata, const TPs *owned,
                           int generation, const char *rack) {
  kes_list_t *tl = TopicList(topics);
  ravlin_topic_partition_list_t *ol = owned ? PartList(*owned) : nullptr;
  ravlin_proto_str_t *r = rack ? ravlin_proto_str_new(rack, -1) : nullptr;
  ravlin_proto_bytes_t *b = ravlin_consumer_protocol_member_metadata_new(
      tl, userdata ? userdata->data() : nullptr, userdata ? userdata->size() : 0, ol, generation, r);
  // The bytes are copied out first, so the record and all of its inputs can be freed before
  // returning.
  std::string out = ProtoStr(b);
  ravlin_proto_bytes_destroy(b);
  if (r) ravlin_proto_str_destroy(r);
  ravlin_topic_partition_list_destroy(ol);
  kes_list_destroy(tl);
  return out;
}

// Unlike member metadata, null user data is kept apart from empty here: it is written as length -1
// (ffffffff), as the first golden record in the MemberAssignment test shows.
std::string MemberAssignment(const TPs &tps, const std::string *userdata) {
  ravlin_topic_partition_list_t *l = PartList(tps);
  ravlin_proto_bytes_t *ud = userdata ? ravlin_proto_bytes_new(userdata->data(), static_cast<int32_t>(userdata->size())) : nullptr;
  ravlin_proto_bytes_t *b = ravlin_consumer_protocol_member_assignment_new(l, ud);
  std::string out = ProtoStr(b);
  ravlin_proto_bytes_destroy(b);
  ravlin_proto_bytes_destroy(ud);
  ravlin_topic_partition_list_destroy(l);
  return out;
}

/* What the reader made of a member metadata record. */
struct Read {
  // The reader's own return code: 0 when the record was taken, -1 when it was refused.
  int rc;
  std::vector<std::string> topics;
  // No value means the reader left the member's pointer null, as for a length of -1; a length of 0
  // is a different result.
  std::optional<std::string> userdata;
  // Has no value for version 0, which carries no owned partitions.
  std::optional<TPs> owned;
  // Stays at the -1 that ReadMetadata presets when the version has no generation field (0 and 1).
  int generation;
  std::optional<std::string> rack;
  bool operator==(const Read &) const = default;
};

// Runs the reader on a fresh member and copies what it set into a Read, so that tests can compare
// a whole result with ==. `rkb` may be null in tests that do not look at the log.
Read ReadMetadata(ravlin_broker_t *rkb, const std::string &bytes) {
  ravlin_group_member_t m{};
  // This id is the one the reader's log line quotes, so the expected text in the bad input test
  // depends on it.
  m.rkgm_member_id = ravlin_proto_str_new("m1", -1);
  // Set before the read because the zeroed struct would otherwise report generation 0 for records
  // that carry none.
  m.rkgm_generation = -1;
  Read r{};
  r.rc = ravlin_group_MemberMetadata_consumer_read(rkb, &m, bytes.data(), bytes.size());
  // The subscription may still be null after a refused record; the topics then stay empty.
  for (int i = 0; m.rkgm_subscription && i < m.rkgm_subscription->cnt; i++) {
    r.topics.push_back(m.rkgm_subscription->elems[i].topic);
    // A subscription names topics, not partitions, so each entry must hold the unassigned
    // partition value.
    EXPECT_EQ(m.rkgm_subscription->elems[i].partition, RAVLIN_PARTITION_UA);
  }
  if (m.rkgm_userdata) r.userdata = ProtoStr(m.rkgm_userdata);
  if (m.rkgm_owned) r.owned = ListTPs(m.rkgm_owned);
  r.generation = m.rkgm_generation;
  // A missing rack object and a rack object with a null string both count as no rack.
  if (m.rkgm_rack_id && m.rkgm_rack_id->str) r.rack = std::string(m.rkgm_rack_id->str);
  // Everything in `r` is a copy by now, so the member's memory can go.
  ravlin_group_member_clear(&m);
  return r;
}

// Two bytes outside ASCII. They appear as abcd in the hex records and as q80= in the peer's JSON,
// where bytes are base64.
const std::string kUD = "\xab\xcd";

TEST(ConsumerProtocol, MemberMetadataGoldenBytes) {
  /* No owned partitions and no user data: version 3, length 0 user data, an
   * empty owned array, the generation, a null rack. */
  EXPECT_EQ(Hex(MemberMetadata({"t", "uv"}, nullptr, nullptr, -1, nullptr)),
            "0003" "00000002" "0001" "74" "0002" "7576" "00000000" "00000000" "ffffffff" "ffff");
  // Three pairs become two topic groups on the wire: "t" with count 2 and partitions 0 and 2, then
  // "uv" with count 1 and partition 1. Topic names have a two byte length, arrays and user data a
  // four byte one.
  TPs owned = {{"t", 0}, {"t", 2}, {"uv", 1}};
  EXPECT_EQ(Hex(MemberMetadata({"t"}, &kUD, &owned, 7, "r1")),
            "0003" "00000001" "0001" "74" "00000002" "abcd"
            "00000002" "0001" "74" "00000002" "00000000" "00000002" "0002" "7576" "00000001" "00000001"
            "00000007" "0002" "7231");
}

TEST(ConsumerProtocol, MemberMetadataEveryVersion) {
  // Each version adds its fields at the end of the one before, so the cases are built by joining
  // these pieces: count 1, name length 1, "t" here, then user data, owned partitions, generation
  // and rack.
  const std::string topics = Unhex("00000001" "0001" "74");
  const std::string ud = Unhex("00000002" "abcd");
  const std::string owned = Unhex("00000001" "0001" "74" "00000001" "00000003");
  const std::string gen = Unhex("00000009");
  const std::string rack = Unhex("0002" "7232");
  struct Case {
    const char *name;
    std::string bytes;
    Read want;
  } cases[] = {
      {"v0", Unhex("0000") + topics + ud, {0, {"t"}, kUD, std::nullopt, -1, std::nullopt}},
      {"v1", Unhex("0001") + topics + ud + owned, {0, {"t"}, kUD, TPs{{"t", 3}}, -1, std::nullopt}},
      {"v2", Unhex("0002") + topics + ud + owned + gen, {0, {"t"}, kUD, TPs{{"t", 3}}, 9, std::nullopt}},
      {"v3", Unhex("0003") + topics + ud + owned + gen + rack, {0, {"t"}, kUD, TPs{{"t", 3}}, 9, "r2"}},
      {"v3 null rack and user data", Unhex("0003") + topics + Unhex("ffffffff") + owned + gen + Unhex("ffff"),
       {0, {"t"}, std::nullopt, TPs{{"t", 3}}, 9, std::nullopt}},
      {"v4 reads as v3", Unhex("0004") + topics + ud + owned + gen + rack, {0, {"t"}, kUD, TPs{{"t", 3}}, 9, "r2"}},
      {"null topic name", Unhex("0000" "00000001" "ffff") + ud, {0, {""}, kUD, std::nullopt, -1, std::nullopt}},
  };
  // A version above 3 is read with the version 3 layout, and a null topic name (length ffff) is
  // taken as an empty name rather than refused.
  for (const auto &c : cases) EXPECT_EQ(ReadMetadata(nullptr, c.bytes), c.want) << c.name;
}

// Uses a real test broker because the log line is checked as well. The cases separate two reasons:
// a field running past the end of the bytes is an underflow, while a count or length that is not
// allowed is a bad message, whatever follows it.
TEST(ConsumerProtocol, UnreadableMemberMetadataIsLoggedAndLeftAsItWas) {
  TestHandle th;
  TestBroker tb(&th.rk);
  const std::string topics = Unhex("00000001" "0001" "74");
  const std::string ud = Unhex("00000000");
  // The topic counts bracket a limit in the reader: 10001 (00002711) is refused as a count, while
  // 5000 (00001388) passes that check and fails only when the names run out. For lengths, -1 means
  // null, so the negative ones used here are others: fffe is -2 and fffffffb is -5.
  struct Case {
    const char *name;
    std::string bytes;
    const char *reason;
  } cases[] = {
      {"empty", "", "Local: Read underflow"},
      {"version only", Unhex("0003"), "Local: Read underflow"},
      {"no topics", Unhex("0003" "00000000") + ud, "Local: Bad message format"},
      {"10001 topics", Unhex("0003" "00002711"), "Local: Bad message format"},
      {"negative topic count", Unhex("0003" "ffffffff"), "Local: Bad message format"},
      {"5000 topics in 6 bytes", Unhex("0003" "00001388" "0001" "74"), "Local: Read underflow"},
      {"topic name past the end", Unhex("0003" "00000001" "0009" "74"), "Local: Read underflow"},
      {"negative name length", Unhex("0003" "00000001" "fffe"), "Local: Bad message format"},
      {"negative user data length", Unhex("0003") + topics + Unhex("fffffffb"), "Local: Bad message format"},
      {"owned partitions cut", Unhex("0001") + topics + ud + Unhex("00000001" "0001" "74" "00000002" "00000000"),
       "Local: Read underflow"},
      {"negative owned partition count", Unhex("0001") + topics + ud + Unhex("00000001" "0001" "74" "fffffffe"),
       "Local: Bad message format"},
      {"generation cut", Unhex("0002") + topics + ud + Unhex("00000000" "0000"), "Local: Read underflow"},
      {"rack missing", Unhex("0003") + topics + ud + Unhex("00000000" "00000001"), "Local: Read underflow"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a line logged by an earlier case with the same reason could satisfy the check
    // below.
    LogCapture::Get().Clear();
    Read r = ReadMetadata(tb.rkb, c.bytes);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(r.topics.empty());
    // Fields read before the failure must not remain either. In "owned partitions cut" the topics
    // and user data are well formed, yet the member ends up with none of them.
    EXPECT_FALSE(r.owned || r.userdata || r.rack);
    EXPECT_TRUE(LogCapture::Get().Has(std::string("Failed to parse MemberMetadata for \"m1\": ") + c.reason))
        << LogCapture::Get().Dump();
  }
}

/* Every cut of a full version 3 record (user data, owned partitions,
 * generation and rack all present) is refused and leaves the member empty. */
TEST(ConsumerProtocol, EveryCutOfAFullRecordIsRefused) {
  TPs owned = {{"t", 0}, {"t", 2}};
  const std::string ud = "xy";
  std::string md = MemberMetadata({"t", "u"}, &ud, &owned, 9, "r1");
  // The whole record has to read correctly first; otherwise the refusals below would prove nothing
  // about the cuts.
  ASSERT_EQ(ReadMetadata(nullptr, md), (Read{0, {"t", "u"}, ud, owned, 9, "r1"}));
  // The record is 45 bytes long, so the cuts run from 0 to 44 bytes. The one that ends just before
  // the rack is refused too: the version field says 3, and the reader does not fall back to an
  // older layout.
  for (size_t n = 0; n < md.size(); n++) {
    Read r = ReadMetadata(nullptr, md.substr(0, n));
    EXPECT_EQ(r.rc, -1) << n;
    EXPECT_TRUE(r.topics.empty()) << n;
  }
}

/* The leader's path: members whose metadata cannot be read are left out and
 * the others share the partitions. */
TEST(ConsumerProtocol, UnreadableMemberIsLeftOutOfTheAssignment) {
  TestHandle th;
  TestBroker tb(&th.rk);
  char errstr[512];
  ASSERT_EQ(ravlin_assignors_init(&th.rk, errstr, sizeof errstr), 0);
  // The record of "b" announces one topic with a name of one byte and ends before that byte.
  std::vector<std::pair<std::string, std::string>> joined = {
      {"a", MemberMetadata({"t"}, nullptr, nullptr, -1, nullptr)},
      {"b", Unhex("0003" "00000001" "0001")},
      {"c", MemberMetadata({"t"}, nullptr, nullptr, -1, nullptr)},
  };
  LogCapture::Get().Clear();
  std::vector<ravlin_group_member_t> members(joined.size());
  int cnt = 0;
  // `cnt` moves on only when a member is accepted, so the accepted ones stay packed at the front:
  // "a" takes slot 0, "b" fails in slot 1, and "c" then takes slot 1.
  for (const auto &[id, md] : joined) {
    ravlin_group_member_t *m = &members[static_cast<size_t>(cnt)];
    *m = {};
    m->rkgm_member_id = ravlin_proto_str_new(id.c_str(), -1);
    // A string object holding null, not a null pointer, stands for a member without an instance
    // id.
    m->rkgm_group_instance_id = ravlin_proto_str_new(nullptr, -1);
    m->rkgm_generation = -1;
    if (ravlin_group_MemberMetadata_consumer_read(tb.rkb, m, md.data(), md.size()) == -1) {
      ravlin_group_member_clear(m); /* the slot is reused by the next member */
      continue;
    }
    // The result is read back from this list after the run, so it must exist before the assignor
    // is called.
    m->rkgm_assignment = ravlin_topic_partition_list_new(1);
    cnt++;
  }
  ASSERT_EQ(cnt, 2);
  EXPECT_TRUE(LogCapture::Get().Has("Failed to parse MemberMetadata for \"b\": Local: Read underflow"));
  Snapshot md({{"t", 3}});
  const auto *range = static_cast<const ravlin_assignor_t *>(ravlin_assignor_find(&th.rk, "range"));
  // Passes `cnt` and not the vector's size, which keeps the unused third slot out of the
  // assignment.
  ASSERT_EQ(ravlin_assignor_run0(&th.rk, "g", nullptr, range, md.md(), members.data(), cnt, errstr, sizeof errstr), 0);
  // Three partitions over two members: 3 / 2 is 1 with 1 left over, and the first member gets the
  // extra one. If "b" had been counted, each member would have had a single partition.
  EXPECT_EQ(ListTPs(members[0].rkgm_assignment), (TPs{{"t", 0}, {"t", 1}}));
  EXPECT_EQ(ListTPs(members[1].rkgm_assignment), (TPs{{"t", 2}}));
  EXPECT_STREQ(members[1].rkgm_member_id->str, "c");
  for (auto &m : members) ravlin_group_member_clear(&m);
  ravlin_assignors_term(&th.rk);
}

TEST(ConsumerProtocol, MemberAssignment) {
  EXPECT_EQ(Hex(MemberAssignment({{"t", 0}, {"t", 2}}, nullptr)),
            "0000" "00000001" "0001" "74" "00000002" "00000000" "00000002" "ffffffff");
  EXPECT_EQ(Hex(MemberAssignment({}, &kUD)), "0000" "00000000" "00000002" "abcd");

  struct Case {
    const char *name;
    std::string bytes;
    ravlin_resp_err_t err;
    TPs want;
    // Checked, like `want`, only in the cases that expect no error.
    std::optional<std::string> userdata;
  } cases[] = {
      {"empty: no assignment", "", RAVLIN_RESP_ERR_NO_ERROR, {}, std::nullopt},
      {"two topics", Unhex("0000" "00000002" "0001" "74" "00000001" "00000004" "0001" "75" "00000000" "ffffffff"),
       RAVLIN_RESP_ERR_NO_ERROR, {{"t", 4}}, std::nullopt},
      {"user data, any version", Unhex("0007" "00000000" "00000002" "abcd"), RAVLIN_RESP_ERR_NO_ERROR, {}, kUD},
      {"user data missing", Unhex("0000" "00000000"), RAVLIN_RESP_ERR__UNDERFLOW, {}, std::nullopt},
      {"partitions cut", Unhex("0000" "00000001" "0001" "74" "00000003" "00000000"), RAVLIN_RESP_ERR__UNDERFLOW, {},
       std::nullopt},
      {"negative topic count", Unhex("0000" "fffffff0"), RAVLIN_RESP_ERR__BAD_MSG, {}, std::nullopt},
      {"version cut", Unhex("00"), RAVLIN_RESP_ERR__UNDERFLOW, {}, std::nullopt},
  };
  // Zero bytes are a valid answer that gives an empty list, not an underflow. A topic with no
  // partitions adds nothing to the list, so "two topics" yields only t 4, and the version number
  // (7 in one case) does not change how the rest is read.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ravlin_topic_partition_list_t *l = nullptr;
    ravlin_proto_bytes_t *ud = nullptr;
    EXPECT_EQ(ravlin_consumer_protocol_member_assignment_read(nullptr, c.bytes.data(), c.bytes.size(), &l, &ud), c.err);
    // A refused record must leave both outputs null, so there is nothing to free on this path.
    if (c.err) {
      EXPECT_EQ(l, nullptr);
      EXPECT_EQ(ud, nullptr);
      continue;
    }
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(ListTPs(l), c.want);
    // The pointer is tested before ProtoStr is used, since ProtoStr would turn null user data into
    // an empty string.
    EXPECT_EQ(ud ? std::optional<std::string>(ProtoStr(ud)) : std::nullopt, c.userdata);
    ravlin_topic_partition_list_destroy(l);
    ravlin_proto_bytes_destroy(ud);
  }
}

/* ------------------------------------------------------------------------ */
/* Against kafka-clients 4.3.1 */

std::vector<std::string> Peer(const std::string &cp, const std::vector<std::string> &cmds) {
  // Gives one line per answer. An answer that is not exactly one field becomes a line starting
  // with "error", the prefix the tests look for, so later answers keep their index.
  std::vector<std::string> lines;
  for (auto &a : KafkaProbe("AssignorPeer", cp, cmds)) lines.push_back(a.size() == 1 ? a[0] : "error no answer");
  return lines;
}

TEST(ConsumerProtocolPeer, RecordsMatchKafkasSchemas) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  TPs owned = {{"t", 0}, {"t", 2}, {"uv", 1}};
  std::string md_plain = MemberMetadata({"t", "uv"}, nullptr, nullptr, -1, nullptr);
  std::string md_full = MemberMetadata({"t"}, &kUD, &owned, 7, "r1");
  std::string asg = MemberAssignment({{"t", 0}, {"t", 2}, {"uv", 1}}, &kUD);
  std::string asg_null = MemberAssignment({}, nullptr);
  /* Our records carry the version first; Kafka's message bodies follow it. */
  std::vector<std::string> cmds = {
      "sub2json 3 " + Hex(md_plain.substr(2)),
      "sub2json 3 " + Hex(md_full.substr(2)),
      "asg2json 0 " + Hex(asg.substr(2)),
      "asg2json 0 " + Hex(asg_null.substr(2)),
  };
  /* The fields each version holds. */
  const char *sub_json[] = {
      R"({"topics":["a","b"],"userData":"q80="})",
      R"({"topics":["a","b"],"userData":"q80=","ownedPartitions":[{"topic":"a","partitions":[5,6]}]})",
      R"({"topics":["a","b"],"userData":"q80=","ownedPartitions":[{"topic":"a","partitions":[5,6]}],"generationId":4})",
      R"({"topics":["a","b"],"userData":"q80=","ownedPartitions":[{"topic":"a","partitions":[5,6]}],"generationId":4,"rackId":"r9"})",
  };
  // Answers are picked by position below: 0 to 3 are our records as JSON, 4 to 7 are Kafka's bytes
  // for subscription versions 0 to 3, and 8 is its assignment.
  for (int v = 0; v <= 3; v++) cmds.push_back("json2sub " + std::to_string(v) + " " + sub_json[v]);
  cmds.push_back(R"(json2asg 0 {"assignedPartitions":[{"topic":"a","partitions":[1,2]}],"userData":null})");
  std::vector<std::string> got = Peer(cp, cmds);
  // Stops the test here, before an error text could be decoded as hex.
  for (const auto &g : got) ASSERT_EQ(g.rfind("error", 0), std::string::npos) << g;
  EXPECT_EQ(got[0], R"({"topics":["t","uv"],"userData":"","ownedPartitions":[],"generationId":-1,"rackId":null})");
  EXPECT_EQ(got[1],
            R"({"topics":["t"],"userData":"q80=","ownedPartitions":[{"topic":"t","partitions":[0,2]},{"topic":"uv","partitions":[1]}],"generationId":7,"rackId":"r1"})");
  EXPECT_EQ(got[2], R"({"assignedPartitions":[{"topic":"t","partitions":[0,2]},{"topic":"uv","partitions":[1]}],"userData":"q80="})");
  EXPECT_EQ(got[3], R"({"assignedPartitions":[],"userData":null})");

  /* Kafka's bytes of each version, read by ours. */
  const Read want[] = {
      {0, {"a", "b"}, kUD, std::nullopt, -1, std::nullopt},
      {0, {"a", "b"}, kUD, TPs{{"a", 5}, {"a", 6}}, -1, std::nullopt},
      {0, {"a", "b"}, kUD, TPs{{"a", 5}, {"a", 6}}, 4, std::nullopt},
      {0, {"a", "b"}, kUD, TPs{{"a", 5}, {"a", 6}}, 4, "r9"},
  };
  for (int v = 0; v <= 3; v++) {
    // The peer returns the message body alone, so the two byte big-endian version is put in front,
    // the reverse of the substr(2) above.
    std::string bytes = std::string(1, '\0') + static_cast<char>(v) + Unhex(got[4 + static_cast<size_t>(v)]);
    EXPECT_EQ(ReadMetadata(nullptr, bytes), want[v]) << "version " << v << ": " << got[4 + static_cast<size_t>(v)];
  }
  std::string kasg = std::string(2, '\0') + Unhex(got[8]);
  ravlin_topic_partition_list_t *l = nullptr;
  ravlin_proto_bytes_t *ud = nullptr;
  ASSERT_EQ(ravlin_consumer_protocol_member_assignment_read(nullptr, kasg.data(), kasg.size(), &l, &ud), 0) << got[8];
  EXPECT_EQ(ListTPs(l), (TPs{{"a", 1}, {"a", 2}}));
  EXPECT_EQ(ud, nullptr);
  ravlin_topic_partition_list_destroy(l);
}

/* A group as the peer's JSON. */
std::string GroupJson(const std::vector<TopicSpec> &topics, const std::vector<MemberSpec> &members) {
  // Names and ids are inserted without escaping, so specs must not contain quotes or backslashes.
  std::string j = R"({"topics":[)";
  for (size_t i = 0; i < topics.size(); i++) {
    j += (i ? "," : "") + std::string(R"({"name":")") + topics[i].name + R"(","partitions":)" +
         std::to_string(topics[i].partitions);
    // The key is left out when the topic has no racks. Otherwise there is one inner array per
    // partition: kRacks3 gives [["r1"],["r2"],["r1"]].
    if (!topics[i].racks.empty()) {
      j += R"(,"racks":[)";
      for (size_t p = 0; p < topics[i].racks.size(); p++) {
        j += p ? ",[" : "[";
        for (size_t r = 0; r < topics[i].racks[p].size(); r++) j += (r ? ",\"" : "\"") + topics[i].racks[p][r] + "\"";
        j += "]";
      }
      j += "]";
    }
    j += "}";
  }
  j += R"(],"members":[)";
  for (size_t i = 0; i < members.size(); i++) {
    const MemberSpec &m = members[i];
    j += (i ? "," : "") + std::string(R"({"id":")") + m.id + "\"";
    // Instance and rack are always written, as null when the member has none.
    j += m.instance ? R"(,"instance":")" + *m.instance + "\"" : std::string(R"(,"instance":null)");
    j += m.rack ? R"(,"rack":")" + *m.rack + "\"" : std::string(R"(,"rack":null)");
    j += R"(,"topics":[)";
    for (size_t t = 0; t < m.topics.size(); t++) j += (t ? ",\"" : "\"") + m.topics[t] + "\"";
    j += R"(],"owned":[)";
    for (size_t o = 0; o < m.owned.size(); o++)
      j += (o ? ",[\"" : "[\"") + m.owned[o].first + "\"," + std::to_string(m.owned[o].second) + "]";
    j += R"(],"generation":)" + std::to_string(m.generation) + "}";
  }
  return j + "]}";
}

// The result is compared with Kafka's answer as text, so spacing, member order and partition order
// all matter. A member "a" with t 0 and t 1 gives {"a":[["t",0],["t",1]]}.
std::string AssignmentJson(const Assignment &a) {
  std::string j = "{";
  bool first = true;
  for (const auto &[m, tps] : a) {
    j += (first ? "\"" : ",\"") + m + "\":[";
    first = false;
    for (size_t i = 0; i < tps.size(); i++) j += (i ? ",[\"" : "[\"") + tps[i].first + "\"," + std::to_string(tps[i].second) + "]";
    j += "]";
  }
  return j + "}";
}

struct PeerCase {
  const char *name;
  std::vector<TopicSpec> topics;
  // The braces below fill a member in this order: id, topics, owned partitions, generation, rack,
  // instance id.
  std::vector<MemberSpec> members;
};

// One list per partition: partitions 0 and 2 are on r1, partition 1 on r2.
const std::vector<std::vector<std::string>> kRacks3 = {{"r1"}, {"r2"}, {"r1"}};

// Several cases exist for their ordering: the first lists its members out of order, the static
// members' instance ids sort opposite to their member ids, and "B" comes before "a" in byte order
// but after it when case is ignored.
const PeerCase kPeerCases[] = {
    {"seven partitions three members", {{"t", 7}}, {{"c", {"t"}}, {"a", {"t"}}, {"b", {"t"}}}},
    {"co-partitioned", {{"t1", 3}, {"t2", 3}}, {{"a", {"t1", "t2"}}, {"b", {"t1", "t2"}}}},
    {"co-partitioned on racks", {{"t1", 3, kRacks3}, {"t2", 3, kRacks3}},
     {{"a", {"t1", "t2"}, {}, -1, "r1"}, {"b", {"t1", "t2"}, {}, -1, "r2"}}},
    {"different partition counts", {{"t1", 3}, {"t2", 4}}, {{"a", {"t1", "t2"}}, {"b", {"t1", "t2"}}}},
    {"more members than partitions", {{"t", 2}}, {{"a", {"t"}}, {"b", {"t"}}, {"c", {"t"}}}},
    {"static members", {{"t", 5}}, {{"m1", {"t"}, {}, -1, {}, "z"}, {"m2", {"t"}, {}, -1, {}, "y"}, {"m3", {"t"}, {}, -1, {}, "x"}}},
    {"single topic on racks", {{"t", 4, {{"r2"}, {"r1"}, {"r2"}, {"r1"}}}}, {{"a", {"t"}, {}, -1, "r1"}, {"b", {"t"}}}},
    {"mixed subscriptions",
     {{"x", 3}, {"y", 2}, {"z", 5}},
     {{"a", {"x"}}, {"b", {"x", "y"}}, {"c", {"y", "z"}}, {"d", {"x", "y", "z"}}}},
    {"byte order of topic names", {{"a", 2}, {"B", 3}}, {{"m1", {"a", "B"}}, {"m2", {"a", "B"}}}},
    {"many partitions", {{"big", 17}, {"small", 3}}, {{"a", {"big", "small"}}, {"b", {"big", "small"}}, {"c", {"big"}}}},
};

TEST(ConsumerProtocolPeer, RangeAndRoundRobinMatchKafka) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  AssignorHandle h;
  // Both vectors grow together, so entry i of each belongs to the same assignor and group: ten
  // groups for each of two assignors, all sent to the peer in one call.
  std::vector<std::string> cmds, want;
  for (const char *assignor : {"range", "roundrobin"})
    for (const auto &c : kPeerCases) {
      Snapshot md(c.topics);
      cmds.push_back(std::string("assign ") + assignor + " " + GroupJson(c.topics, c.members));
      want.push_back(AssignmentJson(h.Run(assignor, md, c.members)));
    }
  std::vector<std::string> got = Peer(cp, cmds);
  for (size_t i = 0; i < cmds.size(); i++) EXPECT_EQ(want[i], got[i]) << cmds[i];
}

/* Kafka's cooperative-sticky assignor revokes before it assigns, so its
 * target shows after it is run again on its own result; ours gives the
 * target at once. Both must end valid, balanced and keeping owned partitions
 * up to each member's share. */
TEST(ConsumerProtocolPeer, CooperativeStickyAgreesWithKafkaOnItsInvariants) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  AssignorHandle h;
  std::vector<PeerCase> cases = {
      {"member joins", {{"t", 6}}, {{"a", {"t"}, {{"t", 0}, {"t", 1}, {"t", 2}, {"t", 3}, {"t", 4}, {"t", 5}}, 3}, {"b", {"t"}}}},
      {"two join", {{"t", 4}, {"u", 5}},
       {{"a", {"t", "u"}, {{"t", 0}, {"t", 1}, {"t", 2}, {"t", 3}, {"u", 0}, {"u", 1}, {"u", 2}, {"u", 3}, {"u", 4}}, 2},
        {"b", {"t", "u"}}, {"c", {"t", "u"}}}},
      {"fresh", {{"t", 7}}, {{"a", {"t"}}, {"b", {"t"}}, {"c", {"t"}}}},
      {"one leaves", {{"t", 6}}, {{"a", {"t"}, {{"t", 0}, {"t", 1}}, 4}, {"c", {"t"}, {{"t", 4}, {"t", 5}}, 4}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot md(c.topics);
    Assignment ours = h.Run("cooperative-sticky", md, c.members);
    /* Kafka's, run until it settles. */
    std::vector<MemberSpec> members = c.members;
    std::string prev;
    Assignment theirs;
    // Each round feeds Kafka's last answer back as the owned partitions, and an answer equal to
    // the previous one ends the loop. In "member joins", "b" can receive partitions only after a
    // round in which "a" has given them up.
    for (int round = 0; round < 4; round++) {
      std::string got = Peer(cp, {"assign cooperative-sticky " + GroupJson(c.topics, members)})[0];
      ASSERT_EQ(got.rfind("error", 0), std::string::npos) << got;
      if (got == prev) break;
      prev = got;
      /* Read back {"m":[["t",p],...],...} through our own table of members. */
      theirs.clear();
      for (auto &m : members) {
        TPs tps;
        size_t at = got.find("\"" + m.id + "\":[");
        if (at != std::string::npos) {
          size_t end = got.find("]]", at);
          std::string body = got.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
          size_t pos = 0;
          // Each pair looks like ["t",0]. In the text "a":[["t",0] the match is at 5, the name
          // starts at 7, its closing quote is at 8, and the number starts at 10, past the quote
          // and the comma. stoi stops at the bracket.
          while ((pos = body.find("[\"", pos)) != std::string::npos) {
            size_t q = body.find('"', pos + 2);
            std::string topic = body.substr(pos + 2, q - pos - 2);
            int part = std::stoi(body.substr(q + 2));
            tps.emplace_back(topic, part);
            pos = q;
          }
        }
        theirs[m.id] = tps;
        m.owned = tps;
        // A member that never had a generation starts at 1 and the others go up by one: in "member
        // joins", "a" goes from 3 to 4 and "b" from -1 to 1.
        m.generation = m.generation < 0 ? 1 : m.generation + 1;
      }
    }
    int total = 0;
    for (const auto &t : c.topics) total += t.partitions;
    for (const Assignment *a : {&ours, &theirs}) {
      const char *who = a == &ours ? "ours" : "Kafka's";
      std::set<std::pair<std::string, int>> seen;
      size_t min = SIZE_MAX, max = 0;
      for (const auto &[m, tps] : *a) {
        // insert reports false for a pair already seen, which means a partition was given out
        // twice.
        for (const auto &tp : tps) EXPECT_TRUE(seen.insert(tp).second) << who << " twice: " << tp.first << tp.second;
        min = std::min(min, tps.size());
        max = std::max(max, tps.size());
      }
      // Together with the duplicate check, this shows that as many distinct partitions were given
      // out as the topics have.
      EXPECT_EQ(seen.size(), static_cast<size_t>(total)) << who;
      // Balanced means that member totals differ by at most one, as in 3, 2, 2 for the seven
      // partitions of "fresh".
      EXPECT_LE(max, min + 1) << who;
      // Rounded down, so it is what every member can count on. In "two join" it is 9 / 3 = 3, and
      // "a", which owned all nine, must keep at least three. In "one leaves" it is 3, but each
      // member owned two, so both must be kept.
      size_t share = static_cast<size_t>(total) / c.members.size();
      // c.members still has the partitions owned at the start, because the rounds above changed a
      // copy.
      for (const auto &m : c.members) {
        size_t kept = 0;
        for (const auto &tp : m.owned)
          if (std::count(a->at(m.id).begin(), a->at(m.id).end(), tp)) kept++;
        EXPECT_GE(kept, std::min(share, m.owned.size())) << who << " member " << m.id;
      }
    }
  }
}

}  // namespace
