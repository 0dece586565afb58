// The message-set reader: one partition's fetched record data (MessageSet
// versions 0 and 1, RecordBatch version 2, in any mix, compressed or not)
// into FETCH ops, control ops and consumer errors on the partition's fetch
// queue, with aborted transactions hidden under read_committed. Keys, values
// and headers are referenced in place in the response (or decompressed)
// buffer, which each message holds a reference on.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "msgset/ravlin_compression.h"
#include "msgset/ravlin_msgset.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

/* ------------------------------------------------------------------------ */
/* Aborted transactions of one partition in one Fetch response */

struct ravlin_aborted_txns_s {
  // One producer's aborted transactions, by the offset each starts at. idx moves forward as abort
  // markers are read, so offsets[idx] is the start of the earliest aborted transaction whose
  // marker has not been met.
  struct Producer {
    std::vector<int64_t> offsets; /* first offsets, ascending after sort */
    size_t idx = 0;               /* the next one not yet passed */
  };
  int32_t txn_cnt = 0;
  std::map<int64_t, Producer> producers;
};

ravlin_aborted_txns_t *ravlin_aborted_txns_new(int32_t txn_cnt) {
  auto *a = new ravlin_aborted_txns_s();
  a->txn_cnt = txn_cnt;
  return a;
}

void ravlin_aborted_txns_add(ravlin_aborted_txns_t *aborted_txns, int64_t pid, int64_t first_offset) {
  auto [it, inserted] = aborted_txns->producers.try_emplace(pid);
  if (inserted && aborted_txns->txn_cnt > 0) it->second.offsets.reserve(static_cast<size_t>(aborted_txns->txn_cnt));
  it->second.offsets.push_back(first_offset);
}

// Must run after the last add and before the first lookup: ravlin_aborted_txns_next_offset walks
// each list in order and relies on it ascending.
void ravlin_aborted_txns_sort(ravlin_aborted_txns_t *aborted_txns) {
  for (auto &[pid, p] : aborted_txns->producers) std::sort(p.offsets.begin(), p.offsets.end());
}

// Returns the start of the producer's next aborted transaction, or -1 when the producer has none
// left or the next one starts after max_offset. With offsets 10 and 50, an abort marker at 30
// returns 10 and steps on; a second marker at 40 gets -1, as 50 lies beyond it.
int64_t ravlin_aborted_txns_next_offset(ravlin_aborted_txns_t *aborted_txns, int64_t pid, bool increment_idx,
                                        int64_t max_offset) {
  auto it = aborted_txns->producers.find(pid);
  if (it == aborted_txns->producers.end()) return -1;
  auto &p = it->second;
  if (p.idx >= p.offsets.size()) return -1;
  int64_t off = p.offsets[p.idx];
  if (off > max_offset) return -1;
  if (increment_idx) p.idx++;
  return off;
}

void ravlin_aborted_txns_destroy(ravlin_aborted_txns_t *aborted_txns) { delete aborted_txns; }

/* ------------------------------------------------------------------------ */
/* The reader */

namespace {

/* Offset arithmetic on broker-given values, saturating instead of
 * overflowing: no real offset comes near the ends of int64. */
int64_t off_add(int64_t a, int64_t b) {
  int64_t r;
  // An overflow can go just the way b points, so b's sign picks the end to stop at.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

constexpr const char *kTruncated = "truncated response from broker (ok)";

/* The header of the v2 batch being read. */
struct V2Hdr {
  int64_t BaseOffset;
  int32_t Length;
  int32_t PartitionLeaderEpoch;
  int8_t MagicByte;
  int32_t Crc;
  int16_t Attributes;
  // Added to BaseOffset it gives the last offset the batch covers, even when that record is no
  // longer in it.
  int32_t LastOffsetDelta;
  int64_t BaseTimestamp;
  int64_t MaxTimestamp;
  int64_t Pid;
  int16_t ProducerEpoch;
  int32_t BaseSequence;
  int32_t RecordCount;
};

// State of one pass over one buffer. The set inside a compressed v0 or v1 message gets a Reader of
// its own, whose parent queue is the outer one's private queue, while a compressed v2 batch reuses
// the same Reader with rkbuf swapped.
struct Reader {
  ravlin_buf_t *rkbuf;
  ravlin_broker_t *rkb;
  int32_t broker_id;
  ravlin_toppar_t *rktp;
  int32_t tver_version;
  ravlin_q_t *rkq;     /* private */
  ravlin_q_t *par_rkq; /* where the ops go at the end */
  ravlin_aborted_txns_t *aborted_txns;
  int32_t leader_epoch = -1;
  int msgcnt = 0;
  int64_t msg_bytes = 0;
  int ctrl_cnt = 0;
  int aborted_cnt = 0;
  int compression = 0;
  // One past the last offset of the v2 batches read so far, including batches that yielded no
  // message; 0 when there were none.
  int64_t next_fetch_offset = 0;
  // Set for the set inside a compressed v1 message, whose offsets are relative until
  // convert_relative shifts them so that the last equals outer_offset.
  bool relative_offsets = false;
  int64_t outer_offset = 0;
  bool has_logapptime = false;
  int64_t logapptime = 0;
  const char *srcname = "";
  // Points at a local of reader_v2 and is nullptr outside the reading of a batch's records.
  const V2Hdr *v2_hdr = nullptr;
  ravlin_op_block_t *op_block = nullptr; /* where the current record batch's ops come from */
  const ravlin_buf_t *op_block_rkbuf = nullptr; /* the buffer op_block holds */
  int64_t block_records = 0;             /* records of the batch not yet given an op from a block */
};

ravlin_t *rk_of(const Reader &r) { return r.rktp->rktp_rkt->rkt_rk; }
int64_t fetch_offset(const Reader &r) { return r.rktp->rktp_offsets.fetch_pos.offset; }
const char *topic_of(const Reader &r) { return ravlin_toppar_topic_name(r.rktp); }

// Ops are collected on a private queue and moved to par_rkq in one step by reader_run. The serve
// callback and its opaque are copied under the parent's lock so that they belong together.
void reader_init(Reader &r, ravlin_buf_t *rkbuf, ravlin_toppar_t *rktp, int32_t tver_version,
                 ravlin_aborted_txns_t *aborted_txns, ravlin_q_t *par_rkq) {
  r.rkbuf = rkbuf;
  r.rkb = rkbuf->rkb;
  r.broker_id = r.rkb ? ravlin_broker_id(r.rkb) : -1;
  r.rktp = rktp;
  r.tver_version = tver_version;
  r.aborted_txns = aborted_txns;
  r.par_rkq = par_rkq;
  r.rkq = ravlin_q_new(rk_of(r));
  // Ops behave as if put on the fetch queue itself.
  if (par_rkq) {
    std::lock_guard lk(par_rkq->lock);
    r.rkq->serve = par_rkq->serve;
    r.rkq->opaque = par_rkq->opaque;
  }
}

void partial(Reader &r) {
  if (r.rkb) r.rkb->c.rx_partial++;
}

void consumer_err(Reader &r, ravlin_resp_err_t err, int64_t offset, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void consumer_err(Reader &r, ravlin_resp_err_t err, int64_t offset, const char *fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  ravlin_consumer_err(r.rkq, r.broker_id, err, r.tver_version, nullptr, r.rktp, offset, "%s", buf);
}

/* A contiguous run of n bytes at the read position, consumed; nullptr (and
 * the buffer's underflow) when they are not there. */
const char *read_contig(Reader &r, size_t n) {
  if (r.rkbuf->err) return nullptr;
  if (ravlin_buf_read_remain(r.rkbuf) < n) {
    ravlin_buf_skip(r.rkbuf, n); /* sets the underflow */
    return nullptr;
  }
  // For n of 0 the pointer may be nullptr without an error, which is why the callers test the
  // length as well.
  const void *p = kes_slice_ensure_contig(&r.rkbuf->reader, n);
  if (!p && n > 0) {
    ravlin_buf_parse_fail(r.rkbuf, "%zu bytes of record data are not contiguous", n);
    return nullptr;
  }
  return static_cast<const char *>(p);
}

/* An int32 (v0/v1) length-prefixed byte string referenced in place. */
bool read_bytes32(Reader &r, const char **p, int32_t *len) {
  if (!ravlin_buf_read_i32(r.rkbuf, len)) return false;
  // -1 stands for a null string and 0 for an empty one; both succeed, and anything lower is
  // refused.
  if (*len < -1) {
    ravlin_buf_parse_fail(r.rkbuf, "invalid length %" PRId32, *len);
    return false;
  }
  *p = nullptr;
  if (*len == -1) return true;
  *p = read_contig(r, static_cast<size_t>(*len));
  return *len == 0 || *p != nullptr;
}

/* A varint length-prefixed byte string referenced in place. */
bool read_varbytes(Reader &r, const char **p, int64_t *len) {
  if (!ravlin_buf_read_varint(r.rkbuf, len)) return false;
  if (*len < -1 || *len > INT32_MAX) {
    ravlin_buf_parse_fail(r.rkbuf, "invalid length %" PRId64, *len);
    return false;
  }
  *p = nullptr;
  if (*len == -1) return true;
  *p = read_contig(r, static_cast<size_t>(*len));
  return *len == 0 || *p != nullptr;
}

/* Ops per block: a block stays below the allocator's threshold for mapping
 * fresh pages (whose first touch costs a page fault each). */
constexpr int64_t kBlockOps = RAVLIN_OP_BLOCK_MAX;

void enq_fetch(Reader &r, int64_t offset, const char *key, int64_t key_len, const char *val, int64_t val_len,
               int64_t timestamp, ravlin_timestamp_type_t tstype, const char *hdrs, size_t hdrs_len, bool v2) {
  // A full block is closed and a new one made for the records still expected, at most kBlockOps of
  // them. Once block_records is 0 no new block is made, so when the current one is full, further
  // records get their ops the general way.
  if (r.block_records > 0 && !ravlin_op_block_room(r.op_block)) {
    ravlin_op_block_done(r.op_block);
    r.op_block = ravlin_op_block_new(static_cast<int32_t>(std::min(r.block_records, kBlockOps)), r.rktp, r.rkbuf);
    r.op_block_rkbuf = r.rkbuf;
  }
  if (r.block_records > 0) r.block_records--;
  size_t klen = key_len > 0 ? static_cast<size_t>(key_len) : 0;
  size_t vlen = val_len > 0 ? static_cast<size_t>(val_len) : 0;
  // A block's op made in one pass; any other op the general way.
  ravlin_op_t *rko = nullptr;
  // A block holds the buffer it was made with, so it serves just while that same buffer is being
  // read.
  if (r.op_block && r.op_block_rkbuf == r.rkbuf)
    rko = ravlin_op_block_take_fetch(r.op_block, r.tver_version, offset, r.leader_epoch, klen, key, vlen, val,
                                     r.broker_id, timestamp, tstype, v2 ? hdrs : nullptr,
                                     v2 ? static_cast<int32_t>(hdrs_len) : -1);
  if (!rko) {
    ravlin_msg_t *rkm;
    rko = ravlin_op_new_fetch_msg(&rkm, r.rktp, r.tver_version, r.rkbuf, offset, r.leader_epoch, klen, key, vlen,
                                  val, r.op_block);
    rkm->rkm_broker_id = r.broker_id;
    rkm->rkm_timestamp = timestamp;
    rkm->rkm_tstype = tstype;
    if (v2) {
      rkm->rkm_u.consumer.binhdrs.data = hdrs;
      rkm->rkm_u.consumer.binhdrs.len = static_cast<int32_t>(hdrs_len);
    }
  }
  ravlin_q_enq_private(r.rkq, rko);
  r.msgcnt++;
  r.msg_bytes += (key_len > 0 ? key_len : 0) + (val_len > 0 ? val_len : 0);
}

ravlin_resp_err_t reader_run(Reader &r);
ravlin_resp_err_t reader_msgs_v2(Reader &r);

// Inflates the payload into a buffer of its own and reads the records from it, adding the results
// to r. A failed decompression queues a consumer error at Offset and returns the code, which ends
// reader_run's loop.
ravlin_resp_err_t reader_decompress(Reader &r, int MsgVersion, int Attributes, int64_t Timestamp, int64_t Offset,
                                    const char *data, size_t datalen) {
  int codec = Attributes & RAVLIN_MSG_ATTR_COMPRESSION_MASK;
  ravlin_t *rk = rk_of(r);
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
  void *out = nullptr;
  size_t outlen = 0;
  size_t cap = ravlin_decompress_max(r.rkb);
  r.compression = codec;
  switch (codec) {
    case RAVLIN_COMPRESSION_GZIP: {
      uint64_t declen = 0;
      bool too_large = false;
      out = kes_gz_decompress(data, static_cast<int>(std::min<size_t>(datalen, INT_MAX)), &declen, cap, &too_large);
      if (!out) {
        err = RAVLIN_RESP_ERR__BAD_COMPRESSION;
        if (too_large)
          ravlin_dbg(rk, RAVLIN_DBG_MSG, "GZIP",
                     "Unable to decompress Gzip message at offset %" PRId64 " of %zu bytes: output would exceed "
                     "receive.message.max.bytes (%zu)",
                     Offset, datalen, cap);
        else
          ravlin_dbg(rk, RAVLIN_DBG_MSG, "GZIP",
                     "Failed to decompress Gzip message at offset %" PRId64 " of %zu bytes: ignoring message", Offset,
                     datalen);
      }
      outlen = static_cast<size_t>(declen);
      break;
    }
    case RAVLIN_COMPRESSION_SNAPPY: {
      char errstr[256] = "";
      // The framed form is tested first, as its 16-byte header is not part of a raw block and has
      // to be stepped over.
      if (ravlin_snappy_java_framed(data, datalen)) {
        out = ravlin_snappy_java_uncompress(data + 16, datalen - 16, &outlen, cap, errstr, sizeof errstr);
        if (!out)
          ravlin_dbg(rk, RAVLIN_DBG_MSG, "SNAPPY",
                     "%s [%" PRId32 "]: Snappy decompression for message at offset %" PRId64
                     " failed: %s: ignoring message",
                     topic_of(r), r.rktp->rktp_partition, Offset, errstr);
      } else if (size_t declared; !ravlin_snappy_uncompressed_length(data, datalen, &declared)) {
        ravlin_dbg(rk, RAVLIN_DBG_MSG, "SNAPPY",
                   "Failed to get length of Snappy compressed payload for message at offset %" PRId64
                   " (%zu bytes): ignoring message",
                   Offset, datalen);
      } else {
        out = ravlin_snappy_uncompress(data, datalen, &outlen, cap, errstr, sizeof errstr);
        if (!out)
          ravlin_dbg(rk, RAVLIN_DBG_MSG, "SNAPPY",
                     "Failed to decompress Snappy payload for message at offset %" PRId64
                     " (%zu bytes): %s: ignoring message",
                     Offset, datalen, errstr);
      }
      if (!out) err = RAVLIN_RESP_ERR__BAD_COMPRESSION;
      break;
    }
    case RAVLIN_COMPRESSION_LZ4:
      // Version 0 messages carry the legacy header checksum, which the decompressor rewrites
      // inside data. The order matters: reader_msg_v0_1 has by then computed the message's CRC
      // over the original bytes.
      err = ravlin_lz4_decompress(r.rkb, MsgVersion >= 1, Offset, const_cast<char *>(data), datalen, &out, &outlen);
      break;
    case RAVLIN_COMPRESSION_ZSTD:
      err = ravlin_zstd_decompress(r.rkb, const_cast<char *>(data), datalen, &out, &outlen);
      break;
    default:
      ravlin_dbg(rk, RAVLIN_DBG_MSG, "CODEC",
                 "%s [%" PRId32 "]: Message at offset %" PRId64 " with unsupported compression codec 0x%x: message "
                 "ignored",
                 topic_of(r), r.rktp->rktp_partition, Offset, codec);
      err = RAVLIN_RESP_ERR__NOT_IMPLEMENTED;
      break;
  }
  if (err) {
    std::free(out);
    consumer_err(r, err, Offset, "Decompression (codec 0x%x) of message at %" PRIu64 " of %zu bytes failed: %s", codec,
                 static_cast<uint64_t>(Offset), datalen, ravlin_err2str(err));
    return err;
  }

  // The new buffer takes over out and releases it with free. Messages referring to it keep it
  // alive after the destroy below drops this function's own reference.
  ravlin_buf_t *rkbufz = ravlin_buf_new_shadow(out, outlen, std::free);
  if (r.rkb) rkbufz->rkb = ravlin_broker_keep(r.rkb);
  rkbufz->reqhdr = r.rkbuf->reqhdr;
  rkbufz->parse_log_level = r.rkbuf->parse_log_level;
  rkbufz->uflow_hint = kTruncated;

  if (MsgVersion <= 1) {
    Reader inner;
    // The inner reader delivers into r's private queue, so its messages keep their place among the
    // outer ones. It gets no aborted list, as transactions exist just in v2 batches.
    reader_init(inner, rkbufz, r.rktp, r.tver_version, nullptr, r.rkq);
    inner.srcname = "compressed ";
    if (MsgVersion == 1) {
      // Inner v1 offsets count from the start of the set, and the wrapper's own offset is that of
      // the last inner message.
      inner.relative_offsets = true;
      inner.outer_offset = Offset;
      if (Attributes & RAVLIN_MSG_ATTR_LOG_APPEND_TIME) {
        inner.has_logapptime = true;
        inner.logapptime = Timestamp;
      }
    }
    err = reader_run(inner);
    r.msgcnt += inner.msgcnt;
    r.msg_bytes += inner.msg_bytes;
  } else {
    // A v2 batch is read by the same Reader, so header, queue and counters carry on. The original
    // buffer must be back in place before the temporary one is dropped, as reader_v2 goes on with
    // it.
    ravlin_buf_t *orig = r.rkbuf;
    r.rkbuf = rkbufz;
    err = reader_msgs_v2(r);
    r.rkbuf = orig;
  }
  ravlin_buf_destroy(rkbufz);
  return err;
}

// Reads one v0 or v1 message, which may be a wrapper around a compressed set. MessageSize counts
// from the Crc on: a v1 message with a 3-byte key and a 5-byte value has 14 + 4 + 3 + 4 + 5 = 30,
// and the next message starts at msg_start + 30.
ravlin_resp_err_t reader_msg_v0_1(Reader &r) {
  ravlin_buf_t *rkbuf = r.rkbuf;
  int64_t Offset;
  int32_t MessageSize;
  uint32_t Crc;
  int8_t MagicByte, Attributes;
  int64_t Timestamp = 0;
  if (!ravlin_buf_read_i64(rkbuf, &Offset) || !ravlin_buf_read_i32(rkbuf, &MessageSize)) goto fail;
  {
    size_t msg_start = ravlin_buf_read_pos(rkbuf);
    int32_t crc_i;
    if (!ravlin_buf_read_i32(rkbuf, &crc_i)) goto fail;
    Crc = static_cast<uint32_t>(crc_i);
    // Crc (4), Magic (1) and Attributes (1) are the least a message holds, and the subtractions of
    // 4 and 6 below rely on MessageSize being at least that.
    if (MessageSize < 6) {
      ravlin_buf_parse_fail(rkbuf, "Message at offset %" PRId64 " MessageSize %" PRId32 " < hdrsize %zu", Offset,
                            MessageSize, static_cast<size_t>(6));
      goto fail;
    }
    // Skipping beyond the end records the underflow, so that a message cut off at the end of the
    // response is told from a malformed one.
    if (ravlin_buf_read_remain(rkbuf) < static_cast<size_t>(MessageSize) - 4) {
      ravlin_buf_skip(rkbuf, static_cast<size_t>(MessageSize) - 4);
      goto fail;
    }
    kes_slice_t crc_slice;
    // The checksum covers everything after the Crc field, so the slice is copied before Magic is
    // read.
    kes_slice_narrow_copy_relative(&rkbuf->reader, &crc_slice, static_cast<size_t>(MessageSize) - 4);
    if (!ravlin_buf_read_i8(rkbuf, &MagicByte) || !ravlin_buf_read_i8(rkbuf, &Attributes)) goto fail;
    bool relative = false;
    if (MagicByte == 1) {
      if (!ravlin_buf_read_i64(rkbuf, &Timestamp)) goto fail;
      if (!(Attributes & RAVLIN_MSG_ATTR_COMPRESSION_MASK) && r.relative_offsets) relative = true;
    }
    const char *rel = relative ? "relative " : "";
    size_t hdrsize = MagicByte == 1 ? 14 : 6;
    if (static_cast<size_t>(MessageSize) < hdrsize) {
      ravlin_buf_parse_fail(rkbuf, "Message at %soffset %" PRId64 " MessageSize %" PRId32 " < hdrsize %zu", rel, Offset,
                            MessageSize, hdrsize);
      goto fail;
    }
    if (ravlin_buf_read_remain(rkbuf) < static_cast<size_t>(MessageSize) - hdrsize) {
      ravlin_buf_skip(rkbuf, static_cast<size_t>(MessageSize) - hdrsize);
      goto fail;
    }
    if (rk_of(r)->conf.check_crcs) {
      uint32_t calc = kes_slice_crc32(&crc_slice);
      if (calc != Crc) {
        consumer_err(r, RAVLIN_RESP_ERR__BAD_MSG, Offset,
                     "Message at %soffset %" PRId64 " (%" PRId32 " bytes) failed CRC32 check (original 0x%" PRIx32
                     " != calculated 0x%" PRIx32 ")",
                     rel, Offset, MessageSize, Crc, calc);
        // A damaged message costs just itself: its length is still used to reach the next one, and
        // the loop continues.
        ravlin_buf_skip_to(rkbuf, msg_start + static_cast<size_t>(MessageSize));
        if (r.rkb) r.rkb->c.rx_err++;
        return RAVLIN_RESP_ERR_NO_ERROR;
      }
    }
    const char *key, *val;
    int32_t key_len, val_len;
    if (!read_bytes32(r, &key, &key_len) || !read_bytes32(r, &val, &val_len)) goto fail;
    // The length prefixes could reach past the message into the next one while still inside the
    // buffer, so the end position is checked against MessageSize.
    if (ravlin_buf_read_pos(rkbuf) > msg_start + static_cast<size_t>(MessageSize)) {
      ravlin_buf_parse_fail(rkbuf, "Message at %soffset %" PRId64 ": key and value exceed MessageSize %" PRId32, rel,
                            Offset, MessageSize);
      goto fail;
    }
    ravlin_buf_skip_to(rkbuf, msg_start + static_cast<size_t>(MessageSize));
    // A fetch may return messages from before the wanted offset, as a compressed set is sent
    // whole. Relative offsets cannot be compared yet; convert_relative drops the early ones later.
    // A wrapper has the offset of its last inner message, so one below the position holds nothing
    // wanted.
    if (!relative && Offset < fetch_offset(r)) return RAVLIN_RESP_ERR_NO_ERROR;
    if (Attributes & RAVLIN_MSG_ATTR_COMPRESSION_MASK)
      return reader_decompress(r, MagicByte, Attributes, Timestamp, Offset, val,
                               val_len > 0 ? static_cast<size_t>(val_len) : 0);
    int64_t ts = 0;
    ravlin_timestamp_type_t tstype = RAVLIN_TIMESTAMP_NOT_AVAILABLE;
    if (r.has_logapptime) {
      ts = r.logapptime;
      tstype = RAVLIN_TIMESTAMP_LOG_APPEND_TIME;
    } else if (MagicByte == 1 && Timestamp) {
      ts = Timestamp;
      tstype = (Attributes & RAVLIN_MSG_ATTR_LOG_APPEND_TIME) ? RAVLIN_TIMESTAMP_LOG_APPEND_TIME
                                                               : RAVLIN_TIMESTAMP_CREATE_TIME;
    }
    enq_fetch(r, Offset, key, key_len, val, val_len, ts, tstype, nullptr, 0, false);
    return RAVLIN_RESP_ERR_NO_ERROR;
  }
fail:
  partial(r);
  return rkbuf->err ? rkbuf->err : RAVLIN_RESP_ERR__BAD_MSG;
}

// The general reader for one v2 record, used for control records and wherever
// reader_msgs_v2_contig stops. Each successful path leaves the read position at the record's end,
// so the caller can go straight on.
ravlin_resp_err_t reader_msg_v2(Reader &r) {
  ravlin_buf_t *rkbuf = r.rkbuf;
  const V2Hdr &h = *r.v2_hdr;
  ravlin_t *rk = rk_of(r);
  int64_t Length, TimestampDelta, OffsetDelta;
  int8_t Attributes;
  if (!ravlin_buf_read_varint(rkbuf, &Length)) goto fail;
  {
    if (Length < 0 || static_cast<uint64_t>(Length) > ravlin_buf_read_remain(rkbuf)) {
      // Asking for one byte more than is left forces the underflow state, whatever Length was.
      ravlin_buf_skip(rkbuf, ravlin_buf_read_remain(rkbuf) + 1);
      goto fail;
    }
    size_t end = ravlin_buf_read_pos(rkbuf) + static_cast<size_t>(Length);
    if (!ravlin_buf_read_i8(rkbuf, &Attributes) || !ravlin_buf_read_varint(rkbuf, &TimestampDelta) ||
        !ravlin_buf_read_varint(rkbuf, &OffsetDelta))
      goto fail;
    if (ravlin_buf_read_pos(rkbuf) > end) {
      ravlin_buf_parse_fail(rkbuf, "record header exceeds the record's Length %" PRId64, Length);
      goto fail;
    }
    int64_t offset = off_add(h.BaseOffset, OffsetDelta);
    // A batch can begin before the fetch position, so its early records are stepped over: with a
    // fetch position of 105 and BaseOffset 100, deltas 0 to 4 are skipped.
    if (offset < fetch_offset(r)) {
      ravlin_dbg(rk, RAVLIN_DBG_MSG, "MSG", "%s [%" PRId32 "]: Skip %s < fetch %s", topic_of(r),
                 r.rktp->rktp_partition, ravlin_fetch_pos2str(ravlin_fetch_pos_make(offset, r.leader_epoch, false)),
                 ravlin_fetch_pos2str(r.rktp->rktp_offsets.fetch_pos));
      if (!ravlin_buf_skip_to(rkbuf, end)) goto fail;
      return RAVLIN_RESP_ERR_NO_ERROR;
    }
    if (h.Attributes & RAVLIN_MSGSET_V2_ATTR_CONTROL) {
      int64_t key_len;
      int16_t Version, Type;
      const char *pos = ravlin_fetch_pos2str(ravlin_fetch_pos_make(offset, r.leader_epoch, false));
      if (!ravlin_buf_read_varint(rkbuf, &key_len)) goto fail;
      // The version alone takes 2 bytes and has to be read before the exact key size is known;
      // version 0 needs 4 bytes, version and type.
      if (key_len < 2) {
        ravlin_buf_parse_fail(rkbuf, "%s [%" PRId32 "]: Ctrl message at %s has invalid key size %" PRId64, topic_of(r),
                              r.rktp->rktp_partition, pos, key_len);
        goto fail;
      }
      if (!ravlin_buf_read_i16(rkbuf, &Version)) goto fail;
      if (Version != 0) {
        ravlin_dbg(rk, RAVLIN_DBG_MSG, "MSG", "%s [%" PRId32 "]: Skipping ctrl msg with unsupported version %d at %s",
                   topic_of(r), r.rktp->rktp_partition, Version, pos);
        if (!ravlin_buf_skip_to(rkbuf, end)) goto fail;
        return RAVLIN_RESP_ERR_NO_ERROR;
      }
      if (key_len != 4) {
        ravlin_buf_parse_fail(rkbuf, "%s [%" PRId32 "]: Ctrl message at %s has invalid key size %" PRId64, topic_of(r),
                              r.rktp->rktp_partition, pos, key_len);
        goto fail;
      }
      if (!ravlin_buf_read_i16(rkbuf, &Type) || !ravlin_buf_skip_to(rkbuf, end)) goto fail;
      switch (Type) {
        case 1: /* commit */
          break;
        case 0: /* abort */
          if (rk->conf.isolation_level != 1) break;
          // In the lookup below, the marker ends the producer's earliest open aborted transaction,
          // so the index steps on and later batches of that producer are compared with the next
          // one. The offset limit keeps a marker from using up a transaction that starts after it.
          if (!r.aborted_txns) {
            ravlin_dbg(rk, RAVLIN_DBG_MSG | RAVLIN_DBG_EOS, "TXN",
                       "%s [%" PRId32 "] received abort txn ctrl msg at %s for PID %" PRId64
                       ", but there are no known aborted transactions: ignoring",
                       topic_of(r), r.rktp->rktp_partition, pos, h.Pid);
          } else if (ravlin_aborted_txns_next_offset(r.aborted_txns, h.Pid, true, offset) == -1) {
            ravlin_dbg(rk, RAVLIN_DBG_MSG | RAVLIN_DBG_EOS, "TXN",
                       "%s [%" PRId32 "] received abort txn ctrl msg at %s for PID %" PRId64
                       ", but this offset is not listed as an aborted transaction: aborted transaction was possibly "
                       "empty: ignoring",
                       topic_of(r), r.rktp->rktp_partition, pos, h.Pid);
          }
          break;
        default:
          ravlin_dbg(rk, RAVLIN_DBG_MSG, "TXN", "%s [%" PRId32 "]: Unsupported ctrl message type %d at  %s: ignoring",
                     topic_of(r), r.rktp->rktp_partition, Type, pos);
          break;
      }
      ravlin_q_enq(r.rkq, ravlin_op_new_ctrl_msg(r.rktp, r.tver_version, rkbuf, offset, r.leader_epoch));
      r.msgcnt++;
      return RAVLIN_RESP_ERR_NO_ERROR;
    }
    const char *key, *val;
    int64_t key_len, val_len;
    if (!read_varbytes(r, &key, &key_len) || !read_varbytes(r, &val, &val_len)) goto fail;
    if (ravlin_buf_read_pos(rkbuf) > end) {
      ravlin_buf_parse_fail(rkbuf, "record key and value exceed the record's Length %" PRId64, Length);
      goto fail;
    }
    // What is left of the record after the value is its headers, passed on as raw bytes with their
    // count in front.
    size_t hdrs_len = end - ravlin_buf_read_pos(rkbuf);
    const char *hdrs = read_contig(r, hdrs_len);
    if (hdrs_len > 0 && !hdrs) goto fail;
    // Under log append time a record takes the batch's MaxTimestamp and its own delta is ignored.
    bool logapp = (h.Attributes & RAVLIN_MSG_ATTR_LOG_APPEND_TIME) || (Attributes & RAVLIN_MSG_ATTR_LOG_APPEND_TIME);
    enq_fetch(r, offset, key, key_len, val, val_len, logapp ? h.MaxTimestamp : off_add(h.BaseTimestamp, TimestampDelta),
              logapp ? RAVLIN_TIMESTAMP_LOG_APPEND_TIME : RAVLIN_TIMESTAMP_CREATE_TIME, hdrs, hdrs_len, true);
    return RAVLIN_RESP_ERR_NO_ERROR;
  }
fail:
  partial(r);
  return rkbuf->err ? rkbuf->err : RAVLIN_RESP_ERR__BAD_MSG;
}

/* A Kafka varint (zigzag) of at most 10 bytes in [*p, lim); false when it
 * does not end there. */
inline bool fast_varint(const unsigned char **p, const unsigned char *lim, int64_t *v) {
  // *p and *v are written just on success. Zigzag keeps the sign in the lowest bit: byte 0x04
  // gives 2 and 0x03 gives -2; the two bytes 0xac 0x02 join to 300 and give 150.
  const unsigned char *q = *p;
  // One or two bytes, as a small record's are, without the loop.
  if (q < lim && !(q[0] & 0x80)) [[likely]] {
    uint64_t num = q[0];
    *p = q + 1;
    *v = static_cast<int64_t>(num >> 1) ^ -static_cast<int64_t>(num & 1);
    return true;
  }
  if (q + 1 < lim && !(q[1] & 0x80)) {
    uint64_t num = (q[0] & 0x7fu) | (static_cast<uint64_t>(q[1]) << 7);
    *p = q + 2;
    *v = static_cast<int64_t>(num >> 1) ^ -static_cast<int64_t>(num & 1);
    return true;
  }
  uint64_t num = 0;
  for (unsigned shift = 0; shift < 70; shift += 7) {
    if (q >= lim) return false;
    unsigned char oct = *q++;
    num |= static_cast<uint64_t>(oct & 0x7f) << shift;
    if (!(oct & 0x80)) {
      *p = q;
      *v = static_cast<int64_t>(num >> 1) ^ -static_cast<int64_t>(num & 1);
      return true;
    }
  }
  return false;
}

/* The records of a data batch whose bytes are contiguous (an uncompressed
 * batch in one segment of the response, or a decompressed one), read
 * straight from memory. It stops at the first record that is not plainly
 * well formed or comes before the fetch position, which the general reader
 * then takes (with its checks and messages); returns the records read. */
int reader_msgs_v2_contig(Reader &r) {
  const V2Hdr &h = *r.v2_hdr;
  ravlin_buf_t *rkbuf = r.rkbuf;
  size_t remain = ravlin_buf_read_remain(rkbuf);
  if (rkbuf->err || remain == 0) return 0;
  // Working on a copy leaves the real read position alone until whole records have been taken.
  kes_slice_t probe = rkbuf->reader;
  auto *base = static_cast<const unsigned char *>(kes_slice_ensure_contig(&probe, remain));
  if (!base) return 0;
  const unsigned char *p = base, *lim = base + remain;
  const int64_t fetch = fetch_offset(r);
  const bool batch_logapp = h.Attributes & RAVLIN_MSG_ATTR_LOG_APPEND_TIME;
  int n = 0;
  while (p < lim) {
    const unsigned char *q = p;
    int64_t Length, TimestampDelta, OffsetDelta, key_len, val_len;
    // Length must be at least 1 because the Attributes byte is read next without a check of its
    // own.
    if (!fast_varint(&q, lim, &Length) || Length < 1 || Length > lim - q) break;
    const unsigned char *end = q + Length;
    int8_t Attributes = static_cast<int8_t>(*q++);
    // From here on the limit is end, not lim, so that no field can take bytes of the following
    // record.
    if (!fast_varint(&q, end, &TimestampDelta) || !fast_varint(&q, end, &OffsetDelta)) break;
    int64_t offset = off_add(h.BaseOffset, OffsetDelta);
    // Leaving the loop keeps p at the start of this record, so the general reader reads it again
    // from its first byte.
    if (offset < fetch) break;
    if (!fast_varint(&q, end, &key_len) || key_len < -1 || key_len > end - q) break;
    const unsigned char *key = key_len >= 0 ? q : nullptr;
    if (key_len > 0) q += key_len;
    if (!fast_varint(&q, end, &val_len) || val_len < -1 || val_len > end - q) break;
    const unsigned char *val = val_len >= 0 ? q : nullptr;
    if (val_len > 0) q += val_len;
    bool logapp = batch_logapp || (Attributes & RAVLIN_MSG_ATTR_LOG_APPEND_TIME);
    enq_fetch(r, offset, reinterpret_cast<const char *>(key), key_len, reinterpret_cast<const char *>(val), val_len,
              logapp ? h.MaxTimestamp : off_add(h.BaseTimestamp, TimestampDelta),
              logapp ? RAVLIN_TIMESTAMP_LOG_APPEND_TIME : RAVLIN_TIMESTAMP_CREATE_TIME,
              reinterpret_cast<const char *>(q), static_cast<size_t>(end - q), true);
    p = end;
    n++;
  }
  // Just the records taken are consumed; the one that stopped the loop stays in the buffer.
  if (p > base) ravlin_buf_skip(rkbuf, static_cast<size_t>(p - base));
  return n;
}

// Expects rkbuf to hold one batch's records and nothing else, narrowed by reader_v2 or
// decompressed, with r.v2_hdr set. It reads to the end of the buffer, not up to RecordCount.
ravlin_resp_err_t reader_msgs_v2(Reader &r) {
  const V2Hdr &h = *r.v2_hdr;
  ravlin_buf_t *rkbuf = r.rkbuf;
  if (r.aborted_txns && (h.Attributes & (RAVLIN_MSGSET_V2_ATTR_TRANSACTIONAL | RAVLIN_MSGSET_V2_ATTR_CONTROL)) ==
                            RAVLIN_MSGSET_V2_ATTR_TRANSACTIONAL) {
    // A transactional data batch at or after the start of its producer's open aborted transaction
    // is dropped whole. With a start of 100, a batch at 90 is read and one at 100 is dropped.
    // Control batches are let through so that the abort marker can step the list; after it, 100 no
    // longer applies.
    int64_t txn_start = ravlin_aborted_txns_next_offset(r.aborted_txns, h.Pid, false, INT64_MAX);
    if (txn_start != -1 && h.BaseOffset >= txn_start) {
      ravlin_dbg(rk_of(r), RAVLIN_DBG_MSG, "MSG",
                 "%s [%" PRId32 "]: Skipping %" PRId32 " message(s) in aborted transaction at offset %" PRId64
                 " for PID %" PRId64,
                 topic_of(r), r.rktp->rktp_partition, h.RecordCount, txn_start, h.Pid);
      ravlin_buf_skip(rkbuf, ravlin_buf_read_remain(rkbuf));
      r.aborted_cnt++;
      return RAVLIN_RESP_ERR_NO_ERROR;
    }
  }
  // Blocks and the contiguous reader are for data records. A RecordCount of 1000000 over 700
  // payload bytes is cut to 700 / 7 + 1 = 101 expected ops.
  const bool data = !(h.Attributes & RAVLIN_MSGSET_V2_ATTR_CONTROL);
  // The batch's ops come from blocks sized by its record count, bounded by
  // what its bytes can hold (a record takes at least 7 bytes).
  if (data && h.RecordCount > 0)
    r.block_records = std::min<int64_t>(h.RecordCount, static_cast<int64_t>(ravlin_buf_read_remain(rkbuf) / 7 + 1));
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
  while (ravlin_buf_read_remain(rkbuf) > 0) {
    // The contiguous reader takes as many records as it can; when it takes none, the general one
    // takes a single record, and then the fast way is tried again.
    if (data && reader_msgs_v2_contig(r) > 0) continue;
    if ((err = reader_msg_v2(r))) break;
  }
  // The block is closed on success and on error alike, so that the next batch, with another header
  // and perhaps another buffer, starts without one.
  ravlin_op_block_done(r.op_block);
  r.op_block = nullptr;
  r.block_records = 0;
  return err;
}

// Reads one v2 batch: header and checksum, then it skips the records, decompresses them or reads
// them in place. A batch that fails its checksum is reported and passed over without an error
// code, so the ones after it are still read.
ravlin_resp_err_t reader_v2(Reader &r) {
  ravlin_buf_t *rkbuf = r.rkbuf;
  V2Hdr h{};
  int8_t magic;
  int32_t crc;
  if (!ravlin_buf_read_i64(rkbuf, &h.BaseOffset) || !ravlin_buf_read_i32(rkbuf, &h.Length)) goto fail;
  if (h.Length < static_cast<int32_t>(RAVLIN_MSGSET_V2_MIN_LENGTH)) {
    ravlin_buf_parse_fail(rkbuf, "%s [%" PRId32 "] MessageSet at offset %" PRId64 " length %" PRId32 " < header size %d",
                          topic_of(r), r.rktp->rktp_partition, h.BaseOffset, h.Length,
                          static_cast<int>(RAVLIN_MSGSET_V2_MIN_LENGTH));
    goto fail;
  }
  if (!ravlin_buf_read_i32(rkbuf, &h.PartitionLeaderEpoch) || !ravlin_buf_read_i8(rkbuf, &magic) ||
      !ravlin_buf_read_i32(rkbuf, &crc))
    goto fail;
  h.MagicByte = magic;
  h.Crc = crc;
  r.leader_epoch = h.PartitionLeaderEpoch;
  if (rk_of(r)->conf.check_crcs) {
    // Epoch (4), magic (1) and CRC (4) have been read already, and the CRC covers what follows,
    // from Attributes on. For a Length of 149 that is 140 bytes, of which 100 are records.
    size_t n = static_cast<size_t>(h.Length) - 9;
    if (ravlin_buf_read_remain(rkbuf) < n) {
      ravlin_buf_skip(rkbuf, n);
      goto fail;
    }
    kes_slice_t crc_slice;
    kes_slice_narrow_copy_relative(&rkbuf->reader, &crc_slice, n);
    uint32_t calc = kes_slice_crc32c(&crc_slice);
    if (calc != static_cast<uint32_t>(h.Crc)) {
      consumer_err(r, RAVLIN_RESP_ERR__BAD_MSG, h.BaseOffset,
                   "MessageSet at offset %" PRId64 " (%" PRId32 " bytes) failed CRC32C check (original 0x%" PRIx32
                   " != calculated 0x%" PRIx32 ")",
                   h.BaseOffset, h.Length, static_cast<uint32_t>(h.Crc), calc);
      ravlin_buf_skip(rkbuf, n);
      if (r.rkb) r.rkb->c.rx_err++;
      return RAVLIN_RESP_ERR_NO_ERROR;
    }
  }
  if (!ravlin_buf_read_i16(rkbuf, &h.Attributes) || !ravlin_buf_read_i32(rkbuf, &h.LastOffsetDelta) ||
      !ravlin_buf_read_i64(rkbuf, &h.BaseTimestamp) || !ravlin_buf_read_i64(rkbuf, &h.MaxTimestamp) ||
      !ravlin_buf_read_i64(rkbuf, &h.Pid) || !ravlin_buf_read_i16(rkbuf, &h.ProducerEpoch) ||
      !ravlin_buf_read_i32(rkbuf, &h.BaseSequence) || !ravlin_buf_read_i32(rkbuf, &h.RecordCount))
    goto fail;
  {
    int64_t last_offset = off_add(h.BaseOffset, h.LastOffsetDelta);
    size_t payload_size = static_cast<size_t>(h.Length) - RAVLIN_MSGSET_V2_MIN_LENGTH;
    if (ravlin_buf_read_remain(rkbuf) < payload_size) {
      char hint[256];
      std::snprintf(hint, sizeof hint, "%s: %s [%" PRId32 "] MessageSet at offset %" PRId64 " payload size %zu",
                    kTruncated, topic_of(r), r.rktp->rktp_partition, h.BaseOffset, payload_size);
      const char *saved = rkbuf->uflow_hint;
      // hint lives on the stack, so the former pointer has to be restored before this block is
      // left.
      rkbuf->uflow_hint = hint;
      ravlin_buf_skip(rkbuf, payload_size);
      rkbuf->uflow_hint = saved;
      goto fail;
    }
    if (last_offset < fetch_offset(r)) {
      ravlin_buf_skip(rkbuf, payload_size);
    } else {
      if (h.Attributes & RAVLIN_MSGSET_V2_ATTR_CONTROL) r.ctrl_cnt++;
      r.v2_hdr = &h;
      ravlin_resp_err_t err;
      if (h.Attributes & RAVLIN_MSG_ATTR_COMPRESSION_MASK) {
        const char *payload = read_contig(r, payload_size);
        if (!payload && payload_size > 0) {
          r.v2_hdr = nullptr;
          goto fail;
        }
        err = reader_decompress(r, 2, h.Attributes, 0, h.BaseOffset, payload, payload_size);
      } else {
        kes_slice_t save;
        // Narrowing makes the batch's end look like the buffer's end, which is what stops
        // reader_msgs_v2. The saved bounds are put back before err is looked at.
        ravlin_buf_read_narrow(rkbuf, payload_size, &save);
        err = reader_msgs_v2(r);
        ravlin_buf_read_widen(rkbuf, &save);
      }
      r.v2_hdr = nullptr;
      if (err) return err;
    }
    // The batch counts as passed even if its last records gave no message, being compacted away,
    // aborted or control: BaseOffset 100 with LastOffsetDelta 9 gives 110, although 105 may be the
    // last record present. Without this the same batch could be fetched again and again.
    if (off_add(last_offset, 1) > r.next_fetch_offset) r.next_fetch_offset = off_add(last_offset, 1);
    return RAVLIN_RESP_ERR_NO_ERROR;
  }
fail:
  partial(r);
  return rkbuf->err ? rkbuf->err : RAVLIN_RESP_ERR__BAD_MSG;
}

/* Converts the relative offsets of an inner v1 set; returns the converted last offset. */
int64_t convert_relative(Reader &r, int64_t last_offset) {
  // The last inner message has the wrapper's offset, which fixes the shift: outer_offset 107 with
  // a last relative offset of 2 gives 105, so 0, 1, 2 become 105, 106, 107. INT64_MIN has no
  // positive counterpart, hence its special case.
  int64_t delta = off_add(r.outer_offset, last_offset == INT64_MIN ? INT64_MAX : -last_offset);
  int64_t fetch = fetch_offset(r);
  for (ravlin_op_t *rko = r.rkq->head, *next; rko; rko = next) {
    // Taken first, because rko may be removed and destroyed below.
    next = rko->next;
    if (RAVLIN_OP_TYPE(rko) != RAVLIN_OP_FETCH) continue;
    auto *f = rko->payload<ravlin_op_fetch_s>();
    f->rkm.rkm_rkmessage.offset = off_add(f->rkm.rkm_rkmessage.offset, delta);
    if (f->rkm.rkm_rkmessage.offset < fetch && rko->err != RAVLIN_RESP_ERR__NOT_IMPLEMENTED) {
      ravlin_q_deq0(r.rkq, rko);
      ravlin_op_destroy(rko);
    }
  }
  return last_offset + delta;
}

// Walks the buffer set by set until it ends or a set fails, then moves the private queue to the
// parent, advances the fetch position and consumes the rest of the buffer. r.rkq is gone
// afterwards, so a Reader can run just once.
ravlin_resp_err_t reader_run(Reader &r) {
  ravlin_buf_t *rkbuf = r.rkbuf;
  ravlin_t *rk = rk_of(r);
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
  while (ravlin_buf_read_remain(rkbuf) > 0) {
    int8_t magic;
    // The magic byte sits at 16 in the three formats, after 8 + 4 + 4 bytes, so 17 bytes are
    // needed to choose a reader.
    if (ravlin_buf_read_remain(rkbuf) < 17) {
      ravlin_buf_skip(rkbuf, 17); /* a partial set at the end is normal */
      err = RAVLIN_RESP_ERR__UNDERFLOW;
      break;
    }
    kes_slice_peek(&rkbuf->reader, kes_slice_offset(&rkbuf->reader) + 16, &magic, 1);
    if (magic < 0 || magic > 2) {
      int64_t Offset;
      int32_t len;
      if (!ravlin_buf_read_i64(rkbuf, &Offset)) {
        err = RAVLIN_RESP_ERR__UNDERFLOW;
        break;
      }
      ravlin_dbg(rk, RAVLIN_DBG_MSG | RAVLIN_DBG_PROTOCOL | RAVLIN_DBG_FETCH, "MAGICBYTE",
                 "%s [%" PRId32 "]: Unsupported Message(Set) MagicByte %d at offset %" PRId64
                 " (buffer position %zu/%zu): skipping",
                 topic_of(r), r.rktp->rktp_partition, magic, Offset, ravlin_buf_read_pos(rkbuf) - 8,
                 kes_slice_size(&rkbuf->reader));
      if (Offset >= fetch_offset(r)) {
        consumer_err(r, RAVLIN_RESP_ERR__NOT_IMPLEMENTED, Offset, "Unsupported Message(Set) MagicByte %d at offset %" PRId64,
                     magic, Offset);
        // The position steps past the unsupported offset, so that the same offset is not reported
        // a second time.
        r.rktp->rktp_offsets.fetch_pos.offset = off_add(Offset, 1);
      }
      if (!ravlin_buf_read_i32(rkbuf, &len) || len < 0 || !ravlin_buf_skip(rkbuf, static_cast<size_t>(len))) {
        err = RAVLIN_RESP_ERR__UNDERFLOW;
        break;
      }
      err = RAVLIN_RESP_ERR__NOT_IMPLEMENTED;
      break;
    }
    err = magic == 2 ? reader_v2(r) : reader_msg_v0_1(r);
    if (err) break;
  }
  int64_t last_offset = -1;
  if (r.rkq->cnt > 0) {
    // Errors may have been queued after the last message, so the search runs back from the tail to
    // a fetch op without one.
    for (ravlin_op_t *rko = r.rkq->tail; rko; rko = rko->prev) {
      if (RAVLIN_OP_TYPE(rko) == RAVLIN_OP_FETCH && !rko->err) {
        last_offset = rko->payload<ravlin_op_fetch_s>()->rkm.rkm_rkmessage.offset;
        break;
      }
    }
    if (last_offset != -1 && r.relative_offsets) last_offset = convert_relative(r, last_offset);
    // A set cut off at the end is normal once something was read; it comes again with a later
    // fetch.
    if (err == RAVLIN_RESP_ERR__UNDERFLOW && r.msgcnt > 0) err = RAVLIN_RESP_ERR_NO_ERROR;
  } else {
    if (r.ctrl_cnt > 0) {
      if (err == RAVLIN_RESP_ERR__UNDERFLOW) err = RAVLIN_RESP_ERR_NO_ERROR;
    } else if (r.rktp->rktp_fetch_msg_max_bytes < (1 << 30)) {
      // Nothing was queued, which may mean that the first message is larger than the partition's
      // fetch size, so the size is doubled for later requests. It was below 2^30, so the result
      // stays below 2^31 and fits an int32.
      r.rktp->rktp_fetch_msg_max_bytes *= 2;
      ravlin_dbg(rk, RAVLIN_DBG_FETCH, "CONSUME", "Topic %s [%" PRId32 "]: Increasing max fetch bytes to %" PRId32,
                 topic_of(r), r.rktp->rktp_partition, r.rktp->rktp_fetch_msg_max_bytes);
      if (err == RAVLIN_RESP_ERR__UNDERFLOW) err = RAVLIN_RESP_ERR_NO_ERROR;
    } else if (!err && r.aborted_cnt == 0) {
      consumer_err(r, RAVLIN_RESP_ERR_MSG_SIZE_TOO_LARGE, fetch_offset(r),
                   "Message at offset %" PRId64 " might be too large to fetch, try increasing receive.message.max.bytes",
                   fetch_offset(r));
    } else if (r.aborted_cnt > 0 && err == RAVLIN_RESP_ERR__UNDERFLOW) {
      err = RAVLIN_RESP_ERR_NO_ERROR;
    }
  }

  ravlin_dbg(rk, RAVLIN_DBG_MSG | RAVLIN_DBG_FETCH, "CONSUME",
             "Enqueue %i %smessage(s) (%" PRId64 " bytes, %d ops) on %s [%" PRId32 "] fetch queue (qlen %d, v%d, "
             "last_offset %" PRId64 ", %d ctrl msgs, %d aborted msgsets, %s)",
             r.msgcnt, r.srcname, r.msg_bytes, r.rkq->cnt, topic_of(r), r.rktp->rktp_partition,
             r.par_rkq ? ravlin_q_len(r.par_rkq) : 0, r.tver_version, last_offset, r.ctrl_cnt, r.aborted_cnt,
             r.compression ? ravlin_compression2str(r.compression) : "uncompressed");

  // ravlin_q_concat returns 0 when it took the ops. If it did not, last_offset does not move the
  // position, as those messages were not delivered.
  bool moved = r.par_rkq && ravlin_q_concat(r.par_rkq, r.rkq) == 0;
  if (moved && last_offset != -1) r.rktp->rktp_offsets.fetch_pos.offset = off_add(last_offset, 1);
  if (r.next_fetch_offset > r.rktp->rktp_offsets.fetch_pos.offset)
    r.rktp->rktp_offsets.fetch_pos.offset = r.next_fetch_offset;
  r.rktp->rktp_offsets.fetch_pos.leader_epoch = r.leader_epoch;

  ravlin_q_destroy_owner(r.rkq);
  r.rkq = nullptr;
  // A failure stays inside these records: the caller reads on after them.
  rkbuf->err = RAVLIN_RESP_ERR_NO_ERROR;
  ravlin_buf_skip(rkbuf, ravlin_buf_read_remain(rkbuf));
  return err;
}

}  // namespace

// Entry point for one partition's data. Trouble inside the records becomes error ops on the fetch
// queue or the returned code, and the buffer is left at the end of its read range with its hint
// and log level restored, ready for the caller to read on.
ravlin_resp_err_t ravlin_msgset_parse(ravlin_buf_t *rkbuf, ravlin_buf_t *, ravlin_toppar_t *rktp,
                                      ravlin_aborted_txns_t *aborted_txns, int32_t tver_version) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  Reader r;
  reader_init(r, rkbuf, rktp, tver_version, aborted_txns, rktp->rktp_fetchq);
  const char *saved_hint = rkbuf->uflow_hint;
  int saved_level = rkbuf->parse_log_level;
  rkbuf->uflow_hint = kTruncated;
  rkbuf->parse_log_level = (rk->conf.log.debug & RAVLIN_DBG_PROTOCOL) ? RAVLIN_LOG_DEBUG : 0;
  ravlin_resp_err_t err = reader_run(r);
  rkbuf->uflow_hint = saved_hint;
  rkbuf->parse_log_level = saved_level;

  rktp->rktp_c.rx_msgs.fetch_add(static_cast<uint64_t>(r.msgcnt), std::memory_order_relaxed);
  rktp->rktp_c.rx_msg_bytes.fetch_add(static_cast<uint64_t>(r.msg_bytes), std::memory_order_relaxed);
  kes_avg_add(&rktp->rktp_rkt->rkt_avg_batchcnt, r.msgcnt);
  kes_avg_add(&rktp->rktp_rkt->rkt_avg_batchsize, r.msg_bytes);
  return err;
}
