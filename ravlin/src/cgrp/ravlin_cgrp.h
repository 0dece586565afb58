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
/* The state monitor every broker registers on the main ops queue: the op
 * wakes the main thread, and the group service runs after it. */
void ravlin_coord_rkb_monitor_cb(ravlin_broker_t *rkb);
/* Posts an op of the type with the error (and a reference on the partition) to the group. */
void ravlin_cgrp_op(ravlin_cgrp_t *rkcg, ravlin_toppar_t *rktp, ravlin_replyq_t replyq, ravlin_op_type_t type,
                    ravlin_resp_err_t err);

#endif /* RAVLIN_CGRP_H */
