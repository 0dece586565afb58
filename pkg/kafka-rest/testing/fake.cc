#include "pkg/kafka-rest/testing/fake.h"

namespace ostrel::kafka_rest::testing {

namespace {

// Operations answered with this error skip Enter, so they leave no entry in the call log and Fail
// has no effect on them.
errors::ErrorValue NotInFake(const char* op) {
  return errors::New(std::string(op) + " is not served by the fake Kafka REST service");
}

// The interface methods are const, yet they can change topics because s_ is a reference to a
// non-const fake. Topics are keyed by name alone: clusterId goes into the call log but does not
// separate topics, so "orders" under two cluster ids is one entry.
class FakeKafkaRestClient final : public KafkaRestClient {
 public:
  explicit FakeKafkaRestClient(FakeKafkaRest& s) : s_(s) {}

  errors::Status BatchUpdateBrokerConfig(const http::RequestContext&, std::int32_t, const std::string&,
                                         const ConfigMap&) const override {
    return std::unexpected(NotInFake("BatchUpdateBrokerConfig"));
  }
  errors::Result<bool> TethraExists(const http::RequestContext&, const std::string&, const std::string&) const override {
    return std::unexpected(NotInFake("TethraExists"));
  }
  errors::Status CreateTethra(const http::RequestContext&, const std::string&, const std::string&, const std::string&,
                              const ConfigMap&, bool) const override {
    return std::unexpected(NotInFake("CreateTethra"));
  }
  errors::Status CreateMirrorTopic(const http::RequestContext&, const std::string&, const std::string&,
                                   const std::string&, const std::string&, const ConfigMap&,
                                   std::int32_t) const override {
    return std::unexpected(NotInFake("CreateMirrorTopic"));
  }
  errors::Status CreateTopic(const http::RequestContext&, const std::string& clusterId, const std::string& topicName,
                             std::int32_t partitionCount, std::int32_t replicationFactor,
                             const ConfigMap& configs) const override {
    // The log keeps the arguments as requested, before defaults are filled in. Cluster "c1", topic
    // "orders", counts 0 and 3 and the config a=1 are logged as "CreateTopic c1 orders p=0 rf=3
    // a=1".
    std::string detail = clusterId + " " + topicName + " p=" + std::to_string(partitionCount) +
                         " rf=" + std::to_string(replicationFactor);
    for (const auto& [k, v] : configs) detail += " " + k + "=" + v;
    if (auto err = s_.Enter("CreateTopic", detail)) return std::unexpected(err);
    std::lock_guard lock(s_.mu);
    // A duplicate is refused and the stored topic stays as it was, but the attempt is already in
    // the call log.
    if (s_.topics.contains(topicName)) return std::unexpected(errors::E(errors::KindHTTPError, "topic exists"));
    // Zero selects the fake's default and any other value is stored as given. With
    // defaultPartitions at 6, a request for 0 partitions stores 6 and a request for 2 stores 2.
    s_.topics[topicName] = FakeTopic{partitionCount ? partitionCount : s_.defaultPartitions,
                                     replicationFactor ? replicationFactor : s_.defaultReplicationFactor, configs};
    return {};
  }
  errors::Status DeleteTethra(const http::RequestContext&, const std::string&, const std::string&) const override {
    return std::unexpected(NotInFake("DeleteTethra"));
  }
  errors::Status DeleteTopic(const http::RequestContext&, const std::string& clusterId,
                             const std::string& topicName) const override {
    if (auto err = s_.Enter("DeleteTopic", clusterId + " " + topicName)) return std::unexpected(err);
    std::lock_guard lock(s_.mu);
    // Erasing an unknown name does nothing, so deleting a missing topic succeeds as well.
    s_.topics.erase(topicName);
    return {};
  }
  errors::Status FailoverMirrorTopics(const http::RequestContext&, const std::string&, const std::string&,
                                      const std::vector<std::string>&) const override {
    return std::unexpected(NotInFake("FailoverMirrorTopics"));
  }
  errors::Result<v3::BrokerConfigData> GetBrokerConfig(const http::RequestContext&, std::int32_t, const std::string&,
                                                       const std::string&) const override {
    return std::unexpected(NotInFake("GetBrokerConfig"));
  }
  errors::Result<std::string> GetClusterID(const http::RequestContext&) const override {
    if (auto err = s_.Enter("GetClusterID", "")) return std::unexpected(err);
    return s_.clusterId;
  }
  errors::Result<std::string> GetTethraId(const http::RequestContext&, const std::string&,
                                          const std::string&) const override {
    return std::unexpected(NotInFake("GetTethraId"));
  }
  errors::Result<std::map<std::string, v1beta1::MirrorTopicStatus>> GetMirrorTopics(const http::RequestContext&,
                                                                                    const std::string&,
                                                                                    const std::string&) const override {
    return std::unexpected(NotInFake("GetMirrorTopics"));
  }
  errors::Result<std::int32_t> GetPartitionCount(const http::RequestContext&, const std::string& clusterId,
                                                 const std::string& topicName, std::int32_t fallback) const override {
    if (auto err = s_.Enter("GetPartitionCount", clusterId + " " + topicName)) return std::unexpected(err);
    std::lock_guard lock(s_.mu);
    auto it = s_.topics.find(topicName);
    // An unknown topic is not an error here: the caller gets its own fallback back. An error
    // result comes only from an injected failure.
    return it == s_.topics.end() ? fallback : it->second.partitions;
  }
  errors::Result<std::map<std::int32_t, int>> GetPartitionCountForBrokers(const http::RequestContext&,
                                                                          const std::string&,
                                                                          const std::vector<std::int32_t>&) const override {
    return std::unexpected(NotInFake("GetPartitionCountForBrokers"));
  }
  errors::Result<int> GetRemoveBrokerStatus(const http::RequestContext&, const std::string&,
                                            const std::vector<std::int32_t>&) const override {
    return std::unexpected(NotInFake("GetRemoveBrokerStatus"));
  }
  errors::Result<v3::ReplicaStatusDataList> GetReplicaMetadata(const http::RequestContext&,
                                                               const std::string&) const override {
    return std::unexpected(NotInFake("GetReplicaMetadata"));
  }
  errors::Result<std::int32_t> GetReplicationFactorCount(const http::RequestContext&, const std::string& clusterId,
                                                         const std::string& topicName, std::int32_t rf) const override {
    if (auto err = s_.Enter("GetReplicationFactorCount", clusterId + " " + topicName)) return std::unexpected(err);
    std::lock_guard lock(s_.mu);
    auto it = s_.topics.find(topicName);
    // Follows the same rule as GetPartitionCount, with rf as the value returned for an unknown
    // topic.
    return it == s_.topics.end() ? rf : it->second.replicationFactor;
  }
  errors::Result<ConfigMap> GetTopicConfigs(const http::RequestContext&, const std::string& clusterId,
                                            const std::string& topicName) const override {
    if (auto err = s_.Enter("GetTopicConfigs", clusterId + " " + topicName)) return std::unexpected(err);
    std::lock_guard lock(s_.mu);
    auto it = s_.topics.find(topicName);
    // An unknown topic and a topic without configs both give an empty map; TopicExists tells the
    // two apart.
    return it == s_.topics.end() ? ConfigMap{} : it->second.configs;
  }
  errors::Status PauseMirrorTopics(const http::RequestContext&, const std::string&, const std::string&,
                                   const std::vector<std::string>&) const override {
    return std::unexpected(NotInFake("PauseMirrorTopics"));
  }
  errors::Status PromoteMirrorTopics(const http::RequestContext&, const std::string&, const std::string&,
                                     const std::vector<std::string>&) const override {
    return std::unexpected(NotInFake("PromoteMirrorTopics"));
  }
  errors::Status RemoveBrokerExclusion(const http::RequestContext&, const std::string&,
                                       const std::vector<std::int32_t>&) const override {
    return std::unexpected(NotInFake("RemoveBrokerExclusion"));
  }
  errors::Status RemoveBrokers(const http::RequestContext&, const std::string&,
                               const std::vector<std::int32_t>&) const override {
    return std::unexpected(NotInFake("RemoveBrokers"));
  }
  errors::Status ResumeMirrorTopics(const http::RequestContext&, const std::string&, const std::string&,
                                    const std::vector<std::string>&) const override {
    return std::unexpected(NotInFake("ResumeMirrorTopics"));
  }
  errors::Status SyncTethraConfigs(const http::RequestContext&, const std::string&, const std::string&,
                                   const ConfigMap&, const std::vector<std::string>&) const override {
    return std::unexpected(NotInFake("SyncTethraConfigs"));
  }
  errors::Status SyncTopicConfigs(const http::RequestContext&, const std::string& clusterId,
                                  const std::string& topicName, const ConfigMap& topicConfigs) const override {
    // Returning ahead of Enter means an empty sync is not logged, cannot hit an injected failure
    // and succeeds even for an unknown topic.
    if (topicConfigs.empty()) return {};  // nothing is sent
    std::string detail = clusterId + " " + topicName;
    for (const auto& [k, v] : topicConfigs) detail += " " + k + "=" + v;
    if (auto err = s_.Enter("SyncTopicConfigs", detail)) return std::unexpected(err);
    std::lock_guard lock(s_.mu);
    auto it = s_.topics.find(topicName);
    if (it == s_.topics.end()) return std::unexpected(errors::E(errors::KindHTTPError, "topic not found"));
    // Merges into the stored configs rather than replacing them. Stored a=1, b=2 with a sync of
    // b=3 ends as a=1, b=3, so a key left out of the request keeps its value.
    for (const auto& [k, v] : topicConfigs) it->second.configs[k] = v;
    return {};
  }
  errors::Result<bool> TopicExists(const http::RequestContext&, const std::string& clusterId,
                                   const std::string& topicName) const override {
    if (auto err = s_.Enter("TopicExists", clusterId + " " + topicName)) return std::unexpected(err);
    std::lock_guard lock(s_.mu);
    return s_.topics.contains(topicName);
  }
  errors::Status UpdateBrokerConfig(const http::RequestContext&, std::int32_t, const std::string&, const std::string&,
                                    const std::string&) const override {
    return std::unexpected(NotInFake("UpdateBrokerConfig"));
  }

 private:
  FakeKafkaRest& s_;
};

// Keeps role bindings as entries of principal, role, scope text and pattern text. Create and
// delete build that entry in the same way, so a delete finds a binding only when all four parts
// are equal.
class FakeTollanClient final : public TollanRestClient {
 public:
  explicit FakeTollanClient(FakeTollan& s) : s_(s) {}
  errors::Status CreateRolebinding(const http::RequestContext&, const std::string& principal,
                                   const std::string& roleName, const tollanv1::TollanScope& scope,
                                   const std::vector<tollanv1::ResourcePattern>& patterns) const override {
    if (auto err = s_.Enter("CreateRolebinding", Detail(principal, roleName, scope, patterns)))
      return std::unexpected(err);
    std::lock_guard lock(s_.mu);
    // Without patterns a single entry with an empty pattern text stands for the whole scope.
    // Otherwise there is one entry per pattern, so two different patterns give two entries. Since
    // bindings is a set, repeating a create changes nothing and still succeeds.
    if (patterns.empty()) s_.bindings.insert({principal, roleName, ScopeText(scope), ""});
    for (const auto& p : patterns) s_.bindings.insert({principal, roleName, ScopeText(scope), PatternText(p)});
    return {};
  }
  errors::Status DeleteRolebinding(const http::RequestContext&, const std::string& principal,
                                   const std::string& roleName, const tollanv1::TollanScope& scope,
                                   const std::vector<tollanv1::ResourcePattern>& patterns) const override {
    if (auto err = s_.Enter("DeleteRolebinding", Detail(principal, roleName, scope, patterns)))
      return std::unexpected(err);
    std::lock_guard lock(s_.mu);
    // Without patterns only the entry with the empty pattern text goes; entries made with patterns
    // for the same principal, role and scope remain. Erasing an absent entry is no error.
    if (patterns.empty()) s_.bindings.erase({principal, roleName, ScopeText(scope), ""});
    for (const auto& p : patterns) s_.bindings.erase({principal, roleName, ScopeText(scope), PatternText(p)});
    return {};
  }
  errors::Result<std::string> GetKafkaClusterId(const http::RequestContext&) const override {
    if (auto err = s_.Enter("GetKafkaClusterId", "")) return std::unexpected(err);
    return s_.clusterId;
  }
  errors::Result<bool> IsRolebindingAvailable(const http::RequestContext&, const std::string&, const std::string&,
                                              const tollanv1::TollanScope&,
                                              const std::vector<tollanv1::ResourcePattern>&) const override {
    // Builds its own message because NotInFake names the Kafka REST service. The call is not
    // logged.
    return std::unexpected(errors::New("IsRolebindingAvailable is not served by the fake Tollan service"));
  }

 private:
  // Writes one log line for create and delete, with patterns in the order given. Principal
  // "User:a", role "Reader", cluster name "prod" and one pattern give "User:a Reader name=prod
  // Topic:x:LITERAL".
  static std::string Detail(const std::string& principal, const std::string& role, const tollanv1::TollanScope& scope,
                            const std::vector<tollanv1::ResourcePattern>& patterns) {
    std::string d = principal + " " + role + " " + ScopeText(scope);
    for (const auto& p : patterns) d += " " + PatternText(p);
    return d;
  }
  FakeTollan& s_;
};

}  // namespace

// A non-empty ClusterName wins and the Clusters fields are then ignored. Otherwise all four ids
// are written, empty ones included, as in "kafka=k1,connect=,quarn=,lexicor=". The text is part of
// the binding key, so changing the format also changes what tests must compare with.
std::string ScopeText(const tollanv1::TollanScope& scope) {
  if (!scope.ClusterName.empty()) return "name=" + scope.ClusterName;
  const auto& c = scope.Clusters;
  return "kafka=" + c.KafkaCluster + ",connect=" + c.ConnectCluster + ",quarn=" + c.QuarnCluster +
         ",lexicor=" + c.LexicorCluster;
}

// Joins the parts in the order type, name, pattern type, for example "Topic:orders:LITERAL". The
// result serves both as part of the binding key and as log text.
std::string PatternText(const tollanv1::ResourcePattern& p) {
  return p.ResourceType + ":" + p.Name + ":" + p.PatternType;
}

// The lambda captures this and the clients keep a reference, so the fake must outlive the factory
// and the clients made from it. Credentials and HTTP settings are ignored, while the endpoint is
// recorded once per client created, repeats included.
KafkaRestAPIFactory FakeKafkaRest::Factory() {
  return [this](const std::string& endpoint, const Credentials*, const HTTPClientConfig*,
                const log::Logger&) -> errors::Result<std::unique_ptr<KafkaRestClient>> {
    {
      std::lock_guard lock(mu);
      endpoints_.push_back(endpoint);
    }
    return std::make_unique<FakeKafkaRestClient>(*this);
  };
}

// Makes an operation fail from now on, not just once, until Clear is called with the same name.
// The name must match the one the client method passes to Enter, such as "CreateTopic".
void FakeKafkaRest::Fail(const std::string& op) {
  std::lock_guard lock(mu);
  failing_.insert(op);
}
void FakeKafkaRest::Clear(const std::string& op) {
  std::lock_guard lock(mu);
  failing_.erase(op);
}
// Returns a copy and leaves the log in place, unlike Take.
std::vector<std::string> FakeKafkaRest::Calls() const {
  std::lock_guard lock(mu);
  return calls_;
}
// Hands over the log and empties it in one locked step, so a call logged by another thread lands
// either in this result or in the next one. Recorded endpoints are not reset.
std::vector<std::string> FakeKafkaRest::Take() {
  std::lock_guard lock(mu);
  return std::exchange(calls_, {});
}
std::vector<std::string> FakeKafkaRest::Endpoints() const {
  std::lock_guard lock(mu);
  return endpoints_;
}
bool FakeKafkaRest::HasTopic(const std::string& name) const {
  std::lock_guard lock(mu);
  return topics.contains(name);
}
// An unknown name gives a default-constructed FakeTopic, so use HasTopic where absence matters.
// The result is a copy, and changing it does not touch the fake.
FakeTopic FakeKafkaRest::Topic(const std::string& name) const {
  std::lock_guard lock(mu);
  auto it = topics.find(name);
  return it == topics.end() ? FakeTopic{} : it->second;
}
// Sets up state directly: nothing is logged, injected failures do not apply, an existing topic is
// replaced, and zero counts are stored as they are instead of becoming defaults.
void FakeKafkaRest::PutTopic(const std::string& name, FakeTopic t) {
  std::lock_guard lock(mu);
  topics[name] = std::move(t);
}
// Removes a topic behind the client's back, without a log entry. An unknown name is ignored.
void FakeKafkaRest::DropTopic(const std::string& name) {
  std::lock_guard lock(mu);
  topics.erase(name);
}
// Logs before it looks for a failure, so refused calls show up too. After Fail("DeleteTopic"),
// deleting "orders" in "c1" logs "DeleteTopic c1 orders", returns the error and leaves the topic
// in place. An empty ErrorValue tests false in the callers and lets them go on.
errors::ErrorValue FakeKafkaRest::Enter(const std::string& op, const std::string& detail) const {
  std::lock_guard lock(mu);
  // Without a detail the bare operation name is logged, with no trailing space, as for
  // GetClusterID.
  calls_.push_back(detail.empty() ? op : op + " " + detail);
  if (failing_.contains(op))
    return errors::E(errors::KindHTTPError, "Kafka REST request failed: " + op + ": 500 Internal Server Error");
  return {};
}

// Has the same lifetime rule as the Kafka REST factory, but the endpoint is ignored here and not
// recorded.
TollanRestAPIFactory FakeTollan::Factory() {
  return [this](const std::string&, const http::Credentials*, const http::HTTPClientConfig*,
                const log::Logger&) -> errors::Result<std::unique_ptr<TollanRestClient>> {
    return std::make_unique<FakeTollanClient>(*this);
  };
}
void FakeTollan::Fail(const std::string& op) {
  std::lock_guard lock(mu);
  failing_.insert(op);
}
void FakeTollan::Clear(const std::string& op) {
  std::lock_guard lock(mu);
  failing_.erase(op);
}
// Empties the call log only; bindings and injected failures stay, so a test can check one step at
// a time.
std::vector<std::string> FakeTollan::Take() {
  std::lock_guard lock(mu);
  return std::exchange(calls_, {});
}
// Gives a snapshot copy, so later creates and deletes do not show in it.
std::set<FakeBinding> FakeTollan::Bindings() const {
  std::lock_guard lock(mu);
  return bindings;
}
// Works as FakeKafkaRest::Enter does, on this fake's own log and failure set and with a different
// error text. A failed create or delete is logged but leaves the bindings unchanged.
errors::ErrorValue FakeTollan::Enter(const std::string& op, const std::string& detail) const {
  std::lock_guard lock(mu);
  calls_.push_back(detail.empty() ? op : op + " " + detail);
  if (failing_.contains(op))
    return errors::E(errors::KindHTTPError, "kafka rest API request failed: " + op + " (50001)");
  return {};
}

}  // namespace ostrel::kafka_rest::testing
