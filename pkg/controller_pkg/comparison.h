#pragma once
// The applier's comparison of a stored object with a desired one: the patch
// that would bring the stored object in line (a three-way strategic merge
// against the last-applied document, both sides read through the rule of
// empty values of last_applied.h, the kinds' ignore rules and the alignment of
// quantities written another way), and a quick look before it.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"

namespace ostrel::controller_pkg {

// Which kind-specific ignore rules the comparison applies.
enum class IgnoreRules { StatusOnly, ByKind };

// The patch that would bring `stored` in line with `desired` (compact JSON;
// "{}" when nothing would change).
errors::Result<std::string> CalculatePatch(const nlohmann::ordered_json& stored, const nlohmann::ordered_json& desired,
                                           IgnoreRules rules);

// True when comparing `stored` with `desired`, the desired document standing
// for the last-applied one (the stored annotation is its text), can be seen
// to find nothing to change without the full comparison; false when the full
// comparison has to decide (a change, or a difference it might explain away,
// such as a quantity written another way).
bool NothingToChangeAgainst(const nlohmann::ordered_json& stored, const nlohmann::ordered_json& desired,
                            IgnoreRules rules);

namespace detail {

// Where the three-way comparison takes the last applied document from: the
// stored annotation, read back; or the desired object itself, when the
// stored annotation is the desired object's own text and reads back as its
// form (the desired object is unchanged since it was last written).
enum class Original { FromAnnotation, Desired };

// CalculatePatch with the original taken from `original`.
errors::Result<std::string> CalculatePatchFrom(const nlohmann::ordered_json& stored,
                                               const nlohmann::ordered_json& desired, IgnoreRules rules,
                                               Original original);

}  // namespace detail
}  // namespace ostrel::controller_pkg
