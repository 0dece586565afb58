// The OffsetFetch request: the offsets a consumer group last committed, asked
// of the group's coordinator; its response parser, which fills a partition
// list and optionally the partitions' committed positions; and the response
// handler of the OFFSET_FETCH op, which answers the op with the list.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "broker/ravlin_broker.h"
#include "cgrp/ravlin_cgrp.h"
#include "cgrp/ravlin_cgrp_int.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "proto/ravlin_request.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_partition_list.h"

void ravlin_OffsetFetchRequest(ravlin_broker_t *rkb, const char *group_id, ravlin_topic_partition_list_t *parts,
                               bool use_topic_id, int32_t generation_id_or_member_epoch,
                               const ravlin_proto_str_t *member_id, bool require_stable, int timeout_ms,
                               ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  ravlin_t *rk = rkb->rk;
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_OffsetFetch, 0, 9, nullptr);
  if (v < 0) v = 0;
  size_t est = 91 + 32 * static_cast<size_t>(parts ? parts->cnt : 0);
  ravlin_buf_t *rkbuf = ravlin_buf_new_flexver_request(rkb, RAVLINP_OffsetFetch, 1, est, v >= 6);
  if (v >= 8) ravlin_buf_write_arraycnt(rkbuf, 1);
  ravlin_buf_write_str(rkbuf, group_id, -1);
  if (v >= 9) {
    if (member_id)
      ravlin_buf_write_kstr(rkbuf, member_id);
    else
      ravlin_buf_write_str(rkbuf, nullptr, -1);
    ravlin_buf_write_i32(rkbuf, generation_id_or_member_epoch);
  }
  int part_cnt = -1;
  if (parts) {
    ravlin_topic_partition_list_sort_by_topic(parts);
    static const ravlin_topic_partition_field_t fields[] = {RAVLIN_TOPIC_PARTITION_FIELD_PARTITION,
                                                           RAVLIN_TOPIC_PARTITION_FIELD_END};
    part_cnt = ravlin_buf_write_topic_partitions(rkbuf, parts, false, false, use_topic_id, true, fields);
  } else {
    /* A null array: every partition. */
    if (ravlin_buf_is_flexver(rkbuf))
      ravlin_buf_write_uvarint(rkbuf, 0);
    else
      ravlin_buf_write_i32(rkbuf, -1);
  }
  if (v >= 8) ravlin_buf_write_tags(rkbuf);
  if (v >= 7) ravlin_buf_write_i8(rkbuf, require_stable ? 1 : 0);

  if (part_cnt == 0) {
    /* Nothing to ask: the answer is the empty list itself. */
    rkbuf->replyq = replyq;
    rkbuf->resp_cb = resp_cb;
    rkbuf->opaque = opaque;
    ravlin_buf_callback(rk, rkb, RAVLIN_RESP_ERR_NO_ERROR, nullptr, rkbuf);
    return;
  }
  if (timeout_ms > rk->conf.socket_timeout_ms) ravlin_buf_set_abs_timeout(rkbuf, timeout_ms + 1000, 0);
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  if (parts)
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC | RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "OFFSET",
                   "Group %s OffsetFetchRequest(v%d) for %d/%d partition(s)", group_id, v, part_cnt, parts->cnt);
  else
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC | RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "OFFSET",
                   "Group %s OffsetFetchRequest(v%d) for all partitions", group_id, v);
  rkbuf->max_retries = 2147483647; /* the handler decides when to stop */
  if (parts)
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "OFFSET", "Fetch committed offsets for %d/%d partition(s)",
                   part_cnt, parts->cnt);
  else
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_CGRP | RAVLIN_DBG_CONSUMER, "OFFSET", "Fetch committed offsets all the partitions");
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
}

namespace {

/* Reads the body into *offsets; the result error (top level, or the parse
 * error), with the seen and unstable partition counts. */
ravlin_resp_err_t parse_OffsetFetch(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_buf_t *rkbuf,
                                    ravlin_topic_partition_list_t **offsets, bool update_toppar, bool add_part,
                                    int *seen_cnt, int *unstable_cnt) {
  int16_t v = rkbuf->reqhdr.ApiVersion;
  if (v >= 3 && !ravlin_buf_read_throttle_time(rkbuf)) return rkbuf->err;
  if (v >= 8) {
    int32_t group_cnt = 0;
    ravlin_proto_str_t group_id;
    if (!ravlin_buf_read_arraycnt(rkbuf, &group_cnt, 1) || !ravlin_buf_read_str(rkbuf, &group_id)) return rkbuf->err;
  }
  if (!*offsets) *offsets = ravlin_topic_partition_list_new(16);
  ravlin_topic_partition_list_set_offsets(rk, *offsets, 0, RAVLIN_OFFSET_INVALID, 0);

  int32_t topic_cnt = 0;
  if (!ravlin_buf_read_arraycnt(rkbuf, &topic_cnt, 1000000)) return rkbuf->err;
  for (int32_t t = 0; t < topic_cnt; t++) {
    ravlin_proto_str_t name;
    int32_t part_cnt = 0;
    if (!ravlin_buf_read_str(rkbuf, &name) || !ravlin_buf_read_arraycnt(rkbuf, &part_cnt, 100000)) return rkbuf->err;
    std::string topic(name.str ? name.str : "", name.len > 0 ? static_cast<size_t>(name.len) : 0);
    for (int32_t i = 0; i < part_cnt; i++) {
      int32_t partition = 0, leader_epoch = -1;
      int64_t offset = 0;
      ravlin_proto_str_t metadata;
      int16_t ErrorCode = 0;
      if (!ravlin_buf_read_i32(rkbuf, &partition) || !ravlin_buf_read_i64(rkbuf, &offset)) return rkbuf->err;
      if (v >= 5 && !ravlin_buf_read_i32(rkbuf, &leader_epoch)) return rkbuf->err;
      if (!ravlin_buf_read_str(rkbuf, &metadata) || !ravlin_buf_read_i16(rkbuf, &ErrorCode) ||
          !ravlin_buf_skip_tags(rkbuf))
        return rkbuf->err;

      int idx = ravlin_topic_partition_list_find_idx(*offsets, topic.c_str(), partition);
      ravlin_topic_partition_t *e = idx >= 0 ? &(*offsets)->elems[idx] : nullptr;
      if (!e) {
        if (!add_part) {
          if (rkb)
            ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "OFFSETFETCH",
                           "OffsetFetchResponse: %s [%d] not found in local list: ignoring", topic.c_str(), partition);
          continue;
        }
        e = ravlin_topic_partition_list_add(*offsets, topic.c_str(), partition);
      }
      ravlin_toppar_t *rktp = ravlin_topic_partition_ensure_toppar(rk, e, false);
      if (rktp) ravlin_toppar_keep(rktp);
      e->offset = offset == -1 ? RAVLIN_OFFSET_INVALID : offset;
      ravlin_topic_partition_set_leader_epoch(e, leader_epoch);
      e->err = static_cast<ravlin_resp_err_t>(ErrorCode);
      if (rkb)
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "OFFSETFETCH",
                       "OffsetFetchResponse: %s [%d] offset %ld, leader epoch %d, metadata %d byte(s): %s",
                       topic.c_str(), partition, static_cast<long>(offset), leader_epoch,
                       metadata.len > 0 ? metadata.len : 0, ravlin_err2name(e->err));
      if (update_toppar && rktp && !ErrorCode) {
        std::lock_guard lk(rktp->rktp_lock);
        rktp->rktp_committed_pos = ravlin_fetch_pos_t{e->offset, leader_epoch, false};
      }
      if (ErrorCode == RAVLIN_RESP_ERR_UNSTABLE_OFFSET_COMMIT) (*unstable_cnt)++;
      std::free(e->metadata);
      e->metadata = nullptr;
      e->metadata_size = 0;
      if (metadata.len >= 0) {
        e->metadata = kes_strndup(metadata.str ? metadata.str : "", static_cast<size_t>(metadata.len));
        e->metadata_size = static_cast<size_t>(metadata.len);
      }
      if (rktp) ravlin_toppar_destroy(rktp);
      (*seen_cnt)++;
    }
    if (!ravlin_buf_skip_tags(rkbuf)) return rkbuf->err;
  }
  if (v >= 2) {
    int16_t ErrorCode = 0;
    if (!ravlin_buf_read_i16(rkbuf, &ErrorCode)) return rkbuf->err;
    return static_cast<ravlin_resp_err_t>(ErrorCode);
  }
  return RAVLIN_RESP_ERR_NO_ERROR;
}

}  // namespace

ravlin_resp_err_t ravlin_handle_OffsetFetch(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                            ravlin_buf_t *rkbuf, ravlin_buf_t *request,
                                            ravlin_topic_partition_list_t **offsets, bool update_toppar,
                                            bool add_part, bool allow_retry) {
  int seen_cnt = 0, unstable_cnt = 0;
  const bool created = !*offsets;
  if (!err) err = parse_OffsetFetch(rk, rkb, rkbuf, offsets, update_toppar, add_part, &seen_cnt, &unstable_cnt);
  if (rkb) {
    if (*offsets)
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "OFFFETCH",
                     "OffsetFetch for %d/%d partition(s) (%d unstable partition(s)) returned %s", seen_cnt,
                     (*offsets)->cnt, unstable_cnt, ravlin_err2str(err));
    else
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "OFFFETCH", "OffsetFetch returned %s", ravlin_err2str(err));
  }
  int actions = ravlin_err_action(rkb, err, request, RAVLIN_ERR_ACTION_END);
  /* The group asks for its coordinator again, so that the next fetch reaches
   * the one that holds the group now. */
  if ((actions & RAVLIN_ERR_ACTION_REFRESH) && rk->cgrp)
    ravlin_cgrp_op(rk->cgrp, nullptr, ravlin_replyq_t{}, RAVLIN_OP_COORD_QUERY, err);
  if (((actions & RAVLIN_ERR_ACTION_RETRY) || unstable_cnt > 0) && allow_retry && rkb && request &&
      ravlin_buf_retry(rkb, request)) {
    // This response is not the result: a list made here goes, or its
    // partition references (and through them the leaders) would outlive the
    // handle and keep its broker threads from ending.
    if (created && *offsets) {
      ravlin_topic_partition_list_destroy(*offsets);
      *offsets = nullptr;
    }
    return RAVLIN_RESP_ERR__IN_PROGRESS;
  }
  return err;
}

namespace {

/* A request whose answer nobody waits for any more is not sent again: the
 * waiter's queue was disabled, or the partition that asked has started over
 * with a newer version since. */
bool replyq_current(const ravlin_op_t *rko) {
  if (!rko->replyq.q || !ravlin_q_ready(rko->replyq.q)) return false;
  return !rko->rktp || !rko->replyq.version || rko->replyq.version >= rko->rktp->rktp_op_version.load();
}

}  // namespace

void ravlin_op_handle_OffsetFetch(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *rkbuf,
                                  ravlin_buf_t *request, void *opaque) {
  auto *rko = static_cast<ravlin_op_t *>(opaque);
  RAVLIN_ASSERT(rk, RAVLIN_OP_TYPE(rko) == RAVLIN_OP_OFFSET_FETCH);
  ravlin_topic_partition_list_t *offsets = nullptr;
  /* The handle or the group is going away: the waiter still gets its
   * answer, since a committed-offsets call may wait without a time-out. */
  if (err != RAVLIN_RESP_ERR__DESTROY) {
    auto *p = rko->payload<ravlin_op_cgrp_s>();
    offsets = p->partitions ? ravlin_topic_partition_list_copy(p->partitions) : nullptr;
    /* Without a response (nothing was asked, or the exchange failed) the
     * copy is the answer. */
    if (rkbuf) {
      err = ravlin_handle_OffsetFetch(rk, rkb, err, rkbuf, request, &offsets, false, false, replyq_current(rko));
      if (err == RAVLIN_RESP_ERR__IN_PROGRESS) {
        if (offsets) ravlin_topic_partition_list_destroy(offsets);
        return; /* the request went out again and comes back here */
      }
    }
  }
  if (rko->replyq.q) {
    ravlin_op_t *reply = ravlin_op_new_reply(rko, err);
    reply->payload<ravlin_op_cgrp_s>()->partitions = offsets;
    offsets = nullptr;
    ravlin_replyq_enq(&rko->replyq, reply, 0); /* releases the reply queue */
  }
  if (offsets) ravlin_topic_partition_list_destroy(offsets);
  ravlin_op_destroy(rko);
}
