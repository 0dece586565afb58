/*
 * Supplies Connect's own steps in the shared application reconciler: a warning event for each
 * unverified archive and the plug-in list in the status. It also holds the explicit instantiations
 * that kinds.h declares extern, so a new kind needs a line in both.
 */
#include "internal/controller/kinds.h"


#include "internal/controller/application_impl.h"

namespace ostrel::controller {

void ConnectKind::Built(const Collaborators& c, const Builder& b, const json::Value& crObj) {
  for (const auto& archive : b.UnverifiedArchives()) {
    c.Recorder.Event(crObj, controller_pkg::EventTypeWarning, "UnverifiedPlugin",
                     "plugin archive " + archive + " has no checksum and is installed unverified");
  }
}

errors::ErrorValue ConnectKind::OwnStatus(const Extra& e, const Collaborators& c, std::stop_token stop, CR& cr) {
  auto plugins = ListConnectorPlugins(stop, cr, ConnectRestReaders{c.Client, c.Reader, c.Log, e.tls}, e.listPlugins);
  // On failure this returns before the status is touched, so the earlier list survives and the
  // caller gets an error of its own kind.
  if (!plugins) {
    c.Log.Info("connector plugins loading skipped with error", "message", plugins.error().Text());
    return errors::E(errors::KindListConnectorPluginsIssue, plugins.error());
  }
  cr.status.connectorPlugins = std::move(*plugins);
  return {};
}

template class ApplicationReconciler<ConnectKind>;
template class ApplicationReconciler<LexicorKind>;
template class ApplicationReconciler<QuarnDBKind>;
template class ApplicationReconciler<VigiloKind>;
template class ApplicationReconciler<KafkaPorticoKind>;

}  // namespace ostrel::controller
