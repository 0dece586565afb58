/*
 * Checks the metrics layer at three depths: recorded values read back as Prometheus text and as
 * deltas, the bytes of an OTLP request as protoc decodes them, and real HTTP posts to a server on
 * the loopback address. The exporter tests run that server on a thread of its own beside the test.
 */
#include "platform/meter/meter.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/ctrl/metrics.h"
#include "platform/meter/otlp.h"
#include "platform/meter/prometheus.h"

namespace ostrel::meter {
namespace {

TEST(Meter, PrometheusNamesAndCumulativeValues) {
  MeterProvider p({}, {0.5, 1, 2});
  auto& m = p.GetMeter("example.scope");
  auto c = m.NewInt64Counter("example.scope/secret_ref_errors", {"Total", ""});
  ASSERT_TRUE(c);
  auto h = m.NewFloat64Histogram("example.scope/latency", {"Latency", "s"});
  ASSERT_TRUE(h);
  // Counts the callback's runs, so the gauge's value tells how often it was collected.
  int calls = 0;
  auto g = m.NewInt64ObservableGauge("example.scope/replica_count", [&]() -> std::expected<std::int64_t, std::string> {
    return ++calls;
  });
  ASSERT_TRUE(g);
  // Refused both for its leading digit and for its space.
  EXPECT_FALSE(m.NewInt64Counter("9bad name"));
  c->Add(2, {{"tamber.controller.name", "Kafka"}, {"app", "k"}});
  c->Add(1, {{"app", "k"}, {"tamber.controller.name", "Kafka"}});  // same series
  h->Record(0.7, {{"tamber.controller.name", "kafka"}});
  h->Record(5, {{"tamber.controller.name", "kafka"}});
  auto reader = NewPrometheusReader(p);
  ctrl::metrics::RegisterCollectable(reader);
  // Gathered before the CollectDelta calls below, each of which runs the gauge callback again and
  // raises its value.
  std::string text = ctrl::metrics::Gather();
  // The two Adds give 2 + 1 = 3. Labels come in the order of the first Add, with
  // tamber.controller.name before app, although the sorted key puts app first.
  EXPECT_NE(text.find("example_scope_secret_ref_errors_total{tamber_controller_name=\"Kafka\",app=\"k\"} 3"),
            std::string::npos)
      << text;
  // Prometheus buckets are cumulative: of 0.7 and 5, none is at most 0.5, one is at most 1, and
  // both fall under +Inf.
  EXPECT_NE(text.find("example_scope_latency_bucket{tamber_controller_name=\"kafka\",le=\"0.5\"} 0"), std::string::npos);
  EXPECT_NE(text.find("example_scope_latency_bucket{tamber_controller_name=\"kafka\",le=\"1\"} 1"), std::string::npos);
  EXPECT_NE(text.find("example_scope_latency_bucket{tamber_controller_name=\"kafka\",le=\"+Inf\"} 2"),
            std::string::npos);
  EXPECT_NE(text.find("example_scope_replica_count 1"), std::string::npos);
  // Cumulative for Prometheus, deltas for OTLP.
  EXPECT_EQ(p.CollectDelta().metrics[0].points[0].value, 3);
  EXPECT_TRUE(p.CollectDelta().metrics[0].points.empty());
  EXPECT_EQ(p.Collect().metrics[0].points[0].value, 3);
}

TEST(Meter, NoopInstrumentsRecordNothing) {
  Int64Counter c;
  Float64Histogram h;
  // These handles hold no data, so both calls must return before using it.
  c.Add(1);
  h.Record(1);
  EXPECT_FALSE(c);
}

// Runs protoc's schema-free decoder on the bytes. They go through a temporary file because popen
// in read mode gives a pipe for the output only. If the command cannot be started the result is
// empty, and the caller's searches fail.
std::string DecodeRaw(const std::string& bytes) {
  // mkstemp writes the chosen name into this array, so it must be writable.
  char path[] = "/tmp/otlp-test-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  std::string cmd = std::string("protoc --decode_raw < ") + path;
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  std::remove(path);
  return out;
}

TEST(Otlp, EncodesThePublicFieldNumbers) {
  if (std::system("command -v protoc >/dev/null") != 0) GTEST_SKIP() << "protoc not installed";
  MeterProvider p({{"k8s.version", "v1.30.0"}}, {1});
  auto& m = p.GetMeter("scope");
  auto c = *m.NewInt64Counter("scope/c", {"d", ""});
  auto h = *m.NewFloat64Histogram("scope/h", {"", "s"});
  c.Add(5, {{"app", "x"}});
  h.Record(0.5);
  auto body = EncodeExportRequest(p.CollectDelta(), p.Resource(), 100, 200);
  ASSERT_TRUE(body) << body.error();
  // The raw form shows field numbers instead of names, so the list below pins the wire format
  // itself. The counter's 5 appears as a fixed 64-bit value, and the recorded 0.5 as the bits of a
  // double, 0x3fe0000000000000.
  std::string raw = DecodeRaw(*body);
  // resource_metrics(1) { resource(1) { attributes(1) { key(1) value(2) { string_value(1) } } } ...
  for (const char* want : {"1 {\n  1 {\n    1 {\n      1: \"k8s.version\"\n      2 {\n        1: \"v1.30.0\"",
                           "1: \"scope/c\"", "2: \"d\"", "7 {\n", "2: 1\n", "3: 1\n", "6: 0x0000000000000005",
                           "1: \"scope/h\"", "3: \"s\"", "9 {\n", "4: 0x0000000000000001",
                           "7: \"\\000\\000\\000\\000\\000\\000\\360?\"", "11: 0x3fe0000000000000"}) {
    EXPECT_NE(raw.find(want), std::string::npos) << want << "\n" << raw;
  }
}

TEST(Otlp, ExporterPostsWithItsHeadersAndIgnoresProxyVariables) {
  httplib::Server srv;
  std::string gotBody, gotAuth, gotType;
  srv.Post("/v1/metrics", [&](const httplib::Request& rq, httplib::Response& rs) {
    gotBody = rq.body;
    gotAuth = rq.get_header_value("Authorization");
    gotType = rq.get_header_value("Content-Type");
    rs.status = 200;
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  // An exporter that followed these variables would connect to port 1 instead of srv, and the
  // handler would store nothing.
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  MeterProvider p;
  auto c = *p.GetMeter("s").NewInt64Counter("s/c");
  c.Add(1);
  OtlpExporter e(p, {"http://127.0.0.1:" + std::to_string(port), {{"Authorization", "Basic a2V5OnNlY3JldA=="}}, "",
                     std::chrono::milliseconds(60000), std::chrono::milliseconds(5000)});
  EXPECT_EQ(e.ExportOnce(), "");
  unsetenv("HTTP_PROXY");
  unsetenv("http_proxy");
  srv.stop();
  // The join puts the handler's writes to the three strings before the reads below.
  t.join();
  EXPECT_EQ(gotAuth, "Basic a2V5OnNlY3JldA==");
  EXPECT_EQ(gotType, "application/x-protobuf");
  EXPECT_FALSE(gotBody.empty());
}

// The periodic export and an export asked for by the caller may run at once;
// each must take its own delta and interval start.
TEST(Otlp, ExportOnceWhileThePeriodicExportRuns) {
  httplib::Server srv;
  // Atomic because the handler may run for both kinds of export at the same time.
  std::atomic<int> posts{0};
  srv.Post("/v1/metrics", [&](const httplib::Request&, httplib::Response& rs) {
    ++posts;
    rs.status = 200;
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  MeterProvider p;
  auto c = *p.GetMeter("s").NewInt64Counter("s/c");
  {
    OtlpExporter e(p, {"http://127.0.0.1:" + std::to_string(port), {}, "", std::chrono::milliseconds(1),
                       std::chrono::milliseconds(5000)});
    e.Start();
    for (int i = 0; i < 20; ++i) {
      c.Add(1);
      EXPECT_EQ(e.ExportOnce(), "");
    }
  }
  // The exporter's scope has ended by now, so its destructor ran while the server could still
  // answer.
  srv.stop();
  t.join();
  // The loop's own exports account for 20 posts; the periodic ones add a number that varies with
  // timing, so only a lower bound is checked.
  EXPECT_GE(posts.load(), 20);
}

}  // namespace
}  // namespace ostrel::meter
