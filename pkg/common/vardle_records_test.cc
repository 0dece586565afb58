#include "pkg/common/vardle_records.h"

#include <gtest/gtest.h>

namespace ostrel::common {
namespace {

TEST(SecretHashData, EncodesBothKeysAlways) {
  EXPECT_EQ(*GetVardleSecretHashJsonBytes("abc", "7m9mmg65km"),
            R"({"secretHash":"7m9mmg65km","secretName":"abc"})");
  EXPECT_EQ(*GetVardleSecretHashJsonBytes("", ""), R"({"secretHash":"","secretName":""})");
  EXPECT_EQ(*GetVardleSecretHashJsonBytes("a<b>&", "h"),
            R"({"secretHash":"h","secretName":"a\u003cb\u003e\u0026"})");
  EXPECT_EQ(*GetVardleSecretHashJsonBytes("a\xff", "h"), R"({"secretHash":"h","secretName":"a\ufffd"})");
}

TEST(SecretHashData, DecodesLikeGo) {
  struct Case {
    const char* in;
    bool ok;
    SecretHashData want;
  } cases[] = {
      {R"({"secretHash":"h1","secretName":"abc"})", true, {"h1", "abc"}},
      {R"({"secretName":"abc"})", true, {"", "abc"}},
      {R"({"SECRETHASH":"h2"})", true, {"h2", ""}},
      {R"({"secretHash":"a","SecretHash":"b"})", true, {"b", ""}},  // later key wins
      {R"({"secretHash":null,"unknown":[1,2]})", true, {"", ""}},
      {"\"x\"", false, {}},
      {"null", true, {"", ""}},
      {"{\"secret\xC5\xBFHash\":\"long-s\"}", true, {"", ""}},  // only "secretHaſh" would fold
      {"{\"secretHa\xC5\xBFh\":\"long-s\"}", true, {"long-s", ""}},
      {"{\"secretName\":\"a\xff\"}", true, {"", "a\xEF\xBF\xBD"}},
      {"", false, {}},
      {R"({"secretHash":"h")", false, {}},
      {R"({"secretHash":5})", false, {}},
      {R"([])", false, {}},
  };
  for (const auto& c : cases) {
    auto got = GetSecretHashDataFromJsonBytes(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  EXPECT_EQ(*GetSecretHashFromJsonBytes(R"({"secretHash":"h"})"), "h");
  EXPECT_FALSE(GetSecretHashFromJsonBytes(""));
}

TEST(ListenerConfigsData, RoundTripsAndKeepsAbsence) {
  std::map<std::string, std::string> m{{"b", "x&y"}, {"a", "b"}};
  auto text = GetListenerJsonBytes(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"listenerConfigs":{"a":"b","b":"x\u0026y"}})");
  auto back = GetListenerConfigsFromJsonBytes(*text);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, m);

  EXPECT_EQ(*GetListenerJsonBytes({}), R"({"listenerConfigs":{}})");
  EXPECT_EQ(*GetListenerJsonBytes({{"a", "b"}}), R"({"listenerConfigs":{"a":"b"}})");

  auto none = GetListenerConfigsFromJsonBytes("{}");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto null = GetListenerConfigsFromJsonBytes(R"({"listenerconfigs":null})");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->has_value());
  auto empty = GetListenerConfigsFromJsonBytes(R"({"ListenerConfigs":{}})");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  EXPECT_FALSE(GetListenerConfigsFromJsonBytes(""));
  EXPECT_FALSE(GetListenerConfigsFromJsonBytes(R"({"listenerConfigs":{"a":1}})"));
  EXPECT_FALSE(GetListenerConfigsFromJsonBytes(R"({"listenerConfigs":[]})"));
}

}  // namespace
}  // namespace ostrel::common
