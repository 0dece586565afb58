// Application polling: the dispatcher that serves each operation with the
// application's callbacks, the poll calls, the consumer's message pops and
// the consumer close.
#include "core/ravlin_poll.h"
#include "cgrp/ravlin_cgrp_int.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "broker/ravlin_broker.h"
#include "core/ravlin_error.h"
#include "core/ravlin_event.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "msg/ravlin_msg.h"
#include "telemetry/ravlin_telemetry.h"
#include "topic/ravlin_topic.h"

namespace {

typedef void(error_cb_t)(ravlin_t *rk, int err, const char *reason, void *opaque);
typedef void(throttle_cb_t)(ravlin_t *rk, const char *broker_name, int32_t broker_id, int throttle_time_ms,
                            void *opaque);
typedef int(stats_cb_t)(ravlin_t *rk, char *json, size_t json_len, void *opaque);
typedef void(consume_cb_t)(ravlin_message_t *rkmessage, void *opaque);
typedef void(dr_msg_cb_t)(ravlin_t *rk, const ravlin_message_t *rkmessage, void *opaque);
typedef void(dr_cb_t)(ravlin_t *rk, void *payload, size_t len, ravlin_resp_err_t err, void *opaque, void *msg_opaque);

[[noreturn]] void unhandled(const char *func, int line, ravlin_op_t *rko) {
  std::fprintf(stderr, "INTERNAL ERROR: libravlin %s:%d: ", func, line);
  std::fprintf(stderr, "Can't handle op type %s (0x%x)\n", ravlin_op2str(rko->type), static_cast<unsigned>(rko->type));
  std::abort();
}

ravlin_op_res_t serve_error(ravlin_t *rk, ravlin_op_t *rko) {
  const char *reason = rko->payload<ravlin_op_err_s>()->errstr;
  if (!reason) reason = ravlin_err2str(rko->err);
  if (rk->conf.error_cb)
    reinterpret_cast<error_cb_t *>(rk->conf.error_cb)(rk, rko->err, reason, rk->conf.opaque);
  else
    ravlin_log(rk, RAVLIN_LOG_ERR, "ERROR", "%s: %s", rk->name, reason);
  return RAVLIN_OP_RES_HANDLED;
}

/* Hands the messages of a delivery report to the application one at a time;
 * a yield stops between two and puts the rest back at the head of rkq (the
 * serving loop's own batch queue). */
ravlin_op_res_t serve_dr(ravlin_t *rk, ravlin_q_t *rkq, ravlin_op_t *rko) {
  auto *dr = rko->payload<ravlin_op_dr_s>();
  while (ravlin_msg_t *rkm = ravlin_msgq_pop(&dr->msgq)) {
    ravlin_msg_prefetch(ravlin_msgq_first(&dr->msgq), true);
    ravlin_message_t *rkmessage = ravlin_message_get_from_rkm(rko, rkm);
    if (rk->conf.dr_msg_cb) {
      reinterpret_cast<dr_msg_cb_t *>(rk->conf.dr_msg_cb)(rk, rkmessage, rk->conf.opaque);
    } else if (rk->conf.dr_cb) {
      reinterpret_cast<dr_cb_t *>(rk->conf.dr_cb)(rk, rkmessage->payload, rkmessage->len, rkmessage->err,
                                                 rk->conf.opaque, rkmessage->_private);
    } else if (rk->dr_mode == 2) {
      ravlin_log(rk, RAVLIN_LOG_WARNING, "DRDROP",
                 "Dropped delivery report for message to %s [%" PRId32 "] (%s) with opaque %p: flush() or poll() "
                 "should not be called when EVENT_DR is enabled",
                 dr->rkt->rkt_topic->str, rkmessage->partition, ravlin_err2name(rkmessage->err), rkmessage->_private);
    } else {
      RAVLIN_CRASH(rk, "assert: !*\"delivery report without a delivery report mode\"");
    }
    // Each message's share of the producer queue goes before the next
    // callback, which may produce (and wait for room).
    ravlin_msg_destroy(rk, rkm);
    if (ravlin_yield_thread) {
      ravlin_msg_mem_flush();
      if (ravlin_msgq_len(&dr->msgq) > 0) {
        // Not the queue's own head insert: for an op of priority 0 it goes
        // behind what is queued, and reports of a later batch would overtake
        // the rest of this one.
        ravlin_q_return_to_front(rkq, rko);
        return RAVLIN_OP_RES_YIELD;
      }
      ravlin_op_destroy(rko);
      return RAVLIN_OP_RES_YIELD;
    }
  }
  ravlin_msgq_init(&dr->msgq);
  ravlin_msg_mem_flush();
  return RAVLIN_OP_RES_HANDLED;
}

struct ConsumeCb {
  consume_cb_t *cb;
  void *opaque;
};

/* An op of a partition whose version moved on since (a seek, a new
 * assignment): it is dropped, and does not move the position. */
bool op_outdated(ravlin_op_t *rko) {
  return rko->version && rko->rktp && rko->version < ravlin_toppar_version(rko->rktp);
}

bool is_control_record(ravlin_op_t *rko) {
  return rko->type == RAVLIN_OP_FETCH && (rko->payload<ravlin_op_fetch_s>()->rkm.rkm_flags & RAVLIN_MSG_F_CONTROL);
}

ravlin_op_res_t ravlin_consume_cb(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko, ravlin_q_cb_type_t, void *opaque) {
  auto *ctx = static_cast<ConsumeCb *>(opaque);
  bool outdated = op_outdated(rko);
  bool ctrl = is_control_record(rko);
  if (!outdated && ctrl) {
    ravlin_fetch_op_app_prepare(rk, rko);
  } else if (!outdated && rko->type != RAVLIN_OP_BARRIER) {
    ravlin_message_t *rkmessage = ravlin_message_get(rko);
    if (rko->type == RAVLIN_OP_FETCH) ravlin_fetch_op_app_prepare(rk, rko);
    ctx->cb(rkmessage, ctx->opaque);
  }
  ravlin_op_destroy(rko); /* a serve callback destroys what it handles */
  return RAVLIN_OP_RES_HANDLED;
}

bool is_return_mode(ravlin_q_cb_type_t cb_type) {
  return cb_type == RAVLIN_Q_CB_RETURN || cb_type == RAVLIN_Q_CB_FORCE_RETURN;
}

}  // namespace

ravlin_op_res_t ravlin_poll_cb(ravlin_t *rk, ravlin_q_t *rkq, ravlin_op_t *rko, ravlin_q_cb_type_t cb_type,
                               void *) {
  // Control records never reach the application as events either; the
  // position moves past them, as with the consume callback: unless the op is
  // outdated, when it goes without touching the position.
  if (cb_type == RAVLIN_Q_CB_EVENT && is_control_record(rko)) {
    if (!op_outdated(rko)) ravlin_fetch_op_app_prepare(rk, rko);
    ravlin_op_destroy(rko);
    return RAVLIN_OP_RES_HANDLED;
  }
  if (cb_type == RAVLIN_Q_CB_EVENT && ravlin_event_setup(rk, rko)) return RAVLIN_OP_RES_PASS;

  ravlin_op_res_t res = RAVLIN_OP_RES_HANDLED;
  switch (rko->type) {
    case RAVLIN_OP_FETCH:
      if (!rk->conf.consume_cb || is_return_mode(cb_type)) return RAVLIN_OP_RES_PASS;
      {
        // The application's callback ends this poll for max.poll.interval.ms;
        // the op is destroyed by the consume callback.
        rk->ts_poll_end = ravlin_clock();
        ConsumeCb ctx{reinterpret_cast<consume_cb_t *>(rk->conf.consume_cb), rk->conf.opaque};
        return ravlin_consume_cb(rk, rkq, rko, cb_type, &ctx);
      }

    case RAVLIN_OP_CONSUMER_ERR:
      if (is_return_mode(cb_type)) return RAVLIN_OP_RES_PASS;
      [[fallthrough]];
    case RAVLIN_OP_ERR:
      res = serve_error(rk, rko);
      break;

    case RAVLIN_OP_DR:
      res = serve_dr(rk, rkq, rko);
      break;

    case RAVLIN_OP_STATS: {
      auto *stats = rko->payload<ravlin_op_stats_s>();
      if (rk->conf.stats_cb &&
          reinterpret_cast<stats_cb_t *>(rk->conf.stats_cb)(rk, stats->json, stats->json_len, rk->conf.opaque) == 1)
        stats->json = nullptr; /* the application keeps the text */
      break;
    }

    case RAVLIN_OP_REBALANCE:
      ravlin_cgrp_rebalance_serve(rk, rko);
      break;

    case RAVLIN_OP_TERMINATE:
    /* The group's answer to a close on the application's queue: the close
     * is over (ravlin_consumer_closed tells so). */
    case RAVLIN_OP_TERMINATE | RAVLIN_OP_REPLY:
      ravlin_op_destroy(rko);
      return RAVLIN_OP_RES_YIELD;

    case RAVLIN_OP_THROTTLE:
      if (rk->conf.throttle_cb) {
        auto *t = rko->payload<ravlin_op_throttle_s>();
        reinterpret_cast<throttle_cb_t *>(rk->conf.throttle_cb)(rk, t->nodename, t->nodeid, t->throttle_time,
                                                                rk->conf.opaque);
      }
      break;

    case RAVLIN_OP_LOG: {
      auto *log = rko->payload<ravlin_op_log_s>();
      if (rk->conf.log.log_cb && log->level <= rk->conf.log.log_level)
        rk->conf.log.log_cb(rk, log->level, log->fac, log->str);
      break;
    }

    case RAVLIN_OP_CREATETOPICS:
    case RAVLIN_OP_DELETETOPICS:
    case RAVLIN_OP_CREATEPARTITIONS:
    case RAVLIN_OP_ALTERCONFIGS:
    case RAVLIN_OP_INCREMENTALALTERCONFIGS:
    case RAVLIN_OP_DESCRIBECONFIGS:
    case RAVLIN_OP_DELETERECORDS:
    case RAVLIN_OP_DELETEGROUPS:
    case RAVLIN_OP_CREATEACLS:
    case RAVLIN_OP_DESCRIBEACLS:
    case RAVLIN_OP_DELETEACLS:
    case RAVLIN_OP_ADMIN_FANOUT:
    case RAVLIN_OP_LISTOFFSETS:
      res = ravlin_op_call(rk, rkq, rko);
      break;

    case RAVLIN_OP_ADMIN_RESULT:
      if (is_return_mode(cb_type)) return RAVLIN_OP_RES_PASS;
      break;

    case RAVLIN_OP_PURGE:
      ravlin_purge(rk, rko->payload<ravlin_op_purge_s>()->flags);
      break;

    case RAVLIN_OP_TXN:
      RAVLIN_ASSERT(rk, std::this_thread::get_id() == rk->thread_id);
      res = ravlin_op_call(rk, rkq, rko);
      break;

    case RAVLIN_OP_BARRIER:
      break;

    case RAVLIN_OP_METADATA_UPDATE:
      res = static_cast<ravlin_op_res_t>(ravlin_metadata_update_op(
          rk, static_cast<ravlin_metadata_internal_t *>(rko->payload<ravlin_op_metadata_s>()->mdi)));
      break;

    case RAVLIN_OP_SET_TELEMETRY_BROKER:
      ravlin_set_telemetry_broker_maybe(rk, rko->payload<ravlin_op_broker_s>()->rkb);
      break;

    case RAVLIN_OP_TERMINATE_TELEMETRY:
      ravlin_telemetry_schedule_termination(rk);
      break;

    case RAVLIN_OP_OFFSET_COMMIT | RAVLIN_OP_REPLY:
      if (is_return_mode(cb_type) && !rko->payload<ravlin_op_cgrp_s>()->commit_cb) return RAVLIN_OP_RES_PASS;
      ravlin_cgrp_offset_commit_reply_serve(rk, rko);
      break;

    case RAVLIN_OP_FETCH_STOP | RAVLIN_OP_REPLY:
      ravlin_assignment_partition_stopped(rk, rko->rktp);
      break;

    default:
      if (rko->type & RAVLIN_OP_CB) {
        res = ravlin_op_call(rk, rkq, rko);
        break;
      }
      unhandled(__func__, __LINE__, rko);
  }

  if (res == RAVLIN_OP_RES_HANDLED) ravlin_op_destroy(rko);
  return res;
}

/* ------------------------------------------------------------------------ */
/* Poll calls */

extern "C" int ravlin_poll(ravlin_t *rk, int timeout_ms) {
  return ravlin_q_serve(rk->rep_q, timeout_ms, 0, RAVLIN_Q_CB_CALLBACK, ravlin_poll_cb, nullptr);
}

ravlin_message_t *ravlin_consume_op_message(ravlin_t *rk, ravlin_op_t *rko) {
  // Control records never reach the application; the position moves past them.
  if (rko->type == RAVLIN_OP_FETCH && (rko->payload<ravlin_op_fetch_s>()->rkm.rkm_flags & RAVLIN_MSG_F_CONTROL)) {
    ravlin_fetch_op_app_prepare(rk, rko);
    ravlin_op_destroy(rko);
    return nullptr;
  }
  if (rko->type != RAVLIN_OP_FETCH && rko->type != RAVLIN_OP_CONSUMER_ERR)
    RAVLIN_CRASH(rk, "assert: !*\"unexpected op type\"");
  ravlin_message_t *rkmessage = ravlin_message_get(rko);
  if (rko->type == RAVLIN_OP_FETCH) ravlin_fetch_op_app_prepare(rk, rko);
  return rkmessage;
}

void ravlin_app_pos_run_flush(ravlin_t *rk, ravlin_app_pos_run_s *run) {
  if (!run->rktp) return;
  ravlin_update_app_pos(rk, run->rktp, run->offset, run->leader_epoch, true);
  run->rktp = nullptr;
}

ravlin_message_t *ravlin_consume_op_message_run(ravlin_t *rk, ravlin_op_t *rko, ravlin_app_pos_run_s *run) {
  if (rko->type != RAVLIN_OP_FETCH || rko->err || !rko->rktp ||
      (rko->payload<ravlin_op_fetch_s>()->rkm.rkm_flags & RAVLIN_MSG_F_CONTROL)) {
    // What is destroyed here, or moves no position: the run's position is
    // set first, so positions keep their order.
    ravlin_app_pos_run_flush(rk, run);
    return ravlin_consume_op_message(rk, rko);
  }
  if (run->rktp && run->rktp != rko->rktp) ravlin_app_pos_run_flush(rk, run);
  ravlin_msg_t *rkm = &rko->payload<ravlin_op_fetch_s>()->rkm;
  ravlin_message_t *rkmessage;
  if (rkm->rkm_rkmessage.rkt && !rkm->rkm_rkmessage.err) {
    // A block's fetched message, its topic and partition already set: what
    // ravlin_message_get would still do.
    rkmessage = &rkm->rkm_rkmessage;
    rkmessage->_private = rko;
    if (ravlin_t *crk = rko->rk ? rko->rk : rkmessage->rkt->rkt_rk; !kes_list_empty(&crk->conf.interceptors.on_consume))
      ravlin_interceptors_on_consume(crk, rkmessage);
  } else {
    rkmessage = ravlin_message_get(rko);
  }
  run->rktp = rko->rktp;
  run->offset = rkm->rkm_rkmessage.offset + 1;
  run->leader_epoch = rkm->rkm_u.consumer.leader_epoch;
  return rkmessage;
}

ravlin_message_t *ravlin_consume0(ravlin_t *rk, ravlin_q_t *rkq, int timeout_ms) {
  int64_t timeout_us = timeout_ms > 0 ? static_cast<int64_t>(timeout_ms) * 1000 : timeout_ms;
  int64_t deadline = timeout_ms > 0 ? ravlin_clock() + timeout_us : 0;
  ravlin_yield_thread = 0;
  // The pop serves (and goes past) every op the dispatcher handles; it
  // returns nothing on a time-out or a yield.
  ravlin_op_t *rko;
  ravlin_message_t *rkmessage = nullptr;
  while ((rko = ravlin_q_pop_serve(rkq, timeout_us, 0, RAVLIN_Q_CB_RETURN, ravlin_poll_cb, nullptr))) {
    if ((rkmessage = ravlin_consume_op_message(rk, rko))) break;
    if (timeout_ms > 0) {
      timeout_us = deadline - ravlin_clock();
      if (timeout_us < 0) timeout_us = 0;
    }
  }
  if (!rko) {
    bool yielded = ravlin_yield_thread || timeout_ms < 0 || (timeout_ms > 0 && ravlin_clock() < deadline);
    if (yielded) {
      errno = EINTR;
      ravlin_set_last_error(RAVLIN_RESP_ERR__INTR, EINTR);
    } else {
      errno = ETIMEDOUT;
      ravlin_set_last_error(RAVLIN_RESP_ERR__TIMED_OUT, ETIMEDOUT);
    }
    return nullptr;
  }
  ravlin_set_last_error(RAVLIN_RESP_ERR_NO_ERROR, 0);
  return rkmessage;
}

int ravlin_consume_callback0(ravlin_q_t *rkq, int timeout_ms, int max_cnt, consume_cb_t *cb, void *opaque) {
  ConsumeCb ctx{cb, opaque};
  return ravlin_q_serve(rkq, timeout_ms, max_cnt, RAVLIN_Q_CB_RETURN, ravlin_consume_cb, &ctx);
}

extern "C" ravlin_message_t *ravlin_consumer_poll(ravlin_t *rk, int timeout_ms) {
  if (!rk->cgrp) {
    ravlin_message_t *rkmessage = ravlin_message_new();
    rkmessage->err = RAVLIN_RESP_ERR__UNKNOWN_GROUP;
    return rkmessage;
  }
  return ravlin_consume0(rk, rk->consumer_q, timeout_ms);
}

extern "C" ravlin_resp_err_t ravlin_poll_set_consumer(ravlin_t *rk) {
  if (!rk->cgrp) return RAVLIN_RESP_ERR__UNKNOWN_GROUP;
  ravlin_q_fwd_set0(rk->rep_q, rk->consumer_q, true, false);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

/* ------------------------------------------------------------------------ */
/* Consumer close */

ravlin_error_t *ravlin_consumer_close_q(ravlin_t *rk, ravlin_q_t *rkq) {
  ravlin_cgrp_t *rkcg = rk->cgrp;
  if (!rkcg)
    return ravlin_error_new(RAVLIN_RESP_ERR__UNKNOWN_GROUP, "Consume close called on non-group consumer");
  if (rkcg->rkcg_terminated.load()) return ravlin_error_new(RAVLIN_RESP_ERR__DESTROY, "Consumer already closed");
  if (!(rk->terminate.load() & RAVLIN_DESTROY_F_NO_CONSUMER_CLOSE))
    if (ravlin_error_t *fatal = ravlin_get_fatal_error(rk)) return fatal;
  ravlin_dbg(rk, RAVLIN_DBG_CONSUMER | RAVLIN_DBG_CGRP, "CLOSE", "Closing consumer");
  /* Everything the group's termination produces (revocations, commit
   * results, errors) and the terminate reply reach the close queue. */
  ravlin_q_fwd_set(rkcg->rkcg_q, rkq);
  ravlin_cgrp_terminate(rkcg, ravlin_replyq_t{ravlin_q_keep(rkq), 0});
  return nullptr;
}

extern "C" ravlin_resp_err_t ravlin_consumer_close(ravlin_t *rk) {
  ravlin_q_t *rkq = ravlin_q_new(rk);
  ravlin_error_t *error = ravlin_consumer_close_q(rk, rkq);
  if (error) {
    ravlin_resp_err_t err = ravlin_error_is_fatal(error) ? RAVLIN_RESP_ERR__FATAL : ravlin_error_code(error);
    ravlin_error_destroy(error);
    ravlin_q_destroy_owner(rkq);
    return err;
  }
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
  if (rk->terminate.load() & RAVLIN_DESTROY_F_NO_CONSUMER_CLOSE) {
    /* The group shuts down on the main thread without the application:
     * its rebalances are applied there, its events are dropped. */
    ravlin_dbg(rk, RAVLIN_DBG_CONSUMER, "CLOSE", "Disabling and purging temporary queue to quench close events");
    ravlin_q_disable(rkq);
    ravlin_q_purge(rkq);
  } else {
    ravlin_dbg(rk, RAVLIN_DBG_CONSUMER, "CLOSE", "Waiting for close events");
    /* A close while another runs is told so, but the group's events now
     * come here: they are served until the group has terminated, as the
     * other close may not be polling its queue. */
    bool other_close = false;
    for (;;) {
      ravlin_op_t *rko = ravlin_q_pop(rkq, other_close ? 100 : -1, 0);
      if (!rko) {
        if (!other_close) {
          err = RAVLIN_RESP_ERR__TIMED_OUT;
          break;
        }
        if (rk->cgrp->rkcg_terminated.load()) break;
        continue;
      }
      const int type = rko->type & RAVLIN_OP_TYPE_MASK;
      if (type == RAVLIN_OP_TERMINATE) {
        err = rko->err;
        ravlin_op_destroy(rko);
        break;
      }
      if (type == RAVLIN_OP_CONSUMER_ERR && rko->err == RAVLIN_RESP_ERR__IN_PROGRESS && !rko->rktp) {
        err = rko->err;
        other_close = true;
        ravlin_op_destroy(rko);
        continue;
      }
      if (ravlin_poll_cb(rk, rkq, rko, RAVLIN_Q_CB_RETURN, nullptr) == RAVLIN_OP_RES_PASS) ravlin_op_destroy(rko);
    }
  }
  ravlin_q_destroy_owner(rkq);
  if (err)
    ravlin_dbg(rk, RAVLIN_DBG_CONSUMER | RAVLIN_DBG_CGRP, "CLOSE", "Consumer closed with error: %s",
               ravlin_err2str(err));
  else
    ravlin_dbg(rk, RAVLIN_DBG_CONSUMER | RAVLIN_DBG_CGRP, "CLOSE", "Consumer closed");
  return err;
}

/* The close's events go to the application's queue, which it polls until
 * ravlin_consumer_closed: its rebalance callback, commit results and
 * errors are served there. */
extern "C" ravlin_error_t *ravlin_consumer_close_queue(ravlin_t *rk, ravlin_queue_t *rkqu) {
  if (!rkqu) return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "Queue must be specified");
  return ravlin_consumer_close_q(rk, ravlin_queue_q(rkqu));
}

extern "C" int ravlin_consumer_closed(ravlin_t *rk) {
  // A handle without a consumer group has nothing to close.
  return rk->cgrp && rk->cgrp->rkcg_terminated.load() ? 1 : 0;
}
