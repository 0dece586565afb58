// ravlin_mock_int.h: the records of the mock cluster and what its modules
// (the cluster core, the request handlers, the groups and the telemetry
// decoder) share. Everything here but `lock` and what it guards belongs to
// the cluster's thread "rvl:mock".
#ifndef RAVLIN_MOCK_INT_H
#define RAVLIN_MOCK_INT_H

#include <netinet/in.h>
#include <poll.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/ravlin_buf.h"
#include "core/ravlin_proto_str.h"
#include "core/ravlin_timer.h"
#include "ravlin_int.h"
#include "ravlin_mock.h"

typedef struct ravlin_mock_broker_s ravlin_mock_broker_t;
typedef struct ravlin_mock_connection_s ravlin_mock_connection_t;
typedef struct ravlin_mock_topic_s ravlin_mock_topic_t;
typedef struct ravlin_mock_partition_s ravlin_mock_partition_t;
typedef struct ravlin_mock_error_stack_s ravlin_mock_error_stack_t;
typedef struct ravlin_mock_pid_s ravlin_mock_pid_t;

/* The highest ApiKey of the handler table. */
inline constexpr int RAVLIN_MOCK_API_MAX = 73;

/* Command codes of RAVLIN_OP_MOCK ops. */
enum ravlin_mock_cmd_t : int32_t {
  RAVLIN_MOCK_CMD_TOPIC_SET_ERROR = 0,
  RAVLIN_MOCK_CMD_TOPIC_CREATE = 1,
  RAVLIN_MOCK_CMD_PART_SET_LEADER = 2,
  RAVLIN_MOCK_CMD_PART_SET_FOLLOWER = 3,
  RAVLIN_MOCK_CMD_PART_SET_FOLLOWER_WMARKS = 4,
  RAVLIN_MOCK_CMD_PART_PUSH_LEADER_RESPONSE = 5,
  RAVLIN_MOCK_CMD_BROKER_SET_UPDOWN = 6,
  RAVLIN_MOCK_CMD_BROKER_SET_RTT = 7,
  RAVLIN_MOCK_CMD_BROKER_SET_RACK = 8,
  RAVLIN_MOCK_CMD_COORD_SET = 9,
  RAVLIN_MOCK_CMD_APIVERSION_SET = 10,
  RAVLIN_MOCK_CMD_REQUESTED_METRICS_SET = 11,
  RAVLIN_MOCK_CMD_TELEMETRY_PUSH_INTERVAL_SET = 12,
  RAVLIN_MOCK_CMD_CGRP_CONSUMER_TARGET_ASSIGNMENT = 13,
};

/* A request handler: reads the request and queues its response in one pass;
 * 0 when answered, -1 after a parse failure (the connection is then closed). */
typedef int (*ravlin_mock_handler_cb_t)(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf);

typedef struct ravlin_mock_api_handler_s {
  int16_t MinVersion;
  int16_t MaxVersion;
  int16_t FlexVersion; /* first flexible version, -1 for none */
  ravlin_mock_handler_cb_t cb;
} ravlin_mock_api_handler_t;

/* The library's handler table, ApiKey 0 to 73 (ravlin_mock_handlers.cc). */
const ravlin_mock_api_handler_t *ravlin_mock_api_handler_table(void);

/* Injected errors of one ApiKey, consumed first in, first out. */
struct ravlin_mock_error_stack_s {
  int16_t ApiKey = 0;
  struct Entry {
    ravlin_resp_err_t err;
    int64_t rtt; /* µs the response that consumes it is held */
  };
  std::deque<Entry> errs;
};

struct ravlin_mock_request_s {
  int32_t id;
  int16_t api_key;
  int64_t timestamp;
};

/* A producer id handed out by InitProducerId, or a partition's sequence state of one. */
struct ravlin_mock_pid_s {
  int64_t producer_id = -1;
  int16_t producer_epoch = -1;
  int8_t seq_window_len = 0;
  int8_t seq_oldest = 0;
  int8_t seq_newest = 0;
  int32_t seq_next[5] = {};
  std::string transactional_id; /* empty for a producer without one */
};

struct ravlin_mock_msgset_s {
  int64_t first_offset;
  int64_t last_offset;
  int32_t leader_epoch;
  std::vector<char> bytes; /* the batch, BaseOffset and PartitionLeaderEpoch rewritten */
};

struct ravlin_mock_committed_offset_s {
  std::string group;
  int64_t offset = -1;
  std::optional<std::string> metadata; /* none: a null metadata string */
};

struct ravlin_mock_partition_s {
  int32_t id = 0;
  int32_t leader_epoch = -1;
  int64_t start_offset = 0;
  int64_t end_offset = 0;
  int64_t follower_start_offset = 0;
  int64_t follower_end_offset = 0;
  bool update_follower_start_offset = true;
  bool update_follower_end_offset = true;
  std::deque<ravlin_mock_msgset_s> msgsets; /* oldest first */
  int64_t size = 0;
  int64_t max_size = 5242880;
  size_t max_cnt = 100000;
  std::deque<ravlin_mock_committed_offset_s> committed_offsets; /* newest group first */
  ravlin_mock_broker_t *leader = nullptr;
  std::vector<ravlin_mock_broker_t *> replicas;
  std::vector<ravlin_mock_pid_s> pidstates;
  int32_t follower_id = -1;
  ravlin_mock_topic_t *topic = nullptr;
  struct LeaderResponse {
    int32_t leader_id;
    int32_t leader_epoch;
  };
  std::deque<LeaderResponse> leader_responses;
};

struct ravlin_mock_topic_s {
  std::string name;
  uint8_t id[16] = {}; /* a random version-4 UUID */
  std::vector<ravlin_mock_partition_s> partitions;
  int32_t partition_cnt = 0;
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR; /* injected topic error */
  ravlin_mock_cluster_t *cluster = nullptr;
};

/* Classic groups: their states, printed by ravlin_mock_cgrp_classic_state_names. */
enum ravlin_mock_cgrp_classic_state_t {
  RAVLIN_MOCK_CGRP_STATE_EMPTY = 0,
  RAVLIN_MOCK_CGRP_STATE_JOINING,
  RAVLIN_MOCK_CGRP_STATE_SYNCING,
  RAVLIN_MOCK_CGRP_STATE_REBALANCING,
  RAVLIN_MOCK_CGRP_STATE_UP,
};

struct ravlin_mock_cgrp_classic_member_s {
  std::string id;
  std::optional<std::string> group_instance_id;
  int64_t ts_last_activity = 0;
  struct Proto {
    std::string name;
    std::optional<std::string> metadata; /* none: null bytes */
  };
  std::vector<Proto> protos; /* of the latest JoinGroup, request order */
  bool has_assignment = false;
  std::optional<std::string> assignment; /* as the leader sent it (none: null bytes) */
  std::optional<std::string> synced_assignment; /* what the last completed sync gave it */
  std::string client_id, client_host;           /* of its latest JoinGroup */
  ravlin_buf_t *resp = nullptr;             /* a held JoinGroup or SyncGroup response */
  ravlin_mock_connection_t *conn = nullptr; /* of the held request; not owned */
};
typedef struct ravlin_mock_cgrp_classic_member_s ravlin_mock_cgrp_classic_member_t;

struct ravlin_mock_cgrp_classic_s {
  ravlin_mock_cluster_t *cluster = nullptr;
  std::string id;
  std::optional<std::string> protocol_name;
  std::string protocol_type; /* of the latest JoinGroup */
  int32_t generation_id = 1;
  int32_t session_timeout_ms = 0;
  int32_t rebalance_timeout_ms = 0; /* of the latest accepted JoinGroup */
  ravlin_mock_cgrp_classic_state_t state = RAVLIN_MOCK_CGRP_STATE_EMPTY;
  ravlin_timer_t session_tmr{};
  ravlin_timer_t rebalance_tmr{};
  std::vector<std::unique_ptr<ravlin_mock_cgrp_classic_member_t>> members; /* join order */
  int last_member_cnt = 0;
  int assignment_cnt = 0;
  ravlin_mock_cgrp_classic_member_t *leader = nullptr; /* cleared when it goes */
};
typedef struct ravlin_mock_cgrp_classic_s ravlin_mock_cgrp_classic_t;

/* A partition of a next-generation assignment: two are the same partition
 * when topic id and index are equal (the name plays no part). */
struct ravlin_mock_tp_s {
  std::string topic;
  uint8_t topic_id[16] = {}; /* all zero: not set */
  int32_t partition = 0;
};
typedef std::vector<ravlin_mock_tp_s> ravlin_mock_tplist_t;

struct ravlin_mock_cgrp_consumer_member_s {
  std::string id;
  std::optional<std::string> instance_id; /* a static member has one */
  int64_t ts_last_activity = 0;
  int32_t current_member_epoch = 0;
  int32_t previous_member_epoch = -1; /* before the last move to a target epoch */
  int32_t target_member_epoch = 0;
  std::optional<ravlin_mock_tplist_t> current_assignment;  /* last reported as owned */
  std::optional<ravlin_mock_tplist_t> target_assignment;   /* what it should own */
  std::optional<ravlin_mock_tplist_t> returned_assignment; /* last sent to it */
  std::optional<std::vector<std::string>> subscribed_topics; /* sorted, unique */
  ravlin_mock_connection_t *conn = nullptr;                  /* of its last heartbeat; not owned */
};
typedef struct ravlin_mock_cgrp_consumer_member_s ravlin_mock_cgrp_consumer_member_t;

struct ravlin_mock_cgrp_consumer_s {
  ravlin_mock_cluster_t *cluster = nullptr;
  std::string id;
  int32_t group_epoch = 1;
  int32_t session_timeout_ms = 0;
  int32_t heartbeat_interval_ms = 0;
  ravlin_timer_t session_tmr{};
  std::vector<std::unique_ptr<ravlin_mock_cgrp_consumer_member_t>> members; /* join order */
  bool manual_assignment = false;
};
typedef struct ravlin_mock_cgrp_consumer_s ravlin_mock_cgrp_consumer_t;

/* A target assignment: the i-th list is the i-th member's. */
struct ravlin_mock_cgrp_consumer_target_assignment_s {
  std::vector<std::string> member_ids;
  std::vector<ravlin_mock_tplist_t> assignment;
};
typedef struct ravlin_mock_cgrp_consumer_target_assignment_s ravlin_mock_cgrp_consumer_target_assignment_t;

struct ravlin_mock_coord_s {
  int32_t type; /* 0 group, 1 transaction */
  std::string key;
  int32_t broker_id;
};

struct ravlin_mock_connection_s {
  ravlin_transport_t *transport = nullptr;
  ravlin_buf_t *rxbuf = nullptr; /* the request being read */
  ravlin_bufq_t outbufs{};       /* responses waiting to be written, oldest first */
  struct sockaddr_in peer {};
  char peer_str[64] = {};
  ravlin_mock_broker_t *broker = nullptr;
  ravlin_timer_t write_tmr{};
  bool blocking = false; /* not read while a group holds its response */
};

struct ravlin_mock_broker_s {
  int32_t id = 0;
  char host[128] = "127.0.0.1";
  struct sockaddr_in addr {};
  uint16_t port = 0;
  std::optional<std::string> rack;
  bool up = true;
  int64_t rtt = 0; /* µs */
  int listen_s = -1;
  std::vector<ravlin_mock_connection_t *> connections; /* accept order */
  std::vector<std::unique_ptr<ravlin_mock_error_stack_t>> errstacks;
  ravlin_mock_cluster_t *cluster = nullptr;
};

/* Poll-set entry callback: (cluster, descriptor, returned events, opaque). */
typedef void (*ravlin_mock_io_cb_t)(ravlin_mock_cluster_t *mcluster, int fd, int events, void *opaque);

struct ravlin_mock_cluster_s {
  char id[32] = {};
  ravlin_t *rk = nullptr;
  std::vector<std::unique_ptr<ravlin_mock_broker_t>> brokers; /* ids 1..N */
  std::vector<std::unique_ptr<ravlin_mock_topic_t>> topics;   /* creation order */
  std::vector<ravlin_mock_coord_s> coords;
  std::vector<std::unique_ptr<ravlin_mock_cgrp_classic_t>> cgrps_classic;   /* creation order */
  std::vector<std::unique_ptr<ravlin_mock_cgrp_consumer_t>> cgrps_consumer; /* creation order */
  std::vector<ravlin_mock_pid_s> pids; /* under lock */
  std::string bootstraps;
  std::thread thread;
  std::thread::id thread_id;
  ravlin_q_t *ops = nullptr;
  int wakeup_fds[2] = {-1, -1};
  bool run = false;
  bool dead = false; /* the loop ended on a poll failure: commands get __DESTROY */
  std::vector<struct pollfd> fds;
  struct Handler {
    ravlin_mock_io_cb_t cb;
    void *opaque;
  };
  std::vector<Handler> handlers;
  ravlin_broker_t *dummy_rkb = nullptr;
  struct {
    int32_t partition_cnt = 4;
    int32_t replication_factor = 1;
    int32_t group_initial_rebalance_delay_ms = 3000; /* under lock */
    int32_t group_consumer_session_timeout_ms = 30000;
    int32_t group_consumer_heartbeat_interval_ms = 3000;
  } defaults;
  std::vector<std::unique_ptr<ravlin_mock_error_stack_t>> errstacks; /* under lock */
  ravlin_mock_api_handler_t api_handlers[RAVLIN_MOCK_API_MAX + 1] = {};
  std::vector<std::string> metrics;
  int64_t telemetry_push_interval_ms = 0;
  bool track_requests = false;                      /* under lock */
  std::vector<ravlin_mock_request_s> request_list;  /* under lock */
  std::mutex lock;
  ravlin_timers_t timers;
};

/* ------------------------------------------------------------------------ */
/* Cluster core (ravlin_mock.cc) */

void ravlin_mock_cluster_io_add(ravlin_mock_cluster_t *mcluster, int fd, ravlin_mock_io_cb_t cb, void *opaque);
void ravlin_mock_cluster_io_del(ravlin_mock_cluster_t *mcluster, int fd);
void ravlin_mock_cluster_io_set_events(ravlin_mock_cluster_t *mcluster, int fd, int events);
void ravlin_mock_cluster_io_clear_events(ravlin_mock_cluster_t *mcluster, int fd, int events);
void ravlin_mock_cluster_io_set_event(ravlin_mock_cluster_t *mcluster, int fd, bool enable, int events);

/* Brokers and connections */
ravlin_mock_broker_t *ravlin_mock_broker_find(const ravlin_mock_cluster_t *mcluster, int32_t broker_id);
ravlin_buf_t *ravlin_mock_buf_new_response(const ravlin_buf_t *request);
void ravlin_mock_connection_send_response0(ravlin_mock_connection_t *mconn, ravlin_buf_t *resp,
                                           bool tags_written);
#define ravlin_mock_connection_send_response(mconn, resp) \
  ravlin_mock_connection_send_response0((mconn), (resp), false)
void ravlin_mock_connection_set_blocking(ravlin_mock_connection_t *mconn, bool blocking);
void ravlin_mock_connection_close(ravlin_mock_connection_t *mconn, const char *reason);
/* A response's send time (µs, the injected delay until it is queued) and its
 * earliest send time (µs, 0 = none): responses are never retried nor timed
 * out, so these travel in the buffer's retry and deadline fields. */
inline int64_t &ravlin_mock_buf_send_at(ravlin_buf_t *resp) { return resp->ts_retry; }
inline int64_t &ravlin_mock_buf_earliest(ravlin_buf_t *resp) { return resp->abs_timeout; }
/* Drops a half-built response after a parse failure: a handler's -1. */
inline int ravlin_mock_parse_failed(ravlin_buf_t *resp) {
  ravlin_buf_destroy(resp);
  return -1;
}

/* Topics, partitions and logs */
ravlin_mock_topic_t *ravlin_mock_topic_new(ravlin_mock_cluster_t *mcluster, const char *name,
                                           int partition_cnt, int replication_factor);
ravlin_mock_topic_t *ravlin_mock_topic_find(const ravlin_mock_cluster_t *mcluster, const char *name);
ravlin_mock_topic_t *ravlin_mock_topic_find_by_kstr(const ravlin_mock_cluster_t *mcluster,
                                                    const ravlin_proto_str_t *kname);
ravlin_mock_topic_t *ravlin_mock_topic_find_by_id(const ravlin_mock_cluster_t *mcluster, const uint8_t id[16]);
ravlin_mock_topic_t *ravlin_mock_topic_auto_create(ravlin_mock_cluster_t *mcluster, const char *name,
                                                   int partition_cnt, ravlin_resp_err_t *errp);
ravlin_mock_topic_t *ravlin_mock_topic_get(ravlin_mock_cluster_t *mcluster, const char *name, int partition_cnt);
ravlin_mock_partition_t *ravlin_mock_partition_find(ravlin_mock_topic_t *mtopic, int32_t partition);
ravlin_resp_err_t ravlin_mock_partition_log_append(ravlin_mock_partition_t *mpart,
                                                   const ravlin_proto_bytes_t *records,
                                                   const ravlin_proto_str_t *transactional_id,
                                                   int64_t *base_offset);
const ravlin_mock_msgset_s *ravlin_mock_msgset_find(const ravlin_mock_partition_t *mpart, int64_t offset,
                                                    bool on_follower);
ravlin_resp_err_t ravlin_mock_partition_leader_epoch_check(const ravlin_mock_partition_t *mpart,
                                                           int32_t leader_epoch);
int64_t ravlin_mock_partition_offset_for_leader_epoch(const ravlin_mock_partition_t *mpart,
                                                      int32_t leader_epoch);
/* Takes the oldest scripted leader response; false when there is none. */
bool ravlin_mock_partition_next_leader_response(ravlin_mock_partition_t *mpart,
                                                ravlin_mock_partition_s::LeaderResponse *out);
ravlin_mock_committed_offset_s *ravlin_mock_committed_offset_find(ravlin_mock_partition_t *mpart,
                                                                  const ravlin_proto_str_t *group);
ravlin_mock_committed_offset_s *ravlin_mock_commit_offset(ravlin_mock_partition_t *mpart,
                                                          const ravlin_proto_str_t *group, int64_t offset,
                                                          const ravlin_proto_str_t *metadata);
ravlin_mock_broker_t *ravlin_mock_cluster_get_coord(ravlin_mock_cluster_t *mcluster, int8_t key_type,
                                                    const ravlin_proto_str_t *key);
/* The lowest id among the brokers that are up, -1 when none is. */
int32_t ravlin_mock_cluster_controller_id(const ravlin_mock_cluster_t *mcluster);

/* Injected errors */
ravlin_resp_err_t ravlin_mock_next_request_error(ravlin_mock_connection_t *mconn, ravlin_buf_t *resp);

/* Producer ids */
int ravlin_mock_pid_cmp_pid(const ravlin_mock_pid_t *a, const ravlin_mock_pid_t *b);
int ravlin_mock_pid_cmp(const ravlin_mock_pid_t *a, const ravlin_mock_pid_t *b);
/* The caller holds the cluster's lock. */
ravlin_resp_err_t ravlin_mock_pid_find(ravlin_mock_cluster_t *mcluster, const ravlin_proto_str_t *transactional_id,
                                       int64_t producer_id, int16_t producer_epoch, ravlin_mock_pid_t **outp);
ravlin_resp_err_t ravlin_mock_pid_check(ravlin_mock_cluster_t *mcluster, const ravlin_proto_str_t *transactional_id,
                                        int64_t producer_id, int16_t producer_epoch);
/* A new producer id, a multiple of 1000 from 1000 to 900000000 that no
 * record of the cluster has; the caller holds the cluster's lock. */
int64_t ravlin_mock_pid_new_id(ravlin_mock_cluster_t *mcluster);
/* "PID{Id:%ld,Epoch:%hd}" or "PID{Invalid}" into buf. */
const char *ravlin_mock_pid2str(char *buf, size_t size, int64_t producer_id, int16_t producer_epoch);

/* Groups (ravlin_mock_cgrp.cc) */
extern const char *const ravlin_mock_cgrp_classic_state_names[5];
ravlin_mock_cgrp_classic_t *ravlin_mock_cgrp_classic_find(ravlin_mock_cluster_t *mcluster,
                                                          const ravlin_proto_str_t *group_id);
ravlin_mock_cgrp_classic_member_t *ravlin_mock_cgrp_classic_member_find(ravlin_mock_cgrp_classic_t *mcgrp,
                                                                        const ravlin_proto_str_t *member_id);
/* The error of a request of ApiKey by a member (or none) in a generation (-1: unchecked). */
ravlin_resp_err_t ravlin_mock_cgrp_classic_check_state(ravlin_mock_cgrp_classic_t *mcgrp,
                                                       ravlin_mock_cgrp_classic_member_t *member, int16_t ApiKey,
                                                       int32_t generation_id);
int ravlin_mock_handle_JoinGroup(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf);
int ravlin_mock_handle_SyncGroup(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf);
int ravlin_mock_handle_ListGroups(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf);
int ravlin_mock_handle_DescribeGroups(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf);
int ravlin_mock_handle_Heartbeat(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf);
int ravlin_mock_handle_LeaveGroup(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf);
int ravlin_mock_handle_ConsumerGroupHeartbeat(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf);
ravlin_mock_cgrp_consumer_t *ravlin_mock_cgrp_consumer_find(ravlin_mock_cluster_t *mcluster,
                                                            const ravlin_proto_str_t *group_id);
ravlin_mock_cgrp_consumer_member_t *ravlin_mock_cgrp_consumer_member_find(ravlin_mock_cgrp_consumer_t *mcgrp,
                                                                          const ravlin_proto_str_t *member_id);
/* The range assignment over the members' subscriptions. */
ravlin_mock_cgrp_consumer_target_assignment_t ravlin_mock_cgrp_consumer_target_assignment_calculate_range(
    const ravlin_mock_cgrp_consumer_t *mcgrp);
/* Applies a target assignment: group epoch + 1, the named members' targets replaced. */
void ravlin_mock_cgrp_consumer_target_assignment_set(ravlin_mock_cgrp_consumer_t *mcgrp,
                                                     const ravlin_mock_cgrp_consumer_target_assignment_t &ta);
/* A manual target assignment (ravlin_mock_cgrp_consumer_target_assignment) on the cluster's thread. */
void ravlin_mock_cgrp_consumer_target_assignment_apply(ravlin_mock_cluster_t *mcluster, const char *group_id,
                                                       const ravlin_mock_cgrp_consumer_target_assignment_t *ta);
/* Every group of the cluster, freed by its teardown. */
void ravlin_mock_cgrps_destroy(ravlin_mock_cluster_t *mcluster);
/* A connection went away. */
void ravlin_mock_cgrps_connection_closed(ravlin_mock_cluster_t *mcluster, ravlin_mock_connection_t *mconn);
/* The error of an OffsetCommit by a member (null: none) with a generation
 * (classic) or member epoch (next generation) for the group of that id; no
 * error when no group has the id. */
ravlin_resp_err_t ravlin_mock_cgrp_offset_commit_check(ravlin_mock_cluster_t *mcluster, const ravlin_proto_str_t *group_id,
                                                       const ravlin_proto_str_t *member_id, int32_t generation);

/* Telemetry (ravlin_mock_handlers.cc): pushed payloads decoded and logged
 * under "MOCKTELEMETRY" through the broker handle that is their opaque. */
struct ravlin_telemetry_number_data_point_t;
bool ravlin_mock_handle_PushTelemetry_payload(ravlin_broker_t *rkb, const void *payload, size_t size);
void ravlin_mock_handle_PushTelemetry_decoded_string(void *opaque, const uint8_t *decoded);
void ravlin_mock_handle_PushTelemetry_decoded_NumberDataPoint(void *opaque,
                                                              const ravlin_telemetry_number_data_point_t *decoded);
void ravlin_mock_handle_PushTelemetry_decoded_int64(void *opaque, int64_t decoded);
void ravlin_mock_handle_PushTelemetry_decoded_type(void *opaque, int type);
void ravlin_mock_handle_PushTelemetry_decode_error(void *opaque, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* Debug lines of the cluster (context "mock", facility "MOCK"). */
#define ravlin_mock_dbg(mcluster, ...) ravlin_dbg((mcluster)->rk, RAVLIN_DBG_MOCK, "MOCK", __VA_ARGS__)
#define ravlin_mock_log(mcluster, level, ...) ravlin_log((mcluster)->rk, (level), "MOCK", __VA_ARGS__)

#endif /* RAVLIN_MOCK_INT_H */
