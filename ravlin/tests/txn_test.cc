// Transactions against the in-process mock cluster: the state machine's
// refusals with their codes and texts, a commit that runs out of time and
// is resumed, coordinator replies that are retried, abortable or fatal, and
// the wire form of AddPartitionsToTxn.
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ravlin_handle.h"
#include "mock_test_util.h"
#include "ravlin_proto_test_util.h"
#include "ravlin_wire_util.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"
#include "txn/ravlin_txn.h"

using namespace ravlin_mock_test;
using ravlin_test::WaitUntil;
using ravlin_test::KafkaSchema;
using ravlin_test::NoReply;
using ravlin_test::SetVersions;
using ravlin_test::TakeBody;
using ravlin_test::TestBroker;

namespace {

/* A transactional producer on a 3-broker mock with topic "t" (3 partitions). */
struct TxnProducer {
  ravlin_t *rk = nullptr;
  ravlin_mock_cluster_t *mc = nullptr;
  std::atomic<int> delivered{0}, failed{0};
  explicit TxnProducer(std::initializer_list<std::pair<const char *, const char *>> extra = {}) {
    ravlin_conf_t *conf = MakeConf({{"test.mock.num.brokers", "3"}, {"transactional.id", "txn-test"}, {"linger.ms", "5"}});
    char errstr[512];
    for (const auto &[k, v] : extra)
      EXPECT_EQ(ravlin_conf_set(conf, k, v, errstr, sizeof errstr), RAVLIN_CONF_OK) << k;
    ravlin_conf_set_opaque(conf, this);
    ravlin_conf_set_dr_msg_cb(conf, [](ravlin_t *, const ravlin_message_t *m, void *opaque) {
      auto *self = static_cast<TxnProducer *>(opaque);
      (m->err ? self->failed : self->delivered)++;
    });
    rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
    EXPECT_NE(rk, nullptr) << errstr;
    if (!rk) return;
    mc = ravlin_handle_mock_cluster(rk);
    EXPECT_EQ(ravlin_mock_topic_create(mc, "t", 3, 1), 0);
  }
  ~TxnProducer() {
    if (rk) ravlin_destroy(rk);
  }
  ravlin_resp_err_t Produce(int partition, const std::string &value) {
    return ravlin_producev(rk, RAVLIN_VTYPE_TOPIC, "t", RAVLIN_VTYPE_PARTITION, partition, RAVLIN_VTYPE_MSGFLAGS,
                           RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_VALUE, value.data(), value.size(), RAVLIN_VTYPE_END);
  }
};

/* The code and text of an error object, which is destroyed; "ok" for none. */
std::string Describe(ravlin_error_t *error, bool *retriable = nullptr, bool *fatal = nullptr, bool *abort = nullptr) {
  if (retriable) *retriable = ravlin_error_is_retriable(error);
  if (fatal) *fatal = ravlin_error_is_fatal(error);
  if (abort) *abort = ravlin_error_txn_requires_abort(error);
  if (!error) return "ok";
  std::string s = std::string(ravlin_err2name(ravlin_error_code(error))) + ": " + ravlin_error_string(error);
  ravlin_error_destroy(error);
  return s;
}

ravlin_txn_state_t State(ravlin_t *rk) {
  std::shared_lock lk(rk->lock);
  return rk->eos.txn_state;
}

TEST(Txn, RefusedCallsGiveTheirCodeAndText) {
  TxnProducer p;
  ASSERT_NE(p.rk, nullptr);
  ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(offsets, "t", 0)->offset = 5;
  ravlin_consumer_group_metadata_t *cgmd = ravlin_consumer_group_metadata_new("g");

  // Before init_transactions.
  EXPECT_EQ(Describe(ravlin_begin_transaction(p.rk)), "_STATE: Operation not valid in state Init");
  EXPECT_EQ(Describe(ravlin_commit_transaction(p.rk, 1000)), "_STATE: Operation not valid in state Init");
  EXPECT_EQ(p.Produce(0, "x"), RAVLIN_RESP_ERR__STATE);

  ASSERT_EQ(Describe(ravlin_init_transactions(p.rk, 30000)), "ok");
  EXPECT_EQ(Describe(ravlin_init_transactions(p.rk, 1000)), "_STATE: Operation not valid in state Ready");
  // Outside a transaction.
  struct {
    const char *what;
    std::function<ravlin_error_t *()> call;
    std::string want;
  } cases[] = {
      {"commit", [&] { return ravlin_commit_transaction(p.rk, 1000); }, "_STATE: Operation not valid in state Ready"},
      {"abort", [&] { return ravlin_abort_transaction(p.rk, 1000); }, "_STATE: Operation not valid in state Ready"},
      {"send_offsets", [&] { return ravlin_send_offsets_to_transaction(p.rk, offsets, cgmd, 1000); },
       "_STATE: Operation not valid in state Ready"},
      {"send_offsets without metadata", [&] { return ravlin_send_offsets_to_transaction(p.rk, offsets, nullptr, 1000); },
       "_INVALID_ARG: cgmetadata and offsets are required parameters"},
  };
  for (auto &c : cases) EXPECT_EQ(Describe(c.call()), c.want) << c.what;
  ravlin_vu_t vu[2];
  vu[0].vtype = RAVLIN_VTYPE_TOPIC;
  vu[0].u.cstr = "t";
  vu[1].vtype = RAVLIN_VTYPE_VALUE;
  vu[1].u.mem.ptr = const_cast<char *>("x");
  vu[1].u.mem.size = 1;
  EXPECT_EQ(Describe(ravlin_produceva(p.rk, vu, 2)), "_STATE: Producing not allowed in transactional state Ready");

  ASSERT_EQ(Describe(ravlin_begin_transaction(p.rk)), "ok");
  EXPECT_EQ(Describe(ravlin_begin_transaction(p.rk)), "_STATE: Operation not valid in state InTransaction");
  // Offsets that are all logical commit nothing and need no request.
  offsets->elems[0].offset = RAVLIN_OFFSET_INVALID;
  EXPECT_EQ(Describe(ravlin_send_offsets_to_transaction(p.rk, offsets, cgmd, 1000)), "ok");
  // An empty transaction commits without EndTxn.
  EXPECT_EQ(Describe(ravlin_commit_transaction(p.rk, 10000)), "ok");
  EXPECT_EQ(State(p.rk), RAVLIN_TXN_STATE_READY);

  ravlin_topic_partition_list_destroy(offsets);
  ravlin_consumer_group_metadata_destroy(cgmd);
}

TEST(Txn, NonTransactionalHandlesAreRefused) {
  char errstr[256];
  ravlin_t *prod = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"test.mock.num.brokers", "1"}}), errstr, sizeof errstr);
  ASSERT_NE(prod, nullptr) << errstr;
  EXPECT_EQ(Describe(ravlin_init_transactions(prod, 100)),
            "_NOT_CONFIGURED: The Transactional API requires transactional.id to be configured");
  ravlin_destroy(prod);
  ravlin_t *cons = ravlin_new(RAVLIN_CONSUMER, MakeConf({{"test.mock.num.brokers", "1"}, {"group.id", "g"}}), errstr,
                              sizeof errstr);
  ASSERT_NE(cons, nullptr) << errstr;
  EXPECT_EQ(Describe(ravlin_begin_transaction(cons)),
            "_INVALID_ARG: The Transactional API can only be used on producer instances");
  ravlin_destroy(cons);
}

TEST(Txn, CommitTimedOutIsResumedAndConflictsWithAbort) {
  TxnProducer p;
  ASSERT_NE(p.rk, nullptr);
  ASSERT_EQ(Describe(ravlin_init_transactions(p.rk, 30000)), "ok");
  ASSERT_EQ(Describe(ravlin_begin_transaction(p.rk)), "ok");
  for (int i = 0; i < 10; i++) ASSERT_EQ(p.Produce(i % 3, "m" + std::to_string(i)), RAVLIN_RESP_ERR_NO_ERROR);
  bool retriable;
  std::string r = Describe(ravlin_commit_transaction(p.rk, 0), &retriable);
  if (r != "ok") {
    EXPECT_TRUE(retriable) << r;
    // The wait for the main thread or, when it answered at once, the flush ran out of time.
    EXPECT_TRUE(r == "_TIMED_OUT: Timed out waiting for operation to finish, retry call to resume" ||
                r == "_TIMED_OUT: Failed to flush all outstanding messages within the API timeout: 10 message(s) "
                     "remaining")
        << r;
    EXPECT_EQ(Describe(ravlin_abort_transaction(p.rk, 1000), &retriable),
              "_CONFLICT: Conflicting commit_transaction API call is already in progress");
    EXPECT_TRUE(retriable);
    EXPECT_EQ(Describe(ravlin_commit_transaction(p.rk, 30000)), "ok");
  }
  EXPECT_EQ(p.delivered.load(), 10);
  EXPECT_EQ(p.failed.load(), 0);
  EXPECT_EQ(State(p.rk), RAVLIN_TXN_STATE_READY);
  // The next transaction starts clean.
  ASSERT_EQ(Describe(ravlin_begin_transaction(p.rk)), "ok");
  ASSERT_EQ(p.Produce(0, "again"), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(Describe(ravlin_abort_transaction(p.rk, 30000)), "ok");
}

/* An op on the main thread's queue that holds the thread until released. */
struct MainThreadGate {
  std::promise<void> entered, release;
  std::shared_future<void> released{release.get_future().share()};
  explicit MainThreadGate(ravlin_t *rk) {
    ravlin_op_t *rko = ravlin_op_new_cb(rk, RAVLIN_OP_ELECTLEADERS, [](ravlin_t *, ravlin_q_t *, ravlin_op_t *rko) {
      auto *self = static_cast<MainThreadGate *>(rko->payload<ravlin_op_generic_s>()->ptr[0]);
      if (rko->err != RAVLIN_RESP_ERR__DESTROY) {
        self->entered.set_value();
        self->released.wait();
      }
      return RAVLIN_OP_RES_HANDLED;
    });
    rko->payload<ravlin_op_generic_s>()->ptr[0] = this;
    ravlin_q_enq(rk->ops_q, rko);
  }
  void Open() { release.set_value(); }
};

/* A commit repeated while the op of the call that timed out is still queued
 * waits for that op's result: a second op's late result would otherwise
 * answer the commit step and leave the transaction in BeginCommit. */
TEST(Txn, RepeatedCommitWaitsForTheQueuedOpOfTheCallThatTimedOut) {
  TxnProducer p;
  ASSERT_NE(p.rk, nullptr);
  ASSERT_EQ(Describe(ravlin_init_transactions(p.rk, 30000)), "ok");
  ASSERT_EQ(Describe(ravlin_begin_transaction(p.rk)), "ok");
  for (int i = 0; i < 5; i++) ASSERT_EQ(p.Produce(i % 3, "m" + std::to_string(i)), RAVLIN_RESP_ERR_NO_ERROR);
  const std::string timed_out = "_TIMED_OUT: Timed out waiting for operation to finish, retry call to resume";
  auto first = std::make_unique<MainThreadGate>(p.rk);
  first->entered.get_future().wait();
  EXPECT_EQ(Describe(ravlin_commit_transaction(p.rk, 0)), timed_out);
  auto second = std::make_unique<MainThreadGate>(p.rk);
  EXPECT_EQ(Describe(ravlin_commit_transaction(p.rk, 0)), timed_out);
  first->Open();
  second->entered.get_future().wait();
  // The first op was served; the resumed call flushes while the main thread is
  // held again, so whatever else was queued is served during its flush.
  std::future<std::string> resumed =
      std::async(std::launch::async, [&] { return Describe(ravlin_commit_transaction(p.rk, 30000)); });
  EXPECT_EQ(resumed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  second->Open();
  EXPECT_EQ(resumed.get(), "ok");
  EXPECT_EQ(p.delivered.load(), 5);
  EXPECT_EQ(State(p.rk), RAVLIN_TXN_STATE_READY);
  ASSERT_EQ(Describe(ravlin_begin_transaction(p.rk)), "ok");
  EXPECT_EQ(Describe(ravlin_abort_transaction(p.rk, 30000)), "ok");
}

TEST(Txn, CoordinatorErrorsAreRetriedOrFailTheTransaction) {
  // Retried: the registration after CONCURRENT_TRANSACTIONS, AddOffsetsToTxn
  // and EndTxn after COORDINATOR_LOAD_IN_PROGRESS, TxnOffsetCommit after
  // NOT_COORDINATOR; the offsets are sent and the transaction commits.
  {
    TxnProducer p;
    ASSERT_NE(p.rk, nullptr);
    ASSERT_EQ(Describe(ravlin_init_transactions(p.rk, 30000)), "ok");
    ravlin_mock_push_request_errors(p.mc, RAVLINP_AddPartitionsToTxn, 2, RAVLIN_RESP_ERR_CONCURRENT_TRANSACTIONS,
                                    RAVLIN_RESP_ERR_CONCURRENT_TRANSACTIONS);
    ravlin_mock_push_request_errors(p.mc, RAVLINP_EndTxn, 1, RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS);
    ravlin_mock_push_request_errors(p.mc, RAVLINP_AddOffsetsToTxn, 1, RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS);
    ravlin_mock_push_request_errors(p.mc, RAVLINP_TxnOffsetCommit, 1, RAVLIN_RESP_ERR_NOT_COORDINATOR);
    ASSERT_EQ(Describe(ravlin_begin_transaction(p.rk)), "ok");
    ASSERT_EQ(p.Produce(1, "v"), RAVLIN_RESP_ERR_NO_ERROR);
    ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(1);
    ravlin_topic_partition_list_add(offsets, "t", 2)->offset = 9;
    ravlin_consumer_group_metadata_t *cgmd = ravlin_consumer_group_metadata_new("g");
    EXPECT_EQ(Describe(ravlin_send_offsets_to_transaction(p.rk, offsets, cgmd, 30000)), "ok");
    ravlin_topic_partition_list_destroy(offsets);
    ravlin_consumer_group_metadata_destroy(cgmd);
    EXPECT_EQ(Describe(ravlin_commit_transaction(p.rk, 30000)), "ok");
    EXPECT_EQ(p.delivered.load(), 1);
  }
  // Abortable: AddOffsetsToTxn refused for the group; only abort helps.
  {
    TxnProducer p;
    ASSERT_NE(p.rk, nullptr);
    ASSERT_EQ(Describe(ravlin_init_transactions(p.rk, 30000)), "ok");
    ASSERT_EQ(Describe(ravlin_begin_transaction(p.rk)), "ok");
    ravlin_mock_push_request_errors(p.mc, RAVLINP_AddOffsetsToTxn, 1, RAVLIN_RESP_ERR_GROUP_AUTHORIZATION_FAILED);
    ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(1);
    ravlin_topic_partition_list_add(offsets, "t", 0)->offset = 3;
    ravlin_consumer_group_metadata_t *cgmd = ravlin_consumer_group_metadata_new("g");
    bool retriable, fatal, abort;
    std::string r = Describe(ravlin_send_offsets_to_transaction(p.rk, offsets, cgmd, 10000), &retriable, &fatal, &abort);
    EXPECT_EQ(r.rfind("GROUP_AUTHORIZATION_FAILED: Failed to add offsets to transaction on broker ", 0), 0u) << r;
    EXPECT_TRUE(abort);
    EXPECT_FALSE(fatal);
    // Every call but abort reports the stored error.
    r = Describe(ravlin_commit_transaction(p.rk, 1000), &retriable, &fatal, &abort);
    EXPECT_EQ(r.rfind("GROUP_AUTHORIZATION_FAILED: ", 0), 0u) << r;
    EXPECT_TRUE(abort);
    EXPECT_EQ(Describe(ravlin_abort_transaction(p.rk, 30000)), "ok");
    EXPECT_EQ(Describe(ravlin_begin_transaction(p.rk)), "ok");
    ravlin_topic_partition_list_destroy(offsets);
    ravlin_consumer_group_metadata_destroy(cgmd);
  }
  // Abortable: a message the broker refuses fails the transaction; the abort
  // bumps the epoch, so the gap it left in the sequence does not fail the next.
  {
    TxnProducer p;
    ASSERT_NE(p.rk, nullptr);
    ASSERT_EQ(Describe(ravlin_init_transactions(p.rk, 30000)), "ok");
    ravlin_mock_push_request_errors(p.mc, RAVLINP_Produce, 1, RAVLIN_RESP_ERR_MSG_SIZE_TOO_LARGE);
    ASSERT_EQ(Describe(ravlin_begin_transaction(p.rk)), "ok");
    ASSERT_EQ(p.Produce(0, "refused"), RAVLIN_RESP_ERR_NO_ERROR);
    bool retriable, fatal, abort;
    std::string r = Describe(ravlin_commit_transaction(p.rk, 30000), &retriable, &fatal, &abort);
    EXPECT_EQ(r.rfind("MSG_SIZE_TOO_LARGE: ProduceRequest for t [0] with 1 message(s) failed: ", 0), 0u) << r;
    EXPECT_NE(r.find("current transaction must be aborted"), std::string::npos) << r;
    EXPECT_TRUE(abort);
    EXPECT_EQ(p.failed.load(), 1);
    auto epoch = [&] {
      std::shared_lock lk(p.rk->lock);
      return p.rk->eos.pid.epoch;
    };
    int16_t before = epoch();
    EXPECT_EQ(Describe(ravlin_abort_transaction(p.rk, 30000)), "ok");
    EXPECT_EQ(epoch(), before + 1);
    ASSERT_EQ(Describe(ravlin_begin_transaction(p.rk)), "ok");
    ASSERT_EQ(p.Produce(0, "accepted"), RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(Describe(ravlin_commit_transaction(p.rk, 30000)), "ok");
    EXPECT_EQ(p.delivered.load(), 1);
  }
  // Fatal: EndTxn answered PRODUCER_FENCED.
  {
    TxnProducer p;
    ASSERT_NE(p.rk, nullptr);
    ASSERT_EQ(Describe(ravlin_init_transactions(p.rk, 30000)), "ok");
    ASSERT_EQ(Describe(ravlin_begin_transaction(p.rk)), "ok");
    ASSERT_EQ(p.Produce(2, "v"), RAVLIN_RESP_ERR_NO_ERROR);
    ravlin_mock_push_request_errors(p.mc, RAVLINP_EndTxn, 1, RAVLIN_RESP_ERR_PRODUCER_FENCED);
    bool retriable, fatal, abort;
    std::string r = Describe(ravlin_commit_transaction(p.rk, 30000), &retriable, &fatal, &abort);
    EXPECT_EQ(r, "_FENCED: Failed to end transaction: Local: This instance has been fenced by a newer instance");
    EXPECT_TRUE(fatal);
    char errstr[256];
    EXPECT_EQ(ravlin_fatal_error(p.rk, errstr, sizeof errstr), RAVLIN_RESP_ERR__FENCED);
    r = Describe(ravlin_begin_transaction(p.rk), &retriable, &fatal, &abort);
    EXPECT_TRUE(fatal) << r;
    EXPECT_EQ(p.Produce(0, "late"), RAVLIN_RESP_ERR__FATAL);
  }
}

/* A newer producer's id answered while the offsets are sent fails only the
 * transaction: the application aborts and goes on. An outdated epoch there
 * is fatal, as a fenced EndTxn is. */
TEST(Txn, ProducerFencedWhileSendingOffsetsIsAbortable) {
  struct {
    int16_t api;
    ravlin_resp_err_t reply;
    bool fatal;
    const char *text;
  } cases[] = {
      {RAVLINP_AddOffsetsToTxn, RAVLIN_RESP_ERR_PRODUCER_FENCED, false, "Failed to add offsets to transaction on broker "},
      {RAVLINP_TxnOffsetCommit, RAVLIN_RESP_ERR_PRODUCER_FENCED, false, "Failed to commit offsets to transaction on broker "},
      {RAVLINP_AddOffsetsToTxn, RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH, true, "Failed to add offsets to transaction: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(ravlin_err2name(c.reply)) + " on API " + std::to_string(c.api));
    TxnProducer p;
    ASSERT_NE(p.rk, nullptr);
    ASSERT_EQ(Describe(ravlin_init_transactions(p.rk, 30000)), "ok");
    ASSERT_EQ(Describe(ravlin_begin_transaction(p.rk)), "ok");
    ravlin_mock_push_request_errors(p.mc, c.api, 1, c.reply);
    ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(1);
    ravlin_topic_partition_list_add(offsets, "t", 0)->offset = 3;
    ravlin_consumer_group_metadata_t *cgmd = ravlin_consumer_group_metadata_new("g");
    bool retriable, fatal, abort;
    std::string r = Describe(ravlin_send_offsets_to_transaction(p.rk, offsets, cgmd, 10000), &retriable, &fatal, &abort);
    ravlin_topic_partition_list_destroy(offsets);
    ravlin_consumer_group_metadata_destroy(cgmd);
    EXPECT_EQ(r.rfind(std::string("_FENCED: ") + c.text, 0), 0u) << r;
    EXPECT_EQ(fatal, c.fatal) << r;
    EXPECT_EQ(abort, !c.fatal) << r;
    char errstr[256];
    EXPECT_EQ(ravlin_fatal_error(p.rk, errstr, sizeof errstr),
              c.fatal ? RAVLIN_RESP_ERR__FENCED : RAVLIN_RESP_ERR_NO_ERROR);
    if (c.fatal) continue;
    EXPECT_EQ(Describe(ravlin_abort_transaction(p.rk, 30000)), "ok");
    EXPECT_EQ(Describe(ravlin_begin_transaction(p.rk)), "ok");
  }
}

/* Puts partition p of "t" into the registration in flight, as the registration does. */
void InFlight(ravlin_t *rk, int32_t partition) {
  ravlin_topic_t *rkt = ravlin_topic_find(rk, "t", true);
  ASSERT_NE(rkt, nullptr);
  ravlin_toppar_t *rktp;
  {
    std::shared_lock tlk(rkt->rkt_lock);
    rktp = ravlin_toppar_get0(rkt, partition, false);
  }
  ravlin_topic_destroy0(rkt);
  ASSERT_NE(rktp, nullptr);
  {
    std::lock_guard lk(rktp->rktp_lock);
    rktp->rktp_flags |= RAVLIN_TOPPAR_F_PEND_TXN;
  }
  {
    std::lock_guard pl(rk->eos.txn_pending_lock);
    rk->eos.txn_waitresp_rktps.push_back(rktp); /* the lookup's reference moves to the list */
  }
  std::unique_lock lk(rk->lock);
  rk->eos.txn_req_cnt++;
}

int Flags(ravlin_t *rk, int32_t partition) {
  ravlin_topic_t *rkt = ravlin_topic_find(rk, "t", true);
  std::shared_lock tlk(rkt->rkt_lock);
  ravlin_toppar_t *rktp = ravlin_toppar_get0(rkt, partition, false);
  int flags;
  {
    /* The broker threads change other flags of the partition under this lock. */
    std::lock_guard lk(rktp->rktp_lock);
    flags = rktp->rktp_flags & (RAVLIN_TOPPAR_F_PEND_TXN | RAVLIN_TOPPAR_F_IN_TXN);
  }
  ravlin_toppar_destroy(rktp);
  tlk.unlock();
  ravlin_topic_destroy0(rkt);
  return flags;
}

/* AddPartitionsToTxn replies naming partitions that were not asked for are
 * ignored; a truncated one fails the transaction, which can be aborted. */
TEST(Txn, AddPartitionsToTxnRepliesNamingOtherPartitionsOrCutShort) {
  TxnProducer p;
  ASSERT_NE(p.rk, nullptr);
  ASSERT_EQ(Describe(ravlin_init_transactions(p.rk, 30000)), "ok");
  ASSERT_EQ(Describe(ravlin_begin_transaction(p.rk)), "ok");
  ASSERT_EQ(p.Produce(0, "v"), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_EQ(ravlin_flush(p.rk, 30000), RAVLIN_RESP_ERR_NO_ERROR); /* t [0] registered, metadata known */
  ASSERT_EQ(Flags(p.rk, 0), RAVLIN_TOPPAR_F_IN_TXN);
  void *gen = reinterpret_cast<void *>(static_cast<intptr_t>(p.rk->eos.txn_gen));
  ravlin_broker_t *coord = p.rk->eos.txn_coord;

  InFlight(p.rk, 1);
  {
    // t [1] as asked, t [7] and zz [0] never asked for, t [2] known but not pending.
    ravlin_test::Bytes b;
    b.i32(0).i32(2).i16(1).raw("t").i32(3).i32(1).i16(0).i32(7).i16(0).i32(2).i16(0).i16(2).raw("zz").i32(1).i32(0).i16(0);
    ravlin_test::Reply reply(coord, RAVLINP_AddPartitionsToTxn, 0, false, b.s);
    ravlin_txn_handle_AddPartitionsToTxn(p.rk, coord, RAVLIN_RESP_ERR_NO_ERROR, reply.rkbuf, nullptr, gen);
  }
  EXPECT_EQ(Flags(p.rk, 1), RAVLIN_TOPPAR_F_IN_TXN);
  EXPECT_EQ(Flags(p.rk, 2), 0);
  EXPECT_EQ(State(p.rk), RAVLIN_TXN_STATE_IN_TRANSACTION);
  EXPECT_EQ(p.rk->eos.txn_rktps.size(), 2u);

  InFlight(p.rk, 2);
  {
    ravlin_test::Bytes b;
    b.i32(0).i32(1).i16(1).raw("t").i32(1).i32(2); /* the ErrorCode is missing */
    ravlin_test::Reply reply(coord, RAVLINP_AddPartitionsToTxn, 0, false, b.s);
    ravlin_txn_handle_AddPartitionsToTxn(p.rk, coord, RAVLIN_RESP_ERR_NO_ERROR, reply.rkbuf, nullptr, gen);
  }
  EXPECT_EQ(State(p.rk), RAVLIN_TXN_STATE_ABORTABLE_ERROR);
  EXPECT_EQ(Flags(p.rk, 2), RAVLIN_TOPPAR_F_PEND_TXN); /* back to pending */
  bool retriable, fatal, abort;
  std::string r = Describe(ravlin_commit_transaction(p.rk, 1000), &retriable, &fatal, &abort);
  EXPECT_EQ(r.rfind("_UNDERFLOW: Failed to add partition(s) to transaction on broker ", 0), 0u) << r;
  EXPECT_TRUE(abort);
  EXPECT_EQ(Describe(ravlin_abort_transaction(p.rk, 30000)), "ok");
  EXPECT_EQ(Flags(p.rk, 0) | Flags(p.rk, 1) | Flags(p.rk, 2), 0);
}

/* A registration answered only after the abort began changes nothing. */
TEST(Txn, LateRegistrationReplyAfterAbortChangesNothing) {
  TxnProducer p;
  ASSERT_NE(p.rk, nullptr);
  ASSERT_EQ(ravlin_mock_coordinator_set(p.mc, "transaction", "txn-test", 2), 0);
  ASSERT_EQ(Describe(ravlin_init_transactions(p.rk, 30000)), "ok");
  ASSERT_EQ(ravlin_mock_broker_push_request_error_rtts(p.mc, 2, RAVLINP_AddPartitionsToTxn, 1,
                                                       RAVLIN_RESP_ERR_NO_ERROR, 1500),
            0);
  ASSERT_EQ(Describe(ravlin_begin_transaction(p.rk)), "ok");
  ASSERT_EQ(p.Produce(0, "aborted"), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard pl(p.rk->eos.txn_pending_lock);
        return !p.rk->eos.txn_waitresp_rktps.empty();
      },
      ravlin_test::kEventWaitMs)); /* the registration is in flight */
  EXPECT_EQ(Describe(ravlin_abort_transaction(p.rk, 30000)), "ok");
  EXPECT_EQ(p.failed.load(), 1); /* purged */
  EXPECT_EQ(Flags(p.rk, 0), 0);
  ASSERT_EQ(Describe(ravlin_begin_transaction(p.rk)), "ok");
  ASSERT_EQ(p.Produce(0, "committed"), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(Describe(ravlin_commit_transaction(p.rk, 30000)), "ok");
  EXPECT_EQ(p.delivered.load(), 1);
}

/* Outside InTransaction and BeginCommit the broker threads send nothing: a
 * message still queued when the transaction failed (before the purge that
 * follows reached it) waits rather than join the failed transaction. */
TEST(Txn, QueuedMessagesAreSentOnlyInsideTheTransaction) {
  TxnProducer p;
  ASSERT_NE(p.rk, nullptr);
  ASSERT_EQ(Describe(ravlin_init_transactions(p.rk, 30000)), "ok");
  ASSERT_EQ(Describe(ravlin_begin_transaction(p.rk)), "ok");
  ASSERT_EQ(p.Produce(1, "first"), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_EQ(ravlin_flush(p.rk, 30000), RAVLIN_RESP_ERR_NO_ERROR); /* partition 1 is in the transaction */
  ravlin_topic_partition_list_t *one = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(one, "t", 1);
  ASSERT_EQ(ravlin_pause_partitions(p.rk, one), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_EQ(p.Produce(1, "held"), RAVLIN_RESP_ERR_NO_ERROR);
  auto set_state = [&](ravlin_txn_state_t st) {
    std::unique_lock lk(p.rk->lock);
    p.rk->eos.txn_state = st;
  };
  set_state(RAVLIN_TXN_STATE_ABORTABLE_ERROR);
  ASSERT_EQ(ravlin_resume_partitions(p.rk, one), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(one);
  EXPECT_EQ(ravlin_flush(p.rk, 500), RAVLIN_RESP_ERR__TIMED_OUT) << "sent outside the transaction";
  EXPECT_EQ(p.delivered.load(), 1);
  set_state(RAVLIN_TXN_STATE_IN_TRANSACTION);
  EXPECT_EQ(ravlin_flush(p.rk, 30000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(p.delivered.load(), 2);
  EXPECT_EQ(Describe(ravlin_commit_transaction(p.rk, 30000)), "ok");
}

/* A read_committed consumer asks for committed offsets that a transaction
 * still holds (the coordinator answers UNSTABLE_OFFSET_COMMIT until the
 * transaction ends): the asks are sent again and answered, and the handle's
 * destroy then ends. An answer that was retried once left its partition list,
 * and through it the partition and its leader broker, behind: the destroy
 * waited for that broker thread for ever, so it is bounded here. */
TEST(Txn, CommittedOffsetsOfAnOpenTransactionAreAskedAgainAndTheConsumerEnds) {
  char errstr[256];
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER,
                            MakeConf({{"test.mock.num.brokers", "1"},
                                      {"group.id", "g-unstable"},
                                      {"isolation.level", "read_committed"},
                                      {"enable.auto.commit", "false"}}),
                            errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
  ASSERT_EQ(ravlin_mock_topic_create(mc, "t", 1, 1), 0);
  ravlin_topic_partition_list_t *parts = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(parts, "t", 0);
  ASSERT_EQ(ravlin_assign(rk, parts), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_TRUE(WaitUntil(
      [&] {
        ravlin_toppar_t *rktp = ravlin_toppar_get2(rk, "t", 0, false, false);
        if (!rktp) return false;
        bool led;
        {
          std::lock_guard lk(rktp->rktp_lock);
          led = rktp->rktp_leader != nullptr;
        }
        ravlin_toppar_destroy(rktp);
        return led;
      },
      ravlin_test::kEventWaitMs))
      << "the partition has its leader";
  ravlin_mock_start_request_tracking(mc);
  ravlin_mock_push_request_errors(mc, RAVLINP_OffsetFetch, 3, RAVLIN_RESP_ERR_UNSTABLE_OFFSET_COMMIT,
                                  RAVLIN_RESP_ERR_UNSTABLE_OFFSET_COMMIT, RAVLIN_RESP_ERR_UNSTABLE_OFFSET_COMMIT);
  EXPECT_EQ(ravlin_committed(rk, parts, 30000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(parts->elems[0].offset, RAVLIN_OFFSET_INVALID) << "nothing was committed";
  size_t cnt = 0, fetches = 0;
  ravlin_mock_request_t **reqs = ravlin_mock_get_requests(mc, &cnt);
  for (size_t i = 0; i < cnt; i++) fetches += ravlin_mock_request_api_key(reqs[i]) == RAVLINP_OffsetFetch;
  ravlin_mock_request_destroy_array(reqs, cnt);
  EXPECT_GE(fetches, 4u) << "three unstable answers, then the answer";
  ravlin_topic_partition_list_destroy(parts);

  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  std::thread([rk, ended] {
    ravlin_consumer_close(rk);
    ravlin_destroy(rk);
    ended->set_value();
  }).detach();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the consumer's destroy is still waiting for a broker thread";
}

/* The body of the request queued on the broker, which is taken off its queue. */
std::string Take(ravlin_broker_t *rkb) {
  std::string body = TakeBody(rkb);
  if (ravlin_buf_t *rkbuf = rkb->outbufs.first) {
    ravlin_bufq_deq(&rkb->outbufs, rkbuf);
    ravlin_buf_destroy(rkbuf);
  }
  return body;
}

/* The transaction requests as Kafka's own message classes write them. */
TEST(TxnWire, RequestBodiesMatchKafka) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  char errstr[512];
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"transactional.id", "tx"}}), errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  ravlin_topic_t *t1 = ravlin_topic_new(rk, "t1", nullptr), *t2 = ravlin_topic_new(rk, "t2", nullptr);
  auto tbp = std::make_unique<TestBroker>(rk);
  TestBroker &tb = *tbp;
  SetVersions(tb.rkb, {{RAVLINP_AddPartitionsToTxn, 0, 5}, {RAVLINP_AddOffsetsToTxn, 0, 4}, {RAVLINP_EndTxn, 0, 5},
                       {RAVLINP_TxnOffsetCommit, 0, 5}});
  const ravlin_pid_t pid{4711, 3};
  std::vector<std::string> cmds, ours;

  // One entry per run of a topic: t1 again after t2 is a second entry.
  ravlin_txn_toppars_t parts = {ravlin_toppar_new(t1, 0), ravlin_toppar_new(t1, 3), ravlin_toppar_new(t2, 1),
                                ravlin_toppar_new(t1, 2)};
  ASSERT_EQ(ravlin_AddPartitionsToTxnRequest(tb.rkb, "tx", pid, parts, errstr, sizeof errstr, ravlin_replyq_t{},
                                             NoReply, nullptr),
            RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(tb.rkb->outbufs.first->reqhdr.ApiVersion, 0);
  ours.push_back(Take(tb.rkb));
  cmds.push_back("json2req 24 0 {\"v3AndBelowTransactionalId\":\"tx\",\"v3AndBelowProducerId\":4711,"
                 "\"v3AndBelowProducerEpoch\":3,\"v3AndBelowTopics\":[{\"name\":\"t1\",\"partitions\":[0,3]},"
                 "{\"name\":\"t2\",\"partitions\":[1]},{\"name\":\"t1\",\"partitions\":[2]}]}");
  for (ravlin_toppar_t *rktp : parts) ravlin_toppar_destroy(rktp);

  ASSERT_EQ(ravlin_AddOffsetsToTxnRequest(tb.rkb, "tx", pid, "grp", errstr, sizeof errstr, ravlin_replyq_t{}, NoReply,
                                          nullptr),
            RAVLIN_RESP_ERR_NO_ERROR);
  ours.push_back(Take(tb.rkb));
  cmds.push_back("json2req 25 0 {\"transactionalId\":\"tx\",\"producerId\":4711,\"producerEpoch\":3,\"groupId\":\"grp\"}");
  for (bool commit : {true, false}) {
    ASSERT_EQ(ravlin_EndTxnRequest(tb.rkb, "tx", pid, commit, errstr, sizeof errstr, ravlin_replyq_t{}, NoReply, nullptr),
              RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(tb.rkb->outbufs.first->reqhdr.ApiVersion, 1);
    EXPECT_EQ(tb.rkb->outbufs.first->u.EndTxn.commit, commit);
    ours.push_back(Take(tb.rkb));
    cmds.push_back(std::string("json2req 26 1 {\"transactionalId\":\"tx\",\"producerId\":4711,\"producerEpoch\":3,"
                               "\"committed\":") + (commit ? "true" : "false") + "}");
  }

  // TxnOffsetCommit leaves out logical offsets; versions 0 to 3.
  {
    std::unique_lock lk(rk->lock);
    rk->eos.txn_state = RAVLIN_TXN_STATE_IN_TRANSACTION;
    rk->eos.idemp_state = RAVLIN_IDEMP_STATE_ASSIGNED;
    rk->eos.pid = pid;
  }
  ravlin_op_t *rko = ravlin_op_new_cb(rk, RAVLIN_OP_TXN, ravlin_txn_op_send_offsets_to_transaction);
  auto *p = ravlin_txn_offsets_payload(rko);
  p->offsets = ravlin_topic_partition_list_new(3);
  ravlin_topic_partition_list_add(p->offsets, "t1", 0)->offset = 10;
  ravlin_topic_partition_list_add(p->offsets, "t1", 1)->offset = RAVLIN_OFFSET_INVALID;
  ravlin_topic_partition_t *e = ravlin_topic_partition_list_add(p->offsets, "t2", 4);
  e->offset = 20;
  e->metadata = strdup("md");
  e->metadata_size = 2;
  ravlin_topic_partition_set_leader_epoch(e, 7);
  p->cgmetadata = ravlin_consumer_group_metadata_new_with_genid("grp", 5, "member-1", "inst");
  for (int16_t v = 0; v <= 3; v++) {
    SetVersions(tb.rkb, {{RAVLINP_TxnOffsetCommit, 0, v}});
    ASSERT_EQ(ravlin_txn_send_TxnOffsetCommitRequest(tb.rkb, rko, ravlin_replyq_t{}, NoReply, nullptr),
              RAVLIN_RESP_ERR_NO_ERROR);
    ours.push_back(Take(tb.rkb));
    std::string epoch = v >= 2 ? ",\"committedLeaderEpoch\":" : "";
    cmds.push_back("json2req 28 " + std::to_string(v) +
                   " {\"transactionalId\":\"tx\",\"groupId\":\"grp\",\"producerId\":4711,\"producerEpoch\":3," +
                   (v >= 3 ? "\"generationId\":5,\"memberId\":\"member-1\",\"groupInstanceId\":\"inst\"," : "") +
                   "\"topics\":[{\"name\":\"t1\",\"partitions\":[{\"partitionIndex\":0,\"committedOffset\":10" +
                   (v >= 2 ? epoch + "-1" : "") + ",\"committedMetadata\":\"\"}]},{\"name\":\"t2\",\"partitions\":[{"
                   "\"partitionIndex\":4,\"committedOffset\":20" + (v >= 2 ? epoch + "7" : "") +
                   ",\"committedMetadata\":\"md\"}]}]}");
  }
  // Nothing to commit: no request.
  p->offsets->elems[0].offset = RAVLIN_OFFSET_INVALID;
  p->offsets->elems[2].offset = RAVLIN_OFFSET_INVALID;
  EXPECT_EQ(ravlin_txn_send_TxnOffsetCommitRequest(tb.rkb, rko, ravlin_replyq_t{}, NoReply, nullptr),
            RAVLIN_RESP_ERR__NO_OFFSET);
  EXPECT_EQ(ravlin_bufq_cnt(&tb.rkb->outbufs), 0);
  ravlin_op_destroy(rko);

  // Brokers without the requests: the texts, and nothing sent.
  SetVersions(tb.rkb, {});
  EXPECT_EQ(ravlin_EndTxnRequest(tb.rkb, "tx", pid, true, errstr, sizeof errstr, ravlin_replyq_t{}, NoReply, nullptr),
            RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
  EXPECT_STREQ(errstr, "EndTxnRequest (KIP-98) not supported by broker, requires broker version >= 0.11.0");
  EXPECT_EQ(ravlin_AddOffsetsToTxnRequest(tb.rkb, "tx", pid, "g", errstr, sizeof errstr, ravlin_replyq_t{}, NoReply,
                                          nullptr),
            RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
  EXPECT_STREQ(errstr, "AddOffsetsToTxnRequest (KIP-98) not supported by broker, requires broker version >= 0.11.0");
  EXPECT_EQ(ravlin_AddPartitionsToTxnRequest(tb.rkb, "tx", pid, {}, errstr, sizeof errstr, ravlin_replyq_t{}, NoReply,
                                             nullptr),
            RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
  EXPECT_STREQ(errstr, "AddPartitionsToTxnRequest (KIP-98) not supported by broker, requires broker version >= 0.11.0");
  EXPECT_EQ(ravlin_bufq_cnt(&tb.rkb->outbufs), 0);

  auto want = KafkaSchema(cp, cmds);
  for (size_t i = 0; i < cmds.size(); i++) EXPECT_EQ(ours[i], want[i]) << cmds[i];
  {
    std::unique_lock lk(rk->lock);
    rk->eos.txn_state = RAVLIN_TXN_STATE_INIT;
    rk->eos.idemp_state = RAVLIN_IDEMP_STATE_INIT;
  }
  ravlin_topic_destroy(t1);
  ravlin_topic_destroy(t2);
  tbp.reset();
  ravlin_destroy(rk);
}

}  // namespace
