#pragma once
// Tests' access to Apache Kafka's own tools on the broker of
// test/peers/kafka/start.sh: topics made with TopicCommand, records read back
// with ConsoleConsumer (key and value of each record as "key<TAB>value").

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test/peers/peers.h"

namespace ravlin::cpp::testing {

inline bool KafkaRequired() {
  const char* v = std::getenv("OSTREL_REQUIRE_KAFKA");
  return v && std::string(v) == "1";
}

// The shared broker's address, or empty.
inline std::string SharedBootstrap() {
  const char* b = std::getenv("OSTREL_KAFKA_BOOTSTRAP");
  return b ? b : "";
}

// Runs a Kafka tool class (a JVM of at most 256 MiB, or the tool server's
// launcher when the run has one); its output and status.
inline std::string KafkaTool(const std::string& args, int* status = nullptr) {
  const char* cp = std::getenv("OSTREL_KAFKA_CLASSPATH");
  std::string cmd = ostrel::peers::KafkaToolJava() + " -Xmx256m" + ostrel::peers::KafkaToolJvmFlags() + " -cp '" + std::string(cp ? cp : "") +
                    "' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

// Unique on the shared broker across runs too: a process id comes back in a
// later run, whose topics, groups and transactional ids would then meet the
// earlier run's (a topic that already exists, offsets already committed).
inline std::string UniqueTopic(const std::string& what) {
  static const std::string run = std::to_string(getpid()) + "-" + std::to_string(std::time(nullptr));
  static std::atomic<int> seq{0};
  return "ravlinpp-" + what + "-" + run + "-" + std::to_string(seq++);
}

inline bool CreateTopic(const std::string& bootstrap, const std::string& topic, const std::string& extra = "",
                        std::string* out = nullptr, int partitions = 1) {
  int st = 0;
  std::string o = KafkaTool("org.apache.kafka.tools.TopicCommand --bootstrap-server " + bootstrap +
                                " --create --if-not-exists --topic " + topic + " --partitions " +
                                std::to_string(partitions) + " --replication-factor 1 " + extra,
                            &st);
  if (out) *out = o;
  return st == 0;
}

// The records of the topic as "key\tvalue" lines, read from the beginning
// until `count` came or the time-out passed.
inline std::vector<std::string> ReadRecords(const std::string& bootstrap, const std::string& topic, int count,
                                            int timeoutMs = 20000) {
  std::string out = KafkaTool("org.apache.kafka.tools.consumer.ConsoleConsumer --bootstrap-server " + bootstrap +
                              " --topic " + topic + " --from-beginning --property print.key=true --max-messages " +
                              std::to_string(count) + " --timeout-ms " + std::to_string(timeoutMs));
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    std::string l = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    if (l.find('\t') != std::string::npos) lines.push_back(l);
  }
  return lines;
}

// The value of "export VAR=..." in a start script's output, quotes removed.
inline std::string ExportedValue(const std::string& out, const std::string& var) {
  std::string key = "export " + var + "=";
  std::size_t at = out.find(key);
  if (at == std::string::npos) return "";
  std::size_t end = out.find('\n', at);
  std::string v = out.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
  return v;
}

// The broker of start.sh's "security" profile (instance "security", started
// or reused once per process): its SASL_PLAINTEXT address and the SASL user.
struct SecurityBroker {
  std::string saslPlaintext, user, password;
  std::string saslOauth;  // OAUTHBEARER with Kafka's unsecured validator
};

#ifdef OSTREL_SOURCE_DIR
inline const SecurityBroker* StartSecurityBroker() {
  static const std::optional<SecurityBroker> broker = []() -> std::optional<SecurityBroker> {
    std::string out;
    if (std::optional<std::string> running = ostrel::peers::RunningProfileEnv("security")) {
      out = *running;
    } else {
      std::string cmd = std::string("bash ") + OSTREL_SOURCE_DIR +
                        "/test/peers/kafka/start.sh --env --profile security --instance security 2>&1";
      FILE* p = popen(cmd.c_str(), "r");
      if (!p) return std::nullopt;
      std::array<char, 4096> buf;
      std::size_t n;
      while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
      if (pclose(p) != 0) {
        std::fprintf(stderr, "start.sh --profile security failed:\n%s\n", out.c_str());
        return std::nullopt;
      }
    }
    SecurityBroker b;
    b.saslPlaintext = ExportedValue(out, "OSTREL_KAFKA_SECURITY_SASL_PLAINTEXT");
    b.user = ExportedValue(out, "OSTREL_KAFKA_SECURITY_USER");
    b.saslOauth = ExportedValue(out, "OSTREL_KAFKA_SECURITY_SASL_OAUTH");
    std::ifstream f(ExportedValue(out, "OSTREL_KAFKA_SECURITY_PASSWORD_FILE"));
    std::stringstream ss;
    ss << f.rdbuf();
    b.password = ss.str();
    while (!b.password.empty() && (b.password.back() == '\n' || b.password.back() == '\r')) b.password.pop_back();
    if (b.saslPlaintext.empty() || b.user.empty() || b.password.empty()) return std::nullopt;
    return b;
  }();
  return broker ? &*broker : nullptr;
}
#endif

}  // namespace ravlin::cpp::testing
