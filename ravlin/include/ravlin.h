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
/* Certificates handed over in memory (ravlin_conf_set_ssl_cert). */
typedef enum ravlin_cert_type_t {
  RAVLIN_CERT_PUBLIC_KEY = 0, /* the client certificate */
  RAVLIN_CERT_PRIVATE_KEY = 1,
  RAVLIN_CERT_CA = 2,
  RAVLIN_CERT__CNT
} ravlin_cert_type_t;
typedef enum ravlin_cert_enc_t {
  RAVLIN_CERT_ENC_PKCS12 = 0,
  RAVLIN_CERT_ENC_DER = 1,
  RAVLIN_CERT_ENC_PEM = 2,
  RAVLIN_CERT__ENC_CNT
} ravlin_cert_enc_t;
/* Parses the buffer now and keeps the result for the TLS context of handles
 * made from conf; a buffer of NULL clears that type's slot. */
RAVLIN_EXPORT ravlin_conf_res_t ravlin_conf_set_ssl_cert(ravlin_conf_t *conf, ravlin_cert_type_t cert_type,
                                                         ravlin_cert_enc_t cert_enc, const void *buffer,
                                                         size_t size, char *errstr, size_t errstr_size);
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
/* The handle's name ("<client.id>#producer-1"), owned by the handle. */
RAVLIN_EXPORT const char *ravlin_name(const ravlin_t *rk);
RAVLIN_EXPORT ravlin_type_t ravlin_type(const ravlin_t *rk);
/* The opaque of the handle's configuration (ravlin_conf_set_opaque). */
RAVLIN_EXPORT void *ravlin_opaque(const ravlin_t *rk);
/* Allocation for the application and for what the library hands out to be
 * freed (ravlin_memberid, ...); rk may be NULL. A failed allocation stops
 * the process. */
RAVLIN_EXPORT void *ravlin_mem_malloc(ravlin_t *rk, size_t size);
RAVLIN_EXPORT void *ravlin_mem_calloc(ravlin_t *rk, size_t num, size_t size);
RAVLIN_EXPORT void ravlin_mem_free(ravlin_t *rk, void *ptr);
/* Writes the handle's state (brokers, group, topics, metadata cache) to fp,
 * for debugging; nothing for a NULL handle. */
RAVLIN_EXPORT void ravlin_dump(FILE *fp, ravlin_t *rk);

/* Metadata
 *
 * What ravlin_metadata returns: the brokers and the topics asked for, one
 * allocation freed with ravlin_metadata_destroy. */
typedef struct ravlin_metadata_broker_s {
  int32_t id;
  char *host;
  int port;
} ravlin_metadata_broker_t;

typedef struct ravlin_metadata_partition_s {
  int32_t id;            /* partition id */
  ravlin_resp_err_t err; /* the partition's error */
  int32_t leader;        /* node id of the leader, -1 none */
  int replica_cnt;
  int32_t *replicas;
  int isr_cnt;
  int32_t *isrs;
} ravlin_metadata_partition_t;

typedef struct ravlin_metadata_topic_s {
  char *topic; /* NULL when the broker sent none */
  int partition_cnt;
  ravlin_metadata_partition_t *partitions; /* sorted by id */
  ravlin_resp_err_t err;
} ravlin_metadata_topic_t;

typedef struct ravlin_metadata_s {
  int broker_cnt;
  ravlin_metadata_broker_t *brokers;
  int topic_cnt;
  ravlin_metadata_topic_t *topics;
  int32_t orig_broker_id;  /* the broker that answered */
  char *orig_broker_name;
} ravlin_metadata_t;

/* Asks a broker for metadata: every topic of the cluster (all_topics 1), the
 * one topic only_rkt, or the topics the handle knows; waits up to timeout_ms.
 * On success *metadatap holds the result, freed with ravlin_metadata_destroy. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_metadata(ravlin_t *rk, int all_topics, ravlin_topic_t *only_rkt,
                                                const ravlin_metadata_t **metadatap, int timeout_ms);
RAVLIN_EXPORT void ravlin_metadata_destroy(const ravlin_metadata_t *metadata);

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

/* Logical offsets: a negative offset names a rule, never a position. */
#define RAVLIN_OFFSET_BEGINNING -2
#define RAVLIN_OFFSET_END -1
#define RAVLIN_OFFSET_STORED -1000
#define RAVLIN_OFFSET_INVALID -1001
#define RAVLIN_OFFSET_TAIL_BASE -2000
#define RAVLIN_OFFSET_TAIL(CNT) (RAVLIN_OFFSET_TAIL_BASE - (CNT))

/* The partition a produce call leaves to the partitioner. */
#define RAVLIN_PARTITION_UA ((int32_t)-1)

typedef enum {
  RAVLIN_TIMESTAMP_NOT_AVAILABLE = 0,
  RAVLIN_TIMESTAMP_CREATE_TIME = 1,
  RAVLIN_TIMESTAMP_LOG_APPEND_TIME = 2,
} ravlin_timestamp_type_t;

/* Whether a produced message was written: reported with its delivery. */
typedef enum {
  RAVLIN_MSG_STATUS_NOT_PERSISTED = 0,
  RAVLIN_MSG_STATUS_POSSIBLY_PERSISTED = 1,
  RAVLIN_MSG_STATUS_PERSISTED = 2,
} ravlin_msg_status_t;

/* Headers: an ordered list of names, each with a value or none; names may repeat. */
typedef struct ravlin_headers_s ravlin_headers_t;
RAVLIN_EXPORT ravlin_headers_t *ravlin_headers_new(size_t initial_count);
RAVLIN_EXPORT void ravlin_headers_destroy(ravlin_headers_t *hdrs);
RAVLIN_EXPORT ravlin_headers_t *ravlin_headers_copy(const ravlin_headers_t *src);
/* name_size -1: name is a text; value_size -1 with a value: the value is a text. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_header_add(ravlin_headers_t *hdrs, const char *name,
                                                  ssize_t name_size, const void *value,
                                                  ssize_t value_size);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_header_remove(ravlin_headers_t *hdrs, const char *name);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_header_get_last(const ravlin_headers_t *hdrs, const char *name,
                                                       const void **valuep, size_t *sizep);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_header_get(const ravlin_headers_t *hdrs, size_t idx,
                                                  const char *name, const void **valuep,
                                                  size_t *sizep);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_header_get_all(const ravlin_headers_t *hdrs, size_t idx,
                                                      const char **namep, const void **valuep,
                                                      size_t *sizep);
RAVLIN_EXPORT size_t ravlin_header_cnt(const ravlin_headers_t *hdrs);

/* Accessors of a message (consumed or delivered). */
RAVLIN_EXPORT int64_t ravlin_message_timestamp(const ravlin_message_t *rkmessage,
                                               ravlin_timestamp_type_t *tstype);
/* Microseconds since the produce call; -1 for messages that were not produced. */
RAVLIN_EXPORT int64_t ravlin_message_latency(const ravlin_message_t *rkmessage);
RAVLIN_EXPORT int32_t ravlin_message_broker_id(const ravlin_message_t *rkmessage);
/* The message's headers (still owned by the message); RAVLIN_RESP_ERR__NOENT when it has none. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_message_headers(const ravlin_message_t *rkmessage,
                                                       ravlin_headers_t **hdrsp);
/* As ravlin_message_headers, and the caller takes the list over. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_message_detach_headers(ravlin_message_t *rkmessage,
                                                              ravlin_headers_t **hdrsp);
RAVLIN_EXPORT void ravlin_message_set_headers(ravlin_message_t *rkmessage, ravlin_headers_t *hdrs);
RAVLIN_EXPORT ravlin_msg_status_t ravlin_message_status(const ravlin_message_t *rkmessage);
RAVLIN_EXPORT int32_t ravlin_message_leader_epoch(const ravlin_message_t *rkmessage);
/* The error's text, or NULL without error. */
RAVLIN_EXPORT const char *ravlin_message_errstr(const ravlin_message_t *rkmessage);
/* The broker's text for a failed produce (per record or per partition), or NULL. */
RAVLIN_EXPORT const char *ravlin_message_produce_errstr(const ravlin_message_t *rkmessage);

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

/* Consumer groups: subscriptions (topic names, or "^" regular expressions),
 * the current assignment, commits and the member's identity. Each call
 * waits for the group's answer. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_subscribe(ravlin_t *rk, const ravlin_topic_partition_list_t *topics);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_unsubscribe(ravlin_t *rk);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_subscription(ravlin_t *rk, ravlin_topic_partition_list_t **topics);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_assign(ravlin_t *rk, const ravlin_topic_partition_list_t *partitions);
RAVLIN_EXPORT ravlin_error_t *ravlin_incremental_assign(ravlin_t *rk, const ravlin_topic_partition_list_t *partitions);
RAVLIN_EXPORT ravlin_error_t *ravlin_incremental_unassign(ravlin_t *rk,
                                                        const ravlin_topic_partition_list_t *partitions);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_assignment(ravlin_t *rk, ravlin_topic_partition_list_t **partitions);
RAVLIN_EXPORT int ravlin_assignment_lost(ravlin_t *rk);
/* Stops or restarts fetching of the listed partitions and waits until each
 * one the client knows confirmed; always 0, an unknown partition gets
 * RAVLIN_RESP_ERR__UNKNOWN_PARTITION in its entry. A pause lasts until the
 * application resumes the partition, across rebalances. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_pause_partitions(ravlin_t *rk, ravlin_topic_partition_list_t *partitions);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_resume_partitions(ravlin_t *rk, ravlin_topic_partition_list_t *partitions);
/* "NONE", "EAGER" or "COOPERATIVE"; NULL without a group. */
RAVLIN_EXPORT const char *ravlin_rebalance_protocol(ravlin_t *rk);
/* The member id (the caller frees it) or NULL without a group. */
RAVLIN_EXPORT char *ravlin_memberid(const ravlin_t *rk);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_commit(ravlin_t *rk, const ravlin_topic_partition_list_t *offsets, int async);
/* Commits the consumed message's partition at its offset + 1 (ravlin_commit);
 * RAVLIN_RESP_ERR__INVALID_ARG for a message that carries an error. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_commit_message(ravlin_t *rk, const ravlin_message_t *rkmessage, int async);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_commit_queue(
    ravlin_t *rk, const ravlin_topic_partition_list_t *offsets, ravlin_queue_t *rkqu,
    void (*cb)(ravlin_t *rk, ravlin_resp_err_t err, ravlin_topic_partition_list_t *offsets, void *opaque),
    void *opaque);

/* The groups the cluster's brokers coordinate (ravlin_list_groups). */
struct ravlin_group_member_info {
  char *member_id;
  char *client_id;
  char *client_host;
  void *member_metadata; /* NULL when null or empty */
  int member_metadata_size;
  void *member_assignment; /* NULL when null or empty */
  int member_assignment_size;
};
struct ravlin_group_info {
  ravlin_metadata_broker_t broker; /* the broker that answered (id, host, port) */
  char *group;
  ravlin_resp_err_t err;
  char *state;
  char *protocol_type;
  char *protocol;
  struct ravlin_group_member_info *members;
  int member_cnt;
};
struct ravlin_group_list {
  struct ravlin_group_info *groups;
  int group_cnt;
};
/* Lists every group (group NULL) or the named one, asking every broker;
 * timeout_ms -1 waits without limit. RAVLIN_RESP_ERR__PARTIAL with the list
 * when some broker failed or did not answer in time but groups were
 * collected. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_list_groups(ravlin_t *rk, const char *group,
                                                   const struct ravlin_group_list **grplistp, int timeout_ms);
RAVLIN_EXPORT void ravlin_group_list_destroy(const struct ravlin_group_list *grplist);
/* Consumer group states 0 to 5 ("Unknown", "PreparingRebalance",
 * "CompletingRebalance", "Stable", "Dead", "Empty") and types 0 to 2
 * ("Unknown", "Consumer", "Classic"); names compare ignoring case. */
RAVLIN_EXPORT const char *ravlin_consumer_group_state_name(int state);
RAVLIN_EXPORT int ravlin_consumer_group_state_code(const char *name);
RAVLIN_EXPORT const char *ravlin_consumer_group_type_name(int type);
RAVLIN_EXPORT int ravlin_consumer_group_type_code(const char *name);

/* Consumer group metadata: who commits (group, generation, member, instance). */
typedef struct ravlin_consumer_group_metadata_s ravlin_consumer_group_metadata_t;
RAVLIN_EXPORT ravlin_consumer_group_metadata_t *ravlin_consumer_group_metadata_new(const char *group_id);
RAVLIN_EXPORT ravlin_consumer_group_metadata_t *ravlin_consumer_group_metadata(ravlin_t *rk);
RAVLIN_EXPORT ravlin_consumer_group_metadata_t *ravlin_consumer_group_metadata_new_with_genid(
    const char *group_id, int32_t generation_id, const char *member_id, const char *group_instance_id);
RAVLIN_EXPORT const char *ravlin_consumer_group_metadata_group_id(const ravlin_consumer_group_metadata_t *group_metadata);
RAVLIN_EXPORT const char *ravlin_consumer_group_metadata_member_id(const ravlin_consumer_group_metadata_t *group_metadata);
/* NULL for a member without group.instance.id. */
RAVLIN_EXPORT const char *ravlin_consumer_group_metadata_group_instance_id(
    const ravlin_consumer_group_metadata_t *group_metadata);
RAVLIN_EXPORT int32_t ravlin_consumer_group_metadata_generation_id(const ravlin_consumer_group_metadata_t *group_metadata);
RAVLIN_EXPORT ravlin_consumer_group_metadata_t *ravlin_consumer_group_metadata_dup(
    const ravlin_consumer_group_metadata_t *group_metadata);
RAVLIN_EXPORT void ravlin_consumer_group_metadata_destroy(ravlin_consumer_group_metadata_t *group_metadata);
/* The serialised form beginning "CGMDv2:"; *bufferp is the caller's to free(). */
RAVLIN_EXPORT ravlin_error_t *ravlin_consumer_group_metadata_write(const ravlin_consumer_group_metadata_t *group_metadata,
                                                                   void **bufferp, size_t *sizep);
RAVLIN_EXPORT ravlin_error_t *ravlin_consumer_group_metadata_read(ravlin_consumer_group_metadata_t **group_metadatap,
                                                                  const void *buffer, size_t size);
/* The simple consumer: fetching chosen partitions of a topic from chosen
 * offsets (or RAVLIN_OFFSET_*), without a consumer group. */
RAVLIN_EXPORT int ravlin_consume_start(ravlin_topic_t *rkt, int32_t partition, int64_t offset);
RAVLIN_EXPORT int ravlin_consume_start_queue(ravlin_topic_t *rkt, int32_t partition, int64_t offset,
                                             ravlin_queue_t *rkqu);
RAVLIN_EXPORT int ravlin_consume_stop(ravlin_topic_t *rkt, int32_t partition);
RAVLIN_EXPORT ravlin_message_t *ravlin_consume(ravlin_topic_t *rkt, int32_t partition, int timeout_ms);
RAVLIN_EXPORT ravlin_message_t *ravlin_consume_queue(ravlin_queue_t *rkqu, int timeout_ms);
RAVLIN_EXPORT ssize_t ravlin_consume_batch(ravlin_topic_t *rkt, int32_t partition, int timeout_ms,
                                           ravlin_message_t **rkmessages, size_t rkmessages_size);
RAVLIN_EXPORT ssize_t ravlin_consume_batch_queue(ravlin_queue_t *rkqu, int timeout_ms,
                                                 ravlin_message_t **rkmessages, size_t rkmessages_size);
RAVLIN_EXPORT int ravlin_consume_callback(ravlin_topic_t *rkt, int32_t partition, int timeout_ms,
                                          void (*consume_cb)(ravlin_message_t *rkmessage, void *opaque),
                                          void *opaque);
RAVLIN_EXPORT int ravlin_consume_callback_queue(ravlin_queue_t *rkqu, int timeout_ms,
                                                void (*consume_cb)(ravlin_message_t *rkmessage, void *opaque),
                                                void *opaque);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_seek(ravlin_topic_t *rkt, int32_t partition, int64_t offset,
                                            int timeout_ms);
RAVLIN_EXPORT ravlin_error_t *ravlin_seek_partitions(ravlin_t *rk,
                                                     ravlin_topic_partition_list_t *partitions,
                                                     int timeout_ms);
/* Offsets: stores, positions, watermarks. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_offset_store(ravlin_topic_t *rkt, int32_t partition, int64_t offset);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_offsets_store(ravlin_t *rk, ravlin_topic_partition_list_t *offsets);
/* Stores the consumed message's offset + 1 with its leader epoch; NULL, or
 * an error for a message with an error, one not consumed, or a partition not
 * assigned (RAVLIN_RESP_ERR__STATE). */
RAVLIN_EXPORT ravlin_error_t *ravlin_offset_store_message(ravlin_message_t *rkmessage);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_position(ravlin_t *rk, ravlin_topic_partition_list_t *partitions);
/* Fills each entry's offset with the group's committed offset (per-entry
 * errors); RAVLIN_RESP_ERR__INVALID_ARG for no list, __UNKNOWN_GROUP
 * without a group, __TIMED_OUT when the answer does not come in time. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_committed(ravlin_t *rk, ravlin_topic_partition_list_t *partitions,
                                                 int timeout_ms);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_get_watermark_offsets(ravlin_t *rk, const char *topic,
                                                             int32_t partition, int64_t *low,
                                                             int64_t *high);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_query_watermark_offsets(ravlin_t *rk, const char *topic,
                                                               int32_t partition, int64_t *low,
                                                               int64_t *high, int timeout_ms);
/* The offsets of the first records at or after the timestamps (ms) in the entries' offsets. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_offsets_for_times(ravlin_t *rk,
                                                         ravlin_topic_partition_list_t *offsets,
                                                         int timeout_ms);
/* The cluster id (a copy the caller frees) or NULL; the controller id or -1. */
RAVLIN_EXPORT char *ravlin_clusterid(ravlin_t *rk, int timeout_ms);
RAVLIN_EXPORT int32_t ravlin_controllerid(ravlin_t *rk, int timeout_ms);

RAVLIN_EXPORT ravlin_queue_t *ravlin_queue_new(ravlin_t *rk);
RAVLIN_EXPORT void ravlin_queue_destroy(ravlin_queue_t *rkqu);
RAVLIN_EXPORT ravlin_queue_t *ravlin_queue_get_main(ravlin_t *rk);
RAVLIN_EXPORT ravlin_queue_t *ravlin_queue_get_consumer(ravlin_t *rk);
RAVLIN_EXPORT ravlin_queue_t *ravlin_queue_get_partition(ravlin_t *rk, const char *topic,
                                                         int32_t partition);
RAVLIN_EXPORT ravlin_queue_t *ravlin_queue_get_background(ravlin_t *rk);
/* SASL: the queue of SASL callbacks (NULL when the mechanism has none),
 * serving them on the background thread, and new credentials for the
 * connections made from now on. */
RAVLIN_EXPORT ravlin_queue_t *ravlin_queue_get_sasl(ravlin_t *rk);
RAVLIN_EXPORT ravlin_error_t *ravlin_sasl_background_callbacks_enable(ravlin_t *rk);
RAVLIN_EXPORT ravlin_error_t *ravlin_sasl_set_credentials(ravlin_t *rk, const char *username,
                                                          const char *password);
/* OAUTHBEARER: the token the refresh callback obtained (its expiry in
 * milliseconds since the epoch, its principal, extension names and values
 * alternating), or the reason it could not; a failure is retried 10 s later. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_oauthbearer_set_token(ravlin_t *rk, const char *token_value,
                                                             int64_t md_lifetime_ms,
                                                             const char *md_principal_name,
                                                             const char **extensions,
                                                             size_t extension_size, char *errstr,
                                                             size_t errstr_size);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_oauthbearer_set_token_failure(ravlin_t *rk,
                                                                     const char *errstr);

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

/* Topics
 *
 * A topic handle names one topic of the handle; ravlin_topic_new returns the
 * same object for the same name and takes over tconf (also on failure). */
RAVLIN_EXPORT ravlin_topic_t *ravlin_topic_new(ravlin_t *rk, const char *topic,
                                               ravlin_topic_conf_t *tconf);
RAVLIN_EXPORT void ravlin_topic_destroy(ravlin_topic_t *rkt);
RAVLIN_EXPORT const char *ravlin_topic_name(const ravlin_topic_t *rkt);
RAVLIN_EXPORT void *ravlin_topic_opaque(const ravlin_topic_t *rkt);
/* For partitioners: 1 when the partition exists and has a leader broker. */
RAVLIN_EXPORT int ravlin_topic_partition_available(const ravlin_topic_t *rkt, int32_t partition);

/* The built-in partitioners (topic property "partitioner"), usable from a partitioner callback. */
RAVLIN_EXPORT int32_t ravlin_msg_partitioner_random(const ravlin_topic_t *rkt, const void *key,
                                                    size_t keylen, int32_t partition_cnt,
                                                    void *rkt_opaque, void *msg_opaque);
RAVLIN_EXPORT int32_t ravlin_msg_partitioner_consistent(const ravlin_topic_t *rkt, const void *key,
                                                        size_t keylen, int32_t partition_cnt,
                                                        void *rkt_opaque, void *msg_opaque);
RAVLIN_EXPORT int32_t ravlin_msg_partitioner_consistent_random(const ravlin_topic_t *rkt,
                                                               const void *key, size_t keylen,
                                                               int32_t partition_cnt,
                                                               void *rkt_opaque, void *msg_opaque);
RAVLIN_EXPORT int32_t ravlin_msg_partitioner_murmur2(const ravlin_topic_t *rkt, const void *key,
                                                     size_t keylen, int32_t partition_cnt,
                                                     void *rkt_opaque, void *msg_opaque);
RAVLIN_EXPORT int32_t ravlin_msg_partitioner_murmur2_random(const ravlin_topic_t *rkt, const void *key,
                                                            size_t keylen, int32_t partition_cnt,
                                                            void *rkt_opaque, void *msg_opaque);
RAVLIN_EXPORT int32_t ravlin_msg_partitioner_fnv1a(const ravlin_topic_t *rkt, const void *key,
                                                   size_t keylen, int32_t partition_cnt,
                                                   void *rkt_opaque, void *msg_opaque);
RAVLIN_EXPORT int32_t ravlin_msg_partitioner_fnv1a_random(const ravlin_topic_t *rkt, const void *key,
                                                          size_t keylen, int32_t partition_cnt,
                                                          void *rkt_opaque, void *msg_opaque);

/* Partition lists: a set of partitions, each with an offset and an error. */
struct ravlin_topic_partition_s {
  char *topic;
  int32_t partition;
  int64_t offset;
  void *metadata;
  size_t metadata_size;
  void *opaque;
  ravlin_resp_err_t err;
  void *_private; /* library-owned */
};

struct ravlin_topic_partition_list_s {
  int cnt;
  int size;
  ravlin_topic_partition_t *elems;
};

/* One element outside a list: a copy of the topic name, offset 0. */
RAVLIN_EXPORT ravlin_topic_partition_t *ravlin_topic_partition_new(const char *topic, int32_t partition);
RAVLIN_EXPORT void ravlin_topic_partition_destroy(ravlin_topic_partition_t *rktpar);
/* An element's topic name (NULL for one known only by topic id whose
 * partition object is not at hand), its partition, or both. */
RAVLIN_EXPORT const char *ravlin_topic_partition_topic(const ravlin_topic_partition_t *rktpar);
RAVLIN_EXPORT int32_t ravlin_topic_partition_partition(const ravlin_topic_partition_t *rktpar);
RAVLIN_EXPORT void ravlin_topic_partition_get(const ravlin_topic_partition_t *rktpar, const char **name,
                                              int32_t *partition);

RAVLIN_EXPORT ravlin_topic_partition_list_t *ravlin_topic_partition_list_new(int size);
RAVLIN_EXPORT void ravlin_topic_partition_list_destroy(ravlin_topic_partition_list_t *rkparlist);
RAVLIN_EXPORT ravlin_topic_partition_t *ravlin_topic_partition_list_add(
    ravlin_topic_partition_list_t *rktparlist, const char *topic, int32_t partition);
RAVLIN_EXPORT void ravlin_topic_partition_list_add_range(ravlin_topic_partition_list_t *rktparlist,
                                                         const char *topic, int32_t start,
                                                         int32_t stop);
RAVLIN_EXPORT int ravlin_topic_partition_list_del(ravlin_topic_partition_list_t *rktparlist,
                                                  const char *topic, int32_t partition);
RAVLIN_EXPORT int ravlin_topic_partition_list_del_by_idx(ravlin_topic_partition_list_t *rktparlist,
                                                         int idx);
RAVLIN_EXPORT ravlin_topic_partition_list_t *ravlin_topic_partition_list_copy(
    const ravlin_topic_partition_list_t *src);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_topic_partition_list_set_offset(
    ravlin_topic_partition_list_t *rktparlist, const char *topic, int32_t partition, int64_t offset);
RAVLIN_EXPORT ravlin_topic_partition_t *ravlin_topic_partition_list_find(
    const ravlin_topic_partition_list_t *rktparlist, const char *topic, int32_t partition);
/* Sorts in place; cmp NULL: by topic, then partition. */
RAVLIN_EXPORT void ravlin_topic_partition_list_sort(
    ravlin_topic_partition_list_t *rktparlist,
    int (*cmp)(const void *a, const void *b, void *cmp_opaque), void *cmp_opaque);
RAVLIN_EXPORT int32_t ravlin_topic_partition_get_leader_epoch(const ravlin_topic_partition_t *rktpar);
RAVLIN_EXPORT void ravlin_topic_partition_set_leader_epoch(ravlin_topic_partition_t *rktpar,
                                                           int32_t leader_epoch);

/* Producing
 *
 * Message flags of the produce calls: */
#define RAVLIN_MSG_F_FREE 0x1      /* the library frees the payload after delivery */
#define RAVLIN_MSG_F_COPY 0x2      /* the library copies the payload */
#define RAVLIN_MSG_F_BLOCK 0x4     /* wait while the producer queue is full */
#define RAVLIN_MSG_F_PARTITION 0x8 /* ravlin_produce_batch: each message names its partition */

/* Positional produce: 0 when queued; -1 with ravlin_last_error() and errno on failure
 * (the payload then stays the caller's). */
RAVLIN_EXPORT int ravlin_produce(ravlin_topic_t *rkt, int32_t partition, int msgflags, void *payload,
                                 size_t len, const void *key, size_t keylen, void *msg_opaque);

/* Typed arguments of ravlin_producev (each followed by its values) and ravlin_produceva. */
typedef enum {
  RAVLIN_VTYPE_END = 0,       /* ends a ravlin_producev list */
  RAVLIN_VTYPE_TOPIC = 1,     /* const char *topic */
  RAVLIN_VTYPE_RKT = 2,       /* ravlin_topic_t *rkt */
  RAVLIN_VTYPE_PARTITION = 3, /* int32_t partition */
  RAVLIN_VTYPE_VALUE = 4,     /* void *payload, size_t len */
  RAVLIN_VTYPE_KEY = 5,       /* const void *key, size_t len */
  RAVLIN_VTYPE_OPAQUE = 6,    /* void *msg_opaque */
  RAVLIN_VTYPE_MSGFLAGS = 7,  /* int msgflags */
  RAVLIN_VTYPE_TIMESTAMP = 8, /* int64_t timestamp_ms; 0: now */
  RAVLIN_VTYPE_HEADER = 9,    /* const char *name, const void *value, ssize_t size */
  RAVLIN_VTYPE_HEADERS = 10,  /* ravlin_headers_t *hdrs (the message takes it on success) */
} ravlin_vtype_t;

typedef struct ravlin_vu_s {
  ravlin_vtype_t vtype;
  union {
    const char *cstr;
    ravlin_topic_t *rkt;
    int i;
    int32_t i32;
    int64_t i64;
    struct {
      void *ptr;
      size_t size;
    } mem;
    struct {
      const char *name;
      const void *val;
      ssize_t size;
    } header;
    ravlin_headers_t *headers;
    void *ptr;
    char _pad[64];
  } u;
} ravlin_vu_t;

RAVLIN_EXPORT ravlin_resp_err_t ravlin_producev(ravlin_t *rk, ...);
/* NULL when queued, else an error object the caller destroys. */
RAVLIN_EXPORT ravlin_error_t *ravlin_produceva(ravlin_t *rk, const ravlin_vu_t *vus, size_t cnt);
/* Produces cnt messages; returns how many were queued, each element's err tells.
 * With RAVLIN_MSG_F_FREE (and without RAVLIN_MSG_F_COPY) the payload of a
 * refused element is freed by the library when its message was made and then
 * found no partition (the partitioner's or the partition look-up's error of
 * a call with RAVLIN_PARTITION_UA or RAVLIN_MSG_F_PARTITION); the library
 * then sets that element's payload to NULL. The payload of any other refused
 * element (refused before its message was made: the producer's state, the
 * single partition's look-up, the size limit, a full queue) stays the
 * caller's. So: after the call, free the payload of each element whose err is
 * set and whose payload is not NULL. */
RAVLIN_EXPORT int ravlin_produce_batch(ravlin_topic_t *rkt, int32_t partition, int msgflags,
                                       ravlin_message_t *rkmessages, int message_cnt);

/* Waits until every produced message was reported (the reports are served
 * here unless delivered as events); RAVLIN_RESP_ERR__TIMED_OUT when some remain. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_flush(ravlin_t *rk, int timeout_ms);

/* Purge flags. */
#define RAVLIN_PURGE_F_QUEUE 0x1        /* messages not yet sent */
#define RAVLIN_PURGE_F_INFLIGHT 0x2     /* messages sent and not answered */
#define RAVLIN_PURGE_F_NON_BLOCKING 0x4 /* do not wait for the broker threads */

/* Fails the chosen messages with delivery reports RAVLIN_RESP_ERR__PURGE_QUEUE or _INFLIGHT. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_purge(ravlin_t *rk, int purge_flags);
/* Messages queued or in flight plus the events the application has not served. */
RAVLIN_EXPORT int ravlin_outq_len(ravlin_t *rk);

/* Transactions
 *
 * A producer with transactional.id writes its messages, and a consumer
 * group's offsets, in transactions that commit or abort atomically. Each call
 * blocks up to its time-out (ms, -1 infinite) and returns NULL on success or
 * an error object the caller destroys: retriable (call the same function
 * again to resume), txn_requires_abort (call ravlin_abort_transaction) or
 * fatal (the producer must be destroyed). One call at a time. */
RAVLIN_EXPORT ravlin_error_t *ravlin_init_transactions(ravlin_t *rk, int timeout_ms);
RAVLIN_EXPORT ravlin_error_t *ravlin_begin_transaction(ravlin_t *rk);
/* Commits the offsets (entries with an offset of 0 or more) for the group of
 * cgmetadata with the current transaction. */
RAVLIN_EXPORT ravlin_error_t *ravlin_send_offsets_to_transaction(ravlin_t *rk,
                                                                 const ravlin_topic_partition_list_t *offsets,
                                                                 const ravlin_consumer_group_metadata_t *cgmetadata,
                                                                 int timeout_ms);
/* Flushes the outstanding messages, then commits. */
RAVLIN_EXPORT ravlin_error_t *ravlin_commit_transaction(ravlin_t *rk, int timeout_ms);
/* Purges the queued messages, waits for those in flight, then aborts. */
RAVLIN_EXPORT ravlin_error_t *ravlin_abort_transaction(ravlin_t *rk, int timeout_ms);

/* Admin interface
 *
 * Every administrative call copies its arguments, runs on the handle's main
 * thread and delivers exactly one result event on the queue it was given;
 * per-item outcomes are inside the result. The queue must not be NULL.
 */
typedef enum ravlin_admin_op_t {
  RAVLIN_ADMIN_OP_ANY = 0,
  RAVLIN_ADMIN_OP_CREATETOPICS,
  RAVLIN_ADMIN_OP_DELETETOPICS,
  RAVLIN_ADMIN_OP_CREATEPARTITIONS,
  RAVLIN_ADMIN_OP_ALTERCONFIGS,
  RAVLIN_ADMIN_OP_DESCRIBECONFIGS,
  RAVLIN_ADMIN_OP_DELETERECORDS,
  RAVLIN_ADMIN_OP_DELETEGROUPS,
  RAVLIN_ADMIN_OP_DELETECONSUMERGROUPOFFSETS,
  RAVLIN_ADMIN_OP_CREATEACLS,
  RAVLIN_ADMIN_OP_DESCRIBEACLS,
  RAVLIN_ADMIN_OP_DELETEACLS,
  RAVLIN_ADMIN_OP_LISTCONSUMERGROUPS,
  RAVLIN_ADMIN_OP_DESCRIBECONSUMERGROUPS,
  RAVLIN_ADMIN_OP_LISTCONSUMERGROUPOFFSETS,
  RAVLIN_ADMIN_OP_ALTERCONSUMERGROUPOFFSETS,
  RAVLIN_ADMIN_OP_INCREMENTALALTERCONFIGS,
  RAVLIN_ADMIN_OP_DESCRIBEUSERSCRAMCREDENTIALS,
  RAVLIN_ADMIN_OP_ALTERUSERSCRAMCREDENTIALS,
  RAVLIN_ADMIN_OP_DESCRIBETOPICS,
  RAVLIN_ADMIN_OP_DESCRIBECLUSTER,
  RAVLIN_ADMIN_OP_LISTOFFSETS,
  RAVLIN_ADMIN_OP_ELECTLEADERS,
  RAVLIN_ADMIN_OP__CNT
} ravlin_admin_op_t;

typedef enum ravlin_IsolationLevel_t {
  RAVLIN_ISOLATION_LEVEL_READ_UNCOMMITTED = 0,
  RAVLIN_ISOLATION_LEVEL_READ_COMMITTED = 1
} ravlin_IsolationLevel_t;

typedef enum ravlin_consumer_group_state_t {
  RAVLIN_CONSUMER_GROUP_STATE_UNKNOWN = 0,
  RAVLIN_CONSUMER_GROUP_STATE_PREPARING_REBALANCE = 1,
  RAVLIN_CONSUMER_GROUP_STATE_COMPLETING_REBALANCE = 2,
  RAVLIN_CONSUMER_GROUP_STATE_STABLE = 3,
  RAVLIN_CONSUMER_GROUP_STATE_DEAD = 4,
  RAVLIN_CONSUMER_GROUP_STATE_EMPTY = 5,
  RAVLIN_CONSUMER_GROUP_STATE__CNT
} ravlin_consumer_group_state_t;

typedef enum ravlin_consumer_group_type_t {
  RAVLIN_CONSUMER_GROUP_TYPE_UNKNOWN = 0,
  RAVLIN_CONSUMER_GROUP_TYPE_CONSUMER = 1,
  RAVLIN_CONSUMER_GROUP_TYPE_CLASSIC = 2,
  RAVLIN_CONSUMER_GROUP_TYPE__CNT
} ravlin_consumer_group_type_t;

/* Options of one admin call kind; the calls copy them. */
typedef struct ravlin_AdminOptions_s ravlin_AdminOptions_t;
/* NULL for a kind of RAVLIN_ADMIN_OP__CNT or more. */
RAVLIN_EXPORT ravlin_AdminOptions_t *ravlin_AdminOptions_new(ravlin_t *rk, ravlin_admin_op_t for_api);
RAVLIN_EXPORT void ravlin_AdminOptions_destroy(ravlin_AdminOptions_t *options);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_AdminOptions_set_request_timeout(ravlin_AdminOptions_t *options,
                                                                       int timeout_ms, char *errstr,
                                                                       size_t errstr_size);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_AdminOptions_set_operation_timeout(ravlin_AdminOptions_t *options,
                                                                         int timeout_ms, char *errstr,
                                                                         size_t errstr_size);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_AdminOptions_set_validate_only(ravlin_AdminOptions_t *options,
                                                                     int true_or_false, char *errstr,
                                                                     size_t errstr_size);
/* The broker id (0 or more) every request of the call goes to instead of the
 * call's own target; once set it cannot be unset (-1 is refused). */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_AdminOptions_set_broker(ravlin_AdminOptions_t *options,
                                                              int32_t broker_id, char *errstr,
                                                              size_t errstr_size);
RAVLIN_EXPORT ravlin_error_t *ravlin_AdminOptions_set_require_stable_offsets(ravlin_AdminOptions_t *options,
                                                                            int true_or_false);
RAVLIN_EXPORT ravlin_error_t *ravlin_AdminOptions_set_include_authorized_operations(
    ravlin_AdminOptions_t *options, int true_or_false);
RAVLIN_EXPORT ravlin_error_t *ravlin_AdminOptions_set_match_consumer_group_states(
    ravlin_AdminOptions_t *options, const ravlin_consumer_group_state_t *consumer_group_states,
    size_t consumer_group_states_cnt);
RAVLIN_EXPORT ravlin_error_t *ravlin_AdminOptions_set_match_consumer_group_types(
    ravlin_AdminOptions_t *options, const ravlin_consumer_group_type_t *consumer_group_types,
    size_t consumer_group_types_cnt);
RAVLIN_EXPORT ravlin_error_t *ravlin_AdminOptions_set_isolation_level(ravlin_AdminOptions_t *options,
                                                                     ravlin_IsolationLevel_t value);
RAVLIN_EXPORT void ravlin_AdminOptions_set_opaque(ravlin_AdminOptions_t *options, void *ev_opaque);

/* Topics and partitions */
typedef struct ravlin_NewTopic_s ravlin_NewTopic_t;
RAVLIN_EXPORT ravlin_NewTopic_t *ravlin_NewTopic_new(const char *topic, int num_partitions,
                                                   int replication_factor, char *errstr,
                                                   size_t errstr_size);
RAVLIN_EXPORT void ravlin_NewTopic_destroy(ravlin_NewTopic_t *new_topic);
RAVLIN_EXPORT void ravlin_NewTopic_destroy_array(ravlin_NewTopic_t **new_topics, size_t new_topic_cnt);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_NewTopic_set_replica_assignment(ravlin_NewTopic_t *new_topic,
                                                                     int32_t partition,
                                                                     int32_t *broker_ids,
                                                                     size_t broker_id_cnt, char *errstr,
                                                                     size_t errstr_size);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_NewTopic_set_config(ravlin_NewTopic_t *new_topic, const char *name,
                                                         const char *value);
RAVLIN_EXPORT void ravlin_CreateTopics(ravlin_t *rk, ravlin_NewTopic_t **new_topics, size_t new_topic_cnt,
                                       const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu);
RAVLIN_EXPORT const ravlin_topic_result_t **ravlin_CreateTopics_result_topics(
    const ravlin_CreateTopics_result_t *result, size_t *cntp);

typedef struct ravlin_DeleteTopic_s ravlin_DeleteTopic_t;
RAVLIN_EXPORT ravlin_DeleteTopic_t *ravlin_DeleteTopic_new(const char *topic);
RAVLIN_EXPORT void ravlin_DeleteTopic_destroy(ravlin_DeleteTopic_t *del_topic);
RAVLIN_EXPORT void ravlin_DeleteTopic_destroy_array(ravlin_DeleteTopic_t **del_topics, size_t del_topic_cnt);
RAVLIN_EXPORT void ravlin_DeleteTopics(ravlin_t *rk, ravlin_DeleteTopic_t **del_topics, size_t del_topic_cnt,
                                       const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu);
RAVLIN_EXPORT const ravlin_topic_result_t **ravlin_DeleteTopics_result_topics(
    const ravlin_DeleteTopics_result_t *result, size_t *cntp);

typedef struct ravlin_NewPartitions_s ravlin_NewPartitions_t;
RAVLIN_EXPORT ravlin_NewPartitions_t *ravlin_NewPartitions_new(const char *topic, size_t new_total_cnt,
                                                             char *errstr, size_t errstr_size);
RAVLIN_EXPORT void ravlin_NewPartitions_destroy(ravlin_NewPartitions_t *new_parts);
RAVLIN_EXPORT void ravlin_NewPartitions_destroy_array(ravlin_NewPartitions_t **new_parts,
                                                      size_t new_parts_cnt);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_NewPartitions_set_replica_assignment(
    ravlin_NewPartitions_t *new_parts, int32_t new_partition_idx, int32_t *broker_ids,
    size_t broker_id_cnt, char *errstr, size_t errstr_size);
RAVLIN_EXPORT void ravlin_CreatePartitions(ravlin_t *rk, ravlin_NewPartitions_t **new_parts,
                                           size_t new_parts_cnt, const ravlin_AdminOptions_t *options,
                                           ravlin_queue_t *rkqu);
RAVLIN_EXPORT const ravlin_topic_result_t **ravlin_CreatePartitions_result_topics(
    const ravlin_CreatePartitions_result_t *result, size_t *cntp);

/* Configuration resources */
typedef enum ravlin_ResourceType_t {
  RAVLIN_RESOURCE_UNKNOWN = 0,
  RAVLIN_RESOURCE_ANY,
  RAVLIN_RESOURCE_TOPIC,
  RAVLIN_RESOURCE_GROUP,
  RAVLIN_RESOURCE_BROKER,
  RAVLIN_RESOURCE_TRANSACTIONAL_ID,
  RAVLIN_RESOURCE__CNT
} ravlin_ResourceType_t;
typedef enum ravlin_ResourcePatternType_t {
  RAVLIN_RESOURCE_PATTERN_UNKNOWN = 0,
  RAVLIN_RESOURCE_PATTERN_ANY,
  RAVLIN_RESOURCE_PATTERN_MATCH,
  RAVLIN_RESOURCE_PATTERN_LITERAL,
  RAVLIN_RESOURCE_PATTERN_PREFIXED,
  RAVLIN_RESOURCE_PATTERN_TYPE__CNT
} ravlin_ResourcePatternType_t;
typedef enum ravlin_ConfigSource_t {
  RAVLIN_CONFIG_SOURCE_UNKNOWN_CONFIG = 0,
  RAVLIN_CONFIG_SOURCE_DYNAMIC_TOPIC_CONFIG,
  RAVLIN_CONFIG_SOURCE_DYNAMIC_BROKER_CONFIG,
  RAVLIN_CONFIG_SOURCE_DYNAMIC_DEFAULT_BROKER_CONFIG,
  RAVLIN_CONFIG_SOURCE_STATIC_BROKER_CONFIG,
  RAVLIN_CONFIG_SOURCE_DEFAULT_CONFIG,
  RAVLIN_CONFIG_SOURCE__CNT
} ravlin_ConfigSource_t;
typedef enum ravlin_AlterConfigOpType_t {
  RAVLIN_ALTER_CONFIG_OP_TYPE_SET = 0,
  RAVLIN_ALTER_CONFIG_OP_TYPE_DELETE,
  RAVLIN_ALTER_CONFIG_OP_TYPE_APPEND,
  RAVLIN_ALTER_CONFIG_OP_TYPE_SUBTRACT,
  RAVLIN_ALTER_CONFIG_OP_TYPE__CNT
} ravlin_AlterConfigOpType_t;
RAVLIN_EXPORT const char *ravlin_ResourceType_name(ravlin_ResourceType_t restype);
RAVLIN_EXPORT const char *ravlin_ResourcePatternType_name(ravlin_ResourcePatternType_t resource_pattern_type);
RAVLIN_EXPORT const char *ravlin_ConfigSource_name(ravlin_ConfigSource_t confsource);

typedef struct ravlin_ConfigEntry_s ravlin_ConfigEntry_t;
RAVLIN_EXPORT const char *ravlin_ConfigEntry_name(const ravlin_ConfigEntry_t *entry);
RAVLIN_EXPORT const char *ravlin_ConfigEntry_value(const ravlin_ConfigEntry_t *entry);
RAVLIN_EXPORT ravlin_ConfigSource_t ravlin_ConfigEntry_source(const ravlin_ConfigEntry_t *entry);
RAVLIN_EXPORT int ravlin_ConfigEntry_is_read_only(const ravlin_ConfigEntry_t *entry);
RAVLIN_EXPORT int ravlin_ConfigEntry_is_default(const ravlin_ConfigEntry_t *entry);
RAVLIN_EXPORT int ravlin_ConfigEntry_is_sensitive(const ravlin_ConfigEntry_t *entry);
RAVLIN_EXPORT int ravlin_ConfigEntry_is_synonym(const ravlin_ConfigEntry_t *entry);
RAVLIN_EXPORT const ravlin_ConfigEntry_t **ravlin_ConfigEntry_synonyms(const ravlin_ConfigEntry_t *entry,
                                                                     size_t *cntp);

typedef struct ravlin_ConfigResource_s ravlin_ConfigResource_t;
RAVLIN_EXPORT ravlin_ConfigResource_t *ravlin_ConfigResource_new(ravlin_ResourceType_t restype,
                                                               const char *resname);
RAVLIN_EXPORT void ravlin_ConfigResource_destroy(ravlin_ConfigResource_t *config);
RAVLIN_EXPORT void ravlin_ConfigResource_destroy_array(ravlin_ConfigResource_t **config, size_t config_cnt);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_ConfigResource_set_config(ravlin_ConfigResource_t *config,
                                                               const char *name, const char *value);
RAVLIN_EXPORT ravlin_error_t *ravlin_ConfigResource_add_incremental_config(ravlin_ConfigResource_t *config,
                                                                         const char *name,
                                                                         ravlin_AlterConfigOpType_t op_type,
                                                                         const char *value);
RAVLIN_EXPORT const ravlin_ConfigEntry_t **ravlin_ConfigResource_configs(const ravlin_ConfigResource_t *config,
                                                                       size_t *cntp);
RAVLIN_EXPORT ravlin_ResourceType_t ravlin_ConfigResource_type(const ravlin_ConfigResource_t *config);
RAVLIN_EXPORT const char *ravlin_ConfigResource_name(const ravlin_ConfigResource_t *config);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_ConfigResource_error(const ravlin_ConfigResource_t *config);
RAVLIN_EXPORT const char *ravlin_ConfigResource_error_string(const ravlin_ConfigResource_t *config);

RAVLIN_EXPORT void ravlin_AlterConfigs(ravlin_t *rk, ravlin_ConfigResource_t **configs, size_t config_cnt,
                                       const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu);
RAVLIN_EXPORT void ravlin_IncrementalAlterConfigs(ravlin_t *rk, ravlin_ConfigResource_t **configs,
                                                  size_t config_cnt, const ravlin_AdminOptions_t *options,
                                                  ravlin_queue_t *rkqu);
RAVLIN_EXPORT void ravlin_DescribeConfigs(ravlin_t *rk, ravlin_ConfigResource_t **configs, size_t config_cnt,
                                          const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu);
RAVLIN_EXPORT const ravlin_ConfigResource_t **ravlin_AlterConfigs_result_resources(
    const ravlin_AlterConfigs_result_t *result, size_t *cntp);
RAVLIN_EXPORT const ravlin_ConfigResource_t **ravlin_IncrementalAlterConfigs_result_resources(
    const ravlin_IncrementalAlterConfigs_result_t *result, size_t *cntp);
RAVLIN_EXPORT const ravlin_ConfigResource_t **ravlin_DescribeConfigs_result_resources(
    const ravlin_DescribeConfigs_result_t *result, size_t *cntp);

/* ACL operations (also the authorized operations of descriptions) */
typedef enum ravlin_AclOperation_t {
  RAVLIN_ACL_OPERATION_UNKNOWN = 0,
  RAVLIN_ACL_OPERATION_ANY,
  RAVLIN_ACL_OPERATION_ALL,
  RAVLIN_ACL_OPERATION_READ,
  RAVLIN_ACL_OPERATION_WRITE,
  RAVLIN_ACL_OPERATION_CREATE,
  RAVLIN_ACL_OPERATION_DELETE,
  RAVLIN_ACL_OPERATION_ALTER,
  RAVLIN_ACL_OPERATION_DESCRIBE,
  RAVLIN_ACL_OPERATION_CLUSTER_ACTION,
  RAVLIN_ACL_OPERATION_DESCRIBE_CONFIGS,
  RAVLIN_ACL_OPERATION_ALTER_CONFIGS,
  RAVLIN_ACL_OPERATION_IDEMPOTENT_WRITE,
  RAVLIN_ACL_OPERATION__CNT
} ravlin_AclOperation_t;
RAVLIN_EXPORT const char *ravlin_AclOperation_name(ravlin_AclOperation_t acl_operation);

/* Topic and cluster descriptions */
typedef struct ravlin_Uuid_s ravlin_Uuid_t;
RAVLIN_EXPORT ravlin_Uuid_t *ravlin_Uuid_new(int64_t most_significant_bits, int64_t least_significant_bits);
/* A new id with the same halves (and the text, when already made). */
RAVLIN_EXPORT ravlin_Uuid_t *ravlin_Uuid_copy(const ravlin_Uuid_t *uuid);
RAVLIN_EXPORT void ravlin_Uuid_destroy(ravlin_Uuid_t *uuid);
/* The 22-character base64 text, made on first use and kept in the id; NULL
 * when it cannot be made. */
RAVLIN_EXPORT const char *ravlin_Uuid_base64str(const ravlin_Uuid_t *uuid);
RAVLIN_EXPORT int64_t ravlin_Uuid_most_significant_bits(const ravlin_Uuid_t *uuid);
RAVLIN_EXPORT int64_t ravlin_Uuid_least_significant_bits(const ravlin_Uuid_t *uuid);
typedef struct ravlin_TopicCollection_s ravlin_TopicCollection_t;
RAVLIN_EXPORT ravlin_TopicCollection_t *ravlin_TopicCollection_of_topic_names(const char **topics,
                                                                            size_t topics_cnt);
RAVLIN_EXPORT void ravlin_TopicCollection_destroy(ravlin_TopicCollection_t *topics);
typedef struct ravlin_TopicPartitionInfo_s ravlin_TopicPartitionInfo_t;
typedef struct ravlin_TopicDescription_s ravlin_TopicDescription_t;
RAVLIN_EXPORT void ravlin_DescribeTopics(ravlin_t *rk, const ravlin_TopicCollection_t *topics,
                                         const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu);
RAVLIN_EXPORT const ravlin_TopicDescription_t **ravlin_DescribeTopics_result_topics(
    const ravlin_DescribeTopics_result_t *result, size_t *cntp);
RAVLIN_EXPORT const char *ravlin_TopicDescription_name(const ravlin_TopicDescription_t *topicdesc);
RAVLIN_EXPORT const ravlin_Uuid_t *ravlin_TopicDescription_topic_id(const ravlin_TopicDescription_t *topicdesc);
RAVLIN_EXPORT int ravlin_TopicDescription_is_internal(const ravlin_TopicDescription_t *topicdesc);
RAVLIN_EXPORT const ravlin_error_t *ravlin_TopicDescription_error(const ravlin_TopicDescription_t *topicdesc);
RAVLIN_EXPORT const ravlin_TopicPartitionInfo_t **ravlin_TopicDescription_partitions(
    const ravlin_TopicDescription_t *topicdesc, size_t *cntp);
RAVLIN_EXPORT const ravlin_AclOperation_t *ravlin_TopicDescription_authorized_operations(
    const ravlin_TopicDescription_t *topicdesc, size_t *cntp);
RAVLIN_EXPORT int ravlin_TopicPartitionInfo_partition(const ravlin_TopicPartitionInfo_t *partition);
RAVLIN_EXPORT const ravlin_Node_t *ravlin_TopicPartitionInfo_leader(const ravlin_TopicPartitionInfo_t *partition);
RAVLIN_EXPORT const ravlin_Node_t **ravlin_TopicPartitionInfo_isr(const ravlin_TopicPartitionInfo_t *partition,
                                                                 size_t *cntp);
RAVLIN_EXPORT const ravlin_Node_t **ravlin_TopicPartitionInfo_replicas(const ravlin_TopicPartitionInfo_t *partition,
                                                                      size_t *cntp);
RAVLIN_EXPORT void ravlin_DescribeCluster(ravlin_t *rk, const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu);
RAVLIN_EXPORT const ravlin_Node_t **ravlin_DescribeCluster_result_nodes(const ravlin_DescribeCluster_result_t *result,
                                                                       size_t *cntp);
RAVLIN_EXPORT const ravlin_AclOperation_t *ravlin_DescribeCluster_result_authorized_operations(
    const ravlin_DescribeCluster_result_t *result, size_t *cntp);
/* NULL when the broker sent no cluster id. */
RAVLIN_EXPORT const char *ravlin_DescribeCluster_result_cluster_id(const ravlin_DescribeCluster_result_t *result);
RAVLIN_EXPORT const ravlin_Node_t *ravlin_DescribeCluster_result_controller(
    const ravlin_DescribeCluster_result_t *result);

/* ACL bindings (a binding, or as a filter with ANY values and NULL texts) */
typedef enum ravlin_AclPermissionType_t {
  RAVLIN_ACL_PERMISSION_TYPE_UNKNOWN = 0,
  RAVLIN_ACL_PERMISSION_TYPE_ANY,
  RAVLIN_ACL_PERMISSION_TYPE_DENY,
  RAVLIN_ACL_PERMISSION_TYPE_ALLOW,
  RAVLIN_ACL_PERMISSION_TYPE__CNT
} ravlin_AclPermissionType_t;
RAVLIN_EXPORT const char *ravlin_AclPermissionType_name(ravlin_AclPermissionType_t acl_permission_type);
typedef struct ravlin_AclBinding_s ravlin_AclBinding_t;
typedef ravlin_AclBinding_t ravlin_AclBindingFilter_t;
RAVLIN_EXPORT ravlin_AclBinding_t *ravlin_AclBinding_new(ravlin_ResourceType_t restype, const char *name,
                                                       ravlin_ResourcePatternType_t resource_pattern_type,
                                                       const char *principal, const char *host,
                                                       ravlin_AclOperation_t operation,
                                                       ravlin_AclPermissionType_t permission_type, char *errstr,
                                                       size_t errstr_size);
RAVLIN_EXPORT ravlin_AclBindingFilter_t *ravlin_AclBindingFilter_new(
    ravlin_ResourceType_t restype, const char *name, ravlin_ResourcePatternType_t resource_pattern_type,
    const char *principal, const char *host, ravlin_AclOperation_t operation,
    ravlin_AclPermissionType_t permission_type, char *errstr, size_t errstr_size);
RAVLIN_EXPORT ravlin_ResourceType_t ravlin_AclBinding_restype(const ravlin_AclBinding_t *acl);
RAVLIN_EXPORT const char *ravlin_AclBinding_name(const ravlin_AclBinding_t *acl);
RAVLIN_EXPORT const char *ravlin_AclBinding_principal(const ravlin_AclBinding_t *acl);
RAVLIN_EXPORT const char *ravlin_AclBinding_host(const ravlin_AclBinding_t *acl);
RAVLIN_EXPORT ravlin_AclOperation_t ravlin_AclBinding_operation(const ravlin_AclBinding_t *acl);
RAVLIN_EXPORT ravlin_AclPermissionType_t ravlin_AclBinding_permission_type(const ravlin_AclBinding_t *acl);
RAVLIN_EXPORT ravlin_ResourcePatternType_t ravlin_AclBinding_resource_pattern_type(const ravlin_AclBinding_t *acl);
RAVLIN_EXPORT const ravlin_error_t *ravlin_AclBinding_error(const ravlin_AclBinding_t *acl);
RAVLIN_EXPORT void ravlin_AclBinding_destroy(ravlin_AclBinding_t *acl_binding);
RAVLIN_EXPORT void ravlin_AclBinding_destroy_array(ravlin_AclBinding_t **acl_bindings, size_t acl_bindings_cnt);
RAVLIN_EXPORT void ravlin_CreateAcls(ravlin_t *rk, ravlin_AclBinding_t **new_acls, size_t new_acls_cnt,
                                     const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu);
RAVLIN_EXPORT const ravlin_acl_result_t **ravlin_CreateAcls_result_acls(const ravlin_CreateAcls_result_t *result,
                                                                       size_t *cntp);
RAVLIN_EXPORT void ravlin_DescribeAcls(ravlin_t *rk, ravlin_AclBindingFilter_t *acl_filter,
                                       const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu);
RAVLIN_EXPORT const ravlin_AclBinding_t **ravlin_DescribeAcls_result_acls(const ravlin_DescribeAcls_result_t *result,
                                                                         size_t *cntp);
typedef struct ravlin_DeleteAcls_result_response_s ravlin_DeleteAcls_result_response_t;
RAVLIN_EXPORT void ravlin_DeleteAcls(ravlin_t *rk, ravlin_AclBindingFilter_t **del_acls, size_t del_acls_cnt,
                                     const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu);
RAVLIN_EXPORT const ravlin_DeleteAcls_result_response_t **ravlin_DeleteAcls_result_responses(
    const ravlin_DeleteAcls_result_t *result, size_t *cntp);
RAVLIN_EXPORT const ravlin_error_t *ravlin_DeleteAcls_result_response_error(
    const ravlin_DeleteAcls_result_response_t *result_response);
RAVLIN_EXPORT const ravlin_AclBinding_t **ravlin_DeleteAcls_result_response_matching_acls(
    const ravlin_DeleteAcls_result_response_t *result_response, size_t *matching_acls_cntp);

/* Leader election */
typedef enum ravlin_ElectionType_t {
  RAVLIN_ELECTION_TYPE_PREFERRED = 0,
  RAVLIN_ELECTION_TYPE_UNCLEAN = 1
} ravlin_ElectionType_t;
/* One partition's outcome: the partition and an error object (code 0 on success). */
typedef struct ravlin_topic_partition_result_s ravlin_topic_partition_result_t;
RAVLIN_EXPORT const ravlin_topic_partition_t *ravlin_topic_partition_result_partition(
    const ravlin_topic_partition_result_t *result);
RAVLIN_EXPORT const ravlin_error_t *ravlin_topic_partition_result_error(const ravlin_topic_partition_result_t *result);
typedef struct ravlin_ElectLeaders_s ravlin_ElectLeaders_t;
/* partitions NULL: every partition of the cluster. */
RAVLIN_EXPORT ravlin_ElectLeaders_t *ravlin_ElectLeaders_new(ravlin_ElectionType_t election_type,
                                                           ravlin_topic_partition_list_t *partitions);
RAVLIN_EXPORT void ravlin_ElectLeaders_destroy(ravlin_ElectLeaders_t *elect_leaders);
RAVLIN_EXPORT void ravlin_ElectLeaders(ravlin_t *rk, ravlin_ElectLeaders_t *elect_leaders,
                                       const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu);
RAVLIN_EXPORT const ravlin_topic_partition_result_t **ravlin_ElectLeaders_result_partitions(
    const ravlin_ElectLeaders_result_t *result, size_t *cntp);

/* Interceptors and plug-ins
 *
 * Interceptors are functions of outside code that the library calls at fixed
 * points: configuration changes and copies, handle creation and destruction,
 * every produced, acknowledged and consumed message, offset commits, requests
 * and responses, thread starts and exits, broker state changes. Each is
 * registered under an interceptor name with an opaque that every call passes
 * back; a function already registered under the same name is refused with
 * RAVLIN_RESP_ERR__CONFLICT. A nonzero result of a hook is logged and the
 * other interceptors still run. Hooks may run in several threads at once.
 *
 * Plug-ins are shared libraries named in "plugin.library.paths" (";"
 * separated); loading one calls its exported conf_init, which usually
 * registers interceptors on the configuration.
 */
typedef enum ravlin_thread_type_t {
  RAVLIN_THREAD_MAIN = 0,
  RAVLIN_THREAD_BACKGROUND = 1,
  RAVLIN_THREAD_BROKER = 2
} ravlin_thread_type_t;

typedef ravlin_conf_res_t(ravlin_interceptor_f_on_conf_set_t)(ravlin_conf_t *conf, const char *name,
                                                              const char *val, char *errstr,
                                                              size_t errstr_size, void *ic_opaque);
typedef ravlin_resp_err_t(ravlin_interceptor_f_on_conf_dup_t)(ravlin_conf_t *new_conf,
                                                              const ravlin_conf_t *old_conf,
                                                              size_t filter_cnt, const char **filter,
                                                              void *ic_opaque);
typedef ravlin_resp_err_t(ravlin_interceptor_f_on_conf_destroy_t)(void *ic_opaque);
typedef ravlin_resp_err_t(ravlin_interceptor_f_on_new_t)(ravlin_t *rk, const ravlin_conf_t *conf,
                                                         void *ic_opaque, char *errstr,
                                                         size_t errstr_size);
typedef ravlin_resp_err_t(ravlin_interceptor_f_on_destroy_t)(ravlin_t *rk, void *ic_opaque);
typedef ravlin_resp_err_t(ravlin_interceptor_f_on_send_t)(ravlin_t *rk, ravlin_message_t *rkmessage,
                                                          void *ic_opaque);
typedef ravlin_resp_err_t(ravlin_interceptor_f_on_acknowledgement_t)(ravlin_t *rk,
                                                                     ravlin_message_t *rkmessage,
                                                                     void *ic_opaque);
typedef ravlin_resp_err_t(ravlin_interceptor_f_on_consume_t)(ravlin_t *rk, ravlin_message_t *rkmessage,
                                                             void *ic_opaque);
typedef ravlin_resp_err_t(ravlin_interceptor_f_on_commit_t)(ravlin_t *rk,
                                                            const ravlin_topic_partition_list_t *offsets,
                                                            ravlin_resp_err_t err, void *ic_opaque);
typedef ravlin_resp_err_t(ravlin_interceptor_f_on_request_sent_t)(ravlin_t *rk, int sockfd,
                                                                  const char *brokername,
                                                                  int32_t brokerid, int16_t ApiKey,
                                                                  int16_t ApiVersion, int32_t CorrId,
                                                                  size_t size, void *ic_opaque);
/* rtt in microseconds; -1 (with ApiKey and ApiVersion -1) for a response nothing waited for. */
typedef ravlin_resp_err_t(ravlin_interceptor_f_on_response_received_t)(
    ravlin_t *rk, int sockfd, const char *brokername, int32_t brokerid, int16_t ApiKey, int16_t ApiVersion,
    int32_t CorrId, size_t size, int64_t rtt, ravlin_resp_err_t err, void *ic_opaque);
typedef ravlin_resp_err_t(ravlin_interceptor_f_on_thread_start_t)(ravlin_t *rk,
                                                                  ravlin_thread_type_t thread_type,
                                                                  const char *thread_name,
                                                                  void *ic_opaque);
typedef ravlin_resp_err_t(ravlin_interceptor_f_on_thread_exit_t)(ravlin_t *rk,
                                                                 ravlin_thread_type_t thread_type,
                                                                 const char *thread_name,
                                                                 void *ic_opaque);
typedef ravlin_resp_err_t(ravlin_interceptor_f_on_broker_state_change_t)(
    ravlin_t *rk, int32_t broker_id, const char *secproto, const char *name, int port, const char *state,
    void *ic_opaque);
/* The entry point a plug-in exports as "conf_init"; 0 on success, else errstr says why. */
typedef ravlin_resp_err_t(ravlin_plugin_f_conf_init_t)(ravlin_conf_t *conf, void **plug_opaquep,
                                                       char *errstr, size_t errstr_size);

/* On a configuration. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_conf_interceptor_add_on_conf_set(
    ravlin_conf_t *conf, const char *ic_name, ravlin_interceptor_f_on_conf_set_t *on_conf_set, void *ic_opaque);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_conf_interceptor_add_on_conf_dup(
    ravlin_conf_t *conf, const char *ic_name, ravlin_interceptor_f_on_conf_dup_t *on_conf_dup, void *ic_opaque);
/* A second registration of the same function and name is accepted here. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_conf_interceptor_add_on_conf_destroy(
    ravlin_conf_t *conf, const char *ic_name, ravlin_interceptor_f_on_conf_destroy_t *on_conf_destroy,
    void *ic_opaque);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_conf_interceptor_add_on_new(ravlin_conf_t *conf, const char *ic_name,
                                                                   ravlin_interceptor_f_on_new_t *on_new,
                                                                   void *ic_opaque);
/* On a handle, only from an on_new interceptor while the handle is created. */
RAVLIN_EXPORT ravlin_resp_err_t ravlin_interceptor_add_on_destroy(ravlin_t *rk, const char *ic_name,
                                                                  ravlin_interceptor_f_on_destroy_t *on_destroy,
                                                                  void *ic_opaque);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_interceptor_add_on_send(ravlin_t *rk, const char *ic_name,
                                                               ravlin_interceptor_f_on_send_t *on_send,
                                                               void *ic_opaque);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_interceptor_add_on_acknowledgement(
    ravlin_t *rk, const char *ic_name, ravlin_interceptor_f_on_acknowledgement_t *on_acknowledgement,
    void *ic_opaque);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_interceptor_add_on_consume(ravlin_t *rk, const char *ic_name,
                                                                  ravlin_interceptor_f_on_consume_t *on_consume,
                                                                  void *ic_opaque);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_interceptor_add_on_commit(ravlin_t *rk, const char *ic_name,
                                                                 ravlin_interceptor_f_on_commit_t *on_commit,
                                                                 void *ic_opaque);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_interceptor_add_on_request_sent(
    ravlin_t *rk, const char *ic_name, ravlin_interceptor_f_on_request_sent_t *on_request_sent, void *ic_opaque);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_interceptor_add_on_response_received(
    ravlin_t *rk, const char *ic_name, ravlin_interceptor_f_on_response_received_t *on_response_received,
    void *ic_opaque);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_interceptor_add_on_thread_start(
    ravlin_t *rk, const char *ic_name, ravlin_interceptor_f_on_thread_start_t *on_thread_start, void *ic_opaque);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_interceptor_add_on_thread_exit(
    ravlin_t *rk, const char *ic_name, ravlin_interceptor_f_on_thread_exit_t *on_thread_exit, void *ic_opaque);
RAVLIN_EXPORT ravlin_resp_err_t ravlin_interceptor_add_on_broker_state_change(
    ravlin_t *rk, const char *ic_name, ravlin_interceptor_f_on_broker_state_change_t *on_broker_state_change,
    void *ic_opaque);

/* Group results (DeleteGroups, the group offset calls): the group, its
 * partitions (NULL when the call has none) and its error (NULL on success). */
typedef struct ravlin_group_result_s ravlin_group_result_t;
RAVLIN_EXPORT const char *ravlin_group_result_name(const ravlin_group_result_t *groupres);
RAVLIN_EXPORT const ravlin_error_t *ravlin_group_result_error(const ravlin_group_result_t *groupres);
RAVLIN_EXPORT const ravlin_topic_partition_list_t *ravlin_group_result_partitions(
    const ravlin_group_result_t *groupres);

/* Consumer groups: listings (every broker asked), descriptions (each
 * group's coordinator asked); results keep the order of the groups asked for. */
typedef struct ravlin_ConsumerGroupListing_s ravlin_ConsumerGroupListing_t;
typedef struct ravlin_ListConsumerGroupsResult_s ravlin_ListConsumerGroupsResult_t;
RAVLIN_EXPORT void ravlin_ListConsumerGroups(ravlin_t *rk, const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu);
RAVLIN_EXPORT const ravlin_ConsumerGroupListing_t **ravlin_ListConsumerGroups_result_valid(
    const ravlin_ListConsumerGroups_result_t *result, size_t *cntp);
/* One error per broker that failed; NULL and 0 when none did. */
RAVLIN_EXPORT const ravlin_error_t **ravlin_ListConsumerGroups_result_errors(
    const ravlin_ListConsumerGroups_result_t *result, size_t *cntp);
RAVLIN_EXPORT const char *ravlin_ConsumerGroupListing_group_id(const ravlin_ConsumerGroupListing_t *grplist);
RAVLIN_EXPORT int ravlin_ConsumerGroupListing_is_simple_consumer_group(const ravlin_ConsumerGroupListing_t *grplist);
RAVLIN_EXPORT ravlin_consumer_group_state_t ravlin_ConsumerGroupListing_state(
    const ravlin_ConsumerGroupListing_t *grplist);
RAVLIN_EXPORT ravlin_consumer_group_type_t ravlin_ConsumerGroupListing_type(const ravlin_ConsumerGroupListing_t *grplist);

typedef struct ravlin_ConsumerGroupDescription_s ravlin_ConsumerGroupDescription_t;
typedef struct ravlin_MemberDescription_s ravlin_MemberDescription_t;
typedef struct ravlin_MemberAssignment_s ravlin_MemberAssignment_t;
RAVLIN_EXPORT void ravlin_DescribeConsumerGroups(ravlin_t *rk, const char **groups, size_t groups_cnt,
                                                 const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu);
RAVLIN_EXPORT const ravlin_ConsumerGroupDescription_t **ravlin_DescribeConsumerGroups_result_groups(
    const ravlin_DescribeConsumerGroups_result_t *result, size_t *cntp);
RAVLIN_EXPORT const char *ravlin_ConsumerGroupDescription_group_id(const ravlin_ConsumerGroupDescription_t *grpdesc);
RAVLIN_EXPORT const ravlin_error_t *ravlin_ConsumerGroupDescription_error(
    const ravlin_ConsumerGroupDescription_t *grpdesc);
RAVLIN_EXPORT int ravlin_ConsumerGroupDescription_is_simple_consumer_group(
    const ravlin_ConsumerGroupDescription_t *grpdesc);
RAVLIN_EXPORT const char *ravlin_ConsumerGroupDescription_partition_assignor(
    const ravlin_ConsumerGroupDescription_t *grpdesc);
RAVLIN_EXPORT ravlin_consumer_group_state_t ravlin_ConsumerGroupDescription_state(
    const ravlin_ConsumerGroupDescription_t *grpdesc);
RAVLIN_EXPORT const ravlin_Node_t *ravlin_ConsumerGroupDescription_coordinator(
    const ravlin_ConsumerGroupDescription_t *grpdesc);
RAVLIN_EXPORT size_t ravlin_ConsumerGroupDescription_member_count(const ravlin_ConsumerGroupDescription_t *grpdesc);
/* NULL past the last member. */
RAVLIN_EXPORT const ravlin_MemberDescription_t *ravlin_ConsumerGroupDescription_member(
    const ravlin_ConsumerGroupDescription_t *grpdesc, size_t idx);
/* NULL and 0 when the broker was not asked for them. */
RAVLIN_EXPORT const ravlin_AclOperation_t *ravlin_ConsumerGroupDescription_authorized_operations(
    const ravlin_ConsumerGroupDescription_t *grpdesc, size_t *cntp);
RAVLIN_EXPORT const char *ravlin_MemberDescription_client_id(const ravlin_MemberDescription_t *member);
RAVLIN_EXPORT const char *ravlin_MemberDescription_consumer_id(const ravlin_MemberDescription_t *member);
RAVLIN_EXPORT const char *ravlin_MemberDescription_group_instance_id(const ravlin_MemberDescription_t *member);
RAVLIN_EXPORT const char *ravlin_MemberDescription_host(const ravlin_MemberDescription_t *member);
RAVLIN_EXPORT const ravlin_MemberAssignment_t *ravlin_MemberDescription_assignment(
    const ravlin_MemberDescription_t *member);
/* Never NULL: empty when the member has no assignment. */
RAVLIN_EXPORT const ravlin_topic_partition_list_t *ravlin_MemberAssignment_partitions(
    const ravlin_MemberAssignment_t *assignment);

typedef struct ravlin_DeleteGroup_s ravlin_DeleteGroup_t;
/* NULL for a NULL group. */
RAVLIN_EXPORT ravlin_DeleteGroup_t *ravlin_DeleteGroup_new(const char *group);
RAVLIN_EXPORT void ravlin_DeleteGroup_destroy(ravlin_DeleteGroup_t *del_group);
RAVLIN_EXPORT void ravlin_DeleteGroup_destroy_array(ravlin_DeleteGroup_t **del_groups, size_t del_group_cnt);
RAVLIN_EXPORT void ravlin_DeleteGroups(ravlin_t *rk, ravlin_DeleteGroup_t **del_groups, size_t del_group_cnt,
                                       const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu);
RAVLIN_EXPORT const ravlin_group_result_t **ravlin_DeleteGroups_result_groups(
    const ravlin_DeleteGroups_result_t *result, size_t *cntp);

/* Committed offsets of one group. The constructors copy their arguments and
 * return NULL for a NULL group or (where it is required) a NULL list. */
typedef struct ravlin_DeleteConsumerGroupOffsets_s ravlin_DeleteConsumerGroupOffsets_t;
RAVLIN_EXPORT ravlin_DeleteConsumerGroupOffsets_t *ravlin_DeleteConsumerGroupOffsets_new(
    const char *group, const ravlin_topic_partition_list_t *partitions);
RAVLIN_EXPORT void ravlin_DeleteConsumerGroupOffsets_destroy(ravlin_DeleteConsumerGroupOffsets_t *del_grpoffsets);
RAVLIN_EXPORT void ravlin_DeleteConsumerGroupOffsets_destroy_array(ravlin_DeleteConsumerGroupOffsets_t **del_grpoffsets,
                                                                   size_t del_grpoffset_cnt);
RAVLIN_EXPORT void ravlin_DeleteConsumerGroupOffsets(ravlin_t *rk, ravlin_DeleteConsumerGroupOffsets_t **del_grpoffsets,
                                                     size_t del_grpoffsets_cnt, const ravlin_AdminOptions_t *options,
                                                     ravlin_queue_t *rkqu);
RAVLIN_EXPORT const ravlin_group_result_t **ravlin_DeleteConsumerGroupOffsets_result_groups(
    const ravlin_DeleteConsumerGroupOffsets_result_t *result, size_t *cntp);
typedef struct ravlin_AlterConsumerGroupOffsets_s ravlin_AlterConsumerGroupOffsets_t;
RAVLIN_EXPORT ravlin_AlterConsumerGroupOffsets_t *ravlin_AlterConsumerGroupOffsets_new(
    const char *group_id, const ravlin_topic_partition_list_t *partitions);
RAVLIN_EXPORT void ravlin_AlterConsumerGroupOffsets_destroy(ravlin_AlterConsumerGroupOffsets_t *alter_grpoffsets);
RAVLIN_EXPORT void ravlin_AlterConsumerGroupOffsets_destroy_array(ravlin_AlterConsumerGroupOffsets_t **alter_grpoffsets,
                                                                  size_t alter_grpoffset_cnt);
RAVLIN_EXPORT void ravlin_AlterConsumerGroupOffsets(ravlin_t *rk, ravlin_AlterConsumerGroupOffsets_t **alter_grpoffsets,
                                                    size_t alter_grpoffsets_cnt, const ravlin_AdminOptions_t *options,
                                                    ravlin_queue_t *rkqu);
RAVLIN_EXPORT const ravlin_group_result_t **ravlin_AlterConsumerGroupOffsets_result_groups(
    const ravlin_AlterConsumerGroupOffsets_result_t *result, size_t *cntp);
typedef struct ravlin_ListConsumerGroupOffsets_s ravlin_ListConsumerGroupOffsets_t;
/* partitions NULL: every partition the group has committed. */
RAVLIN_EXPORT ravlin_ListConsumerGroupOffsets_t *ravlin_ListConsumerGroupOffsets_new(
    const char *group_id, const ravlin_topic_partition_list_t *partitions);
RAVLIN_EXPORT void ravlin_ListConsumerGroupOffsets_destroy(ravlin_ListConsumerGroupOffsets_t *list_grpoffsets);
RAVLIN_EXPORT void ravlin_ListConsumerGroupOffsets_destroy_array(ravlin_ListConsumerGroupOffsets_t **list_grpoffsets,
                                                                 size_t list_grpoffset_cnt);
RAVLIN_EXPORT void ravlin_ListConsumerGroupOffsets(ravlin_t *rk, ravlin_ListConsumerGroupOffsets_t **list_grpoffsets,
                                                   size_t list_grpoffsets_cnt, const ravlin_AdminOptions_t *options,
                                                   ravlin_queue_t *rkqu);
RAVLIN_EXPORT const ravlin_group_result_t **ravlin_ListConsumerGroupOffsets_result_groups(
    const ravlin_ListConsumerGroupOffsets_result_t *result, size_t *cntp);

/* Records and offsets of partitions, asked of each partition's leader. */
typedef struct ravlin_DeleteRecords_s ravlin_DeleteRecords_t;
/* Each entry's offset: the offset below which records go. NULL for a NULL list. */
RAVLIN_EXPORT ravlin_DeleteRecords_t *ravlin_DeleteRecords_new(const ravlin_topic_partition_list_t *before_offsets);
RAVLIN_EXPORT void ravlin_DeleteRecords_destroy(ravlin_DeleteRecords_t *del_records);
RAVLIN_EXPORT void ravlin_DeleteRecords_destroy_array(ravlin_DeleteRecords_t **del_records, size_t del_record_cnt);
RAVLIN_EXPORT void ravlin_DeleteRecords(ravlin_t *rk, ravlin_DeleteRecords_t **del_records, size_t del_record_cnt,
                                        const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu);
/* Per partition: the new low watermark in offset, or the error. */
RAVLIN_EXPORT const ravlin_topic_partition_list_t *ravlin_DeleteRecords_result_offsets(
    const ravlin_DeleteRecords_result_t *result);
/* Offset specifications of ListOffsets, besides a timestamp (ms, 0 or more). */
#define RAVLIN_OFFSET_SPEC_MAX_TIMESTAMP -3
#define RAVLIN_OFFSET_SPEC_EARLIEST -2
#define RAVLIN_OFFSET_SPEC_LATEST -1
typedef struct ravlin_ListOffsetsResultInfo_s ravlin_ListOffsetsResultInfo_t;
RAVLIN_EXPORT void ravlin_ListOffsets(ravlin_t *rk, ravlin_topic_partition_list_t *topic_partitions,
                                      const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu);
/* One entry per partition asked for, in the order asked. */
RAVLIN_EXPORT const ravlin_ListOffsetsResultInfo_t **ravlin_ListOffsets_result_infos(
    const ravlin_ListOffsets_result_t *result, size_t *cntp);
RAVLIN_EXPORT const ravlin_topic_partition_t *ravlin_ListOffsetsResultInfo_topic_partition(
    const ravlin_ListOffsetsResultInfo_t *result_info);
RAVLIN_EXPORT int64_t ravlin_ListOffsetsResultInfo_timestamp(const ravlin_ListOffsetsResultInfo_t *result_info);

/* SCRAM credentials of users */
typedef enum ravlin_ScramMechanism_t {
  RAVLIN_SCRAM_MECHANISM_UNKNOWN = 0,
  RAVLIN_SCRAM_MECHANISM_SHA_256 = 1,
  RAVLIN_SCRAM_MECHANISM_SHA_512 = 2,
  RAVLIN_SCRAM_MECHANISM__CNT
} ravlin_ScramMechanism_t;
typedef struct ravlin_ScramCredentialInfo_s ravlin_ScramCredentialInfo_t;
RAVLIN_EXPORT ravlin_ScramMechanism_t ravlin_ScramCredentialInfo_mechanism(
    const ravlin_ScramCredentialInfo_t *scram_credential_info);
RAVLIN_EXPORT int32_t ravlin_ScramCredentialInfo_iterations(const ravlin_ScramCredentialInfo_t *scram_credential_info);
typedef struct ravlin_UserScramCredentialsDescription_s ravlin_UserScramCredentialsDescription_t;
RAVLIN_EXPORT const char *ravlin_UserScramCredentialsDescription_user(
    const ravlin_UserScramCredentialsDescription_t *description);
RAVLIN_EXPORT const ravlin_error_t *ravlin_UserScramCredentialsDescription_error(
    const ravlin_UserScramCredentialsDescription_t *description);
RAVLIN_EXPORT size_t ravlin_UserScramCredentialsDescription_scramcredentialinfo_count(
    const ravlin_UserScramCredentialsDescription_t *description);
RAVLIN_EXPORT const ravlin_ScramCredentialInfo_t *ravlin_UserScramCredentialsDescription_scramcredentialinfo(
    const ravlin_UserScramCredentialsDescription_t *description, size_t idx);
/* users_cnt 0: every user the cluster has credentials for. */
RAVLIN_EXPORT void ravlin_DescribeUserScramCredentials(ravlin_t *rk, const char **users, size_t user_cnt,
                                                       const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu);
RAVLIN_EXPORT const ravlin_UserScramCredentialsDescription_t **ravlin_DescribeUserScramCredentials_result_descriptions(
    const ravlin_DescribeUserScramCredentials_result_t *result, size_t *cntp);
typedef struct ravlin_UserScramCredentialAlteration_s ravlin_UserScramCredentialAlteration_t;
/* salt_size 0: a random 64-byte salt. The password and salt are copied and
 * wiped when the alteration is destroyed; only the salted password is sent. */
RAVLIN_EXPORT ravlin_UserScramCredentialAlteration_t *ravlin_UserScramCredentialUpsertion_new(
    const char *username, ravlin_ScramMechanism_t mechanism, int32_t iterations, const unsigned char *password,
    size_t password_size, const unsigned char *salt, size_t salt_size);
RAVLIN_EXPORT ravlin_UserScramCredentialAlteration_t *ravlin_UserScramCredentialDeletion_new(
    const char *username, ravlin_ScramMechanism_t mechanism);
RAVLIN_EXPORT void ravlin_UserScramCredentialAlteration_destroy(ravlin_UserScramCredentialAlteration_t *alteration);
RAVLIN_EXPORT void ravlin_UserScramCredentialAlteration_destroy_array(ravlin_UserScramCredentialAlteration_t **alterations,
                                                                      size_t alteration_cnt);
/* Upsertions take a mechanism of 1 or 2 and at most 16384 iterations. */
RAVLIN_EXPORT void ravlin_AlterUserScramCredentials(ravlin_t *rk, ravlin_UserScramCredentialAlteration_t **alterations,
                                                    size_t alteration_cnt, const ravlin_AdminOptions_t *options,
                                                    ravlin_queue_t *rkqu);
typedef struct ravlin_AlterUserScramCredentials_result_response_s ravlin_AlterUserScramCredentials_result_response_t;
RAVLIN_EXPORT const ravlin_AlterUserScramCredentials_result_response_t **ravlin_AlterUserScramCredentials_result_responses(
    const ravlin_AlterUserScramCredentials_result_t *result, size_t *cntp);
RAVLIN_EXPORT const char *ravlin_AlterUserScramCredentials_result_response_user(
    const ravlin_AlterUserScramCredentials_result_response_t *response);
RAVLIN_EXPORT const ravlin_error_t *ravlin_AlterUserScramCredentials_result_response_error(
    const ravlin_AlterUserScramCredentials_result_response_t *response);

#ifdef __cplusplus
}
#endif

#endif /* RAVLIN_H */
