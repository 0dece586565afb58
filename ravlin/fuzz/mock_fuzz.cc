// Fuzzes the mock cluster's request side: the input is the byte stream a
// client sends on one connection to a mock broker (request frames for every
// handler), served by the cluster's thread as any client's. The cluster (3
// brokers, a topic "t" of 2 partitions led by broker 1, the coordinator of
// group "g" and transactional id "x" on broker 1) lives for the process; each
// input gets a connection of its own, which ends when the mock closes it or
// the input is drained.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ravlin.h"
#include "ravlin_mock.h"

namespace {

void NoLog(const ravlin_t *, int, const char *, const char *) {}

struct MockEnv {
  ravlin_t *rk = nullptr;
  ravlin_mock_cluster_t *mc = nullptr;
  uint16_t port = 0;
  MockEnv() {
    ravlin_conf_t *conf = ravlin_conf_new();
    ravlin_conf_set_log_cb(conf, NoLog);
    char errstr[256];
    rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
    if (!rk) std::abort();
    mc = ravlin_mock_cluster_new(rk, 3);
    if (!mc) std::abort();
    ravlin_mock_group_initial_rebalance_delay_ms(mc, 0);
    ravlin_mock_topic_create(mc, "t", 2, 1);
    ravlin_mock_partition_set_leader(mc, "t", 0, 1);
    ravlin_mock_partition_set_leader(mc, "t", 1, 1);
    ravlin_mock_coordinator_set(mc, "group", "g", 1);
    ravlin_mock_coordinator_set(mc, "transaction", "x", 1);
    std::string b = ravlin_mock_cluster_bootstraps(mc);
    port = static_cast<uint16_t>(std::stoi(b.substr(b.find(':') + 1)));
  }
};

MockEnv &Get() {
  static MockEnv *env = new MockEnv(); /* lives for the process */
  return *env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  MockEnv &env = Get();
  struct sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(env.port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Thousands of connections a second to one port, each leaving its local
  // port in TIME_WAIT: a connect can find no free port for a moment, so it is
  // tried again (for 2 s) before the run counts as failed (the mock gone).
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) std::abort();
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) == 0) break;
    close(fd);
    fd = -1;
    if (attempt == 200) std::abort();
    usleep(10000);
  }
  size_t off = 0;
  char buf[65536];
  bool open = true;
  // Writes the input while reading what comes back, so neither side stalls.
  while (open) {
    struct pollfd p {fd, static_cast<short>(POLLIN | (off < size ? POLLOUT : 0)), 0};
    if (poll(&p, 1, off < size ? 1000 : 50) <= 0) break; /* drained, or held requests */
    if (p.revents & POLLIN) {
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) open = false;
    }
    if (open && (p.revents & POLLOUT) && off < size) {
      ssize_t w = send(fd, data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w <= 0) {
        open = false;
      } else {
        off += static_cast<size_t>(w);
        if (off == size) shutdown(fd, SHUT_WR);
      }
    }
  }
  close(fd);
  return 0;
}
