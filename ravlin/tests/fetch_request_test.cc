// The Fetch request and response on the wire, per version, against Kafka's
// own schemas (the KafkaSchema oracle of test/peers): the request the broker
// thread builds for its active partitions at every version from 4 to 16,
// golden bytes for versions 0 to 3 (which Kafka 4 no longer holds), and the
// responses Kafka writes at every version read back by the parser.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/ravlin_buf.h"
#include "consumer/ravlin_fetcher.h"
#include "core/ravlin_uuid.h"
#include "proto/ravlin_protocol.h"
#include "ravlin_proto_test_util.h"
#include "topic/ravlin_topic.h"

using namespace ravlin_test;

namespace {

ravlin_Uuid_t Id(uint8_t last) {
  uint8_t b[16] = {};
  b[15] = last;
  return ravlin_Uuid_from_bytes(b);
}

/* A consumer's broker fetching t [0], t [1] and u [0] (in that order). */
struct Fetching {
  struct Part {
    TestTopic *topic;
    int32_t partition;
    int64_t offset;
    int32_t leader_epoch;
    ravlin_toppar_t *rktp = nullptr;
  };
  TestHandle h;
  TestTopic t, u;
  TestBroker b;
  std::vector<Part> parts;

  Fetching()
      : h({{"isolation.level", "read_committed"},
           {"client.rack", "r2"},
           {"fetch.wait.max.ms", "500"},
           {"fetch.min.bytes", "1"},
           {"fetch.max.bytes", "52428800"}}),
        t(&h.rk, "t"),
        u(&h.rk, "u"),
        b(&h.rk) {
    h.rk.type = RAVLIN_CONSUMER;
    t.rkt->rkt_topic_id = Id(1);
    u.rkt->rkt_topic_id = Id(2);
    for (auto [topic, cnt] : {std::pair{&t, 2}, std::pair{&u, 1}}) {
      std::unique_lock lk(topic->rkt->rkt_lock);
      ravlin_topic_partition_cnt_update(topic->rkt, cnt);
    }
    parts = {{&t, 0, 5, 7}, {&t, 1, 0, -1}, {&u, 0, 123456789012, 3}};
    for (auto &p : parts) {
      p.rktp = p.topic->rkt->rkt_p[p.partition];
      p.rktp->rktp_offsets.fetch_pos = ravlin_fetch_pos_make(p.offset, -1, false);
      p.rktp->rktp_leader_epoch = p.leader_epoch;
      p.rktp->rktp_fetch_msg_max_bytes = 1048576;
      ravlin_broker_active_toppar_add(b.rkb, p.rktp, "test");
    }
  }
  ~Fetching() {
    ravlin_bufq_t q;
    ravlin_bufq_init(&q);
    ravlin_bufq_concat(&q, &b.rkb->outbufs);
    ravlin_bufq_purge(b.rkb, &q, RAVLIN_RESP_ERR__DESTROY); /* the request's partition references */
    for (auto &p : parts) ravlin_broker_active_toppar_del(b.rkb, p.rktp, "test");
    ravlin_q_purge(h.rk.ops_q);
  }
  /* The broker allows Fetch up to v and has the message format features. */
  void Versions(int16_t v) {
    SetVersions(b.rkb, {{RAVLINP_Fetch, 0, v}, {RAVLINP_Metadata, 0, 12}});
    b.rkb->features = RAVLIN_FEATURE_MSGVER1 | RAVLIN_FEATURE_THROTTLETIME | RAVLIN_FEATURE_MSGVER2;
  }
  /* The body of the Fetch request at the highest version the broker allows, v. */
  std::string Request(int16_t v) {
    Versions(v);
    EXPECT_EQ(ravlin_broker_fetch_toppars(b.rkb, ravlin_clock()), 3);
    return TakeBody(b.rkb);
  }
};

/* What Kafka reads from the request Fetching builds at version v. */
std::string RequestJson(int16_t v) {
  auto field = [&](int16_t from, const std::string &f, int16_t to = 99) {
    return v >= from && v <= to ? f + "," : std::string();
  };
  auto partition = [&](int32_t index, int64_t offset, int32_t epoch) {
    std::string p = "{\"partition\":" + std::to_string(index) + ",";
    p += field(9, "\"currentLeaderEpoch\":" + std::to_string(epoch));
    p += "\"fetchOffset\":" + std::to_string(offset) + ",";
    p += field(12, "\"lastFetchedEpoch\":-1");
    p += field(5, "\"logStartOffset\":-1");
    return p + "\"partitionMaxBytes\":1048576}";
  };
  auto topic = [&](const char *name, const char *id) {
    return v >= 13 ? std::string("{\"topicId\":\"") + id + "\"," : std::string("{\"topic\":\"") + name + "\",";
  };
  std::string j = "{" + field(0, "\"replicaId\":-1", 14) + "\"maxWaitMs\":500,\"minBytes\":1,";
  j += field(3, "\"maxBytes\":52428800");
  j += field(4, "\"isolationLevel\":1");
  j += field(7, "\"sessionId\":0,\"sessionEpoch\":-1");
  j += "\"topics\":[" + topic("t", "AAAAAAAAAAAAAAAAAAAAAQ") + "\"partitions\":[" + partition(0, 5, 7) + "," +
       /* an unknown epoch is sent as 0 once the broker's metadata has reliable epochs */
       partition(1, 0, 0) + "]}," + topic("u", "AAAAAAAAAAAAAAAAAAAAAg") + "\"partitions\":[" +
       partition(0, 123456789012, 3) + "]}]";
  if (v >= 7) j += ",\"forgottenTopicsData\":[]";
  if (v >= 11) j += ",\"rackId\":\"r2\"";
  return j + "}";
}

TEST(FetchRequest, BodiesPerVersion) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  std::vector<std::string> cmds = {"versions 1"}, ours;
  for (int16_t v = 4; v <= 16; v++) {
    Fetching f;
    ours.push_back(f.Request(v));
    cmds.push_back("json2req 1 " + std::to_string(v) + " " + RequestJson(v));
  }
  auto want = KafkaSchema(cp, cmds);
  EXPECT_EQ(want[0].substr(0, 2), "4 ") << "the versions Kafka holds start at 4";
  for (size_t i = 0; i < ours.size(); i++) EXPECT_EQ(ours[i], want[i + 1]) << cmds[i + 1];

  // Versions 0 to 3: the same partitions, without epochs, isolation and sessions.
  for (int16_t v = 0; v <= 3; v++) {
    SCOPED_TRACE(v);
    Bytes g;
    g.i32(-1).i32(500).i32(1);
    if (v == 3) g.i32(52428800);
    g.i32(2).i16(1).raw("t").i32(2);
    g.i32(0).i64(5).i32(1048576);
    g.i32(1).i64(0).i32(1048576);
    g.i16(1).raw("u").i32(1).i32(0).i64(123456789012).i32(1048576);
    Fetching f;
    EXPECT_EQ(f.Request(v), Hex(g.s));
  }
}

TEST(FetchRequest, TopicWithoutIdKeepsTheRequestAtVersion12) {
  Fetching f;
  f.u.rkt->rkt_topic_id = ravlin_Uuid_t{};
  f.Versions(16);
  ASSERT_EQ(ravlin_broker_fetch_toppars(f.b.rkb, ravlin_clock()), 3);
  ASSERT_EQ(ravlin_bufq_cnt(&f.b.rkb->outbufs), 1);
  EXPECT_EQ(f.b.rkb->outbufs.first->reqhdr.ApiVersion, 12);
}

/* Kafka's response at version v for t [0]: watermarks, one aborted
 * transaction, no records; from 12 a new leader, from 16 its endpoint. */
std::string ResponseJson(int16_t v) {
  std::string j = "{";
  if (v >= 1) j += "\"throttleTimeMs\":0,";
  if (v >= 7) j += "\"errorCode\":0,\"sessionId\":0,";
  j += std::string("\"responses\":[{") + (v >= 13 ? "\"topicId\":\"AAAAAAAAAAAAAAAAAAAAAQ\"" : "\"topic\":\"t\"") +
       ",\"partitions\":[{\"partitionIndex\":0,\"errorCode\":0,\"highWatermark\":9,\"lastStableOffset\":7,";
  if (v >= 5) j += "\"logStartOffset\":2,";
  j += "\"abortedTransactions\":[{\"producerId\":77,\"firstOffset\":3}],";
  if (v >= 11) j += "\"preferredReadReplica\":-1,";
  if (v >= 12) j += "\"currentLeader\":{\"leaderId\":2,\"leaderEpoch\":9},";
  j += "\"records\":\"\"}]}]";
  if (v >= 16) j += ",\"nodeEndpoints\":[{\"nodeId\":2,\"host\":\"b2.example\",\"port\":9093,\"rack\":null}]";
  return j + "}";
}

TEST(FetchResponse, KafkasResponsesPerVersion) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  std::vector<std::string> cmds;
  for (int16_t v = 4; v <= 16; v++) cmds.push_back("json2resp 1 " + std::to_string(v) + " " + ResponseJson(v));
  auto bodies = KafkaSchema(cp, cmds);
  for (int16_t v = 4; v <= 16; v++) {
    SCOPED_TRACE(cmds[static_cast<size_t>(v - 4)]);
    std::string body = Unhex(bodies[static_cast<size_t>(v - 4)]);
    ASSERT_FALSE(body.empty());
    for (bool cut : {false, true}) {
      Fetching f;
      ravlin_toppar_t *rktp = f.parts[0].rktp;
      rktp->rktp_broker = ravlin_broker_keep(f.b.rkb);
      ravlin_buf_t *request = ravlin_buf_new(1, 16);
      request->reqhdr.ApiVersion = v;
      request->toppar_versions = kes_list_new(1, ravlin_toppar_ver_destroy);
      auto *tver = static_cast<ravlin_toppar_ver_t *>(kes_malloc(sizeof(ravlin_toppar_ver_t)));
      tver->rktp = ravlin_toppar_keep(rktp);
      tver->version = rktp->rktp_fetch_version;
      kes_list_add(request->toppar_versions, tver);
      Reply r(f.b.rkb, RAVLINP_Fetch, v, v >= 12, cut ? body.substr(0, body.size() - 1) : body);
      ravlin_resp_err_t err = ravlin_fetch_reply_handle(f.b.rkb, r.rkbuf, request);
      ravlin_buf_destroy(request);
      if (cut) {
        /* one byte short: a failed parse, never a read past the end */
        EXPECT_NE(err, RAVLIN_RESP_ERR_NO_ERROR);
      } else {
        EXPECT_EQ(err, RAVLIN_RESP_ERR_NO_ERROR) << ravlin_err2str(err);
        EXPECT_EQ(rktp->rktp_hi_offset, 9);
        EXPECT_EQ(rktp->rktp_ls_offset, 7) << "read_committed ends at the last stable offset";
        EXPECT_EQ(rktp->rktp_lo_offset, v >= 5 ? 2 : RAVLIN_OFFSET_INVALID);
        // The new leader with its endpoint goes to the main thread as a metadata update.
        EXPECT_EQ(ravlin_q_len(f.h.rk.ops_q), v >= 16 ? 1 : 0);
      }
      ravlin_broker_destroy(rktp->rktp_broker);
      rktp->rktp_broker = nullptr;
      ravlin_q_purge(rktp->rktp_fetchq);
      ravlin_q_purge(rktp->rktp_ops);
    }
  }
}

}  // namespace
