// The plug-in listing over the Connect REST client. Kept apart so that the
// reconcilers' unit tests, which hand in their own call, do not link it.
#include "internal/controller/connect_rest_access.h"
#include "pkg/connect-rest/connect_rest.h"

namespace ostrel::controller {

errors::Result<std::vector<v1beta1::ConnectorPluginStatus>> ListPluginsOverREST(std::stop_token stop,
                                                                               const ConnectRestApiInfo& info,
                                                                               const log::Logger& log) {
  auto client = connect_rest::NewConnectRestClient(info.endpoint, info.auth ? &*info.auth : nullptr, log,
                                                   &info.httpClientConfig);
  if (!client) return std::unexpected(client.error());
  http::RequestContext ctx;
  ctx.Stop = stop;
  auto plugins = (*client)->ListConnectorPlugins(ctx);
  if (!plugins) return std::unexpected(plugins.error());
  std::vector<v1beta1::ConnectorPluginStatus> out;
  out.reserve(plugins->size());
  for (const auto& p : *plugins) out.push_back({p.Class, p.Version, p.Type});
  return out;
}

}  // namespace ostrel::controller
