#pragma once
// The HTTPS server admission webhooks register their handlers on: TLS from a
// certificate and key file, POST handlers by exact path, run by the manager
// on every replica.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "platform/ctrl/http_server.h"

namespace httplib {
class SSLServer;
}

namespace ostrel::ctrl {

struct WebhookServerOptions {
  std::string host;  // "" = all interfaces
  int port = 9443;   // 0 = any free port
  std::string certFile;
  std::string keyFile;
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
  WebhookServerOptions opts_;
  std::unique_ptr<httplib::SSLServer> srv_;
  std::map<std::string, HttpHandler> handlers_;
  int port_ = 0;
};

}  // namespace ostrel::ctrl
