#pragma once
// The Vigilo builder's golden cases (test_assets/<case>/).

#include "pkg/common/transformed/components.h"
#include "pkg/config/testing/fixtures.h"

namespace ostrel::config::vigilo::fixtures {

namespace tf = ::ostrel::common::transformed;

const testing::CaseTable<v1beta1::Vigilo, tf::TransformedVigiloConfigs>& Cases();

}  // namespace ostrel::config::vigilo::fixtures
