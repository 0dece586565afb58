// ravlin_fetcher.h: the consumer's data path. The fetcher on each broker
// thread (which partitions to fetch, the Fetch request, its response), the
// partition ops served on the main thread (start, stop, seek, pause, the
// offset look-up of a logical start), offset management (reset, stores,
// commits of the simple consumer, the offset file) and offset validation.
#ifndef RAVLIN_FETCHER_H
#define RAVLIN_FETCHER_H

#include <cstdint>

#include "core/ravlin_op.h"
#include "ravlin_int.h"
#include "topic/ravlin_partition.h"

/* One partition of a Fetch request and the fetch version it was asked at. */
typedef struct ravlin_toppar_ver_s {
  ravlin_toppar_t *rktp; /* counted */
  int32_t version;
} ravlin_toppar_ver_t;

/* By topic name (shorter first on a common prefix), then partition. */
int ravlin_toppar_ver_cmp(const void *a, const void *b);
void ravlin_toppar_ver_destroy(void *tver);

/* -- Fetcher (broker thread; ravlin_fetcher.cc) -- */
int64_t ravlin_toppar_fetch_backoff(ravlin_broker_t *rkb, ravlin_toppar_t *rktp, ravlin_resp_err_t err);
bool ravlin_toppar_fetch_decide_start_from_next_fetch_start(ravlin_toppar_t *rktp);
/* Builds one Fetch request for the broker's active partitions and queues it;
 * the number of partitions asked for. Broker thread. */
int ravlin_broker_fetch_toppars(ravlin_broker_t *rkb, int64_t now);
/* Parses a Fetch response against its request; 0 or the parse error. */
ravlin_resp_err_t ravlin_fetch_reply_handle(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf, ravlin_buf_t *request);
ravlin_resp_cb_t ravlin_broker_fetch_reply;
/* One serving period of a consumer's broker thread. */
void ravlin_broker_consumer_serve(ravlin_broker_t *rkb, int64_t abs_timeout);

/* -- Partition ops (main thread; ravlin_toppar_ops.cc) -- */
/* The partition object (or the desired one) of a topic by name, without
 * creating either; a reference, or nullptr. */
ravlin_toppar_t *ravlin_toppar_find(ravlin_t *rk, const char *topic, int32_t partition);
ravlin_op_res_t ravlin_toppar_op_serve(ravlin_t *rk, ravlin_q_t *rkq, ravlin_op_t *rko, ravlin_q_cb_type_t cb_type,
                                       void *opaque);
ravlin_resp_err_t ravlin_toppar_op_pause_resume(ravlin_toppar_t *rktp, int pause, int flag, ravlin_replyq_t replyq);
ravlin_resp_err_t ravlin_toppars_pause_resume(ravlin_t *rk, bool pause, bool async, int flag,
                                              ravlin_topic_partition_list_t *partitions);
/* Partition locked. */
void ravlin_toppar_next_offset_handle(ravlin_toppar_t *rktp, ravlin_fetch_pos_t next_pos);
void ravlin_toppar_offset_request(ravlin_toppar_t *rktp, ravlin_fetch_pos_t query_pos, int backoff_ms);
void ravlin_toppar_fetch_stopped(ravlin_toppar_t *rktp, ravlin_resp_err_t err);
/* Asks the client's consumer group for the partition's committed offset; the
 * answer comes back as an OFFSET_FETCH reply on the reply queue. */
void ravlin_toppar_offset_fetch(ravlin_toppar_t *rktp, ravlin_replyq_t replyq);
/* The statistics timer's query of the log start offset (main thread). */
void ravlin_toppar_consumer_lag_tmr_cb(ravlin_timers_t *rkts, void *arg);
void ravlin_toppar_offset_commit_result(ravlin_toppar_t *rktp, ravlin_resp_err_t err,
                                        ravlin_topic_partition_list_t *offsets);

/* -- Offsets (ravlin_offset_mgmt.cc) -- */
/* Partition locked when on the main thread; posted as an op from other threads. */
void ravlin_offset_reset(ravlin_toppar_t *rktp, int32_t broker_id, ravlin_fetch_pos_t err_pos, ravlin_resp_err_t err,
                         const char *fmt, ...) __attribute__((format(printf, 5, 6)));
void ravlin_offset_query_tmr_cb(ravlin_timers_t *rkts, void *arg);
ravlin_resp_err_t ravlin_offset_store_position(ravlin_toppar_t *rktp, ravlin_fetch_pos_t pos, const void *metadata,
                                               size_t metadata_size, bool force, bool do_lock);
ravlin_resp_err_t ravlin_offset_commit(ravlin_toppar_t *rktp, const char *reason);
/* Queues an OFFSET_COMMIT op on the client's consumer group: the list
 * (copied; nullptr commits the assignment), the partition it is for or
 * nullptr, where the reply goes and its callback. UNKNOWN_GROUP without a group. */
ravlin_resp_err_t ravlin_commit0(ravlin_t *rk, const ravlin_topic_partition_list_t *offsets, ravlin_toppar_t *rktp,
                                 ravlin_replyq_t replyq,
                                 void (*cb)(ravlin_t *rk, ravlin_resp_err_t err,
                                            ravlin_topic_partition_list_t *offsets, void *opaque),
                                 void *opaque, const char *reason);
void ravlin_offset_store_init(ravlin_toppar_t *rktp);
ravlin_resp_err_t ravlin_offset_store_stop(ravlin_toppar_t *rktp);
void ravlin_offset_store_term(ravlin_toppar_t *rktp, ravlin_resp_err_t err);
bool ravlin_is_simple_consumer(ravlin_t *rk);

/* -- Offset file store (ravlin_offset_file.cc) -- */
/* The offset file's path for the partition: "%s-%d.offset" (or with the
 * group id) escaped into the directory, or the path itself when it is not a
 * directory; at most 4096 characters. */
void ravlin_offset_file_path(char *dst, size_t dst_size, const char *store_path, bool path_is_dir, const char *topic,
                             int32_t partition, const char *group_id, int group_id_len);
/* Parses the content of an offset file: the offset, or RAVLIN_OFFSET_INVALID
 * when no number leads it. */
int64_t ravlin_offset_file_parse(const char *buf, size_t len);
/* Start and end of the file store; the file commit. Partition locked, main thread. */
ravlin_resp_err_t ravlin_offset_file_init(ravlin_toppar_t *rktp);
ravlin_resp_err_t ravlin_offset_file_commit(ravlin_toppar_t *rktp);
void ravlin_offset_file_term(ravlin_toppar_t *rktp);
ravlin_resp_err_t ravlin_offset_file_sync(ravlin_toppar_t *rktp);

#endif /* RAVLIN_FETCHER_H */
