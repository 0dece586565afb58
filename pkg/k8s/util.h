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
// version conflict it reads the stored object, applies `mutate` to that fresh
// copy and writes again, so a concurrent change is kept and only the caller's
// change is made; after `attempts` conflicting writes the conflict is
// returned. On success `obj` becomes the stored object; on failure it is left
// as it was. Every write is made with `opts`.
errors::Status SafeUpdate(const kube::Writer& c, json::Value& obj, const Mutation& mutate,
                          int attempts = kSafeUpdateAttempts, const kube::UpdateOptions& opts = {});

// Makes one change to an object: the JSON merge patch (RFC 7386) is applied
// to obj in memory and sent to the API server (to `subresource` when given,
// e.g. "status"), so only this change is written, onto the object as it is
// stored, whatever else obj holds in memory; a write conflict cannot arise.
// obj keeps the change whether or not the write succeeds, and takes the
// stored resourceVersion when it does. Failures come as k8s errors.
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
