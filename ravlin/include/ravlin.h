/*
 * ravlin.h: the public interface of the Ravlin Kafka client library.
 *
 * Functions are named ravlin_*, types end in _t, constants are RAVLIN_*.
 * The header compiles as C11 and as C++.
 */
#ifndef RAVLIN_H
#define RAVLIN_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(RAVLIN_BUILDING)
#define RAVLIN_EXPORT __attribute__((visibility("default")))
#else
#define RAVLIN_EXPORT
#endif

/* The library's version: 0xMMmmrrxx (major, minor, revision, pre-release). */
#define RAVLIN_VERSION 0x020800ff

/* The library's version as an integer (RAVLIN_VERSION of the built library). */
RAVLIN_EXPORT int ravlin_version(void);
/* The library's version as text, "2.8.0". */
RAVLIN_EXPORT const char *ravlin_version_str(void);

/* Handle (opaque; its functions have their own section) */
typedef struct ravlin_s ravlin_t;
typedef enum { RAVLIN_PRODUCER = 0, RAVLIN_CONSUMER = 1 } ravlin_type_t;

/* Errors
 *
 * One enumeration for every failure: the library's own codes are negative
 * (between RAVLIN_RESP_ERR__BEGIN and RAVLIN_RESP_ERR__END, names starting
 * with an underscore), the Kafka protocol's codes are 0 and up.
 */
typedef enum {
  RAVLIN_RESP_ERR__BEGIN = -200,
  RAVLIN_RESP_ERR__BAD_MSG = -199,
  RAVLIN_RESP_ERR__BAD_COMPRESSION = -198,
  RAVLIN_RESP_ERR__DESTROY = -197,
  RAVLIN_RESP_ERR__FAIL = -196,
  RAVLIN_RESP_ERR__TRANSPORT = -195,
  RAVLIN_RESP_ERR__CRIT_SYS_RESOURCE = -194,
  RAVLIN_RESP_ERR__RESOLVE = -193,
  RAVLIN_RESP_ERR__MSG_TIMED_OUT = -192,
  RAVLIN_RESP_ERR__PARTITION_EOF = -191,
  RAVLIN_RESP_ERR__UNKNOWN_PARTITION = -190,
  RAVLIN_RESP_ERR__FS = -189,
  RAVLIN_RESP_ERR__UNKNOWN_TOPIC = -188,
  RAVLIN_RESP_ERR__ALL_BROKERS_DOWN = -187,
  RAVLIN_RESP_ERR__INVALID_ARG = -186,
  RAVLIN_RESP_ERR__TIMED_OUT = -185,
  RAVLIN_RESP_ERR__QUEUE_FULL = -184,
  RAVLIN_RESP_ERR__ISR_INSUFF = -183,
  RAVLIN_RESP_ERR__NODE_UPDATE = -182,
  RAVLIN_RESP_ERR__SSL = -181,
  RAVLIN_RESP_ERR__WAIT_COORD = -180,
  RAVLIN_RESP_ERR__UNKNOWN_GROUP = -179,
  RAVLIN_RESP_ERR__IN_PROGRESS = -178,
  RAVLIN_RESP_ERR__PREV_IN_PROGRESS = -177,
  RAVLIN_RESP_ERR__EXISTING_SUBSCRIPTION = -176,
  RAVLIN_RESP_ERR__ASSIGN_PARTITIONS = -175,
  RAVLIN_RESP_ERR__REVOKE_PARTITIONS = -174,
  RAVLIN_RESP_ERR__CONFLICT = -173,
  RAVLIN_RESP_ERR__STATE = -172,
  RAVLIN_RESP_ERR__UNKNOWN_PROTOCOL = -171,
  RAVLIN_RESP_ERR__NOT_IMPLEMENTED = -170,
  RAVLIN_RESP_ERR__AUTHENTICATION = -169,
  RAVLIN_RESP_ERR__NO_OFFSET = -168,
  RAVLIN_RESP_ERR__OUTDATED = -167,
  RAVLIN_RESP_ERR__TIMED_OUT_QUEUE = -166,
  RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE = -165,
  RAVLIN_RESP_ERR__WAIT_CACHE = -164,
  RAVLIN_RESP_ERR__INTR = -163,
  RAVLIN_RESP_ERR__KEY_SERIALIZATION = -162,
  RAVLIN_RESP_ERR__VALUE_SERIALIZATION = -161,
  RAVLIN_RESP_ERR__KEY_DESERIALIZATION = -160,
  RAVLIN_RESP_ERR__VALUE_DESERIALIZATION = -159,
  RAVLIN_RESP_ERR__PARTIAL = -158,
  RAVLIN_RESP_ERR__READ_ONLY = -157,
  RAVLIN_RESP_ERR__NOENT = -156,
  RAVLIN_RESP_ERR__UNDERFLOW = -155,
  RAVLIN_RESP_ERR__INVALID_TYPE = -154,
  RAVLIN_RESP_ERR__RETRY = -153,
  RAVLIN_RESP_ERR__PURGE_QUEUE = -152,
  RAVLIN_RESP_ERR__PURGE_INFLIGHT = -151,
  RAVLIN_RESP_ERR__FATAL = -150,
  RAVLIN_RESP_ERR__INCONSISTENT = -149,
  RAVLIN_RESP_ERR__GAPLESS_GUARANTEE = -148,
  RAVLIN_RESP_ERR__MAX_POLL_EXCEEDED = -147,
  RAVLIN_RESP_ERR__UNKNOWN_BROKER = -146,
  RAVLIN_RESP_ERR__NOT_CONFIGURED = -145,
  RAVLIN_RESP_ERR__FENCED = -144,
  RAVLIN_RESP_ERR__APPLICATION = -143,
  RAVLIN_RESP_ERR__ASSIGNMENT_LOST = -142,
  RAVLIN_RESP_ERR__NOOP = -141,
  RAVLIN_RESP_ERR__AUTO_OFFSET_RESET = -140,
  RAVLIN_RESP_ERR__LOG_TRUNCATION = -139,
  RAVLIN_RESP_ERR__INVALID_DIFFERENT_RECORD = -138,
  RAVLIN_RESP_ERR__END = -100,
  RAVLIN_RESP_ERR_UNKNOWN = -1,
  RAVLIN_RESP_ERR_NO_ERROR = 0,
  RAVLIN_RESP_ERR_OFFSET_OUT_OF_RANGE = 1,
  RAVLIN_RESP_ERR_INVALID_MSG = 2,
  RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART = 3,
  RAVLIN_RESP_ERR_INVALID_MSG_SIZE = 4,
  RAVLIN_RESP_ERR_LEADER_NOT_AVAILABLE = 5,
  RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION = 6,
  RAVLIN_RESP_ERR_REQUEST_TIMED_OUT = 7,
  RAVLIN_RESP_ERR_BROKER_NOT_AVAILABLE = 8,
  RAVLIN_RESP_ERR_REPLICA_NOT_AVAILABLE = 9,
  RAVLIN_RESP_ERR_MSG_SIZE_TOO_LARGE = 10,
  RAVLIN_RESP_ERR_STALE_CTRL_EPOCH = 11,
  RAVLIN_RESP_ERR_OFFSET_METADATA_TOO_LARGE = 12,
  RAVLIN_RESP_ERR_NETWORK_EXCEPTION = 13,
  RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS = 14,
  RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE = 15,
  RAVLIN_RESP_ERR_NOT_COORDINATOR = 16,
  RAVLIN_RESP_ERR_TOPIC_EXCEPTION = 17,
  RAVLIN_RESP_ERR_RECORD_LIST_TOO_LARGE = 18,
  RAVLIN_RESP_ERR_NOT_ENOUGH_REPLICAS = 19,
  RAVLIN_RESP_ERR_NOT_ENOUGH_REPLICAS_AFTER_APPEND = 20,
  RAVLIN_RESP_ERR_INVALID_REQUIRED_ACKS = 21,
  RAVLIN_RESP_ERR_ILLEGAL_GENERATION = 22,
  RAVLIN_RESP_ERR_INCONSISTENT_GROUP_PROTOCOL = 23,
  RAVLIN_RESP_ERR_INVALID_GROUP_ID = 24,
  RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID = 25,
  RAVLIN_RESP_ERR_INVALID_SESSION_TIMEOUT = 26,
  RAVLIN_RESP_ERR_REBALANCE_IN_PROGRESS = 27,
  RAVLIN_RESP_ERR_INVALID_COMMIT_OFFSET_SIZE = 28,
  RAVLIN_RESP_ERR_TOPIC_AUTHORIZATION_FAILED = 29,
  RAVLIN_RESP_ERR_GROUP_AUTHORIZATION_FAILED = 30,
  RAVLIN_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED = 31,
  RAVLIN_RESP_ERR_INVALID_TIMESTAMP = 32,
  RAVLIN_RESP_ERR_UNSUPPORTED_SASL_MECHANISM = 33,
  RAVLIN_RESP_ERR_ILLEGAL_SASL_STATE = 34,
  RAVLIN_RESP_ERR_UNSUPPORTED_VERSION = 35,
  RAVLIN_RESP_ERR_TOPIC_ALREADY_EXISTS = 36,
  RAVLIN_RESP_ERR_INVALID_PARTITIONS = 37,
  RAVLIN_RESP_ERR_INVALID_REPLICATION_FACTOR = 38,
  RAVLIN_RESP_ERR_INVALID_REPLICA_ASSIGNMENT = 39,
  RAVLIN_RESP_ERR_INVALID_CONFIG = 40,
  RAVLIN_RESP_ERR_NOT_CONTROLLER = 41,
  RAVLIN_RESP_ERR_INVALID_REQUEST = 42,
  RAVLIN_RESP_ERR_UNSUPPORTED_FOR_MESSAGE_FORMAT = 43,
  RAVLIN_RESP_ERR_POLICY_VIOLATION = 44,
  RAVLIN_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER = 45,
  RAVLIN_RESP_ERR_DUPLICATE_SEQUENCE_NUMBER = 46,
  RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH = 47,
  RAVLIN_RESP_ERR_INVALID_TXN_STATE = 48,
  RAVLIN_RESP_ERR_INVALID_PRODUCER_ID_MAPPING = 49,
  RAVLIN_RESP_ERR_INVALID_TRANSACTION_TIMEOUT = 50,
  RAVLIN_RESP_ERR_CONCURRENT_TRANSACTIONS = 51,
  RAVLIN_RESP_ERR_TRANSACTION_COORDINATOR_FENCED = 52,
  RAVLIN_RESP_ERR_TRANSACTIONAL_ID_AUTHORIZATION_FAILED = 53,
  RAVLIN_RESP_ERR_SECURITY_DISABLED = 54,
  RAVLIN_RESP_ERR_OPERATION_NOT_ATTEMPTED = 55,
  RAVLIN_RESP_ERR_KAFKA_STORAGE_ERROR = 56,
  RAVLIN_RESP_ERR_LOG_DIR_NOT_FOUND = 57,
  RAVLIN_RESP_ERR_SASL_AUTHENTICATION_FAILED = 58,
  RAVLIN_RESP_ERR_UNKNOWN_PRODUCER_ID = 59,
  RAVLIN_RESP_ERR_REASSIGNMENT_IN_PROGRESS = 60,
  RAVLIN_RESP_ERR_DELEGATION_TOKEN_AUTH_DISABLED = 61,
  RAVLIN_RESP_ERR_DELEGATION_TOKEN_NOT_FOUND = 62,
  RAVLIN_RESP_ERR_DELEGATION_TOKEN_OWNER_MISMATCH = 63,
  RAVLIN_RESP_ERR_DELEGATION_TOKEN_REQUEST_NOT_ALLOWED = 64,
  RAVLIN_RESP_ERR_DELEGATION_TOKEN_AUTHORIZATION_FAILED = 65,
  RAVLIN_RESP_ERR_DELEGATION_TOKEN_EXPIRED = 66,
  RAVLIN_RESP_ERR_INVALID_PRINCIPAL_TYPE = 67,
  RAVLIN_RESP_ERR_NON_EMPTY_GROUP = 68,
  RAVLIN_RESP_ERR_GROUP_ID_NOT_FOUND = 69,
  RAVLIN_RESP_ERR_FETCH_SESSION_ID_NOT_FOUND = 70,
  RAVLIN_RESP_ERR_INVALID_FETCH_SESSION_EPOCH = 71,
  RAVLIN_RESP_ERR_LISTENER_NOT_FOUND = 72,
  RAVLIN_RESP_ERR_TOPIC_DELETION_DISABLED = 73,
  RAVLIN_RESP_ERR_FENCED_LEADER_EPOCH = 74,
  RAVLIN_RESP_ERR_UNKNOWN_LEADER_EPOCH = 75,
  RAVLIN_RESP_ERR_UNSUPPORTED_COMPRESSION_TYPE = 76,
  RAVLIN_RESP_ERR_STALE_BROKER_EPOCH = 77,
  RAVLIN_RESP_ERR_OFFSET_NOT_AVAILABLE = 78,
  RAVLIN_RESP_ERR_MEMBER_ID_REQUIRED = 79,
  RAVLIN_RESP_ERR_PREFERRED_LEADER_NOT_AVAILABLE = 80,
  RAVLIN_RESP_ERR_GROUP_MAX_SIZE_REACHED = 81,
  RAVLIN_RESP_ERR_FENCED_INSTANCE_ID = 82,
  RAVLIN_RESP_ERR_ELIGIBLE_LEADERS_NOT_AVAILABLE = 83,
  RAVLIN_RESP_ERR_ELECTION_NOT_NEEDED = 84,
  RAVLIN_RESP_ERR_NO_REASSIGNMENT_IN_PROGRESS = 85,
  RAVLIN_RESP_ERR_GROUP_SUBSCRIBED_TO_TOPIC = 86,
  RAVLIN_RESP_ERR_INVALID_RECORD = 87,
  RAVLIN_RESP_ERR_UNSTABLE_OFFSET_COMMIT = 88,
  RAVLIN_RESP_ERR_THROTTLING_QUOTA_EXCEEDED = 89,
  RAVLIN_RESP_ERR_PRODUCER_FENCED = 90,
  RAVLIN_RESP_ERR_RESOURCE_NOT_FOUND = 91,
  RAVLIN_RESP_ERR_DUPLICATE_RESOURCE = 92,
  RAVLIN_RESP_ERR_UNACCEPTABLE_CREDENTIAL = 93,
  RAVLIN_RESP_ERR_INCONSISTENT_VOTER_SET = 94,
  RAVLIN_RESP_ERR_INVALID_UPDATE_VERSION = 95,
  RAVLIN_RESP_ERR_FEATURE_UPDATE_FAILED = 96,
  RAVLIN_RESP_ERR_PRINCIPAL_DESERIALIZATION_FAILURE = 97,
  RAVLIN_RESP_ERR_UNKNOWN_TOPIC_ID = 100,
  RAVLIN_RESP_ERR_FENCED_MEMBER_EPOCH = 110,
  RAVLIN_RESP_ERR_UNRELEASED_INSTANCE_ID = 111,
  RAVLIN_RESP_ERR_UNSUPPORTED_ASSIGNOR = 112,
  RAVLIN_RESP_ERR_STALE_MEMBER_EPOCH = 113,
  RAVLIN_RESP_ERR_UNKNOWN_SUBSCRIPTION_ID = 117,
  RAVLIN_RESP_ERR_TELEMETRY_TOO_LARGE = 118,
  /* Not an error: makes every 16-bit code a broker may send a value of this
   * enumeration, including codes newer than this table. */
  RAVLIN_RESP_ERR_CODE_MAX = 32767,
} ravlin_resp_err_t;

/* One row of the error table. */
struct ravlin_err_desc {
  ravlin_resp_err_t code;
  const char *name; /* without the RAVLIN_RESP_ERR_ prefix */
  const char *desc;
};

/* The whole error table, one row per code from -200 to 118 (row of code c at c + 200). */
RAVLIN_EXPORT void ravlin_get_err_descs(const struct ravlin_err_desc **errdescs, size_t *cntp);
/* The code's text; "Err-%i?" (per-thread buffer) for codes without one. */
RAVLIN_EXPORT const char *ravlin_err2str(ravlin_resp_err_t err);
/* The code's name without prefix; "ERR_%i?" (per-thread buffer) for codes without one. */
RAVLIN_EXPORT const char *ravlin_err2name(ravlin_resp_err_t err);
/* The calling thread's last error of a call that returns a pointer or -1. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_last_error(void);
/* The calling thread's errno. */
RAVLIN_EXPORT int ravlin_errno(void);
/* Maps a system error number to the library's code. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_errno2err(int errnox);
/* The handle's fatal error (0 when none), its text copied into errstr. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_fatal_error(ravlin_t *rk, char *errstr, size_t errstr_size);
/* Raises a fatal error on the handle, for testing the application's handling of it. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_test_fatal_error(ravlin_t *rk, ravlin_resp_err_t err,
                                                        const char *reason);

/* Error objects: a code with an optional message and three flags. */
typedef struct ravlin_error_s ravlin_error_t;

RAVLIN_EXPORT ravlin_error_t *ravlin_error_new(ravlin_resp_err_t code, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
RAVLIN_EXPORT ravlin_resp_err_t ravlin_error_code(const ravlin_error_t *error);
RAVLIN_EXPORT const char *ravlin_error_name(const ravlin_error_t *error);
RAVLIN_EXPORT const char *ravlin_error_string(const ravlin_error_t *error);
RAVLIN_EXPORT int ravlin_error_is_fatal(const ravlin_error_t *error);
RAVLIN_EXPORT int ravlin_error_is_retriable(const ravlin_error_t *error);
RAVLIN_EXPORT int ravlin_error_txn_requires_abort(const ravlin_error_t *error);
RAVLIN_EXPORT void ravlin_error_destroy(ravlin_error_t *error);
/* A new error object with the handle's fatal error, or NULL when none was raised. */
RAVLIN_EXPORT ravlin_error_t *ravlin_get_fatal_error(ravlin_t *rk);

/* Releases memory that the library allocated and handed to the application. */
RAVLIN_EXPORT void kes_free(void *ptr);

/* Result objects of the admin interface */
typedef struct ravlin_topic_result_s ravlin_topic_result_t;
RAVLIN_EXPORT const char *ravlin_topic_result_name(const ravlin_topic_result_t *topicres);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_topic_result_error(const ravlin_topic_result_t *topicres);
RAVLIN_EXPORT const char *ravlin_topic_result_error_string(const ravlin_topic_result_t *topicres);

typedef struct ravlin_acl_result_s ravlin_acl_result_t;
RAVLIN_EXPORT const ravlin_error_t *ravlin_acl_result_error(const ravlin_acl_result_t *aclres);

typedef struct ravlin_Node_s ravlin_Node_t;
RAVLIN_EXPORT int ravlin_Node_id(const ravlin_Node_t *node);
RAVLIN_EXPORT const char *ravlin_Node_host(const ravlin_Node_t *node);
RAVLIN_EXPORT uint16_t ravlin_Node_port(const ravlin_Node_t *node);
RAVLIN_EXPORT const char *ravlin_Node_rack(const ravlin_Node_t *node);

/* Logging
 *
 * Levels are the syslog levels 0 (emergency) to 7 (debug).
 */
/* The default log callback: one line "%LEVEL|SECONDS.MS|FACILITY|NAME| TEXT" on stderr. */
RAVLIN_EXPORT void ravlin_log_print(const ravlin_t *rk, int level, const char *fac, const char *buf);
/* A log callback that writes to the system log. */
RAVLIN_EXPORT void ravlin_log_syslog(const ravlin_t *rk, int level, const char *fac, const char *buf);
/* Replaces the handle's log callback. */
RAVLIN_EXPORT void ravlin_set_logger(ravlin_t *rk,
                                     void (*func)(const ravlin_t *rk, int level, const char *fac,
                                                  const char *buf));
/* Replaces the handle's highest emitted log level. */
RAVLIN_EXPORT void ravlin_set_log_level(ravlin_t *rk, int level);
/* The debug contexts the debug property accepts, comma-separated. */
RAVLIN_EXPORT const char *ravlin_get_debug_contexts(void);

/* Configuration
 *
 * A global configuration (ravlin_conf_t) and topic configurations
 * (ravlin_topic_conf_t) hold named properties set and read as text;
 * callbacks and application pointers go in through dedicated setters.
 */
typedef struct ravlin_conf_s ravlin_conf_t;
typedef struct ravlin_topic_conf_s ravlin_topic_conf_t;
typedef struct ravlin_topic_s ravlin_topic_t;
typedef struct ravlin_message_s ravlin_message_t;
typedef struct ravlin_topic_partition_list_s ravlin_topic_partition_list_t;
typedef struct ravlin_op_s ravlin_event_t;
struct sockaddr;
struct addrinfo;

typedef enum {
  RAVLIN_CONF_UNKNOWN = -2, /* no such property */
  RAVLIN_CONF_INVALID = -1, /* bad value */
  RAVLIN_CONF_OK = 0
} ravlin_conf_res_t;

RAVLIN_EXPORT ravlin_conf_t *ravlin_conf_new(void);
RAVLIN_EXPORT void ravlin_conf_destroy(ravlin_conf_t *conf);
RAVLIN_EXPORT ravlin_conf_t *ravlin_conf_dup(const ravlin_conf_t *conf);
/* A copy leaving out the properties whose names begin with one of the filter prefixes. */
RAVLIN_EXPORT ravlin_conf_t *ravlin_conf_dup_filter(const ravlin_conf_t *conf, size_t filter_cnt,
                                                    const char **filter);
RAVLIN_EXPORT ravlin_conf_res_t ravlin_conf_set(ravlin_conf_t *conf, const char *name,
                                                const char *value, char *errstr,
                                                size_t errstr_size);
/* The value as text: with dest NULL only *dest_size (length + 1) is set; otherwise
 * at most *dest_size - 1 characters are written and *dest_size is set to the full size. */
RAVLIN_EXPORT ravlin_conf_res_t ravlin_conf_get(const ravlin_conf_t *conf, const char *name,
                                                char *dest, size_t *dest_size);
/* Name and value texts alternating, for every property with a value.
 * Sensitive values are included: never log this array. */
RAVLIN_EXPORT const char **ravlin_conf_dump(ravlin_conf_t *conf, size_t *cntp);
RAVLIN_EXPORT void ravlin_conf_dump_free(const char **arr, size_t cnt);
/* Prints the documentation table of all properties. */
RAVLIN_EXPORT void ravlin_conf_properties_show(FILE *fp);

RAVLIN_EXPORT void ravlin_conf_set_events(ravlin_conf_t *conf, int events);
RAVLIN_EXPORT void ravlin_conf_set_background_event_cb(
    ravlin_conf_t *conf, void (*event_cb)(ravlin_t *rk, ravlin_event_t *rkev, void *opaque));
RAVLIN_EXPORT void ravlin_conf_set_dr_cb(ravlin_conf_t *conf,
                                         void (*dr_cb)(ravlin_t *rk, void *payload, size_t len,
                                                       ravlin_resp_err_t err, void *opaque,
                                                       void *msg_opaque));
RAVLIN_EXPORT void ravlin_conf_set_dr_msg_cb(
    ravlin_conf_t *conf,
    void (*dr_msg_cb)(ravlin_t *rk, const ravlin_message_t *rkmessage, void *opaque));
RAVLIN_EXPORT void ravlin_conf_set_consume_cb(
    ravlin_conf_t *conf, void (*consume_cb)(ravlin_message_t *rkmessage, void *opaque));
RAVLIN_EXPORT void ravlin_conf_set_rebalance_cb(
    ravlin_conf_t *conf, void (*rebalance_cb)(ravlin_t *rk, ravlin_resp_err_t err,
                                              ravlin_topic_partition_list_t *partitions,
                                              void *opaque));
RAVLIN_EXPORT void ravlin_conf_set_offset_commit_cb(
    ravlin_conf_t *conf, void (*offset_commit_cb)(ravlin_t *rk, ravlin_resp_err_t err,
                                                  ravlin_topic_partition_list_t *offsets,
                                                  void *opaque));
RAVLIN_EXPORT void ravlin_conf_set_error_cb(ravlin_conf_t *conf,
                                            void (*error_cb)(ravlin_t *rk, int err,
                                                             const char *reason, void *opaque));
RAVLIN_EXPORT void ravlin_conf_set_throttle_cb(
    ravlin_conf_t *conf, void (*throttle_cb)(ravlin_t *rk, const char *broker_name,
                                             int32_t broker_id, int throttle_time_ms,
                                             void *opaque));
RAVLIN_EXPORT void ravlin_conf_set_log_cb(ravlin_conf_t *conf,
                                          void (*log_cb)(const ravlin_t *rk, int level,
                                                         const char *fac, const char *buf));
RAVLIN_EXPORT void ravlin_conf_set_stats_cb(ravlin_conf_t *conf,
                                            int (*stats_cb)(ravlin_t *rk, char *json,
                                                            size_t json_len, void *opaque));
RAVLIN_EXPORT void ravlin_conf_set_oauthbearer_token_refresh_cb(
    ravlin_conf_t *conf,
    void (*oauthbearer_token_refresh_cb)(ravlin_t *rk, const char *oauthbearer_config,
                                         void *opaque));
RAVLIN_EXPORT void ravlin_conf_enable_sasl_queue(ravlin_conf_t *conf, int enable);
RAVLIN_EXPORT void ravlin_conf_set_socket_cb(ravlin_conf_t *conf,
                                             int (*socket_cb)(int domain, int type, int protocol,
                                                              void *opaque));
RAVLIN_EXPORT void ravlin_conf_set_connect_cb(
    ravlin_conf_t *conf, int (*connect_cb)(int sockfd, const struct sockaddr *addr, int addrlen,
                                           const char *id, void *opaque));
RAVLIN_EXPORT void ravlin_conf_set_closesocket_cb(ravlin_conf_t *conf,
                                                  int (*closesocket_cb)(int sockfd, void *opaque));
RAVLIN_EXPORT void ravlin_conf_set_open_cb(ravlin_conf_t *conf,
                                           int (*open_cb)(const char *pathname, int flags,
                                                          mode_t mode, void *opaque));
RAVLIN_EXPORT void ravlin_conf_set_resolve_cb(
    ravlin_conf_t *conf,
    int (*resolve_cb)(const char *node, const char *service, const struct addrinfo *hints,
                      struct addrinfo **res, void *opaque));
RAVLIN_EXPORT void ravlin_conf_set_ssl_cert_verify_cb(
    ravlin_conf_t *conf,
    int (*ssl_cert_verify_cb)(ravlin_t *rk, const char *broker_name, int32_t broker_id,
                              int *x509_error, int depth, const char *buf, size_t size,
                              char *errstr, size_t errstr_size, void *opaque));
RAVLIN_EXPORT void ravlin_conf_set_opaque(ravlin_conf_t *conf, void *opaque);
RAVLIN_EXPORT void ravlin_conf_set_engine_callback_data(ravlin_conf_t *conf, void *callback_data);
/* Takes ownership of tconf. */
RAVLIN_EXPORT void ravlin_conf_set_default_topic_conf(ravlin_conf_t *conf,
                                                      ravlin_topic_conf_t *tconf);
RAVLIN_EXPORT ravlin_topic_conf_t *ravlin_conf_get_default_topic_conf(ravlin_conf_t *conf);

/* The default socket and open callbacks: close-on-exec added. */
RAVLIN_EXPORT int ravlin_socket_cb_linux(int domain, int type, int protocol, void *opaque);
RAVLIN_EXPORT int ravlin_open_cb_linux(const char *pathname, int flags, mode_t mode, void *opaque);

RAVLIN_EXPORT ravlin_topic_conf_t *ravlin_topic_conf_new(void);
RAVLIN_EXPORT ravlin_topic_conf_t *ravlin_topic_conf_dup(const ravlin_topic_conf_t *tconf);
RAVLIN_EXPORT void ravlin_topic_conf_destroy(ravlin_topic_conf_t *tconf);
RAVLIN_EXPORT ravlin_conf_res_t ravlin_topic_conf_set(ravlin_topic_conf_t *tconf,
                                                      const char *name, const char *value,
                                                      char *errstr, size_t errstr_size);
RAVLIN_EXPORT ravlin_conf_res_t ravlin_topic_conf_get(const ravlin_topic_conf_t *tconf,
                                                      const char *name, char *dest,
                                                      size_t *dest_size);
RAVLIN_EXPORT const char **ravlin_topic_conf_dump(ravlin_topic_conf_t *tconf, size_t *cntp);
RAVLIN_EXPORT void ravlin_topic_conf_set_opaque(ravlin_topic_conf_t *tconf, void *rkt_opaque);
RAVLIN_EXPORT void ravlin_topic_conf_set_partitioner_cb(
    ravlin_topic_conf_t *tconf,
    int32_t (*partitioner)(const ravlin_topic_t *rkt, const void *keydata, size_t keylen,
                           int32_t partition_cnt, void *rkt_opaque, void *msg_opaque));
RAVLIN_EXPORT void ravlin_topic_conf_set_msg_order_cmp(
    ravlin_topic_conf_t *tconf,
    int (*msg_order_cmp)(const ravlin_message_t *a, const ravlin_message_t *b));

/* Handle
 *
 * One producer or one consumer. ravlin_new takes over conf on success (the
 * caller must not touch it again); on failure conf still belongs to the
 * caller, errstr holds the reason and ravlin_last_error() the code.
 */
RAVLIN_EXPORT ravlin_t *ravlin_new(ravlin_type_t type, ravlin_conf_t *conf, char *errstr,
                                   size_t errstr_size);

/* Destroy flags. */
#define RAVLIN_DESTROY_F_IMMEDIATE 0x4         /* do not wait; nothing is freed */
#define RAVLIN_DESTROY_F_NO_CONSUMER_CLOSE 0x8 /* close the consumer without its events */

/* Destroys the handle from an application thread (never from a callback the
 * library's own threads run). */
RAVLIN_EXPORT void ravlin_destroy(ravlin_t *rk);
RAVLIN_EXPORT void ravlin_destroy_flags(ravlin_t *rk, int flags);
/* 0 when every handle of the process is gone and no library thread runs;
 * -1 (ETIMEDOUT) after timeout_ms (-1: wait without limit). */
RAVLIN_EXPORT int ravlin_wait_destroyed(int timeout_ms);
/* Library threads running now, in all handles. */
RAVLIN_EXPORT int ravlin_thread_cnt(void);
/* Adds brokers ("host:port,proto://host:port ..."); returns how many are present or added. */
RAVLIN_EXPORT int ravlin_brokers_add(ravlin_t *rk, const char *brokerlist);

/* Metadata: one broker of a metadata result. */
typedef struct ravlin_metadata_broker_s {
  int32_t id;
  char *host;
  int port;
} ravlin_metadata_broker_t;

/* Messages
 *
 * Consumed messages, delivery reports and consumer errors as the application
 * sees them. */
struct ravlin_message_s {
  ravlin_resp_err_t err;   /* 0, or the error of the message or event */
  ravlin_topic_t *rkt;     /* topic, or NULL */
  int32_t partition;
  void *payload;           /* value; for an error message the error text */
  size_t len;
  void *key;
  size_t key_len;
  int64_t offset;
  void *_private;          /* library-owned */
};

RAVLIN_EXPORT void ravlin_message_destroy(ravlin_message_t *rkmessage);

/* Polling and events
 *
 * Time-outs are milliseconds: 0 does not wait, -1 waits without limit.
 */
typedef struct ravlin_queue_s ravlin_queue_t;

/* Event types (ravlin_event_type); also the bits of ravlin_conf_set_events
 * up to RAVLIN_EVENT_BACKGROUND. */
#define RAVLIN_EVENT_NONE 0x0
#define RAVLIN_EVENT_DR 0x1
#define RAVLIN_EVENT_FETCH 0x2
#define RAVLIN_EVENT_LOG 0x4
#define RAVLIN_EVENT_ERROR 0x8
#define RAVLIN_EVENT_REBALANCE 0x10
#define RAVLIN_EVENT_OFFSET_COMMIT 0x20
#define RAVLIN_EVENT_STATS 0x40
#define RAVLIN_EVENT_CREATETOPICS_RESULT 100
#define RAVLIN_EVENT_DELETETOPICS_RESULT 101
#define RAVLIN_EVENT_CREATEPARTITIONS_RESULT 102
#define RAVLIN_EVENT_ALTERCONFIGS_RESULT 103
#define RAVLIN_EVENT_DESCRIBECONFIGS_RESULT 104
#define RAVLIN_EVENT_DELETERECORDS_RESULT 105
#define RAVLIN_EVENT_DELETEGROUPS_RESULT 106
#define RAVLIN_EVENT_DELETECONSUMERGROUPOFFSETS_RESULT 107
#define RAVLIN_EVENT_OAUTHBEARER_TOKEN_REFRESH 0x100
#define RAVLIN_EVENT_BACKGROUND 0x200
#define RAVLIN_EVENT_CREATEACLS_RESULT 0x400
#define RAVLIN_EVENT_DESCRIBEACLS_RESULT 0x800
#define RAVLIN_EVENT_DELETEACLS_RESULT 0x1000
#define RAVLIN_EVENT_LISTCONSUMERGROUPS_RESULT 0x2000
#define RAVLIN_EVENT_DESCRIBECONSUMERGROUPS_RESULT 0x4000
#define RAVLIN_EVENT_LISTCONSUMERGROUPOFFSETS_RESULT 0x8000
#define RAVLIN_EVENT_ALTERCONSUMERGROUPOFFSETS_RESULT 0x10000
#define RAVLIN_EVENT_INCREMENTALALTERCONFIGS_RESULT 0x20000
#define RAVLIN_EVENT_DESCRIBEUSERSCRAMCREDENTIALS_RESULT 0x40000
#define RAVLIN_EVENT_ALTERUSERSCRAMCREDENTIALS_RESULT 0x80000
#define RAVLIN_EVENT_DESCRIBETOPICS_RESULT 0x100000
#define RAVLIN_EVENT_DESCRIBECLUSTER_RESULT 0x200000
#define RAVLIN_EVENT_LISTOFFSETS_RESULT 0x400000
#define RAVLIN_EVENT_ELECTLEADERS_RESULT 0x800000
typedef int ravlin_event_type_t;

/* Serves the handle's reply queue with the configured callbacks; returns the number served. */
RAVLIN_EXPORT int ravlin_poll(ravlin_t *rk, int timeout_ms);
/* A consumer's next message or error; the caller destroys it with ravlin_message_destroy. */
RAVLIN_EXPORT ravlin_message_t *ravlin_consumer_poll(ravlin_t *rk, int timeout_ms);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_poll_set_consumer(ravlin_t *rk);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_consumer_close(ravlin_t *rk);
RAVLIN_EXPORT ravlin_error_t *ravlin_consumer_close_queue(ravlin_t *rk, ravlin_queue_t *rkqu);
RAVLIN_EXPORT int ravlin_consumer_closed(ravlin_t *rk);

RAVLIN_EXPORT ravlin_queue_t *ravlin_queue_new(ravlin_t *rk);
RAVLIN_EXPORT void ravlin_queue_destroy(ravlin_queue_t *rkqu);
RAVLIN_EXPORT ravlin_queue_t *ravlin_queue_get_main(ravlin_t *rk);
RAVLIN_EXPORT ravlin_queue_t *ravlin_queue_get_consumer(ravlin_t *rk);
RAVLIN_EXPORT ravlin_queue_t *ravlin_queue_get_partition(ravlin_t *rk, const char *topic,
                                                         int32_t partition);
RAVLIN_EXPORT ravlin_queue_t *ravlin_queue_get_background(ravlin_t *rk);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_set_log_queue(ravlin_t *rk, ravlin_queue_t *rkqu);
RAVLIN_EXPORT void ravlin_queue_forward(ravlin_queue_t *src, ravlin_queue_t *dst);
RAVLIN_EXPORT size_t ravlin_queue_length(ravlin_queue_t *rkqu);
RAVLIN_EXPORT void ravlin_queue_io_event_enable(ravlin_queue_t *rkqu, int fd, const void *payload,
                                                size_t size);
RAVLIN_EXPORT void ravlin_queue_cb_event_enable(ravlin_queue_t *rkqu,
                                                void (*event_cb)(ravlin_t *rk, void *qev_opaque),
                                                void *qev_opaque);
RAVLIN_EXPORT void ravlin_queue_yield(ravlin_queue_t *rkqu);
RAVLIN_EXPORT void ravlin_yield(ravlin_t *rk);
/* The next event, or NULL; the caller destroys it with ravlin_event_destroy. */
RAVLIN_EXPORT ravlin_event_t *ravlin_queue_poll(ravlin_queue_t *rkqu, int timeout_ms);
RAVLIN_EXPORT int ravlin_queue_poll_callback(ravlin_queue_t *rkqu, int timeout_ms);

RAVLIN_EXPORT ravlin_event_type_t ravlin_event_type(const ravlin_event_t *rkev);
RAVLIN_EXPORT const char *ravlin_event_name(const ravlin_event_t *rkev);
RAVLIN_EXPORT void ravlin_event_destroy(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_message_t *ravlin_event_message_next(ravlin_event_t *rkev);
RAVLIN_EXPORT size_t ravlin_event_message_array(ravlin_event_t *rkev, const ravlin_message_t **rkmessages,
                                                size_t size);
RAVLIN_EXPORT size_t ravlin_event_message_count(ravlin_event_t *rkev);
RAVLIN_EXPORT const char *ravlin_event_config_string(ravlin_event_t *rkev);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_event_error(ravlin_event_t *rkev);
RAVLIN_EXPORT const char *ravlin_event_error_string(ravlin_event_t *rkev);
/* 1 for a fatal "Error" event; 0 for other events. */
RAVLIN_EXPORT int ravlin_event_error_is_fatal(ravlin_event_t *rkev);
RAVLIN_EXPORT void *ravlin_event_opaque(ravlin_event_t *rkev);
RAVLIN_EXPORT int ravlin_event_log(ravlin_event_t *rkev, const char **fac, const char **str,
                                   int *level);
RAVLIN_EXPORT int ravlin_event_debug_contexts(ravlin_event_t *rkev, char *dst, size_t dstsize);
/* The statistics JSON of a "Stats" event; NULL for other events. */
RAVLIN_EXPORT const char *ravlin_event_stats(ravlin_event_t *rkev);
RAVLIN_EXPORT ravlin_topic_partition_list_t *ravlin_event_topic_partition_list(ravlin_event_t *rkev);
typedef struct ravlin_topic_partition_s ravlin_topic_partition_t;
RAVLIN_EXPORT ravlin_topic_partition_t *ravlin_event_topic_partition(ravlin_event_t *rkev);

/* Admin result events: each accessor returns the event when it has that type, else NULL. */
typedef ravlin_event_t ravlin_CreateTopics_result_t;
typedef ravlin_event_t ravlin_DeleteTopics_result_t;
typedef ravlin_event_t ravlin_CreatePartitions_result_t;
typedef ravlin_event_t ravlin_AlterConfigs_result_t;
typedef ravlin_event_t ravlin_DescribeConfigs_result_t;
typedef ravlin_event_t ravlin_DeleteRecords_result_t;
typedef ravlin_event_t ravlin_DeleteGroups_result_t;
typedef ravlin_event_t ravlin_DeleteConsumerGroupOffsets_result_t;
typedef ravlin_event_t ravlin_CreateAcls_result_t;
typedef ravlin_event_t ravlin_DescribeAcls_result_t;
typedef ravlin_event_t ravlin_DeleteAcls_result_t;
typedef ravlin_event_t ravlin_ListConsumerGroups_result_t;
typedef ravlin_event_t ravlin_DescribeConsumerGroups_result_t;
typedef ravlin_event_t ravlin_ListConsumerGroupOffsets_result_t;
typedef ravlin_event_t ravlin_AlterConsumerGroupOffsets_result_t;
typedef ravlin_event_t ravlin_IncrementalAlterConfigs_result_t;
typedef ravlin_event_t ravlin_DescribeUserScramCredentials_result_t;
typedef ravlin_event_t ravlin_AlterUserScramCredentials_result_t;
typedef ravlin_event_t ravlin_DescribeTopics_result_t;
typedef ravlin_event_t ravlin_DescribeCluster_result_t;
typedef ravlin_event_t ravlin_ListOffsets_result_t;
typedef ravlin_event_t ravlin_ElectLeaders_result_t;
RAVLIN_EXPORT const ravlin_CreateTopics_result_t *ravlin_event_CreateTopics_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_DeleteTopics_result_t *ravlin_event_DeleteTopics_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_CreatePartitions_result_t *ravlin_event_CreatePartitions_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_AlterConfigs_result_t *ravlin_event_AlterConfigs_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_DescribeConfigs_result_t *ravlin_event_DescribeConfigs_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_DeleteRecords_result_t *ravlin_event_DeleteRecords_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_DeleteGroups_result_t *ravlin_event_DeleteGroups_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_DeleteConsumerGroupOffsets_result_t *ravlin_event_DeleteConsumerGroupOffsets_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_CreateAcls_result_t *ravlin_event_CreateAcls_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_DescribeAcls_result_t *ravlin_event_DescribeAcls_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_DeleteAcls_result_t *ravlin_event_DeleteAcls_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_ListConsumerGroups_result_t *ravlin_event_ListConsumerGroups_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_DescribeConsumerGroups_result_t *ravlin_event_DescribeConsumerGroups_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_ListConsumerGroupOffsets_result_t *ravlin_event_ListConsumerGroupOffsets_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_AlterConsumerGroupOffsets_result_t *ravlin_event_AlterConsumerGroupOffsets_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_IncrementalAlterConfigs_result_t *ravlin_event_IncrementalAlterConfigs_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_DescribeUserScramCredentials_result_t *ravlin_event_DescribeUserScramCredentials_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_AlterUserScramCredentials_result_t *ravlin_event_AlterUserScramCredentials_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_DescribeTopics_result_t *ravlin_event_DescribeTopics_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_DescribeCluster_result_t *ravlin_event_DescribeCluster_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_ListOffsets_result_t *ravlin_event_ListOffsets_result(ravlin_event_t *rkev);
RAVLIN_EXPORT const ravlin_ElectLeaders_result_t *ravlin_event_ElectLeaders_result(ravlin_event_t *rkev);

#ifdef __cplusplus
}
#endif

#endif /* RAVLIN_H */
