// This library's producer against a handle with "test.mock.num.brokers": an
// idempotent producer's keyed messages all land once in the mock's logs,
// through an injected NOT_LEADER_FOR_PARTITION on Produce.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "mock_test_util.h"

using namespace ravlin_mock_test;
using ravlin_test::WaitUntil;

namespace {

std::atomic<int> g_ok{0}, g_failed{0}, g_first_err{0};

TEST(MockProducer, IdempotentProducerThroughInjectedErrors) {
  g_ok = 0;
  g_failed = 0;
  g_first_err = 0;
  ravlin_conf_t *conf = MakeConf({{"test.mock.num.brokers", "3"}, {"enable.idempotence", "true"}, {"linger.ms", "5"}});
  ravlin_conf_set_dr_msg_cb(conf, [](ravlin_t *, const ravlin_message_t *m, void *) {
    if (m->err) {
      int none = 0;
      g_first_err.compare_exchange_strong(none, m->err);
    }
    (m->err ? g_failed : g_ok)++;
  });
  char errstr[256];
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
  ASSERT_NE(mc, nullptr);
  ASSERT_EQ(ravlin_mock_topic_create(mc, "t", 3, 1), 0);
  for (int p = 0; p < 3; p++) ASSERT_EQ(ravlin_mock_partition_set_leader(mc, "t", p, 1), 0);
  ravlin_mock_push_request_errors(mc, 0, 2, RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION,
                                  RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION);
  const int n = 500;
  for (int i = 0; i < n; i++) {
    std::string key = "key-" + std::to_string(i), value = "value-" + std::to_string(i);
    ASSERT_EQ(ravlin_producev(rk, RAVLIN_VTYPE_TOPIC, "t", RAVLIN_VTYPE_MSGFLAGS, RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_KEY,
                              key.data(), key.size(), RAVLIN_VTYPE_VALUE, value.data(), value.size(), RAVLIN_VTYPE_END),
              0);
  }
  EXPECT_EQ(ravlin_flush(rk, 30000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(g_ok.load(), n);
  EXPECT_EQ(g_failed.load(), 0) << "first failure: "
                                << ravlin_err2name(static_cast<ravlin_resp_err_t>(g_first_err.load()));
  // The logs hold every message once: the end offsets add up to n.
  std::string b = ravlin_mock_cluster_bootstraps(mc);
  Client c(static_cast<uint16_t>(std::stoi(b.substr(b.find(':') + 1))));
  Req q(false);
  q.i32(-1).i32(1).str("t").i32(3);
  for (int p = 0; p < 3; p++) q.i32(p).i64(-1);
  c.Send(2, 1, q.s(), false);
  auto r = c.Recv(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->i32(), 1);
  r->str();
  EXPECT_EQ(r->i32(), 3);
  int64_t total = 0;
  for (int p = 0; p < 3; p++) {
    r->i32();
    EXPECT_EQ(r->i16(), 0);
    r->i64();
    total += r->i64();
  }
  EXPECT_EQ(total, n);
  ravlin_destroy(rk);
}

/* A callback that yields after every report: the next poll resumes the same
 * batch, so two batches queued at once are reported one after the other,
 * never interleaved. */
TEST(MockProducer, AYieldKeepsTheRestOfABatchAheadOfLaterBatches) {
  static std::vector<int> seen;
  seen.clear();
  // Each partition's messages make one batch by count: a batch leaves once it
  // holds five messages, and the linger is far longer than any run of the test,
  // so neither a slow machine nor a late metadata answer splits one.
  const int per_partition = 5;
  ravlin_conf_t *conf = MakeConf({{"test.mock.num.brokers", "1"},
                                  {"batch.num.messages", std::to_string(per_partition).c_str()},
                                  {"linger.ms", "120000"}});
  ravlin_conf_set_dr_msg_cb(conf, [](ravlin_t *rk, const ravlin_message_t *m, void *) {
    seen.push_back(static_cast<int>(reinterpret_cast<intptr_t>(m->_private)));
    ravlin_yield(rk);
  });
  char errstr[256];
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
  ASSERT_EQ(ravlin_mock_topic_create(mc, "y", 2, 1), 0);
  for (int p = 0; p < 2; p++) ASSERT_EQ(ravlin_mock_partition_set_leader(mc, "y", p, 1), 0);
  for (int p = 0; p < 2; p++)
    for (int i = 0; i < per_partition; i++)
      ASSERT_EQ(ravlin_producev(rk, RAVLIN_VTYPE_TOPIC, "y", RAVLIN_VTYPE_PARTITION, p, RAVLIN_VTYPE_VALUE, "v", 1,
                                RAVLIN_VTYPE_OPAQUE, reinterpret_cast<void *>(static_cast<intptr_t>(p * 100 + i)),
                                RAVLIN_VTYPE_END),
                0);
  // Both partitions' reports wait on the queue before the first poll.
  ASSERT_TRUE(WaitUntil([&] { return ravlin_q_len(rk->rep_q) >= 2; }, ravlin_test::kEventWaitMs));
  for (int polls = 0; polls < 100 && seen.size() < 2 * per_partition; polls++) ravlin_poll(rk, 100);
  ASSERT_EQ(seen.size(), 2u * per_partition);
  int first = seen[0] / 100;
  for (int i = 0; i < 2 * per_partition; i++)
    EXPECT_EQ(seen[static_cast<size_t>(i)], (i < per_partition ? first : 1 - first) * 100 + i % per_partition)
        << "report " << i;
  ravlin_destroy(rk);
}

/* What a delivery report showed of one message. */
struct Reported {
  int64_t offset;
  int32_t broker;
  ravlin_msg_status_t status;
  ravlin_timestamp_type_t tstype;
  int64_t timestamp;
  intptr_t opaque;
};
std::vector<Reported> g_reported;
bool g_yield_each = false;

void Report(const ravlin_message_t *m) {
  ravlin_timestamp_type_t tstype;
  int64_t ts = ravlin_message_timestamp(m, &tstype);
  g_reported.push_back({m->offset, ravlin_message_broker_id(m), ravlin_message_status(m), tstype, ts,
                        reinterpret_cast<intptr_t>(m->_private)});
}

/* A batch's delivery reports carry, message by message in the batch's
 * order, the broker, the offset (the batch's base offset plus the message's
 * place), the persistence status and the log-append time the mock answers
 * with (1234): however the
 * reports are served (callbacks, callbacks that yield after each message,
 * events taken one message at a time). */
TEST(MockProducer, ReportsCarryEachMessagesOffsetInBatchOrder) {
  enum class Serve { kCallback, kYieldingCallback, kEvents };
  const struct {
    const char *name;
    Serve serve;
  } cases[] = {{"callback", Serve::kCallback},
               {"callback that yields", Serve::kYieldingCallback},
               {"events", Serve::kEvents}};
  const int n = 7, rounds = 2;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    g_reported.clear();
    g_yield_each = c.serve == Serve::kYieldingCallback;
    ravlin_conf_t *conf = MakeConf({{"test.mock.num.brokers", "1"},
                                    {"batch.num.messages", std::to_string(n).c_str()},
                                    {"linger.ms", "120000"}});
    if (c.serve == Serve::kEvents) {
      ravlin_conf_set_events(conf, RAVLIN_EVENT_DR);
    } else {
      ravlin_conf_set_dr_msg_cb(conf, [](ravlin_t *rk, const ravlin_message_t *m, void *) {
        Report(m);
        if (g_yield_each) ravlin_yield(rk);
      });
    }
    char errstr[256];
    ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
    ASSERT_NE(rk, nullptr) << errstr;
    ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
    ASSERT_EQ(ravlin_mock_topic_create(mc, "o", 1, 1), 0);
    ravlin_queue_t *q = ravlin_queue_get_main(rk);
    for (int r = 0; r < rounds; r++) {
      for (int i = 0; i < n; i++)
        ASSERT_EQ(ravlin_producev(rk, RAVLIN_VTYPE_TOPIC, "o", RAVLIN_VTYPE_PARTITION, 0, RAVLIN_VTYPE_VALUE, "v", 1,
                                  RAVLIN_VTYPE_OPAQUE, reinterpret_cast<void *>(static_cast<intptr_t>(r * n + i)),
                                  RAVLIN_VTYPE_END),
                  0);
      WaitUntil(
          [&] {
            if (c.serve != Serve::kEvents) {
              ravlin_poll(rk, 50);
            } else if (ravlin_event_t *ev = ravlin_queue_poll(q, 50)) {
              if (ravlin_event_type(ev) == RAVLIN_EVENT_DR)
                while (const ravlin_message_t *m = ravlin_event_message_next(ev)) Report(m);
              ravlin_event_destroy(ev);
            }
            return g_reported.size() >= static_cast<size_t>((r + 1) * n);
          },
          ravlin_test::kEventWaitMs);
    }
    ravlin_queue_destroy(q);
    ASSERT_EQ(g_reported.size(), static_cast<size_t>(rounds * n));
    for (size_t i = 0; i < g_reported.size(); i++) {
      SCOPED_TRACE("message " + std::to_string(i));
      const Reported &m = g_reported[i];
      EXPECT_EQ(m.opaque, static_cast<intptr_t>(i));
      EXPECT_EQ(m.offset, static_cast<int64_t>(i)) << "the mock's log starts at offset 0";
      EXPECT_EQ(m.broker, 1);
      EXPECT_EQ(m.status, RAVLIN_MSG_STATUS_PERSISTED);
      EXPECT_EQ(m.tstype, RAVLIN_TIMESTAMP_LOG_APPEND_TIME);
      EXPECT_EQ(m.timestamp, 1234);
    }
    ravlin_destroy(rk);
  }
}

/* A failed delivery's message carries the record's bytes, not a text: its
 * error text is the code's, and nothing past the record's `len` bytes is read. */
TEST(MockProducer, AFailedDeliverysErrorTextIsTheCodesNotTheRecord) {
  struct Report {
    int calls = 0;
    ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
    std::string errstr;
    const void *payload = nullptr;
  } report;
  ravlin_conf_t *conf = MakeConf({{"test.mock.num.brokers", "1"}});
  ravlin_conf_set_opaque(conf, &report);
  ravlin_conf_set_dr_msg_cb(conf, [](ravlin_t *, const ravlin_message_t *m, void *opaque) {
    auto *r = static_cast<Report *>(opaque);
    r->calls++;
    r->err = m->err;
    r->payload = m->payload;
    if (const char *text = ravlin_message_errstr(m)) r->errstr = text;
  });
  char errstr[256];
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
  ASSERT_EQ(ravlin_mock_topic_create(mc, "big", 1, 1), 0);
  ravlin_mock_push_request_errors(mc, 0 /* Produce */, 1, RAVLIN_RESP_ERR_MSG_SIZE_TOO_LARGE);
  // Exactly 32 bytes on the heap, no terminator, produced without a copy.
  std::unique_ptr<char[]> value(new char[32]);
  std::memset(value.get(), 'r', 32);
  ASSERT_EQ(
      ravlin_producev(rk, RAVLIN_VTYPE_TOPIC, "big", RAVLIN_VTYPE_VALUE, value.get(), size_t{32}, RAVLIN_VTYPE_END), 0);
  EXPECT_EQ(ravlin_flush(rk, ravlin_test::kEventWaitMs), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(report.calls, 1);
  EXPECT_EQ(report.err, RAVLIN_RESP_ERR_MSG_SIZE_TOO_LARGE);
  EXPECT_EQ(report.payload, value.get());
  EXPECT_EQ(report.errstr, ravlin_err2str(RAVLIN_RESP_ERR_MSG_SIZE_TOO_LARGE));
  ravlin_destroy(rk);
}

}  // namespace
