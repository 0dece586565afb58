#pragma once
// How the Connect reconciler reaches the REST API of its own workers to list
// the installed connector plug-ins: the endpoint of the status, the
// credentials of the resource's REST authentication, the TLS material of its
// server certificates for mutual TLS and the resource's HTTP time-out.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/tls.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transformers/authentication/credentials/credentials.h"
#include "pkg/transformers/tls/tls.h"
#include "platform/kube/client.h"

namespace ostrel::controller {

namespace cred = ::ostrel::transformers::authentication::credentials;
namespace tf = ::ostrel::common::transformed;

// The REST access to one Connect cluster within one reconcile.
struct ConnectRestApiInfo {
  std::string endpoint;                         // the REST API's base URL
  std::optional<cred::Credentials> auth;        // none: no credentials
  std::optional<v1beta1::Connect> connectCluster;  // where the endpoint was found
  tf::HTTPClientConfig httpClientConfig;
};

// The REST call that reads the plug-ins of a Connect cluster.
using ListPluginsFn = std::function<errors::Result<std::vector<v1beta1::ConnectorPluginStatus>>(
    std::stop_token, const ConnectRestApiInfo&, const log::Logger&)>;
// The call through the Connect REST client.
errors::Result<std::vector<v1beta1::ConnectorPluginStatus>> ListPluginsOverREST(std::stop_token stop,
                                                                               const ConnectRestApiInfo& info,
                                                                               const log::Logger& log);

// What the listing reads Secrets and mounted directories with.
struct ConnectRestReaders {
  const kube::Writer& client;
  const kube::Reader& reader;
  log::Logger log;
  const transformers::tls::Factory& tls;  // makes the loader of mutual-TLS material
};

// The plug-ins of a Connect resource whose status was just computed: empty,
// without a call, unless it is "RUNNING" with an internal REST endpoint.
errors::Result<std::vector<v1beta1::ConnectorPluginStatus>> ListConnectorPlugins(std::stop_token stop,
                                                                                const v1beta1::Connect& cr,
                                                                                const ConnectRestReaders& r,
                                                                                const ListPluginsFn& call);

// The REST access the listing uses (endpoint, credentials, HTTP settings).
errors::Result<ConnectRestApiInfo> ConnectRestAccess(const v1beta1::Connect& cr, const ConnectRestReaders& r);

// The credentials of a REST authentication type ("basic", "oauth",
// "bearer"); none for any other type.
errors::Result<std::optional<cred::Credentials>> GetCredential(std::string_view authenticationType,
                                                               const v1beta1::Connect& cr,
                                                               const ConnectRestReaders& r);

// The first user of a Connect server's user list ("basic.txt" of a Secret):
// "user: password[,role...]". Blank and "#" lines are skipped; the blank
// after the ":" is dropped when present; a hashed credential ("MD5:",
// "CRYPT:", "OBF:") is refused, the operator needs the clear text.
errors::Result<cred::BasicCredential> RetrieveServerSideBasicAuthUserNameAndPassword(std::string_view content,
                                                                                   std::string_view secretName);

// The client material of mutual TLS, from the resource's own server TLS.
errors::Result<tf::Day2TLSConfigs> GetServerTLSCertsData(transformers::tls::TLS& tls, const v1beta1::Connect& cr);

}  // namespace ostrel::controller
