// The coordinator lookup (broker/ravlin_coord.h): the cache's eviction of
// the least recently used entry, expiry and eviction by broker; and lookups
// started on a handle's main thread against the mock cluster: the delay,
// the cached coordinator, a refusal retried by the request layer, a
// permanent refusal and the time-out reach the caller.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_coord.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"
#include "proto/ravlin_protocol.h"
#include "proto/ravlin_request.h"
#include "ravlin_mock.h"
#include "ravlin_test_util.h"

using ravlin_test::MakeConf;

namespace {

/* Two of the handle's brokers, with a reference each. */
std::pair<ravlin_broker_t *, ravlin_broker_t *> TwoBrokers(ravlin_t *rk) {
  std::shared_lock lk(rk->lock);
  ravlin_broker_t *a = nullptr, *b = nullptr;
  for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next) {
    if (!a)
      a = rkb;
    else if (!b)
      b = rkb;
  }
  return {a ? ravlin_broker_keep(a) : nullptr, b ? ravlin_broker_keep(b) : nullptr};
}

TEST(CoordCache, LeastRecentlyUsedGoesFirstExpiryAndEviction) {
  char errstr[256];
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER,
                            MakeConf({{"bootstrap.servers", "127.0.0.1:1,127.0.0.1:2"}}), errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  auto [a, b] = TwoBrokers(rk);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ravlin_coord_cache_t cache{};
  ravlin_coord_cache_init(&cache, 60000);
  for (int i = 0; i < 12; i++)
    ravlin_coord_cache_add(&cache, RAVLIN_COORD_GROUP, ("g" + std::to_string(i)).c_str(), i % 2 ? b : a);
  EXPECT_EQ(cache.cnt, 11);
  EXPECT_EQ(ravlin_coord_cache_find(&cache, RAVLIN_COORD_GROUP, "g0"), nullptr) << "the twelfth key evicts the first";
  /* A use keeps g1; the next insert evicts g2. */
  ravlin_broker_t *got = ravlin_coord_cache_get(&cache, RAVLIN_COORD_GROUP, "g1");
  EXPECT_EQ(got, b);
  if (got) ravlin_broker_destroy(got);
  ravlin_coord_cache_add(&cache, RAVLIN_COORD_TXN, "g1", a); /* another type, another key */
  EXPECT_NE(ravlin_coord_cache_find(&cache, RAVLIN_COORD_GROUP, "g1"), nullptr);
  EXPECT_EQ(ravlin_coord_cache_find(&cache, RAVLIN_COORD_GROUP, "g2"), nullptr);
  EXPECT_EQ(cache.cnt, 11);
  /* An update points the entry elsewhere. */
  ravlin_coord_cache_add(&cache, RAVLIN_COORD_GROUP, "g3", b);
  EXPECT_EQ(ravlin_coord_cache_find(&cache, RAVLIN_COORD_GROUP, "g3")->rkb, b);
  EXPECT_EQ(cache.cnt, 11);

  ravlin_coord_cache_evict(&cache, a);
  for (int i = 0; i < kes_list_cnt(&cache.entries); i++)
    EXPECT_EQ(static_cast<ravlin_coord_cache_entry_t *>(kes_list_elem(&cache.entries, i))->rkb, b);
  const int left = cache.cnt;
  EXPECT_GT(left, 0);
  ravlin_coord_cache_expire(&cache);
  EXPECT_EQ(cache.cnt, left) << "nothing is a minute old";
  cache.expiry_us = 0;
  ravlin_coord_cache_expire(&cache);
  EXPECT_EQ(cache.cnt, 0);
  ravlin_coord_cache_add(&cache, RAVLIN_COORD_GROUP, "g", a);
  ravlin_coord_cache_destroy(&cache); /* lets go of its references */
  ravlin_broker_destroy(a);
  ravlin_broker_destroy(b);
  ravlin_destroy(rk);
}

/* One lookup's outcome, as its send step and failure callback saw it. */
struct Probe {
  std::string key;
  int delay_ms = 0;
  int timeout_ms = 30000;
  std::mutex lock;
  std::condition_variable cond;
  bool started = false, done = false;
  int64_t ts_call = 0, ts_sent = 0;
  int32_t coord = -1;
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
};

ravlin_resp_err_t ProbeSend(ravlin_broker_t *rkb, ravlin_op_t *, ravlin_replyq_t replyq, ravlin_resp_cb_t *,
                            void *opaque) {
  auto *p = static_cast<Probe *>(opaque);
  ravlin_q_destroy(replyq.q); /* sent, as far as the lookup knows */
  int32_t id;
  {
    std::lock_guard lk(rkb->lock);
    id = rkb->nodeid;
  }
  std::lock_guard lk(p->lock);
  p->ts_sent = ravlin_clock();
  p->coord = id;
  p->done = true;
  p->cond.notify_all();
  return RAVLIN_RESP_ERR_NO_ERROR;
}

void ProbeFailed(ravlin_t *, ravlin_broker_t *, ravlin_resp_err_t err, ravlin_buf_t *, ravlin_buf_t *, void *opaque) {
  auto *p = static_cast<Probe *>(opaque);
  std::lock_guard lk(p->lock);
  p->err = err;
  p->done = true;
  p->cond.notify_all();
}

ravlin_op_res_t StartLookup(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) {
  auto *p = static_cast<Probe *>(rko->payload<ravlin_op_generic_s>()->ptr[0]);
  if (rko->err == RAVLIN_RESP_ERR__DESTROY) return RAVLIN_OP_RES_HANDLED;
  {
    std::lock_guard lk(p->lock);
    p->started = true;
    p->cond.notify_all();
  }
  ravlin_coord_req(rk, RAVLIN_COORD_GROUP, p->key.c_str(), ProbeSend, nullptr, p->delay_ms, p->timeout_ms,
                   ravlin_replyq_t{ravlin_q_keep(rk->ops_q), 0}, ProbeFailed, p);
  return RAVLIN_OP_RES_HANDLED;
}

/* Runs a lookup on the handle's main thread and waits for its outcome. */
bool Lookup(ravlin_t *rk, Probe &p) {
  p.ts_call = ravlin_clock();
  ravlin_op_t *rko = ravlin_op_new_cb(rk, RAVLIN_OP_WAKEUP, StartLookup);
  rko->payload<ravlin_op_generic_s>()->ptr[0] = &p;
  ravlin_q_enq(rk->ops_q, rko);
  std::unique_lock lk(p.lock);
  return p.cond.wait_for(lk, std::chrono::seconds(30), [&] { return p.done; });
}

size_t FindCoordinators(ravlin_mock_cluster_t *mc) {
  size_t cnt, n = 0;
  ravlin_mock_request_t **reqs = ravlin_mock_get_requests(mc, &cnt);
  for (size_t i = 0; i < cnt; i++) n += ravlin_mock_request_api_key(reqs[i]) == RAVLINP_FindCoordinator;
  ravlin_mock_request_destroy_array(reqs, cnt);
  return n;
}

TEST(CoordLookup, DelayCacheRetriesRefusalsAndTimeOut) {
  char errstr[256];
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"test.mock.num.brokers", "3"}}), errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
  ASSERT_EQ(ravlin_mock_coordinator_set(mc, "group", "g", 2), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_mock_start_request_tracking(mc);

  /* Nothing goes out before the delay; the coordinator is the one the cluster named. */
  Probe first;
  first.key = "g";
  first.delay_ms = 600;
  ASSERT_TRUE(Lookup(rk, first));
  EXPECT_EQ(first.err, RAVLIN_RESP_ERR_NO_ERROR) << ravlin_err2name(first.err);
  EXPECT_EQ(first.coord, 2);
  EXPECT_GE(first.ts_sent - first.ts_call, 600 * 1000);
  EXPECT_EQ(FindCoordinators(mc), 1u);

  /* The same key again: the cache answers. */
  Probe again;
  again.key = "g";
  ASSERT_TRUE(Lookup(rk, again));
  EXPECT_EQ(again.coord, 2);
  EXPECT_EQ(FindCoordinators(mc), 1u);

  /* A coordinator not available yet is asked for again by the request layer. */
  ravlin_mock_push_request_errors(mc, RAVLINP_FindCoordinator, 1, RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE);
  Probe retried;
  retried.key = "other";
  ASSERT_TRUE(Lookup(rk, retried));
  EXPECT_EQ(retried.err, RAVLIN_RESP_ERR_NO_ERROR) << ravlin_err2name(retried.err);
  EXPECT_GE(retried.coord, 1);
  EXPECT_EQ(FindCoordinators(mc), 3u);

  /* A permanent refusal reaches the caller with its code; nothing is sent. */
  ravlin_mock_push_request_errors(mc, RAVLINP_FindCoordinator, 1, RAVLIN_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED);
  Probe refused;
  refused.key = "refused";
  ASSERT_TRUE(Lookup(rk, refused));
  EXPECT_EQ(refused.err, RAVLIN_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED);
  EXPECT_EQ(refused.ts_sent, 0);

  /* A coordinator that keeps loading: the caller's time-out ends the lookup. */
  std::vector<ravlin_resp_err_t> loading(200, RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS);
  ravlin_mock_push_request_errors_array(mc, RAVLINP_FindCoordinator, loading.size(), loading.data());
  Probe late;
  late.key = "late";
  late.timeout_ms = 800;
  ASSERT_TRUE(Lookup(rk, late));
  EXPECT_EQ(late.err, RAVLIN_RESP_ERR__TIMED_OUT) << ravlin_err2name(late.err);
  EXPECT_EQ(late.ts_sent, 0);
  ravlin_mock_clear_request_errors(mc, RAVLINP_FindCoordinator);
  ravlin_mock_stop_request_tracking(mc);
  ravlin_destroy(rk);
}

/* A lookup still waiting when the handle goes: its caller hears DESTROY. */
TEST(CoordLookup, HandleDestructionFailsAWaitingLookup) {
  char errstr[256];
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"bootstrap.servers", "127.0.0.1:1"}}), errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  Probe p;
  p.key = "g";
  p.timeout_ms = -1;
  p.ts_call = ravlin_clock();
  ravlin_op_t *rko = ravlin_op_new_cb(rk, RAVLIN_OP_WAKEUP, StartLookup);
  rko->payload<ravlin_op_generic_s>()->ptr[0] = &p;
  ravlin_q_enq(rk->ops_q, rko);
  {
    std::unique_lock lk(p.lock);
    ASSERT_TRUE(p.cond.wait_for(lk, std::chrono::seconds(30), [&] { return p.started; }));
    EXPECT_FALSE(p.done) << "no broker answers: it waits";
  }
  ravlin_destroy(rk);
  std::lock_guard lk(p.lock);
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.err, RAVLIN_RESP_ERR__DESTROY);
}

}  // namespace
