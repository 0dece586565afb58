// kesmap.cc: the hash map and the AVL tree.
#include "kes/kesmap.h"

#include <cstdlib>
#include <cstring>

#include "kes/kes_alloc.h"
#include "kes/kesstring.h"
#include "ravlin_int.h"

namespace {
constexpr int kes_map_primes[] = {5,    11,   23,    47,    97,    199,    409,    823,
                                  1741, 3469, 6949,  14033, 28411, 57557, 116731, 236897};

kes_map_elem_t *kes_map_find(const kes_map_t *rmap, int bkt, const void *key, uint32_t hash) {
  for (kes_map_elem_t *e = rmap->buckets.p[bkt]; e; e = e->hlink.le_next)
    if (e->hash == hash && !rmap->cmp(key, e->key)) return e;
  return nullptr;
}

void kes_map_elem_destroy(kes_map_t *rmap, kes_map_elem_t *elem) {
  RAVLIN_ASSERT(nullptr, rmap->cnt > 0);
  rmap->cnt--;
  if (rmap->destroy_key) rmap->destroy_key(const_cast<void *>(elem->key));
  if (rmap->destroy_value) rmap->destroy_value(elem->value);
  if (elem->hlink.le_next) elem->hlink.le_next->hlink.le_prev = elem->hlink.le_prev;
  *elem->hlink.le_prev = elem->hlink.le_next;
  if (elem->link.le_next) elem->link.le_next->link.le_prev = elem->link.le_prev;
  *elem->link.le_prev = elem->link.le_next;
  free(elem);
}
}  // namespace

kes_map_buckets_t kes_map_alloc_buckets(size_t expected_cnt) {
  kes_map_buckets_t b;
  if (expected_cnt == 0) {
    b.cnt = 199;
  } else {
    size_t q = expected_cnt / 15;
    b.cnt = kes_map_primes[0];
    for (int prime : kes_map_primes) {
      if (static_cast<size_t>(prime) >= q) break;
      b.cnt = prime;
    }
  }
  b.p = static_cast<kes_map_elem_t **>(kes_calloc(static_cast<size_t>(b.cnt), sizeof(*b.p)));
  return b;
}

void kes_map_init(kes_map_t *rmap, size_t expected_cnt, int (*cmp)(const void *, const void *),
                  unsigned int (*hash)(const void *), void (*destroy_key)(void *),
                  void (*destroy_value)(void *)) {
  memset(rmap, 0, sizeof(*rmap));
  rmap->buckets = kes_map_alloc_buckets(expected_cnt);
  rmap->cmp = cmp;
  rmap->hash = hash;
  rmap->destroy_key = destroy_key;
  rmap->destroy_value = destroy_value;
}

kes_map_elem_t *kes_map_set(kes_map_t *rmap, void *key, void *value) {
  uint32_t hash = rmap->hash(key);
  int bkt = static_cast<int>(hash % static_cast<unsigned>(rmap->buckets.cnt));
  kes_map_elem_t *elem = kes_map_find(rmap, bkt, key, hash);
  if (elem) {
    if (rmap->destroy_value && elem->value) rmap->destroy_value(elem->value);
    /* The entry keeps the key it was created with. */
    if (rmap->destroy_key) rmap->destroy_key(key);
    elem->value = value;
    return elem;
  }
  elem = static_cast<kes_map_elem_t *>(kes_calloc(1, sizeof(*elem)));
  elem->hash = hash;
  elem->key = key;
  elem->value = value;
  kes_map_elem_t **head = &rmap->buckets.p[bkt];
  elem->hlink.le_next = *head;
  if (*head) (*head)->hlink.le_prev = &elem->hlink.le_next;
  *head = elem;
  elem->hlink.le_prev = head;
  elem->link.le_next = rmap->list;
  if (rmap->list) rmap->list->link.le_prev = &elem->link.le_next;
  rmap->list = elem;
  elem->link.le_prev = &rmap->list;
  rmap->cnt++;
  return elem;
}

void *kes_map_get(const kes_map_t *rmap, const void *key) {
  uint32_t hash = rmap->hash(key);
  int bkt = static_cast<int>(hash % static_cast<unsigned>(rmap->buckets.cnt));
  kes_map_elem_t *elem = kes_map_find(rmap, bkt, key, hash);
  return elem ? elem->value : nullptr;
}

void kes_map_delete(kes_map_t *rmap, const void *key) {
  uint32_t hash = rmap->hash(key);
  int bkt = static_cast<int>(hash % static_cast<unsigned>(rmap->buckets.cnt));
  kes_map_elem_t *elem = kes_map_find(rmap, bkt, key, hash);
  if (elem) kes_map_elem_destroy(rmap, elem);
}

void kes_map_copy(kes_map_t *dst, const kes_map_t *src, void *(*key_copy)(const void *),
                  void *(*value_copy)(const void *)) {
  for (const kes_map_elem_t *e = src->list; e; e = e->link.le_next) {
    void *value = value_copy ? value_copy(e->value) : e->value;
    void *key = key_copy ? key_copy(e->key) : const_cast<void *>(e->key);
    kes_map_set(dst, key, value);
  }
}

void kes_map_clear(kes_map_t *rmap) {
  while (rmap->list) kes_map_elem_destroy(rmap, rmap->list);
}

void kes_map_destroy(kes_map_t *rmap) {
  kes_map_clear(rmap);
  free(rmap->buckets.p);
  rmap->buckets.p = nullptr;
  rmap->buckets.cnt = 0;
}

int kes_map_str_cmp(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

unsigned int kes_map_str_hash(const void *key) {
  return kes_string_hash(static_cast<const char *>(key), -1);
}

unsigned int kes_bytes_hash(const void *bytes, size_t len) {
  const auto *p = static_cast<const unsigned char *>(bytes);
  uint32_t h = 5381;
  for (size_t i = 0; i < len; i++) h = h * 33 + p[i];
  return h;
}

/* AVL tree */

namespace {
inline int kes_avl_height(const kes_avl_node_t *n) { return n ? n->ran_height : 0; }

kes_avl_node_t *kes_avl_balance_node(kes_avl_node_t *ran);

kes_avl_node_t *kes_avl_rotate(kes_avl_node_t *ran, int dir) {
  /* dir 0 rotates left (the right child rises), 1 rotates right. */
  kes_avl_node_t *n = ran->ran_p[dir == 0 ? 1 : 0];
  ran->ran_p[dir == 0 ? 1 : 0] = n->ran_p[dir];
  n->ran_p[dir] = kes_avl_balance_node(ran);
  return kes_avl_balance_node(n);
}

int kes_avl_balance(const kes_avl_node_t *ran) {
  return kes_avl_height(ran->kes_avl_left) - kes_avl_height(ran->kes_avl_right);
}

kes_avl_node_t *kes_avl_balance_node(kes_avl_node_t *ran) {
  int d = kes_avl_balance(ran);
  if (d < -1) {
    if (kes_avl_balance(ran->kes_avl_right) > 0)
      ran->kes_avl_right = kes_avl_rotate(ran->kes_avl_right, 1);
    return kes_avl_rotate(ran, 0);
  }
  if (d > 1) {
    if (kes_avl_balance(ran->kes_avl_left) < 0)
      ran->kes_avl_left = kes_avl_rotate(ran->kes_avl_left, 0);
    return kes_avl_rotate(ran, 1);
  }
  int hl = kes_avl_height(ran->kes_avl_left), hr = kes_avl_height(ran->kes_avl_right);
  ran->ran_height = (hl > hr ? hl : hr) + 1;
  return ran;
}

/* Hangs `right` at the end of the right spine of `node`, rebalancing on the way back. */
kes_avl_node_t *kes_avl_move(kes_avl_node_t *node, kes_avl_node_t *right) {
  if (!node) return right;
  node->kes_avl_right = kes_avl_move(node->kes_avl_right, right);
  return kes_avl_balance_node(node);
}
}  // namespace

kes_avl_t *kes_avl_init(kes_avl_t *ravl, int (*cmp)(const void *, const void *), int flags) {
  if (!ravl) {
    ravl = static_cast<kes_avl_t *>(kes_malloc(sizeof(*ravl)));
    flags |= KES_AVL_F_OWNER;
  }
  memset(ravl, 0, sizeof(*ravl));
  ravl->ravl_flags = flags;
  ravl->ravl_cmp = cmp;
  if (flags & KES_AVL_F_LOCKS) pthread_rwlock_init(&ravl->ravl_rwlock, nullptr);
  return ravl;
}

void kes_avl_destroy(kes_avl_t *ravl) {
  if (ravl->ravl_flags & KES_AVL_F_LOCKS) pthread_rwlock_destroy(&ravl->ravl_rwlock);
  if (ravl->ravl_flags & KES_AVL_F_OWNER) free(ravl);
}

kes_avl_node_t *kes_avl_insert_node(kes_avl_t *ravl, kes_avl_node_t *parent, kes_avl_node_t *ran,
                                    kes_avl_node_t **existing) {
  if (!parent) return ran;
  int c = ravl->ravl_cmp(ran->ran_elm, parent->ran_elm);
  if (c == 0) {
    /* The new node takes the old one's place. */
    ran->ran_p[0] = parent->ran_p[0];
    ran->ran_p[1] = parent->ran_p[1];
    ran->ran_height = parent->ran_height;
    *existing = parent;
    return ran;
  }
  int dir = c < 0 ? 0 : 1;
  parent->ran_p[dir] = kes_avl_insert_node(ravl, parent->ran_p[dir], ran, existing);
  return kes_avl_balance_node(parent);
}

kes_avl_node_t *kes_avl_remove_elm0(kes_avl_t *ravl, kes_avl_node_t *parent, const void *elm) {
  if (!parent) return nullptr;
  int c = ravl->ravl_cmp(elm, parent->ran_elm);
  if (c == 0) {
    kes_avl_node_t *tmp;
    if (parent->kes_avl_left) {
      tmp = kes_avl_move(parent->kes_avl_left, parent->kes_avl_right);
    } else {
      tmp = parent->kes_avl_right;
    }
    parent->ran_p[0] = parent->ran_p[1] = nullptr;
    return tmp;
  }
  int dir = c < 0 ? 0 : 1;
  parent->ran_p[dir] = kes_avl_remove_elm0(ravl, parent->ran_p[dir], elm);
  return kes_avl_balance_node(parent);
}

kes_avl_node_t *kes_avl_find_node(const kes_avl_t *ravl, const kes_avl_node_t *begin,
                                  const void *elm) {
  const kes_avl_node_t *n = begin;
  while (n) {
    int c = ravl->ravl_cmp(elm, n->ran_elm);
    if (c == 0) return const_cast<kes_avl_node_t *>(n);
    n = n->ran_p[c < 0 ? 0 : 1];
  }
  return nullptr;
}
