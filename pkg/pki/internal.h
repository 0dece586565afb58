#pragma once
// Steps of the certificate manager shared by its files and tests.

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/pki/pki.h"
#include "platform/json/json.h"

namespace ostrel::pki {

using Annotations = std::map<std::string, std::string>;

// The named entries of a Secret's data, decoded; the others (the stores, the
// largest entries) are not needed to decide whether anything changes.
std::map<std::string, std::string> SecretEntries(const json::Value& doc, std::initializer_list<const char*> keys);

// The extra DNS names of one source, cleaned: blanks trimmed, empty pieces
// dropped, every other piece a DNS name (RFC 1123 labels, "*" only as a whole
// first label). When `ownNamespace` is given, a name under the service domain
// (a "svc" label) must lie under "<ownNamespace>.svc". Failures are input
// errors naming `source` and the piece.
errors::Result<std::vector<std::string>> CleanSans(std::string_view raw, std::string_view source,
                                                   const std::string* ownNamespace);

// Validity and renew-before days from the settings, replaced by the
// resource's annotations when present.
errors::Status loadCertDurations(const Annotations& annotations, const common::ManagedCertsSettings& settings,
                                 CertificateData& data);

// Whether the leaf's renew-before window (recorded on the generated Secret)
// has opened at `now`.
bool isCertificateExpired(const Certificate& leaf, const Annotations& secretAnnotations,
                          std::chrono::system_clock::time_point now, const log::Logger& logger);

// The renewal decision for a stored certificate and key: a change of CA
// source, the force annotations, then the expiry window.
errors::Result<bool> checkIfCertificateRequiresRenewal(const kube::ObjectMeta& obj, std::string_view certPEM,
                                                       std::string_view keyPEM, const Annotations& secretAnnotations,
                                                       bool secretHasAnnotations, bool isDefaultCAPair,
                                                       std::chrono::system_clock::time_point now,
                                                       const log::Logger& logger);

}  // namespace ostrel::pki
