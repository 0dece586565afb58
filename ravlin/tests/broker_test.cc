// Broker layer tables: bootstrap parsing and names, version look-up, legacy
// features, usable-broker weights, request header bytes, time-outs, back-off
// bounds and the output queue's priority insertion.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_buf.h"
#include "broker/ravlin_transport.h"
#include "proto/ravlin_request.h"
#include "ravlin_test_util.h"

using ravlin_test::LogCapture;
using ravlin_test::TestBroker;
using ravlin_test::TestHandle;

namespace {

struct ParsedEntry {
  int proto;
  std::string host;
  uint16_t port;
};

/* Parses a whole list the way the registry does; the error line, if any, is logged. */
std::vector<ParsedEntry> ParseList(ravlin_t *rk, const char *list, int *endp = nullptr) {
  std::string copy(list);
  char *s = copy.data();
  std::vector<ParsedEntry> out;
  int proto, r;
  const char *host;
  uint16_t port;
  while ((r = ravlin_broker_name_parse(rk, &s, &proto, &host, &port)) == 0) out.push_back({proto, host, port});
  if (endp) *endp = r;
  return out;
}

}  // namespace

TEST(BrokerNames, BootstrapListsParseIntoHostsPortsAndNames) {
  struct Case {
    const char *secproto;
    const char *list;
    std::vector<std::string> names; /* ravlin_mk_brokername of each entry */
    const char *error;               /* expected parse-error text, or nullptr */
  } cases[] = {
      {"ssl", "SSL://host1:9093,host2", {"ssl://host1:9093/bootstrap", "ssl://host2:9092/bootstrap"}, nullptr},
      {"plaintext", "a:1, ,,b:2  c", {"a:1/bootstrap", "b:2/bootstrap", "c:9092/bootstrap"}, nullptr},
      {"plaintext", "[::1]:9093,::1", {"[::1]:9093/bootstrap", "::1:9092/bootstrap"}, nullptr},
      {"plaintext", ":9092,h:1/ignored/path", {"localhost:9092/bootstrap", "h:1/bootstrap"}, nullptr},
      {"ssl", "ok:1,sasl_ssl://h:1,never:2", {"ssl://ok:1/bootstrap"},
       "Broker name \"sasl_ssl://h:1,never:2\" parse error: protocol \"SASL_SSL\" does not match security.protocol "
       "setting \"ssl\""},
      {"plaintext", "foo://h:1", {}, "Broker name \"foo://h:1\" parse error: unsupported protocol \"FOO\""},
      {"plaintext", "://h:1", {}, "Broker name \"://h:1\" parse error: empty protocol name"},
      {"plaintext", "h:99999,x:1", {}, "Broker name \"h:99999,x:1\" parse error: invalid port \"99999\""},
      {"plaintext", "h:0", {}, "parse error: invalid port \"0\""},
      {"plaintext", "h:12ab", {}, "parse error: invalid port \"12ab\""},
      {"plaintext", "h:", {}, "parse error: invalid port \"\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    TestHandle th({{"security.protocol", c.secproto}});
    LogCapture::Get().Clear();
    auto entries = ParseList(&th.rk, c.list);
    std::vector<std::string> names;
    for (const auto &e : entries) {
      char nodename[300], name[256];
      std::snprintf(nodename, sizeof nodename, "%s:%hu", e.host.c_str(), e.port);
      ravlin_mk_brokername(name, sizeof name, e.proto, nodename, -1, RAVLIN_CONFIGURED);
      names.push_back(name);
    }
    EXPECT_EQ(names, c.names);
    if (c.error)
      EXPECT_TRUE(LogCapture::Get().Has(c.error)) << LogCapture::Get().Dump();
    else
      EXPECT_FALSE(LogCapture::Get().Has("parse error")) << LogCapture::Get().Dump();
  }
}

TEST(BrokerNames, NameFormatsBySource) {
  char name[256];
  ravlin_mk_brokername(name, sizeof name, RAVLIN_PROTO_SASL_SSL, "h:1", 3, RAVLIN_LEARNED);
  EXPECT_STREQ(name, "sasl_ssl://h:1/3");
  ravlin_mk_brokername(name, sizeof name, RAVLIN_PROTO_SSL, "GroupCoordinator", -1, RAVLIN_LOGICAL);
  EXPECT_STREQ(name, "GroupCoordinator");
  ravlin_mk_brokername(name, sizeof name, RAVLIN_PROTO_PLAINTEXT, ":0", -1, RAVLIN_INTERNAL);
  EXPECT_STREQ(name, ":0/internal");
}

TEST(BrokerVersions, SupportedVersionLookup) {
  TestHandle th;
  TestBroker tb(&th.rk);
  ravlin_ApiVersion_t apis[] = {{RAVLINP_Produce, 3, 7}, {RAVLINP_Metadata, 10, 12}, {RAVLINP_ApiVersion, 0, 4}};
  ravlin_ApiVersion_t *copy;
  size_t cnt;
  ravlin_ApiVersions_copy(apis, 3, &copy, &cnt);
  {
    std::lock_guard lk(tb.rkb->lock);
    ravlin_broker_set_api_versions(tb.rkb, copy, cnt);
  }
  struct Case {
    int16_t key, minver, maxver, want;
  } cases[] = {
      {RAVLINP_Produce, 0, 9, 7},  {RAVLINP_Produce, 0, 5, 5},   {RAVLINP_Produce, 0, 2, -1},
      {RAVLINP_Produce, 8, 9, -1}, {RAVLINP_Metadata, 0, 9, -1}, {RAVLINP_Metadata, 0, 12, 12},
      {RAVLINP_Fetch, 0, 16, -1},  {RAVLINP_ApiVersion, 0, 3, 3},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ravlin_broker_ApiVersion_supported(tb.rkb, c.key, c.minver, c.maxver, nullptr), c.want)
        << c.key << " " << c.minver << ".." << c.maxver;
}

TEST(BrokerFeatures, FeaturesFollowTheBrokersVersions) {
  struct Case {
    std::vector<ravlin_ApiVersion_t> apis;
    int want;
  } cases[] = {
      {{{RAVLINP_Produce, 0, 9}, {RAVLINP_Fetch, 0, 13}},
       RAVLIN_FEATURE_MSGVER1 | RAVLIN_FEATURE_MSGVER2 | RAVLIN_FEATURE_THROTTLETIME | RAVLIN_FEATURE_ZSTD},
      // A Kafka 4 broker: Produce still advertised from 0, Fetch only from 4.
      {{{RAVLINP_Produce, 0, 13}, {RAVLINP_Fetch, 4, 18}}, RAVLIN_FEATURE_MSGVER2 | RAVLIN_FEATURE_ZSTD},
      {{{RAVLINP_SaslHandshake, 0, 0}}, RAVLIN_FEATURE_SASL_HANDSHAKE},
      {{{RAVLINP_SaslHandshake, 0, 1}, {RAVLINP_SaslAuthenticate, 0, 2}},
       RAVLIN_FEATURE_SASL_HANDSHAKE | RAVLIN_FEATURE_SASL_AUTH_REQ},
      {{}, 0},
  };
  for (const auto &c : cases) {
    std::vector<ravlin_ApiVersion_t> sorted = c.apis;
    if (!sorted.empty())
      std::qsort(sorted.data(), sorted.size(), sizeof(ravlin_ApiVersion_t), ravlin_ApiVersion_key_cmp);
    EXPECT_EQ(ravlin_features_check(nullptr, sorted.data(), sorted.size()), c.want)
        << ravlin_features2str(ravlin_features_check(nullptr, sorted.data(), sorted.size()));
  }
}

TEST(BrokerFeatures, LegacyTablesOfBrokerVersionFallback) {
  struct Case {
    const char *version;
    int has_table;
    int features;
  } cases[] = {
      {"0.8.2", 1, RAVLIN_FEATURE_BROKER_GROUP_COORD | RAVLIN_FEATURE_LZ4},
      {"0.9.0", 1,
       RAVLIN_FEATURE_BROKER_GROUP_COORD | RAVLIN_FEATURE_LZ4 | RAVLIN_FEATURE_BROKER_BALANCED_CONSUMER |
           RAVLIN_FEATURE_THROTTLETIME | RAVLIN_FEATURE_SASL_GSSAPI},
      {"0.9.0.1", 1,
       RAVLIN_FEATURE_BROKER_GROUP_COORD | RAVLIN_FEATURE_LZ4 | RAVLIN_FEATURE_BROKER_BALANCED_CONSUMER |
           RAVLIN_FEATURE_THROTTLETIME | RAVLIN_FEATURE_SASL_GSSAPI},
      {"0.7.1", 0, 0},
      {"0.10.0", 1, RAVLIN_FEATURE_APIVERSION},
      {"2.8.0", 1, RAVLIN_FEATURE_APIVERSION},
  };
  for (const auto &c : cases) {
    ravlin_ApiVersion_t *apis;
    size_t cnt;
    ASSERT_EQ(ravlin_get_legacy_ApiVersions(c.version, &apis, &cnt, nullptr), c.has_table) << c.version;
    ravlin_ApiVersion_t *sorted = nullptr;
    size_t sorted_cnt = 0;
    if (apis) ravlin_ApiVersions_copy(apis, cnt, &sorted, &sorted_cnt);
    EXPECT_EQ(ravlin_features_check(nullptr, sorted, sorted_cnt), c.features) << c.version;
    std::free(sorted);
  }
  EXPECT_TRUE(ravlin_ApiVersion_is_queryable("0.10.0"));
  EXPECT_FALSE(ravlin_ApiVersion_is_queryable("0.9.0"));
  EXPECT_STREQ(ravlin_features2str(RAVLIN_FEATURE_MSGVER2 | RAVLIN_FEATURE_APIVERSION), "ApiVersion,MsgVer2");
}

TEST(BrokerSelection, UsableBrokerWeights) {
  TestHandle th;
  int64_t now = ravlin_clock();
  TestBroker recent(&th.rk, RAVLIN_CONFIGURED, -1, "recent:1");
  TestBroker idle(&th.rk, RAVLIN_CONFIGURED, -1, "idle:1");
  TestBroker down(&th.rk, RAVLIN_LEARNED, 7, "down:1");
  recent.rkb->state = idle.rkb->state = RAVLIN_BROKER_STATE_UP;
  recent.rkb->ts_send = now - 1000 * 1000;         /* used a second ago: 10 + 1 + 1599 */
  idle.rkb->ts_send = now - 3600LL * 1000 * 1000;  /* idle for an hour: 10 + 1 + 199 */
  down.rkb->state = RAVLIN_BROKER_STATE_DOWN;
  ravlin_broker_t *list[] = {idle.rkb, recent.rkb, down.rkb};
  for (ravlin_broker_t *b : list) {
    b->list_next = th.rk.brokers;
    th.rk.brokers = b;
  }
  for (int i = 0; i < 20; i++) {
    ravlin_broker_t *rkb = ravlin_broker_any_usable(&th.rk, 0, true, 0, "test");
    ASSERT_EQ(rkb, recent.rkb);
    ravlin_broker_destroy(rkb);
  }
  // A learned broker (node id known) beats every bootstrap broker; a
  // missing feature excludes it.
  down.rkb->state = RAVLIN_BROKER_STATE_UP;
  down.rkb->ts_send = now - 3600LL * 1000 * 1000;
  ravlin_broker_t *rkb = ravlin_broker_any_usable(&th.rk, 0, true, 0, "test");
  EXPECT_EQ(rkb, down.rkb);
  ravlin_broker_destroy(rkb);
  recent.rkb->features = RAVLIN_FEATURE_MSGVER2;
  rkb = ravlin_broker_any_usable(&th.rk, 0, true, RAVLIN_FEATURE_MSGVER2, "test");
  EXPECT_EQ(rkb, recent.rkb);
  ravlin_broker_destroy(rkb);
  // A blocking request in flight costs the idle bonus.
  down.rkb->blocking_cnt = 1;
  down.rkb->nodeid = -1;
  rkb = ravlin_broker_any_usable(&th.rk, 0, true, 0, "test");
  EXPECT_EQ(rkb, recent.rkb);
  ravlin_broker_destroy(rkb);
  th.rk.brokers = nullptr;
}

TEST(RequestBuffer, HeaderBytes) {
  struct Case {
    const char *client_id; /* nullptr: no client id */
    int16_t version;
    std::string body;      /* expected bytes after the header */
  } cases[] = {
      // v3: flexible header (tag byte), compact software name and version, body tags.
      {"cid", 3, std::string("\x00\x04sw1\x04" "1.0\x00", 10)},
      // v2: not flexible, empty body.
      {"cid", 2, std::string()},
      {nullptr, 0, std::string()},
  };
  for (const auto &c : cases) {
    TestHandle th({{"client.software.name", "sw1"}, {"client.software.version", "1.0"}});
    ravlin_proto_str_destroy(th.rk.client_id);
    th.rk.client_id = ravlin_proto_str_new(c.client_id, -1);
    TestBroker tb(&th.rk);
    ravlin_ApiVersionRequest(tb.rkb, c.version, ravlin_replyq_t{}, nullptr, nullptr);
    ASSERT_EQ(ravlin_bufq_cnt(&tb.rkb->outbufs), 1);
    ravlin_buf_t *rkbuf = tb.rkb->outbufs.first;
    EXPECT_EQ(rkbuf->prio, RAVLIN_PRIO_FLASH);
    EXPECT_EQ(rkbuf->max_retries, 0);
    std::string bytes(kes_buf_len(&rkbuf->buf), '\0');
    kes_slice_t s;
    kes_slice_init_full(&s, &rkbuf->buf);
    kes_slice_read(&s, bytes.data(), bytes.size());
    std::string hdr("\x00\x00\x00\x00\x00\x12\x00", 7);
    hdr += static_cast<char>(c.version);
    hdr += std::string("\x00\x00\x00\x00", 4);
    hdr += c.client_id ? std::string("\x00\x03", 2) + c.client_id : std::string("\xff\xff", 2);
    std::string want = hdr + c.body;
    uint32_t size = htobe32(static_cast<uint32_t>(want.size() - 4));
    std::memcpy(want.data(), &size, 4);
    EXPECT_EQ(bytes, want) << "v" << c.version;
  }
}

TEST(RequestBuffer, FlexibleEmptyBodyEndsInTwoTagBytes) {
  TestHandle th;
  TestBroker tb(&th.rk);
  ravlin_buf_t *rkbuf = ravlin_buf_new_flexver_request(tb.rkb, 60, 1, 0, true);
  ravlin_buf_upgrade_flexver_request(rkbuf); /* already flexible: adds nothing */
  ravlin_buf_finalize(&th.rk, rkbuf);
  size_t len = kes_buf_len(&rkbuf->buf);
  ASSERT_EQ(len, 14u + std::strlen(th.rk.conf.client_id) + 2);
  char tail[2];
  kes_slice_t s;
  kes_slice_init(&s, &rkbuf->buf, len - 2, 2);
  kes_slice_read(&s, tail, 2);
  EXPECT_EQ(std::string(tail, 2), std::string("\x00\x00", 2));
  ravlin_buf_destroy(rkbuf);
}

TEST(RequestBuffer, AttemptTimeouts) {
  TestHandle th({{"socket.timeout.ms", "60000"}});
  int64_t now = 1000LL * 1000 * 1000;
  struct Case {
    int rel_ms;
    int64_t abs_from_now_ms;
    bool force;
    int64_t want_from_now_ms;
  } cases[] = {
      {0, 10000, false, 10000}, {0, 120000, false, 60000}, {0, 120000, true, 120000}, {5000, 120000, false, 5000},
  };
  for (const auto &c : cases) {
    ravlin_buf_t *rkbuf = ravlin_buf_new(0, 0);
    rkbuf->rel_timeout = c.rel_ms;
    rkbuf->abs_timeout = now + c.abs_from_now_ms * 1000;
    rkbuf->force_timeout = c.force;
    ravlin_buf_calc_timeout(&th.rk, rkbuf, now);
    EXPECT_EQ(rkbuf->ts_timeout - now, c.want_from_now_ms * 1000);
    ravlin_buf_destroy(rkbuf);
  }
}

TEST(RequestBuffer, RetryCountsOnlySentAttempts) {
  TestHandle th;
  TestBroker tb(&th.rk);
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(tb.rkb, RAVLINP_Metadata, 1, 0);
  rkbuf->max_retries = 1;
  rkbuf->retries = 1;
  EXPECT_EQ(ravlin_buf_retry(tb.rkb, rkbuf), 1); /* never sent: free retry */
  EXPECT_EQ(rkbuf->retries, 1);
  ravlin_bufq_deq(&tb.rkb->retrybufs, rkbuf);
  ravlin_buf_destroy(rkbuf); /* the retry's reference */
  rkbuf->flags |= RAVLIN_OP_F_SENT;
  EXPECT_EQ(ravlin_buf_retry(tb.rkb, rkbuf), 0); /* sent: the limit applies */
  ravlin_buf_destroy(rkbuf);
}

TEST(RequestBuffer, RetryBackoffBounds) {
  TestHandle th({{"retry.backoff.ms", "100"}, {"retry.backoff.max.ms", "1000"}});
  TestBroker tb(&th.rk);
  const int64_t base[] = {100, 100, 200, 400, 800};
  for (int retries = 0; retries < 40; retries++) {
    ravlin_buf_t *rkbuf = ravlin_buf_new_request(tb.rkb, RAVLINP_Metadata, 1, 0);
    rkbuf->retries = retries;
    int64_t before = ravlin_clock();
    ravlin_broker_buf_retry(tb.rkb, rkbuf);
    int64_t after = ravlin_clock();
    int64_t lo = (retries < 5 ? base[retries] * 80 / 100 : 800) * 1000;
    int64_t hi = (retries < 5 ? std::min<int64_t>(base[retries] * 120 / 100, 1000) : 1000) * 1000;
    // The retry's clock was read between before and after.
    EXPECT_GE(rkbuf->ts_retry - before, lo) << "retry " << retries;
    EXPECT_LE(rkbuf->ts_retry - after, hi) << "retry " << retries;
    EXPECT_EQ(rkbuf->ts_timeout, rkbuf->ts_retry + 5 * 1000 * 1000);
    ravlin_bufq_deq(&tb.rkb->retrybufs, rkbuf);
    ravlin_buf_destroy(rkbuf);
  }
}

TEST(RequestBuffer, PriorityInsertionBehindPartlyWrittenRequest) {
  TestHandle th;
  TestBroker tb(&th.rk);
  auto make = [&](int prio) {
    ravlin_buf_t *rkbuf = ravlin_buf_new_request(tb.rkb, RAVLINP_Metadata, 1, 0);
    rkbuf->prio = prio;
    ravlin_buf_finalize(&th.rk, rkbuf);
    return rkbuf;
  };
  ravlin_buf_t *partial = make(0);
  ravlin_broker_buf_enq0(tb.rkb, partial);
  partial->corrid = 7; /* begun on this connection */
  kes_slice_read(&partial->reader, nullptr, 3);
  ravlin_buf_t *normal = make(0);
  ravlin_broker_buf_enq0(tb.rkb, normal);
  ravlin_buf_t *flash = make(RAVLIN_PRIO_FLASH);
  ravlin_broker_buf_enq0(tb.rkb, flash);
  ravlin_buf_t *flash2 = make(RAVLIN_PRIO_FLASH);
  ravlin_broker_buf_enq0(tb.rkb, flash2);
  ravlin_buf_t *medium = make(2);
  ravlin_broker_buf_enq0(tb.rkb, medium);

  std::vector<ravlin_buf_t *> order;
  for (ravlin_buf_t *b = tb.rkb->outbufs.first; b; b = b->link_next) order.push_back(b);
  EXPECT_EQ(order, (std::vector<ravlin_buf_t *>{partial, flash, flash2, medium, normal}));
}

TEST(RequestBuffer, ConnectionResetDropsSetupRequestsAndRewindsTheRest) {
  TestHandle th;
  TestBroker tb(&th.rk);
  int destroyed = 0;
  auto cb = [](ravlin_t *, ravlin_broker_t *, ravlin_resp_err_t err, ravlin_buf_t *, ravlin_buf_t *, void *opaque) {
    if (err == RAVLIN_RESP_ERR__DESTROY) ++*static_cast<int *>(opaque);
  };
  ravlin_buf_t *keep = nullptr;
  for (int16_t key : {RAVLINP_ApiVersion, RAVLINP_SaslHandshake, RAVLINP_Metadata}) {
    ravlin_buf_t *rkbuf = ravlin_buf_new_request(tb.rkb, key, 1, 0);
    ravlin_buf_finalize(&th.rk, rkbuf);
    rkbuf->resp_cb = cb;
    rkbuf->opaque = &destroyed;
    rkbuf->corrid = 5;
    kes_slice_read(&rkbuf->reader, nullptr, 2);
    ravlin_bufq_enq(&tb.rkb->outbufs, rkbuf);
    keep = rkbuf;
  }
  ravlin_bufq_connection_reset(tb.rkb, &tb.rkb->outbufs);
  EXPECT_EQ(destroyed, 2);
  ASSERT_EQ(ravlin_bufq_cnt(&tb.rkb->outbufs), 1);
  EXPECT_EQ(tb.rkb->outbufs.first, keep);
  EXPECT_EQ(keep->corrid, 0);
  EXPECT_EQ(kes_slice_offset(&keep->reader), 0u);
}

TEST(BrokerBackoff, ReconnectBackoffDoublesWithinBounds) {
  TestHandle th({{"reconnect.backoff.ms", "100"}, {"reconnect.backoff.max.ms", "10000"}});
  TestBroker tb(&th.rk);
  // An attempt advances the back-off when it starts and again when it fails
  // on the last address: the waits between attempts.
  struct Range {
    int64_t lo_ms, hi_ms;
  } waits[] = {{150, 300}, {600, 1200}, {2400, 4800}, {7500, 10000}};
  int64_t now = ravlin_clock();
  ravlin_broker_update_reconnect_backoff(tb.rkb, now); /* first attempt starts */
  for (const auto &w : waits) {
    ravlin_broker_update_reconnect_backoff(tb.rkb, now); /* it fails */
    int64_t wait_ms = (tb.rkb->ts_reconnect - now) / 1000;
    EXPECT_GE(wait_ms, w.lo_ms);
    EXPECT_LE(wait_ms, w.hi_ms);
    now = tb.rkb->ts_reconnect;
    ravlin_broker_update_reconnect_backoff(tb.rkb, now); /* the next attempt starts */
  }
  // After a quiet time beyond reconnect.backoff.max.ms it starts over.
  now = tb.rkb->ts_reconnect + 11LL * 1000 * 1000; /* more than 10 s past the last scheduled attempt */
  ravlin_broker_update_reconnect_backoff(tb.rkb, now);
  int64_t wait_ms = (tb.rkb->ts_reconnect - now) / 1000;
  EXPECT_GE(wait_ms, 75);
  EXPECT_LE(wait_ms, 150);
}

TEST(BrokerState, AllBrokersDownIsReportedOnce) {
  TestHandle th;
  TestBroker a(&th.rk, RAVLIN_CONFIGURED, -1, "a:1");
  TestBroker b(&th.rk, RAVLIN_CONFIGURED, -1, "b:1");
  th.rk.broker_cnt = 2;
  LogCapture::Get().Clear();
  auto set = [](ravlin_broker_t *rkb, int state) {
    std::lock_guard lk(rkb->lock);
    ravlin_broker_set_state(rkb, state);
  };
  set(a.rkb, RAVLIN_BROKER_STATE_UP);
  set(b.rkb, RAVLIN_BROKER_STATE_UP);
  EXPECT_EQ(th.rk.broker_up_cnt.load(), 2);
  set(a.rkb, RAVLIN_BROKER_STATE_DOWN);
  EXPECT_EQ(LogCapture::Get().Count("brokers are down"), 0);
  set(b.rkb, RAVLIN_BROKER_STATE_DOWN);
  set(b.rkb, RAVLIN_BROKER_STATE_TRY_CONNECT);
  set(b.rkb, RAVLIN_BROKER_STATE_DOWN);
  EXPECT_EQ(LogCapture::Get().Count("2/2 brokers are down"), 1) << LogCapture::Get().Dump();
  set(a.rkb, RAVLIN_BROKER_STATE_UP);
  set(a.rkb, RAVLIN_BROKER_STATE_DOWN);
  EXPECT_EQ(LogCapture::Get().Count("2/2 brokers are down"), 2);
  EXPECT_EQ(th.rk.broker_up_cnt.load(), 0);
  EXPECT_EQ(th.rk.broker_down_cnt.load(), 2);
}

TEST(RequestTransmission, CorrelationIdsWrapPastZeroAndInFlightIsLimited) {
  TestHandle th;
  TestBroker tb(&th.rk);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  char errstr[128];
  tb.rkb->transport = ravlin_transport_new(tb.rkb, fds[0], errstr, sizeof errstr);
  ASSERT_NE(tb.rkb->transport, nullptr);
  tb.rkb->transport->sndbuf_size = 1 << 16;
  tb.rkb->state = RAVLIN_BROKER_STATE_UP;
  tb.rkb->max_inflight = 5;
  tb.rkb->corrid = INT32_MAX - 1;
  ravlin_ApiVersion_t apis[] = {{RAVLINP_Metadata, 0, 12}};
  ravlin_ApiVersion_t *copy;
  size_t cnt;
  ravlin_ApiVersions_copy(apis, 1, &copy, &cnt);
  ravlin_broker_set_api_versions(tb.rkb, copy, cnt);
  for (int i = 0; i < 6; i++) {
    ravlin_buf_t *rkbuf = ravlin_buf_new_request(tb.rkb, RAVLINP_Metadata, 1, 0);
    ravlin_buf_ApiVersion_set(rkbuf, 4, 0);
    ravlin_broker_buf_enq1(tb.rkb, rkbuf, nullptr, nullptr);
  }
  EXPECT_EQ(ravlin_send(tb.rkb), 5);
  EXPECT_EQ(ravlin_bufq_cnt(&tb.rkb->waitresps), 5);
  EXPECT_EQ(ravlin_bufq_cnt(&tb.rkb->outbufs), 1) << "the sixth waits for the in-flight limit";
  std::vector<int32_t> corrids;
  for (ravlin_buf_t *b = tb.rkb->waitresps.first; b; b = b->link_next) corrids.push_back(b->corrid);
  EXPECT_EQ(corrids, (std::vector<int32_t>{INT32_MAX, 1, 2, 3, 4}));
  // A version the broker does not support fails the request, not the connection.
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(tb.rkb, RAVLINP_Metadata, 1, 0);
  ravlin_buf_ApiVersion_set(rkbuf, 13, 0);
  ravlin_resp_err_t got = RAVLIN_RESP_ERR_NO_ERROR;
  ravlin_broker_buf_enq1(tb.rkb, rkbuf, [](ravlin_t *, ravlin_broker_t *, ravlin_resp_err_t err, ravlin_buf_t *,
                                           ravlin_buf_t *, void *opaque) { *static_cast<ravlin_resp_err_t *>(opaque) = err; },
                         &got);
  tb.rkb->max_inflight = 10;
  EXPECT_EQ(ravlin_send(tb.rkb), 1);
  EXPECT_EQ(got, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
  ravlin_broker_fail(tb.rkb, RAVLIN_LOG_DEBUG, RAVLIN_RESP_ERR__DESTROY, "done");
  close(fds[1]);
}
