// ravlin_broker.h: the broker object, one per Kafka broker the client knows
// of, served by a thread of its own that owns the broker's one connection;
// the handle's broker registry; the connection set-up and version
// negotiation; and the serving of the operations other threads send it.
//
// Locks: the handle's `lock` (the broker list) before a broker's `lock`
// before the handle's `broker_state_lock`. `logname_lock` is taken alone.
#ifndef RAVLIN_BROKER_H
#define RAVLIN_BROKER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "broker/ravlin_buf.h"
#include "core/ravlin_timer.h"
#include "eos/ravlin_pid.h"
#include "kes/kesaddr.h"
#include "kes/keshdrhistogram.h"
#include "kes/kesinterval.h"
#include "ravlin_int.h"

typedef struct ravlin_transport_s ravlin_transport_t;

/* Broker states; the names are those of ravlin_broker_state_names. */
typedef enum {
  RAVLIN_BROKER_STATE_INIT,
  RAVLIN_BROKER_STATE_DOWN,
  RAVLIN_BROKER_STATE_TRY_CONNECT,
  RAVLIN_BROKER_STATE_CONNECT,
  RAVLIN_BROKER_STATE_SSL_HANDSHAKE,
  RAVLIN_BROKER_STATE_AUTH_LEGACY,
  RAVLIN_BROKER_STATE_UP,
  RAVLIN_BROKER_STATE_UPDATE,
  RAVLIN_BROKER_STATE_APIVERSION_QUERY,
  RAVLIN_BROKER_STATE_AUTH_HANDSHAKE,
  RAVLIN_BROKER_STATE_AUTH_REQ,
  RAVLIN_BROKER_STATE_REAUTH,
} ravlin_broker_state_t;

extern const char *ravlin_broker_state_names[];

inline bool ravlin_broker_state_is_up(int state) {
  return state == RAVLIN_BROKER_STATE_UP || state == RAVLIN_BROKER_STATE_UPDATE;
}

/* How a broker became known. */
typedef enum {
  RAVLIN_CONFIGURED = 0,
  RAVLIN_LEARNED = 1,
  RAVLIN_INTERNAL = 2,
  RAVLIN_LOGICAL = 3,
} ravlin_confsource_t;

extern const char *ravlin_confsource_names[];

/* Security protocols (the values of security.protocol). */
enum : int {
  RAVLIN_PROTO_PLAINTEXT = 0,
  RAVLIN_PROTO_SSL = 1,
  RAVLIN_PROTO_SASL_PLAINTEXT = 2,
  RAVLIN_PROTO_SASL_SSL = 3,
  RAVLIN_PROTO_NUM = 4,
};
extern const char *ravlin_secproto_names[];

/* Protocol feature bits (ravlin_feature_names). */
enum : int {
  RAVLIN_FEATURE_MSGVER1 = 0x1,
  RAVLIN_FEATURE_APIVERSION = 0x2,
  RAVLIN_FEATURE_BROKER_BALANCED_CONSUMER = 0x4,
  RAVLIN_FEATURE_THROTTLETIME = 0x8,
  RAVLIN_FEATURE_SASL_GSSAPI = 0x10,
  RAVLIN_FEATURE_SASL_HANDSHAKE = 0x20,
  RAVLIN_FEATURE_BROKER_GROUP_COORD = 0x40,
  RAVLIN_FEATURE_LZ4 = 0x80,
  RAVLIN_FEATURE_OFFSET_TIME = 0x100,
  RAVLIN_FEATURE_MSGVER2 = 0x200,
  RAVLIN_FEATURE_IDEMPOTENT_PRODUCER = 0x400,
  RAVLIN_FEATURE_ZSTD = 0x800,
  RAVLIN_FEATURE_SASL_AUTH_REQ = 0x1000,
  RAVLIN_FEATURE_UNITTEST = 0x2000,
};

/* A state monitor: an op on `q` calls `cb` on every state change that matters. */
typedef struct ravlin_broker_monitor_s {
  struct ravlin_broker_monitor_s *next;
  struct ravlin_broker_monitor_s *prev;
  ravlin_broker_t *rkb; /* counted; nullptr while detached */
  ravlin_q_t *q;        /* counted */
  void (*cb)(ravlin_broker_t *rkb);
} ravlin_broker_monitor_t;

/* Payload of BROKER_MONITOR and SET_TELEMETRY_BROKER operations. */
struct ravlin_op_broker_s {
  ravlin_broker_t *rkb; /* counted */
  void (*cb)(ravlin_broker_t *rkb);
};
/* Drops the broker reference of such an operation (when it is destroyed). */
void ravlin_op_broker_release(ravlin_op_t *rko);

struct ravlin_broker_s {
  ravlin_broker_t *list_next = nullptr; /* the handle's broker list */
  ravlin_broker_t *list_prev = nullptr;
  int32_t nodeid = -1;
  kes_sockaddr_list_t *addresses = nullptr;
  int64_t ts_resolved = 0;
  ravlin_transport_t *transport = nullptr;
  int32_t corrid = 0;
  int32_t connid = 0;
  ravlin_q_t *ops = nullptr;
  std::mutex lock; /* state, nodeid, nodename, name, features, ApiVersions */
  int32_t toppar_cnt = 0;
  int32_t active_toppar_cnt = 0;
  int state = RAVLIN_BROKER_STATE_INIT;
  int64_t ts_state = 0;
  /* When the JoinGroup notices of an old broker were last written (µs, main thread). */
  int64_t ts_notice_kip62 = 0;
  int64_t ts_notice_kip345 = 0;
  std::atomic<int32_t> blocking_cnt{0};
  uint32_t features = 0;
  ravlin_ApiVersion_t *api_versions = nullptr;
  size_t api_version_cnt = 0;
  kes_interval_t apiversion_retry{};
  int source = RAVLIN_CONFIGURED;
  struct {
    std::atomic<uint64_t> tx{0}, tx_bytes{0}, tx_err{0}, tx_retries{0}, req_timeouts{0};
    std::atomic<uint64_t> rx{0}, rx_bytes{0}, rx_err{0}, rx_corrid_err{0}, rx_partial{0};
    std::atomic<uint64_t> zbuf_grow{0}, buf_grow{0}, wakeups{0};
    std::atomic<uint64_t> reqtype[RAVLINP__NUM]{};
  } c;
  std::atomic<int32_t> connects{0};
  std::atomic<int32_t> disconnects{0};
  std::atomic<int64_t> ts_send{0};
  std::atomic<int64_t> ts_recv{0};
  kes_avg_t avg_int_latency;
  kes_avg_t avg_outbuf_latency;
  kes_avg_t avg_rtt;
  kes_avg_t avg_throttle;
  int32_t timeout_cnt = 0;
  std::thread thread;
  std::atomic<int32_t> refcnt{1};
  ravlin_t *rk = nullptr;
  ravlin_buf_t *recv_buf = nullptr; /* the response being received */
  int32_t max_inflight = 1;
  ravlin_bufq_t outbufs{};
  ravlin_bufq_t waitresps{};
  ravlin_bufq_t retrybufs{};
  char name[256] = {0};
  char nodename[256] = {0};
  uint16_t port = 0;
  char *origname = nullptr;
  int32_t nodename_epoch = 0;
  int32_t connect_epoch = 0;
  char *logname = nullptr;
  std::mutex logname_lock;
  int wakeup_fd[2] = {-1, -1};
  int32_t reconnect_backoff_ms = 0;
  int64_t ts_reconnect = 0;
  int64_t ts_connect = 0;
  bool reauth_in_progress = false;
  int32_t persistconn_internal = 0;
  std::atomic<int32_t> persistconn_coord{0};
  ravlin_broker_monitor_t *monitors = nullptr; /* under lock */
  ravlin_broker_monitor_t coord_monitor{};     /* wakes the main thread on state changes */
  int proto = RAVLIN_PROTO_PLAINTEXT;
  int32_t down_reported = 0;
  struct {
    ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
    char errstr[512] = {0};
    int32_t identical_cnt = 0;
    kes_interval_t suppress{};
  } last_err;
  ravlin_timer_t reauth_timer;
  kes_interval_t unsupported_compression_intvl{}; /* the once-a-day notice of the message-set writer */
  /* The partitions delegated to this broker, and the circular active list
   * the producer serves (broker thread only). */
  ravlin_toppar_t *toppars_head = nullptr;
  ravlin_toppar_t *active_toppars_head = nullptr;
  ravlin_toppar_t *active_toppar_next = nullptr;
  int64_t ts_timeout_scan = 0; /* last request time-out scan */
  int fetching = 0;            /* a consumer's Fetch request is outstanding (broker thread) */
  int64_t ts_fetch_backoff = 0; /* no Fetch before this monotonic time (broker thread) */
  std::thread::id thread_id;   /* set by the thread itself */
  /* Client telemetry's averages (telemetry/): the live ones, fed here, and
   * the windows each encoding closes them into; `connects` at the last push. */
  struct {
    kes_avg_t rtt, rtt_window;                     /* µs */
    kes_avg_t throttle, throttle_window;           /* ms */
    kes_avg_t outbuf_latency, outbuf_latency_window; /* µs */
    kes_avg_t fetch_latency, fetch_latency_window;   /* µs, consumers */
    kes_avg_t produce_latency, produce_latency_window; /* µs, producers */
    std::atomic<int32_t> connects_last{0};
  } telemetry;
};

/* ------------------------------------------------------------------------ */
/* Logging: broker lines carry the broker's log name as prefix. */

void ravlin_broker_logname_copy(ravlin_broker_t *rkb, char *dst, size_t size);
/* The node name copied under the broker's lock: the main thread renames logical brokers. */
void ravlin_broker_nodename_copy(ravlin_broker_t *rkb, char *dst, size_t size);

#define ravlin_rkb_log0(rkb, level, ctx, fac, ...)                                            \
  do {                                                                                        \
    ravlin_broker_t *rkb_log_ = (rkb);                                                        \
    if ((level) <= rkb_log_->rk->conf.log.log_level) {                                        \
      char logname_[256];                                                                     \
      ravlin_broker_logname_copy(rkb_log_, logname_, sizeof logname_);                        \
      ravlin_log0(&rkb_log_->rk->conf.log, rkb_log_->rk, logname_, (level), (ctx), (fac),     \
                  __VA_ARGS__);                                                               \
    }                                                                                         \
  } while (0)
#define ravlin_rkb_log(rkb, level, fac, ...) ravlin_rkb_log0((rkb), (level), 0, (fac), __VA_ARGS__)
#define ravlin_rkb_dbg(rkb, ctx, fac, ...)                                                    \
  do {                                                                                        \
    if ((rkb)->rk->conf.log.debug & (ctx)) [[unlikely]]                                       \
      ravlin_rkb_log0((rkb), RAVLIN_LOG_DEBUG, (ctx), (fac), __VA_ARGS__);                    \
  } while (0)

/* ------------------------------------------------------------------------ */
/* Object, thread and state (ravlin_broker.cc) */

inline ravlin_broker_t *ravlin_broker_keep(ravlin_broker_t *rkb) {
  rkb->refcnt.fetch_add(1, std::memory_order_relaxed);
  return rkb;
}
void ravlin_broker_destroy(ravlin_broker_t *rkb);
void ravlin_broker_destroy_final(ravlin_broker_t *rkb);
/* True on the broker's own thread. */
inline bool ravlin_broker_is_thread(const ravlin_broker_t *rkb) {
  return rkb->thread_id == std::this_thread::get_id();
}
#define ravlin_assert_broker_thread(rkb) RAVLIN_ASSERT((rkb)->rk, ravlin_broker_is_thread(rkb))

void ravlin_broker_thread_main(ravlin_broker_t *rkb);
void ravlin_broker_set_state(ravlin_broker_t *rkb, int state);
void ravlin_broker_fail(ravlin_broker_t *rkb, int level, ravlin_resp_err_t err, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void ravlin_broker_conn_closed(ravlin_broker_t *rkb, ravlin_resp_err_t err, const char *errstr);
void ravlin_broker_wakeup(ravlin_broker_t *rkb, const char *reason);
int ravlin_all_brokers_wakeup(ravlin_t *rk, int min_state, const char *reason);
void ravlin_broker_schedule_connection(ravlin_broker_t *rkb);
void ravlin_broker_persistent_connection_add(ravlin_broker_t *rkb, std::atomic<int32_t> *acntp);
void ravlin_broker_persistent_connection_del(ravlin_broker_t *rkb, std::atomic<int32_t> *acntp);
void ravlin_broker_monitor_add(ravlin_broker_monitor_t *rkbmon, ravlin_broker_t *rkb, ravlin_q_t *rkq,
                               void (*callback)(ravlin_broker_t *rkb));
void ravlin_broker_monitor_del(ravlin_broker_monitor_t *rkbmon);
uint32_t ravlin_brokers_get_state_version(ravlin_t *rk);
bool ravlin_brokers_wait_state_change(ravlin_t *rk, uint32_t stored_version, int timeout_ms);
/* Waits until the brokers' state version is no longer stored_version, at most
 * until the absolute time-out (ravlin_timeout_init; -1 without limit): the
 * blocking calls that note the version, look, and wait for something to
 * change before they look again. True when it changed. */
bool ravlin_brokers_wait_state_change_abs(ravlin_t *rk, uint32_t stored_version, int64_t abs_timeout);
bool ravlin_brokers_wait_state_change_async(ravlin_t *rk, uint32_t stored_version,
                                            ravlin_enq_once_t *eonce);
void ravlin_brokers_broadcast_state_change(ravlin_t *rk);
void ravlin_broker_start_reauth_timer(ravlin_broker_t *rkb, int64_t connections_max_reauth_ms);
int32_t ravlin_broker_id(ravlin_broker_t *rkb);
const char *ravlin_broker_name(ravlin_broker_t *rkb);
/* Advances the reconnect back-off (at the start of every connect). */
void ravlin_broker_update_reconnect_backoff(ravlin_broker_t *rkb, int64_t now);

/* Serving (ravlin_broker_serve.cc) */
void ravlin_broker_serve(ravlin_broker_t *rkb, int timeout_ms);
int ravlin_broker_ops_io_serve(ravlin_broker_t *rkb, int64_t abs_timeout);
bool ravlin_broker_op_serve(ravlin_broker_t *rkb, ravlin_op_t *rko);
bool ravlin_broker_needs_connection(ravlin_broker_t *rkb);

/* ------------------------------------------------------------------------ */
/* Registry and selection (ravlin_broker_registry.cc); the handle's `lock`
 * guards the lists. */

void ravlin_mk_brokername(char *dest, size_t dsize, int proto, const char *nodename, int32_t nodeid,
                          int source);
/* Parses one entry of a bootstrap list; 0 on success (advancing *name), -1 on a
 * parse error (logged), 1 at the end of the list. */
int ravlin_broker_name_parse(ravlin_t *rk, char **name, int *proto, const char **host,
                             uint16_t *port);
ravlin_broker_t *ravlin_broker_add(ravlin_t *rk, int source, int proto, const char *name,
                                   uint16_t port, int32_t nodeid);
ravlin_broker_t *ravlin_broker_add_logical(ravlin_t *rk, const char *name);
int ravlin_brokers_add0(ravlin_t *rk, const char *brokerlist, bool is_bootstrap_server_list);
ravlin_broker_t *ravlin_broker_find(ravlin_t *rk, int proto, const char *name, uint16_t port);
ravlin_broker_t *ravlin_broker_find_by_nodeid0_fl(const char *func, int line, ravlin_t *rk,
                                                  int32_t nodeid, int state, bool do_connect);
#define ravlin_broker_find_by_nodeid0(rk, nodeid, state, do_connect) \
  ravlin_broker_find_by_nodeid0_fl(__func__, __LINE__, (rk), (nodeid), (state), (do_connect))
#define ravlin_broker_find_by_nodeid(rk, nodeid) ravlin_broker_find_by_nodeid0((rk), (nodeid), -1, false)
ravlin_broker_t *ravlin_broker_internal(ravlin_t *rk);
ravlin_broker_t *ravlin_broker_get_async(ravlin_t *rk, int32_t nodeid, int state, ravlin_enq_once_t *eonce);
ravlin_broker_t *ravlin_broker_controller_nowait(ravlin_t *rk, int state);
/* Waits (abs_timeout µs, -1 without limit) until the controller is found in `state`. */
ravlin_broker_t *ravlin_broker_controller(ravlin_t *rk, int state, int64_t abs_timeout);
kes_list_t *ravlin_brokers_get_nodeids_async(ravlin_t *rk, ravlin_enq_once_t *eonce);
int ravlin_broker_cmp_by_id(const void *a, const void *b);
ravlin_resp_err_t ravlin_broker_update(ravlin_t *rk, int proto, const ravlin_metadata_broker_t *mdb,
                                       ravlin_broker_t **rkbp);
void ravlin_broker_set_nodename(ravlin_broker_t *rkb, ravlin_broker_t *from_rkb);
void ravlin_broker_set_logname(ravlin_broker_t *rkb, const char *logname);
ravlin_broker_t *ravlin_broker_random0(ravlin_t *rk, bool is_up, int state, int *filtered_cnt,
                                       int (*filter)(ravlin_broker_t *rkb, void *opaque),
                                       void *opaque);
ravlin_broker_t *ravlin_broker_any(ravlin_t *rk, int state,
                                   int (*filter)(ravlin_broker_t *rkb, void *opaque), void *opaque,
                                   const char *reason);
ravlin_broker_t *ravlin_broker_any_up(ravlin_t *rk, int *filtered_cnt,
                                      int (*filter)(ravlin_broker_t *rkb, void *opaque),
                                      void *opaque, const char *reason);
ravlin_broker_t *ravlin_broker_any_usable(ravlin_t *rk, int timeout_ms, bool do_lock, int features,
                                          const char *reason);
void ravlin_connect_any(ravlin_t *rk, const char *reason);
/* The same for a caller that may already hold the handle's lock. */
void ravlin_connect_any0(ravlin_t *rk, const char *reason, bool rk_locked);
int ravlin_broker_filter_never_connected(ravlin_broker_t *rkb, void *opaque);

/* ------------------------------------------------------------------------ */
/* Connection set-up and versions (ravlin_broker_connect.cc) */

void ravlin_broker_connect_done(ravlin_broker_t *rkb, const char *errstr);
void ravlin_broker_connect_auth(ravlin_broker_t *rkb);
void ravlin_broker_connect_up(ravlin_broker_t *rkb);
void ravlin_broker_set_api_versions(ravlin_broker_t *rkb, ravlin_ApiVersion_t *apis, size_t api_cnt);
int16_t ravlin_broker_ApiVersion_supported0(ravlin_broker_t *rkb, int16_t ApiKey, int16_t minver,
                                            int16_t maxver, int *featuresp, bool do_lock);
#define ravlin_broker_ApiVersion_supported(rkb, ApiKey, minver, maxver, featuresp) \
  ravlin_broker_ApiVersion_supported0((rkb), (ApiKey), (minver), (maxver), (featuresp), true)
int ravlin_socket_cb_generic(int domain, int type, int protocol, void *opaque);

/* ------------------------------------------------------------------------ */
/* Protocol features (ravlin_feature.cc) */

extern const char *ravlin_feature_names[];
int ravlin_features_check(ravlin_broker_t *rkb, const ravlin_ApiVersion_t *broker_apis,
                          size_t broker_api_cnt);
const char *ravlin_features2str(int features);
int ravlin_get_legacy_ApiVersions(const char *broker_version, ravlin_ApiVersion_t **apisp,
                                  size_t *api_cntp, const char *fallback);
bool ravlin_ApiVersion_is_queryable(const char *broker_version);
void ravlin_ApiVersions_copy(const ravlin_ApiVersion_t *src, size_t src_cnt,
                             ravlin_ApiVersion_t **dstp, size_t *dst_cntp);
int ravlin_ApiVersion_key_cmp(const void *a, const void *b);

/* ------------------------------------------------------------------------ */
/* Request transmission (ravlin_transport.cc) */

void ravlin_broker_buf_enq_replyq(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf, ravlin_replyq_t replyq,
                                  ravlin_resp_cb_t *resp_cb, void *opaque);
void ravlin_broker_buf_enq1(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf, ravlin_resp_cb_t *resp_cb,
                            void *opaque);
void ravlin_broker_buf_enq0(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf);
int ravlin_send(ravlin_broker_t *rkb);
int ravlin_recv(ravlin_broker_t *rkb);
void ravlin_broker_buf_retry(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf);
void ravlin_broker_retry_bufs_move(ravlin_broker_t *rkb, int64_t *next_wakeup);
int ravlin_broker_bufq_timeout_scan(ravlin_broker_t *rkb, bool is_waitresp_q, ravlin_bufq_t *rkbq,
                                    int *partial_cntp, int16_t ApiKey, ravlin_resp_err_t err,
                                    int64_t now, const char *description, int log_first_n);
void ravlin_broker_timeout_scan(ravlin_broker_t *rkb, int64_t now);
void ravlin_broker_purge_queues(ravlin_broker_t *rkb, int purge_flags, ravlin_replyq_t replyq);
/* Completes with RAVLIN_RESP_ERR__RETRY the partition's Produce requests in the
 * queue that have not begun to be written; returns how many. */
int ravlin_broker_bufq_purge_by_toppar(ravlin_broker_t *rkb, ravlin_bufq_t *rkbq, ravlin_toppar_t *rktp);

/* ------------------------------------------------------------------------ */
/* Producer serving and delivery reports (ravlin_broker_producer.cc) */

void ravlin_broker_active_toppar_add(ravlin_broker_t *rkb, ravlin_toppar_t *rktp, const char *reason);
void ravlin_broker_active_toppar_del(ravlin_broker_t *rkb, ravlin_toppar_t *rktp, const char *reason);
/* One serving period's producer loop on the broker thread. */
void ravlin_broker_producer_serve(ravlin_broker_t *rkb, int64_t abs_timeout);
/* The internal broker's loop: time-out scans of its (leaderless) partitions. */
void ravlin_broker_internal_serve(ravlin_broker_t *rkb, int64_t abs_timeout);
int ravlin_toppar_producer_serve(ravlin_broker_t *rkb, ravlin_toppar_t *rktp, const ravlin_pid_t *pid, int64_t now,
                                 int64_t *next_wakeup, bool do_timeout_scan, bool may_send, bool flushing);
int ravlin_broker_toppar_msgq_scan(ravlin_broker_t *rkb, ravlin_toppar_t *rktp, int64_t now, int64_t *abs_next_timeout);
/* Hands finished messages to the delivery-report path; the queue ends empty.
 * presult is copied (dr_msgq1: taken over). */
void ravlin_dr_msgq0(ravlin_topic_t *rkt, ravlin_msgq_t *rkmq, ravlin_resp_err_t err,
                     const ravlin_Produce_result_t *presult);
void ravlin_dr_msgq1(ravlin_topic_t *rkt, ravlin_msgq_t *rkmq, ravlin_resp_err_t err, ravlin_Produce_result_t *presult,
                     const ravlin_dr_meta_t *meta = nullptr);
void ravlin_dr_implicit_ack(ravlin_broker_t *rkb, ravlin_toppar_t *rktp, uint64_t last_msgid);
/* PARTITION_JOIN and PARTITION_LEAVE on the broker thread. */
void ravlin_broker_partition_join(ravlin_broker_t *rkb, ravlin_op_t *rko);
void ravlin_broker_partition_leave(ravlin_broker_t *rkb, ravlin_op_t *rko);

#endif /* RAVLIN_BROKER_H */
