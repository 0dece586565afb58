// ravlin_partition_leaders.h: the leaders of a topic-partition list, grouped
// by broker, for requests that go to each partition's leader.
#ifndef RAVLIN_PARTITION_LEADERS_H
#define RAVLIN_PARTITION_LEADERS_H

#include "core/ravlin_op.h"
#include "kes/keslist.h"
#include "ravlin_int.h"

/* One leader broker and copies of the entries it leads. */
typedef struct ravlin_partition_leader_s {
  ravlin_broker_t *rkb;                      /* counted */
  ravlin_topic_partition_list_t *partitions; /* owned */
} ravlin_partition_leader_t;

void ravlin_partition_leader_destroy_free(void *ptr);
/* By broker object identity. */
int ravlin_partition_leader_cmp(const void *a, const void *b);

/* One lookup pass over the metadata cache: entries get their errors, led
 * entries go into their leader's record, topics to query into query_topics
 * (owned strings). With query_eonce (write lock) an incomplete pass waits for
 * the next cache change through it. True when every entry has a leader. */
bool ravlin_topic_partition_list_get_leaders(ravlin_t *rk, ravlin_topic_partition_list_t *rktparlist,
                                             kes_list_t *leaders, kes_list_t *query_topics,
                                             ravlin_enq_once_t *query_eonce);
/* Blocking resolution (timeout_ms -1 without limit, 0 no wait). */
ravlin_resp_err_t ravlin_topic_partition_list_query_leaders(ravlin_t *rk, ravlin_topic_partition_list_t *rktparlist,
                                                            kes_list_t *leaders, int timeout_ms);
/* Asynchronous resolution on the main thread: a LEADERS op served by cb
 * arrives on replyq (taken over) with the list, its errors and the leaders. */
void ravlin_topic_partition_list_query_leaders_async(ravlin_t *rk, const ravlin_topic_partition_list_t *rktparlist,
                                                     int timeout_ms, ravlin_replyq_t replyq, ravlin_op_cb_t *cb,
                                                     void *opaque);
ravlin_op_res_t ravlin_topic_partition_list_query_leaders_async_worker(ravlin_op_t *rko);
ravlin_op_res_t ravlin_topic_partition_list_query_leaders_async_worker_op_cb(ravlin_t *rk, ravlin_q_t *rkq,
                                                                            ravlin_op_t *rko);

#endif /* RAVLIN_PARTITION_LEADERS_H */
