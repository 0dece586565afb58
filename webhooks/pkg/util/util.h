#pragma once
// What every validator shares: the four response builders (each logs the
// decision through the validator's request logger), the existence check of
// the object under review, and the two cluster checks: the reclaim policy
// of the resource's volumes and the KRaft-migration lock.
//
// Reads go through the reader given (the uncached API reader), so a
// namespace the manager's cache does not hold reads as it is, not as gone.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/k8s/typed.h"
#include "pkg/log/log.h"
#include "platform/ctrl/admission.h"
#include "platform/kube/client.h"

namespace ostrel::webhooks::util {

using ctrl::admission::Request;
using ctrl::admission::Response;

Response AllowResponse(const log::Logger& log, std::string_view reason);
Response DenyResponse(const log::Logger& log, std::string_view reason);
Response ErrorResponse(const log::Logger& log, const errors::ErrorValue& err, std::string_view reason);
Response AdmissionResponse(const log::Logger& log, bool allowed, std::string_view reason,
                           const errors::ErrorValue& err);

// What a check answers: allowed or not, why, and a failure (which wins).
struct Verdict {
  bool allowed = false;
  std::string reason;
  errors::ErrorValue err;
};
inline Response AdmissionResponse(const log::Logger& log, const Verdict& v) {
  return AdmissionResponse(log, v.allowed, v.reason, v.err);
}

// Decodes the objects of a review into the resource model.
class Decoder {
 public:
  template <class T>
  errors::Result<T> Decode(const json::Value& raw) const {
    return k8s::FromObject<T>(raw);
  }
};

// What a resource validator keeps: the manager's clients, the decoder of
// the review's objects and its logger. Each validator adds its Validate.
class ValidatorBase {
 public:
  ValidatorBase(const kube::Writer& client, const kube::Reader& reader, const Decoder& decoder, log::Logger log)
      : client_(client), reader_(reader), decoder_(decoder), log_(std::move(log)) {}

 protected:
  const kube::Writer& client_;
  const kube::Reader& reader_;
  const Decoder& decoder_;
  log::Logger log_;
};

// The request logger of a validator: "kind", "namespace", "name", "operation".
log::Logger RequestLogger(const log::Logger& base, const Request& req);

// What the shared checks need of a cluster resource.
struct ResourceView {
  std::string kind;  // "Kafka", "Zookeeper", ...
  std::string name;
  std::string ns;
  const std::map<std::string, std::string>* labels = nullptr;
  const std::map<std::string, std::string>* annotations = nullptr;
  std::int32_t replicas = 0;
};
template <class T>
ResourceView View(const T& cr) {
  return ResourceView{std::string(T::Kind), cr.metadata.name,       cr.metadata.namespace_,
                      &cr.metadata.labels, &cr.metadata.annotations, cr.spec.replicas};
}
std::string Lower(std::string_view s);

// The end of the existence check: a read failure, or an object already
// being deleted, answers; nullopt goes on.
std::optional<Response> ExistenceFailure(const log::Logger& log, const errors::ErrorValue& err,
                                         std::string_view word);
template <class T>
std::optional<Response> ExistenceCheck(const log::Logger& log, const errors::Result<T>& read,
                                       std::string_view word) {
  if (!read) return ExistenceFailure(log, read.error(), word);
  bool deleting;
  if constexpr (std::is_same_v<T, json::Value>) {
    auto m = read->find("metadata");
    deleting = m != read->end() && m->is_object() && m->contains("deletionTimestamp") &&
               !(*m)["deletionTimestamp"].is_null();
  } else {
    deleting = read->metadata.deletionTimestamp.has_value();
  }
  if (deleting) return AllowResponse(log, std::string(word) + " already being deleted");
  return std::nullopt;
}

// The claims of the resource's volumes, per replica ordinal.
std::vector<std::string> GetPVCNames(const ResourceView& r);
Verdict ValidatePVsReclaimPolicy(const kube::Reader& reader, const ResourceView& r);

// "system:serviceaccount:<NAMESPACE>:<OSTREL_SERVICE_ACCOUNT_NAME>" from the
// environment at each call; when either is empty, the "sub" claim of the
// pod's service-account token; "" when neither names the operator.
std::string OperatorUserName();
// The service-account token file read by OperatorUserName (tests point it
// elsewhere before any request).
void SetServiceAccountTokenFile(std::string path);

Verdict ValidateServiceAccount(const kube::Reader& reader, const log::Logger& log, const ResourceView& r,
                               const ctrl::admission::UserInfo& user);
// The lock for an UPDATE of a resource of the kind word "kafka",
// "zookeeper" or "kraftcontroller".
Response ValidateServiceAccountAdmissionResponseForUpdateOperation(const kube::Reader& reader,
                                                                   const log::Logger& log, std::string_view kind,
                                                                   const ctrl::admission::UserInfo& user,
                                                                   std::string_view name, std::string_view ns);

}  // namespace ostrel::webhooks::util
