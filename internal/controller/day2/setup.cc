#include "internal/controller/day2/setup.h"

#include <memory>

#include "internal/controller/day2/day2.h"
#include "pkg/common/settings.h"
#include "pkg/controller_pkg/predicate.h"
#include "pkg/controller_pkg/runtime.h"
#include "pkg/controller_pkg/vanth_client.h"
#include "pkg/k8s/typed.h"
#include "pkg/transformers/authentication/authentication.h"
#include "pkg/transformers/discovery/discovery.h"
#include "pkg/transformers/tls/tls.h"
#include "platform/ctrl/builder.h"
#include "platform/ctrl/handler.h"

namespace ostrel::controller::day2 {
namespace {

// log: the reconciler's own, with the controller's name, group and kind.
Collaborators Make(const SetupArgs& a, const log::Logger& log, controller_pkg::EventRecorder& recorder) {
  const kube::Writer& client = a.mgr.GetClient();
  const kube::Reader& reader = a.mgr.GetAPIReader();
  transformers::day2::kafkarest::Collaborators rest;
  rest.Discovery = [&client, &reader, log] { return transformers::discovery::New(reader, client, log); };
  if (a.readers) rest.Readers = a.readers(client, reader, log);
  return Collaborators{client, reader, log, recorder, std::move(rest)};
}

template <class R, class CR, class Builder>
errors::Status Register(const SetupArgs& a, const char* controllerName, Builder builder, int workers,
                        bool ownsSecrets, bool watchesConfigMaps = false) {
  auto constructor =
      controller_pkg::GetLogConstructor(k8s::ToObject(CR{}), a.mgr.GetClient().kinds(), a.log, controllerName);
  if (!constructor) return std::unexpected(constructor.error());
  const log::Logger log = (*constructor)();
  struct Held {
    controller_pkg::RuntimeEventRecorder recorder;
    std::unique_ptr<R> reconciler;
  };
  auto held = std::make_shared<Held>(Held{controller_pkg::RuntimeEventRecorder(a.recorder), nullptr});
  auto base = controller_pkg::NewBaseController(controllerName, a.mgr.GetClient(), held->recorder, log);
  held->reconciler = std::make_unique<R>(Make(a, log, held->recorder), std::move(base), std::move(builder));
  auto b = ctrl::NewControllerManagedBy(a.mgr);
  b.Named(controllerName).For(k8s::ResourceOf<CR>());
  if (ownsSecrets) b.Owns(kube::builtin::Secret());
  // Any owner reference of the kind, not only a controller reference.
  if (watchesConfigMaps)
    b.Watches(kube::builtin::ConfigMap(),
              ctrl::EnqueueRequestForOwner(k8s::ResourceOf<CR>().group, std::string(CR::Kind), false));
  b.WithEventFilter(controller_pkg::RuntimePredicate(controller_pkg::CreatePredicate()));
  b.WithOptions({.maxConcurrentReconciles = workers});
  auto built = b.Complete([held](std::stop_token stop, const ctrl::Request& req) -> ctrl::ReconcileResult {
    return controller_pkg::ToRuntimeResult(held->reconciler->Reconcile(stop, req.namespace_, req.name));
  });
  if (!built) return errors::Fail(built.error());
  return {};
}

}  // namespace

kafka_rest::Readers StandardReaders(const kube::Writer& client, const kube::Reader& reader, const log::Logger& log) {
  kafka_rest::Readers r;
  r.Authentication = [&client, log](const transformers::secrets::Resource& resource) {
    return transformers::authentication::New(client, resource, log);
  };
  r.TLS = [&client, &reader, log](const transformers::secrets::Resource& resource) {
    return transformers::tls::New(client, reader, log, resource);
  };
  return r;
}

errors::Status SetupKafkaTopicReconciler(const SetupArgs& a, kafka_rest::KafkaRestAPIFactory builder) {
  return Register<KafkaTopicReconciler, v1beta1::KafkaTopic>(a, KafkaTopicControllerName, std::move(builder),
                                                            common::GetNumberOfDay2Workers(a.log), false);
}

errors::Status SetupOstrelRolebindingReconciler(const SetupArgs& a, kafka_rest::TollanRestAPIFactory builder) {
  return Register<OstrelRolebindingReconciler, v1beta1::OstrelRolebinding>(
      a, OstrelRolebindingControllerName, std::move(builder), common::GetNumberOfDay2Workers(a.log), false);
}

errors::Status SetupKafkaRestClassReconciler(const SetupArgs& a, kafka_rest::KafkaRestAPIFactory builder) {
  return Register<KafkaRestClassReconciler, v1beta1::KafkaRestClass>(a, KafkaRestClassControllerName,
                                                                    std::move(builder), 1, true);
}

errors::Status SetupConnectorReconciler(const SetupArgs& a, ConnectRestClientFactory newClient) {
  return Register<ConnectorReconciler, v1beta1::Connector>(a, ConnectorControllerName, std::move(newClient),
                                                          common::GetNumberOfDay2Workers(a.log), false);
}

errors::Status SetupSchemaReconciler(const SetupArgs& a, lexicor_client::LexicorRestAPIFactory builder) {
  return Register<SchemaReconciler, v1beta1::Schema>(a, SchemaControllerName, std::move(builder),
                                                    common::GetNumberOfDay2Workers(a.log), false, true);
}

errors::Status SetupTethraReconciler(const SetupArgs& a, kafka_rest::KafkaRestAPIFactory builder) {
  return Register<TethraReconciler, v1beta1::Tethra>(a, TethraControllerName, std::move(builder),
                                                    common::GetNumberOfDay2Workers(a.log), false);
}

errors::Status SetupSchemaExporterReconciler(const SetupArgs& a, lexicor_client::LexicorRestAPIFactory builder) {
  return Register<SchemaExporterReconciler, v1beta1::SchemaExporter>(
      a, SchemaExporterControllerName, std::move(builder), common::GetNumberOfDay2Workers(a.log), false);
}

}  // namespace ostrel::controller::day2
