// The cluster triggers: each edits the Kafka or KRaftController resource
// for one migration step (override lines, annotations, dependencies and the
// pod-template key that makes its reconciler roll the pods), writes only
// that change and records the generation it read in the job's status.

#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/k8s/typed.h"
#include "pkg/workflow/kraftmigration/internal.h"

namespace ostrel::workflow::kraftmigration {
namespace {

namespace ann = controller_pkg::annotations;

// The keys carry no "=". Adding appends "=value" to form a whole line, while removing passes the
// bare key, so one constant serves both directions.
constexpr char kMigrationLog4j[] = "log4j.logger.org.apache.kafka.metadata.migration";
constexpr char kIBPKey[] = "inter.broker.protocol.version";
constexpr char kMigrationEnable[] = "zookeeper.metadata.migration.enable";
constexpr char kAccessRuleProviders[] = "ostrel.authorizer.access.rule.providers";
constexpr char kTethraTopic[] = "ostrel.tethra.metadata.topic.enable";
// Used whole, with no value: moveKafkaToHybridModeForZkRollback adds it as a line and
// kraftRemovalInKafka removes it again by the same text.
constexpr char kProcessRolesRemoval[] = "--process.roles";

// An empty string counts as blank too, since find_first_not_of then returns npos.
bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

// Creates the block when absent and returns a reference into the optional, so callers edit the
// resource copy in place. The reference dies if the optional is reset or replaced.
v1beta1::ConfigurationOverrides& Overrides(std::optional<v1beta1::ConfigurationOverrides>& o) {
  if (!o) o.emplace();
  return *o;
}
// Creates the pod template on demand, as Overrides does, even when the caller is just about to
// erase a key.
std::map<std::string, std::string>& PodTemplateAnnotations(std::optional<v1beta1::K8sPodTemplate>& t) {
  if (!t) t.emplace();
  return t->annotations;
}

// The value of the first server line that begins with "inter.broker.protocol.version=".
std::string getExistingIBPFromConfigOverrides(const std::optional<v1beta1::ConfigurationOverrides>& o) {
  // Returns "" both when no line matches and when the value is empty. For
  // "inter.broker.protocol.version=3.6" it returns "3.6"; a line with a space before the key or
  // before the "=" is not recognised.
  if (!o) return "";
  const std::string prefix = std::string(kIBPKey) + "=";
  for (const auto& line : o->server)
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  return "";
}
// Does not check for a blank version, which would give a line ending in "=". Callers test
// job.status.ibpVersion with Blank first.
std::string getIBPConfigFromStatus(const v1beta1::KRaftMigrationJob& job) {
  return std::string(kIBPKey) + "=" + job.status.ibpVersion;
}

// Takes whole lines to add. The list is replaced once _addConfig has succeeded; on failure the
// error is passed on and no result is assigned.
errors::Status Add(std::vector<std::string>& lines, const std::vector<std::string>& add) {
  auto r = _addConfig(lines, add);
  if (!r) return std::unexpected(r.error());
  lines = std::move(*r);
  return {};
}
// Counterpart of Add, taking keys instead of whole lines.
errors::Status Remove(std::vector<std::string>& lines, const std::vector<std::string>& keys) {
  auto r = _removeConfig(lines, keys);
  if (!r) return std::unexpected(r.error());
  lines = std::move(*r);
  return {};
}

// Apart from addCrLock, each trigger reads the resource through discovery_, edits a copy, writes
// the difference through client_ and then stores the generation in the job's status. That order
// matters: after a failed read, edit or write the recorded generation stays as it was. The stored
// number is the one from before the write, which is why clusterQuery waits for a greater one.
class clusterTrigger final : public ClusterTrigger {
 public:
  clusterTrigger(const kube::Writer& client, log::Logger log, transformers::discovery::Discovery& discovery)
      : client_(client), log_(std::move(log)), discovery_(discovery) {}

  errors::Status kafkaIBPUpgrade(const Ref& ref, v1beta1::KRaftMigrationJob& job) override {
    log_.Info("Trigger kafka IBP upgrade: " + NsName(ref));
    // Checked before anything is read or written, because the server line below is built from this
    // value.
    if (Blank(job.status.ibpVersion))
      return std::unexpected(errors::E(errors::KindKRaftMigrationJob,
                                       "Cannot trigger Kafka IBP upgrade for " + job.metadata.namespace_ + "/" +
                                           job.metadata.name + ": IBPVersion is empty in KRaftMigrationJob status"));
    return onKafka(ref, job, "Successfully triggered IBP upgrade for kafka cluster: ",
                   [&](v1beta1::Kafka& k) -> errors::Status {
                     auto& o = Overrides(k.spec.configOverrides);
                     if (auto r = Add(o.log4j, {std::string(kMigrationLog4j) + "=TRACE"}); !r) return r;
                     // Has to run before the Add below: it compares the user's existing line with
                     // the derived version, and afterwards the list also holds the derived line.
                     warnIBP("Kafka", ref, k.spec.configOverrides, job);
                     if (auto r = Add(o.server, {getIBPConfigFromStatus(job)}); !r) return r;
                     // Triggers that set this key write their own name as its value. Moving from
                     // one step to the next therefore changes the pod template even if the rest of
                     // it stays the same.
                     PodTemplateAnnotations(k.spec.podTemplate)[KafkaPodTemplateRollKey] = "kafkaIBPUpgrade";
                     return {};
                   });
  }

  // Writes the KRaftController alone; Kafka is read for its ZooKeeper dependency and server TLS
  // settings. All edits, including lifting the hold-off, go out in one write, so the controller is
  // not released with half of its migration settings.
  errors::Status kRaftControllerMigration(const Ref& kraftRef, const std::string& kafkaClusterId,
                                          const std::string& zkEndpointWithNode, const Ref& zookeeper,
                                          const Ref& kafkaRef, v1beta1::KRaftMigrationJob& job) override {
    // Skips the replica check because the controller is still held off here:
    // doesKRaftControllersExists insisted that it has no ready replicas.
    auto kraft = readKRaft(kraftRef, true);
    if (!kraft) return std::unexpected(kraft.error());
    auto kafka = readKafka(kafkaRef);
    if (!kafka) return std::unexpected(kafka.error());
    if (Blank(job.status.ibpVersion))
      return std::unexpected(errors::E(errors::KindKRaftMigrationJob,
                                       "Cannot trigger KRaftController migration for " + job.metadata.namespace_ +
                                           "/" + job.metadata.name + ": IBPVersion is empty in KRaftMigrationJob status"));
    v1beta1::KRaftController copy = *kraft;
    // Lifts the hold-off that doesKRaftControllersExists required.
    copy.metadata.annotations.erase(ann::KRaftMigrationHoldOffAnnotation);
    // The controllers must carry the id of the existing Kafka cluster, since they take over that
    // cluster's metadata.
    copy.spec.clusterID = kafkaClusterId;
    warnIBP("KRaftController", kraftRef, copy.spec.configOverrides, job);
    auto& o = Overrides(copy.spec.configOverrides);
    if (auto r = Add(o.log4j, {std::string(kMigrationLog4j) + "=TRACE"}); !r) return r;
    if (auto r = Add(o.server, {getIBPConfigFromStatus(job), std::string(kMigrationEnable) + "=true"}); !r) return r;

    std::vector<std::string> parts;
    // Splits the endpoint at every "/". "zk:2181/kafka" gives "zk:2181" and "kafka", and the
    // second part is used as the node. "zk:2181" gives one part and "zk:2181/a/b" gives three;
    // both are refused below, before anything is written.
    for (std::size_t start = 0;;) {
      auto slash = zkEndpointWithNode.find('/', start);
      parts.push_back(zkEndpointWithNode.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (parts.size() != 2)
      return std::unexpected(errors::E(errors::KindKRaftMigrationJob,
                                       "cannot extract ZooKeeper node from Zookeeper Endpoint " + zkEndpointWithNode));
    v1beta1::KafkaZookeeperDependencies zk;
    // Kafka's own dependency wins because it may hold TLS or other settings that a bare reference
    // lacks. The `zookeeper` argument is the fallback, turned into a discovery by name and
    // namespace.
    if (kafka->spec.dependencies && kafka->spec.dependencies->zookeeper) {
      zk = *kafka->spec.dependencies->zookeeper;
    } else {
      zk.discovery.emplace();
      zk.discovery->name = zookeeper.name;
      zk.discovery->namespace_ = zookeeper.namespace_;
    }
    // With TLS enabled towards ZooKeeper, an empty secretRef, an empty directory path and an unset
    // jksPassword are filled from Kafka's server TLS; values already given there are kept. `zk` is
    // a copy, so the Kafka resource does not change.
    if (zk.tls && zk.tls->enabled && kafka->spec.tls) {
      const auto& server = *kafka->spec.tls;
      if (zk.tls->secretRef.empty()) zk.tls->secretRef = server.secretRef;
      if (zk.tls->directoryPathInContainer.empty()) zk.tls->directoryPathInContainer = server.directoryPathInContainer;
      if (!zk.tls->jksPassword) zk.tls->jksPassword = server.jksPassword;
      if (zk.tls->ignoreTrustStoreConfig) zk.tls->ignoreTrustStoreConfig = server.ignoreTrustStoreConfig;
    }
    auto spec = generateKRaftControllerMigrationSpecAnnotation(kafkaRef, parts[1], zk);
    if (!spec) return std::unexpected(spec.error());
    // The generated pair holds the annotation key first and its value second.
    copy.metadata.annotations[spec->first] = spec->second;
    PodTemplateAnnotations(copy.spec.podTemplate)[KRaftPodTemplateRollKey] = "kRaftControllerMigration";
    if (auto r = write(*kraft, copy); !r) return r;
    // write takes the copy as const, so this is still the generation that was read. If that was 3,
    // isKRaftControllerReady passes no earlier than generation 4.
    job.status.kraftControllerGeneration = copy.metadata.generation;
    log_.Info("Successfully triggered kraft cluster migration mode: " + NsName(kraftRef));
    return {};
  }

  // Gives Kafka both dependencies at once, the controller beside ZooKeeper, and turns on the
  // migration settings. The KRaftController is read for its listener settings and not written.
  errors::Status kafkaMigration(const Ref& kafkaRef, const Ref& kraftRef, const Ref& zookeeper,
                                v1beta1::KRaftMigrationJob& job) override {
    log_.Info("Trigger kafka migration for kafka cluster: " + NsName(kafkaRef));
    auto kraft = readKRaft(kraftRef, true);
    if (!kraft) return std::unexpected(kraft.error());
    auto found = discovery_.KafkaCluster(kafkaRef.name, kafkaRef.namespace_);
    if (found.err || !found.resource) return std::unexpected(found.err ? found.err : errors::New("kafka not found"));
    // Refers into `found`, which must stay in scope until the write has compared this original
    // with the copy.
    const v1beta1::Kafka& kafka = *found.resource;
    std::vector<std::string> lines = {std::string(kMigrationEnable) + "=true", std::string(kTethraTopic) + "=true"};
    // The provider line depends on the authorization type: "rbac" gives "ZK_ACL,OSTREL", another
    // type gives "ZK_ACL", and without authorization no line is added.
    if (kafka.spec.authorization)
      lines.push_back(std::string(kAccessRuleProviders) +
                      (kafka.spec.authorization->type == "rbac" ? "=ZK_ACL,OSTREL" : "=ZK_ACL"));
    v1beta1::Kafka copy = kafka;
    if (auto r = Add(Overrides(copy.spec.configOverrides).server, lines); !r) return r;
    // Marks the two dependencies as intended for the length of the migration. zkRemovalInKafka and
    // kraftRemovalInKafka erase it when they drop one of them.
    copy.metadata.annotations[ann::AllowBothKRaftAndZkDependency] = "true";
    if (!copy.spec.dependencies) copy.spec.dependencies.emplace();
    v1beta1::KRaftControllerDependency dep;
    dep.clusterRef = kraftRef;
    dep.controllerListener.emplace();
    // Kafka must reach the controllers with the settings their listener really uses, so TLS and
    // authentication are copied from the controller's spec. If it declares no controller listener,
    // the dependency keeps an empty one.
    if (kraft->spec.listeners && kraft->spec.listeners->controller) {
      dep.controllerListener->tls = kraft->spec.listeners->controller->tls;
      dep.controllerListener->authentication = kraft->spec.listeners->controller->authentication;
    }
    // Replaces any controller dependency that was there, whereas an existing ZooKeeper dependency
    // below is left as it is.
    copy.spec.dependencies->kRaftController = dep;
    if (!copy.spec.dependencies->zookeeper) {
      v1beta1::KafkaZookeeperDependencies zk;
      zk.discovery.emplace();
      zk.discovery->name = zookeeper.name;
      zk.discovery->namespace_ = zookeeper.namespace_;
      copy.spec.dependencies->zookeeper = zk;
    }
    PodTemplateAnnotations(copy.spec.podTemplate)[KafkaPodTemplateRollKey] = "kafkaMigration";
    if (auto r = write(kafka, copy); !r) return r;
    job.status.kafkaGeneration = copy.metadata.generation;
    log_.Info("Successfully triggered kraft migration for kafka cluster: " + NsName(kafkaRef));
    return {};
  }

  // Finishes the forward path on the Kafka side: the ZooKeeper dependency and the settings that
  // supported the migration go in one write, leaving the controller dependency in place.
  errors::Status zkRemovalInKafka(const Ref& ref, v1beta1::KRaftMigrationJob& job) override {
    log_.Info("Trigger kafka migration config removal for kafka cluster: " + NsName(ref));
    return onKafka(ref, job, "Successfully triggered kraft migration config removal for kafka cluster: ",
                   [&](v1beta1::Kafka& k) -> errors::Status {
                     // The protocol version line goes as well, unlike in kraftRemovalInKafka,
                     // where Kafka stays on ZooKeeper and keeps it.
                     if (auto r = Remove(Overrides(k.spec.configOverrides).server,
                                         {kMigrationEnable, kAccessRuleProviders, kTethraTopic, kIBPKey});
                         !r)
                       return r;
                     k.metadata.annotations.erase(ann::AllowBothKRaftAndZkDependency);
                     if (k.spec.dependencies) k.spec.dependencies->zookeeper.reset();
                     // Erasing the key also changes the pod template if an earlier step had set
                     // it, and leaves no migration mark behind.
                     PodTemplateAnnotations(k.spec.podTemplate).erase(KafkaPodTemplateRollKey);
                     return {};
                   });
  }

  // Takes the controllers out of migration mode. In the sub-phase order of testing_walk.h this
  // follows the completed Kafka roll, so the brokers have dropped ZooKeeper first.
  errors::Status zkRemovalInKRaftController(const Ref& ref, v1beta1::KRaftMigrationJob& job) override {
    log_.Info("Trigger KRaftController migration config removal for KRaftController cluster: " + NsName(ref));
    // The replica check is not skipped this time: by now the controllers are expected to be
    // running.
    auto kraft = readKRaft(ref, false);
    if (!kraft) return std::unexpected(kraft.error());
    v1beta1::KRaftController copy = *kraft;
    auto& o = Overrides(copy.spec.configOverrides);
    if (auto r = Remove(o.server, {kMigrationEnable, kIBPKey}); !r)
      return std::unexpected(Wrapped(errors::KindKRaftMigrationJob,
                                     "Cannot remove server configOverride in KRaftController " + NsName(ref), r.error()));
    if (auto r = Remove(o.log4j, {kMigrationLog4j}); !r)
      return std::unexpected(Wrapped(errors::KindKRaftMigrationJob,
                                     "Cannot remove log4j configOverride in KRaftController " + NsName(ref), r.error()));
    // Drops the annotation holding the ZooKeeper connection details, which has no use once
    // migration mode is off.
    copy.metadata.annotations.erase(ann::KRaftMigrationKRaftControllerDependencySpec);
    PodTemplateAnnotations(copy.spec.podTemplate).erase(KRaftPodTemplateRollKey);
    if (auto r = write(*kraft, copy); !r) return r;
    job.status.kraftControllerGeneration = copy.metadata.generation;
    log_.Info("Successfully triggered kraft migration config removal for kRaftController cluster: " + NsName(ref));
    return {};
  }

  // Rollback step that cuts Kafka loose from the controllers. It removes the controller dependency
  // and leaves the ZooKeeper one untouched, the mirror image of zkRemovalInKafka.
  errors::Status kraftRemovalInKafka(const Ref& ref, v1beta1::KRaftMigrationJob& job) override {
    log_.Info("Trigger kraft removal for kafka cluster: " + NsName(ref));
    return onKafka(ref, job, "Successfully triggered kraft removal from kafka cluster: ",
                   [&](v1beta1::Kafka& k) -> errors::Status {
                     auto& o = Overrides(k.spec.configOverrides);
                     // Includes the line that moveKafkaToHybridModeForZkRollback added, so that
                     // step has to come earlier in the rollback.
                     if (auto r = Remove(o.server, {kMigrationEnable, kAccessRuleProviders, kProcessRolesRemoval}); !r)
                       return std::unexpected(Wrapped(errors::KindKRaftMigrationJob,
                                                      "Cannot remove server configOverride in Kafka " + NsName(ref),
                                                      r.error()));
                     if (auto r = Remove(o.log4j, {kMigrationLog4j}); !r)
                       return std::unexpected(Wrapped(errors::KindKRaftMigrationJob,
                                                      "Cannot remove log4j configOverride in Kafka " + NsName(ref),
                                                      r.error()));
                     if (k.spec.dependencies) k.spec.dependencies->kRaftController.reset();
                     k.metadata.annotations.erase(ann::AllowBothKRaftAndZkDependency);
                     // Sets a new value instead of erasing the key, since two more rollback steps
                     // follow; removeClusterMetadataCleanupAnnotation does the erasing at the end.
                     PodTemplateAnnotations(k.spec.podTemplate)[KafkaPodTemplateRollKey] = "kraftRemovalInKafka";
                     return {};
                   });
  }

  // First step of the rollback. It leaves both dependencies alone; the controller one is removed
  // later, after this roll and the wait for the manual node removal.
  errors::Status moveKafkaToHybridModeForZkRollback(const Ref& ref, v1beta1::KRaftMigrationJob& job) override {
    log_.Info("Trigger zk rollback move kafka to hybrid cluster for kafka cluster: " + NsName(ref));
    return onKafka(ref, job, "Successfully triggered zk rollback move kafka to hybrid cluster for kafka cluster: ",
                   [&](v1beta1::Kafka& k) -> errors::Status {
                     if (auto r = Add(Overrides(k.spec.configOverrides).server, {kProcessRolesRemoval}); !r) return r;
                     PodTemplateAnnotations(k.spec.podTemplate)[KafkaPodTemplateRollKey] =
                         "moveKafkaToHybridModeForZkRollback";
                     return {};
                   });
  }

  // Rollback step after the controller dependency is gone. The annotation is temporary: the next
  // trigger removes it once this roll has completed.
  errors::Status addClusterMetadataCleanupAnnotation(const Ref& ref, v1beta1::KRaftMigrationJob& job) override {
    return onKafka(ref, job, "Successfully triggered format cluster metadata addition in kafka cluster: ",
                   [&](v1beta1::Kafka& k) -> errors::Status {
                     k.metadata.annotations[ann::FormatClusterMetadataInKafka] = "true";
                     PodTemplateAnnotations(k.spec.podTemplate)[KafkaPodTemplateRollKey] =
                         "addClusterMetadataCleanupAnnotation";
                     return {};
                   });
  }

  // Last edit of the rollback: clears both the cleanup annotation and the roll key, so the
  // resource carries neither afterwards.
  errors::Status removeClusterMetadataCleanupAnnotation(const Ref& ref, v1beta1::KRaftMigrationJob& job) override {
    log_.Info("removing format cluster annotation for kafka cluster: " + NsName(ref));
    return onKafka(ref, job, "Successfully triggered format cluster metadata removal from kafka cluster: ",
                   [&](v1beta1::Kafka& k) -> errors::Status {
                     k.metadata.annotations.erase(ann::FormatClusterMetadataInKafka);
                     PodTemplateAnnotations(k.spec.podTemplate).erase(KafkaPodTemplateRollKey);
                     return {};
                   });
  }

  // Locks ZooKeeper, then Kafka, then the KRaftController, and stops at the first failure. Locks
  // already placed are not taken back here, so a failure can leave some of the resources locked.
  // No generation is recorded.
  errors::Status addCrLock(const Ref& zookeeper, const Ref& kafka, const Ref& kraft) override {
    if (auto r = addCrLockImpl(client_, discovery_, log_, zookeeper, "Zookeeper"); !r) return r;
    if (auto r = addCrLockImpl(client_, discovery_, log_, kafka, "Kafka"); !r) return r;
    return addCrLockImpl(client_, discovery_, log_, kraft, "KRaftController");
  }

 private:
  // Returns a copy the caller owns. A lookup that yields neither an error nor a resource is also
  // turned into an error, so success means there is a resource.
  errors::Result<v1beta1::Kafka> readKafka(const Ref& r) {
    auto found = discovery_.KafkaCluster(r.name, r.namespace_);
    if (found.err || !found.resource)
      return std::unexpected(Wrapped(errors::KindKRaftMigrationJob, "Cannot find Kafka " + NsName(r),
                                     found.err ? found.err : errors::New("not found")));
    return *found.resource;
  }
  // skipReplicaCheck is handed to discovery: true while the controllers are yet to be started or
  // migrated, false once they should be running.
  errors::Result<v1beta1::KRaftController> readKRaft(const Ref& r, bool skipReplicaCheck) {
    auto found = discovery_.KRaftControllerCluster(r.name, r.namespace_, skipReplicaCheck);
    if (found.err || !found.resource)
      return std::unexpected(Wrapped(errors::KindKRaftMigrationJob, "Cannot find KRaftController " + NsName(r),
                                     found.err ? found.err : errors::New("not found")));
    return *found.resource;
  }
  template <class T>
  errors::Status write(const T& original, const T& modified) {
    // Both sides are converted to generic objects and handed over together, so `original` must be
    // the resource as it was read. Editing it as well would hide the change from the comparison.
    return WriteChange(client_, k8s::ToObject(original), k8s::ToObject(modified));
  }
  // Logs and changes nothing. With "3.5" in the overrides and "3.6" derived it warns; with no
  // line, or an equal one, it stays silent.
  void warnIBP(const char* what, const Ref& ref, const std::optional<v1beta1::ConfigurationOverrides>& o,
               const v1beta1::KRaftMigrationJob& job) {
    const std::string existing = getExistingIBPFromConfigOverrides(o);
    if (!existing.empty() && existing != job.status.ibpVersion)
      log_.Warn(std::string(what) + " CR " + NsName(ref) + " has existing IBP '" + existing +
                "' in configOverrides.server which differs from derived IBP '" + job.status.ibpVersion +
                "'. The derived value will be used.");
  }
  // The common course of a trigger on the Kafka resource.
  errors::Status onKafka(const Ref& ref, v1beta1::KRaftMigrationJob& job, const std::string& done,
                         const std::function<errors::Status(v1beta1::Kafka&)>& edit) {
    auto kafka = readKafka(ref);
    if (!kafka) return std::unexpected(kafka.error());
    // Edits go to a copy because write needs the untouched original beside it.
    v1beta1::Kafka copy = *kafka;
    // A failing edit returns here, so a half-edited copy is never written.
    if (auto r = edit(copy); !r) return r;
    if (auto r = write(*kafka, copy); !r) return r;
    // Generation from before the write, the baseline for isKafkaClusterReady and
    // isKafkaRollComplete.
    job.status.kafkaGeneration = copy.metadata.generation;
    log_.Info(done + NsName(ref));
    return {};
  }

  // Client and discovery are borrowed and must outlive the trigger; the logger is held by value.
  const kube::Writer& client_;
  log::Logger log_;
  transformers::discovery::Discovery& discovery_;
};

}  // namespace

// The caller owns the result, and has to keep `client` and `discovery` alive while using it.
std::unique_ptr<ClusterTrigger> NewClusterTrigger(const kube::Writer& client, log::Logger log,
                                                  transformers::discovery::Discovery& discovery) {
  return std::make_unique<clusterTrigger>(client, std::move(log), discovery);
}

}  // namespace ostrel::workflow::kraftmigration
