// ravlin_poll.h: the dispatcher that serves operations with the
// application's callbacks, and the consumer's message pops.
#ifndef RAVLIN_POLL_H
#define RAVLIN_POLL_H

#include "core/ravlin_op.h"
#include "ravlin_int.h"

/* The dispatcher: serve callback of ops_q and log_q, and of the poll calls. */
ravlin_op_res_t ravlin_poll_cb(ravlin_t *rk, ravlin_q_t *rkq, ravlin_op_t *rko, ravlin_q_cb_type_t cb_type,
                               void *opaque);
/* One application message or consumer error from a queue, or nullptr (last error set). */
/* The message a consumed FETCH or CONSUMER_ERR op hands the application, the
 * partition's position moved past it; nullptr for a control record, which it
 * destroys. */
ravlin_message_t *ravlin_consume_op_message(ravlin_t *rk, ravlin_op_t *rko);
/* The position a run of consumed messages moves a partition to, set once at
 * the end of the run (or when the run turns to another partition) instead of
 * once for each message: one partition lock per run. */
struct ravlin_app_pos_run_s {
  ravlin_toppar_t *rktp = nullptr; /* uncounted: a message of the run still holds it */
  int64_t offset = 0;
  int32_t leader_epoch = -1;
};
/* ravlin_consume_op_message with the position of a handed-out message left
 * in the run; ravlin_app_pos_run_flush sets what the run holds. */
ravlin_message_t *ravlin_consume_op_message_run(ravlin_t *rk, ravlin_op_t *rko, ravlin_app_pos_run_s *run);
void ravlin_app_pos_run_flush(ravlin_t *rk, ravlin_app_pos_run_s *run);
ravlin_message_t *ravlin_consume0(ravlin_t *rk, ravlin_q_t *rkq, int timeout_ms);
int ravlin_consume_callback0(ravlin_q_t *rkq, int timeout_ms, int max_cnt,
                             void (*consume_cb)(ravlin_message_t *rkmessage, void *opaque), void *opaque);
/* The start shared by both consumer closes; nullptr when started. */
ravlin_error_t *ravlin_consumer_close_q(ravlin_t *rk, ravlin_q_t *rkq);

#endif /* RAVLIN_POLL_H */
