/*
 * ravlin_mock.h: the in-process mock Kafka cluster of the Ravlin client
 * library, for tests of the library and of programs that use it.
 *
 * A cluster of N mock brokers listens on 127.0.0.1 and answers the Kafka
 * protocol from in-memory topics, logs, groups and producer ids, served by
 * one thread of its own ("rvl:mock"). A client handle makes one with
 * "test.mock.num.brokers" > 0 (and points its bootstrap servers at it), or a
 * test makes one with ravlin_mock_cluster_new on any handle. Every function
 * below may be called from any thread but the cluster's own (a call from a
 * log callback running there returns RAVLIN_RESP_ERR__STATE).
 *
 * The header compiles as C11 and as C++.
 */
#ifndef RAVLIN_MOCK_H
#define RAVLIN_MOCK_H

#include "ravlin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Mock cluster */
typedef struct ravlin_mock_cluster_s ravlin_mock_cluster_t;

/* A cluster of broker_cnt (>= 1) brokers with ids 1..broker_cnt owned by rk;
 * NULL when it cannot be set up (the reason is logged). */
RAVLIN_EXPORT ravlin_mock_cluster_t *ravlin_mock_cluster_new(ravlin_t *rk, int broker_cnt);
/* Stops the cluster's thread and frees everything; blocks until done. */
RAVLIN_EXPORT void ravlin_mock_cluster_destroy(ravlin_mock_cluster_t *mcluster);
RAVLIN_EXPORT ravlin_t *ravlin_mock_cluster_handle(const ravlin_mock_cluster_t *mcluster);
/* The cluster the handle made from "test.mock.num.brokers", or NULL. */
RAVLIN_EXPORT ravlin_mock_cluster_t *ravlin_handle_mock_cluster(const ravlin_t *rk);
/* "127.0.0.1:port,..." in broker id order; valid until the cluster is destroyed. */
RAVLIN_EXPORT const char *ravlin_mock_cluster_bootstraps(const ravlin_mock_cluster_t *mcluster);

/* Injected errors: answers of the next requests of an ApiKey, first in first out. */
RAVLIN_EXPORT void ravlin_mock_push_request_errors(ravlin_mock_cluster_t *mcluster, int16_t ApiKey,
                                                   size_t cnt, ...);
RAVLIN_EXPORT void ravlin_mock_push_request_errors_array(ravlin_mock_cluster_t *mcluster,
                                                         int16_t ApiKey, size_t cnt,
                                                         const ravlin_resp_err_t *errors);
/* cnt pairs of (ravlin_resp_err_t error, int delay in ms) for one broker. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_mock_broker_push_request_error_rtts(
    ravlin_mock_cluster_t *mcluster, int32_t broker_id, int16_t ApiKey, size_t cnt, ...);
RAVLIN_EXPORT void ravlin_mock_clear_request_errors(ravlin_mock_cluster_t *mcluster, int16_t ApiKey);
/* The errors queued on a broker for an ApiKey (0 when it has no stack). */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_mock_broker_error_stack_cnt(ravlin_mock_cluster_t *mcluster,
                                                                   int32_t broker_id, int16_t ApiKey,
                                                                   size_t *cntp);

/* Topics, partitions, brokers and coordinators (run on the cluster's thread). */
RAVLIN_EXPORT void ravlin_mock_topic_set_error(ravlin_mock_cluster_t *mcluster, const char *topic,
                                               ravlin_resp_err_t err);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_mock_topic_create(ravlin_mock_cluster_t *mcluster,
                                                         const char *topic, int partition_cnt,
                                                         int replication_factor);
/* broker_id -1: no leader. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_mock_partition_set_leader(ravlin_mock_cluster_t *mcluster,
                                                                 const char *topic, int32_t partition,
                                                                 int32_t broker_id);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_mock_partition_set_follower(ravlin_mock_cluster_t *mcluster,
                                                                   const char *topic,
                                                                   int32_t partition,
                                                                   int32_t broker_id);
/* -1 for an offset follows the leader's log. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_mock_partition_set_follower_wmarks(
    ravlin_mock_cluster_t *mcluster, const char *topic, int32_t partition, int64_t lo, int64_t hi);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_mock_partition_push_leader_response(
    ravlin_mock_cluster_t *mcluster, const char *topic, int partition, int32_t leader_id,
    int32_t leader_epoch);
/* broker_id -1: every broker. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_mock_broker_set_down(ravlin_mock_cluster_t *mcluster,
                                                            int32_t broker_id);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_mock_broker_set_up(ravlin_mock_cluster_t *mcluster,
                                                          int32_t broker_id);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_mock_broker_set_rtt(ravlin_mock_cluster_t *mcluster,
                                                           int32_t broker_id, int rtt_ms);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_mock_broker_set_rack(ravlin_mock_cluster_t *mcluster,
                                                            int32_t broker_id, const char *rack);
/* key_type "group" or "transaction". */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_mock_coordinator_set(ravlin_mock_cluster_t *mcluster,
                                                            const char *key_type, const char *key,
                                                            int32_t broker_id);
/* MaxVersion -1 hides the ApiKey and refuses its requests. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_mock_set_apiversion(ravlin_mock_cluster_t *mcluster,
                                                           int16_t ApiKey, int16_t MinVersion,
                                                           int16_t MaxVersion);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_mock_telemetry_set_requested_metrics(
    ravlin_mock_cluster_t *mcluster, char **metrics, size_t metrics_cnt);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_mock_telemetry_set_push_interval(
    ravlin_mock_cluster_t *mcluster, int64_t push_interval_ms);

/* Classic groups: the delay before the first rebalance of a new group. */
RAVLIN_EXPORT void ravlin_mock_group_initial_rebalance_delay_ms(ravlin_mock_cluster_t *mcluster,
                                                                int32_t delay_ms);

/* Next-generation groups: the session time-out and heartbeat interval that
 * groups take at their members' next heartbeat (30000 and 3000 ms). */
RAVLIN_EXPORT void ravlin_mock_set_group_consumer_session_timeout_ms(ravlin_mock_cluster_t *mcluster,
                                                                     int session_timeout_ms);
RAVLIN_EXPORT void ravlin_mock_set_group_consumer_heartbeat_interval_ms(ravlin_mock_cluster_t *mcluster,
                                                                        int heartbeat_interval_ms);

/* Next-generation groups: a manual target assignment, the i-th partition list
 * (topic names and partitions, copied) for the i-th member id. Given to a
 * group it holds until the call with NULL, which returns the group to the
 * computed range assignment at once; a group id without a group: nothing. */
typedef struct ravlin_mock_cgrp_consumer_target_assignment_s ravlin_mock_cgrp_consumer_target_assignment_t;
RAVLIN_EXPORT ravlin_mock_cgrp_consumer_target_assignment_t *ravlin_mock_cgrp_consumer_target_assignment_new(
    char **member_ids, int member_cnt, ravlin_topic_partition_list_t **assignment);
RAVLIN_EXPORT void ravlin_mock_cgrp_consumer_target_assignment_destroy(
    ravlin_mock_cgrp_consumer_target_assignment_t *target_assignment);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_mock_cgrp_consumer_target_assignment(
    ravlin_mock_cluster_t *mcluster, const char *group_id,
    const ravlin_mock_cgrp_consumer_target_assignment_t *target_assignment);

/* Request tracking: the requests the brokers received, in order. */
typedef struct ravlin_mock_request_s ravlin_mock_request_t;
RAVLIN_EXPORT void ravlin_mock_start_request_tracking(ravlin_mock_cluster_t *mcluster);
RAVLIN_EXPORT void ravlin_mock_stop_request_tracking(ravlin_mock_cluster_t *mcluster);
/* Copies of the tracked requests (NULL and 0 when none); free with ..._destroy_array. */
RAVLIN_EXPORT ravlin_mock_request_t **ravlin_mock_get_requests(ravlin_mock_cluster_t *mcluster,
                                                               size_t *cntp);
RAVLIN_EXPORT void ravlin_mock_clear_requests(ravlin_mock_cluster_t *mcluster);
RAVLIN_EXPORT int32_t ravlin_mock_request_id(const ravlin_mock_request_t *mreq);
RAVLIN_EXPORT int16_t ravlin_mock_request_api_key(const ravlin_mock_request_t *mreq);
/* Monotonic microseconds at dispatch. */
RAVLIN_EXPORT int64_t ravlin_mock_request_timestamp(const ravlin_mock_request_t *mreq);
RAVLIN_EXPORT void ravlin_mock_request_destroy(ravlin_mock_request_t *mreq);
RAVLIN_EXPORT void ravlin_mock_request_destroy_array(ravlin_mock_request_t **mreqs, size_t cnt);

#ifdef __cplusplus
}
#endif

#endif /* RAVLIN_MOCK_H */
