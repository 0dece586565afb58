// keslist.cc: the pointer list.
#include "kes/keslist.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kes/kes_alloc.h"
#include "ravlin_int.h"

namespace {
// The comparator of the sort or sorted search running on this thread;
// qsort and bsearch-style walks hand us slot addresses, not elements.
thread_local kes_list_cmp_t kes_list_cmp_slot = nullptr;

int kes_list_cmp_trampoline(const void *a, const void *b) {
  return kes_list_cmp_slot(*static_cast<void *const *>(a), *static_cast<void *const *>(b));
}
}  // namespace

kes_list_t *kes_list_init(kes_list_t *rl, int initial_size, void (*free_cb)(void *)) {
  memset(rl, 0, sizeof(*rl));
  if (initial_size > 0) kes_list_grow(rl, static_cast<size_t>(initial_size));
  rl->free_cb = free_cb;
  return rl;
}

kes_list_t *kes_list_new(int initial_size, void (*free_cb)(void *)) {
  auto *rl = static_cast<kes_list_t *>(kes_malloc(sizeof(kes_list_t)));
  kes_list_init(rl, initial_size, free_cb);
  rl->flags |= KES_LIST_F_ALLOCATED;
  return rl;
}

void kes_list_grow(kes_list_t *rl, size_t n) {
  RAVLIN_ASSERT(nullptr, !(rl->flags & KES_LIST_F_FIXED_SIZE));
  int32_t old_size = rl->size;
  rl->size += static_cast<int32_t>(n);
  if (rl->size == 0) return;
  rl->elems = static_cast<void **>(kes_realloc(rl->elems, sizeof(*rl->elems) * rl->size));
  // New slots are empty: adding a null leaves one, and walks stop there.
  memset(rl->elems + old_size, 0, sizeof(*rl->elems) * n);
}

void kes_list_prealloc_elems(kes_list_t *rl, size_t elemsize, size_t cnt, int memzero) {
  RAVLIN_ASSERT(nullptr, !rl->elems);
  size_t allocsize = cnt * (sizeof(void *) + elemsize);
  void *block = memzero ? kes_calloc(1, allocsize) : kes_malloc(allocsize);
  rl->elems = static_cast<void **>(block);
  rl->prealloc = elemsize ? static_cast<char *>(block) + sizeof(void *) * cnt : nullptr;
  for (size_t i = 0; i < cnt; i++)
    rl->elems[i] = elemsize ? static_cast<char *>(rl->prealloc) + elemsize * i : nullptr;
  rl->size = static_cast<int32_t>(cnt);
  rl->cnt = 0;
  rl->elemsize = static_cast<int32_t>(elemsize);
  rl->flags |= KES_LIST_F_FIXED_SIZE;
}

kes_list_t *kes_list_init_int32(kes_list_t *rl, int max) {
  int allocated = rl->flags & KES_LIST_F_ALLOCATED;
  kes_list_init(rl, 0, nullptr);
  rl->flags |= allocated;
  kes_list_prealloc_elems(rl, sizeof(int32_t), static_cast<size_t>(max), 1);
  return rl;
}

void kes_list_set_cnt(kes_list_t *rl, size_t cnt) {
  RAVLIN_ASSERT(nullptr, rl->flags & KES_LIST_F_FIXED_SIZE);
  RAVLIN_ASSERT(nullptr, static_cast<int>(cnt) <= rl->size);
  rl->cnt = static_cast<int32_t>(cnt);
}

kes_list_t *kes_list_init_copy(kes_list_t *dst, const kes_list_t *src) {
  if (src->flags & KES_LIST_F_FIXED_SIZE) {
    kes_list_init(dst, 0, src->free_cb);
    kes_list_prealloc_elems(dst, static_cast<size_t>(src->elemsize),
                            static_cast<size_t>(src->size), 1);
  } else {
    kes_list_init(dst, src->cnt, src->free_cb);
  }
  return dst;
}

void *kes_list_add(kes_list_t *rl, void *elem) {
  if (rl->cnt == rl->size) kes_list_grow(rl, rl->cnt ? static_cast<size_t>(rl->cnt) * 2 : 16);
  rl->flags &= ~KES_LIST_F_SORTED;
  if (elem) rl->elems[rl->cnt] = elem;
  return rl->elems[rl->cnt++];
}

void kes_list_set(kes_list_t *rl, int idx, void *elem) {
  if (idx >= rl->size) kes_list_grow(rl, static_cast<size_t>(idx) + 1);
  if (idx < rl->cnt) {
    RAVLIN_ASSERT(nullptr, rl->elems[idx] == nullptr);
    rl->elems[idx] = elem;
    return;
  }
  for (int i = rl->cnt; i < idx; i++) rl->elems[i] = nullptr;
  rl->cnt = idx + 1;
  rl->elems[idx] = elem;
}

void *kes_list_elem(const kes_list_t *rl, int idx) {
  return idx < rl->cnt ? rl->elems[idx] : nullptr;
}

void kes_list_set_int32(kes_list_t *rl, int idx, int32_t value) {
  RAVLIN_ASSERT(nullptr, (rl->flags & KES_LIST_F_FIXED_SIZE) && rl->elemsize == sizeof(int32_t));
  RAVLIN_ASSERT(nullptr, idx < rl->size);
  memcpy(rl->elems[idx], &value, sizeof(value));
  if (rl->cnt <= idx) rl->cnt = idx + 1;
}

int32_t kes_list_get_int32(const kes_list_t *rl, int idx) {
  RAVLIN_ASSERT(nullptr, (rl->flags & KES_LIST_F_FIXED_SIZE) && rl->elemsize == sizeof(int32_t) &&
                             idx < rl->cnt);
  int32_t v;
  memcpy(&v, rl->elems[idx], sizeof(v));
  return v;
}

void *kes_list_remove_elem(kes_list_t *rl, int idx) {
  RAVLIN_ASSERT(nullptr, idx < rl->cnt);
  void *elem = rl->elems[idx];
  if (idx + 1 < rl->cnt)
    memmove(&rl->elems[idx], &rl->elems[idx + 1], sizeof(*rl->elems) * (rl->cnt - (idx + 1)));
  rl->cnt--;
  // The freed slot is empty again, as a new one is: a later add of a null
  // must not show the pointer that last sat there. A pre-allocated list's
  // slot takes the removed element's cell, the one no other slot points at.
  rl->elems[rl->cnt] = rl->prealloc ? elem : nullptr;
  return elem;
}

void *kes_list_remove(kes_list_t *rl, void *match_elem) {
  void *elem;
  int i;
  KES_LIST_FOREACH(elem, rl, i) {
    if (elem == match_elem) return kes_list_remove_elem(rl, i);
  }
  return nullptr;
}

void *kes_list_remove_cmp(kes_list_t *rl, void *match_elem, kes_list_cmp_t cmp) {
  void *elem;
  int i;
  KES_LIST_FOREACH(elem, rl, i) {
    if (elem == match_elem || !cmp(elem, match_elem)) return kes_list_remove_elem(rl, i);
  }
  return nullptr;
}

int kes_list_remove_multi_cmp(kes_list_t *rl, void *match_elem, kes_list_cmp_t cmp) {
  int removed = 0;
  for (int i = rl->cnt - 1; i >= 0; i--) {
    void *elem = rl->elems[i];
    if (!elem) break; /* walks end at the first empty slot */
    if (elem == match_elem || !cmp(elem, match_elem)) {
      kes_list_remove_elem(rl, i);
      removed++;
    }
  }
  return removed;
}

void *kes_list_pop(kes_list_t *rl) {
  if (rl->cnt == 0) return nullptr;
  return kes_list_remove_elem(rl, rl->cnt - 1);
}

void kes_list_apply(kes_list_t *rl, int (*cb)(void *elem, void *opaque), void *opaque) {
  void *elem;
  int i;
  KES_LIST_FOREACH(elem, rl, i) {
    if (!cb(elem, opaque)) {
      kes_list_remove_elem(rl, i);
      i--;
    }
  }
}

void kes_list_sort(kes_list_t *rl, kes_list_cmp_t cmp) {
  if (!rl->elems) return;
  kes_list_cmp_slot = cmp;
  qsort(rl->elems, static_cast<size_t>(rl->cnt), sizeof(*rl->elems), kes_list_cmp_trampoline);
  kes_list_cmp_slot = nullptr;
  rl->flags |= KES_LIST_F_SORTED;
}

void *kes_list_find(const kes_list_t *rl, const void *match, kes_list_cmp_t cmp) {
  if (rl->flags & KES_LIST_F_SORTED) {
    kes_list_cmp_slot = cmp;
    int lo = 0, hi = rl->cnt;
    void *found = nullptr;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      int r = kes_list_cmp_trampoline(&match, &rl->elems[mid]);
      if (r < 0) {
        hi = mid;
      } else if (r > 0) {
        lo = mid + 1;
      } else {
        found = rl->elems[mid];
        break;
      }
    }
    kes_list_cmp_slot = nullptr;
    return found;
  }
  void *elem;
  int i;
  KES_LIST_FOREACH(elem, rl, i) {
    if (!cmp(match, elem)) return elem;
  }
  return nullptr;
}

int kes_list_index(const kes_list_t *rl, const void *match, kes_list_cmp_t cmp) {
  void *elem;
  int i;
  KES_LIST_FOREACH(elem, rl, i) {
    if (!cmp(match, elem)) return i;
  }
  return -1;
}

void *kes_list_find_duplicate(const kes_list_t *rl, kes_list_cmp_t cmp) {
  RAVLIN_ASSERT(nullptr, rl->flags & KES_LIST_F_SORTED);
  for (int i = 0; i + 1 < rl->cnt; i++) {
    if (!cmp(rl->elems[i], rl->elems[i + 1])) return rl->elems[i + 1];
  }
  return nullptr;
}

void kes_list_deduplicate(kes_list_t **rlp, kes_list_cmp_t cmp) {
  kes_list_t *orig = *rlp;
  kes_list_t *deduped = kes_list_new(0, orig->free_cb);
  if (!(orig->flags & KES_LIST_F_SORTED)) kes_list_sort(orig, cmp);
  void *elem, *prev = nullptr;
  int i;
  KES_LIST_FOREACH(elem, orig, i) {
    if (prev && !cmp(elem, prev)) {
      if (orig->free_cb) orig->free_cb(elem);
      continue;
    }
    kes_list_add(deduped, elem);
    prev = elem;
  }
  orig->free_cb = nullptr;
  kes_list_destroy(orig);
  deduped->flags |= KES_LIST_F_SORTED;
  *rlp = deduped;
}

int kes_list_cmp(const kes_list_t *a, const kes_list_t *b, kes_list_cmp_t cmp) {
  if (a->cnt < b->cnt) return -1;
  if (a->cnt > b->cnt) return 1;
  for (int i = 0; i < a->cnt; i++) {
    int r = cmp(a->elems[i], b->elems[i]);
    if (r) return r;
  }
  return 0;
}

int kes_list_cmp_ptr(const void *a, const void *b) {
  auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb ? -1 : pa > pb ? 1 : 0;
}

int kes_list_cmp_str(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

void kes_list_copy_to(kes_list_t *dst, const kes_list_t *src,
                      void *(*copy_cb)(const void *, void *), void *opaque) {
  RAVLIN_ASSERT(nullptr, dst != src);
  void *elem;
  int i;
  KES_LIST_FOREACH(elem, src, i) {
    void *copy = copy_cb ? copy_cb(elem, opaque) : elem;
    if (copy) kes_list_add(dst, copy);
  }
}

kes_list_t *kes_list_copy(const kes_list_t *src, void *(*copy_cb)(const void *, void *),
                          void *opaque) {
  kes_list_t *dst = kes_list_new(src->cnt, src->free_cb);
  kes_list_copy_to(dst, src, copy_cb, opaque);
  return dst;
}

namespace {
/* A pre-allocated list's elements into the new list dst's cells, in the
 * list's order: after a removal the slots no longer follow the cells (the
 * freed cell sits past the count). */
void copy_prealloc_cells(kes_list_t *dst, const kes_list_t *src) {
  if (src->elemsize)
    for (int i = 0; i < src->cnt; i++) memcpy(dst->elems[i], src->elems[i], static_cast<size_t>(src->elemsize));
  dst->cnt = src->cnt;
}
}  // namespace

void kes_list_copy_preallocated0(kes_list_t *dst, const kes_list_t *src) {
  RAVLIN_ASSERT(nullptr, dst != src);
  int allocated = dst->flags & KES_LIST_F_ALLOCATED;
  kes_list_init_copy(dst, src);
  dst->flags |= allocated;
  RAVLIN_ASSERT(nullptr, (dst->flags & KES_LIST_F_FIXED_SIZE) && (src->flags & KES_LIST_F_FIXED_SIZE));
  RAVLIN_ASSERT(nullptr, dst->elemsize == src->elemsize && dst->size == src->size);
  copy_prealloc_cells(dst, src);
}

void *kes_list_copy_preallocated(const void *src, void * /*opaque*/) {
  kes_list_t *dst = kes_list_new(0, nullptr);
  kes_list_copy_preallocated0(dst, static_cast<const kes_list_t *>(src));
  return dst;
}

void kes_list_move(kes_list_t *dst, kes_list_t *src) {
  kes_list_init_copy(dst, src);
  if (src->flags & KES_LIST_F_FIXED_SIZE) {
    copy_prealloc_cells(dst, src);
  } else {
    if (src->cnt) memcpy(dst->elems, src->elems, sizeof(*src->elems) * src->cnt);
    dst->cnt = src->cnt;
  }
  src->cnt = 0;
}

void kes_list_clear(kes_list_t *rl) {
  if (!rl->elems) return;
  if (rl->free_cb) {
    for (int i = rl->cnt - 1; i >= 0; i--)
      if (rl->elems[i]) rl->free_cb(rl->elems[i]);
  }
  free(rl->elems); /* for a pre-allocated list: the whole block */
  rl->elems = nullptr;
  rl->prealloc = nullptr;
  rl->size = 0;
  rl->cnt = 0;
  rl->flags &= ~KES_LIST_F_SORTED;
}

void kes_list_destroy(kes_list_t *rl) {
  kes_list_clear(rl);
  if (rl->flags & KES_LIST_F_ALLOCATED) free(rl);
}

void kes_list_destroy_free(void *rl) { kes_list_destroy(static_cast<kes_list_t *>(rl)); }

void kes_list_free_cb(kes_list_t *rl, void *ptr) {
  if (rl->free_cb && ptr) rl->free_cb(ptr);
}

void kes_list_dump(const char *what, const kes_list_t *rl) {
  printf("%s: (kes_list_t*)%p cnt %d, size %d, elems %p:\n", what, static_cast<const void *>(rl),
         rl->cnt, rl->size, static_cast<void *>(rl->elems));
  for (int i = 0; i < rl->cnt; i++)
    printf("  #%d: %p at &%p\n", i, rl->elems[i], static_cast<void *>(&rl->elems[i]));
}
