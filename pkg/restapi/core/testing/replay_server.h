#pragma once
// A local HTTP(S) server on 127.0.0.1 that stands in for a REST service in
// tests: it answers each method and path with the replies a test gives it
// (bodies written by hand from the service's documentation, never from the
// schema) and records every request as it arrived: method, the raw request
// target (path and query with their escapes, as sent), headers and body.
// It also serves an OAuth 2.0 client-credentials token endpoint.
//
//   ReplayServer server;
//   server.On("GET", "/kafka/v3/clusters", testing::JSON(200, R"({"data":[]})"));
//   ... call the client with server.URL() + "/kafka/v3" ...
//   EXPECT_EQ(server.Last().Target, "/kafka/v3/clusters");

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace ostrel::restapi::core::testing {

struct Recorded {
  std::string Method;
  std::string Target;  // raw, as sent: "/a%2Fb?x=1"
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  std::string Path() const;   // the target before "?"
  std::string Query() const;  // the target after "?", "" when none
  // Every value of a header (name in any case), in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return !Values(name).empty(); }
  std::string Header(std::string_view name) const;  // the first value, "" for none
};

struct Reply {
  int Status = 200;
  std::string Body;
  std::optional<std::string> ContentType = "application/json";  // nullopt: no Content-Type
  std::vector<std::pair<std::string, std::string>> Headers;
  bool Hang = false;  // answer only after Release() (or the server's stop)
};

Reply JSON(int status, std::string body);
Reply Text(int status, std::string body, std::string contentType = "text/plain");
Reply NoContentType(int status, std::string body);
Reply Hang();

struct TLSOptions {
  std::string CertPEM, KeyPEM;
  std::string ClientCAPEM;  // when set, a client certificate of this CA is required
};

// The token endpoint's settings.
struct TokenOptions {
  std::string ClientId, ClientSecret;
  std::string TokenType = "bearer";
  int ExpiresIn = 3600;
  int FailStatus = 0;  // when set, every token request fails with it
};

class ReplayServer {
 public:
  ReplayServer();                       // plain HTTP
  explicit ReplayServer(TLSOptions tls);  // HTTPS
  ~ReplayServer();
  ReplayServer(const ReplayServer&) = delete;
  ReplayServer& operator=(const ReplayServer&) = delete;

  // "http://127.0.0.1:<port>" (https for a TLS server).
  std::string URL() const;
  int Port() const { return port_; }

  // Answers method and path (the raw target before "?") with reply, until
  // replaced. Unknown requests get 404 with an empty body.
  void On(std::string method, std::string path, Reply reply);
  // Answers with the replies in turn; the last one repeats.
  void OnSequence(std::string method, std::string path, std::vector<Reply> replies);
  // Serves OAuth tokens at POST path: "tok-1", "tok-2", ... for the client
  // credentials given as HTTP basic authentication or in the body.
  void TokenEndpoint(std::string path, TokenOptions options);
  int TokensIssued() const { return tokens_; }

  std::vector<Recorded> Requests() const;
  // The requests to paths other than the token endpoint's.
  std::vector<Recorded> APIRequests() const;
  Recorded Last() const;
  void Clear();
  // Waits until n requests arrived; false when they did not within timeout.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Lets hanging replies answer, now and from then on.
  void Release();

 private:
  struct Route {
    std::vector<Reply> replies;
    std::size_t next = 0;
  };
  void Start();
  Reply Pick(const Recorded& r);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::atomic<int> tokens_{0};
  mutable std::mutex mu_;  // guards routes_, requests_, token_, released_
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<Recorded> requests_;
  std::optional<std::pair<std::string, TokenOptions>> token_;
  bool released_ = false;
  struct Runner;
  std::unique_ptr<Runner> runner_;
};

}  // namespace ostrel::restapi::core::testing
