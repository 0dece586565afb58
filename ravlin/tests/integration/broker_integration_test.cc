// The client library against real Apache Kafka 4.3.1 brokers: version
// negotiation on the shared broker, and on instances of the tests' own the
// reconnect back-off, requests timing out on a paused broker and the idle
// connection limit.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/ravlin_broker.h"
#include "core/ravlin_queue.h"
#include "integration/kafka_instance.h"
#include "proto/ravlin_request.h"
#include "ravlin_test_util.h"

using ravlin_test::BrokerState;
using ravlin_test::FirstBroker;
using ravlin_test::KafkaInstance;
using ravlin_test::LogCapture;
using ravlin_test::MakeConf;
using ravlin_test::WaitUntil;

namespace {

ravlin_t *NewProducer(const std::string &bootstrap,
                      std::initializer_list<std::pair<const char *, const char *>> extra = {}) {
  ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", bootstrap.c_str()}, {"debug", "broker,protocol,feature"}});
  char errstr[256];
  for (const auto &[k, v] : extra) EXPECT_EQ(ravlin_conf_set(conf, k, v, errstr, sizeof errstr), RAVLIN_CONF_OK) << k;
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
  EXPECT_NE(rk, nullptr) << errstr;
  return rk;
}

bool WaitUp(ravlin_t *rk, int timeout_ms) {
  return WaitUntil([rk] { return rk->broker_up_cnt.load() > 0; }, timeout_ms);
}

/* Sends an ApiVersions request from this thread and waits for its result. */
ravlin_resp_err_t ApiVersionsRoundTrip(ravlin_broker_t *rkb, int timeout_ms) {
  ravlin_resp_err_t result = RAVLIN_RESP_ERR__IN_PROGRESS;
  auto cb = [](ravlin_t *, ravlin_broker_t *, ravlin_resp_err_t err, ravlin_buf_t *, ravlin_buf_t *, void *opaque) {
    *static_cast<ravlin_resp_err_t *>(opaque) = err;
  };
  ravlin_q_t *replyq = ravlin_q_new(rkb->rk);
  ravlin_ApiVersionRequest(rkb, -1, ravlin_replyq_t{ravlin_q_keep(replyq), 0}, cb, &result);
  ravlin_q_serve(replyq, timeout_ms, 1, RAVLIN_Q_CB_RETURN, nullptr, nullptr);
  ravlin_q_destroy_owner(replyq);
  return result;
}

}  // namespace

TEST(SharedBroker, ProducerReachesUpAfterApiVersionsV3) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  LogCapture::Get().Clear();
  ravlin_t *rk = NewProducer(bootstrap);
  ASSERT_TRUE(WaitUp(rk, 30000)) << LogCapture::Get().Dump();
  EXPECT_TRUE(LogCapture::Get().Has("Sent ApiVersionRequest (v3")) << LogCapture::Get().Dump();
  EXPECT_TRUE(LogCapture::Get().Has("Received ApiVersionResponse (v3"));
  EXPECT_FALSE(LogCapture::Get().Has("failed due to"));

  ravlin_broker_t *rkb = FirstBroker(rk);
  EXPECT_EQ(ravlin_broker_ApiVersion_supported(rkb, RAVLINP_Metadata, 0, 12, nullptr), 12);
  EXPECT_EQ(ravlin_broker_ApiVersion_supported(rkb, RAVLINP_Produce, 0, 10, nullptr), 10);
  int features = 0;
  ravlin_broker_ApiVersion_supported(rkb, RAVLINP_ApiVersion, 0, 3, &features);
  EXPECT_TRUE(features & RAVLIN_FEATURE_MSGVER2) << ravlin_features2str(features);
  EXPECT_FALSE(features & RAVLIN_FEATURE_MSGVER1) << "4.x dropped the versions MsgVer1 needs";
  EXPECT_FALSE(features & RAVLIN_FEATURE_THROTTLETIME);
  // A request from an application thread travels to the broker thread and back.
  EXPECT_EQ(ApiVersionsRoundTrip(rkb, 10000), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_broker_destroy(rkb);
  ravlin_destroy(rk);
  EXPECT_EQ(ravlin_wait_destroyed(10000), 0);
}

TEST(SharedBroker, InvalidSoftwareNameFallsBackToVersionZero) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  LogCapture::Get().Clear();
  // Finalisation makes names safe ("bad name!" is sent as "bad-name"); a name
  // of punctuation only becomes empty, which brokers reject.
  ravlin_t *rk = NewProducer(bootstrap, {{"client.software.name", "!!!"}});
  ASSERT_TRUE(WaitUp(rk, 30000)) << LogCapture::Get().Dump();
  EXPECT_TRUE(LogCapture::Get().Has("ApiVersionRequest v3 failed due to invalid request: check client.software.name"))
      << LogCapture::Get().Dump();
  EXPECT_TRUE(LogCapture::Get().Has("Sent ApiVersionRequest (v0"));
  ravlin_destroy(rk);
}

TEST(SharedBroker, IdleConnectionIsClosed) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  LogCapture::Get().Clear();
  ravlin_t *rk = NewProducer(bootstrap, {{"connections.max.idle.ms", "1500"}});
  ASSERT_TRUE(WaitUp(rk, 30000));
  EXPECT_TRUE(WaitUntil([] { return LogCapture::Get().Has("Connection max idle time exceeded"); }, 10000))
      << LogCapture::Get().Dump();
  EXPECT_TRUE(WaitUntil([rk] { return rk->broker_up_cnt.load() == 0; }, 5000));
  ravlin_destroy(rk);
}

TEST(OwnBroker, StoppedBrokerBacksOffAndRestartedComesUp) {
  RAVLIN_OWN_KAFKA(kafka, "ravlin-backoff");
  ASSERT_TRUE(kafka.Stop());
  LogCapture::Get().Clear();
  // Without sparse connections the broker thread reconnects by its back-off alone.
  ravlin_t *rk = NewProducer(kafka.Bootstrap(), {{"reconnect.backoff.ms", "100"},
                                                 {"reconnect.backoff.max.ms", "10000"},
                                                 {"enable.sparse.connections", "false"}});
  // Attempts on a refused port: the waits between them double within bounds.
  const char *attempt = "broker in state TRY_CONNECT connecting";
  ASSERT_TRUE(WaitUntil([&] { return LogCapture::Get().Times(attempt).size() >= 4; }, 15000))
      << LogCapture::Get().Dump();
  std::vector<int64_t> t = LogCapture::Get().Times(attempt);
  // The waits measured between attempts are at least the back-off (a loaded
  // machine only lengthens them); that they stay within it is read from the
  // delays the broker thread plans, which no scheduling delay can lengthen.
  std::vector<std::string> lines = LogCapture::Get().Lines();
  std::vector<int64_t> times = LogCapture::Get().Times("");
  const int64_t lo[] = {150, 600, 2400}, hi[] = {300, 1200, 4800};
  const std::string delaying = "Delaying next reconnect by ";
  int planned = 0;
  for (int i = 0; i < 3; i++) {
    int64_t gap_ms = (t[i + 1] - t[i]) / 1000;
    EXPECT_GE(gap_ms, lo[i] - 5) << "gap " << i;
    for (size_t k = 0; k < std::min(lines.size(), times.size()); k++) {
      size_t at = lines[k].find(delaying);
      if (at == std::string::npos || times[k] < t[i] || times[k] > t[i + 1]) continue;
      EXPECT_LE(std::stoll(lines[k].substr(at + delaying.size())), hi[i]) << "gap " << i << ": " << lines[k];
      planned++;
    }
  }
  EXPECT_GE(planned, 1) << LogCapture::Get().Dump(); /* only a thread late by a whole back-off prints none */
  EXPECT_EQ(LogCapture::Get().Count("1/1 brokers are down"), 1) << LogCapture::Get().Dump();

  ASSERT_TRUE(kafka.Start(false));
  EXPECT_TRUE(WaitUp(rk, 30000)) << LogCapture::Get().Dump();
  // Stopped while up: reported down once more.
  ASSERT_TRUE(kafka.Stop());
  EXPECT_TRUE(WaitUntil([] { return LogCapture::Get().Count("1/1 brokers are down") == 2; }, 30000))
      << LogCapture::Get().Dump();
  ravlin_destroy(rk);
}

TEST(OwnBroker, PausedBrokerTimesOutRequestsAndRecovers) {
  RAVLIN_OWN_KAFKA(kafka, "ravlin-paused");
  LogCapture::Get().Clear();
  ravlin_t *rk = NewProducer(kafka.Bootstrap(), {{"socket.max.fails", "1"},
                                                 {"api.version.request.timeout.ms", "1500"},
                                                 {"socket.connection.setup.timeout.ms", "3000"},
                                                 {"reconnect.backoff.ms", "50"},
                                                 {"reconnect.backoff.max.ms", "500"},
                                                 {"enable.sparse.connections", "false"}});
  ASSERT_TRUE(WaitUp(rk, 30000));
  ravlin_broker_t *rkb = FirstBroker(rk);

  ASSERT_TRUE(kafka.Pause()) << "the broker did not stop";
  EXPECT_EQ(ApiVersionsRoundTrip(rkb, 10000), RAVLIN_RESP_ERR__TIMED_OUT);
  EXPECT_TRUE(WaitUntil([] { return LogCapture::Get().Has("1 request(s) timed out: disconnect"); }, 10000))
      << LogCapture::Get().Dump();
  // The reconnect's TCP connect succeeds (the kernel accepts), its ApiVersion query does not.
  EXPECT_TRUE(WaitUntil([] { return LogCapture::Get().Has("in state APIVERSION_QUERY"); }, 15000))
      << LogCapture::Get().Dump();

  kafka.Resume();
  EXPECT_TRUE(WaitUntil([rkb] { return BrokerState(rkb) == RAVLIN_BROKER_STATE_UP; }, 30000))
      << LogCapture::Get().Dump();
  EXPECT_EQ(ApiVersionsRoundTrip(rkb, 10000), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_broker_destroy(rkb);
  ravlin_destroy(rk);
}
