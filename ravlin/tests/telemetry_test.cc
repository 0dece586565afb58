// Client telemetry: the two request builders and their reply parsers over
// canned bytes, the state machine's schedule after each reply, metric
// matching by prefix, the OTLP payload read back by the mock's decoder and a
// protobuf walker of the test's own, and a producer against the mock cluster
// that subscribes, pushes and makes its terminating push on destroy.
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "mock_test_util.h"
#include "ravlin_proto_test_util.h"
#include "telemetry/ravlin_telemetry.h"
#include "telemetry/ravlin_telemetry_decode.h"

using namespace ravlin_test;

namespace {

/* A handle record without threads and its telemetry state. */
struct TelHandle {
  // Declared as a member so that it is destroyed after the destructor's body, which still needs
  // the handle to tear down the telemetry state.
  TestHandle h;
  // Debug output for telemetry at level 7 is what puts the state machine's messages into
  // LogCapture, where several tests look for them.
  explicit TelHandle(ravlin_type_t type = RAVLIN_PRODUCER)
      : h({{"debug", "telemetry"}, {"log_level", "7"}}) {
    // Set before the telemetry state is created. The type also decides which metric table the
    // requested names are matched against.
    h.rk.type = type;
    ravlin_telemetry_init(&h.rk);
  }
  ~TelHandle() { ravlin_telemetry_destroy(&h.rk); }
  ravlin_t *rk() { return &h.rk; }
  ravlin_telemetry_s *tel() { return h.rk.telemetry; }
  /* µs until the telemetry timer fires; -1 when it is not started. */
  int64_t TimerIn() { return ravlin_timer_next(&h.rk.timers, &tel()->request_timer, true); }
};

// The 16 bytes of an id as they appear in a message body, high half first.
std::string Uuid(int64_t msb, int64_t lsb) { return Bytes().i64(msb).i64(lsb).s; }

/* A GetTelemetrySubscriptions response body (flexible, version 0). */
struct SubBody {
  // The defaults make up a valid reply, so a test changes just the field it is about. The counts
  // are kept apart from the vectors so that a body can hold a null array or announce more entries
  // than its vector has.
  int16_t error = 0;
  std::string id = Uuid(7, 9);
  int32_t subscription_id = 5;
  int64_t compression_cnt = -2; /* -2: the size of compressions; -1: null */
  std::vector<int> compressions = {4, 1};
  int32_t push_interval = 5000;
  int32_t max_bytes = 1 << 20;
  bool delta = true;
  int64_t metrics_cnt = -2;
  std::vector<std::string> metrics = {"org.apache.kafka.producer."};
  bool null_metric = false;
  // Writes the fields in wire order. The parser reads them in the same order, so a fault in the
  // metrics list comes after the other fields have been read.
  std::string Make() const {
    Bytes b;
    b.i32(0).i16(error);
    if (error) return b.i8(0).s;
    b.raw(id).i32(subscription_id);
    // Compact arrays store their length plus one, and 0 stands for null. With two compression
    // types, -2 writes 3; with -1 it writes 0.
    b.uv(static_cast<uint64_t>((compression_cnt == -2 ? static_cast<int64_t>(compressions.size()) : compression_cnt) + 1));
    for (int c : compressions) b.i8(c);
    b.i32(push_interval).i32(max_bytes).i8(delta ? 1 : 0);
    b.uv(static_cast<uint64_t>((metrics_cnt == -2 ? static_cast<int64_t>(metrics.size()) : metrics_cnt) + 1));
    // Strings use the same plus-one length: "a" is written as 2 and the byte, an empty name as 1
    // alone.
    for (const std::string &m : metrics) b.uv(m.size() + 1).raw(m);
    // A length of 0 is a null string. metrics_cnt has to count this entry too, or the parser would
    // take the byte for the field after the list.
    if (null_metric) b.uv(0);
    // The last byte is the count of tagged fields, none here.
    return b.i8(0).s;
  }
};

// Hands a canned body straight to the reply handler, with no connection involved. The transport
// result passed in is success, so a failure seen by a test comes from parsing the body.
void ParseSubscriptions(TelHandle &th, TestBroker &b, const std::string &body) {
  // The handler goes on to drive the state machine, which expects a reply only after a request was
  // sent.
  th.tel()->state = RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SENT;
  Reply r(b.rkb, RAVLINP_GetTelemetrySubscriptions, 0, true, body);
  ravlin_handle_GetTelemetrySubscriptions(th.rk(), b.rkb, RAVLIN_RESP_ERR_NO_ERROR, r.rkbuf, nullptr, nullptr);
}

/* Fails what is queued on the broker. */
void Drain(ravlin_broker_t *rkb) {
  ravlin_bufq_t q;
  ravlin_bufq_init(&q);
  // Moved to a local queue before it is failed, which leaves outbufs empty. The tests rely on that
  // when they read outbufs.first for the next request.
  ravlin_bufq_concat(&q, &rkb->outbufs);
  ravlin_bufq_purge(rkb, &q, RAVLIN_RESP_ERR__DESTROY);
}

// Passed to SetVersions, this makes a test broker support both requests at version 0 only. A
// TestBroker that has not been given it counts as lacking them.
const std::vector<ravlin_ApiVersion_t> kTelemetryApis = {{RAVLINP_GetTelemetrySubscriptions, 0, 0},
                                                         {RAVLINP_PushTelemetry, 0, 0}};

// First checks that both builders refuse and queue nothing, then gives the broker the two APIs and
// compares the written bodies byte for byte.
TEST(TelemetryRequest, BuildersRefuseBrokersWithoutTheApisAndWriteVersionZero) {
  TelHandle th;
  TestBroker b(th.rk());
  char errstr[256] = "";
  EXPECT_EQ(ravlin_GetTelemetrySubscriptionsRequest(b.rkb, errstr, sizeof errstr, ravlin_replyq_t{}, NoReply, nullptr),
            RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
  EXPECT_STREQ(errstr,
               "GetTelemetrySubscriptions (KIP-714) not supported by broker, requires broker version >= 3.X.Y");
  // The caller may leave out the error text altogether: a null buffer of size 0 still gives the
  // same error code.
  EXPECT_EQ(ravlin_GetTelemetrySubscriptionsRequest(b.rkb, nullptr, 0, ravlin_replyq_t{}, NoReply, nullptr),
            RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
  // The push builder is handed its instance id directly, while the subscription builder takes it
  // from the telemetry state, which is set further down to the same 16 bytes.
  const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(ravlin_PushTelemetryRequest(b.rkb, id, 1, false, 0, nullptr, 0, errstr, sizeof errstr, ravlin_replyq_t{},
                                        NoReply, nullptr),
            RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
  EXPECT_STREQ(errstr, "PushTelemetryRequest (KIP-714) not supported ");
  EXPECT_EQ(TakeBody(b.rkb), "") << "nothing is queued";

  SetVersions(b.rkb, kTelemetryApis);
  ravlin_Uuid_set(&th.tel()->client_instance_id, 0x0102030405060708, 0x090a0b0c0d0e0f10);
  ASSERT_EQ(ravlin_GetTelemetrySubscriptionsRequest(b.rkb, errstr, sizeof errstr, ravlin_replyq_t{}, NoReply, nullptr),
            RAVLIN_RESP_ERR_NO_ERROR);
  // The hex of the body: the 16 id bytes, then one 00 for the empty tagged fields.
  EXPECT_EQ(TakeBody(b.rkb), "0102030405060708090a0b0c0d0e0f10" "00");
  Drain(b.rkb);

  struct Case {
    const char *what;
    const char *payload;
    size_t size;
    bool terminating;
    int8_t ctype;
    // The expected hex of the metrics field, a compact byte array. "abc" has length 3 and so
    // becomes 04 followed by 61 62 63, an empty payload is 01 and null is 00.
    const char *metrics_hex;
  } cases[] = {
      {"no payload: null bytes", nullptr, 0, false, 0, "00"},
      {"size -1: null bytes", "abc", static_cast<size_t>(-1), true, 0, "00"},
      {"payload", "abc", 3, true, 4, "04616263"},
      {"empty payload", "", 0, false, 0, "01"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(ravlin_PushTelemetryRequest(b.rkb, id, 0x11223344, c.terminating, c.ctype, c.payload, c.size, errstr,
                                          sizeof errstr, ravlin_replyq_t{}, NoReply, nullptr),
              RAVLIN_RESP_ERR_NO_ERROR)
        << c.what;
    // A push carries no retries of its own; what follows a failure is decided by the telemetry
    // state machine.
    EXPECT_EQ(b.rkb->outbufs.first->max_retries, 0) << c.what;
    // Room for two hex digits and the terminator. The cast through uint8_t keeps a negative type
    // from being widened to eight digits.
    char ct[3];
    std::snprintf(ct, sizeof ct, "%02x", static_cast<unsigned>(static_cast<uint8_t>(c.ctype)));
    // Id, subscription id, terminating flag, compression type, metrics, tagged fields. For the
    // third case the part after the id reads 11223344 01 04 04616263 00.
    EXPECT_EQ(TakeBody(b.rkb), std::string("0102030405060708090a0b0c0d0e0f10") + "11223344" +
                                   (c.terminating ? "01" : "00") + ct + c.metrics_hex + "00")
        << c.what;
    Drain(b.rkb);
  }
}

// Each case alters the default reply in one respect and states what the telemetry state must hold
// afterwards, or that the parse must fail.
TEST(TelemetryRequest, SubscriptionRepliesAreStoredOrFailTheParse) {
  struct Case {
    const char *what;
    SubBody body;
    // True when the reply is accepted. The compression types are compared either way, the metrics
    // only when this is true.
    bool ok;
    std::vector<int> compressions;
    std::vector<std::string> metrics;
  };
  std::vector<Case> cases;
  cases.push_back({"zstd then gzip, one prefix", SubBody{}, true, {4, 1}, {"org.apache.kafka.producer."}});
  {
    SubBody b;
    // An empty list is not an error: the client falls back to type 0, no compression, hence the
    // expected {0}.
    b.compressions = {};
    cases.push_back({"no compression types: none", b, true, {0}, {"org.apache.kafka.producer."}});
  }
  {
    SubBody b;
    b.compressions = {};
    // The vector has to be empty as well, since its entries are written whatever the count says.
    b.compression_cnt = -1;
    b.metrics = {};
    b.metrics_cnt = -1;
    cases.push_back({"null arrays read as empty", b, true, {0}, {}});
  }
  {
    SubBody b;
    b.metrics = {"", "a", "b"};
    cases.push_back({"empty and short names", b, true, {4, 1}, {"", "a", "b"}});
  }
  {
    SubBody b;
    // 1000 names is the largest list accepted; the next case has one more and is refused.
    b.metrics = std::vector<std::string>(1000, "x");
    cases.push_back({"1000 metrics", b, true, {4, 1}, std::vector<std::string>(1000, "x")});
  }
  {
    SubBody b;
    b.metrics = std::vector<std::string>(1001, "x");
    cases.push_back({"1001 metrics", b, false, {4, 1}, {}});
  }
  {
    SubBody b;
    b.metrics = {"a"};
    // Announces two names, "a" from the vector and the null one that null_metric appends, so the
    // body is well formed except for the null.
    b.metrics_cnt = 2;
    b.null_metric = true;
    cases.push_back({"a null metric name", b, false, {4, 1}, {}});
  }
  for (const Case &c : cases) {
    TelHandle th;
    TestBroker b(th.rk());
    LogCapture::Get().Clear();
    ParseSubscriptions(th, b, c.body.Make());
    ravlin_telemetry_s *tel = th.tel();
    // Checked for the failing cases too: these fields come before the metrics list in the body and
    // are stored by the time the parse fails there.
    EXPECT_EQ(tel->accepted_compression_types, c.compressions) << c.what;
    EXPECT_EQ(tel->subscription_id, 5) << c.what;
    EXPECT_EQ(tel->push_interval_ms, 5000) << c.what;
    EXPECT_EQ(tel->telemetry_max_bytes, 1 << 20) << c.what;
    EXPECT_TRUE(tel->delta_temporality) << c.what;
    if (c.ok) {
      EXPECT_EQ(tel->requested_metrics, c.metrics) << c.what;
      EXPECT_FALSE(LogCapture::Get().Has("GetTelemetrySubscriptionsRequest failed")) << c.what;
    } else {
      EXPECT_TRUE(LogCapture::Get().Has(std::string("GetTelemetrySubscriptionsRequest failed: ") +
                                        ravlin_err2str(RAVLIN_RESP_ERR__BAD_MSG)))
          << c.what << "\n" << LogCapture::Get().Dump();
      // A bad reply does not end telemetry; another subscription request is scheduled.
      EXPECT_EQ(tel->state, RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SCHEDULED) << c.what;
    }
  }
}

// The same reply is parsed with subscription id 0 and 5. The new instance id is stored both times,
// but the change is logged only for 5.
TEST(TelemetryRequest, InstanceIdChangeIsLoggedOnlyWithASubscription) {
  for (int32_t sub : {0, 5}) {
    TelHandle th;
    TestBroker b(th.rk());
    LogCapture::Get().Clear();
    SubBody body;
    body.subscription_id = sub;
    ParseSubscriptions(th, b, body.Make());
    // zero is the id a fresh telemetry state starts with, and 7 and 9 are the halves of SubBody's
    // default id, so the two form the exact text of the message.
    ravlin_Uuid_t zero = ravlin_Uuid_make(0, 0), now = ravlin_Uuid_make(7, 9);
    EXPECT_EQ(LogCapture::Get().Has(std::string("Telemetry client instance id changed from ") +
                                    ravlin_Uuid_base64str(&zero) + " to " + ravlin_Uuid_base64str(&now)),
              sub != 0);
    EXPECT_TRUE(ravlin_Uuid_eq(&th.tel()->client_instance_id, &now));
  }
}

// Skips the parsing: the state is filled in by hand and the handler is given just a result code,
// so each case isolates the choice of the next state and the delay.
TEST(TelemetryStateMachine, SubscriptionOutcomesSchedule) {
  struct Case {
    const char *what;
    ravlin_resp_err_t err;
    int32_t interval_before;
    std::vector<std::string> metrics;
    int state;
    // Bounds for the time left on the timer. It has been running since the handler returned, so
    // the lower bound gives a second away: 80 % of 10 s is 8 s, checked as 7 s, and the upper
    // bound is 120 %, 12 s.
    int64_t min_us, max_us;
    int32_t interval_after;
  } cases[] = {
      {"error with no interval yet: 30 s", RAVLIN_RESP_ERR__TRANSPORT, 0, {}, RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SCHEDULED,
       29000000, 30000000, 30000},
      {"error: the known interval", RAVLIN_RESP_ERR__TIMED_OUT, 7000, {}, RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SCHEDULED,
       6000000, 7000000, 7000},
      {"no metrics requested", RAVLIN_RESP_ERR_NO_ERROR, 7000, {}, RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SCHEDULED,
       6000000, 7000000, 7000},
      {"metrics: 80 to 120 % of the interval", RAVLIN_RESP_ERR_NO_ERROR, 10000, {"org.apache.kafka.producer."},
       RAVLIN_TELEMETRY_PUSH_SCHEDULED, 7000000, 12000000, 10000},
  };
  for (const Case &c : cases) {
    TelHandle th;
    ravlin_telemetry_s *tel = th.tel();
    tel->state = RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SENT;
    // 0 stands for a client that has never learned an interval; the handler then stores 30000 as
    // its own.
    tel->push_interval_ms = c.interval_before;
    tel->requested_metrics = c.metrics;
    ravlin_handle_get_telemetry_subscriptions(th.rk(), c.err);
    EXPECT_EQ(tel->state, c.state) << c.what;
    EXPECT_EQ(tel->push_interval_ms, c.interval_after) << c.what;
    int64_t in = th.TimerIn();
    EXPECT_GE(in, c.min_us) << c.what;
    EXPECT_LE(in, c.max_us) << c.what;
    if (c.state == RAVLIN_TELEMETRY_PUSH_SCHEDULED) {
      // Accepting metrics opens the first window, so the start of the series and the last push
      // begin at the same moment.
      EXPECT_NE(tel->t_start, 0) << c.what;
      EXPECT_EQ(tel->t_start, tel->t_last_push) << c.what;
    }
  }
}

// Maps each push result to what follows. Refusals of the request or its data end telemetry, an
// unknown subscription id asks for a new one at once, an oversized push waits for the next
// interval, and other errors go back to subscribing after the interval.
TEST(TelemetryStateMachine, PushOutcomesSchedule) {
  constexpr int64_t kInterval = 10000;
  struct Case {
    ravlin_resp_err_t err;
    int state;
    int64_t delay_us; /* -1: no timer */
  } cases[] = {
      {RAVLIN_RESP_ERR_NO_ERROR, RAVLIN_TELEMETRY_PUSH_SCHEDULED, kInterval * 1000},
      {RAVLIN_RESP_ERR_INVALID_REQUEST, RAVLIN_TELEMETRY_TERMINATED, -1},
      {RAVLIN_RESP_ERR_INVALID_RECORD, RAVLIN_TELEMETRY_TERMINATED, -1},
      {RAVLIN_RESP_ERR_UNKNOWN_SUBSCRIPTION_ID, RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SCHEDULED, 0},
      {RAVLIN_RESP_ERR_TELEMETRY_TOO_LARGE, RAVLIN_TELEMETRY_PUSH_SCHEDULED, kInterval * 1000},
      {RAVLIN_RESP_ERR__TIMED_OUT, RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SCHEDULED, kInterval * 1000},
      {RAVLIN_RESP_ERR_UNSUPPORTED_VERSION, RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SCHEDULED, kInterval * 1000},
  };
  for (const Case &c : cases) {
    TelHandle th;
    ravlin_telemetry_s *tel = th.tel();
    tel->state = RAVLIN_TELEMETRY_PUSH_SENT;
    tel->push_interval_ms = kInterval;
    ravlin_handle_push_telemetry(th.rk(), c.err);
    EXPECT_EQ(tel->state, c.state) << ravlin_err2name(c.err);
    int64_t in = th.TimerIn();
    if (c.delay_us < 0) {
      // A terminated state must leave no timer behind that could wake it again.
      EXPECT_EQ(in, -1) << ravlin_err2name(c.err);
    } else {
      EXPECT_LE(in, c.delay_us == 0 ? 1 : c.delay_us) << ravlin_err2name(c.err); /* "at once" is 1 µs */
      // One second of slack for the time since scheduling: 10000 ms becomes 10000000 µs, and at
      // least 9000000 must be left.
      EXPECT_GE(in, c.delay_us == 0 ? 0 : c.delay_us - 1000000) << ravlin_err2name(c.err);
    }
  }
  // The last push's reply ends telemetry whatever it says; replies in other states change nothing.
  for (ravlin_resp_err_t err : {RAVLIN_RESP_ERR_NO_ERROR, RAVLIN_RESP_ERR_UNKNOWN_SUBSCRIPTION_ID}) {
    TelHandle th;
    th.tel()->state = RAVLIN_TELEMETRY_TERMINATING_PUSH_SENT;
    ravlin_handle_push_telemetry(th.rk(), err);
    EXPECT_EQ(th.tel()->state, RAVLIN_TELEMETRY_TERMINATED);
    // A push result that arrives while a subscription reply is awaited is ignored: neither the
    // state nor the timer moves.
    TelHandle other;
    other.tel()->state = RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SENT;
    ravlin_handle_push_telemetry(other.rk(), err);
    EXPECT_EQ(other.tel()->state, RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SENT);
    EXPECT_EQ(other.TimerIn(), -1);
  }
}

TEST(TelemetryStateMachine, RefusedRequestReturnsToWaitingNotSent) {
  // The preferred broker answers ApiVersions without the telemetry APIs: the
  // builder refuses, and the state machine tries again later instead of
  // waiting for a reply that never comes.
  TelHandle th;
  // Its API versions are not set, which is what makes both request builders refuse.
  TestBroker b(th.rk());
  ravlin_telemetry_s *tel = th.tel();
  // Takes a reference for the telemetry state, which the state machine gives up when it drops the
  // broker; the checks below expect the pointer to be null by then.
  tel->preferred_broker = ravlin_broker_keep(b.rkb);
  for (int state : {RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SCHEDULED, RAVLIN_TELEMETRY_PUSH_SCHEDULED}) {
    // The first round has cleared the pointer, so the second state needs a new reference.
    if (!tel->preferred_broker) tel->preferred_broker = ravlin_broker_keep(b.rkb);
    tel->state = state;
    // With no known interval the retry falls back to 30 s, which the lower bound of 29000000 µs
    // below stands for.
    tel->push_interval_ms = 0;
    tel->matched_metrics = {};
    // Calls the timer's callback directly, so the test does not depend on real time passing.
    ravlin_telemetry_fsm_tmr_cb(&th.h.rk.timers, th.rk());
    EXPECT_EQ(tel->state, RAVLIN_TELEMETRY_GET_SUBSCRIPTIONS_SCHEDULED) << state;
    EXPECT_EQ(tel->preferred_broker, nullptr) << state;
    EXPECT_GE(th.TimerIn(), 29000000) << state;
    EXPECT_EQ(TakeBody(b.rkb), "") << state;
  }
}

TEST(TelemetryStateMachine, TerminationPushesOnlyFromPushScheduled) {
  // Walks the state values by number, which relies on AWAIT_BROKER and TERMINATED enclosing the
  // states to be tested without gaps.
  for (int state = RAVLIN_TELEMETRY_AWAIT_BROKER; state <= RAVLIN_TELEMETRY_TERMINATED; state++) {
    TelHandle th;
    th.tel()->state = state;
    ravlin_telemetry_schedule_termination(th.rk());
    // The one state in which metrics are waiting to go out: termination first schedules a last
    // push, due at once. Every other state tried goes straight to TERMINATED.
    if (state == RAVLIN_TELEMETRY_PUSH_SCHEDULED) {
      EXPECT_EQ(th.tel()->state, RAVLIN_TELEMETRY_TERMINATING_PUSH_SCHEDULED);
      EXPECT_LE(th.TimerIn(), 1);
      // No broker left: the timer ends telemetry.
      ravlin_telemetry_fsm_tmr_cb(&th.h.rk.timers, th.rk());
    }
    EXPECT_EQ(th.tel()->state, RAVLIN_TELEMETRY_TERMINATED) << ravlin_telemetry_state2str(state);
    EXPECT_EQ(th.TimerIn(), -1);
  }
}

// Shows that a requested name matches by being a prefix of a metric's name, and that the client
// type selects the metrics it is compared with.
TEST(TelemetryMetrics, MatchingByPrefix) {
  struct Case {
    ravlin_type_t type;
    std::vector<std::string> requested;
    // Indexes into the metrics of the client's type, in request order. "*" selects everything only
    // when it stands alone: next to another entry it matches nothing, hence {6, 7}. An empty
    // prefix matches every name, a prefix longer than the name does not, and overlapping prefixes
    // repeat an index, as in {11, 12, 12}.
    std::vector<int> matched;
  } cases[] = {
      {RAVLIN_PRODUCER, {"*"}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {RAVLIN_CONSUMER, {"*"}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {RAVLIN_PRODUCER, {"*", "org.apache.kafka.producer.record"}, {6, 7}},
      {RAVLIN_CONSUMER, {"org.apache.kafka.consumer.coordinator.rebalance.latency."}, {5, 6, 7}},
      {RAVLIN_CONSUMER,
       {"org.apache.kafka.consumer.coordinator.commit", "org.apache.kafka.consumer.coordinator.commit.latency.max"},
       {11, 12, 12}},
      {RAVLIN_PRODUCER, {"org.apache.kafka.consumer."}, {}},
      {RAVLIN_PRODUCER, {"org.apache.kafka.producer.request.latency.max.and.more"}, {}},
      {RAVLIN_PRODUCER, {""}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case &c : cases) {
    TelHandle th(c.type);
    th.tel()->requested_metrics = c.requested;
    ravlin_telemetry_match_metrics(th.rk());
    EXPECT_EQ(th.tel()->matched_metrics, c.matched) << (c.requested.empty() ? "" : c.requested[0]);
  }
}

/* ---- reading payloads back ---- */

/* A protobuf field as the walker reads it. */
struct PbField {
  uint32_t num;
  int wire;
  uint64_t v; /* varint and fixed64 */
  std::string bytes;
};

// Splits one message into its top-level fields in wire order. A nested message comes back as
// bytes, to be passed through again for the next level down.
std::vector<PbField> Walk(const std::string &s) {
  std::vector<PbField> out;
  size_t i = 0;
  // Reads seven bits per byte, lowest group first, until a byte has its high bit clear: AC 02
  // gives 44 + (2 << 7) = 300. Returns false if the input ends in the middle of a number.
  auto varint = [&](uint64_t &v) {
    v = 0;
    for (int shift = 0; i < s.size(); shift += 7) {
      uint8_t b = static_cast<uint8_t>(s[i++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  while (i < s.size()) {
    uint64_t key;
    if (!varint(key)) break;
    // The key holds the field number above the lowest three bits, which are the wire type: 3A is
    // 58, so field 7 with wire type 2.
    PbField f{static_cast<uint32_t>(key >> 3), static_cast<int>(key & 7), 0, {}};
    if (f.wire == 0) {
      varint(f.v);
    } else if (f.wire == 1) {
      // Fixed 64-bit values are little-endian, so byte k goes to bit 8 * k.
      for (int k = 0; k < 8; k++) f.v |= static_cast<uint64_t>(static_cast<uint8_t>(s[i + k])) << (8 * k);
      i += 8;
    } else if (f.wire == 2) {
      uint64_t n;
      varint(n);
      f.bytes = s.substr(i, n);
      i += n;
    } else {
      ADD_FAILURE() << "unexpected wire type " << f.wire;
      break;
    }
    out.push_back(f);
  }
  // i equals the size only when the last field ended exactly where the message does. Stopping at
  // an unknown wire type or a cut-off key also shows up here or in the failure above.
  EXPECT_EQ(i, s.size()) << "the walker read past the message";
  return out;
}

// Returns every occurrence of a field, in order. An absent field gives an empty vector, which the
// tests use to check absence; where a field must exist they use at(0), which throws if it does
// not.
std::vector<PbField> Fields(const std::string &msg, uint32_t num) {
  std::vector<PbField> out;
  for (const PbField &f : Walk(msg))
    if (f.num == num) out.push_back(f);
  return out;
}

// What the mock's decoder reported, sorted by kind and in payload order within each kind. With one
// data point per metric, points[i] and types[i] belong to the same metric.
struct Decoded {
  std::vector<std::string> strings;
  std::vector<ravlin_telemetry_number_data_point_t> points;
  std::vector<int64_t> ints;
  std::vector<int> types;
  std::vector<std::string> errors;
};

// The decoder's error callback, printf-style. The text is cut to the buffer, so a long message is
// shortened and not lost.
void DecodeError(void *o, const char *fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  static_cast<Decoded *>(o)->errors.emplace_back(line);
}

Decoded Decode(const std::string &payload) {
  Decoded d;
  // The members are set by position, so the order here has to follow the interface's declaration.
  // The lambdas capture nothing, as they must to convert to plain function pointers, and reach d
  // through the opaque pointer given last.
  ravlin_telemetry_decode_interface_t iface{
      [](void *o, const uint8_t *s) { static_cast<Decoded *>(o)->strings.emplace_back(reinterpret_cast<const char *>(s)); },
      [](void *o, const ravlin_telemetry_number_data_point_t *p) { static_cast<Decoded *>(o)->points.push_back(*p); },
      [](void *o, int64_t v) { static_cast<Decoded *>(o)->ints.push_back(v); },
      [](void *o, int t) { static_cast<Decoded *>(o)->types.push_back(t); },
      DecodeError,
      &d};
  EXPECT_TRUE(ravlin_telemetry_decode_metrics(&iface, payload.data(), payload.size()));
  return d;
}

std::string Payload(ravlin_t *rk) {
  kes_buf_t *buf = ravlin_telemetry_encode_metrics(rk);
  if (!buf) return "<none>";
  std::string out(kes_buf_len(buf), '\0');
  kes_slice_t s;
  kes_slice_init_full(&s, buf);
  kes_slice_read(&s, out.data(), out.size());
  kes_buf_destroy_free(buf);
  return out;
}

/* Test brokers linked into the handle's broker list, with live telemetry averages. */
struct LinkedBrokers {
  ravlin_t *rk;
  std::vector<TestBroker *> brokers;
  // Links the brokers in the order of ids. The per-broker points in a payload come out in that
  // order, which the node id checks rely on.
  LinkedBrokers(ravlin_t *rk_, std::vector<int32_t> ids) : rk(rk_) {
    ravlin_broker_t *prev = nullptr;
    for (int32_t id : ids) {
      auto *b = new TestBroker(rk, RAVLIN_LEARNED, id, ("h" + std::to_string(id) + ":9092").c_str());
      // The averages set up here are destroyed one by one in the destructor; a new one has to be
      // added in both places.
      auto &t = b->rkb->telemetry;
      kes_avg_init(&t.rtt, 500000, true);
      kes_avg_init(&t.throttle, 5000000, true);
      kes_avg_init(&t.outbuf_latency, 100000, true);
      kes_avg_init(&t.produce_latency, 500000, true);
      kes_avg_init(&t.fetch_latency, 500000, true);
      if (prev)
        prev->list_next = b->rkb;
      else
        rk->brokers = b->rkb;
      b->rkb->list_prev = prev;
      prev = b->rkb;
      brokers.push_back(b);
    }
    rk->broker_cnt = static_cast<int32_t>(ids.size());
  }
  ~LinkedBrokers() {
    // The handle lets go of the list before the brokers are deleted, so it never points to a freed
    // one. This needs the handle to be still alive: declare it before the LinkedBrokers, so that
    // it is destroyed later.
    rk->brokers = nullptr;
    rk->broker_cnt = 0;
    for (TestBroker *b : brokers) {
      auto &t = b->rkb->telemetry;
      for (kes_avg_t *a : {&t.rtt, &t.throttle, &t.outbuf_latency, &t.produce_latency, &t.fetch_latency})
        kes_avg_destroy(a);
      b->rkb->list_next = b->rkb->list_prev = nullptr;
      delete b;
    }
  }
};

// Fills the averages of three brokers with hand-picked samples and checks the encoded payload
// twice, through the mock's decoder for values and through the walker for the message's structure.
// A second payload then covers delta temporality.
TEST(TelemetryMetrics, ProducerPayloadDecodesWithPerBrokerPointsAndRoundedMaxima) {
  TelHandle th(RAVLIN_PRODUCER);
  LinkedBrokers lb(th.rk(), {1, 2, 3});
  ravlin_telemetry_s *tel = th.tel();
  tel->requested_metrics = {"*"};
  tel->delta_temporality = false;
  ravlin_telemetry_match_metrics(th.rk());
  // Two different small values, so that a point's start time tells which of the two it was taken
  // from.
  tel->t_start = 1000;
  tel->t_last_push = 2000;
  // Broker 1: round trips of 1001 and 3000 µs; throttles of 7 and 9 ms on two brokers.
  kes_avg_add(&lb.brokers[0]->rkb->telemetry.rtt, 1001);
  // The mean of 1001 and 3000 µs is 2000.5, kept in whole microseconds as 2000 and reported as 2.0
  // ms. The maximum of 3000 µs becomes 3 ms.
  kes_avg_add(&lb.brokers[0]->rkb->telemetry.rtt, 3000);
  kes_avg_add(&lb.brokers[0]->rkb->telemetry.throttle, 7);
  // Pooling both brokers gives (7 + 9) / 2 = 8 and a maximum of 9. These samples are in
  // milliseconds already, so they are not converted.
  kes_avg_add(&lb.brokers[1]->rkb->telemetry.throttle, 9);
  // Just over one millisecond, to show that a maximum is rounded up: 1001 µs must come out as 2,
  // not 1.
  kes_avg_add(&lb.brokers[2]->rkb->telemetry.produce_latency, 1001);
  lb.brokers[0]->rkb->connects = 2;
  // The third broker's count is left alone, so the cumulative total is 2 + 1 + 0 = 3.
  lb.brokers[1]->rkb->connects = 1;

  const std::string payload = Payload(th.rk());
  Decoded d = Decode(payload);
  EXPECT_TRUE(d.errors.empty());
  std::vector<std::string> names;
  // The decoder reports the other strings of the payload too, such as the scope's name and the
  // descriptions; the prefix leaves the metric names.
  for (const std::string &s : d.strings)
    if (s.starts_with("org.apache.kafka.")) names.push_back(s);
  // 10 matched metrics, the two node metrics once per broker: 14.
  const std::vector<std::string> want = {
      "org.apache.kafka.producer.connection.creation.rate", "org.apache.kafka.producer.connection.creation.total",
      "org.apache.kafka.producer.node.request.latency.avg", "org.apache.kafka.producer.node.request.latency.avg",
      "org.apache.kafka.producer.node.request.latency.avg", "org.apache.kafka.producer.node.request.latency.max",
      "org.apache.kafka.producer.node.request.latency.max", "org.apache.kafka.producer.node.request.latency.max",
      "org.apache.kafka.producer.produce.throttle.time.avg", "org.apache.kafka.producer.produce.throttle.time.max",
      "org.apache.kafka.producer.record.queue.time.avg",    "org.apache.kafka.producer.record.queue.time.max",
      "org.apache.kafka.producer.request.latency.avg",      "org.apache.kafka.producer.request.latency.max"};
  EXPECT_EQ(names, want);
  ASSERT_EQ(d.points.size(), 14u);
  // The single 0, at index 1, is connection.creation.total, the one sum; the others are gauges.
  EXPECT_EQ(d.types, (std::vector<int>{1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(d.ints, (std::vector<int64_t>{1, 2, 3, 1, 2, 3})) << "node.id of each per-broker point";
  // i is the metric's position in want. For example 2 to 4 are the average latencies of brokers 1
  // to 3, and 5 to 7 their maxima.
  auto as_int = [&](size_t i) { return d.points[i].value.as_int; };
  auto as_double = [&](size_t i) { return d.points[i].value.as_double; };
  EXPECT_EQ(d.points[1].which_value, RAVLIN_OTLP_AS_INT);
  EXPECT_EQ(as_int(1), 3) << "connections in total, cumulative";
  EXPECT_DOUBLE_EQ(as_double(2), 2.0) << "broker 1's mean round trip: 2000 µs";
  EXPECT_EQ(as_int(5), 3) << "broker 1's maximum round trip, 3000 µs";
  EXPECT_DOUBLE_EQ(as_double(8), 8.0) << "throttle pooled over the brokers with samples";
  EXPECT_EQ(as_int(9), 9) << "throttle maximum unchanged";
  EXPECT_EQ(as_int(13), 2) << "produce latency maximum 1001 µs: 2 ms";
  // Start times: gauges the last push; the cumulative sum the start.
  EXPECT_EQ(d.points[0].start_time_unix_nano, 2000u);
  EXPECT_EQ(d.points[1].start_time_unix_nano, 1000u);
  EXPECT_GT(tel->t_last_push, 2000) << "moved on by the encoding";

  // The message's shape: one resource metrics without a resource (no rack,
  // no transactional id), the scope's name and version, the sum cumulative
  // and monotonic, no unit.
  auto rm = Fields(payload, 1);
  ASSERT_EQ(rm.size(), 1u);
  EXPECT_TRUE(Fields(rm[0].bytes, 1).empty()) << "no resource";
  // In OTLP a resource metrics message has the resource in field 1 and the scope metrics in field
  // 2. Those hold the scope in field 1 and the metrics in field 2.
  auto sm = Fields(rm[0].bytes, 2);
  ASSERT_EQ(sm.size(), 1u);
  auto scope = Fields(sm[0].bytes, 1);
  ASSERT_EQ(scope.size(), 1u);
  EXPECT_EQ(Fields(scope[0].bytes, 1).at(0).bytes, std::string(th.rk()->name));
  EXPECT_EQ(Fields(scope[0].bytes, 2).at(0).bytes, std::string(ravlin_version_str()));
  auto metrics = Fields(sm[0].bytes, 2);
  ASSERT_EQ(metrics.size(), 14u);
  for (const PbField &m : metrics) EXPECT_TRUE(Fields(m.bytes, 3).empty()) << "no unit";
  EXPECT_EQ(Fields(metrics[0].bytes, 2).at(0).bytes, "The rate of connections established per second.");
  // Field 7 of a metric is its sum, which has the temporality in field 2 and the monotonic flag in
  // field 3.
  auto sum = Fields(metrics[1].bytes, 7);
  ASSERT_EQ(sum.size(), 1u);
  EXPECT_EQ(Fields(sum[0].bytes, 2).at(0).v, 2u) << "CUMULATIVE";
  EXPECT_EQ(Fields(sum[0].bytes, 3).at(0).v, 1u) << "monotonic";

  // The next window holds only what came since: with delta temporality the
  // connection total counts only the new connections.
  tel->delta_temporality = true;
  // The connection total is now 2 + 1 + 4 = 7. The previous payload reported 3, so the delta is 4.
  lb.brokers[2]->rkb->connects = 4;
  Decoded d2 = Decode(Payload(th.rk()));
  ASSERT_EQ(d2.points.size(), 14u);
  EXPECT_EQ(d2.points[1].value.as_int, 4);
  EXPECT_DOUBLE_EQ(d2.points[2].value.as_double, 0.0) << "the round-trip window was closed by the first push";
}

TEST(TelemetryMetrics, ResourceAttributesAndEmptyPayloads) {
  {
    // A producer without brokers matched to its node metrics only: an empty MetricsData.
    TelHandle th(RAVLIN_PRODUCER);
    // Both node metrics are written once per broker and this handle has none, so no data point is
    // left to write. The result is a buffer of length 0, not a missing one.
    th.tel()->requested_metrics = {"org.apache.kafka.producer.node."};
    ravlin_telemetry_match_metrics(th.rk());
    ASSERT_EQ(th.tel()->matched_metrics.size(), 2u);
    EXPECT_EQ(Payload(th.rk()), "");
    th.tel()->matched_metrics.clear();
    EXPECT_EQ(Payload(th.rk()), "<none>") << "nothing matched: no payload";
  }
  {
    // A consumer with only group.id set: the resource carries group_id alone.
    TelHandle th(RAVLIN_CONSUMER);
    // The configured pointer is put aside because a string literal takes its place for the
    // encoding. It is restored before the handle is torn down, so that the literal is never freed
    // as if it were allocated.
    char *old = th.rk()->conf.group_id;
    th.rk()->conf.group_id = const_cast<char *>("g1");
    th.tel()->requested_metrics = {"org.apache.kafka.consumer.poll."};
    ravlin_telemetry_match_metrics(th.rk());
    const std::string payload = Payload(th.rk());
    th.rk()->conf.group_id = old;
    auto rm = Fields(payload, 1);
    ASSERT_EQ(rm.size(), 1u);
    auto res = Fields(rm[0].bytes, 1);
    ASSERT_EQ(res.size(), 1u);
    auto attrs = Fields(res[0].bytes, 1);
    ASSERT_EQ(attrs.size(), 1u);
    EXPECT_EQ(Fields(attrs[0].bytes, 1).at(0).bytes, "group_id");
    // The attribute's value is a message of its own in field 2, and its field 1 holds the string.
    EXPECT_EQ(Fields(Fields(attrs[0].bytes, 2).at(0).bytes, 1).at(0).bytes, "g1");
    Decoded d = Decode(payload);
    EXPECT_EQ(d.points.size(), 1u);
  }
}

/* ---- against the mock cluster ---- */

TEST(TelemetryMock, ProducerSubscribesPushesAndMakesTheTerminatingPush) {
  // Start with an empty capture, since the counts and messages below are searched in everything
  // logged since then.
  LogCapture::Get().Clear();
  char errstr[256];
  // The cluster is set up before the producer exists: its first subscription
  // already asks for metrics.
  ravlin_t *owner = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"enable.metrics.push", "false"}}), errstr, sizeof errstr);
  ASSERT_NE(owner, nullptr) << errstr;
  // The cluster hangs on a separate handle whose own metrics push is off, so the telemetry seen in
  // the log comes from the producer under test.
  ravlin_mock_cluster_t *mc = ravlin_mock_cluster_new(owner, 1);
  ASSERT_NE(mc, nullptr);
  // The first prefix matches the average and the maximum of the node latency, the second one
  // metric, which gives the 3 matches looked for in the log. They are arrays because the call
  // takes non-const char pointers.
  char m1[] = "org.apache.kafka.producer.node.request", m2[] = "org.apache.kafka.producer.connection.creation.total";
  char *metrics[] = {m1, m2};
  ASSERT_EQ(ravlin_mock_telemetry_set_requested_metrics(mc, metrics, 2), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_EQ(ravlin_mock_telemetry_set_push_interval(mc, 300), RAVLIN_RESP_ERR_NO_ERROR);
  // The first push meets UNKNOWN_SUBSCRIPTION_ID: the subscription is asked for again.
  ravlin_mock_push_request_errors(mc, RAVLINP_PushTelemetry, 1, RAVLIN_RESP_ERR_UNKNOWN_SUBSCRIPTION_ID);
  ASSERT_EQ(ravlin_mock_topic_create(mc, "t", 1, 1), 0);
  std::string bootstraps = ravlin_mock_cluster_bootstraps(mc);
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER,
                            MakeConf({{"bootstrap.servers", bootstraps.c_str()}, {"debug", "telemetry"}}), errstr,
                            sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  ASSERT_EQ(ravlin_producev(rk, RAVLIN_VTYPE_TOPIC, "t", RAVLIN_VTYPE_VALUE, "v", 1, RAVLIN_VTYPE_END), 0);
  EXPECT_EQ(ravlin_flush(rk, 10000), RAVLIN_RESP_ERR_NO_ERROR);

  auto &log = LogCapture::Get();
  // Two successes show that pushing goes on at the interval after the refused first push, and not
  // just that it recovered once.
  ASSERT_TRUE(WaitUntil([&] { return log.Count("PushTelemetryRequest succeeded") >= 2; }, ravlin_test::kEventWaitMs))
      << log.Dump();
  EXPECT_GE(log.Count("Sending GetTelemetryRequest"), 2) << "again after UNKNOWN_SUBSCRIPTION_ID";
  EXPECT_TRUE(log.Has("Matched metrics: 3"));
  EXPECT_TRUE(log.Has("string value: org.apache.kafka.producer.node.request.latency.avg"));
  EXPECT_TRUE(log.Has("string value: org.apache.kafka.producer.node.request.latency.max"));
  EXPECT_TRUE(log.Has("string value: org.apache.kafka.producer.connection.creation.total"));
  // A metric that was not asked for must not be in the payload.
  EXPECT_FALSE(log.Has("string value: org.apache.kafka.producer.record.queue"));
  EXPECT_TRUE(log.Has("using compression type zstd")) << "the mock prefers zstd";

  // Destroyed while the cluster is still up, since the terminating push needs a broker to go to.
  // The cluster follows, and its owner is last.
  ravlin_destroy(rk);
  EXPECT_TRUE(log.Has("Sending PushTelemetryRequest with terminating = true")) << log.Dump();
  EXPECT_TRUE(log.Has("Setting state to TERMINATED and signalling"));
  ravlin_mock_cluster_destroy(mc);
  ravlin_destroy(owner);
}

TEST(TelemetryMock, DisabledTelemetryNeverSubscribes) {
  LogCapture::Get().Clear();
  char errstr[256];
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER,
                            MakeConf({{"test.mock.num.brokers", "1"}, {"debug", "telemetry,broker"},
                                      {"enable.metrics.push", "false"}}),
                            errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
  char star[] = "*";
  char *metrics[] = {star};
  // The cluster asks for everything, so if nothing is sent it is because of the client's setting
  // and not for lack of a request.
  ravlin_mock_telemetry_set_requested_metrics(mc, metrics, 1);
  ASSERT_EQ(ravlin_mock_topic_create(mc, "t", 1, 1), 0);
  ASSERT_EQ(ravlin_producev(rk, RAVLIN_VTYPE_TOPIC, "t", RAVLIN_VTYPE_VALUE, "v", 1, RAVLIN_VTYPE_END), 0);
  EXPECT_EQ(ravlin_flush(rk, 10000), RAVLIN_RESP_ERR_NO_ERROR);
  // The state machine has not left its first state, even though the flush shows that a broker was
  // connected.
  EXPECT_EQ(rk->telemetry->state, RAVLIN_TELEMETRY_AWAIT_BROKER);
  // Comes before the log checks so that whatever the destroy logs is covered by them as well.
  ravlin_destroy(rk);
  auto &log = LogCapture::Get();
  EXPECT_FALSE(log.Has("Setting telemetry broker"));
  EXPECT_FALSE(log.Has("Awaiting termination of telemetry.")) << "destroy does not wait";
}

}  // namespace

namespace {

/* The value lines that follow each decoded metric name in the mock's
 * "MOCKTELEMETRY" lines: name -> the "NumberDataPoint ..." texts, in order. */
std::vector<std::pair<std::string, std::string>> MockPoints() {
  // Pairs each metric name with the first data point logged after it. The name is carried from
  // line to line because the decoder logs the two separately.
  std::vector<std::pair<std::string, std::string>> out;
  std::string name;
  for (const std::string &l : LogCapture::Get().Lines()) {
    if (l.find("|MOCKTELEMETRY|") == std::string::npos) continue;
    size_t at = l.find("string value: org.apache.kafka.");
    if (at != std::string::npos) {
      // Skips the 14 characters of "string value: " so that the stored name starts at "org.".
      name = l.substr(at + 14);
      continue;
    }
    at = l.find("NumberDataPoint ");
    // The name is cleared once it has been paired, so a further point without a name of its own
    // before it is passed over.
    if (at != std::string::npos && !name.empty()) {
      out.emplace_back(name, l.substr(at + 16));
      name.clear();
    }
  }
  return out;
}

// Reads the number after the 11 characters of "int value: ". A point without an integer gives -1,
// which fails each comparison made by the caller.
int64_t IntValue(const std::string &point) {
  size_t at = point.find("int value: ");
  return at == std::string::npos ? -1 : std::atoll(point.c_str() + at + 11);
}

// Produces one event for each metric asked for: joining the group gives the assignment and the
// rebalance, and an explicit commit gives the commit latency. It then waits until the pushes
// received by the mock report all three.
TEST(TelemetryMock, ConsumerReportsItsAssignmentRebalanceAndCommitLatency) {
  LogCapture::Get().Clear();
  char errstr[256];
  ravlin_t *owner = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"enable.metrics.push", "false"}}), errstr, sizeof errstr);
  ASSERT_NE(owner, nullptr) << errstr;
  ravlin_mock_cluster_t *mc = ravlin_mock_cluster_new(owner, 1);
  ASSERT_NE(mc, nullptr);
  ASSERT_EQ(ravlin_mock_topic_create(mc, "t", 1, 1), 0);
  char m1[] = "org.apache.kafka.consumer.coordinator.assigned", m2[] = "org.apache.kafka.consumer.coordinator.commit",
       m3[] = "org.apache.kafka.consumer.coordinator.rebalance.latency.max";
  char *metrics[] = {m1, m2, m3};
  ASSERT_EQ(ravlin_mock_telemetry_set_requested_metrics(mc, metrics, 3), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_EQ(ravlin_mock_telemetry_set_push_interval(mc, 300), RAVLIN_RESP_ERR_NO_ERROR);

  std::string bootstraps = ravlin_mock_cluster_bootstraps(mc);
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER,
                            MakeConf({{"bootstrap.servers", bootstraps.c_str()}, {"group.id", "g-tel"},
                                      {"debug", "telemetry"}}),
                            errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  ravlin_poll_set_consumer(rk);
  ravlin_topic_partition_list_t *subs = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(subs, "t", RAVLIN_PARTITION_UA);
  ASSERT_EQ(ravlin_subscribe(rk, subs), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(subs);
  // The commit below comes after this wait, so the consumer is a member of the group with its
  // partition when it commits.
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (ravlin_message_t *m = ravlin_consumer_poll(rk, 20)) ravlin_message_destroy(m);
        ravlin_topic_partition_list_t *a = nullptr;
        bool assigned = ravlin_assignment(rk, &a) == RAVLIN_RESP_ERR_NO_ERROR && a && a->cnt == 1;
        // Each round gets a new list, so it is freed whether or not the assignment is there yet.
        if (a) ravlin_topic_partition_list_destroy(a);
        return assigned;
      },
      ravlin_test::kEventWaitMs));
  ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(offsets, "t", 0)->offset = 0;
  // Offset 0 is enough, as the aim is one completed commit whose latency can be measured.
  EXPECT_EQ(ravlin_commit(rk, offsets, 0), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(offsets);

  // Later pushes report one assigned partition, the join's rebalance and a
  // commit, each of at least 1 ms (microseconds round up).
  auto reported = [&] {
    bool partitions = false, commit = false, rebalance = false;
    // Goes through everything pushed so far, so the three values may come from different pushes; a
    // later window without a commit does not undo an earlier match.
    for (const auto &[name, point] : MockPoints()) {
      if (name == "org.apache.kafka.consumer.coordinator.assigned.partitions" && IntValue(point) == 1) partitions = true;
      if (name == "org.apache.kafka.consumer.coordinator.commit.latency.max" && IntValue(point) >= 1) commit = true;
      if (name == "org.apache.kafka.consumer.coordinator.rebalance.latency.max" && IntValue(point) >= 1) rebalance = true;
    }
    return partitions && commit && rebalance;
  };
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Polling goes on during the wait so that the consumer stays active in its group while the
        // pushes arrive.
        if (ravlin_message_t *m = ravlin_consumer_poll(rk, 20)) ravlin_message_destroy(m);
        return reported();
      },
      ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  // The consumer leaves and is destroyed while its cluster is still running; the cluster goes
  // before the handle that owns it.
  ravlin_consumer_close(rk);
  ravlin_destroy(rk);
  ravlin_mock_cluster_destroy(mc);
  ravlin_destroy(owner);
}

}  // namespace
