/*
 * Turns a transformed Connect record into the files of its two ConfigMaps. Shared passes two
 * callbacks to the common builder: serverConfigs for the properties, and a step that adds the disk
 * usage and plug-in files. The properties start from a rendered template, gain one section after
 * another, and have the overrides merged in last. Pod feeds cluster and external endpoint settings
 * to a jsonnet template. The object owns the record and reads it without changing it, and a
 * section that fails returns its error in place of text.
 */
#include "pkg/config/connect/connect.h"

#include "pkg/config/common/common.h"
#include "pkg/config/common/component.h"
#include "pkg/config/common/kafka_client.h"
#include "pkg/config/common/rest_server.h"
#include "platform/json/json.h"
#include "platform/base64/base64.h"
#include "platform/gotext/gotext.h"

namespace ostrel::config::connect {

namespace cc = ::ostrel::config::common;
namespace cred = ::ostrel::transformers::authentication::credentials;

namespace {

// Values for connect.tmpl, which finds them by field name: a new field must also go into the list
// below, or the template cannot see it. Defaults are filled in by serverProperties, not here.
struct ConnectTemplate {
  std::string Name, Namespace;
  std::int32_t ReplicationFactor = 0;
  std::string RestEndpoints, KeyConverter, ValueConverter;
  bool EnableSchemas = false;
  std::string InternalProtocol, PluginPath;
};
OSTREL_TEMPLATE_FIELDS(ConnectTemplate, Name, Namespace, ReplicationFactor, RestEndpoints, KeyConverter, ValueConverter,
                       EnableSchemas, InternalProtocol, PluginPath)

constexpr int kRestPort = 8083;
const char kJsonConverter[] = "org.apache.kafka.connect.json.JsonConverter";
// Both provider classes form one comma-separated value. The final newline matters because the next
// section is appended directly behind it.
const char kFipsLines[] =
    "enable.fips=true\n"
    "security.providers=example.ostrel.kafka.security.fips.provider.BcFipsProviderCreator,"
    "example.ostrel.kafka.security.fips.provider.BcFipsJsseProviderCreator\n";

class ConnectConfigs final : public config::Configuration {
 public:
  // The record and its CR must not be null, since both are dereferenced here. FIPS mode and the
  // overrides are worked out once and then used by the later calls.
  explicit ConnectConfigs(std::unique_ptr<tf::TransformedConnect> record)
      : ct_(std::move(record)),
        fips_(cc::FipsEnabled(ct_->CR->spec.tls)),
        overrides_(cc::ReadComponentOverrides(ct_->CR->spec.configOverrides, ct_->JVMHeapSize)) {}

  errors::Result<Files> Shared() override {
    return cc::ComponentSharedFiles(
        {"connect", "connect/templates/log4j.tmpl", "connect/templates/rest-authentication", "connect.properties",
         std::nullopt},
        overrides_, ct_->RestAuth, ct_->MetricsConfig, [this] { return serverConfigs(); },
        [this](Files& files) -> errors::Status {
          files[cc::DiskUsageAgentConfigKey] = "";
          // Runs even without a plug-in build, where it gives empty text; the test below then
          // keeps plugins.json out. A bad plug-in list ends this step with an error.
          auto plugins = pluginsConfig();
          if (!plugins) return std::unexpected(plugins.error());
          if (ct_->ConnectPluginsBuildConfig) files["plugins.json"] = std::move(*plugins);
          return {};
        });
  }

  errors::Result<Files> Pod() override {
    const auto& cr = *ct_->CR;
    json::Raw settings = cc::PodSettings(cr.metadata, cr.spec.k8sClusterDomain);
    // Without external access this stays as constructed, and both keys are still written, so the
    // template finds them either way.
    cc::ExternalEndpointParts external;
    if (cr.spec.enableExternalInterInstance)
      external = cc::SplitExternalEndpoints(ct_->ExternalEndpoints, cr.spec.replicas);
    settings.Mutable()["externalHostName"] = external.Hosts;
    settings.Mutable()["hostPorts"] = external.Ports;
    return cc::ComponentPodFiles("connect/templates/pod.jsonnet", settings, cr.metadata);
  }

 private:
  // Builds the override list first and merges it into the generated properties last. With mutual
  // TLS on the REST port the list begins with the client.auth line, followed by the user's own
  // lines in their order.
  errors::Result<std::string> serverConfigs() const {
    std::vector<std::string> serverOverrides;
    // The user's own overrides come after this line and win over it.
    if (ct_->RestTLS.Enabled && ct_->RestAuth.Enabled && std::holds_alternative<cred::MutualTLS>(ct_->RestAuth.Object))
      serverOverrides.push_back("listeners.https.ssl.client.auth=required");
    serverOverrides.insert(serverOverrides.end(), overrides_.Server.begin(), overrides_.Server.end());
    auto text = serverProperties();
    if (!text) return text;
    return cc::MergeProperties(*text, serverOverrides, overrides::ConnectConfigBlackList);
  }

  // Gives the properties before overrides: the rendered template, the FIPS lines, then the
  // sections in call order. On an error the text gathered so far is dropped.
  errors::Result<std::string> serverProperties() const {
    const auto& cr = *ct_->CR;
    const auto& tollan = ct_->Authorization;
    ConnectTemplate t;
    t.Name = cr.metadata.name;
    t.Namespace = cr.metadata.namespace_;
    // Zero counts as not set and becomes 3, while a 1 stays 1.
    t.ReplicationFactor = cr.spec.internalTopicReplicationFactor == 0 ? 3 : cr.spec.internalTopicReplicationFactor;
    t.RestEndpoints = cc::RestEndpoints(ct_->RestTLS.Enabled, kRestPort);
    // Each converter falls back to JSON by itself, so setting one leaves the other at the default.
    t.KeyConverter = cr.spec.keyConverterType.empty() ? kJsonConverter : cr.spec.keyConverterType;
    t.ValueConverter = cr.spec.valueConverterType.empty() ? kJsonConverter : cr.spec.valueConverterType;
    t.EnableSchemas = cr.spec.enableSchemas;
    t.InternalProtocol = ct_->RestTLS.Enabled ? "https" : "http";
    t.PluginPath = "/usr/share/java,/usr/share/ostrel-hub-components";
    // On-demand plug-ins are added to the standard directories, not put in their place; hence the
    // leading comma. Other build types keep the two standard directories.
    if (ct_->ConnectPluginsBuildConfig && ct_->ConnectPluginsBuildConfig->Type == tf::ConnectPluginsBuildTypeOnDemand)
      t.PluginPath += ",/mnt/plugins";
    auto rendered = Render("connect/templates/connect.tmpl", tmpl::ToValue(t));
    if (!rendered) return rendered;
    std::string out = std::move(*rendered);
    if (fips_) out += kFipsLines;
    // The worker's own endpoint depends on whether authorization is enabled, unlike those of the
    // connector clients, which are used as given.
    const std::string bootstrap = cc::KafkaBootstrapEndpoint(tollan.Enabled, ct_->DependencyConfig.Endpoint);
    // The sections are callables that capture locals by reference, so they have to run before this
    // method returns. Their order is the order of the text. The REST section's listeners.https
    // prefix is also the one serverConfigs uses for its client.auth override, so the two must
    // change together.
    auto r = cc::AppendAll(
        out,
        {[&] {
           return cc::RestServerAuthentication("connect/templates/rest-authentication", ct_->RestAuth,
                                               "listeners.https", ct_->RestTLS, fips_);
         },
         [&] { return cc::RenderRbac("connect/templates/authorization/rbac.tmpl", tollan, fips_); },
         [&] { return cc::KafkaClientSettings(tollan, ct_->KafkaDepAuth, ct_->KafkaDepTLS, bootstrap, fips_); },
         [&] { return connectorClients(); },
         [&] { return lexicorClusterSetting(); },
         [&] {
           return cc::InterceptorSettings("connect/templates/dependencies/interceptor.tmpl", tollan, ct_->Interceptor,
                                          fips_);
         },
         [&] { return cc::CreateOstrelTelemetryProperty(false, ct_->TelemetryConfig); }});
    if (!r) return std::unexpected(r.error());
    if (!cr.spec.connectorOverridePolicy.empty())
      out += "connector.client.config.override.policy=" + cr.spec.connectorOverridePolicy + "\n";
    return out;
  }

  // The connectors' clients: endpoints as given, no port rewriting.
  errors::Result<std::string> connectorClients() const {
    std::string out;
    // The pointers refer into the record, which this object owns. The array order sets the order
    // of the three blocks.
    const std::pair<const char*, const tf::KafkaClientDependency*> clients[] = {
        {"producer", &ct_->Producer}, {"consumer", &ct_->Consumer}, {"admin", &ct_->AdminClient}};
    for (const auto& [prefix, c] : clients) {
      // Authorization is shared by the three clients, while login, TLS and endpoint are each
      // client's own.
      auto text = cc::KafkaClientSettings(ct_->Authorization, c->Auth, c->TLS, c->BootstrapEndpoint, fips_);
      if (!text) return text;
      // The prefix keeps the sets apart; without it a key such as security.protocol would appear
      // once per client and clash with the worker's own.
      out += cc::AppendPrefixPerLine(prefix, *text);
    }
    return out;
  }

  // The converters' client settings towards Lexicor.
  errors::Result<std::string> lexicorClusterSetting() const {
    // No Lexicor dependency is a success with empty text, so the section adds nothing.
    if (!ct_->LexicorCluster) return std::string();
    const auto& l = *ct_->LexicorCluster;
    // Connect hands a converter the settings below its own key.converter or value.converter
    // prefix, so the client settings are needed under those names as well as under the plain one.
    return cc::ServiceClientSettings("connect/templates/dependencies/lxcr.tmpl", "lexicor", l.URL, l.RestAuth, l.RestTLS,
                                     cc::TollanDefaultCredential(ct_->Authorization),
                                     {"lexicor", "value.converter.lexicor", "key.converter.lexicor"}, fips_);
  }

  // The base64 of the plug-in list, written exactly as the resource gives it.
  errors::Result<std::string> pluginsConfig() const {
    if (!ct_->ConnectPluginsBuildConfig) return std::string();
    const auto& plugins = ct_->ConnectPluginsBuildConfig->ConnectPluginsConfig;
    // The encoder would replace bytes that are not UTF-8; the installer must
    // see every field, the checksum above all, exactly as given.
    auto valid = [](const std::string& s) { return gotext::ValidUTF8(s) == s; };
    for (const auto& p : plugins.OstrelHubPlugins)
      if (!valid(p.Name) || !valid(p.ExtraArgs)) return errors::Fail("error marshalling plugins data");
    // Five text fields are checked here and two for hub plug-ins above. A new text field must be
    // added to its loop, or it reaches the encoder unchecked.
    for (const auto& p : plugins.RemoteURLPlugins)
      for (const std::string* f : {&p.Name, &p.ArchivePath, &p.ExtraArgs, &p.Checksum, &p.WgetExtraArgs})
        if (!valid(*f)) return errors::Fail("error marshalling plugins data");
    // Must follow the checks, because after encoding a replaced byte could no longer be told from
    // the original.
    return base64::Encode(tf::MarshalConnectPluginsConfig(plugins));
  }

  // Has to stay the first member: members are initialised in declaration order, and the two below
  // are read from the record.
  std::unique_ptr<tf::TransformedConnect> ct_;
  bool fips_;
  cc::ComponentOverrides overrides_;
};

}  // namespace

// Takes over the record, which must hold a CR, and returns it behind the common interface so that
// callers need just Shared and Pod.
std::unique_ptr<config::Configuration> NewConnectConfigs(std::unique_ptr<tf::TransformedConnect> record) {
  return std::make_unique<ConnectConfigs>(std::move(record));
}

}  // namespace ostrel::config::connect
