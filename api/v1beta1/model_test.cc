/*
 * Checks the typed records of the resource model against their JSON text. The record tests decode
 * text through MustDecode or the kind table, encode the result again and compare whole strings, so
 * key order, spelling and the choice between null, empty and absent all count. The fixtures in the
 * testdata directory feed the round-trip test, and kafka.json also feeds the copy test. The last
 * tests cover the lookups by kind and by resource and the registration of the table with the
 * client's registry.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "api/v1beta1/codec.h"
#include "api/v1beta1/scheme.h"

namespace ostrel::v1beta1 {
namespace {

namespace fs = std::filesystem;

// Built on a path fixed at compile time, so the fixtures are found whatever directory the test
// runs from.
fs::path TestData() { return fs::path(OSTREL_SOURCE_DIR) / "api/v1beta1/testdata"; }

// Reads in binary mode so the bytes compare exactly. A file that cannot be opened yields an empty
// text, not an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two-space indentation and one final newline are the layout the fixtures must have, since the
// tests compare this text with the file byte for byte.
std::string Indent(const json::Value& v) { return json::MarshalIndent(v, "", "  ") + "\n"; }

// Decodes or records a test failure. The failure is not fatal, because the fatal assertions of
// GoogleTest need a function returning void; the caller goes on with a default T instead.
template <class T>
T MustDecode(std::string_view text) {
  auto r = json::FromString<T>(text);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : T{};
}

// Every kind: a realistic resource decodes and encodes back to the same text,
// key order and spelling included.
TEST(RoundTrip, EveryKindThroughTheScheme) {
  // Collects kinds, not files, so two fixtures of one kind count once and cannot hide a kind that
  // has none.
  std::set<std::string> seen;
  for (const auto& entry : fs::directory_iterator(TestData())) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::string text = ReadFile(entry.path());
    auto doc = json::Parse(text);
    ASSERT_TRUE(doc) << doc.error();
    const KindInfo* k = KindByName((*doc)["kind"].get<std::string>());
    ASSERT_NE(k, nullptr);
    // Goes through the function pointer of the table entry, so this also proves that the entry is
    // tied to a record type that fits its kind.
    auto out = k->roundTrip(json::Raw(*doc));
    ASSERT_TRUE(out) << out.error();
    // Compares with the file's own text and not with the parsed document; a key that the record
    // drops, adds or moves shows up here.
    EXPECT_EQ(Indent(out->Get()), text);
    seen.insert(std::string(k->kind));

    // The same object as the only item of its list.
    json::Value list = {{"apiVersion", "platform.ostrel.example/v1beta1"},
                        {"kind", std::string(k->listKind)},
                        {"metadata", {{"resourceVersion", "77"}}},
                        {"items", json::Value::array({*doc})}};
    // The list is built in memory and has no file text to match, so both sides are compared in
    // compact form.
    auto lout = k->roundTripList(json::Raw(list));
    ASSERT_TRUE(lout) << lout.error();
    EXPECT_EQ(json::Marshal(lout->Get()), json::Marshal(list));
  }
  // Fails when a kind is in the table but has no fixture, which the loop alone would not notice.
  EXPECT_EQ(seen.size(), Kinds().size()) << "one fixture per kind";
}

// Presence rules: each case decodes a record from JSON and encodes it again.
template <class T>
std::string Canon(std::string_view in) {
  // Each instantiation has the same signature whatever T is, which lets the table below hold
  // records of different types in one array of function pointers.
  return json::ToString(MustDecode<T>(in));
}

// Each row decodes its input into one record type and expects exactly the output text. The rows
// pin how each field treats absence: a zero port of Readiness vanishes, while an explicit zero
// maxUnavailable of Pdb is written again.
TEST(Presence, Table) {
  struct Case {
    const char* name;
    std::string (*canon)(std::string_view);
    const char* in;
    const char* out;
  };
  // Two rows worth tracing: 03:04:05+01:00 is written as 02:04:05Z, and 05.9 seconds becomes 05,
  // cut and not rounded. Keys that a record does not know are dropped without an error, so
  // LexicorSpec loses internalTopicReplicationFactor 3 and keeps internalTopicReplicatorFactor 2.
  const Case cases[] = {
      // Times are written as null when unset.
      {"condition without times", &Canon<Condition>, R"({"type":"t"})",
       R"({"type":"t","lastProbeTime":null,"lastTransitionTime":null})"},
      {"condition keeps whole seconds in UTC", &Canon<Condition>,
       R"({"lastProbeTime":"2026-01-02T03:04:05+01:00","lastTransitionTime":"2026-01-02T03:04:05.9Z"})",
       R"({"lastProbeTime":"2026-01-02T02:04:05Z","lastTransitionTime":"2026-01-02T03:04:05Z"})"},
      // omit empty: zero, false, "" and empty lists vanish.
      {"readiness zeros", &Canon<Readiness>, R"({"port":0,"path":"","failureThreshold":4,"timeoutSeconds":0})",
       R"({"failureThreshold":4})"},
      {"prometheus empty lists", &Canon<Prometheus>, R"({"rules":[],"blacklist":[],"whitelist":[]})", R"({})"},
      // Optional integers and booleans: a present zero or false is kept.
      {"grace period zero kept", &Canon<K8sPodTemplate>, R"({"terminationGracePeriodSeconds":0})",
       R"({"terminationGracePeriodSeconds":0})"},
      {"grace period absent", &Canon<K8sPodTemplate>, R"({})", R"({})"},
      {"publishNotReadyAddresses false kept", &Canon<HeadlessService>,
       R"({"publishNotReadyAddresses":false})", R"({"publishNotReadyAddresses":false})"},
      {"rule cache false kept, valueFactor always", &Canon<Rule>, R"({"cache":false})",
       R"({"valueFactor":"0","cache":false})"},
      // always: an absent list is null, an empty one []; keys of always texts and integers stay.
      {"mounted volumes absent and empty", &Canon<MountedVolumes>, R"({"volumeMounts":[]})",
       R"({"volumes":null,"volumeMounts":[]})"},
      {"image always texts", &Canon<Image>, R"({})", R"({"application":"","init":""})"},
      // optional: an explicit 0 differs from an absent count.
      {"pdb explicit zero kept", &Canon<Pdb>, R"({"enabled":false,"maxUnavailable":0})",
       R"({"enabled":false,"maxUnavailable":0})"},
      {"pdb count absent", &Canon<Pdb>, R"({"enabled":true})", R"({"enabled":true})"},
      {"property map always", &Canon<VGILLdapAuthentication>, R"({"property":{}})", R"({"property":{}})"},
      {"property map absent", &Canon<VGILLdapAuthentication>, R"({})", R"({"property":null})"},
      // optional, always: null when absent.
      {"principal absent is null", &Canon<OstrelRolebindingSpec>, R"({"role":"r"})",
       R"({"principal":null,"role":"r"})"},
      {"acl filter members null", &Canon<AclFilter>, R"({})", R"({"resourceFilter":null,"accessFilter":null})"},
      {"migration job dependencies", &Canon<KRaftMigrationJobSpec>, R"({"dependencies":{"kafka":{"name":"k"}}})",
       R"({"dependencies":{"zookeeper":null,"kafka":{"name":"k"},"kRaftController":null}})"},
      {"controller dependency annotation keys", &Canon<KRaftMigrationKRaftControllerDependencies>, R"({})",
       R"({"KafkaClusterRef":null,"ZkNode":"","ZookeeperDependency":null})"},
      // optional record: absent stays absent, present empty stays present.
      {"empty optional record kept", &Canon<Metrics>, R"({"prometheus":{},"jmx":{}})", R"({"prometheus":{},"jmx":{}})"},
      // written as an object, even when declared omit empty.
      {"status rest config", &Canon<LexicorStatus>, R"({})", R"({"replicas":0,"restConfig":{}})"},
      // inline records: keys at the level of the embedding record.
      {"client tls inline", &Canon<ClientTLSConfig>, R"({"enabled":true,"secretRef":"s","jksPassword":{"secretRef":"p"}})",
       R"({"enabled":true,"secretRef":"s","jksPassword":{"secretRef":"p"}})"},
      {"kafka load balancer inline chain", &Canon<KafkaLoadBalancer>,
       R"({"labels":{"a":"b"},"domain":"d","sessionAffinity":"ClientIP","bootstrapPrefix":"bs","advertisedPort":443})",
       R"({"labels":{"a":"b"},"domain":"d","sessionAffinity":"ClientIP","bootstrapPrefix":"bs","advertisedPort":443})"},
      // Lists of separately owned records keep their absent entries.
      {"resource patterns with a null entry", &Canon<OstrelRolebindingSpec>,
       R"({"role":"r","resourcePatterns":[null,{"name":"n","resourceType":"Topic"}]})",
       R"({"principal":null,"role":"r","resourcePatterns":[null,{"name":"n","resourceType":"Topic"}]})"},
      // Keys are spelled as the model spells them, however irregular.
      {"lexicor replicator factor", &Canon<LexicorSpec>,
       R"({"internalTopicReplicationFactor":3,"internalTopicReplicatorFactor":2})",
       R"({"replicas":0,"image":{"application":"","init":""},"internalTopicReplicatorFactor":2})"},
      {"quarndb replication factor", &Canon<QuarnDBSpec>, R"({"internalTopicReplicationFactor":3})",
       R"({"replicas":0,"image":{"application":"","init":""},"dataVolumeCapacity":"0","internalTopicReplicationFactor":3})"},
      {"advertisedUrl and advertisedURL", &Canon<QUARNClientDependency>, R"({"url":"u","advertisedUrl":"a","advertisedURL":"x"})",
       R"({"url":"u","advertisedUrl":"a"})"},
      {"clustersScope kafkaClusterId", &Canon<ClustersScope>, R"({"kafkaClusterId":"a","kafkaClusterID":"b"})",
       R"({"kafkaClusterId":"a"})"},
      {"oauth retry backoff key", &Canon<OAuthSettings>, R"({"loginRetryBackoffMaxMs":5,"loginRetryMaxBackoffMs":7})",
       R"({"loginRetryBackoffMaxMs":5})"},
      // The free-form map keeps any JSON value, integers and floats apart.
      {"arbitrary data", &Canon<CommonStatus>, R"({"arbitraryData":{"b":[1,1.5,null,{"x":"y"}],"a":"t"}})",
       R"({"replicas":0,"arbitraryData":{"a":"t","b":[1,1.5,null,{"x":"y"}]}})"},
      // Quantities are carried as written.
      {"quantity as number", &Canon<ZookeeperSpec>, R"({"dataVolumeCapacity":1024,"logVolumeCapacity":"1Gi"})",
       R"({"replicas":0,"image":{"application":"","init":""},"dataVolumeCapacity":1024,"logVolumeCapacity":"1Gi"})"},
      {"optional quantity", &Canon<OnDemand>, R"({"storageLimit":"4G"})", R"({"plugins":null,"storageLimit":"4G"})"},
  };
  // The trace puts the row's name into the failure message; without it a mismatch would show only
  // the two texts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.canon(c.in), c.out);
  }
}

TEST(Presence, ListItemsNullVersusEmpty) {
  // Items that were never given are written as null, while a given empty list stays []. Clients
  // can tell the two apart, so the encoder must not merge them.
  EXPECT_EQ(Canon<KafkaTopicList>(R"({"kind":"KafkaTopicList"})"),
            R"({"kind":"KafkaTopicList","metadata":{},"items":null})");
  EXPECT_EQ(Canon<KafkaTopicList>(R"({"items":[]})"), R"({"metadata":{},"items":[]})");
}

TEST(Presence, NeverSetStatusIsAnEmptyObject) {
  // A record built in code, not decoded: spec and status are still written as objects, and the
  // unset creation time is written as null.
  EXPECT_EQ(json::ToString(KafkaTopic{}), R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{}})");
  // The two nested records of this status appear as empty objects even though nothing set them.
  EXPECT_EQ(json::ToString(SchemaExporter{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{"sourceLexicor":{},"destinationLexicor":{}}})");
  // A Kafka without dataVolumeCapacity reads as a zero quantity, written all the same.
  Kafka k = MustDecode<Kafka>(R"({"spec":{"replicas":1}})");
  // In memory the quantity is still unset; only the encoder turns it into "0". Code that reads the
  // field must therefore expect the null.
  EXPECT_TRUE(k.spec.dataVolumeCapacity.IsNull());
  EXPECT_NE(json::ToString(k).find(R"("dataVolumeCapacity":"0")"), std::string::npos);
}

TEST(Decode, ErrorsNameThePath) {
  auto r = json::FromString<Kafka>(R"({"spec":{"listeners":{"custom":[{"name":"a","port":"9092"}]}}})");
  ASSERT_FALSE(r);
  // Each level puts its own key or index in front of the inner message, so the path reads from the
  // outside in.
  EXPECT_EQ(r.error(), "spec: listeners: custom: [0]: port: expected a number");
  auto t = json::FromString<KafkaTopic>(R"({"status":{"conditions":[{"lastProbeTime":"yesterday"}]}})");
  ASSERT_FALSE(t);
  // Only the key is checked, which leaves the wording of the time error free to change.
  EXPECT_NE(t.error().find("lastProbeTime"), std::string::npos);
  EXPECT_FALSE(json::FromString<KafkaTopic>(R"({"spec":[]})"));
  // 4294967296 is 2 to the power of 32, which no 32-bit integer holds. Decoding must fail here; a
  // plain narrowing would turn it into 0.
  EXPECT_FALSE(json::FromString<KafkaTopic>(R"({"spec":{"replicas":4294967296}})"));
}

TEST(NamedTexts, Accessors) {
  EXPECT_EQ(ClusterDomain("").Domain(), "cluster.local");
  EXPECT_EQ(ClusterDomain("corp.internal").Domain(), "corp.internal");
  EXPECT_EQ(ServiceAccountName("").GetName(), "");
  EXPECT_EQ(SecretName("tls").GetName(), "tls");
  EXPECT_EQ(Day2SecretName("d").GetName(), "d");
  EXPECT_EQ(ClusterName("c").Cluster(), "c");
  EXPECT_EQ(Name("topic").GetName(), "topic");
  EXPECT_EQ(Endpoint("h:1").String(), "h:1");
  EXPECT_EQ(URLEndpoint("https://h").String(), "https://h");
  // Without a name the accessor falls back to "standard"; a name that is set wins, as the next
  // case shows.
  EXPECT_EQ(StorageClass{}.GetName(), "standard");
  StorageClass fast;
  fast.name = "fast";
  EXPECT_EQ(fast.GetName(), "fast");
}

// Changing any part of a copy leaves the source as it was.
TEST(Copy, ChangingTheCopyNeverChangesTheSource) {
  const std::string text = ReadFile(TestData() / "kafka.json");
  const Kafka src = MustDecode<Kafka>(text);
  Kafka copy = src.DeepCopy();
  // Equality must hold before the changes, or the comparisons below would prove nothing about the
  // copy.
  ASSERT_EQ(copy, src);

  // The changes reach through optional records, lists, maps and free-form JSON in turn, because
  // each is held differently and could be shared with the source on its own.
  copy.spec.listeners->custom[0].name = "changed";
  copy.spec.authorization->superUsers.push_back("User:eve");
  copy.status.listeners["external"].client = "x";
  copy.status.listeners.erase("replication");
  copy.status.conditions[0].lastTransitionTime = kube::Time::Now();
  // Writes several levels down in a free-form JSON value. If the copy shared that tree with the
  // source, the added key would appear in src too.
  copy.status.arbitraryData["nested"].Mutable()["list"][5]["deep"]["added"] = 1;
  copy.spec.podTemplate->affinity->Mutable()["nodeAffinity"] = nullptr;
  copy.spec.podTemplate->tolerations[0].Mutable()["key"] = "other";
  copy.spec.dataVolumeCapacity.Mutable() = "1Ti";
  copy.spec.injectLabels["new"] = "label";
  copy.spec.mountedVolumes->volumeMounts->push_back(json::Value{{"name", "m"}});
  copy.metadata.finalizers.clear();
  copy.metadata.labels["app"] = "other";

  // The reference is decoded afresh from the file's text, so it cannot share any storage with src
  // or its copy.
  EXPECT_EQ(json::ToString(src), json::ToString(MustDecode<Kafka>(text)));
  EXPECT_EQ(Indent(json::Encode(src)), text);

  // DeepCopyInto replaces the destination whole.
  Kafka into = copy;
  // The destination starts out with the changed values, such as the extra super user and the "new"
  // label. Equality afterwards shows that they are replaced and not merged.
  src.DeepCopyInto(into);
  EXPECT_EQ(into, src);
}

// Absent and present-but-empty encode differently, as null and [], so a copy has to carry over the
// presence of a list as well as its contents.
TEST(Copy, PresentEmptyListStaysPresent) {
  MountedVolumes mv = MustDecode<MountedVolumes>(R"({"volumeMounts":[]})");
  MountedVolumes c = mv.DeepCopy();
  EXPECT_FALSE(c.volumes.has_value());
  ASSERT_TRUE(c.volumeMounts.has_value());
  EXPECT_TRUE(c.volumeMounts->empty());
  KafkaList l;
  // Makes the optional list present without adding an item; a default-built list would encode
  // items as null.
  l.items.emplace();
  EXPECT_EQ(json::ToString(l.DeepCopy()), R"({"metadata":{},"items":[]})");
}

TEST(Scheme, KindsAndResources) {
  ASSERT_EQ(Kinds().size(), 16u);
  const KindInfo* k = KindByName("KRaftController");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->plural, "kraftcontrollers");
  EXPECT_EQ(k->listKind, "KRaftControllerList");
  EXPECT_TRUE(k->namespaced);
  // A list kind finds the same table entry as its object kind.
  EXPECT_EQ(KindByName("KafkaRestClassList")->plural, "kafkarestclasses");
  EXPECT_EQ(KindByResource("kafkas")->kind, "Kafka");
  // The singular finds the entry just as the plural does, and the next line does the same with a
  // short name.
  EXPECT_EQ(KindByResource("kafka")->kind, "Kafka");
  EXPECT_EQ(KindByResource("zk")->kind, "Zookeeper");
  EXPECT_EQ(KindByName("Pod"), nullptr);
  EXPECT_EQ(KindByResource("pods"), nullptr);
  // Plurals and short names of all kinds share one set, because KindByResource returns the first
  // match: a name used twice would hide the later kind.
  std::set<std::string_view> names;
  for (const auto& x : Kinds()) {
    EXPECT_TRUE(names.insert(x.plural).second) << x.plural;
    for (auto s : x.shortNames) EXPECT_TRUE(names.insert(s).second) << s;
    // Compares addresses, so the lookup must return the table's own entry and not merely an equal
    // one.
    EXPECT_EQ(KindByResource(x.plural), &x);
    EXPECT_EQ(KindByName(x.kind), &x);
  }
}

TEST(Scheme, RegisterKindsAddressesEveryKindAndListByResource) {
  auto reg = kube::KindRegistry::WithBuiltins();
  // The built-in kinds are counted first, so the test does not depend on how many there are.
  const std::size_t builtins = reg.All().size();
  RegisterKinds(reg);
  // Sixteen kinds, each with an object kind and a list kind, make 32 entries.
  EXPECT_EQ(reg.All().size(), builtins + 32);
  for (const auto& k : Kinds()) {
    for (auto name : {k.kind, k.listKind}) {
      auto info = reg.Lookup(GroupVersion.String(), name);
      ASSERT_TRUE(info) << name;
      EXPECT_EQ(info->resource, k.plural);
      EXPECT_EQ(info->group, "platform.ostrel.example");
      EXPECT_EQ(info->version, "v1beta1");
      EXPECT_TRUE(info->namespaced);
    }
    // A resource maps back to its object kind, not its list kind.
    auto back = reg.LookupResource({"platform.ostrel.example", "v1beta1", std::string(k.plural)});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, k.kind);
  }
  // The built-in kinds must still resolve after the group's kinds are added.
  EXPECT_TRUE(reg.Lookup("v1", "Secret"));
  EXPECT_EQ(GroupVersion.String(), "platform.ostrel.example/v1beta1");
  // The lookup matches the version exactly: v1beta1 is registered, so v1 of the same group finds
  // nothing.
  EXPECT_FALSE(reg.Lookup("platform.ostrel.example/v1", "Kafka"));
  // Registering again is harmless.
  RegisterKinds(reg);
  EXPECT_EQ(reg.All().size(), builtins + 32);
}

}  // namespace
}  // namespace ostrel::v1beta1
