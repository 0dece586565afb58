// ravlin_txn.h: the transaction manager of a producer with transactional.id:
// the transaction state and its allowed changes, the machinery behind the
// blocking (and resumable) transactional calls, abortable and fatal
// transaction errors, the transaction coordinator, the registration of
// partitions with the current transaction, and the handlers of the
// coordinator's replies (ravlin_txnmgr.cc, ravlin_txn_coord.cc,
// ravlin_txn_api.cc, ravlin_txn_offsets.cc; the request builders are
// proto/ravlin_txn_request.cc).
//
// The state lives in the handle's `eos` record (eos/ravlin_idempotence.h)
// and changes on the main thread under the handle's write lock; the lock of
// `txn_curr_api` nests inside the handle lock, never the reverse.
#ifndef RAVLIN_TXN_H
#define RAVLIN_TXN_H

#include <cstdint>
#include <vector>

#include "core/ravlin_op.h"
#include "eos/ravlin_pid.h"
#include "ravlin_int.h"

typedef enum {
  RAVLIN_TXN_STATE_INIT,
  RAVLIN_TXN_STATE_WAIT_PID,
  RAVLIN_TXN_STATE_READY_NOT_ACKED,
  RAVLIN_TXN_STATE_READY,
  RAVLIN_TXN_STATE_IN_TRANSACTION,
  RAVLIN_TXN_STATE_BEGIN_COMMIT,
  RAVLIN_TXN_STATE_COMMITTING_TRANSACTION,
  RAVLIN_TXN_STATE_COMMIT_NOT_ACKED,
  RAVLIN_TXN_STATE_BEGIN_ABORT,
  RAVLIN_TXN_STATE_ABORTING_TRANSACTION,
  RAVLIN_TXN_STATE_ABORTED_NOT_ACKED,
  RAVLIN_TXN_STATE_ABORTABLE_ERROR,
  RAVLIN_TXN_STATE_FATAL_ERROR,
} ravlin_txn_state_t;

extern const char *ravlin_txn_state_names[];
inline const char *ravlin_txn_state2str(ravlin_txn_state_t s) { return ravlin_txn_state_names[s]; }

/* A partition list of the transaction manager: one partition reference per entry. */
typedef std::vector<ravlin_toppar_t *> ravlin_txn_toppars_t;

/* -- State, results and errors (ravlin_txnmgr.cc) -- */
void ravlin_txn_set_state(ravlin_t *rk, ravlin_txn_state_t new_state); /* rk->lock held (write) */
void ravlin_txn_set_fatal_error(ravlin_t *rk, bool do_lock, ravlin_resp_err_t err, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void ravlin_txn_set_abortable_error0(ravlin_t *rk, ravlin_resp_err_t err, bool requires_epoch_bump,
                                     const char *fmt, ...) __attribute__((format(printf, 4, 5)));
#define ravlin_txn_set_abortable_error(rk, err, ...) ravlin_txn_set_abortable_error0((rk), (err), false, __VA_ARGS__)
#define ravlin_txn_set_abortable_error_with_bump(rk, err, ...) \
  ravlin_txn_set_abortable_error0((rk), (err), true, __VA_ARGS__)
/* Told of every idempotence state change; rk->lock held (write). */
void ravlin_txn_idemp_state_change(ravlin_t *rk, int idemp_state);
void ravlin_txn_curr_api_set_result0(const char *func, int line, ravlin_t *rk, int actions, ravlin_error_t *error);
#define ravlin_txn_curr_api_set_result(rk, actions, error) \
  ravlin_txn_curr_api_set_result0(__func__, __LINE__, (rk), (actions), (error))
void ravlin_txn_endtxn_complete(ravlin_t *rk);
void ravlin_txn_complete(ravlin_t *rk, bool is_commit); /* rk->lock held (write) */
void ravlin_txns_init(ravlin_t *rk);
void ravlin_txns_term(ravlin_t *rk);

/* The required-states check: nullptr when the handle is a transactional
 * producer in one of the states (ended by -1), else the error object.
 * rk->lock held (read or write). */
ravlin_error_t *ravlin_txn_require_states0(ravlin_t *rk, const int *states);
#define ravlin_txn_require_state(rk, ...)                    \
  ([&] {                                                     \
    static const int states_[] = {__VA_ARGS__, -1};          \
    return ravlin_txn_require_states0((rk), states_);        \
  }())
/* The producer and transactional.id checks alone. */
ravlin_error_t *ravlin_txn_require_producer(ravlin_t *rk);
/* The current transaction generation as a request's opaque: a reply to an older one is stale. */
void *ravlin_txn_gen_opaque(ravlin_t *rk);

/* The call machinery of the public calls. */
ravlin_error_t *ravlin_txn_curr_api_begin(ravlin_t *rk, const char *api_name, bool cap_timeout, int timeout_ms,
                                          int64_t *abs_timeoutp);
ravlin_error_t *ravlin_txn_op_req0(const char *func, int line, ravlin_t *rk, ravlin_op_t *rko, int64_t abs_timeout);
#define ravlin_txn_op_req(rk, rko, abs_timeout) ravlin_txn_op_req0(__func__, __LINE__, (rk), (rko), (abs_timeout))
ravlin_error_t *ravlin_txn_curr_api_return0(const char *func, int line, ravlin_t *rk, bool resumable,
                                            ravlin_error_t *error);
#define ravlin_txn_curr_api_return(rk, resumable, error) \
  ravlin_txn_curr_api_return0(__func__, __LINE__, (rk), (resumable), (error))
/* An absolute time-out (µs, -1 infinite, 0 no wait) of an API time-out in ms,
 * and the remaining ms of one (-1 infinite, 0 none left). */
int64_t ravlin_txn_abs_timeout(int timeout_ms);
int ravlin_txn_timeout_remains(int64_t abs_timeout);

/* Registers a partition that received a message in the current transaction. */
void ravlin_txn_add_partition(ravlin_toppar_t *rktp);
/* Clears flag on every partition of the list, drops the references, empties it. */
void ravlin_txn_clear_partitions_flag(ravlin_txn_toppars_t *list, int flag);

/* -- The coordinator and partition registration (ravlin_txn_coord.cc) -- */
bool ravlin_txn_coord_query(ravlin_t *rk, const char *reason); /* rk->lock held (write) */
void ravlin_txn_coord_timer_start(ravlin_t *rk, int timeout_ms);
bool ravlin_txn_coord_set(ravlin_t *rk, ravlin_broker_t *rkb, const char *fmt, ...)
    __attribute__((format(printf, 3, 4))); /* rk->lock held (write) */
void ravlin_txn_coord_monitor_cb(ravlin_broker_t *rkb);
ravlin_resp_cb_t ravlin_txn_handle_FindCoordinator;
ravlin_resp_cb_t ravlin_txn_handle_AddPartitionsToTxn;
void ravlin_txn_schedule_register_partitions(ravlin_t *rk, int backoff_ms);
void ravlin_txn_register_partitions(ravlin_t *rk);
/* The broker's name for the transaction manager's log lines and error texts,
 * "(none)" when a reply came without one. */
const char *ravlin_txn_broker_name(const ravlin_broker_t *rkb);

/* -- Transactional offsets and transaction end (ravlin_txn_offsets.cc) -- */
ravlin_resp_cb_t ravlin_txn_handle_AddOffsetsToTxn;
ravlin_resp_cb_t ravlin_txn_handle_TxnOffsetCommit;
ravlin_resp_cb_t ravlin_txn_handle_EndTxn;
ravlin_resp_err_t ravlin_txn_send_TxnOffsetCommitRequest(ravlin_broker_t *rkb, ravlin_op_t *rko,
                                                         ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb,
                                                         void *opaque);

/* The send-offsets op's payload (in the op's generic payload room). */
struct ravlin_txn_offsets_op_s {
  ravlin_topic_partition_list_t *offsets;     /* owned */
  ravlin_consumer_group_metadata_t *cgmetadata; /* owned */
  int64_t abs_timeout;                        /* µs, -1 none */
};
static_assert(sizeof(ravlin_txn_offsets_op_s) <= sizeof(ravlin_op_generic_s), "fits the TXN op's payload");
inline ravlin_txn_offsets_op_s *ravlin_txn_offsets_payload(ravlin_op_t *rko) {
  return rko->payload<ravlin_txn_offsets_op_s>();
}
/* Frees what a send-offsets op owns (idempotent). */
void ravlin_txn_offsets_payload_free(ravlin_op_t *rko);
ravlin_op_res_t ravlin_txn_op_send_offsets_to_transaction(ravlin_t *rk, ravlin_q_t *rkq, ravlin_op_t *rko);

/* -- Request builders (proto/ravlin_txn_request.cc) -- */
ravlin_resp_err_t ravlin_AddPartitionsToTxnRequest(ravlin_broker_t *rkb, const char *transactional_id,
                                                   ravlin_pid_t pid, const ravlin_txn_toppars_t &rktps,
                                                   char *errstr, size_t errstr_size, ravlin_replyq_t replyq,
                                                   ravlin_resp_cb_t *resp_cb, void *opaque);
ravlin_resp_err_t ravlin_AddOffsetsToTxnRequest(ravlin_broker_t *rkb, const char *transactional_id, ravlin_pid_t pid,
                                                const char *group_id, char *errstr, size_t errstr_size,
                                                ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque);
ravlin_resp_err_t ravlin_EndTxnRequest(ravlin_broker_t *rkb, const char *transactional_id, ravlin_pid_t pid,
                                       bool committed, char *errstr, size_t errstr_size, ravlin_replyq_t replyq,
                                       ravlin_resp_cb_t *resp_cb, void *opaque);

#endif /* RAVLIN_TXN_H */
