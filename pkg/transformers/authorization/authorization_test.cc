#include "pkg/transformers/authorization/authorization.h"

#include <gtest/gtest.h>

#include "pkg/transformers/secrets/testing/fixture.h"

namespace ostrel::transformers::authorization {
namespace {

namespace st = ::ostrel::transformers::secrets::testing;

v1beta1::TollanTokenKeyPair Token(const std::string& secret, const std::string& dir, bool encrypted) {
  v1beta1::TollanTokenKeyPair t;
  t.secretRef = secret;
  t.directoryPathInContainer = dir;
  t.encryptedTokenKey = encrypted;
  return t;
}

TEST(TollanKeyPair, SecretKeysAndPaths) {
  kube::FakeClient client;
  auto a = New(client, st::Owner("Kafka"), {});
  st::PutSecret(client, "tok", {{"tollan-server-publicKey.pem", "p"}, {"tollanPublicKey.pem", "p"},
                                {"tollanTokenKeyPair.pem", "k"}, {"tollanTokenKeyPassphrase.txt", "x"}});
  auto server = a->TollanKeyPair(true, Token("tok", "", true));
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_EQ(server->SecretRefName, "tok");
  EXPECT_EQ(server->MountPath, "/mnt/secrets/tok");
  EXPECT_EQ(server->TollanPublicKeyFileAbsolutePath, "/mnt/secrets/tok/tollan-server-publicKey.pem");
  EXPECT_EQ(server->TollanTokenKeyPairFileAbsolutePath, "/mnt/secrets/tok/tollanTokenKeyPair.pem");
  EXPECT_EQ(server->TollanTokenKeyPassphrasePath, "/mnt/secrets/tok/tollanTokenKeyPassphrase.txt");
  EXPECT_TRUE(server->EncryptedTokenKey);

  // A client names the public key only, whatever the section says.
  st::PutSecret(client, "pub", {{"tollanPublicKey.pem", "p"}});
  auto client_ = a->TollanKeyPair(false, Token("pub", "", true));
  ASSERT_TRUE(client_) << client_.error().Text();
  EXPECT_EQ(client_->TollanPublicKeyFileAbsolutePath, "/mnt/secrets/pub/tollanPublicKey.pem");
  EXPECT_EQ(client_->TollanTokenKeyPairFileAbsolutePath, "");
  EXPECT_EQ(client_->TollanTokenKeyPassphrasePath, "");
  EXPECT_FALSE(client_->EncryptedTokenKey);

  struct Case {
    std::map<std::string, std::string> data;
    bool server, encrypted;
    const char* error;
  };
  const Case cases[] = {
      {{{"x", "y"}}, true, false,
       "required one of [tollan-server-tokenKeyPair.pem tollanTokenKeyPair.pem] missing in secretRef [s] for tollan "
       "token keypair"},
      {{{"tollanTokenKeyPair.pem", "k"}, {"tollanPublicKey.pem", "p"}}, true, true,
       "tollanTokenKeyPassphrase.txt missing in secretRef [s] for tollan encrypted key"},
      {{{"tollanTokenKeyPair.pem", "k"}}, true, false,
       "required one of [tollan-server-publicKey.pem tollanPublicKey.pem] missing in secretRef [s] for for tollan "
       "public key"},
      {{{"x", "y"}}, false, false,
       "required one of [tollan-server-publicKey.pem tollanPublicKey.pem] missing in secretRef [s] for for tollan "
       "public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    st::PutSecret(client, "s", c.data);
    auto r = a->TollanKeyPair(c.server, Token("s", "", c.encrypted));
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::GetKind(r.error()), errors::KindK8sSecretKeyIssue);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(TollanKeyPair, DirectoriesAndReferences) {
  kube::FakeClient client;
  auto a = New(client, st::Owner("Connect"), {});
  for (bool server : {true, false}) {
    auto d = a->TollanKeyPair(server, Token("ignored", "/mnt/tollan", true));
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->SecretRefName, "");
    EXPECT_EQ(d->MountPath, "/mnt/tollan");
    EXPECT_EQ(d->TollanPublicKeyFileAbsolutePath, "/mnt/tollan/tollanPublicKey.pem");
    EXPECT_EQ(d->TollanTokenKeyPairFileAbsolutePath, "/mnt/tollan/tollanTokenKeyPair.pem");
    EXPECT_EQ(d->TollanTokenKeyPassphrasePath, "/mnt/tollan/tollanTokenKeyPassphrase.txt");
    EXPECT_TRUE(d->EncryptedTokenKey);
  }
  EXPECT_EQ(a->TollanKeyPair(false, Token("", "/mnt/t", false))->TollanTokenKeyPassphrasePath, "");
  EXPECT_EQ(client.Calls("get"), 0);
  auto none = a->TollanKeyPair(true, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(errors::GetKind(none.error()), errors::KindUnexpected);
  EXPECT_EQ(none.error().Text(), "missing tokeyKeyPair struct");
  EXPECT_EQ(a->TollanKeyPair(true, Token("absent", "", false)).error().Text(), "secretRef absent not found");
  EXPECT_EQ(a->TollanKeyPair(true, Token("", "", false)).error().Text(),
            "missing reference: either .secretRef or .directoryPathInContainer");
}

}  // namespace
}  // namespace ostrel::transformers::authorization
