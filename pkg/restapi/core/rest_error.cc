/*
 * Turns a failed REST call into one error value with a readable text and, where an answer was
 * involved, a ServiceError in its chain. MapRESTError picks the outcome, ParseAPIErrorBody decides
 * whether a body is the service's record, Fill puts the values into the client's text, and
 * CutMessage bounds what is copied from outside. The order of the checks in MapRESTError carries
 * the meaning, as the first one that applies returns.
 */
#include "pkg/restapi/core/rest_error.h"

#include "pkg/restapi/core/json_reader.h"

namespace ostrel::restapi::core {

template <>
struct Codec<APIErrorBody> {
  static constexpr std::string_view kName = "APIErrorBody";
  static constexpr std::string_view kKeys[] = {"error_code", "message"};
  static void Decode(Reader& r, APIErrorBody& out) {
    r.Object(kName, [&](std::string_view key) {
      int f = FieldIndex(key, kKeys);
      if (f < 0) return r.Skip();
      r.Enter(kKeys[f]);
      if (f == 0) Codec<std::int64_t>::Decode(r, out.Code);
      if (f == 1) Codec<std::string>::Decode(r, out.Message);
      r.Leave();
    });
  }
};

namespace {

// Replaces every {name} in the text by its value. The search resumes behind the inserted value, so
// a value that contains its own placeholder cannot loop forever.
std::string Fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string out(text);
  for (const auto& [name, value] : values) {
    std::string placeholder = "{" + std::string(name) + "}";
    for (std::size_t p = out.find(placeholder); p != std::string::npos; p = out.find(placeholder, p + value.size()))
      out.replace(p, placeholder.size(), value);
  }
  return out;
}

}  // namespace

std::string CutMessage(std::string_view message) {
  constexpr std::size_t kMax = 512;
  if (message.size() <= kMax) return std::string(message);
  // The byte at end is the first one left out; if it continues a UTF-8 character, the cut moves
  // back to that character's start. With a two-byte character at 511 and 512 the result has 511
  // bytes.
  std::size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;  // not inside a character
  return std::string(message.substr(0, end));
}

std::expected<APIErrorBody, std::string> ParseAPIErrorBody(std::string_view body) {
  // A separate reader looks at the kind of the first value, so the decoding below still starts at
  // the beginning of the body.
  Reader probe(body);
  if (probe.Peek() != Reader::Kind::kObject) {
    // null and other values are no error record.
    APIErrorBody ignored;
    // Broken text or a wrong type gives the decoder's own message. Null decodes without an error,
    // so it needs the fixed message after this line.
    if (auto r = DecodeJSON(body, ignored); !r) return std::unexpected(r.error());
    return std::unexpected(std::string("the error body is not a JSON object"));
  }
  APIErrorBody out;
  if (auto r = DecodeJSON(body, out); !r) return std::unexpected(r.error());
  return out;
}

errors::ErrorValue MapRESTError(const ErrorTexts& texts, std::string_view basePath, const errors::ErrorValue& err,
                                const http::Response* resp, const std::string* body, const log::Logger& log) {
  log.Debug("restError", "err", err.Text());
  // Within this block a 2xx status is settled first, then a parsed record with whatever status,
  // then a bare status of 400 or more. Anything else, such as a 302 with an HTML body, falls
  // through to the checks at the end.
  if (body != nullptr) {
    // The answer may be missing even with a body; method and URL are then empty and the status is
    // 0.
    std::string method = resp ? resp->Method : "";
    std::string url = resp ? http::RedactURL(resp->URL) : "";
    long status = resp ? resp->StatusCode : 0;
    // A success whose body could not be read is no error record of the
    // service, whatever its shape: it is named by the request and the
    // status, with the reader's complaint.
    if (resp != nullptr && status >= 200 && status < 300) {
      std::string text = method + " " + url + ": " + resp->Status + ": cannot read the answer: " + CutMessage(err.Text());
      return errors::E(errors::KindUnexpected,
                       errors::ErrorValue(std::make_shared<ServiceError>(std::move(text), status, method, url, false,
                                                                         APIErrorBody{})));
    }
    if (auto parsed = ParseAPIErrorBody(*body)) {
      // Cut before use, so the text and the stored record hold the same message. The text must
      // also be built before the record is moved into the ServiceError.
      parsed->Message = CutMessage(parsed->Message);
      std::string text = Fill(texts.Parsed, {{"url", url}, {"message", parsed->Message},
                                             {"code", std::to_string(parsed->Code)}});
      return errors::E(errors::KindHTTPError,
                       errors::ErrorValue(std::make_shared<ServiceError>(std::move(text), status, method, url, true,
                                                                         std::move(*parsed))));
    }
    if (resp != nullptr && resp->StatusCode >= 400) {
      std::string text = Fill(texts.Status, {{"method", method}, {"url", url}, {"status", resp->Status}});
      return errors::E(errors::KindHTTPError,
                       errors::ErrorValue(std::make_shared<ServiceError>(std::move(text), status, method, url, false,
                                                                         APIErrorBody{})));
    }
  }
  // The base path stands in for the request URL here, and it too is shown without its password.
  if (const auto* u = err.As<http::URLError>())
    return errors::E(errors::KindHTTPError, errors::New(http::RedactURL(basePath) + " " + u->Err.Text()));
  return errors::E(errors::KindUnexpected, err);
}

}  // namespace ostrel::restapi::core
