#pragma once
// In-memory stand-ins of the Kafka REST and Tollan services for the tests of
// their callers: a cluster's topics and a Tollan's role bindings, every call
// recorded, with failures injected per operation. Clients made by the
// factories share one state, which is safe for concurrent use.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/kafka-rest/kafka_rest.h"
#include "pkg/kafka-rest/tollan.h"

namespace ostrel::kafka_rest::testing {

struct FakeTopic {
  std::int32_t partitions = 0;
  std::int32_t replicationFactor = 0;
  ConfigMap configs;
};

class FakeKafkaRest {
 public:
  std::string clusterId = "fake-cluster";
  std::int32_t defaultPartitions = 6;
  std::int32_t defaultReplicationFactor = 3;

  // A factory as the reconcilers take it; records the endpoints asked for.
  KafkaRestAPIFactory Factory();

  // Makes the named operation ("GetClusterID", "CreateTopic", ...) fail
  // with an error of kind 16 until cleared.
  void Fail(const std::string& op);
  void Clear(const std::string& op);

  // "Op cluster topic" lines in call order; Take empties the log.
  std::vector<std::string> Calls() const;
  std::vector<std::string> Take();
  std::vector<std::string> Endpoints() const;

  bool HasTopic(const std::string& name) const;
  FakeTopic Topic(const std::string& name) const;
  void PutTopic(const std::string& name, FakeTopic t);
  void DropTopic(const std::string& name);

  // Used by the client.
  errors::ErrorValue Enter(const std::string& op, const std::string& detail) const;
  mutable std::mutex mu;
  std::map<std::string, FakeTopic> topics;

 private:
  mutable std::vector<std::string> calls_;
  std::vector<std::string> endpoints_;
  std::set<std::string> failing_;
};

// A role binding as Tollan holds it.
using FakeBinding = std::tuple<std::string /*principal*/, std::string /*role*/, std::string /*scope*/,
                               std::string /*resource pattern, "" for the scope itself*/>;

class FakeTollan {
 public:
  std::string clusterId = "fake-cluster";

  TollanRestAPIFactory Factory();
  void Fail(const std::string& op);
  void Clear(const std::string& op);
  std::vector<std::string> Take();
  std::set<FakeBinding> Bindings() const;

  errors::ErrorValue Enter(const std::string& op, const std::string& detail) const;
  mutable std::mutex mu;
  std::set<FakeBinding> bindings;

 private:
  mutable std::vector<std::string> calls_;
  std::set<std::string> failing_;
};

// The scope as one text: "name=<clusterName>" or
// "kafka=<id>,connect=<id>,quarn=<id>,lexicor=<id>".
std::string ScopeText(const tollanv1::TollanScope& scope);
// "TYPE:name:PATTERN".
std::string PatternText(const tollanv1::ResourcePattern& p);

}  // namespace ostrel::kafka_rest::testing
