// Records and offsets of partitions: DeleteRecords and ListOffsets. Both look
// the partitions' leaders up first, send one request to each leader and
// merge the answers into one result that keeps every requested partition.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "admin/ravlin_admin.h"
#include "core/ravlin_error.h"
#include "core/ravlin_event.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "metadata/ravlin_metadata.h"
#include "proto/ravlin_request.h"
#include "proto/ravlin_topic_partition_wire.h"
#include "topic/ravlin_partition_leaders.h"
#include "topic/ravlin_partition_list.h"

// Carries two admin calls from their argument checks to one merged result. A public call creates a
// parent op, validates the input, stores a copy of the partitions in the parent's args and starts
// an asynchronous leader lookup that hands the parent to a callback. The callback seeds
// fanout.results with every requested partition and queues one child op per leader; the encoders
// and parsers serve the children, and the mergers fold their answers into the seeded entries.
// Seeding must come before the children are queued, because the mergers update entries and add
// none.
struct ravlin_DeleteRecords_s {
  ravlin_topic_partition_list_t *offsets;
};

// One partition's answer. It owns its copy of the partition, and the timestamp stays -1 until a
// leader's answer replaces it.
struct ravlin_ListOffsetsResultInfo_s {
  ravlin_topic_partition_t *topic_partition;
  int64_t timestamp;
};

/* ------------------------------------------------------------------------ */
/* Values */

extern "C" ravlin_DeleteRecords_t *ravlin_DeleteRecords_new(const ravlin_topic_partition_list_t *before_offsets) {
  // Null gives null back. An empty list is accepted here and refused later by
  // ravlin_DeleteRecords.
  if (!before_offsets) return nullptr;
  auto *dr = static_cast<ravlin_DeleteRecords_t *>(kes_calloc(1, sizeof(ravlin_DeleteRecords_t)));
  dr->offsets = ravlin_topic_partition_list_copy(before_offsets);
  return dr;
}

extern "C" void ravlin_DeleteRecords_destroy(ravlin_DeleteRecords_t *dr) {
  if (!dr) return;
  ravlin_topic_partition_list_destroy(dr->offsets);
  std::free(dr);
}

// Destroys the elements only; the array itself stays with the caller. Null elements are skipped by
// the single destroy.
extern "C" void ravlin_DeleteRecords_destroy_array(ravlin_DeleteRecords_t **arr, size_t cnt) {
  for (size_t i = 0; i < cnt; i++) ravlin_DeleteRecords_destroy(arr[i]);
}

// Copies rktpar instead of taking it over, so the caller still frees its own.
// list_offsets_leaders_queried relies on this when it destroys its temporary after each call.
ravlin_ListOffsetsResultInfo_t *ravlin_ListOffsetsResultInfo_new(const ravlin_topic_partition_t *rktpar,
                                                                 int64_t timestamp) {
  auto *info = static_cast<ravlin_ListOffsetsResultInfo_t *>(kes_calloc(1, sizeof(ravlin_ListOffsetsResultInfo_t)));
  info->topic_partition = ravlin_topic_partition_copy(rktpar);
  info->timestamp = timestamp;
  return info;
}

// Element copier for kListOffsetsFanout. It makes a full new info, since two lists sharing one
// pointer would both free it.
void *ravlin_ListOffsetsResultInfo_copy_opaque(const void *src, void *) {
  auto *s = static_cast<const ravlin_ListOffsetsResultInfo_t *>(src);
  return ravlin_ListOffsetsResultInfo_new(s->topic_partition, s->timestamp);
}

void ravlin_ListOffsetsResultInfo_destroy_free(void *ptr) {
  auto *info = static_cast<ravlin_ListOffsetsResultInfo_t *>(ptr);
  ravlin_topic_partition_destroy_free(info->topic_partition);
  std::free(info);
}

// The partition still belongs to the info and goes away with it, so a caller that needs it for
// longer must copy it.
extern "C" const ravlin_topic_partition_t *ravlin_ListOffsetsResultInfo_topic_partition(
    const ravlin_ListOffsetsResultInfo_t *info) {
  return info->topic_partition;
}

extern "C" int64_t ravlin_ListOffsetsResultInfo_timestamp(const ravlin_ListOffsetsResultInfo_t *info) {
  return info->timestamp;
}

namespace {

// DeleteRecords keeps its whole result as one list element, so copying an element means copying a
// whole partition list.
void *partition_list_copy(const void *src, void *) {
  return ravlin_topic_partition_list_copy(static_cast<const ravlin_topic_partition_list_t *>(src));
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Request encoders */

ravlin_resp_err_t ravlin_DeleteRecordsRequest(ravlin_broker_t *rkb, const kes_list_t *args,
                                              ravlin_AdminOptions_t *options, char *errstr, size_t errstr_size,
                                              ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  // args has one element, put there by send_to_leaders: the list of partitions this broker leads.
  auto *parts = static_cast<const ravlin_topic_partition_list_t *>(kes_list_elem(args, 0));
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_DeleteRecords, 0, 1, nullptr);
  if (v == -1) {
    return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, errstr, errstr_size,
                               "DeleteRecords Admin API (KIP-107) not supported by broker, requires broker "
                               "version >= 0.11.0");
  }
  // The size is reckoned at a flat 32 bytes per partition plus two 4-byte fields, so three
  // partitions give 4 + 96 + 4 = 104.
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(rkb, RAVLINP_DeleteRecords, 1, 4 + 32 * static_cast<size_t>(parts->cnt) + 4);
  // Fixes the wire order for each partition: its number, then the offset before which records are
  // deleted. END closes the list.
  static const ravlin_topic_partition_field_t fields[] = {RAVLIN_TOPIC_PARTITION_FIELD_PARTITION,
                                                         RAVLIN_TOPIC_PARTITION_FIELD_OFFSET,
                                                         RAVLIN_TOPIC_PARTITION_FIELD_END};
  ravlin_buf_write_topic_partitions(rkbuf, parts, false, false, false, true, fields);
  // This timeout is part of the body and tells the broker how long it may work on the deletion.
  ravlin_buf_write_i32(rkbuf, ravlin_admin_options_operation_timeout(options));
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_admin_set_op_timeout(rkb->rk, rkbuf, options);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_ListOffsetsRequest_admin(ravlin_broker_t *rkb, const kes_list_t *args,
                                                  ravlin_AdminOptions_t *options, char *errstr, size_t errstr_size,
                                                  ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  auto *parts = static_cast<const ravlin_topic_partition_list_t *>(kes_list_elem(args, 0));
  // The version number is not kept, because the body is not written here but left to the maker set
  // below.
  if (ravlin_broker_ApiVersion_supported(rkb, RAVLINP_ListOffsets, 0, 7, nullptr) == -1) {
    return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, errstr, errstr_size,
                               "ListOffsets (KIP-396) not supported by broker, requires broker version >= 2.5.0");
  }
  // The parameters live on the heap because the maker may need them after this function has
  // returned. The buffer gets them together with the function that frees them.
  auto *p = static_cast<ravlin_ListOffsetRequest_parameters_t *>(
      kes_calloc(1, sizeof(ravlin_ListOffsetRequest_parameters_t)));
  // A copy is sorted, not args itself, which is read-only here and is read again by the merger if
  // the request fails. Sorting brings the partitions of one topic together, as the protocol groups
  // them by topic.
  p->rktpars = ravlin_topic_partition_list_copy(parts);
  ravlin_topic_partition_list_sort_by_topic(p->rktpars);
  // An unset isolation level goes out as 0, which is read uncommitted in Kafka's protocol.
  p->isolation_level = options->isolation_level.is_enabled ? ravlin_confval_get_int(&options->isolation_level) : 0;
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(rkb, RAVLINP_ListOffsets, 1, 113 + 16 * static_cast<size_t>(parts->cnt));
  ravlin_buf_set_maker(rkbuf, ravlin_make_ListOffsetsRequest, p, ravlin_ListOffsetRequest_parameters_destroy_free);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

/* ------------------------------------------------------------------------ */
/* Response parsers */

ravlin_resp_err_t ravlin_DeleteRecordsResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp,
                                                     ravlin_buf_t *reply, char *errstr, size_t errstr_size) {
  // The reply gives each partition as number, offset, error, and must be read in that order. The
  // offset is the partition's new low watermark.
  static const ravlin_topic_partition_field_t fields[] = {RAVLIN_TOPIC_PARTITION_FIELD_PARTITION,
                                                         RAVLIN_TOPIC_PARTITION_FIELD_OFFSET,
                                                         RAVLIN_TOPIC_PARTITION_FIELD_ERR,
                                                         RAVLIN_TOPIC_PARTITION_FIELD_END};
  ravlin_topic_partition_list_t *parts = nullptr;
  // The throttle time stands first in the reply and has to be consumed before the topics. If
  // reading it fails, parts stays null and the path below treats that like a broken list.
  if (ravlin_buf_read_throttle_time(reply)) {
    parts = ravlin_buf_read_topic_partitions(reply, false, true, 0, fields);
    if (!parts) ravlin_admin_parse_fail(reply, "Failed to parse topic partitions");
  }
  if (!parts) {
    // A reply that could not be read but carries no error code becomes __BAD_MSG, so the caller
    // does not get a success code without a result.
    ravlin_resp_err_t err = reply->err ? reply->err : RAVLIN_RESP_ERR__BAD_MSG;
    ravlin_errstr_set(errstr, errstr_size, "DeleteRecords response protocol parse failure: %s", ravlin_err2str(err));
    return err;
  }
  ravlin_op_t *res = ravlin_admin_result_new(rko_req);
  // The result list takes over parts and frees it later. One element holding the whole list is the
  // form that the merger and ravlin_DeleteRecords_result_offsets expect.
  kes_list_init(&ravlin_admin(res)->result.results, 1, ravlin_topic_partition_list_destroy_free);
  kes_list_add(&ravlin_admin(res)->result.results, parts);
  *rko_resultp = res;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_ListOffsetsResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp,
                                                   ravlin_buf_t *reply, char *errstr, size_t errstr_size) {
  kes_list_t infos;
  // infos owns whatever the parser appends, so the error path can drop a half-filled list with one
  // destroy.
  kes_list_init(&infos, 0, ravlin_ListOffsetsResultInfo_destroy_free);
  (void)ravlin_parse_ListOffsets0(reply, nullptr, &infos);
  if (reply->err) {
    kes_list_destroy(&infos);
    ravlin_errstr_set(errstr, errstr_size, "Error parsing ListOffsets response: %s", ravlin_err2str(reply->err));
    return reply->err;
  }
  ravlin_op_t *res = ravlin_admin_result_new(rko_req);
  // The entries change owner here; the destroy that follows only clears what is left of infos.
  kes_list_move(&ravlin_admin(res)->result.results, &infos);
  kes_list_destroy(&infos);
  *rko_resultp = res;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

/* ------------------------------------------------------------------------ */
/* Mergers and the result callback */

void ravlin_DeleteRecords_response_merge(ravlin_op_t *rko_fanout, const ravlin_op_t *rko_partial) {
  ravlin_t *rk = rko_fanout->rk;
  ravlin_admin_t *pa = ravlin_admin(rko_fanout);
  RAVLIN_ASSERT(rk, rko_partial->evtype == RAVLIN_EVENT_DELETERECORDS_RESULT);
  // Element 0 is the list seeded by delete_records_leaders_queried. It is updated in place, so its
  // order and length stay the same whatever the leaders answer.
  auto *all = static_cast<ravlin_topic_partition_list_t *>(kes_list_elem(&pa->fanout.results, 0));
  ravlin_admin_t *ca = ravlin_admin(rko_partial);
  // A child that failed as a whole has no answers per partition, so its own args tell which
  // entries take the error. If one leader was asked for partitions 1 and 4 and timed out, those
  // two get the timeout and the other leaders' partitions are left alone.
  if (rko_partial->err) {
    auto *asked = static_cast<const ravlin_topic_partition_list_t *>(kes_list_elem(&ca->args, 0));
    for (int i = 0; asked && i < asked->cnt; i++)
      if (ravlin_topic_partition_t *e = ravlin_topic_partition_list_find(all, asked->elems[i].topic,
                                                                         asked->elems[i].partition))
        e->err = rko_partial->err;
    return;
  }
  auto *answered = static_cast<const ravlin_topic_partition_list_t *>(kes_list_elem(&ca->result.results, 0));
  for (int i = 0; answered && i < answered->cnt; i++) {
    const ravlin_topic_partition_t *r = &answered->elems[i];
    ravlin_topic_partition_t *e = ravlin_topic_partition_list_find(all, r->topic, r->partition);
    // An answer for a partition nobody asked for has no entry to go to. It is logged, and the rest
    // of the reply is still used.
    if (!e) {
      ravlin_log(rk, RAVLIN_LOG_WARNING, "DELETERECORDS",
                 "DeleteRecords response contains unexpected %s [%d] which was not in the request list: ignored",
                 r->topic, r->partition);
      continue;
    }
    // Overwrites the __NOOP that ravlin_DeleteRecords put on each partition. One that the leader
    // leaves out of its reply keeps __NOOP and so can be told from a success.
    e->offset = r->offset;
    e->err = r->err;
  }
}

namespace {

// Linear search by number and then name, the cheaper test first. It returns null when nothing
// matches, and its callers check for that.
ravlin_ListOffsetsResultInfo_t *find_info(kes_list_t *infos, const char *topic, int32_t partition) {
  for (int i = 0; i < kes_list_cnt(infos); i++) {
    auto *info = static_cast<ravlin_ListOffsetsResultInfo_t *>(kes_list_elem(infos, i));
    if (info->topic_partition->partition == partition && !std::strcmp(info->topic_partition->topic, topic))
      return info;
  }
  return nullptr;
}

}  // namespace

void ravlin_ListOffsets_response_merge(ravlin_op_t *rko_fanout, const ravlin_op_t *rko_partial) {
  ravlin_admin_t *pa = ravlin_admin(rko_fanout);
  RAVLIN_ASSERT(rko_fanout->rk, rko_partial->evtype == RAVLIN_EVENT_LISTOFFSETS_RESULT);
  ravlin_admin_t *ca = ravlin_admin(rko_partial);
  if (rko_partial->err) {
    /* The request to this leader failed as a whole: its partitions say so. */
    auto *asked = static_cast<const ravlin_topic_partition_list_t *>(kes_list_elem(&ca->args, 0));
    for (int i = 0; asked && i < asked->cnt; i++)
      if (ravlin_ListOffsetsResultInfo_t *info = find_info(&pa->fanout.results, asked->elems[i].topic,
                                                           asked->elems[i].partition))
        info->topic_partition->err = rko_partial->err;
    return;
  }
  for (int i = 0; i < kes_list_cnt(&ca->result.results); i++) {
    auto *got = static_cast<const ravlin_ListOffsetsResultInfo_t *>(kes_list_elem(&ca->result.results, i));
    ravlin_ListOffsetsResultInfo_t *info =
        find_info(&pa->fanout.results, got->topic_partition->topic, got->topic_partition->partition);
    // Unlike the DeleteRecords merger, this one drops an unrequested partition without a log line.
    if (!info) continue;
    // The seeded partition is replaced as a whole, so offset and error come from the same answer.
    // A copy is needed because got still belongs to the child's result.
    ravlin_topic_partition_destroy_free(info->topic_partition);
    info->topic_partition = ravlin_topic_partition_copy(got->topic_partition);
    info->timestamp = got->timestamp;
  }
}

void ravlin_ListOffsets_handle_result(ravlin_op_t *rko_result) {
  ravlin_t *rk = rko_result->rk;
  ravlin_admin_t *a = ravlin_admin(rko_result);
  auto *asked = static_cast<const ravlin_topic_partition_list_t *>(kes_list_elem(&a->args, 0));
  // Without the requested list and at least one result there is nothing to match; an empty
  // request, for instance, ends here.
  if (!rk || !asked || asked->cnt == 0 || kes_list_empty(&a->result.results)) return;
  std::unique_lock lk(rk->lock);
  // Index i means the same partition in both lists, because list_offsets_leaders_queried seeds the
  // results in the order of asked. Reordering either list would drop the wrong topic from the
  // cache.
  for (int i = 0; i < asked->cnt && i < kes_list_cnt(&a->result.results); i++) {
    auto *info = static_cast<const ravlin_ListOffsetsResultInfo_t *>(kes_list_elem(&a->result.results, i));
    // An error of the whole result outranks the partition's own. The two errors tested next say
    // that the known leader is out of date, so the topic leaves the cache and has to be looked up
    // afresh; others, such as a timeout, leave it cached.
    ravlin_resp_err_t err = rko_result->err ? rko_result->err : info->topic_partition->err;
    if (err == RAVLIN_RESP_ERR_LEADER_NOT_AVAILABLE || err == RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION)
      ravlin_metadata_cache_delete_by_name(rk, asked->elems[i].topic);
  }
}

/* ------------------------------------------------------------------------ */
/* Leaders found */

namespace {

// The children carry the encoder and parser pairs, while the parent carries the fan-out set with
// merger and element copier.
const ravlin_admin_worker_cbs kDeleteRecordsCbs{ravlin_DeleteRecordsRequest, ravlin_DeleteRecordsResponse_parse};
const ravlin_admin_fanout_worker_cbs kDeleteRecordsFanout{ravlin_DeleteRecords_response_merge, partition_list_copy,
                                                          nullptr};
const ravlin_admin_worker_cbs kListOffsetsCbs{ravlin_ListOffsetsRequest_admin, ravlin_ListOffsetsResponse_parse};
const ravlin_admin_fanout_worker_cbs kListOffsetsFanout{ravlin_ListOffsets_response_merge,
                                                        ravlin_ListOffsetsResultInfo_copy_opaque, nullptr};

// Ends the parent after a failed lookup: the failure is queued as its result, then the op is
// freed. Callers must not touch the parent afterwards.
void fail_parent(ravlin_op_t *parent, ravlin_resp_err_t err) {
  ravlin_admin_result_fail(parent, err, "Failed to query partition leaders: %s",
                           err == RAVLIN_RESP_ERR__NOENT ? "No leaders found" : ravlin_err2str(err));
  ravlin_op_destroy(parent);
}

/* One request per leader, each with the partitions it leads. */
void send_to_leaders(ravlin_t *rk, ravlin_op_t *parent, int optype, int32_t evtype,
                     const ravlin_admin_worker_cbs *cbs, kes_list_t *leaders) {
  ravlin_admin_t *pa = ravlin_admin(parent);
  // The count has to stand before the first child is queued, since finished children are reckoned
  // against it. Three leaders make it 3, however many partitions each one leads.
  pa->fanout.outstanding = kes_list_cnt(leaders);
  for (int i = 0; i < kes_list_cnt(leaders); i++) {
    auto *leader = static_cast<ravlin_partition_leader_t *>(kes_list_elem(leaders, i));
    // Children report to the internal ops queue, so the application sees the merged result and not
    // the single answers.
    ravlin_op_t *child = ravlin_admin_request_op_new(rk, optype, evtype, cbs, &pa->options, rk->ops_q);
    ravlin_admin_t *ca = ravlin_admin(child);
    ca->fanout_parent = parent;
    ca->broker_id = ravlin_broker_id(leader->rkb);
    // The leader entry belongs to the lookup reply, so the child takes a copy of the partitions
    // and, above, the broker's id instead of a pointer.
    ravlin_topic_partition_list_t *parts = ravlin_topic_partition_list_copy(leader->partitions);
    ravlin_topic_partition_list_sort_by_topic(parts);
    kes_list_init(&ca->args, 1, ravlin_topic_partition_list_destroy_free);
    kes_list_add(&ca->args, parts);
    ravlin_admin_enq(rk, child);
  }
}

int parent_remaining_ms(const ravlin_op_t *parent) {
  const ravlin_admin_t *a = ravlin_admin(parent);
  if (a->abs_timeout == 0) return 0;
  int64_t left = a->abs_timeout - ravlin_clock();
  // The clock counts microseconds and the result is in milliseconds, rounded up so that a short
  // rest is not cut to 0: 1500 left gives 2, and 1 left gives 1. A deadline already passed gives
  // 0, not a negative number.
  return left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
}

ravlin_op_res_t delete_records_leaders_queried(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *reply) {
  auto *l = reply->payload<ravlin_op_leaders_s>();
  // The parent travelled through the lookup as its opaque. From here on this function answers for
  // it and must either fail it or send its children.
  auto *parent = static_cast<ravlin_op_t *>(l->opaque);
  ravlin_admin_t *pa = ravlin_admin(parent);
  if (reply->err == RAVLIN_RESP_ERR__DESTROY) {
    fail_parent(parent, reply->err);
    return RAVLIN_OP_RES_HANDLED;
  }
  auto *all = static_cast<ravlin_topic_partition_list_t *>(kes_list_elem(&pa->args, 0));
  // Lookup errors go into args before args is copied into fanout.results below. In the other
  // order, a partition without a leader would lose its error, as no child asks for it.
  for (int i = 0; l->partitions && i < l->partitions->cnt; i++) {
    const ravlin_topic_partition_t *q = &l->partitions->elems[i];
    if (!q->err) continue;
    if (ravlin_topic_partition_t *e = ravlin_topic_partition_list_find(all, q->topic, q->partition)) e->err = q->err;
  }
  if (reply->err) {
    fail_parent(parent, reply->err);
    return RAVLIN_OP_RES_HANDLED;
  }
  // Seeds the merged result. If partitions 0, 1 and 2 were asked for and 1 has no leader, the seed
  // holds __NOOP, the lookup's error and __NOOP; the replies then overwrite 0 and 2.
  kes_list_init(&pa->fanout.results, 1, ravlin_topic_partition_list_destroy_free);
  kes_list_add(&pa->fanout.results, ravlin_topic_partition_list_copy(all));
  send_to_leaders(rk, parent, RAVLIN_OP_DELETERECORDS, RAVLIN_EVENT_DELETERECORDS_RESULT, &kDeleteRecordsCbs,
                  l->leaders);
  return RAVLIN_OP_RES_HANDLED;
}

ravlin_op_res_t list_offsets_leaders_queried(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *reply) {
  auto *l = reply->payload<ravlin_op_leaders_s>();
  auto *parent = static_cast<ravlin_op_t *>(l->opaque);
  ravlin_admin_t *pa = ravlin_admin(parent);
  if (reply->err) {
    fail_parent(parent, reply->err);
    return RAVLIN_OP_RES_HANDLED;
  }
  auto *asked = static_cast<const ravlin_topic_partition_list_t *>(kes_list_elem(&pa->args, 0));
  kes_list_init(&pa->fanout.results, asked->cnt, ravlin_ListOffsetsResultInfo_destroy_free);
  for (int i = 0; i < asked->cnt; i++) {
    // The requested offset is a query and not an answer, so the seed clears it along with epoch
    // and error. Left in place, it would look like a found offset on a partition whose leader
    // failed.
    ravlin_topic_partition_t *e = ravlin_topic_partition_copy(&asked->elems[i]);
    e->offset = RAVLIN_OFFSET_INVALID;
    ravlin_topic_partition_set_leader_epoch(e, -1);
    e->err = RAVLIN_RESP_ERR_NO_ERROR;
    kes_list_add(&pa->fanout.results, ravlin_ListOffsetsResultInfo_new(e, -1));
    ravlin_topic_partition_destroy_free(e);
  }
  // Here the lookup errors go straight into the seeded entries, and args keeps the request as it
  // was given.
  for (int i = 0; l->partitions && i < l->partitions->cnt; i++) {
    const ravlin_topic_partition_t *q = &l->partitions->elems[i];
    if (!q->err) continue;
    if (ravlin_ListOffsetsResultInfo_t *info = find_info(&pa->fanout.results, q->topic, q->partition))
      info->topic_partition->err = q->err;
  }
  send_to_leaders(rk, parent, RAVLIN_OP_LISTOFFSETS, RAVLIN_EVENT_LISTOFFSETS_RESULT, &kListOffsetsCbs, l->leaders);
  return RAVLIN_OP_RES_HANDLED;
}

// Declared apart from its definition to carry the format attribute, which makes the compiler check
// the arguments from the fourth on against the format in the third.
void fanout_failf(ravlin_op_t *parent, ravlin_resp_err_t err, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void fanout_failf(ravlin_op_t *parent, ravlin_resp_err_t err, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // The finished text goes through "%s" so that a percent sign in it is not read as a format. The
  // parent is freed right after, which is why callers return directly with this call.
  ravlin_admin_result_fail(parent, err, "%s", buf);
  ravlin_op_destroy(parent);
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Calls */

extern "C" void ravlin_DeleteRecords(ravlin_t *rk, ravlin_DeleteRecords_t **del_records, size_t cnt,
                                     const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu) {
  // The queue is asserted because the failures below are reported as results on it, not as a
  // return value.
  RAVLIN_ASSERT(rk, rkqu);
  ravlin_op_t *parent = ravlin_admin_fanout_op_new(rk, RAVLIN_OP_DELETERECORDS, RAVLIN_EVENT_DELETERECORDS_RESULT,
                                                   &kDeleteRecordsFanout, options, ravlin_queue_q(rkqu));
  // The count is tested before del_records[0] is read, so an empty array is not dereferenced.
  if (cnt != 1) return fanout_failf(parent, RAVLIN_RESP_ERR__INVALID_ARG, "Exactly one DeleteRecords must be passed");
  const ravlin_topic_partition_list_t *offsets = del_records[0]->offsets;
  if (!offsets || offsets->cnt == 0)
    return fanout_failf(parent, RAVLIN_RESP_ERR__INVALID_ARG, "No records to delete");
  /* Sorted by topic and partition: the result comes out in this order. */
  ravlin_topic_partition_list_t *copy = ravlin_topic_partition_list_copy(offsets);
  if (ravlin_topic_partition_list_has_duplicates(copy, false)) {
    // The parent does not own the copy yet, so it has to be freed by hand on this path.
    ravlin_topic_partition_list_destroy(copy);
    return fanout_failf(parent, RAVLIN_RESP_ERR__INVALID_ARG, "Duplicate partitions not allowed");
  }
  ravlin_topic_partition_list_set_err(copy, RAVLIN_RESP_ERR__NOOP);
  ravlin_admin_t *pa = ravlin_admin(parent);
  kes_list_init(&pa->args, 1, ravlin_topic_partition_list_destroy_free);
  // args owns the copy from here on. The lookup below is given the same pointer, which must not be
  // freed separately.
  kes_list_add(&pa->args, copy);
  // The reply queue holds its own reference to ops_q. The parent goes along as opaque and belongs
  // to the callback, so it must not be used after this call.
  ravlin_topic_partition_list_query_leaders_async(rk, copy, parent_remaining_ms(parent), ravlin_replyq_t{ravlin_q_keep(rk->ops_q), 0},
                                                  delete_records_leaders_queried, parent);
}

extern "C" const ravlin_topic_partition_list_t *ravlin_DeleteRecords_result_offsets(
    const ravlin_DeleteRecords_result_t *result) {
  size_t n;
  const void **r = ravlin_admin_result_ret(result, RAVLIN_EVENT_DELETERECORDS_RESULT, &n);
  // The merged result is one list, so another count is a broken invariant and not an error to
  // report. The returned list still belongs to the result.
  RAVLIN_ASSERT(nullptr, n == 1);
  return static_cast<const ravlin_topic_partition_list_t *>(r[0]);
}

extern "C" void ravlin_ListOffsets(ravlin_t *rk, ravlin_topic_partition_list_t *parts,
                                   const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu) {
  RAVLIN_ASSERT(rk, rkqu && parts);
  ravlin_op_t *parent = ravlin_admin_fanout_op_new(rk, RAVLIN_OP_LISTOFFSETS, RAVLIN_EVENT_LISTOFFSETS_RESULT,
                                                   &kListOffsetsFanout, options, ravlin_queue_q(rkqu));
  ravlin_admin_t *pa = ravlin_admin(parent);
  // This hook looks through the finished result for stale leaders and clears their topics from the
  // metadata cache.
  pa->result_cb = ravlin_ListOffsets_handle_result;
  for (int i = 0; i < parts->cnt; i++) {
    if (!parts->elems[i].topic || !*parts->elems[i].topic)
      return fanout_failf(parent, RAVLIN_RESP_ERR__INVALID_ARG, "Partition topic name at index %d must be non-empty",
                             i);
    if (parts->elems[i].partition < 0)
      return fanout_failf(parent, RAVLIN_RESP_ERR__INVALID_ARG, "Partition at index %d cannot be negative", i);
  }
  {
    // The duplicate check works on a throwaway copy, so the list stored in args, and with it the
    // result, keeps the caller's order whatever the check does to its input.
    ravlin_topic_partition_list_t *sorted = ravlin_topic_partition_list_copy(parts);
    bool dup = ravlin_topic_partition_list_has_duplicates(sorted, false);
    ravlin_topic_partition_list_destroy(sorted);
    if (dup) return fanout_failf(parent, RAVLIN_RESP_ERR__INVALID_ARG, "Partitions must not contain duplicates");
  }
  // -3 is the lowest value let through: -3, -1 and 0 pass, -4 is refused. The message gives the
  // index in the list, not the partition number.
  for (int i = 0; i < parts->cnt; i++)
    if (parts->elems[i].offset < -3)
      return fanout_failf(parent, RAVLIN_RESP_ERR__INVALID_ARG, "Partition %d has an invalid offset %ld", i,
                             static_cast<long>(parts->elems[i].offset));
  ravlin_topic_partition_list_t *copy = ravlin_topic_partition_list_copy(parts);
  kes_list_init(&pa->args, 1, ravlin_topic_partition_list_destroy_free);
  kes_list_add(&pa->args, copy);
  if (parts->cnt == 0) {
    /* Nothing to ask anyone: the empty result at once. */
    ravlin_op_t *res = ravlin_admin_result_new(parent);
    // An empty list is a success here, while DeleteRecords refuses one. With no children there is
    // no merge, so the result is built and queued by hand.
    kes_list_init(&ravlin_admin(res)->result.results, 0, ravlin_ListOffsetsResultInfo_destroy_free);
    ravlin_admin_result_enq(parent, res);
    ravlin_op_destroy(parent);
    return;
  }
  ravlin_topic_partition_list_query_leaders_async(rk, copy, parent_remaining_ms(parent), ravlin_replyq_t{ravlin_q_keep(rk->ops_q), 0},
                                                  list_offsets_leaders_queried, parent);
}

extern "C" const ravlin_ListOffsetsResultInfo_t **ravlin_ListOffsets_result_infos(
    const ravlin_ListOffsets_result_t *result, size_t *cntp) {
  // The cast changes only the pointer type. The array and its infos belong to the result, and cntp
  // receives their number.
  return reinterpret_cast<const ravlin_ListOffsetsResultInfo_t **>(
      ravlin_admin_result_ret(result, RAVLIN_EVENT_LISTOFFSETS_RESULT, cntp));
}
