#pragma once
// A small ASN.1 DER reader and writer for the records of PKCS#12 files (and
// the few DER records of JKS stores).
//
// Reading is strict DER: definite lengths in their shortest form, at most
// four length octets, no value running past its parent. A SEQUENCE may hold
// elements after the ones a record knows; they are ignored, as X.509-era
// parsers do. Errors are texts in the form "asn1: ...".
//
// Writing builds each value from its encoded members. A SET OF is written in
// DER order (encodings compared as octet strings, the shorter padded with
// zero octets at its end).

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::pkcs12::der {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;
template <class T>
using Result = std::expected<T, std::string>;

enum Class : std::uint8_t { kUniversal = 0, kApplication = 1, kContext = 2, kPrivate = 3 };

inline constexpr std::uint32_t kInteger = 2;
inline constexpr std::uint32_t kBitString = 3;
inline constexpr std::uint32_t kOctetString = 4;
inline constexpr std::uint32_t kNull = 5;
inline constexpr std::uint32_t kOID = 6;
inline constexpr std::uint32_t kUTF8String = 12;
inline constexpr std::uint32_t kSequence = 16;
inline constexpr std::uint32_t kSet = 17;
inline constexpr std::uint32_t kPrintableString = 19;
inline constexpr std::uint32_t kBMPString = 30;

// One value: its identifier, its content octets and its whole encoding.
struct Value {
  Class cls = kUniversal;
  bool constructed = false;
  std::uint32_t tag = 0;
  View content;
  View raw;

  bool Is(Class c, bool cons, std::uint32_t t) const { return cls == c && constructed == cons && tag == t; }
};

// The value at the front of `in`; `in` is advanced past it.
Result<Value> Next(View& in);
// Exactly one value filling `in` ("asn1: trailing data" otherwise; callers
// with their own wording check `in` with Next).
Result<Value> One(View in);

// The elements of a constructed value, one after another.
class Reader {
 public:
  explicit Reader(View content) : rest_(content) {}
  bool Empty() const { return rest_.empty(); }
  // The next element of any kind.
  Result<Value> Any() { return Next(rest_); }
  // The next element, which must be of this universal type.
  Result<Value> Expect(std::uint32_t universalTag, bool constructed);
  // The next element when it carries this context tag, else nothing (an
  // absent OPTIONAL).
  Result<std::optional<Value>> OptionalContext(std::uint32_t tag, bool constructed);
  // The next element when it is of this universal type, else nothing.
  Result<std::optional<Value>> OptionalUniversal(std::uint32_t tag, bool constructed);

 private:
  View rest_;
};

// A SEQUENCE's (or SET's) elements; fails unless `v` is of that type.
Result<Reader> Sequence(const Value& v);
Result<Reader> Set(const Value& v);
// An INTEGER that fits 64 bits.
Result<std::int64_t> Integer(const Value& v);
// An OBJECT IDENTIFIER's content octets (checked for well-formedness).
Result<View> ObjectIdentifier(const Value& v);
// An OCTET STRING's content (primitive only).
Result<View> OctetString(const Value& v);

// The dotted text of an OBJECT IDENTIFIER's content octets.
std::string OIDText(View content);
// The content octets of a dotted OBJECT IDENTIFIER (a program constant).
Bytes OID(std::string_view dotted);

// ---- writing
Bytes Encode(Class cls, bool constructed, std::uint32_t tag, View content);
Bytes Seq(std::initializer_list<View> members);
Bytes SeqOf(const std::vector<Bytes>& members);
// A SET OF, its members sorted into DER order.
Bytes SetOf(std::vector<Bytes> members);
Bytes Int(std::int64_t v);
Bytes ObjectId(View content);
Bytes Octets(View content);
Bytes NullValue();
// [n] EXPLICIT around one encoded value.
Bytes Explicit(std::uint32_t tag, View encoded);
// [n] IMPLICIT primitive with these content octets.
Bytes ImplicitPrimitive(std::uint32_t tag, View content);
// A universal string type with these content octets.
Bytes String(std::uint32_t tag, View content);

inline View AsView(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace ostrel::pkcs12::der
