// ravlin_idempotence.h: the idempotent producer: the producer-id state
// machine of a handle (acquire, store, reset, epoch bump), the drain of
// in-flight requests before an id changes, and the count of partitions with
// requests in flight.
//
// `idemp_state` and `pid` change on the main thread under the handle's write
// lock and are read under its read lock; `inflight_toppar_cnt` is atomic.
#ifndef RAVLIN_IDEMPOTENCE_H
#define RAVLIN_IDEMPOTENCE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/ravlin_op.h"
#include "core/ravlin_timer.h"
#include "eos/ravlin_pid.h"
#include "ravlin_int.h"
#include "txn/ravlin_txn.h"

typedef enum {
  RAVLIN_IDEMP_STATE_INIT,
  RAVLIN_IDEMP_STATE_TERMINATE,
  RAVLIN_IDEMP_STATE_FATAL_ERROR,
  RAVLIN_IDEMP_STATE_REQUEST_PID,
  RAVLIN_IDEMP_STATE_WAIT_TRANSPORT,
  RAVLIN_IDEMP_STATE_WAIT_PID,
  RAVLIN_IDEMP_STATE_ASSIGNED,
  RAVLIN_IDEMP_STATE_DRAIN_RESET,
  RAVLIN_IDEMP_STATE_DRAIN_BUMP,
  RAVLIN_IDEMP_STATE_WAIT_TXN_ABORT,
} ravlin_idemp_state_t;
extern const char *ravlin_idemp_state_names[];

struct ravlin_broker_monitor_s;

/* The handle's idempotence and transaction state, `rk->eos`. The txn_
 * fields belong to the transaction manager (txn/ravlin_txn.h); all but the
 * atomics, `txn_curr_api` (its own lock) and the partition lists
 * (`txn_pending_lock`, `txn_rktps` main thread only) change under the
 * handle's write lock. */
typedef struct ravlin_eos_s {
  ravlin_idemp_state_t idemp_state = RAVLIN_IDEMP_STATE_INIT;
  int64_t ts_idemp_state = 0;
  ravlin_pid_t pid = RAVLIN_PID_INITIALIZER;
  int32_t epoch_cnt = 0;
  std::atomic<int32_t> inflight_toppar_cnt{0};
  ravlin_timer_t pid_tmr;
  ravlin_resp_err_t txn_init_err = RAVLIN_RESP_ERR_NO_ERROR;

  ravlin_txn_state_t txn_state = RAVLIN_TXN_STATE_INIT;
  int64_t ts_txn_state = 0;
  std::atomic<int32_t> txn_may_enq{0};
  ravlin_resp_err_t txn_err = RAVLIN_RESP_ERR_NO_ERROR;
  char *txn_errstr = nullptr; /* owned */
  bool txn_requires_epoch_bump = false;
  int32_t txn_req_cnt = 0; /* main thread */
  std::atomic<int64_t> txn_dr_fails{0};
  struct {
    std::mutex lock;
    std::condition_variable cnd;
    char name[64] = {0};
    bool calling = false;
    ravlin_error_t *error = nullptr;
    bool has_result = false;
    /* An op of the call is queued or served and its result not yet set: a
     * repeated call waits for that result instead of queueing a second op,
     * whose late result would answer the call's next step. */
    bool op_outstanding = false;
  } txn_curr_api;
  std::mutex txn_pending_lock;
  ravlin_txn_toppars_t txn_pending_rktps;  /* sorted by topic name */
  ravlin_txn_toppars_t txn_waitresp_rktps; /* in the AddPartitionsToTxn in flight */
  ravlin_txn_toppars_t txn_rktps;          /* registered */
  ravlin_broker_t *txn_coord = nullptr;      /* the logical "TxnCoordinator" (counted) */
  ravlin_broker_t *txn_curr_coord = nullptr; /* the broker it stands for (counted) */
  bool txn_wait_coord = false;
  ravlin_timer_t txn_coord_tmr;
  ravlin_timer_t txn_register_parts_tmr;
  struct ravlin_broker_monitor_s *txn_coord_mon = nullptr; /* owned */
  /* Counts completed transactions: replies to an earlier transaction's
   * requests carry an older value and are dropped (main thread). */
  int32_t txn_gen = 0;
} ravlin_eos_t;

void ravlin_idemp_start(ravlin_t *rk, bool immediate);
void ravlin_idemp_pid_timer_restart(ravlin_t *rk, bool immediate, const char *reason);
void ravlin_idemp_set_state(ravlin_t *rk, ravlin_idemp_state_t new_state); /* rk->lock held (write) */
void ravlin_idemp_pid_fsm(ravlin_t *rk);                                   /* rk->lock held (write) */
ravlin_broker_t *ravlin_idemp_broker_any(ravlin_t *rk, ravlin_resp_err_t *errp, char *errstr, size_t errstr_size);
bool ravlin_idemp_check_error(ravlin_t *rk, ravlin_resp_err_t err, const char *errstr, bool is_fatal);
void ravlin_idemp_pid_update(ravlin_broker_t *rkb, ravlin_pid_t pid);
void ravlin_idemp_request_pid_failed(ravlin_broker_t *rkb, ravlin_resp_err_t err);
ravlin_pid_t ravlin_idemp_get_pid0(ravlin_t *rk, bool do_lock, bool bumpable);
#define ravlin_idemp_get_pid(rk) ravlin_idemp_get_pid0((rk), true, false)
void ravlin_idemp_drain_reset(ravlin_t *rk, const char *reason);
void ravlin_idemp_drain_epoch_bump0(ravlin_t *rk, bool allow_txn_abort, ravlin_resp_err_t err, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define ravlin_idemp_drain_epoch_bump(rk, err, ...) ravlin_idemp_drain_epoch_bump0((rk), true, (err), __VA_ARGS__)
void ravlin_idemp_drain_toppar(ravlin_toppar_t *rktp, const char *reason);
void ravlin_idemp_inflight_toppar_add(ravlin_t *rk, ravlin_toppar_t *rktp);
void ravlin_idemp_inflight_toppar_sub(ravlin_t *rk, ravlin_toppar_t *rktp);
int ravlin_broker_filter_non_idempotent(ravlin_broker_t *rkb, void *opaque);

/* InitProducerId (proto/ravlin_pid_request.cc). */
ravlin_resp_err_t ravlin_InitProducerIdRequest(ravlin_broker_t *rkb, const char *transactional_id,
                                               int transaction_timeout_ms, const ravlin_pid_t *current_pid,
                                               char *errstr, size_t errstr_size, ravlin_replyq_t replyq,
                                               ravlin_resp_cb_t *resp_cb, void *opaque);
ravlin_resp_cb_t ravlin_handle_InitProducerId;
/* Parses an InitProducerId response body (for the handler and the fuzz target). */
ravlin_resp_err_t ravlin_InitProducerId_parse(ravlin_buf_t *rkbuf, ravlin_pid_t *pidp);

#endif /* RAVLIN_IDEMPOTENCE_H */
