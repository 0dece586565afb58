// ravlin_cgrp.h: what the request layer calls of the consumer group handle:
// coordinator re-query and replacement, and ops posted to the group.
#ifndef RAVLIN_CGRP_H
#define RAVLIN_CGRP_H

#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"
#include "ravlin_int.h"

/* Marks the coordinator dead and looks for a new one. */
void ravlin_cgrp_coord_dead(ravlin_cgrp_t *rkcg, ravlin_resp_err_t err, const char *reason);
/* Asks for the coordinator again. */
void ravlin_cgrp_coord_query(ravlin_cgrp_t *rkcg, const char *reason);
/* A broker went up or down (its state monitor, main thread): the group's
 * service turn runs now rather than on the next tick. */
void ravlin_cgrp_broker_state_change(ravlin_t *rk);
/* Posts an op of the type with the error (and a reference on the partition) to the group. */
void ravlin_cgrp_op(ravlin_cgrp_t *rkcg, ravlin_toppar_t *rktp, ravlin_replyq_t replyq, ravlin_op_type_t type,
                    ravlin_resp_err_t err);

#endif /* RAVLIN_CGRP_H */
