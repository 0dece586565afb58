#pragma once
// The object writer of a reconciler: writes the objects a builder renders as
// children of their custom resource, with the last-applied annotation
// (last_applied.h) that makes a repeated write of an unchanged object a no-op
// (comparison.h), and writes the status of custom resources.
//
// Objects and custom resources are JSON documents (apiVersion, kind,
// metadata, ...). Events go to the custom resource through an EventRecorder.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "platform/ctrl/recorder.h"
#include "platform/json/raw.h"
#include "platform/kube/client.h"

namespace ostrel::controller_pkg {

using ctrl::EventTypeNormal;
using ctrl::EventTypeWarning;

// Records Kubernetes events on an object (the controller runtime's recorder
// plugs in here). Must be safe for concurrent use.
class EventRecorder {
 public:
  virtual ~EventRecorder() = default;
  virtual void Event(const nlohmann::ordered_json& object, std::string_view type, std::string_view reason,
                     std::string_view message) = 0;
};

class VanthClient {
 public:
  virtual ~VanthClient() = default;
  // Creates `desired` or sends a strategic merge patch that brings the stored
  // object in line with it. `current` receives the stored object as read.
  virtual errors::Status CreateOrPatch(const nlohmann::ordered_json& crObj, nlohmann::ordered_json& desired,
                                       nlohmann::ordered_json& current) const = 0;
  // Creates `desired` or, when the stored object differs, replaces it; the
  // stored object's finalizers stay (another controller's work on the object
  // is not cut short). `current` receives the stored object as read; after a create of a
  // ConfigMap, Secret or StatefulSet, the object the API server returned.
  virtual errors::Status CreateOrUpdateResource(const nlohmann::ordered_json& crObj, nlohmann::ordered_json& desired,
                                                nlohmann::ordered_json& current) const = 0;
  // Deletes the stored object `obj` names, unless another resource controls
  // it (the input error of CreateOrUpdateResource, and nothing deleted). An
  // object that is already gone counts as deleted.
  virtual errors::Status DeleteResource(const nlohmann::ordered_json& crObj,
                                        const nlohmann::ordered_json& obj) const = 0;
  // Writes the status of the custom resource. The resource takes the new
  // resource version when the write held at its own; after a version conflict
  // the status is written onto the object read again, and the resource keeps
  // its version (it does not hold what was written meanwhile).
  virtual errors::Status UpdateStatus(nlohmann::ordered_json& crObj) const = 0;
};

// The writer of one reconciler. `client` reads (through the cache when it
// is one) and writes; it and `recorder` must outlive the writer.
std::unique_ptr<VanthClient> NewBaseController(std::string name, const kube::Writer& client, EventRecorder& recorder,
                                               log::Logger log);

// "*v1.Secret", "*v1.StatefulSet", ... as messages name an object's type.
std::string TypeText(std::string_view kind);

// A log constructor as reconcilers install it: the base logger with
// "controller" (the controller name), "controllerGroup" and "controllerKind"
// of the reconciled kind. emptyObject is an empty resource of that kind
// (apiVersion and kind set), resolved through the scheme; a kind the scheme
// does not know is its error. Every request gets the same logger, to which the
// reconciler adds the request's name and namespace.
using LogConstructor = std::function<log::Logger()>;
errors::Result<LogConstructor> GetLogConstructor(const nlohmann::ordered_json& emptyObject,
                                                 const kube::KindRegistry& scheme, const log::Logger& base,
                                                 std::string_view controllerName);

}  // namespace ostrel::controller_pkg
