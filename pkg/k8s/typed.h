#pragma once
// Typed access to the custom resources of platform.ostrel.example/v1beta1:
// records of the resource model are encoded and decoded through the model's
// codecs and sent through kube::Reader / kube::Writer. The templates are
// instantiated for the sixteen kinds (T) and their list kinds (L) in typed.cc;
// the resource is found from the model's kind table, so no registration is
// needed for these calls.
//
//   auto kafka = k8s::GetResource<v1beta1::Kafka>(client, "ops", "kafka");
//   kafka->spec.replicas = 5;
//   auto stored = k8s::UpdateResource(client, *kafka);

#include <string_view>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "platform/kube/client.h"

namespace ostrel::k8s {

// The resource of T's kind (or list kind).
template <class T>
kube::ResourceInfo ResourceOf();

// The object's JSON document; apiVersion and kind are filled in when empty.
template <class T>
json::Value ToObject(const T& obj);
// The record of a document; a document that does not fit the model is an
// error naming the kind and the offending path.
template <class T>
errors::Result<T> FromObject(const json::Value& doc);

// Takes the metadata of `stored` (the resource as a write returned it, the
// finalizer's say) into `obj` when its spec is obj's. A spec that moved
// meanwhile (the write met a conflict and was made over another writer's edit)
// leaves obj as it was and answers false: obj's spec under the newer version
// would be an older copy that a later write puts back.
template <class T>
bool TakeStoredMetadata(const json::Value& stored, T& obj) {
  auto read = FromObject<T>(stored);
  if (!read) return true;
  if (!(read->spec == obj.spec)) return false;
  obj.metadata = std::move(read->metadata);
  return true;
}

template <class T>
errors::Result<T> GetResource(const kube::Reader& r, std::string_view ns, std::string_view name,
                              const kube::GetOptions& opts = {});
// One list of L (e.g. v1beta1::KafkaList) in `ns` ("" = every namespace);
// items get the list's apiVersion and their kind when the server leaves them out.
template <class L>
errors::Result<L> ListResources(const kube::Reader& r, std::string_view ns, const kube::ListOptions& opts = {});
// The stored object as the server returns it (metadata.namespace names the
// namespace).
template <class T>
errors::Result<T> CreateResource(const kube::Writer& w, const T& obj, const kube::CreateOptions& opts = {});
template <class T>
errors::Result<T> UpdateResource(const kube::Writer& w, const T& obj, const kube::UpdateOptions& opts = {});
// Writes the status through the /status subresource; the server keeps the
// stored spec.
template <class T>
errors::Result<T> UpdateResourceStatus(const kube::Writer& w, const T& obj, const kube::UpdateOptions& opts = {});
template <class T>
errors::Status DeleteResource(const kube::Writer& w, const T& obj, const kube::DeleteOptions& opts = {});

// The getters of the component resources: a copy of the stored object, or the
// read error as the client gave it.
errors::Result<v1beta1::Kafka> GetKafkaCluster(const kube::Reader& r, std::string_view name, std::string_view ns);
errors::Result<v1beta1::KRaftController> GetKRaftControllerCluster(const kube::Reader& r, std::string_view name,
                                                                   std::string_view ns);
errors::Result<v1beta1::Zookeeper> GetZookeeperCluster(const kube::Reader& r, std::string_view name,
                                                       std::string_view ns);
errors::Result<v1beta1::Connect> GetConnectCluster(const kube::Reader& r, std::string_view name, std::string_view ns);
errors::Result<v1beta1::Lexicor> GetLexicorCluster(const kube::Reader& r, std::string_view name, std::string_view ns);
errors::Result<v1beta1::QuarnDB> GetQuarnDBCluster(const kube::Reader& r, std::string_view name, std::string_view ns);
errors::Result<v1beta1::Vigilo> GetVigiloCluster(const kube::Reader& r, std::string_view name, std::string_view ns);
errors::Result<v1beta1::KafkaPortico> GetKafkaPorticoCluster(const kube::Reader& r, std::string_view name,
                                                             std::string_view ns);
// Every resource of the kind in the namespace.
errors::Result<v1beta1::KafkaList> GetKafkaClusterList(const kube::Reader& r, std::string_view ns);
errors::Result<v1beta1::KRaftControllerList> GetKRaftControllerClusterList(const kube::Reader& r,
                                                                           std::string_view ns);
errors::Result<v1beta1::ZookeeperList> GetZookeeperClusterList(const kube::Reader& r, std::string_view ns);
errors::Result<v1beta1::ConnectList> GetConnectList(const kube::Reader& r, std::string_view ns);
errors::Result<v1beta1::LexicorList> GetLexicorList(const kube::Reader& r, std::string_view ns);

}  // namespace ostrel::k8s
