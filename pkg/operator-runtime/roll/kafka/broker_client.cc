#include "pkg/operator-runtime/roll/kafka/broker_client.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include "pkg/common/file.h"
#include "pkg/common/names.h"
#include "pkg/errors/wrap.h"
#include "pkg/k8s/core/path.h"
#include "pkg/k8s/util.h"
#include "pkg/operator-runtime/jolokia/jolokia.h"
#include "pkg/operator-runtime/roll/rollerror/rollerror.h"
#include "platform/json/fold.h"
#include "platform/json/json.h"

namespace ostrel::operator_runtime::roll::kafka {
namespace {

namespace re = rollerror;

using ::ostrel::k8s::core::StringAt;

const json::Value* Containers(const json::Value& holder) {
  auto s = holder.find("spec");
  if (s == holder.end() || !s->is_object()) return nullptr;
  auto c = s->find("containers");
  return c != s->end() && c->is_array() ? &*c : nullptr;
}

std::string D(std::int64_t n) { return std::to_string(n); }

bool IsTLSType(const std::string& t) { return t == "tls" || t == "mtls"; }

// An answer too large or not JSON is an unreadable answer; a socket failure
// a Timeout or Unsupported; anything else of the transport NotFound.
errors::ErrorValue TransportError(const errors::ErrorValue& err, const std::string& issued,
                                  const std::string& notFound, const std::string& invalid) {
  if (err.As<http::ResponseTooLargeError>() != nullptr || err.As<jolokia::DecodeError>() != nullptr)
    return re::New(re::Invalid, invalid, err);
  if (auto e = re::FromHTTPRequestError(err, issued)) return e;
  return re::New(re::NotFound, notFound, err);
}

// The "data.attributes" and "errors" of a roll endpoint's answer.
struct StatusResponse {
  std::optional<BrokerStatus> attributes;
  std::vector<std::string> errorTitles;
};

std::expected<StatusResponse, std::string> ParseStatusResponse(const std::string& body, bool needAttributes) {
  auto j = json::Parse(body);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected("expected an object");
  StatusResponse out;
  json::Value errs, data;
  if (auto r = json::FoldedField(*j, "errors", errs); !r) return std::unexpected(r.error());
  if (auto r = json::FoldedField(*j, "data", data); !r) return std::unexpected(r.error());
  if (!errs.is_null()) {
    if (!errs.is_array()) return std::unexpected("errors: expected an array");
    for (const auto& e : errs) {
      std::string title;
      if (auto r = json::FoldedField(e, "title", title); !r) return std::unexpected("errors: " + r.error());
      out.errorTitles.push_back(title);
    }
  }
  if (!out.errorTitles.empty() || !needAttributes) return out;
  json::Value attrs;
  if (!data.is_object() || !json::FoldedField(data, "attributes", attrs) || !attrs.is_object())
    return std::unexpected("data.attributes: missing");
  BrokerStatus s;
  struct Field {
    const char* key;
    std::int64_t* out;
  } fields[] = {{"under_replicated_partitions", &s.URPs}, {"controller_id", &s.ControllerID},
                {"broker_id", &s.BrokerID}};
  for (const auto& f : fields) {
    json::Value v;
    if (auto r = json::FoldedField(attrs, f.key, v); !r) return std::unexpected(r.error());
    if (v.is_null()) return std::unexpected(std::string(f.key) + ": missing");
    if (auto r = json::Decode(v, *f.out); !r) return std::unexpected(std::string(f.key) + ": " + r.error());
  }
  json::Value epoch;
  if (auto r = json::FoldedField(attrs, "broker_epoch", epoch); !r) return std::unexpected(r.error());
  if (!epoch.is_null()) {
    std::int64_t e = 0;
    if (auto r = json::Decode(epoch, e); !r) return std::unexpected("broker_epoch: " + r.error());
    s.BrokerEpoch = e;
  }
  out.attributes = s;
  return out;
}

// The field of a re-encoded MBean value; missing or of the wrong type is an error.
template <class T>
std::expected<T, std::string> ValueField(const std::string& valueJSON, const char* field) {
  auto j = json::Parse(valueJSON);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected("expected an object");
  json::Value v;
  if (auto r = json::FoldedField(*j, field, v); !r) return std::unexpected(r.error());
  if (v.is_null()) return std::unexpected(std::string(field) + ": missing");
  T out{};
  if (auto r = json::Decode(v, out); !r) return std::unexpected(std::string(field) + ": " + r.error());
  return out;
}

// One Jolokia read of a RollClient with its four messages.
struct Messages {
  const char* issued;    // "failed URP query to %s"
  const char* notFound;  // "broker %s URP endpoint not found"
  const char* encode;    // "failed marshalling URP metrics response"
  const char* decode;    // "failed unmarshalling URP metrics response"
};

std::string Fill(const char* format, const std::string& arg) {
  std::string f(format);
  auto at = f.find("%s");
  return at == std::string::npos ? f : f.replace(at, 2, arg);
}

template <class T>
errors::Result<T> ReadField(const http::Client& client, const log::Logger& log, const Context& ctx,
                            const JolokiaMetadata& md, const char* mbean, const char* field, const Messages& m) {
  jolokia::JolokiaQuery q{md.hostPort, md.protocol};
  auto value = jolokia::ReadMBean(q, ctx, client, mbean, log);
  if (!value)
    return std::unexpected(
        TransportError(value.error(), Fill(m.issued, md.hostPort), Fill(m.notFound, md.hostPort), m.decode));
  auto v = ValueField<T>(*value, field);
  if (!v) return std::unexpected(re::New(re::Invalid, m.decode, errors::New(v.error())));
  return *v;
}

}  // namespace

std::pair<bool, std::string> BrokerStatus::IsShutdownCandidate(bool disablePreCheck) const {
  if (!disablePreCheck && URPs != 0)
    return {false, D(URPs) + " URPs are present for broker " + D(BrokerID)};
  if (!BrokerEpoch) return {false, "broker epoch was nil for broker " + D(BrokerID)};
  return {true, ""};
}

// ---------------------------------------------------------------------------
// The roll endpoint.

errors::Result<BrokerStatus> ClientV1::QueryClusterStatus(const Context& ctx, const std::string& hostPort) const {
  http::Request req;
  req.URL = "http://" + hostPort + "/v1/roll/status";
  req.Stop = ctx.Stop;
  req.Deadline = ctx.Deadline;
  req.MaxResponseBytes = jolokia::kMaxResponseBytes;
  auto resp = client_.Do(req);
  if (!resp)
    return std::unexpected(TransportError(resp.error(), "failed to issue broker status query to '" + hostPort + "'",
                                          "broker " + req.URL + " status endpoint not found",
                                          "failed to parse response for status " + req.URL));
  if (resp->StatusCode != 200)
    return std::unexpected(re::New(re::NotFound, "broker " + req.URL + " failed with status code " +
                                                     std::to_string(resp->StatusCode)));
  auto parsed = ParseStatusResponse(resp->Body, true);
  if (!parsed)
    return std::unexpected(
        re::New(re::Invalid, "failed to parse response for status " + req.URL, errors::New(parsed.error())));
  if (!parsed->errorTitles.empty())
    return std::unexpected(re::New(re::NotFound, "broker endpoint " + req.URL + " reported error during status response",
                                   errors::New(parsed->errorTitles.front())));
  return *parsed->attributes;
}

errors::Status ClientV1::BeginShutdown(const Context& ctx, const std::string& hostPort, std::int64_t brokerID,
                                       std::int64_t brokerEpoch) const {
  http::Request req;
  req.Method = "POST";
  req.URL = "http://" + hostPort + "/v1/roll/shutdown";
  req.Body = json::Marshal(json::Value{{"broker_id", brokerID}, {"broker_epoch", brokerEpoch}});
  req.SetHeader("Content-Type", "application/json");
  req.Stop = ctx.Stop;
  req.Deadline = ctx.Deadline;
  req.MaxResponseBytes = jolokia::kMaxResponseBytes;
  auto resp = client_.Do(req);
  if (!resp)
    return std::unexpected(TransportError(resp.error(), "failed request to url " + req.URL,
                                          "failed request to url " + req.URL,
                                          "failed to parse respone for url " + req.URL));
  if (resp->StatusCode == 200) return {};
  auto parsed = ParseStatusResponse(resp->Body, false);
  if (!parsed)
    return std::unexpected(
        re::New(re::Invalid, "failed to parse respone for url " + req.URL, errors::New(parsed.error())));
  if (!parsed->errorTitles.empty())
    return std::unexpected(
        re::New(re::Conflict, "error returned for request " + req.URL, errors::New(parsed->errorTitles.front())));
  return std::unexpected(
      re::New(re::NotFound, "request failed " + req.URL + ": status code " + std::to_string(resp->StatusCode)));
}

// ---------------------------------------------------------------------------
// Jolokia reads.

errors::Result<std::int64_t> ClientV1::QueryJolokiaURPs(const Context& ctx, const JolokiaMetadata& md) const {
  return ReadField<std::int64_t>(client_, log_, ctx, md, "kafka.server:name=UnderReplicatedPartitions,type=ReplicaManager",
                                 "Value",
                                 {"failed URP query to %s", "broker %s URP endpoint not found",
                                  "failed marshalling URP metrics response", "failed unmarshalling URP metrics response"});
}

errors::Result<std::int64_t> ClientV1::QueryJolokiaLogEndOffset(const Context& ctx, const JolokiaMetadata& md) const {
  auto v = ReadField<double>(client_, log_, ctx, md, "kafka.server:type=raft-metrics", "log-end-offset",
                             {"failed LogEndOffset query to %s", "kafka controller %s LogEndOffset endpoint not found",
                              "failed marshalling LogEndOffset metrics response",
                              "failed unmarshalling LogEndOffset metrics response"});
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int64_t>(std::trunc(*v));
}

errors::Result<std::uint64_t> ClientV1::QueryJolokiaVolumeUsage(const Context& ctx, const JolokiaMetadata& md) const {
  return ReadField<std::uint64_t>(client_, log_, ctx, md, "example.ostrel.tarsel: dir=data, service=kafka,type=VolumeMetrics",
                                  "Used",
                                  {"failed disk usage query to %s", "broker %s disk usage endpoint not found",
                                   "failed marshalling volume metrics response",
                                   "failed unmarshalling volume metrics response"});
}

errors::Result<bool> ClientV1::QueryBrokerStatus(const Context& ctx, const JolokiaMetadata& md) const {
  auto v = ReadField<std::int64_t>(client_, log_, ctx, md, "kafka.server:name=BrokerState,type=KafkaServer", "Value",
                                   {"failed to get broker running status query to %s", "broker %s status endpoint not found",
                                    "failed marshalling broker state metrics response",
                                    "failed unmarshalling broker state metrics response"});
  if (!v) {
    const char* msg = re::ReasonOf(v.error()) == re::Invalid ? "error while unmarshalling broker status json"
                                                              : "error while getting stats from jolokia endpoint";
    log_.Error(v.error(), msg);
    return std::unexpected(v.error());
  }
  log_.Info("reported broker status", "status", *v);
  return *v == brokerStateRunning;
}

// ---------------------------------------------------------------------------
// One pod.

KafkaBrokerClient::KafkaBrokerClient(const log::Logger& log, const RollClient& rollClient, json::Value pod,
                                     std::string domain, bool disablePreCheck)
    : rollClient_(&rollClient),
      brokerID_(roll_utils::getParentNameAndOrdinal(StringAt(pod, {"metadata", "name"})).second),
      pod_(std::move(pod)),
      domain_(domain.empty() ? "cluster.local" : std::move(domain)),
      disablePreCheck_(disablePreCheck) {
  log_ = log.WithValues("brokerID", brokerID_);
}

errors::Result<std::string> KafkaBrokerClient::getStatefulsetName() const {
  const std::string name = StringAt(pod_, {"metadata", "name"}), ns = StringAt(pod_, {"metadata", "namespace"});
  if (name.empty() || ns.empty())
    return std::unexpected(re::New(re::Invalid, "name: " + name + " or namespace: " + ns + " should never be nil"));
  std::size_t dash = name.rfind('-');
  if (dash == std::string::npos) return std::unexpected(re::New(re::Invalid, "unexpected pod name " + name));
  return name.substr(0, dash);
}

const json::Value* KafkaBrokerClient::kafkaContainer() const {
  auto sts = getStatefulsetName();
  if (!sts) return nullptr;
  const json::Value* cs = Containers(pod_);
  if (cs == nullptr) return nullptr;
  for (const auto& c : *cs)
    if (StringAt(c, {"name"}) == *sts) return &c;
  return nullptr;
}

errors::Result<std::string> KafkaBrokerClient::hostPort(const std::string& portName) const {
  const json::Value* c = kafkaContainer();
  if (c == nullptr)
    return std::unexpected(re::New(re::Invalid, "failed to find kafka pod for broker " + D(brokerID_)));
  if (auto ports = c->find("ports"); ports != c->end() && ports->is_array()) {
    for (const auto& p : *ports) {
      if (StringAt(p, {"name"}) != portName) continue;
      auto n = p.find("containerPort");
      if (n == p.end() || !n->is_number_integer()) continue;
      return StringAt(pod_, {"metadata", "name"}) + "." + *getStatefulsetName() + "." +
             StringAt(pod_, {"metadata", "namespace"}) + ".svc." + domain_ + ":" + D(n->get<std::int64_t>());
    }
  }
  return std::unexpected(re::New(re::NotFound, "failed to find hostPort for port '" + portName + "'"));
}

errors::Result<bool> KafkaBrokerClient::hasPreStopHook() const {
  const json::Value* c = kafkaContainer();
  if (c == nullptr) return std::unexpected(re::New(re::NotFound, "failed to find kafka container"));
  auto lc = c->find("lifecycle");
  if (lc == c->end() || !lc->is_object()) return false;
  auto ps = lc->find("preStop");
  if (ps == lc->end() || !ps->is_object()) return false;
  auto ex = ps->find("exec");
  if (ex == ps->end() || !ex->is_object()) return false;
  auto cmd = ex->find("command");
  return cmd != ex->end() && cmd->is_array() && !cmd->empty();
}

errors::ErrorValue KafkaBrokerClient::Failed(const std::string& reason, std::string message,
                                             const errors::ErrorValue& cause) const {
  log_.Error(cause, message);
  return re::New(reason, std::move(message));
}

errors::ErrorValue KafkaBrokerClient::PreStopHookUnknown(const errors::ErrorValue& cause) const {
  return Failed(re::NotFound, "Unable to verify whether pre stop hook is present for " + D(brokerID_), cause);
}

std::pair<JolokiaMetadata, errors::ErrorValue> KafkaBrokerClient::GetJolokiaMetadata() const {
  JolokiaMetadata md;
  auto env = TemplateEnvironment(pod_);
  md.protocol = IsTLSType(env["JOLOKIA_SECURITY_TYPE"]) ? "https" : "http";
  auto hp = hostPort("jolokia");
  if (!hp) return {md, hp.error()};
  md.hostPort = *hp;
  return {md, {}};
}

errors::Status KafkaBrokerClient::Roll(const Context& ctx) const {
  log_.Info("attempting to roll broker", "id", brokerID_);
  auto addr = internalRestHostPort();
  if (!addr) {
    if (re::IsResourceNotFound(addr.error())) return {};
    return std::unexpected(Failed(re::Invalid, "internal rest endpoint not found for broker " + D(brokerID_), addr.error()));
  }
  auto hook = hasPreStopHook();
  if (!hook) return std::unexpected(PreStopHookUnknown(hook.error()));
  if (*hook) return {};
  log_.Info("querying for broker epoch via the internal rest server");
  auto status = rollClient_->QueryClusterStatus(ctx, *addr);
  if (!status) {
    if (re::IsUnsupported(status.error())) log_.Error(status.error(), "roll refused BeginShutdown URP check");
    return std::unexpected(status.error());
  }
  auto [ok, why] = status->IsShutdownCandidate(disablePreCheck_);
  if (!ok)
    return std::unexpected(re::New(re::Ineligible, "broker " + D(brokerID_) + " ineligible for roll due to " + why));
  if (status->BrokerID != brokerID_)
    return std::unexpected(re::New(re::Conflict, "brokerID diverged, broker " + D(brokerID_) +
                                                     " reported broker id " + D(status->BrokerID) + " when queried"));
  return rollClient_->BeginShutdown(ctx, *addr, status->BrokerID, *status->BrokerEpoch);
}

errors::Result<std::int64_t> KafkaBrokerClient::QueryURPs(const Context& ctx) const {
  log_.Info("attempting to query for URP's");
  auto addr = internalRestHostPort();
  auto [md, mdErr] = GetJolokiaMetadata();
  if (!addr && md.hostPort.empty())
    return std::unexpected(
        re::New(re::Invalid, "neither a Jolokia endpoint or internal rest endpoint found for broker " + D(brokerID_)));
  auto hook = hasPreStopHook();
  if (!hook) return std::unexpected(PreStopHookUnknown(hook.error()));
  if (addr && !*hook) {
    log_.Info("querying for URPs via the internal rest server");
    auto status = rollClient_->QueryClusterStatus(ctx, *addr);
    if (status) return status->URPs;
    if (!re::IsUnsupported(status.error())) return std::unexpected(status.error());
    if (md.hostPort.empty()) {
      log_.Error(status.error(), "refused BeginShutdown URP check, cannot fall back to Jolokia check");
      return std::unexpected(status.error());
    }
    log_.Info("refused BeginShutdown URP check, falling back to Jolokia URP check");
  }
  return rollClient_->QueryJolokiaURPs(ctx, md);
}

errors::Result<std::int64_t> KafkaBrokerClient::QueryLogEndOffset(const Context& ctx) const {
  log_.Info("attempting to query for LogEndOffset");
  auto [md, mdErr] = GetJolokiaMetadata();
  if (md.hostPort.empty())
    return std::unexpected(re::New(
        re::Invalid, "neither a Jolokia endpoint or internal rest endpoint found for kafka node " + D(brokerID_)));
  return rollClient_->QueryJolokiaLogEndOffset(ctx, md);
}

errors::Result<bool> KafkaBrokerClient::IsBrokerRunning(const Context& ctx) const {
  auto [md, mdErr] = GetJolokiaMetadata();
  if (md.hostPort.empty())
    return std::unexpected(re::New(re::Invalid, "failed to query broker status due to missing jolokia endpoint", mdErr));
  auto running = rollClient_->QueryBrokerStatus(ctx, md);
  if (!running) {
    log_.Error(running.error(), "error while fetching broker status");
    return std::unexpected(running.error());
  }
  return *running;
}

errors::Result<std::uint64_t> KafkaBrokerClient::QueryStorage(const Context& ctx) const {
  auto [md, mdErr] = GetJolokiaMetadata();
  if (md.hostPort.empty())
    return std::unexpected(re::New(re::Invalid, "failed to query broker storage due to missing jolokia endpoint", mdErr));
  return rollClient_->QueryJolokiaVolumeUsage(ctx, md);
}

errors::Result<double> KafkaBrokerClient::QueryBytesInPerSec(const Context& ctx, const http::Client& client) const {
  auto [md, mdErr] = GetJolokiaMetadata();
  if (md.hostPort.empty()) return std::unexpected(mdErr);
  jolokia::JolokiaQuery q{md.hostPort, md.protocol};
  auto value = jolokia::ReadMBean(q, ctx, client, "kafka.server:name=BytesInPerSec,type=BrokerTopicMetrics", log_);
  if (!value) return std::unexpected(errors::Wrap(value.error(), "Unable to query for bytesIn metric"));
  auto rate = ValueField<double>(*value, "OneMinuteRate");
  if (!rate)
    return std::unexpected(errors::Wrap(errors::New(rate.error()), "failed unmarshalling bytesIn metrics response"));
  return *rate;
}

errors::Result<bool> KafkaBrokerClient::QuillanEnabled(const Context& ctx, const http::Client& client) const {
  auto [md, mdErr] = GetJolokiaMetadata();
  if (md.hostPort.empty()) return std::unexpected(mdErr);
  jolokia::JolokiaQuery q{md.hostPort, md.protocol};
  auto value = jolokia::ReadMBean(q, ctx, client, "kafka.levrin:name=ActiveBalancerCount,type=KafkaLevrinManager", log_);
  if (!value) {
    if (const auto* s = value.error().As<jolokia::StatusError>(); s != nullptr && s->Status == 404) return false;
    return std::unexpected(errors::Wrap(value.error(), "Unable to query for quillan enabled metric"));
  }
  auto v = ValueField<std::int64_t>(*value, "Value");
  if (!v)
    return std::unexpected(
        errors::Wrap(errors::New(v.error()), "failed unmarshalling quillan enabled metrics response"));
  return *v == 1;
}

// ---------------------------------------------------------------------------
// The HTTP client.

std::map<std::string, std::string> TemplateEnvironment(const json::Value& holder) {
  std::map<std::string, std::string> out;
  const json::Value* cs = Containers(holder);
  if (cs == nullptr) return out;
  for (const auto& c : *cs) {
    // Within a container a later declaration wins, as the container sees it;
    // across containers the first that declares a name wins.
    std::map<std::string, std::string> mine;
    if (auto env = c.find("env"); env != c.end() && env->is_array())
      for (const auto& e : *env) mine[StringAt(e, {"name"})] = StringAt(e, {"value"});
    for (auto& [k, v] : mine) out.emplace(k, v);
  }
  return out;
}

errors::Result<std::map<std::string, std::string>> ReadKeyMaterialDirectory(const std::string& path) {
  if (path.empty() || path.front() != '/') return errors::Fail("absolute path required");
  auto dir = common::CleanPathUnder("/", path);
  if (!dir) return std::unexpected(dir.error());
  DIR* d = opendir(dir->c_str());
  if (d == nullptr) return errors::Fail("open " + *dir + ": " + common::ErrnoText(errno));
  std::map<std::string, std::string> out;
  errors::ErrorValue failure;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    if (ext != ".pem" && ext != ".crt" && ext != ".key") continue;
    std::string file = common::JoinPath(*dir, name);
    struct stat st {};
    if (stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto content = common::ReadFile(file);
    if (!content) {
      failure = content.error();
      break;
    }
    out[name] = std::move(*content);
  }
  closedir(d);
  if (failure) return std::unexpected(failure);
  return out;
}

errors::Result<http::Transport> NewTLSClientTransport(bool mtls, bool skipVerify,
                                                      const std::map<std::string, std::string>& material) {
  auto bytes = [](const std::string& s) { return common::transformed::Bytes(s.begin(), s.end()); };
  auto get = [&](const char* name) -> const std::string* {
    auto it = material.find(name);
    return it == material.end() ? nullptr : &it->second;
  };
  http::Day2TLSConfigs certs;
  if (!skipVerify) {
    if (const auto* ca = get("cacerts.pem")) {
      certs.CA = bytes(*ca);
    } else if (const auto* crt = get("ca.crt")) {
      certs.CA = bytes(*crt);
    }
  }
  if (mtls) {
    const std::string* chain = get("fullchain.pem");
    const std::string* key = nullptr;
    if (chain != nullptr) {
      key = get("privkey.pem");
    } else {
      chain = get("tls.crt");
      if (chain == nullptr) return errors::Fail("Failed to get fullchain");
      key = get("tls.key");
    }
    if (key == nullptr) return errors::Fail("Failed to get private key");
    certs.Cert = bytes(*chain);
    certs.Key = bytes(*key);
  }
  auto t = http::NewTLSClientTransport(certs, mtls, std::chrono::seconds(10), false);
  if (!t) return std::unexpected(t.error());
  t->InsecureSkipVerify = skipVerify;
  t->Compression = false;
  t->DialTimeout = std::chrono::seconds(30);
  return *t;
}

errors::Result<http::Client> NewHttpClient(const json::Value& statefulSet, const kube::Reader& client,
                                           std::chrono::milliseconds timeout, errors::Kind configKind) {
  http::Transport plain;
  plain.DialTimeout = std::chrono::seconds(30);  // Go's default transport
  const json::Value tmpl = statefulSet.contains("spec") && statefulSet["spec"].contains("template")
                               ? statefulSet["spec"]["template"]
                               : json::Value::object();
  auto env = TemplateEnvironment(tmpl);
  const std::string type = env["JOLOKIA_SECURITY_TYPE"];
  if (!IsTLSType(type)) return http::Client(plain, timeout, false);
  auto configError = [&](std::string msg) -> errors::ErrorValue {
    return configKind == errors::KindUnexpected ? errors::New(std::move(msg)) : errors::E(configKind, std::move(msg));
  };
  std::map<std::string, std::string> material;
  if (const std::string& dpic = env["JOLOKIA_TLS_DPIC"]; !dpic.empty()) {
    if (dpic.front() != '/') return std::unexpected(configError("absolute path required"));
    auto files = ReadKeyMaterialDirectory(dpic);
    if (!files) return std::unexpected(files.error());
    material = std::move(*files);
  } else if (const std::string& secret = env["JOLOKIA_TLS_SECRET_NAME"]; !secret.empty()) {
    auto s = ostrel::k8s::GetSecrets(secret, StringAt(statefulSet, {"metadata", "namespace"}), client);
    if (!s) return std::unexpected(s.error());
    material = ostrel::k8s::SecretData(*s);
  } else {
    return std::unexpected(configError("env var JOLOKIA_TLS_SECRET_NAME or JOLOKIA_TLS_DPIC must be set"));
  }
  auto t = NewTLSClientTransport(type == "mtls", env["DISABLE_JOLOKIA_HOST_VERIFICATION"] == "SKIP", material);
  if (!t) return std::unexpected(t.error());
  return http::Client(*t, timeout, false);
}

}  // namespace ostrel::operator_runtime::roll::kafka
