// ravlin_dump.cc: the handle's information (name, type, opaque, cluster and
// controller ids), the allocation calls for the application, and the
// human-readable dump of a handle's state: its brokers with their partitions,
// its consumer group, its topics and its metadata cache. The crash report
// dumps without locks, as it may run while any of them is held.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "broker/ravlin_broker.h"
#include "cgrp/ravlin_cgrp_int.h"
#include "core/ravlin_dump.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "metadata/ravlin_metadata.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

extern "C" const char *ravlin_name(const ravlin_t *rk) { return rk->name; }

extern "C" ravlin_type_t ravlin_type(const ravlin_t *rk) { return rk->type; }

extern "C" void *ravlin_opaque(const ravlin_t *rk) { return rk->conf.opaque; }

/* The cluster and controller ids come with metadata, which the metadata code
 * writes under the handle's write lock. The cluster id waits for the
 * metadata cache to change: the reply that brings the id raises that change
 * also when it names no new controller and no broker changes state. The
 * controller id waits for the brokers' state to change, which a new
 * controller raises. */
extern "C" char *ravlin_clusterid(ravlin_t *rk, int timeout_ms) {
  const int64_t abs_timeout = ravlin_timeout_init(timeout_ms);
  for (;;) {
    uint32_t version = ravlin_metadata_cache_change_version(rk);
    {
      std::shared_lock lk(rk->lock);
      if (rk->cluster_id) return kes_strdup(rk->cluster_id);
      if (rk->ts_metadata > 0) return nullptr; /* the cluster reports none */
    }
    if (!ravlin_metadata_cache_wait_change_abs(rk, version, abs_timeout)) return nullptr;
  }
}

extern "C" int32_t ravlin_controllerid(ravlin_t *rk, int timeout_ms) {
  const int64_t abs_timeout = ravlin_timeout_init(timeout_ms);
  for (;;) {
    uint32_t version = ravlin_brokers_get_state_version(rk);
    {
      std::shared_lock lk(rk->lock);
      if (rk->controller_id != -1) return rk->controller_id;
      if (rk->ts_metadata > 0) return -1;
    }
    if (!ravlin_brokers_wait_state_change_abs(rk, version, abs_timeout)) return -1;
  }
}

extern "C" void *ravlin_mem_malloc(ravlin_t *, size_t size) { return kes_malloc(size); }

extern "C" void *ravlin_mem_calloc(ravlin_t *, size_t num, size_t size) { return kes_calloc(num, size); }

extern "C" void ravlin_mem_free(ravlin_t *, void *ptr) { std::free(ptr); }

namespace {

const char *name_or_none(ravlin_broker_t *rkb) { return rkb ? ravlin_broker_name(rkb) : "none"; }

}  // namespace

void ravlin_toppar_dump(FILE *fp, const char *indent, ravlin_toppar_t *rktp) {
  std::fprintf(fp, "%s%.*s [%" PRId32 "] broker %s, leader_id %s\n", indent,
               static_cast<int>(rktp->rktp_rkt->rkt_topic->len), rktp->rktp_rkt->rkt_topic->str,
               rktp->rktp_partition, name_or_none(rktp->rktp_broker), name_or_none(rktp->rktp_leader));
  std::fprintf(fp, "%s refcnt %i\n", indent, rktp->rktp_refcnt.load());
  std::fprintf(fp, "%s msgq:      %i messages\n", indent, ravlin_msgq_len(&rktp->rktp_msgq));
  std::fprintf(fp, "%s xmit_msgq: %i messages\n", indent, ravlin_msgq_len(&rktp->rktp_xmit_msgq));
  std::fprintf(fp, "%s total:     %" PRIu64 " messages, %" PRIu64 " bytes\n", indent, rktp->rktp_c.tx_msgs.load(),
               rktp->rktp_c.tx_msg_bytes.load());
}

void ravlin_broker_dump(FILE *fp, ravlin_broker_t *rkb, bool locks) {
  std::unique_lock lk(rkb->lock, std::defer_lock);
  if (locks) lk.lock();
  double secs = rkb->ts_state ? static_cast<double>(ravlin_clock() - rkb->ts_state) / 1e6 : 0.0;
  std::fprintf(fp, " ravlin_broker_t %p: %s NodeId %" PRId32 " in state %s (for %.3fs)\n", static_cast<void *>(rkb),
               rkb->name, rkb->nodeid, ravlin_broker_state_names[rkb->state], secs);
  std::fprintf(fp, "  refcnt %i\n", rkb->refcnt.load());
  std::fprintf(fp, "  outbuf_cnt: %i waitresp_cnt: %i\n", ravlin_bufq_cnt(&rkb->outbufs),
               ravlin_bufq_cnt(&rkb->waitresps));
  std::fprintf(fp, "  %" PRIu64 " messages sent, %" PRIu64 " bytes, %" PRIu64 " errors, %" PRIu64 " timeouts\n",
               rkb->c.tx.load(), rkb->c.tx_bytes.load(), rkb->c.tx_err.load(), rkb->c.req_timeouts.load());
  std::fprintf(fp, "  %" PRIu64 " messages received, %" PRIu64 " bytes, %" PRIu64 " errors\n", rkb->c.rx.load(),
               rkb->c.rx_bytes.load(), rkb->c.rx_err.load());
  std::fprintf(fp, "  %" PRIu64 " messageset transmissions were retried\n", rkb->c.tx_retries.load());
  std::fprintf(fp, "  %i toppars:\n", rkb->toppar_cnt);
  for (ravlin_toppar_t *rktp = rkb->toppars_head; rktp; rktp = rktp->rktp_rkblink_next)
    ravlin_toppar_dump(fp, "   ", rktp);
}

namespace {

/* The group's lines; its state belongs to the main thread. */
char *cgrp_dump(ravlin_cgrp_t *rkcg, bool locks) {
  char *text = nullptr;
  size_t size = 0;
  FILE *fp = open_memstream(&text, &size);
  if (!fp) return nullptr;
  std::fprintf(fp, "  %.*s in state %s, flags 0x%x\n", static_cast<int>(rkcg->rkcg_group_id->len),
               rkcg->rkcg_group_id->str, ravlin_cgrp_state_names[rkcg->rkcg_state], rkcg->rkcg_flags);
  std::fprintf(fp, "   coord_id %" PRId32 ", broker %s\n", rkcg->rkcg_coord_id,
               rkcg->rkcg_curr_coord ? ravlin_broker_name(rkcg->rkcg_curr_coord) : "(none)");
  std::fprintf(fp, "  toppars:\n");
  ravlin_toppar_t *rktp;
  int i;
  KES_LIST_FOREACH(rktp, &rkcg->rkcg_toppars, i) {
    std::unique_lock plk(rktp->rktp_lock, std::defer_lock);
    if (locks) plk.lock();
    std::fprintf(fp, "   %.*s [%" PRId32 "] in state %s\n", static_cast<int>(rktp->rktp_rkt->rkt_topic->len),
                 rktp->rktp_rkt->rkt_topic->str, rktp->rktp_partition, ravlin_fetch_states[rktp->rktp_fetch_state]);
  }
  std::fclose(fp);
  return text;
}

ravlin_op_res_t cgrp_dump_serve(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko, ravlin_q_cb_type_t, void *) {
  rko->payload<ravlin_op_name_s>()->str = rk->cgrp ? cgrp_dump(rk->cgrp, true) : nullptr;
  ravlin_op_reply(rko, RAVLIN_RESP_ERR_NO_ERROR);
  return RAVLIN_OP_RES_KEEP;
}

/* Off the main thread the group's lines are written there, before the
 * handle's lock is taken: the main thread may be waiting for that lock. */
char *cgrp_dump_text(ravlin_t *rk, bool locks) {
  if (!rk->cgrp) return nullptr;
  if (!locks || std::this_thread::get_id() == rk->thread_id) return cgrp_dump(rk->cgrp, locks);
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_NAME);
  rko->serve_cb = cgrp_dump_serve;
  ravlin_op_t *reply = ravlin_op_req(rk->ops_q, rko, -1);
  if (!reply) return nullptr;
  char *text = reply->payload<ravlin_op_name_s>()->str;
  reply->payload<ravlin_op_name_s>()->str = nullptr;
  ravlin_op_destroy(reply);
  return text;
}

}  // namespace

void ravlin_dump0(FILE *fp, ravlin_t *rk, bool locks) {
  char *group = cgrp_dump_text(rk, locks);
  unsigned int msg_cnt = 0;
  uint64_t msg_size = 0;
  if (rk->type == RAVLIN_PRODUCER) {
    msg_cnt = rk->curr_msgs.cnt.load();
    msg_size = rk->curr_msgs.size.load();
  }
  std::shared_lock lk(rk->lock, std::defer_lock);
  if (locks) lk.lock();
  std::fprintf(fp, "ravlin_t %p: %s\n", static_cast<void *>(rk), rk->name);
  std::fprintf(fp, " producer.msg_cnt %u (%zu bytes)\n", msg_cnt, static_cast<size_t>(msg_size));
  std::fprintf(fp, " rk_rep reply queue: %i ops\n", rk->rep_q ? ravlin_q_len(rk->rep_q) : 0);

  std::fprintf(fp, " brokers:\n");
  {
    std::unique_lock ilk(rk->internal_broker_lock, std::defer_lock);
    if (locks) ilk.lock();
    if (rk->internal_broker) ravlin_broker_dump(fp, rk->internal_broker, locks);
  }
  for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next) ravlin_broker_dump(fp, rkb, locks);

  std::fprintf(fp, " cgrp:\n");
  if (group) std::fputs(group, fp);
  std::free(group);

  std::fprintf(fp, " topics:\n");
  for (ravlin_topic_t *rkt = rk->topics_head; rkt; rkt = rkt->rkt_next) {
    std::shared_lock tlk(rkt->rkt_lock, std::defer_lock);
    if (locks) tlk.lock();
    std::fprintf(fp, "  %.*s with %" PRId32 " partitions, state %s, refcnt %i\n",
                 static_cast<int>(rkt->rkt_topic->len), rkt->rkt_topic->str, rkt->rkt_partition_cnt,
                 ravlin_topic_state_names[rkt->rkt_state], rkt->rkt_refcnt.load());
    if (rkt->rkt_ua) ravlin_toppar_dump(fp, "   ", rkt->rkt_ua);
    if (rkt->rkt_desp.cnt > 0) {
      std::fprintf(fp, "   desired partitions:");
      ravlin_toppar_t *rktp;
      int i;
      KES_LIST_FOREACH(rktp, &rkt->rkt_desp, i) std::fprintf(fp, " %" PRId32, rktp->rktp_partition);
      std::fprintf(fp, "\n");
    }
  }
  std::fprintf(fp, "\n");
  ravlin_metadata_cache_dump(fp, rk);
}

extern "C" void ravlin_dump(FILE *fp, ravlin_t *rk) {
  if (rk) ravlin_dump0(fp, rk, true);
}
