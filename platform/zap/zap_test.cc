/*
 * Checks the records a logger writes, byte for byte where the format matters, by pointing the
 * settings' descriptor at a pipe and the clock at a fixed time. Each writing test logs first and
 * then calls Capture::Read once, which closes the write end, so nothing can be logged after it.
 * Writing and reading share one thread, so a test's whole output has to fit in the pipe's buffer.
 */
#include "platform/zap/zap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace ostrel::zap {
namespace {

// Captures what a logger writes through a pipe.
class Capture {
 public:
  Capture() { EXPECT_EQ(pipe(fds_), 0); }
  ~Capture() {
    close(fds_[0]);
    // Read has already closed this end if it ran, and left -1 to say so.
    if (fds_[1] >= 0) close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  std::string Read() {
    // read reports the end of the data only once no write end is open; without this close the loop
    // below would block.
    close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

std::chrono::system_clock::time_point Fixed() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
}

TEST(Zap, ProductionWritesJsonInKeyOrderFromInfoUp) {
  // The times are local, so the zone is pinned to get the "Z" ending. tzset makes the change take
  // effect for localtime_r.
  setenv("TZ", "UTC", 1);
  tzset();
  Capture cap;
  Config c = ProductionConfig();
  c.fd = cap.fd();
  c.now = Fixed;
  auto log = New(c).WithName("setup");
  log.V(1).Info("dropped debug");
  // The expected caller holds this number, so the log call must stay on the very next line.
  int info_line = __LINE__ + 1;
  log.Info("Starting", "version", "v1.0.0", "n", 3);
  int error_line = __LINE__ + 1;
  log.Error(std::string("boom"), "failed");
  std::string out = cap.Read();
  EXPECT_EQ(out,
            "{\"level\":\"INFO\",\"time\":\"2023-11-14T22:13:20.123Z\",\"name\":\"setup\",\"caller\":"
            "\"zap/zap_test.cc:" + std::to_string(info_line) +
            "\",\"msg\":\"Starting\",\"version\":\"v1.0.0\",\"n\":3}\n"
            "{\"level\":\"ERROR\",\"time\":\"2023-11-14T22:13:20.123Z\",\"name\":\"setup\",\"caller\":"
            "\"zap/zap_test.cc:" + std::to_string(error_line) +
            "\",\"msg\":\"failed\",\"error\":\"boom\"}\n");
}

TEST(Zap, ProductionSamplesRepeatedMessages) {
  Capture cap;
  Config c = ProductionConfig();
  c.fd = cap.fd();
  c.now = Fixed;  // all within one second
  auto log = New(c);
  for (int i = 0; i < 350; ++i) log.Info("same");
  log.Info("other");
  std::string out = cap.Read();
  std::size_t same = 0, pos = 0;
  while ((pos = out.find("\"msg\":\"same\"", pos)) != std::string::npos) ++same, ++pos;
  EXPECT_EQ(same, 100u + 2u);  // the first 100, then the 200th and 300th past them
  // Each message has its own count, so this one passes although "same" is past its limit.
  EXPECT_NE(out.find("\"msg\":\"other\""), std::string::npos);
}

TEST(Zap, DevelopmentWritesConsoleLinesWithStackOnWarnings) {
  setenv("TZ", "UTC", 1);
  tzset();
  Capture cap;
  Config c = DevelopmentConfig();
  c.fd = cap.fd();
  c.now = Fixed;
  auto log = New(c).WithName("kafka").WithValues("namespace", "ns");
  log.V(1).Info("debug line", "name", "k");
  log.Info(std::string("no pairs"));
  log.V(-1).Info("careful");
  std::string out = cap.Read();
  EXPECT_EQ(out.find("2023-11-14T22:13:20.123Z\tDEBUG\tkafka\tzap/zap_test.cc:"), 0u) << out;
  EXPECT_NE(out.find("\tdebug line\t{\"namespace\":\"ns\",\"name\":\"k\"}\n"), std::string::npos);
  auto warn = out.find("\tWARN\tkafka\t");
  ASSERT_NE(warn, std::string::npos);
  // A stack trace follows the warning's line.
  auto eol = out.find('\n', warn);
  // The warning is the last record, so whatever follows its newline is the trace.
  EXPECT_GT(out.size(), eol + 2);
  EXPECT_EQ(out.find("\tINFO\tkafka\t") != std::string::npos, true);
}

TEST(Zap, VerbosityBeyondDebugIsNotWritten) {
  auto log = New(DevelopmentConfig());
  EXPECT_TRUE(log.V(1).Enabled());
  // Debug is the lowest level and is enabled here, yet a verbosity of 2 is still refused.
  EXPECT_FALSE(log.V(2).Enabled());
  auto prod = New(ProductionConfig());
  EXPECT_TRUE(prod.Enabled());
  EXPECT_FALSE(prod.V(1).Enabled());
}

}  // namespace
}  // namespace ostrel::zap
