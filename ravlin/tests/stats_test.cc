// The statistics document: it parses as JSON, carries the handle, broker,
// topic, partition, group and producer fields with values that match the
// traffic, arrives at statistics.interval.ms through the callback and as an
// event, and is absent (averages disabled) with the interval at 0.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ravlin_mock.h"
#include "ravlin_test_util.h"

using nlohmann::json;
using ravlin_test::MakeConf;
using ravlin_test::WaitUntil;

namespace {

// Collects the statistics texts of one handle in arrival order. The mutex covers each access to
// texts, so adding and reading may happen on different threads.
struct Docs {
  std::mutex mu;
  std::vector<std::string> texts;
  // Copies len bytes, so the stored text outlives the library's buffer, which is freed once the
  // callback has returned 0.
  void Add(const char *s, size_t len) {
    std::lock_guard lk(mu);
    texts.emplace_back(s, len);
  }
  size_t Size() {
    std::lock_guard lk(mu);
    return texts.size();
  }
  // Returns a copy made under the lock, so a caller can parse and loop without holding up Add.
  std::vector<std::string> All() {
    std::lock_guard lk(mu);
    return texts;
  }
};

// Casts opaque to Docs without a check: a configuration that uses this callback must set a Docs as
// its opaque, and that object has to outlive the handle.
int StatsCb(ravlin_t *, char *json_text, size_t len, void *opaque) {
  static_cast<Docs *>(opaque)->Add(json_text, len);
  return 0; /* the library frees the text */
}

/* Every document parses; returns them parsed. */
std::vector<json> ParseAll(Docs &docs) {
  std::vector<json> out;
  for (const auto &t : docs.All()) {
    // With exceptions turned off, bad text gives a discarded value instead of a throw. Such a text
    // fails the test but is left out of the result, so the returned vector can be shorter than the
    // list of texts.
    json j = json::parse(t, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << t;
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// Checks that the listed keys are present and lets extra ones pass. A value that is not an object
// contains no key, so it gives one failure per key instead of an exception.
void ExpectKeys(const json &obj, std::initializer_list<const char *> keys, const std::string &what) {
  for (const char *k : keys) EXPECT_TRUE(obj.contains(k)) << what << " lacks \"" << k << "\": " << obj.dump();
}

// The keys each averaging window must carry, shared by the broker latencies and the topic's batch
// counts.
const std::initializer_list<const char *> kAvgKeys = {"min",  "max",  "avg",  "sum",    "stddev",     "p50",
                                                      "p75",  "p90",  "p95",  "p99",    "p99_99",     "outofrange",
                                                      "hdrsize", "cnt"};

/* Waits for a document taken after now, served by polling rk. */
json NextDoc(ravlin_t *rk, Docs &docs) {
  // The count is taken before polling, so texts collected earlier cannot end the wait: with 3
  // stored, it ends at the 4th.
  size_t have = docs.Size();
  // A timeout is recorded but does not stop the function, which then returns the last older
  // document or a null value. That is why the caller checks for an object first.
  EXPECT_TRUE(WaitUntil(
      [&] {
        ravlin_poll(rk, 10);
        return docs.Size() > have;
      },
      ravlin_test::kEventWaitMs));
  auto all = ParseAll(docs);
  // Texts are kept in arrival order, so the last one is the newest even when a single poll served
  // several.
  return all.empty() ? json() : all.back();
}

// Sends a known number of messages, flushes, and compares one document with that traffic from the
// handle's totals down to brokers and partitions. A second document then shows that the averages
// start over.
TEST(Stats, ProducerDocumentMatchesTheTraffic) {
  Docs docs;
  // Must stay even: i % 2 spreads the messages over two partitions, and each is later expected to
  // have exactly n / 2 = 15.
  const int n = 30;
  ravlin_conf_t *conf = MakeConf({{"test.mock.num.brokers", "1"},
                                  {"statistics.interval.ms", "100"},
                                  {"client.id", "stats-\"quoted\""},
                                  {"linger.ms", "5"}});
  ravlin_conf_set_stats_cb(conf, StatsCb);
  ravlin_conf_set_opaque(conf, &docs);
  char errstr[512];
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  // Created before the first message, with two partitions, so that both explicit partition numbers
  // used below exist.
  ASSERT_EQ(ravlin_mock_topic_create(ravlin_handle_mock_cluster(rk), "t", 2, 1), 0);
  size_t bytes = 0;
  for (int i = 0; i < n; i++) {
    std::string v = "value-" + std::to_string(i);
    // Values only, since no key or header is sent: "value-0" to "value-9" have 7 bytes and
    // "value-10" to "value-29" have 8, so the total is 70 + 160 = 230.
    bytes += v.size();
    // v dies at the end of each round while the message may still wait for its batch, so the
    // library has to take its own copy of the value.
    ASSERT_EQ(ravlin_producev(rk, RAVLIN_VTYPE_TOPIC, "t", RAVLIN_VTYPE_PARTITION, i % 2, RAVLIN_VTYPE_MSGFLAGS,
                              RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_VALUE, v.data(), v.size(), RAVLIN_VTYPE_END),
              RAVLIN_RESP_ERR_NO_ERROR);
  }
  // Delivers what is queued. Without it msg_cnt could still be above 0 and txmsgs below 30 in the
  // document read next.
  ASSERT_EQ(ravlin_flush(rk, 15000), RAVLIN_RESP_ERR_NO_ERROR);
  json doc = NextDoc(rk, docs);
  ASSERT_TRUE(doc.is_object());

  ExpectKeys(doc, {"name", "client_id", "type", "ts", "time", "age", "replyq", "msg_cnt", "msg_size", "msg_max",
                   "msg_size_max", "simple_cnt", "metadata_cache_cnt", "brokers", "topics", "tx", "tx_bytes", "rx",
                   "rx_bytes", "txmsgs", "txmsg_bytes", "rxmsgs", "rxmsg_bytes"},
             "handle");
  EXPECT_EQ(doc["type"], "producer");
  EXPECT_EQ(doc["client_id"], "stats-\"quoted\""); /* escaped, so the document still parses */
  EXPECT_EQ(doc["name"], std::string(rk->name));
  EXPECT_EQ(doc["msg_cnt"], 0);
  EXPECT_EQ(doc["txmsgs"], n);
  EXPECT_EQ(doc["txmsg_bytes"], bytes);
  EXPECT_EQ(doc["rxmsgs"], 0);
  // The group object belongs to consumers and the eos object to idempotent producers; this handle
  // is neither. The tests further down cover their presence.
  EXPECT_FALSE(doc.contains("cgrp"));
  EXPECT_FALSE(doc.contains("eos"));

  // The mock broker: listed with its request counts (producer keys also at 0,
  // never a consumer's), its averages, and the partitions it leads.
  bool seen_broker = false;
  // tx_total adds up the requests of every listed broker and is compared with the handle's own tx
  // after the loop.
  int64_t produce_reqs = 0, tx_total = 0;
  for (auto &[name, b] : doc["brokers"].items()) {
    ExpectKeys(b, {"name", "nodeid", "nodename", "source", "state", "stateage", "outbuf_cnt", "outbuf_msg_cnt",
                   "waitresp_cnt", "waitresp_msg_cnt", "tx", "txbytes", "txerrs", "txretries", "txidle",
                   "req_timeouts", "rx", "rxbytes", "rxerrs", "rxcorriderrs", "rxpartial", "rxidle", "zbuf_grow",
                   "buf_grow", "wakeups", "connects", "disconnects", "int_latency", "outbuf_latency", "rtt",
                   "throttle", "req", "toppars"},
               name);
    EXPECT_EQ(b["name"], name);
    // Must stay above the nodeid test below, or brokers skipped there would be missing from the
    // sum.
    tx_total += b["tx"].get<int64_t>();
    for (const char *avg : {"int_latency", "outbuf_latency", "rtt", "throttle"}) ExpectKeys(b[avg], kAvgKeys, avg);
    // An entry with another id has had its keys checked and its requests counted; the state and
    // traffic checks below fit only the mock broker with id 1.
    if (b["nodeid"] != 1) continue;
    seen_broker = true;
    EXPECT_EQ(b["state"], "UP");
    EXPECT_EQ(b["source"], "configured"); /* the bootstrap broker, which learned its id */
    const json &req = b["req"];
    ExpectKeys(req, {"Produce", "ListOffsets", "Metadata", "FindCoordinator", "SaslHandshake", "ApiVersion",
                     "InitProducerId", "AddPartitionsToTxn", "AddOffsetsToTxn", "EndTxn", "TxnOffsetCommit",
                     "SaslAuthenticate", "DescribeCluster", "DescribeProducers", "Unknown-62?",
                     "DescribeTransactions", "ListTransactions", "Unknown-69?", "Unknown-70?",
                     "GetTelemetrySubscriptions", "PushTelemetry", "Unknown-73?"},
               "producer req");
    for (const char *never : {"Fetch", "OffsetCommit", "JoinGroup", "CreateTopics", "LeaderAndIsr"})
      EXPECT_FALSE(req.contains(never)) << never;
    // Just a lower bound is checked, because batching under linger.ms decides how many requests
    // carry the 30 messages.
    produce_reqs = req["Produce"].get<int64_t>();
    EXPECT_GT(produce_reqs, 0);
    EXPECT_GE(req["ApiVersion"].get<int64_t>(), 1);
    // Two entries, t-0 and t-1. The unassigned partition appears under the topic further down but
    // not among a broker's partitions.
    EXPECT_EQ(b["toppars"].size(), 2u) << b["toppars"].dump();
    EXPECT_TRUE(b["toppars"].contains("t-0"));
    EXPECT_GE(b["connects"].get<int>(), 1);
    EXPECT_GE(b["txidle"].get<int64_t>(), 0);
  }
  EXPECT_TRUE(seen_broker) << doc["brokers"].dump();
  EXPECT_EQ(doc["tx"].get<int64_t>(), tx_total);

  ASSERT_TRUE(doc["topics"].contains("t")) << doc["topics"].dump();
  const json &t = doc["topics"]["t"];
  ExpectKeys(t, {"topic", "age", "metadata_age", "batchsize", "batchcnt", "partitions"}, "topic");
  ExpectKeys(t["batchcnt"], kAvgKeys, "batchcnt");
  int64_t txmsgs = 0;
  for (const char *part : {"0", "1"}) {
    // Has to be fatal: t is const, and looking up a missing key in a const json object is
    // undefined behaviour, so the reference below needs this check first.
    ASSERT_TRUE(t["partitions"].contains(part)) << t["partitions"].dump();
    const json &p = t["partitions"][part];
    ExpectKeys(p, {"partition", "broker", "leader", "desired", "unknown", "msgq_cnt", "msgq_bytes", "xmit_msgq_cnt",
                   "xmit_msgq_bytes", "fetchq_cnt", "fetchq_size", "fetch_state", "query_offset", "next_offset",
                   "app_offset", "stored_offset", "stored_leader_epoch", "commited_offset", "committed_offset",
                   "committed_leader_epoch", "eof_offset", "lo_offset", "hi_offset", "ls_offset", "consumer_lag",
                   "consumer_lag_stored", "leader_epoch", "txmsgs", "txbytes", "rxmsgs", "rxbytes", "msgs",
                   "rx_ver_drops", "msgs_inflight", "next_ack_seq", "next_err_seq", "acked_msgid"},
               part);
    EXPECT_EQ(p["broker"], 1);
    EXPECT_EQ(p["leader"], 1);
    EXPECT_EQ(p["msgs"], n / 2); /* assigned to the partition */
    EXPECT_EQ(p["msgq_cnt"], 0);
    EXPECT_EQ(p["consumer_lag"], -1); /* nothing committed */
    txmsgs += p["txmsgs"].get<int64_t>();
  }
  // The partitions' own counters must add up to what was sent, 15 + 15 = 30, whichever way the
  // requests were batched.
  EXPECT_EQ(txmsgs, n);
  EXPECT_TRUE(t["partitions"].contains("-1")); /* the unassigned partition */

  // Each document closed the windows of its averages: a document after a
  // quiet interval shows no new round trips.
  json quiet = NextDoc(rk, docs);
  for (auto &[name, b] : quiet["brokers"].items())
    if (b["nodeid"] == 1) { EXPECT_EQ(b["int_latency"]["cnt"], 0) << b.dump(); }
  // docs is declared before the handle and is still alive here, so a callback served during the
  // destroy has a valid object to write to.
  ravlin_destroy(rk);
}

// Runs the same producer twice, once with the callback and once with events. Both ways store into
// docs, so the count and spacing checks are shared.
TEST(Stats, DocumentsArriveAtTheIntervalAsCallbackOrEvent) {
  struct Case {
    bool as_event;
  } cases[] = {{false}, {true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.as_event ? "event" : "callback");
    Docs docs;
    // Has to equal the "200" given to the configuration in the next statement; the spacing check
    // is computed from this constant.
    const int interval_ms = 200;
    ravlin_conf_t *conf = MakeConf({{"test.mock.num.brokers", "1"}, {"statistics.interval.ms", "200"}});
    if (c.as_event) {
      // No callback is set in this case, so documents can reach docs only through the event branch
      // of the wait below.
      ravlin_conf_set_events(conf, RAVLIN_EVENT_STATS);
    } else {
      ravlin_conf_set_stats_cb(conf, StatsCb);
      ravlin_conf_set_opaque(conf, &docs);
    }
    char errstr[512];
    ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
    ASSERT_NE(rk, nullptr) << errstr;
    // Taken in both cases but polled only for events. It is released before the handle is
    // destroyed.
    ravlin_queue_t *q = ravlin_queue_get_main(rk);
    EXPECT_TRUE(WaitUntil(
        [&] {
          if (c.as_event) {
            // Null means that nothing arrived within 10 ms; the outer wait then tries again.
            ravlin_event_t *ev = ravlin_queue_poll(q, 10);
            if (ev) {
              if (ravlin_event_type(ev) == RAVLIN_EVENT_STATS) {
                const char *s = ravlin_event_stats(ev);
                EXPECT_NE(s, nullptr);
                // Add copies the text, which has to happen before the event that holds it is
                // destroyed below.
                if (s) docs.Add(s, std::strlen(s));
              }
              // Destroyed whatever its type, so events other than statistics are dropped without
              // leaking.
              ravlin_event_destroy(ev);
            }
          } else {
            ravlin_poll(rk, 10);
          }
          return docs.Size() >= 4;
        },
        ravlin_test::kEventWaitMs));
    auto all = ParseAll(docs);
    // Four documents give at least three gaps to measure. ts is in microseconds, so each gap must
    // reach 200 * 1000 * 9 / 10 = 180000, a tenth below the interval to leave room for timer
    // jitter.
    ASSERT_GE(all.size(), 4u);
    // One document per firing: never two within less than the interval.
    for (size_t i = 1; i < all.size(); i++)
      EXPECT_GE(all[i]["ts"].get<int64_t>() - all[i - 1]["ts"].get<int64_t>(), interval_ms * 1000 * 9 / 10);
    ravlin_queue_destroy(q);
    ravlin_destroy(rk);
  }
}

// A separate producer fills the topic, the consumer reads all of it and commits half. The lag
// fields can then be derived from known offsets: high watermark 20, committed 10, stored 20.
TEST(Stats, ConsumerDocumentHasTheGroupAndItsLag) {
  Docs docs;
  const int n = 20;
  // Automatic commits are off so that the explicit commit below is what sets the committed offset.
  // The new group has no offset yet, so "earliest" makes it read messages produced before it
  // subscribed.
  ravlin_conf_t *conf = MakeConf({{"test.mock.num.brokers", "1"},
                                  {"statistics.interval.ms", "100"},
                                  {"group.id", "sg"},
                                  {"enable.auto.commit", "false"},
                                  {"auto.offset.reset", "earliest"}});
  ravlin_conf_set_stats_cb(conf, StatsCb);
  ravlin_conf_set_opaque(conf, &docs);
  char errstr[512];
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  // The cluster lives in the consumer's handle, so the producer that connects to it is destroyed
  // first.
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
  ASSERT_EQ(ravlin_mock_topic_create(mc, "t", 1, 1), 0);
  ravlin_t *p = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"bootstrap.servers", ravlin_mock_cluster_bootstraps(mc)}}),
                           errstr, sizeof errstr);
  ASSERT_NE(p, nullptr) << errstr;
  // The topic has a single partition, so the messages get offsets 0 to 19 and the high watermark
  // becomes 20.
  for (int i = 0; i < n; i++)
    ASSERT_EQ(ravlin_producev(p, RAVLIN_VTYPE_TOPIC, "t", RAVLIN_VTYPE_VALUE, "v", 1, RAVLIN_VTYPE_END),
              RAVLIN_RESP_ERR_NO_ERROR);
  // Destroying the producer without this flush could drop messages that are still queued, and the
  // consumer would never reach n.
  ASSERT_EQ(ravlin_flush(p, 10000), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_destroy(p);

  ravlin_topic_partition_list_t *topics = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(topics, "t", RAVLIN_PARTITION_UA);
  ASSERT_EQ(ravlin_subscribe(rk, topics), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(topics);
  int got = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        ravlin_message_t *m = ravlin_consumer_poll(rk, 50);
        if (m) {
          // Errors arrive as messages too. They are destroyed like the others but do not count
          // towards n.
          if (!m->err) got++;
          ravlin_message_destroy(m);
        }
        return got >= n;
      },
      ravlin_test::kEventWaitMs));
  // Commit the first half: the committed lag is then n/2, the stored one 0.
  ravlin_topic_partition_list_t *half = ravlin_topic_partition_list_new(1);
  // A committed offset names the next message to read, so 10 means that offsets 0 to 9 are done.
  ravlin_topic_partition_list_add(half, "t", 0)->offset = n / 2;
  ASSERT_EQ(ravlin_commit(rk, half, 0), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(half);

  // Declared outside the lambda so that the document that met the condition is still there for the
  // checks after the wait.
  json doc;
  ASSERT_TRUE(WaitUntil(
      [&] {
        ravlin_message_t *m = ravlin_consumer_poll(rk, 10);
        if (m) ravlin_message_destroy(m);
        ravlin_poll(rk, 10); /* the reply queue: the statistics callback */
        auto all = ParseAll(docs);
        if (all.empty()) return false;
        doc = all.back();
        // doc is not const, so a missing key on this path is inserted as null. An early document
        // without the topic therefore yields a null part, and the is_object test below turns it
        // away without an error.
        const json &part = doc["topics"]["t"]["partitions"]["0"];
        // Both offsets are required in the same document because the lag is derived from the two:
        // 20 - 10 = 10.
        return part.is_object() && part["committed_offset"] == n / 2 && part["hi_offset"] == n;
      },
      ravlin_test::kEventWaitMs))
      << (docs.Size() ? docs.All().back() : "no document");
  EXPECT_EQ(doc["type"], "consumer");
  EXPECT_EQ(doc["rxmsgs"], n);
  EXPECT_EQ(doc["msg_cnt"], 0);
  const json &part = doc["topics"]["t"]["partitions"]["0"];
  EXPECT_EQ(part["consumer_lag"], n / 2);
  EXPECT_EQ(part["consumer_lag_stored"], 0); /* the positions were stored automatically */
  // The document carries this field under two spellings, and both must show the same value.
  EXPECT_EQ(part["commited_offset"], n / 2);
  EXPECT_EQ(part["fetch_state"], "active");
  EXPECT_EQ(part["rxmsgs"], n);
  EXPECT_EQ(part["msgs"], n);

  ASSERT_TRUE(doc.contains("cgrp")) << doc.dump();
  ExpectKeys(doc["cgrp"], {"state", "stateage", "join_state", "rebalance_age", "rebalance_cnt", "rebalance_reason",
                           "assignment_size"},
             "cgrp");
  EXPECT_EQ(doc["cgrp"]["state"], "up");
  EXPECT_EQ(doc["cgrp"]["join_state"], "steady");
  EXPECT_EQ(doc["cgrp"]["assignment_size"], 1);
  EXPECT_GE(doc["cgrp"]["rebalance_cnt"].get<int>(), 1);

  // The group's requests go through the coordinator's logical broker: the
  // counts add up over the brokers; every broker lists a consumer's keys.
  std::map<std::string, int64_t> sums;
  for (auto &[name, b] : doc["brokers"].items()) {
    const json &req = b["req"];
    ExpectKeys(req, {"Fetch", "ListOffsets", "Metadata", "OffsetCommit", "OffsetFetch", "FindCoordinator",
                     "JoinGroup", "Heartbeat", "LeaveGroup", "SyncGroup", "SaslHandshake", "ApiVersion",
                     "SaslAuthenticate", "DescribeCluster", "PushTelemetry"},
               name);
    for (const char *never : {"Produce", "InitProducerId", "EndTxn", "CreateTopics"})
      EXPECT_FALSE(req.contains(never)) << never;
    for (auto &[key, cnt] : req.items()) sums[key] += cnt.get<int64_t>();
  }
  EXPECT_GT(sums["Fetch"], 0) << doc["brokers"].dump();
  EXPECT_GE(sums["OffsetCommit"], 1);
  EXPECT_GE(sums["JoinGroup"], 1);
  EXPECT_GE(sums["SyncGroup"], 1);
  // The sum would also be 0 for a key that is not listed; ExpectKeys in the loop above is what
  // proves that it is. The document was taken before the consumer closes, hence no leave request
  // yet.
  EXPECT_EQ(sums["LeaveGroup"], 0); /* listed with a count of 0 */
  ravlin_consumer_close(rk);
  ravlin_destroy(rk);
}

// Sends no messages: the producer gets its id on its own, and the test waits for a document taken
// after that.
TEST(Stats, IdempotentProducerAddsTheEosObject) {
  Docs docs;
  ravlin_conf_t *conf = MakeConf({{"test.mock.num.brokers", "1"},
                                  {"statistics.interval.ms", "100"},
                                  {"enable.idempotence", "true"}});
  ravlin_conf_set_stats_cb(conf, StatsCb);
  ravlin_conf_set_opaque(conf, &docs);
  char errstr[512];
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  json doc;
  ASSERT_TRUE(WaitUntil(
      [&] {
        ravlin_poll(rk, 10);
        auto all = ParseAll(docs);
        if (all.empty()) return false;
        doc = all.back();
        // contains comes first because indexing a missing "eos" in this non-const value would
        // insert it.
        return doc.contains("eos") && doc["eos"]["idemp_state"] == "Assigned";
      },
      ravlin_test::kEventWaitMs))
      << doc.dump();
  ExpectKeys(doc["eos"], {"idemp_state", "idemp_stateage", "txn_state", "txn_stateage", "txn_may_enq", "producer_id",
                          "producer_epoch", "epoch_cnt"},
             "eos");
  EXPECT_GE(doc["eos"]["producer_id"].get<int64_t>(), 0);
  // No transactional.id is configured, so the transaction state stays at its starting value and
  // txn_may_enq is false even though a producer id is assigned.
  EXPECT_EQ(doc["eos"]["txn_state"], "Init");
  EXPECT_EQ(doc["eos"]["txn_may_enq"], false);
  ravlin_destroy(rk);
}

// The callback is set but the configuration gives no interval. The test checks the timer, the
// averages and the callback to show that statistics stay off.
TEST(Stats, NoTimerAndDisabledAveragesWithTheIntervalAtZero) {
  Docs docs;
  ravlin_conf_t *conf = MakeConf({{"test.mock.num.brokers", "1"}});
  ravlin_conf_set_stats_cb(conf, StatsCb);
  ravlin_conf_set_opaque(conf, &docs);
  char errstr[512];
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  // Gives the handle a topic and a broker connection, so that the lists walked below have entries
  // to check.
  ASSERT_EQ(ravlin_producev(rk, RAVLIN_VTYPE_TOPIC, "t", RAVLIN_VTYPE_VALUE, "v", 1, RAVLIN_VTYPE_END),
            RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(ravlin_flush(rk, 10000), RAVLIN_RESP_ERR_NO_ERROR);
  // An interval of 0 in the timer means that it was not started.
  EXPECT_FALSE(rk->tmr_stats.interval);
  {
    // The library's own threads can change the broker and topic lists, so both walks are made
    // under the handle's lock.
    std::shared_lock lk(rk->lock);
    for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next) {
      EXPECT_FALSE(rkb->avg_rtt.ra_enabled);
      EXPECT_FALSE(rkb->avg_int_latency.ra_enabled);
    }
    for (ravlin_topic_t *rkt = rk->topics_head; rkt; rkt = rkt->rkt_next) EXPECT_FALSE(rkt->rkt_avg_batchsize.ra_enabled);
  }
  // A zero timeout serves what is already queued without waiting; a document queued by mistake
  // would reach docs here.
  ravlin_poll(rk, 0);
  EXPECT_EQ(docs.Size(), 0u);
  ravlin_destroy(rk);
}

/* A consumer whose application has not yet taken the group's assignment:
 * the group's assignment size counts what the group handed it, and the
 * group assignment's partitions are in the debug log. */
struct HeldAssignment {
  Docs docs;
  std::mutex mu;
  // An owned copy of the assignment the group offered, null until the callback has run. It is set
  // under mu, and the test frees it after handing it to ravlin_assign.
  ravlin_topic_partition_list_t *held = nullptr;
};

// A handle has one opaque for all its callbacks. Here it is a HeldAssignment, which StatsCb would
// wrongly cast to Docs, so this callback picks out the member.
int HeldStatsCb(ravlin_t *, char *json_text, size_t len, void *opaque) {
  static_cast<HeldAssignment *>(opaque)->docs.Add(json_text, len);
  return 0;
}

// For a new assignment it stores a copy and returns without calling ravlin_assign, which keeps the
// group waiting for the application. Any other event, such as a revocation, is answered by
// clearing the assignment.
void HoldingRebalanceCb(ravlin_t *rk, ravlin_resp_err_t err, ravlin_topic_partition_list_t *parts, void *opaque) {
  auto *h = static_cast<HeldAssignment *>(opaque);
  if (err == RAVLIN_RESP_ERR__ASSIGN_PARTITIONS) {
    std::lock_guard lk(h->mu);
    // Only the first assignment is copied, so a repeated call cannot overwrite and leak the list
    // already held.
    if (!h->held) h->held = ravlin_topic_partition_list_copy(parts);
    return;
  }
  ravlin_assign(rk, nullptr);
}

// Shows that assignment_size is already 4 while the application has assigned nothing, then
// completes the held assignment so that the consumer can close normally.
TEST(Stats, AssignmentSizeIsTheGroupsAssignment) {
  // The capture is shared between tests; lines left by an earlier one could otherwise satisfy the
  // log checks below.
  ravlin_test::LogCapture::Get().Clear();
  HeldAssignment h;
  ravlin_conf_t *conf = MakeConf({{"test.mock.num.brokers", "1"},
                                  {"group.id", "g-held"},
                                  {"statistics.interval.ms", "100"},
                                  {"enable.auto.commit", "false"},
                                  {"debug", "cgrp"}});
  ravlin_conf_set_stats_cb(conf, HeldStatsCb);
  ravlin_conf_set_rebalance_cb(conf, HoldingRebalanceCb);
  ravlin_conf_set_opaque(conf, &h);
  char errstr[512];
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  ASSERT_EQ(ravlin_mock_topic_create(ravlin_handle_mock_cluster(rk), "t", 4, 1), 0);
  ravlin_topic_partition_list_t *topics = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(topics, "t", RAVLIN_PARTITION_UA);
  ASSERT_EQ(ravlin_subscribe(rk, topics), 0);
  ravlin_topic_partition_list_destroy(topics);
  json doc;
  EXPECT_TRUE(WaitUntil(
      [&] {
        // This poll serves the rebalance callback, and the ravlin_poll after it serves the
        // statistics.
        if (ravlin_message_t *m = ravlin_consumer_poll(rk, 10)) ravlin_message_destroy(m);
        ravlin_poll(rk, 10);
        auto all = ParseAll(h.docs);
        if (all.empty()) return false;
        doc = all.back();
        // The state reads wait-assign-call from the moment the rebalance is
        // queued for the application, before a poll has served the callback.
        std::lock_guard lk(h.mu);
        return h.held != nullptr && doc["cgrp"]["join_state"] == "wait-assign-call" &&
               doc["cgrp"]["assignment_size"] == 4;
      },
      ravlin_test::kEventWaitMs))
      << doc.dump();
  EXPECT_TRUE(ravlin_test::LogCapture::Get().Has("|GRPASSIGNMENT|List with 4 partition(s):"));
  // Partition 3 is the last of the four, and its offset is unset because the group has committed
  // nothing.
  EXPECT_TRUE(ravlin_test::LogCapture::Get().Has("|GRPASSIGNMENT| t [3] offset INVALID"));
  {
    // The lock ends with this block, before the close below can run HoldingRebalanceCb, which
    // locks the same mutex. std::mutex is not recursive, so holding it across the close could
    // deadlock.
    std::lock_guard lk(h.mu);
    ASSERT_NE(h.held, nullptr);
    EXPECT_EQ(ravlin_assign(rk, h.held), RAVLIN_RESP_ERR_NO_ERROR);
    ravlin_topic_partition_list_destroy(h.held);
  }
  ravlin_consumer_close(rk);
  ravlin_destroy(rk);
}

}  // namespace
