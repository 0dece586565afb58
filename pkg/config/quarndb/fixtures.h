#pragma once
// The QuarnDB builder's golden cases: each fills the transformed record that
// the QuarnDB workload builder would resolve for the case's resource
// (test_assets/<case>/resource.json).

#include <map>
#include <memory>
#include <string>

#include "pkg/common/transformed/components.h"

namespace ostrel::config::quarndb::fixtures {

namespace tf = ::ostrel::common::transformed;

using RecordFor = std::unique_ptr<tf::TransformedQuarnDB> (*)(const v1beta1::QuarnDB& cr);

// Case directory name -> record builder; the record points at cr.
const std::map<std::string, RecordFor>& Cases();

// The record of a QuarnDB whose only dependency is Kafka, for edge tests.
std::unique_ptr<tf::TransformedQuarnDB> Plain(const v1beta1::QuarnDB& cr);

}  // namespace ostrel::config::quarndb::fixtures
