/*
 * Renders the shared and per-pod configuration files of a KafkaPortico from its transformed
 * record. The constructor reads the resource's overrides once; Shared passes them to the common
 * component code together with a callback for the properties text. That callback renders the base
 * template, appends the blocks for REST, authorization, clients and telemetry, and merges the
 * server overrides last. Pod needs only the resource's metadata and cluster domain.
 */
#include "pkg/config/kafkaportico/kafkaportico.h"

#include "pkg/config/common/common.h"
#include "pkg/config/common/component.h"
#include "pkg/config/common/kafka_client.h"
#include "pkg/config/common/rest_server.h"
#include "platform/gotext/gotext.h"

namespace ostrel::config::kafkaportico {

namespace cc = ::ostrel::config::common;

namespace {

struct KafkaPorticoTemplate {
  std::string MetricPrefix, RestEndpoints, ExternalAccessType, AdvertisedListeners;
};
OSTREL_TEMPLATE_FIELDS(KafkaPorticoTemplate, MetricPrefix, RestEndpoints, ExternalAccessType, AdvertisedListeners)

constexpr int kRestPort = 8082;
const char kRestAuthDir[] = "kafkaportico/templates/rest-authentication";

template <class T>
errors::Result<const T*> AccessData(const tf::ExternalAccess& access) {
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, which lets the
  // mismatch become an error result. The returned pointer refers into access.Data, so it is usable
  // only while access lives.
  const T* data = std::any_cast<T>(&access.Data);
  if (data == nullptr)
    return errors::Fail("external access " + gotext::Quote(access.Type) + " carries no settings of its type");
  return data;
}

std::string Listener(const char* scheme, const std::string& prefix, std::string_view name, const std::string& domain,
                     std::int32_t port) {
  return std::string(scheme) + "://" + (prefix.empty() ? std::string(name) : prefix) + "." + domain + ":" +
         std::to_string(port);
}

class KPTCConfigs final : public config::Configuration {
 public:
  explicit KPTCConfigs(std::unique_ptr<tf::TransformedKafkaPortico> record)
      : tkptc_(std::move(record)),
        overrides_(cc::ReadComponentOverrides(tkptc_->CR->spec.configOverrides, tkptc_->JVMHeapSize,
                                              cc::HeapTest::kConfiguredOnly)) {}

  errors::Result<Files> Shared() override {
    return cc::ComponentSharedFiles(
        {"kafkaportico", "kafkaportico/templates/log4j.tmpl", kRestAuthDir, "kafkaportico.properties", std::nullopt},
        overrides_, tkptc_->RestAuth, tkptc_->MetricsConfig, [this] { return serverConfigs(); });
  }

  errors::Result<Files> Pod() override {
    const auto& cr = *tkptc_->CR;
    return cc::ComponentPodFiles("kafkaportico/templates/pod.jsonnet",
                                 cc::PodSettings(cr.metadata, cr.spec.k8sClusterDomain), cr.metadata);
  }

 private:
  errors::Result<std::string> serverConfigs() const {
    auto text = serverProperties();
    if (!text) return text;
    // The merge has to see the finished text, because it also refuses keys that were left without
    // a value.
    return cc::MergeProperties(*text, overrides_.Server, overrides::KafkaPorticoConfigBlackList);
  }

  errors::Result<std::string> serverProperties() const {
    const auto& cr = *tkptc_->CR;
    const auto& tollan = tkptc_->Authorization;
    auto advertised = AdvertisedListenersConfig(tkptc_->ExternalAccess, tkptc_->RestTLS.Enabled, cr.metadata.name);
    if (!advertised) return advertised;
    KafkaPorticoTemplate t;
    t.MetricPrefix = cr.metadata.name + "_" + cr.metadata.namespace_;
    t.RestEndpoints = cc::RestEndpoints(tkptc_->RestTLS.Enabled, kRestPort);
    // The type is passed on even when no listener was built. A route without REST TLS therefore
    // reaches the template as "route" with an empty listener, and the build fails later in the
    // merge.
    t.ExternalAccessType = tkptc_->ExternalAccess ? tkptc_->ExternalAccess->Type : "";
    t.AdvertisedListeners = std::move(*advertised);
    auto out = Render("kafkaportico/templates/kafka-portico.tmpl", tmpl::ToValue(t));
    if (!out) return out;
    // AppendAll adds the blocks to *out in place; r only tells whether one of them failed, so the
    // text to return is still out.
    auto r = cc::AppendAll(*out, {
        [&] { return cc::RestServerAuthentication(kRestAuthDir, tkptc_->RestAuth, "", tkptc_->RestTLS, false); },
        [&] { return cc::RenderRbac("kafkaportico/templates/authorization/rbac.tmpl", tollan, false); },
        [&] { return srvSettings(); },
        [&]() -> errors::Result<std::string> {
          // The Tollan credential is no default credential towards Lexicor.
          if (!tkptc_->LexicorCluster) return std::string();
          const auto& l = *tkptc_->LexicorCluster;
          return cc::ServiceClientSettings("kafkaportico/templates/dependencies/lxcr.tmpl", "lexicor", l.URL,
                                           l.RestAuth, l.RestTLS, std::nullopt, {"lexicor"}, false);
        },
        [&] {
          return cc::InterceptorSettings("kafkaportico/templates/dependencies/interceptor.tmpl", tollan,
                                         tkptc_->Interceptor, false);
        },
        [&] { return cc::CreateOstrelTelemetryProperty(false, tkptc_->TelemetryConfig); },
    });
    if (!r) return std::unexpected(r.error());
    return out;
  }

  // The gateway's own Kafka client: the bootstrap list with its protocol,
  // every other key behind "client.".
  errors::Result<std::string> srvSettings() const {
    const auto& tollan = tkptc_->Authorization;
    const std::string bootstrap = cc::BootstrapEndpointWithProtocol(tollan.Enabled, tkptc_->DependencyConfig.Endpoint,
                                                                    tkptc_->KafkaDepAuth, tkptc_->KafkaDepTLS);
    auto text = cc::KafkaClientSettings(tollan, tkptc_->KafkaDepAuth, tkptc_->KafkaDepTLS, bootstrap, false);
    if (!text) return text;
    // The exempt key keeps its bare name, while for example security.protocol becomes
    // client.security.protocol.
    return cc::AddPrefixForKeys("client", *text, {"bootstrap.servers"});
  }

  // Must stay declared before overrides_, whose initialiser reads the resource and heap size
  // through this pointer; members are initialised in declaration order.
  std::unique_ptr<tf::TransformedKafkaPortico> tkptc_;
  cc::ComponentOverrides overrides_;
};

}  // namespace

errors::Result<std::string> AdvertisedListenersConfig(const std::optional<tf::ExternalAccess>& access, bool restTLS,
                                                      std::string_view name) {
  if (!access) return std::string();
  if (access->Type == "route") {
    // Tested before the data is read, so without REST TLS even a route carrying data of the wrong
    // type gives an empty text, not an error.
    if (!restTLS) return std::string();
    auto route = AccessData<v1beta1::ComponentRoute>(*access);
    if (!route) return std::unexpected(route.error());
    return Listener("https", (*route)->prefix, name, (*route)->domain, 443);
  }
  if (access->Type == "loadBalancer") {
    auto lb = AccessData<v1beta1::VanthLoadBalancer>(*access);
    if (!lb) return std::unexpected(lb.error());
    // A port of zero or below counts as unset. Port 0 becomes 443 with REST TLS and 80 without,
    // while 8443 is kept either way.
    const std::int32_t port = (*lb)->port > 0 ? (*lb)->port : (restTLS ? 443 : 80);
    return Listener(restTLS ? "https" : "http", (*lb)->prefix, name, (*lb)->domain, port);
  }
  return std::string();
}

std::unique_ptr<config::Configuration> NewKPTCConfigs(std::unique_ptr<tf::TransformedKafkaPortico> record) {
  return std::make_unique<KPTCConfigs>(std::move(record));
}

}  // namespace ostrel::config::kafkaportico
