/*
 * Checks the DER reader against accepted and malformed encodings by exact error text, then the
 * writers against known bytes and by reading their output back. Parsed values only point into
 * their input, so each test keeps the encoded bytes in a named object for as long as it uses the
 * result.
 */
#include "pkg/pkcs12/der.h"

#include <gtest/gtest.h>

namespace ostrel::pkcs12::der {
namespace {

// Takes ints so that byte literals need no casts; each is cut to its low eight bits.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

TEST(DER, ReadsOnlyStrictDER) {
  struct Case {
    const char* name;
    Bytes in;
    std::string error;  // "" = reads
  } cases[] = {
      {"short form", B({0x04, 0x02, 0xaa, 0xbb}), ""},
      {"long form", [] { Bytes b{0x04, 0x81, 0x80}; b.resize(3 + 0x80); return b; }(), ""},
      {"empty", {}, "asn1: syntax error: sequence truncated"},
      {"no length", B({0x04}), "asn1: syntax error: data truncated"},
      {"content truncated", B({0x04, 0x03, 0x01}), "asn1: syntax error: data truncated"},
      {"indefinite", B({0x30, 0x80, 0x00, 0x00}), "asn1: syntax error: indefinite length found (not DER)"},
      {"non-minimal length", B({0x04, 0x81, 0x01, 0x00}), "asn1: structure error: non-minimal length"},
      {"leading zero length", B({0x04, 0x82, 0x00, 0x81}), "asn1: structure error: superfluous leading zeros in length"},
      {"five length octets", B({0x04, 0x85, 1, 0, 0, 0, 0}), "asn1: structure error: length too large"},
      {"trailing", B({0x05, 0x00, 0x00}), "asn1: syntax error: trailing data"},
      {"high tag truncated", B({0x1f, 0x81}), "asn1: syntax error: data truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = One(c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << v.error();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), c.error);
    }
  }
}

TEST(DER, IntegersOIDsAndSets) {
  // The values sit on both sides of the points where the encoding grows by an octet, such as 127
  // and 128 or -128 and -129.
  for (std::int64_t v : {0LL, 1LL, 127LL, 128LL, 255LL, 256LL, -1LL, -128LL, -129LL, 2048LL, 5000000LL}) {
    Bytes enc = Int(v);
    auto parsed = One(enc);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(Integer(*parsed), v);
  }
  EXPECT_EQ(Int(128), B({0x02, 0x02, 0x00, 0x80}));
  // Named locals, because the spans in `padded` and `big` would dangle if One were given
  // temporaries.
  const Bytes paddedBytes = B({0x02, 0x02, 0x00, 0x01}), bigBytes = B({0x02, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0});
  auto padded = One(paddedBytes);
  EXPECT_EQ(Integer(*padded).error(), "asn1: structure error: integer not minimally-encoded");
  auto big = One(bigBytes);
  EXPECT_EQ(Integer(*big).error(), "asn1: structure error: integer too large");

  Bytes oid = OID("1.2.840.113549.1.12.1.3");
  EXPECT_EQ(oid, B({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x01, 0x03}));
  EXPECT_EQ(OIDText(oid), "1.2.840.113549.1.12.1.3");
  // Covers a first arc of 2, packed as 2 * 40 + 16 = 96, and arcs that need three octets.
  EXPECT_EQ(OIDText(OID("2.16.840.1.113894.746875.1.1")), "2.16.840.1.113894.746875.1.1");

  // DER order of a SET OF: the shorter encoding padded with zeros.
  Bytes set = SetOf({B({0x04, 0x01, 0x02}), B({0x04, 0x00}), B({0x04, 0x01, 0x01})});
  // 04 00 comes first because its second octet is lower than 01; the other two differ only in the
  // third.
  EXPECT_EQ(set, B({0x31, 0x08, 0x04, 0x00, 0x04, 0x01, 0x01, 0x04, 0x01, 0x02}));
  EXPECT_EQ(SetOf({}), B({0x31, 0x00}));
}

}  // namespace
}  // namespace ostrel::pkcs12::der
