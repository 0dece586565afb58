// The pointer list: growth, gaps, sorted search, removal walks, pre-allocated
// integer lists, deduplication and copies.
#include "kes/keslist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kes/kes_alloc.h"

namespace {

std::vector<std::string> *freed = nullptr;
void RecordFree(void *p) {
  freed->push_back(static_cast<char *>(p));
  free(p);
}

int CmpInt(const void *a, const void *b) {
  return *static_cast<const int *>(a) - *static_cast<const int *>(b);
}

int AlwaysZero(const void *, const void *) { return 0; }

TEST(KesList, GrowthTriplesFromSixteenAndFromInitialSize) {
  kes_list_t rl;
  kes_list_init(&rl, 0, nullptr);
  int x;
  kes_list_add(&rl, &x);
  EXPECT_EQ(rl.size, 16);
  for (int i = 1; i < 17; i++) kes_list_add(&rl, &x);
  EXPECT_EQ(rl.cnt, 17);
  EXPECT_EQ(rl.size, 48);
  kes_list_destroy(&rl);

  kes_list_t *five = kes_list_new(5, nullptr);
  for (int i = 0; i < 6; i++) kes_list_add(five, &x);
  EXPECT_EQ(five->size, 15);
  for (int i = 6; i < 16; i++) kes_list_add(five, &x);
  EXPECT_EQ(five->size, 45);
  kes_list_destroy(five);
}

TEST(KesList, SetBeyondCountLeavesGapsThatEndWalks) {
  kes_list_t rl;
  kes_list_init(&rl, 0, nullptr);
  int x = 7;
  kes_list_set(&rl, 5, &x);
  EXPECT_EQ(rl.size, 6);
  EXPECT_EQ(rl.cnt, 6);
  for (int i = 0; i < 5; i++) EXPECT_EQ(kes_list_elem(&rl, i), nullptr);
  EXPECT_EQ(kes_list_index(&rl, &x, CmpInt), -1);
  EXPECT_EQ(kes_list_find(&rl, &x, CmpInt), nullptr);
  EXPECT_EQ(kes_list_last(&rl), &x);
  kes_list_set(&rl, 2, &x); /* an empty slot below the count may be filled */
  EXPECT_EQ(kes_list_elem(&rl, 2), &x);
  EXPECT_DEATH(kes_list_set(&rl, 2, &x), "assert");
  kes_list_destroy(&rl);
}

TEST(KesList, AddNullOnPointerAndPreallocatedLists) {
  kes_list_t rl;
  kes_list_init(&rl, 4, nullptr);
  EXPECT_EQ(kes_list_add(&rl, nullptr), nullptr) << "a null slot, not whatever the allocation held";
  EXPECT_EQ(rl.cnt, 1);
  EXPECT_EQ(kes_list_elem(&rl, 0), nullptr);
  int x = 1;
  for (int i = 1; i < 20; i++) kes_list_add(&rl, i == 10 ? nullptr : &x); /* grown past 4 and 16 */
  EXPECT_EQ(kes_list_elem(&rl, 10), nullptr);
  kes_list_destroy(&rl);

  kes_list_t pre;
  kes_list_init(&pre, 0, nullptr);
  kes_list_prealloc_elems(&pre, 16, 3, 1);
  void *e0 = kes_list_add(&pre, nullptr);
  void *e1 = kes_list_add(&pre, nullptr);
  EXPECT_EQ(static_cast<char *>(e1) - static_cast<char *>(e0), 16);
  EXPECT_EQ(static_cast<char *>(e0), reinterpret_cast<char *>(pre.elems) + 3 * sizeof(void *));
  EXPECT_DEATH(kes_list_grow(&pre, 1), "assert");
  kes_list_destroy(&pre);
}

TEST(KesList, ClearFreesFromLastToFirst) {
  std::vector<std::string> log;
  freed = &log;
  kes_list_t *rl = kes_list_new(0, RecordFree);
  for (const char *s : {"a", "b", "c"}) kes_list_add(rl, kes_strdup(s));
  kes_list_destroy(rl);
  EXPECT_EQ(log, (std::vector<std::string>{"c", "b", "a"}));
}

TEST(KesList, DeduplicateSortsFreesAndReplacesTheList) {
  std::vector<std::string> log;
  freed = &log;
  kes_list_t *rl = kes_list_new(0, RecordFree);
  for (const char *s : {"b", "a", "b"}) kes_list_add(rl, kes_strdup(s));
  kes_list_deduplicate(&rl, kes_list_cmp_str);
  ASSERT_EQ(rl->cnt, 2);
  EXPECT_STREQ(static_cast<char *>(kes_list_elem(rl, 0)), "a");
  EXPECT_STREQ(static_cast<char *>(kes_list_elem(rl, 1)), "b");
  EXPECT_TRUE(rl->flags & KES_LIST_F_SORTED);
  EXPECT_TRUE(rl->flags & KES_LIST_F_ALLOCATED);
  EXPECT_EQ(log, std::vector<std::string>{"b"});
  kes_list_destroy(rl);
}

TEST(KesList, CompareCountsFirst) {
  int x, y;
  kes_list_t a, b;
  kes_list_init(&a, 0, nullptr);
  kes_list_init(&b, 0, nullptr);
  kes_list_add(&a, &x);
  kes_list_add(&b, &x);
  kes_list_add(&b, &y);
  EXPECT_EQ(kes_list_cmp(&a, &b, AlwaysZero), -1);
  EXPECT_EQ(kes_list_cmp(&b, &a, AlwaysZero), 1);
  kes_list_destroy(&a);
  kes_list_destroy(&b);
}

TEST(KesList, ApplyRemovingEverythingFreesNothing) {
  std::vector<std::string> log;
  freed = &log;
  kes_list_t *rl = kes_list_new(0, RecordFree);
  std::vector<char *> elems;
  for (const char *s : {"a", "b", "c"}) elems.push_back(static_cast<char *>(kes_list_add(rl, kes_strdup(s))));
  int visits = 0;
  kes_list_apply(
      rl, [](void *, void *op) { ++*static_cast<int *>(op); return 0; }, &visits);
  EXPECT_EQ(visits, 3);
  EXPECT_EQ(rl->cnt, 0);
  EXPECT_TRUE(log.empty());
  kes_list_destroy(rl);
  for (char *e : elems) free(e);
}

TEST(KesList, Int32ListBounds) {
  kes_list_t rl;
  kes_list_init(&rl, 0, nullptr);
  kes_list_init_int32(&rl, 4);
  kes_list_set_int32(&rl, 2, 42); /* at the count, below the capacity: extends */
  EXPECT_EQ(rl.cnt, 3);
  EXPECT_EQ(kes_list_get_int32(&rl, 2), 42);
  EXPECT_EQ(kes_list_get_int32(&rl, 0), 0);
  EXPECT_DEATH(kes_list_get_int32(&rl, 3), "assert");
  EXPECT_DEATH(kes_list_set_int32(&rl, 4, 1), "assert");

  kes_list_t *copy = static_cast<kes_list_t *>(kes_list_copy_preallocated(&rl, nullptr));
  EXPECT_EQ(copy->cnt, 3);
  EXPECT_EQ(kes_list_get_int32(copy, 2), 42);
  kes_list_destroy(copy);
  kes_list_set_cnt(&rl, 0);
  EXPECT_EQ(rl.cnt, 0);
  kes_list_destroy(&rl);
}

TEST(KesList, SortedFindAndDuplicates) {
  int v[] = {5, 3, 3, 9, 1};
  kes_list_t rl;
  kes_list_init(&rl, 0, nullptr);
  for (int &i : v) kes_list_add(&rl, &i);
  kes_list_sort(&rl, CmpInt);
  int key = 3;
  int *found = static_cast<int *>(kes_list_find(&rl, &key, CmpInt));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, 3); /* one of the two, not necessarily the first */
  key = 4;
  EXPECT_EQ(kes_list_find(&rl, &key, CmpInt), nullptr);
  EXPECT_EQ(*static_cast<int *>(kes_list_find_duplicate(&rl, CmpInt)), 3);
  EXPECT_EQ(*static_cast<int *>(kes_list_first(&rl)), 1);
  kes_list_add(&rl, &v[0]); /* adding clears the sorted mark */
  EXPECT_FALSE(rl.flags & KES_LIST_F_SORTED);
  kes_list_destroy(&rl);

  kes_list_t never;
  kes_list_init(&never, 0, nullptr);
  kes_list_sort(&never, CmpInt);
  EXPECT_FALSE(never.flags & KES_LIST_F_SORTED);
  EXPECT_DEATH(kes_list_find_duplicate(&never, CmpInt), "assert");
}

TEST(KesList, RemovalsAndPop) {
  int v[] = {1, 2, 1, 3, 1};
  kes_list_t rl;
  kes_list_init(&rl, 0, nullptr);
  for (int &i : v) kes_list_add(&rl, &i);
  int one = 1;
  EXPECT_EQ(kes_list_remove_multi_cmp(&rl, &one, CmpInt), 3);
  EXPECT_EQ(rl.cnt, 2);
  EXPECT_EQ(kes_list_remove(&rl, &v[3]), &v[3]);
  EXPECT_EQ(kes_list_remove(&rl, &v[3]), nullptr);
  EXPECT_EQ(kes_list_pop(&rl), &v[1]);
  EXPECT_EQ(kes_list_pop(&rl), nullptr);
  EXPECT_DEATH(kes_list_remove_elem(&rl, 0), "assert");
  kes_list_destroy(&rl);
}

/* Every removal empties the slot it frees: a null added next reads back as
 * null, not as the pointer that last sat there (callers that fill new slots
 * later rely on that). A pre-allocated list's freed slot takes the removed
 * element's cell, so the next add hands out a cell no other element uses. */
TEST(KesList, RemovalsEmptyTheSlotTheyFree) {
  int v[3] = {1, 2, 3};
  struct {
    const char *name;
    std::function<void(kes_list_t *)> remove;
  } rows[] = {
      {"remove_elem in the middle", [](kes_list_t *l) { kes_list_remove_elem(l, 1); }},
      {"remove_elem of the last", [](kes_list_t *l) { kes_list_remove_elem(l, 2); }},
      {"remove", [&](kes_list_t *l) { EXPECT_EQ(kes_list_remove(l, &v[0]), &v[0]); }},
      {"remove_cmp",
       [&](kes_list_t *l) { EXPECT_EQ(kes_list_remove_cmp(l, &v[1], CmpInt), &v[1]); }},
      {"remove_multi_cmp",
       [&](kes_list_t *l) { EXPECT_EQ(kes_list_remove_multi_cmp(l, &v[2], CmpInt), 1); }},
      {"pop", [&](kes_list_t *l) { EXPECT_EQ(kes_list_pop(l), &v[2]); }},
      {"apply",
       [](kes_list_t *l) {
         kes_list_apply(
             l, [](void *e, void *) { return *static_cast<int *>(e) != 2 ? 1 : 0; }, nullptr);
       }},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    kes_list_t rl;
    kes_list_init(&rl, 4, nullptr);
    for (int &i : v) kes_list_add(&rl, &i);
    r.remove(&rl);
    ASSERT_EQ(rl.cnt, 2);
    EXPECT_EQ(kes_list_add(&rl, nullptr), nullptr);
    EXPECT_EQ(kes_list_elem(&rl, 2), nullptr);
    kes_list_destroy(&rl);
  }

  kes_list_t pre;
  kes_list_init(&pre, 0, nullptr);
  kes_list_prealloc_elems(&pre, 8, 3, 1);
  void *cells[3];
  for (void *&c : cells) c = kes_list_add(&pre, nullptr);
  EXPECT_EQ(kes_list_remove_elem(&pre, 0), cells[0]);
  EXPECT_EQ(kes_list_add(&pre, nullptr), cells[0]) << "the free cell, not one still in use";
  EXPECT_EQ(kes_list_elem(&pre, 0), cells[1]);
  EXPECT_EQ(kes_list_elem(&pre, 1), cells[2]);
  kes_list_destroy(&pre);
}

/* A pre-allocated list's move and copy keep the list's order, which after a
 * removal is no longer the order of its cells. */
TEST(KesList, PreallocatedMoveAndCopyKeepTheListsOrderAfterRemovals) {
  struct {
    const char *name;
    std::vector<int> removed; /* indexes, in turn */
    std::vector<int32_t> added_after;
    std::vector<int32_t> want;
  } rows[] = {
      {"none removed", {}, {}, {10, 20, 30, 40}},
      {"the first", {0}, {}, {20, 30, 40}},
      {"one in the middle", {1}, {}, {10, 30, 40}},
      {"the last", {3}, {}, {10, 20, 30}},
      {"two, then one added into a freed cell", {0, 1}, {50}, {20, 40, 50}},
  };
  const std::vector<std::pair<const char *, std::function<void(kes_list_t *, kes_list_t *)>>> ops = {
      {"move",
       [](kes_list_t *dst, kes_list_t *src) {
         kes_list_move(dst, src);
         EXPECT_EQ(src->cnt, 0);
       }},
      {"copy", kes_list_copy_preallocated0},
  };
  for (const auto &r : rows) {
    for (const auto &[op, run] : ops) {
      SCOPED_TRACE(std::string(r.name) + ", " + op);
      kes_list_t src;
      kes_list_init(&src, 0, nullptr);
      kes_list_init_int32(&src, 4);
      for (int i = 0; i < 4; i++) kes_list_set_int32(&src, i, (i + 1) * 10);
      for (int idx : r.removed) kes_list_remove_elem(&src, idx);
      for (int32_t v : r.added_after) {
        void *cell = kes_list_add(&src, nullptr);
        std::memcpy(cell, &v, sizeof v);
      }
      kes_list_t dst{};
      run(&dst, &src);
      std::vector<int32_t> got;
      for (int i = 0; i < dst.cnt; i++) got.push_back(kes_list_get_int32(&dst, i));
      EXPECT_EQ(got, r.want);
      kes_list_destroy(&dst);
      kes_list_destroy(&src);
    }
  }
}

TEST(KesList, CopyAndMove) {
  kes_list_t *src = kes_list_new(0, free);
  for (const char *s : {"x", "y"}) kes_list_add(src, kes_strdup(s));
  kes_list_t *copy = kes_list_copy(
      src, [](const void *e, void *) -> void * { return kes_strdup(static_cast<const char *>(e)); },
      nullptr);
  EXPECT_EQ(kes_list_cmp(src, copy, kes_list_cmp_str), 0);
  kes_list_t moved;
  kes_list_move(&moved, copy);
  EXPECT_EQ(copy->cnt, 0);
  EXPECT_EQ(moved.cnt, 2);
  EXPECT_DEATH(kes_list_copy_to(src, src, nullptr, nullptr), "assert");
  kes_list_destroy(copy);
  kes_list_destroy(&moved);
  kes_list_destroy(src);
}

}  // namespace
