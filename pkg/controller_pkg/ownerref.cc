/*
 * Puts a controller owner reference on a child object, and tells whether the owner a child names
 * is gone from the cluster. The first task works on the documents alone: the reference is built
 * from the owner, and ReferSameObject finds an earlier entry to replace. The second picks a
 * resource and namespace by the child's kind and ends in a read through kube::Reader. A failed
 * read other than not-found, an unknown kind or a missing owner name gives false, so true needs a
 * definite answer.
 */
#include "pkg/controller_pkg/ownerref.h"

#include "pkg/common/text.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/object.h"
#include "platform/json/json.h"

namespace ostrel::controller_pkg {
namespace {

namespace ann = annotations;

// Owners are looked up under this one group and version, whatever apiVersion their reference
// carries.
kube::GroupVersionResource PlatformResource(std::string_view plural) {
  return {"platform.ostrel.example", "v1beta1", std::string(plural)};
}


// Not found is the only answer that says the owner is gone.
bool NotFound(const kube::Reader& r, std::string_view plural, std::string_view ns, std::string_view name) {
  // No name means no known owner, which is no proof that one was deleted.
  if (name.empty()) return false;
  auto got = r.Get(PlatformResource(plural), ns, name);
  return !got && kube::IsNotFound(got.error());
}

// The first entry of the kind decides, even when it has no name; its apiVersion is not compared.
// Entries must be objects, since value() throws on other types.
std::string FirstOwnerOfKind(const json::Value& obj, std::string_view kind) {
  const json::Value* refs = At(obj, {"metadata", "ownerReferences"});
  if (refs == nullptr || !refs->is_array()) return {};
  for (const auto& r : *refs)
    if (r.value("kind", "") == kind) return r.value("name", "");
  return {};
}

bool KafkaNotFoundByOwnerName(const kube::Reader& r, const std::string& owner, const std::string& kafkaCluster,
                              const std::string& ns) {
  if (owner.empty()) return false;
  std::string where = ns;
  // "ops/main" gives the namespace "ops". Without a slash find returns npos, so substr keeps the
  // whole text.
  if (!kafkaCluster.empty()) where = kafkaCluster.substr(0, kafkaCluster.find('/'));
  return NotFound(r, "kafkas", where, owner);
}

bool KafkaClusterNotFound(const kube::Reader& r, const std::string& kafkaCluster) {
  auto slash = kafkaCluster.find('/');
  // Exactly one slash is required: "main" and "a/b/c" both give false without a read.
  if (slash == std::string::npos || kafkaCluster.find('/', slash + 1) != std::string::npos) return false;
  return NotFound(r, "kafkas", kafkaCluster.substr(0, slash), kafkaCluster.substr(slash + 1));
}

// Only the namespace is taken from `ref`, and it wins over `ns`; the name looked up is still
// `owner`.
bool OwnerNotFoundWithRef(const kube::Reader& r, std::string_view plural, const json::Value* ref,
                          const std::string& owner, const std::string& ns) {
  if (owner.empty()) return false;
  std::string where = ns;
  if (ref != nullptr) {
    std::string refNs = StringAt(*ref, {"namespace"});
    if (!refNs.empty()) where = refNs;
  }
  return NotFound(r, plural, where, owner);
}

}  // namespace

// The version and uid are left out of the comparison: group/v1 and group/v1beta1 match when kind
// and name agree, and so does an owner recreated under a new uid. A missing apiVersion on either
// side never matches.
bool ReferSameObject(const json::Value& a, const json::Value& b) {
  const std::string va = a.value("apiVersion", ""), vb = b.value("apiVersion", "");
  if (va.empty() || vb.empty()) return false;
  auto [ga, xa] = kube::SplitApiVersion(va);
  auto [gb, xb] = kube::SplitApiVersion(vb);
  if (xa.empty() || xb.empty()) return false;
  return ga == gb && a.value("kind", "") == b.value("kind", "") && a.value("name", "") == b.value("name", "");
}

errors::Status SetDay2ResourceControllerOwnerReference(const json::Value& owner, json::Value& child) {
  // Kubernetes does not allow a namespaced owner in another namespace, so the child is left
  // untouched and the call still succeeds.
  if (NamespaceOf(owner) != NamespaceOf(child)) return {};
  if (ApiVersionOf(owner).empty() || KindOf(owner).empty())
    return errors::Fail("owner has no apiVersion or kind, cannot call SetControllerReference");
  json::Value ref = {{"apiVersion", ApiVersionOf(owner)},
                     {"kind", KindOf(owner)},
                     {"name", NameOf(owner)},
                     {"uid", StringAt(owner, {"metadata", "uid"})},
                     {"controller", true},
                     {"blockOwnerDeletion", true}};
  json::Value& meta = child["metadata"];
  // `refs` points into `child`; nothing below adds a member to `child` or its metadata, which
  // could move the array.
  json::Value& refs = meta["ownerReferences"];
  if (!refs.is_array()) refs = json::Value::array();
  // The annotations can only hold back a change to existing references; a child with none gets its
  // first one regardless.
  if (!refs.empty()) {
    StringMap a = AnnotationsOf(child);
    if (auto t = a.find(ann::TypeAnnotation); t != a.end() && !common::EqualFold(t->second, KindOf(owner))) return {};
    if (auto p = a.find(ann::ParentOwnerReferenceAnnotation); p != a.end() && common::EqualFold(p->second, "disable"))
      return {};
  }
  for (auto& r : refs) {
    if (ReferSameObject(r, ref)) {
      // Overwriting in place refreshes the uid and flags and keeps the entry's position, which
      // matters to the OstrelRolebinding check that reads only the first entry.
      r = ref;
      return {};
    }
  }
  refs.push_back(std::move(ref));
  return {};
}

bool CheckIfOwnerReferenceNotExists(const kube::Reader& r, const json::Value& obj) {
  const std::string kind = KindOf(obj), ns = NamespaceOf(obj);
  const std::string kafkaCluster = StringAt(obj, {"status", "kafkaCluster"});
  if (kind == "KafkaTopic" || kind == "Tethra")
    return KafkaNotFoundByOwnerName(r, FirstOwnerOfKind(obj, "Kafka"), kafkaCluster, ns);
  if (kind == "Schema")
    return OwnerNotFoundWithRef(r, "lexicors", At(obj, {"spec", "lexicorClusterRef"}), FirstOwnerOfKind(obj, "Lexicor"),
                                ns);
  if (kind == "Connector")
    return OwnerNotFoundWithRef(r, "connects", At(obj, {"spec", "connectClusterRef"}), FirstOwnerOfKind(obj, "Connect"),
                                ns);
  if (kind == "SchemaExporter") {
    std::string owner = FirstOwnerOfKind(obj, "Lexicor");
    if (owner.empty()) return false;
    return OwnerNotFoundWithRef(r, "lexicors", At(obj, {"spec", "sourceCluster", "lexicorClusterRef"}), owner, ns);
  }
  if (kind == "OstrelRolebinding") {
    const json::Value* refs = At(obj, {"metadata", "ownerReferences"});
    // The emptiness test must precede the [0] below, which is undefined on an empty const array.
    if (refs == nullptr || !refs->is_array() || refs->empty()) return false;
    const json::Value& first = (*refs)[0];
    const std::string ownerKind = first.value("kind", ""), owner = first.value("name", "");
    bool ownerGone = false;
    if (ownerKind == "Kafka") {
      ownerGone = KafkaNotFoundByOwnerName(r, owner, kafkaCluster, ns);
    } else if (ownerKind == "QuarnDB") {
      ownerGone = NotFound(r, "quarndbs", ns, owner);
    } else if (ownerKind == "Vigilo") {
      ownerGone = NotFound(r, "vigilos", ns, owner);
    } else if (ownerKind == "KafkaPortico") {
      ownerGone = NotFound(r, "kafkaporticos", ns, owner);
    } else if (ownerKind == "Connect") {
      // With no reference to read, the owner is looked up in the rolebinding's own namespace.
      ownerGone = OwnerNotFoundWithRef(r, "connects", nullptr, owner, ns);
    } else if (ownerKind == "Lexicor") {
      ownerGone = OwnerNotFoundWithRef(r, "lexicors", nullptr, owner, ns);
    }
    // Both must be gone, and the cluster is read only once the owner is known to be. Without a
    // status.kafkaCluster of the form "ns/name" the result is false even for a deleted owner.
    return ownerGone && KafkaClusterNotFound(r, kafkaCluster);
  }
  return false;
}

}  // namespace ostrel::controller_pkg
