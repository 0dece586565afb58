// mock_test_util.h: what the mock cluster's tests share: a bounds-checked
// reader of response bodies, a raw-socket client of one mock broker, the
// fixture that owns a handle and a cluster, and a record batch builder.
#ifndef RAVLIN_MOCK_TEST_UTIL_H
#define RAVLIN_MOCK_TEST_UTIL_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mock/ravlin_mock_int.h"
#include "ravlin_mock.h"
#include "ravlin_test_util.h"

namespace ravlin_mock_test {

using ravlin_test::Bytes;
using ravlin_test::MakeConf;


/* Reads big-endian fields of a response body. */
struct Reader {
  std::string s;
  // The next unread byte. Each read goes through has() before it moves this, so it stays within s.
  size_t pos = 0;
  // Chooses the compact forms in cnt(), bytes(), str() and tags(); fixed-width reads ignore it.
  bool flex = false;
  /* Every read checks its bounds: a short response fails the test, never reads past it. */
  bool has(size_t n) {
    if (pos + n <= s.size()) return true;
    ADD_FAILURE() << "response too short: " << n << " bytes at " << pos << " of " << s.size();
    // Jumping to the end makes later reads fail too and yield 0 or nullopt, so a parser's count
    // loops end soon. done() is true after that, so the failure recorded above is what marks the
    // test.
    pos = s.size();
    return false;
  }
  int8_t i8() { return has(1) ? static_cast<int8_t>(s[pos++]) : 0; }
  int16_t i16() {
    if (!has(2)) return 0;
    uint16_t v;
    // Copied with memcpy because a field can start at an odd address.
    std::memcpy(&v, s.data() + pos, 2);
    pos += 2;
    return static_cast<int16_t>(ntohs(v));
  }
  int32_t i32() {
    if (!has(4)) return 0;
    uint32_t v;
    std::memcpy(&v, s.data() + pos, 4);
    pos += 4;
    return static_cast<int32_t>(ntohl(v));
  }
  // An unsigned varint: seven bits a byte, lowest group first, with the high bit set while more
  // follow. The bytes 0xac 0x02 give 0x2c + (2 << 7) = 300.
  uint64_t uv() {
    uint64_t v = 0;
    int shift = 0;
    while (true) {
      if (!has(1)) return 0;
      uint8_t b = static_cast<uint8_t>(s[pos++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
      shift += 7;
    }
  }
  int64_t i64() {
    // Both halves pass through uint32_t so that neither is sign-extended: a low half of 0xffffffff
    // under a high half of 0 must give 4294967295, not -1.
    int64_t hi = static_cast<uint32_t>(i32());
    int64_t lo = static_cast<uint32_t>(i32());
    return static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | static_cast<uint64_t>(lo));
  }
  // The compact form stores the count plus one: 0 reads as -1 (null), 1 as an empty array and 4 as
  // three elements. A loop up to a null count of -1 runs zero times.
  int32_t cnt() { return flex ? static_cast<int32_t>(uv()) - 1 : i32(); }
  /* Bytes (4-byte length, or compact when flexible); nullopt for null. */
  std::optional<std::string> bytes() {
    int64_t len = flex ? static_cast<int64_t>(uv()) - 1 : i32();
    // A body that is too short returns nullopt as well, but has() has then failed the test, which
    // tells it from a real null.
    if (len < 0 || !has(static_cast<size_t>(len))) return std::nullopt;
    std::string out = s.substr(pos, static_cast<size_t>(len));
    pos += static_cast<size_t>(len);
    return out;
  }
  std::optional<std::string> str() {
    // Differs from bytes() in the classic form, where a string's length takes two bytes instead of
    // four.
    int64_t len = flex ? static_cast<int64_t>(uv()) - 1 : i16();
    if (len < 0 || !has(static_cast<size_t>(len))) return std::nullopt;
    std::string out = s.substr(pos, static_cast<size_t>(len));
    pos += static_cast<size_t>(len);
    return out;
  }
  void tags() {
    if (flex) {
// Expects an empty tag section. Tags that do arrive are not skipped, so the reads after them would
// start inside the tag data.
EXPECT_EQ(uv(), 0u);
}
  }
  void skip(size_t n) {
    if (has(n)) pos += n;
  }
  bool done() const { return pos == s.size(); }
};

/* A request body in the classic or the flexible encoding. */
struct Req {
  // The encoding is fixed here and followed by cnt(), str(), bytes() and tags(). The builders
  // return the request itself, so a body is written as one chain in field order.
  explicit Req(bool flexible) : flex(flexible) {}
  bool flex;
  Bytes b;
  Req &i8(int v) { b.i8(v); return *this; }
  Req &i16(int v) { b.i16(v); return *this; }
  Req &i32(int32_t v) { b.i32(v); return *this; }
  Req &i64(int64_t v) {
    // High half first, as big-endian order needs: 0x100000002 is written as 1 and then 2. The
    // shift is done unsigned so that a negative value brings in no sign bits.
    b.i32(static_cast<int32_t>(static_cast<uint64_t>(v) >> 32)).i32(static_cast<int32_t>(v & 0xffffffff));
    return *this;
  }
  Req &uv(uint64_t v) { b.uv(v); return *this; }
  Req &raw(const std::string &r) { b.raw(r); return *this; }
  // Compact counts are stored plus one, so the null count -1 becomes 0 and an empty array becomes
  // 1.
  Req &cnt(int32_t n) { flex ? b.uv(static_cast<uint64_t>(n + 1)) : b.i32(n); return *this; }
  Req &str(const std::optional<std::string> &v) {
    // Null is 0 in the compact form and -1 in the classic one; an empty string is 1 and 0, so the
    // two stay distinct.
    if (!v)
      flex ? b.uv(0) : b.i16(-1);
    else
      flex ? b.uv(v->size() + 1).raw(*v) : b.i16(static_cast<int16_t>(v->size())).raw(*v);
    return *this;
  }
  Req &bytes(const std::string &v) {
    flex ? b.uv(v.size() + 1).raw(v) : b.i32(static_cast<int32_t>(v.size())).raw(v);
    return *this;
  }
  Req &tags() { if (flex) b.i8(0); return *this; }
  const std::string &s() const { return b.s; }
};

/* One client connection to a mock broker. */
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is only noted here; a test that cares asks connected().
    connected_ = connect(fd_, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a send to a connection the mock has closed into a failed assertion instead
  // of a SIGPIPE that ends the whole test program.
  void SendRaw(const std::string &frame) { ASSERT_EQ(send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL), (ssize_t)frame.size()); }
  /* A request frame: header (with tags when flexible) and body. */
  void Send(int16_t key, int16_t ver, const std::string &body, bool flex_header, int32_t corrid = 7) {
    Bytes h;
    // The client id keeps its two-byte length under a flexible header too; just the tag byte below
    // is added. The header is 2 + 2 + 4 + 2 + 4 = 14 bytes, or 15 with tags, and the frame size
    // leaves out its own four bytes.
    h.i16(key).i16(ver).i32(corrid).i16(4).raw("test");
    if (flex_header) h.i8(0);
    std::string payload = h.s + body;
    Bytes f;
    f.i32(static_cast<int32_t>(payload.size())).raw(payload);
    SendRaw(f.s);
  }
  /* The next response after its CorrelationId (and header tags when asked); nullopt when closed. */
  std::optional<Reader> Recv(bool flex_header, int timeout_ms = ravlin_test::kEventWaitMs) {
    std::string size4;
    if (!ReadN(4, &size4, timeout_ms)) return std::nullopt;
    uint32_t be;
    std::memcpy(&be, size4.data(), 4);
    std::string body;
    if (!ReadN(ntohl(be), &body, timeout_ms)) return std::nullopt;
    Reader r{body};
    // Read before flex is set, as the id has a fixed width. Send's default id is also 7: a test
    // that sends another one must set corr_expected to match.
    EXPECT_EQ(r.i32(), corr_expected);
    // From here on flex governs the body as well. A caller whose response has a classic header
    // over a compact body must set it on the returned Reader.
    r.flex = flex_header;
    r.tags();
    return r;
  }
  /* True when the mock's end acknowledged every byte sent: what was sent is
   * in its socket, for its next poll to see. */
  bool Delivered() const {
    int unacked = -1;
    return ioctl(fd_, SIOCOUTQ, &unacked) == 0 && unacked == 0;
  }
  /* True when the mock closed the connection (nothing more arrives). */
  bool Closed(int timeout_ms = ravlin_test::kEventWaitMs) {
    std::string b;
    // A timeout alone is not a close, hence the check of eof_. A byte that does arrive is
    // consumed, so no frame can be read properly after a false result of that kind.
    return !ReadN(1, &b, timeout_ms) && eof_;
  }
  int32_t corr_expected = 7;

 private:
  // Takes no more than n bytes in total, so the next frame stays in the socket. The timeout
  // applies to each wait for data, not to the whole read.
  bool ReadN(size_t n, std::string *out, int timeout_ms) {
    while (out->size() < n) {
      struct pollfd p {fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      char buf[4096];
      ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - out->size()), 0);
      if (r <= 0) {
        // Set for an orderly end and for an error such as a reset alike; both count as closed.
        eof_ = true;
        return false;
      }
      out->append(buf, static_cast<size_t>(r));
    }
    return true;
  }
  int fd_;
  bool connected_ = false;
  bool eof_ = false;
};

/* A handle that owns mock clusters, and one cluster of N brokers. */
class MockTest : public ::testing::Test {
 protected:
  void Make(int brokers, std::initializer_list<std::pair<const char *, const char *>> props = {{"debug", "mock"}},
            void (*log_cb)(const ravlin_t *, int, const char *, const char *) = ravlin_test::LogCapture::Cb) {
    char errstr[256];
    ravlin_conf_t *conf = MakeConf(props);
    ravlin_conf_set_log_cb(conf, log_cb);
    rk_ = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
    // A failed ASSERT leaves Make but not the test that called it. The pointers set so far are
    // kept, and TearDown copes with either being null.
    ASSERT_NE(rk_, nullptr) << errstr;
    mc_ = ravlin_mock_cluster_new(rk_, brokers);
    ASSERT_NE(mc_, nullptr);
  }
  void TearDown() override {
    // The cluster was made on the handle, so it goes first.
    if (mc_) ravlin_mock_cluster_destroy(mc_);
    if (rk_) ravlin_destroy(rk_);
  }
  std::vector<uint16_t> Ports() {
    std::vector<uint16_t> ports;
    std::string b = ravlin_mock_cluster_bootstraps(mc_);
    size_t p = 0;
    while ((p = b.find("127.0.0.1:", p)) != std::string::npos) {
      p += 10;
      ports.push_back(static_cast<uint16_t>(std::stoi(b.substr(p))));
    }
    return ports;
  }
  /* A Metadata request body of version ver for topic names (nullopt: a null array). */
  static std::string MetadataBody(int16_t ver, const std::optional<std::vector<std::string>> &topics,
                                  bool auto_create = true) {
    bool flex = ver >= 9;
    Bytes b;
    if (!topics)
      flex ? b.uv(0) : b.i32(-1);
    else {
      flex ? b.uv(topics->size() + 1) : b.i32(static_cast<int32_t>(topics->size()));
      for (const auto &t : *topics) {
        // From version 10 a topic id of sixteen bytes stands before the name.
        if (ver >= 10) b.raw(std::string(16, '\0'));
        if (flex)
          b.uv(t.size() + 1).raw(t);
        else
          b.i16(static_cast<int16_t>(t.size())).raw(t);
        if (flex) b.i8(0);
      }
    }
    if (ver >= 4) b.i8(auto_create ? 1 : 0);
    // Versions 8 to 10 carry two flags here, later versions just the second one below.
    if (ver >= 8 && ver <= 10) b.i8(0);
    if (ver >= 8) b.i8(0);
    if (flex) b.i8(0);
    return b.s;
  }
  struct Part {
    int32_t id, leader, epoch;
    std::vector<int32_t> replicas;
  };
  struct Topic {
    int16_t err;
    std::optional<std::string> name;
    std::vector<Part> parts;
  };
  struct Metadata {
    std::vector<int32_t> brokers;
    // Stays -2 for version 0, whose response has no controller field, so that it differs from a -1
    // sent by the mock.
    int32_t controller = -2;
    std::vector<Topic> topics;
  };
  // Takes the reader by value, so the caller's position does not move. Fields are read strictly in
  // wire order, and those the tests do not need are read and dropped: leaving one out would shift
  // all that follow.
  static Metadata ParseMetadata(Reader r, int16_t ver) {
    Metadata md;
    if (ver >= 3) r.i32();
    int32_t n = r.cnt();
    for (int i = 0; i < n; i++) {
      md.brokers.push_back(r.i32());
      r.str();
      r.i32();
      if (ver >= 1) r.str();
      r.tags();
    }
    if (ver >= 2) r.str();
    if (ver >= 1) md.controller = r.i32();
    int32_t tn = r.cnt();
    for (int i = 0; i < tn; i++) {
      Topic t;
      t.err = r.i16();
      t.name = r.str();
      if (ver >= 10) r.skip(16);
      if (ver >= 1) r.i8();
      int32_t pn = r.cnt();
      for (int j = 0; j < pn; j++) {
        Part p;
        r.i16();
        p.id = r.i32();
        p.leader = r.i32();
        p.epoch = ver >= 7 ? r.i32() : -1;
        int32_t rn = r.cnt();
        for (int k = 0; k < rn; k++) p.replicas.push_back(r.i32());
        int32_t in = r.cnt();
        for (int k = 0; k < in; k++) r.i32();
        if (ver >= 5) {
// Offline replicas, from version 5, are expected to be none; their ids would not be read.
EXPECT_EQ(r.cnt(), 0);
}
        r.tags();
        t.parts.push_back(p);
      }
      if (ver >= 8) r.i32();
      r.tags();
      md.topics.push_back(t);
    }
    if (ver >= 8 && ver <= 10) {
EXPECT_EQ(r.i32(), INT32_MIN);
}
    r.tags();
    // Catches a field too many for this version; one too few has already failed in has().
    EXPECT_TRUE(r.done());
    return md;
  }
  Metadata GetMetadata(Client &c, int16_t ver, const std::optional<std::vector<std::string>> &topics,
                       bool auto_create = true) {
    c.Send(3, ver, MetadataBody(ver, topics, auto_create), ver >= 9);
    auto r = c.Recv(ver >= 9);
    EXPECT_TRUE(r.has_value());
    // Without a response the test has failed, and the caller gets an empty Metadata to go on with.
    return r ? ParseMetadata(*r, ver) : Metadata{};
  }

  ravlin_t *rk_ = nullptr;
  ravlin_mock_cluster_t *mc_ = nullptr;
};

/* A v2 record batch header (and zero bytes up to len) with its producer fields. */
inline std::string Batch(int32_t record_cnt, int64_t pid, int16_t epoch, int32_t seq, size_t len = 200, int magic = 2,
                  int16_t attributes = 0) {
  // Room for the whole 61-byte header even when len is smaller, so the writes below stay in
  // bounds; the resize at the end then cuts it to a truncated batch.
  std::string b(std::max<size_t>(len, 61), '\0');
  auto put32 = [&](size_t at, int32_t v) {
    uint32_t be = htonl(static_cast<uint32_t>(v));
    std::memcpy(&b[at], &be, 4);
  };
  auto put16 = [&](size_t at, int16_t v) {
    uint16_t be = htons(static_cast<uint16_t>(v));
    std::memcpy(&b[at], &be, 2);
  };
  // The fixed offsets are those of the v2 header, which ends after the record count at 57 + 4 =
  // 61. Bytes not set here stay zero, the length at 8 and the CRC at 17 among them.
  b[16] = static_cast<char>(magic);
  put16(21, attributes);
  uint64_t bepid = htobe64(static_cast<uint64_t>(pid));
  std::memcpy(&b[43], &bepid, 8);
  put16(51, epoch);
  put32(53, seq);
  put32(57, record_cnt);
  b.resize(len);
  return b;
}

}  // namespace ravlin_mock_test

#endif /* RAVLIN_MOCK_TEST_UTIL_H */
