#include "cmd/manager/setup.h"

#include <gtest/gtest.h>

namespace ostrel::manager {
namespace {

TEST(WatchedNamespaces, FlagThenEnvironmentThenAll) {
  using V = std::vector<std::string>;
  struct Case {
    std::string flag;
    std::optional<std::string> env;
    V want;
  } cases[] = {
      {"", std::nullopt, {}},
      {"a,b", "c", {"a", "b"}},
      {"", "c", {"c"}},
      {"", "", {}},
      {"a, b", std::nullopt, {"a", " b"}},  // not trimmed: " b" matches no namespace
      {"a,", std::nullopt, {"a", ""}},      // the empty name makes the cache hold all
  };
  for (const auto& c : cases) EXPECT_EQ(WatchedNamespaces(c.flag, c.env), c.want) << c.flag;
}

}  // namespace
}  // namespace ostrel::manager
