// Operation queues: enqueueing with priorities and forwarding, the pop and
// serve loops, moving and purging, wake-up hooks, and the enq-once object.
//
// Lock order: the lock of a queue that forwards is taken before the lock of
// its target, never the reverse. Handlers and callbacks run with no queue lock
// held (except ravlin_q_apply's callback and the hook's event callback).
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "core/ravlin_poll.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/ravlin_error.h"
#include "telemetry/ravlin_telemetry.h"

// Moves operations between threads through locked, linked queues that keep a count and byte size
// beside the list. Producers go through ravlin_q_enq1, which follows forwarding, inserts by
// priority and wakes a waiter; readers take operations off under the lock, release it, and hand
// them to ravlin_op_handle. The batch and serve loops first move a run into a private local queue,
// so handlers run unlocked, and return the unserved rest to the front when asked to stop. This
// thread-local flag carries such a request from a handler to the loop on its own thread.
thread_local int ravlin_yield_thread = 0;

// Affects only the calling thread. The batch and serve loops test the flag after an operation is
// handled, and a new pop or serve clears it, so a request made outside a handler is lost.
void ravlin_yield_thread_set(void) { ravlin_yield_thread = 1; }

namespace {

using Clock = std::chrono::steady_clock;

/* A deadline for a time-out in microseconds: -1 without limit, 0 not waiting. */
struct Deadline {
  int64_t timeout_us;
  Clock::time_point at;
  // The end point is fixed once, so wake-ups and operations served in between do not extend the
  // total wait. For 0 and negative time-outs it stays unset, and Wait returns before using it.
  explicit Deadline(int64_t t) : timeout_us(t) {
    if (t > 0) at = Clock::now() + std::chrono::microseconds(t);
  }
  /* Waits on the queue's condition; false when the deadline has passed. */
  bool Wait(ravlin_q_t* rkq, std::unique_lock<std::mutex>& lk) const {
    if (timeout_us == 0) return false;
    if (timeout_us < 0) {
      // May return on a spurious wake-up or after another reader took the operation, so callers
      // test the queue again in a loop.
      rkq->cond.wait(lk);
      return true;
    }
    return rkq->cond.wait_until(lk, at) == std::cv_status::no_timeout;
  }
};

/* Writes the hook once per empty-to-non-empty transition. Lock held. */
void q_io_event(ravlin_q_t* rkq) {
  ravlin_q_io_t* qio = rkq->qio;
  if (!qio) return;
  // The callback form does not use the sent flag. It runs with the queue's lock held, so it must
  // not call a function that locks this queue.
  if (qio->event_cb) {
    qio->event_cb(rkq->rk, qio->event_cb_opaque);
    return;
  }
  if (qio->sent) return;
  qio->sent = true;
  // A failed or short write is ignored: the flag stays set until the queue is read.
  ssize_t r = write(qio->fd, qio->payload, qio->size);
  (void)r;
}

void q_io_clear(ravlin_q_t* rkq) {
  if (rkq->qio) rkq->qio->sent = false;
}

/* List primitives; the queue's lock is held (or the queue is private). */
void list_insert_before(ravlin_q_t* rkq, ravlin_op_t* at, ravlin_op_t* rko) {
  rko->next = at;
  rko->prev = at ? at->prev : rkq->tail;
  if (rko->prev)
    rko->prev->next = rko;
  else
    rkq->head = rko;
  if (at)
    at->prev = rko;
  else
    rkq->tail = rko;
}

void list_remove(ravlin_q_t* rkq, ravlin_op_t* rko) {
  if (rko->prev)
    rko->prev->next = rko->next;
  else
    rkq->head = rko->next;
  if (rko->next)
    rko->next->prev = rko->prev;
  else
    rkq->tail = rko->prev;
  rko->next = rko->prev = nullptr;
}

/* Before the first operation of lower priority, else at the tail. */
void list_insert_sorted(ravlin_q_t* rkq, ravlin_op_t* rko) {
  ravlin_op_t* at = nullptr;
  // Priority 0 skips the scan and is appended. For others, equal priorities keep arrival order:
  // with 5, 3, 0 queued, a new 3 stops at the 0 and lands behind the older 3.
  if (rko->prio != 0) {
    for (at = rkq->head; at; at = at->next)
      if (at->prio < rko->prio) break;
  }
  list_insert_before(rkq, at, rko);
}

// Keeps count and size in step with the list; list_remove alone does not touch them.
void q_deq0(ravlin_q_t* rkq, ravlin_op_t* rko) {
  list_remove(rkq, rko);
  rkq->cnt--;
  rkq->size -= rko->len;
}

/* Detaches the whole list; the caller destroys it outside the lock. */
ravlin_op_t* q_detach(ravlin_q_t* rkq) {
  ravlin_op_t* head = rkq->head;
  rkq->head = rkq->tail = nullptr;
  rkq->cnt = 0;
  rkq->size = 0;
  q_io_clear(rkq);
  return head;
}

/* A partition control op whose sender may wait for its reply without limit. */
bool awaited_partition_op(const ravlin_op_t* rko) {
  switch (rko->type) {
    case RAVLIN_OP_FETCH_START:
    case RAVLIN_OP_FETCH_STOP:
    case RAVLIN_OP_SEEK:
    case RAVLIN_OP_PAUSE:
      return rko->replyq.q != nullptr;
    default:
      return false;
  }
}

/* Drops an op; a waited-for partition op is answered with err instead. */
void drop_op(ravlin_op_t* rko, ravlin_resp_err_t err) {
  if (awaited_partition_op(rko))
    ravlin_op_reply(rko, err);
  else
    ravlin_op_destroy(rko);
}

int destroy_list(ravlin_op_t* rko) {
  int n = 0;
  while (rko) {
    ravlin_op_t* next = rko->next;
    drop_op(rko, RAVLIN_RESP_ERR__DESTROY);
    rko = next;
    n++;
  }
  return n;
}

/* Moves every operation of srcq into rkq: prioritised ones by priority, the
 * rest in one step at the tail. Both are locked or private. */
void q_concat_move(ravlin_q_t* rkq, ravlin_q_t* srcq) {
  bool was_empty = rkq->cnt == 0;
  // The source is ordered by priority, so its prioritised operations come first. list_remove
  // leaves srcq->cnt and srcq->size alone, so the totals added below cover these operations as
  // well as the spliced rest.
  while (srcq->head && srcq->head->prio != 0) {
    ravlin_op_t* rko = srcq->head;
    list_remove(srcq, rko);
    list_insert_sorted(rkq, rko);
  }
  if (srcq->head) {
    srcq->head->prev = rkq->tail;
    if (rkq->tail)
      rkq->tail->next = srcq->head;
    else
      rkq->head = srcq->head;
    rkq->tail = srcq->tail;
  }
  rkq->cnt += srcq->cnt;
  rkq->size += srcq->size;
  srcq->head = srcq->tail = nullptr;
  srcq->cnt = 0;
  srcq->size = 0;
  q_io_clear(srcq);
  if (was_empty) q_io_event(rkq);
  rkq->cond.notify_one();
}

/* Poll start and end of consumer handles: the max.poll.interval.ms clock. */
void poll_start(ravlin_t* rk, int64_t timeout) {
  int64_t now = ravlin_clock();
  // While a poll may block, the last-poll time lies in the far future, so the waiting itself does
  // not count as time away from polling. poll_end puts back the real time.
  if (timeout != 0) rk->ts_last_poll.store(std::numeric_limits<int64_t>::max());
  // Example: a poll started at 1000 and ended at 1600, and the next starts at 2000: 600 * 1000000
  // / 1000 = 600000. If ts_poll_end is still 0, as in a poll made from inside a poll, the earlier
  // start is kept.
  if (rk->ts_poll_end) {
    // Client telemetry's poll-idle ratio: the share of the time since the
    // previous poll started that was spent inside it, in millionths.
    const int64_t interval = now - rk->ts_poll_start;
    if (rk->ts_poll_start && interval > 0)
      ravlin_telemetry_consumer_poll_idle_ratio_add(rk, (rk->ts_poll_end - rk->ts_poll_start) * 1000000 / interval);
    rk->ts_poll_start = now;
    rk->ts_poll_end = 0;
  }
}

void poll_end(ravlin_t* rk) {
  int64_t now = ravlin_clock();
  rk->ts_last_poll.store(now);
  if (rk->cgrp) ravlin_cgrp_poll_end(rk->cgrp);
  if (!rk->ts_poll_end) rk->ts_poll_end = now;
}

// The handle is tested for null first, so a queue without one is accepted and leaves the poll
// clock alone.
bool is_consumer_poll(ravlin_q_t* rkq) {
  return (rkq->flags & RAVLIN_Q_F_CONSUMER) && rkq->rk && rkq->rk->type == RAVLIN_CONSUMER;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Life cycle */

void ravlin_q_init0(ravlin_q_t* rkq, ravlin_t* rk, bool for_consume, const char* func) {
  rkq->fwdq = nullptr;
  rkq->head = rkq->tail = nullptr;
  rkq->cnt = 0;
  rkq->size = 0;
  rkq->refcnt = 1;
  // RAVLIN_Q_F_ALLOCATED is left off, so a queue on the stack can be emptied by
  // ravlin_q_destroy_final without being deleted.
  rkq->flags = RAVLIN_Q_F_READY | (for_consume ? RAVLIN_Q_F_CONSUMER : 0);
  rkq->rk = rk;
  rkq->qio = nullptr;
  rkq->serve = nullptr;
  rkq->opaque = nullptr;
  rkq->name = func;
}

ravlin_q_t* ravlin_q_new0(ravlin_t* rk, bool for_consume, const char* func) {
  auto* rkq = new ravlin_q_s;
  ravlin_q_init0(rkq, rk, for_consume, func);
  rkq->flags |= RAVLIN_Q_F_ALLOCATED;
  return rkq;
}

ravlin_q_t* ravlin_q_keep(ravlin_q_t* rkq) {
  std::lock_guard lk(rkq->lock);
  rkq->refcnt++;
  return rkq;
}

ravlin_replyq_t ravlin_main_replyq(ravlin_t *rk) { return ravlin_replyq_t{ravlin_q_keep(rk->ops_q), 0}; }

void ravlin_q_destroy(ravlin_q_t* rkq) {
  bool last;
  {
    std::lock_guard lk(rkq->lock);
    if (rkq->refcnt <= 0) RAVLIN_CRASH(rkq->rk, "assert: rkq->refcnt > 0");
    last = --rkq->refcnt == 0;
  }
  // Done after the lock is released, because the final step takes the same lock and may delete the
  // queue along with it.
  if (last) ravlin_q_destroy_final(rkq);
}

void ravlin_q_disable(ravlin_q_t* rkq) {
  std::lock_guard lk(rkq->lock);
  rkq->flags &= ~RAVLIN_Q_F_READY;
}

bool ravlin_q_ready(ravlin_q_t* rkq) {
  std::lock_guard lk(rkq->lock);
  return rkq->flags & RAVLIN_Q_F_READY;
}

void ravlin_q_destroy_owner(ravlin_q_t* rkq) {
  // Disabling comes first: an operation arriving after the purge is then answered with DESTROY
  // instead of staying in a queue its owner has given up.
  ravlin_q_disable(rkq);
  ravlin_q_purge0(rkq, true);
  ravlin_q_destroy(rkq);
}

void ravlin_q_destroy_final(ravlin_q_t* rkq) {
  ravlin_op_t* ops;
  ravlin_q_t* fwdq;
  {
    std::lock_guard lk(rkq->lock);
    std::free(rkq->qio);
    rkq->qio = nullptr;
    rkq->flags &= ~RAVLIN_Q_F_READY;
    fwdq = rkq->fwdq;
    rkq->fwdq = nullptr;
    ops = q_detach(rkq);
  }
  // Both steps wait until the lock is released, since they can reach other queues and their locks:
  // a dropped operation may be answered through its reply queue.
  if (fwdq) ravlin_q_destroy(fwdq);
  destroy_list(ops);
  if (rkq->flags & RAVLIN_Q_F_ALLOCATED) delete rkq;
}

/* ------------------------------------------------------------------------ */
/* Putting operations on */

int ravlin_q_enq1(ravlin_q_t* rkq, ravlin_op_t* rko, ravlin_q_t* orig_destq, bool at_head,
                  bool do_lock) {
  std::unique_lock<std::mutex> lk(rkq->lock, std::defer_lock);
  if (do_lock) lk.lock();
  if (!(rkq->flags & RAVLIN_Q_F_READY)) {
    if (do_lock) lk.unlock();
    // Ownership of rko passes to this function on every path, so the caller must not touch it
    // afterwards, even when the queue is disabled.
    return ravlin_op_reply(rko, RAVLIN_RESP_ERR__DESTROY);
  }
  // An operation keeps the handler of the queue it was first given to, even
  // when that queue forwards; it is read here under that queue's lock.
  if (rkq == orig_destq && !rko->serve_cb && rkq->serve) {
    rko->serve_cb = rkq->serve;
    rko->serve_opaque = rkq->opaque;
  }
  if (rkq->fwdq) {
    if (!do_lock) {
      // The caller holds this queue's lock throughout, so the target's lock is taken second, as
      // the lock order asks.
      ravlin_q_enq1(rkq->fwdq, rko, orig_destq, at_head, true);
      return 1;
    }
    // The extra reference keeps the target alive once this queue is unlocked, when another thread
    // may redirect it. Several functions below use the same sequence of keep, unlock, call and
    // release.
    ravlin_q_t* fwdq = ravlin_q_keep(rkq->fwdq);
    lk.unlock();
    ravlin_q_enq1(fwdq, rko, orig_destq, at_head, true);
    ravlin_q_destroy(fwdq);
    return 1;
  }
  // at_head applies to prioritised operations only; one with priority 0 goes to the tail all the
  // same.
  if (at_head && rko->prio != 0)
    list_insert_before(rkq, rkq->head, rko);
  else
    list_insert_sorted(rkq, rko);
  rkq->cnt++;
  rkq->size += rko->len;
  rkq->cond.notify_one();
  if (rkq->cnt == 1) q_io_event(rkq);
  return 1;
}

int ravlin_q_enq(ravlin_q_t* rkq, ravlin_op_t* rko) { return ravlin_q_enq1(rkq, rko, rkq, false, true); }

void ravlin_q_return_to_front(ravlin_q_t* rkq, ravlin_op_t* rko) {
  std::lock_guard lk(rkq->lock);
  list_insert_before(rkq, rkq->head, rko);
  rkq->cnt++;
  rkq->size += rko->len;
}

int ravlin_replyq_enq(ravlin_replyq_t* replyq, ravlin_op_t* rko, int version) {
  // The reference moves from replyq to this call, so a reply queue serves for one reply; its q
  // must be non-null on entry.
  ravlin_q_t* rkq = replyq->q;
  replyq->q = nullptr;
  rko->version = version ? version : replyq->version;
  int r = ravlin_q_enq(rkq, rko);
  ravlin_q_destroy(rkq);
  return r;
}

void ravlin_q_consumer_propagate(ravlin_q_t* rkq) {
  std::lock_guard lk(rkq->lock);
  rkq->flags |= RAVLIN_Q_F_CONSUMER;
  if (rkq->fwdq) ravlin_q_consumer_propagate(rkq->fwdq);
}

void ravlin_q_fwd_set0(ravlin_q_t* srcq, ravlin_q_t* destq, bool do_lock, bool fwd_app) {
  if (srcq == destq) return;
  std::unique_lock<std::mutex> lk(srcq->lock, std::defer_lock);
  if (do_lock) lk.lock();
  if (fwd_app) srcq->flags |= RAVLIN_Q_F_FWD_APP;
  ravlin_q_t* old = srcq->fwdq;
  // Cleared before the move, because ravlin_q_concat0 follows srcq->fwdq and would take from the
  // old target instead of this queue's own list.
  srcq->fwdq = nullptr;
  if (destq) {
    ravlin_q_keep(destq);
    // The backlog moves first, so that a forwarding queue holds nothing of its own.
    if (srcq->cnt > 0) ravlin_q_concat0(destq, srcq, true);
    srcq->fwdq = destq;
    if (srcq->flags & RAVLIN_Q_F_CONSUMER) ravlin_q_consumer_propagate(destq);
  }
  // The old target may be finalised by this release, destroying operations
  // whose reply queue is srcq: release it without srcq's lock when we can.
  if (lk.owns_lock()) lk.unlock();
  if (old) ravlin_q_destroy(old);
}

// Returns 0 when the operations moved or there were none, and -1 when the target is disabled, in
// which case they stay in srcq.
int ravlin_q_concat0(ravlin_q_t* rkq, ravlin_q_t* srcq, bool do_lock) {
  // The caller holds srcq's lock (or srcq is private).
  while (srcq->fwdq) srcq = srcq->fwdq;
  if (srcq->cnt == 0) return 0;
  if (do_lock) {
    std::lock_guard lk(rkq->lock);
    if (rkq->fwdq) return ravlin_q_concat0(rkq->fwdq, srcq, true);
    if (!(rkq->flags & RAVLIN_Q_F_READY)) return -1;
    q_concat_move(rkq, srcq);
    return 0;
  }
  while (rkq->fwdq) rkq = rkq->fwdq;
  if (!(rkq->flags & RAVLIN_Q_F_READY)) return -1;
  q_concat_move(rkq, srcq);
  return 0;
}

// Puts srcq in front as one block without sorting, which suits operations taken from this queue's
// front a moment ago. srcq is not locked here, so it must be private or locked by the caller.
void ravlin_q_prepend0(ravlin_q_t* rkq, ravlin_q_t* srcq, bool do_lock) {
  std::unique_lock<std::mutex> lk(rkq->lock, std::defer_lock);
  if (do_lock) lk.lock();
  if (rkq->fwdq) {
    ravlin_q_prepend0(rkq->fwdq, srcq, do_lock);
    return;
  }
  while (srcq->fwdq) srcq = srcq->fwdq;
  if (!srcq->head) return;
  bool was_empty = rkq->cnt == 0;
  srcq->tail->next = rkq->head;
  if (rkq->head)
    rkq->head->prev = srcq->tail;
  else
    rkq->tail = srcq->tail;
  rkq->head = srcq->head;
  rkq->cnt += srcq->cnt;
  rkq->size += srcq->size;
  srcq->head = srcq->tail = nullptr;
  srcq->cnt = 0;
  srcq->size = 0;
  q_io_clear(srcq);
  if (was_empty) q_io_event(rkq);
}

int ravlin_q_move_cnt(ravlin_q_t* dstq, ravlin_q_t* srcq, int cnt, bool do_locks) {
  std::unique_lock<std::mutex> slk(srcq->lock, std::defer_lock);
  std::unique_lock<std::mutex> dlk(dstq->lock, std::defer_lock);
  if (do_locks) {
    slk.lock();
    dlk.lock();
  }
  if (dstq->fwdq || srcq->fwdq) {
    // Move between the queues that actually hold operations; the ones not yet
    // locked are locked here, each after the queue that forwards to it.
    ravlin_q_t* d = dstq->fwdq ? dstq->fwdq : dstq;
    ravlin_q_t* s = srcq->fwdq ? srcq->fwdq : srcq;
    std::unique_lock<std::mutex> s2, d2;
    if (do_locks && s != srcq) s2 = std::unique_lock(s->lock);
    if (do_locks && d != dstq && d != s) d2 = std::unique_lock(d->lock);
    // The locks belong to this frame and stay held until the inner call returns, hence do_locks
    // false.
    return ravlin_q_move_cnt(d, s, cnt, false);
  }

  int moved = 0;
  // -1 takes everything, 0 takes nothing, and a positive cnt is an upper limit.
  if (cnt == -1) {
    moved = srcq->cnt;
    if (moved) q_concat_move(dstq, srcq);
  } else if (cnt > 0) {
    if (dstq->cnt == 0) q_io_event(dstq);
    if (cnt >= srcq->cnt) {
      moved = srcq->cnt;
      if (moved) q_concat_move(dstq, srcq);
    } else if (dstq->cnt == 0) {
      // The first cnt ops, already in order, move as one run.
      ravlin_op_t* last = srcq->head;
      int64_t size = last->len;
      for (moved = 1; moved < cnt; moved++) {
        last = last->next;
        size += last->len;
      }
      dstq->head = srcq->head;
      dstq->tail = last;
      // cnt is below srcq->cnt here, so last->next exists. Taking 2 of 5 operations with lengths
      // 10, 20, 30, 40, 50 leaves last on the second, moves a size of 30 and keeps 3 operations of
      // size 120.
      srcq->head = last->next;
      srcq->head->prev = nullptr;
      last->next = nullptr;
      dstq->cnt = moved;
      dstq->size += size;
      srcq->cnt -= moved;
      srcq->size -= size;
    } else {
      while (moved < cnt) {
        ravlin_op_t* rko = srcq->head;
        q_deq0(srcq, rko);
        list_insert_sorted(dstq, rko);
        dstq->cnt++;
        dstq->size += rko->len;
        moved++;
      }
    }
  }
  q_io_clear(srcq);
  return moved;
}

/* ------------------------------------------------------------------------ */
/* Taking operations off */

namespace {
/* Whether a versioned op is older than the version asked for or, with
 * version 0, than its partition's current version. */
bool op_outdated_since(const ravlin_op_t* rko, int32_t version) {
  // An operation with version 0 is never outdated. One with version 3 is outdated when 4 is asked
  // for, or when no version is asked for and its partition has moved on to 4.
  if (rko->version == 0) return false;
  if (version != 0) return rko->version < version;
  return rko->rktp && ravlin_toppar_version(rko->rktp) > rko->version;
}
}  // namespace

ravlin_op_t* ravlin_q_pop_serve(ravlin_q_t* rkq, int64_t timeout_us, int32_t version,
                                ravlin_q_cb_type_t cb_type, ravlin_q_serve_cb_t* callback,
                                void* opaque) {
  std::unique_lock lk(rkq->lock);
  ravlin_yield_thread = 0;
  if (rkq->fwdq) {
    ravlin_q_t* fwdq = ravlin_q_keep(rkq->fwdq);
    lk.unlock();
    ravlin_op_t* rko = ravlin_q_pop_serve(fwdq, timeout_us, version, cb_type, callback, opaque);
    ravlin_q_destroy(fwdq);
    return rko;
  }
  // Reached only in the queue that does not forward, so the deadline and the poll clock are
  // started once, however long the forwarding chain.
  Deadline deadline(timeout_us);
  ravlin_t* rk = rkq->rk;
  bool consumer = is_consumer_poll(rkq);
  if (consumer) poll_start(rk, timeout_us);

  ravlin_op_t* rko = nullptr;
  while (true) {
    if (!rkq->head) {
      q_io_clear(rkq);
      // The yield flag counts only on an empty queue, so waiting operations are handled first.
      // Clearing it here lets a request end one wait, not later ones too.
      if (rkq->flags & RAVLIN_Q_F_YIELD) {
        rkq->flags &= ~RAVLIN_Q_F_YIELD;
        break;
      }
      if (!deadline.Wait(rkq, lk)) break;
      continue;
    }
    ravlin_op_t* first = rkq->head;
    bool outdated = op_outdated_since(first, version);
    q_deq0(rkq, first);
    if (outdated) {
      // Unlocked because drop_op may answer the sender, and that reply may need a queue lock.
      lk.unlock();
      drop_op(first, RAVLIN_RESP_ERR__OUTDATED);
      lk.lock();
      continue;
    }
    q_io_clear(rkq);
    lk.unlock();
    ravlin_op_res_t res = ravlin_op_handle(rk, rkq, first, cb_type, opaque, callback);
    // PASS gives the operation to the caller, who then owns it; YIELD ends the call with nullptr;
    // after any other result the loop goes on within the same deadline.
    if (res == RAVLIN_OP_RES_PASS) {
      rko = first;
      break;
    }
    if (res == RAVLIN_OP_RES_YIELD) break;
    lk.lock();
  }
  if (lk.owns_lock()) lk.unlock();
  if (consumer) poll_end(rk);
  return rko;
}

// Collects operations into out, which must have room for max entries. It waits only until there is
// something to return: once a run has yielded at least one operation, the call ends.
int ravlin_q_pop_serve_batch(ravlin_q_t* rkq, int64_t timeout_us, ravlin_op_t** out, int max,
                             ravlin_q_cb_type_t cb_type, ravlin_q_serve_cb_t* callback, void* opaque,
                             bool* yielded) {
  *yielded = false;
  if (max <= 0) return 0;
  std::unique_lock lk(rkq->lock);
  ravlin_yield_thread = 0;
  if (rkq->fwdq) {
    ravlin_q_t* fwdq = ravlin_q_keep(rkq->fwdq);
    lk.unlock();
    int n = ravlin_q_pop_serve_batch(fwdq, timeout_us, out, max, cb_type, callback, opaque, yielded);
    ravlin_q_destroy(fwdq);
    return n;
  }
  Deadline deadline(timeout_us);
  ravlin_t* rk = rkq->rk;
  bool consumer = is_consumer_poll(rkq);
  if (consumer) poll_start(rk, timeout_us);

  int cnt = 0;
  ravlin_q_t localq;
  ravlin_q_init0(&localq, rk, false, "ravlin_q_pop_serve_batch");
  // Goes round again when handlers used up the whole run or it was dropped as outdated, so from
  // here a result of 0 means time-out or yield.
  while (cnt == 0 && !*yielded) {
    if (!rkq->head) {
      q_io_clear(rkq);
      if (rkq->flags & RAVLIN_Q_F_YIELD) {
        rkq->flags &= ~RAVLIN_Q_F_YIELD;
        *yielded = true;
        break;
      }
      if (!deadline.Wait(rkq, lk)) break;
      continue;
    }
    // At most max operations are taken, so cnt cannot exceed max. rkq is already locked and localq
    // is private, hence no locking inside.
    ravlin_q_move_cnt(&localq, rkq, max, false);
    lk.unlock();
    while (ravlin_op_t* rko = localq.head) {
      q_deq0(&localq, rko);
      if (op_outdated_since(rko, 0)) {
        drop_op(rko, RAVLIN_RESP_ERR__OUTDATED);
        continue;
      }
      // A fetched message without a handler of its own goes to the caller
      // as is: the standard handling and the dispatcher pass it in the
      // return modes (the common case, taken without the calls).
      if (rko->type == RAVLIN_OP_FETCH && !rko->serve_cb && callback == ravlin_poll_cb &&
          (cb_type == RAVLIN_Q_CB_RETURN || cb_type == RAVLIN_Q_CB_FORCE_RETURN)) {
        out[cnt++] = rko;
        if (ravlin_yield_thread) {
          if (localq.head) ravlin_q_prepend0(rkq, &localq, true);
          *yielded = true;
          break;
        }
        continue;
      }
      ravlin_op_res_t res = ravlin_op_handle(rk, &localq, rko, cb_type, opaque, callback);
      if (res == RAVLIN_OP_RES_PASS) out[cnt++] = rko;
      if (res == RAVLIN_OP_RES_YIELD || ravlin_yield_thread) {
        // rkq is unlocked while the run is handled, so the prepend takes the lock itself.
        // Operations not yet looked at return in their old order for the next reader.
        if (localq.head) ravlin_q_prepend0(rkq, &localq, true);
        *yielded = true;
        break;
      }
    }
    lk.lock();
  }
  if (lk.owns_lock()) lk.unlock();
  if (consumer) poll_end(rk);
  ravlin_q_destroy_final(&localq);
  return cnt;
}

ravlin_op_t* ravlin_q_pop(ravlin_q_t* rkq, int64_t timeout_us, int32_t version) {
  return ravlin_q_pop_serve(rkq, timeout_us, version, RAVLIN_Q_CB_RETURN, nullptr, nullptr);
}

int ravlin_q_serve(ravlin_q_t* rkq, int timeout_ms, int max_cnt, ravlin_q_cb_type_t cb_type,
                   ravlin_q_serve_cb_t* callback, void* opaque) {
  std::unique_lock lk(rkq->lock);
  if (rkq->fwdq) {
    ravlin_q_t* fwdq = ravlin_q_keep(rkq->fwdq);
    lk.unlock();
    int r = ravlin_q_serve(fwdq, timeout_ms, max_cnt, cb_type, callback, opaque);
    ravlin_q_destroy(fwdq);
    return r;
  }
  // Positive milliseconds become microseconds (100 gives 100000); 0 and -1 keep their special
  // meaning.
  Deadline deadline(timeout_ms > 0 ? static_cast<int64_t>(timeout_ms) * 1000 : timeout_ms);
  ravlin_t* rk = rkq->rk;
  bool consumer = is_consumer_poll(rkq);
  if (consumer) poll_start(rk, timeout_ms);

  while (!rkq->head) {
    if (rkq->flags & RAVLIN_Q_F_YIELD) {
      rkq->flags &= ~RAVLIN_Q_F_YIELD;
      break;
    }
    if (!deadline.Wait(rkq, lk)) break;
  }
  if (!rkq->head) {
    q_io_clear(rkq);
    lk.unlock();
    if (consumer) poll_end(rk);
    return 0;
  }
  q_io_clear(rkq);

  ravlin_q_t localq;
  ravlin_q_init0(&localq, rk, false, "ravlin_q_serve");
  // max_cnt 0 means no limit and becomes -1, since ravlin_q_move_cnt takes 0 as nothing.
  // Operations that arrive after this wait for the next call.
  ravlin_q_move_cnt(&localq, rkq, max_cnt == 0 ? -1 : max_cnt, false);
  lk.unlock();
  ravlin_yield_thread = 0;

  int cnt = 0;
  while (ravlin_op_t* rko = localq.head) {
    q_deq0(&localq, rko);
    ravlin_op_res_t res = ravlin_op_handle(rk, &localq, rko, cb_type, opaque, callback);
    // This loop has no way to hand an operation back, so handlers must consume what they get here.
    if (res == RAVLIN_OP_RES_PASS) RAVLIN_CRASH(rk, "assert: res != RAVLIN_OP_RES_PASS");
    cnt++;
    if (res == RAVLIN_OP_RES_YIELD || ravlin_yield_thread) {
      // What was taken but not served goes back in front, in order.
      if (localq.head) ravlin_q_prepend0(rkq, &localq, true);
      break;
    }
  }
  if (consumer) poll_end(rk);
  ravlin_q_destroy_final(&localq);
  return cnt;
}

// Reduces a reply to its error code and destroys the rest. A wait ended by a yield also gives
// TIMED_OUT, as the pop returns nullptr in both cases.
ravlin_resp_err_t ravlin_q_wait_result(ravlin_q_t* rkq, int timeout_ms) {
  ravlin_op_t* rko =
      ravlin_q_pop(rkq, timeout_ms > 0 ? static_cast<int64_t>(timeout_ms) * 1000 : timeout_ms, 0);
  if (!rko) return RAVLIN_RESP_ERR__TIMED_OUT;
  ravlin_resp_err_t err = rko->err;
  ravlin_op_destroy(rko);
  return err;
}

/* ------------------------------------------------------------------------ */
/* Inspecting and pruning */

int ravlin_q_len(ravlin_q_t* rkq) {
  std::unique_lock lk(rkq->lock);
  if (!rkq->fwdq) return rkq->cnt;
  ravlin_q_t* fwdq = ravlin_q_keep(rkq->fwdq);
  lk.unlock();
  int r = ravlin_q_len(fwdq);
  ravlin_q_destroy(fwdq);
  return r;
}

int64_t ravlin_q_size(ravlin_q_t* rkq) {
  std::unique_lock lk(rkq->lock);
  if (!rkq->fwdq) return rkq->size;
  ravlin_q_t* fwdq = ravlin_q_keep(rkq->fwdq);
  lk.unlock();
  int64_t r = ravlin_q_size(fwdq);
  ravlin_q_destroy(fwdq);
  return r;
}

// Returns the number of operations dropped. It follows forwarding, so purging a forwarding queue
// empties its target.
int ravlin_q_purge0(ravlin_q_t* rkq, bool do_lock) {
  std::unique_lock<std::mutex> lk(rkq->lock, std::defer_lock);
  if (do_lock) lk.lock();
  if (rkq->fwdq) {
    ravlin_q_t* fwdq = rkq->fwdq;
    if (do_lock) {
      ravlin_q_keep(fwdq);
      lk.unlock();
      int r = ravlin_q_purge0(fwdq, true);
      ravlin_q_destroy(fwdq);
      return r;
    }
    return ravlin_q_purge0(fwdq, true);
  }
  ravlin_op_t* ops = q_detach(rkq);
  if (do_lock) lk.unlock();
  return destroy_list(ops);
}

void ravlin_q_purge_toppar_version(ravlin_q_t* rkq, ravlin_toppar_t* rktp, int32_t version) {
  std::unique_lock lk(rkq->lock);
  if (rkq->fwdq) {
    ravlin_q_t* fwdq = ravlin_q_keep(rkq->fwdq);
    lk.unlock();
    ravlin_q_purge_toppar_version(fwdq, rktp, version);
    ravlin_q_destroy(fwdq);
    return;
  }
  ravlin_op_t* removed = nullptr;
  ravlin_op_t** tailp = &removed;
  // Only the head is examined: a partition's outdated ops sit in front of its newer ones.
  while (rkq->head && rkq->head->rktp == rktp && rkq->head->version < version) {
    ravlin_op_t* rko = rkq->head;
    q_deq0(rkq, rko);
    *tailp = rko;
    tailp = &rko->next;
  }
  q_io_clear(rkq);
  lk.unlock();
  destroy_list(removed);
}

int ravlin_q_apply(ravlin_q_t* rkq, int (*callback)(ravlin_q_t* rkq, ravlin_op_t* rko, void* opaque),
                   void* opaque) {
  std::unique_lock lk(rkq->lock);
  if (rkq->fwdq) {
    ravlin_q_t* fwdq = ravlin_q_keep(rkq->fwdq);
    lk.unlock();
    int r = ravlin_q_apply(fwdq, callback, opaque);
    ravlin_q_destroy(fwdq);
    return r;
  }
  int sum = 0;
  ravlin_op_t* next;
  for (ravlin_op_t* rko = rkq->head; rko; rko = next) {
    // Read first, because the callback may take rko off with ravlin_q_deq0 and destroy it. The
    // callback must leave the following operation in place and must not lock this queue, which
    // stays locked here.
    next = rko->next;
    sum += callback(rkq, rko, opaque);
  }
  q_io_clear(rkq);
  return sum;
}

void ravlin_q_deq0(ravlin_q_t* rkq, ravlin_op_t* rko) { q_deq0(rkq, rko); }

void ravlin_q_yield(ravlin_q_t* rkq) {
  std::unique_lock lk(rkq->lock);
  if (!(rkq->flags & RAVLIN_Q_F_READY)) return;
  if (rkq->fwdq) {
    ravlin_q_t* fwdq = ravlin_q_keep(rkq->fwdq);
    lk.unlock();
    ravlin_q_yield(fwdq);
    ravlin_q_destroy(fwdq);
    return;
  }
  rkq->flags |= RAVLIN_Q_F_YIELD;
  rkq->cond.notify_all();
  // A reader blocked on the hook's descriptor wakes too.
  if (rkq->cnt == 0) q_io_event(rkq);
}

void ravlin_q_io_event_enable(ravlin_q_t* rkq, int fd, const void* payload, size_t size) {
  ravlin_q_io_t* qio = nullptr;
  if (fd != -1) {
    // Record and payload share one allocation, so one free releases both. calloc leaves sent false
    // and event_cb null, which selects the descriptor write in q_io_event.
    qio = static_cast<ravlin_q_io_t*>(std::calloc(1, sizeof(*qio) + size));
    if (!qio) RAVLIN_CRASH(rkq->rk, "out of memory");
    qio->fd = fd;
    qio->payload = qio + 1;
    qio->size = size;
    if (size) std::memcpy(qio->payload, payload, size);
  }
  std::lock_guard lk(rkq->lock);
  // Swapped under the lock because q_io_event reads the hook with that lock held. An fd of -1
  // arrives here with a null qio and so only removes the hook.
  std::free(rkq->qio);
  rkq->qio = qio;
}

void ravlin_q_cb_event_enable(ravlin_q_t* rkq, void (*event_cb)(ravlin_t* rk, void* opaque),
                              void* opaque) {
  ravlin_q_io_t* qio = nullptr;
  if (event_cb) {
    qio = static_cast<ravlin_q_io_t*>(std::calloc(1, sizeof(*qio)));
    if (!qio) RAVLIN_CRASH(rkq->rk, "out of memory");
    // Never written to: with event_cb set, q_io_event returns before it reaches the write.
    qio->fd = -1;
    qio->event_cb = event_cb;
    qio->event_cb_opaque = opaque;
  }
  std::lock_guard lk(rkq->lock);
  std::free(rkq->qio);
  rkq->qio = qio;
}

void ravlin_q_dump(FILE* fp, ravlin_q_t* rkq) {
  std::lock_guard lk(rkq->lock);
  std::fprintf(fp, "Queue %p \"%s\" (refcnt %d, flags 0x%x, %d ops, %ld bytes)\n",
               static_cast<void*>(rkq), rkq->name, rkq->refcnt, static_cast<unsigned>(rkq->flags),
               rkq->cnt, static_cast<long>(rkq->size));
  if (rkq->qio) std::fprintf(fp, " QIO fd %d\n", rkq->qio->fd);
  if (rkq->serve)
    std::fprintf(fp, " Serve callback %p, opaque %p\n", reinterpret_cast<void*>(rkq->serve),
                 rkq->opaque);
  if (rkq->fwdq) {
    std::fprintf(fp, " Forwarded ->\n");
    ravlin_q_dump(fp, rkq->fwdq);
  } else if (rkq->head) {
    std::fprintf(fp, " Queued ops:\n");
    for (ravlin_op_t* rko = rkq->head; rko; rko = rko->next)
      std::fprintf(fp, "  %p %s (v%d, flags 0x%x, prio %d, len %d, source %s, replyq %p)\n",
                   static_cast<void*>(rko), ravlin_op2str(rko->type), rko->version,
                   static_cast<unsigned>(rko->flags), rko->prio, rko->len, "-",
                   static_cast<void*>(rko->replyq.q));
  }
}

/* ------------------------------------------------------------------------ */
/* Enq-once */

ravlin_enq_once_t* ravlin_enq_once_new(ravlin_op_t* rko, ravlin_replyq_t replyq) {
  // Takes over rko and the reply queue's reference. The source that triggers first sends the
  // operation; later ones only release their own reference.
  auto* eonce = new ravlin_enq_once_s;
  eonce->rko = rko;
  eonce->replyq = replyq;
  return eonce;
}

namespace {

void enq_once_free(ravlin_enq_once_t* eonce) {
  // The last reference may go only after a trigger or disable has taken both the op and the reply
  // queue.
  if (eonce->rko || eonce->replyq.q) RAVLIN_CRASH(nullptr, "assert: enq-once destroyed while armed");
  delete eonce;
}

}  // namespace

void ravlin_enq_once_add_source(ravlin_enq_once_t* eonce, const char* /*srcdesc*/) {
  std::lock_guard lk(eonce->lock);
  eonce->refcnt++;
}

void ravlin_enq_once_del_source(ravlin_enq_once_t* eonce, const char* /*srcdesc*/) {
  bool last;
  {
    std::lock_guard lk(eonce->lock);
    if (eonce->refcnt <= 0) RAVLIN_CRASH(nullptr, "assert: eonce->refcnt > 0");
    last = --eonce->refcnt == 0;
  }
  if (last) enq_once_free(eonce);
}

ravlin_op_t* ravlin_enq_once_del_source_return(ravlin_enq_once_t* eonce, const char* /*srcdesc*/) {
  ravlin_op_t* rko;
  {
    std::lock_guard lk(eonce->lock);
    if (eonce->refcnt <= 0) RAVLIN_CRASH(nullptr, "assert: eonce->refcnt > 0");
    if (eonce->refcnt > 1) {
      eonce->refcnt--;
      // While other sources remain the op is only lent: the object still owns it and another
      // source may send it. The result is nullptr if it was sent before.
      return eonce->rko;
    }
    if (eonce->rko) RAVLIN_CRASH(nullptr, "assert: last source of enq-once with an op");
    eonce->refcnt = 0;
    rko = nullptr;
  }
  enq_once_free(eonce);
  return rko;
}

void ravlin_enq_once_trigger(ravlin_enq_once_t* eonce, ravlin_resp_err_t err,
                             const char* /*srcdesc*/) {
  ravlin_op_t* rko;
  ravlin_replyq_t replyq{};
  bool last;
  {
    std::lock_guard lk(eonce->lock);
    if (eonce->refcnt <= 0) RAVLIN_CRASH(nullptr, "assert: eonce->refcnt > 0");
    last = --eonce->refcnt == 0;
    rko = eonce->rko;
    // Taking the op under the lock is what makes the send happen once. With refcnt 2, the first
    // trigger takes it and leaves 1; the second finds nullptr, reaches 0 and frees the object
    // without sending.
    eonce->rko = nullptr;
    if (rko) {
      replyq = eonce->replyq;
      eonce->replyq = {};
    }
  }
  if (last) enq_once_free(eonce);
  if (!rko) return;
  rko->err = err;
  // A disabled reply queue answers it with DESTROY.
  ravlin_replyq_enq(&replyq, rko, replyq.version);
}

// Has the shape of a plain void* destructor callback. Like other triggers it uses up one source
// reference.
void ravlin_enq_once_trigger_destroy(void* ptr) {
  ravlin_enq_once_trigger(static_cast<ravlin_enq_once_t*>(ptr), RAVLIN_RESP_ERR__DESTROY,
                          "destroy");
}

void ravlin_enq_once_reenable(ravlin_enq_once_t* eonce, ravlin_op_t* rko, ravlin_replyq_t replyq) {
  ravlin_q_t* oldq;
  {
    std::lock_guard lk(eonce->lock);
    oldq = eonce->replyq.q;
    // The old pointer is overwritten, so the earlier op must have been taken already. The number
    // of sources does not change.
    eonce->rko = rko;
    eonce->replyq = replyq;
  }
  if (oldq) ravlin_q_destroy(oldq);
}

// Cancels the pending send and hands the op to the caller, who then owns it, or returns nullptr if
// a trigger already sent it. It also uses up one source reference; the remaining sources find
// nothing to send.
ravlin_op_t* ravlin_enq_once_disable(ravlin_enq_once_t* eonce) {
  ravlin_op_t* rko;
  ravlin_q_t* q;
  bool last;
  {
    std::lock_guard lk(eonce->lock);
    if (eonce->refcnt <= 0) RAVLIN_CRASH(nullptr, "assert: eonce->refcnt > 0");
    last = --eonce->refcnt == 0;
    rko = eonce->rko;
    eonce->rko = nullptr;
    q = eonce->replyq.q;
    eonce->replyq = {};
  }
  if (q) ravlin_q_destroy(q);
  if (last) enq_once_free(eonce);
  return rko;
}

void ravlin_enq_once_destroy(ravlin_enq_once_t* eonce) {
  if (ravlin_op_t* rko = ravlin_enq_once_disable(eonce)) ravlin_op_destroy(rko);
}
