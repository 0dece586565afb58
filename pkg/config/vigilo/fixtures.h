#pragma once
// The Vigilo builder's golden cases: each fills the transformed record that
// the Vigilo workload builder would resolve for the case's resource
// (test_assets/<case>/resource.json).

#include <map>
#include <memory>
#include <string>

#include "pkg/common/transformed/components.h"

namespace ostrel::config::vigilo::fixtures {

namespace tf = ::ostrel::common::transformed;

using RecordFor = std::unique_ptr<tf::TransformedVigiloConfigs> (*)(const v1beta1::Vigilo& cr);

// Case directory name -> record builder; the record points at cr.
const std::map<std::string, RecordFor>& Cases();

}  // namespace ostrel::config::vigilo::fixtures
