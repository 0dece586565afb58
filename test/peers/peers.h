// Locating the Java test peers from C++ tests.
//
// scripts/test.sh evaluates `test/peers/fetch.sh --env` before CTest runs, so
// each peer set's classpath arrives as OSTREL_PEERS_CP_<SET>. A test without it
// skips, unless OSTREL_REQUIRE_PEERS=1 (set by scripts/test.sh), when it fails:
//
//   std::string cp;
//   OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
//   // run OSTREL_PEERS_JAVA -cp cp ConfigCheck ...
#pragma once

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::peers {

// The environment variable's suffix of a set name: upper case, "-" as "_".
inline std::string SetVariable(std::string_view set) {
  std::string v = "OSTREL_PEERS_CP_";
  for (char c : set) v += c == '-' ? '_' : (c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
  return v;
}

// The classpath of a fetched set, or nullopt when fetch.sh has not exported it.
inline std::optional<std::string> Classpath(std::string_view set) {
  const char* v = std::getenv(SetVariable(set).c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The java launcher fetch.sh found, else "java" from the PATH.
inline std::string Java() {
  const char* v = std::getenv("OSTREL_PEERS_JAVA");
  return v != nullptr && *v != '\0' ? std::string(v) : std::string("java");
}

// The launcher of a Kafka tool run: test/peers/kafka/tools.sh's client
// (OSTREL_KAFKA_TOOL_CLIENT, which scripts/test.sh exports), which runs the
// tools its server takes in that long-lived JVM and starts java for any other
// command line; else java itself. It takes java's command line.
inline std::string KafkaToolJava() {
  const char* v = std::getenv("OSTREL_KAFKA_TOOL_CLIENT");
  return v != nullptr && *v != '\0' ? std::string(v) : Java();
}

// JVM options of a short-lived JVM (a probe of test/peers, or a peer server
// that lives for one test): the client compiler alone and the serial
// collector. Such a JVM ends before the server compiler or parallel
// collection pay for themselves.
inline std::vector<std::string> LightJvmOptions() { return {"-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC"}; }

// JVM options of a short-lived tool run from the Kafka classpath: the light
// options above, and the archive of the tools' classes that the test command
// dumps (OSTREL_KAFKA_TOOLS_ARCHIVE), which the JVM passes over quietly when
// it does not match. Together they halve a tool's processor time.
inline std::vector<std::string> KafkaToolJvmOptions() {
  std::vector<std::string> o = LightJvmOptions();
  const char* a = std::getenv("OSTREL_KAFKA_TOOLS_ARCHIVE");
  if (a != nullptr && *a != '\0') {
    o.push_back(std::string("-XX:SharedArchiveFile=") + a);
    o.push_back("-Xlog:cds=off");
    o.push_back("-Xlog:cds+dynamic=off");
  }
  return o;
}

// The command line of a tool (or a Java client) from the Kafka classpath:
// the launcher above with a 256 MB heap and the options above, then the main
// class and its arguments.
inline std::vector<std::string> KafkaToolArgv(const std::string& classpath, std::vector<std::string> mainAndArgs) {
  std::vector<std::string> argv = {KafkaToolJava(), "-Xmx256m"};
  for (std::string& o : KafkaToolJvmOptions()) argv.push_back(std::move(o));
  argv.push_back("-cp");
  argv.push_back(classpath);
  for (std::string& a : mainAndArgs) argv.push_back(std::move(a));
  return argv;
}

// The command line of a probe of test/peers (or another short-lived JVM off
// the Kafka classpath): java with the given heap option ("-Xmx128m") and the
// light options, then the main class and its arguments.
inline std::vector<std::string> ProbeArgv(const std::string& heap, const std::string& classpath,
                                          std::vector<std::string> mainAndArgs) {
  std::vector<std::string> argv = {Java(), heap};
  for (std::string& o : LightJvmOptions()) argv.push_back(std::move(o));
  argv.push_back("-cp");
  argv.push_back(classpath);
  for (std::string& a : mainAndArgs) argv.push_back(std::move(a));
  return argv;
}

// Options as words of a shell command line, each after a space.
inline std::string ShellWords(const std::vector<std::string>& options) {
  std::string s;
  for (const std::string& o : options) {
    s += " '";
    for (char c : o) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    s += "'";
  }
  return s;
}

// KafkaToolJvmOptions() as words of a shell command line.
inline std::string KafkaToolJvmFlags() { return ShellWords(KafkaToolJvmOptions()); }

// LightJvmOptions() as words of a shell command line.
inline std::string LightJvmFlags() { return ShellWords(LightJvmOptions()); }

// What `start.sh --env --profile NAME --instance NAME` printed for one of the
// broker profiles that scripts/test.sh starts for the run (it keeps the lines
// in $OSTREL_KAFKA_PROFILES/NAME.env), while every process those lines name
// (their *_PID values) is still a JVM; else nothing, and the caller runs
// start.sh, which reuses the instance or starts it again. A start.sh run that
// finds the instance up still takes 0.3-0.6 processor-seconds (it asks each
// node whether it answers), and every test process of a profile asked it.
inline std::optional<std::string> RunningProfileEnv(const std::string& instance) {
  const char* dir = std::getenv("OSTREL_KAFKA_PROFILES");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  std::ifstream f(std::string(dir) + "/" + instance + ".env");
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string out = ss.str();
  int pids = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (line.rfind("export ", 0) != 0 || eq == std::string::npos || eq < 4 || line.compare(eq - 4, 4, "_PID") != 0) {
      continue;
    }
    std::string pid = line.substr(eq + 1);
    if (pid.size() >= 2 && pid.front() == '\'' && pid.back() == '\'') pid = pid.substr(1, pid.size() - 2);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    // The pid of a JVM that ended may belong to another process by now.
    char exe[PATH_MAX];
    ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) return std::nullopt;
    std::string_view e(exe, static_cast<size_t>(n));
    if (e.size() < 5 || e.substr(e.size() - 5) != "/java") return std::nullopt;
    ++pids;
  }
  if (pids == 0) return std::nullopt;
  return out;
}

// True when a missing peer must fail the test rather than skip it.
inline bool Required() {
  const char* v = std::getenv("OSTREL_REQUIRE_PEERS");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace ostrel::peers

// Sets `var` to the classpath of `set`, or skips (fails under
// OSTREL_REQUIRE_PEERS=1) the current GoogleTest test.
#define OSTREL_PEER_CLASSPATH_OR_SKIP(var, set)                                          \
  do {                                                                                  \
    auto ostrel_peer_cp_ = ::ostrel::peers::Classpath(set);                             \
    if (!ostrel_peer_cp_) {                                                             \
      if (::ostrel::peers::Required()) {                                                \
        FAIL() << "peer set " << (set) << " missing: run test/peers/fetch.sh --env";    \
      }                                                                                 \
      GTEST_SKIP() << "peer set " << (set) << " not fetched (test/peers/fetch.sh --env)"; \
    }                                                                                   \
    var = *ostrel_peer_cp_;                                                             \
  } while (0)

// Sets `var` to what `finder()` returns (the path of a program such as
// openssl or keytool, "" when it is missing), or skips (fails under
// OSTREL_REQUIRE_PEERS=1) the current GoogleTest test.
#define OSTREL_REQUIRE_PROGRAM(var, finder, what)                               \
  std::string var = finder();                                                   \
  if (var.empty()) {                                                            \
    if (::ostrel::peers::Required()) FAIL() << what << " is not installed";     \
    GTEST_SKIP() << what << " is not installed";                                \
  }
