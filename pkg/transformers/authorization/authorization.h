#pragma once
// The authorization collaborator: where the Tollan token key pair of a
// resource is mounted.

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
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

}  // namespace ostrel::transformers::authorization
