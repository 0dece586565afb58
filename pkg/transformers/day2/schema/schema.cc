#include "pkg/transformers/day2/schema/schema.h"

#include <algorithm>

#include "pkg/common/hash.h"
#include "pkg/common/names.h"
#include "pkg/common/settings.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/ownerref.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/typed.h"
#include "pkg/status/status.h"
#include "pkg/transformers/secrets/secrets.h"
#include "pkg/transformers/util/util.h"
#include "platform/gotext/gotext.h"
#include "platform/json/json.h"

namespace ostrel::transformers::day2::schema {
namespace {

namespace ann = controller_pkg::annotations;
namespace lx = lexicor_client;
using lx::lexicor::SchemaReference;

errors::ErrorValue Input(std::string text) { return errors::E(errors::KindInputValidationError, std::move(text)); }

using gotext::ListText;

bool Contains(const std::vector<std::int32_t>& v, std::int32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

bool ConditionTrue(const std::vector<v1beta1::Condition>& cs, const char* type) {
  const status::Condition* c = status::FindStatusCondition(cs, type);
  return c != nullptr && c->status == status::ConditionTrue;
}

std::string ReferenceText(const SchemaReference& r) {
  return r.Name + "," + r.Subject + "," + std::to_string(r.Version);
}

// Kind 16 inside when the registry answered "500 Internal Server Error",
// then kind 20.
errors::ErrorValue OperatorError(const errors::ErrorValue& err) {
  errors::ErrorValue e = err;
  if (err.Text().find("500 Internal Server Error") != std::string::npos) e = errors::E(errors::KindHTTPError, err);
  return errors::E(errors::KindAppIssue, e);
}

// The executor of one Workflow call.
struct schemaExecutor {
  const log::Logger& Log;
  const lx::ILexicorClient& LXCRClient;
  SchemaState State;
  ExecutorState Out;

  errors::Status updateSetting(const http::RequestContext& ctx, const std::string& subject, bool mode) {
    const SettingState& s = mode ? State.Mode : State.Compatibility;
    if (s.Update) {
      Log.Info(mode ? "updating subject schema mode" : "updating subject compatibility level", "subject", subject);
      errors::Status st;
      if (s.RevertToGlobalConfig) {
        st = mode ? LXCRClient.DeleteSubjectMode(ctx, subject) : LXCRClient.DeleteSubjectConfig(ctx, subject);
        if (!st && !lx::IsSubjectNotFoundError(st.error())) {
          Log.Error(st.error(), mode ? "error deleting subject schema mode" : "error deleting subject config");
        } else {
          st = {};
        }
      } else {
        st = mode ? LXCRClient.UpdateSubjectMode(ctx, subject, s.Target)
                  : LXCRClient.UpdateSubjectConfig(ctx, subject, s.Target);
        if (!st) Log.Error(st.error(), mode ? "error updating subject schema mode" : "error updating subject config");
      }
      if (!st) {
        (mode ? Out.FailedUpdateSchemaModeError : Out.FailedUpdateCompatibilityError) = st.error();
        return st;
      }
    }
    (mode ? Out.SchemaMode : Out.CompatibilityLevel) = s.Target;
    return {};
  }

  errors::Status create(const http::RequestContext& ctx, const v1beta1::Schema& cr, const std::string& subject) {
    if (!State.Create.CreateSchema) return {};
    Log.Info("creating schema", "subject", subject);
    std::string type = State.Create.Format;
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
    auto created = LXCRClient.CreateSchema(ctx, subject, State.Create.Schema, lx::SchemaType(type), cr.spec.normalize,
                                           State.Create.SchemaReferences);
    if (!created) {
      Log.Error(created.error(), "error creating schema");
      Out.FailedCreateError = created.error();
      return std::unexpected(errors::E(frame::OpCreate, created.error()));
    }
    Out.ID = created->Id;
    Out.Version = created->Version;
    Out.Normalize = cr.spec.normalize;
    return {};
  }

  errors::Status deleteVersion(const http::RequestContext& ctx, const std::string& subject) {
    errors::ErrorValue softErr, hardErr;
    for (bool permanent : {false, true}) {
      for (std::int32_t v : permanent ? State.Delete.HardDeleteVersions : State.Delete.SoftDeleteVersions) {
        Log.Info("deleting schema version", "subject", subject, "version", v, "hard-delete", permanent);
        auto st = LXCRClient.DeleteSubjectVersion(ctx, subject, std::to_string(v), permanent);
        const bool done = st || lx::IsVersionNotFoundError(st.error()) ||
                          (!permanent && lx::IsVersionSoftDeletedError(st.error()));
        if (done) {
          (permanent ? Out.SuccessfulHardDeletedVersions : Out.SuccessfulSoftDeletedVersions).push_back(v);
          continue;
        }
        Log.Error(st.error(), "error deleting schema version", "subject", subject, "version", v, "hard-delete",
                  permanent);
        (permanent ? Out.FailedHardDeleteVersions : Out.FailedSoftDeleteVersions).push_back(v);
        (permanent ? hardErr : softErr) = st.error();
      }
    }
    if (softErr) return std::unexpected(softErr);
    if (hardErr) return std::unexpected(hardErr);
    return {};
  }

  errors::Status Execute(const http::RequestContext& ctx, const v1beta1::Schema& cr) {
    const std::string subject = Subject(cr);
    if (cr.metadata.deletionTimestamp) {
      auto st = LXCRClient.DeleteSubject(ctx, subject, true);
      if (st || lx::IsSubjectNotFoundError(st.error())) return {};
      return std::unexpected(errors::E(errors::KindAppIssue, frame::OpDelete, st.error()));
    }
    auto step = [&](errors::Status st) -> errors::Status {
      if (!st) return std::unexpected(OperatorError(st.error()));
      return {};
    };
    if (auto st = step(updateSetting(ctx, subject, false)); !st) return st;
    if (auto st = step(updateSetting(ctx, subject, true)); !st) return st;
    if (auto st = step(create(ctx, cr, subject)); !st) return st;
    return step(deleteVersion(ctx, subject));
  }
};

}  // namespace

std::string Subject(const v1beta1::Schema& cr) { return cr.spec.name.empty() ? cr.metadata.name : cr.spec.name; }

errors::Result<std::vector<std::int32_t>> ParseVersions(std::string_view value, std::string_view what) {
  const std::string w(what);
  auto malformed = [&] { return std::unexpected(Input(w + " delete annotation incorrectly formatted")); };
  auto negative = [&] { return std::unexpected(Input(w + " delete version cannot be negative")); };
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(value, nullptr, false);
  if (parsed.is_discarded()) return malformed();
  auto as32 = [](const nlohmann::ordered_json& v) -> std::optional<std::int64_t> {
    if (!v.is_number_integer()) return std::nullopt;
    std::int64_t n = v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > INT32_MAX) return std::nullopt;
    if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
    return n;
  };
  std::vector<std::int32_t> out;
  if (parsed.is_array()) {
    for (const auto& v : parsed) {
      auto n = as32(v);
      if (!n) return malformed();
      // A negative number in a list is refused too: the registry reads -1
      // as its latest version.
      if (*n < 0) return negative();
      out.push_back(static_cast<std::int32_t>(*n));
    }
    return out;
  }
  auto n = as32(parsed);
  if (!n) return malformed();
  if (*n < 0) return negative();
  out.push_back(static_cast<std::int32_t>(*n));
  return out;
}

errors::Result<SchemaReference> getSchemaReference(const v1beta1::SchemaReference& ref) {
  SchemaReference out;
  out.Subject = ref.subject;
  out.Version = ref.version;
  if (ref.format.empty()) return std::unexpected(Input("schema reference must have format specified"));
  if (ref.format == "avro") {
    if (!ref.avro || ref.avro->avro.empty())
      return std::unexpected(Input("schema reference with avro type must have avro name specified"));
    out.Name = ref.avro->avro;
  } else if (ref.format == "json") {
    if (!ref.json || ref.json->url.empty())
      return std::unexpected(Input("schema reference with json type must have json url specified"));
    out.Name = ref.json->url;
  } else if (ref.format == "protobuf") {
    if (!ref.protobuf || ref.protobuf->file.empty())
      return std::unexpected(Input("schema reference with protobuf type must have protobuf file specified"));
    out.Name = ref.protobuf->file;
  }
  return out;
}

std::string ContentHash(const std::string& configRef, const std::string& schema) {
  nlohmann::ordered_json cm{{"metadata", {{"name", configRef}}}, {"data", {{"schema", schema}}}};
  return common::GetConfigMapHash(cm);
}

errors::Status Transformer::SetupClient(const http::RequestContext&, v1beta1::Schema& cr) {
  auto fail = [&](errors::ErrorValue e) -> errors::Status {
    state_ = frame::StateError;
    return std::unexpected(std::move(e));
  };
  auto timeout = ann::GetHttpTimeout(cr.metadata.annotations);
  if (!timeout) return fail(timeout.error());
  v1beta1::LexicorCluster cluster;
  cluster.lexicorClusterRef = cr.spec.lexicorClusterRef;
  cluster.lexicorRest = cr.spec.lexicorRest;
  auto info = lexicorrest::GetLexicorRestClassInfo(env_.Rest, log_, cr.metadata.namespace_,
                                                   static_cast<std::int32_t>(*timeout), true, &cluster,
                                                   secrets::Resource(cr));
  if (!info) {
    log_.Error(info.error(), "error on getting lexicor rest class info");
    return fail(info.error());
  }
  if (!cr.status.lexicorEndpoint.empty() && cr.status.lexicorEndpoint != info->Endpoint)
    return fail(errors::E(errors::KindNotSupportIssue, EndpointChangedMessage));
  auto httpClient = http::NewHttpClient(info->HttpClientConfig, common::FipsMode());
  if (!httpClient) return fail(httpClient.error());
  client_ = builder_(info->Endpoint, info->Auth ? &*info->Auth : nullptr, std::move(*httpClient), log_);
  if (info->LXCRCluster) {
    json::Value child = k8s::ToObject(cr);
    if (auto st = controller_pkg::SetDay2ResourceControllerOwnerReference(k8s::ToObject(*info->LXCRCluster), child);
        !st)
      return fail(errors::E(st.error()));
    if (auto back = k8s::FromObject<v1beta1::Schema>(child)) cr.metadata.ownerReferences = back->metadata.ownerReferences;
  } else {
    common::RemoveOwnerReferenceWithKind(cr.metadata, cr.apiVersion, "Lexicor");
  }
  info_ = std::move(*info);
  return {};
}

errors::Status Transformer::setupSetting(const http::RequestContext& ctx, const v1beta1::Schema& cr, bool mode) {
  SettingState& s = mode ? state.Mode : state.Compatibility;
  s.Update = ConditionTrue(cr.status.conditions, mode ? FailedUpdateModeCondition : FailedUpdateCompatibilityCondition);
  const std::string subject = Subject(cr);
  auto own = mode ? client_->GetSubjectMode(ctx, subject) : client_->GetSubjectConfig(ctx, subject);
  std::optional<std::string> current;
  if (own) {
    current = *own;
  } else if (!(mode ? lx::IsSchemaModeNotConfiguredError(own.error())
                    : lx::IsSubjectCompatibilityNotConfiguredError(own.error()))) {
    return std::unexpected(own.error());
  }
  const std::string wanted = mode ? std::string(cr.spec.mode) : std::string(cr.spec.compatibilityLevel);
  bool changed = false;
  if (!wanted.empty()) {
    s.Target = wanted;
    changed = !current || *current != wanted;
  } else {
    auto global = mode ? client_->GetGlobalMode(ctx) : client_->GetGlobalConfig(ctx);
    if (!global) return std::unexpected(global.error());
    s.Target = *global;
    if (current) {
      s.RevertToGlobalConfig = true;
      changed = true;
    }
  }
  if (changed) s.Update = true;
  return {};
}

errors::Status Transformer::setupCreate(v1beta1::Schema& cr) {
  state.Create.Format = cr.spec.data.format;
  state.Create.CreateSchema = ConditionTrue(cr.status.conditions, FailedCreateVersionCondition);
  const std::string& ref = cr.spec.data.configRef;
  auto loaded = secrets::ConfigLoader{env_.Client, secrets::Resource(cr)}.LoadConfigMap(ref);
  if (!loaded.value || !loaded.value->Data.contains("schema")) {
    errors::ErrorValue e = Input("data section missing  key [schema] in the configRef [" + ref + "]");
    log_.Error(loaded.err ? loaded.err : e, "syncConfigMap failed while creating schema");
    return std::unexpected(e);
  }
  state.Create.Schema = loaded.value->Data.at("schema");
  newHash_ = ContentHash(ref, state.Create.Schema);
  auto it = cr.metadata.annotations.find(ann::ConfigRevisionAnnotation);
  if (it == cr.metadata.annotations.end() || it->second != newHash_) state.Create.CreateSchema = true;

  std::vector<std::string> specTexts, statusTexts;
  state.Create.SchemaReferences.clear();
  for (const auto& r : cr.spec.schemaReferences) {
    auto conv = getSchemaReference(r);
    if (!conv) {
      log_.Error(conv.error(), "schema reference validation error");
      return std::unexpected(conv.error());
    }
    specTexts.push_back(ReferenceText(*conv));
    state.Create.SchemaReferences.push_back(std::move(*conv));
  }
  for (const auto& r : cr.status.schemaReferences) {
    auto conv = getSchemaReference(r);
    if (!conv) {
      log_.Error(conv.error(), "error parsing schema status: " + conv.error().Text());
      return std::unexpected(conv.error());
    }
    statusTexts.push_back(ReferenceText(*conv));
  }
  std::sort(specTexts.begin(), specTexts.end());
  std::sort(statusTexts.begin(), statusTexts.end());
  if (specTexts != statusTexts) state.Create.CreateSchema = true;
  return {};
}

errors::Status Transformer::setupDelete(const v1beta1::Schema& cr) {
  if (cr.metadata.annotations.empty()) return {};
  std::vector<std::int32_t> soft, hard;
  if (auto it = cr.metadata.annotations.find(ann::SoftDeleteVersionsAnnotation); it != cr.metadata.annotations.end()) {
    auto v = ParseVersions(it->second, "soft");
    if (!v) return std::unexpected(v.error());
    soft = std::move(*v);
  }
  if (auto it = cr.metadata.annotations.find(ann::DeleteVersionsAnnotation); it != cr.metadata.annotations.end()) {
    auto v = ParseVersions(it->second, "hard");
    if (!v) return std::unexpected(v.error());
    hard = std::move(*v);
  }
  DeleteSchemaState d;
  for (std::int32_t v : hard) {
    if (Contains(cr.status.deletedVersions, v)) continue;
    if (v == cr.status.version)
      return std::unexpected(Input("cannot hard delete latest schema version " + std::to_string(v)));
    d.HardDeleteVersions.push_back(v);
  }
  for (std::int32_t v : soft) {
    if (Contains(d.HardDeleteVersions, v) || Contains(cr.status.deletedVersions, v) ||
        Contains(cr.status.softDeletedVersions, v))
      continue;
    if (v == cr.status.version)
      return std::unexpected(Input("cannot soft delete latest schema version " + std::to_string(v)));
    d.SoftDeleteVersions.push_back(v);
  }
  state.Delete = std::move(d);
  return {};
}

errors::Status Transformer::Transform(const http::RequestContext& ctx, v1beta1::Schema& cr) {
  if (cr.status.appState == status::AppStateUnknown &&
      (cr.status.state == StateSucceeded || (cr.status.state == frame::StateError && cr.status.version != 0)))
    state.AppState = status::AppStateCreated;
  if (auto st = SetupClient(ctx, cr); !st) return st;
  auto pending = [&] { return state.Create.CreateSchema || state.Compatibility.Update || state.Mode.Update; };
  auto failed = [&](const errors::ErrorValue& e, bool fromRegistry) -> errors::Status {
    state_ = frame::StateError;
    if (pending()) {
      // The pending change is still carried out; the reconcile runs again.
      log_.Error(e, "schema set-up failed; carrying out the pending change");
      requeue_ = true;
      return {};
    }
    return std::unexpected(fromRegistry ? errors::E(errors::KindAppIssue, e) : e);
  };
  if (auto st = setupSetting(ctx, cr, false); !st) return failed(st.error(), true);
  if (auto st = setupSetting(ctx, cr, true); !st) return failed(st.error(), true);
  if (auto st = setupCreate(cr); !st) return failed(st.error(), false);
  if (auto st = setupDelete(cr); !st) return failed(st.error(), false);
  if (pending() && (!state.Delete.HardDeleteVersions.empty() || !state.Delete.SoftDeleteVersions.empty())) {
    state.Delete = {};
    requeue_ = true;
  }
  return {};
}

errors::Status Transformer::Workflow(const http::RequestContext& ctx, const v1beta1::Schema& cr) {
  if (!client_) return std::unexpected(errors::New("the Lexicor client was not set up"));
  schemaExecutor ex{log_, *client_, state, {}};
  errors::Status st = ex.Execute(ctx, cr);
  if (!st) state_ = frame::StateError;
  executed_ = std::move(ex.Out);
  if (state_ == frame::StateError) return st;
  auto gen = util::GetObservedGeneration(cr.metadata);
  if (!gen) {
    state_ = frame::StateError;
    return std::unexpected(gen.error());
  }
  observedGeneration_ = *gen;
  return {};
}

void Transformer::Status(v1beta1::Schema& cr) const {
  log_.Debug("schema CR Status");
  auto& s = cr.status;
  status::HandleCRConditions(cr.metadata.annotations, s.conditions);
  s.observedGeneration = observedGeneration_;
  if (!state.AppState.empty()) s.appState = state.AppState;
  if (info_) {
    s.lexicorEndpoint = info_->Endpoint;
    s.lexicorTLS = info_->HttpClientConfig.TLSEnabled;
    s.lexicorAuthenticationType = info_->AuthType;
  }
  s.subject = Subject(cr);
  s.schemaReferences = cr.spec.schemaReferences;
  s.state = StateSucceeded;
  if (!executed_.CompatibilityLevel.empty()) s.compatibilityLevel = executed_.CompatibilityLevel;
  if (!executed_.SchemaMode.empty()) s.mode = executed_.SchemaMode;
  if (state_ == frame::StateError) s.state = frame::StateError;
  auto setting = [&](const SettingState& st, const errors::ErrorValue& err, const char* type, const char* what,
                     const char* failReason, const char* okReason, const std::string& effective) {
    if (!st.Update) return;
    if (err) {
      status::SetStatusCondition(s.conditions, status::NewCondition(type, status::ConditionTrue,
                                                                    std::string("failed to update ") + what + " " +
                                                                        st.Target,
                                                                    failReason));
      s.state = frame::StateError;
    } else {
      status::SetStatusCondition(s.conditions,
                                 status::NewCondition(type, status::ConditionFalse,
                                                      std::string("successfully updated ") + what + " " + effective,
                                                      okReason));
    }
  };
  setting(state.Compatibility, executed_.FailedUpdateCompatibilityError, FailedUpdateCompatibilityCondition,
          "subject compatibility-level", "CompatibilityUpdateFailed", "CompatibilityUpdateSucceeded",
          executed_.CompatibilityLevel);
  setting(state.Mode, executed_.FailedUpdateSchemaModeError, FailedUpdateModeCondition, "subject schema mode",
          "ModeUpdateFailed", "ModeUpdateSucceeded", executed_.SchemaMode);
  if (state.Create.CreateSchema && (executed_.FailedCreateError || executed_.Version != 0)) {
    if (executed_.FailedCreateError) {
      status::SetStatusCondition(s.conditions,
                                 status::NewCondition(FailedCreateVersionCondition, status::ConditionTrue,
                                                      "failed to create schema version", "SchemaVersionCreateFailed"));
      s.state = frame::StateError;
    } else {
      status::SetStatusCondition(
          s.conditions, status::NewCondition(FailedCreateVersionCondition, status::ConditionFalse,
                                             "successfully created schema version " + std::to_string(executed_.Version),
                                             "SchemaVersionCreateSucceeded"));
      s.id = executed_.ID;
      s.version = executed_.Version;
      s.format = state.Create.Format;
      s.normalize = executed_.Normalize;
    }
  }
  // The text's hash is kept once the version it belongs to is registered
  // (or nothing needed registering).
  if (!newHash_.empty() && !executed_.FailedCreateError && (!state.Create.CreateSchema || executed_.Version != 0))
    cr.metadata.annotations[ann::ConfigRevisionAnnotation] = newHash_;
  auto versions = [&](const std::vector<std::int32_t>& failed, const std::vector<std::int32_t>& done,
                      const char* failType, const char* failReason, const char* okType, const char* okReason,
                      std::vector<std::int32_t>& record) {
    if (!failed.empty()) {
      status::SetStatusCondition(s.conditions, status::NewCondition(failType, status::ConditionTrue,
                                                                    "versions failed to delete: " + ListText(failed),
                                                                    failReason));
      s.state = frame::StateError;
    }
    if (!done.empty()) {
      status::SetStatusCondition(s.conditions,
                                 status::NewCondition(okType, status::ConditionTrue,
                                                      "versions successfully deleted: " + ListText(done), okReason));
      record.insert(record.end(), done.begin(), done.end());
    }
  };
  versions(executed_.FailedHardDeleteVersions, executed_.SuccessfulHardDeletedVersions, FailedDeleteVersionsCondition,
           "SchemaVersionHardDeleteFailed", SuccessfulDeleteVersionsCondition, "SchemaVersionHardDeleteSucceeded",
           s.deletedVersions);
  versions(executed_.FailedSoftDeleteVersions, executed_.SuccessfulSoftDeletedVersions,
           FailedSoftDeleteVersionsCondition, "SchemaVersionSoftDeleteFailed", SuccessfulSoftDeleteVersionsCondition,
           "SchemaVersionSoftDeleteSucceeded", s.softDeletedVersions);
}

errors::Status Transformer::RemoveSubject(const http::RequestContext& ctx, v1beta1::Schema& cr) {
  log_.Debug("deleting schema cr", "name", cr.metadata.name, "namespace", cr.metadata.namespace_);
  const auto& s = cr.status;
  if (s.state.empty() || (s.state == frame::StateError && s.version == 0) ||
      (s.appState == status::AppStateFailed && status::IsAppReadyConditionWithCreateFailed(s.conditions))) {
    log_.Debug("skipping delete subject call due to versions not created");
    return {};
  }
  auto setup = SetupClient(ctx, cr);
  if (!setup) {
    if (controller_pkg::CheckIfOwnerReferenceNotExists(env_.Reader, k8s::ToObject(cr))) {
      log_.Info("schema owner does not exist. deleting schema resource");
      return {};
    }
    return setup;
  }
  if (auto st = Workflow(ctx, cr); !st) {
    log_.Error(st.error(), "could not delete schema subject");
    return st;
  }
  return {};
}

errors::Status Transformer::removeFinalizerFromRefConfigMap(const v1beta1::Schema& cr) const {
  auto read = k8s::Wrap(env_.Reader.Get(kube::builtin::ConfigMap().GVR(), cr.metadata.namespace_, cr.spec.data.configRef));
  if (!read) {
    if (k8s::IsNotFound(read.error())) return {};
    return std::unexpected(read.error());
  }
  json::Value cm = std::move(*read);
  const std::string finalizer = common::ConfigMapFinalizer("schema", "");
  auto& meta = cm["metadata"];
  if (meta.contains("finalizers")) {
    json::Value kept = json::Value::array();
    for (const auto& f : meta["finalizers"])
      if (f != finalizer) kept.push_back(f);
    meta["finalizers"] = kept;
  }
  if (meta.contains("ownerReferences")) {
    json::Value kept = json::Value::array();
    for (const auto& o : meta["ownerReferences"])
      if (o.value("kind", "") != "Schema") kept.push_back(o);
    meta["ownerReferences"] = kept;
  }
  auto updated = k8s::Wrap(env_.Client.Update(kube::builtin::ConfigMap().GVR(), cr.metadata.namespace_, cm));
  if (!updated) return std::unexpected(updated.error());
  return {};
}

}  // namespace ostrel::transformers::day2::schema
