/*
 * Runs the Secret and ConfigMap loaders against a fake Kubernetes client and checks both what a
 * load returns and what it writes back to the loaded object. The fixture tests put objects into
 * the client, build a loader for an owner resource, load by name, then compare the result, the
 * stored metadata and the number of API calls. Hooks on the client step in between a loader's
 * calls to refuse one or to change data midway. Value and error are checked separately, because a
 * failed load may still carry a value. The line-splitting test stands apart and needs no client.
 */
#include "pkg/transformers/secrets/secrets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/v1beta1/types.h"
#include "platform/json/json.h"
#include "platform/kube/fake.h"

namespace ostrel::transformers::secrets {
namespace {

namespace fs = std::filesystem;

// These values come back in the expectations: kind Kafka with the default name gives the finalizer
// suffix kafka-prod, and the uid shows up in the owner reference. Changing a default here breaks
// those assertions.
Resource Owner(const std::string& kind, const std::string& name = "prod") {
  Resource r;
  r.apiVersion = "platform.ostrel.example/v1beta1";
  r.kind = kind;
  r.metadata.name = name;
  r.metadata.namespace_ = "ns";
  r.metadata.uid = "owner-uid";
  return r;
}

// GoogleTest builds a new fixture for each test, so stored objects, hooks and call counts don't
// carry over from one test to the next.
class Loader : public ::testing::Test {
 protected:
  // Data values must be given already base64-encoded: the default YWRtaW4= is what a load returns
  // as admin. The returned document can be edited and put again, as the stale reference test does.
  json::Value PutSecret(const std::string& name, json::Value data = {{"user", "YWRtaW4="}},
                        json::Value labels = json::Value::object(), json::Value annotations = json::Value::object()) {
    return client.Put({{"apiVersion", "v1"},
                       {"kind", "Secret"},
                       {"metadata", {{"name", name}, {"namespace", "ns"}, {"labels", labels}, {"annotations", annotations}}},
                       {"data", data}});
  }
  // The lookup is dereferenced unchecked, so the Secret must have been put first.
  json::Value Stored(const std::string& name) { return *client.Stored(kube::Secrets, "ns", name); }
  kube::FakeClient client;
};

TEST_F(Loader, TypedResourcesAreOwners) {
  v1beta1::KafkaTopic topic;
  topic.apiVersion = "platform.ostrel.example/v1beta1";
  topic.metadata.name = "orders";
  topic.metadata.namespace_ = "ns";
  topic.metadata.uid = "topic-uid";
  // The topic's kind was not set above, so the KafkaTopic expected next has to come from the
  // conversion of the typed record.
  Resource r = topic;
  EXPECT_EQ(r.kind, "KafkaTopic");
  EXPECT_EQ(r.apiVersion, "platform.ostrel.example/v1beta1");
  EXPECT_EQ(r.metadata, topic.metadata);
  // The kind is the record's own, so the day-2 rule applies to it.
  PutSecret("rest");
  CredentialLoader c{client, topic};
  ASSERT_FALSE(c.LoadCredential("", "rest").err);
  EXPECT_FALSE(Stored("rest")["metadata"].contains("ownerReferences"));

  v1beta1::Kafka kafka;
  kafka.apiVersion = "platform.ostrel.example/v1beta1";
  kafka.metadata = topic.metadata;
  // The finalizer is built from the kind and this name, hence the kafka-prod expected below; the
  // uid is still the topic's.
  kafka.metadata.name = "prod";
  ConfigLoader cc{client, kafka};
  client.Put({{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "overlay"}, {"namespace", "ns"}}},
              {"data", {{"k", "v"}}}});
  ASSERT_FALSE(cc.LoadConfigMap("overlay").err);
  EXPECT_EQ((*client.Stored(kube::ConfigMaps, "ns", "overlay"))["metadata"]["finalizers"][0],
            "configmap.finalizers.platform.ostrel.example/kafka-prod");
}

TEST_F(Loader, References) {
  CredentialLoader c{client, Owner("Kafka")};
  // Without any reference there is no value at all, only the error.
  auto none = c.LoadCredential("", "");
  EXPECT_FALSE(none.value);
  EXPECT_EQ(errors::GetKind(none.err), errors::KindInputValidationError);
  EXPECT_EQ(none.err.Text(), "missing reference: either .secretRef or .directoryPathInContainer");

  // A directory wins over a Secret name. No Secret called creds exists in the client, so this load
  // could not succeed by reading it; the name is still recorded in the result.
  auto dir = c.LoadCredential("/mnt/secrets/jaas", "creds");
  ASSERT_FALSE(dir.err);
  EXPECT_EQ(dir.value->LoadType, "directoryPathInContainer");
  EXPECT_EQ(dir.value->DirectoryPathInContainer, "/mnt/secrets/jaas");
  EXPECT_EQ(dir.value->SecretRef, "creds");

  // A relative path gives a value and an error together, so a caller has to test err and not the
  // presence of value.
  auto rel = c.LoadCredential("mnt/secrets", "creds");
  ASSERT_TRUE(rel.value);
  EXPECT_EQ(errors::GetKind(rel.err), errors::KindInputValidationError);
  EXPECT_EQ(rel.err.Text(), "absolute path required");
  EXPECT_EQ(client.Calls("get"), 0);  // no fallback to the Secret

  // The doubled slash collapses, "." drops out, "a/.." cancels itself and the trailing slash goes,
  // which leaves /mnt/secrets/b.
  auto cleaned = c.LoadCredential("/mnt//secrets/./a/../b/", "");
  ASSERT_FALSE(cleaned.err);
  EXPECT_EQ(cleaned.value->DirectoryPathInContainer, "/mnt/secrets/b");
  // The first ".." undoes mnt and reaches the root, the second would go above it. The path is
  // refused rather than cut down to /etc.
  auto climbing = c.LoadCredential("/mnt/../../etc", "");
  EXPECT_EQ(errors::GetKind(climbing.err), errors::KindInputValidationError);
  EXPECT_EQ(climbing.err.Text(), "path \"/mnt/../../etc\" climbs above \"/\" with \"..\"");
}

// Lines end at a newline, a carriage return at the end of a line is dropped, and lines left empty
// are skipped. "\r\n\r" therefore yields nothing, although its last carriage return has no newline
// after it.
TEST(CredentialLines, LineBreaks) {
  using V = std::vector<std::string>;
  EXPECT_EQ(CredentialLines("a\nb"), (V{"a", "b"}));
  EXPECT_EQ(CredentialLines("a\r\nb\r\n"), (V{"a", "b"}));  // CRLF is a line break, never a value character
  EXPECT_EQ(CredentialLines("\n\na\n\r\n\nb\n\n"), (V{"a", "b"}));
  EXPECT_EQ(CredentialLines("a\rb\n  \n"), (V{"a\rb", "  "}));  // an inner CR and a line of blanks stay
  EXPECT_EQ(CredentialLines(""), V{});
  EXPECT_EQ(CredentialLines("\r\n\r"), V{});
}

TEST_F(Loader, SecretFailures) {
  CredentialLoader c{client, Owner("Kafka")};
  auto nf = c.LoadCredential("", "creds");
  // The value is there even though the Secret is missing, with the load type already set.
  ASSERT_TRUE(nf.value);
  EXPECT_EQ(nf.value->LoadType, "secret");
  EXPECT_EQ(errors::GetKind(nf.err), errors::KindK8sSecretIssue);
  EXPECT_EQ(nf.err.Text(), "secretRef creds not found");
  // A data section that exists but holds no keys is reported in the same way as a missing one.
  PutSecret("empty", json::Value::object());
  auto empty = c.LoadCredential("", "empty");
  EXPECT_EQ(errors::GetKind(empty.err), errors::KindInputValidationError);
  EXPECT_EQ(empty.err.Text(), "data section missing in the secretRef [empty]");
  // The hook refuses every call whatever its verb. creds still doesn't exist, so a "not found"
  // here would mean that the 403 had been lost.
  client.SetHook([](std::string_view, const kube::GroupVersionResource&, std::string_view, std::string_view)
                     -> std::optional<kube::ApiError> { return kube::ErrorFromResponse(403, "denied"); });
  auto forbidden = c.LoadCredential("", "creds");
  // A missing Secret is a Secret issue, but other read failures such as this 403 must not be
  // reported as one.
  EXPECT_EQ(errors::GetKind(forbidden.err), errors::KindUnexpected);
  EXPECT_EQ(forbidden.err.Text(), "the server responded with the status code 403: denied");
}

TEST_F(Loader, TiesTheSecretOnceAndKeepsConcurrentData) {
  PutSecret("creds");
  CredentialLoader c{client, Owner("Kafka")};
  auto r = c.LoadCredential("", "creds");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value->Data, (std::map<std::string, std::string>{{"user", "admin"}}));
  auto s = Stored("creds");
  // The finalizer ends in the lower-case kind and the name of the owner. Comparing the whole array
  // also proves that it was added once.
  EXPECT_EQ(s["metadata"]["finalizers"], json::Value::array({"secret.finalizers.platform.ostrel.example/kafka-prod"}));
  EXPECT_EQ(s["metadata"]["ownerReferences"],
            json::Value::parse(R"([{"apiVersion":"platform.ostrel.example/v1beta1","kind":"Kafka","name":"prod","uid":"owner-uid"}])"));
  // The finalizer and the owner reference go out together in a single patch.
  EXPECT_EQ(client.Calls("patch"), 1);
  ASSERT_FALSE(c.LoadCredential("", "creds").err);
  EXPECT_EQ(client.Calls("patch"), 1);  // already tied: nothing written

  // A second resource ties the same Secret while a user changes its data
  // between our read and our write: the change survives.
  PutSecret("shared");
  bool changed = false;
  // Returning nullopt lets the intercepted call go on. The flag limits the edit to the first patch
  // of shared, so a repeated patch would not meet yet another change.
  client.SetHook([&](std::string_view verb, const kube::GroupVersionResource&, std::string_view, std::string_view name)
                     -> std::optional<kube::ApiError> {
    if (verb == "patch" && name == "shared" && !changed) {
      changed = true;
      json::Value cur = *client.Stored(kube::Secrets, "ns", "shared");
      cur["data"]["user"] = "cm9vdA==";
      client.Put(cur);
    }
    return std::nullopt;
  });
  CredentialLoader other{client, Owner("Connect", "conn")};
  auto o = other.LoadCredential("", "shared");
  ASSERT_FALSE(o.err) << o.err.Text();
  auto shared = Stored("shared");
  // Writing back the whole Secret as it was first read would have put YWRtaW4= here again.
  EXPECT_EQ(shared["data"]["user"], "cm9vdA==");
  EXPECT_EQ(shared["metadata"]["finalizers"][0], "secret.finalizers.platform.ostrel.example/connect-conn");
}

// The first reference has the owner's kind and name but an older uid, as when a resource was
// deleted and created again under the same name.
TEST_F(Loader, ReplacesAStaleReferenceToTheSameResource) {
  json::Value sec = PutSecret("creds");
  sec["metadata"]["ownerReferences"] = json::Value::parse(
      R"([{"apiVersion":"platform.ostrel.example/v1beta1","kind":"Kafka","name":"prod","uid":"old-uid"},{"apiVersion":"v1","kind":"ConfigMap","name":"x","uid":"u"}])");
  client.Put(sec);
  CredentialLoader c{client, Owner("Kafka")};
  ASSERT_FALSE(c.LoadCredential("", "creds").err);
  auto refs = Stored("creds")["metadata"]["ownerReferences"];
  // The size stays at two because the stale entry is replaced in its place and not joined by a new
  // one; the ConfigMap's reference keeps its position.
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0]["uid"], "owner-uid");
  EXPECT_EQ(refs[1]["kind"], "ConfigMap");
}

// In each of these cases the data must still be returned while the Secret stays unwritten.
TEST_F(Loader, SecretsThatAreNotTied) {
  struct Case {
    const char* name;
    Resource owner;
    json::Value labels;
    json::Value annotations;
  };
  Resource deleting = Owner("Kafka");
  // A deletion timestamp alone marks the owner as going away; tying a Secret to it then would add
  // a finalizer during its removal.
  deleting.metadata.deletionTimestamp = kube::Time::Now();
  // The operator's labels are written in mixed case, TRUE and Ostrel-Operator, so the match has to
  // ignore case. Both labels are needed, as the check after the loop shows.
  const Case cases[] = {
      {"day-2 kind", Owner("KafkaTopic"), json::Value::object(), json::Value::object()},
      {"managed by the operator", Owner("Kafka"), {{"ostrel-platform", "TRUE"}, {"app.kubernetes.io/managed-by", "Ostrel-Operator"}},
       json::Value::object()},
      {"opted out", Owner("Kafka"), json::Value::object(), {{"platform.ostrel.example/disable-secret-watch", ""}}},
      {"owner being deleted", deleting, json::Value::object(), json::Value::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutSecret("creds", {{"user", "YWRtaW4="}}, c.labels, c.annotations);
    // The client counts patches over the whole test, so the count is taken anew before each load.
    int patches = client.Calls("patch");
    CredentialLoader l{client, c.owner};
    auto r = l.LoadCredential("", "creds");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value->Data.at("user"), "admin");
    EXPECT_EQ(client.Calls("patch"), patches);
    EXPECT_FALSE(Stored("creds")["metadata"].contains("finalizers"));
  }
  // Only one of the two labels: tied.
  PutSecret("creds", {{"user", "YWRtaW4="}}, {{"ostrel-platform", "true"}});
  CredentialLoader l{client, Owner("Kafka")};
  ASSERT_FALSE(l.LoadCredential("", "creds").err);
  EXPECT_TRUE(Stored("creds")["metadata"].contains("finalizers"));
}

TEST_F(Loader, WriteFailureIsAnOperatorIssue) {
  PutSecret("creds");
  // Only the patch is refused, so the Secret is read normally and the load fails at the point of
  // tying it.
  client.SetHook([](std::string_view verb, const kube::GroupVersionResource&, std::string_view, std::string_view)
                     -> std::optional<kube::ApiError> {
    if (verb == "patch") return kube::ErrorFromResponse(403, R"({"kind":"Status","reason":"Forbidden","message":"no patching","code":403})");
    return std::nullopt;
  });
  CredentialLoader c{client, Owner("Kafka")};
  auto r = c.LoadCredential("", "creds");
  ASSERT_TRUE(r.value);
  // A 403 on the write is an operator issue, whereas the same status on the read gives
  // KindUnexpected.
  EXPECT_EQ(errors::GetKind(r.err), errors::KindOperatorIssue);
  // The refusal body is a Status object, so its message alone becomes the text. The plain body in
  // SecretFailures is instead prefixed with the status code.
  EXPECT_EQ(r.err.Text(), "no patching");
}

TEST_F(Loader, DirectoryWithData) {
  std::string tmpl = (fs::temp_directory_path() / "loader-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, which is why it gets the string's writable
  // buffer.
  std::string dir = mkdtemp(tmpl.data());
  // Each stream is a temporary that closes at the end of its statement, so the content is on disk
  // before the loader reads the directory.
  std::ofstream(dir + "/ca.pem") << "PEM";
  std::ofstream(dir + "/basic.txt") << "user: pw";
  std::ofstream(dir + "/values.yaml") << "x";
  CredentialLoader c{client, Owner("Kafka")};
  auto r = c.LoadCredentialWithData(dir, "ignored");
  ASSERT_FALSE(r.err) << r.err.Text();
  // File names become the keys and contents the values; values.yaml is left out while the .pem and
  // .txt files are taken.
  EXPECT_EQ(r.value->Data, (std::map<std::string, std::string>{{"basic.txt", "user: pw"}, {"ca.pem", "PEM"}}));
  EXPECT_EQ(r.value->SecretRef, "ignored");
  EXPECT_EQ(client.Calls("get"), 0);
  auto missing = c.LoadCredentialWithData(dir + "/absent", "");
  EXPECT_FALSE(missing.value);
  EXPECT_EQ(errors::GetKind(missing.err), errors::KindK8sDPICIssue);
  // rfind with position 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(missing.err.Text().rfind("unable to read directoryPathInContainer " + dir + "/absent in Tamber pod", 0), 0u);
  fs::remove_all(dir);
}

TEST_F(Loader, ConfigMaps) {
  // The top-level fields of body are merged into the document, so a test can store a ConfigMap
  // that has binaryData and no data.
  auto put = [&](const std::string& name, json::Value body) {
    json::Value cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}, {"namespace", "ns"}}}};
    for (auto it = body.begin(); it != body.end(); ++it) cm[it.key()] = it.value();
    client.Put(cm);
  };
  ConfigLoader schema{client, Owner("Schema", "orders-value")};
  auto nf = schema.LoadConfigMap("schema-text");
  EXPECT_EQ(errors::GetKind(nf.err), errors::KindK8sConfigMapIssue);
  EXPECT_EQ(nf.err.Text(), "configRef name:[schema-text], namespace:[ns] not found");
  // Binary data does not count as a data section.
  put("binary", {{"binaryData", {{"b", "AA=="}}}});
  auto bin = schema.LoadConfigMap("binary");
  EXPECT_EQ(errors::GetKind(bin.err), errors::KindInputValidationError);
  EXPECT_EQ(bin.err.Text(), "data section missing in the configRef name:[binary], namespace:[ns]");

  put("schema-text", {{"data", {{"schema", "{}"}}}});
  auto s = schema.LoadConfigMap("schema-text");
  ASSERT_FALSE(s.err) << s.err.Text();
  EXPECT_EQ(s.value->ConfigRef, "schema-text");
  EXPECT_EQ(s.value->Data.at("schema"), "{}");
  // Unlike a credential, a loaded ConfigMap reports no load type.
  EXPECT_TRUE(s.value->LoadType.empty());
  auto stored = *client.Stored(kube::ConfigMaps, "ns", "schema-text");
  // For a Schema the finalizer carries the kind alone, without orders-value, while the Kafka below
  // gets kafka-prod.
  EXPECT_EQ(stored["metadata"]["finalizers"], json::Value::array({"configmap.finalizers.platform.ostrel.example/schema"}));

  put("overlay", {{"data", {{"pod-template.yaml", "x"}}}});
  ConfigLoader kafka{client, Owner("Kafka")};
  ASSERT_FALSE(kafka.LoadConfigMap("overlay").err);
  stored = *client.Stored(kube::ConfigMaps, "ns", "overlay");
  EXPECT_EQ(stored["metadata"]["finalizers"], json::Value::array({"configmap.finalizers.platform.ostrel.example/kafka-prod"}));
  EXPECT_EQ(stored["metadata"]["ownerReferences"][0]["kind"], "Kafka");
}

}  // namespace
}  // namespace ostrel::transformers::secrets
