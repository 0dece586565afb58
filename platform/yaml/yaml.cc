/*
 * Reads one YAML document and builds the JSON value for it. ToJSON first counts the documents with
 * an event-only pass, which also catches text the parser would loop on, and then loads the text
 * and hands the tree to a Converter. The Converter walks it recursively: Scalar picks a type from
 * tag and text, Resolve interprets plain text, KeyText turns keys into strings and Number settles
 * integer against float. Depth and a running byte count are checked during the walk. Failures are
 * thrown from any level and become the error text in ToJSON.
 */
#include "platform/yaml/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/base64/base64.h"

namespace ostrel::yaml {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Not derived from std::exception, so ToJSON needs its own catch clause for it.
struct Failure {
  std::string text;
};

[[noreturn]] void Fail(std::string text) { throw Failure{"yaml: " + std::move(text)}; }

// ---- scalars, resolved as YAML 1.1 (go-yaml v2) resolves them

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// strconv.ParseInt / ParseUint with base 0: an optional sign (signed only),
// then "0x", "0o", "0b" or a leading "0" (octal), or decimal digits.
template <class T>
std::optional<T> ParseGoInt(std::string_view s) {
  bool neg = false;
  if constexpr (std::is_signed_v<T>) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers a letter and leaves a digit as it is, so "0X1F" and "0x1F" read
    // alike, while "0777" falls through to the last branch and drops just its leading zero.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // A bare prefix such as "0x" or a lone sign leaves nothing to read and is no number.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // Parsing into an unsigned type makes from_chars reject a second sign, as in "0x-5" or "--5".
  // The pointer check rejects trailing characters, so "08" fails here as octal.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if constexpr (std::is_signed_v<T>) {
    // The negative range reaches one further than the positive: 9223372036854775808 is accepted
    // after a minus sign and refused without one. Negating in unsigned arithmetic avoids signed
    // overflow for that lowest value.
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0);
    if (v > limit) return std::nullopt;
    return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  } else {
    return v;
  }
}

std::optional<double> ParseFloat(std::string_view s) {
  // from_chars accepts a leading minus but not a plus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;  // out of range: stays text
  return d;
}

// Returns the index after the run of digits that starts at i. A result equal to i means there was
// none, which is how the callers detect a missing part.
std::size_t Digits(std::string_view s, std::size_t i) {
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$ (with allowLeadingSign),
// or ^\.[0-9]+([eE][-+]?[0-9]+)?$ without a sign or integer part.
bool YamlStyleFloat(std::string_view s, bool allowSignAndInteger = true) {
  std::size_t i = 0;
  if (allowSignAndInteger && i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    std::size_t j = Digits(s, i + 1);
    // A point with no digit after it is not a number here, whereas "5." passes in the branch below
    // because its integer part is enough.
    if (j == i + 1) return false;
    i = j;
  } else {
    if (!allowSignAndInteger) return false;
    std::size_t j = Digits(s, i);
    if (j == i) return false;
    i = j;
    if (i < s.size() && s[i] == '.') i = Digits(s, i + 1);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t j = Digits(s, i);
    if (j == i) return false;
    i = j;
  }
  // Text left over after the number, as in "1.5x", makes it a string.
  return i == s.size();
}

enum class Kind { Str, Null, Bool, Int, Float };

// The kind is kept beside the value because the JSON value alone loses it: Scalar compares it with
// an explicit tag and KeyText chooses the key's text by it.
struct Resolved {
  Kind kind = Kind::Str;
  json::Value value;
};

// The table is built on the first call and shared afterwards. Lookups are exact, so "tRuE" is not
// found and stays a string.
const std::map<std::string_view, Resolved>& Words() {
  static const std::map<std::string_view, Resolved> words = [] {
    std::map<std::string_view, Resolved> m;
    for (const char* w : {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})
      m[w] = {Kind::Bool, true};
    for (const char* w : {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})
      m[w] = {Kind::Bool, false};
    for (const char* w : {"", "~", "null", "Null", "NULL"}) m[w] = {Kind::Null, nullptr};
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (const char* w : {".nan", ".NaN", ".NAN"}) m[w] = {Kind::Float, nan};
    for (const char* w : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) m[w] = {Kind::Float, inf};
    for (const char* w : {"-.inf", "-.Inf", "-.INF"}) m[w] = {Kind::Float, -inf};
    return m;
  }();
  return words;
}

// A plain scalar's value.
Resolved Resolve(const std::string& in) {
  // The first character decides which readings are tried. 'N' remains for empty text, which the
  // word table then maps to null.
  char hint = 'N';
  if (!in.empty()) {
    char c = in[0];
    if (c == '+' || c == '-') hint = 'S';
    else if (IsDigit(c)) hint = 'D';
    else if (std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos) hint = 'M';
    else if (c == '.') hint = '.';
    else hint = 0;
  }
  // No word or number starts with such a character, so the table lookup is skipped.
  if (hint == 0) return {Kind::Str, in};
  if (auto it = Words().find(in); it != Words().end()) return it->second;
  if (hint == '.') {
    // After a leading point a float is the one reading left; ".5" passes and "." remains text.
    if (YamlStyleFloat(in, false))
      if (auto f = ParseFloat(in)) return {Kind::Float, *f};
  } else if (hint == 'D' || hint == 'S') {
    // Underscores may separate digits, so "1_000" is 1000. If no number results, the untouched
    // input is returned at the end.
    std::string plain;
    for (char c : in)
      if (c != '_') plain += c;
    // The order matters: signed first, then unsigned for values above the int64 range, then float.
    // "08" fails both integer readings and becomes the float 8, and 18446744073709551616 is too
    // large for either and also becomes a float.
    if (auto i = ParseGoInt<std::int64_t>(plain)) return {Kind::Int, *i};
    if (auto u = ParseGoInt<std::uint64_t>(plain)) return {Kind::Int, *u};
    if (YamlStyleFloat(plain))
      if (auto f = ParseFloat(plain)) return {Kind::Float, *f};
  }
  return {Kind::Str, in};
}

// Used for error texts; a tag without the standard prefix is shown as it is.
std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kTagPrefix)) return "!!" + std::string(tag.substr(kTagPrefix.size()));
  return std::string(tag);
}

std::string KindTag(Kind k) {
  switch (k) {
    case Kind::Str: return "!!str";
    case Kind::Null: return "!!null";
    case Kind::Bool: return "!!bool";
    case Kind::Int: return "!!int";
    case Kind::Float: return "!!float";
  }
  return "!!str";
}

// A scalar node: quoted and block scalars are text, plain ones are resolved,
// explicit standard tags must fit.
Resolved Scalar(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  if (n.IsNull()) {
    // A null node with some other tag continues with empty text, so a string tag on it gives ""
    // and not null.
    if (tag.empty() || tag == "?" || tag == std::string(kTagPrefix) + "null") return {Kind::Null, nullptr};
  }
  const std::string text = n.IsNull() ? std::string() : n.Scalar();
  if (tag == "?") return Resolve(text);
  // "!" marks quoted and block scalars. Application tags end here too, and their text is kept
  // without being interpreted.
  if (tag == "!" || !tag.starts_with(kTagPrefix)) return {Kind::Str, text};
  std::string_view want = std::string_view(tag).substr(kTagPrefix.size());
  if (want == "str" || want == "timestamp") return {Kind::Str, text};
  if (want == "binary") {
    auto bytes = base64::Decode(text);
    if (!bytes) Fail("!!binary value contains invalid base64 data");
    return {Kind::Str, *bytes};
  }
  // The text is read as if untagged, and the tag is then compared with what came out.
  Resolved r = Resolve(text);
  Kind wantKind = want == "int" ? Kind::Int
                  : want == "float" ? Kind::Float
                  : want == "bool" ? Kind::Bool
                  : want == "null" ? Kind::Null
                                   : Kind::Str;
  // Standard tags other than these four leave the text as a string.
  if (want != "int" && want != "float" && want != "bool" && want != "null") return {Kind::Str, text};
  if (r.kind == wantKind) return r;
  // The one conversion allowed between kinds: "!!float 3" is accepted, while "!!int 1.5" fails.
  // The unsigned case is read separately so that values above the int64 range keep their size.
  if (wantKind == Kind::Float && r.kind == Kind::Int) {
    r.kind = Kind::Float;
    r.value = r.value.is_number_unsigned() ? static_cast<double>(r.value.get<std::uint64_t>())
                                           : static_cast<double>(r.value.get<std::int64_t>());
    return r;
  }
  Fail("cannot decode " + KindTag(r.kind) + " `" + text + "` as a " + ShortTag(tag));
}

// strconv.FormatFloat(f, 'g', -1, 32), as map keys that are numbers are
// written.
std::string FormatFloat32(double d) {
  // Narrowing comes first, so the shortest digits are those that identify the float32: a key of
  // 0.1 is written "0.1".
  float f = static_cast<float>(d);
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // [-]d[.ddd]e±XX
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exp = std::stoi(sci.substr(e + 1));
  if (f == 0) return neg ? "-0" : "0";
  std::string out;
  // Plain notation covers exponents -4 to 5. Thus 1e3 becomes "1000", while 1e6 becomes "1e+06".
  if (exp < -4 || exp >= 6) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    std::string ex = std::to_string(std::abs(exp));
    if (ex.size() < 2) ex = "0" + ex;
    out += (exp < 0 ? "e-" : "e+") + ex;
  } else if (exp < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    std::size_t intDigits = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= intDigits) {
      out = digits + std::string(intDigits - digits.size(), '0');
    } else {
      out = digits.substr(0, intDigits) + "." + digits.substr(intDigits);
    }
  }
  return (neg ? "-" : "") + out;
}

// Numbers as Kubernetes clients decode JSON: an integral value within int64
// is an integer (1.0 is 1, -0.0 is 0), any other number a float.
json::Value Number(json::Value v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Above the int64 maximum the value turns into a double and may lose low digits.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
    return static_cast<double>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The upper bound is exclusive because 2^63 does not fit in int64 and the cast would be
    // undefined. A value that Marshal writes with a point or an exponent stays a float.
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
        json::Marshal(json::Value(d)).find_first_of(".e") == std::string::npos)
      return static_cast<std::int64_t>(d);
  }
  return v;
}

// ---- the tree

class Converter {
 public:
  explicit Converter(const Options& o) : opts_(o) {}

  json::Value Convert(const YAML::Node& n, int depth) {
    // This also ends the walk through an alias to a node that contains it, which would otherwise
    // recurse without end.
    if (depth > opts_.maxDepth) Fail("the document nests deeper than " + std::to_string(opts_.maxDepth) + " levels");
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
      case YAML::NodeType::Scalar: {
        Resolved r = Scalar(n);
        // JSON has no text for NaN or infinity, so they are refused as values. As keys they pass,
        // because KeyText writes them as strings.
        if (r.kind == Kind::Float && !std::isfinite(r.value.get<double>()))
          Fail("json: unsupported value: " + std::string(std::isnan(r.value.get<double>()) ? "NaN"
                                                        : r.value.get<double>() > 0 ? "+Inf"
                                                                                    : "-Inf"));
        // The count is an estimate: a string costs its length plus two quotes, with escapes not
        // included, and any other scalar a flat 8.
        Count(r.value.is_string() ? r.value.get_ref<const std::string&>().size() + 2 : 8);
        return Number(std::move(r.value));
      }
      case YAML::NodeType::Sequence: {
        json::Value out = json::Value::array();
        Count(2);
        for (const auto& child : n) {
          // Counting happens per visit, so a node reached through several aliases is charged each
          // time.
          Count(1);
          out.push_back(Convert(child, depth + 1));
        }
        return out;
      }
      case YAML::NodeType::Map: {
        // Members are collected in a separate map so that merge keys and repeated keys can
        // overwrite entries before the object is built.
        std::map<std::string, json::Value> fields;
        Mapping(n, fields, depth);
        json::Value out = json::Value::object();
        Count(2);
        for (auto& [k, v] : fields) out[k] = std::move(v);
        return out;
      }
    }
    return nullptr;
  }

 private:
  // Members in document order, later keys replacing earlier ones; a merge
  // key ("<<") sets the keys of the mapping (or mappings, the first winning)
  // it names at its place.
  void Mapping(const YAML::Node& n, std::map<std::string, json::Value>& fields, int depth) {
    for (const auto& kv : n) {
      const YAML::Node& key = kv.first;
      // Just the plain form merges; a quoted "<<" has another tag and is an ordinary key.
      if (key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<") {
        Merge(kv.second, fields, depth);
        continue;
      }
      std::string name = KeyText(key);
      // The 4 allows for the quotes, colon and comma. A member that is replaced later has still
      // been charged.
      Count(name.size() + 4);
      fields[name] = Convert(kv.second, depth + 1);
    }
  }

  void Merge(const YAML::Node& v, std::map<std::string, json::Value>& fields, int depth) {
    // Merged mappings are entered without passing through Convert, so a mapping that merges itself
    // has to be stopped here.
    if (depth > opts_.maxDepth) Fail("the document nests deeper than " + std::to_string(opts_.maxDepth) + " levels");
    if (v.IsMap()) {
      Mapping(v, fields, depth + 1);
      return;
    }
    if (v.IsSequence()) {
      std::vector<YAML::Node> maps(v.begin(), v.end());
      // Later writes win in fields, so going backwards lets the first mapping win. For [{b: 3},
      // {b: 2}] the 2 is written first and then replaced by 3.
      for (auto it = maps.rbegin(); it != maps.rend(); ++it) {
        if (!it->IsMap()) Fail("map merge requires map or sequence of maps as the value");
        Mapping(*it, fields, depth + 1);
      }
      return;
    }
    Fail("map merge requires map or sequence of maps as the value");
  }

  std::string KeyText(const YAML::Node& key) {
    // Null keys are let through so that the switch below can report them with their own text.
    if (!key.IsScalar() && !key.IsNull()) Fail("invalid map key: a key must be a scalar");
    // Keys are resolved like values, so different spellings can meet: yes and "true" both become
    // the key "true", and the later one replaces the earlier.
    Resolved r = Scalar(key);
    switch (r.kind) {
      case Kind::Str: return r.value.get<std::string>();
      case Kind::Bool: return r.value.get<bool>() ? "true" : "false";
      case Kind::Int:
        // An unsigned value here is above the int64 range, since smaller integers were read as
        // signed.
        if (r.value.is_number_unsigned()) Fail("unsupported map key of type: uint64, key: " + r.value.dump());
        return std::to_string(r.value.get<std::int64_t>());
      case Kind::Float: return FormatFloat32(r.value.get<double>());
      case Kind::Null: Fail("unsupported map key of type: <nil>");
    }
    return {};
  }

  void Count(std::size_t n) {
    bytes_ += n;
    if (bytes_ > opts_.maxJSONBytes)
      Fail("the document expands to more than " + std::to_string(opts_.maxJSONBytes) + " bytes of JSON");
  }

  // A reference, so the Options must outlive the Converter.
  const Options& opts_;
  std::size_t bytes_ = 0;
};

// Counts the documents of a text. The parser hands out empty documents
// without end, all at the same place, when a node should begin with a ","
// (YAML::LoadAll never returns on such a text): a document that starts where
// the one before it started ends the count as that place's error.
class DocumentCounter final : public YAML::EventHandler {
 public:
  // The number of documents, or the error.
  static std::expected<int, std::string> Count(const std::string& text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    DocumentCounter c;
    while (parser.HandleNextDocument(c)) {
      // Checked after each document, because the parser would go on returning true. Marks count
      // lines from zero, hence the + 1.
      if (c.stuck_) return std::unexpected("yaml: line " + std::to_string(c.last_.line + 1) +
                                           ": did not find expected node content");
    }
    return c.docs_;
  }

  void OnDocumentStart(const YAML::Mark& mark) override {
    // The docs_ test is needed for the first document: last_ does not yet hold a real position
    // then, and a start at 0 could match it.
    stuck_ = docs_ > 0 && mark.pos == last_.pos;
    last_ = mark;
    ++docs_;
  }
  // The remaining handlers are empty because the interface demands them and counting needs only
  // the starts.
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  int docs_ = 0;
  YAML::Mark last_;
  bool stuck_ = false;
};

}  // namespace

std::expected<json::Value, std::string> ToJSON(std::string_view text, const Options& opts) {
  try {
    std::string owned(text);
    // This must come before YAML::Load, which reads just the first document and would silently
    // ignore the others.
    auto docs = DocumentCounter::Count(owned);
    if (!docs) return std::unexpected(docs.error());
    if (*docs > 1) return std::unexpected("yaml: the text holds " + std::to_string(*docs) + " documents; one is expected");
    if (*docs == 0) return json::Value(nullptr);
    Converter c(opts);
    return c.Convert(YAML::Load(owned), 0);
  } catch (const Failure& f) {
    return std::unexpected(f.text);
  } catch (const YAML::Exception& e) {
    // msg is the bare message; what() would add the library's own prefix and position. This clause
    // has to precede the std::exception one, which would catch the same type.
    std::string msg = e.msg;
    if (!e.mark.is_null()) return std::unexpected("yaml: line " + std::to_string(e.mark.line + 1) + ": " + msg);
    return std::unexpected("yaml: " + msg);
  } catch (const std::exception& e) {
    return std::unexpected("yaml: " + std::string(e.what()));
  }
}

}  // namespace ostrel::yaml
