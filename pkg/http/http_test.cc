#include "pkg/http/http.h"

#include "pkg/http/testing/pki.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace ostrel::http {
namespace {

using namespace std::chrono_literals;

using testing::Bytes;
using testing::KeyPair;
using testing::Pki;
using testing::ThePki;

// ---------------------------------------------------------------------------
// An HTTPS server on 127.0.0.1 for the test.

struct ServerOptions {
  bool require_client_cert = false;
  std::string ciphers;  // TLS 1.2 cipher list; empty: OpenSSL's default
  int min_version = 0, max_version = 0;
};

ServerOptions Opts(bool require_client_cert, std::string ciphers = {}, int min_version = 0, int max_version = 0) {
  ServerOptions o;
  o.require_client_cert = require_client_cert;
  o.ciphers = std::move(ciphers);
  o.min_version = min_version;
  o.max_version = max_version;
  return o;
}

class TestServer {
 public:
  explicit TestServer(ServerOptions opts = {})
      : opts_(std::move(opts)), server_([this](SSL_CTX& ctx) { return SetUp(ctx); }) {
    server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server_.Get("/whoami", [](const httplib::Request& req, httplib::Response& res) {
      std::string who = "anonymous";
      if (X509* peer = SSL_get1_peer_certificate(req.ssl)) {
        char buf[256];
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
        who = buf;
        X509_free(peer);
      }
      res.set_content(who + " " + SSL_get_version(req.ssl), "text/plain");
    });
    server_.Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.has_header("Authorization") ? req.get_header_value("Authorization") : "none",
                      "text/plain");
    });
    // Answers once the server goes (or after a minute): after any client time-out.
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 6000 && !stopping_; ++i) std::this_thread::sleep_for(10ms);
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TestServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  httplib::Server& Raw() { return server_; }
  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  // The cipher suites of the last ClientHello, in the order offered.
  std::vector<std::uint16_t> OfferedSuites() {
    std::lock_guard lock(mu_);
    return offered_;
  }

 private:
  bool SetUp(SSL_CTX& ctx) {
    const Pki& pki = ThePki();
    SSL_CTX_use_certificate(&ctx, pki.server.cert);
    SSL_CTX_use_PrivateKey(&ctx, pki.server.key);
    if (opts_.require_client_cert) {
      X509_STORE* store = SSL_CTX_get_cert_store(&ctx);
      X509_STORE_add_cert(store, pki.ca.cert);
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    if (!opts_.ciphers.empty()) SSL_CTX_set_cipher_list(&ctx, opts_.ciphers.c_str());
    if (opts_.min_version) SSL_CTX_set_min_proto_version(&ctx, opts_.min_version);
    if (opts_.max_version) SSL_CTX_set_max_proto_version(&ctx, opts_.max_version);
    SSL_CTX_set_client_hello_cb(
        &ctx,
        [](SSL* s, int*, void* arg) {
          const unsigned char* p = nullptr;
          std::size_t n = SSL_client_hello_get0_ciphers(s, &p);
          std::vector<std::uint16_t> suites;
          for (std::size_t i = 0; i + 1 < n; i += 2) suites.push_back(static_cast<std::uint16_t>(p[i] << 8 | p[i + 1]));
          auto* self = static_cast<TestServer*>(arg);
          std::lock_guard lock(self->mu_);
          self->offered_ = std::move(suites);
          return SSL_CLIENT_HELLO_SUCCESS;
        },
        this);
    return true;
  }

  ServerOptions opts_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards offered_
  std::vector<std::uint16_t> offered_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

HTTPClientConfig TLSConfig(bool mtls = false) {
  HTTPClientConfig c;
  c.TLSEnabled = true;
  c.MTLS = mtls;
  c.Certs.CA = Bytes(ThePki().ca.CertPEM());
  if (mtls) {
    c.Certs.Cert = Bytes(ThePki().client.CertPEM());
    c.Certs.Key = Bytes(ThePki().client.KeyPEM());
  }
  return c;
}

errors::Result<Response> Get(const Client& client, const std::string& url) {
  Request r;
  r.URL = url;
  return client.Do(r);
}

// ---------------------------------------------------------------------------

TEST(NewHttpClient, TimeOuts) {
  auto c = NewHttpClient(std::nullopt, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Timeout(), 30s);
  EXPECT_FALSE(c->GetTransport().TLS);
  HTTPClientConfig cfg = TLSConfig();
  cfg.TimeoutInSecond = 180;
  c = NewHttpClient(cfg, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Timeout(), 180s);
  EXPECT_EQ(c->GetTransport().HandshakeTimeout, 180s);
  EXPECT_FALSE(c->GetTransport().Compression);
}

TEST(NewHttpClient, DecidesTLSByScheme) {
  EXPECT_TRUE(IsTLSEndpoint("https://kafka:8090"));
  EXPECT_TRUE(IsTLSEndpoint("HTTPS://kafka:8090"));
  EXPECT_FALSE(IsTLSEndpoint("http://https-proxy:8090"));
  EXPECT_FALSE(IsTLSEndpoint("kafka:8090/https"));
  EXPECT_FALSE(IsTLSEndpoint("https:kafka"));
}

TEST(TLS, TrustsExactlyTheGivenAuthorities) {
  TestServer server;
  struct Case {
    std::string name, ca;
    bool ok;
  } cases[] = {
      {"our CA", ThePki().ca.CertPEM(), true},
      {"unreadable blocks are skipped",
       "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n" + ThePki().other_ca.CertPEM() +
           ThePki().ca.CertPEM(),
       true},
      {"another CA", ThePki().other_ca.CertPEM(), false},
      {"no readable certificate trusts nothing", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       false},
      {"no CA: the system roots, which do not know ours", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPClientConfig cfg = TLSConfig();
    cfg.Certs.CA = Bytes(c.ca);
    auto client = NewHttpClient(cfg, false);
    ASSERT_TRUE(client) << client.error().Text();
    auto r = Get(*client, server.URL("/ok"));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? r->Body : r.error().Text());
    if (r) {
      EXPECT_EQ(r->Body, "ok");
    }
  }
}

TEST(TLS, VerifiesTheHostName) {
  TestServer server;
  auto client = NewHttpClient(TLSConfig(), false);
  ASSERT_TRUE(client);
  std::string url = server.URL("/ok");
  url.replace(url.find("127.0.0.1"), 9, "localhost");  // the certificate names only the IP
  auto r = Get(*client, url);
  EXPECT_FALSE(r);
}

TEST(TLS, MutualTLS) {
  TestServer server(Opts(true));
  auto without = NewHttpClient(TLSConfig(false), false);
  ASSERT_TRUE(without);
  EXPECT_FALSE(Get(*without, server.URL("/whoami")));

  auto with = NewHttpClient(TLSConfig(true), false);
  ASSERT_TRUE(with) << with.error().Text();
  auto r = Get(*with, server.URL("/whoami"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body.substr(0, 7), "client ");
}

TEST(TLS, UnreadableKeyPairFailsWithTheParserError) {
  struct Case {
    std::string name, cert, key;
  } cases[] = {
      {"encrypted key; KeyPassword is not used", ThePki().client.CertPEM(), ThePki().client.KeyPEM("secret")},
      {"no certificate", "", ThePki().client.KeyPEM()},
      {"key of another certificate", ThePki().client.CertPEM(), ThePki().server.KeyPEM()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPClientConfig cfg = TLSConfig(true);
    cfg.Certs.Cert = Bytes(c.cert);
    cfg.Certs.Key = Bytes(c.key);
    cfg.Certs.KeyPassword = "secret";
    auto client = NewHttpClient(cfg, false);
    ASSERT_FALSE(client);
    EXPECT_FALSE(client.error().Text().empty());
  }
}

TEST(Fips, RefusesPlainHTTP) {
  auto c = NewHttpClient(std::nullopt, true);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(),
            "Cannot create http client: TLS not Enabled in Application when FIPS mode is true in Operator");
  auto tls = NewHttpClient(TLSConfig(), true);
  ASSERT_TRUE(tls);
  auto r = Get(*tls, "http://127.0.0.1:1/ok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kFipsWithoutTLSMessage);
}

TEST(Fips, OffersTheSixSuitesOverTLS12) {
  TestServer server;
  auto c = NewHttpClient(TLSConfig(), true);
  ASSERT_TRUE(c);
  auto r = Get(*c, server.URL("/whoami"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "anonymous TLSv1.2");
  std::vector<std::uint16_t> offered;
  for (auto s : server.OfferedSuites())
    if (s != 0x00FF) offered.push_back(s);  // the renegotiation signal, not a suite
  EXPECT_EQ(offered, std::vector<std::uint16_t>(std::begin(kFipsCipherSuites), std::end(kFipsCipherSuites)));
}

TEST(Fips, RefusesServersOutsideTheSuitesAndVersion) {
  struct Case {
    std::string name;
    ServerOptions server;
    bool reached_without_fips;  // the server itself works
  } cases[] = {
      {"only a non-FIPS suite", Opts(false, "ECDHE-RSA-CHACHA20-POLY1305", 0, TLS1_2_VERSION), true},
      {"only TLS 1.3", Opts(false, "", TLS1_3_VERSION), true},
      {"only TLS 1.1", Opts(false, "ECDHE-RSA-AES128-SHA:@SECLEVEL=0", TLS1_1_VERSION, TLS1_1_VERSION), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.server);
    auto fips = NewHttpClient(TLSConfig(), true);
    ASSERT_TRUE(fips);
    EXPECT_FALSE(Get(*fips, server.URL("/ok")));
    if (c.reached_without_fips) {
      auto plain = NewHttpClient(TLSConfig(), false);
      ASSERT_TRUE(plain);
      auto r = Get(*plain, server.URL("/ok"));
      EXPECT_TRUE(r) << r.error().Text();
    }
  }
}

TEST(Timeout, WholeRequest) {
  TestServer server;
  HTTPClientConfig cfg = TLSConfig();
  cfg.TimeoutInSecond = 1;
  auto c = NewHttpClient(cfg, false);
  ASSERT_TRUE(c);
  auto r = Get(*c, server.URL("/slow"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("Timeout"), std::string::npos) << r.error().Text();
}

TEST(Proxy, EnvironmentProxiesAreNotUsed) {
  TestServer server;
  httplib::Server plain;
  plain.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  int port = plain.bind_to_any_port("127.0.0.1");
  std::thread t([&] { plain.listen_after_bind(); });
  // A proxy that does not exist: a client that used it would fail.
  const char* vars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) setenv(v, "http://127.0.0.1:1", 1);
  auto tls = NewHttpClient(TLSConfig(), false);
  auto nontls = NewHttpClient(std::nullopt, false);
  ASSERT_TRUE(tls && nontls);
  auto r1 = Get(*tls, server.URL("/ok"));
  auto r2 = Get(*nontls, "http://127.0.0.1:" + std::to_string(port) + "/ok");
  for (const char* v : vars) unsetenv(v);
  plain.stop();
  t.join();
  EXPECT_TRUE(r1) << r1.error().Text();
  EXPECT_TRUE(r2) << r2.error().Text();
}

// ---------------------------------------------------------------------------
// Authentication.

std::string AuthSeen(const Client& client, TestServer& server, const RequestContext& ctx,
                     std::string_view component) {
  Request req;
  req.URL = server.URL("/auth");
  if (const LibraryAuth* a = ctx.For(component)) {
    auto ok = PrepareRequest(*a, req);
    if (!ok) return "error: " + ok.error().Text();
  }
  auto r = client.Do(req);
  return r ? r->Body : "error: " + r.error().Text();
}

TEST(Auth, BasicCredentials) {
  TestServer server;
  auto client = NewHttpClient(TLSConfig(), false);
  ASSERT_TRUE(client);
  Credentials basic{BasicCredential{"alice", "s3cret:x"}, "basicCredentials"};
  for (auto component : {kKafkaRest, kTollan, kLexicor, kConnect}) {
    SCOPED_TRACE(component);
    RequestContext ctx = GetAuthenticationContext({}, &basic, component, *client);
    EXPECT_EQ(AuthSeen(*client, server, ctx, component), "Basic YWxpY2U6czNjcmV0Ong=");
  }
  // Other types and unknown components add nothing.
  transformers::authentication::credentials::BearerAuthentication token;
  token.FileAbsolutePath = "/mnt/token";
  Credentials bearer{token, "bearerCredentials"};
  RequestContext other = GetAuthenticationContext({}, &bearer, kConnect, *client);
  EXPECT_EQ(AuthSeen(*client, server, other, kConnect), "none");
  RequestContext unknown = GetAuthenticationContext({}, &basic, "vigilo", *client);
  EXPECT_FALSE(unknown.KafkaRest.ContextBasicAuth || unknown.Connect.ContextBasicAuth);
  EXPECT_EQ(AuthSeen(*client, server, GetAuthenticationContext({}, nullptr, kConnect, *client), kConnect), "none");
}

// A token endpoint on the test server.
struct TokenEndpoint {
  std::atomic<int> requests{0};
  std::atomic<bool> basic_allowed{true};
  std::atomic<int> expires_in{3600};
  std::atomic<int> status{200};
  std::mutex mu;  // guards last_body
  std::string last_body;

  void Install(TestServer& server) {
    server.Raw().Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      int n = ++requests;
      {
        std::lock_guard lock(mu);
        last_body = req.body;
      }
      bool header = req.get_header_value("Authorization") == "Basic Y2lkOmMlMkJzZWNyZXQ=";  // cid:c%2Bsecret
      bool body = req.body.find("client_id=cid&client_secret=c%2Bsecret") != std::string::npos;
      bool grant = req.body.starts_with("grant_type=client_credentials&scope=kafka");
      if (status != 200 || !grant || !(body || (header && basic_allowed))) {
        res.status = status != 200 ? status.load() : 401;
        res.set_content(R"({"error":"invalid_client"})", "application/json");
        return;
      }
      res.set_content(R"({"access_token":"t)" + std::to_string(n) + R"(","token_type":"bearer","expires_in":)" +
                          std::to_string(expires_in) + "}",
                      "application/json");
    });
  }
};

OAuthRestAuthentication OAuth(TestServer& server) {
  OAuthRestAuthentication o;
  o.ClientCredential = {"cid", "c+secret"};
  o.OAuthSettings.Scope = "kafka";
  o.OAuthSettings.TokenEndpointUri = server.URL("/token");
  return o;
}

TEST(Auth, OAuthTokenFetchedThroughTheClientAndReused) {
  TestServer server;
  TokenEndpoint token;
  token.Install(server);
  // Only a client trusting our CA reaches the token endpoint.
  auto client = NewHttpClient(TLSConfig(), false);
  ASSERT_TRUE(client);
  Credentials creds{OAuth(server), "oauthCredentials"};
  RequestContext ctx = GetAuthenticationContext({}, &creds, kConnect, *client);
  ASSERT_TRUE(ctx.OAuth2HTTPClient.has_value());
  EXPECT_EQ(AuthSeen(*client, server, ctx, kConnect), "Bearer t1");
  EXPECT_EQ(AuthSeen(*client, server, ctx, kConnect), "Bearer t1");
  EXPECT_EQ(token.requests, 1);

  // A context for an unknown component only carries the client.
  RequestContext unknown = GetAuthenticationContext({}, &creds, "vigilo", *client);
  EXPECT_TRUE(unknown.OAuth2HTTPClient.has_value());
  EXPECT_FALSE(unknown.Connect.ContextOAuth2);
}

TEST(Auth, OAuthTokenRenewedAfterExpiry) {
  TestServer server;
  TokenEndpoint token;
  token.Install(server);
  token.expires_in = 60;
  auto client = NewHttpClient(TLSConfig(), false);
  ASSERT_TRUE(client);
  auto now = std::chrono::system_clock::now();
  ClientCredentialsTokenSource source(*client, {"cid", "c+secret"}, server.URL("/token"), {"kafka"},
                                      [&now] { return now; });
  auto t = source.GetToken();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "t1");
  now += 45s;
  EXPECT_EQ(source.GetToken()->AccessToken, "t1");
  now += 10s;  // within the renewal margin before expiry
  EXPECT_EQ(source.GetToken()->AccessToken, "t2");
  EXPECT_EQ(token.requests, 2);
}

// The token's lifetime as the endpoint writes it, capped at 2^31-1 seconds
// (a lifetime near the 64-bit limit overflowed the expiry's arithmetic).
TEST(Auth, OAuthTokenLifetimeIsCapped) {
  TestServer server;
  std::string lifetime;
  server.Raw().Post("/token", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"access_token":"t","expires_in":)" + lifetime + "}", "application/json");
  });
  auto client = NewHttpClient(TLSConfig(), false);
  ASSERT_TRUE(client);
  const auto now = std::chrono::system_clock::now();
  constexpr std::chrono::seconds kCap{2147483647};
  struct Case {
    std::string lifetime;
    std::optional<std::chrono::seconds> expiresAfter;  // none: never expires
  } cases[] = {
      {"3600", 3600s},
      {"\"60\"", 60s},
      {"2147483648", kCap},
      {"36214748364700", kCap},
      {"9223372036854775807", kCap},
      {"18446744073709551615", kCap},
      {"\"9223372036854775807\"", kCap},
      {"1e300", kCap},
      {"90.5", 90s},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"-1e300", std::nullopt},
  };
  for (const auto& c : cases) {
    lifetime = c.lifetime;
    ClientCredentialsTokenSource source(*client, {"cid", "secret"}, server.URL("/token"), {}, [&now] { return now; });
    auto t = source.GetToken();
    ASSERT_TRUE(t) << c.lifetime << ": " << t.error().Text();
    ASSERT_EQ(t->Expiry.has_value(), c.expiresAfter.has_value()) << c.lifetime;
    if (c.expiresAfter) {
      EXPECT_EQ(*t->Expiry - now, *c.expiresAfter) << c.lifetime;
    }
  }
}

TEST(Auth, OAuthCredentialsInTheBodyWhenBasicIsRejected) {
  TestServer server;
  TokenEndpoint token;
  token.basic_allowed = false;
  token.expires_in = 1;  // expired at once: every call fetches
  token.Install(server);
  auto client = NewHttpClient(TLSConfig(), false);
  ASSERT_TRUE(client);
  ClientCredentialsTokenSource source(*client, {"cid", "c+secret"}, server.URL("/token"), {"kafka"});
  auto t = source.GetToken();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "t2");  // t1 was the rejected basic attempt
  EXPECT_EQ(token.requests, 2);
  t = source.GetToken();  // the working style is kept
  ASSERT_TRUE(t);
  EXPECT_EQ(token.requests, 3);
}

TEST(Auth, TokenFailureFailsTheRequest) {
  TestServer server;
  TokenEndpoint token;
  token.status = 500;
  token.Install(server);
  auto client = NewHttpClient(TLSConfig(), false);
  ASSERT_TRUE(client);
  Credentials creds{OAuth(server), "oauthCredentials"};
  RequestContext ctx = GetAuthenticationContext({}, &creds, kKafkaRest, *client);
  std::string seen = AuthSeen(*client, server, ctx, kKafkaRest);
  EXPECT_TRUE(seen.starts_with("error: oauth2: cannot fetch token")) << seen;
}

// ---------------------------------------------------------------------------
// URLs, requests and responses on a plain HTTP server.

TEST(Escape, PathSegmentsAndQueryComponents) {
  struct Case {
    std::string in, path, query;
  } cases[] = {
      {"a b/c", "a%20b%2Fc", "a+b%2Fc"},
      {"t+x:y=z@w$&", "t+x:y=z@w$&", "t%2Bx%3Ay%3Dz%40w%24%26"},
      {"?#%;,{}", "%3F%23%25%3B%2C%7B%7D", "%3F%23%25%3B%2C%7B%7D"},
      {"-._~Az09", "-._~Az09", "-._~Az09"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
}

TEST(Escape, RedactsPasswords) {
  EXPECT_EQ(RedactURL("https://alice:s3cret@kafka:8090/kafka/v3"), "https://alice:xxxxx@kafka:8090/kafka/v3");
  EXPECT_EQ(RedactURL("https://alice@kafka:8090/a@b"), "https://alice@kafka:8090/a@b");
  EXPECT_EQ(RedactURL("http://kafka:8090/x?u=a:b@c"), "http://kafka:8090/x?u=a:b@c");
  EXPECT_EQ(RedactURL("no url"), "no url");
}

// A plain HTTP server that records the raw request targets it saw.
class PlainServer {
 public:
  PlainServer() {
    // Called once a request is answered, with its body read.
    server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
      seenCv_.notify_all();
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~PlainServer() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& Raw() { return server_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Port() const { return port_; }
  // The requests answered so far. The logger runs after the answer has gone
  // out, so a client may hold the answer before its request is listed: wait
  // (a little) for `atLeast` of them.
  std::vector<httplib::Request> Seen(std::size_t atLeast = 0) {
    std::unique_lock lock(mu_);
    seenCv_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= atLeast; });
    return seen_;
  }

 private:
  httplib::Server server_;
  std::mutex mu_;  // guards seen_
  std::condition_variable seenCv_;
  std::vector<httplib::Request> seen_;
  int port_ = 0;
  std::thread thread_;
};

TEST(Do, BodiesAndContentTypes) {
  PlainServer server;
  auto echo = [](const httplib::Request&, httplib::Response& res) { res.status = 204; };
  server.Raw().Delete("/x", echo).Post("/x", echo).Put("/x", echo);
  auto client = NewHttpClient(std::nullopt, false);
  ASSERT_TRUE(client);
  struct Case {
    std::string method, body, content_type;
    bool has_length, has_type;
  } cases[] = {
      {"DELETE", "", "", false, false},  // no body, no form type
      {"POST", "", "", true, false},     // Content-Length: 0 and still no form type
      {"PUT", "{}", "", true, false},
      {"POST", "{}", "application/json", true, true},
  };
  for (const auto& c : cases) {
    Request req;
    req.Method = c.method;
    req.URL = server.URL("/x");
    req.Body = c.body;
    if (!c.content_type.empty()) req.SetHeader("Content-Type", c.content_type);
    auto r = client->Do(req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->StatusCode, 204);
  }
  auto seen = server.Seen(std::size(cases));
  ASSERT_EQ(seen.size(), std::size(cases));
  // The server records a request after its answer went out, so two requests
  // on different connections may be recorded in either order: pair them by
  // method and body, which differ from case to case.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(cases[i].method + " " + cases[i].body);
    auto at = std::find_if(seen.begin() + static_cast<std::ptrdiff_t>(i), seen.end(), [&](const httplib::Request& r) {
      return r.method == cases[i].method && r.body == cases[i].body;
    });
    ASSERT_NE(at, seen.end());
    std::iter_swap(seen.begin() + static_cast<std::ptrdiff_t>(i), at);
    EXPECT_EQ(seen[i].has_header("Content-Length"), cases[i].has_length);
    EXPECT_EQ(seen[i].has_header("Content-Type"), cases[i].has_type);
    if (cases[i].has_type) {
      EXPECT_EQ(seen[i].get_header_value("Content-Type"), cases[i].content_type);
    }
    EXPECT_FALSE(seen[i].has_header("Expect"));
    EXPECT_FALSE(seen[i].has_header("Accept"));  // none unless the caller sets one
  }
}

TEST(Do, DotSegmentsGoOutAsWritten) {
  PlainServer server;
  auto client = NewHttpClient(std::nullopt, false);
  ASSERT_TRUE(client);
  auto r = Get(*client, server.URL("/a/./b/../c%2Fd"));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(server.Seen(1).size(), 1u);
  EXPECT_EQ(server.Seen()[0].target, "/a/./b/../c%2Fd");
}

TEST(Do, StatusLineAndTheRequestAnswered) {
  PlainServer server;
  server.Raw().Get("/teapot", [](const httplib::Request&, httplib::Response& res) {
    res.status = 418;  // a phrase our table lacks: the server's own is kept
  });
  server.Raw().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  auto client = NewHttpClient(std::nullopt, false);
  ASSERT_TRUE(client);
  auto r = Get(*client, server.URL("/teapot"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 418);
  EXPECT_EQ(r->Status, "418 I'm a teapot");
  EXPECT_EQ(r->Method, "GET");
  EXPECT_EQ(r->URL, server.URL("/teapot"));
  r = Get(*client, server.URL("/missing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "404 Not Found");
}

TEST(Do, TransportFailuresAreURLErrors) {
  auto client = NewHttpClient(std::nullopt, false);
  ASSERT_TRUE(client);
  PlainServer server;
  std::string url = "http://alice:s3cret@127.0.0.1:" + std::to_string(server.Port()) + "/x";
  server.Raw().stop();  // nothing listens any more
  Request req;
  req.Method = "POST";
  req.URL = url;
  auto r = client->Do(req);
  ASSERT_FALSE(r);
  const auto* e = r.error().As<URLError>();
  ASSERT_NE(e, nullptr) << r.error().Text();
  EXPECT_EQ(e->Op, "POST");
  EXPECT_EQ(e->URL, "http://alice:xxxxx@127.0.0.1:" + std::to_string(server.Port()) + "/x");
  EXPECT_EQ(r.error().Text(), "POST \"" + e->URL + "\": " + e->Err.Text());
  EXPECT_EQ(r.error().Text().find("s3cret"), std::string::npos);
}

// The server holds the call until it is released after the call returned, and
// the client's own time-out is a minute: the stop ended it.
TEST(Do, StopRequestEndsAHangingCall) {
  PlainServer server;
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  server.Raw().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    ++entered;
    while (!release) std::this_thread::sleep_for(5ms);
    res.set_content("late", "text/plain");
  });
  HTTPClientConfig cfg;
  cfg.TimeoutInSecond = 60;
  auto client = NewHttpClient(cfg, false);
  ASSERT_TRUE(client);
  std::stop_source stop;
  Request req;
  req.URL = server.URL("/hang");
  req.Stop = stop.get_token();
  std::thread stopper([&] {
    while (entered == 0) std::this_thread::sleep_for(1ms);
    stop.request_stop();
  });
  auto r = client->Do(req);
  stopper.join();
  release = true;
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<URLError>(), nullptr);
  EXPECT_EQ(r.error().As<URLError>()->Err.Text(), kCanceledText);

  // A deadline ends it the same way; a stopped token before the call sends nothing.
  req.Stop = {};
  req.Deadline = std::chrono::steady_clock::now() + 100ms;
  release = false;
  r = client->Do(req);
  release = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<URLError>()->Err.Text(), kDeadlineText);
  int before = entered;
  req.Deadline.reset();
  req.Stop = stop.get_token();
  r = client->Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(entered, before);
}

TEST(Do, RedirectsKeepCredentialsWithTheirHost) {
  PlainServer target, other;
  auto auth = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + (req.has_header("Authorization") ? req.get_header_value("Authorization") : "none") +
                        " [" + req.body + "]",
                    "text/plain");
  };
  target.Raw().Get("/auth", auth).Post("/auth", auth).Put("/auth", auth);
  other.Raw().Get("/auth", auth).Put("/auth", auth);
  auto redirect = [](std::string to, int status) {
    return [to, status](const httplib::Request&, httplib::Response& res) { res.set_redirect(to, status); };
  };
  target.Raw().Get("/same", redirect("/auth", 302));
  target.Raw().Post("/see-other", redirect("/auth", 303));
  target.Raw().Put("/temporary", redirect("/auth", 307));
  target.Raw().Get("/away", redirect(other.URL("/auth"), 302));
  target.Raw().Put("/away-307", redirect(other.URL("/auth"), 307));
  target.Raw().Get("/loop", redirect("/loop", 302));
  target.Raw().Get("/nowhere", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
  auto client = NewHttpClient(std::nullopt, false);
  ASSERT_TRUE(client);
  struct Case {
    std::string method, path, body, want;
  } cases[] = {
      {"GET", "/same", "", "GET Basic abc []"},
      {"POST", "/see-other", "{}", "GET Basic abc []"},
      {"PUT", "/temporary", "{}", "PUT Basic abc [{}]"},
      {"GET", "/away", "", "GET none []"},  // another port: no credentials
      {"PUT", "/away-307", "{}", "PUT none [{}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req;
    req.Method = c.method;
    req.URL = target.URL(c.path);
    req.Body = c.body;
    req.SetHeader("Authorization", "Basic abc");
    auto r = client->Do(req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Body, c.want);
    EXPECT_EQ(r->URL.substr(r->URL.rfind('/')), "/auth");
  }
  auto r = Get(*client, target.URL("/loop"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("stopped after 10 redirects"), std::string::npos);
  r = Get(*client, target.URL("/nowhere"));  // no Location: the 302 itself
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 302);
  EXPECT_EQ(r->Status, "302 Found");
}

TEST(Auth, TokenTypeAndAccessToken) {
  EXPECT_EQ(AuthorizationType(""), "Bearer");
  EXPECT_EQ(AuthorizationType("BEARER"), "Bearer");
  EXPECT_EQ(AuthorizationType("mac"), "MAC");
  EXPECT_EQ(AuthorizationType("Basic"), "Basic");
  EXPECT_EQ(AuthorizationType("DPoP"), "DPoP");

  struct Fixed : TokenSource {
    errors::Result<Token> GetToken() override { return Token{"tok", "mac", std::nullopt}; }
  };
  LibraryAuth auth;
  auth.ContextOAuth2 = std::make_shared<Fixed>();
  Request req;
  ASSERT_TRUE(PrepareRequest(auth, req));
  ASSERT_EQ(req.Headers.size(), 1u);
  EXPECT_EQ(req.Headers[0].second, "MAC tok");
  // Basic replaces the token; an access token adds a second line.
  auth.ContextBasicAuth = BasicAuth{"u", "p"};
  auth.ContextAccessToken = "at";
  req = {};
  ASSERT_TRUE(PrepareRequest(auth, req));
  ASSERT_EQ(req.Headers.size(), 2u);
  EXPECT_EQ(req.Headers[0].second, "Basic dTpw");
  EXPECT_EQ(req.Headers[1].second, "Bearer at");
}

TEST(Auth, TokenRequestFailingInTransportKeepsTheURLError) {
  PlainServer server;
  std::string token_url = server.URL("/token");
  server.Raw().stop();
  auto client = NewHttpClient(std::nullopt, false);
  ASSERT_TRUE(client);
  ClientCredentialsTokenSource source(*client, {"cid", "secret"}, token_url, {});
  auto t = source.GetToken();
  ASSERT_FALSE(t);
  ASSERT_NE(t.error().As<URLError>(), nullptr) << t.error().Text();
  EXPECT_EQ(t.error().Text().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::http

namespace ostrel::http {
namespace {

using namespace std::chrono_literals;

// A listening socket whose accept queue is full: connection attempts to it
// hang until the client gives up (the kernel drops their SYNs).
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 0);
    socklen_t n = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // Fill the queue with connections that are never accepted, until one
    // goes unanswered: a loaded machine may still be completing the first
    // handshakes when a fixed pause has passed, and would then answer the
    // test's own connection too.
    for (int i = 0; i < 64; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 200) == 0) break;
    }
  }
  ~FullBacklog() {
    for (int fd : fillers_) close(fd);
    close(listener_);
  }
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(Do, SocketFailuresCarryANetOpError) {
  // A refused connection: a dial error without time-out.
  PlainServer gone;
  std::string refused = gone.URL("/x");
  gone.Raw().stop();
  auto client = NewHttpClient(std::nullopt, false);
  ASSERT_TRUE(client);
  auto r = Get(*client, refused);
  ASSERT_FALSE(r);
  const NetOpError* op = AsNetOpError(r.error());
  ASSERT_NE(op, nullptr) << r.error().Text();
  EXPECT_EQ(op->Op, "dial");
  EXPECT_FALSE(op->Timeout);

  // A connection attempt that outlives the dial time-out.
  FullBacklog backlog;
  Transport t;
  t.DialTimeout = 300ms;
  Client dialing(t, 5s, false);
  auto start = std::chrono::steady_clock::now();
  r = Get(dialing, "http://127.0.0.1:" + std::to_string(backlog.Port()) + "/x");
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  op = AsNetOpError(r.error());
  ASSERT_NE(op, nullptr) << r.error().Text();
  EXPECT_EQ(op->Op, "dial");
  EXPECT_TRUE(op->Timeout);

  // The request's own time-out is no socket failure.
  Client impatient(Transport{}, 300ms, false);
  r = Get(impatient, "http://127.0.0.1:" + std::to_string(backlog.Port()) + "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(AsNetOpError(r.error()), nullptr) << r.error().Text();
  ASSERT_NE(r.error().As<URLError>(), nullptr);
}

TEST(TLS, SkipVerifyAcceptsAnyServer) {
  TestServer server;
  HTTPClientConfig cfg = TLSConfig();
  cfg.Certs.CA = Bytes(ThePki().other_ca.CertPEM());  // does not sign the server
  auto strict = NewHttpClient(cfg, false);
  ASSERT_TRUE(strict);
  EXPECT_FALSE(Get(*strict, server.URL("/ok")));
  auto t = NewTLSClientTransport(cfg.Certs, false, 10s, false);
  ASSERT_TRUE(t);
  t->InsecureSkipVerify = true;
  Client lenient(*t, 10s, false);
  auto r = Get(lenient, server.URL("/ok"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "ok");
}

TEST(Do, ResponsesAboveTheLimitAreRefused) {
  PlainServer server;
  server.Raw().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'x'), "text/plain");
  });
  auto client = NewHttpClient(std::nullopt, false);
  ASSERT_TRUE(client);
  Request req;
  req.URL = server.URL("/big");
  req.MaxResponseBytes = 5000;
  auto r = client->Do(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body.size(), 5000u);
  req.MaxResponseBytes = 4999;
  r = client->Do(req);
  ASSERT_FALSE(r);
  const auto* e = r.error().As<ResponseTooLargeError>();
  ASSERT_NE(e, nullptr) << r.error().Text();
  EXPECT_EQ(e->Limit, 4999u);
}

TEST(ConnectTo, Parse) {
  auto ok = ParseConnectTo(" kafka-0.kafka.ns.svc.cluster.local:7777=127.0.0.1:4100, b:1=[::1]:2,,");
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].From, "kafka-0.kafka.ns.svc.cluster.local:7777");
  EXPECT_EQ((*ok)[0].To, "127.0.0.1:4100");
  EXPECT_EQ((*ok)[1].To, "[::1]:2");
  EXPECT_TRUE(ParseConnectTo("")->empty());
  struct Case {
    const char* setting;
    const char* error;
  } bad[] = {
      {"a:1", "entry \"a:1\" is not host:port=127.0.0.1:port"},
      {"a=127.0.0.1:1", "is not host:port=127.0.0.1:port"},
      {"a:1=127.0.0.1", "is not host:port=127.0.0.1:port"},
      {"a:1=127.0.0.1:99999", "is not host:port=127.0.0.1:port"},
      {"a:1=10.0.0.1:80", "target \"10.0.0.1:80\" is not a loopback address"},
      {"a:1=localhost:80", "is not a loopback address"},
  };
  for (const auto& c : bad) {
    auto r = ParseConnectTo(c.setting);
    ASSERT_FALSE(r) << c.setting;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
  }
}

}  // namespace
}  // namespace ostrel::http
