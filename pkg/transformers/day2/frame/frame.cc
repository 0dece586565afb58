/*
 * Answers the small questions the day-2 transformers ask about a resource: whether an earlier
 * creation can be assumed, whether a deletion has anything remote to undo, whether an
 * agent-managed resource may be let go, and whether a client certificate can be used. The
 * functions keep no state and decide from their arguments alone.
 */
#include "pkg/transformers/day2/frame/frame.h"

#include "pkg/common/pki/conversions.h"
#include "pkg/common/pki/pem.h"
#include "pkg/common/text.h"
#include "pkg/status/status.h"
#include "platform/gotext/gotext.h"

namespace ostrel::transformers::day2::frame {

http::RequestContext RequestContext(std::stop_token stop) {
  http::RequestContext ctx;
  ctx.Stop = std::move(stop);
  return ctx;
}

std::string BootstrapAppState(std::string_view appState, std::string_view state, std::string_view kafkaClusterID) {
  if (appState != status::AppStateUnknown) return "";
  // An error state counts as created only with a cluster id: "ERROR" with "abc" gives "Created",
  // while "ERROR" with "" gives "", the same pair that NeverReachedCluster treats as never
  // reached.
  if (state == StateCreated || (state == StateError && !kafkaClusterID.empty())) return status::AppStateCreated;
  return "";
}

bool NeverReachedCluster(std::string_view state, std::string_view kafkaClusterID, std::string_view appState,
                         const std::vector<v1beta1::Condition>& conditions) {
  if (state.empty()) return true;
  if (state == StateError && kafkaClusterID.empty()) return true;
  return appState == status::AppStateFailed && status::IsAppReadyConditionWithCreateFailed(conditions);
}

bool ZephonRelease(const std::map<std::string, std::string>& labels, const errors::ErrorValue& err) {
  auto isTrue = [&](const char* key) {
    auto it = labels.find(key);
    // A missing label counts as not true; "TRUE" passes, "yes" does not.
    return it != labels.end() && gotext::EqualFold(it->second, "true");
  };
  return isTrue(AgentManagedLabel) && isTrue(ZephonManagedLabel) &&
         errors::GetKind(err) == errors::KindKafkaRestClassNotFound;
}

std::string NamespacedName(const kube::ObjectMeta& meta) { return meta.namespace_ + "/" + meta.name; }

errors::Status CheckClientCertificate(const common::transformed::Day2TLSConfigs& certs) {
  if (certs.Cert.empty())
    return std::unexpected(errors::E(errors::KindCertificateIssue, errors::New("missing certificate")));
  common::pki::PEMBlock block;
  const std::string_view pem(reinterpret_cast<const char*>(certs.Cert.data()), certs.Cert.size());
  if (!common::pki::DecodeFirstPEMBlock(pem, &block))
    return std::unexpected(
        errors::E(errors::KindCertificateIssue, errors::New("the client certificate holds no PEM block")));
  if (auto parsed = common::pki::GetAndValidateCertificate(block.Bytes); !parsed)
    return std::unexpected(parsed.error());
  // The key is looked at last, so a missing key is reported only once the certificate has passed.
  if (certs.Key.empty())
    return std::unexpected(errors::E(errors::KindCertificateIssue, errors::New("missing certificate key")));
  return {};
}

}  // namespace ostrel::transformers::day2::frame
