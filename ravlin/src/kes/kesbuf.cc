// kesbuf.cc: the segmented buffer and slices.
#include "kes/kesbuf.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kes/crc32c.h"
#include "kes/kes_alloc.h"
#include "kes/kesstring.h"
#include "ravlin_int.h"

namespace {
// Keeps a growing byte sequence as a linked list of memory segments and reads it back through
// slices, which are bounded cursors that copy nothing until asked. Writers reserve room, fill the
// segment at the write position and move on to the next; foreign memory can be linked in without
// copying. Each segment records its absolute offset, and the buffer totals must stay in step with
// the list, because lookups and slices rely on both. Slices point into the segments, so the buffer
// has to outlive them, and operations that remove or shift data invalidate them.
inline kes_segment_t *seg_next(const kes_segment_t *seg) { return seg->seg_link.tqe_next; }

inline bool seg_writable(const kes_segment_t *seg) {
  return !(seg->seg_flags & KES_SEGMENT_F_RDONLY) && seg->seg_of < seg->seg_size;
}

/* Carves the header (and memory when it fits) from the extra block, else
 * allocates. */
kes_segment_t *kes_buf_alloc_segment0(kes_buf_t *rbuf, size_t size) {
  kes_segment_t *seg;
  if (rbuf->kes_buf_extra) {
    // Rounds up to 8 so that the header is aligned: 61 used bytes become 64.
    size_t used = (rbuf->kes_buf_extra_len + 7) & ~static_cast<size_t>(7);
    if (used + sizeof(*seg) + size <= rbuf->kes_buf_extra_size) {
      seg = reinterpret_cast<kes_segment_t *>(rbuf->kes_buf_extra + used);
      memset(seg, 0, sizeof(*seg));
      seg->seg_p = size ? reinterpret_cast<char *>(seg + 1) : nullptr;
      seg->seg_size = size;
      rbuf->kes_buf_extra_len = used + sizeof(*seg) + size;
      return seg;
    }
    // Room for the header only: it goes into the extra block, while the data gets its own
    // allocation that seg_free releases.
    if (used + sizeof(*seg) <= rbuf->kes_buf_extra_size) {
      seg = reinterpret_cast<kes_segment_t *>(rbuf->kes_buf_extra + used);
      memset(seg, 0, sizeof(*seg));
      if (size) {
        seg->seg_p = static_cast<char *>(kes_malloc(size));
        seg->seg_free = free;
      }
      seg->seg_size = size;
      rbuf->kes_buf_extra_len = used + sizeof(*seg);
      return seg;
    }
  }
  // Header and data share one allocation here, so seg_free stays null and KES_SEGMENT_F_FREE makes
  // the destroy release both at once.
  seg = static_cast<kes_segment_t *>(kes_malloc(sizeof(*seg) + size));
  memset(seg, 0, sizeof(*seg));
  seg->seg_p = size ? reinterpret_cast<char *>(seg + 1) : nullptr;
  seg->seg_size = size;
  seg->seg_flags = KES_SEGMENT_F_FREE;
  return seg;
}

void kes_segment_destroy(kes_segment_t *seg) {
  // The data goes before the header, since the header holds the pointer to it. A header inside the
  // extra block lacks the flag and is released along with that block.
  if (seg->seg_free && seg->seg_p) seg->seg_free(seg->seg_p);
  if (seg->seg_flags & KES_SEGMENT_F_FREE) free(seg);
}

/* An empty segment's offset is settled when writing reaches it. */
inline void seg_settle_absof(const kes_buf_t *rbuf, kes_segment_t *seg) {
  // An empty segment may be linked before others grow the buffer, which leaves its recorded offset
  // too low; its first byte really belongs at the current end.
  if (seg->seg_of == 0 && seg->seg_absof < rbuf->kes_buf_len) seg->seg_absof = rbuf->kes_buf_len;
}

void kes_buf_append_segment(kes_buf_t *rbuf, kes_segment_t *seg) {
  seg->seg_link.tqe_next = nullptr;
  seg->seg_link.tqe_prev = rbuf->kes_bufs.tqh_last;
  if (rbuf->kes_bufs.tqh_last)
    rbuf->kes_bufs.tqh_last->seg_link.tqe_next = seg;
  else
    rbuf->kes_bufs.tqh_first = seg;
  rbuf->kes_bufs.tqh_last = seg;
  // The new segment begins where the written data ends now, so this has to come before its own
  // bytes are added to the length.
  seg->seg_absof = rbuf->kes_buf_len;
  rbuf->kes_buf_len += seg->seg_of;
  rbuf->kes_buf_size += seg->seg_size;
  rbuf->kes_buf_segment_cnt++;

  if (!rbuf->kes_buf_wpos) {
    rbuf->kes_buf_wpos = seg;
  } else {
    // The write position only moves forward, to the first segment with room. When there is none it
    // rests on the last one, from where a later append resumes the walk.
    kes_segment_t *s = rbuf->kes_buf_wpos;
    for (;;) {
      if (seg_writable(s)) break;
      if (!seg_next(s)) break; /* none found: the last one visited stays */
      s = seg_next(s);
    }
    rbuf->kes_buf_wpos = s;
  }
  if (seg_writable(rbuf->kes_buf_wpos)) seg_settle_absof(rbuf, rbuf->kes_buf_wpos);
}

void kes_buf_unlink_segment(kes_buf_t *rbuf, kes_segment_t *seg) {
  if (seg->seg_link.tqe_prev)
    seg->seg_link.tqe_prev->seg_link.tqe_next = seg->seg_link.tqe_next;
  else
    rbuf->kes_bufs.tqh_first = seg->seg_link.tqe_next;
  if (seg->seg_link.tqe_next)
    seg->seg_link.tqe_next->seg_link.tqe_prev = seg->seg_link.tqe_prev;
  else
    rbuf->kes_bufs.tqh_last = seg->seg_link.tqe_prev;
  // The buffer length is left alone: both callers have already taken the segment's written bytes
  // out of it.
  rbuf->kes_buf_segment_cnt--;
  rbuf->kes_buf_size -= seg->seg_size;
  rbuf->kes_buf_erased -= seg->seg_erased;
  // Avoids a dangling write position; the next append or seek sets a new one.
  if (rbuf->kes_buf_wpos == seg) rbuf->kes_buf_wpos = nullptr;
}

inline size_t kes_buf_write_remains(const kes_buf_t *rbuf) {
  // Erased bytes still count in kes_buf_size but are not offered again, so they are subtracted
  // here. With size 288, length 100 and 20 erased, 168 remain.
  return rbuf->kes_buf_size - (rbuf->kes_buf_len + rbuf->kes_buf_erased);
}

/* Splits the write segment at absof; the tail is returned unlinked. */
kes_segment_t *kes_buf_seg_split(kes_buf_t *rbuf, kes_segment_t *seg, size_t absof) {
  RAVLIN_ASSERT(nullptr, seg == rbuf->kes_buf_wpos);
  RAVLIN_ASSERT(nullptr, absof >= seg->seg_absof && absof <= seg->seg_absof + seg->seg_of);
  size_t rel = absof - seg->seg_absof;
  kes_segment_t *newseg = kes_buf_alloc_segment0(rbuf, 0);
  // Both segments share one memory block. The tail gets no seg_free, so the block is released
  // through the first segment alone.
  newseg->seg_p = seg->seg_p + rel;
  newseg->seg_of = seg->seg_of - rel;
  newseg->seg_size = seg->seg_size - rel;
  // A placeholder until the tail is appended, which assigns the real offset.
  newseg->seg_absof = SIZE_MAX;
  newseg->seg_flags |= seg->seg_flags & KES_SEGMENT_F_RDONLY;
  seg->seg_of = rel;
  seg->seg_size = rel;
  // The tail leaves the totals here because appending it adds the same amounts again. The segment
  // count is untouched, as the tail was never linked.
  rbuf->kes_buf_len -= newseg->seg_of;
  rbuf->kes_buf_size -= newseg->seg_size;
  return newseg;
}

/* The write segment with room, settling it; appends one when none is left. */
kes_segment_t *kes_buf_wseg(kes_buf_t *rbuf, size_t want) {
  // Segments filled earlier are skipped, and the position found is stored so that the next write
  // starts there.
  for (kes_segment_t *s = rbuf->kes_buf_wpos; s; s = seg_next(s)) {
    if (seg_writable(s)) {
      rbuf->kes_buf_wpos = s;
      seg_settle_absof(rbuf, s);
      return s;
    }
  }
  /* Free space abandoned behind the write position is unreachable. */
  kes_segment_t *seg = kes_buf_alloc_segment0(rbuf, std::max<size_t>(want * 2, 288));
  kes_buf_append_segment(rbuf, seg);
  rbuf->kes_buf_wpos = seg;
  return seg;
}
}  // namespace

void kes_buf_init(kes_buf_t *rbuf, size_t fixed_seg_cnt, size_t buf_size) {
  memset(rbuf, 0, sizeof(*rbuf));
  if (fixed_seg_cnt) {
    // One block holds the expected headers plus buf_size bytes of data, sparing small buffers
    // further allocations. Once it is used up, segments come from the heap.
    rbuf->kes_buf_extra_size = sizeof(kes_segment_t) * fixed_seg_cnt + buf_size;
    rbuf->kes_buf_extra = static_cast<char *>(kes_malloc(rbuf->kes_buf_extra_size));
  } else {
    RAVLIN_ASSERT(nullptr, !buf_size);
  }
}

kes_buf_t *kes_buf_new(size_t fixed_seg_cnt, size_t buf_size) {
  auto *rbuf = static_cast<kes_buf_t *>(kes_malloc(sizeof(kes_buf_t)));
  kes_buf_init(rbuf, fixed_seg_cnt, buf_size);
  return rbuf;
}

void kes_buf_destroy(kes_buf_t *rbuf) {
  kes_segment_t *seg = rbuf->kes_bufs.tqh_first;
  while (seg) {
    // The link has to be read first, because destroying the segment may free it.
    kes_segment_t *next = seg_next(seg);
    kes_segment_destroy(seg);
    seg = next;
  }
  rbuf->kes_bufs.tqh_first = rbuf->kes_bufs.tqh_last = nullptr;
  // Freed last, since segment headers may lie inside this block.
  free(rbuf->kes_buf_extra);
  rbuf->kes_buf_extra = nullptr;
}

void kes_buf_destroy_free(kes_buf_t *rbuf) {
  kes_buf_destroy(rbuf);
  free(rbuf);
}

void kes_buf_write_ensure(kes_buf_t *rbuf, size_t min_size, size_t max_size) {
  size_t remains;
  while ((remains = kes_buf_write_remains(rbuf)) < min_size) {
    // Only the shortfall is added. Equal min_size and max_size ask for exactly that much;
    // otherwise the segment is oversized to keep their number low. In an empty buffer a need of
    // 100 gives 288 bytes, and a need of 1000 gives 2000.
    size_t s = min_size - remains;
    size_t segsize;
    if (max_size && min_size == max_size)
      segsize = s;
    else
      segsize = std::max(2 * s, std::max<size_t>(rbuf->kes_buf_size / 2, 288));
    kes_buf_append_segment(rbuf, kes_buf_alloc_segment0(rbuf, segsize));
  }
}

size_t kes_buf_write(kes_buf_t *rbuf, const void *payload, size_t size) {
  // The offset where the data begins is the return value, which a caller can hand to
  // kes_buf_write_update to fill in a field later.
  size_t initial_len = rbuf->kes_buf_len;
  kes_buf_write_ensure(rbuf, size, 0);
  const char *psrc = static_cast<const char *>(payload);
  size_t remains = size;
  while (remains > 0) {
    kes_segment_t *seg = kes_buf_wseg(rbuf, remains);
    size_t wlen = std::min(remains, seg->seg_size - seg->seg_of);
    // A null payload advances the position without copying. This reserves space, or commits bytes
    // that were placed directly through kes_buf_get_writable; reserved bytes hold no defined value
    // until updated.
    if (psrc) {
      memcpy(seg->seg_p + seg->seg_of, psrc, wlen);
      psrc += wlen;
    }
    seg->seg_of += wlen;
    rbuf->kes_buf_len += wlen;
    remains -= wlen;
  }
  return initial_len;
}

size_t kes_buf_write_update(kes_buf_t *rbuf, size_t absof, const void *payload, size_t size) {
  // The write position serves as a hint, so updating a recently written field need not walk the
  // whole list.
  kes_segment_t *seg = kes_buf_get_segment_at_offset(rbuf, rbuf->kes_buf_wpos, absof);
  RAVLIN_ASSERT(nullptr, seg != nullptr);
  const char *psrc = static_cast<const char *>(payload);
  size_t of = 0;
  while (of < size) {
    RAVLIN_ASSERT(nullptr, seg != nullptr);
    // Position within this segment. It wraps if the segment starts later, which the first half of
    // the assertion below catches.
    size_t rof = absof + of - seg->seg_absof;
    /* Updates stay inside the written data. */
    RAVLIN_ASSERT(nullptr, absof + of >= seg->seg_absof && rof < seg->seg_of);
    size_t wlen = std::min(seg->seg_of - rof, size - of);
    memcpy(seg->seg_p + rof, psrc + of, wlen);
    of += wlen;
    seg = seg_next(seg);
  }
  return of;
}

size_t kes_buf_write_slice(kes_buf_t *rbuf, kes_slice_t *slice) {
  const void *p;
  size_t rlen, sum = 0;
  // Consumes the slice: its read position ends up behind the copied bytes.
  while ((rlen = kes_slice_reader(slice, &p))) {
    kes_buf_write(rbuf, p, rlen);
    sum += rlen;
  }
  return sum;
}

void kes_buf_push0(kes_buf_t *rbuf, const void *payload, size_t size, void (*free_cb)(void *),
                   bool writable) {
  // Only a header is allocated; the payload is linked as it is and must stay valid for as long as
  // the segment exists. A non-null free_cb is called on it when the segment is destroyed.
  kes_segment_t *seg = kes_buf_alloc_segment0(rbuf, 0);
  seg->seg_p = static_cast<char *>(const_cast<void *>(payload));
  seg->seg_size = size;
  // Marked as completely filled, so that later writes never land in the pushed memory.
  seg->seg_of = size;
  seg->seg_free = free_cb;
  if (!writable) seg->seg_flags |= KES_SEGMENT_F_RDONLY;

  kes_segment_t *wseg = rbuf->kes_buf_wpos;
  if (wseg && seg_writable(wseg)) {
    /* Later writes continue after the pushed bytes, in the split-off tail. */
    kes_segment_t *tail = kes_buf_seg_split(rbuf, wseg, wseg->seg_absof + wseg->seg_of);
    kes_buf_append_segment(rbuf, seg);
    kes_buf_append_segment(rbuf, tail);
  } else {
    kes_buf_append_segment(rbuf, seg);
  }
}

int kes_buf_write_seek(kes_buf_t *rbuf, size_t absof) {
  // An offset equal to the current length has no segment and is refused, so a seek only ever
  // shortens the data.
  kes_segment_t *seg = kes_buf_get_segment_at_offset(rbuf, nullptr, absof);
  if (!seg) return -1;
  kes_segment_t *last;
  // Drops whole segments from the back until the target is last. With two segments of 10 bytes,
  // seeking to 12 keeps both and leaves 2 bytes in the second.
  while ((last = rbuf->kes_bufs.tqh_last) != seg) {
    rbuf->kes_buf_len -= last->seg_of;
    kes_buf_unlink_segment(rbuf, last);
    kes_segment_destroy(last);
  }
  seg->seg_of = absof - seg->seg_absof;
  rbuf->kes_buf_len = absof;
  rbuf->kes_buf_wpos = seg;
  return 0;
}

size_t kes_buf_erase(kes_buf_t *rbuf, size_t absof, size_t size) {
  kes_segment_t *seg = kes_buf_get_segment_at_offset(rbuf, nullptr, absof);
  if (!seg || size == 0) return 0;
  size_t erased = 0;
  kes_segment_t *next = nullptr;
  for (; seg && erased < size; seg = next) {
    next = seg_next(seg);
    // Earlier rounds removed bytes before this segment, so its offset moves down before the
    // position inside it is worked out. Erasing 5 bytes at 8 from two segments of 10 takes 2 from
    // the first; the second then starts at 8 and loses its first 3.
    if (erased) seg->seg_absof -= erased;
    size_t rof = absof - seg->seg_absof;
    size_t eras = std::min(seg->seg_of - rof, size - erased);
    // Shared or foreign memory must not be shifted in place, so this ends the process instead of
    // altering it.
    if (seg->seg_flags & KES_SEGMENT_F_RDONLY) {
      fprintf(stderr, "INTERNAL ERROR: libravlin %s:%d: kes_buf_erase() called on read-only segment\n",
              __func__, __LINE__);
      abort();
    }
    memmove(seg->seg_p + rof, seg->seg_p + rof + eras, seg->seg_of - rof - eras);
    seg->seg_of -= eras;
    seg->seg_erased += eras;
    rbuf->kes_buf_len -= eras;
    rbuf->kes_buf_erased += eras;
    erased += eras;
    if (seg->seg_of == 0) {
      kes_buf_unlink_segment(rbuf, seg);
      kes_segment_destroy(seg);
    }
  }
  // Segments behind the erased range move down by the full amount, keeping the offsets continuous
  // for lookups.
  for (; seg; seg = seg_next(seg)) seg->seg_absof -= erased;
  return erased;
}

size_t kes_buf_write_ensure_contig(kes_buf_t *rbuf, size_t size) {
  kes_segment_t *seg = rbuf->kes_buf_wpos;
  if (seg && !(seg->seg_flags & KES_SEGMENT_F_RDONLY)) {
    size_t avail = seg->seg_size - seg->seg_of;
    // The present segment has enough room in one piece; the return value may exceed the request.
    if (avail >= size) return avail;
  }
  if (!seg && size == 0) size = std::max<size_t>(rbuf->kes_buf_size / 2, 288);
  seg = kes_buf_alloc_segment0(rbuf, size);
  kes_buf_append_segment(rbuf, seg);
  // Moves past any room left in the previous segment, which later writes no longer reach.
  rbuf->kes_buf_wpos = seg;
  seg_settle_absof(rbuf, seg);
  return size;
}

size_t kes_buf_get_writable(kes_buf_t *rbuf, char **p) {
  for (kes_segment_t *seg = rbuf->kes_buf_wpos; seg; seg = seg_next(seg)) {
    if (!seg_writable(seg)) continue;
    // The caller may write up to the returned number of bytes at *p, but they count only after a
    // kes_buf_write with a null payload. With no room left, *p is not set.
    rbuf->kes_buf_wpos = seg;
    seg_settle_absof(rbuf, seg);
    *p = seg->seg_p + seg->seg_of;
    return seg->seg_size - seg->seg_of;
  }
  return 0;
}

size_t kes_buf_get_write_iov(const kes_buf_t *rbuf, struct iovec *iovs, size_t *iovcntp,
                             size_t iov_max, size_t size_max) {
  size_t sum = 0, cnt = 0;
  if (iov_max && size_max) {
    // size_max decides when to stop collecting and does not trim an entry: with a limit of 100, a
    // first segment with 288 free bytes is reported in full.
    for (const kes_segment_t *seg = rbuf->kes_buf_wpos; seg && cnt < iov_max && sum < size_max;
         seg = seg_next(seg)) {
      if (!seg_writable(seg)) continue;
      iovs[cnt].iov_base = seg->seg_p + seg->seg_of;
      iovs[cnt].iov_len = seg->seg_size - seg->seg_of;
      sum += iovs[cnt].iov_len;
      cnt++;
    }
  }
  *iovcntp = cnt;
  return sum;
}

kes_segment_t *kes_buf_get_segment_at_offset(const kes_buf_t *rbuf, const kes_segment_t *hint,
                                              size_t absof) {
  if (absof >= rbuf->kes_buf_len) return nullptr;
  // A hint that starts beyond the offset is useless, because the search only runs forward, so it
  // begins at the head instead.
  const kes_segment_t *seg =
      hint && absof >= hint->seg_absof ? hint : rbuf->kes_bufs.tqh_first;
  for (; seg; seg = seg_next(seg)) {
    // Empty segments are passed over; their recorded offset may be out of date.
    if (seg->seg_of && absof >= seg->seg_absof && absof < seg->seg_absof + seg->seg_of)
      return const_cast<kes_segment_t *>(seg);
  }
  return nullptr;
}

namespace {
void kes_segment_dump(FILE *fp, const char *ind, const kes_segment_t *seg, size_t from,
                      bool do_hexdump) {
  fprintf(fp, "%s((kes_segment_t *)%p): p %p, of %zu, absof %zu, size %zu, free %p, flags 0x%x\n",
          ind, static_cast<const void *>(seg), static_cast<void *>(seg->seg_p), seg->seg_of,
          seg->seg_absof, seg->seg_size, reinterpret_cast<void *>(seg->seg_free), seg->seg_flags);
  if (do_hexdump && seg->seg_of > from)
    kes_hexdump(fp, "segment", seg->seg_p + from, seg->seg_of - from);
}
}  // namespace

void kes_buf_dump(const kes_buf_t *rbuf, bool do_hexdump) {
  fprintf(stderr, "((kes_buf_t *)%p):\n len %zu size %zu, %zu/%zu extra memory used\n",
          static_cast<const void *>(rbuf), rbuf->kes_buf_len, rbuf->kes_buf_size,
          rbuf->kes_buf_extra_len, rbuf->kes_buf_extra_size);
  if (rbuf->kes_buf_wpos) {
    fprintf(stderr, " wpos:\n");
    kes_segment_dump(stderr, "  ", rbuf->kes_buf_wpos, 0, false);
  }
  if (rbuf->kes_buf_segment_cnt > 0) {
    fprintf(stderr, " %zu linked segments:\n", rbuf->kes_buf_segment_cnt);
    for (const kes_segment_t *seg = rbuf->kes_bufs.tqh_first; seg; seg = seg_next(seg))
      kes_segment_dump(stderr, "  ", seg, 0, do_hexdump);
  }
}

/* Slices */

namespace {
/* Steps over used-up segments; a slice without a segment holds nothing more. */
void kes_slice_settle(kes_slice_t *slice) {
  // Done lazily, before a read and not after one, so a slice that was read to a segment's end
  // picks up segments appended since.
  while (slice->seg && slice->rof >= slice->seg->seg_of) {
    slice->seg = seg_next(slice->seg);
    slice->rof = 0;
  }
}

size_t kes_slice_reader0(kes_slice_t *slice, const void **p, size_t max) {
  size_t remains = kes_slice_remains(slice);
  if (remains == 0 || max == 0) return 0;
  kes_slice_settle(slice);
  if (!slice->seg) return 0;
  // One call never crosses a segment border, so a caller that needs more bytes has to loop.
  size_t rlen = std::min({slice->seg->seg_of - slice->rof, remains, max});
  *p = slice->seg->seg_p + slice->rof;
  slice->rof += rlen;
  return rlen;
}

int kes_slice_seek0(kes_slice_t *slice, size_t offset) {
  size_t absof = slice->start + offset;
  // Offsets count from the slice's start, and the end itself is not a valid target. The slice is
  // changed only once the segment is found.
  if (absof >= slice->end) return -1;
  const kes_segment_t *seg = kes_buf_get_segment_at_offset(slice->buf, slice->seg, absof);
  if (!seg) return -1;
  slice->seg = seg;
  slice->rof = absof - seg->seg_absof;
  return 0;
}
}  // namespace

int kes_slice_init_seg(kes_slice_t *slice, const kes_buf_t *rbuf, const kes_segment_t *seg,
                       size_t rof, size_t size) {
  // The whole range must already be written; on failure the slice is left untouched.
  if (seg->seg_absof + rof + size > rbuf->kes_buf_len) return -1;
  slice->buf = rbuf;
  slice->seg = seg;
  slice->rof = rof;
  slice->start = seg->seg_absof + rof;
  slice->end = slice->start + size;
  return 0;
}

int kes_slice_init(kes_slice_t *slice, const kes_buf_t *rbuf, size_t absof, size_t size) {
  // An offset at the buffer's end fails even for size 0, as no segment holds it.
  const kes_segment_t *seg = kes_buf_get_segment_at_offset(rbuf, nullptr, absof);
  if (!seg) return -1;
  return kes_slice_init_seg(slice, rbuf, seg, absof - seg->seg_absof, size);
}

void kes_slice_init_full(kes_slice_t *slice, const kes_buf_t *rbuf) {
  /* For an empty buffer no segment holds offset 0: the slice then has no
   * segment and every read of one byte or more finds too little data. */
  slice->buf = rbuf;
  slice->seg = kes_buf_get_segment_at_offset(rbuf, nullptr, 0);
  slice->rof = 0;
  slice->start = 0;
  slice->end = rbuf->kes_buf_len;
}

size_t kes_slice_reader(kes_slice_t *slice, const void **p) {
  return kes_slice_reader0(slice, p, SIZE_MAX);
}

size_t kes_slice_peeker(const kes_slice_t *slice, const void **p) {
  // Reading through a copy leaves the caller's position where it was.
  kes_slice_t copy = *slice;
  return kes_slice_reader0(&copy, p, SIZE_MAX);
}

size_t kes_slice_read(kes_slice_t *slice, void *dst, size_t size) {
  // All or nothing: with too little data the position does not move. A size of 0 also returns 0,
  // so callers with variable sizes must tell the two apart themselves.
  if (kes_slice_remains(slice) < size) return 0;
  char *d = static_cast<char *>(dst);
  size_t of = 0;
  const void *p;
  size_t rlen;
  while (of < size && (rlen = kes_slice_reader0(slice, &p, size - of))) {
    // A null destination skips the bytes.
    if (d) memcpy(d + of, p, rlen);
    of += rlen;
  }
  RAVLIN_ASSERT(nullptr, of == size);
  return size;
}

size_t kes_slice_peek(const kes_slice_t *slice, size_t offset, void *dst, size_t size) {
  kes_slice_t copy = *slice;
  // The offset is relative to the slice's start, not to its current read position.
  if (offset >= kes_slice_size(slice) || kes_slice_seek0(&copy, offset) == -1) return 0;
  return kes_slice_read(&copy, dst, size);
}

size_t kes_slice_read_uvarint(kes_slice_t *slice, uint64_t *nump) {
  // Works on a copy, so input that ends in the middle of a number leaves the caller's slice and
  // *nump unchanged.
  kes_slice_t copy = *slice;
  uint64_t num = 0;
  unsigned shift = 0;
  size_t cnt = 0;
  for (;;) {
    const void *p;
    if (!kes_slice_reader0(&copy, &p, 1)) return 0;
    unsigned char oct = *static_cast<const unsigned char *>(p);
    cnt++;
    // Seven bits per byte, lowest group first: the bytes 0xAC 0x02 give 44 + (2 << 7) = 300 and a
    // return value of 2.
    num |= static_cast<uint64_t>(oct & 0x7f) << (shift % 64);
    shift += 7;
    if (!(oct & 0x80)) break;
  }
  *slice = copy;
  *nump = num;
  return cnt;
}

const void *kes_slice_ensure_contig(kes_slice_t *slice, size_t size) {
  if (kes_slice_remains(slice) < size || !slice->seg) return nullptr;
  // The pointer leads straight into the segment, so bytes that continue in another segment cannot
  // be given out this way. The slice does not move then, and the caller can copy with
  // kes_slice_read instead.
  if (slice->seg->seg_of - slice->rof < size) return nullptr;
  const void *p = slice->seg->seg_p + slice->rof;
  slice->rof += size;
  return p;
}

int kes_slice_seek(kes_slice_t *slice, size_t offset) { return kes_slice_seek0(slice, offset); }

int kes_slice_narrow(kes_slice_t *slice, kes_slice_t *save_slice, size_t size) {
  // The size counts from the slice's start, including what was already read. For a slice from 100
  // to 200 read up to 120, a size of 50 sets the end to 150.
  if (slice->start + size > slice->end) return 0;
  *save_slice = *slice;
  slice->end = slice->start + size;
  RAVLIN_ASSERT(nullptr, kes_slice_abs_offset(slice) <= slice->end);
  return 1;
}

int kes_slice_narrow_relative(kes_slice_t *slice, kes_slice_t *save_slice, size_t relsize) {
  // Here the size counts from the read position: in a slice from 100 to 200 read up to 120, 50
  // sets the end to 170.
  size_t newend = kes_slice_abs_offset(slice) + relsize;
  if (newend > slice->end) return 0;
  *save_slice = *slice;
  slice->end = newend;
  return 1;
}

void kes_slice_widen(kes_slice_t *slice, const kes_slice_t *save_slice) {
  // Only the end is restored; the read position stays where the narrowed reads left it, so parsing
  // goes on behind them.
  slice->end = save_slice->end;
}

int kes_slice_narrow_copy(const kes_slice_t *orig, kes_slice_t *new_slice, size_t size) {
  kes_slice_t save;
  *new_slice = *orig;
  // The saved state is discarded because orig itself stays unchanged. When this returns 0,
  // new_slice is still a full copy of orig, so the result has to be checked.
  return kes_slice_narrow(new_slice, &save, size);
}

int kes_slice_narrow_copy_relative(const kes_slice_t *orig, kes_slice_t *new_slice,
                                   size_t relsize) {
  kes_slice_t save;
  *new_slice = *orig;
  return kes_slice_narrow_relative(new_slice, &save, relsize);
}

size_t kes_slice_get_iov(const kes_slice_t *slice, struct iovec *iovs, size_t *iovcntp,
                         size_t iov_max, size_t size_max) {
  kes_slice_t copy = *slice;
  size_t cnt = 0, sum = 0;
  const void *p;
  size_t rlen;
  // The limit is tested between entries, so the total can exceed size_max by part of the last one.
  // Reading from a copy keeps the slice in place.
  while (cnt < iov_max && sum < size_max && (rlen = kes_slice_reader(&copy, &p))) {
    iovs[cnt].iov_base = const_cast<void *>(p);
    iovs[cnt].iov_len = rlen;
    cnt++;
    sum += rlen;
  }
  *iovcntp = cnt;
  return sum;
}

uint32_t kes_slice_crc32(kes_slice_t *slice) {
  // zlib's starting value, which is also the result for an empty slice.
  uLong crc = crc32(0, Z_NULL, 0);
  const void *p;
  size_t rlen;
  while ((rlen = kes_slice_reader(slice, &p))) {
    // zlib takes the length as uInt, so a longer piece would be cut short by the cast below.
    RAVLIN_ASSERT(nullptr, rlen <= UINT_MAX);
    crc = crc32(crc, static_cast<const Bytef *>(p), static_cast<uInt>(rlen));
  }
  return static_cast<uint32_t>(crc);
}

uint32_t kes_slice_crc32c(kes_slice_t *slice) {
  // Each segment continues from the previous result, so the value does not depend on how the data
  // is split. The slice is read to its end; narrow or copy it first to cover only a part.
  uint32_t crc = 0;
  const void *p;
  size_t rlen;
  while ((rlen = kes_slice_reader(slice, &p))) crc = kes_crc32c(crc, p, rlen);
  return crc;
}

void kes_slice_dump(const kes_slice_t *slice, bool do_hexdump) {
  // Without a segment there is no position to compute, so the slice is shown as read to its end.
  size_t offset = slice->seg ? kes_slice_offset(slice) : kes_slice_size(slice);
  fprintf(stderr,
          "((kes_slice_t *)%p):\n  buf %p (len %zu), seg %p (absof %zu), rof %zu, start %zu, end "
          "%zu, size %zu, offset %zu\n",
          static_cast<const void *>(slice), static_cast<const void *>(slice->buf),
          slice->buf->kes_buf_len, static_cast<const void *>(slice->seg),
          slice->seg ? slice->seg->seg_absof : 0, slice->rof, slice->start, slice->end,
          kes_slice_size(slice), offset);
  // Prints each segment through to the buffer's last, even those beyond the slice's end; the first
  // one's bytes start at the read position.
  for (const kes_segment_t *seg = slice->seg; seg; seg = seg_next(seg))
    kes_segment_dump(stderr, "  ", seg, seg == slice->seg ? slice->rof : 0, do_hexdump);
}
