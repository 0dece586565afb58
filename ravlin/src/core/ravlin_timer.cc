// Timer lists: a list of timers sorted by their next fire time, run by the
// thread that owns the list. Callbacks run without the list's lock.
#include "core/ravlin_handle.h"
#include "core/ravlin_timer.h"

#include <chrono>
#include <random>

#include "core/ravlin_queue.h"

namespace {

bool scheduled(const ravlin_timer_t* rtmr) { return rtmr->ts_next != 0; }

void unlink(ravlin_timers_t* rtmrs, ravlin_timer_t* rtmr) {
  if (rtmr->prev)
    rtmr->prev->next = rtmr->next;
  else
    rtmrs->head = rtmr->next;
  if (rtmr->next)
    rtmr->next->prev = rtmr->prev;
  else
    rtmrs->tail = rtmr->prev;
  rtmr->next = rtmr->prev = nullptr;
  rtmr->ts_next = 0;
}

/* Lock held. Timers due at the same time fire in the order they were scheduled. */
void schedule_at(ravlin_timers_t* rtmrs, ravlin_timer_t* rtmr, int64_t abs_time) {
  rtmr->ts_next = abs_time;
  ravlin_timer_t* at = rtmrs->head;
  while (at && at->ts_next <= abs_time) at = at->next;
  rtmr->next = at;
  rtmr->prev = at ? at->prev : rtmrs->tail;
  if (rtmr->prev)
    rtmr->prev->next = rtmr;
  else
    rtmrs->head = rtmr;
  if (at)
    at->prev = rtmr;
  else
    rtmrs->tail = rtmr;
  if (rtmrs->head == rtmr) {
    // The owner sleeps on either the condition or its wake-up queue.
    rtmrs->cond.notify_one();
    if (rtmrs->wakeq) ravlin_q_yield(rtmrs->wakeq);
  }
}

/* A percentage in -max..max. */
int jitter_pct(int max) {
  if (max <= 0) return 0;
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<int>(-max, max)(rng);
}

}  // namespace

void ravlin_timers_init(ravlin_timers_t* rtmrs, ravlin_t* rk, ravlin_q_t* wakeq) {
  std::lock_guard lk(rtmrs->lock);
  rtmrs->head = rtmrs->tail = nullptr;
  rtmrs->rk = rk;
  rtmrs->wakeq = wakeq;
  rtmrs->enabled = 1;
}

void ravlin_timers_destroy(ravlin_timers_t* rtmrs) {
  std::lock_guard lk(rtmrs->lock);
  rtmrs->enabled = 0;
  while (ravlin_timer_t* rtmr = rtmrs->head) {
    unlink(rtmrs, rtmr);
    rtmr->interval = 0;
  }
}

void ravlin_timer_start0(ravlin_timers_t* rtmrs, ravlin_timer_t* rtmr, int64_t interval,
                         bool oneshot, bool restart, ravlin_timer_cb_t* callback, void* arg) {
  std::lock_guard lk(rtmrs->lock);
  if (!restart && scheduled(rtmr)) return;
  ravlin_timer_stop(rtmrs, rtmr, false);
  rtmr->callback = callback;
  rtmr->arg = arg;
  rtmr->oneshot = oneshot;
  rtmr->interval = interval ? interval : 1;
  if (rtmrs->enabled) schedule_at(rtmrs, rtmr, rtmrs->clock() + rtmr->interval);
}

int ravlin_timer_stop(ravlin_timers_t* rtmrs, ravlin_timer_t* rtmr, bool lock) {
  std::unique_lock<std::mutex> lk(rtmrs->lock, std::defer_lock);
  if (lock) lk.lock();
  if (rtmr->interval == 0) return 0;
  // A timer whose callback runs is started but not scheduled: clearing the
  // interval keeps it from being rescheduled.
  if (scheduled(rtmr)) unlink(rtmrs, rtmr);
  rtmr->interval = 0;
  return 1;
}

bool ravlin_timer_is_started(ravlin_timers_t* rtmrs, const ravlin_timer_t* rtmr) {
  std::lock_guard lk(rtmrs->lock);
  return rtmr->interval != 0;
}

int64_t ravlin_timer_next(ravlin_timers_t* rtmrs, const ravlin_timer_t* rtmr, bool do_lock) {
  std::unique_lock<std::mutex> lk(rtmrs->lock, std::defer_lock);
  if (do_lock) lk.lock();
  if (!scheduled(rtmr)) return -1;
  int64_t delta = rtmr->ts_next - rtmrs->clock();
  return delta < 0 ? 0 : delta;
}

int64_t ravlin_timers_next(ravlin_timers_t* rtmrs, int64_t timeout_us, bool do_lock) {
  std::unique_lock<std::mutex> lk(rtmrs->lock, std::defer_lock);
  if (do_lock) lk.lock();
  if (!rtmrs->head) return timeout_us;
  int64_t delta = rtmrs->head->ts_next - rtmrs->clock();
  if (delta < 0) return 0;
  return delta > timeout_us ? timeout_us : delta;
}

void ravlin_timer_exp_backoff(ravlin_timers_t* rtmrs, ravlin_timer_t* rtmr, int64_t minimum,
                              int64_t maximum, int max_jitter) {
  std::lock_guard lk(rtmrs->lock);
  if (scheduled(rtmr)) unlink(rtmrs, rtmr);
  rtmr->interval *= 2;
  int64_t jitter = rtmr->interval * jitter_pct(max_jitter) / 100;
  if (rtmr->interval + jitter < minimum) {
    rtmr->interval = minimum;
    jitter = 0;
  } else if (maximum != -1 && rtmr->interval + jitter > maximum) {
    rtmr->interval = maximum;
    jitter = 0;
  }
  // The stored interval never includes the jitter, so the next back-off doubles the plain value.
  if (rtmr->interval && rtmrs->enabled)
    schedule_at(rtmrs, rtmr, rtmrs->clock() + rtmr->interval + jitter);
}

void ravlin_timer_override_once(ravlin_timers_t* rtmrs, ravlin_timer_t* rtmr, int64_t interval) {
  std::lock_guard lk(rtmrs->lock);
  if (scheduled(rtmr)) unlink(rtmrs, rtmr);
  schedule_at(rtmrs, rtmr, rtmrs->clock() + interval);
}

void ravlin_timers_interrupt(ravlin_timers_t* rtmrs) {
  std::lock_guard lk(rtmrs->lock);
  rtmrs->cond.notify_one();
}

void ravlin_timers_run(ravlin_timers_t* rtmrs, int64_t timeout_us) {
  int64_t now = rtmrs->clock();
  int64_t end = now + timeout_us;
  // Timers keep running while the handle is closing (a consumer's close and
  // telemetry's last push need them), and stop once it is terminating.
  auto terminating = [rtmrs] { return rtmrs->rk && ravlin_terminating(rtmrs->rk); };
  std::unique_lock lk(rtmrs->lock);
  while (end >= now && !terminating()) {
    if (timeout_us) {
      // Sleep until the earliest timer, but not past this call's end.
      int64_t sleep_us = ravlin_timers_next(rtmrs, end - now, false);
      if (sleep_us > 0) rtmrs->cond.wait_for(lk, std::chrono::milliseconds(sleep_us / 1000));
      now = rtmrs->clock();
      if (!rtmrs->head) continue;
    } else {
      now = rtmrs->clock();
      if (!rtmrs->head) break;
    }
    while (ravlin_timer_t* rtmr = rtmrs->head) {
      if (rtmr->ts_next > now) break;
      unlink(rtmrs, rtmr);
      const bool oneshot = rtmr->oneshot;
      if (oneshot) rtmr->interval = 0;
      ravlin_timer_cb_t* cb = rtmr->callback;
      void* arg = rtmr->arg;
      lk.unlock();
      cb(rtmrs, arg);
      lk.lock();
      // A one-shot timer is not touched after its callback, which may free
      // what holds it. A periodic one is rescheduled from after the callback,
      // so a slow callback delays the next firing.
      if (!oneshot && rtmr->interval && !scheduled(rtmr) && rtmrs->enabled)
        schedule_at(rtmrs, rtmr, rtmrs->clock() + rtmr->interval);
    }
    if (!timeout_us) break;
  }
}
