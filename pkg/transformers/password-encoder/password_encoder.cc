/*
 * Works out where a Kafka or Lexicor password-encoder file will be found in the container, and
 * tests its form when it comes from a Secret. The credential loader first settles whether the
 * section names a directory or a Secret. A directory leads straight to a path; a Secret goes on
 * through key selection and validation before its mount path is built.
 */
#include "pkg/transformers/password-encoder/password_encoder.h"

#include "pkg/common/names.h"
#include "pkg/common/text.h"
#include "pkg/transformers/authentication/credential_files.h"

namespace ostrel::transformers::password_encoder {
namespace {

// Serves as the file name in a directory, as the fallback Secret key and as the tail of the
// kind-specific key.
constexpr char kFile[] = "password-encoder.txt";

// Holds the client by reference, so the client must outlive it.
class passwordEncoder final : public PasswordEncoder {
 public:
  passwordEncoder(const kube::Writer& client, secrets::Resource owner, log::Logger log)
      : client_(client), owner_(std::move(owner)), log_(std::move(log)) {}

  errors::Result<std::optional<tf::PasswordEncoderConfig>> ConfigurePasswordEncoder(
      const std::optional<v1beta1::PasswordEncoder>& section) override {
    if (!section) return std::nullopt;
    auto loaded = secrets::CredentialLoader{client_, owner_}.LoadCredential(section->directoryPathInContainer,
                                                                            section->secretRef);
    if (loaded.err) return std::unexpected(loaded.err);
    const secrets::Credential& c = *loaded.value;
    tf::PasswordEncoderConfig out;
    // The operator has no content to test here, so the form goes unchecked and the Secret name in
    // the result stays empty.
    if (c.LoadType == secrets::LoadTypeDirectoryPathInContainer) {
      out.PasswordEncoderMountPath = c.DirectoryPathInContainer;
      out.PasswordFileAbsolutePath = out.PasswordEncoderMountPath + "/" + kFile;
      return out;
    }
    // Keys are lower-case while kinds are not: "Kafka" looks for
    // "kafka-server-password-encoder.txt".
    auto keys = getPasswordEncoderKeys(common::ToLower(owner_.kind));
    const std::string* key = authentication::FirstPresentKey(keys, c.Data);
    if (key == nullptr) return std::unexpected(secrets::MissingOneOf(keys, c.SecretRef, "passwordEncoder"));
    // Tests the chosen key alone; a malformed value under the other key does no harm.
    if (auto valid = validateCurrentAndOldPassword(c.Data.at(*key)); !valid) return std::unexpected(valid.error());
    out.PasswordEncoderSecretRefName = section->secretRef;
    out.PasswordEncoderMountPath = std::string(common::kInternalSecretsMountPath) + "/" + c.SecretRef;
    out.PasswordFileAbsolutePath = out.PasswordEncoderMountPath + "/" + *key;
    return out;
  }

 private:
  const kube::Writer& client_;
  secrets::Resource owner_;
  log::Logger log_;
};

}  // namespace

std::vector<std::string> getPasswordEncoderKeys(std::string_view kind) {
  return {std::string(kind) + "-server-" + kFile, kFile};
}

// Patterns are built once, on the first call. Blank lines do not count, but a line of spaces does:
// "password=a\noldPassword=b\n   " has three lines and is refused. Order matters, as the first
// line is held against the current password and the second against the old one.
errors::Status validateCurrentAndOldPassword(std::string_view currentOldPasswordString) {
  static const authentication::LinePattern current(R"(password=.+[\r\n]*$)");
  static const authentication::LinePattern old(R"(oldPassword=.+[\r\n]*$)");
  auto lines = secrets::CredentialLines(currentOldPasswordString);
  if (lines.empty() || lines.size() > 2) return errors::Fail("password and oldpassword not formatted correctly");
  if (!current.FoundIn(lines[0]))
    return errors::Fail("password is not formatted correctly against the regex 'password=.+[\\r\\n]*$'");
  if (lines.size() == 2 && !old.FoundIn(lines[1]))
    return errors::Fail("oldPassword is not formatted correctly against the regex 'oldPassword=.+[\\r\\n]*$'");
  return {};
}

std::unique_ptr<PasswordEncoder> NewPasswordEncoder(const kube::Writer& client, secrets::Resource owner,
                                                    log::Logger log) {
  return std::make_unique<passwordEncoder>(client, std::move(owner), std::move(log));
}

}  // namespace ostrel::transformers::password_encoder
