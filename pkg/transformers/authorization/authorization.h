#pragma once
// The authorization collaborator: where the Tollan token key pair of a
// resource is mounted. It names the key files; it reads none of them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transformers/authentication/credentials/credentials.h"
#include "pkg/transformers/secrets/secrets.h"
#include "platform/kube/client.h"

namespace ostrel::transformers::authorization {

namespace cred = ::ostrel::transformers::authentication::credentials;

// Secret keys, tried in order.
inline const std::vector<std::string> TollanTokenKeyPemKeys = {"tollan-server-tokenKeyPair.pem",
                                                                "tollanTokenKeyPair.pem"};
inline const std::vector<std::string> TollanPublicKeyPemKeys = {"tollan-server-publicKey.pem", "tollanPublicKey.pem"};
inline constexpr char TollanTokenKeyPassphraseKey[] = "tollanTokenKeyPassphrase.txt";

class Authorization {
 public:
  virtual ~Authorization() = default;

  // The mount paths of the public key, the token key pair and its optional
  // passphrase; server is set for the Tollan service the brokers host, which
  // alone needs the token key pair. A directory is taken as it is.
  virtual errors::Result<cred::TollanKeyPair> TollanKeyPair(bool server,
                                                            const std::optional<v1beta1::TollanTokenKeyPair>& token) = 0;
};

// The collaborator of one owner resource within one reconcile; `client`
// must outlive it.
std::unique_ptr<Authorization> New(const kube::Writer& client, secrets::Resource resource, log::Logger log);
using Factory = std::function<std::unique_ptr<Authorization>(const kube::Writer& client, secrets::Resource resource,
                                                             log::Logger log)>;

}  // namespace ostrel::transformers::authorization
