#pragma once
// What differs between the five application reconcilers: each kind's names,
// finalizer, builder, garbage collections, clean-up check and own steps.
// The standard builders and collaborators are referred to only where a
// reconciler is registered (setup.cc), so tests link with stand-ins.

#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "api/v1beta1/types.h"
#include "internal/controller/application.h"
#include "internal/controller/connect_rest_access.h"
#include "pkg/controller_pkg/finalizer.h"
#include "pkg/transformers/options.h"
#include "pkg/transformers/vanth-components/connect/connect.h"
#include "pkg/transformers/vanth-components/kafkaportico/kafkaportico.h"
#include "pkg/transformers/vanth-components/lexicor/lexicor.h"
#include "pkg/transformers/vanth-components/quarndb/quarndb.h"
#include "pkg/transformers/vanth-components/vigilo/vigilo.h"

namespace ostrel::controller {

namespace vc = ::ostrel::transformers::vanth_components;

// A kind's standard builder constructor.
template <class CR, class Builder>
using StandardBuilder = errors::Result<std::unique_ptr<Builder>> (*)(const CR&, const kube::Writer&,
                                                                     const kube::Reader&, log::Logger,
                                                                     transformers::Options);

// The defaults every kind shares; a kind record overrides what differs.
template <class CRType, class BuilderType, StandardBuilder<CRType, BuilderType> Make>
struct KindBase {
  using CR = CRType;
  using Builder = BuilderType;
  // The standard builder constructor.
  static constexpr StandardBuilder<CR, Builder> New = Make;
  struct Extra {};
  static constexpr bool SingleReplica = false;
  static constexpr bool OwnsPVC = false;
  template <class E>
  static transformers::Options BuilderOptions(const E&, const Collaborators&, const CR&, const log::Logger&) {
    return {};
  }
  static void Built(const Collaborators&, const Builder&, const json::Value&) {}
  template <class E>
  static errors::ErrorValue OwnStatus(const E&, const Collaborators&, std::stop_token, CR&) {
    return {};
  }
};

struct ConnectKind : KindBase<v1beta1::Connect, vc::connect::Transformer, vc::connect::NewConnectTransformer> {
  static constexpr char Lower[] = "connect";
  static constexpr char ControllerName[] = "connect-controller";
  static constexpr const char* Finalizer = controller_pkg::ConnectFinalizer;
  static constexpr const char* ScaleDown = "connect";
  static constexpr bool PhaseCleanup = true;
  // The REST call that lists the workers' plug-ins (the standard one when
  // empty) and the maker of the mutual-TLS loader.
  struct Extra {
    ListPluginsFn listPlugins;
    transformers::tls::Factory tls;
  };
  static transformers::Options BuilderOptions(const Extra&, const Collaborators&, const CR&, const log::Logger&) {
    return {};
  }
  // Remote plug-in archives without a checksum: a Warning naming each.
  static void Built(const Collaborators& c, const Builder& b, const json::Value& crObj);
  // The plug-in list into the status; a failure keeps the list as read.
  static errors::ErrorValue OwnStatus(const Extra& e, const Collaborators& c, std::stop_token stop, CR& cr);
};

struct LexicorKind : KindBase<v1beta1::Lexicor, vc::lexicor::Transformer, vc::lexicor::NewLXCRTransformer> {
  static constexpr char Lower[] = "lexicor";
  static constexpr char ControllerName[] = "lexicor-controller";
  static constexpr const char* Finalizer = controller_pkg::LexicorFinalizer;
  static constexpr const char* ScaleDown = "lexicor";
  static constexpr bool PhaseCleanup = false;
  // The password encoder of the resource; none when empty.
  struct Extra {
    std::function<std::shared_ptr<transformers::password_encoder::PasswordEncoder>(
        const Collaborators&, const CR&, const log::Logger&)>
        passwordEncoder;
  };
  static transformers::Options BuilderOptions(const Extra& e, const Collaborators& c, const CR& cr,
                                              const log::Logger& log) {
    transformers::Options o;
    if (e.passwordEncoder) o.PasswordEncoderInterface = e.passwordEncoder(c, cr, log);
    return o;
  }
};

struct QuarnDBKind : KindBase<v1beta1::QuarnDB, vc::quarndb::Transformer, vc::quarndb::NewQuarnDBTransformer> {
  static constexpr char Lower[] = "quarndb";
  static constexpr char ControllerName[] = "quarndb-controller";
  static constexpr const char* Finalizer = controller_pkg::QuarnDBFinalizer;
  static constexpr const char* ScaleDown = "quarndb";
  static constexpr bool PhaseCleanup = false;
  static constexpr bool OwnsPVC = true;
};

struct VigiloKind : KindBase<v1beta1::Vigilo, vc::vigilo::Transformer, vc::vigilo::NewVGILTransformer> {
  static constexpr char Lower[] = "vigilo";
  static constexpr char ControllerName[] = "vigilo-controller";
  static constexpr const char* Finalizer = controller_pkg::VigiloFinalizer;
  static constexpr const char* ScaleDown = nullptr;
  static constexpr bool PhaseCleanup = false;
  static constexpr bool OwnsPVC = true;
  static constexpr bool SingleReplica = true;
  static constexpr char SingleReplicaMessage[] = "only 1 pod for vigilo is supported";
};

struct KafkaPorticoKind
    : KindBase<v1beta1::KafkaPortico, vc::kafkaportico::Transformer, vc::kafkaportico::NewKPTCTransformer> {
  static constexpr char Lower[] = "kafkaportico";
  static constexpr char ControllerName[] = "kafka-portico-controller";
  static constexpr const char* Finalizer = controller_pkg::KafkaPorticoFinalizer;
  static constexpr const char* ScaleDown = "kafkaportico";
  static constexpr bool PhaseCleanup = true;
};

using ConnectReconciler = ApplicationReconciler<ConnectKind>;
using LexicorReconciler = ApplicationReconciler<LexicorKind>;
using QuarnDBReconciler = ApplicationReconciler<QuarnDBKind>;
using VigiloReconciler = ApplicationReconciler<VigiloKind>;
using KafkaPorticoReconciler = ApplicationReconciler<KafkaPorticoKind>;

extern template class ApplicationReconciler<ConnectKind>;
extern template class ApplicationReconciler<LexicorKind>;
extern template class ApplicationReconciler<QuarnDBKind>;
extern template class ApplicationReconciler<VigiloKind>;
extern template class ApplicationReconciler<KafkaPorticoKind>;

}  // namespace ostrel::controller
