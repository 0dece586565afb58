// Apache Kafka brokers for the client library's integration tests, through
// test/peers/kafka/start.sh and stop.sh.
//
// The shared broker is the one scripts/test.sh starts (OSTREL_KAFKA_BOOTSTRAP).
// Without it a test skips, unless OSTREL_REQUIRE_KAFKA=1, when it fails.
// Tests that stop, pause or restart a broker start an instance of their own.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test/peers/peers.h"

namespace ravlin_test {

/* The value of VAR in the "export VAR='...'" lines that start.sh --env prints. */
inline std::string EnvValue(const std::string &out, const std::string &var) {
  std::string key = "export " + var + "=";
  size_t at = out.find(key);
  if (at == std::string::npos) return "";
  size_t end = out.find('\n', at);
  std::string v = out.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
  return v;
}

/* Starts (or reuses) an instance of one of start.sh's profiles and returns what
 * --env printed; on failure the script's output goes to stderr and nothing is
 * returned. Callers keep the result for the process: the instance outlives it. */
inline std::optional<std::string> StartProfile(const std::string &profile, const std::string &instance) {
  if (profile == instance) {
    if (std::optional<std::string> running = ostrel::peers::RunningProfileEnv(instance)) return running;
  }
  std::string cmd = std::string("bash ") + OSTREL_SOURCE_DIR + "/test/peers/kafka/start.sh --env --profile " +
                    profile + " --instance " + instance + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  if (pclose(p) != 0) {
    std::fprintf(stderr, "start.sh --profile %s failed:\n%s\n", profile.c_str(), out.c_str());
    return std::nullopt;
  }
  return out;
}

inline bool KafkaRequired() {
  const char *v = std::getenv("OSTREL_REQUIRE_KAFKA");
  return v && std::string(v) == "1";
}

/* Sets var to the shared broker's bootstrap address, or skips (fails under
 * OSTREL_REQUIRE_KAFKA=1). */
#define RAVLIN_SHARED_KAFKA_OR_SKIP(var)                                                         \
  do {                                                                                         \
    const char *bootstrap_ = std::getenv("OSTREL_KAFKA_BOOTSTRAP");                            \
    if (!bootstrap_ || !*bootstrap_) {                                                         \
      if (::ravlin_test::KafkaRequired()) FAIL() << "no broker: OSTREL_KAFKA_BOOTSTRAP unset"; \
      GTEST_SKIP() << "no broker (eval \"$(bash test/peers/kafka/start.sh --env)\")";          \
    }                                                                                          \
    var = bootstrap_;                                                                          \
  } while (0)

/* A broker instance of the test's own, started fresh and stopped at the end. */
class KafkaInstance {
 public:
  explicit KafkaInstance(const std::string &name) : name_(name + "-" + std::to_string(getpid())) {}
  ~KafkaInstance() {
    if (started_) Script("stop.sh", "--fresh"); /* and remove its directory */
  }

  /* Starts (or restarts) the instance, with a broker-only second node or
   * with automatic topic creation when asked (the instance keeps them); false
   * when the script failed. */
  bool Start(bool fresh, bool second_broker = false, bool auto_create_topics = false) {
    std::string out;
    std::string args = std::string("--env") + (fresh ? " --fresh" : "") + (second_broker ? " --second-broker" : "") +
                       (auto_create_topics ? " --auto-create-topics" : "");
    if (!Script("start.sh", args, &out)) {
      std::fprintf(stderr, "start.sh --instance %s failed:\n%s\n", name_.c_str(), out.c_str());
      return false;
    }
    std::string before = bootstrap_;
    bootstrap_ = EnvValue(out, "OSTREL_KAFKA_BOOTSTRAP");
    if (!fresh && !before.empty() && before != bootstrap_) {
      std::fprintf(stderr, "%s restarted on %s, not %s: clients cannot follow\n", name_.c_str(), bootstrap_.c_str(),
                   before.c_str());
      return false;
    }
    bootstrap2_ = EnvValue(out, "OSTREL_KAFKA_BOOTSTRAP2");
    state_ = EnvValue(out, "OSTREL_KAFKA_STATE");
    pid_ = std::atoi(EnvValue(out, "OSTREL_KAFKA_PID").c_str());
    started_ = true;
    return !bootstrap_.empty() && pid_ > 0 && (!second_broker || !bootstrap2_.empty());
  }
  /* Ends node 1 with SIGKILL, as a crash. */
  void Kill() { kill(pid_, SIGKILL); }
  const std::string &Bootstrap2() const { return bootstrap2_; }
  const std::string &State() const { return state_; }
  bool Stop() { return Script("stop.sh", ""); }
  /* Stops node 1 (SIGSTOP) and returns once every thread of it has stopped:
   * the signal only starts the stop, and a thread on a busy machine can
   * answer a request in between. False when it did not stop within 10 s. */
  bool Pause() {
    if (kill(pid_, SIGSTOP) != 0) return false;
    for (int i = 0; i < 1000; i++) {
      if (AllThreadsStopped()) return true;
      usleep(10000);
    }
    return false;
  }
  void Resume() { kill(pid_, SIGCONT); }
  const std::string &Bootstrap() const { return bootstrap_; }

 private:
  bool AllThreadsStopped() const {
    std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    bool stopped = true;
    while (struct dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      FILE *f = std::fopen((dir + "/" + e->d_name + "/stat").c_str(), "r");
      if (!f) continue; /* the thread has ended */
      std::array<char, 512> buf{};
      size_t n = std::fread(buf.data(), 1, buf.size() - 1, f);
      std::fclose(f);
      /* "TID (COMM) STATE ...": COMM may hold spaces and parentheses. */
      std::string st(buf.data(), n);
      size_t close = st.rfind(')');
      if (close == std::string::npos || close + 2 >= st.size() || (st[close + 2] != 'T' && st[close + 2] != 't'))
        stopped = false;
    }
    closedir(d);
    return stopped;
  }
  bool Script(const char *script, const std::string &args, std::string *out = nullptr) {
    std::string cmd = std::string("bash ") + OSTREL_SOURCE_DIR + "/test/peers/kafka/" + script + " --instance " +
                      name_ + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return false;
    std::array<char, 4096> buf;
    std::string s;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) s.append(buf.data(), n);
    if (out) *out = s;
    return pclose(p) == 0;
  }

  std::string name_;
  std::string bootstrap_, bootstrap2_, state_;
  int pid_ = 0;
  bool started_ = false;
};

/* Starts an instance of the test's own or fails the test. */
#define RAVLIN_OWN_KAFKA(var, name)                                                      \
  ::ravlin_test::KafkaInstance var(name);                                               \
  do {                                                                                 \
    if (!std::getenv("OSTREL_KAFKA_BOOTSTRAP") && !::ravlin_test::KafkaRequired())     \
      GTEST_SKIP() << "no broker peers (scripts/test.sh starts them)";                \
    ASSERT_TRUE(var.Start(true)) << "test/peers/kafka/start.sh failed";                 \
  } while (0)

}  // namespace ravlin_test
