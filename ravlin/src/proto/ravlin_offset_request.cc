// The offset queries of a partition's leader: ListOffsets (the offset for a
// time, the earliest or the latest offset) and OffsetForLeaderEpoch (the end
// offset of a leader epoch, for validating a position after a leader change).
#include <cstdio>
#include <cstring>
#include <string>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "proto/ravlin_request.h"
#include "topic/ravlin_partition_list.h"

/* ------------------------------------------------------------------------ */
/* ListOffsets */

void ravlin_ListOffsetRequest_parameters_destroy_free(void *opaque) {
  auto *p = static_cast<ravlin_ListOffsetRequest_parameters_t *>(opaque);
  if (p->rktpars) ravlin_topic_partition_list_destroy(p->rktpars);
  std::free(p->errstr);
  std::free(p);
}

ravlin_resp_err_t ravlin_make_ListOffsetsRequest(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf, void *make_opaque) {
  auto *p = static_cast<ravlin_ListOffsetRequest_parameters_t *>(make_opaque);
  const ravlin_topic_partition_list_t *parts = p->rktpars;
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_ListOffsets, 0, 7, nullptr);
  if (v == -1) {
    if (p->errstr)
      std::snprintf(p->errstr, p->errstr_size,
                    "ListOffsets (KIP-396) not supported by broker, requires broker version >= 2.5.0");
    return RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE;
  }
  if (v >= 6) ravlin_buf_upgrade_flexver_request(rkbuf);
  bool flex = ravlin_buf_is_flexver(rkbuf);

  ravlin_buf_write_i32(rkbuf, -1); /* ReplicaId */
  if (v >= 2) ravlin_buf_write_i8(rkbuf, static_cast<int8_t>(p->isolation_level));
  size_t of_topic_cnt = ravlin_buf_write_arraycnt_pos(rkbuf);
  size_t of_part_cnt = 0;
  int topic_cnt = 0, part_cnt = 0;
  const char *last_topic = nullptr;
  for (int i = 0; i < parts->cnt; i++) {
    const ravlin_topic_partition_t *e = &parts->elems[i];
    if (!last_topic || std::strcmp(last_topic, e->topic)) {
      if (last_topic) {
        ravlin_buf_finalize_arraycnt(rkbuf, of_part_cnt, static_cast<size_t>(part_cnt));
        if (flex) ravlin_buf_write_tags(rkbuf);
      }
      ravlin_buf_write_str(rkbuf, e->topic, -1);
      of_part_cnt = ravlin_buf_write_arraycnt_pos(rkbuf);
      part_cnt = 0;
      topic_cnt++;
      last_topic = e->topic;
    }
    ravlin_buf_write_i32(rkbuf, e->partition);
    if (v >= 4) ravlin_buf_write_i32(rkbuf, ravlin_topic_partition_get_current_leader_epoch(e));
    ravlin_buf_write_i64(rkbuf, e->offset); /* Timestamp */
    if (v == 0) ravlin_buf_write_i32(rkbuf, 1); /* MaxNumOffsets */
    if (flex) ravlin_buf_write_tags(rkbuf);
    part_cnt++;
  }
  if (last_topic) {
    ravlin_buf_finalize_arraycnt(rkbuf, of_part_cnt, static_cast<size_t>(part_cnt));
    if (flex) ravlin_buf_write_tags(rkbuf);
  }
  ravlin_buf_finalize_arraycnt(rkbuf, of_topic_cnt, static_cast<size_t>(topic_cnt));
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "OFFSET", "ListOffsetsRequest (v%hd, opv %d) for %d topic(s) and %d partition(s)",
                 v, rkbuf->replyq.version, topic_cnt, parts->cnt);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

void ravlin_ListOffsetsRequest(ravlin_broker_t *rkb, ravlin_topic_partition_list_t *partitions, ravlin_replyq_t replyq,
                               ravlin_resp_cb_t *resp_cb, int timeout_ms, void *opaque) {
  auto *p = static_cast<ravlin_ListOffsetRequest_parameters_t *>(kes_calloc(1, sizeof(ravlin_ListOffsetRequest_parameters_t)));
  p->rktpars = ravlin_topic_partition_list_copy(partitions);
  ravlin_topic_partition_list_sort_by_topic(p->rktpars);
  p->isolation_level = rkb->rk->conf.isolation_level;
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(rkb, RAVLINP_ListOffsets, 1, 113 + 16 * static_cast<size_t>(partitions->cnt));
  if (timeout_ms >= 0) ravlin_buf_set_abs_timeout(rkbuf, timeout_ms, 0);
  ravlin_buf_set_maker(rkbuf, ravlin_make_ListOffsetsRequest, p, ravlin_ListOffsetRequest_parameters_destroy_free);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
}

ravlin_resp_err_t ravlin_parse_ListOffsets(ravlin_buf_t *rkbuf, ravlin_topic_partition_list_t *offsets) {
  return ravlin_parse_ListOffsets0(rkbuf, offsets, nullptr);
}

ravlin_resp_err_t ravlin_parse_ListOffsets0(ravlin_buf_t *rkbuf, ravlin_topic_partition_list_t *offsets,
                                            kes_list_t *result_infos) {
  RAVLIN_ASSERT(nullptr, offsets || result_infos);
  int16_t v = rkbuf->reqhdr.ApiVersion;
  ravlin_resp_err_t first_err = RAVLIN_RESP_ERR_NO_ERROR;
  int32_t topic_cnt = 0;
  if (v >= 2 && !ravlin_buf_read_throttle_time(rkbuf)) return rkbuf->err;
  if (!ravlin_buf_read_arraycnt(rkbuf, &topic_cnt, 1000000)) return rkbuf->err;
  for (int32_t t = 0; t < topic_cnt; t++) {
    ravlin_proto_str_t name;
    int32_t part_cnt = 0;
    if (!ravlin_buf_read_str(rkbuf, &name) || !ravlin_buf_read_arraycnt(rkbuf, &part_cnt, 100000))
      return rkbuf->err;
    if (name.len < 0) {
      ravlin_buf_parse_fail(rkbuf, "ListOffsets response with a null topic name");
      return rkbuf->err;
    }
    std::string topic(name.str, static_cast<size_t>(name.len));
    for (int32_t i = 0; i < part_cnt; i++) {
      int32_t partition = 0, leader_epoch = -1;
      int16_t ErrorCode = 0;
      int64_t offset = -1, timestamp = -1;
      if (!ravlin_buf_read_i32(rkbuf, &partition) || !ravlin_buf_read_i16(rkbuf, &ErrorCode)) return rkbuf->err;
      if (v == 0) {
        int32_t old_cnt = 0;
        if (!ravlin_buf_read_i32(rkbuf, &old_cnt)) return rkbuf->err;
        if (old_cnt > 0 && static_cast<size_t>(old_cnt) > ravlin_buf_read_remain(rkbuf) / 8) {
          ravlin_buf_parse_fail(rkbuf, "ListOffsets OldStyleOffsets count %d beyond the response", old_cnt);
          return rkbuf->err;
        }
        for (int32_t k = 0; k < old_cnt; k++)
          if (!ravlin_buf_read_i64(rkbuf, &offset)) return rkbuf->err;
      } else {
        if (!ravlin_buf_read_i64(rkbuf, &timestamp) || !ravlin_buf_read_i64(rkbuf, &offset)) return rkbuf->err;
        if (v >= 4 && !ravlin_buf_read_i32(rkbuf, &leader_epoch)) return rkbuf->err;
      }
      if (!ravlin_buf_skip_tags(rkbuf)) return rkbuf->err;
      ravlin_topic_partition_t *e = offsets ? ravlin_topic_partition_list_add(offsets, topic.c_str(), partition)
                                            : ravlin_topic_partition_new(topic.c_str(), partition);
      e->err = static_cast<ravlin_resp_err_t>(ErrorCode);
      e->offset = offset;
      ravlin_topic_partition_set_leader_epoch(e, leader_epoch);
      if (ErrorCode && !first_err) first_err = e->err;
      if (!offsets) {
        kes_list_add(result_infos, ravlin_ListOffsetsResultInfo_new(e, timestamp));
        ravlin_topic_partition_destroy_free(e);
      }
    }
    if (!ravlin_buf_skip_tags(rkbuf)) return rkbuf->err;
  }
  if (!ravlin_buf_skip_tags(rkbuf)) return rkbuf->err;
  return first_err;
}

ravlin_resp_err_t ravlin_handle_ListOffsets(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                            ravlin_buf_t *rkbuf, ravlin_buf_t *request,
                                            ravlin_topic_partition_list_t *offsets, int *actionsp) {
  if (!err) {
    err = ravlin_parse_ListOffsets(rkbuf, offsets);
    if (!err) return RAVLIN_RESP_ERR_NO_ERROR;
  }
  int actions = ravlin_err_action(
      rkb, err, request, RAVLIN_ERR_ACTION_PERMANENT, RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART, RAVLIN_ERR_ACTION_REFRESH,
      RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION, RAVLIN_ERR_ACTION_REFRESH, RAVLIN_RESP_ERR_REPLICA_NOT_AVAILABLE,
      RAVLIN_ERR_ACTION_REFRESH, RAVLIN_RESP_ERR_KAFKA_STORAGE_ERROR, RAVLIN_ERR_ACTION_REFRESH,
      RAVLIN_RESP_ERR_OFFSET_NOT_AVAILABLE, RAVLIN_ERR_ACTION_REFRESH | RAVLIN_ERR_ACTION_RETRY,
      RAVLIN_RESP_ERR_LEADER_NOT_AVAILABLE, RAVLIN_ERR_ACTION_REFRESH | RAVLIN_ERR_ACTION_RETRY,
      RAVLIN_RESP_ERR_FENCED_LEADER_EPOCH, RAVLIN_ERR_ACTION_REFRESH | RAVLIN_ERR_ACTION_RETRY,
      RAVLIN_RESP_ERR_UNKNOWN_LEADER_EPOCH, RAVLIN_ERR_ACTION_RETRY, RAVLIN_RESP_ERR__TRANSPORT,
      RAVLIN_ERR_ACTION_RETRY, RAVLIN_RESP_ERR_REQUEST_TIMED_OUT, RAVLIN_ERR_ACTION_END);
  if (actionsp) *actionsp = actions;
  if (rkb)
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "OFFSET", "OffsetRequest failed: %s (%s)", ravlin_err2str(err),
                   ravlin_actions2str(actions));
  if (actions & RAVLIN_ERR_ACTION_REFRESH) {
    char reason[256];
    std::snprintf(reason, sizeof reason, "ListOffsetsRequest failed: %s", ravlin_err2str(err));
    ravlin_metadata_refresh_known_topics(rk, nullptr, true, reason);
  }
  if ((actions & RAVLIN_ERR_ACTION_RETRY) && rkb && ravlin_buf_retry(rkb, request)) return RAVLIN_RESP_ERR__IN_PROGRESS;
  return err;
}

/* ------------------------------------------------------------------------ */
/* OffsetForLeaderEpoch */

void ravlin_OffsetForLeaderEpochRequest(ravlin_broker_t *rkb, ravlin_topic_partition_list_t *parts,
                                        ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  (void)ravlin_broker_ApiVersion_supported(rkb, RAVLINP_OffsetForLeaderEpoch, 2, 2, nullptr);
  ravlin_buf_t *rkbuf =
      ravlin_buf_new_request(rkb, RAVLINP_OffsetForLeaderEpoch, 1, 4 + 64 * static_cast<size_t>(parts->cnt));
  ravlin_topic_partition_list_sort_by_topic(parts);
  static const ravlin_topic_partition_field_t fields[] = {
      RAVLIN_TOPIC_PARTITION_FIELD_PARTITION, RAVLIN_TOPIC_PARTITION_FIELD_CURRENT_EPOCH,
      RAVLIN_TOPIC_PARTITION_FIELD_EPOCH, RAVLIN_TOPIC_PARTITION_FIELD_END};
  ravlin_buf_write_topic_partitions(rkbuf, parts, false, false, false, true, fields);
  ravlin_buf_ApiVersion_set(rkbuf, 2, 0);
  rkbuf->max_retries = 0; /* the offset validation decides what a failure means */
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
}

ravlin_resp_err_t ravlin_handle_OffsetForLeaderEpoch(ravlin_t *, ravlin_broker_t *, ravlin_resp_err_t err,
                                                     ravlin_buf_t *rkbuf, ravlin_buf_t *request,
                                                     ravlin_topic_partition_list_t **offsets) {
  if (err) return err;
  int16_t v = request ? request->reqhdr.ApiVersion : rkbuf->reqhdr.ApiVersion;
  if (v >= 2 && !ravlin_buf_read_throttle_time(rkbuf)) return rkbuf->err;
  const ravlin_topic_partition_field_t fields[] = {
      RAVLIN_TOPIC_PARTITION_FIELD_ERR, RAVLIN_TOPIC_PARTITION_FIELD_PARTITION,
      v >= 1 ? RAVLIN_TOPIC_PARTITION_FIELD_EPOCH : RAVLIN_TOPIC_PARTITION_FIELD_NOOP,
      RAVLIN_TOPIC_PARTITION_FIELD_OFFSET, RAVLIN_TOPIC_PARTITION_FIELD_END};
  *offsets = ravlin_buf_read_topic_partitions(rkbuf, false, true, 0, fields);
  if (!*offsets) return rkbuf->err ? rkbuf->err : RAVLIN_RESP_ERR__BAD_MSG;
  return RAVLIN_RESP_ERR_NO_ERROR;
}
