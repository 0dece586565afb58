// keshdrhistogram.h: the HDR histogram (logarithmic buckets of linear
// sub-buckets with a fixed number of significant decimal figures) and the
// rolling average built on it, which brokers and topics feed with latencies
// and sizes and the statistics and telemetry read window by window.
#ifndef KESHDRHISTOGRAM_H
#define KESHDRHISTOGRAM_H

#include <cstddef>
#include <cstdint>
#include <mutex>

typedef struct kes_hdr_histogram_s {
  int64_t lowestTrackableValue;
  int64_t highestTrackableValue;
  int64_t unitMagnitude;
  int64_t significantFigures;
  int32_t subBucketHalfCountMagnitude;
  int32_t subBucketHalfCount;
  int64_t subBucketMask;
  int32_t subBucketCount;
  int32_t bucketCount;
  int32_t countsLen;
  int64_t totalCount;
  int64_t *counts; /* follows the header in the same allocation */
  int64_t outOfRangeCount;
  int64_t lowestOutOfRange;
  int64_t highestOutOfRange;
  int32_t allocatedSize; /* header of 14 words plus the counters, in bytes */
} kes_hdr_histogram_t;

/* nullptr when the significant figures are not within 1..5. */
kes_hdr_histogram_t *kes_hdr_histogram_new(int64_t minValue, int64_t maxValue, int significantFigures);
void kes_hdr_histogram_destroy(kes_hdr_histogram_t *hdr);
void kes_hdr_histogram_reset(kes_hdr_histogram_t *hdr);
/* Whether v was in range (out-of-range values are only counted). */
bool kes_hdr_histogram_record(kes_hdr_histogram_t *hdr, int64_t v);
int64_t kes_hdr_histogram_min(const kes_hdr_histogram_t *hdr);
int64_t kes_hdr_histogram_max(const kes_hdr_histogram_t *hdr);
double kes_hdr_histogram_mean(const kes_hdr_histogram_t *hdr);
double kes_hdr_histogram_stddev(const kes_hdr_histogram_t *hdr);
int64_t kes_hdr_histogram_quantile(const kes_hdr_histogram_t *hdr, double q);

/* Iteration over the counters in value order. */
typedef struct kes_hdr_iter_s {
  const kes_hdr_histogram_t *hdr;
  int bucketIdx;
  int subBucketIdx;
  int64_t countAtIdx;
  int64_t countToIdx;
  int64_t valueFromIdx;
  int64_t highestEquivalentValue;
} kes_hdr_iter_t;

kes_hdr_iter_t kes_hdr_iter_init(const kes_hdr_histogram_t *hdr);
bool kes_hdr_iter_next(kes_hdr_iter_t *it);

/* The rolling average. */
typedef struct kes_avg_s {
  struct {
    int64_t maxv;
    int64_t minv;
    int64_t avg;
    int64_t sum;
    int cnt;
    int64_t start; /* window start, monotonic µs */
  } ra_v;
  std::mutex ra_lock;
  int ra_enabled;
  kes_hdr_histogram_t *ra_hdr;
  /* Figures of a closed window; filled only in the destination of a rollover. */
  struct {
    int64_t stddev;
    int64_t p50, p75, p90, p95, p99, p99_99;
    int64_t oor; /* out-of-range count */
    int32_t hdrsize;
  } ra_hist;
} kes_avg_t;

void kes_avg_init(kes_avg_t *ra, int64_t exp_max, bool enable);
void kes_avg_destroy(kes_avg_t *ra);
void kes_avg_add(kes_avg_t *ra, int64_t v);
/* The average of the current window (0 when empty or disabled), without closing it. */
int64_t kes_avg_current(kes_avg_t *ra);
/* Closes the window of src into dst (which must not be initialised as an
 * average of its own: only its figures are written). */
void kes_avg_rollover(kes_avg_t *dst, kes_avg_t *src);

#endif /* KESHDRHISTOGRAM_H */
