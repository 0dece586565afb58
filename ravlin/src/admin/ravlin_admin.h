// ravlin_admin.h: the admin interface's request framework. Every admin call
// makes one request op (or a fan-out parent with one child per broker or
// item) that the main thread drives: find the target broker, let the
// operation's builder send the request, let its parser make the result, and
// post exactly one result event on the application's queue.
#ifndef RAVLIN_ADMIN_H
#define RAVLIN_ADMIN_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_buf.h"
#include "core/ravlin_conf.h"
#include "core/ravlin_op.h"
#include "core/ravlin_proto_str.h"
#include "core/ravlin_queue.h"
#include "core/ravlin_timer.h"
#include "kes/keslist.h"
#include "ravlin.h"
#include "ravlin_int.h"

/* The options of one operation kind (a full copy travels with each request). */
struct ravlin_AdminOptions_s {
  ravlin_admin_op_t for_api;
  ravlin_confval_t request_timeout;   /* int ms: the whole operation's client deadline */
  ravlin_confval_t operation_timeout; /* int ms: how long the broker may wait */
  ravlin_confval_t validate_only;     /* bool */
  ravlin_confval_t broker;            /* int broker id, -1 = the call's own target */
  ravlin_confval_t require_stable_offsets;        /* bool */
  ravlin_confval_t include_authorized_operations; /* bool */
  ravlin_confval_t match_consumer_group_states;   /* kes_list_t of int32 */
  ravlin_confval_t match_consumer_group_types;    /* kes_list_t of int32 */
  ravlin_confval_t isolation_level;               /* ravlin_IsolationLevel_t */
  ravlin_confval_t opaque;                        /* the application's pointer */
};

/* Worker states (index = state); the names are used in messages. */
enum {
  RAVLIN_ADMIN_STATE_INIT = 0,
  RAVLIN_ADMIN_STATE_WAIT_BROKER,
  RAVLIN_ADMIN_STATE_WAIT_CONTROLLER,
  RAVLIN_ADMIN_STATE_WAIT_FANOUTS,
  RAVLIN_ADMIN_STATE_CONSTRUCT_REQUEST,
  RAVLIN_ADMIN_STATE_WAIT_RESPONSE,
  RAVLIN_ADMIN_STATE_WAIT_BROKER_LIST,
};

/* The steps of the coordinator path (the worker stays in state 5 meanwhile). */
enum {
  RAVLIN_ADMIN_COORD_FIND = 0, /* hand the request to the coordinator lookup */
  RAVLIN_ADMIN_COORD_LOOKUP,   /* the lookup finds the coordinator and waits for its connection */
  RAVLIN_ADMIN_COORD_SENT,     /* the request is with the coordinator */
};

/* Targets of a request below 0. */
inline constexpr int32_t RAVLIN_ADMIN_TARGET_CONTROLLER = -1;
inline constexpr int32_t RAVLIN_ADMIN_TARGET_COORDINATOR = -2;
inline constexpr int32_t RAVLIN_ADMIN_TARGET_FANOUT = -3;
inline constexpr int32_t RAVLIN_ADMIN_TARGET_ALL = -4;

/* The request builder and response parser of one operation. */
typedef ravlin_resp_err_t(ravlin_admin_Request_cb_t)(ravlin_broker_t *rkb, const kes_list_t *args,
                                                     ravlin_AdminOptions_t *options, char *errstr,
                                                     size_t errstr_size, ravlin_replyq_t replyq,
                                                     ravlin_resp_cb_t *resp_cb, void *opaque);
typedef ravlin_resp_err_t(ravlin_admin_Response_parse_cb_t)(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp,
                                                            ravlin_buf_t *reply, char *errstr,
                                                            size_t errstr_size);
struct ravlin_admin_worker_cbs {
  ravlin_admin_Request_cb_t *request;
  ravlin_admin_Response_parse_cb_t *parse;
};

/* The fan-out callbacks: merge one child's result into the parent, copy one
 * merged result into the final event, and (optionally) copy one argument
 * into each child of an all-brokers fan-out. */
struct ravlin_admin_fanout_worker_cbs {
  void (*partial_response)(ravlin_op_t *rko_fanout, const ravlin_op_t *rko_partial);
  void *(*copy_result)(const void *src, void *opaque);
  void *(*copy_arg)(const void *src, void *opaque);
};

typedef void(ravlin_admin_result_cb_t)(ravlin_op_t *rko_result);

/* The admin part of a request op, a fan-out parent or a result op. */
struct ravlin_admin_s {
  /* Request and fan-out parent */
  ravlin_AdminOptions_t options;
  int64_t abs_timeout; /* monotonic µs; 0 when the request time-out is 0 */
  ravlin_timer_t tmr;
  ravlin_enq_once_t *eonce;
  kes_list_t args;
  ravlin_buf_t *reply_buf; /* borrowed while the worker runs */
  const ravlin_admin_worker_cbs *cbs;
  int state;
  int32_t broker_id;
  int8_t coordtype;
  char *coordkey;
  int coord_phase;          /* where the coordinator path is (RAVLIN_ADMIN_COORD_*) */
  ravlin_timer_t coord_tmr; /* the pause before the coordinator is looked up again */
  ravlin_replyq_t replyq; /* the application's queue, counted */
  int32_t reply_event_type;
  struct {
    int reqtype; /* the op type a fan-out parent stands for */
    const ravlin_admin_fanout_worker_cbs *cbs;
    int outstanding;
    kes_list_t results;
  } fanout;
  ravlin_op_t *fanout_parent; /* a child's parent; also on a child's result while it travels */
  ravlin_admin_result_cb_t *result_cb;

  /* Result */
  struct {
    int reqtype;
    char *errstr; /* owned, or nullptr */
    kes_list_t results;
    void *opaque;
  } result;
};
typedef struct ravlin_admin_s ravlin_admin_t;

/* The admin part hangs off the op's generic payload, in its last slot and
 * marked, so that an op of an admin type made without one (by a test of the
 * op layer, say) is left alone. */
inline constexpr int64_t RAVLIN_ADMIN_PAYLOAD_MARK = 0x41444d494e5f4f50; /* "ADMIN_OP" */
/* The admin part of an admin op (nullptr for an op made without one). */
inline ravlin_admin_t *ravlin_admin(const ravlin_op_t *rko) {
  auto *g = const_cast<ravlin_op_t *>(rko)->payload<ravlin_op_generic_s>();
  return g->val[7] == RAVLIN_ADMIN_PAYLOAD_MARK ? static_cast<ravlin_admin_t *>(g->ptr[15]) : nullptr;
}

/* Options */
void ravlin_AdminOptions_copy_to(ravlin_AdminOptions_t *dst, const ravlin_AdminOptions_t *src);
/* The group filters as lists of int32 (nullptr when not set). */
const kes_list_t *ravlin_AdminOptions_group_states(const ravlin_AdminOptions_t *options);
const kes_list_t *ravlin_AdminOptions_group_types(const ravlin_AdminOptions_t *options);

/* Request ops, fan-out parents and results */
ravlin_op_t *ravlin_admin_request_op_new(ravlin_t *rk, int optype, int32_t reply_event_type,
                                         const ravlin_admin_worker_cbs *cbs,
                                         const ravlin_AdminOptions_t *options, ravlin_q_t *rkq);
ravlin_op_t *ravlin_admin_fanout_op_new(ravlin_t *rk, int req_type, int32_t reply_event_type,
                                        const ravlin_admin_fanout_worker_cbs *cbs,
                                        const ravlin_AdminOptions_t *options, ravlin_q_t *rkq);
ravlin_op_res_t ravlin_admin_worker(ravlin_t *rk, ravlin_q_t *rkq, ravlin_op_t *rko);
ravlin_op_t *ravlin_admin_result_new(ravlin_op_t *rko_req);
void ravlin_admin_result_set_err0(ravlin_op_t *rko_result, ravlin_resp_err_t err, const char *fmt,
                                  va_list ap) __attribute__((format(printf, 3, 0)));
void ravlin_admin_result_set_err(ravlin_op_t *rko_result, ravlin_resp_err_t err, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void ravlin_admin_result_fail(ravlin_op_t *rko_req, ravlin_resp_err_t err, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* Posts a result on the request's reply queue (once) and lets go of it. */
void ravlin_admin_result_enq(ravlin_op_t *rko_req, ravlin_op_t *rko_result);
void ravlin_admin_common_worker_destroy(ravlin_t *rk, ravlin_op_t *rko, bool do_destroy);
ravlin_resp_cb_t ravlin_admin_handle_response;
void ravlin_admin_eonce_timeout_cb(ravlin_timers_t *rtmrs, void *arg);
ravlin_op_res_t ravlin_admin_fanout_worker(ravlin_t *rk, ravlin_q_t *rkq, ravlin_op_t *rko);
/* Targets a request at the coordinator of a group. */
void ravlin_admin_set_coordinator(ravlin_op_t *rko, int8_t coordtype, const char *coordkey);
/* The coordinator path of the worker: one step (main thread). */
ravlin_op_res_t ravlin_admin_coord_worker(ravlin_t *rk, ravlin_op_t *rko);
/* Whether an answer of the coordinator with this code is worth asking the
 * coordinator again for (it moved, or is still loading the group). */
bool ravlin_admin_coord_retriable(ravlin_resp_err_t err);
/* Looks the coordinator up again after a pause, when the deadline leaves
 * room; false when it does not. */
bool ravlin_admin_coord_retry(ravlin_t *rk, ravlin_op_t *rko, ravlin_resp_err_t err);
/* The send step given to the coordinator lookup (opaque: the enq-once):
 * builds and sends the request at the coordinator rkb; DESTROY when the
 * request already ended. */
ravlin_resp_err_t ravlin_admin_coord_request(ravlin_broker_t *rkb, ravlin_op_t *rko, ravlin_replyq_t replyq,
                                             ravlin_resp_cb_t *resp_cb, void *opaque);
/* The coordinator lookup's failure report (opaque: the enq-once). */
ravlin_resp_cb_t ravlin_admin_coord_response_parse;

/* Enqueues a request op on the main op queue. */
void ravlin_admin_enq(ravlin_t *rk, ravlin_op_t *rko);
/* Fails a request on the caller's thread: its error result is posted before the call returns. */
void ravlin_admin_fail_now(ravlin_op_t *rko_req, ravlin_resp_err_t err, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Typed results of the families (any other request type aborts). */
const void **ravlin_admin_result_ret_topics(const ravlin_op_t *rko, size_t *cntp);
const void **ravlin_admin_result_ret_resources(const ravlin_op_t *rko, size_t *cntp);
const void **ravlin_admin_result_ret_groups(const ravlin_op_t *rko, size_t *cntp);
/* The results list of a result of the given event type (abort otherwise). */
const void **ravlin_admin_result_ret(const ravlin_op_t *rko, int32_t evtype, size_t *cntp);

/* The state names of the worker, for messages. */
const char *ravlin_admin_state_name(int state);

/* A request time-out in ms, and the operation time-out the builders send. */
int ravlin_admin_options_operation_timeout(const ravlin_AdminOptions_t *options);
/* Extends a request's own time-out to the operation time-out plus a second
 * when the operation may take longer than socket.timeout.ms. */
void ravlin_admin_set_op_timeout(ravlin_t *rk, ravlin_buf_t *rkbuf, const ravlin_AdminOptions_t *options);
/* A request builder's refusal: nothing is sent, the reply queue's reference
 * is released, the text goes to errstr; returns err. */
ravlin_resp_err_t ravlin_admin_refuse(ravlin_replyq_t replyq, ravlin_resp_err_t err, char *errstr, size_t errstr_size,
                                      const char *text);

/* A response parser's failure: the reason under PROTOERR, BAD_MSG. */
#define ravlin_admin_parse_fail(rkbuf, ...) ravlin_buf_parse_fail((rkbuf), __VA_ARGS__)

/* Topics, partitions: value objects shared with the request builders. */
struct ravlin_NewTopic_s {
  char *topic;
  int num_partitions;
  int replication_factor;
  kes_list_t replicas; /* kes_list_t * of int32 broker ids, per partition */
  kes_list_t config;   /* ravlin_ConfigEntry_t * */
};
struct ravlin_DeleteTopic_s {
  char *topic;
  char data[1];
};
struct ravlin_NewPartitions_s {
  char *topic;
  size_t total_cnt;
  kes_list_t replicas; /* kes_list_t * of int32 broker ids, per new partition */
  char data[1];
};

/* Configuration entries and resources. */
struct ravlin_ConfigEntry_s {
  char *name;
  char *value; /* or nullptr */
  struct {
    int32_t op_type; /* ravlin_AlterConfigOpType_t */
    int32_t source;  /* ravlin_ConfigSource_t */
    uint8_t is_readonly;
    uint8_t is_default;
    uint8_t is_sensitive;
    uint8_t is_synonym;
  } a;
  kes_list_t synonyms; /* ravlin_ConfigEntry_t * */
};
/* Lengths in bytes, -1 for NUL-terminated text; nullptr when the name is. */
ravlin_ConfigEntry_t *ravlin_ConfigEntry_new0(const char *name, ssize_t name_len, const char *value,
                                              ssize_t value_len);
inline ravlin_ConfigEntry_t *ravlin_ConfigEntry_new(const char *name, const char *value) {
  return ravlin_ConfigEntry_new0(name, -1, value, -1);
}
void ravlin_ConfigEntry_free(void *ptr);
/* A deep copy of one entry, in the shape of a list copy callback. */
void *ravlin_ConfigEntry_list_copy(const void *src, void *opaque);

struct ravlin_ConfigResource_s {
  int32_t restype;
  char *name;
  kes_list_t config; /* ravlin_ConfigEntry_t * */
  ravlin_resp_err_t err;
  char *errstr;
  char data[1];
};
void ravlin_ConfigResource_free(void *ptr);
int ravlin_ConfigResource_cmp(const void *a, const void *b);
ravlin_resp_err_t ravlin_ConfigResource_get_single_broker_id(const kes_list_t *configs, int32_t *broker_idp,
                                                             char *errstr, size_t errstr_size);
ravlin_admin_Request_cb_t ravlin_AlterConfigsRequest;
ravlin_admin_Request_cb_t ravlin_IncrementalAlterConfigsRequest;
ravlin_admin_Request_cb_t ravlin_DescribeConfigsRequest;
ravlin_admin_Response_parse_cb_t ravlin_AlterConfigsResponse_parse;
ravlin_admin_Response_parse_cb_t ravlin_IncrementalAlterConfigsResponse_parse;
ravlin_admin_Response_parse_cb_t ravlin_DescribeConfigsResponse_parse;

/* The request builders (the admin request encoders). */
ravlin_admin_Request_cb_t ravlin_CreateTopicsRequest;
ravlin_admin_Request_cb_t ravlin_DeleteTopicsRequest;
ravlin_admin_Request_cb_t ravlin_CreatePartitionsRequest;

/* The response parsers and the comparators of the topic operations. */
ravlin_admin_Response_parse_cb_t ravlin_CreateTopicsResponse_parse;
ravlin_admin_Response_parse_cb_t ravlin_DeleteTopicsResponse_parse;
ravlin_admin_Response_parse_cb_t ravlin_CreatePartitionsResponse_parse;
/* (name, object), in kes_list_index's order. */
int ravlin_NewTopic_cmp(const void *name, const void *obj);
int ravlin_DeleteTopic_cmp(const void *name, const void *obj);
int ravlin_NewPartitions_cmp(const void *name, const void *obj);
void ravlin_NewTopic_free(void *ptr);
void ravlin_DeleteTopic_free(void *ptr);
void ravlin_NewPartitions_free(void *ptr);

/* ACL bindings: made without checks (the public constructors check first). */
ravlin_AclBinding_t *ravlin_AclBinding_new0(int32_t restype, const char *name, int32_t pattern,
                                           const char *principal, const char *host, int32_t operation,
                                           int32_t permission, ravlin_resp_err_t err, const char *errstr);
void ravlin_AclBinding_free(void *ptr);
ravlin_DeleteAcls_result_response_t *ravlin_DeleteAcls_result_response_new(ravlin_resp_err_t err,
                                                                          const char *errstr);
void ravlin_DeleteAcls_result_response_free(void *ptr);
ravlin_admin_Request_cb_t ravlin_CreateAclsRequest;
ravlin_admin_Request_cb_t ravlin_DescribeAclsRequest;
ravlin_admin_Request_cb_t ravlin_DeleteAclsRequest;
ravlin_admin_Response_parse_cb_t ravlin_CreateAclsResponse_parse;
ravlin_admin_Response_parse_cb_t ravlin_DescribeAclsResponse_parse;
ravlin_admin_Response_parse_cb_t ravlin_DeleteAclsResponse_parse;

ravlin_admin_Request_cb_t ravlin_ElectLeadersRequest;
ravlin_admin_Response_parse_cb_t ravlin_ElectLeadersResponse_parse;

/* A copy of an int32 list. */
kes_list_t *ravlin_admin_int32_list_copy(const kes_list_t *src);

/* Authorized operations: bits 3 (READ) to 12 (IDEMPOTENT_WRITE) of a bit set,
 * ascending, as a new array (nullptr when none); *cntp -1 and nullptr for a
 * negative field (not provided). */
ravlin_AclOperation_t *ravlin_AuthorizedOperations_parse(int32_t bits, int *cntp);

/* Group results: the name is copied, the list too, the error taken over. */
ravlin_group_result_t *ravlin_group_result_new(const char *group, ssize_t group_size,
                                               const ravlin_topic_partition_list_t *partitions,
                                               ravlin_error_t *error);
void ravlin_group_result_destroy(ravlin_group_result_t *groupres);
void ravlin_group_result_free(void *ptr);
void *ravlin_group_result_copy_opaque(const void *src, void *opaque);

/* Consumer groups */
int ravlin_DeleteGroup_cmp(const void *a, const void *b);
int ravlin_DescribeConsumerGroups_cmp(const void *a, const void *b);
void ravlin_DeleteGroup_free(void *ptr);
ravlin_admin_Request_cb_t ravlin_admin_ListConsumerGroupsRequest;
ravlin_admin_Request_cb_t ravlin_admin_DescribeConsumerGroupsRequest;
ravlin_admin_Request_cb_t ravlin_DeleteGroupsRequest;
ravlin_admin_Request_cb_t ravlin_admin_OffsetDeleteRequest;
ravlin_admin_Request_cb_t ravlin_AlterConsumerGroupOffsetsRequest;
ravlin_admin_Request_cb_t ravlin_ListConsumerGroupOffsetsRequest;
ravlin_admin_Response_parse_cb_t ravlin_ListConsumerGroupsResponse_parse;
ravlin_admin_Response_parse_cb_t ravlin_DescribeConsumerGroupsResponse_parse;
ravlin_admin_Response_parse_cb_t ravlin_DeleteGroupsResponse_parse;
ravlin_admin_Response_parse_cb_t ravlin_OffsetDeleteResponse_parse;
ravlin_admin_Response_parse_cb_t ravlin_AlterConsumerGroupOffsetsResponse_parse;
ravlin_admin_Response_parse_cb_t ravlin_ListConsumerGroupOffsetsResponse_parse;
void ravlin_ListConsumerGroups_response_merge(ravlin_op_t *rko_fanout, const ravlin_op_t *rko_partial);
void ravlin_DescribeConsumerGroups_response_merge(ravlin_op_t *rko_fanout, const ravlin_op_t *rko_partial);
void ravlin_DeleteGroups_response_merge(ravlin_op_t *rko_fanout, const ravlin_op_t *rko_partial);
void *ravlin_ListConsumerGroupsResult_copy_opaque(const void *src, void *opaque);
void ravlin_ListConsumerGroupsResult_free(void *ptr);
void *ravlin_ConsumerGroupDescription_copy_opaque(const void *src, void *opaque);
void ravlin_ConsumerGroupDescription_free(void *ptr);

/* Records and offsets */
ravlin_admin_Request_cb_t ravlin_DeleteRecordsRequest;
ravlin_admin_Request_cb_t ravlin_ListOffsetsRequest_admin;
ravlin_admin_Response_parse_cb_t ravlin_DeleteRecordsResponse_parse;
ravlin_admin_Response_parse_cb_t ravlin_ListOffsetsResponse_parse;
void ravlin_DeleteRecords_response_merge(ravlin_op_t *rko_fanout, const ravlin_op_t *rko_partial);
void ravlin_ListOffsets_response_merge(ravlin_op_t *rko_fanout, const ravlin_op_t *rko_partial);
void ravlin_ListOffsets_handle_result(ravlin_op_t *rko_result);
void *ravlin_ListOffsetsResultInfo_copy_opaque(const void *src, void *opaque);
void ravlin_ListOffsetsResultInfo_destroy_free(void *ptr);

/* SCRAM credentials: upsertions take at most this many iterations (Kafka's
 * brokers refuse more, and Hi runs on the main thread). */
inline constexpr int32_t RAVLIN_SCRAM_ITERATIONS_MAX = 16384;
ravlin_admin_Request_cb_t ravlin_DescribeUserScramCredentialsRequest;
ravlin_admin_Request_cb_t ravlin_AlterUserScramCredentialsRequest;
ravlin_admin_Response_parse_cb_t ravlin_DescribeUserScramCredentialsResponse_parse;
ravlin_admin_Response_parse_cb_t ravlin_AlterUserScramCredentialsResponse_parse;
/* Hi(password, salt, iterations) with HMAC over the mechanism's digest into
 * out (room for EVP_MAX_MD_SIZE bytes); 0, or -1 (nothing is left in out). */
int ravlin_AlterUserScramCredentialsRequest_salted_password(ravlin_broker_t *rkb, const unsigned char *salt,
                                                            size_t salt_size, const unsigned char *password,
                                                            size_t password_size, ravlin_ScramMechanism_t mechanism,
                                                            int32_t iterations, unsigned char *out, size_t *out_size);

/* A copy of s (freed with kes_free), or nullptr for nullptr. */
char *ravlin_admin_strdup_or_null(const char *s);
/* A protocol string of a response as a std::string: empty for a null or empty one. */
std::string ravlin_admin_proto_string(const ravlin_proto_str_t &s);

#endif /* RAVLIN_ADMIN_H */
