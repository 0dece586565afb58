// The application's view of the library's queues (queue handles,
// forwarding, wake-ups) and of the operations delivered as events.
#include "core/ravlin_event.h"
#include "cgrp/ravlin_cgrp_int.h"

#include <cstdio>
#include <cstring>

#include "core/ravlin_background.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_poll.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "kes/kesstring.h"
#include "msg/ravlin_msg.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

/* ------------------------------------------------------------------------ */
/* Queues */

ravlin_queue_t *ravlin_queue_new0(ravlin_t *rk, ravlin_q_t *rkq) {
  // The zeroed allocation leaves rkqu_is_owner at 0, so ravlin_queue_destroy only gives back the
  // reference taken here and leaves the shared queue and its contents alone.
  auto *rkqu = static_cast<ravlin_queue_t *>(kes_calloc(1, sizeof(ravlin_queue_t)));
  rkqu->rkqu_q = ravlin_q_keep(rkq);
  rkqu->rkqu_rk = rk;
  return rkqu;
}

// Makes a queue of the application's own. Unlike a handle from ravlin_queue_new0 it is marked as
// owner, so destroying it also shuts down the queue behind it.
extern "C" ravlin_queue_t *ravlin_queue_new(ravlin_t *rk) {
  auto *rkqu = static_cast<ravlin_queue_t *>(kes_calloc(1, sizeof(ravlin_queue_t)));
  // The new queue's initial reference goes straight into the handle, so no ravlin_q_keep is
  // needed; ravlin_queue_destroy drops it.
  rkqu->rkqu_q = ravlin_q_new0(rk, false, "ravlin_queue_new");
  rkqu->rkqu_rk = rk;
  rkqu->rkqu_is_owner = 1;
  return rkqu;
}

// An owned queue is disabled and then purged while the handle still holds its reference. A
// borrowed queue, such as the reply queue, must skip both steps because the library goes on using
// it.
extern "C" void ravlin_queue_destroy(ravlin_queue_t *rkqu) {
  if (rkqu->rkqu_is_owner) {
    ravlin_q_disable(rkqu->rkqu_q);
    ravlin_q_purge(rkqu->rkqu_q);
  }
  ravlin_q_destroy(rkqu->rkqu_q);
  std::free(rkqu);
}

// Allocates a new handle on each call, so each result needs its own ravlin_queue_destroy.
extern "C" ravlin_queue_t *ravlin_queue_get_main(ravlin_t *rk) { return ravlin_queue_new0(rk, rk->rep_q); }

extern "C" ravlin_queue_t *ravlin_queue_get_consumer(ravlin_t *rk) {
  // Only a consumer group has a consumer queue of its own.
  if (!rk->cgrp) return nullptr;
  return ravlin_queue_new0(rk, rk->cgrp->rkcg_q);
}

// Returns null on a producer and when the look-up finds no partition, so callers must check before
// using the handle.
extern "C" ravlin_queue_t *ravlin_queue_get_partition(ravlin_t *rk, const char *topic, int32_t partition) {
  if (rk->type == RAVLIN_PRODUCER) return nullptr;
  ravlin_toppar_t *rktp = ravlin_toppar_get2(rk, topic, partition, false, true);
  if (!rktp) return nullptr;
  // The handle keeps the fetch queue alive; the look-up reference goes.
  ravlin_queue_t *rkqu = ravlin_queue_new0(rk, rktp->rktp_fetchq);
  ravlin_toppar_destroy(rktp);
  return rkqu;
}

extern "C" ravlin_queue_t *ravlin_queue_get_background(ravlin_t *rk) {
  // The exclusive lock covers both the check and the creation, so two first callers at once cannot
  // each start a background thread. Later calls find background_q set and only wrap it.
  std::unique_lock lk(rk->lock);
  if (!rk->background_q) {
    char errstr[256];
    if (ravlin_background_thread_create(rk, errstr, sizeof errstr)) {
      ravlin_log(rk, RAVLIN_LOG_ERR, "BACKGROUND", "Failed to create background thread: %s", errstr);
      return nullptr;
    }
  }
  return ravlin_queue_new0(rk, rk->background_q);
}

extern "C" ravlin_resp_err_t ravlin_set_log_queue(ravlin_t *rk, ravlin_queue_t *rkqu) {
  // log_q exists only when the handle was configured with log.queue; otherwise there is nothing to
  // forward.
  if (!rk->log_q) return RAVLIN_RESP_ERR__NOT_CONFIGURED;
  // A null rkqu sends the logs to the reply queue, which the application polls, instead of
  // clearing the forwarding.
  ravlin_q_fwd_set0(rk->log_q, rkqu ? rkqu->rkqu_q : rk->rep_q, true, false);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

extern "C" void ravlin_queue_forward(ravlin_queue_t *src, ravlin_queue_t *dst) {
  // A null dst is passed on as a null target. There is no fallback to the reply queue here, unlike
  // in ravlin_set_log_queue.
  ravlin_q_fwd_set0(src->rkqu_q, dst ? dst->rkqu_q : nullptr, true, true);
}

extern "C" size_t ravlin_queue_length(ravlin_queue_t *rkqu) {
  return static_cast<size_t>(ravlin_q_len(rkqu->rkqu_q));
}

extern "C" void ravlin_queue_io_event_enable(ravlin_queue_t *rkqu, int fd, const void *payload, size_t size) {
  ravlin_q_io_event_enable(rkqu->rkqu_q, fd, payload, size);
}

extern "C" void ravlin_queue_cb_event_enable(ravlin_queue_t *rkqu, void (*event_cb)(ravlin_t *rk, void *opaque),
                                             void *opaque) {
  ravlin_q_cb_event_enable(rkqu->rkqu_q, event_cb, opaque);
}

extern "C" void ravlin_queue_yield(ravlin_queue_t *rkqu) { ravlin_q_yield(rkqu->rkqu_q); }

// The handle is ignored: the request concerns the calling thread, not one client instance.
extern "C" void ravlin_yield(ravlin_t *) { ravlin_yield_thread_set(); }

extern "C" ravlin_event_t *ravlin_queue_poll(ravlin_queue_t *rkqu, int timeout_ms) {
  // Milliseconds become microseconds, so 250 gives 250000. Zero and negative values pass
  // unchanged, which keeps -1 as -1 instead of -1000. Widening before the multiplication avoids
  // overflow for timeouts above about 2147483 ms.
  int64_t timeout_us = timeout_ms > 0 ? static_cast<int64_t>(timeout_ms) * 1000 : timeout_ms;
  // The popped op itself is returned as the event. The caller owns it and releases it with
  // ravlin_event_destroy.
  return ravlin_q_pop_serve(rkqu->rkqu_q, timeout_us, 0, RAVLIN_Q_CB_EVENT, ravlin_poll_cb, nullptr);
}

extern "C" int ravlin_queue_poll_callback(ravlin_queue_t *rkqu, int timeout_ms) {
  // Serves the same queue in callback mode, so ops go to ravlin_poll_cb and no event is returned.
  // The timeout stays in milliseconds here, unlike the one given to ravlin_q_pop_serve above.
  return ravlin_q_serve(rkqu->rkqu_q, timeout_ms, 0, RAVLIN_Q_CB_CALLBACK, ravlin_poll_cb, nullptr);
}

/* ------------------------------------------------------------------------ */
/* Event set-up */

bool ravlin_event_setup(ravlin_t *rk, ravlin_op_t *rko) {
  // Ops flagged this way are turned down before their evtype or payload is touched.
  if (rko->flags & RAVLIN_OP_F_NO_EVENT) return false;
  // An evtype that is already set wins over the op type. Admin results depend on this:
  // RAVLIN_OP_ADMIN_RESULT has no case below, so such an op counts as an event only if its creator
  // filled in evtype. An op type without a case keeps 0 and ends at the final return false.
  if (rko->evtype == 0) {
    switch (RAVLIN_OP_TYPE(rko)) {
      case RAVLIN_OP_DR: rko->evtype = RAVLIN_EVENT_DR; break;
      case RAVLIN_OP_FETCH: rko->evtype = RAVLIN_EVENT_FETCH; break;
      case RAVLIN_OP_LOG: rko->evtype = RAVLIN_EVENT_LOG; break;
      case RAVLIN_OP_ERR:
      case RAVLIN_OP_CONSUMER_ERR: rko->evtype = RAVLIN_EVENT_ERROR; break;
      case RAVLIN_OP_REBALANCE: rko->evtype = RAVLIN_EVENT_REBALANCE; break;
      case RAVLIN_OP_OFFSET_COMMIT: rko->evtype = RAVLIN_EVENT_OFFSET_COMMIT; break;
      case RAVLIN_OP_STATS: rko->evtype = RAVLIN_EVENT_STATS; break;
      case RAVLIN_OP_OAUTHBEARER_REFRESH: rko->evtype = RAVLIN_EVENT_OAUTHBEARER_TOKEN_REFRESH; break;
      default: break;
    }
  }
  int ev = rko->evtype;
  if (ev == RAVLIN_EVENT_FETCH) {
    /* ravlin_event_message_next moves the application's position, which
     * reads the handle's configuration. With a consume callback set the
     * message goes to the callback instead of out as an event. */
    rko->rk = rk;
    return !rk->conf.consume_cb;
  }
  if (ev == RAVLIN_EVENT_DR) {
    rko->rk = rk;
    auto *dr = rko->payload<ravlin_op_dr_s>();
    // msgq2 has to be initialised before ravlin_event_message_next starts moving messages from
    // msgq into it. do_purge2 is set along with it, so the flag goes with an initialised queue.
    ravlin_msgq_init(&dr->msgq2);
    dr->do_purge2 = 1;
    return true;
  }
  // These types need no preparation. The values 100 to 107 are tested as a plain range because
  // none of them is a power of two. The last range accepts single-bit values only: 8 & 7 is 0 and
  // passes that test, while 12 & 11 is 8 and fails. A new result type must fit one of these tests
  // or it is never delivered as an event.
  if (ev == RAVLIN_EVENT_LOG || ev == RAVLIN_EVENT_REBALANCE || ev == RAVLIN_EVENT_OFFSET_COMMIT ||
      ev == RAVLIN_EVENT_STATS || (ev >= 100 && ev <= 107) || ev == RAVLIN_EVENT_OAUTHBEARER_TOKEN_REFRESH ||
      (ev >= RAVLIN_EVENT_CREATEACLS_RESULT && ev <= RAVLIN_EVENT_ELECTLEADERS_RESULT && (ev & (ev - 1)) == 0))
    return true;
  if (ev == RAVLIN_EVENT_ERROR) {
    // RAVLIN_RESP_ERR__FATAL only says that the handle has failed; the real code and text are kept
    // in rk->fatal. They are swapped in here, so ravlin_event_error gives the underlying code and
    // ravlin_event_error_is_fatal gives 1. Other errors, or a handle with no fatal error recorded,
    // pass through unchanged.
    ravlin_resp_err_t fatal = static_cast<ravlin_resp_err_t>(rk->fatal.err.load());
    if (rko->err == RAVLIN_RESP_ERR__FATAL && fatal) {
      char errstr[512];
      // Copies the text into the local buffer under the handle's lock, cut to 511 characters if
      // longer.
      ravlin_fatal_error(rk, errstr, sizeof errstr);
      auto *p = rko->payload<ravlin_op_err_s>();
      rko->err = fatal;
      // The payload owns its text, so the old string is freed before the duplicate replaces it.
      std::free(p->errstr);
      p->errstr = kes_strdup(errstr);
      p->fatal = 1;
    }
    return true;
  }
  return false;
}

/* ------------------------------------------------------------------------ */
/* Events */

namespace {

// Both op types carry a ravlin_op_err_s payload. The accessors below check this first, because
// reading that payload from another kind of op would misinterpret its memory.
bool is_error_op(const ravlin_event_t *rkev) {
  return RAVLIN_OP_TYPE(rkev) == RAVLIN_OP_ERR || RAVLIN_OP_TYPE(rkev) == RAVLIN_OP_CONSUMER_ERR;
}

// A name's position is its bit number in the log op's ctx, so 0x5 (bits 0 and 2) reads as generic
// and topic. Keep the order in step with the debug bits, and the closing null in place.
const char *kDebugContextNames[] = {"generic", "broker", "topic", "metadata", "feature", "queue",
                                    "msg", "protocol", "cgrp", "security", "fetch", "interceptor",
                                    "plugin", "consumer", "admin", "eos", "mock", nullptr};

}  // namespace

// A null event reads as type 0, the value ravlin_event_setup takes to mean that no type is set.
extern "C" ravlin_event_type_t ravlin_event_type(const ravlin_event_t *rkev) { return rkev ? rkev->evtype : 0; }

extern "C" const char *ravlin_event_name(const ravlin_event_t *rkev) {
  // Accepts a null event, which is looked up as type 0. The results are string literals, so the
  // caller must not free them.
  switch (rkev ? rkev->evtype : 0) {
    case RAVLIN_EVENT_NONE: return "(NONE)";
    case RAVLIN_EVENT_DR: return "DeliveryReport";
    case RAVLIN_EVENT_FETCH: return "Fetch";
    case RAVLIN_EVENT_LOG: return "Log";
    case RAVLIN_EVENT_ERROR: return "Error";
    case RAVLIN_EVENT_REBALANCE: return "Rebalance";
    case RAVLIN_EVENT_OFFSET_COMMIT: return "OffsetCommit";
    case RAVLIN_EVENT_STATS: return "Stats";
    case RAVLIN_EVENT_CREATETOPICS_RESULT: return "CreateTopicsResult";
    case RAVLIN_EVENT_DELETETOPICS_RESULT: return "DeleteTopicsResult";
    case RAVLIN_EVENT_CREATEPARTITIONS_RESULT: return "CreatePartitionsResult";
    case RAVLIN_EVENT_ALTERCONFIGS_RESULT: return "AlterConfigsResult";
    case RAVLIN_EVENT_DESCRIBECONFIGS_RESULT: return "DescribeConfigsResult";
    case RAVLIN_EVENT_DELETERECORDS_RESULT: return "DeleteRecordsResult";
    case RAVLIN_EVENT_DELETEGROUPS_RESULT: return "DeleteGroupsResult";
    case RAVLIN_EVENT_DELETECONSUMERGROUPOFFSETS_RESULT: return "DeleteConsumerGroupOffsetsResult";
    case RAVLIN_EVENT_OAUTHBEARER_TOKEN_REFRESH: return "SaslOAuthBearerTokenRefresh";
    case RAVLIN_EVENT_CREATEACLS_RESULT: return "CreateAclsResult";
    case RAVLIN_EVENT_DESCRIBEACLS_RESULT: return "DescribeAclsResult";
    case RAVLIN_EVENT_DELETEACLS_RESULT: return "DeleteAclsResult";
    case RAVLIN_EVENT_LISTCONSUMERGROUPS_RESULT: return "ListConsumerGroupsResult";
    case RAVLIN_EVENT_DESCRIBECONSUMERGROUPS_RESULT: return "DescribeConsumerGroupsResult";
    case RAVLIN_EVENT_LISTCONSUMERGROUPOFFSETS_RESULT: return "ListConsumerGroupOffsetsResult";
    case RAVLIN_EVENT_ALTERCONSUMERGROUPOFFSETS_RESULT: return "AlterConsumerGroupOffsetsResult";
    case RAVLIN_EVENT_INCREMENTALALTERCONFIGS_RESULT: return "IncrementalAlterConfigsResult";
    case RAVLIN_EVENT_DESCRIBEUSERSCRAMCREDENTIALS_RESULT: return "DescribeUserScramCredentials";
    case RAVLIN_EVENT_ALTERUSERSCRAMCREDENTIALS_RESULT: return "AlterUserScramCredentials";
    case RAVLIN_EVENT_DESCRIBETOPICS_RESULT: return "DescribeTopicsResult";
    case RAVLIN_EVENT_DESCRIBECLUSTER_RESULT: return "DescribeClusterResult";
    case RAVLIN_EVENT_LISTOFFSETS_RESULT: return "ListOffsetsResult";
    case RAVLIN_EVENT_ELECTLEADERS_RESULT: return "ElectLeadersResult";
    default: return "?unknown?";
  }
}

// The event is the op, so one destroy releases everything. Strings, lists and messages obtained
// from the event should be treated as gone afterwards. Null is ignored.
extern "C" void ravlin_event_destroy(ravlin_event_t *rkev) {
  if (rkev) ravlin_op_destroy(rkev);
}

// Hands out the event's messages one at a time and returns null when none is left or the event
// carries no messages. There is no way to rewind: each call uses up a message.
extern "C" const ravlin_message_t *ravlin_event_message_next(ravlin_event_t *rkev) {
  switch (RAVLIN_OP_TYPE(rkev)) {
    case RAVLIN_OP_FETCH: {
      auto *f = rkev->payload<ravlin_op_fetch_s>();
      // A fetch op holds one message. The first call sees evidx 0 and goes on; later calls see 1
      // or more and stop, so the application's position is moved only once.
      if (f->evidx++ > 0) return nullptr;
      ravlin_message_t *rkmessage = ravlin_message_get(rkev);
      // Event set-up gives the op its handle; an op that did not pass it
      // takes its partition's.
      ravlin_fetch_op_app_prepare(rkev->rktp ? rkev->rktp->rktp_rkt->rkt_rk : rkev->rk, rkev);
      return rkmessage;
    }
    case RAVLIN_OP_DR: {
      auto *dr = rkev->payload<ravlin_op_dr_s>();
      ravlin_msg_t *rkm = ravlin_msgq_first(&dr->msgq);
      if (!rkm) return nullptr;
      // The queue's count and byte totals must cover this message before the dequeue takes it out
      // of them.
      RAVLIN_ASSERT(rkev->rk, dr->msgq.rkmq_msg_cnt > 0 && dr->msgq.rkmq_msg_bytes >= ravlin_msg_size(rkm));
      ravlin_msgq_deq(&dr->msgq, rkm);
      // The message is parked on msgq2 instead of being freed, because the pointer returned to the
      // application refers to it and must stay valid while the event is in use.
      ravlin_msgq_enq(&dr->msgq2, rkm);
      return ravlin_message_get_from_rkm(rkev, rkm);
    }
    default:
      return nullptr;
  }
}

// Shares its progress with ravlin_event_message_next. With three reports pending and size 2, the
// first call returns 2, the second 1 and the third 0. A fetch event yields at most one message.
extern "C" size_t ravlin_event_message_array(ravlin_event_t *rkev, const ravlin_message_t **rkmessages,
                                             size_t size) {
  size_t cnt = 0;
  while (cnt < size) {
    const ravlin_message_t *rkmessage = ravlin_event_message_next(rkev);
    if (!rkmessage) break;
    rkmessages[cnt++] = rkmessage;
  }
  return cnt;
}

// For delivery reports this counts what is still to be taken, since handed-out messages have moved
// to msgq2: five reports with two taken give 3. A fetch event answers 1 whether or not its message
// has been taken.
extern "C" size_t ravlin_event_message_count(ravlin_event_t *rkev) {
  switch (rkev->evtype) {
    case RAVLIN_EVENT_DR: return static_cast<size_t>(ravlin_msgq_len(&rkev->payload<ravlin_op_dr_s>()->msgq));
    case RAVLIN_EVENT_FETCH: return 1;
    default: return 0;
  }
}

extern "C" const char *ravlin_event_config_string(ravlin_event_t *rkev) {
  // ravlin_event_setup does not fill in rk for this type, hence the check. The string belongs to
  // the handle's configuration, not to the event.
  if (rkev->evtype == RAVLIN_EVENT_OAUTHBEARER_TOKEN_REFRESH && rkev->rk) return rkev->rk->conf.sasl_oauthbearer_config;
  return nullptr;
}

extern "C" ravlin_resp_err_t ravlin_event_error(ravlin_event_t *rkev) { return rkev->err; }

extern "C" const char *ravlin_event_error_string(ravlin_event_t *rkev) {
  // The most specific text wins: the error op's own string, then the admin result's, and last the
  // generic description of the code.
  if (is_error_op(rkev) && rkev->payload<ravlin_op_err_s>()->errstr) return rkev->payload<ravlin_op_err_s>()->errstr;
  if (RAVLIN_OP_TYPE(rkev) == RAVLIN_OP_ADMIN_RESULT)
    if (const char *errstr = ravlin_admin_result_errstr(rkev)) return errstr;
  return ravlin_err2str(rkev->err);
}

extern "C" int ravlin_event_error_is_fatal(ravlin_event_t *rkev) {
  // The flag is read only from error ops; every other event reports 0.
  return is_error_op(rkev) ? rkev->payload<ravlin_op_err_s>()->fatal : 0;
}

extern "C" void *ravlin_event_opaque(ravlin_event_t *rkev) {
  // A commit's result carries the committer's opaque, an admin result the options'.
  switch (RAVLIN_OP_TYPE(rkev)) {
    case RAVLIN_OP_OFFSET_COMMIT:
      return rkev->payload<ravlin_op_cgrp_s>()->opaque;
    case RAVLIN_OP_ADMIN_RESULT:
      return ravlin_admin_result_opaque(rkev);
    default:
      return nullptr;
  }
}

extern "C" int ravlin_event_log(ravlin_event_t *rkev, const char **fac, const char **str, int *level) {
  // Other event types return -1 and leave the outputs untouched. Any output pointer may be null if
  // the caller does not want that value.
  if (rkev->evtype != RAVLIN_EVENT_LOG) return -1;
  auto *log = rkev->payload<ravlin_op_log_s>();
  if (fac) *fac = log->fac;
  if (str) *str = log->str;
  if (level) *level = log->level;
  return 0;
}

extern "C" int ravlin_event_debug_contexts(ravlin_event_t *rkev, char *dst, size_t dstsize) {
  if (rkev->evtype != RAVLIN_EVENT_LOG) return -1;
  kes_flags2str(dst, dstsize, kDebugContextNames, rkev->payload<ravlin_op_log_s>()->ctx);
  return 0;
}

extern "C" const char *ravlin_event_stats(ravlin_event_t *rkev) {
  return rkev->evtype == RAVLIN_EVENT_STATS ? rkev->payload<ravlin_op_stats_s>()->json : nullptr;
}

extern "C" ravlin_topic_partition_list_t *ravlin_event_topic_partition_list(ravlin_event_t *rkev) {
  // Both event types keep their list in the same payload struct. The caller gets the event's own
  // list, not a copy, and must not destroy it.
  if (rkev->evtype == RAVLIN_EVENT_REBALANCE || rkev->evtype == RAVLIN_EVENT_OFFSET_COMMIT)
    return rkev->payload<ravlin_op_cgrp_s>()->partitions;
  return nullptr;
}

extern "C" ravlin_topic_partition_t *ravlin_event_topic_partition(ravlin_event_t *rkev) {
  if (!rkev->rktp) return nullptr;
  // Built anew on each call, so unlike the list above it belongs to the caller, who must destroy
  // it.
  ravlin_topic_partition_t *rktpar = ravlin_topic_partition_new_from_rktp(rkev->rktp);
  if (is_error_op(rkev)) {
    rktpar->err = rkev->err;
    rktpar->offset = rkev->payload<ravlin_op_err_s>()->offset;
  }
  return rktpar;
}

// A result is the event itself seen under another type name, so nothing is allocated and the
// pointer lasts only as long as the event. A null event or one of another type gives null.
#define RAVLIN_EVENT_RESULT(NAME, TYPE)                                                  \
  extern "C" const ravlin_##NAME##_result_t *ravlin_event_##NAME##_result(ravlin_event_t *rkev) { \
    return rkev && rkev->evtype == (TYPE) ? rkev : nullptr;                               \
  }
// A new admin result needs a line here, a name in ravlin_event_name and a value that
// ravlin_event_setup accepts.
RAVLIN_EVENT_RESULT(CreateTopics, RAVLIN_EVENT_CREATETOPICS_RESULT)
RAVLIN_EVENT_RESULT(DeleteTopics, RAVLIN_EVENT_DELETETOPICS_RESULT)
RAVLIN_EVENT_RESULT(CreatePartitions, RAVLIN_EVENT_CREATEPARTITIONS_RESULT)
RAVLIN_EVENT_RESULT(AlterConfigs, RAVLIN_EVENT_ALTERCONFIGS_RESULT)
RAVLIN_EVENT_RESULT(DescribeConfigs, RAVLIN_EVENT_DESCRIBECONFIGS_RESULT)
RAVLIN_EVENT_RESULT(DeleteRecords, RAVLIN_EVENT_DELETERECORDS_RESULT)
RAVLIN_EVENT_RESULT(DeleteGroups, RAVLIN_EVENT_DELETEGROUPS_RESULT)
RAVLIN_EVENT_RESULT(DeleteConsumerGroupOffsets, RAVLIN_EVENT_DELETECONSUMERGROUPOFFSETS_RESULT)
RAVLIN_EVENT_RESULT(CreateAcls, RAVLIN_EVENT_CREATEACLS_RESULT)
RAVLIN_EVENT_RESULT(DescribeAcls, RAVLIN_EVENT_DESCRIBEACLS_RESULT)
RAVLIN_EVENT_RESULT(DeleteAcls, RAVLIN_EVENT_DELETEACLS_RESULT)
RAVLIN_EVENT_RESULT(ListConsumerGroups, RAVLIN_EVENT_LISTCONSUMERGROUPS_RESULT)
RAVLIN_EVENT_RESULT(DescribeConsumerGroups, RAVLIN_EVENT_DESCRIBECONSUMERGROUPS_RESULT)
RAVLIN_EVENT_RESULT(ListConsumerGroupOffsets, RAVLIN_EVENT_LISTCONSUMERGROUPOFFSETS_RESULT)
RAVLIN_EVENT_RESULT(AlterConsumerGroupOffsets, RAVLIN_EVENT_ALTERCONSUMERGROUPOFFSETS_RESULT)
RAVLIN_EVENT_RESULT(IncrementalAlterConfigs, RAVLIN_EVENT_INCREMENTALALTERCONFIGS_RESULT)
RAVLIN_EVENT_RESULT(DescribeUserScramCredentials, RAVLIN_EVENT_DESCRIBEUSERSCRAMCREDENTIALS_RESULT)
RAVLIN_EVENT_RESULT(AlterUserScramCredentials, RAVLIN_EVENT_ALTERUSERSCRAMCREDENTIALS_RESULT)
RAVLIN_EVENT_RESULT(DescribeTopics, RAVLIN_EVENT_DESCRIBETOPICS_RESULT)
RAVLIN_EVENT_RESULT(DescribeCluster, RAVLIN_EVENT_DESCRIBECLUSTER_RESULT)
RAVLIN_EVENT_RESULT(ListOffsets, RAVLIN_EVENT_LISTOFFSETS_RESULT)
RAVLIN_EVENT_RESULT(ElectLeaders, RAVLIN_EVENT_ELECTLEADERS_RESULT)
