// ravlin_offset_queries.h: the ListOffsets response handlers of the blocking
// watermark and offsets-for-times queries, with the state each query keeps
// on its caller's stack (the handlers' opaque). The handlers run on the
// caller's thread, which serves the query's own reply queue.
#ifndef RAVLIN_OFFSET_QUERIES_H
#define RAVLIN_OFFSET_QUERIES_H

#include "ravlin_int.h"

/* A watermark query: the earliest and the latest offset of one partition. */
typedef struct ravlin_wmark_query_s {
  ravlin_resp_err_t err = RAVLIN_RESP_ERR__IN_PROGRESS; /* until decided */
  const char *topic = nullptr;
  int32_t partition = -1;
  int64_t offsets[2] = {RAVLIN_OFFSET_BEGINNING, RAVLIN_OFFSET_END}; /* in the order answered */
  int answers = 0;
  int64_t abs_timeout = -1;   /* the query's deadline (-1 without) */
  uint32_t state_version = 0; /* the brokers' state version last seen */
} ravlin_wmark_query_t;

/* An offsets-for-times query: one request per leader. */
typedef struct ravlin_times_query_s {
  ravlin_topic_partition_list_t *results = nullptr; /* the answered entries */
  int waiting = 0;                                  /* requests not answered yet */
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR; /* the first error */
  int64_t abs_timeout = -1;
  uint32_t state_version = 0;
} ravlin_times_query_t;

/* Response handlers of the queries' ListOffsets requests; the opaque is the
 * query's state. A reply after the query ended (RAVLIN_RESP_ERR__DESTROY)
 * touches nothing. */
void ravlin_query_wmark_offsets_resp_cb(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                        ravlin_buf_t *rkbuf, ravlin_buf_t *request, void *opaque);
void ravlin_get_offsets_for_times_resp_cb(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                          ravlin_buf_t *rkbuf, ravlin_buf_t *request, void *opaque);

#endif /* RAVLIN_OFFSET_QUERIES_H */
