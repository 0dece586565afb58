#pragma once
// The authorization collaborator: where the Tollan token key pair of a
// resource is mounted.

#include <functional>
#include <memory>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transformers/secrets/secrets.h"
#include "platform/kube/client.h"
#include "pkg/transformers/authentication/credentials/credentials.h"

namespace ostrel::transformers::authorization {

namespace cred = ::ostrel::transformers::authentication::credentials;

class Authorization {
 public:
  virtual ~Authorization() = default;

  // The mount paths of the public key, the token key pair and its optional
  // passphrase; server is set for the Tollan service the brokers host.
  virtual errors::Result<cred::TollanKeyPair> TollanKeyPair(bool server, const v1beta1::TollanTokenKeyPair& section) = 0;
};

// The standard collaborator bound to a resource; `client` must outlive it.
std::unique_ptr<Authorization> New(const kube::Writer& client, secrets::Resource resource, log::Logger log);
using Factory = std::function<std::unique_ptr<Authorization>(const kube::Writer& client, secrets::Resource resource,
                                                             log::Logger log)>;

}  // namespace ostrel::transformers::authorization
