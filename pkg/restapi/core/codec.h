#pragma once
// The JSON form of the generated REST models, with the rules of the REST
// services' own clients:
//
// - Encoding writes fields in declaration order through platform/json
//   (compact, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 as
//   U+FFFD, maps sorted by key).
// - Decoding streams over the text (no document is built): each key of an
//   object goes to the field with exactly that key, else to the first field
//   whose key equals it under gotext::EqualFold; a later key wins over an
//   earlier one; unknown keys are skipped. A missing key leaves its field as
//   it was, null leaves a value field as it was and empties an optional,
//   list or map. A value of the wrong kind, a number with a fraction or out
//   of range for an integer field, or a time that is not RFC 3339 records a
//   type error, which is reported after the rest of the text was read; a
//   syntax error stops at once. Nesting deeper than 10,000 levels is an
//   error.
//
// This header is light (no JSON parser): generated headers declare their
// codecs with it; the definitions include pkg/restapi/core/json_reader.h.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ostrel::restapi::core {

class Reader;  // pkg/restapi/core/json_reader.h

// Codec<T>: static nlohmann::ordered_json Encode(const T&);
//           static void Decode(Reader&, T&);
//           static constexpr std::string_view kName;  (the model's name)
template <class T, class Enable = void>
struct Codec;

// A point in time of the REST models: RFC 3339 text with up to nine digits
// of fraction and the zone as "Z" or a signed hours-and-minutes offset,
// which is kept. The zero time is "0001-01-01T00:00:00Z".
struct Time {
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t Unix = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t Nanos = 0;         // 0 to 999,999,999
  std::int32_t OffsetSeconds = 0; // the zone's offset east of UTC

  bool IsZero() const { return Unix == kZeroUnix && Nanos == 0; }
  // RFC 3339 with the fraction's trailing zeros dropped (none when zero).
  std::string Format() const;
  // RFC 3339 in whole seconds.
  std::string FormatSeconds() const;
  // Reads RFC 3339 text; the error names the text.
  static std::expected<Time, std::string> Parse(std::string_view text);

  friend bool operator==(const Time&, const Time&) = default;
};

// The compact JSON text of a model followed by one line feed, as request
// bodies are sent.
template <class T>
std::string EncodeBody(const T& v);
// Decodes a whole text into out (which is reset first); the error is the
// decoder's message.
template <class T>
std::expected<void, std::string> DecodeJSON(std::string_view text, T& out);

}  // namespace ostrel::restapi::core
