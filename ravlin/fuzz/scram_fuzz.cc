// Fuzzes the SCRAM client's reading of the broker's messages. The first byte
// picks the hash (SHA-1, SHA-256, SHA-512); the rest is a server-first-message,
// then, after a zero byte, a server-final-message. Each '#' of the first
// message stands for the client's nonce, so that inputs get past the nonce
// check. A server-first-message that is accepted makes the client write a
// client-final-message that carries the server's nonce.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "broker/ravlin_transport.h"
#include "fuzz_support.h"
#include "sasl/ravlin_sasl.h"

namespace {

const char *const kMechs[] = {"SCRAM-SHA-1", "SCRAM-SHA-256", "SCRAM-SHA-512"};
constexpr unsigned long long kMaxIterations = 4096; /* larger counts only slow the run */

struct Peer {
  int fds[2] = {-1, -1};
  char *default_mechs = nullptr; /* kept reachable */
  Peer() {
    auto &env = ravlin_fuzz::Get();
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    default_mechs = env.rk.conf.sasl_mechanisms;
    env.rk.conf.sasl_username = strdup("user");
    env.rk.conf.sasl_password = strdup("pencil");
  }
  /* The frames the client wrote since the last call, without their lengths. */
  std::string Drain() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
    return got.size() >= 4 ? got.substr(4) : got;
  }
};

Peer &GetPeer() {
  static Peer *p = new Peer();
  return *p;
}

/* The client's nonce: the first field after the state in the mechanism's record. */
std::string Nonce(ravlin_transport_t *t) {
  struct peek {
    int state;
    char cnonce[33];
  };
  return static_cast<peek *>(t->sasl)->cnonce;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  Peer &peer = GetPeer();
  char errstr[512];
  env.rk.conf.sasl_mechanisms = const_cast<char *>(kMechs[data[0] % 3]);
  if (ravlin_sasl_scram_provider.conf_validate(&env.rk, errstr, sizeof errstr) != 0) std::abort();

  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  size_t nul = rest.find('\0');
  std::string first = rest.substr(0, nul);
  std::string final_msg = nul == std::string::npos ? std::string() : rest.substr(nul + 1);

  ravlin_transport_t trans;
  trans.rkb = env.rkb;
  trans.sock = peer.fds[0];
  if (ravlin_sasl_scram_provider.client_new(&trans, "fuzz", errstr, sizeof errstr) != 0) std::abort();
  peer.Drain();
  std::string nonce = Nonce(&trans);
  for (size_t at; (at = first.find('#')) != std::string::npos;) first.replace(at, 1, nonce);

  if (char *i = ravlin_sasl_scram_get_attr(first.data(), first.size(), 'i', "i", errstr, sizeof errstr)) {
    unsigned long long n = std::strtoull(i, nullptr, 10);
    std::free(i);
    if (n > kMaxIterations) {
      ravlin_sasl_scram_provider.close(&trans);
      env.rk.conf.sasl_mechanisms = peer.default_mechs;
      return 0;
    }
  }

  if (ravlin_sasl_scram_provider.recv(&trans, first.data(), first.size(), errstr, sizeof errstr) == 0) {
    std::string out = peer.Drain();
    char *r = ravlin_sasl_scram_get_attr(first.data(), first.size(), 'r', "r", errstr, sizeof errstr);
    if (!r) std::abort();
    std::string want = std::string("c=biws,r=") + r + ",p=";
    std::free(r);
    if (out.compare(0, want.size(), want) != 0) std::abort();
    if (nul != std::string::npos) {
      // A ServerSignature cannot be guessed: every final message is refused.
      if (ravlin_sasl_scram_provider.recv(&trans, final_msg.data(), final_msg.size(), errstr, sizeof errstr) != -1)
        std::abort();
    }
  }
  peer.Drain();
  ravlin_sasl_scram_provider.close(&trans);
  env.rk.conf.sasl_mechanisms = peer.default_mechs;
  env.Reset();
  return 0;
}
