#pragma once
// The KafkaPortico builder's golden cases: each fills the transformed record that
// the KafkaPortico workload builder would resolve for the case's resource
// (test_assets/<case>/resource.json).

#include <map>
#include <memory>
#include <string>

#include "pkg/common/transformed/components.h"

namespace ostrel::config::kafkaportico::fixtures {

namespace tf = ::ostrel::common::transformed;

using RecordFor = std::unique_ptr<tf::TransformedKafkaPortico> (*)(const v1beta1::KafkaPortico& cr);

// Case directory name -> record builder; the record points at cr.
const std::map<std::string, RecordFor>& Cases();

// The record of a gateway whose only dependency is Kafka, for edge tests.
std::unique_ptr<tf::TransformedKafkaPortico> Plain(const v1beta1::KafkaPortico& cr);

}  // namespace ostrel::config::kafkaportico::fixtures
