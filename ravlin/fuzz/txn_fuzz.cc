// Fuzzes the transaction manager's handlers of the coordinator's replies:
// AddPartitionsToTxn (version 0), AddOffsetsToTxn (0), TxnOffsetCommit (0 to
// 3; 3 is flexible) and EndTxn (0 and 1), on a handle record with
// transactional.id and no threads. The first byte picks the reply (bits 0-1),
// the version (bits 2-3) and, for EndTxn, the transaction state (bits 5-6:
// committing, aborting, abortable error, ready) and, in the last two, commit
// or abort (bit 4); the rest is the response body. Each input starts from a
// transaction in progress with t [0] and t [1] waiting for their
// registration; what a handler leaves behind (timers, the send-offsets op
// waiting for its coordinator, errors, partition lists) is undone after it.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "broker/ravlin_coord.h"
#include "core/ravlin_error.h"
#include "eos/ravlin_idempotence.h"
#include "fuzz_support.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"
#include "txn/ravlin_txn.h"

namespace {

struct TxnEnv {
  ravlin_t *rk;
  ravlin_toppar_t *rktp[3];
  TxnEnv() {
    auto &env = ravlin_fuzz::Get();
    rk = &env.rk;
    rk->conf.transactional_id = strdup("fuzz-txn");
    // The logical "TxnCoordinator" broker, without a thread.
    auto *coord = new ravlin_broker_s();
    coord->rk = rk;
    coord->source = RAVLIN_LOGICAL;
    std::snprintf(coord->name, sizeof coord->name, "TxnCoordinator");
    coord->ops = ravlin_q_new(rk);
    ravlin_bufq_init(&coord->outbufs);
    ravlin_bufq_init(&coord->waitresps);
    ravlin_bufq_init(&coord->retrybufs);
    kes_avg_init(&coord->avg_rtt, 500000, false);
    kes_avg_init(&coord->avg_outbuf_latency, 100000, false);
    kes_avg_init(&coord->avg_int_latency, 100000, false);
    kes_avg_init(&coord->avg_throttle, 5000000, false);
    coord->thread_id = std::this_thread::get_id();
    rk->eos.txn_coord = coord;
    ravlin_topic_t *rkt = ravlin_topic_new0(rk, "t", nullptr, nullptr, true);
    {
      std::unique_lock lk(rkt->rkt_lock);
      ravlin_topic_partition_cnt_update(rkt, 3);
    }
    for (int32_t i = 0; i < 3; i++) {
      std::shared_lock lk(rkt->rkt_lock);
      rktp[i] = ravlin_toppar_get0(rkt, i, false);
    }
  }

  /* A transaction in progress, t [0] and t [1] in the registration in flight. */
  void Begin(ravlin_txn_state_t st, const char *api = "send_offsets_to_transaction") {
    {
      std::unique_lock lk(rk->lock);
      rk->eos.pid = ravlin_pid_t{1000, 1};
      rk->eos.idemp_state = RAVLIN_IDEMP_STATE_ASSIGNED;
      rk->eos.txn_state = st;
      rk->eos.txn_req_cnt = 1;
    }
    {
      std::lock_guard lk(rk->eos.txn_curr_api.lock);
      std::snprintf(rk->eos.txn_curr_api.name, sizeof rk->eos.txn_curr_api.name, "%s", api);
    }
    std::lock_guard pl(rk->eos.txn_pending_lock);
    for (int i = 0; i < 2; i++) {
      {
        std::lock_guard lk(rktp[i]->rktp_lock);
        rktp[i]->rktp_flags |= RAVLIN_TOPPAR_F_PEND_TXN;
      }
      rk->eos.txn_waitresp_rktps.push_back(ravlin_toppar_keep(rktp[i]));
    }
  }

  void End() {
    auto &eos = rk->eos;
    ravlin_timer_stop(&rk->timers, &eos.txn_coord_tmr, true);
    ravlin_timer_stop(&rk->timers, &eos.txn_register_parts_tmr, true);
    ravlin_timer_stop(&rk->timers, &eos.pid_tmr, true);
    // A send-offsets op waiting in a coordinator lookup comes back through
    // the main queue, which the input's end purges: its handler frees it.
    ravlin_coord_reqs_term(rk);
    ravlin_coord_reqs_init(rk);
    {
      std::lock_guard pl(eos.txn_pending_lock);
      ravlin_txn_clear_partitions_flag(&eos.txn_waitresp_rktps, RAVLIN_TOPPAR_F_PEND_TXN);
      ravlin_txn_clear_partitions_flag(&eos.txn_pending_rktps, RAVLIN_TOPPAR_F_PEND_TXN);
    }
    ravlin_txn_clear_partitions_flag(&eos.txn_rktps, RAVLIN_TOPPAR_F_IN_TXN);
    {
      std::lock_guard lk(eos.txn_curr_api.lock);
      if (eos.txn_curr_api.error) ravlin_error_destroy(eos.txn_curr_api.error);
      eos.txn_curr_api.error = nullptr;
      eos.txn_curr_api.has_result = false;
      eos.txn_curr_api.name[0] = '\0';
    }
    if (eos.txn_curr_coord) {
      ravlin_broker_destroy(eos.txn_curr_coord);
      eos.txn_curr_coord = nullptr;
    }
    std::unique_lock lk(rk->lock);
    std::free(eos.txn_errstr);
    eos.txn_errstr = nullptr;
    eos.txn_err = RAVLIN_RESP_ERR_NO_ERROR;
    eos.txn_requires_epoch_bump = false;
    eos.txn_wait_coord = false;
    std::free(rk->fatal.errstr);
    rk->fatal.errstr = nullptr;
    rk->fatal.err.store(0);
    ravlin_q_purge(eos.txn_coord->ops);
  }
};

TxnEnv &Get() {
  static TxnEnv *env = new TxnEnv(); /* lives for the process */
  return *env;
}

/* The send-offsets op the AddOffsetsToTxn and TxnOffsetCommit replies own. */
ravlin_op_t *OffsetsOp(ravlin_t *rk) {
  ravlin_op_t *rko = ravlin_op_new_cb(rk, RAVLIN_OP_TXN, ravlin_txn_op_send_offsets_to_transaction);
  auto *p = ravlin_txn_offsets_payload(rko);
  p->offsets = ravlin_topic_partition_list_new(2);
  ravlin_topic_partition_list_add(p->offsets, "t", 0)->offset = 10;
  ravlin_topic_partition_list_add(p->offsets, "t", 1)->offset = 20;
  p->cgmetadata = ravlin_consumer_group_metadata_new("g");
  p->abs_timeout = -1;
  return rko;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  auto &txn = Get();
  ravlin_t *rk = txn.rk;
  ravlin_broker_t *coord = rk->eos.txn_coord;
  const int kind = data[0] & 3, ver_bits = (data[0] >> 2) & 3;
  bool commit = data[0] & 0x10;
  static const ravlin_txn_state_t end_states[] = {
      RAVLIN_TXN_STATE_COMMITTING_TRANSACTION, RAVLIN_TXN_STATE_ABORTING_TRANSACTION,
      RAVLIN_TXN_STATE_ABORTABLE_ERROR, RAVLIN_TXN_STATE_READY};
  void *gen = reinterpret_cast<void *>(static_cast<intptr_t>(rk->eos.txn_gen));
  switch (kind) {
    case 0: { /* AddPartitionsToTxn */
      txn.Begin(RAVLIN_TXN_STATE_IN_TRANSACTION);
      ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 1, size - 1, RAVLINP_AddPartitionsToTxn, 0, false);
      ravlin_txn_handle_AddPartitionsToTxn(rk, env.rkb, RAVLIN_RESP_ERR_NO_ERROR, rkbuf, nullptr, gen);
      ravlin_buf_destroy(rkbuf);
      break;
    }
    case 1: { /* AddOffsetsToTxn */
      txn.Begin(RAVLIN_TXN_STATE_IN_TRANSACTION);
      ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 1, size - 1, RAVLINP_AddOffsetsToTxn, 0, false);
      ravlin_txn_handle_AddOffsetsToTxn(rk, env.rkb, RAVLIN_RESP_ERR_NO_ERROR, rkbuf, nullptr, OffsetsOp(rk));
      ravlin_buf_destroy(rkbuf);
      break;
    }
    case 2: { /* TxnOffsetCommit */
      txn.Begin(RAVLIN_TXN_STATE_IN_TRANSACTION);
      int16_t ver = static_cast<int16_t>(ver_bits);
      ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 1, size - 1, RAVLINP_TxnOffsetCommit, ver, ver >= 3);
      ravlin_txn_handle_TxnOffsetCommit(rk, env.rkb, RAVLIN_RESP_ERR_NO_ERROR, rkbuf, nullptr, OffsetsOp(rk));
      ravlin_buf_destroy(rkbuf);
      break;
    }
    default: { /* EndTxn */
      // The call in progress matches the state: commit_transaction sends
      // EndTxn commit, abort_transaction EndTxn abort.
      ravlin_txn_state_t st = end_states[(data[0] >> 5) & 3];
      if (st == RAVLIN_TXN_STATE_COMMITTING_TRANSACTION) commit = true;
      if (st == RAVLIN_TXN_STATE_ABORTING_TRANSACTION) commit = false;
      txn.Begin(st, commit ? "commit_transaction" : "abort_transaction");
      if (st == RAVLIN_TXN_STATE_ABORTABLE_ERROR) {
        std::unique_lock lk(rk->lock);
        rk->eos.txn_err = RAVLIN_RESP_ERR__STATE;
        rk->eos.txn_errstr = strdup("earlier failure");
      }
      int16_t ver = static_cast<int16_t>(ver_bits & 1);
      ravlin_buf_t *request = ravlin_buf_new_request(coord, RAVLINP_EndTxn, 1, 64);
      ravlin_buf_write_i8(request, commit ? 1 : 0);
      request->u.EndTxn.commit = commit;
      request->reqhdr.ApiVersion = ver;
      request->abs_timeout = 1; /* out of time: never queued again */
      ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 1, size - 1, RAVLINP_EndTxn, ver, false);
      ravlin_txn_handle_EndTxn(rk, env.rkb, RAVLIN_RESP_ERR_NO_ERROR, rkbuf, request, gen);
      ravlin_buf_destroy(rkbuf);
      ravlin_buf_destroy(request);
      break;
    }
  }
  txn.End();
  env.Reset();
  ravlin_q_purge(env.rk.ops_q);
  return 0;
}
