// The TLS collaborator on the in-memory client: the file groups of a Secret
// on both sides, directories, password Secrets, the global copy of a client
// side, generated certificates and day-2 client material.
#include "pkg/transformers/tls/tls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/common/pki/testing/fixtures.h"
#include "pkg/common/settings.h"
#include "pkg/k8s/core/data.h"
#include "pkg/pkcs12/pkcs12.h"
#include "pkg/transformers/secrets/testing/fixture.h"

namespace ostrel::transformers::tls {
namespace {

namespace st = ::ostrel::transformers::secrets::testing;
namespace t = ::ostrel::pki_testing;
using Data = std::map<std::string, std::string>;

std::string Text(const tf::Bytes& b) { return std::string(b.begin(), b.end()); }
tf::Bytes Bytes(std::string_view s) { return tf::Bytes(s.begin(), s.end()); }

// A CA and a leaf it signed, as PEM.
struct Material {
  std::string ca, chain, key, otherCa;
  // Keys 0, 1 and 2 belong to the CA, the leaf and the other CA. otherCa signs nothing here; it
  // serves to change the trust material without touching the leaf.
  Material() {
    auto caKey = t::RSAKey(0);
    auto caCert = t::MakeCert({.subject = "/CN=test-ca", .isCA = true}, caKey, {}, {});
    auto leafKey = t::RSAKey(1);
    auto leaf = t::MakeCert({.subject = "/CN=kafka.ns", .dnsNames = {"kafka.ns.svc"}, .serial = 2}, leafKey, caCert,
                            caKey);
    ca = t::CertPEM(caCert);
    chain = t::CertPEM(leaf);
    key = t::PKCS8PEM(leafKey);
    otherCa = t::CertPEM(t::MakeCert({.subject = "/CN=other-ca", .isCA = true, .serial = 3}, t::RSAKey(2), {}, {}));
  }
};
// Built once on first use and shared, so every test sees identical PEM bytes and hashes taken from
// separate runs can be compared.
const Material& M() {
  static const Material m;
  return m;
}

// Both references may be given at once; the directory then wins, as
// DirectoryReferencesNameFixedFiles checks.
v1beta1::TLS ServerTLS(const std::string& secret, const std::string& dir = "") {
  v1beta1::TLS s;
  s.secretRef = secret;
  s.directoryPathInContainer = dir;
  return s;
}
// Sets enabled, because a client section without it yields the disabled record whatever else it
// names.
v1beta1::ClientTLSConfig ClientTLS(const std::string& secret, const std::string& dir = "") {
  v1beta1::ClientTLSConfig c;
  c.enabled = true;
  c.secretRef = secret;
  c.directoryPathInContainer = dir;
  return c;
}

class TLSTest : public ::testing::Test {
 protected:
  // The owner is always "kafka" in namespace "ns", which is where expected names such as
  // "kafka-pkcs12" come from. The collaborator refers to the fixture's client and must not outlive
  // it.
  std::unique_ptr<TLS> Make(const std::string& kind = "Kafka", std::map<std::string, std::string> annotations = {}) {
    auto owner = st::Owner(kind, "kafka");
    owner.metadata.annotations = std::move(annotations);
    return New(client, client, logs.logger, owner);
  }
  void Put(const std::string& name, const Data& data) { st::PutSecret(client, name, data); }
  // A missing Secret gives an empty map, so an empty result also serves as the check that nothing
  // was stored.
  Data Stored(const std::string& name) {
    auto s = client.Get(kube::Secrets, "ns", name);
    return s ? k8s::core::SecretData(*s) : Data{};
  }
  // A missing Secret gives an empty version, which is different from that of a stored one.
  std::string Version(const std::string& name) {
    auto s = client.Get(kube::Secrets, "ns", name);
    return s ? (*s)["metadata"].value("resourceVersion", "") : "";
  }
  kube::FakeClient client;
  st::RecordingLogger logs;
};

TEST_F(TLSTest, AbsentOrDisabledSectionsTurnTLSOff) {
  auto tls = Make();
  EXPECT_EQ(*tls->ServerSide("cluster.local", std::nullopt), tf::TLSConfig{});
  // The global TLS is enabled on purpose: an absent or disabled client section must still not fall
  // back to it.
  tf::TLSConfig global;
  global.Enabled = true;
  auto disabled = ClientTLS("s");
  disabled.enabled = false;
  EXPECT_EQ(*tls->ClientSide(std::nullopt, global), tf::TLSConfig{});
  EXPECT_EQ(*tls->ClientSide(disabled, global), tf::TLSConfig{});
  // The three failures are told apart: no reference at all and a relative directory are input
  // errors, while a named Secret that does not exist is a Secret issue.
  st::ExpectError(tls->ServerSide("", ServerTLS("")), errors::KindInputValidationError,
                  "missing reference: either .secretRef or .directoryPathInContainer");
  st::ExpectError(tls->ServerSide("", ServerTLS("", "relative/dir")), errors::KindInputValidationError,
                  "absolute path required");
  st::ExpectError(tls->ServerSide("", ServerTLS("nope")), errors::KindK8sSecretIssue, "secretRef nope not found");
}

// Group 1 and group 3 Secrets become one converted Secret of PKCS#12 stores
// under the same names.
TEST_F(TLSTest, PemAndKubernetesTLSSecretsAreConverted) {
  const auto& m = M();
  Put("pem", {{"fullchain.pem", m.chain}, {"privkey.pem", m.key}, {"cacerts.pem", m.ca}});
  Put("k8s", {{"tls.crt", m.chain}, {"tls.key", m.key}, {"ca.crt", m.ca}});
  for (const std::string secret : {"pem", "k8s"}) {
    SCOPED_TRACE(secret);
    auto r = Make()->ServerSide("cluster.local", ServerTLS(secret));
    ASSERT_TRUE(r) << r.error().Text();
    const std::string password = common::DefaultKeyStorePassword();
    EXPECT_TRUE(r->Enabled && r->CA && r->MappingRequired);
    EXPECT_EQ(r->SecretName, "kafka-pkcs12");
    EXPECT_EQ(r->JksPassword, password);
    EXPECT_EQ(r->JksPasswordPath, "/mnt/sslcerts/jksPassword.txt");
    EXPECT_EQ(r->KeyStorePath, "/mnt/sslcerts/keystore.p12");
    EXPECT_EQ(r->TrustStorePath, "/mnt/sslcerts/truststore.p12");
    EXPECT_EQ(r->MountPath, "/mnt/sslcerts");
    // The record carries the PEM text unchanged, whichever names the source Secret used for it.
    EXPECT_EQ(Text(r->ClientCerts.Cert), m.chain);
    EXPECT_EQ(Text(r->ClientCerts.Key), m.key);
    EXPECT_EQ(Text(r->ClientCerts.CA), m.ca);
    ASSERT_TRUE(r->Secret);
    const json::Value doc = r->Secret->Get();
    EXPECT_EQ(doc["metadata"]["name"], "kafka-pkcs12");
    EXPECT_EQ(doc["metadata"]["namespace"], "ns");
    EXPECT_FALSE(doc["metadata"].contains("labels"));
    EXPECT_FALSE(doc.contains("type"));
    const auto& ann = doc["metadata"]["annotations"];
    // The annotation's key ends with the resource's name and its value is a hash of ten
    // characters. The same hash is repeated in secretHash.json, checked below.
    std::string hash = ann["platform.ostrel.example/secret-revision-hash-for-kafka"];
    EXPECT_EQ(hash.size(), 10u);
    // The name is taken from the subject of the leaf, not from that of the CA.
    EXPECT_EQ(ann["platform.ostrel.example/cert-cn"], "kafka.ns");
    Data data = k8s::core::SecretData(doc);
    // The full key list is compared, so an extra file would fail too. A Kubernetes TLS source
    // comes out under the PEM names: tls.crt becomes fullchain.pem, tls.key privkey.pem and ca.crt
    // cacerts.pem. The map is sorted, so the expected list must be in alphabetical order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : data) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"cacerts.pem", "fullchain.pem", "jksPassword.txt", "keystore.p12",
                                              "privkey.pem", "secretHash.json", "truststore.p12"}));
    EXPECT_EQ(data["fullchain.pem"], m.chain);
    EXPECT_EQ(data["jksPassword.txt"], "jksPassword=" + password);
    EXPECT_EQ(data["secretHash.json"], "{\"secretHash\":\"" + hash + "\",\"secretName\":\"kafka-pkcs12\"}");
    EXPECT_EQ(Text(r->SecretData.at("keystore.p12")), data["keystore.p12"]);
    // Opens the stores with the project's own reader. The key store must hold the leaf and refuse
    // another password, and the trust store must hold just the one CA.
    auto ks = Bytes(data["keystore.p12"]);
    auto chain = pkcs12::DecodeChain(ks, password);
    ASSERT_TRUE(chain) << chain.error().Text();
    EXPECT_EQ(chain->certificate.CommonName(), "kafka.ns");
    EXPECT_FALSE(pkcs12::DecodeChain(ks, "another"));
    auto trusted = pkcs12::DecodeTrustStore(Bytes(data["truststore.p12"]), password);
    ASSERT_TRUE(trusted) << trusted.error().Text();
    ASSERT_EQ(trusted->size(), 1u);
    EXPECT_EQ((*trusted)[0].CommonName(), "test-ca");
    // Nothing was written to the API.
    EXPECT_TRUE(Stored("kafka-pkcs12").empty());
  }
}

// A second run over the same material keeps the stored converted Secret as
// it is; a changed password or CA changes the hash and the stores.
TEST_F(TLSTest, StoredConversionIsReusedWhileTheMaterialStays) {
  const auto& m = M();
  Put("pem", {{"fullchain.pem", m.chain}, {"privkey.pem", m.key}, {"cacerts.pem", m.ca}});
  auto first = Make()->ServerSide("", ServerTLS("pem"));
  ASSERT_TRUE(first) << first.error().Text();
  // Without a stored Secret every run draws new salts; the hash stays.
  auto again = Make()->ServerSide("", ServerTLS("pem"));
  ASSERT_TRUE(again);
  // Reads the content hash from the returned document, which is where the collaborator puts it for
  // the owner "kafka".
  auto hashOf = [](const tf::TLSConfig& c) {
    return c.Secret->Get()["metadata"]["annotations"]["platform.ostrel.example/secret-revision-hash-for-kafka"];
  };
  EXPECT_EQ(hashOf(*first), hashOf(*again));
  EXPECT_EQ(first->SecretData.at("secretHash.json"), again->SecretData.at("secretHash.json"));
  // Different store bytes under one hash show that the hash is not taken over the finished key
  // store, whose random salts would change it on each run.
  EXPECT_NE(first->SecretData.at("keystore.p12"), again->SecretData.at("keystore.p12"));

  client.Put(first->Secret->Get());  // as the applier would
  auto second = Make()->ServerSide("", ServerTLS("pem"));
  ASSERT_TRUE(second);
  // The whole document is equal, including the salted stores. As fresh runs differ in those bytes,
  // this can only come from reusing the stored Secret.
  EXPECT_EQ(second->Secret->Get(), first->Secret->Get());
  EXPECT_EQ(second->SecretData, first->SecretData);

  // The stored conversion was made with the default password. A new password must give a new hash
  // and a store that opens with "changed", so the stored one may not be reused here.
  Put("pw", {{"jksPassword.txt", "jksPassword=changed"}});
  auto withPassword = ServerTLS("pem");
  withPassword.jksPassword = v1beta1::JksPassword{"pw"};
  auto changed = Make()->ServerSide("", withPassword);
  ASSERT_TRUE(changed);
  EXPECT_NE(hashOf(*changed), hashOf(*first));
  EXPECT_TRUE(pkcs12::DecodeChain(changed->SecretData.at("keystore.p12"), "changed"));
  // Two CA certificates joined in one file are both imported, hence the trust store of size 2
  // below.
  Put("pem", {{"fullchain.pem", m.chain}, {"privkey.pem", m.key}, {"cacerts.pem", m.ca + m.otherCa}});
  auto newCA = Make()->ServerSide("", ServerTLS("pem"));
  ASSERT_TRUE(newCA);
  EXPECT_NE(hashOf(*newCA), hashOf(*first));
  EXPECT_EQ(pkcs12::DecodeTrustStore(newCA->SecretData.at("truststore.p12"), common::DefaultKeyStorePassword())->size(),
            2u);
}

TEST_F(TLSTest, GroupSelectionPerSide) {
  const auto& m = M();
  auto tls = Make();
  // Key stores win over PEM files and are used as they are.
  Put("both", {{"keystore.jks", "JKS"}, {"truststore.jks", "TRUST"}, {"fullchain.pem", m.chain},
               {"jksPassword.txt", "jksPassword=own"}});
  auto both = tls->ServerSide("", ServerTLS("both"));
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(both->SecretName, "both");
  // Without a conversion there is no Secret for the caller to apply; the record names the user's
  // own Secret instead.
  EXPECT_FALSE(both->Secret);
  // The password file beside the key stores supplies the password, not the default.
  EXPECT_EQ(both->JksPassword, "own");
  EXPECT_EQ(both->KeyStorePath, "/mnt/sslcerts/keystore.jks");
  EXPECT_EQ(both->TrustStorePath, "/mnt/sslcerts/truststore.jks");
  EXPECT_TRUE(both->CA && both->MappingRequired);
  EXPECT_EQ(Text(both->SecretData.at("keystore.jks")), "JKS");

  // A trust store alone: client side only.
  Put("trust", {{"truststore.bcfks", "BC"}, {"jksPassword.txt", "jksPassword=p"}});
  // A server has to present a key, so a trust store alone is an input error there, while a client
  // may use it just to verify its peer.
  st::ExpectError(tls->ServerSide("", ServerTLS("trust")), errors::KindInputValidationError,
                  "invalid secret object for certs. please check provided data");
  auto trust = tls->ClientSide(ClientTLS("trust"), {});
  ASSERT_TRUE(trust) << trust.error().Text();
  EXPECT_TRUE(trust->CA);
  EXPECT_EQ(trust->KeyStorePath, "");
  // Client material is mounted in a directory named after its Secret, unlike the server's, which
  // sits directly in /mnt/sslcerts.
  EXPECT_EQ(trust->BouncyCastleTrustStorePath, "/mnt/sslcerts/trust/truststore.bcfks");
  // The same Secret with the trust store ignored still loads, but the record no longer claims a
  // CA.
  auto ignored = ClientTLS("trust");
  ignored.ignoreTrustStoreConfig = true;
  EXPECT_FALSE(tls->ClientSide(ignored, {})->CA);

  // The client side takes trust material alone; without a trust store
  // required the CA file is ignored.
  Put("ca", {{"cacerts.pem", m.ca}});
  auto caOnly = ClientTLS("ca");
  caOnly.ignoreTrustStoreConfig = true;
  auto ca = tls->ClientSide(caOnly, {});
  ASSERT_TRUE(ca) << ca.error().Text();
  // The client-side name also contains the source Secret: "kafka" and "ca" give "kafka-ca-pkcs12".
  // Several client sections of one resource can thus each have their own conversion.
  EXPECT_EQ(ca->SecretName, "kafka-ca-pkcs12");
  EXPECT_EQ(ca->MountPath, "/mnt/sslcerts/ca");
  EXPECT_EQ(ca->KeyStorePath, "");
  EXPECT_EQ(ca->TrustStorePath, "");
  EXPECT_FALSE(ca->CA);
  Data data = k8s::core::SecretData(ca->Secret->Get());
  // With the CA ignored no store is written. What remains are the two PEM entries, present but
  // empty, the hash and the password file.
  EXPECT_EQ(data.size(), 4u);
  EXPECT_EQ(data["fullchain.pem"], "");
  EXPECT_EQ(data["privkey.pem"], "");
  EXPECT_TRUE(data.contains("secretHash.json") && data.contains("jksPassword.txt"));
  // The counterpart with the trust store wanted: ca.crt alone is enough for a client and is
  // converted into a trust store.
  Put("k8sca", {{"ca.crt", m.ca}});
  auto k8sca = tls->ClientSide(ClientTLS("k8sca"), {});
  ASSERT_TRUE(k8sca) << k8sca.error().Text();
  EXPECT_EQ(k8sca->TrustStorePath, "/mnt/sslcerts/k8sca/truststore.p12");
  EXPECT_EQ(Text(k8sca->SecretData.at("cacerts.pem")), m.ca);

  // A client that has one half of a pair is told which key is missing, while the server gets the
  // general message. In the last case the halves come from two different groups and do not add up
  // to a pair.
  struct Case {
    Data data;
    bool server;
    std::string text;
  } cases[] = {
      {{{"fullchain.pem", m.chain}}, false, "missing key: privkey.pem"},
      {{{"tls.crt", m.chain}}, false, "missing key: tls.key"},
      {{{"other", "x"}}, false, "invalid secret object for certs. please check keys in the secret"},
      {{{"fullchain.pem", m.chain}, {"tls.key", m.key}}, true,
       "invalid secret object for certs. please check provided data"},
  };
  for (const auto& c : cases) {
    // Each round replaces "bad" as a whole, so no file of an earlier case is left to complete a
    // later one.
    Put("bad", c.data);
    auto r = c.server ? tls->ServerSide("", ServerTLS("bad")) : tls->ClientSide(ClientTLS("bad"), {});
    st::ExpectError(r, errors::KindInputValidationError, c.text);
    // The first operation of the error names the side that was called.
    EXPECT_EQ(errors::GetOps(r.error()).at(0), errors::Op(c.server ? "tls.ServerSide" : "tls.ClientSide"));
  }
  // Material that does not convert.
  Put("broken", {{"fullchain.pem", m.chain}, {"privkey.pem", t::PKCS8PEM(t::RSAKey(2))}});
  auto broken = tls->ServerSide("", ServerTLS("broken"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(errors::GetKind(broken.error()), errors::KindCertificateIssue);
}

// A key-store Secret without a password file receives one, once.
TEST_F(TLSTest, KeyStoreSecretGetsItsPasswordFileOnce) {
  Put("ks", {{"keystore.jks", "JKS"}});
  auto r = Make()->ServerSide("", ServerTLS("ks"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->JksPassword, common::DefaultKeyStorePassword());
  // SecretData is the content from before the password file was added. Callers find the password
  // in JksPassword, and the stored Secret already has the file.
  EXPECT_FALSE(r->SecretData.contains("jksPassword.txt"));  // as loaded
  EXPECT_EQ(Stored("ks")["jksPassword.txt"], "jksPassword=" + common::DefaultKeyStorePassword());
  EXPECT_TRUE(logs.Mentions("jksPassword updated secretName=ks"));
  // Taken after the first run's write; the next run finds the password file and must leave the
  // Secret alone.
  std::string version = Version("ks");
  auto again = Make()->ServerSide("", ServerTLS("ks"));
  ASSERT_TRUE(again);
  EXPECT_EQ(Version("ks"), version);

  // A referenced password goes into the file.
  Put("ks2", {{"keystore.jks", "JKS"}});
  // Only the first "=" separates label and password, and the line end is dropped: the file yields
  // "a=b", which is written back without the "\r\n".
  Put("pw", {{"jksPassword.txt", "jksPassword=a=b\r\n"}});
  auto section = ServerTLS("ks2");
  section.jksPassword = v1beta1::JksPassword{"pw"};
  auto referenced = Make()->ServerSide("", section);
  ASSERT_TRUE(referenced) << referenced.error().Text();
  EXPECT_EQ(referenced->JksPassword, "a=b");
  EXPECT_EQ(Stored("ks2")["jksPassword.txt"], "jksPassword=a=b");

  // The Secret's own file is read with the shared rules.
  Put("own", {{"keystore.jks", "JKS"}, {"jksPassword.txt", "JKSPASSWORD=x"}});
  auto own = Make()->ServerSide("", ServerTLS("own"));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Text(), "invalid jksPassword secret data, use format jksPassword=<password>");
  // A malformed file inside the key-store Secret gives this kind, whereas the same fault in a
  // referenced password Secret gives KindK8sSecretIssue, as PasswordSecrets shows.
  EXPECT_EQ(errors::GetKind(own.error()), errors::KindUnexpected);
}

TEST_F(TLSTest, PasswordSecrets) {
  Put("ks", {{"keystore.jks", "JKS"}, {"jksPassword.txt", "jksPassword=own"}});
  struct Case {
    Data password;
    std::string expected;  // the password, or the error's text
    // KindUnexpected doubles as the mark of a case that succeeds, so a case expecting that very
    // kind as its error cannot be put in this table.
    errors::Kind kind = errors::KindUnexpected;
  } cases[] = {
      {{{"jksPassword.txt", "jksPassword=p=q="}}, "p=q="},
      {{{"jksPassword.txt", "jksPassword="}}, ""},
      {{{"jksPassword.txt", "jksPassword= spaced \n"}}, " spaced "},
      {{{"jksPassword.txt", "jksPassword"}}, "invalid jksPassword secret data, use format jksPassword=<password>",
       errors::KindK8sSecretIssue},
      {{{"jksPassword.txt", "JksPassword=x"}}, "invalid jksPassword secret data, use format jksPassword=<password>",
       errors::KindK8sSecretIssue},
      {{{"jksPassword.txt", "keyPassword=x"}}, "invalid jksPassword secret data, use format jksPassword=<password>",
       errors::KindK8sSecretIssue},
      {{{"other.txt", "jksPassword=x"}}, "missing JksPasswordKey in secret: pw", errors::KindK8sSecretKeyIssue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Put("pw", c.password);
    // A directory reference needs no certificate Secret and no conversion, so the password Secret
    // alone decides the outcome.
    auto section = ServerTLS("", "/opt/tls/");
    section.jksPassword = v1beta1::JksPassword{"pw"};
    auto r = Make()->ServerSide("", section);
    if (c.kind == errors::KindUnexpected) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->JksPassword, c.expected);
    } else {
      st::ExpectError(r, c.kind, c.expected);
    }
  }
}

TEST_F(TLSTest, DirectoryReferencesNameFixedFiles) {
  // The path is normalized before use, from "/opt//tls/./" to "/opt/tls", and all other paths are
  // built on that. The secretRef does not exist and goes unnoticed, since the directory wins.
  auto r = Make()->ServerSide("", ServerTLS("ignored", "/opt//tls/./"));
  ASSERT_TRUE(r) << r.error().Text();
  tf::TLSConfig want;
  want.Enabled = true;
  want.DirectoryPathInContainer = "/opt/tls";
  want.CA = true;
  want.JksPassword = common::DefaultKeyStorePassword();
  want.JksPasswordPath = "/opt/tls/jksPassword.txt";
  // Paths for both store formats are filled in by fixed names; which of the files are really there
  // is not reported.
  want.KeyStorePath = "/opt/tls/keystore.jks";
  want.TrustStorePath = "/opt/tls/truststore.jks";
  want.BouncyCastleKeyStorePath = "/opt/tls/keystore.bcfks";
  want.BouncyCastleTrustStorePath = "/opt/tls/truststore.bcfks";
  want.MountPath = "/opt/tls";
  // Comparing whole records also checks what must stay unset: no Secret name, no Secret to apply
  // and no mapping.
  EXPECT_EQ(*r, want);
  Put("pw", {{"jksPassword.txt", "jksPassword=given"}});
  auto section = ClientTLS("", "/opt/tls");
  section.ignoreTrustStoreConfig = true;
  section.jksPassword = v1beta1::JksPassword{"pw"};
  auto c = Make()->ClientSide(section, {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->JksPassword, "given");
  // With the password taken from "pw" this client record holds the value but gives no path to a
  // password file.
  EXPECT_EQ(c->JksPasswordPath, "");
  EXPECT_EQ(c->TrustStorePath, "");
  EXPECT_FALSE(c->CA);
}

TEST_F(TLSTest, ClientSideWithoutMaterialCopiesTheGlobalTLS) {
  tf::TLSConfig global;
  global.Enabled = true;
  global.CA = true;
  global.SecretName = "kafka-pkcs12";
  global.KeyStorePath = "/mnt/sslcerts/keystore.p12";
  global.TrustStorePath = "/mnt/sslcerts/truststore.p12";
  global.JksPassword = "pw";
  global.MountPath = "/mnt/sslcerts";
  global.Secret = json::Raw(json::Value{{"kind", "Secret"}});
  global.MappingRequired = true;
  global.ClientCerts.Cert = Bytes("chain");
  auto tls = Make();
  auto copy = tls->ClientSide(ClientTLS(""), global);
  ASSERT_TRUE(copy);
  // The copy keeps names, paths, password and certificates. It drops the Secret document and the
  // mapping flag, which stay with the global record alone.
  auto want = global;
  want.IsGlobal = true;
  want.Secret.reset();
  want.MappingRequired = false;
  EXPECT_EQ(*copy, want);
  // Ignoring the trust store removes the CA flag and trust store path from the copy, while the
  // global key store is still used.
  auto noTrust = ClientTLS("");
  noTrust.ignoreTrustStoreConfig = true;
  auto bare = *tls->ClientSide(noTrust, global);
  EXPECT_FALSE(bare.CA);
  EXPECT_EQ(bare.TrustStorePath, "");
  EXPECT_EQ(bare.KeyStorePath, global.KeyStorePath);

  // With no global TLS to copy, a client that needs trust material is an input error. One that
  // ignores the trust store needs nothing from it and gets a record with only Enabled set.
  auto off = tls->ClientSide(ClientTLS(""), {});
  st::ExpectError(off, errors::KindInputValidationError, "missing .spec.tls. in spec");
  EXPECT_EQ(errors::GetOps(off.error()).at(0), errors::Op("tls.ClientSide"));
  tf::TLSConfig on;
  on.Enabled = true;
  EXPECT_EQ(*tls->ClientSide(noTrust, {}), on);
}

TEST_F(TLSTest, AutoGeneratedCertificatesComeFromTheManager) {
  auto caKey = t::RSAKey(0);
  auto caCert = t::MakeCert({.subject = "/CN=ca-pair", .isCA = true, .days = 3650}, caKey, {}, {});
  // The signing pair is picked up from this Secret by its name; nothing in the section refers to
  // it.
  Put("ca-pair-sslcerts", {{"tls.crt", t::CertPEM(caCert)}, {"tls.key", t::PKCS8PEM(caKey)}});
  auto section = ServerTLS("ignored-secret");
  section.autoGeneratedCerts = true;
  auto r = Make()->ServerSide("example.org", section);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Enabled && r->CA && r->AutoGenerated && r->MappingRequired);
  EXPECT_EQ(r->SecretName, "kafka-generated-jks");
  EXPECT_EQ(r->JksPassword, common::DefaultKeyStorePassword());
  EXPECT_EQ(r->JksPasswordPath, "/mnt/sslcerts/jksPassword.txt");
  // Generated certificates come as JKS stores, while converted PEM Secrets use the .p12 names.
  EXPECT_EQ(r->KeyStorePath, "/mnt/sslcerts/keystore.jks");
  EXPECT_EQ(r->TrustStorePath, "/mnt/sslcerts/truststore.jks");
  EXPECT_EQ(r->MountPath, "/mnt/sslcerts");
  ASSERT_TRUE(r->Secret);
  Data data = k8s::core::SecretData(r->Secret->Get());
  // The certificates in the record are the same bytes as those in the Secret to apply, so both
  // sides of the result belong to one generation.
  EXPECT_EQ(Text(r->ClientCerts.Cert), data["tls.crt"]);
  EXPECT_EQ(Text(r->ClientCerts.Key), data["tls.key"]);
  EXPECT_EQ(Text(r->ClientCerts.CA), data["ca.crt"]);
  EXPECT_EQ(r->SecretData.size(), data.size());
  // The cluster domain passed to ServerSide ends up in the generated names: kafka, ns, svc and
  // "example.org" joined by dots.
  EXPECT_NE(r->Secret->Get().dump().find("kafka.ns.svc.example.org"), std::string::npos);
}

// Adds a real directory on disk, since directory material is read from the file system and not
// through the client.
class Day2Test : public TLSTest {
 protected:
  void SetUp() override {
    // Process id and test name make the path unique, so tests running in parallel do not delete
    // each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("tls-day2-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "team-a");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Binary mode keeps the content byte for byte. The stream does not create directories, so only
  // paths below dir_ and "team-a" can be written.
  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(dir_ / rel, std::ios::binary) << content;
  }
  std::filesystem::path dir_;
};

TEST_F(Day2Test, MaterialFromSecretsAndDirectories) {
  auto tls = Make("KafkaTopic");
  v1beta1::CustomTLSCertificate section;
  st::ExpectError(tls->Day2TLSClient(section, false, false), errors::KindUnexpected,
                  "tls client secretRef or directoryPathInContainer must be set in kafka spec");

  // Holds every accepted name at once with distinct values, so the checks below show the
  // preference: cacerts.pem before ca.crt, but tls.crt and tls.key before fullchain.pem and
  // privkey.pem.
  Put("all", {{"cacerts.pem", "CACERTS"}, {"ca.crt", "CACRT"}, {"fullchain.pem", "FULL"}, {"privkey.pem", "PRIV"},
              {"tls.crt", "CRT"}, {"tls.key", "KEY"}});
  section.secretRef = "all";
  auto all = tls->Day2TLSClient(section, false, true);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_TRUE(all->Enabled && all->MTLS && all->CA);
  EXPECT_EQ(all->LoadType, "secret");
  EXPECT_EQ(all->SecretRef, "all");
  EXPECT_EQ(Text(all->ClientCerts.CA), "CACERTS");
  EXPECT_EQ(Text(all->ClientCerts.Cert), "CRT");
  EXPECT_EQ(Text(all->ClientCerts.Key), "KEY");

  Put("chain-only", {{"fullchain.pem", "FULL"}});
  section.secretRef = "chain-only";
  // With skipVerify neither the missing CA nor the missing key is an error. The chain without its
  // key is not handed out either: both halves stay empty.
  auto skip = tls->Day2TLSClient(section, true, true);
  ASSERT_TRUE(skip) << skip.error().Text();
  EXPECT_FALSE(skip->CA);
  EXPECT_TRUE(skip->ClientCerts.Cert.empty() && skip->ClientCerts.Key.empty());
  st::ExpectError(tls->Day2TLSClient(section, false, true), errors::KindInputValidationError,
                  "invalid secret object chain-only for certs. please check keys in the secret");
  Put("ca-only", {{"ca.crt", "CACRT"}});
  section.secretRef = "ca-only";
  // Falls back to ca.crt when cacerts.pem is absent. Without mtls that is all that is needed; the
  // next call asks for the pair too and fails.
  EXPECT_EQ(Text(tls->Day2TLSClient(section, false, false)->ClientCerts.CA), "CACRT");
  st::ExpectError(tls->Day2TLSClient(section, false, true), errors::KindInputValidationError,
                  "invalid secret object ca-only for certs. please check keys in the secret");

  // A directory, extended by the owner's append path, wins over a Secret.
  Write("team-a/ca.crt", "DIRCA");
  Write("team-a/fullchain.pem", "DIRFULL");
  Write("team-a/privkey.pem", "DIRKEY");
  Write("team-a/notes.md", "ignored");
  // secretRef still names "ca-only", which could not satisfy mtls, so the success below must come
  // from the directory.
  section.directoryPathInContainer = dir_.string();
  auto appended = Make("KafkaTopic", {{"platform.ostrel.example/dpic-append-path", "team-a"}});
  auto fromDir = appended->Day2TLSClient(section, false, true);
  ASSERT_TRUE(fromDir) << fromDir.error().Text();
  EXPECT_EQ(fromDir->LoadType, "directoryPathInContainer");
  EXPECT_EQ(fromDir->DirectoryPathInContainer, (dir_ / "team-a").string());
  EXPECT_EQ(Text(fromDir->ClientCerts.CA), "DIRCA");
  EXPECT_EQ(Text(fromDir->ClientCerts.Cert), "DIRFULL");
  // Without the annotation the search stays in dir_ itself, which holds only the subdirectory;
  // files further down are not looked for.
  st::ExpectError(tls->Day2TLSClient(section, false, true), errors::KindInputValidationError,
                  "invalid cert files at path " + dir_.string());
  // The appended path has to stay below the section's directory: ".." steps out at once,
  // "a/../../b" comes to "../b", and "/etc" is absolute.
  for (const std::string bad : {"..", "a/../../b", "/etc"}) {
    auto r = Make("KafkaTopic", {{"platform.ostrel.example/dpic-append-path", bad}})->Day2TLSClient(section, false, true);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(errors::GetKind(r.error()), errors::KindInputValidationError) << r.error().Text();
  }
  // A directory that does not exist has a kind of its own, different from one that lacks the right
  // files.
  section.directoryPathInContainer = (dir_ / "missing").string();
  auto missing = tls->Day2TLSClient(section, false, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::GetKind(missing.error()), errors::KindK8sDPICIssue);
}

TEST_F(Day2Test, KeyPasswordOfTethraLinks) {
  Put("certs", {{"ca.crt", "CA"}, {"tls.crt", "CRT"}, {"tls.key", "KEY"}});
  Put("kp", {{"keyPassword.txt", "keyPassword=secret-key-pw\n"}});
  v1beta1::CustomTLSCertificate section;
  section.secretRef = "certs";
  section.jksPassword = v1beta1::JksPassword{"kp"};
  // The Secret named by jksPassword is read for its keyPassword.txt only when the owner is a
  // Tethra and mtls is on. The next two calls each change one of these conditions and get an empty
  // password without an error.
  EXPECT_EQ(Make("Tethra")->Day2TLSClient(section, false, true)->ClientCerts.KeyPassword, "secret-key-pw");
  EXPECT_EQ(Make("Tethra")->Day2TLSClient(section, false, false)->ClientCerts.KeyPassword, "");
  EXPECT_EQ(Make("KafkaTopic")->Day2TLSClient(section, false, true)->ClientCerts.KeyPassword, "");

  v1beta1::TethraClientTLSConfig link;
  link.secretRef = "certs";
  link.keyPassword = v1beta1::JksPassword{"kp"};
  // The link is not enabled yet, so the record is the empty default although certificates and
  // password are both named.
  EXPECT_EQ(*Make("Tethra")->Day2TLSClient(link, false, true), tf::Day2TLSClient{});
  link.enabled = true;
  EXPECT_EQ(Make("Tethra")->Day2TLSClient(link, false, true)->ClientCerts.KeyPassword, "secret-key-pw");

  Put("kp", {{"other", "x"}});
  auto missing = Make("Tethra")->Day2TLSClient(section, false, true);
  st::ExpectError(missing, errors::KindK8sSecretKeyIssue, "missing keyPassword.txt in secret: kp");
  // Day-2 errors carry the same operation name as those of ClientSide.
  EXPECT_EQ(errors::GetOps(missing.error()).at(0), errors::Op("tls.ClientSide"));
  // The label has to match the file: a "jksPassword=" line in keyPassword.txt is refused even
  // though a password follows it.
  Put("kp", {{"keyPassword.txt", "jksPassword=secret-key-pw"}});
  st::ExpectError(Make("Tethra")->Day2TLSClient(section, false, true), errors::KindK8sSecretIssue,
                  "invalid keyPassword secret data, use format keyPassword=<password>");
  // Takes material that is already loaded, so "C" from the credential is returned and not the
  // "CRT" stored under the same Secret name.
  secrets::Credential credential{"", "secret", "certs", {{"ca.crt", "CA"}, {"tls.crt", "C"}, {"tls.key", "K"}}};
  auto none = Make()->Day2TLSClientWithCredential(credential, false, true);
  ASSERT_TRUE(none);
  EXPECT_EQ(Text(none->ClientCerts.Cert), "C");
}

// Passwords reach records and generated Secrets only.
TEST_F(TLSTest, PasswordsNeverReachLogsOrErrors) {
  // A distinctive value, so that finding it anywhere in a text can only mean the password itself
  // got there.
  const std::string pw = "Unique-TLS-Password-7731";
  const auto& m = M();
  Put("pw", {{"jksPassword.txt", "jksPassword=" + pw}});
  Put("pem", {{"fullchain.pem", m.chain}, {"privkey.pem", m.key}});
  Put("ks", {{"keystore.jks", "JKS"}});
  // The label is misspelled on purpose: parsing fails while the password is in hand, which is when
  // an error text could most easily quote it.
  Put("badks", {{"keystore.jks", "JKS"}, {"jksPassword.txt", "jksPasswrd=" + pw}});
  Put("badpw", {{"jksPassword.txt", "jksPasswrd=" + pw}});
  Put("broken", {{"fullchain.pem", m.chain}, {"privkey.pem", t::PKCS8PEM(t::RSAKey(2))}});
  std::vector<std::string> errorsSeen;
  // Eight combinations of certificate and password Secrets, so that both the successful paths and
  // the failing ones leave logs or errors to search.
  for (const std::string secret : {"pem", "ks", "badks", "broken"}) {
    for (const std::string ref : {"pw", "badpw"}) {
      auto section = ServerTLS(secret);
      section.jksPassword = v1beta1::JksPassword{ref};
      auto r = Make()->ServerSide("", section);
      if (!r) errorsSeen.push_back(r.error().Text());
      // Only the metadata is searched, since the data of a converted Secret does hold the password
      // for the pods to read.
      if (r && r->Secret) { EXPECT_EQ(r->Secret->Get()["metadata"].dump().find(pw), std::string::npos); }
    }
  }
  // Guards the loop below, which would pass without checking anything if no call had failed.
  EXPECT_GE(errorsSeen.size(), 4u);
  for (const auto& e : errorsSeen) EXPECT_EQ(e.find(pw), std::string::npos) << e;
  for (const auto& rec : logs.Records()) EXPECT_EQ(rec.text.find(pw), std::string::npos) << rec.text;
  // Only the user's key-store Secret receives it, in its password file.
  EXPECT_EQ(Stored("ks")["jksPassword.txt"], "jksPassword=" + pw);
}

}  // namespace
}  // namespace ostrel::transformers::tls
