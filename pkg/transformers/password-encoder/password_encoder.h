#pragma once
// The password-encoder collaborator: where the password-encoder secret of a
// Kafka or Lexicor resource is mounted. The file holds the current secret
// ("password=...") and optionally the previous one ("oldPassword=..."); the
// operator tests its form and never reads the values further.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/transformed.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transformers/secrets/secrets.h"
#include "platform/kube/client.h"

namespace ostrel::transformers::password_encoder {

namespace tf = ::ostrel::common::transformed;

class PasswordEncoder {
 public:
  virtual ~PasswordEncoder() = default;

  // None without a section.
  virtual errors::Result<std::optional<tf::PasswordEncoderConfig>> ConfigurePasswordEncoder(
      const std::optional<v1beta1::PasswordEncoder>& section) = 0;
};

// The collaborator of one owner resource within one reconcile.
std::unique_ptr<PasswordEncoder> NewPasswordEncoder(const kube::Writer& client, secrets::Resource owner,
                                                    log::Logger log);

// The Secret keys of an owner of the given lower-case kind, tried in order:
// "<kind>-server-password-encoder.txt", "password-encoder.txt".
std::vector<std::string> getPasswordEncoderKeys(std::string_view kind);
// One or two non-empty lines: "password=..." then "oldPassword=...". Plain
// errors naming the rule broken.
errors::Status validateCurrentAndOldPassword(std::string_view currentOldPasswordString);

}  // namespace ostrel::transformers::password_encoder
