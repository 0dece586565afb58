#include "platform/base64/base64.h"
#include "pkg/http/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

#include "platform/json/json.h"

namespace ostrel::http {

// ---------------------------------------------------------------------------
// OpenSSL material.

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The suites of kFipsCipherSuites in OpenSSL's names, same order.
constexpr const char* kFipsCipherList =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384";

std::string OpenSSLError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Never asks for a password: an encrypted key is a parse failure.
int NoPassword(char*, int, int, void*) { return -1; }

// Every "-----BEGIN ...-----" block of text, with its armour.
std::vector<std::string_view> PemBlocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ";
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    std::size_t end = text.find(kEnd, pos);
    if (end == std::string_view::npos) break;
    std::size_t close = text.find("-----", end + kEnd.size());
    if (close == std::string_view::npos) break;
    close += 5;
    blocks.push_back(text.substr(pos, close - pos));
    pos = close;
  }
  return blocks;
}

// The readable certificates of text; blocks that are not readable
// certificates are skipped.
std::vector<X509Ptr> ReadableCertificates(std::string_view text) {
  std::vector<X509Ptr> certs;
  for (std::string_view block : PemBlocks(text)) {
    if (!block.starts_with("-----BEGIN CERTIFICATE-----")) continue;
    BioPtr bio = MemBio(block);
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr));
    if (x) certs.push_back(std::move(x));
  }
  ERR_clear_error();
  return certs;
}

}  // namespace

struct TLSMaterial {
  bool own_trust = false;      // trust exactly `trust` instead of the system roots
  std::vector<X509Ptr> trust;  // may be empty: then nothing is trusted
  std::vector<X509Ptr> chain;  // client certificate first, then its chain
  PkeyPtr key;
};

namespace {

errors::Result<std::shared_ptr<TLSMaterial>> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem,
                                                          TLSMaterial m) {
  ERR_clear_error();
  BioPtr cbio = MemBio(cert_pem);
  while (true) {
    X509Ptr x(PEM_read_bio_X509(cbio.get(), nullptr, NoPassword, nullptr));
    if (!x) break;
    m.chain.push_back(std::move(x));
  }
  if (m.chain.empty()) return errors::Fail(OpenSSLError("no certificate in the client certificate PEM"));
  ERR_clear_error();  // the end of the input reads as "no start line"
  BioPtr kbio = MemBio(key_pem);
  m.key.reset(PEM_read_bio_PrivateKey(kbio.get(), nullptr, NoPassword, nullptr));
  if (!m.key) return errors::Fail(OpenSSLError("no private key in the client key PEM"));
  if (X509_check_private_key(m.chain.front().get(), m.key.get()) != 1)
    return errors::Fail(OpenSSLError("private key does not match public key"));
  return std::make_shared<TLSMaterial>(std::move(m));
}

// Installs our trust store and key pair on each new TLS context libcurl
// makes; runs after libcurl applied its own options, so ours hold.
CURLcode SetUpContext(CURL*, void* ssl_ctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const auto* t = static_cast<const Transport*>(arg);
  if (t->Fips) {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, kFipsCipherList) != 1)
      return CURLE_SSL_CIPHER;
  }
  const TLSMaterial* m = t->Material.get();
  if (m == nullptr) return CURLE_OK;
  if (m->own_trust) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    for (const auto& c : m->trust) X509_STORE_add_cert(store, c.get());
    SSL_CTX_set_cert_store(ctx, store);  // takes ownership
  }
  if (!m->chain.empty() && m->key) {
    if (SSL_CTX_use_certificate(ctx, m->chain.front().get()) != 1) return CURLE_SSL_CERTPROBLEM;
    SSL_CTX_clear_chain_certs(ctx);
    for (std::size_t i = 1; i < m->chain.size(); ++i)
      if (SSL_CTX_add1_chain_cert(ctx, m->chain[i].get()) != 1) return CURLE_SSL_CERTPROBLEM;
    if (SSL_CTX_use_PrivateKey(ctx, m->key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const std::string* FindHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                              std::string_view name) {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return &v;
  return nullptr;
}

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t WriteBody(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

size_t WriteHeader(char* p, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after 100 Continue or a redirect)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

std::string Base64(std::string_view in) { return base64::Encode(in); }

// application/x-www-form-urlencoded escaping.
std::string QueryEscape(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

bool IsTLSEndpoint(std::string_view endpoint) {
  constexpr std::string_view kScheme = "https://";
  return endpoint.size() >= kScheme.size() && EqualFold(endpoint.substr(0, kScheme.size()), kScheme);
}

void Request::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : Headers) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  Headers.emplace_back(std::move(name), std::move(value));
}

const std::string* Request::Header(std::string_view name) const { return FindHeader(Headers, name); }
const std::string* Response::Header(std::string_view name) const { return FindHeader(Headers, name); }

Client::Client(Transport transport, std::chrono::milliseconds timeout, bool fips_mode)
    : transport_(std::move(transport)), timeout_(timeout), fips_mode_(fips_mode) {}

errors::Result<Response> Client::Do(const Request& request) const {
  if (fips_mode_ && !IsTLSEndpoint(request.URL)) return errors::Fail(std::string(kFipsWithoutTLSMessage));
  GlobalInit();
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) return errors::Fail("cannot create an HTTP request handle");
  CURL* c = h.get();
  char error[CURL_ERROR_SIZE] = {0};
  Response response;

  curl_slist* raw = nullptr;
  for (const auto& [k, v] : request.Headers) raw = curl_slist_append(raw, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip before bodies.
  if (!request.Header("Expect")) raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, SlistFree> headers(raw);

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROXY, transport_.Proxy.c_str());  // "" disables proxies of the environment
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, fips_mode_ ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (transport_.Compression) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (request.Method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.Method != "GET" || !request.Body.empty()) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.Body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.Headers);

  if (transport_.TLS) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (transport_.HandshakeTimeout.count() > 0) {
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::chrono::milliseconds(transport_.HandshakeTimeout).count()));
    }
    if (transport_.Fips) {
      curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
      curl_easy_setopt(c, CURLOPT_SSL_CIPHER_LIST, kFipsCipherList);
    }
    if (transport_.Material && transport_.Material->own_trust) {
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, SetUpContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &transport_);
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string what = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
    std::string prefix = request.Method + " \"" + request.URL + "\": ";
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return errors::Fail(prefix + "Client.Timeout exceeded (" + what + ")");
    return errors::Fail(prefix + what);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.StatusCode);
  return response;
}

namespace {
std::string_view AsText(const common::transformed::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
}  // namespace

errors::Result<Transport> NewTLSClientTransport(const Day2TLSConfigs& certs, bool mtls,
                                                std::chrono::milliseconds timeout, bool fipsMode) {
  TLSMaterial m;
  if (!certs.CA.empty()) {
    m.own_trust = true;
    m.trust = ReadableCertificates(AsText(certs.CA));
  }
  std::shared_ptr<TLSMaterial> material;
  if (mtls) {
    auto parsed = ParseKeyPair(AsText(certs.Cert), AsText(certs.Key), std::move(m));
    if (!parsed) return std::unexpected(parsed.error());
    material = std::move(*parsed);
  } else {
    material = std::make_shared<TLSMaterial>(std::move(m));
  }
  Transport t;
  t.TLS = true;
  t.Material = std::move(material);
  t.Fips = fipsMode;
  t.HandshakeTimeout = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  t.Compression = false;
  return t;
}

errors::Result<Client> NewHttpClient(const std::optional<HTTPClientConfig>& config, bool fipsMode) {
  HTTPClientConfig cfg = config.value_or(HTTPClientConfig{});
  std::chrono::milliseconds timeout =
      cfg.TimeoutInSecond != 0 ? std::chrono::seconds(cfg.TimeoutInSecond) : kDefaultTimeout;
  if (fipsMode && !cfg.TLSEnabled) return errors::Fail(std::string(kFipsWithoutTLSMessage));
  if (cfg.TLSEnabled) {
    auto transport = NewTLSClientTransport(cfg.Certs, cfg.MTLS, timeout, fipsMode);
    if (!transport) return std::unexpected(transport.error());
    return Client(std::move(*transport), timeout, fipsMode);
  }
  return Client(Transport{}, timeout, fipsMode);
}

// ---------------------------------------------------------------------------
// OAuth 2.0.

ClientCredentialsTokenSource::ClientCredentialsTokenSource(Client client, OAuthClientCredential credential,
                                                           std::string token_url, std::vector<std::string> scopes,
                                                           Clock clock)
    : client_(std::move(client)),
      credential_(std::move(credential)),
      token_url_(std::move(token_url)),
      scopes_(std::move(scopes)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

namespace {
// A token is renewed this long before it expires, so that it does not
// expire in flight.
constexpr std::chrono::seconds kExpiryDelta{10};
}  // namespace

errors::Result<Token> ClientCredentialsTokenSource::Fetch(AuthStyle style, bool& rejected) const {
  rejected = false;
  std::string body = "grant_type=client_credentials";
  if (!scopes_.empty()) {
    std::string joined;
    for (const auto& s : scopes_) joined += (joined.empty() ? "" : " ") + s;
    body += "&scope=" + QueryEscape(joined);
  }
  Request req;
  req.Method = "POST";
  req.URL = token_url_;
  req.SetHeader("Content-Type", "application/x-www-form-urlencoded");
  req.SetHeader("Accept", "application/json");
  if (style == AuthStyle::kBody) {
    body += "&client_id=" + QueryEscape(credential_.ClientId);
    body += "&client_secret=" + QueryEscape(credential_.ClientSecret);
  } else {
    req.SetHeader("Authorization", "Basic " + Base64(QueryEscape(credential_.ClientId) + ":" +
                                                     QueryEscape(credential_.ClientSecret)));
  }
  req.Body = std::move(body);
  auto resp = client_.Do(req);
  if (!resp) return errors::Fail("oauth2: cannot fetch token: " + resp.error().Text());
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    rejected = true;
    return errors::Fail("oauth2: cannot fetch token: HTTP " + std::to_string(resp->StatusCode) +
                        "\nResponse: " + resp->Body);
  }
  auto parsed = json::Parse(resp->Body);
  if (!parsed || !parsed->is_object()) return errors::Fail("oauth2: cannot parse token response");
  const json::Value& j = *parsed;
  Token t;
  if (auto it = j.find("access_token"); it != j.end() && it->is_string()) t.AccessToken = it->get<std::string>();
  if (t.AccessToken.empty()) return errors::Fail("oauth2: server response missing access_token");
  t.TokenType = "Bearer";
  if (auto it = j.find("token_type"); it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    t.TokenType = it->get<std::string>();
  std::int64_t expires_in = 0;
  if (auto it = j.find("expires_in"); it != j.end()) {
    if (it->is_number()) {
      expires_in = it->get<std::int64_t>();
    } else if (it->is_string()) {
      try {
        expires_in = std::stoll(it->get<std::string>());
      } catch (const std::exception&) {
        return errors::Fail("oauth2: cannot parse expires_in");
      }
    }
  }
  if (expires_in > 0) t.Expiry = clock_() + std::chrono::seconds(expires_in);
  return t;
}

errors::Result<Token> ClientCredentialsTokenSource::GetToken() {
  std::lock_guard lock(mu_);
  if (token_ && (!token_->Expiry || clock_() + kExpiryDelta < *token_->Expiry)) return *token_;
  errors::Result<Token> t;
  bool rejected = false;
  if (style_ == AuthStyle::kUnknown) {
    t = Fetch(AuthStyle::kHeader, rejected);
    if (t) {
      style_ = AuthStyle::kHeader;
    } else if (rejected) {
      // Rejected with basic authentication: try the credentials in the body.
      auto b = Fetch(AuthStyle::kBody, rejected);
      if (b) style_ = AuthStyle::kBody;
      t = std::move(b);
    }
  } else {
    t = Fetch(style_, rejected);
  }
  if (!t) return t;
  token_ = *t;
  return t;
}

// ---------------------------------------------------------------------------
// Authentication context.

LibraryAuth* RequestContext::For(std::string_view component) {
  if (component == kKafkaRest) return &KafkaRest;
  if (component == kTollan) return &Tollan;
  if (component == kLexicor) return &Lexicor;
  if (component == kConnect) return &Connect;
  return nullptr;
}

const LibraryAuth* RequestContext::For(std::string_view component) const {
  return const_cast<RequestContext*>(this)->For(component);
}

RequestContext GetAuthenticationContext(RequestContext ctx, const Credentials* credentials,
                                        std::string_view component, const Client& client) {
  if (credentials == nullptr) return ctx;
  if (credentials->Type == kBasicCredentials) {
    if (const auto* b = std::get_if<BasicCredential>(&credentials->Object))
      return GetBasicAuthContext(std::move(ctx), b->Username, b->Password, component);
    return ctx;
  }
  if (credentials->Type == kOAuthCredentials) {
    if (const auto* o = std::get_if<OAuthRestAuthentication>(&credentials->Object))
      return GetOAuthContext(std::move(ctx), component, client, *o);
    return ctx;
  }
  return ctx;  // other credentials are not sent by this path
}

RequestContext GetBasicAuthContext(RequestContext ctx, std::string_view username, std::string_view password,
                                   std::string_view component) {
  if (LibraryAuth* a = ctx.For(component))
    a->ContextBasicAuth = BasicAuth{std::string(username), std::string(password)};
  return ctx;
}

RequestContext GetOAuthContext(RequestContext ctx, std::string_view component, const Client& client,
                               const OAuthRestAuthentication& oauth) {
  ctx.OAuth2HTTPClient = client;
  if (LibraryAuth* a = ctx.For(component)) {
    std::vector<std::string> scopes;
    if (!oauth.OAuthSettings.Scope.empty()) scopes.push_back(oauth.OAuthSettings.Scope);
    a->ContextOAuth2 = std::make_shared<ClientCredentialsTokenSource>(
        client, oauth.ClientCredential.value_or(OAuthClientCredential{}), oauth.OAuthSettings.TokenEndpointUri, std::move(scopes));
  }
  return ctx;
}

errors::Status PrepareRequest(const LibraryAuth& auth, Request& request) {
  if (auth.ContextOAuth2) {
    auto t = auth.ContextOAuth2->GetToken();
    if (!t) return std::unexpected(t.error());
    request.SetHeader("Authorization", "Bearer " + t->AccessToken);
  }
  if (auth.ContextBasicAuth) {
    request.SetHeader("Authorization",
                      "Basic " + Base64(auth.ContextBasicAuth->UserName + ":" + auth.ContextBasicAuth->Password));
  }
  return {};
}

}  // namespace ostrel::http
