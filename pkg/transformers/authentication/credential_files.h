#pragma once
// Readers of the credential files users put into Secrets and directories, and
// the key lists they are looked up under. The files are read as lines ("\n"
// and "\r\n" end a line); error texts name the rule broken, never a value.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/transformers/authentication/credentials/credentials.h"

namespace re2 {
class RE2;
}

namespace ostrel::transformers::authentication {

// A pattern of the credential-file checks (RE2 syntax: "\\s" is [\t\n\f\r ],
// "." any character but "\n", "$" the end of the text), searched anywhere in
// a text in time linear in its length. Bytes are matched as characters, so
// text that is not UTF-8 is matched like any other.
class LinePattern {
 public:
  explicit LinePattern(const char* pattern);
  ~LinePattern();
  bool FoundIn(std::string_view text) const;

 private:
  std::unique_ptr<re2::RE2> re_;
};

namespace cred = ::ostrel::transformers::authentication::credentials;

// The user and password of a two-line file: a line holding "username=<user>"
// followed by one holding "password=<password>" (no blanks in the password).
// Blanks around a value and one pair of double quotes around it go. Plain
// errors without kind; the loaders wrap them.
errors::Result<cred::BasicCredential> RetrieveUsernameAndPassword(std::string_view userAndPassword);

// The client id and secret of "oauth.txt": "clientId=<id>" then
// "clientSecret=<secret>" (no blanks in the secret). Plain errors.
errors::Result<cred::OAuthClientCredential> RetrieveClientCredentials(std::string_view clientCredentialString);

// "clientId=%s clientSecret=%s".
std::string FormattedClientCredential(const cred::OAuthClientCredential& c);

// The Secret keys that may hold bearer credentials for an owner of the given
// lower-case kind: "tollan-client-bearer.txt" for "kafka" and
// "kafkarestclass", else "<kind>-client-bearer.txt"; then "bearer.txt".
std::vector<std::string> GetBearerKeys(std::string_view component);

// The text between a leading and a trailing double quote of a text at least
// two characters long; other texts unchanged.
std::string removeDoubleQuotes(std::string_view s);

// The first key of `keys` that `data` holds, or nullptr.
template <class Map>
const std::string* FirstPresentKey(const std::vector<std::string>& keys, const Map& data) {
  for (const auto& k : keys)
    if (data.contains(k)) return &k;
  return nullptr;
}

}  // namespace ostrel::transformers::authentication
