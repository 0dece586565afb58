/*
 * Hashes a JSON document by streaming a textual dump of it into a 32-bit FNV-1a state, without
 * holding the dump in memory. Dump walks the value recursively and sends keys and strings through
 * WriteText and numbers through WriteNumber. ComputePodTemplateHash then mixes in the collision
 * count and turns the decimal sum into letters and digits. Every byte written counts, even
 * indentation, so a change to the dump's format makes unchanged templates look changed.
 */
#include "pkg/util/pod_template_hash.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "platform/json/json.h"

namespace ostrel::util {
namespace {

constexpr std::string_view kAlphabet = "bcdfghjklmnpqrstvwxz2456789";

void WriteIndent(Fnv32a& h, int depth) {
  for (int i = 0; i < depth; ++i) h.Write(" ");
}

// Text is written with its length first so that no content can imitate the
// dump's own punctuation.
void WriteText(Fnv32a& h, std::string_view s) {
  // The text app is written as 3:app, for instance.
  h.Write(std::to_string(s.size()));
  h.Write(":");
  h.Write(s);
}

void WriteNumber(Fnv32a& h, const json::Value& v) {
  // Large enough for each form below: a 64-bit integer takes at most 20 characters and the
  // shortest form of a double at most 24.
  char buf[64];
  std::to_chars_result r{};
  if (v.is_number_unsigned()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
  } else {
    double d = v.get<double>();
    // 2 and 2.0 are the same number to a typed object.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      // The bound of 9.2e18 lies just below the largest 64-bit integer, so the cast cannot
      // overflow. 30.0 takes this branch and gives number(30), the same as the integer 30; 0.5 and
      // 1e19 take the other one.
      r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
    } else {
      r = std::to_chars(buf, buf + sizeof buf, d);
    }
  }
  h.Write("number(");
  h.Write(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  h.Write(")");
}

void Dump(Fnv32a& h, const json::Value& v, int depth) {
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      // Reached for a null at the top or inside a list, where it holds a position; null members of
      // objects are dropped before they get here.
      h.Write("null");
      return;
    case json::Value::value_t::boolean:
      h.Write(v.get<bool>() ? "bool(true)" : "bool(false)");
      return;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      WriteNumber(h, v);
      return;
    case json::Value::value_t::string:
      h.Write("string(");
      WriteText(h, v.get_ref<const std::string&>());
      h.Write(")");
      return;
    case json::Value::value_t::binary:
      h.Write("binary(");
      WriteText(h, std::string_view(reinterpret_cast<const char*>(v.get_binary().data()),
                                    v.get_binary().size()));
      h.Write(")");
      return;
    case json::Value::value_t::array:
      h.Write("list[\n");
      for (const auto& e : v) {
        WriteIndent(h, depth + 1);
        Dump(h, e, depth + 1);
        h.Write(",\n");
      }
      WriteIndent(h, depth);
      h.Write("]");
      return;
    case json::Value::value_t::object: {
      // Holds views of the keys and pointers to the values instead of copies, which stay valid
      // because v is not changed during the walk.
      std::vector<std::pair<std::string_view, const json::Value*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it)
        if (!it.value().is_null()) members.emplace_back(it.key(), &it.value());
      // The document keeps its members in insertion order, so without the sort two equal templates
      // written in different orders would hash differently.
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      h.Write("object{\n");
      for (const auto& [k, e] : members) {
        WriteIndent(h, depth + 1);
        WriteText(h, k);
        h.Write(": ");
        Dump(h, *e, depth + 1);
        h.Write(",\n");
      }
      WriteIndent(h, depth);
      h.Write("}");
      return;
    }
  }
}

}  // namespace

void DeepHashObject(Fnv32a& hasher, const json::Value& value) {
  hasher.Reset();
  Dump(hasher, value, 0);
}

std::string ComputePodTemplateHash(const json::Value& podTemplate,
                                   std::optional<std::int32_t> collisionCount) {
  Fnv32a h;
  DeepHashObject(h, podTemplate);
  // A missing count writes nothing, whereas a count of 0 still writes eight zero bytes; the two
  // are different inputs to the hash.
  if (collisionCount) {
    auto c = static_cast<std::uint32_t>(*collisionCount);
    // The count goes in as eight bytes, lowest first, on any host: 1 becomes 01 followed by seven
    // zero bytes.
    char bytes[8] = {static_cast<char>(c & 0xff), static_cast<char>((c >> 8) & 0xff),
                     static_cast<char>((c >> 16) & 0xff), static_cast<char>((c >> 24) & 0xff),
                     0, 0, 0, 0};
    h.Write(std::string_view(bytes, sizeof bytes));
  }
  std::string out = std::to_string(h.Sum32());
  // Maps each decimal digit through its character code: '0' is 48, and 48 % 27 = 21 picks '4'; '6'
  // is 54, and 54 % 27 = 0 picks 'b'. The ten digits land on ten different characters, so no two
  // sums share a text.
  for (char& ch : out) ch = kAlphabet[static_cast<unsigned char>(ch) % kAlphabet.size()];
  return out;
}

}  // namespace ostrel::util
