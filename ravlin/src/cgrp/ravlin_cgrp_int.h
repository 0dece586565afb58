// ravlin_cgrp_int.h: the consumer group handle of a consumer with a group
// id: its record, states, the payload of the ops it serves, and the
// functions its modules share (the handle and service loop, coordinator
// discovery, subscriptions, the classic membership protocol, rebalancing,
// commits and the consumer's current assignment). Everything runs on the
// handle's main thread except the public calls, which post ops and wait.
#ifndef RAVLIN_CGRP_INT_H
#define RAVLIN_CGRP_INT_H

#include <atomic>
#include <cstdint>

#include "assignor/ravlin_assignor.h"
#include "cgrp/ravlin_cgrp.h"
#include "core/ravlin_proto_str.h"
#include "core/ravlin_timer.h"
#include "kes/keslist.h"
#include "ravlin_int.h"

/* Group states. */
typedef enum {
  RAVLIN_CGRP_STATE_INIT,
  RAVLIN_CGRP_STATE_TERM,
  RAVLIN_CGRP_STATE_QUERY_COORD,
  RAVLIN_CGRP_STATE_WAIT_COORD,
  RAVLIN_CGRP_STATE_WAIT_BROKER,
  RAVLIN_CGRP_STATE_WAIT_BROKER_TRANSPORT,
  RAVLIN_CGRP_STATE_UP,
} ravlin_cgrp_state_t;

/* Join states. */
typedef enum {
  RAVLIN_CGRP_JOIN_STATE_INIT,
  RAVLIN_CGRP_JOIN_STATE_WAIT_JOIN,
  RAVLIN_CGRP_JOIN_STATE_WAIT_METADATA,
  RAVLIN_CGRP_JOIN_STATE_WAIT_SYNC,
  RAVLIN_CGRP_JOIN_STATE_WAIT_ASSIGN_CALL,
  RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_CALL,
  RAVLIN_CGRP_JOIN_STATE_WAIT_UNASSIGN_TO_COMPLETE,
  RAVLIN_CGRP_JOIN_STATE_WAIT_INCR_UNASSIGN_TO_COMPLETE,
  RAVLIN_CGRP_JOIN_STATE_STEADY,
} ravlin_cgrp_join_state_t;

extern const char *const ravlin_cgrp_state_names[];
extern const char *const ravlin_cgrp_join_state_names[];

/* Flags. */
inline constexpr int RAVLIN_CGRP_F_TERMINATE = 0x1;
inline constexpr int RAVLIN_CGRP_F_LEAVE_ON_UNASSIGN_DONE = 0x8;
inline constexpr int RAVLIN_CGRP_F_SUBSCRIPTION = 0x10;
inline constexpr int RAVLIN_CGRP_F_HEARTBEAT_IN_TRANSIT = 0x20;
inline constexpr int RAVLIN_CGRP_F_WILDCARD_SUBSCRIPTION = 0x40;
inline constexpr int RAVLIN_CGRP_F_WAIT_LEAVE = 0x80;
inline constexpr int RAVLIN_CGRP_F_MAX_POLL_EXCEEDED = 0x100;

/* Member flags of the next-generation protocol (ravlin_cgrp_consumer.cc). */
inline constexpr int RAVLIN_CGRP_CONSUMER_F_WAIT_ACK = 0x1;              /* reconciliation in progress */
inline constexpr int RAVLIN_CGRP_CONSUMER_F_SENDING_ACK = 0x2;           /* the heartbeat in flight acknowledges */
inline constexpr int RAVLIN_CGRP_CONSUMER_F_SEND_NEW_SUBSCRIPTION = 0x4; /* the next steady heartbeat carries it */
inline constexpr int RAVLIN_CGRP_CONSUMER_F_SENDING_NEW_SUBSCRIPTION = 0x8;
inline constexpr int RAVLIN_CGRP_CONSUMER_F_SUBSCRIBED_ONCE = 0x10;
inline constexpr int RAVLIN_CGRP_CONSUMER_F_SEND_FULL_REQUEST = 0x20;
inline constexpr int RAVLIN_CGRP_CONSUMER_F_WAIT_REJOIN = 0x40;          /* fenced: revoke all and rejoin */
inline constexpr int RAVLIN_CGRP_CONSUMER_F_WAIT_REJOIN_TO_COMPLETE = 0x80;
inline constexpr int RAVLIN_CGRP_CONSUMER_F_SERVE_PENDING = 0x100;

/* Group protocols ("group.protocol"). */
inline constexpr int RAVLIN_GROUP_PROTOCOL_CLASSIC = 0;
inline constexpr int RAVLIN_GROUP_PROTOCOL_CONSUMER = 1;

/* Methods of an ASSIGN op. */
typedef enum {
  RAVLIN_ASSIGN_METHOD_ASSIGN = 0,
  RAVLIN_ASSIGN_METHOD_INCR_ASSIGN = 1,
  RAVLIN_ASSIGN_METHOD_INCR_UNASSIGN = 2,
} ravlin_assign_method_t;

/* The payload of the group's ops (SUBSCRIBE, ASSIGN, GET_SUBSCRIPTION,
 * GET_ASSIGNMENT, OFFSET_COMMIT, OFFSET_FETCH, REBALANCE, CG_METADATA,
 * GET_REBALANCE_PROTOCOL); freed with the op. */
struct ravlin_op_cgrp_s {
  ravlin_topic_partition_list_t *partitions; /* owned, or nullptr */
  ravlin_assign_method_t method;             /* ASSIGN */
  ravlin_consumer_group_metadata_t *cgmd;    /* CG_METADATA reply, owned */
  const char *str;                           /* GET_REBALANCE_PROTOCOL reply (static text) */
  char *reason;                              /* OFFSET_COMMIT, owned */
  void (*commit_cb)(ravlin_t *rk, ravlin_resp_err_t err, ravlin_topic_partition_list_t *offsets, void *opaque);
  void *opaque;
  int64_t ts_timeout;  /* OFFSET_COMMIT: deadline while deferred (µs), 0 none */
  int silent_empty;    /* OFFSET_COMMIT: nothing to commit is not reported */
  int require_stable;  /* OFFSET_FETCH */
  /* OFFSET_COMMIT: already counted as a commit in progress, so that a
   * deferred op served again is not counted twice. */
  int reprocessed;
  /* OFFSET_COMMIT: the group that counted it, for its result handler. */
  ravlin_cgrp_t *rkcg;
};
static_assert(sizeof(ravlin_op_cgrp_s) <= sizeof(ravlin_op_generic_s), "fits the op's payload room");

/* Frees what a group op's payload holds (called by ravlin_op_destroy). */
void ravlin_op_cgrp_payload_destroy(ravlin_op_t *rko);

/* The consumer group handle. */
struct ravlin_cgrp_s {
  ravlin_t *rkcg_rk;
  ravlin_proto_str_t *rkcg_group_id;
  ravlin_proto_str_t *rkcg_member_id;
  ravlin_proto_str_t *rkcg_group_instance_id;
  ravlin_proto_str_t *rkcg_client_id;
  ravlin_proto_str_t *rkcg_client_rack;
  ravlin_proto_str_t *rkcg_group_remote_assignor;
  int rkcg_group_protocol;
  int32_t rkcg_generation_id = -1;

  ravlin_cgrp_state_t rkcg_state = RAVLIN_CGRP_STATE_INIT;
  int64_t rkcg_ts_statechange = 0;
  ravlin_cgrp_join_state_t rkcg_join_state = RAVLIN_CGRP_JOIN_STATE_INIT;
  int64_t rkcg_ts_rebalance_start = 0;
  int rkcg_flags = 0;
  int16_t rkcg_wait_resp = -1;
  ravlin_resp_err_t rkcg_last_err = RAVLIN_RESP_ERR_NO_ERROR;
  int64_t rkcg_ts_session_timeout = 0;
  ravlin_resp_err_t rkcg_last_heartbeat_err = RAVLIN_RESP_ERR_NO_ERROR;
  std::atomic<int32_t> rkcg_assignment_lost{0};

  int32_t rkcg_coord_id = -1;
  ravlin_broker_t *rkcg_curr_coord = nullptr;
  ravlin_broker_t *rkcg_coord = nullptr; /* the logical "GroupCoordinator" */
  int64_t rkcg_coord_query_last = 0;
  int64_t rkcg_coord_query_backoff = 0;

  ravlin_q_t *rkcg_q = nullptr;            /* the group queue the application polls */
  ravlin_q_t *rkcg_ops = nullptr;          /* served on the main thread */
  ravlin_q_t *rkcg_wait_coord_q = nullptr; /* commits waiting for a coordinator */

  int64_t rkcg_join_last = 0;
  int64_t rkcg_join_backoff = 0;
  int64_t rkcg_heartbeat_last = 0;
  int64_t rkcg_timeout_scan_last = 0;
  ravlin_timer_t rkcg_offset_commit_tmr;
  ravlin_timer_t rkcg_max_poll_interval_tmr;
  /* Set with RAVLIN_CGRP_F_MAX_POLL_EXCEEDED: the application's next poll
   * tells the main thread, which then rejoins without waiting for a timer. */
  std::atomic<bool> rkcg_max_poll_wakeup{false};

  ravlin_topic_partition_list_t *rkcg_subscription = nullptr;
  ravlin_topic_partition_list_t *rkcg_next_subscription = nullptr;
  bool rkcg_next_unsubscribe = false;
  kes_list_t *rkcg_subscribed_topics = nullptr; /* ravlin_topic_info_t * */
  ravlin_topic_partition_list_t *rkcg_errored_topics = nullptr;

  ravlin_topic_partition_list_t *rkcg_group_assignment = nullptr;
  int32_t rkcg_assignment_size = 0; /* its entries, written under the handle's lock for the statistics */
  ravlin_topic_partition_list_t *rkcg_assignment_pending_incr = nullptr; /* cooperative: to assign after revoke */
  bool rkcg_rebalance_rejoin = false;
  ravlin_group_member_t *rkcg_group_leader_members = nullptr;
  int rkcg_group_leader_member_cnt = 0;
  /* "wait-metadata" is the leader's wait for the metadata of its assignor
   * run, not a join postponed until metadata; cleared by every join-state
   * change. */
  bool rkcg_leader_wait_metadata = false;
  const ravlin_assignor_t *rkcg_assignor = nullptr;
  void *rkcg_assignor_state = nullptr;

  kes_list_t rkcg_toppars{}; /* ravlin_toppar_t *, one reference each */

  int rkcg_commits_in_progress = 0;

  ravlin_op_t *rkcg_reply_rko = nullptr;
  int64_t rkcg_ts_terminate = 0;
  std::atomic<int32_t> rkcg_terminated{0};

  int64_t rkcg_ts_rebalance = 0;
  int rkcg_rebalance_cnt = 0;
  char rkcg_rebalance_reason[256] = {0};

  /* The next-generation protocol: the member epoch is rkcg_generation_id,
   * the time of the last heartbeat rkcg_heartbeat_last. */
  int rkcg_consumer_flags = 0;
  bool rkcg_consumer_cooperative = false; /* the rebalance protocol once subscribed */
  ravlin_topic_partition_list_t *rkcg_current_assignment = nullptr;     /* acknowledged; never null */
  ravlin_topic_partition_list_t *rkcg_target_assignment = nullptr;      /* being reconciled */
  ravlin_topic_partition_list_t *rkcg_next_target_assignment = nullptr; /* by topic id, waiting */
  int64_t rkcg_heartbeat_backoff = 0;   /* µs */
  int32_t rkcg_heartbeat_intvl_ms = 0;  /* broker-given; 0 until known */
  int32_t rkcg_expedite_heartbeat_retries = 0;
  ravlin_timer_t rkcg_serve_tmr;
};

/* The handle and its service loop (ravlin_cgrp.cc). */
int ravlin_cgrp_set_state(ravlin_cgrp_t *rkcg, ravlin_cgrp_state_t state);
void ravlin_cgrp_set_join_state(ravlin_cgrp_t *rkcg, ravlin_cgrp_join_state_t join_state);
ravlin_op_res_t ravlin_cgrp_op_serve(ravlin_t *rk, ravlin_q_t *rkq, ravlin_op_t *rko, ravlin_q_cb_type_t cb_type,
                                     void *opaque);
bool ravlin_cgrp_try_terminate(ravlin_cgrp_t *rkcg);
void ravlin_cgrp_set_member_id(ravlin_cgrp_t *rkcg, const char *member_id);
int ravlin_cgrp_metadata_refresh(ravlin_cgrp_t *rkcg, int *metadata_agep, const char *reason);
/* The answer of that refresh's Metadata request. */
ravlin_op_res_t ravlin_cgrp_handle_Metadata_op(ravlin_t *rk, ravlin_q_t *rkq, ravlin_op_t *rko);
void ravlin_cgrp_metadata_update_check(ravlin_cgrp_t *rkcg, bool do_join);
/* Matches the subscription against the cached metadata, reports the topics
 * that failed and replaces the subscribed topics; true when they changed. */
bool ravlin_cgrp_match_subscription(ravlin_cgrp_t *rkcg);
/* A new list of the group assignment's partitions whose topic is not among
 * the subscribed topics, of those topics the subscription still names
 * (`named`: gone from the cluster) or of those it no longer names (left the
 * subscription); *topic_cnt: how many topics they are of. */
ravlin_topic_partition_list_t *ravlin_cgrp_owned_but_not_subscribed(ravlin_cgrp_t *rkcg, bool named, int *topic_cnt);
ravlin_consumer_group_metadata_t *ravlin_cgrp_group_metadata(ravlin_cgrp_t *rkcg);

/* Coordinator discovery (ravlin_cgrp_coord.cc). */
/* Takes coord_id (-1: none) as the coordinator and binds its broker when the
 * handle knows it; non-zero when the group state changed. */
int ravlin_cgrp_coord_update(ravlin_cgrp_t *rkcg, int32_t coord_id);
/* Unbinds the current coordinator (one must be bound). */
void ravlin_cgrp_coord_clear_broker(ravlin_cgrp_t *rkcg);
/* The logical coordinator broker with a reference while the group is "up", else nullptr. */
ravlin_broker_t *ravlin_cgrp_get_coord(ravlin_cgrp_t *rkcg);

/* Subscriptions (ravlin_cgrp_subscription.cc). */
ravlin_resp_err_t ravlin_cgrp_subscribe(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *rktparlist);
ravlin_resp_err_t ravlin_cgrp_unsubscribe(ravlin_cgrp_t *rkcg, bool leave_group);
bool ravlin_cgrp_update_subscribed_topics(ravlin_cgrp_t *rkcg, kes_list_t *tinfos);
/* Posts a consumer error for every errored topic not reported with the same
 * code last time; the list becomes the group's errored topics (owned). */
void ravlin_propagate_consumer_topic_errors(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *errored);

/* The classic membership protocol (ravlin_cgrp_classic.cc). */
void ravlin_cgrp_join_state_serve(ravlin_cgrp_t *rkcg);
void ravlin_cgrp_rejoin(ravlin_cgrp_t *rkcg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void ravlin_cgrp_leave(ravlin_cgrp_t *rkcg);
bool ravlin_cgrp_leave_maybe(ravlin_cgrp_t *rkcg);
void ravlin_cgrp_group_leader_reset(ravlin_cgrp_t *rkcg, const char *reason);

/* Rebalancing, of both protocols (ravlin_cgrp_rebalance.cc). */
ravlin_rebalance_protocol_t ravlin_cgrp_rebalance_protocol(ravlin_cgrp_t *rkcg);
bool ravlin_cgrp_rebalancing(ravlin_cgrp_t *rkcg);
void ravlin_cgrp_revoke_all_rejoin(ravlin_cgrp_t *rkcg, bool assignment_lost, bool initiating, const char *reason);
void ravlin_cgrp_revoke_all_rejoin_maybe(ravlin_cgrp_t *rkcg, bool assignment_lost, bool initiating,
                                         const char *reason);
void ravlin_cgrp_group_assignment_set(ravlin_cgrp_t *rkcg, const ravlin_topic_partition_list_t *partitions);
ravlin_error_t *ravlin_cgrp_assign(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *assignment);
ravlin_error_t *ravlin_cgrp_incremental_assign(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *partitions);
ravlin_error_t *ravlin_cgrp_incremental_unassign(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *partitions);
void ravlin_cgrp_unassign_step(ravlin_cgrp_t *rkcg); /* ravlin_cgrp.cc */
void ravlin_cgrp_assignment_done(ravlin_cgrp_t *rkcg);
void ravlin_cgrp_max_poll_interval_check_tmr_cb(ravlin_timers_t *rtmrs, void *arg);
void ravlin_cgrp_assignment_set_lost(ravlin_cgrp_t *rkcg, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void ravlin_cgrp_assignment_clear_lost(ravlin_cgrp_t *rkcg, const char *reason);
void ravlin_rebalance_op(ravlin_cgrp_t *rkcg, ravlin_resp_err_t err, const ravlin_topic_partition_list_t *assignment,
                         const char *reason);
void ravlin_rebalance_op_incr(ravlin_cgrp_t *rkcg, ravlin_resp_err_t err,
                              const ravlin_topic_partition_list_t *partitions, bool rejoin, const char *reason);
void ravlin_cgrp_handle_assignment_cooperative(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *assignment);
/* The leader's part of a cooperative rebalance, after its assignor ran: a
 * partition the assignor moved from one member to another goes to neither
 * in this round, and owned partitions it did not assign stay with their
 * owner. Replaces every member's assignment list. */
void ravlin_cgrp_leader_cooperative_adjust(ravlin_cgrp_t *rkcg, ravlin_group_member_t *members, int member_cnt);
void ravlin_cgrp_unassign_done(ravlin_cgrp_t *rkcg);
void ravlin_cgrp_max_poll_timer_start(ravlin_cgrp_t *rkcg);

/* The next-generation protocol (ravlin_cgrp_consumer.cc). */
void ravlin_cgrp_consumer_init(ravlin_cgrp_t *rkcg);
void ravlin_cgrp_consumer_destroy(ravlin_cgrp_t *rkcg);
void ravlin_cgrp_consumer_serve(ravlin_cgrp_t *rkcg);
void ravlin_cgrp_consumer_group_heartbeat(ravlin_cgrp_t *rkcg, bool full_request, bool send_ack);
void ravlin_cgrp_handle_ConsumerGroupHeartbeat(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                               ravlin_buf_t *rkbuf, ravlin_buf_t *request, void *opaque);
void ravlin_cgrp_consumer_next_target_assignment_request_metadata(ravlin_t *rk, ravlin_broker_t *rkb);
ravlin_op_res_t ravlin_cgrp_consumer_handle_Metadata_op(ravlin_t *rk, ravlin_q_t *rkq, ravlin_op_t *rko);
void ravlin_cgrp_consumer_handle_next_assignment(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *new_assignment,
                                                 bool clear_next_assignment);
/* A new list with the names of the ids the cache or the current assignment
 * knows; the unknown ids go to *missing (created on first use), sorted and
 * without duplicates. */
ravlin_topic_partition_list_t *ravlin_cgrp_consumer_assignment_with_metadata(
    ravlin_cgrp_t *rkcg, const ravlin_topic_partition_list_t *assignment, kes_list_t **missing_topic_ids);
void ravlin_cgrp_consumer_leave(ravlin_cgrp_t *rkcg);
void ravlin_cgrp_handle_ConsumerGroupHeartbeat_leave(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                                     ravlin_buf_t *rkbuf, ravlin_buf_t *request, void *opaque);
void ravlin_cgrp_consumer_reset(ravlin_cgrp_t *rkcg);
ravlin_resp_err_t ravlin_cgrp_consumer_subscribe(ravlin_cgrp_t *rkcg, ravlin_topic_partition_list_t *rktparlist);
void ravlin_cgrp_consumer_assignment_done(ravlin_cgrp_t *rkcg);
/* A pattern subscription matched again after a metadata change: when the
 * matched topics changed, the next heartbeat carries them, soon. */
void ravlin_cgrp_consumer_metadata_update_check(ravlin_cgrp_t *rkcg);
/* The maximum poll interval was exceeded: leave, then rejoin once the application polls. */
void ravlin_cgrp_consumer_max_poll_exceeded(ravlin_cgrp_t *rkcg);

/* Commits (ravlin_cgrp_commit.cc). */
void ravlin_cgrp_offsets_commit(ravlin_cgrp_t *rkcg, ravlin_op_t *rko, bool set_offsets, const char *reason);
/* The group's own commit of its assigned partitions' offsets (the current
 * assignment when offsets is nullptr, else a copy of offsets), reported as
 * the application asked for automatic commits to be; nothing while the
 * assignment is lost. */
void ravlin_cgrp_assigned_offsets_commit(ravlin_cgrp_t *rkcg, const ravlin_topic_partition_list_t *offsets,
                                         bool set_offsets, const char *reason);
void ravlin_cgrp_offset_commit_tmr_cb(ravlin_timers_t *rtmrs, void *arg);
void ravlin_cgrp_op_handle_OffsetCommit(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                        ravlin_buf_t *rkbuf, ravlin_buf_t *request, void *opaque);
/* Answers a commit op that cannot be sent with the error, through the
 * result handler on a later turn of the main thread. */
void ravlin_cgrp_offset_commit_fail(ravlin_cgrp_t *rkcg, ravlin_op_t *rko, ravlin_resp_err_t err);
void ravlin_cgrp_offset_fetch_op(ravlin_cgrp_t *rkcg, ravlin_op_t *rko);

/* Served on the application's queue (ravlin_cgrp_subscription.cc). */
void ravlin_cgrp_offset_commit_reply_serve(ravlin_t *rk, ravlin_op_t *rko);
void ravlin_cgrp_rebalance_serve(ravlin_t *rk, ravlin_op_t *rko);

/* The current assignment (ravlin_assignment.cc). */
ravlin_error_t *ravlin_assignment_add(ravlin_cgrp_t *rkcg, const ravlin_topic_partition_list_t *partitions);
ravlin_error_t *ravlin_assignment_subtract(ravlin_cgrp_t *rkcg, const ravlin_topic_partition_list_t *partitions);
int ravlin_assignment_clear(ravlin_cgrp_t *rkcg);
void ravlin_assignment_serve(ravlin_cgrp_t *rkcg);
bool ravlin_assignment_in_progress(ravlin_cgrp_t *rkcg);
void ravlin_assignment_pause(ravlin_cgrp_t *rkcg, const char *reason);
void ravlin_assignment_resume(ravlin_cgrp_t *rkcg, const char *reason);
void ravlin_assignment_free(ravlin_cgrp_t *rkcg);

/* The group's id, its length and its states' names, as the group's log lines
 * print them; whether the caller runs on the main thread, which owns the
 * group; whether the application destroyed the consumer without closing it
 * (nothing of the group may then reach the application). */
inline const char *ravlin_cgrp_gid(const ravlin_cgrp_t *rkcg) { return rkcg->rkcg_group_id->str; }
inline int ravlin_cgrp_gid_len(const ravlin_cgrp_t *rkcg) { return rkcg->rkcg_group_id->len; }
inline const char *ravlin_cgrp_state_str(const ravlin_cgrp_t *rkcg) {
  return ravlin_cgrp_state_names[rkcg->rkcg_state];
}
inline const char *ravlin_cgrp_join_state_str(const ravlin_cgrp_t *rkcg) {
  return ravlin_cgrp_join_state_names[rkcg->rkcg_join_state];
}
bool ravlin_cgrp_on_main_thread(const ravlin_cgrp_t *rkcg);
bool ravlin_cgrp_destroyed_without_close(const ravlin_cgrp_t *rkcg);

#endif /* RAVLIN_CGRP_INT_H */
