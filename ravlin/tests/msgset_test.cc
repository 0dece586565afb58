// Message sets: golden bytes of MessageSet v0 and v1 (zlib's crc32, xxHash for
// the LZ4 header checksums), the v2 batch header and its CRC-32C, header
// sizes, our writer's sets read back by the reader in every version and
// codec, the reader's edge cases, and the decompressors' limits.
#include <endian.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lz4frame.h>
#include <xxhash.h>
#include <zlib.h>
#include <zstd.h>

#include "kes/crc32c.h"
#include "kes/kes_alloc.h"
#include "msgset/ravlin_compression.h"
#include "msgset/ravlin_msgset.h"
#include "msgset_test_util.h"
#include "ravlin_wire_util.h"
#include "topic/ravlin_partition.h"

using namespace ravlin_test;

namespace {

std::string I8(int v) { return std::string(1, static_cast<char>(v)); }
std::string I16(int v) { return Bytes().i16(v).s; }
std::string I32(int32_t v) { return Bytes().i32(v).s; }
std::string I64(int64_t v) {
  // Byte-swapped first, then copied as raw memory, so the string holds the value in big-endian
  // order.
  uint64_t b = htobe64(static_cast<uint64_t>(v));
  return std::string(reinterpret_cast<char *>(&b), 8);
}
// Zigzag before the varint, so small negative numbers stay short: 0 gives 0, -1 gives 1, 1 gives
// 2. Since 64 becomes 128, it is the first positive value to take two bytes.
std::string Varint(int64_t v) { return Bytes().uv((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)).s; }
// Null is the length -1, the single byte 0x01, and an empty string is the length 0, the byte 0x00,
// so the reader can tell them apart.
std::string VarBytes(const std::optional<std::string> &b) { return b ? Varint(static_cast<int64_t>(b->size())) + *b : Varint(-1); }

/* One v2 record of a hand-built batch. */
struct Rec {
  // Relative to the batch's base offset. Deltas may leave gaps, as in a compacted batch.
  int64_t off_delta;
  std::optional<std::string> key, value;
};

/* A v2 batch; CRC-32C over Attributes to the end. */
std::string V2Batch(int64_t base, int32_t last_delta, int16_t attrs, int64_t pid, const std::vector<Rec> &recs,
                    int64_t base_ts = 1000) {
  std::string records;
  for (const Rec &r : recs) {
    // Attributes, timestamp delta, offset delta, key, value and a header count of zero. Record {0,
    // "a", "0"} has a body of 1 + 1 + 1 + 2 + 2 + 1 = 8 bytes and takes 9 with its length, which
    // does not count itself.
    std::string body = I8(0) + Varint(0) + Varint(r.off_delta) + VarBytes(r.key) + VarBytes(r.value) + Varint(0);
    records += Varint(static_cast<int64_t>(body.size())) + body;
  }
  // last_delta is taken as given rather than worked out from recs, so a test can end a batch
  // beyond its last record. The base timestamp is written twice, as base and as maximum. These
  // fields take 40 bytes before the records, which therefore start at 21 + 40 = 61.
  std::string after_crc = I16(attrs) + I32(last_delta) + I64(base_ts) + I64(base_ts) + I64(pid) + I16(0) + I32(0) +
                          I32(static_cast<int32_t>(recs.size())) + records;
  uint32_t crc = kes_crc32c(0, after_crc.data(), after_crc.size());
  // Length counts what follows it: leader epoch 4, magic 1, CRC 4 and the rest. The whole batch is
  // therefore Length + 12 bytes. The leader epoch lies outside the CRC.
  std::string b = I64(base) + I32(static_cast<int32_t>(4 + 1 + 4 + after_crc.size())) + I32(0) + I8(2) +
                  I32(static_cast<int32_t>(crc)) + after_crc;
  return b;
}

/* A control batch of one marker: type 0 abort, 1 commit. */
std::string ControlBatch(int64_t offset, int64_t pid, int type) {
  // The marker is one record: its key holds a version and the type, its value a version and a
  // coordinator epoch, all zero but the type. A last offset delta of 0 makes the batch take up one
  // offset.
  return V2Batch(offset, 0, RAVLIN_MSGSET_V2_ATTR_TRANSACTIONAL | RAVLIN_MSGSET_V2_ATTR_CONTROL, pid,
                 {{0, I16(0) + I16(type), I16(0) + I32(0)}});
}

/* Our writer's record data for values "m0".."m<n-1>" (key "k"). */
std::string Write(TestHandle &th, TestTopic &topic, int ver, int codec, int n, size_t value_size = 0) {
  ravlin_toppar_t *rktp = topic.NewPartition(0);
  ravlin_msgq_t q;
  ravlin_msgq_init(&q);
  std::string k = "k";
  for (int i = 0; i < n; i++) {
    // value_size adds padding behind the number, so values can be made large and easy to compress
    // yet still differ: with 3, message 0 is "m0ppp".
    std::string v = "m" + std::to_string(i) + std::string(value_size, 'p');
    // Timestamps rise by one millisecond a message, which the golden bytes and the v2 header test
    // count on.
    ravlin_msg_t *rkm = MakeMsg(topic.rkt, &k, &v, 1600000000000 + i);
    rkm->rkm_u.producer.msgid = static_cast<uint64_t>(i + 1);
    ravlin_msgq_enq(&q, rkm);
  }
  size_t size = 0;
  // The initial producer id marks a producer that is not idempotent; the v2 header test expects it
  // as -1 in the id, epoch and sequence fields.
  ravlin_buf_t *rkbuf = ravlin_msgset_write_standalone(&th.rk, rktp, &q, ver, codec, RAVLIN_PID_INITIALIZER, 0, &size);
  EXPECT_NE(rkbuf, nullptr);
  // size is the length of the set itself, so whatever the buffer holds beyond it is left out.
  std::string out = BufBytes(rkbuf).substr(0, size);
  // The messages are in the request's own batch queue by now, so they are purged from there, while
  // the buffer still exists. The partition is released after both.
  ravlin_msgq_purge(&th.rk, &rkbuf->u.Produce.batch.msgq);
  ravlin_buf_destroy(rkbuf);
  ravlin_toppar_destroy(rktp);
  return out;
}

}  // namespace

TEST(MsgSet, LegacyGoldenBytes) {
  TestHandle th;
  TestTopic topic(&th.rk, "golden");
  for (int ver : {0, 1}) {
    std::string data = Write(th, topic, ver, RAVLIN_COMPRESSION_NONE, 2);
    // Put together field by field without the writer, so that a mistake there cannot hide in both
    // strings.
    std::string want;
    for (int i = 0; i < 2; i++) {
      std::string v = "m" + std::to_string(i);
      // The part the CRC covers, from the magic byte on; just version 1 has a timestamp. For "k"
      // and "m0" it is 1 + 1 + 4 + 1 + 4 + 2 = 13 bytes in version 0 and 21 in version 1.
      std::string body = I8(ver) + I8(0) + (ver == 1 ? I64(1600000000000 + i) : "") + I32(1) + "k" + I32(2) + v;
      uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(body.data()), body.size()));
      // MessageSize counts the CRC and the body but neither itself nor the offset: 17 in version 0
      // and 25 in version 1, for messages of 29 and 37 bytes.
      want += I64(i) + I32(static_cast<int32_t>(4 + body.size())) + I32(static_cast<int32_t>(crc)) + body;
    }
    EXPECT_EQ(Hex(data), Hex(want)) << "v" << ver;
  }
}

TEST(MsgSet, LegacyLz4HeaderChecksums) {
  TestHandle th;
  TestTopic topic(&th.rk, "lz4");
  for (int ver : {0, 1}) {
    std::string data = Write(th, topic, ver, RAVLIN_COMPRESSION_LZ4, 20, 50);
    // One wrapper: Offset, MessageSize, Crc, Magic, Attributes, [Timestamp], Key -1, Value.
    size_t value_of = 8 + 4 + 4 + 1 + 1 + (ver == 1 ? 8 : 0) + 4 + 4;
    // Seven bytes are the shortest LZ4 frame header: magic 4, two descriptor bytes and the
    // checksum.
    ASSERT_GT(data.size(), value_of + 7);
    std::string frame = data.substr(value_of);
    ASSERT_EQ(frame.substr(0, 4), std::string("\x04\x22\x4d\x18", 4));
    uint8_t flg = static_cast<uint8_t>(frame[4]);
    // The checksum follows the magic and the two descriptor bytes, and eight more bytes when flag
    // 0x08 says that the content size is given: index 6 or 14.
    size_t hc_of = 4 + 2 + ((flg & 0x08) ? 8 : 0);
    uint8_t hc = static_cast<uint8_t>(frame[hc_of]);
    // Version 0 carries Kafka's old checksum over the magic too; version 1 the standard one.
    uint8_t legacy = static_cast<uint8_t>((XXH32(frame.data(), hc_of, 0) >> 8) & 0xff);
    // The standard checksum is the second-lowest byte of xxHash32 over the descriptor alone, so
    // the four magic bytes are left out.
    uint8_t standard = static_cast<uint8_t>((XXH32(frame.data() + 4, hc_of - 4, 0) >> 8) & 0xff);
    EXPECT_EQ(hc, ver == 0 ? legacy : standard) << "v" << ver;
    // And the reader takes both back.
    ravlin_toppar_t *rktp = topic.NewPartition(0);
    // Inner offsets of a version 1 wrapper are relative, and the wrapper carries the last absolute
    // one. With 20 messages, 19 puts the first at 0. Version 0 is read as written.
    if (ver == 1) data.replace(0, 8, I64(19)); /* the broker gives the wrapper the last offset */
    EXPECT_EQ(Parse(rktp, data, 0), RAVLIN_RESP_ERR_NO_ERROR);
    Got g = Drain(rktp);
    EXPECT_EQ(g.offsets.size(), 20u) << "v" << ver;
    EXPECT_TRUE(g.errors.empty());
    ravlin_toppar_destroy(rktp);
  }
}

TEST(MsgSet, V2HeaderFieldsAndCrc32c) {
  TestHandle th;
  TestTopic topic(&th.rk, "v2");
  std::string d = Write(th, topic, 2, RAVLIN_COMPRESSION_NONE, 3);
  auto be = [&](size_t of, size_t n) {
    uint64_t v = 0;
    // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the bytes
    // gathered before it.
    for (size_t i = 0; i < n; i++) v = (v << 8) | static_cast<uint8_t>(d[of + i]);
    return v;
  };
  // Narrowing to the field's own width brings back the sign: an epoch of 0xffff has to compare as
  // -1, not as 65535.
  auto i16 = [&](size_t of) { return static_cast<int16_t>(be(of, 2)); };
  auto i32 = [&](size_t of) { return static_cast<int32_t>(be(of, 4)); };
  auto i64 = [&](size_t of) { return static_cast<int64_t>(be(of, 8)); };
  struct Field {
    const char *name;
    // Wide enough for all the fields, so one loop compares them. The CRC is taken as unsigned
    // first; with its top bit set it would otherwise turn negative and differ from the computed
    // one.
    int64_t got, want;
  } fields[] = {
      {"BaseOffset", i64(RAVLIN_MSGSET_V2_OF_BaseOffset), 0},
      {"Length", i32(RAVLIN_MSGSET_V2_OF_Length), static_cast<int64_t>(d.size()) - 12},
      {"PartitionLeaderEpoch", i32(RAVLIN_MSGSET_V2_OF_PartitionLeaderEpoch), 0},
      {"Magic", d[RAVLIN_MSGSET_V2_OF_Magic], 2},
      {"Attributes", i16(RAVLIN_MSGSET_V2_OF_Attributes), 0},
      {"LastOffsetDelta", i32(RAVLIN_MSGSET_V2_OF_LastOffsetDelta), 2},
      {"BaseTimestamp", i64(RAVLIN_MSGSET_V2_OF_BaseTimestamp), 1600000000000},
      {"MaxTimestamp", i64(RAVLIN_MSGSET_V2_OF_MaxTimestamp), 1600000000002},
      {"ProducerId", i64(RAVLIN_MSGSET_V2_OF_ProducerId), -1},
      {"ProducerEpoch", i16(RAVLIN_MSGSET_V2_OF_ProducerEpoch), -1},
      {"BaseSequence", i32(RAVLIN_MSGSET_V2_OF_BaseSequence), -1},
      {"RecordCount", i32(RAVLIN_MSGSET_V2_OF_RecordCount), 3},
      {"CRC", static_cast<uint32_t>(i32(RAVLIN_MSGSET_V2_OF_CRC)),
       kes_crc32c(0, d.data() + RAVLIN_MSGSET_V2_OF_Attributes, d.size() - RAVLIN_MSGSET_V2_OF_Attributes)},
  };
  for (const auto &f : fields) EXPECT_EQ(f.got, f.want) << f.name;
}

TEST(MsgSet, HeaderSerializedSizes) {
  struct Case {
    std::string name;
    std::optional<std::string> value;
    // Name length, name, value length and value, with zigzag varints for the lengths. Null and
    // empty values both come to one length byte, so the size alone does not tell them apart.
    size_t size;
  } cases[] = {
      {"a", std::string("b"), 1 + 1 + 1 + 1},       /* varint 1, "a", varint 1, "b" */
      {"a", std::nullopt, 1 + 1 + 1},               /* null value: varint -1 */
      {"a", std::string(""), 1 + 1 + 1},            /* empty value: varint 0 */
      {"n", std::string(64, 'x'), 1 + 1 + 2 + 64},  /* 64 takes two varint bytes */
      {std::string(70, 'h'), std::string("v"), 2 + 70 + 1 + 1},
  };
  size_t total = 0;
  // Collects the headers of all cases. Its size must be the plain sum of theirs, which shows that
  // the function does not count the record's header count.
  ravlin_headers_t *all = ravlin_headers_new(1);
  for (const auto &c : cases) {
    ravlin_headers_t *h = ravlin_headers_new(1);
    const std::string &name = c.name;
    // A null value is a null pointer with size -1, while the empty string passes a valid pointer
    // with size 0.
    ravlin_header_add(h, name.c_str(), -1, c.value ? c.value->data() : nullptr, c.value ? static_cast<ssize_t>(c.value->size()) : -1);
    ravlin_header_add(all, name.c_str(), -1, c.value ? c.value->data() : nullptr, c.value ? static_cast<ssize_t>(c.value->size()) : -1);
    EXPECT_EQ(ravlin_headers_serialized_size(h), c.size) << name;
    total += c.size;
    ravlin_headers_destroy(h);
  }
  EXPECT_EQ(ravlin_headers_serialized_size(all), total);
  ravlin_headers_destroy(all);
}

TEST(MsgSet, WriterSetsReadBackInEveryVersionAndCodec) {
  TestHandle th;
  TestTopic topic(&th.rk, "roundtrip");
  for (int ver : {0, 1, 2}) {
    for (int codec : {RAVLIN_COMPRESSION_NONE, RAVLIN_COMPRESSION_GZIP, RAVLIN_COMPRESSION_SNAPPY, RAVLIN_COMPRESSION_LZ4,
                      RAVLIN_COMPRESSION_ZSTD}) {
      std::string data = Write(th, topic, ver, codec, 50, 30);
      // With 50 messages, last offset 49 makes the relative offsets 0 to 49 absolute ones from 0.
      // Uncompressed sets have no wrapper, and the first eight bytes there are message 0's own
      // offset.
      if (ver == 1 && codec) data.replace(0, 8, I64(49)); /* the broker gives the wrapper the last offset */
      ravlin_toppar_t *rktp = topic.NewPartition(0);
      EXPECT_EQ(Parse(rktp, data, 0), RAVLIN_RESP_ERR_NO_ERROR) << "v" << ver << " " << ravlin_compression2str(codec);
      Got g = Drain(rktp);
      // An ASSERT, because the loop below indexes 50 entries.
      ASSERT_EQ(g.offsets.size(), 50u) << "v" << ver << " " << ravlin_compression2str(codec);
      for (int i = 0; i < 50; i++) {
        EXPECT_EQ(g.offsets[static_cast<size_t>(i)], i);
        EXPECT_EQ(g.values[static_cast<size_t>(i)], "m" + std::to_string(i) + std::string(30, 'p'));
      }
      // One past the last offset delivered, where the next fetch starts.
      EXPECT_EQ(rktp->rktp_offsets.fetch_pos.offset, 50);
      ravlin_toppar_destroy(rktp);
    }
  }
}

TEST(MsgSet, ReaderEdgeCases) {
  // Needed for the aborted transactions below: they are held back from a read_committed consumer.
  TestHandle th({{"isolation.level", "read_committed"}});
  TestTopic topic(&th.rk, "edges");
  std::string b100 = V2Batch(100, 4, 0, -1, {{0, "a", "0"}, {1, "a", "1"}, {2, "a", "2"}, {3, "a", "3"}, {4, "a", "4"}});
  std::string b105 = V2Batch(105, 1, 0, -1, {{0, "a", "5"}, {1, "a", "6"}});
  std::string v1gz = Write(th, topic, 1, RAVLIN_COMPRESSION_GZIP, 5);
  // Five messages under a wrapper at 9 have the offsets 5 to 9, so a fetch at 7 delivers 7, 8 and
  // 9.
  v1gz.replace(0, 8, I64(9));
  std::string badgz = Write(th, topic, 1, RAVLIN_COMPRESSION_GZIP, 5);
  // The gzip stream ends the message and its last eight bytes are the trailer, so the tenth from
  // the end is still compressed data. The wrapper's CRC no longer fits either, but this handle
  // does not ask for CRC checks, so the decompression error is the one expected.
  badgz[badgz.size() - 10] ^= 0x55; /* damages the deflate data */
  badgz.replace(0, 8, I64(9));
  // The magic byte has index 16 in each version, after 8 + 4 + 4 bytes. This is why a set of 16
  // bytes, one of the cases below, cannot even show its version.
  std::string magic3 = I64(40) + I32(10) + I32(0) + I8(3) + std::string(9, 'x');
  // A transactional batch of producer 7 with one record, whose value is its offset as text.
  auto txn = [](int64_t base) {
    return V2Batch(base, 0, RAVLIN_MSGSET_V2_ATTR_TRANSACTIONAL, 7, {{0, "t", std::to_string(base)}});
  };
  struct Case {
    const char *name;
    std::string data;
    int64_t fetch;
    bool aborted; /* producer 7 aborted transactions at 50 and 80 */
    ravlin_resp_err_t result;
    // Control batches do not count as delivered data: their offsets are expected in ctrl, apart
    // from those of the messages.
    std::vector<int64_t> offsets, ctrl;
    std::vector<ravlin_resp_err_t> errors;
    // After good data this is one past the batch's last offset, also where compaction removed the
    // record there: 100 + 15 + 1 = 116. A batch that fails to decompress or has a bad length
    // leaves it in place, an unknown magic byte moves it one past the message, and at INT64_MAX it
    // stays there instead of overflowing.
    int64_t next_fetch;
  } cases[] = {
      {"complete batches before a cut one", b100 + b105.substr(0, b105.size() - 3), 100, false, RAVLIN_RESP_ERR_NO_ERROR,
       {100, 101, 102, 103, 104}, {}, {}, 105},
      {"fewer than 17 bytes", b100.substr(0, 16), 100, false, RAVLIN_RESP_ERR_NO_ERROR, {}, {}, {}, 100},
      {"batch below the fetch offset", b100, 200, false, RAVLIN_RESP_ERR_NO_ERROR, {}, {}, {}, 200},
      {"batch 100-104 fetched at 102", b100, 102, false, RAVLIN_RESP_ERR_NO_ERROR, {102, 103, 104}, {}, {}, 105},
      {"compacted batch ends at its last offset delta",
       V2Batch(100, 15, 0, -1, {{0, "a", "x"}, {10, "a", "y"}}), 100, false, RAVLIN_RESP_ERR_NO_ERROR, {100, 110}, {}, {},
       116},
      {"aborted transactions of producer 7", txn(50) + ControlBatch(60, 7, 0) + txn(70) + txn(85), 0, true,
       RAVLIN_RESP_ERR_NO_ERROR, {70}, {60}, {}, 86},
      {"no aborted list: transactional data delivered", txn(50) + ControlBatch(60, 7, 0), 0, false,
       RAVLIN_RESP_ERR_NO_ERROR, {50}, {60}, {}, 61},
      {"v1 wrapper at 9 fetched at 7", v1gz, 7, false, RAVLIN_RESP_ERR_NO_ERROR, {7, 8, 9}, {}, {}, 10},
      {"gzip wrapper that does not inflate", badgz, 0, false, RAVLIN_RESP_ERR__BAD_COMPRESSION, {}, {},
       {RAVLIN_RESP_ERR__BAD_COMPRESSION}, 0},
      {"magic byte 3", magic3, 40, false, RAVLIN_RESP_ERR__NOT_IMPLEMENTED, {}, {}, {RAVLIN_RESP_ERR__NOT_IMPLEMENTED}, 41},
      {"magic byte 3 at the largest offset: the position saturates", I64(INT64_MAX) + magic3.substr(8), 40, false,
       RAVLIN_RESP_ERR__NOT_IMPLEMENTED, {}, {}, {RAVLIN_RESP_ERR__NOT_IMPLEMENTED}, INT64_MAX},
      {"batch at the largest offset", V2Batch(INT64_MAX, 4, 0, -1, {{0, "a", "0"}}), 0, false, RAVLIN_RESP_ERR_NO_ERROR,
       {INT64_MAX}, {}, {}, INT64_MAX},
      {"batch length below the header", I64(0) + I32(20) + I32(0) + I8(2) + std::string(40, '\0'), 0, false, RAVLIN_RESP_ERR__BAD_MSG, {},
       {}, {}, 0},
  };
  for (const auto &c : cases) {
    ravlin_toppar_t *rktp = topic.NewPartition(0);
    // Taken before the parse, which changes it in the case of the 16 bytes.
    int32_t fetch_size = rktp->rktp_fetch_msg_max_bytes;
    ravlin_aborted_txns_t *aborted = nullptr;
    if (c.aborted) {
      aborted = ravlin_aborted_txns_new(2);
      // Added out of order on purpose and then sorted, so starts are met in offset order. The
      // transaction from 50 is dropped until the abort marker at 60 ends it, 70 is delivered, and
      // 85 falls to the one from 80.
      ravlin_aborted_txns_add(aborted, 7, 80);
      ravlin_aborted_txns_add(aborted, 7, 50);
      ravlin_aborted_txns_sort(aborted);
    }
    EXPECT_EQ(Parse(rktp, c.data, c.fetch, aborted), c.result) << c.name;
    Got g = Drain(rktp);
    EXPECT_EQ(g.offsets, c.offsets) << c.name;
    EXPECT_EQ(g.ctrl, c.ctrl) << c.name;
    std::vector<ravlin_resp_err_t> errs;
    for (const auto &e : g.errors) errs.push_back(e.first);
    EXPECT_EQ(errs, c.errors) << c.name;
    EXPECT_EQ(rktp->rktp_offsets.fetch_pos.offset, c.next_fetch) << c.name;
    // Not even one message fitted, so the partition's fetch size is doubled; with the same size
    // the next fetch could get stuck in the same place.
    if (std::string(c.name) == "fewer than 17 bytes") { EXPECT_EQ(rktp->rktp_fetch_msg_max_bytes, 2 * fetch_size); }
    if (std::string(c.name) == "gzip wrapper that does not inflate") {
      // The error names the wrapper's offset, 9, not that of an inner message.
      EXPECT_NE(g.errors[0].second.find("Decompression (codec 0x1) of message at 9 of "), std::string::npos)
          << g.errors[0].second;
    }
    if (aborted) ravlin_aborted_txns_destroy(aborted);
    ravlin_toppar_destroy(rktp);
  }
}

// Large batches: keys null, empty or set, read in place, their ops carved
// from shared blocks that live until the last message goes (released here
// out of order); a record whose key runs past its length ends the good ones.
TEST(MsgSet, LargeBatchesKeepEveryRecordAndStopAtABadOne) {
  TestHandle th;
  TestTopic topic(&th.rk, "large");
  std::vector<Rec> recs;
  for (int i = 0; i < 700; i++) {
    // By record number modulo 3: 0 leaves the key null, 1 makes it empty, and 2 sets it to "k" and
    // the number.
    std::optional<std::string> key;
    if (i % 3 == 1) key = "";
    if (i % 3 == 2) key = "k" + std::to_string(i);
    recs.push_back({i, key, "v" + std::to_string(i)});
  }
  std::string good = V2Batch(1000, 699, 0, -1, recs);
  // Record 300's key length (its body starts with attributes, timestamp and
  // offset delta) made larger than the record.
  std::string bad = good;
  // Size of the v2 batch header; the first record starts here.
  size_t pos = 61;
  // Bodies stay under 64 bytes, so each length is a one-byte varint. Zigzag doubled it, the shift
  // halves it again, and the 1 is the length byte itself.
  for (int i = 0; i < 300; i++) pos += 1 + static_cast<size_t>(static_cast<unsigned char>(bad[pos]) >> 1);
  // The body is 1 + 1 + 2 for the fields named below, 1 for the null key, 1 + 4 for "v300" and 1
  // for the header count: 11 bytes. The check guards the patch against a change of the record
  // layout.
  ASSERT_EQ(static_cast<unsigned char>(bad[pos]) >> 1, 11u) << "record 300: a length byte, then attributes, timestamp delta, a two-byte offset delta";
  // Behind the length byte and the four bytes of attributes, timestamp and offset delta. 60 still
  // fits a one-byte varint, so nothing shifts, yet it is far more than the record holds. The
  // batch's CRC is not redone, as this handle does not ask for the check.
  bad[pos + 1 + 4] = Varint(60)[0];
  struct Case {
    const char *name;
    std::string data;
    int64_t fetch;
    size_t delivered;
    bool ok;
  } cases[] = {
      {"700 records from the start", good, 1000, 700, true},
      {"fetched at record 650", good, 1650, 50, true},
      {"a key past its record at 300", bad, 1000, 300, false},
  };
  for (const auto &c : cases) {
    ravlin_toppar_t *rktp = topic.NewPartition(0);
    ravlin_resp_err_t err = Parse(rktp, c.data, c.fetch);
    EXPECT_EQ(err == RAVLIN_RESP_ERR_NO_ERROR, c.ok) << c.name << ": " << ravlin_err2name(err);
    // All messages are held at once before they are looked at, so a block reused while one of its
    // messages is alive would show up as wrong contents.
    std::vector<ravlin_op_t *> ops;
    while (ravlin_op_t *rko = ravlin_q_pop(rktp->rktp_fetchq, 0, 0)) ops.push_back(rko);
    // Stops here on a wrong count, since the loop below works out the expected record from the
    // position.
    ASSERT_EQ(ops.size(), c.delivered) << c.name;
    for (size_t j = 0; j < ops.size(); j++) {
      ASSERT_EQ(RAVLIN_OP_TYPE(ops[j]), RAVLIN_OP_FETCH) << c.name;
      const ravlin_message_t *m = &ops[j]->payload<ravlin_op_fetch_s>()->rkm.rkm_rkmessage;
      // The record number in the batch: fetched at 1650, the first op is record 650.
      int i = static_cast<int>(c.fetch - 1000) + static_cast<int>(j);
      EXPECT_EQ(m->offset, 1000 + i) << c.name;
      EXPECT_EQ(std::string(static_cast<char *>(m->payload), m->len), "v" + std::to_string(i)) << c.name;
      if (i % 3 == 0) {
        // A null key must arrive as a null pointer; an empty one, below, as a valid pointer with
        // length 0.
        EXPECT_EQ(m->key, nullptr) << c.name << " " << i;
      } else {
        ASSERT_NE(m->key, nullptr) << c.name << " " << i;
        EXPECT_EQ(std::string(static_cast<char *>(m->key), m->key_len), i % 3 == 1 ? "" : "k" + std::to_string(i))
            << c.name;
      }
    }
    // After the bad batch the position is the bad record itself, 1000 + 300, so the good ones
    // before it are not delivered twice.
    EXPECT_EQ(rktp->rktp_offsets.fetch_pos.offset, c.ok ? 1700 : 1300) << c.name;
    // Last to first, so the first message, not the last, is the one to release a shared block. The
    // condition decrements after comparing, which lets an unsigned index end at 0.
    for (size_t j = ops.size(); j-- > 0;) ravlin_op_destroy(ops[j]);
    ravlin_toppar_destroy(rktp);
  }
}

TEST(MsgSet, CrcMismatchSkipsTheBatchWhenChecked) {
  TestHandle th({{"check.crcs", "true"}});
  TestTopic topic(&th.rk, "crcs");
  std::string bad = V2Batch(0, 0, 0, -1, {{0, "a", "0"}});
  // The last byte is the header count and the one before it the value, so the record stays
  // well-formed and just the CRC is wrong.
  bad[bad.size() - 2] ^= 1;
  std::string good = V2Batch(1, 0, 0, -1, {{0, "a", "1"}});
  std::string v1 = Write(th, topic, 1, RAVLIN_COMPRESSION_NONE, 2);
  v1[v1.size() - 1] ^= 1; /* the second message's CRC-32 fails */
  // A v2 CRC covers a whole batch and a v1 CRC one message, so the first set loses its first batch
  // and the second set just its second message.
  for (const auto &[data, want] : {std::pair{bad + good, std::vector<int64_t>{1}}, std::pair{v1, std::vector<int64_t>{0}}}) {
    ravlin_toppar_t *rktp = topic.NewPartition(0);
    // A failed CRC does not fail the parse: it becomes one consumer error in the queue, and
    // reading goes on with the next batch.
    EXPECT_EQ(Parse(rktp, data, 0), RAVLIN_RESP_ERR_NO_ERROR);
    Got g = Drain(rktp);
    EXPECT_EQ(g.offsets, want);
    ASSERT_EQ(g.errors.size(), 1u);
    EXPECT_EQ(g.errors[0].first, RAVLIN_RESP_ERR__BAD_MSG);
    EXPECT_NE(g.errors[0].second.find("failed CRC32"), std::string::npos) << g.errors[0].second;
    ravlin_toppar_destroy(rktp);
  }
}

TEST(MsgSet, DecompressorsRefuseMoreThanTheLimit) {
  // The limit the inflated size is held against; the broker passed to Parse below belongs to this
  // handle.
  TestHandle th({{"receive.message.max.bytes", "1000"}});
  TestBroker tb(&th.rk);
  TestTopic topic(&th.rk, "caps");
  // 40 messages of 100 bytes inflate to more than 1000 bytes.
  for (int ver : {1, 2}) {
    for (int codec : {RAVLIN_COMPRESSION_GZIP, RAVLIN_COMPRESSION_SNAPPY, RAVLIN_COMPRESSION_LZ4, RAVLIN_COMPRESSION_ZSTD}) {
      // A version 1 wrapper needs no last offset here, as nothing of it is to be delivered.
      std::string data = Write(th, topic, ver, codec, 40, 100);
      ravlin_toppar_t *rktp = topic.NewPartition(0);
      EXPECT_EQ(Parse(rktp, data, 0, nullptr, tb.rkb), RAVLIN_RESP_ERR__BAD_COMPRESSION)
          << "v" << ver << " " << ravlin_compression2str(codec);
      // One error and no messages: what was inflated before the limit must not leak out as data.
      Got g = Drain(rktp);
      EXPECT_TRUE(g.offsets.empty());
      ASSERT_EQ(g.errors.size(), 1u);
      EXPECT_EQ(rktp->rktp_offsets.fetch_pos.offset, 0) << "fetched again";
      ravlin_toppar_destroy(rktp);
    }
  }
}

/* A compressed batch that does not decompress, a truncated one included, is
 * a consumer error with nothing of it delivered and its offset fetched again;
 * the reason is in a debug line of the codec. */
TEST(MsgSet, DecompressionFailuresSayWhy) {
  // The reasons are logged as debug lines, so the msg context and level 7 are both needed for the
  // capture to see them.
  TestHandle th({{"receive.message.max.bytes", "1000"}, {"debug", "msg"}, {"log_level", "7"}});
  TestBroker tb(&th.rk);
  TestTopic topic(&th.rk, "codecs");
  auto batch = [](int16_t codec, const std::string &payload) {
    // The codec goes into the attributes, and the CRC is computed over the broken payload, so the
    // batch itself is in order and decompression is the step that fails. The record count is 1
    // whatever the payload holds.
    std::string after_crc = I16(codec) + I32(0) + I64(1000) + I64(1000) + I64(-1) + I16(0) + I32(0) + I32(1) + payload;
    uint32_t crc = kes_crc32c(0, after_crc.data(), after_crc.size());
    return I64(0) + I32(static_cast<int32_t>(4 + 1 + 4 + after_crc.size())) + I32(0) + I8(2) +
           I32(static_cast<int32_t>(crc)) + after_crc;
  };
  // 2000 equal bytes shrink to a small payload that is valid but inflates to twice the limit of
  // 1000. The frame states its content size, hence the 2000 in the expected line.
  std::string plain(2000, 'z'), zstd(ZSTD_compressBound(plain.size()), '\0');
  zstd.resize(ZSTD_compress(zstd.data(), zstd.size(), plain.data(), plain.size(), 3));
  // Records 0..29, compressed whole and then cut in the middle: what inflates
  // before the cut would be whole records, but the batch is not whole.
  std::string records;
  for (int i = 0; i < 30; i++) {
    std::string body = I8(0) + Varint(0) + Varint(i) + VarBytes(std::nullopt) + VarBytes("value-" + std::to_string(i)) +
                       Varint(0);
    records += Varint(static_cast<int64_t>(body.size())) + body;
  }
  // compressBound allows for zlib's short wrapper; the extra 32 bytes make room for the larger
  // gzip header and trailer.
  std::string gz(compressBound(records.size()) + 32, '\0');
  z_stream zs{};
  // Window bits 15 + 16 ask zlib for the gzip format instead of its own.
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef *>(records.data());
  zs.avail_in = static_cast<uInt>(records.size());
  zs.next_out = reinterpret_cast<Bytef *>(gz.data());
  zs.avail_out = static_cast<uInt>(gz.size());
  deflate(&zs, Z_FINISH);
  // Half of the finished stream: total_out has to be read before deflateEnd, once Z_FINISH has
  // written everything.
  gz.resize(zs.total_out / 2);
  deflateEnd(&zs);
  std::string lz4(LZ4F_compressFrameBound(records.size(), nullptr), '\0');
  // Default preferences add no content checksum, so the last four bytes are the frame's end mark.
  // Every record can still be decoded, and the missing mark is all that shows the cut.
  lz4.resize(LZ4F_compressFrame(lz4.data(), lz4.size(), records.data(), records.size(), nullptr) - 4);
  struct {
    int16_t codec;
    std::string payload, line;
  } cases[] = {
      {RAVLIN_COMPRESSION_SNAPPY, std::string(10, '\xff'),
       "|SNAPPY|Failed to get length of Snappy compressed payload for message at offset 0 (10 bytes): ignoring "
       "message"},
      {RAVLIN_COMPRESSION_SNAPPY, "\x05\xff\xff",
       "|SNAPPY|Failed to decompress Snappy payload for message at offset 0 (3 bytes): Invalid argument: ignoring "
       "message"},
      {RAVLIN_COMPRESSION_ZSTD, zstd,
       "|ZSTD|Unable to decompress ZSTD (input buffer " + std::to_string(zstd.size()) +
           ", output buffer 2000): output would exceed message.max.bytes (" +
           std::to_string(th.rk.conf.message_max_bytes) + ")"},
      {RAVLIN_COMPRESSION_GZIP, gz,
       "|GZIP|Failed to decompress Gzip message at offset 0 of " + std::to_string(gz.size()) +
           " bytes: ignoring message"},
      {RAVLIN_COMPRESSION_LZ4, lz4, "|LZ4DEC|Failed to LZ4 (proper HC) decompress message (offset 0): frame incomplete"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // Emptied for each case, so that the count of 1 below refers to this batch alone.
    LogCapture::Get().Clear();
    ravlin_toppar_t *rktp = topic.NewPartition(0);
    EXPECT_EQ(Parse(rktp, batch(c.codec, c.payload), 0, nullptr, tb.rkb), RAVLIN_RESP_ERR__BAD_COMPRESSION);
    // An incomplete stream may have yielded whole records before it broke off; they have to be
    // dropped, because the batch will be fetched again and they would arrive twice.
    Got g = Drain(rktp);
    EXPECT_TRUE(g.offsets.empty()) << "nothing of the batch is delivered";
    EXPECT_EQ(g.errors.size(), 1u);
    EXPECT_EQ(rktp->rktp_offsets.fetch_pos.offset, 0) << "the batch is fetched again";
    EXPECT_EQ(LogCapture::Get().Count(c.line), 1) << LogCapture::Get().Dump();
    ravlin_toppar_destroy(rktp);
  }
}

TEST(MsgSet, TruncatedStreamsAreNotData) {
  // A gzip stream without its end.
  std::string plain(5000, 'g');
  uLongf zlen = compressBound(plain.size()) + 32;
  std::string z(zlen, '\0');
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  s.next_in = reinterpret_cast<Bytef *>(plain.data());
  s.avail_in = static_cast<uInt>(plain.size());
  s.next_out = reinterpret_cast<Bytef *>(z.data());
  s.avail_out = static_cast<uInt>(z.size());
  deflate(&s, Z_FINISH);
  z.resize(s.total_out);
  deflateEnd(&s);
  uint64_t len = 0;
  bool too_large = false;
  // A limit well above the 5000 bytes, so the whole stream passes and the two failures below can
  // be put down to what they change.
  void *out = kes_gz_decompress(z.data(), static_cast<int>(z.size()), &len, 100000, &too_large);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(static_cast<char *>(out), len), plain);
  // The decompressed buffer belongs to the caller and is released with free.
  std::free(out);
  len = 0;
  // Without the eight bytes of the gzip trailer all 5000 bytes still inflate, but the stream never
  // reaches its end, so the result is null rather than the data.
  EXPECT_EQ(kes_gz_decompress(z.data(), static_cast<int>(z.size() - 8), &len, 100000, &too_large), nullptr);
  len = 0;
  // One byte below the real size. The flag tells this refusal from damaged input, since both
  // return null.
  EXPECT_EQ(kes_gz_decompress(z.data(), static_cast<int>(z.size()), &len, 4999, &too_large), nullptr);
  EXPECT_TRUE(too_large);

  // An lz4 frame cut before its end mark.
  std::string frame(LZ4F_compressFrameBound(plain.size(), nullptr), '\0');
  frame.resize(LZ4F_compressFrame(frame.data(), frame.size(), plain.data(), plain.size(), nullptr));
  void *lz = nullptr;
  size_t lzlen = 0;
  // The end mark is the last four bytes, as no content checksum is written, so the cut frame still
  // holds all the data.
  std::string cut = frame.substr(0, frame.size() - 4);
  EXPECT_EQ(ravlin_lz4_decompress(nullptr, true, 0, cut.data(), cut.size(), &lz, &lzlen),
            RAVLIN_RESP_ERR__BAD_COMPRESSION);
  // The same frame uncut succeeds with the same arguments, which shows that the missing end mark
  // caused the failure above.
  EXPECT_EQ(ravlin_lz4_decompress(nullptr, true, 0, frame.data(), frame.size(), &lz, &lzlen), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(std::string(static_cast<char *>(lz), lzlen), plain);
  std::free(lz);
}
