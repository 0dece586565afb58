/*
 * Checks both directions against known pairs covering each possible length of the last group, then
 * what Decode tolerates and refuses on its own. The pair with bytes 0xff and 0x00 guards against
 * sign extension and against stopping at a zero byte.
 */
#include "platform/base64/base64.h"

#include <gtest/gtest.h>

namespace ostrel::base64 {
namespace {

TEST(Base64, RoundTripsRfc4648Vectors) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
               {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.plain), c.encoded);
    auto d = Decode(c.encoded);
    ASSERT_TRUE(d) << c.encoded;
    EXPECT_EQ(*d, c.plain);
  }
}

TEST(Base64, DecodeAcceptsMissingPaddingAndLineBreaksOnly) {
  EXPECT_EQ(Decode("Zm9vYg"), "foob");
  EXPECT_EQ(Decode("Zm9v\nYmFy\r\n"), "foobar");
  EXPECT_FALSE(Decode("Zm9v YmFy"));
  EXPECT_FALSE(Decode("Zm9v!"));
  // Two complete texts joined: the second "Z" comes after padding, so it is refused.
  EXPECT_FALSE(Decode("Zg==Zg=="));
  EXPECT_FALSE(Decode("Z"));
}

}  // namespace
}  // namespace ostrel::base64
