// Throughput of an operation queue between two threads: the benchmark thread
// creates and enqueues operations, a server thread serves them in batches (as
// the main thread serves its operations queue) or pops them one at a time.
#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "ravlin_int.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"

namespace {

std::atomic<int64_t> served{0};

ravlin_op_res_t Consume(ravlin_t*, ravlin_q_t*, ravlin_op_t* rko, ravlin_q_cb_type_t, void*) {
  ravlin_op_destroy(rko);
  served.fetch_add(1, std::memory_order_relaxed);
  return RAVLIN_OP_RES_KEEP;
}

template <bool kServe>
void BM_EnqueueAcrossThreads(benchmark::State& state) {
  const int prio_every = static_cast<int>(state.range(0));  // 0: all normal priority
  ravlin_q_t* q = ravlin_q_new0(nullptr, false, "bench");
  served = 0;
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if constexpr (kServe) {
        ravlin_q_serve(q, 10, 0, RAVLIN_Q_CB_CALLBACK, Consume, nullptr);
      } else if (ravlin_op_t* rko = ravlin_q_pop(q, 10000, 0)) {
        Consume(nullptr, q, rko, RAVLIN_Q_CB_RETURN, nullptr);
      }
    }
  });
  // Each iteration hands over a batch and waits until the server has served it,
  // so the figure is end-to-end throughput, not just enqueue speed.
  constexpr int kBatch = 1000;
  int64_t enqueued = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++, enqueued++) {
      ravlin_op_t* rko = ravlin_op_new(RAVLIN_OP_WAKEUP);
      if (prio_every && enqueued % prio_every == 0) rko->prio = RAVLIN_PRIO_HIGH;
      ravlin_q_enq(q, rko);
    }
    while (served.load(std::memory_order_relaxed) < enqueued) std::this_thread::yield();
  }
  stop = true;
  ravlin_q_yield(q);
  server.join();
  ravlin_q_destroy_owner(q);
  state.SetItemsProcessed(enqueued);
}

BENCHMARK_TEMPLATE(BM_EnqueueAcrossThreads, true)->Name("EnqueueServe")->Arg(0)->Arg(100)->UseRealTime();
BENCHMARK_TEMPLATE(BM_EnqueueAcrossThreads, false)->Name("EnqueuePop")->Arg(0)->UseRealTime();

}  // namespace
