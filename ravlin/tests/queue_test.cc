// Operation queues: ordering, forwarding, popping and serving, hooks, moving,
// purging, enq-once, and many producers against one server.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ravlin_int.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"
#include "ravlin_test_util.h"

namespace {

// The deleter gives up the owner's hold on the queue through ravlin_q_destroy_owner. References
// taken with ravlin_q_keep or by forwarding are separate from it.
struct QDel {
  void operator()(ravlin_q_t* q) const { ravlin_q_destroy_owner(q); }
};
using QPtr = std::unique_ptr<ravlin_q_t, QDel>;
// A null rk gives a queue without a client handle, enough for most cases here. The fixed name
// "test" is what the dump case searches for.
QPtr NewQ(ravlin_t* rk = nullptr, bool consumer = false) {
  return QPtr(ravlin_q_new0(rk, consumer, "test"));
}

// The tag travels in the first generic payload value and identifies an operation after it has been
// queued. Version 0 means unversioned, which ravlin_q_pop does not treat as outdated. The caller
// owns the result until it is enqueued.
ravlin_op_t* Op(int prio, int tag = 0, int32_t version = 0) {
  ravlin_op_t* rko = ravlin_op_new(RAVLIN_OP_FETCH_START);
  rko->prio = prio;
  rko->payload<ravlin_op_generic_s>()->val[0] = tag;
  rko->version = version;
  return rko;
}
int Tag(ravlin_op_t* rko) { return static_cast<int>(rko->payload<ravlin_op_generic_s>()->val[0]); }

/* (prio, tag) pairs in list order. */
std::vector<std::pair<int, int>> Contents(ravlin_q_t* q) {
  std::vector<std::pair<int, int>> v;
  // The list is walked under the queue's lock and nothing is removed. It shows q's own list, not
  // that of a queue it forwards to.
  std::lock_guard lk(q->lock);
  for (ravlin_op_t* o = q->head; o; o = o->next) v.emplace_back(o->prio, Tag(o));
  return v;
}

/* A pipe standing for an application's wake-up descriptor. */
struct Pipe {
  int fd[2];
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    close(fd[0]);
    close(fd[1]);
  }
  /* Bytes written so far and not yet read. */
  int Drain() {
    // The hooks here write one byte per wake-up, so the number of bytes read equals the number of
    // wake-ups since the last drain.
    int n = 0;
    char buf[64];
    // The write end stays open, so reading an empty pipe would block; in non-blocking mode read
    // returns -1 instead and ends the loop.
    fcntl_nonblock();
    while (true) {
      ssize_t r = read(fd[0], buf, sizeof buf);
      if (r <= 0) break;
      n += static_cast<int>(r);
    }
    return n;
  }
  void fcntl_nonblock() {
    int fl = fcntl(fd[0], F_GETFL);
    fcntl(fd[0], F_SETFL, fl | O_NONBLOCK);
  }
};


TEST(Queue, PriorityOrderKeepsArrivalWithinAPriority) {
  QPtr q = NewQ();
  int prios[] = {0, 2, 0, 3, 2};
  for (int i = 0; i < 5; i++) ravlin_q_enq(q.get(), Op(prios[i], i));
  // Tag 3 leads with priority 3, then come tags 1 and 4, which share priority 2, in arrival order,
  // then 0 and 2.
  EXPECT_EQ(Contents(q.get()),
            (std::vector<std::pair<int, int>>{{3, 3}, {2, 1}, {2, 4}, {0, 0}, {0, 2}}));
  // At the head only for non-zero priorities.
  ravlin_q_enq1(q.get(), Op(0, 5), q.get(), true, true);
  // Asking for the head puts this priority 1 operation in front of the queued priorities 3 and 2.
  // The priority 0 one above ignores the request and goes to the back.
  ravlin_q_enq1(q.get(), Op(1, 6), q.get(), true, true);
  auto c = Contents(q.get());
  EXPECT_EQ(c.front(), std::make_pair(1, 6));
  EXPECT_EQ(c.back(), std::make_pair(0, 5));
  EXPECT_EQ(ravlin_q_len(q.get()), 7);
}

TEST(Queue, ForwardingMovesBacklogAndPropagatesConsumerFlag) {
  QPtr src = NewQ(nullptr, true), mid = NewQ(), dst = NewQ();
  Pipe p;
  ravlin_q_io_event_enable(dst.get(), p.fd[1], "1", 1);
  for (int i = 0; i < 5; i++) ravlin_q_enq(src.get(), Op(0, i));
  // mid is linked to dst first, so linking src to mid carries the backlog of five through to dst
  // in a single step.
  ravlin_q_fwd_set(mid.get(), dst.get());
  ravlin_q_fwd_set(src.get(), mid.get());
  // cnt is the queue's own count, while ravlin_q_len follows forwarding to the target. That is why
  // src shows 0 in one and 5 in the other.
  EXPECT_EQ(src->cnt, 0);
  EXPECT_EQ(dst->cnt, 5);
  EXPECT_EQ(ravlin_q_len(src.get()), 5);
  EXPECT_EQ(p.Drain(), 1);  // the target was empty
  // Only src was created as a consumer queue. The flag travels down the chain with the forwarding,
  // through mid to dst.
  EXPECT_TRUE(mid->flags & RAVLIN_Q_F_CONSUMER);
  EXPECT_TRUE(dst->flags & RAVLIN_Q_F_CONSUMER);

  // New operations pass straight through, keeping the handler of the queue they were given to.
  src->serve = [](ravlin_t*, ravlin_q_t*, ravlin_op_t*, ravlin_q_cb_type_t, void*) {
    return RAVLIN_OP_RES_HANDLED;
  };
  ravlin_q_enq(src.get(), Op(0, 9));
  EXPECT_EQ(dst->cnt, 6);
  // The operation sits in dst but carries the serve handler of src, so whoever serves dst can
  // still treat it as src would have.
  EXPECT_EQ(dst->tail->serve_cb, src->serve);

  // Clearing forwarding keeps what the target holds there.
  ravlin_q_fwd_set(src.get(), nullptr);
  ravlin_q_enq(src.get(), Op(0, 10));
  EXPECT_EQ(ravlin_q_len(src.get()), 1);
  EXPECT_EQ(ravlin_q_len(dst.get()), 6);
  // src was unlinked above and mid still forwards to dst. Forwarding holds a reference on its
  // target, so the link is removed before the queues go away.
  ravlin_q_fwd_set(mid.get(), nullptr);
}

TEST(Queue, PopTimeoutsAndYield) {
  QPtr q = NewQ();
  EXPECT_EQ(ravlin_q_pop(q.get(), 0, 0), nullptr);
  // This thread may run before the pop below starts to wait. The case ends only if the queue
  // remembers a yield that comes early; otherwise the pop, with its timeout of -1, would wait
  // forever.
  std::thread t([&] { ravlin_q_yield(q.get()); });
  EXPECT_EQ(ravlin_q_pop(q.get(), -1, 0), nullptr);  // waits until the yield
  t.join();
  std::thread t2([&] { ravlin_q_enq(q.get(), Op(0, 7)); });
  // The enqueue may come before or during the wait, and the pop returns the operation either way.
  // It then belongs to the caller, who destroys it.
  ravlin_op_t* rko = ravlin_q_pop(q.get(), -1, 0);
  t2.join();
  ASSERT_NE(rko, nullptr);
  EXPECT_EQ(Tag(rko), 7);
  ravlin_op_destroy(rko);
}

TEST(Queue, YieldOnEmptyQueueWritesTheHookOnce) {
  QPtr q = NewQ();
  Pipe p;
  ravlin_q_io_event_enable(q.get(), p.fd[1], "x", 1);
  ravlin_q_yield(q.get());
  ravlin_q_yield(q.get());
  // The first yield writes a byte and disarms the hook, so the second writes nothing until the
  // queue has been read.
  EXPECT_EQ(p.Drain(), 1);
  // Reading the queue re-arms the hook.
  EXPECT_EQ(ravlin_q_pop(q.get(), 0, 0), nullptr);
  ravlin_q_enq(q.get(), Op(0));
  ravlin_q_enq(q.get(), Op(0));
  EXPECT_EQ(p.Drain(), 1);
  ravlin_q_io_event_enable(q.get(), -1, nullptr, 0);
  // The queue still holds two operations. Emptying it makes the next enqueue an empty-to-non-empty
  // change, which would write a byte if the hook were still installed.
  ravlin_q_purge(q.get());
  ravlin_q_enq(q.get(), Op(0));
  EXPECT_EQ(p.Drain(), 0);

  int calls = 0;
  ravlin_q_cb_event_enable(
      q.get(), [](ravlin_t*, void* opaque) { ++*static_cast<int*>(opaque); }, &calls);
  ravlin_q_purge(q.get());
  ravlin_q_enq(q.get(), Op(0));
  ravlin_q_enq(q.get(), Op(0));
  EXPECT_EQ(calls, 1);  // only the empty-to-non-empty transition
}

TEST(Queue, PopDropsOutdatedVersions) {
  QPtr q = NewQ();
  for (int v = 1; v <= 4; v++) ravlin_q_enq(q.get(), Op(0, v, v));
  ravlin_q_enq(q.get(), Op(0, 0, 0));
  ravlin_q_enq(q.get(), Op(0, 5, 5));
  // Versions 1 to 4 are below the requested 5 and are destroyed on the way. The unversioned
  // operation comes out first, since it was queued before version 5. The length of 0 afterwards
  // confirms that the old ones are gone and not skipped.
  ravlin_op_t* a = ravlin_q_pop(q.get(), 0, 5);
  ravlin_op_t* b = ravlin_q_pop(q.get(), 0, 5);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Tag(a), 0);
  EXPECT_EQ(Tag(b), 5);
  EXPECT_EQ(ravlin_q_len(q.get()), 0);
  ravlin_op_destroy(a);
  ravlin_op_destroy(b);

  // Without a version asked for, the partition's current version decides.
  ravlin_test::TestHandle th;
  ravlin_test::TestTopic topic(&th.rk, "t");
  ravlin_toppar_t* rktp = topic.NewPartition(0);
  rktp->rktp_version = 3;
  ravlin_op_t* old = Op(0, 1, 2);
  // The operation owns this partition reference and releases it when it is destroyed.
  old->rktp = ravlin_toppar_keep(rktp);
  ravlin_op_t* cur = Op(0, 2, 3);
  cur->rktp = ravlin_toppar_keep(rktp);
  ravlin_q_enq(q.get(), old);
  ravlin_q_enq(q.get(), cur);
  ravlin_op_t* got = ravlin_q_pop(q.get(), 0, 0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(Tag(got), 2);
  ravlin_op_destroy(got);
  // Only the reference from NewPartition is left, so the operation dropped for version 2 < 3
  // released its own just as the popped one did.
  EXPECT_EQ(rktp->rktp_refcnt.load(), 1);
  ravlin_toppar_destroy(rktp);
}

// yield_at is compared with the total number of tags logged, which runs on across serves that
// share one log. With -1 it never matches.
struct ServeLog {
  std::vector<int> tags;
  int yield_at = -1;
};

ravlin_op_res_t LogServe(ravlin_t*, ravlin_q_t*, ravlin_op_t* rko, ravlin_q_cb_type_t, void* opaque) {
  auto* log = static_cast<ServeLog*>(opaque);
  log->tags.push_back(Tag(rko));
  // The handler destroys the operation itself, so it must not return a result that makes the serve
  // destroy it again; KEEP and YIELD both leave that to the handler.
  ravlin_op_destroy(rko);
  if (static_cast<int>(log->tags.size()) == log->yield_at) return RAVLIN_OP_RES_YIELD;
  return RAVLIN_OP_RES_KEEP;
}

TEST(Queue, ServeHonoursMaxCountAndYield) {
  QPtr q = NewQ();
  for (int i = 0; i < 5; i++) ravlin_q_enq(q.get(), Op(0, i));
  ServeLog log;
  EXPECT_EQ(ravlin_q_serve(q.get(), 0, 2, RAVLIN_Q_CB_CALLBACK, LogServe, &log), 2);
  EXPECT_EQ(log.tags, (std::vector<int>{0, 1}));
  log.yield_at = 4;  // the second of this serve yields
  // A maximum of 0 means no limit. Two tags are already logged, so tag 3 is the fourth and stops
  // the serve. The yielding operation counts as served, and tag 4 stays queued.
  EXPECT_EQ(ravlin_q_serve(q.get(), 0, 0, RAVLIN_Q_CB_CALLBACK, LogServe, &log), 2);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 4}}), Contents(q.get()));

  // A thread yield from inside a handler also stops the serve, leaving the rest in front.
  ravlin_q_enq(q.get(), Op(0, 5));
  ravlin_q_enq(q.get(), Op(0, 6));
  auto yielding = [](ravlin_t*, ravlin_q_t*, ravlin_op_t* rko, ravlin_q_cb_type_t, void*) {
    ravlin_op_destroy(rko);
    // Here the stop request is a flag on the calling thread and not the return value, so code deep
    // inside a callback can end the serve too.
    ravlin_yield_thread_set();
    return RAVLIN_OP_RES_KEEP;
  };
  EXPECT_EQ(ravlin_q_serve(q.get(), 0, 0, RAVLIN_Q_CB_CALLBACK, yielding, nullptr), 1);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 5}, {0, 6}}), Contents(q.get()));
  // The log grows from 4 to 6 entries, past yield_at, so both operations are served. It also shows
  // that the thread yield of the previous serve does not carry over.
  EXPECT_EQ(ravlin_q_serve(q.get(), 0, 0, RAVLIN_Q_CB_CALLBACK, LogServe, &log), 2);
  EXPECT_EQ(ravlin_q_serve(q.get(), 0, 0, RAVLIN_Q_CB_CALLBACK, LogServe, &log), 0);
}

TEST(Queue, ServeAbortsOnPass) {
  // The block runs in a child process, so its abort does not end the test program. PASS says that
  // a handler did not deal with the operation; ravlin_q_serve has nobody to give it to and
  // asserts.
  EXPECT_DEATH(
      {
        QPtr q = NewQ();
        ravlin_q_enq(q.get(), Op(0));
        ravlin_q_serve(
            q.get(), 0, 0, RAVLIN_Q_CB_CALLBACK,
            [](ravlin_t*, ravlin_q_t*, ravlin_op_t*, ravlin_q_cb_type_t, void*) {
              return RAVLIN_OP_RES_PASS;
            },
            nullptr);
      },
      "assert: res != RAVLIN_OP_RES_PASS");
}

TEST(Queue, PurgeToppparVersionStopsAtAnotherPartition) {
  ravlin_test::TestHandle th;
  ravlin_test::TestTopic topic(&th.rk, "t");
  QPtr q = NewQ();
  ravlin_toppar_t* a = topic.NewPartition(0);
  ravlin_toppar_t* b = topic.NewPartition(1);
  auto add = [&](ravlin_toppar_t* tp, int tag, int v) {
    ravlin_op_t* rko = Op(0, tag, v);
    rko->rktp = ravlin_toppar_keep(tp);
    ravlin_q_enq(q.get(), rko);
  };
  add(a, 1, 1);
  add(a, 2, 2);
  add(b, 3, 1);
  add(a, 4, 1);
  // The purge walks from the head and removes operations of a older than version 5: tags 1 and 2.
  // It stops at tag 3, which belongs to b, so tag 4 stays although it is just as old.
  ravlin_q_purge_toppar_version(q.get(), a, 5);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 3}, {0, 4}}), Contents(q.get()));
  // The purge returns how many operations it destroyed, and with them go their partition
  // references, leaving the two that are dropped below.
  EXPECT_EQ(ravlin_q_purge(q.get()), 2);
  ravlin_toppar_destroy(a);
  ravlin_toppar_destroy(b);
}

TEST(Queue, MoveCount) {
  QPtr src = NewQ(), dst = NewQ();
  // The last operation has priority 2, so src holds the tags in the order 3, 0, 1, 2.
  for (int i = 0; i < 4; i++) ravlin_q_enq(src.get(), Op(i == 3 ? 2 : 0, i));
  // A count of 0 moves nothing and -1 moves everything, unlike ravlin_q_serve, where 0 means no
  // limit. Operations are taken from the head, so a count of 2 moves tags 3 and 0.
  EXPECT_EQ(ravlin_q_move_cnt(dst.get(), src.get(), 0, true), 0);
  EXPECT_EQ(dst->cnt, 0);
  EXPECT_EQ(ravlin_q_move_cnt(dst.get(), src.get(), 2, true), 2);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 3}, {0, 0}}), Contents(dst.get()));
  EXPECT_EQ(ravlin_q_move_cnt(dst.get(), src.get(), -1, true), 2);
  EXPECT_EQ(src->cnt, 0);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 3}, {0, 0}, {0, 1}, {0, 2}}), Contents(dst.get()));
}

TEST(Queue, DisabledQueueAnswersWithDestroy) {
  QPtr dest = NewQ(), replyq = NewQ();
  ravlin_q_disable(dest.get());
  ravlin_op_t* rko = Op(0, 1);
  // The operation takes over this reference to the reply queue. The 7 comes back as the version of
  // the reply, so the requester can match it.
  rko->replyq = {ravlin_q_keep(replyq.get()), 7};
  EXPECT_EQ(ravlin_q_enq(dest.get(), rko), 1);  // went back to its reply queue
  ravlin_op_t* reply = ravlin_q_pop(replyq.get(), 0, 0);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->err, RAVLIN_RESP_ERR__DESTROY);
  EXPECT_EQ(reply->version, 7);
  EXPECT_TRUE(reply->type & RAVLIN_OP_REPLY);
  ravlin_op_destroy(reply);
  // The return value tells the two outcomes apart: 1 when the operation went on to a queue, 0 when
  // it was destroyed. In both cases the caller no longer owns it.
  EXPECT_EQ(ravlin_q_enq(dest.get(), Op(0)), 0);  // no reply queue: destroyed

  // A request to a disabled queue comes back at once.
  EXPECT_EQ(ravlin_op_err_destroy(ravlin_op_req(dest.get(), Op(0), -1)), RAVLIN_RESP_ERR__DESTROY);
  // With nothing in the queue and a timeout of 0, waiting for a result reports a timeout at once.
  EXPECT_EQ(ravlin_q_wait_result(replyq.get(), 0), RAVLIN_RESP_ERR__TIMED_OUT);
}

TEST(Queue, Dump) {
  QPtr src = NewQ(), dst = NewQ();
  ravlin_op_t* rko = Op(2, 1);
  rko->len = 10;
  ravlin_q_enq(dst.get(), rko);
  ravlin_q_fwd_set(src.get(), dst.get());
  char* text = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&text, &len);
  ravlin_q_dump(fp, src.get());
  // The stream must be closed before text and len are read, since open_memstream updates them only
  // on a flush or close. The buffer then belongs to the caller.
  std::fclose(fp);
  std::string out(text, len);
  std::free(text);
  EXPECT_NE(out.find("\" (refcnt 1, flags 0x3, 0 ops, 0 bytes)\n Forwarded ->\nQueue "),
            std::string::npos)
      << out;
  // dst has two references, its owner's and the one held by src's forwarding. src itself shows 0
  // ops because the dump prints its own count and then follows the link.
  EXPECT_NE(out.find("\"test\" (refcnt 2, flags 0x3, 1 ops, 10 bytes)\n Queued ops:\n  "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" FETCH_START (v0, flags 0x0, prio 2, len 10, source -, replyq (nil))\n"),
            std::string::npos)
      << out;
  ravlin_q_fwd_set(src.get(), nullptr);
}

TEST(EnqOnce, FirstTriggerWins) {
  QPtr replyq = NewQ();
  ravlin_op_t* rko = Op(0, 1);
  // The object takes over both the operation and the reply queue reference. It delivers the
  // operation at most once, however many sources are registered.
  ravlin_enq_once_t* eonce = ravlin_enq_once_new(rko, {ravlin_q_keep(replyq.get()), 3});
  ravlin_enq_once_add_source(eonce, "timer");
  ravlin_enq_once_add_source(eonce, "response");
  ravlin_enq_once_trigger(eonce, RAVLIN_RESP_ERR__TIMED_OUT, "timer");
  // The operation has already gone out with the timeout, so this trigger only gives back the
  // reference of its source. The queue still holds one operation, with the first error.
  ravlin_enq_once_trigger(eonce, RAVLIN_RESP_ERR_NO_ERROR, "response");
  EXPECT_EQ(ravlin_q_len(replyq.get()), 1);
  ravlin_op_t* got = ravlin_q_pop(replyq.get(), 0, 0);
  ASSERT_EQ(got, rko);
  EXPECT_EQ(got->err, RAVLIN_RESP_ERR__TIMED_OUT);
  EXPECT_EQ(got->version, 3);
  ravlin_op_destroy(got);
  // The operation was delivered long ago, so null is returned instead of a pointer that the caller
  // has destroyed.
  EXPECT_EQ(ravlin_enq_once_del_source_return(eonce, "owner"), nullptr);  // last reference
}

TEST(EnqOnce, DisableForgetsTheOpAndReplyQueue) {
  QPtr replyq = NewQ();
  ravlin_op_t* rko = Op(0, 1);
  ravlin_enq_once_t* eonce = ravlin_enq_once_new(rko, {ravlin_q_keep(replyq.get()), 0});
  ravlin_enq_once_add_source(eonce, "timer");
  // Removing a source before it fires returns the operation without handing it over: disable
  // returns the same pointer again, and it is destroyed once, after that.
  EXPECT_EQ(ravlin_enq_once_del_source_return(eonce, "timer"), rko);
  EXPECT_EQ(ravlin_enq_once_disable(eonce), rko);
  ravlin_op_destroy(rko);
  // Disabling gave back the reply queue reference without enqueuing anything.
  EXPECT_EQ(replyq->refcnt, 1);
  EXPECT_EQ(ravlin_q_len(replyq.get()), 0);
}

// Many producers, one server, and forwarding switched on and off while they
// enqueue: every operation is served exactly once, each producer's in order.
TEST(QueueConcurrency, ProducersServerAndForwardingChanges) {
  constexpr int kProducers = 4, kPerProducer = 3000;
  QPtr src = NewQ(), dst = NewQ();
  std::atomic<bool> producing{true};
  // Starting at -1 lets sequence number 0 pass the ordering check. The server thread alone touches
  // this vector until it has been joined.
  std::vector<int> last(kProducers, -1);
  std::atomic<int> served{0};
  std::atomic<bool> ordered{true};

  auto serve_cb = [](ravlin_t*, ravlin_q_t*, ravlin_op_t* rko, ravlin_q_cb_type_t,
                     void* opaque) {
    auto* st = static_cast<std::pair<std::vector<int>*, std::atomic<bool>*>*>(opaque);
    int tag = Tag(rko);
    // Tag 200017 is producer 2, sequence 17. kPerProducer must stay below 100000, or the numbers
    // of two producers would overlap.
    int p = tag / 100000, seq = tag % 100000;
    // The >= catches a repeated operation as well as one out of order. A lost one goes unnoticed
    // here and shows up in the final count.
    if ((*st->first)[p] >= seq) st->second->store(false);
    (*st->first)[p] = seq;
    ravlin_op_destroy(rko);
    return RAVLIN_OP_RES_KEEP;
  };
  std::pair<std::vector<int>*, std::atomic<bool>*> st{&last, &ordered};

  std::thread server([&] {
    // src is checked as well, because operations pile up there while forwarding is off. The 10 ms
    // timeout of the serve lets this condition be evaluated again when nothing arrives.
    while (producing.load() || ravlin_q_len(dst.get()) > 0 || ravlin_q_len(src.get()) > 0) {
      int n = ravlin_q_serve(dst.get(), 10, 0, RAVLIN_Q_CB_CALLBACK, serve_cb, &st);
      served.fetch_add(n);
    }
  });
  std::thread toggler([&] {
    bool on = false;
    while (producing.load()) {
      on = !on;
      // Switching on moves the backlog of src to dst. Each producer's order survives only if that
      // move and later enqueues cannot overtake one another.
      ravlin_q_fwd_set(src.get(), on ? dst.get() : nullptr);
      std::this_thread::yield();
    }
    ravlin_q_fwd_set(src.get(), dst.get());  // leave it forwarding so the server drains all
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; i++) ravlin_q_enq(src.get(), Op(0, p * 100000 + i));
    });
  for (auto& t : producers) t.join();
  // The flag is cleared only after the producers are done, so the server cannot take a momentary
  // gap for the end.
  producing.store(false);
  toggler.join();
  server.join();
  EXPECT_EQ(served.load(), kProducers * kPerProducer);
  EXPECT_TRUE(ordered.load());
  for (int p = 0; p < kProducers; p++) EXPECT_EQ(last[p], kPerProducer - 1);
  ravlin_q_fwd_set(src.get(), nullptr);
}

// Readers blocked in pop are all released by enqueues and yields from other threads.
TEST(QueueConcurrency, BlockedPoppersAndYield) {
  QPtr q = NewQ();
  constexpr int kReaders = 3, kOps = 300;
  std::atomic<int> got{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++)
    readers.emplace_back([&] {
      while (!done.load()) {
        // A yield makes the pop return null. The reader then goes round again and looks at done.
        if (ravlin_op_t* rko = ravlin_q_pop(q.get(), -1, 0)) {
          got.fetch_add(1);
          ravlin_op_destroy(rko);
        }
      }
    });
  for (int i = 0; i < kOps; i++) ravlin_q_enq(q.get(), Op(i % 3, i));
  while (got.load() < kOps) std::this_thread::yield();
  // This must come before the yields below, otherwise a released reader would simply go back to
  // waiting without a limit.
  done.store(true);
  // A yield releases the readers waiting at that moment; repeat until all have left.
  for (auto& t : readers) {
    std::atomic<bool> joined{false};
    // join blocks, so a helper thread does it while this one keeps yielding.
    std::thread joiner([&] {
      t.join();
      joined.store(true);
    });
    while (!joined.load()) {
      ravlin_q_yield(q.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The helper uses t and joined by reference, so it has to finish before this iteration ends.
    joiner.join();
  }
  EXPECT_EQ(got.load(), kOps);
}

}  // namespace
