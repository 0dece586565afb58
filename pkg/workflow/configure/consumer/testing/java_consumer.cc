#include "pkg/workflow/configure/consumer/testing/java_consumer.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "pkg/http/http.h"
#include "platform/base64/base64.h"
#include "platform/gotext/gotext.h"

extern char** environ;

namespace ostrel::workflow::configure::consumer::testing {
namespace {

using namespace std::chrono_literals;

class JavaConsumer final : public KafkaConsumer {
 public:
  JavaConsumer() = default;
  ~JavaConsumer() override { Stop(); }

  errors::Status Start(const std::string& java, const std::string& classpath) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return errors::Fail(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args = {java, "-Xmx128m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-cp", classpath,
                                     "TopicConsumer"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, java.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return errors::Fail("starting " + java + ": " + std::strerror(rc));
    }
    return {};
  }

  // Sends one command and reads its one-line answer.
  errors::Result<std::string> Command(const std::string& line, std::chrono::milliseconds wait) {
    std::string msg = line + "\n";
    if (write(to_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()))
      return errors::Fail("the consumer process is gone");
    auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string answer = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return answer;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return errors::Fail("no answer from the consumer process to " + line);
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) return errors::Fail("the consumer process ended");
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  errors::Status Expect(const std::string& line, std::chrono::milliseconds wait = 60s) {
    auto a = Command(line, wait);
    if (!a) return std::unexpected(a.error());
    if (*a != "ok") return std::unexpected(errors::ErrorValue(std::make_shared<KafkaError>(-1, Strip(*a))));
    return {};
  }

  errors::Status SubscribeTopics(const std::vector<std::string>& topics) override {
    std::string joined;
    for (const auto& t : topics) joined += (joined.empty() ? "" : ",") + t;
    return Expect("subscribe " + joined);
  }

  errors::Result<Message> ReadMessage(std::chrono::milliseconds timeout) override {
    auto a = Command("read " + std::to_string(timeout.count()), timeout + 30s);
    if (!a) return std::unexpected(a.error());
    if (*a == "timeout")
      return std::unexpected(errors::ErrorValue(std::make_shared<KafkaError>(kErrTimedOut, "Local: Timed out")));
    std::istringstream in(*a);
    std::string word, key, value;
    Message m;
    long long ts = 0;
    in >> word >> m.Topic >> m.Partition >> m.Offset >> ts;
    if (word != "record") return std::unexpected(errors::ErrorValue(std::make_shared<KafkaError>(-1, Strip(*a))));
    in >> key >> value;
    // "-" stands for a null key or value.
    if (key != "-") {
      auto k = base64::Decode(key);
      if (!k) return std::unexpected(errors::ErrorValue(std::make_shared<KafkaError>(-1, "bad record key: " + *a)));
      m.Key = *k;
    }
    if (value != "-") {
      auto v = base64::Decode(value);
      if (!v) return std::unexpected(errors::ErrorValue(std::make_shared<KafkaError>(-1, "bad record value: " + *a)));
      m.Value = *v;
    }
    m.Timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(ts));
    return m;
  }

  errors::Status CommitMessage(const Message& m) override {
    return Expect("commit " + m.Topic + " " + std::to_string(m.Partition) + " " + std::to_string(m.Offset + 1));
  }

  errors::Status Close() override {
    if (pid_ < 0) return {};
    auto r = Expect("close", 30s);
    Stop();
    return r;
  }

 private:
  static std::string Strip(const std::string& answer) {
    return answer.starts_with("error ") ? answer.substr(6) : answer;
  }
  void Stop() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    to_ = from_ = -1;
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

}  // namespace

KafkaConsumerBuilder JavaConsumerBuilder(std::string java, std::string classpath) {
  return [java, classpath](const ConfigMap& configs,
                           const log::Logger&) -> errors::Result<std::unique_ptr<KafkaConsumer>> {
    auto c = std::make_unique<JavaConsumer>();
    if (auto r = c->Start(java, classpath); !r) return std::unexpected(r.error());
    for (const auto& [k, v] : configs) {
      std::string value = v;
      if (k == "bootstrap.servers") {
        value.clear();
        for (const auto& server : gotext::Split(v, ','))
          value += (value.empty() ? "" : ",") + http::ConnectToTarget(server);
      }
      if (auto r = c->Expect("set " + k + "=" + value); !r) return std::unexpected(r.error());
    }
    if (auto r = c->Expect("create"); !r) return std::unexpected(r.error());
    return std::unique_ptr<KafkaConsumer>(std::move(c));
  };
}

}  // namespace ostrel::workflow::configure::consumer::testing
