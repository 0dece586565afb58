// The background thread: serves the background queue and hands each event
// to the background event callback, one call at a time, with no library
// lock held.
#include "core/ravlin_background.h"

#include <cstdio>

#include "core/ravlin_event.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_poll.h"
#include "core/ravlin_queue.h"

namespace {

typedef void(background_event_cb_t)(ravlin_t *rk, ravlin_event_t *rkev, void *opaque);

// Called for each op the background thread takes from its queue. An op that can become an event
// goes to the application's callback; the rest, or everything when no callback is set, goes to
// ravlin_poll_cb.
ravlin_op_res_t background_queue_serve(ravlin_t *rk, ravlin_q_t *rkq, ravlin_op_t *rko, ravlin_q_cb_type_t,
                                       void *opaque) {
  if (rk->conf.background_event_cb && ravlin_event_setup(rk, rko)) {
    RAVLIN_ASSERT(rk, !rk->background_calling_cb);
    // Marks that the application's callback is running; the assertion above catches a nested call.
    rk->background_calling_cb = 1;
    reinterpret_cast<background_event_cb_t *>(rk->conf.background_event_cb)(rk, rko, rk->conf.opaque);
    rk->background_calling_cb = 0;
    return RAVLIN_OP_RES_HANDLED; /* the application owns the event now */
  }
  ravlin_op_res_t res = ravlin_poll_cb(rk, rkq, rko, RAVLIN_Q_CB_CALLBACK, opaque);
  if (res == RAVLIN_OP_RES_PASS) {
    ravlin_log(rk, RAVLIN_LOG_NOTICE, "BGQUEUE", "No support for handling non-event op %s in background queue: discarding",
               ravlin_op2str(rko->type));
    // Nobody took the op, so it is freed here and reported as handled; otherwise it would leak.
    ravlin_op_destroy(rko);
    return RAVLIN_OP_RES_HANDLED;
  }
  return res;
}

void background_thread_main(void *arg) {
  auto *rk = static_cast<ravlin_t *>(arg);
  ravlin_set_thread_name("background");
  ravlin_set_thread_sysname("rvl:bg");
  ravlin_thread_cnt_curr++;
  ravlin_interceptors_on_thread_start(rk, RAVLIN_THREAD_BACKGROUND);
  { std::unique_lock lk(rk->lock); } /* until the creator has finished */
  {
    std::lock_guard lk(rk->init_lock);
    // ravlin_background_thread_create added this one, and ravlin_new waits for the count to reach
    // zero.
    rk->init_cnt--;
    rk->init_cond.notify_all();
  }
  // The wait lasts up to 10 seconds, so setting the destroy flags is not enough for a quick exit:
  // the destroying side also queues a TERMINATE op to wake the thread.
  while (!ravlin_destroy_flags_set(rk))
    ravlin_q_serve(rk->background_q, 10 * 1000, 0, RAVLIN_Q_CB_RETURN, background_queue_serve, nullptr);

  int left = ravlin_q_len(rk->background_q);
  if (left > 0)
    ravlin_log(rk, RAVLIN_LOG_INFO, "BGQUEUE", "Purging %d unserved events from background queue", left);
  ravlin_q_disable(rk->background_q);
  ravlin_q_purge(rk->background_q);
  ravlin_dbg(rk, RAVLIN_DBG_GENERIC, "BGQUEUE", "Background queue thread exiting");
  ravlin_interceptors_on_thread_exit(rk, RAVLIN_THREAD_BACKGROUND);
  ravlin_thread_cnt_curr--;
}

}  // namespace

ravlin_resp_err_t ravlin_background_thread_create(ravlin_t *rk, char *errstr, size_t errstr_size) {
  if (rk->background_q) {
    if (errstr && errstr_size) std::snprintf(errstr, errstr_size, "Background thread already created");
    return RAVLIN_RESP_ERR__CONFLICT;
  }
  // Created before the thread, which serves the queue as soon as it runs.
  rk->background_q = ravlin_q_new0(rk, false, "ravlin_background_thread_create");
  std::lock_guard lk(rk->init_lock);
  // Counted before the start, under init_lock, so the new thread cannot lower the count first. The
  // failure branch takes it back.
  rk->init_cnt++;
  char terr[128];
  // A configured termination signal already has the library's handler.
  if (!ravlin_thread_create(&rk->background_thread, 0, background_thread_main, rk, terr, sizeof terr)) {
    if (errstr && errstr_size) std::snprintf(errstr, errstr_size, "Failed to create background thread: %s", terr);
    ravlin_q_destroy_owner(rk->background_q);
    // Back to null, so later code does not take the queue as proof of a running thread.
    rk->background_q = nullptr;
    rk->init_cnt--;
    return RAVLIN_RESP_ERR__CRIT_SYS_RESOURCE;
  }
  // ravlin_destroy_flags compares against this to refuse a destroy call made from the background
  // callback.
  rk->background_thread_id = rk->background_thread.get_id();
  return RAVLIN_RESP_ERR_NO_ERROR;
}
