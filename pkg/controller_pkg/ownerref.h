#pragma once
// Day-2 resources as controlled children of the cluster resource they use,
// and the question a day-2 delete handler asks when it cannot reach the
// platform: is the owning cluster resource gone?

#include "pkg/errors/errors.h"
#include "platform/json/raw.h"
#include "platform/kube/client.h"

namespace ostrel::controller_pkg {

// Makes `owner` the controlling owner of `child` in memory (the caller
// stores the child). Owners in another namespace are never set; a child
// that already has owner references keeps them when its type annotation
// names another kind or its inject-parent-ownerref annotation is "disable".
errors::Status SetDay2ResourceControllerOwnerReference(const nlohmann::ordered_json& owner,
                                                       nlohmann::ordered_json& child);
// Both references point at the same object (group, kind and name; version
// and uid are not compared).
bool ReferSameObject(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);
// True only when a read of the owning cluster resource ended in not-found.
bool CheckIfOwnerReferenceNotExists(const kube::Reader& reader, const nlohmann::ordered_json& day2);

}  // namespace ostrel::controller_pkg
