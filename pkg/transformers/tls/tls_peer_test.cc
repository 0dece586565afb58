// The TLS collaborator's material against real peers: the converted stores
// of PEM and Kubernetes TLS Secrets in keytool, `openssl pkcs12 -legacy` and
// a JSSE handshake (test/peers/StoreProbe.java); day-2 client material from a
// Secret and from a directory through pkg/http against `openssl s_server
// -Verify 1`.
#include <gtest/gtest.h>

#include <sstream>

#include "pkg/common/pki/testing/fixtures.h"
#include "pkg/common/settings.h"
#include "pkg/http/http.h"
#include "pkg/k8s/core/data.h"
#include "pkg/transformers/secrets/testing/fixture.h"
#include "pkg/transformers/tls/tls.h"
#include "test/peers/peers.h"

namespace ostrel::transformers::tls {
namespace {

namespace st = ::ostrel::transformers::secrets::testing;
namespace t = ::ostrel::pki_testing;
using Data = std::map<std::string, std::string>;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The command line of test/peers/StoreProbe.java with a 128 MB heap.
std::vector<std::string> StoreProbe(const std::string& cp, std::vector<std::string> args) {
  // The probe's class name has to come before the mode: {"server", ...} becomes {"StoreProbe",
  // "server", ...}.
  args.insert(args.begin(), "StoreProbe");
  return peers::ProbeArgv("-Xmx128m", cp, std::move(args));
}

// The order of the members matters: they are initialized as declared, and both leaf certificates
// are signed with caKey and ca, which must exist by then.
struct PKI {
  ossl::PKey caKey = t::RSAKey(0), serverKey = t::RSAKey(1), clientKey = t::RSAKey(2);
  ossl::Certificate ca = t::MakeCert({.subject = "/CN=peer-ca", .isCA = true}, caKey, {}, {});
  // Both names are used: the day-2 HTTP client connects to "localhost", while the JSSE client is
  // given "kafka.ns.svc".
  ossl::Certificate server = t::MakeCert(
      {.subject = "/CN=localhost", .dnsNames = {"localhost", "kafka.ns.svc"}, .serial = 2}, serverKey, ca, caKey);
  ossl::Certificate client = t::MakeCert({.subject = "/CN=day2-client", .serial = 3}, clientKey, ca, caKey);
};

class TLSPeers : public ::testing::Test {
 protected:
  // The one fake client serves as cached client and direct reader alike. The resource is always
  // called "kafka"; only its kind varies.
  std::unique_ptr<TLS> Make(const std::string& kind = "Kafka") {
    return New(client_, client_, logs_.logger, st::Owner(kind, "kafka"));
  }
  kube::FakeClient client_;
  st::RecordingLogger logs_;
  PKI pki_;
  t::TempDir dir_;
};

TEST_F(TLSPeers, ConvertedStoresOpenInKeytoolOpensslAndJSSE) {
  OSTREL_REQUIRE_PROGRAM(openssl, t::OpenSSLProgram, "openssl");
  OSTREL_REQUIRE_PROGRAM(keytool, t::KeytoolProgram, "keytool");
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "jdk");
  const std::string chain = t::CertPEM(pki_.server), key = t::PKCS8PEM(pki_.serverKey), ca = t::CertPEM(pki_.ca);
  // "=" and a quote; a trailing line break in the file is no part of it.
  const std::string password = "pass=w\"rd";
  st::PutSecret(client_, "pw", {{"jksPassword.txt", "jksPassword=" + password + "\n"}});
  st::PutSecret(client_, "pem", {{"fullchain.pem", chain}, {"privkey.pem", key}, {"cacerts.pem", ca}});
  st::PutSecret(client_, "k8s", {{"tls.crt", chain}, {"tls.key", key}, {"ca.crt", ca}});

  for (const std::string secret : {"pem", "k8s"}) {
    SCOPED_TRACE(secret);
    v1beta1::TLS section;
    section.secretRef = secret;
    section.jksPassword = v1beta1::JksPassword{"pw"};
    // The converted Secret is returned but not stored, so the second round makes its own stores
    // although both rounds use the same resource name.
    auto r = Make()->ServerSide("cluster.local", section);
    ASSERT_TRUE(r) << r.error().Text();
    Data data = k8s::core::SecretData(r->Secret->Get());
    std::string ks = dir_.Write(secret + "-keystore.p12", data["keystore.p12"]);
    std::string ts = dir_.Write(secret + "-truststore.p12", data["truststore.p12"]);
    // The password file the pods read holds the password the stores open with.
    ASSERT_EQ(data["jksPassword.txt"], "jksPassword=" + password);

    auto list = [&](const std::string& file, const std::string& pw) {
      // Lists one store with the given password. Arguments go as a vector, so the quote in the
      // password needs no escaping.
      return t::RunCommand({keytool, "-list", "-v", "-storetype", "PKCS12", "-keystore", file, "-storepass", pw});
    };
    auto keys = list(ks, password);
    EXPECT_EQ(keys.status, 0) << keys.output;
    EXPECT_TRUE(Has(keys.output, "PrivateKeyEntry")) << keys.output;
    EXPECT_TRUE(Has(keys.output, "CN=localhost")) << keys.output;
    auto trusted = list(ts, password);
    EXPECT_EQ(trusted.status, 0) << trusted.output;
    // The only CA of the source gets the alias "ca0".
    EXPECT_TRUE(Has(trusted.output, "Alias name: ca0")) << trusted.output;
    EXPECT_TRUE(Has(trusted.output, "trustedCertEntry")) << trusted.output;
    // A wrong password has to fail, otherwise the successful listings above would say nothing
    // about the password.
    EXPECT_NE(list(ks, "another").status, 0);

    auto info = [&](const std::string& file, const std::string& pw) {
      // -legacy makes OpenSSL 3 load the older PKCS#12 algorithms as well. -noenc prints the key
      // in the clear, which is why the output can be searched for "BEGIN PRIVATE KEY".
      return t::RunCommand({openssl, "pkcs12", "-info", "-legacy", "-noenc", "-in", file, "-passin", "pass:" + pw});
    };
    auto opened = info(ks, password);
    EXPECT_EQ(opened.status, 0) << opened.output;
    EXPECT_TRUE(Has(opened.output, "BEGIN PRIVATE KEY")) << opened.output;
    EXPECT_EQ(info(ts, password).status, 0);
    EXPECT_NE(info(ks, "another").status, 0);

    // A JSSE server on the key store, a JSSE client on the trust store.
    t::Process server(StoreProbe(cp, {"server", "PKCS12", ks, password}));
    // The client may only start once the server listens. The port is the text after the last space
    // of that line, so "listening 40123" would give "40123".
    auto listening = server.WaitForLine("listening");
    ASSERT_TRUE(listening) << server.output();
    std::string port = listening->substr(listening->rfind(' ') + 1);
    // The batch mode takes its command as one tab-separated line: verb, store type, trust store,
    // password, host name and port. The expected answer names the server certificate's subject,
    // not the host name asked for.
    auto connect = t::RunCommand(StoreProbe(cp, {"batch"}),
                                 "connect\tPKCS12\t" + ts + "\t" + password + "\tkafka.ns.svc\t" + port + "\n");
    EXPECT_TRUE(Has(connect.output, "ok CN=localhost")) << connect.output;
  }
}

// Day-2 material lets the HTTP client finish a mutual-TLS handshake with a
// server that requires a client certificate, and not without one.
TEST_F(TLSPeers, Day2MaterialCompletesMutualTLS) {
  OSTREL_REQUIRE_PROGRAM(openssl, t::OpenSSLProgram, "openssl");
  std::string serverCert = dir_.Write("server.pem", t::CertPEM(pki_.server));
  std::string serverKey = dir_.Write("server.key", t::PKCS8PEM(pki_.serverKey));
  std::string caFile = dir_.Write("ca.pem", t::CertPEM(pki_.ca));
  // Port 0 lets the system pick a free port. -Verify demands a client certificate,
  // -verify_return_error turns a failed check into a failed handshake, and -www answers requests
  // with a status page, so a complete handshake ends in a 200.
  t::Process server({openssl, "s_server", "-accept", "127.0.0.1:0", "-cert", serverCert, "-key", serverKey, "-CAfile",
                     caFile, "-Verify", "1", "-verify_return_error", "-www"});
  auto accept = server.WaitForLine("ACCEPT");
  ASSERT_TRUE(accept) << server.output();
  std::string url = "https://localhost:" + accept->substr(accept->rfind(':') + 1) + "/";

  // The Secret uses the Kubernetes TLS names and the directory below the PEM names, so the loop
  // covers both sets of names as well as both sources.
  st::PutSecret(client_, "client-certs", {{"ca.crt", t::CertPEM(pki_.ca)},
                                          {"tls.crt", t::CertPEM(pki_.client)},
                                          {"tls.key", t::PKCS8PEM(pki_.clientKey)}});
  t::TempDir material;
  material.Write("cacerts.pem", t::CertPEM(pki_.ca));
  material.Write("fullchain.pem", t::CertPEM(pki_.client));
  material.Write("privkey.pem", t::PKCS8PEM(pki_.clientKey));

  v1beta1::CustomTLSCertificate fromSecret;
  fromSecret.secretRef = "client-certs";
  v1beta1::CustomTLSCertificate fromDirectory;
  fromDirectory.directoryPathInContainer = material.path();
  for (const auto& section : {fromSecret, fromDirectory}) {
    SCOPED_TRACE(section.secretRef + section.directoryPathInContainer);
    // One whole request, with mtls deciding both whether the client pair is loaded and whether the
    // transport presents it. skipVerify stays false, so the CA from the material must really
    // verify the server.
    auto get = [&](bool mtls) -> errors::Result<http::Response> {
      auto d2 = Make("KafkaTopic")->Day2TLSClient(section, false, mtls);
      if (!d2) return std::unexpected(d2.error());
      auto transport = http::NewTLSClientTransport(d2->ClientCerts, mtls, std::chrono::seconds(10), false);
      if (!transport) return std::unexpected(transport.error());
      http::Client c(*transport, std::chrono::seconds(10), false);
      http::Request req;
      req.URL = url;
      return c.Do(req);
    };
    auto with = get(true);
    ASSERT_TRUE(with) << with.error().Text() << "\n" << server.output();
    EXPECT_EQ(with->StatusCode, 200) << with->Body;
    EXPECT_TRUE(Has(with->Body, "day2-client") || Has(with->Body, "Ciphers")) << with->Body;
    // Under TLS 1.3 a client can finish its own part of the handshake before the server rejects
    // the missing certificate. The failure may then appear only when the response is read, so the
    // whole request is judged.
    auto without = get(false);
    EXPECT_FALSE(without) << "the server took a client without a certificate";
  }
}

}  // namespace
}  // namespace ostrel::transformers::tls
