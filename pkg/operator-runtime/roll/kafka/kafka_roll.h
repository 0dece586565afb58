#pragma once
// The roll driver of broker and KRaft controller StatefulSets. Its cluster
// check asks every pod at once: brokers must report no under-replicated
// partitions, KRaft controllers must be no more than 1000 offsets behind the
// most advanced one. Before a broker pod is rolled it asks the broker for a
// controlled shutdown where the broker offers one; after a broker pod is
// back it checks through Jolokia that the broker runs.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/operator-runtime/roll/kafka/broker_client.h"
#include "pkg/operator-runtime/roll/roll_utils/roll_utils.h"

namespace ostrel::operator_runtime::roll::kafka {

// The value of the driver counters' controller attribute.
inline constexpr char pkgName[] = "ostrel-operator/pkg/operator-runtime/roll/kafka";
inline constexpr std::int64_t KRaftMaxAllowedOffsetLag = 1000;
// The HTTP time-out of the roll's requests.
inline constexpr std::chrono::seconds kRollRequestTimeout{120};

// What asking all pods gave; maps keyed by pod ordinal.
struct ClusterState {
  int Replicas = 0;
  int Completed = 0;
  int UnderReplicated = 0;
  std::map<roll_utils::PodOrdinal, std::int64_t> LogEndOffsets;  // KRaft controllers
  std::map<roll_utils::PodOrdinal, std::int64_t> BrokerIdToURP;  // brokers
  // "broker-%d has %d URPs, " per broker in ordinal order, then
  // "%d/%d completed, %d/%d under replicated".
  std::string Report() const;
};

class KafkaRoll final : public roll_utils::BaseRoll {
 public:
  KafkaRoll(const log::Logger& log, const kube::Writer& client, std::shared_ptr<const RollClient> rollClient,
            json::Value statefulSet, bool disablePreCheck, std::vector<json::Value> pods, const std::string& domain,
            bool isKRaftController);

  void Cleanup() override {}
  std::pair<roll_utils::ClusterRollableStatus, errors::ErrorValue> ClusterRollable(const Context& ctx) override;
  errors::Result<bool> PostRoll(const Context& ctx, roll_utils::PodOrdinal ordinal) override;
  errors::Result<bool> PreRoll(const Context& ctx, roll_utils::PodOrdinal ordinal) override;

  std::pair<roll_utils::ClusterRollableStatus, errors::ErrorValue> ClusterRollableURP(const Context& ctx);
  std::pair<roll_utils::ClusterRollableStatus, errors::ErrorValue> ClusterRollableLogEndOffset(const Context& ctx);
  // One task per pod, all at once; the first failure cancels the others.
  std::pair<ClusterState, errors::ErrorValue> queryClusterState(const Context& ctx, bool logEndOffsets);

  const std::vector<KafkaBrokerClient>& Brokers() const { return brokers_; }

 private:
  void CountFailure(const errors::ErrorValue& err, const char* fatalMessage) const;
  std::int64_t DesiredReplicas() const;

  log::Logger log_;
  std::shared_ptr<const RollClient> rollClient_;
  std::vector<KafkaBrokerClient> brokers_;
  bool isKRaftController_;
};

// The driver over a ClientV1 whose HTTP client comes from the StatefulSet's
// Jolokia settings (120 s); that client's construction error is returned.
errors::Result<std::unique_ptr<KafkaRoll>> NewKafkaRollWithKRaft(const log::Logger& log, const kube::Writer& client,
                                                                 json::Value statefulSet, std::vector<json::Value> pods,
                                                                 const std::string& domain, bool disablePreCheck,
                                                                 bool isKRaftController);
std::unique_ptr<KafkaRoll> NewKafkaRollWithRollClient(const log::Logger& log, const kube::Writer& client,
                                                      std::shared_ptr<const RollClient> rollClient,
                                                      json::Value statefulSet, bool disablePreCheck,
                                                      std::vector<json::Value> pods, const std::string& domain,
                                                      bool isKRaftController);

}  // namespace ostrel::operator_runtime::roll::kafka
