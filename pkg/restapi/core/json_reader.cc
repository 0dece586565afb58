/*
 * Reads JSON text in one forward pass into typed values, and converts times to and from RFC 3339
 * text. Every read works on the same cursor: Peek classifies the next value by its first byte,
 * then a typed method consumes its token and stores the result, or records why it could not.
 * Errors live in two slots. A syntax error makes Ok() false and ends the walk, while a type error
 * is only noted, so the rest of the text is still checked. Callers read the top-level value first,
 * then call Finish, then look at the error.
 */
#include "pkg/restapi/core/json_reader.h"

#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdio>

#include "platform/gotext/gotext.h"

namespace ostrel::restapi::core {

namespace {

// Counts containers open at the same time, whether they are walked by a decoder or passed over by
// Skip. Level 10000 is still accepted; level 10001 is a syntax error.
constexpr int kMaxDepth = 10000;
constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A character as Go's JSON errors quote it.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // Quote returns the text inside double quotes; the first and last characters are cut off and
  // single quotes put in their place. The two quote characters are handled above because their
  // escaping differs between the two forms.
  std::string q = gotext::Quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// U+FFFD in UTF-8, written once for each byte of a string that does not decode.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// ---------------------------------------------------------------------------
// Tokens.

void Reader::SkipSpace() {
  while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
}

// Looks at one byte only and consumes nothing but whitespace, so calling it twice is harmless. The
// kind is a promise about the first byte, not the whole value: "nope" gives kNull here and fails
// later in Literal.
Reader::Kind Reader::Peek() {
  SkipSpace();
  if (pos_ >= s_.size()) return Kind::kEnd;
  switch (s_[pos_]) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    default: return s_[pos_] == '-' || IsDigit(s_[pos_]) ? Kind::kNumber : Kind::kInvalid;
  }
}

// Keeps the first error, since later ones are mostly consequences of it. pos_ must stand on the
// offending character, which the message quotes. At the end of the text looking_for is ignored,
// which is why callers that have already seen the end pass "".
void Reader::SyntaxError(std::string_view looking_for) {
  if (!syntax_.empty()) return;
  if (pos_ >= s_.size()) {
    syntax_ = kEndOfInput;
    return;
  }
  syntax_ = "invalid character " + QuoteChar(s_[pos_]) + " " + std::string(looking_for);
}

// Builds the message from the current path and leaves the cursor alone. With root "Job" and path
// "spec", "port", a string read as int32 gives "json: cannot unmarshal string into field
// Job.spec.port of type int32". Later type errors are dropped.
void Reader::RecordType(std::string_view value, std::string_view type) {
  if (!type_.empty()) return;
  type_ = "json: cannot unmarshal " + std::string(value) + " into ";
  if (path_.empty()) {
    type_ += "value";
  } else {
    type_ += "field " + std::string(root_);
    for (std::string_view k : path_) {
      type_ += '.';
      type_ += k;
    }
  }
  type_ += " of type " + std::string(type);
}

void Reader::TypeMismatch(std::string_view type) {
  switch (Peek()) {
    case Kind::kEnd:
    case Kind::kInvalid:
      SyntaxError("looking for beginning of value");
      return;
    case Kind::kString: RecordType("string", type); break;
    case Kind::kNumber: RecordType("number", type); break;
    case Kind::kBool: RecordType("bool", type); break;
    case Kind::kObject: RecordType("object", type); break;
    case Kind::kArray: RecordType("array", type); break;
    case Kind::kNull: break;
  }
  // The mismatched value must still be consumed, both to check its syntax and to leave the cursor
  // at the comma or bracket the enclosing walk expects. A null gets here without a type error.
  Skip();
}

bool Reader::Literal(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (pos_ >= s_.size()) {
      syntax_ = syntax_.empty() ? std::string(kEndOfInput) : syntax_;
      return false;
    }
    if (s_[pos_] != word[i]) {
      SyntaxError("in literal " + std::string(word) + " (expecting " + QuoteChar(word[i]) + ")");
      return false;
    }
    ++pos_;
  }
  return true;
}

// Consumes the opening bracket as well as counting it, so the caller must already have seen '{' or
// '['. Each successful call is paired with an Ascend once the container is done.
bool Reader::Descend() {
  if (++depth_ > kMaxDepth) {
    if (syntax_.empty()) syntax_ = "exceeded max depth";
    return false;
  }
  ++pos_;
  return true;
}

// At '"': the string's content, unescaped. Without escapes and invalid
// bytes the view points into the text; otherwise into scratch.
bool Reader::ReadStringToken(std::string& scratch, std::string_view& view) {
  // Steps over the opening quote, so start is the first byte of the content.
  std::size_t start = ++pos_;
  const std::size_t n = s_.size();
  // Fast path: plain ASCII up to the closing quote.
  while (pos_ < n) {
    auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      view = s_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
    ++pos_;
  }
  // The fast path met an escape, a control character or a non-ASCII byte. What it had passed is
  // copied, and the slow loop goes on from the same position, building the result in scratch.
  scratch.assign(s_.substr(start, pos_ - start));
  while (pos_ < n) {
    auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      view = scratch;
      return true;
    }
    // JSON does not allow raw control characters in strings; a newline, for instance, has to be
    // written as an escape.
    if (c < 0x20) {
      SyntaxError("in string literal");
      return false;
    }
    if (c >= 0x80) {
      std::size_t len = gotext::DecodeRune(s_, pos_).second;
      // A zero length is taken as an invalid byte: it is replaced and only that one byte is
      // skipped, so decoding picks up again at the next byte.
      if (len == 0) {
        scratch += kReplacement;
        ++pos_;
      } else {
        scratch.append(s_.substr(pos_, len));
        pos_ += len;
      }
      continue;
    }
    if (c != '\\') {
      scratch += static_cast<char>(c);
      ++pos_;
      continue;
    }
    // A backslash as the last byte leaves the loop and ends in the same error as a missing closing
    // quote.
    if (++pos_ >= n) break;
    char e = s_[pos_];
    switch (e) {
      case '"': scratch += '"'; break;
      case '\\': scratch += '\\'; break;
      case '/': scratch += '/'; break;
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'u': {
        // Reads four hex digits at a given offset without moving pos_, except on a bad digit,
        // where pos_ is set to it so that the error quotes the right character. Too little text
        // returns false with no error recorded, and the callers deal with that.
        auto hex4 = [&](std::size_t at, std::uint32_t& out) {
          if (at + 4 > n) return false;
          out = 0;
          for (std::size_t k = 0; k < 4; ++k) {
            int h = HexValue(s_[at + k]);
            if (h < 0) {
              pos_ = at + k;
              SyntaxError("in \\u hexadecimal character escape");
              return false;
            }
            out = out * 16 + static_cast<std::uint32_t>(h);
          }
          return true;
        };
        std::uint32_t cp = 0;
        if (!hex4(pos_ + 1, cp)) {
          if (syntax_.empty()) syntax_ = kEndOfInput;
          return false;
        }
        // Leaves pos_ on the last hex digit, not after it; the increment shared by all escapes at
        // the end of the loop takes the final step.
        pos_ += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          std::uint32_t lo = 0;
          // A high surrogate joins the low one that follows; alone it is U+FFFD.
          if (pos_ + 6 < n && s_[pos_ + 1] == '\\' && s_[pos_ + 2] == 'u' && hex4(pos_ + 3, lo) && lo >= 0xDC00 &&
              lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            pos_ += 6;
          } else {
            // hex4 may have recorded a bad digit in the second escape, which is a syntax error and
            // not a lone surrogate. Otherwise the second escape has not been consumed, and the
            // loop reads it again as a character of its own.
            if (!syntax_.empty()) return false;
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        gotext::AppendRune(scratch, cp);
        break;
      }
      default:
        SyntaxError("in string escape code");
        return false;
    }
    ++pos_;
  }
  if (syntax_.empty()) syntax_ = kEndOfInput;
  return false;
}

// Takes the longest prefix that fits the JSON number grammar, with pos_ on '-' or a digit at
// entry. What follows is left to the caller.
bool Reader::NumberToken(std::string_view& out) {
  const std::size_t start = pos_, n = s_.size();
  if (s_[pos_] == '-') ++pos_;
  if (pos_ >= n) {
    syntax_ = syntax_.empty() ? std::string(kEndOfInput) : syntax_;
    return false;
  }
  // A leading zero ends the integer part. In "012" the token is "0", and the '1' is then rejected
  // by whichever check expects a comma, a closing bracket or the end of the text.
  if (s_[pos_] == '0') {
    ++pos_;
  } else if (IsDigit(s_[pos_])) {
    while (pos_ < n && IsDigit(s_[pos_])) ++pos_;
  } else {
    SyntaxError("in numeric literal");
    return false;
  }
  if (pos_ < n && s_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n || !IsDigit(s_[pos_])) {
      SyntaxError("after decimal point in numeric literal");
      return false;
    }
    while (pos_ < n && IsDigit(s_[pos_])) ++pos_;
  }
  if (pos_ < n && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (pos_ >= n || !IsDigit(s_[pos_])) {
      SyntaxError("in exponent of numeric literal");
      return false;
    }
    while (pos_ < n && IsDigit(s_[pos_])) ++pos_;
  }
  out = s_.substr(start, pos_ - start);
  return true;
}

// Only plain integer notation counts: "1.0" and "1e3" are refused even though their values are
// whole. A number beyond 64 bits makes from_chars report an error, so this returns false too.
bool Reader::ParseInt64(std::string_view token, std::int64_t& out) {
  if (token.find_first_of(".eE") != std::string_view::npos) return false;
  auto r = std::from_chars(token.data(), token.data() + token.size(), out);
  return r.ec == std::errc() && r.ptr == token.data() + token.size();
}

// Any minus sign is refused, so "-0" does not pass as unsigned.
bool Reader::ParseUint64(std::string_view token, std::uint64_t& out) {
  if (token.find_first_of(".eE-") != std::string_view::npos) return false;
  auto r = std::from_chars(token.data(), token.data() + token.size(), out);
  return r.ec == std::errc() && r.ptr == token.data() + token.size();
}

bool Reader::ReadKey(std::string_view& key) {
  SkipSpace();
  if (pos_ >= s_.size() || s_[pos_] != '"') {
    SyntaxError("looking for beginning of object key string");
    return false;
  }
  // The key is unescaped into key_ and not scratch_, so reading a string value does not overwrite
  // it. A later key that needs unescaping does.
  if (!ReadStringToken(key_, key)) return false;
  SkipSpace();
  if (pos_ >= s_.size() || s_[pos_] != ':') {
    SyntaxError("after object key");
    return false;
  }
  ++pos_;
  return true;
}

// Called once per member, with pos_ after '{' or after the previous value. False means either that
// '}' was consumed or that an error was recorded; the caller tells them apart with Ok().
bool Reader::ObjectNext(bool& first, std::string_view& key) {
  SkipSpace();
  if (pos_ >= s_.size()) {
    SyntaxError("");
    return false;
  }
  if (s_[pos_] == '}') {
    ++pos_;
    return false;
  }
  if (first) {
    first = false;
  } else if (s_[pos_] == ',') {
    // Once a comma is consumed a key has to follow, so the '}' in {"a":1,} fails in ReadKey.
    ++pos_;
  } else {
    SyntaxError("after object key:value pair");
    return false;
  }
  return ReadKey(key);
}

bool Reader::ArrayNext(bool& first) {
  SkipSpace();
  if (pos_ >= s_.size()) {
    SyntaxError("");
    return false;
  }
  if (s_[pos_] == ']') {
    ++pos_;
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (s_[pos_] == ',') {
    ++pos_;
    // A ']' right after the comma is not caught here: in [1,] the element reader meets it and
    // reports that it was looking for the beginning of a value.
    return true;
  }
  SyntaxError("after array element");
  return false;
}

// ---------------------------------------------------------------------------
// Values.

bool Reader::Null() {
  if (Peek() != Kind::kNull) return false;
  return Literal("null");
}

bool Reader::Bool(bool& out) {
  switch (Peek()) {
    case Kind::kBool:
      if (s_[pos_] == 't') {
        if (!Literal("true")) return false;
        out = true;
      } else {
        if (!Literal("false")) return false;
        out = false;
      }
      return true;
    case Kind::kNull:
      // Null consumes the literal without recording a type error. The result is still false
      // because nothing was stored, so out keeps its previous value; the other typed reads treat
      // null the same way.
      Null();
      return false;
    default:
      TypeMismatch("bool");
      return false;
  }
}

bool Reader::String(std::string& out) {
  switch (Peek()) {
    case Kind::kString: {
      std::string_view v;
      if (!ReadStringToken(scratch_, v)) return false;
      // Copied because v may point into scratch_, which the next string read reuses.
      out.assign(v);
      return true;
    }
    case Kind::kNull:
      Null();
      return false;
    default:
      TypeMismatch("string");
      return false;
  }
}

bool Reader::Double(double& out) {
  switch (Peek()) {
    case Kind::kNumber: {
      std::string_view token;
      if (!NumberToken(token)) return false;
      double v = 0;
      auto r = std::from_chars(token.data(), token.data() + token.size(), v);
      if (r.ec != std::errc() || r.ptr != token.data() + token.size()) {
        // The token is valid JSON but has no usable double, as with 1e400. It is already consumed,
        // so the error is recorded without a Skip.
        RecordType("number " + std::string(token), "float64");
        return false;
      }
      out = v;
      return true;
    }
    case Kind::kNull:
      Null();
      return false;
    default:
      TypeMismatch("float64");
      return false;
  }
}

bool Reader::Time(core::Time& out) {
  switch (Peek()) {
    case Kind::kString: {
      std::string_view v;
      if (!ReadStringToken(scratch_, v)) return false;
      auto t = core::Time::Parse(v);
      if (!t) {
        // Tested here as well as in RecordType, since otherwise the parse detail would be appended
        // to an earlier, unrelated type error.
        if (type_.empty()) {
          RecordType("string", "time");
          type_ += ": " + t.error();
        }
        return false;
      }
      out = *t;
      return true;
    }
    case Kind::kNull:
      Null();
      return false;
    default:
      TypeMismatch("time");
      return false;
  }
}

bool Reader::RawValue(std::string_view& out) {
  SkipSpace();
  // Leading whitespace is dropped before start is taken, and Skip stops right after the value, so
  // the view covers exactly the value. It points into the input text and lives only as long as
  // that does.
  std::size_t start = pos_;
  Skip();
  if (!Ok()) return false;
  out = s_.substr(start, pos_ - start);
  return true;
}

// Uses its own stack instead of recursion, so deep nesting does not use up the call stack. The
// outer loop reads one scalar or opens one container; the inner loop then handles commas and
// closes containers. For [{"a":1}] the stack grows to ']' '}', the 1 is read, and the inner loop
// pops both before returning.
void Reader::Skip() {
  std::vector<char> stack;  // the closing characters of the open containers
  std::string_view tmp;
  const std::size_t n = s_.size();
  for (;;) {
    // One value.
    SkipSpace();
    if (pos_ >= n) {
      SyntaxError("");
      return;
    }
    char c = s_[pos_];
    if (c == '{' || c == '[') {
      if (!Descend()) return;
      char close = c == '{' ? '}' : ']';
      SkipSpace();
      // Empty containers are finished here, because a closing bracket is not accepted where a
      // value is due.
      if (pos_ < n && s_[pos_] == close) {
        ++pos_;
        Ascend();
      } else {
        stack.push_back(close);
        // In an object the key and colon are read now, so that the outer loop always starts at a
        // value.
        if (close == '}' && !ReadKey(tmp)) return;
        continue;
      }
    } else if (c == '"') {
      if (!ReadStringToken(scratch_, tmp)) return;
    } else if (c == '-' || IsDigit(c)) {
      if (!NumberToken(tmp)) return;
    } else if (c == 't') {
      if (!Literal("true")) return;
    } else if (c == 'f') {
      if (!Literal("false")) return;
    } else if (c == 'n') {
      if (!Literal("null")) return;
    } else {
      SyntaxError("looking for beginning of value");
      return;
    }
    // The value ended: close the containers it completes.
    for (;;) {
      if (stack.empty()) return;
      SkipSpace();
      if (pos_ >= n) {
        SyntaxError("");
        return;
      }
      char d = s_[pos_];
      if (d == ',') {
        ++pos_;
        if (stack.back() == '}' && !ReadKey(tmp)) return;
        break;
      }
      if (d == stack.back()) {
        ++pos_;
        // The closed container is itself a finished value, so the inner loop goes round again to
        // see what follows it in its parent.
        stack.pop_back();
        Ascend();
        continue;
      }
      SyntaxError(stack.back() == '}' ? "after object key:value pair" : "after array element");
      return;
    }
  }
}

void Reader::Finish() {
  // After a syntax error the cursor is somewhere inside a value, and what remains says nothing
  // about trailing text.
  if (!Ok()) return;
  SkipSpace();
  if (pos_ < s_.size()) SyntaxError("after top-level value");
}

// Two passes make an exact match win over an earlier one that differs only in case: with keys
// "ID", "id", the key "id" gives 1, not 0.
int FieldIndex(std::string_view key, std::span<const std::string_view> keys) {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return static_cast<int>(i);
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (gotext::EqualFold(keys[i], key)) return static_cast<int>(i);
  return -1;
}

nlohmann::ordered_json Codec<float>::Encode(float v) {
  // The double nearest to the float's shortest decimal text, so that 0.1f
  // is written as 0.1 and not as 0.10000000149011612.
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  double d = v;
  std::from_chars(buf, end, d);
  return d;
}

void Codec<float>::Decode(Reader& r, float& out) {
  double d = 0;
  if (!r.Double(d)) return;
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    r.RecordType("number " + std::to_string(d), "float32");
    return;
  }
  out = static_cast<float>(d);
}

void Codec<json::Raw>::Decode(Reader& r, json::Raw& out) {
  std::string_view text;
  // On failure the syntax error is already recorded and out stays as it was. A null is not special
  // here; it is parsed like any other value.
  if (!r.RawValue(text)) return;
  auto v = json::Parse(text);
  if (!v) {
    r.RecordType("value (" + v.error() + ")", "json");  // checked text: only invalid UTF-8 gets here
    return;
  }
  out = json::Raw(std::move(*v));
}

// ---------------------------------------------------------------------------
// Times.

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Reads exactly n digits at a fixed position, with no sign or spaces allowed. The bounds are
// checked first, so callers may ask beyond the end of the text.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!IsDigit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::string TwoDigits(int v) {
  char buf[3] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10), 0};
  return buf;
}

std::string FormatTime(const Time& t, bool fraction) {
  // Shifting by the offset first lets the UTC calendar arithmetic below yield the local date and
  // time.
  std::int64_t local = t.Unix + t.OffsetSeconds;
  // Rounds down, where plain division would round toward zero. For local = -1 the day is -86400 /
  // 86400 = -1 and the second of the day is 86399, giving 1969-12-31T23:59:59.
  std::int64_t day = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  std::int64_t sod = local - day * 86400;
  year_month_day ymd{sys_days{days{day}}};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(sod / 3600),
                static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  std::string out = buf;
  // Nanos of 500000000 prints as ".500000000" and is trimmed to ".5". The test for zero keeps a
  // non-zero digit in the text, so trimming stops before the point.
  if (fraction && t.Nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.Nanos);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (t.OffsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = t.OffsetSeconds < 0 ? -t.OffsetSeconds : t.OffsetSeconds;
    out += t.OffsetSeconds < 0 ? '-' : '+';
    out += TwoDigits(off / 3600) + ":" + TwoDigits(off / 60 % 60);
  }
  return out;
}

}  // namespace

std::string Time::Format() const { return FormatTime(*this, true); }
std::string Time::FormatSeconds() const { return FormatTime(*this, false); }

std::expected<Time, std::string> Time::Parse(std::string_view s) {
  auto bad = [&](std::string_view why) -> std::expected<Time, std::string> {
    return std::unexpected("parsing time " + gotext::Quote(s) + " as RFC 3339: " + std::string(why));
  };
  int year, month, day, hour, minute, second;
  // The order matters: the length test comes before any direct index. Twenty characters are the 19
  // of date and time plus at least one for the zone, which also makes s[19] readable below.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second))
    return bad("not of the form 2006-01-02T15:04:05Z07:00");
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Rejects impossible dates such as month 13 or 30 February before they are converted to a day
  // count.
  if (!ymd.ok()) return bad("day out of range");
  if (hour > 23 || minute > 59 || second > 59) return bad("time of day out of range");
  std::size_t i = 19;
  std::int32_t nanos = 0;
  if (s[i] == '.' || s[i] == ',') {
    std::size_t start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    std::size_t digits = i - start;
    if (digits == 0 || digits > 9) return bad("fraction of a second must have one to nine digits");
    // Always runs nine steps, padding missing digits with zeros: ".25" becomes 250000000. Nine
    // digits at most keep the value within 32 bits.
    for (std::size_t k = start; k < start + 9; ++k) nanos = nanos * 10 + (k < i ? s[k] - '0' : 0);
  }
  std::int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om))
      return bad("bad zone offset");
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    // Sign, two digits, colon and two digits make six characters; the checks above have made sure
    // that they are all there.
    i += 6;
  } else {
    return bad("missing zone");
  }
  if (i != s.size()) return bad("extra text after the time");
  std::int64_t d = sys_days{ymd}.time_since_epoch().count();
  Time t;
  // The text gives local time, so the offset is subtracted: 1970-01-01T01:00:00+01:00 is 3600 -
  // 3600 = 0. The offset is stored as well, so that formatting can restore the local form.
  t.Unix = d * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.Nanos = nanos;
  t.OffsetSeconds = offset;
  return t;
}

}  // namespace ostrel::restapi::core
