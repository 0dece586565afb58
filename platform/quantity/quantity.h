#pragma once
// Kubernetes resource quantities ("4Gi", "500m", "1.5", "2e3"): parsing with
// the API server's rules and the canonical text it writes back, so that a
// quantity we render compares equal to the one the server stores.
//
//   auto q = quantity::ParseQuantity("0.5");   // 500m
//   q->String();                               // "500m"
//
// The value is kept exactly (an arbitrary-precision decimal), rounded up to
// nano units as the server rounds it; binary quantities are capped at
// 2^63-1. A text that is already canonical is written back as it was given,
// as the server does ("+5" stays "+5", "1024Ki" becomes "1Mi").

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ostrel::quantity {

// How a quantity is written: with a decimal exponent ("12e6"), a binary
// suffix ("12Mi") or a decimal suffix ("12M").
enum class Format { DecimalExponent, BinarySI, DecimalSI };

// The server's error texts.
inline constexpr std::string_view ErrFormatWrong =
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
inline constexpr std::string_view ErrNumeric = "unable to parse numeric part of quantity";
inline constexpr std::string_view ErrSuffix = "unable to parse quantity's suffix";

class Quantity {
 public:
  Quantity() = default;  // zero, DecimalSI

  // The canonical text ("0" for zero).
  std::string String() const;
  Format format() const { return format_; }
  bool IsZero() const { return digits_.empty(); }
  // -1, 0 or 1.
  int Sign() const { return digits_.empty() ? 0 : (negative_ ? -1 : 1); }
  // -1, 0 or 1 as this value is less than, equal to or greater than `other`'s,
  // whatever the way either is written ("1Gi" equals "1024Mi", "1e3" "1k").
  int Cmp(const Quantity& other) const;

  // Rounds the value up (away from zero) to units of 10^scale, as the server
  // does to every quantity of a resource list (requests, limits) with scale
  // -3; whether the value was already exact.
  bool RoundUp(std::int64_t scale);

 private:
  friend std::expected<Quantity, std::string> ParseQuantity(std::string_view text);

  bool negative_ = false;
  // The magnitude is digits_ * 10^exponent_; digits_ has no leading zeros and
  // is empty for zero.
  std::string digits_;
  std::int64_t exponent_ = 0;
  Format format_ = Format::DecimalSI;
  // Parsed on the server's 64-bit path (which keeps the given text when
  // rounding changes nothing).
  bool exact64_ = false;
  // The text as given when the server would keep it.
  std::string given_;
};

// The milli scale the server rounds resource lists to.
inline constexpr std::int64_t kResourceListScale = -3;

// Parses a quantity as the API server does; the error is one of the texts
// above.
std::expected<Quantity, std::string> ParseQuantity(std::string_view text);

}  // namespace ostrel::quantity
