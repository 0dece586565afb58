#include "pkg/k8s/typed.h"

#include <cstdlib>

#include "api/v1beta1/codec.h"
#include "api/v1beta1/scheme.h"
#include "pkg/k8s/errors.h"

namespace ostrel::k8s {
namespace {

const v1beta1::KindInfo& Info(std::string_view kind) {
  const v1beta1::KindInfo* k = v1beta1::KindByName(kind);
  // Every type these templates are instantiated for is in the model's table.
  if (k == nullptr) std::abort();
  return *k;
}

std::string Describe(std::string_view kind, const kube::ObjectMeta& m) {
  std::string out(kind);
  if (!m.namespace_.empty() || !m.name.empty()) out += " " + m.namespace_ + "/" + m.name;
  return out;
}

template <class T>
errors::Result<T> Decoded(kube::Result<json::Value> doc) {
  if (!doc) return std::unexpected(FromAPIError(std::move(doc.error())));
  return FromObject<T>(*doc);
}

}  // namespace

template <class T>
kube::ResourceInfo ResourceOf() {
  const auto& k = Info(T::Kind);
  return {std::string(v1beta1::GroupVersion.Group), std::string(v1beta1::GroupVersion.Version), std::string(T::Kind),
          std::string(k.plural), k.namespaced};
}

template <class T>
json::Value ToObject(const T& obj) {
  json::Value doc = json::Codec<T>::Encode(obj);
  if (!doc.contains("apiVersion") || !doc["apiVersion"].is_string() || doc["apiVersion"].get_ref<const std::string&>().empty())
    doc["apiVersion"] = v1beta1::GroupVersion.String();
  if (!doc.contains("kind") || !doc["kind"].is_string() || doc["kind"].get_ref<const std::string&>().empty())
    doc["kind"] = std::string(T::Kind);
  return doc;
}

template <class T>
errors::Result<T> FromObject(const json::Value& doc) {
  T out;
  if (auto r = json::Codec<T>::Decode(doc, out); !r) {
    std::string name;
    if (auto m = doc.find("metadata"); m != doc.end() && m->is_object())
      name = m->value("namespace", "") + "/" + m->value("name", "");
    return errors::Fail("cannot decode " + std::string(T::Kind) + (name.empty() ? "" : " " + name) + ": " + r.error());
  }
  if (out.apiVersion.empty()) out.apiVersion = v1beta1::GroupVersion.String();
  if (out.kind.empty()) out.kind = std::string(T::Kind);
  return out;
}

template <class T>
errors::Result<T> GetResource(const kube::Reader& r, std::string_view ns, std::string_view name,
                              const kube::GetOptions& opts) {
  return Decoded<T>(r.Get(ResourceOf<T>().GVR(), ns, name, opts));
}

template <class L>
errors::Result<L> ListResources(const kube::Reader& r, std::string_view ns, const kube::ListOptions& opts) {
  auto page = r.List(ResourceOf<L>().GVR(), ns, opts);
  if (!page) return std::unexpected(FromAPIError(std::move(page.error())));
  const auto& k = Info(L::Kind);
  json::Value doc = json::Value::object();
  doc["apiVersion"] = v1beta1::GroupVersion.String();
  doc["kind"] = std::string(k.listKind);
  json::Value meta = json::Value::object();
  meta["resourceVersion"] = page->resourceVersion;
  if (!page->continue_.empty()) meta["continue"] = page->continue_;
  if (page->remainingItemCount) meta["remainingItemCount"] = *page->remainingItemCount;
  doc["metadata"] = std::move(meta);
  json::Value items = json::Value::array();
  for (auto& item : page->items) {
    if (item.is_object()) {
      if (!item.contains("apiVersion")) item["apiVersion"] = v1beta1::GroupVersion.String();
      if (!item.contains("kind")) item["kind"] = std::string(k.kind);
    }
    items.push_back(std::move(item));
  }
  doc["items"] = std::move(items);
  return FromObject<L>(doc);
}

template <class T>
errors::Result<T> CreateResource(const kube::Writer& w, const T& obj, const kube::CreateOptions& opts) {
  return Decoded<T>(w.Create(ResourceOf<T>().GVR(), obj.metadata.namespace_, ToObject(obj), opts));
}

template <class T>
errors::Result<T> UpdateResource(const kube::Writer& w, const T& obj, const kube::UpdateOptions& opts) {
  return Decoded<T>(w.Update(ResourceOf<T>().GVR(), obj.metadata.namespace_, ToObject(obj), opts));
}

template <class T>
errors::Result<T> UpdateResourceStatus(const kube::Writer& w, const T& obj, const kube::UpdateOptions& opts) {
  return Decoded<T>(w.UpdateStatus(ResourceOf<T>().GVR(), obj.metadata.namespace_, ToObject(obj), opts));
}

template <class T>
errors::Status DeleteResource(const kube::Writer& w, const T& obj, const kube::DeleteOptions& opts) {
  if (obj.metadata.name.empty()) return errors::Fail("cannot delete " + Describe(T::Kind, obj.metadata) + ": no name");
  return Wrap(w.Delete(ResourceOf<T>().GVR(), obj.metadata.namespace_, obj.metadata.name, opts));
}

#define OSTREL_V1BETA1_KINDS(X) \
  X(Connect)                    \
  X(Connector)                  \
  X(KafkaTopic)                 \
  X(Kafka)                      \
  X(KRaftMigrationJob)          \
  X(KRaftController)            \
  X(Zookeeper)                  \
  X(Lexicor)                    \
  X(QuarnDB)                    \
  X(KafkaPortico)               \
  X(OstrelRolebinding)          \
  X(KafkaRestClass)             \
  X(Schema)                     \
  X(SchemaExporter)             \
  X(Tethra)                     \
  X(Vigilo)

#define OSTREL_INSTANTIATE(K)                                                                                    \
  template kube::ResourceInfo ResourceOf<v1beta1::K>();                                                          \
  template kube::ResourceInfo ResourceOf<v1beta1::K##List>();                                                    \
  template json::Value ToObject<v1beta1::K>(const v1beta1::K&);                                                 \
  template json::Value ToObject<v1beta1::K##List>(const v1beta1::K##List&);                                     \
  template errors::Result<v1beta1::K> FromObject<v1beta1::K>(const json::Value&);                               \
  template errors::Result<v1beta1::K##List> FromObject<v1beta1::K##List>(const json::Value&);                   \
  template errors::Result<v1beta1::K> GetResource<v1beta1::K>(const kube::Reader&, std::string_view,             \
                                                              std::string_view, const kube::GetOptions&);        \
  template errors::Result<v1beta1::K##List> ListResources<v1beta1::K##List>(const kube::Reader&, std::string_view, \
                                                                            const kube::ListOptions&);           \
  template errors::Result<v1beta1::K> CreateResource<v1beta1::K>(const kube::Writer&, const v1beta1::K&,         \
                                                                 const kube::CreateOptions&);                    \
  template errors::Result<v1beta1::K> UpdateResource<v1beta1::K>(const kube::Writer&, const v1beta1::K&,         \
                                                                 const kube::UpdateOptions&);                    \
  template errors::Result<v1beta1::K> UpdateResourceStatus<v1beta1::K>(const kube::Writer&, const v1beta1::K&,   \
                                                                       const kube::UpdateOptions&);              \
  template errors::Status DeleteResource<v1beta1::K>(const kube::Writer&, const v1beta1::K&,                     \
                                                     const kube::DeleteOptions&);

OSTREL_V1BETA1_KINDS(OSTREL_INSTANTIATE)
#undef OSTREL_INSTANTIATE

errors::Result<v1beta1::Kafka> GetKafkaCluster(const kube::Reader& r, std::string_view name, std::string_view ns) {
  return GetResource<v1beta1::Kafka>(r, ns, name);
}
errors::Result<v1beta1::KRaftController> GetKRaftControllerCluster(const kube::Reader& r, std::string_view name,
                                                                   std::string_view ns) {
  return GetResource<v1beta1::KRaftController>(r, ns, name);
}
errors::Result<v1beta1::Zookeeper> GetZookeeperCluster(const kube::Reader& r, std::string_view name,
                                                       std::string_view ns) {
  return GetResource<v1beta1::Zookeeper>(r, ns, name);
}
errors::Result<v1beta1::Connect> GetConnectCluster(const kube::Reader& r, std::string_view name, std::string_view ns) {
  return GetResource<v1beta1::Connect>(r, ns, name);
}
errors::Result<v1beta1::Lexicor> GetLexicorCluster(const kube::Reader& r, std::string_view name, std::string_view ns) {
  return GetResource<v1beta1::Lexicor>(r, ns, name);
}
errors::Result<v1beta1::QuarnDB> GetQuarnDBCluster(const kube::Reader& r, std::string_view name, std::string_view ns) {
  return GetResource<v1beta1::QuarnDB>(r, ns, name);
}
errors::Result<v1beta1::Vigilo> GetVigiloCluster(const kube::Reader& r, std::string_view name, std::string_view ns) {
  return GetResource<v1beta1::Vigilo>(r, ns, name);
}
errors::Result<v1beta1::KafkaPortico> GetKafkaPorticoCluster(const kube::Reader& r, std::string_view name,
                                                             std::string_view ns) {
  return GetResource<v1beta1::KafkaPortico>(r, ns, name);
}

errors::Result<v1beta1::KafkaList> GetKafkaClusterList(const kube::Reader& r, std::string_view ns) {
  return ListResources<v1beta1::KafkaList>(r, ns);
}
errors::Result<v1beta1::KRaftControllerList> GetKRaftControllerClusterList(const kube::Reader& r,
                                                                           std::string_view ns) {
  return ListResources<v1beta1::KRaftControllerList>(r, ns);
}
errors::Result<v1beta1::ZookeeperList> GetZookeeperClusterList(const kube::Reader& r, std::string_view ns) {
  return ListResources<v1beta1::ZookeeperList>(r, ns);
}
errors::Result<v1beta1::ConnectList> GetConnectList(const kube::Reader& r, std::string_view ns) {
  return ListResources<v1beta1::ConnectList>(r, ns);
}
errors::Result<v1beta1::LexicorList> GetLexicorList(const kube::Reader& r, std::string_view ns) {
  return ListResources<v1beta1::LexicorList>(r, ns);
}

}  // namespace ostrel::k8s
