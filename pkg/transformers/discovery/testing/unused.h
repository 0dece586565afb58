/*
 * Implements each pure virtual operation of the discovery interface, so that a fake derived from
 * it compiles with just the overrides its test needs, and a call the test did not expect shows up
 * as an ordinary error value.
 */
#pragma once
// A base for test fakes of the discovery collaborator: every operation fails
// with "not used"; a fake overrides the ones its test needs.

#include "pkg/transformers/discovery/discovery.h"

namespace ostrel::transformers::discovery::testing {

class Unused : public Discovery {
 public:
  // The empty braces leave the resource unset, so the caller sees an error alone.
  Found<v1beta1::Connect> ConnectCluster(std::string_view, std::string_view) override { return {{}, NotUsed()}; }
  Found<v1beta1::KRaftController> KRaftControllerCluster(std::string_view, std::string_view, bool) override {
    return {{}, NotUsed()};
  }
  Found<v1beta1::Kafka> KafkaCluster(std::string_view, std::string_view) override { return {{}, NotUsed()}; }
  errors::Result<tf::DependencyConfig> KafkaDependencyDiscovery(const v1beta1::Discovery&) override {
    // Operations that return a Result have no place for a resource beside the error, so they fail
    // through std::unexpected.
    return std::unexpected(NotUsed());
  }
  Found<v1beta1::KafkaRestClass> KafkaRestClass(std::string_view, std::string_view) override { return {{}, NotUsed()}; }
  Found<v1beta1::Lexicor> LexicorCluster(std::string_view, std::string_view) override { return {{}, NotUsed()}; }
  errors::Result<LexicorRest> LexicorClusterRest(std::string_view, std::string_view) override {
    return std::unexpected(NotUsed());
  }
  Found<v1beta1::Zookeeper> ZookeeperCluster(std::string_view, std::string_view) override { return {{}, NotUsed()}; }
  errors::Result<tf::DependencyConfig> ZookeeperDiscovery(const v1beta1::Discovery&) override {
    return std::unexpected(NotUsed());
  }

 private:
  // Private, so a derived fake has to make its own errors.
  static errors::ErrorValue NotUsed() { return errors::New("not used"); }
};

}  // namespace ostrel::transformers::discovery::testing
