/*
 * Converts bytes to base64 text and back by moving them through an integer used as a bit buffer:
 * three bytes of 8 bits become four symbols of 6 bits. Encode reads symbols from the alphabet
 * string, and Decode uses a reverse table built from that same string at compile time, so the two
 * directions cannot drift apart.
 */
#include "platform/base64/base64.h"

#include <cstdint>

namespace ostrel::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Symbol values by byte: 0-63 for the alphabet, kSkip for line breaks,
// kPad for "=", kBad for everything else.
constexpr std::uint8_t kSkip = 64, kPad = 65, kBad = 255;
// Each entry starts as kBad, so a byte not set afterwards is refused. The markers lie above 63,
// which lets Decode tell symbols apart with one comparison.
struct Table {
  std::uint8_t v[256];
  constexpr Table() : v() {
    for (auto& x : v) x = kBad;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    v[static_cast<unsigned char>('\r')] = kSkip;
    v[static_cast<unsigned char>('\n')] = kSkip;
    v[static_cast<unsigned char>('=')] = kPad;
  }
};
constexpr Table kValues;

}  // namespace

std::string Encode(std::string_view in) {
  // Rounds up to whole groups, so 4 bytes give 8 characters. Prefilling with "=" means that a
  // short last group only has to overwrite its real symbols.
  std::string out((in.size() + 2) / 3 * 4, '=');
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3, o += 4) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (i < in.size()) {  // one or two bytes left: two or three symbols and padding
    const std::uint32_t v = (byte(i) << 16) | (i + 1 < in.size() ? byte(i + 1) << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (i + 1 < in.size()) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Decode(std::string_view in) {
  std::string out(in.size() / 4 * 3 + 3, '\0');
  std::size_t n = 0;
  unsigned buf = 0;
  int bits = 0;
  std::size_t symbols = 0;
  bool padded = false;
  for (char c : in) {
    std::uint8_t v = kValues.v[static_cast<unsigned char>(c)];
    if (v < 64) {
      if (padded) return std::nullopt;  // data after padding
      ++symbols;
      // Old bits are not cleared: they shift out at the top, which is well defined for unsigned,
      // and the mask below picks the wanted 8.
      buf = (buf << 6) | v;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out[n++] = static_cast<char>((buf >> bits) & 0xff);
      }
    } else if (v == kPad) {
      padded = true;
    } else if (v == kBad) {
      return std::nullopt;
    }
  }
  if (symbols % 4 == 1) return std::nullopt;  // a lone symbol holds no whole byte
  out.resize(n);
  return out;
}

}  // namespace ostrel::base64
