// The generated Secret and the stores we write against real peers: the
// openssl command line (x509, req, verify, pkcs12, asn1parse, s_server,
// s_client), keytool, and the JDK's KeyStore and JSSE through
// test/peers/StoreProbe.java. Stores others write (openssl pkcs12 -export,
// keytool) decode.
#include <gtest/gtest.h>

#include <sstream>

#include "pkg/common/pki/pki.h"
#include "pkg/common/pki/testing/fixtures.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/k8s/core/data.h"
#include "pkg/pkcs12/pkcs12.h"
#include "pkg/pki/pki.h"
#include "platform/base64/base64.h"
#include "platform/kube/fake.h"
#include "test/peers/peers.h"

namespace ostrel::pki {
namespace {

namespace t = pki_testing;
namespace cpki = common::pki;
namespace ann = controller_pkg::annotations;

constexpr char kPassword[] = "store-pass";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The command line of test/peers/StoreProbe.java with a 128 MB heap.
std::vector<std::string> StoreProbe(const std::string& cp, std::vector<std::string> args) {
  args.insert(args.begin(), "StoreProbe");
  return peers::ProbeArgv("-Xmx128m", cp, std::move(args));
}

struct CA {
  ossl::PKey key;
  ossl::Certificate cert;
};

// A generated Secret for "kafka" in "ns", issued by `issuer` (its chain and key).
std::map<std::string, std::string> Issue(const std::vector<ossl::Certificate>& chain, const ossl::PKey& key,
                                         const std::string& oldCA = "", const std::string& extraSans = "",
                                         const std::map<std::string, std::string>& stored = {},
                                         const std::map<std::string, std::string>& resourceAnnotations = {}) {
  kube::FakeClient client;
  common::ManagedCertsSettings settings;
  settings.managedCertsEnabledAtOperatorLevel = true;
  settings.managedCertsCaCertBytes = t::CertsPEM(chain);
  settings.managedCertsCaKeyBytes = t::PKCS8PEM(key);
  settings.managedCertsOldCaCertBytes = oldCA;
  settings.managedCertsSans = extraSans;
  if (!stored.empty()) {
    json::Value d = json::Value::object();
    for (const auto& [k, v] : stored) d[k] = base64::Encode(v);
    client.Put({{"apiVersion", "v1"},
                {"kind", "Secret"},
                {"metadata", {{"name", "kafka-generated-jks"}, {"namespace", "ns"}}},
                {"data", d}});
  }
  Resource r{"Kafka", {}};
  r.metadata.name = "kafka";
  r.metadata.namespace_ = "ns";
  r.metadata.annotations = resourceAnnotations;
  Options o;
  o.managedCerts = &settings;
  o.keyStorePassword = kPassword;
  auto created = GetPKIManager(client, client, r, log::Logger(), std::nullopt, o)
                     ->CreateCertificate("kafka-generated-jks", {});
  EXPECT_FALSE(created.err) << created.err.Text();
  return created.secret ? k8s::core::SecretData(*created.secret) : std::map<std::string, std::string>{};
}

class Peers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new CA{t::RSAKey(20), {}};
    root_->cert = t::MakeCert({.subject = "/C=DE/O=Ostrel/OU=Platform/CN=Ostrel Root", .isCA = true, .days = 3650},
                              root_->key, {}, {});
    inter_ = new CA{t::RSAKey(21), {}};
    inter_->cert = t::MakeCert({.subject = "/C=DE/O=Ostrel/CN=Ostrel Intermediate", .isCA = true, .serial = 2},
                               inter_->key, root_->cert, root_->key);
  }
  static void TearDownTestSuite() {
    delete root_;
    delete inter_;
  }
  std::string Write(const std::map<std::string, std::string>& data) {
    for (const auto& [k, v] : data) dir_.Write(k, v);
    return dir_.path();
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  static CA* root_;
  static CA* inter_;
  t::TempDir dir_;
};
CA* Peers::root_ = nullptr;
CA* Peers::inter_ = nullptr;

TEST_F(Peers, OpenSSLAcceptsTheGeneratedCertificate) {
  OSTREL_REQUIRE_PROGRAM(openssl, t::OpenSSLProgram, "openssl");
  Write(Issue({root_->cert}, root_->key, "", "extra.example.com"));
  auto text = t::RunCommand({openssl, "x509", "-in", Path("tls.crt"), "-noout", "-text"});
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_TRUE(Has(text.output, "Public-Key: (2048 bit)")) << text.output;
  EXPECT_TRUE(Has(text.output, "Signature Algorithm: sha256WithRSAEncryption"));
  EXPECT_TRUE(Has(text.output, "DNS:kafka, DNS:kafka.ns, DNS:kafka.ns.svc, DNS:kafka.ns.svc.cluster.local, "
                               "DNS:*.kafka.ns, DNS:*.kafka.ns.svc.cluster.local, DNS:*.ns.svc.cluster.local, "
                               "DNS:extra.example.com"))
      << text.output;
  EXPECT_TRUE(Has(text.output, "Digital Signature, Key Encipherment, Certificate Sign"));
  EXPECT_TRUE(Has(text.output, "TLS Web Server Authentication, TLS Web Client Authentication"));
  EXPECT_TRUE(Has(text.output, "CA:FALSE"));
  EXPECT_TRUE(Has(text.output, "Subject: C = DE, O = Ostrel, OU = Platform, CN = kafka"));
  auto req = t::RunCommand({openssl, "req", "-in", Path("csr.pem"), "-noout", "-verify"});
  EXPECT_EQ(req.status, 0) << req.output;
  EXPECT_TRUE(Has(req.output, "verify OK")) << req.output;
  auto verify = t::RunCommand({openssl, "verify", "-CAfile", Path("ca.crt"), Path("tls.crt")});
  EXPECT_EQ(verify.status, 0) << verify.output;

  // Under an intermediate: "ca.crt" is the intermediate, so -partial_chain.
  t::TempDir other;
  for (const auto& [k, v] : Issue({inter_->cert, root_->cert}, inter_->key)) other.Write(k, v);
  auto partial = t::RunCommand({openssl, "verify", "-partial_chain", "-CAfile", other.path() + "/ca.crt",
                                other.path() + "/tls.crt"});
  EXPECT_EQ(partial.status, 0) << partial.output;
  other.Write("root.crt", t::CertPEM(root_->cert));
  auto full = t::RunCommand({openssl, "verify", "-CAfile", other.path() + "/root.crt", "-untrusted",
                             other.path() + "/tls.crt", other.path() + "/tls.crt"});
  EXPECT_EQ(full.status, 0) << full.output;
}

// Every store we write opens in keytool and openssl with its password and
// fails with another; aliases, kinds, algorithms and MAC iterations as written.
TEST_F(Peers, StoresOpenInKeytoolAndOpenSSL) {
  OSTREL_REQUIRE_PROGRAM(openssl, t::OpenSSLProgram, "openssl");
  OSTREL_REQUIRE_PROGRAM(keytool, t::KeytoolProgram, "keytool");
  auto oldKey = t::RSAKey(22);
  auto oldCA = t::MakeCert({.subject = "/CN=Old CA", .isCA = true, .serial = 3}, oldKey, {}, {});
  auto data = Issue({root_->cert}, root_->key, t::CertPEM(oldCA));
  Write(data);
  // PKCS#12 stores of the conversions and of the entry encoders.
  auto p12 = cpki::PemToP12(data["tls.key"], data["tls.crt"], data["ca.crt"], kPassword);
  ASSERT_TRUE(p12);
  dir_.Write("keystore.p12", p12->P12);
  auto ts12 = cpki::PemToP12TrustStoreOnly(data["ca.crt"] + t::CertPEM(oldCA), kPassword);
  dir_.Write("truststore.p12", *ts12);
  auto key = cpki::DecodePrivateKeyBytes(data["tls.key"]);
  auto chain = cpki::DecodeX509CertificateChainBytes(data["tls.crt"]);
  auto entries = pkcs12::EncodeKeyStoreEntries(ossl::SystemRandom(), {{chain->front(), *key, {root_->cert}, "internal"}},
                                               kPassword);
  dir_.Write("entries.p12", *entries);
  auto subjects = pkcs12::EncodeTrustStore(ossl::SystemRandom(), {root_->cert, oldCA}, kPassword);
  dir_.Write("subjects.p12", *subjects);

  struct Store {
    std::string file, type;
    std::vector<std::string> want;
    bool tryWrongPassword;
  } stores[] = {
      {"keystore.jks", "JKS", {"Alias name: ca", "Alias name: certificate", "Entry type: PrivateKeyEntry",
                               "Entry type: trustedCertEntry", "Certificate chain length: 1"}, true},
      {"truststore.jks", "JKS", {"Alias name: ca\n", "Alias name: ca-previous", "Owner: CN=Old CA"}, false},
      {"keystore.p12", "PKCS12", {"Entry type: PrivateKeyEntry", "Certificate chain length: 2"}, true},
      {"truststore.p12", "PKCS12", {"Alias name: ca0", "Alias name: ca1", "Entry type: trustedCertEntry"}, false},
      {"entries.p12", "PKCS12", {"Alias name: internal", "Certificate chain length: 2"}, false},
      {"subjects.p12", "PKCS12", {"Alias name: cn=ostrel root,ou=platform,o=ostrel,c=de", "Alias name: cn=old ca"}, false},
  };
  for (const auto& s : stores) {
    SCOPED_TRACE(s.file);
    auto list = t::RunCommand({keytool, "-list", "-v", "-storetype", s.type, "-keystore", Path(s.file), "-storepass",
                               kPassword});
    ASSERT_EQ(list.status, 0) << list.output;
    for (const auto& w : s.want) EXPECT_TRUE(Has(list.output, w)) << w << "\n" << list.output;
    if (s.tryWrongPassword) {
      auto wrong = t::RunCommand({keytool, "-list", "-storetype", s.type, "-keystore", Path(s.file), "-storepass",
                                  "wrong-pass"});
      EXPECT_NE(wrong.status, 0) << wrong.output;
    }
  }

  struct Info {
    std::string file;
    std::vector<std::string> want;
  } infos[] = {
      {"keystore.p12", {"MAC: sha1, Iteration 2048", "PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048",
                        "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048", "localKeyID:"}},
      {"truststore.p12", {"MAC: sha1, Iteration 1", "friendlyName: ca0", "friendlyName: ca1",
                          "2.16.840.1.113894.746875.1.1:"}},
      {"entries.p12", {"MAC: sha1, Iteration 1", "friendlyName: internal"}},
      {"subjects.p12", {"MAC: sha1, Iteration 1", "friendlyName: CN=Old CA"}},
  };
  for (const auto& i : infos) {
    SCOPED_TRACE(i.file);
    auto info = t::RunCommand({openssl, "pkcs12", "-info", "-legacy", "-in", Path(i.file), "-passin",
                               std::string("pass:") + kPassword, "-noenc"});
    ASSERT_EQ(info.status, 0) << info.output;
    for (const auto& w : i.want) EXPECT_TRUE(Has(info.output, w)) << w << "\n" << info.output;
    auto wrong = t::RunCommand({openssl, "pkcs12", "-info", "-legacy", "-in", Path(i.file), "-passin",
                                "pass:wrong", "-noenc"});
    EXPECT_NE(wrong.status, 0);
    EXPECT_TRUE(Has(wrong.output, "Mac verify error")) << wrong.output;
  }

  // The outer DER: the MAC's iteration count written only when it is not 1.
  auto lastLine = [&](const std::string& file) {
    auto parsed = t::RunCommand({openssl, "asn1parse", "-inform", "DER", "-in", Path(file)});
    EXPECT_EQ(parsed.status, 0) << parsed.output;
    std::string out = parsed.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.substr(out.rfind('\n') + 1);
  };
  EXPECT_TRUE(Has(lastLine("keystore.p12"), "INTEGER           :0800"));
  EXPECT_TRUE(Has(lastLine("truststore.p12"), "OCTET STRING")) << lastLine("truststore.p12");
}

// What openssl pkcs12 -export and keytool write decodes.
TEST_F(Peers, OthersStoresDecode) {
  OSTREL_REQUIRE_PROGRAM(openssl, t::OpenSSLProgram, "openssl");
  OSTREL_REQUIRE_PROGRAM(keytool, t::KeytoolProgram, "keytool");
  auto key = t::RSAKey(23);
  auto leaf = t::MakeCert({.subject = "/CN=exported", .serial = 9}, key, root_->cert, root_->key);
  dir_.Write("leaf.crt", t::CertPEM(leaf));
  dir_.Write("leaf.key", t::PKCS8PEM(key));
  dir_.Write("ca.crt", t::CertPEM(root_->cert));
  struct Export {
    std::string name;
    std::vector<std::string> flags;
    std::string password, error;
  } exports[] = {
      {"default", {}, "changeit", ""},
      {"legacy", {"-legacy"}, "changeit", ""},
      {"no MAC, empty password", {"-nomac"}, "", ""},
      {"no MAC, a password", {"-nomac"}, "changeit", "pkcs12: no MAC in data"},
  };
  for (const auto& e : exports) {
    SCOPED_TRACE(e.name);
    std::vector<std::string> argv{openssl, "pkcs12", "-export", "-in", Path("leaf.crt"), "-inkey", Path("leaf.key"),
                                  "-certfile", Path("ca.crt"), "-out", Path("x.p12"), "-passout",
                                  "pass:" + e.password};
    argv.insert(argv.end(), e.flags.begin(), e.flags.end());
    auto run = t::RunCommand(argv);
    ASSERT_EQ(run.status, 0) << run.output;
    auto chain = pkcs12::DecodeChain(t::Bytes(dir_.Read("x.p12")), e.password);
    if (!e.error.empty()) {
      ASSERT_FALSE(chain);
      EXPECT_EQ(chain.error().Text(), e.error);
      continue;
    }
    ASSERT_TRUE(chain) << chain.error().Text();
    EXPECT_EQ(chain->certificate.Der(), leaf.Der());
    ASSERT_EQ(chain->caCerts.size(), 1u);
    EXPECT_EQ(chain->caCerts[0].Der(), root_->cert.Der());
    EXPECT_EQ(EVP_PKEY_eq(chain->privateKey.get(), key.get()), 1);
  }

  // Java 17's own key and trust stores.
  auto gen = t::RunCommand({keytool, "-genkeypair", "-alias", "k", "-keyalg", "RSA", "-keysize", "2048", "-dname",
                            "CN=java", "-validity", "2", "-storetype", "PKCS12", "-keystore", Path("java.p12"),
                            "-storepass", "changeit", "-keypass", "changeit"});
  ASSERT_EQ(gen.status, 0) << gen.output;
  auto javaChain = pkcs12::DecodeChain(t::Bytes(dir_.Read("java.p12")), "changeit");
  ASSERT_TRUE(javaChain) << javaChain.error().Text();
  EXPECT_EQ(javaChain->certificate.CommonName(), "java");
  auto imp = t::RunCommand({keytool, "-importcert", "-noprompt", "-alias", "ca", "-file", Path("ca.crt"),
                            "-storetype", "PKCS12", "-keystore", Path("trust.p12"), "-storepass", "changeit"});
  ASSERT_EQ(imp.status, 0) << imp.output;
  auto javaTrust = pkcs12::DecodeTrustStore(t::Bytes(dir_.Read("trust.p12")), "changeit");
  ASSERT_TRUE(javaTrust) << javaTrust.error().Text();
  ASSERT_EQ(javaTrust->size(), 1u);
  EXPECT_EQ((*javaTrust)[0].Der(), root_->cert.Der());
  EXPECT_TRUE(pkcs12::IsErrIncorrectPassword(pkcs12::DecodeTrustStore(t::Bytes(dir_.Read("trust.p12")), "other").error()));
}

std::string Sha256Hex(const std::vector<std::uint8_t>& der) {
  unsigned char d[32];
  EVP_Digest(der.data(), der.size(), d, nullptr, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The JDK's KeyStore reads our stores (non-ASCII passwords included), one
// JVM for the table. Java's PKCS12 key store takes ASCII passwords only (its
// PBE key factory refuses others), so openssl reads the non-ASCII PKCS#12.
TEST_F(Peers, JavaReadsOurStores) {
  OSTREL_REQUIRE_PROGRAM(openssl, t::OpenSSLProgram, "openssl");
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "jdk");
  auto data = Issue({root_->cert}, root_->key);
  Write(data);
  auto key = cpki::DecodePrivateKeyBytes(data["tls.key"]);
  auto leaf = cpki::DecodeX509CertificateChainBytes(data["tls.crt"])->front();
  const std::string umlauts = "p\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac";  // BMP: UTF-16 in JKS, UCS-2 in PKCS#12
  auto jks = cpki::EncodeJKSKeystore(umlauts, data["tls.key"], data["tls.crt"], data["ca.crt"]);
  dir_.Write("umlauts.jks", *jks);
  auto emoji = cpki::EncodeJKSKeystore("\xf0\x9f\x98\x80", data["tls.key"], data["tls.crt"], "");
  dir_.Write("emoji.jks", *emoji);
  auto p12 = pkcs12::Encode(ossl::SystemRandom(), *key, leaf, {root_->cert}, umlauts);
  dir_.Write("umlauts.p12", *p12);
  auto empty = pkcs12::Encode(ossl::SystemRandom(), *key, leaf, {}, "");
  dir_.Write("empty.p12", *empty);
  for (const auto& [file, pw] : {std::pair<std::string, std::string>{"umlauts.p12", umlauts}, {"empty.p12", ""}}) {
    auto info = t::RunCommand({openssl, "pkcs12", "-info", "-legacy", "-in", Path(file), "-passin", "pass:" + pw,
                               "-noenc"});
    EXPECT_EQ(info.status, 0) << file << "\n" << info.output;
    EXPECT_TRUE(Has(info.output, "BEGIN PRIVATE KEY")) << info.output;
  }

  const std::string leafSum = Sha256Hex(leaf.Der()), caSum = Sha256Hex(root_->cert.Der());
  struct Case {
    std::string type, file, password;
    std::vector<std::string> want;
  } cases[] = {
      {"JKS", "keystore.jks", kPassword,
       {"entry ca trustedCertEntry", "entry certificate PrivateKeyEntry", "key certificate RSA",
        "cert certificate 0 " + leafSum + " CN=kafka,OU=Platform,O=Ostrel,C=DE", "cert ca 0 " + caSum}},
      {"JKS", "truststore.jks", kPassword, {"entry ca trustedCertEntry", "cert ca 0 " + caSum}},
      {"JKS", "keystore.jks", "wrong", {"error java.io.IOException: Keystore was tampered with, or password was incorrect"}},
      {"JKS", "umlauts.jks", umlauts, {"key certificate RSA"}},
      {"JKS", "emoji.jks", "\xf0\x9f\x98\x80", {"key certificate RSA"}},
      {"PKCS12", "empty.p12", "", {"PrivateKeyEntry", leafSum}},
  };
  std::string input;
  for (const auto& c : cases) input += "list\t" + c.type + "\t" + Path(c.file) + "\t" + c.password + "\n";
  auto run = t::RunCommand(StoreProbe(cp, {"batch"}), input);
  ASSERT_EQ(run.status, 0) << run.output;
  std::vector<std::string> answers;
  std::stringstream ss(run.output);
  std::string line, cur;
  while (std::getline(ss, line)) {
    if (line == "end") {
      answers.push_back(cur);
      cur.clear();
    } else {
      cur += line + "\n";
    }
  }
  ASSERT_EQ(answers.size(), std::size(cases)) << run.output;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].file + " / " + cases[i].password);
    for (const auto& w : cases[i].want) EXPECT_TRUE(Has(answers[i], w)) << w << "\n" << answers[i];
  }
}

// Real TLS with the generated material: openssl s_server and s_client, a
// JSSE server from "keystore.jks", a JSSE client on "truststore.jks" that in
// the trust-store phase of a CA change accepts the old and the new
// certificate.
TEST_F(Peers, RealTLS) {
  OSTREL_REQUIRE_PROGRAM(openssl, t::OpenSSLProgram, "openssl");
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "jdk");
  auto data = Issue({root_->cert}, root_->key);
  Write(data);

  auto serve = [&](const std::string& dir) {
    auto p = std::make_unique<t::Process>(std::vector<std::string>{openssl, "s_server", "-accept", "127.0.0.1:0",
                                                                   "-cert", dir + "/tls.crt", "-key", dir + "/tls.key"});
    auto line = p->WaitForLine("ACCEPT");
    EXPECT_TRUE(line) << p->output();
    return std::make_pair(std::move(p), line ? line->substr(line->rfind(':') + 1) : std::string());
  };
  auto client = [&](const std::string& port, const std::string& name, const std::string& caFile) {
    return t::RunCommand({openssl, "s_client", "-connect", "127.0.0.1:" + port, "-CAfile", caFile,
                          "-verify_return_error", "-verify_hostname", name, "-servername", name, "-brief"},
                         "Q\n");
  };
  {
    auto [server, port] = serve(dir_.path());
    ASSERT_FALSE(port.empty());
    for (const char* name : {"kafka.ns.svc.cluster.local", "kafka-0.kafka.ns.svc.cluster.local"}) {
      auto c = client(port, name, Path("ca.crt"));
      EXPECT_EQ(c.status, 0) << name << "\n" << c.output;
    }
    auto wrongName = client(port, "kafka.other.svc.cluster.local", Path("ca.crt"));
    EXPECT_NE(wrongName.status, 0) << wrongName.output;
  }

  // The JSSE server from keystore.jks; openssl verifies it.
  t::Process java(StoreProbe(cp, {"server", "JKS", Path("keystore.jks"), kPassword}));
  auto listening = java.WaitForLine("listening");
  ASSERT_TRUE(listening) << java.output();
  auto jssePort = listening->substr(listening->rfind(' ') + 1);
  auto viaJava = client(jssePort, "kafka.ns.svc", Path("ca.crt"));
  EXPECT_EQ(viaJava.status, 0) << viaJava.output;

  // Trust-store phase of a CA change: the old certificate still served, the
  // new CA already trusted.
  auto newKey = t::RSAKey(24);
  auto newCA = t::MakeCert({.subject = "/O=Ostrel/CN=New CA", .isCA = true, .serial = 5}, newKey, {}, {});
  auto phase1 = Issue({newCA}, newKey, t::CertPEM(root_->cert), "", data,
                      {{ann::ManagedCertForceTruststoreRenewalAnnotation, "true"}});
  EXPECT_EQ(phase1["tls.crt"], data["tls.crt"]);
  t::TempDir p1;
  for (const auto& [k, v] : phase1) p1.Write(k, v);
  auto renewed = Issue({newCA}, newKey, t::CertPEM(root_->cert), "", phase1,
                       {{ann::ManagedCertForceRenewalAnnotation, "true"}});
  t::TempDir p2;
  for (const auto& [k, v] : renewed) p2.Write(k, v);
  auto [oldServer, oldPort] = serve(dir_.path());
  auto [newServer, newPort] = serve(p2.path());
  std::string input;
  for (const auto& port : {oldPort, newPort})
    input += "connect\tJKS\t" + p1.path() + "/truststore.jks\t" + kPassword + "\tkafka.ns.svc.cluster.local\t" + port + "\n";
  auto run = t::RunCommand(StoreProbe(cp, {"batch"}), input);
  EXPECT_EQ(run.status, 0) << run.output;
  std::stringstream ss(run.output);
  std::vector<std::string> oks;
  for (std::string line; std::getline(ss, line);)
    if (line.rfind("ok ", 0) == 0) oks.push_back(line);
  EXPECT_EQ(oks.size(), 2u) << run.output;
  // Before the change, the old trust store does not know the new CA.
  auto before = t::RunCommand(StoreProbe(cp, {"batch"}),
                              "connect\tJKS\t" + Path("truststore.jks") + "\t" + kPassword +
                                  "\tkafka.ns.svc.cluster.local\t" + newPort + "\n");
  EXPECT_TRUE(Has(before.output, "error javax.net.ssl.SSLHandshakeException")) << before.output;
}

}  // namespace
}  // namespace ostrel::pki
