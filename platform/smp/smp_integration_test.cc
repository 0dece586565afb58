// Checks our strategic merge patch against the real API server: a patch we
// compute, sent as application/strategic-merge-patch+json, must leave the
// object exactly as our local application of it does.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/kube/testing/controlplane.h"
#include "platform/base64/base64.h"
#include "platform/json/json.h"
#include "platform/smp/equal.h"
#include "platform/smp/merge_patch.h"
#include "platform/smp/smp.h"

namespace ostrel::smp {
namespace {

// A path that cannot be opened yields an empty string rather than an error, because streaming from
// an unopened buffer adds no characters. Do then treats that credential as not given.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Malformed base64 turns into an empty string, the same value a kubeconfig without that entry
// gives, so Do leaves the matching curl option unset instead of passing broken bytes on.
std::string Base64Decode(const std::string& in) { return base64::Decode(in).value_or(""); }

// The few kubeconfig fields a test needs: the current context's server and
// credentials, inline (*-data) or as file paths.
struct KubeConfig {
  // The ca, cert and key strings hold the decoded contents, not paths, whichever way the
  // kubeconfig gave them. Only server is required; Do leaves out each credential that is empty.
  std::string server, ca, cert, key, token;

  static std::expected<KubeConfig, std::string> Load(const std::string& path) {
    // yaml-cpp reports an unreadable file, broken syntax or a failed conversion by throwing. The
    // try turns that into the error side of the result, so SetUp can print it as an assertion
    // message.
    try {
      YAML::Node root = YAML::LoadFile(path);
      std::string current = root["current-context"].as<std::string>("");
      // The kubeconfig keeps contexts, clusters and users as lists of name/value pairs, so each
      // reference is resolved by a linear scan for the name, and the first match wins. The third
      // argument picks the payload beside the name, for example "cluster" in an entry of
      // "clusters".
      auto named = [&](const char* list, const std::string& name, const char* field) -> YAML::Node {
        for (const auto& e : root[list])
          if (e["name"].as<std::string>("") == name) return e[field];
        return YAML::Node();
      };
      YAML::Node ctx = named("contexts", current, "context");
      if (!ctx) return std::unexpected("no context " + current);
      YAML::Node cluster = named("clusters", ctx["cluster"].as<std::string>(""), "cluster");
      YAML::Node user = named("users", ctx["user"].as<std::string>(""), "user");
      // Inline data is looked at first, so when an entry has both forms the file path is not read.
      // With neither form the result is empty.
      auto material = [](const YAML::Node& n, const char* data, const char* file) -> std::string {
        if (n && n[data]) return Base64Decode(n[data].as<std::string>());
        if (n && n[file]) return ReadFile(n[file].as<std::string>());
        return {};
      };
      KubeConfig c;
      c.server = cluster["server"].as<std::string>("");
      c.ca = material(cluster, "certificate-authority-data", "certificate-authority");
      c.cert = material(user, "client-certificate-data", "client-certificate");
      c.key = material(user, "client-key-data", "client-key");
      if (user && user["token"]) c.token = user["token"].as<std::string>();
      // Do builds each URL by putting the path straight behind server, so an empty server has to
      // be refused here, before any request is made.
      if (c.server.empty()) return std::unexpected(std::string("no server in the kubeconfig"));
      return c;
    } catch (const std::exception& e) {
      return std::unexpected(std::string("kubeconfig: ") + e.what());
    }
  }
};

// Status keeps curl's 0 when no HTTP response code was received, and body stays null when the
// reply does not parse as JSON.
struct Response {
  long status = 0;
  Value body;
};

// Test-only REST calls to the API server over libcurl.
class Kube {
 public:
  explicit Kube(KubeConfig c) : c_(std::move(c)) {}

  // Only transport failures take the error side. An HTTP error such as 404 or 422 comes back as an
  // ordinary Response, so callers must check status themselves. The content type matters for
  // PATCH: it tells the server which patch format to apply. A null body sends none.
  std::expected<Response, std::string> Do(const std::string& method, const std::string& path,
                                          const Value* body = nullptr,
                                          const std::string& content_type = "application/json") const {
    CURL* h = curl_easy_init();
    if (h == nullptr) return std::unexpected(std::string("curl_easy_init failed"));
    // The strings text and out live until the function returns, because curl keeps bare pointers
    // to them throughout the transfer.
    std::string url = c_.server + path, text = body ? json::Marshal(*body) : std::string(), out;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
    headers = curl_slist_append(headers, "Accept: application/json");
    if (!c_.token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + c_.token).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // An empty proxy string turns proxies off even when the environment names one, so requests go
    // directly to the test's API server.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    if (body) {
      // CURLOPT_POSTFIELDS does not copy the data, hence the named text variable instead of a
      // temporary. The option alone would make the request a POST; CURLOPT_CUSTOMREQUEST supplies
      // the real verb, such as PATCH.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
    }
    // The const_cast is needed because curl_blob holds a non-const void pointer. CURL_BLOB_COPY
    // makes curl take its own copy, so c_ is not modified and this method can stay const.
    curl_blob ca{const_cast<char*>(c_.ca.data()), c_.ca.size(), CURL_BLOB_COPY};
    curl_blob cert{const_cast<char*>(c_.cert.data()), c_.cert.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(c_.key.data()), c_.key.size(), CURL_BLOB_COPY};
    if (!c_.ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    if (!c_.cert.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
    if (!c_.key.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    // The unary plus converts the lambda to a plain function pointer, which the variadic
    // curl_easy_setopt requires. The callback can run several times for one reply, so it appends,
    // and it returns the full byte count because any other number aborts the transfer.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    CURLcode rc = curl_easy_perform(h);
    Response r;
    // The status has to be read before curl_easy_cleanup destroys the handle. The header list,
    // which curl does not copy, can be freed only once the transfer is over.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    // This check comes after the cleanup so that the failure path frees the handle and the headers
    // too. The message is a static string and does not depend on the handle.
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    auto parsed = json::Parse(out);
    if (parsed) r.body = std::move(*parsed);
    return r;
  }

 private:
  KubeConfig c_;
};

// What the server changes on every write and we do not compute.
Value Comparable(Value v) {
  // The guard matters because operator[] on an object without metadata would insert a null member,
  // and erasing a key from null throws. The argument is a copy, so the caller's document keeps
  // these fields.
  if (v.contains("metadata")) {
    for (const char* k : {"resourceVersion", "generation", "managedFields"}) v["metadata"].erase(k);
  }
  v.erase("status");
  return v;
}

// Create fills created_ and PatchAndCompare sends to its last entry, so the object under
// comparison must be the one created most recently. TearDown walks the same list to remove what
// the test left behind.
class ServerPatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kube::testing::ControlPlaneAvailable()) return;
    const char* path = std::getenv("KUBECONFIG");
    auto c = KubeConfig::Load(path);
    // A fatal failure in SetUp keeps the test body from running. TearDown still runs, but created_
    // is empty then, so its loop does not touch the unset kube_.
    ASSERT_TRUE(c) << c.error();
    kube_.emplace(*c);
    // The process id and the last five digits of a clock count make name clashes between runs
    // unlikely. With pid 4242 and a count ending in 90123, "smp" becomes "smp-4242-90123".
    suffix_ = std::to_string(getpid()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
  }

  void TearDown() override {
    for (const auto& path : created_) {
      // Finalizers go first: with any left, DELETE would only mark the object for deletion and it
      // would stay. The null removes the key under JSON merge patch rules. Both results are
      // ignored, so one failed cleanup does not stop the rest.
      Value clear = json::Parse(R"({"metadata":{"finalizers":null}})").value();
      (void)kube_->Do("PATCH", path, &clear, "application/merge-patch+json");
      (void)kube_->Do("DELETE", path);
    }
  }

  // Creates desired0 and returns the live object.
  Value Create(const std::string& collection, Value desired) {
    std::string name = desired["metadata"]["name"].get<std::string>() + "-" + suffix_;
    desired["metadata"]["name"] = name;
    auto r = kube_->Do("POST", collection, &desired);
    EXPECT_TRUE(r) << r.error();
    // A null Value tells the caller that no reply arrived; callers test for it before they go on.
    if (!r) return Value();
    EXPECT_EQ(r->status, 201) << r->body.dump();
    created_.push_back(collection + "/" + name);
    return r->body;
  }

  // Sends patch to the object and checks the server's result against our
  // local application of it to live; returns the server's result.
  Value PatchAndCompare(const Value& live, const Value& patch, const Schema& schema) {
    // The local result is computed from live, so live must still be what the server stores. If
    // another write got in between, the two results could differ although both patches were
    // applied correctly.
    auto local = StrategicMergePatch(live, patch, schema);
    EXPECT_TRUE(local) << local.error();
    auto r = kube_->Do("PATCH", created_.back(), &patch, "application/strategic-merge-patch+json");
    EXPECT_TRUE(r) << r.error();
    if (!r || !local) return Value();
    EXPECT_EQ(r->status, 200) << "patch " << patch.dump() << "\n" << r->body.dump();
    EXPECT_TRUE(Same(Comparable(*local), Comparable(r->body)))
        << "patch  " << patch.dump() << "\nlocal  " << Comparable(*local).dump()
        << "\nserver " << Comparable(r->body).dump();
    return r->body;
  }

  // desired0 is applied, then desired1 through a three-way patch against the
  // live object; a second apply of desired1 must then be empty. Finally the
  // two-way patch back to desired0.
  void Check(const std::string& collection, Value desired0, Value desired1) {
    Value live = Create(collection, desired0);
    if (live.is_null()) return;
    // Create added a suffix to the name on the server. Both desired documents must carry that
    // name, or the patch would try to rename the object.
    desired0["metadata"]["name"] = live["metadata"]["name"];
    desired1["metadata"]["name"] = live["metadata"]["name"];
    const Schema& schema = SchemaForObject(desired0);
    // Here desired0 plays the last-applied document: what it has and desired1 lacks is deleted,
    // while values that only the server filled into live stay.
    auto three = CreateThreeWayMergePatch(desired0, desired1, live, schema);
    ASSERT_TRUE(three) << three.error();
    EXPECT_FALSE(three->empty());
    live = PatchAndCompare(live, *three, schema);
    // With desired1 as both original and modified there is nothing to delete, and live now holds
    // the patched object. A non-empty patch would mean that a server default is mistaken for a
    // difference, so that repeated applies would not settle.
    auto again = CreateThreeWayMergePatch(desired1, desired1, live, schema);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->dump(), "{}");
    // This patch is computed without looking at live, yet it is applied to live, so it must also
    // work on an object that carries server-filled fields.
    auto two = CreateTwoWayMergePatch(desired1, desired0, schema);
    ASSERT_TRUE(two) << two.error();
    PatchAndCompare(live, *two, schema);
  }

  std::optional<Kube> kube_;
  std::string suffix_;
  std::vector<std::string> created_;
};

// Containers spell out every field the server defaults, so that an element
// we add is not completed by the server behind our back.
constexpr const char* kStatefulSet0 = R"({
  "apiVersion":"apps/v1","kind":"StatefulSet",
  "metadata":{"name":"smp","labels":{"app":"smp","gone":"x"}},
  "spec":{"serviceName":"smp","replicas":1,
    "selector":{"matchLabels":{"app":"smp"}},
    "template":{"metadata":{"labels":{"app":"smp"}},"spec":{
      "containers":[
        {"name":"main","image":"example.invalid/main:1","imagePullPolicy":"IfNotPresent",
         "terminationMessagePath":"/dev/termination-log","terminationMessagePolicy":"File","resources":{},
         "env":[{"name":"A","value":"1"},{"name":"B","value":"2"}],
         "ports":[{"containerPort":9092,"protocol":"TCP","name":"kafka"}],
         "volumeMounts":[{"mountPath":"/data","name":"data"}]},
        {"name":"side","image":"example.invalid/side:1","imagePullPolicy":"IfNotPresent",
         "terminationMessagePath":"/dev/termination-log","terminationMessagePolicy":"File","resources":{}}],
      "volumes":[{"name":"data","configMap":{"name":"cm","defaultMode":420}}],
      "tolerations":[{"key":"k1","operator":"Exists"},{"key":"k2","operator":"Exists"}],
      "nodeSelector":{"zone":"a","old":"y"}}}}})";

// Against kStatefulSet0 this drops the label "gone" and the container "side", moves main to image
// 2, swaps env B for C and puts C first, and adds port 9093. The volume changes its source from
// configMap to secret, which needs retainKeys. The tolerations list shrinks and is replaced whole,
// and nodeSelector changes one key and loses another.
constexpr const char* kStatefulSet1 = R"({
  "apiVersion":"apps/v1","kind":"StatefulSet",
  "metadata":{"name":"smp","labels":{"app":"smp"}},
  "spec":{"serviceName":"smp","replicas":1,
    "selector":{"matchLabels":{"app":"smp"}},
    "template":{"metadata":{"labels":{"app":"smp"}},"spec":{
      "containers":[
        {"name":"main","image":"example.invalid/main:2","imagePullPolicy":"IfNotPresent",
         "terminationMessagePath":"/dev/termination-log","terminationMessagePolicy":"File","resources":{},
         "env":[{"name":"C","value":"3"},{"name":"A","value":"1"}],
         "ports":[{"containerPort":9092,"protocol":"TCP","name":"kafka"},
                  {"containerPort":9093,"protocol":"TCP","name":"ctl"}],
         "volumeMounts":[{"mountPath":"/data","name":"data"}]}],
      "volumes":[{"name":"data","secret":{"secretName":"s","defaultMode":420}}],
      "tolerations":[{"key":"k2","operator":"Exists"}],
      "nodeSelector":{"zone":"b"}}}}})";

TEST_F(ServerPatch, StatefulSetPodTemplate) {
  Check("/apis/apps/v1/namespaces/default/statefulsets", json::Parse(kStatefulSet0).value(),
        json::Parse(kStatefulSet1).value());
}

// Ports are matched by port number: 443 is deleted, 9000 is added in front, and 80 stays while its
// targetPort goes from 8080 to 9090. Fields the server assigns, such as the cluster IP, are in
// neither document and have to survive.
TEST_F(ServerPatch, ServicePortsByPort) {
  Check("/api/v1/namespaces/default/services", json::Parse(R"({
    "apiVersion":"v1","kind":"Service","metadata":{"name":"smp"},
    "spec":{"selector":{"app":"smp"},"ports":[
      {"name":"a","port":80,"targetPort":8080,"protocol":"TCP"},
      {"name":"b","port":443,"targetPort":8443,"protocol":"TCP"}]}})").value(),
        json::Parse(R"({
    "apiVersion":"v1","kind":"Service","metadata":{"name":"smp"},
    "spec":{"selector":{"app":"smp"},"ports":[
      {"name":"c","port":9000,"targetPort":9000,"protocol":"TCP"},
      {"name":"a","port":80,"targetPort":9090,"protocol":"TCP"}]}})").value());
}

TEST_F(ServerPatch, ConfigMapFinalizersAndOwners) {
  // The owners exist: the control plane's garbage collector deletes an
  // object whose owner does not, and an object being deleted takes no new
  // finalizer.
  const std::string collection = "/api/v1/namespaces/default/configmaps";
  // The uid is assigned by the server, so the reference is built from the created object and not
  // from the request. The result is a list of one entry, ready to be used as ownerReferences.
  auto owner = [&](const char* name) {
    Value o = Create(collection, Value{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}});
    return Value::array({{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", o["metadata"]["name"]},
                          {"uid", o["metadata"]["uid"]}}});
  };
  Value o1 = owner("o1"), o2 = owner("o2");
  // If Create returned null, operator[] on it yields null members instead of throwing, so a failed
  // creation shows up here as a null uid.
  if (o1[0]["uid"].is_null() || o2[0]["uid"].is_null()) return;
  Value first = json::Parse(R"({
    "apiVersion":"v1","kind":"ConfigMap",
    "metadata":{"name":"smp","finalizers":["example.com/a","example.com/b"]},
    "data":{"k":"v","gone":"x"}})").value();
  // The owner goes from o1 to o2, whose uids differ, so the patch deletes one element by key and
  // adds another. The finalizers change as a set: a goes, b stays, c comes.
  first["metadata"]["ownerReferences"] = o1;
  Value second = json::Parse(R"({
    "apiVersion":"v1","kind":"ConfigMap",
    "metadata":{"name":"smp","finalizers":["example.com/b","example.com/c"]},
    "data":{"k":"v2"}})").value();
  second["metadata"]["ownerReferences"] = o2;
  Check(collection, first, second);
}

// Hand-written patches (directives, orders), sent as dry runs to one live
// object; each result must match our local application.
TEST_F(ServerPatch, DirectivesAndListOrderMatchTheServer) {
  auto container = [](const char* name) {
    Value c = json::Parse(R"({"image":"example.invalid/x:1","imagePullPolicy":"IfNotPresent",
      "terminationMessagePath":"/dev/termination-log","terminationMessagePolicy":"File","resources":{}})").value();
    c["name"] = name;
    return c;
  };
  Value sts = json::Parse(kStatefulSet0).value();
  sts["metadata"]["name"] = "order";
  // The reference points into sts. ordered_json keeps members in a vector, so adding a key to an
  // enclosing object while pod is in use could leave the reference dangling.
  Value& pod = sts["spec"]["template"]["spec"];
  pod["containers"] = Value::array();
  for (const char* n : {"a", "b", "c", "d"}) pod["containers"].push_back(container(n));
  Value live = Create("/apis/apps/v1/namespaces/default/statefulsets", sts);
  if (live.is_null()) return;
  const Schema& schema = SchemaForObject(live);
  // Each text is a patch of the pod spec alone, and each starts from containers a, b, c, d. The
  // first should give a, c, d, b; the second b, c, e, a, d; the third e, a, b, c, d; the one with
  // "$patch":"replace" leaves only z.
  const char* patches[] = {
      R"({"$setElementOrder/containers":[{"name":"d"},{"name":"b"}]})",
      R"({"$setElementOrder/containers":[{"name":"c"},{"name":"e"},{"name":"a"}],"containers":[{"name":"e"}]})",
      R"({"containers":[{"name":"e"}]})",
      R"({"containers":[{"name":"c","image":"example.invalid/x:2"},{"name":"a","$patch":"delete"}]})",
      R"({"containers":[{"name":"z"},{"$patch":"replace"}]})",
      R"({"nodeSelector":{"fresh":"1","$patch":"replace"},"tolerations":[{"key":"k9","operator":"Exists"}]})",
      R"({"volumes":[{"name":"data","emptyDir":{},"$retainKeys":["name","emptyDir"]}]})",
      R"({"containers":[{"name":"b","env":[{"name":"X","value":"1"}],"$setElementOrder/env":[{"name":"X"}]}]})",
  };
  for (const char* text : patches) {
    SCOPED_TRACE(text);
    Value patch = Value::object();
    patch["spec"]["template"]["spec"] = json::Parse(text).value();
    // A new container comes with the fields the server would default.
    Value& list = patch["spec"]["template"]["spec"];
    if (list.contains("containers")) {
      for (auto& c : list["containers"]) {
        // Only an element consisting of a lone name, such as e or z, is filled up. The lone
        // {"$patch":"replace"} has no name and must remain a bare directive, and c with its image
        // has two keys, so the live fields are kept.
        if (c.size() == 1 && c.contains("name")) c = container(c["name"].get<std::string>().c_str());
      }
    }
    auto local = StrategicMergePatch(live, patch, schema);
    ASSERT_TRUE(local) << local.error();
    // With dryRun=All the server computes the full result but stores nothing, so live stays valid
    // as the starting point of the next patch.
    auto r = kube_->Do("PATCH", created_.back() + "?dryRun=All", &patch, "application/strategic-merge-patch+json");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->status, 200) << r->body.dump();
    EXPECT_TRUE(Same(Comparable(*local), Comparable(r->body)))
        << "local  " << Comparable(*local)["spec"]["template"]["spec"].dump()
        << "\nserver " << Comparable(r->body)["spec"]["template"]["spec"].dump();
  }
}

// JSON merge patch, as sent for custom resources, on a kind every server has.
TEST_F(ServerPatch, JSONMergePatchMatchesTheServer) {
  Value desired0 = json::Parse(R"({"apiVersion":"v1","kind":"ConfigMap",
    "metadata":{"name":"jmp","labels":{"a":"1","b":"2"}},"data":{"k":"v","gone":"x"}})").value();
  Value live = Create("/api/v1/namespaces/default/configmaps", desired0);
  if (live.is_null()) return;
  desired0["metadata"]["name"] = live["metadata"]["name"];
  // The copy is taken after the name was corrected, so both documents name the live object and the
  // patch leaves the name alone.
  Value desired1 = desired0;
  desired1["metadata"]["labels"].erase("b");
  desired1["data"] = json::Parse(R"({"k":"v2","new":"n"})").value();
  // No schema is passed, as JSON merge patch has no list strategies. The label b and the data key
  // "gone" are in desired0 but not in desired1, so they are to be deleted.
  auto patch = CreateThreeWayJSONMergePatch(desired0, desired1, live);
  ASSERT_TRUE(patch) << patch.error();
  Value local = JSONMergePatch(live, *patch);
  auto r = kube_->Do("PATCH", created_.back(), &*patch, "application/merge-patch+json");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->status, 200) << r->body.dump();
  EXPECT_TRUE(Same(Comparable(local), Comparable(r->body)))
      << "local  " << Comparable(local).dump() << "\nserver " << Comparable(r->body).dump();
  // The second computation uses the server's reply as the current object, so it also shows that
  // fields added by the server cause no further patch.
  auto again = CreateThreeWayJSONMergePatch(desired1, desired1, r->body);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dump(), "{}");
}

}  // namespace
}  // namespace ostrel::smp
