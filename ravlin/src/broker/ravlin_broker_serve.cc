// Serving periods of a broker thread: one poll over the socket and the op
// queue's wake-up pipe, the operations other threads send the broker, the
// once-a-second request time-out scan and the idle-connection check.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_transport.h"
#include "core/ravlin_handle.h"
#include "consumer/ravlin_fetcher.h"
#include "core/ravlin_queue.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

// Runs a broker thread's loop body. ravlin_broker_serve turns a timeout into a deadline and passes
// it to the internal, producer or consumer loop, then checks for idleness.
// ravlin_broker_ops_io_serve does one round of waiting: it polls the transport, drains the op
// queue through ravlin_broker_op_serve, starts a connection if one is wanted and scans for
// timed-out requests. Ops carry other threads' requests to this thread, which asserts that it is
// the broker thread before acting on them. In the code here, state changes are made with rkb->lock
// held, while ravlin_broker_fail is called without it.
bool ravlin_broker_needs_connection(ravlin_broker_t *rkb) {
  ravlin_t *rk = rkb->rk;
  // With sparse connections enabled, INIT alone is not enough: an internal or coordinator need
  // must also be present. With them disabled, a broker in INIT qualifies at once.
  return rkb->state == RAVLIN_BROKER_STATE_INIT && !ravlin_terminating(rk) &&
         !ravlin_fatal_error_blocks_connections(rk) &&
         (!rk->conf.enable_sparse_connections || rkb->persistconn_internal ||
          rkb->persistconn_coord.load());
}

// abs_timeout is a deadline in microseconds on the ravlin_clock() scale, with two special values:
// 0 means do not wait, and -1 means wait up to one second.
int ravlin_broker_ops_io_serve(ravlin_broker_t *rkb, int64_t abs_timeout) {
  ravlin_t *rk = rkb->rk;
  int64_t now = ravlin_clock();
  int cnt = 0;

  // Termination is tested first, so it caps the wait at 1 ms even when the caller passed -1 or a
  // distant deadline.
  if (ravlin_terminating(rk))
    abs_timeout = now + 1000;
  else if (ravlin_broker_needs_connection(rkb))
    abs_timeout = 0; /* do not wait */
  else if (abs_timeout == -1)
    abs_timeout = now + 1000 * 1000;

  if (rkb->transport) {
    int timeout_ms;
    // Ops already queued must not sit behind a blocking poll, so the socket is only checked and
    // the wait further down is cancelled too.
    if (abs_timeout == 0 || ravlin_q_len(rkb->ops) > 0) {
      timeout_ms = 0;
      abs_timeout = 0;
    } else {
      int64_t left = abs_timeout - now;
      // Rounds up to whole milliseconds: 1500 us left gives 2 ms. Rounding down would turn the
      // last 999 us into a zero timeout and a busy loop.
      timeout_ms = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
    }
    if (ravlin_transport_io_serve(rkb->transport, timeout_ms)) abs_timeout = 0;
  }

  // The clock is read again because the poll may have used up the time. Without a transport
  // nothing has waited yet, so the pop below does the waiting.
  int64_t wait_us = abs_timeout == 0 ? 0 : abs_timeout - ravlin_clock();
  if (wait_us < 0) wait_us = 0;
  // The first pop may block; after one op the wait drops to 0, so the rest are drained without
  // sleeping. An op that returns true ends the loop and leaves later ops queued for the next call.
  while (ravlin_op_t *rko = ravlin_q_pop(rkb->ops, wait_us, 0)) {
    cnt++;
    if (ravlin_broker_op_serve(rkb, rko)) break;
    wait_us = 0;
  }

  rkb->c.wakeups++;

  // Checked again after the ops, since one of them may have changed the state or the need for a
  // connection.
  if (ravlin_broker_needs_connection(rkb)) {
    std::lock_guard lk(rkb->lock);
    ravlin_broker_set_state(rkb, RAVLIN_BROKER_STATE_TRY_CONNECT);
    // Overwrites the op count, so the caller sees progress even if no op was served. The return
    // value is therefore not an exact count.
    cnt = 1;
  }

  now = ravlin_clock();
  // A zero timestamp forces a scan on the first round; after that at least 1,000,000 us must pass
  // between scans.
  if (rkb->ts_timeout_scan == 0 || now - rkb->ts_timeout_scan >= 1000 * 1000) {
    rkb->ts_timeout_scan = now;
    ravlin_broker_timeout_scan(rkb, now);
  }
  return cnt;
}

namespace {

// Measures idleness from the later of the last send and the last receive. A limit of 0 disables
// the check, and a broker that is not UP is left alone.
void idle_check(ravlin_broker_t *rkb) {
  int idle_ms = rkb->rk->conf.connections_max_idle_ms;
  if (!idle_ms || rkb->state != RAVLIN_BROKER_STATE_UP) return;
  int64_t last = rkb->ts_send.load();
  int64_t recv = rkb->ts_recv.load();
  if (recv > last) last = recv;
  // A connection with no traffic yet is timed from its last state change; otherwise zero
  // timestamps would make it look idle at once.
  if (!last) last = rkb->ts_state;
  int64_t since_ms = (ravlin_clock() - last) / 1000;
  if (since_ms >= idle_ms)
    ravlin_broker_fail(rkb, RAVLIN_LOG_DEBUG, RAVLIN_RESP_ERR__TRANSPORT,
                       "Connection max idle time exceeded (%dms since last activity)", static_cast<int>(since_ms));
}

}  // namespace

void ravlin_broker_serve(ravlin_broker_t *rkb, int timeout_ms) {
  int64_t now = ravlin_clock();
  // Converts to microseconds: 0 becomes 1000, -1 becomes one second, and 50 becomes 50000.
  int64_t span_us = timeout_ms == 0 ? 1000 : timeout_ms == -1 ? 1000 * 1000 : static_cast<int64_t>(timeout_ms) * 1000;
  if (ravlin_terminating(rkb->rk)) span_us = 1000;
  int64_t abs_timeout = now + span_us;

  // Recomputed on every serve, which also discards the increment made by an earlier CONNECT op.
  // Queued output alone is enough to ask for a connection.
  rkb->persistconn_internal = ravlin_bufq_cnt(&rkb->outbufs) > 0 ? 1 : 0;
  if (rkb->source == RAVLIN_INTERNAL)
    ravlin_broker_internal_serve(rkb, abs_timeout);
  else if (rkb->rk->type == RAVLIN_PRODUCER)
    ravlin_broker_producer_serve(rkb, abs_timeout);
  else
    ravlin_broker_consumer_serve(rkb, abs_timeout);
  idle_check(rkb);
}

/* ------------------------------------------------------------------------ */
/* Ops */

namespace {

// Applies a new host name or node id, and afterwards either drops the connection or maps
// partitions to the new id.
void node_update(ravlin_broker_t *rkb, ravlin_op_t *rko) {
  ravlin_t *rk = rkb->rk;
  auto *node = rko->payload<ravlin_op_node_s>();
  bool nodename_changed = false;
  bool nodeid_changed = false;
  {
    // The handle lock is taken before the broker lock, and exclusively, because brokers_by_id may
    // be changed and sorted below.
    std::unique_lock hlk(rk->lock);
    std::lock_guard blk(rkb->lock);
    if (std::strcmp(rkb->nodename, node->nodename)) {
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "UPDATE", "Nodename changed from %s to %s", rkb->nodename,
                     node->nodename);
      std::snprintf(rkb->nodename, sizeof rkb->nodename, "%s", node->nodename);
      rkb->nodename_epoch++;
      nodename_changed = true;
    }
    // An id of -1 never replaces a known one, and logical brokers do not take ids this way.
    if (node->nodeid != -1 && rkb->source != RAVLIN_LOGICAL && node->nodeid != rkb->nodeid) {
      int32_t old_nodeid = rkb->nodeid;
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "UPDATE", "NodeId changed from %d to %d", rkb->nodeid, node->nodeid);
      rkb->nodeid = node->nodeid;
      ravlin_set_thread_sysname("rvl:broker%d", rkb->nodeid);
      // A broker is added only on gaining its first id. A change such as 3 to 7 just alters the
      // sort key, so the list is sorted in both cases.
      if (old_nodeid == -1) kes_list_add(&rk->brokers_by_id, rkb);
      kes_list_sort(&rk->brokers_by_id, ravlin_broker_cmp_by_id);
      nodeid_changed = true;
    }
    char brokername[256];
    ravlin_mk_brokername(brokername, sizeof brokername, rkb->proto, rkb->nodename, rkb->nodeid, RAVLIN_LEARNED);
    if (std::strcmp(brokername, rkb->name)) {
      ravlin_broker_set_logname(rkb, brokername);
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "UPDATE", "Name changed from %s to %s", rkb->name, brokername);
      std::snprintf(rkb->name, sizeof rkb->name, "%s", brokername);
    }
  }
  // A changed name takes precedence: if the id changed as well, the connection is failed and the
  // mapping below is skipped.
  if (nodename_changed) {
    ravlin_broker_fail(rkb, RAVLIN_LOG_DEBUG, RAVLIN_RESP_ERR__TRANSPORT, "Broker hostname updated");
  } else if (nodeid_changed && rkb->source != RAVLIN_LOGICAL) {
    int32_t nodeid = node->nodeid;
    int cnt = 0;
    {
      // Taken only after the exclusive lock above has been released, as the same thread cannot
      // hold both. Locks then nest as handle, topic, partition.
      std::shared_lock hlk(rk->lock);
      for (ravlin_topic_t *rkt = rk->topics_head; rkt; rkt = rkt->rkt_next) {
        std::unique_lock tlk(rkt->rkt_lock);
        int topic_cnt = 0;
        for (int32_t i = 0; i < rkt->rkt_partition_cnt; i++) {
          ravlin_toppar_t *rktp = rkt->rkt_p[i];
          std::lock_guard plk(rktp->rktp_lock);
          // A partition with both a current and a next broker set is already moving between
          // brokers and is left alone.
          if (rktp->rktp_leader_id == nodeid && !(rktp->rktp_broker && rktp->rktp_next_broker)) {
            ravlin_toppar_broker_update(rktp, rktp->rktp_leader_id, rkb, "broker node information updated");
            topic_cnt++;
          }
        }
        if (topic_cnt)
          ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC | RAVLIN_DBG_BROKER, "LEADER", "Mapped %d partition(s) to broker",
                         topic_cnt);
        cnt += topic_cnt;
      }
    }
    (void)cnt;
    std::lock_guard blk(rkb->lock);
    if (rkb->state == RAVLIN_BROKER_STATE_UP) ravlin_broker_set_state(rkb, RAVLIN_BROKER_STATE_UPDATE);
  }
  ravlin_brokers_broadcast_state_change(rk);
}

void purge(ravlin_broker_t *rkb, ravlin_op_t *rko) {
  int flags = rko->payload<ravlin_op_purge_s>()->flags;
  int inflight = 0, retry = 0, outq = 0, partial = 0;
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_QUEUE | RAVLIN_DBG_TOPIC, "PURGE", "Purging queues with flags %s",
                 ravlin_purge_flags2str(flags));
  if (flags & 0x2)
    inflight = ravlin_broker_bufq_timeout_scan(rkb, true, &rkb->waitresps, nullptr, RAVLINP_Produce,
                                               RAVLIN_RESP_ERR__PURGE_INFLIGHT, 0, nullptr, 0);
  if (flags & 0x1) {
    retry = ravlin_broker_bufq_timeout_scan(rkb, false, &rkb->retrybufs, nullptr, RAVLINP_Produce,
                                            RAVLIN_RESP_ERR__PURGE_QUEUE, 0, nullptr, 0);
    outq = ravlin_broker_bufq_timeout_scan(rkb, false, &rkb->outbufs, &partial, RAVLINP_Produce,
                                           RAVLIN_RESP_ERR__PURGE_QUEUE, 0, nullptr, 0);
    // A request cut off midway leaves the stream unusable for whatever would follow it, so the
    // connection has to go.
    if (partial)
      ravlin_broker_fail(rkb, RAVLIN_LOG_DEBUG, RAVLIN_RESP_ERR__PURGE_QUEUE,
                         "Purged %d partially sent request: forcing disconnect", partial);
  }
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_QUEUE | RAVLIN_DBG_TOPIC, "PURGEQ",
                 "Purged %i in-flight, %i retry-queued, %i out-queue, %i partially-sent requests",
                 inflight, retry, outq, partial);
  if (flags & RAVLIN_PURGE_F_QUEUE) {
    int msg_cnt = 0, part_cnt = 0;
    for (ravlin_toppar_t *rktp = rkb->toppars_head; rktp; rktp = rktp->rktp_rkblink_next) {
      int r = ravlin_toppar_purge_queues(rktp, flags, true);
      if (r > 0) {
        msg_cnt += r;
        part_cnt++;
      }
    }
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_QUEUE | RAVLIN_DBG_TOPIC, "PURGEQ", "Purged %i message(s) from %d partition(s)",
                   msg_cnt, part_cnt);
  }
}

}  // namespace

// Returns true to make ravlin_broker_ops_io_serve stop draining and carry on with its round.
bool ravlin_broker_op_serve(ravlin_broker_t *rkb, ravlin_op_t *rko) {
  ravlin_assert_broker_thread(rkb);
  bool wakeup = false;

  switch (rko->type) {
    case RAVLIN_OP_NODE_UPDATE:
      node_update(rkb, rko);
      break;

    case RAVLIN_OP_XMIT_BUF: {
      ravlin_buf_t *rkbuf = rko->payload<ravlin_op_xbuf_s>()->rkbuf;
      // The buffer is detached first because ownership passes on below; the op must not still
      // refer to it when it is replied to.
      rko->payload<ravlin_op_xbuf_s>()->rkbuf = nullptr;
      // The internal broker has no connection to send on, so the request is completed with a
      // transport error at once.
      if (rkb->source == RAVLIN_INTERNAL)
        ravlin_buf_callback(rkb->rk, rkb, RAVLIN_RESP_ERR__TRANSPORT, nullptr, rkbuf);
      else
        ravlin_broker_buf_enq0(rkb, rkbuf);
      break;
    }

    case RAVLIN_OP_XMIT_RETRY: {
      ravlin_buf_t *rkbuf = rko->payload<ravlin_op_xbuf_s>()->rkbuf;
      rko->payload<ravlin_op_xbuf_s>()->rkbuf = nullptr;
      ravlin_broker_buf_retry(rkb, rkbuf);
      break;
    }

    case RAVLIN_OP_PARTITION_JOIN:
      ravlin_broker_partition_join(rkb, rko);
      return false; /* replied to or passed on */

    case RAVLIN_OP_PARTITION_LEAVE:
      ravlin_broker_partition_leave(rkb, rko);
      // Returns before the common reply at the end, which would otherwise answer this op a second
      // time.
      return false;

    case RAVLIN_OP_TERMINATE:
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "TERM",
                     "Received TERMINATE op in state %s: %d refcnts, %d toppar(s), %d active toppar(s), "
                     "%d outbufs, %d waitresps, %d retrybufs",
                     ravlin_broker_state_names[rkb->state], rkb->refcnt.load(), rkb->toppar_cnt,
                     rkb->active_toppar_cnt, ravlin_bufq_cnt(&rkb->outbufs), ravlin_bufq_cnt(&rkb->waitresps),
                     ravlin_bufq_cnt(&rkb->retrybufs));
      ravlin_broker_fail(rkb, RAVLIN_LOG_DEBUG, RAVLIN_RESP_ERR__DESTROY, "Client is terminating");
      wakeup = true;
      break;

    case RAVLIN_OP_WAKEUP:
      wakeup = true;
      break;

    case RAVLIN_OP_PURGE:
      purge(rkb, rko);
      break;

    case RAVLIN_OP_CONNECT: {
      if (rkb->state == RAVLIN_BROKER_STATE_INIT) {
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "CONNECT", "Received CONNECT op");
        rkb->persistconn_internal++;
        std::lock_guard lk(rkb->lock);
        ravlin_broker_set_state(rkb, RAVLIN_BROKER_STATE_TRY_CONNECT);
      } else if (rkb->state >= RAVLIN_BROKER_STATE_TRY_CONNECT) {
        bool changed;
        {
          std::lock_guard lk(rkb->lock);
          // The epoch is compared under the lock that node_update holds while raising it. A
          // difference means the current connection was made to an older host name.
          changed = rkb->nodename_epoch != rkb->connect_epoch;
        }
        if (changed)
          ravlin_broker_fail(rkb, RAVLIN_LOG_DEBUG, RAVLIN_RESP_ERR__TRANSPORT,
                             "Closing connection due to nodename change");
      }
      rkb->ts_reconnect = 0; /* the next attempt does not wait */
      wakeup = true;
      break;
    }

    case RAVLIN_OP_SASL_REAUTH: {
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "REAUTH", "Received REAUTH op");
      rkb->max_inflight = 1;
      std::lock_guard lk(rkb->lock);
      ravlin_broker_set_state(rkb, RAVLIN_BROKER_STATE_REAUTH);
      wakeup = true;
      break;
    }

    default:
      RAVLIN_CRASH(rkb->rk, "unhandled op type");
  }

  // Reached by the ops that break out of the switch: they get a success reply, whatever became of
  // the request they carried.
  ravlin_op_reply(rko, RAVLIN_RESP_ERR_NO_ERROR);
  return wakeup;
}
