#pragma once
// The password-encoder collaborator: where the password-encoder secret of a
// resource is mounted.

#include <optional>

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/transformed.h"
#include "pkg/errors/errors.h"

namespace ostrel::transformers::password_encoder {

namespace tf = ::ostrel::common::transformed;

class PasswordEncoder {
 public:
  virtual ~PasswordEncoder() = default;

  // None without a section.
  virtual errors::Result<std::optional<tf::PasswordEncoderConfig>> ConfigurePasswordEncoder(
      const std::optional<v1beta1::PasswordEncoder>& section) = 0;
};

}  // namespace ostrel::transformers::password_encoder
