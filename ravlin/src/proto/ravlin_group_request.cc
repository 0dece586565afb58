// The consumer group's requests to its coordinator and their response
// readers (see ravlin_group_request.h).
#include "proto/ravlin_group_request.h"

#include <climits>
#include <cstring>

#include "broker/ravlin_broker.h"
#include "cgrp/ravlin_cgrp.h"
#include "cgrp/ravlin_cgrp_metadata.h"
#include "assignor/ravlin_assignor.h"
#include "core/ravlin_error.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "proto/ravlin_request.h"
#include "topic/ravlin_partition_list.h"

namespace {

/* The wire size of a protocol string (null: 2 bytes). */
size_t kstr_size(const ravlin_proto_str_t *s) { return 2 + (s && s->len > 0 ? static_cast<size_t>(s->len) : 0); }

/* A nullable string of an optional protocol string. */
void write_kstr_nullable(ravlin_buf_t *rkbuf, const ravlin_proto_str_t *s) {
  // A missing string and one of length -1 both become null on the wire; length 0 stays an empty
  // string.
  if (s && s->len >= 0)
    ravlin_buf_write_kstr(rkbuf, s);
  else
    ravlin_buf_write_str(rkbuf, nullptr, -1);
}

/* A non-null string of an optional protocol string: the empty string for
 * none (the broker refuses null where its schema wants a string). */
void write_kstr_nonnull(ravlin_buf_t *rkbuf, const ravlin_proto_str_t *s) {
  if (s && s->len >= 0)
    ravlin_buf_write_kstr(rkbuf, s);
  else
    ravlin_buf_write_str(rkbuf, "", 0);
}

/* Bytes that may be empty but not null when data is set. */
void write_bytes_nullable(ravlin_buf_t *rkbuf, const void *data, int32_t len) {
  if (len < 0) {
    ravlin_buf_write_bytes(rkbuf, nullptr, -1);
    return;
  }
  static const char empty = 0;
  // The writer gets a non-null pointer for empty data, which keeps empty apart from null. Only one
  // byte stands behind it, so len must be 0 when data is null.
  ravlin_buf_write_bytes(rkbuf, data ? data : &empty, len);
}

/* A once-per-24-hours notice of a broker: true when it is due now. */
bool notice_due(int64_t *last) {
  int64_t now = ravlin_clock();
  // Zero means the notice was never given, so the first call is due. The clock counts
  // microseconds: a day is 86400000000, which needs the LL to stay clear of int overflow.
  if (*last && now - *last <= 24LL * 3600 * 1000000) return false;
  *last = now;
  // The time is already stamped here, so a caller that gets true must log, and should ask only
  // after its other conditions hold.
  return true;
}

/* Reads an array count of at most max elements, each taking at least
 * min_size bytes (null: none): a count the rest of the buffer cannot hold,
 * or one below -1, is BAD_MSG before anything is sized. */
bool read_count(ravlin_buf_t *rkbuf, int32_t *cnt, int32_t max, size_t min_size, const char *what) {
  // On false the buffer already holds the error, which callers return as rkbuf->err.
  if (!ravlin_buf_read_arraycnt(rkbuf, cnt, max)) return false;
  if (*cnt == -1) *cnt = 0; /* a null array holds nothing */
  if (*cnt < 0) {
    ravlin_buf_parse_fail(rkbuf, "%s count %d out of range", what, *cnt);
    return false;
  }
  // Comes after the sign check, because a negative count would turn huge in the cast. A count of
  // 1000 with min_size 3 needs 3000 bytes; with 200 left it fails here, before a caller reserves
  // memory for it.
  if (static_cast<size_t>(*cnt) * min_size > ravlin_buf_read_remain(rkbuf)) {
    ravlin_buf_parse_fail(rkbuf, "%s count %d exceeds the %zu bytes left", what, *cnt, ravlin_buf_read_remain(rkbuf));
    return false;
  }
  return true;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* OffsetCommit */

int ravlin_OffsetCommitRequest(ravlin_broker_t *rkb, const ravlin_consumer_group_metadata_t *cgmetadata,
                               ravlin_topic_partition_list_t *offsets, ravlin_replyq_t replyq,
                               ravlin_resp_cb_t *resp_cb, void *opaque, const char *reason) {
  RAVLIN_ASSERT(rkb->rk, offsets != NULL);
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_OffsetCommit, 0, 9, nullptr);
  // With no supported version reported, the request is still sent, as version 0.
  if (v < 0) v = 0;
  // Version 8 brings the flexible encoding, which changes how strings and arrays are written, so
  // the buffer has to know it before the first field. The size allows 128 bytes per partition: 3
  // partitions give 484.
  ravlin_buf_t *rkbuf = ravlin_buf_new_flexver_request(rkb, RAVLINP_OffsetCommit, 1,
                                                       100 + 128 * static_cast<size_t>(offsets->cnt), v >= 8);
  ravlin_buf_write_str(rkbuf, cgmetadata->group_id, -1);
  if (v >= 1) {
    ravlin_buf_write_i32(rkbuf, cgmetadata->generation_id);
    ravlin_buf_write_str(rkbuf, cgmetadata->member_id ? cgmetadata->member_id : "", -1);
  }
  // A null instance id is written as null, meaning the member is not static, whereas a null member
  // id above becomes the empty string.
  if (v >= 7) ravlin_buf_write_str(rkbuf, cgmetadata->group_instance_id, -1);
  // The field exists only in versions 2 to 4, and -1 leaves the retention to the broker's own
  // setting.
  if (v >= 2 && v <= 4) ravlin_buf_write_i64(rkbuf, -1); /* RetentionTimeMs */

  // Brings the partitions of each topic together before they are written as per-topic arrays. The
  // caller's own list is sorted, so its order is not kept.
  ravlin_topic_partition_list_sort_by_topic(offsets);
  // The order of this array is the order on the wire. The epoch (version 6 and up) and the
  // timestamp (version 1 only) exclude each other, so at most five entries are used, the end mark
  // included.
  ravlin_topic_partition_field_t fields[6];
  int f = 0;
  fields[f++] = RAVLIN_TOPIC_PARTITION_FIELD_PARTITION;
  fields[f++] = RAVLIN_TOPIC_PARTITION_FIELD_OFFSET;
  if (v >= 6) fields[f++] = RAVLIN_TOPIC_PARTITION_FIELD_EPOCH;
  if (v == 1) fields[f++] = RAVLIN_TOPIC_PARTITION_FIELD_TIMESTAMP;
  fields[f++] = RAVLIN_TOPIC_PARTITION_FIELD_METADATA;
  fields[f] = RAVLIN_TOPIC_PARTITION_FIELD_END;
  int cnt = ravlin_buf_write_topic_partitions(rkbuf, offsets, true, false, false, true, fields);
  // Nothing was written, so nothing is queued and resp_cb will get no reply. The reply queue
  // reference and the buffer are released here, and the 0 tells the caller not to wait.
  if (cnt == 0) {
    if (replyq.q) ravlin_q_destroy(replyq.q);
    ravlin_buf_destroy(rkbuf);
    return 0;
  }
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "OFFSET", "Enqueue OffsetCommitRequest(v%d, %d/%d partition(s))): %s", v,
                 cnt, offsets->cnt, reason);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return 1;
}

// Works on two levels: each partition's error is copied into offsets, and only a failure of the
// whole request leads on to the coordinator and retry steps. __IN_PROGRESS means the request was
// queued again and its callback will run once more, so the caller must not finish the commit yet.
// Any other value is the final result.
ravlin_resp_err_t ravlin_handle_OffsetCommit(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                             ravlin_buf_t *rkbuf, ravlin_buf_t *request,
                                             ravlin_topic_partition_list_t *offsets, bool ignore_cgrp) {
  int actions = 0;
  if (!err) {
    int16_t v = rkbuf->reqhdr.ApiVersion;
    static const ravlin_topic_partition_field_t fields[] = {RAVLIN_TOPIC_PARTITION_FIELD_PARTITION,
                                                           RAVLIN_TOPIC_PARTITION_FIELD_ERR,
                                                           RAVLIN_TOPIC_PARTITION_FIELD_END};
    ravlin_topic_partition_list_t *resp = nullptr;
    if (v >= 3 && !ravlin_buf_read_throttle_time(rkbuf)) {
      err = rkbuf->err;
    } else if (!(resp = ravlin_buf_read_topic_partitions(rkbuf, false, true, 0, fields))) {
      // A null list without a buffer error still counts as a failure, so resp is non-null whenever
      // err is 0 below.
      err = rkbuf->err ? rkbuf->err : RAVLIN_RESP_ERR__BAD_MSG;
    }
    if (err) {
      ravlin_rkb_log(rkb, RAVLIN_LOG_ERR, "OFFSETCOMMIT", "OffsetCommit response could not be read: %s",
                     ravlin_err2str(err));
    } else {
      int failed = 0;
      for (int i = 0; i < resp->cnt; i++) {
        const ravlin_topic_partition_t *r = &resp->elems[i];
        ravlin_topic_partition_t *o = offsets ? ravlin_topic_partition_list_find(offsets, r->topic, r->partition)
                                              : nullptr;
        // Only partitions that are in offsets count. With a null list none can match and err stays
        // 0, so a caller that wants the partition errors must pass its list.
        if (!o || !r->err) continue;
        o->err = r->err;
        // The last failing partition decides the returned error; the others can be found only in
        // the list.
        err = r->err;
        failed++;
        // The actions of all failing partitions are gathered into one set, so one partition's
        // PERMANENT also holds back a RETRY asked for by another.
        actions |= ravlin_err_action(
            rkb, r->err, request,
            RAVLIN_ERR_ACTION_PERMANENT, RAVLIN_RESP_ERR_GROUP_AUTHORIZATION_FAILED,
            RAVLIN_ERR_ACTION_PERMANENT, RAVLIN_RESP_ERR_TOPIC_AUTHORIZATION_FAILED,
            RAVLIN_ERR_ACTION_PERMANENT, RAVLIN_RESP_ERR_OFFSET_METADATA_TOO_LARGE,
            RAVLIN_ERR_ACTION_PERMANENT, RAVLIN_RESP_ERR_INVALID_COMMIT_OFFSET_SIZE,
            RAVLIN_ERR_ACTION_RETRY, RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS,
            RAVLIN_ERR_ACTION_RETRY, RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART,
            RAVLIN_ERR_ACTION_REFRESH | RAVLIN_ERR_ACTION_RETRY | RAVLIN_ERR_ACTION_SPECIAL,
            RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE,
            RAVLIN_ERR_ACTION_REFRESH | RAVLIN_ERR_ACTION_RETRY | RAVLIN_ERR_ACTION_SPECIAL,
            RAVLIN_RESP_ERR_NOT_COORDINATOR,
            RAVLIN_ERR_ACTION_REFRESH | RAVLIN_ERR_ACTION_RETRY, RAVLIN_RESP_ERR_REQUEST_TIMED_OUT,
            RAVLIN_ERR_ACTION_PERMANENT | RAVLIN_ERR_ACTION_FATAL, RAVLIN_RESP_ERR_FENCED_INSTANCE_ID,
            RAVLIN_ERR_ACTION_PERMANENT, RAVLIN_RESP_ERR_REBALANCE_IN_PROGRESS,
            RAVLIN_ERR_ACTION_PERMANENT, RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID,
            RAVLIN_ERR_ACTION_PERMANENT, RAVLIN_RESP_ERR_ILLEGAL_GENERATION, RAVLIN_ERR_ACTION_END);
      }
      // Kept because the list is freed before the comparison. With 2 of 3 partitions failed the
      // last error is returned at once; with 3 of 3 the code goes on to the actions below.
      int resp_cnt = resp->cnt;
      ravlin_topic_partition_list_destroy(resp);
      if (resp_cnt == 0) return RAVLIN_RESP_ERR_NO_ERROR;
      /* Only when every partition failed is the request itself in question. */
      if (!err || failed != resp_cnt) return err;
    }
  }

  // Reached without actions when the request itself failed or its response could not be read. When
  // every partition failed, the set gathered in the loop is used instead.
  if (!actions)
    actions = ravlin_err_action(rkb, err, request,
                                RAVLIN_ERR_ACTION_REFRESH | RAVLIN_ERR_ACTION_SPECIAL | RAVLIN_ERR_ACTION_RETRY,
                                RAVLIN_RESP_ERR__TRANSPORT, RAVLIN_ERR_ACTION_END);
  // Such a caller gets just the error: no fatal state, no coordinator change and no retry follow
  // from it.
  if (ignore_cgrp) return err;
  // Set only by the FENCED_INSTANCE_ID pair above. It comes first so that a fenced member neither
  // looks for a coordinator nor retries.
  if (actions & RAVLIN_ERR_ACTION_FATAL) {
    ravlin_set_fatal_error(rk, err, "OffsetCommit failed: %s", ravlin_err2str(err));
    return err;
  }
  // SPECIAL separates a coordinator that is known to be wrong or gone from one that may only be
  // slow. NOT_COORDINATOR marks it dead, while REQUEST_TIMED_OUT has REFRESH without SPECIAL and
  // only asks again who the coordinator is.
  if ((actions & RAVLIN_ERR_ACTION_REFRESH) && rk->cgrp) {
    if (actions & RAVLIN_ERR_ACTION_SPECIAL)
      ravlin_cgrp_coord_dead(rk->cgrp, err, "OffsetCommitRequest failed");
    else
      ravlin_cgrp_coord_query(rk->cgrp, "OffsetCommitRequest failed");
  }
  // PERMANENT wins over RETRY. If one partition fails with UNKNOWN_TOPIC_OR_PART (retry) and
  // another with TOPIC_AUTHORIZATION_FAILED (permanent), the set holds both and the error is
  // returned without a new attempt. When the buffer refuses the retry, the error is returned as
  // well.
  if ((actions & RAVLIN_ERR_ACTION_RETRY) && !(actions & RAVLIN_ERR_ACTION_PERMANENT) && rkb && request &&
      ravlin_buf_retry(rkb, request))
    return RAVLIN_RESP_ERR__IN_PROGRESS;
  return err;
}

ravlin_resp_err_t ravlin_OffsetDeleteRequest(ravlin_broker_t *rkb, const char *group,
                                             const ravlin_topic_partition_list_t *partitions, char *errstr,
                                             size_t errstr_size, ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb,
                                             void *opaque) {
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_OffsetDelete, 0, 0, nullptr);
  // Unlike OffsetCommit there is no fallback to version 0: errstr gets the text, the reply queue
  // is released, and the error comes from the return value instead of the callback.
  if (v < 0) {
    std::snprintf(errstr, errstr_size,
                  "OffsetDelete API (KIP-496) not supported by broker, requires broker version >= 2.4.0");
    if (replyq.q) ravlin_q_destroy(replyq.q);
    return RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE;
  }
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(rkb, RAVLINP_OffsetDelete, 1,
                                               std::strlen(group) + 64 * static_cast<size_t>(partitions->cnt) + 2);
  ravlin_buf_write_str(rkbuf, group, -1);
  static const ravlin_topic_partition_field_t fields[] = {RAVLIN_TOPIC_PARTITION_FIELD_PARTITION,
                                                         RAVLIN_TOPIC_PARTITION_FIELD_END};
  ravlin_buf_write_topic_partitions(rkbuf, partitions, false, false, false, true, fields);
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

/* ------------------------------------------------------------------------ */
/* Classic membership */

void ravlin_JoinGroupRequest(ravlin_broker_t *rkb, const ravlin_proto_str_t *group_id,
                             const ravlin_proto_str_t *member_id, const ravlin_proto_str_t *group_instance_id,
                             const ravlin_proto_str_t *protocol_type, const ravlin_JoinGroup_params_t *params,
                             ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  ravlin_t *rk = rkb->rk;
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_JoinGroup, 0, 5, nullptr);
  if (v < 0) v = 0;
  // The 12 covers three 4-byte integers: the two timeouts and the protocol count. Each protocol
  // then adds its name and metadata with their length fields, so a 5-byte name with 20 bytes of
  // metadata adds 2 + 5 + 4 + 20 = 31.
  size_t est = kstr_size(group_id) + kstr_size(member_id) + kstr_size(group_instance_id) + kstr_size(protocol_type) +
               12;
  for (int i = 0; i < params->protocol_cnt; i++)
    est += kstr_size(params->protocols[i].name) + 4 +
           static_cast<size_t>(params->protocols[i].metadata_len > 0 ? params->protocols[i].metadata_len : 0);
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(rkb, RAVLINP_JoinGroup, 1, est);
  ravlin_buf_write_kstr(rkbuf, group_id);
  ravlin_buf_write_i32(rkbuf, rk->conf.session_timeout_ms);
  // From version 1 the time allowed for a rebalance is a field of its own, taken from
  // max.poll.interval.ms. In version 0 the session timeout has to serve for both.
  if (v >= 1) ravlin_buf_write_i32(rkbuf, rk->conf.max_poll_interval_ms);
  // A first join has no member id yet and sends the empty string.
  write_kstr_nonnull(rkbuf, member_id);
  if (v >= 5) write_kstr_nullable(rkbuf, group_instance_id);
  write_kstr_nonnull(rkbuf, protocol_type);
  ravlin_buf_write_i32(rkbuf, params->protocol_cnt);
  for (int i = 0; i < params->protocol_cnt; i++) {
    ravlin_buf_write_kstr(rkbuf, params->protocols[i].name);
    write_bytes_nullable(rkbuf, params->protocols[i].metadata, params->protocols[i].metadata_len);
  }
  // notice_due is asked last because it stamps the time: asked earlier, it would use up the day's
  // notice even when there is nothing to report.
  if (v == 0 && rk->conf.max_poll_interval_ms > rk->conf.session_timeout_ms &&
      notice_due(&rkb->ts_notice_kip62))
    ravlin_rkb_log(rkb, RAVLIN_LOG_NOTICE, "MAXPOLL",
                   "Broker does not support KIP-62 (requires Apache Kafka >= v0.10.1.0): consumer configuration "
                   "`max.poll.interval.ms` (%d) is effectively limited by `session.timeout.ms` (%d) with this "
                   "broker version",
                   rk->conf.max_poll_interval_ms, rk->conf.session_timeout_ms);
  // Below version 5 the instance id was not written above, so the member joins as an ordinary one.
  // This notice has its own timestamp and does not hold back the one before it.
  if (v < 5 && rk->conf.group_instance_id && notice_due(&rkb->ts_notice_kip345))
    ravlin_rkb_log(rkb, RAVLIN_LOG_NOTICE, "STATICMEMBER",
                   "Broker does not support KIP-345 (requires Apache Kafka >= v2.3.0): consumer configuration "
                   "`group.instance.id` (%s) will not take effect",
                   rk->conf.group_instance_id);
  // The broker holds the reply while it waits for the other members to rejoin, so the client has
  // to wait longer than the broker does. From version 1, a max.poll.interval.ms of 300000 gives
  // 303000 ms.
  ravlin_buf_set_abs_timeout_force(
      rkbuf, (v >= 1 ? rk->conf.max_poll_interval_ms : rk->conf.session_timeout_ms) + 3000, 0);
  // The reply may be held for the whole rebalance, so the request is flagged as blocking.
  rkbuf->flags |= RAVLIN_OP_F_BLOCKING;
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
}

void ravlin_SyncGroupRequest(ravlin_broker_t *rkb, const ravlin_proto_str_t *group_id, int32_t generation_id,
                             const ravlin_proto_str_t *member_id, const ravlin_proto_str_t *group_instance_id,
                             const ravlin_group_assignment_t *assignments, int assignment_cnt,
                             ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  ravlin_t *rk = rkb->rk;
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_SyncGroup, 0, 3, nullptr);
  if (v < 0) v = 0;
  // The 8 is the generation id and the assignment count; 100 bytes per member is only an estimate,
  // as the assignments are serialised later.
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(
      rkb, RAVLINP_SyncGroup, 1,
      kstr_size(group_id) + kstr_size(member_id) + kstr_size(group_instance_id) + 8 +
          100 * static_cast<size_t>(assignment_cnt));
  ravlin_buf_write_kstr(rkbuf, group_id);
  ravlin_buf_write_i32(rkbuf, generation_id);
  write_kstr_nonnull(rkbuf, member_id);
  if (v >= 3) write_kstr_nullable(rkbuf, group_instance_id);
  // Only the group leader has assignments to hand out; the other members send a count of 0 and get
  // their own share in the reply.
  ravlin_buf_write_i32(rkbuf, assignment_cnt);
  for (int i = 0; i < assignment_cnt; i++) {
    const ravlin_group_assignment_t *a = &assignments[i];
    // Every entry needs a list, so a member that gets no partitions is given an empty one and not
    // null.
    RAVLIN_ASSERT(rk, a->assignment);
    ravlin_buf_write_kstr(rkbuf, a->member_id);
    // A view of the caller's user data that owns nothing. A negative length passes no user data at
    // all, whereas length 0 passes empty data.
    ravlin_proto_bytes_t ud{a->userdata_len, a->userdata};
    ravlin_proto_bytes_t *state =
        ravlin_consumer_protocol_member_assignment_new(a->assignment, a->userdata_len >= 0 ? &ud : nullptr);
    ravlin_buf_write_bytes(rkbuf, state->data, state->len);
    // The serialised assignment belongs to this loop, which frees it once it has been written.
    ravlin_proto_bytes_destroy(state);
  }
  rkbuf->flags |= RAVLIN_OP_F_BLOCKING;
  // Members wait on the broker until the leader's assignment arrives. A session timeout of 45000
  // allows 48000 ms.
  ravlin_buf_set_abs_timeout(rkbuf, rk->conf.session_timeout_ms + 3000, 0);
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
}

void ravlin_HeartbeatRequest(ravlin_broker_t *rkb, const ravlin_proto_str_t *group_id, int32_t generation_id,
                             const ravlin_proto_str_t *member_id, const ravlin_proto_str_t *group_instance_id,
                             ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  ravlin_t *rk = rkb->rk;
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_Heartbeat, 0, 3, nullptr);
  if (v < 0) v = 0;
  // group_id and its text are used here without a null check, so the caller must supply both.
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_CGRP, "HEARTBEAT", "Heartbeat for group \"%s\" generation id %d",
                 group_id->str, generation_id);
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(
      rkb, RAVLINP_Heartbeat, 1, kstr_size(group_id) + kstr_size(member_id) + kstr_size(group_instance_id) + 4);
  ravlin_buf_write_kstr(rkbuf, group_id);
  ravlin_buf_write_i32(rkbuf, generation_id);
  write_kstr_nonnull(rkbuf, member_id);
  if (v >= 3) write_kstr_nullable(rkbuf, group_instance_id);
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  // An answer later than the session timeout is of no use, since the broker may have dropped the
  // member by then.
  ravlin_buf_set_abs_timeout(rkbuf, rk->conf.session_timeout_ms, 0);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
}

void ravlin_LeaveGroupRequest(ravlin_broker_t *rkb, const char *group_id, const char *member_id,
                              ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_LeaveGroup, 0, 1, nullptr);
  if (v < 0) v = 0;
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(rkb, RAVLINP_LeaveGroup, 1, 300);
  ravlin_buf_write_str(rkbuf, group_id, -1);
  ravlin_buf_write_str(rkbuf, member_id ? member_id : "", -1);
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_buf_set_abs_timeout(rkbuf, 5000, 0);
  // Leaving is a courtesy: the broker removes a silent member when its session times out. A short
  // wait and no retries keep a closing consumer from hanging on it.
  rkbuf->max_retries = 0;
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
}

// The return value reports only a reply that could not be read; the broker's own error goes to
// ErrorCode. Heartbeat replies are read through this function too, so a change here affects both.
ravlin_resp_err_t ravlin_LeaveGroup_parse(ravlin_buf_t *rkbuf, int16_t ApiVersion, int16_t *ErrorCode) {
  if (ApiVersion >= 1 && !ravlin_buf_read_throttle_time(rkbuf)) return rkbuf->err;
  if (!ravlin_buf_read_i16(rkbuf, ErrorCode)) return rkbuf->err;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// The group arrives through opaque and may be null, in which case the coordinator query is
// skipped.
void ravlin_handle_LeaveGroup(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *rkbuf,
                              ravlin_buf_t *request, void *opaque) {
  ravlin_cgrp_t *rkcg = static_cast<ravlin_cgrp_t *>(opaque);
  if (!err) {
    int16_t ErrorCode = 0;
    // The layout follows the version in the response's header. A read failure and the broker's
    // error are then merged into err, so the code below handles both the same way.
    err = ravlin_LeaveGroup_parse(rkbuf, rkbuf->reqhdr.ApiVersion, &ErrorCode);
    if (err)
      ravlin_rkb_log(rkb, RAVLIN_LOG_ERR, "LEAVEGROUP", "LeaveGroup response could not be read: %s",
                     ravlin_err2str(err));
    else
      err = static_cast<ravlin_resp_err_t>(ErrorCode);
  }
  // Without an error this gives 0, and neither branch below is taken.
  int actions = ravlin_err_action(rkb, err, request, RAVLIN_ERR_ACTION_END);
  // The query goes to the group as an op with an empty reply queue, so no answer to it is expected
  // here.
  if ((actions & RAVLIN_ERR_ACTION_REFRESH) && rkcg)
    ravlin_cgrp_op(rkcg, nullptr, ravlin_replyq_t{}, RAVLIN_OP_COORD_QUERY, err);
  // Once the request is queued again its outcome is still open, so nothing is logged yet.
  if ((actions & RAVLIN_ERR_ACTION_RETRY) && rkb && request && ravlin_buf_retry(rkb, request)) return;
  if (err) ravlin_dbg(rk, RAVLIN_DBG_CGRP, "LEAVEGROUP", "LeaveGroup response: %s", ravlin_err2str(err));
}

// Until this returns NO_ERROR the response may be only partly filled. The broker's own error is in
// resp->ErrorCode and has to be checked separately.
ravlin_resp_err_t ravlin_JoinGroup_parse(ravlin_buf_t *rkbuf, int16_t ApiVersion, ravlin_JoinGroup_response_t *resp) {
  *resp = ravlin_JoinGroup_response_t{};
  if (ApiVersion >= 2 && !ravlin_buf_read_throttle_time(rkbuf)) return rkbuf->err;
  int32_t cnt = 0;
  if (!ravlin_buf_read_i16(rkbuf, &resp->ErrorCode) || !ravlin_buf_read_i32(rkbuf, &resp->GenerationId) ||
      !ravlin_buf_read_str(rkbuf, &resp->ProtocolName) || !ravlin_buf_read_str(rkbuf, &resp->LeaderId) ||
      !ravlin_buf_read_str(rkbuf, &resp->MemberId) || !ravlin_buf_read_i32(rkbuf, &cnt))
    return rkbuf->err;
  // Stricter than read_count: a null array, count -1, is refused here and not taken as empty.
  if (cnt < 0 || cnt > RAVLIN_JOINGROUP_MEMBERS_MAX) {
    ravlin_buf_parse_fail(rkbuf, "JoinGroup member count %d out of range", cnt);
    return rkbuf->err;
  }
  /* each member takes at least its id, instance id and metadata sizes */
  size_t min_size = 2 + 4 + (ApiVersion >= 5 ? 2 : 0);
  // Checked before the reserve, so a false count cannot ask for a large allocation. From version 5
  // a member takes at least 2 + 4 + 2 = 8 bytes: 100 members need 800, and with 500 left the reply
  // is refused.
  if (static_cast<size_t>(cnt) * min_size > ravlin_buf_read_remain(rkbuf)) {
    ravlin_buf_parse_fail(rkbuf, "JoinGroup member count %d exceeds the %zu bytes left", cnt,
                          ravlin_buf_read_remain(rkbuf));
    return rkbuf->err;
  }
  resp->Members.reserve(static_cast<size_t>(cnt));
  for (int32_t i = 0; i < cnt; i++) {
    // Every field starts as null, so below version 5 the instance id reads as null and not as an
    // empty string.
    ravlin_JoinGroup_member_t m{{-1, nullptr}, {-1, nullptr}, {-1, nullptr}};
    if (!ravlin_buf_read_str(rkbuf, &m.MemberId) ||
        (ApiVersion >= 5 && !ravlin_buf_read_str(rkbuf, &m.GroupInstanceId)) ||
        !ravlin_buf_read_bytes(rkbuf, &m.Metadata))
      return rkbuf->err;
    resp->Members.push_back(m);
  }
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_SyncGroup_parse(ravlin_buf_t *rkbuf, int16_t ApiVersion, int16_t *ErrorCode,
                                         ravlin_proto_bytes_t *Assignment) {
  *Assignment = ravlin_proto_bytes_t{-1, nullptr};
  // Assignment was set to null first, so a caller that gets an early error does not see an old
  // value.
  if (ApiVersion >= 1 && !ravlin_buf_read_throttle_time(rkbuf)) return rkbuf->err;
  // The assignment follows the error code on the wire even when the code is set, so both are read
  // and the caller judges the code.
  if (!ravlin_buf_read_i16(rkbuf, ErrorCode) || !ravlin_buf_read_bytes(rkbuf, Assignment)) return rkbuf->err;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_Heartbeat_parse(ravlin_buf_t *rkbuf, int16_t ApiVersion, int16_t *ErrorCode) {
  return ravlin_LeaveGroup_parse(rkbuf, ApiVersion, ErrorCode); /* the same layout */
}

/* ------------------------------------------------------------------------ */
/* ConsumerGroupHeartbeat */

ravlin_resp_err_t ravlin_ConsumerGroupHeartbeatRequest(
    ravlin_broker_t *rkb, const ravlin_proto_str_t *group_id, const ravlin_proto_str_t *member_id,
    int32_t member_epoch, const ravlin_proto_str_t *group_instance_id, const ravlin_proto_str_t *rack_id,
    int32_t rebalance_timeout_ms, const ravlin_topic_partition_list_t *subscribed_topics,
    const ravlin_proto_str_t *remote_assignor, const ravlin_topic_partition_list_t *current_assignment,
    int heartbeat_interval_ms, int session_timeout_ms, ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb,
    void *opaque) {
  ravlin_t *rk = rkb->rk;
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_ConsumerGroupHeartbeat, 0, 0, nullptr);
  if (v < 0) v = 0;
  // Tested up front so that the two lists are not turned into text on each heartbeat when nobody
  // reads it. A list that is not sent is shown as NULL.
  if (rk->conf.log.debug & RAVLIN_DBG_CGRP) {
    char assigned[512] = "NULL", subscribed[512] = "NULL";
    if (current_assignment) ravlin_topic_partition_list_str(current_assignment, assigned, sizeof(assigned), 0);
    if (subscribed_topics) ravlin_topic_partition_list_str(subscribed_topics, subscribed, sizeof(subscribed), 0);
    auto s = [](const ravlin_proto_str_t *k) { return k && k->str ? k->str : "NULL"; };
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_CGRP, "HEARTBEAT",
                   "ConsumerGroupHeartbeat of member id \"%s\", group id \"%s\", generation id %d, group instance "
                   "id \"%s\", current assignment \"%s\", subscribe topics \"%s\", remote assignor \"%s\"",
                   s(member_id), s(group_id), member_epoch, s(group_instance_id), assigned, subscribed,
                   s(remote_assignor));
  }
  size_t est = kstr_size(group_id) + kstr_size(member_id) + kstr_size(group_instance_id) + kstr_size(rack_id) +
               kstr_size(remote_assignor) + 8 + 16;
  // Two topics and three owned partitions add 2 * 54 + 3 * 116 = 456 bytes to the estimate.
  if (subscribed_topics) est += 54 * static_cast<size_t>(subscribed_topics->cnt);
  if (current_assignment) est += 116 * static_cast<size_t>(current_assignment->cnt);
  ravlin_buf_t *rkbuf = ravlin_buf_new_flexver_request(rkb, RAVLINP_ConsumerGroupHeartbeat, 1, est, true);
  ravlin_buf_write_kstr(rkbuf, group_id);
  /* The member id is a string in every version the broker knows: the
   * empty string until the coordinator gave one, never null. */
  write_kstr_nonnull(rkbuf, member_id);
  ravlin_buf_write_i32(rkbuf, member_epoch);
  write_kstr_nullable(rkbuf, group_instance_id);
  write_kstr_nullable(rkbuf, rack_id);
  ravlin_buf_write_i32(rkbuf, rebalance_timeout_ms);
  // Null and empty differ: a null list tells the coordinator that the subscription has not changed
  // since the last heartbeat, while an empty one says that there is none.
  if (subscribed_topics) {
    size_t of = ravlin_buf_write_arraycnt_pos(rkbuf);
    ravlin_buf_finalize_arraycnt(rkbuf, of, static_cast<size_t>(subscribed_topics->cnt));
    // The topics go out from last to first; a subscription is a set, so their order carries no
    // meaning.
    for (int i = subscribed_topics->cnt - 1; i >= 0; i--)
      ravlin_buf_write_str(rkbuf, subscribed_topics->elems[i].topic, -1);
  } else {
    // A compact array stores its count plus one, so 0 is null and an empty array would be 1.
    ravlin_buf_write_uvarint(rkbuf, 0);
  }
  write_kstr_nullable(rkbuf, remote_assignor);
  if (current_assignment) {
    static const ravlin_topic_partition_field_t fields[] = {RAVLIN_TOPIC_PARTITION_FIELD_PARTITION,
                                                           RAVLIN_TOPIC_PARTITION_FIELD_END};
    // Owned partitions are sent under topic ids, where OffsetCommit sends topic names, so the
    // entries need their ids set.
    ravlin_buf_write_topic_partitions(rkbuf, current_assignment, false, false, true, false, fields);
  } else {
    // Null again means unchanged, not that the member owns nothing.
    ravlin_buf_write_uvarint(rkbuf, 0);
  }
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  // The interval is set by the coordinator in its response, so before the first one it may be 0
  // and the session timeout is used instead. An interval of 5000 gives up after 5000 ms, about
  // when the next heartbeat is due.
  ravlin_buf_set_abs_timeout(rkbuf, heartbeat_interval_ms > 0 ? heartbeat_interval_ms : session_timeout_ms, 0);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// The response owns its assignment list. A caller that wants to keep the list must take the
// pointer and set Assignment to null, or the list is freed here.
ravlin_ConsumerGroupHeartbeat_response_s::~ravlin_ConsumerGroupHeartbeat_response_s() {
  if (Assignment) ravlin_topic_partition_list_destroy(Assignment);
}

ravlin_resp_err_t ravlin_ConsumerGroupHeartbeat_parse(ravlin_buf_t *rkbuf,
                                                      ravlin_ConsumerGroupHeartbeat_response_t *resp) {
  // A response may be used again, so its old list is freed first; overwriting the whole struct, as
  // the other readers do, would lose that pointer. Assignment must therefore be null or valid on
  // entry.
  if (resp->Assignment) ravlin_topic_partition_list_destroy(resp->Assignment);
  resp->Assignment = nullptr;
  if (!ravlin_buf_read_throttle_time(rkbuf) || !ravlin_buf_read_i16(rkbuf, &resp->ErrorCode) ||
      !ravlin_buf_read_str(rkbuf, &resp->ErrorMessage) || !ravlin_buf_read_str(rkbuf, &resp->MemberId) ||
      !ravlin_buf_read_i32(rkbuf, &resp->MemberEpoch) || !ravlin_buf_read_i32(rkbuf, &resp->HeartbeatIntervalMs))
    return rkbuf->err;
  int8_t present = 0;
  if (!ravlin_buf_read_i8(rkbuf, &present)) return rkbuf->err;
  // The assignment is a nullable struct: -1 means absent and 1 present. After any other value the
  // position of the remaining fields is unknown, so reading stops.
  if (present != -1 && present != 1) {
    ravlin_buf_parse_fail(rkbuf, "ConsumerGroupHeartbeat assignment marker %d", present);
    return rkbuf->err;
  }
  // When the assignment is absent the pointer stays null, which means no change. An empty list is
  // a real assignment of no partitions, so callers must keep the two apart.
  if (present == 1) {
    static const ravlin_topic_partition_field_t fields[] = {RAVLIN_TOPIC_PARTITION_FIELD_PARTITION,
                                                           RAVLIN_TOPIC_PARTITION_FIELD_END};
    resp->Assignment = ravlin_buf_read_topic_partitions(rkbuf, true, false, 0, fields);
    if (!resp->Assignment) return rkbuf->err ? rkbuf->err : RAVLIN_RESP_ERR__BAD_MSG;
    // The assignment struct ends with tags of its own, which come before those of the whole
    // response. Without this step the read below would take the inner tags for the outer ones.
    if (!ravlin_buf_skip_tags(rkbuf)) return rkbuf->err;
  }
  if (!ravlin_buf_skip_tags(rkbuf)) return rkbuf->err;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

/* ------------------------------------------------------------------------ */
/* ListGroups, DescribeGroups */

ravlin_error_t *ravlin_ListGroupsRequest(ravlin_broker_t *rkb, int16_t max_ApiVersion, const char **states,
                                         size_t states_cnt, const char **types, size_t types_cnt,
                                         ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  // A negative limit stands for the highest version written here. A limit of 0 sends version 0
  // without asking what the broker supports.
  if (max_ApiVersion < 0) max_ApiVersion = 5;
  int16_t v = 0;
  if (max_ApiVersion > 0) {
    v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_ListGroups, 0, max_ApiVersion, nullptr);
    if (v == -1)
      return ravlin_error_new(RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, "ListGroupsRequest not supported by broker");
  }
  // The flexible encoding starts at version 3, before either filter exists.
  ravlin_buf_t *rkbuf = ravlin_buf_new_flexver_request(rkb, RAVLINP_ListGroups, 1, 5 + 32 * states_cnt, v >= 3);
  // A filter is left out without an error when the version has no field for it, and the reply is
  // then not narrowed by it.
  if (v >= 4) {
    ravlin_buf_write_arraycnt(rkbuf, states_cnt);
    for (size_t i = 0; i < states_cnt; i++) ravlin_buf_write_str(rkbuf, states[i], -1);
  }
  if (v >= 5) {
    ravlin_buf_write_arraycnt(rkbuf, types_cnt);
    for (size_t i = 0; i < types_cnt; i++) ravlin_buf_write_str(rkbuf, types[i], -1);
  }
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return nullptr;
}

ravlin_resp_err_t ravlin_ListGroups_parse(ravlin_buf_t *rkbuf, int16_t ApiVersion, ravlin_ListGroups_response_t *resp) {
  *resp = ravlin_ListGroups_response_t{};
  int32_t cnt = 0;
  // The smallest group is two empty strings: from version 3 that is 1 + 1 bytes and 1 for the
  // tags, so 3; before it, two 2-byte lengths, so 4.
  if ((ApiVersion >= 1 && !ravlin_buf_read_throttle_time(rkbuf)) || !ravlin_buf_read_i16(rkbuf, &resp->ErrorCode) ||
      !read_count(rkbuf, &cnt, INT32_MAX, ApiVersion >= 3 ? 3 : 4, "ListGroups group"))
    return rkbuf->err;
  resp->Groups.reserve(static_cast<size_t>(cnt));
  for (int32_t i = 0; i < cnt; i++) {
    // State and type stay null when the version does not carry them, so a caller can tell unknown
    // from empty.
    ravlin_ListGroups_group_t g{{-1, nullptr}, {-1, nullptr}, {-1, nullptr}, {-1, nullptr}};
    if (!ravlin_buf_read_str(rkbuf, &g.GroupId) || !ravlin_buf_read_str(rkbuf, &g.ProtocolType) ||
        (ApiVersion >= 4 && !ravlin_buf_read_str(rkbuf, &g.GroupState)) ||
        (ApiVersion >= 5 && !ravlin_buf_read_str(rkbuf, &g.GroupType)) || !ravlin_buf_skip_tags(rkbuf))
      return rkbuf->err;
    resp->Groups.push_back(g);
  }
  // The tags of the response follow those of the last group.
  if (!ravlin_buf_skip_tags(rkbuf)) return rkbuf->err;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_error_t *ravlin_DescribeGroupsRequest(ravlin_broker_t *rkb, int16_t max_ApiVersion, char **groups,
                                             size_t group_cnt, bool include_authorized_operations,
                                             ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  // The same rule as for ListGroups, with 4 as the highest version.
  if (max_ApiVersion < 0) max_ApiVersion = 4;
  int16_t v = 0;
  if (max_ApiVersion > 0) {
    v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_DescribeGroups, 0, max_ApiVersion, nullptr);
    if (v == -1)
      return ravlin_error_new(RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, "DescribeGroupsRequest not supported by broker");
  }
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(rkb, RAVLINP_DescribeGroups, 1, 6 + 32 * group_cnt);
  size_t of = ravlin_buf_write_arraycnt_pos(rkbuf);
  ravlin_buf_finalize_arraycnt(rkbuf, of, group_cnt);
  // The test comes before the decrement takes effect in the body, so the unsigned index stops at 0
  // without wrapping: two groups are written as 1, then 0. As the names go out in reverse, match
  // the answers by GroupId and not by position.
  for (size_t i = group_cnt; i-- > 0;) ravlin_buf_write_str(rkbuf, groups[i], -1);
  // Older versions cannot ask for the operations, and the flag is then dropped without an error.
  if (v >= 3) ravlin_buf_write_bool(rkbuf, include_authorized_operations);
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return nullptr;
}

ravlin_resp_err_t ravlin_DescribeGroups_parse(ravlin_buf_t *rkbuf, int16_t ApiVersion,
                                              std::vector<ravlin_DescribeGroups_group_t> *groups) {
  // The vector is emptied first, but after a failed read it may still hold the groups read before
  // the failure.
  groups->clear();
  int32_t cnt = 0;
  // A group takes at least its 2-byte error, four 2-byte string lengths and a 4-byte member count,
  // 14 in all, so a count of 10 needs 140 bytes left.
  if ((ApiVersion >= 1 && !ravlin_buf_read_throttle_time(rkbuf)) ||
      !read_count(rkbuf, &cnt, INT32_MAX, 2 + 4 * 2 + 4, "DescribeGroups group"))
    return rkbuf->err;
  groups->reserve(static_cast<size_t>(cnt));
  for (int32_t i = 0; i < cnt; i++) {
    ravlin_DescribeGroups_group_t g{};
    // Kafka's own value for operations that were not asked for; it stays in place below version 3,
    // where the field is missing.
    g.AuthorizedOperations = INT32_MIN;
    int32_t mcnt = 0;
    // A group with an error still carries all its fields, so reading does not stop at ErrorCode.
    // Each group has its own code, and one failed group does not spoil the others.
    if (!ravlin_buf_read_i16(rkbuf, &g.ErrorCode) || !ravlin_buf_read_str(rkbuf, &g.GroupId) ||
        !ravlin_buf_read_str(rkbuf, &g.GroupState) || !ravlin_buf_read_str(rkbuf, &g.ProtocolType) ||
        !ravlin_buf_read_str(rkbuf, &g.ProtocolData) ||
        !read_count(rkbuf, &mcnt, RAVLIN_JOINGROUP_MEMBERS_MAX, 4 * 2 + 4 * 2, "DescribeGroups member"))
      return rkbuf->err;
    g.Members.reserve(static_cast<size_t>(mcnt));
    for (int32_t j = 0; j < mcnt; j++) {
      // The instance id stays null below version 4, where it is not on the wire.
      ravlin_DescribeGroups_member_t m{{-1, nullptr}, {-1, nullptr}, {-1, nullptr},
                                       {-1, nullptr}, {-1, nullptr}, {-1, nullptr}};
      if (!ravlin_buf_read_str(rkbuf, &m.MemberId) ||
          (ApiVersion >= 4 && !ravlin_buf_read_str(rkbuf, &m.GroupInstanceId)) ||
          !ravlin_buf_read_str(rkbuf, &m.ClientId) || !ravlin_buf_read_str(rkbuf, &m.ClientHost) ||
          !ravlin_buf_read_bytes(rkbuf, &m.MemberMetadata) || !ravlin_buf_read_bytes(rkbuf, &m.MemberAssignment))
        return rkbuf->err;
      g.Members.push_back(m);
    }
    // The operations come after the members on the wire, so they can be read only once the inner
    // loop is done.
    if (ApiVersion >= 3 && !ravlin_buf_read_i32(rkbuf, &g.AuthorizedOperations)) return rkbuf->err;
    // Moved so that the member vector is handed over and not copied; g is not used again after
    // this.
    groups->push_back(std::move(g));
  }
  return RAVLIN_RESP_ERR_NO_ERROR;
}
