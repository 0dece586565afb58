// token_endpoint.h: the tests' OAuth 2.0 token endpoint
// (test/peers/oidc/token_endpoint.py) as a child process on a free port of
// 127.0.0.1: its URLs, its scripted answers and the requests it saw.
#ifndef RAVLIN_TESTS_TOKEN_ENDPOINT_H
#define RAVLIN_TESTS_TOKEN_ENDPOINT_H

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace ravlin_test {

class TokenEndpoint {
 public:
  /* key: the RSA key file (made when missing; empty: one of the endpoint's
   * own directory). An empty client id accepts any client. */
  TokenEndpoint(const std::string &key, const std::string &client_id, const std::string &secret,
                const std::string &subject = "ostrel-oidc-client") {
    char tmpl[] = "/tmp/ravlin-token-endpoint-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::string key_file = key.empty() ? dir_ + "/key.pem" : key;
    std::string port_file = dir_ + "/port";
    std::vector<std::string> args = {"python3", std::string(OSTREL_SOURCE_DIR) + "/test/peers/oidc/token_endpoint.py",
                                     "--key", key_file, "--port-file", port_file, "--subject", subject};
    if (!client_id.empty()) {
      std::string secret_file = dir_ + "/secret";
      std::ofstream(secret_file) << secret;
      args.insert(args.end(), {"--client-id", client_id, "--client-secret-file", secret_file});
    }
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    // Up once the port file is written (whole, by a rename), failed if the
    // process ends first. Starting Python and making the RSA key takes
    // seconds on a loaded machine; the bound is for an endpoint that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (true) {
      std::ifstream f(port_file);
      if (f >> port_ && port_ > 0) break;
      port_ = 0;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~TokenEndpoint() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  TokenEndpoint(const TokenEndpoint &) = delete;
  TokenEndpoint &operator=(const TokenEndpoint &) = delete;

  bool ok() const { return port_ > 0; }
  std::string Url(const std::string &path = "/token") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  /* The answers of the next token requests ("429", "ok", ...). */
  void SetModes(const std::vector<std::string> &modes) {
    std::string body = "{\"modes\":[";
    for (size_t i = 0; i < modes.size(); i++) body += (i ? ",\"" : "\"") + modes[i] + "\"";
    body += "]}";
    Request("POST", "/control", body);
  }
  /* The token requests seen so far, as a JSON array (the caller deletes it). */
  cJSON *Requests() {
    std::string out = Request("GET", "/requests", "");
    return cJSON_Parse(out.c_str());
  }
  void ClearRequests() { Request("DELETE", "/requests", ""); }

 private:
  static size_t Write(char *p, size_t s, size_t n, void *ud) {
    static_cast<std::string *>(ud)->append(p, s * n);
    return s * n;
  }
  std::string Request(const char *method, const std::string &path, const std::string &body) {
    std::string out;
    CURL *c = curl_easy_init();
    std::string url = Url(path);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    return out;
  }

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace ravlin_test

#endif  // RAVLIN_TESTS_TOKEN_ENDPOINT_H
