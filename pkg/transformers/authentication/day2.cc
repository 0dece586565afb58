// Credentials of the operator's own REST clients for day-2 work. A Secret is
// read by the client-side loaders; a directory lies in the operator's own
// container and is read here at once.
#include "pkg/common/settings.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/transformers/authentication/credential_files.h"
#include "pkg/transformers/authentication/loaders.h"

namespace ostrel::transformers::authentication {
namespace {

// What differs between the three credential kinds.
struct Day2Kind {
  std::string_view word;  // in the messages: "basic", "oauth", "bearer"
  std::string_view file;
  std::string_view retrieveMessage;  // "unable to retrieve credentials from ..."
};
constexpr Day2Kind kBasic{"basic", "basic.txt", "unable to retrieve credentials from fle %s in Tamber pod"};
constexpr Day2Kind kOAuth{"oauth", "oauth.txt", "unable to retrieve credentials from fle %s in Tamber pod"};
constexpr Day2Kind kBearer{"bearer", "bearer.txt", "unable to retrieve credentials from file %s in Tamber pod"};

std::string Format(std::string_view format, std::string_view arg) {
  std::string s(format);
  s.replace(s.find("%s"), 2, arg);
  return s;
}

// The text of the kind's credential file in the directory.
errors::Result<std::string> ReadDay2File(const Loader& l, const Day2Kind& kind, const std::string& dir) {
  l.log.Debug("reading " + std::string(kind.word) + " auth from directoryPathInContainer", "path", dir);
  const std::string path = dir + "/" + std::string(kind.file);
  auto [files, err] = common::GetDPICKeys(dir);
  if (err)
    return std::unexpected(errors::E(errors::KindK8sDPICIssue,
                                     "unable to read " + std::string(kind.word) + " credentials file " + path +
                                         " in Tamber pod",
                                     err));
  auto it = files.find(std::string(kind.file));
  if (it == files.end())
    return std::unexpected(
        errors::E(errors::KindInputValidationError, "missing file " + std::string(kind.file) + " in path " + dir));
  return std::move(it->second);
}

errors::ErrorValue RetrieveFailed(const Day2Kind& kind, const std::string& dir, const errors::ErrorValue& cause) {
  return errors::E(errors::KindInputValidationError, Format(kind.retrieveMessage, dir + "/" + std::string(kind.file)),
                   cause);
}

}  // namespace

errors::Result<tf::AuthenticationConfig> Day2Rest(Authentication& self, const Loader& l,
                                                  const std::optional<v1beta1::Day2RestClientAuthentication>& rest) {
  if (!rest) return tf::AuthenticationConfig{};
  const std::string& type = rest->type;
  if (type == "mtls") return tf::AuthenticationConfig{true, std::monostate{}, "mtls"};
  const Day2Kind* kind = type == "basic" ? &kBasic : type == "oauth" ? &kOAuth : type == "bearer" ? &kBearer : nullptr;
  if (kind == nullptr)
    return std::unexpected(
        errors::E(errors::KindInputValidationError, "authentication type [" + type + "] not supported"));

  // The reference: the section's directory (adjusted, and checked before
  // anything is read) or its Secret.
  std::string directory, secret;
  auto reference = [&](const std::string& dir, const std::string& secretRef) -> errors::Status {
    if (dir.empty()) {
      secret = secretRef;
      return {};
    }
    auto adjusted = controller_pkg::annotations::GetDay2DPICPath(dir, l.owner.metadata);
    if (!adjusted) return std::unexpected(adjusted.error());
    directory = std::move(*adjusted);
    return {};
  };

  errors::Result<tf::AuthenticationConfig> nested;
  if (type == "basic") {
    if (!rest->basic)
      return std::unexpected(errors::E(errors::KindInputValidationError, "missing authentication.basic struct"));
    if (auto s = reference(rest->basic->directoryPathInContainer, rest->basic->secretRef); !s)
      return std::unexpected(s.error());
    v1beta1::RestClientAuthentication section;
    section.type = "basic";
    section.basic = v1beta1::BasicAuthentication{};
    section.basic->directoryPathInContainer = directory;
    section.basic->secretRef = secret;
    nested = self.RestClient(section);
  } else if (type == "oauth") {
    if (!rest->oauth)
      return std::unexpected(
          errors::E(errors::KindInputValidationError, "authentication: missing authentication.oauth struct"));
    if (auto s = reference(rest->oauth->directoryPathInContainer, rest->oauth->secretRef); !s)
      return std::unexpected(s.error());
    v1beta1::RestClientAuthentication section;
    section.type = "oauth";
    section.oauth = v1beta1::OAuthAuthentication{};
    section.oauth->directoryPathInContainer = directory;
    section.oauth->secretRef = secret;
    section.oauth->configuration = rest->oauth->configuration;
    nested = self.RestClient(section);
  } else {
    if (!rest->bearer)
      return std::unexpected(errors::E(errors::KindInputValidationError, "missing authentication.bearer struct"));
    if (auto s = reference(rest->bearer->directoryPathInContainer, rest->bearer->secretRef); !s)
      return std::unexpected(s.error());
    v1beta1::TollanClientAuthentication section;
    section.type = "bearer";
    section.bearer = v1beta1::BearerAuthentication{};
    section.bearer->directoryPathInContainer = directory;
    section.bearer->secretRef = secret;
    nested = self.TollanClient(section);
  }
  if (!nested) return nested;

  if (!directory.empty()) {
    auto text = ReadDay2File(l, *kind, directory);
    if (!text) return std::unexpected(text.error());
    if (kind == &kOAuth) {
      auto c = RetrieveClientCredentials(*text);
      if (!c) return std::unexpected(RetrieveFailed(*kind, directory, c.error()));
      std::get<cred::OAuthRestAuthentication>(nested->Object).ClientCredential = std::move(*c);
    } else {
      auto c = RetrieveUsernameAndPassword(*text);
      if (!c) return std::unexpected(RetrieveFailed(*kind, directory, c.error()));
      if (auto* b = std::get_if<cred::BasicAuthentication>(&nested->Object)) b->Data = std::move(*c);
      if (auto* b = std::get_if<cred::BearerAuthentication>(&nested->Object)) b->Data = std::move(*c);
    }
  }
  if (const auto* o = std::get_if<cred::OAuthRestAuthentication>(&nested->Object)) {
    l.log.Debug("rest oauth authentication", "clientId", o->ClientCredential ? o->ClientCredential->ClientId : "");
  } else if (const auto* b = std::get_if<cred::BasicAuthentication>(&nested->Object)) {
    l.log.Debug("rest authentication", "username", b->Data.Username);
  } else if (const auto* b = std::get_if<cred::BearerAuthentication>(&nested->Object)) {
    l.log.Debug("rest authentication", "username", b->Data.Username);
  }
  return nested;
}

}  // namespace ostrel::transformers::authentication
