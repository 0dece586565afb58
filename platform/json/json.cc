#include "platform/json/json.h"
#include "platform/json/append.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ostrel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscapedU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xf];
  out += kHex[(cp >> 8) & 0xf];
  out += kHex[(cp >> 4) & 0xf];
  out += kHex[cp & 0xf];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t Utf8Len(std::string_view s, std::size_t i, unsigned& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  unsigned min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

void AppendString(std::string& out, std::string_view s, const MarshalOptions& o) {
  out += '"';
  // Characters written as they are go out a run at a time.
  auto plain = [&o](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(o.escape_html && (c == '<' || c == '>' || c == '&'));
  };
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (plain(c)) {
      std::size_t end = i + 1;
      while (end < s.size() && plain(static_cast<unsigned char>(s[end]))) ++end;
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          if (o.escape_html) {
            AppendEscapedU(out, c);
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            AppendEscapedU(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    std::size_t n = Utf8Len(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      AppendEscapedU(out, cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendDouble(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  // The shortest digits that read back as f, as Go chooses them.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  if (sci) {
    // "1e-07" -> "1e-7", as Go writes exponents.
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
    return;
  }
  // Plain notation from those digits, padded with zeros: 2^64 is
  // 18446744073709552000 as Go writes it, not its exact digits.
  std::string sign;
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  std::size_t e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  std::string digits = s.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int dp = exp + 1;  // digits before the decimal point
  int nd = static_cast<int>(digits.size());
  out += sign;
  if (dp >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else {
    out += digits.substr(0, static_cast<std::size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(dp));
  }
}

void AppendValue(std::string& out, const Value& v, const MarshalOptions& o, bool indent,
                 std::string_view prefix, std::string_view ind, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out += prefix;
    for (int k = 0; k < d; ++k) out += ind;
  };
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Value::value_t::number_float:
      AppendDouble(out, v.get<double>());
      break;
    case Value::value_t::string:
      AppendString(out, v.get_ref<const std::string&>(), o);
      break;
    case Value::value_t::binary:
      out += "null";
      break;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        AppendValue(out, e, o, indent, prefix, ind, depth + 1);
      }
      if (indent && !v.empty()) newline(depth);
      out += ']';
      break;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        AppendString(out, it.key(), o);
        out += indent ? ": " : ":";
        AppendValue(out, it.value(), o, indent, prefix, ind, depth + 1);
      }
      if (indent && !v.empty()) newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string Marshal(const Value& v, MarshalOptions opts) {
  std::string out;
  AppendValue(out, v, opts, false, {}, {}, 0);
  return out;
}

void AppendMarshal(std::string& out, const Value& v, MarshalOptions opts) {
  AppendValue(out, v, opts, false, {}, {}, 0);
}

void AppendMarshalString(std::string& out, std::string_view s, MarshalOptions opts) { AppendString(out, s, opts); }

std::string MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent,
                          MarshalOptions opts) {
  std::string out;
  AppendValue(out, v, opts, true, prefix, indent, 0);
  return out;
}

namespace {
// Arrays and objects nest at most this deep in a text Parse accepts: copies,
// comparisons and writers of a value recurse once per level (with the
// sanitizers, a copy of 10,000 levels overflows a thread's 8 MiB), and no
// Kubernetes object or REST answer nests a tenth as deep. Deeper texts fail
// with "exceeded max depth".
constexpr int kMaxDepth = 1000;

// Whether arrays and objects nest deeper than limit (strings skipped). A
// text that is no JSON may count wrong; it fails to parse either way.
bool NestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}
}  // namespace

std::expected<Value, std::string> Parse(std::string_view text) {
  // The parser itself keeps its own stack, but every copy of the value it
  // returns recurses once per level.
  if (NestsDeeperThan(text, kMaxDepth)) return std::unexpected(std::string("exceeded max depth"));
  try {
    return Value::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool IsEmpty(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return true;
    case Value::value_t::boolean:
      return !v.get<bool>();
    case Value::value_t::number_integer:
      return v.get<std::int64_t>() == 0;
    case Value::value_t::number_unsigned:
      return v.get<std::uint64_t>() == 0;
    case Value::value_t::number_float:
      return v.get<double>() == 0;
    case Value::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return v.empty();
    case Value::value_t::binary:
      return v.get_binary().empty();
  }
  return false;
}

// --- Raw ---------------------------------------------------------------------

Raw::Raw() : v_(std::make_unique<Value>()) {}
Raw::Raw(const Value& v) : v_(std::make_unique<Value>(v)) {}
Raw::Raw(Value&& v) : v_(std::make_unique<Value>(std::move(v))) {}
Raw::Raw(const Raw& other) : v_(std::make_unique<Value>(*other.v_)) {}
Raw::Raw(Raw&& other) noexcept : v_(std::make_unique<Value>()) { v_.swap(other.v_); }
Raw& Raw::operator=(const Raw& other) {
  if (this != &other) *v_ = *other.v_;
  return *this;
}
Raw& Raw::operator=(Raw&& other) noexcept {
  v_.swap(other.v_);
  return *this;
}
Raw::~Raw() = default;
bool Raw::IsNull() const { return v_->is_null(); }
const Value& Raw::Get() const { return *v_; }
Value& Raw::Mutable() { return *v_; }
bool operator==(const Raw& a, const Raw& b) { return *a.v_ == *b.v_; }

Value Codec<Raw>::Encode(const Raw& v) { return v.Get(); }
std::expected<void, std::string> Codec<Raw>::Decode(const Value& j, Raw& out) {
  out = Raw(j);
  return {};
}

bool IsValidUTF8(std::string_view s) {
  unsigned cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8Len(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace ostrel::json
