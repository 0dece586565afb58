/*
 * Loads a user's partial StatefulSet from a ConfigMap, checks it and merges it into the generated
 * StatefulSet in the resources map. PodOverlayWorkflow drives one PodOverlayManager per call:
 * Prepare has to come before GetStatefulSet, because loading fills overlayDocument_, which the
 * validators check and the merge then applies. Failures in these two steps pass through Fail,
 * which keeps the error in err_ for GetCondition to report. CheckShape runs on the parsed overlay
 * and again on the merged result. The map entry is replaced last, so an early return leaves it as
 * generated.
 */
#include "pkg/workflow/podoverlay/podoverlay.h"

#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/status/status.h"
#include "pkg/transformers/secrets/secrets.h"
#include "platform/kube/meta_codec.h"
#include "platform/smp/smp.h"
#include "platform/yaml/yaml.h"

namespace ostrel::workflow::podoverlay {
namespace {

errors::ErrorValue RefusedInput(std::string msg) { return errors::E(errors::KindInputValidationError, std::move(msg)); }

const json::Value* Field(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Null would also end in the default branch as "number"; the callers rule null out before they
// ask.
std::string GoType(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string: return "string";
    case json::Value::value_t::boolean: return "bool";
    case json::Value::value_t::array: return "array";
    case json::Value::value_t::object: return "object";
    default: return "number";
  }
}

// The shape the document must have where the patch meets generated parts, in
// the decoder's words. Null stands for absent.
struct Shape {
  const char* path;
  bool list;  // a list of objects, else an object
  // Also selects a check: "map[string]string" makes CheckShape look at the values of the map, so a
  // misspelt entry here would lose that check.
  const char* goType;
};
// Parents stand before their children. CheckShape treats a child under a non-object parent as
// absent and relies on the parent's own, earlier row to report it: with "spec: 5" the row "spec"
// fails before "spec.template" is tried.
constexpr Shape kShapes[] = {
    {"spec", false, "v1.StatefulSetSpec"},
    {"spec.template", false, "v1.PodTemplateSpec"},
    {"spec.template.metadata", false, "v1.ObjectMeta"},
    {"spec.template.metadata.labels", false, "map[string]string"},
    {"spec.template.metadata.annotations", false, "map[string]string"},
    {"spec.template.spec", false, "v1.PodSpec"},
    {"spec.template.spec.containers", true, "[]v1.Container"},
    {"spec.template.spec.initContainers", true, "[]v1.Container"},
    {"spec.template.spec.ephemeralContainers", true, "[]v1.EphemeralContainer"},
    {"spec.template.spec.volumes", true, "[]v1.Volume"},
    {"spec.template.spec.tolerations", true, "[]v1.Toleration"},
    {"metadata", false, "v1.ObjectMeta"},
    {"metadata.labels", false, "map[string]string"},
    {"metadata.annotations", false, "map[string]string"},
};

errors::Status CheckShape(const json::Value& doc) {
  for (const auto& s : kShapes) {
    const json::Value* cur = &doc;
    std::string_view path = s.path;
    bool found = true;
    // Takes one key off the front per round: "spec.template.spec" gives "spec", then "template",
    // then "spec", and the path is empty after the last key because find returns npos.
    while (!path.empty()) {
      auto dot = path.find('.');
      std::string key(path.substr(0, dot));
      cur = cur->is_object() ? Field(*cur, key.c_str()) : nullptr;
      if (cur == nullptr) {
        found = false;
        break;
      }
      path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    }
    if (!found || cur->is_null()) continue;
    bool ok = s.list ? cur->is_array() : cur->is_object();
    // Null elements pass, as null does for the field itself; one element of another type fails the
    // whole list.
    if (ok && s.list)
      for (const auto& e : *cur) ok = ok && (e.is_object() || e.is_null());
    // An unquoted "true" or "1" as a label or annotation value arrives as a bool or a number and
    // is refused here.
    if (ok && std::string_view(s.goType) == "map[string]string")
      for (const auto& [k, v] : cur->items()) ok = ok && (v.is_string() || v.is_null());
    if (!ok)
      return errors::Fail("json: cannot unmarshal " + GoType(*cur) + " into Go struct field ." + s.path + " of type " +
                          s.goType);
  }
  return {};
}

}  // namespace

std::string CutMessage(std::string_view text) {
  if (text.size() <= status::kMaxMessageBytes) return std::string(text);
  // text[n] is the first byte that would be dropped. While it is a UTF-8 continuation byte
  // (10xxxxxx), the cut lies inside a character and moves back. With a limit of 400 and a
  // three-byte character starting at offset 399, n goes from 400 to 399 and the whole character is
  // left out.
  std::size_t n = status::kMaxMessageBytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

errors::Result<json::Value> parse(std::string_view text) {
  yaml::Options o;
  o.maxJSONBytes = MaxOverlayJSONBytes;
  auto doc = yaml::ToJSON(text, o);
  auto invalid = [](const std::string& why) {
    return std::unexpected(RefusedInput(std::string(PodOverlayKey) + " has an invalid schema " + why));
  };
  if (!doc) return invalid(doc.error());
  // An empty document decodes to null and passes, so loadPodTemplate can report it as a missing
  // spec.
  if (!doc->is_object() && !doc->is_null())
    return invalid("json: cannot unmarshal " + GoType(*doc) + " into Go value of type podoverlay.PodOverlay");
  if (auto s = CheckShape(*doc); !s) return invalid(s.error().Text());
  return std::move(*doc);
}

errors::Result<json::Value> getUnstructuredObject(std::string_view jsonText) {
  auto v = json::Parse(jsonText);
  if (!v) return errors::Fail("failed to unmarshal json string: " + v.error());
  return std::move(*v);
}

// Only the presence of the key counts, whatever its value. Prepare and GetCondition both ask this,
// so they agree on whether the overlay is enabled.
bool PodOverlayManager::Annotated() const {
  const json::Value* a = Field(crObj_, "metadata");
  a = a ? Field(*a, "annotations") : nullptr;
  return a != nullptr && a->is_object() && a->contains(controller_pkg::annotations::PodOverlayAnnotation);
}

// Logs and stores the error and hands it back, so a caller can wrap it in the same statement. An
// error returned without passing through here does not reach GetCondition.
errors::ErrorValue PodOverlayManager::Fail(errors::ErrorValue err, const char* what) {
  log_.Error(err, what);
  err_ = err;
  return err;
}

void PodOverlayManager::SetPatchJsonBytes(std::string bytes) {
  patchJsonBytes_ = std::move(bytes);
  if (auto v = json::Parse(patchJsonBytes_)) overlayDocument_ = std::move(*v);
}

// Requires Annotated() to hold, since the annotation is read without a check. The members are
// assigned only after the last check, so a refused overlay leaves podOverlay_, overlayDocument_
// and patchJsonBytes_ as they were.
errors::Status PodOverlayManager::loadPodTemplate() {
  const std::string name =
      crObj_["metadata"]["annotations"][controller_pkg::annotations::PodOverlayAnnotation].get<std::string>();
  kube::ObjectMeta meta;
  if (auto d = json::Decode(crObj_.value("metadata", json::Value::object()), meta); !d)
    return errors::Fail("pod-overlay: the resource's metadata: " + d.error());
  // The owner is built from the resource itself; the loader needs it to find the ConfigMap and to
  // tie it to the resource.
  transformers::secrets::Resource owner(crObj_.value("apiVersion", ""), crObj_.value("kind", ""), meta);
  auto cm = transformers::secrets::ConfigLoader{client_, owner}.LoadConfigMap(name);
  if (cm.err) return std::unexpected(cm.err);
  auto text = cm.value->Data.find(PodOverlayKey);
  if (text == cm.value->Data.end())
    return std::unexpected(
        RefusedInput("data section missing key [" + std::string(PodOverlayKey) + "] in the configRef [" + name + "]"));
  auto doc = parse(text->second);
  if (!doc) return std::unexpected(doc.error());
  const json::Value* spec = doc->is_object() ? Field(*doc, "spec") : nullptr;
  const std::string prefix = "failed to find spec field on provided pod template yaml in configmap " + name + " schema: ";
  if (spec == nullptr || spec->is_null()) return std::unexpected(RefusedInput(prefix + "<nil>"));
  if (!spec->is_object() || spec->empty()) return std::unexpected(RefusedInput(prefix + "spec must be a non-empty map"));
  // Even a null value counts as setting the field: "replicas:" with nothing after it is refused
  // just like "replicas: 3".
  for (auto it = spec->begin(); it != spec->end(); ++it)
    if (it.key() != "template")
      return std::unexpected(
          RefusedInput("forbidden to set field " + it.key() + ", please configure fields under spec.template only"));
  // spec points into *doc, so the copy has to be taken before the document is moved away.
  podOverlay_.Spec = *spec;
  overlayDocument_ = std::move(*doc);
  patchJsonBytes_ = json::Marshal(overlayDocument_);
  return {};
}

// The order of the list is the order in which Prepare runs the checks, and the first failure ends
// the run, so it also decides which error the user sees when several apply.
errors::Status PodOverlayManager::setValidator(const json::Value& generatedSts) {
  auto fields = getNonNilFields(podTemplate_);
  if (!fields) return std::unexpected(fields.error());
  const json::Value tmpl = podOverlay_.Spec.value("template", json::Value::object());
  std::vector<std::unique_ptr<PodOverLayValidator>> list;
  // Gets the whole document rather than the template, because labels and annotations of the
  // StatefulSet itself lie outside spec.template.
  list.push_back(std::make_unique<ReachValidator>(overlayDocument_, generatedSts));
  auto spec = NewPodTemplateSpecValidator(getPodCustomBlockList(*fields), tmpl);
  if (!spec) return std::unexpected(spec.error());
  list.push_back(std::move(*spec));
  list.push_back(NewTypedValidator(tmpl, generatedSts));
  // The default init container is checked without a block list, while the main container below
  // gets one built from the fields set in the resource's pod template. Either check is added only
  // if the overlay names that container.
  if (const json::Value* init = getDefaultInitContainer(tmpl)) {
    auto v = NewContainerValidator(std::nullopt, *init);
    if (!v) return std::unexpected(v.error());
    list.push_back(std::move(*v));
  }
  const std::string crName = crObj_["metadata"].value("name", "");
  if (const json::Value* main = getMainContainer(tmpl, crName)) {
    auto v = NewContainerValidator(getContainerCustomBlockList(*fields), *main);
    if (!v) return std::unexpected(v.error());
    list.push_back(std::move(*v));
  }
  // Replaced only once every validator could be built, so a failure above leaves no partial list.
  validators_ = std::move(list);
  return {};
}

// False means that no overlay is asked for, which is no error; the error branch means that one was
// asked for and could not be loaded or did not pass.
errors::Result<bool> PodOverlayManager::Prepare(const json::Value& generatedSts) {
  if (!Annotated()) return false;
  log_ = log_.WithValues("pod-overlay", "enabled");
  if (auto s = loadPodTemplate(); !s) return std::unexpected(Fail(s.error(), "failed to load pod-overlay"));
  if (auto s = setValidator(generatedSts); !s)
    return std::unexpected(Fail(s.error(), "failed to set pod-overlay validators"));
  for (const auto& v : validators_)
    if (auto s = v->ValidatePodOverlay(); !s)
      return std::unexpected(Fail(s.error(), "failed to validate pod-overlay yaml"));
  log_.Debug("pod-overlay yaml is valid", "patch", patchJsonBytes_);
  return true;
}

errors::Result<json::Value> PodOverlayManager::GetStatefulSet(const json::Value& generatedSts) {
  auto patched = smp::StrategicMergePatch(generatedSts, overlayDocument_, smp::SchemaFor("apps", "StatefulSet"));
  if (!patched)
    return std::unexpected(Fail(errors::New(patched.error()), "failed to strategicMergePatch pod-overlay to original statefulSet"));
  // The whole document is merged, not just its spec, so a top-level apiVersion or kind in it could
  // change the type of the result.
  const std::string apiVersion = patched->value("apiVersion", ""), kind = patched->value("kind", "");
  if (apiVersion != "apps/v1" || kind != "StatefulSet")
    return std::unexpected(Fail(RefusedInput("pod-overlay result is not an apps/v1 StatefulSet: apiVersion " + apiVersion +
                                      ", kind " + kind),
                                "failed to decode the patched statefulSet"));
  // Valid parts can still merge into something misshapen, so the result is held to the same table
  // as the overlay.
  if (auto s = CheckShape(*patched); !s)
    return std::unexpected(Fail(RefusedInput("the patched statefulSet is invalid: " + s.error().Text()),
                                "failed to decode the patched statefulSet"));
  log_.Debug("successfully calculated final statefulSet after patching");
  return std::move(*patched);
}

std::optional<v1beta1::Condition> PodOverlayManager::GetCondition(const std::vector<v1beta1::Condition>& current) const {
  const bool had = status::FindStatusCondition(current, PodOverlayCondition) != nullptr;
  if (!Annotated()) {
    // A resource that never used an overlay gets no condition; one that did has its old condition
    // turned to False instead of left standing.
    if (!had) return std::nullopt;
    return status::NewCondition(PodOverlayCondition, status::ConditionFalse, "pod-overlay is disabled",
                                "PodOverlayDisabled");
  }
  // Status True says that the overlay is enabled, not that it worked. Success and failure differ
  // in the reason and message.
  if (err_)
    return status::NewCondition(PodOverlayCondition, status::ConditionTrue, CutMessage(err_.Text()),
                                "PodOverlayProcessFailed");
  return status::NewCondition(PodOverlayCondition, status::ConditionTrue,
                              "successfully patched pod template to statefulSet", "PodOverlayProcessSucceeded");
}

Applied PodOverlayWorkflow(const kube::Writer& client, const json::Value& crObj,
                           const std::optional<v1beta1::K8sPodTemplate>& podTemplate,
                           controller_pkg::ResourcesMap& resources, const log::Logger& log) {
  Applied out{std::make_unique<PodOverlayManager>(client, crObj, podTemplate, log), {}};
  auto it = resources.find(controller_pkg::K8sStatefulSetType);
  // Both a missing entry and an empty list count as no StatefulSet.
  const json::Value* generated = it != resources.end() && !it->second.empty() ? &it->second.front() : nullptr;
  if (generated == nullptr) {
    // Nothing to patch; an overlay asked for all the same is reported.
    const json::Value none = json::Value::object();
    auto ready = out.manager->Prepare(none);
    if (ready && *ready) out.err = errors::New("pod-overlay: the resources map holds no StatefulSet to patch");
    if (!ready) out.err = ready.error();
    return out;
  }
  auto ready = out.manager->Prepare(*generated);
  if (!ready) {
    out.err = ready.error();
    return out;
  }
  if (!*ready) return out;
  auto patched = out.manager->GetStatefulSet(*generated);
  if (!patched) {
    out.err = patched.error();
    return out;
  }
  // Reached only after a successful merge; all failures return above, which keeps the map
  // unchanged on error.
  it->second = controller_pkg::Objects{std::move(*patched)};
  return out;
}

}  // namespace ostrel::workflow::podoverlay
