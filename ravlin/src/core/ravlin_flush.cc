// Draining a producer: waiting for every produced message to be reported
// (flush), dropping queued and in-flight messages (purge), and counting what
// is still outstanding.
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "kes/kesstring.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

const char *ravlin_purge_flags2str(int flags) {
  static const char *names[] = {"queue", "inflight", "non-blocking", nullptr};
  // Each thread has its own buffer, overwritten by its next call, so copy the text to keep it.
  static thread_local char ret[64];
  return kes_flags2str(ret, sizeof ret, names, flags);
}

namespace {

/* The application's outstanding items: produced messages not yet reported
 * and what waits in the reply queue. */
int outstanding(ravlin_t *rk) { return static_cast<int>(ravlin_curr_msgs_cnt(rk)) + ravlin_q_len(rk->rep_q); }

}  // namespace

extern "C" ravlin_resp_err_t ravlin_flush(ravlin_t *rk, int timeout_ms) {
  if (rk->type != RAVLIN_PRODUCER) return RAVLIN_RESP_ERR__NOT_IMPLEMENTED;
  // Clears a leftover yield request, so only one made during this flush ends it early.
  ravlin_yield_thread = 0;
  // A counter, so overlapping flushes do not cancel each other; every exit must subtract again. It
  // is raised before the wake-up so that woken brokers can see it.
  rk->flushing.fetch_add(1);
  ravlin_all_brokers_wakeup(rk, RAVLIN_BROKER_STATE_UP, "flushing");

  if (rk->dr_mode == 2) {
    // Delivery reports are events: the application serves them, not flush.
    std::unique_lock lk(rk->curr_msgs.lock);
    rk->curr_msgs.waiters.fetch_add(1);
    auto done = [rk] { return rk->curr_msgs.cnt.load() == 0; };
    bool ok;
    if (timeout_ms == -1) {
      rk->curr_msgs.cnd.wait(lk, done);
      ok = true;
    } else {
      // Negative timeouts other than -1 count as 0. The result is the condition's value at the
      // end, so a drain completed right at the deadline still succeeds.
      ok = rk->curr_msgs.cnd.wait_until(
          lk, std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0), done);
    }
    rk->curr_msgs.waiters.fetch_sub(1);
    lk.unlock();
    rk->flushing.fetch_sub(1);
    return ok ? RAVLIN_RESP_ERR_NO_ERROR : RAVLIN_RESP_ERR__TIMED_OUT;
  }

  int64_t deadline = timeout_ms > 0 ? ravlin_clock() + static_cast<int64_t>(timeout_ms) * 1000 : 0;
  // The first poll does not wait, so an already drained producer returns at once.
  int tmout = 0;
  for (;;) {
    ravlin_poll(rk, tmout);
    if (outstanding(rk) == 0) {
      rk->flushing.fetch_sub(1);
      return RAVLIN_RESP_ERR_NO_ERROR;
    }
    if (ravlin_yield_thread || timeout_ms == 0) break;
    if (timeout_ms == -1) {
      tmout = 10;
      continue;
    }
    // Rounds up: 1500 us left gives 2 ms and 1 us gives 1, so the loop stops only once the
    // deadline is reached.
    int64_t left_ms = (deadline - ravlin_clock() + 999) / 1000;
    if (left_ms <= 0) break;
    // Waits at most 10 ms per poll so that the outstanding count is checked again regularly.
    tmout = left_ms < 10 ? static_cast<int>(left_ms) : 10;
  }
  rk->flushing.fetch_sub(1);
  return RAVLIN_RESP_ERR__TIMED_OUT;
}

extern "C" ravlin_resp_err_t ravlin_purge(ravlin_t *rk, int purge_flags) {
  if (rk->type != RAVLIN_PRODUCER) return RAVLIN_RESP_ERR__NOT_IMPLEMENTED;
  if (purge_flags & ~(RAVLIN_PURGE_F_QUEUE | RAVLIN_PURGE_F_INFLIGHT | RAVLIN_PURGE_F_NON_BLOCKING |
                      RAVLIN_PURGE_F_ABORT_TXN))
    return RAVLIN_RESP_ERR__INVALID_ARG;
  if (!purge_flags) return RAVLIN_RESP_ERR_NO_ERROR;

  ravlin_q_t *tmpq = nullptr;
  // Only a blocking purge needs a queue for the brokers' replies.
  if (!(purge_flags & RAVLIN_PURGE_F_NON_BLOCKING)) tmpq = ravlin_q_new(rk);
  int waitcnt = 0;
  {
    // Takes the handle's lock before each topic's lock, as the lock order requires.
    std::shared_lock lk(rk->lock);
    for (ravlin_topic_t *rkt = rk->topics_head; rkt; rkt = rkt->rkt_next) {
      std::shared_lock tlk(rkt->rkt_lock);
      for (int32_t i = 0; i < rkt->rkt_partition_cnt; i++) ravlin_toppar_purge_queues(rkt->rkt_p[i], purge_flags, false);
      for (int i = 0; i < kes_list_cnt(&rkt->rkt_desp); i++)
        ravlin_toppar_purge_queues(static_cast<ravlin_toppar_t *>(kes_list_elem(&rkt->rkt_desp, i)), purge_flags, false);
      if (rkt->rkt_ua) ravlin_toppar_purge_queues(rkt->rkt_ua, purge_flags, false);
    }
    for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next) {
      // Each broker's reply queue holds its own reference to tmpq; waitcnt records how many
      // replies to expect.
      ravlin_broker_purge_queues(rkb, purge_flags, ravlin_replyq_t{tmpq ? ravlin_q_keep(tmpq) : nullptr, 0});
      waitcnt++;
    }
  }
  // Waits with the locks released, one result per broker, so other users of rk->lock are not held
  // up.
  if (tmpq) {
    while (waitcnt-- > 0) ravlin_q_wait_result(tmpq, -1);
    ravlin_q_destroy_owner(tmpq);
  }
  if (purge_flags & RAVLIN_PURGE_F_QUEUE) ravlin_purge_ua_toppar_queues(rk);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Three unreported messages, two reply ops and one background op give 6. Consumers count only the
// queues.
extern "C" int ravlin_outq_len(ravlin_t *rk) {
  int cnt = rk->type == RAVLIN_PRODUCER ? static_cast<int>(ravlin_curr_msgs_cnt(rk)) : 0;
  cnt += ravlin_q_len(rk->rep_q);
  if (rk->background_q) cnt += ravlin_q_len(rk->background_q);
  return cnt;
}
