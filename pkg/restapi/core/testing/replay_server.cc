/*
 * Runs a local HTTP or HTTPS server on its own thread, records what arrives and answers with
 * scripted replies. The handler stores a request, wakes waiting tests and asks Pick for the reply,
 * which tries the token endpoint, then the routes, then falls back to 404. The test and the
 * handlers run on different threads, so mu_ guards the requests, routes, token settings and
 * release flag, and cv_ signals new requests and the release.
 */
#include "pkg/restapi/core/testing/replay_server.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <thread>

#include "pkg/http/http.h"
#include "platform/base64/base64.h"
#include "platform/gotext/gotext.h"

namespace ostrel::restapi::core::testing {

using namespace std::chrono_literals;

// Without a '?' find gives npos and substr returns the whole target; "/a?x=1" gives "/a".
std::string Recorded::Path() const { return Target.substr(0, Target.find('?')); }

std::string Recorded::Query() const {
  std::size_t q = Target.find('?');
  return q == std::string::npos ? "" : Target.substr(q + 1);
}

// Header names compare without regard to case, and a repeated header yields all its values.
std::vector<std::string> Recorded::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers)
    if (gotext::EqualFold(k, name)) out.push_back(v);
  return out;
}

std::string Recorded::Header(std::string_view name) const {
  auto v = Values(name);
  return v.empty() ? "" : v.front();
}

Reply JSON(int status, std::string body) {
  Reply r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

Reply Text(int status, std::string body, std::string contentType) {
  Reply r;
  r.Status = status;
  r.Body = std::move(body);
  r.ContentType = std::move(contentType);
  return r;
}

Reply NoContentType(int status, std::string body) {
  Reply r;
  r.Status = status;
  r.Body = std::move(body);
  // With no content type the handler sets the body directly and adds no Content-Type header.
  r.ContentType.reset();
  return r;
}

Reply Hang() {
  Reply r;
  r.Hang = true;
  return r;
}

struct ReplayServer::Runner {
  std::thread thread;
};

namespace {

// PEM text into an SSL context's certificate, key and client trust.
bool SetUpTLS(SSL_CTX& ctx, const TLSOptions& tls) {
  // The BIO reads the string's memory without copying it, so the PEM text must outlive the BIO.
  auto bio = [](const std::string& pem) { return BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())); };
  BIO* cb = bio(tls.CertPEM);
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = bio(tls.KeyPEM);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // The certificate goes in before the key, so OpenSSL can check that the two match. The context
  // takes its own references, which is why both are freed below on success and failure alike; the
  // free calls accept null.
  bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  // With a client CA the handshake fails for a client that shows no certificate; without one,
  // clients are not asked for any.
  if (ok && !tls.ClientCAPEM.empty()) {
    BIO* ab = bio(tls.ClientCAPEM);
    X509* ca = PEM_read_bio_X509(ab, nullptr, nullptr, nullptr);
    BIO_free(ab);
    ok = ca && X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), ca) == 1;
    X509_free(ca);
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ok;
}

// Returns the first value of that name still percent-encoded, so callers compare it with an
// escaped string. A missing name and an empty value both give "".
std::string FormValue(std::string_view body, std::string_view name) {
  std::string_view rest = body;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
  }
  return {};
}

}  // namespace

ReplayServer::ReplayServer() : server_(std::make_unique<httplib::Server>()) { Start(); }

ReplayServer::ReplayServer(TLSOptions tls)
    : server_(std::make_unique<httplib::SSLServer>([tls](SSL_CTX& ctx) { return SetUpTLS(ctx, tls); })),
      tls_(true) {
  Start();
}

void ReplayServer::Start() {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Recorded r;
    r.Method = req.method;
    r.Target = req.target;
    for (const auto& [k, v] : req.headers) r.Headers.emplace_back(k, v);
    r.Body = req.body;
    {
      // The lock ends with this block because Pick takes the same mutex. Recording comes before
      // the reply, so a request that hangs is already visible to WaitFor.
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    cv_.notify_all();
    Reply reply = Pick(r);
    if (reply.Hang) {
      // Holds this request until Release; afterwards the reply is still sent with its status and
      // body.
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return released_; });
    }
    res.status = reply.Status;
    for (const auto& [k, v] : reply.Headers) res.set_header(k.c_str(), v);
    if (reply.ContentType) {
      res.set_content(reply.Body, reply.ContentType->c_str());
    } else {
      res.body = reply.Body;
    }
  };
  server_->Get(".*", httplib::Server::Handler(handle));
  server_->Post(".*", httplib::Server::Handler(handle));
  server_->Put(".*", httplib::Server::Handler(handle));
  server_->Patch(".*", httplib::Server::Handler(handle));
  server_->Delete(".*", httplib::Server::Handler(handle));
  server_->Options(".*", handle);
  // Binding here makes the port known before the listening thread starts, and the loop below keeps
  // the constructor from returning until the server runs.
  port_ = server_->bind_to_any_port("127.0.0.1");
  runner_ = std::make_unique<Runner>();
  runner_->thread = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(1ms);
}

ReplayServer::~ReplayServer() {
  // Release comes first: a handler still held by a Hang reply would keep the server from
  // finishing, and the join would not return.
  Release();
  server_->stop();
  runner_->thread.join();
}

std::string ReplayServer::URL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void ReplayServer::On(std::string method, std::string path, Reply reply) {
  OnSequence(std::move(method), std::move(path), {std::move(reply)});
}

// Setting the same method and path again replaces the route and starts at its first reply. The
// list needs at least one reply, because Pick falls back to the last.
void ReplayServer::OnSequence(std::string method, std::string path, std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = Route{std::move(replies), 0};
}

void ReplayServer::TokenEndpoint(std::string path, TokenOptions options) {
  std::lock_guard lock(mu_);
  token_ = {std::move(path), std::move(options)};
}

Reply ReplayServer::Pick(const Recorded& r) {
  std::unique_lock lock(mu_);
  if (token_ && r.Method == "POST" && r.Path() == token_->first) {
    // The options are copied so that the token answer can be built without holding the lock.
    TokenOptions o = token_->second;
    lock.unlock();
    if (o.FailStatus != 0) return JSON(o.FailStatus, R"({"error":"invalid_client"})");
    // Id and secret are escaped before they are joined. The client may send them in this header or
    // as form fields; either one is enough.
    std::string basic = "Basic " + base64::Encode(http::QueryEscape(o.ClientId) + ":" + http::QueryEscape(o.ClientSecret));
    bool header = r.Header("Authorization") == basic;
    bool body = FormValue(r.Body, "client_id") == http::QueryEscape(o.ClientId) &&
                FormValue(r.Body, "client_secret") == http::QueryEscape(o.ClientSecret);
    if (FormValue(r.Body, "grant_type") != "client_credentials" || !(header || body))
      return JSON(401, R"({"error":"invalid_client"})");
    // Only a granted request advances the counter, so a test can tell a renewed token from a
    // reused one.
    int n = ++tokens_;
    return JSON(200, R"({"access_token":"tok-)" + std::to_string(n) + R"(","token_type":")" + o.TokenType +
                         R"(","expires_in":)" + std::to_string(o.ExpiresIn) + "}");
  }
  auto it = routes_.find({r.Method, r.Path()});
  if (it == routes_.end()) return NoContentType(404, "");
  Route& route = it->second;
  // Replies go out in order and the last one repeats: with two, the calls get the first, the
  // second, the second again. The index stops at the list's size.
  Reply reply = route.replies[std::min(route.next, route.replies.size() - 1)];
  if (route.next < route.replies.size()) ++route.next;
  return reply;
}

std::vector<Recorded> ReplayServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Leaves out requests to the token path, whatever their method; with no token endpoint set, this
// equals Requests.
std::vector<Recorded> ReplayServer::APIRequests() const {
  std::lock_guard lock(mu_);
  std::vector<Recorded> out;
  for (const auto& r : requests_)
    if (!token_ || r.Path() != token_->first) out.push_back(r);
  return out;
}

Recorded ReplayServer::Last() const {
  std::lock_guard lock(mu_);
  return requests_.empty() ? Recorded{} : requests_.back();
}

void ReplayServer::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// Counts all requests held since the last Clear, token requests included, and returns false if the
// time runs out first.
bool ReplayServer::WaitFor(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void ReplayServer::Release() {
  {
    std::lock_guard lock(mu_);
    // The flag stays set, so Hang replies picked after this no longer wait.
    released_ = true;
  }
  cv_.notify_all();
}

}  // namespace ostrel::restapi::core::testing
