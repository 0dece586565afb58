#pragma once
// The finalizer step at the start of every reconcile: a live resource gets
// its kind's finalizer key; a resource under deletion runs the reconciler's
// pre-delete hooks, detaches the Secrets it named, loses the key and is
// reported as released.

#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "platform/json/raw.h"
#include "platform/kube/client.h"

namespace ostrel::controller_pkg {

// Finalizer keys of the resource kinds.
inline constexpr char KafkaFinalizer[] = "kafka.finalizers.platform.ostrel.example";
inline constexpr char KRaftControllerFinalizer[] = "kraftcontroller.finalizers.platform.ostrel.example";
inline constexpr char ZookeeperFinalizer[] = "zookeeper.finalizers.platform.ostrel.example";
inline constexpr char ConnectFinalizer[] = "connect.finalizers.platform.ostrel.example";
inline constexpr char LexicorFinalizer[] = "lexicor.finalizers.platform.ostrel.example";
inline constexpr char QuarnDBFinalizer[] = "quarndb.finalizers.platform.ostrel.example";
inline constexpr char VigiloFinalizer[] = "vigilo.finalizers.platform.ostrel.example";
inline constexpr char KafkaPorticoFinalizer[] = "kafkaportico.finalizers.platform.ostrel.example";
inline constexpr char KafkaTopicFinalizer[] = "kafkatopic.finalizers.platform.ostrel.example";
inline constexpr char SchemaFinalizer[] = "schema.finalizers.platform.ostrel.example";
inline constexpr char SchemaExporterFinalizer[] = "schemaexporter.finalizers.platform.ostrel.example";
inline constexpr char OstrelRolebindingFinalizer[] = "ostrelrolebinding.finalizers.platform.ostrel.example";
inline constexpr char TethraFinalizer[] = "tethra.finalizers.platform.ostrel.example";
inline constexpr char ConnectorFinalizer[] = "connector.finalizers.platform.ostrel.example";
inline constexpr char KafkaRestClassFinalizer[] = "kafkarestclass.finalizers.platform.ostrel.example";
inline constexpr char KRaftMigrationJobFinalizer[] = "kraftmigrationjob.finalizer.platform.ostrel.example";

// A pre-delete hook: the object writer, the (cached) reader, the custom
// resource and the reconciler's logger. An error keeps the finalizer.
using PreDeleteHookFns = std::function<errors::Status(const kube::Writer& client, const kube::Reader& reader,
                                                      const nlohmann::ordered_json& crObj, const log::Logger& log)>;

// The finalizer record of one custom resource within one reconcile.
struct Finalizer {
  const kube::Writer& client;
  const kube::Reader& reader;
  nlohmann::ordered_json& obj;  // updated with the stored copy after a write
  log::Logger log;

  // True when the resource is under deletion and now released (the
  // reconcile then ends); false for a live resource and with every error.
  errors::Result<bool> AddOrRemoveFinalizers(std::string_view key, const std::vector<PreDeleteHookFns>& hooks = {});
};

// The pod-overlay ConfigMap hook every workload reconciler passes: detaches
// the ConfigMap the resource's pod-overlay annotation names.
errors::Status RemoveFinalizerFromRefConfigMap(const kube::Writer& client, const kube::Reader& reader,
                                               const nlohmann::ordered_json& crObj, const log::Logger& log);
// Detaches every Secret of the namespace that carries the resource's Secret
// finalizer key: the key and the resource's own owner reference go.
errors::Status RemoveFinalizerFromRefSecret(const kube::Writer& client, const kube::Reader& reader,
                                            const nlohmann::ordered_json& crObj, const log::Logger& log);
// False when the namespace is gone or terminating; a failed read counts as
// available.
bool IsNamespaceAvailable(const kube::Reader& reader, std::string_view ns);

}  // namespace ostrel::controller_pkg
