// Partition objects: creation and destruction, the look-ups that hand them
// out (by id, with the availability rules, by name with creation, desired
// partitions), delegation to a broker thread, leader updates, the fetch state
// and op version, fetch positions.
#include "topic/ravlin_partition.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "broker/ravlin_broker.h"
#include "consumer/ravlin_fetcher.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "metadata/ravlin_metadata.h"
#include "topic/ravlin_offset.h"
#include "topic/ravlin_topic.h"

const char *ravlin_fetch_states[] = {"none", "stopping", "stopped", "offset-query", "offset-wait",
                                     "validate-epoch-wait", "active"};

int ravlin_fetch_pos_cmp(const ravlin_fetch_pos_t *a, const ravlin_fetch_pos_t *b) {
  if (a->leader_epoch != -1 && b->leader_epoch != -1 && a->leader_epoch != b->leader_epoch)
    return a->leader_epoch < b->leader_epoch ? -1 : 1;
  if (a->offset != b->offset) return a->offset < b->offset ? -1 : 1;
  return 0;
}

const char *ravlin_fetch_pos2str(ravlin_fetch_pos_t fetchpos) {
  static thread_local char ret[2][64];
  static thread_local int idx;
  idx = (idx + 1) % 2;
  std::snprintf(ret[idx], sizeof ret[idx], "offset %s (leader epoch %d)", ravlin_offset2str(fetchpos.offset),
                fetchpos.leader_epoch);
  return ret[idx];
}

const char *ravlin_toppar_topic_name(const ravlin_toppar_t *rktp) { return rktp->rktp_rkt->rkt_topic->str; }

int32_t ravlin_toppar_version(const ravlin_toppar_t *rktp) { return rktp->rktp_version.load(); }

/* ------------------------------------------------------------------------ */
/* Life cycle */

ravlin_toppar_t *ravlin_toppar_new0(ravlin_topic_t *rkt, int32_t partition, const char *func, int line) {
  ravlin_t *rk = rkt->rkt_rk;
  auto *rktp = new ravlin_toppar_s();
  rktp->rktp_partition = partition;
  rktp->rktp_rkt = rkt;
  if (partition != RAVLIN_PARTITION_UA) rktp->rktp_flags |= RAVLIN_TOPPAR_F_UNKNOWN;
  rktp->rktp_fetch_msg_max_bytes = rk->conf.fetch_message_max_bytes;
  rktp->rktp_offsets.fetch_pos = ravlin_fetch_pos_make(0, -1, false);
  rktp->rktp_offsets.eof_offset = RAVLIN_OFFSET_INVALID;
  rktp->rktp_offsets_fin = rktp->rktp_offsets;
  rktp->rktp_ls_offset = rktp->rktp_hi_offset = rktp->rktp_lo_offset = RAVLIN_OFFSET_INVALID;
  ravlin_fetch_pos_t invalid = ravlin_fetch_pos_make(RAVLIN_OFFSET_INVALID, -1, false);
  rktp->rktp_query_pos = rktp->rktp_next_fetch_start = rktp->rktp_last_next_fetch_start = invalid;
  rktp->rktp_offset_validation_pos = rktp->rktp_app_pos = rktp->rktp_stored_pos = invalid;
  rktp->rktp_committing_pos = rktp->rktp_committed_pos = invalid;
  rktp->rktp_fetchq = ravlin_q_new_consume(rk);
  rktp->rktp_ops = ravlin_q_new(rk);
  rktp->rktp_ops->serve = ravlin_toppar_op_serve; /* the partition ops of a consumer */
  if (rk->type == RAVLIN_CONSUMER && partition != RAVLIN_PARTITION_UA && rk->conf.statistics_interval_ms > 0) {
    int intvl_ms = rk->conf.statistics_interval_ms < 10000 ? 10000 : rk->conf.statistics_interval_ms;
    ravlin_timer_start(&rk->timers, &rktp->rktp_consumer_lag_tmr, static_cast<int64_t>(intvl_ms) * 1000,
                       ravlin_toppar_consumer_lag_tmr_cb, rktp);
  }
  ravlin_topic_keep(rkt);
  ravlin_q_fwd_set(rktp->rktp_ops, rk->ops_q);
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "TOPPARNEW", "NEW %s [%" PRId32 "] %p refcnt %p (at %s:%d)", rkt->rkt_topic->str,
             partition, static_cast<void *>(rktp), static_cast<void *>(&rktp->rktp_refcnt), func, line);
  return ravlin_toppar_keep(rktp);
}

ravlin_toppar_t *ravlin_toppar_keep(ravlin_toppar_t *rktp) {
  rktp->rktp_refcnt.fetch_add(1, std::memory_order_relaxed);
  return rktp;
}

void ravlin_toppar_destroy(ravlin_toppar_t *rktp) {
  int32_t prev = rktp->rktp_refcnt.fetch_sub(1, std::memory_order_acq_rel);
  if (prev <= 0) RAVLIN_CRASH(nullptr, "assert: refcnt sub-zero");
  if (prev == 1) ravlin_toppar_destroy_final(rktp);
}

void ravlin_toppar_destroy_final(ravlin_toppar_t *rktp) {
  ravlin_topic_t *rkt = rktp->rktp_rkt;
  ravlin_t *rk = rkt->rkt_rk;
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "TOPPARREMOVE", "Removing toppar %s [%" PRId32 "] %p", rkt->rkt_topic->str,
             rktp->rktp_partition, static_cast<void *>(rktp));
  ravlin_timer_stop(&rk->timers, &rktp->rktp_validate_tmr, true);
  ravlin_timer_stop(&rk->timers, &rktp->rktp_offset_query_tmr, true);
  ravlin_timer_stop(&rk->timers, &rktp->rktp_consumer_lag_tmr, true);
  ravlin_timer_stop(&rk->timers, &rktp->rktp_offset_commit_tmr, true);
  ravlin_timer_stop(&rk->timers, &rktp->rktp_offset_sync_tmr, true);
  ravlin_q_fwd_set(rktp->rktp_ops, nullptr);
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "DESTROY", "%s [%" PRId32 "]: %p DESTROY_FINAL", rkt->rkt_topic->str,
             rktp->rktp_partition, static_cast<void *>(rktp));
  RAVLIN_ASSERT(rk, ravlin_msgq_len(&rktp->rktp_xmit_msgq) == 0);
  ravlin_dr_msgq0(rkt, &rktp->rktp_msgq, RAVLIN_RESP_ERR__DESTROY, nullptr);
  ravlin_q_destroy_owner(rktp->rktp_fetchq);
  ravlin_q_destroy_owner(rktp->rktp_ops);
  if (rktp->rktp_replyq.q) ravlin_q_destroy(rktp->rktp_replyq.q);
  if (rktp->rktp_leader) ravlin_broker_destroy(rktp->rktp_leader);
  if (rktp->rktp_msgq_wakeup_q) ravlin_q_destroy(rktp->rktp_msgq_wakeup_q);
  std::free(rktp->rktp_stored_metadata);
  ravlin_topic_destroy0(rkt);
  delete rktp;
}

/* ------------------------------------------------------------------------ */
/* Look-ups */

ravlin_toppar_t *ravlin_toppar_get0(ravlin_topic_t *rkt, int32_t partition, bool ua_on_miss) {
  ravlin_toppar_t *rktp = nullptr;
  if (partition >= 0 && partition < rkt->rkt_partition_cnt)
    rktp = rkt->rkt_p[partition];
  else if (partition == RAVLIN_PARTITION_UA || ua_on_miss)
    rktp = rkt->rkt_ua;
  return rktp ? ravlin_toppar_keep(rktp) : nullptr;
}

ravlin_toppar_t *ravlin_toppar_get_avail(ravlin_topic_t *rkt, int32_t partition, bool, ravlin_resp_err_t *errp) {
  switch (rkt->rkt_state) {
    case RAVLIN_TOPIC_S_NOTEXISTS:
      *errp = RAVLIN_RESP_ERR__UNKNOWN_TOPIC;
      return nullptr;
    case RAVLIN_TOPIC_S_ERROR:
      *errp = rkt->rkt_err;
      return nullptr;
    case RAVLIN_TOPIC_S_UNKNOWN:
      partition = RAVLIN_PARTITION_UA;
      break;
    case RAVLIN_TOPIC_S_EXISTS:
      if (rkt->rkt_partition_cnt == 0) {
        partition = RAVLIN_PARTITION_UA;
      } else if (partition >= rkt->rkt_partition_cnt) {
        *errp = RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
        return nullptr;
      }
      break;
    default:
      RAVLIN_CRASH(rkt->rkt_rk, "assert: !*\"NOTREACHED\"");
  }
  ravlin_toppar_t *rktp = ravlin_toppar_get0(rkt, partition, false);
  if (!rktp)
    *errp = rkt->rkt_state == RAVLIN_TOPIC_S_NOTEXISTS ? RAVLIN_RESP_ERR__UNKNOWN_TOPIC
                                                         : RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
  return rktp;
}

ravlin_toppar_t *ravlin_toppar_get2(ravlin_t *rk, const char *topic, int32_t partition, bool, bool create_on_miss) {
  ravlin_topic_t *rkt;
  {
    std::unique_lock lk(rk->lock);
    rkt = ravlin_topic_find(rk, topic, false);
    if (!rkt) {
      if (!create_on_miss) return nullptr;
      rkt = ravlin_topic_new0(rk, topic, nullptr, nullptr, false);
      if (!rkt) {
        int errnox = errno;
        lk.unlock();
        ravlin_log(rk, RAVLIN_LOG_ERR, "TOPIC", "Failed to create local topic \"%s\": %s", topic,
                   std::strerror(errnox));
        return nullptr;
      }
    }
  }
  ravlin_toppar_t *rktp;
  {
    std::unique_lock tlk(rkt->rkt_lock);
    rktp = ravlin_toppar_desired_add(rkt, partition);
  }
  ravlin_topic_destroy0(rkt);
  return rktp;
}

ravlin_toppar_t *ravlin_toppar_desired_get(ravlin_topic_t *rkt, int32_t partition) {
  ravlin_toppar_t *rktp;
  int i;
  KES_LIST_FOREACH(rktp, &rkt->rkt_desp, i)
  if (rktp->rktp_partition == partition) return ravlin_toppar_keep(rktp);
  return nullptr;
}

void ravlin_toppar_desired_link(ravlin_toppar_t *rktp) {
  if (rktp->rktp_flags & RAVLIN_TOPPAR_F_ON_DESP) return;
  ravlin_toppar_keep(rktp);
  rktp->rktp_err_told = RAVLIN_RESP_ERR_NO_ERROR;
  kes_list_add(&rktp->rktp_rkt->rkt_desp, rktp);
  kes_interval_reset(&rktp->rktp_rkt->rkt_desp_refresh_intvl);
  rktp->rktp_flags |= RAVLIN_TOPPAR_F_ON_DESP;
}

void ravlin_toppar_desired_unlink(ravlin_toppar_t *rktp) {
  if (!(rktp->rktp_flags & RAVLIN_TOPPAR_F_ON_DESP)) return;
  rktp->rktp_flags &= ~RAVLIN_TOPPAR_F_ON_DESP;
  kes_list_remove(&rktp->rktp_rkt->rkt_desp, rktp);
  kes_interval_reset(&rktp->rktp_rkt->rkt_desp_refresh_intvl);
  ravlin_toppar_destroy(rktp);
}

void ravlin_toppar_desired_add0(ravlin_toppar_t *rktp) {
  if (rktp->rktp_flags & RAVLIN_TOPPAR_F_DESIRED) return;
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "DESIRED", "%s [%" PRId32 "]: marking as DESIRED", ravlin_toppar_topic_name(rktp),
             rktp->rktp_partition);
  rktp->rktp_flags &= ~RAVLIN_TOPPAR_F_REMOVE;
  rktp->rktp_flags |= RAVLIN_TOPPAR_F_DESIRED;
  if (rktp->rktp_flags & RAVLIN_TOPPAR_F_UNKNOWN) {
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "DESIRED", "%s [%" PRId32 "]: adding to DESIRED list",
               ravlin_toppar_topic_name(rktp), rktp->rktp_partition);
    ravlin_toppar_desired_link(rktp);
  }
}

ravlin_toppar_t *ravlin_toppar_desired_add(ravlin_topic_t *rkt, int32_t partition) {
  ravlin_toppar_t *rktp = ravlin_toppar_get0(rkt, partition, false);
  if (!rktp) rktp = ravlin_toppar_desired_get(rkt, partition);
  if (!rktp) rktp = ravlin_toppar_new(rkt, partition);
  std::lock_guard lk(rktp->rktp_lock);
  ravlin_toppar_desired_add0(rktp);
  return rktp;
}

void ravlin_toppar_desired_del(ravlin_toppar_t *rktp) {
  if (!(rktp->rktp_flags & RAVLIN_TOPPAR_F_DESIRED)) return;
  rktp->rktp_flags &= ~RAVLIN_TOPPAR_F_DESIRED;
  ravlin_toppar_desired_unlink(rktp);
  ravlin_dbg(rktp->rktp_rkt->rkt_rk, RAVLIN_DBG_TOPIC, "DESP", "Removing (un)desired topic %s [%" PRId32 "]",
             ravlin_toppar_topic_name(rktp), rktp->rktp_partition);
  if (rktp->rktp_flags & RAVLIN_TOPPAR_F_UNKNOWN) ravlin_toppar_broker_leave_for_remove(rktp);
}

/* ------------------------------------------------------------------------ */
/* Brokers */

ravlin_broker_t *ravlin_toppar_broker(ravlin_toppar_t *rktp, bool proper_broker) {
  std::lock_guard lk(rktp->rktp_lock);
  ravlin_broker_t *rkb = rktp->rktp_broker;
  if (!rkb || (proper_broker && rkb->source == RAVLIN_INTERNAL)) return nullptr;
  return ravlin_broker_keep(rkb);
}

namespace {

const char *broker_name_or_none(ravlin_broker_t *rkb) { return rkb ? ravlin_broker_name(rkb) : "(none)"; }

void send_partition_op(ravlin_toppar_t *rktp, ravlin_broker_t *dest, int32_t type) {
  ravlin_op_t *rko = ravlin_op_new(type);
  rko->rktp = ravlin_toppar_keep(rktp);
  ravlin_q_enq(dest->ops, rko);
}

}  // namespace

void ravlin_toppar_broker_delegate(ravlin_toppar_t *rktp, ravlin_broker_t *rkb) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  const char *topic = ravlin_toppar_topic_name(rktp);
  int32_t partition = rktp->rktp_partition;
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "BRKDELGT", "%s [%" PRId32 "]: delegate to broker %s (rktp %p, term %d, ref %d)",
             topic, partition, broker_name_or_none(rkb), static_cast<void *>(rktp), ravlin_terminating(rk) ? 1 : 0,
             rktp->rktp_refcnt.load());
  ravlin_broker_t *internal = nullptr;
  if (!rkb && !ravlin_terminating(rk)) rkb = internal = ravlin_broker_internal(rk);

  if (rktp->rktp_broker && rktp->rktp_broker == rkb && !rktp->rktp_next_broker) {
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "BRKDELGT", "%s [%" PRId32 "]: not updating broker: already on correct broker %s",
               topic, partition, broker_name_or_none(rkb));
    if (internal) ravlin_broker_destroy(internal);
    return;
  }
  if (rktp->rktp_broker)
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "BRKDELGT", "%s [%" PRId32 "]: no longer delegated to broker %s", topic,
               partition, ravlin_broker_name(rktp->rktp_broker));
  if (rkb)
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "BRKDELGT",
               "%s [%" PRId32 "]: delegating to broker %s for partition with %i messages (%" PRIu64 " bytes) queued",
               topic, partition, ravlin_broker_name(rkb), ravlin_msgq_len(&rktp->rktp_msgq),
               static_cast<uint64_t>(ravlin_msgq_size(&rktp->rktp_msgq)));
  else
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "BRKDELGT", "%s [%" PRId32 "]: no broker delegated", topic, partition);

  if (rktp->rktp_broker || rkb) {
    bool in_progress = rktp->rktp_next_broker != nullptr;
    ravlin_broker_t *prev_next = rktp->rktp_next_broker;
    rktp->rktp_next_broker = rkb ? ravlin_broker_keep(rkb) : nullptr;
    if (prev_next) ravlin_broker_destroy(prev_next);
    if (!in_progress) {
      if (rktp->rktp_fetch_state == RAVLIN_TOPPAR_FETCH_OFFSET_WAIT)
        ravlin_toppar_offset_retry(rktp, 500, "migrating to new broker");
      ravlin_broker_t *dest = rktp->rktp_broker ? rktp->rktp_broker : rkb;
      int32_t type = rktp->rktp_broker ? RAVLIN_OP_PARTITION_LEAVE : RAVLIN_OP_PARTITION_JOIN;
      ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "BRKMIGR", "Migrating topic %s [%" PRId32 "] %p from %s to %s (sending %s to %s)",
                 topic, partition, static_cast<void *>(rktp), broker_name_or_none(rktp->rktp_broker),
                 broker_name_or_none(rkb), ravlin_op2str(type), ravlin_broker_name(dest));
      send_partition_op(rktp, dest, type);
    }
  }
  if (internal) ravlin_broker_destroy(internal);
}

int ravlin_toppar_broker_update(ravlin_toppar_t *rktp, int32_t broker_id, ravlin_broker_t *rkb, const char *reason) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  rktp->rktp_broker_id = broker_id;
  if (!rkb) {
    bool had = rktp->rktp_broker && rktp->rktp_broker->source != RAVLIN_INTERNAL;
    ravlin_toppar_broker_delegate(rktp, nullptr);
    return had ? -1 : 0;
  }
  if (rktp->rktp_broker) {
    if (rktp->rktp_broker == rkb && !rktp->rktp_next_broker) return 0;
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC | RAVLIN_DBG_FETCH, "TOPICUPD",
               "Topic %s [%" PRId32 "]: migrating from broker %" PRId32 " to %" PRId32 " (leader is %" PRId32 "): %s",
               ravlin_toppar_topic_name(rktp), rktp->rktp_partition, ravlin_broker_id(rktp->rktp_broker),
               ravlin_broker_id(rkb), rktp->rktp_leader_id, reason);
  }
  ravlin_toppar_broker_delegate(rktp, rkb);
  return 1;
}

void ravlin_toppar_delegate_to_leader(ravlin_toppar_t *rktp) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  ravlin_broker_t *leader;
  int32_t leader_id;
  {
    std::shared_lock lk(rk->lock);
    std::lock_guard plk(rktp->rktp_lock);
    RAVLIN_ASSERT(rk, rktp->rktp_leader_id != rktp->rktp_broker_id);
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "BROKER", "Topic %s [%" PRId32 "]: Reverting from preferred replica %" PRId32
               " to leader %" PRId32, ravlin_toppar_topic_name(rktp), rktp->rktp_partition, rktp->rktp_broker_id,
               rktp->rktp_leader_id);
    leader_id = rktp->rktp_leader_id;
    leader = ravlin_broker_find_by_nodeid(rk, leader_id);
  }
  {
    std::lock_guard plk(rktp->rktp_lock);
    ravlin_toppar_broker_update(rktp, leader_id, leader, "reverting from preferred replica to leader");
  }
  if (leader) ravlin_broker_destroy(leader);
}

void ravlin_toppar_broker_leave_for_remove(ravlin_toppar_t *rktp) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  rktp->rktp_flags |= RAVLIN_TOPPAR_F_REMOVE;
  ravlin_broker_t *dest = rktp->rktp_next_broker ? rktp->rktp_next_broker : rktp->rktp_broker;
  if (!dest) {
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "TOPPARDEL", "%s [%" PRId32 "] %p not handled by any broker: not sending LEAVE for remove",
               ravlin_toppar_topic_name(rktp), rktp->rktp_partition, static_cast<void *>(rktp));
    return;
  }
  if (rktp->rktp_fetch_state == RAVLIN_TOPPAR_FETCH_OFFSET_WAIT)
    ravlin_toppar_set_fetch_state(rktp, RAVLIN_TOPPAR_FETCH_OFFSET_QUERY);
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "BRKMIGR", "%s [%" PRId32 "] %p sending final LEAVE for removal by %s",
             ravlin_toppar_topic_name(rktp), rktp->rktp_partition, static_cast<void *>(rktp), ravlin_broker_name(dest));
  send_partition_op(rktp, dest, RAVLIN_OP_PARTITION_LEAVE);
}

void ravlin_toppar_leader_unavailable(ravlin_toppar_t *rktp, const char *reason, ravlin_resp_err_t err) {
  ravlin_topic_t *rkt = rktp->rktp_rkt;
  ravlin_t *rk = rkt->rkt_rk;
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "BROKERUA", "%s [%" PRId32 "]: broker unavailable: %s: %s", rkt->rkt_topic->str,
             rktp->rktp_partition, reason, ravlin_err2str(err));
  {
    std::unique_lock lk(rkt->rkt_lock);
    rkt->rkt_flags |= RAVLIN_TOPIC_F_LEADER_UNAVAIL;
  }
  ravlin_metadata_fast_leader_query(rk);
}

int ravlin_toppar_leader_update(ravlin_topic_t *rkt, int32_t partition, int32_t leader_id, ravlin_broker_t *leader,
                                int32_t leader_epoch) {
  ravlin_t *rk = rkt->rkt_rk;
  ravlin_toppar_t *rktp = ravlin_toppar_get0(rkt, partition, false);
  if (!rktp) {
    ravlin_log(rk, RAVLIN_LOG_WARNING, "BROKER", "%s [%" PRId32 "] is unknown (partition_cnt %i): ignoring leader (%" PRId32
               ") update", rkt->rkt_topic->str, partition, rkt->rkt_partition_cnt, leader_id);
    return -1;
  }
  int r = 0;
  bool need_validation = false;
  {
    std::lock_guard lk(rktp->rktp_lock);
    if (leader_epoch != -1 && leader_epoch < rktp->rktp_leader_epoch) {
      ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "BROKER", "%s [%" PRId32 "]: ignoring outdated metadata update with leader epoch %" PRId32
                 " which is older than our cached epoch %" PRId32, rkt->rkt_topic->str, partition, leader_epoch,
                 rktp->rktp_leader_epoch);
      ravlin_toppar_destroy(rktp);
      return 0;
    }
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "BROKER", "%s [%" PRId32 "]: leader %" PRId32 " epoch %" PRId32 " -> leader %" PRId32
               " epoch %" PRId32, rkt->rkt_topic->str, partition, rktp->rktp_leader_id, rktp->rktp_leader_epoch,
               leader_id, leader_epoch);
    need_validation = leader_epoch > rktp->rktp_leader_epoch ||
                      rktp->rktp_fetch_state == RAVLIN_TOPPAR_FETCH_VALIDATE_EPOCH_WAIT;
    rktp->rktp_leader_epoch = leader_epoch;

    if (rktp->rktp_broker && rktp->rktp_broker->source != RAVLIN_INTERNAL && leader && rktp->rktp_broker != leader &&
        rktp->rktp_leader_id == leader_id) {
      ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "BROKER", "Topic %s [%" PRId32 "]: leader %" PRId32
                 " unchanged, not migrating away from preferred replica %" PRId32, rkt->rkt_topic->str, partition,
                 leader_id, rktp->rktp_broker_id);
      r = 0;
    } else {
      if (rktp->rktp_leader_id != leader_id || rktp->rktp_leader != leader) {
        rktp->rktp_leader_id = leader_id;
        if (rktp->rktp_leader) ravlin_broker_destroy(rktp->rktp_leader);
        rktp->rktp_leader = leader ? ravlin_broker_keep(leader) : nullptr;
      }
      r = ravlin_toppar_broker_update(rktp, leader_id, leader, "leader updated");
    }
    if (need_validation && rk->type == RAVLIN_CONSUMER) {
      // The fetcher restarts from next_fetch_start when it has a newer one than it adopted.
      bool restart = rktp->rktp_next_fetch_start.offset >= 0 &&
                     ravlin_fetch_pos_cmp(&rktp->rktp_next_fetch_start, &rktp->rktp_last_next_fetch_start) != 0;
      rktp->rktp_offset_validation_pos = restart ? rktp->rktp_next_fetch_start : rktp->rktp_offsets.fetch_pos;
      ravlin_offset_validate(rktp, "epoch updated from metadata");
    }
  }
  ravlin_toppar_destroy(rktp);
  return r;
}

/* ------------------------------------------------------------------------ */
/* State, versions, errors */

void ravlin_toppar_set_fetch_state(ravlin_toppar_t *rktp, int fetch_state) {
  if (rktp->rktp_fetch_state == fetch_state) return;
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "PARTSTATE", "Partition %s [%" PRId32 "] changed fetch state %s -> %s",
             ravlin_toppar_topic_name(rktp), rktp->rktp_partition, ravlin_fetch_states[rktp->rktp_fetch_state],
             ravlin_fetch_states[fetch_state]);
  rktp->rktp_fetch_state = fetch_state;
  if (fetch_state == RAVLIN_TOPPAR_FETCH_ACTIVE)
    ravlin_dbg(rk, RAVLIN_DBG_CONSUMER | RAVLIN_DBG_TOPIC, "FETCH", "Partition %s [%" PRId32 "] start fetching at %s",
               ravlin_toppar_topic_name(rktp), rktp->rktp_partition, ravlin_fetch_pos2str(rktp->rktp_next_fetch_start));
}

void ravlin_toppar_op_version_bump(ravlin_toppar_t *rktp, int32_t version) {
  rktp->rktp_op_version = version;
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_BARRIER);
  rko->version = version;
  rko->prio = RAVLIN_PRIO_FLASH;
  rko->rktp = ravlin_toppar_keep(rktp);
  ravlin_q_enq(rktp->rktp_fetchq, rko);
}

void ravlin_toppar_enq_error(ravlin_toppar_t *rktp, ravlin_resp_err_t err, const char *reason) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s [%" PRId32 "]: %s (%s)", ravlin_toppar_topic_name(rktp), rktp->rktp_partition,
                reason, ravlin_err2str(err));
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_ERR);
  rko->err = err;
  rko->rktp = ravlin_toppar_keep(rktp);
  auto *p = rko->payload<ravlin_op_err_s>();
  p->errstr = kes_strdup(buf);
  p->partition = rktp->rktp_partition;
  p->broker_id = -1;
  p->rkm.rkm_broker_id = -1;
  p->rkm.rkm_rkmessage.partition = rktp->rktp_partition;
  ravlin_q_enq(rktp->rktp_fetchq, rko);
}
