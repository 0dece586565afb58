// keslist.h: the library's ordered pointer list. Not locked: the owner
// serialises access.
#ifndef KESLIST_H
#define KESLIST_H

#include <cstddef>
#include <cstdint>

inline constexpr int KES_LIST_F_ALLOCATED = 0x1; /* record made by kes_list_new */
inline constexpr int KES_LIST_F_SORTED = 0x2;
inline constexpr int KES_LIST_F_FIXED_SIZE = 0x4; /* pre-allocated elements */

typedef struct kes_list_s {
  int32_t size; /* slots allocated */
  int32_t cnt;  /* slots in use */
  void **elems;
  void (*free_cb)(void *);
  int32_t flags;
  int32_t elemsize;
  void *prealloc;
} kes_list_t;

typedef int (*kes_list_cmp_t)(const void *a, const void *b);

kes_list_t *kes_list_init(kes_list_t *rl, int initial_size, void (*free_cb)(void *));
kes_list_t *kes_list_new(int initial_size, void (*free_cb)(void *));
void kes_list_grow(kes_list_t *rl, size_t n);
void kes_list_prealloc_elems(kes_list_t *rl, size_t elemsize, size_t cnt, int memzero);
kes_list_t *kes_list_init_int32(kes_list_t *rl, int max);
void kes_list_set_cnt(kes_list_t *rl, size_t cnt);
kes_list_t *kes_list_init_copy(kes_list_t *dst, const kes_list_t *src);

void *kes_list_add(kes_list_t *rl, void *elem);
void kes_list_set(kes_list_t *rl, int idx, void *elem);
void *kes_list_elem(const kes_list_t *rl, int idx);
inline void *kes_list_first(const kes_list_t *rl) { return rl->cnt > 0 ? rl->elems[0] : nullptr; }
inline void *kes_list_last(const kes_list_t *rl) {
  return rl->cnt > 0 ? rl->elems[rl->cnt - 1] : nullptr;
}
inline int kes_list_cnt(const kes_list_t *rl) { return rl->cnt; }
inline int kes_list_empty(const kes_list_t *rl) { return rl->cnt == 0; }
void kes_list_set_int32(kes_list_t *rl, int idx, int32_t value);
int32_t kes_list_get_int32(const kes_list_t *rl, int idx);

void *kes_list_remove_elem(kes_list_t *rl, int idx);
void *kes_list_remove(kes_list_t *rl, void *match_elem);
void *kes_list_remove_cmp(kes_list_t *rl, void *match_elem, kes_list_cmp_t cmp);
int kes_list_remove_multi_cmp(kes_list_t *rl, void *match_elem, kes_list_cmp_t cmp);
void *kes_list_pop(kes_list_t *rl);
void kes_list_apply(kes_list_t *rl, int (*cb)(void *elem, void *opaque), void *opaque);

void kes_list_sort(kes_list_t *rl, kes_list_cmp_t cmp);
void *kes_list_find(const kes_list_t *rl, const void *match, kes_list_cmp_t cmp);
int kes_list_index(const kes_list_t *rl, const void *match, kes_list_cmp_t cmp);
void *kes_list_find_duplicate(const kes_list_t *rl, kes_list_cmp_t cmp);
void kes_list_deduplicate(kes_list_t **rlp, kes_list_cmp_t cmp);
int kes_list_cmp(const kes_list_t *a, const kes_list_t *b, kes_list_cmp_t cmp);
int kes_list_cmp_ptr(const void *a, const void *b);
int kes_list_cmp_str(const void *a, const void *b);

void kes_list_copy_to(kes_list_t *dst, const kes_list_t *src, void *(*copy_cb)(const void *, void *),
                      void *opaque);
kes_list_t *kes_list_copy(const kes_list_t *src, void *(*copy_cb)(const void *, void *),
                          void *opaque);
void kes_list_copy_preallocated0(kes_list_t *dst, const kes_list_t *src);
void *kes_list_copy_preallocated(const void *src, void *opaque);
void kes_list_move(kes_list_t *dst, kes_list_t *src);

void kes_list_clear(kes_list_t *rl);
void kes_list_destroy(kes_list_t *rl);
void kes_list_destroy_free(void *rl);
void kes_list_free_cb(kes_list_t *rl, void *ptr);
void kes_list_dump(const char *what, const kes_list_t *rl);

/* The library's walk: from index 0 while an element is found. */
#define KES_LIST_FOREACH(elem, list, idx) \
  for ((idx) = 0; ((elem) = static_cast<decltype(elem)>(kes_list_elem((list), (idx)))); (idx)++)

#endif /* KESLIST_H */
