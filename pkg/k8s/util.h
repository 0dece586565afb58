#pragma once
// Helpers over the API client shared by the reconcilers: the conflict-retrying
// update, the pods of a StatefulSet and the reading of Secrets.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "platform/json/json.h"
#include "pkg/k8s/core/data.h"
#include "pkg/k8s/core/path.h"
#include "platform/kube/client.h"

namespace ostrel::k8s {

using core::ConfigMapData;
using core::DecodeBase64;
using core::EncodeSecretData;
using core::MetadataText;
using core::SecretData;

// A change to make to an object, applied to a freshly read copy on each try.
using Mutation = std::function<errors::Status(json::Value& obj)>;

// How many writes SafeUpdate makes at most (client-go's retry.DefaultRetry).
inline constexpr int kSafeUpdateAttempts = 5;

// Applies `mutate` to a copy of `obj` (the object as the caller read it:
// apiVersion, kind and metadata name the stored object) and writes it. On a
// version conflict it reads the stored object from the API server, applies
// `mutate` to that fresh copy and writes again, so a concurrent change is kept
// and only the caller's change is made; after `attempts` conflicting writes
// the conflict is returned. On success `obj` becomes the stored object, the
// whole of it (after a conflict, with what others wrote); on failure it is left
// as it was. Every write is made with `opts`.
errors::Status SafeUpdate(const kube::Writer& c, json::Value& obj, const Mutation& mutate,
                          int attempts = kSafeUpdateAttempts, const kube::UpdateOptions& opts = {});

// Writes one edit of an object as a JSON merge patch of what `change` alters,
// never the whole object: `change` is applied to a copy of `obj`, and the
// difference is sent with `obj`'s resourceVersion, so the write holds only if
// nothing was written since that copy. On a version conflict the object is read
// again from the API server and `change` applied to that copy, up to `attempts`
// writes. Where `obj`'s own version held, `obj` becomes the stored object;
// after a conflict it takes the edit in memory and keeps its version: it does
// not hold what others wrote, so a later write from it must meet a conflict
// rather than replace that. An edit that alters nothing writes nothing.
errors::Status PatchChange(const kube::Writer& c, json::Value& obj, const Mutation& change,
                           int attempts = kSafeUpdateAttempts);

// Makes one change to an object: the JSON merge patch (RFC 7386) is applied
// to obj in memory and sent to the API server (to `subresource` when given,
// e.g. "status"), so only this change is written, onto the object as it is
// stored, whatever else obj holds in memory. The patch is first sent with
// obj's resourceVersion; when that meets a conflict (another writer came
// between), it is sent again without one, and obj keeps its version. obj takes
// the stored resourceVersion only when the write held at its own: a copy never
// names a version whose content it lacks. A patch that carries its own
// metadata.resourceVersion is sent once as it is, and its conflict returned.
// obj keeps the change whether or not the write succeeds. Failures come as k8s
// errors.
errors::Status PatchObject(const kube::Writer& c, json::Value& obj, const json::Value& mergePatch,
                           std::string_view subresource = {});

// The pods of the StatefulSet's namespace with an owner reference to its uid,
// in list order; fails unless there are exactly spec.replicas of them with
// "Number of pods found for statefulset does not match replica count, found
// %d, replica %d".
errors::Result<std::vector<json::Value>> GetStatefulSetPods(const json::Value& sts, const kube::Reader& r);
// The same entry under its other name.
errors::Result<std::vector<json::Value>> GetStatefulsetPods(const json::Value& sts, const kube::Reader& r);

// The Secret; every read failure, not-found included, is returned.
errors::Result<json::Value> GetSecrets(std::string_view name, std::string_view ns, const kube::Reader& r);

}  // namespace ostrel::k8s
