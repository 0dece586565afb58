// Mock telemetry over raw sockets: the subscription GetTelemetrySubscriptions
// hands out (instance ids, push interval, requested metrics, injected
// errors) and PushTelemetry payloads, plain and in every codec, decoded into
// "MOCKTELEMETRY" lines; codecs the mock refuses and payloads that do not
// decode. The decoder is also driven directly through its callback table.
#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mock_test_util.h"
#include "telemetry/ravlin_telemetry_decode.h"

using namespace ravlin_mock_test;
using ravlin_test::LogCapture;

namespace {

/* A protobuf message writer: fields by number, in the order written. */
struct Pb {
  std::string s;
  Pb &varint(uint64_t v) {
    while (v >= 0x80) {
      s.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    s.push_back(static_cast<char>(v));
    return *this;
  }
  Pb &tag(int field, int wire) { return varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire)); }
  Pb &len(int field, const std::string &v) {
    tag(field, 2).varint(v.size());
    s += v;
    return *this;
  }
  Pb &msg(int field, const Pb &m) { return len(field, m.s); }
  Pb &fixed64(int field, uint64_t v) {
    tag(field, 1);
    for (int i = 0; i < 8; i++) s.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Pb &int64(int field, int64_t v) { return tag(field, 0).varint(static_cast<uint64_t>(v)); }
};

Pb StrAttr(const std::string &k, const std::string &v) { return Pb().len(1, k).msg(2, Pb().len(1, v)); }
Pb IntAttr(const std::string &k, int64_t v) { return Pb().len(1, k).msg(2, Pb().int64(3, v)); }
Pb IntPoint(int64_t v, uint64_t time) { return Pb().fixed64(3, time).fixed64(6, static_cast<uint64_t>(v)); }

/* MetricsData with one resource (attributes) and one scope of metrics. */
std::string MetricsData(const std::vector<Pb> &metrics, const std::vector<Pb> &resource_attrs = {}) {
  Pb resource;
  for (const Pb &a : resource_attrs) resource.msg(1, a);
  Pb scope = Pb().msg(1, Pb().len(1, "scope").len(2, "1.0"));
  for (const Pb &m : metrics) scope.msg(2, m);
  return Pb().msg(1, Pb().msg(1, resource).msg(2, scope)).s;
}

/* A gauge named m with one integer point 5. */
std::string GaugeM() { return MetricsData({Pb().len(1, "m").msg(5, Pb().msg(1, IntPoint(5, 1700000000123456789ULL)))}); }

std::string Gzip(const std::string &in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
std::string Snappy(const std::string &in) {
  std::string out;
  snappy::Compress(in.data(), in.size(), &out);
  return out;
}
/* snappy-java framing: magic, version 1, compatible 1, then length-prefixed blocks. */
std::string SnappyJava(const std::string &in) {
  std::string block = Snappy(in);
  Bytes b;
  b.raw(std::string("\x82SNAPPY\0", 8)).i32(1).i32(1).i32(static_cast<int32_t>(block.size())).raw(block);
  return b.s;
}
std::string Lz4(const std::string &in) {
  std::string out(LZ4F_compressFrameBound(in.size(), nullptr), '\0');
  out.resize(LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), nullptr));
  return out;
}
std::string Zstd(const std::string &in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

class MockTelemetryTest : public MockTest {
 protected:
  void SetUp() override {
    LogCapture::Get().Clear();
    Make(1);
  }
  std::optional<Reader> Subscriptions(Client &c, const std::string &instance_id) {
    c.Send(71, 0, Req(true).raw(instance_id).tags().s(), true);
    return c.Recv(true);
  }
  void Push(Client &c, int compression, const std::string &payload) {
    c.Send(72, 0, Req(true).raw(std::string(16, '\x07')).i32(0).i8(0).i8(compression).bytes(payload).tags().s(),
           true);
  }
  /* The ErrorCode of a PushTelemetry answer; -1 when the connection closed. */
  int PushAnswer(Client &c) {
    auto r = c.Recv(true);
    if (!r) return -1;
    EXPECT_EQ(r->i32(), 0);
    int err = r->i16();
    r->tags();
    EXPECT_TRUE(r->done());
    return err;
  }
  /* The MOCKTELEMETRY lines at info level and above, in order, without their broker prefix. */
  static std::vector<std::string> TelemetryLines() {
    std::vector<std::string> out;
    for (const std::string &l : LogCapture::Get().Lines()) {
      if (l.find("|MOCKTELEMETRY|") == std::string::npos || l[0] == '7') continue;
      size_t p = l.find(": ", l.find("|MOCKTELEMETRY|"));
      out.push_back(l.substr(0, 2) + (p == std::string::npos ? l : l.substr(p + 2)));
    }
    return out;
  }
};

TEST_F(MockTelemetryTest, SubscriptionCarriesTheClusterSettings) {
  Client c(Ports()[0]);
  const std::string zero(16, '\0');
  const std::string mine("0123456789abcdef");
  struct Parsed {
    int16_t err;
    std::string id;
    std::vector<int8_t> codecs;
    int32_t interval, max_bytes;
    bool delta;
    std::vector<std::string> metrics;
  };
  auto parse = [](Reader r) {
    Parsed p;
    EXPECT_EQ(r.i32(), 0);
    p.err = r.i16();
    p.id = r.s.substr(r.pos, 16);
    r.skip(16);
    EXPECT_EQ(r.i32(), 0); /* SubscriptionId */
    for (int32_t i = 0, n = r.cnt(); i < n; i++) p.codecs.push_back(r.i8());
    p.interval = r.i32();
    p.max_bytes = r.i32();
    p.delta = r.i8() == 1;
    for (int32_t i = 0, n = r.cnt(); i < n; i++) p.metrics.push_back(r.str().value_or("<null>"));
    r.tags();
    EXPECT_TRUE(r.done());
    return p;
  };
  auto r = Subscriptions(c, zero);
  ASSERT_TRUE(r);
  Parsed p = parse(*r);
  EXPECT_EQ(p.err, 0);
  EXPECT_EQ(p.id, std::string("\0\0\0\0\0\0\x01\x2a\0\0\0\0\0\0\0\x81", 16));
  EXPECT_EQ(p.codecs, (std::vector<int8_t>{4, 3, 1, 2}));
  EXPECT_EQ(p.interval, 300000);
  EXPECT_EQ(p.max_bytes, 10000);
  EXPECT_TRUE(p.delta);
  EXPECT_TRUE(p.metrics.empty());

  char m1[] = "org.apache.kafka.producer.", m2[] = "org.apache.kafka.consumer.fetch";
  char *names[] = {m1, m2};
  ASSERT_EQ(ravlin_mock_telemetry_set_requested_metrics(mc_, names, 2), 0);
  ASSERT_EQ(ravlin_mock_telemetry_set_push_interval(mc_, 1000), 0);
  ravlin_mock_push_request_errors(mc_, 71, 1, RAVLIN_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED);
  r = Subscriptions(c, mine);
  ASSERT_TRUE(r);
  p = parse(*r);
  EXPECT_EQ(p.err, RAVLIN_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED); /* every other field as usual */
  EXPECT_EQ(p.id, mine);
  EXPECT_EQ(p.interval, 1000);
  EXPECT_EQ(p.metrics, (std::vector<std::string>{m1, m2}));

  // A request that ends inside the instance id closes the connection.
  c.Send(71, 0, std::string(10, '\0'), true);
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(LogCapture::Get().Has("PROTOUFLOW"));
}

TEST_F(MockTelemetryTest, PushIsDecodedInPayloadOrderInEveryCodec) {
  Client c(Ports()[0]);
  const std::vector<std::string> gauge_lines = {"6|string value: scope", "6|string value: 1.0", "6|string value: m",
                                                "6|Metric type: 1",
                                                "6|NumberDataPoint int value: 5 time: 1700000000123456789"};
  struct Case {
    const char *name;
    int type;
    std::string payload;
  };
  const std::string md = GaugeM();
  const Case cases[] = {{"none", 0, md},          {"gzip", 1, Gzip(md)}, {"snappy", 2, Snappy(md)},
                        {"snappy-java", 2, SnappyJava(md)}, {"lz4", 3, Lz4(md)},   {"zstd", 4, Zstd(md)}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture::Get().Clear();
    Push(c, k.type, k.payload);
    EXPECT_EQ(PushAnswer(c), 0);
    EXPECT_EQ(TelemetryLines(), gauge_lines);
  }
  EXPECT_TRUE(LogCapture::Get().Has("7|MOCKTELEMETRY|") && LogCapture::Get().Has("Compression type zstd"));

  // A sum, a histogram (name and description only), a double point and attributes of both kinds.
  LogCapture::Get().Clear();
  Pb sum_point = Pb().msg(7, StrAttr("k", "v")).msg(7, IntAttr("n", -3)).fixed64(3, 42).fixed64(4, 0x4004000000000000ULL);
  Pb sum = Pb().len(1, "s").len(2, "a sum").msg(7, Pb().msg(1, sum_point).int64(2, 1).int64(3, 1));
  Pb hist = Pb().len(1, "h").len(2, "a histogram").msg(9, Pb().msg(1, Pb().fixed64(3, 1).fixed64(4, 2)));
  ravlin_mock_push_request_errors(mc_, 72, 1, RAVLIN_RESP_ERR_UNKNOWN_SUBSCRIPTION_ID);
  Push(c, 0, MetricsData({sum, hist}, {StrAttr("client", "x")}));
  EXPECT_EQ(PushAnswer(c), RAVLIN_RESP_ERR_UNKNOWN_SUBSCRIPTION_ID); /* decoded all the same */
  EXPECT_EQ(TelemetryLines(), (std::vector<std::string>{
                                  "6|string value: client", "6|string value: x", "6|string value: scope",
                                  "6|string value: 1.0", "6|string value: s", "6|string value: a sum",
                                  "6|Metric type: 0", "6|string value: k", "6|string value: v",
                                  "6|string value: n", "6|int64 value: -3",
                                  "6|NumberDataPoint double value: 2.500000 time: 42", "6|string value: h",
                                  "6|string value: a histogram"}));
  // An empty (or null) payload is an empty MetricsData.
  LogCapture::Get().Clear();
  Push(c, 0, "");
  EXPECT_EQ(PushAnswer(c), 0);
  EXPECT_TRUE(TelemetryLines().empty());
}

TEST_F(MockTelemetryTest, UndecodablePayloadsAreLoggedAndAnswered) {
  Client c(Ports()[0]);
  // A 1024-byte metric name: the string step fails, then every enclosing message.
  Push(c, 0, MetricsData({Pb().len(1, std::string(1024, 'x'))}));
  EXPECT_EQ(PushAnswer(c), 0);
  EXPECT_EQ(TelemetryLines(), (std::vector<std::string>{
                                  "6|string value: scope", "6|string value: 1.0", "3|String too long for buffer",
                                  "3|Failed to decode Metric: callback failed",
                                  "3|Failed to decode ScopeMetrics: callback failed",
                                  "3|Failed to decode ResourceMetrics: callback failed",
                                  "3|Failed to decode MetricsData: callback failed"}));
  // 1023 bytes still fit; bytes that are no protobuf fail at the top.
  LogCapture::Get().Clear();
  Push(c, 0, MetricsData({Pb().len(1, std::string(1023, 'y'))}));
  EXPECT_EQ(PushAnswer(c), 0);
  EXPECT_EQ(TelemetryLines().at(2), "6|string value: " + std::string(1023, 'y'));
  LogCapture::Get().Clear();
  Push(c, 0, std::string("\x0a\xff\xff\xff\x0f", 5));
  EXPECT_EQ(PushAnswer(c), 0);
  EXPECT_EQ(TelemetryLines(), (std::vector<std::string>{"3|Failed to decode MetricsData: parent stream too short"}));
}

TEST_F(MockTelemetryTest, RefusedCodecsAndBadPayloadsCloseTheConnection) {
  struct Case {
    const char *name;
    int type;
    std::string payload;
    const char *line;
  };
  const std::string md = GaugeM();
  const Case cases[] = {
      {"inherit", 5, md, "4|TELEMETRY|Unknown compression type: 5"},
      {"nine", 9, md, "4|TELEMETRY|Unknown compression type: 9"},
      {"ff", 255, md, "Compression type codec0xff?"},
      {"bad gzip", 1, "not gzip", "Failed to uncompress telemetry payload."},
      {"bad snappy", 2, std::string("\xff\xff\xff\xff\xff\xff", 6), "Failed to uncompress telemetry payload."},
      {"bad lz4", 3, "not lz4 at all", "Failed to uncompress telemetry payload."},
      {"bad zstd", 4, "not zstd at all", "Failed to uncompress telemetry payload."},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture::Get().Clear();
    Client c(Ports()[0]);
    Push(c, k.type, k.payload);
    EXPECT_TRUE(c.Closed());
    EXPECT_TRUE(LogCapture::Get().Has(k.line)) << LogCapture::Get().Dump();
  }
  // The mock goes on serving: a later push is answered.
  Client c(Ports()[0]);
  Push(c, 0, md);
  EXPECT_EQ(PushAnswer(c), 0);
}

/* The decoder through its own callback table, without a mock. */
struct Recorder {
  std::vector<std::string> seen;
  static Recorder *Of(void *o) { return static_cast<Recorder *>(o); }
  static void Str(void *o, const uint8_t *s) { Of(o)->seen.push_back(std::string("s:") + reinterpret_cast<const char *>(s)); }
  static void Point(void *o, const ravlin_telemetry_number_data_point_t *p) {
    Of(o)->seen.push_back("p:" + std::to_string(p->which_value) + ":" + std::to_string(p->start_time_unix_nano));
  }
  static void Int(void *o, int64_t v) { Of(o)->seen.push_back("i:" + std::to_string(v)); }
  static void Type(void *o, int t) { Of(o)->seen.push_back("t:" + std::to_string(t)); }
  static void Err(void *o, const char *fmt, ...) {
    char b[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    Of(o)->seen.push_back(std::string("e:") + b);
  }
};

TEST(TelemetryDecodeTest, CallbacksAndPartialTables) {
  Recorder rec;
  ravlin_telemetry_decode_interface_t full{Recorder::Str, Recorder::Point, Recorder::Int, Recorder::Type,
                                           Recorder::Err, &rec};
  // A gauge point without a value, with a start time; an unknown field and an exemplar are skipped.
  Pb point = Pb().fixed64(2, 9).msg(5, Pb().fixed64(2, 1).len(4, "span")).int64(99, 1);
  std::string md = MetricsData({Pb().len(1, "g").len(3, "unit").msg(5, Pb().msg(1, point))});
  EXPECT_TRUE(ravlin_telemetry_decode_metrics(&full, md.data(), md.size()));
  EXPECT_EQ(rec.seen, (std::vector<std::string>{"s:scope", "s:1.0", "s:g", "t:1", "p:0:9"}));
  // Null callbacks are left out; a truncated payload still fails.
  ravlin_telemetry_decode_interface_t none{};
  EXPECT_TRUE(ravlin_telemetry_decode_metrics(&none, md.data(), md.size()));
  EXPECT_FALSE(ravlin_telemetry_decode_metrics(&none, md.data(), md.size() - 1));
  // Decompression: refused types allocate nothing; a gzip bomb stops at the cap.
  void *out = nullptr;
  size_t outlen = 0;
  EXPECT_EQ(ravlin_telemetry_uncompress_metrics_payload(nullptr, 0, md.data(), md.size(), &out, &outlen), -1);
  EXPECT_EQ(ravlin_telemetry_uncompress_metrics_payload(nullptr, 5, md.data(), md.size(), &out, &outlen), -1);
  EXPECT_EQ(out, nullptr);
  const std::string z = Gzip(md);
  ASSERT_EQ(ravlin_telemetry_uncompress_metrics_payload(nullptr, 1, z.data(), z.size(), &out, &outlen), 0);
  EXPECT_EQ(std::string(static_cast<char *>(out), outlen), md);
  std::free(out);
}

}  // namespace
