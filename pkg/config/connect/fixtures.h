#pragma once
// The Connect builder's golden cases (test_assets/<case>/). Shared by the tests and the benchmark.

#include "pkg/common/transformed/components.h"
#include "pkg/config/testing/fixtures.h"

namespace ostrel::config::connect::fixtures {

namespace tf = ::ostrel::common::transformed;

const testing::CaseTable<v1beta1::Connect, tf::TransformedConnect>& Cases();

}  // namespace ostrel::config::connect::fixtures
