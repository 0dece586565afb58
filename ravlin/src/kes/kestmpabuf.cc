// The size-then-carve arena.
#include "kes/kestmpabuf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kes/kes_alloc.h"

void kes_tmpabuf_new(kes_tmpabuf_t *tab, size_t size, bool assert_on_fail) {
  *tab = {};
  tab->size = kes_tmpabuf_round(size);
  tab->assert_on_fail = assert_on_fail;
}

void kes_tmpabuf_finalize(kes_tmpabuf_t *tab) { tab->buf = static_cast<char *>(kes_calloc(1, tab->size)); }

void kes_tmpabuf_destroy(kes_tmpabuf_t *tab) {
  std::free(tab->buf);
  tab->buf = nullptr;
}

void *kes_tmpabuf_alloc0(const char *func, int line, kes_tmpabuf_t *tab, size_t size) {
  if (tab->failed) return nullptr;
  size_t rounded = kes_tmpabuf_round(size);
  if (!tab->buf || tab->of + rounded > tab->size) {
    if (tab->assert_on_fail) {
      std::fprintf(stderr, "%s: %s:%d: requested size %zu + %zu > %zu\n", func, __FILE__, line, tab->of, rounded,
                   tab->size);
      std::abort();
    }
    tab->failed = 1;
    return nullptr;
  }
  void *p = tab->buf + tab->of;
  tab->of += rounded;
  return p;
}

void *kes_tmpabuf_write0(const char *func, int line, kes_tmpabuf_t *tab, const void *data, size_t size) {
  void *p = kes_tmpabuf_alloc0(func, line, tab, size);
  if (p && size) std::memcpy(p, data, size);
  return p;
}

void *kes_tmpabuf_take(kes_tmpabuf_t *tab) {
  void *p = tab->buf;
  tab->buf = nullptr;
  return p;
}
