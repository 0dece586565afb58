// The hash map (bucket sizing, ownership on replace, iteration order) and the
// AVL tree (replacement in place, balance under ascending inserts, removal).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kes/kes_alloc.h"
#include "kes/kesmap.h"
#include "kes/kesstring.h"

namespace {

TEST(KesMap, BucketCounts) {
  struct Case {
    size_t expected;
    int buckets;
  } cases[] = {{0, 199}, {75, 5}, {100, 5}, {180, 11}, {1000, 47}, {3000, 199}, {5000000, 236897}};
  for (const auto &c : cases) {
    kes_map_buckets_t b = kes_map_alloc_buckets(c.expected);
    EXPECT_EQ(b.cnt, c.buckets) << c.expected;
    free(b.p);
  }
}

std::vector<std::string> *map_freed = nullptr;
void RecordMapFree(void *p) {
  map_freed->push_back(static_cast<char *>(p));
  free(p);
}

TEST(KesMap, ReplaceFreesPassedKeyAndOldValue) {
  std::vector<std::string> log;
  map_freed = &log;
  kes_map_t map;
  kes_map_init(&map, 0, kes_map_str_cmp, kes_map_str_hash, RecordMapFree, RecordMapFree);
  char *key1 = kes_strdup("k");
  kes_map_set(&map, key1, kes_strdup("v1"));
  kes_map_elem_t *e = kes_map_set(&map, kes_strdup("k"), kes_strdup("v2"));
  EXPECT_EQ(e->key, key1);
  EXPECT_EQ(kes_map_cnt(&map), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"v1", "k"}));
  EXPECT_STREQ(static_cast<char *>(kes_map_get(&map, "k")), "v2");
  log.clear();
  kes_map_delete(&map, "k");
  kes_map_delete(&map, "absent");
  EXPECT_EQ(log, (std::vector<std::string>{"k", "v2"}));
  EXPECT_TRUE(kes_map_is_empty(&map));
  kes_map_destroy(&map);
}

TEST(KesMap, NullValueCountsButReadsAsAbsent) {
  kes_map_t map;
  kes_map_init(&map, 10, kes_map_str_cmp, kes_map_str_hash, nullptr, nullptr);
  kes_map_set(&map, const_cast<char *>("a"), nullptr);
  EXPECT_EQ(kes_map_get(&map, "a"), nullptr);
  EXPECT_EQ(kes_map_cnt(&map), 1);
  kes_map_destroy(&map);
}

std::vector<std::string> Keys(const kes_map_t *map) {
  std::vector<std::string> keys;
  const kes_map_elem_t *e;
  for (kes_map_iter_begin(map, &e); e; kes_map_iter_next(&e))
    keys.emplace_back(static_cast<const char *>(e->key));
  return keys;
}

TEST(KesMap, IterationIsNewestFirstAndCopyReverses) {
  kes_map_t map, copy;
  kes_map_init(&map, 0, kes_map_str_cmp, kes_map_str_hash, nullptr, nullptr);
  for (const char *k : {"a", "b", "c"}) kes_map_set(&map, const_cast<char *>(k), nullptr);
  kes_map_set(&map, const_cast<char *>("a"), nullptr); /* replacing does not move it */
  EXPECT_EQ(Keys(&map), (std::vector<std::string>{"c", "b", "a"}));
  kes_map_init(&copy, 0, kes_map_str_cmp, kes_map_str_hash, nullptr, nullptr);
  kes_map_copy(&copy, &map, nullptr, nullptr);
  EXPECT_EQ(Keys(&copy), (std::vector<std::string>{"a", "b", "c"}));
  kes_map_destroy(&copy);
  kes_map_destroy(&map);
}

TEST(KesMap, Hashes) {
  EXPECT_EQ(kes_map_str_hash(""), 5381u);
  EXPECT_EQ(kes_bytes_hash("", 0), 5381u);
  const char ff[] = "\xff";
  EXPECT_EQ(kes_map_str_hash(ff), 5381u * 33 - 1);
  EXPECT_EQ(kes_bytes_hash(ff, 1), 5381u * 33 + 255);
}

struct Item {
  int v;
  kes_avl_node_t node;
};

int CmpItem(const void *a, const void *b) {
  return static_cast<const Item *>(a)->v - static_cast<const Item *>(b)->v;
}

int Height(const kes_avl_node_t *n) { return n ? n->ran_height : 0; }

void WalkAvl(const kes_avl_node_t *n, std::vector<int> *out) {
  if (!n) return;
  WalkAvl(n->kes_avl_left, out);
  out->push_back(static_cast<Item *>(n->ran_elm)->v);
  WalkAvl(n->kes_avl_right, out);
}

bool Balanced(const kes_avl_node_t *n) {
  if (!n) return true;
  int d = Height(n->kes_avl_left) - Height(n->kes_avl_right);
  return d >= -1 && d <= 1 && Balanced(n->kes_avl_left) && Balanced(n->kes_avl_right);
}

TEST(KesAvl, AscendingInsertsStayBalancedAndRemovalKeepsOrder) {
  kes_avl_t *avl = kes_avl_init(nullptr, CmpItem, KES_AVL_F_LOCKS);
  std::vector<Item> items(1000);
  for (int i = 0; i < 1000; i++) {
    items[i].v = i + 1;
    EXPECT_EQ(kes_avl_insert(avl, &items[i], &items[i].node), nullptr);
  }
  EXPECT_TRUE(Balanced(avl->ravl_root));
  EXPECT_LE(Height(avl->ravl_root), 15);
  for (int i = 1; i <= 1000; i++) {
    Item key{i, {}};
    EXPECT_EQ(kes_avl_find(avl, &key), &items[i - 1]);
  }
  for (int i = 2; i <= 1000; i += 2) {
    Item key{i, {}};
    kes_avl_remove(avl, &key);
  }
  EXPECT_TRUE(Balanced(avl->ravl_root));
  std::vector<int> walk, odd;
  WalkAvl(avl->ravl_root, &walk);
  for (int i = 1; i <= 1000; i += 2) odd.push_back(i);
  EXPECT_EQ(walk, odd);
  Item absent{2, {}};
  EXPECT_EQ(kes_avl_find(avl, &absent), nullptr);
  kes_avl_remove(avl, &absent);
  walk.clear();
  WalkAvl(avl->ravl_root, &walk);
  EXPECT_EQ(walk.size(), 500u);
  kes_avl_destroy(avl);
}

TEST(KesAvl, EqualInsertTakesTheOldPlace) {
  kes_avl_t avl;
  kes_avl_init(&avl, CmpItem, 0);
  Item empty_key{1, {}};
  EXPECT_EQ(kes_avl_find(&avl, &empty_key), nullptr);
  std::vector<Item> items(7);
  for (int i = 0; i < 7; i++) {
    items[i].v = i;
    kes_avl_insert(&avl, &items[i], &items[i].node);
  }
  kes_avl_node_t *old = avl.ravl_root;
  Item repl{static_cast<Item *>(old->ran_elm)->v, {}};
  kes_avl_node_t *left = old->kes_avl_left, *right = old->kes_avl_right;
  int height = old->ran_height;
  EXPECT_EQ(kes_avl_insert(&avl, &repl, &repl.node), old->ran_elm);
  EXPECT_EQ(avl.ravl_root, &repl.node);
  EXPECT_EQ(repl.node.kes_avl_left, left);
  EXPECT_EQ(repl.node.kes_avl_right, right);
  EXPECT_EQ(repl.node.ran_height, height);
  kes_avl_destroy(&avl);
}

}  // namespace

namespace {

// A tree with its lock is read and written from several threads at once.
TEST(KesAvl, LockedTreeServesConcurrentReadersAndWriters) {
  kes_avl_t *avl = kes_avl_init(nullptr, CmpItem, KES_AVL_F_LOCKS);
  constexpr int kPerThread = 500;
  std::vector<Item> items(4 * kPerThread);
  for (size_t i = 0; i < items.size(); i++) items[i].v = static_cast<int>(i);
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        Item &it = items[t * kPerThread + i];
        kes_avl_insert(avl, &it, &it.node);
        Item key{it.v, {}};
        if (kes_avl_find(avl, &key) == &it) found++;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(found.load(), 4 * kPerThread);
  EXPECT_TRUE(Balanced(avl->ravl_root));
  kes_avl_destroy(avl);
}

}  // namespace
