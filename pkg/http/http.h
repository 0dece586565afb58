#pragma once
// The HTTP client of the platform's REST APIs (Kafka REST, Tollan, Lexicor,
// Kafka Connect). Every REST client gets its HTTP client here, so that
// time-outs, TLS trust, client certificates and the FIPS restrictions are
// applied in one place, and attaches its credentials through the
// authentication context of this package.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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
// URLs.

// One path segment escaped as Go's url.PathEscape does: ASCII letters and
// digits, "-", ".", "_", "~", "$", "&", "+", ":", "=" and "@" stay, every
// other byte becomes "%" and two upper-case hexadecimal digits.
std::string PathEscape(std::string_view segment);
// A name as one path segment of a REST URL: PathEscape, except that "." and
// ".." go out as "%2E" and "%2E%2E", so that they stay names instead of
// moving the request to another path.
std::string PathSegment(std::string_view name);
// A query component escaped as Go's url.QueryEscape does: letters, digits,
// "-", "_", ".", "~" stay, a blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view component);
// The URL with the password of its user information replaced by "xxxxx", as
// every URL in an error or a log line is shown.
std::string RedactURL(std::string_view url);

// ---------------------------------------------------------------------------
// Requests.

using TimePoint = std::chrono::steady_clock::time_point;  // deadlines

struct Request {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // A stop request ends the exchange at once; so does the deadline. Both
  // come from the caller's request context.
  std::stop_token Stop;
  std::optional<TimePoint> Deadline;

  // When not 0, a response body longer than this ends the exchange with a
  // ResponseTooLargeError (no response is returned).
  std::size_t MaxResponseBytes = 0;

  void SetHeader(std::string name, std::string value);
  const std::string* Header(std::string_view name) const;  // case-insensitive
};

struct Response {
  long StatusCode = 0;
  // The status line after the protocol: the code and the reason phrase as
  // the server sent them ("404 Not Found"); the standard phrase when the
  // server sent none.
  std::string Status;
  // The request this response answers: the last one when redirects were
  // followed.
  std::string Method;
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;  // names as sent
  std::string Body;

  const std::string* Header(std::string_view name) const;  // case-insensitive
};

// The failure of an exchange that got no response (connection, TLS,
// time-out, cancellation, too many redirects): the operation (the request's
// method), the URL (its password redacted) and the cause. Its text is
// `METHOD "URL": cause`.
class URLError final : public errors::ErrorBase {
 public:
  URLError(std::string op, std::string url, errors::ErrorValue err)
      : Op(std::move(op)), URL(std::move(url)), Err(std::move(err)) {}
  std::string Text() const override;

  const std::string Op;
  const std::string URL;
  const errors::ErrorValue Err;
};

// The causes of a request ended by its context.
inline constexpr std::string_view kCanceledText = "context canceled";
inline constexpr std::string_view kDeadlineText = "context deadline exceeded";

// The cause in a URLError of a failed socket operation: resolving or
// connecting ("dial"), sending ("write") or receiving ("read"). Timeout is
// set when the operation ran out of its own time (a connection attempt that
// outlived Transport::DialTimeout); the whole request's time-out, a stop
// request or the deadline are never a NetOpError.
class NetOpError final : public errors::ErrorBase {
 public:
  NetOpError(std::string op, bool timeout, std::string text)
      : Op(std::move(op)), Timeout(timeout), Message(std::move(text)) {}
  std::string Text() const override { return Op + ": " + Message; }

  const std::string Op;
  const bool Timeout;
  const std::string Message;
};

// The failure of an exchange whose response body exceeded
// Request::MaxResponseBytes.
class ResponseTooLargeError final : public errors::ErrorBase {
 public:
  ResponseTooLargeError(std::string url, std::size_t limit) : URL(std::move(url)), Limit(limit) {}
  std::string Text() const override;

  const std::string URL;  // its password redacted
  const std::size_t Limit;
};

// The NetOpError inside a URLError, or nullptr.
const NetOpError* AsNetOpError(const errors::ErrorValue& err);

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
  // The server's certificate and host name are not verified (TLS only).
  bool InsecureSkipVerify = false;
  // Time allowed to connect (TCP, and with TLS the handshake on top of
  // HandshakeTimeout); 0: only the request's own time-out. A connection
  // attempt that runs out of it fails with a NetOpError whose Timeout is set.
  std::chrono::milliseconds DialTimeout{};
};

// The test-only setting OSTREL_TEST_CONNECT_TO: comma-separated
// "host:port=127.0.0.1:port" entries (targets on loopback only, IPv4
// 127.0.0.0/8 or [::1]). A request whose URL names host:port connects to the
// target instead, while the Host header and the TLS checks keep the URL's
// name. Read once; an entry that does not parse, or a target off loopback,
// makes every request fail with the returned error's text.
struct ConnectTo {
  std::string From;  // "host:port"
  std::string To;    // "127.0.0.1:port"
};
errors::Result<std::vector<ConnectTo>> ParseConnectTo(std::string_view setting);
// The target OSTREL_TEST_CONNECT_TO gives "host:port", or "host:port" itself
// (also when the setting does not parse; requests then fail with its error).
// Kafka clients apply it to the entries of "bootstrap.servers".
std::string ConnectToTarget(std::string_view hostPort);

// An HTTP client: a transport and a whole-request time-out. Cheap to copy;
// safe to use from several threads.
class Client {
 public:
  Client(Transport transport, std::chrono::milliseconds timeout, bool fips_mode);

  // Sends the request and reads the whole response. Fails on transport
  // errors, time-outs and cancellation (with a URLError), not on HTTP error
  // statuses. Redirects are followed as Go's client follows them (at most
  // 10; 301, 302 and 303 turn the request into a bodiless GET, 307 and 308
  // repeat it); a redirect to another scheme, host or port carries no
  // "Authorization" and no "Cookie".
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
  std::string TokenType;  // as the endpoint names it; empty when it names none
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
//
// A token request that fails in transport returns the client's URLError
// unchanged; one that the endpoint rejects an error
// "oauth2: cannot fetch token: ...". Token requests end with the stop token
// and deadline of the context the source was made for.
class ClientCredentialsTokenSource final : public TokenSource {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  ClientCredentialsTokenSource(Client client, OAuthClientCredential credential, std::string token_url,
                               std::vector<std::string> scopes, Clock clock = {});
  errors::Result<Token> GetToken() override;
  // Binds token requests to a call's stop token and deadline.
  void Bind(std::stop_token stop, std::optional<TimePoint> deadline);

 private:
  enum class AuthStyle { kUnknown, kHeader, kBody };
  // rejected: the endpoint answered with an error status.
  errors::Result<Token> Fetch(AuthStyle style, bool& rejected) const;

  const Client client_;
  const OAuthClientCredential credential_;
  const std::string token_url_;
  const std::vector<std::string> scopes_;
  const Clock clock_;
  std::stop_token stop_;
  std::optional<TimePoint> deadline_;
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
  // A bearer token sent beside the other credentials (nothing sets it).
  std::optional<std::string> ContextAccessToken;
};

inline constexpr std::string_view kKafkaRest = "kafka-rest";
inline constexpr std::string_view kTollan = "tollan";
inline constexpr std::string_view kLexicor = "lexicor";
inline constexpr std::string_view kConnect = "connect";

// The context of one call: the credentials each REST client library finds
// under its own keys, and what ends the call early. A default context
// carries no credentials and is ended only by the HTTP client's time-out.
struct RequestContext {
  LibraryAuth KafkaRest;  // "kafka-rest"
  LibraryAuth Tollan;     // "tollan"
  LibraryAuth Lexicor;    // "lexicor"
  LibraryAuth Connect;    // "connect"
  // The client for OAuth token requests.
  std::optional<Client> OAuth2HTTPClient;
  // A stop request ends every exchange of the call promptly, token requests
  // included; so does the deadline.
  std::stop_token Stop;
  std::optional<TimePoint> Deadline;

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

// What a client library's request preparation does with its settings, in
// this order: a token source is asked for a token, which sets
// "Authorization" to its type and the token (its failure fails the request);
// basic credentials then set "Authorization: Basic ..." in its place; an
// access token adds a further "Authorization: Bearer ..." line.
errors::Status PrepareRequest(const LibraryAuth& auth, Request& request);

// The type word of an "Authorization" header for an OAuth token: "Bearer"
// for an empty type and for "bearer", "MAC" for "mac", "Basic" for "basic"
// (any case), the token's own type otherwise.
std::string AuthorizationType(std::string_view tokenType);

}  // namespace ostrel::http
