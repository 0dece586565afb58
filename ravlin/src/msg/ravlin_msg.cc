// Messages: destruction, the producer's queued-message counters, the public
// message view of delivered and fetched messages with its accessors, and the
// Produce result.
#include "msg/ravlin_msg.h"

#include <cstring>

#include "broker/ravlin_buf.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_op.h"
#include "kes/kes_alloc.h"
#include "msg/ravlin_headers.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

/* ------------------------------------------------------------------------ */
/* The producer's counters */

/* The counters are atomics: adding and subtracting take no lock. Only a
 * thread that waits (a blocking produce call, a flush of an event-mode
 * producer) takes the lock, counts itself in `waiters` and waits on the
 * condition; a subtraction that crosses a limit or reaches zero wakes the
 * waiters when there are any. */

namespace {

// Both limits are inclusive: with max_cnt 100 and 99 messages counted, adding 1 passes and adding
// 2 does not. A max_cnt of 0 turns the count limit off, while the size limit applies regardless.
// The two loads are separate and nothing is reserved here, so a true result is only a reason to
// retry ravlin_curr_msgs_try_add.
bool curr_msgs_room(ravlin_t *rk, unsigned int cnt, size_t size) {
  return !(rk->curr_msgs.max_cnt > 0 && rk->curr_msgs.cnt.load() + cnt > rk->curr_msgs.max_cnt) &&
         rk->curr_msgs.size.load() + size <= rk->curr_msgs.max_size;
}

}  // namespace

// Reserves by retrying: a waiter that sees room leaves the inner block and tries again, because
// another thread may take the room first. On any handle but a producer nothing is counted and the
// call succeeds, which matches the early return in ravlin_curr_msgs_sub.
ravlin_resp_err_t ravlin_curr_msgs_add(ravlin_t *rk, unsigned int cnt, size_t size, bool block,
                                       std::shared_mutex *rdlock) {
  if (rk->type != RAVLIN_PRODUCER) return RAVLIN_RESP_ERR_NO_ERROR;
  while (!ravlin_curr_msgs_try_add(rk, cnt, size)) {
    if (!block) return RAVLIN_RESP_ERR__QUEUE_FULL;
    bool released = false;
    {
      std::unique_lock lk(rk->curr_msgs.lock);
      // Raised before room is checked. ravlin_curr_msgs_sub lowers the counters first and reads
      // waiters afterwards, so a subtraction that this check misses finds the waiter already
      // counted.
      rk->curr_msgs.waiters.fetch_add(1);
      while (!curr_msgs_room(rk, cnt, size)) {
        // The topic lock is let go only when a wait is really needed, and only once however often
        // the condition wakes without room. Holding it while asleep would keep out threads that
        // want it exclusively. After a wait, the caller must expect that topic state may have
        // changed.
        if (rdlock && !released) {
          rdlock->unlock_shared();
          released = true;
        }
        rk->curr_msgs.cnd.wait(lk);
      }
      rk->curr_msgs.waiters.fetch_sub(1);
    }
    // The topic lock again in lock order: without the counters' lock.
    if (released) rdlock->lock_shared();
  }
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// The counts given here must match what was added for the same messages, as the counters hold
// totals and cannot tell one message from another.
void ravlin_curr_msgs_sub(ravlin_t *rk, unsigned int cnt, size_t size) {
  if (rk->type != RAVLIN_PRODUCER) return;
  auto &c = rk->curr_msgs;
  uint32_t n = c.cnt.fetch_sub(cnt);
  uint64_t s = size ? c.size.fetch_sub(size) : c.size.load();
  // n and s are the values from before the subtraction, so this catches taking away more than was
  // counted, which would wrap the unsigned counters.
  RAVLIN_ASSERT(rk, n >= cnt && s >= size);
  // Wakes on the crossing, not on each subtraction: with max_cnt 100, going from 100 to 99 wakes
  // the waiters, going from 99 to 98 does not. Reaching zero counts too, for a flush that waits
  // for the last message.
  bool wake = n == cnt || (c.max_cnt > 0 && n >= c.max_cnt && n - cnt < c.max_cnt) ||
              (s >= c.max_size && s - size < c.max_size);
  if (wake && c.waiters.load() > 0) {
    // Under the lock: a waiter is either still before its check or already waiting.
    std::lock_guard lk(c.lock);
    c.cnd.notify_all();
  }
}

uint32_t ravlin_curr_msgs_cnt(ravlin_t *rk) {
  if (rk->type != RAVLIN_PRODUCER) return 0;
  return rk->curr_msgs.cnt.load();
}

/* ------------------------------------------------------------------------ */
/* Destruction */

void ravlin_msg_destroy(ravlin_t *rk, ravlin_msg_t *rkm) { ravlin_msg_destroy_in_run(rk, rkm, nullptr); }

// Releases what the flags say the message owns, in an order that matters: the handle may have to
// be found through the topic, so the counters come before the topic reference, and the record
// itself goes last because its flags and fields are read until then.
void ravlin_msg_destroy_in_run(ravlin_t *rk, ravlin_msg_t *rkm, ravlin_msg_destroy_run_t *run) {
  ravlin_topic_t *rkt = rkm->rkm_rkmessage.rkt;
  if (rkm->rkm_flags & RAVLIN_MSG_F_ACCOUNT) {
    // A caller without a handle, such as ravlin_message_destroy, passes null. A light-weight topic
    // keeps its handle in a different struct, hence the cast.
    if (!rk && rkt) rk = ravlin_topic_is_lw(rkt) ? reinterpret_cast<ravlin_lwtopic_t *>(rkt)->lrkt_rk : rkt->rkt_rk;
    RAVLIN_ASSERT(nullptr, rk != nullptr);
    // The first counted message decides the run's handle. A message of another handle cannot share
    // the sum and is subtracted at once.
    if (run && (!run->rk || run->rk == rk)) {
      run->rk = rk;
      run->cnt++;
      // Payload length alone, unlike ravlin_msg_size: a 100-byte payload with a 20-byte key gives
      // back 100.
      run->size += rkm->rkm_rkmessage.len;
    } else {
      ravlin_curr_msgs_sub(rk, 1, rkm->rkm_rkmessage.len);
    }
  }
  if (rkm->rkm_headers) ravlin_headers_destroy(rkm->rkm_headers);
  // With RAVLIN_MSG_F_RKT_HELD no reference was taken for this message, so dropping one would
  // release somebody else's.
  if (rkt && !(rkm->rkm_flags & RAVLIN_MSG_F_RKT_HELD)) ravlin_topic_handle_destroy(rkt);
  if ((rkm->rkm_flags & RAVLIN_MSG_F_FREE) && rkm->rkm_rkmessage.payload) std::free(rkm->rkm_rkmessage.payload);
  if (rkm->rkm_flags & RAVLIN_MSG_F_FREE_RKM) ravlin_msg_mem_free(rkm, rkm->rkm_flags);
}

void ravlin_msg_destroy_run_end(ravlin_msg_destroy_run_t *run) {
  // A run without counted messages has no handle, so the subtraction must be skipped. The reset
  // below makes the run ready for reuse.
  if (run->cnt) ravlin_curr_msgs_sub(run->rk, run->cnt, run->size);
  *run = ravlin_msg_destroy_run_t{};
  ravlin_msg_mem_flush();
}

/* ------------------------------------------------------------------------ */
/* The public view */

ravlin_message_t *ravlin_message_new(void) {
  // Zeroed memory means no error, topic, payload or op, and pool bits of 0, which mark the record
  // as a plain allocation when it is freed.
  auto *rkm = static_cast<ravlin_msg_t *>(kes_calloc(1, sizeof(ravlin_msg_t)));
  rkm->rkm_flags = RAVLIN_MSG_F_FREE_RKM;
  rkm->rkm_broker_id = -1;
  return ravlin_msg_public(rkm);
}

// Fills in what the message lacks from its op. A delivery report holds many messages and stays
// their owner, so _private is left alone; for other ops _private is set to the op, and destroying
// the message then destroys the op.
ravlin_message_t *ravlin_message_setup(ravlin_msg_t *rkm, ravlin_op_t *rko) {
  ravlin_message_t *rkmessage = ravlin_msg_public(rkm);
  ravlin_topic_t *rkt = nullptr;
  if (RAVLIN_OP_TYPE(rko) == RAVLIN_OP_DR) {
    auto *dr = rko->payload<ravlin_op_dr_s>();
    rkt = dr->rkt;
    // The metadata's offset is that of the next message, so a report's messages must pass through
    // here once each and in queue order.
    if (dr->meta_pending) ravlin_msg_set_metadata(rkm, &dr->meta);
  } else {
    if (rko->rktp) {
      rkt = rko->rktp->rktp_rkt;
      rkmessage->partition = rko->rktp->rktp_partition;
    }
    rkmessage->_private = rko;
  }
  if (!rkmessage->rkt && rkt) {
    // A fetched message lives in its op, whose partition holds the topic.
    if (RAVLIN_OP_TYPE(rko) == RAVLIN_OP_FETCH && rko->rktp) {
      rkmessage->rkt = rkt;
      // Saves a reference count per fetched message; the flag keeps ravlin_msg_destroy_in_run from
      // dropping a reference that was never taken.
      rkm->rkm_flags |= RAVLIN_MSG_F_RKT_HELD;
    } else {
      rkmessage->rkt = ravlin_topic_keep(rkt);
    }
  }
  // The message's own error wins over the op's. The interceptors run last, so they see topic and
  // partition filled in, and only for fetched messages without an error.
  if (!rkmessage->err) {
    rkmessage->err = rko->err;
    if (!rkmessage->err && RAVLIN_OP_TYPE(rko) == RAVLIN_OP_FETCH && rkmessage->rkt)
      if (ravlin_t *crk = rko->rk ? rko->rk : rkmessage->rkt->rkt_rk; !kes_list_empty(&crk->conf.interceptors.on_consume))
        ravlin_interceptors_on_consume(crk, rkmessage);
  }
  return rkmessage;
}

// A null op yields an empty message rather than null. Ops other than fetch and the two error types
// crash here; a delivery report's messages go through ravlin_message_get_from_rkm.
ravlin_message_t *ravlin_message_get(ravlin_op_t *rko) {
  if (!rko) return ravlin_message_new();
  ravlin_msg_t *rkm;
  switch (RAVLIN_OP_TYPE(rko)) {
    case RAVLIN_OP_FETCH:
      rkm = &rko->payload<ravlin_op_fetch_s>()->rkm;
      break;
    case RAVLIN_OP_ERR:
    case RAVLIN_OP_CONSUMER_ERR: {
      auto *err = rko->payload<ravlin_op_err_s>();
      rkm = &err->rkm;
      // The text is borrowed from the op and RAVLIN_MSG_F_FREE is not set for it, so it stays
      // valid only while the op lives.
      rkm->rkm_rkmessage.payload = err->errstr;
      rkm->rkm_rkmessage.len = err->errstr ? std::strlen(err->errstr) : 0;
      rkm->rkm_flags |= RAVLIN_MSG_F_ERRSTR;
      rkm->rkm_rkmessage.offset = err->offset;
      break;
    }
    default:
      RAVLIN_CRASH(rko->rk, "assert: !*\"unhandled optype\"");
  }
  return ravlin_message_setup(rkm, rko);
}

ravlin_message_t *ravlin_message_get_from_rkm(ravlin_op_t *rko, ravlin_msg_t *rkm) {
  return ravlin_message_setup(rkm, rko);
}

extern "C" void ravlin_message_destroy(ravlin_message_t *rkmessage) {
  if (!rkmessage) return;
  // The message is part of the op in this case, so destroying the op ends its life too and it must
  // not be destroyed separately.
  if (rkmessage->_private) {
    ravlin_op_destroy(static_cast<ravlin_op_t *>(rkmessage->_private));
    return;
  }
  ravlin_msg_destroy(nullptr, ravlin_msg_of(rkmessage));
}

extern "C" int64_t ravlin_message_timestamp(const ravlin_message_t *rkmessage, ravlin_timestamp_type_t *tstype) {
  const ravlin_msg_t *rkm = ravlin_msg_of(rkmessage);
  if (rkmessage->err) {
    if (tstype) *tstype = RAVLIN_TIMESTAMP_NOT_AVAILABLE;
    return -1;
  }
  if (tstype) *tstype = rkm->rkm_tstype;
  return rkm->rkm_timestamp;
}

// The producer flag is tested before ts_enq is read, since a fetched message keeps its header
// block in the same union. An enqueue time of 0 also gives -1.
extern "C" int64_t ravlin_message_latency(const ravlin_message_t *rkmessage) {
  const ravlin_msg_t *rkm = ravlin_msg_of(rkmessage);
  // Only produced messages carry an enqueue time.
  if (!(rkm->rkm_flags & RAVLIN_MSG_F_PRODUCER) || !rkm->rkm_u.producer.ts_enq) return -1;
  return ravlin_clock() - rkm->rkm_u.producer.ts_enq;
}

extern "C" int32_t ravlin_message_broker_id(const ravlin_message_t *rkmessage) {
  return ravlin_msg_of(rkmessage)->rkm_broker_id;
}

// Example: the bytes 02 04 61 62 01 are a count of 1, a name length of 2, "ab", and a value length
// of -1, giving one header "ab" with a null value. Bytes after the last counted header are not
// looked at.
ravlin_resp_err_t ravlin_msg_headers_parse(const ravlin_proto_bytes_t *binhdrs, ravlin_headers_t **hdrsp) {
  ravlin_buf_t *rkbuf = ravlin_buf_new_shadow(binhdrs->data, static_cast<size_t>(binhdrs->len), nullptr);
  rkbuf->parse_log_level = 0;
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
  ravlin_headers_t *hdrs = nullptr;
  int64_t cnt;
  if (!ravlin_buf_read_varint(rkbuf, &cnt)) {
    err = rkbuf->err;
  } else if (cnt <= 0) {
    err = RAVLIN_RESP_ERR__NOENT;
  } else if (cnt > 100000) {
    // Checked before the list is created, as the count from the block sizes it.
    err = RAVLIN_RESP_ERR__BAD_MSG;
  } else {
    hdrs = ravlin_headers_new(static_cast<size_t>(cnt));
    for (int64_t i = 0; i < cnt && !err; i++) {
      int64_t klen, vlen;
      const void *key, *value = nullptr;
      if (!ravlin_buf_read_varint(rkbuf, &klen)) {
        err = rkbuf->err;
        break;
      }
      if (klen < 0 || static_cast<uint64_t>(klen) > ravlin_buf_read_remain(rkbuf)) {
        // A name length of -1 gives UNDERFLOW and -2 gives BAD_MSG; a length of 50 with 10 bytes
        // left is UNDERFLOW as well.
        err = klen < -1 ? RAVLIN_RESP_ERR__BAD_MSG : RAVLIN_RESP_ERR__UNDERFLOW;
        break;
      }
      key = kes_slice_ensure_contig(&rkbuf->reader, static_cast<size_t>(klen));
      if (!ravlin_buf_read_varint(rkbuf, &vlen)) {
        err = rkbuf->err;
        break;
      }
      if (vlen < -1) {
        err = RAVLIN_RESP_ERR__BAD_MSG;
        break;
      }
      if (vlen >= 0) {
        if (static_cast<uint64_t>(vlen) > ravlin_buf_read_remain(rkbuf)) {
          err = RAVLIN_RESP_ERR__UNDERFLOW;
          break;
        }
        value = kes_slice_ensure_contig(&rkbuf->reader, static_cast<size_t>(vlen));
        // Keeps an empty value apart from a null one: length 0 passes a non-null pointer, length
        // -1 leaves value null.
        if (!value) value = "";
      }
      ravlin_header_add(hdrs, static_cast<const char *>(key ? key : ""), static_cast<ssize_t>(klen), value,
                        vlen >= 0 ? static_cast<ssize_t>(vlen) : 0);
    }
    // Headers added before the failing one are dropped with the list, so the caller gets a
    // complete list or null.
    if (err) {
      ravlin_headers_destroy(hdrs);
      hdrs = nullptr;
    }
  }
  ravlin_buf_destroy(rkbuf);
  *hdrsp = hdrs;
  return err;
}


// The list stays owned by the message and is freed with it. On an error *hdrsp is not written, and
// nothing is remembered, so the next call parses again.
extern "C" ravlin_resp_err_t ravlin_message_headers(const ravlin_message_t *rkmessage, ravlin_headers_t **hdrsp) {
  auto *rkm = const_cast<ravlin_msg_t *>(ravlin_msg_of(rkmessage)); /* parsed once, then kept */
  if (rkm->rkm_headers) {
    *hdrsp = rkm->rkm_headers;
    return RAVLIN_RESP_ERR_NO_ERROR;
  }
  // The flag comes first because binhdrs is only meaningful on the consumer side of the union.
  if ((rkm->rkm_flags & RAVLIN_MSG_F_PRODUCER) || rkm->rkm_u.consumer.binhdrs.len <= 0)
    return RAVLIN_RESP_ERR__NOENT;
  ravlin_headers_t *hdrs;
  ravlin_resp_err_t err = ravlin_msg_headers_parse(&rkm->rkm_u.consumer.binhdrs, &hdrs);
  if (err) return err;
  rkm->rkm_headers = hdrs;
  *hdrsp = hdrs;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

extern "C" ravlin_resp_err_t ravlin_message_detach_headers(ravlin_message_t *rkmessage, ravlin_headers_t **hdrsp) {
  ravlin_resp_err_t err = ravlin_message_headers(rkmessage, hdrsp);
  if (err) return err;
  // Ownership passes to the caller, and clearing the pointer keeps the message's destruction from
  // freeing the list. A later ravlin_message_headers on a fetched message parses the raw block
  // into a new list.
  ravlin_msg_of(rkmessage)->rkm_headers = nullptr;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

extern "C" void ravlin_message_set_headers(ravlin_message_t *rkmessage, ravlin_headers_t *hdrs) {
  ravlin_msg_t *rkm = ravlin_msg_of(rkmessage);
  if (rkm->rkm_headers) {
    // Setting the list the message already has would free it and then keep the dangling pointer.
    // The message takes ownership of hdrs; null just removes the old list.
    RAVLIN_ASSERT(nullptr, rkm->rkm_headers != hdrs);
    ravlin_headers_destroy(rkm->rkm_headers);
  }
  rkm->rkm_headers = hdrs;
}

extern "C" ravlin_msg_status_t ravlin_message_status(const ravlin_message_t *rkmessage) {
  return ravlin_msg_of(rkmessage)->rkm_status;
}

extern "C" int32_t ravlin_message_leader_epoch(const ravlin_message_t *rkmessage) {
  const ravlin_msg_t *rkm = ravlin_msg_of(rkmessage);
  // A light-weight topic must be ruled out before rkt_rk is read, and the handle type decides
  // whether the union holds a leader epoch.
  if (!rkmessage->rkt || ravlin_topic_is_lw(rkmessage->rkt) || rkmessage->rkt->rkt_rk->type != RAVLIN_CONSUMER)
    return -1;
  return rkm->rkm_u.consumer.leader_epoch;
}

extern "C" const char *ravlin_message_errstr(const ravlin_message_t *rkmessage) {
  if (!rkmessage->err) return nullptr;
  // Only an error message the library made carries its text as the payload, a
  // terminated string; any other message's payload is a record's bytes (a
  // failed delivery's, a refused batch element's), `len` of them and no more.
  if (rkmessage->payload && (ravlin_msg_of(rkmessage)->rkm_flags & RAVLIN_MSG_F_ERRSTR))
    return static_cast<const char *>(rkmessage->payload);
  return ravlin_err2str(rkmessage->err);
}

extern "C" const char *ravlin_message_produce_errstr(const ravlin_message_t *rkmessage) {
  if (!rkmessage->err) return nullptr;
  return ravlin_msg_of(rkmessage)->rkm_u.producer.errstr;
}

/* ------------------------------------------------------------------------ */
/* Produce results */

ravlin_Produce_result_t *ravlin_Produce_result_new(int64_t offset, int64_t timestamp) {
  auto *r = static_cast<ravlin_Produce_result_t *>(kes_calloc(1, sizeof(ravlin_Produce_result_t)));
  r->offset = offset;
  r->timestamp = timestamp;
  return r;
}

// The strings go before the array that points to them. Null texts are fine, as std::free ignores
// null.
void ravlin_Produce_result_destroy(ravlin_Produce_result_t *result) {
  if (!result) return;
  for (int32_t i = 0; i < result->record_errors_cnt; i++) std::free(result->record_errors[i].errstr);
  std::free(result->record_errors);
  std::free(result->errstr);
  std::free(result);
}

// A deep copy: each text is duplicated, so original and copy can be destroyed independently and in
// either order.
ravlin_Produce_result_t *ravlin_Produce_result_copy(const ravlin_Produce_result_t *result) {
  ravlin_Produce_result_t *c = ravlin_Produce_result_new(result->offset, result->timestamp);
  if (result->errstr) c->errstr = kes_strdup(result->errstr);
  if (result->record_errors_cnt > 0) {
    c->record_errors = static_cast<ravlin_Produce_result_record_error_t *>(
        kes_calloc(static_cast<size_t>(result->record_errors_cnt), sizeof(*c->record_errors)));
    for (int32_t i = 0; i < result->record_errors_cnt; i++) {
      c->record_errors[i].batch_index = result->record_errors[i].batch_index;
      if (result->record_errors[i].errstr) c->record_errors[i].errstr = kes_strdup(result->record_errors[i].errstr);
    }
    c->record_errors_cnt = result->record_errors_cnt;
  }
  return c;
}
