// Apache Kafka's command-line tools for the client library's integration
// tests, run by main class from the Kafka classpath (Maven carries no bin/
// scripts), and unique topic names.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test/peers/peers.h"

namespace ravlin_test {

inline std::string Classpath() {
  const char *cp = std::getenv("OSTREL_KAFKA_CLASSPATH");
  if (cp && *cp) return cp;
  return ostrel::peers::Classpath("kafka").value_or("");
}

/* Runs a Java class of the Kafka classpath by `launcher`, which takes java's command line, with `redirect`
 * after it in the shell command; what the shell's standard output got, empty on failure. */
inline std::string RunKafkaClass(const std::string &launcher, const std::string &args, const std::string &redirect,
                                 int *status = nullptr) {
  std::string cmd = launcher + " -Xmx256m" + ostrel::peers::KafkaToolJvmFlags() + " -cp '" + Classpath() + "' " + args +
                    redirect;
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = p ? pclose(p) : -1;
  if (status) *status = st;
  return out;
}

/* Runs a Java class of the Kafka classpath (through the tool server's launcher when the run has one); its
 * output, empty on failure. */
inline std::string Java(const std::string &args, int *status = nullptr) {
  return RunKafkaClass(ostrel::peers::KafkaToolJava(), args, " 2>&1", status);
}

/* Runs a Java class of the Kafka classpath every 200 ms until `done` accepts its output and exit status, for up to
 * `timeout_ms`: a node applies what its controller committed a moment after the change, so a tool that looks right
 * after a change may not see it yet. The last run's output; its status in `status`. */
inline std::string JavaUntil(const std::string &args, const std::function<bool(const std::string &, int)> &done,
                             int *status = nullptr, int timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int st = 0;
  std::string out;
  while (true) {
    out = Java(args, &st);
    if (done(out, st) || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (status) *status = st;
  return out;
}

// The shared broker outlives test runs, and process ids come round again: the run's start time keeps an
// earlier run's topics, groups and transactional ids out of this one's way.
inline std::string UniqueTopic(const std::string &what) {
  static const std::string run = std::to_string(getpid()) + "-" + std::to_string(std::time(nullptr));
  static std::atomic<int> seq{0};
  return "ravlin-" + what + "-" + run + "-" + std::to_string(seq++);
}

inline void CreateTopic(const std::string &bootstrap, const std::string &topic, const std::string &how) {
  int st;
  std::string out = Java("org.apache.kafka.tools.TopicCommand --bootstrap-server " + bootstrap + " --create --topic " +
                             topic + " " + how,
                         &st);
  ASSERT_EQ(st, 0) << out;
}

}  // namespace ravlin_test
