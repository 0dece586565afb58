// The HDR histogram and the rolling average. The histogram follows the
// HdrHistogram algorithm with integer buckets: bucket b holds values of
// resolution 2^(b + unit magnitude); the lower half of every bucket but the
// first overlaps the previous bucket and is not stored.
#include "kes/keshdrhistogram.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kes/kes_alloc.h"
#include "ravlin_int.h"

namespace {

// Number of bits needed to hold v, 10 for 1023. Zero is handled apart because __builtin_clzll is
// undefined for it.
int bit_length(uint64_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

// Picks the bucket from the highest set bit. Or-ing in subBucketMask keeps small values from
// falling below bucket 0. With 256 sub-buckets and unit magnitude 0, 1000 has 10 bits and lands in
// bucket 10 - 0 - 8 = 2, while 5 counts as 255 and lands in bucket 0.
int32_t bucket_index(const kes_hdr_histogram_t *hdr, int64_t v) {
  int pow2ceiling = bit_length(static_cast<uint64_t>(v) | static_cast<uint64_t>(hdr->subBucketMask));
  return pow2ceiling - static_cast<int32_t>(hdr->unitMagnitude) -
         (hdr->subBucketHalfCountMagnitude + 1);
}

int32_t sub_bucket_index(const kes_hdr_histogram_t *hdr, int64_t v, int32_t bucketIdx) {
  return static_cast<int32_t>(v >> (bucketIdx + hdr->unitMagnitude));
}

// Maps a bucket and sub-bucket to a slot in counts. With a half count of 128, bucket 0 sub-bucket
// 5 gives 128 + 5 - 128 = 5, and 1000, which is bucket 2 sub-bucket 1000 >> 2 = 250, gives 384 +
// 122 = 506.
int64_t counts_index(const kes_hdr_histogram_t *hdr, int32_t bucketIdx, int32_t subBucketIdx) {
  int64_t bucketBaseIdx = static_cast<int64_t>(bucketIdx + 1) << hdr->subBucketHalfCountMagnitude;
  int64_t offsetInBucket = subBucketIdx - hdr->subBucketHalfCount;
  return bucketBaseIdx + offsetInBucket;
}

int64_t value_from_index(const kes_hdr_histogram_t *hdr, int32_t bucketIdx, int32_t subBucketIdx) {
  return static_cast<int64_t>(subBucketIdx) << (bucketIdx + hdr->unitMagnitude);
}

// Number of neighbouring values that share v's slot: 4 for 1000 in bucket 2, which covers 1000 to
// 1003.
int64_t size_of_equivalent_range(const kes_hdr_histogram_t *hdr, int64_t v) {
  int32_t bucketIdx = bucket_index(hdr, v);
  int32_t subBucketIdx = sub_bucket_index(hdr, v, bucketIdx);
  int32_t adjustedBucket = subBucketIdx >= hdr->subBucketCount ? bucketIdx + 1 : bucketIdx;
  return int64_t{1} << (hdr->unitMagnitude + adjustedBucket);
}

int64_t lowest_equivalent(const kes_hdr_histogram_t *hdr, int64_t v) {
  int32_t bucketIdx = bucket_index(hdr, v);
  int32_t subBucketIdx = sub_bucket_index(hdr, v, bucketIdx);
  return value_from_index(hdr, bucketIdx, subBucketIdx);
}

int64_t highest_equivalent(const kes_hdr_histogram_t *hdr, int64_t v) {
  return lowest_equivalent(hdr, v) + size_of_equivalent_range(hdr, v) - 1;
}

// Midpoint of the slot, 1002 for 1000 to 1003; mean and stddev let it stand for the values counted
// there.
int64_t median_equivalent(const kes_hdr_histogram_t *hdr, int64_t v) {
  return lowest_equivalent(hdr, v) + (size_of_equivalent_range(hdr, v) >> 1);
}

}  // namespace

// Derives the bucket layout from the wanted range and precision. Returns null unless
// significantFigures is 1 to 5. The caller releases the result with kes_hdr_histogram_destroy.
kes_hdr_histogram_t *kes_hdr_histogram_new(int64_t minValue, int64_t maxValue, int significantFigures) {
  if (significantFigures < 1 || significantFigures > 5) return nullptr;

  int64_t largestValueWithSingleUnitResolution =
      2 * static_cast<int64_t>(std::pow(10.0, significantFigures));
  // Rounds up to a power of two so that indexing can use shifts: two figures give 200, whose log2
  // of about 7.6 becomes 8, hence 256 sub-buckets.
  int32_t subBucketCountMagnitude =
      static_cast<int32_t>(std::ceil(std::log2(static_cast<double>(largestValueWithSingleUnitResolution))));
  int32_t subBucketHalfCountMagnitude = subBucketCountMagnitude > 1 ? subBucketCountMagnitude - 1 : 0;
  int64_t unitMagnitude = 0;
  if (minValue > 0) {
    // The finest step is the largest power of two not above minValue: a minimum of 10 gives
    // magnitude 3, steps of 8.
    int64_t l = static_cast<int64_t>(std::floor(std::log2(static_cast<double>(minValue))));
    if (l > 0) unitMagnitude = l;
  }
  int32_t subBucketCount = int32_t{1} << (subBucketHalfCountMagnitude + 1);
  int32_t subBucketHalfCount = subBucketCount / 2;
  int64_t subBucketMask = static_cast<int64_t>(subBucketCount - 1) << unitMagnitude;

  int64_t smallestUntrackableValue = static_cast<int64_t>(subBucketCount) << unitMagnitude;
  int32_t bucketCount = 1;
  // Each further bucket doubles the covered range: from 256, a maximum of 1000 needs 512 and then
  // 1024, so three buckets.
  while (smallestUntrackableValue < maxValue) {
    // Another doubling would overflow int64_t, so one last bucket covers the rest.
    if (smallestUntrackableValue > INT64_MAX / 2) {
      bucketCount++;
      break;
    }
    smallestUntrackableValue <<= 1;
    bucketCount++;
  }
  // The first bucket stores both halves, later ones only the upper half: three buckets of 256 take
  // 4 * 128 = 512 slots.
  int32_t countsLen = (bucketCount + 1) * subBucketHalfCount;
  size_t size = 14 * sizeof(int64_t) + static_cast<size_t>(countsLen) * sizeof(int64_t);

  auto *hdr = static_cast<kes_hdr_histogram_t *>(
      kes_calloc(1, sizeof(kes_hdr_histogram_t) + static_cast<size_t>(countsLen) * sizeof(int64_t)));
  // The counts sit straight after the header in the same block, so one free releases both.
  hdr->counts = reinterpret_cast<int64_t *>(hdr + 1);
  hdr->lowestTrackableValue = minValue;
  hdr->highestTrackableValue = maxValue;
  hdr->unitMagnitude = unitMagnitude;
  hdr->significantFigures = significantFigures;
  hdr->subBucketHalfCountMagnitude = subBucketHalfCountMagnitude;
  hdr->subBucketHalfCount = subBucketHalfCount;
  hdr->subBucketMask = subBucketMask;
  hdr->subBucketCount = subBucketCount;
  hdr->bucketCount = bucketCount;
  hdr->countsLen = countsLen;
  hdr->lowestOutOfRange = minValue;
  hdr->highestOutOfRange = maxValue;
  hdr->allocatedSize = static_cast<int32_t>(size);
  return hdr;
}

void kes_hdr_histogram_destroy(kes_hdr_histogram_t *hdr) { std::free(hdr); }

void kes_hdr_histogram_reset(kes_hdr_histogram_t *hdr) {
  hdr->totalCount = 0;
  std::memset(hdr->counts, 0, static_cast<size_t>(hdr->countsLen) * sizeof(int64_t));
}

bool kes_hdr_histogram_record(kes_hdr_histogram_t *hdr, int64_t v) {
  int64_t idx = -1;
  if (v >= 0) {
    int32_t bucketIdx = bucket_index(hdr, v);
    int32_t subBucketIdx = sub_bucket_index(hdr, v, bucketIdx);
    idx = counts_index(hdr, bucketIdx, subBucketIdx);
  }
  // The test is on the slot, not on highestTrackableValue: with a maximum of 1000 and two figures,
  // 1023 still fits slot 511, but 1024 would need slot 512. Negative values kept -1 and are
  // refused here too.
  if (idx < 0 || idx >= hdr->countsLen) {
    hdr->outOfRangeCount++;
    if (v > hdr->highestOutOfRange)
      hdr->highestOutOfRange = v;
    else if (v < hdr->lowestOutOfRange)
      hdr->lowestOutOfRange = v;
    return false;
  }
  hdr->counts[idx]++;
  hdr->totalCount++;
  return true;
}

kes_hdr_iter_t kes_hdr_iter_init(const kes_hdr_histogram_t *hdr) {
  kes_hdr_iter_t it{};
  it.hdr = hdr;
  // Starts one before the first slot, since kes_hdr_iter_next advances before it reads.
  it.subBucketIdx = -1;
  return it;
}

bool kes_hdr_iter_next(kes_hdr_iter_t *it) {
  const kes_hdr_histogram_t *hdr = it->hdr;
  // Ends the walk once all recorded values are passed, so an empty histogram yields nothing and
  // the empty tail is skipped.
  if (it->countToIdx >= hdr->totalCount) return false;
  it->subBucketIdx++;
  if (it->subBucketIdx >= hdr->subBucketCount) {
    // Only the upper half is stored from here on: after bucket 0 sub-bucket 255 (value 255) comes
    // bucket 1 sub-bucket 128 (value 256).
    it->subBucketIdx = hdr->subBucketHalfCount;
    it->bucketIdx++;
  }
  if (it->bucketIdx >= hdr->bucketCount) return false;
  int64_t idx = counts_index(hdr, it->bucketIdx, it->subBucketIdx);
  if (idx < 0 || idx >= hdr->countsLen) return false;
  it->countAtIdx = hdr->counts[idx];
  it->countToIdx += it->countAtIdx;
  it->valueFromIdx = value_from_index(hdr, it->bucketIdx, it->subBucketIdx);
  it->highestEquivalentValue = highest_equivalent(hdr, it->valueFromIdx);
  return true;
}

int64_t kes_hdr_histogram_min(const kes_hdr_histogram_t *hdr) {
  kes_hdr_iter_t it = kes_hdr_iter_init(hdr);
  while (kes_hdr_iter_next(&it))
    if (it.countAtIdx != 0) return lowest_equivalent(hdr, it.highestEquivalentValue);
  return 0;
}

// Gives the top of the last non-empty slot, which can exceed the largest value recorded: 1000 may
// come back as 1003. An empty histogram gives 0.
int64_t kes_hdr_histogram_max(const kes_hdr_histogram_t *hdr) {
  int64_t vmax = 0;
  bool any = false;
  kes_hdr_iter_t it = kes_hdr_iter_init(hdr);
  while (kes_hdr_iter_next(&it)) {
    if (it.countAtIdx != 0) {
      vmax = it.highestEquivalentValue;
      any = true;
    }
  }
  return any ? highest_equivalent(hdr, vmax) : 0;
}

double kes_hdr_histogram_mean(const kes_hdr_histogram_t *hdr) {
  if (hdr->totalCount == 0) return 0;
  int64_t total = 0;
  kes_hdr_iter_t it = kes_hdr_iter_init(hdr);
  while (kes_hdr_iter_next(&it))
    if (it.countAtIdx != 0) total += it.countAtIdx * median_equivalent(hdr, it.valueFromIdx);
  return static_cast<double>(total) / static_cast<double>(hdr->totalCount);
}

// Walks the slots twice, first for the mean and then for the squared deviations, and divides by
// totalCount, not by one less.
double kes_hdr_histogram_stddev(const kes_hdr_histogram_t *hdr) {
  if (hdr->totalCount == 0) return 0;
  double mean = kes_hdr_histogram_mean(hdr);
  double geometricDevTotal = 0.0;
  kes_hdr_iter_t it = kes_hdr_iter_init(hdr);
  while (kes_hdr_iter_next(&it)) {
    if (it.countAtIdx == 0) continue;
    double dev = static_cast<double>(median_equivalent(hdr, it.valueFromIdx)) - mean;
    geometricDevTotal += dev * dev * static_cast<double>(it.countAtIdx);
  }
  return std::sqrt(geometricDevTotal / static_cast<double>(hdr->totalCount));
}

int64_t kes_hdr_histogram_quantile(const kes_hdr_histogram_t *hdr, double q) {
  if (q > 100.0) q = 100.0;
  // Rank of the wanted value, rounded to nearest: 10 values at q 75 give 7.5 + 0.5, so the 8th.
  int64_t countAtPercentile =
      static_cast<int64_t>(static_cast<double>(hdr->totalCount) * q / 100.0 + 0.5);
  int64_t total = 0;
  kes_hdr_iter_t it = kes_hdr_iter_init(hdr);
  while (kes_hdr_iter_next(&it)) {
    total += it.countAtIdx;
    if (total >= countAtPercentile) return highest_equivalent(hdr, it.valueFromIdx);
  }
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Rolling average */

void kes_avg_init(kes_avg_t *ra, int64_t exp_max, bool enable) {
  // Takes no lock and overwrites ra_hdr without freeing it, so run this before the average is
  // shared and not on one that still owns a histogram.
  ra->ra_v = {};
  ra->ra_hist = {};
  ra->ra_enabled = enable;
  ra->ra_hdr = nullptr;
  if (!enable) return;
  ra->ra_v.start = ravlin_clock();
  ra->ra_hdr = kes_hdr_histogram_new(0, exp_max, 2);
}

// Takes no lock, so other users must be done with ra. Clearing the pointer makes a second call
// harmless.
void kes_avg_destroy(kes_avg_t *ra) {
  if (ra->ra_hdr) kes_hdr_histogram_destroy(ra->ra_hdr);
  ra->ra_hdr = nullptr;
}

void kes_avg_add(kes_avg_t *ra, int64_t v) {
  std::lock_guard lk(ra->ra_lock);
  if (!ra->ra_enabled) return;
  if (v > ra->ra_v.maxv) ra->ra_v.maxv = v;
  if (ra->ra_v.minv == 0 || v < ra->ra_v.minv) ra->ra_v.minv = v;
  ra->ra_v.sum += v;
  ra->ra_v.cnt++;
  if (ra->ra_hdr) kes_hdr_histogram_record(ra->ra_hdr, v);
}

int64_t kes_avg_current(kes_avg_t *ra) {
  std::lock_guard lk(ra->ra_lock);
  return ra->ra_v.cnt ? ra->ra_v.sum / ra->ra_v.cnt : 0;
}

// Closes the interval in src: its figures go to dst, and src starts afresh. Only src is locked, so
// nobody else may use dst meanwhile. An enabled src must still have its histogram.
void kes_avg_rollover(kes_avg_t *dst, kes_avg_t *src) {
  std::lock_guard lk(src->ra_lock);
  dst->ra_v = {};
  dst->ra_hist = {};
  if (!src->ra_enabled) return;

  dst->ra_v = src->ra_v;
  kes_hdr_histogram_t *hdr = src->ra_hdr;
  // These figures have to be taken before the histogram is reset or replaced below.
  dst->ra_hist.stddev = static_cast<int64_t>(kes_hdr_histogram_stddev(hdr));
  dst->ra_hist.oor = hdr->outOfRangeCount;
  dst->ra_hist.hdrsize = hdr->allocatedSize;
  dst->ra_hist.p50 = kes_hdr_histogram_quantile(hdr, 50.0);
  dst->ra_hist.p75 = kes_hdr_histogram_quantile(hdr, 75.0);
  dst->ra_hist.p90 = kes_hdr_histogram_quantile(hdr, 90.0);
  dst->ra_hist.p95 = kes_hdr_histogram_quantile(hdr, 95.0);
  dst->ra_hist.p99 = kes_hdr_histogram_quantile(hdr, 99.0);
  dst->ra_hist.p99_99 = kes_hdr_histogram_quantile(hdr, 99.99);

  src->ra_v = {};
  src->ra_v.start = ravlin_clock();

  if (hdr->totalCount > 0) {
    // Move the bounds to what was seen outside them, each plus a fifth of its
    // distance from the old bound.
    int64_t vmin = hdr->lowestTrackableValue;
    int64_t vmax = hdr->highestTrackableValue;
    if (hdr->lowestOutOfRange < vmin) vmin = hdr->lowestOutOfRange + (vmin - hdr->lowestOutOfRange) / 5;
    // With an old maximum of 1000 and 1500 seen, the new one is 1500 + 500 / 5 = 1600.
    if (hdr->highestOutOfRange > vmax) vmax = hdr->highestOutOfRange + (hdr->highestOutOfRange - vmax) / 5;
    if (vmin == hdr->lowestTrackableValue && vmax == hdr->highestTrackableValue) {
      kes_hdr_histogram_reset(hdr);
    } else {
      int sigfigs = static_cast<int>(hdr->significantFigures);
      // The layout is fixed at creation, so new bounds need a new histogram; the precision is
      // carried over.
      kes_hdr_histogram_destroy(hdr);
      src->ra_hdr = kes_hdr_histogram_new(vmin, vmax, sigfigs);
    }
  }
  dst->ra_v.avg = dst->ra_v.cnt ? dst->ra_v.sum / dst->ra_v.cnt : 0;
}
