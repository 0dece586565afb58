#include "platform/ctrl/webhook_server.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/httptrace/httptrace.h"

namespace ostrel::ctrl {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// What identifies one version of a file: a mounted secret is renewed by
// swapping a symbolic link, which changes the inode.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp Stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

struct WebhookServer::Material {
  std::string certFile, keyFile;
  std::string family;  // of the server's records; set before it serves
  std::mutex mu;  // guards everything below
  std::unique_ptr<X509, X509Free> cert;
  std::unique_ptr<EVP_PKEY, PKeyFree> key;
  std::unique_ptr<STACK_OF(X509), ChainFree> chain;
  FileStamp certStamp, keyStamp;
  std::chrono::steady_clock::time_point checked;

  // Reads both files; false (and nothing changed) when they do not load or
  // do not belong together.
  bool Load() {
    FileStamp cs = Stamp(certFile), ks = Stamp(keyFile);
    std::unique_ptr<BIO, BioFree> cb(BIO_new_file(certFile.c_str(), "r"));
    std::unique_ptr<BIO, BioFree> kb(BIO_new_file(keyFile.c_str(), "r"));
    if (!cb || !kb) return false;
    std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!leaf) return false;
    std::unique_ptr<STACK_OF(X509), ChainFree> rest(sk_X509_new_null());
    while (X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) sk_X509_push(rest.get(), x);
    ERR_clear_error();
    std::unique_ptr<EVP_PKEY, PKeyFree> k(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!k || X509_check_private_key(leaf.get(), k.get()) != 1) {
      ERR_clear_error();
      return false;
    }
    cert = std::move(leaf);
    key = std::move(k);
    chain = std::move(rest);
    certStamp = cs;
    keyStamp = ks;
    return true;
  }

  // Per handshake: the current material, read again when a file changed.
  static int Select(SSL* ssl, void* arg) {
    auto* m = static_cast<Material*>(arg);
    std::lock_guard l(m->mu);
    auto now = std::chrono::steady_clock::now();
    if (now - m->checked >= std::chrono::seconds(1)) {
      m->checked = now;
      if (!(Stamp(m->certFile) == m->certStamp) || !(Stamp(m->keyFile) == m->keyStamp)) {
      const bool loaded = m->Load();
      httptrace::RecordEvent(m->family, loaded ? "certificate and key read again"
                                               : "changed certificate or key not loaded: the former ones stay",
                             !loaded);
    }
    }
    if (!m->cert) return 0;
    return SSL_use_cert_and_key(ssl, m->cert.get(), m->key.get(), m->chain.get(), 1) == 1 ? 1 : 0;
  }
};

WebhookServer::WebhookServer(WebhookServerOptions opts) : opts_(std::move(opts)) {}
WebhookServer::~WebhookServer() {
  if (srv_) srv_->stop();
}

void WebhookServer::Register(const std::string& path, HttpHandler h) { handlers_[path] = std::move(h); }

std::string WebhookServer::Listen() {
  for (const auto& f : {opts_.certFile, opts_.keyFile}) {
    if (!std::ifstream(f)) return "unable to load TLS material: cannot read " + f;
  }
  material_ = std::make_unique<Material>();
  material_->certFile = opts_.certFile;
  material_->keyFile = opts_.keyFile;
  if (!material_->Load()) return "unable to load TLS material from " + opts_.certFile + " and " + opts_.keyFile;
  srv_ = std::make_unique<httplib::SSLServer>(opts_.certFile.c_str(), opts_.keyFile.c_str());
  if (!srv_->is_valid()) return "unable to load TLS material from " + opts_.certFile + " and " + opts_.keyFile;
  SSL_CTX* ctx = srv_->ssl_context();
  for (const auto& opt : opts_.tlsOpts) {
    if (auto e = opt(ctx); !e.empty()) return e;
  }
  SSL_CTX_set_cert_cb(ctx, &Material::Select, material_.get());
  // A response goes out as two writes (head, then body): with Nagle on, the
  // body waits for the API server's delayed acknowledgement, some 40 ms on
  // a kept-alive connection, in every admission call.
  srv_->set_tcp_nodelay(true);
  int workers = opts_.workers > 0 ? opts_.workers : 1;
  srv_->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  for (const auto& [path, h] : handlers_) {
    srv_->Post(path, [this, h](const httplib::Request& rq, httplib::Response& rs) {
      const auto start = std::chrono::system_clock::now();
      const auto began = std::chrono::steady_clock::now();
      HttpRequest in{rq.method, rq.path, {}, rq.remote_addr, rq.body};
      for (const auto& [k, v] : rq.params) in.params[k] = v;
      HttpResponse out = h(in);
      rs.status = out.status;
      for (const auto& [k, v] : out.headers) rs.set_header(k, v);
      rs.set_content(out.body, out.content_type);
      httptrace::Request served;
      served.family = material_->family;
      served.side = httptrace::Side::Server;
      served.method = rq.method;
      served.target = rq.path;
      served.status = out.status;
      served.peer = rq.remote_addr;
      served.start = start;
      served.duration = std::chrono::steady_clock::now() - began;
      httptrace::Record(served);
    });
  }
  std::string host = opts_.host.empty() ? "0.0.0.0" : opts_.host;
  const std::string family = "webhook " + opts_.host + ":";
  if (opts_.port == 0) {
    port_ = srv_->bind_to_any_port(host);
    if (port_ < 0) {
      httptrace::RecordEvent(family + "0", "cannot listen", true);
      return "webhook server: unable to bind " + host;
    }
  } else {
    if (!srv_->bind_to_port(host, opts_.port)) {
      httptrace::RecordEvent(family + std::to_string(opts_.port), "cannot listen", true);
      return "webhook server: listen tcp " + host + ":" + std::to_string(opts_.port) + ": bind failed";
    }
    port_ = opts_.port;
  }
  material_->family = family + std::to_string(port_);
  httptrace::RecordEvent(material_->family, "listening");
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
  httptrace::RecordEvent(material_->family, "stopped");
  {
    std::lock_guard l(mu);
    ended = true;
  }
  cv.notify_all();
}

}  // namespace ostrel::ctrl
