/*
 * Decides whether a Kafka broker pod may be deleted or evicted without pushing a partition below
 * its minimum of in-sync replicas. Validate first works through the exemptions found on the pod,
 * its namespace and its Kafka resource. It then writes a marker annotation on the Kafka resource,
 * so that decisions for one cluster run one at a time, and asks Kafka's REST interface which
 * brokers are in sync, leaving out those whose pods already terminate. A refusal or error takes
 * the marker back; a dry run never writes it.
 */
#include "webhooks/pkg/resources/pod/pod.h"

#include <algorithm>
#include <map>
#include <set>

#include "pkg/k8s/errors.h"
#include "pkg/k8s/objects.h"
#include "pkg/operator-runtime/roll/roll_utils/roll_utils.h"
#include "pkg/workflow/scale/util/util.h"
#include "platform/json/json.h"
#include "platform/kube/meta.h"
#include "webhooks/pkg/metadata/metadata.h"

namespace ostrel::webhooks::resources::pod {

namespace {

constexpr char kSimultaneous[] = "simultaneous kafka pod delete request being processed";

const kube::GroupVersionResource& KafkaGVR() {
  static const kube::GroupVersionResource gvr = k8s::ResourceOf<v1beta1::Kafka>().GVR();
  return gvr;
}

// A null timestamp counts as none. The lookup is on a const value and cannot add a missing key, so
// contains must come first.
bool HasDeletionTimestamp(const json::Value& obj) {
  auto m = obj.find("metadata");
  return m != obj.end() && m->is_object() && m->contains("deletionTimestamp") && !(*m)["deletionTimestamp"].is_null();
}

// The object's metadata, or an empty object.
const json::Value& Meta(const json::Value& obj) {
  static const json::Value empty = json::Value::object();
  auto m = obj.find("metadata");
  return m != obj.end() && m->is_object() ? *m : empty;
}
std::string MetaText(const json::Value& obj, const char* key) {
  const auto& m = Meta(obj);
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Label(const json::Value& obj, const char* key) {
  const auto& m = Meta(obj);
  auto labels = m.find("labels");
  if (labels == m.end() || !labels->is_object()) return {};
  auto it = labels->find(key);
  return it != labels->end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool HasLabel(const json::Value& obj, const char* key) {
  const auto& m = Meta(obj);
  auto labels = m.find("labels");
  return labels != m.end() && labels->is_object() && labels->contains(key);
}

// Phase "Running" and every container ready; no statuses count as ready.
bool PodReady(const json::Value& pod) {
  const auto& status = pod.value("status", json::Value::object());
  if (status.value("phase", "") != "Running") return false;
  for (const auto& cs : status.value("containerStatuses", json::Value::array())) {
    if (!cs.value("ready", false)) return false;
  }
  return true;
}

// The pointer leads into obj and is void once the annotation is erased. Null means absent; a value
// that is not text is still returned, for the caller to judge.
const json::Value* Annotation(const json::Value& obj, const char* key) {
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return nullptr;
  auto a = m->find("annotations");
  if (a == m->end() || !a->is_object()) return nullptr;
  auto v = a->find(key);
  return v == a->end() ? nullptr : &*v;
}

std::string Lower(std::string s) { return util::Lower(s); }

}  // namespace

std::string KafkaDeleteMetadata::Marshal() const {
  return json::Marshal(json::Value{{"podName", PodName}, {"startTime", StartTime}});
}

// Yields a marker only if both fields are text and the start time parses, so a caller that gets
// one may parse the time again without checking the result.
std::optional<KafkaDeleteMetadata> KafkaDeleteMetadata::Unmarshal(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  KafkaDeleteMetadata m;
  auto p = doc->find("podName");
  auto s = doc->find("startTime");
  if (p == doc->end() || !p->is_string() || s == doc->end() || !s->is_string()) return std::nullopt;
  m.PodName = p->get<std::string>();
  m.StartTime = s->get<std::string>();
  if (!kube::Time::Parse(m.StartTime)) return std::nullopt;
  return m;
}

// Ordinal 2 gives broker 2 with an offset of 0 or less, and broker 102 with an offset of 100. A
// name without an ordinal is an error, since no broker can be matched to it.
errors::Result<std::int32_t> getBrokerId(const std::string& podName, std::int32_t brokerIdOffset) {
  auto [parent, ordinal] = operator_runtime::roll::roll_utils::getParentNameAndOrdinal(podName);
  if (ordinal < 0) return std::unexpected(errors::New("pod [" + podName + "] does not have ordinal"));
  return brokerIdOffset > 0 ? static_cast<std::int32_t>(ordinal) + brokerIdOffset : static_cast<std::int32_t>(ordinal);
}

errors::Result<std::vector<json::Value>> GetPodListWithSelector(const kube::Reader& reader, const std::string& ns,
                                                                const std::string& selector) {
  kube::ListOptions opts;
  opts.labelSelector = selector;
  auto list = reader.List(kube::Pods, ns, opts);
  if (!list) return std::unexpected(k8s::FromAPIError(list.error()));
  return list->items;
}

// Collects the in-sync brokers of each partition, without those already terminating, and answers
// true if this pod's broker is in a partition that has no more than minISR of them. With minISR 2
// and brokers 0, 1 and 2 in sync, broker 0 may go, as 3 exceeds 2. If broker 2 is terminating, the
// count is 2 and removing broker 0 would leave 1, so the answer is true. A partition this broker
// is not in sync for has no say.
errors::Result<bool> KafkaMetadataHandler::DoesDeletionTriggerMinIsr(
    const http::RequestContext& ctx, const kafka_rest::KafkaRestClient& rest, const std::string& podName,
    std::int32_t minISR, std::int32_t brokerIdOffset, const std::vector<std::string>& terminating,
    const log::Logger& log) const {
  // A minimum below 1 is no minimum the cluster keeps: one in-sync replica is.
  if (minISR < 1) minISR = 1;
  log.Debug("trying to query replica metadata...");
  auto clusterId = rest.GetClusterID(ctx);
  if (!clusterId) return std::unexpected(clusterId.error());
  auto replicas = rest.GetReplicaMetadata(ctx, *clusterId);
  if (!replicas) return std::unexpected(replicas.error());
  log.Debug("processing replica metadata...");
  // No data is an error and not a free pass: with nothing to count, the loop below would find no
  // partition at its limit and answer false.
  if (!replicas->Data || replicas->Data->empty()) {
    return std::unexpected(errors::New(
        "replica metadata query returned an empty array. if kafka has authorization enabled, make sure kafkaRest "
        "user is added to authorization.superUsers or has read access on all topics. for rbac authorization find "
        "principal configured in dependencies.kafkaRest.authentication. for acl authorization find principal in "
        "the kafka.rest.client kafka property"));
  }
  std::set<std::int32_t> gone;
  // A terminating broker can still be reported in sync, so it is left out by hand. One name
  // without an ordinal fails the whole decision.
  for (const auto& name : terminating) {
    auto id = getBrokerId(name, brokerIdOffset);
    if (!id) return std::unexpected(id.error());
    gone.insert(*id);
  }
  std::map<std::string, std::vector<std::int32_t>> isr;
  for (const auto& r : *replicas->Data) {
    if (!r.IsInIsr || gone.count(r.BrokerId)) continue;
    auto& list = isr[r.TopicName + "-" + std::to_string(r.PartitionId)];
    // A broker listed twice counts once: rows for 0, 0 and 1 make 2 brokers, where a count of 3
    // would pass a minimum of 2.
    if (std::find(list.begin(), list.end(), r.BrokerId) == list.end()) list.push_back(r.BrokerId);
  }
  auto own = getBrokerId(podName, brokerIdOffset);
  if (!own) return std::unexpected(own.error());
  for (const auto& [partition, brokers] : isr) {
    if (static_cast<std::int32_t>(brokers.size()) <= minISR &&
        std::find(brokers.begin(), brokers.end(), *own) != brokers.end()) {
      log.Debug(log::Msg("deleting pod [" + podName + "] will result in less than the minimum insync replica limit [" +
                         std::to_string(minISR) + "] for topic-partition [" + partition + "]"));
      return true;
    }
  }
  return false;
}

PodValidator::PodValidator(const kube::Writer& client, const kube::Reader& reader, const util::Decoder& decoder,
                           std::unique_ptr<IKafkaMetadataHandler> metadata, RestClientBuilder rest, log::Logger log,
                           Clock clock)
    : client_(client),
      reader_(reader),
      decoder_(decoder),
      metadata_(std::move(metadata)),
      rest_(std::move(rest)),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

// True while the marker on the Kafka resource still blocks other deletions: it is younger than
// InflightMarkerLifetime and its pod is not known to be gone or terminating. No marker gives
// false, an unreadable one an error.
errors::Result<bool> PodValidator::checkForInflightDelete(const json::Value& kafka) const {
  const json::Value* raw = Annotation(kafka, metadata::InflightKafkaPodDeletionAnnotation);
  if (!raw) return false;
  if (!raw->is_string()) return std::unexpected(errors::New("inflight delete annotation is not a text"));
  auto m = KafkaDeleteMetadata::Unmarshal(raw->get<std::string>());
  if (!m) return std::unexpected(errors::New("cannot decode inflight delete annotation " + raw->get<std::string>()));
  auto start = kube::Time::Parse(m->StartTime);
  // A marker exactly at the end of its lifetime has expired. The limit keeps a marker from
  // blocking for good when the approved deletion never happens.
  if (clock_() >= start->t + InflightMarkerLifetime) return false;
  // A marker whose pod terminates or is gone has done its work.
  std::string ns = MetaText(kafka, "namespace");
  auto pod = k8s::GetPod(reader_, m->PodName, ns);
  if (!pod) {
    if (k8s::IsNotFound(pod.error())) return false;
    return true;  // unknown: keep deciding one at a time
  }
  return !HasDeletionTimestamp(*pod);
}

// Claims the right to decide by writing this pod's marker, and returns it. On success kafka holds
// the resource as the server returned it. A conflict is retried once on a fresh copy; a marker in
// force, a second conflict or another failure is an error.
errors::Result<KafkaDeleteMetadata> PodValidator::addOrUpdateInflightDeletionAnnotation(
    json::Value& kafka, const std::string& podName, const log::Logger& log) const {
  auto inForce = [&](const json::Value& obj) {
    auto busy = checkForInflightDelete(obj);
    if (!busy) {
      log.Error(busy.error(), "failed to parse inflight delete annotation");
      // An unreadable marker is logged and then overwritten; if it blocked, deletions would be
      // held up until someone removed it by hand.
      return false;
    }
    return *busy;
  };
  if (inForce(kafka)) return std::unexpected(errors::New(kSimultaneous));
  // Pod name and this time, cut to whole seconds, later show whose marker it is.
  KafkaDeleteMetadata mine{podName, kube::Time{std::chrono::floor<std::chrono::seconds>(clock_())}.RFC3339()};
  auto put = [&](json::Value& obj) {
    auto& meta = obj["metadata"];
    if (!meta.contains("annotations") || !meta["annotations"].is_object()) meta["annotations"] = json::Value::object();
    meta["annotations"][metadata::InflightKafkaPodDeletionAnnotation] = mine.Marshal();
  };
  put(kafka);
  std::string ns = MetaText(kafka, "namespace"), name = MetaText(kafka, "name");
  // The object goes back with the resource version it was read with, so when two reviews read the
  // same version the API server accepts one update and answers the other with a conflict. Without
  // that, both could find no marker and proceed.
  auto up = client_.Update(KafkaGVR(), ns, kafka);
  if (up) {
    // Takes over the new resource version, which a later removal needs to avoid a conflict with
    // this very write.
    kafka = *up;
    return mine;
  }
  if (!kube::IsConflict(up.error())) return std::unexpected(k8s::FromAPIError(up.error()));
  auto fresh = reader_.Get(KafkaGVR(), ns, name);
  if (!fresh) return std::unexpected(k8s::FromAPIError(fresh.error()));
  // The change that caused the conflict may be another review's marker, which must not be
  // overwritten.
  if (inForce(*fresh)) return std::unexpected(errors::New(kSimultaneous));
  put(*fresh);
  auto again = client_.Update(KafkaGVR(), ns, *fresh);
  if (!again) return std::unexpected(k8s::FromAPIError(again.error()));
  kafka = *again;
  return mine;
}

// Takes back this review's marker. The caller learns of no failure: it is logged with the
// annotation to remove by hand, and the verdict stands.
void PodValidator::removeInflightDeleteAnnotation(json::Value& kafka, const KafkaDeleteMetadata& mine,
                                                  const log::Logger& log) const {
  const std::string failure = std::string("kafka inflight pod delete annotation was not removed. remove the kafka "
                                          "annotation: ") +
                              metadata::InflightKafkaPodDeletionAnnotation;
  auto ours = [&](const json::Value& obj) {
    const json::Value* raw = Annotation(obj, metadata::InflightKafkaPodDeletionAnnotation);
    if (!raw || !raw->is_string()) return false;
    auto m = KafkaDeleteMetadata::Unmarshal(raw->get<std::string>());
    if (!m) {
      log.Error(errors::New("cannot decode inflight delete annotation"), log::Msg(failure));
      return false;
    }
    // Compares with the marker this review wrote, so one that another review has written since is
    // left alone.
    return *m == mine;
  };
  std::string ns = MetaText(kafka, "namespace"), name = MetaText(kafka, "name");
  if (!ours(kafka)) return;
  kafka["metadata"]["annotations"].erase(metadata::InflightKafkaPodDeletionAnnotation);
  auto up = client_.Update(KafkaGVR(), ns, kafka);
  if (up) return;
  log.Error(k8s::FromAPIError(up.error()), log::Msg(failure));
  // Any failed update gets a second try, not just a conflict. The first may have gone through
  // despite the error, and the check on the fresh copy then ends the work.
  auto fresh = reader_.Get(KafkaGVR(), ns, name);
  if (!fresh) {
    log.Error(k8s::FromAPIError(fresh.error()), log::Msg(failure));
    return;
  }
  if (!ours(*fresh)) return;
  (*fresh)["metadata"]["annotations"].erase(metadata::InflightKafkaPodDeletionAnnotation);
  if (auto again = client_.Update(KafkaGVR(), ns, *fresh); !again) {
    log.Error(k8s::FromAPIError(again.error()), log::Msg(failure));
  }
}

// Gathers what the check needs: a REST client for this cluster, the names of its terminating pods,
// and the minimum and broker id offset from the resource's status.
errors::Result<bool> PodValidator::doesDeletionTriggerMinIsr(const http::RequestContext& ctx,
                                                             const std::string& podName, const v1beta1::Kafka& kafka,
                                                             const log::Logger& log) const {
  auto rest = rest_(kafka);
  if (!rest) return std::unexpected(rest.error());
  auto pods = GetPodListWithSelector(reader_, kafka.metadata.namespace_, "app=" + kafka.metadata.name);
  if (!pods) return std::unexpected(pods.error());
  std::vector<std::string> terminating;
  for (const auto& p : *pods) {
    if (HasDeletionTimestamp(p)) terminating.push_back(MetaText(p, "name"));
  }
  return metadata_->DoesDeletionTriggerMinIsr(ctx, **rest, podName, kafka.status.minISR, kafka.status.brokerIdOffset,
                                              terminating, log);
}

// Every return before the marker step leaves the cluster unchanged, so an exemption that needs no
// marker belongs above it.
util::Response PodValidator::Validate(const util::Request& req) const {
  log::Logger log = util::RequestLogger(log_, req);
  auto pod = k8s::GetPod(reader_, req.name, req.namespace_);
  if (!pod) return *util::ExistenceFailure(log, pod.error(), "pod");
  if (Lower(Label(*pod, metadata::PodTypeLabel)) != "kafka") {
    return util::AllowResponse(log, "pod does not belong to a kafka cluster");
  }
  if (HasDeletionTimestamp(*pod)) return util::AllowResponse(log, "pod already being deleted");
  if (!PodReady(*pod)) return util::AllowResponse(log, "pod is in non-ready state");
  auto ns = k8s::GetNamespace(reader_, req.namespace_);
  if (!ns) return util::ErrorResponse(log, ns.error(), "failed to get namespace");
  if (metadata::IsTrue(Label(*ns, metadata::AllowKafkaPodDeletionLabel))) {
    return util::AllowResponse(log, std::string("namespace has label: ") + metadata::AllowKafkaPodDeletionLabel);
  }
  std::string podName = MetaText(*pod, "name");
  if (podName.empty()) podName = req.name;
  if (!HasLabel(*pod, metadata::AppLabel)) {
    return util::ErrorResponse(log, errors::New("pod [" + podName + "] missing app label"), "pod missing label");
  }
  // Kept as raw JSON beside the decoded form: the marker is written back with this object, so
  // fields that v1beta1::Kafka does not have are not lost.
  auto raw = reader_.Get(KafkaGVR(), req.namespace_, Label(*pod, metadata::AppLabel));
  if (!raw) return *util::ExistenceFailure(log, k8s::FromAPIError(raw.error()), "kafka");
  if (HasDeletionTimestamp(*raw)) return util::AllowResponse(log, "kafka already being deleted");
  auto kafka = decoder_.Decode<v1beta1::Kafka>(*raw);
  if (!kafka) return util::ErrorResponse(log, kafka.error(), "failed to get kafka");
  if (metadata::HasTrue(kafka->metadata.labels, metadata::DisableLabel)) {
    return util::AllowResponse(log, std::string("kafka has label: ") + metadata::DisableLabel);
  }
  if (metadata::HasTrue(kafka->metadata.labels, metadata::AllowKafkaPodDeletionLabel)) {
    return util::AllowResponse(log, std::string("kafka has label: ") + metadata::AllowKafkaPodDeletionLabel);
  }
  if (kafka->metadata.annotations.count(metadata::ClusterScaleMetadataAnnotation)) {
    auto md = workflow::scale::util::GetScaleMetadata(*raw);
    if (!md) return util::ErrorResponse(log, md.error(), "failed to parse scale metadata");
    // Metadata without a state leaves this empty, which matches no final state and so refuses the
    // deletion.
    std::string state = *md ? (*md)->Kafka.State : std::string();
    if (state == "BrokerRemovalCompleted" || state == "BrokerExclusionRemoved" || state == "ShrinkDone") {
      return util::AllowResponse(log, "shrink in final state [" + state + "], allowing pod deletion");
    }
    return util::DenyResponse(log, "shrink in progress");
  }
  if (kafka->spec.replicas < 3) {
    return util::AllowResponse(log, "kafka's spec.replicas is less than 3, cannot safely preserve minIsr");
  }

  http::RequestContext ctx;
  // The budget starts before the marker is written, so time spent on that shortens what is left
  // for the REST queries.
  ctx.Deadline = std::chrono::steady_clock::now() + req.budget;
  std::optional<KafkaDeleteMetadata> mine;
  json::Value current = *raw;
  if (!req.dryRun) {
    auto marker = addOrUpdateInflightDeletionAnnotation(current, podName, log);
    if (!marker) {
      // The Kafka resource vanished between the read and the write, so there is no cluster left to
      // protect.
      if (k8s::IsNotFound(marker.error())) return util::AllowResponse(log, "kafka already deleted");
      return util::ErrorResponse(log, marker.error(), "failed to update kafka cr");
    }
    mine = *marker;
  }
  // A lambda, so that refusals and failed queries alike come back to the marker removal below
  // instead of leaving Validate.
  auto decide = [&]() -> util::Response {
    auto triggers = doesDeletionTriggerMinIsr(ctx, podName, *kafka, log);
    if (!triggers) return util::ErrorResponse(log, triggers.error(), "failed to get minISR metadata");
    if (*triggers) {
      return util::DenyResponse(log, "pod [" + podName +
                                         "] is an insync replica for one or more partitions at their minISR limit, "
                                         "removing it will result in data loss");
    }
    return util::AllowResponse(log, "removing pod [" + podName + "] will not impact minISR for any of its partitions");
  };
  util::Response out = decide();
  // An allowed deletion keeps its marker until the pod terminates (or the
  // marker expires): the next decision must not count this pod in sync.
  if (mine && !out.allowed) removeInflightDeleteAnnotation(current, *mine, log);
  return out;
}

}  // namespace ostrel::webhooks::resources::pod
