// The client handle: process-wide state, creation (ravlin_new), the main
// thread "rvl:main" that runs the timers and serves the internal op queue,
// and destruction in its three stages (application side, internal on the
// main thread, final).
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_transport.h"
#include "core/ravlin_background.h"
#include "core/ravlin_error.h"
#include "cgrp/ravlin_cgrp_int.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_poll.h"
#include "core/ravlin_queue.h"
#include "core/ravlin_stats.h"
#include "kes/crc32c.h"
#include "kes/kesstring.h"
#include "kes/keshttp.h"
#include "sasl/ravlin_sasl.h"
#include "sasl/ravlin_sasl_oauthbearer.h"
#include "ssl/ravlin_ssl.h"
#include "telemetry/ravlin_telemetry.h"
#include "topic/ravlin_topic.h"

// Raised by the main and background threads as they start and lowered as their last step;
// ravlin_wait_destroyed waits for it to reach zero.
std::atomic<int> ravlin_thread_cnt_curr{0};

namespace {

// Process-wide, not per handle: the set-up in global_init runs once however many handles are
// created, even when several threads call ravlin_new at the same time.
std::once_flag global_init_once;
std::once_flag seed_once;
std::mutex global_lock;
int global_cnt = 0; /* live handles; under global_lock */
// Only grows, so a handle's number in its name is not used again after that handle is destroyed,
// unlike global_cnt, which falls.
std::atomic<int> instance_cnt{0};

// Sixteen bytes is the Linux limit for a thread name with its terminator. A longer name makes
// pthread_setname_np fail, so the formatting into this buffer truncates it first.
thread_local char thread_sysname[16] = "app";

// Indexed directly with the ravlin_type_t value in ravlin_new, so the order must follow the values
// of that enum.
const char *kTypeNames[] = {"producer", "consumer"};
const char *kDestroyFlagNames[] = {"Terminate", "DestroyCalled", "Immediate", "NoConsumerClose", nullptr};

void global_init() {
  kes_crc32c_global_init();
  ravlin_transport_init();
  kes_http_global_init();
}

// The empty body is enough: with a handler installed, the signal interrupts a blocking call
// instead of taking its default action, which for many signals ends the process.
void term_sig_handler(int) {}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Threads */

void ravlin_set_thread_name(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(ravlin_thread_name, sizeof ravlin_thread_name, fmt, ap);
  va_end(ap);
}

void ravlin_set_thread_sysname(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(thread_sysname, sizeof thread_sysname, fmt, ap);
  va_end(ap);
  pthread_setname_np(pthread_self(), thread_sysname);
}

// Starts fn(arg) on a new thread that has signals blocked, apart from unblock_signal when that is
// not 0. On failure it returns false with errno set and, if a buffer was given, a text such as
// "message (code)".
bool ravlin_thread_create(std::thread *thr, int unblock_signal, void (*fn)(void *), void *arg, char *errstr,
                          size_t errstr_size) {
  sigset_t newset, oldset;
  sigfillset(&newset);
  if (unblock_signal) sigdelset(&newset, unblock_signal);
  // A new thread inherits the mask of its creator. Blocking signals here, before the start, leaves
  // no moment in which the new thread could take a signal meant for the application.
  pthread_sigmask(SIG_SETMASK, &newset, &oldset);
  bool ok = true;
  try {
    *thr = std::thread(fn, arg);
  } catch (const std::system_error &e) {
    if (errstr && errstr_size) std::snprintf(errstr, errstr_size, "%s (%i)", e.code().message().c_str(), e.code().value());
    // Callers read errno after a false return. The pthread_sigmask call below reports its own
    // errors by return value, so it does not overwrite this.
    errno = e.code().value();
    ok = false;
  }
  // Reached on success and failure alike, so the calling application thread gets its own signal
  // mask back in both cases.
  pthread_sigmask(SIG_SETMASK, &oldset, nullptr);
  return ok;
}

extern "C" int ravlin_thread_cnt(void) { return ravlin_thread_cnt_curr.load(); }

// True only when a fatal error is set and the handle is an idempotent producer, or a consumer with
// a group instance id or group protocol 1. A fatal error on another kind of handle does not count
// here.
bool ravlin_fatal_error_blocks_connections(ravlin_t *rk) {
  if (!rk->fatal.err.load()) return false;
  return (rk->type == RAVLIN_PRODUCER && rk->conf.enable_idempotence) ||
         (rk->type == RAVLIN_CONSUMER && (rk->conf.group_instance_id || rk->conf.group_protocol == 1));
}

/* ------------------------------------------------------------------------ */
/* Timers of the main thread */

namespace {

// Runs once a second on the main thread. With sparse connections and no broker up it asks for a
// connection to any broker, so an idle client does not stay cut off from the cluster.
void tmr_1s_cb(ravlin_timers_t *rtmrs, void *) {
  ravlin_t *rk = rtmrs->rk;
  ravlin_topic_scan_all(rk, ravlin_clock());
  if (rk->conf.enable_sparse_connections && rk->broker_up_cnt.load() == 0)
    ravlin_connect_any(rk, "no cluster connection");
  ravlin_coord_cache_expire(&rk->coord_cache);
}

// A handle with a group refreshes the topics of its consumer, any other handle the topics it
// knows. When there is no topic to ask about, the fallback below still keeps the broker list
// fresh.
void tmr_metadata_refresh_cb(ravlin_timers_t *rtmrs, void *) {
  ravlin_t *rk = rtmrs->rk;
  ravlin_resp_err_t err;
  if (rk->cgrp)
    err = ravlin_metadata_refresh_consumer_topics(rk, nullptr, "periodic topic and broker list refresh");
  else
    err = ravlin_metadata_refresh_known_topics(rk, nullptr, true, "periodic topic and broker list refresh");
  int64_t now = ravlin_clock();
  // Times are in microseconds, so the limit is 10 seconds. With the last broker refresh at 5 s, a
  // run at 12 s (7 s later) does nothing and one at 16 s (11 s later) refreshes.
  if (err == RAVLIN_RESP_ERR__UNKNOWN_TOPIC && now - rk->broker_list_refresh_last > 10 * 1000 * 1000) {
    rk->broker_list_refresh_last = now;
    ravlin_metadata_refresh_brokers(rk, nullptr, "periodic broker list refresh");
  }
}

// Body of the main thread. It waits for the creator to release the handle's lock, starts the
// timers, reports itself ready through init_cnt, then loops over ops, group and timers. After the
// loop it also runs the internal stage of the destruction, so the brokers and the background
// thread are joined from here and not by the application.
void thread_main(void *arg) {
  auto *rk = static_cast<ravlin_t *>(arg);
  ravlin_set_thread_name("main");
  ravlin_set_thread_sysname("rvl:main");
  ravlin_thread_cnt_curr++;
  ravlin_interceptors_on_thread_start(rk, RAVLIN_THREAD_MAIN);

  { std::unique_lock lk(rk->lock); } /* until ravlin_new has finished with the handle */

  ravlin_timer_start(&rk->timers, &rk->tmr_1s, 1000 * 1000, tmr_1s_cb, nullptr);
  // An interval of 0 or less leaves the timer unstarted. The widening to 64 bits comes before the
  // multiplication: 3,000,000 ms is 3,000,000,000 us, more than a 32-bit int holds.
  if (rk->conf.topic_metadata_refresh_interval_ms > 0)
    ravlin_timer_start(&rk->timers, &rk->tmr_metadata_refresh,
                       static_cast<int64_t>(rk->conf.topic_metadata_refresh_interval_ms) * 1000,
                       tmr_metadata_refresh_cb, nullptr);
  if (rk->conf.statistics_interval_ms > 0)
    ravlin_timer_start(&rk->timers, &rk->tmr_stats, static_cast<int64_t>(rk->conf.statistics_interval_ms) * 1000,
                       ravlin_stats_emit_tmr_cb, rk);
  if (rk->type == RAVLIN_PRODUCER && rk->conf.enable_idempotence) ravlin_idemp_init(rk);

  {
    // Tells ravlin_new that this thread is ready. The count changes under init_lock, the lock the
    // waiter tests it under, so the wake-up cannot fall between its test and its sleep.
    std::lock_guard lk(rk->init_lock);
    rk->init_cnt--;
    rk->init_cond.notify_all();
  }

  // The terminate flag alone does not end the loop: ops already queued are still served, and a
  // consumer group must have finished its own termination, which needs the ravlin_cgrp_serve calls
  // made here.
  while (!(ravlin_terminating(rk) && ravlin_q_len(rk->ops_q) == 0 &&
           (!rk->cgrp || rk->cgrp->rkcg_terminated.load()))) {
    // Asks for the time to the next timer, capped at one second, which also bounds how long the
    // group waits for its turn.
    int64_t sleep_us = ravlin_timers_next(&rk->timers, 1000 * 1000, true);
    // Microseconds are rounded up to milliseconds: 1500 us gives (1500 + 999) / 1000 = 2 ms and
    // 400 us gives 1 ms. Rounding down would turn 400 us into 0 and wake the loop before the timer
    // is due.
    ravlin_q_serve(rk->ops_q, static_cast<int>((sleep_us + 999) / 1000), 0, RAVLIN_Q_CB_CALLBACK, ravlin_poll_cb,
                   nullptr);
    if (rk->cgrp) ravlin_cgrp_serve(rk->cgrp); /* at least once a second */
    ravlin_timers_run(&rk->timers, 0);
  }

  ravlin_dbg(rk, RAVLIN_DBG_GENERIC, "TERMINATE", "Internal main thread terminating");
  if (rk->type == RAVLIN_PRODUCER && rk->conf.enable_idempotence) ravlin_idemp_term(rk);
  // Disabled first, purged second. In the other order an op could arrive after the purge and stay
  // in the queue.
  ravlin_q_disable(rk->ops_q);
  ravlin_q_purge(rk->ops_q);
  // The three timers are stopped whether or not they were started; the metadata and statistics
  // timers depend on their intervals.
  ravlin_timer_stop(&rk->timers, &rk->tmr_1s, true);
  ravlin_timer_stop(&rk->timers, &rk->tmr_metadata_refresh, true);
  ravlin_timer_stop(&rk->timers, &rk->tmr_stats, true);
  { std::unique_lock lk(rk->lock); }
  // The final stage is not run here: it deletes the handle, which holds this thread's own
  // std::thread object, so the application thread does it after joining.
  ravlin_destroy_internal(rk);
  ravlin_dbg(rk, RAVLIN_DBG_GENERIC, "TERMINATE", "Internal main thread termination done");
  ravlin_interceptors_on_thread_exit(rk, RAVLIN_THREAD_MAIN);
  ravlin_thread_cnt_curr--;
}


/* Undoes a creation that failed after the handle existed. */
ravlin_t *creation_failed(ravlin_t *rk, ravlin_conf_t *app_conf, ravlin_resp_err_t err, int errnox) {
  ravlin_interceptors_on_destroy(rk);
  // Set before anything is joined: the background thread's loop ends on the destroy flags, and
  // ravlin_destroy_final asserts that the handle is terminating.
  rk->terminate = RAVLIN_DESTROY_F_TERMINATE;
  if (rk->background_q) {
    if (rk->background_thread.joinable()) {
      // Wakes the background thread from its wait on the queue, which may last 10 seconds, so that
      // the join returns promptly.
      ravlin_q_enq(rk->background_q, ravlin_op_new(RAVLIN_OP_TERMINATE));
      rk->background_thread.join();
    }
    ravlin_q_destroy_owner(rk->background_q);
    // Cleared so that ravlin_destroy_internal, called below, skips its own block for the
    // background thread.
    rk->background_q = nullptr;
  }
  ravlin_assignors_term(rk); /* owned by the handle, not the caller's configuration */
  // Nothing the caller's configuration refers to may be freed.
  // The caller's configuration gets back its interceptor registry as on_new
  // left it (growing a list may have moved its storage).
  if (app_conf) {
    app_conf->interceptors = rk->conf.interceptors;
    // The strings are the handle's own copies and are freed here. The other slots are shared with
    // the caller's object, so the handle's configuration is then blanked, and ravlin_destroy_final
    // finds nothing of the caller's to release.
    ravlin_conf_free_strings(&rk->conf);
    rk->conf = ravlin_conf_t{};
  }
  ravlin_destroy_internal(rk);
  ravlin_destroy_final(rk);
  // Set after the teardown, whose own calls may change errno. An errnox of 0 leaves errno as it
  // is.
  if (errnox) errno = errnox;
  ravlin_set_last_error(err, errnox);
  return nullptr;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Creation */

extern "C" ravlin_t *ravlin_new(ravlin_type_t type, ravlin_conf_t *app_conf, char *errstr, size_t errstr_size) {
  std::call_once(global_init_once, global_init);

  ravlin_conf_t *conf = app_conf ? app_conf : ravlin_conf_new();
  const char *ferr = ravlin_conf_finalize(type, conf);
  if (ferr) {
    ravlin_errstr_set(errstr, errstr_size, "%s", ferr);
    // Only a configuration made here is destroyed; one passed in still belongs to the caller.
    if (!app_conf) ravlin_conf_destroy(conf);
    ravlin_set_last_error(RAVLIN_RESP_ERR__INVALID_ARG, EINVAL);
    return nullptr;
  }

  {
    // Counted only after the configuration was accepted, so the early return above has nothing to
    // undo. From here on ravlin_destroy_final lowers the count, also for a creation that fails.
    std::lock_guard lk(global_lock);
    global_cnt++; /* the transport's global set-up has nothing to do */
  }

  auto *rk = new ravlin_s();
  rk->type = type;
  rk->ts_start = ravlin_clock();
  // The handle takes every slot but the strings, which it copies: it may set
  // its own (the mock cluster's bootstrap servers) while the caller's object
  // stays whole until the creation has succeeded.
  rk->conf = *conf;
  ravlin_conf_own_strings(&rk->conf);
  if (!app_conf) {
    // Only the strings and the bare struct are freed. The other slots now belong to rk->conf, and
    // a full ravlin_conf_destroy would free them under the handle.
    ravlin_conf_free_strings(conf);
    std::free(conf);
  }
  // Gets the handle's configuration, not the caller's, so what an interceptor changes here takes
  // effect in the steps below.
  ravlin_interceptors_on_new(rk, &rk->conf);

  // srand sets state shared by the whole process, so a later handle must not seed it again.
  if (rk->conf.enable_random_seed)
    std::call_once(seed_once, [] {
      struct timeval tv;
      gettimeofday(&tv, nullptr);
      srand(static_cast<unsigned int>(tv.tv_usec / 1000));
    });

  rk->ts_last_poll = rk->ts_start;
  ravlin_telemetry_init(rk);
  // The free function triggers a waiter when the list is destroyed, so those still waiting at
  // termination get an answer. The next list has no free function: it does not own the brokers it
  // points to.
  kes_list_init(&rk->broker_state_waiters, 8, ravlin_enq_once_trigger_destroy);
  kes_list_init(&rk->brokers_by_id, 0, nullptr);
  kes_list_init(&rk->ssl_providers, 0, ravlin_ssl_provider_free);

  rk->rep_q = ravlin_q_new(rk);
  rk->ops_q = ravlin_q_new(rk);
  rk->ops_q->serve = ravlin_poll_cb;
  rk->ops_q->opaque = rk;
  if (rk->conf.log.log_queue) {
    rk->log_q = ravlin_q_new(rk);
    rk->log_q->serve = ravlin_poll_cb;
    rk->log_q->opaque = rk;
  }

  ravlin_timers_init(&rk->timers, rk, rk->ops_q);
  ravlin_metadata_cache_init(rk);
  ravlin_coord_cache_init(&rk->coord_cache, rk->conf.metadata_max_age_ms);
  ravlin_coord_reqs_init(rk);

  /* Delivery reports and the events the application reads. */
  if (rk->conf.dr_cb || rk->conf.dr_msg_cb) {
    // Mode 1 delivers reports through a callback, mode 2 as events. A callback wins when both are
    // configured, and it turns the event bit on as well.
    rk->dr_mode = 1;
    rk->conf.enabled_events |= RAVLIN_EVENT_DR;
  } else if (rk->conf.enabled_events & RAVLIN_EVENT_DR) {
    rk->dr_mode = 2;
  }
  // Each of these callbacks also raises its event bit, so later code needs to test only the bit,
  // as the missing-brokers check further down does with the error bit.
  if (rk->conf.rebalance_cb) rk->conf.enabled_events |= RAVLIN_EVENT_REBALANCE;
  if (rk->conf.offset_commit_cb) rk->conf.enabled_events |= RAVLIN_EVENT_OFFSET_COMMIT;
  if (rk->conf.error_cb) rk->conf.enabled_events |= RAVLIN_EVENT_ERROR;

  /* OAUTHBEARER's built-in token sources. */
  if (rk->conf.enable_sasl_oauthbearer_unsecure_jwt && !rk->conf.oauthbearer_token_refresh_cb)
    rk->conf.oauthbearer_token_refresh_cb = reinterpret_cast<void *>(ravlin_oauthbearer_unsecured_token);
  // With method 1 this line does not raise the refresh event, even when a callback is set. Method
  // 1 without a callback gets the built-in OIDC one just below.
  if (rk->conf.oauthbearer_token_refresh_cb && rk->conf.sasl_oauthbearer_method != 1)
    rk->conf.enabled_events |= RAVLIN_EVENT_OAUTHBEARER_TOKEN_REFRESH;
  if (!rk->conf.oauthbearer_token_refresh_cb && rk->conf.sasl_oauthbearer_method == 1)
    rk->conf.oauthbearer_token_refresh_cb = reinterpret_cast<void *>(ravlin_oidc_token_refresh_cb);

  rk->controller_id = -1;
  if (rk->conf.log.debug) rk->conf.log.log_level = RAVLIN_LOG_DEBUG;

  // For example, client id "app" gives the first handle of the process the name "app#producer-1",
  // and a consumer made next "app#consumer-2": both types share the counter.
  std::snprintf(rk->name, sizeof rk->name, "%s#%s-%i", rk->conf.client_id, kTypeNames[type],
                instance_cnt.fetch_add(1) + 1);
  rk->client_id = ravlin_proto_str_new(rk->conf.client_id, -1);
  rk->group_id = ravlin_proto_str_new(rk->conf.group_id, -1);

  if (rk->conf.broker_version_fallback && ravlin_ApiVersion_is_queryable(rk->conf.broker_version_fallback))
    rk->conf.api_version_request = 1;

  if (type == RAVLIN_PRODUCER) {
    rk->curr_msgs.max_cnt = static_cast<uint32_t>(rk->conf.queue_buffering_max_messages);
    // Widened before multiplying: 4,194,304 kbytes times 1024 is 4,294,967,296 bytes, one more
    // than 32 bits can hold.
    rk->curr_msgs.max_size = static_cast<size_t>(rk->conf.queue_buffering_max_kbytes) * 1024;
    rk->transactional_id = ravlin_proto_str_new(rk->conf.transactional_id, -1);
  }
  // Both types check the strategy: a producer never runs an assignor (and is
  // warned that it ignores the property), but a name no consumer would take
  // fails its creation as it fails a consumer's.
  if (ravlin_assignors_init(rk, errstr, errstr_size) == -1)
    return creation_failed(rk, app_conf, RAVLIN_RESP_ERR__INVALID_ARG, EINVAL);
  if (type != RAVLIN_PRODUCER) {
    ravlin_assignment_init(rk);
    // With a group id the consumer reads the group's queue (rebalance events,
    // consumer errors, messages); without one the reply queue.
    if (rk->group_id && rk->group_id->len > 0) {
      rk->cgrp = ravlin_cgrp_new(rk, rk->conf.group_protocol, rk->conf.group_id, rk->conf.client_id);
      // consumer_q holds its own reference on whichever queue it names. It therefore outlives the
      // group, which the internal stage destroys, until ravlin_destroy_final releases it.
      rk->consumer_q = ravlin_q_keep(rk->cgrp->rkcg_q);
    } else {
      rk->consumer_q = ravlin_q_keep(rk->rep_q);
    }
  }

  if (rk->conf.mock.broker_cnt > 0) {
    // An in-process mock cluster replaces the configured brokers; it is made
    // before any thread of the handle runs, so its failure unwinds cleanly.
    rk->mock_cluster = ravlin_mock_cluster_new(rk, rk->conf.mock.broker_cnt);
    if (!rk->mock_cluster) {
      ravlin_errstr_set(errstr, errstr_size, "Failed to create mock cluster, see logs");
      return creation_failed(rk, app_conf, RAVLIN_RESP_ERR__FAIL, EINVAL);
    }
    const char *bootstraps = ravlin_mock_cluster_bootstraps(rk->mock_cluster);
    ravlin_log(rk, RAVLIN_LOG_NOTICE, "MOCK",
               "Mock cluster enabled: original bootstrap.servers and security.protocol ignored and replaced with %s",
               bootstraps);
    char cerr[256];
    // Done before the broker list is read further down, so the handle connects to the mock. The
    // strings being replaced are the handle's copies, and the caller's configuration keeps its own
    // values.
    if (ravlin_conf_set(&rk->conf, "bootstrap.servers", bootstraps, cerr, sizeof cerr) != RAVLIN_CONF_OK ||
        ravlin_conf_set(&rk->conf, "security.protocol", "plaintext", cerr, sizeof cerr) != RAVLIN_CONF_OK)
      RAVLIN_CRASH(rk, "failed to point the handle at its mock cluster");
    if (rk->conf.mock.broker_rtt) ravlin_mock_broker_set_rtt(rk->mock_cluster, -1, rk->conf.mock.broker_rtt);
  }

  // SASL and TLS of the broker connections (a mock cluster speaks plaintext).
  if (rk->conf.mock.broker_cnt == 0 &&
      (rk->conf.security_protocol == RAVLIN_PROTO_SASL_PLAINTEXT ||
       rk->conf.security_protocol == RAVLIN_PROTO_SASL_SSL)) {
    if (ravlin_sasl_select_provider(rk, errstr, errstr_size) == -1)
      return creation_failed(rk, app_conf, RAVLIN_RESP_ERR__INVALID_ARG, EINVAL);
    if (ravlin_sasl_init(rk, errstr, errstr_size) == -1) {
      // Initialization failed, so there is nothing to terminate: with the provider cleared,
      // ravlin_destroy_final skips ravlin_sasl_term.
      rk->sasl_provider = nullptr;
      return creation_failed(rk, app_conf, RAVLIN_RESP_ERR__INVALID_ARG, EINVAL);
    }
  }
  if (rk->conf.mock.broker_cnt == 0 &&
      (rk->conf.security_protocol == RAVLIN_PROTO_SSL || rk->conf.security_protocol == RAVLIN_PROTO_SASL_SSL) &&
      ravlin_ssl_ctx_init(rk, errstr, errstr_size) == -1)
    return creation_failed(rk, app_conf, RAVLIN_RESP_ERR__INVALID_ARG, EINVAL);

  if (rk->conf.internal_termination_signal) {
    // Zeroed flags mean no SA_RESTART, so a system call interrupted by this signal returns EINTR
    // instead of being resumed.
    struct sigaction sa {};
    sa.sa_handler = term_sig_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(rk->conf.internal_termination_signal, &sa, nullptr);
  }

  if (rk->conf.background_event_cb || (rk->conf.enabled_events & RAVLIN_EVENT_BACKGROUND)) {
    // ravlin_background_thread_create requires this lock. The new thread takes it too before it
    // goes on, so it waits until its thread id has been stored.
    std::unique_lock lk(rk->lock);
    if (!rk->background_q) {
      ravlin_resp_err_t err = ravlin_background_thread_create(rk, errstr, errstr_size);
      if (err) {
        // Released by hand because creation_failed takes the same lock during the teardown and
        // would block on itself.
        lk.unlock();
        return creation_failed(rk, app_conf, err, 0);
      }
    }
  }
  // The OIDC token retrieval runs on the background thread, which starts
  // after the SASL set-up: its queue is forwarded there now.
  if (rk->sasl_provider && ravlin_sasl_oauthbearer_internal_refresh(rk) && rk->background_q)
    if (ravlin_error_t *error = ravlin_sasl_background_callbacks_enable(rk)) ravlin_error_destroy(error);

  {
    // The handle's lock holds the new main thread back until thread_id is stored; init_lock keeps
    // the count steady until the outcome of the start is known.
    std::unique_lock lk(rk->lock);
    std::unique_lock ilk(rk->init_lock);
    rk->init_cnt++;
    char terr[128];
    if (!ravlin_thread_create(&rk->thread, 0, thread_main, rk, terr, sizeof terr)) {
      // Read at once, before another call can change it.
      int errnox = errno;
      rk->init_cnt--;
      ravlin_errstr_set(errstr, errstr_size, "Failed to create thread: %s", terr);
      ilk.unlock();
      lk.unlock();
      return creation_failed(rk, app_conf, RAVLIN_RESP_ERR__CRIT_SYS_RESOURCE, errnox);
    }
    rk->thread_id = rk->thread.get_id();
  }

  {
    std::lock_guard lk(rk->internal_broker_lock);
    rk->internal_broker = ravlin_broker_add(rk, RAVLIN_INTERNAL, rk->conf.security_protocol, "", 0, -1);
  }

  // A list that yields no broker does not fail the creation: it is reported as an event on the
  // reply queue if error events are enabled, otherwise in the log.
  if (rk->conf.metadata_broker_list && ravlin_brokers_add0(rk, rk->conf.metadata_broker_list, true) == 0) {
    if (rk->conf.enabled_events & RAVLIN_EVENT_ERROR)
      ravlin_q_op_err(rk->rep_q, RAVLIN_RESP_ERR__ALL_BROKERS_DOWN, "No brokers configured");
    else
      ravlin_log(rk, RAVLIN_LOG_ERR, "ERROR", "No brokers configured");
  }

  {
    std::unique_lock lk(rk->init_lock);
    auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(60);
    // The count is one for the main thread plus one for the background thread if it was started.
    // The predicate covers spurious wake-ups, and also threads that reported before this wait
    // began.
    rk->init_cond.wait_until(lk, deadline, [rk] { return rk->init_cnt == 0; });
    if (rk->init_cnt > 0) {
      // Copied while the lock is held, because the log and error texts below are written after it
      // is released.
      int cnt = rk->init_cnt;
      lk.unlock();
      ravlin_log(rk, RAVLIN_LOG_CRIT, "INIT",
                 "Failed to initialize %s: %d background thread(s) did not initialize within 60 seconds",
                 rk->name, cnt);
      ravlin_errstr_set(errstr, errstr_size, "Timed out waiting for %d background thread(s) to initialize", cnt);
      ravlin_set_last_error(RAVLIN_RESP_ERR__CRIT_SYS_RESOURCE, EDEADLK);
      // Tearing down while those threads may still start is unsafe: the
      // handle is left as it is.
      return nullptr;
    }
  }

  rk->initialized = 1;
  if (rk->conf.log.debug) {
    char features[128];
    size_t fsize = sizeof features;
    if (ravlin_conf_get(&rk->conf, "builtin.features", features, &fsize) != RAVLIN_CONF_OK)
      std::snprintf(features, sizeof features, "?");
    ravlin_log0(&rk->conf.log, rk, nullptr, RAVLIN_LOG_DEBUG, RAVLIN_DBG_ALL, "INIT",
                "libravlin v%s (0x%x) %s initialized (builtin.features %s, %s, debug 0x%x)", ravlin_version_str(),
                ravlin_version(), rk->name, features,
                "STRIP STATIC_LINKING GCC GXX PKGCONFIG INSTALL GNULD LDS C11THREADS LIBDL PLUGINS ZLIB SSL "
                "ZSTD CURL HDRHISTOGRAM SYSLOG SNAPPY SOCKEM SASL_SCRAM SASL_OAUTHBEARER OAUTHBEARER_OIDC "
                "CRC32C_HW",
                rk->conf.log.debug);
  }
  ravlin_conf_warn0(rk, type, &rk->conf, rk->broker_cnt.load());
  if (rk->conf.log.debug & RAVLIN_DBG_CONF) {
    ravlin_anyconf_dump_dbg(rk, RVL_GLOBAL, &rk->conf, "Client configuration");
    if (rk->conf.topic_conf)
      ravlin_anyconf_dump_dbg(rk, RVL_TOPIC, rk->conf.topic_conf, "Default topic configuration");
  }
  if (app_conf) { /* its other contents moved into the handle */
    // The handle uses its own copies of these strings, so the originals can go. This comes last,
    // when no failure path that would hand the configuration back remains.
    ravlin_conf_free_strings(app_conf);
    std::free(app_conf);
  }
  ravlin_set_last_error(RAVLIN_RESP_ERR_NO_ERROR, 0);
  return rk;
}

/* ------------------------------------------------------------------------ */
/* Destruction */

extern "C" void ravlin_destroy(ravlin_t *rk) { ravlin_destroy_flags(rk, 0); }

// Application side of the destruction: settle the flags, close the consumer, tell the main thread
// to stop, join it, then run the final stage. The main thread runs ravlin_destroy_internal in
// between. The handle must not be used after this call.
extern "C" void ravlin_destroy_flags(ravlin_t *rk, int flags) {
  // Bits other than these two are dropped, so a caller cannot set the internal terminate bits.
  uint32_t f = static_cast<uint32_t>(flags) & (RAVLIN_DESTROY_F_IMMEDIATE | RAVLIN_DESTROY_F_NO_CONSUMER_CLOSE);
  if (f & RAVLIN_DESTROY_F_IMMEDIATE) f |= RAVLIN_DESTROY_F_NO_CONSUMER_CLOSE;
  /* A consumer close refuses a handle with a fatal error, and the group
   * must still terminate: every consumer closes without its application. */
  if (rk->fatal.err.load() &&
      (rk->type == RAVLIN_CONSUMER || (rk->type == RAVLIN_PRODUCER && rk->conf.enable_idempotence)))
    f |= RAVLIN_DESTROY_F_NO_CONSUMER_CLOSE;

  if (rk->conf.log.debug) {
    char flagstr[128] = "none";
    if (f) kes_flags2str(flagstr, sizeof flagstr, kDestroyFlagNames, static_cast<int>(f));
    ravlin_log0(&rk->conf.log, rk, nullptr, RAVLIN_LOG_DEBUG, RAVLIN_DBG_ALL, "DESTROY",
                "Terminating instance (destroy flags %s (0x%x))", flagstr, f);
  }

  if (rk->type == RAVLIN_PRODUCER) {
    uint32_t cnt;
    size_t size;
    // The counts are only read for the warning. Destruction does not wait for these messages;
    // flush must be called beforehand.
    cnt = rk->curr_msgs.cnt.load();
    size = rk->curr_msgs.size.load();
    if (cnt)
      ravlin_log(rk, RAVLIN_LOG_WARNING, "TERMINATE",
                 "Producer terminating with %u message%s (%zu byte%s) still in queue or transit: use "
                 "flush() to wait for outstanding message delivery",
                 cnt, cnt == 1 ? "" : "s", size, size > 1 ? "s" : "");
  }

  std::thread::id self = std::this_thread::get_id();
  // The main thread would have to join itself, and the background thread is joined by the main
  // thread, so either would deadlock. The return comes before the terminate flags change, so the
  // handle keeps running.
  if (self == rk->thread_id || self == rk->background_thread_id) {
    ravlin_log(rk, RAVLIN_LOG_EMERG, "BGQUEUE", "Application bug: ravlin_destroy() called from libravlin owned thread");
    return;
  }

  // The flags go out in two steps. This one only announces the destroy call, so the main thread
  // keeps serving while the consumer closes and telemetry finishes. The second exchange replaces
  // the whole value and lets the main loop end.
  rk->terminate.exchange(f | RAVLIN_DESTROY_F_DESTROY_CALLED);
  if (rk->cgrp) {
    ravlin_dbg(rk, RAVLIN_DBG_GENERIC, "TERMINATE", "Terminating consumer group handler");
    ravlin_consumer_close(rk);
  }
  if (!(f & RAVLIN_DESTROY_F_IMMEDIATE)) ravlin_telemetry_await_termination(rk);
  rk->terminate.exchange(f | RAVLIN_DESTROY_F_TERMINATE);

  ravlin_dbg(rk, RAVLIN_DBG_GENERIC, "TERMINATE", "Interrupting timers");
  {
    std::unique_lock lk(rk->lock);
    ravlin_timers_interrupt(&rk->timers);
  }
  ravlin_dbg(rk, RAVLIN_DBG_GENERIC, "TERMINATE", "Sending TERMINATE to internal main thread");
  // Wakes the main thread from its queue wait, which can last a second. The terminate flag must be
  // set before this: otherwise the thread could serve the op, find the flag unset and go back to
  // waiting.
  ravlin_q_enq(rk->ops_q, ravlin_op_new(RAVLIN_OP_TERMINATE));
  if (rk->conf.internal_termination_signal) {
    ravlin_dbg(rk, RAVLIN_DBG_GENERIC, "TERMINATE", "Sending thread kill signal %d", rk->conf.internal_termination_signal);
    pthread_kill(rk->thread.native_handle(), rk->conf.internal_termination_signal);
  }
  // An immediate destroy does not wait for the main thread, which carries on with the internal
  // stage by itself.
  if (f & RAVLIN_DESTROY_F_IMMEDIATE) return;

  ravlin_dbg(rk, RAVLIN_DBG_GENERIC, "TERMINATE", "Joining internal main thread");
  try {
    rk->thread.join();
  } catch (const std::system_error &e) {
    ravlin_log(rk, RAVLIN_LOG_ERR, "DESTROY", "Failed to join internal main thread: %s (was process forked?)",
               e.code().message().c_str());
  }
  ravlin_destroy_final(rk);
}

// Internal stage, run by the main thread, or by the creating thread after a failed creation. The
// order follows who still uses what: background thread, interceptors, group, assignment, topics,
// then brokers and queues, and last the joins. The handle, its op queue and its configuration
// remain for ravlin_destroy_final.
void ravlin_destroy_internal(ravlin_t *rk) {
  ravlin_log0(&rk->conf.log, rk, nullptr, RAVLIN_LOG_DEBUG, RAVLIN_DBG_ALL, "DESTROY", "Destroy internal");
  ravlin_brokers_broadcast_state_change(rk);

  if (rk->background_q) {
    ravlin_q_enq(rk->background_q, ravlin_op_new(RAVLIN_OP_TERMINATE));
    ravlin_dbg(rk, RAVLIN_DBG_GENERIC, "DESTROY", "Waiting for background queue thread to terminate");
    if (rk->background_thread.joinable()) rk->background_thread.join();
    ravlin_q_destroy_owner(rk->background_q);
    rk->background_q = nullptr;
  }
  /* Once the consumer's close and the background thread are done: their
   * commits and events still reach live interceptors. A creation that
   * failed ran these itself, and its handle holds no registry by now. */
  ravlin_interceptors_on_destroy(rk);

  if (rk->cgrp) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "DESTROY", "Destroying cgrp");
    ravlin_cgrp_t *rkcg = rk->cgrp;
    // Detached before it is destroyed, so code that tests rk->cgrp in the meantime sees no group.
    rk->cgrp = nullptr;
    ravlin_cgrp_destroy_final(rkcg);
  }
  /* Before the topics go: the lists may hold partition references. */
  if (rk->type == RAVLIN_CONSUMER) ravlin_assignment_destroy(rk);

  std::vector<std::thread> threads;
  std::vector<ravlin_broker_t *> brokers;
  std::vector<ravlin_topic_t *> topics;
  {
    std::unique_lock lk(rk->lock);
    ravlin_dbg(rk, RAVLIN_DBG_GENERIC, "DESTROY", "Removing all topics");
    // The list is copied under the lock with a reference on each topic, so a topic cannot vanish
    // before the loop below works on it and drops that reference.
    for (ravlin_topic_t *rkt = rk->topics_head; rkt; rkt = rkt->rkt_next) topics.push_back(ravlin_topic_keep(rkt));
  }
  // Outside the handle's lock: removing partitions takes topic and partition
  // locks, and the last topic reference takes the handle's lock to unlink.
  for (ravlin_topic_t *rkt : topics) {
    ravlin_topic_partitions_remove(rkt);
    ravlin_topic_destroy0(rkt);
  }
  // Telemetry's reference on its broker goes before the brokers are stopped.
  ravlin_telemetry_clear(rk, true);
  {
    std::unique_lock lk(rk->lock);
    for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next)
      brokers.push_back(rkb); /* each carries the handle's reference */
  }
  for (ravlin_broker_t *rkb : brokers) {
    // The thread frees the broker once it has only its own reference: move
    // its handle out first, to join it below.
    pthread_t native = rkb->thread.native_handle();
    threads.push_back(std::move(rkb->thread));
    ravlin_dbg(rk, RAVLIN_DBG_BROKER, "DESTROY", "Sending TERMINATE to %s", ravlin_broker_name(rkb));
    // The broker's thread may finish as soon as it gets this op. The handle's reference, dropped
    // at the end of this pass, keeps rkb valid for the lines between.
    ravlin_q_enq(rkb->ops, ravlin_op_new(RAVLIN_OP_TERMINATE));
    if (rk->conf.internal_termination_signal) pthread_kill(native, rk->conf.internal_termination_signal);
    ravlin_broker_monitor_del(&rkb->coord_monitor); /* its reference on the broker */
    ravlin_broker_destroy(rkb);
  }
  // The coordinator look-ups answer their callers (outside the lock: they
  // post results), and their references on brokers go before the joins below.
  ravlin_coord_reqs_term(rk);
  ravlin_coord_cache_destroy(&rk->coord_cache);
  {
    std::unique_lock lk(rk->lock);
    std::free(rk->cluster_id);
    rk->cluster_id = nullptr;
    std::free(rk->full_metadata);
    rk->full_metadata = nullptr;
    ravlin_metadata_cache_purge(rk, true);
  }
  {
    std::lock_guard lk(rk->broker_state_lock);
    kes_list_destroy(&rk->broker_state_waiters); /* each waiter is triggered */
  }
  // Only disabled here and released in the final stage. For a consumer without a group this is the
  // reply queue itself.
  if (rk->type == RAVLIN_CONSUMER && rk->consumer_q) ravlin_q_disable(rk->consumer_q);

  ravlin_dbg(rk, RAVLIN_DBG_GENERIC, "TERMINATE", "Purging reply queue");
  ravlin_q_disable(rk->rep_q);
  ravlin_q_purge(rk->rep_q);

  ravlin_broker_t *internal = nullptr;
  {
    std::lock_guard lk(rk->internal_broker_lock);
    // Cleared under the lock, so others taking it find either a live internal broker or null. The
    // reference is dropped after the lock is released.
    if ((internal = rk->internal_broker)) {
      ravlin_dbg(rk, RAVLIN_DBG_GENERIC, "DESTROY", "Decommissioning internal broker");
      ravlin_q_enq(internal->ops, ravlin_op_new(RAVLIN_OP_TERMINATE));
      rk->internal_broker = nullptr;
      threads.push_back(std::move(internal->thread));
    }
  }
  if (internal) ravlin_broker_destroy(internal);

  ravlin_dbg(rk, RAVLIN_DBG_GENERIC, "DESTROY", "Join %d broker thread(s)", static_cast<int>(threads.size()));
  // The joins wait until every broker has been told to stop, so the threads wind down side by side
  // and not one after another.
  for (auto &t : threads)
    if (t.joinable()) t.join();

  // After the joins, so no broker thread of this handle is still connected to the mock cluster
  // when it goes.
  if (rk->mock_cluster) {
    ravlin_mock_cluster_destroy(rk->mock_cluster);
    rk->mock_cluster = nullptr;
  }
  if (rk->mock_cluster_cnt.load() > 0)
    ravlin_log(rk, RAVLIN_LOG_EMERG, "MOCK",
               "%d mock cluster(s) still active: must be explicitly destroyed with "
               "ravlin_mock_cluster_destroy() prior to terminating the ravlin_t instance",
               rk->mock_cluster_cnt.load());
  {
    std::unique_lock lk(rk->lock);
    ravlin_metadata_cache_destroy(rk);
  }
}

// Last stage: frees what the threads were using, then the handle itself. The main thread must have
// been joined or never started. Fields that depend on the configuration, such as log_q, ssl_ctx
// and transactional_id, may be null and are then skipped.
void ravlin_destroy_final(ravlin_t *rk) {
  RAVLIN_ASSERT(rk, ravlin_terminating(rk));
  { std::unique_lock lk(rk->lock); }
  if (rk->sasl_provider) ravlin_sasl_term(rk);
  ravlin_timers_destroy(&rk->timers);
  ravlin_telemetry_destroy(rk);
  ravlin_dbg(rk, RAVLIN_DBG_GENERIC, "DESTROY", "Destroying op queues");
  if (rk->consumer_q) ravlin_q_destroy(rk->consumer_q);
  ravlin_q_destroy(rk->rep_q);
  ravlin_q_destroy(rk->ops_q);
  ravlin_dbg(rk, RAVLIN_DBG_GENERIC, "DESTROY", "Termination done: freeing resources");
  if (rk->log_q) ravlin_q_destroy(rk->log_q);
  ravlin_proto_str_destroy(rk->client_id);
  ravlin_proto_str_destroy(rk->group_id);
  if (rk->transactional_id) ravlin_proto_str_destroy(rk->transactional_id);
  ravlin_assignors_term(rk);
  if (rk->ssl_ctx) {
    ravlin_dbg(rk, RAVLIN_DBG_GENERIC, "DESTROY", "Destroying SSL CTX");
    ravlin_ssl_ctx_term(rk);
  }
  kes_list_destroy(&rk->ssl_providers);
  // Kept until after the log calls above, since the log settings are part of the configuration.
  ravlin_conf_destroy0(&rk->conf);
  kes_list_destroy(&rk->brokers_by_id);
  delete rk;
  // Lowered only after the delete, so a zero seen by ravlin_wait_destroyed means the memory has
  // been released too. The assertion gets a null handle because rk no longer exists.
  std::lock_guard lk(global_lock);
  RAVLIN_ASSERT(nullptr, global_cnt > 0);
  global_cnt--; /* the TLS and SASL tear-down of the last handle have nothing to do */
}

// Polls until no library thread and no handle is left, and returns 0, or -1 with errno ETIMEDOUT.
// A negative timeout waits without limit, and 0 checks once.
extern "C" int ravlin_wait_destroyed(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // Both counts are needed: the main thread lowers the thread count before the application
    // thread has run the final stage, which lowers the handle count.
    if (ravlin_thread_cnt_curr.load() == 0) {
      std::lock_guard lk(global_lock);
      if (global_cnt == 0) return 0;
    }
    // Tested after the counts, so work that finished during the last sleep still counts as
    // success. With 60 ms the checks fall at about 0, 25, 50 and 75 ms, so the call can overrun by
    // up to one sleep.
    if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) {
      errno = ETIMEDOUT;
      ravlin_set_last_error(RAVLIN_RESP_ERR__TIMED_OUT, ETIMEDOUT);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}
