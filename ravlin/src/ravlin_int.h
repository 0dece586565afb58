// ravlin_int.h: what every module of the library shares: the handle record,
// the error and logging machinery, the crash report, clocks, and the
// interfaces that the protocol, data-path, consumer-group, admin and mock
// subsystems provide to the core.
#ifndef RAVLIN_INT_H
#define RAVLIN_INT_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/types.h>
#include <time.h>

#include "ravlin.h"

/* Types of the core that other modules point at. */
typedef struct ravlin_op_s ravlin_op_t;
typedef struct ravlin_q_s ravlin_q_t;
typedef struct ravlin_timers_s ravlin_timers_t;
typedef struct ravlin_timer_s ravlin_timer_t;
typedef struct ravlin_enq_once_s ravlin_enq_once_t;

/* Types of later subsystems, opaque to the core. */
typedef struct ravlin_broker_s ravlin_broker_t;
typedef struct ravlin_topic_s ravlin_topic_t;
typedef struct ravlin_toppar_s ravlin_toppar_t;
typedef struct ravlin_cgrp_s ravlin_cgrp_t;
typedef struct ravlin_buf_s ravlin_buf_t;
typedef struct ravlin_msg_s ravlin_msg_t;
typedef struct ravlin_metadata_s ravlin_metadata_t;
typedef struct ravlin_metadata_broker_s ravlin_metadata_broker_t;
typedef struct ravlin_metadata_broker_internal_s ravlin_metadata_broker_internal_t;
typedef struct ravlin_mock_cluster_s ravlin_mock_cluster_t;
typedef struct ravlin_conf_s ravlin_conf_t;
typedef struct ravlin_topic_conf_s ravlin_topic_conf_t;
typedef struct ravlin_topic_partition_s ravlin_topic_partition_t;
typedef struct ravlin_topic_partition_list_s ravlin_topic_partition_list_t;
typedef struct ravlin_consumer_group_metadata_s ravlin_consumer_group_metadata_t;
typedef struct ravlin_pattern_list_s ravlin_pattern_list_t;
typedef struct ravlin_Produce_result_s ravlin_Produce_result_t;
typedef struct ravlin_message_s ravlin_message_t;
typedef struct ravlin_lwtopic_s ravlin_lwtopic_t;
typedef struct ravlin_msgq_s ravlin_msgq_t;
typedef struct ravlin_msgbatch_s ravlin_msgbatch_t;
typedef struct ravlin_slice_s kes_slice_t;
typedef struct ravlin_transport_s ravlin_transport_t;
typedef struct ravlin_Uuid_s ravlin_Uuid_t;
typedef struct ravlin_headers_s ravlin_headers_t;

/* ------------------------------------------------------------------------ */
/* Clocks */

/* Monotonic microseconds; never 0, so 0 can mean "not set". Inline: the
 * produce path reads it once per record. */
inline int64_t ravlin_clock(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The monotonic clock counts from boot, so it is never 0 in practice; the +1 makes sure.
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 + 1;
}
/* The absolute time-out (ravlin_clock time) of a public time-out in
 * milliseconds: -1, without limit, for a negative one. */
inline int64_t ravlin_timeout_init(int timeout_ms) {
  return timeout_ms < 0 ? -1 : ravlin_clock() + static_cast<int64_t>(timeout_ms) * 1000;
}
/* What is left of an absolute time-out in whole milliseconds, rounded up:
 * -1 without limit, 0 once it passed. */
inline int ravlin_timeout_remains(int64_t abs_timeout) {
  if (abs_timeout == -1) return -1;
  int64_t left = abs_timeout - ravlin_clock();
  if (left <= 0) return 0;
  constexpr int64_t kMaxUs = static_cast<int64_t>(INT32_MAX) * 1000;
  return left >= kMaxUs ? INT32_MAX : static_cast<int>((left + 999) / 1000);
}
/* The wall clock in milliseconds since the epoch at `now`, a reading of
 * ravlin_clock just taken on this thread: the wall clock itself is read at
 * most once a millisecond on each thread and carried forward by the
 * monotonic clock in between, so a caller that has the monotonic time
 * already pays no second clock read. */
int64_t ravlin_wallclock_ms(int64_t now);

/* ------------------------------------------------------------------------ */
/* Crash report and consistency checks */

/* Prints "*** file:line:function: message ***", dumps the handle when given, aborts. */
[[noreturn]] void ravlin_crash(const char *file, int line, const char *function, ravlin_t *rk,
                               const char *reason);

#define RAVLIN_CRASH(rk, reason) ravlin_crash(__FILE__, __LINE__, __func__, (rk), (reason))
/* Internal invariants stop the process with the crash report; never compiled out. */
#define RAVLIN_ASSERT(rk, cond)                             \
  do {                                                      \
    if (!(cond)) [[unlikely]]                               \
      RAVLIN_CRASH((rk), "assert: " #cond);                 \
  } while (0)

/* ------------------------------------------------------------------------ */
/* Errors */

/* Number of rows of the error table (codes -200 to 118). */
inline constexpr int RAVLIN_ERR_DESC_CNT = 319;

/* Sets the calling thread's last error and errno, as the classic calls do on failure. */
void ravlin_set_last_error(ravlin_resp_err_t err, int errnox);

/* ------------------------------------------------------------------------ */
/* Logging */

/* Debug contexts: the bits of the "debug" property. */
enum : int {
  RAVLIN_DBG_GENERIC = 0x1,
  RAVLIN_DBG_BROKER = 0x2,
  RAVLIN_DBG_TOPIC = 0x4,
  RAVLIN_DBG_METADATA = 0x8,
  RAVLIN_DBG_FEATURE = 0x10,
  RAVLIN_DBG_QUEUE = 0x20,
  RAVLIN_DBG_MSG = 0x40,
  RAVLIN_DBG_PROTOCOL = 0x80,
  RAVLIN_DBG_CGRP = 0x100,
  RAVLIN_DBG_SECURITY = 0x200,
  RAVLIN_DBG_FETCH = 0x400,
  RAVLIN_DBG_INTERCEPTOR = 0x800,
  RAVLIN_DBG_PLUGIN = 0x1000,
  RAVLIN_DBG_CONSUMER = 0x2000,
  RAVLIN_DBG_ADMIN = 0x4000,
  RAVLIN_DBG_EOS = 0x8000,
  RAVLIN_DBG_MOCK = 0x10000,
  RAVLIN_DBG_ASSIGNOR = 0x20000,
  RAVLIN_DBG_CONF = 0x40000,
  RAVLIN_DBG_TELEMETRY = 0x80000,
  RAVLIN_DBG_ALL = 0xfffff,
};

/* Syslog levels. */
enum : int {
  RAVLIN_LOG_EMERG = 0,
  RAVLIN_LOG_ALERT = 1,
  RAVLIN_LOG_CRIT = 2,
  RAVLIN_LOG_ERR = 3,
  RAVLIN_LOG_WARNING = 4,
  RAVLIN_LOG_NOTICE = 5,
  RAVLIN_LOG_INFO = 6,
  RAVLIN_LOG_DEBUG = 7,
};

typedef void (*ravlin_log_cb_t)(const ravlin_t *rk, int level, const char *fac, const char *buf);

/* The settings the logger reads. The configuration object carries them as
 * its `log` member (so a line can be logged from a configuration before any
 * handle exists); the handle's own copy is `rk->conf.log`. */
typedef struct ravlin_log_conf_s {
  int log_level = 6;       /* "log_level": highest level emitted */
  int debug = 0;           /* "debug": mask of RAVLIN_DBG_* contexts */
  int log_thread_name = 1; /* "log.thread.name": prefix lines with "[thrd:NAME]: " */
  int log_queue = 0;       /* "log.queue": deliver lines as LOG ops on the handle's log_q */
  ravlin_log_cb_t log_cb = ravlin_log_print; /* "log_cb" */
} ravlin_log_conf_t;

/* The single log entry point. conf is the handle's (or a configuration's when
 * no handle exists yet); extra is a prefix text or NULL; ctx the debug contexts
 * of the line (0 for non-debug lines). */
void ravlin_log0(const ravlin_log_conf_t *conf, const ravlin_t *rk, const char *extra, int level,
                 int ctx, const char *fac, const char *fmt, ...)
    __attribute__((format(printf, 7, 8)));

/* Lines of a handle; debug lines test the debug mask before anything is formatted. */
#define ravlin_log(rk, level, fac, ...) \
  ravlin_log0(&(rk)->conf.log, (rk), nullptr, (level), 0, (fac), __VA_ARGS__)
#define ravlin_dbg(rk, ctx, fac, ...)                                                     \
  do {                                                                                    \
    if ((rk)->conf.log.debug & (ctx)) [[unlikely]]                                        \
      ravlin_log0(&(rk)->conf.log, (rk), nullptr, RAVLIN_LOG_DEBUG, (ctx), (fac), __VA_ARGS__); \
  } while (0)

/* Per-thread name used in log prefixes ("rvl:main", "rvl:broker3", ...). */
extern thread_local char ravlin_thread_name[64];

/* ------------------------------------------------------------------------ */
/* The handle record `ravlin_s` is core/ravlin_handle.h. */

/* Records a fatal error on the handle; 1 when this call recorded it, 0 when
 * one was already recorded. do_lock = 0 when the caller holds rk->lock for writing. */
int ravlin_set_fatal_error0(ravlin_t *rk, int do_lock, ravlin_resp_err_t err, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define ravlin_set_fatal_error(rk, err, ...) ravlin_set_fatal_error0((rk), 1, (err), __VA_ARGS__)

/* ------------------------------------------------------------------------ */
/* Services of the neighbouring subsystems.
 *
 * What the core, the broker connections and the security layers use of the
 * protocol requests and metadata cache, the data path, the consumer group,
 * the admin interface and the mock cluster. Declarations only: each is
 * defined by the subsystem that provides it. */

struct ravlin_replyq_s;
typedef struct ravlin_fetch_pos_s ravlin_fetch_pos_t; /* {offset, leader epoch, validated} */
typedef struct ravlin_AdminOptions_s ravlin_AdminOptions_t;

/* Response callback of a request buffer: called on the thread that serves the reply queue. */
typedef void(ravlin_resp_cb_t)(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                               ravlin_buf_t *reply, ravlin_buf_t *request, void *opaque);

/* Error action bits of ravlin_err_action; 0 (END) ends its pair list. */
enum : int {
  RAVLIN_ERR_ACTION_END = 0,
  RAVLIN_ERR_ACTION_PERMANENT = 0x1,
  RAVLIN_ERR_ACTION_IGNORE = 0x2,
  RAVLIN_ERR_ACTION_REFRESH = 0x4,
  RAVLIN_ERR_ACTION_RETRY = 0x8,
  RAVLIN_ERR_ACTION_INFORM = 0x10,
  RAVLIN_ERR_ACTION_SPECIAL = 0x20,
  RAVLIN_ERR_ACTION_MSG_NOT_PERSISTED = 0x40,
  RAVLIN_ERR_ACTION_MSG_POSSIBLY_PERSISTED = 0x80,
  RAVLIN_ERR_ACTION_MSG_PERSISTED = 0x100,
  RAVLIN_ERR_ACTION_FATAL = 0x200,
};
/* The printed names of the set action bits, "," between them (per-thread buffer). */
const char *ravlin_actions2str(int actions);

/* One {ApiKey, MinVer, MaxVer} row of an ApiVersions reply. */
typedef struct ravlin_ApiVersion_s {
  int16_t ApiKey;
  int16_t MinVer;
  int16_t MaxVer;
} ravlin_ApiVersion_t;

/* -- Protocol requests and metadata (metadata/ravlin_metadata.h holds the cache) -- */
ravlin_resp_err_t ravlin_metadata_refresh_known_topics(ravlin_t *rk, ravlin_broker_t *rkb,
                                                       bool force, const char *reason);
ravlin_resp_err_t ravlin_metadata_refresh_consumer_topics(ravlin_t *rk, ravlin_broker_t *rkb,
                                                          const char *reason);
ravlin_resp_err_t ravlin_metadata_refresh_brokers(ravlin_t *rk, ravlin_broker_t *rkb,
                                                  const char *reason);
struct ravlin_metadata_internal_s;
int ravlin_metadata_update_op(ravlin_t *rk, struct ravlin_metadata_internal_s *mdi); /* an op result */
int ravlin_metadata_broker_cmp(const void *key, const void *broker);
int ravlin_metadata_broker_internal_cmp(const void *key, const void *broker_internal);
void ravlin_ListOffsetsRequest(ravlin_broker_t *rkb, ravlin_topic_partition_list_t *partitions,
                               struct ravlin_replyq_s replyq, ravlin_resp_cb_t *resp_cb, int timeout_ms,
                               void *opaque);
ravlin_resp_err_t ravlin_handle_ListOffsets(ravlin_t *rk, ravlin_broker_t *rkb,
                                            ravlin_resp_err_t err, ravlin_buf_t *rkbuf,
                                            ravlin_buf_t *request,
                                            ravlin_topic_partition_list_t *offsets,
                                            int *actionsp);
ravlin_error_t *ravlin_ListGroupsRequest(ravlin_broker_t *rkb, int16_t max_ApiVersion,
                                         const char **states, size_t states_cnt,
                                         const char **types, size_t types_cnt,
                                         struct ravlin_replyq_s replyq, ravlin_resp_cb_t *resp_cb,
                                         void *opaque);
ravlin_error_t *ravlin_DescribeGroupsRequest(ravlin_broker_t *rkb, int16_t max_ApiVersion,
                                             char **groups, size_t group_cnt,
                                             bool include_authorized_operations,
                                             struct ravlin_replyq_s replyq,
                                             ravlin_resp_cb_t *resp_cb, void *opaque);
void ravlin_ApiVersionRequest(ravlin_broker_t *rkb, int16_t ApiVersion,
                              struct ravlin_replyq_s replyq, ravlin_resp_cb_t *resp_cb,
                              void *opaque);
ravlin_resp_err_t ravlin_handle_ApiVersion(ravlin_t *rk, ravlin_broker_t *rkb,
                                           ravlin_resp_err_t err, ravlin_buf_t *rkbuf,
                                           ravlin_buf_t *request, ravlin_ApiVersion_t **apis,
                                           size_t *api_cnt);
void ravlin_SaslHandshakeRequest(ravlin_broker_t *rkb, const char *mechanism,
                                 struct ravlin_replyq_s replyq, ravlin_resp_cb_t *resp_cb,
                                 void *opaque);
ravlin_resp_err_t ravlin_FindCoordinatorRequest(ravlin_broker_t *rkb, int8_t coordtype,
                                                const char *coordkey,
                                                struct ravlin_replyq_s replyq,
                                                ravlin_resp_cb_t *resp_cb, void *opaque);
int ravlin_err_action(ravlin_broker_t *rkb, ravlin_resp_err_t err, const ravlin_buf_t *request,
                      ...); /* pairs of (action bits, error code), ended by 0 */
void ravlin_SaslAuthenticateRequest(ravlin_broker_t *rkb, const void *buf, size_t size,
                                    struct ravlin_replyq_s replyq, int32_t reply_version,
                                    ravlin_resp_cb_t *resp_cb, void *opaque);
ravlin_resp_cb_t ravlin_handle_SaslAuthenticate;
ravlin_resp_err_t ravlin_GetTelemetrySubscriptionsRequest(ravlin_broker_t *rkb, char *errstr,
                                                          size_t errstr_size,
                                                          struct ravlin_replyq_s replyq,
                                                          ravlin_resp_cb_t *resp_cb,
                                                          void *opaque);
ravlin_resp_err_t ravlin_PushTelemetryRequest(ravlin_broker_t *rkb, const uint8_t *client_instance_id,
                                              int32_t subscription_id, bool terminating,
                                              int8_t compression_type, const void *metrics,
                                              size_t metrics_size, char *errstr,
                                              size_t errstr_size, struct ravlin_replyq_s replyq,
                                              ravlin_resp_cb_t *resp_cb, void *opaque);
ravlin_resp_cb_t ravlin_handle_GetTelemetrySubscriptions;
ravlin_resp_cb_t ravlin_handle_PushTelemetry;

/* -- SASL (security area) -- */
/* Hands a token from the broker to the connection's SASL mechanism; 0 or -1 with a reason. */
int ravlin_sasl_recv(ravlin_transport_t *rktrans, const void *buf, size_t len, char *errstr,
                     size_t errstr_size);

/* -- Data path: topics, partitions, messages, offsets, idempotence --
 * (the areas' own headers: topic/, msg/, msgset/, eos/, metadata/) */
/* Prepares a fetched message for the application (position update). */
void ravlin_fetch_op_app_prepare(ravlin_t *rk, ravlin_op_t *rko);
void ravlin_idemp_init(ravlin_t *rk); /* main thread only */
void ravlin_idemp_term(ravlin_t *rk); /* main thread only */
/* "queue", "inflight", "non-blocking" of purge flags, joined by ",", in a per-thread buffer. */
const char *ravlin_purge_flags2str(int flags);
void ravlin_msg_destroy(ravlin_t *rk, ravlin_msg_t *rkm);
/* The handle's interceptors (core/ravlin_interceptor.cc): each walks its list
 * in registration order; a failing interceptor is logged, the others still run. */
void ravlin_interceptors_on_send(ravlin_t *rk, ravlin_message_t *rkmessage);
/* rkt, when given, is the topic a failing interceptor's line names: a caller's
 * batch element carries no topic of its own. */
void ravlin_interceptors_on_acknowledgement(ravlin_t *rk, ravlin_message_t *rkmessage,
                                            const ravlin_topic_t *rkt = nullptr);
/* For each message of the queue in order: a nonzero force_err first becomes its error. */
void ravlin_interceptors_on_acknowledgement_queue(ravlin_t *rk, ravlin_msgq_t *rkmq,
                                                  ravlin_resp_err_t force_err);
void ravlin_interceptors_on_consume(ravlin_t *rk, ravlin_message_t *rkmessage);
void ravlin_interceptors_on_new(ravlin_t *rk, const ravlin_conf_t *conf);
void ravlin_interceptors_on_destroy(ravlin_t *rk);
void ravlin_interceptors_on_commit(ravlin_t *rk, const ravlin_topic_partition_list_t *offsets,
                                   ravlin_resp_err_t err);
void ravlin_interceptors_on_request_sent(ravlin_t *rk, int sockfd, const char *brokername, int32_t brokerid,
                                         int16_t ApiKey, int16_t ApiVersion, int32_t CorrId, size_t size);
void ravlin_interceptors_on_response_received(ravlin_t *rk, int sockfd, const char *brokername,
                                              int32_t brokerid, int16_t ApiKey, int16_t ApiVersion,
                                              int32_t CorrId, size_t size, int64_t rtt, ravlin_resp_err_t err);
/* The thread hooks pass the calling thread's own system name. */
void ravlin_interceptors_on_thread_start(ravlin_t *rk, ravlin_thread_type_t thread_type);
void ravlin_interceptors_on_thread_exit(ravlin_t *rk, ravlin_thread_type_t thread_type);
void ravlin_interceptors_on_broker_state_change(ravlin_t *rk, int32_t broker_id, const char *secproto,
                                                const char *name, int port, const char *state);
void ravlin_Produce_result_destroy(ravlin_Produce_result_t *result);
ravlin_Produce_result_t *ravlin_Produce_result_copy(const ravlin_Produce_result_t *result);
ravlin_message_t *ravlin_message_new(void);
ravlin_message_t *ravlin_message_get(ravlin_op_t *rko);
ravlin_message_t *ravlin_message_get_from_rkm(ravlin_op_t *rko, ravlin_msg_t *rkm);
void ravlin_topic_destroy0(ravlin_topic_t *rkt);
ravlin_toppar_t *ravlin_toppar_get2(ravlin_t *rk, const char *topic, int32_t partition,
                                    bool ua_on_miss, bool create_on_miss);
ravlin_topic_partition_t *ravlin_topic_partition_new_from_rktp(ravlin_toppar_t *rktp);
int ravlin_open_cb_linux(const char *pathname, int flags, mode_t mode, void *opaque);
/* Whether the path exists and is a directory. */
bool ravlin_path_is_dir(const char *path);
/* Services the consumer's areas provide when they land. */
ravlin_resp_err_t ravlin_toppar_op_fetch_start(ravlin_toppar_t *rktp, ravlin_fetch_pos_t pos,
                                               ravlin_q_t *fwdq, struct ravlin_replyq_s replyq);
ravlin_resp_err_t ravlin_toppar_op_fetch_stop(ravlin_toppar_t *rktp,
                                              struct ravlin_replyq_s replyq);
ravlin_resp_err_t ravlin_toppar_op_seek(ravlin_toppar_t *rktp, ravlin_fetch_pos_t pos,
                                        struct ravlin_replyq_s replyq);
void ravlin_update_app_pos(ravlin_t *rk, ravlin_toppar_t *rktp, int64_t offset,
                           int32_t leader_epoch, bool do_lock);
int64_t ravlin_broker_consumer_toppar_serve(ravlin_broker_t *rkb, ravlin_toppar_t *rktp);
int64_t ravlin_toppar_fetch_decide(ravlin_toppar_t *rktp, ravlin_broker_t *rkb,
                                   bool force_remove);
int ravlin_broker_fetch_toppars(ravlin_broker_t *rkb, int64_t now);
void ravlin_toppar_offset_retry(ravlin_toppar_t *rktp, int backoff_ms, const char *reason);
void ravlin_offset_validate(ravlin_toppar_t *rktp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* -- Consumer group -- */
int ravlin_assignors_init(ravlin_t *rk, char *errstr, size_t errstr_size);
void ravlin_assignors_term(ravlin_t *rk);
void *ravlin_assignor_find(ravlin_t *rk, const char *protocol);
ravlin_cgrp_t *ravlin_cgrp_new(ravlin_t *rk, int group_protocol, const char *group_id,
                               const char *client_id);
void ravlin_cgrp_serve(ravlin_cgrp_t *rkcg);
void ravlin_cgrp_terminate(ravlin_cgrp_t *rkcg, struct ravlin_replyq_s replyq);
void ravlin_cgrp_destroy_final(ravlin_cgrp_t *rkcg);
void ravlin_cgrp_consumer_expedite_next_heartbeat(ravlin_cgrp_t *rkcg, const char *reason);
/* The end of an application poll (its thread): a member that exceeded
 * max.poll.interval.ms has the main thread bring it back at once. */
void ravlin_cgrp_poll_end(ravlin_cgrp_t *rkcg);
ravlin_resp_err_t ravlin_assign(ravlin_t *rk, const ravlin_topic_partition_list_t *partitions);
void ravlin_assignment_init(ravlin_t *rk);
void ravlin_assignment_destroy(ravlin_t *rk);
void ravlin_assignment_partition_stopped(ravlin_t *rk, ravlin_toppar_t *rktp);
void ravlin_consumer_group_metadata_destroy(ravlin_consumer_group_metadata_t *cgmetadata);
/* The consumer group metadata: who this member is to commits and assignors. */
struct ravlin_consumer_group_metadata_s {
  char *group_id;
  int32_t generation_id;
  char *member_id;         /* "" when not a member */
  char *group_instance_id; /* nullptr without static membership */
};
ravlin_pattern_list_t *ravlin_pattern_list_new(const char *patternlist, char *errstr,
                                               int errstr_size);
void ravlin_pattern_list_destroy(ravlin_pattern_list_t *plist);

/* -- Admin interface -- */
void ravlin_AdminOptions_init(ravlin_t *rk, ravlin_AdminOptions_t *options);
/* Frees the admin part of an admin request, fan-out parent or result op. */
void ravlin_admin_op_payload_destroy(ravlin_op_t *rko);
/* An admin result's opaque (the options' "opaque") and its error text, or nullptr. */
void *ravlin_admin_result_opaque(const ravlin_op_t *rko);
const char *ravlin_admin_result_errstr(const ravlin_op_t *rko);

/* -- Mock cluster (the public ravlin_mock.h: creation, bootstraps, round-trip time, destruction) -- */
#include "ravlin_mock.h"

#endif /* RAVLIN_INT_H */
