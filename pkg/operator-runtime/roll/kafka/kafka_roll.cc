#include "pkg/operator-runtime/roll/kafka/kafka_roll.h"

#include <mutex>
#include <stop_token>
#include <thread>

#include "pkg/k8s/util.h"
#include "pkg/metrics/metrics.h"
#include "pkg/operator-runtime/roll/rollerror/rollerror.h"
#include "platform/json/json.h"

namespace ostrel::operator_runtime::roll::kafka {
namespace {

namespace re = rollerror;
using roll_utils::ClusterNotRollable;
using roll_utils::ClusterRollableStatus;
using roll_utils::PodOrdinal;

std::string Decimal(std::int64_t n) { return std::to_string(n); }

// A context that also stops when `stop` is requested.
struct DerivedContext {
  DerivedContext(const Context& parent)
      : ctx(parent), forward(parent.Stop, [this] { source.request_stop(); }) {
    ctx.Stop = source.get_token();
  }
  std::stop_source source;
  Context ctx;
  std::stop_callback<std::function<void()>> forward;
};

}  // namespace

std::string ClusterState::Report() const {
  std::string out;
  for (const auto& [ordinal, urps] : BrokerIdToURP)
    out += "broker-" + Decimal(ordinal) + " has " + Decimal(urps) + " URPs, ";
  const std::size_t n = BrokerIdToURP.size();
  out += Decimal(Completed) + "/" + Decimal(n) + " completed, " + Decimal(UnderReplicated) + "/" + Decimal(n) +
         " under replicated";
  return out;
}

KafkaRoll::KafkaRoll(const log::Logger& log, const kube::Writer& client, std::shared_ptr<const RollClient> rollClient,
                     json::Value statefulSet, bool disablePreCheck, std::vector<json::Value> pods,
                     const std::string& domain, bool isKRaftController)
    : BaseRoll(client, statefulSet, pods, log),
      log_(log.WithValues("client", "rollClient")),
      rollClient_(std::move(rollClient)),
      isKRaftController_(isKRaftController) {
  for (const auto& pod : Pods) brokers_.emplace_back(log_, *rollClient_, pod, domain, disablePreCheck);
}

std::int64_t KafkaRoll::DesiredReplicas() const {
  auto s = Statefulset.find("spec");
  if (s == Statefulset.end() || !s->is_object()) return 0;
  auto r = s->find("replicas");
  return r != s->end() && r->is_number_integer() ? r->get<std::int64_t>() : 0;
}

std::pair<ClusterState, errors::ErrorValue> KafkaRoll::queryClusterState(const Context& ctx, bool logEndOffsets) {
  ClusterState state;
  state.Replicas = static_cast<int>(brokers_.size());
  DerivedContext group(ctx);
  std::mutex mu;  // guards results and first
  std::map<PodOrdinal, std::int64_t> results;
  errors::ErrorValue first;
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(brokers_.size());
    for (const auto& b : brokers_) {
      tasks.emplace_back([&, client = &b] {
        auto answer = logEndOffsets ? client->QueryLogEndOffset(group.ctx) : client->QueryURPs(group.ctx);
        std::lock_guard lock(mu);
        if (answer) {
          results[client->BrokerID()] = *answer;
          return;
        }
        if (first) return;
        const std::string id = Decimal(client->BrokerID());
        std::string what = logEndOffsets ? "failed to query kRaft controller " + id + " for log end offset"
                                         : "failed to query broker " + id + " for URPs";
        first = re::New(re::ReasonOf(answer.error()), std::move(what), answer.error());
        group.source.request_stop();
      });
    }
  }  // joins every task
  if (first) return {state, first};
  state.Completed = static_cast<int>(results.size());
  if (logEndOffsets) {
    state.LogEndOffsets = std::move(results);
  } else {
    for (const auto& [o, urps] : results) state.UnderReplicated += urps != 0 ? 1 : 0;
    state.BrokerIdToURP = std::move(results);
  }
  return {state, {}};
}

void KafkaRoll::CountFailure(const errors::ErrorValue& err, const char* fatalMessage) const {
  const std::string ns = ostrel::k8s::MetadataText(Statefulset, "namespace"),
                    name = ostrel::k8s::MetadataText(Statefulset, "name");
  if (re::IsTransient(err)) {
    log_.Error(err, "Querying cluster state error");
    metrics::IncrementWithAllAttributes(metrics::KafkaClusterRollsQueryErrorCount, ns, name, pkgName);
  } else {
    log_.Error(err, fatalMessage);
    metrics::IncrementWithAllAttributes(metrics::KafkaClusterRollsFatalErrorCount, ns, name, pkgName);
  }
}

std::pair<ClusterRollableStatus, errors::ErrorValue> KafkaRoll::ClusterRollable(const Context& ctx) {
  return isKRaftController_ ? ClusterRollableLogEndOffset(ctx) : ClusterRollableURP(ctx);
}

std::pair<ClusterRollableStatus, errors::ErrorValue> KafkaRoll::ClusterRollableURP(const Context& ctx) {
  log_.Debug("querying cluster state");
  auto [state, err] = queryClusterState(ctx, false);
  if (err) {
    CountFailure(err, "fatal error occurred during kafka cluster state query");
    return {ClusterNotRollable, err};
  }
  log_.Info("cluster state", "report", state.Report());
  const std::int64_t desired = DesiredReplicas();
  if (desired == state.Completed) {
    if (state.UnderReplicated == 0) {
      log_.Debug("cluster eligible for roll");
      return {roll_utils::ClusterRollable, {}};
    }
    log_.Info(Decimal(state.UnderReplicated) + " brokers reported under replicated partitions");
    return {ClusterNotRollable, {}};
  }
  log_.Info("Queried " + Decimal(desired) + " Kafka brokers for health, but only " + Decimal(state.Completed) +
            " completed");
  return {ClusterNotRollable, {}};
}

std::pair<ClusterRollableStatus, errors::ErrorValue> KafkaRoll::ClusterRollableLogEndOffset(const Context& ctx) {
  log_.Debug("querying cluster state log end offset");
  auto [state, err] = queryClusterState(ctx, true);
  if (err) {
    CountFailure(err, "fatal error occurred during kRaft kafka cluster state query");
    return {ClusterNotRollable, err};
  }
  const std::int64_t desired = DesiredReplicas();
  if (desired != state.Completed) {
    log_.Info("Queried " + Decimal(desired) + " KRaft Kafka controllers for health, but only " +
              Decimal(state.Completed) + " completed");
    return {ClusterNotRollable, {}};
  }
  // Maps are in ordinal order: the lowest ordinal is named first.
  std::int64_t leading = 0;
  for (const auto& [ordinal, offset] : state.LogEndOffsets) {
    if (offset < 0) {
      log_.Info("kRaft controller " + Decimal(ordinal) + " is unreachable");
      return {ClusterNotRollable, {}};
    }
    leading = std::max(leading, offset);
  }
  for (const auto& [ordinal, offset] : state.LogEndOffsets) {
    if (leading - offset > KRaftMaxAllowedOffsetLag) {
      log_.Info("kRaft controller " + Decimal(ordinal) + " reported offset " + Decimal(offset) +
                " while the primary controller was at offset " + Decimal(leading) + ". The max allowed offset lag is " +
                Decimal(KRaftMaxAllowedOffsetLag));
      return {ClusterNotRollable, {}};
    }
  }
  log_.Debug("kRaft controller cluster eligible for roll");
  return {roll_utils::ClusterRollable, {}};
}

errors::Result<bool> KafkaRoll::PreRoll(const Context& ctx, PodOrdinal ordinal) {
  bool matched = false;
  for (const auto& b : brokers_) {
    if (b.BrokerID() != ordinal) continue;
    matched = true;
    if (auto r = b.Roll(ctx); !r) return std::unexpected(r.error());
  }
  return matched;
}

errors::Result<bool> KafkaRoll::PostRoll(const Context& ctx, PodOrdinal ordinal) {
  if (isKRaftController_) {
    log_.Debug("postRoll validation done only for brokers");
    return true;
  }
  for (const auto& b : brokers_) {
    if (b.BrokerID() != ordinal) continue;
    auto running = b.IsBrokerRunning(ctx);
    if (!running) {
      log_.Error(running.error(), "error while fetching broker status status for the", "pod", ordinal);
      return std::unexpected(re::New("", "failed to fetch broker running for kafka-" + Decimal(ordinal)));
    }
    if (!*running) {
      log_.Info("kafka-" + Decimal(ordinal) + " is not in running state yet");
      return false;
    }
    return true;
  }
  log_.Error(errors::New("kafka-" + Decimal(ordinal) + " does not have associated broker client"), "broker not found");
  return std::unexpected(re::New(re::NotFound, "failed to find broker client for kafka-" + Decimal(ordinal)));
}

errors::Result<std::unique_ptr<KafkaRoll>> NewKafkaRollWithKRaft(const log::Logger& log, const kube::Writer& client,
                                                                 json::Value statefulSet, std::vector<json::Value> pods,
                                                                 const std::string& domain, bool disablePreCheck,
                                                                 bool isKRaftController) {
  auto http = NewHttpClient(statefulSet, client, kRollRequestTimeout);
  if (!http) return std::unexpected(http.error());
  auto rollClient = std::make_shared<ClientV1>(log, std::move(*http));
  return NewKafkaRollWithRollClient(log, client, std::move(rollClient), std::move(statefulSet), disablePreCheck,
                                    std::move(pods), domain, isKRaftController);
}

std::unique_ptr<KafkaRoll> NewKafkaRollWithRollClient(const log::Logger& log, const kube::Writer& client,
                                                      std::shared_ptr<const RollClient> rollClient,
                                                      json::Value statefulSet, bool disablePreCheck,
                                                      std::vector<json::Value> pods, const std::string& domain,
                                                      bool isKRaftController) {
  return std::make_unique<KafkaRoll>(log, client, std::move(rollClient), std::move(statefulSet), disablePreCheck,
                                     std::move(pods), domain, isKRaftController);
}

}  // namespace ostrel::operator_runtime::roll::kafka
