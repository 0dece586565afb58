// ApiVersions round trips per second on one connection to a real Apache
// Kafka broker (OSTREL_KAFKA_BOOTSTRAP), through the library (application
// thread -> broker thread -> socket -> broker thread -> reply queue) and
// through a raw blocking client in this program that sends the same v3
// frame, each with 1 and 5 requests in flight.
//
//   eval "$(bash test/peers/kafka/start.sh --env)"
//   build/release/ravlin/ravlin_apiversions_bench
#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "proto/ravlin_request.h"
#include "ravlin.h"

namespace {

// An empty variable counts as unset, so callers need only test for null.
const char *Bootstrap() {
  const char *b = std::getenv("OSTREL_KAFKA_BOOTSTRAP");
  return b && *b ? b : nullptr;
}

/* The library: keep `inflight` ApiVersions v3 requests outstanding. */
void BM_Library(benchmark::State &state) {
  const int inflight = static_cast<int>(state.range(0));
  if (!Bootstrap()) {
    state.SkipWithError("OSTREL_KAFKA_BOOTSTRAP unset");
    return;
  }
  ravlin_conf_t *conf = ravlin_conf_new();
  char errstr[256];
  ravlin_conf_set(conf, "bootstrap.servers", Bootstrap(), errstr, sizeof errstr);
  // The library must allow as many requests on the connection as the benchmark keeps outstanding,
  // or some would wait in the client.
  ravlin_conf_set(conf, "max.in.flight.requests.per.connection", std::to_string(inflight).c_str(), errstr, sizeof errstr);
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rk->broker_up_cnt.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ravlin_broker_t *rkb = nullptr;
  {
    // The list is walked under the handle's lock. The broker is used long after the lock is gone,
    // hence the reference taken here and given back by ravlin_broker_destroy at the end.
    std::shared_lock lk(rk->lock);
    for (ravlin_broker_t *b = rk->brokers; b; b = b->list_next)
      if (b->source == RAVLIN_CONFIGURED) rkb = ravlin_broker_keep(b);
  }
  if (!rkb || rk->broker_up_cnt.load() == 0) {
    state.SkipWithError("the broker did not come up");
    ravlin_destroy(rk);
    return;
  }

  // Plain integers are enough, because the callback that counts runs on this thread, inside
  // ravlin_q_serve.
  int64_t done = 0, failed = 0;
  struct Ctx {
    int64_t *done, *failed;
  } ctx{&done, &failed};
  // A lambda without captures converts to the C callback type, so the counters reach it through
  // the opaque pointer.
  auto cb = [](ravlin_t *, ravlin_broker_t *, ravlin_resp_err_t err, ravlin_buf_t *, ravlin_buf_t *, void *opaque) {
    auto *c = static_cast<Ctx *>(opaque);
    ++*(err ? c->failed : c->done);
  };
  ravlin_q_t *replyq = ravlin_q_new(rk);
  auto send = [&] { ravlin_ApiVersionRequest(rkb, 3, ravlin_replyq_t{ravlin_q_keep(replyq), 0}, cb, &ctx); };
  // Fills the window before timing starts. Each timed round then takes one response and sends one
  // request, so the number in flight stays the same.
  for (int i = 0; i < inflight; i++) send();
  for (auto _ : state) {
    ravlin_q_serve(replyq, -1, 1, RAVLIN_Q_CB_RETURN, nullptr, nullptr); /* one response, callback here */
    send();
  }
  while (done + failed < state.iterations() + inflight) ravlin_q_serve(replyq, 1000, 1, RAVLIN_Q_CB_RETURN, nullptr, nullptr);
  // The loop sent iterations + inflight requests in all, and the drain above waits for every one,
  // since the callbacks point at counters on this stack. Only the timed ones count as items.
  state.SetItemsProcessed(state.iterations());
  if (failed) state.SkipWithError("requests failed");
  ravlin_q_destroy_owner(replyq);
  ravlin_broker_destroy(rkb);
  ravlin_destroy(rk);
}

/* A raw blocking client on its own connection, sending the same v3 frame. */
void BM_RawClient(benchmark::State &state) {
  const int inflight = static_cast<int>(state.range(0));
  if (!Bootstrap()) {
    state.SkipWithError("OSTREL_KAFKA_BOOTSTRAP unset");
    return;
  }
  std::string bs(Bootstrap());
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  // Splits at the last colon: "HOST:9092" gives port 9092. inet_pton takes a numeric IPv4 address
  // and resolves no names, so the variable must hold one such address.
  sin.sin_port = htons(static_cast<uint16_t>(std::atoi(bs.substr(bs.rfind(':') + 1).c_str())));
  inet_pton(AF_INET, bs.substr(0, bs.rfind(':')).c_str(), &sin.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  // Without this, Nagle's algorithm could hold back a small frame while an earlier one is
  // unacknowledged, which would distort the runs with 5 in flight.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
    state.SkipWithError("connect failed");
    close(fd);
    return;
  }
  // Size, ApiKey 18, version 3, correlation id, client id, header tags,
  // compact software name and version, body tags: as the library sends it.
  std::string frame;
  auto i16 = [&](int v) { uint16_t b = htobe16(static_cast<uint16_t>(v)); frame.append(reinterpret_cast<char *>(&b), 2); };
  auto i32 = [&](int32_t v) { uint32_t b = htobe32(static_cast<uint32_t>(v)); frame.append(reinterpret_cast<char *>(&b), 4); };
  // Room for the size, filled in once the frame is complete.
  i32(0);
  i16(18);
  i16(3);
  i32(0);
  i16(6);
  frame += "ravlin";
  frame += '\0';
  // Compact strings carry their length plus one: 10 for the 9 bytes of "libravlin", and 6 for the
  // 5 bytes of "2.8.0" below.
  frame += static_cast<char>(10);
  frame += "libravlin";
  frame += static_cast<char>(6);
  frame += "2.8.0";
  frame += '\0';
  // The size leaves out its own four bytes: the frame is 38 bytes long, so it says 34.
  uint32_t size = htobe32(static_cast<uint32_t>(frame.size() - 4));
  std::memcpy(frame.data(), &size, 4);
  int32_t corrid = 0;
  auto send_one = [&] {
    uint32_t c = htobe32(static_cast<uint32_t>(++corrid));
    // The correlation id sits at offset 8, after the size (4), key (2) and version (2). It is the
    // only part that changes between requests.
    std::memcpy(frame.data() + 8, &c, 4);
    return send(fd, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
  };
  std::string buf(1 << 16, '\0');
  auto recv_n = [&](size_t n) {
    size_t got = 0;
    // TCP may deliver a response in pieces, so this reads on until n bytes are there; 0 means the
    // peer closed the connection.
    while (got < n) {
      ssize_t r = recv(fd, buf.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  auto recv_one = [&] {
    if (!recv_n(4)) return false;
    uint32_t be;
    // Copied out first, because reading the body overwrites the same buffer.
    std::memcpy(&be, buf.data(), 4);
    return recv_n(be32toh(be));
  };
  bool ok = true;
  for (int i = 0; i < inflight; i++) ok = ok && send_one();
  for (auto _ : state) {
    // After the first failure the && skips all further socket calls, so the remaining rounds run
    // through without blocking and the error is reported after the loop.
    ok = ok && recv_one() && send_one();
  }
  for (int i = 0; i < inflight; i++) ok = ok && recv_one();
  if (!ok) state.SkipWithError("the connection failed");
  state.SetItemsProcessed(state.iterations());
  close(fd);
}

}  // namespace

// Measured in wall time, since a round trip is mostly waiting and the library does its work on
// other threads, which this thread's CPU time would not show.
BENCHMARK(BM_Library)->ArgName("inflight")->Arg(1)->Arg(5)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_RawClient)->ArgName("inflight")->Arg(1)->Arg(5)->MinTime(3.0)->UseRealTime();
