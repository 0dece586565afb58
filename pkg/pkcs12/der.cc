/*
 * Parses and builds DER values held as byte spans. Reading rests on Next, which decodes one header
 * and returns a Value whose content and raw point into the input, so that buffer must outlive the
 * Value and any Reader made from it. Sequence and Set open a constructed Value as a Reader, which
 * hands out its elements in order, while Integer, ObjectIdentifier and OctetString check the type
 * before giving the content. Writing runs from the inside out: the helpers take encoded members or
 * content octets and leave the header to Encode.
 */
#include "pkg/pkcs12/der.h"

#include <algorithm>
#include <cstdlib>

namespace ostrel::pkcs12::der {
namespace {

std::unexpected<std::string> Syntax(std::string_view what) {
  return std::unexpected("asn1: syntax error: " + std::string(what));
}
std::unexpected<std::string> Structure(std::string_view what) {
  return std::unexpected("asn1: structure error: " + std::string(what));
}

// Below 128 the length is a single octet. From 128 on, a count octet with its top bit set comes
// first, then the length in big-endian order: 300 becomes 82 01 2c.
void AppendLength(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  std::uint8_t buf[8];
  int k = 0;
  // Collects the octets lowest first; the loop below pops them in reverse.
  for (std::size_t v = n; v > 0; v >>= 8) buf[k++] = static_cast<std::uint8_t>(v & 0xff);
  out.push_back(static_cast<std::uint8_t>(0x80 | k));
  while (k > 0) out.push_back(buf[--k]);
}

// X.690 11.6: compared as octet strings, the shorter padded with zeros.
bool DerLess(const Bytes& a, const Bytes& b) {
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y;
  }
  // Equal encodings must give false, or std::sort would not have a strict ordering.
  return false;
}

}  // namespace

// `in` is reassigned only once the whole value has been checked, so after an error it still stands
// at the same element.
Result<Value> Next(View& in) {
  if (in.empty()) return Syntax("sequence truncated");
  Value v;
  std::size_t pos = 0;
  std::uint8_t id = in[pos++];
  // An identifier of a0 splits into class 2 (context), constructed, tag 0.
  v.cls = static_cast<Class>(id >> 6);
  v.constructed = (id & 0x20) != 0;
  v.tag = id & 0x1f;
  // All five tag bits set means the number follows in base 128, seven bits an octet, with the top
  // bit marking that more follow.
  if (v.tag == 0x1f) {
    std::uint32_t tag = 0;
    for (int i = 0;; ++i) {
      if (pos >= in.size()) return Syntax("data truncated");
      std::uint8_t b = in[pos++];
      if (i == 0 && b == 0x80) return Structure("non-minimal tag");
      // Four groups give 28 bits at most, so the shift below cannot overflow the 32-bit tag.
      if (i >= 4) return Structure("base 128 integer too large");
      tag = (tag << 7) | (b & 0x7f);
      if (!(b & 0x80)) break;
    }
    if (tag < 0x1f) return Structure("non-minimal tag");
    v.tag = tag;
  }
  if (pos >= in.size()) return Syntax("data truncated");
  std::size_t len = in[pos++];
  if (len == 0x80) return Syntax("indefinite length found (not DER)");
  if (len & 0x80) {
    // n is 1 to 4 after the next check, as 0x80 has already been refused; in[pos] therefore exists
    // once the size check passes.
    std::size_t n = len & 0x7f;
    if (n > 4) return Structure("length too large");
    if (pos + n > in.size()) return Syntax("data truncated");
    if (in[pos] == 0) return Structure("superfluous leading zeros in length");
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[pos++];
    if (len < 0x80) return Structure("non-minimal length");
  }
  // pos never exceeds in.size() here, so the subtraction cannot wrap, whatever length the input
  // claims.
  if (len > in.size() - pos) return Syntax("data truncated");
  v.content = in.subspan(pos, len);
  v.raw = in.first(pos + len);
  in = in.subspan(pos + len);
  return v;
}

Result<Value> One(View in) {
  auto v = Next(in);
  if (!v) return v;
  if (!in.empty()) return Syntax("trailing data");
  return v;
}

// Parses on a copy of rest_ and commits it only on a match, so a mismatch leaves the element for
// the next call.
Result<Value> Reader::Expect(std::uint32_t universalTag, bool constructed) {
  if (rest_.empty()) return Syntax("sequence truncated");
  View peek = rest_;
  auto v = Next(peek);
  if (!v) return v;
  if (!v->Is(kUniversal, constructed, universalTag)) return Structure("tags don't match");
  rest_ = peek;
  return v;
}

// Another class or tag counts as absent and leaves the element in place. The right tag in the
// wrong form (primitive or constructed) is an error, unlike in OptionalUniversal, where it also
// counts as absent.
Result<std::optional<Value>> Reader::OptionalContext(std::uint32_t tag, bool constructed) {
  if (rest_.empty()) return std::optional<Value>();
  View peek = rest_;
  auto v = Next(peek);
  if (!v) return std::unexpected(v.error());
  if (v->cls != kContext || v->tag != tag) return std::optional<Value>();
  if (v->constructed != constructed) return Structure("tags don't match");
  rest_ = peek;
  return std::optional<Value>(*v);
}

Result<std::optional<Value>> Reader::OptionalUniversal(std::uint32_t tag, bool constructed) {
  if (rest_.empty()) return std::optional<Value>();
  View peek = rest_;
  auto v = Next(peek);
  if (!v) return std::unexpected(v.error());
  if (!v->Is(kUniversal, constructed, tag)) return std::optional<Value>();
  rest_ = peek;
  return std::optional<Value>(*v);
}

// Only the outer type is checked here; a malformed element shows up when the Reader gets to it.
Result<Reader> Sequence(const Value& v) {
  if (!v.Is(kUniversal, true, kSequence)) return Structure("tags don't match (sequence expected)");
  return Reader(v.content);
}

Result<Reader> Set(const Value& v) {
  if (!v.Is(kUniversal, true, kSet)) return Structure("tags don't match (set expected)");
  return Reader(v.content);
}

Result<std::int64_t> Integer(const Value& v) {
  if (!v.Is(kUniversal, false, kInteger)) return Structure("tags don't match (integer expected)");
  View c = v.content;
  if (c.empty()) return Syntax("empty integer");
  // The first nine bits must not all be equal. 00 80 (128) passes because its zero octet carries
  // the sign; 00 01 fails.
  if (c.size() > 1 && ((c[0] == 0 && !(c[1] & 0x80)) || (c[0] == 0xff && (c[1] & 0x80))))
    return Structure("integer not minimally-encoded");
  if (c.size() > 8) return Structure("integer too large");
  // Starting from all ones extends the sign of a negative number: ff 7f ends as ...ff7f, which is
  // -129.
  std::uint64_t u = (c[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (std::uint8_t b : c) u = (u << 8) | b;
  return static_cast<std::int64_t>(u);
}

Result<View> ObjectIdentifier(const Value& v) {
  if (!v.Is(kUniversal, false, kOID)) return Structure("tags don't match (object identifier expected)");
  View c = v.content;
  if (c.empty()) return Syntax("zero length OBJECT IDENTIFIER");
  // A set top bit promises another octet, so the last octet must have it clear.
  if (c.back() & 0x80) return Syntax("truncated base 128 integer");
  for (std::size_t i = 0; i < c.size(); ++i) {
    bool start = i == 0 || !(c[i - 1] & 0x80);
    // An arc that opens with 0x80 has a leading group of seven zero bits, so a shorter form
    // exists.
    if (start && c[i] == 0x80) return Structure("base 128 integer not minimally-encoded");
  }
  return c;
}

Result<View> OctetString(const Value& v) {
  if (!v.Is(kUniversal, false, kOctetString)) return Structure("tags don't match (octet string expected)");
  return v.content;
}

std::string OIDText(View c) {
  std::string out;
  std::uint64_t acc = 0;
  bool first = true;
  for (std::uint8_t b : c) {
    // Up to 2^56 the shift by seven still fits 64 bits. Beyond that the text ends in "..." instead
    // of showing a wrapped number.
    if (acc > (std::uint64_t{1} << 56)) return out + "...";
    acc = (acc << 7) | (b & 0x7f);
    if (b & 0x80) continue;
    if (first) {
      // The first group packs two arcs as 40 * a + b. 42 gives 1.2, and everything from 80 up
      // belongs to arc 2, so 96 gives 2.16.
      std::uint64_t a = acc < 40 ? 0 : acc < 80 ? 1 : 2;
      out = std::to_string(a) + "." + std::to_string(acc - 40 * a);
      first = false;
    } else {
      out += "." + std::to_string(acc);
    }
    acc = 0;
  }
  return out;
}

// `dotted` must hold only decimal digits and dots, as characters are not checked; fewer than two
// arcs abort the program.
Bytes OID(std::string_view dotted) {
  std::vector<std::uint64_t> arcs;
  std::uint64_t cur = 0;
  for (char ch : dotted) {
    if (ch == '.') {
      arcs.push_back(cur);
      cur = 0;
    } else {
      cur = cur * 10 + static_cast<std::uint64_t>(ch - '0');
    }
  }
  arcs.push_back(cur);
  if (arcs.size() < 2) std::abort();
  Bytes out;
  // Writes one arc in base 128, high group first: 840 is 6 * 128 + 72 and becomes 86 48. The do
  // loop makes sure that 0 still yields one octet.
  auto put = [&](std::uint64_t v) {
    std::uint8_t buf[10];
    int k = 0;
    do {
      buf[k++] = static_cast<std::uint8_t>(v & 0x7f);
      v >>= 7;
    } while (v > 0);
    while (k > 1) out.push_back(static_cast<std::uint8_t>(buf[--k] | 0x80));
    out.push_back(buf[0]);
  };
  put(arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return out;
}

Bytes Encode(Class cls, bool constructed, std::uint32_t tag, View content) {
  Bytes out;
  out.reserve(content.size() + 8);
  std::uint8_t id = static_cast<std::uint8_t>((cls << 6) | (constructed ? 0x20 : 0));
  if (tag < 0x1f) {
    out.push_back(static_cast<std::uint8_t>(id | tag));
  } else {
    out.push_back(static_cast<std::uint8_t>(id | 0x1f));
    // A 32-bit tag needs up to five groups of seven bits. Next accepts four, so only tags below
    // 2^28 can be read back.
    std::uint8_t buf[5];
    int k = 0;
    for (std::uint32_t t = tag; t > 0 || k == 0; t >>= 7) buf[k++] = static_cast<std::uint8_t>(t & 0x7f);
    while (k > 1) out.push_back(static_cast<std::uint8_t>(buf[--k] | 0x80));
    out.push_back(buf[0]);
  }
  AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Members must already be complete encodings; they are joined in the order given.
Bytes Seq(std::initializer_list<View> members) {
  Bytes content;
  for (View m : members) content.insert(content.end(), m.begin(), m.end());
  return Encode(kUniversal, true, kSequence, content);
}

Bytes SeqOf(const std::vector<Bytes>& members) {
  Bytes content;
  for (const Bytes& m : members) content.insert(content.end(), m.begin(), m.end());
  return Encode(kUniversal, true, kSequence, content);
}

// Takes its own copy because it sorts the members; duplicates are kept.
Bytes SetOf(std::vector<Bytes> members) {
  std::sort(members.begin(), members.end(), DerLess);
  Bytes content;
  for (const Bytes& m : members) content.insert(content.end(), m.begin(), m.end());
  return Encode(kUniversal, true, kSet, content);
}

Bytes Int(std::int64_t v) {
  Bytes c;
  std::uint64_t u = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) c.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  // Drop redundant leading octets.
  std::size_t start = 0;
  // An octet goes only if the next one carries the same sign. 128 keeps 00 80, since a lone 80
  // would read as -128, and the last octet always stays, so 0 is 02 01 00.
  while (start + 1 < c.size() && ((c[start] == 0 && !(c[start + 1] & 0x80)) ||
                                  (c[start] == 0xff && (c[start + 1] & 0x80))))
    ++start;
  return Encode(kUniversal, false, kInteger, View(c).subspan(start));
}

Bytes ObjectId(View content) { return Encode(kUniversal, false, kOID, content); }
Bytes Octets(View content) { return Encode(kUniversal, false, kOctetString, content); }
Bytes NullValue() { return Encode(kUniversal, false, kNull, {}); }
// The constructed bit is set because the content is itself a whole value, header included.
// ImplicitPrimitive takes bare content octets instead, its tag standing in place of the universal
// one.
Bytes Explicit(std::uint32_t tag, View encoded) { return Encode(kContext, true, tag, encoded); }
Bytes ImplicitPrimitive(std::uint32_t tag, View content) { return Encode(kContext, false, tag, content); }
Bytes String(std::uint32_t tag, View content) { return Encode(kUniversal, false, tag, content); }

}  // namespace ostrel::pkcs12::der
