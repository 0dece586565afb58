#pragma once
// The KafkaPortico builder's golden cases (test_assets/<case>/).

#include "pkg/common/transformed/components.h"
#include "pkg/config/testing/fixtures.h"

namespace ostrel::config::kafkaportico::fixtures {

namespace tf = ::ostrel::common::transformed;

const testing::CaseTable<v1beta1::KafkaPortico, tf::TransformedKafkaPortico>& Cases();

// The record of a KafkaPortico whose only dependency is Kafka, for edge tests.
std::unique_ptr<tf::TransformedKafkaPortico> Plain(const v1beta1::KafkaPortico& cr);

}  // namespace ostrel::config::kafkaportico::fixtures
