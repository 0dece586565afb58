// Partition operations of a consumer: start, stop, seek, pause and resume
// built on any thread as versioned ops on the partition's op queue and
// served on the main thread, the look-up of a logical start offset through
// ListOffsets and its retry timer, and the synchronous pause of a list.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_buf.h"
#include "cgrp/ravlin_cgrp.h"
#include "cgrp/ravlin_cgrp_int.h"
#include "consumer/ravlin_fetcher.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "topic/ravlin_offset.h"
#include "topic/ravlin_partition_list.h"
#include "topic/ravlin_topic.h"

namespace {

/* The payload of FETCH_START, SEEK and PAUSE ops and of their replies. */
struct toppar_op_s {
  // FETCH_START and SEEK fill this in, and reply_pos copies it back as it was requested: a logical
  // offset is returned as logical, not as the offset it later resolves to.
  ravlin_fetch_pos_t pos;
  ravlin_cgrp_t *rkcg; /* FETCH_START: the group the partition joins, or nullptr */
  // Nonzero pauses, 0 resumes; read only by serve_pause.
  int pause;
  // The pause bit to set or clear, RAVLIN_TOPPAR_F_APP_PAUSE or RAVLIN_TOPPAR_F_LIB_PAUSE. The two
  // bits are kept apart so that one side's resume cannot undo the other side's pause.
  int flag;
};
static_assert(sizeof(toppar_op_s) <= sizeof(ravlin_op_generic_s), "fits every partition op's payload");

// Returns the partition's next version number: with rktp_version at 4 the caller gets 5, and a
// concurrent caller gets 6. The number only takes effect when the op carrying it is served and
// passed to ravlin_toppar_op_version_bump; until then rktp_op_version still names the last op
// applied.
int32_t new_barrier(ravlin_toppar_t *rktp, const char *func, int line) {
  int32_t v = rktp->rktp_version.fetch_add(1) + 1;
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "BARRIER", "%s [%" PRId32 "]: %s:%d: new version barrier v%d",
             ravlin_toppar_topic_name(rktp), rktp->rktp_partition, func, line, v);
  return v;
}
#define NEW_BARRIER(rktp) new_barrier((rktp), __func__, __LINE__)

// Takes over replyq and gives the op its own partition reference, so the caller may drop its own
// as soon as this returns. NO_ERROR means only that the op was queued; the outcome of serving it
// arrives on replyq.
ravlin_resp_err_t op_enq(ravlin_toppar_t *rktp, int32_t type, int32_t version, ravlin_replyq_t replyq,
                         const toppar_op_s &payload) {
  ravlin_op_t *rko = ravlin_op_new(type);
  rko->version = version;
  rko->rktp = ravlin_toppar_keep(rktp);
  rko->replyq = replyq;
  if (type != RAVLIN_OP_FETCH_STOP) *rko->payload<toppar_op_s>() = payload; /* a stop carries none */
  // Must come last: once enqueued, the op belongs to the serving thread and may already be gone
  // when this call returns.
  ravlin_q_enq(rktp->rktp_ops, rko);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

const char *topic_name(const ravlin_toppar_t *rktp) { return ravlin_toppar_topic_name(rktp); }

void wake_broker(ravlin_toppar_t *rktp, const char *reason) {
  if (rktp->rktp_broker) ravlin_broker_wakeup(rktp->rktp_broker, reason);
}

// Answers with a copy of the op's payload, so the waiter gets the position back along with the
// error. The op's replyq is emptied before the reply is sent, and the later ravlin_op_reply in
// ravlin_toppar_op_serve then has no queue to answer: the waiter gets one reply, not two.
void reply_pos(ravlin_op_t *rko, ravlin_resp_err_t err) {
  if (!rko->replyq.q) return;
  ravlin_op_t *reply = ravlin_op_new_reply(rko, err);
  *reply->payload<toppar_op_s>() = *rko->payload<toppar_op_s>();
  ravlin_replyq_t replyq = rko->replyq;
  rko->replyq = {};
  ravlin_replyq_enq(&replyq, reply, replyq.version);
}

}  // namespace

// Returns the partition with a reference that the caller must release, or nullptr when the topic
// is unknown locally or the partition is neither known nor desired.
ravlin_toppar_t *ravlin_toppar_find(ravlin_t *rk, const char *topic, int32_t partition) {
  ravlin_topic_t *rkt = ravlin_topic_find(rk, topic, true);
  if (!rkt) return nullptr;
  ravlin_toppar_t *rktp;
  {
    std::shared_lock lk(rkt->rkt_lock);
    rktp = ravlin_toppar_get0(rkt, partition, false);
    // The look-up may hand back a partition other than the one asked for. Its reference is dropped
    // and the search goes on among the desired partitions, which the application wants although
    // the topic does not have them yet.
    if (rktp && rktp->rktp_partition != partition) {
      ravlin_toppar_destroy(rktp);
      rktp = nullptr;
    }
    if (!rktp) rktp = ravlin_toppar_desired_get(rkt, partition);
  }
  ravlin_topic_destroy0(rkt);
  return rktp;
}

/* ------------------------------------------------------------------------ */
/* Op builders */

ravlin_resp_err_t ravlin_toppar_op_fetch_start(ravlin_toppar_t *rktp, ravlin_fetch_pos_t pos, ravlin_q_t *fwdq,
                                               ravlin_replyq_t replyq) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  {
    std::lock_guard lk(rktp->rktp_lock);
    // A queue the application has already forwarded itself is left alone. Forwarding is set before
    // the op is queued, so that whatever the fetch produces finds its destination in place.
    if (fwdq && !(rktp->rktp_fetchq->flags & RAVLIN_Q_F_FWD_APP)) ravlin_q_fwd_set(rktp->rktp_fetchq, fwdq);
  }
  // The barrier is drawn before the enqueue because the op must carry it. Two threads may enqueue
  // in the opposite order to their versions; ravlin_toppar_op_serve then rejects the lower one if
  // the higher has been applied.
  int32_t v = NEW_BARRIER(rktp);
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "CONSUMER", "Start consuming %.*s [%" PRId32 "] at %s (v%d)",
             static_cast<int>(rktp->rktp_rkt->rkt_topic->len), topic_name(rktp), rktp->rktp_partition,
             ravlin_fetch_pos2str(pos), v);
  return op_enq(rktp, RAVLIN_OP_FETCH_START, v, replyq, toppar_op_s{pos, rk->cgrp, 0, 0});
}

// The reply does not come when the op is served but when the stop completes: serve_fetch_stop
// parks replyq in the partition and ravlin_toppar_fetch_stopped answers it.
ravlin_resp_err_t ravlin_toppar_op_fetch_stop(ravlin_toppar_t *rktp, ravlin_replyq_t replyq) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  int32_t v = NEW_BARRIER(rktp);
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "CONSUMER", "Stop consuming %.*s [%" PRId32 "] (v%d)",
             static_cast<int>(rktp->rktp_rkt->rkt_topic->len), topic_name(rktp), rktp->rktp_partition, v);
  return op_enq(rktp, RAVLIN_OP_FETCH_STOP, v, replyq, toppar_op_s{});
}

ravlin_resp_err_t ravlin_toppar_op_seek(ravlin_toppar_t *rktp, ravlin_fetch_pos_t pos, ravlin_replyq_t replyq) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  int32_t v = NEW_BARRIER(rktp);
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "CONSUMER", "Seek %.*s [%" PRId32 "] to %s (v%d)",
             static_cast<int>(rktp->rktp_rkt->rkt_topic->len), topic_name(rktp), rktp->rktp_partition,
             ravlin_fetch_pos2str(pos), v);
  return op_enq(rktp, RAVLIN_OP_SEEK, v, replyq, toppar_op_s{pos, nullptr, 0, 0});
}

// Queues a pause or resume for the one bit in flag. A resume of a partition that is not paused at
// all is answered on the spot and queues nothing.
ravlin_resp_err_t ravlin_toppar_op_pause_resume(ravlin_toppar_t *rktp, int pause, int flag, ravlin_replyq_t replyq) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  if (!pause) {
    bool paused;
    {
      std::lock_guard lk(rktp->rktp_lock);
      // Either bit counts here. If only the other side has paused the partition, the op is still
      // sent and serve_pause turns it down by its own bit.
      paused = rktp->rktp_flags & (RAVLIN_TOPPAR_F_APP_PAUSE | RAVLIN_TOPPAR_F_LIB_PAUSE);
    }
    // Without this shortcut a needless resume would raise the partition's version, and messages
    // already fetched under the old version would count as outdated although nothing had changed.
    if (!paused) {
      // The reply is still owed: ravlin_toppars_pause_resume counts one per partition and would
      // otherwise wait forever.
      if (replyq.q) {
        ravlin_op_t *reply = ravlin_op_new(RAVLIN_OP_PAUSE | RAVLIN_OP_REPLY);
        reply->rktp = ravlin_toppar_keep(rktp);
        ravlin_replyq_enq(&replyq, reply, 0);
      }
      return RAVLIN_RESP_ERR_NO_ERROR;
    }
  }
  int32_t v = NEW_BARRIER(rktp);
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, pause ? "PAUSE" : "RESUME", "%s %.*s [%" PRId32 "] (v%d)",
             pause ? "Pause" : "Resume", static_cast<int>(rktp->rktp_rkt->rkt_topic->len), topic_name(rktp),
             rktp->rktp_partition, v);
  return op_enq(rktp, RAVLIN_OP_PAUSE, v, replyq, toppar_op_s{{}, nullptr, pause, flag});
}

// Sends one op per known partition and, unless async, blocks until each has been answered. The
// return value is always NO_ERROR; look at each element's err for unknown partitions. Since the
// main thread serves the ops, a synchronous call from that thread would wait for replies that it
// has to produce itself.
ravlin_resp_err_t ravlin_toppars_pause_resume(ravlin_t *rk, bool pause, bool async, int flag,
                                              ravlin_topic_partition_list_t *partitions) {
  ravlin_q_t *tmpq = async ? nullptr : ravlin_q_new(rk);
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, pause ? "PAUSE" : "RESUME", "%s %s %d partition(s)",
             flag & RAVLIN_TOPPAR_F_APP_PAUSE ? "Application" : "Library", pause ? "pausing" : "resuming",
             partitions->cnt);
  int waiting = 0;
  for (int i = 0; i < partitions->cnt; i++) {
    ravlin_topic_partition_t *e = &partitions->elems[i];
    ravlin_toppar_t *rktp = ravlin_toppar_find(rk, e->topic, e->partition);
    if (!rktp) {
      ravlin_dbg(rk, RAVLIN_DBG_TOPIC, pause ? "PAUSE" : "RESUME", "%s %s [%" PRId32 "]: skipped: unknown partition",
                 pause ? "Pause" : "Resume", e->topic, e->partition);
      e->err = RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
      continue;
    }
    // Each reply queue handle holds its own reference on tmpq; an async call passes a null queue
    // and so asks for no reply.
    ravlin_replyq_t replyq{tmpq ? ravlin_q_keep(tmpq) : nullptr, 0};
    ravlin_toppar_op_pause_resume(rktp, pause, flag, replyq);
    // Tells that the op was sent, not how it ended; the replies are only counted below.
    e->err = RAVLIN_RESP_ERR_NO_ERROR;
    // Only partitions that were sent an op are counted. With three in the list and one unknown,
    // two replies are awaited.
    if (tmpq) waiting++;
    ravlin_toppar_destroy(rktp);
  }
  if (tmpq) {
    while (waiting-- > 0) ravlin_q_wait_result(tmpq, -1);
    ravlin_q_destroy_owner(tmpq);
  }
  return RAVLIN_RESP_ERR_NO_ERROR;
}

/* ------------------------------------------------------------------------ */
/* Offset look-up */

namespace {

// Takes the ListOffsets answer for a logical offset and either starts fetching there, schedules
// another query, or applies the reset policy and reports the error. It owns the partition
// reference that ravlin_toppar_offset_request passed as opaque and must release it on every path
// except the one where the request is being retried.
void handle_Offset(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *reply,
                   ravlin_buf_t *request, void *opaque) {
  auto *rktp = static_cast<ravlin_toppar_t *>(opaque);
  // The instance is terminating, so no timer is started and no error is raised; only the reference
  // is given back.
  if (err == RAVLIN_RESP_ERR__DESTROY) {
    ravlin_toppar_destroy(rktp);
    return;
  }
  ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(1);
  int actions = 0;
  {
    std::lock_guard lk(rktp->rktp_lock);
    // An answer from a broker that no longer leads the partition, or one requested before a later
    // start, seek or stop took effect, must not move the position. A request sent at version 5 is
    // dropped once rktp_op_version is 6; a version of 0 is not compared.
    if (rkb != rktp->rktp_leader ||
        (request->replyq.version && request->replyq.version < rktp->rktp_op_version.load()))
      err = RAVLIN_RESP_ERR__OUTDATED;
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSET", "Offset reply for topic %.*s [%" PRId32 "] (v%d vs v%d)",
               static_cast<int>(rktp->rktp_rkt->rkt_topic->len), topic_name(rktp), rktp->rktp_partition,
               request->replyq.version, rktp->rktp_op_version.load());
  }
  ravlin_topic_partition_t *e = nullptr;
  if (err != RAVLIN_RESP_ERR__OUTDATED) {
    err = ravlin_handle_ListOffsets(rk, rkb, err, reply, request, offsets, &actions);
    // The same request will be answered again through this handler with the same opaque, so
    // releasing the reference here would release it twice.
    if (err == RAVLIN_RESP_ERR__IN_PROGRESS) {
      ravlin_topic_partition_list_destroy(offsets);
      return; /* the retry keeps the reference */
    }
    if (!err) {
      e = ravlin_topic_partition_list_find(offsets, topic_name(rktp), rktp->rktp_partition);
      // The request as a whole succeeded but says nothing about this partition. Asking again is
      // not expected to help, so the error is marked permanent and goes to the reset below rather
      // than to the timer.
      if (!e) {
        err = RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
        actions |= RAVLIN_ERR_ACTION_PERMANENT;
      } else if (e->err) {
        err = e->err;
      }
    }
  }
  if (err) {
    std::unique_lock lk(rktp->rktp_lock);
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSET", "Offset reply error for topic %.*s [%" PRId32 "] (v%d, %s): %s",
               static_cast<int>(rktp->rktp_rkt->rkt_topic->len), topic_name(rktp), rktp->rktp_partition,
               request->replyq.version, ravlin_err2str(err), ravlin_actions2str(actions));
    if (err == RAVLIN_RESP_ERR__OUTDATED) {
      ravlin_toppar_offset_retry(rktp, 500, "outdated offset response");
    } else if (actions & (RAVLIN_ERR_ACTION_RETRY | RAVLIN_ERR_ACTION_REFRESH)) {
      // The text is built while rktp_lock is held, since rktp_query_pos may change under another
      // op.
      char tmp[256];
      std::snprintf(tmp, sizeof tmp, "failed to query logical offset %s: %s",
                    ravlin_offset2str(rktp->rktp_query_pos.offset), ravlin_err2str(err));
      ravlin_toppar_offset_retry(rktp, 500, tmp);
    } else {
      // Copied before the reset, which may start a new query and overwrite rktp_query_pos; the
      // error must name the offset that failed.
      int64_t q = rktp->rktp_query_pos.offset;
      ravlin_offset_reset(rktp, rkb ? ravlin_broker_id(rkb) : -1, rktp->rktp_query_pos, err,
                          "failed to query logical offset");
      // For a tail query the error carries the negated count instead of the encoded value:
      // RAVLIN_OFFSET_TAIL_BASE - 5 is reported as -5.
      ravlin_consumer_err(rktp->rktp_fetchq, rkb ? ravlin_broker_id(rkb) : -1, err, 0, nullptr, rktp,
                          q <= RAVLIN_OFFSET_TAIL_BASE ? q - RAVLIN_OFFSET_TAIL_BASE : q,
                          "Failed to query logical offset %s: %s", ravlin_offset2str(q), ravlin_err2str(err));
    }
    // Unlocked by hand before the reference goes: if it were the last one, the mutex would be
    // destroyed along with the partition while still held.
    lk.unlock();
    ravlin_topic_partition_list_destroy(offsets);
    ravlin_toppar_destroy(rktp);
    return;
  }
  {
    std::lock_guard lk(rktp->rktp_lock);
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSET",
               "Offset %s request for %.*s [%" PRId32 "] returned offset %s (%" PRId64 ") leader epoch %" PRId32,
               ravlin_offset2str(rktp->rktp_query_pos.offset), static_cast<int>(rktp->rktp_rkt->rkt_topic->len),
               topic_name(rktp), rktp->rktp_partition, ravlin_offset2str(e->offset), e->offset,
               ravlin_topic_partition_get_leader_epoch(e));
    // The leader epoch from the answer travels with the offset. The inner block ends before the
    // reference is released, for the same reason as the explicit unlock above.
    ravlin_toppar_next_offset_handle(rktp,
                                     ravlin_fetch_pos_make(e->offset, ravlin_topic_partition_get_leader_epoch(e), false));
  }
  ravlin_topic_partition_list_destroy(offsets);
  ravlin_toppar_destroy(rktp);
}

}  // namespace

namespace {

// Stores the log start offset when the query succeeded and leaves the old value in place when it
// failed. No version is checked, because a seek or pause does not change where the log begins.
void lag_handle_Offset(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *reply,
                       ravlin_buf_t *request, void *opaque) {
  auto *rktp = static_cast<ravlin_toppar_t *>(opaque);
  ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(1);
  err = ravlin_handle_ListOffsets(rk, rkb, err, reply, request, offsets, nullptr);
  if (err == RAVLIN_RESP_ERR__IN_PROGRESS) {
    ravlin_topic_partition_list_destroy(offsets);
    // rktp_wait_consumer_lag_resp stays set as well, so the timer sends no second request while
    // this one is being retried.
    return; /* the retry keeps the reference */
  }
  ravlin_topic_partition_t *e =
      err ? nullptr : ravlin_topic_partition_list_find(offsets, topic_name(rktp), rktp->rktp_partition);
  {
    std::lock_guard lk(rktp->rktp_lock);
    if (e && !e->err) rktp->rktp_lo_offset = e->offset;
    // Cleared on failure too; otherwise one failed query would keep the timer from ever asking
    // again.
    rktp->rktp_wait_consumer_lag_resp = 0;
  }
  ravlin_topic_partition_list_destroy(offsets);
  ravlin_toppar_destroy(rktp);
}

}  // namespace

// Fetch responses from version 5 on carry the log start offset; older brokers are asked for it.
void ravlin_toppar_consumer_lag_tmr_cb(ravlin_timers_t *, void *arg) {
  auto *rktp = static_cast<ravlin_toppar_t *>(arg);
  ravlin_broker_t *rkb;
  {
    std::lock_guard lk(rktp->rktp_lock);
    // At most one query is outstanding per partition. Nothing is asked without a leader, or while
    // the partition is handled by a broker other than its leader.
    if (rktp->rktp_wait_consumer_lag_resp || !rktp->rktp_leader || rktp->rktp_broker != rktp->rktp_leader) return;
    // Keeps the broker alive for the use below, where rktp_lock is no longer held and the leader
    // may change.
    rkb = ravlin_broker_keep(rktp->rktp_leader);
  }
  if (ravlin_broker_ApiVersion_supported(rkb, RAVLINP_Fetch, 5, 16, nullptr) >= 5) {
    ravlin_broker_destroy(rkb);
    return;
  }
  ravlin_topic_partition_list_t *parts = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_t *e = ravlin_topic_partition_list_add(parts, topic_name(rktp), rktp->rktp_partition);
  e->offset = RAVLIN_OFFSET_BEGINNING;
  {
    std::lock_guard lk(rktp->rktp_lock);
    rktp->rktp_wait_consumer_lag_resp = 1;
    ravlin_topic_partition_set_current_leader_epoch(e, rktp->rktp_leader_epoch);
  }
  // The request takes a partition reference of its own, which lag_handle_Offset releases.
  ravlin_ListOffsetsRequest(rkb, parts, ravlin_replyq_t{ravlin_q_keep(rktp->rktp_ops), 0}, lag_handle_Offset, -1,
                            ravlin_toppar_keep(rktp));
  ravlin_topic_partition_list_destroy(parts);
  ravlin_broker_destroy(rkb);
}

// Puts the partition in OFFSET_QUERY and makes sure the query timer fires no later than backoff_ms
// from now. An earlier timer is kept: one due in 200 ms survives a request for 500 ms, while one
// due in 2000 ms is moved forward to 500 ms. The position to query is whatever rktp_query_pos
// holds by then.
void ravlin_toppar_offset_retry(ravlin_toppar_t *rktp, int backoff_ms, const char *reason) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  // The clock and timers count in microseconds, so 500 ms becomes 500000; the cast widens before
  // multiplying, which keeps a long backoff from overflowing an int.
  int64_t due = ravlin_clock() + static_cast<int64_t>(backoff_ms) * 1000;
  int64_t next = ravlin_timer_next(&rk->timers, &rktp->rktp_offset_query_tmr, true);
  bool restart = next == -1 || next > due;
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSET", "%s [%" PRId32 "]: %s: %s for %s", topic_name(rktp), rktp->rktp_partition,
             reason, restart ? "(re)starting offset query timer" : "offset query timer already scheduled",
             ravlin_fetch_pos2str(rktp->rktp_query_pos));
  // Set even when the running timer is kept: serve_fetch_stop and serve_seek look at this state to
  // decide whether there is a timer to cancel.
  ravlin_toppar_set_fetch_state(rktp, RAVLIN_TOPPAR_FETCH_OFFSET_QUERY);
  if (restart)
    ravlin_timer_start(&rk->timers, &rktp->rktp_offset_query_tmr, static_cast<int64_t>(backoff_ms) * 1000,
                       ravlin_offset_query_tmr_cb, rktp);
}

// Resolves a logical offset: from the group's committed offsets for STORED, otherwise by
// ListOffsets to the leader. If it cannot ask now, it leaves the question to the retry timer. The
// answer comes back as an op or a buffer on the partition's op queue. Main thread only.
void ravlin_toppar_offset_request(ravlin_toppar_t *rktp, ravlin_fetch_pos_t query_pos, int backoff_ms) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  RAVLIN_ASSERT(rk, std::this_thread::get_id() == rk->thread_id);
  ravlin_broker_t *rkb = rktp->rktp_leader;
  // Stored before any early return, since the retry path, the answer's handler and the tail
  // adjustment all read the query from here.
  rktp->rktp_query_pos = query_pos;
  if (backoff_ms > 0) {
    ravlin_toppar_offset_retry(rktp, backoff_ms, rkb ? "backoff" : "no current leader for partition");
    return;
  }
  if (!rkb) {
    ravlin_toppar_offset_retry(rktp, 500, "no current leader for partition");
    return;
  }
  if (rkb->source == RAVLIN_INTERNAL) {
    ravlin_toppar_offset_retry(rktp, 500, "backoff");
    return;
  }
  // A request is about to go out or the reset takes over, and a timer left running would ask the
  // same question a second time.
  ravlin_timer_stop(&rk->timers, &rktp->rktp_offset_query_tmr, true);
  if (query_pos.offset == RAVLIN_OFFSET_STORED && rktp->rktp_rkt->rkt_conf.offset_store_method == 2) {
    if (rk->cgrp) {
      // Stamped with the version now in effect, so that an answer overtaken by a later seek or
      // stop is discarded by ravlin_toppar_op_serve.
      ravlin_toppar_offset_fetch(rktp, ravlin_replyq_t{ravlin_q_keep(rktp->rktp_ops), rktp->rktp_op_version.load()});
      ravlin_toppar_set_fetch_state(rktp, RAVLIN_TOPPAR_FETCH_OFFSET_WAIT);
    } else {
      // Starting at STORED needs a group.id; without a group there is no committed offset.
      ravlin_offset_reset(rktp, -1, query_pos, RAVLIN_RESP_ERR__NO_OFFSET, "no previously committed offset available");
    }
    return;
  }
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "OFFREQ", "Partition %.*s [%" PRId32 "]: querying for logical offset %s (opv %d)",
                 static_cast<int>(rktp->rktp_rkt->rkt_topic->len), topic_name(rktp), rktp->rktp_partition,
                 ravlin_offset2str(query_pos.offset), rktp->rktp_op_version.load());
  ravlin_topic_partition_list_t *parts = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_t *e = ravlin_topic_partition_list_add(parts, topic_name(rktp), rktp->rktp_partition);
  // ListOffsets knows no "last N messages", so a tail query asks for the end, and
  // ravlin_toppar_next_offset_handle subtracts N from the answer.
  e->offset = query_pos.offset <= RAVLIN_OFFSET_TAIL_BASE ? RAVLIN_OFFSET_END : query_pos.offset;
  ravlin_topic_partition_set_leader_epoch(e, query_pos.leader_epoch);
  // Lets the broker refuse the query if its view of the leadership differs from ours, instead of
  // answering from a stale log.
  ravlin_topic_partition_set_current_leader_epoch(e, rktp->rktp_leader_epoch);
  ravlin_ListOffsetsRequest(rkb, parts, ravlin_replyq_t{ravlin_q_keep(rktp->rktp_ops), rktp->rktp_op_version.load()},
                            handle_Offset, -1, ravlin_toppar_keep(rktp));
  ravlin_topic_partition_list_destroy(parts);
  // From here on the partition waits for the answer and no query timer is pending.
  ravlin_toppar_set_fetch_state(rktp, RAVLIN_TOPPAR_FETCH_OFFSET_WAIT);
}

// Asks the group for the committed offset; serve_offset_fetch_reply handles the answer. The
// instance must have a group, as rk->cgrp is used unchecked here; ravlin_toppar_offset_request
// tests for it first. replyq is handed over to the op.
void ravlin_toppar_offset_fetch(ravlin_toppar_t *rktp, ravlin_replyq_t replyq) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSETREQ", "Partition %.*s [%" PRId32 "]: querying cgrp for committed offset (opv %d)",
             static_cast<int>(rktp->rktp_rkt->rkt_topic->len), topic_name(rktp), rktp->rktp_partition, replyq.version);
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_OFFSET_FETCH);
  rko->rktp = ravlin_toppar_keep(rktp);
  rko->replyq = replyq;
  auto *p = rko->payload<ravlin_op_cgrp_s>();
  p->partitions = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(p->partitions, topic_name(rktp), rktp->rktp_partition);
  // When set, offsets touched by an unfinished transaction are refused with
  // UNSTABLE_OFFSET_COMMIT, which serve_offset_fetch_reply retries without telling the
  // application.
  p->require_stable = rk->conf.isolation_level == 1;
  ravlin_q_enq(rk->cgrp->rkcg_ops, rko);
}

// Turns a resolved position into the start of fetching. A negative offset is still logical and
// goes to ravlin_offset_reset to be looked up; any other is adjusted for a tail query and made the
// fetch start. The callers here hold rktp_lock.
void ravlin_toppar_next_offset_handle(ravlin_toppar_t *rktp, ravlin_fetch_pos_t next_pos) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  if (next_pos.offset < 0) {
    rktp->rktp_next_fetch_start = next_pos;
    ravlin_offset_reset(rktp, -1, next_pos, RAVLIN_RESP_ERR_NO_ERROR, "update");
    return;
  }
  if (rktp->rktp_query_pos.offset <= RAVLIN_OFFSET_TAIL_BASE) {
    int64_t orig = next_pos.offset;
    // The count is encoded below the base: a query of RAVLIN_OFFSET_TAIL_BASE - 5 gives tail 5.
    // With an end offset of 100 fetching starts at 95; with an end offset of 3 the result would be
    // -2 and is raised to 0, so that it is not taken for a logical offset.
    int64_t tail = RAVLIN_OFFSET_TAIL_BASE - rktp->rktp_query_pos.offset;
    next_pos.offset = orig - tail < 0 ? 0 : orig - tail;
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSET",
               "OffsetReply for topic %s [%" PRId32 "]: offset %" PRId64 ": adjusting for OFFSET_TAIL(%" PRId64
               "): effective %s",
               topic_name(rktp), rktp->rktp_partition, orig, tail, ravlin_fetch_pos2str(next_pos));
  }
  // Position first, then state, then the wake-up: the broker thread must find a valid start once
  // it sees the partition as active.
  rktp->rktp_next_fetch_start = next_pos;
  ravlin_toppar_set_fetch_state(rktp, RAVLIN_TOPPAR_FETCH_ACTIVE);
  wake_broker(rktp, "ready to fetch");
}

// Finishes a stop once the final offset commit is done: marks the partition stopped, takes it out
// of its group and answers whoever asked for the stop, passing err on. Called with rktp_lock held.
void ravlin_toppar_fetch_stopped(ravlin_toppar_t *rktp, ravlin_resp_err_t err) {
  ravlin_toppar_set_fetch_state(rktp, RAVLIN_TOPPAR_FETCH_STOPPED);
  // Forgotten so that a later pause does not take a position from the ended run as its next fetch
  // start.
  rktp->rktp_app_pos = ravlin_fetch_pos_make(RAVLIN_OFFSET_INVALID, -1, false);
  // The counterpart of the PARTITION_JOIN in serve_fetch_start. Clearing the pointer lets a new
  // start join again and keeps LEAVE from being sent twice.
  if (rktp->rktp_cgrp) {
    ravlin_cgrp_op(rktp->rktp_cgrp, rktp, ravlin_replyq_t{}, RAVLIN_OP_PARTITION_LEAVE, RAVLIN_RESP_ERR_NO_ERROR);
    rktp->rktp_cgrp = nullptr;
  }
  if (rktp->rktp_replyq.q) {
    ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_FETCH_STOP | RAVLIN_OP_REPLY);
    rko->err = err;
    rko->rktp = ravlin_toppar_keep(rktp);
    ravlin_replyq_enq(&rktp->rktp_replyq, rko, 0);
    rktp->rktp_replyq = {};
  }
  // A removed partition that no broker handles never passes through a broker's
  // leave, which is where the fetch queue is otherwise emptied: its barriers
  // and errors hold references to the partition (and so to its topic).
  ravlin_toppar_purge_internal_fetch_queue_maybe(rktp);
}

// Records the outcome of a commit and, if a stop was waiting for it, completes the stop. A failed
// commit is reported on the fetch queue but still ends the stop, since a partition left in
// STOPPING would refuse each later start and seek.
void ravlin_toppar_offset_commit_result(ravlin_toppar_t *rktp, ravlin_resp_err_t err,
                                        ravlin_topic_partition_list_t *offsets) {
  if (err) {
    ravlin_consumer_err(rktp->rktp_fetchq, -1, err, 0, nullptr, rktp, RAVLIN_OFFSET_INVALID, "Offset commit failed: %s",
                        ravlin_err2str(err));
  }
  std::lock_guard lk(rktp->rktp_lock);
  // The list is taken to be this partition's own commit, so only its first element is read; on
  // error or an empty list the last known committed position stands.
  if (!err && offsets && offsets->cnt > 0)
    rktp->rktp_committed_pos = ravlin_fetch_pos_make(
        offsets->elems[0].offset, ravlin_topic_partition_get_leader_epoch(&offsets->elems[0]), false);
  if (rktp->rktp_fetch_state == RAVLIN_TOPPAR_FETCH_STOPPING) ravlin_toppar_fetch_stopped(rktp, err);
}

/* ------------------------------------------------------------------------ */
/* Serving */

namespace {

// Applies a start by choosing how to find the first offset: logical positions are looked up,
// STORED is left to the offset store, and an absolute offset is used as it is.
ravlin_resp_err_t serve_fetch_start(ravlin_toppar_t *rktp, ravlin_op_t *rko) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  auto *p = rko->payload<toppar_op_s>();
  std::lock_guard lk(rktp->rktp_lock);
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "FETCH", "Start fetch for %.*s [%" PRId32 "] in state %s at %s (v%d)",
             static_cast<int>(rktp->rktp_rkt->rkt_topic->len), topic_name(rktp), rktp->rktp_partition,
             ravlin_fetch_states[rktp->rktp_fetch_state], ravlin_fetch_pos2str(p->pos), rko->version);
  // Refused before the version is raised, so the pending stop goes on undisturbed and the caller
  // may try again once it has completed.
  if (rktp->rktp_fetch_state == RAVLIN_TOPPAR_FETCH_STOPPING) return RAVLIN_RESP_ERR__PREV_IN_PROGRESS;
  ravlin_toppar_op_version_bump(rktp, rko->version);
  // The group waits for its partitions' final commits before it terminates.
  if (p->rkcg && !rktp->rktp_cgrp) {
    rktp->rktp_cgrp = p->rkcg;
    ravlin_cgrp_op(p->rkcg, rktp, ravlin_replyq_t{}, RAVLIN_OP_PARTITION_JOIN, RAVLIN_RESP_ERR_NO_ERROR);
  }
  int64_t off = p->pos.offset;
  // These are negative, so ravlin_toppar_next_offset_handle passes them on to ravlin_offset_reset.
  if (off == RAVLIN_OFFSET_BEGINNING || off == RAVLIN_OFFSET_END || off <= RAVLIN_OFFSET_TAIL_BASE) {
    ravlin_toppar_next_offset_handle(rktp, p->pos);
  } else if (off == RAVLIN_OFFSET_STORED) {
    ravlin_offset_store_init(rktp);
  } else if (off == RAVLIN_OFFSET_INVALID) {
    ravlin_offset_reset(rktp, -1, p->pos, RAVLIN_RESP_ERR__NO_OFFSET, "no previously committed offset available");
  } else {
    rktp->rktp_next_fetch_start = p->pos;
    ravlin_toppar_set_fetch_state(rktp, RAVLIN_TOPPAR_FETCH_ACTIVE);
    wake_broker(rktp, "fetch start");
  }
  // The end-of-partition mark of a former run must not carry over into this one.
  rktp->rktp_offsets_fin.eof_offset = RAVLIN_OFFSET_INVALID;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Begins a stop, which may complete later: the offset store first has to finish its last commit.
// The op's reply queue moves into the partition, where ravlin_toppar_fetch_stopped finds it.
void serve_fetch_stop(ravlin_toppar_t *rktp, ravlin_op_t *rko) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  std::lock_guard lk(rktp->rktp_lock);
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "FETCH", "Stopping fetch for %.*s [%" PRId32 "] in state %s (v%d)",
             static_cast<int>(rktp->rktp_rkt->rkt_topic->len), topic_name(rktp), rktp->rktp_partition,
             ravlin_fetch_states[rktp->rktp_fetch_state], rko->version);
  ravlin_toppar_op_version_bump(rktp, rko->version);
  // A stop nobody waits for (the group's at its end) leaves a pending one to finish.
  if (rktp->rktp_fetch_state == RAVLIN_TOPPAR_FETCH_STOPPING && !rko->replyq.q) return;
  if (rktp->rktp_fetch_state == RAVLIN_TOPPAR_FETCH_OFFSET_QUERY)
    ravlin_timer_stop(&rk->timers, &rktp->rktp_offset_query_tmr, true);
  // From here on nothing more reaches the application's queue from this partition.
  ravlin_q_fwd_set(rktp->rktp_fetchq, nullptr);
  if (rktp->rktp_replyq.q) ravlin_q_destroy(rktp->rktp_replyq.q); /* an earlier stop's waiter gave up */
  rktp->rktp_replyq = rko->replyq;
  // The partition owns the queue now. Left in the op, it would let ravlin_toppar_op_serve answer
  // the waiter before the final commit.
  rko->replyq = {};
  // Must precede ravlin_offset_store_stop: ravlin_toppar_offset_commit_result completes a stop
  // only if it finds the partition in STOPPING.
  ravlin_toppar_set_fetch_state(rktp, RAVLIN_TOPPAR_FETCH_STOPPING);
  ravlin_offset_store_stop(rktp);
}

// Moves a started partition to a new position. The checks come before the version is raised, so a
// refused seek leaves the current fetch and its messages valid.
ravlin_resp_err_t serve_seek(ravlin_toppar_t *rktp, ravlin_op_t *rko) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  ravlin_fetch_pos_t pos = rko->payload<toppar_op_s>()->pos;
  std::lock_guard lk(rktp->rktp_lock);
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "FETCH", "Seek %.*s [%" PRId32 "] to %s in state %s (v%d)",
             static_cast<int>(rktp->rktp_rkt->rkt_topic->len), topic_name(rktp), rktp->rktp_partition,
             ravlin_fetch_pos2str(pos), ravlin_fetch_states[rktp->rktp_fetch_state], rko->version);
  int st = rktp->rktp_fetch_state;
  if (st == RAVLIN_TOPPAR_FETCH_STOPPING) return RAVLIN_RESP_ERR__PREV_IN_PROGRESS;
  if (st == RAVLIN_TOPPAR_FETCH_NONE || st == RAVLIN_TOPPAR_FETCH_STOPPED) return RAVLIN_RESP_ERR__STATE;
  if (pos.offset == RAVLIN_OFFSET_STORED) return RAVLIN_RESP_ERR__INVALID_ARG;
  ravlin_toppar_op_version_bump(rktp, rko->version);
  // A pause after the seek would otherwise copy the old application position over the new fetch
  // start.
  rktp->rktp_app_pos = ravlin_fetch_pos_make(RAVLIN_OFFSET_INVALID, -1, false);
  // A waiting look-up belongs to the old position and would override the seek when it fired.
  if (st == RAVLIN_TOPPAR_FETCH_OFFSET_QUERY) ravlin_timer_stop(&rk->timers, &rktp->rktp_offset_query_tmr, true);
  // Logical offsets, offset 0 and validated positions go straight on. Seeking to 42 without
  // validation first has the position checked against the leader's epoch history, to detect a log
  // truncated in the meantime.
  if (pos.offset <= 0 || pos.validated) {
    ravlin_toppar_next_offset_handle(rktp, pos);
  } else {
    ravlin_toppar_set_fetch_state(rktp, RAVLIN_TOPPAR_FETCH_VALIDATE_EPOCH_WAIT);
    pos.validated = false;
    rktp->rktp_next_fetch_start = pos;
    rktp->rktp_offset_validation_pos = pos;
    ravlin_offset_validate(rktp, "seek");
  }
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Sets or clears one pause bit. For a consumer, a pause also rewinds the fetch start to what the
// application has reached and discards what was fetched beyond it; a resume wakes the broker,
// which continues from there.
void serve_pause(ravlin_toppar_t *rktp, ravlin_op_t *rko) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  auto *p = rko->payload<toppar_op_s>();
  int32_t version = rko->version;
  const char *who = p->flag & RAVLIN_TOPPAR_F_APP_PAUSE ? "application" : "library";
  bool purge = false;
  {
    std::lock_guard lk(rktp->rktp_lock);
    ravlin_toppar_op_version_bump(rktp, version);
    // Each side can only lift its own pause: a library resume on a partition paused by the
    // application alone ends here and leaves it paused.
    if (!p->pause && !(rktp->rktp_flags & p->flag)) {
      ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "RESUME", "Not resuming %s [%" PRId32 "]: partition is not paused by %s",
                 topic_name(rktp), rktp->rktp_partition, who);
      return;
    }
    if (rk->type == RAVLIN_PRODUCER) {
      // A producer's partition has no fetch position and no fetch queue: the
      // bit alone holds its messages back (the broker thread sends none from
      // a paused partition), and a resume wakes the broker to send them.
      if (p->pause)
        rktp->rktp_flags |= p->flag;
      else
        rktp->rktp_flags &= ~p->flag;
      ravlin_dbg(rk, RAVLIN_DBG_TOPIC, p->pause ? "PAUSE" : "RESUME",
                 "%s %s [%" PRId32 "] (state %s, v%d)", p->pause ? "Pause" : "Resume",
                 topic_name(rktp), rktp->rktp_partition,
                 ravlin_fetch_states[rktp->rktp_fetch_state], version);
      if (!p->pause) wake_broker(rktp, "resume");
      return;
    }
    if (p->pause) {
      rktp->rktp_flags |= p->flag;
      // If the application has reached offset 10 while messages up to 50 were fetched, fetching
      // must restart at 10, because the purge below throws the waiting ones away. With no
      // application position yet, the fetch start stays as it was.
      if (rktp->rktp_app_pos.offset != RAVLIN_OFFSET_INVALID) rktp->rktp_next_fetch_start = rktp->rktp_app_pos;
      ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "PAUSE", "%s %s [%" PRId32 "]: at %s (state %s, v%d)", "Pause",
                 topic_name(rktp), rktp->rktp_partition, ravlin_fetch_pos2str(rktp->rktp_next_fetch_start),
                 ravlin_fetch_states[rktp->rktp_fetch_state], version);
      purge = true;
    } else {
      rktp->rktp_flags &= ~p->flag;
      ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "RESUME", "%s %s [%" PRId32 "]: at %s (state %s, v%d)",
                 rktp->rktp_fetch_state == RAVLIN_TOPPAR_FETCH_ACTIVE ? "Resuming" : "Not resuming stopped",
                 topic_name(rktp), rktp->rktp_partition, ravlin_fetch_pos2str(rktp->rktp_next_fetch_start),
                 ravlin_fetch_states[rktp->rktp_fetch_state], version);
      // With the last pause lifted and no offset known, nothing would tell the broker where to
      // fetch, so the reset policy is asked for a start.
      if (!(rktp->rktp_flags & (RAVLIN_TOPPAR_F_APP_PAUSE | RAVLIN_TOPPAR_F_LIB_PAUSE)) &&
          (rktp->rktp_fetch_state == RAVLIN_TOPPAR_FETCH_ACTIVE ||
           rktp->rktp_fetch_state == RAVLIN_TOPPAR_FETCH_OFFSET_WAIT) &&
          rktp->rktp_next_fetch_start.offset == RAVLIN_OFFSET_INVALID)
        ravlin_toppar_next_offset_handle(rktp, rktp->rktp_next_fetch_start);
      wake_broker(rktp, "resume");
    }
  }
  // Drops the partition's entries from before this version; done after rktp_lock has been
  // released.
  if (purge) ravlin_q_purge_toppar_version(rktp->rktp_fetchq, rktp, version);
}

/* The group's answer to ravlin_toppar_offset_fetch. */
void serve_offset_fetch_reply(ravlin_toppar_t *rktp, ravlin_op_t *rko) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  auto *p = rko->payload<ravlin_op_cgrp_s>();
  ravlin_resp_err_t err = rko->err;
  ravlin_fetch_pos_t pos = ravlin_fetch_pos_make(RAVLIN_OFFSET_INVALID, -1, false);
  if (!err) {
    ravlin_topic_partition_t *e =
        p->partitions ? ravlin_topic_partition_list_find(p->partitions, topic_name(rktp), rktp->rktp_partition)
                      : nullptr;
    if (!e) {
      // An answer without this partition is treated as a failure and retried, rather than as
      // "nothing committed".
      err = RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
    } else {
      err = e->err;
      pos = ravlin_fetch_pos_make(e->offset, ravlin_topic_partition_get_leader_epoch(e), false);
    }
  }
  const int tlen = static_cast<int>(rktp->rktp_rkt->rkt_topic->len);
  std::lock_guard lk(rktp->rktp_lock);
  ravlin_timer_stop(&rk->timers, &rktp->rktp_offset_query_tmr, true);
  if (err) {
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSET", "Failed to fetch offset for %.*s [%" PRId32 "]: %s", tlen,
               topic_name(rktp), rktp->rktp_partition, ravlin_err2str(err));
    // The query is repeated until it succeeds or a stop or seek cancels it, whatever the error
    // was.
    ravlin_toppar_offset_retry(rktp, 500, "failed to fetch offsets");
    // A missing coordinator and an unstable offset are expected to pass by themselves, so they are
    // retried quietly; other errors are also shown to the application.
    if (err != RAVLIN_RESP_ERR__WAIT_COORD && err != RAVLIN_RESP_ERR_UNSTABLE_OFFSET_COMMIT)
      ravlin_consumer_err(rktp->rktp_fetchq, -1, err, 0, nullptr, rktp, RAVLIN_OFFSET_INVALID,
                          "Failed to fetch offsets from brokers: %s", ravlin_err2str(err));
    return;
  }
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSET", "%.*s [%" PRId32 "]: OffsetFetch returned %s", tlen, topic_name(rktp),
             rktp->rktp_partition, ravlin_fetch_pos2str(pos));
  if (pos.offset > 0) rktp->rktp_committed_pos = pos;
  // A committed 0 is a real position and is fetched from. Anything negative means the group has no
  // commit for the partition, and the reset policy decides.
  if (pos.offset >= 0)
    ravlin_toppar_next_offset_handle(rktp, pos);
  else
    ravlin_offset_reset(rktp, -1, pos, RAVLIN_RESP_ERR__NO_OFFSET, "no previously committed offset available");
}

}  // namespace

// Serves the partition's op queue on the main thread. An op handled here is also disposed of here
// and reported as KEEP, so the caller must not touch it again; PASS hands an op of another kind
// back untouched.
ravlin_op_res_t ravlin_toppar_op_serve(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko, ravlin_q_cb_type_t, void *) {
  if (rko->type == (RAVLIN_OP_OFFSET_COMMIT | RAVLIN_OP_REPLY)) {
    /* A partition's own commit: the result goes to the commit's callback. */
    auto *p = rko->payload<ravlin_op_cgrp_s>();
    RAVLIN_ASSERT(rk, p->commit_cb);
    p->commit_cb(rk, rko->err, p->partitions, p->opaque);
    ravlin_op_destroy(rko);
    return RAVLIN_OP_RES_KEEP;
  }
  ravlin_toppar_t *rktp = rko->rktp;
  if (!rktp) return RAVLIN_OP_RES_PASS;
  int32_t opv = rktp->rktp_op_version.load();
  // Version 0 is exempt. Before any op has been applied, the newest barrier drawn serves as the
  // measure: if a start with v1 and a stop with v2 are both queued on a fresh partition, the start
  // is already outdated when served. Afterwards the last applied version counts, so ops queued in
  // order are all served.
  bool outdated = rko->version && rko->version < (opv ? opv : rktp->rktp_version.load());
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OP", "%.*s [%" PRId32 "] received %sop %s (v%d) in fetch-state %s (opv%d)",
             static_cast<int>(rktp->rktp_rkt->rkt_topic->len), topic_name(rktp), rktp->rktp_partition,
             outdated ? "outdated " : "", ravlin_op2str(rko->type), rko->version,
             ravlin_fetch_states[rktp->rktp_fetch_state], opv);
  if (outdated) {
    // A seek's waiter expects the position in the reply even when the seek was overtaken.
    // reply_pos leaves the op in place, so it is destroyed separately here.
    if (RAVLIN_OP_TYPE(rko) == RAVLIN_OP_SEEK) {
      reply_pos(rko, RAVLIN_RESP_ERR__OUTDATED);
      ravlin_op_destroy(rko);
    } else {
      ravlin_op_reply(rko, RAVLIN_RESP_ERR__OUTDATED);
    }
    return RAVLIN_OP_RES_KEEP;
  }
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
  switch (rko->type) {
    case RAVLIN_OP_FETCH_START:
      err = serve_fetch_start(rktp, rko);
      reply_pos(rko, err);
      break;
    case RAVLIN_OP_FETCH_STOP:
      serve_fetch_stop(rktp, rko);
      // No reply yet; serve_fetch_stop has taken the reply queue out of the op.
      break;
    case RAVLIN_OP_SEEK:
      err = serve_seek(rktp, rko);
      reply_pos(rko, err);
      break;
    case RAVLIN_OP_PAUSE:
      serve_pause(rktp, rko);
      break;
    case RAVLIN_OP_OFFSET_FETCH | RAVLIN_OP_REPLY:
      serve_offset_fetch_reply(rktp, rko);
      break;
    default:
      return RAVLIN_OP_RES_PASS;
  }
  {
    /* An op served after a removed partition stopped (a library resume, say)
     * leaves its version barrier in the partition's own fetch queue, which
     * no longer forwards: that barrier would keep the partition alive. */
    std::lock_guard lk(rktp->rktp_lock);
    ravlin_toppar_purge_internal_fetch_queue_maybe(rktp);
  }
  // Answers a pause or resume that still has its reply queue. For a start, seek or accepted stop
  // the queue was taken earlier, and this only disposes of the op. It comes after the purge
  // because the op's reference keeps rktp alive until here.
  ravlin_op_reply(rko, err);
  return RAVLIN_OP_RES_KEEP;
}
