// Jolokia reads of brokers and KRaft controllers, the edits of
// configuration override lines and the inter-broker protocol version.

#include <algorithm>
#include <cctype>

#include "pkg/config/overrides/overrides.h"
#include "pkg/common/settings.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/k8s/core/path.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/objects.h"
#include "pkg/k8s/typed.h"
#include "pkg/operator-runtime/jolokia/jolokia.h"
#include "pkg/operator-runtime/roll/kafka/broker_client.h"
#include "pkg/workflow/kraftmigration/internal.h"
#include "platform/json/json.h"

namespace ostrel::workflow::kraftmigration {

namespace ann = controller_pkg::annotations;
using namespace std::chrono_literals;

namespace {

// The casts are needed because std::isspace is undefined for negative char values, as bytes above
// 127 can be. A text of blanks only gives an empty string.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

using ::ostrel::k8s::core::At;
using ::ostrel::k8s::core::StringAt;

// The kind alone does not stop a job. It does so where the caller checks it, as Version does in
// the manager; setup retries the errors of deriveIBPVersion in spite of it.
errors::ErrorValue Kind26(std::string message) {
  return errors::E(errors::KindKRaftMigrationJobNonRecoverable, std::move(message));
}

}  // namespace

// ---------------------------------------------------------------- OrderedMap and lines

void OrderedMap::Set(const std::string& key, std::string value) {
  // keys_ holds the order and data_ the values, and both must contain the same keys. A key that is
  // already there keeps its place: after a=1, b=2, setting a to 3 gives a=3, b=2.
  if (!data_.contains(key)) keys_.push_back(key);
  data_[key] = std::move(value);
}
void OrderedMap::Delete(const std::string& key) {
  // The early return also protects the next line: find is then sure to hit, and erasing the end
  // iterator would be undefined.
  if (data_.erase(key) == 0) return;
  keys_.erase(std::find(keys_.begin(), keys_.end(), key));
}
// An absent key gives nullopt, which keeps it distinct from a key whose value is empty.
std::optional<std::string> OrderedMap::Get(const std::string& key) const {
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

namespace {
// When a key occurs on several lines, the last one decides the value and the first one the
// position.
errors::Status SetLine(OrderedMap& m, const std::string& line) {
  auto kv = config::overrides::ValidateConfig(line);
  if (!kv) return std::unexpected(Kind25("invalid config: " + line + ", error: " + kv.error().Text()));
  m.Set(kv->first, kv->second);
  return {};
}
}  // namespace

// The first invalid line fails the whole conversion, so callers get no partial map.
errors::Result<OrderedMap> _convertConfigsIntoMap(const std::vector<std::string>& lines) {
  OrderedMap m;
  for (const auto& line : lines)
    if (auto r = SetLine(m, line); !r) return std::unexpected(r.error());
  return m;
}

std::vector<std::string> _convertConfigsMapToArray(const OrderedMap& m) {
  std::vector<std::string> out;
  for (const auto& k : m.Keys()) {
    // Relies on Keys() naming nothing that is missing from the map; otherwise this would
    // dereference an empty optional.
    std::string v = *m.Get(k);
    // A key with an empty value is written bare, without "=".
    out.push_back(v.empty() ? k : k + "=" + v);
  }
  return out;
}

// Works on parsed keys rather than on text, so every line with a listed key goes: a=1, b=2, a=3
// without a leaves b=2. A key that does not occur is ignored. Duplicates of the remaining keys are
// merged on the way.
errors::Result<std::vector<std::string>> _removeConfig(const std::vector<std::string>& lines,
                                                       const std::vector<std::string>& keys) {
  auto m = _convertConfigsIntoMap(lines);
  if (!m) return std::unexpected(m.error());
  for (const auto& k : keys) m->Delete(k);
  return _convertConfigsMapToArray(*m);
}

// New lines override old ones in place, and unknown keys go to the end: a=1, b=2 plus a=9, c=3
// gives a=9, b=2, c=3. Adding the same lines again changes nothing, which suits steps that may be
// repeated.
errors::Result<std::vector<std::string>> _addConfig(const std::vector<std::string>& lines,
                                                    const std::vector<std::string>& newLines) {
  auto m = _convertConfigsIntoMap(lines);
  if (!m) return std::unexpected(m.error());
  for (const auto& line : newLines)
    if (auto r = SetLine(*m, line); !r) return std::unexpected(r.error());
  return _convertConfigsMapToArray(*m);
}

// ---------------------------------------------------------------- IBP

std::optional<std::string> extractVanthVersionFromImage(std::string_view image) {
  auto colon = image.find(':');
  // Exactly one colon is accepted. An image without a tag has none, and a registry with a port, as
  // in "host:5000/name:tag", has two; both then depend on the annotation.
  if (colon == std::string_view::npos || image.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  std::string_view name = image.substr(0, colon), tag = image.substr(colon + 1);
  if (name.starts_with("docker.io/")) name.remove_prefix(std::string_view("docker.io/").size());
  // The whole name must match after the optional docker.io/ prefix, so a mirror or a custom build
  // is not recognised, even with a valid tag.
  if (name != "ostrelinc/vanth-server" && name != "ostrelinc/vanth-server-operator") return std::nullopt;
  auto v = semver::Parse(tag, {.AllowV = true, .AllowBarePreRelease = true});
  if (!v) return std::nullopt;
  // Only the first two segments are kept, because the table is keyed that way: tag 7.6.1 gives
  // "7.6".
  return std::to_string(v->Segment(0)) + "." + std::to_string(v->Segment(1));
}

// The fallback when the image gives no table row. An empty platformVersion means that the image
// was not recognised; otherwise it is the version the table lacks. This affects only the error
// text.
errors::Result<std::string> getIBPFromAnnotation(const std::map<std::string, std::string>& annotations,
                                                 std::string_view image, std::string_view platformVersion) {
  const std::string key = ann::KRaftMigrationIBPVersion;
  auto it = annotations.find(key);
  if (it != annotations.end()) {
    // An annotation that is present but blank gets its own message, so the user learns that the
    // key was found and just the value is missing.
    if (!Trim(it->second).empty()) return it->second;
    return std::unexpected(
        Kind26("Annotation '" + key + "' is set but empty on Kafka CR. Please provide a valid IBP version."));
  }
  if (!platformVersion.empty())
    return std::unexpected(Kind26("No IBP mapping available for Vanth version '" + std::string(platformVersion) +
                                  "' (from image '" + std::string(image) + "'). Add annotation '" + key +
                                  "' to the Kafka CR with the IBP version corresponding to your Vanth version."));
  return std::unexpected(Kind26("Cannot derive IBP version from Kafka image '" + std::string(image) +
                                "'. For custom images, add annotation '" + key +
                                "' to the Kafka CR with the IBP version corresponding to your Vanth version."));
}

// The table wins over the annotation. The annotation counts when the image is not recognised or
// its version has no row; in both cases a missing one is an error.
errors::Result<std::string> deriveIBPVersion(const std::map<std::string, std::string>& annotations,
                                             std::string_view image, const log::Logger& log) {
  auto version = extractVanthVersionFromImage(image);
  if (!version) return getIBPFromAnnotation(annotations, image, "");
  const auto& table = common::VanthToAkIbpMap();
  auto row = table.find(*version);
  if (row == table.end()) return getIBPFromAnnotation(annotations, image, *version);
  auto it = annotations.find(ann::KRaftMigrationIBPVersion);
  // The annotation has no effect here. The line is logged only if it is set, not blank and
  // different, so that the user can see why it was passed over.
  if (it != annotations.end() && !Trim(it->second).empty() && it->second != row->second)
    log.Info("Annotation '" + std::string(ann::KRaftMigrationIBPVersion) + "' value '" + it->second +
             "' differs from operator's static IBP mapping '" + row->second + "' for Vanth version '" + *version +
             "'. Using operator's static mapping.");
  return row->second;
}

// ---------------------------------------------------------------- Jolokia

std::pair<JolokiaMetadata, errors::ErrorValue> GetJolokiaMetadata(const json::Value& sts, std::string_view domain) {
  // Builds the address from the StatefulSet alone, without any call. A missing template is
  // replaced by an empty object, which leads to the defaults below.
  const json::Value* tmpl = At(sts, {"spec", "template"});
  auto env = operator_runtime::roll::kafka::TemplateEnvironment(tmpl != nullptr ? *tmpl : json::Value::object());
  JolokiaMetadata md;
  const std::string type = env.contains("JOLOKIA_SECURITY_TYPE") ? env["JOLOKIA_SECURITY_TYPE"] : "";
  // Just the two exact values tls and mtls select https; any other value, or none, means http.
  md.protocol = type == "tls" || type == "mtls" ? "https" : "http";
  // Used unless a container declares an integer port named "jolokia". The loops do not stop at a
  // match, so the last such port wins.
  std::int64_t port = operator_runtime::jolokia::JolokiaServicePort;
  const json::Value* containers = At(sts, {"spec", "template", "spec", "containers"});
  const bool none = containers == nullptr || !containers->is_array() || containers->empty();
  if (!none)
    for (const auto& c : *containers)
      if (auto ports = c.find("ports"); ports != c.end() && ports->is_array())
        for (const auto& p : *ports)
          if (p.is_object() && p.value("name", "") == "jolokia" && p.contains("containerPort") &&
              p["containerPort"].is_number_integer())
            port = p["containerPort"].get<std::int64_t>();
  // For a StatefulSet "kafka" in namespace "ns1" and no domain this gives
  // "kafka.ns1.svc.cluster.local:" and the port.
  md.hostPort = StringAt(sts, {"metadata", "name"}) + "." + StringAt(sts, {"metadata", "namespace"}) + ".svc." +
                std::string(domain.empty() ? "cluster.local" : domain) + ":" + std::to_string(port);
  // The metadata is filled in even in this case, with the default port; callers have to check the
  // error and not the address.
  if (none) return {md, Kind25("failed to find kafka containers")};
  return {md, {}};
}

errors::Result<json::Value> GetSts(const kube::Reader& client, const log::Logger& log, std::string_view name,
                                   std::string_view ns) {
  auto sts = k8s::GetStatefulSet(client, name, ns);
  if (!sts) {
    // An absent StatefulSet is logged as information and any other failure as an error, but the
    // caller receives the error either way.
    if (k8s::IsNotFound(sts.error()))
      log.Info("sts not found", "name", name, "namespace", ns);
    else
      log.Error(sts.error(), "error getting statefulset", "name", name, "namespace", ns);
  }
  return sts;
}

errors::Result<http::Client> NewHttpClient(const json::Value& sts, const kube::Reader& client,
                                           std::chrono::milliseconds timeout) {
  // The last argument makes errors from the shared roll code carry the kind of this job.
  return operator_runtime::roll::kafka::NewHttpClient(sts, client, timeout, errors::KindKRaftMigrationJob);
}

namespace {
// The cluster domain of the resource that owns the StatefulSet.
std::string OwnerDomain(const kube::Reader& client, const json::Value& sts) {
  // Returns the domain of the first Kafka or KRaftController owner that can be read. A failed
  // lookup is not reported; the search goes on, and an empty result makes GetJolokiaMetadata use
  // cluster.local.
  const json::Value* owners = At(sts, {"metadata", "ownerReferences"});
  if (owners == nullptr || !owners->is_array()) return "";
  for (const auto& o : *owners) {
    const std::string kind = o.value("kind", ""), name = o.value("name", "");
    const std::string ns = StringAt(sts, {"metadata", "namespace"});
    if (kind == "Kafka") {
      if (auto k = k8s::GetResource<v1beta1::Kafka>(client, ns, name)) return k->spec.k8sClusterDomain;
    } else if (kind == "KRaftController") {
      if (auto k = k8s::GetResource<v1beta1::KRaftController>(client, ns, name)) return k->spec.k8sClusterDomain;
    }
  }
  return "";
}
}  // namespace

errors::Result<std::string> FetchMetricByBean(const http::RequestContext& ctx, const kube::Reader& client,
                                              const log::Logger& log, const json::Value& sts,
                                              const std::string& mbean) {
  // This timeout belongs to the client; the tighter limit for the read is the deadline set below.
  auto httpClient = NewHttpClient(sts, client, 120s);
  if (!httpClient) return std::unexpected(httpClient.error());
  auto [md, err] = GetJolokiaMetadata(sts, OwnerDomain(client, sts));
  if (err) return std::unexpected(err);
  operator_runtime::jolokia::JolokiaQuery q{md.hostPort, md.protocol};
  // A copy, so that the shorter deadline ends with this read and does not reach the caller's
  // remaining work.
  http::RequestContext bounded = ctx;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The deadline can be shortened but not extended: a caller with 10 seconds left keeps them, one
  // with five minutes or no deadline gets 60 seconds. The time starts after the client and the
  // owner's domain have been obtained.
  if (!bounded.Deadline || *bounded.Deadline > deadline) bounded.Deadline = deadline;
  return operator_runtime::jolokia::ReadMBean(q, bounded, *httpClient, mbean, log);
}

// The common path of the three readers below: look up the StatefulSet, let dataFetcher_ read the
// bean, parse the text. The StatefulSet is read anew each time, so a changed port or security
// setting is picked up.
errors::Result<json::Value> metricsFetcher::fetch(const http::RequestContext& ctx, std::string_view name,
                                                  std::string_view ns, const std::string& mbean) {
  auto sts = GetSts(client_, log_, name, ns);
  if (!sts) return std::unexpected(sts.error());
  auto text = dataFetcher_(ctx, client_, log_, *sts, mbean);
  if (!text) return std::unexpected(text.error());
  auto doc = json::Parse(*text);
  if (!doc) return std::unexpected(Kind25("cannot decode " + mbean + ": " + doc.error()));
  // Valid JSON may also be a list or a plain value; the callers look up members by name and need
  // an object.
  if (!doc->is_object()) return std::unexpected(Kind25("cannot decode " + mbean + ": not an object"));
  return *doc;
}

errors::Result<std::string> metricsFetcher::FetchKafkaClusterId(const http::RequestContext& ctx,
                                                                std::string_view name, std::string_view ns) {
  auto v = fetch(ctx, name, ns, ClusterIdMBean);
  if (!v) return std::unexpected(v.error());
  auto it = v->find("Value");
  // A missing member and one of another type give the same error, so the conversion below is
  // reached with a string only.
  if (it == v->end() || !it->is_string()) return std::unexpected(Kind25(std::string("cannot decode ") + ClusterIdMBean + ": Value is not a text"));
  return it->get<std::string>();
}

errors::Result<std::int64_t> metricsFetcher::fetchKRaftControllerMigrationState(const http::RequestContext& ctx,
                                                                                std::string_view name,
                                                                                std::string_view ns) {
  auto v = fetch(ctx, name, ns, ZkMigrationStateMBean);
  if (!v) return std::unexpected(v.error());
  auto it = v->find("Value");
  // A number sent as text is refused as well. The state is returned as it came; judging it is left
  // to the caller.
  if (it == v->end() || !it->is_number_integer())
    return std::unexpected(Kind25(std::string("cannot decode ") + ZkMigrationStateMBean + ": Value is not an integer"));
  return it->get<std::int64_t>();
}

errors::Result<std::string> metricsFetcher::fetchVersion(const http::RequestContext& ctx, std::string_view name,
                                                         std::string_view ns) {
  auto v = fetch(ctx, name, ns, AppInfoMBean);
  if (!v) return std::unexpected(v.error());
  // This bean is read by the key "version", in lower case, and not by "Value" as in the two
  // methods above.
  auto it = v->find("version");
  if (it == v->end() || !it->is_string()) return std::unexpected(Kind25(std::string("cannot decode ") + AppInfoMBean + ": version is not a text"));
  return it->get<std::string>();
}

}  // namespace ostrel::workflow::kraftmigration
