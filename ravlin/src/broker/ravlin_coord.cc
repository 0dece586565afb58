// The coordinator lookup: the cache of learned coordinators and the state
// machine of the pending coordinator requests (ravlin_coord.h). A request
// finds its coordinator in the cache or asks a usable broker with
// FindCoordinator, waits (with a persistent-connection use) for the
// coordinator's connection, re-asks at most once a second while a cached
// coordinator stays down, and then hands its request to the caller's send
// step. Main thread only; the FindCoordinator answers, the timers and the
// brokers' state monitors all arrive on the main ops queue.
#include "broker/ravlin_coord.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_buf.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "metadata/ravlin_metadata.h"
#include "proto/ravlin_protocol.h"
#include "proto/ravlin_request.h"
#include "cgrp/ravlin_cgrp.h"

/* A pending coordinator request. */
struct ravlin_coord_req_s {
  ravlin_t *rk;
  int32_t type;
  char *key;
  ravlin_timer_t tmr;          /* the delayed start, and the pause before a new try */
  ravlin_timer_t timeout_tmr;  /* the caller's time-out */
  int64_t ts_start;            /* when the delay is over (µs) */
  int64_t ts_timeout;          /* 0: none */
  ravlin_coord_send_cb_t *send_cb;
  ravlin_op_t *rko;
  ravlin_replyq_t replyq;
  ravlin_resp_cb_t *resp_cb;
  void *resp_opaque;
  ravlin_broker_t *rkb;        /* the coordinator waited for, with a persistent-connection use */
  kes_interval_t query_intvl;  /* the "still down" re-query, once a second */
  std::atomic<int> refcnt;     /* the pending list, and each FindCoordinator in flight */
  std::atomic<bool> done;      /* off the pending list; read by a broker thread that drops its answer */
};
typedef struct ravlin_coord_req_s ravlin_coord_req_t;

namespace {

constexpr int kCacheMax = 10; /* an insert beyond this many removes the least recently used */

/* ------------------------------------------------------------------------ */
/* The cache */

void entry_destroy(ravlin_coord_cache_t *cache, int idx) {
  auto *e = static_cast<ravlin_coord_cache_entry_t *>(kes_list_remove_elem(&cache->entries, idx));
  RAVLIN_ASSERT(nullptr, cache->cnt > 0);
  cache->cnt--;
  std::free(e->key);
  ravlin_broker_destroy(e->rkb);
  std::free(e);
}

int find_idx(const ravlin_coord_cache_t *cache, int32_t type, const char *key) {
  for (int i = 0; i < kes_list_cnt(&cache->entries); i++) {
    auto *e = static_cast<ravlin_coord_cache_entry_t *>(kes_list_elem(&cache->entries, i));
    if (e->type == type && std::strcmp(e->key, key) == 0) return i;
  }
  return -1;
}

/* ------------------------------------------------------------------------ */
/* Requests */

const char *type_name(int32_t type) { return type == RAVLIN_COORD_TXN ? "transaction" : "group"; }

void release_broker(ravlin_coord_req_t *creq) {
  if (!creq->rkb) return;
  ravlin_broker_persistent_connection_del(creq->rkb, &creq->rkb->persistconn_coord);
  ravlin_broker_destroy(creq->rkb);
  creq->rkb = nullptr;
}

void req_unref(ravlin_coord_req_t *creq) {
  if (--creq->refcnt > 0) return;
  release_broker(creq);
  if (creq->replyq.q) ravlin_q_destroy(creq->replyq.q);
  std::free(creq->key);
  delete creq;
}

/* Takes the request off the pending list (when done) and drops one reference. */
void req_destroy(ravlin_t *rk, ravlin_coord_req_t *creq, bool done) {
  if (done && !creq->done) {
    kes_list_remove(&rk->coord_reqs, creq);
    creq->done = true;
    ravlin_timer_stop(&rk->timers, &creq->tmr, true);
    ravlin_timer_stop(&rk->timers, &creq->timeout_tmr, true);
  }
  req_unref(creq);
}

/* The caller hears of the failure through its response callback, on its reply queue. */
void req_fail(ravlin_t *rk, ravlin_coord_req_t *creq, ravlin_resp_err_t err) {
  ravlin_op_t *rko =
      ravlin_buf_failure_op(rk, RAVLINP_FindCoordinator, creq->resp_cb, creq->resp_opaque, err);
  ravlin_replyq_enq(&creq->replyq, rko, 0); /* the request's reference on the queue goes with it */
  req_destroy(rk, creq, true);
}

void req_fsm(ravlin_t *rk, ravlin_coord_req_t *creq);

void req_tmr_cb(ravlin_timers_t *, void *arg) {
  auto *creq = static_cast<ravlin_coord_req_t *>(arg);
  req_fsm(creq->rk, creq);
}

void req_timeout_cb(ravlin_timers_t *, void *arg) {
  auto *creq = static_cast<ravlin_coord_req_t *>(arg);
  if (creq->done) return;
  ravlin_dbg(creq->rk, RAVLIN_DBG_BROKER, "COORD", "Lookup of the %s coordinator of \"%s\" timed out",
             type_name(creq->type), creq->key);
  req_fail(creq->rk, creq, RAVLIN_RESP_ERR__TIMED_OUT);
}

/* Runs the state machine again after the retry back-off: an answer that
 * neither gives the coordinator nor gives up leaves nothing else to wait for
 * while the brokers stay as they are. */
void req_retry_later(ravlin_t *rk, ravlin_coord_req_t *creq) {
  if (creq->done) return;
  const int64_t backoff =
      static_cast<int64_t>(rk->conf.retry_backoff_ms > 0 ? rk->conf.retry_backoff_ms : 100) * 1000;
  creq->ts_start = ravlin_clock() + backoff;
  ravlin_timer_start_oneshot(&rk->timers, &creq->tmr, true, backoff, req_tmr_cb, creq);
}

void handle_FindCoordinator(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *reply,
                            ravlin_buf_t *request, void *opaque);

/* Asks a usable broker for the coordinator; without one, the next broker
 * state change runs the state machine again. */
void req_query(ravlin_t *rk, ravlin_coord_req_t *creq) {
  release_broker(creq);
  ravlin_broker_t *rkb =
      ravlin_broker_any_usable(rk, 0, true, RAVLIN_FEATURE_BROKER_GROUP_COORD, "broker to look up coordinator");
  if (!rkb) {
    ravlin_dbg(rk, RAVLIN_DBG_BROKER, "COORD", "No broker to look up the %s coordinator of \"%s\": waiting",
               type_name(creq->type), creq->key);
    return;
  }
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "COORD", "Looking up the %s coordinator of \"%s\"", type_name(creq->type),
                 creq->key);
  creq->refcnt++;
  ravlin_resp_err_t err = ravlin_FindCoordinatorRequest(rkb, static_cast<int8_t>(creq->type), creq->key,
                                                        ravlin_replyq_t{ravlin_q_keep(rk->ops_q), 0},
                                                        handle_FindCoordinator, creq);
  ravlin_broker_destroy(rkb);
  if (err) {
    creq->refcnt--;
    req_fail(rk, creq, err);
  }
}

void req_fsm(ravlin_t *rk, ravlin_coord_req_t *creq) {
  if (creq->done) return;
  if (ravlin_terminating(rk)) {
    req_fail(rk, creq, RAVLIN_RESP_ERR__DESTROY);
    return;
  }
  const int64_t now = ravlin_clock();
  if (creq->ts_start > now) return; /* the timer calls back */
  if (creq->ts_timeout && creq->ts_timeout <= now) {
    req_fail(rk, creq, RAVLIN_RESP_ERR__TIMED_OUT);
    return;
  }
  ravlin_broker_t *rkb = ravlin_coord_cache_get(&rk->coord_cache, creq->type, creq->key);
  if (!rkb) {
    req_query(rk, creq);
    return;
  }
  int state;
  {
    std::lock_guard lk(rkb->lock);
    state = rkb->state;
  }
  if (ravlin_broker_state_is_up(state)) {
    release_broker(creq);
    ravlin_replyq_t replyq{ravlin_q_keep(creq->replyq.q), creq->replyq.version};
    ravlin_resp_err_t err = creq->send_cb(rkb, creq->rko, replyq, creq->resp_cb, creq->resp_opaque);
    ravlin_broker_destroy(rkb);
    if (err) {
      ravlin_q_destroy(replyq.q);
      req_fail(rk, creq, err);
    } else {
      req_destroy(rk, creq, true);
    }
    return;
  }
  if (rkb == creq->rkb) {
    ravlin_broker_destroy(rkb);
    /* The first re-run that finds it still down asks at once, later ones once a second. */
    if (kes_interval(&creq->query_intvl, 1000 * 1000, now) > 0) {
      ravlin_rkb_dbg(creq->rkb, RAVLIN_DBG_BROKER, "COORD",
                     "Coordinator connection is still down: querying for new coordinator");
      req_query(rk, creq);
    }
    return;
  }
  /* Wait for this one: the use makes its thread connect. */
  release_broker(creq);
  creq->rkb = rkb; /* the cache's reference moves here */
  ravlin_broker_persistent_connection_add(rkb, &rkb->persistconn_coord);
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "COORD", "Waiting for the %s coordinator of \"%s\" to come up",
                 type_name(creq->type), creq->key);
}

void handle_FindCoordinator(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *reply,
                            ravlin_buf_t *request, void *opaque) {
  auto *creq = static_cast<ravlin_coord_req_t *>(opaque);
  if (err == RAVLIN_RESP_ERR__DESTROY || creq->done) {
    /* The request went away with its broker or the handle (perhaps on that
     * broker's thread): nothing but the reference is touched. */
    req_unref(creq);
    return;
  }
  ravlin_FindCoordinator_response_t resp{};
  if (!err) {
    err = ravlin_FindCoordinator_parse(reply, request->reqhdr.ApiVersion, &resp);
    if (!err) err = resp.ErrorCode;
  }
  if (!err) {
    std::string host(resp.Host.str ? resp.Host.str : "", resp.Host.len > 0 ? static_cast<size_t>(resp.Host.len) : 0);
    ravlin_broker_t *coord = nullptr;
    if (resp.NodeId < 0 || host.empty()) {
      err = RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE;
    } else {
      ravlin_metadata_broker_t mdb{};
      mdb.id = resp.NodeId;
      mdb.host = host.data();
      mdb.port = resp.Port;
      int proto;
      {
        std::lock_guard lk(rkb->lock);
        proto = rkb->proto;
      }
      ravlin_broker_update(rk, proto, &mdb, &coord);
      if (!coord) err = RAVLIN_RESP_ERR__FAIL; /* the handle terminates */
    }
    if (coord) {
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "COORD", "The %s coordinator of \"%s\" is %s", type_name(creq->type),
                     creq->key, ravlin_broker_name(coord));
      ravlin_coord_cache_add(&rk->coord_cache, creq->type, creq->key, coord);
      ravlin_broker_destroy(coord);
      req_fsm(rk, creq);
      req_unref(creq);
      return;
    }
  }
  const int actions = ravlin_err_action(
      rkb, err, request, RAVLIN_ERR_ACTION_SPECIAL, RAVLIN_RESP_ERR__DESTROY, RAVLIN_ERR_ACTION_PERMANENT,
      RAVLIN_RESP_ERR_TRANSACTIONAL_ID_AUTHORIZATION_FAILED, RAVLIN_ERR_ACTION_PERMANENT,
      RAVLIN_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED, RAVLIN_ERR_ACTION_REFRESH, RAVLIN_RESP_ERR__TRANSPORT,
      RAVLIN_ERR_ACTION_RETRY, RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE, RAVLIN_ERR_ACTION_END);
  ravlin_dbg(rk, RAVLIN_DBG_BROKER, "COORD", "FindCoordinator of the %s coordinator of \"%s\" failed: %s (%s)",
             type_name(creq->type), creq->key, ravlin_err2str(err), ravlin_actions2str(actions));
  if (actions & RAVLIN_ERR_ACTION_PERMANENT) {
    req_fail(rk, creq, err);
  } else if ((actions & RAVLIN_ERR_ACTION_RETRY) && rkb && request && ravlin_buf_retry(rkb, request)) {
    return; /* the reference stays with the request sent again */
  } else if (!(actions & RAVLIN_ERR_ACTION_SPECIAL)) {
    req_retry_later(rk, creq);
  }
  req_unref(creq);
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* The cache */

void ravlin_coord_cache_init(ravlin_coord_cache_t *cache, int expiry_ms) {
  kes_list_init(&cache->entries, 0, nullptr);
  cache->cnt = 0;
  cache->expiry_us = static_cast<int64_t>(expiry_ms) * 1000;
}

void ravlin_coord_cache_destroy(ravlin_coord_cache_t *cache) {
  while (kes_list_cnt(&cache->entries) > 0) entry_destroy(cache, kes_list_cnt(&cache->entries) - 1);
  kes_list_destroy(&cache->entries);
}

ravlin_coord_cache_entry_t *ravlin_coord_cache_find(ravlin_coord_cache_t *cache, int32_t type, const char *key) {
  int idx = find_idx(cache, type, key);
  if (idx == -1) return nullptr;
  auto *e = static_cast<ravlin_coord_cache_entry_t *>(kes_list_remove_elem(&cache->entries, idx));
  e->ts_used = ravlin_clock();
  kes_list_add(&cache->entries, e); /* to the most recent end */
  return e;
}

ravlin_broker_t *ravlin_coord_cache_get(ravlin_coord_cache_t *cache, int32_t type, const char *key) {
  ravlin_coord_cache_entry_t *e = ravlin_coord_cache_find(cache, type, key);
  return e ? ravlin_broker_keep(e->rkb) : nullptr;
}

void ravlin_coord_cache_add(ravlin_coord_cache_t *cache, int32_t type, const char *key, ravlin_broker_t *rkb) {
  ravlin_coord_cache_entry_t *e = ravlin_coord_cache_find(cache, type, key);
  if (!e) {
    if (cache->cnt > kCacheMax) entry_destroy(cache, 0);
    e = static_cast<ravlin_coord_cache_entry_t *>(kes_calloc(1, sizeof(*e)));
    e->type = type;
    e->key = kes_strdup(key);
    e->ts_used = ravlin_clock();
    kes_list_add(&cache->entries, e);
    cache->cnt++;
  }
  if (e->rkb != rkb) {
    if (e->rkb) ravlin_broker_destroy(e->rkb);
    e->rkb = ravlin_broker_keep(rkb);
  }
}

void ravlin_coord_cache_expire(ravlin_coord_cache_t *cache) {
  const int64_t now = ravlin_clock();
  while (kes_list_cnt(&cache->entries) > 0) {
    auto *e = static_cast<ravlin_coord_cache_entry_t *>(kes_list_elem(&cache->entries, 0));
    if (now - e->ts_used < cache->expiry_us) break;
    entry_destroy(cache, 0);
  }
}

void ravlin_coord_cache_evict(ravlin_coord_cache_t *cache, ravlin_broker_t *rkb) {
  for (int i = kes_list_cnt(&cache->entries) - 1; i >= 0; i--)
    if (static_cast<ravlin_coord_cache_entry_t *>(kes_list_elem(&cache->entries, i))->rkb == rkb)
      entry_destroy(cache, i);
}

/* ------------------------------------------------------------------------ */
/* Requests */

void ravlin_coord_req(ravlin_t *rk, int32_t type, const char *key, ravlin_coord_send_cb_t *send_cb, ravlin_op_t *rko,
                      int delay_ms, int timeout_ms, ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb,
                      void *resp_opaque) {
  auto *creq = new ravlin_coord_req_t{};
  creq->rk = rk;
  creq->type = type;
  creq->key = kes_strdup(key);
  creq->send_cb = send_cb;
  creq->rko = rko;
  creq->replyq = replyq;
  creq->resp_cb = resp_cb;
  creq->resp_opaque = resp_opaque;
  creq->refcnt = 1;
  kes_interval_init(&creq->query_intvl);
  const int64_t now = ravlin_clock();
  kes_list_add(&rk->coord_reqs, creq);
  if (timeout_ms == 0) {
    req_fail(rk, creq, RAVLIN_RESP_ERR__TIMED_OUT);
    return;
  }
  if (timeout_ms > 0) {
    creq->ts_timeout = now + static_cast<int64_t>(timeout_ms) * 1000;
    ravlin_timer_start_oneshot(&rk->timers, &creq->timeout_tmr, true, static_cast<int64_t>(timeout_ms) * 1000,
                               req_timeout_cb, creq);
  }
  if (delay_ms > 0) {
    creq->ts_start = now + static_cast<int64_t>(delay_ms) * 1000;
    ravlin_timer_start_oneshot(&rk->timers, &creq->tmr, true, static_cast<int64_t>(delay_ms) * 1000, req_tmr_cb,
                               creq);
    return;
  }
  req_fsm(rk, creq);
}

void ravlin_coord_reqs_init(ravlin_t *rk) { kes_list_init(&rk->coord_reqs, 0, nullptr); }

void ravlin_coord_reqs_term(ravlin_t *rk) {
  while (kes_list_cnt(&rk->coord_reqs) > 0)
    req_fail(rk, static_cast<ravlin_coord_req_t *>(kes_list_elem(&rk->coord_reqs, 0)), RAVLIN_RESP_ERR__DESTROY);
  kes_list_destroy(&rk->coord_reqs);
}

void ravlin_coord_rkb_monitor_cb(ravlin_broker_t *rkb) {
  ravlin_t *rk = rkb->rk;
  /* A copy: a step may finish (and unlink) its request or start another. */
  const int cnt = kes_list_cnt(&rk->coord_reqs);
  if (cnt > 0) {
    auto **reqs =
        static_cast<ravlin_coord_req_t **>(kes_calloc(static_cast<size_t>(cnt), sizeof(ravlin_coord_req_t *)));
    for (int i = 0; i < cnt; i++) {
      reqs[i] = static_cast<ravlin_coord_req_t *>(kes_list_elem(&rk->coord_reqs, i));
      reqs[i]->refcnt++;
    }
    for (int i = 0; i < cnt; i++) {
      req_fsm(rk, reqs[i]); /* fails it while the handle terminates */
      req_unref(reqs[i]);
    }
    std::free(reqs);
  }
  ravlin_cgrp_broker_state_change(rk);
}
