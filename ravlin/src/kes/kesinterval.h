// kesinterval.h: a rate-limiting interval: "has this much time passed since
// the last time it passed?" Used for suppressing repeated log lines, the
// sparse-connection selection and the ApiVersion retry. Not locked: the
// owner serialises access.
#ifndef KESINTERVAL_H
#define KESINTERVAL_H

#include <cstdint>

typedef struct kes_interval_s {
  int64_t ts_last;  /* when it last passed; 0 = never */
  int64_t fixed;    /* interval (µs) used when a call gives 0 */
  int64_t backoff;  /* added to the interval (µs) */
} kes_interval_t;

inline void kes_interval_init(kes_interval_t *ri) { *ri = {}; }

/* When at least interval_us (or the fixed interval when 0, plus the backoff)
 * has passed since the last pass, or it never passed: records `now` as the
 * last pass and returns the time passed beyond the interval (at least 1).
 * Otherwise returns minus the time still to wait (at most 0) and records
 * nothing. */
inline int64_t kes_interval(kes_interval_t *ri, int64_t interval_us, int64_t now) {
  int64_t intvl = (interval_us ? interval_us : ri->fixed) + ri->backoff;
  if (ri->ts_last == 0) {
    ri->ts_last = now;
    return intvl > 0 ? intvl : 1;
  }
  int64_t diff = now - ri->ts_last - intvl;
  if (diff < 0) return diff;
  ri->ts_last = now;
  return diff > 0 ? diff : 1;
}

/* Forgets the last pass, so the next call passes. */
inline void kes_interval_reset(kes_interval_t *ri) { ri->ts_last = 0; }

/* Whether the interval was ever passed. */
inline bool kes_interval_used(const kes_interval_t *ri) { return ri->ts_last != 0; }

#endif /* KESINTERVAL_H */
