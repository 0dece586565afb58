// The simple consumer interface: start and stop fetching chosen partitions
// at chosen offsets, take their messages one at a time, in batches or by
// callback, seek.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "broker/ravlin_broker.h"
#include "consumer/ravlin_fetcher.h"
#include "core/ravlin_event.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_poll.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "topic/ravlin_partition_list.h"
#include "topic/ravlin_topic.h"

namespace {

/* The partition object, else the desired one; a reference, or nullptr. */
ravlin_toppar_t *lookup(ravlin_topic_t *rkt, int32_t partition) {
  // The shared lock covers both searches, so the partition cannot move between the two between
  // them. It is released on return, which lets a caller take the same lock exclusively afterwards.
  std::shared_lock lk(rkt->rkt_lock);
  ravlin_toppar_t *rktp = ravlin_toppar_get0(rkt, partition, false);
  // An object with another number than the one asked for counts as not found. Its reference is
  // given back here, before the desired partitions are tried.
  if (rktp && rktp->rktp_partition != partition) {
    ravlin_toppar_destroy(rktp);
    rktp = nullptr;
  }
  if (!rktp) rktp = ravlin_toppar_desired_get(rkt, partition);
  return rktp;
}

// Sets errno and the library's last error together and gives the -1 that callers return as it is.
// A caller that returns a pointer drops the -1 and returns nullptr itself.
int fail(ravlin_resp_err_t err, int errnox) {
  errno = errnox;
  ravlin_set_last_error(err, errnox);
  return -1;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Start and stop */

int ravlin_simple_consumer_add(ravlin_t *rk) { return rk->simple_cnt.fetch_add(1) + 1; }

// Common part of both starts; rkq is null when the application named no queue. A return of 0 means
// the start was handed over, not that fetching has begun: the reply queue passed along is empty,
// so no outcome is waited for.
int ravlin_consume_start0(ravlin_topic_t *rkt, int32_t partition, int64_t offset, ravlin_q_t *rkq) {
  ravlin_t *rk = rkt->rkt_rk;
  if (partition < 0) return fail(RAVLIN_RESP_ERR__UNKNOWN_PARTITION, ESRCH);
  ravlin_simple_consumer_add(rk);
  ravlin_toppar_t *rktp;
  {
    // Exclusive, because adding a desired partition changes the topic. The scope ends before the
    // start is handed over, so that is done without the topic lock.
    std::unique_lock lk(rkt->rkt_lock);
    rktp = ravlin_toppar_desired_add(rkt, partition);
  }
  // Passes the two logical ends, tail offsets (coded at or below the tail base), absolute offsets
  // from 0 up, and the stored offset. With store method 2 the stored offset also needs a non-empty
  // group id, otherwise it ends in EINVAL.
  bool ok = offset == RAVLIN_OFFSET_BEGINNING || offset == RAVLIN_OFFSET_END || offset <= RAVLIN_OFFSET_TAIL_BASE ||
            offset >= 0 ||
            (offset == RAVLIN_OFFSET_STORED &&
             (rkt->rkt_conf.offset_store_method != 2 || (rk->conf.group_id && *rk->conf.group_id)));
  if (!ok) {
    ravlin_toppar_destroy(rktp);
    return fail(RAVLIN_RESP_ERR__INVALID_ARG, EINVAL);
  }
  ravlin_toppar_op_fetch_start(rktp, ravlin_fetch_pos_make(offset, -1, false), rkq, ravlin_replyq_t{});
  ravlin_toppar_destroy(rktp);
  ravlin_set_last_error(RAVLIN_RESP_ERR_NO_ERROR, 0);
  return 0;
}

extern "C" int ravlin_consume_start(ravlin_topic_t *app_rkt, int32_t partition, int64_t offset) {
  ravlin_topic_t *rkt = ravlin_topic_proper(app_rkt);
  ravlin_dbg(rkt->rkt_rk, RAVLIN_DBG_TOPIC, "START", "Start consuming partition %" PRId32, partition);
  return ravlin_consume_start0(rkt, partition, offset, nullptr);
}

extern "C" int ravlin_consume_start_queue(ravlin_topic_t *app_rkt, int32_t partition, int64_t offset,
                                          ravlin_queue_t *rkqu) {
  return ravlin_consume_start0(ravlin_topic_proper(app_rkt), partition, offset, rkqu->rkqu_q);
}

// Blocks until the stop has been answered, with no time limit, and returns the answer's error
// through the last error.
extern "C" int ravlin_consume_stop(ravlin_topic_t *app_rkt, int32_t partition) {
  ravlin_topic_t *rkt = ravlin_topic_proper(app_rkt);
  ravlin_t *rk = rkt->rkt_rk;
  if (partition == RAVLIN_PARTITION_UA) return fail(RAVLIN_RESP_ERR__INVALID_ARG, EINVAL);
  ravlin_toppar_t *rktp = lookup(rkt, partition);
  if (!rktp) return fail(RAVLIN_RESP_ERR__UNKNOWN_PARTITION, ESRCH);
  {
    // The topic lock is taken before the partition lock; code that holds both must keep this order
    // or risk a deadlock. The reference from the lookup keeps the partition usable after it stops
    // being desired.
    std::unique_lock tlk(rkt->rkt_lock);
    std::lock_guard plk(rktp->rktp_lock);
    ravlin_toppar_desired_del(rktp);
  }
  ravlin_q_t *tmpq = ravlin_q_new(rk);
  // The request carries a queue reference of its own, apart from the owner's, which is dropped
  // once the result is in.
  ravlin_toppar_op_fetch_stop(rktp, ravlin_replyq_t{ravlin_q_keep(tmpq), 0});
  ravlin_resp_err_t err = ravlin_q_wait_result(tmpq, -1);
  ravlin_q_destroy_owner(tmpq);
  ravlin_toppar_destroy(rktp);
  if (err) return fail(err, EINVAL);
  ravlin_set_last_error(RAVLIN_RESP_ERR_NO_ERROR, 0);
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Consume */

extern "C" ravlin_message_t *ravlin_consume(ravlin_topic_t *app_rkt, int32_t partition, int timeout_ms) {
  ravlin_topic_t *rkt = ravlin_topic_proper(app_rkt);
  ravlin_toppar_t *rktp = lookup(rkt, partition);
  if (!rktp) {
    fail(RAVLIN_RESP_ERR__UNKNOWN_PARTITION, ESRCH);
    return nullptr;
  }
  // The reference is held across the wait, so the partition and its fetch queue stay in place
  // while this thread blocks on them.
  ravlin_message_t *m = ravlin_consume0(rkt->rkt_rk, rktp->rktp_fetchq, timeout_ms);
  ravlin_toppar_destroy(rktp);
  return m;
}

extern "C" ravlin_message_t *ravlin_consume_queue(ravlin_queue_t *rkqu, int timeout_ms) {
  return ravlin_consume0(rkqu->rkqu_rk, rkqu->rkqu_q, timeout_ms);
}

namespace {

/* Messages are taken off the queue in runs, one lock for each run rather
 * than for each message; a run after the first waits only while the time-out
 * leaves room. */
ssize_t consume_batch(ravlin_t *rk, ravlin_q_t *rkq, int timeout_ms, ravlin_message_t **rkmessages, size_t size) {
  size_t cnt = 0;
  // Widened before the multiplication: 3,000,000 ms is 3,000,000,000 us, more than a 32-bit int
  // holds. The deadline is read only when the time-out is positive.
  int64_t deadline = timeout_ms > 0 ? ravlin_clock() + static_cast<int64_t>(timeout_ms) * 1000 : 0;
  constexpr size_t kRun = 1024;
  ravlin_op_t *run[kRun];
  while (cnt < size) {
    int64_t wait_us;
    if (timeout_ms > 0) {
      wait_us = deadline - ravlin_clock();
      if (wait_us <= 0) break;
    } else {
      // With -1 the wait is unlimited until a first message is in hand, then 0, so that later runs
      // take only what is already queued. With 0 no run waits.
      wait_us = cnt > 0 ? 0 : (timeout_ms < 0 ? -1 : 0);
    }
    bool yielded = false;
    // A run is capped by the array and by the room left to the caller: a size of 2500 asks for
    // 1024, 1024 and then 452 if each run comes back full.
    int n = ravlin_q_pop_serve_batch(rkq, wait_us, run, static_cast<int>(std::min(kRun, size - cnt)),
                                     RAVLIN_Q_CB_RETURN, ravlin_poll_cb, nullptr, &yielded);
    // Each partition's position is set once for a run of its messages.
    ravlin_app_pos_run_s pos;
    for (int i = 0; i < n; i++) {
      // The op a few places on is asked for while this one is prepared.
      if (i + 4 < n)
        for (size_t off = 0; off < RAVLIN_OP_BLOCK_OP_SIZE; off += 64)
          __builtin_prefetch(reinterpret_cast<const char *>(run[i + 4]) + off);
      // Not every op yields a message, so cnt can grow by less than n and the loop goes round
      // again to fill the rest.
      if (ravlin_message_t *m = ravlin_consume_op_message_run(rk, run[i], &pos)) rkmessages[cnt++] = m;
    }
    // The position gathered last is still held in pos when the loop ends. It has to be written
    // before either break below, or the application's position would lag behind the messages
    // returned.
    ravlin_app_pos_run_flush(rk, &pos);
    // Checked only after the run was worked through, so ops already taken off the queue are not
    // lost.
    if (yielded) break;
    // Without a time-out only the first run waits (for good with -1).
    if (n == 0 && (timeout_ms == 0 || (timeout_ms < 0 && cnt > 0))) break;
  }
  return static_cast<ssize_t>(cnt);
}

}  // namespace

extern "C" ssize_t ravlin_consume_batch(ravlin_topic_t *app_rkt, int32_t partition, int timeout_ms,
                                        ravlin_message_t **rkmessages, size_t rkmessages_size) {
  ravlin_topic_t *rkt = ravlin_topic_proper(app_rkt);
  ravlin_toppar_t *rktp = lookup(rkt, partition);
  if (!rktp) return fail(RAVLIN_RESP_ERR__UNKNOWN_PARTITION, ESRCH);
  ssize_t n = consume_batch(rkt->rkt_rk, rktp->rktp_fetchq, timeout_ms, rkmessages, rkmessages_size);
  ravlin_toppar_destroy(rktp);
  // Clears the last error, so that a return of 0 messages is not read together with an older
  // failure; a failed lookup returns -1 instead.
  ravlin_set_last_error(RAVLIN_RESP_ERR_NO_ERROR, 0);
  return n;
}

extern "C" ssize_t ravlin_consume_batch_queue(ravlin_queue_t *rkqu, int timeout_ms, ravlin_message_t **rkmessages,
                                              size_t rkmessages_size) {
  return consume_batch(rkqu->rkqu_rk, rkqu->rkqu_q, timeout_ms, rkmessages, rkmessages_size);
}

extern "C" int ravlin_consume_callback(ravlin_topic_t *app_rkt, int32_t partition, int timeout_ms,
                                       void (*consume_cb)(ravlin_message_t *rkmessage, void *opaque), void *opaque) {
  ravlin_topic_t *rkt = ravlin_topic_proper(app_rkt);
  ravlin_toppar_t *rktp = lookup(rkt, partition);
  if (!rktp) return fail(RAVLIN_RESP_ERR__UNKNOWN_PARTITION, ESRCH);
  int r = ravlin_consume_callback0(rktp->rktp_fetchq, timeout_ms, rkt->rkt_conf.consume_callback_max_messages,
                                   consume_cb, opaque);
  ravlin_toppar_destroy(rktp);
  ravlin_set_last_error(RAVLIN_RESP_ERR_NO_ERROR, 0);
  return r;
}

extern "C" int ravlin_consume_callback_queue(ravlin_queue_t *rkqu, int timeout_ms,
                                             void (*consume_cb)(ravlin_message_t *rkmessage, void *opaque),
                                             void *opaque) {
  // A queue belongs to no single topic whose message limit could apply, so 0 is passed in its
  // place.
  return ravlin_consume_callback0(rkqu->rkqu_q, timeout_ms, 0, consume_cb, opaque);
}

/* ------------------------------------------------------------------------ */
/* Seek */

extern "C" ravlin_resp_err_t ravlin_seek(ravlin_topic_t *app_rkt, int32_t partition, int64_t offset, int timeout_ms) {
  ravlin_topic_t *rkt = ravlin_topic_proper(app_rkt);
  if (partition == RAVLIN_PARTITION_UA) return RAVLIN_RESP_ERR__INVALID_ARG;
  ravlin_toppar_t *rktp = lookup(rkt, partition);
  if (!rktp) return RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
  ravlin_resp_err_t err;
  ravlin_fetch_pos_t pos = ravlin_fetch_pos_make(offset, -1, false);
  // Without a time-out the seek is only handed over: the return value then tells whether it was
  // accepted, not how it ended.
  if (timeout_ms) {
    ravlin_q_t *tmpq = ravlin_q_new(rkt->rkt_rk);
    err = ravlin_toppar_op_seek(rktp, pos, ravlin_replyq_t{ravlin_q_keep(tmpq), 0});
    // Waits only for an accepted seek. After a time-out the request still holds its own queue
    // reference, so a late reply does not meet a freed queue.
    if (!err) err = ravlin_q_wait_result(tmpq, timeout_ms);
    ravlin_q_destroy_owner(tmpq);
  } else {
    err = ravlin_toppar_op_seek(rktp, pos, ravlin_replyq_t{});
  }
  ravlin_toppar_destroy(rktp);
  return err;
}

// Outcomes of single partitions go into the err fields of the list; the returned error concerns
// the call as a whole. A null return can therefore go with entries that failed.
extern "C" ravlin_error_t *ravlin_seek_partitions(ravlin_t *rk, ravlin_topic_partition_list_t *partitions,
                                                  int timeout_ms) {
  if (rk->type != RAVLIN_CONSUMER)
    return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "Must only be used on consumer instance");
  if (!partitions || partitions->cnt == 0)
    return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "partitions must be specified");
  ravlin_q_t *tmpq = timeout_ms ? ravlin_q_new(rk) : nullptr;
  int pending = 0;
  for (int i = 0; i < partitions->cnt; i++) {
    ravlin_topic_partition_t *e = &partitions->elems[i];
    ravlin_toppar_t *rktp = ravlin_toppar_find(rk, e->topic, e->partition);
    if (!rktp) {
      e->err = RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
      continue;
    }
    ravlin_replyq_t replyq{tmpq ? ravlin_q_keep(tmpq) : nullptr, 0};
    e->err = ravlin_toppar_op_seek(
        rktp, ravlin_fetch_pos_make(e->offset, ravlin_topic_partition_get_leader_epoch(e), false), replyq);
    // Only accepted seeks are counted as pending. One refused at once keeps its error and has no
    // reply to wait for.
    if (!e->err) {
      e->err = RAVLIN_RESP_ERR__IN_PROGRESS;
      pending++;
    }
    ravlin_toppar_destroy(rktp);
  }
  // With a time-out of 0 nobody collects replies, and the accepted entries stay at IN_PROGRESS.
  if (!tmpq) return nullptr;
  int64_t deadline = timeout_ms > 0 ? ravlin_clock() + static_cast<int64_t>(timeout_ms) * 1000 : 0;
  while (pending > 0) {
    int64_t left = timeout_ms > 0 ? deadline - ravlin_clock() : -1;
    // A deadline that has passed must not reach the pop: a negative wait such as -1 stands for no
    // limit. At a 100 ms time-out with 105 ms gone, left is -5000 and counts as timed out; under a
    // negative time-out, -1 goes through on purpose.
    ravlin_op_t *rko = left == 0 || (timeout_ms > 0 && left < 0) ? nullptr : ravlin_q_pop(tmpq, left, 0);
    if (!rko) {
      ravlin_q_destroy_owner(tmpq);
      return ravlin_error_new(RAVLIN_RESP_ERR__TIMED_OUT, "Timed out waiting for %d remaining partition seek(s) to finish",
                              pending);
    }
    if (rko->err == RAVLIN_RESP_ERR__DESTROY) {
      ravlin_op_destroy(rko);
      ravlin_q_destroy_owner(tmpq);
      return ravlin_error_new(RAVLIN_RESP_ERR__DESTROY, "Instance is terminating");
    }
    // Replies share one queue and need not come in list order, so each is matched by topic and
    // partition. This has to precede the destruction of the op that carries them.
    if (rko->rktp) {
      ravlin_topic_partition_t *e =
          ravlin_topic_partition_list_find(partitions, ravlin_toppar_topic_name(rko->rktp), rko->rktp->rktp_partition);
      if (e) e->err = rko->err;
    }
    ravlin_op_destroy(rko);
    pending--;
  }
  ravlin_q_destroy_owner(tmpq);
  return nullptr;
}
