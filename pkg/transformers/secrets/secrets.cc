/*
 * Reads the Secret, directory or ConfigMap that a resource refers to and, for API objects, records
 * the resource on them as owner and finalizer. LoadCredential and LoadConfigMap follow one path:
 * fetch, reject empty data, decide whether to tie, tie, and only then hand over the data.
 * LoadCredentialWithData builds on LoadCredential and adds the reading of directory files. Tie
 * does the writing, with a bounded retry on conflicts. A failed tie fails the load, so callers
 * must look at err before using the value, which is often filled in part.
 */
#include "pkg/transformers/secrets/secrets.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "pkg/common/names.h"
#include "pkg/common/settings.h"
#include "pkg/common/text.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/labels/labels.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/util.h"
#include "platform/json/json.h"

namespace ostrel::transformers::secrets {
namespace {

namespace ann = controller_pkg::annotations;

// A timestamp that is present but zero counts as not being deleted.
bool BeingDeleted(const Resource& r) {
  return r.metadata.deletionTimestamp.has_value() && !r.metadata.deletionTimestamp->IsZero();
}

// Reads a string map such as metadata.labels. A missing or wrongly typed level gives an empty map,
// and values that are not strings are skipped, so callers need no checks of their own.
std::map<std::string, std::string> StringMapAt(const json::Value& obj, const char* key) {
  std::map<std::string, std::string> out;
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return out;
  auto v = m->find(key);
  if (v == m->end() || !v->is_object()) return out;
  for (auto it = v->begin(); it != v->end(); ++it)
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

// Changes the kind of the error but keeps its text, with the original as the cause.
errors::ErrorValue OperatorIssue(const errors::ErrorValue& cause) {
  return errors::E(errors::KindOperatorIssue, cause.Text(), cause);
}

std::string Group(std::string_view apiVersion) {
  auto slash = apiVersion.find('/');
  // "platform.ostrel.example/v1beta1" gives "platform.ostrel.example"; a core version such as "v1"
  // has no slash and gives an empty group.
  return slash == std::string_view::npos ? std::string() : std::string(apiVersion.substr(0, slash));
}

// The owner reference the resource gives its Secrets and ConfigMaps: not a
// controller reference.
errors::Result<json::Value> OwnerRef(const Resource& r) {
  if (r.apiVersion.empty() || r.kind.empty())
    return errors::Fail("cannot set an owner reference: the owner has no apiVersion or kind");
  // The uid is assigned by the API server, so a resource that was never stored cannot own
  // anything.
  if (r.metadata.name.empty() || r.metadata.uid.empty())
    return errors::Fail("cannot set an owner reference: the owner has no name or uid");
  return json::Value{{"apiVersion", r.apiVersion}, {"kind", r.kind}, {"name", r.metadata.name}, {"uid", r.metadata.uid}};
}

// Ties the object to the resource: adds the owner reference (replacing one to
// the same resource) and the finalizer when either is missing. The change goes
// as a merge patch of metadata alone, made against the version it was computed
// from, so concurrent changes to the data are never overwritten; a conflict
// recomputes it from a fresh read.
errors::Status Tie(const kube::Writer& c, const kube::GroupVersionResource& gvr, json::Value obj, const Resource& r,
                   const std::string& finalizer) {
  // Computed once, as the owner stays the same over the retries, and checked before anything is
  // written.
  auto ref = OwnerRef(r);
  if (!ref) return std::unexpected(OperatorIssue(ref.error()));
  const std::string ns = r.metadata.namespace_;
  const std::string name = obj["metadata"].value("name", "");
  // The loop has no end condition of its own: it leaves through a return when nothing needs
  // changing, when the patch succeeds, or when an error is final.
  for (int attempt = 0;; ++attempt) {
    const json::Value& meta = obj["metadata"];
    // Copies of the full lists are edited because a merge patch replaces arrays whole; sending
    // just the new entry would drop other owners and finalizers.
    json::Value refs = meta.contains("ownerReferences") && meta["ownerReferences"].is_array() ? meta["ownerReferences"]
                                                                                               : json::Value::array();
    json::Value fins = meta.contains("finalizers") && meta["finalizers"].is_array() ? meta["finalizers"]
                                                                                     : json::Value::array();
    bool changed = false;
    bool found = false;
    for (auto& existing : refs) {
      if (!existing.is_object()) continue;
      // Compares the group and not the full apiVersion, so a reference written under another
      // version of the same group is updated, not duplicated. The uid is left out too: an owner
      // recreated under the same name differs from its old reference only there, and the entry is
      // replaced.
      if (Group(existing.value("apiVersion", "")) == Group(r.apiVersion) && existing.value("kind", "") == r.kind &&
          existing.value("name", "") == r.metadata.name) {
        found = true;
        if (existing != *ref) {
          existing = *ref;
          changed = true;
        }
      }
    }
    if (!found) {
      refs.push_back(*ref);
      changed = true;
    }
    if (std::find(fins.begin(), fins.end(), json::Value(finalizer)) == fins.end()) {
      fins.push_back(finalizer);
      changed = true;
    }
    // Nothing to add means no write, so repeated loads leave the object's resourceVersion alone.
    if (!changed) return {};
    json::Value patch = {{"metadata",
                          {{"resourceVersion", meta.value("resourceVersion", "")},
                           {"ownerReferences", refs},
                           {"finalizers", fins}}}};
    auto r2 = c.Patch(gvr, ns, name, kube::PatchType::Merge, json::Marshal(patch));
    if (r2) return {};
    // The limit counts patches: were it 3, attempts 0, 1 and 2 would each patch, and a conflict on
    // attempt 2 would be returned. Errors other than conflicts are not retried.
    if (!kube::IsConflict(r2.error()) || attempt + 1 >= k8s::kSafeUpdateAttempts)
      return std::unexpected(OperatorIssue(k8s::FromAPIError(r2.error())));
    auto fresh = c.Get(gvr, ns, name);
    if (!fresh) return std::unexpected(OperatorIssue(k8s::FromAPIError(fresh.error())));
    obj = std::move(*fresh);
  }
}

}  // namespace

// The match is exact, including case. LoadConfigMap does not consult this list, so these kinds
// still tie their ConfigMaps.
bool SkipAddingOwnerRefInSecretRef(std::string_view kind) {
  static const char* kinds[] = {"KafkaTopic", "OstrelRolebinding", "Connector", "Schema", "KafkaRestClass"};
  for (const char* k : kinds)
    if (kind == k) return true;
  return false;
}

errors::ErrorValue MissingOneOf(const std::vector<std::string>& keys, std::string_view secretRef,
                                std::string_view what) {
  return errors::E(errors::KindK8sSecretKeyIssue, "required one of " + common::ListText(keys) +
                                                      " missing in secretRef [" + std::string(secretRef) + "] for " +
                                                      std::string(what));
}

// For "a\r\n\nb" the first newline is at 2, giving "a\r" and then "a"; the next is at 3, an empty
// line that is dropped; the rest runs to the end and gives "b".
std::vector<std::string> CredentialLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    // Takes off a single carriage return; a second one before it stays in the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    i = j + 1;
  }
  return lines;
}

Loaded<Credential> CredentialLoader::LoadCredential(const std::string& directoryPath,
                                                    const std::string& secretName) const {
  if (directoryPath.empty() && secretName.empty())
    return {std::nullopt, errors::E(errors::KindInputValidationError,
                                    "missing reference: either .secretRef or .directoryPathInContainer")};
  Credential out;
  out.SecretRef = secretName;
  // A directory needs no API call: nothing is tied and Data stays empty, which
  // LoadCredentialWithData relies on when it fills it.
  if (!directoryPath.empty()) {
    if (directoryPath.front() != '/')
      return {out, errors::E(errors::KindInputValidationError, "absolute path required")};
    auto cleaned = common::CleanPathUnder("/", directoryPath);
    if (!cleaned) return {out, cleaned.error()};
    out.DirectoryPathInContainer = *cleaned;
    out.LoadType = std::string(LoadTypeDirectoryPathInContainer);
    return {out, {}};
  }
  // Set before the fetch, so a failed load still reports which kind of reference it was.
  out.LoadType = std::string(LoadTypeSecret);
  auto secret = client.Get(kube::Secrets, resource.metadata.namespace_, secretName);
  if (!secret) {
    if (kube::IsNotFound(secret.error()))
      return {out, errors::E(errors::KindK8sSecretIssue, "secretRef " + secretName + " not found")};
    return {out, k8s::FromAPIError(secret.error())};
  }
  auto data = k8s::SecretData(*secret);
  // Checked ahead of the tie, so a Secret without data is reported and left unmodified.
  if (data.empty())
    return {out, errors::E(errors::KindInputValidationError, "data section missing in the secretRef [" + secretName + "]")};

  auto annotations = StringMapAt(*secret, "annotations");
  auto labels = StringMapAt(*secret, "labels");
  // Both labels must match for the Secret to count as managed. Looking up a missing label adds an
  // empty string, but just to the local copy.
  bool managed = common::EqualFold(labels[controller_pkg::labels::OstrelPlatformLabel], "true") &&
                 common::EqualFold(labels[controller_pkg::labels::ManagedByLabel],
                                   controller_pkg::labels::ManagedByValue);
  // The annotation works by its presence: even with the value "false" it turns the tie off.
  bool tie = !annotations.contains(ann::DisableSecretWatchAnnotation) && !BeingDeleted(resource) &&
             !SkipAddingOwnerRefInSecretRef(resource.kind) && !managed;
  if (tie) {
    if (auto s = Tie(client, kube::Secrets, *secret, resource, common::SecretFinalizer(resource.kind, resource.metadata.name));
        !s)
      return {out, s.error()};
  }
  out.Data = std::move(data);
  return {out, {}};
}

Loaded<Credential> CredentialLoader::LoadCredentialWithData(const std::string& directoryPath,
                                                            const std::string& secretName) const {
  auto r = LoadCredential(directoryPath, secretName);
  // With a Secret reference the data is already loaded, so the result is returned as it is, as is
  // an error.
  if (r.err || directoryPath.empty()) return r;
  const std::string& dir = r.value->DirectoryPathInContainer;
  auto [files, err] = common::GetDPICKeys(dir);
  if (err)
    return {std::nullopt, errors::E(errors::KindK8sDPICIssue,
                                    "unable to read directoryPathInContainer " + dir + " in Tamber pod", err)};
  r.value->Data = std::move(files);
  r.value->LoadType = std::string(LoadTypeDirectoryPathInContainer);
  return r;
}

Loaded<Config> ConfigLoader::LoadConfigMap(const std::string& name) const {
  Config out;
  out.ConfigRef = name;
  const std::string& ns = resource.metadata.namespace_;
  auto cm = client.Get(kube::ConfigMaps, ns, name);
  if (!cm) {
    if (kube::IsNotFound(cm.error()))
      return {out, errors::E(errors::KindK8sConfigMapIssue,
                             "configRef name:[" + name + "], namespace:[" + ns + "] not found")};
    return {out, k8s::FromAPIError(cm.error())};
  }
  auto data = k8s::ConfigMapData(*cm);
  if (data.empty())
    return {out, errors::E(errors::KindInputValidationError,
                           "data section missing in the configRef name:[" + name + "], namespace:[" + ns + "]")};
  auto annotations = StringMapAt(*cm, "annotations");
  // Unlike for Secrets, neither the resource's kind nor the managed labels matter here.
  if (!annotations.contains(ann::DisableConfigWatchAnnotation) && !BeingDeleted(resource)) {
    // The finalizer of a Schema carries no name, so Schemas using the same ConfigMap share one
    // entry. For a second Schema, Tie finds the finalizer present and adds just its owner
    // reference.
    std::string fin = resource.kind == "Schema" ? common::ConfigMapFinalizer(resource.kind, "")
                                                : common::ConfigMapFinalizer(resource.kind, resource.metadata.name);
    if (auto s = Tie(client, kube::ConfigMaps, *cm, resource, fin); !s) return {out, s.error()};
  }
  out.Data = std::move(data);
  return {out, {}};
}

}  // namespace ostrel::transformers::secrets
