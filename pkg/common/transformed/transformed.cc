#include "pkg/common/transformed/transformed.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "api/v1beta1/codec.h"
#include "pkg/common/settings.h"
#include "pkg/common/transformed/codec.h"
#include "pkg/common/transformed/components.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "platform/gotext/gotext.h"
#include "platform/json/json.h"
#include "platform/quantity/quantity.h"
#include "platform/semver/semver.h"

namespace ostrel::json {

namespace {
tmpl::Value FromJSON(const Value& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return tmpl::Value::Nil();
    case nlohmann::json::value_t::boolean:
      return tmpl::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return tmpl::Value(j.get<long long>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<unsigned long long>();
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
        return tmpl::Value(static_cast<double>(u));
      return tmpl::Value(static_cast<long long>(u));
    }
    case nlohmann::json::value_t::number_float:
      return tmpl::Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return tmpl::Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      tmpl::List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(FromJSON(e));
      return tmpl::Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      tmpl::Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), FromJSON(it.value()));
      return tmpl::Value(std::move(m));
    }
    case nlohmann::json::value_t::binary:
      break;
  }
  return tmpl::Value::Nil();
}
}  // namespace

tmpl::Value ToTemplateValue(const Raw& raw) { return FromJSON(raw.Get()); }

using common::transformed::ExternalAccess;
using common::transformed::JMXSecretData;
using common::transformed::ListenerConfig;
using common::transformed::VanthListenerConfig;

Value Codec<ExternalAccess>::Encode(const ExternalAccess& v) { return ObjectWriter().Always("type", v.Type).Take(); }
std::expected<void, std::string> Codec<ExternalAccess>::Decode(const Value& j, ExternalAccess& out) {
  return ObjectReader(j).Field("type", out.Type).Done();
}

Value Codec<ListenerConfig>::Encode(const ListenerConfig& v) {
  return ObjectWriter()
      .Always("port", v.Port)
      .OmitEmpty("advertisedPort", v.AdvertisedPort)
      .Always("name", v.Name)
      .Optional("externalAccess", v.External)
      .Take();
}
std::expected<void, std::string> Codec<ListenerConfig>::Decode(const Value& j, ListenerConfig& out) {
  return ObjectReader(j)
      .Field("port", out.Port)
      .Field("advertisedPort", out.AdvertisedPort)
      .Field("name", out.Name)
      .Field("externalAccess", out.External)
      .Done();
}

Value Codec<VanthListenerConfig>::Encode(const VanthListenerConfig& v) {
  return ObjectWriter().Always("port", v.Port).Always("name", v.Name).Take();
}
std::expected<void, std::string> Codec<VanthListenerConfig>::Decode(const Value& j, VanthListenerConfig& out) {
  return ObjectReader(j).Field("port", out.Port).Field("name", out.Name).Done();
}

Value Codec<JMXSecretData>::Encode(const JMXSecretData& v) {
  return ObjectWriter().Always("password", v.Password).Always("access", v.Access).Take();
}
std::expected<void, std::string> Codec<JMXSecretData>::Decode(const Value& j, JMXSecretData& out) {
  return ObjectReader(j).Field("password", out.Password).Field("access", out.Access).Done();
}

}  // namespace ostrel::json

namespace ostrel::v1beta1 {

namespace {
template <class T>
tmpl::Value ModelValue(const T& v) {
  return json::ToTemplateValue(json::Raw(json::Codec<T>::Encode(v)));
}
template <class T>
tmpl::Value ModelPointer(const T* v) {
  return v ? ModelValue(*v) : tmpl::Value::Nil();
}
}  // namespace

tmpl::Value ToTemplateValue(const KafkaClientAuthentication& v) { return ModelValue(v); }
tmpl::Value ToTemplateValue(const Rule& v) { return ModelValue(v); }
tmpl::Value ToTemplateValue(const Kafka* cr) { return ModelPointer(cr); }
tmpl::Value ToTemplateValue(const KRaftController* cr) { return ModelPointer(cr); }
tmpl::Value ToTemplateValue(const Zookeeper* cr) { return ModelPointer(cr); }
tmpl::Value ToTemplateValue(const Connect* cr) { return ModelPointer(cr); }
tmpl::Value ToTemplateValue(const Vigilo* cr) { return ModelPointer(cr); }
tmpl::Value ToTemplateValue(const KafkaPortico* cr) { return ModelPointer(cr); }
tmpl::Value ToTemplateValue(const QuarnDB* cr) { return ModelPointer(cr); }
tmpl::Value ToTemplateValue(const Lexicor* cr) { return ModelPointer(cr); }

}  // namespace ostrel::v1beta1

namespace ostrel::common::transformed {

const tmpl::RecordSchema& TemplateSchemaOf(const ExternalAccess*) {
  static const tmpl::RecordSchema schema("ExternalAccess", {"Type", "Data"});
  return schema;
}

tmpl::Value ToTemplateValue(const ExternalAccess& v) {
  return tmpl::Value::MakeRecord(&TemplateSchemaOf(static_cast<const ExternalAccess*>(nullptr)),
                                 {tmpl::Value(v.Type), tmpl::Value::Nil()});
}

InterceptorDependencyConfig NewInterceptorDependencyConfig(std::optional<KafkaClientDependency> producer,
                                                           std::optional<KafkaClientDependency> consumer,
                                                           const KafkaClientDependency& component,
                                                           std::int64_t publishMs, std::vector<std::string> configs) {
  InterceptorDependencyConfig c;
  c.Enabled = true;
  if (!producer && !consumer) c.Global = component;
  c.Producer = std::move(producer);
  c.Consumer = std::move(consumer);
  c.PublishMs = publishMs == 0 ? DefaultInterceptorPublishMs : publishMs;
  c.Configs = std::move(configs);
  return c;
}

std::string JoinSuperUsers(std::vector<std::string> users) {
  std::sort(users.begin(), users.end());
  std::string out;
  for (size_t i = 0; i < users.size(); ++i) {
    if (i > 0) out += ';';
    out += users[i];
  }
  return out;
}

namespace {

// A whole decimal annotation value.
errors::Result<std::int32_t> ParseOffset(std::string_view text) {
  std::int32_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end)
    return errors::Fail("strconv.Atoi: parsing \"" + std::string(text) + "\": invalid syntax");
  return v;
}

errors::Result<std::int32_t> ResolveOffset(const std::optional<std::string>& annotation,
                                           std::optional<std::int32_t> stored, std::int32_t fallback,
                                           std::string_view negative, std::string_view changed) {
  if (!annotation) return stored.value_or(fallback);
  auto v = ParseOffset(*annotation);
  if (!v) return std::unexpected(v.error());
  if (*v < 0) return errors::Fail(std::string(negative));
  if (stored && *stored != *v)
    return errors::Fail(std::string(changed) + " from " + std::to_string(*stored) + " to " + std::to_string(*v));
  return *v;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

errors::Result<std::int32_t> BrokerIdOffsetIfAny(const std::map<std::string, std::string>& annotations,
                                                 std::int32_t statusOffset, bool kraftController) {
  auto input = [](std::string text) { return std::unexpected(errors::E(errors::KindInputValidationError, std::move(text))); };
  auto it = annotations.find(BrokerIdOffsetAnnotation);
  if (it == annotations.end()) {
    if (statusOffset != 0) return statusOffset;
    return kraftController ? DefaultKRaftControllerBrokerIdOffset : DefaultKafkaBrokerIdOffset;
  }
  auto v = gotext::Atoi(it->second);
  if (!v) return input(v.error());
  if (*v < 0) return input("broker offset id can't be negative");
  if (*v > std::numeric_limits<std::int32_t>::max()) return input("broker offset id " + it->second + " is out of range");
  if (kraftController && *v < MinKRaftControllerBrokerIdOffset)
    return input("node offset id can't be less than 100 on kraft controller");
  const auto value = static_cast<std::int32_t>(*v);
  if (statusOffset != 0 && statusOffset != value)
    return input("forbidden to update brokerid offset from " + std::to_string(statusOffset) + " to " +
                 std::to_string(value));
  return value;
}

errors::Result<std::int32_t> ResolveMyIdOffset(const std::optional<std::string>& annotation,
                                               std::optional<std::int32_t> stored) {
  return ResolveOffset(annotation, stored, 0, "myid offset can't be negative", "forbidden to change myid offset");
}

std::string MarshalConnectPluginsConfig(const ConnectPluginsConfig& plugins) {
  json::Value hub = nullptr;
  if (!plugins.OstrelHubPlugins.empty()) {
    hub = json::Value::array();
    for (const auto& p : plugins.OstrelHubPlugins)
      hub.push_back(json::Value{{"Name", p.Name}, {"ExtraArgs", p.ExtraArgs}});
  }
  json::Value url = nullptr;
  if (!plugins.RemoteURLPlugins.empty()) {
    url = json::Value::array();
    for (const auto& p : plugins.RemoteURLPlugins)
      url.push_back(json::Value{{"Name", p.Name},
                                {"ArchivePath", p.ArchivePath},
                                {"ExtraArgs", p.ExtraArgs},
                                {"Checksum", p.Checksum},
                                {"WgetExtraArgs", p.WgetExtraArgs}});
  }
  json::Value doc = json::Value::object();
  doc["OstrelHubPlugins"] = std::move(hub);
  doc["RemoteURLPlugins"] = std::move(url);
  return json::Marshal(doc);
}

errors::Result<std::string> ValidateArchivePath(std::string_view url) {
  while (!url.empty() && IsBlank(url.front())) url.remove_prefix(1);
  while (!url.empty() && IsBlank(url.back())) url.remove_suffix(1);
  if (std::count(url.begin(), url.end(), '?') > 1) return errors::Fail("invalid URL format");
  // The path the server is asked for: a fragment ("#") stays with the client.
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  if (!path.ends_with(".zip")) return errors::Fail("only support archivePath with .zip extension");
  return std::string(url);
}

errors::Result<MaintenanceModeSettings> NewMaintenanceModeSettings(std::vector<std::string> pods,
                                                                   std::string crName) {
  for (const auto& pod : pods)
    if (!pod.starts_with(crName))
      return errors::Fail("pod name " + pod + " in maintenanceModeSettings should start with " + crName);
  return MaintenanceModeSettings{std::move(pods), std::move(crName)};
}

tf::OAuthSettings NewOAuthSettings(const v1beta1::OAuthSettings& s) {
  return {s.scope,
          s.subClaimName,
          s.groupsClaimName,
          s.audience,
          s.expectedIssuer,
          s.jwksEndpointUri,
          s.tokenEndpointUri,
          s.loginConnectTimeoutMs,
          s.loginReadTimeoutMs,
          s.loginRetryBackoffMs,
          s.loginRetryMaxBackoffMs};
}

OidcSettings NewOidcSettings(const v1beta1::OidcSettings& s, std::string oidcFileAbsolutePath) {
  return {s.groupsClaimName,
          s.subClaimName,
          s.groupsClaimScope,
          s.issuer,
          s.jwksEndpointUri,
          s.authorizeBaseEndpointUri,
          s.tokenBaseEndpointUri,
          s.refreshToken,
          s.sessionTokenExpiry,
          s.sessionMaxTimeout,
          std::move(oidcFileAbsolutePath)};
}

std::optional<AdvertisedURL> NewAdvertisedURL(const v1beta1::VanthExternalAccess& access,
                                              std::string_view resourceName, bool tls) {
  auto enabled = [](const std::optional<v1beta1::AdvertisedURL>& a) { return a && a->enabled; };
  auto brokerPrefix = [](const std::optional<v1beta1::AdvertisedURL>& a) {
    return a->prefix.empty() ? std::string("b") : a->prefix;
  };
  AdvertisedURL u;
  if (access.type == "nodePort" && access.nodePort && enabled(access.nodePort->advertisedURL)) {
    u.Host = access.nodePort->host;
    u.NodePortOffset = access.nodePort->nodePortOffset;
    u.BootstrapAdvertisedURL = u.Host + ":" + std::to_string(u.NodePortOffset);
    return u;
  }
  if (access.type == "loadBalancer" && access.loadBalancer && enabled(access.loadBalancer->advertisedURL)) {
    const auto& lb = *access.loadBalancer;
    const std::string prefix = lb.prefix.empty() ? std::string(resourceName) : lb.prefix;
    u.Port = lb.port != 0 ? lb.port : (tls ? 443 : 80);
    u.Domain = lb.domain;
    u.BrokerPrefix = brokerPrefix(lb.advertisedURL);
    u.BootstrapAdvertisedURL = prefix + "." + u.Domain + ":" + std::to_string(u.Port);
    return u;
  }
  if (access.type == "route" && access.route && enabled(access.route->advertisedURL)) {
    const auto& route = *access.route;
    const std::string prefix = route.prefix.empty() ? std::string(resourceName) + "-tollan" : route.prefix;
    u.Port = 443;
    u.Domain = route.domain;
    u.BrokerPrefix = brokerPrefix(route.advertisedURL);
    u.BootstrapAdvertisedURL = prefix + "." + u.Domain + ":443";
    return u;
  }
  return std::nullopt;
}

errors::Result<std::optional<ConnectPluginsBuildConfig>> NewConnectPluginsBuildConfig(
    const std::optional<v1beta1::Build>& build, const std::map<std::string, std::string>& annotations) {
  auto invalid = [](auto... what) { return std::unexpected(errors::E(errors::KindInputValidationError, what...)); };
  if (!build) return std::nullopt;
  if (build->type != ConnectPluginsBuildTypeOnDemand)
    return invalid("only support onDemand build type for .spec.build.type");
  if (!build->onDemand) return invalid("please provide .spec.build.onDemand for build type onDemand");
  const auto& onDemand = *build->onDemand;
  // The extra arguments reach the installer's command line: one line each.
  std::string args[2];
  const char* keys[2] = {controller_pkg::annotations::OstrelHubClientExtraArgsAnnotation,
                         controller_pkg::annotations::ConnectorWgetExtraArgsAnnotation};
  for (int i = 0; i < 2; ++i) {
    auto it = annotations.find(keys[i]);
    if (it == annotations.end()) continue;
    for (unsigned char ch : it->second)
      if (ch < 0x20 || ch == 0x7f)
        return invalid("annotation " + std::string(keys[i]) + " holds a control character");
    args[i] = it->second;
  }
  const std::string& hubArgs = args[0];
  const std::string& wgetArgs = args[1];

  ConnectPluginsBuildConfig c;
  c.Type = ConnectPluginsBuildTypeOnDemand;
  c.SizeLimit = DefaultConnectPluginsSizeLimit;
  if (onDemand.storageLimit && !onDemand.storageLimit->IsNull()) {
    const auto& q = onDemand.storageLimit->Get();
    std::string text = q.is_string() ? q.get<std::string>() : json::Marshal(q);
    if (auto parsed = quantity::ParseQuantity(text); !parsed)
      return invalid("spec.build.onDemand.storageLimit: invalid quantity " + gotext::Quote(text) + ": " +
                     parsed.error());
    c.SizeLimit = std::move(text);
  }
  if (!onDemand.plugins) return c;
  if (onDemand.plugins->ostrelHub.empty() && onDemand.plugins->url.empty())
    return invalid(errors::New(
        "either spec.build.onDemand.plugins.ostrelHub or spec.build.onDemand.plugins.url must be provided"));
  for (const auto& p : onDemand.plugins->ostrelHub)
    c.ConnectPluginsConfig.OstrelHubPlugins.push_back({p.owner + "/" + p.name + ":" + p.version, hubArgs});
  for (const auto& p : onDemand.plugins->url) {
    auto path = ValidateArchivePath(p.archivePath);
    if (!path) return invalid(path.error());
    c.ConnectPluginsConfig.RemoteURLPlugins.push_back({p.name, *path, hubArgs, p.checksum, wgetArgs});
  }
  return c;
}

KafkaBrokerConfig NewKafkaBrokerConfig(bool autoUpgrade, std::string_view platformVersion) {
  KafkaBrokerConfig c;
  if (!autoUpgrade) return c;
  // Missing segments count as zero: "7" is 7.0.
  auto v = semver::Parse(platformVersion, {.AllowV = true});
  if (!v || v->Segment(0) < 7) return c;
  const std::uint64_t major = v->Segment(0), minor = v->Segment(1);
  const std::string key = std::to_string(major) + "." + std::to_string(minor);
  if (major == 7 && minor < 3) {
    const auto& table = VanthToAkIbpMap();
    auto it = table.find(key);
    if (it == table.end()) return c;
    c.InterBrokerProtocolVersion = it->second;
  } else {
    c.InterBrokerProtocolVersion = "Vanth-" + key;
  }
  c.LogMessageFormatVersion.clear();
  return c;
}

}  // namespace ostrel::common::transformed
