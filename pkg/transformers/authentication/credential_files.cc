#include "pkg/transformers/authentication/credential_files.h"

#include <re2/re2.h>

#include "pkg/transformers/authentication/text.h"
#include "pkg/transformers/secrets/secrets.h"

namespace ostrel::transformers::authentication {
namespace {

// The value of a "key=value" line: what follows its first "=", blanks trimmed
// and one pair of surrounding quotes removed.
std::string ValueAfterEquals(std::string_view line) {
  auto eq = line.find('=');
  std::string_view v = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
  return removeDoubleQuotes(TrimBlanks(v));
}

}  // namespace

LinePattern::LinePattern(const char* pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  re_ = std::make_unique<RE2>(pattern, options);
}
LinePattern::~LinePattern() = default;
bool LinePattern::FoundIn(std::string_view text) const { return RE2::PartialMatch(text, *re_); }

std::string removeDoubleQuotes(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return std::string(s.substr(1, s.size() - 2));
  return std::string(s);
}

errors::Result<cred::BasicCredential> RetrieveUsernameAndPassword(std::string_view userAndPassword) {
  static const LinePattern user(R"(username=.+[\r\n]*$)");
  static const LinePattern password(R"(password=[^\s]+[\s\r\n]*$)");
  auto lines = secrets::CredentialLines(userAndPassword);
  if (lines.size() != 2) return errors::Fail("username and password not formatted correctly");
  if (!user.FoundIn(lines[0]))
    return errors::Fail("username is not formatted correctly against the regex 'username=.+[\\r\\n]*$'");
  if (!password.FoundIn(lines[1]))
    return errors::Fail("password is not formatted correctly against the regex 'password=[^\\s]+[\\s\\r\\n]*$'");
  cred::BasicCredential c{ValueAfterEquals(lines[0]), ValueAfterEquals(lines[1])};
  if (c.Username.empty()) return errors::Fail("empty username not supported");
  if (c.Password.empty()) return errors::Fail("empty password not supported");
  return c;
}

errors::Result<cred::OAuthClientCredential> RetrieveClientCredentials(std::string_view clientCredentialString) {
  static const LinePattern id(R"(clientId=.+[\r\n]*$)");
  static const LinePattern secret(R"(clientSecret=[^\s]+[\s\r\n]*$)");
  auto lines = secrets::CredentialLines(clientCredentialString);
  if (lines.size() != 2) return errors::Fail("clientId, clientSecret not formatted correctly");
  if (!id.FoundIn(lines[0]))
    return errors::Fail("clientId is not formatted correctly against the regex 'clientId=.+[\\r\\n]*$'");
  if (!secret.FoundIn(lines[1]))
    return errors::Fail(
        "password is not formatted correctly against the regex 'clientSecret=[^\\s]+[\\s\\r\\n]*$'");
  cred::OAuthClientCredential c{ValueAfterEquals(lines[0]), ValueAfterEquals(lines[1])};
  if (c.ClientId.empty()) return errors::Fail("empty clientId not supported");
  if (c.ClientSecret.empty()) return errors::Fail("empty clientSecret not supported");
  return c;
}

std::string FormattedClientCredential(const cred::OAuthClientCredential& c) {
  return "clientId=" + c.ClientId + " clientSecret=" + c.ClientSecret;
}

std::vector<std::string> GetBearerKeys(std::string_view component) {
  std::string prefix = component == "kafka" || component == "kafkarestclass" ? "tollan" : std::string(component);
  return {prefix + "-client-bearer.txt", "bearer.txt"};
}

}  // namespace ostrel::transformers::authentication
