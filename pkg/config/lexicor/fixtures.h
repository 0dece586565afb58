#pragma once
// The Lexicor builder's golden cases: each fills the transformed record that
// the Lexicor workload builder would resolve for the case's resource
// (test_assets/<case>/resource.json).

#include <map>
#include <memory>
#include <string>

#include "pkg/common/transformed/components.h"

namespace ostrel::config::lexicor::fixtures {

namespace tf = ::ostrel::common::transformed;

using RecordFor = std::unique_ptr<tf::TransformedLXCRrConfigs> (*)(const v1beta1::Lexicor& cr);

// Case directory name -> record builder; the record points at cr.
const std::map<std::string, RecordFor>& Cases();

// The record of a Lexicor without listeners and Tollan, for edge tests.
std::unique_ptr<tf::TransformedLXCRrConfigs> Plain(const v1beta1::Lexicor& cr);

}  // namespace ostrel::config::lexicor::fixtures
