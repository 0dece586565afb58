/*
 * Checks that an API error stays recognisable through one and two Error records, and that Wrap
 * carries over both a failure and a void success.
 */
#include "pkg/k8s/errors.h"

#include <gtest/gtest.h>

namespace ostrel::k8s {
namespace {

TEST(APIErrorValue, PredicatesSeeThroughErrorRecords) {
  auto nf = FromAPIError(kube::ErrorFromResponse(404, R"({"kind":"Status","reason":"NotFound","message":"nope","code":404})"));
  EXPECT_TRUE(IsNotFound(nf));
  EXPECT_EQ(nf.Text(), "nope");
  auto wrapped = errors::E(errors::Op("pkg.F"), errors::KindOperatorIssue, nf);
  EXPECT_TRUE(IsNotFound(wrapped));
  EXPECT_FALSE(IsConflict(wrapped));
  auto twice = errors::E(errors::Op("pkg.G"), "outer", wrapped);
  EXPECT_TRUE(IsNotFound(twice));
  ASSERT_NE(AsAPIError(twice), nullptr);
  EXPECT_EQ(AsAPIError(twice)->code, 404);

  // Text that reads like a not-found message is not enough: the chain must hold an APIError, and
  // an empty ErrorValue holds none.
  EXPECT_FALSE(IsNotFound(errors::New("secrets \"x\" not found")));
  EXPECT_FALSE(IsNotFound(errors::ErrorValue()));

  kube::Result<int> bad = std::unexpected(kube::ErrorFromResponse(409, R"({"kind":"Status","reason":"Conflict","code":409})"));
  auto r = Wrap(std::move(bad));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsConflict(r.error()));
  kube::Result<void> ok;
  EXPECT_TRUE(Wrap(std::move(ok)));
}

}  // namespace
}  // namespace ostrel::k8s
