// Partition leader queries: grouping a topic-partition list by leader broker
// from the metadata cache, refreshing the metadata of topics whose leaders
// are not known yet, either blocking the caller or as an op on the main
// thread that runs again on every cache change, every 3 seconds and at its
// time-out.
#include "topic/ravlin_partition_leaders.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "metadata/ravlin_metadata.h"
#include "topic/ravlin_partition_list.h"

void ravlin_partition_leader_destroy_free(void *ptr) {
  auto *leader = static_cast<ravlin_partition_leader_t *>(ptr);
  ravlin_broker_destroy(leader->rkb);
  ravlin_topic_partition_list_destroy(leader->partitions);
  std::free(leader);
}

int ravlin_partition_leader_cmp(const void *a, const void *b) {
  auto *la = static_cast<const ravlin_partition_leader_t *>(a);
  auto *lb = static_cast<const ravlin_partition_leader_t *>(b);
  return la->rkb < lb->rkb ? -1 : la->rkb > lb->rkb ? 1 : 0;
}

namespace {

bool topic_waiting(const ravlin_metadata_topic_t *mtopic) {
  return !mtopic || mtopic->err == RAVLIN_RESP_ERR__WAIT_CACHE || mtopic->err == RAVLIN_RESP_ERR__NOENT;
}

int topic_name_cmp(const void *a, const void *b) {
  return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

/* One pass with the handle's lock held. */
bool get_leaders0(ravlin_t *rk, ravlin_topic_partition_list_t *rktparlist, kes_list_t *leaders, kes_list_t *query_topics) {
  int cnt = 0;
  for (int i = 0; i < rktparlist->cnt; i++) {
    ravlin_topic_partition_t *rktpar = &rktparlist->elems[i];
    const ravlin_metadata_topic_t *mtopic;
    const ravlin_metadata_partition_t *mpart;
    ravlin_metadata_cache_topic_partition_get(rk, &mtopic, &mpart, rktpar->topic, rktpar->partition, false);
    bool waiting = topic_waiting(mtopic);
    if (mtopic && !waiting && mtopic->err && mtopic->err != RAVLIN_RESP_ERR_LEADER_NOT_AVAILABLE) {
      rktpar->err = mtopic->err;
      continue;
    }
    if (mtopic && !mpart && mtopic->partition_cnt > 0) {
      rktpar->err = RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
      continue;
    }
    ravlin_broker_t *rkb = nullptr;
    if (mpart && mpart->leader != -1) rkb = ravlin_broker_find_by_nodeid0(rk, mpart->leader, -1, false);
    if (mpart && !rkb) {
      rktpar->err = mtopic->err ? mtopic->err : RAVLIN_RESP_ERR_LEADER_NOT_AVAILABLE;
      continue;
    }
    if (waiting || !mpart) {
      rktpar->err = RAVLIN_RESP_ERR__IN_PROGRESS;
      if (!kes_list_find(query_topics, rktpar->topic, topic_name_cmp)) kes_list_add(query_topics, kes_strdup(rktpar->topic));
      if (rkb) ravlin_broker_destroy(rkb);
      continue;
    }
    rktpar->err = RAVLIN_RESP_ERR_NO_ERROR;
    ravlin_partition_leader_t skel{rkb, nullptr};
    auto *leader = static_cast<ravlin_partition_leader_t *>(kes_list_find(leaders, &skel, ravlin_partition_leader_cmp));
    if (!leader) {
      leader = static_cast<ravlin_partition_leader_t *>(kes_calloc(1, sizeof(*leader)));
      leader->rkb = rkb;
      leader->partitions = ravlin_topic_partition_list_new(2);
      kes_list_add(leaders, leader);
    } else {
      ravlin_broker_destroy(rkb);
    }
    int idx = ravlin_topic_partition_list_find_idx(leader->partitions, rktpar->topic, rktpar->partition);
    if (idx >= 0)
      ravlin_topic_partition_update(&leader->partitions->elems[idx], rktpar);
    else
      ravlin_topic_partition_list_add_copy(leader->partitions, rktpar);
    cnt++;
  }
  return cnt == rktparlist->cnt;
}

}  // namespace

bool ravlin_topic_partition_list_get_leaders(ravlin_t *rk, ravlin_topic_partition_list_t *rktparlist,
                                             kes_list_t *leaders, kes_list_t *query_topics,
                                             ravlin_enq_once_t *query_eonce) {
  if (query_eonce) {
    std::unique_lock lk(rk->lock);
    bool complete = get_leaders0(rk, rktparlist, leaders, query_topics);
    if (!complete) ravlin_metadata_cache_wait_state_change_async(rk, query_eonce);
    return complete;
  }
  std::shared_lock lk(rk->lock);
  return get_leaders0(rk, rktparlist, leaders, query_topics);
}

ravlin_resp_err_t ravlin_topic_partition_list_query_leaders(ravlin_t *rk, ravlin_topic_partition_list_t *rktparlist,
                                                            kes_list_t *leaders, int timeout_ms) {
  int64_t ts_end = timeout_ms == -1 ? INT64_MAX : ravlin_clock() + static_cast<int64_t>(timeout_ms) * 1000;
  int64_t ts_query = 0;
  int64_t now;
  int i = 0;
  do {
    kes_list_t query_topics;
    kes_list_init(&query_topics, rktparlist->cnt, kes_free);
    ravlin_topic_partition_list_get_leaders(rk, rktparlist, leaders, &query_topics, nullptr);
    if (kes_list_empty(&query_topics)) {
      kes_list_destroy(&query_topics);
      return kes_list_empty(leaders) ? RAVLIN_RESP_ERR__UNKNOWN_PARTITION : RAVLIN_RESP_ERR_NO_ERROR;
    }
    now = ravlin_clock();
    int64_t query_intvl = std::min<int64_t>((i + 1) * 100, 2000) * 1000;
    if (now >= ts_query + query_intvl) {
      ravlin_metadata_refresh_topics(rk, nullptr, &query_topics, true, false, false, "query partition leaders");
      ts_query = now;
    } else {
      int wait_ms;
      if (timeout_ms == -1)
        wait_ms = static_cast<int>(query_intvl / 1000);
      else if (timeout_ms == 0)
        wait_ms = 0;
      else
        wait_ms = static_cast<int>(std::clamp<int64_t>((ts_end - now + 999) / 1000, 0, query_intvl / 1000));
      ravlin_metadata_cache_wait_change(rk, wait_ms);
    }
    kes_list_destroy(&query_topics);
    i++;
  } while (timeout_ms == -1 || now < ts_end);
  return rk->broker_up_cnt.load() == 0 ? RAVLIN_RESP_ERR__ALL_BROKERS_DOWN : RAVLIN_RESP_ERR__TIMED_OUT;
}

namespace {

void eonce_timeout_cb(ravlin_timers_t *, void *arg) {
  ravlin_enq_once_trigger(static_cast<ravlin_enq_once_t *>(arg), RAVLIN_RESP_ERR__TIMED_OUT, "timeout timer");
}

void eonce_query_timer_cb(ravlin_timers_t *, void *arg) {
  ravlin_enq_once_trigger(static_cast<ravlin_enq_once_t *>(arg), RAVLIN_RESP_ERR_NO_ERROR, "query timer");
}

ravlin_op_res_t async_reply(ravlin_t *rk, ravlin_op_t *rko, ravlin_resp_err_t err) {
  auto *l = rko->payload<ravlin_op_leaders_s>();
  if (ravlin_timer_stop(&rk->timers, &l->query_tmr, true)) ravlin_enq_once_del_source(l->eonce, "query timer");
  if (ravlin_timer_stop(&rk->timers, &l->timeout_tmr, true)) ravlin_enq_once_del_source(l->eonce, "timeout timer");
  ravlin_enq_once_disable(l->eonce);
  l->eonce = nullptr;
  if (l->leaders && kes_list_empty(l->leaders)) {
    if (!err) err = RAVLIN_RESP_ERR__NOENT;
    kes_list_destroy(l->leaders);
    l->leaders = nullptr;
  }
  if (l->replyq.q) {
    ravlin_op_t *reply = ravlin_op_new_cb(rk, RAVLIN_OP_LEADERS, l->cb);
    reply->version = l->replyq.version;
    reply->err = err;
    auto *r = reply->payload<ravlin_op_leaders_s>();
    r->partitions = l->partitions;
    r->leaders = l->leaders;
    r->opaque = l->opaque;
    l->partitions = nullptr;
    l->leaders = nullptr;
    ravlin_replyq_t replyq = l->replyq;
    l->replyq = {};
    ravlin_q_enq(replyq.q, reply);
    ravlin_q_destroy(replyq.q);
  }
  return RAVLIN_OP_RES_HANDLED;
}

}  // namespace

ravlin_op_res_t ravlin_topic_partition_list_query_leaders_async_worker(ravlin_op_t *rko) {
  ravlin_t *rk = rko->rk;
  RAVLIN_ASSERT(rk, RAVLIN_OP_TYPE(rko) == RAVLIN_OP_LEADERS);
  auto *l = rko->payload<ravlin_op_leaders_s>();
  if (rko->err) return async_reply(rk, rko, rko->err);

  ravlin_enq_once_reenable(l->eonce, rko, ravlin_replyq_t{ravlin_q_keep(rk->ops_q), 0});
  kes_list_t query_topics;
  kes_list_init(&query_topics, l->partitions->cnt, kes_free);
  bool complete = ravlin_topic_partition_list_get_leaders(rk, l->partitions, l->leaders, &query_topics, l->eonce);
  if (complete || kes_list_empty(&query_topics)) {
    kes_list_destroy(&query_topics);
    // The cache waiter may still hold the op: take it back before replying.
    ravlin_enq_once_reenable(l->eonce, nullptr, ravlin_replyq_t{});
    return async_reply(rk, rko, RAVLIN_RESP_ERR_NO_ERROR);
  }
  if (!ravlin_timer_is_started(&rk->timers, &l->query_tmr)) {
    l->query_cnt++;
    ravlin_enq_once_add_source(l->eonce, "query timer");
    ravlin_timer_start_oneshot(&rk->timers, &l->query_tmr, false, 3 * 1000 * 1000, eonce_query_timer_cb, l->eonce);
    ravlin_metadata_refresh_topics(rk, nullptr, &query_topics, true, false, false, "query partition leaders");
  }
  kes_list_destroy(&query_topics);
  return RAVLIN_OP_RES_KEEP;
}

ravlin_op_res_t ravlin_topic_partition_list_query_leaders_async_worker_op_cb(ravlin_t *, ravlin_q_t *, ravlin_op_t *rko) {
  return ravlin_topic_partition_list_query_leaders_async_worker(rko);
}

void ravlin_topic_partition_list_query_leaders_async(ravlin_t *rk, const ravlin_topic_partition_list_t *rktparlist,
                                                     int timeout_ms, ravlin_replyq_t replyq, ravlin_op_cb_t *cb,
                                                     void *opaque) {
  RAVLIN_ASSERT(rk, rktparlist && rktparlist->cnt > 0);
  RAVLIN_ASSERT(rk, replyq.q);
  ravlin_op_t *rko =
      ravlin_op_new_cb(rk, RAVLIN_OP_LEADERS, ravlin_topic_partition_list_query_leaders_async_worker_op_cb);
  auto *l = rko->payload<ravlin_op_leaders_s>();
  l->replyq = replyq;
  l->partitions = ravlin_topic_partition_list_copy(rktparlist);
  l->leaders = kes_list_new(rktparlist->cnt, ravlin_partition_leader_destroy_free);
  l->ts_timeout = timeout_ms == -1 ? INT64_MAX : ravlin_clock() + static_cast<int64_t>(timeout_ms) * 1000;
  l->cb = cb;
  l->opaque = opaque;
  l->eonce = ravlin_enq_once_new(rko, ravlin_replyq_t{ravlin_q_keep(rk->ops_q), 0});
  if (timeout_ms != -1) {
    ravlin_enq_once_add_source(l->eonce, "timeout timer");
    ravlin_timer_start_oneshot(&rk->timers, &l->timeout_tmr, true, std::max<int64_t>(l->ts_timeout - ravlin_clock(), 1),
                               eonce_timeout_cb, l->eonce);
  }
  if (ravlin_topic_partition_list_query_leaders_async_worker(rko) == RAVLIN_OP_RES_HANDLED) {
    /* Answered at once: the op is done, and destroying it must not run its
     * callback (which would answer a second time). */
    rko->op_cb = nullptr;
    ravlin_op_destroy(rko);
  }
}
