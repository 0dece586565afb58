#pragma once
// The Connect builder's golden cases: each fills the transformed record that
// the Connect workload builder would resolve for the case's resource
// (test_assets/<case>/resource.json). Shared by the tests and the benchmark.

#include <map>
#include <memory>
#include <string>

#include "pkg/common/transformed/components.h"

namespace ostrel::config::connect::fixtures {

namespace tf = ::ostrel::common::transformed;

using RecordFor = std::unique_ptr<tf::TransformedConnect> (*)(const v1beta1::Connect& cr);

// Case directory name -> record builder; the record points at cr.
const std::map<std::string, RecordFor>& Cases();

}  // namespace ostrel::config::connect::fixtures
