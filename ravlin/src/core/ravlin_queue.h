// ravlin_queue.h: operation queues, the only way the library's threads hand
// work to each other, and the enq-once object.
#ifndef RAVLIN_QUEUE_H
#define RAVLIN_QUEUE_H

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "ravlin_int.h"
#include "core/ravlin_op.h"

/* Queue flags. */
inline constexpr int RAVLIN_Q_F_ALLOCATED = 0x1; /* freed on finalisation */
inline constexpr int RAVLIN_Q_F_READY = 0x2;     /* enabled: accepts operations */
inline constexpr int RAVLIN_Q_F_FWD_APP = 0x4;   /* forwarding set by the application */
inline constexpr int RAVLIN_Q_F_YIELD = 0x8;     /* a reader was asked to return */
inline constexpr int RAVLIN_Q_F_CONSUMER = 0x10; /* feeds a consumer's application polls */

/* The wake-up hook: a descriptor to write the payload to, or a callback. */
typedef struct ravlin_q_io_s {
  int fd; /* -1 for a callback hook */
  void *payload;
  size_t size;
  bool sent; /* a write is outstanding until the queue is read */
  void (*event_cb)(ravlin_t *rk, void *opaque);
  void *event_cb_opaque;
  /* followed by a copy of the payload bytes */
} ravlin_q_io_t;

struct ravlin_q_s {
  std::mutex lock; /* guards every field below, the reference count included */
  std::condition_variable cond;
  ravlin_q_t *fwdq = nullptr;
  ravlin_op_t *head = nullptr;
  ravlin_op_t *tail = nullptr;
  int32_t cnt = 0;
  int64_t size = 0;
  int32_t refcnt = 1;
  int32_t flags = 0;
  ravlin_t *rk = nullptr;
  ravlin_q_io_t *qio = nullptr;
  ravlin_q_serve_cb_t *serve = nullptr;
  void *opaque = nullptr;
  const char *name = "";
};

/* The calling thread's yield flag, set by ravlin_yield only. */
extern thread_local int ravlin_yield_thread;

/* Life cycle */
void ravlin_q_init0(ravlin_q_t *rkq, ravlin_t *rk, bool for_consume, const char *func);
ravlin_q_t *ravlin_q_new0(ravlin_t *rk, bool for_consume, const char *func);
#define ravlin_q_new(rk) ravlin_q_new0((rk), false, __func__)
#define ravlin_q_new_consume(rk) ravlin_q_new0((rk), true, __func__)
ravlin_q_t *ravlin_q_keep(ravlin_q_t *rkq);
void ravlin_q_destroy(ravlin_q_t *rkq);       /* release one reference */
void ravlin_q_destroy_owner(ravlin_q_t *rkq); /* disable, purge, release */
void ravlin_q_destroy_final(ravlin_q_t *rkq);
void ravlin_q_disable(ravlin_q_t *rkq);
bool ravlin_q_ready(ravlin_q_t *rkq);

/* Putting operations on */
/* ravlin_q_enq for a queue that only the calling thread sees (the
 * message-set reader's own: ready, not forwarding, without waiters or an io
 * event), an op of priority 0: appended without a lock, the queue's handler
 * given to the op as ravlin_q_enq gives it. Inline: once for each record. */
inline void ravlin_q_enq_private(ravlin_q_t *rkq, ravlin_op_t *rko) {
  RAVLIN_ASSERT(nullptr, !rkq->fwdq && !rkq->qio && rko->prio == 0);
  if (!rko->serve_cb && rkq->serve) {
    rko->serve_cb = rkq->serve;
    rko->serve_opaque = rkq->opaque;
  }
  rko->next = nullptr;
  rko->prev = rkq->tail;
  if (rkq->tail)
    rkq->tail->next = rko;
  else
    rkq->head = rko;
  rkq->tail = rko;
  rkq->cnt++;
  rkq->size += rko->len;
}
int ravlin_q_enq1(ravlin_q_t *rkq, ravlin_op_t *rko, ravlin_q_t *orig_destq, bool at_head,
                  bool do_lock);
int ravlin_q_enq(ravlin_q_t *rkq, ravlin_op_t *rko);
/* Puts an operation its server took from the front of rkq back in front of
 * everything, whatever its priority (no forwarding, no wake-up): the rest of
 * a batch a yield stopped comes before what was queued behind it. */
void ravlin_q_return_to_front(ravlin_q_t *rkq, ravlin_op_t *rko);
int ravlin_replyq_enq(ravlin_replyq_t *replyq, ravlin_op_t *rko, int version);
/* A reply queue on rk's main thread's op queue (a reference kept for the reply). */
ravlin_replyq_t ravlin_main_replyq(ravlin_t *rk);
void ravlin_q_fwd_set0(ravlin_q_t *srcq, ravlin_q_t *destq, bool do_lock, bool fwd_app);
#define ravlin_q_fwd_set(S, D) ravlin_q_fwd_set0((S), (D), true, false)
int ravlin_q_concat0(ravlin_q_t *rkq, ravlin_q_t *srcq, bool do_lock);
#define ravlin_q_concat(dq, sq) ravlin_q_concat0((dq), (sq), true)
void ravlin_q_prepend0(ravlin_q_t *rkq, ravlin_q_t *srcq, bool do_lock);
int ravlin_q_move_cnt(ravlin_q_t *dstq, ravlin_q_t *srcq, int cnt, bool do_locks);

/* Taking operations off */
ravlin_op_t *ravlin_q_pop_serve(ravlin_q_t *rkq, int64_t timeout_us, int32_t version,
                                ravlin_q_cb_type_t cb_type, ravlin_q_serve_cb_t *callback,
                                void *opaque);
ravlin_op_t *ravlin_q_pop(ravlin_q_t *rkq, int64_t timeout_us, int32_t version);
/* As ravlin_q_pop_serve with version 0, for up to `max` operations at once:
 * waits up to timeout_us for the first, then takes what is queued (up to
 * max) under one lock and serves it outside; the ops the callback passes go
 * to `out` in queue order. Returns their count; *yielded is set when a yield
 * stopped it (what was taken and not served goes back in front). */
int ravlin_q_pop_serve_batch(ravlin_q_t *rkq, int64_t timeout_us, ravlin_op_t **out, int max,
                             ravlin_q_cb_type_t cb_type, ravlin_q_serve_cb_t *callback, void *opaque,
                             bool *yielded);
int ravlin_q_serve(ravlin_q_t *rkq, int timeout_ms, int max_cnt, ravlin_q_cb_type_t cb_type,
                   ravlin_q_serve_cb_t *callback, void *opaque);
ravlin_resp_err_t ravlin_q_wait_result(ravlin_q_t *rkq, int timeout_ms);

/* Inspecting and pruning */
int ravlin_q_len(ravlin_q_t *rkq);
int64_t ravlin_q_size(ravlin_q_t *rkq);
int ravlin_q_purge0(ravlin_q_t *rkq, bool do_lock);
#define ravlin_q_purge(rkq) ravlin_q_purge0((rkq), true)
void ravlin_q_purge_toppar_version(ravlin_q_t *rkq, ravlin_toppar_t *rktp, int32_t version);
int ravlin_q_apply(ravlin_q_t *rkq, int (*callback)(ravlin_q_t *rkq, ravlin_op_t *rko, void *opaque),
                   void *opaque);
/* Unlinks an operation (for ravlin_q_apply callbacks); the lock is held. */
void ravlin_q_deq0(ravlin_q_t *rkq, ravlin_op_t *rko);
void ravlin_q_yield(ravlin_q_t *rkq);
void ravlin_q_consumer_propagate(ravlin_q_t *rkq);
void ravlin_q_io_event_enable(ravlin_q_t *rkq, int fd, const void *payload, size_t size);
void ravlin_q_cb_event_enable(ravlin_q_t *rkq, void (*event_cb)(ravlin_t *rk, void *opaque),
                              void *opaque);
void ravlin_q_dump(FILE *fp, ravlin_q_t *rkq);

/* Sets the calling thread's yield flag (the event interface's ravlin_yield). */
void ravlin_yield_thread_set(void);

/* ------------------------------------------------------------------------ */
/* Enq-once: one pending operation, enqueued on its reply queue exactly once by
 * whichever of several sources comes first. */
struct ravlin_enq_once_s {
  std::mutex lock;
  int refcnt = 1;
  ravlin_op_t *rko = nullptr;
  ravlin_replyq_t replyq{};
};

ravlin_enq_once_t *ravlin_enq_once_new(ravlin_op_t *rko, ravlin_replyq_t replyq);
void ravlin_enq_once_add_source(ravlin_enq_once_t *eonce, const char *srcdesc);
void ravlin_enq_once_del_source(ravlin_enq_once_t *eonce, const char *srcdesc);
ravlin_op_t *ravlin_enq_once_del_source_return(ravlin_enq_once_t *eonce, const char *srcdesc);
void ravlin_enq_once_trigger(ravlin_enq_once_t *eonce, ravlin_resp_err_t err, const char *srcdesc);
void ravlin_enq_once_trigger_destroy(void *ptr);
/* Arms it again with a new op and reply queue (the queue reference is taken over). */
void ravlin_enq_once_reenable(ravlin_enq_once_t *eonce, ravlin_op_t *rko, ravlin_replyq_t replyq);
ravlin_op_t *ravlin_enq_once_disable(ravlin_enq_once_t *eonce);
void ravlin_enq_once_destroy(ravlin_enq_once_t *eonce);

#endif /* RAVLIN_QUEUE_H */
