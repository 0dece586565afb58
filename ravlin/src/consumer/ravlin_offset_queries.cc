// The blocking offset queries of the application: the group's committed
// offsets, the application's positions, a partition's watermarks (from the
// last fetch or asked of its leader) and offsets for times. Each remote query
// waits on a queue of its own, on the caller's thread, where the replies and
// response handlers run.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "broker/ravlin_broker.h"
#include "cgrp/ravlin_cgrp_int.h"
#include "consumer/ravlin_fetcher.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_op.h"
#include "core/ravlin_poll.h"
#include "core/ravlin_queue.h"
#include "proto/ravlin_request.h"
#include "topic/ravlin_partition_list.h"
#include "topic/ravlin_topic.h"

/* The group's committed offsets of the listed partitions, filled into the
 * list. While the group has no usable coordinator (it answers WAIT_COORD, or
 * the exchange failed) the fetch is asked again after the next change of the
 * brokers' state, until the time-out ends. */
extern "C" ravlin_resp_err_t ravlin_committed(ravlin_t *rk, ravlin_topic_partition_list_t *partitions,
                                              int timeout_ms) {
  if (!partitions) return RAVLIN_RESP_ERR__INVALID_ARG;
  if (!rk->cgrp) return RAVLIN_RESP_ERR__UNKNOWN_GROUP;
  /* What is not answered has no committed offset, whatever the list held. */
  for (int i = 0; i < partitions->cnt; i++) partitions->elems[i].offset = RAVLIN_OFFSET_INVALID;
  const int64_t abs_timeout = ravlin_timeout_init(timeout_ms);
  ravlin_q_t *rkq = ravlin_q_new(rk);
  ravlin_resp_err_t err;
  for (;;) {
    uint32_t version = ravlin_brokers_get_state_version(rk);
    ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_OFFSET_FETCH);
    rko->replyq = ravlin_replyq_t{ravlin_q_keep(rkq), 0};
    auto *p = rko->payload<ravlin_op_cgrp_s>();
    p->partitions = ravlin_topic_partition_list_copy(partitions);
    p->require_stable = rk->conf.isolation_level == 1;
    /* A group that has terminated refuses it: the reply carries DESTROY. */
    ravlin_q_enq(rk->cgrp->rkcg_ops, rko);
    int64_t left_us = abs_timeout == -1 ? -1 : std::max<int64_t>(abs_timeout - ravlin_clock(), 0);
    ravlin_op_t *reply = ravlin_q_pop(rkq, left_us, 0);
    if (!reply) {
      err = RAVLIN_RESP_ERR__TIMED_OUT;
      break;
    }
    err = reply->err;
    if (!err && reply->payload<ravlin_op_cgrp_s>()->partitions)
      ravlin_topic_partition_list_update(partitions, reply->payload<ravlin_op_cgrp_s>()->partitions);
    ravlin_op_destroy(reply);
    if (err != RAVLIN_RESP_ERR__WAIT_COORD && err != RAVLIN_RESP_ERR__TRANSPORT) break;
    if (!ravlin_brokers_wait_state_change_abs(rk, version, abs_timeout)) {
      err = RAVLIN_RESP_ERR__TIMED_OUT;
      break;
    }
  }
  ravlin_q_destroy_owner(rkq);
  return err;
}

extern "C" ravlin_resp_err_t ravlin_position(ravlin_t *rk, ravlin_topic_partition_list_t *partitions) {
  for (int i = 0; i < partitions->cnt; i++) {
    ravlin_topic_partition_t *e = &partitions->elems[i];
    ravlin_toppar_t *rktp = ravlin_toppar_get2(rk, e->topic, e->partition, false, true);
    if (!rktp) {
      e->err = RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
      e->offset = RAVLIN_OFFSET_INVALID;
      continue;
    }
    {
      std::lock_guard lk(rktp->rktp_lock);
      e->offset = rktp->rktp_app_pos.offset;
      ravlin_topic_partition_set_leader_epoch(e, rktp->rktp_app_pos.leader_epoch);
    }
    e->err = RAVLIN_RESP_ERR_NO_ERROR;
    ravlin_toppar_destroy(rktp);
  }
  return RAVLIN_RESP_ERR_NO_ERROR;
}

extern "C" ravlin_resp_err_t ravlin_get_watermark_offsets(ravlin_t *rk, const char *topic, int32_t partition,
                                                          int64_t *low, int64_t *high) {
  ravlin_toppar_t *rktp = ravlin_toppar_get2(rk, topic, partition, false, true);
  if (!rktp) return RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
  {
    std::lock_guard lk(rktp->rktp_lock);
    *low = rktp->rktp_lo_offset;
    *high = rktp->rktp_hi_offset;
  }
  ravlin_toppar_destroy(rktp);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

namespace {

struct WmarkState {
  ravlin_resp_err_t err = RAVLIN_RESP_ERR__IN_PROGRESS;
  const char *topic;
  int32_t partition;
  int64_t offsets[2] = {RAVLIN_OFFSET_BEGINNING, RAVLIN_OFFSET_END};
  int cnt = 0;
};
struct WmarkReq {
  WmarkState *st;
  int idx; /* 0 the earliest, 1 the latest offset */
};

void wmark_resp_cb(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *reply,
                   ravlin_buf_t *request, void *opaque) {
  auto *req = static_cast<WmarkReq *>(opaque);
  WmarkState *st = req->st;
  if (err == RAVLIN_RESP_ERR__DESTROY) return; /* the waiter is gone */
  ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(1);
  int actions = 0;
  err = ravlin_handle_ListOffsets(rk, rkb, err, reply, request, offsets, &actions);
  if (err == RAVLIN_RESP_ERR__IN_PROGRESS) {
    ravlin_topic_partition_list_destroy(offsets);
    return;
  }
  if (!err) {
    ravlin_topic_partition_t *e = ravlin_topic_partition_list_find(offsets, st->topic, st->partition);
    if (!e)
      err = RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
    else if (e->err)
      err = e->err;
    else
      st->offsets[req->idx] = e->offset;
  }
  ravlin_topic_partition_list_destroy(offsets);
  st->cnt++;
  if (err && (!st->err || st->err == RAVLIN_RESP_ERR__IN_PROGRESS)) st->err = err;
  if (st->cnt == 2 && st->err == RAVLIN_RESP_ERR__IN_PROGRESS) st->err = RAVLIN_RESP_ERR_NO_ERROR;
}

}  // namespace

extern "C" ravlin_resp_err_t ravlin_query_watermark_offsets(ravlin_t *rk, const char *topic, int32_t partition,
                                                            int64_t *low, int64_t *high, int timeout_ms) {
  int64_t deadline = timeout_ms < 0 ? INT64_MAX : ravlin_clock() + static_cast<int64_t>(timeout_ms) * 1000;
  ravlin_toppar_t *rktp = ravlin_toppar_get2(rk, topic, partition, false, true);
  if (!rktp) return RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
  ravlin_broker_t *leader = nullptr;
  while (true) {
    uint32_t ver = ravlin_brokers_get_state_version(rk);
    {
      std::lock_guard lk(rktp->rktp_lock);
      if (rktp->rktp_leader && rktp->rktp_leader->source != RAVLIN_INTERNAL &&
          ravlin_broker_state_is_up(rktp->rktp_leader->state))
        leader = ravlin_broker_keep(rktp->rktp_leader);
    }
    if (leader) break;
    ravlin_topic_leader_query0(rk, rktp->rktp_rkt, true, false);
    int64_t left = deadline - ravlin_clock();
    if (left <= 0) {
      ravlin_toppar_destroy(rktp);
      return RAVLIN_RESP_ERR__TIMED_OUT;
    }
    ravlin_brokers_wait_state_change(rk, ver, static_cast<int>(std::min<int64_t>((left + 999) / 1000, 100)));
  }
  ravlin_toppar_destroy(rktp);
  WmarkState st;
  st.topic = topic;
  st.partition = partition;
  ravlin_q_t *tmpq = ravlin_q_new(rk);
  WmarkReq reqs[2] = {{&st, 0}, {&st, 1}};
  // Two one-entry queries, answered in order: the earliest, then the latest offset.
  for (int i = 0; i < 2; i++) {
    ravlin_topic_partition_list_t *parts = ravlin_topic_partition_list_new(1);
    ravlin_topic_partition_list_add(parts, topic, partition)->offset = st.offsets[i];
    st.offsets[i] = RAVLIN_OFFSET_INVALID;
    ravlin_ListOffsetsRequest(leader, parts, ravlin_replyq_t{ravlin_q_keep(tmpq), 0}, wmark_resp_cb, timeout_ms, &reqs[i]);
    ravlin_topic_partition_list_destroy(parts);
  }
  ravlin_broker_destroy(leader);
  while (st.cnt < 2) {
    int64_t left = deadline - ravlin_clock();
    if (left <= 0) break;
    ravlin_q_serve(tmpq, static_cast<int>(std::min<int64_t>((left + 999) / 1000, 100)), 0, RAVLIN_Q_CB_CALLBACK,
                   ravlin_poll_cb, nullptr);
  }
  ravlin_q_destroy_owner(tmpq);
  if (st.cnt < 2) return RAVLIN_RESP_ERR__TIMED_OUT;
  if (st.err) return st.err;
  // An empty partition's earliest offset can come back negative: the latest stands for both.
  if (st.offsets[0] < 0 && st.offsets[1] >= 0) st.offsets[0] = st.offsets[1];
  *low = st.offsets[0];
  *high = st.offsets[1];
  return RAVLIN_RESP_ERR_NO_ERROR;
}

namespace {

struct TimesState {
  ravlin_topic_partition_list_t *results;
  int waiting = 0;
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
};

void times_resp_cb(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *reply,
                   ravlin_buf_t *request, void *opaque) {
  if (err == RAVLIN_RESP_ERR__DESTROY) return; /* the waiter is gone */
  auto *st = static_cast<TimesState *>(opaque);
  ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(4);
  int actions = 0;
  err = ravlin_handle_ListOffsets(rk, rkb, err, reply, request, offsets, &actions);
  if (err == RAVLIN_RESP_ERR__IN_PROGRESS) {
    ravlin_topic_partition_list_destroy(offsets);
    return;
  }
  for (int i = 0; i < offsets->cnt; i++) {
    ravlin_topic_partition_t *r = &offsets->elems[i];
    ravlin_topic_partition_t *e = ravlin_topic_partition_list_find(st->results, r->topic, r->partition);
    if (!e) continue;
    e->offset = r->offset;
    e->err = r->err;
    ravlin_topic_partition_set_leader_epoch(e, ravlin_topic_partition_get_leader_epoch(r));
  }
  ravlin_topic_partition_list_destroy(offsets);
  if (err && !st->err) st->err = err;
  st->waiting--;
}

}  // namespace

extern "C" ravlin_resp_err_t ravlin_offsets_for_times(ravlin_t *rk, ravlin_topic_partition_list_t *offsets,
                                                      int timeout_ms) {
  if (!offsets || offsets->cnt == 0) return RAVLIN_RESP_ERR__INVALID_ARG;
  int64_t deadline = timeout_ms < 0 ? INT64_MAX : ravlin_clock() + static_cast<int64_t>(timeout_ms) * 1000;
  // The leader of every partition, waiting for metadata while time is left.
  std::vector<ravlin_broker_t *> leaders(static_cast<size_t>(offsets->cnt), nullptr);
  while (true) {
    uint32_t ver = ravlin_brokers_get_state_version(rk);
    bool missing = false;
    for (int i = 0; i < offsets->cnt; i++) {
      if (leaders[static_cast<size_t>(i)]) continue;
      ravlin_topic_partition_t *e = &offsets->elems[i];
      ravlin_toppar_t *rktp = ravlin_toppar_get2(rk, e->topic, e->partition, false, true);
      if (!rktp) {
        missing = true;
        continue;
      }
      {
        std::lock_guard lk(rktp->rktp_lock);
        if (rktp->rktp_leader && rktp->rktp_leader->source != RAVLIN_INTERNAL)
          leaders[static_cast<size_t>(i)] = ravlin_broker_keep(rktp->rktp_leader);
      }
      if (!leaders[static_cast<size_t>(i)]) {
        missing = true;
        ravlin_topic_leader_query0(rk, rktp->rktp_rkt, true, false);
      }
      ravlin_toppar_destroy(rktp);
    }
    if (!missing) break;
    int64_t left = deadline - ravlin_clock();
    if (left <= 0) {
      for (auto *b : leaders)
        if (b) ravlin_broker_destroy(b);
      return RAVLIN_RESP_ERR__TIMED_OUT;
    }
    ravlin_brokers_wait_state_change(rk, ver, static_cast<int>(std::min<int64_t>((left + 999) / 1000, 100)));
  }
  TimesState st;
  st.results = ravlin_topic_partition_list_copy(offsets);
  ravlin_q_t *tmpq = ravlin_q_new(rk);
  std::vector<bool> sent(leaders.size(), false);
  for (size_t i = 0; i < leaders.size(); i++) {
    if (sent[i]) continue;
    ravlin_topic_partition_list_t *parts = ravlin_topic_partition_list_new(4);
    for (size_t j = i; j < leaders.size(); j++)
      if (!sent[j] && leaders[j] == leaders[i]) {
        ravlin_topic_partition_list_add_copy(parts, &offsets->elems[j]);
        sent[j] = true;
      }
    ravlin_ListOffsetsRequest(leaders[i], parts, ravlin_replyq_t{ravlin_q_keep(tmpq), 0}, times_resp_cb, timeout_ms,
                              &st);
    ravlin_topic_partition_list_destroy(parts);
    st.waiting++;
  }
  for (auto *b : leaders) ravlin_broker_destroy(b);
  while (st.waiting > 0) {
    int64_t left = deadline - ravlin_clock();
    if (left <= 0) break;
    ravlin_q_serve(tmpq, static_cast<int>(std::min<int64_t>((left + 999) / 1000, 100)), 0, RAVLIN_Q_CB_CALLBACK,
                   ravlin_poll_cb, nullptr);
  }
  ravlin_q_destroy_owner(tmpq);
  ravlin_resp_err_t err = st.waiting > 0 ? RAVLIN_RESP_ERR__TIMED_OUT : st.err;
  if (!err || err == RAVLIN_RESP_ERR__TIMED_OUT)
    for (int i = 0; i < offsets->cnt; i++) {
      ravlin_topic_partition_t *r =
          ravlin_topic_partition_list_find(st.results, offsets->elems[i].topic, offsets->elems[i].partition);
      if (r) ravlin_topic_partition_update(&offsets->elems[i], r);
    }
  ravlin_topic_partition_list_destroy(st.results);
  return err;
}
