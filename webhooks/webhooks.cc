/*
 * Loads the serving certificate, hands the manager a webhook server with the validating handler,
 * and writes the CA bundle into the cluster's ValidatingWebhookConfiguration. IsWebhookEnabled has
 * to run before SetupServer, since it stores the port text that SetupServer parses. SetupServer
 * picks the certificate directory, and getWebhookTLSConfig chooses between PEM files and key
 * stores, turning the latter into PEM files on disk. The resulting paths go into the server
 * options and the bundle into the configuration. With the ca.crt layout a background task then
 * keeps the bundle current.
 */
#include "webhooks/webhooks.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "internal/controller/kafka.h"
#include "pkg/common/pki/certs.h"
#include "pkg/common/pki/keys.h"
#include "pkg/common/pki/password_file.h"
#include "pkg/common/settings.h"
#include "pkg/pkcs12/pkcs12.h"
#include "pkg/transformers/authentication/authentication.h"
#include "pkg/transformers/tls/tls.h"
#include "platform/base64/base64.h"
#include "platform/ctrl/admission.h"
#include "platform/ctrl/webhook_server.h"
#include "webhooks/handlers/handlers.h"
#include "webhooks/pkg/resources/pod/pod.h"

namespace ostrel::webhooks {

namespace {

// Written by set-up before any request can arrive, read afterwards.
std::mutex varsMu;  // guards the three values below
// Raw text as IsWebhookEnabled last read it; it is not checked until SetupServer parses it.
std::string webhookPort;
std::string webhookSecretName;
// Starts the missing-file errors, so they tell where the files were expected, as in "secretRef
// certs: missing file tls.key".
std::string certErrorPrefix;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool Has(const TLSFiles& f, const char* name) { return f.count(name) != 0; }

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes the file under a temporary name and renames it, so a reader never
// sees half a key; the file is created with `mode` (never wider first).
errors::Status WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  // The temporary file sits next to its target, so the rename stays within one file system. A
  // leftover of the same name is removed first, because O_EXCL would fail on it.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  // O_EXCL makes sure the file is a new one. The umask may narrow the mode here, and fchmod sets
  // it exactly before the rename.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errors::New("open " + tmp + ": " + std::strerror(errno)));
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so the loop goes on from done; one interrupted by a
  // signal is simply repeated.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is taken before close and unlink, which may overwrite errno.
      std::string e = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(errors::New("write " + tmp + ": " + e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(errors::New("write " + tmp + ": " + std::strerror(errno)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = std::strerror(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(errors::New("rename " + tmp + " " + path + ": " + e));
  }
  return {};
}

// A file that cannot be opened reads as "", which the renewal task takes as nothing new.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The FIPS restrictions: the six suites, then TLS 1.2 only.
ctrl::TLSOption FipsCiphers() {
  // The option returns an error text, with "" for success.
  return [](ssl_ctx_st* ctx) -> std::string {
    // SSL_CIPHER_find needs an SSL object, so one is made from the context for the lookups alone
    // and freed at the end.
    std::unique_ptr<SSL, decltype(&SSL_free)> probe(SSL_new(ctx), SSL_free);
    if (!probe) return "unable to set FIPS cipher suites";
    std::string list;
    for (std::uint16_t id : common::GetFipsCiphers()) {
      // The lookup takes the two-byte id as sent on the wire, high byte first: 0xC02F becomes
      // 0xC0, 0x2F.
      const unsigned char b[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xff)};
      const SSL_CIPHER* c = SSL_CIPHER_find(probe.get(), b);
      if (!c) continue;  // not offered by this OpenSSL
      if (!list.empty()) list += ':';
      list += SSL_CIPHER_get_name(c);
    }
    // An empty list has to be an error, or the context would keep its wider default suites.
    if (list.empty() || SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) return "unable to set FIPS cipher suites";
    return {};
  };
}
// The cipher list above governs TLS 1.2 and older, while TLS 1.3 suites are configured separately.
// Pinning both ends to 1.2 makes that list the whole offer.
ctrl::TLSOption Tls12Only() {
  return [](ssl_ctx_st* ctx) -> std::string {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
      return "unable to pin TLS 1.2";
    }
    return {};
  };
}

// The pod guard builds clients the way the Kafka reconciler does and
// records no events.
struct NoEvents final : controller_pkg::EventRecorder {
  void Event(const nlohmann::ordered_json&, std::string_view, std::string_view, std::string_view) override {}
};

// There is one configuration per operator namespace. The update looks it up by exactly this name
// and does not create it, so the installed object has to carry the same name.
std::string ConfigurationName(std::string_view ns) {
  return "ostrel-operator-" + std::string(ns) + ".webhook.platform.ostrel.example";
}

}  // namespace

// Has to be called before getWebhookTLSConfig, whose missing-file errors take their prefix from
// here.
void SetCertErrorPrefix(std::string prefix) {
  std::lock_guard l(varsMu);
  certErrorPrefix = std::move(prefix);
}

// The port is stored even when it is empty. Any other text enables the webhooks, and a malformed
// number is reported only by SetupServer.
bool IsWebhookEnabled(const log::Logger& log) {
  std::string port = Env("OSTREL_WEBHOOKS_PORT");
  {
    std::lock_guard l(varsMu);
    webhookPort = port;
  }
  if (!port.empty()) return true;
  log.Debug("ostrel operator webhooks are not enabled");
  return false;
}

// Tests presence, not content, and reports the first missing name in the order given.
errors::Status checkExpectedFiles(const std::vector<std::string>& names, const TLSFiles& files) {
  std::string prefix;
  {
    std::lock_guard l(varsMu);
    prefix = certErrorPrefix;
  }
  for (const auto& n : names) {
    if (!files.count(n)) return std::unexpected(errors::New(prefix + ": missing file " + n));
  }
  return {};
}

// In FIPS mode the key store files are required even if the PEM files are there too; otherwise
// nothing is checked here.
errors::Status validateKeystoresInFipsMode(const TLSFiles& files) {
  if (!common::FipsMode()) return {};
  return checkExpectedFiles({"keystore.jks", "truststore.jks", "jksPassword.txt"}, files);
}

// The key is compared as well, so a file that parses but holds another key is refused.
errors::Result<std::string> ValidatePasswordFormat(std::string_view text) {
  auto f = common::pki::ReadPasswordFile(text);
  if (!f || f->Key != common::pki::JksPasswordKey) {
    return std::unexpected(errors::New("invalid data, use format jksPassword=<password>"));
  }
  return f->Password;
}

// Turns the key store into the three PEM texts that the rest of the set-up works with.
// fullchain.pem gets the key store's own certificate, and the CA certificates go to cacerts.pem.
errors::Result<TLSFiles> GetGroup2Data(const TLSFiles& files, std::string_view password) {
  auto ks = files.find("keystore.jks");
  if (ks == files.end()) return std::unexpected(errors::New("pkcs12: certificate missing"));
  auto chain = pkcs12::DecodeChain(Bytes(ks->second), password);
  if (!chain) return std::unexpected(chain.error());
  std::vector<common::pki::Certificate> cas = chain->caCerts;
  // The trust store is opened, with the same password, only when the key store brings no CA
  // certificates of its own.
  if (cas.empty()) {
    if (auto ts = files.find("truststore.jks"); ts != files.end()) {
      auto trusted = pkcs12::DecodeTrustStore(Bytes(ts->second), password);
      if (!trusted) return std::unexpected(trusted.error());
      cas = *trusted;
    }
  }
  auto key = common::pki::EncodePrivateKey(chain->privateKey);
  if (!key) return std::unexpected(key.error());
  TLSFiles out;
  out["privkey.pem"] = *key;
  out["fullchain.pem"] = common::pki::CertChainToPEM({chain->certificate});
  out["cacerts.pem"] = common::pki::CertChainToPEM(cas);
  return out;
}

// Checks the password, converts the key store in memory and then writes what the server loads from
// disk. The converted texts are returned with the target directory, because the caller needs the
// CA bundle and the new location.
errors::Result<std::pair<TLSFiles, std::string>> HandleGroup2Files(const TLSFiles& files, const std::string&,
                                                                   const std::string& target,
                                                                   const logr::Logger& sink) {
  log::Logger log(sink);
  auto pw = files.find("jksPassword.txt");
  // A missing password file is passed on as empty text, so it goes through the same format check
  // as a malformed one.
  auto password = ValidatePasswordFormat(pw == files.end() ? std::string_view() : std::string_view(pw->second));
  if (!password) return std::unexpected(password.error());
  auto data = GetGroup2Data(files, *password);
  if (!data) {
    log.Error(data.error(), "error encountered when getting tls group2 cert data");
    return std::unexpected(data.error());
  }
  std::string dir = target;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // Only the certificate and the key are written, the key readable by its owner alone. cacerts.pem
  // stays in memory, since it is needed only for the bundle.
  for (const auto& [name, mode] : {std::pair<const char*, mode_t>{"fullchain.pem", 0644}, {"privkey.pem", 0600}}) {
    std::string path = dir + name;
    if (auto st = WriteFileAtomic(path, (*data)[name], mode); !st) {
      log.Error(st.error(), log::Msg("could not write to path [" + path + "]: " + st.error().Text()));
      return std::unexpected(st.error());
    }
  }
  return std::pair{std::move(*data), target};
}

// The files found decide the layout: ca.crt selects the tls.crt and tls.key pair even if a key
// store is present, a key store is converted, and otherwise the three PEM files must be there
// already.
errors::Result<WebhookTLSConfig> getWebhookTLSConfig(const std::string& certDir, const logr::Logger& sink) {
  log::Logger log(sink);
  auto [files, err] = common::GetDPICKeys(certDir);
  if (err) return std::unexpected(err);
  if (auto st = validateKeystoresInFipsMode(files); !st) return std::unexpected(st.error());
  WebhookTLSConfig out;
  out.certDir = certDir;
  std::vector<std::string> expected;
  if (Has(files, "ca.crt")) {
    expected = {"ca.crt", "tls.crt", "tls.key"};
    out.certName = "tls.crt";
    out.keyName = "tls.key";
    out.caBundle = files["ca.crt"];
  } else {
    log.Info("checking if keystore.jks is present in secret");
    if (!Has(files, "keystore.jks")) {
      log.Info("keystore.jks is not present in secret. Expecting fullchain.pem, privkey.pem, cacerts.pem in the secret");
    } else {
      log.Info("confirmed keystore.jks is present in secret");
      // Checked before the conversion, so a missing file is reported by name and not as a decoding
      // error.
      if (auto st = checkExpectedFiles({"keystore.jks", "truststore.jks", "jksPassword.txt"}, files); !st) {
        return std::unexpected(st.error());
      }
      auto converted = HandleGroup2Files(files, certDir, Group2TargetDirectory, sink);
      if (!converted) return std::unexpected(converted.error());
      // From here on files holds the converted texts and certDir the directory they were written
      // to, so both key store and plain PEM set-ups share the lines below.
      files = std::move(converted->first);
      out.certDir = converted->second;
    }
    out.caBundle = Has(files, "cacerts.pem") ? files["cacerts.pem"] : std::string();
    expected = {"cacerts.pem", "fullchain.pem", "privkey.pem"};
    out.certName = "fullchain.pem";
    out.keyName = "privkey.pem";
  }
  // For a key store this looks at the converted set, not at the files first read.
  if (auto st = checkExpectedFiles(expected, files); !st) return std::unexpected(st.error());
  return out;
}

// Reads the configuration, replaces the bundle in each entry and writes the whole object back. An
// error during set-up ends it, while the renewal task tries again in its next round.
errors::Status UpdateValidatingWebhookConfiguration(const kube::Writer& clientset, std::string_view caBundle,
                                                    std::string_view ns, const log::Logger& log) {
  std::string name = ConfigurationName(ns);
  auto cfg = clientset.Get(kube::ValidatingWebhookConfigurations, "", name);
  if (!cfg) {
    errors::ErrorValue e = errors::New(cfg.error().Text());
    log.Error(e, "failed to get ValidatingWebhookConfiguration");
    return std::unexpected(e);
  }
  auto& hooks = (*cfg)["webhooks"];
  // Every entry gets the bundle, so an object with another number of entries is refused untouched.
  // Adding or removing a webhook in the installed configuration means changing this number too.
  if (!hooks.is_array() || hooks.size() != 4) {
    return std::unexpected(errors::New("validatingwebhookconfiguration " + name +
                                       " has wrong number of validating webhooks"));
  }
  // The API defines caBundle as bytes, which JSON carries in base64.
  std::string encoded = base64::Encode(caBundle);
  for (auto& h : hooks) h["clientConfig"]["caBundle"] = encoded;
  // The object goes back as it was read, resourceVersion included, so the API server rejects the
  // update if somebody changed it in between.
  if (auto up = clientset.Update(kube::ValidatingWebhookConfigurations, "", *cfg); !up) {
    errors::ErrorValue e = errors::New(up.error().Text());
    log.Error(e, "failed to update ValidatingWebhookConfiguration");
    return std::unexpected(e);
  }
  return {};
}

// The client, the reader and the clientset are captured by reference in callbacks that run long
// after this returns, so they must outlive the manager's server and its tasks.
errors::Status SetupServer(ctrl::Manager& mgr, const kube::Writer& client, const kube::Reader& reader,
                           const kube::KindRegistry& scheme, const kube::Writer& clientset, logr::Logger sink) {
  log::Logger log(sink.WithName("ostrel operator webhook server setup"));
  std::string certDir = Env("OSTREL_WEBHOOKS_DIRECTORY_PATH");
  // A directory from the environment wins. The secret's name is read only for the default
  // directory, where it serves the error text.
  if (!certDir.empty()) {
    SetCertErrorPrefix("webhook certificates path " + certDir);
  } else {
    certDir = DefaultCertDirectory;
    std::string secret = Env("OSTREL_WEBHOOKS_SECRET_NAME");
    {
      std::lock_guard l(varsMu);
      webhookSecretName = secret;
    }
    SetCertErrorPrefix("secretRef " + secret);
  }
  auto tlsCfg = getWebhookTLSConfig(certDir, sink);
  if (!tlsCfg) {
    log.Error(tlsCfg.error(), "failed to load webhook secret");
    return std::unexpected(tlsCfg.error());
  }

  ctrl::WebhookServerOptions opts;
  std::string dir = tlsCfg->certDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  opts.certFile = dir + tlsCfg->certName;
  opts.keyFile = dir + tlsCfg->keyName;
  if (common::FipsMode()) {
    opts.tlsOpts.push_back(FipsCiphers());
    opts.tlsOpts.push_back(Tls12Only());
  }
  std::string portText;
  {
    std::lock_guard l(varsMu);
    portText = webhookPort;
  }
  int port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be a number in range: "8443x" stops before the end, "" does not parse, and
  // 70000 is too large.
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    errors::ErrorValue e = errors::New("strconv.Atoi: parsing \"" + portText + "\": invalid syntax");
    log.Error(e, "failed to parse webhook port env variable");
    return std::unexpected(e);
  }
  opts.port = port;

  // What the path's handler uses lives as long as the server does.
  struct Served {
    // Members are destroyed in reverse order, so the handler goes first, then the reconciler it
    // calls, and last the recorder and the decoder they were given.
    util::Decoder decoder;
    NoEvents recorder;
    std::unique_ptr<controller::KafkaReconciler> kafka;
    std::unique_ptr<handlers::ValidatingWebhookHandler> handler;
  };
  // Shared because the handler callback below keeps a copy, which holds all of this alive after
  // the function returns.
  auto served = std::make_shared<Served>();
  log::Logger podLog = log::Logger(sink).WithName("PodValidator");
  controller::KafkaReconciler::Factories f;
  f.KafkaRestBuilder = kafka_rest::NewKafkaRestAPI;
  f.Readers.Authentication = [&client, podLog](const transformers::secrets::Resource& res) {
    return transformers::authentication::New(client, res, podLog);
  };
  f.Readers.TLS = [&client, &reader, podLog](const transformers::secrets::Resource& res) {
    return transformers::tls::New(client, reader, podLog, res);
  };
  served->kafka = std::make_unique<controller::KafkaReconciler>(
      controller::Collaborators{client, reader, podLog, served->recorder}, nullptr, std::move(f));
  // The callback takes a plain pointer to the reconciler. Capturing served here would make it own
  // itself through its handler, and it would never be freed.
  auto pods = std::make_unique<resources::pod::PodValidator>(
      client, reader, served->decoder, std::make_unique<resources::pod::KafkaMetadataHandler>(),
      [k = served->kafka.get()](const v1beta1::Kafka& cr) { return k->KafkaRestClient(cr); }, podLog);
  served->handler = std::make_unique<handlers::ValidatingWebhookHandler>(client, reader, scheme, served->decoder,
                                                                         log::Logger(sink), std::move(pods));
  auto server = std::make_unique<ctrl::WebhookServer>(std::move(opts));
  server->Register(ValidatePath, ctrl::admission::Webhook([served](const ctrl::admission::Request& r) {
                     return served->handler->Handle(r);
                   }));
  // The server belongs to the manager from here on, even if the update below fails and set-up
  // returns an error.
  mgr.AddWebhookServer(std::move(server));

  const std::string ns = common::OperatorNamespace();
  if (auto st = UpdateValidatingWebhookConfiguration(clientset, tlsCfg->caBundle, ns, log); !st) {
    log.Error(st.error(), "failed to create or update ValidatingWebhookConfiguration");
    return st;
  }

  // A renewed "ca.crt" is written into the bundles again.
  if (tlsCfg->certName == "tls.crt") {
    std::string caPath = dir + "ca.crt";
    std::string written = tlsCfg->caBundle;
    // The path, the last written bundle, the namespace and the logger are copied, since the task
    // outlives this call; mutable lets it update its copy of written.
    mgr.Add(ctrl::Runnable{"webhook ca bundle", false, [&clientset, caPath, written, ns, log](std::stop_token stop) mutable {
                             std::mutex mu;
                             std::condition_variable_any cv;
                             while (!stop.stop_requested()) {
                               {
                                 std::unique_lock l(mu);
                                 // The predicate is never true, so the wait ends after a minute or
                                 // as soon as a stop is requested.
                                 cv.wait_for(l, stop, std::chrono::minutes(1), [] { return false; });
                               }
                               if (stop.stop_requested()) break;
                               std::string now = ReadFile(caPath);
                               // An empty read may be a file that is missing for a moment; writing
                               // it would wipe the working bundle.
                               if (now.empty() || now == written) continue;
                               if (UpdateValidatingWebhookConfiguration(clientset, now, ns, log)) {
                                 log.Info("webhook CA bundle renewed");
                                 // Remembered only after a successful update, so a failed one is
                                 // tried again a minute later.
                                 written = now;
                               }
                             }
                             return std::string();
                           }});
  }

  // Only a warning, because an unknown operator affects nothing but locked resources. The name is
  // worked out anew for each request, so a token that appears later still counts.
  if (util::OperatorUserName().empty()) {
    log.Warn("the operator's user is unknown: updates of resources under a KRaft migration lock are refused. set "
             "NAMESPACE and OSTREL_SERVICE_ACCOUNT_NAME");
  }
  log.Info("ostrel operator webhooks are enabled");
  return {};
}

}  // namespace ostrel::webhooks
