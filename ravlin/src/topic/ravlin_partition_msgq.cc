// Partition message queues: produced messages entering a partition (message
// ids, order, waking the broker thread), retries with back-off, purges, the
// tear-down of a partition's queues and the switch to a new producer id.
#include <cinttypes>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

void ravlin_toppar_enq_msg(ravlin_toppar_t *rktp, ravlin_msg_t *rkm, int64_t now, bool count_enq) {
  ravlin_q_t *wakeup_q = nullptr;
  {
    std::lock_guard lk(rktp->rktp_lock);
    if (count_enq) {
      // Written only here, under the partition lock: no atomic increment needed.
      auto &c = rktp->rktp_c.producer_enq_msgs;
      c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    if (!rkm->rkm_u.producer.msgid && rktp->rktp_partition != RAVLIN_PARTITION_UA)
      rkm->rkm_u.producer.msgid = ++rktp->rktp_msgid;
    int32_t cnt;
    if (rktp->rktp_partition == RAVLIN_PARTITION_UA || rktp->rktp_rkt->rkt_conf.queuing_strategy == 0)
      cnt = ravlin_msgq_enq(&rktp->rktp_msgq, rkm);
    else
      cnt = ravlin_msgq_enq_sorted(rktp->rktp_rkt, &rktp->rktp_msgq, rkm);
    auto &w = rktp->rktp_msgq.rkmq_wakeup;
    if (rktp->rktp_partition != RAVLIN_PARTITION_UA && !w.signalled && rktp->rktp_msgq_wakeup_q &&
        (now >= w.abstime || (cnt == 1 && w.on_first) || cnt >= w.msg_cnt ||
         rktp->rktp_msgq.rkmq_msg_bytes > w.msg_bytes)) {
      w.signalled = true;
      wakeup_q = ravlin_q_keep(rktp->rktp_msgq_wakeup_q);
    }
  }
  if (wakeup_q) {
    ravlin_q_yield(wakeup_q);
    ravlin_q_destroy(wakeup_q);
  }
}

void ravlin_toppar_insert_msgq(ravlin_toppar_t *rktp, ravlin_msgq_t *rkmq) {
  std::lock_guard lk(rktp->rktp_lock);
  ravlin_msgq_insert_msgq(&rktp->rktp_msgq, rkmq, rktp->rktp_rkt->rkt_msg_order_cmp);
}

int ravlin_toppar_retry_msgq(ravlin_toppar_t *rktp, ravlin_msgq_t *rkmq, int incr_retry, ravlin_msg_status_t status) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  if (ravlin_terminating(rk)) return 1;
  std::lock_guard lk(rktp->rktp_lock);
  return ravlin_retry_msgq(&rktp->rktp_msgq, rkmq, incr_retry, rk->conf.message_send_max_retries, 0, status,
                           rktp->rktp_rkt->rkt_msg_order_cmp, true, rk->conf.retry_backoff_ms,
                           rk->conf.retry_backoff_max_ms);
}

int ravlin_toppar_purge_queues(ravlin_toppar_t *rktp, int purge_flags, bool include_xmit_msgq) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  RAVLIN_ASSERT(rk, rk->type == RAVLIN_PRODUCER);
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "PURGE", "%s [%" PRId32 "]: purging queues (purge_flags 0x%x, %s xmit_msgq)",
             ravlin_toppar_topic_name(rktp), rktp->rktp_partition, purge_flags, include_xmit_msgq ? "include" : "exclude");
  if (!(purge_flags & RAVLIN_PURGE_F_QUEUE)) return 0;
  ravlin_msgq_t rkmq;
  ravlin_msgq_init(&rkmq);
  if (include_xmit_msgq) {
    RAVLIN_ASSERT(rk, rktp->rktp_broker && ravlin_broker_is_thread(rktp->rktp_broker));
    ravlin_msgq_move(&rkmq, &rktp->rktp_xmit_msgq);
  }
  {
    std::lock_guard lk(rktp->rktp_lock);
    ravlin_msgq_concat(&rkmq, &rktp->rktp_msgq);
    int cnt = ravlin_msgq_len(&rkmq);
    if (cnt > 0 && (purge_flags & RAVLIN_PURGE_F_ABORT_TXN)) {
      rktp->rktp_eos.epoch_base_msgid += static_cast<uint64_t>(cnt);
      ravlin_dbg(rk, RAVLIN_DBG_TOPIC | RAVLIN_DBG_EOS, "ADVBASE",
                 "%s [%" PRId32 "] advancing epoch base msgid to %" PRIu64 " due to %d message(s) in aborted transaction",
                 ravlin_toppar_topic_name(rktp), rktp->rktp_partition, rktp->rktp_eos.epoch_base_msgid, cnt);
    }
  }
  int cnt = ravlin_msgq_len(&rkmq);
  ravlin_dr_msgq0(rktp->rktp_rkt, &rkmq, RAVLIN_RESP_ERR__PURGE_QUEUE, nullptr);
  return cnt;
}

void ravlin_purge_ua_toppar_queues(ravlin_t *rk) {
  int part_cnt = 0, msg_cnt = 0;
  std::shared_lock lk(rk->lock);
  for (ravlin_topic_t *rkt = rk->topics_head; rkt; rkt = rkt->rkt_next) {
    ravlin_toppar_t *rktp;
    {
      std::shared_lock tlk(rkt->rkt_lock);
      rktp = rkt->rkt_ua ? ravlin_toppar_keep(rkt->rkt_ua) : nullptr;
    }
    if (!rktp) continue;
    ravlin_msgq_t rkmq;
    ravlin_msgq_init(&rkmq);
    {
      std::lock_guard plk(rktp->rktp_lock);
      ravlin_msgq_move(&rkmq, &rktp->rktp_msgq);
    }
    int cnt = ravlin_msgq_len(&rkmq);
    if (cnt) {
      part_cnt++;
      msg_cnt += cnt;
      ravlin_dr_msgq0(rkt, &rkmq, RAVLIN_RESP_ERR__PURGE_QUEUE, nullptr);
    }
    ravlin_toppar_destroy(rktp);
  }
  if (msg_cnt > 0)
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC | RAVLIN_DBG_QUEUE, "PURGEQ", "Purged %i message(s) from %d UA-partition(s)", msg_cnt,
               part_cnt);
}

void ravlin_toppar_purge_and_disable_queues(ravlin_toppar_t *rktp) {
  ravlin_q_disable(rktp->rktp_fetchq);
  ravlin_q_purge(rktp->rktp_fetchq);
  ravlin_q_disable(rktp->rktp_ops);
  ravlin_q_purge(rktp->rktp_ops);
}

void ravlin_toppar_purge_internal_fetch_queue_maybe(ravlin_toppar_t *rktp) {
  ravlin_q_t *rkq = rktp->rktp_fetchq;
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  std::unique_lock lk(rkq->lock);
  if (!(rktp->rktp_flags & RAVLIN_TOPPAR_F_REMOVE) || rktp->rktp_broker || rktp->rktp_next_broker || rkq->fwdq)
    return;
  int msgs = 0, barriers = 0, other = 0;
  for (ravlin_op_t *rko = rkq->head; rko; rko = rko->next) {
    switch (RAVLIN_OP_TYPE(rko)) {
      case RAVLIN_OP_FETCH:
        msgs++;
        break;
      case RAVLIN_OP_BARRIER:
        barriers++;
        break;
      default:
        other++;
        ravlin_log(rk, RAVLIN_LOG_WARNING, "PARTDEL", "Purging toppar fetch queue buffer opwith unexpected type: %s",
                   ravlin_op2str(rko->type));
    }
  }
  if (rkq->cnt) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "PARTDEL",
               "Purge toppar fetch queue buffer containing %d op(s) (%d barrier(s), %d message(s), %d other) to avoid "
               "circular references",
               rkq->cnt, barriers, msgs, other);
    ravlin_q_purge0(rkq, false);
  } else {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "PARTDEL", "Not purging toppar fetch queue buffer. No ops present in the buffer.");
  }
}

int ravlin_toppar_pid_change(ravlin_toppar_t *rktp, ravlin_pid_t pid, uint64_t base_msgid) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  int32_t inflight = rktp->rktp_msgs_inflight.load();
  if (inflight > 0) {
    ravlin_dbg(rk, RAVLIN_DBG_EOS | RAVLIN_DBG_TOPIC, "NEWPID", "%s [%" PRId32 "] will not change %s -> %s yet: %d message(s) still in-flight from current epoch",
               ravlin_toppar_topic_name(rktp), rktp->rktp_partition, ravlin_pid2str(rktp->rktp_eos.pid),
               ravlin_pid2str(pid), inflight);
    return 0;
  }
  RAVLIN_ASSERT(rk, base_msgid != 0);
  std::lock_guard lk(rktp->rktp_lock);
  ravlin_dbg(rk, RAVLIN_DBG_EOS | RAVLIN_DBG_TOPIC, "NEWPID", "%s [%" PRId32 "] changed %s -> %s with base MsgId %" PRIu64,
             ravlin_toppar_topic_name(rktp), rktp->rktp_partition, ravlin_pid2str(rktp->rktp_eos.pid),
             ravlin_pid2str(pid), base_msgid);
  rktp->rktp_eos.pid = pid;
  ravlin_dbg(rk, RAVLIN_DBG_EOS | RAVLIN_DBG_TOPIC, "RESETSEQ", "%s [%" PRId32 "] resetting epoch base seq from %" PRIu64
             " to %" PRIu64, ravlin_toppar_topic_name(rktp), rktp->rktp_partition, rktp->rktp_eos.epoch_base_msgid,
             base_msgid);
  rktp->rktp_eos.next_ack_seq = 0;
  rktp->rktp_eos.next_err_seq = 0;
  rktp->rktp_eos.epoch_base_msgid = base_msgid;
  return 1;
}
