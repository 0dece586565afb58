// TLS and SASL without a broker: the RFC 7677 SCRAM-SHA-256 computation, Hi()
// with one iteration, the client nonce, saslname escaping, SCRAM attribute
// lookup and the refusals of bad server messages, the provider choice and the
// configuration checks at handle creation, and in-memory certificates.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_transport.h"
#include "core/ravlin_cert.h"
#include "core/ravlin_handle.h"
#include "kes/kesbase64.h"
#include "ravlin_test_util.h"
#include "sasl/ravlin_sasl.h"
#include "ssl/ravlin_ssl.h"

using ravlin_test::MakeConf;

namespace {

std::string B64(const std::string &s) {
  kes_chariov_t in = {const_cast<char *>(s.data()), s.size()};
  char *p = kes_base64_encode_str(&in);
  std::string r = p;
  std::free(p);
  return r;
}
std::string Unb64(const std::string &s) {
  kes_chariov_t in = {const_cast<char *>(s.data()), s.size()}, out = {nullptr, 0};
  EXPECT_EQ(kes_base64_decode(&in, &out), 0);
  std::string r(out.ptr, out.size);
  std::free(out.ptr);
  return r;
}
std::string Hmac(const std::string &key, const std::string &data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<char *>(md), n);
}

/* Hi() and the derived keys give the proof and the server signature of
 * RFC 7677's example (user "user", password "pencil", 4096 iterations). */
TEST(Scram, Rfc7677Sha256Example) {
  const std::string password = "pencil", salt = Unb64("W22ZaJ0SNY7soEsUEjb6gQ==");
  const std::string client_first_bare = "n=user,r=rOprNGfwEbeRWgbNEkqO";
  const std::string server_first =
      "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
  const std::string without_proof = "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
  char outbuf[EVP_MAX_MD_SIZE];
  kes_chariov_t in = {const_cast<char *>(password.data()), password.size()};
  kes_chariov_t s = {const_cast<char *>(salt.data()), salt.size()}, out = {outbuf, 0};
  ASSERT_EQ(ravlin_ssl_hmac(nullptr, EVP_sha256(), &in, &s, 4096, &out), 0);
  ASSERT_EQ(out.size, 32u);
  std::string salted(out.ptr, out.size);
  std::string client_key = Hmac(salted, "Client Key");
  unsigned char stored[32];
  SHA256(reinterpret_cast<const unsigned char *>(client_key.data()), client_key.size(), stored);
  std::string auth = client_first_bare + "," + server_first + "," + without_proof;
  std::string client_sig = Hmac(std::string(reinterpret_cast<char *>(stored), 32), auth);
  std::string proof(32, '\0');
  for (int i = 0; i < 32; i++) proof[i] = static_cast<char>(client_key[i] ^ client_sig[i]);
  EXPECT_EQ(B64(proof), "dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  EXPECT_EQ(B64(Hmac(Hmac(salted, "Server Key"), auth)), "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
}

TEST(Scram, HiWithOneIterationIsTheFirstHmac) {
  const std::string key = "k", salt = "salt";
  char outbuf[EVP_MAX_MD_SIZE];
  kes_chariov_t in = {const_cast<char *>(key.data()), key.size()};
  kes_chariov_t s = {const_cast<char *>(salt.data()), salt.size()}, out = {outbuf, 0};
  ASSERT_EQ(ravlin_ssl_hmac(nullptr, EVP_sha512(), &in, &s, 1, &out), 0);
  EXPECT_EQ(std::string(out.ptr, out.size), []() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n;
    std::string data = std::string("salt") + std::string("\0\0\0\1", 4);
    HMAC(EVP_sha512(), "k", 1, reinterpret_cast<const unsigned char *>(data.data()), data.size(), md, &n);
    return std::string(reinterpret_cast<char *>(md), n);
  }());
}

/* A digest that HMAC refuses (an extendable-output one) fails Hi() at its
 * first HMAC, which the broker's debug line names. */
TEST(Scram, HiFailsAtTheFirstHmacForADigestHmacRefuses) {
  ravlin_test::TestHandle th({{"debug", "security"}, {"log_level", "7"}});
  ravlin_test::TestBroker b(&th.rk);
  ravlin_test::LogCapture::Get().Clear();
  const std::string key = "k", salt = "salt";
  char outbuf[EVP_MAX_MD_SIZE];
  kes_chariov_t in = {const_cast<char *>(key.data()), key.size()};
  kes_chariov_t s = {const_cast<char *>(salt.data()), salt.size()}, out = {outbuf, 0};
  EXPECT_EQ(ravlin_ssl_hmac(b.rkb, EVP_shake128(), &in, &s, 4096, &out), -1);
  EXPECT_EQ(out.size, 0u);
  EXPECT_EQ(ravlin_test::LogCapture::Get().Count("|SSLHMAC|"), 1)
      << ravlin_test::LogCapture::Get().Dump();
  EXPECT_TRUE(ravlin_test::LogCapture::Get().Has("HMAC priming failed"))
      << ravlin_test::LogCapture::Get().Dump();
}

TEST(Scram, NonceIsPrintableWithoutCommaAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    char nonce[33];
    ravlin_sasl_scram_generate_nonce(nonce);
    ASSERT_EQ(std::strlen(nonce), 32u);
    for (char c : std::string(nonce)) {
      EXPECT_GE(c, '-');
      EXPECT_LE(c, '~');
      EXPECT_NE(c, ',');
    }
    EXPECT_TRUE(seen.insert(nonce).second);
  }
}

TEST(Scram, SaslnameEscapingAndAttributes) {
  char *safe = ravlin_sasl_safe_string("a,b=c");
  EXPECT_STREQ(safe, "a=2Cb=3Dc");
  std::free(safe);
  char errstr[256];
  struct {
    const char *msg;
    char attr;
    const char *want; /* nullptr: not found */
  } cases[] = {
      {"r=abc,s=c2FsdA==,i=4096", 'r', "abc"}, {"r=abc,s=c2FsdA==,i=4096", 'i', "4096"},
      {"r=abc,s=,i=1", 's', ""},               {"rx=abc,r=z", 'r', "z"},
      {"v=abc", 'e', nullptr},                 {"", 'r', nullptr},
  };
  for (const auto &c : cases) {
    char *v = ravlin_sasl_scram_get_attr(c.msg, std::strlen(c.msg), c.attr, "Thing", errstr, sizeof errstr);
    if (c.want) {
      ASSERT_NE(v, nullptr) << c.msg;
      EXPECT_STREQ(v, c.want);
    } else {
      EXPECT_EQ(v, nullptr) << c.msg;
      EXPECT_EQ(std::string(errstr), std::string("Thing: could not find attribute (") + c.attr + ")");
    }
    std::free(v);
  }
}

/* A SASL_PLAINTEXT handle whose SCRAM exchange is driven by hand on a
 * transport of its own (SaslAuthenticate framing). */
class ScramExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    char errstr[512];
    rk_ = ravlin_new(RAVLIN_PRODUCER,
                     MakeConf({{"security.protocol", "sasl_plaintext"},
                               {"sasl.mechanisms", "SCRAM-SHA-256"},
                               {"sasl.username", "user"},
                               {"sasl.password", "pencil"}}),
                     errstr, sizeof errstr);
    ASSERT_NE(rk_, nullptr) << errstr;
    rkb_ = ravlin_broker_add_logical(rk_, "test-scram");
    {
      std::lock_guard lk(rkb_->lock);
      rkb_->features |= RAVLIN_FEATURE_SASL_HANDSHAKE;
    }
    // Legacy framing: the client's messages go to the other end of a socket pair.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    trans_.rkb = rkb_;
    trans_.sock = fds_[0];
  }
  void TearDown() override {
    if (!rk_) return;
    ravlin_sasl_close(&trans_);
    close(fds_[0]);
    close(fds_[1]);
    ravlin_broker_destroy(rkb_);
    ravlin_destroy(rk_);
  }
  /* Starts the exchange and answers with a server-first-message built from the
   * client's nonce; the result of the mechanism and its error text. */
  std::pair<int, std::string> ServerFirst(const std::string &fmt_extends_nonce) {
    char errstr[512] = "";
    EXPECT_EQ(ravlin_sasl_scram_provider.client_new(&trans_, "h", errstr, sizeof errstr), 0) << errstr;
    std::string nonce = Nonce();
    std::string msg = fmt_extends_nonce;
    for (size_t at; (at = msg.find("{n}")) != std::string::npos;) msg.replace(at, 3, nonce);
    int r = ravlin_sasl_scram_provider.recv(&trans_, msg.data(), msg.size(), errstr, sizeof errstr);
    Drain();
    return {r, errstr};
  }
  /* The frames the client wrote. */
  std::string Drain() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }
  std::string Nonce() {
    // The nonce is the state's first field after the state itself.
    struct peek {
      int state;
      char cnonce[33];
    };
    return static_cast<peek *>(trans_.sasl)->cnonce;
  }
  ravlin_t *rk_ = nullptr;
  ravlin_broker_t *rkb_ = nullptr;
  ravlin_transport_s trans_;
  int fds_[2] = {-1, -1};
};

TEST_F(ScramExchange, BadServerFirstMessagesAreRefused) {
  struct {
    const char *msg;
    const char *err;
  } cases[] = {
      {"m=ext,r={n}x,s=c2FsdA==,i=4096", "Unsupported mandatory SCRAM extension"},
      {"r={n}x,s=c2FsdA==,i=4096,m=late", "Unsupported mandatory SCRAM extension"},
      {"r={n},s=c2FsdA==,i=4096", "Server/client nonce mismatch in server-first-message"},
      {"r=other{n},s=c2FsdA==,i=4096", "Server/client nonce mismatch in server-first-message"},
      {"r={n}x,s=c2F*dA==,i=4096", "Invalid Base64 Salt in server-first-message"},
      {"r={n}x,i=4096", "Salt in server-first-message: could not find attribute (s)"},
      {"r={n}x,s=c2FsdA==,i=1000001", "Invalid value (not integer or too large) for Iteration count in server-first-message"},
      {"r={n}x,s=c2FsdA==,i=12a", "Invalid value (not integer or too large) for Iteration count in server-first-message"},
      {"r={n}x,s=c2FsdA==", "Iteration count in server-first-message: could not find attribute (i)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.msg);
    auto [r, err] = ServerFirst(c.msg);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, c.err);
    ravlin_sasl_close(&trans_);
  }
}

TEST_F(ScramExchange, ServerFinalMessages) {
  // The largest count accepted, then the broker's error and a bad signature.
  auto [r, err] = ServerFirst("r={n}x,s=c2FsdA==,i=1000000");
  ASSERT_EQ(r, 0) << err;
  // The client-final-message went out framed: length, "c=biws,r=<nonce>x,p=<proof>".
  char errstr[512];
  std::string e = "e=invalid-proof,v=abc";
  EXPECT_EQ(ravlin_sasl_scram_provider.recv(&trans_, e.data(), e.size(), errstr, sizeof errstr), -1);
  EXPECT_STREQ(errstr, "SASL SCRAM authentication failed: broker responded with invalid-proof");
  std::string v = "v=AAAA";
  EXPECT_EQ(ravlin_sasl_scram_provider.recv(&trans_, v.data(), v.size(), errstr, sizeof errstr), -1);
  EXPECT_EQ(std::string(errstr).rfind("SASL SCRAM authentication failed: ServerSignature mismatch (server's AAAA != ours ", 0), 0u)
      << errstr;
  std::string none = "x=1";
  EXPECT_EQ(ravlin_sasl_scram_provider.recv(&trans_, none.data(), none.size(), errstr, sizeof errstr), -1);
  EXPECT_STREQ(errstr, "SASL SCRAM authentication failed: no verifier or server-error returned from broker");
}

TEST(Sasl, ProviderChoiceAndCredentialChecks) {
  struct {
    std::vector<std::pair<const char *, const char *>> props;
    const char *err; /* nullptr: created */
  } cases[] = {
      {{{"security.protocol", "sasl_plaintext"}},
       "No provider for SASL mechanism GSSAPI: recompile libravlin with libsasl2 or openssl support. Current build "
       "options: PLAIN SASL_SCRAM OAUTHBEARER"},
      {{{"security.protocol", "sasl_ssl"}, {"sasl.mechanisms", "scram-sha-256"}},
       "Unsupported SASL mechanism: scram-sha-256"},
      {{{"security.protocol", "sasl_plaintext"}, {"sasl.mechanisms", "SCRAM-SHA-384"}, {"sasl.username", "u"},
        {"sasl.password", "p"}},
       "Unsupported hash function: SCRAM-SHA-384 (try SCRAM-SHA-512)"},
      {{{"security.protocol", "sasl_plaintext"}, {"sasl.mechanisms", "PLAIN"}, {"sasl.username", "u"}},
       "sasl.username and sasl.password must be set"},
      {{{"security.protocol", "sasl_plaintext"}, {"sasl.mechanisms", "SCRAM-SHA-512"}, {"sasl.password", "p"}},
       "sasl.username and sasl.password must be set"},
      {{{"security.protocol", "sasl_plaintext"}, {"sasl.mechanisms", "PLAIN"}, {"sasl.username", "u"},
        {"sasl.password", "p"}},
       nullptr},
  };
  for (const auto &c : cases) {
    ravlin_conf_t *conf = MakeConf({});
    char errstr[512] = "";
    for (const auto &[k, v] : c.props) ASSERT_EQ(ravlin_conf_set(conf, k, v, errstr, sizeof errstr), RAVLIN_CONF_OK);
    ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
    if (c.err) {
      EXPECT_EQ(rk, nullptr);
      EXPECT_STREQ(errstr, c.err);
      EXPECT_EQ(ravlin_last_error(), RAVLIN_RESP_ERR__INVALID_ARG);
      ravlin_conf_destroy(conf);
    } else {
      ASSERT_NE(rk, nullptr) << errstr;
      ravlin_error_t *e = ravlin_sasl_background_callbacks_enable(rk);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(ravlin_error_code(e), RAVLIN_RESP_ERR__NOT_CONFIGURED);
      ravlin_error_destroy(e);
      e = ravlin_sasl_set_credentials(rk, "other", nullptr);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(ravlin_error_code(e), RAVLIN_RESP_ERR__INVALID_ARG);
      ravlin_error_destroy(e);
      EXPECT_STREQ(rk->conf.sasl_username, "u");
      EXPECT_EQ(ravlin_sasl_set_credentials(rk, "other", "secret"), nullptr);
      EXPECT_STREQ(rk->conf.sasl_username, "other");
      EXPECT_EQ(ravlin_queue_get_sasl(rk), nullptr);
      ravlin_destroy(rk);
    }
  }
}

std::pair<std::string, std::string> SelfSigned(const char *cn);
const std::string &CaPemWithGarbage() {
  static const std::string pem = SelfSigned("ca").first + "garbage\n";
  return pem;
}

TEST(Tls, ContextSetUpFailures) {
  struct {
    std::vector<std::pair<const char *, const char *>> props;
    const char *prefix;
  } cases[] = {
      {{{"ssl.ca.location", "/nonexistent/ca.pem"}}, "ssl.ca.location failed: "},
      {{{"ssl.ca.pem", "not a certificate"}}, "failed to read certificate #0 from ssl.ca.pem: not in PEM format?: "},
      {{{"ssl.ca.pem", CaPemWithGarbage().c_str()}},
       "failed to read certificate #1 from ssl.ca.pem: not in PEM format?: "},
      {{{"ssl.certificate.location", "/nonexistent/c.pem"}}, "ssl.certificate.location failed: "},
      {{{"ssl.key.pem", "garbage"}}, "ssl.key.pem failed: not in PEM format?: "},
      {{{"ssl.keystore.location", "/nonexistent/k.p12"}, {"ssl.keystore.password", "x"}},
       "Failed to open ssl.keystore.location: /nonexistent/k.p12: "},
      {{{"ssl.cipher.suites", "NO-SUCH-CIPHER"}}, "ssl.cipher.suites failed: "},
      {{{"ssl.providers", ","}}, "ssl.providers expects a comma-separated list of OpenSSL 3.0.x providers"},
      {{{"ssl.providers", "no-such-provider"}}, "Failed to load OpenSSL provider \"no-such-provider\": "},
  };
  for (const auto &c : cases) {
    ravlin_conf_t *conf = MakeConf({{"security.protocol", "ssl"}});
    char errstr[512] = "";
    for (const auto &[k, v] : c.props) ASSERT_EQ(ravlin_conf_set(conf, k, v, errstr, sizeof errstr), RAVLIN_CONF_OK);
    ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
    EXPECT_EQ(rk, nullptr);
    EXPECT_EQ(std::string(errstr).rfind(c.prefix, 0), 0u) << errstr;
    if (std::string(c.prefix).ends_with(": ")) {
      EXPECT_GT(std::strlen(errstr), std::strlen(c.prefix)) << "no TLS error text after " << c.prefix;
    }
    if (rk) ravlin_destroy(rk);
    ravlin_conf_destroy(conf);
  }
  // No CA setting at all probes the usual locations; the handle is made.
  char errstr[512];
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"security.protocol", "ssl"}}), errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  EXPECT_NE(rk->ssl_ctx, nullptr);
  ravlin_destroy(rk);
}

/* A self-signed certificate and its key, as PEM texts. */
std::pair<std::string, std::string> SelfSigned(const char *cn) {
  EVP_PKEY *pkey = EVP_RSA_gen(2048);
  X509 *x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, pkey, EVP_sha256());
  BIO *b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char *p;
  long n = BIO_get_mem_data(b, &p);
  std::string cert(p, static_cast<size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &p);
  std::string key(p, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(pkey);
  return {cert, key};
}

TEST(Tls, InMemoryCertificates) {
  auto [c1, k1] = SelfSigned("one");
  auto [c2, k2] = SelfSigned("two");
  auto [c3, k3] = SelfSigned("three");
  ravlin_conf_t *conf = ravlin_conf_new();
  char errstr[512];
  // Three CA certificates in one PEM buffer: a store with all three.
  std::string cas = c1 + c2 + c3;
  ASSERT_EQ(ravlin_conf_set_ssl_cert(conf, RAVLIN_CERT_CA, RAVLIN_CERT_ENC_PEM, cas.data(), cas.size(), errstr,
                                     sizeof errstr),
            RAVLIN_CONF_OK)
      << errstr;
  auto *ca = static_cast<ravlin_cert_t *>(conf->ssl.ca);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(ca->store)), 3);
  // A certificate followed by text that is not PEM fails and keeps the slot.
  std::string bad = c1 + "trailing garbage\n";
  EXPECT_EQ(ravlin_conf_set_ssl_cert(conf, RAVLIN_CERT_CA, RAVLIN_CERT_ENC_PEM, bad.data(), bad.size(), errstr,
                                     sizeof errstr),
            RAVLIN_CONF_INVALID);
  EXPECT_EQ(std::string(errstr).rfind("Failed to read PEM CA (encoding PEM): ", 0), 0u) << errstr;
  EXPECT_EQ(conf->ssl.ca, ca);
  // One client certificate: no chain; with two more after it, a chain of two.
  ASSERT_EQ(ravlin_conf_set_ssl_cert(conf, RAVLIN_CERT_PUBLIC_KEY, RAVLIN_CERT_ENC_PEM, c1.data(), c1.size(), errstr,
                                     sizeof errstr),
            RAVLIN_CONF_OK);
  EXPECT_EQ(static_cast<ravlin_cert_t *>(conf->ssl.cert)->chain, nullptr);
  ASSERT_EQ(ravlin_conf_set_ssl_cert(conf, RAVLIN_CERT_PUBLIC_KEY, RAVLIN_CERT_ENC_PEM, cas.data(), cas.size(), errstr,
                                     sizeof errstr),
            RAVLIN_CONF_OK);
  EXPECT_EQ(sk_X509_num(static_cast<ravlin_cert_t *>(conf->ssl.cert)->chain), 2);
  // A key set twice keeps the second; a copy shares it until both are gone.
  ASSERT_EQ(ravlin_conf_set_ssl_cert(conf, RAVLIN_CERT_PRIVATE_KEY, RAVLIN_CERT_ENC_PEM, k1.data(), k1.size(), errstr,
                                     sizeof errstr),
            RAVLIN_CONF_OK);
  ASSERT_EQ(ravlin_conf_set_ssl_cert(conf, RAVLIN_CERT_PRIVATE_KEY, RAVLIN_CERT_ENC_PEM, k2.data(), k2.size(), errstr,
                                     sizeof errstr),
            RAVLIN_CONF_OK);
  auto *key = static_cast<ravlin_cert_t *>(conf->ssl.key);
  EXPECT_EQ(key->refcnt.load(), 1);
  ravlin_conf_t *copy = ravlin_conf_dup(conf);
  EXPECT_EQ(copy->ssl.key, key);
  EXPECT_EQ(key->refcnt.load(), 2);
  ravlin_conf_destroy(conf);
  EXPECT_EQ(key->refcnt.load(), 1);
  // Type 3 fails before parsing; clearing an empty slot succeeds.
  EXPECT_EQ(ravlin_conf_set_ssl_cert(copy, static_cast<ravlin_cert_type_t>(3), RAVLIN_CERT_ENC_PEM, "x", 1, errstr,
                                     sizeof errstr),
            RAVLIN_CONF_INVALID);
  EXPECT_STREQ(errstr, "Invalid certificate type 3");
  EXPECT_EQ(ravlin_conf_set_ssl_cert(copy, RAVLIN_CERT_CA, RAVLIN_CERT_ENC_PEM, nullptr, 0, errstr, sizeof errstr),
            RAVLIN_CONF_OK);
  EXPECT_EQ(ravlin_conf_set_ssl_cert(copy, RAVLIN_CERT_CA, RAVLIN_CERT_ENC_PEM, nullptr, 0, errstr, sizeof errstr),
            RAVLIN_CONF_OK);
  ravlin_conf_destroy(copy);
}

}  // namespace
