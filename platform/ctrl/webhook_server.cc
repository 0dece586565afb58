#include "platform/ctrl/webhook_server.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace ostrel::ctrl {

WebhookServer::WebhookServer(WebhookServerOptions opts) : opts_(std::move(opts)) {}
WebhookServer::~WebhookServer() {
  if (srv_) srv_->stop();
}

void WebhookServer::Register(const std::string& path, HttpHandler h) { handlers_[path] = std::move(h); }

std::string WebhookServer::Listen() {
  for (const auto& f : {opts_.certFile, opts_.keyFile}) {
    if (!std::ifstream(f)) return "unable to load TLS material: cannot read " + f;
  }
  srv_ = std::make_unique<httplib::SSLServer>(opts_.certFile.c_str(), opts_.keyFile.c_str());
  if (!srv_->is_valid()) return "unable to load TLS material from " + opts_.certFile + " and " + opts_.keyFile;
  for (const auto& [path, h] : handlers_) {
    srv_->Post(path, [h](const httplib::Request& rq, httplib::Response& rs) {
      HttpRequest in{rq.method, rq.path, {}, rq.remote_addr, rq.body};
      for (const auto& [k, v] : rq.params) in.params[k] = v;
      HttpResponse out = h(in);
      rs.status = out.status;
      for (const auto& [k, v] : out.headers) rs.set_header(k, v);
      rs.set_content(out.body, out.content_type);
    });
  }
  std::string host = opts_.host.empty() ? "0.0.0.0" : opts_.host;
  if (opts_.port == 0) {
    port_ = srv_->bind_to_any_port(host);
    if (port_ < 0) return "webhook server: unable to bind " + host;
  } else {
    if (!srv_->bind_to_port(host, opts_.port)) {
      return "webhook server: listen tcp " + host + ":" + std::to_string(opts_.port) + ": bind failed";
    }
    port_ = opts_.port;
  }
  return {};
}

void WebhookServer::Serve(std::stop_token stop) {
  if (stop.stop_requested()) return;
  // The library's stop() does nothing until the accept loop runs, so a stop
  // that comes just before the loop starts would be lost: it is repeated
  // until the loop has ended.
  std::mutex mu;  // guards ended
  std::condition_variable_any cv;
  bool ended = false;
  std::jthread stopper([&](std::stop_token) {
    std::unique_lock l(mu);
    cv.wait(l, stop, [&] { return ended; });
    while (!ended) {
      l.unlock();
      srv_->stop();
      l.lock();
      cv.wait_for(l, std::chrono::milliseconds(1), [&] { return ended; });
    }
  });
  srv_->listen_after_bind();
  {
    std::lock_guard l(mu);
    ended = true;
  }
  cv.notify_all();
}

}  // namespace ostrel::ctrl
