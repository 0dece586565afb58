#include "pkg/transformers/day2/schemaexporter/schemaexporter.h"

#include <functional>

#include "api/v1beta1/codec.h"
#include "pkg/common/hash.h"
#include "pkg/common/pki/conversions.h"
#include "pkg/common/pki/pem.h"
#include "pkg/common/settings.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/ownerref.h"
#include "pkg/status/status.h"
#include "pkg/transformers/authentication/credentials/credentials.h"
#include "pkg/transformers/authentication/text.h"
#include "pkg/transformers/day2/config/common/common.h"
#include "pkg/transformers/day2/config/schemaexporter/schemaexporter.h"
#include "pkg/transformers/util/util.h"
#include "platform/gotext/gotext.h"

namespace ostrel::transformers::day2::schemaexporter {

namespace cred = ::ostrel::transformers::authentication::credentials;
namespace annotations = controller_pkg::annotations;

namespace {

constexpr char kChangedSource[] = "spec.sourceLexicorCluster cannot be changed";
constexpr char kChangedDestination[] = "spec.destinationCluster cannot be changed";

bool IsTrue(const std::map<std::string, std::string>& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && gotext::EqualFold(it->second, "true");
}

errors::ErrorValue InputError(std::string text) { return errors::E(errors::KindInputValidationError, text); }

// A credential value goes into a line of "key=value" text: a line break
// would start a setting of its own.
errors::ErrorValue CheckLine(std::string_view value, const char* field) {
  if (authentication::HasControlCharacter(value))
    return InputError(std::string("the ") + field + " of the destination lexicor must not contain a line break");
  return {};
}

class schemaExporterExecutor {
 public:
  schemaExporterExecutor(const log::Logger& log, const lexicor_client::ILexicorClient& client, InternalState internal)
      : log_(log), client_(client), internal_(std::move(internal)) {}

  errors::Status Execute(const http::RequestContext& ctx, v1beta1::SchemaExporter& se) {
    const std::string name = se.metadata.name;
    if (se.metadata.deletionTimestamp) {
      auto st = edit(ctx, se, [&] {
        auto d = client_.DeleteSchemaExporter(ctx, name);
        if (!d) log_.Error(d.error(), "error deleting schema exporter");
        return d;
      });
      if (!st) return std::unexpected(errors::E(errors::KindAppIssue, frame::OpDelete, st.error()));
      return {};
    }
    if (auto st = create(ctx, se); !st) return std::unexpected(errors::E(errors::KindAppIssue, st.error()));
    return {};
  }

  ExecutorState state;

 private:
  errors::Result<std::string> exporterState(const http::RequestContext& ctx, const std::string& name) {
    return client_.SchemaExporterStatus(ctx, name);
  }

  errors::Status create(const http::RequestContext& ctx, v1beta1::SchemaExporter& se) {
    const std::string name = se.metadata.name;
    auto exists = client_.SchemaExporterExists(ctx, name);
    if (!exists) return std::unexpected(exists.error());
    std::optional<std::string> current;
    if (*exists) {
      auto hash = common::GenerateSha256Hash(se.spec);
      if (!hash) return std::unexpected(hash.error());
      auto s = exporterState(ctx, name);
      if (!s) {
        log_.Error(s.error(), "error getting schema exporter status", "name", name);
        return std::unexpected(s.error());
      }
      current = *s;
      auto it = se.metadata.annotations.find(annotations::LastSpecHashAnnotation);
      const bool unchanged = it != se.metadata.annotations.end() && it->second == *hash;
      if (unchanged || *s == ExporterStarting) {
        log_.Debug("skipping schema exporter update as the exporter is in starting state or spec has not changed");
        state.Requeue = true;
      } else {
        log_.Debug("updating existing schema exporter");
        auto st = edit(ctx, se, [&] {
          auto u = client_.UpdateSchemaExporter(ctx, name, internal_.ContextType, se.spec.contextName,
                                                se.spec.subjectRenameFormat, se.spec.subjects, internal_.Configs);
          if (!u) log_.Error(u.error(), "error updating schema exporter");
          return u;
        });
        if (!st) return st;
      }
    } else {
      log_.Debug("creating a new schema exporter");
      if (auto c = client_.CreateSchemaExporter(ctx, name, internal_.ContextType, se.spec.contextName,
                                                se.spec.subjectRenameFormat, se.spec.subjects, internal_.Configs);
          !c) {
        log_.Error(c.error(), "error creating schema exporter");
        return std::unexpected(errors::E(frame::OpCreate, c.error()));
      }
    }
    if (current) {
      state.ExporterStatus = *current;
    } else {
      auto s = exporterState(ctx, name);
      if (!s) return std::unexpected(s.error());
      state.ExporterStatus = *s;
    }
    if (state.ExporterStatus == ExporterStarting) {
      log_.Debug("skipping schema exporter annotations as the exporter is in starting state");
    } else if (auto st = handleManualOperations(ctx, se); !st) {
      return st;
    }
    auto info = client_.SchemaExporterInfo(ctx, name);
    if (!info) {
      log_.Error(info.error(), "error getting schema exporter info");
      return std::unexpected(info.error());
    }
    state.Subjects = info->Subjects;
    state.ContextType = info->ContextType;
    state.ContextName = info->Context;
    if (state.ExporterStatus == ExporterStarting) state.Requeue = true;
    return {};
  }

  // The step with the exporter paused around it; a user's pause stays.
  errors::Status edit(const http::RequestContext& ctx, const v1beta1::SchemaExporter& se,
                      const std::function<errors::Status()>& step) {
    const std::string name = se.metadata.name;
    auto s = exporterState(ctx, name);
    if (!s) return std::unexpected(s.error());
    if (*s == ExporterPaused) {
      errors::Status st = step();
      const status::Condition* c = status::FindStatusCondition(se.status.conditions, FailedResumeOnUpdateCondition);
      if (c != nullptr && c->status == status::ConditionTrue) {
        if (auto r = client_.ResumeSchemaExporter(ctx, name); !r) {
          log_.Error(r.error(), "error resuming schema exporter");
          state.FailedResume = true;
          state.FailedResumeError = r.error();
          return r;
        }
        state.FailedResumeDone = true;
      }
      return st;
    }
    if (auto p = client_.PauseSchemaExporter(ctx, name); !p) {
      log_.Error(p.error(), "error pausing schema exporter");
      return p;
    }
    errors::Status st = step();
    if (auto r = client_.ResumeSchemaExporter(ctx, name); !r) {
      log_.Error(r.error(), "error resuming schema exporter");
      state.FailedResume = true;
      state.FailedResumeError = r.error();
      return r;
    }
    return st;
  }

  errors::Status handleManualOperations(const http::RequestContext& ctx, v1beta1::SchemaExporter& se) {
    const std::string name = se.metadata.name;
    const auto entry = se.metadata.annotations;  // judged as they were on entry
    status::HandleSchemaExporterAnnotationConditions(entry, se.status.conditions);
    if (IsTrue(entry, annotations::SchemaExporterPauseAnnotation)) {
      auto s = exporterState(ctx, name);
      if (!s) return std::unexpected(s.error());
      if (*s != ExporterPaused) {
        if (auto p = client_.PauseSchemaExporter(ctx, name); !p) {
          log_.Error(p.error(), "error pausing schema exporter", "name", name);
          return p;
        }
      }
      se.metadata.annotations[annotations::SchemaExporterPauseAnnotation] = "false";
    }
    if (IsTrue(entry, annotations::SchemaExporterResetAnnotation)) {
      auto st = edit(ctx, se, [&] {
        auto r = client_.ResetSchemaExporter(ctx, name);
        if (!r) log_.Error(r.error(), "error resetting schema exporter");
        return r;
      });
      if (!st) return st;
      se.metadata.annotations[annotations::SchemaExporterResetAnnotation] = "false";
    }
    if (IsTrue(entry, annotations::SchemaExporterResumeAnnotation)) {
      auto s = exporterState(ctx, name);
      if (!s) return std::unexpected(s.error());
      if (*s == ExporterPaused) {
        if (auto r = client_.ResumeSchemaExporter(ctx, name); !r) {
          log_.Error(r.error(), "error resuming schema exporter");
          return r;
        }
      }
      se.metadata.annotations[annotations::SchemaExporterResumeAnnotation] = "false";
    }
    auto s = exporterState(ctx, name);
    if (!s) return std::unexpected(s.error());
    state.ExporterStatus = *s;
    return {};
  }

  const log::Logger& log_;
  const lexicor_client::ILexicorClient& client_;
  InternalState internal_;
};

}  // namespace

errors::Status Transformer::SetupClient(const http::RequestContext&, v1beta1::SchemaExporter& se) {
  auto fail = [&](errors::ErrorValue e) -> errors::Status {
    state_ = frame::StateError;
    return std::unexpected(std::move(e));
  };
  auto timeout = annotations::GetHttpTimeout(se.metadata.annotations);
  if (!timeout) return fail(timeout.error());
  const v1beta1::LexicorCluster source = se.spec.sourceCluster.value_or(v1beta1::LexicorCluster{});
  auto info = lexicorrest::GetLexicorRestClassInfo(env_.Rest, log_, se.metadata.namespace_,
                                                   static_cast<std::int32_t>(*timeout), true, &source,
                                                   secrets::Resource(se));
  if (!info) {
    log_.Error(info.error(), "error on getting lexicor rest class info");
    return fail(info.error());
  }
  if (!se.status.sourceLexicor.endpoint.empty() && se.status.sourceLexicor.endpoint != info->Endpoint)
    return fail(errors::E(errors::KindNotSupportIssue, kChangedSource));
  auto httpClient = http::NewHttpClient(info->HttpClientConfig, common::FipsMode());
  if (!httpClient) return fail(httpClient.error());
  client_ = builder_(info->Endpoint, info->Auth ? &*info->Auth : nullptr, std::move(*httpClient), log_);
  if (info->LXCRCluster) {
    json::Value child = k8s::ToObject(se);
    if (auto st = controller_pkg::SetDay2ResourceControllerOwnerReference(k8s::ToObject(*info->LXCRCluster), child);
        !st)
      return fail(errors::E(st.error()));
    auto back = k8s::FromObject<v1beta1::SchemaExporter>(child);
    if (!back) return fail(back.error());
    se.metadata.ownerReferences = std::move(back->metadata.ownerReferences);
  } else {
    common::RemoveOwnerReferenceWithKind(se.metadata, k8s::ResourceOf<v1beta1::SchemaExporter>().ApiVersion(),
                                         "Lexicor");
  }
  internal_.SourceLXCRRestInfo = std::move(*info);
  return {};
}

errors::Status Transformer::getDestinationLXCRInfo(const v1beta1::SchemaExporter& se) {
  const std::string& recorded = se.status.destinationLexicor.endpoint;
  if (se.spec.destinationCluster) {
    auto info = lexicorrest::GetLexicorRestClassInfo(env_.Rest, log_, se.metadata.namespace_, 0, false,
                                                     &*se.spec.destinationCluster, secrets::Resource(se));
    if (!info) {
      log_.Error(info.error(), "error on getting destination lexicor rest class info");
      return std::unexpected(info.error());
    }
    if (!recorded.empty() && recorded != info->Endpoint)
      return std::unexpected(errors::E(errors::KindNotSupportIssue, kChangedDestination));
    internal_.DestinationLXCREndpoint = info->Endpoint;
    internal_.DestinationLXCRRestInfo = std::move(*info);
    return {};
  }
  if (!recorded.empty() && recorded != LocalDestination)
    return std::unexpected(errors::E(errors::KindNotSupportIssue, kChangedDestination));
  internal_.DestinationLXCREndpoint = LocalDestination;
  return {};
}

errors::Result<ConfigMap> Transformer::getConfigs(const v1beta1::SchemaExporter& se) const {
  ConfigMap out{{"lexicor.url", internal_.DestinationLXCREndpoint}};
  if (const auto& dest = internal_.DestinationLXCRRestInfo) {
    std::string lines;
    const auto& tls = dest->TLSConfig;
    if (tls.Enabled) {
      auto t = config::common::Day2TLSClientSideSetting(tls, "lexicor");
      if (!t) return std::unexpected(t.error());
      lines += *t;
    }
    if (dest->AuthType == "basic" || dest->AuthType == "bearer") {
      const auto* basic = dest->Auth ? std::get_if<cred::BasicCredential>(&dest->Auth->Object) : nullptr;
      if (basic == nullptr) return std::unexpected(InputError("basic credentials of the destination lexicor are required"));
      if (auto e = CheckLine(basic->Username, "username")) return std::unexpected(e);
      if (auto e = CheckLine(basic->Password, "password")) return std::unexpected(e);
      // "user:password": a ":" in the user name would move the split.
      if (basic->Username.find(':') != std::string::npos)
        return std::unexpected(InputError("the username of the destination lexicor must not contain \":\""));
      lines += "basic.auth.credentials.source=USER_INFO\n";
      lines += "basic.auth.user.info=" + basic->Username + ":" + basic->Password + "\n";
    } else if (dest->AuthType == "oauth") {
      if (const auto* o = dest->Auth ? std::get_if<cred::OAuthRestAuthentication>(&dest->Auth->Object) : nullptr;
          o != nullptr && o->ClientCredential) {
        if (auto e = CheckLine(o->ClientCredential->ClientId, "client id")) return std::unexpected(e);
        if (auto e = CheckLine(o->ClientCredential->ClientSecret, "client secret")) return std::unexpected(e);
      }
      auto oauth = config::schemaexporter::GetOAuthConfig(dest->Auth ? &*dest->Auth : nullptr);
      if (!oauth) return std::unexpected(oauth.error());
      lines += *oauth;
      if (!lines.empty() && lines.back() != '\n') lines += '\n';
    }
    auto [settings, err] = util::GetConfigMapFromConfigBuffer(lines);
    if (err) return std::unexpected(err);
    auto text = [](const auto& b) { return std::string(b.begin(), b.end()); };
    if (tls.MTLS) {
      const auto& certs = tls.ClientCerts;
      if (auto checked = frame::CheckClientCertificate(certs); !checked) return std::unexpected(checked.error());
      settings["lexicor.ssl.keystore.certificate.chain"] = text(certs.Cert);
      settings["lexicor.ssl.keystore.key"] = text(certs.Key);
    }
    if (tls.CA) settings["lexicor.ssl.truststore.certificates"] = text(tls.ClientCerts.CA);
    for (auto& [k, v] : settings) out[k] = std::move(v);
  }
  for (const auto& [k, v] : se.spec.configs) out[k] = v;
  return out;
}

errors::Status Transformer::Transform(const http::RequestContext& ctx, v1beta1::SchemaExporter& se) {
  if (se.status.appState == status::AppStateUnknown &&
      (se.status.state == frame::StateCreated ||
       (se.status.state == frame::StateError && !se.status.exporterStatus.empty())))
    internal_.AppState = status::AppStateCreated;
  if (auto st = SetupClient(ctx, se); !st) return st;
  auto fail = [&](errors::ErrorValue e) -> errors::Status {
    state_ = frame::StateError;
    return std::unexpected(std::move(e));
  };
  if (auto st = getDestinationLXCRInfo(se); !st) return fail(st.error());
  auto configs = getConfigs(se);
  if (!configs) return fail(configs.error());
  internal_.Configs = std::move(*configs);
  internal_.ContextType = se.spec.contextName.empty() ? std::string(se.spec.contextType) : std::string("CUSTOM");
  return {};
}

errors::Status Transformer::Workflow(const http::RequestContext& ctx, v1beta1::SchemaExporter& se) {
  if (!client_) {
    state_ = frame::StateError;
    return errors::Fail("schema exporter workflow without a lexicor client");
  }
  schemaExporterExecutor ex(log_, *client_, internal_);
  auto st = ex.Execute(ctx, se);
  if (!st) state_ = frame::StateError;
  executorState_ = ex.state;
  if (state_ == frame::StateError) return st;
  auto gen = util::GetObservedGeneration(se.metadata);
  if (!gen) {
    state_ = frame::StateError;
    return std::unexpected(gen.error());
  }
  observedGeneration_ = *gen;
  return {};
}

void Transformer::Status(v1beta1::SchemaExporter& se) const {
  log_.Debug("schemaExporter CR Status");
  status::HandleCRConditions(se.metadata.annotations, se.status.conditions);
  status::HandleSchemaExporterAnnotationConditions(se.metadata.annotations, se.status.conditions);
  se.status.observedGeneration = observedGeneration_;
  if (!internal_.AppState.empty()) se.status.appState = internal_.AppState;
  if (executorState_.FailedResume) {
    status::SetStatusCondition(se.status.conditions,
                               status::NewCondition(FailedResumeOnUpdateCondition, status::ConditionTrue,
                                                    "Schema exporter failed to resume on update",
                                                    executorState_.FailedResumeError.Text()));
  } else if (executorState_.FailedResumeDone) {
    const status::Condition* c = status::FindStatusCondition(se.status.conditions, FailedResumeOnUpdateCondition);
    if (c != nullptr && c->status == status::ConditionTrue)
      status::SetStatusCondition(se.status.conditions,
                                 status::NewCondition(FailedResumeOnUpdateCondition, status::ConditionFalse,
                                                      "Schema exporter resumed after update",
                                                      "successfully resumed schema exporter on update"));
  }
  if (state_ == frame::StateError) {
    se.status.state = frame::StateError;
    return;
  }
  se.status.contextType = executorState_.ContextType;
  se.status.contextName = executorState_.ContextName;
  se.status.subjects = executorState_.Subjects;
  se.status.exporterStatus = executorState_.ExporterStatus;
  if (const auto& src = internal_.SourceLXCRRestInfo) {
    se.status.sourceLexicor.endpoint = src->Endpoint;
    se.status.sourceLexicor.tls = src->HttpClientConfig.TLSEnabled;
    se.status.sourceLexicor.authenticationType = src->AuthType;
  }
  se.status.destinationLexicor.endpoint = internal_.DestinationLXCREndpoint;
  if (const auto& dest = internal_.DestinationLXCRRestInfo) {
    se.status.destinationLexicor.tls = dest->HttpClientConfig.TLSEnabled;
    se.status.destinationLexicor.authenticationType = dest->AuthType;
  }
  se.status.state = frame::StateCreated;
}

errors::Status Transformer::RemoveSchemaExporter(const http::RequestContext& ctx, v1beta1::SchemaExporter& se) {
  log_.Debug("deleting schema exporter cr");
  if (se.status.state.empty() || (se.status.state == frame::StateError && se.status.exporterStatus.empty()) ||
      (se.status.appState == status::AppStateFailed && status::IsAppReadyConditionWithCreateFailed(se.status.conditions))) {
    log_.Debug("skipping delete of schema exporter as it is not created");
    return {};
  }
  auto setup = SetupClient(ctx, se);
  if (!setup) {
    if (controller_pkg::CheckIfOwnerReferenceNotExists(env_.Reader, k8s::ToObject(se))) {
      log_.Info("schemaexporter owner does not exist. deleting schemaexporter resource", "name",
                std::string(se.metadata.name), "namespace", std::string(se.metadata.namespace_));
      return {};
    }
    return setup;
  }
  auto st = Workflow(ctx, se);
  if (!st) log_.Error(st.error(), "could not delete schema exporter", "name", std::string(se.metadata.name));
  return st;
}

}  // namespace ostrel::transformers::day2::schemaexporter
