/*
 * Builds the admission responses and runs the cluster checks that the resource validators share. A
 * check reads the cluster through the reader it is given and returns a Verdict, which
 * AdmissionResponse turns into a logged response. Both checks look for their opt-out label on the
 * resource first and on its namespace next, so a label on the resource spares the namespace read.
 * The token file path is the one piece of shared mutable state, kept under its own mutex.
 */
#include "webhooks/pkg/util/util.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "pkg/k8s/errors.h"
#include "pkg/k8s/objects.h"
#include "platform/base64/base64.h"
#include "platform/json/json.h"
#include "webhooks/pkg/metadata/metadata.h"

namespace ostrel::webhooks::util {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::mutex tokenMu;  // guards tokenFile
std::string tokenFile = "/var/run/secrets/kubernetes.io/serviceaccount/token";

// Reads the "sub" claim from the payload, the middle one of a token's dot-separated parts. A step
// that fails, be it a missing file, fewer than two dots, bad base64 or a subject of another form,
// gives "", which callers take as an unknown operator.
std::string TokenSubject() {
  std::string path;
  {
    // The lock covers only the copy of the path, so no file is read while it is held.
    std::lock_guard l(tokenMu);
    path = tokenFile;
  }
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  std::string token = ss.str();
  auto a = token.find('.');
  // Without a first dot b becomes npos too, so one test covers both missing dots. For "aa.bb.cc" a
  // is 2 and b is 5, and the payload is the 2 characters from index 3.
  auto b = a == std::string::npos ? a : token.find('.', a + 1);
  if (b == std::string::npos) return {};
  std::string payload = token.substr(a + 1, b - a - 1);
  // Token parts use the URL-safe base64 alphabet, so its two special characters are mapped back
  // first. Padding is not restored, so the decoder has to accept input without it.
  for (char& c : payload) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  auto raw = base64::Decode(payload);
  if (!raw) return {};
  auto doc = json::Parse(*raw);
  if (!doc || !doc->is_object() || !doc->contains("sub") || !(*doc)["sub"].is_string()) return {};
  std::string sub = (*doc)["sub"].get<std::string>();
  // Only a service account's own name is taken.
  if (sub.rfind("system:serviceaccount:", 0) != 0) return {};
  return sub;
}

}  // namespace

Response AllowResponse(const log::Logger& log, std::string_view reason) {
  log.Debug("request is allowed", "reason", std::string(reason));
  Response r;
  r.allowed = true;
  r.code = 200;
  r.message = std::string(reason);
  return r;
}

Response DenyResponse(const log::Logger& log, std::string_view reason) {
  log.Info("request is denied", "reason", std::string(reason));
  Response r;
  r.allowed = false;
  r.code = 403;
  r.reason = "Forbidden";
  r.message = std::string(reason);
  return r;
}

// The client gets the text of the error itself; the reason goes to the log only.
Response ErrorResponse(const log::Logger& log, const errors::ErrorValue& err, std::string_view reason) {
  log.Error(err, log::Msg(std::string(reason)));
  Response r;
  r.allowed = false;
  r.code = 400;
  r.message = err.Text();
  return r;
}

Response AdmissionResponse(const log::Logger& log, bool allowed, std::string_view reason,
                           const errors::ErrorValue& err) {
  if (err) return ErrorResponse(log, err, reason);
  return allowed ? AllowResponse(log, reason) : DenyResponse(log, reason);
}

log::Logger RequestLogger(const log::Logger& base, const Request& req) {
  return base.WithValues("kind", req.kind.kind, "namespace", req.namespace_, "name", req.name, "operation",
                         req.operation);
}

// Changes ASCII letters only, whatever the locale: "KRaftController" becomes "kraftcontroller".
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An object that is gone leaves nothing to guard, so not-found is allowed; another read error is
// answered as a failure.
std::optional<Response> ExistenceFailure(const log::Logger& log, const errors::ErrorValue& err,
                                         std::string_view word) {
  if (k8s::IsNotFound(err)) return AllowResponse(log, std::string(word) + " already deleted");
  return ErrorResponse(log, err, "failed to get " + std::string(word));
}

// A name is prefix, resource name and ordinal joined by dashes. A Zookeeper has two claims per
// replica, and a kind without a branch here gives an empty list, as do zero replicas.
std::vector<std::string> GetPVCNames(const ResourceView& r) {
  std::vector<std::string> out;
  auto claim = [&](const char* prefix, std::int32_t i) {
    out.push_back(std::string(prefix) + "-" + r.name + "-" + std::to_string(i));
  };
  for (std::int32_t i = 0; i < r.replicas; ++i) {
    if (r.kind == "Kafka" || r.kind == "KRaftController" || r.kind == "Vigilo") {
      claim("data0", i);
    } else if (r.kind == "QuarnDB") {
      claim("data", i);
    } else if (r.kind == "Zookeeper") {
      claim("data", i);
      claim("txnlog", i);
    }
  }
  return out;
}

// Follows each claim name to its claim and on to the bound volume, and refuses at the first one
// whose policy is "Delete". A claim or volume that is not found is passed over, while another read
// failure ends the walk with an error.
Verdict ValidatePVsReclaimPolicy(const kube::Reader& reader, const ResourceView& r) {
  const std::string key = metadata::AllowPVDeletionLabel;
  // The same text is the reason when the label sits on the namespace instead of the resource.
  const std::string optedOut = Lower(r.kind) + " has label: " + key;
  if (r.labels && metadata::HasTrue(*r.labels, key)) return {true, optedOut, {}};
  auto ns = k8s::GetNamespace(reader, r.ns);
  if (!ns) return {false, "failed to get namespace", ns.error()};
  auto nsLabels = (*ns)["metadata"].value("labels", json::Value::object());
  if (nsLabels.contains(key) && nsLabels[key].is_string() && metadata::IsTrue(nsLabels[key].get<std::string>())) {
    return {true, optedOut, {}};
  }
  for (const auto& name : GetPVCNames(r)) {
    auto pvc = k8s::GetPersistentVolumeClaim(reader, name, r.ns);
    if (!pvc) {
      if (k8s::IsNotFound(pvc.error())) continue;
      return {false, "failed to get persistent volume reclaim policy", pvc.error()};
    }
    std::string volume = (*pvc)["spec"].value("volumeName", "");
    if (volume.empty()) continue;  // not bound yet: no volume to lose
    auto pv = k8s::GetPersistentVolume(reader, volume);
    if (!pv) {
      if (k8s::IsNotFound(pv.error())) continue;
      return {false, "failed to get persistent volume reclaim policy", pv.error()};
    }
    if ((*pv)["spec"].value("persistentVolumeReclaimPolicy", "") == "Delete") {
      return {false,
              "one or more persistent volumes are in Delete reclaim policy. to allow request set label: "
              "ostrel-operator.webhooks.platform.ostrel.example/allow-pv-deletion",
              {}};
    }
  }
  return {true, "no persistent volumes are in Delete reclaim policy", {}};
}

void SetServiceAccountTokenFile(std::string path) {
  std::lock_guard l(tokenMu);
  tokenFile = std::move(path);
}

std::string OperatorUserName() {
  std::string ns = Env("NAMESPACE"), sa = Env("OSTREL_SERVICE_ACCOUNT_NAME");
  // Both parts must be set: operator and ostrel give system:serviceaccount:operator:ostrel, while
  // a half-set pair falls through to the token.
  if (!ns.empty() && !sa.empty()) return "system:serviceaccount:" + ns + ":" + sa;
  return TokenSubject();
}

Verdict ValidateServiceAccount(const kube::Reader& reader, const log::Logger& log, const ResourceView& r,
                               const ctrl::admission::UserInfo& user) {
  const std::string key = metadata::AllowDuringKRaftMigrationLabel;
  const std::string optedOut = Lower(r.kind) + " has label: " + key;
  if (r.labels && metadata::HasTrue(*r.labels, key)) {
    log.Debug(log::Msg("Skipping service account validation because of label " + key + " on object " + r.ns + "/" +
                       r.name));
    return {true, optedOut, {}};
  }
  // The namespace is read before the lock annotation is looked at, so a failed read is an error
  // even when no migration is running.
  auto ns = k8s::GetNamespace(reader, r.ns);
  if (!ns) return {false, "failed to get namespace", ns.error()};
  auto nsLabels = (*ns)["metadata"].value("labels", json::Value::object());
  if (nsLabels.contains(key) && nsLabels[key].is_string() && metadata::IsTrue(nsLabels[key].get<std::string>())) {
    log.Debug(log::Msg("Skipping service account validation because of label " + key + " on namespace " + r.ns));
    return {true, optedOut, {}};
  }
  if (!r.annotations || !metadata::HasTrue(*r.annotations, metadata::KRaftMigrationLockAnnotation)) {
    return {true, "kraft migration not in progress", {}};
  }
  // Without a known operator user nobody passes the lock: letting every user
  // through would make the lock no lock at all.
  std::string op = OperatorUserName();
  log.Debug(log::Msg("validating service account for request with user " + ctrl::admission::FormatUserInfo(user) +
                     " against operator username " + op));
  // The empty test is needed on its own: without it a request with an empty username would equal
  // an unknown operator.
  if (op.empty() || user.username != op) {
    return {false, "kraft migration is in progress updates/deletion not allowed by other users", {}};
  }
  return {true, "kraft migration is in progress updates/deletion allowed by service account user", {}};
}

namespace {

// Common end of the typed reads below. The view points at the labels and annotations inside read,
// which outlives it here.
template <class T>
Response LockForUpdate(const kube::Reader& reader, const log::Logger& log, const errors::Result<T>& read,
                       std::string_view word, const ctrl::admission::UserInfo& user) {
  if (auto r = ExistenceCheck(log, read, word)) return *r;
  Verdict v = ValidateServiceAccount(reader, log, View(*read), user);
  // A passed lock answers with one fixed message; refusals and errors keep the verdict's own text.
  if (v.allowed && !v.err) return AllowResponse(log, "operation allowed");
  return AdmissionResponse(log, v);
}

}  // namespace

// The kind is matched exactly, in lower case, and also serves as the word in messages such as
// "kafka already deleted". Another word is allowed without a read.
Response ValidateServiceAccountAdmissionResponseForUpdateOperation(const kube::Reader& reader,
                                                                   const log::Logger& log, std::string_view kind,
                                                                   const ctrl::admission::UserInfo& user,
                                                                   std::string_view name, std::string_view ns) {
  if (kind == "kafka") return LockForUpdate(reader, log, k8s::GetKafkaCluster(reader, name, ns), kind, user);
  if (kind == "zookeeper") return LockForUpdate(reader, log, k8s::GetZookeeperCluster(reader, name, ns), kind, user);
  if (kind == "kraftcontroller") {
    return LockForUpdate(reader, log, k8s::GetKRaftControllerCluster(reader, name, ns), kind, user);
  }
  return AllowResponse(log, "operation allowed");
}

}  // namespace ostrel::webhooks::util
