// kesbuf.h: the segmented byte buffer under every request and response, and
// the slices that parsers read it through. Written bytes never move when more
// is appended, so absolute offsets stay valid for later updates.
#ifndef KESBUF_H
#define KESBUF_H

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// Lays out a byte buffer as a linked list of segments and, beside it, a slice that marks a bounded
// stretch of that buffer for reading. A segment carries its absolute position in seg_absof, so a
// segment and an offset inside it are enough to name a byte in the whole buffer. In-place writing
// takes two steps: kes_buf_get_writable hands out the room, and kes_buf_write_commit then counts
// what was filled. A slice stores its limits as absolute offsets but its position relative to a
// segment, and the inline helpers convert between the two.
inline constexpr int KES_SEGMENT_F_RDONLY = 0x1;
inline constexpr int KES_SEGMENT_F_FREE = 0x2; /* the header is a heap allocation of its own */

typedef struct kes_segment_s {
  struct {
    struct kes_segment_s *tqe_next;
    struct kes_segment_s *tqe_prev;
  } seg_link;
  char *seg_p;
  // Grows with kes_buf_write_commit, in step with the buffer's own length.
  size_t seg_of;
  size_t seg_size;
  size_t seg_absof;
  void (*seg_free)(void *p);
  int seg_flags;
  size_t seg_erased;
} kes_segment_t;

typedef struct kes_buf_s {
  struct {
    kes_segment_t *tqh_first;
    kes_segment_t *tqh_last;
  } kes_bufs;
  size_t kes_buf_segment_cnt;
  kes_segment_t *kes_buf_wpos;
  size_t kes_buf_len;
  size_t kes_buf_erased;
  size_t kes_buf_size;
  char *kes_buf_extra;
  size_t kes_buf_extra_len;
  size_t kes_buf_extra_size;
} kes_buf_t;

// Read window over buf. The position is the pair seg and rof, while start and end are absolute
// offsets. With seg_absof 100, rof 20, start 110 and end 150, the position is 120: 10 bytes
// consumed, 30 left, 40 in all.
struct ravlin_slice_s {
  const kes_buf_t *buf;
  // Null means the position is at end, and rof is then ignored.
  const kes_segment_t *seg;
  size_t rof;
  size_t start;
  size_t end;
};
typedef struct ravlin_slice_s kes_slice_t;

inline size_t kes_buf_len(const kes_buf_t *b) { return b->kes_buf_len; }

void kes_buf_init(kes_buf_t *rbuf, size_t fixed_seg_cnt, size_t buf_size);
kes_buf_t *kes_buf_new(size_t fixed_seg_cnt, size_t buf_size);
void kes_buf_destroy(kes_buf_t *rbuf);
void kes_buf_destroy_free(kes_buf_t *rbuf);

size_t kes_buf_write(kes_buf_t *rbuf, const void *payload, size_t size);
size_t kes_buf_write_update(kes_buf_t *rbuf, size_t absof, const void *payload, size_t size);
size_t kes_buf_write_slice(kes_buf_t *rbuf, kes_slice_t *slice);
void kes_buf_push0(kes_buf_t *rbuf, const void *payload, size_t size, void (*free_cb)(void *),
                   bool writable);
// Passes false for writable; a caller that wants the pushed memory to take writes must use
// kes_buf_push0 itself.
#define kes_buf_push(rbuf, payload, size, free_cb) \
  kes_buf_push0((rbuf), (payload), (size), (free_cb), false)
int kes_buf_write_seek(kes_buf_t *rbuf, size_t absof);
size_t kes_buf_erase(kes_buf_t *rbuf, size_t absof, size_t size);
void kes_buf_write_ensure(kes_buf_t *rbuf, size_t min_size, size_t max_size);
size_t kes_buf_write_ensure_contig(kes_buf_t *rbuf, size_t size);
size_t kes_buf_get_writable(kes_buf_t *rbuf, char **p);
/* Counts n bytes written in place at the pointer kes_buf_get_writable gave
 * (n at most the room it reported, nothing written to the buffer since). */
inline void kes_buf_write_commit(kes_buf_t *rbuf, size_t n) {
  // Both counts must move by the same n, or the buffer's total would no longer match its segments.
  // kes_buf_wpos is dereferenced unchecked, so a write segment must exist.
  rbuf->kes_buf_wpos->seg_of += n;
  rbuf->kes_buf_len += n;
}
size_t kes_buf_get_write_iov(const kes_buf_t *rbuf, struct iovec *iovs, size_t *iovcntp,
                             size_t iov_max, size_t size_max);
kes_segment_t *kes_buf_get_segment_at_offset(const kes_buf_t *rbuf, const kes_segment_t *hint,
                                              size_t absof);
void kes_buf_dump(const kes_buf_t *rbuf, bool do_hexdump);

inline size_t kes_slice_abs_offset(const kes_slice_t *s) {
  return s->seg ? s->seg->seg_absof + s->rof : s->end;
}
inline size_t kes_slice_offset(const kes_slice_t *s) { return kes_slice_abs_offset(s) - s->start; }
// The subtraction is unsigned, so the position must not lie past end, or the result would wrap to
// a huge number.
inline size_t kes_slice_remains(const kes_slice_t *s) { return s->end - kes_slice_abs_offset(s); }
// Depends on the limits alone, so it stays the same while the position advances.
inline size_t kes_slice_size(const kes_slice_t *s) { return s->end - s->start; }

int kes_slice_init(kes_slice_t *slice, const kes_buf_t *rbuf, size_t absof, size_t size);
int kes_slice_init_seg(kes_slice_t *slice, const kes_buf_t *rbuf, const kes_segment_t *seg,
                       size_t rof, size_t size);
void kes_slice_init_full(kes_slice_t *slice, const kes_buf_t *rbuf);
size_t kes_slice_reader(kes_slice_t *slice, const void **p);
size_t kes_slice_peeker(const kes_slice_t *slice, const void **p);
size_t kes_slice_read(kes_slice_t *slice, void *dst, size_t size);
size_t kes_slice_peek(const kes_slice_t *slice, size_t offset, void *dst, size_t size);
size_t kes_slice_read_uvarint(kes_slice_t *slice, uint64_t *nump);
const void *kes_slice_ensure_contig(kes_slice_t *slice, size_t size);
int kes_slice_seek(kes_slice_t *slice, size_t offset);
int kes_slice_narrow(kes_slice_t *slice, kes_slice_t *save_slice, size_t size);
int kes_slice_narrow_relative(kes_slice_t *slice, kes_slice_t *save_slice, size_t relsize);
void kes_slice_widen(kes_slice_t *slice, const kes_slice_t *save_slice);
int kes_slice_narrow_copy(const kes_slice_t *orig, kes_slice_t *new_slice, size_t size);
int kes_slice_narrow_copy_relative(const kes_slice_t *orig, kes_slice_t *new_slice,
                                   size_t relsize);
size_t kes_slice_get_iov(const kes_slice_t *slice, struct iovec *iovs, size_t *iovcntp,
                         size_t iov_max, size_t size_max);
uint32_t kes_slice_crc32(kes_slice_t *slice);
uint32_t kes_slice_crc32c(kes_slice_t *slice);
void kes_slice_dump(const kes_slice_t *slice, bool do_hexdump);

#endif /* KESBUF_H */
