#pragma once
// The configuration builder of the KRaftController workload: renders the files of the
// ConfigMaps "%s-shared-config" (Shared) and "%s-init-config" (Pod) from the
// transformed record its workload builder resolved, and owns the controller
// quorum's voter list.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/common/transformed/components.h"
#include "pkg/config/config.h"
#include "pkg/errors/errors.h"

namespace ostrel::config::kraftcontroller {

namespace tf = ::ostrel::common::transformed;

// The KRaft controllers' configuration. The builder owns the record and reads it while
// it renders.
errors::Result<std::unique_ptr<config::Configuration>> NewKRaftControllerConfigs(std::unique_ptr<tf::TransformedKRaftController> record);

// The controller quorum: a server override of "controller.quorum.voters"
// (key in any letter case) wins over spec.controllerQuorumVoters, which wins
// over one voter per replica ("<name>-<i>.<name>.<namespace>.svc.<domain>:9074",
// node nodeIdOffset + i). An override's node id must be a decimal number in
// 0..2147483647, else `controller.quorum.voters override: node id "x" is not a
// node id` (an input error); parts without exactly one "@" are skipped.
errors::Result<std::vector<v1beta1::ControllerQuorumVoter>> ControllerQuorumVoters(
    const v1beta1::KRaftController& kRaftController, std::int32_t nodeIdOffset);
// "<node id>@<endpoint>" joined with ",".
std::string ControllerQuorumVotersString(const std::vector<v1beta1::ControllerQuorumVoter>& voters);

}  // namespace ostrel::config::kraftcontroller
