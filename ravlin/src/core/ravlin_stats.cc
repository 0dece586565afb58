// ravlin_stats.cc: the statistics document. At every statistics.interval.ms
// the main thread renders one JSON document about the handle, its brokers,
// topics and partitions, the consumer group and the idempotent producer, and
// puts it on the reply queue as a STATS operation (the statistics callback or
// the "Stats" event). Printing an average closes its window.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "broker/ravlin_broker.h"
#include "cgrp/ravlin_cgrp_int.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"
#include "core/ravlin_stats.h"
#include "eos/ravlin_idempotence.h"
#include "kes/kes_alloc.h"
#include "kes/keshdrhistogram.h"
#include "proto/ravlin_protocol.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"
#include "txn/ravlin_txn.h"

/* The document being built: a text buffer of 10240 bytes at first that
 * doubles whenever a fragment does not fit. */
struct ravlin_stats_buf_s {
  // Owned by whoever renders the document until ravlin_stats_emit_all stores it in the STATS
  // operation. emit may move it with kes_realloc, so a pointer into the text must not be kept
  // across an emit call.
  char *buf = nullptr;
  // Capacity in bytes. It has to be nonzero before the first emit, because doubling 0 gives 0 and
  // a fragment would never fit.
  size_t size = 0;
  // Length of the text so far, without the closing NUL; the next fragment is written here, over
  // that NUL. It stays below size after each emit.
  size_t of = 0;
};
typedef struct ravlin_stats_buf_s ravlin_stats_buf_t;

/* Totals over the partitions of a document. */
struct ravlin_stats_totals_s {
  // Added up by ravlin_stats_emit_toppar as the topics are walked, so they are complete only once
  // the last topic has been rendered.
  uint64_t txmsgs = 0, txmsg_bytes = 0, rxmsgs = 0, rxmsg_bytes = 0;
};
typedef struct ravlin_stats_totals_s ravlin_stats_totals_t;

namespace {

// Appends one formatted fragment, growing the buffer as often as needed. The attribute makes the
// compiler check the arguments against the format, which matters for the very long lists below.
void emit(ravlin_stats_buf_t *st, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void emit(ravlin_stats_buf_t *st, const char *fmt, ...) {
  while (true) {
    va_list ap;
    // Started afresh in each pass, because vsnprintf uses up the argument list and a retry has to
    // read it from the beginning.
    va_start(ap, fmt);
    int r = std::vsnprintf(st->buf + st->of, st->size - st->of, fmt, ap);
    va_end(ap);
    // On a formatting error nothing is appended: of has not moved, so the next fragment takes this
    // place.
    if (r < 0) return;
    // Strictly less, since vsnprintf also needs room for the NUL. With size 10240 and of 10000
    // there are 240 bytes left: a fragment of 239 characters fits, one of 240 doubles the buffer
    // to 20480 and is formatted again from the same offset, over the truncated copy.
    if (static_cast<size_t>(r) < st->size - st->of) {
      st->of += static_cast<size_t>(r);
      return;
    }
    st->size *= 2;
    st->buf = static_cast<char *>(kes_realloc(st->buf, st->size));
  }
}

/* Texts from configuration, brokers and topics go into JSON strings: quotes,
 * backslashes and control characters are escaped (a plain text is unchanged). */
class JsonText {
 public:
  // A negative len means s ends with a NUL; otherwise exactly len bytes are read, as for topic
  // names, which carry their length. A null s gives an empty text.
  explicit JsonText(const char *s, int len = -1) {
    if (!s) return;
    size_t n = len < 0 ? std::strlen(s) : static_cast<size_t>(len);
    out_.reserve(n);
    for (size_t i = 0; i < n; i++) {
      // Unsigned, so that bytes from 0x80 up (parts of UTF-8 characters) are not taken for
      // negative values below 0x20 and escaped; they are copied as they are.
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += static_cast<char>(c);
      } else if (c < 0x20) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        out_ += esc;
      } else {
        out_ += static_cast<char>(c);
      }
    }
  }
  // Valid only as long as the object lives, so callers keep the JsonText in a named variable until
  // emit has returned.
  const char *c_str() const { return out_.c_str(); }

 private:
  std::string out_;
};

// Indexed by the broker's source value, so the order must match that enumeration.
const char *kBrokerSources[] = {"configured", "learned", "internal", "logical"};

// Calendar time in seconds for the document's "time" field; ages and "ts" are based on
// ravlin_clock instead.
int64_t wallclock_s() { return static_cast<int64_t>(std::time(nullptr)); }

/* Which request kinds a broker's "req" object lists: always (also with a
 * count of 0) for the handle's type, or only once one was sent. */
bool req_listed(ravlin_type_t type, int key, uint64_t cnt) {
  static const int producer_keys[] = {0, 2, 3, 10, 17, 18, 22, 24, 25, 26, 28, 36};
  static const int consumer_keys[] = {1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 17, 18, 36};
  static const int common_keys[] = {60, 61, 62, 65, 66, 69, 70, 71, 72, 73};
  static const int when_sent[] = {15, 16, 19, 20, 21, 29, 30, 31, 32, 33, 37, 42, 47, 48, 49, 50};
  auto in = [key](const int *arr, size_t n) {
    for (size_t i = 0; i < n; i++)
      if (arr[i] == key) return true;
    return false;
  };
  // The order of the tests decides: a key in the table of the handle's own type is listed even
  // with a count of 0. Key 0 is thus always there for a producer, but for a consumer it is in no
  // table that applies and is left out whatever its count.
  if (type == RAVLIN_PRODUCER ? in(producer_keys, sizeof producer_keys / sizeof(int))
                              : in(consumer_keys, sizeof consumer_keys / sizeof(int)))
    return true;
  if (in(common_keys, sizeof common_keys / sizeof(int))) return true;
  // Key 37, for example, is omitted at count 0 and appears from the first request on. A key in
  // none of the tables, such as 4, is never listed, so a new request kind has to be added to one
  // of them to show up.
  return cnt > 0 && in(when_sent, sizeof when_sent / sizeof(int));
}

// Time since ts, or -1 when the broker is not up or nothing was sent or received yet. The
// comparison relies on the state values being ordered, with the connected states from UP onwards.
int64_t idle_us(int state, int64_t now, int64_t ts) {
  bool up_or_later = state >= RAVLIN_BROKER_STATE_UP;
  if (!up_or_later || ts == 0) return -1;
  int64_t d = now - ts;
  // now is read once, before the brokers are walked, while the io timestamps go on changing. A ts
  // of 5000200 against a now of 5000000 would give -200, and is reported as 0.
  return d < 0 ? 0 : d;
}

}  // namespace

// Renders one average as a named JSON member. The rollover hands the finished window to a local
// copy, so a second call for the same average would show only what was added in between. The text
// ends in a comma: the caller must write another member after it.
void ravlin_stats_emit_avg(ravlin_stats_buf_t *st, const char *name, kes_avg_t *src_avg) {
  kes_avg_t avg;
  kes_avg_rollover(&avg, src_avg);
  emit(st,
       "\"%s\": { \"min\":%" PRId64 ", \"max\":%" PRId64 ", \"avg\":%" PRId64 ", \"sum\":%" PRId64
       ", \"stddev\": %" PRId64 ", \"p50\": %" PRId64 ", \"p75\": %" PRId64 ", \"p90\": %" PRId64
       ", \"p95\": %" PRId64 ", \"p99\": %" PRId64 ", \"p99_99\": %" PRId64 ", \"outofrange\": %" PRId64
       ", \"hdrsize\": %" PRId32 ", \"cnt\":%i }, ",
       name, avg.ra_v.minv, avg.ra_v.maxv, avg.ra_v.avg, avg.ra_v.sum, avg.ra_hist.stddev, avg.ra_hist.p50,
       avg.ra_hist.p75, avg.ra_hist.p90, avg.ra_hist.p95, avg.ra_hist.p99, avg.ra_hist.p99_99, avg.ra_hist.oor,
       avg.ra_hist.hdrsize, avg.ra_v.cnt);
}

// Renders one partition as a member keyed by its number. A null total leaves the partition's
// counters out of the document's sums while still printing them; first suppresses the separating
// comma.
void ravlin_stats_emit_toppar(ravlin_stats_buf_t *st, ravlin_stats_totals_t *total, ravlin_toppar_t *rktp,
                              int first) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  // Held until the counters are added to total, so the offsets, flags and state printed together
  // belong to the same moment.
  std::lock_guard lk(rktp->rktp_lock);
  // The lag is measured up to ls_offset at isolation level 1 and up to hi_offset otherwise.
  int64_t end_offset = rk->conf.isolation_level == 1 ? rktp->rktp_ls_offset : rktp->rktp_hi_offset;
  int64_t committed = rktp->rktp_committed_pos.offset;
  int64_t stored = rktp->rktp_stored_pos.offset;
  // -1 means the lag is unknown: no end offset yet, a negative (unset or logical) position, or a
  // position past the known end. With an end of 120, a position of 100 gives 20, while 130 gives
  // -1 and not -10.
  int64_t consumer_lag = -1, consumer_lag_stored = -1;
  if (end_offset != RAVLIN_OFFSET_INVALID) {
    if (committed >= 0 && committed <= end_offset) consumer_lag = end_offset - committed;
    if (stored >= 0 && stored <= end_offset) consumer_lag_stored = end_offset - stored;
  }
  int32_t broker_id = rktp->rktp_broker ? rktp->rktp_broker->nodeid : -1;
  int fetchq_cnt = rktp->rktp_fetchq ? ravlin_q_len(rktp->rktp_fetchq) : 0;
  int64_t fetchq_size = rktp->rktp_fetchq ? ravlin_q_size(rktp->rktp_fetchq) : 0;
  // Loaded once into locals, so the figures printed for the partition are the same ones added to
  // the totals, even if the counters move meanwhile.
  uint64_t tx_msgs = rktp->rktp_c.tx_msgs.load(), tx_bytes = rktp->rktp_c.tx_msg_bytes.load();
  uint64_t rx_msgs = rktp->rktp_c.rx_msgs.load(), rx_bytes = rktp->rktp_c.rx_msg_bytes.load();
  uint64_t msgs = rk->type == RAVLIN_CONSUMER ? rx_msgs : rktp->rktp_c.producer_enq_msgs.load();
  // Arguments must follow the format's order exactly. committed is passed twice because the
  // document carries the key in two spellings, "commited_offset" and "committed_offset"; the two
  // xmit_msgq fields are constant zeros.
  emit(st,
       "%s\"%" PRId32 "\": { \"partition\":%" PRId32 ", \"broker\":%" PRId32 ", \"leader\":%" PRId32
       ", \"desired\":%s, \"unknown\":%s, \"msgq_cnt\":%i, \"msgq_bytes\":%zu, \"xmit_msgq_cnt\":%i"
       ", \"xmit_msgq_bytes\":%zu, \"fetchq_cnt\":%i, \"fetchq_size\":%" PRIu64 ", \"fetch_state\":\"%s\""
       ", \"query_offset\":%" PRId64 ", \"next_offset\":%" PRId64 ", \"app_offset\":%" PRId64
       ", \"stored_offset\":%" PRId64 ", \"stored_leader_epoch\":%" PRId32 ", \"commited_offset\":%" PRId64
       ", \"committed_offset\":%" PRId64 ", \"committed_leader_epoch\":%" PRId32 ", \"eof_offset\":%" PRId64
       ", \"lo_offset\":%" PRId64 ", \"hi_offset\":%" PRId64 ", \"ls_offset\":%" PRId64
       ", \"consumer_lag\":%" PRId64 ", \"consumer_lag_stored\":%" PRId64 ", \"leader_epoch\":%" PRId32
       ", \"txmsgs\":%" PRIu64 ", \"txbytes\":%" PRIu64 ", \"rxmsgs\":%" PRIu64 ", \"rxbytes\":%" PRIu64
       ", \"msgs\": %" PRIu64 ", \"rx_ver_drops\": %" PRIu64 ", \"msgs_inflight\": %" PRId32
       ", \"next_ack_seq\": %" PRId32 ", \"next_err_seq\": %" PRId32 ", \"acked_msgid\": %" PRIu64 "} ",
       first ? "" : ", ", rktp->rktp_partition, rktp->rktp_partition, broker_id, rktp->rktp_leader_id,
       (rktp->rktp_flags & RAVLIN_TOPPAR_F_DESIRED) ? "true" : "false",
       (rktp->rktp_flags & RAVLIN_TOPPAR_F_UNKNOWN) ? "true" : "false", ravlin_msgq_len(&rktp->rktp_msgq),
       static_cast<size_t>(ravlin_msgq_size(&rktp->rktp_msgq)), 0, static_cast<size_t>(0), fetchq_cnt,
       static_cast<uint64_t>(fetchq_size), ravlin_fetch_states[rktp->rktp_fetch_state],
       rktp->rktp_query_pos.offset, rktp->rktp_offsets.fetch_pos.offset, rktp->rktp_app_pos.offset, stored,
       rktp->rktp_stored_pos.leader_epoch, committed, committed, rktp->rktp_committed_pos.leader_epoch,
       rktp->rktp_offsets_fin.eof_offset, rktp->rktp_lo_offset, rktp->rktp_hi_offset, rktp->rktp_ls_offset,
       consumer_lag, consumer_lag_stored, rktp->rktp_leader_epoch, tx_msgs, tx_bytes, rx_msgs, rx_bytes, msgs,
       rktp->rktp_c.rx_ver_drops.load(), rktp->rktp_msgs_inflight.load(), rktp->rktp_eos.next_ack_seq,
       rktp->rktp_eos.next_err_seq, rktp->rktp_eos.acked_msgid);
  if (total) {
    total->txmsgs += tx_msgs;
    total->txmsg_bytes += tx_bytes;
    total->rxmsgs += rx_msgs;
    total->rxmsg_bytes += rx_bytes;
  }
}

namespace {

// Renders one broker and adds its traffic to tot, in the order requests, request bytes, responses,
// response bytes, which ravlin_stats_emit_all relies on when it prints the sums.
void emit_broker(ravlin_stats_buf_t *st, ravlin_t *rk, ravlin_broker_t *rkb, bool first, int64_t now,
                 uint64_t tot[4]) {
  std::lock_guard blk(rkb->lock);
  JsonText name(rkb->name), nodename(rkb->nodename);
  // Copied once, so the state name and both idle times are derived from the same state.
  int state = rkb->state;
  uint64_t tx = rkb->c.tx.load(), txbytes = rkb->c.tx_bytes.load(), rx = rkb->c.rx.load(),
           rxbytes = rkb->c.rx_bytes.load();
  tot[0] += tx;
  tot[1] += txbytes;
  tot[2] += rx;
  tot[3] += rxbytes;
  // The state age is printed in the clock's own unit, unlike the topic and group ages, which are
  // divided by 1000. A source outside the name table falls back to its first entry.
  emit(st,
       "%s\"%s\": { \"name\":\"%s\", \"nodeid\":%" PRId32 ", \"nodename\":\"%s\", \"source\":\"%s\""
       ", \"state\":\"%s\", \"stateage\":%" PRId64 ", \"outbuf_cnt\":%i, \"outbuf_msg_cnt\":%i"
       ", \"waitresp_cnt\":%i, \"waitresp_msg_cnt\":%i, \"tx\":%" PRIu64 ", \"txbytes\":%" PRIu64
       ", \"txerrs\":%" PRIu64 ", \"txretries\":%" PRIu64 ", \"txidle\":%" PRId64 ", \"req_timeouts\":%" PRIu64
       ", \"rx\":%" PRIu64 ", \"rxbytes\":%" PRIu64 ", \"rxerrs\":%" PRIu64 ", \"rxcorriderrs\":%" PRIu64
       ", \"rxpartial\":%" PRIu64 ", \"rxidle\":%" PRId64 ", \"zbuf_grow\":%" PRIu64 ", \"buf_grow\":%" PRIu64
       ", \"wakeups\":%" PRIu64 ", \"connects\":%d, \"disconnects\":%d, ",
       first ? "" : ", ", name.c_str(), name.c_str(), rkb->nodeid, nodename.c_str(),
       kBrokerSources[rkb->source >= 0 && rkb->source < 4 ? rkb->source : 0], ravlin_broker_state_names[state],
       rkb->ts_state ? now - rkb->ts_state : 0, ravlin_bufq_cnt(&rkb->outbufs), rkb->outbufs.msg_cnt.load(),
       ravlin_bufq_cnt(&rkb->waitresps), rkb->waitresps.msg_cnt.load(), tx, txbytes, rkb->c.tx_err.load(),
       rkb->c.tx_retries.load(), idle_us(state, now, rkb->ts_send.load()), rkb->c.req_timeouts.load(), rx,
       rxbytes, rkb->c.rx_err.load(), rkb->c.rx_corrid_err.load(), rkb->c.rx_partial.load(),
       idle_us(state, now, rkb->ts_recv.load()), rkb->c.zbuf_grow.load(), rkb->c.buf_grow.load(),
       rkb->c.wakeups.load(), rkb->connects.load(), rkb->disconnects.load());
  ravlin_stats_emit_avg(st, "int_latency", &rkb->avg_int_latency);
  ravlin_stats_emit_avg(st, "outbuf_latency", &rkb->avg_outbuf_latency);
  ravlin_stats_emit_avg(st, "rtt", &rkb->avg_rtt);
  ravlin_stats_emit_avg(st, "throttle", &rkb->avg_throttle);

  emit(st, "\"req\": { ");
  bool printed = false;
  for (int key = 0; key <= 73; key++) {
    // The loop runs to the highest key in the tables of req_listed, which may lie beyond the
    // counter array; such keys count as 0 instead of being read out of bounds.
    uint64_t cnt = key < RAVLINP__NUM ? rkb->c.reqtype[key].load() : 0;
    if (!req_listed(rk->type, key, cnt)) continue;
    emit(st, "%s\"%s\": %" PRId64, printed ? ", " : "", ravlin_ApiKey2str(static_cast<int16_t>(key)),
         static_cast<int64_t>(cnt));
    // Set only when a key was really written, since keys are skipped and the loop index cannot
    // tell whether a comma is due.
    printed = true;
  }
  emit(st, " }, ");

  emit(st, "\"toppars\":{ ");
  bool tfirst = true;
  // The broker's lock, held since the top of the function, covers this walk of its partition list.
  // Members are keyed by topic and partition, so partition 3 of "orders" becomes "orders-3".
  for (ravlin_toppar_t *rktp = rkb->toppars_head; rktp; rktp = rktp->rktp_rkblink_next) {
    const ravlin_proto_str_t *t = rktp->rktp_rkt->rkt_topic;
    JsonText topic(t->str, t->len);
    emit(st, "%s\"%s-%" PRId32 "\": { \"topic\":\"%s\", \"partition\":%" PRId32 "} ", tfirst ? "" : ", ",
         topic.c_str(), rktp->rktp_partition, topic.c_str(), rktp->rktp_partition);
    tfirst = false;
  }
  emit(st, "} } ");
}

// Renders one topic with its partitions. The topic lock is taken shared and held while each
// partition's own lock is taken inside it.
void emit_topic(ravlin_stats_buf_t *st, ravlin_topic_t *rkt, bool first, int64_t now,
                ravlin_stats_totals_t *totals) {
  std::shared_lock tlk(rkt->rkt_lock);
  JsonText topic(rkt->rkt_topic->str, rkt->rkt_topic->len);
  emit(st, "%s\"%s\": { \"topic\":\"%s\", \"age\":%" PRId64 ", \"metadata_age\":%" PRId64 ", ", first ? "" : ", ",
       topic.c_str(), topic.c_str(), (now - rkt->rkt_ts_create) / 1000,
       rkt->rkt_ts_metadata ? (now - rkt->rkt_ts_metadata) / 1000 : 0);
  ravlin_stats_emit_avg(st, "batchsize", &rkt->rkt_avg_batchsize);
  ravlin_stats_emit_avg(st, "batchcnt", &rkt->rkt_avg_batchcnt);
  emit(st, "\"partitions\":{ ");
  // One counter for all three groups of partitions below, so that only the very first partition
  // written goes without a comma, whichever group it comes from.
  int n = 0;
  for (int32_t i = 0; i < rkt->rkt_partition_cnt; i++) ravlin_stats_emit_toppar(st, totals, rkt->rkt_p[i], n++ == 0);
  int j;
  ravlin_toppar_t *rktp;
  KES_LIST_FOREACH(rktp, &rkt->rkt_desp, j) ravlin_stats_emit_toppar(st, totals, rktp, n++ == 0);
  // Null instead of totals: the messages counted on this partition are shown in its own object but
  // not in the document's sums.
  if (rkt->rkt_ua) ravlin_stats_emit_toppar(st, nullptr, rkt->rkt_ua, n++ == 0);
  emit(st, "} } ");
}

}  // namespace

/* Renders the document and puts it on the reply queue. */
void ravlin_stats_emit_all(ravlin_t *rk) {
  ravlin_stats_buf_t st;
  st.size = 10240;
  st.buf = static_cast<char *>(kes_malloc(st.size));
  st.buf[0] = '\0';
  // Read once, so that every age in the document refers to the same instant.
  int64_t now = ravlin_clock();
  ravlin_stats_totals_t totals;
  uint64_t tot[4] = {0, 0, 0, 0}; /* requests and bytes sent, responses and bytes received */

  {
    // Keeps the broker and topic lists in place during the walks. Broker, topic and partition
    // locks are taken while this one is held, so code that already holds one of those must not
    // wait for rk->lock.
    std::shared_lock lk(rk->lock);
    uint32_t msg_cnt = 0;
    size_t msg_size = 0, msg_size_max = 0;
    uint32_t msg_max = 0;
    // A consumer reports 0 for the current count and size, while the two limits are printed for
    // both types.
    if (rk->type == RAVLIN_PRODUCER) {
      msg_cnt = rk->curr_msgs.cnt.load();
      msg_size = static_cast<size_t>(rk->curr_msgs.size.load());
    }
    msg_max = rk->curr_msgs.max_cnt;
    msg_size_max = static_cast<size_t>(rk->curr_msgs.max_size);
    JsonText name(rk->name), client_id(rk->conf.client_id);
    emit(&st,
         "{ \"name\": \"%s\", \"client_id\": \"%s\", \"type\": \"%s\", \"ts\":%" PRId64 ", \"time\":%" PRId64
         ", \"age\":%" PRId64 ", \"replyq\":%i, \"msg_cnt\":%u, \"msg_size\":%zu, \"msg_max\":%u"
         ", \"msg_size_max\":%zu, \"simple_cnt\":%i, \"metadata_cache_cnt\":%i, \"brokers\":{ ",
         name.c_str(), client_id.c_str(), rk->type == RAVLIN_PRODUCER ? "producer" : "consumer", now,
         wallclock_s(), now - rk->ts_start, ravlin_q_len(rk->rep_q), msg_cnt, msg_size, msg_max, msg_size_max,
         rk->simple_cnt.load(), rk->metadata_cache.rkmc_cnt);

    bool first = true;
    for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next) {
      emit_broker(&st, rk, rkb, first, now, tot);
      first = false;
    }

    emit(&st, "}, \"topics\":{ ");
    first = true;
    for (ravlin_topic_t *rkt = rk->topics_head; rkt; rkt = rkt->rkt_next) {
      emit_topic(&st, rkt, first, now, &totals);
      first = false;
    }
    emit(&st, "} ");

    // The group, idempotence and fatal error objects are optional, so each brings its own leading
    // comma and the document stays valid JSON whichever of them are missing.
    if (ravlin_cgrp_t *rkcg = rk->cgrp) {
      JsonText reason(rkcg->rkcg_rebalance_reason);
      emit(&st,
           ", \"cgrp\": { \"state\": \"%s\", \"stateage\": %" PRId64 ", \"join_state\": \"%s\""
           ", \"rebalance_age\": %" PRId64 ", \"rebalance_cnt\": %d, \"rebalance_reason\": \"%s\""
           ", \"assignment_size\": %d }",
           ravlin_cgrp_state_names[rkcg->rkcg_state],
           rkcg->rkcg_ts_statechange ? (now - rkcg->rkcg_ts_statechange) / 1000 : 0,
           ravlin_cgrp_join_state_names[rkcg->rkcg_join_state],
           rkcg->rkcg_ts_rebalance ? (now - rkcg->rkcg_ts_rebalance) / 1000 : 0, rkcg->rkcg_rebalance_cnt,
           reason.c_str(), rkcg->rkcg_assignment_size);
    }

    if (rk->conf.enable_idempotence) {
      emit(&st,
           ", \"eos\": { \"idemp_state\": \"%s\", \"idemp_stateage\": %" PRId64 ", \"txn_state\": \"%s\""
           ", \"txn_stateage\": %" PRId64 ", \"txn_may_enq\": %s, \"producer_id\": %" PRId64
           ", \"producer_epoch\": %hd, \"epoch_cnt\": %d }",
           ravlin_idemp_state_names[rk->eos.idemp_state],
           rk->eos.ts_idemp_state ? (now - rk->eos.ts_idemp_state) / 1000 : 0,
           ravlin_txn_state_names[rk->eos.txn_state], rk->eos.ts_txn_state ? (now - rk->eos.ts_txn_state) / 1000 : 0,
           rk->eos.txn_may_enq.load() ? "true" : "false", rk->eos.pid.id, rk->eos.pid.epoch, rk->eos.epoch_cnt);
    }

    // An error code of 0 means no fatal error was raised, and the object is left out.
    if (ravlin_resp_err_t ferr = static_cast<ravlin_resp_err_t>(rk->fatal.err.load())) {
      JsonText reason(rk->fatal.errstr ? rk->fatal.errstr : "");
      emit(&st, ", \"fatal\": { \"error\": \"%s\", \"reason\": \"%s\", \"cnt\": %d }", ravlin_err2str(ferr),
           reason.c_str(), rk->fatal.cnt);
    }
  }

  // Written after the walks, which fill tot and totals. The unsigned sums are cast to match the
  // signed format.
  emit(&st,
       ", \"tx\":%" PRId64 ", \"tx_bytes\":%" PRId64 ", \"rx\":%" PRId64 ", \"rx_bytes\":%" PRId64
       ", \"txmsgs\":%" PRId64 ", \"txmsg_bytes\":%" PRId64 ", \"rxmsgs\":%" PRId64 ", \"rxmsg_bytes\":%" PRId64,
       static_cast<int64_t>(tot[0]), static_cast<int64_t>(tot[1]), static_cast<int64_t>(tot[2]),
       static_cast<int64_t>(tot[3]), static_cast<int64_t>(totals.txmsgs), static_cast<int64_t>(totals.txmsg_bytes),
       static_cast<int64_t>(totals.rxmsgs), static_cast<int64_t>(totals.rxmsg_bytes));
  emit(&st, "}");

  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_STATS);
  // With this priority the operation has to go through ravlin_q_enq; ravlin_q_enq_private accepts
  // only priority 0.
  rko->prio = RAVLIN_PRIO_HIGH;
  auto *p = rko->payload<ravlin_op_stats_s>();
  // The buffer itself is handed over without a copy, so it is not freed here. json_len leaves out
  // the NUL that still follows the text.
  p->json = st.buf;
  p->json_len = st.of;
  // Comes last, with the payload complete and rk->lock released: once queued, the operation may be
  // taken by another thread at any moment.
  ravlin_q_enq(rk->rep_q, rko);
}

// Timer entry point; arg must be the ravlin_t handle the timer was started for.
void ravlin_stats_emit_tmr_cb(ravlin_timers_t *rtmrs, void *arg) {
  (void)rtmrs;
  ravlin_stats_emit_all(static_cast<ravlin_t *>(arg));
}
