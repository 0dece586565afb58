// ravlin_timer.h: timer lists run by the thread that owns them (the handle's
// main thread, or the mock cluster's thread). Times are monotonic microseconds.
#ifndef RAVLIN_TIMER_H
#define RAVLIN_TIMER_H

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ravlin_int.h"

typedef void(ravlin_timer_cb_t)(ravlin_timers_t *rtmrs, void *arg);

/* A timer, embedded in the object it serves; guarded by its list's lock. */
struct ravlin_timer_s {
  ravlin_timer_t *next = nullptr;
  ravlin_timer_t *prev = nullptr;
  int64_t ts_next = 0;  /* next fire time; 0 = not scheduled */
  int64_t interval = 0; /* 0 = stopped */
  uint8_t oneshot = 0;
  ravlin_timer_cb_t *callback = nullptr;
  void *arg = nullptr;
};

struct ravlin_timers_s {
  ravlin_timer_t *head = nullptr; /* scheduled timers, earliest first */
  ravlin_timer_t *tail = nullptr;
  ravlin_t *rk = nullptr;
  std::mutex lock; /* guards the list and every timer in it */
  std::condition_variable cond;
  ravlin_q_t *wakeq = nullptr; /* its reader recomputes its sleep when the earliest timer changes */
  int enabled = 0;
  /* The clock; tests give their own. */
  int64_t (*clock)(void) = ravlin_clock;
};

void ravlin_timers_init(ravlin_timers_t *rtmrs, ravlin_t *rk, ravlin_q_t *wakeq);
void ravlin_timers_destroy(ravlin_timers_t *rtmrs);
void ravlin_timer_start0(ravlin_timers_t *rtmrs, ravlin_timer_t *rtmr, int64_t interval,
                         bool oneshot, bool restart, ravlin_timer_cb_t *callback, void *arg);
#define ravlin_timer_start(rtmrs, rtmr, interval, callback, arg) \
  ravlin_timer_start0((rtmrs), (rtmr), (interval), false, true, (callback), (arg))
#define ravlin_timer_start_oneshot(rtmrs, rtmr, restart, interval, callback, arg) \
  ravlin_timer_start0((rtmrs), (rtmr), (interval), true, (restart), (callback), (arg))
int ravlin_timer_stop(ravlin_timers_t *rtmrs, ravlin_timer_t *rtmr, bool lock);
bool ravlin_timer_is_started(ravlin_timers_t *rtmrs, const ravlin_timer_t *rtmr);
int64_t ravlin_timer_next(ravlin_timers_t *rtmrs, const ravlin_timer_t *rtmr, bool do_lock);
int64_t ravlin_timers_next(ravlin_timers_t *rtmrs, int64_t timeout_us, bool do_lock);
void ravlin_timer_exp_backoff(ravlin_timers_t *rtmrs, ravlin_timer_t *rtmr, int64_t minimum,
                              int64_t maximum, int max_jitter);
void ravlin_timer_override_once(ravlin_timers_t *rtmrs, ravlin_timer_t *rtmr, int64_t interval);
void ravlin_timers_interrupt(ravlin_timers_t *rtmrs);
void ravlin_timers_run(ravlin_timers_t *rtmrs, int64_t timeout_us);

#endif /* RAVLIN_TIMER_H */
