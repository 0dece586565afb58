/*
 * Sends HTTP requests through libcurl and OpenSSL and puts credentials on them. Client::Do runs a
 * request as a series of hops: Perform makes one exchange, TraceExchange records it, and Do turns
 * the outcome into an error, a response or the next hop. NewHttpClient parses certificates and
 * keys once into a Transport, which Perform and SetUpContext then read on each exchange. The token
 * source fetches OAuth tokens with the same Client and caches them under a mutex, and
 * PrepareRequest writes the result into a request's headers. The connect-to setting is
 * process-wide and read once.
 */
#include "platform/base64/base64.h"
#include "pkg/http/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <cctype>
#include <cstdlib>

#include "platform/gotext/gotext.h"
#include "platform/httptrace/httptrace.h"
#include "platform/json/json.h"

namespace ostrel::http {

// ---------------------------------------------------------------------------
// OpenSSL material.

namespace {

// These deleters let the early returns of the parsing code below release whatever was parsed up to
// that point.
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

// Takes the oldest entry of the calling thread's OpenSSL error queue and then empties the queue,
// so that a later failure does not report this one. The fallback serves when a call failed without
// queuing a reason.
std::string OpenSSLError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The BIO reads the caller's bytes in place without copying them, so data has to outlive it.
BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Never asks for a password: an encrypted key is a parse failure.
int NoPassword(char*, int, int, void*) { return -1; }

// Every "-----BEGIN ...-----" block of text, with its armour.
std::vector<std::string_view> PemBlocks(std::string_view text) {
  // The blocks are views into text and are valid only as long as it is.
  std::vector<std::string_view> blocks;
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ";
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    std::size_t end = text.find(kEnd, pos);
    // A block without an end stops the scan, and the blocks found before it are still returned.
    if (end == std::string_view::npos) break;
    // The search starts behind "-----END ", so it finds the dashes that close the END line and not
    // the ones that open it.
    std::size_t close = text.find("-----", end + kEnd.size());
    if (close == std::string_view::npos) break;
    // Steps over the five closing dashes, which belong to the block. The next search then starts
    // behind them.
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
    // Blocks with another label, such as a private key in the same bundle, are passed over before
    // any parsing.
    if (!block.starts_with("-----BEGIN CERTIFICATE-----")) continue;
    // Each block gets a BIO of its own, so one that does not parse cannot keep the blocks behind
    // it from being read.
    BioPtr bio = MemBio(block);
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr));
    if (x) certs.push_back(std::move(x));
  }
  // Skipped blocks leave entries in the error queue, which a later OpenSSLError call would
  // otherwise report as its own cause.
  ERR_clear_error();
  return certs;
}

}  // namespace

// Filled in by NewTLSClientTransport and only read afterwards. SetUpContext installs it on each
// new TLS context, which takes its own references, so one set of parsed objects serves many
// connections.
struct TLSMaterial {
  bool own_trust = false;      // trust exactly `trust` instead of the system roots
  std::vector<X509Ptr> trust;  // may be empty: then nothing is trusted
  std::vector<X509Ptr> chain;  // client certificate first, then its chain
  PkeyPtr key;
};

namespace {

// m comes in with the trust settings already made and leaves with the client chain and key added.
// The first certificate of cert_pem must be the client's own, because the key is checked against
// that one.
errors::Result<std::shared_ptr<TLSMaterial>> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem,
                                                          TLSMaterial m) {
  // Clears what earlier calls left in the queue, so that a failure below is reported with its own
  // reason.
  ERR_clear_error();
  BioPtr cbio = MemBio(cert_pem);
  // Reads one certificate per round until a read fails, which is how the end of the input shows
  // itself.
  while (true) {
    X509Ptr x(PEM_read_bio_X509(cbio.get(), nullptr, NoPassword, nullptr));
    if (!x) break;
    m.chain.push_back(std::move(x));
  }
  // The queue must be read here, before the clearing below, since the read that ended the loop
  // left the reason in it.
  if (m.chain.empty()) return errors::Fail(OpenSSLError("no certificate in the client certificate PEM"));
  ERR_clear_error();  // the end of the input reads as "no start line"
  BioPtr kbio = MemBio(key_pem);
  m.key.reset(PEM_read_bio_PrivateKey(kbio.get(), nullptr, NoPassword, nullptr));
  if (!m.key) return errors::Fail(OpenSSLError("no private key in the client key PEM"));
  // Compares the public halves, so a key from another pair is refused here instead of failing in a
  // handshake later.
  if (X509_check_private_key(m.chain.front().get(), m.key.get()) != 1)
    return errors::Fail(OpenSSLError("private key does not match public key"));
  return std::make_shared<TLSMaterial>(std::move(m));
}

// Installs our trust store and key pair on each new TLS context libcurl
// makes; runs after libcurl applied its own options, so ours hold.
CURLcode SetUpContext(CURL*, void* ssl_ctx, void* arg) {
  // arg is the Transport that Perform passed as the context data. A return value other than
  // CURLE_OK makes libcurl give up the transfer.
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const auto* t = static_cast<const Transport*>(arg);
  // Minimum and maximum are both TLS 1.2. The cipher list does not govern the TLS 1.3 suites, so
  // the upper bound is what keeps those from being negotiated.
  if (t->Fips) {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, kFipsCipherList) != 1)
      return CURLE_SSL_CIPHER;
  }
  const TLSMaterial* m = t->Material.get();
  // Without material the trust store that libcurl set up stays in force.
  if (m == nullptr) return CURLE_OK;
  if (m->own_trust) {
    // The new store starts without any roots, so an empty trust list makes verification fail for
    // every server. Adding a certificate takes a reference of its own, which leaves m->trust
    // usable for the next context.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    for (const auto& c : m->trust) X509_STORE_add_cert(store, c.get());
    SSL_CTX_set_cert_store(ctx, store);  // takes ownership
  }
  if (!m->chain.empty() && m->key) {
    if (SSL_CTX_use_certificate(ctx, m->chain.front().get()) != 1) return CURLE_SSL_CERTPROBLEM;
    // The chain calls act on the context's current certificate, so the client certificate has to
    // be installed before them. Clearing first keeps the chain from being added to one that is
    // already there.
    SSL_CTX_clear_chain_certs(ctx);
    // Starts at 1 because entry 0 is the client certificate itself. The add1 call takes its own
    // reference, so the material keeps its certificates.
    for (std::size_t i = 1; i < m->chain.size(); ++i)
      if (SSL_CTX_add1_chain_cert(ctx, m->chain[i].get()) != 1) return CURLE_SSL_CERTPROBLEM;
    // Comes after the certificate, because OpenSSL then checks the key against the one just
    // installed.
    if (SSL_CTX_use_PrivateKey(ctx, m->key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

using gotext::EqualFold;

// Names match in any letter case and the first match wins. The result points into headers and goes
// stale when that vector changes; null means that the header is absent.
const std::string* FindHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                              std::string_view name) {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return &v;
  return nullptr;
}

void GlobalInit() {
  // Initialisation of a local static runs once, and threads that arrive meanwhile wait for it. So
  // no caller goes on to use libcurl before the global set-up is finished.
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

// Carries the body's destination and limit into WriteBody and brings too_large back. Without that
// flag a refused body would look like any other write error.
struct BodySink {
  std::string* body;
  std::size_t limit;  // 0: none
  bool too_large = false;
};

size_t WriteBody(char* p, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  // The test comes before the append, so the body never grows past the limit. With a limit of 10
  // and 8 bytes held, 2 more are taken, while 4 more would make 12 and are refused whole. When
  // compression is on, libcurl hands over decoded bytes, and those are what is counted.
  if (sink->limit != 0 && sink->body->size() + size * n > sink->limit) {
    sink->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(p, size * n);
  return size * n;
}

// Go's http.StatusText, for status lines without a reason phrase (HTTP/2).
std::string_view StatusText(long code) {
  // An unlisted code gives an empty phrase, and Perform then leaves the number alone as the
  // status.
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

struct HeaderSink {
  std::vector<std::pair<std::string, std::string>>* headers;
  std::string* status;
};

// libcurl calls this once per complete header line, the status line and the closing blank line
// included. The blank line is empty after trimming, matches neither branch and is dropped.
size_t WriteHeader(char* p, size_t size, size_t n, void* user) {
  auto* sink = static_cast<HeaderSink*>(user);
  std::string_view line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Only the last response's headers are kept, so an interim response leaves none of its own
    // behind.
    sink->headers->clear();  // a new response (after 100 Continue)
    // "HTTP/1.1 404 Not Found": the status is what follows the protocol.
    std::size_t sp = line.find(' ');
    // A status line without a space yields an empty status, which Perform later fills in from the
    // numeric code.
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    *sink->status = std::string(rest);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so a value such as host:80 keeps its own colons.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    sink->headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Any other count would tell libcurl to abort the transfer, so lines that were ignored are
  // reported as taken too.
  return size * n;
}

std::string Base64(std::string_view in) { return base64::Encode(in); }

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Writes the high four bits and then the low four: the slash, 0x2F, becomes %2F.
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 15];
}

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// Returns an empty string both for a missing part and for a failed call. libcurl allocates the
// text, so it goes back through curl_free once the returned string has been built from it.
std::string UrlPart(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, CurlStrFree> owned(raw);
  return raw;
}

// Scheme, host and port of an absolute URL ("" when it does not parse).
std::string Origin(const std::string& url) {
  // Gives a form in which two URLs can be compared for the same server. Scheme and host are
  // lowered and the port is always written out, so https with host Example and no port equals
  // https with example:443.
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  char* port = nullptr;
  std::string p;
  // CURLU_DEFAULT_PORT makes libcurl supply the scheme's usual port where the URL names none. This
  // string also needs curl_free.
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    p = port;
    curl_free(port);
  }
  return gotext::ToLower(UrlPart(u.get(), CURLUPART_SCHEME)) + "://" + gotext::ToLower(UrlPart(u.get(), CURLUPART_HOST)) +
         ":" + p;
}

// The target of a redirect from base to location ("" when it does not parse).
std::string Resolve(const std::string& base, const std::string& location) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  // Setting a URL on a handle that already holds one resolves a relative location against it: from
  // the path /a/b the location c leads to /a/c. An absolute location replaces the base.
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
      CURLUE_OK)
    return {};
  return UrlPart(u.get(), CURLUPART_URL);
}

struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The outcome of one exchange without following redirects.
struct Exchange {
  // A stop request or a passed deadline leaves this at CURLE_OK, so callers must look at canceled
  // and deadline before they take CURLE_OK for success.
  CURLcode code = CURLE_OK;
  std::string error;  // curl's message when code is not OK
  bool canceled = false, deadline = false;
  bool too_large = false;
  std::string net_op;  // the failed socket operation, "" for other failures
  bool net_timeout = false;
};

// The socket operation a libcurl failure stands for ("" when it is none).
std::string NetOp(CURLcode code) {
  // A timeout is not mapped here, because the code alone does not tell a slow connect from a slow
  // answer. Perform settles that from the connection's timings.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return "dial";
    case CURLE_SEND_ERROR:
      return "write";
    case CURLE_RECV_ERROR:
      return "read";
    default:
      return "";
  }
}

// Accepts address literals only. A name such as localhost is not looked up and gives false.
bool IsLoopbackHost(std::string_view host) {
  std::string h(host);
  // Strips the brackets that an IPv6 host carries in front of a port, since inet_pton does not
  // take them.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char buf[16];
  // The first byte decides, so the whole 127 range counts as loopback. For IPv6 below, only the
  // single address ::1 does.
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, kLoopback);
  }
  return false;
}

// "host:port" split at its last colon; false when either part is empty or
// the port is not a number from 1 to 65535.
bool SplitHostPort(std::string_view hp, std::string_view& host, std::string_view& port) {
  // The last colon is the separator, so [::1]:80 splits into [::1] and 80. Both results are views
  // into hp, and they may already be set when the function returns false on a bad port.
  std::size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == hp.size()) return false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  // The length limit keeps std::stoi within range: five digits give at most 99999, which the last
  // line then holds against 65535. A sign or a space is refused by the digit test.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int n = std::stoi(std::string(port));
  return n >= 1 && n <= 65535;
}

struct ConnectToSetting {
  std::vector<std::string> curl_entries;  // "host:port:target:port"
  std::vector<ConnectTo> entries;
  std::string error;                      // the setting does not parse
};

// The environment is read on the first call and the result is kept for the life of the process, so
// later changes to the variable have no effect. Unset and empty both mean no entries and no error.
const ConnectToSetting& TheConnectTo() {
  static const ConnectToSetting setting = [] {
    ConnectToSetting s;
    const char* raw = std::getenv("OSTREL_TEST_CONNECT_TO");
    if (raw == nullptr || *raw == '\0') return s;
    auto parsed = ParseConnectTo(raw);
    if (!parsed) {
      // The error is stored instead of returned, and Client::Do reports it on each request, so a
      // broken setting does not pass unnoticed.
      s.error = parsed.error().Text();
      return s;
    }
    for (const auto& e : *parsed) {
      std::string_view fh, fp, th, tp;
      SplitHostPort(e.From, fh, fp);
      SplitHostPort(e.To, th, tp);
      s.curl_entries.push_back(std::string(fh) + ":" + std::string(fp) + ":" + std::string(th) + ":" + std::string(tp));
    }
    s.entries = std::move(*parsed);
    return s;
  }();
  return setting;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string PathSegment(std::string_view name) {
  // PathEscape leaves dots as they are, so these two names would go out as dot segments, and a
  // server could fold them into the path around them.
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  return PathEscape(name);
}

// The result is one path segment: a slash in the name is escaped and does not start a new one.
// "a/b c" becomes a%2Fb%20c.
std::string PathEscape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  // Bytes are taken as unsigned, since std::isalnum is undefined for negative values and the hex
  // table needs an index from 0 to 15.
  for (unsigned char c : segment) {
    // These characters have no special meaning inside a segment and stay readable. A plus sign is
    // among them because it stands for a space only in queries and forms.
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// Uses the form encoding, where a space is a plus sign and a real plus must therefore be escaped:
// "a b+c" becomes a+b%2Bc.
std::string QueryEscape(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (unsigned char c : component) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// Replaces only the password: u:p@h becomes u:xxxxx@h. A URL with no scheme separator, no user
// part or a user name alone comes back unchanged.
std::string RedactURL(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t start = scheme + 3;
  // Ends the authority at the first slash, question mark or hash, so an at sign in a path or query
  // is not taken for the end of credentials.
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // The last at sign ends the user part, so a password that contains one is hidden in full.
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // The first colon ends the user name, and later ones belong to the password.
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  // Keeps everything up to and including that colon. The text from the at sign onwards follows
  // after the mask.
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

// Reads as the method, the quoted URL and the cause. Do passes the URL through RedactURL before it
// is stored here.
std::string URLError::Text() const { return Op + " \"" + URL + "\": " + Err.Text(); }

std::string ResponseTooLargeError::Text() const {
  return "response of " + URL + " exceeds " + std::to_string(Limit) + " bytes";
}

// Looks for the socket failure that Do nests inside a URLError. The result is null for an error
// without a URLError and for one whose cause is of another kind.
const NetOpError* AsNetOpError(const errors::ErrorValue& err) {
  const auto* u = err.As<URLError>();
  return u != nullptr ? u->Err.As<NetOpError>() : nullptr;
}

// The comparison is exact, letter case and port included, and the first matching entry wins.
// Without a match the input comes back.
std::string ConnectToTarget(std::string_view hostPort) {
  for (const auto& e : TheConnectTo().entries)
    if (e.From == hostPort) return e.To;
  return std::string(hostPort);
}

// The setting is taken whole or not at all, since one bad entry fails it.
errors::Result<std::vector<ConnectTo>> ParseConnectTo(std::string_view setting) {
  std::vector<ConnectTo> out;
  for (const std::string& raw : gotext::Split(setting, ',')) {
    std::string_view entry = raw;
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    // Lets a trailing or doubled comma pass without an error.
    if (entry.empty()) continue;
    std::size_t eq = entry.find('=');
    std::string_view fh, fp, th, tp;
    if (eq == std::string_view::npos || !SplitHostPort(entry.substr(0, eq), fh, fp) ||
        !SplitHostPort(entry.substr(eq + 1), th, tp))
      return errors::Fail("OSTREL_TEST_CONNECT_TO: entry " + gotext::Quote(std::string(entry)) +
                          " is not host:port=127.0.0.1:port");
    // Limits targets to this machine, and because names are not looked up, a target has to be
    // written as an address.
    if (!IsLoopbackHost(th))
      return errors::Fail("OSTREL_TEST_CONNECT_TO: target " + gotext::Quote(std::string(entry.substr(eq + 1))) +
                          " is not a loopback address");
    out.push_back(ConnectTo{std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))});
  }
  return out;
}

bool IsTLSEndpoint(std::string_view endpoint) {
  constexpr std::string_view kScheme = "https://";
  return endpoint.size() >= kScheme.size() && EqualFold(endpoint.substr(0, kScheme.size()), kScheme);
}

void Request::SetHeader(std::string name, std::string value) {
  // Overwrites the first match in place, which keeps its position and the spelling of its name. A
  // header that is absent is added at the end.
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

namespace {

// Requests with these methods announce a body even when it is empty, so that they carry a length
// of 0.
bool HasBodyMethod(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// One exchange of request (no redirects followed) ending no later than end.
Exchange Perform(const Transport& transport, bool fips, const Request& request, std::chrono::steady_clock::time_point end,
                 Response& response) {
  // Writes into response while the transfer runs, so after a failure it may hold part of an
  // answer. The caller must judge the returned Exchange first.
  Exchange ex;
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) {
    ex.code = CURLE_FAILED_INIT;
    ex.error = "cannot create an HTTP request handle";
    return ex;
  }
  CURL* c = h.get();
  // Starts out empty so that a missing message can be told from a real one; curl_easy_strerror
  // then supplies the text. The handle keeps a pointer to this buffer.
  char error[CURL_ERROR_SIZE] = {0};

  bool has_body = !request.Body.empty() || HasBodyMethod(request.Method);
  curl_slist* raw = nullptr;
  for (const auto& [k, v] : request.Headers) {
    // An empty value would tell libcurl to drop the header; "k;" sends it empty.
    raw = curl_slist_append(raw, (v.empty() ? k + ";" : k + ": " + v).c_str());
  }
  // No "Expect: 100-continue" round trip before bodies, no "Accept: */*" of
  // libcurl's own, and no form type that libcurl would put on a body
  // without a Content-Type.
  if (!request.Header("Expect")) raw = curl_slist_append(raw, "Expect:");
  if (!request.Header("Accept")) raw = curl_slist_append(raw, "Accept:");
  if (has_body && !request.Header("Content-Type")) raw = curl_slist_append(raw, "Content-Type:");
  // libcurl does not copy the list, so it has to stay alive until the transfer is over.
  std::unique_ptr<curl_slist, SlistFree> headers(raw);

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // "." and ".." segments go out as written
  // Keeps libcurl from using signals for its timeouts, which would disturb the other threads of
  // the process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROXY, transport.Proxy.c_str());  // "" disables proxies of the environment
  std::unique_ptr<curl_slist, SlistFree> connect_to;
  // The append call takes the head of the list and returns it, so ownership is let go and taken
  // back in each round. A null head starts a new list.
  for (const std::string& e : TheConnectTo().curl_entries) {
    connect_to.reset(curl_slist_append(connect_to.release(), e.c_str()));
  }
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  // Measured against the end that Do fixed for all hops, so each redirect gets what the earlier
  // ones left over.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // At least 1 ms, because libcurl reads 0 as no limit at all.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left.count(), 1)));
  // Do follows redirects itself, since it has to check the next scheme, rewrite the request and
  // drop credentials between hops.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // In FIPS mode libcurl itself refuses plain HTTP too, in addition to the checks in Do.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, fips ? "https" : "http,https");
  // The empty string offers every encoding that libcurl was built with and makes it decode the
  // answer.
  if (transport.Compression) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (request.Method == "HEAD") {
    // Tells libcurl that no body follows the headers. Under a mere custom method name it would
    // wait for the announced length.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.Method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else if (request.Method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }
  if (has_body && request.Method != "HEAD") {
    // libcurl keeps the pointer without copying, so the request's body must not change during the
    // transfer. The explicit size below lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  }
  // Both sinks are handed to libcurl by address and have to live as long as the transfer.
  HeaderSink sink{&response.Headers, &response.Status};
  BodySink body{&response.Body, request.MaxResponseBytes};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);

  // libcurl's connect time-out covers the TCP connection and the TLS
  // handshake together.
  std::chrono::milliseconds connect_budget = transport.DialTimeout;
  // With 5 s to dial and 10 s for the handshake, the two together may take 15 s, however they
  // share it.
  if (transport.TLS) connect_budget += transport.HandshakeTimeout;
  if (connect_budget.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_budget.count()));
  if (transport.TLS) {
    // Skipping verification turns off the chain check and the host name check together. The value
    // 2 demands that the certificate names the host.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, transport.InsecureSkipVerify ? 0L : 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, transport.InsecureSkipVerify ? 0L : 2L);
    if (transport.Fips) {
      curl_easy_setopt(c, CURLOPT_SSLVERSION,
                       static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
      curl_easy_setopt(c, CURLOPT_SSL_CIPHER_LIST, kFipsCipherList);
    }
    // Takes libcurl's default CA file and directory out of use, so that the store built in
    // SetUpContext is the sole source of trust.
    if (transport.Material && transport.Material->own_trust) {
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, SetUpContext);
    // The callback gets the Transport by address and runs during the transfer, so the caller's
    // object must outlive this call.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &transport);
  }

  // The exchange runs in a multi handle, so that a stop request wakes it
  // at once instead of at libcurl's next progress call.
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) {
    ex.code = CURLE_FAILED_INIT;
    ex.error = "cannot create an HTTP request handle";
    return ex;
  }
  {
    // This block bounds the life of wake. Destroying a stop callback waits for one that is running
    // in another thread, so none can touch the multi handle once it is cleaned up further down.
    CURLM* m = multi.get();
    std::optional<std::stop_callback<std::function<void()>>> wake;
    // A token already stopped runs the callback right here. That does no harm, since the loop
    // tests the token before it waits.
    if (request.Stop.stop_possible()) wake.emplace(request.Stop, std::function<void()>([m] { curl_multi_wakeup(m); }));
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        ex.code = CURLE_FAILED_INIT;
        ex.error = curl_multi_strerror(mc);
        break;
      }
      // The multi handle holds a single transfer, so zero running means that this one has ended.
      // The test precedes those for stop and deadline, so an exchange that has finished counts
      // even if a stop came at the same moment.
      if (running == 0) {
        int queued = 0;
        // The outcome of a finished transfer is found in its message and not in the return value
        // of curl_multi_perform.
        while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
          if (msg->msg == CURLMSG_DONE) ex.code = msg->data.result;
        }
        if (ex.code != CURLE_OK) ex.error = error[0] != '\0' ? std::string(error) : curl_easy_strerror(ex.code);
        break;
      }
      if (request.Stop.stop_requested()) {
        ex.canceled = true;
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (request.Deadline && now >= *request.Deadline) {
        ex.deadline = true;
        break;
      }
      // The poll returns early on socket activity or a wake-up, so the second is only an upper
      // bound.
      auto wait = std::chrono::milliseconds(1000);
      if (request.Deadline)
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*request.Deadline - now));
      // The wait until a deadline is rounded up, so 2.4 ms become 3 ms and the poll does not
      // return just short of it and go round again.
      curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)), nullptr);
    }
  }
  // The transfer has to leave the multi handle before either handle is cleaned up. For a stopped
  // exchange this is also what ends it.
  curl_multi_remove_handle(multi.get(), c);
  ex.too_large = body.too_large;
  // A body over the limit arrives as a write error from WriteBody and must not be classified as a
  // network failure.
  if (ex.code != CURLE_OK && !ex.too_large) {
    ex.net_op = NetOp(ex.code);
    // libcurl uses one code for the connect limit and the total limit. The connect limit can fire
    // first only when it is the shorter one, for example 5 s against 30 s left.
    if (ex.code == CURLE_OPERATION_TIMEDOUT && transport.DialTimeout.count() > 0 && connect_budget < left) {
      // The connect time-out fired, not the request's: was the connection made?
      curl_off_t connected = 0;
      // The time stays 0 until the step is complete: the handshake for TLS, the TCP connection
      // otherwise. A 0 means that the connection was never made and the failure counts as a dial
      // timeout; any other value leaves it to the general timeout.
      curl_easy_getinfo(c, transport.TLS ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0) {
        ex.net_op = "dial";
        ex.net_timeout = true;
      }
    }
  }
  if (ex.code == CURLE_OK && !ex.canceled && !ex.deadline) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.StatusCode);
    // A status with no reason phrase is rebuilt from the code, so 404 becomes "404 Not Found", and
    // a code that StatusText does not know stays a bare number.
    if (response.Status.empty() || response.Status.find(' ') == std::string::npos) {
      std::string_view phrase = StatusText(response.StatusCode);
      response.Status = std::to_string(response.StatusCode);
      if (!phrase.empty()) response.Status += " " + std::string(phrase);
    }
  }
  return ex;
}

// Each exchange (a redirect makes several) goes to the process's request
// ring (the profiling server's "/debug/requests").
void TraceExchange(const Request& r, const Exchange& ex, const Response& response,
                   std::chrono::system_clock::time_point start, std::chrono::steady_clock::time_point began) {
  // The causes are tested in the same order as in Do, so the trace and the returned error agree.
  std::string_view error;
  if (ex.canceled) error = kCanceledText;
  else if (ex.deadline) error = kDeadlineText;
  else if (ex.too_large) error = "response too large";
  else if (ex.code != CURLE_OK) error = ex.error;
  httptrace::Request t;
  t.family = "rest";
  t.method = r.Method;
  t.target = r.URL;
  // A failed exchange is recorded with status 0, even if a status line had arrived before the
  // failure.
  t.status = error.empty() ? static_cast<int>(response.StatusCode) : 0;
  t.error = error;
  t.start = start;
  t.duration = std::chrono::steady_clock::now() - began;
  httptrace::Record(t);
}

// The other 3xx codes, such as 300 and 304, go back to the caller as ordinary responses.
bool IsRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

// Loops over hops until there is a response that is not to be followed, or a failure. A status
// such as 404 or 500 is a response and not an error.
errors::Result<Response> Client::Do(const Request& request) const {
  if (fips_mode_ && !IsTLSEndpoint(request.URL)) return errors::Fail(std::string(kFipsWithoutTLSMessage));
  // Must come before Origin below, which already calls into libcurl.
  GlobalInit();
  // Names the method and URL of the hop that failed, which after a redirect differ from those the
  // caller asked for.
  auto failWith = [](const Request& r, errors::ErrorValue cause) -> errors::Result<Response> {
    return std::unexpected(errors::ErrorValue(std::make_shared<URLError>(r.Method, RedactURL(r.URL), std::move(cause))));
  };
  auto fail = [&](const Request& r, std::string cause) { return failWith(r, errors::New(std::move(cause))); };
  // A setting that does not parse fails the request before any connection is made, so nothing
  // reaches the real host by mistake.
  if (const auto& connect_to = TheConnectTo(); !connect_to.error.empty()) return fail(request, connect_to.error);
  // Fixed once, so the timeout covers all redirects together.
  const auto end = std::chrono::steady_clock::now() + timeout_;
  const std::string origin = Origin(request.URL);
  // The loop rewrites method, headers, body and URL on this copy, and the caller's request stays
  // as it was.
  Request current = request;
  for (int hop = 0;; ++hop) {
    // Tested before each hop, so a stop that comes between two exchanges prevents the next one.
    if (current.Stop.stop_requested()) return fail(current, std::string(kCanceledText));
    if (current.Deadline && std::chrono::steady_clock::now() >= *current.Deadline)
      return fail(current, std::string(kDeadlineText));
    if (std::chrono::steady_clock::now() >= end)
      return fail(current, "Client.Timeout exceeded while awaiting headers");
    // New for each hop, so headers and body of a redirect do not leak into the final answer.
    Response response;
    const auto start = std::chrono::system_clock::now();
    const auto began = std::chrono::steady_clock::now();
    Exchange ex = Perform(transport_, fips_mode_, current, end, response);
    TraceExchange(current, ex, response, start, began);
    // The order of these tests matters. A stop or a deadline leaves the code at CURLE_OK, and an
    // oversized body comes with a write error, so all three are handled before the code is looked
    // at.
    if (ex.canceled) return fail(current, std::string(kCanceledText));
    if (ex.deadline) return fail(current, std::string(kDeadlineText));
    if (ex.too_large)
      return std::unexpected(errors::ErrorValue(
          std::make_shared<ResponseTooLargeError>(RedactURL(current.URL), current.MaxResponseBytes)));
    // Precedes the timeout test below, because a dial timeout carries the same libcurl code but is
    // to be reported as a socket failure.
    if (!ex.net_op.empty())
      return failWith(current, errors::ErrorValue(std::make_shared<NetOpError>(ex.net_op, ex.net_timeout, ex.error)));
    if (ex.code == CURLE_OPERATION_TIMEDOUT) return fail(current, "Client.Timeout exceeded (" + ex.error + ")");
    if (ex.code != CURLE_OK) return fail(current, ex.error);
    response.Method = current.Method;
    response.URL = current.URL;
    const std::string* location = response.Header("Location");
    // A redirect status without a Location has nowhere to go and is returned as it is.
    if (!IsRedirect(response.StatusCode) || location == nullptr) return response;
    // hop counts the redirects already followed. Ten are allowed, so the eleventh response may not
    // be another redirect.
    if (hop == 10) return fail(current, "stopped after 10 redirects");
    std::string next = Resolve(current.URL, *location);
    if (next.empty()) return fail(current, "failed to parse Location header " + gotext::Quote(*location));
    // The check at the top saw just the first URL, so each target is checked again to keep FIPS
    // mode from leaving TLS.
    if (fips_mode_ && !IsTLSEndpoint(next)) return fail(current, "redirect to a URL without TLS refused in FIPS mode");
    // Stops a server from steering the client to another kind of URL, such as a local file.
    if (!IsTLSEndpoint(next) && !next.starts_with("http://") && !next.starts_with("HTTP://"))
      return fail(current, "unsupported protocol scheme in redirect to " + gotext::Quote(RedactURL(next)));
    // After 301, 302 and 303 the request goes on as a GET without a body, and HEAD stays HEAD.
    // After 307 and 308 it is repeated unchanged, so a POST keeps its method and body.
    if (response.StatusCode <= 303) {
      if (current.Method != "GET" && current.Method != "HEAD") current.Method = "GET";
      current.Body.clear();
      // These headers described the body that was just dropped.
      std::erase_if(current.Headers, [](const auto& h) {
        return EqualFold(h.first, "Content-Type") || EqualFold(h.first, "Content-Length");
      });
    }
    // Compares with the first URL and not the previous hop. Scheme and port count as well, so
    // going from https to http on the same host also drops them. They are removed from the working
    // copy and do not return if a later hop leads back.
    if (Origin(next) != origin) {
      // Credentials stay with the host they were meant for.
      std::erase_if(current.Headers, [](const auto& h) {
        return EqualFold(h.first, "Authorization") || EqualFold(h.first, "Www-Authenticate") ||
               EqualFold(h.first, "Cookie") || EqualFold(h.first, "Cookie2");
      });
    }
    current.URL = std::move(next);
  }
}

namespace {
// A view over the same bytes without a copy, valid as long as b is.
std::string_view AsText(const common::transformed::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
}  // namespace

errors::Result<Transport> NewTLSClientTransport(const Day2TLSConfigs& certs, bool mtls,
                                                std::chrono::milliseconds timeout, bool fipsMode) {
  TLSMaterial m;
  // An empty CA keeps the system roots. A CA that is set but holds no readable certificate still
  // switches to own trust, so connections fail instead of falling back to the system roots.
  if (!certs.CA.empty()) {
    m.own_trust = true;
    m.trust = ReadableCertificates(AsText(certs.CA));
  }
  std::shared_ptr<TLSMaterial> material;
  if (mtls) {
    // The trust settings move in with m and come back in the result. Without mtls the client
    // certificate and key are not even parsed.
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
  // Cut to whole seconds, so 1500 ms would give 1 s.
  t.HandshakeTimeout = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  t.Compression = false;
  return t;
}

// A missing config counts as a default one. Certificates are parsed here, so a bad client key pair
// fails at construction and not on the first request.
errors::Result<Client> NewHttpClient(const std::optional<HTTPClientConfig>& config, bool fipsMode) {
  HTTPClientConfig cfg = config.value_or(HTTPClientConfig{});
  // 0 stands for the default timeout and not for no limit.
  std::chrono::milliseconds timeout =
      cfg.TimeoutInSecond != 0 ? std::chrono::seconds(cfg.TimeoutInSecond) : kDefaultTimeout;
  if (fipsMode && !cfg.TLSEnabled) return errors::Fail(std::string(kFipsWithoutTLSMessage));
  if (cfg.TLSEnabled) {
    auto transport = NewTLSClientTransport(cfg.Certs, cfg.MTLS, timeout, fipsMode);
    if (!transport) return std::unexpected(transport.error());
    return Client(std::move(*transport), timeout, fipsMode);
  }
  // With TLS off in the transport, Perform applies none of its TLS options.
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

// Makes one token request without touching the cache. GetToken holds the mutex during the call,
// which guards the stop token and deadline read here. rejected becomes true only when the server
// answered outside 2xx, and that tells GetToken that another style is worth a try.
errors::Result<Token> ClientCredentialsTokenSource::Fetch(AuthStyle style, bool& rejected) const {
  rejected = false;
  std::string body = "grant_type=client_credentials";
  if (!scopes_.empty()) {
    std::string joined;
    // Scopes are joined by spaces and escaped as one value: a and b are sent as a+b.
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
    // Both parts are escaped before they are joined, so a colon inside the id becomes %3A and the
    // first colon stays the separator.
    req.SetHeader("Authorization", "Basic " + Base64(QueryEscape(credential_.ClientId) + ":" +
                                                     QueryEscape(credential_.ClientSecret)));
  }
  req.Body = std::move(body);
  req.Stop = stop_;
  req.Deadline = deadline_;
  auto resp = client_.Do(req);
  if (!resp) return std::unexpected(resp.error());  // the client's URLError, unchanged
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    rejected = true;
    return errors::Fail("oauth2: cannot fetch token: HTTP " + std::to_string(resp->StatusCode) +
                        "\nResponse: " + resp->Body);
  }
  auto parsed = json::Parse(resp->Body);
  if (!parsed || !parsed->is_object()) return errors::Fail("oauth2: cannot parse token response");
  const json::Value& j = *parsed;
  Token t;
  // A value of another type is treated like a missing one and ends in the error below.
  if (auto it = j.find("access_token"); it != j.end() && it->is_string()) t.AccessToken = it->get<std::string>();
  if (t.AccessToken.empty()) return errors::Fail("oauth2: server response missing access_token");
  if (auto it = j.find("token_type"); it != j.end() && it->is_string()) t.TokenType = it->get<std::string>();
  // The lifetime in seconds, capped at 2^31-1 as the standard OAuth client
  // caps it: a lifetime near the 64-bit limit would overflow the expiry.
  constexpr std::int64_t kMaxLifetime = std::numeric_limits<std::int32_t>::max();
  // 0 stands for no stated lifetime and leaves the token without an expiry.
  std::int64_t expires_in = 0;
  if (auto it = j.find("expires_in"); it != j.end()) {
    if (it->is_number_unsigned()) {
      // Capped before the cast, since a value beyond the signed range could turn negative.
      expires_in = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kMaxLifetime));
    } else if (it->is_number_integer()) {
      expires_in = it->get<std::int64_t>();
    } else if (it->is_number_float()) {
      double d = it->get<double>();
      // The range is tested first, because converting a double that does not fit is undefined.
      // 3599.7 becomes 3599.
      expires_in = d >= static_cast<double>(kMaxLifetime) ? kMaxLifetime : d <= 0 ? 0 : static_cast<std::int64_t>(d);
    } else if (it->is_string()) {
      try {
        // Also takes the number as a JSON string. std::stoll throws when there are no leading
        // digits or the value does not fit, and the fetch then fails.
        expires_in = std::stoll(it->get<std::string>());
      } catch (const std::exception&) {
        return errors::Fail("oauth2: cannot parse expires_in");
      }
    }
  }
  // The cap is applied again for the signed and string forms. Zero and negative lifetimes set no
  // expiry, and GetToken then keeps using the token.
  if (expires_in > 0) t.Expiry = clock_() + std::chrono::seconds(std::min(expires_in, kMaxLifetime));
  return t;
}

void ClientCredentialsTokenSource::Bind(std::stop_token stop, std::optional<TimePoint> deadline) {
  // A fetch in progress holds this mutex, so the new limits wait for it and apply from the next
  // fetch on.
  std::lock_guard lock(mu_);
  stop_ = std::move(stop);
  deadline_ = deadline;
}

errors::Result<Token> ClientCredentialsTokenSource::GetToken() {
  // Held across the network request as well, so callers that arrive during a renewal wait and then
  // share the new token.
  std::lock_guard lock(mu_);
  // With a delta of 10 s, a token that expires in 11 s is still returned and one with 8 s left is
  // renewed. A token without an expiry is kept.
  if (token_ && (!token_->Expiry || clock_() + kExpiryDelta < *token_->Expiry)) return *token_;
  errors::Result<Token> t;
  bool rejected = false;
  if (style_ == AuthStyle::kUnknown) {
    // The server's preferred style is found by trial, and the first that works is remembered for
    // later renewals.
    t = Fetch(AuthStyle::kHeader, rejected);
    if (t) {
      style_ = AuthStyle::kHeader;
    } else if (rejected) {
      // Rejected with basic authentication: try the credentials in the body.
      auto b = Fetch(AuthStyle::kBody, rejected);
      // If the body style fails too, the style stays unknown, the next call starts the trial
      // again, and the caller sees the second error.
      if (b) style_ = AuthStyle::kBody;
      t = std::move(b);
    }
  } else {
    t = Fetch(style_, rejected);
  }
  // A failed renewal is not cached, so the next call tries again.
  if (!t) return t;
  token_ = *t;
  return t;
}

// ---------------------------------------------------------------------------
// Authentication context.

LibraryAuth* RequestContext::For(std::string_view component) {
  // The result points into this context and must not outlive it. An unknown component gives null,
  // and the functions below then set no credentials for it.
  if (component == kKafkaRest) return &KafkaRest;
  if (component == kTollan) return &Tollan;
  if (component == kLexicor) return &Lexicor;
  if (component == kConnect) return &Connect;
  return nullptr;
}

const LibraryAuth* RequestContext::For(std::string_view component) const {
  // Casting const away is allowed here because the other overload merely takes an address and
  // changes nothing.
  return const_cast<RequestContext*>(this)->For(component);
}

RequestContext GetAuthenticationContext(RequestContext ctx, const Credentials* credentials,
                                        std::string_view component, const Client& client) {
  if (credentials == nullptr) return ctx;
  if (credentials->Type == kBasicCredentials) {
    // The type name and the stored object must agree. If they do not, the context comes back
    // without credentials and no error is raised.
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
  // Set even when the component is unknown and no token source is created.
  ctx.OAuth2HTTPClient = client;
  if (LibraryAuth* a = ctx.For(component)) {
    std::vector<std::string> scopes;
    if (!oauth.OAuthSettings.Scope.empty()) scopes.push_back(oauth.OAuthSettings.Scope);
    // Each call makes a new source with an empty cache, so its first use fetches a token. Missing
    // client credentials become empty ones.
    auto source = std::make_shared<ClientCredentialsTokenSource>(
        client, oauth.ClientCredential.value_or(OAuthClientCredential{}), oauth.OAuthSettings.TokenEndpointUri,
        std::move(scopes));
    // Takes the stop token and deadline as they are now. Changing them in the context later does
    // not reach the source.
    source->Bind(ctx.Stop, ctx.Deadline);
    a->ContextOAuth2 = std::move(source);
  }
  return ctx;
}

std::string AuthorizationType(std::string_view tokenType) {
  // Servers spell the type in different cases, and the header gets one fixed form. A missing type
  // counts as Bearer, and an unknown one passes through as written.
  if (tokenType.empty() || EqualFold(tokenType, "bearer")) return "Bearer";
  if (EqualFold(tokenType, "mac")) return "MAC";
  if (EqualFold(tokenType, "basic")) return "Basic";
  return std::string(tokenType);
}

errors::Status PrepareRequest(const LibraryAuth& auth, Request& request) {
  if (auth.ContextOAuth2) {
    auto t = auth.ContextOAuth2->GetToken();
    // On a token failure the request is left without a new header, and the cause goes back
    // unchanged.
    if (!t) return std::unexpected(t.error());
    request.SetHeader("Authorization", AuthorizationType(t->TokenType) + " " + t->AccessToken);
  }
  if (auth.ContextBasicAuth) {
    // SetHeader replaces, so basic credentials take the place of an OAuth token when both are set.
    request.SetHeader("Authorization",
                      "Basic " + Base64(auth.ContextBasicAuth->UserName + ":" + auth.ContextBasicAuth->Password));
  }
  if (auth.ContextAccessToken) request.Headers.emplace_back("Authorization", "Bearer " + *auth.ContextAccessToken);
  return {};
}

}  // namespace ostrel::http
