#pragma once
// The reply readers of the REST clients, shared by their fuzz targets: a
// body of any shape decoded into one of the client's models (picked by the
// input's first two bytes) under a content type (the third), and the error
// mapping of an answer of status 300 or more over the same body. What a
// model decodes from has a canonical JSON form that decodes again to the
// same form.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/http/http.h"
#include "pkg/log/log.h"
#include "pkg/restapi/core/core.h"
#include "pkg/restapi/core/json_reader.h"
#include "pkg/restapi/core/rest_error.h"

namespace ostrel::fuzz {

inline constexpr std::string_view kContentTypes[] = {"application/json", "application/vnd.api+json; charset=utf-8",
                                                     "text/plain", "application/xml", "",
                                                     "application/problem+json"};
inline constexpr long kStatuses[] = {200, 204, 301, 400, 401, 403, 404, 409, 422, 429, 500, 503};

// Encode, decode and encode again give the same text.
template <class T>
void CheckCanonical(const T& v, std::string_view what) {
  std::string once = restapi::core::EncodeBody(v);
  T back{};
  auto r = restapi::core::DecodeJSON(once, back);
  OSTREL_FUZZ_CHECK(r.has_value(), std::string(what) + ": " + once + ": " + r.error());
  std::string twice = restapi::core::EncodeBody(back);
  OSTREL_FUZZ_CHECK(twice == once, std::string(what) + ": " + once + " reads back as " + twice);
}

// The access layers' error mapping of an answer with this status and body.
template <class GenericError>
void MapAnswer(long status, std::string_view body, GenericError err) {
  http::Response resp;
  resp.StatusCode = status;
  resp.Status = std::to_string(status) + " Whatever";
  resp.Method = "GET";
  resp.URL = "http://user:secret@rest.example:8090/kafka/v3/clusters";
  resp.Body = std::string(body);
  constexpr restapi::core::ErrorTexts kTexts{"request failed: {url}: {message} ({code})",
                                             "request failed: {method} {url}: {status}"};
  errors::ErrorValue e(std::make_shared<const GenericError>(std::move(err)));
  auto mapped = restapi::core::MapRESTError<GenericError>(kTexts, "http://rest.example:8090", e, &resp, log::Logger());
  OSTREL_FUZZ_CHECK(mapped, std::string("no error for status ") + std::to_string(status));
  OSTREL_FUZZ_CHECK(mapped.Text().find("secret") == std::string::npos || body.find("secret") != std::string_view::npos,
                    mapped.Text());
}

// One input through a generated client: ModelList is the client's
// ForEachModel, Count its kModelCount.
template <int Count, class Visit>
int GeneratedReply(const restapi::core::APIClient& client, const std::uint8_t* data, std::size_t size, Visit visit) {
  Input in(data, size);
  std::size_t pick = in.PickWide(Count + 1);
  std::string_view contentType = kContentTypes[in.Pick(std::size(kContentTypes))];
  long status = kStatuses[in.Pick(std::size(kStatuses))];
  std::string_view body = in.Rest();
  if (pick == Count) {
    MapAnswer(status, body, restapi::core::GenericOpenAPIError(std::string(body), std::to_string(status) + " Whatever"));
    return 0;
  }
  int i = 0;
  visit([&]<class T>() {
    if (i++ != static_cast<int>(pick)) return;
    T v{};
    auto st = client.Decode(restapi::core::ModelTarget(v), body, contentType);
    if (st) CheckCanonical(v, restapi::core::Codec<T>::kName);
    // The same body as the error model of a failed call.
    (void)restapi::core::DecodeModelAny<T>(body);
  });
  return 0;
}

}  // namespace ostrel::fuzz
