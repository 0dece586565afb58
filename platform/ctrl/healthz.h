#pragma once
// Health and readiness probes: named checks behind "/healthz" and "/readyz",
// answered as Kubernetes probes expect ("ok", or 500 with the failed checks).

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/ctrl/http_server.h"

namespace ostrel::ctrl {

// A check returns "" when healthy, else the reason.
using Checker = std::function<std::string(const HttpRequest&)>;

class ProbeHandler {
 public:
  // Fails when the name is taken.
  std::string AddCheck(const std::string& name, Checker c);
  HttpResponse Serve(const HttpRequest& req, const std::string& endpoint) const;

 private:
  mutable std::mutex mu_;  // guards checks_
  std::map<std::string, Checker> checks_;
};

// Registers "/healthz" and "/readyz" (and "/healthz/<check>") on the server.
void InstallProbes(HttpServer& srv, const ProbeHandler& healthz, const ProbeHandler& readyz);

}  // namespace ostrel::ctrl
