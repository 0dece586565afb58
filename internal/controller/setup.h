#pragma once
// The registration of the application reconcilers with the controller
// runtime: each builds its object writer, owns the kinds it renders and
// watches every Secret and ConfigMap that names its resource as an owner.

#include "pkg/errors/errors.h"
#include "pkg/kafka-rest/kafka_rest.h"
#include "pkg/workflow/configure/consumer/consumer.h"
#include "pkg/log/log.h"
#include "platform/ctrl/manager.h"
#include "platform/ctrl/recorder.h"

namespace ostrel::controller {

struct SetupArgs {
  ctrl::Manager& mgr;
  ctrl::EventRecorder& recorder;  // named after the kind in lower case
  log::Logger log;                // the same name
  bool routeEnabled;              // own OpenShift Routes
};

errors::Status SetupConnectReconciler(const SetupArgs& a);
errors::Status SetupLexicorReconciler(const SetupArgs& a);
errors::Status SetupQuarnDBReconciler(const SetupArgs& a);
errors::Status SetupVigiloReconciler(const SetupArgs& a);
errors::Status SetupKafkaPorticoReconciler(const SetupArgs& a);
// The Kafka reconciler with the manager's Kafka REST client factory and
// consumer factory of the internal topic.
errors::Status SetupKafkaReconciler(const SetupArgs& a, kafka_rest::KafkaRestAPIFactory rest,
                                    workflow::configure::consumer::KafkaConsumerBuilder consumer);
// The manager's consumer factory of the internal topic: a fresh consumer of
// the operator's Kafka client (NewKafkaConsumer) for every read.
workflow::configure::consumer::KafkaConsumerBuilder KafkaConsumerFactory();
// The broker-side kinds of broker.h (ZooKeeper never owns Routes).
errors::Status SetupZookeeperReconciler(const SetupArgs& a);
errors::Status SetupKRaftControllerReconciler(const SetupArgs& a);
// Its migration manager holds the manager's client, API reader and a.log.
errors::Status SetupKRaftMigrationJobReconciler(const SetupArgs& a);

}  // namespace ostrel::controller
