#pragma once
// A small HTTP server that runs on a thread of its own and answers with a
// pool of two: the probe, metrics and profiling endpoints use it. Addresses are written as Go writes them:
// "host:port", ":port" (all interfaces) or "host:0" (any free port). Each
// answered request, and the server's start and stop, are recorded in
// platform/httptrace under the family "server <host>:<port>".

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace ostrel::ctrl {

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> params;  // query parameters
  std::string remote_addr;
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::map<std::string, std::string> headers;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  explicit HttpServer(std::string address);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves GET (and HEAD) requests on an exact path; a path ending in "/"
  // also serves every path below it.
  void Handle(const std::string& path, HttpHandler h);
  // Binds and starts serving on a thread; the error names the address.
  std::string Start();  // "" on success, else the error text
  void Stop();
  int Port() const { return port_; }
  const std::string& Address() const { return address_; }
  // Threads that serve requests.
  static constexpr int kWorkers = 2;

 private:
  std::string address_;
  std::string family_;  // set by Start before any request is served
  std::unique_ptr<httplib::Server> srv_;
  std::jthread thread_;
  int port_ = 0;
};

// Splits "host:port" (host may be empty, "[::1]" or a name).
bool SplitHostPort(const std::string& addr, std::string& host, int& port);

}  // namespace ostrel::ctrl
