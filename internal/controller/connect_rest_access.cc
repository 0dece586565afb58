/*
 * Turns a Connect resource into what a REST call to its workers needs (endpoint, credential,
 * timeout, client certificates) and lists the connector plug-ins with it. The status of the
 * resource supplies the endpoint and the authentication type; the type then picks one credential
 * reader, which finds its Secret or directory in the spec. The readers share one path: load the
 * source, find the expected file in its data, parse it and wrap the result for the REST client.
 * Certificates are loaded last, and only for mtls. A failure at any step ends the chain and is
 * returned, so no call goes out with partial access data.
 */
#include "internal/controller/connect_rest_access.h"


#include "pkg/common/text.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/http/http.h"
#include "pkg/transformers/authentication/credential_files.h"
#include "pkg/transformers/secrets/secrets.h"

namespace ostrel::controller {
namespace {

namespace secrets = ::ostrel::transformers::secrets;
namespace ann = ::ostrel::controller_pkg::annotations;
namespace authentication = ::ostrel::transformers::authentication;

// These names serve as keys into the loaded data for both kinds of source, a Secret and a
// directory.
constexpr char kBasicFile[] = "basic.txt";
constexpr char kOAuthFile[] = "oauth.txt";
constexpr char kBearerFile[] = "bearer.txt";
constexpr char kComponent[] = "connect";

errors::ErrorValue CredentialInputError(std::string text) {
  return errors::E(errors::KindInputValidationError, std::move(text));
}
// The message names the place that was searched, so the flag must tell how this credential was
// really loaded.
errors::ErrorValue MissingKey(const std::string& key, const secrets::Credential& c, bool directory) {
  return directory ? CredentialInputError("could not find key " + key + " at path " + c.DirectoryPathInContainer)
                   : CredentialInputError("could not find key " + key + " in secret " + c.SecretRef);
}

std::string Trimmed(std::string_view v) {
  // Newline is not in the set, because the caller passes single lines that are already split.
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return std::string(v);
}

// A parse failure of a credential file: an input error.
template <class T>
errors::Result<T> AsInput(errors::Result<T> r) {
  // Only the kind is set anew; the parser's error is carried inside, so its text is not lost.
  if (!r) return std::unexpected(errors::E(errors::KindInputValidationError, r.error()));
  return r;
}

// Where a credential comes from; either field may be empty. It is filled by position, Secret
// first, while the loader's call takes the directory first, so swapping two strings would compile
// unnoticed.
struct Source {
  std::string secret;
  std::string directory;
};

// Loads the source with its files (a directory is read in the operator's
// own pod); the error of the loader passes through.
errors::Result<secrets::Credential> Load(const Source& s, const v1beta1::Connect& cr, const ConnectRestReaders& r) {
  // Stays empty when no directory is given, which leaves the Secret name as the only source.
  std::string dir;
  if (!s.directory.empty()) {
    auto extended = ann::GetDay2DPICPath(s.directory, cr.metadata);
    if (!extended) return std::unexpected(extended.error());
    dir = std::move(*extended);
  }
  auto loaded = secrets::CredentialLoader{r.client, secrets::Resource(cr)}.LoadCredentialWithData(dir, s.secret);
  if (loaded.err) return std::unexpected(loaded.err);
  // The loader can come back with neither an error nor a value, so both are checked before the
  // value is dereferenced.
  if (!loaded.value) return std::unexpected(CredentialInputError("no credential source given"));
  return std::move(*loaded.value);
}

// Asks the loaded credential rather than the spec, so the file format and the error text follow
// the source that was really used.
bool FromDirectory(const secrets::Credential& c) { return c.LoadType == secrets::LoadTypeDirectoryPathInContainer; }

cred::Credentials Basic(std::string user, std::string password) {
  return cred::Credentials{cred::BasicCredential{std::move(user), std::move(password)},
                           std::string(cred::kBasicCredentials)};
}

// The two sources hold different formats. A directory has a client file with lines such as
// "username=u" and "password=p"; a Secret has the server's own user list, "u: p,admin", from which
// one user is borrowed. Without a basic section the source stays empty and Load decides the
// outcome.
errors::Result<std::optional<cred::Credentials>> BasicCredentials(const v1beta1::Connect& cr,
                                                                 const ConnectRestReaders& r) {
  Source s;
  if (cr.spec.authentication && cr.spec.authentication->basic) {
    s = {cr.spec.authentication->basic->secretRef, cr.spec.authentication->basic->directoryPathInContainer};
  }
  auto c = Load(s, cr, r);
  if (!c) return std::unexpected(c.error());
  auto it = c->Data.find(kBasicFile);
  if (it == c->Data.end()) return std::unexpected(MissingKey(kBasicFile, *c, FromDirectory(*c)));
  if (FromDirectory(*c)) {
    auto user = AsInput(authentication::RetrieveUsernameAndPassword(it->second));
    if (!user) return std::unexpected(user.error());
    return Basic(std::move(user->Username), std::move(user->Password));
  }
  auto user = RetrieveServerSideBasicAuthUserNameAndPassword(it->second, c->SecretRef);
  if (!user) return std::unexpected(user.error());
  return Basic(std::move(user->Username), std::move(user->Password));
}

errors::Result<std::optional<cred::Credentials>> OAuthCredentials(const v1beta1::Connect& cr,
                                                                 const ConnectRestReaders& r) {
  // Points into cr, so nothing is copied and the section is valid as long as cr is.
  const v1beta1::OAuthAuthentication* section = nullptr;
  // A tollan dependency settles the choice: spec.authentication.oauth is consulted only when there
  // is no tollan at all, not when tollan merely lacks an oauth part.
  if (cr.spec.dependencies && cr.spec.dependencies->tollan) {
    if (cr.spec.dependencies->tollan->authentication.oauth)
      section = &*cr.spec.dependencies->tollan->authentication.oauth;
  } else if (cr.spec.authentication && cr.spec.authentication->oauth) {
    section = &*cr.spec.authentication->oauth;
  }
  if (section == nullptr)
    return std::unexpected(
        CredentialInputError("missing OAuth Authentication in spec.authentication.oauth in " + cr.metadata.name));
  auto c = Load({section->secretRef, section->directoryPathInContainer}, cr, r);
  if (!c) return std::unexpected(c.error());
  auto it = c->Data.find(kOAuthFile);
  if (it == c->Data.end()) return std::unexpected(MissingKey(kOAuthFile, *c, FromDirectory(*c)));
  auto client = authentication::RetrieveClientCredentials(it->second);
  if (!client) {
    // From a directory an input error; from a Secret the parser's own.
    if (FromDirectory(*c)) return std::unexpected(errors::E(errors::KindInputValidationError, client.error()));
    return std::unexpected(client.error());
  }
  cred::OAuthRestAuthentication oauth;
  oauth.ClientCredential = std::move(*client);
  const auto& cfg = section->configuration;
  // Filled by position: the order must match the fields of OAuthSettings, since two swapped
  // neighbours of the same type would still compile.
  oauth.OAuthSettings = cred::OAuthSettings{cfg.scope,
                                            cfg.subClaimName,
                                            cfg.groupsClaimName,
                                            cfg.audience,
                                            cfg.expectedIssuer,
                                            cfg.jwksEndpointUri,
                                            cfg.tokenEndpointUri,
                                            cfg.loginConnectTimeoutMs,
                                            cfg.loginReadTimeoutMs,
                                            cfg.loginRetryBackoffMs,
                                            cfg.loginRetryMaxBackoffMs};
  return cred::Credentials{std::move(oauth), std::string(cred::kOAuthCredentials)};
}

// Reads its source from the tollan dependency alone. The file holds a username and password, so
// the result is tagged as a basic credential.
errors::Result<std::optional<cred::Credentials>> BearerCredentials(const v1beta1::Connect& cr,
                                                                  const ConnectRestReaders& r) {
  Source s;
  if (cr.spec.dependencies && cr.spec.dependencies->tollan && cr.spec.dependencies->tollan->authentication.bearer) {
    const auto& b = *cr.spec.dependencies->tollan->authentication.bearer;
    s = {b.secretRef, b.directoryPathInContainer};
  }
  auto c = Load(s, cr, r);
  if (!c) return std::unexpected(c.error());
  // Starting at the end makes an empty key list count as a missing key.
  auto it = c->Data.end();
  if (FromDirectory(*c)) {
    it = c->Data.find(kBearerFile);
  } else {
    // The component's own key first, then "bearer.txt".
    for (const auto& key : authentication::GetBearerKeys(kComponent)) {
      it = c->Data.find(key);
      if (it != c->Data.end()) break;
    }
  }
  // The error names bearer.txt even when the component's own key was tried before it.
  if (it == c->Data.end()) return std::unexpected(MissingKey(kBearerFile, *c, FromDirectory(*c)));
  auto user = authentication::RetrieveUsernameAndPassword(it->second);
  if (!user) {
    if (FromDirectory(*c)) return std::unexpected(errors::E(errors::KindInputValidationError, user.error()));
    return std::unexpected(user.error());
  }
  return Basic(std::move(user->Username), std::move(user->Password));
}

}  // namespace

// Takes the first line that is neither blank nor a comment; later users are never tried, even if
// that line is unusable. For "# users\nadmin: pw1,admin\n" the first line is skipped, the colon
// splits off "admin", one space is dropped and the comma ends the password, giving "pw1".
errors::Result<cred::BasicCredential> RetrieveServerSideBasicAuthUserNameAndPassword(std::string_view content,
                                                                                   std::string_view secretName) {
  auto none = [&] {
    return std::unexpected(
        CredentialInputError("basic.txt in secretRef " + std::string(secretName) +
                             " doesn't have any user credential"));
  };
  std::string_view line;
  bool found = false;
  while (!content.empty()) {
    auto nl = content.find('\n');
    std::string_view l = content.substr(0, nl);
    // The last line may lack a newline. Here npos + 1 would wrap to 0 and hand back the same text,
    // so a skipped last line would loop forever.
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    std::string t = Trimmed(l);
    if (t.empty() || t.front() == '#') continue;
    // Keeps the raw line; the trimmed copy only decides whether to skip it. Blanks before the
    // username therefore stay part of it.
    line = l;
    found = true;
    break;
  }
  if (!found) return none();
  auto colon = line.find(':');
  // Rejects a line without a colon and one that ends at it, such as "admin:".
  if (colon == std::string_view::npos || colon + 1 >= line.size()) return none();
  cred::BasicCredential out;
  out.Username = std::string(line.substr(0, colon));
  std::string_view rest = line.substr(colon + 1);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  for (std::string_view hashed : {"MD5:", "CRYPT:", "OBF:"}) {
    if (rest.starts_with(hashed))
      return std::unexpected(
          CredentialInputError("basic.txt in secretRef " + std::string(secretName) + " has no clear-text password"));
  }
  rest = rest.substr(0, rest.find(','));
  // Catches what the colon check lets through, such as "admin: " or "admin: ,role".
  if (rest.empty()) return none();
  out.Password = std::string(rest);
  return out;
}

// Any other type, "mtls" and the empty string included, is a success without a credential; the
// REST client then gets a null pointer for it.
errors::Result<std::optional<cred::Credentials>> GetCredential(std::string_view type, const v1beta1::Connect& cr,
                                                               const ConnectRestReaders& r) {
  if (type == "basic") return BasicCredentials(cr, r);
  if (type == "oauth") return OAuthCredentials(cr, r);
  if (type == "bearer") return BearerCredentials(cr, r);
  return std::optional<cred::Credentials>{};
}

errors::Result<tf::Day2TLSConfigs> GetServerTLSCertsData(transformers::tls::TLS& tls, const v1beta1::Connect& cr) {
  v1beta1::CustomTLSCertificate section;
  if (cr.spec.tls) {
    // Generated certificates take precedence over a named Secret: for a resource "c1" the name
    // becomes "c1-generated-jks".
    section.secretRef = cr.spec.tls->autoGeneratedCerts ? cr.metadata.name + "-generated-jks"
                                                        : std::string(cr.spec.tls->secretRef);
    section.directoryPathInContainer = cr.spec.tls->directoryPathInContainer;
  }
  const bool mtls = cr.spec.authentication && cr.spec.authentication->type == "mtls";
  auto client = tls.Day2TLSClient(section, false, mtls);
  if (!client) return std::unexpected(client.error());
  // The workers' certificate is always verified: without a CA there is no call.
  if (!client->CA || client->ClientCerts.CA.empty()) {
    return std::unexpected(errors::E(
        errors::KindInputValidationError,
        section.directoryPathInContainer.empty()
            ? "invalid secret object " + std::string(section.secretRef) +
                  " for certs. please check keys in the secret"
            : "invalid cert files at path " + section.directoryPathInContainer));
  }
  return client->ClientCerts;
}

errors::Result<ConnectRestApiInfo> ConnectRestAccess(const v1beta1::Connect& cr, const ConnectRestReaders& r) {
  ConnectRestApiInfo info;
  info.endpoint = cr.status.restConfig.internalEndpoint;
  const std::string& type = cr.status.restConfig.authenticationType;
  auto auth = GetCredential(type, cr, r);
  if (!auth) return std::unexpected(auth.error());
  info.auth = std::move(*auth);
  auto timeout = ann::GetHttpTimeout(cr.metadata.annotations);
  if (!timeout) return std::unexpected(timeout.error());
  // Follows from the endpoint alone, so it can be set for every authentication type.
  info.httpClientConfig.TLSEnabled = http::IsTLSEndpoint(info.endpoint);
  info.httpClientConfig.TimeoutInSecond = static_cast<std::int32_t>(*timeout);
  if (type == "mtls") {
    info.httpClientConfig.MTLS = true;
    // An empty factory is accepted as long as the type is not mtls, so callers using other types
    // need not supply one.
    if (!r.tls) return std::unexpected(errors::New("no TLS loader for the Connect REST client"));
    auto tls = r.tls(r.client, r.reader, r.log, secrets::Resource(cr));
    auto certs = GetServerTLSCertsData(*tls, cr);
    if (!certs) return std::unexpected(certs.error());
    info.httpClientConfig.Certs = std::move(*certs);
  }
  return info;
}

errors::Result<std::vector<v1beta1::ConnectorPluginStatus>> ListConnectorPlugins(std::stop_token stop,
                                                                                const v1beta1::Connect& cr,
                                                                                const ConnectRestReaders& r,
                                                                                const ListPluginsFn& call) {
  // A Connect that is not ready yields an empty list, not an error, and no credential is read.
  // Callers cannot tell this from a worker that reports no plug-ins.
  if (cr.status.phase != "RUNNING" || cr.status.restConfig.internalEndpoint.empty()) return {};
  auto info = ConnectRestAccess(cr, r);
  if (!info) return std::unexpected(info.error());
  // An empty function selects the real REST client; tests can pass their own and still run the
  // credential steps above.
  return call ? call(stop, *info, r.log) : ListPluginsOverREST(stop, *info, r.log);
}

}  // namespace ostrel::controller
