#include "pkg/transformers/authorization/authorization.h"

#include "pkg/common/names.h"
#include "pkg/transformers/authentication/credential_files.h"

namespace ostrel::transformers::authorization {
namespace {

using authentication::FirstPresentKey;

class authorizer final : public Authorization {
 public:
  authorizer(const kube::Writer& client, secrets::Resource owner, log::Logger log)
      : client_(client), owner_(std::move(owner)), log_(std::move(log)) {}

  errors::Result<cred::TollanKeyPair> TollanKeyPair(bool server,
                                                    const std::optional<v1beta1::TollanTokenKeyPair>& token) override {
    if (!token) return errors::Fail("missing tokeyKeyPair struct");
    auto loaded =
        secrets::CredentialLoader{client_, owner_}.LoadCredential(token->directoryPathInContainer, token->secretRef);
    if (loaded.err) return std::unexpected(loaded.err);
    const secrets::Credential& c = *loaded.value;
    cred::TollanKeyPair out;
    if (c.LoadType == secrets::LoadTypeDirectoryPathInContainer) {
      const std::string& dir = c.DirectoryPathInContainer;
      out.MountPath = dir;
      out.TollanPublicKeyFileAbsolutePath = dir + "/tollanPublicKey.pem";
      out.TollanTokenKeyPairFileAbsolutePath = dir + "/tollanTokenKeyPair.pem";
      if (token->encryptedTokenKey) {
        out.EncryptedTokenKey = true;
        out.TollanTokenKeyPassphrasePath = dir + "/" + TollanTokenKeyPassphraseKey;
      }
      return out;
    }
    out.SecretRefName = c.SecretRef;
    out.MountPath = std::string(common::kInternalSecretsMountPath) + "/" + c.SecretRef;
    auto missing = [&](const std::string& what) {
      return std::unexpected(errors::E(errors::KindK8sSecretKeyIssue, what));
    };
    if (server) {
      const std::string* key = FirstPresentKey(TollanTokenKeyPemKeys, c.Data);
      if (key == nullptr)
        return std::unexpected(secrets::MissingOneOf(TollanTokenKeyPemKeys, c.SecretRef, "tollan token keypair"));
      out.TollanTokenKeyPairFileAbsolutePath = out.MountPath + "/" + *key;
      if (token->encryptedTokenKey) {
        out.EncryptedTokenKey = true;
        if (!c.Data.contains(TollanTokenKeyPassphraseKey))
          return missing(std::string(TollanTokenKeyPassphraseKey) + " missing in secretRef [" + c.SecretRef +
                         "] for tollan encrypted key");
        out.TollanTokenKeyPassphrasePath = out.MountPath + "/" + TollanTokenKeyPassphraseKey;
      }
    }
    const std::string* key = FirstPresentKey(TollanPublicKeyPemKeys, c.Data);
    // The message has always read "for for"; it is kept as it stands.
    if (key == nullptr)
      return std::unexpected(secrets::MissingOneOf(TollanPublicKeyPemKeys, c.SecretRef, "for tollan public key"));
    out.TollanPublicKeyFileAbsolutePath = out.MountPath + "/" + *key;
    return out;
  }

 private:
  const kube::Writer& client_;
  secrets::Resource owner_;
  log::Logger log_;
};

}  // namespace

std::unique_ptr<Authorization> New(const kube::Writer& client, secrets::Resource owner, log::Logger log) {
  return std::make_unique<authorizer>(client, std::move(owner), std::move(log));
}

}  // namespace ostrel::transformers::authorization
