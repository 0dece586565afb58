// Request buffers: construction, encoding, completion, retries, the buffer
// queues, and the bounds-checked protocol readers and writers.
#include "broker/ravlin_buf.h"

#include <endian.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"

/* ------------------------------------------------------------------------ */
/* Construction */

ravlin_buf_t *ravlin_buf_new0(int segcnt, size_t size, int flags) {
  auto *rkbuf = new ravlin_buf_s();
  kes_buf_init(&rkbuf->buf, static_cast<size_t>(segcnt), size);
  rkbuf->flags = flags;
  return rkbuf;
}

// Starts a request by writing its header, with placeholders for the fields not known yet. The
// buffer takes a broker reference, which ravlin_buf_destroy_final gives back.
ravlin_buf_t *ravlin_buf_new_request0(ravlin_broker_t *rkb, int16_t ApiKey, int segcnt,
                                      size_t size, bool is_flexver) {
  ravlin_t *rk = rkb->rk;
  size_t client_id_len = rk->client_id && rk->client_id->len > 0
                             ? static_cast<size_t>(rk->client_id->len) : 0;
  // The 14 bytes are Size 4, ApiKey 2, ApiVersion 2, CorrelationId 4 and the client id length 2. A
  // flexible request adds 2 for the empty header and body tags.
  ravlin_buf_t *rkbuf = ravlin_buf_new0(segcnt + 1, size + 14 + client_id_len + (is_flexver ? 2 : 0), 0);
  rkbuf->rkb = ravlin_broker_keep(rkb);
  // A relative timeout by default, turned into a deadline by ravlin_buf_calc_timeout;
  // ravlin_buf_set_abs_timeout0 replaces it.
  rkbuf->rel_timeout = rk->conf.socket_timeout_ms;
  rkbuf->max_retries = 2;
  rkbuf->reqhdr.ApiKey = ApiKey;

  ravlin_buf_write_i32(rkbuf, 0); /* Size, set by finalize */
  ravlin_buf_write_i16(rkbuf, ApiKey);
  ravlin_buf_write_i16(rkbuf, 0); /* ApiVersion, set by finalize */
  ravlin_buf_write_i32(rkbuf, 0); /* CorrelationId, set when sent */
  /* ClientId: always a 16-bit-length string, in flexible versions too. */
  if (rk->client_id) {
    size_t len;
    const void *wire = ravlin_proto_str_serialized(rk->client_id, &len);
    ravlin_buf_write(rkbuf, wire, len);
  } else {
    // A length of -1 encodes a null client id.
    ravlin_buf_write_i16(rkbuf, -1);
  }
  if (is_flexver) ravlin_buf_upgrade_flexver_request(rkbuf);
  return rkbuf;
}

// Must run right after the client id and before any body field, because the tag byte is appended
// at the current end. A second call does nothing, so the byte is not written twice.
void ravlin_buf_upgrade_flexver_request(ravlin_buf_t *rkbuf) {
  if (rkbuf->flags & RAVLIN_OP_F_FLEXVER) return;
  rkbuf->flags |= RAVLIN_OP_F_FLEXVER;
  ravlin_buf_write_i8(rkbuf, 0); /* empty header tags */
}

// Wraps existing memory for reading instead of allocating. The bytes are handed to the buffer
// along with free_cb, and the reader is set to span them all.
ravlin_buf_t *ravlin_buf_new_shadow(const void *ptr, size_t size, void (*free_cb)(void *)) {
  ravlin_buf_t *rkbuf = ravlin_buf_new0(0, 0, 0);
  // Matches no request type, so ravlin_buf_destroy_final does not touch the per-request union.
  rkbuf->reqhdr.ApiKey = -1;
  kes_buf_push(&rkbuf->buf, ptr, size, free_cb);
  rkbuf->totlen = size;
  kes_slice_init_full(&rkbuf->reader, &rkbuf->buf);
  return rkbuf;
}

void ravlin_buf_push0(ravlin_buf_t *rkbuf, const void *buf, size_t len, bool allow_crcs,
                      void (*free_cb)(void *)) {
  kes_buf_push(&rkbuf->buf, buf, len, free_cb);
  // Pushed memory bypasses ravlin_buf_write, so a running CRC has to be extended here. The assert
  // guards the narrowing of len to zlib's 32-bit length.
  if (allow_crcs && (rkbuf->flags & RAVLIN_OP_F_CRC)) {
    RAVLIN_ASSERT(nullptr, len <= UINT32_MAX);
    rkbuf->crc = static_cast<uint32_t>(
        crc32(rkbuf->crc, static_cast<const Bytef *>(buf), static_cast<uInt>(len)));
  }
}

// Defers building the body to make_cb. The flag set here makes ravlin_buf_finalize assert until it
// has been cleared, so an unbuilt request cannot be finalized. Only one maker may be set.
void ravlin_buf_set_maker(ravlin_buf_t *rkbuf, ravlin_make_req_cb_t *make_cb, void *make_opaque,
                          void (*free_make_opaque_cb)(void *)) {
  RAVLIN_ASSERT(nullptr, !rkbuf->make_req_cb && !(rkbuf->flags & RAVLIN_OP_F_NEED_MAKE));
  rkbuf->make_req_cb = make_cb;
  rkbuf->make_opaque = make_opaque;
  rkbuf->free_make_opaque_cb = free_make_opaque_cb;
  rkbuf->flags |= RAVLIN_OP_F_NEED_MAKE;
}

// Completes the encoding once the body is written. The body tags must go in before the length is
// taken, or Size would be one byte short. No CRC may be open, since the updates below assert
// against it.
void ravlin_buf_finalize(ravlin_t *rk, ravlin_buf_t *rkbuf) {
  RAVLIN_ASSERT(rk, !(rkbuf->flags & RAVLIN_OP_F_NEED_MAKE));
  RAVLIN_ASSERT(rk, !(rkbuf->flags & RAVLIN_OP_F_CRC));
  if (rkbuf->flags & RAVLIN_OP_F_FLEXVER) ravlin_buf_write_i8(rkbuf, 0); /* body tags */
  kes_slice_init_full(&rkbuf->reader, &rkbuf->buf);
  // Size does not count its own 4 bytes: a 60-byte buffer stores 56.
  ravlin_buf_update_i32(rkbuf, 0, static_cast<int32_t>(kes_buf_len(&rkbuf->buf) - 4));
  // Offset 6 is the ApiVersion placeholder, after Size (4) and ApiKey (2).
  ravlin_buf_update_i16(rkbuf, 6, rkbuf->reqhdr.ApiVersion);
  rkbuf->totlen = kes_buf_len(&rkbuf->buf);
}

// Sets the deadline by precedence: a relative timeout restarts from now, a forced absolute one is
// used as it stands, and any other absolute one is capped by the socket timeout. With 90 s left
// and a 60 s socket timeout, the result is 60 s from now.
void ravlin_buf_calc_timeout(const ravlin_t *rk, ravlin_buf_t *rkbuf, int64_t now) {
  if (rkbuf->rel_timeout) {
    rkbuf->ts_timeout = now + static_cast<int64_t>(rkbuf->rel_timeout) * 1000;
  } else if (rkbuf->force_timeout) {
    rkbuf->ts_timeout = rkbuf->abs_timeout;
  } else {
    int64_t sock = now + static_cast<int64_t>(rk->conf.socket_timeout_ms) * 1000;
    rkbuf->ts_timeout = rkbuf->abs_timeout < sock ? rkbuf->abs_timeout : sock;
  }
}

// Clears rel_timeout because ravlin_buf_calc_timeout would otherwise prefer it and ignore the
// absolute deadline. A now of 0 means read the clock.
void ravlin_buf_set_abs_timeout0(ravlin_buf_t *rkbuf, int timeout_ms, int64_t now, bool force) {
  if (!now) now = ravlin_clock();
  rkbuf->rel_timeout = 0;
  rkbuf->abs_timeout = now + static_cast<int64_t>(timeout_ms) * 1000;
  rkbuf->force_timeout = force;
}

/* ------------------------------------------------------------------------ */
/* References */

void ravlin_buf_destroy(ravlin_buf_t *rkbuf) {
  // fetch_sub returns the count before the decrement, so 1 marks the last reference and anything
  // lower means one release too many.
  int32_t prev = rkbuf->refcnt.fetch_sub(1, std::memory_order_acq_rel);
  if (prev <= 0) RAVLIN_CRASH(nullptr, "assert: refcnt sub-zero");
  if (prev == 1) ravlin_buf_destroy_final(rkbuf);
}

void ravlin_buf_destroy_final(ravlin_buf_t *rkbuf) {
  // A response still attached is released through its own count; ravlin_buf_handle_op detaches it
  // first when a callback is to receive it.
  if (rkbuf->response) ravlin_buf_destroy(rkbuf->response);
  if (rkbuf->make_opaque && rkbuf->free_make_opaque_cb) rkbuf->free_make_opaque_cb(rkbuf->make_opaque);
  if (rkbuf->replyq.q) ravlin_q_destroy(rkbuf->replyq.q);
  if (rkbuf->orig_replyq.q) ravlin_q_destroy(rkbuf->orig_replyq.q);
  kes_buf_destroy(&rkbuf->buf);
  if (rkbuf->toppar_versions) kes_list_destroy(rkbuf->toppar_versions);
  // The union member in use is known only from ApiKey, so changing ApiKey after filling the union
  // would release the wrong member or none.
  switch (rkbuf->reqhdr.ApiKey) {
    case RAVLINP_Produce:
      ravlin_msgbatch_destroy(&rkbuf->u.Produce.batch);
      break;
    case RAVLINP_Metadata:
      ravlin_buf_metadata_release(&rkbuf->u.Metadata);
      break;
    default:
      break;
  }
  if (rkbuf->rkb) ravlin_broker_destroy(rkbuf->rkb);
  delete rkbuf;
}

/* ------------------------------------------------------------------------ */
/* Completion and retry */

void ravlin_buf_callback(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                         ravlin_buf_t *response, ravlin_buf_t *request) {
  // The copies are made only when an interceptor is registered, so the lock is not taken
  // otherwise. The interceptors run after it has been released.
  if (kes_list_cnt(&rk->conf.interceptors.on_response_received)) {
    /* Called on the broker's thread or the main thread: the broker's name and id are copied under its lock. */
    char name[sizeof rkb->name] = "";
    int32_t nodeid = -1;
    if (rkb) {
      std::lock_guard lk(rkb->lock);
      std::snprintf(name, sizeof name, "%s", rkb->name);
      nodeid = rkb->nodeid;
    }
    ravlin_interceptors_on_response_received(rk, -1, name, nodeid, request->reqhdr.ApiKey, request->reqhdr.ApiVersion,
                                             request->corrid, response ? response->totlen : 0,
                                             response ? response->ts_sent : -1, err);
  }
  // With a reply queue the result travels as an op and resp_cb does not run here;
  // ravlin_buf_handle_op brings it back to this function later. A DESTROY error skips the queue
  // and calls resp_cb directly.
  if (err != RAVLIN_RESP_ERR__DESTROY && request->replyq.q) {
    ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_RECV_BUF);
    rko->rk = rk;
    rko->err = err;
    // The slot must be empty, or the response already held there would be leaked by the assignment
    // below.
    RAVLIN_ASSERT(rk, !request->response);
    request->response = response; /* the caller's response reference moves here */
    // A copy of the reply queue, with a reference of its own, for a retry after completion.
    if (request->orig_replyq.q) ravlin_q_destroy(request->orig_replyq.q);
    request->orig_replyq = request->replyq;
    // The struct copy shares the queue pointer without adding a reference. Both copies are
    // released separately, so the second needs its own.
    ravlin_q_keep(request->orig_replyq.q);
    rko->payload<ravlin_op_xbuf_s>()->rkbuf = request; /* the caller's request reference moves here */
    ravlin_replyq_enq(&request->replyq, rko, 0);
    return;
  }
  // The callback borrows both buffers: their references are dropped right after it returns, so one
  // that wants to keep the request, for example to retry it, needs a reference of its own.
  if (request->resp_cb) request->resp_cb(rk, rkb, err, response, request, request->opaque);
  if (response) ravlin_buf_destroy(response);
  ravlin_buf_destroy(request);
}

ravlin_op_t *ravlin_buf_failure_op(ravlin_t *rk, int16_t ApiKey, ravlin_resp_cb_t *resp_cb,
                                   void *opaque, ravlin_resp_err_t err) {
  ravlin_buf_t *stand_in = ravlin_buf_new(0, 0);
  stand_in->reqhdr.ApiKey = ApiKey;
  stand_in->resp_cb = resp_cb;
  stand_in->opaque = opaque;
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_RECV_BUF);
  rko->rk = rk;
  rko->err = err;
  rko->payload<ravlin_op_xbuf_s>()->rkbuf = stand_in;
  return rko;
}

// Finishes on the receiving thread what ravlin_buf_callback queued. The request is detached from
// the op first, so a second call on the same op finds nothing and returns.
void ravlin_buf_handle_op(ravlin_op_t *rko, ravlin_resp_err_t err) {
  ravlin_buf_t *request = rko->payload<ravlin_op_xbuf_s>()->rkbuf;
  rko->payload<ravlin_op_xbuf_s>()->rkbuf = nullptr;
  if (!request) return;
  if (request->replyq.q) {
    if (request->orig_replyq.q) ravlin_q_destroy(request->orig_replyq.q);
    // The reference moves to orig_replyq rather than being copied. With replyq.q cleared,
    // ravlin_buf_callback below runs resp_cb instead of queueing the request again.
    request->orig_replyq = request->replyq;
    request->replyq.q = nullptr; /* the version stays for callbacks to compare */
  }
  if (!request->resp_cb) {
    // Without a callback nobody will take the response; it goes with the request in
    // ravlin_buf_destroy_final.
    ravlin_buf_destroy(request);
    return;
  }
  ravlin_buf_t *response = request->response;
  // Detached because ravlin_buf_callback drops the response itself; left in place, it would be
  // released again along with the request.
  request->response = nullptr;
  // The op's handle is preferred, with the request's broker as fallback; having neither is a
  // programming error.
  ravlin_t *rk = rko->rk ? rko->rk : (request->rkb ? request->rkb->rk : nullptr);
  RAVLIN_ASSERT(nullptr, rk != nullptr);
  ravlin_buf_callback(rk, request->rkb, err, response, request);
}

// Returns 1 when the request was queued for another attempt and 0 when the caller must fail it.
// The caller's reference stays with the caller in both cases.
int ravlin_buf_retry(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf) {
  RAVLIN_ASSERT(nullptr, kes_buf_len(&rkbuf->buf) > 0);
  if (!rkb || rkb->source == RAVLIN_INTERNAL) return 0;
  if (ravlin_terminating(rkb->rk)) return 0;
  // Only an attempt marked as sent uses up a retry. With max_retries at 2, a request sent each
  // time is accepted twice and refused the third time, as 2 + 1 exceeds 2.
  int incr = (rkbuf->flags & RAVLIN_OP_F_SENT) ? 1 : 0;
  if (rkbuf->retries + incr > rkbuf->max_retries) return 0;
  // An abs_timeout of 0 means no absolute deadline; one already past makes another attempt
  // pointless.
  if (rkbuf->abs_timeout && rkbuf->abs_timeout < ravlin_clock()) return 0;
  rkbuf->retries += incr;
  rkbuf->ts_sent = 0;
  rkbuf->ts_timeout = 0;
  // The retry queue gets a reference of its own, on top of the one the caller still holds.
  ravlin_buf_keep(rkbuf);
  ravlin_broker_buf_retry(rkb, rkbuf);
  return 1;
}

/* ------------------------------------------------------------------------ */
/* Buffer queues */

void ravlin_bufq_init(ravlin_bufq_t *rkbq) {
  rkbq->first = rkbq->last = nullptr;
  rkbq->cnt = 0;
  rkbq->msg_cnt = 0;
}

// Evaluated both on insert and on removal, so a batch's message count must not change while its
// buffer is queued, or msg_cnt would drift.
static int32_t produce_msg_cnt(const ravlin_buf_t *rkbuf) {
  return rkbuf->reqhdr.ApiKey == RAVLINP_Produce ? ravlin_msgq_len(&rkbuf->u.Produce.batch.msgq) : 0;
}

// Links rkbuf ahead of at, or at the tail when at is null. at must already be in this same queue.
void ravlin_bufq_insert_before(ravlin_bufq_t *rkbq, ravlin_buf_t *at, ravlin_buf_t *rkbuf) {
  rkbuf->link_next = at;
  rkbuf->link_prev = at ? at->link_prev : rkbq->last;
  if (rkbuf->link_prev)
    rkbuf->link_prev->link_next = rkbuf;
  else
    rkbq->first = rkbuf;
  if (at)
    at->link_prev = rkbuf;
  else
    rkbq->last = rkbuf;
  rkbq->cnt++;
  rkbq->msg_cnt += produce_msg_cnt(rkbuf);
}

void ravlin_bufq_enq(ravlin_bufq_t *rkbq, ravlin_buf_t *rkbuf) {
  ravlin_bufq_insert_before(rkbq, nullptr, rkbuf);
}

// The buffer must be a member of this queue: the assert checks only that the queue is not empty.
// No reference is dropped, so the caller takes over the queue's hold on the buffer.
void ravlin_bufq_deq(ravlin_bufq_t *rkbq, ravlin_buf_t *rkbuf) {
  RAVLIN_ASSERT(nullptr, rkbq->cnt > 0);
  if (rkbuf->link_prev)
    rkbuf->link_prev->link_next = rkbuf->link_next;
  else
    rkbq->first = rkbuf->link_next;
  if (rkbuf->link_next)
    rkbuf->link_next->link_prev = rkbuf->link_prev;
  else
    rkbq->last = rkbuf->link_prev;
  // Clearing the links lets the buffer go into another queue without stale neighbours.
  rkbuf->link_next = rkbuf->link_prev = nullptr;
  rkbq->cnt--;
  rkbq->msg_cnt -= produce_msg_cnt(rkbuf);
}

// Splices src onto the tail of dst in constant time and leaves src empty and reusable. The order
// within each queue is kept.
void ravlin_bufq_concat(ravlin_bufq_t *dst, ravlin_bufq_t *src) {
  if (src->first) {
    src->first->link_prev = dst->last;
    if (dst->last)
      dst->last->link_next = src->first;
    else
      dst->first = src->first;
    dst->last = src->last;
  }
  dst->cnt += src->cnt.load();
  dst->msg_cnt += src->msg_cnt.load();
  ravlin_bufq_init(src);
}

// Completes each buffer with err, which consumes the queue's references. Nothing is unlinked, so
// first, last and the counts keep their old values and the queue must not be walked afterwards.
void ravlin_bufq_purge(ravlin_broker_t *rkb, ravlin_bufq_t *rkbq, ravlin_resp_err_t err) {
  ravlin_assert_broker_thread(rkb);
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_QUEUE, "BUFQ", "Purging bufq with %i buffers", rkbq->cnt.load());
  ravlin_buf_t *rkbuf = rkbq->first;
  while (rkbuf) {
    // Read before the callback, which may free the buffer or link it into another queue.
    ravlin_buf_t *next = rkbuf->link_next;
    ravlin_buf_callback(rkb->rk, rkb, err, nullptr, rkbuf);
    rkbuf = next;
  }
}

// Prepares queued requests for a new connection: handshake requests are dropped and the rest are
// made ready to be sent again from the start.
void ravlin_bufq_connection_reset(ravlin_broker_t *rkb, ravlin_bufq_t *rkbq) {
  ravlin_assert_broker_thread(rkb);
  int64_t now = ravlin_clock();
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_QUEUE, "BUFQ", "Updating %d buffers on connection reset",
                 rkbq->cnt.load());
  ravlin_buf_t *rkbuf = rkbq->first;
  while (rkbuf) {
    ravlin_buf_t *next = rkbuf->link_next;
    switch (rkbuf->reqhdr.ApiKey) {
      case RAVLINP_ApiVersion:
      case RAVLINP_SaslHandshake:
        // These belong to the connection that is gone.
        ravlin_bufq_deq(rkbq, rkbuf);
        // DESTROY makes ravlin_buf_callback bypass the reply queue, so resp_cb, if set, runs at
        // once on this thread.
        ravlin_buf_callback(rkb->rk, rkb, RAVLIN_RESP_ERR__DESTROY, nullptr, rkbuf);
        break;
      default:
        // Part of the request may already have gone out on the old connection. The new one needs
        // it from byte 0, with a fresh correlation id and a deadline counted from now.
        kes_slice_seek(&rkbuf->reader, 0);
        rkbuf->corrid = 0;
        ravlin_buf_calc_timeout(rkb->rk, rkbuf, now);
        break;
    }
    rkbuf = next;
  }
}

void ravlin_bufq_dump(ravlin_broker_t *rkb, const char *fac, ravlin_bufq_t *rkbq) {
  if (!(rkb->rk->conf.log.debug & RAVLIN_DBG_BROKER) || rkbq->cnt == 0) return;
  int64_t now = ravlin_clock();
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, fac, "bufq with %d buffer(s):", rkbq->cnt.load());
  for (ravlin_buf_t *rkbuf = rkbq->first; rkbuf; rkbuf = rkbuf->link_next) {
    // Times are shown relative to now, so a deadline already passed prints as negative, while 0
    // also stands for a time that is not set.
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, fac,
                   " Buffer %s (%zu bytes, corrid %d, connid %d, prio %d, retry %d in %lldms, "
                   "timeout in %lldms)",
                   ravlin_ApiKey2str(rkbuf->reqhdr.ApiKey), rkbuf->totlen, rkbuf->corrid,
                   rkbuf->connid, rkbuf->prio, rkbuf->retries,
                   rkbuf->ts_retry ? static_cast<long long>((rkbuf->ts_retry - now) / 1000) : 0LL,
                   rkbuf->ts_timeout ? static_cast<long long>((rkbuf->ts_timeout - now) / 1000) : 0LL);
  }
}

/* ------------------------------------------------------------------------ */
/* Writers */

size_t ravlin_buf_write(ravlin_buf_t *rkbuf, const void *data, size_t len) {
  // Returns the offset at which the data starts, which the update functions accept later for
  // patching. While a CRC is open, every byte written here is added to it.
  size_t of = kes_buf_write(&rkbuf->buf, data, len);
  if (rkbuf->flags & RAVLIN_OP_F_CRC)
    rkbuf->crc = static_cast<uint32_t>(
        crc32(rkbuf->crc, static_cast<const Bytef *>(data), static_cast<uInt>(len)));
  return of;
}

size_t ravlin_buf_write_i8(ravlin_buf_t *rkbuf, int8_t v) { return ravlin_buf_write(rkbuf, &v, 1); }

size_t ravlin_buf_write_i16(ravlin_buf_t *rkbuf, int16_t v) {
  // The protocol is big-endian, so integers are swapped on little-endian hosts before being
  // written.
  uint16_t be = htobe16(static_cast<uint16_t>(v));
  return ravlin_buf_write(rkbuf, &be, 2);
}

size_t ravlin_buf_write_i32(ravlin_buf_t *rkbuf, int32_t v) {
  uint32_t be = htobe32(static_cast<uint32_t>(v));
  return ravlin_buf_write(rkbuf, &be, 4);
}

size_t ravlin_buf_write_i64(ravlin_buf_t *rkbuf, int64_t v) {
  uint64_t be = htobe64(static_cast<uint64_t>(v));
  return ravlin_buf_write(rkbuf, &be, 8);
}

// Writes 7 bits per byte, lowest first, with the top bit set on all but the last: 300 becomes 0xAC
// 0x02. The do-while makes 0 take one byte.
static size_t uvarint_enc(uint8_t *dst, uint64_t v) {
  size_t n = 0;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    dst[n++] = static_cast<uint8_t>(b | (v ? 0x80 : 0));
  } while (v);
  return n;
}

size_t ravlin_buf_write_uvarint(ravlin_buf_t *rkbuf, uint64_t v) {
  // 64 bits at 7 per byte need at most 10 bytes.
  uint8_t tmp[10];
  return ravlin_buf_write(rkbuf, tmp, uvarint_enc(tmp, v));
}

size_t ravlin_buf_write_varint(ravlin_buf_t *rkbuf, int64_t v) {
  // Zigzag keeps small negative numbers short by moving the sign to the lowest bit: 0, -1, 1, -2
  // become 0, 1, 2, 3. The shift by 63 yields all ones for a negative value.
  uint64_t zz = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  return ravlin_buf_write_uvarint(rkbuf, zz);
}

size_t ravlin_buf_write_uuid(ravlin_buf_t *rkbuf, const uint8_t uuid[16]) {
  return ravlin_buf_write(rkbuf, uuid, 16);
}

size_t ravlin_buf_write_str(ravlin_buf_t *rkbuf, const char *str, ssize_t len) {
  // A len of -1 asks for strlen; with a null str the length is ignored.
  if (str && len == -1) len = static_cast<ssize_t>(std::strlen(str));
  if (rkbuf->flags & RAVLIN_OP_F_FLEXVER) {
    if (!str) return ravlin_buf_write_uvarint(rkbuf, 0);
    // Compact lengths are stored plus one so that 0 can mean null: "abc" is written as 4 and then
    // the three bytes, and an empty string as 1.
    size_t of = ravlin_buf_write_uvarint(rkbuf, static_cast<uint64_t>(len) + 1);
    if (len) ravlin_buf_write(rkbuf, str, static_cast<size_t>(len));
    return of;
  }
  if (!str) return ravlin_buf_write_i16(rkbuf, -1);
  // The classic format has a signed 16-bit length, so a longer string would wrap to a negative
  // one.
  RAVLIN_ASSERT(nullptr, len <= INT16_MAX);
  size_t of = ravlin_buf_write_i16(rkbuf, static_cast<int16_t>(len));
  if (len) ravlin_buf_write(rkbuf, str, static_cast<size_t>(len));
  return of;
}

size_t ravlin_buf_write_kstr(ravlin_buf_t *rkbuf, const ravlin_proto_str_t *kstr) {
  if (!kstr) return ravlin_buf_write_str(rkbuf, nullptr, -1);
  // The serialized form already holds the 16-bit length in front of the text and can be copied
  // whole. Flexible versions need a compact length, so the string is encoded afresh.
  if (!(rkbuf->flags & RAVLIN_OP_F_FLEXVER)) {
    size_t len;
    const void *wire = ravlin_proto_str_serialized(kstr, &len);
    return ravlin_buf_write(rkbuf, wire, len);
  }
  return ravlin_buf_write_str(rkbuf, kstr->str, kstr->len);
}

// Encoded like strings, except that the classic length is 32 bits. A len of -1 is not resolved
// here, so non-null data needs its real length.
size_t ravlin_buf_write_bytes(ravlin_buf_t *rkbuf, const void *data, ssize_t len) {
  if (rkbuf->flags & RAVLIN_OP_F_FLEXVER) {
    if (!data) return ravlin_buf_write_uvarint(rkbuf, 0);
    size_t of = ravlin_buf_write_uvarint(rkbuf, static_cast<uint64_t>(len) + 1);
    if (len) ravlin_buf_write(rkbuf, data, static_cast<size_t>(len));
    return of;
  }
  if (!data) return ravlin_buf_write_i32(rkbuf, -1);
  size_t of = ravlin_buf_write_i32(rkbuf, static_cast<int32_t>(len));
  if (len) ravlin_buf_write(rkbuf, data, static_cast<size_t>(len));
  return of;
}

size_t ravlin_buf_write_arraycnt(ravlin_buf_t *rkbuf, size_t cnt) {
  RAVLIN_ASSERT(nullptr, cnt < 134217726);
  // Stored plus one, as for compact strings: an empty array is 1 in flexible versions and 0 in the
  // classic format. Null arrays cannot be written this way.
  if (rkbuf->flags & RAVLIN_OP_F_FLEXVER) return ravlin_buf_write_uvarint(rkbuf, cnt + 1);
  return ravlin_buf_write_i32(rkbuf, static_cast<int32_t>(cnt));
}

// Reserves 4 bytes for a count not known yet; the returned offset goes to
// ravlin_buf_finalize_arraycnt.
size_t ravlin_buf_write_arraycnt_pos(ravlin_buf_t *rkbuf) { return ravlin_buf_write_i32(rkbuf, 0); }

// Fills in the count reserved by ravlin_buf_write_arraycnt_pos. In flexible versions the
// placeholder shrinks to the bytes needed, which moves everything behind it, so offsets saved
// beyond this point become stale.
void ravlin_buf_finalize_arraycnt(ravlin_buf_t *rkbuf, size_t of, size_t cnt) {
  RAVLIN_ASSERT(nullptr, cnt < INT32_MAX);
  if (!(rkbuf->flags & RAVLIN_OP_F_FLEXVER)) {
    ravlin_buf_update_i32(rkbuf, of, static_cast<int32_t>(cnt));
    return;
  }
  uint8_t tmp[10];
  size_t n = uvarint_enc(tmp, cnt + 1);
  // The encoding must fit the 4 reserved bytes, which carry 28 bits, so cnt + 1 has to stay below
  // 2^28 in flexible versions.
  RAVLIN_ASSERT(nullptr, n <= 4);
  RAVLIN_ASSERT(nullptr, !(rkbuf->flags & RAVLIN_OP_F_CRC));
  kes_buf_write_update(&rkbuf->buf, of, tmp, n);
  // For a count of 5 the value 6 takes one byte, and the other three are removed.
  if (n < 4) kes_buf_erase(&rkbuf->buf, of + n, 4 - n);
}

void ravlin_buf_write_tags(ravlin_buf_t *rkbuf) {
  if (rkbuf->flags & RAVLIN_OP_F_FLEXVER) ravlin_buf_write_i8(rkbuf, 0);
}

void ravlin_buf_update_i16(ravlin_buf_t *rkbuf, size_t of, int16_t v) {
  // Bytes already added to a running CRC cannot be taken back out, so patching is allowed only
  // before ravlin_buf_crc_init or after ravlin_buf_crc_final.
  RAVLIN_ASSERT(nullptr, !(rkbuf->flags & RAVLIN_OP_F_CRC));
  uint16_t be = htobe16(static_cast<uint16_t>(v));
  kes_buf_write_update(&rkbuf->buf, of, &be, 2);
}

void ravlin_buf_update_i32(ravlin_buf_t *rkbuf, size_t of, int32_t v) {
  RAVLIN_ASSERT(nullptr, !(rkbuf->flags & RAVLIN_OP_F_CRC));
  uint32_t be = htobe32(static_cast<uint32_t>(v));
  kes_buf_write_update(&rkbuf->buf, of, &be, 4);
}

void ravlin_buf_update_i64(ravlin_buf_t *rkbuf, size_t of, int64_t v) {
  RAVLIN_ASSERT(nullptr, !(rkbuf->flags & RAVLIN_OP_F_CRC));
  uint64_t be = htobe64(static_cast<uint64_t>(v));
  kes_buf_write_update(&rkbuf->buf, of, &be, 8);
}

// Starts a checksum over what is written or pushed from here on; earlier bytes are not included.
void ravlin_buf_crc_init(ravlin_buf_t *rkbuf) {
  rkbuf->flags |= RAVLIN_OP_F_CRC;
  rkbuf->crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
}

uint32_t ravlin_buf_crc_final(ravlin_buf_t *rkbuf) {
  // Clearing the flag ends the checksummed range and allows updates again, so the returned value
  // can itself be patched into the buffer.
  rkbuf->flags &= ~RAVLIN_OP_F_CRC;
  return rkbuf->crc;
}

/* ------------------------------------------------------------------------ */
/* Readers */

namespace {

const char *api_name(const ravlin_buf_t *rkbuf) { return ravlin_ApiKey2str(rkbuf->reqhdr.ApiKey); }

/* Records an underflow (once) and logs it. */
bool underflow(const char *func, int line, ravlin_buf_t *rkbuf, size_t wanted,
               const char *reason = nullptr) {
  // The first error stays. Once err is set the readers fail without moving, so a parser may do
  // several reads and check the outcome at the end.
  if (rkbuf->err) return false;
  rkbuf->err = RAVLIN_RESP_ERR__UNDERFLOW;
  if (rkbuf->rkb && rkbuf->parse_log_level > 0) {
    ravlin_rkb_log(rkbuf->rkb, rkbuf->parse_log_level, "PROTOUFLOW",
                   "Protocol read buffer underflow for %s v%hd at %zu/%zu (%s:%i): expected %zu "
                   "bytes > %zu remaining bytes (%s)%s%s",
                   api_name(rkbuf), rkbuf->reqhdr.ApiVersion, kes_slice_offset(&rkbuf->reader),
                   kes_slice_size(&rkbuf->reader), func, line, wanted,
                   kes_slice_remains(&rkbuf->reader),
                   rkbuf->uflow_hint ? rkbuf->uflow_hint : "incorrect broker.version.fallback?",
                   reason ? ": " : "", reason ? reason : "");
  }
  return false;
}

/* Reads len bytes (dst nullptr: skips them). */
bool read_raw(const char *func, int line, ravlin_buf_t *rkbuf, void *dst, size_t len) {
  if (rkbuf->err) {
    // The destination is zeroed on failure, so a caller that checks late sees zeros rather than
    // uninitialized memory.
    if (dst) std::memset(dst, 0, len);
    return false;
  }
  if (kes_slice_remains(&rkbuf->reader) < len) {
    if (dst) std::memset(dst, 0, len);
    return underflow(func, line, rkbuf, len);
  }
  kes_slice_read(&rkbuf->reader, dst, len);
  return true;
}

/* A pointer to len contiguous bytes of the reader, advancing past them. */
const void *read_contig(const char *func, int line, ravlin_buf_t *rkbuf, size_t len) {
  if (rkbuf->err) return nullptr;
  if (kes_slice_remains(&rkbuf->reader) < len) {
    underflow(func, line, rkbuf, len);
    return nullptr;
  }
  // A zero-length field needs a non-null result, because callers take null as failure.
  if (len == 0) return "";
  const void *p = kes_slice_ensure_contig(&rkbuf->reader, len);
  // The bytes exist but are split over segments, so no single pointer can cover them; this is
  // reported as an underflow as well.
  if (!p) underflow(func, line, rkbuf, len, "field spans buffer segments");
  return p;
}

}  // namespace

bool ravlin_buf_read_fl(const char *func, int line, ravlin_buf_t *rkbuf, void *dst, size_t len) {
  return read_raw(func, line, rkbuf, dst, len);
}

bool ravlin_buf_read_i8_fl(const char *func, int line, ravlin_buf_t *rkbuf, int8_t *v) {
  return read_raw(func, line, rkbuf, v, 1);
}

bool ravlin_buf_read_bool_fl(const char *func, int line, ravlin_buf_t *rkbuf, bool *v) {
  // Read through a byte because storing an arbitrary wire value in a bool is undefined; any
  // non-zero byte counts as true.
  int8_t b = 0;
  bool ok = read_raw(func, line, rkbuf, &b, 1);
  *v = b != 0;
  return ok;
}

bool ravlin_buf_read_i16_fl(const char *func, int line, ravlin_buf_t *rkbuf, int16_t *v) {
  uint16_t be = 0;
  bool ok = read_raw(func, line, rkbuf, &be, 2);
  *v = static_cast<int16_t>(be16toh(be));
  return ok;
}

bool ravlin_buf_read_i32_fl(const char *func, int line, ravlin_buf_t *rkbuf, int32_t *v) {
  uint32_t be = 0;
  bool ok = read_raw(func, line, rkbuf, &be, 4);
  *v = static_cast<int32_t>(be32toh(be));
  return ok;
}

bool ravlin_buf_read_i64_fl(const char *func, int line, ravlin_buf_t *rkbuf, int64_t *v) {
  uint64_t be = 0;
  bool ok = read_raw(func, line, rkbuf, &be, 8);
  *v = static_cast<int64_t>(be64toh(be));
  return ok;
}

bool ravlin_buf_read_uvarint_fl(const char *func, int line, ravlin_buf_t *rkbuf, uint64_t *v) {
  *v = 0;
  if (rkbuf->err) return false;
  // A result of 0 means no complete number could be decoded. The output is reset so that no
  // partial value gets out.
  if (kes_slice_read_uvarint(&rkbuf->reader, v) == 0) {
    *v = 0;
    return underflow(func, line, rkbuf, 1, "uvarint parsing failed");
  }
  return true;
}

bool ravlin_buf_read_varint_fl(const char *func, int line, ravlin_buf_t *rkbuf, int64_t *v) {
  uint64_t zz;
  // zz is set even on failure, as the unsigned reader stores 0 first, so the decoding below is
  // well defined.
  bool ok = ravlin_buf_read_uvarint_fl(func, line, rkbuf, &zz);
  *v = static_cast<int64_t>(zz >> 1) ^ -static_cast<int64_t>(zz & 1);
  return ok;
}

bool ravlin_buf_read_uuid_fl(const char *func, int line, ravlin_buf_t *rkbuf, uint8_t uuid[16]) {
  return read_raw(func, line, rkbuf, uuid, 16);
}

// On success s points into the buffer rather than at a copy, so it must not outlive rkbuf, and its
// text has no terminator of its own. Null gives len -1 and a null str but still returns true;
// empty gives len 0.
bool ravlin_buf_read_str_fl(const char *func, int line, ravlin_buf_t *rkbuf, ravlin_proto_str_t *s) {
  s->len = -1;
  s->str = nullptr;
  int64_t len;
  if (rkbuf->flags & RAVLIN_OP_F_FLEXVER) {
    uint64_t ulen;
    if (!ravlin_buf_read_uvarint_fl(func, line, rkbuf, &ulen)) return false;
    if (ulen == 0) return true; /* null */
    // Zero was handled above, so the subtraction cannot wrap. The limit keeps the length within
    // the int32_t it is stored in.
    if (ulen - 1 > INT32_MAX) {
      ravlin_buf_parse_fail_fl(func, line, rkbuf, "Invalid compact string length %llu",
                               static_cast<unsigned long long>(ulen));
      return false;
    }
    len = static_cast<int64_t>(ulen - 1);
  } else {
    int16_t l16;
    if (!ravlin_buf_read_i16_fl(func, line, rkbuf, &l16)) return false;
    if (l16 == -1) return true; /* null */
    if (l16 < -1) {
      ravlin_buf_parse_fail_fl(func, line, rkbuf, "Invalid string length %hd", l16);
      return false;
    }
    len = l16;
  }
  const void *p = read_contig(func, line, rkbuf, static_cast<size_t>(len));
  if (!p) return false;
  s->len = static_cast<int32_t>(len);
  s->str = static_cast<const char *>(p);
  return true;
}

bool ravlin_buf_read_bytes_fl(const char *func, int line, ravlin_buf_t *rkbuf, ravlin_proto_bytes_t *b) {
  b->len = -1;
  b->data = nullptr;
  int64_t len;
  if (rkbuf->flags & RAVLIN_OP_F_FLEXVER) {
    uint64_t ulen;
    if (!ravlin_buf_read_uvarint_fl(func, line, rkbuf, &ulen)) return false;
    if (ulen == 0) return true;
    // The same plus-one scheme and limit as for compact strings; here the classic form carries a
    // 32-bit length.
    if (ulen - 1 > INT32_MAX) {
      ravlin_buf_parse_fail_fl(func, line, rkbuf, "Invalid compact bytes length %llu",
                               static_cast<unsigned long long>(ulen));
      return false;
    }
    len = static_cast<int64_t>(ulen - 1);
  } else {
    int32_t l32;
    if (!ravlin_buf_read_i32_fl(func, line, rkbuf, &l32)) return false;
    if (l32 == -1) return true;
    if (l32 < -1) {
      ravlin_buf_parse_fail_fl(func, line, rkbuf, "Invalid bytes length %d", l32);
      return false;
    }
    len = l32;
  }
  const void *p = read_contig(func, line, rkbuf, static_cast<size_t>(len));
  if (!p) return false;
  b->len = static_cast<int32_t>(len);
  b->data = p;
  return true;
}

bool ravlin_buf_read_arraycnt_fl(const char *func, int line, ravlin_buf_t *rkbuf, int32_t *cnt,
                                 int32_t max) {
  *cnt = 0;
  int64_t v;
  if (rkbuf->flags & RAVLIN_OP_F_FLEXVER) {
    uint64_t uv;
    if (!ravlin_buf_read_uvarint_fl(func, line, rkbuf, &uv)) return false;
    // Undoes the plus one, so 0 becomes -1 for a null array. Values above 2^31 map to INT64_MAX,
    // which no int32_t max can admit, and so fail the range check.
    v = uv > static_cast<uint64_t>(INT32_MAX) + 1 ? INT64_MAX : static_cast<int64_t>(uv) - 1;
  } else {
    int32_t v32;
    if (!ravlin_buf_read_i32_fl(func, line, rkbuf, &v32)) return false;
    v = v32;
  }
  // -1 passes, so callers must be ready for a negative count on success. On failure the count
  // stays 0 and a loop over it does nothing.
  if (v < -1 || v > max) {
    ravlin_buf_parse_fail_fl(func, line, rkbuf, "ApiArrayCnt %d out of range",
                             v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v));
    return false;
  }
  *cnt = static_cast<int32_t>(v);
  return true;
}

bool ravlin_buf_skip_fl(const char *func, int line, ravlin_buf_t *rkbuf, size_t len) {
  return read_raw(func, line, rkbuf, nullptr, len);
}

bool ravlin_buf_skip_to_fl(const char *func, int line, ravlin_buf_t *rkbuf, size_t of) {
  if (rkbuf->err) return false;
  size_t pos = kes_slice_offset(&rkbuf->reader);
  // Only moves forward: a target behind the current position succeeds without rewinding.
  if (of < pos) return true; /* already past it */
  return read_raw(func, line, rkbuf, nullptr, of - pos);
}

bool ravlin_buf_skip_tags_fl(const char *func, int line, ravlin_buf_t *rkbuf) {
  // Classic versions carry no tags, so nothing is read; the result still reports an earlier error.
  if (!(rkbuf->flags & RAVLIN_OP_F_FLEXVER)) return !rkbuf->err;
  uint64_t cnt;
  if (!ravlin_buf_read_uvarint_fl(func, line, rkbuf, &cnt)) return false;
  // cnt comes from the wire and may be huge, but each round reads two numbers or fails, so the
  // loop ends when the data runs out.
  while (cnt-- > 0) {
    uint64_t tag, size;
    if (!ravlin_buf_read_uvarint_fl(func, line, rkbuf, &tag) ||
        !ravlin_buf_read_uvarint_fl(func, line, rkbuf, &size))
      return false;
    if (size > kes_slice_remains(&rkbuf->reader)) return underflow(func, line, rkbuf, size);
    if (!read_raw(func, line, rkbuf, nullptr, static_cast<size_t>(size))) return false;
  }
  return true;
}

// Reads a value without moving the reader, for instance to choose a parser before consuming the
// field.
bool ravlin_buf_peek_i16_fl(const char *func, int line, ravlin_buf_t *rkbuf, size_t of, int16_t *v) {
  *v = 0;
  if (rkbuf->err) return false;
  uint16_t be;
  if (kes_slice_peek(&rkbuf->reader, of, &be, 2) != 2) return underflow(func, line, rkbuf, 2);
  *v = static_cast<int16_t>(be16toh(be));
  return true;
}

bool ravlin_buf_read_narrow_fl(const char *func, int line, ravlin_buf_t *rkbuf, size_t size, kes_slice_t *save) {
  if (rkbuf->err) return false;
  // Checked first so that a nested length cannot reach past the enclosing data. On failure save is
  // left unset and must not be used to restore the reader.
  if (size > kes_slice_remains(&rkbuf->reader)) return underflow(func, line, rkbuf, size);
  kes_slice_narrow_relative(&rkbuf->reader, save, size);
  return true;
}

bool ravlin_buf_read_throttle_time_fl(const char *func, int line, ravlin_buf_t *rkbuf) {
  int32_t throttle_time;
  if (!ravlin_buf_read_i32_fl(func, line, rkbuf, &throttle_time)) return false;
  // Buffers without a broker still consume the field, which keeps the reader in step, but nothing
  // is reported.
  if (rkbuf->rkb) ravlin_op_throttle_time(rkbuf->rkb, rkbuf->rkb->rk->rep_q, throttle_time);
  return true;
}

void ravlin_buf_parse_fail_fl(const char *func, int line, ravlin_buf_t *rkbuf, const char *fmt, ...) {
  // Keeps the first error, as underflow does, so follow-on failures neither replace nor log over
  // the original cause.
  if (rkbuf->err) return;
  rkbuf->err = RAVLIN_RESP_ERR__BAD_MSG;
  // The error is recorded before this test, so parsing fails even when nothing can be logged.
  if (!rkbuf->rkb || rkbuf->parse_log_level <= 0) return;
  char reason[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(reason, sizeof reason, fmt, ap);
  va_end(ap);
  ravlin_rkb_log(rkbuf->rkb, rkbuf->parse_log_level, "PROTOERR",
                 "Protocol parse failure for %s v%hd%s at %zu/%zu (%s:%i) (incorrect "
                 "broker.version.fallback?)",
                 api_name(rkbuf), rkbuf->reqhdr.ApiVersion,
                 (rkbuf->flags & RAVLIN_OP_F_FLEXVER) ? "(flex)" : "",
                 kes_slice_offset(&rkbuf->reader), kes_slice_size(&rkbuf->reader), func, line);
  ravlin_rkb_log(rkbuf->rkb, rkbuf->parse_log_level, "PROTOERR", "%s", reason);
}
