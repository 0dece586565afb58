#pragma once
// The annotation vocabulary of the operator and the readers that turn an
// annotation into a typed setting.
//
// Value conventions every reader follows: a "true" switch is on only for
// "true" in any letter case; a "false" switch is off only for "false" in any
// letter case; a presence switch is on whenever the key exists; numbers are
// whole signed decimal integers without blanks; a missing annotation map is an
// empty one.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "platform/json/raw.h"
#include "platform/kube/meta.h"

namespace ostrel::controller_pkg::annotations {

using Annotations = std::map<std::string, std::string>;

inline constexpr char Prefix[] = "platform.ostrel.example/";

// Bookkeeping the operator writes.
inline constexpr char CRNameAnnotation[] = "platform.ostrel.example/cr-name";
inline constexpr char NamespaceAnnotation[] = "platform.ostrel.example/namespace";
inline constexpr char TypeAnnotation[] = "platform.ostrel.example/type";
inline constexpr char LastAppliedConfigAnnotationKey[] = "platform.ostrel.example/last-applied";
inline constexpr char ConfigRevisionAnnotation[] = "platform.ostrel.example/config-revision-hash";
inline constexpr char SecretRevisionAnnotation[] = "platform.ostrel.example/secret-revision-hash";
inline constexpr char PodTemplateHashAnnotation[] = "platform.ostrel.example/last-pod-template-hash";
inline constexpr char LastSpecHashAnnotation[] = "platform.ostrel.example/last-spec-hash";
inline constexpr char KRaftClusterIDAnnotation[] = "platform.ostrel.example/kraft-cluster-id";
inline constexpr char KRaftMigrationKRaftControllerDependencySpec[] =
    "platform.ostrel.example/kraft-migration-kraft-controller-dependency-spec";
inline constexpr char AllowBothKRaftAndZkDependency[] =
    "platform.ostrel.example/allow-both-kraft-and-zk-dependency";
inline constexpr char FormatClusterMetadataInKafka[] =
    "platform.ostrel.example/format-cluster-metadata-in-kafka";
inline constexpr char OstrelTelemetryAnnotation[] = "platform.ostrel.example/ostrel-telemetry";

// Switches and settings users put on workload resources.
inline constexpr char BlockReconcileAnnotation[] = "platform.ostrel.example/block-reconcile";
inline constexpr char ForceReconcileAnnotation[] = "platform.ostrel.example/force-reconcile";
inline constexpr char ConfigRollAnnotation[] = "platform.ostrel.example/config-change-roll-cluster";
inline constexpr char SecretRollAnnotation[] = "platform.ostrel.example/secret-change-roll-cluster";
inline constexpr char DisablePDBAnnotation[] = "platform.ostrel.example/disable-pdb";
inline constexpr char DisableGarbageCollectionAnnotation[] =
    "platform.ostrel.example/disable-garbage-collection";
inline constexpr char EnableShrinkAnnotation[] = "platform.ostrel.example/enable-shrink";
inline constexpr char DisableInternalRoleBindingAnnotation[] =
    "platform.ostrel.example/disable-internal-rolebindings-creation";
inline constexpr char EnableDynamicConfigsAnnotation[] = "platform.ostrel.example/enable-dynamic-configs";
inline constexpr char HttpClientTimeoutAnnotation[] = "platform.ostrel.example/http-timeout-in-seconds";
inline constexpr char PodOverlayAnnotation[] = "platform.ostrel.example/pod-overlay-configmap-name";
inline constexpr char PVCVolumeModeAnnotation[] = "platform.ostrel.example/pvc-volume-mode";
inline constexpr char MaintenanceMode[] = "platform.ostrel.example/maintenance-mode";
inline constexpr char DPICAppendPathAnnotation[] = "platform.ostrel.example/dpic-append-path";
inline constexpr char OstrelHubClientExtraArgsAnnotation[] =
    "platform.ostrel.example/ostrel-hub-install-extra-args";
inline constexpr char ConnectorWgetExtraArgsAnnotation[] =
    "platform.ostrel.example/connector-wget-extra-args";
inline constexpr char AutomaticIBPUpgrade[] = "platform.ostrel.example/automatic-ibp-upgrade";
inline constexpr char BootstrapIBPVersion[] = "platform.ostrel.example/bootstrap-ibp-version";
inline constexpr char KRaftMigrationHoldOffAnnotation[] =
    "platform.ostrel.example/kraft-migration-hold-krc-creation";
inline constexpr char TriggerKRaftMigrationRollBackToZk[] =
    "platform.ostrel.example/kraft-migration-trigger-rollback-to-zk";
inline constexpr char TriggerKRaftMigrationToKRaft[] =
    "platform.ostrel.example/kraft-migration-trigger-finalize-to-kraft";
inline constexpr char ContinueKRaftMigrationAfterZookeeperNodeRemoval[] =
    "platform.ostrel.example/continue-kraft-migration-post-zk-node-removal";
inline constexpr char TriggerKRaftMigrationCrLockRemoval[] =
    "platform.ostrel.example/kraft-migration-release-cr-lock";
inline constexpr char KRaftMigrationIBPVersion[] = "platform.ostrel.example/kraft-migration-ibp-version";
// Set on the clusters of a KRaft migration while it runs; the admission
// webhooks then let only the operator change them.
inline constexpr char KRaftMigrationLockAnnotation[] = "platform.ostrel.example/kraft-migration-cr-lock";
// The scale-down record of a Kafka cluster (workflow/scale).
inline constexpr char ClusterScaleMetadataAnnotation[] = "platform.ostrel.example/cluster-scale-metadata";

// Certificates the operator issues.
inline constexpr char ManagedCertForceRenewalAnnotation[] =
    "platform.ostrel.example/force-managed-cert-renewal";
inline constexpr char ManagedCertForceTruststoreRenewalAnnotation[] =
    "platform.ostrel.example/force-managed-truststore-renewal";
inline constexpr char ManagedCertCACertAnnotation[] = "platform.ostrel.example/managed-cert-ca-pair-secret";
inline constexpr char ManagedCertDurationAnnotation[] =
    "platform.ostrel.example/managed-cert-duration-in-days";
inline constexpr char ManagedCertRenewBeforeAnnotation[] =
    "platform.ostrel.example/managed-cert-renew-before-in-days";
inline constexpr char ManagedCertAddSanAnnotation[] = "platform.ostrel.example/managed-cert-add-sans";

// Day-2 resources.
inline constexpr char ParentOwnerReferenceAnnotation[] = "platform.ostrel.example/inject-parent-ownerref";
inline constexpr char SoftDeleteVersionsAnnotation[] = "platform.ostrel.example/soft-delete-versions";
inline constexpr char DeleteVersionsAnnotation[] = "platform.ostrel.example/delete-versions";
inline constexpr char ConnectorPauseAnnotation[] = "platform.ostrel.example/pause-connector";
inline constexpr char ConnectorResumeAnnotation[] = "platform.ostrel.example/resume-connector";
inline constexpr char ConnectorRestartAnnotation[] = "platform.ostrel.example/restart-connector";
inline constexpr char ConnectorRestartTaskAnnotation[] = "platform.ostrel.example/restart-task";
inline constexpr char SchemaExporterPauseAnnotation[] = "platform.ostrel.example/pause-schema-exporter";
inline constexpr char SchemaExporterResumeAnnotation[] = "platform.ostrel.example/resume-schema-exporter";
inline constexpr char SchemaExporterResetAnnotation[] = "platform.ostrel.example/reset-schema-exporter";
inline constexpr char TethraReconcileIntervalAnnotation[] =
    "platform.ostrel.example/tethra-reconcile-interval-seconds";

// Presence switches on the Secrets and ConfigMaps a resource names: the
// credential loader then neither owns nor finalizes them.
inline constexpr char DisableSecretWatchAnnotation[] = "platform.ostrel.example/disable-secret-watch";
inline constexpr char DisableConfigWatchAnnotation[] = "platform.ostrel.example/disable-config-watch";

// Pod-template annotations every StatefulSet gets unless it sets them itself.
inline constexpr char PrometheusScrapeAnnotation[] = "prometheus.io/scrape";
inline constexpr char PrometheusPortAnnotation[] = "prometheus.io/port";

inline constexpr std::int64_t DefaultHttpTimeoutSeconds = 180;
inline constexpr std::int64_t DefaultTethraReconcileIntervalSeconds = 300;

// The annotations to store on a managed object (its JSON document) of the
// resource of this kind and metadata: the resource's name, namespace and
// lower-case kind, under the object's own annotations (which win). The
// object's annotations are not changed, but a StatefulSet's pod template gets
// the monitoring defaults under its own annotations.
Annotations DefaultAnnotations(std::string_view resourceKind, const kube::ObjectMeta& resource,
                               nlohmann::ordered_json& object);
// The same for a managed object held as a typed record (never a StatefulSet).
Annotations DefaultAnnotations(std::string_view resourceKind, const kube::ObjectMeta& resource,
                               const kube::ObjectMeta& object);

// Resets the one-shot force switches that are "true" to "false" in memory;
// true when anything changed (the caller then writes the resource).
bool CleanUpForceAnnotations(kube::ObjectMeta& resource);

// False only when enable-shrink is "false".
bool IsClusterShrinkSupported(const Annotations& annotations);
// REST time-out in seconds: 180 when unset; 0 stays 0. A value that is not an
// integer, or a negative one, is an input error.
errors::Result<std::int64_t> GetHttpTimeout(const Annotations& annotations);
// Seconds between Tethra resynchronisations: 300 when unset, 0 turns them off.
// A value that is not an integer, or a negative one, gives 300 beside an input
// error, so the caller can log the error and go on with the seconds given.
std::pair<std::int64_t, errors::ErrorValue> GetTethraReconcileInterval(const Annotations& annotations);
// The directory with the object's dpic-append-path joined on and cleaned, or
// the directory unchanged without that annotation. The annotation names a
// place under the directory: an absolute value, or one whose ".." elements
// climb above the directory, is an input error (KindInputValidationError)
// for every caller, whether the directory is read in the operator's pod or
// handed to a workload's.
errors::Result<std::string> GetDay2DPICPath(std::string_view dir, const kube::ObjectMeta& object);
// The KRaft controller hold-off switch ("true").
bool IfKRaftControllerCreationDisabled(const kube::ObjectMeta& object);
bool FormatClusterMetadataEnabled(const Annotations& annotations);
// The pod names of maintenance-mode, split at every "," (pieces kept as they
// are, empty ones included); empty when unset or empty.
std::vector<std::string> GetPodsOnMaintenanceMode(const Annotations& annotations);
bool DynamicConfigEnabled(const Annotations& annotations);

// Later maps win.
Annotations MergeMaps(const Annotations& first, const Annotations& second);

}  // namespace ostrel::controller_pkg::annotations
