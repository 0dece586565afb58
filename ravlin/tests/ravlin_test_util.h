// Helpers of the client library's tests: log capture, polling waits,
// configurations from tables, and a handle record without threads for tests
// of single layers.
#pragma once

#include <endian.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "broker/ravlin_broker.h"
#include "core/ravlin_conf.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "metadata/ravlin_metadata.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"
#include "ravlin.h"

namespace ravlin_test {

/* Big-endian and varint encoders for canned protocol bytes. */
struct Bytes {
  std::string s;
  Bytes &i8(int v) {
    s += static_cast<char>(v);
    return *this;
  }
  Bytes &i16(int v) {
    uint16_t b = htobe16(static_cast<uint16_t>(v));
    s.append(reinterpret_cast<char *>(&b), 2);
    return *this;
  }
  Bytes &i32(int32_t v) {
    uint32_t b = htobe32(static_cast<uint32_t>(v));
    s.append(reinterpret_cast<char *>(&b), 4);
    return *this;
  }
  Bytes &i64(int64_t v) {
    uint64_t b = htobe64(static_cast<uint64_t>(v));
    s.append(reinterpret_cast<char *>(&b), 8);
    return *this;
  }
  Bytes &uv(uint64_t v) {
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      s += static_cast<char>(b | (v ? 0x80 : 0));
    } while (v);
    return *this;
  }
  Bytes &raw(const std::string &r) {
    s += r;
    return *this;
  }
};

/* An ApiVersions response body; count_override replaces the entry count. */
inline std::string ApiVersionsBody(int16_t error, const std::vector<ravlin_ApiVersion_t> &apis, bool flex,
                                   int16_t ver, int32_t count_override = -2) {
  Bytes b;
  b.i16(error);
  int32_t cnt = count_override != -2 ? count_override : static_cast<int32_t>(apis.size());
  if (flex)
    b.uv(static_cast<uint64_t>(cnt + 1));
  else
    b.i32(cnt);
  for (const auto &a : apis) {
    b.i16(a.ApiKey).i16(a.MinVer).i16(a.MaxVer);
    if (flex) b.i8(0);
  }
  if (ver >= 1) b.i32(0);
  if (flex) b.i8(0);
  return b.s;
}

/* Every log line of every handle of the test process. */
class LogCapture {
 public:
  static LogCapture &Get() {
    static LogCapture c;
    return c;
  }
  static void Cb(const ravlin_t *, int level, const char *fac, const char *buf) {
    Get().Add(level, fac, buf);
  }
  void Add(int level, const char *fac, const char *buf) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::to_string(level) + "|" + fac + "|" + buf);
    times_.push_back(ravlin_clock());
  }
  /* When the matching lines were logged (monotonic µs). */
  std::vector<int64_t> Times(const std::string &needle) {
    std::lock_guard lk(mu_);
    std::vector<int64_t> out;
    for (size_t i = 0; i < lines_.size(); i++)
      if (lines_[i].find(needle) != std::string::npos) out.push_back(times_[i]);
    return out;
  }
  int Count(const std::string &needle) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto &l : lines_)
      if (l.find(needle) != std::string::npos) n++;
    return n;
  }
  bool Has(const std::string &needle) { return Count(needle) > 0; }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  /* Forgets the lines and releases their storage, so that what a test logged
   * stays out of a later measure of the heap. */
  void Clear() {
    std::lock_guard lk(mu_);
    std::vector<std::string>().swap(lines_);
    std::vector<int64_t>().swap(times_);
  }
  std::string Dump() {
    std::string out;
    for (const auto &l : Lines()) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<int64_t> times_;
};

/* The bound of a wait for an event that takes milliseconds: a loaded machine
 * under a sanitizer holds a thread up for seconds, and only a wait that fails
 * comes to the bound. */
inline constexpr int kEventWaitMs = 60000;

/* Polls pred until it holds or timeout_ms passed. */
inline bool WaitUntil(const std::function<bool()> &pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/* A configuration from name/value pairs, logging into LogCapture. */
inline ravlin_conf_t *MakeConf(std::initializer_list<std::pair<const char *, const char *>> props) {
  ravlin_conf_t *conf = ravlin_conf_new();
  char errstr[512];
  ravlin_conf_set(conf, "log.thread.name", "false", errstr, sizeof errstr);
  for (const auto &[k, v] : props)
    EXPECT_EQ(ravlin_conf_set(conf, k, v, errstr, sizeof errstr), RAVLIN_CONF_OK) << k << ": " << errstr;
  ravlin_conf_set_log_cb(conf, LogCapture::Cb);
  return conf;
}

/* The broker state under its lock. */
inline int BrokerState(ravlin_broker_t *rkb) {
  std::lock_guard lk(rkb->lock);
  return rkb->state;
}

/* The first configured (bootstrap) broker of a handle, with a reference. */
inline ravlin_broker_t *FirstBroker(ravlin_t *rk) {
  std::shared_lock lk(rk->lock);
  for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next)
    if (rkb->source != RAVLIN_LOGICAL) return ravlin_broker_keep(rkb);
  return nullptr;
}

/* A handle record with a finalised default configuration and no threads:
 * for tests of the buffer, broker and dispatcher layers on the test thread. */
struct TestHandle {
  ravlin_t rk;
  explicit TestHandle(std::initializer_list<std::pair<const char *, const char *>> props = {}) {
    ravlin_conf_t *conf = MakeConf(props);
    EXPECT_EQ(ravlin_conf_finalize(RAVLIN_PRODUCER, conf), nullptr);
    rk.conf = *conf;
    std::free(conf);
    std::snprintf(rk.name, sizeof rk.name, "ravlin#producer-test");
    rk.client_id = ravlin_proto_str_new(rk.conf.client_id, -1);
    rk.rep_q = ravlin_q_new(&rk);
    rk.ops_q = ravlin_q_new(&rk);
    ravlin_timers_init(&rk.timers, &rk, rk.ops_q);
    kes_list_init(&rk.brokers_by_id, 0, nullptr);
    kes_list_init(&rk.broker_state_waiters, 0, nullptr);
    ravlin_metadata_cache_init(&rk);
    rk.curr_msgs.max_cnt = static_cast<uint32_t>(rk.conf.queue_buffering_max_messages);
    rk.curr_msgs.max_size = static_cast<uint64_t>(rk.conf.queue_buffering_max_kbytes) * 1024;
  }
  ~TestHandle() {
    ravlin_metadata_cache_destroy(&rk);
    ravlin_timers_destroy(&rk.timers);
    ravlin_q_destroy_owner(rk.rep_q);
    ravlin_q_destroy_owner(rk.ops_q);
    ravlin_proto_str_destroy(rk.client_id);
    kes_list_destroy(&rk.brokers_by_id);
    kes_list_destroy(&rk.broker_state_waiters);
    ravlin_conf_destroy0(&rk.conf);
  }
};

/* A topic object of a TestHandle (or of a real handle), removed with its
 * partitions at the end. */
struct TestTopic {
  ravlin_topic_t *rkt;
  TestTopic(ravlin_t *rk, const char *name) : rkt(ravlin_topic_new0(rk, name, nullptr, nullptr, true)) {}
  /* A new partition object with one reference for the caller. */
  ravlin_toppar_t *NewPartition(int32_t partition) { return ravlin_toppar_new(rkt, partition); }
  ~TestTopic() {
    ravlin_topic_partitions_remove(rkt);
    ravlin_topic_destroy0(rkt);
  }
};

/* A broker object without a thread, owned by the test thread (so the
 * broker-thread-only functions may be called here). */
struct TestBroker {
  ravlin_broker_t *rkb;
  TestBroker(ravlin_t *rk, int source = RAVLIN_CONFIGURED, int32_t nodeid = -1, const char *nodename = "h:9092") {
    rkb = new ravlin_broker_s();
    rkb->rk = rk;
    rkb->source = source;
    rkb->nodeid = nodeid;
    std::snprintf(rkb->nodename, sizeof rkb->nodename, "%s", nodename);
    ravlin_mk_brokername(rkb->name, sizeof rkb->name, RAVLIN_PROTO_PLAINTEXT, nodename, nodeid, source);
    rkb->ops = ravlin_q_new(rk);
    ravlin_bufq_init(&rkb->outbufs);
    ravlin_bufq_init(&rkb->waitresps);
    ravlin_bufq_init(&rkb->retrybufs);
    kes_avg_init(&rkb->avg_rtt, 500000, false);
    kes_avg_init(&rkb->avg_outbuf_latency, 100000, false);
    kes_avg_init(&rkb->avg_int_latency, 100000, false);
    kes_avg_init(&rkb->avg_throttle, 5000000, false);
    rkb->reconnect_backoff_ms = rk->conf.reconnect_backoff_ms;
    rkb->ts_state = ravlin_clock();
    rkb->thread_id = std::this_thread::get_id();
  }
  /* Fails what is queued and releases the object. */
  ~TestBroker() {
    ravlin_bufq_t q;
    ravlin_bufq_init(&q);
    ravlin_bufq_concat(&q, &rkb->outbufs);
    ravlin_bufq_concat(&q, &rkb->waitresps);
    ravlin_bufq_concat(&q, &rkb->retrybufs);
    ravlin_bufq_purge(rkb, &q, RAVLIN_RESP_ERR__DESTROY);
    EXPECT_EQ(rkb->refcnt.load(), 1) << "a buffer still holds the broker";
    ravlin_broker_destroy(rkb);
  }
};

}  // namespace ravlin_test
