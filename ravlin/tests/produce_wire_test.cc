// Our request and record bytes as Kafka's own classes read them (the KafkaWire
// probe on kafka-clients 4.3.1): Metadata, InitProducerId and Produce request
// bodies per version, RecordBatch v2 in every codec, and the Java producer's
// key partitioning.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eos/ravlin_idempotence.h"
#include "kes/kes_alloc.h"
#include "metadata/ravlin_metadata.h"
#include "msgset/ravlin_compression.h"
#include "msgset/ravlin_msgset.h"
#include "proto/ravlin_request.h"
#include "ravlin_wire_util.h"

using namespace ravlin_test;

namespace {

// Makes the broker look as if it had already answered ApiVersions, so the request writers pick
// versions from `apis`. The broker is handed an array made by ravlin_ApiVersions_copy, because the
// vector is a by-value parameter and its storage ends with this call.
void SetVersionsAndFeatures(ravlin_broker_t *rkb, std::vector<ravlin_ApiVersion_t> apis) {
  ravlin_ApiVersion_t *copy;
  size_t cnt;
  ravlin_ApiVersions_copy(apis.data(), apis.size(), &copy, &cnt);
  // One lock covers both the version table and the feature flags, so they change together.
  std::lock_guard lk(rkb->lock);
  ravlin_broker_set_api_versions(rkb, copy, cnt);
  // A plain assignment placed last: this fixed set is what the broker ends up with, whatever the
  // call above did to the field.
  rkb->features = RAVLIN_FEATURE_MSGVER2 | RAVLIN_FEATURE_MSGVER1 | RAVLIN_FEATURE_IDEMPOTENT_PRODUCER |
                  RAVLIN_FEATURE_ZSTD | RAVLIN_FEATURE_LZ4;
}

/* Takes the one request the broker has queued. */
std::string TakeRawBody(ravlin_broker_t *rkb) {
  // gtest's fatal ASSERT_* macros only work in functions returning void, so a wrong count is
  // recorded here and execution goes on. That is why the next line still has to guard against an
  // empty queue.
  EXPECT_EQ(ravlin_bufq_cnt(&rkb->outbufs), 1);
  if (!rkb->outbufs.first) return "";
  return RequestBody(rkb->outbufs.first);
}

/* The messages of the record tests: null, empty and binary keys, a null
 * value, explicit timestamps, headers with null values and repeated names. */
struct Sample {
  // nullopt is a null field and "" a present field of length zero. The two are encoded
  // differently, and RecordLine keeps them apart as "-" and empty hex.
  std::optional<std::string> key, value;
  int64_t ts;
  std::vector<std::pair<std::string, std::optional<std::string>>> headers;
};
// The Produce test hard-codes facts about this list: five entries give last=4, and the third entry
// holds the highest timestamp, 1700000000005. Change them together. The fourth entry is 1000 ms
// older than the first, so timestamps also run backwards within a batch. Strings with a zero byte
// pass their length, or they would be cut at it.
const std::vector<Sample> kSamples = {
    {std::nullopt, "v0", 1700000000000, {}},
    {"", "v1", 1700000000001, {{"h", "x"}, {"h", std::nullopt}, {"other", ""}}},
    {std::string("\x00\x01\xff", 3), std::nullopt, 1700000000005, {}},
    {"k3", "", 1699999999000, {{"n", std::string("\x00\x80", 2)}}},
    {"big", std::string(3000, 'z'), 1700000000002, {}}, /* worth compressing */
};

ravlin_headers_t *SampleHeaders(const Sample &s) {
  if (s.headers.empty()) return nullptr;
  ravlin_headers_t *h = ravlin_headers_new(4);
  // A null value goes in as a null pointer with size -1, an empty one as a non-null pointer with
  // size 0, so {"h", nullopt} and {"other", ""} stay distinct. The name's -1 asks for its length
  // to be taken from the C string.
  for (const auto &[name, v] : s.headers)
    ravlin_header_add(h, name.c_str(), -1, v ? v->data() : nullptr, v ? static_cast<ssize_t>(v->size()) : -1);
  return h;
}

/* The records line KafkaWire prints for a sample at an offset. */
std::string RecordLine(const Sample &s, int64_t off, int seq) {
  std::string hs;
  for (const auto &[name, v] : s.headers) {
    if (!hs.empty()) hs += ",";
    hs += name + ":" + (v ? Hex(*v) : "-");
  }
  return "record off=" + std::to_string(off) + " ts=" + std::to_string(s.ts) + " seq=" + std::to_string(seq) +
         " key=" + (s.key ? Hex(*s.key) : "-") + " value=" + (s.value ? Hex(*s.value) : "-") +
         " headers=" + (hs.empty() ? "-" : hs);
}

// Message ids run on from first_msgid without gaps. The Produce test passes 11, so its samples get
// 11 to 15 and it expects batch sequence 10, one less than the first id.
void FillQueue(ravlin_topic_t *rkt, ravlin_msgq_t *q, uint64_t first_msgid = 1) {
  uint64_t id = first_msgid;
  for (const Sample &s : kSamples) {
    ravlin_msg_t *rkm = MakeMsg(rkt, s.key ? &*s.key : nullptr, s.value ? &*s.value : nullptr, s.ts, SampleHeaders(s));
    rkm->rkm_u.producer.msgid = id++;
    ravlin_msgq_enq(q, rkm);
  }
}

}  // namespace

// Each case gets a fresh handle and broker, so exactly one request is queued. The commands are
// gathered first and given to the probe in one call; ours[i], cmds[i] and answers[i] belong
// together.
TEST(KafkaWire, MetadataRequestBodiesPerVersion) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  struct Case {
    int16_t v;
    std::vector<std::string> topics;
    bool all; /* an empty list asks for all topics, no list only for brokers */
    bool auto_create, cluster_ops, topic_ops;
  } cases[] = {
      {0, {"a", "bc"}, false, true, false, false}, {0, {}, true, true, false, false},
      {1, {}, true, true, false, false},           {4, {"orders"}, false, false, false, false},
      {4, {"orders"}, false, true, false, false},  {8, {"a"}, false, false, true, true},
      {9, {"a", "b"}, false, true, false, false},  {9, {}, true, false, false, false},
      {10, {"a"}, false, false, true, false},      {12, {"a", "bc"}, false, false, false, true},
      {12, {}, true, false, false, false},         {1, {}, false, true, false, false},
      {12, {}, false, false, false, false},
  };
  std::vector<std::string> cmds, ours;
  for (const auto &c : cases) {
    TestHandle th;
    TestBroker tb(&th.rk);
    // Equal minimum and maximum leave version c.v as the only one on offer.
    SetVersionsAndFeatures(tb.rkb, {{RAVLINP_Metadata, c.v, c.v}, {RAVLINP_ApiVersion, 0, 3}});
    kes_list_t *topics = nullptr;
    // Three inputs are possible: a null list when neither condition holds, an empty list for all
    // topics, and a filled one.
    if (c.all || !c.topics.empty()) {
      // The list frees its elements with kes_free, which matches the kes_strdup copies added
      // below.
      topics = kes_list_new(4, kes_free);
      for (const auto &t : c.topics) kes_list_add(topics, kes_strdup(t.c_str()));
    }
    ASSERT_EQ(ravlin_MetadataRequest0(tb.rkb, topics, nullptr, "test", c.auto_create, c.cluster_ops, c.topic_ops, false,
                                      false, nullptr, nullptr, ravlin_replyq_t{}, true, nullptr),
              RAVLIN_RESP_ERR_NO_ERROR);
    if (topics) kes_list_destroy(topics);
    ours.push_back(Hex(TakeRawBody(tb.rkb)));
    std::string list;
    for (const auto &t : c.topics) list += (list.empty() ? "" : ",") + t;
    // The command states what the version can carry, not what the case asked for. Version 0 has no
    // null list, so all topics is an empty list there and "-" from version 1. Auto-creation is a
    // field from version 4 and counts as true before it; cluster operations exist in versions 8 to
    // 10 only, topic operations from 8.
    cmds.push_back("metadata " + std::to_string(c.v) + " " + (c.all && c.v >= 1 ? "-" : list) + " " +
                   (c.v < 4 ? "true" : c.auto_create ? "true" : "false") + " " +
                   (c.v >= 8 && c.v <= 10 && c.cluster_ops ? "true" : "false") + " " +
                   (c.v >= 8 && c.topic_ops ? "true" : "false"));
  }
  auto answers = KafkaWire(cp, cmds);
  for (size_t i = 0; i < cmds.size(); i++) {
    ASSERT_EQ(answers[i].size(), 1u) << cmds[i];
    EXPECT_EQ(ours[i], answers[i][0]) << cmds[i];
  }
}

TEST(KafkaWire, InitProducerIdRequestBodiesPerVersion) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  std::vector<std::string> cmds, ours;
  // Five versions with and without a bump make ten combinations: three are refused locally, and
  // seven are compared with Kafka's bytes.
  for (int16_t v = 0; v <= 4; v++) {
    for (bool bump : {false, true}) {
      TestHandle th;
      TestBroker tb(&th.rk);
      SetVersionsAndFeatures(tb.rkb, {{RAVLINP_InitProducerId, 0, v}, {RAVLINP_ApiVersion, 0, 3}});
      // 32767 is the largest epoch a signed 16-bit field can hold.
      ravlin_pid_t pid{4711, 32767};
      char errstr[256] = "";
      ravlin_resp_err_t err = ravlin_InitProducerIdRequest(tb.rkb, nullptr, -1, bump ? &pid : nullptr, errstr,
                                                           sizeof errstr, ravlin_replyq_t{},
                                                           ravlin_handle_InitProducerId, nullptr);
      if (bump && v < 3) {
        // An epoch bump needs version 3: nothing is sent.
        EXPECT_EQ(err, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
        EXPECT_STREQ(errstr,
                     "InitProducerId (KIP-360) not supported by broker, requires broker version >= 2.5.0: unable to "
                     "recover from previous transactional error");
        EXPECT_EQ(ravlin_bufq_cnt(&tb.rkb->outbufs), 0);
        // Skips both push_backs below, so ours and cmds keep matching indices.
        continue;
      }
      ASSERT_EQ(err, RAVLIN_RESP_ERR_NO_ERROR) << errstr;
      EXPECT_EQ(tb.rkb->outbufs.first->max_retries, 0);
      ours.push_back(Hex(TakeRawBody(tb.rkb)));
      // The arguments mirror the call above: no transactional id, timeout -1, and -1 -1 where no
      // producer id is given.
      cmds.push_back("initpid " + std::to_string(v) + " - -1 " + (bump ? "4711 32767" : "-1 -1"));
    }
  }
  auto answers = KafkaWire(cp, cmds);
  for (size_t i = 0; i < cmds.size(); i++) {
    ASSERT_EQ(answers[i].size(), 1u) << cmds[i];
    EXPECT_EQ(ours[i], answers[i][0]) << cmds[i];
  }
}

/* Produce requests of every flexible and non-flexible version, with and
 * without a producer id: Kafka reads them back to the same bytes, and their
 * batches are valid with the messages we put in. */
TEST(KafkaWire, ProduceRequestsReadBackByKafka) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  struct Case {
    int16_t v;
    const char *codec;
    bool idempotent;
  } cases[] = {{3, "none", false}, {7, "gzip", true}, {8, "snappy", false}, {9, "lz4", true}, {10, "zstd", false}};
  // Here our bytes are the input: Kafka parses them and answers with the body it writes back, a
  // request line, a batch line and one line per record.
  std::vector<std::string> cmds;
  std::vector<int> codecs;
  for (const auto &c : cases) {
    TestHandle th({{"compression.codec", c.codec}, {"acks", "all"}});
    TestTopic topic(&th.rk, "wire-topic");
    TestBroker tb(&th.rk);
    SetVersionsAndFeatures(tb.rkb, {{RAVLINP_Produce, 3, c.v}, {RAVLINP_ApiVersion, 0, 3}});
    ravlin_toppar_t *rktp = topic.NewPartition(2);
    FillQueue(topic.rkt, &rktp->rktp_xmit_msgq, 11);
    ravlin_pid_t pid = c.idempotent ? ravlin_pid_t{77, 3} : RAVLIN_PID_INITIALIZER;
    // The partition's own state gets the same producer id as the argument below, so the two agree.
    if (c.idempotent) rktp->rktp_eos.pid = pid;
    ASSERT_EQ(ravlin_ProduceRequest(tb.rkb, rktp, pid, 1), static_cast<int>(kSamples.size()));
    cmds.push_back("parse-produce " + std::to_string(c.v) + " " + Hex(TakeRawBody(tb.rkb)));
    // Saved because the topic is gone by the time the answers are checked.
    codecs.push_back(topic.rkt->rkt_conf.compression_codec);
    // The request completes with the broker (DESTROY): its messages are reported.
    ravlin_toppar_destroy(rktp);
  }
  auto answers = KafkaWire(cp, cmds);
  for (size_t i = 0; i < cmds.size(); i++) {
    const Case &c = cases[i];
    const auto &a = answers[i];
    ASSERT_EQ(a.size(), 3u + kSamples.size()) << cmds[i] << "\n" << (a.empty() ? "" : a[0]);
    // The hex body is the command's last word, so everything after the final space is what we
    // sent.
    EXPECT_EQ(a[0], cmds[i].substr(cmds[i].rfind(' ') + 1)) << "v" << c.v << ": Kafka writes back other bytes";
    EXPECT_EQ(a[1], "acks=-1 timeout=30000 txn=- topic=wire-topic partition=2");
    // The trailing space makes the codec name match as a whole word.
    std::string codec = std::string(" codec=") + ravlin_compression2str(codecs[i]) + " ";
    EXPECT_NE(a[2].find("batch base=0 last=4 magic=2 valid=true" + codec), std::string::npos) << a[2] << codec;
    if (c.idempotent)
      EXPECT_NE(a[2].find(" pid=77 epoch=3 seq=10 txn=false"), std::string::npos) << a[2];
    else
      EXPECT_NE(a[2].find(" pid=-1 epoch=-1 seq=-1 txn=false"), std::string::npos) << a[2];
    EXPECT_NE(a[2].find(" tstype=CreateTime maxts=1700000000005"), std::string::npos) << a[2];
    // Sequences run from 10 to 14 with a producer id; without one, every record shows -1.
    for (size_t j = 0; j < kSamples.size(); j++)
      EXPECT_EQ(a[3 + j], RecordLine(kSamples[j], static_cast<int64_t>(j), c.idempotent ? 10 + static_cast<int>(j) : -1))
          << "v" << c.v;
  }
}

/* Our writer's v0 and v1 message sets, uncompressed and gzip-wrapped, as
 * Kafka's legacy record classes read them (CRC-32 included). */
TEST(KafkaWire, LegacyMessageSetsReadByKafka) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  std::vector<std::string> cmds;
  for (int ver : {0, 1}) {
    for (int codec : {RAVLIN_COMPRESSION_NONE, RAVLIN_COMPRESSION_GZIP}) {
      TestHandle th;
      TestTopic topic(&th.rk, "legacy");
      ravlin_toppar_t *rktp = topic.NewPartition(0);
      ravlin_msgq_t q;
      ravlin_msgq_init(&q);
      std::string k = "key", v(200, 'v'); /* compresses */
      for (int i = 0; i < 3; i++) ravlin_msgq_enq(&q, MakeMsg(topic.rkt, i == 1 ? nullptr : &k, &v, 1600000000000 + i));
      size_t size = 0;
      ravlin_buf_t *rkbuf = ravlin_msgset_write_standalone(&th.rk, rktp, &q, ver, codec, RAVLIN_PID_INITIALIZER, 0, &size);
      ASSERT_NE(rkbuf, nullptr);
      // Only the first `size` bytes, the length reported by the writer, go to the probe.
      cmds.push_back("batches " + Hex(BufBytes(rkbuf).substr(0, size)));
      ravlin_msgq_purge(&th.rk, &rkbuf->u.Produce.batch.msgq); /* the writer leaves them in its batch */
      ravlin_buf_destroy(rkbuf);
      ravlin_toppar_destroy(rktp);
    }
  }
  auto answers = KafkaWire(cp, cmds);
  for (size_t i = 0; i < cmds.size(); i++) {
    // Undoes the loop nesting above, version outside and codec inside: i = 3 is version 1 with
    // gzip.
    int ver = static_cast<int>(i / 2);
    bool gz = i % 2;
    const auto &a = answers[i];
    ASSERT_FALSE(a.empty()) << cmds[i];
    // Uncompressed sets are one batch per message; a wrapper holds all three.
    size_t batches = 0, records = 0;
    for (const auto &l : a) {
      // rfind with position 0 is a prefix test; lines that fail it are taken as records.
      if (l.rfind("batch ", 0) == 0) {
        batches++;
        EXPECT_NE(l.find("magic=" + std::to_string(ver) + " valid=true codec=" + (gz ? "gzip" : "none")),
                  std::string::npos)
            << l;
      } else {
        EXPECT_NE(l.find(" value=" + Hex(std::string(200, 'v'))), std::string::npos) << l;
        // The second message was queued with a null key, so the record counter selects which key
        // to expect.
        EXPECT_NE(l.find(records == 1 ? " key=- " : " key=" + Hex("key") + " "), std::string::npos) << l;
        // Magic 0 messages have no timestamp field, so there is nothing to compare for them.
        if (ver == 1) {
          EXPECT_NE(l.find(" ts=" + std::to_string(1600000000000 + static_cast<int64_t>(records)) + " "),
                    std::string::npos)
              << l;
        }
        records++;
      }
    }
    EXPECT_EQ(batches, gz ? 1u : 3u) << cmds[i];
    EXPECT_EQ(records, 3u) << cmds[i];
  }
}

TEST(KafkaWire, Murmur2PartitionsLikeTheJavaProducer) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  std::vector<std::string> cmds;
  std::vector<int32_t> ours;
  for (int i = 0; i < 1000; i++) {
    // The suffix varies the key length and adds bytes from 0x80 to 0xe3, which would hash
    // differently if read as signed. For i = 7 the key is "key-55433" followed by two 0x87 bytes.
    std::string key = "key-" + std::to_string(i * 7919) + std::string(static_cast<size_t>(i % 5), static_cast<char>(0x80 + i % 100));
    // No key is null or empty, so the result depends on the key's hash and can be compared.
    ours.push_back(ravlin_msg_partitioner_murmur2_random(nullptr, key.data(), key.size(), 7, nullptr, nullptr));
    cmds.push_back("partition 7 " + Hex(key));
  }
  auto answers = KafkaWire(cp, cmds);
  // Mismatches are counted, so a broken hash gives one failure with a total instead of up to a
  // thousand.
  int differ = 0;
  for (size_t i = 0; i < cmds.size(); i++) {
    ASSERT_EQ(answers[i].size(), 1u);
    if (std::to_string(ours[i]) != answers[i][0]) differ++;
  }
  EXPECT_EQ(differ, 0);
}
