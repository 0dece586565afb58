// The resource model against the local API server (test/controlplane): the
// CRDs are served, every kind's fixture survives a create, update, status
// update and delete with strict field validation, and watches of typed
// resources see changes and recover from an expired resource version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "api/v1beta1/scheme.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/typed.h"
#include "platform/kube/testing/controlplane.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"

namespace ostrel::k8s {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const kube::CreateOptions kStrict = [] {
  kube::CreateOptions o;
  o.fieldManager = "ostrel-it";
  o.fieldValidation = "Strict";
  return o;
}();

json::Value Fixture(std::string_view kind) {
  std::string file(kind);
  std::transform(file.begin(), file.end(), file.begin(), [](unsigned char c) { return std::tolower(c); });
  std::ifstream in(fs::path(OSTREL_SOURCE_DIR) / "api/v1beta1/testdata" / (file + ".json"));
  std::ostringstream s;
  s << in.rdbuf();
  return json::Value::parse(s.str());
}

// Where `sent` is not contained in `got`: every key and value of `sent` must
// come back (objects may have more keys; arrays match element by element).
void Missing(const json::Value& sent, const json::Value& got, const std::string& path, std::vector<std::string>& out) {
  if (sent.is_object()) {
    if (!got.is_object()) {
      out.push_back(path + ": sent an object, got " + json::Marshal(got));
      return;
    }
    for (auto it = sent.begin(); it != sent.end(); ++it) {
      auto g = got.find(it.key());
      if (g == got.end()) {
        out.push_back(path + "." + it.key() + ": missing (sent " + json::Marshal(it.value()) + ")");
        continue;
      }
      Missing(it.value(), *g, path + "." + it.key(), out);
    }
    return;
  }
  if (sent.is_array()) {
    if (!got.is_array() || got.size() != sent.size()) {
      out.push_back(path + ": sent " + json::Marshal(sent) + ", got " + json::Marshal(got));
      return;
    }
    for (std::size_t i = 0; i < sent.size(); ++i) Missing(sent[i], got[i], path + "[" + std::to_string(i) + "]", out);
    return;
  }
  bool same = sent == got || (sent.is_number() && got.is_number() && sent.get<double>() == got.get<double>());
  if (!same) out.push_back(path + ": sent " + json::Marshal(sent) + ", got " + json::Marshal(got));
}

std::string Report(const json::Value& sent, const json::Value& got) {
  std::vector<std::string> out;
  Missing(sent, got, "", out);
  std::string r;
  for (const auto& l : out) r += "\n  " + l;
  return r;
}

// A change of the document: the first integer leaf grows by one, else the
// first boolean flips, else the first text gets a suffix. Returns false when
// there is none of them.
bool Change(json::Value& v) {
  for (int want : {0, 1, 2}) {
    std::function<bool(json::Value&)> walk = [&](json::Value& x) -> bool {
      if (want == 0 && x.is_number_integer()) {
        x = x.get<std::int64_t>() + 1;
        return true;
      }
      if (want == 1 && x.is_boolean()) {
        x = !x.get<bool>();
        return true;
      }
      if (want == 2 && x.is_string()) {
        x = x.get<std::string>() + "-changed";
        return true;
      }
      if (x.is_object() || x.is_array()) {
        for (auto& c : x)
          if (walk(c)) return true;
      }
      return false;
    };
    if (walk(v)) return true;
  }
  return false;
}

class CustomResources : public ::testing::Test {
 protected:
  // The fixtures carry the reconcilers' finalizer keys, fixed names without a path.
  kube::testing::AcceptWarnings finalizerNames_{kube::testing::kFinalizerNameAdvice};

  void SetUp() override {
    client_ = kube::testing::ControlPlaneClient();
    if (!client_) return;
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string tag;
    for (char ch : test)
      if (std::isupper(static_cast<unsigned char>(ch))) tag += static_cast<char>(std::tolower(ch));
    ns_ = "crs-" + tag.substr(0, 20) + "-" + std::to_string(std::random_device()() % 1000000);
    auto r = client_->Create(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns_}}}});
    ASSERT_TRUE(r) << r.error().Text();
    kube::testing::DeleteNamespaceAtEnd(ns_);
  }

  // A fixture of the kind as a new object of this test: fresh metadata (its
  // labels, annotations and finalizers kept) and no status.
  json::Value NewObject(std::string_view kind, const std::string& name) {
    json::Value doc = Fixture(kind);
    json::Value meta = {{"name", name}, {"namespace", ns_}};
    for (const char* k : {"labels", "annotations", "finalizers"})
      if (doc["metadata"].contains(k)) meta[k] = doc["metadata"][k];
    doc["metadata"] = meta;
    doc.erase("status");
    return doc;
  }

  std::unique_ptr<kube::Client> client_;
  std::string ns_;
};

TEST_F(CustomResources, EveryCRDIsInstalledAndServed) {
  auto resources = client_->ServerResourcesForGroupVersion(v1beta1::GroupVersion.String());
  ASSERT_TRUE(resources) << resources.error().Text();
  std::map<std::string, kube::APIResource> byName;
  for (const auto& r : *resources) byName[r.name] = r;
  ASSERT_EQ(v1beta1::Kinds().size(), 16u);
  for (const auto& k : v1beta1::Kinds()) {
    std::string plural(k.plural);
    SCOPED_TRACE(plural);
    ASSERT_TRUE(byName.contains(plural));
    EXPECT_EQ(byName[plural].kind, k.kind);
    EXPECT_EQ(byName[plural].singularName, k.singular);
    EXPECT_TRUE(byName[plural].namespaced);
    std::set<std::string> verbs(byName[plural].verbs.begin(), byName[plural].verbs.end());
    for (const char* v : {"create", "get", "list", "update", "delete", "watch"}) EXPECT_TRUE(verbs.contains(v)) << v;
    std::set<std::string> shorts(byName[plural].shortNames.begin(), byName[plural].shortNames.end());
    for (auto s : k.shortNames)
      if (s != k.singular) {
        EXPECT_TRUE(shorts.contains(std::string(s))) << s;
      }
    EXPECT_TRUE(byName.contains(plural + "/status"));
    auto crd = client_->Get(kube::CustomResourceDefinitions, "", plural + "." + std::string(v1beta1::GroupVersion.Group));
    ASSERT_TRUE(crd) << crd.error().Text();
    bool established = false;
    for (const auto& c : (*crd)["status"]["conditions"])
      established = established || (c["type"] == "Established" && c["status"] == "True");
    EXPECT_TRUE(established);
  }
}

// One kind's fixture through create, read, update, status update and delete.
template <class T>
void Lifecycle(kube::Client& c, json::Value sent) {
  const std::string kind(T::Kind);
  const std::string ns = sent["metadata"]["namespace"];
  const std::string name = sent["metadata"]["name"];
  const json::Value status = Fixture(kind)["status"];

  auto record = FromObject<T>(sent);
  ASSERT_TRUE(record) << record.error().Text();
  auto created = CreateResource(c, *record, kStrict);
  ASSERT_TRUE(created) << created.error().Text();

  // What the server stored, and the same through our model: every field sent
  // comes back.
  auto raw = c.Get(ResourceOf<T>().GVR(), ns, name);
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(Report(sent, *raw), "") << "the server dropped or changed fields";
  auto got = GetResource<T>(c, ns, name);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Report(sent, ToObject(*got)), "") << "the model dropped or changed fields the server returned";
  EXPECT_EQ(Report(ToObject(*created), ToObject(*got)), "");
  EXPECT_FALSE(got->metadata.uid.empty());

  // A spec change.
  json::Value changed = ToObject(*got);
  ASSERT_TRUE(Change(changed["spec"])) << "no field to change in the spec of " << kind;
  auto changedRecord = FromObject<T>(changed);
  ASSERT_TRUE(changedRecord) << changedRecord.error().Text();
  auto updated = UpdateResource(c, *changedRecord, kStrict);
  ASSERT_TRUE(updated) << updated.error().Text();
  auto afterUpdate = GetResource<T>(c, ns, name);
  ASSERT_TRUE(afterUpdate);
  EXPECT_EQ(Report(changed["spec"], ToObject(*afterUpdate)["spec"]), "");
  EXPECT_EQ(afterUpdate->metadata.generation, got->metadata.generation + 1);

  // A status change through /status: the fixture's status arrives, and a spec
  // change sent along is ignored.
  json::Value withStatus = ToObject(*afterUpdate);
  const json::Value specBefore = withStatus["spec"];
  withStatus["status"] = status;
  Change(withStatus["spec"]);
  auto statusRecord = FromObject<T>(withStatus);
  ASSERT_TRUE(statusRecord) << statusRecord.error().Text();
  auto statusUpdated = UpdateResourceStatus(c, *statusRecord, kStrict);
  ASSERT_TRUE(statusUpdated) << statusUpdated.error().Text();
  auto afterStatus = c.Get(ResourceOf<T>().GVR(), ns, name);
  ASSERT_TRUE(afterStatus);
  EXPECT_EQ(Report(status, (*afterStatus)["status"]), "") << "the server dropped or changed status fields";
  auto typedAfterStatus = FromObject<T>(*afterStatus);
  ASSERT_TRUE(typedAfterStatus);
  EXPECT_EQ(Report(status, ToObject(*typedAfterStatus)["status"]), "") << "the model dropped or changed status fields";
  EXPECT_EQ(Report(specBefore, (*afterStatus)["spec"]), "") << "the status update changed the spec";
  EXPECT_EQ(typedAfterStatus->spec, afterUpdate->spec);

  // Delete; a resource with finalizers stays, marked, until they are removed.
  ASSERT_TRUE(DeleteResource(c, *typedAfterStatus));
  auto left = GetResource<T>(c, ns, name);
  if (left) {
    EXPECT_TRUE(left->metadata.deletionTimestamp.has_value());
    EXPECT_FALSE(left->metadata.finalizers.empty());
    left->metadata.finalizers.clear();
    ASSERT_TRUE(UpdateResource(c, *left));
    left = GetResource<T>(c, ns, name);
  }
  ASSERT_FALSE(left);
  EXPECT_TRUE(IsNotFound(left.error())) << left.error().Text();
}

TEST_F(CustomResources, EveryKindSurvivesTheServerWithStrictValidation) {
  std::map<std::string_view, std::function<void(json::Value)>> lifecycles;
#define OSTREL_KIND(K) lifecycles[#K] = [this](json::Value d) { Lifecycle<v1beta1::K>(*client_, std::move(d)); };
  OSTREL_KIND(Connect)
  OSTREL_KIND(Connector)
  OSTREL_KIND(KafkaTopic)
  OSTREL_KIND(Kafka)
  OSTREL_KIND(KRaftMigrationJob)
  OSTREL_KIND(KRaftController)
  OSTREL_KIND(Zookeeper)
  OSTREL_KIND(Lexicor)
  OSTREL_KIND(QuarnDB)
  OSTREL_KIND(KafkaPortico)
  OSTREL_KIND(OstrelRolebinding)
  OSTREL_KIND(KafkaRestClass)
  OSTREL_KIND(Schema)
  OSTREL_KIND(SchemaExporter)
  OSTREL_KIND(Tethra)
  OSTREL_KIND(Vigilo)
#undef OSTREL_KIND
  for (const auto& k : v1beta1::Kinds()) {
    SCOPED_TRACE(std::string(k.kind));
    auto it = lifecycles.find(k.kind);
    ASSERT_NE(it, lifecycles.end());
    it->second(NewObject(k.kind, std::string(k.singular) + "-it"));
  }
  EXPECT_EQ(lifecycles.size(), v1beta1::Kinds().size());
}

TEST_F(CustomResources, StrictValidationRefusesUnknownFields) {
  json::Value doc = NewObject("Kafka", "unknown-field");
  doc["spec"]["replicaz"] = 3;
  auto r = client_->Create(ResourceOf<v1beta1::Kafka>().GVR(), ns_, doc, kStrict);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 400) << r.error().Text();
  EXPECT_NE(r.error().Text().find("replicaz"), std::string::npos) << r.error().Text();
}

// The next event of the watch that is not a bookmark, waiting up to 20s.
std::optional<kube::WatchEvent> NextEvent(kube::Watcher& w) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    auto e = w.NextFor(1s);
    if (!e) {
      ADD_FAILURE() << "watch failed: " << e.error().Text();
      return std::nullopt;
    }
    if (*e && (*e)->type != kube::EventType::Bookmark) return **e;
  }
  ADD_FAILURE() << "no event within 20s";
  return std::nullopt;
}

TEST_F(CustomResources, WatchSeesTypedAddModifyDelete) {
  auto start = ListResources<v1beta1::KafkaList>(*client_, ns_);
  ASSERT_TRUE(start) << start.error().Text();
  kube::ListOptions opts;
  opts.resourceVersion = start->metadata.resourceVersion;
  auto w = client_->StartWatch(ResourceOf<v1beta1::Kafka>().GVR(), ns_, opts);
  ASSERT_TRUE(w) << w.error().Text();

  auto kafka = FromObject<v1beta1::Kafka>(NewObject("Kafka", "watched"));
  ASSERT_TRUE(kafka);
  kafka->metadata.finalizers.clear();
  auto created = CreateResource(*client_, *kafka, kStrict);
  ASSERT_TRUE(created) << created.error().Text();
  created->spec.replicas += 2;
  auto updated = UpdateResource(*client_, *created, kStrict);
  ASSERT_TRUE(updated) << updated.error().Text();
  ASSERT_TRUE(DeleteResource(*client_, *updated));

  struct Want {
    kube::EventType type;
    std::int32_t replicas;
  };
  for (const Want& want : {Want{kube::EventType::Added, kafka->spec.replicas},
                           Want{kube::EventType::Modified, kafka->spec.replicas + 2},
                           Want{kube::EventType::Deleted, kafka->spec.replicas + 2}}) {
    auto e = NextEvent(**w);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, want.type) << kube::String(e->type);
    auto k = FromObject<v1beta1::Kafka>(e->object);
    ASSERT_TRUE(k) << k.error().Text();
    EXPECT_EQ(k->metadata.name, "watched");
    EXPECT_EQ(k->spec.replicas, want.replicas);
  }
}

TEST_F(CustomResources, ExpiredWatchIsTypedThenRelistAndWatchContinue) {
  auto kafka = FromObject<v1beta1::Kafka>(NewObject("Kafka", "relisted"));
  ASSERT_TRUE(kafka);
  kafka->metadata.finalizers.clear();
  auto created = CreateResource(*client_, *kafka, kStrict);
  ASSERT_TRUE(created) << created.error().Text();

  // The API server keeps the history of a resource only from when its watch
  // cache started (the CRD's establishment); etcd keeps it until compaction.
  // Version "1" is older than both, so the server no longer has it.
  kube::ListOptions old;
  old.resourceVersion = "1";
  auto w = client_->StartWatch(ResourceOf<v1beta1::Kafka>().GVR(), ns_, old);
  ASSERT_TRUE(w) << w.error().Text();
  auto e = (*w)->NextFor(20s);
  ASSERT_FALSE(e) << "a watch from version 1 was served";
  errors::ErrorValue err = FromAPIError(e.error());
  EXPECT_TRUE(IsResourceExpired(err) || IsGone(err)) << err.Text();
  EXPECT_EQ(e.error().code, 410) << err.Text();

  // What an informer does next: list, then watch from the list's version.
  auto list = ListResources<v1beta1::KafkaList>(*client_, ns_);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_TRUE(list->items);
  ASSERT_EQ(list->items->size(), 1u);
  EXPECT_EQ((*list->items)[0].metadata.name, "relisted");
  kube::ListOptions from;
  from.resourceVersion = list->metadata.resourceVersion;
  auto again = client_->StartWatch(ResourceOf<v1beta1::Kafka>().GVR(), ns_, from);
  ASSERT_TRUE(again) << again.error().Text();
  auto current = (*list->items)[0];
  current.spec.replicas += 1;
  ASSERT_TRUE(UpdateResource(*client_, current, kStrict));
  auto next = NextEvent(**again);
  ASSERT_TRUE(next);
  // The listed object is not announced again: the watch continues after it.
  EXPECT_EQ(next->type, kube::EventType::Modified) << kube::String(next->type);
  auto k = FromObject<v1beta1::Kafka>(next->object);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->spec.replicas, current.spec.replicas);
}

}  // namespace
}  // namespace ostrel::k8s
