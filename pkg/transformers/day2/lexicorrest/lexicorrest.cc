#include "pkg/transformers/day2/lexicorrest/lexicorrest.h"

#include "pkg/k8s/core/data.h"
#include "pkg/kafka-rest/kafka_rest.h"

namespace ostrel::transformers::day2::lexicorrest {

namespace {

namespace tf = ::ostrel::common::transformed;

// The record both paths end in.
errors::Result<LexicorRestInfo> Record(std::string endpoint, const tf::AuthenticationConfig& auth, tf::Day2TLSClient tls,
                                       std::optional<v1beta1::Lexicor> cluster, std::int32_t httpTimeout) {
  auto creds = kafka_rest::RestCredentials(auth);
  if (!creds) return std::unexpected(creds.error());
  LexicorRestInfo out;
  out.Auth = std::move(*creds);
  out.AuthType = auth.Type;
  // TLS by the endpoint's scheme: "http://https-registry:8081" is plain HTTP.
  out.HttpClientConfig.TLSEnabled = http::IsTLSEndpoint(endpoint);
  out.HttpClientConfig.MTLS = auth.Type == "mtls";
  out.HttpClientConfig.Certs = tls.ClientCerts;
  out.HttpClientConfig.TimeoutInSecond = httpTimeout;
  out.Endpoint = std::move(endpoint);
  out.TLSConfig = std::move(tls);
  out.LXCRCluster = std::move(cluster);
  return out;
}

// The cluster reference's name, and its namespace or the given one.
std::pair<std::string, std::string> Target(const v1beta1::Day1ClusterRef* ref, std::string_view ns) {
  std::string name = ref ? ref->name : "";
  std::string namespace_ = ref && !ref->namespace_.empty() ? ref->namespace_ : std::string(ns);
  return {name, namespace_};
}

errors::Result<LexicorRestInfo> lexicorRestClient(const Collaborators& c, const v1beta1::Day2HttpRestRef& rest,
                                                  const v1beta1::Day1ClusterRef* ref, std::string_view ns,
                                                  std::int32_t httpTimeout, bool skipVerify,
                                                  const secrets::Resource& caller) {
  std::string endpoint = rest.endpoint;
  std::optional<v1beta1::Lexicor> cluster;
  if (endpoint.empty()) {
    auto [name, namespace_] = Target(ref, ns);
    auto found = c.Discovery()->LexicorCluster(name, namespace_);
    if (found.err) return std::unexpected(found.err);
    if (!found.resource) return std::unexpected(errors::New("lexicor cluster lookup returned nothing"));
    endpoint = found.resource->status.restConfig.internalEndpoint;
    cluster = std::move(found.resource);
  }
  auto auth = c.Readers.Authentication(caller)->Day2RestClientAuthentication(rest.authentication);
  if (!auth) return std::unexpected(auth.error());
  tf::Day2TLSClient tls;
  if (rest.tls) {
    auto loaded = c.Readers.TLS(caller)->Day2TLSClient(*rest.tls, skipVerify, auth->Type == "mtls");
    if (!loaded) return std::unexpected(loaded.error());
    tls = std::move(*loaded);
  }
  return Record(std::move(endpoint), *auth, std::move(tls), std::move(cluster), httpTimeout);
}

errors::Result<LexicorRestInfo> lexicorDiscoveryClient(const Collaborators& c, const v1beta1::Day1ClusterRef* ref,
                                                       std::string_view ns, std::int32_t httpTimeout, bool skipVerify,
                                                       const secrets::Resource& caller) {
  auto [name, namespace_] = Target(ref, ns);
  auto found = c.Discovery()->LexicorClusterRest(name, namespace_);
  if (!found) return std::unexpected(found.error());
  if (found->CR.status.phase != "RUNNING")
    return std::unexpected(errors::E(errors::KindDiscoveryIssue,
                                     "lexicor cluster [" + found->CR.metadata.name + "] not in running state"));
  tf::Day2TLSClient tls;
  if (found->RestTLS.Enabled) {
    // The data of the Secret the Lexicor's TLS resolved to (converted or
    // generated), as a loaded Secret; without one (key stores) the map stays
    // empty, and the loader then needs skipVerify and no mTLS.
    secrets::Credential material;
    material.LoadType = "secret";
    material.SecretRef = found->RestTLS.SecretName;
    if (found->RestTLS.Secret) material.Data = k8s::core::SecretData(found->RestTLS.Secret->Get());
    auto loaded = c.Readers.TLS(caller)->Day2TLSClientWithCredential(material, skipVerify,
                                                                     found->RestAuth.Type == "mtls");
    if (!loaded) return std::unexpected(loaded.error());
    tls = std::move(*loaded);
  }
  return Record(found->URL, found->RestAuth, std::move(tls), std::move(found->CR), httpTimeout);
}

}  // namespace

errors::Result<LexicorRestInfo> GetLexicorRestClassInfo(const Collaborators& c, const log::Logger&,
                                                        std::string_view ns, std::int32_t httpTimeout, bool skipVerify,
                                                        const v1beta1::LexicorCluster* lexicorCluster,
                                                        const secrets::Resource& caller) {
  const v1beta1::Day1ClusterRef* ref =
      lexicorCluster && lexicorCluster->lexicorClusterRef ? &*lexicorCluster->lexicorClusterRef : nullptr;
  if (lexicorCluster && lexicorCluster->lexicorRest)
    return lexicorRestClient(c, *lexicorCluster->lexicorRest, ref, ns, httpTimeout, skipVerify, caller);
  return lexicorDiscoveryClient(c, ref, ns, httpTimeout, skipVerify, caller);
}

}  // namespace ostrel::transformers::day2::lexicorrest
