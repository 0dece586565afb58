/*
 * Turns the metrics section of a component's spec into the settings of its Jolokia, JMX and
 * Prometheus endpoints. ConfigureMetrics works out the TLS and mTLS settings once, copies them to
 * the three endpoints, then calls the access control and authentication methods for the parts that
 * are configured. Those methods take credentials from a directory in the container or from a
 * Secret, and the access control ones also have a generated default. JMX values from a Secret pass
 * through DecodeJMXSecretData and are repacked as secret data named after the resource. The first
 * error ends the work, and no partial configuration is returned.
 */
#include "pkg/transformers/metrics/metrics.h"

#include "platform/gotext/gotext.h"
#include "platform/json/json.h"
#include "platform/yaml/yaml.h"

namespace ostrel::transformers::metrics {
namespace {

// Secret mount paths are this root plus the Secret's name, as in "/mnt/secrets/jmx-access-demo".
constexpr std::string_view kSecretsRoot = "/mnt/secrets";

errors::ErrorValue Input(std::string msg) { return errors::E(errors::KindInputValidationError, std::move(msg)); }

// Accepts any YAML scalar as text, so an unquoted password of 1234 becomes "1234" and null becomes
// "". Objects and arrays throw a std::string, which DecodeJMXSecretData catches; another caller
// would have to catch it too.
std::string TextOf(const json::Value& v, std::string_view member) {
  switch (v.type()) {
    case json::Value::value_t::string: return v.get<std::string>();
    case json::Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::Value::value_t::null: return "";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: return json::Marshal(v);
    default: break;
  }
  throw std::string("json: cannot unmarshal ") + (v.is_object() ? "object" : "array") +
      " into Go struct field JMXSecretData." + std::string(member) + " of type string";
}

// One non-empty member of the "jmx" entry of a user's JMX Secret (kind 9
// when the key, the document or the member is wrong).
errors::Result<std::string> JMXSecretMember(const std::map<std::string, std::string>& data, const std::string& secret,
                                            std::string tf::JMXSecretData::*member, const char* name);

// For a resource of kind "Kafka" the result is "/opt/ostrelinc/etc/kafka/" plus the file name.
std::string ConfigPath(const secrets::Resource& r, const char* file) {
  return "/opt/ostrelinc/etc/" + gotext::ToLower(r.kind) + "/" + file;
}

}  // namespace

// Reports malformed input only. An empty document or an absent member gives empty strings without
// an error, and JMXSecretMember is the one that rejects an empty value.
errors::Result<tf::JMXSecretData> DecodeJMXSecretData(std::string_view text) {
  auto doc = yaml::ToJSON(text);
  if (!doc) return errors::Fail("error converting YAML to JSON: " + doc.error());
  tf::JMXSecretData out;
  if (doc->is_null()) return out;
  if (!doc->is_object())
    return errors::Fail(std::string("json: cannot unmarshal ") + (doc->is_array() ? "array" : doc->type_name()) +
                        " into Go value of type JMXSecretData");
  try {
    // An exact member name wins over one that differs only in case.
    for (const char* member : {"password", "access"}) {
      // The scan stops at an exact match but goes on after a match by case folding, so "password"
      // beats "Password" wherever it stands. Among names that differ only in case, the first one
      // met is kept.
      const json::Value* found = nullptr;
      for (auto it = doc->begin(); it != doc->end(); ++it) {
        if (it.key() == member) {
          found = &it.value();
          break;
        }
        if (found == nullptr && gotext::EqualFold(it.key(), member)) found = &it.value();
      }
      // A member that was not found keeps its empty default.
      if (found != nullptr) (std::string_view(member) == "password" ? out.Password : out.Access) = TextOf(*found, member);
    }
  } catch (const std::string& e) {
    return errors::Fail(e);
  }
  return out;
}

namespace {
// The member pointer selects which decoded field to return, while name serves only the error text.
// The checks run in order: the key exists, its text decodes, the chosen field is not empty. The
// other field may be missing, so a Secret used just for the password needs no access entry.
errors::Result<std::string> JMXSecretMember(const std::map<std::string, std::string>& data, const std::string& secret,
                                            std::string tf::JMXSecretData::*member, const char* name) {
  const std::string where = "secret " + secret + " key '" + JMXSecretKey + "'";
  auto it = data.find(JMXSecretKey);
  if (it == data.end()) return std::unexpected(Input("secret " + secret + " must contain key '" + JMXSecretKey + "'"));
  auto decoded = DecodeJMXSecretData(it->second);
  if (!decoded)
    return std::unexpected(errors::E(errors::KindInputValidationError,
                                     where + " contains invalid YAML: " + decoded.error().Text(), decoded.error()));
  std::string value = (*decoded).*member;
  if (value.empty())
    return std::unexpected(Input(where + " must contain a non-empty '" + std::string(name) + "' field"));
  return value;
}
}  // namespace

errors::Result<tf::MetricsConfig> metrics::ConfigureMetrics(const std::optional<v1beta1::Metrics>& section,
                                                            const tf::TLSConfig& serverTLS) {
  // Without a metrics section the default configuration is returned and nothing is logged.
  if (!section) return tf::MetricsConfig{};
  // Both the section's own TLS settings and the server's go into this one result, which the three
  // endpoints then share.
  auto endpointTLS = tls_->ClientSide(section->tls, serverTLS);
  if (!endpointTLS) return std::unexpected(endpointTLS.error());
  tf::MetricsEndpointConfig endpoint{*endpointTLS, false};
  if (section->authentication && section->authentication->type == "mtls") {
    // mTLS depends on TLS being enabled in the metrics section itself; TLS on the server side
    // alone does not satisfy this check.
    if (!section->tls || !section->tls->enabled) return std::unexpected(Input("tls must be set to enable mtls"));
    endpoint.MTLS = true;
  }
  tf::MetricsConfig out;

  tf::AccessControlConfig jolokia;
  if (section->jolokia && section->jolokia->accessControl && section->jolokia->accessControl->enabled) {
    auto ac = ConfigureJolokiaAccessControl(*section->jolokia->accessControl);
    if (!ac) return std::unexpected(ac.error());
    jolokia = std::move(*ac);
  } else {
    // Missing or disabled access control is no error: the endpoint is still configured, with a
    // default access control value.
    log_.Warn("Jolokia Access Control is not enabled. Please consider enabling it for enhanced security");
  }
  // Assigning through the base class copies just the shared TLS and mTLS part and leaves the
  // endpoint's own fields alone. The same is done for JMX and Prometheus below.
  static_cast<tf::MetricsEndpointConfig&>(out.Jolokia) = endpoint;
  out.Jolokia.AccessControl = std::move(jolokia);

  static_cast<tf::MetricsEndpointConfig&>(out.JMX) = endpoint;
  // An authentication section that names neither a Secret nor a directory counts as not
  // configured, so JMX authentication stays off and the loader is not called with two empty
  // sources.
  if (section->jmx && section->jmx->authentication &&
      (!section->jmx->authentication->secretRef.empty() ||
       !section->jmx->authentication->directoryPathInContainer.empty())) {
    auto auth = ConfigureJMXAuthentication(*section->jmx->authentication);
    if (!auth) return std::unexpected(auth.error());
    out.JMX.Authentication = std::move(*auth);
  }
  if (section->jmx && section->jmx->accessControl && section->jmx->accessControl->enabled) {
    // This reads the result of the block above, so authentication has to be configured first.
    // Without it an enabled access control section is logged and dropped, not treated as an error.
    if (out.JMX.Authentication.Enabled) {
      auto ac = ConfigureJMXAccessControl(*section->jmx->accessControl);
      if (!ac) return std::unexpected(ac.error());
      out.JMX.AccessControl = std::move(*ac);
    } else {
      log_.Info("jmx.accessControl ignored: authentication is not configured");
    }
  }

  static_cast<tf::MetricsEndpointConfig&>(out.Prometheus) = endpoint;
  if (section->prometheus) {
    out.Prometheus.Rules = section->prometheus->rules;
    out.Prometheus.Blacklist = section->prometheus->blacklist;
    out.Prometheus.Whitelist = section->prometheus->whitelist;
  }
  return out;
}

// Chooses among three sources: a directory in the container, a Secret of the user, or a generated
// Secret when neither is named. Naming both is an error. Each branch must set MountPath, since the
// file path is built from it at the end.
errors::Result<tf::AccessControlConfig> metrics::ConfigureJolokiaAccessControl(
    const v1beta1::JolokiaAccessControl& section) {
  tf::AccessControlConfig out;
  out.Enabled = true;
  const std::string& dir = section.directoryPathInContainer;
  const std::string& secret = section.secretRef;
  if (!dir.empty() && !secret.empty())
    return errors::Fail("both directoryPath and secretRef are set in jolokiaAccessControl");
  if (!dir.empty() || !secret.empty()) {
    auto cred = secrets::CredentialLoader{client_, resource_}.LoadCredential(dir, secret);
    if (cred.err) return std::unexpected(cred.err);
    out.LoadType = cred.value->LoadType;
    if (out.LoadType == secrets::LoadTypeDirectoryPathInContainer) {
      out.MountPath = cred.value->DirectoryPathInContainer;
    } else {
      // The user's Secret is mounted as it is, so it must already hold the access file under this
      // exact key, or the path built below would name a file that is not there.
      if (!cred.value->Data.contains(JolokiaAccessControlFile))
        return errors::Fail(std::string("could not find key ") + JolokiaAccessControlFile + " in secret " + secret);
      out.MountPath = std::string(kSecretsRoot) + "/" + secret;
      out.SecretName = secret;
    }
  } else {
    // Generated per resource by the secret mapper.
    out.LoadType = "default";
    // A resource named "demo" gets "jolokia-access-control-demo", mounted at
    // "/mnt/secrets/jolokia-access-control-demo".
    out.SecretName = "jolokia-access-control-" + resource_.metadata.name;
    out.MountPath = std::string(kSecretsRoot) + "/" + out.SecretName;
  }
  log_.Info("JolokiaAccessControl is enabled via", "type", out.LoadType);
  out.FileAbsolutePath = out.MountPath + "/" + JolokiaAccessControlFile;
  return out;
}

// Needs exactly one source. Two are rejected here, and ConfigureMetrics calls this only when at
// least one is set; unlike the access control methods it has no generated default.
errors::Result<tf::JMXAuthenticationConfig> metrics::ConfigureJMXAuthentication(
    const v1beta1::JMXAuthentication& section) {
  tf::JMXAuthenticationConfig out;
  out.Enabled = true;
  if (!section.directoryPathInContainer.empty() && !section.secretRef.empty())
    return std::unexpected(Input("both directoryPathInContainer and secretRef are set in jmx.authentication"));
  auto cred =
      secrets::CredentialLoader{client_, resource_}.LoadCredential(section.directoryPathInContainer, section.secretRef);
  if (cred.err) return std::unexpected(cred.err);
  out.LoadType = cred.value->LoadType;
  if (out.LoadType == secrets::LoadTypeDirectoryPathInContainer) {
    out.MountPath = cred.value->DirectoryPathInContainer;
    // With a directory the password file is read in place, so no Secret name or secret data is
    // set.
    out.PasswordFilePath = out.MountPath + "/" + JMXPasswordFile;
  } else {
    auto password = JMXSecretMember(cred.value->Data, section.secretRef, &tf::JMXSecretData::Password, "password");
    if (!password) return std::unexpected(password.error());
    // SecretName is the per-resource Secret, not the one the user named. For a resource "demo" it
    // is "jmx-password-demo", and the password taken from the user's Secret is stored under the
    // password file's name in InternalSecretData.
    out.SecretName = "jmx-password-" + resource_.metadata.name;
    out.MountPath = std::string(kSecretsRoot) + "/" + out.SecretName;
    // The password file path lies in the component's configuration directory, not below MountPath
    // as it does for a directory.
    out.PasswordFilePath = ConfigPath(resource_, JMXPasswordFile);
    out.InternalSecretData[JMXPasswordFile] = tf::Bytes(password->begin(), password->end());
  }
  log_.Info("JMXAuthentication is enabled via", "type", out.LoadType);
  return out;
}

// Follows the same three sources as the Jolokia method, but a user's Secret is decoded and
// repacked instead of being mounted directly. The generated case and the Secret case end with the
// same Secret name and paths, and differ in that only the latter fills InternalSecretData.
errors::Result<tf::AccessControlConfig> metrics::ConfigureJMXAccessControl(const v1beta1::JMXAccessControl& section) {
  tf::AccessControlConfig out;
  out.Enabled = true;
  const std::string& dir = section.directoryPathInContainer;
  const std::string& secret = section.secretRef;
  if (!dir.empty() && !secret.empty())
    return std::unexpected(Input("both directoryPathInContainer and secretRef are set in jmx.accessControl"));
  const std::string perResource = "jmx-access-" + resource_.metadata.name;
  // Must be handled before the loader is called, because there is no source to load from in this
  // case.
  if (dir.empty() && secret.empty()) {
    // Generated per resource from the default template by the secret mapper.
    out.LoadType = "default";
    out.SecretName = perResource;
    out.MountPath = std::string(kSecretsRoot) + "/" + perResource;
    out.FileAbsolutePath = ConfigPath(resource_, JMXAccessFile);
  } else {
    auto cred = secrets::CredentialLoader{client_, resource_}.LoadCredential(dir, secret);
    if (cred.err) return std::unexpected(cred.err);
    out.LoadType = cred.value->LoadType;
    if (out.LoadType == secrets::LoadTypeDirectoryPathInContainer) {
      out.MountPath = cred.value->DirectoryPathInContainer;
      out.FileAbsolutePath = out.MountPath + "/" + JMXAccessFile;
    } else {
      // Only the access field is needed here, so the Secret may be a different one from that used
      // for the password.
      auto access = JMXSecretMember(cred.value->Data, secret, &tf::JMXSecretData::Access, "access");
      if (!access) return std::unexpected(access.error());
      out.SecretName = perResource;
      out.MountPath = std::string(kSecretsRoot) + "/" + perResource;
      out.FileAbsolutePath = ConfigPath(resource_, JMXAccessFile);
      // Keyed by the access file's name, so the Secret's entry and the last part of
      // FileAbsolutePath agree.
      out.InternalSecretData[JMXAccessFile] = tf::Bytes(access->begin(), access->end());
    }
  }
  log_.Info("JMXAccessControl is enabled via", "type", out.LoadType);
  return out;
}

// The TLS collaborator is held by shared pointer and so may be used elsewhere too, while the
// resource and the logger are moved into the new object.
std::unique_ptr<Metrics> New(const kube::Writer& client, secrets::Resource resource, log::Logger log,
                             std::shared_ptr<tls::TLS> tls) {
  return std::make_unique<metrics>(client, std::move(resource), std::move(log), std::move(tls));
}

}  // namespace ostrel::transformers::metrics
