/*
 * Decides whether a pod overlay may be merged, by returning the first rule it breaks or success.
 * One validator looks at the whole overlay document, one walks a block list of dotted paths over
 * raw JSON, and one runs a list of comparison functions against the generated StatefulSet. Block
 * lists are assembled by the factory functions from fixed entries plus entries derived from the
 * fields the resource sets, so getNonNilFields feeds the custom block lists, which feed the
 * factories. Validators hold their own JSON values and change nothing, so they do not depend on
 * one another's results.
 */
#include "pkg/workflow/podoverlay/validators.h"

#include <set>

#include "api/v1beta1/codec.h"
#include "pkg/controller_pkg/labels/labels.h"
#include "pkg/transformers/options.h"
#include "pkg/transformers/pod-template/pod_template.h"

namespace ostrel::workflow::podoverlay {
namespace {

namespace pt = ::ostrel::transformers::pod_template;

// Fills "%s" from left to right, so errorMessageContainer with "kafka" and "image" gives
// "configure container: [kafka].image through pod-overlay is not allowed". Inserted text is not
// scanned again, so a name containing "%s" stays as it is. A "%s" left over once the arguments run
// out is copied literally, and surplus arguments are ignored.
std::string Format(std::string_view fmt, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] == 's' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += fmt[i];
    }
  }
  return out;
}

errors::ErrorValue Input(std::string msg) { return errors::E(errors::KindInputValidationError, std::move(msg)); }

// Returns a pointer into v, so it lives no longer than v does. A missing key or a non-object on
// the way gives nullptr, but a JSON null at the end of the path is returned as a real pointer;
// callers therefore still test the type.
const json::Value* At(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value* cur = &v;
  for (const char* key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Copies the elements. An absent value or one that is not an array becomes an empty list, which
// lets callers pass the result of At unchecked.
pt::Objects List(const json::Value* v) {
  pt::Objects out;
  if (v != nullptr && v->is_array())
    for (const auto& e : *v) out.push_back(e);
  return out;
}

// Strings come out without quotes and other values as JSON, so messages read "not Deployment" and
// a number prints as its digits.
std::string Text(const json::Value& v) { return v.is_string() ? v.get<std::string>() : json::Marshal(v); }

std::map<std::string, std::string> StringMap(const json::Value* v) {
  std::map<std::string, std::string> out;
  if (v != nullptr && v->is_object())
    for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = Text(it.value());
  return out;
}

// The checks of the operator's label (annotation) rules, then no key the
// generated object already has.
errors::Status CheckMap(const json::Value* overlay, const json::Value* generated, bool labels, const char* what) {
  // Absent, null or non-object input becomes an empty map here, and an empty map passes without
  // consulting the operator's rules.
  auto mine = StringMap(overlay);
  if (mine.empty()) return {};
  // The operator's rules run first, so a reserved key is reported as such even if the generated
  // object has it too.
  auto s = labels ? controller_pkg::labels::ValidateLabels(mine) : controller_pkg::labels::ValidateAnnotations(mine);
  if (!s) return s;
  auto theirs = StringMap(generated);
  // Just the key counts: repeating a generated label with the same value is still a duplicate. The
  // map is sorted, so with several duplicates the alphabetically first key is named.
  for (const auto& [k, v] : mine)
    if (theirs.contains(k)) return errors::Fail(std::string("duplicate ") + what + " found: " + k);
  return {};
}

// Gives "" for a non-object, a missing name or a name that is not a string, so a nameless element
// matches another nameless one when names are compared.
std::string NameOf(const json::Value& v) {
  auto it = v.is_object() ? v.find("name") : v.end();
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Recognises Kubernetes strategic merge directives. The first two are whole keys; the other two
// are prefixes followed by a field name, as in "$setElementOrder/containers".
bool IsDirective(std::string_view key) {
  return key == "$patch" || key == "$retainKeys" || key.starts_with("$setElementOrder/") ||
         key.starts_with("$deleteFromPrimitiveList/");
}

// The first patch directive anywhere in the value.
std::optional<std::string> FindDirective(const json::Value& v) {
  // Searches depth first, testing a key before descending into its value. Just the key is
  // returned, not its location, which is why callers supply the enclosing path for the message.
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (IsDirective(it.key())) return it.key();
      if (auto d = FindDirective(it.value())) return d;
    }
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (auto d = FindDirective(e)) return d;
  }
  return std::nullopt;
}

errors::ErrorValue DirectiveRefused(std::string_view directive, std::string_view where) {
  return Input("forbidden to use patch directive " + std::string(directive) + " at " + std::string(where) +
               " in pod-overlay: it would remove or replace what the operator generates");
}

}  // namespace

// Runs the functions in list order and stops at the first failure. Wrapping gives that failure the
// input-validation kind, whatever kind the function itself reported.
errors::Status TypedValidator::ValidatePodOverlay() const {
  for (auto f : validateFuncs_)
    if (auto s = f(originalSts_, podSpec_); !s) return std::unexpected(errors::E(errors::KindInputValidationError, s.error()));
  return {};
}

errors::Status UnstructuredValidator::ValidatePodOverlay() const {
  // Paths are visited in sorted order, so when several blocked fields are present, spec.affinity
  // is reported before spec.imagePullSecrets.
  for (const auto& [path, msg] : blockListToErrMsg_) {
    const json::Value* cur = &unstructured_;
    std::string walked;
    bool present = true;
    std::size_t start = 0;
    // Takes one path segment per round. For "spec.affinity" the first round finds the dot at 4,
    // enters "spec" and sets start to 5; the second finds no dot, enters "affinity" and leaves
    // with present still true.
    while (start <= path.size()) {
      std::size_t dot = path.find('.', start);
      std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      // A value in the middle of the path that is not a map, null included, is an error and not an
      // absent field, since the walk cannot tell what lies below it.
      if (!cur->is_object())
        return errors::Fail("failed to traverse unstructured object: " + walked + " accessor error: " + Text(*cur) +
                            " is of the type " + cur->type_name() + ", expected map[string]interface{}");
      walked += "." + key;
      auto it = cur->find(key);
      // A segment missing at any depth means the blocked field is not set, so this entry passes
      // and the next one is tried.
      if (it == cur->end()) {
        present = false;
        break;
      }
      cur = &*it;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // Presence alone refuses: an empty map, an empty list or null at the end of the path counts as
    // set.
    if (present) return std::unexpected(Input(msg));
  }
  return {};
}

// Works from the outside in: top-level keys, then metadata, then spec.template and its generated
// lists. The first broken rule is returned.
errors::Status ReachValidator::ValidatePodOverlay() const {
  static const std::set<std::string> kTop = {"apiVersion", "kind", "metadata", "spec"};
  for (auto it = overlay_.begin(); it != overlay_.end(); ++it) {
    if (!kTop.contains(it.key()))
      return std::unexpected(Input("forbidden to set field " + it.key() +
                                   " beside spec in pod-overlay, please configure fields under spec.template only"));
  }
  // Leaving out apiVersion or kind is fine; a given value must match exactly.
  if (const json::Value* v = At(overlay_, {"apiVersion"}); v != nullptr && *v != "apps/v1")
    return std::unexpected(Input("pod-overlay apiVersion must be apps/v1, not " + Text(*v)));
  if (const json::Value* v = At(overlay_, {"kind"}); v != nullptr && *v != "StatefulSet")
    return std::unexpected(Input("pod-overlay kind must be StatefulSet, not " + Text(*v)));
  if (const json::Value* meta = At(overlay_, {"metadata"})) {
    // A bare "metadata:" parses as null and is refused here, before the loop over its keys.
    if (!meta->is_object()) return std::unexpected(Input("pod-overlay metadata must be a map"));
    for (auto it = meta->begin(); it != meta->end(); ++it)
      if (it.key() != "labels" && it.key() != "annotations")
        return std::unexpected(
            Input("forbidden to set metadata." + it.key() + " through pod-overlay, only labels and annotations"));
    // Must come before the label check: otherwise a "$patch" inside labels would be treated as a
    // label key and judged by the wrong rule.
    if (auto d = FindDirective(*meta)) return std::unexpected(DirectiveRefused(*d, "metadata"));
    // Compares with the labels of the StatefulSet itself; the labels of its pod template are a
    // separate map, covered by ValidateLabel.
    if (auto s = CheckMap(At(*meta, {"labels"}), At(originalSts_, {"metadata", "labels"}), true, "label"); !s)
      return std::unexpected(errors::E(errors::KindInputValidationError, s.error()));
    if (auto s = CheckMap(At(*meta, {"annotations"}), At(originalSts_, {"metadata", "annotations"}), false,
                          "annotation");
        !s)
      return std::unexpected(errors::E(errors::KindInputValidationError, s.error()));
  }

  const json::Value* tmpl = At(overlay_, {"spec", "template"});
  // Without a template map there are no pod-level directives to look for.
  if (tmpl == nullptr || !tmpl->is_object()) return {};
  // Looks at the template's own keys and not below them, because directives deeper in the pod spec
  // can be legitimate and are judged by location further down.
  for (auto it = tmpl->begin(); it != tmpl->end(); ++it)
    if (IsDirective(it.key())) return std::unexpected(DirectiveRefused(it.key(), "spec.template"));
  // Within the pod's metadata a directive is refused at any depth and reported at
  // spec.template.metadata, even when it sits inside labels.
  if (const json::Value* meta = At(*tmpl, {"metadata"}))
    if (auto d = FindDirective(*meta)) return std::unexpected(DirectiveRefused(*d, "spec.template.metadata"));
  const json::Value* spec = At(*tmpl, {"spec"});
  if (spec == nullptr || !spec->is_object()) return {};
  // The lists whose elements are matched by name against the generated StatefulSet.
  static const std::set<std::string> kGeneratedLists = {"containers", "initContainers", "volumes"};
  for (auto it = spec->begin(); it != spec->end(); ++it) {
    const std::string& key = it.key();
    if (key == "$patch" || key == "$retainKeys") return std::unexpected(DirectiveRefused(key, "spec.template.spec"));
    // 17 is the length of "$setElementOrder/", so "$setElementOrder/containers" leaves
    // "containers" and is refused, while an order for a list outside the set passes.
    if (key.starts_with("$setElementOrder/") && kGeneratedLists.contains(key.substr(17)))
      return std::unexpected(DirectiveRefused(key, "spec.template.spec"));
  }
  for (const auto& list : kGeneratedLists) {
    const json::Value* elements = At(*spec, {list.c_str()});
    if (elements == nullptr || !elements->is_array()) continue;
    std::set<std::string> generated;
    // Collects the names the generated list already holds; they separate the operator's elements
    // from those the overlay adds.
    for (const auto& g : List(At(originalSts_, {"spec", "template", "spec", list.c_str()}))) generated.insert(NameOf(g));
    for (const auto& e : *elements) {
      const std::string where = "spec.template.spec." + list;
      // In a strategic merge, an element with $patch and no name acts on the whole list, so it is
      // refused before any comparison by name.
      if (e.is_object() && e.contains("$patch") && !e.contains("name"))
        return std::unexpected(DirectiveRefused("$patch", where));
      // An element the overlay adds itself may use directives, since they reach nothing generated.
      if (!generated.contains(NameOf(e))) continue;
      if (auto d = FindDirective(e)) return std::unexpected(DirectiveRefused(*d, where + "[name=" + NameOf(e) + "]"));
    }
  }
  return {};
}

errors::Result<std::unique_ptr<UnstructuredValidator>> NewPodTemplateSpecValidator(const BlockList& added,
                                                                                  const json::Value& podTemplateSpec) {
  // Paths start at the pod template, so "spec.affinity" here is spec.template.spec.affinity in the
  // overlay document.
  BlockList list = {
      {"spec.affinity",
       Format(errorMessagePodSpec, {"spec.affinity", "spec.oneReplicaPerNode and spec.podTemplate.affinity"})},
      {"spec.imagePullSecrets", Format(errorMessagePodSpec, {"spec.imagePullSecrets", "spec.image.pullSecretRef"})},
  };
  // Added entries are written last, so for the same path their message replaces the fixed one.
  for (const auto& [k, v] : added) list[k] = v;
  return std::make_unique<UnstructuredValidator>(podTemplateSpec, std::move(list));
}

errors::Result<std::unique_ptr<UnstructuredValidator>> NewContainerValidator(const std::optional<BlockList>& added,
                                                                            const json::Value& container) {
  // A copy, so that removing the empty resources below does not alter the caller's container.
  json::Value c = container;
  // Needed because the walk refuses on presence alone: resources: {} is dropped and passes, while
  // resources with limits stays and is caught if "added" blocks it.
  if (c.is_object())
    if (auto it = c.find("resources"); it != c.end() && it->is_object() && it->empty()) c.erase(it);
  const std::string name = NameOf(container);
  BlockList list;
  // These fields are refused on any container given to this factory, so the caller decides which
  // containers are covered. Their paths have one segment because the walk starts at the container
  // itself.
  for (const char* field : {"command", "image", "imagePullPolicy", "args", "readinessProbe", "livenessProbe"})
    list[field] = Format(errorMessageContainer, {name, field});
  if (added)
    for (const auto& [k, v] : *added) list[k] = v;
  return std::make_unique<UnstructuredValidator>(std::move(c), std::move(list));
}

std::unique_ptr<TypedValidator> NewTypedValidator(const json::Value& podSpec, const json::Value& originalSts) {
  // The order fixes which message wins when several rules are broken: labels, annotations,
  // volumes, then mounts.
  return std::make_unique<TypedValidator>(podSpec, originalSts,
                                          std::vector<validateFunc>{ValidateLabel, ValidateAnnotation, ValidateVolume,
                                                                    validateVolumeMount});
}

errors::Result<std::vector<std::string>> getNonNilFields(const std::optional<v1beta1::K8sPodTemplate>& podTemplate) {
  std::vector<std::string> out;
  if (!podTemplate) return out;
  // Encoding to JSON yields field names in their JSON spelling, which is what the custom block
  // lists compare with.
  json::Value v = json::Encode(*podTemplate);
  if (!v.is_object()) return errors::Fail("failed to convert spec.podTemplate to json string: not an object");
  // Values that count as nil are skipped, so a field the resource leaves unset does not block the
  // overlay.
  for (auto it = v.begin(); it != v.end(); ++it)
    if (!transformers::IsNil(it.value())) out.push_back(it.key());
  return out;
}

BlockList getPodCustomBlockList(const std::vector<std::string>& fields) {
  // Maps a field of spec.podTemplate to its path in the pod template. Names mostly agree, but
  // podSecurityContext becomes spec.securityContext. Fields without an entry here add no block.
  static const std::map<std::string, std::string> kPaths = {
      {"podSecurityContext", "spec.securityContext"},
      {"serviceAccountName", "spec.serviceAccountName"},
      {"tolerations", "spec.tolerations"},
      {"terminationGracePeriodSeconds", "spec.terminationGracePeriodSeconds"},
      {"topologySpreadConstraints", "spec.topologySpreadConstraints"},
      {"priorityClassName", "spec.priorityClassName"},
  };
  BlockList out;
  // The leading space in the message is part of the text the tests expect.
  for (const auto& f : fields)
    if (auto it = kPaths.find(f); it != kPaths.end())
      out[it->second] = Format(" %s has been set in the first-class API <cr>.spec.podTemplate", {it->second});
  return out;
}

// Covers the two settings that belong to a container and not to the pod: "resources" yields "main
// container.resources has been set in the first-class API <cr>.spec.podTemplate".
BlockList getContainerCustomBlockList(const std::vector<std::string>& fields) {
  BlockList out;
  for (const auto& f : fields)
    if (f == "securityContext" || f == "resources")
      out[f] = Format("main container.%s has been set in the first-class API <cr>.spec.podTemplate", {f});
  return out;
}

namespace {
// Returns a pointer into the list, or nullptr if the list is absent or has no such name. If a name
// occurs twice, the first one is used.
const json::Value* FirstNamed(const json::Value* list, std::string_view name) {
  if (list == nullptr || !list->is_array()) return nullptr;
  for (const auto& c : *list)
    if (NameOf(c) == name) return &c;
  return nullptr;
}
}  // namespace

const json::Value* getDefaultInitContainer(const json::Value& podTemplateSpec) {
  return FirstNamed(At(podTemplateSpec, {"spec", "initContainers"}), DefaultInitContainerName);
}

// The main container is recognised by carrying the resource's name. The pointer borrows from
// podTemplateSpec.
const json::Value* getMainContainer(const json::Value& podTemplateSpec, std::string_view crName) {
  return FirstNamed(At(podTemplateSpec, {"spec", "containers"}), crName);
}

// Takes the generated StatefulSet first, the reverse of NewTypedValidator. Both are plain JSON
// values, so swapped arguments would compile. The paths differ because podSpec is already the pod
// template, while the StatefulSet holds its template under spec.template.
errors::Status ValidateLabel(const json::Value& originalSts, const json::Value& podSpec) {
  return CheckMap(At(podSpec, {"metadata", "labels"}), At(originalSts, {"spec", "template", "metadata", "labels"}),
                  true, "label");
}

errors::Status ValidateAnnotation(const json::Value& originalSts, const json::Value& podSpec) {
  return CheckMap(At(podSpec, {"metadata", "annotations"}),
                  At(originalSts, {"spec", "template", "metadata", "annotations"}), false, "annotation");
}

// Generated volumes go first and the overlay's second; the check covers clashes with internal
// names as well as repeats within the overlay's list.
errors::Status ValidateVolume(const json::Value& originalSts, const json::Value& podSpec) {
  return pt::ValidateCustomVolumes(List(At(originalSts, {"spec", "template", "spec", "volumes"})),
                                   List(At(podSpec, {"spec", "volumes"})));
}

errors::Status validateVolumeMount(const json::Value& originalSts, const json::Value& podSpec) {
  auto generated = List(At(originalSts, {"spec", "template", "spec", "containers"}));
  // Guards the front() calls below, which are undefined on an empty list.
  if (generated.empty()) return {};
  // The first generated container is taken as the main one, and the overlay's entry is looked up
  // by its name. Mounts of other containers are not compared.
  const json::Value* mine = FirstNamed(At(podSpec, {"spec", "containers"}), NameOf(generated.front()));
  if (mine == nullptr) return {};
  return pt::ValidateCustomVolumeMounts(List(At(generated.front(), {"volumeMounts"})), List(At(*mine, {"volumeMounts"})));
}

}  // namespace ostrel::workflow::podoverlay
