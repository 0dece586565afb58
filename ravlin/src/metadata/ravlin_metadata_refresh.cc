// When and for what the client asks for metadata: refreshes of topic lists,
// the known topics, a group consumer's topics, everything or the brokers
// only; the leader query timer; the leader updates that Produce and Fetch
// responses report; subscription matching; and the public metadata call.
#include <cinttypes>
#include <cstring>
#include <vector>

#include "broker/ravlin_broker.h"
#include "cgrp/ravlin_cgrp_int.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_pattern.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "kes/kesstring.h"
#include "metadata/ravlin_metadata.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_partition_list.h"
#include "topic/ravlin_topic.h"

ravlin_resp_err_t ravlin_metadata_refresh_topics(ravlin_t *rk, ravlin_broker_t *rkb, const kes_list_t *topics, bool force,
                                                 bool allow_auto_create, bool cgrp_update, const char *reason) {
  ravlin_broker_t *own = nullptr;
  if (!rk) {
    RAVLIN_ASSERT(nullptr, rkb);
    rk = rkb->rk;
  }
  kes_list_t q_topics;
  kes_list_init(&q_topics, kes_list_cnt(topics), kes_free);
  {
    std::unique_lock lk(rk->lock);
    if (!rkb) {
      rkb = own = ravlin_broker_any_usable(rk, 0, false, 0, reason);
      if (!rkb) {
        ravlin_metadata_cache_hint(rk, topics, nullptr, RAVLIN_RESP_ERR__NOENT, false);
        lk.unlock();
        ravlin_dbg(rk, RAVLIN_DBG_METADATA, "METADATA", "Skipping metadata refresh of %d topic(s): %s: no usable brokers",
                   kes_list_cnt(topics), reason);
        kes_list_destroy(&q_topics);
        return RAVLIN_RESP_ERR__TRANSPORT;
      }
    }
    if (force) {
      const char *t;
      int i;
      KES_LIST_FOREACH(t, topics, i) kes_list_add(&q_topics, kes_strdup(t));
    } else {
      ravlin_metadata_cache_hint(rk, topics, &q_topics, RAVLIN_RESP_ERR__WAIT_CACHE, false);
    }
  }
  if (kes_list_cnt(&q_topics) == 0) {
    ravlin_dbg(rk, RAVLIN_DBG_METADATA, "METADATA", "Skipping metadata refresh of %d topic(s): %s: already being requested",
               kes_list_cnt(topics), reason);
  } else {
    ravlin_dbg(rk, RAVLIN_DBG_METADATA, "METADATA", "Requesting metadata for %d/%d topics: %s", kes_list_cnt(&q_topics),
               kes_list_cnt(topics), reason);
    ravlin_MetadataRequest(rkb, &q_topics, nullptr, reason, allow_auto_create, cgrp_update, false, nullptr);
  }
  kes_list_destroy(&q_topics);
  if (own) ravlin_broker_destroy(own);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_metadata_refresh_known_topics(ravlin_t *rk, ravlin_broker_t *rkb, bool force, const char *reason) {
  if (!rk) rk = rkb->rk;
  kes_list_t topics;
  kes_list_init(&topics, 8, kes_free);
  int cache_cnt = 0;
  int cnt = ravlin_local_topics_to_list(rk, &topics, &cache_cnt);
  ravlin_resp_err_t err = RAVLIN_RESP_ERR__UNKNOWN_TOPIC;
  if (cnt > 0)
    err = ravlin_metadata_refresh_topics(rk, rkb, &topics, force, rk->conf.allow_auto_create_topics && cnt > cache_cnt,
                                         false, reason);
  kes_list_destroy(&topics);
  return err;
}

ravlin_resp_err_t ravlin_metadata_refresh_consumer_topics(ravlin_t *rk, ravlin_broker_t *rkb, const char *reason) {
  ravlin_cgrp_t *rkcg = rk->cgrp;
  RAVLIN_ASSERT(rk, rkcg);
  if (rkcg->rkcg_flags & RAVLIN_CGRP_F_WILDCARD_SUBSCRIPTION) return ravlin_metadata_refresh_all(rk, rkb, reason);
  kes_list_t topics;
  kes_list_init(&topics, 8, kes_free);
  int cache_cnt = 0;
  int cnt = ravlin_local_topics_to_list(rk, &topics, &cache_cnt);
  /* The broker makes missing topics only when the consumer allows it and
   * uses one of them (a topic object of its own), not for names that are
   * only being asked about. */
  const bool allow_auto_create = rk->conf.allow_auto_create_topics && cnt > cache_cnt;
  /* The subscribed names, also those the cluster does not have yet: a topic
   * made after the subscription is found here, not only at the next join. */
  if (rkcg->rkcg_subscription) ravlin_topic_partition_list_get_topic_names(rkcg->rkcg_subscription, &topics, false);
  ravlin_resp_err_t err = RAVLIN_RESP_ERR__UNKNOWN_TOPIC;
  if (kes_list_cnt(&topics) > 0)
    err = ravlin_metadata_refresh_topics(rk, rkb, &topics, true, allow_auto_create, true, reason);
  kes_list_destroy(&topics);
  return err;
}

ravlin_resp_err_t ravlin_metadata_request(ravlin_t *rk, ravlin_broker_t *rkb, const kes_list_t *topics,
                                          bool allow_auto_create_topics, bool cgrp_update, const char *reason,
                                          ravlin_op_t *rko) {
  ravlin_broker_t *own = nullptr;
  if (!rkb) {
    rkb = own = ravlin_broker_any_usable(rk, 0, true, 0, reason);
    if (!rkb) {
      if (rko) ravlin_op_reply(rko, RAVLIN_RESP_ERR__TRANSPORT);
      return RAVLIN_RESP_ERR__TRANSPORT;
    }
  }
  ravlin_resp_err_t err = ravlin_MetadataRequest(rkb, topics, nullptr, reason, allow_auto_create_topics, cgrp_update,
                                                 false, rko);
  if (err && rko) ravlin_op_reply(rko, err);
  if (own) ravlin_broker_destroy(own);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_metadata_refresh_brokers(ravlin_t *rk, ravlin_broker_t *rkb, const char *reason) {
  if (!rk) rk = rkb->rk;
  return ravlin_metadata_request(rk, rkb, nullptr, false, false, reason, nullptr);
}

ravlin_resp_err_t ravlin_metadata_refresh_all(ravlin_t *rk, ravlin_broker_t *rkb, const char *reason) {
  if (!rk) {
    RAVLIN_ASSERT(nullptr, rkb);
    rk = rkb->rk;
  }
  ravlin_broker_t *own = nullptr;
  if (!rkb) {
    rkb = own = ravlin_broker_any_usable(rk, 0, true, 0, reason);
    if (!rkb) return RAVLIN_RESP_ERR__TRANSPORT;
  }
  kes_list_t topics;
  kes_list_init(&topics, 0, nullptr);
  ravlin_MetadataRequest(rkb, &topics, nullptr, reason, false, true, false, nullptr);
  kes_list_destroy(&topics);
  if (own) ravlin_broker_destroy(own);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

/* ------------------------------------------------------------------------ */
/* Leader queries */

void ravlin_metadata_leader_query_tmr_cb(ravlin_timers_t *rtmrs, void *arg) {
  auto *rk = static_cast<ravlin_t *>(arg);
  ravlin_timer_t *rtmr = &rk->metadata_cache.rkmc_leader_query_timer;
  kes_list_t topics;
  kes_list_init(&topics, rk->topic_cnt, kes_free);
  {
    std::unique_lock lk(rk->lock);
    for (ravlin_topic_t *rkt = rk->topics_head; rkt; rkt = rkt->rkt_next) {
      std::shared_lock tlk(rkt->rkt_lock);
      if (rkt->rkt_state == RAVLIN_TOPIC_S_NOTEXISTS) continue;
      bool want = (rkt->rkt_flags & RAVLIN_TOPIC_F_LEADER_UNAVAIL) || rkt->rkt_partition_cnt == 0;
      for (int32_t i = 0; !want && i < rkt->rkt_partition_cnt; i++) {
        std::lock_guard plk(rkt->rkt_p[i]->rktp_lock);
        want = !rkt->rkt_p[i]->rktp_broker && !rkt->rkt_p[i]->rktp_next_broker;
      }
      if (want) kes_list_add(&topics, kes_strdup(rkt->rkt_topic->str));
    }
  }
  if (kes_list_cnt(&topics) == 0) {
    ravlin_timer_stop(rtmrs, rtmr, true);
  } else {
    ravlin_metadata_refresh_topics(rk, nullptr, &topics, true, rk->conf.allow_auto_create_topics, false,
                                   "partition leader query");
    ravlin_timer_exp_backoff(rtmrs, rtmr, static_cast<int64_t>(rk->conf.retry_backoff_ms) * 1000,
                             static_cast<int64_t>(rk->conf.retry_backoff_max_ms) * 1000, 20);
  }
  kes_list_destroy(&topics);
}

void ravlin_metadata_fast_leader_query(ravlin_t *rk) {
  ravlin_timer_t *rtmr = &rk->metadata_cache.rkmc_leader_query_timer;
  int64_t next = ravlin_timer_next(&rk->timers, rtmr, true);
  if (next != -1 && next <= static_cast<int64_t>(rk->conf.topic_metadata_refresh_fast_interval_ms) * 1000) return;
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC | RAVLIN_DBG_METADATA, "FASTQUERY", "Starting fast leader query");
  ravlin_timer_start0(&rk->timers, rtmr, 0, false, true, ravlin_metadata_leader_query_tmr_cb, rk);
}

/* ------------------------------------------------------------------------ */
/* Leader updates from Produce and Fetch responses */

namespace {

/* A self-contained copy of a cached topic's two records (partitions with
 * their leaders and epochs; no replicas or racks). */
struct TopicCopy {
  ravlin_metadata_topic_t mdt{};
  ravlin_metadata_topic_internal_t mdit{};
  explicit TopicCopy(const ravlin_metadata_cache_entry_t *e) {
    mdt = e->rkmce_topic;
    mdit = e->rkmce_topic_internal;
    mdt.topic = kes_strdup(e->rkmce_topic.topic);
    size_t n = static_cast<size_t>(mdt.partition_cnt);
    mdt.partitions = static_cast<ravlin_metadata_partition_t *>(kes_malloc(sizeof(*mdt.partitions) * (n ? n : 1)));
    mdit.partitions = static_cast<ravlin_metadata_partition_internal_t *>(kes_malloc(sizeof(*mdit.partitions) * (n ? n : 1)));
    for (size_t i = 0; i < n; i++) {
      mdt.partitions[i] = e->rkmce_topic.partitions[i];
      mdit.partitions[i] = e->rkmce_topic_internal.partitions[i];
      mdit.partitions[i].racks = nullptr;
      mdit.partitions[i].racks_cnt = 0;
    }
  }
  ~TopicCopy() {
    std::free(mdt.topic);
    std::free(mdt.partitions);
    std::free(mdit.partitions);
  }
  TopicCopy(const TopicCopy &) = delete;
  TopicCopy &operator=(const TopicCopy &) = delete;
};

}  // namespace

int ravlin_metadata_update_op(ravlin_t *rk, ravlin_metadata_internal_t *mdi) {
  ravlin_metadata_t *md = &mdi->metadata;
  for (int i = 0; i < md->broker_cnt; i++) ravlin_broker_update(rk, rk->conf.security_protocol, &md->brokers[i], nullptr);

  bool cache_changed = false;
  for (int t = 0; t < md->topic_cnt; t++) {
    const ravlin_metadata_topic_t *mdt = &md->topics[t];
    const ravlin_metadata_topic_internal_t *mdit = &mdi->topics[t];
    TopicCopy *copy = nullptr;
    {
      std::unique_lock lk(rk->lock);
      ravlin_metadata_cache_entry_t *rkmce = !ravlin_Uuid_is_zero(&mdit->topic_id)
                                                 ? ravlin_metadata_cache_find_by_id(rk, &mdit->topic_id, true)
                                                 : (mdt->topic ? ravlin_metadata_cache_find(rk, mdt->topic, true) : nullptr);
      if (!rkmce) {
        if (!ravlin_Uuid_is_zero(&mdit->topic_id))
          ravlin_log(rk, RAVLIN_LOG_WARNING, "METADATAUPDATE", "Topic id %s not found in cache",
                     ravlin_Uuid_base64str(&mdit->topic_id));
        else
          ravlin_log(rk, RAVLIN_LOG_WARNING, "METADATAUPDATE", "Topic %s not found in cache",
                     mdt->topic ? mdt->topic : "");
        continue;
      }
      const char *name = rkmce->rkmce_topic.topic;
      const char *idstr = ravlin_Uuid_base64str(&rkmce->rkmce_topic_internal.topic_id);
      int changes = 0;
      for (int j = 0; j < mdt->partition_cnt; j++) {
        int32_t P = mdt->partitions[j].id, L = mdt->partitions[j].leader, E = mdit->partitions[j].leader_epoch;
        if (P < 0 || P >= rkmce->rkmce_topic.partition_cnt) {
          ravlin_log(rk, RAVLIN_LOG_WARNING, "METADATAUPDATE", "Partition %s(%s)[%" PRId32 "]: not found in cache", name,
                     idstr, P);
          continue;
        }
        ravlin_broker_t *rkb = ravlin_broker_find_by_nodeid(rk, L);
        if (!rkb) {
          ravlin_log(rk, RAVLIN_LOG_WARNING, "METADATAUPDATE", "Partition %s(%s)[%" PRId32 "]: new leader%" PRId32
                     " not found in cache", name, idstr, P, L);
          continue;
        }
        ravlin_metadata_partition_internal_t *cpi = &rkmce->rkmce_topic_internal.partitions[P];
        if (E == -1 || E >= cpi->leader_epoch) {
          cpi->leader_epoch = E;
          rkmce->rkmce_topic.partitions[P].leader = L;
          ravlin_broker_destroy(rkb);
          ravlin_dbg(rk, RAVLIN_DBG_METADATA, "METADATAUPDATE", "Partition %s(%s)[%" PRId32 "]: updated with leader %" PRId32
                     " and epoch %" PRId32, name, idstr, P, L, E);
          changes++;
        } else {
          ravlin_broker_destroy(rkb);
          ravlin_dbg(rk, RAVLIN_DBG_METADATA, "METADATAUPDATE", "Partition %s(%s)[%" PRId32 "]: leader epoch is not newer %" PRId32
                     " >= %" PRId32, name, idstr, P, cpi->leader_epoch, E);
        }
      }
      // The entry may go once the lock is released: the topic objects get copies.
      if (changes) copy = new TopicCopy(rkmce);
    }
    if (copy) {
      if (ravlin_broker_t *internal = ravlin_broker_internal(rk)) {
        ravlin_topic_metadata_update2(internal, &copy->mdt, &copy->mdit);
        ravlin_broker_destroy(internal);
      }
      delete copy;
      cache_changed = true;
    }
  }
  if (cache_changed) {
    ravlin_dbg(rk, RAVLIN_DBG_METADATA, "METADATAUPDATE", "Metadata cache updated, propagating changes");
    std::unique_lock lk(rk->lock);
    ravlin_metadata_cache_propagate_changes(rk);
    ravlin_metadata_cache_expiry_start(rk);
  } else {
    ravlin_dbg(rk, RAVLIN_DBG_METADATA, "METADATAUPDATE", "Cache was not updated");
  }
  return RAVLIN_OP_RES_HANDLED;
}

/* ------------------------------------------------------------------------ */
/* Subscriptions */

int ravlin_metadata_topic_match(ravlin_t *rk, kes_list_t *tinfos, const ravlin_topic_partition_list_t *match,
                                ravlin_topic_partition_list_t *errored) {
  int cnt = 0;
  /* Each regular expression is compiled once for all the cluster's topics,
   * not once per topic. */
  std::vector<ravlin_topic_matcher> matchers;
  matchers.reserve(static_cast<size_t>(match->cnt));
  for (int i = 0; i < match->cnt; i++) matchers.emplace_back(rk, match->elems[i].topic);
  ravlin_topic_partition_list_t *unmatched;
  {
    std::shared_lock lk(rk->lock);
    if (!rk->full_metadata) return 0;
    unmatched = ravlin_topic_partition_list_copy(match);
    const ravlin_metadata_t *md = &rk->full_metadata->metadata;
    for (int ti = 0; ti < md->topic_cnt; ti++) {
      const ravlin_metadata_topic_t *mdt = &md->topics[ti];
      if (!mdt->topic) continue;
      if (rk->conf.topic_blacklist && ravlin_pattern_excludes(rk->conf.topic_blacklist, mdt->topic)) continue;
      for (int i = 0; i < match->cnt; i++) {
        if (!matchers[static_cast<size_t>(i)](mdt->topic)) continue;
        for (int j = unmatched->cnt - 1; j >= 0; j--)
          if (!std::strcmp(unmatched->elems[j].topic, match->elems[i].topic))
            ravlin_topic_partition_list_del_by_idx(unmatched, j);
        if (mdt->err) {
          ravlin_topic_partition_list_add(errored, mdt->topic, RAVLIN_PARTITION_UA)->err = mdt->err;
        } else {
          kes_list_add(tinfos, ravlin_topic_info_new_with_rack(mdt->topic, mdt->partition_cnt,
                                                               rk->full_metadata->topics[ti].partitions));
          cnt++;
        }
      }
    }
  }
  for (int i = 0; i < unmatched->cnt; i++)
    ravlin_topic_partition_list_add(errored, unmatched->elems[i].topic, RAVLIN_PARTITION_UA)->err =
        RAVLIN_RESP_ERR__UNKNOWN_TOPIC;
  ravlin_topic_partition_list_destroy(unmatched);
  return cnt;
}

int ravlin_metadata_topic_filter(ravlin_t *rk, kes_list_t *tinfos, const ravlin_topic_partition_list_t *match,
                                 ravlin_topic_partition_list_t *errored) {
  int cnt = 0;
  std::shared_lock lk(rk->lock);
  for (int i = 0; i < match->cnt; i++) {
    const char *topic = match->elems[i].topic;
    if (rk->conf.topic_blacklist && ravlin_pattern_excludes(rk->conf.topic_blacklist, topic)) continue;
    ravlin_metadata_cache_entry_t *rkmce = ravlin_metadata_cache_find(rk, topic, true);
    if (!rkmce) {
      ravlin_topic_partition_list_add(errored, topic, RAVLIN_PARTITION_UA)->err = RAVLIN_RESP_ERR__UNKNOWN_TOPIC;
    } else if (rkmce->rkmce_topic.err) {
      ravlin_topic_partition_list_add(errored, topic, RAVLIN_PARTITION_UA)->err = rkmce->rkmce_topic.err;
    } else {
      kes_list_add(tinfos, ravlin_topic_info_new_with_rack(topic, rkmce->rkmce_topic.partition_cnt,
                                                           rkmce->rkmce_topic_internal.partitions));
      cnt++;
    }
  }
  return cnt;
}

/* ------------------------------------------------------------------------ */
/* The public call */

extern "C" ravlin_resp_err_t ravlin_metadata(ravlin_t *rk, int all_topics, ravlin_topic_t *only_rkt,
                                             const ravlin_metadata_t **metadatap, int timeout_ms) {
  int64_t abs_timeout = timeout_ms < 0 ? -1 : ravlin_clock() + static_cast<int64_t>(timeout_ms) * 1000;
  ravlin_broker_t *rkb = ravlin_broker_any_usable(rk, timeout_ms, true, 0, "application metadata request");
  if (!rkb) return RAVLIN_RESP_ERR__TRANSPORT;

  ravlin_q_t *rkq = ravlin_q_new(rk);
  kes_list_t topics;
  kes_list_init(&topics, 0, kes_free);
  bool allow_auto_create = rk->conf.allow_auto_create_topics;
  if (all_topics) {
    /* an empty list asks for every topic */
  } else if (only_rkt) {
    kes_list_add(&topics, kes_strdup(ravlin_topic_name(only_rkt)));
  } else {
    int cache_cnt = 0;
    int cnt = ravlin_local_topics_to_list(rk, &topics, &cache_cnt);
    if (cnt == cache_cnt) allow_auto_create = true;
  }
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_METADATA);
  rko->replyq = ravlin_replyq_t{ravlin_q_keep(rkq), 0};
  rko->payload<ravlin_op_metadata_s>()->force = 1;
  ravlin_MetadataRequest(rkb, &topics, nullptr, "application requested", allow_auto_create, all_topics != 0, false, rko);
  ravlin_broker_destroy(rkb);
  kes_list_destroy(&topics);

  int64_t wait_us = -1;
  if (abs_timeout != -1) {
    wait_us = abs_timeout - ravlin_clock();
    if (wait_us < 0) wait_us = 0;
  }
  ravlin_op_t *reply = ravlin_q_pop(rkq, wait_us, 0);
  ravlin_q_destroy_owner(rkq);
  if (!reply) return RAVLIN_RESP_ERR__TIMED_OUT;
  ravlin_resp_err_t err = reply->err;
  if (!err) {
    auto *p = reply->payload<ravlin_op_metadata_s>();
    RAVLIN_ASSERT(rk, p->md != nullptr);
    *metadatap = p->md;
    p->md = nullptr;
    p->mdi = nullptr;
  }
  ravlin_op_destroy(reply);
  return err;
}
