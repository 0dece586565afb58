// Offset management of a consumer's partitions: the offset reset that
// follows auto.offset.reset, the stored and application positions, the
// per-partition offset store (start, stop, end) with the simple consumer's
// commits through the offset file, and the validation of a position's
// leader epoch through OffsetForLeaderEpoch.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "broker/ravlin_broker.h"
#include "cgrp/ravlin_cgrp_int.h"
#include "consumer/ravlin_fetcher.h"
#include "core/ravlin_error.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "msg/ravlin_msg.h"
#include "proto/ravlin_request.h"
#include "topic/ravlin_offset.h"
#include "topic/ravlin_partition_list.h"
#include "topic/ravlin_topic.h"

namespace {

// These values match the positions in the names table of ravlin_offset_store_init, where 0 is
// "none".
constexpr int kMethodFile = 1;
constexpr int kMethodBroker = 2;

// Reset and validation use this to choose between running at once and posting themselves to the
// partition's op queue.
bool on_main_thread(ravlin_t *rk) { return std::this_thread::get_id() == rk->thread_id; }

const char *tname(const ravlin_toppar_t *rktp) { return ravlin_toppar_topic_name(rktp); }

/* Payload of a posted offset reset or validation. */
struct posted_s {
  ravlin_fetch_pos_t pos;
  int32_t broker_id;
  // Heap copy owned by the op; the op's callback frees it whether or not the work is carried out.
  char *reason;
};
// The struct is written straight into the op's payload storage, so a larger one would overrun it.
static_assert(sizeof(posted_s) <= sizeof(ravlin_op_generic_s), "fits the op's payload");

// Runs a reset posted from another thread. With no queue or with a destroy error the reset is
// skipped, but the reason is still freed.
ravlin_op_res_t offset_reset_op_cb(ravlin_t *, ravlin_q_t *rkq, ravlin_op_t *rko) {
  auto *p = rko->payload<posted_s>();
  ravlin_toppar_t *rktp = rko->rktp;
  if (rkq && rko->err != RAVLIN_RESP_ERR__DESTROY) {
    std::lock_guard lk(rktp->rktp_lock);
    // The reason is already formatted text, so it goes through "%s"; any percent sign in it must
    // not be read as a conversion.
    ravlin_offset_reset(rktp, p->broker_id, p->pos, rko->err, "%s", p->reason);
  }
  std::free(p->reason);
  p->reason = nullptr;
  return RAVLIN_OP_RES_HANDLED;
}

// Only the reason is used from the payload. Validation works on the partition's validation
// position at the time this runs, not on the one copied when it was posted.
ravlin_op_res_t offset_validate_op_cb(ravlin_t *, ravlin_q_t *rkq, ravlin_op_t *rko) {
  auto *p = rko->payload<posted_s>();
  if (rkq && rko->err != RAVLIN_RESP_ERR__DESTROY) {
    std::lock_guard lk(rko->rktp->rktp_lock);
    ravlin_offset_validate(rko->rktp, "%s", p->reason);
  }
  std::free(p->reason);
  p->reason = nullptr;
  return RAVLIN_OP_RES_HANDLED;
}

// Queues a reset or validation on the partition's own op queue. Both use the same op type; the
// callback tells them apart. The queue has to be served on the main thread, or the called function
// would only post itself again.
void post(ravlin_toppar_t *rktp, ravlin_op_cb_t *cb, ravlin_resp_err_t err, int32_t broker_id, ravlin_fetch_pos_t pos,
          const char *reason) {
  ravlin_op_t *rko = ravlin_op_new_cb(rktp->rktp_rkt->rkt_rk, RAVLIN_OP_OFFSET_RESET, cb);
  rko->err = err;
  // The reference keeps the partition alive while the op waits in the queue.
  rko->rktp = ravlin_toppar_keep(rktp);
  auto *p = rko->payload<posted_s>();
  p->pos = pos;
  p->broker_id = broker_id;
  p->reason = kes_strdup(reason);
  ravlin_q_enq(rktp->rktp_ops, rko);
}

}  // namespace

// Simple consumers commit from the partition itself: for them the store starts a commit timer,
// commits on stop, and accepts offsets for partitions that are not assigned.
bool ravlin_is_simple_consumer(ravlin_t *rk) { return rk->simple_cnt.load() > 0; }

/* ------------------------------------------------------------------------ */
/* Offset reset */

void ravlin_offset_reset(ravlin_toppar_t *rktp, int32_t broker_id, ravlin_fetch_pos_t err_pos, ravlin_resp_err_t err,
                         const char *fmt, ...) {
  // Chooses a new start position and acts on it in one of three ways: an error to the application,
  // an immediate jump to a cached start offset, or a query to a broker. The op callback and the
  // validation handler call it with rktp_lock held.
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  char reason[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(reason, sizeof reason, fmt, ap);
  va_end(ap);
  // The format arguments are only valid during this call, so the text is built before posting.
  if (!on_main_thread(rk)) {
    post(rktp, offset_reset_op_cb, err, broker_id, err_pos, reason);
    return;
  }
  ravlin_fetch_pos_t pos = err_pos;
  // The configured policy replaces the offset on an error or when no offset is given. Without an
  // error a given offset is kept, which is how ravlin_offset_store_init asks for
  // RAVLIN_OFFSET_STORED.
  if (err || err_pos.offset == RAVLIN_OFFSET_INVALID) pos.offset = rktp->rktp_rkt->rkt_conf.auto_offset_reset;
  // The epoch belonged to the old position and says nothing about the new one.
  pos.leader_epoch = -1;
  const char *extra = "";
  // The policy names no place to go, so the application gets the error and fetching stops until
  // something else sets a position.
  if (pos.offset == RAVLIN_OFFSET_INVALID) {
    if (broker_id != -1)
      ravlin_consumer_err(rktp->rktp_fetchq, broker_id, RAVLIN_RESP_ERR__AUTO_OFFSET_RESET, 0, nullptr, rktp,
                          err_pos.offset, "%s: %s (broker %" PRId32 ")", reason, ravlin_err2str(err), broker_id);
    else
      ravlin_consumer_err(rktp->rktp_fetchq, broker_id, RAVLIN_RESP_ERR__AUTO_OFFSET_RESET, 0, nullptr, rktp,
                          err_pos.offset, "%s: %s", reason, ravlin_err2str(err));
    ravlin_toppar_set_fetch_state(rktp, RAVLIN_TOPPAR_FETCH_NONE);
  } else if (pos.offset == RAVLIN_OFFSET_BEGINNING && rktp->rktp_lo_offset >= 0) {
    pos.offset = rktp->rktp_lo_offset;
    extra = "cached BEGINNING offset ";
    ravlin_toppar_next_offset_handle(rktp, pos);
  } else {
    // Kept in the partition so that the timer callback can repeat the same query later.
    rktp->rktp_query_pos = pos;
    ravlin_toppar_set_fetch_state(rktp, RAVLIN_TOPPAR_FETCH_OFFSET_QUERY);
  }
  // Only a real failure that still leads to a new position is a warning. Having no committed
  // offset is normal, and the invalid case has already raised a consumer error.
  if (err && err != RAVLIN_RESP_ERR__NO_OFFSET && pos.offset != RAVLIN_OFFSET_INVALID)
    ravlin_log(rk, RAVLIN_LOG_WARNING, "OFFSET", "%s [%" PRId32 "]: offset reset (at %s, broker %" PRId32 ") to %s%s: %s: %s",
               tname(rktp), rktp->rktp_partition, ravlin_fetch_pos2str(err_pos), broker_id, extra,
               ravlin_fetch_pos2str(pos), reason, ravlin_err2str(err));
  else
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSET", "%s [%" PRId32 "]: offset reset (at %s, broker %" PRId32 ") to %s%s: %s: %s",
               tname(rktp), rktp->rktp_partition, ravlin_fetch_pos2str(err_pos), broker_id, extra,
               ravlin_fetch_pos2str(pos), reason, ravlin_err2str(err));
  // A failure backs the query off; no committed offset yet (a new group's
  // partitions) is no failure, and its query goes out at once.
  if (rktp->rktp_fetch_state == RAVLIN_TOPPAR_FETCH_OFFSET_QUERY)
    ravlin_toppar_offset_request(rktp, rktp->rktp_query_pos, err && err != RAVLIN_RESP_ERR__NO_OFFSET ? 100 : 0);
}

// Repeats the query saved in rktp_query_pos, this time without a delay because the timer has
// already provided it.
void ravlin_offset_query_tmr_cb(ravlin_timers_t *, void *arg) {
  auto *rktp = static_cast<ravlin_toppar_t *>(arg);
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  std::lock_guard lk(rktp->rktp_lock);
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSET", "Topic %s [%" PRId32 "]: timed offset query for %s in state %s", tname(rktp),
             rktp->rktp_partition, ravlin_offset2str(rktp->rktp_query_pos.offset),
             ravlin_fetch_states[rktp->rktp_fetch_state]);
  ravlin_toppar_offset_request(rktp, rktp->rktp_query_pos, 0);
}

/* ------------------------------------------------------------------------ */
/* Stored and application positions */

ravlin_resp_err_t ravlin_offset_store_position(ravlin_toppar_t *rktp, ravlin_fetch_pos_t pos, const void *metadata,
                                               size_t metadata_size, bool force, bool do_lock) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  std::unique_lock lk(rktp->rktp_lock, std::defer_lock);
  if (do_lock) lk.lock();
  // Blocks an application from storing for a partition it no longer has: offset 42 on an
  // unassigned partition gives RAVLIN_RESP_ERR__STATE and leaves the old position and metadata in
  // place. Negative offsets, simple consumers and forced calls pass.
  if (!force && pos.offset >= 0 && !(rktp->rktp_flags & RAVLIN_TOPPAR_F_ASSIGNED) && !ravlin_is_simple_consumer(rk))
    return RAVLIN_RESP_ERR__STATE;
  std::free(rktp->rktp_stored_metadata);
  rktp->rktp_stored_metadata = nullptr;
  // Pointer and size are cleared together, because offset_broker_commit looks only at the size
  // before it copies from the pointer.
  rktp->rktp_stored_metadata_size = 0;
  rktp->rktp_stored_pos = pos;
  if (metadata && metadata_size) {
    rktp->rktp_stored_metadata = kes_malloc(metadata_size);
    std::memcpy(rktp->rktp_stored_metadata, metadata, metadata_size);
    rktp->rktp_stored_metadata_size = metadata_size;
  }
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Both positions change under one lock, so no other holder sees one without the other. The
// automatic store is forced past the assignment check, and it drops metadata stored earlier.
void ravlin_update_app_pos(ravlin_t *rk, ravlin_toppar_t *rktp, int64_t offset, int32_t leader_epoch, bool do_lock) {
  std::unique_lock lk(rktp->rktp_lock, std::defer_lock);
  if (do_lock) lk.lock();
  ravlin_fetch_pos_t pos = ravlin_fetch_pos_make(offset, leader_epoch, false);
  rktp->rktp_app_pos = pos;
  if (rk->conf.enable_auto_offset_store) ravlin_offset_store_position(rktp, pos, nullptr, 0, true, false);
}

void ravlin_fetch_op_app_prepare(ravlin_t *rk, ravlin_op_t *rko) {
  if (rko->err || !rko->rktp) return;
  ravlin_msg_t *rkm = &rko->payload<ravlin_op_fetch_s>()->rkm;
  // Positions name the next message to consume, so handing over offset 41 records 42. Ops with an
  // error or without a partition carry no position and were skipped above.
  ravlin_update_app_pos(rk, rko->rktp, rkm->rkm_rkmessage.offset + 1, rkm->rkm_u.consumer.leader_epoch, true);
}

/* ------------------------------------------------------------------------ */
/* The per-partition offset store */

ravlin_resp_err_t ravlin_commit0(ravlin_t *rk, const ravlin_topic_partition_list_t *offsets, ravlin_toppar_t *rktp,
                                 ravlin_replyq_t replyq,
                                 void (*cb)(ravlin_t *rk, ravlin_resp_err_t err,
                                            ravlin_topic_partition_list_t *offsets, void *opaque),
                                 void *opaque, const char *reason) {
  if (!rk->cgrp) return RAVLIN_RESP_ERR__UNKNOWN_GROUP;
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_OFFSET_COMMIT);
  auto *p = rko->payload<ravlin_op_cgrp_s>();
  p->reason = kes_strdup(reason);
  p->commit_cb = cb;
  p->opaque = opaque;
  // The op gets its own copy, so the caller may destroy its list as soon as this returns.
  if (offsets) p->partitions = ravlin_topic_partition_list_copy(offsets);
  if (rktp) rko->rktp = ravlin_toppar_keep(rktp);
  rko->replyq = replyq;
  ravlin_q_enq(rk->cgrp->rkcg_ops, rko);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

namespace {

/* The result of a partition's own commit, served from its op queue. */
void offset_broker_commit_cb(ravlin_t *rk, ravlin_resp_err_t err, ravlin_topic_partition_list_t *offsets, void *) {
  if (!offsets || offsets->cnt == 0) {
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSETCOMMIT", "No offsets to commit (commit_cb)");
    return;
  }
  // The list built by offset_broker_commit holds exactly one partition, so only the first element
  // matters.
  ravlin_topic_partition_t *e = &offsets->elems[0];
  // The partition is looked up by name because it may be gone by the time the result arrives. The
  // lookup yields a reference, released at the end.
  ravlin_toppar_t *rktp = ravlin_toppar_get2(rk, e->topic, e->partition, false, false);
  if (!rktp) {
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSETCOMMIT",
               "No local partition found for %s [%" PRId32 "] while parsing OffsetCommit response (offset %" PRId64
               ", error \"%s\")",
               e->topic, e->partition, e->offset, ravlin_err2str(err ? err : e->err));
    return;
  }
  // A request can succeed as a whole while the partition in it fails, so the element's own error
  // counts when there is no general one.
  if (!err) err = e->err;
  ravlin_toppar_offset_commit_result(rktp, err, offsets);
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSET", "%s [%" PRId32 "]: offset %" PRId64 " %scommitted: %s", e->topic,
             e->partition, e->offset, err ? "not " : "", ravlin_err2str(err));
  {
    std::lock_guard lk(rktp->rktp_lock);
    // Clears the in-flight mark. After a failed commit of 50, a mark left at 50 would make
    // ravlin_offset_commit answer that a commit is still in progress and never retry.
    rktp->rktp_committing_pos.offset = 0;
    // Finishes a stop that ravlin_offset_store_stop left open while it waited for this result.
    if (rktp->rktp_flags & RAVLIN_TOPPAR_F_OFFSET_STORE_STOPPING) ravlin_offset_store_term(rktp, err);
  }
  ravlin_toppar_destroy(rktp);
}

/* Partition locked. */
ravlin_resp_err_t offset_broker_commit(ravlin_toppar_t *rktp, const char *reason) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  if (!rk->cgrp) return RAVLIN_RESP_ERR__UNKNOWN_GROUP;
  // Marks this position as in flight, so that ravlin_offset_commit does not send it a second time.
  rktp->rktp_committing_pos = rktp->rktp_stored_pos;
  ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_t *e = ravlin_topic_partition_list_add(offsets, tname(rktp), rktp->rktp_partition);
  e->offset = rktp->rktp_committing_pos.offset;
  ravlin_topic_partition_set_leader_epoch(e, rktp->rktp_committing_pos.leader_epoch);
  if (rktp->rktp_stored_metadata_size) {
    // The list gets its own copy, since a new store may free the partition's metadata at once.
    e->metadata = kes_malloc(rktp->rktp_stored_metadata_size);
    std::memcpy(e->metadata, rktp->rktp_stored_metadata, rktp->rktp_stored_metadata_size);
    e->metadata_size = rktp->rktp_stored_metadata_size;
  }
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSETCMT", "%.*s [%" PRId32 "]: committing %s: %s",
             static_cast<int>(rktp->rktp_rkt->rkt_topic->len), tname(rktp), rktp->rktp_partition,
             ravlin_fetch_pos2str(rktp->rktp_committing_pos), reason);
  // The reply goes to the partition's op queue, with a queue reference of its own for as long as
  // the commit is pending.
  ravlin_commit0(rk, offsets, rktp, ravlin_replyq_t{ravlin_q_keep(rktp->rktp_ops), 0}, offset_broker_commit_cb,
                 nullptr, reason);
  ravlin_topic_partition_list_destroy(offsets);
  return RAVLIN_RESP_ERR__IN_PROGRESS;
}

}  // namespace

// Commits only when the stored position is ahead. The file method finishes before returning, while
// the broker method returns RAVLIN_RESP_ERR__IN_PROGRESS and reports through
// offset_broker_commit_cb.
ravlin_resp_err_t ravlin_offset_commit(ravlin_toppar_t *rktp, const char *reason) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSET", "%s [%" PRId32 "]: commit: stored %s > committed %s?", tname(rktp),
             rktp->rktp_partition, ravlin_fetch_pos2str(rktp->rktp_stored_pos),
             ravlin_fetch_pos2str(rktp->rktp_committed_pos));
  if (ravlin_fetch_pos_cmp(&rktp->rktp_stored_pos, &rktp->rktp_committed_pos) <= 0) return RAVLIN_RESP_ERR_NO_ERROR;
  // With the same epoch throughout, stored 120 and committed 100, an in-flight 120 stops here,
  // while an in-flight 110 lets 120 go out. The check above has already handled having nothing
  // new.
  if (ravlin_fetch_pos_cmp(&rktp->rktp_stored_pos, &rktp->rktp_committing_pos) <= 0)
    return RAVLIN_RESP_ERR__PREV_IN_PROGRESS;
  switch (rktp->rktp_rkt->rkt_conf.offset_store_method) {
    case kMethodFile:
      return ravlin_offset_file_commit(rktp);
    case kMethodBroker:
      return offset_broker_commit(rktp, reason);
    default:
      return RAVLIN_RESP_ERR__INVALID_ARG;
  }
}

namespace {

void auto_commit_tmr_cb(ravlin_timers_t *, void *arg) {
  auto *rktp = static_cast<ravlin_toppar_t *>(arg);
  std::lock_guard lk(rktp->rktp_lock);
  // The result can be dropped: a position that failed to commit stays ahead of the committed one,
  // so a later tick picks it up again.
  ravlin_offset_commit(rktp, "auto commit timer");
}

}  // namespace

// Prepares the store for a starting partition and sets RAVLIN_TOPPAR_F_OFFSET_STORE, which stop
// and term check before they touch store state.
void ravlin_offset_store_init(ravlin_toppar_t *rktp) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  int method = rktp->rktp_rkt->rkt_conf.offset_store_method;
  static const char *names[] = {"none", "file", "broker"};
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSET", "%s [%" PRId32 "]: using offset store method: %s", tname(rktp),
             rktp->rktp_partition, method >= 0 && method <= 2 ? names[method] : "?");
  // Whatever an earlier run committed must not hold back the first commit of this one.
  rktp->rktp_committed_pos.offset = RAVLIN_OFFSET_INVALID;
  int intvl = rktp->rktp_rkt->rkt_conf.auto_commit_interval_ms;
  if (ravlin_is_simple_consumer(rk) && intvl > 0)
    ravlin_timer_start(&rk->timers, &rktp->rktp_offset_commit_tmr, static_cast<int64_t>(intvl) * 1000,
                       auto_commit_tmr_cb, rktp);
  switch (method) {
    case kMethodFile:
      ravlin_offset_file_init(rktp);
      break;
    case kMethodBroker:
      if (ravlin_is_simple_consumer(rk))
        ravlin_offset_reset(rktp, -1, ravlin_fetch_pos_make(RAVLIN_OFFSET_STORED, -1, false), RAVLIN_RESP_ERR_NO_ERROR,
                            "query broker for offsets");
      break;
    case 0:
      break;
    default:
      // An unknown method leaves the flag unset, so stop has no store to commit.
      return;
  }
  rktp->rktp_flags |= RAVLIN_TOPPAR_F_OFFSET_STORE;
}

// Ends the store, committing first for a simple consumer. RAVLIN_RESP_ERR__IN_PROGRESS means that
// termination follows when the commit result arrives. Otherwise termination has already run and
// the return value is no error; a commit failure is handed to ravlin_toppar_fetch_stopped instead.
ravlin_resp_err_t ravlin_offset_store_stop(ravlin_toppar_t *rktp) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
  if (rktp->rktp_flags & RAVLIN_TOPPAR_F_OFFSET_STORE) {
    // Set before the commit, because the commit callback relies on it to know that it must
    // terminate the store.
    rktp->rktp_flags |= RAVLIN_TOPPAR_F_OFFSET_STORE_STOPPING;
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSET", "%s [%" PRId32 "]: stopping offset store (stored %s, committed %s, EOF offset %" PRId64 ")",
               tname(rktp), rktp->rktp_partition, ravlin_fetch_pos2str(rktp->rktp_stored_pos),
               ravlin_fetch_pos2str(rktp->rktp_committed_pos), rktp->rktp_offsets_fin.eof_offset);
    // If the end of the partition was reached but nothing was stored, the end becomes the
    // position: an EOF offset of 500 stores 500, so a restart need not fall back to the reset
    // policy.
    if (rk->conf.enable_auto_offset_store && rktp->rktp_stored_pos.offset == RAVLIN_OFFSET_INVALID &&
        rktp->rktp_offsets_fin.eof_offset > 0)
      ravlin_offset_store_position(
          rktp, ravlin_fetch_pos_make(rktp->rktp_offsets_fin.eof_offset, rktp->rktp_leader_epoch, false), nullptr, 0,
          true, false);
    if (ravlin_is_simple_consumer(rk) &&
        ravlin_fetch_pos_cmp(&rktp->rktp_stored_pos, &rktp->rktp_committed_pos) > 0) {
      err = ravlin_offset_commit(rktp, "offset store stop");
      if (err == RAVLIN_RESP_ERR__IN_PROGRESS) return err;
      // A client without group.id has no group to commit to: its stop is no failure.
      if (err == RAVLIN_RESP_ERR__UNKNOWN_GROUP) err = RAVLIN_RESP_ERR_NO_ERROR;
    }
  }
  ravlin_offset_store_term(rktp, err);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Reached directly from stop or later from the commit callback. The file is released only while
// the store flag is still set, so a second call does not release it again. Reporting that fetching
// has stopped comes last, after the store's state is gone.
void ravlin_offset_store_term(ravlin_toppar_t *rktp, ravlin_resp_err_t err) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "STORETERM", "%s [%" PRId32 "]: offset store terminating", tname(rktp),
             rktp->rktp_partition);
  rktp->rktp_flags &= ~RAVLIN_TOPPAR_F_OFFSET_STORE_STOPPING;
  ravlin_timer_stop(&rk->timers, &rktp->rktp_offset_commit_tmr, true);
  if ((rktp->rktp_flags & RAVLIN_TOPPAR_F_OFFSET_STORE) && rktp->rktp_rkt->rkt_conf.offset_store_method == kMethodFile)
    ravlin_offset_file_term(rktp);
  rktp->rktp_flags &= ~RAVLIN_TOPPAR_F_OFFSET_STORE;
  ravlin_toppar_fetch_stopped(rktp, err);
}

/* ------------------------------------------------------------------------ */
/* Public store calls */

extern "C" ravlin_resp_err_t ravlin_offset_store(ravlin_topic_t *app_rkt, int32_t partition, int64_t offset) {
  ravlin_topic_t *rkt = ravlin_topic_proper(app_rkt);
  ravlin_toppar_t *rktp;
  {
    std::shared_lock lk(rkt->rkt_lock);
    rktp = ravlin_toppar_get0(rkt, partition, false);
    // The lookup can return a partition other than the one asked for, whose position must not be
    // changed.
    if (rktp && rktp->rktp_partition != partition) {
      ravlin_toppar_destroy(rktp);
      rktp = nullptr;
    }
  }
  if (!rktp) return RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
  ravlin_resp_err_t err =
      ravlin_offset_store_position(rktp, ravlin_fetch_pos_make(offset + 1, -1, false), nullptr, 0, false, true);
  ravlin_toppar_destroy(rktp);
  return err;
}

// Takes the offsets as they are, without adding one, unlike ravlin_offset_store. Each element gets
// its own result in err, and the list needs checking even when the call succeeds.
extern "C" ravlin_resp_err_t ravlin_offsets_store(ravlin_t *rk, ravlin_topic_partition_list_t *offsets) {
  // With automatic storing on, each message handed out would overwrite what is stored here.
  if (rk->conf.enable_auto_offset_store) return RAVLIN_RESP_ERR__INVALID_ARG;
  int ok_cnt = 0;
  ravlin_resp_err_t last_err = RAVLIN_RESP_ERR_NO_ERROR;
  for (int i = 0; i < offsets->cnt; i++) {
    ravlin_topic_partition_t *e = &offsets->elems[i];
    ravlin_toppar_t *rktp = ravlin_toppar_find(rk, e->topic, e->partition);
    if (!rktp) {
      e->err = last_err = RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
      continue;
    }
    e->err = ravlin_offset_store_position(
        rktp, ravlin_fetch_pos_make(e->offset, ravlin_topic_partition_get_leader_epoch(e), false), e->metadata,
        e->metadata_size, false, true);
    if (e->err)
      last_err = e->err;
    else
      ok_cnt++;
    ravlin_toppar_destroy(rktp);
  }
  // One stored element is enough for success: with two of three partitions unknown the call
  // returns no error, and with all three failing it returns the last failure. An empty list
  // succeeds.
  return offsets->cnt == 0 || ok_cnt > 0 ? RAVLIN_RESP_ERR_NO_ERROR : last_err;
}

// Returns null on success, otherwise an error object. The message must come from a fetch op,
// because that op supplies the partition and the leader epoch that the message itself lacks.
extern "C" ravlin_error_t *ravlin_offset_store_message(ravlin_message_t *rkmessage) {
  if (rkmessage->err)
    return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "Message object must not have an error set");
  auto *rko = static_cast<ravlin_op_t *>(rkmessage->_private);
  // The type also carries flag bits, so they are masked off before the comparison.
  if (!rko || (rko->type & RAVLIN_OP_TYPE_MASK) != RAVLIN_OP_FETCH || !rko->rktp)
    return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "Invalid message object, not a consumed message");
  const ravlin_msg_t *rkm = &rko->payload<ravlin_op_fetch_s>()->rkm;
  ravlin_resp_err_t err = ravlin_offset_store_position(
      rko->rktp, ravlin_fetch_pos_make(rkmessage->offset + 1, rkm->rkm_u.consumer.leader_epoch, false), nullptr, 0,
      false, true);
  if (err == RAVLIN_RESP_ERR__STATE) return ravlin_error_new(err, "Partition is not assigned");
  return err ? ravlin_error_new(err, "%s", ravlin_err2str(err)) : nullptr;
}

extern "C" ravlin_resp_err_t ravlin_commit_message(ravlin_t *rk, const ravlin_message_t *rkmessage, int async) {
  if (rkmessage->err) return RAVLIN_RESP_ERR__INVALID_ARG;
  ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(1);
  // The committed offset is the next one to consume, so a message at 41 commits 42.
  ravlin_topic_partition_list_add(offsets, ravlin_topic_name(rkmessage->rkt), rkmessage->partition)->offset =
      rkmessage->offset + 1;
  ravlin_resp_err_t err = ravlin_commit(rk, offsets, async);
  ravlin_topic_partition_list_destroy(offsets);
  return err;
}

/* ------------------------------------------------------------------------ */
/* Offset validation */

namespace {

void validate_tmr_cb(ravlin_timers_t *, void *arg) {
  auto *rktp = static_cast<ravlin_toppar_t *>(arg);
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  std::lock_guard lk(rktp->rktp_lock);
  // The state may have changed while the timer ran, for example through a seek; only a partition
  // still waiting for validation needs the retry.
  if (rktp->rktp_fetch_state == RAVLIN_TOPPAR_FETCH_VALIDATE_EPOCH_WAIT)
    ravlin_offset_validate(rktp, "retrying offset validation");
  else
    ravlin_dbg(rk, RAVLIN_DBG_FETCH, "VALIDATE", "%.*s [%" PRId32 "]: skipping offset validation retry in fetch state %s",
               static_cast<int>(rktp->rktp_rkt->rkt_topic->len), tname(rktp), rktp->rktp_partition,
               ravlin_fetch_states[rktp->rktp_fetch_state]);
}

// Takes the broker's answer and either resumes fetching, retries, resets or seeks. It owns the
// partition reference taken when the request was sent, so each way out has to release it.
void handle_OffsetForLeaderEpoch(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *reply,
                                 ravlin_buf_t *request, void *opaque) {
  auto *rktp = static_cast<ravlin_toppar_t *>(opaque);
  {
    std::lock_guard lk(rktp->rktp_lock);
    // Cleared before anything else, whatever the outcome; a flag left set would make
    // ravlin_offset_validate skip each later attempt as already ongoing.
    rktp->rktp_flags &= ~RAVLIN_TOPPAR_F_VALIDATING;
  }
  if (err == RAVLIN_RESP_ERR__DESTROY) {
    ravlin_toppar_destroy(rktp);
    return;
  }
  ravlin_topic_partition_list_t *parts = nullptr;
  err = ravlin_handle_OffsetForLeaderEpoch(rk, rkb, err, reply, request, &parts);
  std::unique_lock lk(rktp->rktp_lock);
  const int tlen = static_cast<int>(rktp->rktp_rkt->rkt_topic->len);
  // The partition was free to move on while the request was out. An answer for a position it no
  // longer waits on is dropped, with neither a retry nor a state change.
  if (rktp->rktp_fetch_state != RAVLIN_TOPPAR_FETCH_VALIDATE_EPOCH_WAIT)
    err = RAVLIN_RESP_ERR__OUTDATED;
  else if (!err && (!parts || parts->cnt == 0))
    err = RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
  else if (!err)
    err = parts->elems[0].err;
  if (err) {
    ravlin_dbg(rk, RAVLIN_DBG_FETCH, "OFFSETVALID", "%.*s [%" PRId32 "]: OffsetForLeaderEpoch requested failed: %s",
               tlen, tname(rktp), rktp->rktp_partition, ravlin_err2str(err));
    if (err == RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE) {
      ravlin_dbg(rk, RAVLIN_DBG_FETCH, "VALIDATE",
                 "%.*s [%" PRId32 "]: offset and epoch validation not supported by broker: validation skipped", tlen,
                 tname(rktp), rktp->rktp_partition);
      // A broker that cannot answer must not block consumption, so fetching goes on without the
      // check.
      ravlin_toppar_set_fetch_state(rktp, RAVLIN_TOPPAR_FETCH_ACTIVE);
    } else if (err != RAVLIN_RESP_ERR__OUTDATED) {
      // Each listed error hints that the known leader or epoch is stale, so each one asks for a
      // metadata refresh.
      int actions = ravlin_err_action(rkb, err, request, RAVLIN_ERR_ACTION_REFRESH, RAVLIN_RESP_ERR_UNKNOWN_LEADER_EPOCH,
                                      RAVLIN_ERR_ACTION_REFRESH, RAVLIN_RESP_ERR_FENCED_LEADER_EPOCH,
                                      RAVLIN_ERR_ACTION_REFRESH, RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART,
                                      RAVLIN_ERR_ACTION_REFRESH, RAVLIN_RESP_ERR_OFFSET_NOT_AVAILABLE,
                                      RAVLIN_ERR_ACTION_REFRESH, RAVLIN_RESP_ERR_KAFKA_STORAGE_ERROR,
                                      RAVLIN_ERR_ACTION_END);
      if (actions & RAVLIN_ERR_ACTION_REFRESH) ravlin_topic_leader_query0(rk, rktp->rktp_rkt, true, true);
      // Tries again once after 500 ms, refresh or not. The state stays at
      // RAVLIN_TOPPAR_FETCH_VALIDATE_EPOCH_WAIT, which validate_tmr_cb requires.
      ravlin_timer_start_oneshot(&rk->timers, &rktp->rktp_validate_tmr, false, 500 * 1000, validate_tmr_cb, rktp);
    }
  } else {
    int64_t end_offset = parts->elems[0].offset;
    int32_t end_epoch = ravlin_topic_partition_get_leader_epoch(&parts->elems[0]);
    ravlin_fetch_pos_t vpos = rktp->rktp_offset_validation_pos;
    // The broker knows no matching epoch, so there is no offset to go back to. Passing an error
    // makes the reset follow the configured policy.
    if (end_offset < 0 || end_epoch < 0) {
      ravlin_offset_reset(rktp, rktp->rktp_leader_id, vpos, RAVLIN_RESP_ERR__LOG_TRUNCATION,
                          "No epoch found less or equal to %s: broker end offset is %" PRId64
                          " (offset leader epoch %" PRId32 "). Reset using configured policy.",
                          ravlin_fetch_pos2str(vpos), end_offset, end_epoch);
    } else if (end_offset < vpos.offset) {
      // Without a reset policy the application has to decide, so it gets a truncation error
      // instead of a silent move back.
      if (rktp->rktp_rkt->rkt_conf.auto_offset_reset == RAVLIN_OFFSET_INVALID) {
        ravlin_offset_reset(rktp, rktp->rktp_leader_id,
                            ravlin_fetch_pos_make(RAVLIN_OFFSET_INVALID, rktp->rktp_leader_epoch, false),
                            RAVLIN_RESP_ERR__LOG_TRUNCATION,
                            "Partition log truncation detected at %s: broker end offset is %" PRId64
                            " (offset leader epoch %" PRId32 "). Reset to INVALID.",
                            ravlin_fetch_pos2str(vpos), end_offset, end_epoch);
      } else {
        // The seek is issued without the lock. This branch then cleans up and returns by itself,
        // because the shared ending unlocks again and a second unlock of a unique_lock throws.
        lk.unlock();
        // Continues from the point where the logs still agree, 900 in the example, with the epoch
        // the broker gave.
        ravlin_toppar_op_seek(rktp, ravlin_fetch_pos_make(end_offset, end_epoch, true), ravlin_replyq_t{});
        ravlin_topic_partition_list_destroy(parts);
        ravlin_toppar_destroy(rktp);
        return;
      }
    } else {
      ravlin_dbg(rk, RAVLIN_DBG_FETCH, "OFFSETVALID",
                 "%.*s [%" PRId32 "]: offset and epoch validation succeeded: broker end offset %" PRId64
                 " (offset leader epoch %" PRId32 ")",
                 tlen, tname(rktp), rktp->rktp_partition, end_offset, end_epoch);
      // The end offset is at or past the position, for example 1200 against 1000, so the position
      // still exists and fetching may resume.
      ravlin_toppar_set_fetch_state(rktp, RAVLIN_TOPPAR_FETCH_ACTIVE);
      if (rktp->rktp_broker) ravlin_broker_wakeup(rktp->rktp_broker, "offset validated");
    }
  }
  lk.unlock();
  if (parts) ravlin_topic_partition_list_destroy(parts);
  ravlin_toppar_destroy(rktp);
}

}  // namespace

// Asks the leader where the epoch of the current position ends, and lets
// handle_OffsetForLeaderEpoch act on the answer. Each check before the request returns early, so
// the partition enters the waiting state only when a request is really sent. The callers here hold
// rktp_lock.
void ravlin_offset_validate(ravlin_toppar_t *rktp, const char *fmt, ...) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  if (rk->type != RAVLIN_CONSUMER) return;
  char reason[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(reason, sizeof reason, fmt, ap);
  va_end(ap);
  // Fetch state is changed on the main thread, so other threads post the call. The position passed
  // along is not used by the callback.
  if (!on_main_thread(rk)) {
    post(rktp, offset_validate_op_cb, RAVLIN_RESP_ERR_NO_ERROR, -1, rktp->rktp_offset_validation_pos, reason);
    return;
  }
  const int tlen = static_cast<int>(rktp->rktp_rkt->rkt_topic->len);
  // The waiting state is accepted as well as the active one, since a retry from validate_tmr_cb
  // arrives in it.
  if (rktp->rktp_fetch_state != RAVLIN_TOPPAR_FETCH_ACTIVE &&
      rktp->rktp_fetch_state != RAVLIN_TOPPAR_FETCH_VALIDATE_EPOCH_WAIT) {
    ravlin_dbg(rk, RAVLIN_DBG_FETCH, "VALIDATE", "%.*s [%" PRId32 "]: skipping offset validation in fetch state %s", tlen,
               tname(rktp), rktp->rktp_partition, ravlin_fetch_states[rktp->rktp_fetch_state]);
    return;
  }
  // Returns with the fetch state unchanged: a partition that was waiting stays waiting until
  // validation is started again.
  if (rktp->rktp_leader_id == -1 || !rktp->rktp_leader || rktp->rktp_leader->source == RAVLIN_INTERNAL) {
    ravlin_dbg(rk, RAVLIN_DBG_FETCH, "VALIDATE",
               "%.*s [%" PRId32 "]: unable to perform offset validation: partition leader not available. Retrying when "
               "available",
               tlen, tname(rktp), rktp->rktp_partition);
    return;
  }
  // Without an epoch there is nothing to compare, so a partition that was waiting is made active
  // again; otherwise it would stay blocked.
  if (rktp->rktp_offset_validation_pos.leader_epoch == -1) {
    ravlin_dbg(rk, RAVLIN_DBG_FETCH, "VALIDATE", "%.*s [%" PRId32 "]: skipping offset validation for %s: no leader epoch set",
               tlen, tname(rktp), rktp->rktp_partition, ravlin_fetch_pos2str(rktp->rktp_offset_validation_pos));
    ravlin_toppar_set_fetch_state(rktp, RAVLIN_TOPPAR_FETCH_ACTIVE);
    if (rktp->rktp_broker) ravlin_broker_wakeup(rktp->rktp_broker, "no epoch to validate");
    return;
  }
  // Allows one request at a time. A second answer would find a state already settled by the first.
  if (rktp->rktp_flags & RAVLIN_TOPPAR_F_VALIDATING) {
    ravlin_dbg(rk, RAVLIN_DBG_FETCH, "VALIDATE",
               "%.*s [%" PRId32 "]: skipping offset validation for %s: validation is already ongoing", tlen, tname(rktp),
               rktp->rktp_partition, ravlin_fetch_pos2str(rktp->rktp_offset_validation_pos));
    return;
  }
  // Must be set before the request goes out, because the handler treats an answer in another state
  // as outdated.
  ravlin_toppar_set_fetch_state(rktp, RAVLIN_TOPPAR_FETCH_VALIDATE_EPOCH_WAIT);
  rktp->rktp_flags |= RAVLIN_TOPPAR_F_VALIDATING;
  ravlin_topic_partition_list_t *parts = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_t *e = ravlin_topic_partition_list_add(parts, tname(rktp), rktp->rktp_partition);
  ravlin_topic_partition_set_leader_epoch(e, rktp->rktp_offset_validation_pos.leader_epoch);
  // Two epochs are sent: the position's, whose end is wanted, and the leader's as known here,
  // which lets the broker refuse a client whose view is out of date.
  ravlin_topic_partition_set_current_leader_epoch(e, rktp->rktp_leader_epoch);
  ravlin_rkb_dbg(rktp->rktp_leader, RAVLIN_DBG_FETCH, "VALIDATE", "%.*s [%" PRId32 "]: querying broker for epoch validation of %s: %s",
                 tlen, tname(rktp), rktp->rktp_partition, ravlin_fetch_pos2str(rktp->rktp_offset_validation_pos), reason);
  // The extra partition reference travels as the opaque pointer and is released by the handler, so
  // the partition outlives the request.
  ravlin_OffsetForLeaderEpochRequest(rktp->rktp_leader, parts, ravlin_replyq_t{ravlin_q_keep(rktp->rktp_ops), 0},
                                     handle_OffsetForLeaderEpoch, ravlin_toppar_keep(rktp));
  ravlin_topic_partition_list_destroy(parts);
}
