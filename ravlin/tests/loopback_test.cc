// A loopback peer that replays canned frames for what a real broker never
// sends: UNSUPPORTED_VERSION replies carrying an ApiVersions entry, cut and
// oversized frames, unknown correlation ids and bad header tags.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/ravlin_broker.h"
#include "core/ravlin_queue.h"
#include "ravlin_test_util.h"

using ravlin_test::ApiVersionsBody;
using ravlin_test::BrokerState;
using ravlin_test::Bytes;
using ravlin_test::FirstBroker;
using ravlin_test::kEventWaitMs;
using ravlin_test::LogCapture;
using ravlin_test::MakeConf;
using ravlin_test::WaitUntil;

namespace {

struct PeerRequest {
  int16_t key;
  int16_t ver;
  int32_t corrid;
};

class LoopbackPeer {
 public:
  using Handler = std::function<void(LoopbackPeer &, const PeerRequest &, int connection)>;

  explicit LoopbackPeer(Handler handler) : handler_(std::move(handler)) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    EXPECT_EQ(listen(lfd_, 4), 0);
    socklen_t len = sizeof sin;
    getsockname(lfd_, reinterpret_cast<sockaddr *>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackPeer() {
    stop_ = true;
    thread_.join();
    if (cfd_ != -1) close(cfd_);
    close(lfd_);
  }
  std::string Bootstrap() const { return "127.0.0.1:" + std::to_string(port_); }

  /* On the peer thread, from the handler. */
  void Send(const std::string &bytes) {
    size_t of = 0;
    while (of < bytes.size()) {
      ssize_t r = send(cfd_, bytes.data() + of, bytes.size() - of, MSG_NOSIGNAL);
      if (r <= 0) return;
      of += static_cast<size_t>(r);
    }
  }
  void Reply(const PeerRequest &req, const std::string &body, const std::string &header_tags = "") {
    Send(Bytes().i32(static_cast<int32_t>(4 + header_tags.size() + body.size())).i32(req.corrid).raw(header_tags).raw(body).s);
  }
  void Disconnect() {
    close(cfd_);
    cfd_ = -1;
  }
  std::vector<PeerRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void Run() {
    std::string in;
    while (!stop_) {
      pollfd pfd[2] = {{lfd_, POLLIN, 0}, {cfd_, POLLIN, 0}};
      if (poll(pfd, cfd_ == -1 ? 1 : 2, 20) <= 0) continue;
      if (pfd[0].revents & POLLIN) {
        if (cfd_ != -1) close(cfd_);
        cfd_ = accept(lfd_, nullptr, nullptr);
        connections_++;
        in.clear();
        continue;
      }
      if (cfd_ == -1 || !(pfd[1].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t r = recv(cfd_, buf, sizeof buf, 0);
      if (r <= 0) {
        Disconnect();
        continue;
      }
      in.append(buf, static_cast<size_t>(r));
      while (in.size() >= 4) {
        uint32_t size = ntohl(*reinterpret_cast<const uint32_t *>(in.data()));
        if (in.size() < 4 + size) break;
        PeerRequest req{static_cast<int16_t>(ntohs(*reinterpret_cast<const uint16_t *>(in.data() + 4))),
                        static_cast<int16_t>(ntohs(*reinterpret_cast<const uint16_t *>(in.data() + 6))),
                        static_cast<int32_t>(ntohl(*reinterpret_cast<const uint32_t *>(in.data() + 8)))};
        in.erase(0, 4 + size);
        {
          std::lock_guard lk(mu_);
          requests_.push_back(req);
        }
        handler_(*this, req, connections_);
        if (cfd_ == -1) break;
      }
    }
  }

  Handler handler_;
  int lfd_ = -1;
  int cfd_ = -1;
  uint16_t port_ = 0;
  int connections_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<PeerRequest> requests_;
  std::thread thread_;
};

const std::vector<ravlin_ApiVersion_t> kBrokerApis = {{RAVLINP_Metadata, 0, 12}, {RAVLINP_ApiVersion, 0, 2}, {60, 0, 0}};

/* Answers an ApiVersions request successfully in its own version's format. */
void AnswerApiVersions(LoopbackPeer &peer, const PeerRequest &req) {
  peer.Reply(req, ApiVersionsBody(0, kBrokerApis, req.ver >= 3, req.ver));
}

/* A producer handle on the peer, and its broker once it is up (or not). */
struct LoopbackClient {
  ravlin_t *rk;
  explicit LoopbackClient(const LoopbackPeer &peer, std::initializer_list<std::pair<const char *, const char *>> extra = {}) {
    ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", peer.Bootstrap().c_str()},
                                    {"reconnect.backoff.ms", "10"},
                                    {"reconnect.backoff.max.ms", "100"},
                                    {"debug", "broker,protocol,feature"}});
    char errstr[256];
    for (const auto &[k, v] : extra) EXPECT_EQ(ravlin_conf_set(conf, k, v, errstr, sizeof errstr), RAVLIN_CONF_OK);
    rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
    EXPECT_NE(rk, nullptr) << errstr;
  }
  ~LoopbackClient() { ravlin_destroy(rk); }
  bool WaitUp(int timeout_ms = kEventWaitMs) {
    return WaitUntil([this] { return rk->broker_up_cnt.load() > 0; }, timeout_ms);
  }
};

}  // namespace

TEST(Loopback, UnsupportedVersionWithApiVersionsEntryPicksTheNextVersion) {
  struct Case {
    std::vector<ravlin_ApiVersion_t> entries; /* sent with UNSUPPORTED_VERSION to the v3 request */
    int16_t next;
  } cases[] = {
      {{{RAVLINP_ApiVersion, 0, 2}}, 2},
      {{{RAVLINP_ApiVersion, 0, 5}}, 2}, /* not below 3: one less than the failed version */
      {{{RAVLINP_Metadata, 0, 12}}, 0},  /* no ApiVersions entry: v0 */
  };
  for (const auto &c : cases) {
    LoopbackPeer peer([&](LoopbackPeer &p, const PeerRequest &req, int) {
      if (req.ver == 3)
        p.Reply(req, ApiVersionsBody(RAVLIN_RESP_ERR_UNSUPPORTED_VERSION, c.entries, true, 3));
      else
        AnswerApiVersions(p, req);
    });
    LoopbackClient client(peer);
    ASSERT_TRUE(client.WaitUp());
    auto reqs = peer.Requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].ver, 3);
    EXPECT_EQ(reqs[1].ver, c.next);
    ravlin_broker_t *rkb = FirstBroker(client.rk);
    EXPECT_EQ(ravlin_broker_ApiVersion_supported(rkb, RAVLINP_Metadata, 0, 12, nullptr), 12);
    ravlin_broker_destroy(rkb);
  }
}

TEST(Loopback, UnsupportedVersionZeroFailsTheConnection) {
  LoopbackPeer peer([](LoopbackPeer &p, const PeerRequest &req, int) {
    p.Reply(req, ApiVersionsBody(RAVLIN_RESP_ERR_UNSUPPORTED_VERSION, {}, req.ver >= 3, req.ver));
  });
  LogCapture::Get().Clear();
  LoopbackClient client(peer);
  EXPECT_TRUE(WaitUntil(
      [] { return LogCapture::Get().Has("probably due to broker version < 0.10"); }, kEventWaitMs))
      << LogCapture::Get().Dump();
  EXPECT_TRUE(LogCapture::Get().Has("ApiVersionRequest v3 failed due to UNSUPPORTED_VERSION: retrying with v0"));
  EXPECT_EQ(client.rk->broker_up_cnt.load(), 0);
}

TEST(Loopback, BadFrameSizesFailTheConnection) {
  struct Case {
    const char *name;
    int32_t size;
  } cases[] = {{"below 4", 3}, {"negative", -1}, {"above receive.message.max.bytes", 2000}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Clear();
    LoopbackPeer peer([&](LoopbackPeer &p, const PeerRequest &req, int connection) {
      if (connection == 1)
        p.Send(Bytes().i32(c.size).i32(req.corrid).s);
      else
        AnswerApiVersions(p, req); /* the reconnect gets a good answer */
    });
    LoopbackClient client(peer, {{"receive.message.max.bytes", "1000"}});
    std::string text = "Invalid response size " + std::to_string(c.size) +
                       " (0..1000): increase receive.message.max.bytes";
    EXPECT_TRUE(WaitUntil([&] { return LogCapture::Get().Has(text); }, kEventWaitMs))
        << LogCapture::Get().Dump();
    EXPECT_TRUE(LogCapture::Get().Has("_BAD_MSG"));
    EXPECT_TRUE(client.WaitUp()) << "the next connection recovers";
  }
}

TEST(Loopback, CutFrameIsADisconnect) {
  LogCapture::Get().Clear();
  LoopbackPeer peer([](LoopbackPeer &p, const PeerRequest &req, int connection) {
    if (connection == 1) {
      std::string full = Bytes().i32(100).i32(req.corrid).raw(std::string(20, 'x')).s;
      p.Send(full);
      p.Disconnect();
    } else {
      AnswerApiVersions(p, req);
    }
  });
  LoopbackClient client(peer);
  EXPECT_TRUE(
      WaitUntil([] { return LogCapture::Get().Has("Disconnected while requesting ApiVersion"); },
                kEventWaitMs))
      << LogCapture::Get().Dump();
  EXPECT_TRUE(client.WaitUp());
}

TEST(Loopback, UnknownCorrelationIdIsDroppedAndCounted) {
  LoopbackPeer peer([](LoopbackPeer &p, const PeerRequest &req, int) {
    if (req.key != RAVLINP_ApiVersion) return; /* the producer's Metadata requests stay unanswered */
    p.Reply(PeerRequest{req.key, req.ver, req.corrid + 1000}, ApiVersionsBody(0, kBrokerApis, true, req.ver));
    AnswerApiVersions(p, req);
  });
  LoopbackClient client(peer);
  ASSERT_TRUE(client.WaitUp());
  ravlin_broker_t *rkb = FirstBroker(client.rk);
  EXPECT_EQ(rkb->c.rx_corrid_err.load(), 1u);
  EXPECT_EQ(rkb->connid, 1) << "the connection stays";
  ravlin_broker_destroy(rkb);
}

TEST(Loopback, BadHeaderTagsFailThatRequestOnly) {
  auto described = std::make_shared<std::atomic<int>>(0);
  LoopbackPeer peer([described](LoopbackPeer &p, const PeerRequest &req, int) {
    if (req.key == RAVLINP_ApiVersion) {
      AnswerApiVersions(p, req);
    } else if (req.key != 60) {
      return; /* the producer's Metadata requests stay unanswered */
    } else if ((*described)++ % 2) {
      p.Reply(req, "", Bytes().uv(1).uv(0).uv(50).raw("short").s); /* a tag running past the end */
    } else {
      p.Reply(req, Bytes().i32(1234).s, std::string(1, '\0'));
    }
  });
  LoopbackClient client(peer);
  ASSERT_TRUE(client.WaitUp());
  ravlin_broker_t *rkb = FirstBroker(client.rk);
  // DescribeCluster v0 is flexible: its response carries header tags.
  struct Result {
    ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
    int32_t value = 0;
  };
  auto cb = [](ravlin_t *, ravlin_broker_t *, ravlin_resp_err_t err, ravlin_buf_t *resp, ravlin_buf_t *, void *opaque) {
    auto *r = static_cast<Result *>(opaque);
    r->err = err;
    if (resp) ravlin_buf_read_i32(resp, &r->value);
  };
  ravlin_q_t *replyq = ravlin_q_new(client.rk);
  Result results[2];
  for (Result &res : results) {
    ravlin_buf_t *rkbuf = ravlin_buf_new_flexver_request(rkb, 60, 1, 0, true);
    ravlin_buf_ApiVersion_set(rkbuf, 0, 0);
    ravlin_broker_buf_enq_replyq(rkb, rkbuf, ravlin_replyq_t{ravlin_q_keep(replyq), 0}, cb, &res);
    // Serves the RECV_BUF: the callback runs on this thread.
    EXPECT_EQ(ravlin_q_serve(replyq, 5000, 1, RAVLIN_Q_CB_RETURN, nullptr, nullptr), 1);
  }
  // The second DescribeCluster request got the bad tags.
  EXPECT_EQ(results[0].err, RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(results[0].value, 1234);
  EXPECT_EQ(results[1].err, RAVLIN_RESP_ERR__UNDERFLOW);
  EXPECT_EQ(rkb->connid, 1) << "the connection stays";
  EXPECT_EQ(BrokerState(rkb), RAVLIN_BROKER_STATE_UP);
  ravlin_q_destroy_owner(replyq);
  ravlin_broker_destroy(rkb);
}
