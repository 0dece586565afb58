/*
 * Checks patch creation and application against fixed documents, without a server. Small helpers
 * parse JSON text and wrap a pod spec into a StatefulSet or into a patch, and tables of cases feed
 * these to the functions under test. Created patches are compared with the expected text and then
 * applied, so a case fails if either the patch or its effect is off. Hand-written patches cover
 * the directives and the refusals, and the remaining tests look at the schema table and at error
 * handling. Documents are compared with Same, so that the order of object keys does not matter.
 */
#include "platform/smp/smp.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/smp/equal.h"

namespace ostrel::smp {
namespace {

// A typo in a test document is reported with its text but does not abort; the null returned then
// lets the table finish building. The failed expectation still fails the test.
Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// A StatefulSet whose pod spec is podspec, and the patch of that pod spec.
Value Sts(std::string_view podspec) {
  // Apart from apiVersion, kind and name, the document holds just the pod spec. The assignment
  // creates the levels spec and template on the way, as operator[] turns null into an object.
  Value v = J(R"({"apiVersion":"apps/v1","kind":"StatefulSet","metadata":{"name":"s"}})");
  v["spec"]["template"]["spec"] = J(podspec);
  return v;
}
Value PodPatch(std::string_view podspec_patch) {
  // An empty pod patch must become {} and not {"spec":{"template":{"spec":{}}}}, because a
  // computed patch without differences is expected to be {} at the root.
  Value p = J(podspec_patch);
  if (p.empty()) return Value::object();
  Value v = Value::object();
  v["spec"]["template"]["spec"] = std::move(p);
  return v;
}

// Used where a test document has no apiVersion and kind to look the schema up by, such as the ones
// holding only metadata.finalizers.
const Schema& StsSchema() { return SchemaFor("apps", "StatefulSet"); }

// The field want is the exact patch from original to modified. That modified is reached by
// applying it is checked separately, so no applied document is stored.
struct TwoWayCase {
  std::string name;
  Value original, modified, want;
};

// The first half of each check pins the form of the patch, the second its meaning. Two different
// patches can lead to the same document, so the round trip alone would not notice, for example, an
// unchanged container being sent along.
TEST(TwoWay, GoldenPatchesAndRoundTrip) {
  // A merged list sends only the elements that changed, but its $setElementOrder names every
  // element of modified. In the nested case env goes from X=1, Y=2 to Y=3, X=1: just Y is sent,
  // with the order Y, X, and the container appears with its name so it can be found. A pure
  // reorder sends the order list alone. A dropped object becomes {"name":"b","$patch":"delete"}, a
  // dropped finalizer an entry in $deleteFromPrimitiveList, and a list without a merge strategy is
  // sent complete.
  const TwoWayCase cases[] = {
      {"list merged by key",
       Sts(R"({"containers":[{"name":"a","image":"i1"},{"name":"b","image":"i1"}]})"),
       Sts(R"({"containers":[{"name":"a","image":"i2"},{"name":"b","image":"i1"}]})"),
       PodPatch(R"({"containers":[{"name":"a","image":"i2"}],
                    "$setElementOrder/containers":[{"name":"a"},{"name":"b"}]})")},
      {"element removed from a merged list",
       Sts(R"({"containers":[{"name":"a"},{"name":"b"}]})"), Sts(R"({"containers":[{"name":"a"}]})"),
       PodPatch(R"({"containers":[{"name":"b","$patch":"delete"}],
                    "$setElementOrder/containers":[{"name":"a"}]})")},
      {"nested merged list changed and reordered",
       Sts(R"({"containers":[{"name":"a","env":[{"name":"X","value":"1"},{"name":"Y","value":"2"}]}]})"),
       Sts(R"({"containers":[{"name":"a","env":[{"name":"Y","value":"3"},{"name":"X","value":"1"}]}]})"),
       PodPatch(R"({"containers":[{"name":"a","env":[{"name":"Y","value":"3"}],
                                   "$setElementOrder/env":[{"name":"Y"},{"name":"X"}]}],
                    "$setElementOrder/containers":[{"name":"a"}]})")},
      {"only the order of a merged list changes",
       Sts(R"({"containers":[{"name":"a"},{"name":"b"}]})"),
       Sts(R"({"containers":[{"name":"b"},{"name":"a"}]})"),
       PodPatch(R"({"$setElementOrder/containers":[{"name":"b"},{"name":"a"}]})")},
      {"volume mounts merged by mountPath",
       Sts(R"({"containers":[{"name":"a","volumeMounts":[{"mountPath":"/d","name":"x"}]}]})"),
       Sts(R"({"containers":[{"name":"a","volumeMounts":[{"mountPath":"/d","name":"y"}]}]})"),
       PodPatch(R"({"containers":[{"name":"a","volumeMounts":[{"mountPath":"/d","name":"y"}],
                                   "$setElementOrder/volumeMounts":[{"mountPath":"/d"}]}],
                    "$setElementOrder/containers":[{"name":"a"}]})")},
      {"atomic list replaced whole",
       Sts(R"({"tolerations":[{"key":"k1","operator":"Exists"},{"key":"k2"}]})"),
       Sts(R"({"tolerations":[{"key":"k1","operator":"Exists"}]})"),
       PodPatch(R"({"tolerations":[{"key":"k1","operator":"Exists"}]})")},
      {"field removed", Sts(R"({"serviceAccountName":"x","hostname":"h"})"), Sts(R"({"hostname":"h"})"),
       PodPatch(R"({"serviceAccountName":null})")},
      {"nested maps", Sts(R"({"nodeSelector":{"a":"1","b":"2"}})"),
       Sts(R"({"nodeSelector":{"a":"1","c":"3"}})"), PodPatch(R"({"nodeSelector":{"b":null,"c":"3"}})")},
      {"volume source switched, retainKeys",
       Sts(R"({"volumes":[{"name":"v","configMap":{"name":"c"}}]})"),
       Sts(R"({"volumes":[{"name":"v","secret":{"secretName":"s"}}]})"),
       PodPatch(R"({"volumes":[{"name":"v","configMap":null,"secret":{"secretName":"s"},
                                "$retainKeys":["name","secret"]}],
                    "$setElementOrder/volumes":[{"name":"v"}]})")},
      {"identical documents", Sts(R"({"containers":[{"name":"a","ports":[{"containerPort":80}]}]})"),
       Sts(R"({"containers":[{"ports":[{"containerPort":80}],"name":"a"}]})"), Value::object()},
      {"finalizers, a merged primitive list",
       J(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"finalizers":["f1","f2"]}})"),
       J(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"finalizers":["f2","f3"]}})"),
       J(R"({"metadata":{"finalizers":["f3"],"$deleteFromPrimitiveList/finalizers":["f1"],
                         "$setElementOrder/finalizers":["f2","f3"]}})")},
      {"owner references by uid",
       J(R"({"apiVersion":"v1","kind":"Secret","metadata":{"ownerReferences":[{"uid":"u1","name":"x"}]}})"),
       J(R"({"apiVersion":"v1","kind":"Secret","metadata":{"ownerReferences":[{"uid":"u2","name":"y"}]}})"),
       J(R"({"metadata":{"ownerReferences":[{"uid":"u2","name":"y"},{"uid":"u1","$patch":"delete"}],
                         "$setElementOrder/ownerReferences":[{"uid":"u2"}]}})")},
      {"service ports by port",
       J(R"({"apiVersion":"v1","kind":"Service","spec":{"ports":[{"port":80,"targetPort":8080},{"port":443}]}})"),
       J(R"({"apiVersion":"v1","kind":"Service","spec":{"ports":[{"port":80,"targetPort":9090},{"port":443}]}})"),
       J(R"({"spec":{"ports":[{"port":80,"targetPort":9090}],
                     "$setElementOrder/ports":[{"port":80},{"port":443}]}})")},
      {"lists of an unknown kind are atomic",
       J(R"({"apiVersion":"x.example/v1","kind":"Thing","spec":{"containers":[{"name":"a"},{"name":"b"}]}})"),
       J(R"({"apiVersion":"x.example/v1","kind":"Thing","spec":{"containers":[{"name":"a"}]}})"),
       J(R"({"spec":{"containers":[{"name":"a"}]}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The schema follows from apiVersion and kind of modified, so each case has to spell them out
    // there. This is what makes the "Thing" case atomic: its containers path has no metadata,
    // although the same field name is merged in a pod spec.
    const Schema& schema = SchemaForObject(c.modified);
    auto patch = CreateTwoWayMergePatch(c.original, c.modified, schema);
    ASSERT_TRUE(patch) << patch.error();
    // Same is used in place of ==, because ordered_json compares objects by key order too. The
    // case of identical documents writes name and ports in a different order and still has to
    // count as equal.
    EXPECT_TRUE(Same(*patch, c.want)) << "got  " << patch->dump() << "\nwant " << c.want.dump();
    // Applying to original has to give modified exactly, including list order. This catches a
    // patch that looks plausible but loses a deletion or puts an element in the wrong place.
    auto applied = StrategicMergePatch(c.original, *patch, schema);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE(Same(*applied, c.modified)) << "got  " << applied->dump() << "\nwant " << c.modified.dump();
  }
}

struct ApplyCase {
  std::string name;
  Value original, patch, want;  // want null: the patch is refused
};

// These patches are written by hand, because several of them, such as "$patch":"replace" or an
// element without its key, are forms the creation cases above do not produce.
TEST(Apply, DirectivesAndOrder) {
  // The expected orders can be read as merging two sequences: the elements named in
  // $setElementOrder, in that order, and the others, placed by their old positions. For a, b, c, d
  // with the order d, b, the others are a (0) and c (2). Both stood before d (3), so they go
  // first, then d, b follow: a, c, d, b. With the order c, e, a, the others are b (1) and d (3): b
  // precedes c (2), d does not, and the result is b, c, e, a, d.
  const ApplyCase cases[] = {
      {"$patch replace on a map", Sts(R"({"nodeSelector":{"a":"1","b":"2"}})"),
       PodPatch(R"({"nodeSelector":{"c":"3","$patch":"replace"}})"), Sts(R"({"nodeSelector":{"c":"3"}})")},
      {"$patch delete on a map", Sts(R"({"affinity":{"nodeAffinity":{}},"hostname":"h"})"),
       PodPatch(R"({"affinity":{"$patch":"delete"}})"), Sts(R"({"hostname":"h"})")},
      {"$patch merge is the default", Sts(R"({"nodeSelector":{"a":"1"}})"),
       PodPatch(R"({"nodeSelector":{"b":"2","$patch":"merge"}})"), Sts(R"({"nodeSelector":{"a":"1","b":"2"}})")},
      {"$patch replace in a merged list", Sts(R"({"containers":[{"name":"a"},{"name":"b"}]})"),
       PodPatch(R"({"containers":[{"name":"c"},{"$patch":"replace"}]})"), Sts(R"({"containers":[{"name":"c"}]})")},
      {"$patch delete in a merged list", Sts(R"({"containers":[{"name":"a"},{"name":"b"}]})"),
       PodPatch(R"({"containers":[{"name":"a","$patch":"delete"}]})"), Sts(R"({"containers":[{"name":"b"}]})")},
      // The orders below are what the API server answers to the same patches.
      {"without $setElementOrder a new element goes first", Sts(R"({"containers":[{"name":"a"},{"name":"b"}]})"),
       PodPatch(R"({"containers":[{"name":"c"}]})"),
       Sts(R"({"containers":[{"name":"c"},{"name":"a"},{"name":"b"}]})")},
      {"without $setElementOrder a changed element keeps its place",
       Sts(R"({"containers":[{"name":"a"},{"name":"b"},{"name":"c"}]})"),
       PodPatch(R"({"containers":[{"name":"b","image":"x"}]})"),
       Sts(R"({"containers":[{"name":"a"},{"name":"b","image":"x"},{"name":"c"}]})")},
      {"$setElementOrder interleaves elements others added by their old places",
       Sts(R"({"containers":[{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"}]})"),
       PodPatch(R"({"$setElementOrder/containers":[{"name":"d"},{"name":"b"}]})"),
       Sts(R"({"containers":[{"name":"a"},{"name":"c"},{"name":"d"},{"name":"b"}]})")},
      {"$setElementOrder with a new element",
       Sts(R"({"containers":[{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"}]})"),
       PodPatch(R"({"containers":[{"name":"e"}],"$setElementOrder/containers":[{"name":"c"},{"name":"e"},{"name":"a"}]})"),
       Sts(R"({"containers":[{"name":"b"},{"name":"c"},{"name":"e"},{"name":"a"},{"name":"d"}]})")},
      {"$setElementOrder of a primitive list",
       J(R"({"metadata":{"finalizers":["a","b","c"]}})"),
       J(R"({"metadata":{"finalizers":["e"],"$setElementOrder/finalizers":["b","e"]}})"),
       J(R"({"metadata":{"finalizers":["a","b","e","c"]}})")},
      {"directives in a list the original lacks", Sts(R"({})"),
       PodPatch(R"({"containers":[{"name":"a"},{"name":"b","$patch":"delete"}]})"),
       Sts(R"({"containers":[{"name":"a"}]})")},
      {"primitive list merged as a set",
       J(R"({"metadata":{"finalizers":["a","b"]}})"), J(R"({"metadata":{"finalizers":["b","c"]}})"),
       J(R"({"metadata":{"finalizers":["a","b","c"]}})")},
      {"$retainKeys drops the keys it does not name",
       Sts(R"({"volumes":[{"name":"v","configMap":{"name":"c"},"emptyDir":{}}]})"),
       PodPatch(R"({"volumes":[{"name":"v","secret":{"secretName":"s"},"$retainKeys":["name","secret"]}]})"),
       Sts(R"({"volumes":[{"name":"v","secret":{"secretName":"s"}}]})")},
      {"unknown $patch is refused", Sts(R"({})"), PodPatch(R"({"nodeSelector":{"$patch":"frobnicate"}})"),
       Value()},
      {"element without its merge key is refused", Sts(R"({"containers":[{"name":"a"}]})"),
       PodPatch(R"({"containers":[{"image":"x"}]})"), Value()},
      {"$retainKeys not naming a patched key is refused", Sts(R"({"volumes":[{"name":"v"}]})"),
       PodPatch(R"({"volumes":[{"name":"v","secret":{},"$retainKeys":["name"]}]})"), Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One schema serves the whole table, including the documents that hold nothing but metadata,
    // because finalizers are a merged set in the StatefulSet schema too.
    auto got = StrategicMergePatch(c.original, c.patch, StsSchema());
    // A refusal is expected here, and there is no document to compare, so the loop moves on.
    // Reading got as a value past this point would be undefined when the patch was refused as
    // intended.
    if (c.want.is_null()) {
      // The message is evaluated only if the expectation fails, which is exactly when got holds a
      // value, so dereferencing it there is valid. The same holds for the error() calls in the
      // messages of the opposite checks.
      EXPECT_FALSE(got) << got->dump();
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(Same(*got, c.want)) << "got  " << got->dump() << "\nwant " << c.want.dump();
  }
}

// The patch is expected to be want, and want_applied is what it makes of current. The latter can
// differ from modified, since it keeps the fields and elements that only current has.
struct ThreeWayCase {
  std::string name;
  Value original, modified, current, want, want_applied;
};

TEST(ThreeWay, GoldenPatches) {
  // Shared by the first two cases as the live object: it carries imagePullPolicy, dnsPolicy and
  // schedulerName. The first case leaves those out of original and modified, and their absence
  // must not be read as a wish to delete them.
  const Value defaulted =
      Sts(R"({"containers":[{"name":"a","image":"i","imagePullPolicy":"IfNotPresent"}],
              "dnsPolicy":"ClusterFirst","schedulerName":"default-scheduler"})");
  // Deletions come from comparing original with modified, changes from comparing current with
  // modified. In the joined case args is in original and gone from modified, so it becomes null,
  // while image i1 in current differs from i2. Both must end up in one element named a. In the
  // case with an element others added, b was in original and is deleted, but c was only in
  // current, so it is left out of the patch and of the order list and stays.
  const ThreeWayCase cases[] = {
      {"fields defaulted by the server give no patch", Sts(R"({"containers":[{"name":"a","image":"i"}]})"),
       Sts(R"({"containers":[{"name":"a","image":"i"}]})"), defaulted, Value::object(), defaulted},
      {"identical re-apply", defaulted, defaulted, defaulted, Value::object(), defaulted},
      {"removed from desired, in last-applied: deleted",
       Sts(R"({"containers":[{"name":"a","image":"i"}],"nodeSelector":{"a":"1"},"hostname":"h"})"),
       Sts(R"({"containers":[{"name":"a","image":"i"}]})"),
       Sts(R"({"containers":[{"name":"a","image":"i","imagePullPolicy":"IfNotPresent"}],
               "nodeSelector":{"a":"1"},"hostname":"h","dnsPolicy":"ClusterFirst"})"),
       PodPatch(R"({"nodeSelector":null,"hostname":null})"),
       Sts(R"({"containers":[{"name":"a","image":"i","imagePullPolicy":"IfNotPresent"}],
               "dnsPolicy":"ClusterFirst"})")},
      {"live change undone", Sts(R"({"containers":[{"name":"a","image":"i1"}]})"),
       Sts(R"({"containers":[{"name":"a","image":"i1"}]})"), Sts(R"({"containers":[{"name":"a","image":"i2"}]})"),
       PodPatch(R"({"containers":[{"name":"a","image":"i1"}],"$setElementOrder/containers":[{"name":"a"}]})"),
       Sts(R"({"containers":[{"name":"a","image":"i1"}]})")},
      {"element dropped from desired; an element others added stays",
       Sts(R"({"containers":[{"name":"a"},{"name":"b"}]})"), Sts(R"({"containers":[{"name":"a"}]})"),
       Sts(R"({"containers":[{"name":"a"},{"name":"b"},{"name":"c"}]})"),
       PodPatch(R"({"containers":[{"name":"b","$patch":"delete"}],"$setElementOrder/containers":[{"name":"a"}]})"),
       Sts(R"({"containers":[{"name":"a"},{"name":"c"}]})")},
      {"deletion and change in one element are joined",
       Sts(R"({"containers":[{"name":"a","image":"i1","args":["x"]}]})"),
       Sts(R"({"containers":[{"name":"a","image":"i2"}]})"),
       Sts(R"({"containers":[{"name":"a","image":"i1","args":["x"],"imagePullPolicy":"Always"}]})"),
       PodPatch(R"({"containers":[{"name":"a","args":null,"image":"i2"}],
                    "$setElementOrder/containers":[{"name":"a"}]})"),
       Sts(R"({"containers":[{"name":"a","image":"i2","imagePullPolicy":"Always"}]})")},
      {"finalizer dropped from desired; one added by others stays",
       J(R"({"metadata":{"finalizers":["mine","old"]}})"), J(R"({"metadata":{"finalizers":["mine"]}})"),
       J(R"({"metadata":{"finalizers":["mine","old","theirs"]}})"),
       J(R"({"metadata":{"$deleteFromPrimitiveList/finalizers":["old"],"$setElementOrder/finalizers":["mine"]}})"),
       J(R"({"metadata":{"finalizers":["mine","theirs"]}})")},
      {"no last-applied: nothing is deleted", Value(), Sts(R"({"hostname":"h"})"),
       Sts(R"({"hostname":"x","subdomain":"s"})"), PodPatch(R"({"hostname":"h"})"),
       Sts(R"({"hostname":"h","subdomain":"s"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The original may be null, as in the last case. The live subdomain "s" is then kept although
    // modified does not have it, because nothing shows that it was applied from here.
    auto patch = CreateThreeWayMergePatch(c.original, c.modified, c.current, StsSchema());
    ASSERT_TRUE(patch) << patch.error();
    EXPECT_TRUE(Same(*patch, c.want)) << "got  " << patch->dump() << "\nwant " << c.want.dump();
    // The patch is applied to current, not to original, since the live object is what a three-way
    // patch is sent to.
    auto applied = StrategicMergePatch(c.current, *patch, StsSchema());
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE(Same(*applied, c.want_applied)) << "got  " << applied->dump() << "\nwant " << c.want_applied.dump();
  }
}

TEST(Schema, BuiltInKindsFromTheTable) {
  // The lookup goes through apiVersion "apps/v1", so this also checks that the group "apps" is
  // split from the version. The core kinds further down have "v1", without a slash, and belong to
  // the group "".
  const Schema& sts = SchemaForObject(J(R"({"apiVersion":"apps/v1","kind":"StatefulSet"})"));
  // An empty merge_key has two meanings, told apart by merge: for finalizers, with merge true, the
  // list is a set of primitives; for tolerations and volumeClaimTemplates, with merge false, it is
  // replaced whole. Those two atomic lists must still be listed in the table, as Lookup may not
  // return null for them.
  struct Want {
    std::string path, merge_key;
    bool merge;
  } wants[] = {
      {"spec.template.spec.containers", "name", true},
      {"spec.template.spec.initContainers", "name", true},
      {"spec.template.spec.initContainers.env", "name", true},
      {"spec.template.spec.containers.ports", "containerPort", true},
      {"spec.template.spec.containers.volumeMounts", "mountPath", true},
      {"spec.template.spec.volumes", "name", true},
      {"spec.template.spec.imagePullSecrets", "name", true},
      {"spec.template.spec.tolerations", "", false},
      {"spec.volumeClaimTemplates", "", false},
      {"metadata.ownerReferences", "uid", true},
      {"metadata.finalizers", "", true},
  };
  for (const auto& w : wants) {
    const FieldMeta* m = sts.Lookup(w.path);
    // The assertion is fatal because the next lines dereference m. It also ends the test before
    // the later unguarded lookup of volumes, which relies on that path having been found here.
    ASSERT_NE(m, nullptr) << w.path;
    EXPECT_EQ(m->merge, w.merge) << w.path;
    EXPECT_EQ(m->merge_key, w.merge_key) << w.path;
  }
  // Volumes need retainKeys besides the merge by name, since a volume may have only one source:
  // switching from configMap to secret has to drop the old one.
  EXPECT_TRUE(sts.Lookup("spec.template.spec.volumes")->retain_keys);
  const Schema& svc = SchemaForObject(J(R"({"apiVersion":"v1","kind":"Service"})"));
  ASSERT_NE(svc.Lookup("spec.ports"), nullptr);
  // The key depends on the place: service ports are matched by "port", container ports by
  // "containerPort". Using one for the other would make the elements look as if they had no key.
  EXPECT_EQ(svc.Lookup("spec.ports")->merge_key, "port");
  // The first element spells out std::pair, which fixes the element type of the list; the plain
  // braces after it are converted to that type.
  for (auto [group, kind] : {std::pair{"", "Secret"}, {"", "ConfigMap"}, {"", "PersistentVolumeClaim"},
                             {"policy", "PodDisruptionBudget"}, {"networking.k8s.io", "Ingress"},
                             {"route.openshift.io", "Route"}}) {
    const Schema& s = SchemaFor(group, kind);
    ASSERT_NE(s.Lookup("metadata.ownerReferences"), nullptr) << kind;
    // A null here shows that the Service's port metadata does not leak into other kinds. Owner
    // references, in contrast, are expected in each of these schemas.
    EXPECT_EQ(s.Lookup("spec.ports"), nullptr) << kind;
  }
}

TEST(Errors, DocumentsMustBeObjects) {
  // Each of the three calls has its non-object in a different argument: an array as modified, a
  // number as current, a string as the patch. The other arguments are valid, so the refusal can
  // only come from that one. The empty schema is enough, as no list is reached.
  EXPECT_FALSE(CreateTwoWayMergePatch(J("{}"), J("[1]"), Schema()));
  EXPECT_FALSE(CreateThreeWayMergePatch(J("{}"), J("{}"), J("3"), Schema()));
  EXPECT_FALSE(StrategicMergePatch(J("{}"), J(R"("x")"), Schema()));
  // Here both documents have the containers list, so its elements have to be matched by name, and
  // the one with only an image cannot be. Creating the patch must fail rather than drop or guess
  // the element.
  auto bad = CreateTwoWayMergePatch(Sts(R"({"containers":[{"name":"a"}]})"), Sts(R"({"containers":[{"image":"a"}]})"),
                                    StsSchema());
  // This must be fatal, because error() may be called only when the result holds no value.
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("merge key name"), std::string::npos) << bad.error();
}

// An element without its merge key is refused only where it would merge into
// a list the original has; for a field the original lacks, the API server
// takes the patch's elements as they are (and its validation speaks for
// them), so a two-way patch that adds such a list applies to its original.
TEST(Apply, ElementsWithoutMergeKeyInAFieldTheOriginalLacks) {
  // The schema is passed explicitly, so it does not matter that the documents below are Secrets.
  // The only part needed is that metadata.ownerReferences merges by uid.
  const Schema& cm = SchemaFor("", "ConfigMap");
  Value original = J(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"}})");
  // The first entry has no uid and the second has one, so a check that looks only at elements with
  // a key, or only at the last one, would not be enough to pass.
  Value modified = J(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s","ownerReferences":)"
                     R"([{"name":"x","kind":"ConfigMap"},{"uid":"u1","name":"y"}]}})");
  // The original has no ownerReferences, so there is nothing to match the entries against and
  // creation has to accept them. Compare the containers case above, where both sides have the list
  // and the same kind of gap is an error.
  auto patch = CreateTwoWayMergePatch(original, modified, cm);
  ASSERT_TRUE(patch) << patch.error();
  auto applied = StrategicMergePatch(original, *patch, cm);
  ASSERT_TRUE(applied) << applied.error();
  // Both entries must come through unchanged and in order, including the one without a uid.
  EXPECT_TRUE(Same(*applied, modified)) << json::Marshal(*applied);
  // Merged into a list the original has, the element still needs its key.
  auto merged = StrategicMergePatch(modified, J(R"({"metadata":{"ownerReferences":[{"name":"z"}]}})"), cm);
  // This time modified is the base and already has the list, so the entry z would have to be
  // matched by uid and is refused. The message is checked for the key's name, so a refusal for
  // another reason does not pass.
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().find("does not contain its merge key uid"), std::string::npos) << merged.error();
}

}  // namespace
}  // namespace ostrel::smp
