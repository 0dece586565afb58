// HTTP basic and bearer credentials.
#include "pkg/common/names.h"
#include "pkg/common/text.h"
#include "pkg/transformers/authentication/credential_files.h"
#include "pkg/transformers/authentication/loaders.h"
#include "pkg/transformers/authentication/text.h"

namespace ostrel::transformers::authentication {

std::string SecretMountPath(std::string_view secretName) {
  return std::string(common::kInternalSecretsMountPath) + "/" + std::string(secretName);
}

secrets::Loaded<secrets::Credential> Loader::Load(const std::string& directory, const std::string& secret) const {
  return secrets::CredentialLoader{client, owner}.LoadCredential(directory, secret);
}

errors::Result<secrets::Credential> Loader::LoadOrFail(const std::string& directory,
                                                       const std::string& secret) const {
  auto loaded = Load(directory, secret);
  if (loaded.err) return std::unexpected(loaded.err);
  return std::move(*loaded.value);
}

std::string Loader::OwnerKind() const { return common::ToLower(owner.kind); }

errors::ErrorValue MissingSection(std::string_view path) {
  return errors::E(errors::KindInputValidationError, "missing authentication." + std::string(path) + " struct");
}

errors::Result<std::string> RequireOneOf(const std::vector<std::string>& keys, const secrets::Credential& c,
                                         std::string_view authType) {
  const std::string* key = FirstPresentKey(keys, c.Data);
  if (key == nullptr)
    return std::unexpected(secrets::MissingOneOf(keys, c.SecretRef, "auth type [" + std::string(authType) + "]"));
  return *key;
}

errors::ErrorValue BadSecretFile(std::string_view key, std::string_view secretRef, const errors::ErrorValue& why) {
  return errors::E(errors::KindInputValidationError,
                   std::string(key) + " in secretRef " + std::string(secretRef) + ": " + why.Text());
}

namespace {

constexpr std::string_view kBasicFile = "basic.txt";

errors::ErrorValue validateBasicAuthSyntax(std::string_view line) {
  static const LinePattern format(R"((?m)^[^\s]+:(\s+)[^\s]+$)");
  if (!format.FoundIn(common::TrimSpace(line)))
    return errors::New("incorrect format, correct format -> username: password,<role1>,<role2>");
  return {};
}

errors::Result<cred::BasicCredential> retrieveRestServerFirstUserAndPassword(std::string_view line) {
  auto colon = line.find(':');
  std::string_view user = line.substr(0, colon);
  std::string_view rest = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  cred::BasicCredential c;
  c.Username = removeDoubleQuotes(TrimBlanks(user));
  if (c.Username.empty()) return errors::Fail("empty username not supported");
  c.Password = removeDoubleQuotes(TrimBlanks(rest.substr(0, rest.find(','))));
  if (c.Password.empty()) return errors::Fail("empty password not supported");
  return c;
}

}  // namespace

errors::Result<cred::BasicAuthentication> Loader::Basic(bool server,
                                                        const std::optional<v1beta1::BasicAuthentication>& auth) const {
  cred::BasicAuthentication out;
  if (!auth) return std::unexpected(MissingSection("basic"));
  auto loaded = LoadOrFail(auth->directoryPathInContainer, auth->secretRef);
  if (!loaded) return std::unexpected(loaded.error());
  const secrets::Credential& c = *loaded;
  out.Roles = SortedJoin(auth->roles);
  out.RestrictedRoles = SortedJoin(auth->restrictedRoles);
  if (c.LoadType == secrets::LoadTypeDirectoryPathInContainer) {
    MountDirectory(out, c, kBasicFile);
  } else {
    auto file = c.Data.find(std::string(kBasicFile));
    if (file == c.Data.end())
      return std::unexpected(errors::E(errors::KindK8sSecretKeyIssue,
                                       "required key [basic.txt] missing in secretRef [" + c.SecretRef +
                                           "] for auth type [basic]"));
    MountSecretKey(out, c, kBasicFile);
    auto bad = [&](const errors::ErrorValue& why) {
      return std::unexpected(BadSecretFile(kBasicFile, c.SecretRef, why));
    };
    if (server) {
      for (const auto& line : secrets::CredentialLines(file->second)) {
        if (auto err = validateBasicAuthSyntax(line)) return bad(err);
        if (out.Data.Username.empty()) {
          auto first = retrieveRestServerFirstUserAndPassword(line);
          if (!first) return bad(first.error());
          out.Data = std::move(*first);
        }
      }
    } else {
      auto user = RetrieveUsernameAndPassword(file->second);
      if (!user) return bad(user.error());
      out.Data = std::move(*user);
    }
  }
  out.Debug = auth->debug;
  return out;
}

errors::Result<cred::BearerAuthentication> Loader::Bearer(
    const std::optional<v1beta1::BearerAuthentication>& auth) const {
  cred::BearerAuthentication out;
  out.Type = "bearer";
  if (!auth) return std::unexpected(MissingSection("bearer"));
  auto loaded = LoadOrFail(auth->directoryPathInContainer, auth->secretRef);
  if (!loaded) return std::unexpected(loaded.error());
  const secrets::Credential& c = *loaded;
  if (c.LoadType == secrets::LoadTypeDirectoryPathInContainer) {
    MountDirectory(out, c, "bearer.txt");
    return out;
  }
  auto key = RequireOneOf(GetBearerKeys(OwnerKind()), c, "bearer");
  if (!key) return std::unexpected(key.error());
  MountSecretKey(out, c, *key);
  auto user = RetrieveUsernameAndPassword(c.Data.at(*key));
  if (!user) return std::unexpected(BadSecretFile(*key, c.SecretRef, user.error()));
  out.Data = std::move(*user);
  return out;
}

errors::Result<tf::AuthenticationConfig> loadBasic(const Loader& l, bool server,
                                                   const std::optional<v1beta1::BasicAuthentication>& auth) {
  return Enabled(l.Basic(server, auth), "basic");
}

errors::Result<tf::AuthenticationConfig> loadBearer(const Loader& l,
                                                    const std::optional<v1beta1::BearerAuthentication>& auth) {
  return Enabled(l.Bearer(auth), "bearer");
}

}  // namespace ostrel::transformers::authentication
