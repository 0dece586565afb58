/*
 * Registers the controllers with the manager. Each registration makes a logger, an event recorder,
 * a base controller and a reconciler, then declares the kinds to watch and hands the builder a
 * closure that runs the reconciler. Setup does this for the application kinds from their kind
 * records; SetupBroker does it for the broker side and takes a function that makes the reconciler.
 * The exported functions choose between the two and plug in the standard builders. The reconcilers
 * use the manager's client and reader, so the manager has to outlive them.
 */
#include "internal/controller/setup.h"

#include <memory>

#include "internal/controller/broker.h"
#include "internal/controller/kafka.h"
#include "internal/controller/kinds.h"
#include "pkg/controller_pkg/predicate.h"
#include "pkg/controller_pkg/runtime.h"
#include "pkg/controller_pkg/vanth_client.h"
#include "pkg/http/http.h"
#include "pkg/k8s/typed.h"
#include "pkg/transformers/password-encoder/password_encoder.h"
#include "pkg/workflow/configure/consumer/kafka_client.h"
#include "platform/ctrl/builder.h"
#include "platform/ctrl/handler.h"
#include "platform/gotext/gotext.h"

namespace ostrel::controller {
namespace {

// Chooses a kind's extra collaborators at compile time. A kind without its own Extra gets the
// empty one from KindBase; a new kind that adds one needs its own branch here, or its members stay
// empty.
template <class K>
typename K::Extra StandardExtra() {
  if constexpr (std::is_same_v<K, ConnectKind>) {
    // The empty first member selects the standard REST call for listing plug-ins.
    return ConnectKind::Extra{{}, transformers::tls::New};
  } else if constexpr (std::is_same_v<K, LexicorKind>) {
    // Captures nothing: each encoder is made from the client, resource and logger of the call.
    return LexicorKind::Extra{[](const Collaborators& c, const v1beta1::Lexicor& cr, const log::Logger& log) {
      return std::shared_ptr<transformers::password_encoder::PasswordEncoder>(
          transformers::password_encoder::NewPasswordEncoder(c.Client, transformers::secrets::Resource(cr), log));
    }};
  } else {
    return {};
  }
}

// The reconciler's logger: the row's logger with the controller's name,
// group and kind, which every line of its requests carries.
template <class CR>
errors::Result<log::Logger> ReconcilerLog(const SetupArgs& a, std::string_view controllerName) {
  // A default-constructed CR is enough here, as the logger needs the kind and not a particular
  // resource.
  auto constructor =
      controller_pkg::GetLogConstructor(k8s::ToObject(CR{}), a.mgr.GetClient().kinds(), a.log, controllerName);
  if (!constructor) return std::unexpected(constructor.error());
  return (*constructor)();
}

// The steps depend on each other: the logger goes into the base controller, that into the
// reconciler, and the reconciler must exist before Complete gets the closure that calls it.
template <class K>
errors::Status Setup(const SetupArgs& a) {
  using CR = typename K::CR;
  auto log = ReconcilerLog<CR>(a, K::ControllerName);
  if (!log) return std::unexpected(log.error());
  // What the reconcile closure keeps alive for the manager's lifetime.
  struct Held {
    // Declared before the reconciler that is given it, so it is destroyed after it.
    controller_pkg::RuntimeEventRecorder recorder;
    std::unique_ptr<ApplicationReconciler<K>> reconciler;
  };
  // Allocated with a null reconciler first, so that the recorder already has its final address
  // when the base controller and the Collaborators receive it.
  auto held = std::make_shared<Held>(Held{controller_pkg::RuntimeEventRecorder(a.recorder), nullptr});
  auto base = controller_pkg::NewBaseController(K::ControllerName, a.mgr.GetClient(), held->recorder, *log);
  held->reconciler = std::make_unique<ApplicationReconciler<K>>(
      Collaborators{a.mgr.GetClient(), a.mgr.GetAPIReader(), *log, held->recorder}, std::move(base), K::New,
      StandardExtra<K>());

  const kube::ResourceInfo kind = k8s::ResourceOf<CR>();
  auto b = ctrl::NewControllerManagedBy(a.mgr);
  b.Named(K::ControllerName).For(kind);
  // Route is an OpenShift kind that a plain Kubernetes cluster does not serve, hence the switch.
  if (a.routeEnabled) b.Owns(kube::builtin::Route());
  b.Owns(kube::builtin::Secret()).Owns(kube::builtin::Service()).Owns(kube::builtin::ConfigMap());
  // Decided at compile time: QuarnDB and Vigilo set OwnsPVC, the other kinds keep the false of
  // KindBase.
  if constexpr (K::OwnsPVC) b.Owns(kube::builtin::PersistentVolumeClaim());
  b.Owns(kube::builtin::StatefulSet()).Owns(k8s::ResourceOf<v1beta1::OstrelRolebinding>());
  // A user's Secret or ConfigMap that the credential loader tied to the
  // resource (a non-controller owner reference) reaches it too.
  const std::string group = kind.group;
  // The last argument, false, lets owner references match that are not marked as the controller.
  b.Watches(kube::builtin::Secret(), ctrl::EnqueueRequestForOwner(group, std::string(CR::Kind), false));
  b.Watches(kube::builtin::ConfigMap(), ctrl::EnqueueRequestForOwner(group, std::string(CR::Kind), false));
  b.WithEventFilter(controller_pkg::RuntimePredicate(controller_pkg::CreatePredicate()));
  // The closure holds held by value, which keeps the recorder and the reconciler alive after Setup
  // returns; a plain reference would dangle at the first request.
  auto built = b.Complete([held](std::stop_token stop, const ctrl::Request& req) -> ctrl::ReconcileResult {
    return controller_pkg::ToRuntimeResult(held->reconciler->Reconcile(stop, req.namespace_, req.name));
  });
  if (!built) return errors::Fail(built.error());
  return {};
}

// A broker-side registration: make(collaborators, base) gives the
// reconciler; workloads own what they render and watch the Secrets and
// ConfigMaps that name them as an owner; the job owns nothing but Routes.
template <class R>
errors::Status SetupBroker(const SetupArgs& a, const char* controllerName, bool workload,
                           std::function<std::unique_ptr<R>(Collaborators, std::unique_ptr<controller_pkg::VanthClient>)>
                               make) {
  using CR = typename R::CR;
  auto log = ReconcilerLog<CR>(a, controllerName);
  if (!log) return std::unexpected(log.error());
  struct Held {
    controller_pkg::RuntimeEventRecorder recorder;
    std::unique_ptr<R> reconciler;
  };
  // The same two-step construction as in Setup: the recorder is in place before anything is given
  // it.
  auto held = std::make_shared<Held>(Held{controller_pkg::RuntimeEventRecorder(a.recorder), nullptr});
  auto base = controller_pkg::NewBaseController(controllerName, a.mgr.GetClient(), held->recorder, *log);
  // Called once, during registration. Callers may therefore move their captures out, as the Kafka
  // one does.
  held->reconciler =
      make(Collaborators{a.mgr.GetClient(), a.mgr.GetAPIReader(), *log, held->recorder}, std::move(base));
  const kube::ResourceInfo kind = k8s::ResourceOf<CR>();
  auto b = ctrl::NewControllerManagedBy(a.mgr);
  b.Named(controllerName).For(kind);
  if (a.routeEnabled) b.Owns(kube::builtin::Route());
  // With workload false, as for the migration job, only the job itself and perhaps Routes are
  // watched. Unlike Setup, a workload here also owns PodDisruptionBudgets, and it owns no
  // OstrelRolebinding.
  if (workload) {
    b.Owns(kube::builtin::Service()).Owns(kube::builtin::Secret()).Owns(kube::builtin::ConfigMap());
    b.Owns(kube::builtin::PersistentVolumeClaim()).Owns(kube::builtin::StatefulSet());
    b.Owns(kube::builtin::PodDisruptionBudget());
    const std::string group = kind.group;
    b.Watches(kube::builtin::Secret(), ctrl::EnqueueRequestForOwner(group, std::string(CR::Kind), false));
    b.Watches(kube::builtin::ConfigMap(), ctrl::EnqueueRequestForOwner(group, std::string(CR::Kind), false));
  }
  b.WithEventFilter(controller_pkg::RuntimePredicate(controller_pkg::CreatePredicate()));
  // Shares ownership of held, for the same reason as in Setup.
  auto built = b.Complete([held](std::stop_token stop, const ctrl::Request& req) -> ctrl::ReconcileResult {
    return controller_pkg::ToRuntimeResult(held->reconciler->Reconcile(stop, req.namespace_, req.name));
  });
  if (!built) return errors::Fail(built.error());
  return {};
}

}  // namespace

errors::Status SetupZookeeperReconciler(const SetupArgs& a) {
  // The arguments are const, so the switch is cleared on a copy; Zookeeper then registers no Route
  // even where the caller enabled them.
  SetupArgs noRoutes = a;
  noRoutes.routeEnabled = false;
  return SetupBroker<ZookeeperReconciler>(noRoutes, "vanth-zookeeper-controller", true, [](Collaborators c, auto base) {
    return std::make_unique<ZookeeperReconciler>(
        std::move(c), std::move(base),
        [](const v1beta1::Zookeeper& cr, const kube::Writer& client, const kube::Reader& reader, log::Logger log,
           transformers::Options o) {
          return vc::zookeeper::NewZkTransformer(cr, client, reader, std::move(log), std::move(o));
        });
  });
}

errors::Status SetupKRaftControllerReconciler(const SetupArgs& a) {
  return SetupBroker<KRaftControllerReconciler>(a, "kraft-controller", true, [](Collaborators c, auto base) {
    return std::make_unique<KRaftControllerReconciler>(
        std::move(c), std::move(base),
        [](const v1beta1::KRaftController& cr, const kube::Writer& client, const kube::Reader& reader, log::Logger log,
           transformers::Options o) {
          return vc::kraftcontroller::NewKRaftControllerTransformer(cr, client, reader, std::move(log), std::move(o));
        });
  });
}

errors::Status SetupKRaftMigrationJobReconciler(const SetupArgs& a) {
  // The manager needs a logger before SetupBroker runs, so one is made here; SetupBroker makes its
  // own for the reconciler from the same name.
  auto log = ReconcilerLog<v1beta1::KRaftMigrationJob>(a, "kraft-migration-job");
  if (!log) return std::unexpected(log.error());
  // A shared pointer keeps the lambda below copyable, which std::function requires, and lets the
  // reconciler share the manager.
  std::shared_ptr<workflow::kraftmigration::Manager> manager =
      workflow::kraftmigration::NewManager(a.mgr.GetClient(), a.mgr.GetAPIReader(), *log);
  return SetupBroker<KRaftMigrationJobReconciler>(a, "kraft-migration-job", false, [manager](Collaborators c, auto base) {
    return std::make_unique<KRaftMigrationJobReconciler>(std::move(c), std::move(base), manager);
  });
}

errors::Status SetupKafkaReconciler(const SetupArgs& a, kafka_rest::KafkaRestAPIFactory rest,
                                    workflow::configure::consumer::KafkaConsumerBuilder consumer) {
  KafkaReconciler::Factories f;
  f.KafkaRestBuilder = std::move(rest);
  f.KafkaConsumerBuilder = std::move(consumer);
  f.Builder = [](const v1beta1::Kafka& cr, const kube::Writer& c, const kube::Reader& r, log::Logger l,
                 transformers::Options o) {
    return vc::kafka::NewKafkaTransformer(cr, c, r, std::move(l), std::move(o));
  };
  // Uses the client and logger passed at each call, unlike the two readers below, which are bound
  // to the manager's client here.
  f.PasswordEncoder = [](const kube::Writer& c, const v1beta1::Kafka& cr, const log::Logger& l) {
    return std::shared_ptr<transformers::password_encoder::PasswordEncoder>(
        transformers::password_encoder::NewPasswordEncoder(c, transformers::secrets::Resource(cr), l));
  };
  // These names refer to the manager's own objects. The lambdas below capture them by reference
  // and so stay valid after this function returns, for as long as the manager lives.
  const kube::Writer& client = a.mgr.GetClient();
  const kube::Reader& reader = a.mgr.GetAPIReader();
  // A copy of the row's logger, without the controller name, group and kind that ReconcilerLog
  // adds; the readers capture it by value.
  const log::Logger log = a.log;
  f.Readers.Authentication = [&client, log](const transformers::secrets::Resource& res) {
    return transformers::authentication::New(client, res, log);
  };
  f.Readers.TLS = [&client, &reader, log](const transformers::secrets::Resource& res) {
    return transformers::tls::New(client, reader, log, res);
  };
  // mutable lets the lambda move f out. A second call would find the factories moved from, so this
  // relies on SetupBroker calling make just once.
  return SetupBroker<KafkaReconciler>(a, KafkaControllerName, true, [f = std::move(f)](Collaborators c, auto base) mutable {
    return std::make_unique<KafkaReconciler>(std::move(c), std::move(base), std::move(f));
  });
}

// Wraps the standard consumer builder and rewrites only the bootstrap servers before passing the
// settings on.
workflow::configure::consumer::KafkaConsumerBuilder KafkaConsumerFactory() {
  // Under OSTREL_TEST_CONNECT_TO the bootstrap servers' cluster names lead
  // to the test peers, as the REST and Jolokia clients' do; without it every
  // entry stays as it is.
  return [make = workflow::configure::consumer::NewKafkaConsumerBuilder()](
             const workflow::configure::consumer::ConfigMap& settings, const log::Logger& log) {
    // The caller's settings are const, so the change is made on a copy.
    auto mapped = settings;
    // Settings without this key go to the builder unchanged.
    if (auto it = mapped.find("bootstrap.servers"); it != mapped.end()) {
      std::string servers;
      // Maps each entry separately and joins them again: "a:9092,b:9092" gives two lookups and one
      // comma, put in before the second entry.
      for (const std::string& entry : gotext::Split(it->second, ',')) {
        if (!servers.empty()) servers += ',';
        servers += http::ConnectToTarget(entry);
      }
      it->second = std::move(servers);
    }
    return make(mapped, log);
  };
}

// Each of these five instantiates Setup for one kind record; everything specific to the kind comes
// from that record and from StandardExtra.
errors::Status SetupConnectReconciler(const SetupArgs& a) { return Setup<ConnectKind>(a); }
errors::Status SetupLexicorReconciler(const SetupArgs& a) { return Setup<LexicorKind>(a); }
errors::Status SetupQuarnDBReconciler(const SetupArgs& a) { return Setup<QuarnDBKind>(a); }
errors::Status SetupVigiloReconciler(const SetupArgs& a) { return Setup<VigiloKind>(a); }
errors::Status SetupKafkaPorticoReconciler(const SetupArgs& a) { return Setup<KafkaPorticoKind>(a); }

}  // namespace ostrel::controller
