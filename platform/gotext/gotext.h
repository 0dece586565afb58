#pragma once
// Text helpers that follow Go's rules, so keys, switches and messages behave
// as the platform's other tools expect.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel::gotext {

// ASCII lower case (kinds and keys are ASCII).
std::string ToLower(std::string_view s);

// Equality ignoring case under Unicode simple case folding restricted to what
// can meet ASCII text: ASCII letters, U+017F (long s, folds to "s") and U+212A
// (Kelvin sign, folds to "k"); other bytes must be equal. This is what Go's
// strings.EqualFold answers whenever one side is ASCII.
bool EqualFold(std::string_view a, std::string_view b);

// Go's %q of a text: double quotes, with \a \b \f \n \r \t \v \\ \", other
// control characters as \xHH, invalid UTF-8 bytes as \xHH, and the
// non-printing format and separator characters as \uHHHH.
std::string Quote(std::string_view s);

// The text with every byte that is not part of valid UTF-8 replaced by
// U+FFFD, one replacement per byte, as Go's decoders read text.
std::string ValidUTF8(std::string_view s);

// The code point at s[i], advancing i past it; a byte that is not part of
// valid UTF-8 reads as U+FFFD and advances one byte (Go's range over a string).
char32_t NextRune(std::string_view s, std::size_t& i);

// Go's strconv.Atoi: an optional sign and decimal digits, the whole text, in
// the range of int64. The error is Go's text, e.g.
// strconv.Atoi: parsing "x": invalid syntax.
std::expected<std::int64_t, std::string> Atoi(std::string_view s);

// Go's strconv.ParseInt(s, 10, 64): the same rules as Atoi, with the error
// text of ParseInt (strconv.ParseInt: parsing "x": invalid syntax).
std::expected<std::int64_t, std::string> ParseInt(std::string_view s);

// Go's strconv.ParseBool: "1", "t", "T", "TRUE", "true", "True" are true and
// "0", "f", "F", "FALSE", "false", "False" false; anything else is the error
// strconv.ParseBool: parsing "yes": invalid syntax.
std::expected<bool, std::string> ParseBool(std::string_view s);

// Decodes one UTF-8 sequence at s[i] (i < s.size()): the code point and its
// length, or length 0 when the bytes there are not valid UTF-8 (overlong
// forms and surrogates included).
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i);
// Appends the UTF-8 form of a code point (at most U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// Go's strings.Split with a one-byte separator: every piece between
// separators, empty ones included; "" gives one empty piece.
std::vector<std::string> Split(std::string_view s, char sep);

// Go's %v of a []string or of a slice of integers: "[a b c]", "[1 2 3]";
// "[]" for none.
template <class T>
std::string ListText(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    if constexpr (std::is_same_v<T, std::string>) {
      out += items[i];
    } else {
      static_assert(std::is_integral_v<T>);
      out += std::to_string(items[i]);
    }
  }
  return out + "]";
}

}  // namespace ostrel::gotext
