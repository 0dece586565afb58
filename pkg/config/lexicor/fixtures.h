#pragma once
// The Lexicor builder's golden cases (test_assets/<case>/).

#include "pkg/common/transformed/components.h"
#include "pkg/config/testing/fixtures.h"

namespace ostrel::config::lexicor::fixtures {

namespace tf = ::ostrel::common::transformed;

const testing::CaseTable<v1beta1::Lexicor, tf::TransformedLXCRrConfigs>& Cases();

// The record of a Lexicor whose only dependency is Kafka, for edge tests.
std::unique_ptr<tf::TransformedLXCRrConfigs> Plain(const v1beta1::Lexicor& cr);

}  // namespace ostrel::config::lexicor::fixtures
