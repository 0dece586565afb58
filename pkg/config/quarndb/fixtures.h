#pragma once
// The QuarnDB builder's golden cases (test_assets/<case>/).

#include "pkg/common/transformed/components.h"
#include "pkg/config/testing/fixtures.h"

namespace ostrel::config::quarndb::fixtures {

namespace tf = ::ostrel::common::transformed;

const testing::CaseTable<v1beta1::QuarnDB, tf::TransformedQuarnDB>& Cases();

// The record of a QuarnDB whose only dependency is Kafka, for edge tests.
std::unique_ptr<tf::TransformedQuarnDB> Plain(const v1beta1::QuarnDB& cr);

}  // namespace ostrel::config::quarndb::fixtures
