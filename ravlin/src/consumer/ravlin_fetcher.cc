// The fetcher on a consumer's broker threads: the fetch decision for each
// partition delegated to the broker (which keeps the broker's active list in
// step), the one Fetch request a broker has outstanding for all its active
// partitions, and its response: watermarks, aborted transactions, preferred
// read replicas, outdated versions, end of partition, partition errors and
// the record data handed to the message-set reader.
#include "consumer/ravlin_fetcher.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_buf.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "core/ravlin_uuid.h"
#include "kes/kes_alloc.h"
#include "kes/kestmpabuf.h"
#include "metadata/ravlin_metadata.h"
#include "msgset/ravlin_msgset.h"
#include "topic/ravlin_offset.h"
#include "topic/ravlin_topic.h"

/* ------------------------------------------------------------------------ */
/* Version records */

int ravlin_toppar_ver_cmp(const void *a, const void *b) {
  // Records are ordered by topic name, then partition; the version is left out, so a search key
  // with version 0 finds its record. The same order serves the sort when a request is built and
  // the lookup when its reply is read, and the two must stay the same.
  auto *x = static_cast<const ravlin_toppar_ver_t *>(a);
  auto *y = static_cast<const ravlin_toppar_ver_t *>(b);
  const ravlin_topic_t *xt = x->rktp->rktp_rkt, *yt = y->rktp->rktp_rkt;
  // Records that share a topic object skip the name comparison. Two different topic objects with
  // one name still compare equal, which is why handle_partition also compares the partition
  // pointers after a match.
  if (xt != yt) {
    // Only the shared length is compared as bytes, and a tie goes to the shorter name: "ab"
    // against "abc" is equal over 2 bytes, then 2 < 3 puts "ab" first.
    int32_t n = std::min(xt->rkt_topic->len, yt->rkt_topic->len);
    int r = std::memcmp(xt->rkt_topic->str, yt->rkt_topic->str, static_cast<size_t>(n));
    if (r) return r < 0 ? -1 : 1;
    if (xt->rkt_topic->len != yt->rkt_topic->len) return xt->rkt_topic->len < yt->rkt_topic->len ? -1 : 1;
  }
  if (x->rktp->rktp_partition != y->rktp->rktp_partition)
    return x->rktp->rktp_partition < y->rktp->rktp_partition ? -1 : 1;
  return 0;
}

// Gives back the partition reference taken when the record was made, so a partition named in a
// request stays alive as long as the request's version list does.
void ravlin_toppar_ver_destroy(void *p) {
  auto *tver = static_cast<ravlin_toppar_ver_t *>(p);
  ravlin_toppar_destroy(tver->rktp);
  std::free(tver);
}

/* ------------------------------------------------------------------------ */
/* Fetch decision */

int64_t ravlin_toppar_fetch_backoff(ravlin_broker_t *rkb, ravlin_toppar_t *rktp, ravlin_resp_err_t err) {
  // Sets the time before which the partition is not fetched again and returns it, in microseconds
  // of ravlin_clock. When no back-off applies, the stored time is cleared and the current time is
  // returned, which is still above zero and so makes the serve loop wake at once.
  ravlin_t *rk = rkb->rk;
  int64_t now = ravlin_clock();
  // Reaching the end is no failure: any earlier back-off is dropped and the next fetch may go out
  // straight away.
  if (err == RAVLIN_RESP_ERR__PARTITION_EOF) {
    rktp->rktp_ts_fetch_backoff = 0;
    return now;
  }
  int backoff_ms = err == RAVLIN_RESP_ERR__QUEUE_FULL ? rk->conf.fetch_queue_backoff_ms : rk->conf.fetch_error_backoff_ms;
  if (backoff_ms == 0) {
    rktp->rktp_ts_fetch_backoff = 0;
    return now;
  }
  // A refused topic is unlikely to be allowed again soon, so the wait is ten times longer and at
  // least a second: 500 ms becomes 5000, and 50 ms becomes 1000. A configured 0 has already
  // returned above and stays without a wait.
  if (err == RAVLIN_RESP_ERR_TOPIC_AUTHORIZATION_FAILED) backoff_ms = std::max(1000, backoff_ms * 10);
  // The setting is in milliseconds and the clock in microseconds, so 500 ms adds 500000.
  rktp->rktp_ts_fetch_backoff = now + static_cast<int64_t>(backoff_ms) * 1000;
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_FETCH, "BACKOFF", "%s [%" PRId32 "]: Fetch backoff for %dms%s%s",
                 ravlin_toppar_topic_name(rktp), rktp->rktp_partition, backoff_ms, err ? ": " : "",
                 err ? ravlin_err2str(err) : "");
  return rktp->rktp_ts_fetch_backoff;
}

bool ravlin_toppar_fetch_decide_start_from_next_fetch_start(ravlin_toppar_t *rktp) {
  // Three things make the fetcher drop its running position: an op version newer than the one it
  // fetches with, a start position that differs from the one last adopted, or a fetch position
  // that was invalidated, as handle_partition_error does before an offset reset.
  return rktp->rktp_op_version.load() > rktp->rktp_fetch_version ||
         ravlin_fetch_pos_cmp(&rktp->rktp_next_fetch_start, &rktp->rktp_last_next_fetch_start) != 0 ||
         rktp->rktp_offsets.fetch_pos.offset == RAVLIN_OFFSET_INVALID;
}

int64_t ravlin_toppar_fetch_decide(ravlin_toppar_t *rktp, ravlin_broker_t *rkb, bool force_remove) {
  // The result tells the serve loop when to look again: 0 for a fetchable partition, the end of
  // the back-off when one is running, and INT64_MAX when there is no time to wait for and
  // something else has to change first.
  ravlin_t *rk = rkb->rk;
  const char *reason = "";
  int64_t ts_backoff = 0;
  // The partition lock covers the whole decision, so the version, the positions and the
  // active-list state change together. It is let go just around ravlin_toppar_delegate_to_leader,
  // which the error handler also calls without holding it.
  std::unique_lock lk(rktp->rktp_lock);

  // A partition fetched from a replica other than its leader goes back to the leader once its
  // lease is five minutes old. It then counts as not fetchable here, which takes it off this
  // broker's active list.
  if (rktp->rktp_leader_id != rktp->rktp_broker_id && kes_interval_used(&rktp->rktp_lease_intvl) &&
      kes_interval(&rktp->rktp_lease_intvl, 5 * 60 * 1000 * 1000LL, ravlin_clock()) > 0) {
    lk.unlock();
    ravlin_toppar_delegate_to_leader(rktp);
    lk.lock();
    reason = "preferred replica lease expired";
  } else if (force_remove) {
    reason = "forced removal";
  } else if (rktp->rktp_flags & RAVLIN_TOPPAR_F_REMOVE) {
    reason = "partition removed";
  } else if (rktp->rktp_fetch_state != RAVLIN_TOPPAR_FETCH_ACTIVE) {
    reason = "not in active fetch state";
  } else {
    if (ravlin_toppar_fetch_decide_start_from_next_fetch_start(rktp)) {
      int32_t opv = rktp->rktp_op_version.load();
      ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "FETCHDEC",
                 "Topic %s [%" PRId32 "]: fetch decide: updating to version %d (was %d) at %s (was %s)",
                 ravlin_toppar_topic_name(rktp), rktp->rktp_partition, opv, rktp->rktp_fetch_version,
                 ravlin_fetch_pos2str(rktp->rktp_next_fetch_start), ravlin_fetch_pos2str(rktp->rktp_offsets.fetch_pos));
      // Forgetting the last reported end lets end of partition be reported again after a restart,
      // even when the new position is the same offset as before.
      rktp->rktp_offsets.eof_offset = RAVLIN_OFFSET_INVALID;
      rktp->rktp_offsets.fetch_pos = rktp->rktp_next_fetch_start;
      // Remembering the adopted start keeps the next decision from seeing a difference and
      // restarting again.
      rktp->rktp_last_next_fetch_start = rktp->rktp_next_fetch_start;
      // From here on a reply to a request built with the older version is recognised in
      // handle_partition and dropped.
      rktp->rktp_fetch_version = opv;
      // Clearing the last error lets an authorization failure reach the application again after
      // the restart.
      rktp->rktp_last_error = RAVLIN_RESP_ERR_NO_ERROR;
      // Messages queued under older versions belong to the position just left, and must not reach
      // the application after the new one is taken.
      ravlin_q_purge_toppar_version(rktp->rktp_fetchq, rktp, opv);
    }
    // Pausing is tested after the restart above, so a paused partition still takes a new version
    // and position and sheds its outdated messages.
    if (rktp->rktp_flags & (RAVLIN_TOPPAR_F_APP_PAUSE | RAVLIN_TOPPAR_F_LIB_PAUSE)) {
      reason = "paused";
    } else if (rktp->rktp_next_fetch_start.offset < 0) {
      // Negative offsets are logical or invalid values and cannot be asked for. No time is set,
      // since the partition has to wait for a real offset.
      reason = "no concrete offset";
    } else if (rktp->rktp_ts_fetch_backoff > ravlin_clock()) {
      reason = "fetch backed off";
      ts_backoff = rktp->rktp_ts_fetch_backoff;
    } else if (ravlin_q_len(rktp->rktp_fetchq) >= rk->conf.queued_min_messages) {
      reason = "queued.min.messages exceeded";
      // The application empties the queue without waking this decision, so a short back-off is set
      // to look again later. Until it ends, the back-off test above answers first.
      ts_backoff = ravlin_toppar_fetch_backoff(rkb, rktp, RAVLIN_RESP_ERR__QUEUE_FULL);
    } else if (ravlin_q_size(rktp->rktp_fetchq) >= static_cast<int64_t>(rk->conf.queued_max_messages_kbytes) * 1000) {
      // The limit is counted in units of 1000 bytes: a setting of 65536 stops fetching at
      // 65,536,000 queued bytes.
      reason = "queued.max.messages.kbytes exceeded";
      ts_backoff = ravlin_toppar_fetch_backoff(rkb, rktp, RAVLIN_RESP_ERR__QUEUE_FULL);
    }
  }
  bool fetchable = !*reason;
  // The snapshot is taken on every decision, fetchable or not, while the lock still keeps the
  // offsets consistent with one another.
  rktp->rktp_offsets_fin = rktp->rktp_offsets;
  // The broker's active list is touched only when the answer differs from the partition's current
  // state, so a partition is neither linked twice nor unlinked when it is not on the list.
  if (fetchable != (rktp->rktp_fetch != 0)) {
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_FETCH, "FETCH",
                   "Topic %s [%" PRId32 "] in state %s at %s (%d/%d msgs, %" PRId64 "/%d kb queued, opv %d) is %s%s",
                   ravlin_toppar_topic_name(rktp), rktp->rktp_partition, ravlin_fetch_states[rktp->rktp_fetch_state],
                   ravlin_fetch_pos2str(rktp->rktp_next_fetch_start), ravlin_q_len(rktp->rktp_fetchq),
                   rk->conf.queued_min_messages, ravlin_q_size(rktp->rktp_fetchq) / 1024,
                   rk->conf.queued_max_messages_kbytes, rktp->rktp_fetch_version,
                   fetchable ? "fetchable" : "not fetchable: ", reason);
    if (fetchable)
      ravlin_broker_active_toppar_add(rkb, rktp, "fetchable");
    else
      ravlin_broker_active_toppar_del(rkb, rktp, reason);
  }
  // INT64_MAX can never become the earliest wakeup, so such a partition does not shorten the
  // broker's wait.
  if (!fetchable && ts_backoff == 0) return INT64_MAX;
  return ts_backoff;
}

int64_t ravlin_broker_consumer_toppar_serve(ravlin_broker_t *rkb, ravlin_toppar_t *rktp) {
  return ravlin_toppar_fetch_decide(rktp, rkb, false);
}

/* ------------------------------------------------------------------------ */
/* Fetch request */

namespace {

// The number of partitions is known only once the topic's last one is written, so it is filled
// into the slot reserved earlier. The topic's tags come after its partitions, and no more
// partitions may be written to it after this call.
void close_topic(ravlin_buf_t *rkbuf, size_t of_part_cnt, int part_cnt, bool flex) {
  ravlin_buf_finalize_arraycnt(rkbuf, of_part_cnt, static_cast<size_t>(part_cnt));
  if (flex) ravlin_buf_write_tags(rkbuf);
}

}  // namespace

int ravlin_broker_fetch_toppars(ravlin_broker_t *rkb, int64_t now) {
  // Builds one request for all active partitions and returns how many it holds, or 0 when there
  // are none. The caller must have checked that no fetch is outstanding and that the broker's
  // back-off is over, as neither is tested here.
  ravlin_t *rk = rkb->rk;
  if (!rkb->active_toppar_cnt) return 0;

  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_Fetch, 0, 16, nullptr);
  if (v < 0) v = 0;
  // Above version 12 topics are named by id instead of by name. One request has one version, so a
  // single active topic whose id is not yet known brings the whole request down to 12.
  if (v > 12) {
    // The active list is a ring, so the walk ends when it is back at the head. The check for an
    // empty list above is what makes this first dereference valid.
    ravlin_toppar_t *p = rkb->active_toppars_head;
    do {
      if (ravlin_Uuid_is_zero(&p->rktp_rkt->rkt_topic_id)) {
        v = 12;
        break;
      }
      p = p->rktp_activelink_next;
    } while (p != rkb->active_toppars_head);
  }
  bool flex = v >= 12;
  ravlin_buf_t *rkbuf = ravlin_buf_new_flexver_request(
      rkb, RAVLINP_Fetch, 1, 29 + 76 * static_cast<size_t>(rkb->active_toppar_cnt), flex);
  // Only the best feature is passed on: a broker with both message versions gets MSGVER2 alone. A
  // broker with none of the three is asked with version 0.
  int features = (rkb->features & RAVLIN_FEATURE_MSGVER2)       ? RAVLIN_FEATURE_MSGVER2
                 : (rkb->features & RAVLIN_FEATURE_MSGVER1)     ? RAVLIN_FEATURE_MSGVER1
                 : (rkb->features & RAVLIN_FEATURE_THROTTLETIME) ? RAVLIN_FEATURE_THROTTLETIME
                                                                 : 0;
  if (!features) v = 0;
  ravlin_buf_ApiVersion_set(rkbuf, v, features);
  // Asking for the range 9 to 9 gives 9 when the broker supports that Metadata version, and
  // another value otherwise.
  bool reliable_epochs = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_Metadata, 9, 9, nullptr) == 9;

  // ReplicaId -1 marks an ordinary consumer. The version tests from here on follow the wire layout
  // field by field, so a field written under the wrong version shifts everything after it.
  if (v <= 14) ravlin_buf_write_i32(rkbuf, -1); /* ReplicaId */
  ravlin_buf_write_i32(rkbuf, rk->conf.fetch_wait_max_ms);
  ravlin_buf_write_i32(rkbuf, rk->conf.fetch_min_bytes);
  if (v >= 3) ravlin_buf_write_i32(rkbuf, rk->conf.fetch_max_bytes);
  if (v >= 4) ravlin_buf_write_i8(rkbuf, static_cast<int8_t>(rk->conf.isolation_level));
  // Session id 0 with epoch -1 asks for a full fetch outside any fetch session. The broker
  // therefore remembers nothing between requests, and each one has to list all active partitions.
  if (v >= 7) {
    ravlin_buf_write_i32(rkbuf, 0);  /* SessionId */
    ravlin_buf_write_i32(rkbuf, -1); /* SessionEpoch */
  }
  size_t of_topic_cnt = ravlin_buf_write_arraycnt_pos(rkbuf);
  // The list travels with the request and owns its records. The reply handler uses it to learn
  // which partitions were asked for and with which version.
  rkbuf->toppar_versions = kes_list_new(rkb->active_toppar_cnt, ravlin_toppar_ver_destroy);

  int topic_cnt = 0, part_cnt = 0, cnt = 0;
  size_t of_part_cnt = 0;
  ravlin_topic_t *last_rkt = nullptr;
  // Each request starts one partition further round the ring: with A, B and C active, one request
  // goes A B C and the next B C A. The broker fills its size limit in request order, so a fixed
  // start could starve the partitions at the end.
  ravlin_toppar_t *start = rkb->active_toppar_next ? rkb->active_toppar_next : rkb->active_toppars_head;
  ravlin_toppar_t *rktp = start;
  do {
    // A topic is opened whenever it differs from the previous partition's. Its partitions may be
    // split by the rotation: starting at the second of T1-0, T1-1, T2-0 writes T1, T2, T1, and
    // topic_cnt counts 3.
    if (rktp->rktp_rkt != last_rkt) {
      if (last_rkt) close_topic(rkbuf, of_part_cnt, part_cnt, flex);
      if (v > 12) {
        uint8_t id[16];
        ravlin_Uuid_to_bytes(&rktp->rktp_rkt->rkt_topic_id, id);
        ravlin_buf_write_uuid(rkbuf, id);
      } else {
        ravlin_buf_write_kstr(rkbuf, rktp->rktp_rkt->rkt_topic);
      }
      topic_cnt++;
      last_rkt = rktp->rktp_rkt;
      // Reserves the partition count of this topic; close_topic fills it in. The previous topic
      // has to be closed before this position is overwritten.
      of_part_cnt = ravlin_buf_write_arraycnt_pos(rkbuf);
      part_cnt = 0;
    }
    ravlin_buf_write_i32(rkbuf, rktp->rktp_partition);
    int32_t epoch;
    {
      /* Metadata on the main thread moves the epoch while this thread builds the request. */
      std::lock_guard lk(rktp->rktp_lock);
      epoch = rktp->rktp_leader_epoch;
    }
    if (v >= 9) {
      // In the protocol -1 turns off the broker's leader epoch check. When the epochs from
      // metadata can be relied on, an unknown epoch is sent as 0 instead so that the check takes
      // place: -1 becomes 0, while 5 stays 5.
      ravlin_buf_write_i32(rkbuf, epoch < 0 && reliable_epochs ? 0 : epoch);
    }
    ravlin_buf_write_i64(rkbuf, rktp->rktp_offsets.fetch_pos.offset);
    if (v >= 12) ravlin_buf_write_i32(rkbuf, -1); /* LastFetchedEpoch */
    if (v >= 5) ravlin_buf_write_i64(rkbuf, -1);  /* LogStartOffset */
    ravlin_buf_write_i32(rkbuf, rktp->rktp_fetch_msg_max_bytes);
    if (flex) ravlin_buf_write_tags(rkbuf);
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_FETCH, "FETCH",
                   "Fetch topic %.*s [%" PRId32 "] at offset %" PRId64 " (leader epoch %" PRId32
                   ", current leader epoch %" PRId32 ", v%d)",
                   static_cast<int>(rktp->rktp_rkt->rkt_topic->len), rktp->rktp_rkt->rkt_topic->str,
                   rktp->rktp_partition, rktp->rktp_offsets.fetch_pos.offset, rktp->rktp_offsets.fetch_pos.leader_epoch,
                   epoch, rktp->rktp_fetch_version);
    // The version is noted at the moment of asking. If the partition is moved to another position
    // while the request is under way, its fetch version rises above this one and the reply is
    // known to be outdated.
    auto *tver = static_cast<ravlin_toppar_ver_t *>(kes_malloc(sizeof(ravlin_toppar_ver_t)));
    // The extra reference keeps the partition object alive until ravlin_toppar_ver_destroy, even
    // if it is removed before the reply arrives.
    tver->rktp = ravlin_toppar_keep(rktp);
    tver->version = rktp->rktp_fetch_version;
    kes_list_add(rkbuf->toppar_versions, tver);
    part_cnt++;
    cnt++;
    rktp = rktp->rktp_activelink_next;
  } while (rktp != start);
  // The start moves on by one partition, not past the whole batch, since the batch already went
  // all the way round.
  rkb->active_toppar_next = start->rktp_activelink_next;

  ravlin_rkb_dbg(rkb, RAVLIN_DBG_FETCH, "FETCH", "Fetch %i/%i/%i toppar(s)", cnt, rkb->active_toppar_cnt,
                 rkb->toppar_cnt);
  if (last_rkt) close_topic(rkbuf, of_part_cnt, part_cnt, flex);
  ravlin_buf_finalize_arraycnt(rkbuf, of_topic_cnt, static_cast<size_t>(topic_cnt));
  // Nothing is ever forgotten, because no fetch session is kept.
  if (v >= 7) ravlin_buf_write_arraycnt(rkbuf, 0); /* ForgottenTopicsData */
  if (v >= 11) ravlin_buf_write_kstr(rkbuf, rk->conf.client_rack);
  // Marks a request that the broker may hold for a second or longer before it answers.
  if (rk->conf.fetch_wait_max_ms >= 1000) rkbuf->flags |= RAVLIN_OP_F_BLOCKING;
  // The broker may wait up to fetch_wait_max_ms for data before replying, so that time is added to
  // the normal limit: 60000 and 500 give 60500 ms. Without it a quiet partition could look like a
  // dead connection.
  rkbuf->rel_timeout = rk->conf.socket_timeout_ms + rk->conf.fetch_wait_max_ms;
  rkbuf->abs_timeout = 0;
  // The records were added in ring order, so they are put in comparator order before the request
  // is handed over for the reply handler to search.
  kes_list_sort(rkbuf->toppar_versions, ravlin_toppar_ver_cmp);
  // Set before the request is queued and cleared in ravlin_broker_fetch_reply; the serve loop
  // sends no other fetch while it is set.
  rkb->fetching = 1;
  (void)now;
  ravlin_broker_buf_enq1(rkb, rkbuf, ravlin_broker_fetch_reply, nullptr);
  return cnt;
}

void ravlin_broker_fetch_reply(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *reply,
                               ravlin_buf_t *request, void *) {
  // On termination the handler leaves without touching the broker's state.
  if (err == RAVLIN_RESP_ERR__DESTROY) return;
  // Cleared on failure as well as success, before anything else can go wrong; otherwise the broker
  // would never fetch again.
  rkb->fetching = 0;
  // A reply that cannot be read is from here on treated like a failed request. Errors of single
  // partitions are dealt with inside the handler and do not show up here.
  if (!err && reply) err = ravlin_fetch_reply_handle(rkb, reply, request);
  if (!err) return;
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "FETCH", "Fetch reply: %s", ravlin_err2str(err));
  switch (err) {
    // These errors suggest that our picture of leaders or topics is out of date, so the known
    // topics are refreshed as well as backing off.
    case RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART:
    case RAVLIN_RESP_ERR_LEADER_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION:
    case RAVLIN_RESP_ERR_BROKER_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_REPLICA_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_UNKNOWN_TOPIC_ID: {
      char tmp[128];
      std::snprintf(tmp, sizeof tmp, "FetchRequest failed: %s", ravlin_err2str(err));
      ravlin_metadata_refresh_known_topics(rk, rkb, true, tmp);
      break;
    }
    default:
      break;
  }
  // This back-off holds back the whole broker, with all its partitions, unlike
  // rktp_ts_fetch_backoff, which holds back one.
  rkb->ts_fetch_backoff = ravlin_clock() + static_cast<int64_t>(rk->conf.fetch_error_backoff_ms) * 1000;
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_FETCH, "BACKOFF", "Fetch backoff for %dms: %s", rk->conf.fetch_error_backoff_ms,
                 ravlin_err2str(err));
}

/* ------------------------------------------------------------------------ */
/* Fetch response */

namespace {

// The leader a partition's tags may report. LeaderId -1 means that no new leader was given.
struct PartTags {
  int32_t Partition = -1;
  ravlinp_CurrentLeader_t CurrentLeader{-1, -1};
};
// Collects the leader changes of one topic. The count lets fetch_metadata_update size its buffer
// and pass over topics without changes.
struct TopicTags {
  ravlin_Uuid_t TopicId{};
  std::vector<PartTags> Partitions;
  int32_t partitions_with_leader_change_cnt = 0;
};
// Everything gathered from the tags of one reply. It owns the endpoint array, and the destructor
// frees it on each way out of the reply handler, failed parses included.
struct ReplyTags {
  ravlinp_NodeEndpoints_t NodeEndpoints{0, nullptr};
  std::vector<TopicTags> Topics;
  int32_t topics_with_leader_change_cnt = 0;
  ~ReplyTags() { std::free(NodeEndpoints.NodeEndpoints); }
};

// The reply is laid out by the version of the request it answers, so the version is read from
// there. The threshold has to agree with the one used when the request is built.
bool is_flex(const ravlin_buf_t *request) { return request->reqhdr.ApiVersion >= 12; }

void handle_partition_error(ravlin_broker_t *rkb, ravlin_toppar_t *rktp, const ravlin_toppar_ver_t *tver,
                            ravlin_resp_err_t err, int64_t HighwaterMarkOffset) {
  // Called for a current reply, without the partition lock. Each case decides whether to change
  // broker, reset the offset or tell the application; the back-off at the end applies to all of
  // them.
  ravlin_t *rk = rkb->rk;
  int32_t nodeid = ravlin_broker_id(rkb);
  const char *topic = ravlin_toppar_topic_name(rktp);
  // The position is copied first because an out-of-range error invalidates the original, while the
  // reset and the messages still need the offset that failed.
  ravlin_fetch_pos_t pos = rktp->rktp_offsets.fetch_pos;
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_FETCH, "FETCHERR", "%s [%" PRId32 "]: Fetch failed at %s: %s", topic,
                 rktp->rktp_partition, ravlin_fetch_pos2str(pos), ravlin_err2name(err));
  switch (err) {
    case RAVLIN_RESP_ERR_OFFSET_OUT_OF_RANGE:
      // A follower can lag behind the leader. Position 120 on a follower whose high watermark is
      // 100 may well exist on the leader, so the partition goes back there. The same error from
      // the leader, or for a position at or below the watermark, leads to an offset reset.
      if (rktp->rktp_broker_id != rktp->rktp_leader_id && pos.offset > HighwaterMarkOffset) {
        ravlin_rkb_log(rkb, RAVLIN_LOG_WARNING, "FETCH",
                       "Topic %s [%" PRId32 "]: %s  out of range (HighwaterMark %" PRId64
                       " fetching from broker %" PRId32 " (leader %" PRId32 "): reverting to leader",
                       topic, rktp->rktp_partition, ravlin_fetch_pos2str(pos), HighwaterMarkOffset,
                       rktp->rktp_broker_id, rktp->rktp_leader_id);
        ravlin_toppar_delegate_to_leader(rktp);
      } else {
        // With an invalid position the next fetch decision starts from rktp_next_fetch_start
        // instead of asking for the failed offset again.
        rktp->rktp_offsets.fetch_pos = ravlin_fetch_pos_make(RAVLIN_OFFSET_INVALID, -1, false);
        ravlin_offset_reset(rktp, nodeid, pos, err, "fetch failed due to requested offset not available on the broker");
      }
      break;
    case RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART:
    case RAVLIN_RESP_ERR_LEADER_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION:
    case RAVLIN_RESP_ERR_BROKER_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_REPLICA_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_KAFKA_STORAGE_ERROR:
    case RAVLIN_RESP_ERR_FENCED_LEADER_EPOCH:
    case RAVLIN_RESP_ERR_UNKNOWN_LEADER_EPOCH:
    case RAVLIN_RESP_ERR_OFFSET_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_UNKNOWN_TOPIC_ID:
      if (err == RAVLIN_RESP_ERR_OFFSET_NOT_AVAILABLE)
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "FETCH",
                       "Topic %s [%" PRId32 "]: %s not available on broker %" PRId32 " (leader %" PRId32
                       "): updating metadata and retrying",
                       topic, rktp->rktp_partition, ravlin_fetch_pos2str(pos), rktp->rktp_broker_id,
                       rktp->rktp_leader_id);
      if (err == RAVLIN_RESP_ERR_UNKNOWN_LEADER_EPOCH)
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG | RAVLIN_DBG_CONSUMER, "FETCH",
                       "Topic %s [%" PRId32 "]: Fetch failed at %s: %s: broker %" PRId32
                       "has not yet caught up on latest metadata: retrying",
                       topic, rktp->rktp_partition, ravlin_fetch_pos2str(pos), ravlin_err2str(err),
                       rktp->rktp_broker_id);
      // A replica that gives one of these errors is left for the leader, and the leader is then
      // reported unavailable.
      if (rktp->rktp_broker_id != rktp->rktp_leader_id) ravlin_toppar_delegate_to_leader(rktp);
      ravlin_toppar_leader_unavailable(rktp, "fetch", err);
      break;
    case RAVLIN_RESP_ERR_TOPIC_AUTHORIZATION_FAILED:
      // The application hears of a refused topic once, not on every retry. A restart of the
      // partition or a reply without an error clears the stored error, and a later refusal is then
      // reported again.
      if (rktp->rktp_last_error != err) {
        ravlin_consumer_err(rktp->rktp_fetchq, nodeid, err, tver->version, nullptr, rktp, pos.offset,
                            "Fetch from broker %" PRId32 " failed: %s", nodeid, ravlin_err2str(err));
        rktp->rktp_last_error = err;
      }
      break;
    case RAVLIN_RESP_ERR__PARTITION_EOF:
      // The event is optional, but the end of the partition has been noted by the caller whether
      // it is sent or not.
      if (rk->conf.enable_partition_eof)
        ravlin_consumer_err(rktp->rktp_fetchq, nodeid, err, tver->version, nullptr, rktp, pos.offset,
                            "Fetch from broker %" PRId32 " reached end of partition at offset %" PRId64
                            " (HighwaterMark %" PRId64 ")",
                            nodeid, pos.offset, HighwaterMarkOffset);
      break;
    default:
      // Errors without a case of their own go to the application each time they occur, tagged with
      // the version of the request that met them.
      ravlin_consumer_err(rktp->rktp_fetchq, nodeid, err, tver->version, nullptr, rktp, pos.offset,
                          "Fetch from broker %" PRId32 " failed at %s: %s", nodeid, ravlin_fetch_pos2str(pos),
                          ravlin_err2str(err));
      break;
  }
  // For end of partition this clears the back-off; for the others it delays the next fetch, and
  // longest for a refused topic.
  ravlin_toppar_fetch_backoff(rkb, rktp, err);
}

void preferred_replica_handle(ravlin_broker_t *rkb, ravlin_toppar_t *rktp, int32_t preferred_id) {
  ravlin_t *rk = rkb->rk;
  int64_t now = ravlin_clock();
  // A partition may change to a preferred replica at most once in 60 seconds, so that brokers
  // pointing at each other cannot bounce it back and forth. A result of zero or less is the time
  // still missing.
  int64_t since = kes_interval(&rktp->rktp_new_lease_intvl, 60 * 1000 * 1000LL, now);
  if (since <= 0) {
    // Turns the missing time into the time since the last change: -45 s gives 60 - 45 = 15 s.
    int64_t waited = 60 * 1000 * 1000LL + since;
    // The notice has an interval of its own, so repeated early changes log it at most once a
    // minute while the back-off applies each time.
    if (kes_interval(&rktp->rktp_new_lease_log_intvl, 60 * 1000 * 1000LL, now) > 0)
      ravlin_rkb_log(rkb, RAVLIN_LOG_NOTICE, "FETCH",
                     "%s [%" PRId32 "]: preferred replica (%" PRId32
                     ") lease changing too quickly (%" PRId64
                     "s < 60s): possibly due to unavailable replica or stale cluster state: backing off next fetch",
                     ravlin_toppar_topic_name(rktp), rktp->rktp_partition, preferred_id, waited / 1000000);
    std::lock_guard lk(rktp->rktp_lock);
    ravlin_toppar_fetch_backoff(rkb, rktp, RAVLIN_RESP_ERR_NO_ERROR);
    return;
  }
  ravlin_broker_t *preferred;
  {
    std::shared_lock hlk(rk->lock);
    // The lookup hands over a reference, which is released below once the partition has been moved
    // to the broker.
    preferred = ravlin_broker_find_by_nodeid0(rk, preferred_id, -1, false);
  }
  if (preferred) {
    // Starts the lease clock at the present time, even if an earlier lease was running.
    // ravlin_toppar_fetch_decide measures its five minutes from here.
    kes_interval_reset(&rktp->rktp_lease_intvl);
    kes_interval(&rktp->rktp_lease_intvl, 0, now);
    std::lock_guard lk(rktp->rktp_lock);
    ravlin_toppar_broker_update(rktp, preferred_id, preferred, "preferred replica updated");
    ravlin_broker_destroy(preferred);
    return;
  }
  // An unknown replica id means the broker list is behind. The refresh is limited to one in 5
  // seconds for the partition, but the back-off below is set every time.
  if (kes_interval(&rktp->rktp_metadata_intvl, 5 * 1000 * 1000LL, now) > 0) {
    ravlin_rkb_log(rkb, RAVLIN_LOG_NOTICE, "FETCH", "%s [%" PRId32 "]: preferred replica (%" PRId32
                   ") is unknown: refreshing metadata",
                   ravlin_toppar_topic_name(rktp), rktp->rktp_partition, preferred_id);
    ravlin_metadata_refresh_brokers(rk, nullptr, "preferred replica unavailable");
  }
  std::lock_guard lk(rktp->rktp_lock);
  ravlin_toppar_fetch_backoff(rkb, rktp, RAVLIN_RESP_ERR_REPLICA_NOT_AVAILABLE);
}

/* Skips a partition's record bytes (size already read). */
bool skip_records(ravlin_buf_t *rkbuf, int32_t size) {
  // A size of zero or less has no bytes behind it, and must not be turned into a huge unsigned
  // length.
  return size <= 0 || ravlin_buf_skip(rkbuf, static_cast<size_t>(size));
}

/* One partition of a topic of the response; false on a parse failure. */
bool handle_partition(ravlin_broker_t *rkb, const ravlin_proto_str_t *topic, ravlin_topic_t *rkt,
                      ravlin_buf_t *rkbuf, ravlin_buf_t *request, int16_t ErrorCode, TopicTags *ttags,
                      PartTags *ptags) {
  ravlin_t *rk = rkb->rk;
  int16_t v = request->reqhdr.ApiVersion;
  bool flex = is_flex(request);
  int32_t Partition;
  int16_t PartErr;
  int64_t HighwaterMark, LastStableOffset = RAVLIN_OFFSET_INVALID, LogStartOffset = RAVLIN_OFFSET_INVALID;
  int32_t AbortedTxnCnt = 0, PreferredReadReplica = -1, MessageSetSize;
  ravlin_aborted_txns_t *aborted = nullptr;
  if (!ravlin_buf_read_i32(rkbuf, &Partition) || !ravlin_buf_read_i16(rkbuf, &PartErr) ||
      !ravlin_buf_read_i64(rkbuf, &HighwaterMark))
    return false;
  ptags->Partition = Partition;
  // An error for the whole response replaces the partition's own, so each partition in it goes
  // through the usual error handling.
  if (ErrorCode) PartErr = ErrorCode;
  // The end of what this consumer may read, which end-of-partition detection compares with. It is
  // the high watermark unless committed reads lower it below.
  int64_t end_offset = HighwaterMark;
  if (v >= 4) {
    if (!ravlin_buf_read_i64(rkbuf, &LastStableOffset)) return false;
    if (v >= 5 && !ravlin_buf_read_i64(rkbuf, &LogStartOffset)) return false;
    if (!ravlin_buf_read_arraycnt(rkbuf, &AbortedTxnCnt, 1000000)) return false;
    // An entry is two 8-byte integers, and in flexible versions at least one more byte for its
    // tags.
    size_t entry_min = flex ? 17 : 16;
    // The count is held against the bytes left before anything is allocated for it: with 170 bytes
    // left in a flexible reply, 170 / 17 = 10, so a count of 11 is refused.
    if (AbortedTxnCnt > 0 && ravlin_buf_read_remain(rkbuf) / entry_min < static_cast<size_t>(AbortedTxnCnt)) {
      ravlin_buf_parse_fail(rkbuf, "ApiArrayCnt %d out of range", AbortedTxnCnt);
      return false;
    }
    // Isolation level 0 reads uncommitted data and has no use for the list, yet its entries still
    // have to be stepped over to reach the fields that follow.
    if (rk->conf.isolation_level == 0) {
      if (AbortedTxnCnt > 0) {
        ravlin_rkb_log(rkb, RAVLIN_LOG_ERR, "FETCH",
                       "%.*s [%" PRId32 "]: %d aborted transaction(s) encountered in READ_UNCOMMITTED fetch "
                       "response: ignoring.",
                       static_cast<int>(topic->len), topic->str, Partition, AbortedTxnCnt);
        for (int32_t i = 0; i < AbortedTxnCnt; i++)
          if (!ravlin_buf_skip(rkbuf, 16) || (flex && !ravlin_buf_skip_tags(rkbuf))) return false;
      }
    } else {
      // Committed reads end at the last stable offset: with a high watermark of 100 and a stable
      // offset of 90, the partition's end is 90. A negative value means none was given, and the
      // watermark stays.
      if (LastStableOffset >= 0) end_offset = LastStableOffset;
      if (AbortedTxnCnt > 0) {
        // The list belongs to this function. The message-set reader borrows it, and each way out
        // from here on has to destroy it once.
        aborted = ravlin_aborted_txns_new(AbortedTxnCnt);
        for (int32_t i = 0; i < AbortedTxnCnt; i++) {
          int64_t pid, first;
          if (!ravlin_buf_read_i64(rkbuf, &pid) || !ravlin_buf_read_i64(rkbuf, &first) ||
              (flex && !ravlin_buf_skip_tags(rkbuf))) {
            ravlin_aborted_txns_destroy(aborted);
            return false;
          }
          ravlin_aborted_txns_add(aborted, pid, first);
        }
        ravlin_aborted_txns_sort(aborted);
      }
    }
  }
  // For failures between here and the partition lookup, where the aborted list may exist but no
  // partition reference is held yet.
  auto fail = [&]() {
    if (aborted) ravlin_aborted_txns_destroy(aborted);
    return false;
  };
  if (v >= 11 && !ravlin_buf_read_i32(rkbuf, &PreferredReadReplica)) return fail();
  if (flex) {
    uint64_t uv;
    if (!ravlin_buf_read_uvarint(rkbuf, &uv)) return fail();
    // Compact lengths are sent plus one: 101 means 100 bytes, 1 means an empty set and 0 becomes
    // -1. A value that does not fit 32 bits is turned into INT32_MIN, so the negative-size check
    // below refuses it.
    MessageSetSize = uv > static_cast<uint64_t>(INT32_MAX) ? INT32_MIN : static_cast<int32_t>(uv) - 1;
  } else if (!ravlin_buf_read_i32(rkbuf, &MessageSetSize)) {
    return fail();
  }
  if (MessageSetSize == -1) {
    ravlin_buf_parse_fail(rkbuf, "%.*s [%" PRId32 "]: invalid MessageSetSize %" PRId32, static_cast<int>(topic->len),
                          topic->str, Partition, MessageSetSize);
    return fail();
  }
  if (MessageSetSize < -1) {
    ravlin_buf_parse_fail(rkbuf, "ApiArrayCnt %d out of range", MessageSetSize);
    return fail();
  }
  // With the size known to fit the buffer, the skips and the narrowing below cannot run into
  // missing bytes.
  if (static_cast<size_t>(MessageSetSize) > ravlin_buf_read_remain(rkbuf)) {
    ravlin_buf_parse_fail(rkbuf, "%.*s [%" PRId32 "]: MessageSetSize %" PRId32 " exceeds the %zu bytes left",
                          static_cast<int>(topic->len), topic->str, Partition, MessageSetSize,
                          ravlin_buf_read_remain(rkbuf));
    return fail();
  }

  ravlin_toppar_t *rktp = nullptr;
  if (rkt) {
    std::shared_lock tlk(rkt->rkt_lock);
    rktp = ravlin_toppar_get0(rkt, Partition, false);
    // The lookup may answer with an object of another partition number. That one is not the
    // partition in the reply, so its reference is given back and the partition counts as unknown.
    if (rktp && rktp->rktp_partition != Partition) {
      ravlin_toppar_destroy(rktp);
      rktp = nullptr;
    }
  }
  // A partition whose records are not used still has them skipped, because the tags and the next
  // partition follow directly behind them.
  bool ok = true;
  if (!rktp) {
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "UNKTOPIC",
               "Received Fetch response (error %hu) for unknown topic %.*s [%" PRId32 "]: ignoring",
               static_cast<uint16_t>(PartErr), static_cast<int>(topic->len), topic->str, Partition);
    ok = skip_records(rkbuf, MessageSetSize);
    if (aborted) ravlin_aborted_txns_destroy(aborted);
  } else {
    {
      std::lock_guard lk(rktp->rktp_lock);
      // Before version 5 the log start offset comes from the statistics timer's query.
      if (LogStartOffset != RAVLIN_OFFSET_INVALID) rktp->rktp_lo_offset = LogStartOffset;
      rktp->rktp_hi_offset = HighwaterMark;
      // This holds the stable offset for committed reads, and the high watermark for uncommitted
      // reads or when no stable offset was given.
      rktp->rktp_ls_offset = end_offset;
    }
    // Only topic and partition matter to the comparison, so the 0 is just a filler.
    ravlin_toppar_ver_t key{rktp, 0};
    auto *tver = static_cast<ravlin_toppar_ver_t *>(
        request->toppar_versions ? kes_list_find(request->toppar_versions, &key, ravlin_toppar_ver_cmp) : nullptr);
    bool broker_changed;
    int32_t fetch_version;
    {
      // Broker and version are read together under the lock, as both can be changed from other
      // threads. The checks below then work on one consistent pair.
      std::lock_guard lk(rktp->rktp_lock);
      broker_changed = rktp->rktp_broker != rkb;
      fetch_version = rktp->rktp_fetch_version;
    }
    if (!tver) {
      // A partition the request did not ask for carries nothing we may use.
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "FETCH", "%.*s [%" PRId32 "]: partition not in the request: ignoring",
                     static_cast<int>(topic->len), topic->str, Partition);
      ok = skip_records(rkbuf, MessageSetSize);
    } else if (PreferredReadReplica != -1) {
      // The broker is pointing to another replica, so this reply is used for that alone and
      // whatever records it has are passed over.
      preferred_replica_handle(rkb, rktp, PreferredReadReplica);
      if (MessageSetSize != 0)
        ravlin_rkb_log(rkb, RAVLIN_LOG_WARNING, "FETCH",
                       "%.*s [%" PRId32 "]: Fetch response has both preferred read replica and non-zero message set "
                       "size: %" PRId32 ": skipping messages",
                       static_cast<int>(topic->len), topic->str, Partition, MessageSetSize);
      ok = skip_records(rkbuf, MessageSetSize);
    } else if (broker_changed) {
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "FETCH", "%.*s [%" PRId32 "]: partition broker has changed: discarding fetch response",
                     static_cast<int>(topic->len), topic->str, Partition);
      ok = skip_records(rkbuf, MessageSetSize);
    } else if (tver->rktp != rktp || tver->version < fetch_version) {
      // Either the partition has restarted since the request, such as version 3 in the record
      // against 4 now, or the record matched by name but belongs to an earlier object for the same
      // partition. In both cases the records are for a position no longer wanted.
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "DROP", "%s [%" PRId32 "]: dropping outdated fetch response (v%d < %d or old rktp)",
                     ravlin_toppar_topic_name(rktp), Partition, tver->version, fetch_version);
      rktp->rktp_c.rx_ver_drops++;
      ok = skip_records(rkbuf, MessageSetSize);
    } else {
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "FETCH",
                     "Topic %.*s [%" PRId32 "] MessageSet size %" PRId32 ", error \"%s\", MaxOffset %" PRId64
                     ", LSO %" PRId64 ", Ver %" PRId32 "/%" PRId32,
                     static_cast<int>(topic->len), topic->str, Partition, MessageSetSize,
                     ravlin_err2str(static_cast<ravlin_resp_err_t>(PartErr)), HighwaterMark, LastStableOffset,
                     tver->version, fetch_version);
      auto err = static_cast<ravlin_resp_err_t>(PartErr);
      // The end is reported once for each offset. At position 100 with end 100 the first reply
      // gives the event and stores 100, and further replies with the same end stay quiet. Once
      // records up to 105 are consumed, 105 differs from 100 and the event comes again.
      if (end_offset == rktp->rktp_offsets.fetch_pos.offset && end_offset != rktp->rktp_offsets.eof_offset) {
        rktp->rktp_offsets.eof_offset = end_offset;
        err = RAVLIN_RESP_ERR__PARTITION_EOF;
      }
      if (err) {
        handle_partition_error(rkb, rktp, tver, err, HighwaterMark);
        ok = skip_records(rkbuf, MessageSetSize);
      } else {
        // A good reply ends the silence about repeated authorization errors.
        rktp->rktp_last_error = RAVLIN_RESP_ERR_NO_ERROR;
        if (MessageSetSize > 0) {
          kes_slice_t save;
          // The reader sees only this partition's bytes, so a damaged message set cannot read on
          // into the next partition.
          if (!ravlin_buf_read_narrow(rkbuf, static_cast<size_t>(MessageSetSize), &save)) {
            ok = false;
          } else {
            ravlin_resp_err_t merr = ravlin_msgset_parse(rkbuf, request, rktp, aborted, tver->version);
            // The full view is restored before the result is looked at, since the rest of the
            // response has to be readable after a bad message set too.
            ravlin_buf_read_widen(rkbuf, &save);
            // A message set that cannot be read delays this partition alone; the reply as a whole
            // goes on.
            if (merr) {
              std::lock_guard lk(rktp->rktp_lock);
              ravlin_toppar_fetch_backoff(rkb, rktp, merr);
            }
          }
        }
      }
    }
    if (aborted) ravlin_aborted_txns_destroy(aborted);
    ravlin_toppar_destroy(rktp);
  }
  if (!ok) return false;
  ptags->CurrentLeader = {-1, -1};
  if (flex) {
    uint64_t tagcnt;
    if (!ravlin_buf_read_uvarint(rkbuf, &tagcnt)) return false;
    for (uint64_t i = 0; i < tagcnt; i++) {
      uint64_t tag, tagsize;
      if (!ravlin_buf_read_uvarint(rkbuf, &tag) || !ravlin_buf_read_uvarint(rkbuf, &tagsize)) return false;
      if (tag == 1) {
        if (ravlin_buf_read_CurrentLeader(rkbuf, &ptags->CurrentLeader) == -1) return false;
        // Only leaders with a real id are counted. fetch_metadata_update picks partitions by the
        // same test, and the count sizes the array it fills.
        if (ptags->CurrentLeader.LeaderId >= 0) ttags->partitions_with_leader_change_cnt++;
      } else if (!ravlin_buf_skip(rkbuf, tagsize)) {
        return false;
      }
    }
  }
  return true;
}

void fetch_metadata_update(ravlin_broker_t *rkb, const ReplyTags &tags) {
  // A new leader is of use only together with the addresses of the brokers, so both have to be
  // present.
  if (!tags.topics_with_leader_change_cnt || !tags.NodeEndpoints.NodeEndpoints) return;
  ravlin_t *rk = rkb->rk;
  kes_tmpabuf_t tbuf;
  // The buffer is used in two passes: first the room for brokers, topics and partitions is added
  // up, then finalize allocates it and the set calls fill it. Whatever is set below must have been
  // counted above, with the same numbers.
  kes_tmpabuf_new(&tbuf, sizeof(ravlin_metadata_internal_t), true);
  ravlinp_leader_discovery_tmpabuf_add_alloc_brokers(&tbuf, &tags.NodeEndpoints);
  ravlinp_leader_discovery_tmpabuf_add_alloc_topics(&tbuf, tags.topics_with_leader_change_cnt);
  for (const auto &t : tags.Topics)
    if (t.partitions_with_leader_change_cnt)
      ravlinp_leader_discovery_tmpabuf_add_alloc_topic(&tbuf, nullptr, t.partitions_with_leader_change_cnt);
  kes_tmpabuf_finalize(&tbuf);
  auto *mdi = static_cast<ravlin_metadata_internal_t *>(kes_tmpabuf_alloc(&tbuf, sizeof(ravlin_metadata_internal_t)));
  ravlinp_leader_discovery_metadata_init(mdi, ravlin_broker_id(rkb));
  ravlinp_leader_discovery_set_brokers(&tbuf, mdi, &tags.NodeEndpoints);
  ravlinp_leader_discovery_set_topic_cnt(&tbuf, mdi, tags.topics_with_leader_change_cnt);
  // Topics without a change take no slot, so this index runs separately from the position in the
  // reply: with changes in the second and third topic only, they get 0 and 1. The partition index
  // works the same way.
  int ti = 0;
  for (const auto &t : tags.Topics) {
    if (!t.partitions_with_leader_change_cnt) continue;
    ravlinp_leader_discovery_set_topic(&tbuf, mdi, ti, nullptr, t.partitions_with_leader_change_cnt, &t.TopicId);
    int pi = 0;
    for (const auto &p : t.Partitions)
      if (p.CurrentLeader.LeaderId >= 0)
        ravlinp_leader_discovery_set_CurrentLeader(&tbuf, mdi, ti, pi++, p.Partition, &p.CurrentLeader);
    ti++;
  }
  // The metadata lies inside the buffer's memory, and ownership passes on with it to the op queued
  // below.
  kes_tmpabuf_take(&tbuf);
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_METADATA_UPDATE);
  rko->payload<ravlin_op_metadata_s>()->md = &mdi->metadata;
  rko->payload<ravlin_op_metadata_s>()->mdi = mdi;
  // The update goes to the main queue, so the broker thread does not change the shared metadata
  // itself.
  ravlin_q_enq(rk->ops_q, rko);
}

}  // namespace

ravlin_resp_err_t ravlin_fetch_reply_handle(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf, ravlin_buf_t *request) {
  // Reads the whole response, handling each partition as it is met. A returned error means the
  // response itself could not be read; partition errors have been dealt with by then and still
  // give RAVLIN_RESP_ERR_NO_ERROR.
  ravlin_t *rk = rkb->rk;
  int16_t v = request->reqhdr.ApiVersion;
  bool flex = is_flex(request);
  int16_t ErrorCode = 0;
  int32_t TopicCnt;
  ReplyTags tags;
  ravlin_topic_t *rkt = nullptr;
  // Releases the topic being worked on, if there is one, so rkt has to be null whenever no
  // reference is held. The buffer's own error is preferred because it tells more than a plain bad
  // message.
  auto fail = [&]() -> ravlin_resp_err_t {
    if (rkt) ravlin_topic_destroy0(rkt);
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "BADMSG", "Bad message (Fetch v%d): is broker.version.fallback incorrectly set?",
                   static_cast<int>(v));
    return rkbuf->err ? rkbuf->err : RAVLIN_RESP_ERR__BAD_MSG;
  };

  if (v >= 1) {
    int32_t throttle;
    if (!ravlin_buf_read_i32(rkbuf, &throttle)) return fail();
    ravlin_op_throttle_time(rkb, rk->rep_q, throttle);
  }
  if (v >= 7) {
    int32_t SessionId;
    if (!ravlin_buf_read_i16(rkbuf, &ErrorCode) || !ravlin_buf_read_i32(rkbuf, &SessionId)) return fail();
  }
  if (!ravlin_buf_read_arraycnt(rkbuf, &TopicCnt, 1000000)) return fail();
  // The count is checked against a minimum of 25 bytes a topic: with 100 bytes left, 100 / 25 = 4,
  // so a count of 5 is refused.
  if (TopicCnt > 0 && ravlin_buf_read_remain(rkbuf) / 25 < static_cast<size_t>(TopicCnt)) {
    // Short for its own count: an underflow, found before anything is allocated.
    ravlin_buf_skip(rkbuf, ravlin_buf_read_remain(rkbuf) + 1);
    return fail();
  }
  // Sized once before the loop, so the pointers into it taken below stay valid.
  if (flex && TopicCnt > 0) tags.Topics.resize(static_cast<size_t>(TopicCnt));
  int unknown_topic_ids = 0;
  for (int32_t i = 0; i < TopicCnt; i++) {
    ravlin_proto_str_t topic{};
    static const char empty[] = "";
    // Versions without tags have nothing to keep for the metadata update, so they use a record
    // that lives for one round of the loop.
    TopicTags scratch, *tt = flex ? &tags.Topics[static_cast<size_t>(i)] : &scratch;
    if (v > 12) {
      uint8_t id[16];
      if (!ravlin_buf_read_uuid(rkbuf, id)) return fail();
      tt->TopicId = ravlin_Uuid_from_bytes(id);
      std::shared_lock hlk(rk->lock);
      rkt = ravlin_topic_find_by_topic_id(rk, &tt->TopicId);
      if (rkt) {
        // The copied string still points into the topic object, and is valid because the reference
        // to it is held until the topic's partitions are done.
        topic = *rkt->rkt_topic;
      } else {
        // Our metadata lags the broker's (a topic deleted and made again, say).
        ravlin_rkb_log(rkb, RAVLIN_LOG_WARNING, "FETCH",
                       "Fetch response names unknown topic id %s: skipping its partitions",
                       ravlin_Uuid_base64str(&tt->TopicId));
        unknown_topic_ids++;
      }
    } else {
      if (!ravlin_buf_read_str(rkbuf, &topic)) return fail();
      if (topic.str) {
        // A string in the buffer has no terminator, so it is copied to get one for the lookup by
        // name.
        std::string name(topic.str, static_cast<size_t>(topic.len));
        rkt = ravlin_topic_find(rk, name.c_str(), true);
      }
    }
    // Gives the log calls a valid pointer to go with the zero length when the topic is unknown or
    // came without a name.
    if (!topic.str) {
      topic.str = empty;
      topic.len = 0;
    }
    int32_t PartCnt;
    if (!ravlin_buf_read_arraycnt(rkbuf, &PartCnt, 100000)) return fail();
    if (PartCnt > 0 && ravlin_buf_read_remain(rkbuf) / 18 < static_cast<size_t>(PartCnt)) {
      ravlin_buf_skip(rkbuf, ravlin_buf_read_remain(rkbuf) + 1);
      return fail();
    }
    // Sized in full before the partitions are read, so each one gets a fixed place for its tags.
    if (PartCnt > 0) tt->Partitions.resize(static_cast<size_t>(PartCnt));
    for (int32_t j = 0; j < PartCnt; j++)
      if (!handle_partition(rkb, &topic, rkt, rkbuf, request, ErrorCode, tt, &tt->Partitions[static_cast<size_t>(j)]))
        return fail();
    if (flex && tt->partitions_with_leader_change_cnt) tags.topics_with_leader_change_cnt++;
    if (rkt) {
      ravlin_topic_destroy0(rkt);
      // Without this, a later failure would release the same reference a second time.
      rkt = nullptr;
    }
    if (flex && !ravlin_buf_skip_tags(rkbuf)) return fail();
  }
  if (flex) {
    uint64_t tagcnt;
    if (!ravlin_buf_read_uvarint(rkbuf, &tagcnt)) return fail();
    for (uint64_t i = 0; i < tagcnt; i++) {
      uint64_t tag, tagsize;
      if (!ravlin_buf_read_uvarint(rkbuf, &tag) || !ravlin_buf_read_uvarint(rkbuf, &tagsize)) return fail();
      // The endpoint list is taken once. A repeated tag is skipped, since reading it would
      // overwrite the pointer to the first array, which the destructor has to free.
      if (tag == 0 && !tags.NodeEndpoints.NodeEndpoints) {
        if (ravlin_buf_read_NodeEndpoints(rkbuf, &tags.NodeEndpoints) == -1) return fail();
      } else if (!ravlin_buf_skip(rkbuf, tagsize)) {
        return fail();
      }
    }
  }
  // Bytes left over mean the layout was not what the version promised, so the reply counts as bad.
  if (ravlin_buf_read_remain(rkbuf) != 0) {
    ravlin_buf_parse_fail(rkbuf, "Remaining data after message set parse: %zu bytes", ravlin_buf_read_remain(rkbuf));
    return fail();
  }
  // Leader changes are passed on only after the whole reply has been read without a failure.
  fetch_metadata_update(rkb, tags);
  // One refresh covers all the unknown ids of the reply, however many topics had them.
  if (unknown_topic_ids) ravlin_metadata_refresh_known_topics(rk, rkb, false, "unknown topic id in Fetch response");
  return RAVLIN_RESP_ERR_NO_ERROR;
}

/* ------------------------------------------------------------------------ */
/* The consumer's broker loop */

void ravlin_broker_consumer_serve(ravlin_broker_t *rkb, int64_t abs_timeout) {
  // The loop ends when the connection state differs from the one at entry, so the caller can act
  // on the new state. It also ends when the time is up or no more than one reference to the broker
  // is left.
  int initial_state = rkb->state;
  while (rkb->refcnt.load() > 1 && rkb->state == initial_state) {
    int64_t now = ravlin_clock();
    if (abs_timeout <= now) break;
    // The wait starts at the caller's limit and is only ever shortened: with a limit 1000 ms away,
    // a partition backed off for 200 ms and a broker back-off of 500 ms, the loop wakes after 200
    // ms.
    int64_t wakeup = abs_timeout;
    for (ravlin_toppar_t *rktp = rkb->toppars_head; rktp; rktp = rktp->rktp_rkblink_next) {
      // Deciding for each partition first brings the active list up to date before a request is
      // built from it.
      int64_t t = ravlin_broker_consumer_toppar_serve(rkb, rktp);
      // A 0 stands for a fetchable partition and sets no time, while INT64_MAX is later than any
      // limit.
      if (t > 0 && t < wakeup) wakeup = t;
    }
    if (rkb->ts_fetch_backoff > now && rkb->ts_fetch_backoff < wakeup) wakeup = rkb->ts_fetch_backoff;
    // Partitions to fetch keep the connection wanted, sparse connections or not.
    if (rkb->active_toppar_cnt > 0) rkb->persistconn_internal = 1;
    // One fetch at a time: while a request is outstanding the loop just serves its queue and
    // connection, and the reply handler clears the flag.
    if (rkb->state == RAVLIN_BROKER_STATE_UP && !rkb->fetching) {
      if (rkb->active_toppar_cnt > 0 && rkb->ts_fetch_backoff <= now)
        ravlin_broker_fetch_toppars(rkb, now);
      else if (wakeup < abs_timeout) /* the broker's or a partition's back-off */
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_FETCH, "FETCH", "Fetch backoff for %" PRId64 "ms", (wakeup - now) / 1000);
    }
    // Requests waiting for a retry may need the loop sooner, so the wakeup time is passed by
    // address and has to be settled before the wait below.
    if (ravlin_bufq_cnt(&rkb->retrybufs) > 0) ravlin_broker_retry_bufs_move(rkb, &wakeup);
    // Waits for operations and network traffic until the wakeup time at the latest, then the
    // partitions are decided on afresh. A true result ends the serving at once.
    if (ravlin_broker_ops_io_serve(rkb, wakeup)) return;
  }
}
