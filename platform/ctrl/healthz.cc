/*
 * Answers health probes by running the registered checks. The bare endpoint path runs them all,
 * and a path below it runs just the one it names. Registration and serving share one lock, held
 * while checks run, so a check must not call back into its own handler.
 */
#include "platform/ctrl/healthz.h"

namespace ostrel::ctrl {

std::string ProbeHandler::AddCheck(const std::string& name, Checker c) {
  std::lock_guard lock(mu_);
  if (checks_.contains(name)) return "check " + name + " already registered";
  checks_.emplace(name, std::move(c));
  return "";
}

HttpResponse ProbeHandler::Serve(const HttpRequest& req, const std::string& endpoint) const {
  std::lock_guard lock(mu_);
  // With endpoint "/healthz", the path "/healthz/ping" gives "ping" from offset 9, while
  // "/healthz" and "/healthz/" give "" and run every check.
  std::string sub = req.path.size() > endpoint.size() + 1 ? req.path.substr(endpoint.size() + 1) : "";
  HttpResponse res;
  if (!sub.empty()) {
    auto it = checks_.find(sub);
    if (it == checks_.end()) return HttpResponse{404, "text/plain; charset=utf-8", "404 page not found\n", {}};
    std::string err = it->second(req);
    if (!err.empty()) return HttpResponse{500, "text/plain; charset=utf-8", "internal server error: " + err + "\n", {}};
    res.body = "ok";
    return res;
  }
  std::string detail;
  bool failed = false;
  // There is no early exit: after a failure the remaining checks still run and are listed, in name
  // order.
  for (const auto& [name, check] : checks_) {
    std::string err = check(req);
    if (err.empty()) {
      detail += "[+]" + name + " ok\n";
    } else {
      failed = true;
      detail += "[-]" + name + " failed: reason withheld\n";
    }
  }
  if (failed) {
    res.status = 500;
    res.body = detail + endpoint.substr(1) + " check failed\n";
    return res;
  }
  res.body = req.params.contains("verbose") ? detail + endpoint.substr(1) + " check passed\n" : "ok";
  return res;
}

// The routes keep references, so both handlers must outlive the server's serving.
void InstallProbes(HttpServer& srv, const ProbeHandler& healthz, const ProbeHandler& readyz) {
  srv.Handle("/healthz", [&healthz](const HttpRequest& r) { return healthz.Serve(r, "/healthz"); });
  srv.Handle("/healthz/", [&healthz](const HttpRequest& r) { return healthz.Serve(r, "/healthz"); });
  srv.Handle("/readyz", [&readyz](const HttpRequest& r) { return readyz.Serve(r, "/readyz"); });
  srv.Handle("/readyz/", [&readyz](const HttpRequest& r) { return readyz.Serve(r, "/readyz"); });
}

}  // namespace ostrel::ctrl
