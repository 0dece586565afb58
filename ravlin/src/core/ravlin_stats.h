// ravlin_stats.h: the statistics document (core/ravlin_stats.cc).
#ifndef RAVLIN_STATS_H
#define RAVLIN_STATS_H

#include "core/ravlin_timer.h"
#include "ravlin_int.h"

/* The statistics timer's callback (main thread; arg is the handle). */
void ravlin_stats_emit_tmr_cb(ravlin_timers_t *rtmrs, void *arg);
/* Renders one document and puts it on the handle's reply queue as a STATS operation. */
void ravlin_stats_emit_all(ravlin_t *rk);

#endif /* RAVLIN_STATS_H */
