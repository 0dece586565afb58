#pragma once
// The set-up of the admission webhooks: whether they are on
// (OSTREL_WEBHOOKS_PORT), the server's TLS material from the certificate
// directory, the one validation path "/ostrel-operator/validate" on a
// webhook server the manager runs on every replica, and the CA bundle of the
// four webhooks of "ostrel-operator-<namespace>.webhook.platform.ostrel.example".
//
// After start the server reads its certificate and key again when they
// change, and the bundles are written again when "ca.crt" changes (checked
// each minute), so a renewed certificate does not make guarded requests fail.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "platform/ctrl/manager.h"
#include "platform/kube/client.h"
#include "platform/logr/logr.h"

namespace ostrel::webhooks {

inline constexpr char ValidatePath[] = "/ostrel-operator/validate";
inline constexpr char DefaultCertDirectory[] = "/mnt/sslcerts/webhook";
inline constexpr char Group2TargetDirectory[] = "/opt/";

// File name to content, as read from the certificate directory.
using TLSFiles = std::map<std::string, std::string>;

struct WebhookTLSConfig {
  std::string certName;
  std::string keyName;
  std::string caBundle;  // PEM
  std::string certDir;
};

bool IsWebhookEnabled(const log::Logger& log);

// `client` writes (the manager's client), `reader` reads uncached; both and
// `scheme` outlive the manager. `clientset` writes the webhook configuration.
errors::Status SetupServer(ctrl::Manager& mgr, const kube::Writer& client, const kube::Reader& reader,
                           const kube::KindRegistry& scheme, const kube::Writer& clientset, logr::Logger sink);

errors::Result<WebhookTLSConfig> getWebhookTLSConfig(const std::string& certDir, const logr::Logger& sink);
errors::Status validateKeystoresInFipsMode(const TLSFiles& files);
errors::Status checkExpectedFiles(const std::vector<std::string>& names, const TLSFiles& files);
// The converted files and the directory they were written to (`target`).
errors::Result<std::pair<TLSFiles, std::string>> HandleGroup2Files(const TLSFiles& files, const std::string& certDir,
                                                                   const std::string& target,
                                                                   const logr::Logger& sink);
errors::Result<TLSFiles> GetGroup2Data(const TLSFiles& files, std::string_view password);
errors::Result<std::string> ValidatePasswordFormat(std::string_view text);
errors::Status UpdateValidatingWebhookConfiguration(const kube::Writer& clientset, std::string_view caBundle,
                                                    std::string_view ns, const log::Logger& log);

// The prefix of missing-file errors, as set-up chose it (tests set it).
void SetCertErrorPrefix(std::string prefix);

}  // namespace ostrel::webhooks
