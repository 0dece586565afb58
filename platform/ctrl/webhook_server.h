#pragma once
// The HTTPS server admission webhooks register their handlers on: TLS from a
// certificate and key file, POST handlers by exact path, run by the manager
// on every replica. Requests are served by a pool of threads, so a handler
// may wait for a request that the API server sends back to this server. The
// certificate and key are read again when either file changes (a renewed
// mounted secret), checked at most once a second on new connections; files
// that do not load keep the material served so far.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/ctrl/http_server.h"

namespace httplib {
class SSLServer;
}
struct ssl_ctx_st;

namespace ostrel::ctrl {

// Changes the server's TLS context before it serves (protocol versions,
// cipher suites); "" on success, else the error that fails Listen.
using TLSOption = std::function<std::string(ssl_ctx_st* ctx)>;

struct WebhookServerOptions {
  std::string host;  // "" = all interfaces
  int port = 9443;   // 0 = any free port
  std::string certFile;
  std::string keyFile;
  std::vector<TLSOption> tlsOpts = {};  // applied in order
  int workers = 8;                 // requests served at once
};

class WebhookServer {
 public:
  explicit WebhookServer(WebhookServerOptions opts);
  ~WebhookServer();
  WebhookServer(const WebhookServer&) = delete;
  WebhookServer& operator=(const WebhookServer&) = delete;

  // Registers a handler; before Start only.
  void Register(const std::string& path, HttpHandler h);
  // Loads the TLS material and binds; "" on success, else the error.
  std::string Listen();
  // Serves until `stop`; Listen first.
  void Serve(std::stop_token stop);
  int Port() const { return port_; }

 private:
  struct Material;  // the certificate and key served, reloaded on change
  WebhookServerOptions opts_;
  std::unique_ptr<Material> material_;
  std::unique_ptr<httplib::SSLServer> srv_;
  std::map<std::string, HttpHandler> handlers_;
  int port_ = 0;
};

}  // namespace ostrel::ctrl
