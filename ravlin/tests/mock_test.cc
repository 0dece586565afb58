// Mock cluster tests over the public calls and raw sockets: lifecycle and
// bootstrap lists, framing and bad frames, ApiVersions, Metadata (placement,
// auto-creation, controller id, scripted leaders), FindCoordinator by
// CRC-32, injected errors and delays, broker commands and request tracking;
// and the log append's checks on a cluster record without its thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mock/ravlin_mock_int.h"
#include "mock_test_util.h"
#include "ravlin_mock.h"
#include "ravlin_test_util.h"

using ravlin_test::Bytes;
using ravlin_test::LogCapture;
using ravlin_test::MakeConf;
using ravlin_test::WaitUntil;

using namespace ravlin_mock_test;

namespace {

TEST_F(MockTest, LifecycleAndBootstraps) {
  Make(3);
  std::vector<uint16_t> ports = Ports();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_NE(ports[1], ports[2]);
  EXPECT_EQ(std::string(ravlin_mock_cluster_bootstraps(mc_)),
            "127.0.0.1:" + std::to_string(ports[0]) + ",127.0.0.1:" + std::to_string(ports[1]) +
                ",127.0.0.1:" + std::to_string(ports[2]));
  EXPECT_EQ(ravlin_mock_cluster_handle(mc_), rk_);
  EXPECT_EQ(ravlin_handle_mock_cluster(rk_), nullptr); /* made explicitly, not from the configuration */
  EXPECT_EQ(rk_->mock_cluster_cnt.load(), 1);
  // A second cluster on the same handle; clusters of 0 brokers are refused.
  ravlin_mock_cluster_t *second = ravlin_mock_cluster_new(rk_, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(rk_->mock_cluster_cnt.load(), 2);
  ravlin_mock_cluster_destroy(second);
  EXPECT_EQ(rk_->mock_cluster_cnt.load(), 1);
  EXPECT_EQ(ravlin_mock_cluster_new(rk_, 0), nullptr);
  EXPECT_EQ(rk_->mock_cluster_cnt.load(), 1);
}

TEST_F(MockTest, HandleFromConfiguration) {
  LogCapture::Get().Clear();
  char errstr[256];
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER,
                            MakeConf({{"test.mock.num.brokers", "3"}, {"test.mock.broker.rtt", "100"},
                                      {"security.protocol", "ssl"}}),
                            errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
  ASSERT_NE(mc, nullptr);
  EXPECT_TRUE(LogCapture::Get().Has(std::string("5|MOCK|Mock cluster enabled: original bootstrap.servers and "
                                                "security.protocol ignored and replaced with ") +
                                    ravlin_mock_cluster_bootstraps(mc)));
  char val[512];
  size_t sz = sizeof val;
  ASSERT_EQ(ravlin_conf_get(&rk->conf, "bootstrap.servers", val, &sz), RAVLIN_CONF_OK);
  EXPECT_EQ(std::string(val), ravlin_mock_cluster_bootstraps(mc));
  EXPECT_EQ(rk->conf.security_protocol, RAVLIN_PROTO_PLAINTEXT);
  int64_t rtt = 0;
  ravlin_mock_broker_t *b3 = ravlin_mock_broker_find(mc, 3);
  ASSERT_NE(b3, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return (rtt = b3->rtt) == 100000; }, 1000)); /* set before ravlin_new returned */
  ravlin_destroy(rk); /* destroys its cluster */
  EXPECT_FALSE(LogCapture::Get().Has("still active"));
}

TEST_F(MockTest, ApiVersions) {
  Make(1);
  Client c(Ports()[0]);
  ASSERT_TRUE(c.connected());
  // Version 0: every ApiKey with a handler, no ThrottleTimeMs.
  c.Send(18, 0, "", false);
  auto r = c.Recv(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->i16(), 0);
  int32_t n = r->i32();
  std::vector<int16_t> keys;
  for (int i = 0; i < n; i++) {
    keys.push_back(r->i16());
    r->i16();
    r->i16();
  }
  EXPECT_TRUE(r->done());
  EXPECT_NE(std::find(keys.begin(), keys.end(), 3), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), 18), keys.end());
  EXPECT_EQ(n, 21); /* the handler table: 0-3, 8-14, 18, 22-26, 28, 68, 71, 72 */
  EXPECT_NE(std::find(keys.begin(), keys.end(), 71), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), 72), keys.end());
  // Version 3 is not served: ErrorCode 35 and only ApiKey 18 in the version-0 layout.
  c.Send(18, 3, Bytes().uv(1).uv(1).i8(0).s, true);
  r = c.Recv(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->i16(), 35);
  EXPECT_EQ(r->i32(), 1);
  EXPECT_EQ(r->i16(), 18);
  EXPECT_EQ(r->i16(), 0);
  EXPECT_EQ(r->i16(), 2);
  EXPECT_TRUE(r->done());
  // Served flexible: count + 1, per-entry and final tags, ThrottleTimeMs.
  ASSERT_EQ(ravlin_mock_set_apiversion(mc_, 18, 0, 3), 0);
  c.Send(18, 3, Bytes().uv(1).uv(1).i8(0).s, true);
  r = c.Recv(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->i16(), 0);
  uint64_t cnt = r->uv();
  EXPECT_EQ(cnt, keys.size() + 1);
  for (uint64_t i = 0; i + 1 < cnt; i++) {
    r->i16();
    r->i16();
    r->i16();
    EXPECT_EQ(r->uv(), 0u);
  }
  EXPECT_EQ(r->i32(), 0);
  EXPECT_EQ(r->uv(), 0u);
  EXPECT_TRUE(r->done());
  // Hiding Metadata: no longer listed, and its requests close the connection.
  ASSERT_EQ(ravlin_mock_set_apiversion(mc_, 3, 0, -1), 0);
  EXPECT_EQ(ravlin_mock_set_apiversion(mc_, 74, 0, 1), RAVLIN_RESP_ERR__INVALID_ARG);
  c.Send(18, 0, "", false);
  r = c.Recv(false);
  ASSERT_TRUE(r);
  r->i16();
  EXPECT_EQ(r->i32(), n - 1);
  c.Send(3, 1, MetadataBody(1, std::nullopt), false);
  EXPECT_TRUE(c.Closed());
}

TEST_F(MockTest, BadFramesCloseOnlyTheirConnection) {
  Make(1);
  uint16_t port = Ports()[0];
  Client good(port);
  struct Case {
    const char *name;
    std::string frame;
  };
  auto frame = [](int32_t size, int16_t key, int16_t ver, const std::string &rest) {
    return Bytes().i32(size).i16(key).i16(ver).i32(1).raw(rest).s;
  };
  const std::vector<Case> cases = {
      {"size 9", frame(9, 18, 0, std::string(1, '\0'))},
      {"size above receive.message.max.bytes", frame(200000000, 18, 0, "")},
      {"negative size", frame(-5, 18, 0, "")},
      {"ApiKey 74", frame(10, 74, 0, Bytes().i16(0).s)},
      {"ApiKey -1", frame(10, -1, 0, Bytes().i16(0).s)},
      {"no handler (CreateTopics)", frame(10, 19, 0, Bytes().i16(-1).s)},
      {"Metadata version 13", frame(10, 3, 13, Bytes().i16(-1).s)},
      {"client id past the end", frame(10, 18, 0, Bytes().i16(50).s)},
      {"client id length -2", frame(10, 18, 0, Bytes().i16(-2).s)},
      {"Metadata count -2", frame(14, 3, 1, Bytes().i16(-1).i32(-2).s)},
      {"Metadata count 1000001", frame(14, 3, 1, Bytes().i16(-1).i32(1000001).s)},
      {"Metadata topic cut", frame(16, 3, 1, Bytes().i16(-1).i32(1).i16(9).s)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Client bad(port);
    ASSERT_TRUE(bad.connected());
    bad.SendRaw(c.frame);
    EXPECT_TRUE(bad.Closed());
  }
  // Size 10 is the smallest frame read: an ApiVersions request with a null client id.
  Client ten(port);
  ten.SendRaw(frame(10, 18, 0, Bytes().i16(-1).s));
  ten.corr_expected = 1;
  EXPECT_TRUE(ten.Recv(false).has_value());
  good.Send(18, 0, "", false);
  EXPECT_TRUE(good.Recv(false).has_value());
}

TEST_F(MockTest, MetadataPlacementAndTopicLists) {
  Make(3);
  ASSERT_EQ(ravlin_mock_topic_create(mc_, "t3", 3, 2), 0);
  EXPECT_EQ(ravlin_mock_topic_create(mc_, "t3", 3, 2), RAVLIN_RESP_ERR_TOPIC_ALREADY_EXISTS);
  EXPECT_EQ(ravlin_mock_topic_create(mc_, "bad", 0, 1), RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_EQ(ravlin_mock_topic_create(mc_, "bad", 1, 0), RAVLIN_RESP_ERR__INVALID_ARG);
  Client c(Ports()[1]);
  for (int16_t ver : {1, 7, 9, 12}) {
    SCOPED_TRACE(ver);
    Metadata md = GetMetadata(c, ver, std::vector<std::string>{"t3"});
    EXPECT_EQ(md.brokers, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(md.controller, 1);
    ASSERT_EQ(md.topics.size(), 1u);
    ASSERT_EQ(md.topics[0].parts.size(), 3u);
    const std::vector<std::vector<int32_t>> want = {{1, 2}, {3, 1}, {2, 3}};
    for (int p = 0; p < 3; p++) {
      EXPECT_EQ(md.topics[0].parts[p].replicas, want[p]);
      const auto &reps = md.topics[0].parts[p].replicas;
      EXPECT_NE(std::find(reps.begin(), reps.end(), md.topics[0].parts[p].leader), reps.end());
      if (ver >= 7) {
EXPECT_EQ(md.topics[0].parts[p].epoch, 0);
}
    }
  }
  // Which topics: version 0 with none lists all; later versions list none; a null array lists all.
  EXPECT_EQ(GetMetadata(c, 0, std::vector<std::string>{}).topics.size(), 1u);
  EXPECT_EQ(GetMetadata(c, 1, std::vector<std::string>{}).topics.size(), 0u);
  EXPECT_EQ(GetMetadata(c, 9, std::nullopt).topics.size(), 1u);
  // Auto-creation: always below version 4, from 4 only when allowed.
  Metadata md = GetMetadata(c, 4, std::vector<std::string>{"nope"}, false);
  ASSERT_EQ(md.topics.size(), 1u);
  EXPECT_EQ(md.topics[0].err, RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
  EXPECT_TRUE(md.topics[0].parts.empty());
  md = GetMetadata(c, 3, std::vector<std::string>{"auto"});
  EXPECT_EQ(md.topics[0].err, 0);
  EXPECT_EQ(md.topics[0].parts.size(), 4u); /* the default partition count */
  EXPECT_EQ(md.topics[0].parts[0].replicas.size(), 3u);
  // Controller: the lowest broker that is up.
  ASSERT_EQ(ravlin_mock_broker_set_down(mc_, 1), 0);
  EXPECT_EQ(GetMetadata(c, 1, std::vector<std::string>{}).controller, 2);
  ASSERT_EQ(ravlin_mock_broker_set_down(mc_, -1), 0);
  EXPECT_TRUE(c.Closed()); /* its broker is down too */
  EXPECT_EQ(ravlin_mock_cluster_controller_id(mc_), -1);
}

TEST_F(MockTest, MetadataTopicErrorsLeadersAndIds) {
  Make(3);
  ASSERT_EQ(ravlin_mock_topic_create(mc_, "t", 2, 3), 0);
  Client c(Ports()[0]);
  ravlin_mock_topic_set_error(mc_, "t", RAVLIN_RESP_ERR_LEADER_NOT_AVAILABLE);
  ravlin_mock_topic_set_error(mc_, "gone", RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART); /* auto-created */
  Metadata md = GetMetadata(c, 1, std::nullopt);
  ASSERT_EQ(md.topics.size(), 2u);
  EXPECT_EQ(md.topics[0].err, RAVLIN_RESP_ERR_LEADER_NOT_AVAILABLE);
  EXPECT_EQ(md.topics[0].parts.size(), 2u);
  EXPECT_EQ(md.topics[1].err, RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
  EXPECT_TRUE(md.topics[1].parts.empty());

  // Set-leader rules: an unknown topic with partition 2 is made with 3 partitions.
  EXPECT_EQ(ravlin_mock_partition_set_leader(mc_, "new", 2, 3), 0);
  EXPECT_EQ(ravlin_mock_partition_set_leader(mc_, "new", 5, 1), RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
  EXPECT_EQ(ravlin_mock_partition_set_leader(mc_, "new", 0, 9), RAVLIN_RESP_ERR_BROKER_NOT_AVAILABLE);
  EXPECT_EQ(ravlin_mock_partition_set_leader(mc_, "new", 1, -1), 0);
  EXPECT_EQ(ravlin_mock_partition_set_follower(mc_, "new", 1, 42), 0);
  EXPECT_EQ(ravlin_mock_partition_set_follower_wmarks(mc_, "new", 9, -1, -1), RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
  md = GetMetadata(c, 7, std::vector<std::string>{"new"});
  ASSERT_EQ(md.topics[0].parts.size(), 3u);
  EXPECT_EQ(md.topics[0].parts[0].epoch, 0); /* the refused command changed nothing */
  EXPECT_EQ(md.topics[0].parts[1].leader, -1);
  EXPECT_EQ(md.topics[0].parts[1].epoch, 1);
  EXPECT_EQ(md.topics[0].parts[2].leader, 3);
  EXPECT_EQ(md.topics[0].parts[2].epoch, 1);

  // Scripted leader responses: one per listing, in push order; a topic named twice uses both.
  ASSERT_EQ(ravlin_mock_partition_push_leader_response(mc_, "t", 0, 2, 7), 0);
  ASSERT_EQ(ravlin_mock_partition_push_leader_response(mc_, "t", 0, 3, 8), 0);
  md = GetMetadata(c, 7, std::vector<std::string>{"t", "t"});
  ASSERT_EQ(md.topics.size(), 2u);
  EXPECT_EQ(md.topics[0].parts[0].leader, 2);
  EXPECT_EQ(md.topics[0].parts[0].epoch, 7);
  EXPECT_EQ(md.topics[1].parts[0].leader, 3);
  EXPECT_EQ(md.topics[1].parts[0].epoch, 8);
  EXPECT_EQ(GetMetadata(c, 7, std::vector<std::string>{"t"}).topics[0].parts[0].epoch, 0);

  // Topic ids: below 12 an id is invalid; from 12 an unknown id is UNKNOWN_TOPIC_ID and creates nothing.
  for (int16_t ver : {10, 12}) {
    Bytes b;
    b.uv(2).raw(std::string(15, '\0') + "\x01").uv(0).i8(0).i8(1);
    if (ver <= 10) b.i8(0);
    b.i8(0).i8(0);
    c.Send(3, ver, b.s, true);
    auto r = c.Recv(true);
    ASSERT_TRUE(r);
    Metadata m = ParseMetadata(*r, ver);
    ASSERT_EQ(m.topics.size(), 1u);
    EXPECT_EQ(m.topics[0].err, ver == 10 ? RAVLIN_RESP_ERR_INVALID_REQUEST : RAVLIN_RESP_ERR_UNKNOWN_TOPIC_ID);
    if (ver == 12)
      EXPECT_FALSE(m.topics[0].name.has_value());
    else
      EXPECT_EQ(m.topics[0].name.value_or("?"), ""); /* not nullable before version 12 */
  }
  EXPECT_EQ(GetMetadata(c, 1, std::nullopt).topics.size(), 3u);
}

TEST_F(MockTest, FindCoordinatorByCrc32AndInjectedErrors) {
  Make(3);
  Client c(Ports()[2]);
  auto find = [&](int16_t ver, const std::optional<std::string> &key, int8_t type) {
    Bytes b;
    bool flex = ver >= 3;
    if (!key)
      flex ? b.uv(0) : b.i16(-1);
    else
      flex ? b.uv(key->size() + 1).raw(*key) : b.i16(static_cast<int16_t>(key->size())).raw(*key);
    if (ver >= 1) b.i8(type);
    if (flex) b.i8(0);
    c.Send(10, ver, b.s, flex);
    auto r = c.Recv(flex);
    EXPECT_TRUE(r);
    if (ver >= 1) {
EXPECT_EQ(r->i32(), 0);
}
    int16_t err = r->i16();
    std::optional<std::string> msg;
    if (ver >= 1) msg = r->str();
    int32_t node = r->i32();
    std::optional<std::string> host = r->str();
    int32_t port = r->i32();
    r->tags();
    EXPECT_TRUE(r->done());
    if (err) {
      EXPECT_EQ(node, -1);
      EXPECT_FALSE(host.has_value());
      EXPECT_EQ(port, -1);
      if (ver >= 1) {
EXPECT_EQ(msg.value_or(""), ravlin_err2str(static_cast<ravlin_resp_err_t>(err)));
}
    }
    return std::pair<int16_t, int32_t>(err, node);
  };
  for (const char *key : {"group-a", "txn-1", "x"}) {
    int32_t want = static_cast<int32_t>(crc32(0, reinterpret_cast<const Bytef *>(key), std::strlen(key)) % 3) + 1;
    for (int16_t ver : {0, 1, 3}) {
      auto [err, node] = find(ver, key, 0);
      EXPECT_EQ(err, 0) << key;
      EXPECT_EQ(node, want) << key;
    }
    EXPECT_EQ(find(1, key, 1).second, want);
  }
  EXPECT_EQ(find(1, std::nullopt, 0).first, RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE);
  EXPECT_EQ(find(3, std::string(), 0).first, RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE);
  // Explicit assignments per key type; one to a missing broker is not available.
  ASSERT_EQ(ravlin_mock_coordinator_set(mc_, "transaction", "k", 2), 0);
  ASSERT_EQ(ravlin_mock_coordinator_set(mc_, "transaction", "k", 3), 0);
  EXPECT_EQ(ravlin_mock_coordinator_set(mc_, "nope", "k", 3), RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_EQ(find(1, "k", 1).second, 3);
  ASSERT_EQ(ravlin_mock_coordinator_set(mc_, "group", "k", 9), 0);
  EXPECT_EQ(find(1, "k", 0).first, RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE);
  // Injected errors: first in first out, each used by one request; a broker
  // stack (even empty) hides the cluster's for that broker.
  ravlin_mock_push_request_errors(mc_, 10, 2, RAVLIN_RESP_ERR_NOT_COORDINATOR, RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(find(1, "x", 0).first, RAVLIN_RESP_ERR_NOT_COORDINATOR);
  EXPECT_EQ(find(1, "x", 0).first, 0);
  ravlin_mock_push_request_errors(mc_, 10, 1, RAVLIN_RESP_ERR_NOT_COORDINATOR);
  ravlin_mock_clear_request_errors(mc_, 10);
  ravlin_mock_clear_request_errors(mc_, 11); /* no stack: nothing happens */
  EXPECT_EQ(find(1, "x", 0).first, 0);
  size_t cnt = 99;
  EXPECT_EQ(ravlin_mock_broker_error_stack_cnt(mc_, 3, 10, &cnt), 0);
  EXPECT_EQ(cnt, 0u);
  EXPECT_EQ(ravlin_mock_broker_error_stack_cnt(mc_, 3, 10, nullptr), RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_EQ(ravlin_mock_broker_error_stack_cnt(mc_, 4, 10, &cnt), RAVLIN_RESP_ERR__UNKNOWN_BROKER);
  EXPECT_EQ(ravlin_mock_broker_push_request_error_rtts(mc_, 4, 10, 1, RAVLIN_RESP_ERR_NOT_COORDINATOR, 0),
            RAVLIN_RESP_ERR__UNKNOWN_BROKER);
  ASSERT_EQ(ravlin_mock_broker_push_request_error_rtts(mc_, 3, 10, 2, RAVLIN_RESP_ERR_NOT_COORDINATOR, 0,
                                                       RAVLIN_RESP_ERR_REQUEST_TIMED_OUT, 0),
            0);
  EXPECT_EQ(ravlin_mock_broker_error_stack_cnt(mc_, 3, 10, &cnt), 0);
  EXPECT_EQ(cnt, 2u);
  ravlin_mock_push_request_errors(mc_, 10, 1, RAVLIN_RESP_ERR_GROUP_AUTHORIZATION_FAILED);
  EXPECT_EQ(find(1, "x", 0).first, RAVLIN_RESP_ERR_NOT_COORDINATOR);
  EXPECT_EQ(ravlin_mock_broker_error_stack_cnt(mc_, 3, 10, &cnt), 0);
  EXPECT_EQ(cnt, 1u);
  EXPECT_EQ(find(1, "x", 0).first, RAVLIN_RESP_ERR_REQUEST_TIMED_OUT);
  EXPECT_EQ(find(1, "x", 0).first, 0); /* broker 3's empty stack hides the cluster's */
  // An injected transport error closes the connection; a new one is served.
  ASSERT_EQ(ravlin_mock_broker_push_request_error_rtts(mc_, 3, 10, 1, RAVLIN_RESP_ERR__TRANSPORT, 0), 0);
  c.Send(10, 0, Bytes().i16(1).raw("x").s, false);
  EXPECT_TRUE(c.Closed());
  Client again(Ports()[2]);
  again.Send(10, 0, Bytes().i16(1).raw("x").s, false);
  auto r = again.Recv(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->i16(), 0);
}

TEST_F(MockTest, RoundTripTimesAndDelays) {
  Make(2);
  Client c(Ports()[0]);
  auto timed = [&](int n) {
    int64_t t0 = ravlin_clock();
    for (int i = 0; i < n; i++) c.Send(18, 0, "", false);
    std::vector<int64_t> at;
    for (int i = 0; i < n; i++) {
      EXPECT_TRUE(c.Recv(false, 10000).has_value());
      at.push_back((ravlin_clock() - t0) / 1000);
    }
    return at;
  };
  ASSERT_EQ(ravlin_mock_broker_set_rtt(mc_, 1, 100), 0);
  EXPECT_GE(timed(1)[0], 100);
  EXPECT_EQ(ravlin_mock_broker_set_rtt(mc_, 7, 100), RAVLIN_RESP_ERR_BROKER_NOT_AVAILABLE);
  // An error with 500 ms on a 100 ms broker: at least 600 ms, and the reply behind it waits.
  ASSERT_EQ(ravlin_mock_broker_push_request_error_rtts(mc_, 1, 18, 1, RAVLIN_RESP_ERR_NO_ERROR, 500), 0);
  std::vector<int64_t> at = timed(2);
  EXPECT_GE(at[0], 600);
  EXPECT_GE(at[1], 600);
  // Lowering the round-trip time releases a held reply at once: held for an
  // hour, a reply that comes at all was released.
  ASSERT_EQ(ravlin_mock_broker_set_rtt(mc_, 1, 3600 * 1000), 0);
  ravlin_mock_start_request_tracking(mc_);
  c.Send(18, 0, "", false);
  // Tracked as the mock dispatches it: its reply is queued (and held) before
  // the mock serves the next command.
  ASSERT_TRUE(WaitUntil(
      [&] {
        size_t cnt = 0;
        ravlin_mock_request_t **reqs = ravlin_mock_get_requests(mc_, &cnt);
        ravlin_mock_request_destroy_array(reqs, cnt);
        return cnt == 1;
      },
      ravlin_test::kEventWaitMs));
  ASSERT_EQ(ravlin_mock_broker_set_rtt(mc_, 1, 0), 0);
  EXPECT_TRUE(c.Recv(false).has_value());
}

TEST_F(MockTest, BrokerDownUpAndTracking) {
  Make(2);
  uint16_t port = Ports()[1];
  ravlin_mock_start_request_tracking(mc_);
  size_t cnt = 9;
  EXPECT_EQ(ravlin_mock_get_requests(mc_, &cnt), nullptr);
  EXPECT_EQ(cnt, 0u);
  {
    Client c(port);
    c.Send(3, 1, MetadataBody(1, std::vector<std::string>{}), false);
    ASSERT_TRUE(c.Recv(false));
    c.Send(10, 0, Bytes().i16(1).raw("g").s, false);
    ASSERT_TRUE(c.Recv(false));
    ASSERT_EQ(ravlin_mock_broker_set_down(mc_, 2), 0);
    EXPECT_TRUE(c.Closed());
  }
  ravlin_mock_request_t **reqs = ravlin_mock_get_requests(mc_, &cnt);
  ASSERT_EQ(cnt, 2u);
  EXPECT_EQ(ravlin_mock_request_id(reqs[0]), 2);
  EXPECT_EQ(ravlin_mock_request_api_key(reqs[0]), 3);
  EXPECT_EQ(ravlin_mock_request_api_key(reqs[1]), 10);
  EXPECT_LE(ravlin_mock_request_timestamp(reqs[0]), ravlin_mock_request_timestamp(reqs[1]));
  ravlin_mock_request_destroy_array(reqs, cnt);
  ravlin_mock_stop_request_tracking(mc_);
  ravlin_mock_start_request_tracking(mc_);
  EXPECT_EQ(ravlin_mock_get_requests(mc_, &cnt), nullptr);

  EXPECT_FALSE(Client(port).connected());
  ASSERT_EQ(ravlin_mock_broker_set_down(mc_, 2), 0); /* already down: nothing happens */
  ASSERT_EQ(ravlin_mock_broker_set_up(mc_, 2), 0);
  Client c(port);
  ASSERT_TRUE(c.connected());
  c.Send(18, 0, "", false);
  EXPECT_TRUE(c.Recv(false));
  ASSERT_EQ(ravlin_mock_broker_set_rack(mc_, -1, "rack-a"), 0);
  c.Send(3, 1, MetadataBody(1, std::vector<std::string>{}), false);
  auto r = c.Recv(false);
  ASSERT_TRUE(r);
  r->i32();
  r->i32();
  r->str();
  r->i32();
  EXPECT_EQ(r->str().value_or(""), "rack-a");
}

/* A command from the cluster's own thread (a log callback there) is refused at once. */
std::atomic<ravlin_mock_cluster_t *> g_cb_cluster{nullptr};
std::atomic<int> g_cb_result{1};
void CommandFromLogCb(const ravlin_t *, int, const char *, const char *buf) {
  ravlin_mock_cluster_t *mc = g_cb_cluster.load();
  if (mc && std::strstr(buf, "New connection from") && std::this_thread::get_id() == mc->thread_id)
    g_cb_result = ravlin_mock_broker_set_rtt(mc, -1, 1);
}

TEST_F(MockTest, CommandOnTheClusterThreadIsRefused) {
  ravlin_conf_t *conf = MakeConf({{"debug", "mock"}});
  ravlin_conf_set_log_cb(conf, CommandFromLogCb);
  char errstr[256];
  rk_ = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
  ASSERT_NE(rk_, nullptr);
  mc_ = ravlin_mock_cluster_new(rk_, 1);
  g_cb_cluster = mc_;
  Client c(Ports()[0]);
  EXPECT_TRUE(WaitUntil([] { return g_cb_result.load() != 1; }, ravlin_test::kEventWaitMs));
  EXPECT_EQ(g_cb_result.load(), RAVLIN_RESP_ERR__STATE);
  g_cb_cluster = nullptr;
}

/* ------------------------------------------------------------------------ */
/* The log append on a cluster record without its thread. */


TEST(MockLog, AppendChecksAndSequenceWindow) {
  ravlin_test::TestHandle th;
  ravlin_mock_cluster_t mc;
  mc.rk = &th.rk;
  for (int i = 1; i <= 3; i++) {
    mc.brokers.push_back(std::make_unique<ravlin_mock_broker_t>());
    mc.brokers.back()->id = i;
    mc.brokers.back()->cluster = &mc;
  }
  ravlin_mock_topic_t *t = ravlin_mock_topic_new(&mc, "t", 1, 1);
  ravlin_mock_partition_t *p = ravlin_mock_partition_find(t, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ravlin_mock_partition_find(t, 1), nullptr);
  auto append = [&](const std::string &b, const char *txn, int64_t *base = nullptr) {
    ravlin_proto_bytes_t bytes{static_cast<int32_t>(b.size()), b.data()};
    ravlin_proto_str_t tid{txn ? static_cast<int32_t>(std::strlen(txn)) : -1, txn};
    int64_t dummy;
    return ravlin_mock_partition_log_append(p, &bytes, &tid, base ? base : &dummy);
  };
  int64_t base = -1;
  EXPECT_EQ(append(Batch(5, -1, -1, -1), nullptr, &base), 0);
  EXPECT_EQ(base, 0);
  EXPECT_EQ(p->end_offset, 5);
  EXPECT_EQ(append(Batch(1, -1, -1, -1, 16), nullptr), RAVLIN_RESP_ERR__UNDERFLOW);
  EXPECT_EQ(append(Batch(1, -1, -1, -1, 200, 1), nullptr), RAVLIN_RESP_ERR_UNSUPPORTED_VERSION);
  EXPECT_EQ(append(Batch(1, -1, -1, -1, 60), nullptr), RAVLIN_RESP_ERR__UNDERFLOW);
  EXPECT_EQ(append(Batch(0, -1, -1, -1), nullptr), RAVLIN_RESP_ERR_INVALID_MSG_SIZE);
  EXPECT_EQ(append(Batch(100, -1, -1, -1, 500), nullptr), RAVLIN_RESP_ERR_INVALID_MSG_SIZE);
  EXPECT_EQ(append(Batch(100, -1, -1, -1, 500, 2, 1), nullptr), 0); /* compressed: no size check */
  EXPECT_EQ(p->msgsets.size(), 2u);
  EXPECT_EQ(p->end_offset, 105);
  // The stored copy carries its offset.
  int64_t stored;
  std::memcpy(&stored, p->msgsets[1].bytes.data(), 8);
  EXPECT_EQ(static_cast<int64_t>(be64toh(static_cast<uint64_t>(stored))), 5);
  EXPECT_EQ(ravlin_mock_msgset_find(p, 105, false), nullptr);
  EXPECT_EQ(ravlin_mock_msgset_find(p, 7, false), &p->msgsets[1]);

  // Transactional producer: 0+5, 5+3, repeat of 5 (no copy), 0 duplicate, 9 out of order, 8 appended.
  mc.pids.push_back({});
  mc.pids.back().producer_id = 1000;
  mc.pids.back().producer_epoch = 0;
  mc.pids.back().transactional_id = "tx";
  size_t before = p->msgsets.size();
  EXPECT_EQ(append(Batch(5, 1000, 0, 0), "tx"), 0);
  EXPECT_EQ(append(Batch(3, 1000, 0, 5), "tx"), 0);
  EXPECT_EQ(append(Batch(3, 1000, 0, 5), "tx"), 0);
  EXPECT_EQ(p->msgsets.size(), before + 2);
  EXPECT_EQ(append(Batch(1, 1000, 0, 0), "tx"), RAVLIN_RESP_ERR_DUPLICATE_SEQUENCE_NUMBER);
  EXPECT_EQ(append(Batch(1, 1000, 0, 9), "tx"), RAVLIN_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER);
  EXPECT_EQ(append(Batch(1, 1000, 0, 8), "tx"), 0);
  EXPECT_EQ(p->msgsets.size(), before + 3);
  EXPECT_EQ(append(Batch(1, 1000, 1, 9), "tx"), RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH);
  EXPECT_EQ(append(Batch(1, 1001, 0, 0), "tx"), RAVLIN_RESP_ERR_UNKNOWN_PRODUCER_ID);
  EXPECT_EQ(append(Batch(1, 1000, 0, 9), "other"), RAVLIN_RESP_ERR_INVALID_PRODUCER_ID_MAPPING);
  // An idempotent producer (an id, no transactional id) has its sequences
  // checked the same way; the transactional producer's id is not its own.
  mc.pids.push_back({});
  mc.pids.back().producer_id = 2000;
  mc.pids.back().producer_epoch = 0;
  EXPECT_EQ(append(Batch(1, 1000, 0, 9), nullptr), RAVLIN_RESP_ERR_INVALID_PRODUCER_ID_MAPPING);
  EXPECT_EQ(append(Batch(2, 2000, 0, 0), nullptr), 0);
  EXPECT_EQ(append(Batch(1, 2000, 0, 77), nullptr), RAVLIN_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER);
  EXPECT_EQ(append(Batch(1, 2000, 0, 2), nullptr), 0);

  // Retention by count keeps the newest batch and moves the start offsets.
  p->max_cnt = 3;
  EXPECT_EQ(append(Batch(2, -1, -1, -1), nullptr), 0);
  EXPECT_EQ(p->msgsets.size(), 3u);
  EXPECT_EQ(p->start_offset, p->msgsets.front().first_offset);
  EXPECT_EQ(p->follower_start_offset, p->start_offset);

  // Leader epochs and offsets by epoch.
  p->leader_epoch = 2;
  EXPECT_EQ(ravlin_mock_partition_leader_epoch_check(p, -1), 0);
  EXPECT_EQ(ravlin_mock_partition_leader_epoch_check(p, 2), 0);
  EXPECT_EQ(ravlin_mock_partition_leader_epoch_check(p, 3), RAVLIN_RESP_ERR_UNKNOWN_LEADER_EPOCH);
  EXPECT_EQ(ravlin_mock_partition_leader_epoch_check(p, 1), RAVLIN_RESP_ERR_FENCED_LEADER_EPOCH);
  EXPECT_EQ(ravlin_mock_partition_offset_for_leader_epoch(p, 0), p->end_offset);
  EXPECT_EQ(ravlin_mock_partition_offset_for_leader_epoch(p, 2), -1);

  // Commits: newest group first, replaced in place.
  ravlin_proto_str_t g{1, "g"}, md{-1, "meta"}, nomd{-1, nullptr};
  ravlin_mock_commit_offset(p, &g, 5, &md);
  ravlin_mock_commit_offset(p, &g, 6, &nomd);
  ASSERT_EQ(p->committed_offsets.size(), 1u);
  EXPECT_EQ(ravlin_mock_committed_offset_find(p, &g)->offset, 6);
  EXPECT_FALSE(ravlin_mock_committed_offset_find(p, &g)->metadata.has_value());
  ravlin_proto_str_t null_group{-1, nullptr};
  EXPECT_EQ(ravlin_mock_committed_offset_find(p, &null_group), nullptr);

  // Producer id checks.
  ravlin_proto_str_t tx{2, "tx"}, empty{0, ""};
  EXPECT_EQ(ravlin_mock_pid_check(&mc, &tx, 1000, 0), 0);
  EXPECT_EQ(ravlin_mock_pid_check(&mc, &tx, 1000, 3), RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH);
  EXPECT_EQ(ravlin_mock_pid_check(&mc, &empty, 1000, 0), RAVLIN_RESP_ERR_INVALID_PRODUCER_ID_MAPPING);
  EXPECT_EQ(ravlin_mock_pid_check(&mc, nullptr, 1000, 0), RAVLIN_RESP_ERR_INVALID_PRODUCER_ID_MAPPING);
  EXPECT_EQ(ravlin_mock_pid_check(&mc, &tx, 5, 0), RAVLIN_RESP_ERR_UNKNOWN_PRODUCER_ID);
}

}  // namespace
