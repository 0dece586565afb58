#pragma once
// JSON merge patch (RFC 7386, content type "application/merge-patch+json"),
// the patch the API server accepts for custom resources: maps merge key by
// key, null deletes a key, every other value (lists too) replaces.

#include "platform/smp/smp.h"

namespace ostrel::smp {

// The merge patch that turns original into modified ({} when equal).
Result CreateJSONMergePatch(const Value& original, const Value& modified);

// The merge patch that makes current agree with modified, deleting only the
// keys that original (last applied; null when nothing was) had and modified
// no longer has. Keys only current has stay.
Result CreateThreeWayJSONMergePatch(const Value& original, const Value& modified, const Value& current);

// Applies a merge patch to target.
Value JSONMergePatch(const Value& target, const Value& patch);

}  // namespace ostrel::smp
