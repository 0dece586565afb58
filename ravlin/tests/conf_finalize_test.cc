// Finalisation: the cross-property rules with their exact texts, derived
// defaults, the software identity, and the warnings logged after creation.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/ravlin_conf.h"

namespace {

using Settings = std::vector<std::pair<const char *, const char *>>;

ravlin_conf_t *Make(const Settings &settings) {
  ravlin_conf_t *conf = ravlin_conf_new();
  char err[256];
  for (const auto &[k, v] : settings)
    EXPECT_EQ(ravlin_conf_set(conf, k, v, err, sizeof(err)), RAVLIN_CONF_OK) << k << ": " << err;
  return conf;
}

TEST(ConfFinalize, Errors) {
  struct Case {
    ravlin_type_t type;
    Settings settings;
    const char *err;
  } cases[] = {
      {RAVLIN_PRODUCER, {{"ssl.keystore.location", "/ks.p12"}},
       "`ssl.keystore.password` is mandatory when `ssl.keystore.location` is set"},
      {RAVLIN_PRODUCER,
       {{"sasl.mechanism", "OAUTHBEARER"}, {"enable.sasl.oauthbearer.unsecure.jwt", "true"},
        {"sasl.oauthbearer.method", "oidc"}},
       "`enable.sasl.oauthbearer.unsecure.jwt` and `sasl.oauthbearer.method=oidc` are mutually "
       "exclusive"},
      {RAVLIN_PRODUCER, {{"sasl.mechanism", "OAUTHBEARER"}, {"sasl.oauthbearer.method", "oidc"}},
       "`sasl.oauthbearer.client.id` is mandatory when `sasl.oauthbearer.method=oidc` is set"},
      {RAVLIN_PRODUCER,
       {{"sasl.mechanism", "OAUTHBEARER"}, {"sasl.oauthbearer.method", "oidc"},
        {"sasl.oauthbearer.client.id", "id"}},
       "`sasl.oauthbearer.client.secret` is mandatory when `sasl.oauthbearer.method=oidc` is set"},
      {RAVLIN_PRODUCER,
       {{"sasl.mechanism", "OAUTHBEARER"}, {"sasl.oauthbearer.method", "oidc"},
        {"sasl.oauthbearer.client.id", "id"}, {"sasl.oauthbearer.client.secret", "s"}},
       "`sasl.oauthbearer.token.endpoint.url` is mandatory when `sasl.oauthbearer.method=oidc` is "
       "set"},
      {RAVLIN_CONSUMER, {{"fetch.max.bytes", "1000"}},
       "`fetch.max.bytes` must be >= `message.max.bytes`"},
      {RAVLIN_CONSUMER, {{"receive.message.max.bytes", "52429000"}},
       "`receive.message.max.bytes` must be >= `fetch.max.bytes` + 512"},
      {RAVLIN_CONSUMER, {{"max.poll.interval.ms", "1000"}},
       "`max.poll.interval.ms`must be >= `session.timeout.ms`"},
      {RAVLIN_PRODUCER, {{"transactional.id", "tx"}, {"enable.idempotence", "false"}},
       "`transactional.id` requires `enable.idempotence=true`"},
      {RAVLIN_PRODUCER, {{"transactional.id", "tx"}, {"socket.timeout.ms", "60101"}},
       "`socket.timeout.ms` must be set <= `transaction.timeout.ms` + 100"},
      {RAVLIN_PRODUCER, {{"enable.idempotence", "true"}, {"max.in.flight", "6"}},
       "`max.in.flight` must be set <= 5 when `enable.idempotence` is true"},
      {RAVLIN_PRODUCER, {{"enable.idempotence", "true"}, {"retries", "0"}},
       "`retries` must be set >= 1 when `enable.idempotence` is true"},
      {RAVLIN_PRODUCER,
       {{"enable.idempotence", "true"}, {"queue.buffering.backpressure.threshold", "2"}},
       "`queue.buffering.backpressure.threshold` must be set to 1 when `enable.idempotence` is "
       "true"},
      {RAVLIN_PRODUCER, {{"enable.gapless.guarantee", "true"}},
       "`enable.gapless.guarantee` requires `enable.idempotence` to be enabled"},
      {RAVLIN_PRODUCER, {{"reconnect.backoff.ms", "20000"}},
       "`reconnect.backoff.max.ms` must be >= `reconnect.max.ms`"},
      {RAVLIN_PRODUCER, {{"message.timeout.ms", "3"}, {"linger.ms", "5"}},
       "`message.timeout.ms` must be greater than `linger.ms`"},
      {RAVLIN_PRODUCER, {{"enable.idempotence", "true"}, {"acks", "1"}},
       "`acks` must be set to `all` when `enable.idempotence` is true"},
      {RAVLIN_PRODUCER, {{"enable.idempotence", "true"}, {"queuing.strategy", "lifo"}},
       "`queuing.strategy` must be set to `fifo` when `enable.idempotence` is true"},
      {RAVLIN_PRODUCER, {{"transactional.id", "tx"}, {"message.timeout.ms", "60001"}},
       "`message.timeout.ms` must be set <= `transaction.timeout.ms`"},
  };
  for (const auto &c : cases) {
    ravlin_conf_t *conf = Make(c.settings);
    const char *err = ravlin_conf_finalize(c.type, conf);
    EXPECT_STREQ(err ? err : "(none)", c.err) << c.settings[0].first;
    ravlin_conf_destroy(conf);
  }
}

TEST(ConfFinalize, MandatoryCallbacks) {
  ravlin_conf_t *conf = ravlin_conf_new();
  conf->socket_cb = nullptr;
  EXPECT_STREQ(ravlin_conf_finalize(RAVLIN_PRODUCER, conf),
               "Mandatory config property `socket_cb` not set");
  conf->socket_cb = reinterpret_cast<void *>(ravlin_socket_cb_linux);
  conf->open_cb = nullptr;
  EXPECT_STREQ(ravlin_conf_finalize(RAVLIN_PRODUCER, conf),
               "Mandatory config property `open_cb` not set");
  ravlin_conf_destroy(conf);
}

TEST(ConfFinalize, ConsumerFetchSizes) {
  ravlin_conf_t *conf = Make({{"queued.max.messages.kbytes", "1"}});
  ASSERT_EQ(ravlin_conf_finalize(RAVLIN_CONSUMER, conf), nullptr);
  EXPECT_EQ(conf->fetch_max_bytes, 1000000);
  EXPECT_EQ(conf->receive_message_max_bytes, 100000000);
  EXPECT_EQ(conf->enable_idempotence, 0);
  EXPECT_EQ(conf->allow_auto_create_topics, 0);
  ravlin_conf_destroy(conf);

  conf = Make({{"fetch.max.bytes", "100000000"}});
  ASSERT_EQ(ravlin_conf_finalize(RAVLIN_CONSUMER, conf), nullptr);
  EXPECT_EQ(conf->receive_message_max_bytes, 100000512);
  ravlin_conf_destroy(conf);
}

TEST(ConfFinalize, TransactionalProducer) {
  ravlin_conf_t *conf = Make({{"transactional.id", "tx"}, {"acks", "all"}});
  ASSERT_EQ(ravlin_conf_finalize(RAVLIN_PRODUCER, conf), nullptr);
  EXPECT_EQ(conf->socket_timeout_ms, 59900);
  EXPECT_EQ(conf->enable_idempotence, 1);
  EXPECT_EQ(conf->max_in_flight_requests_per_connection, 5);
  EXPECT_EQ(conf->topic_conf->message_timeout_ms, 60000);
  EXPECT_EQ(conf->allow_auto_create_topics, 1);
  ravlin_conf_destroy(conf);

  conf = Make({{"transactional.id", "tx"}, {"transaction.timeout.ms", "1000"}});
  ASSERT_EQ(ravlin_conf_finalize(RAVLIN_PRODUCER, conf), nullptr);
  EXPECT_EQ(conf->socket_timeout_ms, 900);
  ravlin_conf_destroy(conf);
}

TEST(ConfFinalize, LingerBelowMessageTimeout) {
  ravlin_conf_t *conf = Make({{"message.timeout.ms", "3"}});
  ASSERT_EQ(ravlin_conf_finalize(RAVLIN_PRODUCER, conf), nullptr);
  EXPECT_DOUBLE_EQ(conf->queue_buffering_max_ms, 2.9);
  EXPECT_EQ(conf->buffering_max_us, 2900);
  ravlin_conf_destroy(conf);
}

TEST(ConfFinalize, DerivedDefaults) {
  ravlin_conf_t *conf = Make({{"bootstrap.servers", "kafka.servicebus.AZURE.example:9093"},
                              {"topic.metadata.refresh.interval.ms", "1000"},
                              {"reconnect.backoff.ms", "10"},
                              {"retry.backoff.ms", "250"}});
  ASSERT_EQ(ravlin_conf_finalize(RAVLIN_PRODUCER, conf), nullptr);
  EXPECT_EQ(conf->connections_max_idle_ms, 230000);
  EXPECT_EQ(conf->metadata_max_age_ms, 3000);
  EXPECT_EQ(conf->sparse_connect_intvl, 11);
  EXPECT_EQ(conf->topic_metadata_refresh_fast_interval_ms, 250);
  EXPECT_EQ(conf->sticky_partitioning_linger_ms, 10);
  EXPECT_STREQ(conf->client_software_version, "2.8.0");
  ravlin_conf_destroy(conf);

  conf = Make({{"reconnect.backoff.ms", "3000"}});
  ASSERT_EQ(ravlin_conf_finalize(RAVLIN_PRODUCER, conf), nullptr);
  EXPECT_EQ(conf->sparse_connect_intvl, 1000);
  EXPECT_EQ(conf->connections_max_idle_ms, 0);
  ravlin_conf_destroy(conf);
}

TEST(ConfFinalize, OidcWithoutCallbackStartsTheBackgroundThread) {
  ravlin_conf_t *conf = Make({{"sasl.mechanism", "oauthbearer"},
                              {"sasl.oauthbearer.method", "oidc"},
                              {"sasl.oauthbearer.client.id", "id"},
                              {"sasl.oauthbearer.client.secret", "secret"},
                              {"sasl.oauthbearer.token.endpoint.url", "https://idp.example/token"}});
  ASSERT_EQ(ravlin_conf_finalize(RAVLIN_PRODUCER, conf), nullptr);
  EXPECT_TRUE(conf->enabled_events & 0x200);
  EXPECT_EQ(conf->enable_sasl_queue, 1);
  ravlin_conf_destroy(conf);
}

TEST(ConfFinalize, SoftwareStrings) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"  my app!", "my-app"}, {"!!!", ""}, {"safe-1.0", "safe-1.0"}, {"-x_y.", "x-y"}, {"", ""},
  };
  for (const auto &c : cases) {
    char buf[64];
    strcpy(buf, c.in);
    ravlin_sw_str_sanitize_inplace(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
    EXPECT_TRUE(ravlin_sw_str_is_safe(buf)) << c.in;
  }
  EXPECT_FALSE(ravlin_sw_str_is_safe("a b"));
  EXPECT_FALSE(ravlin_sw_str_is_safe("-ab"));
  EXPECT_FALSE(ravlin_sw_str_is_safe("ab."));
}

TEST(ConfValidate, Hooks) {
  for (const char *v : {"0.9.0", "0.8.2.1", "0.10.0", "2.8.0", "1"})
    EXPECT_TRUE(ravlin_conf_validate_broker_version(nullptr, v, 0)) << v;
  for (const char *v : {"0.7.0", "0.6.1"})
    EXPECT_FALSE(ravlin_conf_validate_broker_version(nullptr, v, 0)) << v;
  EXPECT_TRUE(ravlin_conf_validate_partitioner(nullptr, "fnv1a_random", 0));
  EXPECT_FALSE(ravlin_conf_validate_partitioner(nullptr, "FNV1A", 0));
  EXPECT_TRUE(ravlin_conf_validate_single(nullptr, "PLAIN", 0));
  EXPECT_FALSE(ravlin_conf_validate_single(nullptr, "PLAIN ", 0));
}

std::vector<std::string> *lines = nullptr;
void Capture(const ravlin_t *, int level, const char *fac, const char *buf) {
  lines->push_back(std::to_string(level) + "|" + fac + "|" + buf);
}

std::vector<std::string> Warn(ravlin_type_t type, const Settings &settings, int *cnt,
                              const Settings &topic = {}) {
  std::vector<std::string> out;
  lines = &out;
  ravlin_conf_t *conf = Make(settings);
  conf->log.log_cb = Capture;
  conf->log.log_thread_name = 0;
  if (!topic.empty()) {
    ravlin_topic_conf_t *tconf = ravlin_topic_conf_new();
    for (const auto &[k, v] : topic) ravlin_topic_conf_set(tconf, k, v, nullptr, 0);
    ravlin_conf_set_default_topic_conf(conf, tconf);
  }
  ravlin_conf_finalize(type, conf);
  *cnt = ravlin_conf_warn0(nullptr, type, conf, 1);
  ravlin_conf_destroy(conf);
  lines = nullptr;
  return out;
}

TEST(ConfWarn, DeprecatedExperimentalAndWrongClientType) {
  int cnt;
  auto out = Warn(RAVLIN_PRODUCER, {}, &cnt, {{"queuing.strategy", "lifo"}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "4|CONFWARN|Configuration property queuing.strategy is deprecated and "
                    "experimental: Producer queue order.");
  EXPECT_EQ(cnt, 1);

  out = Warn(RAVLIN_CONSUMER, {}, &cnt, {{"queuing.strategy", "lifo"}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], "4|CONFWARN|Configuration property queuing.strategy is a producer property "
                    "and will be ignored by this consumer instance");
  EXPECT_EQ(cnt, 1);

  out = Warn(RAVLIN_PRODUCER, {{"group.id", "g"}, {"socket.blocking.max.ms", "5"}}, &cnt);
  EXPECT_EQ(cnt, 2);
  EXPECT_EQ(out[0], "4|CONFWARN|Configuration property socket.blocking.max.ms is deprecated: No "
                    "longer used.");
  EXPECT_EQ(out[1], "4|CONFWARN|Configuration property group.id is a consumer property and will "
                    "be ignored by this producer instance");
}

TEST(ConfWarn, Combinations) {
  int cnt;
  auto out = Warn(RAVLIN_CONSUMER,
                  {{"retry.backoff.ms", "2000"},
                   {"sasl.mechanism", "PLAIN"},
                   {"socket.timeout.ms", "1000"},
                   {"client.software.name", "my app"},
                   {"client.software.version", "1.0 beta"}},
                  &cnt);
  std::vector<std::string> expect = {
      "4|CONFWARN|Configuration `retry.backoff.ms` with value 2000 is greater than configuration "
      "`retry.backoff.max.ms` with value 1000. A static backoff with value `retry.backoff.max.ms` "
      "will be applied.",
      "4|CONFWARN|Configuration property `fetch.wait.max.ms` (500) should be set lower than "
      "`socket.timeout.ms` (1000) by at least 1000ms to avoid blocking and timing out sub-sequent "
      "requests",
      "4|CONFWARN|Configuration property `sasl.mechanism` set to `PLAIN` but `security.protocol` is "
      "not configured for SASL: recommend setting `security.protocol` to SASL_SSL or SASL_PLAINTEXT",
      "4|CONFWARN|Configuration property `client.software.name` may only contain 'a-zA-Z0-9.-', "
      "other characters will be replaced with '-'",
      "4|CONFWARN|Configuration property `client.software.verison` may only contain "
      "'a-zA-Z0-9.-', other characters will be replaced with '-'",
  };
  EXPECT_EQ(out, expect);

  out = Warn(RAVLIN_PRODUCER, {{"sasl.username", "u"}, {"client.software.name", "ok-name"}}, &cnt);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "4|CONFWARN|Configuration property `sasl.username` only applies when "
                    "`sasl.mechanism` is set to PLAIN or SCRAM-SHA-..");

  std::vector<std::string> none;
  lines = &none;
  ravlin_conf_t *conf = ravlin_conf_new();
  conf->log.log_cb = Capture;
  conf->log.log_thread_name = 0;
  ravlin_conf_warn0(nullptr, RAVLIN_PRODUCER, conf, 0);
  ravlin_conf_destroy(conf);
  lines = nullptr;
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0], "5|CONFWARN|No `bootstrap.servers` configured: client will not be able to "
                     "connect to Kafka cluster");
}

}  // namespace
