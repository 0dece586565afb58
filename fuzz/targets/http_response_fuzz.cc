// The HTTP client's response reader: a local server answers each request
// with the input (after its first byte) as raw bytes, status line, headers
// and body as they come, and closes. The first byte picks the exchange: a
// GET, a HEAD, a POST, a GET with a small response limit, or an OAuth token
// request whose answer is read as the token endpoint's JSON. Redirects are
// followed to the same server, at most ten times.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "pkg/http/http.h"

namespace {

// One listening socket on 127.0.0.1 and the thread that serves it, for the
// life of the process.
class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("fuzz: local server");
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  int port() const { return port_; }
  void Answer(std::string bytes) {
    std::lock_guard<std::mutex> l(mu_);
    answer_ = std::move(bytes);
  }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ReadRequest(c);
      std::string answer;
      {
        std::lock_guard<std::mutex> l(mu_);
        answer = answer_;
      }
      std::size_t off = 0;
      while (off < answer.size()) {
        ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      char buf[4096];
      pollfd q{c, POLLIN, 0};
      while (::poll(&q, 1, 1000) > 0 && ::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }
  // The request's head and, by its Content-Length, its body.
  static void ReadRequest(int c) {
    std::string req;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (req.size() < (1 << 20)) {
      if (want == std::string::npos) {
        if (auto end = req.find("\r\n\r\n"); end != std::string::npos) {
          std::size_t body = 0;
          for (const char* h : {"Content-Length: ", "content-length: "})
            if (auto at = req.find(h); at != std::string::npos && at < end)
              body = std::strtoull(req.c_str() + at + std::strlen(h), nullptr, 10);
          want = end + 4 + body;
        }
      }
      if (want != std::string::npos && req.size() >= want) return;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;  // guards answer_
  std::string answer_;
  std::jthread thread_;
};

Server& TheServer() {
  static Server* s = new Server();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  Server& server = TheServer();
  fuzz::Input in(data, size);
  std::uint8_t choice = in.Byte();
  server.Answer(std::string(in.Rest()));
  http::Transport transport;
  transport.Compression = choice & 0x80;
  http::Client client(transport, std::chrono::seconds(5), false);
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v3/clusters?x=1";
  switch (choice % 5) {
    case 4: {
      http::ClientCredentialsTokenSource source(client, {"client", "secret"}, url, {"a", "b"});
      auto token = source.GetToken();
      if (token) OSTREL_FUZZ_CHECK(!token->AccessToken.empty(), "an empty access token was accepted");
      break;
    }
    default: {
      http::Request r;
      static constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "GET"};
      r.Method = kMethods[choice % 5];
      r.URL = url;
      if (r.Method == "POST") r.Body = "{\"a\":1}";
      if (choice % 5 == 3) r.MaxResponseBytes = 1024;
      auto resp = client.Do(r);
      if (resp) {
        OSTREL_FUZZ_CHECK(r.MaxResponseBytes == 0 || resp->Body.size() <= r.MaxResponseBytes,
                          std::to_string(resp->Body.size()) + " bytes past the limit");
        (void)resp->Header("Content-Type");
      }
      break;
    }
  }
  return 0;
}
