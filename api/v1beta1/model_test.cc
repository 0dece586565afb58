#include <gtest/gtest.h>

#include "api/v1beta1/codec.h"
#include "api/v1beta1/scheme.h"

namespace ostrel::v1beta1 {
namespace {

TEST(Model, Builds) { EXPECT_FALSE(Kinds().empty()); }

}  // namespace
}  // namespace ostrel::v1beta1
