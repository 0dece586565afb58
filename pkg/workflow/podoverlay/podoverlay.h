#pragma once
// The user's pod overlay: a partial StatefulSet (spec.template only) in the
// ConfigMap that the resource's annotation
// "platform.ostrel.example/pod-overlay-configmap-name" names, under the key
// "pod-template.yaml". After a workload builder has produced its resources
// map, PodOverlayWorkflow loads the overlay, checks it (validators.h), merges
// it into the generated StatefulSet as a strategic merge patch and puts the
// patched StatefulSet into the map. A failure leaves the generated
// StatefulSet in the map; the reconciler applies it, reports the failure in
// the pod-overlay condition and returns the error at the end.
//
// What an overlay may reach: the pod template (its metadata, containers,
// init containers, volumes and the rest of the pod specification, sidecars,
// privileged settings and host paths included: the namespace's Pod Security
// admission governs the pods) and the StatefulSet's own labels and
// annotations; not the StatefulSet's replicas, selector, claim templates or
// update strategy, nor fields the resource's first-class API sets, nor
// generated labels, annotations, volumes and mounts, nor patch directives
// that would remove or replace generated parts.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/controller_pkg/resource.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/workflow/podoverlay/validators.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"

namespace ostrel::workflow::podoverlay {

inline constexpr char PodOverlayCondition[] = "platform.ostrel.example/pod-overlay";
inline constexpr char PodOverlayKey[] = "pod-template.yaml";
// Aliases may expand an overlay to at most this much JSON.
inline constexpr std::size_t MaxOverlayJSONBytes = std::size_t{1} << 20;

// The parsed overlay document.
struct PodOverlay {
  json::Value Spec;  // the "spec" of the document: {"template": {...}}
};

class PodOverlayManager {
 public:
  PodOverlayManager(const kube::Writer& client, json::Value crObj, std::optional<v1beta1::K8sPodTemplate> podTemplate,
                    log::Logger log)
      : client_(client), crObj_(std::move(crObj)), podTemplate_(std::move(podTemplate)), log_(std::move(log)) {}

  // Whether an overlay is there and passed its checks.
  errors::Result<bool> Prepare(const json::Value& generatedSts);
  // The generated StatefulSet with the overlay merged in.
  errors::Result<json::Value> GetStatefulSet(const json::Value& generatedSts);
  // The pod-overlay condition to set, or none.
  std::optional<v1beta1::Condition> GetCondition(const std::vector<v1beta1::Condition>& current) const;
  void SetPatchJsonBytes(std::string bytes);
  // The first failure of this run.
  const errors::ErrorValue& Err() const { return err_; }
  const std::string& PatchJsonBytes() const { return patchJsonBytes_; }

 private:
  errors::Status loadPodTemplate();
  errors::Status setValidator(const json::Value& generatedSts);
  bool Annotated() const;
  errors::ErrorValue Fail(errors::ErrorValue err, const char* what);

  const kube::Writer& client_;
  json::Value crObj_;
  std::optional<v1beta1::K8sPodTemplate> podTemplate_;
  PodOverlay podOverlay_;
  json::Value overlayDocument_;
  std::vector<std::unique_ptr<PodOverLayValidator>> validators_;
  std::string patchJsonBytes_;
  log::Logger log_;
  errors::ErrorValue err_;
};

// Applies the resource's overlay to the StatefulSet of the map. The manager
// always comes back, for the condition; with an error the map is unchanged.
struct Applied {
  std::unique_ptr<PodOverlayManager> manager;
  errors::ErrorValue err;
};
Applied PodOverlayWorkflow(const kube::Writer& client, const json::Value& crObj,
                           const std::optional<v1beta1::K8sPodTemplate>& podTemplate,
                           controller_pkg::ResourcesMap& resources, const log::Logger& log);

// The overlay text as a document: one YAML document, aliases bounded, kind 9
// on failure.
errors::Result<json::Value> parse(std::string_view text);
errors::Result<json::Value> getUnstructuredObject(std::string_view jsonText);

// The text cut to at most 400 bytes, on a character boundary.
std::string CutMessage(std::string_view text);

}  // namespace ostrel::workflow::podoverlay
