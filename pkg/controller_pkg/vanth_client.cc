#include "pkg/controller_pkg/vanth_client.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/comparison.h"
#include "pkg/controller_pkg/labels/labels.h"
#include "pkg/controller_pkg/last_applied.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/util.h"
#include "platform/base64/base64.h"
#include "platform/json/json.h"

namespace ostrel::controller_pkg {
namespace {

namespace ann = annotations;
using detail::CalculatePatchFrom;
using detail::LastAppliedText;
using detail::LastAppliedTextOf;
using detail::Original;
using detail::SetLastAppliedText;
using detail::StoredTextOf;

// Write options that collect the response's warnings into `w`.
template <class Options>
Options CollectingWarnings(kube::Warnings& w) {
  Options o;
  o.warnings = &w;
  return o;
}

// A digest of a document exactly as it is: value types, key order and every
// byte of its texts.
using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

void AppendTree(std::string& out, const json::Value& v) {
  auto number = [&out](auto n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); };
  auto text = [&](const std::string& t) {
    number(static_cast<std::uint64_t>(t.size()));
    out += t;
  };
  out += static_cast<char>(v.type());
  switch (v.type()) {
    case json::Value::value_t::object:
      number(static_cast<std::uint64_t>(v.size()));
      for (auto it = v.begin(); it != v.end(); ++it) {
        text(it.key());
        AppendTree(out, it.value());
      }
      return;
    case json::Value::value_t::array:
      number(static_cast<std::uint64_t>(v.size()));
      for (const auto& e : v) AppendTree(out, e);
      return;
    case json::Value::value_t::string:
      text(v.get_ref<const std::string&>());
      return;
    case json::Value::value_t::boolean:
      out += v.get<bool>() ? '1' : '0';
      return;
    case json::Value::value_t::number_integer:
      number(v.get<json::Value::number_integer_t>());
      return;
    case json::Value::value_t::number_unsigned:
      number(v.get<json::Value::number_unsigned_t>());
      return;
    case json::Value::value_t::number_float:
      number(v.get<json::Value::number_float_t>());
      return;
    case json::Value::value_t::binary: {
      const auto& b = v.get_binary();
      number(static_cast<std::uint64_t>(b.size()));
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      out += b.has_subtype() ? '1' : '0';
      number(static_cast<std::uint64_t>(b.has_subtype() ? b.subtype() : 0));
      return;
    }
    default:
      return;
  }
}

Digest DigestOf(const json::Value& v) {
  // Fetched once: looking the algorithm up is a good part of a small digest.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::string bytes;
  bytes.reserve(8192);
  AppendTree(bytes, v);
  Digest d;
  unsigned int size = 0;
  if (sha256 == nullptr || !EVP_Digest(bytes.data(), bytes.size(), d.data(), &size, sha256, nullptr))
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

// The digest that stands for a desired object in the record of unchanged
// comparisons: its last-applied text, which holds all the comparison reads
// of it, when that text reads back as the form; else the whole document.
Digest DigestFor(const json::Value& desired, const LastAppliedText* text) {
  if (text == nullptr || !text->readsBack) return DigestOf(desired);
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(text->compact.data()), text->compact.size(), d.data());
  return d;
}

class BaseController final : public VanthClient {
 public:
  BaseController(std::string name, const kube::Writer& client, EventRecorder& recorder, log::Logger log)
      : name_(std::move(name)), client_(client), recorder_(recorder), log_(std::move(log)) {}

  errors::Status CreateOrUpdateResource(const json::Value& crObj, json::Value& desired,
                                        json::Value& current) const override;
  errors::Status CreateOrPatch(const json::Value& crObj, json::Value& desired, json::Value& current) const override;
  errors::Status DeleteResource(const json::Value& crObj, const json::Value& obj) const override;
  errors::Status UpdateStatus(json::Value& crObj) const override;

 private:
  struct Prepared {
    kube::GroupVersionResource gvr;
    std::string ns, name, type;
    kube::Result<json::Value> stored;
  };
  errors::Result<Prepared> Prepare(const json::Value& crObj, json::Value& desired) const;
  void CarryOverHashes(const json::Value& stored, json::Value& desired) const;

  // What a comparison found unchanged: the stored object's resourceVersion
  // and the digest of the desired object it was compared with. The same
  // pair again gives the same empty patch, so the comparison is skipped: any
  // write of the stored object moves its version, any change of the desired
  // one its digest. Only an empty patch is recorded; a write is compared
  // again on the next apply.
  struct Unchanged {
    std::string resourceVersion;
    Digest desired;
  };
  // By the way of writing (the comparisons differ) and the object.
  static std::string UnchangedKey(char way, const kube::GroupVersionResource& gvr, std::string_view ns,
                                  std::string_view name) {
    std::string key(1, way);
    key += gvr.group + "/" + gvr.resource + "/";
    key += ns;
    key += '/';
    key += name;
    return key;
  }
  bool SeenUnchanged(const std::string& key, const std::string& rv, const Digest& desired) const;
  void RecordUnchanged(const std::string& key, const std::string& rv, const Digest& desired) const;
  void ForgetUnchanged(const std::string& key) const;
  // Entries at most; past it the record starts afresh.
  static constexpr std::size_t kUnchangedLimit = 1 << 16;
  // Logs what the API server warned about a write of the object, such as an
  // unknown or misspelt field that it dropped.
  void LogWarnings(const kube::Warnings& warnings, const json::Value& obj) const;

  std::string name_;
  const kube::Writer& client_;
  EventRecorder& recorder_;
  log::Logger log_;
  mutable std::mutex unchangedMu_;  // guards unchanged_
  mutable std::unordered_map<std::string, Unchanged> unchanged_;
};

bool BaseController::SeenUnchanged(const std::string& key, const std::string& rv, const Digest& desired) const {
  if (rv.empty()) return false;
  std::lock_guard l(unchangedMu_);
  auto it = unchanged_.find(key);
  return it != unchanged_.end() && it->second.resourceVersion == rv && it->second.desired == desired;
}

void BaseController::RecordUnchanged(const std::string& key, const std::string& rv, const Digest& desired) const {
  if (rv.empty()) return;
  std::lock_guard l(unchangedMu_);
  if (unchanged_.size() >= kUnchangedLimit && !unchanged_.contains(key)) unchanged_.clear();
  unchanged_[key] = Unchanged{rv, desired};
}

void BaseController::ForgetUnchanged(const std::string& key) const {
  std::lock_guard l(unchangedMu_);
  unchanged_.erase(key);
}

// Whether the owner reference `r` names `owner` (group, kind and name; the
// version and the uid are not compared, so a resource of the same name that
// replaced an earlier one takes over what that one controlled).
bool RefersTo(const json::Value& r, const json::Value& owner) {
  return kube::SplitApiVersion(r.value("apiVersion", "")).first ==
             kube::SplitApiVersion(ApiVersionOf(owner)).first &&
         r.value("kind", "") == KindOf(owner) && r.value("name", "") == NameOf(owner);
}

// The input error of an object that another resource controls, naming that
// controller; none when no controller or `owner` controls it.
errors::ErrorValue ControlledByAnother(const json::Value& owner, const json::Value& obj) {
  const json::Value* refs = At(obj, {"metadata", "ownerReferences"});
  if (refs == nullptr || !refs->is_array()) return {};
  for (const auto& r : *refs) {
    if (!r.is_object() || !r.value("controller", false) || RefersTo(r, owner)) continue;
    return errors::E(errors::KindInputValidationError,
                     "Object " + NamespaceOf(obj) + "/" + NameOf(obj) +
                         " is already owned by another " + r.value("kind", "") + " controller " +
                         r.value("name", ""));
  }
  return {};
}

// The stored object's finalizers in `replacement`, before those it brings of
// its own: a whole-object write must not drop another controller's key (the
// role-binding reconciler's on an internal role binding, whose removal would
// skip its clean-up at deletion).
void KeepFinalizers(const json::Value& stored, json::Value& replacement) {
  const json::Value* kept = At(stored, {"metadata", "finalizers"});
  if (kept == nullptr || !kept->is_array() || kept->empty()) return;
  json::Value all = *kept;
  if (const json::Value* own = At(replacement, {"metadata", "finalizers"}); own && own->is_array())
    for (const auto& f : *own)
      if (std::find(all.begin(), all.end(), f) == all.end()) all.push_back(f);
  replacement["metadata"]["finalizers"] = std::move(all);
}

errors::Status SetControllerReference(const json::Value& owner, json::Value& obj) {
  kube::OwnerReference ref{ApiVersionOf(owner), KindOf(owner), NameOf(owner), "", true, true};
  if (const json::Value* uid = At(owner, {"metadata", "uid"}); uid && uid->is_string()) ref.uid = uid->get<std::string>();
  if (ref.kind.empty() || ref.apiVersion.empty())
    return errors::Fail("owner has no apiVersion or kind, cannot set the controller reference");
  if (auto taken = ControlledByAnother(owner, obj)) return std::unexpected(std::move(taken));
  json::Value& meta = obj["metadata"];
  json::Value& refs = meta["ownerReferences"];
  if (!refs.is_array()) refs = json::Value::array();
  json::Value j = {{"apiVersion", ref.apiVersion}, {"kind", ref.kind},       {"name", ref.name},
                   {"uid", ref.uid},               {"controller", true}, {"blockOwnerDeletion", true}};
  for (auto& r : refs) {
    if (RefersTo(r, owner)) {
      r = j;
      return {};
    }
  }
  refs.push_back(std::move(j));
  return {};
}

errors::Result<BaseController::Prepared> BaseController::Prepare(const json::Value& crObj,
                                                                json::Value& desired) const {
  Prepared p;
  auto meta = MetaOf(desired);
  if (!meta) return std::unexpected(meta.error());
  p.ns = meta->namespace_;
  p.name = meta->name;
  p.type = TypeText(KindOf(desired));
  if (auto s = SetControllerReference(crObj, desired); !s) return std::unexpected(s.error());
  auto crMeta = MetaOf(crObj);
  if (!crMeta) return std::unexpected(crMeta.error());
  const std::string crKind = KindOf(crObj);
  SetAnnotations(desired, ann::DefaultAnnotations(crKind, *crMeta, desired));
  StringMap l = LabelsOf(desired);
  for (auto& [k, v] : labels::Labels(crKind, *crMeta, desired)) l[k] = v;
  SetLabels(desired, l);
  auto gvr = ResourceOf(client_, desired);
  if (!gvr) return std::unexpected(gvr.error());
  p.gvr = *gvr;
  p.stored = client_.Get(p.gvr, p.ns, p.name);
  // A stored object that another resource controls (one of another kind with
  // this name, or names that join alike) stays as it is: writing it would
  // take it from that resource, which would take it back on its next pass.
  if (p.stored)
    if (auto taken = ControlledByAnother(crObj, *p.stored))
      return std::unexpected(std::move(taken));
  return p;
}

void BaseController::LogWarnings(const kube::Warnings& warnings, const json::Value& obj) const {
  for (const auto& w : warnings)
    log_.Warn("the API server warned about a written object", "kind", KindOf(obj), "name", NameOf(obj), "namespace",
              NamespaceOf(obj), "warning", w);
}

void BaseController::CarryOverHashes(const json::Value& stored, json::Value& desired) const {
  if (KindOf(stored) != "StatefulSet") return;
  const json::Value* storedAnn = PodTemplateAnnotations(stored);
  if (storedAnn == nullptr) return;
  json::Value& desiredAnn = EnsurePodTemplateAnnotations(desired);
  for (const char* key : {ann::ConfigRevisionAnnotation, ann::SecretRevisionAnnotation}) {
    std::string cur = storedAnn->contains(key) && (*storedAnn)[key].is_string() ? (*storedAnn)[key].get<std::string>()
                                                                                 : std::string();
    std::string want =
        desiredAnn.contains(key) && desiredAnn[key].is_string() ? desiredAnn[key].get<std::string>() : std::string();
    if (!want.empty() && want != cur) {
      log_.Info("statefulset pod-annotation hash differ", "annotation", key, "type", TypeText("StatefulSet"),
                "current-hash", cur, "desired-hash", want, "name", NameOf(stored), "namespace", NamespaceOf(stored));
    } else if (want.empty() && !cur.empty()) {
      desiredAnn[key] = cur;
    }
  }
}

errors::Status BaseController::CreateOrUpdateResource(const json::Value& crObj, json::Value& desired,
                                                      json::Value& current) const {
  auto p = Prepare(crObj, desired);
  if (!p) return std::unexpected(p.error());
  const std::string& type = p->type;
  if (!p->stored && !kube::IsNotFound(p->stored.error())) {
    recorder_.Event(crObj, EventTypeWarning, "FailedToCreate", "resource type " + type + " failed to create");
    return std::unexpected(k8s::FromAPIError(p->stored.error()));
  }
  if (!p->stored) {
    if (!SetLastAppliedAnnotation(desired))
      return errors::Fail(std::string("failed to set '") + ann::LastAppliedConfigAnnotationKey + "' annotation");
    kube::Warnings warnings;
    auto created = client_.Create(p->gvr, p->ns, desired, CollectingWarnings<kube::CreateOptions>(warnings));
    LogWarnings(warnings, desired);
    if (!created) {
      auto err = k8s::FromAPIError(created.error());
      log_.Error(err, "resource creation failed", "type", type, "name", p->name, "namespace", p->ns);
      recorder_.Event(crObj, EventTypeWarning, "FailedToCreate", err.Text());
      return std::unexpected(err);
    }
    log_.Info("resource successfully created", "type", type, "name", p->name, "namespace", p->ns);
    recorder_.Event(crObj, EventTypeNormal, "SuccessfulCreate", "resource type " + type + " successfully created");
    // The object as the API server stored it: uid, resourceVersion,
    // creationTimestamp and the defaulted fields.
    const std::string kind = KindOf(desired);
    if (kind == "ConfigMap" || kind == "Secret" || kind == "StatefulSet") current = std::move(*created);
    return {};
  }
  current = std::move(*p->stored);
  CarryOverHashes(current, desired);
  const std::string key = UnchangedKey('u', p->gvr, p->ns, p->name);
  const std::string rv = k8s::MetadataText(current, "resourceVersion");
  std::optional<LastAppliedText> text;
  try {
    text = LastAppliedTextOf(desired);
  } catch (const std::exception&) {
  }
  const Digest digest = DigestFor(desired, text ? &*text : nullptr);
  if (SeenUnchanged(key, rv, digest)) return {};
  const Original original = text && text->readsBack && StoredTextOf(current, text->compact) ? Original::Desired
                                                                                             : Original::FromAnnotation;
  auto patch = CalculatePatchFrom(current, desired, IgnoreRules::ByKind, original);
  if (!patch) {
    log_.Debug("patch failed and ignored", "type", type, "name", p->name, "namespace", p->ns);
  } else if (*patch == "{}") {
    RecordUnchanged(key, rv, digest);
    return {};
  } else if (KindOf(desired) == "Secret") {
    log_.Debug("secret diff", "type", type, "name", p->name, "namespace", p->ns, "patch", "****");
  } else {
    log_.Debug("diff", "type", type, "name", p->name, "namespace", p->ns, "patch", *patch);
  }
  ForgetUnchanged(key);
  if (text)
    SetLastAppliedText(desired, base64::Encode(text->compact));
  else if (!SetLastAppliedAnnotation(desired))
    return errors::Fail(std::string("failed to set '") + ann::LastAppliedConfigAnnotationKey + "' annotation");
  json::Value stored = current;
  const json::Value want = desired;
  kube::Warnings warnings;
  auto s = k8s::SafeUpdate(
      client_, stored,
      [&want, &crObj](json::Value& fresh) -> errors::Status {
        if (auto taken = ControlledByAnother(crObj, fresh))
          return std::unexpected(std::move(taken));
        json::Value replaced = want;
        json::Value& meta = replaced["metadata"];
        if (const json::Value* v = At(fresh, {"metadata", "resourceVersion"}); v && v->is_string())
          meta["resourceVersion"] = *v;
        else
          meta.erase("resourceVersion");
        KeepFinalizers(fresh, replaced);
        fresh = std::move(replaced);
        return {};
      },
      k8s::kSafeUpdateAttempts, CollectingWarnings<kube::UpdateOptions>(warnings));
  LogWarnings(warnings, desired);
  if (!s) {
    log_.Error(s.error(), "resource update failed", "type", type, "name", p->name, "namespace", p->ns);
    recorder_.Event(crObj, EventTypeWarning, "FailedToUpdate", "resource type " + type + " failed to update");
    return s;
  }
  recorder_.Event(crObj, EventTypeNormal, "SuccessfulUpdate", "resource type " + type + " successfully updated");
  log_.Info("successfully updated resource", "type", type, "name", p->name, "namespace", p->ns);
  return {};
}

errors::Status BaseController::CreateOrPatch(const json::Value& crObj, json::Value& desired,
                                             json::Value& current) const {
  auto p = Prepare(crObj, desired);
  if (!p) return std::unexpected(p.error());
  const std::string& type = p->type;
  if (!p->stored && !kube::IsNotFound(p->stored.error())) {
    std::string msg = "resource type " + type + " failed to create";
    recorder_.Event(crObj, EventTypeWarning, "FailedToCreate", msg);
    return std::unexpected(errors::E(errors::KindOperatorIssue, msg, k8s::FromAPIError(p->stored.error())));
  }
  auto stamp = [&]() -> errors::Status {
    auto s = SetLastAppliedAnnotation(desired);
    if (!s)
      return errors::Fail(std::string("failed to set '") + ann::LastAppliedConfigAnnotationKey +
                          "' annotation: " + s.error().Text() + " ");
    return {};
  };
  if (!p->stored) {
    if (auto s = stamp(); !s) return s;
    kube::Warnings warnings;
    auto created = client_.Create(p->gvr, p->ns, desired, CollectingWarnings<kube::CreateOptions>(warnings));
    LogWarnings(warnings, desired);
    if (!created) {
      auto err = k8s::FromAPIError(created.error());
      log_.Error(err, "resource creation failed", "type", type, "name", p->name, "namespace", p->ns);
      return std::unexpected(err);
    }
    log_.Info("resource successfully created", "type", type, "name", p->name, "namespace", p->ns);
    recorder_.Event(crObj, EventTypeNormal, "SuccessfulCreate", "resource type " + type + " successfully created");
    return {};
  }
  current = std::move(*p->stored);
  CarryOverHashes(current, desired);
  const std::string key = UnchangedKey('p', p->gvr, p->ns, p->name);
  const std::string rv = k8s::MetadataText(current, "resourceVersion");
  LastAppliedText text;
  try {
    text = LastAppliedTextOf(desired);
  } catch (const std::exception& e) {
    return errors::Fail(std::string("failed to set '") + ann::LastAppliedConfigAnnotationKey +
                        "' annotation: " + e.what() + " ");
  }
  const Digest digest = DigestFor(desired, &text);
  const std::string* same = StoredTextOf(current, text.compact);
  SetLastAppliedText(desired, same != nullptr ? *same : base64::Encode(text.compact));
  if (SeenUnchanged(key, rv, digest)) return {};
  auto patch = CalculatePatchFrom(current, desired, IgnoreRules::StatusOnly,
                                  same != nullptr && text.readsBack ? Original::Desired : Original::FromAnnotation);
  if (!patch) return std::unexpected(patch.error());
  if (*patch == "{}") {
    RecordUnchanged(key, rv, digest);
    return {};
  }
  ForgetUnchanged(key);
  log_.Debug("diff", "type", type, "name", p->name, "namespace", p->ns, "patch", *patch);
  kube::Warnings warnings;
  auto r = client_.Patch(p->gvr, p->ns, p->name, kube::PatchType::StrategicMerge, *patch,
                         CollectingWarnings<kube::PatchOptions>(warnings));
  LogWarnings(warnings, desired);
  if (!r) {
    auto err = k8s::FromAPIError(r.error());
    recorder_.Event(crObj, EventTypeWarning, "FailedToUpdate",
                    "resource type " + type + " failed to patch with error " + err.Text());
    return std::unexpected(err);
  }
  recorder_.Event(crObj, EventTypeNormal, "SuccessfulUpdate", "resource type " + type + " successfully patched");
  log_.Info("resource successfully patched", "type", type, "name", p->name, "namespace", p->ns);
  return {};
}

errors::Status BaseController::DeleteResource(const json::Value& crObj,
                                              const json::Value& obj) const {
  const std::string type = TypeText(KindOf(obj)), name = NameOf(obj), ns = NamespaceOf(obj);
  auto gvr = ResourceOf(client_, obj);
  if (!gvr) return std::unexpected(gvr.error());
  // The stored object, not `obj` (a desired object carries no owners yet):
  // one that another resource controls stays, as it does for a write.
  auto stored = client_.Get(*gvr, ns, name);
  if (!stored) {
    if (kube::IsNotFound(stored.error())) return {};
    return std::unexpected(k8s::FromAPIError(stored.error()));
  }
  if (auto taken = ControlledByAnother(crObj, *stored)) return std::unexpected(std::move(taken));
  ForgetUnchanged(UnchangedKey('u', *gvr, ns, name));
  ForgetUnchanged(UnchangedKey('p', *gvr, ns, name));
  kube::Warnings warnings;
  auto opts = CollectingWarnings<kube::DeleteOptions>(warnings);
  // Only the object checked: one made again since the read (perhaps by
  // another resource) is refused by the API server.
  if (const json::Value* uid = At(*stored, {"metadata", "uid"}); uid && uid->is_string()) {
    opts.preconditions.emplace();
    opts.preconditions->uid = uid->get<std::string>();
  }
  auto r = client_.Delete(*gvr, ns, name, opts);
  LogWarnings(warnings, obj);
  if (r) {
    log_.Info("successfully deleted resource", "type", type, "name", name, "namespace", ns);
    return {};
  }
  if (kube::IsNotFound(r.error())) return {};
  log_.Info("failed to delete resource", "type", type, "name", name, "namespace", ns);
  return std::unexpected(k8s::FromAPIError(r.error()));
}

errors::Status BaseController::UpdateStatus(json::Value& crObj) const {
  json::Value copy = crObj;
  kube::Warnings warnings;
  auto r = client_.UpdateStatus(copy, CollectingWarnings<kube::UpdateOptions>(warnings));
  LogWarnings(std::exchange(warnings, {}), copy);
  if (r) {
    // Written at the copy's own version: the stored object differs from the
    // copy by this status alone, so the copy may name the new version, and a
    // second status write from it (a shrink or configure step, then the last
    // write) holds without a conflict.
    if (const json::Value* rv = At(*r, {"metadata", "resourceVersion"}))
      crObj["metadata"]["resourceVersion"] = *rv;
    return {};
  }
  if (!kube::IsConflict(r.error()))
    return std::unexpected(errors::E(errors::KindOperatorStatusIssue, k8s::FromAPIError(r.error())));
  // Someone else wrote the resource since the copy was read: the status, which
  // the reconcilers alone keep, goes onto the stored object, but the copy keeps
  // its version, as it does not hold that write; a later write from it meets a
  // conflict instead of putting the older spec or metadata back.
  auto gvr = ResourceOf(client_, copy);
  if (!gvr) return std::unexpected(errors::E(errors::KindOperatorIssue, gvr.error()));
  auto stored = client_.GetLatest(*gvr, NamespaceOf(copy), NameOf(copy));
  if (!stored) return std::unexpected(errors::E(errors::KindOperatorIssue, k8s::FromAPIError(stored.error())));
  if (const json::Value* rv = At(*stored, {"metadata", "resourceVersion"})) copy["metadata"]["resourceVersion"] = *rv;
  auto again = client_.UpdateStatus(copy, CollectingWarnings<kube::UpdateOptions>(warnings));
  LogWarnings(warnings, copy);
  if (!again)
    return std::unexpected(
        errors::E(errors::KindOperatorStatusIssue, k8s::FromAPIError(again.error())));
  return {};
}

}  // namespace

std::string TypeText(std::string_view kind) {
  if (kind == "Ingress") return "*v1.Ingress";
  if (kind == "OstrelRolebinding") return "*v1beta1.OstrelRolebinding";
  if (kind == "Route") return "*v1.Route";
  return "*v1." + std::string(kind);
}

std::unique_ptr<VanthClient> NewBaseController(std::string name, const kube::Writer& client, EventRecorder& recorder,
                                               log::Logger log) {
  return std::make_unique<BaseController>(std::move(name), client, recorder, std::move(log));
}

errors::Result<LogConstructor> GetLogConstructor(const json::Value& emptyObject, const kube::KindRegistry& scheme,
                                                 const log::Logger& base, std::string_view controllerName) {
  auto info = scheme.Lookup(ApiVersionOf(emptyObject), KindOf(emptyObject));
  if (!info) return std::unexpected(k8s::FromAPIError(std::move(info.error())));
  log::Logger l = base.WithValues("controller", std::string(controllerName), "controllerGroup", info->group,
                                  "controllerKind", info->kind);
  return LogConstructor([l] { return l; });
}

}  // namespace ostrel::controller_pkg
