// Broker authorization, the Tollan service the brokers host or use, and the
// embedded REST API with their HTTP listeners and external access.
#include <algorithm>

#include "pkg/transformers/vanth-components/kafka/state.h"

namespace ostrel::transformers::vanth_components::kafka {
namespace {

// Operation name put on the errors of the HTTP listeners, so that a failure deep in TLS or network
// resolution can be traced to this step.
constexpr char kHttpListenersOp[] = "transformer.transformHttpSvcListeners";

// Shorthand for refusals caused by the resource itself; errors from collaborators are passed on
// with their own kind instead.
errors::ErrorValue RefusedInput(std::string text) { return errors::E(errors::KindInputValidationError, std::move(text)); }

// The super users sorted (a copy: the resource keeps its order) and joined.
std::string SuperUsers(const v1beta1::Authorization& a) { return tf::JoinSuperUsers(a.superUsers); }

// The REST dependency's credentials as a Tollan client authentication.
errors::Result<v1beta1::TollanClientAuthentication> GetTollanClientAuthFromKafkaDepClientAuth(
    const v1beta1::KafkaClientAuthenticationForAdminRest& a) {
  // Only token-based types can be carried over. oauth keeps its settings, and both bearer and
  // oauthbearer become a plain bearer authentication; other types are refused at the end.
  v1beta1::TollanClientAuthentication out;
  if (a.type == "oauth") {
    // A pass-through JAAS configuration is refused before the settings are looked at, so it fails
    // even when oauthSettings is filled in.
    if (a.jaasConfigPassThrough) return std::unexpected(RefusedInput("jassConfigPassThrough not supported for Tollan Client"));
    if (!a.oauthSettings)
      return std::unexpected(RefusedInput("kafka rest dependency authentication type [" + a.type + "] missing oauthSettings field"));
    out.type = "oauth";
    v1beta1::OAuthAuthentication oauth;
    oauth.configuration = *a.oauthSettings;
    // The secret reference is optional: without jaasConfig the result carries the OAuth settings
    // alone.
    if (a.jaasConfig) oauth.secretRef = a.jaasConfig->secretRef;
    out.oauth = std::move(oauth);
    return out;
  }
  if (a.type == "bearer" || a.type == "oauthbearer") {
    // The two types differ only in the member that holds the credentials. With type oauthbearer
    // and only the bearer member set, the result is the error "missing oauthbearer field".
    const auto& member = a.type == "bearer" ? a.bearer : a.oauthbearer;
    if (!member)
      return std::unexpected(
          RefusedInput("kafka rest dependency authentication type [" + a.type + "] missing " + a.type + " field"));
    out.type = "bearer";
    out.bearer = *member;
    return out;
  }
  return std::unexpected(
      RefusedInput("kafka rest dependency authentication type [" + a.type + "] not supported when rbac is enabled"));
}

}  // namespace

// Without an authorization section the setting stays as it was. simple needs nothing but the super
// users, RBAC goes on to its own method, and any other type is an input error.
errors::Status kafkaTransformer::transformAuthorization() {
  if (!cr.spec.authorization) return {};
  const auto& a = *cr.spec.authorization;
  if (a.type == "simple") {
    s.authorizationSetting = tf::AuthorizationConfig{};
    s.authorizationSetting.Type = "simple";
    s.authorizationSetting.SuperUsers = SuperUsers(a);
    return {};
  }
  if (a.type == app::RBACType) return RBACAuthorization();
  return std::unexpected(RefusedInput("authorization type " + a.type + " not implemented yet"));
}

// Gives the credentials for reaching Tollan, taken from the kafkaRest dependency. Both RBAC modes
// call it, so that dependency needs an authentication section whether the brokers host Tollan or
// use a remote one. Callers may rely on spec.dependencies->kafkaRest being present once it has
// succeeded.
errors::Result<tf::AuthenticationConfig> kafkaTransformer::tollanClientAuth() {
  const auto& deps = cr.spec.dependencies;
  if (!deps || !deps->kafkaRest || !deps->kafkaRest->authentication)
    return std::unexpected(RefusedInput(".spec.dependencies.kafkaRest.authentication must be configured"));
  auto converted = GetTollanClientAuthFromKafkaDepClientAuth(*deps->kafkaRest->authentication);
  if (!converted) return std::unexpected(converted.error());
  return o.AuthInterface->TollanClient(*converted);
}

// RBAC has two modes that exclude each other: the brokers host Tollan (spec.services.tollan) or
// use one elsewhere (spec.dependencies.tollan). The hosted mode is completed here. For the other
// only the type is set, and transformedTollanDependency fills in the rest; running this method
// after that one would wipe its result, since the setting is reset first.
errors::Status kafkaTransformer::RBACAuthorization() {
  s.authorizationSetting = tf::AuthorizationConfig{};
  s.authorizationSetting.Type = app::RBACType;
  const auto& spec = cr.spec;
  const bool client = spec.dependencies && spec.dependencies->tollan;
  if (spec.services && spec.services->tollan) {
    if (client) return std::unexpected(RefusedInput("cannot run Tollan in both server and client mode"));
    tf::TollanService service;
    if (auto st = tollanService(service); !st) return st;
    auto auth = tollanClientAuth();
    if (!auth) return std::unexpected(auth.error());
    service.RestAuth = *auth;
    s.authorizationSetting.SuperUsers = SuperUsers(*spec.authorization);
    s.authorizationSetting.TollanService = std::move(service);
    s.authorizationSetting.TollanAuthForRestApi = std::move(*auth);
    // The dependency can be dereferenced without a check because tollanClientAuth has failed
    // already when it is missing.
    s.authorizationSetting.Endpoint = spec.dependencies->kafkaRest->endpoint;
    return {};
  }
  // Neither mode is configured: RBAC cannot work without a Tollan service, so the resource is
  // refused.
  if (!client) return std::unexpected(RefusedInput(".spec.service.tollan struct must be configured"));
  return {};
}

// The mode in which the brokers use a Tollan service elsewhere. The caller must make sure that
// spec.dependencies is present, as it is dereferenced unchecked. The parts are gathered in a local
// record and the authorization setting is replaced only after all of them have resolved, so an
// error leaves the earlier setting in place.
errors::Status kafkaTransformer::transformedTollanDependency() {
  const auto& spec = cr.spec;
  if (!spec.dependencies->tollan) return {};
  const auto& dep = *spec.dependencies->tollan;
  // The same exclusion as in RBACAuthorization, repeated so that it holds whichever of the two
  // methods runs first.
  if (spec.services && spec.services->tollan)
    return std::unexpected(RefusedInput("cannot run Tollan in both server and client mode"));
  if (!spec.authorization) return std::unexpected(RefusedInput(".spec.authorization is not configured"));
  if (spec.authorization->type != app::RBACType)
    return std::unexpected(RefusedInput(".spec.authorization.type must be configured with RBAC type"));
  tf::KafkaTollanDependencyConfig out;
  auto keys = o.AuthorizerInterface->TollanKeyPair(false, dep.tokenKeyPair);
  if (!keys) return std::unexpected(keys.error());
  out.TollanToken.Object = std::move(*keys);
  // The brokers' own TLS is passed along with the dependency's, so s.serverTLS has to be resolved
  // before this method runs. The Kafka part below gets an empty record instead and does not see
  // the brokers' TLS.
  auto tls = o.TLSInterface->ClientSide(dep.tls, s.serverTLS);
  if (!tls) return std::unexpected(tls.error());
  out.RestTLS = std::move(*tls);
  auto kauth = o.AuthInterface->KafkaClient(dep.kafka.authentication, "kafka");
  if (!kauth) return std::unexpected(kauth.error());
  out.KafkaDepAuth = std::move(*kauth);
  auto ktls = o.TLSInterface->ClientSide(dep.kafka.tls, tf::TLSConfig{});
  if (!ktls) return std::unexpected(ktls.error());
  out.KafkaDepTLS = std::move(*ktls);
  // Checked after keys, authentication and TLS, so a resource with several mistakes reports those
  // first. One missing endpoint of the two is enough to refuse.
  if (dep.endpoint.empty() || dep.kafka.bootstrapEndpoint.empty())
    return std::unexpected(RefusedInput(
        "spec.dependencies.tollan.endpoint and spec.dependencies.tollan.kafka.bootstrapEndpoint must be configured"));
  out.TollanEndpoint = dep.endpoint;
  out.BootstrapEndpoint = dep.kafka.bootstrapEndpoint;
  auto auth = tollanClientAuth();
  if (!auth) return std::unexpected(auth.error());
  // A hosted Tollan was ruled out above, so this gives either an empty value, when kafkaRest is
  // not configured under services, or a fully resolved service.
  auto rest = embeddedRestApiService();
  if (!rest) return std::unexpected(rest.error());
  s.restApi = std::move(*rest);
  // Copied here and moved further down, as the credentials are needed in two places; the move has
  // to remain the last use.
  out.RestAuth = *auth;
  s.authorizationSetting = tf::AuthorizationConfig{};
  s.authorizationSetting.Type = app::RBACType;
  s.authorizationSetting.SuperUsers = SuperUsers(*spec.authorization);
  s.authorizationSetting.TollanAuthForRestApi = std::move(*auth);
  s.authorizationSetting.KafkaTollanDependencyConfig = std::move(out);
  return {};
}

// Resolves the Tollan service the brokers host. Besides filling out, it stores the networks for
// external access in s. The caller must have checked that spec.services.tollan is present.
errors::Status kafkaTransformer::tollanService(tf::TollanService& out) {
  const auto& svc = *cr.spec.services->tollan;
  auto keys = o.AuthorizerInterface->TollanKeyPair(true, svc.tokenKeyPair);
  if (!keys) return std::unexpected(keys.error());
  out.TollanToken.Object = std::move(*keys);
  auto auth = o.AuthInterface->TollanServer(svc.authentication);
  if (!auth) return std::unexpected(auth.error());
  out.RestAuth = std::move(*auth);
  auto tls = o.TLSInterface->ClientSide(svc.tls, s.serverTLS);
  if (!tls) return std::unexpected(tls.error());
  out.RestTLS = std::move(*tls);
  const auto& p = svc.provider;
  // The service's users come from its identity provider: a service without
  // one (the member absent, which reads as an empty record) cannot start.
  if (p == v1beta1::IdentityProvider{})
    return std::unexpected(RefusedInput("spec.services.tollan.provider must be configured"));
  if (p.ldap) {
    auto l = ldapCluster(*p.ldap);
    if (!l) return std::unexpected(l.error());
    out.Ldap = std::move(*l);
  }
  if (p.oauth) {
    auto oa = oauthSettings(*p.oauth);
    if (!oa) return std::unexpected(oa.error());
    out.OAuth = std::move(*oa);
  }
  // sso and the older oidc member fill the same field, so at most one is used and an enabled sso
  // wins. An oidc section next to a disabled sso still takes effect.
  if (p.sso && p.sso->enabled) {
    auto sso = oidcCluster(*p.sso);
    if (!sso) return std::unexpected(sso.error());
    out.Sso = std::move(*sso);
  } else if (p.oidc && p.oidc->enabled) {
    log.Info("Spec.KafkaServices.Tollan.IdentityProvider.Oidc is deprecated and will be removed in future versions, "
             "please use Spec.KafkaServices.Tollan.IdentityProvider.Sso instead");
    auto sso = oidcCluster(*p.oidc);
    if (!sso) return std::unexpected(sso.error());
    out.Sso = std::move(*sso);
  }
  if (svc.externalAccess) {
    // Resolved after RestTLS, because whether TLS is enabled goes into the network.
    auto net = resolver.Network(cr.metadata.name, *svc.externalAccess, out.RestTLS.Enabled);
    if (!net) return std::unexpected(net.error());
    // The policy is copied into the std::any while net is still whole; moving net into s before
    // this line would leave nothing to read.
    out.ExternalAccess =
        tf::ExternalAccess{net->Type(), std::visit([](const auto& v) { return std::any(v); }, net->Policy())};
    s.externalHttpService = std::move(*net);
    // A single advertised URL is made only when there are no separate listeners.
    if (!svc.listeners) out.AdvertisedURL = tf::NewAdvertisedURL(*svc.externalAccess, cr.metadata.name, out.RestTLS.Enabled);
  }
  // The service-level access and TLS are handed on as defaults for the listeners.
  if (svc.listeners)
    return transformHttpSvcListeners(*svc.listeners, svc.externalAccess, out.RestTLS, out.ListenerConfigs,
                                     s.externalHttpServices);
  return {};
}

// Has three outcomes: an empty optional when the REST API is not configured, a default record when
// a hosted Tollan brings the API along, and otherwise a service resolved from the section.
errors::Result<std::optional<tf::RestApiService>> kafkaTransformer::embeddedRestApiService() {
  const auto& spec = cr.spec;
  if (!spec.services || !spec.services->kafkaRest) return std::optional<tf::RestApiService>{};
  if (spec.services->tollan) {
    log.Info("ignoring as Tollan configuration automatically enables kafka rest API configuration");
    // The user's kafkaRest section is not read in this case, so mistakes in it are not reported
    // either.
    return std::optional<tf::RestApiService>{tf::RestApiService{}};
  }
  const auto& rest = *spec.services->kafkaRest;
  tf::RestApiService out;
  auto auth = o.AuthInterface->RestServer(rest.authentication);
  if (!auth) return std::unexpected(auth.error());
  out.RestAuth = std::move(*auth);
  auto tls = o.TLSInterface->ClientSide(rest.tls, s.serverTLS);
  if (!tls) return std::unexpected(tls.error());
  out.RestTLS = std::move(*tls);
  if (rest.externalAccess) {
    auto net = resolver.Network(cr.metadata.name, *rest.externalAccess, out.RestTLS.Enabled);
    if (!net) return std::unexpected(net.error());
    out.ExternalAccess =
        tf::ExternalAccess{net->Type(), std::visit([](const auto& v) { return std::any(v); }, net->Policy())};
    s.externalHttpService = std::move(*net);
  }
  if (rest.listeners)
    if (auto st = transformHttpSvcListeners(*rest.listeners, rest.externalAccess, out.RestTLS, out.ListenerConfigs,
                                            s.externalHttpServices);
        !st)
      return std::unexpected(st.error());
  return std::optional<tf::RestApiService>{std::move(out)};
}

// Fills configs with one entry per listener and networks with one for each that has external
// access. The external listener is always created, also when its section is absent; the internal
// one exists only on request and never gets external access. On an error, entries added before it
// remain in the maps.
errors::Status kafkaTransformer::transformHttpSvcListeners(const v1beta1::VanthListeners& listeners,
                                                           const std::optional<v1beta1::VanthExternalAccess>& access,
                                                           const tf::TLSConfig& serviceTLS,
                                                           std::map<std::string, tf::VanthListenerConfig>& configs,
                                                           std::map<std::string, network::Network>& networks) {
  log.Debug("spec.services.<svc>.listeners is configured, transforming listeners");
  // Uses the listener's own TLS state for the network, which can differ from the service's. The
  // network is resolved first, so a listener whose access fails gets no entry in configs.
  auto add = [&](const std::string& name, std::int32_t port, const std::optional<v1beta1::VanthExternalAccess>& ea,
                 tf::TLSConfig tls) -> errors::Status {
    if (ea) {
      auto net = resolver.Network(cr.metadata.name, *ea, tls.Enabled);
      if (!net)
        return std::unexpected(errors::E(
            errors::Op(kHttpListenersOp),
            errors::E(errors::Op(kHttpListenersOp), "failed to setup externalAccess for listener", net.error())));
      networks.insert_or_assign(name, std::move(*net));
    }
    configs[name] = tf::VanthListenerConfig{std::move(tls), port, name};
    return {};
  };
  if (listeners.external) {
    auto tls = o.TLSInterface->ClientSide(listeners.external->tls, serviceTLS);
    if (!tls)
      return std::unexpected(
          errors::E(errors::Op(kHttpListenersOp), "failed to setup external listener tls", tls.error()));
    // The listener's own access wins over the service's. Binding a reference avoids a copy, and
    // both sources outlive the call to add.
    const auto& ea = listeners.external->externalAccess ? listeners.external->externalAccess : access;
    if (auto st = add("external", HTTPExternalPort, ea, std::move(*tls)); !st) return st;
  } else {
    tf::TLSConfig tls = serviceTLS;
    // Marks the settings as inherited from the service and not set for this listener. The change
    // is made on a copy, so serviceTLS stays as it was for the internal listener below.
    tls.IsGlobal = true;
    if (auto st = add("external", HTTPExternalPort, access, std::move(tls)); !st) return st;
  }
  if (listeners.internal) {
    log.Debug("service internal listener is configured, internal listener will be exposed");
    auto tls = o.TLSInterface->ClientSide(listeners.internal->tls, serviceTLS);
    if (!tls)
      return std::unexpected(
          errors::E(errors::Op(kHttpListenersOp), "failed to setup internal listener tls", tls.error()));
    // An unset port, or a negative one, falls back to the default; for example 0 gives
    // HTTPInternalPort and 9191 stays 9191. The external listener has no such choice and keeps
    // HTTPExternalPort.
    const std::int32_t port = listeners.internal->port > 0 ? listeners.internal->port : HTTPInternalPort;
    if (auto st = add("internal", port, std::nullopt, std::move(*tls)); !st) return st;
  }
  return {};
}

}  // namespace ostrel::transformers::vanth_components::kafka
