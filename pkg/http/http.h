#pragma once
// The HTTP client of the platform's REST APIs (Kafka REST, Tollan, Lexicor,
// Kafka Connect). Every REST client gets its HTTP client here, so that
// time-outs, TLS trust, client certificates and the FIPS restrictions are
// applied in one place, and attaches its credentials through the
// authentication context of this package.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/transformed/tls.h"
#include "pkg/errors/errors.h"
#include "pkg/transformers/authentication/credentials/credentials.h"

namespace ostrel::http {

// ---------------------------------------------------------------------------
// Settings.

// The client's settings and PEM material are the transformed records that the
// builders and the day-2 TLS operation fill. This client reads the key as
// unencrypted PEM; KeyPassword is not used here.
using Day2TLSConfigs = common::transformed::Day2TLSConfigs;
using HTTPClientConfig = common::transformed::HTTPClientConfig;

// Time-out of a client whose TimeoutInSecond is 0.
inline constexpr std::chrono::seconds kDefaultTimeout{30};

// The six suites FIPS mode allows, in the order offered (IANA numbers).
inline constexpr std::uint16_t kFipsCipherSuites[] = {0xC02F, 0xC030, 0xC02B, 0xC02C, 0x009C, 0x009D};

inline constexpr std::string_view kFipsWithoutTLSMessage =
    "Cannot create http client: TLS not Enabled in Application when FIPS mode is true in Operator";

// True when the endpoint's URL scheme is https (any case). Callers decide
// TLSEnabled by this, and in FIPS mode a request to any other URL is refused.
bool IsTLSEndpoint(std::string_view endpoint);

// ---------------------------------------------------------------------------
// Requests.

struct Request {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  void SetHeader(std::string name, std::string value);
  const std::string* Header(std::string_view name) const;  // case-insensitive
};

struct Response {
  long StatusCode = 0;
  std::vector<std::pair<std::string, std::string>> Headers;  // names as sent
  std::string Body;

  const std::string* Header(std::string_view name) const;  // case-insensitive
};

struct TLSMaterial;  // parsed trust store and client key pair (OpenSSL objects)

// How connections are made. Copies share the parsed material, which is
// immutable once built.
struct Transport {
  bool TLS = false;  // our TLS settings below; otherwise the library defaults
  std::shared_ptr<const TLSMaterial> Material;
  bool Fips = false;                        // TLS 1.2 only, the six suites only
  std::chrono::seconds HandshakeTimeout{};  // 0: none beyond the request's
  bool Compression = true;                  // ask for compressed responses
  // Proxy URL; empty for none. Proxies of the environment (HTTPS_PROXY, ...)
  // are never taken implicitly.
  std::string Proxy;
};

// An HTTP client: a transport and a whole-request time-out. Cheap to copy;
// safe to use from several threads.
class Client {
 public:
  Client(Transport transport, std::chrono::milliseconds timeout, bool fips_mode);

  // Sends the request and reads the whole response. Fails on transport
  // errors and time-outs, not on HTTP error statuses.
  errors::Result<Response> Do(const Request& request) const;

  std::chrono::milliseconds Timeout() const { return timeout_; }
  const Transport& GetTransport() const { return transport_; }

 private:
  Transport transport_;
  std::chrono::milliseconds timeout_;
  bool fips_mode_;
};

// A client for the settings (absent: no TLS, the default time-out). In FIPS
// mode (the process-wide switch, passed in) a configuration without TLS is
// refused with kFipsWithoutTLSMessage.
errors::Result<Client> NewHttpClient(const std::optional<HTTPClientConfig>& config, bool fipsMode);

// The TLS transport: trust exactly the certificates of certs.CA (the system
// roots when it is empty), present certs.Cert/certs.Key when mtls is set,
// and in FIPS mode pin TLS 1.2 and the six suites. An unreadable key pair
// fails with the PEM parser's error.
errors::Result<Transport> NewTLSClientTransport(const Day2TLSConfigs& certs, bool mtls,
                                                std::chrono::milliseconds timeout, bool fipsMode);

// ---------------------------------------------------------------------------
// Credentials (built by the authentication settings of the REST clients).

using BasicCredential = transformers::authentication::credentials::BasicCredential;
using OAuthClientCredential = transformers::authentication::credentials::OAuthClientCredential;
using OAuthSettings = transformers::authentication::credentials::OAuthSettings;
using OAuthRestAuthentication = transformers::authentication::credentials::OAuthRestAuthentication;
using Credentials = transformers::authentication::credentials::Credentials;

using transformers::authentication::credentials::kBasicCredentials;
using transformers::authentication::credentials::kOAuthCredentials;


// ---------------------------------------------------------------------------
// OAuth 2.0 client credentials (RFC 6749, section 4.4).

struct Token {
  std::string AccessToken;
  std::string TokenType;  // "Bearer" unless the endpoint says otherwise
  std::optional<std::chrono::system_clock::time_point> Expiry;  // none: never expires
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual errors::Result<Token> GetToken() = 0;
};

// Fetches tokens from the token endpoint through client (so with its TLS
// settings and time-out) and reuses a token until it expires. The client's
// credentials go first as HTTP basic authentication and, when the endpoint
// rejects that, in the request body; the style that worked is kept.
class ClientCredentialsTokenSource final : public TokenSource {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  ClientCredentialsTokenSource(Client client, OAuthClientCredential credential, std::string token_url,
                               std::vector<std::string> scopes, Clock clock = {});
  errors::Result<Token> GetToken() override;

 private:
  enum class AuthStyle { kUnknown, kHeader, kBody };
  // rejected: the endpoint answered with an error status.
  errors::Result<Token> Fetch(AuthStyle style, bool& rejected) const;

  const Client client_;
  const OAuthClientCredential credential_;
  const std::string token_url_;
  const std::vector<std::string> scopes_;
  const Clock clock_;
  std::mutex mu_;  // guards token_ and style_
  std::optional<Token> token_;
  AuthStyle style_ = AuthStyle::kUnknown;
};

// ---------------------------------------------------------------------------
// Authentication context: the per-request authentication settings handed to
// the REST client libraries. Each library reads its own pair of settings.

struct BasicAuth {
  std::string UserName;
  std::string Password;
};

struct LibraryAuth {
  std::optional<BasicAuth> ContextBasicAuth;
  // Shared by the copies of one context, so that the requests of one call
  // reuse its token.
  std::shared_ptr<TokenSource> ContextOAuth2;
};

inline constexpr std::string_view kKafkaRest = "kafka-rest";
inline constexpr std::string_view kTollan = "tollan";
inline constexpr std::string_view kLexicor = "lexicor";
inline constexpr std::string_view kConnect = "connect";

struct RequestContext {
  LibraryAuth KafkaRest;  // "kafka-rest"
  LibraryAuth Tollan;     // "tollan"
  LibraryAuth Lexicor;    // "lexicor"
  LibraryAuth Connect;    // "connect"
  // The client for OAuth token requests.
  std::optional<Client> OAuth2HTTPClient;

  // The settings of a REST component, or nullptr for an unknown name.
  LibraryAuth* For(std::string_view component);
  const LibraryAuth* For(std::string_view component) const;
};

RequestContext GetAuthenticationContext(RequestContext ctx, const Credentials* credentials,
                                        std::string_view component, const Client& client);
RequestContext GetBasicAuthContext(RequestContext ctx, std::string_view username, std::string_view password,
                                   std::string_view component);
RequestContext GetOAuthContext(RequestContext ctx, std::string_view component, const Client& client,
                               const OAuthRestAuthentication& oauth);

// What a client library's request preparation does with its settings: basic
// credentials become "Authorization: Basic ...", a token source is asked for
// a token that becomes "Authorization: Bearer ..." (its failure fails the
// request).
errors::Status PrepareRequest(const LibraryAuth& auth, Request& request);

}  // namespace ostrel::http
