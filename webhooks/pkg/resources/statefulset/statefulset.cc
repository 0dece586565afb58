/*
 * Decides whether a StatefulSet may be deleted by itself. Validate reads the StatefulSet, takes
 * the type and name of its owning resource from two labels and picks the matching getter;
 * ForResource then judges by that resource's labels. Without an opt-out label the answer is a
 * refusal that points to the resource, and an opt-out still has to pass the volume check where the
 * type has volumes.
 */
#include "webhooks/pkg/resources/statefulset/statefulset.h"

#include "pkg/k8s/objects.h"
#include "webhooks/pkg/metadata/metadata.h"

namespace ostrel::webhooks::resources::statefulset {

namespace {

// The decision once the StatefulSet's resource has been read.
template <class T>
util::Response ForResource(const kube::Reader& reader, const log::Logger& log, const errors::Result<T>& cr,
                           const std::string& type, const std::string& crName, bool hasVolumes) {
  // Must come first: the code below dereferences cr, which holds a value only if the read
  // succeeded.
  if (auto r = util::ExistenceCheck(log, cr, type)) return *r;
  const auto& labels = cr->metadata.labels;
  // Checked before the deletion label, so a disabled resource is let through without a look at its
  // volumes.
  if (metadata::HasTrue(labels, metadata::DisableLabel)) {
    return util::AllowResponse(log, type + " has label: " + metadata::DisableLabel);
  }
  if (metadata::HasTrue(labels, metadata::AllowStatefulSetDeletionLabel)) {
    std::string optedOut = type + " has label: " + metadata::AllowStatefulSetDeletionLabel;
    if (!hasVolumes) return util::AllowResponse(log, optedOut + " and does not have any persistent volumes");
    util::Verdict v = util::ValidatePVsReclaimPolicy(reader, util::View(*cr));
    // Only a clean pass gets the label text in front; a refusal or an error keeps its own reason.
    if (v.allowed && !v.err) v.reason = optedOut + " and " + v.reason;
    return util::AdmissionResponse(log, v);
  }
  return util::DenyResponse(log, "statefulsets should not be deleted, instead delete " + type + " [" + crName +
                                     "] itself");
}

}  // namespace

util::Response StatefulsetValidator::Validate(const util::Request& req) const {
  log::Logger log = util::RequestLogger(log_, req);
  if (req.operation != "DELETE") return util::AllowResponse(log, "operation allowed");
  auto sts = k8s::GetStatefulSet(reader_, req.name, req.namespace_);
  if (auto r = util::ExistenceCheck(log, sts, "statefulset")) return *r;
  auto labels = (*sts)["metadata"].value("labels", json::Value::object());
  std::string name = (*sts)["metadata"].value("name", req.name);
  // The type label is checked first, so it is the one named when both are missing.
  for (const char* key : {metadata::TypeLabel, metadata::CRNameLabel}) {
    if (!labels.contains(key) || !labels[key].is_string()) {
      return util::ErrorResponse(log, errors::New("statefulset [" + name + "] missing " + key + " label"),
                                 "statefulset missing label");
    }
  }
  std::string type = labels[metadata::TypeLabel].get<std::string>();
  std::string crName = labels[metadata::CRNameLabel].get<std::string>();
  const std::string& ns = req.namespace_;
  // The last argument says whether the type has volumes to check; it is false for connect,
  // kafkaportico and lexicor.
  if (type == "kafka") return ForResource(reader_, log, k8s::GetKafkaCluster(reader_, crName, ns), type, crName, true);
  if (type == "quarndb") {
    return ForResource(reader_, log, k8s::GetQuarnDBCluster(reader_, crName, ns), type, crName, true);
  }
  if (type == "connect") {
    return ForResource(reader_, log, k8s::GetConnectCluster(reader_, crName, ns), type, crName, false);
  }
  if (type == "zookeeper") {
    return ForResource(reader_, log, k8s::GetZookeeperCluster(reader_, crName, ns), type, crName, true);
  }
  if (type == "vigilo") {
    return ForResource(reader_, log, k8s::GetVigiloCluster(reader_, crName, ns), type, crName, true);
  }
  if (type == "kafkaportico") {
    return ForResource(reader_, log, k8s::GetKafkaPorticoCluster(reader_, crName, ns), type, crName, false);
  }
  if (type == "lexicor") {
    return ForResource(reader_, log, k8s::GetLexicorCluster(reader_, crName, ns), type, crName, false);
  }
  if (type == "kraftcontroller") {
    return ForResource(reader_, log, k8s::GetKRaftControllerCluster(reader_, crName, ns), type, crName, true);
  }
  // Reached by a StatefulSet that has both labels but a type not listed above.
  return util::AllowResponse(log, "non ostrel managed cr can be deleted");
}

}  // namespace ostrel::webhooks::resources::statefulset
