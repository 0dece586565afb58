#include "pkg/restapi/core/core.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>

#include "platform/gotext/gotext.h"

namespace ostrel::restapi::core {

namespace {

std::mutex debug_mu;  // guards debug_writer
std::function<void(std::string_view)> debug_writer;

void WriteDebug(const std::string& dump) {
  std::lock_guard lock(debug_mu);
  std::string line = "\n" + dump + "\n";
  if (debug_writer) {
    debug_writer(line);
  } else {
    std::cerr << line << std::flush;
  }
}

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's url.QueryUnescape; false for a malformed escape.
bool QueryUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int h = Hex(in[i + 1]), l = Hex(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

std::string EncodeValues(const Values& v) {
  std::string out;
  for (const auto& [k, vals] : v) {
    for (const auto& val : vals) {
      if (!out.empty()) out += '&';
      out += http::QueryEscape(k) + "=" + http::QueryEscape(val);
    }
  }
  return out;
}

// The parts of an absolute URL.
struct URLParts {
  std::string scheme, authority, path, query;
};

errors::Result<URLParts> ParseURL(const std::string& text) {
  auto fail = [&](std::string_view why) {
    return errors::Fail("parse " + gotext::Quote(http::RedactURL(text)) + ": " + std::string(why));
  };
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  std::size_t sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return fail("missing protocol scheme");
  URLParts u;
  u.scheme = text.substr(0, sep);
  for (char c : u.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return fail("invalid protocol scheme");
  std::string_view rest = std::string_view(text).substr(sep + 3);
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::size_t slash = rest.find_first_of("/?");
  u.authority = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) {
    std::string_view pq = rest.substr(slash);
    std::size_t q = pq.find('?');
    u.path = std::string(pq.substr(0, q));
    if (q != std::string_view::npos) u.query = std::string(pq.substr(q + 1));
  }
  {
    std::size_t at = u.authority.rfind('@');
    std::string_view hostport = std::string_view(u.authority).substr(at == std::string::npos ? 0 : at + 1);
    std::size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos && hostport.find(']', colon) == std::string_view::npos) {
      for (char c : hostport.substr(colon + 1))
        if (!std::isdigit(static_cast<unsigned char>(c))) return fail("invalid port " + gotext::Quote(hostport.substr(colon)) + " after host");
    }
  }
  // Escapes must be well formed; bytes that may not stand in a path are
  // escaped, escapes already there go out unchanged.
  std::string path;
  for (std::size_t i = 0; i < u.path.size(); ++i) {
    auto c = static_cast<unsigned char>(u.path[i]);
    if (c == '%') {
      if (i + 2 >= u.path.size()) return fail("invalid URL escape " + gotext::Quote(u.path.substr(i)));
      if (Hex(u.path[i + 1]) < 0 || Hex(u.path[i + 2]) < 0)
        return fail("invalid URL escape " + gotext::Quote(u.path.substr(i, 3)));
      path += u.path.substr(i, 3);
      i += 2;
    } else if (c <= ' ' || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
               c == '{' || c == '|' || c == '}') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      path += '%';
      path += kHex[c >> 4];
      path += kHex[c & 15];
    } else {
      path += static_cast<char>(c);
    }
  }
  u.path = std::move(path);
  return u;
}

std::string RandomBoundary() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b;
  for (int i = 0; i < 30; ++i) {
    unsigned v = rd() & 0xff;
    b += kHex[v >> 4];
    b += kHex[v & 15];
  }
  return b;
}

std::string QuoteFormName(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string RequestTarget(const URLParts& u) { return (u.path.empty() ? "/" : u.path) + (u.query.empty() ? "" : "?" + u.query); }

std::string DumpRequest(const http::Request& r) {
  std::string out;
  auto parts = ParseURL(r.URL);
  out += r.Method + " " + (parts ? RequestTarget(*parts) : r.URL) + " HTTP/1.1\r\n";
  if (parts) out += "Host: " + parts->authority.substr(parts->authority.rfind('@') + 1) + "\r\n";
  for (const auto& [k, v] : r.Headers) {
    bool secret = gotext::EqualFold(k, "Authorization") || gotext::EqualFold(k, "Proxy-Authorization");
    out += k + ": " + (secret ? "[masked]" : v) + "\r\n";
  }
  out += "\r\n" + r.Body;
  return out;
}

std::string DumpResponse(const http::Response& r) {
  std::string out = "HTTP/1.1 " + r.Status + "\r\n";
  for (const auto& [k, v] : r.Headers) out += k + ": " + v + "\r\n";
  out += "\r\n" + r.Body;
  return out;
}

errors::Status WriteTempFile(std::string_view body, TempFile& out) {
  std::string path = (std::filesystem::temp_directory_path() / "HttpClientFileXXXXXX").string();
  int fd = mkstemp(path.data());
  if (fd < 0) return errors::Fail("cannot create a temporary file: " + std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < body.size()) {
    ssize_t n = write(fd, body.data() + done, body.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = std::strerror(errno);
      close(fd);
      unlink(path.c_str());
      return errors::Fail("cannot write " + path + ": " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) {
    std::string why = std::strerror(errno);
    close(fd);
    unlink(path.c_str());
    return errors::Fail("cannot rewind " + path + ": " + why);
  }
  out.Path = std::move(path);
  out.Fd = fd;
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

void SetDebugWriter(std::function<void(std::string_view)> writer) {
  std::lock_guard lock(debug_mu);
  debug_writer = std::move(writer);
}

void Configuration::AddDefaultHeader(std::string name, std::string value) {
  DefaultHeader[std::move(name)] = std::move(value);
}

errors::Result<std::string> Configuration::ServerUrl(int index,
                                                     const std::map<std::string, std::string>& variables) const {
  if (index < 0 || static_cast<std::size_t>(index) >= Servers.size())
    return errors::Fail("Index " + std::to_string(index) + " out of range " +
                        std::to_string(static_cast<long long>(Servers.size()) - 1));
  const ServerConfiguration& server = Servers[static_cast<std::size_t>(index)];
  std::string url = server.Url;
  auto replace = [&url](const std::string& name, const std::string& value) {
    std::string placeholder = "{" + name + "}";
    for (std::size_t p = url.find(placeholder); p != std::string::npos; p = url.find(placeholder, p + value.size()))
      url.replace(p, placeholder.size(), value);
  };
  for (const auto& [name, variable] : server.Variables) {
    if (auto it = variables.find(name); it != variables.end()) {
      const auto& allowed = variable.EnumValues;
      if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), it->second) == allowed.end())
        return errors::Fail("The variable " + name + " in the server URL has invalid value " + it->second +
                            ". Must be " + gotext::ListText(allowed));
      replace(name, it->second);
    } else {
      replace(name, variable.DefaultValue);
    }
  }
  return url;
}

std::vector<std::string> Param::Multi() const {
  switch (kind_) {
    case Kind::kNone: return {};
    case Kind::kValue: return {text_};
    case Kind::kList: return items_;
  }
  return {};
}

std::string Param::Format(std::string_view collectionFormat) const {
  if (kind_ != Kind::kList) return text_;
  std::string delimiter;
  if (collectionFormat == "csv") delimiter = ",";
  else if (collectionFormat == "ssv") delimiter = " ";
  else if (collectionFormat == "tsv") delimiter = "\t";
  else if (collectionFormat == "pipes") delimiter = "|";
  // The list's plain text, "[a b]", with every blank turned into the
  // delimiter and the brackets trimmed.
  std::string joined;
  for (std::size_t i = 0; i < items_.size(); ++i) joined += (i ? " " : "") + items_[i];
  std::string out;
  for (char c : joined) {
    if (c == ' ') out += delimiter;
    else out += c;
  }
  return out;
}

ContentTypePatterns::ContentTypePatterns(std::string_view jsonCheck, std::string_view xmlCheck)
    : json_(std::make_shared<const re2::RE2>(re2::StringPiece(jsonCheck.data(), jsonCheck.size()))),
      xml_(std::make_shared<const re2::RE2>(re2::StringPiece(xmlCheck.data(), xmlCheck.size()))) {}

bool ContentTypePatterns::IsJSON(std::string_view ct) const {
  return re2::RE2::PartialMatch(re2::StringPiece(ct.data(), ct.size()), *json_);
}
bool ContentTypePatterns::IsXML(std::string_view ct) const {
  return re2::RE2::PartialMatch(re2::StringPiece(ct.data(), ct.size()), *xml_);
}

bool Contains(std::span<const std::string_view> haystack, std::string_view needle) {
  std::string n = gotext::ToLower(needle);
  for (std::string_view h : haystack)
    if (gotext::ToLower(h) == n) return true;
  return false;
}

std::string SelectHeaderContentType(std::span<const std::string_view> contentTypes) {
  if (contentTypes.empty()) return "";
  if (Contains(contentTypes, "application/json")) return "application/json";
  return std::string(contentTypes.front());
}

std::string SelectHeaderAccept(std::span<const std::string_view> accepts) {
  if (accepts.empty()) return "";
  if (Contains(accepts, "application/json")) return "application/json";
  std::string out;
  for (std::size_t i = 0; i < accepts.size(); ++i) out += (i ? "," : "") + std::string(accepts[i]);
  return out;
}

std::string DetectContentType(const Body& body) {
  switch (body.kind()) {
    case Body::Kind::kModel: return "application/json; charset=utf-8";
    case Body::Kind::kText: return "text/plain; charset=utf-8";
    case Body::Kind::kBytes: return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

errors::Result<std::string> SetBody(const Body& body, std::string_view contentType,
                                    const ContentTypePatterns& patterns) {
  std::string out;
  if (body.kind() != Body::Kind::kModel) {
    out = body.data();
  } else if (patterns.IsJSON(contentType)) {
    out = body.Encode();
  } else if (patterns.IsXML(contentType)) {
    return errors::Fail(std::string(kXMLNotSupported));
  }
  if (out.empty()) return errors::Fail("Invalid body type " + std::string(contentType) + "\n");
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!IsTokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

errors::ErrorValue ReportError(std::string text) { return errors::New(std::move(text)); }

// ---------------------------------------------------------------------------
// The client.

APIClient::APIClient(Configuration& cfg, std::string_view component, ContentTypePatterns patterns, bool keepBody)
    : cfg_(cfg), component_(component), patterns_(std::move(patterns)), keepBody_(keepBody) {
  if (!cfg_.HTTPClient) {
    auto c = http::NewHttpClient(std::nullopt, false);  // plain client, 30 s; never fails
    if (c) cfg_.HTTPClient = std::move(*c);
  }
}

errors::Result<http::Request> APIClient::PrepareRequest(
    const http::RequestContext& ctx, const std::string& path, std::string_view method,
    const std::optional<core::Body>& body, std::map<std::string, std::string> headerParams, const Values& query,
    const Values& form, std::string_view formFileName, std::string_view fileName, std::string_view fileBytes) const {
  std::optional<std::string> payload;
  // 1. Body.
  if (body) {
    std::string& ct = headerParams["Content-Type"];
    if (ct.empty()) ct = DetectContentType(*body);
    auto encoded = SetBody(*body, ct, patterns_);
    if (!encoded) return std::unexpected(encoded.error());
    payload = std::move(*encoded);
  }
  std::string contentType = headerParams.contains("Content-Type") ? headerParams["Content-Type"] : "";
  // 2. Multipart form.
  if ((contentType.starts_with("multipart/form-data") && !form.empty()) ||
      (!fileBytes.empty() && !fileName.empty())) {
    if (payload) return errors::Fail("Cannot specify postBody and multipart form at the same time.");
    std::string boundary = RandomBoundary();
    std::string out;
    for (const auto& [name, values] : form) {
      for (const auto& value : values) {
        // Local files are never read on a request's behalf.
        if (name.starts_with("@")) return errors::Fail("form parameter " + gotext::Quote(name) + " names a local file; files are not read");
        out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + QuoteFormName(name) +
               "\"\r\n\r\n" + value + "\r\n";
      }
    }
    if (!fileBytes.empty() && !fileName.empty()) {
      std::string base = std::filesystem::path(std::string(fileName)).filename().string();
      out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + QuoteFormName(formFileName) +
             "\"; filename=\"" + QuoteFormName(base) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
      out.append(fileBytes);
      out += "\r\n";
    }
    out += "--" + boundary + "--\r\n";
    headerParams["Content-Type"] = "multipart/form-data; boundary=" + boundary;
    payload = std::move(out);
  }
  // 3. URL-encoded form.
  if (contentType.starts_with("application/x-www-form-urlencoded") && !form.empty()) {
    if (payload) return errors::Fail("Cannot specify postBody and x-www-form-urlencoded form at the same time.");
    payload = EncodeValues(form);
  }
  // 4. URL.
  auto url = ParseURL(path);
  if (!url) return std::unexpected(url.error());
  if (!cfg_.Host.empty()) {
    std::size_t at = url->authority.rfind('@');
    url->authority = (at == std::string::npos ? "" : url->authority.substr(0, at + 1)) + cfg_.Host;
  }
  if (!cfg_.Scheme.empty()) url->scheme = cfg_.Scheme;
  Values merged;
  if (!url->query.empty()) {
    std::string_view rest = url->query;
    while (!rest.empty()) {
      std::size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty()) continue;
      std::size_t eq = pair.find('=');
      std::string k, v;
      if (!QueryUnescape(pair.substr(0, eq), k)) continue;
      if (eq != std::string_view::npos && !QueryUnescape(pair.substr(eq + 1), v)) continue;
      merged[k].push_back(v);
    }
  }
  for (const auto& [k, vals] : query)
    for (const auto& v : vals) merged[k].push_back(v);
  url->query = EncodeValues(merged);
  // 5. Request.
  if (method.empty()) return errors::Fail("net/http: invalid method " + gotext::Quote(method));
  for (unsigned char c : method)
    if (!IsTokenChar(c)) return errors::Fail("net/http: invalid method " + gotext::Quote(method));
  http::Request req;
  req.Method = std::string(method);
  req.URL = url->scheme + "://" + url->authority + url->path + (url->query.empty() ? "" : "?" + url->query);
  if (payload) req.Body = std::move(*payload);
  // 6. Headers: one value per canonical name.
  for (const auto& [k, v] : headerParams) req.SetHeader(CanonicalHeaderKey(k), v);
  if (!cfg_.UserAgent.empty()) req.Headers.emplace_back("User-Agent", cfg_.UserAgent);
  // 7. Call context: cancellation and credentials.
  req.Stop = ctx.Stop;
  req.Deadline = ctx.Deadline;
  if (const http::LibraryAuth* auth = ctx.For(component_)) {
    if (auto ok = http::PrepareRequest(*auth, req); !ok) return std::unexpected(ok.error());
  }
  // 8. Default headers.
  for (const auto& [k, v] : cfg_.DefaultHeader) req.Headers.emplace_back(CanonicalHeaderKey(k), v);
  return req;
}

errors::Result<http::Response> APIClient::CallAPI(const http::Request& request) const {
  if (cfg_.Debug) WriteDebug(DumpRequest(request));
  auto resp = cfg_.HTTPClient->Do(request);
  if (!resp) return resp;
  if (cfg_.Debug) WriteDebug(DumpResponse(*resp));
  return resp;
}

errors::Status APIClient::Decode(const Target& target, std::string_view body, std::string_view contentType) const {
  if (body.empty()) return {};
  switch (target.kind) {
    case Target::Kind::kNone: return {};
    case Target::Kind::kText:
      static_cast<std::string*>(target.out)->assign(body);
      return {};
    case Target::Kind::kFile: return WriteTempFile(body, *static_cast<TempFile*>(target.out));
    case Target::Kind::kModel: break;
  }
  if (patterns_.IsXML(contentType)) return errors::Fail(std::string(kXMLNotSupported));
  if (patterns_.IsJSON(contentType)) {
    if (auto r = target.decode(body, target.out); !r) return errors::Fail(r.error());
    return {};
  }
  return errors::Fail("undefined response type");
}

Outcome<void> APIClient::Run(const http::RequestContext& ctx, const Operation& op, Call call, Target result) const {
  Outcome<void> out;
  // 2. URL: every placeholder, wherever it stands, by its escaped value.
  std::string path = std::string(op.Path);
  for (const auto& [name, value] : call.PathParams) {
    std::string placeholder = "{" + std::string(name) + "}";
    std::string segment = http::PathSegment(value);
    for (std::size_t p = path.find(placeholder); p != std::string::npos; p = path.find(placeholder, p + segment.size()))
      path.replace(p, placeholder.size(), segment);
  }
  // 3 to 5. Headers.
  std::map<std::string, std::string> headers;
  if (std::string ct = SelectHeaderContentType(op.ContentTypes); !ct.empty()) headers["Content-Type"] = ct;
  if (std::string accept = SelectHeaderAccept(op.Accepts); !accept.empty()) headers["Accept"] = accept;
  for (auto& [name, value] : call.Headers) headers[name] = std::move(value);
  // 8 and 9. Prepare and send.
  auto req = PrepareRequest(ctx, cfg_.BasePath + path, op.Method, call.Body, std::move(headers), call.Query,
                            call.Form, call.FormFileName, call.FileName, call.FileBytes);
  if (!req) {
    out.Error = req.error();
    return out;
  }
  auto resp = CallAPI(*req);
  if (!resp) {
    out.Error = resp.error();
    return out;
  }
  // 10. The body, read whole, stays with the error (and with the response
  // when the client keeps it).
  std::string body = std::move(resp->Body);
  resp->Body.clear();
  if (keepBody_) resp->Body = body;
  const std::string* ct = resp->Header("Content-Type");
  std::string contentType = ct ? *ct : "";
  const long status = resp->StatusCode;
  out.Response = std::move(*resp);
  // 11. Failure status.
  if (status >= 300) {
    std::string text = out.Response->Status;
    std::any model;
    for (const StatusModel& m : op.Errors) {
      if (status < m.From || status > m.To) continue;
      if (m.decode == nullptr) {
        model = body;  // the body as text
      } else if (body.empty()) {
        if (auto v = m.decode(body)) model = std::move(*v);
      } else if (patterns_.IsXML(contentType)) {
        text = std::string(kXMLNotSupported);
      } else if (!patterns_.IsJSON(contentType)) {
        text = "undefined response type";
      } else if (auto v = m.decode(body); v) {
        model = std::move(*v);
      } else {
        text = v.error();
      }
      break;
    }
    out.Error = errors::ErrorValue(std::make_shared<GenericOpenAPIError>(std::move(body), std::move(text), std::move(model)));
    return out;
  }
  // 12. Success.
  if (auto r = Decode(result, body, contentType); !r)
    out.Error = errors::ErrorValue(std::make_shared<GenericOpenAPIError>(std::move(body), r.error().Text()));
  return out;
}

}  // namespace ostrel::restapi::core
