// The producer side of a broker thread: the partitions delegated to the
// broker (joining and leaving), its circular list of active partitions, the
// per-partition decision to build Produce requests, message time-outs, and
// the hand-over of finished messages to the delivery-report path.
#include <cinttypes>
#include <climits>
#include <mutex>
#include <shared_mutex>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "eos/ravlin_idempotence.h"
#include "proto/ravlin_request.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

/* ------------------------------------------------------------------------ */
/* Active partitions */

void ravlin_broker_active_toppar_add(ravlin_broker_t *rkb, ravlin_toppar_t *rktp, const char *reason) {
  // The list is circular and doubly linked, with new entries placed at the tail. For a consumer
  // rktp_fetch records membership and makes a repeated add a no-op; a producer has no such guard,
  // so its partition must be added once per join.
  bool is_consumer = rkb->rk->type == RAVLIN_CONSUMER;
  if (is_consumer && rktp->rktp_fetch) return;
  if (!rkb->active_toppars_head) {
    // A sole entry is its own neighbour on both sides, which is also how removal recognises the
    // last one.
    rktp->rktp_activelink_next = rktp->rktp_activelink_prev = rktp;
    rkb->active_toppars_head = rktp;
  } else {
    // The tail is found through the head's back link, without walking the list. Head and cursor
    // stay put: adding C to A, B gives A, B, C and back to A.
    ravlin_toppar_t *head = rkb->active_toppars_head, *tail = head->rktp_activelink_prev;
    rktp->rktp_activelink_prev = tail;
    rktp->rktp_activelink_next = head;
    tail->rktp_activelink_next = rktp;
    head->rktp_activelink_prev = rktp;
  }
  rkb->active_toppar_cnt++;
  if (is_consumer) rktp->rktp_fetch = 1;
  // The first entry also becomes the starting point of the serving round.
  if (rkb->active_toppar_cnt == 1) rkb->active_toppar_next = rktp;
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "FETCHADD", "Added %s [%" PRId32 "] to %s list (%d entries, opv %d, %d messages queued): %s",
                 ravlin_toppar_topic_name(rktp), rktp->rktp_partition, is_consumer ? "fetch" : "active",
                 rkb->active_toppar_cnt, rktp->rktp_fetch_version, ravlin_msgq_len(&rktp->rktp_msgq), reason);
}

void ravlin_broker_active_toppar_del(ravlin_broker_t *rkb, ravlin_toppar_t *rktp, const char *reason) {
  bool is_consumer = rkb->rk->type == RAVLIN_CONSUMER;
  if (is_consumer && !rktp->rktp_fetch) return;
  RAVLIN_ASSERT(rkb->rk, rkb->active_toppar_cnt > 0);
  ravlin_toppar_t *next = rktp->rktp_activelink_next;
  // The last entry is leaving, so head and next both become null, and the cursor below is cleared
  // along with them.
  if (next == rktp) {
    rkb->active_toppars_head = nullptr;
    next = nullptr;
  } else {
    rktp->rktp_activelink_prev->rktp_activelink_next = next;
    next->rktp_activelink_prev = rktp->rktp_activelink_prev;
    if (rkb->active_toppars_head == rktp) rkb->active_toppars_head = next;
  }
  // Null links mark the partition as being on no list; ravlin_broker_producer_serve tests the link
  // before moving its cursor.
  rktp->rktp_activelink_next = rktp->rktp_activelink_prev = nullptr;
  rkb->active_toppar_cnt--;
  if (is_consumer) rktp->rktp_fetch = 0;
  // The cursor must not stay on a removed partition, so the turn passes to its successor.
  if (rkb->active_toppar_next == rktp) rkb->active_toppar_next = next;
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "FETCHADD", "Removed %s [%" PRId32 "] from %s list (%d entries, opv %d): %s",
                 ravlin_toppar_topic_name(rktp), rktp->rktp_partition, is_consumer ? "fetch" : "active",
                 rkb->active_toppar_cnt, rktp->rktp_fetch_version, reason);
}

/* ------------------------------------------------------------------------ */
/* Delivery reports */

void ravlin_dr_msgq1(ravlin_topic_t *rkt, ravlin_msgq_t *rkmq, ravlin_resp_err_t err, ravlin_Produce_result_t *presult,
                     const ravlin_dr_meta_t *meta) {
  // Takes over both the messages and presult: they go to the report op or are released here, and
  // rkmq is left empty for the caller.
  ravlin_t *rk = rkt->rkt_rk;
  if (ravlin_msgq_len(rkmq) == 0) {
    // No messages means no report, but presult was handed over and still has to be released.
    if (presult) ravlin_Produce_result_destroy(presult);
    return;
  }
  // With delivery_report_only_error set, a batch without an error gives no report and its messages
  // are purged below.
  bool report = rk->dr_mode && (!rk->conf.delivery_report_only_error || err);
  // The metadata waits for the report's reader, unless interceptors look at
  // the messages here first.
  bool defer = meta && report && kes_list_empty(&rk->conf.interceptors.on_acknowledgement);
  // Without deferral the metadata is put on the messages right away, because the interceptors
  // called next may read it.
  if (meta && !defer) {
    ravlin_dr_meta_t m = *meta;
    for (ravlin_msg_t *rkm = ravlin_msgq_first(rkmq); rkm; rkm = rkm->rkm_next) ravlin_msg_set_metadata(rkm, &m);
  }
  // Counted before the queue is moved or purged, after which its length would no longer tell how
  // many messages failed.
  if (err && rk->conf.transactional_id) rk->eos.txn_dr_fails.fetch_add(ravlin_msgq_len(rkmq));
  // When the result holds more than one record error, no single code fits the whole batch, so the
  // interceptors receive no batch-wide error.
  ravlin_interceptors_on_acknowledgement_queue(
      rk, rkmq, (presult && presult->record_errors_cnt > 1) ? RAVLIN_RESP_ERR_NO_ERROR : err);
  if (report) {
    ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_DR);
    rko->err = err;
    auto *dr = rko->payload<ravlin_op_dr_s>();
    // The op keeps the topic referenced until the report has been handled.
    dr->rkt = ravlin_topic_keep(rkt);
    dr->presult = presult;
    if (defer) {
      dr->meta_pending = true;
      // Copied by value, since meta belongs to the caller and the op is read later from the reply
      // queue.
      dr->meta = *meta;
    }
    ravlin_msgq_init(&dr->msgq);
    ravlin_msgq_init(&dr->msgq2);
    ravlin_msgq_move(&dr->msgq, rkmq);
    ravlin_q_enq(rk->rep_q, rko);
  } else {
    ravlin_msgq_purge(rk, rkmq);
    if (presult) ravlin_Produce_result_destroy(presult);
  }
  ravlin_msgq_init(rkmq);
}

void ravlin_dr_msgq0(ravlin_topic_t *rkt, ravlin_msgq_t *rkmq, ravlin_resp_err_t err,
                     const ravlin_Produce_result_t *presult) {
  // The caller keeps its presult: ravlin_dr_msgq1 consumes the one it receives, so it is given a
  // copy.
  ravlin_dr_msgq1(rkt, rkmq, err, presult ? ravlin_Produce_result_copy(presult) : nullptr);
}

void ravlin_dr_implicit_ack(ravlin_broker_t *rkb, ravlin_toppar_t *rktp, uint64_t last_msgid) {
  // With acks set to 0 the broker confirms nothing, so the messages can be called no more than
  // possibly persisted.
  ravlin_msg_status_t status = rktp->rktp_rkt->rkt_conf.request_required_acks != 0
                                   ? RAVLIN_MSG_STATUS_PERSISTED
                                   : RAVLIN_MSG_STATUS_POSSIBLY_PERSISTED;
  ravlin_msgq_t acked, acked2;
  ravlin_msgq_init(&acked);
  ravlin_msgq_init(&acked2);
  // Messages up to last_msgid may sit in either queue: the transmit queue, or the partition queue,
  // which is read under the partition lock.
  ravlin_msgq_move_acked(&acked, &rktp->rktp_xmit_msgq, last_msgid, status);
  {
    std::lock_guard lk(rktp->rktp_lock);
    ravlin_msgq_move_acked(&acked2, &rktp->rktp_msgq, last_msgid, status);
  }
  // Merged by the topic's message order, so the reports do not come out as one queue followed by
  // the other.
  ravlin_msgq_insert_msgq(&acked, &acked2, rktp->rktp_rkt->rkt_msg_order_cmp);
  // This return also guarantees that the first and last message read for the log exist.
  if (ravlin_msgq_len(&acked) == 0) return;
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG | RAVLIN_DBG_EOS, "IMPLICITACK",
                 "%s [%" PRId32 "] %d message(s) implicitly acked by subsequent batch success (msgids %" PRIu64
                 "..%" PRIu64 ", last acked %" PRIu64 ")",
                 ravlin_toppar_topic_name(rktp), rktp->rktp_partition, ravlin_msgq_len(&acked),
                 ravlin_msgq_first(&acked)->rkm_u.producer.msgid, ravlin_msgq_last(&acked)->rkm_u.producer.msgid,
                 last_msgid);
  ravlin_dr_msgq0(rktp->rktp_rkt, &acked, RAVLIN_RESP_ERR_NO_ERROR, nullptr);
}

/* ------------------------------------------------------------------------ */
/* Time-outs and the per-partition decision */

int ravlin_broker_toppar_msgq_scan(ravlin_broker_t *rkb, ravlin_toppar_t *rktp, int64_t now, int64_t *abs_next_timeout) {
  // Expires messages in both queues and returns how many. The partition lock must not be held by
  // the caller, as it is taken below for the partition queue.
  ravlin_msgq_t xtimedout, qtimedout;
  ravlin_msgq_init(&xtimedout);
  ravlin_msgq_init(&qtimedout);
  int64_t next_x = 0, next_q = 0;
  *abs_next_timeout = 0;
  int xcnt = ravlin_msgq_age_scan(rktp, &rktp->rktp_xmit_msgq, &xtimedout, now, &next_x);
  int qcnt;
  {
    std::lock_guard lk(rktp->rktp_lock);
    qcnt = ravlin_msgq_age_scan(rktp, &rktp->rktp_msgq, &qtimedout, now, &next_q);
  }
  // Zero stands for no pending time-out, so a plain minimum would be wrong. With 0 and 500 the
  // result is 500, with 300 and 0 it is 300, with 700 and 500 it is 500.
  if (next_x && (!next_q || next_x < next_q))
    *abs_next_timeout = next_x;
  else
    *abs_next_timeout = next_q;
  if (xcnt + qcnt == 0) return 0;
  ravlin_msgq_insert_msgq(&xtimedout, &qtimedout, rktp->rktp_rkt->rkt_msg_order_cmp);
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "TIMEOUT",
                 "%s [%" PRId32 "]: timed out %d+%d message(s) (MsgId %" PRIu64 "..%" PRIu64
                 "): message.timeout.ms exceeded",
                 ravlin_toppar_topic_name(rktp), rktp->rktp_partition, xcnt, qcnt,
                 ravlin_msgq_first(&xtimedout)->rkm_u.producer.msgid,
                 ravlin_msgq_last(&xtimedout)->rkm_u.producer.msgid);
  // Read before the hand-over, which empties the queue.
  int cnt = ravlin_msgq_len(&xtimedout);
  ravlin_dr_msgq0(rktp->rktp_rkt, &xtimedout, RAVLIN_RESP_ERR__MSG_TIMED_OUT, nullptr);
  return cnt;
}

int ravlin_toppar_producer_serve(ravlin_broker_t *rkb, ravlin_toppar_t *rktp, const ravlin_pid_t *pid, int64_t now,
                                 int64_t *next_wakeup, bool do_timeout_scan, bool may_send, bool flushing) {
  // Decides for one partition whether to send now, and returns the number of messages put into
  // requests. Time-outs are handled first, then messages move to the transmit queue, then the
  // idempotence rules narrow the budget, and finally requests are built.
  ravlin_t *rk = rkb->rk;
  bool idemp = rk->conf.enable_idempotence;
  int cnt = 0;
  int move_cnt = 0;
  bool batch_ready = false;
  // The budget counts requests, not messages. With a threshold of 3 and one request already
  // waiting in outbufs, two more may be built; a longer backlog gives a negative value, which is
  // raised to 0 below. Messages held back this way can gather into fuller batches.
  int budget = rk->conf.queue_buffering_backpressure_threshold - ravlin_bufq_cnt(&rkb->outbufs);
  int32_t timedout = 0;
  {
    std::unique_lock lk(rktp->rktp_lock);
    if (rktp->rktp_broker != rkb) return 0; /* moving away */
    if (do_timeout_scan) {
      int64_t next = 0;
      lk.unlock(); /* the scan takes the partition lock for the message queue */
      timedout = ravlin_broker_toppar_msgq_scan(rkb, rktp, now, &next);
      lk.lock();
      if (next && next < *next_wakeup) *next_wakeup = next;
      if (idemp) {
        // Expiry has been done by this point, which is why a partition is served even while there
        // is no valid producer id.
        if (!ravlin_pid_valid(*pid)) return 0;
        // Messages dropped from the middle of an idempotent stream leave a gap in its numbering,
        // so sending stops until the epoch has been bumped.
        if (timedout > 0) {
          lk.unlock();
          ravlin_idemp_drain_epoch_bump(rk, RAVLIN_RESP_ERR__TIMED_OUT, "%d message(s) timed out on %s [%" PRId32 "]",
                                        timedout, ravlin_toppar_topic_name(rktp), rktp->rktp_partition);
          return 0;
        }
      }
    }
    // A transactional producer's messages move towards the wire only once
    // their partition is registered in the transaction.
    if (!may_send || rk->fatal.err.load() ||
        (rktp->rktp_flags & (RAVLIN_TOPPAR_F_APP_PAUSE | RAVLIN_TOPPAR_F_LIB_PAUSE)) ||
        (rk->conf.transactional_id && !(rktp->rktp_flags & RAVLIN_TOPPAR_F_IN_TXN))) {
      // A zero budget leaves new messages in the partition queue, yet the drain handling below
      // still runs.
      budget = 0;
    } else if (budget > 0) {
      // The length is saved for the log, because the insert empties the partition queue.
      move_cnt = ravlin_msgq_len(&rktp->rktp_msgq);
      if (move_cnt > 0) ravlin_msgq_insert_msgq(&rktp->rktp_xmit_msgq, &rktp->rktp_msgq, rktp->rktp_rkt->rkt_msg_order_cmp);
      // The wake-up time is passed on only when the broker is up, since a batch falling due is no
      // reason to wake for a broker that cannot send. While flushing, the linger time shrinks to 1
      // microsecond, so waiting messages count as due almost at once.
      batch_ready = ravlin_msgq_allow_wakeup_at(
          &rktp->rktp_msgq, &rktp->rktp_xmit_msgq, rkb->state == RAVLIN_BROKER_STATE_UP ? next_wakeup : nullptr, now,
          flushing ? 1 : rk->conf.buffering_max_us, rk->conf.batch_num_messages, rk->conf.batch_size);
    }
  }
  if (budget < 0) budget = 0;

  if (idemp) {
    bool purged = false;
    // Requests still in the output queue were built for the former producer id, so they are
    // withdrawn before being written. The flag avoids doing the same purge again in the drain
    // branch.
    if (!ravlin_pid_eq(*pid, rktp->rktp_eos.pid)) {
      ravlin_broker_bufq_purge_by_toppar(rkb, &rkb->outbufs, rktp);
      purged = true;
      if (ravlin_pid_valid(rktp->rktp_eos.pid))
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_QUEUE, "TOPPAR",
                       "%s [%" PRId32 "] PID has changed: must drain requests for all partitions before resuming reset of PID",
                       ravlin_toppar_topic_name(rktp), rktp->rktp_partition);
    }
    int32_t inflight = rktp->rktp_msgs_inflight.load();
    // New messages must not overtake those whose outcome is still open. While the in-flight count
    // is above zero nothing is sent; once it reaches zero the flag is cleared and this same call
    // may go on to send.
    if (rktp->rktp_eos.wait_drain) {
      if (inflight > 0) {
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_QUEUE, "TOPPAR",
                       "%s [%" PRId32 "] waiting for %d in-flight request(s) to drain from queue before continuing to produce",
                       ravlin_toppar_topic_name(rktp), rktp->rktp_partition, inflight);
        if (!purged) ravlin_broker_bufq_purge_by_toppar(rkb, &rkb->outbufs, rktp);
        return 0;
      }
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_QUEUE, "TOPPAR", "%s [%" PRId32 "] all in-flight requests drained from queue",
                     ravlin_toppar_topic_name(rktp), rktp->rktp_partition);
      rktp->rktp_eos.wait_drain = false;
    }
    /* At most five requests in flight (the broker's de-duplication window):
     * requests, not messages, or a batch of five messages or more would
     * leave only one request on the wire. */
    int32_t reqs = rktp->rktp_reqs_inflight.load();
    // With a budget of 8 and two requests in flight, three may be added; with five in flight the
    // budget is 0 and the next test returns.
    if (budget > 5 - reqs) budget = 5 - reqs;
  }

  // The test for an empty queue must come before the producer id change, which reads the first
  // message's id.
  if (budget <= 0 || ravlin_msgq_len(&rktp->rktp_xmit_msgq) == 0) return 0;
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_QUEUE, "TOPPAR", "%s [%" PRId32 "] %d message(s) in xmit queue (%d added from partition queue)",
                 ravlin_toppar_topic_name(rktp), rktp->rktp_partition, ravlin_msgq_len(&rktp->rktp_xmit_msgq), move_cnt);

  uint64_t epoch_base_msgid = 0;
  if (idemp) {
    // A new producer id is adopted with the first unsent message as its base. If the change is
    // refused, nothing goes out in this round.
    if (!ravlin_pid_eq(*pid, rktp->rktp_eos.pid) &&
        !ravlin_toppar_pid_change(rktp, *pid, ravlin_msgq_first(&rktp->rktp_xmit_msgq)->rkm_u.producer.msgid))
      return 0;
    std::lock_guard lk(rktp->rktp_lock);
    // Read after a possible id change, so the base matches the producer id used in the requests.
    epoch_base_msgid = rktp->rktp_eos.epoch_base_msgid;
  }

  // Checked ahead of batch readiness, so that a connection is asked for while the batch is still
  // filling. The messages stay in the transmit queue meanwhile.
  if (rkb->state != RAVLIN_BROKER_STATE_UP) {
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_QUEUE, "TOPPAR", "%s [%" PRId32 "] %d message(s) queued but broker not up",
                   ravlin_toppar_topic_name(rktp), rktp->rktp_partition, ravlin_msgq_len(&rktp->rktp_xmit_msgq));
    rkb->persistconn_internal = 1;
    return 0;
  }
  if (!batch_ready) return 0;

  for (int i = 0; i < budget; i++) {
    int r = ravlin_ProduceRequest(rkb, rktp, *pid, epoch_base_msgid);
    // A return of 0 means that nothing more could be built, so the rest of the budget is left
    // unused.
    if (r == 0) break;
    cnt += r;
  }
  if (cnt > 0) {
    std::lock_guard lk(rktp->rktp_lock);
    // The earlier wake-up estimate included messages that have now been sent, so it is worked out
    // again for what remains.
    ravlin_msgq_allow_wakeup_at(&rktp->rktp_msgq, &rktp->rktp_xmit_msgq, next_wakeup, now,
                                flushing ? 1 : rk->conf.buffering_max_us, rk->conf.batch_num_messages,
                                rk->conf.batch_size);
  }
  return cnt;
}

/* ------------------------------------------------------------------------ */
/* Serving loops */

void ravlin_broker_producer_serve(ravlin_broker_t *rkb, int64_t abs_timeout) {
  // Runs on the broker's own thread until the time is up, the broker changes state, or a single
  // reference is left. A state change has to end the loop so that the caller can choose afresh
  // what to run.
  ravlin_t *rk = rkb->rk;
  ravlin_assert_broker_thread(rkb);
  int initial_state = rkb->state;
  int64_t last_scan = 0;
  while (rkb->refcnt.load() > 1 && rkb->state == initial_state) {
    int64_t now = ravlin_clock();
    if (abs_timeout <= now) break;
    int64_t next_wakeup = abs_timeout;
    // Expiry scans walk whole queues, so they run on the first pass and then at least a second
    // apart: after a scan at 5.0 s, a pass at 5.4 s skips it and one at 6.0 s scans again.
    bool do_timeout_scan = last_scan == 0 || now - last_scan >= 1000 * 1000;
    if (do_timeout_scan) last_scan = now;

    if (rkb->active_toppars_head) {
      ravlin_pid_t pid = RAVLIN_PID_INITIALIZER;
      bool may_send = true;
      bool flushing = rk->flushing.load() > 0;
      bool serve = true;
      if (rk->conf.enable_idempotence) {
        ravlin_txn_state_t txn_state;
        {
          // Both values are read under one lock, so the producer id and the transaction state
          // belong to the same moment.
          std::shared_lock lk(rk->lock);
          pid = ravlin_idemp_get_pid0(rk, false, false);
          txn_state = rk->eos.txn_state;
        }
        // A transactional producer sends only inside a transaction that is
        // neither aborting nor in error: nothing may join a transaction
        // that is being abandoned.
        if (!ravlin_pid_valid(pid) ||
            (rk->conf.transactional_id && txn_state != RAVLIN_TXN_STATE_IN_TRANSACTION &&
             txn_state != RAVLIN_TXN_STATE_BEGIN_COMMIT)) {
          // Partitions are then served only on passes that scan for time-outs, so messages still
          // expire while sending is barred.
          may_send = false;
          flushing = false;
          serve = do_timeout_scan;
        }
      }
      if (serve) {
        ravlin_toppar_t *start = rkb->active_toppar_next ? rkb->active_toppar_next : rkb->active_toppars_head;
        ravlin_toppar_t *rktp = start;
        do {
          // Fetched before serving, so the walk does not depend on the links of a partition
          // already dealt with.
          ravlin_toppar_t *next = rktp->rktp_activelink_next;
          ravlin_toppar_producer_serve(rkb, rktp, &pid, now, &next_wakeup, do_timeout_scan, may_send, flushing);
          rktp = next;
        } while (rktp && rktp != start);
        // The start moves on by one after a round, so no partition keeps the first claim on the
        // shared output budget: A, B, C is followed by B, C, A.
        if (rkb->active_toppar_next && rkb->active_toppar_next->rktp_activelink_next)
          rkb->active_toppar_next = rkb->active_toppar_next->rktp_activelink_next;
      }
    }
    if (ravlin_bufq_cnt(&rkb->retrybufs) > 0) ravlin_broker_retry_bufs_move(rkb, &next_wakeup);
    // Waits for ops and socket events until the earliest wake-up gathered above.
    if (ravlin_broker_ops_io_serve(rkb, next_wakeup)) return;
  }
}

void ravlin_broker_internal_serve(ravlin_broker_t *rkb, int64_t abs_timeout) {
  // Serves partitions without building Produce requests; for a producer it expires their messages.
  // Unlike ravlin_broker_producer_serve, it completes one pass before looking at abs_timeout, so a
  // time already past still gets ops and I/O served once.
  ravlin_t *rk = rkb->rk;
  int initial_state = rkb->state;
  int64_t last_scan = 0;
  while (rkb->refcnt.load() > 1 && rkb->state == initial_state) {
    int64_t now = ravlin_clock();
    int64_t wakeup = abs_timeout;
    if (rk->type == RAVLIN_PRODUCER && (last_scan == 0 || now - last_scan >= 1000 * 1000)) {
      last_scan = now;
      // Caps the wait at one second, the interval at which the scan is due again; an earlier
      // message time-out shortens it.
      int64_t earliest = now + 1000 * 1000;
      for (ravlin_toppar_t *rktp = rkb->toppars_head; rktp; rktp = rktp->rktp_rkblink_next) {
        if (rktp->rktp_broker != rkb) continue;
        ravlin_msgq_t timedout;
        ravlin_msgq_init(&timedout);
        int64_t next = 0;
        {
          // The lock is held for the scan alone, and the expired messages are reported after it is
          // released.
          std::lock_guard lk(rktp->rktp_lock);
          ravlin_msgq_age_scan(rktp, &rktp->rktp_msgq, &timedout, now, &next);
        }
        if (next && next < earliest) earliest = next;
        if (ravlin_msgq_len(&timedout) > 0) {
          ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "TIMEOUT",
                         "%s [%" PRId32 "]: timed out 0+%d message(s) (MsgId %" PRIu64 "..%" PRIu64
                         "): message.timeout.ms exceeded",
                         ravlin_toppar_topic_name(rktp), rktp->rktp_partition, ravlin_msgq_len(&timedout),
                         ravlin_msgq_first(&timedout)->rkm_u.producer.msgid,
                         ravlin_msgq_last(&timedout)->rkm_u.producer.msgid);
          ravlin_dr_msgq0(rktp->rktp_rkt, &timedout, RAVLIN_RESP_ERR__MSG_TIMED_OUT, nullptr);
        }
      }
      if (earliest < wakeup) wakeup = earliest;
    } else if (rk->type == RAVLIN_PRODUCER && last_scan + 1000 * 1000 < wakeup) {
      // No scan on this pass, so wake when the next one is due: with the last scan at 10.0 s and
      // the time now 10.4 s, that is 11.0 s.
      wakeup = last_scan + 1000 * 1000;
    }
    if (ravlin_broker_ops_io_serve(rkb, wakeup)) return;
    // The remaining time is rounded up to whole milliseconds: 1 microsecond left gives 1 and the
    // loop goes on, while 0 left gives 999 / 1000 = 0 and it returns.
    if ((abs_timeout - ravlin_clock() + 999) / 1000 <= 0) return;
  }
}

/* ------------------------------------------------------------------------ */
/* Partition delegation */

void ravlin_broker_partition_join(ravlin_broker_t *rkb, ravlin_op_t *rko) {
  // By the time the op is handled the delegation may have changed, so the outcome is decided under
  // the partition lock: refuse, join, or pass on. The op is either answered here or forwarded to
  // another broker, which then answers it.
  ravlin_t *rk = rkb->rk;
  ravlin_toppar_t *rktp = rko->rktp;
  ravlin_broker_t *pass_to = nullptr;
  {
    std::lock_guard lk(rktp->rktp_lock);
    const char *topic = ravlin_toppar_topic_name(rktp);
    if (ravlin_terminating(rk) || (rktp->rktp_flags & RAVLIN_TOPPAR_F_REMOVE)) {
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "TOPBRK", "Topic %s [%" PRId32 "]: not joining broker: %s", topic,
                     rktp->rktp_partition, ravlin_terminating(rk) ? "instance is terminating" : "partition removed");
      // Refusing the join must also give up the reference held through rktp_next_broker.
      if (rktp->rktp_next_broker) {
        ravlin_broker_destroy(rktp->rktp_next_broker);
        rktp->rktp_next_broker = nullptr;
      }
      // Now on no broker: should its fetch have stopped before this join came,
      // the stop found it still bound for one and left the queue's barriers,
      // which hold the partition (and the broker it names) alive.
      if (rk->type == RAVLIN_CONSUMER) ravlin_toppar_purge_internal_fetch_queue_maybe(rktp);
    } else if (rktp->rktp_next_broker == rkb) {
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "TOPBRK", "Topic %s [%" PRId32 "]: joining broker (rktp %p, %d message(s) queued)",
                     topic, rktp->rktp_partition, static_cast<void *>(rktp), ravlin_msgq_len(&rktp->rktp_msgq));
      // A partition sits on one broker's list at a time, so its leave from the previous broker has
      // to be complete before this point.
      RAVLIN_ASSERT(rk, !(rktp->rktp_flags & RAVLIN_TOPPAR_F_ON_RKB));
      rktp->rktp_flags |= RAVLIN_TOPPAR_F_ON_RKB;
      // The broker's list owns this reference, which ravlin_broker_partition_leave gives back at
      // its end.
      ravlin_toppar_keep(rktp);
      {
        // The broker lock nests inside the partition lock, as it does when leaving; taking them
        // the other way round could deadlock.
        std::lock_guard blk(rkb->lock);
        rktp->rktp_rkblink_prev = nullptr;
        rktp->rktp_rkblink_next = rkb->toppars_head;
        if (rkb->toppars_head) rkb->toppars_head->rktp_rkblink_prev = rktp;
        rkb->toppars_head = rktp;
        rkb->toppar_cnt++;
      }
      rktp->rktp_broker = ravlin_broker_keep(rkb);
      // A partition parked on the internal broker is delegated but not marked available.
      rktp->rktp_avail.store(rkb->source != RAVLIN_INTERNAL, std::memory_order_release);
      if (rktp->rktp_msgq_wakeup_q) ravlin_q_destroy(rktp->rktp_msgq_wakeup_q);
      // From now on new messages signal this broker's op queue; the reference to the former queue
      // was released just before.
      rktp->rktp_msgq_wakeup_q = ravlin_q_keep(rkb->ops);
      if (rk->type == RAVLIN_PRODUCER) {
        // A producer's partition is active as soon as it joins, whereas a consumer's is not put on
        // the fetch list here.
        ravlin_broker_active_toppar_add(rkb, rktp, "joining");
        if (rk->conf.enable_idempotence)
          ravlin_idemp_drain_toppar(rktp, "wait for outstanding requests to finish before producing to new leader");
      }
      // The binding through rktp_broker has its own reference, so the one for the pending move can
      // go.
      ravlin_broker_destroy(rktp->rktp_next_broker);
      rktp->rktp_next_broker = nullptr;
    } else {
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "TOPBRK", "Topic %s [%" PRId32 "]: not joining broker (next broker %s)", topic,
                     rktp->rktp_partition, rktp->rktp_next_broker ? ravlin_broker_name(rktp->rktp_next_broker) : "(none)");
      // Referenced under the lock, so the target cannot disappear between here and the enqueue. If
      // there is no next broker, the op is simply answered below.
      if (rktp->rktp_next_broker) pass_to = ravlin_broker_keep(rktp->rktp_next_broker);
    }
  }
  if (pass_to) {
    // Passed on, not replied to.
    ravlin_q_enq(pass_to->ops, rko);
    ravlin_broker_destroy(pass_to);
    return;
  }
  ravlin_brokers_broadcast_state_change(rk);
  ravlin_op_reply(rko, RAVLIN_RESP_ERR_NO_ERROR);
}

void ravlin_broker_partition_leave(ravlin_broker_t *rkb, ravlin_op_t *rko) {
  ravlin_t *rk = rkb->rk;
  ravlin_toppar_t *rktp = rko->rktp;
  ravlin_topic_t *rkt = rktp->rktp_rkt;
  ravlin_resp_err_t topic_err = RAVLIN_RESP_ERR_NO_ERROR;
  {
    // The topic's error is read up front, under the topic lock, and serves later as the reason for
    // failing messages that have nowhere to go.
    std::shared_lock tlk(rkt->rkt_lock);
    if (rkt->rkt_state == RAVLIN_TOPIC_S_ERROR) topic_err = rkt->rkt_err;
  }
  bool delegated;
  {
    std::lock_guard lk(rktp->rktp_lock);
    // A leave that arrives late or twice finds another broker here, or none, and must not undo
    // that delegation.
    delegated = rktp->rktp_broker == rkb;
    if (!delegated)
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "TOPBRK", "Topic %s [%" PRId32 "]: ignoring PARTITION_LEAVE: not delegated to broker (%s)",
                     ravlin_toppar_topic_name(rktp), rktp->rktp_partition,
                     rktp->rktp_broker ? ravlin_broker_name(rktp->rktp_broker) : "none");
  }
  if (!delegated) {
    /* Not under the partition lock: the op may hold the last reference. */
    ravlin_op_reply(rko, RAVLIN_RESP_ERR_NO_ERROR);
    return;
  }
  // Requests still waiting to be written are withdrawn while the partition is still bound to this
  // broker.
  if (rk->type == RAVLIN_PRODUCER)
    ravlin_broker_bufq_purge_by_toppar(rkb, &rkb->outbufs, rktp);
  else
    ravlin_toppar_fetch_decide(rktp, rkb, true); /* off the fetch list first */

  ravlin_broker_t *next = nullptr;
  {
    std::lock_guard lk(rktp->rktp_lock);
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "TOPBRK",
                   "Topic %s [%" PRId32 "]: leaving broker (%d messages in xmitq, next broker %s, rktp %p)",
                   ravlin_toppar_topic_name(rktp), rktp->rktp_partition, ravlin_msgq_len(&rktp->rktp_xmit_msgq),
                   rktp->rktp_next_broker ? ravlin_broker_name(rktp->rktp_next_broker) : "(none)",
                   static_cast<void *>(rktp));
    // Unsent messages return to the partition queue in message order, so that the next broker, or
    // the failure path below, finds them in one place.
    ravlin_msgq_insert_msgq(&rktp->rktp_msgq, &rktp->rktp_xmit_msgq, rkt->rkt_msg_order_cmp);
    if (rk->type == RAVLIN_PRODUCER) ravlin_broker_active_toppar_del(rkb, rktp, "leaving");
    {
      std::lock_guard blk(rkb->lock);
      // Without a predecessor the partition was the head of the list, so the head moves to its
      // successor.
      if (rktp->rktp_rkblink_prev)
        rktp->rktp_rkblink_prev->rktp_rkblink_next = rktp->rktp_rkblink_next;
      else
        rkb->toppars_head = rktp->rktp_rkblink_next;
      if (rktp->rktp_rkblink_next) rktp->rktp_rkblink_next->rktp_rkblink_prev = rktp->rktp_rkblink_prev;
      rktp->rktp_rkblink_next = rktp->rktp_rkblink_prev = nullptr;
      rkb->toppar_cnt--;
    }
    ravlin_broker_destroy(rktp->rktp_broker);
    rktp->rktp_broker = nullptr;
    rktp->rktp_avail.store(false, std::memory_order_release);
    // Cleared so that messages queued in the meantime do not signal a broker that no longer serves
    // the partition.
    if (rktp->rktp_msgq_wakeup_q) {
      ravlin_q_destroy(rktp->rktp_msgq_wakeup_q);
      rktp->rktp_msgq_wakeup_q = nullptr;
    }
    RAVLIN_ASSERT(rk, rktp->rktp_flags & RAVLIN_TOPPAR_F_ON_RKB);
    rktp->rktp_flags &= ~RAVLIN_TOPPAR_F_ON_RKB;
    // A leftover signal mark would make the queue look as if its broker had already been woken,
    // and the next broker could miss its first wake-up.
    rktp->rktp_msgq.rkmq_wakeup.signalled = false;
    if (rktp->rktp_next_broker) next = ravlin_broker_keep(rktp->rktp_next_broker);
  }
  if (next) {
    // The same op travels on as a join, and the new broker answers it. Clearing rko prevents a
    // second reply here; rktp stays usable because this broker's list reference has not been
    // dropped yet.
    rko->type = RAVLIN_OP_PARTITION_JOIN;
    ravlin_q_enq(next->ops, rko);
    ravlin_broker_destroy(next);
    rko = nullptr;
  } else {
    ravlin_msgq_t failed;
    ravlin_msgq_init(&failed);
    {
      std::lock_guard lk(rktp->rktp_lock);
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "TOPBRK", "Topic %s [%" PRId32 "]: no next broker, failing %d message(s) in partition queue",
                     ravlin_toppar_topic_name(rktp), rktp->rktp_partition, ravlin_msgq_len(&rktp->rktp_msgq));
      RAVLIN_ASSERT(rk, ravlin_msgq_len(&rktp->rktp_xmit_msgq) == 0);
      // Moved to a local queue under the lock, so the reports can be issued without holding it.
      ravlin_msgq_move(&failed, &rktp->rktp_msgq);
    }
    // Termination takes precedence, then the topic's own error, and unknown partition is the
    // default. An empty queue produces no report.
    ravlin_dr_msgq0(rkt, &failed,
                    ravlin_terminating(rk) ? RAVLIN_RESP_ERR__DESTROY
                    : topic_err            ? topic_err
                                           : RAVLIN_RESP_ERR__UNKNOWN_PARTITION,
                    nullptr);
    if (rk->type == RAVLIN_CONSUMER) {
      // Under the partition lock, as every caller: the purge reads the
      // partition's flags, which the group's thread writes under that lock.
      std::lock_guard lk(rktp->rktp_lock);
      ravlin_toppar_purge_internal_fetch_queue_maybe(rktp);
    }
  }
  // Dropped after the last use of rktp, since the forwarded op may already have been handled on
  // another thread.
  ravlin_toppar_destroy(rktp); /* the broker's partition reference */
  ravlin_brokers_broadcast_state_change(rk);
  if (rko) ravlin_op_reply(rko, RAVLIN_RESP_ERR_NO_ERROR);
}
