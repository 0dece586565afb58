/*
 * Decides whether a component reports telemetry and, if so, tells its pods which Secret or
 * directory holds the credentials. LoadTelemetry checks the off switches, lets annotations
 * override the process settings, and then picks the source by namespace. An annotated resource, or
 * one in the operator's namespace, goes through the credential loader. Elsewhere the operator's
 * Secret is copied next to the resource, or a configured directory is passed on.
 * CopyOperatorSecret creates the copy when it is absent and rewrites it when the telemetry key
 * differs.
 */
#include "pkg/transformers/telemetry/telemetry.h"

#include "pkg/k8s/errors.h"
#include "pkg/k8s/util.h"
#include "platform/gotext/gotext.h"
#include "platform/json/json.h"

namespace ostrel::transformers::telemetry {
// Serves as the constructor's default argument, so it runs each time a collaborator is built
// without explicit settings.
Settings ProcessSettings() { return Settings{common::Telemetry(), common::OperatorNamespace()}; }

// The name comes from telemetrySecretRef, so only the namespace varies.
errors::Result<std::map<std::string, std::string>> telemetry::getTelemetryData(const std::string& ns) const {
  auto s = client_.Get(kube::Secrets, ns, settings_.telemetry.telemetrySecretRef);
  if (!s) return std::unexpected(k8s::FromAPIError(s.error()));
  return k8s::SecretData(*s);
}

errors::Status telemetry::CopyOperatorSecret(const std::string& name) const {
  // The source is read first, so a missing operator Secret ends the call before anything is
  // created.
  auto source = getTelemetryData(settings_.operatorNamespace);
  if (!source) return std::unexpected(source.error());
  const std::string& ns = obj_.metadata.namespace_;
  auto copy = client_.Get(kube::Secrets, ns, name);
  if (!copy) {
    // Only "not found" may lead to a create; after another error the copy may well exist.
    if (!kube::IsNotFound(copy.error())) return std::unexpected(k8s::FromAPIError(copy.error()));
    json::Value fresh = {{"apiVersion", "v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", name}, {"namespace", ns}}},
                         {"type", "Opaque"},
                         {"data", k8s::EncodeSecretData(*source)}};
    copy = client_.Create(kube::Secrets, ns, fresh);
    if (!copy) return std::unexpected(k8s::FromAPIError(copy.error()));
  }
  // With no directory configured, this load ties the copy to the resource and returns its data for
  // the comparison below.
  auto loaded = secrets::CredentialLoader{client_, obj_}.LoadCredential(
      settings_.telemetry.telemetryDirectoryPathInContainer, name);
  if (loaded.err) return std::unexpected(loaded.err);
  const auto& have = loaded.value->Data;
  auto want = source->find(TelemetryKey);
  auto got = have.find(TelemetryKey);
  // When both sides have the key, their values decide; otherwise they match only if both lack it.
  // A key present in the source and absent from the copy gives false == true, so the copy is
  // rewritten. A change to another key alone does not trigger a rewrite.
  const bool same = want != source->end() && got != have.end() ? want->second == got->second
                                                               : (want == source->end()) == (got == have.end());
  if (same) return {};
  log_.Info("telemetry data changed, updating");
  // The data of the Secret as read; the owner references and finalizers of
  // every resource that loads it stay.
  const json::Value data = k8s::EncodeSecretData(*source);
  // The data map is replaced as a whole, so keys dropped from the source vanish from the copy too.
  return k8s::SafeUpdate(client_, *copy, [&](json::Value& obj) -> errors::Status {
    obj["type"] = "Opaque";
    obj["data"] = data;
    // Kubernetes lets stringData override data on a write, so it must not go along.
    obj.erase("stringData");
    return {};
  });
}

// A disabled reporter is a success with a default config, not an error. The Secret annotation
// outranks both off switches, and an absent section switches nothing off.
errors::Result<tf::OstrelTelemetryConfig> telemetry::LoadTelemetry(const std::optional<v1beta1::OstrelTelemetry>& section,
                                                                   const std::map<std::string, std::string>& annotations) {
  const auto secretAnnotation = annotations.find(TelemetrySecretAnnotation);
  const bool annotated = secretAnnotation != annotations.end();
  if (section && !section->global && !annotated) {
    log_.Info("ostrel telemetry reporter is disabled in component level");
    return tf::OstrelTelemetryConfig{};
  }
  if (!settings_.telemetry.telemetryEnabledForVanth && !annotated) {
    log_.Debug("ostrel telemetry reporter is not enabled");
    return tf::OstrelTelemetryConfig{};
  }
  std::string secretName = settings_.telemetry.telemetrySecretRef;
  std::string dir = settings_.telemetry.telemetryDirectoryPathInContainer;
  bool proxy = settings_.telemetry.telemetryProxyEnabled;
  bool proxyCredential = settings_.telemetry.telemetryProxyCredentialRequired;
  if (annotated) {
    // These two annotations count only beside the Secret annotation. A missing one keeps the
    // process setting, and one that doesn't parse fails the load instead of passing as false.
    for (auto [key, flag] : {std::pair{TelemetryProxyEnabledAnnotation, &proxy},
                             std::pair{TelemetryProxyCredentialRequiredAnnotation, &proxyCredential}}) {
      auto it = annotations.find(key);
      if (it == annotations.end()) continue;
      auto b = gotext::ParseBool(it->second);
      if (!b) return errors::Fail(b.error());
      *flag = *b;
    }
    secretName = secretAnnotation->second;
    // The loader prefers a directory to a Secret name, so a configured directory would hide the
    // annotated Secret.
    dir.clear();
  }
  // Checked after the disabled exits, so a missing namespace matters only once telemetry is on.
  if (settings_.operatorNamespace.empty())
    return std::unexpected(errors::E(errors::KindInputValidationError,
                                     errors::New("telemetry secret: missing NAMESPACE environment variable")));

  tf::OstrelTelemetryConfig out;
  const std::string& ns = obj_.metadata.namespace_;
  // An annotated Secret is expected in the resource's own namespace and is not copied.
  if (ns == settings_.operatorNamespace || annotated) {
    auto cred = secrets::CredentialLoader{client_, obj_}.LoadCredential(dir, secretName);
    if (cred.err) return std::unexpected(cred.err);
    if (cred.value->LoadType == secrets::LoadTypeDirectoryPathInContainer) {
      out.LoadType = std::string(secrets::LoadTypeDirectoryPathInContainer);
      out.MountPath = cred.value->DirectoryPathInContainer;
    } else {
      out.LoadType = std::string(secrets::LoadTypeSecret);
      out.SecretName = secretName;
      out.MountPath = TelemetryMountPath;
    }
  } else if (!settings_.telemetry.telemetrySecretRef.empty()) {
    // Pods can mount Secrets only from their own namespace, so the copy keeps the operator's name
    // but lives beside the resource.
    if (auto s = CopyOperatorSecret(settings_.telemetry.telemetrySecretRef); !s) return std::unexpected(s.error());
    out.LoadType = std::string(secrets::LoadTypeSecret);
    out.SecretName = settings_.telemetry.telemetrySecretRef;
    out.MountPath = TelemetryMountPath;
  } else if (!dir.empty()) {
    // The loader is not involved in this branch, so the absolute path check is made here; front()
    // needs the non-empty test above.
    if (dir.front() != '/')
      return std::unexpected(errors::E(errors::KindInputValidationError, errors::New("absolute path required")));
    out.LoadType = std::string(secrets::LoadTypeDirectoryPathInContainer);
    out.MountPath = dir;
  } else {
    out.LoadType = std::string(secrets::LoadTypeSecret);
    out.MountPath = TelemetryMountPath;
  }
  out.Enabled = true;
  out.LocalEnabled = annotated;
  out.ExpectedKeyName = TelemetryKey;
  // For a Secret this gives /mnt/secrets/telemetry/telemetry.txt.
  out.FileAbsolutePath = out.MountPath + "/" + TelemetryKey;
  out.ProxyEnabled = proxy;
  out.ProxyCredentialRequired = proxyCredential;
  return out;
}

std::unique_ptr<OstrelTelemetry> New(const kube::Writer& client, secrets::Resource obj, log::Logger log) {
  return std::make_unique<telemetry>(client, std::move(obj), std::move(log));
}

}  // namespace ostrel::transformers::telemetry
