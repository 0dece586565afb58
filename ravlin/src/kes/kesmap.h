// kesmap.h: the chained hash map (no rehashing, no lock) and the intrusive
// AVL tree with its optional read-write lock.
#ifndef KESMAP_H
#define KESMAP_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>

typedef struct kes_map_elem_s {
  struct {
    struct kes_map_elem_s *le_next;
    struct kes_map_elem_s **le_prev;
  } hlink; /* bucket chain */
  struct {
    struct kes_map_elem_s *le_next;
    struct kes_map_elem_s **le_prev;
  } link; /* iteration list */
  uint32_t hash;
  const void *key;
  void *value;
} kes_map_elem_t;

typedef struct kes_map_buckets_s {
  kes_map_elem_t **p;
  int cnt;
} kes_map_buckets_t;

typedef struct kes_map_s {
  kes_map_buckets_t buckets;
  int cnt;
  kes_map_elem_t *list;
  int (*cmp)(const void *a, const void *b);
  unsigned int (*hash)(const void *key);
  void (*destroy_key)(void *key);
  void (*destroy_value)(void *value);
} kes_map_t;

kes_map_buckets_t kes_map_alloc_buckets(size_t expected_cnt);
void kes_map_init(kes_map_t *rmap, size_t expected_cnt, int (*cmp)(const void *, const void *),
                  unsigned int (*hash)(const void *), void (*destroy_key)(void *),
                  void (*destroy_value)(void *));
kes_map_elem_t *kes_map_set(kes_map_t *rmap, void *key, void *value);
void *kes_map_get(const kes_map_t *rmap, const void *key);
void kes_map_delete(kes_map_t *rmap, const void *key);
inline int kes_map_cnt(const kes_map_t *rmap) { return rmap->cnt; }
inline bool kes_map_is_empty(const kes_map_t *rmap) { return rmap->cnt == 0; }
inline void kes_map_iter_begin(const kes_map_t *rmap, const kes_map_elem_t **elem) {
  *elem = rmap->list;
}
inline void kes_map_iter_next(const kes_map_elem_t **elem) { *elem = (*elem)->link.le_next; }
void kes_map_copy(kes_map_t *dst, const kes_map_t *src, void *(*key_copy)(const void *),
                  void *(*value_copy)(const void *));
void kes_map_clear(kes_map_t *rmap);
void kes_map_destroy(kes_map_t *rmap);

int kes_map_str_cmp(const void *a, const void *b);
unsigned int kes_map_str_hash(const void *key);
unsigned int kes_bytes_hash(const void *bytes, size_t len);

/* AVL tree */

typedef struct kes_avl_node_s {
  struct kes_avl_node_s *ran_p[2]; /* left, right */
  int ran_height;
  void *ran_elm;
} kes_avl_node_t;

#define kes_avl_left ran_p[0]
#define kes_avl_right ran_p[1]

inline constexpr int KES_AVL_F_LOCKS = 0x1;
inline constexpr int KES_AVL_F_OWNER = 0x2;

typedef struct kes_avl_s {
  kes_avl_node_t *ravl_root;
  int (*ravl_cmp)(const void *a, const void *b);
  int ravl_flags;
  pthread_rwlock_t ravl_rwlock;
} kes_avl_t;

kes_avl_t *kes_avl_init(kes_avl_t *ravl, int (*cmp)(const void *, const void *), int flags);
void kes_avl_destroy(kes_avl_t *ravl);
kes_avl_node_t *kes_avl_insert_node(kes_avl_t *ravl, kes_avl_node_t *parent, kes_avl_node_t *ran,
                                    kes_avl_node_t **existing);
kes_avl_node_t *kes_avl_remove_elm0(kes_avl_t *ravl, kes_avl_node_t *parent, const void *elm);
kes_avl_node_t *kes_avl_find_node(const kes_avl_t *ravl, const kes_avl_node_t *begin,
                                  const void *elm);

/* Inserts elm (whose embedded node is ran); returns the element it replaced, or NULL. */
inline void *kes_avl_insert(kes_avl_t *ravl, void *elm, kes_avl_node_t *ran) {
  kes_avl_node_t *existing = nullptr;
  ran->ran_p[0] = ran->ran_p[1] = nullptr;
  ran->ran_height = 0;
  ran->ran_elm = elm;
  if (ravl->ravl_flags & KES_AVL_F_LOCKS) pthread_rwlock_wrlock(&ravl->ravl_rwlock);
  ravl->ravl_root = kes_avl_insert_node(ravl, ravl->ravl_root, ran, &existing);
  if (ravl->ravl_flags & KES_AVL_F_LOCKS) pthread_rwlock_unlock(&ravl->ravl_rwlock);
  return existing ? existing->ran_elm : nullptr;
}

inline void kes_avl_remove(kes_avl_t *ravl, const void *elm) {
  if (ravl->ravl_flags & KES_AVL_F_LOCKS) pthread_rwlock_wrlock(&ravl->ravl_rwlock);
  ravl->ravl_root = kes_avl_remove_elm0(ravl, ravl->ravl_root, elm);
  if (ravl->ravl_flags & KES_AVL_F_LOCKS) pthread_rwlock_unlock(&ravl->ravl_rwlock);
}

inline void *kes_avl_find(kes_avl_t *ravl, const void *elm) {
  if (ravl->ravl_flags & KES_AVL_F_LOCKS) pthread_rwlock_rdlock(&ravl->ravl_rwlock);
  const kes_avl_node_t *node = kes_avl_find_node(ravl, ravl->ravl_root, elm);
  void *found = node ? node->ran_elm : nullptr;
  if (ravl->ravl_flags & KES_AVL_F_LOCKS) pthread_rwlock_unlock(&ravl->ravl_rwlock);
  return found;
}

#endif /* KESMAP_H */
