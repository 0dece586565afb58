#pragma once
// Client configuration (rest.Config) and where it comes from: kubeconfig files
// and the in-cluster service account, resolved in the controller runtime's
// order (GetConfig).

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::kube {

// The whole of a file (a kubeconfig, a token, a certificate), or "cannot read PATH".
std::expected<std::string, std::string> ReadFileText(const std::string& path);

struct Config {
  std::string host;  // "https://10.0.0.1:6443"
  // TLS: PEM material given inline or as files (files are read when the
  // client is made).
  std::string caData;
  std::string caFile;
  bool insecureSkipTLSVerify = false;
  std::string certData;
  std::string certFile;
  std::string keyData;
  std::string keyFile;
  // Credentials: a bearer token, or a file holding one (re-read periodically,
  // so rotated service-account tokens are picked up).
  std::string bearerToken;
  std::string bearerTokenFile;
  std::string username;  // basic authentication
  std::string password;

  double qps = 0;     // 0 = 20 requests per second
  int burst = 0;      // 0 = 30
  std::chrono::milliseconds timeout{0};  // per request; 0 = 30 s (watches have none)
  std::string userAgent;
  // The proxy to reach the API server through; "" means none. Set explicitly
  // so that proxy variables in the environment (kept for the telemetry
  // exporter) never apply to the API server.
  std::string proxy;

  // Not part of the connection: the context's namespace, or the service
  // account's; "" when neither names one.
  std::string namespace_;

  // Called for every warning of every response (client-go's WarningHandler),
  // with the request's method and path, on the thread that made the request;
  // must be safe for concurrent use. Unset: warnings are only kept on the
  // response.
  std::function<void(std::string_view method, std::string_view path, std::string_view warning)> warningHandler;
};

inline constexpr double kDefaultQPS = 20;
inline constexpr int kDefaultBurst = 30;

// The places a configuration is looked for. FromEnvironment() fills it from
// the process (KUBECONFIG, HOME, KUBERNETES_SERVICE_HOST/PORT); tests fill it
// by hand.
struct ConfigSources {
  std::string kubeconfigFlag;                // --kubeconfig; "" = not given
  std::optional<std::string> kubeconfigEnv;  // KUBECONFIG; nullopt = unset
  std::string home;                          // for ~/.kube/config
  std::string serviceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
  std::string serviceHost;  // KUBERNETES_SERVICE_HOST
  std::string servicePort;  // KUBERNETES_SERVICE_PORT
  std::string context;      // a context other than the current one; "" = current

  static ConfigSources FromEnvironment();
};

// One kubeconfig file's view after merging: the selected context's cluster,
// user and namespace.
//
// Loads the kubeconfig files in order and merges them as kubectl does: the
// first file to define a cluster, user or context name wins, and the first
// non-empty current-context wins. Missing files in a list are skipped (not a
// single explicit file). Relative file paths inside a file are taken relative
// to that file's directory.
std::expected<Config, std::string> LoadKubeconfig(const std::vector<std::string>& paths,
                                                  const std::string& context = {});
// Parses one kubeconfig document; `dir` anchors relative paths.
std::expected<Config, std::string> ParseKubeconfig(const std::string& yamlText, const std::string& dir = {},
                                                   const std::string& context = {});
// The service account's configuration (token file, ca.crt, namespace, the
// service host and port); fails outside a cluster.
std::expected<Config, std::string> InClusterConfig(const ConfigSources& src);
// First match wins: the --kubeconfig file; when KUBECONFIG is unset, the
// in-cluster settings; otherwise, or when those fail, the files KUBECONFIG
// lists or else ~/.kube/config.
std::expected<Config, std::string> ResolveConfig(const ConfigSources& src);
// ResolveConfig over the process environment.
std::expected<Config, std::string> GetConfig(const std::string& kubeconfigFlag = {});

}  // namespace ostrel::kube
