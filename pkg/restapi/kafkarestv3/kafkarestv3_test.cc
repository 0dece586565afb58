#include "pkg/restapi/kafkarestv3/api.h"

#include <gtest/gtest.h>

namespace ostrel::restapi::kafkarestv3 {
namespace {
TEST(Placeholder, Builds) { SUCCEED(); }
}  // namespace
}  // namespace ostrel::restapi::kafkarestv3
