// Broker connections over TLS and SASL against a real Apache Kafka 4.3.1
// broker (start.sh's "security" profile, one instance per run shared by the
// tests): producing and consuming over SSL with mutual TLS (PEM files,
// in-memory certificates, a PKCS#12 key store), SASL_PLAINTEXT with PLAIN and
// SCRAM-SHA-256/512, SASL_SSL; and the failures a client must report rather
// than hang on: an unknown CA, a wrong host name, a TLS client on a plaintext
// port, a missing client certificate, a wrong password. OAUTHBEARER with
// the unsecured token (Kafka's unsecured validator) and with OIDC tokens of
// the tests' token endpoint (Kafka's JWKS validator), and tokens the broker
// refuses. SCRAM credentials set and changed by Kafka's configs command.
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/kafka_instance.h"
#include "integration/kafka_tools.h"
#include "ravlin_test_util.h"
#include "sasl/ravlin_sasl.h"
#include "token_endpoint.h"

using ravlin_test::MakeConf;

namespace {

struct SecurityEndpoints {
  std::string plaintext, ssl, ssl_wrong_host, sasl_plaintext, sasl_ssl, sasl_reauth;
  std::string tls, user, password, classpath;
  std::string sasl_oauth, sasl_oidc, oidc_key;
};

std::string ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

/* The run's security broker: started (or reused) once per process. */
const SecurityEndpoints *SharedSecurityBroker() {
  static std::once_flag once;
  static std::optional<SecurityEndpoints> broker;
  std::call_once(once, [] {
    std::optional<std::string> env = ravlin_test::StartProfile("security", "security");
    if (!env) return;
    const std::string &out = *env;
    SecurityEndpoints b;
    b.plaintext = ravlin_test::EnvValue(out, "OSTREL_KAFKA_SECURITY_PLAINTEXT");
    b.ssl = ravlin_test::EnvValue(out, "OSTREL_KAFKA_SECURITY_SSL");
    b.ssl_wrong_host = ravlin_test::EnvValue(out, "OSTREL_KAFKA_SECURITY_SSL_WRONG_HOST");
    b.sasl_plaintext = ravlin_test::EnvValue(out, "OSTREL_KAFKA_SECURITY_SASL_PLAINTEXT");
    b.sasl_ssl = ravlin_test::EnvValue(out, "OSTREL_KAFKA_SECURITY_SASL_SSL");
    b.sasl_reauth = ravlin_test::EnvValue(out, "OSTREL_KAFKA_SECURITY_SASL_REAUTH");
    b.sasl_oauth = ravlin_test::EnvValue(out, "OSTREL_KAFKA_SECURITY_SASL_OAUTH");
    b.sasl_oidc = ravlin_test::EnvValue(out, "OSTREL_KAFKA_SECURITY_SASL_OIDC");
    b.oidc_key = ravlin_test::EnvValue(out, "OSTREL_KAFKA_SECURITY_OIDC_KEY");
    b.tls = ravlin_test::EnvValue(out, "OSTREL_KAFKA_SECURITY_TLS");
    b.user = ravlin_test::EnvValue(out, "OSTREL_KAFKA_SECURITY_USER");
    b.classpath = ravlin_test::EnvValue(out, "OSTREL_KAFKA_CLASSPATH");
    b.password = ReadFile(ravlin_test::EnvValue(out, "OSTREL_KAFKA_SECURITY_PASSWORD_FILE"));
    while (!b.password.empty() && (b.password.back() == '\n' || b.password.back() == '\r')) b.password.pop_back();
    if (!b.classpath.empty()) setenv("OSTREL_KAFKA_CLASSPATH", b.classpath.c_str(), 0);
    if (!b.plaintext.empty() && !b.ssl.empty() && !b.password.empty()) broker = b;
  });
  return broker ? &*broker : nullptr;
}

#define SECURITY_BROKER_OR_SKIP(var)                                                        \
  do {                                                                                      \
    if (!std::getenv("OSTREL_KAFKA_BOOTSTRAP") && !::ravlin_test::KafkaRequired())          \
      GTEST_SKIP() << "no broker peers (scripts/test.sh starts them)";                     \
    var = SharedSecurityBroker();                                                                         \
    ASSERT_NE(var, nullptr) << "test/peers/kafka/start.sh --profile security failed";       \
  } while (0)

using Props = std::vector<std::pair<std::string, std::string>>;

/* What a handle reported through its error callback. */
struct Errors {
  std::mutex lock;
  std::vector<std::pair<ravlin_resp_err_t, std::string>> seen;
  bool Has(ravlin_resp_err_t err, const std::string &text) {
    std::lock_guard lk(lock);
    for (const auto &[e, t] : seen)
      if (e == err && t.find(text) != std::string::npos) return true;
    return false;
  }
  std::string All() {
    std::lock_guard lk(lock);
    std::string s;
    for (const auto &[e, t] : seen) s += std::string(ravlin_err2name(e)) + ": " + t + "\n";
    return s;
  }
};

ravlin_conf_t *Conf(const std::string &bootstrap, const Props &props, Errors *errors) {
  ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", bootstrap.c_str()}});
  char errstr[512];
  for (const auto &[k, v] : props)
    EXPECT_EQ(ravlin_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr), RAVLIN_CONF_OK) << k << ": " << errstr;
  if (errors) {
    ravlin_conf_set_opaque(conf, errors);
    ravlin_conf_set_error_cb(conf, [](ravlin_t *, int err, const char *reason, void *opaque) {
      auto *e = static_cast<Errors *>(opaque);
      std::lock_guard lk(e->lock);
      e->seen.emplace_back(static_cast<ravlin_resp_err_t>(err), reason);
    });
  }
  return conf;
}

/* Produces the values to partition 0 and waits for their delivery reports. */
void ProduceAll(ravlin_t *rk, const std::string &topic, const std::vector<std::string> &values) {
  for (const auto &v : values)
    ASSERT_EQ(ravlin_producev(rk, RAVLIN_VTYPE_TOPIC, topic.c_str(), RAVLIN_VTYPE_PARTITION, 0, RAVLIN_VTYPE_MSGFLAGS,
                              RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_VALUE, v.data(), v.size(), RAVLIN_VTYPE_END),
              RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_EQ(ravlin_flush(rk, 60000), RAVLIN_RESP_ERR_NO_ERROR);
}

/* Reads partition 0 from the beginning with the simple consumer. */
std::vector<std::string> ConsumeAll(ravlin_t *rk, const std::string &topic, size_t count) {
  std::vector<std::string> got;
  ravlin_topic_t *rkt = ravlin_topic_new(rk, topic.c_str(), nullptr);
  EXPECT_NE(rkt, nullptr);
  if (!rkt) return got;
  EXPECT_EQ(ravlin_consume_start(rkt, 0, RAVLIN_OFFSET_BEGINNING), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    ravlin_message_t *m = ravlin_consume(rkt, 0, 500);
    if (!m) continue;
    if (!m->err) got.emplace_back(static_cast<const char *>(m->payload), m->len);
    ravlin_message_destroy(m);
  }
  ravlin_consume_stop(rkt, 0);
  ravlin_topic_destroy(rkt);
  return got;
}

/* A producer and a consumer with the same settings move three records. */
void RoundTrip(const SecurityEndpoints *b, const std::string &bootstrap, const Props &props,
               const std::function<void(ravlin_conf_t *)> &hook = nullptr) {
  std::string topic = ravlin_test::UniqueTopic("security");
  ravlin_test::CreateTopic(b->plaintext, topic, "--partitions 1 --replication-factor 1");
  std::vector<std::string> values = {"one", "two", std::string(100000, 'x') + "end"};
  char errstr[512];
  {
    Errors errors;
    ravlin_conf_t *conf = Conf(bootstrap, props, &errors);
    if (hook) hook(conf);
    ravlin_t *p = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
    ASSERT_NE(p, nullptr) << errstr;
    ProduceAll(p, topic, values);
    ravlin_destroy(p);
    EXPECT_EQ(errors.All(), "");
  }
  {
    Errors errors;
    ravlin_conf_t *conf = Conf(bootstrap, props, &errors);
    if (hook) hook(conf);
    ravlin_t *c = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
    ASSERT_NE(c, nullptr) << errstr;
    std::vector<std::string> got = ConsumeAll(c, topic, values.size());
    EXPECT_TRUE(got == values) << "consumed " << got.size() << " of " << values.size() << " records";
    ravlin_destroy(c);
    EXPECT_EQ(errors.All(), "");
  }
}

/* A producer whose connection must fail: the expected error arrives, nothing hangs. */
void ExpectConnectError(const std::string &bootstrap, const Props &props, ravlin_resp_err_t err,
                        const std::string &text) {
  Errors errors;
  char errstr[512];
  Props with_debug = props;
  with_debug.push_back({"debug", "broker,security,protocol"});
  ravlin_test::LogCapture::Get().Clear();
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, Conf(bootstrap, with_debug, &errors), errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!errors.Has(err, text) && std::chrono::steady_clock::now() < deadline) ravlin_poll(rk, 100);
  EXPECT_TRUE(errors.Has(err, text)) << "wanted " << ravlin_err2name(err) << " \"" << text << "\", got:\n"
                                     << errors.All() << "log:\n"
                                     << (errors.Has(err, text) ? "" : ravlin_test::LogCapture::Get().Dump());
  ravlin_destroy(rk);
}

Props Tls(const SecurityEndpoints *b, const char *protocol = "ssl") {
  return {{"security.protocol", protocol}, {"ssl.ca.location", b->tls + "/ca.crt"}};
}
Props MutualTls(const SecurityEndpoints *b) {
  Props p = Tls(b);
  p.push_back({"ssl.certificate.location", b->tls + "/client.crt"});
  p.push_back({"ssl.key.location", b->tls + "/client.key"});
  return p;
}
Props Sasl(const SecurityEndpoints *b, const char *protocol, const char *mechanism, const std::string &password) {
  Props p = {{"security.protocol", protocol},
             {"sasl.mechanisms", mechanism},
             {"sasl.username", b->user},
             {"sasl.password", password}};
  if (std::string(protocol) == "sasl_ssl") p.push_back({"ssl.ca.location", b->tls + "/ca.crt"});
  return p;
}

TEST(SecurityKafka, MutualTlsWithPemFiles) {
  const SecurityEndpoints *b;
  SECURITY_BROKER_OR_SKIP(b);
  RoundTrip(b, b->ssl, MutualTls(b));
}

TEST(SecurityKafka, MutualTlsWithEncryptedKeyAndPkcs12Store) {
  const SecurityEndpoints *b;
  SECURITY_BROKER_OR_SKIP(b);
  std::string keypass = ReadFile(b->tls + "/key.password");
  while (!keypass.empty() && keypass.back() == '\n') keypass.pop_back();
  Props enc = Tls(b);
  enc.push_back({"ssl.certificate.location", b->tls + "/client.crt"});
  enc.push_back({"ssl.key.location", b->tls + "/client-enc.key"});
  enc.push_back({"ssl.key.password", keypass});
  RoundTrip(b, b->ssl, enc);
  Props p12 = Tls(b);
  p12.push_back({"ssl.keystore.location", b->tls + "/client.p12"});
  p12.push_back({"ssl.keystore.password", keypass});
  RoundTrip(b, b->ssl, p12);
}

TEST(SecurityKafka, MutualTlsWithInMemoryCertificates) {
  const SecurityEndpoints *b;
  SECURITY_BROKER_OR_SKIP(b);
  std::string ca = ReadFile(b->tls + "/ca.crt"), cert = ReadFile(b->tls + "/client.crt");
  std::string key = ReadFile(b->tls + "/client.key"), p12 = ReadFile(b->tls + "/client.p12");
  std::string keypass = ReadFile(b->tls + "/key.password");
  while (!keypass.empty() && keypass.back() == '\n') keypass.pop_back();
  // PEM buffers for all three slots.
  RoundTrip(b, b->ssl, {{"security.protocol", "ssl"}}, [&](ravlin_conf_t *conf) {
    char errstr[512];
    ASSERT_EQ(ravlin_conf_set_ssl_cert(conf, RAVLIN_CERT_CA, RAVLIN_CERT_ENC_PEM, ca.data(), ca.size(), errstr,
                                       sizeof errstr),
              RAVLIN_CONF_OK)
        << errstr;
    ASSERT_EQ(ravlin_conf_set_ssl_cert(conf, RAVLIN_CERT_PUBLIC_KEY, RAVLIN_CERT_ENC_PEM, cert.data(), cert.size(),
                                       errstr, sizeof errstr),
              RAVLIN_CONF_OK)
        << errstr;
    ASSERT_EQ(ravlin_conf_set_ssl_cert(conf, RAVLIN_CERT_PRIVATE_KEY, RAVLIN_CERT_ENC_PEM, key.data(), key.size(),
                                       errstr, sizeof errstr),
              RAVLIN_CONF_OK)
        << errstr;
  });
  // The client's key pair from PKCS#12 in memory, its CA (from the same store) too.
  RoundTrip(b, b->ssl, {{"security.protocol", "ssl"}, {"ssl.key.password", keypass}}, [&](ravlin_conf_t *conf) {
    char errstr[512];
    for (ravlin_cert_type_t t : {RAVLIN_CERT_PUBLIC_KEY, RAVLIN_CERT_PRIVATE_KEY, RAVLIN_CERT_CA})
      ASSERT_EQ(ravlin_conf_set_ssl_cert(conf, t, RAVLIN_CERT_ENC_PKCS12, p12.data(), p12.size(), errstr,
                                         sizeof errstr),
                RAVLIN_CONF_OK)
          << errstr;
  });
}

TEST(SecurityKafka, SaslPlainAndScramOverPlaintextAndTls) {
  const SecurityEndpoints *b;
  SECURITY_BROKER_OR_SKIP(b);
  for (const char *mech : {"PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512"}) {
    SCOPED_TRACE(mech);
    RoundTrip(b, b->sasl_plaintext, Sasl(b, "sasl_plaintext", mech, b->password));
  }
  RoundTrip(b, b->sasl_ssl, Sasl(b, "sasl_ssl", "SCRAM-SHA-512", b->password));
  RoundTrip(b, b->sasl_ssl, Sasl(b, "sasl_ssl", "PLAIN", b->password));
}

TEST(SecurityKafka, WrongPasswordFailsAuthentication) {
  const SecurityEndpoints *b;
  SECURITY_BROKER_OR_SKIP(b);
  ExpectConnectError(b->sasl_plaintext, Sasl(b, "sasl_plaintext", "PLAIN", b->password + "x"),
                     RAVLIN_RESP_ERR__AUTHENTICATION, "SASL authentication error: Authentication failed");
  for (const char *mech : {"SCRAM-SHA-256", "SCRAM-SHA-512"}) {
    SCOPED_TRACE(mech);
    ExpectConnectError(b->sasl_plaintext, Sasl(b, "sasl_plaintext", mech, b->password + "x"),
                       RAVLIN_RESP_ERR__AUTHENTICATION, "SASL authentication error: Authentication failed");
  }
}

TEST(SecurityKafka, TlsFailuresAreReported) {
  const SecurityEndpoints *b;
  SECURITY_BROKER_OR_SKIP(b);
  // A CA that signed nothing the broker shows.
  Props other = MutualTls(b);
  other[1].second = b->tls + "/other-ca.crt";
  ExpectConnectError(b->ssl, other, RAVLIN_RESP_ERR__SSL, "broker certificate could not be verified");
  // A certificate for another host name: refused with "https" identification
  // (the default), accepted with "none".
  ExpectConnectError(b->ssl_wrong_host, Tls(b), RAVLIN_RESP_ERR__SSL, "certificate verify failed");
  Props none = Tls(b);
  none.push_back({"ssl.endpoint.identification.algorithm", "none"});
  RoundTrip(b, b->ssl_wrong_host, none);
  // A TLS client on the plaintext port.
  ExpectConnectError(b->plaintext, Tls(b), RAVLIN_RESP_ERR__TRANSPORT,
                     "SSL handshake failed: Disconnected: connecting to a PLAINTEXT broker listener?");
  // No client certificate where the listener requires one: with TLS 1.3 the
  // broker's alert arrives after the client's side of the handshake.
  ExpectConnectError(b->ssl, Tls(b), RAVLIN_RESP_ERR__TRANSPORT, "alert bad certificate");
}

TEST(SecurityKafka, SessionReauthenticatesWithoutDroppingRequests) {
  const SecurityEndpoints *b;
  SECURITY_BROKER_OR_SKIP(b);
  std::string topic = ravlin_test::UniqueTopic("reauth");
  ravlin_test::CreateTopic(b->plaintext, topic, "--partitions 1 --replication-factor 1");
  Errors errors;
  char errstr[512];
  Props props = Sasl(b, "sasl_plaintext", "SCRAM-SHA-256", b->password);
  props.push_back({"debug", "broker"});
  int reauths_before = ravlin_test::LogCapture::Get().Count("Received REAUTH op");
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, Conf(b->sasl_reauth, props, &errors), errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  // The listener's sessions last 10 s; produce for 25 s, so that the
  // connections re-authenticate twice, and on until they have (a loaded
  // machine holds a re-authentication up).
  auto reauths = [&] {
    return ravlin_test::LogCapture::Get().Count("Received REAUTH op") - reauths_before;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  const auto deadline = end + std::chrono::milliseconds(ravlin_test::kEventWaitMs);
  int sent = 0;
  for (auto now = std::chrono::steady_clock::now(); (now < end || reauths() < 2) && now < deadline;
       now = std::chrono::steady_clock::now()) {
    std::string v = "r" + std::to_string(sent++);
    ASSERT_EQ(ravlin_producev(rk, RAVLIN_VTYPE_TOPIC, topic.c_str(), RAVLIN_VTYPE_PARTITION, 0,
                              RAVLIN_VTYPE_MSGFLAGS, RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_VALUE, v.data(), v.size(),
                              RAVLIN_VTYPE_END),
              RAVLIN_RESP_ERR_NO_ERROR);
    ravlin_poll(rk, 50);
  }
  ASSERT_EQ(ravlin_flush(rk, 60000), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_destroy(rk);
  EXPECT_EQ(errors.All(), "") << "a re-authentication dropped the connection";
  EXPECT_GE(reauths(), 2);
  ravlin_t *c = ravlin_new(RAVLIN_CONSUMER, Conf(b->plaintext, {}, nullptr), errstr, sizeof errstr);
  ASSERT_NE(c, nullptr) << errstr;
  EXPECT_EQ(ConsumeAll(c, topic, static_cast<size_t>(sent)).size(), static_cast<size_t>(sent));
  ravlin_destroy(c);
}

/* ------------------------------------------------------------------------ */
/* OAUTHBEARER */

Props Unsecured(const std::string &config) {
  return {{"security.protocol", "sasl_plaintext"},
          {"sasl.mechanisms", "OAUTHBEARER"},
          {"enable.sasl.oauthbearer.unsecure.jwt", "true"},
          {"sasl.oauthbearer.config", config}};
}

Props Oidc(const ravlin_test::TokenEndpoint &ep, const std::string &secret) {
  return {{"security.protocol", "sasl_plaintext"},
          {"sasl.mechanisms", "OAUTHBEARER"},
          {"sasl.oauthbearer.method", "oidc"},
          {"sasl.oauthbearer.client.id", "ostrel-client"},
          {"sasl.oauthbearer.client.secret", secret},
          {"sasl.oauthbearer.scope", "kafka produce&consume"},
          {"sasl.oauthbearer.token.endpoint.url", ep.Url()}};
}

TEST(SecurityKafka, OauthbearerUnsecuredTokenProducesAndConsumes) {
  const SecurityEndpoints *b;
  SECURITY_BROKER_OR_SKIP(b);
  ASSERT_FALSE(b->sasl_oauth.empty()) << "the security profile has no OAUTHBEARER listener";
  RoundTrip(b, b->sasl_oauth, Unsecured("principal=ostrel-test scope=a,b lifeSeconds=600 extension_traceId=t1"));
}

TEST(SecurityKafka, OidcTokensCheckedAgainstJwksProduceAndConsume) {
  const SecurityEndpoints *b;
  SECURITY_BROKER_OR_SKIP(b);
  ASSERT_FALSE(b->sasl_oidc.empty()) << "the security profile has no JWKS listener";
  const std::string secret = "oidc-test-secret";
  ravlin_test::TokenEndpoint ep(b->oidc_key, "ostrel-client", secret);
  ASSERT_TRUE(ep.ok()) << "test/peers/oidc/token_endpoint.py did not start";
  // Four answers 429, then a token: the attempts come after waits of 5, 10,
  // 15 and 20 seconds, and the connection logs in with the token.
  ep.SetModes({"429", "429", "429", "429"});
  {
    Errors errors;
    char errstr[512];
    ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, Conf(b->sasl_oidc, Oidc(ep, secret), &errors), errstr, sizeof errstr);
    ASSERT_NE(rk, nullptr) << errstr;
    EXPECT_TRUE(ravlin_test::WaitUntil([&] { return ravlin_sasl_ready(rk); }, 90000));
    cJSON *reqs = ep.Requests();
    std::vector<double> times;
    cJSON *r;
    cJSON_ArrayForEach(r, reqs) times.push_back(cJSON_GetNumberValue(cJSON_GetObjectItem(r, "time")));
    cJSON_Delete(reqs);
    ASSERT_EQ(times.size(), 5u);
    for (size_t i = 1; i < times.size(); i++) EXPECT_GE(times[i] - times[i - 1], 5.0 * static_cast<double>(i) - 0.1);
    std::string topic = ravlin_test::UniqueTopic("oidc");
    ravlin_test::CreateTopic(b->plaintext, topic, "--partitions 1 --replication-factor 1");
    ProduceAll(rk, topic, {"after", "retries"});
    ravlin_destroy(rk);
    EXPECT_EQ(errors.All(), "");
  }
  RoundTrip(b, b->sasl_oidc, Oidc(ep, secret));
}

TEST(SecurityKafka, RefusedOauthbearerTokenIsAnAuthenticationError) {
  const SecurityEndpoints *b;
  SECURITY_BROKER_OR_SKIP(b);
  ASSERT_FALSE(b->sasl_oidc.empty());
  // The broker's RFC 7628 error status, after the client's acknowledgement.
  const char *kInvalidToken = "SASL authentication error: {\"status\":\"invalid_token\"}";
  // An unsigned token where the listener wants RS256 from the JWKS.
  ExpectConnectError(b->sasl_oidc, Unsecured("principal=ostrel-test"), RAVLIN_RESP_ERR__AUTHENTICATION,
                     kInvalidToken);
  // A token signed with a key the JWKS does not hold.
  const std::string secret = "oidc-test-secret";
  ravlin_test::TokenEndpoint ep(b->oidc_key, "ostrel-client", secret);
  ASSERT_TRUE(ep.ok());
  ep.SetModes({"foreign"});
  ExpectConnectError(b->sasl_oidc, Oidc(ep, secret), RAVLIN_RESP_ERR__AUTHENTICATION, kInvalidToken);
}

/* Runs Kafka's configs command with the given arguments through a JVM
 * argument file, so that a password stays off the command line; its output. */
std::string ConfigCommandArgFile(const std::string &args, int *status) {
  char path[] = "/tmp/ravlin-configs-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  std::string text = "kafka.admin.ConfigCommand " + args + "\n";
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  std::string out = ok ? ravlin_test::Java(std::string("@") + path, status) : "write failed";
  unlink(path);
  return out;
}

std::string RandomPassword() {
  std::random_device rd;
  std::string pw;
  for (int i = 0; i < 24; i++) pw += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[rd() % 62];
  return pw;
}

TEST(SecurityKafka, ScramCredentialsSetByTheConfigsCommand) {
  const SecurityEndpoints *b;
  SECURITY_BROKER_OR_SKIP(b);
  std::string user = ravlin_test::UniqueTopic("scram-user");
  // Sets the user's SCRAM-SHA-256 credential, then waits until the broker
  // describes it with that iteration count (the count tells the two apart).
  auto set = [&](const std::string &password, int iterations) {
    int st;
    std::string out = ConfigCommandArgFile("--bootstrap-server " + b->plaintext + " --alter --add-config SCRAM-SHA-256=[iterations=" +
                                        std::to_string(iterations) + ",password=" + password +
                                        "] --entity-type users --entity-name " + user,
                                    &st);
    ASSERT_EQ(st, 0) << out;
    std::string want = "SCRAM-SHA-256=iterations=" + std::to_string(iterations);
    out = ravlin_test::JavaUntil(
        "kafka.admin.ConfigCommand --bootstrap-server " + b->plaintext + " --describe --entity-type users --entity-name " +
            user,
        [&](const std::string &o, int s) { return s == 0 && o.find(want) != std::string::npos; }, &st, 60000);
    ASSERT_TRUE(st == 0 && out.find(want) != std::string::npos) << "the broker never showed " << want << ":\n" << out;
  };
  auto props = [&](const std::string &password) {
    Props p = Sasl(b, "sasl_plaintext", "SCRAM-SHA-256", password);
    p[2].second = user;
    return p;
  };
  // A user made by the configs command logs in.
  std::string first = RandomPassword();
  ASSERT_NO_FATAL_FAILURE(set(first, 4096));
  RoundTrip(b, b->sasl_plaintext, props(first));
  // A changed password: the new one logs in, the old one is refused.
  std::string second = RandomPassword();
  ASSERT_NO_FATAL_FAILURE(set(second, 8192));
  RoundTrip(b, b->sasl_plaintext, props(second));
  ExpectConnectError(b->sasl_plaintext, props(first), RAVLIN_RESP_ERR__AUTHENTICATION,
                     "SASL authentication error: Authentication failed");
}

}  // namespace
