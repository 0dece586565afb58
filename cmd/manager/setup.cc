#include "cmd/manager/setup.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>

#include "api/v1beta1/scheme.h"
#include "cmd/manager/route.h"
#include "internal/controller/day2/setup.h"
#include "internal/controller/setup.h"
#include "pkg/common/settings.h"
#include "pkg/common/text.h"
#include "pkg/errors/errors.h"
#include "pkg/health/health.h"
#include "pkg/log/log.h"
#include "pkg/metrics/metrics.h"
#include "pkg/pprof/pprof.h"
#include "platform/pprof/pprof.h"
#include "platform/ctrl/manager.h"
#include "platform/ctrl/signals.h"
#include "platform/flag/flag.h"
#include "platform/kube/client.h"
#include "platform/zap/zap.h"
#include "version.h"
#include "webhooks/webhooks.h"

namespace ostrel::manager {
namespace {

constexpr const char* kLeaderElectionID = "ostrel-operator-leader-election-lock";

// What a reconciler's registration is given; the rows are added as the
// reconcilers are written, in the fixed order of the start-up.
struct ReconcilerSetup {
  ctrl::Manager& mgr;               // GetClient(), GetAPIReader(), the builder
  ctrl::EventRecorder& recorder;    // events with the row's name as source component
  log::Logger log;                  // the row's operatorLogger
  bool routeEnabled;                // the Route flag, for rows that take it
};
struct ReconcilerRow {
  const char* name;     // logger and event source name
  const char* failKey;  // "controller" or "type"
  bool passesRoute;
  std::function<errors::Status(const ReconcilerSetup&)> setup;
};
// An application workload reconciler's row.
template <errors::Status (*Setup)(const controller::SetupArgs&)>
errors::Status SetupApplication(const ReconcilerSetup& s) {
  return Setup(controller::SetupArgs{s.mgr, s.recorder, s.log, s.routeEnabled});
}
// A day-2 reconciler's row: the REST client factory and the standard
// credential and TLS readers.
template <class Factory, errors::Status (*Setup)(const controller::day2::SetupArgs&, Factory), auto NewClient>
errors::Status SetupDay2(const ReconcilerSetup& s) {
  return Setup(controller::day2::SetupArgs{s.mgr, s.recorder, s.log, controller::day2::StandardReaders},
               Factory(NewClient));
}
errors::Status SetupKafka(const ReconcilerSetup& s) {
  return controller::SetupKafkaReconciler(controller::SetupArgs{s.mgr, s.recorder, s.log, s.routeEnabled},
                                          kafka_rest::NewKafkaRestAPI, controller::KafkaConsumerFactory());
}
const std::vector<ReconcilerRow>& Reconcilers() {
  static const std::vector<ReconcilerRow> rows{
      {"zookeeper", "controller", false, SetupApplication<controller::SetupZookeeperReconciler>},
      {"kafka", "controller", true, SetupKafka},
      {"connect", "controller", true, SetupApplication<controller::SetupConnectReconciler>},
      {"lexicor", "controller", true, SetupApplication<controller::SetupLexicorReconciler>},
      {"kafkaportico", "controller", true, SetupApplication<controller::SetupKafkaPorticoReconciler>},
      {"kraftcontroller", "type", true, SetupApplication<controller::SetupKRaftControllerReconciler>},
      {"kraftmigrationjob", "type", true, SetupApplication<controller::SetupKRaftMigrationJobReconciler>},
      {"quarndb", "controller", true, SetupApplication<controller::SetupQuarnDBReconciler>},
      {"vigilo", "controller", true, SetupApplication<controller::SetupVigiloReconciler>},
      {"kafkatopic", "controller", false,
       SetupDay2<kafka_rest::KafkaRestAPIFactory, controller::day2::SetupKafkaTopicReconciler,
                 kafka_rest::NewKafkaRestAPI>},
      {"ostrelrolebinding", "controller", false,
       SetupDay2<kafka_rest::TollanRestAPIFactory, controller::day2::SetupOstrelRolebindingReconciler,
                 kafka_rest::NewTollanRestAPI>},
      {"kafkarestclass", "controller", false,
       SetupDay2<kafka_rest::KafkaRestAPIFactory, controller::day2::SetupKafkaRestClassReconciler,
                 kafka_rest::NewKafkaRestAPI>},
      {"schema", "controller", false,
       SetupDay2<lexicor_client::LexicorRestAPIFactory, controller::day2::SetupSchemaReconciler,
                 lexicor_client::NewLexicorRestAPI>},
      {"connector", "controller", false,
       SetupDay2<controller::day2::ConnectRestClientFactory, controller::day2::SetupConnectorReconciler,
                 connect_rest::NewConnectRestClient>},
      {"tethra", "controller", false,
       SetupDay2<kafka_rest::KafkaRestAPIFactory, controller::day2::SetupTethraReconciler,
                 kafka_rest::NewKafkaRestAPI>},
      {"schemaexporter", "controller", false,
       SetupDay2<lexicor_client::LexicorRestAPIFactory, controller::day2::SetupSchemaExporterReconciler,
                 lexicor_client::NewLexicorRestAPI>},
  };
  return rows;
}

std::string Env(const char* name, const std::string& fallback = {}) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

}  // namespace

std::vector<std::string> SplitNamespaces(const std::string& value) {
  if (value.empty()) return {};
  return common::Split(value, ',');
}

std::vector<std::string> WatchedNamespaces(const std::string& flag, const std::optional<std::string>& env) {
  if (!flag.empty()) return SplitNamespaces(flag);
  return SplitNamespaces(env.value_or(""));
}

int Run(const std::vector<std::string>& args) {
  // The allocator returns freed pages and keeps the threads' caches small:
  // the informers' lists free large documents once they are held.
  pprof::TuneAllocator();
  // The object scheme: the built-in and Route kinds are known to the client;
  // the operator's sixteen kinds and their lists are added here.
  v1beta1::RegisterKinds(kube::KindRegistry::Default());
  // What the program reads when it loads.
  common::LoadProcessEnvironment();

  // 1. Command line.
  flag::FlagSet fs("manager");
  std::string* metricsAddr = fs.String("metrics-addr", ":7778", "The address the metric endpoint binds to.");
  bool* leaderElection = fs.Bool("enable-leader-election", false,
                                 "Enable leader election for controller manager. Enabling this will ensure there is "
                                 "only one active controller manager.");
  std::string* namespaces = fs.String("namespaces", "", "List of comma separated namespaces to watch, \"\" for all");
  bool* debug = fs.Bool("debug", true, "Enable debugging");
  bool* fipsMode = fs.Bool("fipsmode", false, "Enable FIPS only TLS Ciphers");
  bool* kraftRecovery = fs.Bool("kraftClusterIdRecovery", false, "Enable KRaft cluster ID recovery feature");
  std::string* kubeconfig = fs.String("kubeconfig", "", "Paths to a kubeconfig. Only required if out-of-cluster.");
  auto parsed = fs.Parse(args);
  if (parsed.outcome == flag::FlagSet::Outcome::Help) {
    std::cerr << fs.Usage();
    return 0;
  }
  if (parsed.outcome == flag::FlagSet::Outcome::Error) {
    std::cerr << parsed.error << "\n" << fs.Usage();
    return 2;
  }

  // 2. Logger.
  logr::Logger root = zap::New(*debug ? zap::DevelopmentConfig() : zap::ProductionConfig());
  logr::Logger runtimeLog = *debug ? root : logr::Discard();
  log::Logger setupLog(root.WithName("setup"));
  // The message carries the caller's place, so each record names the step
  // that failed rather than this helper.
  auto fatal = [&](const std::string& err, log::Msg msg) {
    setupLog.Error(errors::New(err), msg);
    return 1;
  };

  // 3. Version.
  common::SetOperatorVersion(Version);  // also exports OPERATOR_VERSION

  // 4. Kubernetes connection.
  auto cfg = kube::GetConfig(*kubeconfig);
  if (!cfg) return fatal(cfg.error(), "failed to configure rest-client");
  if (cfg->qps == 0) cfg->qps = kube::kDefaultQPS;
  if (cfg->burst == 0) cfg->burst = kube::kDefaultBurst;
  auto clientset = kube::Client::New(*cfg);
  if (!clientset) return fatal(clientset.error().Text(), "failed to configure rest-client");
  auto serverVersion = (*clientset)->ServerVersion();
  if (!serverVersion) return fatal(serverVersion.error().Text(), "failed to get kubernetes version");
  common::SetKubernetesVersion(serverVersion->gitVersion);

  // 5. FIPS and KRaft switches.
  setupLog.Info("Fips mode is set to : ", "FIPS mode", *fipsMode);
  common::SetFipsMode(*fipsMode);
  setupLog.Info("KRaftClusterIdRecovery is set to : ", "KRaftClusterIdRecovery", *kraftRecovery);
  common::SetKRaftClusterIDRecoveryFeatureEnabled(*kraftRecovery);
  if (!*kraftRecovery) {
    setupLog.Info("KRaftClusterIdRecovery is not enabled, Please note down the KRaftClusterID for data recovery "
                  "separately!");
  }

  // 6. Process-wide settings.
  if (auto st = common::IsTelemetryEnabled(**clientset, setupLog); !st) {
    setupLog.Error(st.error(), "failed to load ostrel telemetry secret");
    return 1;
  }
  if (auto st = metrics::InitOperatorTelemetry(**clientset, setupLog); !st) {
    setupLog.Error(st.error(), "failed to initialize operator telemetry");
    return 1;
  }
  if (auto st = common::LoadManagedCertsConfiguration(**clientset, setupLog); !st) {
    setupLog.Error(st.error(), "failed to load managed certs configuration");
    return 1;
  }
  if (auto st = common::LoadBuiltInCredentials(setupLog); !st) {
    setupLog.Error(st.error(), "failed to load built-in credential settings");
    return 1;
  }

  // 7. Test requeue interval: OSTREL_TEST_REQUEUE_SECONDS, unset in a
  // cluster; set, it shortens the timed requeues (a warning says so).
  if (auto st = common::LoadTestRequeueInterval(setupLog); !st) {
    setupLog.Error(st.error(), "failed to load the test requeue interval");
    return 1;
  }

  // 8. Watched namespaces.
  std::optional<std::string> watchEnv;
  if (const char* w = std::getenv("WATCH_NAMESPACE")) watchEnv = w;

  // 9. Manager.
  ctrl::ManagerOptions mo;
  mo.cacheNamespaces = WatchedNamespaces(*namespaces, watchEnv);
  mo.metricsBindAddress = *metricsAddr;
  mo.healthProbeBindAddress = Env(kProbeAddressEnv, ":8080");
  mo.readinessEndpointName = "/readyz";
  mo.livenessEndpointName = "/healthz";
  mo.leaderElection = *leaderElection;
  mo.leaderElectionID = kLeaderElectionID;
  mo.serviceAccountNamespaceFile = Env(kNamespaceFileEnv, ctrl::kServiceAccountNamespaceFile);
  mo.leaseDuration = std::chrono::seconds(15);
  mo.renewDeadline = std::chrono::seconds(10);
  mo.retryPeriod = std::chrono::seconds(2);
  mo.leaderElectionReleaseOnCancel = false;
  mo.gracefulShutdownTimeout = std::chrono::seconds(30);
  mo.logger = runtimeLog;
  auto mgr = ctrl::Manager::New(*cfg, mo);
  if (!mgr) return fatal(mgr.error(), "failed to start the manager");

  // 10. Health checks.
  if (auto e = (*mgr)->AddHealthzCheck("liveness", health::GetLivenessCheck()); !e.empty()) {
    return fatal(e, "failed to configure liveness check");
  }
  if (auto e = (*mgr)->AddReadyzCheck("readiness", health::GetReadinessCheck()); !e.empty()) {
    return fatal(e, "failed to configure readiness check");
  }

  // 11. Webhooks.
  if (webhooks::IsWebhookEnabled(setupLog)) {
    auto st = webhooks::SetupServer(**mgr, (*mgr)->GetClient(), (*mgr)->GetAPIReader(), kube::KindRegistry::Default(),
                                    **clientset, root);
    if (!st) {
      setupLog.Error(st.error(), "failed to set up ostrel operator webhook server");
      return 1;
    }
  }

  // 12. Route probe.
  bool routeEnabled = openShiftRouteResourceExist(**mgr);

  // 13. Profiling.
  pprof::Register(setupLog);

  // 14. Reconcilers.
  for (const auto& row : Reconcilers()) {
    log::Logger rlog(root.WithName(row.name));
    auto st = row.setup(
        ReconcilerSetup{**mgr, (*mgr)->GetEventRecorderFor(row.name), rlog, row.passesRoute && routeEnabled});
    if (!st) {
      setupLog.Error(st.error(), "unable to create controller", row.failKey, row.name);
      return 1;
    }
  }

  // 15. Start message.
  setupLog.Info("Starting Ostrel Operator", "version", common::OperatorVersion(), "build_time", BuildTime,
                "kubernetes_version", common::KubernetesVersion());

  // 16. Run.
  std::stop_source stop = ctrl::SetupSignalHandler();
  std::string err = (*mgr)->Start(stop.get_token());
  if (!err.empty()) {
    setupLog.Error(errors::New(err), "failed to start the signal handler");
    // The manager's tasks may still run (a lost Lease does not wait for
    // them): end the process without unwinding them.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // The API requests of the whole run, for the operator's own accounting.
  const kube::RequestCounts sent = kube::RequestsSent();
  setupLog.Info("API requests sent", "GET", sent[kube::Verb::Get], "LIST", sent[kube::Verb::List], "WATCH",
                sent[kube::Verb::Watch], "CREATE", sent[kube::Verb::Create], "UPDATE", sent[kube::Verb::Update],
                "PATCH", sent[kube::Verb::Patch], "DELETE", sent[kube::Verb::Delete], "OTHER",
                sent[kube::Verb::Other]);
  return 0;
}

}  // namespace ostrel::manager
