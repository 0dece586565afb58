// Topic metadata application: state and permanent errors, the topic id, the
// partition count (creating and removing partition objects, keeping desired
// partitions and idempotence state), leaders and leader epochs, the
// re-partitioning of messages that waited in the unassigned partition, the
// once-a-second scan of all topics and the availability test of partitioners.
#include <cinttypes>
#include <cstring>
#include <vector>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "metadata/ravlin_metadata.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

int ravlin_topic_metadata_update2(ravlin_broker_t *rkb, const ravlin_metadata_topic_t *mdt,
                                  const ravlin_metadata_topic_internal_t *mdit) {
  ravlin_t *rk = rkb->rk;
  ravlin_topic_t *rkt;
  int r;
  {
    std::unique_lock lk(rk->lock);
    rkt = mdt->topic ? ravlin_topic_find(rk, mdt->topic, false) : ravlin_topic_find_by_topic_id(rk, &mdit->topic_id);
    if (!rkt) return -1;
    r = ravlin_topic_metadata_update(rkt, mdt, mdit, ravlin_clock());
  }
  ravlin_topic_destroy0(rkt);
  return r;
}

int ravlin_topic_metadata_update(ravlin_topic_t *rkt, const ravlin_metadata_topic_t *mdt,
                                 const ravlin_metadata_topic_internal_t *mdit, int64_t ts) {
  ravlin_t *rk = rkt->rkt_rk;
  if (mdt->err)
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC | RAVLIN_DBG_METADATA, "METADATA", "Error in metadata reply for topic %s (PartCnt %i): %s",
               rkt->rkt_topic->str, mdt->partition_cnt, ravlin_err2str(mdt->err));
  if (ravlin_terminating(rk)) return -1;

  // Broker objects before the topic lock (lock order); the caller holds the handle's lock.
  std::vector<ravlin_broker_t *> leaders(static_cast<size_t>(mdt->partition_cnt), nullptr);
  for (int j = 0; j < mdt->partition_cnt; j++)
    if (mdt->partitions[j].leader != -1)
      leaders[static_cast<size_t>(j)] = ravlin_broker_find_by_nodeid(rk, mdt->partitions[j].leader);

  int upd = 0;
  {
    std::unique_lock lk(rkt->rkt_lock);
    int old_state = rkt->rkt_state;
    rkt->rkt_ts_metadata = ts;

    if (mdt->err == RAVLIN_RESP_ERR_TOPIC_EXCEPTION || mdt->err == RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART ||
        mdt->err == RAVLIN_RESP_ERR_UNKNOWN_TOPIC_ID)
      ravlin_topic_set_notexists(rkt, mdt->err);
    else if (mdt->partition_cnt > 0)
      ravlin_topic_set_state(rkt, RAVLIN_TOPIC_S_EXISTS);
    else if (mdt->err)
      ravlin_topic_set_error(rkt, mdt->err);

    if (!mdt->err) {
      upd += ravlin_topic_partition_cnt_update(rkt, mdt->partition_cnt);
      if (!ravlin_Uuid_is_zero(&mdit->topic_id) && !ravlin_Uuid_eq(&mdit->topic_id, &rkt->rkt_topic_id)) {
        char oldid[32];
        std::snprintf(oldid, sizeof oldid, "%s", ravlin_Uuid_base64str(&rkt->rkt_topic_id));
        ravlin_dbg(rk, RAVLIN_DBG_TOPIC | RAVLIN_DBG_METADATA, "METADATA", "Topic %s changed id from %s to %s",
                   rkt->rkt_topic->str, oldid, ravlin_Uuid_base64str(&mdit->topic_id));
        rkt->rkt_topic_id = mdit->topic_id;
      }
      if (old_state == RAVLIN_TOPIC_S_UNKNOWN) upd++;
    }

    bool no_epoch = false, stale = false;
    int with_leader = 0;
    for (int j = 0; j < mdt->partition_cnt; j++) {
      const ravlin_metadata_partition_t *mdp = &mdt->partitions[j];
      int32_t epoch = mdit->partitions[j].leader_epoch;
      ravlin_dbg(rk, RAVLIN_DBG_TOPIC | RAVLIN_DBG_METADATA, "METADATA", "Topic %s [%" PRId32 "] Leader %" PRId32
                 " Epoch %" PRId32, rkt->rkt_topic->str, mdp->id, mdp->leader, epoch);
      if (epoch == -1) {
        no_epoch = true;
      } else if (mdp->id >= 0 && mdp->id < rkt->rkt_partition_cnt) {
        std::lock_guard plk(rkt->rkt_p[mdp->id]->rktp_lock);
        if (epoch < rkt->rkt_p[mdp->id]->rktp_leader_epoch) stale = true;
      }
      ravlin_broker_t *leader = leaders[static_cast<size_t>(j)];
      int r = ravlin_toppar_leader_update(rkt, mdp->id, mdp->leader, leader, epoch);
      if (r) upd++;
      if (leader && r != -1) with_leader++;
    }
    if (mdt->partition_cnt > 0 && with_leader == mdt->partition_cnt && (no_epoch || !stale))
      rkt->rkt_flags &= ~RAVLIN_TOPIC_F_LEADER_UNAVAIL;

    if (mdt->err && rkt->rkt_partition_cnt) {
      for (int32_t i = 0; i < rkt->rkt_partition_cnt; i++) {
        std::lock_guard plk(rkt->rkt_p[i]->rktp_lock);
        ravlin_toppar_broker_delegate(rkt->rkt_p[i], nullptr);
      }
    }
    if (upd > 0) ravlin_topic_assign_uas(rkt, mdt->err ? mdt->err : RAVLIN_RESP_ERR__UNKNOWN_TOPIC);
  }
  for (ravlin_broker_t *rkb : leaders)
    if (rkb) ravlin_broker_destroy(rkb);
  return upd;
}

int ravlin_topic_partition_cnt_update(ravlin_topic_t *rkt, int32_t partition_cnt) {
  ravlin_t *rk = rkt->rkt_rk;
  if (rkt->rkt_partition_cnt == partition_cnt) return 0;
  if (rkt->rkt_partition_cnt != 0 && !ravlin_terminating(rk))
    ravlin_log(rk, RAVLIN_LOG_NOTICE, "PARTCNT", "Topic %s partition count changed from %" PRId32 " to %" PRId32,
               rkt->rkt_topic->str, rkt->rkt_partition_cnt, partition_cnt);
  else
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "PARTCNT", "Topic %s partition count changed from %" PRId32 " to %" PRId32,
               rkt->rkt_topic->str, rkt->rkt_partition_cnt, partition_cnt);

  ravlin_toppar_t **rktps = partition_cnt > 0
                                ? static_cast<ravlin_toppar_t **>(kes_calloc(static_cast<size_t>(partition_cnt), sizeof(*rktps)))
                                : nullptr;
  int64_t now = ravlin_clock();
  for (int32_t i = 0; i < partition_cnt; i++) {
    if (i < rkt->rkt_partition_cnt) {
      rktps[i] = rkt->rkt_p[i]; /* the reference moves over */
      continue;
    }
    ravlin_toppar_t *rktp = ravlin_toppar_desired_get(rkt, i);
    if (rktp) {
      std::lock_guard plk(rktp->rktp_lock);
      rktp->rktp_flags &= ~(RAVLIN_TOPPAR_F_UNKNOWN | RAVLIN_TOPPAR_F_REMOVE);
      ravlin_toppar_desired_unlink(rktp);
    } else {
      rktp = ravlin_toppar_new(rkt, i);
      std::lock_guard plk(rktp->rktp_lock);
      rktp->rktp_flags &= ~(RAVLIN_TOPPAR_F_UNKNOWN | RAVLIN_TOPPAR_F_REMOVE);
    }
    if (rk->conf.enable_idempotence) {
      ravlin_partition_msgid_t *saved;
      int k;
      KES_LIST_FOREACH(saved, &rkt->rkt_saved_partmsgids, k) {
        if (saved->partition != i) continue;
        std::lock_guard plk(rktp->rktp_lock);
        ravlin_dbg(rk, RAVLIN_DBG_EOS | RAVLIN_DBG_TOPIC, "MSGID", "Topic %s [%" PRId32 "]: restored %s with MsgId %" PRIu64
                   " and epoch base MsgId %" PRIu64 " that was saved upon removal %dms ago", rkt->rkt_topic->str, i,
                   ravlin_pid2str(saved->pid), saved->msgid, saved->epoch_base_msgid,
                   static_cast<int>((now - saved->ts) / 1000));
        rktp->rktp_msgid = saved->msgid;
        rktp->rktp_eos.pid = saved->pid;
        rktp->rktp_eos.epoch_base_msgid = saved->epoch_base_msgid;
        kes_list_remove_elem(&rkt->rkt_saved_partmsgids, k);
        std::free(saved);
        break;
      }
    }
    rktps[i] = rktp;
  }

  ravlin_toppar_t *rktp;
  int k;
  KES_LIST_FOREACH(rktp, &rkt->rkt_desp, k) {
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "DESIRED", "%s [%" PRId32 "]: desired partition does not exist in cluster",
               rkt->rkt_topic->str, rktp->rktp_partition);
    ravlin_toppar_enq_error(rktp, rkt->rkt_err ? rkt->rkt_err : RAVLIN_RESP_ERR__UNKNOWN_PARTITION,
                            "desired partition is not available");
  }

  for (int32_t i = partition_cnt; i < rkt->rkt_partition_cnt; i++) {
    rktp = rkt->rkt_p[i];
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "REMOVE", "%s [%" PRId32 "] no longer reported in metadata", rkt->rkt_topic->str,
               rktp->rktp_partition);
    {
      std::lock_guard plk(rktp->rktp_lock);
      if (rk->conf.enable_idempotence && ravlin_pid_valid(rktp->rktp_eos.pid)) {
        auto *saved = static_cast<ravlin_partition_msgid_t *>(kes_calloc(1, sizeof(ravlin_partition_msgid_t)));
        saved->partition = rktp->rktp_partition;
        saved->pid = rktp->rktp_eos.pid;
        saved->msgid = rktp->rktp_msgid;
        saved->epoch_base_msgid = rktp->rktp_eos.epoch_base_msgid;
        saved->ts = now;
        kes_list_add(&rkt->rkt_saved_partmsgids, saved);
      }
      rktp->rktp_flags |= RAVLIN_TOPPAR_F_UNKNOWN;
      if (rktp->rktp_flags & RAVLIN_TOPPAR_F_DESIRED) {
        ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "DESIRED", "Topic %s [%" PRId32 "] is desired but no longer known: moving back on desired list",
                   rkt->rkt_topic->str, rktp->rktp_partition);
        ravlin_toppar_desired_link(rktp);
        rktp->rktp_err_told = rkt->rkt_err;
        if (!ravlin_terminating(rk))
          ravlin_toppar_enq_error(rktp, rkt->rkt_err ? rkt->rkt_err : RAVLIN_RESP_ERR__UNKNOWN_PARTITION,
                                  "desired partition is no longer available");
        ravlin_toppar_broker_delegate(rktp, nullptr);
      } else {
        ravlin_toppar_broker_leave_for_remove(rktp);
      }
    }
    ravlin_toppar_destroy(rktp);
  }

  std::free(rkt->rkt_p);
  rkt->rkt_p = rktps;
  rkt->rkt_partition_cnt = partition_cnt;
  return 1;
}

void ravlin_topic_assign_uas(ravlin_topic_t *rkt, ravlin_resp_err_t err) {
  ravlin_t *rk = rkt->rkt_rk;
  if (rk->type == RAVLIN_CONSUMER) return;
  ravlin_toppar_t *rktp_ua = ravlin_toppar_get0(rkt, RAVLIN_PARTITION_UA, false);
  if (!rktp_ua) {
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "ASSIGNUA", "No UnAssigned partition available for %s", rkt->rkt_topic->str);
    return;
  }
  ravlin_msgq_t uas, failed;
  ravlin_msgq_init(&uas);
  ravlin_msgq_init(&failed);
  bool all_fail = false;
  ravlin_resp_err_t fail_err = err;
  {
    std::lock_guard lk(rktp_ua->rktp_lock);
    int cnt = ravlin_msgq_len(&rktp_ua->rktp_msgq);
    if (rkt->rkt_state == RAVLIN_TOPIC_S_ERROR) {
      ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "PARTCNT", "Failing all %i unassigned messages in topic %.*s due to permanent topic error: %s",
                 cnt, rkt->rkt_topic->len, rkt->rkt_topic->str, ravlin_err2str(rkt->rkt_err));
      fail_err = rkt->rkt_err;
      all_fail = true;
    } else if (rkt->rkt_state == RAVLIN_TOPIC_S_NOTEXISTS) {
      ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "PARTCNT", "Failing all %i unassigned messages in topic %.*s since topic does not exist: %s",
                 cnt, rkt->rkt_topic->len, rkt->rkt_topic->str, ravlin_err2str(err));
      all_fail = true;
    } else {
      ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "PARTCNT", "Partitioning %i unassigned messages in topic %.*s to %" PRId32 " partitions",
                 cnt, rkt->rkt_topic->len, rkt->rkt_topic->str, rkt->rkt_partition_cnt);
    }
    ravlin_msgq_move(&uas, &rktp_ua->rktp_msgq);
  }
  int cnt = ravlin_msgq_len(&uas);
  if (all_fail) {
    ravlin_msgq_move(&failed, &uas);
  } else {
    while (ravlin_msg_t *rkm = ravlin_msgq_pop(&uas)) {
      if (rkm->rkm_rkmessage.partition != RAVLIN_PARTITION_UA && rkm->rkm_rkmessage.partition >= rkt->rkt_partition_cnt &&
          rkt->rkt_state != RAVLIN_TOPIC_S_UNKNOWN) {
        ravlin_msgq_enq(&failed, rkm);
        continue;
      }
      if (ravlin_msg_partitioner(rkt, rkm, false)) ravlin_msgq_enq(&failed, rkm);
    }
  }
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "UAS", "%i/%i messages were partitioned in topic %s", cnt - ravlin_msgq_len(&failed),
             cnt, rkt->rkt_topic->str);
  if (ravlin_msgq_len(&failed) > 0) {
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "UAS", "%d/%i messages failed partitioning in topic %s", ravlin_msgq_len(&failed), cnt,
               rkt->rkt_topic->str);
    ravlin_dr_msgq0(rkt, &failed, fail_err ? fail_err : RAVLIN_RESP_ERR__UNKNOWN_PARTITION, nullptr);
  }
  ravlin_toppar_destroy(rktp_ua);
}

int ravlin_topic_set_notexists(ravlin_topic_t *rkt, ravlin_resp_err_t err) {
  ravlin_t *rk = rkt->rkt_rk;
  if (ravlin_terminating(rk)) return 0;
  RAVLIN_ASSERT(rk, err != RAVLIN_RESP_ERR_NO_ERROR);
  int64_t remains_us = rkt->rkt_ts_create + static_cast<int64_t>(rk->conf.topic_metadata_propagation_max_ms) * 1000 -
                       rkt->rkt_ts_metadata;
  if (err != RAVLIN_RESP_ERR_TOPIC_EXCEPTION && rkt->rkt_state == RAVLIN_TOPIC_S_UNKNOWN && remains_us > 0) {
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC | RAVLIN_DBG_METADATA, "TOPICPROP",
               "Topic %.*s does not exist, allowing %dms for metadata propagation before marking topic as non-existent",
               rkt->rkt_topic->len, rkt->rkt_topic->str, static_cast<int>(remains_us / 1000));
    return 0;
  }
  ravlin_topic_set_state(rkt, RAVLIN_TOPIC_S_NOTEXISTS);
  rkt->rkt_flags &= ~RAVLIN_TOPIC_F_LEADER_UNAVAIL;
  ravlin_topic_partition_cnt_update(rkt, 0);
  ravlin_topic_assign_uas(rkt, err);
  if (rk->type == RAVLIN_CONSUMER) {
    ravlin_toppar_t *rktp;
    int i;
    KES_LIST_FOREACH(rktp, &rkt->rkt_desp, i) ravlin_toppar_enq_error(rktp, err, "topic does not exist");
  }
  return 1;
}

int ravlin_topic_set_error(ravlin_topic_t *rkt, ravlin_resp_err_t err) {
  ravlin_t *rk = rkt->rkt_rk;
  if (ravlin_terminating(rk)) return 0;
  RAVLIN_ASSERT(rk, err != RAVLIN_RESP_ERR_NO_ERROR);
  if (rkt->rkt_state == RAVLIN_TOPIC_S_ERROR && rkt->rkt_err == err) return 1;
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "TOPICERROR", "Topic %s has permanent error: %s", rkt->rkt_topic->str,
             ravlin_err2str(err));
  ravlin_topic_set_state(rkt, RAVLIN_TOPIC_S_ERROR);
  rkt->rkt_err = err;
  /* A count that drops to 0 tells the desired partitions; a topic that never
   * had partitions (a broker refusing it lists none) tells them here, once
   * per error, or a consumer of one would wait without a word. Once also
   * through the topic scan, which marks a topic whose metadata is not cached
   * (a refusal but an authorization failure is not) unknown and asks again:
   * the answer refuses it again. */
  if (!ravlin_topic_partition_cnt_update(rkt, 0) && rk->type == RAVLIN_CONSUMER) {
    ravlin_toppar_t *rktp;
    int i;
    KES_LIST_FOREACH(rktp, &rkt->rkt_desp, i) {
      if (rktp->rktp_err_told == err) continue;
      rktp->rktp_err_told = err;
      ravlin_toppar_enq_error(rktp, err, "desired partition is not available");
    }
  }
  ravlin_topic_assign_uas(rkt, err);
  return 1;
}

void ravlin_topic_scan_all(ravlin_t *rk, int64_t now) {
  kes_list_t query_topics;
  kes_list_init(&query_topics, 0, kes_free);
  {
    std::shared_lock lk(rk->lock);
    for (ravlin_topic_t *rkt = rk->topics_head; rkt; rkt = rkt->rkt_next) {
      bool query = false;
      {
        std::unique_lock tlk(rkt->rkt_lock);
        if (rkt->rkt_state == RAVLIN_TOPIC_S_UNKNOWN) {
          ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "NOINFO", "Topic %s metadata information unknown", rkt->rkt_topic->str);
          query = true;
        } else if (!ravlin_metadata_cache_topic_get(rk, rkt->rkt_topic->str, true)) {
          ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "NOINFO", "Topic %s metadata information timed out (%" PRId64 "ms old)",
                     rkt->rkt_topic->str, (now - rkt->rkt_ts_metadata) / 1000);
          ravlin_topic_set_state(rkt, RAVLIN_TOPIC_S_UNKNOWN);
          query = true;
        }
      }
      ravlin_msgq_t timedout;
      ravlin_msgq_init(&timedout);
      {
        std::shared_lock tlk(rkt->rkt_lock);
        if (rkt->rkt_partition_cnt == 0) {
          ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "NOINFO", "Topic %s partition count is zero: should refresh metadata",
                     rkt->rkt_topic->str);
          query = true;
        } else if (!kes_list_empty(&rkt->rkt_desp) && kes_interval(&rkt->rkt_desp_refresh_intvl, 0, now) > 0) {
          ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "DESIRED", "Topic %s has %d desired partition(s): should refresh metadata",
                     rkt->rkt_topic->str, kes_list_cnt(&rkt->rkt_desp));
          query = true;
        }
        for (int32_t i = -1; i < rkt->rkt_partition_cnt; i++) {
          ravlin_toppar_t *rktp = i == -1 ? rkt->rkt_ua : rkt->rkt_p[i];
          if (!rktp) continue;
          ravlin_toppar_keep(rktp);
          {
            std::lock_guard plk(rktp->rktp_lock);
            if (i >= 0) {
              const char *leader_state = nullptr;
              ravlin_broker_t *rkb = rktp->rktp_broker;
              if (!rkb) {
                leader_state = "not delegated";
              } else if (rkb->source == RAVLIN_INTERNAL) {
                leader_state = "internal";
              } else {
                int state;
                {
                  std::lock_guard blk(rkb->lock);
                  state = rkb->state;
                }
                if (state < RAVLIN_BROKER_STATE_UP &&
                    !(rk->conf.enable_sparse_connections && state == RAVLIN_BROKER_STATE_INIT))
                  leader_state = "down";
              }
              if (leader_state) {
                ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "QRYLEADER", "Topic %s [%" PRId32 "]: broker is %s: re-query",
                           rkt->rkt_topic->str, rktp->rktp_partition, leader_state);
                query = true;
              }
            } else if (rk->type == RAVLIN_PRODUCER) {
              ravlin_msgq_age_scan(rktp, &rktp->rktp_msgq, &timedout, now, nullptr);
            }
          }
          ravlin_toppar_destroy(rktp);
        }
      }
      if (ravlin_msgq_len(&timedout) > 0) {
        ravlin_dbg(rk, RAVLIN_DBG_MSG, "TIMEOUT", "%s: %d message(s) timed out", rkt->rkt_topic->str,
                   ravlin_msgq_len(&timedout));
        ravlin_dr_msgq0(rkt, &timedout, RAVLIN_RESP_ERR__MSG_TIMED_OUT, nullptr);
      }
      if (query && !kes_list_find(&query_topics, rkt->rkt_topic->str, kes_list_cmp_str))
        kes_list_add(&query_topics, kes_strdup(rkt->rkt_topic->str));
    }
  }
  if (kes_list_cnt(&query_topics) > 0)
    ravlin_metadata_refresh_topics(rk, nullptr, &query_topics, true, rk->conf.allow_auto_create_topics, false,
                                   "refresh unavailable topics");
  kes_list_destroy(&query_topics);
}

extern "C" int ravlin_topic_partition_available(const ravlin_topic_t *app_rkt, int32_t partition) {
  RAVLIN_ASSERT(nullptr, !ravlin_topic_is_lw(app_rkt));
  // Called with the topic's read lock held (by a partitioner): the
  // partition array stays as it is meanwhile.
  if (partition < 0 || partition >= app_rkt->rkt_partition_cnt) return 0;
  const ravlin_toppar_t *rktp = app_rkt->rkt_p[partition];
  return rktp && rktp->rktp_avail.load(std::memory_order_acquire) ? 1 : 0;
}
