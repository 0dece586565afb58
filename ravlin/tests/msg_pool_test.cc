// The memory cells of produced messages (msg/ravlin_msg_pool.cc): whatever
// thread destroys a message, its cell comes back to the threads that make
// messages, so a producer's memory stays flat round after round; a thread's
// cells outlive the thread.
#include <malloc.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "msg/ravlin_msg.h"

#if defined(OSTREL_UNDER_SANITIZER) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define POOL_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define POOL_SANITIZER_HEAP 1
#endif
#endif
#ifdef POOL_SANITIZER_HEAP
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

/* Bytes held on the heap now (the sanitizer allocator's count, or glibc's). */
int64_t HeapBytesNow() {
#ifdef POOL_SANITIZER_HEAP
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
#endif
}

struct MadeCell {
  void *p;
  int flags;
};

/* n cells of size bytes, each written whole. */
std::vector<MadeCell> MakeCells(size_t size, int n) {
  std::vector<MadeCell> cells;
  for (int i = 0; i < n; i++) {
    int flags = 0;
    void *p = ravlin_msg_mem_alloc(size, &flags);
    std::memset(p, 0x5a, size);
    cells.push_back({p, flags});
  }
  return cells;
}

void DestroyCells(const std::vector<MadeCell> &cells) {
  for (const MadeCell &c : cells) ravlin_msg_mem_free(c.p, c.flags);
  ravlin_msg_mem_flush();
}

/* Rounds of messages made on this thread and destroyed by the given way:
 * after the first round the heap does not grow. */
TEST(MsgPool, CellsComeBackToTheMakingThread) {
  enum class Where { kHere, kOtherThread, kEndingThreads };
  const struct {
    const char *name;
    size_t size;
    Where where;
  } cases[] = {
      {"small, destroyed here", 270, Where::kHere},
      {"small, destroyed by another thread", 270, Where::kOtherThread},
      {"1 KiB, destroyed by another thread", 1200, Where::kOtherThread},
      {"small, destroyed by threads that end", 300, Where::kEndingThreads},
      {"larger than a cell: the allocator's", 9000, Where::kOtherThread},
  };
  const int n = 3000, rounds = 6;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // One destroying thread for all rounds: a thread that makes none keeps
    // none of what it destroys, also while it lives on.
    std::mutex lock;
    std::condition_variable cnd;
    const std::vector<MadeCell> *todo = nullptr;
    bool stop = false;
    std::thread worker([&] {
      std::unique_lock lk(lock);
      for (;;) {
        cnd.wait(lk, [&] { return todo || stop; });
        if (!todo) return;
        DestroyCells(*todo);
        todo = nullptr;
        cnd.notify_all();
      }
    });
    int64_t after_first = 0;
    for (int r = 0; r < rounds; r++) {
      std::vector<MadeCell> cells = MakeCells(c.size, n);
      switch (c.where) {
        case Where::kHere:
          DestroyCells(cells);
          break;
        case Where::kOtherThread: {
          std::unique_lock lk(lock);
          todo = &cells;
          cnd.notify_all();
          cnd.wait(lk, [&] { return !todo; });
          break;
        }
        case Where::kEndingThreads:
          std::thread([&] {
            // Destroyed without a flush: the thread's end gives them back.
            for (const MadeCell &cell : cells) ravlin_msg_mem_free(cell.p, cell.flags);
          }).join();
          break;
      }
      if (r == 0) after_first = HeapBytesNow();
    }
    {
      std::lock_guard lk(lock);
      stop = true;
      cnd.notify_all();
    }
    worker.join();
    // Slack for the allocator's own bookkeeping, far below one round's cells.
    EXPECT_LE(HeapBytesNow(), after_first + 64 * 1024) << "a round of " << n << " cells is "
                                                     << n * c.size << " bytes";
  }
}

}  // namespace
