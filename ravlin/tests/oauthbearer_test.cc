// OAUTHBEARER and OIDC without a broker: the client's first message, the
// unsecured token and its configuration texts, the token entry points'
// checks, refresh requests as callbacks and events, the OIDC request body
// and JWT claims, and the HTTP client and the OIDC retrieval against the
// tests' token endpoint (test/peers/oidc/token_endpoint.py).
#include <cjson/cJSON.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_transport.h"
#include "core/ravlin_handle.h"
#include "kes/kesbase64.h"
#include "kes/keshttp.h"
#include "ravlin_test_util.h"
#include "sasl/ravlin_sasl.h"
#include "sasl/ravlin_sasl_oauthbearer.h"
#include "token_endpoint.h"

using ravlin_test::LogCapture;
using ravlin_test::MakeConf;
using ravlin_test::TokenEndpoint;
using ravlin_test::WaitUntil;

namespace {

// Wall-clock milliseconds since the epoch, the unit in which token lifetimes are passed. The
// nanoseconds are cut, not rounded: 1700000000 s and 123999999 ns give 1700000000123.
int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* The decoded middle part of a JWT. */
std::string JwtPayload(const std::string &jwt) {
  // The payload lies between the first two dots: for "h.p.s" a is 1 and b is 3, so substr(2, 1)
  // yields "p". An unsecured token works too, since it keeps its second dot in front of an empty
  // signature.
  size_t a = jwt.find('.'), b = jwt.find('.', a + 1);
  std::string p = jwt.substr(a + 1, b - a - 1);
  // JWTs use the URL alphabet without padding, so the two differing characters are mapped back and
  // '=' is added up to a multiple of four. A part of 54 characters gets two.
  for (char &c : p) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (p.size() % 4) p += '=';
  // The decoder allocates the output, which is copied into a string by its size and then freed
  // here.
  kes_chariov_t in = {p.data(), p.size()}, out = {nullptr, 0};
  EXPECT_EQ(kes_base64_decode(&in, &out), 0);
  std::string s(out.ptr, out.size);
  std::free(out.ptr);
  return s;
}

// Goes the opposite way to JwtPayload: encodes with the standard alphabet, swaps in the two URL
// characters and strips the padding. The test of claims parsing builds its tokens with it.
std::string B64Url(const std::string &s) {
  kes_chariov_t in = {const_cast<char *>(s.data()), s.size()};
  char *b = kes_base64_encode_str(&in);
  std::string out = b;
  std::free(b);
  for (char &c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Extensions are passed as one flat list of alternating keys and values, and the size argument
// counts the strings, not the pairs. The three cases cover one extension, none, and one whose
// value is empty.
TEST(OauthbearerClientFirst, Bytes) {
  struct Case {
    const char *token;
    std::vector<const char *> ext;
    // The literals are split after \x01 wherever a hex digit follows, as in "auth" or "a=1".
    // Unsplit, the compiler would take those letters into the escape and the expected bytes would
    // change.
    std::string want;
  } cases[] = {
      {"T", {"k", "v"}, std::string("n,,\x01" "auth=Bearer T\x01k=v\x01\x01")},
      {"abc.def.", {}, std::string("n,,\x01" "auth=Bearer abc.def.\x01\x01")},
      {"t", {"a", "1", "bb", ""}, std::string("n,,\x01" "auth=Bearer t\x01" "a=1\x01" "bb=\x01\x01")},
  };
  for (const auto &c : cases) {
    size_t len = 0;
    char *msg = ravlin_oauthbearer_build_client_first(c.token, c.ext.data(), c.ext.size(), &len);
    // The fixed part is 3 bytes for "n,,", 1 separator, 12 for "auth=Bearer " and 2 closing
    // separators, 18 in all. Each extension adds its key, its value, an '=' and a separator, so
    // token "T" with k=v comes to 18 + 1 + 1 + 1 + 2 = 23.
    size_t want_len = 18 + std::strlen(c.token);
    for (size_t i = 0; i < c.ext.size(); i += 2) want_len += std::strlen(c.ext[i]) + std::strlen(c.ext[i + 1]) + 2;
    EXPECT_EQ(len, want_len);
    EXPECT_EQ(std::string(msg, len), c.want);
    std::free(msg);
  }
}

// A fixed clock value goes into the builder, so the issue and expiry times can be compared as
// exact text instead of within a tolerance.
TEST(OauthbearerUnsecuredToken, Claims) {
  int64_t now = 1700000000123;
  ravlin_oauthbearer_token_t t;
  char errstr[512];
  ASSERT_EQ(ravlin_oauthbearer_unsecured_token0(&t, "principal=admin", now, errstr, sizeof errstr), 0) << errstr;
  std::string jwt = t.token_value;
  // With a start position of 0, rfind can match at the beginning alone, which makes this a prefix
  // test. The closing dot checked next shows that the signature part is empty.
  EXPECT_EQ(jwt.rfind("eyJhbGciOiJub25lIn0.", 0), 0u);
  EXPECT_EQ(jwt.back(), '.');
  EXPECT_EQ(JwtPayload(jwt), "{\"sub\":\"admin\",\"iat\":1700000000.123,\"exp\":1700003600.123}");
  // Without lifeSeconds the token lives one hour: 1700000000123 + 3600000 = 1700003600123 ms, the
  // same instant as the exp claim, which is written in seconds with three decimals.
  EXPECT_EQ(t.md_lifetime_ms, now + 3600 * 1000);
  EXPECT_STREQ(t.md_principal_name, "admin");
  EXPECT_EQ(t.extension_size, 0u);
  // The struct belongs to the test and its contents to the token. They are released here because
  // the loop below fills the same struct again.
  ravlin_oauthbearer_unsecured_token_free(&t);

  // The cases fix how repeated and empty items are treated. Scope "x,,y,x" loses its empty and
  // duplicate entries and becomes x and y. Of two lifeSeconds entries the last one counts, so 60
  // gives an expiry of 1700000060.123. An extension may have an empty value.
  struct Case {
    const char *cfg;
    std::string claims;
    std::vector<std::string> ext;
  } cases[] = {
      {"principal=a scope=x,,y,x", "{\"sub\":\"a\",\"iat\":1700000000.123,\"exp\":1700003600.123,\"scope\":[\"x\",\"y\"]}",
       {}},
      {"  principalClaimName=user principal=p scopeClaimName=s scope=r lifeSeconds=5 lifeSeconds=60",
       "{\"user\":\"p\",\"iat\":1700000000.123,\"exp\":1700000060.123,\"s\":[\"r\"]}", {}},
      // Texts are JSON-escaped: a backslash and a tab stay data.
      {"principal=a\\b\tc", "{\"sub\":\"a\\\\b\\tc\",\"iat\":1700000000.123,\"exp\":1700003600.123}", {}},
      {"principal=a extension_traceId=123 extension_auth=x extension_k1=v extension_e=",
       "{\"sub\":\"a\",\"iat\":1700000000.123,\"exp\":1700003600.123}",
       {"traceId", "123", "auth", "x", "k1", "v", "e", ""}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cfg);
    ASSERT_EQ(ravlin_oauthbearer_unsecured_token0(&t, c.cfg, now, errstr, sizeof errstr), 0) << errstr;
    std::string payload = JwtPayload(t.token_value);
    EXPECT_EQ(payload, c.claims);
    // Exact text alone would not show that the escaping is valid, so the claims also go through a
    // real parser. cJSON_Delete accepts the null pointer a failed parse leaves.
    cJSON *j = cJSON_Parse(payload.c_str());
    EXPECT_NE(j, nullptr) << "the claims are JSON";
    cJSON_Delete(j);
    std::vector<std::string> ext;
    for (size_t i = 0; i < t.extension_size; i++) ext.emplace_back(t.extensions[i]);
    EXPECT_EQ(ext, c.ext);
    ravlin_oauthbearer_unsecured_token_free(&t);
  }
}

// Each text must fail with its own exact message, so rewording an error in the builder breaks this
// test. The range cases sit on the borders: 0 is just below the smallest accepted lifetime, and
// 2147483648 is one more than a 32-bit int can hold.
TEST(OauthbearerUnsecuredToken, ConfigErrors) {
  struct Case {
    const char *cfg;
    const char *err;
  } cases[] = {
      {"", "Invalid sasl.oauthbearer.config: must not be empty"},
      {"principal=a lifeSeconds=0",
       "Invalid sasl.oauthbearer.config: value out of range of positive int 'lifeSeconds=': 0"},
      {"principal=a lifeSeconds=2147483648",
       "Invalid sasl.oauthbearer.config: value out of range of positive int 'lifeSeconds=': 2147483648"},
      {"principal=a lifeSeconds=10s", "Invalid sasl.oauthbearer.config: non-integral 'lifeSeconds=': 10s"},
      {"principal=a lifeSeconds=", "Invalid sasl.oauthbearer.config: empty 'lifeSeconds='"},
      {"principal=a principal=b", "Invalid sasl.oauthbearer.config: multiple 'principal=' entries"},
      {"principal= scope=x", "Invalid sasl.oauthbearer.config: empty 'principal='"},
      {"scope=x", "Invalid sasl.oauthbearer.config: no principal=<value>"},
      {"principal=a extension_=v", "Invalid sasl.oauthbearer.config: empty 'extension_' key"},
      {"principal=a foo=bar", "Unrecognized sasl.oauthbearer.config beginning at: foo=bar"},
      {"principal=a\"b", "Invalid sasl.oauthbearer.config: '\"' cannot appear in principal: a\"b"},
      {"principal=a principalClaimName=\"", "Invalid sasl.oauthbearer.config: '\"' cannot appear in principalClaimName: \""},
      {"principal=a scopeClaimName=s\"", "Invalid sasl.oauthbearer.config: '\"' cannot appear in scopeClaimName: s\""},
      {"principal=a scope=\"x", "Invalid sasl.oauthbearer.config: '\"' cannot appear in scope: \"x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cfg);
    ravlin_oauthbearer_token_t t;
    char errstr[512] = "";
    EXPECT_EQ(ravlin_oauthbearer_unsecured_token0(&t, c.cfg, NowMs(), errstr, sizeof errstr), -1);
    EXPECT_STREQ(errstr, c.err);
    // The struct goes in uninitialized, so a null here shows that the builder cleared the field
    // itself before failing. That is also why a failed case has nothing to free.
    EXPECT_EQ(t.token_value, nullptr);
  }
}

/* Refresh requests and errors a handle reported. */
struct Seen {
  // Guards errors and config, which the callbacks write. The refresh counter is atomic instead, so
  // the wait loops can read it without taking the lock.
  std::mutex lock;
  std::atomic<int> refreshes{0};
  std::vector<std::string> errors;
  std::string config;
  // Counts the reported errors that contain the text anywhere. An error holding it twice still
  // adds one, because each comparison contributes 0 or 1.
  int Count(const std::string &text) {
    std::lock_guard lk(lock);
    int n = 0;
    for (const auto &e : errors) n += e.find(text) != std::string::npos;
    return n;
  }
};

/* An OAUTHBEARER producer whose broker is never reached. */
ravlin_t *OauthHandle(std::initializer_list<std::pair<const char *, const char *>> props, Seen *seen,
                      bool refresh_cb = true) {
  // These settings select OAUTHBEARER without a token source. Each test adds its own through
  // props, which are applied afterwards and so can also override a setting made here.
  ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", "127.0.0.1:9"},
                                  {"security.protocol", "sasl_plaintext"},
                                  {"sasl.mechanisms", "OAUTHBEARER"}});
  char errstr[512];
  for (const auto &[k, v] : props) EXPECT_EQ(ravlin_conf_set(conf, k, v, errstr, sizeof errstr), RAVLIN_CONF_OK);
  // Both callbacks get this pointer back. The Seen object must outlive the handle, so the tests
  // declare it first and destroy the handle before it goes out of scope.
  ravlin_conf_set_opaque(conf, seen);
  ravlin_conf_set_error_cb(conf, [](ravlin_t *, int, const char *reason, void *opaque) {
    auto *s = static_cast<Seen *>(opaque);
    std::lock_guard lk(s->lock);
    s->errors.emplace_back(reason);
  });
  // Tests whose token comes from the built-in builder or from OIDC pass false and leave the
  // callback unset.
  if (refresh_cb)
    ravlin_conf_set_oauthbearer_token_refresh_cb(conf, [](ravlin_t *, const char *cfg, void *opaque) {
      auto *s = static_cast<Seen *>(opaque);
      {
        std::lock_guard lk(s->lock);
        s->config = cfg ? cfg : "";
      }
      // Counted last, after the config text is stored and the lock released. A reader that sees
      // the new count can therefore rely on config belonging to that request.
      s->refreshes++;
    });
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
  EXPECT_NE(rk, nullptr) << errstr;
  return rk;
}

// One handle serves all the cases. That works because a refused token leaves no trace, which the
// ready check after each case confirms, and the accepted token comes after the loop.
TEST(OauthbearerSetToken, ChecksInOrder) {
  Seen seen;
  ravlin_t *rk = OauthHandle({}, &seen);
  ASSERT_NE(rk, nullptr);
  int64_t later = NowMs() + 60000;
  const char *ext_ok[] = {"k", "v"};
  // The count passed with an extension list is the number of strings, so these three leave the
  // last key without a value.
  const char *ext_odd[] = {"k", "v", "x"};
  const char *ext_auth[] = {"auth", "v"};
  const char *ext_digit[] = {"k1", "v"};
  const char *ext_empty[] = {"", "v"};
  const char *ext_badval[] = {"k", "a\x01"};
  struct Case {
    const char *token;
    int64_t lifetime;
    const char *principal;
    const char **ext;
    size_t ext_cnt;
    ravlin_resp_err_t err;
    // A prefix is enough because the expiry message goes on with the current time, which differs
    // from run to run. For an empty text both sides of the comparison are empty and the check
    // passes.
    std::string text; /* a prefix of the text; empty: no check */
  } cases[] = {
      {"t", later, "p", ext_odd, 3, RAVLIN_RESP_ERR__INVALID_ARG,
       "Incorrect extension size (must be a non-negative multiple of 2): 3"},
      {"t", NowMs() - 1000, "p", nullptr, 0, RAVLIN_RESP_ERR__INVALID_ARG, "Must supply an unexpired token: now="},
      {"t\x7f", later, "p", nullptr, 0, RAVLIN_RESP_ERR__INVALID_ARG,
       "SASL/OAUTHBEARER extension values must only consist of space, horizontal tab, CR, LF, and visible "
       "characters (%x21-7E): t\x7f (\x7f)"},
      {"t", later, "p", ext_auth, 2, RAVLIN_RESP_ERR__INVALID_ARG,
       "Cannot explicitly set the reserved `auth` SASL/OAUTHBEARER extension key"},
      {"t", later, "p", ext_digit, 2, RAVLIN_RESP_ERR__INVALID_ARG,
       "SASL/OAUTHBEARER extension keys must only consist of A-Z or a-z characters: k1 (1)"},
      {"t", later, "p", ext_empty, 2, RAVLIN_RESP_ERR__INVALID_ARG, "SASL/OAUTHBEARER extension keys must not be empty"},
      {"t", later, "p", ext_badval, 2, RAVLIN_RESP_ERR__INVALID_ARG, "SASL/OAUTHBEARER extension values must only"},
      {nullptr, later, "p", nullptr, 0, RAVLIN_RESP_ERR__INVALID_ARG, ""},
      {"t", later, nullptr, nullptr, 0, RAVLIN_RESP_ERR__INVALID_ARG, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    char errstr[512] = "";
    EXPECT_EQ(ravlin_oauthbearer_set_token(rk, c.token, c.lifetime, c.principal, c.ext, c.ext_cnt, errstr,
                                           sizeof errstr),
              c.err);
    EXPECT_EQ(std::string(errstr).substr(0, c.text.size()), c.text);
    EXPECT_FALSE(ravlin_sasl_ready(rk)) << "a refused token changes nothing";
  }
  char errstr[512];
  // The token may contain spaces and tabs, as this one does, while the 0x7f byte in a case above
  // is refused.
  EXPECT_EQ(ravlin_oauthbearer_set_token(rk, "tok en\t", later, "p", ext_ok, 2, errstr, sizeof errstr),
            RAVLIN_RESP_ERR_NO_ERROR)
      << errstr;
  EXPECT_TRUE(ravlin_sasl_ready(rk));
  // An expiry too far away for microseconds is kept as the furthest one.
  EXPECT_EQ(ravlin_oauthbearer_set_token(rk, "t", INT64_MAX, "p", nullptr, 0, errstr, sizeof errstr),
            RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_destroy(rk);
}

// The configuration is complete and valid for PLAIN, and the token and its lifetime are
// acceptable, so the mechanism is the one reason left for the state error. Setting a token and
// reporting a failure must both give it.
TEST(OauthbearerSetToken, OtherMechanismIsAStateError) {
  ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", "127.0.0.1:9"},
                                  {"security.protocol", "sasl_plaintext"},
                                  {"sasl.mechanisms", "PLAIN"},
                                  {"sasl.username", "u"},
                                  {"sasl.password", "p"}});
  char errstr[512];
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  EXPECT_EQ(ravlin_oauthbearer_set_token(rk, "t", NowMs() + 60000, "p", nullptr, 0, errstr, sizeof errstr),
            RAVLIN_RESP_ERR__STATE);
  EXPECT_STREQ(errstr, "SASL/OAUTHBEARER is not the configured authentication mechanism");
  EXPECT_EQ(ravlin_oauthbearer_set_token_failure(rk, "x"), RAVLIN_RESP_ERR__STATE);
  ravlin_destroy(rk);
}

// A failure is reported when its text differs from the one before, not when it is new overall. The
// five calls produce first, second, first, hence two reports of "first" and one of "second".
// Repeats are still accepted and return no error.
TEST(OauthbearerSetToken, FailureReportedOncePerText) {
  Seen seen;
  ravlin_t *rk = OauthHandle({}, &seen);
  ASSERT_NE(rk, nullptr);
  // Null and empty texts are refused before the sequence starts, so they neither reach the error
  // callback nor count as a previous text.
  EXPECT_EQ(ravlin_oauthbearer_set_token_failure(rk, nullptr), RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_EQ(ravlin_oauthbearer_set_token_failure(rk, ""), RAVLIN_RESP_ERR__INVALID_ARG);
  for (const char *t : {"first", "first", "second", "second", "first"})
    EXPECT_EQ(ravlin_oauthbearer_set_token_failure(rk, t), RAVLIN_RESP_ERR_NO_ERROR);
  // The reports wait until the application polls; without this call the counts below would stay at
  // zero.
  ravlin_poll(rk, 200);
  EXPECT_EQ(seen.Count("Failed to acquire SASL OAUTHBEARER token: first"), 2);
  EXPECT_EQ(seen.Count("Failed to acquire SASL OAUTHBEARER token: second"), 1);
  ravlin_destroy(rk);
}

// Both waits poll inside their condition, because the refresh callback runs from the poll. A
// condition that merely watched the counter would never see it move.
TEST(OauthbearerRefresh, CallbackAgainAtEightyPercent) {
  Seen seen;
  ravlin_t *rk = OauthHandle({{"sasl.oauthbearer.config", "principal=x"}}, &seen);
  ASSERT_NE(rk, nullptr);
  // The first request is served by the application's poll.
  EXPECT_TRUE(WaitUntil(
      [&] {
        ravlin_poll(rk, 10);
        return seen.refreshes.load() >= 1;
      },
      ravlin_test::kEventWaitMs));
  // Read without the lock: the callback ran during this thread's own polls, and no further request
  // comes until a token or a failure has been set.
  EXPECT_EQ(seen.config, "principal=x");
  char errstr[512];
  // A token with 3 s left: the next request comes after 2.4 s, not before a token or failure.
  ASSERT_EQ(ravlin_oauthbearer_set_token(rk, "t", NowMs() + 3000, "p", nullptr, 0, errstr, sizeof errstr),
            RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_TRUE(WaitUntil(
      [&] {
        ravlin_poll(rk, 10);
        return seen.refreshes.load() >= 2;
      },
      ravlin_test::kEventWaitMs));
  ravlin_destroy(rk);
}

// The handle has a refresh callback as well. Polling the main queue for events must deliver the
// request as an event and leave that callback uncalled, which the zero count at the end verifies.
TEST(OauthbearerRefresh, EventOnTheMainQueue) {
  Seen seen;
  ravlin_t *rk = OauthHandle({{"sasl.oauthbearer.config", "principal=ev"}}, &seen);
  ASSERT_NE(rk, nullptr);
  ravlin_queue_t *q = ravlin_queue_get_main(rk);
  ravlin_event_t *ev = nullptr;
  // Other events can come first, such as connection errors. Each is destroyed and ev reset to
  // null, so on success ev holds the one wanted event, which the test then owns. The result of the
  // wait is not needed since ev itself is asserted.
  WaitUntil(
      [&] {
        ev = ravlin_queue_poll(q, 100);
        if (ev && ravlin_event_type(ev) != RAVLIN_EVENT_OAUTHBEARER_TOKEN_REFRESH) {
          ravlin_event_destroy(ev);
          ev = nullptr;
        }
        return ev != nullptr;
      },
      ravlin_test::kEventWaitMs);
  ASSERT_NE(ev, nullptr);
  EXPECT_STREQ(ravlin_event_name(ev), "SaslOAuthBearerTokenRefresh");
  EXPECT_STREQ(ravlin_event_config_string(ev), "principal=ev");
  ravlin_event_destroy(ev);
  EXPECT_EQ(seen.refreshes.load(), 0) << "an event is not also a callback";
  // The queue reference is given back before the handle is destroyed.
  ravlin_queue_destroy(q);
  ravlin_destroy(rk);
}

/* An OAUTHBEARER exchange driven by hand on a transport of its own (legacy
 * framing: the client's frames go to the other end of a socket pair). */
class OauthbearerExchange : public ::testing::Test {
 protected:
  // Leaves a broker object and a connected socket pair, with the client writing to the first
  // socket and the test reading from the second. No token is set, so each test decides whether a
  // login can start.
  void SetUp() override {
    rk_ = OauthHandle({}, &seen_);
    ASSERT_NE(rk_, nullptr);
    rkb_ = ravlin_broker_add_logical(rk_, "test-oauthbearer");
    {
      // The feature flags are changed under the broker's lock, as a running handle has threads of
      // its own.
      std::lock_guard lk(rkb_->lock);
      rkb_->features |= RAVLIN_FEATURE_SASL_HANDSHAKE;
    }
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    trans_.rkb = rkb_;
    trans_.sock = fds_[0];
  }
  // Undoes the setup from the inside out: first the SASL state, which uses the transport, then the
  // sockets, the broker reference and last the handle. When creation failed there is no handle,
  // and nothing else was set up either.
  void TearDown() override {
    if (!rk_) return;
    ravlin_sasl_close(&trans_);
    close(fds_[0]);
    close(fds_[1]);
    ravlin_broker_destroy(rkb_);
    ravlin_destroy(rk_);
  }
  /* The frames the client wrote, without their length prefixes. */
  std::vector<std::string> Frames() {
    // Reads what has already arrived and stops as soon as recv would block. The bytes are
    // consumed, so each call returns just the frames written since the previous one, and the tests
    // can check an exchange step by step.
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
    std::vector<std::string> frames;
    size_t at = 0;
    // Each frame starts with its length as four big-endian bytes. For 00 00 00 01 01 the length is
    // 1, the frame is the byte at index 4, and the position moves to 5, which ends the loop. The
    // casts to unsigned keep bytes from 0x80 up from turning negative before the shift.
    while (at + 4 <= got.size()) {
      uint32_t len = (static_cast<uint8_t>(got[at]) << 24) | (static_cast<uint8_t>(got[at + 1]) << 16) |
                     (static_cast<uint8_t>(got[at + 2]) << 8) | static_cast<uint8_t>(got[at + 3]);
      frames.push_back(got.substr(at + 4, len));
      at += 4 + len;
    }
    return frames;
  }
  Seen seen_;
  ravlin_t *rk_ = nullptr;
  ravlin_broker_t *rkb_ = nullptr;
  ravlin_transport_s trans_;
  int fds_[2] = {-1, -1};
};

// Runs the login twice without a token, before and after a failure is reported. The text of the
// reported failure has to appear in the second error, so that whoever reads the login error learns
// why the token is missing.
TEST_F(OauthbearerExchange, NoTokenNoLogin) {
  char errstr[512] = "";
  EXPECT_EQ(ravlin_sasl_oauthbearer_provider.client_new(&trans_, "h", errstr, sizeof errstr), -1);
  EXPECT_STREQ(errstr, "OAUTHBEARER cannot log in because there is no token available; last error: (not available)");
  // Drops whatever the first attempt left on the transport, so that the second starts afresh.
  ravlin_sasl_close(&trans_);
  ASSERT_EQ(ravlin_oauthbearer_set_token_failure(rk_, "endpoint down"), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(ravlin_sasl_oauthbearer_provider.client_new(&trans_, "h", errstr, sizeof errstr), -1);
  EXPECT_STREQ(errstr, "OAUTHBEARER cannot log in because there is no token available; last error: endpoint down");
  // Both attempts stop before writing: the broker's end of the socket pair must have received
  // nothing.
  EXPECT_TRUE(Frames().empty());
}

// Follows a rejected login in order. Starting the client sends the token and its extension, the
// broker's JSON error is answered with one byte, and the next broker message ends the exchange.
TEST_F(OauthbearerExchange, BrokerErrorIsAcknowledgedThenFails) {
  const char *ext[] = {"traceId", "abc"};
  char errstr[512] = "";
  ASSERT_EQ(ravlin_oauthbearer_set_token(rk_, "tok.en.", NowMs() + 60000, "alice", ext, 2, errstr, sizeof errstr),
            RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_EQ(ravlin_sasl_oauthbearer_provider.client_new(&trans_, "h", errstr, sizeof errstr), 0) << errstr;
  EXPECT_EQ(Frames(), std::vector<std::string>{std::string("n,,\x01" "auth=Bearer tok.en.\x01traceId=abc\x01\x01")});
  std::string status = "{\"status\":\"invalid_token\"}";
  // Returns 0 although the broker refused the token, because the client still owes its
  // acknowledgement. The JSON has to be kept, as the final error quotes it.
  ASSERT_EQ(ravlin_sasl_oauthbearer_provider.recv(&trans_, status.data(), status.size(), errstr, sizeof errstr), 0)
      << errstr;
  EXPECT_EQ(Frames(), std::vector<std::string>{std::string("\x01")}) << "the acknowledgement is one byte 0x01";
  std::string whatever = "anything";
  // The content of the second message does not matter. The resulting error carries the principal
  // and the JSON from the first message, not this text.
  EXPECT_EQ(ravlin_sasl_oauthbearer_provider.recv(&trans_, whatever.data(), whatever.size(), errstr, sizeof errstr),
            -1);
  EXPECT_STREQ(errstr, "SASL OAUTHBEARER authentication failed (principal=alice): {\"status\":\"invalid_token\"}");
}

// Covers the builder from configuration to handle, once with a token that is accepted and once
// with one that is refused. Creation succeeds both times; a bad extension shows as a reported
// failure and a handle that is not ready.
TEST(OauthbearerUnsecuredToken, BuiltInBuilderSetsTokenOrReportsFailure) {
  Seen seen;
  ravlin_t *rk = OauthHandle({{"enable.sasl.oauthbearer.unsecure.jwt", "true"},
                              {"sasl.oauthbearer.config", "principal=admin extension_traceId=1"}},
                             &seen, false);
  ASSERT_NE(rk, nullptr);
  // Checked without polling or waiting, which is valid only while the token is set before creation
  // returns.
  EXPECT_TRUE(ravlin_sasl_ready(rk)) << "the token is built during creation";
  ravlin_destroy(rk);
  // Accepted by the builder, refused when set.
  rk = OauthHandle({{"enable.sasl.oauthbearer.unsecure.jwt", "true"},
                    {"sasl.oauthbearer.config", "principal=admin extension_k1=v"}},
                   &seen, false);
  ASSERT_NE(rk, nullptr);
  EXPECT_FALSE(ravlin_sasl_ready(rk));
  // The failure happened during creation and has been waiting for a poll to hand it to the error
  // callback.
  ravlin_poll(rk, 200);
  EXPECT_EQ(seen.Count("Failed to acquire SASL OAUTHBEARER token: SASL/OAUTHBEARER extension keys must only consist "
                       "of A-Z or a-z characters: k1 (1)"),
            1);
  ravlin_destroy(rk);
}

// Basic authentication joins id and secret with a colon, and the receiver splits at the first one.
// Id "a:b" with secret "s" would arrive as user "a" with password "b:s", so creation must refuse
// it.
TEST(OauthbearerConf, OidcClientIdWithColonIsRefused) {
  ravlin_conf_t *conf = MakeConf({{"security.protocol", "sasl_plaintext"},
                                  {"sasl.mechanisms", "OAUTHBEARER"},
                                  {"sasl.oauthbearer.method", "oidc"},
                                  {"sasl.oauthbearer.client.id", "a:b"},
                                  {"sasl.oauthbearer.client.secret", "s"},
                                  {"sasl.oauthbearer.token.endpoint.url", "https://127.0.0.1:1/token"}});
  char errstr[512] = "";
  EXPECT_EQ(ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr), nullptr);
  EXPECT_STREQ(errstr, "`sasl.oauthbearer.client.id` must not contain ':' (HTTP Basic authentication cannot carry it)");
  // A failed creation leaves the configuration with the caller, so the test frees it.
  ravlin_conf_destroy(conf);
}

// A null and an empty scope both leave the parameter out. Spaces become %20, and a literal '+'
// becomes %2B, since a form decoder would otherwise read it as a space. The reported size excludes
// the terminating zero.
TEST(OidcRequest, FormBody) {
  struct Case {
    const char *scope;
    std::string body;
  } cases[] = {
      {nullptr, "grant_type=client_credentials"},
      {"", "grant_type=client_credentials"},
      {"openid", "grant_type=client_credentials&scope=openid"},
      // A '&' or '=' in the scope stays part of the scope.
      {"a b&c=d", "grant_type=client_credentials&scope=a%20b%26c%3Dd"},
      {"x+y%z", "grant_type=client_credentials&scope=x%2By%25z"},
  };
  for (const auto &c : cases) {
    size_t size = 0;
    char *body = ravlin_oidc_build_post_fields(c.scope, &size);
    EXPECT_EQ(std::string(body), c.body);
    EXPECT_EQ(size, c.body.size());
    std::free(body);
  }
}

TEST(OidcJwt, Claims) {
  std::string h = B64Url("{\"alg\":\"RS256\"}");
  // Wraps the claims in a three-part token. The header and the text "sig" merely fill the outer
  // parts, so a case is decided by its middle part, while the delimiter and base64 cases are
  // written out by hand.
  auto jwt = [&](const std::string &claims) { return h + "." + B64Url(claims) + ".sig"; };
  struct Case {
    std::string jwt;
    int ret;
    std::string err;
    std::string sub;
    double exp;
  } cases[] = {
      {jwt("{\"sub\":\"me\",\"exp\":1800000000}"), 0, "", "me", 1800000000},
      {jwt("{\"sub\":\"me\",\"exp\":1800000000.75}"), 0, "", "me", 1800000000.75},
      // A payload of 40 base64 characters has no padding to add.
      {jwt("{\"sub\":\"abc\",\"exp\":1800000000}"), 0, "", "abc", 1800000000},
      {jwt("{\"sub\":\"a\"}"), -1, "Expected JSON JWT response with \"exp\" field", "", 0},
      {"a.b", -1, "Failed to decode JWT payload: The token is invalid with less than 2 delimiters", "", 0},
      {"a.b.c.d", -1, "Failed to decode JWT payload: The token is invalid with more than 2 delimiters", "", 0},
      {"a.!!!!.c", -1, "Failed to decode JWT payload: Failed to decode base64 payload", "", 0},
      {jwt("not json"), -1, "Failed to parse JSON JWT payload", "", 0},
      {jwt("{\"sub\":\"me\",\"exp\":0}"), -1, "Expected JSON JWT response with valid \"exp\" field", "", 0},
      {jwt("{\"sub\":\"me\",\"exp\":-5}"), -1, "Expected JSON JWT response with valid \"exp\" field", "", 0},
      {jwt("{\"sub\":\"me\",\"exp\":\"1\"}"), -1, "Expected JSON JWT response with valid \"exp\" field", "", 0},
      {jwt("{\"exp\":1800000000}"), -1, "Expected JSON JWT response with \"sub\" field", "", 0},
      {jwt("{\"sub\":5,\"exp\":1800000000}"), -1, "Expected JSON JWT response with valid \"sub\" field", "", 0},
  };
  // Guards the no-padding case above: its 30 bytes of claims encode to exactly 40 characters. With
  // "me" as subject there are 29 bytes and one '=' to restore, so editing the text could silently
  // lose the case.
  EXPECT_EQ(B64Url("{\"sub\":\"abc\",\"exp\":1800000000}").size() % 4, 0u);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.jwt);
    char *sub = nullptr;
    double exp = 0;
    char errstr[512] = "";
    EXPECT_EQ(ravlin_oidc_jwt_claims(c.jwt.c_str(), &sub, &exp, errstr, sizeof errstr), c.ret);
    if (c.ret == 0) {
      EXPECT_STREQ(sub, c.sub.c_str());
      // Exact comparison of doubles is fine here, because 1800000000 and 1800000000.75 both have
      // exact binary forms. The second one shows that a fractional expiry is not cut to whole
      // seconds.
      EXPECT_EQ(exp, c.exp);
    } else {
      EXPECT_STREQ(errstr, c.err.c_str());
    }
    // The subject is allocated for the caller. It starts as null, so freeing it does no harm when
    // a failed call leaves it untouched.
    std::free(sub);
  }
}

/* Arrival times (seconds) of the token requests the endpoint saw. */
std::vector<double> RequestTimes(TokenEndpoint &ep) {
  // Keeps the order in which the endpoint lists the requests. An entry without a numeric time
  // yields NaN, which would fail the comparison of waits instead of passing unnoticed.
  std::vector<double> out;
  cJSON *reqs = ep.Requests();
  cJSON *r;
  cJSON_ArrayForEach(r, reqs) out.push_back(cJSON_GetNumberValue(cJSON_GetObjectItem(r, "time")));
  cJSON_Delete(reqs);
  return out;
}

TEST(KesHttp, PostExpectJsonAgainstTheTokenEndpoint) {
  TokenEndpoint ep("", "", "");
  ASSERT_TRUE(ep.ok()) << "test/peers/oidc/token_endpoint.py did not start";
  const char *body = "grant_type=client_credentials";
  // Each mode answers one request in turn. Retries do not include the first attempt: with 2
  // allowed, three of the four 429 answers are used and the last is returned as the error. A 401
  // ends after one request even though 4 retries are allowed.
  struct Case {
    std::vector<std::string> modes;
    int retries;
    // Otherwise the HTTP status, which can be 200 when the answer is not JSON, or -1 as for the
    // oversized answer.
    int code; /* 0: success with JSON */
    std::string err;
    size_t requests;
  } cases[] = {
      {{"429", "500", "ok"}, 4, 0, "", 3},
      {{"429", "429", "429", "429"}, 2, 429, "{\"error\": \"slow_down\"}", 3},
      {{"401"}, 4, 401, "{\"error\": \"invalid_client\", \"error_description\": \"refused by the test\"}", 1},
      {{"nonjson"}, 4, 200, "Response is not JSON encoded: text/plain", 1},
      {{"json-charset"}, 4, 0, "", 1},
      {{"huge"}, 4, -1, "", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.modes.front());
    // The endpoint is shared by the cases, so the request log and the modes are reset before each
    // call. Otherwise the counts and times would include earlier cases.
    ep.ClearRequests();
    ep.SetModes(c.modes);
    cJSON *json = nullptr;
    std::string url = ep.Url();
    kes_http_error_t *herr =
        kes_http_post_expect_json(nullptr, url.c_str(), nullptr, body, std::strlen(body), 20, c.retries, 200, &json);
    if (c.code == 0) {
      // The message after << is evaluated only if the expectation fails, so a null herr is not
      // dereferenced here.
      EXPECT_EQ(herr, nullptr) << herr->errstr;
      ASSERT_NE(json, nullptr);
      EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(json, "access_token")));
    } else {
      ASSERT_NE(herr, nullptr);
      EXPECT_EQ(herr->code, c.code) << herr->errstr;
      if (!c.err.empty()) { EXPECT_EQ(std::string(herr->errstr), c.err); }
      EXPECT_EQ(json, nullptr);
    }
    // The gaps are checked as lower bounds with 10 ms of tolerance: at least 0.19 s before the
    // second request and 0.39 s before the third. There is no upper bound, so a slow machine does
    // not fail the test.
    std::vector<double> times = RequestTimes(ep);
    EXPECT_EQ(times.size(), c.requests);
    // Waits of 200 ms, then 400 ms, between the attempts.
    for (size_t i = 1; i < times.size(); i++) EXPECT_GE(times[i] - times[i - 1], 0.2 * static_cast<double>(i) - 0.01);
    if (herr) kes_http_error_destroy(herr);
    cJSON_Delete(json);
  }
  // A refused connection is a transfer failure and is not retried.
  cJSON *json = nullptr;
  // No endpoint counts the attempts here. With 4 retries allowed and a wait of 5000 ms, a retry
  // would show up as a much longer run.
  kes_http_error_t *herr =
      kes_http_post_expect_json(nullptr, "http://127.0.0.1:9/token", nullptr, body, std::strlen(body), 5, 4, 5000, &json);
  ASSERT_NE(herr, nullptr);
  EXPECT_EQ(herr->code, -1);
  kes_http_error_destroy(herr);
  // Only HTTP and HTTPS.
  herr = kes_http_post_expect_json(nullptr, "file:///etc/passwd", nullptr, body, std::strlen(body), 5, 0, 10, &json);
  ASSERT_NE(herr, nullptr);
  EXPECT_EQ(herr->code, -1);
  EXPECT_EQ(json, nullptr);
  kes_http_error_destroy(herr);
}

// The token must arrive without the application polling, since the wait below only looks at the
// ready state. The recorded request is then compared piece by piece: headers, credentials, raw
// body and the form as the endpoint decoded it.
TEST(Oidc, HandleFetchesItsTokenWithBasicAuthAndFormBody) {
  TokenEndpoint ep("", "ostrel-client", "s3cr3t-value");
  ASSERT_TRUE(ep.ok());
  Seen seen;
  std::string url = ep.Url();
  // Captured lines outlast a single test, so they are cleared before the handle exists. The
  // warning count at the end then covers this handle alone.
  LogCapture::Get().Clear();
  ravlin_t *rk = OauthHandle({{"sasl.oauthbearer.method", "oidc"},
                              {"sasl.oauthbearer.client.id", "ostrel-client"},
                              {"sasl.oauthbearer.client.secret", "s3cr3t-value"},
                              {"sasl.oauthbearer.scope", "read write&admin=1"},
                              {"sasl.oauthbearer.extensions", "traceId=abc, other=x"},
                              {"sasl.oauthbearer.token.endpoint.url", url.c_str()},
                              {"debug", "all"}},
                             &seen, false);
  ASSERT_NE(rk, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return ravlin_sasl_ready(rk); }, ravlin_test::kEventWaitMs)) << LogCapture::Get().Dump();
  cJSON *reqs = ep.Requests();
  ASSERT_EQ(cJSON_GetArraySize(reqs), 1);
  cJSON *r = cJSON_GetArrayItem(reqs, 0);
  cJSON *headers = cJSON_GetObjectItem(r, "headers");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(headers, "Accept")), "application/json");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(headers, "Content-Type")),
               "application/x-www-form-urlencoded");
  // Builds the expected credentials independently, as id, colon and secret in base64. The encoded
  // text is kept until the end, because the log is searched for it too.
  std::string basic = "ostrel-client:s3cr3t-value";
  kes_chariov_t in = {basic.data(), basic.size()};
  char *b64 = kes_base64_encode_str(&in);
  EXPECT_EQ(std::string(cJSON_GetStringValue(cJSON_GetObjectItem(headers, "Authorization"))),
            std::string("Basic ") + b64);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(r, "body")),
               "grant_type=client_credentials&scope=read%20write%26admin%3D1");
  // The endpoint lists each form field with an array of values. The decoded scope must equal the
  // configured one, including the '&' that would otherwise have started a second parameter named
  // admin.
  cJSON *scope = cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetObjectItem(r, "form"), "scope"), 0);
  EXPECT_STREQ(cJSON_GetStringValue(scope), "read write&admin=1");
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(r, "form"), "admin"), nullptr) << "'&' added a parameter";
  cJSON_Delete(reqs);
  // Destroyed before the log is examined, so that lines written during shutdown are searched as
  // well.
  ravlin_destroy(rk);
  // Secrets stay out of the log, even with every debug context; a plain
  // http URL is warned about once.
  EXPECT_FALSE(LogCapture::Get().Has("s3cr3t-value"));
  EXPECT_FALSE(LogCapture::Get().Has(b64));
  EXPECT_EQ(LogCapture::Get().Count("sasl.oauthbearer.token.endpoint.url is plain http"), 1);
  std::free(b64);
}

// The endpoint answers with a token whose expiry lies very far ahead. The handle must become ready
// all the same, not treat the time as invalid or already past.
TEST(Oidc, FarExpiryIsAccepted) {
  TokenEndpoint ep("", "", "");
  ASSERT_TRUE(ep.ok());
  ep.SetModes({"farexp"});
  Seen seen;
  std::string url = ep.Url();
  ravlin_t *rk = OauthHandle({{"sasl.oauthbearer.method", "oidc"},
                              {"sasl.oauthbearer.client.id", "id"},
                              {"sasl.oauthbearer.client.secret", "secret"},
                              {"sasl.oauthbearer.token.endpoint.url", url.c_str()}},
                             &seen, false);
  ASSERT_NE(rk, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return ravlin_sasl_ready(rk); }, ravlin_test::kEventWaitMs));
  ravlin_destroy(rk);
}

// Takes refusals through the whole retrieval: first a wrong secret, which the endpoint answers
// with 401, then answers that look successful but hold no usable token. Each must reach the error
// callback and leave the handle not ready.
TEST(Oidc, RefusedRequestIsATokenFailure) {
  TokenEndpoint ep("", "ostrel-client", "right");
  ASSERT_TRUE(ep.ok());
  Seen seen;
  std::string url = ep.Url();
  LogCapture::Get().Clear();
  ravlin_t *rk = OauthHandle({{"sasl.oauthbearer.method", "oidc"},
                              {"sasl.oauthbearer.client.id", "ostrel-client"},
                              {"sasl.oauthbearer.client.secret", "wrong"},
                              {"sasl.oauthbearer.token.endpoint.url", url.c_str()}},
                             &seen, false);
  ASSERT_NE(rk, nullptr);
  // Unlike the successful retrieval, this wait has to poll, because the failure reaches Seen
  // through the error callback.
  EXPECT_TRUE(WaitUntil(
      [&] {
        ravlin_poll(rk, 10);
        return seen.Count("Failed to acquire SASL OAUTHBEARER token") > 0;
      },
      ravlin_test::kEventWaitMs));
  // The application sees the endpoint's own error body, while the log line checked next adds the
  // URL and the status code.
  EXPECT_EQ(seen.Count("Failed to acquire SASL OAUTHBEARER token: {\"error\": \"invalid_client\"}"), 1);
  EXPECT_TRUE(LogCapture::Get().Has("Failed to retrieve OIDC token from \"" + url + "\": {\"error\": \"invalid_client\"} (401)"));
  EXPECT_EQ(RequestTimes(ep).size(), 1u) << "401 is not retried";
  EXPECT_FALSE(ravlin_sasl_ready(rk));
  ravlin_destroy(rk);

  // Answers without a usable token.
  struct Case {
    const char *mode;
    const char *text;
  } cases[] = {
      {"nonjson", "Response is not JSON encoded: text/plain"},
      {"badtoken", "Failed to decode JWT payload: The token is invalid with less than 2 delimiters"},
      {"expired", "Must supply an unexpired token"},
  };
  TokenEndpoint open_ep("", "", "");
  ASSERT_TRUE(open_ep.ok());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    // Set before the handle is created, because the handle asks for its token on its own and could
    // otherwise receive the previous case's answer.
    open_ep.SetModes({c.mode});
    std::string u = open_ep.Url();
    // A new object for each case, so an error left from an earlier handle cannot satisfy the wait.
    Seen s;
    ravlin_t *h = OauthHandle({{"sasl.oauthbearer.method", "oidc"},
                               {"sasl.oauthbearer.client.id", "id"},
                               {"sasl.oauthbearer.client.secret", "secret"},
                               {"sasl.oauthbearer.token.endpoint.url", u.c_str()}},
                              &s, false);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(WaitUntil(
        [&] {
          ravlin_poll(h, 10);
          return s.Count(c.text) > 0;
        },
        ravlin_test::kEventWaitMs));
    EXPECT_FALSE(ravlin_sasl_ready(h));
    ravlin_destroy(h);
  }
}

}  // namespace
