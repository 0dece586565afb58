/*
 * Renders the QuarnDB configuration files from a record that the builder owns. Construction
 * derives the FIPS flag and the user's overrides from the record, and both are then reused. Shared
 * produces the server properties by rendering the main template, appending the REST and dependency
 * sections, and merging the overrides last; Pod supplies the settings for the jsonnet program that
 * works out per-pod values. A failed step in the properties ends the rendering and returns its
 * error in place of partial text.
 */
#include "pkg/config/quarndb/quarndb.h"

#include "pkg/config/common/common.h"
#include "pkg/config/common/component.h"
#include "pkg/config/common/kafka_client.h"
#include "pkg/config/common/rest_server.h"
#include "platform/json/json.h"

namespace ostrel::config::quarndb {

namespace cc = ::ostrel::config::common;
namespace cred = ::ostrel::transformers::authentication::credentials;

namespace {

// The values quarndb.tmpl is rendered with. InternalEndpoint stays empty when there is no internal
// listener, and the properties then have no "quarn.internal.listener".
struct QuarnTemplate {
  std::string Name, Namespace;
  std::int32_t ReplicationFactor = 0;
  std::string RestEndpoints, InternalEndpoint;
  bool InternalMTLS = false;
};
// A field added to the struct has to be listed here too, or the template will not see it.
OSTREL_TEMPLATE_FIELDS(QuarnTemplate, Name, Namespace, ReplicationFactor, RestEndpoints, InternalEndpoint, InternalMTLS)

constexpr int kRestPort = 8088;
const char kRestAuthDir[] = "quarndb/templates/rest-authentication";
const char kFipsLines[] =
    "enable.fips=true\n"
    "security.providers=example.ostrel.kafka.security.fips.provider.BcFipsProviderCreator,"
    "example.ostrel.kafka.security.fips.provider.BcFipsJsseProviderCreator\n"
    "ssl.endpoint.identification.algorithm=https\n";

std::string getInternalListenerEndpoint(bool tls, int port) { return cc::RestEndpoints(tls, port); }

class QuarnConfigs final : public config::Configuration {
 public:
  // The record and its CR must not be null: the initializers read through both.
  explicit QuarnConfigs(std::unique_ptr<tf::TransformedQuarnDB> record)
      : kt_(std::move(record)),
        fips_(cc::FipsEnabled(kt_->CR->spec.tls)),
        overrides_(cc::ReadComponentOverrides(kt_->CR->spec.configOverrides, kt_->JVMHeapSize)) {}

  // The server properties go in as a callback, so an error there comes back through the helper.
  // The name and data directory pair ends up in the disk usage agent's file: for a resource "sql"
  // it holds "disk.data=/mnt/data/data" and "service.name=sql".
  errors::Result<Files> Shared() override {
    return cc::ComponentSharedFiles({"quarndb", "quarndb/templates/log4j.tmpl", kRestAuthDir, "quarndb.properties",
                                     std::pair<std::string, std::string>(kt_->CR->metadata.name, "/mnt/data/data")},
                                    overrides_, kt_->RestAuth, kt_->MetricsConfig, [this] { return serverConfigs(); });
  }

  // Picks the scheme and port a pod advertises. An internal listener with TLS on 9088 gives
  // "https" and 9088; without an internal listener the REST settings apply, so RestTLS decides the
  // scheme and the port is 8088.
  errors::Result<Files> Pod() override {
    const auto& cr = *kt_->CR;
    bool internalTLS = kt_->RestTLS.Enabled;
    std::int32_t port = kRestPort;
    if (const auto* internal = listener("internal")) {
      internalTLS = internal->TLS.Enabled;
      port = internal->Port;
    }
    json::Raw settings = cc::PodSettings(cr.metadata, cr.spec.k8sClusterDomain);
    settings.Mutable()["internalTLS"] = internalTLS;
    settings.Mutable()["advertisedListenerPort"] = port;
    return cc::ComponentPodFiles("quarndb/templates/pod.jsonnet", settings, cr.metadata);
  }

 private:
  // Null when the record has no listener of that name. The pointer leads into the record's map, so
  // it must not outlive the entry.
  const tf::VanthListenerConfig* listener(const std::string& name) const {
    auto it = kt_->ListenerConfigs.find(name);
    return it == kt_->ListenerConfigs.end() ? nullptr : &it->second;
  }

  // Overrides are merged into the finished text, so they can replace any rendered line whose key
  // the blacklist does not refuse. The merge also validates the rendered lines, which is where a
  // key left with an empty value is caught.
  errors::Result<std::string> serverConfigs() const {
    auto text = serverProperties();
    if (!text) return text;
    return cc::MergeProperties(*text, overrides_.Server, overrides::QUARNConfigBlackList);
  }

  errors::Result<std::string> serverProperties() const {
    const auto& cr = *kt_->CR;
    const auto& tollan = kt_->Authorization;
    const auto* internal = listener("internal");
    const auto* external = listener("external");
    QuarnTemplate t;
    t.Name = cr.metadata.name;
    t.Namespace = cr.metadata.namespace_;
    // Zero stands for unset and becomes 3; another value, such as 5, is used as given.
    t.ReplicationFactor = cr.spec.internalTopicReplicationFactor == 0 ? 3 : cr.spec.internalTopicReplicationFactor;
    // When an external listener exists, its own TLS setting decides the scheme, even if RestTLS
    // says otherwise.
    t.RestEndpoints = cc::RestEndpoints(external ? external->TLS.Enabled : kt_->RestTLS.Enabled, kRestPort);
    t.InternalMTLS = kt_->RestAuth.Type == "mtls";
    if (internal) t.InternalEndpoint = getInternalListenerEndpoint(internal->TLS.Enabled, internal->Port);
    auto out = Render("quarndb/templates/quarndb.tmpl", tmpl::ToValue(t));
    if (!out) return out;
    if (fips_) *out += kFipsLines;
    // Refused as the user's input error before the REST templates are rendered.
    if (kt_->RestAuth.Enabled && std::holds_alternative<cred::OAuthRestAuthentication>(kt_->RestAuth.Object))
      return std::unexpected(errors::E(errors::KindInputValidationError,
                                       errors::New("OAuthRestAuthentication not supported for quarndb")));
    auto rest = cc::RestServerAuthentication(kRestAuthDir, kt_->RestAuth, "", kt_->RestTLS, fips_);
    if (!rest) return rest;
    // The REST text carries the "ssl.client.auth" spelling, and this server's properties use
    // "ssl.client.authentication=REQUIRED". The npos check matters because replace throws on a
    // position past the end.
    if (auto at = rest->find("ssl.client.auth=true"); at != std::string::npos)
      rest->replace(at, std::string_view("ssl.client.auth=true").size(), "ssl.client.authentication=REQUIRED");
    *out += *rest;
    // Aliases are written only when both listeners use TLS, to tell their two certificates apart.
    if (internal && external && internal->TLS.Enabled && external->TLS.Enabled)
      *out += "quarn.ssl.keystore.alias.external=external\nquarn.ssl.keystore.alias.internal=internal\n";

    const std::string bootstrap = cc::KafkaBootstrapEndpoint(tollan.Enabled, kt_->DependencyConfig.Endpoint);
    // The order of this list is the order of the sections. The callbacks capture locals by
    // reference, so they must run before this method returns. An empty string means the section
    // adds nothing.
    auto r = cc::AppendAll(*out, {
        [&] { return cc::RenderRbac("quarndb/templates/authorization/rbac.tmpl", tollan, fips_); },
        [&] { return cc::KafkaClientSettings(tollan, kt_->KafkaDepAuth, kt_->KafkaDepTLS, bootstrap, fips_); },
        [&]() -> errors::Result<std::string> {
          if (!kt_->LexicorCluster) return std::string();
          const auto& l = *kt_->LexicorCluster;
          return cc::ServiceClientSettings("quarndb/templates/dependencies/lxcr.tmpl", "lexicor", l.URL, l.RestAuth,
                                           l.RestTLS, cc::TollanDefaultCredential(tollan), {"quarn.lexicor"}, fips_);
        },
        [&]() -> errors::Result<std::string> {
          // The "basic" argument makes the Tollan credential a file reference for Connect, whereas
          // Lexicor, called without it, gets user info.
          if (!kt_->ConnectCluster) return std::string();
          const auto& c = *kt_->ConnectCluster;
          return cc::ServiceClientSettings("quarndb/templates/dependencies/connect.tmpl", "connect", c.URL, c.RestAuth,
                                           c.RestTLS, cc::TollanDefaultCredential(tollan, "basic"), {"quarn.connect"},
                                           fips_);
        },
        [&] {
          return cc::InterceptorSettings("quarndb/templates/dependencies/interceptor.tmpl", tollan, kt_->Interceptor,
                                         fips_);
        },
        [&] { return cc::CreateOstrelTelemetryProperty(false, kt_->TelemetryConfig); },
    });
    if (!r) return std::unexpected(r.error());
    return out;
  }

  // Must stay declared before the two members below: members are initialized in declaration order,
  // and both are computed from this record.
  std::unique_ptr<tf::TransformedQuarnDB> kt_;
  bool fips_;
  cc::ComponentOverrides overrides_;
};

}  // namespace

std::unique_ptr<config::Configuration> NewQUARNConfigs(std::unique_ptr<tf::TransformedQuarnDB> record) {
  return std::make_unique<QuarnConfigs>(std::move(record));
}

}  // namespace ostrel::config::quarndb
