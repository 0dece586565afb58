#include "platform/ctrl/packed.h"

#include <lz4.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/base64/base64.h"

namespace ostrel::ctrl {
namespace {

// The extension type of a text held as the bytes its base64 stands for.
constexpr std::uint8_t kBase64Ext = 1;
// The first byte of a compressed form: one MessagePack never uses.
constexpr std::uint8_t kCompressed = 0xc1;
// Texts shorter than this stay texts; forms shorter than this stay
// uncompressed.
constexpr std::size_t kMinBase64Text = 64;
constexpr std::size_t kMinCompressed = 256;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kBad = 255;
struct Symbols {
  std::uint8_t v[256];
  constexpr Symbols() : v() {
    for (auto& x : v) x = kBad;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
};
constexpr Symbols kSymbols;

// The bytes of a text that is canonical padded base64, the only form that
// base64::Encode gives back exactly: whole quads, "=" only as the last one or
// two characters, the unused bits of the last symbol zero. False for any
// other text, which is then held as it is.
bool DecodeCanonicalBase64(std::string_view s, std::vector<std::uint8_t>& out) {
  if (s.size() < kMinBase64Text || s.size() % 4 != 0) return false;
  std::size_t pad = s.ends_with("==") ? 2 : s.ends_with('=') ? 1 : 0;
  const std::size_t body = s.size() - pad;
  out.clear();
  out.reserve(s.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const std::uint8_t v = kSymbols.v[static_cast<unsigned char>(s[i])];
    if (v == kBad) return false;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return acc == 0;  // the last symbol's unused bits
}

// Writes MessagePack in the forms nlohmann's writer picks, except that
// floating-point numbers are always float64 and canonical base64 texts are
// kBase64Ext extensions.
class Packer {
 public:
  explicit Packer(std::vector<std::uint8_t>& out) : out_(out) {}

  void Write(const json::Value& v) {
    switch (v.type()) {
      case json::Value::value_t::null:
      case json::Value::value_t::discarded: out_.push_back(0xc0); return;
      case json::Value::value_t::boolean: out_.push_back(v.get<bool>() ? 0xc3 : 0xc2); return;
      case json::Value::value_t::number_unsigned: Unsigned(v.get<std::uint64_t>()); return;
      case json::Value::value_t::number_integer: {
        const auto n = v.get<std::int64_t>();
        if (n >= 0) {
          Unsigned(static_cast<std::uint64_t>(n));
        } else {
          Signed(n);
        }
        return;
      }
      case json::Value::value_t::number_float: {
        std::uint64_t bits;
        const double d = v.get<double>();
        std::memcpy(&bits, &d, sizeof bits);
        Head(0xcb, bits, 8);
        return;
      }
      case json::Value::value_t::string: Text(v.get_ref<const json::Value::string_t&>(), true); return;
      case json::Value::value_t::array: {
        Size(v.size(), 0x90, 0xdc, 0xdd);
        for (const auto& e : v) Write(e);
        return;
      }
      case json::Value::value_t::object: {
        Size(v.size(), 0x80, 0xde, 0xdf);
        for (const auto& [k, e] : v.get_ref<const json::Value::object_t&>()) {
          Text(k, false);
          Write(e);
        }
        return;
      }
      case json::Value::value_t::binary: {
        // Not a value JSON has; written as nlohmann writes it, for its reader.
        const auto bytes = json::Value::to_msgpack(v);
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return;
      }
    }
  }

 private:
  void Head(std::uint8_t tag, std::uint64_t n, int bytes) {
    out_.push_back(tag);
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  void Unsigned(std::uint64_t n) {
    if (n <= 0x7f) {
      out_.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xff) {
      Head(0xcc, n, 1);
    } else if (n <= 0xffff) {
      Head(0xcd, n, 2);
    } else if (n <= 0xffffffff) {
      Head(0xce, n, 4);
    } else {
      Head(0xcf, n, 8);
    }
  }
  void Signed(std::int64_t n) {
    const auto u = static_cast<std::uint64_t>(n);
    if (n >= -32) {
      out_.push_back(static_cast<std::uint8_t>(n));
    } else if (n >= INT8_MIN) {
      Head(0xd0, u, 1);
    } else if (n >= INT16_MIN) {
      Head(0xd1, u, 2);
    } else if (n >= INT32_MIN) {
      Head(0xd2, u, 4);
    } else {
      Head(0xd3, u, 8);
    }
  }
  void Size(std::size_t n, std::uint8_t fix, std::uint8_t tag16, std::uint8_t tag32) {
    if (n <= 15) {
      out_.push_back(static_cast<std::uint8_t>(fix | n));
    } else if (n <= 0xffff) {
      Head(tag16, n, 2);
    } else {
      Head(tag32, n, 4);
    }
  }
  void Text(std::string_view s, bool mayBeBytes) {
    if (mayBeBytes && DecodeCanonicalBase64(s, bytes_)) {
      const std::size_t n = bytes_.size();
      if (n <= 0xff) {
        Head(0xc7, n, 1);
      } else if (n <= 0xffff) {
        Head(0xc8, n, 2);
      } else {
        Head(0xc9, n, 4);
      }
      out_.push_back(kBase64Ext);
      out_.insert(out_.end(), bytes_.begin(), bytes_.end());
      return;
    }
    const std::size_t n = s.size();
    if (n <= 31) {
      out_.push_back(static_cast<std::uint8_t>(0xa0 | n));
    } else if (n <= 0xff) {
      Head(0xd9, n, 1);
    } else if (n <= 0xffff) {
      Head(0xda, n, 2);
    } else {
      Head(0xdb, n, 4);
    }
    out_.insert(out_.end(), s.begin(), s.end());
  }

  std::vector<std::uint8_t>& out_;
  std::vector<std::uint8_t> bytes_;
};

// One compression state for the process (LZ4's 16 KiB, which on the
// informers' stacks would be one more page of each); compression is short
// and the informers' threads take turns.
struct Compressor {
  std::mutex mu;
  std::unique_ptr<char[]> state;
};
Compressor& TheCompressor() {
  static Compressor c;
  return c;
}

// Reads the MessagePack of PackForCache (or of json::Value::to_msgpack) into
// the document nlohmann's reader would give. Strings are copied whole, object
// members appended to storage reserved for their known count (members of a
// held object are unique); containers and strings are checked against what
// is left of the input. Extensions of type kBase64Ext are texts held as their
// bytes and are written out as base64 again; anything else (binary, other
// extensions) is left to nlohmann's reader.
class Unpacker {
 public:
  Unpacker(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}

  bool Read(json::Value& out) {
    if (p_ == end_) return false;
    const std::uint8_t b = *p_++;
    if (b <= 0x7f) return Set(out, static_cast<json::Value::number_unsigned_t>(b));
    if (b >= 0xe0) return Set(out, static_cast<json::Value::number_integer_t>(static_cast<std::int8_t>(b)));
    if ((b & 0xf0) == 0x80) return Map(b & 0x0f, out);
    if ((b & 0xf0) == 0x90) return Array(b & 0x0f, out);
    if ((b & 0xe0) == 0xa0) return String(b & 0x1f, out);
    std::uint64_t n = 0;
    switch (b) {
      case 0xc0: out = nullptr; return true;
      case 0xc2: return Set(out, false);
      case 0xc3: return Set(out, true);
      case 0xca: {
        if (!Big(4, n)) return false;
        float f;
        const auto bits = static_cast<std::uint32_t>(n);
        std::memcpy(&f, &bits, sizeof f);
        return Set(out, static_cast<json::Value::number_float_t>(f));
      }
      case 0xcb: {
        if (!Big(8, n)) return false;
        double d;
        std::memcpy(&d, &n, sizeof d);
        return Set(out, static_cast<json::Value::number_float_t>(d));
      }
      case 0xcc: return Big(1, n) && Set(out, static_cast<json::Value::number_unsigned_t>(n));
      case 0xcd: return Big(2, n) && Set(out, static_cast<json::Value::number_unsigned_t>(n));
      case 0xce: return Big(4, n) && Set(out, static_cast<json::Value::number_unsigned_t>(n));
      case 0xcf: return Big(8, n) && Set(out, static_cast<json::Value::number_unsigned_t>(n));
      case 0xd0: return Big(1, n) && Set(out, static_cast<json::Value::number_integer_t>(static_cast<std::int8_t>(n)));
      case 0xd1: return Big(2, n) && Set(out, static_cast<json::Value::number_integer_t>(static_cast<std::int16_t>(n)));
      case 0xd2: return Big(4, n) && Set(out, static_cast<json::Value::number_integer_t>(static_cast<std::int32_t>(n)));
      case 0xd3: return Big(8, n) && Set(out, static_cast<json::Value::number_integer_t>(static_cast<std::int64_t>(n)));
      case 0xd9: return Big(1, n) && String(n, out);
      case 0xda: return Big(2, n) && String(n, out);
      case 0xdb: return Big(4, n) && String(n, out);
      case 0xdc: return Big(2, n) && Array(n, out);
      case 0xdd: return Big(4, n) && Array(n, out);
      case 0xde: return Big(2, n) && Map(n, out);
      case 0xdf: return Big(4, n) && Map(n, out);
      case 0xc7: return Big(1, n) && Base64Ext(n, out);
      case 0xc8: return Big(2, n) && Base64Ext(n, out);
      case 0xc9: return Big(4, n) && Base64Ext(n, out);
      default: return false;
    }
  }
  bool AtEnd() const { return p_ == end_; }

 private:
  template <class V>
  static bool Set(json::Value& out, V v) {
    out = v;
    return true;
  }
  std::size_t Left() const { return static_cast<std::size_t>(end_ - p_); }
  // A big-endian number of `size` bytes.
  bool Big(std::size_t size, std::uint64_t& n) {
    if (Left() < size) return false;
    n = 0;
    for (std::size_t i = 0; i < size; ++i) n = (n << 8) | p_[i];
    p_ += size;
    return true;
  }
  bool Text(std::uint64_t n, std::string& s) {
    if (n > Left()) return false;
    s.assign(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
    p_ += n;
    return true;
  }
  bool Base64Ext(std::uint64_t n, json::Value& out) {
    if (Left() < 1 || n > Left() - 1 || *p_ != kBase64Ext) return false;
    ++p_;
    out = base64::Encode(std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n)));
    p_ += n;
    return true;
  }
  bool String(std::uint64_t n, json::Value& out) {
    out = json::Value::string_t();
    return Text(n, out.get_ref<json::Value::string_t&>());
  }
  // A key: any string form.
  bool Key(std::string& k) {
    if (p_ == end_) return false;
    const std::uint8_t b = *p_++;
    std::uint64_t n = 0;
    if ((b & 0xe0) == 0xa0) return Text(b & 0x1f, k);
    if (b == 0xd9) return Big(1, n) && Text(n, k);
    if (b == 0xda) return Big(2, n) && Text(n, k);
    if (b == 0xdb) return Big(4, n) && Text(n, k);
    return false;
  }
  bool Array(std::uint64_t n, json::Value& out) {
    if (n > Left()) return false;  // every element takes a byte at least
    out = json::Value::array();
    auto& items = out.get_ref<json::Value::array_t&>();
    items.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      items.emplace_back();
      if (!Read(items.back())) return false;
    }
    return true;
  }
  bool Map(std::uint64_t n, json::Value& out) {
    if (n > Left() / 2) return false;  // a key and a value take a byte each at least
    out = json::Value::object();
    auto& members = out.get_ref<json::Value::object_t&>();
    members.reserve(static_cast<std::size_t>(n));
    std::string k;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!Key(k)) return false;
      members.emplace_back(std::move(k), nullptr);
      k.clear();
      if (!Read(members.back().second)) return false;
    }
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

json::Value Unpack(const std::uint8_t* p, const std::uint8_t* end) {
  json::Value out;
  Unpacker reader(p, end);
  if (reader.Read(out) && reader.AtEnd()) return out;
  return json::Value::from_msgpack(p, end);  // not reached for what the cache wrote
}

}  // namespace

std::vector<std::uint8_t> PackForCache(const json::Value& obj) {
  std::vector<std::uint8_t> raw;
  Packer(raw).Write(obj);
  if (raw.size() >= kMinCompressed && raw.size() <= static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
    const int bound = LZ4_compressBound(static_cast<int>(raw.size()));
    std::vector<std::uint8_t> packed(5 + static_cast<std::size_t>(bound));
    packed[0] = kCompressed;
    for (int i = 0; i < 4; ++i) packed[1 + i] = static_cast<std::uint8_t>(raw.size() >> (8 * (3 - i)));
    int n;
    {
      Compressor& c = TheCompressor();
      std::lock_guard l(c.mu);
      if (!c.state) c.state = std::make_unique<char[]>(static_cast<std::size_t>(LZ4_sizeofState()));
      n = LZ4_compress_fast_extState(c.state.get(), reinterpret_cast<const char*>(raw.data()),
                                     reinterpret_cast<char*>(packed.data() + 5), static_cast<int>(raw.size()), bound, 1);
    }
    if (n > 0 && 5 + static_cast<std::size_t>(n) < raw.size()) {
      packed.resize(5 + static_cast<std::size_t>(n));
      packed.shrink_to_fit();
      return packed;
    }
  }
  raw.shrink_to_fit();
  return raw;
}

json::Value DecodePacked(const std::vector<std::uint8_t>& packed) {
  if (packed.empty() || packed[0] != kCompressed) return Unpack(packed.data(), packed.data() + packed.size());
  if (packed.size() < 5) throw std::runtime_error("cached object: unreadable compressed form");
  std::size_t size = 0;
  for (int i = 0; i < 4; ++i) size = (size << 8) | packed[1 + i];
  // LZ4 makes at most 255 bytes of one: a larger size is no form of ours.
  if (size > (packed.size() - 5) * 255) throw std::runtime_error("cached object: unreadable compressed form");
  std::vector<std::uint8_t> raw(size);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data() + 5), reinterpret_cast<char*>(raw.data()),
                                    static_cast<int>(packed.size() - 5), static_cast<int>(size));
  if (n < 0 || static_cast<std::size_t>(n) != size) throw std::runtime_error("cached object: unreadable compressed form");
  return Unpack(raw.data(), raw.data() + raw.size());
}

}  // namespace ostrel::ctrl
