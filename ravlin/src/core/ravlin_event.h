// ravlin_event.h: application queue handles over operation queues, and the
// event set-up that decides whether an operation is delivered as an event.
#ifndef RAVLIN_EVENT_H
#define RAVLIN_EVENT_H

#include "core/ravlin_op.h"
#include "ravlin_int.h"

struct ravlin_queue_s {
  ravlin_q_t *rkqu_q; /* counted */
  ravlin_t *rkqu_rk;
  int rkqu_is_owner; /* made by ravlin_queue_new */
};

/* A non-owning handle on q (takes a reference). */
ravlin_queue_t *ravlin_queue_new0(ravlin_t *rk, ravlin_q_t *rkq);
inline ravlin_q_t *ravlin_queue_q(ravlin_queue_t *rkqu) { return rkqu->rkqu_q; }

/* Whether rko is handed to the application as an event, preparing it when so. */
bool ravlin_event_setup(ravlin_t *rk, ravlin_op_t *rko);

#endif /* RAVLIN_EVENT_H */
