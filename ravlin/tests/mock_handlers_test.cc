// Mock request handlers over raw sockets: Produce, Fetch, ListOffsets and
// OffsetForLeaderEpoch on the data path (leaders, CurrentLeader and
// NodeEndpoints tags, long polls, injected errors); OffsetCommit and
// OffsetFetch; InitProducerId epochs, the transaction requests and the
// sequence window of a transactional producer.
#include <atomic>
#include <chrono>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mock_test_util.h"

using namespace ravlin_mock_test;

namespace {

class MockHandlersTest : public MockTest {
 protected:
  /* Topic "t" with two partitions, both led by broker 1 (leader epoch 1). */
  void MakeTopic() {
    Make(3);
    ASSERT_EQ(ravlin_mock_topic_create(mc_, "t", 2, 1), 0);
    ASSERT_EQ(ravlin_mock_partition_set_leader(mc_, "t", 0, 1), 0);
    ASSERT_EQ(ravlin_mock_partition_set_leader(mc_, "t", 1, 1), 0);
    ports_ = Ports();
  }
  /* Produce of one batch per (partition) to topic. */
  static std::string ProduceBody(int16_t ver, const std::string &topic, const std::vector<int32_t> &parts,
                                 const std::string &batch, const std::optional<std::string> &txn = std::nullopt) {
    Req r(ver >= 9);
    if (ver >= 3) r.str(txn);
    r.i16(-1).i32(1000).cnt(1).str(topic).cnt(static_cast<int32_t>(parts.size()));
    for (int32_t p : parts) r.i32(p).bytes(batch).tags();
    r.tags().tags();
    return r.s();
  }
  struct ProducePart {
    int32_t index;
    int16_t err;
    int64_t base, append_time = -2, log_start = -2;
    int32_t leader_id = -2, leader_epoch = -2;
  };
  struct ProduceResp {
    std::vector<ProducePart> parts;
    std::vector<int32_t> endpoints; /* NodeEndpoints ids */
  };
  static ProduceResp ParseProduce(Reader r, int16_t ver) {
    ProduceResp out;
    int32_t tn = r.cnt();
    for (int t = 0; t < tn; t++) {
      r.str();
      int32_t pn = r.cnt();
      for (int p = 0; p < pn; p++) {
        ProducePart pp{r.i32(), r.i16(), r.i64()};
        if (ver >= 2) pp.append_time = r.i64();
        if (ver >= 5) pp.log_start = r.i64();
        if (ver >= 8) {
          EXPECT_EQ(r.cnt(), 0);
          EXPECT_FALSE(r.str().has_value());
        }
        if (r.flex) {
          uint64_t ntags = r.uv();
          for (uint64_t i = 0; i < ntags; i++) {
            EXPECT_EQ(r.uv(), 0u);
            EXPECT_EQ(r.uv(), 9u);
            pp.leader_id = r.i32();
            pp.leader_epoch = r.i32();
            r.tags();
          }
        }
        out.parts.push_back(pp);
      }
      r.tags();
    }
    if (ver >= 1) {
      EXPECT_EQ(r.i32(), 0);
    }
    if (r.flex) ParseEndpoints(r, &out.endpoints);
    EXPECT_TRUE(r.done());
    return out;
  }
  /* The top-level tagged fields: NodeEndpoints (tag 0) when present. */
  static void ParseEndpoints(Reader &r, std::vector<int32_t> *ids) {
    uint64_t ntags = r.uv();
    for (uint64_t i = 0; i < ntags; i++) {
      EXPECT_EQ(r.uv(), 0u);
      r.uv(); /* size */
      int32_t n = r.cnt();
      for (int k = 0; k < n; k++) {
        ids->push_back(r.i32());
        EXPECT_EQ(r.str(), "127.0.0.1");
        r.i32();
        r.str();
        r.tags();
      }
    }
  }
  ProduceResp Produce(int broker, int16_t ver, const std::string &topic, const std::vector<int32_t> &parts,
                      const std::string &batch, const std::optional<std::string> &txn = std::nullopt) {
    Client c(ports_[static_cast<size_t>(broker - 1)]);
    c.Send(0, ver, ProduceBody(ver, topic, parts, batch, txn), ver >= 9);
    auto r = c.Recv(ver >= 9);
    EXPECT_TRUE(r);
    return r ? ParseProduce(*r, ver) : ProduceResp{};
  }

  struct FetchPart {
    int32_t index = 0;
    int16_t err = 0;
    int64_t hw = 0, lso = -2, log_start = -2;
    int32_t preferred = -2;
    std::string records;
    int32_t leader_id = -2, leader_epoch = -2;
  };
  struct FetchResp {
    int16_t err = 0;
    int32_t session = 0;
    std::vector<FetchPart> parts;
    std::vector<int32_t> endpoints;
  };
  inline static std::string topic_id = std::string(16, '\0');
  static std::string FetchBody(int16_t ver, const std::string &topic, const std::vector<std::pair<int32_t, int64_t>> &parts,
                               int32_t max_wait = 0, int32_t max_bytes = 1 << 20, int32_t current_epoch = -1) {
    Req r(ver >= 12);
    if (ver <= 14) r.i32(-1);
    r.i32(max_wait).i32(1);
    if (ver >= 3) r.i32(max_bytes);
    if (ver >= 4) r.i8(0);
    if (ver >= 7) r.i32(123).i32(-1);
    r.cnt(1);
    if (ver >= 13)
      r.raw(topic_id);
    else
      r.str(topic);
    r.cnt(static_cast<int32_t>(parts.size()));
    for (auto [p, off] : parts) {
      r.i32(p);
      if (ver >= 9) r.i32(current_epoch);
      r.i64(off);
      if (ver >= 12) r.i32(-1);
      if (ver >= 5) r.i64(-1);
      r.i32(1 << 20).tags();
    }
    r.tags();
    if (ver >= 7) r.cnt(0);
    if (ver >= 11) r.str("");
    r.tags();
    return r.s();
  }
  static FetchResp ParseFetch(Reader r, int16_t ver) {
    FetchResp out;
    if (ver >= 1) r.i32();
    if (ver >= 7) {
      out.err = r.i16();
      out.session = r.i32();
    }
    int32_t tn = r.cnt();
    for (int t = 0; t < tn; t++) {
      if (ver >= 13)
        r.skip(16);
      else
        r.str();
      int32_t pn = r.cnt();
      for (int p = 0; p < pn; p++) {
        FetchPart fp;
        fp.index = r.i32();
        fp.err = r.i16();
        fp.hw = r.i64();
        if (ver >= 4) fp.lso = r.i64();
        if (ver >= 5) fp.log_start = r.i64();
        if (ver >= 4) {
          EXPECT_EQ(r.cnt(), 0);
        }
        if (ver >= 11) fp.preferred = r.i32();
        auto rec = r.bytes();
        EXPECT_TRUE(rec.has_value());
        fp.records = rec.value_or("");
        if (r.flex) {
          uint64_t ntags = r.uv();
          for (uint64_t i = 0; i < ntags; i++) {
            EXPECT_EQ(r.uv(), 1u);
            EXPECT_EQ(r.uv(), 9u);
            fp.leader_id = r.i32();
            fp.leader_epoch = r.i32();
            r.tags();
          }
        }
        out.parts.push_back(fp);
      }
      r.tags();
    }
    if (r.flex) ParseEndpoints(r, &out.endpoints);
    EXPECT_TRUE(r.done());
    return out;
  }
  /* Read once the topic exists; the mock thread never changes a topic's id. */
  void SetTopicId() {
    const ravlin_mock_topic_t *t = ravlin_mock_topic_find(mc_, "t");
    ASSERT_NE(t, nullptr);
    topic_id.assign(reinterpret_cast<const char *>(t->id), 16);
  }
  FetchResp Fetch(int broker, int16_t ver, const std::string &body) {
    Client c(ports_[static_cast<size_t>(broker - 1)]);
    c.Send(1, ver, body, ver >= 12);
    auto r = c.Recv(ver >= 12);
    EXPECT_TRUE(r);
    return r ? ParseFetch(*r, ver) : FetchResp{};
  }
  std::vector<uint16_t> ports_;
};

TEST_F(MockHandlersTest, ProduceAppendsAndRefuses) {
  MakeTopic();
  const std::string batch = Batch(5, -1, -1, -1);
  // Version 7 on the leader: offsets 0 and 5, the constant append time, the start offset.
  ProduceResp pr = Produce(1, 7, "t", {0, 0}, batch);
  ASSERT_EQ(pr.parts.size(), 2u);
  EXPECT_EQ(pr.parts[0].err, 0);
  EXPECT_EQ(pr.parts[0].base, 0);
  EXPECT_EQ(pr.parts[1].base, 5);
  EXPECT_EQ(pr.parts[0].append_time, 1234);
  EXPECT_EQ(pr.parts[0].log_start, 0);
  // Versions 0, 9 and 10: fields by version; unknown topic and partition; not the leader.
  struct Case {
    int broker;
    int16_t ver;
    const char *topic;
    int32_t part;
    int16_t err;
    int32_t leader_id;
  } cases[] = {
      {1, 0, "t", 1, 0, -2},         {1, 3, "nosuch", 0, 3, -2},   {1, 9, "t", 2, 3, -2},
      {1, 9, "t", -1, 3, -2},        {2, 9, "t", 0, 6, -2},        {2, 10, "t", 0, 6, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.topic) + " v" + std::to_string(c.ver));
    pr = Produce(c.broker, c.ver, c.topic, {c.part}, batch);
    ASSERT_EQ(pr.parts.size(), 1u);
    EXPECT_EQ(pr.parts[0].err, c.err);
    EXPECT_EQ(pr.parts[0].leader_id, c.leader_id);
    if (c.err) {
      EXPECT_EQ(pr.parts[0].base, -1);
      if (c.ver >= 2) {
        EXPECT_EQ(pr.parts[0].append_time, -1);
      }
    }
    if (c.leader_id == 1) {
      EXPECT_EQ(pr.parts[0].leader_epoch, 1);
      EXPECT_EQ(pr.endpoints, std::vector<int32_t>{1});
    }
  }
  // Two refused partitions with one leader name it once; a partition without a leader: -1, -1, no endpoint.
  pr = Produce(3, 10, "t", {0, 1}, batch);
  EXPECT_EQ(pr.endpoints, std::vector<int32_t>{1});
  ASSERT_EQ(ravlin_mock_partition_set_leader(mc_, "t", 1, -1), 0);
  pr = Produce(1, 10, "t", {1}, batch);
  ASSERT_EQ(pr.parts.size(), 1u);
  EXPECT_EQ(pr.parts[0].err, RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION);
  EXPECT_EQ(pr.parts[0].leader_id, -1);
  EXPECT_EQ(pr.parts[0].leader_epoch, -1);
  EXPECT_TRUE(pr.endpoints.empty());
  // An injected error answers every partition, known or not, and appends nothing.
  ravlin_mock_push_request_errors(mc_, 0, 1, RAVLIN_RESP_ERR_NOT_ENOUGH_REPLICAS);
  pr = Produce(1, 7, "t", {0, 7}, batch);
  ASSERT_EQ(pr.parts.size(), 2u);
  EXPECT_EQ(pr.parts[0].err, RAVLIN_RESP_ERR_NOT_ENOUGH_REPLICAS);
  EXPECT_EQ(pr.parts[1].err, RAVLIN_RESP_ERR_NOT_ENOUGH_REPLICAS);
  pr = Produce(1, 7, "t", {0}, batch);
  EXPECT_EQ(pr.parts[0].base, 10); /* after the two batches of the first call */
  // A bad batch is refused by the log.
  pr = Produce(1, 7, "t", {0}, Batch(1, -1, -1, -1, 200, 1));
  EXPECT_EQ(pr.parts[0].err, RAVLIN_RESP_ERR_UNSUPPORTED_VERSION);
}

TEST_F(MockHandlersTest, FetchServesBatchesAndHoldsEmptyResponses) {
  MakeTopic();
  const std::string batch = Batch(5, -1, -1, -1);
  Produce(1, 7, "t", {0, 0}, batch);
  // Offset 7 lies in the second batch, which is returned whole from its first offset.
  FetchResp fr = Fetch(1, 11, FetchBody(11, "t", {{0, 7}}));
  EXPECT_EQ(fr.session, 123);
  ASSERT_EQ(fr.parts.size(), 1u);
  EXPECT_EQ(fr.parts[0].err, 0);
  EXPECT_EQ(fr.parts[0].hw, 10);
  EXPECT_EQ(fr.parts[0].lso, 10);
  EXPECT_EQ(fr.parts[0].log_start, 0);
  EXPECT_EQ(fr.parts[0].preferred, -1);
  ASSERT_EQ(fr.parts[0].records.size(), batch.size());
  int64_t base;
  std::memcpy(&base, fr.parts[0].records.data(), 8);
  EXPECT_EQ(static_cast<int64_t>(be64toh(static_cast<uint64_t>(base))), 5);
  // MaxBytes 1 with two partitions holding batches: the first whole, the second empty.
  Produce(1, 7, "t", {1}, batch);
  Client c(ports_[0]);
  c.Send(1, 11, FetchBody(11, "t", {{0, 0}, {1, 0}}, 0, 1), false);
  auto r = c.Recv(false);
  ASSERT_TRUE(r);
  fr = ParseFetch(*r, 11);
  ASSERT_EQ(fr.parts.size(), 2u);
  EXPECT_EQ(fr.parts[0].records.size(), batch.size());
  EXPECT_TRUE(fr.parts[1].records.empty());
  // Out of range, epoch fencing, unknown partition.
  struct Case {
    int16_t ver;
    int32_t part;
    int64_t offset;
    int32_t epoch;
    int16_t err;
  } cases[] = {
      {11, 0, 11, -1, RAVLIN_RESP_ERR_OFFSET_OUT_OF_RANGE}, {11, 0, -1, -1, RAVLIN_RESP_ERR_OFFSET_OUT_OF_RANGE},
      {11, 0, 0, 0, RAVLIN_RESP_ERR_FENCED_LEADER_EPOCH},   {11, 0, 0, 2, RAVLIN_RESP_ERR_UNKNOWN_LEADER_EPOCH},
      {8, 0, 0, 0, 0},                                       {11, 5, 0, -1, RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.part) + "@" + std::to_string(k.offset));
    fr = Fetch(1, k.ver, FetchBody(k.ver, "t", {{k.part, k.offset}}, 0, 1 << 20, k.epoch));
    ASSERT_EQ(fr.parts.size(), 1u);
    EXPECT_EQ(fr.parts[0].err, k.err);
    if (k.err) {
      EXPECT_TRUE(fr.parts[0].records.empty());
    }
  }
  // Nothing new: held for MaxWaitMs.
  auto t0 = std::chrono::steady_clock::now();
  fr = Fetch(1, 11, FetchBody(11, "t", {{0, 10}}, 300));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_EQ(fr.parts[0].err, 0);
  EXPECT_EQ(fr.parts[0].hw, 10);
  // Another broker: NOT_LEADER with CurrentLeader from v12 (a pushed leader
  // response once, then the partition's own) and the leader once in NodeEndpoints from v16.
  SetTopicId();
  ASSERT_EQ(ravlin_mock_partition_push_leader_response(mc_, "t", 0, 3, 9), 0);
  fr = Fetch(2, 16, FetchBody(16, "t", {{0, 0}, {1, 0}}));
  ASSERT_EQ(fr.parts.size(), 2u);
  EXPECT_EQ(fr.parts[0].err, RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION);
  EXPECT_EQ(fr.parts[0].leader_id, 3);
  EXPECT_EQ(fr.parts[0].leader_epoch, 9);
  EXPECT_EQ(fr.parts[1].leader_id, 1);
  EXPECT_EQ(fr.endpoints, std::vector<int32_t>{1});
  fr = Fetch(2, 12, FetchBody(12, "t", {{0, 0}}));
  EXPECT_EQ(fr.parts[0].leader_id, 1);
  EXPECT_EQ(fr.parts[0].leader_epoch, 1);
  ASSERT_EQ(ravlin_mock_partition_set_leader(mc_, "t", 1, -1), 0);
  fr = Fetch(1, 12, FetchBody(12, "t", {{1, 0}}));
  EXPECT_EQ(fr.parts[0].err, RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION);
  EXPECT_EQ(fr.parts[0].leader_id, -1);
  EXPECT_EQ(fr.parts[0].leader_epoch, -1);
  // A designated follower: the leader points at it at once, not after MaxWaitMs
  // (an hour: a held answer would outlast the receive), and the follower serves
  // within its watermarks.
  ASSERT_EQ(ravlin_mock_partition_set_follower(mc_, "t", 0, 2), 0);
  ASSERT_EQ(ravlin_mock_partition_set_follower_wmarks(mc_, "t", 0, 0, 5), 0);
  fr = Fetch(1, 11, FetchBody(11, "t", {{0, 0}}, 3600 * 1000));
  ASSERT_EQ(fr.parts.size(), 1u);
  EXPECT_EQ(fr.parts[0].preferred, 2);
  EXPECT_TRUE(fr.parts[0].records.empty());
  fr = Fetch(2, 11, FetchBody(11, "t", {{0, 0}}));
  EXPECT_EQ(fr.parts[0].err, 0);
  EXPECT_EQ(fr.parts[0].hw, 5);
  EXPECT_EQ(fr.parts[0].lso, 10);
  EXPECT_EQ(fr.parts[0].records.size(), batch.size());
  fr = Fetch(2, 11, FetchBody(11, "t", {{0, 7}}));
  EXPECT_EQ(fr.parts[0].err, RAVLIN_RESP_ERR_OFFSET_OUT_OF_RANGE);
  // An injected error: top level and every partition; by topic id an unknown id wins.
  ravlin_mock_push_request_errors(mc_, 1, 1, RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION);
  fr = Fetch(1, 11, FetchBody(11, "nosuch", {{0, 0}}));
  EXPECT_EQ(fr.err, RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION);
  EXPECT_EQ(fr.parts[0].err, RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION);
  topic_id = std::string(16, 'x');
  ravlin_mock_push_request_errors(mc_, 1, 1, RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION);
  fr = Fetch(1, 13, FetchBody(13, "t", {{0, 0}}));
  EXPECT_EQ(fr.err, RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION);
  EXPECT_EQ(fr.parts[0].err, RAVLIN_RESP_ERR_UNKNOWN_TOPIC_ID);
}

TEST_F(MockHandlersTest, ListOffsetsAndOffsetForLeaderEpoch) {
  MakeTopic();
  Produce(1, 7, "t", {0}, Batch(5, -1, -1, -1));
  ASSERT_EQ(ravlin_mock_partition_set_leader(mc_, "t", 0, 1), 0); /* epoch 2 */
  Produce(1, 7, "t", {0}, Batch(3, -1, -1, -1));
  auto list = [&](int broker, int16_t ver, int32_t part, int64_t ts, int32_t epoch = -1) {
    Req q(ver >= 6);
    q.i32(-1);
    if (ver >= 2) q.i8(1);
    q.cnt(1).str("t").cnt(1).i32(part);
    if (ver >= 4) q.i32(epoch);
    q.i64(ts);
    if (ver == 0) q.i32(1);
    q.tags().tags().tags();
    Client c(ports_[static_cast<size_t>(broker - 1)]);
    c.Send(2, ver, q.s(), ver >= 6);
    auto r = c.Recv(ver >= 6);
    EXPECT_TRUE(r);
    struct Out {
      int16_t err;
      int64_t offset;
      int32_t epoch;
    } out{-9, -9, -9};
    if (!r) return out;
    if (ver >= 2) r->i32();
    EXPECT_EQ(r->cnt(), 1);
    EXPECT_EQ(r->str(), "t");
    EXPECT_EQ(r->cnt(), 1);
    EXPECT_EQ(r->i32(), part);
    out.err = r->i16();
    if (ver == 0) {
      int32_t n = r->i32();
      out.offset = n ? r->i64() : -1;
    } else {
      EXPECT_EQ(r->i64(), -1);
      out.offset = r->i64();
    }
    if (ver >= 4) out.epoch = r->i32();
    r->tags();
    r->tags();
    r->tags();
    EXPECT_TRUE(r->done());
    return out;
  };
  struct Case {
    int broker;
    int16_t ver;
    int32_t part;
    int64_t ts;
    int32_t epoch;
    int16_t err;
    int64_t offset;
    int32_t leader_epoch;
  } cases[] = {
      {1, 7, 0, -2, -1, 0, 0, 1},  {1, 7, 0, -1, -1, 0, 8, -1}, {1, 5, 0, 12345, -1, 0, -1, -1},
      {1, 0, 0, 0, -1, 0, -1, -9}, {1, 0, 0, -1, -1, 0, 8, -9}, {1, 1, 1, -2, -1, 0, 0, -9},
      {2, 7, 0, -1, -1, 6, -1, -1}, {1, 7, 0, -1, 1, 74, -1, -1}, {1, 7, 0, -1, 3, 75, -1, -1},
      {1, 7, 9, -1, -1, 3, -1, -1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE("v" + std::to_string(k.ver) + " ts " + std::to_string(k.ts));
    auto o = list(k.broker, k.ver, k.part, k.ts, k.epoch);
    EXPECT_EQ(o.err, k.err);
    EXPECT_EQ(o.offset, k.offset);
    EXPECT_EQ(o.epoch, k.leader_epoch);
  }

  // Counts out of range close the connection without an answer: 100001 partitions, a negative topic count.
  {
    Client c(ports_[0]);
    c.Send(2, 1, Req(false).i32(-1).i32(1).str("t").i32(100001).s(), false);
    EXPECT_TRUE(c.Closed());
    Client d(ports_[0]);
    d.Send(24, 1, Req(false).str("tx").i64(1000).i16(0).i32(-1).s(), false);
    EXPECT_TRUE(d.Closed());
  }

  // OffsetForLeaderEpoch: by epoch, on any broker; unknown and fenced partitions.
  Req q(false);
  q.i32(1).str("t").i32(4);
  q.i32(0).i32(-1).i32(1);  /* epoch 1 ends at 5 */
  q.i32(0).i32(2).i32(2);   /* the current epoch ends at 8 */
  q.i32(0).i32(1).i32(2);   /* fenced */
  q.i32(0).i32(-1).i32(7);  /* an epoch no batch has */
  Client c(ports_[2]);
  c.Send(23, 2, q.s(), false);
  auto r = c.Recv(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->i32(), 0);
  EXPECT_EQ(r->i32(), 1);
  EXPECT_EQ(r->str(), "t");
  EXPECT_EQ(r->i32(), 4);
  const int64_t want[][3] = {{0, 1, 5}, {0, 2, 8}, {74, 2, -1}, {0, 7, -1}};
  for (const auto &w : want) {
    EXPECT_EQ(r->i16(), w[0]);
    EXPECT_EQ(r->i32(), 0);
    EXPECT_EQ(r->i32(), w[1]);
    EXPECT_EQ(r->i64(), w[2]);
  }
  EXPECT_TRUE(r->done());
}

TEST_F(MockHandlersTest, OffsetCommitAndFetch) {
  MakeTopic();
  // OffsetCommit v8 (flexible) and v2; metadata null, empty, long; too large; unknown partition; fenced epoch.
  auto commit = [&](int broker, int16_t ver, const std::string &group,
                    const std::vector<std::tuple<int32_t, int64_t, std::optional<std::string>, int32_t>> &parts) {
    bool flex = ver >= 8;
    Req q(flex);
    q.str(group);
    if (ver >= 1) q.i32(-1).str("");
    if (ver >= 2 && ver <= 4) q.i64(-1);
    if (ver >= 7) q.str(std::nullopt);
    q.cnt(1).str("t").cnt(static_cast<int32_t>(parts.size()));
    for (const auto &[p, off, md, epoch] : parts) {
      q.i32(p).i64(off);
      if (ver >= 6) q.i32(epoch);
      q.str(md).tags();
    }
    q.tags().tags();
    Client c(ports_[static_cast<size_t>(broker - 1)]);
    c.Send(8, ver, q.s(), flex);
    auto r = c.Recv(flex);
    std::vector<int16_t> errs;
    if (!r) return errs;
    if (ver >= 3) r->i32();
    EXPECT_EQ(r->cnt(), 1);
    EXPECT_EQ(r->str(), "t");
    int32_t n = r->cnt();
    for (int i = 0; i < n; i++) {
      r->i32();
      errs.push_back(r->i16());
      r->tags();
    }
    r->tags();
    r->tags();
    EXPECT_TRUE(r->done());
    return errs;
  };
  auto fetch = [&](const std::string &group, int16_t ver, const std::vector<int32_t> &parts) {
    bool flex = ver >= 6;
    Req q(flex);
    q.str(group).cnt(1).str("t").cnt(static_cast<int32_t>(parts.size()));
    for (int32_t p : parts) q.i32(p);
    q.tags().tags();
    Client c(ports_[2]);
    c.Send(9, ver, q.s(), flex);
    auto r = c.Recv(flex);
    struct Out {
      int64_t offset;
      int32_t epoch;
      std::optional<std::string> md;
      int16_t err;
    };
    std::vector<Out> out;
    int16_t top = -9;
    if (!r) return std::make_pair(out, top);
    if (ver >= 3) r->i32();
    EXPECT_EQ(r->cnt(), 1);
    r->str();
    int32_t n = r->cnt();
    for (int i = 0; i < n; i++) {
      r->i32();
      Out o{r->i64(), ver >= 5 ? r->i32() : -9, r->str(), r->i16()};
      r->tags();
      out.push_back(o);
    }
    r->tags();
    if (ver >= 2) top = r->i16();
    r->tags();
    EXPECT_TRUE(r->done());
    return std::make_pair(out, top);
  };
  const std::string long_md(4096, 'm'), too_long(4097, 'm');
  auto errs = commit(2, 8, "g", {{0, 5, std::nullopt, -1}, {1, 6, long_md, 1}, {2, 7, "x", -1}});
  EXPECT_EQ(errs, (std::vector<int16_t>{0, 0, 3}));
  errs = commit(1, 8, "g", {{0, 9, too_long, -1}, {1, 9, "", 0}, {1, 9, "", 2}});
  EXPECT_EQ(errs, (std::vector<int16_t>{12, 74, 75}));
  auto [got, top] = fetch("g", 6, {0, 1, 2});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].offset, 5);
  EXPECT_FALSE(got[0].md.has_value());
  EXPECT_EQ(got[0].epoch, 1);
  EXPECT_EQ(got[1].offset, 6);
  EXPECT_EQ(got[1].md, long_md);
  EXPECT_EQ(got[2].err, 3);
  EXPECT_EQ(top, 0);
  // Version 2 commits replace the offset and keep an empty metadata empty; another group sees nothing.
  EXPECT_EQ(commit(1, 2, "g", {{0, 11, std::string(), -1}}), std::vector<int16_t>{0});
  std::tie(got, top) = fetch("g", 1, {0});
  EXPECT_EQ(got[0].offset, 11);
  EXPECT_EQ(got[0].md, std::string());
  std::tie(got, top) = fetch("other", 5, {0});
  EXPECT_EQ(got[0].offset, -1);
  EXPECT_EQ(got[0].err, 0);
  // A coordinator on a broker the cluster lacks: NOT_COORDINATOR everywhere, nothing stored.
  ASSERT_EQ(ravlin_mock_coordinator_set(mc_, "group", "lost", 9), 0);
  EXPECT_EQ(commit(1, 8, "lost", {{0, 1, std::nullopt, -1}}), std::vector<int16_t>{16});
  std::tie(got, top) = fetch("lost", 6, {0});
  EXPECT_EQ(got[0].err, 16);
  EXPECT_EQ(top, 16);
  // An injected error answers every partition, also those with commits.
  ravlin_mock_push_request_errors(mc_, 9, 1, RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS);
  std::tie(got, top) = fetch("g", 6, {0});
  EXPECT_EQ(got[0].err, RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS);
  EXPECT_EQ(got[0].offset, -1);
  EXPECT_EQ(top, RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS);
}

TEST_F(MockHandlersTest, ProducerIdsAndTransactions) {
  Make(3);
  ASSERT_EQ(ravlin_mock_topic_create(mc_, "t", 1, 1), 0);
  ASSERT_EQ(ravlin_mock_partition_set_leader(mc_, "t", 0, 1), 0);
  ports_ = Ports();
  ASSERT_EQ(ravlin_mock_coordinator_set(mc_, "transaction", "tx", 2), 0);
  ASSERT_EQ(ravlin_mock_coordinator_set(mc_, "group", "g", 2), 0);
  struct Pid {
    int16_t err;
    int64_t id;
    int16_t epoch;
  };
  auto init = [&](int broker, int16_t ver, const std::optional<std::string> &txn, int64_t pid = -1,
                  int16_t epoch = -1) {
    Req q(ver >= 2);
    q.str(txn).i32(60000);
    if (ver >= 3) q.i64(pid).i16(epoch);
    q.tags();
    Client c(ports_[static_cast<size_t>(broker - 1)]);
    c.Send(22, ver, q.s(), ver >= 2);
    auto r = c.Recv(ver >= 2);
    Pid out{-9, -9, -9};
    if (!r) return out;
    EXPECT_EQ(r->i32(), 0);
    out = {r->i16(), r->i64(), r->i16()};
    r->tags();
    EXPECT_TRUE(r->done());
    return out;
  };
  Pid idem = init(1, 2, std::nullopt);
  EXPECT_EQ(idem.err, 0);
  EXPECT_EQ(idem.id % 1000, 0);
  EXPECT_GE(idem.id, 1000);
  EXPECT_LE(idem.id, 900000000);
  EXPECT_EQ(idem.epoch, 0);
  Pid bumped = init(3, 3, std::nullopt, idem.id, 0);
  EXPECT_EQ(bumped.err, 0);
  EXPECT_EQ(bumped.id, idem.id);
  EXPECT_EQ(bumped.epoch, 1);
  Pid stale = init(1, 4, std::nullopt, idem.id, 0);
  EXPECT_EQ(stale.err, RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH);
  EXPECT_EQ(stale.id, -1);
  EXPECT_EQ(stale.epoch, -1);
  EXPECT_EQ(init(1, 3, std::nullopt, idem.id + 1, 0).err, RAVLIN_RESP_ERR_UNKNOWN_PRODUCER_ID);
  EXPECT_EQ(init(1, 3, std::string(), -1, -1).err, RAVLIN_RESP_ERR_INVALID_REQUEST);
  EXPECT_EQ(init(1, 3, "tx").err, RAVLIN_RESP_ERR_NOT_COORDINATOR);
  Pid tx = init(2, 3, "tx");
  ASSERT_EQ(tx.err, 0);
  Pid tx2 = init(2, 3, "tx");
  ASSERT_EQ(tx2.err, 0);
  EXPECT_NE(tx.id, tx2.id); /* drawn until unused */
  EXPECT_EQ(init(2, 3, "tx", idem.id, 1).err, RAVLIN_RESP_ERR_INVALID_PRODUCER_ID_MAPPING);
  EXPECT_EQ(init(1, 3, std::nullopt, tx.id, 0).err, RAVLIN_RESP_ERR_INVALID_PRODUCER_ID_MAPPING);

  // The sequence window of a transactional producer: 0 appended, then duplicate (46) and out of order (45).
  ProduceResp pr = Produce(1, 7, "t", {0}, Batch(5, tx.id, 0, 0), "tx");
  EXPECT_EQ(pr.parts[0].err, 0);
  pr = Produce(1, 7, "t", {0}, Batch(1, tx.id, 0, 0), "tx");
  EXPECT_EQ(pr.parts[0].err, RAVLIN_RESP_ERR_DUPLICATE_SEQUENCE_NUMBER);
  pr = Produce(1, 7, "t", {0}, Batch(1, tx.id, 0, 9), "tx");
  EXPECT_EQ(pr.parts[0].err, RAVLIN_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER);

  // An idempotent producer's batches are checked too: a batch after a gap is
  // out of order and not appended; a repeat inside the window is answered
  // without a second copy and leaves the next expected sequence where it was.
  // The producer bumps its epoch itself (after a drain): the higher epoch
  // starts again at sequence 0 and, once appended, the lower is refused.
  const int16_t ie = bumped.epoch;
  struct SeqCase {
    int32_t cnt, seq;
    int16_t epoch_step, err;
    int64_t base; /* offset past the transactional batch's 5, or -1 */
  };
  const SeqCase seq_cases[] = {
      {5, 0, 0, 0, 5},  {2, 5, 0, 0, 10}, {3, 7, 0, 0, 12}, {1, 99, 0, RAVLIN_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER, -1},
      {2, 5, 0, 0, -1}, {1, 10, 0, 0, 15}, {1, 0, 0, RAVLIN_RESP_ERR_DUPLICATE_SEQUENCE_NUMBER, -1},
      {1, 3, 1, RAVLIN_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER, -1}, {1, 11, 0, 0, 16},
      {2, 0, 1, 0, 17}, {1, 12, 0, RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH, -1}, {1, 2, 1, 0, 19},
  };
  for (const SeqCase &c : seq_cases) {
    pr = Produce(1, 7, "t", {0}, Batch(c.cnt, idem.id, static_cast<int16_t>(ie + c.epoch_step), c.seq));
    ASSERT_EQ(pr.parts.size(), 1u);
    EXPECT_EQ(pr.parts[0].err, c.err) << "seq " << c.seq << " epoch +" << c.epoch_step;
    EXPECT_EQ(pr.parts[0].base, c.base) << "seq " << c.seq << " epoch +" << c.epoch_step;
  }

  // AddPartitionsToTxn: unknown topic first, then the topic error, then the request's.
  ravlin_mock_topic_set_error(mc_, "t", RAVLIN_RESP_ERR_NOT_ENOUGH_REPLICAS);
  auto add_parts = [&](int broker, int16_t epoch) {
    Req q(false);
    q.str("tx").i64(tx.id).i16(epoch).i32(2).str("t").i32(2).i32(0).i32(1).str("nosuch").i32(1).i32(0);
    Client c(ports_[static_cast<size_t>(broker - 1)]);
    c.Send(24, 1, q.s(), false);
    auto r = c.Recv(false);
    std::vector<int16_t> errs;
    if (!r) return errs;
    EXPECT_EQ(r->i32(), 0);
    EXPECT_EQ(r->i32(), 2);
    for (int t = 0; t < 2; t++) {
      r->str();
      int32_t n = r->i32();
      for (int p = 0; p < n; p++) {
        r->i32();
        errs.push_back(r->i16());
      }
    }
    EXPECT_TRUE(r->done());
    return errs;
  };
  EXPECT_EQ(add_parts(2, 0), (std::vector<int16_t>{RAVLIN_RESP_ERR_NOT_ENOUGH_REPLICAS, 3, 3}));
  ravlin_mock_topic_set_error(mc_, "t", RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(add_parts(2, 5), (std::vector<int16_t>{47, 3, 3}));
  EXPECT_EQ(add_parts(1, 0), (std::vector<int16_t>{16, 3, 3}));
  EXPECT_EQ(add_parts(2, 0), (std::vector<int16_t>{0, 3, 3}));

  // AddOffsetsToTxn and EndTxn: coordinator and producer id.
  auto simple = [&](int16_t key, int broker, int64_t pid, int16_t epoch) {
    Req q(false);
    q.str("tx").i64(pid).i16(epoch);
    key == 25 ? q.str("g") : q.i8(1);
    Client c(ports_[static_cast<size_t>(broker - 1)]);
    c.Send(key, 1, q.s(), false);
    auto r = c.Recv(false);
    if (!r) return int16_t{-9};
    EXPECT_EQ(r->i32(), 0);
    int16_t err = r->i16();
    EXPECT_TRUE(r->done());
    return err;
  };
  EXPECT_EQ(simple(25, 2, tx.id, 0), 0);
  EXPECT_EQ(simple(25, 1, tx.id, 0), RAVLIN_RESP_ERR_NOT_COORDINATOR);
  EXPECT_EQ(simple(26, 2, tx.id, 0), 0);
  EXPECT_EQ(simple(26, 2, tx2.id, 0), 0);
  EXPECT_EQ(simple(26, 2, tx.id, 1), RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH);
  ravlin_mock_push_request_errors(mc_, 26, 1, RAVLIN_RESP_ERR_CONCURRENT_TRANSACTIONS);
  EXPECT_EQ(simple(26, 2, tx.id, 0), RAVLIN_RESP_ERR_CONCURRENT_TRANSACTIONS);

  // TxnOffsetCommit v3 on the group's coordinator: checked, never stored.
  auto txn_commit = [&](int broker, int64_t pid) {
    Req q(true);
    q.str("tx").str("g").i64(pid).i16(0).i32(-1).str("").str(std::nullopt);
    q.cnt(1).str("t").cnt(2).i32(0).i64(3).i32(-1).str(std::nullopt).tags().i32(4).i64(3).i32(-1).str("").tags();
    q.tags().tags();
    Client c(ports_[static_cast<size_t>(broker - 1)]);
    c.Send(28, 3, q.s(), true);
    auto r = c.Recv(true);
    std::vector<int16_t> errs;
    if (!r) return errs;
    EXPECT_EQ(r->i32(), 0);
    EXPECT_EQ(r->cnt(), 1);
    r->str();
    int32_t n = r->cnt();
    for (int p = 0; p < n; p++) {
      r->i32();
      errs.push_back(r->i16());
      r->tags();
    }
    r->tags();
    r->tags();
    EXPECT_TRUE(r->done());
    return errs;
  };
  EXPECT_EQ(txn_commit(2, tx.id), (std::vector<int16_t>{0, 3}));
  EXPECT_EQ(txn_commit(1, tx.id), (std::vector<int16_t>{16, 16}));
  EXPECT_EQ(txn_commit(2, idem.id), (std::vector<int16_t>{49, 49}));
}

}  // namespace

namespace {

/* Control calls from several threads while clients produce and fetch: the
 * commands serialise on the cluster's thread (run under ThreadSanitizer). */
TEST_F(MockHandlersTest, ControlCallsFromThreadsWhileClientsRun) {
  MakeTopic();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; i++) {
        ravlin_mock_broker_set_rtt(mc_, 1 + i % 3, i % 2);
        ravlin_mock_partition_set_leader(mc_, "t", i % 2, 1);
        ravlin_mock_topic_create(mc_, ("c" + std::to_string(t) + "-" + std::to_string(i)).c_str(), 1, 1);
        ravlin_mock_push_request_errors(mc_, 1, 1, RAVLIN_RESP_ERR_NO_ERROR);
        ravlin_mock_start_request_tracking(mc_);
        size_t cnt = 0;
        ravlin_mock_request_t **reqs = ravlin_mock_get_requests(mc_, &cnt);
        ravlin_mock_request_destroy_array(reqs, cnt);
      }
    });
  std::atomic<int> answered{0};
  for (int t = 0; t < 2; t++)
    threads.emplace_back([&] {
      while (!stop) {
        Client c(ports_[0]);
        c.Send(0, 7, ProduceBody(7, "t", {0}, Batch(1, -1, -1, -1)), false);
        if (c.Recv(false)) answered++;
        c.Send(1, 11, FetchBody(11, "t", {{0, 0}}), false);
        if (c.Recv(false)) answered++;
      }
    });
  for (int t = 0; t < 3; t++) threads[static_cast<size_t>(t)].join();
  stop = true;
  for (size_t t = 3; t < threads.size(); t++) threads[t].join();
  EXPECT_GT(answered.load(), 0);
}

}  // namespace

namespace {

/* A Metadata request naming a topic with a NUL byte (found by the mock fuzz
 * target) is answered with TOPIC_EXCEPTION and creates nothing. */
TEST_F(MockHandlersTest, MetadataRefusesNamesWithNul) {
  MakeTopic();
  Client c(ports_[0]);
  Metadata md = GetMetadata(c, 4, std::vector<std::string>{std::string("t\0x", 3)});
  ASSERT_EQ(md.topics.size(), 1u);
  EXPECT_EQ(md.topics[0].err, RAVLIN_RESP_ERR_TOPIC_EXCEPTION);
  EXPECT_EQ(GetMetadata(c, 4, std::nullopt).topics.size(), 1u);
}

}  // namespace
