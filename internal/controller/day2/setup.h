#pragma once
// The registration of the day-2 reconcilers (KafkaTopic, OstrelRolebinding,
// KafkaRestClass, Connector, Schema, Tethra, SchemaExporter) with the
// controller runtime.

#include <functional>

#include "internal/controller/day2/connector.h"
#include "internal/controller/day2/schema.h"
#include "internal/controller/day2/schemaexporter.h"
#include "internal/controller/day2/tethra.h"
#include "pkg/errors/errors.h"
#include "pkg/kafka-rest/kafka_rest.h"
#include "pkg/kafka-rest/tollan.h"
#include "pkg/log/log.h"
#include "platform/ctrl/manager.h"
#include "platform/ctrl/recorder.h"

namespace ostrel::controller::day2 {

struct SetupArgs {
  ctrl::Manager& mgr;
  ctrl::EventRecorder& recorder;  // named after the kind in lower case
  log::Logger log;                // the same name
  // The credential and TLS readers of REST references, made over the
  // manager's clients (the security collaborators).
  std::function<kafka_rest::Readers(const kube::Writer& client, const kube::Reader& reader, const log::Logger& log)>
      readers;
};

// The standard readers: the security package's authentication and TLS
// collaborators bound to the resource.
kafka_rest::Readers StandardReaders(const kube::Writer& client, const kube::Reader& reader, const log::Logger& log);

errors::Status SetupKafkaTopicReconciler(const SetupArgs& a, kafka_rest::KafkaRestAPIFactory builder);
errors::Status SetupOstrelRolebindingReconciler(const SetupArgs& a, kafka_rest::TollanRestAPIFactory builder);
errors::Status SetupKafkaRestClassReconciler(const SetupArgs& a, kafka_rest::KafkaRestAPIFactory builder);
// The Connect REST client is made per request with `newClient`.
errors::Status SetupConnectorReconciler(const SetupArgs& a, ConnectRestClientFactory newClient);
// Schemas also watch the ConfigMaps they own.
errors::Status SetupSchemaReconciler(const SetupArgs& a, lexicor_client::LexicorRestAPIFactory builder);
errors::Status SetupTethraReconciler(const SetupArgs& a, kafka_rest::KafkaRestAPIFactory builder);
errors::Status SetupSchemaExporterReconciler(const SetupArgs& a, lexicor_client::LexicorRestAPIFactory builder);

}  // namespace ostrel::controller::day2
