// The blocking offset queries of the application: the group's committed
// offsets, the application's positions, a partition's watermarks (from the
// last fetch or asked of its leader) and offsets for times. Each remote query
// waits on a queue of its own, on the caller's thread, where the replies and
// response handlers run.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "broker/ravlin_broker.h"
#include "cgrp/ravlin_cgrp_int.h"
#include "consumer/ravlin_fetcher.h"
#include "consumer/ravlin_offset_queries.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_op.h"
#include "core/ravlin_poll.h"
#include "core/ravlin_queue.h"
#include "kes/keslist.h"
#include "metadata/ravlin_metadata.h"
#include "proto/ravlin_request.h"
#include "topic/ravlin_partition_leaders.h"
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

/* A transport failure that the request layer gave up on: the request goes
 * out once more, its retries counted from 0, after the brokers' state changed
 * (a connection came back, a leader moved), within the query's time-out.
 * True when it went out. */
bool resend_after_state_change(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_buf_t *request, int64_t abs_timeout,
                               uint32_t *state_version) {
  if (!rkb || !request) return false;
  if (!ravlin_brokers_wait_state_change_abs(rk, *state_version, abs_timeout)) return false;
  *state_version = ravlin_brokers_get_state_version(rk);
  request->retries = 0;
  return ravlin_buf_retry(rkb, request) != 0;
}

/* The leaders of the listed partitions, as the metadata cache knows them. */
ravlin_resp_err_t query_leaders(ravlin_t *rk, ravlin_topic_partition_list_t *partitions, kes_list_t *leaders,
                                int timeout_ms) {
  kes_list_init(leaders, 1, ravlin_partition_leader_destroy_free);
  ravlin_resp_err_t err = ravlin_topic_partition_list_query_leaders(rk, partitions, leaders, timeout_ms);
  if (err) kes_list_destroy(leaders);
  return err;
}

/* Serves the query's queue until done() or the deadline. */
template <typename Done>
void serve_until(ravlin_q_t *rkq, int64_t abs_timeout, Done done) {
  while (!done()) {
    int left = ravlin_timeout_remains(abs_timeout);
    if (left == 0) break;
    ravlin_q_serve(rkq, left, 0, RAVLIN_Q_CB_CALLBACK, ravlin_poll_cb, nullptr);
  }
}

}  // namespace

void ravlin_query_wmark_offsets_resp_cb(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                        ravlin_buf_t *rkbuf, ravlin_buf_t *request, void *opaque) {
  if (err == RAVLIN_RESP_ERR__DESTROY) return; /* the query is over */
  auto *st = static_cast<ravlin_wmark_query_t *>(opaque);
  ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(1);
  int actions = 0;
  err = ravlin_handle_ListOffsets(rk, rkb, err, rkbuf, request, offsets, &actions);
  if (actions & RAVLIN_ERR_ACTION_REFRESH) {
    /* The leader the cache names is wrong: the next query looks it up anew
     * instead of asking the same broker again. */
    std::unique_lock lk(rk->lock);
    ravlin_metadata_cache_delete_by_name(rk, st->topic);
  }
  /* Sent again, or the query already decided by an earlier answer served in the same turn. */
  if (err == RAVLIN_RESP_ERR__IN_PROGRESS || st->err != RAVLIN_RESP_ERR__IN_PROGRESS ||
      (err == RAVLIN_RESP_ERR__TRANSPORT &&
       resend_after_state_change(rk, rkb, request, st->abs_timeout, &st->state_version))) {
    ravlin_topic_partition_list_destroy(offsets);
    return;
  }
  const ravlin_topic_partition_t *e = ravlin_topic_partition_list_find(offsets, st->topic, st->partition);
  if (!e) {
    /* A reply that does not name the partition asked for is malformed. */
    if (err != RAVLIN_RESP_ERR__TRANSPORT && err > -100) err = RAVLIN_RESP_ERR__BAD_MSG;
  } else if (e->err) {
    err = e->err;
  } else if (st->answers < 2) {
    st->offsets[st->answers] = e->offset;
  }
  st->answers++;
  ravlin_topic_partition_list_destroy(offsets);
  if (err || st->answers == 2) st->err = err;
}

extern "C" ravlin_resp_err_t ravlin_query_watermark_offsets(ravlin_t *rk, const char *topic, int32_t partition,
                                                            int64_t *low, int64_t *high, int timeout_ms) {
  ravlin_wmark_query_t st;
  st.abs_timeout = ravlin_timeout_init(timeout_ms);
  st.topic = topic;
  st.partition = partition;
  ravlin_topic_partition_list_t *asked = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(asked, topic, partition);
  kes_list_t leaders;
  ravlin_resp_err_t err = query_leaders(rk, asked, &leaders, timeout_ms);
  ravlin_topic_partition_list_destroy(asked);
  if (err) return err;
  auto *leader = static_cast<ravlin_partition_leader_t *>(kes_list_first(&leaders));
  st.state_version = ravlin_brokers_get_state_version(rk);
  ravlin_q_t *rkq = ravlin_q_new(rk);
  // The earliest, then the latest offset.
  for (int64_t query : {RAVLIN_OFFSET_BEGINNING, RAVLIN_OFFSET_END}) {
    ravlin_topic_partition_list_t *parts = ravlin_topic_partition_list_new(1);
    ravlin_topic_partition_list_add(parts, topic, partition)->offset = query;
    ravlin_ListOffsetsRequest(leader->rkb, parts, ravlin_replyq_t{ravlin_q_keep(rkq), 0},
                              ravlin_query_wmark_offsets_resp_cb, timeout_ms, &st);
    ravlin_topic_partition_list_destroy(parts);
  }
  kes_list_destroy(&leaders);
  serve_until(rkq, st.abs_timeout, [&] { return st.err != RAVLIN_RESP_ERR__IN_PROGRESS; });
  ravlin_q_destroy_owner(rkq);
  if (st.err == RAVLIN_RESP_ERR__IN_PROGRESS) return RAVLIN_RESP_ERR__TIMED_OUT;
  if (st.err) return st.err;
  if (st.answers < 2) return RAVLIN_RESP_ERR__FAIL;
  *low = std::min(st.offsets[0], st.offsets[1]);
  *high = std::max(st.offsets[0], st.offsets[1]);
  // An empty partition's earliest offset can come back negative: the latest stands for both.
  if (*low < 0 && *high >= 0) *low = *high;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

void ravlin_get_offsets_for_times_resp_cb(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                          ravlin_buf_t *rkbuf, ravlin_buf_t *request, void *opaque) {
  if (err == RAVLIN_RESP_ERR__DESTROY) return; /* the query is over */
  auto *st = static_cast<ravlin_times_query_t *>(opaque);
  /* Parsed apart and copied over, so that an answer to a request sent again
   * replaces what an earlier, failed one left. */
  ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(4);
  err = ravlin_handle_ListOffsets(rk, rkb, err, rkbuf, request, offsets, nullptr);
  if (err == RAVLIN_RESP_ERR__IN_PROGRESS ||
      (err == RAVLIN_RESP_ERR__TRANSPORT &&
       resend_after_state_change(rk, rkb, request, st->abs_timeout, &st->state_version))) {
    ravlin_topic_partition_list_destroy(offsets);
    return;
  }
  for (int i = 0; i < offsets->cnt; i++) {
    const ravlin_topic_partition_t *r = &offsets->elems[i];
    ravlin_topic_partition_t *e = ravlin_topic_partition_list_find(st->results, r->topic, r->partition);
    if (e)
      ravlin_topic_partition_update(e, r);
    else
      ravlin_topic_partition_list_add_copy(st->results, r);
  }
  ravlin_topic_partition_list_destroy(offsets);
  if (err && !st->err) st->err = err;
  st->waiting--;
}

extern "C" ravlin_resp_err_t ravlin_offsets_for_times(ravlin_t *rk, ravlin_topic_partition_list_t *offsets,
                                                      int timeout_ms) {
  if (!offsets || offsets->cnt == 0) return RAVLIN_RESP_ERR__INVALID_ARG;
  ravlin_times_query_t st;
  st.abs_timeout = ravlin_timeout_init(timeout_ms);
  kes_list_t leaders;
  ravlin_resp_err_t err = query_leaders(rk, offsets, &leaders, timeout_ms);
  if (err) return err;
  st.state_version = ravlin_brokers_get_state_version(rk);
  st.results = ravlin_topic_partition_list_new(offsets->cnt);
  ravlin_q_t *rkq = ravlin_q_new(rk);
  // One request to each leader for the partitions it leads, their offset fields carrying the timestamps.
  ravlin_partition_leader_t *leader;
  int i;
  KES_LIST_FOREACH(leader, &leaders, i) {
    st.waiting++;
    ravlin_ListOffsetsRequest(leader->rkb, leader->partitions, ravlin_replyq_t{ravlin_q_keep(rkq), 0},
                              ravlin_get_offsets_for_times_resp_cb, timeout_ms, &st);
  }
  kes_list_destroy(&leaders);
  serve_until(rkq, st.abs_timeout, [&] { return st.waiting == 0; });
  ravlin_q_destroy_owner(rkq);
  if (st.waiting > 0 && !st.err) st.err = RAVLIN_RESP_ERR__TIMED_OUT;
  if (!st.err) ravlin_topic_partition_list_update(offsets, st.results);
  ravlin_topic_partition_list_destroy(st.results);
  return st.err;
}
