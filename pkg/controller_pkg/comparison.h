#pragma once
// The applier's quick look at an object before its full comparison.

#include <nlohmann/json_fwd.hpp>

#include "pkg/controller_pkg/vanth_client.h"

namespace ostrel::controller_pkg {

// True when comparing `stored` with `desired`, the desired document standing
// for the last-applied one (the stored annotation is its text), can be seen
// to find nothing to change without the full comparison; false when the full
// comparison has to decide (a change, or a difference it might explain away,
// such as a quantity written another way).
bool NothingToChangeAgainst(const nlohmann::ordered_json& stored, const nlohmann::ordered_json& desired,
                            IgnoreRules rules);

}  // namespace ostrel::controller_pkg
