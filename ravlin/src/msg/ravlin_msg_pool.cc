// The memory of produced messages: cells of a few sizes, kept in a cache of
// each thread and a process-wide depot instead of going back to the general
// allocator one by one. A producer makes and destroys a message per record,
// mostly in long runs on one thread (the produce calls make them, the
// delivery reports destroy them there too), which the thread cache serves
// without a lock. A thread that destroys messages of a size it never made
// (a broker thread failing or dropping them, a background thread serving
// their reports) keeps none: what it destroyed goes to the depot at the end
// of each run (ravlin_msg_mem_flush), and the making threads take it back
// from there in chains, one lock per chain.
#include <pthread.h>

#include <cstdint>
#include <mutex>

#include "kes/kes_alloc.h"
#include "msg/ravlin_msg.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

/* Cell sizes; a larger message is a plain allocation. */
constexpr size_t kSizes[] = {256, 320, 384, 448, 512, 640, 768, 896, 1024, 1280, 1536, 1792, 2048, 2560, 3072, 3584, 4096};
constexpr int kClasses = static_cast<int>(sizeof kSizes / sizeof kSizes[0]);
static_assert(kClasses < (RAVLIN_MSG_F_POOL_MASK >> RAVLIN_MSG_F_POOL_SHIFT), "the class fits the flag bits");

/* Bytes of one class moved from a thread to the depot at once, a making
 * thread's cache limit and the depot's limit. */
constexpr size_t kChainBytes = 64 * 1024;
constexpr size_t kLocalBytes = 4 * kChainBytes;
constexpr size_t kDepotBytes = 16 * 1024 * 1024;

constexpr int chain_cells(int cls) { return static_cast<int>(kChainBytes / kSizes[cls]); }

/* A free cell: the link inside its chain and, on the head of a chain in the
 * depot, the link to the next chain and the chain's length. */
struct Cell {
  Cell *next;
  Cell *next_chain;
  int cnt;
};

/* Under AddressSanitizer a free cell is poisoned but for its links, so that
 * a message used after its destruction is still found. */
void poison(Cell *c, int cls) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<char *>(c) + sizeof(Cell), kSizes[cls] - sizeof(Cell));
#else
  (void)c, (void)cls;
#endif
}
void unpoison(Cell *c, int cls) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(c, kSizes[cls]);
#else
  (void)c, (void)cls;
#endif
}

struct Depot {
  std::mutex lock;
  Cell *chains[kClasses] = {};
  size_t bytes[kClasses] = {};
};

Depot &depot() {
  static Depot *d = new Depot(); /* never destroyed: threads may end after the statics */
  return *d;
}

/* The class of each size in 64-byte steps: the smallest cell that holds it. */
struct ClassTable {
  int8_t of[kSizes[kClasses - 1] / 64 + 1];
  constexpr ClassTable() : of() {
    for (size_t step = 0; step < sizeof of; step++) {
      int cls = 0;
      while (kSizes[cls] < step * 64) cls++;
      of[step] = static_cast<int8_t>(cls);
    }
  }
};
constexpr ClassTable kClassOf;

int class_of(size_t size) {
  if (size > kSizes[kClasses - 1]) return -1;
  return kClassOf.of[(size + 63) / 64];
}

void free_chain(int cls, Cell *c) {
  while (c) {
    Cell *next = c->next;
    unpoison(c, cls);
    std::free(c);
    c = next;
  }
}

/* A chain of cnt cells (linked by next) into the depot, or back to the
 * allocator when the depot holds enough. */
void depot_put(int cls, Cell *chain, int cnt) {
  Depot &d = depot();
  size_t bytes = static_cast<size_t>(cnt) * kSizes[cls];
  {
    std::lock_guard lk(d.lock);
    if (d.bytes[cls] + bytes <= kDepotBytes) {
      chain->next_chain = d.chains[cls];
      chain->cnt = cnt;
      d.chains[cls] = chain;
      d.bytes[cls] += bytes;
      return;
    }
  }
  free_chain(cls, chain);
}

/* A chain from the depot (*cnt its length), or nullptr. */
Cell *depot_take(int cls, int *cnt) {
  Depot &d = depot();
  std::lock_guard lk(d.lock);
  Cell *chain = d.chains[cls];
  if (!chain) return nullptr;
  d.chains[cls] = chain->next_chain;
  *cnt = chain->cnt;
  d.bytes[cls] -= static_cast<size_t>(chain->cnt) * kSizes[cls];
  return chain;
}

struct ThreadCache {
  Cell *head[kClasses] = {};
  int cnt[kClasses] = {};
  bool makes[kClasses] = {}; /* this thread made cells of the class */
  bool dirty = false;        /* cells of a class it never made wait here */

  /* The thread ends: every cell to the depot. */
  void release() {
    for (int cls = 0; cls < kClasses; cls++) {
      if (head[cls]) depot_put(cls, head[cls], cnt[cls]);
      head[cls] = nullptr;
      cnt[cls] = 0;
    }
  }

  /* The first n cells of the class into the depot. */
  void put_chain(int cls, int n) {
    Cell *chain = head[cls], *last = chain;
    for (int i = 1; i < n; i++) last = last->next;
    head[cls] = last->next;
    last->next = nullptr;
    cnt[cls] -= n;
    depot_put(cls, chain, n);
  }
};

/* The thread's cache: a plain pointer (no initialisation check on each use),
 * made on the thread's first message and given back by a thread-specific
 * key's destructor when the thread ends; then it points at kGone and later
 * cells of that thread go straight to the allocator. */
thread_local ThreadCache *t_cache = nullptr;
ThreadCache *const kGone = reinterpret_cast<ThreadCache *>(1);

pthread_key_t cache_key() {
  static pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, [](void *p) {
      auto *tc = static_cast<ThreadCache *>(p);
      tc->release();
      delete tc;
      t_cache = kGone;
    });
    return k;
  }();
  return key;
}

/* The thread's cache, made on first use; nullptr once the thread is ending. */
ThreadCache *thread_cache() {
  ThreadCache *tc = t_cache;
  if (tc) [[likely]]
    return tc == kGone ? nullptr : tc;
  tc = new ThreadCache();
  t_cache = tc;
  pthread_setspecific(cache_key(), tc);
  return tc;
}

}  // namespace

void *ravlin_msg_mem_alloc(size_t size, int *flags) {
  int cls = class_of(size);
  if (cls < 0) return kes_malloc(size);
  *flags |= (cls + 1) << RAVLIN_MSG_F_POOL_SHIFT;
  ThreadCache *tcp = thread_cache();
  if (!tcp) return kes_malloc(kSizes[cls]);
  ThreadCache &tc = *tcp;
  tc.makes[cls] = true;
  Cell *c = tc.head[cls];
  if (!c && (c = depot_take(cls, &tc.cnt[cls]))) tc.head[cls] = c;
  if (!c) return kes_malloc(kSizes[cls]);
  tc.head[cls] = c->next;
  tc.cnt[cls]--;
  unpoison(c, cls);
#if !defined(__SANITIZE_ADDRESS__)
  // The next cell is written by the next call: its lines are asked for now,
  // for writing, so that the stores then need not wait for them.
  if (Cell *n = tc.head[cls]) {
    const char *np = reinterpret_cast<const char *>(n);
    __builtin_prefetch(np, 1, 3);
    __builtin_prefetch(np + 64, 1, 3);
    __builtin_prefetch(np + 128, 1, 3);
    __builtin_prefetch(np + 192, 1, 3);
    for (size_t off = 256; off < size; off += 64) __builtin_prefetch(np + off, 1, 3);
  }
#endif
  return c;
}

void ravlin_msg_mem_free(void *p, int flags) {
  int cls = ((flags & RAVLIN_MSG_F_POOL_MASK) >> RAVLIN_MSG_F_POOL_SHIFT) - 1;
  ThreadCache *tcp = cls < 0 ? nullptr : thread_cache();
  if (!tcp) {
    std::free(p);
    return;
  }
  ThreadCache &tc = *tcp;
  auto *c = static_cast<Cell *>(p);
  poison(c, cls);
  c->next = tc.head[cls];
  tc.head[cls] = c;
  tc.cnt[cls]++;
  if (!tc.makes[cls]) {
    tc.dirty = true;
    if (tc.cnt[cls] >= chain_cells(cls)) tc.put_chain(cls, tc.cnt[cls]);
  } else if (static_cast<size_t>(tc.cnt[cls]) * kSizes[cls] > kLocalBytes) {
    tc.put_chain(cls, chain_cells(cls));
  }
}

void ravlin_msg_mem_flush(void) {
  ThreadCache *tcp = t_cache;
  if (!tcp || tcp == kGone || !tcp->dirty) return;
  ThreadCache &tc = *tcp;
  tc.dirty = false;
  for (int cls = 0; cls < kClasses; cls++)
    if (!tc.makes[cls] && tc.cnt[cls] > 0) tc.put_chain(cls, tc.cnt[cls]);
}
