// The Metadata request: named topics, topics by id, all topics or brokers
// only, with at most one unforced all-topics and one brokers-only request in
// flight per handle; and its default response handler.
#include <cinttypes>
#include <cstring>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "metadata/ravlin_metadata.h"
#include "proto/ravlin_request.h"

void ravlin_buf_metadata_release(ravlin_buf_metadata_t *md) {
  if (md->topics) kes_list_destroy(md->topics);
  if (md->topic_ids) kes_list_destroy(md->topic_ids);
  std::free(md->reason);
  if (md->rko) ravlin_op_reply(md->rko, RAVLIN_RESP_ERR__DESTROY);
  if (md->decr) {
    std::lock_guard lk(*md->decr_lock);
    RAVLIN_ASSERT(nullptr, *md->decr > 0);
    (*md->decr)--;
  }
  *md = ravlin_buf_metadata_t{};
}

ravlin_resp_err_t ravlin_MetadataRequest0(ravlin_broker_t *rkb, const kes_list_t *topics, const kes_list_t *topic_ids,
                                          const char *reason, bool allow_auto_create_topics,
                                          bool include_cluster_authorized_operations,
                                          bool include_topic_authorized_operations, bool cgrp_update, bool force_racks,
                                          ravlin_op_t *rko, ravlin_resp_cb_t *resp_cb, ravlin_replyq_t replyq, bool force,
                                          void *opaque) {
  ravlin_t *rk = rkb->rk;
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_Metadata, 0,
                                                 include_cluster_authorized_operations ? 10 : 12, nullptr);
  if (v < 0) v = 0;
  int name_cnt = topics ? kes_list_cnt(topics) : 0;
  int id_cnt = v >= 10 && topic_ids ? kes_list_cnt(topic_ids) : 0;
  int cnt = name_cnt + id_cnt;
  ravlin_buf_t *rkbuf = ravlin_buf_new_request0(rkb, RAVLINP_Metadata, 1, 5 + 66 * static_cast<size_t>(cnt), v >= 9);
  ravlin_buf_metadata_t *p = &rkbuf->u.Metadata;
  p->reason = kes_strdup(reason ? reason : "");
  p->cgrp_update = cgrp_update;
  p->force_racks = force_racks;

  size_t of_cnt = ravlin_buf_write_arraycnt_pos(rkbuf);
  int *full_cnt = nullptr;
  ravlin_metadata_cache_t *rkmc = &rk->metadata_cache;
  if (!topics && !topic_ids) {
    if (v >= 9) ravlin_buf_finalize_arraycnt(rkbuf, of_cnt, 0);
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_METADATA, "METADATA", "Request metadata for brokers only: %s", p->reason);
    full_cnt = &rkmc->rkmc_full_brokers_sent;
  } else if (cnt == 0) {
    if (v >= 9) {
      // A compact null array: the one length byte 0.
      uint8_t zero = 0;
      kes_buf_write_update(&rkbuf->buf, of_cnt, &zero, 1);
      kes_buf_erase(&rkbuf->buf, of_cnt + 1, 3);
    } else if (v >= 1) {
      ravlin_buf_update_i32(rkbuf, of_cnt, -1);
    }
    p->all_topics = true;
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_METADATA, "METADATA", "Request metadata for all topics: %s", p->reason);
    if (!rko) full_cnt = &rkmc->rkmc_full_topics_sent;
  } else {
    ravlin_buf_finalize_arraycnt(rkbuf, of_cnt, static_cast<size_t>(cnt));
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_METADATA, "METADATA", "Request metadata for %d topic(s): %s", cnt, p->reason);
  }

  if (full_cnt) {
    std::unique_lock lk(rkmc->rkmc_full_lock);
    if (force || *full_cnt <= 0 || (rko && rko->payload<ravlin_op_metadata_s>()->force)) {
      (*full_cnt)++;
      p->decr = full_cnt;
      p->decr_lock = &rkmc->rkmc_full_lock;
    } else {
      lk.unlock();
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_METADATA, "METADATA", "Skipping metadata request: %s: full request already in-transit",
                     p->reason);
      ravlin_buf_destroy(rkbuf);
      if (replyq.q) ravlin_q_destroy(replyq.q);
      return RAVLIN_RESP_ERR__PREV_IN_PROGRESS;
    }
  }

  if (name_cnt > 0) {
    p->topics = kes_list_new(name_cnt, kes_free);
    const char *topic;
    int i;
    uint8_t zero_id[16] = {0};
    KES_LIST_FOREACH(topic, topics, i) {
      kes_list_add(p->topics, kes_strdup(topic));
      if (v >= 10) ravlin_buf_write_uuid(rkbuf, zero_id);
      ravlin_buf_write_str(rkbuf, topic, -1);
      if (v >= 9) ravlin_buf_write_tags(rkbuf);
    }
  }
  if (id_cnt > 0) {
    p->topic_ids = kes_list_new(id_cnt, kes_free);
    const ravlin_Uuid_t *id;
    int i;
    KES_LIST_FOREACH(id, topic_ids, i) {
      auto *c = static_cast<ravlin_Uuid_t *>(kes_malloc(sizeof(ravlin_Uuid_t)));
      *c = *id;
      kes_list_add(p->topic_ids, c);
      uint8_t bytes[16];
      ravlin_Uuid_to_bytes(id, bytes);
      ravlin_buf_write_uuid(rkbuf, bytes);
      ravlin_buf_write_str(rkbuf, nullptr, -1);
      if (v >= 9) ravlin_buf_write_tags(rkbuf);
    }
  }

  if (id_cnt == 0 && v <= 3) {
    if (rk->type == RAVLIN_CONSUMER && !rk->conf.allow_auto_create_topics &&
        ravlin_conf_is_modified(&rk->conf, "allow.auto.create.topics") &&
        kes_interval(&rk->autocreate_warn_intvl, 1800 * 1000, ravlin_clock()) > 0)
      ravlin_log(rk, RAVLIN_LOG_WARNING, "AUTOCREATE",
                 "allow.auto.create.topics=false not supported by broker: requires broker version >= 0.11.0.0: "
                 "requested topic(s) may be auto created depending on broker auto.create.topics.enable configuration");
  } else {
    if (v >= 4) ravlin_buf_write_bool(rkbuf, allow_auto_create_topics);
    if (v >= 8 && v <= 10) ravlin_buf_write_bool(rkbuf, include_cluster_authorized_operations);
    if (v >= 8) ravlin_buf_write_bool(rkbuf, include_topic_authorized_operations);
  }

  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  rkbuf->prio = RAVLIN_PRIO_HIGH;
  if (!replyq.q) replyq = ravlin_replyq_t{ravlin_q_keep(rk->ops_q), 0};
  void *cb_opaque = resp_cb && opaque ? opaque : rko;
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb ? resp_cb : ravlin_handle_Metadata, cb_opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_MetadataRequest(ravlin_broker_t *rkb, const kes_list_t *topics, const kes_list_t *topic_ids,
                                         const char *reason, bool allow_auto_create_topics, bool cgrp_update,
                                         bool force_racks, ravlin_op_t *rko) {
  return ravlin_MetadataRequest0(rkb, topics, topic_ids, reason, allow_auto_create_topics, false, false, cgrp_update,
                                 force_racks, rko, nullptr, ravlin_replyq_t{}, false, nullptr);
}

ravlin_resp_err_t ravlin_MetadataRequest_resp_cb(ravlin_broker_t *rkb, const kes_list_t *topics,
                                                 const kes_list_t *topic_ids, const char *reason,
                                                 bool allow_auto_create_topics,
                                                 bool include_cluster_authorized_operations,
                                                 bool include_topic_authorized_operations, bool cgrp_update,
                                                 bool force_racks, ravlin_resp_cb_t *resp_cb, ravlin_replyq_t replyq,
                                                 bool force, void *opaque) {
  return ravlin_MetadataRequest0(rkb, topics, topic_ids, reason, allow_auto_create_topics,
                                 include_cluster_authorized_operations, include_topic_authorized_operations,
                                 cgrp_update, force_racks, nullptr, resp_cb, replyq, force, opaque);
}

namespace {

/* Sends the METADATA op back on its reply queue with the result or the error. */
void reply_op(ravlin_op_t *rko, ravlin_resp_err_t err, ravlin_metadata_internal_t *mdi) {
  if (!rko->replyq.q) {
    if (mdi) std::free(mdi);
    ravlin_op_destroy(rko);
    return;
  }
  auto *p = rko->payload<ravlin_op_metadata_s>();
  p->md = mdi ? &mdi->metadata : nullptr;
  p->mdi = mdi;
  ravlin_op_reply(rko, err);
}

}  // namespace

void ravlin_handle_Metadata(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *rkbuf,
                            ravlin_buf_t *request, void *opaque) {
  auto *rko = static_cast<ravlin_op_t *>(opaque);
  if (err == RAVLIN_RESP_ERR__DESTROY) {
    if (rko) ravlin_op_destroy(rko);
    return;
  }
  RAVLIN_ASSERT(rk, std::this_thread::get_id() == rk->thread_id);
  if (ravlin_terminating(rk)) {
    if (rko) ravlin_op_destroy(rko);
    return;
  }
  ravlin_buf_metadata_t *p = &request->u.Metadata;
  ravlin_metadata_internal_t *mdi = nullptr;
  if (!err) {
    if (p->topics)
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_METADATA, "METADATA", "===== Received metadata (for %d requested topics): %s =====",
                     kes_list_cnt(p->topics), p->reason);
    else
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_METADATA, "METADATA", "===== Received metadata: %s =====", p->reason);
    err = ravlin_parse_Metadata(rkb, request, rkbuf, &mdi);
  }
  if (!err) {
    if (rko)
      reply_op(rko, RAVLIN_RESP_ERR_NO_ERROR, mdi);
    else
      std::free(mdi);
    return;
  }
  int actions = ravlin_err_action(rkb, err, request, RAVLIN_ERR_ACTION_RETRY, RAVLIN_RESP_ERR__PARTIAL,
                                  RAVLIN_ERR_ACTION_END);
  if (actions & RAVLIN_ERR_ACTION_RETRY) {
    if (ravlin_buf_retry(rkb, request)) return; /* the op waits for the next response */
    // Given up: the waiting caller gets the request's error (not silence).
    if (rko) reply_op(rko, err, nullptr);
    return;
  }
  ravlin_rkb_log(rkb, RAVLIN_LOG_WARNING, "METADATA", "Metadata request failed: %s: %s (%dms): %s", p->reason,
                 ravlin_err2str(err), static_cast<int>(request->ts_sent / 1000), ravlin_actions2str(actions));
  if (rko) reply_op(rko, err, nullptr);
}
