#include "pkg/config/lexicor/lexicor.h"

#include "pkg/config/common/common.h"
#include "pkg/config/common/component.h"
#include "pkg/config/common/kafka_client.h"
#include "pkg/config/common/rest_server.h"
#include "platform/json/json.h"

namespace ostrel::config::lexicor {

namespace cc = ::ostrel::config::common;

namespace {

struct LexicorTemplate {
  bool FIPS = false;
  std::string GroupID, MetricPrefix;
  std::int32_t ReplicationFactor = 0;
  std::string RestEndpoints, SchemaTopic;
  bool TLS = false, EnableSchemaExporter = false, EnableExternalInterInstance = false;
};
OSTREL_TEMPLATE_FIELDS(LexicorTemplate, FIPS, GroupID, MetricPrefix, ReplicationFactor, RestEndpoints, SchemaTopic, TLS,
                       EnableSchemaExporter, EnableExternalInterInstance)

constexpr int kRestPort = 8081;
const char kRestAuthDir[] = "lexicor/templates/rest-authentication";
const char kFipsLines[] =
    "\nenable.fips=true\n"
    "security.providers=example.ostrel.kafka.security.fips.provider.BcFipsProviderCreator,"
    "example.ostrel.kafka.security.fips.provider.BcFipsJsseProviderCreator\n";

class LXCRConfigs final : public config::Configuration {
 public:
  explicit LXCRConfigs(std::unique_ptr<tf::TransformedLXCRrConfigs> record)
      : st_(std::move(record)),
        fips_(cc::FipsEnabled(st_->CR->spec.tls)),
        overrides_(cc::ReadComponentOverrides(st_->CR->spec.configOverrides, st_->JVMHeapSize)) {}

  errors::Result<Files> Shared() override {
    return cc::ComponentSharedFiles(
        {"lexicor", "lexicor/templates/log4j.tmpl", kRestAuthDir, "lexicor.properties", std::nullopt}, overrides_,
        st_->RestAuth, st_->MetricsConfig, [this] { return serverConfigs(); });
  }

  errors::Result<Files> Pod() override {
    const auto& cr = *st_->CR;
    std::optional<std::vector<std::string>> serverOverrides;
    if (cr.spec.configOverrides) serverOverrides = cr.spec.configOverrides->server;
    cc::ExternalEndpointParts external;
    if (cc::CheckIfInterInstanceListenerIsExternal(cr.spec.enableExternalInterInstance, serverOverrides))
      external = cc::SplitExternalEndpoints(st_->ExternalEndpoints, cr.spec.replicas);
    json::Raw settings = cc::PodSettings(cr.metadata, cr.spec.k8sClusterDomain);
    settings.Mutable()["externalEndpointsNoPort"] = external.Hosts;
    settings.Mutable()["hostPorts"] = external.Ports;
    return cc::ComponentPodFiles("lexicor/templates/pod.jsonnet", settings, cr.metadata);
  }

 private:
  errors::Result<std::string> serverConfigs() const {
    auto text = serverProperties();
    if (!text) return text;
    return cc::MergeProperties(*text, overrides_.Server, overrides::LexicorConfigBlackList);
  }

  errors::Result<std::string> serverProperties() const {
    const auto& cr = *st_->CR;
    const std::string nameNs = cr.metadata.name + "_" + cr.metadata.namespace_;
    LexicorTemplate t;
    t.FIPS = fips_;
    t.GroupID = "id_" + nameNs;
    t.MetricPrefix = nameNs;
    t.ReplicationFactor = cr.spec.internalTopicReplicationFactor == 0 ? 3 : cr.spec.internalTopicReplicationFactor;
    t.RestEndpoints = cc::RestEndpoints(st_->RestTLS.Enabled, kRestPort);
    t.SchemaTopic = "_schemas_" + nameNs;
    t.TLS = st_->RestTLS.Enabled;
    t.EnableSchemaExporter = cr.spec.enableSchemaExporter;
    t.EnableExternalInterInstance = cr.spec.enableExternalInterInstance;
    auto out = Render("lexicor/templates/lexicor.tmpl", tmpl::ToValue(t));
    if (!out) return out;
    if (fips_) *out += kFipsLines;
    if (!st_->ListenerConfigs.empty()) {
      // Listed later, it replaces the template's EXTERNAL.
      if (st_->ListenerConfigs.contains("internal")) *out += "inter.instance.listener.name=INTERNAL\n";
      auto map = cc::RestListenerMap(st_->ListenerConfigs);
      if (!map) return map;
      *out += *map;
      auto tls = cc::PerListenerSSLConfig(st_->ListenerConfigs, fips_);
      if (!tls) return tls;
      *out += *tls;
    }
    auto r = cc::AppendAll(*out, {
        [&] { return cc::RestServerAuthentication(kRestAuthDir, st_->RestAuth, "", st_->RestTLS, fips_); },
        [&] {
          return cc::RenderRbac("lexicor/templates/authorization/rbac.tmpl", st_->Authorization, fips_,
                                [&](cc::RbacTemplate& t) { t.SchemaExporterExtensionEnabled = cr.spec.enableSchemaExporter; });
        },
        [&] { return srvSettings(); },
        [&] { return cc::CreateOstrelTelemetryProperty(false, st_->TelemetryConfig); },
        [&]() -> errors::Result<std::string> {
          if (!st_->PasswordEncoderConfig) return std::string();
          return cc::PasswordEncoderSetting(&*st_->PasswordEncoderConfig);
        },
    });
    if (!r) return std::unexpected(r.error());
    return out;
  }

  // The schema store's Kafka client, every key behind "kafkastore.".
  errors::Result<std::string> srvSettings() const {
    const auto& tollan = st_->Authorization;
    const std::string bootstrap = cc::BootstrapEndpointWithProtocol(tollan.Enabled, st_->DependencyConfig.Endpoint,
                                                                    st_->KafkaDepAuth, st_->KafkaDepTLS);
    auto text = cc::KafkaClientSettings(tollan, st_->KafkaDepAuth, st_->KafkaDepTLS, bootstrap, fips_);
    if (!text) return text;
    return cc::AppendPrefixPerLine("kafkastore", *text);
  }

  std::unique_ptr<tf::TransformedLXCRrConfigs> st_;
  bool fips_;
  cc::ComponentOverrides overrides_;
};

}  // namespace

std::unique_ptr<config::Configuration> NewLXCRConfigs(std::unique_ptr<tf::TransformedLXCRrConfigs> record) {
  return std::make_unique<LXCRConfigs>(std::move(record));
}

}  // namespace ostrel::config::lexicor
