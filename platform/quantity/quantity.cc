/*
 * Parses a quantity text into a sign, decimal digits and a power of ten, and compares, rounds and
 * prints values in that form. ParseQuantity splits the text, looks up its suffix, then takes one
 * of two routes: 64-bit arithmetic for short numbers, which may also keep the given text, or
 * digit-string arithmetic for the rest, with rounding to nano units and the binary cap. Both
 * routes leave the digits without leading zeros and store zero as an empty string without a sign;
 * Compare, Cmp and String depend on this. A kept text takes precedence over the digits when
 * printing.
 */
#include "platform/quantity/quantity.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace ostrel::quantity {
namespace {

constexpr std::int64_t kNanoExponent = -9;
constexpr char kMaxBinary[] = "9223372036854775807";  // 2^63-1, the cap of binary quantities

// ---- decimal magnitudes: digits * 10^exponent, digits without leading zeros

void StripLeadingZeros(std::string& d) {
  std::size_t i = 0;
  while (i < d.size() && d[i] == '0') ++i;
  d.erase(0, i);
}

// Moves trailing zeros into the exponent.
void StripTrailingZeros(std::string& d, std::int64_t& exp) {
  std::size_t n = d.size();
  while (n > 0 && d[n - 1] == '0') --n;
  exp += static_cast<std::int64_t>(d.size() - n);
  d.resize(n);
}

std::string MulSmall(const std::string& d, std::uint32_t m) {
  // A 32-bit factor has at most ten decimal digits, so the product is at most ten digits longer
  // than d. Digits are written from the right, and the unused front is erased at the end.
  std::string out(d.size() + 10, '0');
  std::uint64_t carry = 0;
  std::size_t pos = out.size();
  for (std::size_t i = d.size(); i-- > 0;) {
    std::uint64_t v = static_cast<std::uint64_t>(d[i] - '0') * m + carry;
    out[--pos] = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  while (carry > 0) {
    out[--pos] = static_cast<char>('0' + carry % 10);
    carry /= 10;
  }
  out.erase(0, pos);
  StripLeadingZeros(out);
  return out;
}

// Quotient and remainder of an integer (digits) by a small divisor.
std::pair<std::string, std::uint32_t> DivSmall(const std::string& d, std::uint32_t by) {
  std::string q;
  q.reserve(d.size());
  std::uint64_t rem = 0;
  for (char c : d) {
    // rem is below by before each step, so rem * 10 + 9 stays below 10 * by and the quotient is a
    // single digit.
    rem = rem * 10 + static_cast<std::uint64_t>(c - '0');
    q += static_cast<char>('0' + rem / by);
    rem %= by;
  }
  StripLeadingZeros(q);
  return {q, static_cast<std::uint32_t>(rem)};
}

// Compares a*10^ea with b*10^eb (both normalised, possibly empty = zero).
int Compare(const std::string& a, std::int64_t ea, const std::string& b, std::int64_t eb) {
  if (a.empty() || b.empty()) return a.empty() ? (b.empty() ? 0 : -1) : 1;
  // Without leading zeros, length plus exponent gives the position of the top digit, so the larger
  // sum is the larger value. 1*10^3 and 1000*10^0 both give 4 and go on to the digit loop, which
  // reads the shorter string as if padded with zeros and finds them equal.
  std::int64_t oa = static_cast<std::int64_t>(a.size()) + ea, ob = static_cast<std::int64_t>(b.size()) + eb;
  if (oa != ob) return oa < ob ? -1 : 1;
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char ca = i < a.size() ? a[i] : '0', cb = i < b.size() ? b[i] : '0';
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

// Rounds a non-zero magnitude up (away from zero) to units of 10^target.
void RoundUpTo(std::string& d, std::int64_t& exp, std::int64_t target) {
  if (d.empty() || exp >= target) return;
  std::int64_t cut = target - exp;
  exp = target;
  // The whole value is less than one unit but not zero, so it becomes exactly one unit: 1n rounded
  // to milli has cut 6 against one digit and gives 1m.
  if (cut >= static_cast<std::int64_t>(d.size())) {
    d = "1";
    return;
  }
  std::string head = d.substr(0, d.size() - static_cast<std::size_t>(cut));
  // For 1500u, which is 1500*10^-6, and target -3, cut is 3, head is "1" and the dropped "500" is
  // not all zeros, so the result is 2*10^-3.
  bool rest = d.find_first_not_of('0', head.size()) != std::string::npos;
  d = head;
  if (rest) {
    // head + 1
    std::size_t i = d.size();
    while (i > 0 && d[i - 1] == '9') d[--i] = '0';
    // Every digit of head was a nine and is now a zero, so the carry needs a new leading digit:
    // "99" becomes "100".
    if (i == 0)
      d.insert(d.begin(), '1');
    else
      ++d[i - 1];
  }
  StripLeadingZeros(d);
}

// ---- the text form

struct Parts {
  bool positive = true;
  // value is the number as typed, with its sign and leading zeros unless it is all zeros;
  // ParseQuantity reads it just to check that a digit was given.
  std::string value, num, denom, suffix;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The server's split of a quantity text into sign, numerator, denominator
// and suffix; num has its leading zeros removed ("0" when none is left).
std::expected<Parts, std::string> Split(std::string_view str) {
  Parts p;
  std::size_t pos = 0, end = str.size();
  if (pos < end) {
    if (str[0] == '-') {
      p.positive = false;
      ++pos;
    } else if (str[0] == '+') {
      ++pos;
    }
  }
  while (pos < end && str[pos] == '0') ++pos;
  if (pos >= end) {
    p.num = "0";
    p.value = p.num;
    return p;
  }
  std::size_t i = pos;
  while (i < end && IsDigit(str[i])) ++i;
  if (i >= end) {
    p.num = std::string(str.substr(pos));
    p.value = std::string(str);
    return p;
  }
  p.num = std::string(str.substr(pos, i - pos));
  pos = i;
  if (p.num.empty()) p.num = "0";
  if (pos < end && str[pos] == '.') {
    ++pos;
    i = pos;
    while (i < end && IsDigit(str[i])) ++i;
    p.denom = std::string(str.substr(pos, i - pos));
    if (i >= end) {
      p.value = std::string(str);
      return p;
    }
    pos = i;
  }
  p.value = std::string(str.substr(0, pos));
  std::size_t suffixStart = pos;
  // Only the shape is checked here: letters from this set, then an optional sign and digits. "1ki"
  // gets through and is turned down by Interpret, while "1Qi" stops at the Q and fails below.
  i = pos;
  while (i < end && std::string_view("eEinumkKMGTP").find(str[i]) != std::string_view::npos) ++i;
  if (i >= end) {
    p.suffix = std::string(str.substr(suffixStart));
    return p;
  }
  pos = i;
  if (str[pos] == '-' || str[pos] == '+') ++pos;
  while (pos < end && IsDigit(str[pos])) ++pos;
  if (pos < end) return std::unexpected(std::string(ErrFormatWrong));
  p.suffix = std::string(str.substr(suffixStart));
  return p;
}

struct Suffix {
  int base;
  std::int32_t exponent;
  Format format;
};

std::expected<Suffix, std::string> Interpret(std::string_view s) {
  struct Row {
    std::string_view text;
    Suffix suffix;
  };
  static constexpr Row kRows[] = {
      {"", {10, 0, Format::DecimalSI}},       {"n", {10, -9, Format::DecimalSI}}, {"u", {10, -6, Format::DecimalSI}},
      {"m", {10, -3, Format::DecimalSI}},     {"k", {10, 3, Format::DecimalSI}},  {"M", {10, 6, Format::DecimalSI}},
      {"G", {10, 9, Format::DecimalSI}},      {"T", {10, 12, Format::DecimalSI}}, {"P", {10, 15, Format::DecimalSI}},
      {"E", {10, 18, Format::DecimalSI}},     {"Ki", {2, 10, Format::BinarySI}},  {"Mi", {2, 20, Format::BinarySI}},
      {"Gi", {2, 30, Format::BinarySI}},      {"Ti", {2, 40, Format::BinarySI}},  {"Pi", {2, 50, Format::BinarySI}},
      {"Ei", {2, 60, Format::BinarySI}},
  };
  for (const auto& r : kRows)
    if (r.text == s) return r.suffix;
  // A lone "E" has already matched the table as 10^18, so only longer text such as "E3" or "e-9"
  // is read as an exponent.
  if (s.size() > 1 && (s[0] == 'E' || s[0] == 'e')) {
    // strconv.ParseInt(s[1:], 10, 64), then int32 as the server converts it.
    std::string_view n = s.substr(1);
    std::size_t i = 0;
    bool neg = false;
    if (n[0] == '+' || n[0] == '-') {
      neg = n[0] == '-';
      ++i;
    }
    if (i == n.size()) return std::unexpected(std::string(ErrSuffix));
    std::uint64_t v = 0;
    for (; i < n.size(); ++i) {
      if (!IsDigit(n[i])) return std::unexpected(std::string(ErrSuffix));
      v = v * 10 + static_cast<std::uint64_t>(n[i] - '0');
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0))
        return std::unexpected(std::string(ErrSuffix));
    }
    auto signedV = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    return Suffix{10, static_cast<std::int32_t>(signedV), Format::DecimalExponent};
  }
  return std::unexpected(std::string(ErrSuffix));
}

std::string DecimalSuffix(std::int64_t exponent) {
  switch (exponent) {
    case -9: return "n";
    case -6: return "u";
    case -3: return "m";
    case 3: return "k";
    case 6: return "M";
    case 9: return "G";
    case 12: return "T";
    case 15: return "P";
    case 18: return "E";
    default: return "";  // the server writes no suffix for exponents it has none for
  }
}

std::string BinarySuffix(std::int64_t times1024) {
  static const char* kNames[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
  return times1024 >= 1 && times1024 <= 6 ? kNames[times1024] : "";
}

}  // namespace

std::expected<Quantity, std::string> ParseQuantity(std::string_view str) {
  if (str.empty()) return std::unexpected(std::string(ErrFormatWrong));
  Quantity q;
  if (str == "0") {
    q.given_ = "0";
    q.exact64_ = true;
    return q;
  }
  auto parts = Split(str);
  if (!parts) return std::unexpected(parts.error());
  auto suffix = Interpret(parts->suffix);
  if (!suffix) return std::unexpected(suffix.error());
  const std::string& num = parts->num;
  const std::string& denom = parts->denom;
  q.negative_ = !parts->positive;
  q.format_ = suffix->format;

  // The server's exact path: a value that fits 64 bits at nano precision or
  // coarser keeps the text when it is already canonical.
  std::int64_t precision = 0, scale = 0;
  std::int64_t mantissa = 1;
  if (suffix->format == Format::BinarySI) {
    if (suffix->exponent >= 0 && denom.empty()) {
      mantissa = std::int64_t{1} << suffix->exponent;
      // Estimates the decimal digits to spare, counting exponent * 3 / 10 of them for the factor
      // 2^exponent. "4Gi" gives 15 - 1 - 9 - 1 = 4 and may use 64 bits; "7Ei" gives 15 - 1 - 18 -
      // 1 = -5 and goes to the digit strings.
      precision = 15 - static_cast<std::int64_t>(num.size()) -
                  static_cast<std::int64_t>(static_cast<float>(suffix->exponent) * 3 / 10) - 1;
    } else {
      precision = -1;
    }
  } else {
    scale = suffix->exponent;
    // At most 18 digits pass, so the loop that builds value below can't overflow.
    precision = 18 - static_cast<std::int64_t>(num.size() + denom.size());
  }
  if (precision >= 0) {
    scale -= static_cast<std::int64_t>(denom.size());
    if (scale >= kNanoExponent) {
      std::string shifted = num + denom;
      std::int64_t value = 0;
      for (char c : shifted) value = value * 10 + (c - '0');
      __int128 result = static_cast<__int128>(value) * mantissa;
      if (result <= std::numeric_limits<std::int64_t>::max()) {
        // A binary count divisible by 1024 needs a larger suffix, and the test for multiples of 8
        // catches all of those. It also catches counts such as 512 in "512Mi", which String simply
        // rebuilds to the same text. In decimal, "1000m" fails on its three zeros and "0.500" on
        // its leading zero.
        bool canonical = suffix->format == Format::BinarySI
                             ? suffix->exponent % 10 == 0 && (value & 0x07) != 0
                             : scale % 3 == 0 && !shifted.ends_with("000") && shifted[0] != '0';
        if (canonical) q.given_ = std::string(str);
        q.digits_ = std::to_string(static_cast<std::int64_t>(result));
        StripLeadingZeros(q.digits_);
        q.exponent_ = scale;
        q.exact64_ = true;
        if (q.digits_.empty()) q.negative_ = false;
        return q;
      }
    }
  }

  // Arbitrary precision.
  bool anyDigit = std::any_of(parts->value.begin(), parts->value.end(), IsDigit);
  if (!anyDigit) return std::unexpected(std::string(ErrNumeric));
  std::string digits = num + denom;
  StripLeadingZeros(digits);
  std::int64_t exp = -static_cast<std::int64_t>(denom.size());
  if (suffix->base == 10) {
    exp += suffix->exponent;
  } else {
    // Multiplies by at most 2^20 at a time so that each factor fits MulSmall's 32-bit argument;
    // the 2^60 of Ei takes three steps.
    for (std::int32_t left = suffix->exponent; left > 0 && !digits.empty();) {
      std::int32_t step = std::min(left, 20);
      digits = MulSmall(digits, std::uint32_t{1} << step);
      left -= step;
    }
  }
  RoundUpTo(digits, exp, kNanoExponent);
  // "8Ei" is 2^63, one above the cap, and is cut to it. Only the magnitude is compared, so the
  // lowest negative value is -(2^63-1).
  if (q.format_ == Format::BinarySI && Compare(digits, exp, kMaxBinary, 0) > 0) {
    digits = kMaxBinary;
    exp = 0;
  }
  if (q.format_ == Format::BinarySI && !digits.empty() && Compare(digits, exp, "1", 0) < 0)
    q.format_ = Format::DecimalSI;
  q.digits_ = std::move(digits);
  q.exponent_ = exp;
  if (q.digits_.empty()) q.negative_ = false;
  return q;
}

int Quantity::Cmp(const Quantity& other) const {
  if (Sign() != other.Sign()) return Sign() < other.Sign() ? -1 : 1;
  const int magnitude = Compare(digits_, exponent_, other.digits_, other.exponent_);
  // Among negative values the larger magnitude is the smaller number: for -2 against -1, Compare
  // gives 1 and the result is -1.
  return negative_ ? -magnitude : magnitude;
}

bool Quantity::RoundUp(std::int64_t scale) {
  // Nothing to round on a value from the 64-bit route, so its text survives and "+5" still prints
  // as "+5".
  if (exact64_ && exponent_ >= scale) return true;
  // Otherwise String would go on returning the text from before the rounding, "1.000000001"
  // instead of "1001m".
  given_.clear();
  if (exponent_ >= scale) return true;
  std::string before = digits_;
  std::int64_t beforeExp = exponent_;
  RoundUpTo(digits_, exponent_, scale);
  // Compares values, not strings, because losing zeros is no change: 1500000*10^-6 and 1500*10^-3
  // count as exact.
  return Compare(digits_, exponent_, before, beforeExp) == 0;
}

std::string Quantity::String() const {
  if (!given_.empty()) return given_;
  if (digits_.empty()) return "0";
  std::string d = digits_;
  std::int64_t exp = exponent_;
  StripTrailingZeros(d, exp);
  const std::string sign = negative_ ? "-" : "";
  Format format = format_;
  if (format == Format::BinarySI) {
    // Small or fractional binary quantities are written in decimal.
    if (Compare(d, exp, "1024", 0) < 0 || exp < 0) format = Format::DecimalSI;
  }
  if (format == Format::BinarySI) {
    std::string n = d + std::string(static_cast<std::size_t>(exp), '0');
    std::int64_t times = 0;
    while (true) {
      auto [quot, rem] = DivSmall(n, 1024);
      // Stops at the first division with a remainder. 1048576 divides to 1024 and then to 1, where
      // 1 leaves a remainder, so times is 2 and the text is "1Mi".
      if (rem != 0 || quot.empty()) break;
      n = std::move(quot);
      ++times;
    }
    return sign + n + BinarySuffix(times);
  }
  // Suffixes exist only for multiples of three. Each added zero lowers the exponent by one and
  // keeps the value: 5*10^-1 becomes 500*10^-3, printed as "500m".
  while (exp % 3 != 0) {
    d += '0';
    --exp;
  }
  std::string suffix;
  if (format == Format::DecimalSI)
    suffix = DecimalSuffix(exp);
  else if (exp != 0)
    suffix = "e" + std::to_string(exp);
  return sign + d + suffix;
}

}  // namespace ostrel::quantity
