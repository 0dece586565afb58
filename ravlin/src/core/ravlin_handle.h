// ravlin_handle.h: the client handle record `ravlin_s`, one producer or one
// consumer, with its configuration copy, queues, brokers, timers and threads.
//
// Lock order: `lock` (read-write: broker and topic lists, the metadata cache,
// cluster and controller ids, the metadata fields, the idempotence state,
// fatal text, creation hand-over) before a topic's lock before a partition's
// lock before queue locks; `lock` before `init_lock`, before a broker's lock,
// before `broker_state_lock`. `internal_broker_lock` is taken alone.
#ifndef RAVLIN_HANDLE_H
#define RAVLIN_HANDLE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "broker/ravlin_coord.h"
#include "core/ravlin_conf.h"
#include "core/ravlin_proto_str.h"
#include "core/ravlin_timer.h"
#include "eos/ravlin_idempotence.h"
#include "kes/kesinterval.h"
#include "kes/keslist.h"
#include "metadata/ravlin_metadata.h"
#include "ravlin_int.h"

/* Destroy flags held in `terminate`; the public ones (RAVLIN_DESTROY_F_IMMEDIATE
 * 0x4, RAVLIN_DESTROY_F_NO_CONSUMER_CLOSE 0x8) are in ravlin.h. */
inline constexpr uint32_t RAVLIN_DESTROY_F_TERMINATE = 0x1;
inline constexpr uint32_t RAVLIN_DESTROY_F_DESTROY_CALLED = 0x2;

struct ravlin_s {
  ravlin_q_t *rep_q = nullptr; /* what the application polls */
  ravlin_q_t *ops_q = nullptr; /* served by the main thread */

  /* The broker registry, under `lock`: every broker (new ones at the head)
   * and the non-logical brokers with a node id, sorted by it. */
  ravlin_broker_t *brokers = nullptr;
  kes_list_t brokers_by_id{};
  std::atomic<int32_t> broker_cnt{0}; /* all but the internal broker */
  std::atomic<int32_t> broker_up_cnt{0};
  std::atomic<int32_t> logical_broker_up_cnt{0};
  std::atomic<int32_t> broker_down_cnt{0};
  std::atomic<int32_t> broker_addrless_cnt{0};
  std::mutex internal_broker_lock;
  ravlin_broker_t *internal_broker = nullptr;
  /* Broker state changes: a version, its waiters and a condition. */
  std::condition_variable broker_state_cond;
  std::mutex broker_state_lock;
  uint32_t broker_state_version = 0;
  kes_list_t broker_state_waiters{}; /* ravlin_enq_once_t *, triggered when removed */

  ravlin_cgrp_t *cgrp = nullptr;
  ravlin_conf_t conf{};        /* the handle's own copy */
  ravlin_q_t *log_q = nullptr; /* only with log.queue */
  char name[128] = {0};        /* "%s#%s-%i" */
  ravlin_proto_str_t *client_id = nullptr;
  ravlin_proto_str_t *group_id = nullptr;
  std::atomic<uint32_t> terminate{0}; /* destroy flags; 0 while running */
  std::shared_mutex lock;
  ravlin_type_t type = RAVLIN_PRODUCER;
  std::atomic<int64_t> ts_last_poll{0};
  std::atomic<int64_t> ts_poll_start{0}; /* several application threads may poll */
  std::atomic<int64_t> ts_poll_end{0};
  struct {
    std::atomic<int> err{0}; /* ravlin_resp_err_t; the first one is final */
    char *errstr = nullptr;  /* under lock */
    int cnt = 0;             /* raised, suppressed ones included */
  } fatal;
  /* Topics, in creation order (the list holds no references), under `lock`. */
  ravlin_topic_t *topics_head = nullptr;
  ravlin_topic_t *topics_tail = nullptr;
  int32_t topic_cnt = 0;
  ravlin_metadata_cache_t metadata_cache;
  /* The coordinator look-ups (broker/ravlin_coord.h), main thread only. */
  ravlin_coord_cache_t coord_cache{};
  kes_list_t coord_reqs{}; /* pending ravlin_coord_req_s *, in creation order */
  int64_t ts_metadata = 0; /* the last metadata reply applied */
  char *cluster_id = nullptr;
  int32_t controller_id = -1;
  ravlin_metadata_internal_t *full_metadata = nullptr; /* after an all-topics request */
  int64_t ts_full_metadata = 0;
  kes_interval_t autocreate_warn_intvl{}; /* the "AUTOCREATE" warning's rate */
  ravlin_eos_t eos;                       /* idempotence state */
  int dr_mode = 0; /* 0 none, 1 callback, 2 event */
  std::atomic<int32_t> simple_cnt{0};
  ravlin_proto_str_t *transactional_id = nullptr;
  std::atomic<int32_t> flushing{0};
  ravlin_q_t *consumer_q = nullptr; /* a consumer's messages and errors (counted) */
  /* A consumer's current assignment, created with the handle
   * (ravlin_assignment_init) and touched only on the main thread. */
  struct {
    ravlin_topic_partition_list_t *all = nullptr;     /* every assigned partition, sorted */
    ravlin_topic_partition_list_t *pending = nullptr; /* added, not started yet */
    ravlin_topic_partition_list_t *queried = nullptr; /* committed offsets asked for */
    ravlin_topic_partition_list_t *removed = nullptr; /* unassigned, not handled yet */
    int32_t started_cnt = 0;   /* fetchers started by the assignment, not confirmed stopped */
    int32_t wait_stop_cnt = 0; /* fetch stops sent, not confirmed */
    int64_t version = 0;       /* every add, subtract and non-empty clear */
  } assignment;
  struct {
    std::mutex lock; /* for the waits on cnd only */
    std::condition_variable cnd;
    std::atomic<uint32_t> cnt{0};
    std::atomic<uint64_t> size{0};
    std::atomic<int32_t> waiters{0}; /* threads waiting on cnd */
    uint32_t max_cnt = 0;
    uint64_t max_size = 0;
  } curr_msgs; /* producers */
  ravlin_timers_t timers;
  std::thread thread; /* rvl:main */
  std::thread::id thread_id;
  int initialized = 0;
  int init_cnt = 0; /* library threads still starting; under init_lock */
  std::condition_variable init_cond;
  std::mutex init_lock;
  int64_t ts_start = 0;
  ravlin_q_t *background_q = nullptr; /* under lock (write) while created */
  std::thread background_thread;
  std::thread::id background_thread_id;
  int background_calling_cb = 0;
  struct {
    std::mutex lock;
    kes_interval_t intvl{};
  } sparse_connect; /* cluster-connection suppression */
  int64_t broker_list_refresh_last = 0;
  std::atomic<int> throttle_last{0}; /* last reported throttle time, ms */
  ravlin_mock_cluster_t *mock_cluster = nullptr;
  std::atomic<int32_t> mock_cluster_cnt{0};
  ravlin_timer_t tmr_1s;
  ravlin_timer_t tmr_stats;
  ravlin_timer_t tmr_metadata_refresh;

  /* TLS (ssl/ravlin_ssl.cc): the client context shared by every broker
   * connection, a loaded crypto engine, and the loaded crypto providers
   * (OSSL_PROVIDER *, unloaded when the list is destroyed). */
  struct ssl_ctx_st *ssl_ctx = nullptr;
  struct engine_st *ssl_engine = nullptr;
  kes_list_t ssl_providers{};
  /* SASL (sasl/): the selected mechanism, the lock over sasl.username and
   * sasl.password of `conf`, the SASL callback queue (none unless a
   * mechanism that uses callbacks made it), and SCRAM's digest. */
  const struct ravlin_sasl_provider_s *sasl_provider = nullptr;
  std::mutex sasl_lock;
  ravlin_q_t *sasl_q = nullptr;
  struct {
    const struct evp_md_st *evp = nullptr;
    unsigned char *(*hash)(const unsigned char *d, size_t n, unsigned char *md) = nullptr;
    size_t hash_size = 0;
  } scram;
  /* OAUTHBEARER's token state (sasl/ravlin_sasl_oauthbearer.cc). */
  struct ravlin_sasl_oauthbearer_handle_s *sasl_oauthbearer = nullptr;
  /* Client telemetry (telemetry/ravlin_telemetry.h), made with the handle. */
  struct ravlin_telemetry_s *telemetry = nullptr;

  ravlin_s() = default;
  ravlin_s(const ravlin_s &) = delete;
  ravlin_s &operator=(const ravlin_s &) = delete;
  ~ravlin_s() { std::free(fatal.errstr); }
};

/* Whether the handle is terminating (the Terminate bit is set). */
inline bool ravlin_terminating(const ravlin_t *rk) {
  return rk->terminate.load(std::memory_order_acquire) & RAVLIN_DESTROY_F_TERMINATE;
}
/* Whether the handle is being destroyed (any destroy flag is set). */
inline bool ravlin_destroy_flags_set(const ravlin_t *rk) {
  return rk->terminate.load(std::memory_order_acquire) != 0;
}

/* Handles whose fatal errors stop their brokers from connecting: idempotent
 * producers, static group members and consumers of the consumer protocol. */
bool ravlin_fatal_error_blocks_connections(ravlin_t *rk);

/* Names and starts a library thread with every signal blocked but the
 * termination signal when given (so no application signal lands there);
 * the caller's mask is restored. */
bool ravlin_thread_create(std::thread *thr, int unblock_signal, void (*fn)(void *), void *arg,
                          char *errstr, size_t errstr_size);

/* Thread names: log prefix and system name. */
void ravlin_set_thread_name(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ravlin_set_thread_sysname(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Library threads running now, in all handles. */
extern std::atomic<int> ravlin_thread_cnt_curr;

/* Destruction stages. */
void ravlin_destroy_internal(ravlin_t *rk);
void ravlin_destroy_final(ravlin_t *rk);

/* Throttle reports of a broker on a queue (Part of the op layer). */
void ravlin_op_throttle_time(ravlin_broker_t *rkb, ravlin_q_t *rkq, int throttle_time);

/* The producer's queued-message counters without waiting (msg/ravlin_msg.h
 * has the whole interface): cnt messages of size bytes added when both
 * limits leave room, else nothing and false. Inline for the produce calls,
 * which add one message each. */
void ravlin_curr_msgs_sub(ravlin_t *rk, unsigned int cnt, size_t size);
inline bool ravlin_curr_msgs_try_add(ravlin_t *rk, unsigned int cnt, size_t size) {
  auto &c = rk->curr_msgs;
  uint32_t n = c.cnt.load(std::memory_order_relaxed);
  do {
    if (c.max_cnt > 0 && n + cnt > c.max_cnt) return false;
  } while (!c.cnt.compare_exchange_weak(n, n + cnt, std::memory_order_relaxed));
  uint64_t s = c.size.load(std::memory_order_relaxed);
  do {
    if (s + size > c.max_size) {
      ravlin_curr_msgs_sub(rk, cnt, 0);
      return false;
    }
  } while (!c.size.compare_exchange_weak(s, s + size, std::memory_order_relaxed));
  return true;
}

#endif /* RAVLIN_HANDLE_H */
