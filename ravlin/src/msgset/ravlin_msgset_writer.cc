// The message-set writer: the head of a partition's transmit queue becomes a
// Produce request for one broker, in the record format the broker supports
// (MessageSet v0/v1 or RecordBatch v2), compressed when asked, with its
// checksums and batch header.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "msg/ravlin_headers.h"
#include "msgset/ravlin_compression.h"
#include "msgset/ravlin_msgset.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

namespace {

// Both entry points fill one Writer and then run the same steps on it: the v2 header is written
// with placeholders, write_msgq moves messages into the batch and serializes them, and finalize
// compresses them and patches the sizes and checksum. The of_ fields are buffer offsets noted on
// the way so that finalize can come back to them. The order matters: compression replaces the
// records and so changes the length, and the checksum covers fields that are known only at the
// end. The messages taken belong to the batch inside rkbuf, and a batch that ends up empty yields
// no buffer.
struct Writer {
  ravlin_buf_t *rkbuf = nullptr;
  ravlin_broker_t *rkb = nullptr; /* for logs and statistics */
  ravlin_toppar_t *rktp = nullptr;
  ravlin_t *rk = nullptr;
  int16_t ApiVersion = 0;
  int MsgVersion = 2;
  int features = 0;
  int codec = 0;
  int msgcntmax = 0;
  // Records start here and everything before it is header. compress rewinds to this offset, so it
  // has to be noted after the last header byte is written.
  size_t of_first_msg = 0;
  // The base that v2 records store their timestamps against; write_msgq sets it before the first
  // record is encoded.
  int64_t first_timestamp = 0;
  int64_t max_timestamp = 0;
  size_t of_MessageSetSize = 0;
  size_t of_start = 0; /* the v2 batch header */
  size_t of_CRC = 0;
  // Covers the batch header and the records in v2, but only the messages in v0 and v1.
  size_t MessageSetSize = 0;
  int16_t attributes = 0;
  ravlin_pid_t pid{};
  uint64_t epoch_base_msgid = 0;
  // Key and value bytes only, without framing or headers, as counted before compression.
  uint64_t kv_total = 0;
  bool flexver = false;
  bool standalone = false;
};

// Upper bound on what write_msg can add for this message. write_msgq relies on it to stop before a
// batch grows too large, and write_msg asserts it, so a change to an encoding must keep the
// overhead constants in step. Only v2 carries headers, so only that case adds their size.
size_t worst_case(const Writer &w, const ravlin_msg_t *rkm) {
  size_t kv = rkm->rkm_rkmessage.len + rkm->rkm_rkmessage.key_len;
  switch (w.MsgVersion) {
    case 0:
      return kv + RAVLIN_MESSAGE_V0_OVERHEAD;
    case 1:
      return kv + RAVLIN_MESSAGE_V1_OVERHEAD;
    default:
      return kv + RAVLIN_MESSAGE_V2_MAX_OVERHEAD + ravlin_headers_serialized_size(rkm->rkm_headers);
  }
}

// Takes the newest record format the broker's features allow, and with it the lowest request
// version that may carry that format. The feature bits noted in the Writer are later attached to
// the request along with its version.
void select_MsgVersion(Writer &w, int16_t *min_ApiVersion) {
  uint32_t features = w.rkb->features;
  if (features & RAVLIN_FEATURE_MSGVER2) {
    w.MsgVersion = 2;
    *min_ApiVersion = 3;
    w.features |= RAVLIN_FEATURE_MSGVER2;
  } else if (features & RAVLIN_FEATURE_MSGVER1) {
    w.MsgVersion = 1;
    *min_ApiVersion = 2;
    w.features |= RAVLIN_FEATURE_MSGVER1;
  } else {
    w.MsgVersion = 0;
    *min_ApiVersion = (features & RAVLIN_FEATURE_THROTTLETIME) ? 1 : 0;
    if (features & RAVLIN_FEATURE_THROTTLETIME) w.features |= RAVLIN_FEATURE_THROTTLETIME;
  }
}

/* Whether the broker can take the codec; raises the lowest request version. */
bool codec_supported(Writer &w, int16_t *min_ApiVersion) {
  // Zero means that no feature bit is asked for, which is the case for gzip and snappy; the check
  // below then passes on the request version alone.
  int feature = 0;
  int16_t lowest = 0;
  if (w.codec == RAVLIN_COMPRESSION_LZ4) feature = RAVLIN_FEATURE_LZ4;
  if (w.codec == RAVLIN_COMPRESSION_ZSTD) {
    feature = RAVLIN_FEATURE_ZSTD;
    lowest = 7;
  }
  // Some version from the codec's lowest on: brokers that dropped the old
  // Produce versions still take every codec.
  if (ravlin_broker_ApiVersion_supported(w.rkb, RAVLINP_Produce, lowest, RAVLIN_PRODUCE_API_MAX, nullptr) == -1)
    return false;
  if (feature && !(w.rkb->features & static_cast<uint32_t>(feature))) return false;
  w.features |= feature;
  // The minimum is only ever raised: with v2 records it is 3, zstd lifts it to 7, and lz4 leaves
  // it at 3. On the false returns above neither it nor the features have changed, so the caller
  // can drop the codec and go on.
  if (lowest > *min_ApiVersion) *min_ApiVersion = lowest;
  return true;
}

/* Copies the value into the buffer, or references it. */
void write_payload(Writer &w, const void *payload, size_t len, void (*free_cb)(void *)) {
  char *p;
  // Copying needs both a small value and room in the current write segment. A copied value is
  // released at once through free_cb, while a referenced one is handed to the buffer together with
  // free_cb. With a null free_cb the message stays the owner, and its payload must then live as
  // long as the buffer refers to it.
  if (len <= static_cast<size_t>(w.rk->conf.message_copy_max_bytes) && len < kes_buf_get_writable(&w.rkbuf->buf, &p)) {
    ravlin_buf_write(w.rkbuf, payload, len);
    if (free_cb) free_cb(const_cast<void *>(payload));
  } else {
    ravlin_buf_push0(w.rkbuf, payload, len, true, free_cb);
  }
}

size_t write_msg_v0_1(Writer &w, const ravlin_msg_t *rkm, int64_t Offset, int8_t MsgAttributes, void (*free_cb)(void *)) {
  const ravlin_message_t *m = &rkm->rkm_rkmessage;
  // The 14 bytes are Crc 4, magic 1, attributes 1, key length 4 and value length 4; v1 adds an
  // 8-byte timestamp. A v1 message with a 3-byte key and a 10-byte value gives 14 + 3 + 10 + 8 =
  // 35, and the function returns 47 with the Offset and size fields in front. A null key or value
  // must come with length 0, or this sum is wrong.
  size_t MessageSize = 14 + m->key_len + m->len + (w.MsgVersion == 1 ? 8 : 0);
  ravlin_buf_write_i64(w.rkbuf, Offset);
  ravlin_buf_write_i32(w.rkbuf, static_cast<int32_t>(MessageSize));
  size_t of_Crc = ravlin_buf_write_i32(w.rkbuf, 0);
  // Started after the Crc field is written, so that the checksum covers the magic byte up to the
  // end of the value and not itself.
  ravlin_buf_crc_init(w.rkbuf);
  ravlin_buf_write_i8(w.rkbuf, static_cast<int8_t>(w.MsgVersion));
  ravlin_buf_write_i8(w.rkbuf, MsgAttributes);
  if (w.MsgVersion == 1) ravlin_buf_write_i64(w.rkbuf, rkm->rkm_timestamp);
  // A null key is written as length -1, which keeps it distinct from an empty key of length 0. The
  // value below follows the same rule.
  if (m->key) {
    ravlin_buf_write_i32(w.rkbuf, static_cast<int32_t>(m->key_len));
    ravlin_buf_write(w.rkbuf, m->key, m->key_len);
  } else {
    ravlin_buf_write_i32(w.rkbuf, -1);
  }
  if (m->payload) {
    ravlin_buf_write_i32(w.rkbuf, static_cast<int32_t>(m->len));
    write_payload(w, m->payload, m->len, free_cb);
  } else {
    ravlin_buf_write_i32(w.rkbuf, -1);
  }
  uint32_t crc = ravlin_buf_crc_final(w.rkbuf);
  ravlin_buf_update_i32(w.rkbuf, of_Crc, static_cast<int32_t>(crc));
  return 12 + MessageSize;
}

// Zigzag varint: the sign moves to the lowest bit, then 7 bits go out per byte, lowest first, with
// the top bit set on all but the last. So -1 becomes 1 and takes one byte, while 100 becomes 200
// and is written as C8 01. The destination needs room for 10 bytes, the longest a 64-bit value can
// take.
size_t varint_enc(uint8_t *dst, int64_t v) {
  uint64_t zz = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  size_t n = 0;
  do {
    uint8_t b = zz & 0x7f;
    zz >>= 7;
    dst[n++] = static_cast<uint8_t>(b | (zz ? 0x80 : 0));
  } while (zz);
  return n;
}

// Same encoding as varint_enc, but it returns the advanced write position so that calls can be
// chained. It does no bounds check; the caller must have made sure of the room.
inline uint8_t *put_varint(uint8_t *q, int64_t v) {
  uint64_t zz = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  while (zz >= 0x80) {
    *q++ = static_cast<uint8_t>(zz | 0x80);
    zz >>= 7;
  }
  *q++ = static_cast<uint8_t>(zz);
  return q;
}

// Two paths produce the same bytes. Length is computed first because it precedes the record, and
// both paths depend on it being exact.
size_t write_msg_v2(Writer &w, const ravlin_msg_t *rkm, int64_t Offset) {
  const ravlin_message_t *m = &rkm->rkm_rkmessage;
  const ravlin_headers_t *hdrs = rkm->rkm_headers;
  // Negative when a message is older than the first one in the batch; the zigzag encoding keeps
  // such deltas short.
  int64_t tsd = rkm->rkm_timestamp - w.first_timestamp;
  int64_t kl = m->key ? static_cast<int64_t>(m->key_len) : -1;
  int64_t vl = m->payload ? static_cast<int64_t>(m->len) : -1;
  int64_t hcnt = hdrs ? kes_list_cnt(&hdrs->hdrs) : 0;
  // Length leaves out its own varint, which sz_len adds. The leading 1 is the attributes byte. For
  // the first record with no key, a 10-byte value and no headers this is 1 + 1 + 1 + 1 + 0 + 1 +
  // 10 + 1 = 16, and the record takes 17 bytes.
  size_t Length = 1 + ravlin_varint_size(tsd) + ravlin_varint_size(Offset) + ravlin_varint_size(kl) + m->key_len +
                  ravlin_varint_size(vl) + m->len + ravlin_varint_size(hcnt) + ravlin_headers_serialized_size(hdrs);
  size_t sz_len = ravlin_varint_size(static_cast<int64_t>(Length));

  // The whole record in place when the buffer's write segment has room for
  // it (the request's buffer is sized for its batch): one bounds check
  // instead of one per field, the small fields encoded straight into it.
  char *room;
  // The direct path goes around ravlin_buf_write, so a buffer flagged for a running CRC may not
  // use it. Values above the copy limit are also left to the slower path, where write_payload can
  // reference them instead of copying.
  if (!(w.rkbuf->flags & RAVLIN_OP_F_CRC) && m->len <= static_cast<size_t>(w.rk->conf.message_copy_max_bytes) &&
      kes_buf_get_writable(&w.rkbuf->buf, &room) >= sz_len + Length) {
    auto *q = reinterpret_cast<uint8_t *>(room);
    q = put_varint(q, static_cast<int64_t>(Length));
    *q++ = 0; /* Attributes */
    q = put_varint(q, tsd);
    q = put_varint(q, Offset);
    q = put_varint(q, kl);
    if (m->key_len) {
      std::memcpy(q, m->key, m->key_len);
      q += m->key_len;
    }
    q = put_varint(q, vl);
    if (m->payload && m->len) {
      std::memcpy(q, m->payload, m->len);
      q += m->len;
    }
    q = put_varint(q, hcnt);
    if (hdrs) {
      const ravlin_header_t *hdr;
      int i;
      KES_LIST_FOREACH(hdr, &hdrs->hdrs, i) {
        q = put_varint(q, static_cast<int64_t>(hdr->name_size));
        std::memcpy(q, hdr->name, hdr->name_size);
        q += hdr->name_size;
        q = put_varint(q, hdr->value ? static_cast<int64_t>(hdr->value_size) : -1);
        if (hdr->value && hdr->value_size) {
          std::memcpy(q, hdr->value, hdr->value_size);
          q += hdr->value_size;
        }
      }
    }
    // The bytes were stored without further checks, so the computed size is verified before the
    // commit makes them part of the buffer.
    RAVLIN_ASSERT(w.rk, static_cast<size_t>(q - reinterpret_cast<uint8_t *>(room)) == sz_len + Length);
    kes_buf_write_commit(&w.rkbuf->buf, sz_len + Length);
    return sz_len + Length;
  }

  // Ten bytes hold any 64-bit varint. Five hold 35 bits, enough for a 32-bit length after zigzag
  // has doubled it.
  uint8_t ts[10], od[10], kl_b[5], vl_b[5], hc[5];
  size_t sz_ts = varint_enc(ts, tsd);
  size_t sz_od = varint_enc(od, Offset);
  size_t sz_kl = varint_enc(kl_b, kl);
  size_t sz_vl = varint_enc(vl_b, vl);
  size_t sz_hc = varint_enc(hc, hcnt);
  // Length, Attributes, TimestampDelta, OffsetDelta, KeyLength in one write.
  uint8_t prefix[40];
  // The longest prefix is 10 + 1 + 10 + 10 + 5 = 36 bytes, which fits the 40 reserved.
  size_t n = varint_enc(prefix, static_cast<int64_t>(Length));
  prefix[n++] = 0;
  std::memcpy(prefix + n, ts, sz_ts);
  n += sz_ts;
  std::memcpy(prefix + n, od, sz_od);
  n += sz_od;
  std::memcpy(prefix + n, kl_b, sz_kl);
  n += sz_kl;
  ravlin_buf_write(w.rkbuf, prefix, n);
  if (m->key_len) ravlin_buf_write(w.rkbuf, m->key, m->key_len);
  ravlin_buf_write(w.rkbuf, vl_b, sz_vl);
  // No free callback is passed: the message keeps its payload, and write_msgq moves the message
  // into the batch held by this same buffer.
  if (m->payload && m->len) write_payload(w, m->payload, m->len, nullptr);
  ravlin_buf_write(w.rkbuf, hc, sz_hc);
  if (hdrs) {
    const ravlin_header_t *hdr;
    int i;
    KES_LIST_FOREACH(hdr, &hdrs->hdrs, i) {
      uint8_t tmp[5];
      // varint_enc fills tmp while the arguments are evaluated, so the bytes are there before the
      // write starts. tmp is then reused for the value length.
      ravlin_buf_write(w.rkbuf, tmp, varint_enc(tmp, static_cast<int64_t>(hdr->name_size)));
      ravlin_buf_write(w.rkbuf, hdr->name, hdr->name_size);
      ravlin_buf_write(w.rkbuf, tmp, varint_enc(tmp, hdr->value ? static_cast<int64_t>(hdr->value_size) : -1));
      if (hdr->value && hdr->value_size) ravlin_buf_write(w.rkbuf, hdr->value, hdr->value_size);
    }
  }
  return Length + sz_len;
}

// Single entry to the encoders, for queued messages and for the wrapper around compressed v0 and
// v1 sets. attributes and free_cb have no effect in v2, where the codec is stored in the batch
// header.
size_t write_msg(Writer &w, const ravlin_msg_t *rkm, int64_t Offset, int8_t attributes, void (*free_cb)(void *)) {
  size_t before = kes_buf_len(&w.rkbuf->buf);
  size_t r = w.MsgVersion == 2 ? write_msg_v2(w, rkm, Offset) : write_msg_v0_1(w, rkm, Offset, attributes, free_cb);
  // The returned size feeds the batch limit in write_msgq, so it is checked against what the
  // buffer really grew by.
  RAVLIN_ASSERT(w.rk, kes_buf_len(&w.rkbuf->buf) - before == r);
  RAVLIN_ASSERT(w.rk, r <= worst_case(w, rkm));
  return r;
}

// Lays down the 61-byte batch header. The producer id and epoch are final here; the length,
// checksum, attributes, timestamps, sequence and count are placeholders that finalize overwrites
// once the records are known.
void write_v2_header(Writer &w) {
  w.of_start = ravlin_buf_write_i64(w.rkbuf, 0); /* BaseOffset */
  ravlin_buf_write_i32(w.rkbuf, 0);              /* Length */
  ravlin_buf_write_i32(w.rkbuf, 0);              /* PartitionLeaderEpoch */
  ravlin_buf_write_i8(w.rkbuf, 2);               /* Magic */
  w.of_CRC = ravlin_buf_write_i32(w.rkbuf, 0);
  ravlin_buf_write_i16(w.rkbuf, 0); /* Attributes */
  ravlin_buf_write_i32(w.rkbuf, 0); /* LastOffsetDelta */
  ravlin_buf_write_i64(w.rkbuf, 0); /* BaseTimestamp */
  ravlin_buf_write_i64(w.rkbuf, 0); /* MaxTimestamp */
  ravlin_buf_write_i64(w.rkbuf, w.pid.id);
  ravlin_buf_write_i16(w.rkbuf, w.pid.epoch);
  ravlin_buf_write_i32(w.rkbuf, -1); /* BaseSequence */
  ravlin_buf_write_i32(w.rkbuf, 0);  /* RecordCount */
}

/* Moves messages from the queue into the batch and writes them. */
void write_msgq(Writer &w, ravlin_msgq_t *rkmq) {
  ravlin_msgbatch_t *batch = &w.rkbuf->u.Produce.batch;
  // The queue must not be empty, as the first message is read right away for the base timestamp.
  ravlin_msg_t *first = ravlin_msgq_first(rkmq);
  int64_t now = ravlin_clock();
  size_t max_size = static_cast<size_t>(w.rk->conf.message_max_bytes);
  // A standalone set is bound by message_max_bytes alone; batch_size applies only to requests.
  if (!w.standalone && static_cast<size_t>(w.rk->conf.batch_size) < max_size) max_size = static_cast<size_t>(w.rk->conf.batch_size);
  w.first_timestamp = first->rkm_timestamp;
  ravlin_msgbatch_set_first_msg(batch, first);
  const char *topic = ravlin_toppar_topic_name(w.rktp);
  int32_t partition = w.rktp->rktp_partition;
  int cnt = 0;
  size_t written = 0;
  int64_t bytes = 0;
  bool stats = w.rk->conf.statistics_interval_ms > 0 && w.rkb;
  // The messages taken are read in place and moved into the batch at once
  // at the end (the queue split before the first one left), not unlinked
  // one by one: their links are not written here.
  ravlin_msg_t *rkm = first;
  for (; rkm; rkm = rkm->rkm_next) {
    // A nonzero last_msgid marks a batch that must be rebuilt with the same range of messages. If
    // it is 30, message 31 ends the batch even when there is room for it.
    if (batch->last_msgid && rkm->rkm_u.producer.msgid > batch->last_msgid) {
      ravlin_dbg(w.rk, RAVLIN_DBG_MSG, "PRODUCE", "%s [%" PRId32 "]: Reconstructed MessageSet (%d message(s), %zu bytes, MsgIds %" PRIu64
                 "..%" PRIu64 ")", topic, partition, cnt, written, batch->first_msgid > 0 ? static_cast<uint64_t>(batch->first_msgid) : 0,
                 batch->last_msgid);
      break;
    }
    // The first message is exempt from the size limit, so one that is larger than batch_size still
    // goes out, alone. For later ones the worst case counts: with a limit of 1000 and 900 bytes
    // written, a message that may need 120 is left for the next batch. Sizes here are before
    // compression.
    if (cnt == w.msgcntmax || (cnt > 0 && written + worst_case(w, rkm) > max_size)) {
      ravlin_dbg(w.rk, RAVLIN_DBG_MSG, "PRODUCE", "%s [%" PRId32 "]: No more space in current MessageSet (%i message(s), %zu bytes)",
                 topic, partition, cnt, written);
      break;
    }
    // A message still backing off ends the batch instead of being skipped, since taking the ones
    // behind it would change their order. If it is the first, the batch stays empty.
    if (!w.standalone && rkm->rkm_u.producer.ts_backoff > now) break;
    ravlin_msg_prefetch(rkm->rkm_next, false);
    bytes += ravlin_msg_size(rkm);
    w.kv_total += rkm->rkm_rkmessage.len + rkm->rkm_rkmessage.key_len;
    if (stats) kes_avg_add(&w.rkb->avg_int_latency, now - rkm->rkm_u.producer.ts_enq);
    // Timestamps need not rise along the queue, so the highest is tracked instead of taking the
    // last.
    if (rkm->rkm_timestamp > w.max_timestamp) w.max_timestamp = rkm->rkm_timestamp;
    // cnt is the zero-based position in the batch and serves as the record's relative offset.
    written += write_msg(w, rkm, cnt, 0, nullptr);
    cnt++;
  }
  if (cnt > 0) {
    // rkm is the first message not taken. The split leaves the taken ones in rkmq and the
    // remainder in rest, so rkmq has to be moved into the batch before rest is put back into it.
    if (rkm) {
      ravlin_msgq_t rest;
      ravlin_msgq_split(rkmq, &rest, rkm, cnt, bytes);
      ravlin_msgq_move(&batch->msgq, rkmq);
      ravlin_msgq_move(rkmq, &rest);
    } else {
      ravlin_msgq_move(&batch->msgq, rkmq);
    }
  }
  /* A batch that stayed empty (its first message still backing off) is no
   * failed reconstruction: nothing is sent and the retry waits. */
  if (batch->last_msgid && cnt > 0) {
    // A rebuilt batch must end exactly at the expected msgid. Ending anywhere else means that the
    // original range cannot be reproduced, which is raised as a fatal error.
    ravlin_msg_t *last = ravlin_msgq_last(&batch->msgq);
    if (!last || last->rkm_u.producer.msgid != batch->last_msgid) {
      ravlin_set_fatal_error(w.rk, RAVLIN_RESP_ERR__INCONSISTENT,
                             "Unable to reconstruct MessageSet (currently with %d message(s)) with msgid range %" PRIu64
                             "..%" PRIu64 ": last message added has msgid %" PRIu64 ": unable to guarantee consistency",
                             cnt, static_cast<uint64_t>(batch->first_msgid), batch->last_msgid,
                             last ? last->rkm_u.producer.msgid : 0);
      // The messages return to their queue in msgid order, not at its end, so that their sequence
      // is kept. finalize sends nothing for a batch whose queue is empty.
      ravlin_msgq_insert_msgq(rkmq, &batch->msgq, w.rktp->rktp_rkt->rkt_msg_order_cmp);
    }
  }
}

/* Compresses the messages; false leaves the batch uncompressed. */
bool compress(Writer &w) {
  // Only the records are compressed; the request fields and the v2 batch header before them stay
  // readable.
  size_t len = kes_buf_len(&w.rkbuf->buf) - w.of_first_msg;
  kes_slice_t slice;
  kes_slice_init(&slice, &w.rkbuf->buf, w.of_first_msg, len);
  void *out = nullptr;
  size_t outlen = 0;
  int level = w.rktp->rktp_rkt->rkt_conf.compression_level;
  ravlin_resp_err_t err;
  switch (w.codec) {
    case RAVLIN_COMPRESSION_GZIP:
      err = ravlin_gzip_compress(w.rkb, level, &slice, &out, &outlen);
      break;
    case RAVLIN_COMPRESSION_SNAPPY:
      err = ravlin_snappy_compress_slice(w.rkb, &slice, &out, &outlen);
      break;
    case RAVLIN_COMPRESSION_LZ4:
      err = ravlin_lz4_compress(w.rkb, w.MsgVersion >= 1, level, &slice, &out, &outlen);
      break;
    case RAVLIN_COMPRESSION_ZSTD:
      err = ravlin_zstd_compress(w.rkb, level, &slice, &out, &outlen);
      break;
    default:
      RAVLIN_CRASH(w.rk, "assert: !*\"unsupported codec\"");
  }
  if (err) return false;
  // Output that grew is dropped and the plain records are kept; output of equal size is still
  // used.
  if (outlen > len) {
    std::free(out);
    return false;
  }
  w.attributes = static_cast<int16_t>(w.attributes | w.codec);
  // Gives up the uncompressed records. The source slice points into them, so this comes after the
  // compressor has finished, and no path below returns false.
  kes_buf_write_seek(&w.rkbuf->buf, w.of_first_msg);
  if (w.MsgVersion == 2) {
    // In v2 the compressed block simply takes the place of the records, and the header in front
    // still gives their count. The buffer now owns the output and releases it with kes_free.
    ravlin_buf_push0(w.rkbuf, out, outlen, false, kes_free);
  } else {
    // v0 and v1 have no batch header, so the compressed set becomes the value of one outer message
    // whose attributes name the codec. write_payload either copies that value and frees it or
    // passes its ownership to the buffer.
    ravlin_msg_t wrapper{};
    wrapper.rkm_rkmessage.payload = out;
    wrapper.rkm_rkmessage.len = outlen;
    wrapper.rkm_timestamp = w.first_timestamp;
    write_msg(w, &wrapper, 0, static_cast<int8_t>(w.codec), kes_free);
  }
  return true;
}

/* Finishes the record data; false when the batch is empty. */
bool finalize(Writer &w) {
  ravlin_msgbatch_t *batch = &w.rkbuf->u.Produce.batch;
  int cnt = ravlin_msgq_len(&batch->msgq);
  if (cnt == 0) return false;
  size_t len = kes_buf_len(&w.rkbuf->buf) - w.of_first_msg;
  // Checked before compression, on what write_msgq produced. The extra 34 bytes equal the framing
  // of one v1 message: 8 + 4 + 14 + 8.
  RAVLIN_ASSERT(w.rk, len > 0 && len <= static_cast<size_t>(w.rk->conf.message_max_bytes) + (w.MsgVersion == 2 ? 0 : 34));
  w.rktp->rktp_c.tx_msgs.fetch_add(static_cast<uint64_t>(cnt), std::memory_order_relaxed);
  w.rktp->rktp_c.tx_msg_bytes.fetch_add(w.kv_total, std::memory_order_relaxed);
  batch->pid = w.pid;

  // Failed compression is no error: the records are still in place and go out plain. Clearing the
  // codec also makes the log line in the caller say so.
  if (w.codec && !compress(w)) w.codec = 0;
  len = kes_buf_len(&w.rkbuf->buf) - w.of_first_msg;

  if (w.MsgVersion == 2) {
    w.MessageSetSize = RAVLIN_MSGSET_V2_HDR_SIZE + len;
    if (w.rk->conf.transactional_id) w.attributes = static_cast<int16_t>(w.attributes | RAVLIN_MSGSET_V2_ATTR_TRANSACTIONAL);
    // Length does not count the 8-byte BaseOffset or itself. With 100 bytes of records the set is
    // 161 bytes and Length is 149.
    ravlin_buf_update_i32(w.rkbuf, w.of_start + RAVLIN_MSGSET_V2_OF_Length, static_cast<int32_t>(w.MessageSetSize - 12));
    ravlin_buf_update_i16(w.rkbuf, w.of_start + RAVLIN_MSGSET_V2_OF_Attributes, w.attributes);
    // The offset of the last record relative to the first, so 5 messages give 4.
    ravlin_buf_update_i32(w.rkbuf, w.of_start + RAVLIN_MSGSET_V2_OF_LastOffsetDelta, cnt - 1);
    ravlin_buf_update_i64(w.rkbuf, w.of_start + RAVLIN_MSGSET_V2_OF_BaseTimestamp, w.first_timestamp);
    ravlin_buf_update_i64(w.rkbuf, w.of_start + RAVLIN_MSGSET_V2_OF_MaxTimestamp, w.max_timestamp);
    ravlin_buf_update_i32(w.rkbuf, w.of_start + RAVLIN_MSGSET_V2_OF_BaseSequence, batch->first_seq);
    ravlin_buf_update_i32(w.rkbuf, w.of_start + RAVLIN_MSGSET_V2_OF_RecordCount, cnt);
    kes_slice_t slice;
    // The checksum starts right behind its own field, at Attributes, and runs to the end of the
    // records. The header updates above must therefore all be done by now.
    size_t crc_from = w.of_CRC + 4;
    kes_slice_init(&slice, &w.rkbuf->buf, crc_from, kes_buf_len(&w.rkbuf->buf) - crc_from);
    uint32_t crc = kes_slice_crc32c(&slice);
    ravlin_buf_update_i32(w.rkbuf, w.of_CRC, static_cast<int32_t>(crc));
  } else {
    w.MessageSetSize = len;
  }
  // A standalone set has no request around it and so no size field. of_MessageSetSize is still 0
  // there, and patching it would overwrite the start of the set.
  if (w.standalone) return true;

  // MessageSetSize: 5 bytes reserved in flexible versions (sizes from
  // 268,435,455 need them all), the unused ones removed.
  if (w.flexver) {
    uint8_t tmp[10];
    // The field holds the size plus one as a plain unsigned varint, without zigzag. A size of 161
    // is stored as 162, which gives A2 01, and the 3 spare bytes are erased.
    uint64_t v = w.MessageSetSize + 1;
    size_t n = 0;
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      tmp[n++] = static_cast<uint8_t>(b | (v ? 0x80 : 0));
    } while (v);
    RAVLIN_ASSERT(w.rk, n <= 5);
    kes_buf_write_update(&w.rkbuf->buf, w.of_MessageSetSize, tmp, n);
    // Erasing moves everything behind it, which makes of_start, of_CRC and of_first_msg stale. It
    // must come after the last use of those offsets.
    if (n < 5) kes_buf_erase(&w.rkbuf->buf, w.of_MessageSetSize + n, 5 - n);
    ravlin_buf_write_tags(w.rkbuf); /* partition */
    ravlin_buf_write_tags(w.rkbuf); /* topic */
  } else {
    ravlin_buf_update_i32(w.rkbuf, w.of_MessageSetSize, static_cast<int32_t>(w.MessageSetSize));
  }
  return true;
}

}  // namespace

// Returns a finished request that owns the messages taken from rkmq, or null when the queue is
// empty, no request version fits, or no message could be taken.
ravlin_buf_t *ravlin_msgset_create_ProduceRequest(ravlin_broker_t *rkb, ravlin_toppar_t *rktp, ravlin_msgq_t *rkmq,
                                                  ravlin_pid_t pid, uint64_t epoch_base_msgid, size_t *MessageSetSizep) {
  if (ravlin_msgq_len(rkmq) == 0) return nullptr;
  ravlin_t *rk = rkb->rk;
  ravlin_topic_t *rkt = rktp->rktp_rkt;
  Writer w;
  w.rkb = rkb;
  w.rktp = rktp;
  w.rk = rk;
  w.pid = pid;
  w.epoch_base_msgid = epoch_base_msgid;
  w.msgcntmax = ravlin_msgq_len(rkmq) < rk->conf.batch_num_messages ? ravlin_msgq_len(rkmq) : rk->conf.batch_num_messages;

  int16_t min_ApiVersion;
  select_MsgVersion(w, &min_ApiVersion);
  w.codec = rkt->rkt_conf.compression_codec;
  if (w.codec && !codec_supported(w, &min_ApiVersion)) {
    // The notice appears at most once a day per broker, the interval being in microseconds; in
    // between, the same text goes to the debug log.
    if (kes_interval(&rkb->unsupported_compression_intvl, 86400LL * 1000 * 1000, ravlin_clock()) > 0)
      ravlin_rkb_log(rkb, RAVLIN_LOG_NOTICE, "COMPRESSION", "%.*s [%" PRId32 "]: Broker does not support compression type %s: not compressing batch",
                     rkt->rkt_topic->len, rkt->rkt_topic->str, rktp->rktp_partition, ravlin_compression2str(w.codec));
    else
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "PRODUCE", "%.*s [%" PRId32 "]: Broker does not support compression type %s: not compressing batch",
                     rkt->rkt_topic->len, rkt->rkt_topic->str, rktp->rktp_partition, ravlin_compression2str(w.codec));
    w.codec = 0;
  }
  int feats = 0;
  w.ApiVersion = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_Produce, min_ApiVersion, RAVLIN_PRODUCE_API_MAX, &feats);
  if (w.ApiVersion == -1) {
    ravlin_rkb_log(rkb, RAVLIN_LOG_ERR, "PRODUCE", "%.*s [%" PRId32 "]: No viable ProduceRequest ApiVersions (v%d..%d) supported by broker: unable to produce",
                   rkt->rkt_topic->len, rkt->rkt_topic->str, rktp->rktp_partition, min_ApiVersion, RAVLIN_PRODUCE_API_MAX);
    // Nothing has been moved or allocated yet, so the messages simply stay queued. The head gets a
    // 5 second backoff, in microseconds.
    ravlin_msgq_first(rkmq)->rkm_u.producer.ts_backoff = ravlin_clock() + 5 * 1000 * 1000;
    return nullptr;
  }
  w.flexver = w.ApiVersion >= 9;

  size_t worst = w.MsgVersion == 0 ? RAVLIN_MESSAGE_V0_OVERHEAD
                 : w.MsgVersion == 1 ? RAVLIN_MESSAGE_V1_OVERHEAD : RAVLIN_MESSAGE_V2_MAX_OVERHEAD;
  // The 65 is the 61-byte batch header plus the 4-byte set size; older formats need just the size.
  size_t hdr = (w.ApiVersion >= 3 ? 2 + (rk->transactional_id ? static_cast<size_t>(rk->transactional_id->len) : 0) : 0) +
               24 + static_cast<size_t>(rkt->rkt_topic->len) + (w.MsgVersion == 2 ? 65 : 4);
  size_t body = 0;
  if (rk->conf.message_copy_max_bytes > 0) {
    // Only values up to the copy limit land in this memory. With 100 messages, a limit of 1000 and
    // 50,000 queued bytes, the smaller figure of 50,000 is used.
    size_t copy = static_cast<size_t>(w.msgcntmax) * static_cast<size_t>(rk->conf.message_copy_max_bytes);
    size_t qbytes = static_cast<size_t>(ravlin_msgq_size(rkmq));
    body = qbytes < copy ? qbytes : copy;
  }
  size_t size = hdr + body + static_cast<size_t>(w.msgcntmax) * worst;
  if (size > static_cast<size_t>(rk->conf.message_max_bytes)) size = static_cast<size_t>(rk->conf.message_max_bytes);
  // The segment estimate, for segment headers kept in the buffer's first
  // block: the records go into one allocation (below), so only payloads
  // referenced in place (beyond message.copy.max.bytes) add segments, at
  // most one per such payload of the batch.
  size_t seg_est = static_cast<size_t>(w.msgcntmax) / 2 + 10;
  // At least 1, because it is a divisor below. With both limits at 1,000,000 and a copy limit of
  // 65,535 the bound is 15 + 10 = 25 segments, where 10,000 messages alone would suggest 5010.
  size_t copy_max = rk->conf.message_copy_max_bytes > 0 ? static_cast<size_t>(rk->conf.message_copy_max_bytes) : 1;
  size_t refs_max = std::min(rk->conf.message_max_bytes, rk->conf.batch_size) / copy_max + 10;
  if (seg_est > refs_max) seg_est = refs_max;
  w.rkbuf = ravlin_buf_new_request0(rkb, RAVLINP_Produce, static_cast<int>(seg_est), size, w.flexver);
  ravlin_buf_ApiVersion_set(w.rkbuf, w.ApiVersion, w.features);

  if (w.ApiVersion >= 3) ravlin_buf_write_kstr(w.rkbuf, rk->transactional_id);
  ravlin_buf_write_i16(w.rkbuf, static_cast<int16_t>(rkt->rkt_conf.request_required_acks));
  ravlin_buf_write_i32(w.rkbuf, rkt->rkt_conf.request_timeout_ms);
  ravlin_buf_write_arraycnt(w.rkbuf, 1);
  ravlin_buf_write_kstr(w.rkbuf, rkt->rkt_topic);
  ravlin_buf_write_arraycnt(w.rkbuf, 1);
  ravlin_buf_write_i32(w.rkbuf, rktp->rktp_partition);
  w.of_MessageSetSize = kes_buf_len(&w.rkbuf->buf);
  // Reserves the size field, which finalize fills in. Its width must match the branch taken there:
  // 5 bytes for flexible versions, otherwise 4.
  ravlin_buf_write(w.rkbuf, "\0\0\0\0\0", w.flexver ? 5 : 4);
  if (w.MsgVersion == 2) write_v2_header(w);

  w.of_first_msg = kes_buf_len(&w.rkbuf->buf);
  // One contiguous allocation (carved from the buffer's initial block) for
  // the records: the writer then puts each record in place in one piece,
  // rather than across the small growing allocations the header went into.
  size_t batch_max = static_cast<size_t>(std::min(rk->conf.message_max_bytes, rk->conf.batch_size));
  // write_msgq takes the first message even when it exceeds the batch limit, so the allocation
  // considers that message's worst case too.
  size_t first_max = worst_case(w, ravlin_msgq_first(rkmq));
  size_t records = std::min(size, std::max(batch_max, first_max) + 16);
  kes_buf_write_ensure_contig(&w.rkbuf->buf, records);
  ravlin_msgbatch_init(&w.rkbuf->u.Produce.batch, rktp, pid, epoch_base_msgid);
  write_msgq(w, rkmq);
  // Happens for instance when the first message is still backing off; it was never moved, so it
  // remains in rkmq.
  if (!finalize(w)) {
    ravlin_buf_destroy(w.rkbuf);
    return nullptr;
  }
  *MessageSetSizep = w.MessageSetSize;
  ravlin_msgbatch_t *batch = &w.rkbuf->u.Produce.batch;
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "PRODUCE", "%s [%" PRId32 "]: Produce MessageSet with %i message(s) (%zu bytes, ApiVersion %d, MsgVersion %d, MsgId %" PRIu64
                 ", BaseSeq %" PRId32 ", %s, %s)", rkt->rkt_topic->str, rktp->rktp_partition, ravlin_msgq_len(&batch->msgq),
                 w.MessageSetSize, w.ApiVersion, w.MsgVersion, static_cast<uint64_t>(batch->first_msgid), batch->first_seq,
                 ravlin_pid2str(pid), w.codec ? ravlin_compression2str(w.codec) : "uncompressed");
  ravlin_msgbatch_ready_produce(batch);
  return w.rkbuf;
}

// Writes a bare message set with no request fields in front. Version and codec are used as given,
// without asking what a broker supports, and neither the message count limit nor retry backoff
// applies.
ravlin_buf_t *ravlin_msgset_write_standalone(ravlin_t *rk, ravlin_toppar_t *rktp, ravlin_msgq_t *rkmq, int msg_version,
                                             int codec, ravlin_pid_t pid, uint64_t epoch_base_msgid, size_t *sizep) {
  Writer w;
  w.rk = rk;
  w.rkb = ravlin_broker_internal(rk);
  w.rktp = rktp;
  w.pid = pid;
  w.epoch_base_msgid = epoch_base_msgid;
  w.MsgVersion = msg_version;
  w.codec = codec;
  w.standalone = true;
  w.msgcntmax = INT_MAX;
  w.rkbuf = ravlin_buf_new0(8, 1024, 0);
  w.rkbuf->reqhdr.ApiKey = RAVLINP_Produce;
  if (msg_version == 2) write_v2_header(w);
  w.of_first_msg = kes_buf_len(&w.rkbuf->buf);
  ravlin_msgbatch_init(&w.rkbuf->u.Produce.batch, rktp, pid, epoch_base_msgid);
  write_msgq(w, rkmq);
  bool ok = finalize(w);
  // The broker is used for statistics and by the compressors, so it is released only after
  // finalize.
  if (w.rkb) ravlin_broker_destroy(w.rkb);
  if (!ok) {
    ravlin_buf_destroy(w.rkbuf);
    return nullptr;
  }
  *sizep = w.MessageSetSize;
  return w.rkbuf;
}
