/*
 * Talks to a Kubernetes API server over libcurl. Calls on a resource build a path, a query and
 * perhaps a JSON body; Impl::Do sends them and blocks until the answer is there, and DoJSON on top
 * of it turns non-2xx answers into errors and parses the rest. Impl::Watch instead reads an
 * open-ended stream and hands its lines to a handler as events. Both wait for the rate limiter,
 * configure their handle through Setup and run on one shared Transport, whose loop thread calls
 * the curl callbacks here. StartWatch wraps such a watch in a thread and a queue, so that events
 * can be pulled instead.
 */
#include "platform/kube/client.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/httptrace/httptrace.h"
#include "platform/json/json.h"
#include "platform/kube/ratelimit.h"
#include "platform/kube/transport.h"

namespace ostrel::kube {
namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{30000};
constexpr std::chrono::seconds kTokenFileRefresh{60};

// curl_global_init has to run once per process, however many clients are made.
std::once_flag curl_init_once;

// The process's request counters (RequestsSent).
std::array<std::atomic<std::uint64_t>, kVerbCount> requests_sent{};

// Relaxed order is enough: the counters are independent of each other and no other data is
// published through them.
void CountRequest(Verb v) { requests_sent[static_cast<std::size_t>(v)].fetch_add(1, std::memory_order_relaxed); }

// The verb of a raw request, by its method.
Verb VerbOfMethod(std::string_view method) {
  // The comparison is case-sensitive, and a raw GET counts as Get even if its path names a
  // collection or a watch, since the method is all that is looked at.
  if (method == "GET") return Verb::Get;
  if (method == "POST") return Verb::Create;
  if (method == "PUT") return Verb::Update;
  if (method == "PATCH") return Verb::Patch;
  if (method == "DELETE") return Verb::Delete;
  return Verb::Other;
}

// Strips blanks and line ends on both sides; a text of nothing else comes back empty. Token files
// often end in a newline, which would corrupt the Authorization header, and watch lines may end in
// "\r".
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
  return s.substr(i);
}

// Percent-encoding of a query value or path segment (RFC 3986 unreserved kept).
std::string Escape(std::string_view in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because a negative char would give a negative index into hex.
  // For "=" (0x3D), c >> 4 is 3 and c & 15 is 13, which gives "%3D".
  for (unsigned char c : in) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Builds a query string in the order of the calls, escaping names and values. The leading "?" is
// left to Impl::Url, which leaves it out for an empty query.
class Query {
 public:
  void Add(std::string_view key, std::string_view value) {
    if (!q_.empty()) q_ += '&';
    q_ += Escape(key);
    q_ += '=';
    q_ += Escape(value);
  }
  // An empty option counts as unset and sends no key at all, rather than "key=".
  void AddIf(std::string_view key, std::string_view value) {
    if (!value.empty()) Add(key, value);
  }
  const std::string& str() const { return q_; }

 private:
  std::string q_;
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl treats a return value other than the number of bytes offered as a write error and aborts
// the transfer.
size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Collects the `Warning` headers of the final response (a new status line
// starts over).
size_t CollectWarnings(char* data, size_t size, size_t n, void* user) {
  auto& out = *static_cast<Warnings*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    out.clear();
  } else if (line.size() > 8 && line[7] == ':') {
    // "warning" has seven letters, so the colon at index 7 rules out most headers before anything
    // is copied. The name is lowered because HTTP/2 sends it in lower case and HTTP/1.1 in any
    // case; the value starts at index 8.
    std::string name(line.substr(0, 7));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "warning") {
      for (auto& w : ParseWarningHeader(line.substr(8))) out.push_back(std::move(w));
    }
  }
  return size * n;
}

// As client-go words it: `Get "https://host/path": <cause>`; the query is left
// out of the text.
ApiError TransportError(std::string_view method, std::string_view url, std::string_view detail) {
  std::string m(method);
  // Starts at 1 to keep the capital: "GET" becomes "Get". An empty method passes through
  // unchanged.
  for (size_t i = 1; i < m.size(); ++i) m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  return ClientError(m + " \"" + std::string(url.substr(0, url.find('?'))) + "\": " + std::string(detail));
}

ApiError TransportError(CURLcode rc, const char* errbuf, std::string_view method, std::string_view url) {
  // The error buffer tells more than the code's general text, but libcurl does not fill it for
  // every failure.
  ApiError e = TransportError(method, url, errbuf && *errbuf ? errbuf : curl_easy_strerror(rc));
  // The reason lets callers recognise a time-out without reading the message.
  if (rc == CURLE_OPERATION_TIMEDOUT) e.reason = std::string(reason::Timeout);
  return e;
}

// Records a finished transfer in the process's request ring (the profiling
// server's "/debug/requests"); one that opened a connection also leaves an
// event, which is rare: requests share their connections. `h` is null when
// the loop may still hold the handle (a cancelled watch).
void TraceTransfer(CURL* h, std::string_view family, std::string_view method, std::string_view url, long status, std::string_view error,
                   std::chrono::system_clock::time_point start, std::chrono::steady_clock::time_point began) {
  httptrace::Request r;
  r.family = family;
  r.method = method;
  r.target = url;
  r.status = static_cast<int>(status);
  r.error = error;
  r.start = start;
  // Two clocks are needed: the system clock gives the time stamp, but it can be set while a
  // request runs, so the duration comes from the steady clock.
  r.duration = std::chrono::steady_clock::now() - began;
  httptrace::Record(r);
  long connects = 0;
  // CURLINFO_NUM_CONNECTS is the number of new connections this transfer had to open; 0 means it
  // reused one, and then there is no event to record.
  if (h == nullptr || curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects <= 0) return;
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
  httptrace::RecordEvent(family, "connected to " + std::string(ip != nullptr ? ip : "?") + ":" + std::to_string(port));
}

// The text of a transfer that ended without an answer.
std::string_view FailureText(const Transport::Transfer& t) {
  // A failure set by the transport comes first, as t.result need not describe it; then libcurl's
  // detailed text, then the general text of its code.
  if (!t.failure.empty()) return t.failure;
  return t.errbuf[0] != '\0' ? std::string_view(t.errbuf) : std::string_view(curl_easy_strerror(t.result));
}

// A request's transfer: what the loop's callbacks fill in.
struct RequestTransfer final : Transport::Transfer {
  // libcurl does not copy the header list, so it lives in the transfer and goes with it.
  Slist headers;
  std::string url;
  std::string body;
  Warnings warnings;
};

// Reads a string member of an object, or with b one level further down, as in ("metadata",
// "name"). A missing member, one of another type and a value that is no object all give "", so
// callers cannot tell these from an empty string.
std::string ObjStr(const json::Value& obj, const char* a, const char* b = nullptr) {
  auto it = obj.find(a);
  if (it == obj.end()) return {};
  if (b == nullptr) return it->is_string() ? it->get<std::string>() : std::string();
  if (!it->is_object()) return {};
  auto jt = it->find(b);
  return jt != it->end() && jt->is_string() ? jt->get<std::string>() : std::string();
}

std::optional<EventType> ParseEventType(std::string_view t) {
  if (t == "ADDED") return EventType::Added;
  if (t == "MODIFIED") return EventType::Modified;
  if (t == "DELETED") return EventType::Deleted;
  if (t == "BOOKMARK") return EventType::Bookmark;
  if (t == "ERROR") return EventType::Error;
  // An unknown type is no event to skip: DeliverLine ends the watch with an error on it.
  return std::nullopt;
}

}  // namespace

std::string_view ContentType(PatchType t) {
  switch (t) {
    case PatchType::Merge: return "application/merge-patch+json";
    case PatchType::StrategicMerge: return "application/strategic-merge-patch+json";
    case PatchType::JSONPatch: return "application/json-patch+json";
    case PatchType::Apply: return "application/apply-patch+yaml";
  }
  // Reached only for a value outside the enumeration. The switch has no default, so a compiler can
  // warn when an enumerator without a case is added.
  return "application/merge-patch+json";
}

std::string_view String(EventType t) {
  switch (t) {
    case EventType::Added: return "ADDED";
    case EventType::Modified: return "MODIFIED";
    case EventType::Deleted: return "DELETED";
    case EventType::Bookmark: return "BOOKMARK";
    case EventType::Error: return "ERROR";
  }
  return "";
}

// LIST and WATCH are GET requests on the wire; they have verbs of their own so that the counters
// can tell them apart.
std::string_view String(Verb v) {
  switch (v) {
    case Verb::Get: return "GET";
    case Verb::List: return "LIST";
    case Verb::Watch: return "WATCH";
    case Verb::Create: return "CREATE";
    case Verb::Update: return "UPDATE";
    case Verb::Patch: return "PATCH";
    case Verb::Delete: return "DELETE";
    case Verb::Other: return "OTHER";
  }
  return "OTHER";
}

std::uint64_t RequestCounts::Writes() const {
  // Raw requests are included when VerbOfMethod maps them to one of these four; Other is left out.
  return (*this)[Verb::Create] + (*this)[Verb::Update] + (*this)[Verb::Patch] + (*this)[Verb::Delete];
}

RequestCounts RequestsSent() {
  RequestCounts out;
  // The counters are read one after another while requests may go on, so the result is not a
  // snapshot of a single moment.
  for (std::size_t i = 0; i < kVerbCount; ++i) out.byVerb[i] = requests_sent[i].load(std::memory_order_relaxed);
  return out;
}

// Reads a comma-separated list of warnings, each a code, an agent, a quoted text and perhaps a
// quoted date. The value 299 - "a, b", 299 - "c" gives the two texts "a, b" and "c". If some part
// does not fit, the texts gathered so far are dropped and the whole trimmed value becomes the one
// warning. An empty value gives none.
Warnings ParseWarningHeader(std::string_view value) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
      v.remove_suffix(1);
    return v;
  };
  const std::string_view whole = trim(value);
  // A quoted string at `v`; its unescaped text, or nullopt.
  auto quoted = [](std::string_view& v) -> std::optional<std::string> {
    if (v.empty() || v.front() != '"') return std::nullopt;
    std::string text;
    for (std::size_t i = 1; i < v.size(); ++i) {
      // A backslash takes the next character as it is, so an escaped quote does not end the text.
      if (v[i] == '\\' && i + 1 < v.size()) {
        text += v[++i];
      } else if (v[i] == '"') {
        // v moves on only once the closing quote is found; on failure the caller's view is
        // untouched.
        v.remove_prefix(i + 1);
        return text;
      } else {
        text += v[i];
      }
    }
    return std::nullopt;
  };
  Warnings out;
  std::string_view v = whole;
  while (true) {
    v = trim(v);
    if (v.empty()) return out;
    // warn-code: three digits, then a blank.
    if (v.size() < 4 || !std::isdigit(static_cast<unsigned char>(v[0])) ||
        !std::isdigit(static_cast<unsigned char>(v[1])) || !std::isdigit(static_cast<unsigned char>(v[2])) ||
        v[3] != ' ')
      break;
    v.remove_prefix(4);
    // warn-agent: a token up to the next blank.
    auto blank = v.find(' ');
    // An agent is required: position 0 would mean an empty one, and npos that no text follows.
    if (blank == 0 || blank == std::string_view::npos) break;
    v.remove_prefix(blank + 1);
    auto text = quoted(v);
    if (!text) break;
    out.push_back(std::move(*text));
    v = trim(v);
    if (!v.empty() && v.front() == '"' && !quoted(v)) break;  // warn-date
    v = trim(v);
    if (v.empty()) return out;
    if (v.front() != ',') break;
    // Commas inside a text were consumed by quoted, so this one separates two warnings. Nothing
    // after it is accepted too.
    v.remove_prefix(1);
  }
  // Not in the standard form: the value itself is the warning.
  return Warnings{std::string(whole)};
}

std::string ResourcePath(const GroupVersionResource& r, std::string_view ns, std::string_view name,
                         std::string_view subresource) {
  // The core group has an empty name and lives under /api, the others under /apis: pods of "v1"
  // give /api/v1/namespaces/x/pods, deployments of "apps" give
  // /apis/apps/v1/namespaces/x/deployments. Without a namespace the path means a cluster-wide
  // resource or all namespaces. Namespace and name are escaped, so a "/" in them cannot open a new
  // path segment.
  std::string p = r.group.empty() ? "/api/" + r.version : "/apis/" + r.group + "/" + r.version;
  if (!ns.empty()) p += "/namespaces/" + Escape(ns);
  p += "/" + r.resource;
  if (!name.empty()) p += "/" + Escape(name);
  if (!subresource.empty()) p += "/" + std::string(subresource);
  return p;
}

// The state behind a Client. New fills the plain fields before the Client exists and later calls
// just read them, so they need no lock; token and token_read change later and are guarded by
// token_mu.
struct Client::Impl {
  Config cfg;
  // Not owned: a registry given to New must outlive the client.
  const KindRegistry* kinds = nullptr;
  std::string base;  // host without the trailing "/"
  bool https = false;  // base is an https URL
  // PEM texts. Setup gives libcurl pointers into these strings, so they must not change once
  // requests have started.
  std::string ca, cert, key;
  RateLimiter limiter;

  std::mutex token_mu;  // guards token and token_read
  std::string token;
  std::chrono::steady_clock::time_point token_read{};

  // Closed first, as its loop reads the TLS material above. Shared with the
  // running watches, which may still post to it (refused once closed) when
  // the client goes while they run.
  std::shared_ptr<Transport> transport = std::make_shared<Transport>();

  Impl(const Config& c)
      : cfg(c),
        limiter(c.qps > 0 ? c.qps : kDefaultQPS, c.burst > 0 ? c.burst : kDefaultBurst) {}
  ~Impl() { transport->Close(); }

  // A fixed token wins over the file. The file is read again once the cached token is older than
  // kTokenFileRefresh, because Kubernetes replaces mounted service account tokens while the
  // process runs. The lock is held during the read, so concurrent requests share its result.
  std::string BearerToken() {
    if (!cfg.bearerToken.empty()) return cfg.bearerToken;
    if (cfg.bearerTokenFile.empty()) return {};
    std::lock_guard lock(token_mu);
    auto now = std::chrono::steady_clock::now();
    if (token.empty() || now - token_read > kTokenFileRefresh) {
      // If the read fails, the old token stays in use and token_read does not move, so the next
      // request tries again.
      if (auto t = ReadFileText(cfg.bearerTokenFile)) {
        token = Trim(*t);
        token_read = now;
      }
    }
    return token;
  }

  // Common options of every request; `headers` must outlive the transfer.
  void Setup(CURL* h, const std::string& url, const std::string& method, Slist& headers, char* errbuf,
             const std::string& accept, const std::string& contentType) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Unlike the URL, which libcurl copies, the error buffer is written to during the transfer;
    // callers therefore pass the one inside the transfer object.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its time-outs, which does not work in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // New takes over any scheme written in the host, so a scheme other than these two is refused
    // here.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    // A dead peer is found by TCP keep-alive: watches have no overall
    // time-out, and they share their connection with the requests.
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // The first probe goes out after 30 idle seconds, further ones every 15 seconds.
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
    // Over https every transfer is a stream of one HTTP/2 connection: a new
    // one waits for the connection being opened rather than opening its own.
    // Plain http stays HTTP/1.1, where waiting would only delay.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (https) curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    // Passed on even when empty: libcurl then uses no proxy at all, where leaving the option unset
    // would let the proxy environment variables decide.
    curl_easy_setopt(h, CURLOPT_PROXY, cfg.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      // Replaces just the method word; a body is attached separately by Do.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (cfg.insecureSkipTLSVerify) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!ca.empty()) {
      // CURL_BLOB_NOCOPY: libcurl copies the small struct but not the bytes, which stay in Impl.
      // With no CA configured, libcurl's default store applies.
      curl_blob blob{ca.data(), ca.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!cert.empty() && !key.empty()) {
      curl_blob cb{cert.data(), cert.size(), CURL_BLOB_NOCOPY};
      curl_blob kb{key.data(), key.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cb);
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &kb);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }
    curl_slist* l = nullptr;
    l = curl_slist_append(l, ("Accept: " + accept).c_str());
    if (!contentType.empty()) l = curl_slist_append(l, ("Content-Type: " + contentType).c_str());
    // A bearer token wins over user name and password, which are used only when there is no token.
    if (auto t = BearerToken(); !t.empty()) {
      l = curl_slist_append(l, ("Authorization: Bearer " + t).c_str());
    } else if (!cfg.username.empty()) {
      curl_easy_setopt(h, CURLOPT_USERNAME, cfg.username.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, cfg.password.c_str());
    }
    // An empty value removes the "Expect: 100-continue" header that libcurl may add to larger
    // HTTP/1.1 bodies, and with it the wait for the interim answer.
    l = curl_slist_append(l, "Expect:");
    // headers takes ownership of the finished list, which libcurl goes on reading through the bare
    // pointer set next.
    headers.reset(l);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, l);
    curl_easy_setopt(h, CURLOPT_USERAGENT, cfg.userAgent.empty() ? "ostrel-kube/1" : cfg.userAgent.c_str());
  }

  std::string Url(const Request& req) const {
    // The query is appended as it stands, so it must already be encoded, as Query leaves it.
    std::string u = base + req.path;
    if (!req.query.empty()) u += "?" + req.query;
    return u;
  }

  // Sends one request and blocks the calling thread until it has ended. Any HTTP status counts as
  // success here and is returned in the Response; an error means that no complete answer came. The
  // request is counted before it is sent, so failed ones are in the counters too.
  Result<Response> Do(const Request& req, Verb verb) {
    limiter.Wait();
    CountRequest(verb);
    auto t = std::make_shared<RequestTransfer>();
    CURL* h = t->easy;
    if (h == nullptr) return std::unexpected(ClientError("cannot create an HTTP handle"));
    // JSON is assumed for a body without a type; with neither body nor type, no Content-Type is
    // sent.
    std::string ctype = req.body.empty() && req.contentType.empty()
                            ? std::string()
                            : (req.contentType.empty() ? std::string("application/json") : req.contentType);
    t->url = Url(req);
    Setup(h, t->url, req.method, t->headers, t->errbuf, "application/json", ctype);
    // The body is the caller's, who waits for the transfer's end.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      // These fields are set for an empty POST, PUT or PATCH as well, so that libcurl sends a body
      // of length 0. The option implies POST, but the method word set in Setup still wins, which
      // is how a DELETE carries its options. The size is given explicitly, so libcurl does not
      // look for a terminating zero.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    // A request's own time-out is taken as it is, and 0 means no limit to libcurl; a configured
    // one counts only when positive, otherwise the default applies.
    auto timeout = req.timeout ? *req.timeout : (cfg.timeout.count() > 0 ? cfg.timeout : kDefaultTimeout);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    Response resp;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t->body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, CollectWarnings);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t->warnings);
    const auto start = std::chrono::system_clock::now();
    const auto began = std::chrono::steady_clock::now();
    // All options must be set by now. From here until Wait returns, the loop thread owns the
    // handle, and the callbacks write body and warnings without a lock.
    transport->Start(t);
    Transport::Wait(*t);
    // The loop has let go of the handle and of what the callbacks wrote.
    if (!t->failure.empty() || t->result != CURLE_OK)
      TraceTransfer(h, "kube", req.method, t->url, 0, FailureText(*t), start, began);
    if (!t->failure.empty()) return std::unexpected(TransportError(req.method, t->url, t->failure));
    if (t->result != CURLE_OK) return std::unexpected(TransportError(t->result, t->errbuf, req.method, t->url));
    resp.body = std::move(t->body);
    resp.warnings = std::move(t->warnings);
    // Runs in the caller's thread before Do returns, and for answers with an error status too.
    if (cfg.warningHandler)
      for (const auto& w : resp.warnings) cfg.warningHandler(req.method, req.path, w);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    TraceTransfer(h, "kube", req.method, t->url, resp.status, {}, start, began);
    // The pointer belongs to the handle, so the text is copied while t still keeps the handle
    // alive.
    char* ct = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) resp.contentType = ct;
    return resp;
  }

  // A request whose 2xx body is JSON; other statuses become errors. The
  // response's warnings are appended to `warnings` when given.
  Result<json::Value> DoJSON(const Request& req, Verb verb, Warnings* warnings = nullptr) {
    auto resp = Do(req, verb);
    if (!resp) return std::unexpected(resp.error());
    // Done before the status check, so the caller gets the warnings of a refused request as well.
    if (warnings != nullptr) warnings->insert(warnings->end(), resp->warnings.begin(), resp->warnings.end());
    if (resp->status < 200 || resp->status >= 300) return std::unexpected(ErrorFromResponse(resp->status, resp->body));
    // An empty 2xx body becomes {}, so that callers can look up members without a special case.
    if (resp->body.empty()) return json::Value::object();
    auto v = json::Parse(resp->body);
    if (!v) return std::unexpected(ClientError("cannot decode the server's response: " + v.error()));
    return std::move(*v);
  }

  Result<void> Watch(const GroupVersionResource& r, std::string_view ns, const ListOptions& opts,
                     const WatchHandler& handler, std::stop_token stop);
};

namespace {

// Unread bytes of a watch past which its transfer is paused until the
// watching thread has caught up (a slow handler under a burst of events).
constexpr std::size_t kWatchBufferLimit = std::size_t{8} << 20;

// A watch's transfer: the loop's write callback appends what arrives, the
// watching thread takes it.
struct WatchTransfer final : Transport::Transfer {
  Slist headers;
  std::string url;
  // Guarded by mu:
  std::string unread;      // received, not yet taken by the watching thread
  bool paused = false;     // the write callback paused the transfer
  long status = 0;         // HTTP status, read on the first data
  std::string errorBody;   // the body of a non-200 answer
};

// The watching thread's side of one watch.
struct WatchState {
  // Not owned; the handler is the caller's and outlives the blocking Watch call.
  const WatchHandler* handler = nullptr;
  std::string line;        // a partial event line
  // Set when a line is unreadable, has an unknown type or is an ERROR event. When delivery ends
  // without it, the handler or a stop ended the watch, and that is no failure.
  std::optional<ApiError> error;
};

// Turns one line into an event for the handler; the result says whether to go on. Blank lines are
// skipped.
bool DeliverLine(WatchState& st, std::string_view text) {
  if (text.empty()) return true;
  auto v = json::Parse(text);
  if (!v || !v->is_object()) {
    // Quotes at most 256 bytes, as a line may hold a whole object.
    st.error = ClientError("cannot decode a watch event: " + std::string(text.substr(0, 256)));
    return false;
  }
  auto type = ParseEventType(ObjStr(*v, "type"));
  if (!type) {
    st.error = ClientError("unknown watch event type \"" + ObjStr(*v, "type") + "\"");
    return false;
  }
  WatchEvent ev;
  ev.type = *type;
  // Moved out of the parsed document, which spares a deep copy of the object.
  if (auto it = v->find("object"); it != v->end()) ev.object = std::move(*it);
  if (ev.type == EventType::Error) {
    // The object of an ERROR event is a Kubernetes Status. It goes back to text for
    // ErrorFromStatus and becomes the result of the watch; the handler does not see it.
    st.error = ErrorFromStatus(json::Marshal(ev.object));
    return false;
  }
  return (*st.handler)(ev);
}

// Delivers the complete lines of `chunk`, keeping a partial last one; false
// once the watch is to end (the handler said so, a bad or ERROR event, stop).
bool DeliverChunk(WatchState& st, std::string_view chunk, const std::stop_token& stop) {
  while (!chunk.empty()) {
    // Chunks end anywhere, also in the middle of an event. If {"type":"ADD arrives first, it waits
    // in st.line; when ED"} and a newline follow, the joined line is delivered.
    auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      st.line.append(chunk);
      break;
    }
    st.line.append(chunk.substr(0, nl));
    chunk.remove_prefix(nl + 1);
    std::string line = std::move(st.line);
    // A moved-from string has no guaranteed content, so it is emptied before the next line is
    // collected.
    st.line.clear();
    // The stop is checked before each line, so a long burst does not delay it; the rest of the
    // chunk is then dropped.
    if (stop.stop_requested() || !DeliverLine(st, Trim(line))) return false;
  }
  return true;
}

// Runs in the loop thread.
size_t WatchWrite(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<WatchTransfer*>(user);
  size_t len = size * n;
  std::lock_guard lock(t.mu);
  // Headers are complete by the time body data arrives, so the status is known here. 0 means not
  // read yet.
  if (t.status == 0) curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status != 200) {
    // Keeps enough of the error body for the message: nothing is added once 64 KiB are reached.
    // The bytes are still reported as taken, so the transfer runs to its normal end.
    if (t.errorBody.size() < 65536) t.errorBody.append(data, len);
    return len;
  }
  if (t.unread.size() >= kWatchBufferLimit) {
    // libcurl keeps the data and hands it over again once resumed.
    t.paused = true;
    // The transfer now rests until Watch has emptied the buffer and calls Resume.
    return CURL_WRITEFUNC_PAUSE;
  }
  // The limit is tested before this append, so unread can pass 8 MiB by the size of one chunk.
  t.unread.append(data, len);
  t.cv.notify_all();
  return len;
}

}  // namespace

Result<void> Client::Impl::Watch(const GroupVersionResource& r, std::string_view ns, const ListOptions& opts,
                                 const WatchHandler& handler, std::stop_token stop) {
  // A stop during the wait for the limiter ends the watch without an error, before it is counted
  // or sent.
  if (!limiter.Wait(stop)) return {};
  CountRequest(Verb::Watch);
  Query q;
  q.Add("watch", "true");
  q.AddIf("labelSelector", opts.labelSelector);
  q.AddIf("fieldSelector", opts.fieldSelector);
  q.AddIf("resourceVersion", opts.resourceVersion);
  q.AddIf("resourceVersionMatch", opts.resourceVersionMatch);
  if (opts.allowWatchBookmarks) q.Add("allowWatchBookmarks", "true");
  if (opts.timeoutSeconds) q.Add("timeoutSeconds", std::to_string(*opts.timeoutSeconds));
  Request req;
  req.path = ResourcePath(r, ns);
  req.query = q.str();

  auto t = std::make_shared<WatchTransfer>();
  CURL* h = t->easy;
  if (h == nullptr) return std::unexpected(ClientError("cannot create an HTTP handle"));
  t->url = Url(req);
  Setup(h, t->url, "GET", t->headers, t->errbuf, "application/json", "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WatchWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  // No overall time-out: a watch lasts until the server (timeoutSeconds, or
  // its own limit) or the caller ends it; a dead peer is found by TCP
  // keep-alive. From here on the watch touches nothing else of the client,
  // which may go while it runs (the transport then fails the transfer).
  std::shared_ptr<Transport> tr = transport;
  const auto start = std::chrono::system_clock::now();
  const auto began = std::chrono::steady_clock::now();
  tr->Start(t);

  WatchState st;
  st.handler = &handler;
  std::string chunk;  // what the watching thread took, handed back empty
  bool ended = false;  // the handler, an event or the stop ends the watch
  while (true) {
    bool resume = false;
    {
      std::unique_lock lock(t->mu);
      // The wait returns the predicate's value, so it is false only when a stop came with nothing
      // to deliver. If data is waiting at a stop, the loop goes on and DeliverChunk notices the
      // stop.
      if (!t->cv.wait(lock, stop, [&] { return !t->unread.empty() || t->finished; })) break;  // stop
      // Tested by emptiness rather than by finished, so that data which came in just before the
      // end is still delivered.
      if (t->unread.empty()) break;  // finished, all delivered
      // The swap hands this buffer to the loop thread; without the clear, events already delivered
      // would go back into unread and be delivered again. Swapping also keeps the lock short and
      // reuses the memory.
      chunk.clear();
      std::swap(chunk, t->unread);
      resume = std::exchange(t->paused, false);
    }
    if (!DeliverChunk(st, chunk, stop)) {
      ended = true;
      break;
    }
    // After a burst, do not keep its buffer for a quiet stream.
    if (chunk.capacity() > (std::size_t{1} << 20)) chunk = std::string();
    // Comes after delivery, so a slow handler holds the server back instead of letting data pile
    // up, and outside t->mu, which WatchWrite takes when libcurl hands over the data it kept.
    if (resume) tr->Resume(t);
  }
  if (ended || stop.stop_requested()) {
    long status = 0;
    {
      std::lock_guard lock(t->mu);
      // The loop may still be writing to the transfer, hence the lock.
      status = t->status;
    }
    tr->Cancel(t);  // the loop lets go of the transfer, which then goes
    // Ended by us (the handler, an ERROR event, the stop) after an answer.
    TraceTransfer(nullptr, "kube watch", "GET", t->url, status, {}, start, began);
    if (st.error) return std::unexpected(*st.error);
    return {};
  }
  // Finished: the loop has let go of the handle.
  if (t->status == 0 && t->failure.empty() && t->result == CURLE_OK)
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t->status);
  // If the stream ended without any data, WatchWrite never ran and the status was taken from the
  // handle just above.
  TraceTransfer(h, "kube watch", "GET", t->url, t->status,
                !t->failure.empty() || t->result != CURLE_OK ? FailureText(*t) : std::string_view(), start, began);
  if (!t->failure.empty()) return std::unexpected(ClientError("watch failed: " + t->failure));
  if (t->result != CURLE_OK) return std::unexpected(TransportError(t->result, t->errbuf, "GET", t->url));
  if (t->status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t->status);
  // WatchWrite put the answer into errorBody instead of unread, so the handler saw none of it.
  if (t->status != 200) return std::unexpected(ErrorFromResponse(t->status, t->errorBody));
  // The last line may have come without a newline. Here a false without an error just means that
  // the handler wanted no more, which makes no difference at the end.
  if (!st.line.empty()) {
    if (!DeliverLine(st, Trim(st.line)) && st.error) return std::unexpected(*st.error);
  }
  return {};
}

namespace {

// Turns the callback form of a watch into one that is pulled. A thread runs the watch and appends
// its events to a queue; Next and NextFor take them out in order. The thread's function refers to
// this object, so the object must stay where it is while the thread runs.
class QueueWatcher final : public Watcher {
 public:
  void Start(std::function<Result<void>(const WatchHandler&, std::stop_token)> run) {
    thread_ = std::jthread([this, run = std::move(run)](std::stop_token st) {
      // Blocks for the whole life of the watch. The handler keeps answering true, so the watch
      // ends through Stop, an error or the end of the stream.
      auto r = run(
          [this](const WatchEvent& ev) {
            std::lock_guard lock(mu_);
            queue_.push_back(ev);
            cv_.notify_all();
            return true;
          },
          st);
      std::lock_guard lock(mu_);
      // Stored under the same lock as ended_, so a reader that sees the end also sees its error.
      if (!r) error_ = r.error();
      ended_ = true;
      cv_.notify_all();
    });
  }

  ~QueueWatcher() override { Stop(); }

  // Waits without limit. An empty optional means that the watch has ended; from NextFor it can
  // also mean that the time ran out, and Open tells the two apart.
  std::expected<std::optional<WatchEvent>, ApiError> Next() override { return NextUntil(std::nullopt); }
  std::expected<std::optional<WatchEvent>, ApiError> NextFor(std::chrono::milliseconds wait) override {
    return NextUntil(std::chrono::steady_clock::now() + wait);
  }

  bool Open() const override {
    std::lock_guard lock(mu_);
    // Stays true after the end while events or an error are still waiting to be taken, so a loop
    // on Open loses nothing.
    return !ended_ || !queue_.empty() || error_.has_value();
  }

  void Stop() override {
    // Wakes the watch out of its waits; without it the join below would last until the server ends
    // the stream.
    thread_.request_stop();
    // Two threads must not join at once (nor test joinable() while the other
    // joins): the second waits for the first join.
    std::lock_guard lock(stop_mu_);
    // A thread cannot join itself, so a call from the watch thread only requests the stop.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  std::expected<std::optional<WatchEvent>, ApiError> NextUntil(
      std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    auto ready = [this] { return !queue_.empty() || ended_; };
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, ready)) return std::optional<WatchEvent>();
    } else {
      cv_.wait(lock, ready);
    }
    // The order matters: events received before a failure are given out first, then the error,
    // then the end.
    if (!queue_.empty()) {
      WatchEvent ev = std::move(queue_.front());
      queue_.pop_front();
      return std::optional<WatchEvent>(std::move(ev));
    }
    if (error_) {
      ApiError e = std::move(*error_);
      // The error is reported once; later calls return an empty optional.
      error_.reset();
      return std::unexpected(std::move(e));
    }
    return std::optional<WatchEvent>();
  }

  mutable std::mutex mu_;  // guards queue_, ended_, error_
  std::condition_variable cv_;
  std::deque<WatchEvent> queue_;
  bool ended_ = false;
  std::optional<ApiError> error_;
  std::mutex stop_mu_;   // serialises the join in Stop
  std::jthread thread_;  // last: joined before the members above go
};

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::New(const Config& cfg, const KindRegistry* kinds) {
  // Must come before Impl is made, as its Transport already relies on libcurl.
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (cfg.host.empty()) return std::unexpected(ClientError("invalid configuration: no host"));
  auto impl = std::make_unique<Impl>(cfg);
  impl->kinds = kinds ? kinds : &KindRegistry::Default();
  impl->base = cfg.host;
  while (!impl->base.empty() && impl->base.back() == '/') impl->base.pop_back();
  if (impl->base.find("://") == std::string::npos) impl->base = "https://" + impl->base;
  impl->https = impl->base.starts_with("https://");
  if (!impl->transport->ok()) return std::unexpected(ClientError("cannot create an HTTP handle"));
  // Inline data wins over the file, and with neither the value stays empty. The files are read
  // once, here, so a certificate replaced on disk needs a new client, unlike the token file.
  auto load = [](const std::string& data, const std::string& file, std::string& out) -> std::optional<ApiError> {
    if (!data.empty()) {
      out = data;
    } else if (!file.empty()) {
      auto r = ReadFileText(file);
      if (!r) return ClientError(r.error());
      out = *r;
    }
    return std::nullopt;
  };
  if (auto e = load(cfg.caData, cfg.caFile, impl->ca)) return std::unexpected(*e);
  if (auto e = load(cfg.certData, cfg.certFile, impl->cert)) return std::unexpected(*e);
  if (auto e = load(cfg.keyData, cfg.keyFile, impl->key)) return std::unexpected(*e);
  // Setup uses the certificate only together with its key, so half a pair would be ignored without
  // a word there.
  if (impl->cert.empty() != impl->key.empty())
    return std::unexpected(ClientError("invalid configuration: a client certificate needs its key and the other way round"));
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

const Config& Client::config() const { return impl_->cfg; }
const KindRegistry& Client::kinds() const { return *impl_->kinds; }

Result<json::Value> Client::Get(const GroupVersionResource& r, std::string_view ns, std::string_view name,
                                const GetOptions& opts) const {
  // Without a name the path would be that of the whole collection, and the call would return a
  // list.
  if (name.empty()) return std::unexpected(ClientError("resource name may not be empty"));
  Request req;
  req.path = ResourcePath(r, ns, name);
  Query q;
  q.AddIf("resourceVersion", opts.resourceVersion);
  req.query = q.str();
  return impl_->DoJSON(req, Verb::Get);
}

Result<ObjectList> Client::List(const GroupVersionResource& r, std::string_view ns, const ListOptions& opts) const {
  std::vector<json::Value> items;
  auto out = ListEach(r, ns, opts, [&](json::Value&& item) { items.push_back(std::move(item)); });
  // If the list fails halfway, the items gathered so far are dropped with the error.
  if (out) out->items = std::move(items);
  return out;
}

// Hands over the items of a list one by one while the body is parsed, so that no document with all
// of them is built. The returned list carries just the metadata and no items. As parsing and
// delivery go together, some items may already have been handed over when a decoding error is
// returned.
Result<ObjectList> Client::ListEach(const GroupVersionResource& r, std::string_view ns, const ListOptions& opts,
                                    const std::function<void(json::Value&& item)>& each) const {
  Request req;
  req.path = ResourcePath(r, ns);
  Query q;
  q.AddIf("labelSelector", opts.labelSelector);
  q.AddIf("fieldSelector", opts.fieldSelector);
  if (opts.limit > 0) q.Add("limit", std::to_string(opts.limit));
  q.AddIf("continue", opts.continue_);
  q.AddIf("resourceVersion", opts.resourceVersion);
  q.AddIf("resourceVersionMatch", opts.resourceVersionMatch);
  if (opts.timeoutSeconds) q.Add("timeoutSeconds", std::to_string(*opts.timeoutSeconds));
  req.query = q.str();
  // Uses Do rather than DoJSON, which would parse the whole body into one document first.
  auto resp = impl_->Do(req, Verb::List);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status < 200 || resp->status >= 300) return std::unexpected(ErrorFromResponse(resp->status, resp->body));
  if (resp->body.empty()) return ObjectList{};
  // The top-level members as they are parsed (depth 1); each object of
  // "items" (depth 2) is taken as it ends and left out of the document.
  std::string key, kind, apiVersion;
  bool named = false;  // "kind" or "apiVersion" seen before the first item ended
  std::vector<json::Value> held;  // items of a body that names them later
  auto handOver = [&](json::Value&& item) {
    if (item.is_object()) {
      // Kubernetes leaves apiVersion and kind out of the items of a typed list, so they are filled
      // in from the list itself; an item's own values stay.
      if (!item.contains("apiVersion") && !apiVersion.empty()) item["apiVersion"] = apiVersion;
      if (!item.contains("kind") && !kind.empty()) item["kind"] = kind;
    }
    each(std::move(item));
  };
  json::Value doc;
  try {
    doc = json::Value::parse(resp->body, [&](int depth, json::Value::parse_event_t event, json::Value& parsed) {
      if (depth == 1 && event == json::Value::parse_event_t::key) {
        // Keys inside an item are deeper than 1, so key remains "items" while the array is read.
        key = parsed.get<std::string>();
      } else if (depth == 1 && event == json::Value::parse_event_t::value && parsed.is_string()) {
        if (key == "kind") {
          kind = parsed.get<std::string>();
          // "PodList" becomes "Pod". A plain "List" names no item kind and is left as it is, being
          // no longer than the suffix.
          if (kind.size() > 4 && kind.ends_with("List")) kind.resize(kind.size() - 4);
          named = true;
        } else if (key == "apiVersion") {
          apiVersion = parsed.get<std::string>();
          named = true;
        }
      } else if (depth == 2 && key == "items" &&
                 (event == json::Value::parse_event_t::object_end || event == json::Value::parse_event_t::value ||
                  event == json::Value::parse_event_t::array_end)) {
        // JSON fixes no order of keys, so "items" may come before the names; such items wait until
        // the end of the body.
        if (named) {
          handOver(std::move(parsed));
        } else {
          held.push_back(std::move(parsed));
        }
        // Returning false makes the parser discard the value, which has just been moved from.
        return false;
      }
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    // The parser is called directly here, so its exceptions have to be turned into an error value.
    return std::unexpected(ClientError(std::string("cannot decode the server's response: ") + e.what()));
  }
  ObjectList out;
  if (auto it = doc.find("metadata"); it != doc.end() && it->is_object()) {
    out.resourceVersion = ObjStr(*it, "resourceVersion");
    out.continue_ = ObjStr(*it, "continue");
    if (auto rc = it->find("remainingItemCount"); rc != it->end() && rc->is_number_integer())
      out.remainingItemCount = rc->get<std::int64_t>();
  }
  // The whole body has been read, so the names are known wherever they stood.
  for (auto& item : held) handOver(std::move(item));
  return out;
}

Result<ObjectList> Client::ListAll(const GroupVersionResource& r, std::string_view ns, ListOptions opts) const {
  ObjectList all;
  bool first = true;
  do {
    auto page = List(r, ns, opts);
    if (!page) return std::unexpected(page.error());
    // The first page's version is kept: a watch started from it cannot miss a change made while
    // the later pages were read.
    if (first) all.resourceVersion = page->resourceVersion;
    first = false;
    for (auto& i : page->items) all.items.push_back(std::move(i));
    // The token goes back unchanged with the same selectors and limit; an empty one marks the last
    // page. An error on any page discards the pages before it.
    opts.continue_ = page->continue_;
  } while (!opts.continue_.empty());
  return all;
}

namespace {
std::string WriteQuery(const CreateOptions& o) {
  Query q;
  q.AddIf("fieldManager", o.fieldManager);
  // "All" is the value Kubernetes defines for running every stage of a request without storing the
  // result.
  if (o.dryRun) q.Add("dryRun", "All");
  q.AddIf("fieldValidation", o.fieldValidation);
  return q.str();
}
}  // namespace

Result<json::Value> Client::Create(const GroupVersionResource& r, std::string_view ns, const json::Value& obj,
                                   const CreateOptions& opts) const {
  Request req;
  req.method = "POST";
  std::string objNs = ObjStr(obj, "metadata", "namespace");
  // The namespace argument wins; the object's own one fills in when the argument is empty.
  req.path = ResourcePath(r, ns.empty() ? std::string_view(objNs) : ns);
  req.query = WriteQuery(opts);
  req.body = json::Marshal(obj);
  return impl_->DoJSON(req, Verb::Create, opts.warnings);
}

Result<json::Value> Client::Update(const GroupVersionResource& r, std::string_view ns, const json::Value& obj,
                                   const UpdateOptions& opts) const {
  std::string name = ObjStr(obj, "metadata", "name");
  // The name in the path comes from the object, and a PUT without one would address the
  // collection.
  if (name.empty()) return std::unexpected(ClientError("resource name may not be empty"));
  std::string objNs = ObjStr(obj, "metadata", "namespace");
  Request req;
  req.method = "PUT";
  req.path = ResourcePath(r, ns.empty() ? std::string_view(objNs) : ns, name);
  req.query = WriteQuery(opts);
  req.body = json::Marshal(obj);
  return impl_->DoJSON(req, Verb::Update, opts.warnings);
}

Result<json::Value> Client::UpdateStatus(const GroupVersionResource& r, std::string_view ns, const json::Value& obj,
                                         const UpdateOptions& opts) const {
  std::string name = ObjStr(obj, "metadata", "name");
  if (name.empty()) return std::unexpected(ClientError("resource name may not be empty"));
  std::string objNs = ObjStr(obj, "metadata", "namespace");
  Request req;
  req.method = "PUT";
  // Through the "status" subresource the server takes over the status and ignores changes to the
  // spec. In the counters this is an Update like any other.
  req.path = ResourcePath(r, ns.empty() ? std::string_view(objNs) : ns, name, "status");
  req.query = WriteQuery(opts);
  req.body = json::Marshal(obj);
  return impl_->DoJSON(req, Verb::Update, opts.warnings);
}

Result<json::Value> Client::Patch(const GroupVersionResource& r, std::string_view ns, std::string_view name,
                                  PatchType type, std::string_view patch, const PatchOptions& opts,
                                  std::string_view subresource) const {
  if (name.empty()) return std::unexpected(ClientError("resource name may not be empty"));
  Request req;
  req.method = "PATCH";
  req.path = ResourcePath(r, ns, name, subresource);
  Query q;
  q.AddIf("fieldManager", opts.fieldManager);
  if (opts.dryRun) q.Add("dryRun", "All");
  // Three states: unset sends nothing, while true and false are both sent explicitly.
  if (opts.force) q.Add("force", *opts.force ? "true" : "false");
  q.AddIf("fieldValidation", opts.fieldValidation);
  req.query = q.str();
  req.body = std::string(patch);
  // The content type tells the server how to read the patch; without it Do would send plain
  // application/json.
  req.contentType = std::string(ContentType(type));
  return impl_->DoJSON(req, Verb::Patch, opts.warnings);
}

Result<void> Client::Delete(const GroupVersionResource& r, std::string_view ns, std::string_view name,
                            const DeleteOptions& opts) const {
  // This check matters most here: a DELETE on the path without a name would remove the whole
  // collection.
  if (name.empty()) return std::unexpected(ClientError("resource name may not be empty"));
  json::Value body = json::Value::object();
  body["kind"] = "DeleteOptions";
  body["apiVersion"] = "v1";
  if (opts.gracePeriodSeconds) body["gracePeriodSeconds"] = *opts.gracePeriodSeconds;
  // With these the server refuses the deletion if the object has another uid or version by now,
  // for instance because a new one was created under the same name.
  if (opts.preconditions) {
    json::Value p = json::Value::object();
    if (opts.preconditions->uid) p["uid"] = *opts.preconditions->uid;
    if (opts.preconditions->resourceVersion) p["resourceVersion"] = *opts.preconditions->resourceVersion;
    body["preconditions"] = std::move(p);
  }
  if (opts.propagationPolicy) body["propagationPolicy"] = *opts.propagationPolicy;
  if (opts.dryRun) body["dryRun"] = json::Value::array({"All"});
  Request req;
  req.method = "DELETE";
  req.path = ResourcePath(r, ns, name);
  req.body = json::Marshal(body);
  auto v = impl_->DoJSON(req, Verb::Delete, opts.warnings);
  // The server's answer, a Status or the object being deleted, is dropped; just success or failure
  // is passed on.
  if (!v) return std::unexpected(v.error());
  return {};
}

Result<void> Client::Watch(const GroupVersionResource& r, std::string_view ns, const ListOptions& opts,
                           const WatchHandler& handler, std::stop_token stop) const {
  return impl_->Watch(r, ns, opts, handler, std::move(stop));
}

Result<std::unique_ptr<Watcher>> Client::StartWatch(const GroupVersionResource& r, std::string_view ns,
                                                    const ListOptions& opts) const {
  auto w = std::make_unique<QueueWatcher>();
  Impl* impl = impl_.get();
  // The options and the namespace are copied into the function, since the thread goes on after
  // this call has returned and the caller's view may be gone.
  w->Start([impl, r, ns = std::string(ns), opts](const WatchHandler& h, std::stop_token st) {
    return impl->Watch(r, ns, opts, h, st);
  });
  return std::unique_ptr<Watcher>(std::move(w));
}

Result<ResourceInfo> Reader::ResourceFor(std::string_view apiVersion, std::string_view kind) const {
  return kinds().Lookup(apiVersion, kind);
}

namespace {
Result<ResourceInfo> ResourceOf(const Reader& c, const json::Value& obj) {
  // ObjStr would read any other value as empty strings, so this gives a clearer error than a
  // failed lookup.
  if (!obj.is_object()) return std::unexpected(ClientError("object is not a JSON object"));
  return c.ResourceFor(ObjStr(obj, "apiVersion"), ObjStr(obj, "kind"));
}
}  // namespace

Result<json::Value> Writer::Create(const json::Value& obj, const CreateOptions& opts) const {
  auto ri = ResourceOf(*this, obj);
  if (!ri) return std::unexpected(ri.error());
  // The resource comes from the object's apiVersion and kind; the overload that takes a resource
  // then does the sending.
  return Create(ri->GVR(), ri->namespaced ? ObjStr(obj, "metadata", "namespace") : "", obj, opts);
}

Result<json::Value> Writer::Update(const json::Value& obj, const UpdateOptions& opts) const {
  auto ri = ResourceOf(*this, obj);
  if (!ri) return std::unexpected(ri.error());
  return Update(ri->GVR(), ri->namespaced ? ObjStr(obj, "metadata", "namespace") : "", obj, opts);
}

Result<json::Value> Writer::UpdateStatus(const json::Value& obj, const UpdateOptions& opts) const {
  auto ri = ResourceOf(*this, obj);
  if (!ri) return std::unexpected(ri.error());
  return UpdateStatus(ri->GVR(), ri->namespaced ? ObjStr(obj, "metadata", "namespace") : "", obj, opts);
}

Result<void> Writer::Delete(const json::Value& obj, const DeleteOptions& opts) const {
  auto ri = ResourceOf(*this, obj);
  if (!ri) return std::unexpected(ri.error());
  // An object without a name passes "" here, which Client::Delete refuses.
  return Delete(ri->GVR(), ri->namespaced ? ObjStr(obj, "metadata", "namespace") : "",
                ObjStr(obj, "metadata", "name"), opts);
}

Result<VersionInfo> Client::ServerVersion() const {
  Request req;
  req.path = "/version";
  auto v = impl_->DoJSON(req, Verb::Get);
  if (!v) return std::unexpected(v.error());
  VersionInfo info;
  info.major = ObjStr(*v, "major");
  info.minor = ObjStr(*v, "minor");
  info.gitVersion = ObjStr(*v, "gitVersion");
  info.gitCommit = ObjStr(*v, "gitCommit");
  info.platform = ObjStr(*v, "platform");
  return info;
}

Result<std::vector<std::string>> Client::ServerGroupVersions() const {
  std::vector<std::string> out;
  Request core;
  core.path = "/api";
  auto c = impl_->DoJSON(core, Verb::Get);
  if (!c) return std::unexpected(c.error());
  if (auto it = c->find("versions"); it != c->end() && it->is_array()) {
    // Core versions stand alone ("v1"), the ones below include their group ("apps/v1").
    // ServerResourcesForGroupVersion accepts both forms.
    for (const auto& v : *it)
      if (v.is_string()) out.push_back(v.get<std::string>());
  }
  Request groups;
  groups.path = "/apis";
  auto g = impl_->DoJSON(groups, Verb::Get);
  // A failure of this second request also discards the core versions already found.
  if (!g) return std::unexpected(g.error());
  if (auto it = g->find("groups"); it != g->end() && it->is_array()) {
    for (const auto& grp : *it) {
      auto vs = grp.find("versions");
      if (vs == grp.end() || !vs->is_array()) continue;
      for (const auto& v : *vs) {
        auto gv = ObjStr(v, "groupVersion");
        if (!gv.empty()) out.push_back(gv);
      }
    }
  }
  return out;
}

Result<std::vector<APIResource>> Client::ServerResourcesForGroupVersion(std::string_view groupVersion) const {
  Request req;
  // The slash tells the two forms apart: "v1" is core and gives /api/v1, "apps/v1" gives
  // /apis/apps/v1.
  req.path = groupVersion.find('/') == std::string_view::npos ? "/api/" + std::string(groupVersion)
                                                               : "/apis/" + std::string(groupVersion);
  auto v = impl_->DoJSON(req, Verb::Get);
  if (!v) return std::unexpected(v.error());
  std::vector<APIResource> out;
  if (auto it = v->find("resources"); it != v->end() && it->is_array()) {
    for (const auto& r : *it) {
      APIResource a;
      a.name = ObjStr(r, "name");
      a.singularName = ObjStr(r, "singularName");
      a.kind = ObjStr(r, "kind");
      if (auto n = r.find("namespaced"); n != r.end() && n->is_boolean()) a.namespaced = n->get<bool>();
      for (const char* key : {"verbs", "shortNames"}) {
        // Both lists are read by the same code; entries that are not strings are skipped.
        auto& into = std::string_view(key) == "verbs" ? a.verbs : a.shortNames;
        if (auto l = r.find(key); l != r.end() && l->is_array())
          for (const auto& s : *l)
            if (s.is_string()) into.push_back(s.get<std::string>());
      }
      out.push_back(std::move(a));
    }
  }
  return out;
}

Result<bool> Client::IsResourceServed(std::string_view groupVersion, std::string_view resource) const {
  auto rs = ServerResourcesForGroupVersion(groupVersion);
  if (!rs) {
    // A 404 means that the server does not have this group version, which answers the question.
    // Other errors are passed on, so that an unreachable server is not taken for a missing
    // resource.
    if (IsNotFound(rs.error())) return false;
    return std::unexpected(rs.error());
  }
  for (const auto& r : *rs)
    if (r.name == resource) return true;
  return false;
}

// The status is left to the caller: an answer such as 404 comes back as a Response, not as an
// error.
Result<Response> Client::Do(const Request& req) const { return impl_->Do(req, VerbOfMethod(req.method)); }

}  // namespace ostrel::kube
