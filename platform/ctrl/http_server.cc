#include "platform/ctrl/http_server.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/ctrl/cache.h"
#include "platform/httptrace/httptrace.h"

namespace ostrel::ctrl {

bool SplitHostPort(const std::string& addr, std::string& host, int& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string p = addr.substr(colon + 1);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(p);
  return port <= 65535;
}

HttpServer::HttpServer(std::string address)
    : address_(std::move(address)), srv_(std::make_unique<httplib::Server>()) {
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which lets
  // a second process bind a port that is already served.
  srv_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Probes, scrapes and profiles come a few at a time: a small pool serves
  // them (the library's default is a thread per core), and each connection
  // is closed after its answer, so that a client keeping its connection open
  // never holds a thread that another one waits for.
  srv_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  srv_->set_keep_alive_max_count(1);
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(const std::string& path, HttpHandler h) {
  auto adapt = [this, h](const httplib::Request& req, httplib::Response& res) {
    const auto start = std::chrono::system_clock::now();
    const auto began = std::chrono::steady_clock::now();
    HttpRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    r.remote_addr = req.remote_addr;
    r.body = req.body;
    HttpResponse out = h(r);
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    res.set_content(out.body, out.content_type.c_str());
    httptrace::Request served;
    served.family = family_;
    served.side = httptrace::Side::Server;
    served.method = req.method;
    served.target = req.path;
    served.status = out.status;
    served.peer = req.remote_addr;
    served.start = start;
    served.duration = std::chrono::steady_clock::now() - began;
    httptrace::Record(served);
    ReleaseThreadCache();  // the pool's threads mostly wait
  };
  std::string pattern = path;
  if (!path.empty() && path.back() == '/') {
    // Everything below the prefix; regex special characters in our paths are only "." and "/".
    std::string escaped;
    for (char c : path) {
      if (c == '.') escaped += "\\.";
      else escaped += c;
    }
    pattern = escaped + ".*";
  }
  srv_->Get(pattern, adapt);
}

std::string HttpServer::Start() {
  std::string host;
  int port = 0;
  if (!SplitHostPort(address_, host, port)) return "listen tcp " + address_ + ": address " + address_ + ": missing port in address";
  const std::string shown = host;  // as the address names it: "" for every interface
  if (host.empty()) host = "0.0.0.0";
  auto refused = [&] {
    std::string e = "listen tcp " + address_ + ": bind: " + std::strerror(errno);
    httptrace::RecordEvent("server " + address_, e, true);
    return e;
  };
  if (port == 0) {
    port_ = srv_->bind_to_any_port(host);
    if (port_ < 0) return refused();
  } else {
    if (!srv_->bind_to_port(host, port)) return refused();
    port_ = port;
  }
  // Read by the handlers, whose threads start after this.
  family_ = "server " + (shown.find(':') != std::string::npos ? "[" + shown + "]" : shown) + ":" + std::to_string(port_);
  httptrace::RecordEvent(family_, "listening");
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::jthread([this, ended] {
    srv_->listen_after_bind();
    *ended = true;
  });
  // stop() is a no-op until the accept loop runs, so wait for it here.
  while (!srv_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return "";
}

void HttpServer::Stop() {
  if (srv_) srv_->stop();
  if (thread_.joinable()) {
    thread_.join();
    httptrace::RecordEvent(family_, "stopped");
  }
}

}  // namespace ostrel::ctrl
