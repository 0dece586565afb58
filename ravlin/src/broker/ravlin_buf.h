// ravlin_buf.h: the request buffer, which carries one Kafka request (or
// response) with everything the broker thread needs to send it, match its
// response, time it out, retry it and hand the result back; the buffer
// queues of a broker; and the bounds-checked protocol readers and writers
// that every request builder and response parser uses.
#ifndef RAVLIN_BUF_H
#define RAVLIN_BUF_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/ravlin_op.h"
#include "core/ravlin_proto_str.h"
#include "kes/kesbuf.h"
#include "kes/keslist.h"
#include "metadata/ravlin_metadata.h"
#include "msg/ravlin_msg.h"
#include "proto/ravlin_protocol.h"
#include "ravlin_int.h"

/* The deferred maker of a request body, run on the broker thread just before
 * the request is sent. */
typedef ravlin_resp_err_t(ravlin_make_req_cb_t)(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf,
                                                void *make_opaque);

struct ravlin_buf_s {
  ravlin_buf_t *link_next = nullptr; /* membership of one buffer queue */
  ravlin_buf_t *link_prev = nullptr;
  int32_t corrid = 0; /* given when (last) put on a connection; 0 = none yet */
  int64_t ts_retry = 0;
  int32_t flags = 0; /* RAVLIN_OP_F_* */
  int32_t prio = 0;  /* 0 normal, 2 Metadata, 3 (flash) connection set-up */
  kes_buf_t buf{};
  kes_slice_t reader{}; /* the whole request while sent; the body of a response */
  int32_t connid = 0;
  size_t totlen = 0;
  uint32_t crc = 0;
  struct {
    int32_t Size;
    int16_t ApiKey;
    int16_t ApiVersion;
    int32_t CorrId;
  } reqhdr{};
  struct {
    int32_t Size;
    int32_t CorrId;
  } reshdr{};
  ravlin_replyq_t replyq{};      /* where completion goes; empty = call resp_cb directly */
  ravlin_replyq_t orig_replyq{}; /* kept for a retry after completion */
  ravlin_resp_cb_t *resp_cb = nullptr;
  void *opaque = nullptr;
  ravlin_buf_t *response = nullptr; /* attached while completion travels via replyq */
  ravlin_make_req_cb_t *make_req_cb = nullptr;
  void *make_opaque = nullptr;
  void (*free_make_opaque_cb)(void *) = nullptr;
  ravlin_broker_t *rkb = nullptr; /* counted reference */
  std::atomic<int32_t> refcnt{1};
  int32_t max_retries = 0;
  int32_t retries = 0;
  int32_t features = 0; /* required broker features; 0 = check ApiVersions */
  int64_t ts_enq = 0;
  int64_t ts_sent = 0; /* after completion: the round-trip (or queued) time */
  int64_t ts_timeout = 0;
  int64_t abs_timeout = 0;
  int32_t rel_timeout = 0; /* ms per attempt */
  bool force_timeout = false;
  kes_list_t *toppar_versions = nullptr; /* Fetch requests (data path) */
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR; /* parse failure of a received buffer */
  /* Per-request payloads of the protocol and data-path areas (zero in responses). */
  union {
    struct {
      ravlin_msgbatch_t batch; /* the messages a Produce request carries */
    } Produce;
    ravlin_buf_metadata_t Metadata;
    struct {
      bool commit; /* EndTxn: commit (true) or abort */
    } EndTxn;
  } u{};
  const char *uflow_hint = nullptr; /* appended to underflow logs by parsers */
  int parse_log_level = 3;          /* level of this buffer's parse-failure lines; 0 = none */
};

/* A queue of buffers owned by one broker thread. */
typedef struct ravlin_bufq_s {
  ravlin_buf_t *first;
  ravlin_buf_t *last;
  std::atomic<int32_t> cnt;
  std::atomic<int32_t> msg_cnt;
} ravlin_bufq_t;

/* Payload of XMIT_BUF, RECV_BUF and XMIT_RETRY operations. */
struct ravlin_op_xbuf_s {
  ravlin_buf_t *rkbuf; /* counted reference */
};

/* ------------------------------------------------------------------------ */
/* Construction and encoding */

ravlin_buf_t *ravlin_buf_new0(int segcnt, size_t size, int flags);
#define ravlin_buf_new(segcnt, size) ravlin_buf_new0((segcnt), (size), 0)
ravlin_buf_t *ravlin_buf_new_request0(ravlin_broker_t *rkb, int16_t ApiKey, int segcnt,
                                      size_t size, bool is_flexver);
#define ravlin_buf_new_request(rkb, ApiKey, segcnt, size) \
  ravlin_buf_new_request0((rkb), (ApiKey), (segcnt), (size), false)
#define ravlin_buf_new_flexver_request(rkb, ApiKey, segcnt, size, is_flexver) \
  ravlin_buf_new_request0((rkb), (ApiKey), (segcnt), (size), (is_flexver))
void ravlin_buf_upgrade_flexver_request(ravlin_buf_t *rkbuf);
/* A read-only buffer over caller memory, for parsing. */
ravlin_buf_t *ravlin_buf_new_shadow(const void *ptr, size_t size, void (*free_cb)(void *));
void ravlin_buf_push0(ravlin_buf_t *rkbuf, const void *buf, size_t len, bool allow_crcs,
                      void (*free_cb)(void *));
void ravlin_buf_set_maker(ravlin_buf_t *rkbuf, ravlin_make_req_cb_t *make_cb, void *make_opaque,
                          void (*free_make_opaque_cb)(void *));
void ravlin_buf_finalize(ravlin_t *rk, ravlin_buf_t *rkbuf);
/* The version of a request, and the broker features that version relies on. */
inline void ravlin_buf_ApiVersion_set(ravlin_buf_t *rkbuf, int16_t version, int features) {
  rkbuf->reqhdr.ApiVersion = version;
  rkbuf->features = features;
}
void ravlin_buf_calc_timeout(const ravlin_t *rk, ravlin_buf_t *rkbuf, int64_t now);
/* An absolute deadline of base (0 = now) + timeout_ms over all attempts. */
void ravlin_buf_set_abs_timeout0(ravlin_buf_t *rkbuf, int timeout_ms, int64_t now, bool force);
#define ravlin_buf_set_abs_timeout(rkbuf, tmout, now) \
  ravlin_buf_set_abs_timeout0((rkbuf), (tmout), (now), false)
#define ravlin_buf_set_abs_timeout_force(rkbuf, tmout, now) \
  ravlin_buf_set_abs_timeout0((rkbuf), (tmout), (now), true)

/* References */
inline ravlin_buf_t *ravlin_buf_keep(ravlin_buf_t *rkbuf) {
  rkbuf->refcnt.fetch_add(1, std::memory_order_relaxed);
  return rkbuf;
}
void ravlin_buf_destroy(ravlin_buf_t *rkbuf);
void ravlin_buf_destroy_final(ravlin_buf_t *rkbuf);

/* Completion and retry */
void ravlin_buf_callback(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                         ravlin_buf_t *response, ravlin_buf_t *request);
void ravlin_buf_handle_op(ravlin_op_t *rko, ravlin_resp_err_t err);
/* A failure of a request that was never sent, as a received-buffer op: its
 * stand-in request of ApiKey carries resp_cb and opaque, and the op's
 * handling calls resp_cb with err, no broker and no response, on whichever
 * queue the caller puts the op. */
ravlin_op_t *ravlin_buf_failure_op(ravlin_t *rk, int16_t ApiKey, ravlin_resp_cb_t *resp_cb,
                                   void *opaque, ravlin_resp_err_t err);
int ravlin_buf_retry(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf);

/* Buffer queues */
void ravlin_bufq_init(ravlin_bufq_t *rkbq);
void ravlin_bufq_enq(ravlin_bufq_t *rkbq, ravlin_buf_t *rkbuf);
void ravlin_bufq_deq(ravlin_bufq_t *rkbq, ravlin_buf_t *rkbuf);
/* Inserts before `at` (nullptr: at the tail). */
void ravlin_bufq_insert_before(ravlin_bufq_t *rkbq, ravlin_buf_t *at, ravlin_buf_t *rkbuf);
void ravlin_bufq_concat(ravlin_bufq_t *dst, ravlin_bufq_t *src);
void ravlin_bufq_purge(ravlin_broker_t *rkb, ravlin_bufq_t *rkbq, ravlin_resp_err_t err);
void ravlin_bufq_connection_reset(ravlin_broker_t *rkb, ravlin_bufq_t *rkbq);
void ravlin_bufq_dump(ravlin_broker_t *rkb, const char *fac, ravlin_bufq_t *rkbq);
inline int ravlin_bufq_cnt(const ravlin_bufq_t *rkbq) { return rkbq->cnt.load(); }
inline ravlin_buf_t *ravlin_bufq_first(const ravlin_bufq_t *rkbq) { return rkbq->first; }

/* ------------------------------------------------------------------------ */
/* Writers. Each updates the running CRC while the CRC flag is set. */

size_t ravlin_buf_write(ravlin_buf_t *rkbuf, const void *data, size_t len);
size_t ravlin_buf_write_i8(ravlin_buf_t *rkbuf, int8_t v);
inline size_t ravlin_buf_write_bool(ravlin_buf_t *rkbuf, bool v) { return ravlin_buf_write_i8(rkbuf, v ? 1 : 0); }
size_t ravlin_buf_write_i16(ravlin_buf_t *rkbuf, int16_t v);
size_t ravlin_buf_write_i32(ravlin_buf_t *rkbuf, int32_t v);
size_t ravlin_buf_write_i64(ravlin_buf_t *rkbuf, int64_t v);
size_t ravlin_buf_write_uvarint(ravlin_buf_t *rkbuf, uint64_t v);
size_t ravlin_buf_write_varint(ravlin_buf_t *rkbuf, int64_t v);
size_t ravlin_buf_write_uuid(ravlin_buf_t *rkbuf, const uint8_t uuid[16]);
/* A string (len -1: up to the terminating zero; str nullptr: null). */
size_t ravlin_buf_write_str(ravlin_buf_t *rkbuf, const char *str, ssize_t len);
size_t ravlin_buf_write_kstr(ravlin_buf_t *rkbuf, const ravlin_proto_str_t *kstr);
/* Bytes (data nullptr: null). */
size_t ravlin_buf_write_bytes(ravlin_buf_t *rkbuf, const void *data, ssize_t len);
size_t ravlin_buf_write_arraycnt(ravlin_buf_t *rkbuf, size_t cnt);
/* A count known later: a 4-byte placeholder, completed by finalize_arraycnt. */
size_t ravlin_buf_write_arraycnt_pos(ravlin_buf_t *rkbuf);
void ravlin_buf_finalize_arraycnt(ravlin_buf_t *rkbuf, size_t of, size_t cnt);
/* The empty tagged-field section; written only in flexible buffers. */
void ravlin_buf_write_tags(ravlin_buf_t *rkbuf);
/* In-place rewrites at a remembered offset (not while the CRC flag is set). */
void ravlin_buf_update_i16(ravlin_buf_t *rkbuf, size_t of, int16_t v);
void ravlin_buf_update_i32(ravlin_buf_t *rkbuf, size_t of, int32_t v);
void ravlin_buf_update_i64(ravlin_buf_t *rkbuf, size_t of, int64_t v);
void ravlin_buf_crc_init(ravlin_buf_t *rkbuf);
uint32_t ravlin_buf_crc_final(ravlin_buf_t *rkbuf);

/* ------------------------------------------------------------------------ */
/* Readers. Every read is bounds-checked: a read past the end sets the
 * buffer's error to RAVLIN_RESP_ERR__UNDERFLOW, logs the PROTOUFLOW line
 * (when the buffer has a broker and a log level) and returns false; once the
 * error is set every later read fails too, so a parser may check after a
 * group of reads. Outputs are zeroed on failure. Nothing reads outside the
 * buffer. The macros pass the parsing function's name and line. */

bool ravlin_buf_read_fl(const char *func, int line, ravlin_buf_t *rkbuf, void *dst, size_t len);
bool ravlin_buf_read_i8_fl(const char *func, int line, ravlin_buf_t *rkbuf, int8_t *v);
bool ravlin_buf_read_bool_fl(const char *func, int line, ravlin_buf_t *rkbuf, bool *v);
bool ravlin_buf_read_i16_fl(const char *func, int line, ravlin_buf_t *rkbuf, int16_t *v);
bool ravlin_buf_read_i32_fl(const char *func, int line, ravlin_buf_t *rkbuf, int32_t *v);
bool ravlin_buf_read_i64_fl(const char *func, int line, ravlin_buf_t *rkbuf, int64_t *v);
bool ravlin_buf_read_uvarint_fl(const char *func, int line, ravlin_buf_t *rkbuf, uint64_t *v);
bool ravlin_buf_read_varint_fl(const char *func, int line, ravlin_buf_t *rkbuf, int64_t *v);
bool ravlin_buf_read_uuid_fl(const char *func, int line, ravlin_buf_t *rkbuf, uint8_t uuid[16]);
/* A string pointing into the buffer (len -1 and str nullptr for null). */
bool ravlin_buf_read_str_fl(const char *func, int line, ravlin_buf_t *rkbuf, ravlin_proto_str_t *s);
bool ravlin_buf_read_bytes_fl(const char *func, int line, ravlin_buf_t *rkbuf, ravlin_proto_bytes_t *b);
/* An array count; -1 (null) or 0..max; outside that BAD_MSG "ApiArrayCnt %d out of range". */
bool ravlin_buf_read_arraycnt_fl(const char *func, int line, ravlin_buf_t *rkbuf, int32_t *cnt,
                                 int32_t max);
bool ravlin_buf_skip_fl(const char *func, int line, ravlin_buf_t *rkbuf, size_t len);
bool ravlin_buf_skip_to_fl(const char *func, int line, ravlin_buf_t *rkbuf, size_t of);
/* Skips a tagged-field section (nothing in non-flexible buffers). */
bool ravlin_buf_skip_tags_fl(const char *func, int line, ravlin_buf_t *rkbuf);
bool ravlin_buf_peek_i16_fl(const char *func, int line, ravlin_buf_t *rkbuf, size_t of, int16_t *v);
/* Narrows the read range to the next size bytes (saving the old range), and
 * widens it back; a size beyond what remains underflows. */
bool ravlin_buf_read_narrow_fl(const char *func, int line, ravlin_buf_t *rkbuf, size_t size, kes_slice_t *save);
inline void ravlin_buf_read_widen(ravlin_buf_t *rkbuf, const kes_slice_t *save) { kes_slice_widen(&rkbuf->reader, save); }
/* Reads a throttle time and reports it for the buffer's broker. */
bool ravlin_buf_read_throttle_time_fl(const char *func, int line, ravlin_buf_t *rkbuf);
/* Marks a structural failure: BAD_MSG, the PROTOERR line and the reason. */
void ravlin_buf_parse_fail_fl(const char *func, int line, ravlin_buf_t *rkbuf, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define ravlin_buf_read(b, dst, len) ravlin_buf_read_fl(__func__, __LINE__, (b), (dst), (len))
#define ravlin_buf_read_i8(b, v) ravlin_buf_read_i8_fl(__func__, __LINE__, (b), (v))
#define ravlin_buf_read_bool(b, v) ravlin_buf_read_bool_fl(__func__, __LINE__, (b), (v))
#define ravlin_buf_read_i16(b, v) ravlin_buf_read_i16_fl(__func__, __LINE__, (b), (v))
#define ravlin_buf_read_i32(b, v) ravlin_buf_read_i32_fl(__func__, __LINE__, (b), (v))
#define ravlin_buf_read_i64(b, v) ravlin_buf_read_i64_fl(__func__, __LINE__, (b), (v))
#define ravlin_buf_read_uvarint(b, v) ravlin_buf_read_uvarint_fl(__func__, __LINE__, (b), (v))
#define ravlin_buf_read_varint(b, v) ravlin_buf_read_varint_fl(__func__, __LINE__, (b), (v))
#define ravlin_buf_read_uuid(b, v) ravlin_buf_read_uuid_fl(__func__, __LINE__, (b), (v))
#define ravlin_buf_read_str(b, s) ravlin_buf_read_str_fl(__func__, __LINE__, (b), (s))
#define ravlin_buf_read_bytes(b, s) ravlin_buf_read_bytes_fl(__func__, __LINE__, (b), (s))
#define ravlin_buf_read_arraycnt(b, c, max) ravlin_buf_read_arraycnt_fl(__func__, __LINE__, (b), (c), (max))
#define ravlin_buf_skip(b, len) ravlin_buf_skip_fl(__func__, __LINE__, (b), (len))
#define ravlin_buf_skip_to(b, of) ravlin_buf_skip_to_fl(__func__, __LINE__, (b), (of))
#define ravlin_buf_skip_tags(b) ravlin_buf_skip_tags_fl(__func__, __LINE__, (b))
#define ravlin_buf_peek_i16(b, of, v) ravlin_buf_peek_i16_fl(__func__, __LINE__, (b), (of), (v))
#define ravlin_buf_read_narrow(b, size, save) ravlin_buf_read_narrow_fl(__func__, __LINE__, (b), (size), (save))
#define ravlin_buf_read_throttle_time(b) ravlin_buf_read_throttle_time_fl(__func__, __LINE__, (b))
#define ravlin_buf_parse_fail(b, ...) ravlin_buf_parse_fail_fl(__func__, __LINE__, (b), __VA_ARGS__)

inline size_t ravlin_buf_read_remain(const ravlin_buf_t *rkbuf) { return kes_slice_remains(&rkbuf->reader); }
inline size_t ravlin_buf_read_pos(const ravlin_buf_t *rkbuf) { return kes_slice_offset(&rkbuf->reader); }
inline bool ravlin_buf_is_flexver(const ravlin_buf_t *rkbuf) { return rkbuf->flags & RAVLIN_OP_F_FLEXVER; }

#endif /* RAVLIN_BUF_H */
