#pragma once
// The core of the generated REST clients (Kafka REST v3 here; Tollan and
// Lexicor build on it too): the client's settings, the one runner that turns
// an operation's descriptor and arguments into an HTTP request on the
// configured HTTP client and its answer into a typed result, the error of a
// failed exchange, and the helpers the generated operations call.
//
// A generated client is a class derived from APIClient that holds one
// service per API group; each operation of a service fills a Call and hands
// it, with its static Operation descriptor, to APIClient::Run. See
// pkg/restapi/core/README.md for the generator and the schema format.

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/http/http.h"
#include "pkg/restapi/core/codec.h"
#include "platform/json/raw.h"

namespace re2 {
class RE2;
}

namespace ostrel::restapi::core {

// ---------------------------------------------------------------------------
// Settings.

struct ServerVariable {
  std::string Description;
  std::string DefaultValue;
  std::vector<std::string> EnumValues;  // empty: any value
};

struct ServerConfiguration {
  std::string Url;  // variables stand as "{name}"
  std::string Description;
  std::map<std::string, ServerVariable> Variables;
};

// The settings of one client. The caller owns it; the client keeps a
// reference to it, which must not change while calls are under way.
struct Configuration {
  std::string BasePath;  // put in front of every path template unchanged
  std::string Host;      // when set, replaces the host (and port) of every URL
  std::string Scheme;    // when set, replaces the scheme of every URL
  std::map<std::string, std::string> DefaultHeader;
  std::string UserAgent;  // "User-Agent" of every request; none when empty
  bool Debug = false;     // dump every request and response to the debug log
  std::vector<ServerConfiguration> Servers;  // only resolved by ServerUrl
  std::optional<http::Client> HTTPClient;

  // Adds or replaces one default header.
  void AddDefaultHeader(std::string name, std::string value);
  // The URL of Servers[index] with its variables filled from variables,
  // else from their defaults.
  errors::Result<std::string> ServerUrl(int index, const std::map<std::string, std::string>& variables) const;
};

// Where debug dumps go ("\n%s\n" each); standard error unless replaced.
// Process-wide; set it before clients run.
void SetDebugWriter(std::function<void(std::string_view)> writer);

// ---------------------------------------------------------------------------
// Errors and results.

// The error of an exchange that came back with a status of 300 or more, or
// with a body that did not decode: the body as received, the text (the
// status line, or the decoder's message) and the decoded error model, if
// any (an error record, the body as text for 429, or a result model).
class GenericOpenAPIError final : public errors::ErrorBase {
 public:
  GenericOpenAPIError(std::string body, std::string error, std::any model = {})
      : body_(std::move(body)), error_(std::move(error)), model_(std::move(model)) {}
  std::string Text() const override { return error_; }
  const std::string& Error() const { return error_; }
  const std::string& Body() const { return body_; }
  const std::any& Model() const { return model_; }

 private:
  std::string body_;
  std::string error_;
  std::any model_;
};

// What an operation returns: its result (operations with a result model),
// the HTTP response when one was received (its body read and kept in a
// GenericOpenAPIError, and in the response only for clients that keep it)
// and the error, empty on success.
template <class T>
struct Outcome {
  T Value{};
  std::optional<http::Response> Response;
  errors::ErrorValue Error;
  explicit operator bool() const { return !Error; }
};
template <>
struct Outcome<void> {
  std::optional<http::Response> Response;
  errors::ErrorValue Error;
  explicit operator bool() const { return !Error; }
};

// The operator's error of a chain, at any depth (through errors::Error
// causes), or nullptr.
template <class T>
const T* FindError(const errors::ErrorValue& err) {
  for (const errors::ErrorBase* e = err.get(); e != nullptr;) {
    if (const auto* t = dynamic_cast<const T*>(e)) return t;
    const auto* rec = dynamic_cast<const errors::Error*>(e);
    e = rec ? rec->err.get() : nullptr;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Parameters and bodies.

// A parameter formatted as text, from any value the generated operations
// accept: texts (named text types included), integers, booleans, times and
// lists of them.
class Param {
 public:
  // No value: a query option set to it sends nothing.
  Param() = default;
  template <class T>
    requires std::convertible_to<const T&, std::string_view>
  Param(const T& v) : text_(std::string_view(v)), kind_(Kind::kValue) {}  // NOLINT: any value converts
  template <std::integral T>
  Param(T v) : text_(Int(v)), kind_(Kind::kValue) {}  // NOLINT
  Param(bool v) : text_(v ? "true" : "false"), kind_(Kind::kValue) {}  // NOLINT
  Param(const Time& v) : text_(v.FormatSeconds()), kind_(Kind::kValue) {}  // NOLINT
  template <class T>
  Param(const std::vector<T>& items) : kind_(Kind::kList) {  // NOLINT
    for (const auto& e : items) items_.push_back(Param(e).text_);
  }

  // parameterToString: the text, a list's items joined by the collection
  // format's delimiter ("csv" ",", "ssv" " ", "tsv" a tab, "pipes" "|",
  // none for any other format).
  std::string Format(std::string_view collectionFormat) const;
  // The query entries of the value under the collection format "multi": one
  // per list item, one for any other value, none for no value.
  std::vector<std::string> Multi() const;
  bool HasValue() const { return kind_ != Kind::kNone; }

 private:
  enum class Kind { kNone, kValue, kList };
  template <class T>
  static std::string Int(T v) {
    return std::to_string(v);
  }
  std::string text_;
  std::vector<std::string> items_;
  Kind kind_ = Kind::kNone;
};

inline std::string ParameterToString(const Param& value, std::string_view collectionFormat = {}) {
  return value.Format(collectionFormat);
}

// A request body as prepareRequest receives it.
class Body {
 public:
  enum class Kind { kText, kBytes, kModel };
  static Body Text(std::string text) { return Body(Kind::kText, std::move(text), {}); }
  static Body Bytes(std::string bytes) { return Body(Kind::kBytes, std::move(bytes), {}); }
  // A copy of a model record, JSON-encoded when the request is prepared.
  template <class T>
  static Body Model(const T& model) {
    return Body(Kind::kModel, {}, [model] { return EncodeBody(model); });
  }
  Kind kind() const { return kind_; }
  const std::string& data() const { return data_; }
  std::string Encode() const { return encode_ ? encode_() : data_; }

 private:
  Body(Kind k, std::string d, std::function<std::string()> e) : kind_(k), data_(std::move(d)), encode_(std::move(e)) {}
  Kind kind_;
  std::string data_;
  std::function<std::string()> encode_;
};

// Query and form values: names to their values in order.
using Values = std::map<std::string, std::vector<std::string>>;

// The content-type patterns of one client, compiled once. Matched anywhere
// inside a Content-Type, ignoring case.
struct ContentTypePatterns {
  ContentTypePatterns(std::string_view jsonCheck, std::string_view xmlCheck);
  bool IsJSON(std::string_view contentType) const;
  bool IsXML(std::string_view contentType) const;

 private:
  std::shared_ptr<const re2::RE2> json_, xml_;
};

// The patterns of the Kafka REST and Lexicor clients.
inline constexpr std::string_view kJSONCheck = R"((?i:(?:application|text)/(?:vnd\.[^;]+\+)?json))";
inline constexpr std::string_view kXMLCheck = R"((?i:(?:application|text)/xml))";

inline constexpr std::string_view kXMLNotSupported = "XML bodies are not supported";

// "" for an empty list; "application/json" when the list holds it (any
// case); else the first entry.
std::string SelectHeaderContentType(std::span<const std::string_view> contentTypes);
// "" for an empty list; "application/json" when the list holds it (any
// case); else all entries joined with ",".
std::string SelectHeaderAccept(std::span<const std::string_view> accepts);
// True when an entry equals the text, both lower-cased.
bool Contains(std::span<const std::string_view> haystack, std::string_view needle);
// The Content-Type for a body that has none: JSON for a model, text for a
// text, "application/octet-stream" for bytes.
std::string DetectContentType(const Body& body);
// Encodes a body with the content type: texts and bytes unchanged, models
// as JSON when the type matches the JSON pattern; XML is refused; an empty
// result fails with "Invalid body type %s\n".
errors::Result<std::string> SetBody(const Body& body, std::string_view contentType, const ContentTypePatterns& patterns);
// The canonical form of a header name ("content-type" -> "Content-Type");
// names with characters outside HTTP tokens are left as they are.
std::string CanonicalHeaderKey(std::string_view name);

// ---------------------------------------------------------------------------
// Decoding targets.

// Where a body is decoded: a model (JSON), a text (the body unchanged) or a
// file (a new temporary file "HttpClientFile*" holding the body).
struct Target {
  enum class Kind { kNone, kModel, kText, kFile };
  Kind kind = Kind::kNone;
  void* out = nullptr;
  std::expected<void, std::string> (*decode)(std::string_view body, void* out) = nullptr;
};

template <class T>
Target ModelTarget(T& out) {
  return Target{Target::Kind::kModel, &out, [](std::string_view body, void* p) {
                  return DecodeJSON(body, *static_cast<T*>(p));
                }};
}
inline Target TextTarget(std::string& out) { return Target{Target::Kind::kText, &out, nullptr}; }
// The caller owns the file: it closes and removes it.
struct TempFile {
  std::string Path;
  int Fd = -1;
};
inline Target FileTarget(TempFile& out) { return Target{Target::Kind::kFile, &out, nullptr}; }

// ---------------------------------------------------------------------------
// Operations.

// The model an error status decodes into: a model (decode set) or the body
// as text (decode null).
struct StatusModel {
  int From = 0, To = 0;  // inclusive range of statuses
  std::expected<std::any, std::string> (*decode)(std::string_view body) = nullptr;
};

template <class T>
std::expected<std::any, std::string> DecodeModelAny(std::string_view body) {
  T v{};
  if (body.empty()) return std::any(std::move(v));
  if (auto r = DecodeJSON(body, v); !r) return std::unexpected(r.error());
  return std::any(std::move(v));
}

// What an operation is: the static part of the template.
struct Operation {
  std::string_view Name;
  std::string_view Method;
  std::string_view Path;                           // template below BasePath
  std::span<const std::string_view> ContentTypes;  // body types offered; empty: no body
  std::span<const std::string_view> Accepts;
  std::span<const StatusModel> Errors;             // exact statuses first, then ranges
};

// The arguments of one call.
struct Call {
  // Placeholder name -> formatted value (escaped as one path segment).
  std::vector<std::pair<std::string_view, std::string>> PathParams;
  Values Query;
  // Headers that replace the ones the operation selected (Content-Type,
  // Accept), by name.
  std::map<std::string, std::string> Headers;
  std::optional<core::Body> Body;
  Values Form;
  std::string FormFileName, FileName, FileBytes;

  void Path(std::string_view name, std::string value) { PathParams.emplace_back(name, std::move(value)); }
  void AddQuery(std::string name, std::string value) { Query[std::move(name)].push_back(std::move(value)); }
  // A value of the collection format "multi": one entry per list item.
  void AddEach(const std::string& name, const Param& value) {
    for (auto& v : value.Multi()) AddQuery(name, std::move(v));
  }
};

// The error of a body option that holds something else than its model (a
// pointer or shared_ptr to it included): "field should be Model".
errors::ErrorValue ReportError(std::string text);

// The base of every generated client.
class APIClient {
 public:
  // component selects the credentials of this client in a request context
  // ("kafka-rest", "tollan", "lexicor"). Stores a default HTTP client (30 s)
  // into cfg when it has none. With keepBody the response of an operation
  // keeps a copy of the body it read, for callers that read it again.
  APIClient(Configuration& cfg, std::string_view component, ContentTypePatterns patterns, bool keepBody = false);
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;
  virtual ~APIClient() = default;

  // The configuration the client uses (not a copy).
  Configuration& GetConfig() const { return cfg_; }
  void ChangeBasePath(std::string path) { cfg_.BasePath = std::move(path); }
  const ContentTypePatterns& Patterns() const { return patterns_; }

  // The template: builds the URL from the path template and the call's
  // parameters, picks the headers, prepares and sends the request, reads
  // the answer and decodes it into result (success) or into the error
  // model of its status (300 or more).
  Outcome<void> Run(const http::RequestContext& ctx, const Operation& op, Call call, Target result) const;

  // The steps of the template, for clients and tests that need them alone.
  errors::Result<http::Request> PrepareRequest(const http::RequestContext& ctx, const std::string& path,
                                               std::string_view method, const std::optional<core::Body>& body,
                                               std::map<std::string, std::string> headerParams, const Values& query,
                                               const Values& form, std::string_view formFileName,
                                               std::string_view fileName, std::string_view fileBytes) const;
  errors::Result<http::Response> CallAPI(const http::Request& request) const;
  errors::Status Decode(const Target& target, std::string_view body, std::string_view contentType) const;

 private:
  Configuration& cfg_;
  std::string component_;
  ContentTypePatterns patterns_;
  bool keepBody_;
};

}  // namespace ostrel::restapi::core
