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
#include <shared_mutex>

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

/* ------------------------------------------------------------------------ */
/* Clocks */

/* Monotonic microseconds; never 0, so 0 can mean "not set". */
int64_t ravlin_clock(void);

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
/* The handle.
 *
 * Only the fields the core layers read so far; the handle's creation, main
 * thread and destruction add the rest of its record. `conf` stands for the
 * handle's configuration copy: it carries the settings read here under the
 * names the configuration object gives them. */

/* Event bits of enabled_events that the core tests. */
inline constexpr int RAVLIN_EVENT_ERROR = 0x8;

struct ravlin_handle_conf_s {
  ravlin_log_conf_t log;
  int enabled_events = 0; /* RAVLIN_EVENT_* bits the application reads as events */
};

struct ravlin_s {
  ravlin_q_t *rep_q = nullptr; /* what the application polls */
  ravlin_q_t *ops_q = nullptr; /* served by the main thread */
  ravlin_cgrp_t *cgrp = nullptr;
  ravlin_handle_conf_s conf;
  ravlin_q_t *log_q = nullptr; /* only with log.queue */
  char name[128] = {0};
  std::atomic<uint32_t> terminate{0}; /* destroy flags; 0 while running */
  std::shared_mutex lock;             /* guards fatal.errstr among others */
  ravlin_type_t type = RAVLIN_PRODUCER;
  std::atomic<int64_t> ts_last_poll{0};
  int64_t ts_poll_start = 0;
  int64_t ts_poll_end = 0;
  struct {
    std::atomic<int> err{0}; /* ravlin_resp_err_t; the first one is final */
    char *errstr = nullptr;  /* under lock */
    int cnt = 0;             /* raised, suppressed ones included */
  } fatal;
  ravlin_q_t *consumer_q = nullptr; /* a consumer's messages and errors */

  ravlin_s() = default;
  ravlin_s(const ravlin_s &) = delete;
  ravlin_s &operator=(const ravlin_s &) = delete;
  ~ravlin_s() { std::free(fatal.errstr); }
};

/* Records a fatal error on the handle; 1 when this call recorded it, 0 when
 * one was already recorded. do_lock = 0 when the caller holds rk->lock for writing. */
int ravlin_set_fatal_error0(ravlin_t *rk, int do_lock, ravlin_resp_err_t err, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define ravlin_set_fatal_error(rk, err, ...) ravlin_set_fatal_error0((rk), 1, (err), __VA_ARGS__)

#endif /* RAVLIN_INT_H */
