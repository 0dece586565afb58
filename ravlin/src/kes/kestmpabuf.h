// kestmpabuf.h: a size-then-carve arena. The space of every piece (rounded
// up to 8 bytes) is added to a running size first, one block is allocated,
// and the pieces are then carved from it in order. Parsers use it to return
// a result and everything it points to as one allocation.
#ifndef KESTMPABUF_H
#define KESTMPABUF_H

#include <cstddef>

typedef struct kes_tmpabuf_s {
  size_t size;        /* the block's size (the running size until finalised) */
  size_t of;          /* what has been carved so far */
  char *buf;          /* the block, once finalised */
  int failed;         /* a carve did not fit: every later carve fails too */
  int assert_on_fail; /* a carve that does not fit stops the process */
} kes_tmpabuf_t;

inline size_t kes_tmpabuf_round(size_t size) { return (size + 7) & ~static_cast<size_t>(7); }

void kes_tmpabuf_new(kes_tmpabuf_t *tab, size_t size, bool assert_on_fail);
/* Adds a piece's space to the running size (before finalising). */
inline void kes_tmpabuf_add_alloc(kes_tmpabuf_t *tab, size_t size) { tab->size += kes_tmpabuf_round(size); }
/* Allocates the block of the running size. */
void kes_tmpabuf_finalize(kes_tmpabuf_t *tab);
/* Frees the block (unless it was handed out with kes_tmpabuf_take). */
void kes_tmpabuf_destroy(kes_tmpabuf_t *tab);
/* The next zeroed piece, or nullptr (marking the arena failed) when it does not fit. */
void *kes_tmpabuf_alloc0(const char *func, int line, kes_tmpabuf_t *tab, size_t size);
/* A piece holding a copy of data. */
void *kes_tmpabuf_write0(const char *func, int line, kes_tmpabuf_t *tab, const void *data, size_t size);
/* Hands the block to the caller (freed with free()). */
void *kes_tmpabuf_take(kes_tmpabuf_t *tab);

#define kes_tmpabuf_alloc(tab, size) kes_tmpabuf_alloc0(__func__, __LINE__, (tab), (size))
#define kes_tmpabuf_write(tab, data, size) kes_tmpabuf_write0(__func__, __LINE__, (tab), (data), (size))

#endif /* KESTMPABUF_H */
