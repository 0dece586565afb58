// The handle's fatal-error state: the first fatal error is final.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/ravlin_handle.h"
#include "core/ravlin_error.h"
#include "ravlin_int.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"

namespace {

/* Purge flags of the PURGE op a producer sends itself: queued messages, non-blocking. */
constexpr int kPurgeQueueNonBlocking = 0x1 | 0x4;

}  // namespace

// Returns 1 when this call set the fatal error and 0 when an earlier one stands. With do_lock 0
// the caller must already hold rk->lock for writing.
int ravlin_set_fatal_error0(ravlin_t* rk, int do_lock, ravlin_resp_err_t err, const char* fmt, ...) {
  std::unique_lock<std::shared_mutex> lk(rk->lock, std::defer_lock);
  if (do_lock) lk.lock();
  rk->fatal.cnt++;
  if (rk->fatal.err.load()) {
    if (do_lock) lk.unlock();
    ravlin_dbg(rk, RAVLIN_DBG_GENERIC, "FATAL", "Suppressing subsequent fatal error: %s",
               ravlin_err2name(err));
    return 0;
  }
  // The code is stored before the text, but both under the write lock. A reader that sees the code
  // without the lock then waits for the shared lock, so it finds the text in place.
  rk->fatal.err.store(err);
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  rk->fatal.errstr = strdup(buf);
  if (!rk->fatal.errstr) RAVLIN_CRASH(rk, "out of memory");
  // Released before the logging and enqueueing below, which work from the local buf.
  if (do_lock) lk.unlock();

  bool error_events = rk->conf.enabled_events & RAVLIN_EVENT_ERROR;
  if (error_events)
    ravlin_log(rk, RAVLIN_LOG_EMERG, "FATAL", "Fatal error: %s: %s", ravlin_err2str(err), buf);
  else
    ravlin_dbg(rk, RAVLIN_DBG_ALL, "FATAL", "Fatal error: %s: %s", ravlin_err2str(err), buf);

  // One route is taken: the consumer queue, else an error event, else the log. Queued errors carry
  // RAVLIN_RESP_ERR__FATAL, which ravlin_event_setup later replaces with the real code.
  if (rk->type == RAVLIN_CONSUMER && rk->cgrp && rk->consumer_q) {
    ravlin_consumer_err(rk->consumer_q, -1, RAVLIN_RESP_ERR__FATAL, 0, nullptr, nullptr, -1001,
                        "Fatal error: %s: %s", ravlin_err2str(err), buf);
  } else if (error_events && rk->rep_q) {
    ravlin_q_op_err(rk->rep_q, RAVLIN_RESP_ERR__FATAL, "Fatal error: %s: %s", ravlin_err2str(err),
                    buf);
  } else {
    ravlin_log(rk, RAVLIN_LOG_ERR, "ERROR", "Fatal error: %s: %s", ravlin_err2str(err), buf);
  }

  // A producer drops everything it still holds queued.
  if (rk->type == RAVLIN_PRODUCER && rk->ops_q) {
    ravlin_op_t* rko = ravlin_op_new(RAVLIN_OP_PURGE);
    // The purge goes through ops_q, so the main thread carries it out and not the caller.
    rko->payload<ravlin_op_purge_s>()->flags = kPurgeQueueNonBlocking;
    ravlin_q_enq(rk->ops_q, rko);
  }
  return 1;
}

extern "C" ravlin_resp_err_t ravlin_fatal_error(ravlin_t* rk, char* errstr, size_t errstr_size) {
  auto err = static_cast<ravlin_resp_err_t>(rk->fatal.err.load());
  // Callers wanting only the code may pass a null buffer; without a fatal error the buffer is left
  // unwritten.
  if (err && errstr && errstr_size > 0) {
    std::shared_lock lk(rk->lock);
    std::snprintf(errstr, errstr_size, "%s", rk->fatal.errstr);
  }
  return err;
}

extern "C" ravlin_error_t* ravlin_get_fatal_error(ravlin_t* rk) {
  auto err = static_cast<ravlin_resp_err_t>(rk->fatal.err.load());
  if (!err) return nullptr;
  std::shared_lock lk(rk->lock);
  return ravlin_error_new_fatal(err, "%s", rk->fatal.errstr);
}

extern "C" ravlin_resp_err_t ravlin_test_fatal_error(ravlin_t* rk, ravlin_resp_err_t err,
                                                     const char* reason) {
  // A 0 result means that an earlier fatal error stands and this one was suppressed.
  if (!ravlin_set_fatal_error(rk, err, "test_fatal_error: %s", reason))
    return RAVLIN_RESP_ERR__PREV_IN_PROGRESS;
  return RAVLIN_RESP_ERR_NO_ERROR;
}
