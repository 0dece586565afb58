#pragma once
// The checks a pod overlay passes before it is merged into a generated
// StatefulSet: it may not take over what the operator generates (labels,
// annotations, volumes and mounts of the generated pod, patch directives that
// would remove or replace generated parts) nor what the resource's own
// first-class fields set (a fixed block list of JSON paths, plus the fields
// the resource's spec.podTemplate sets).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "platform/json/json.h"

namespace ostrel::workflow::podoverlay {

using BlockList = std::map<std::string, std::string>;  // dotted JSON path -> message

inline constexpr char errorMessagePodSpec[] =
    "configure %s through pod-overlay is not allowed, please use first-class API <cr>.%s instead";
inline constexpr char errorMessageContainer[] = "configure container: [%s].%s through pod-overlay is not allowed";
inline constexpr char DefaultInitContainerName[] = "config-init-container";

class PodOverLayValidator {
 public:
  virtual ~PodOverLayValidator() = default;
  virtual errors::Status ValidatePodOverlay() const = 0;
};

// Compares the overlay's pod template with the generated StatefulSet.
using validateFunc = errors::Status (*)(const json::Value& originalSts, const json::Value& podSpec);

class TypedValidator final : public PodOverLayValidator {
 public:
  TypedValidator(json::Value podSpec, json::Value originalSts, std::vector<validateFunc> validateFuncs)
      : podSpec_(std::move(podSpec)), originalSts_(std::move(originalSts)), validateFuncs_(std::move(validateFuncs)) {}
  // The first failing check, as an input error (kind 9).
  errors::Status ValidatePodOverlay() const override;

 private:
  json::Value podSpec_;
  json::Value originalSts_;
  std::vector<validateFunc> validateFuncs_;
};

// Refuses the fields of the block list that are present (kind 9).
class UnstructuredValidator final : public PodOverLayValidator {
 public:
  UnstructuredValidator(json::Value unstructured, BlockList blockListToErrMsg)
      : unstructured_(std::move(unstructured)), blockListToErrMsg_(std::move(blockListToErrMsg)) {}
  errors::Status ValidatePodOverlay() const override;

 private:
  json::Value unstructured_;
  BlockList blockListToErrMsg_;
};

// The overlay document's reach: its top level (apiVersion "apps/v1", kind
// "StatefulSet", metadata with labels and annotations) and patch directives
// that would remove or replace generated parts (kind 9).
class ReachValidator final : public PodOverLayValidator {
 public:
  ReachValidator(json::Value overlay, json::Value originalSts)
      : overlay_(std::move(overlay)), originalSts_(std::move(originalSts)) {}
  errors::Status ValidatePodOverlay() const override;

 private:
  json::Value overlay_;
  json::Value originalSts_;
};

// The pod-level validator of the overlay template (spec.template).
errors::Result<std::unique_ptr<UnstructuredValidator>> NewPodTemplateSpecValidator(const BlockList& added,
                                                                                  const json::Value& podTemplateSpec);
// A container's validator; an empty "resources" record does not count as set.
errors::Result<std::unique_ptr<UnstructuredValidator>> NewContainerValidator(const std::optional<BlockList>& added,
                                                                            const json::Value& container);
// Labels, annotations, volumes and the main container's mounts.
std::unique_ptr<TypedValidator> NewTypedValidator(const json::Value& podSpec, const json::Value& originalSts);

// The top-level fields of the resource's pod template that are set.
errors::Result<std::vector<std::string>> getNonNilFields(const std::optional<v1beta1::K8sPodTemplate>& podTemplate);
BlockList getPodCustomBlockList(const std::vector<std::string>& fields);
BlockList getContainerCustomBlockList(const std::vector<std::string>& fields);
// The first container of the overlay template with the name, or none.
const json::Value* getDefaultInitContainer(const json::Value& podTemplateSpec);
const json::Value* getMainContainer(const json::Value& podTemplateSpec, std::string_view crName);

errors::Status ValidateLabel(const json::Value& originalSts, const json::Value& podSpec);
errors::Status ValidateAnnotation(const json::Value& originalSts, const json::Value& podSpec);
errors::Status ValidateVolume(const json::Value& originalSts, const json::Value& podSpec);
errors::Status validateVolumeMount(const json::Value& originalSts, const json::Value& podSpec);

}  // namespace ostrel::workflow::podoverlay
