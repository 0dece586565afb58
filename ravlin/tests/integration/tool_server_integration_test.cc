// The tests' Kafka tool server (test/peers/kafka/tools.sh) against java
// itself on the shared broker: a run through the launcher gives the status and
// output a JVM of its own gives, runs side by side keep their output apart, a
// killed client leaves the server serving, and what the server does not take
// still runs in java.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/kafka_instance.h"
#include "integration/kafka_tools.h"

namespace {

struct ToolRun {
  int status = -1;
  std::string out;
};

/* One tool run by LAUNCHER (stdout alone; stderr to /dev/null). */
ToolRun RunWith(const std::string &launcher, const std::string &args) {
  ToolRun r;
  int st = -1;
  r.out = ravlin_test::RunKafkaClass(launcher, args, " 2>/dev/null </dev/null", &st);
  r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

/* The launcher, or skips when the run has no tool server (a test run outside scripts/test.sh). */
#define TOOL_CLIENT_OR_SKIP(var)                                                                  \
  do {                                                                                            \
    const char *c_ = std::getenv("OSTREL_KAFKA_TOOL_CLIENT");                                     \
    if (!c_ || !*c_) {                                                                            \
      if (::ravlin_test::KafkaRequired()) FAIL() << "no tool server: OSTREL_KAFKA_TOOL_CLIENT unset"; \
      GTEST_SKIP() << "no tool server (eval \"$(bash test/peers/kafka/tools.sh --env)\")";         \
    }                                                                                             \
    var = c_;                                                                                     \
  } while (0)

TEST(ToolServer, RunsAgreeWithJava) {
  std::string bootstrap, client;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  TOOL_CLIENT_OR_SKIP(client);
  const std::string topic = ravlin_test::UniqueTopic("toolserver");
  ravlin_test::CreateTopic(bootstrap, topic, "--partitions 3 --replication-factor 1");
  const std::string b = " --bootstrap-server " + bootstrap;
  /* The probes read their commands from a file: answers, and errors of commands they do not know. */
  char probeInput[] = "/tmp/ravlin-toolserver-XXXXXX";
  int fd = mkstemp(probeInput);
  ASSERT_GE(fd, 0);
  const std::string commands = "versions 18\nversions 3\njson2req 18 3 {\"clientSoftwareName\":\"t\"}\nnosuch 1 0\n";
  ASSERT_EQ(write(fd, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
  close(fd);
  struct Row {
    const char *what;
    std::string args;
    int status;
  } rows[] = {
      {"a description", "org.apache.kafka.tools.TopicCommand" + b + " --describe --topic " + topic, 0},
      {"a missing topic", "org.apache.kafka.tools.TopicCommand" + b + " --describe --topic " + topic + "-none", 1},
      {"an unknown option", "org.apache.kafka.tools.TopicCommand --no-such-option", 1},
      {"the version", "org.apache.kafka.tools.TopicCommand --version", 0},
      {"offsets", "org.apache.kafka.tools.GetOffsetShell" + b + " --topic " + topic, 0},
      {"a config listing", "kafka.admin.ConfigCommand" + b + " --entity-type topics --entity-name " + topic +
                               " --describe", 0},
      {"a group of none", "org.apache.kafka.tools.consumer.group.ConsumerGroupCommand" + b +
                              " --describe --group " + topic + "-none", 0},
      {"the schema probe", std::string("KafkaSchema ") + probeInput, 0},
      {"the assignor probe", std::string("AssignorPeer ") + probeInput, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    ToolRun java = RunWith(ostrel::peers::Java(), row.args);
    ToolRun served = RunWith(client, row.args);
    EXPECT_EQ(java.status, row.status) << java.out;
    EXPECT_EQ(served.status, java.status) << served.out;
    /* A missing topic's message carries a stack trace, whose last frames are the server's. */
    if (row.status == 0) {
      EXPECT_EQ(served.out, java.out);
    }
  }
  unlink(probeInput);
}

TEST(ToolServer, RunsSideBySideKeepTheirOutputApart) {
  std::string bootstrap, client;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  TOOL_CLIENT_OR_SKIP(client);
  std::vector<std::string> topics;
  for (int i = 0; i < 6; i++) {
    topics.push_back(ravlin_test::UniqueTopic("toolserver-apart"));
    ravlin_test::CreateTopic(bootstrap, topics.back(), "--partitions " + std::to_string(i + 1) +
                                                           " --replication-factor 1");
  }
  std::vector<std::future<ToolRun>> runs;
  for (const std::string &t : topics)
    runs.push_back(std::async(std::launch::async, [&, t] {
      return RunWith(client, "org.apache.kafka.tools.GetOffsetShell --bootstrap-server " + bootstrap + " --topic " + t);
    }));
  for (size_t i = 0; i < runs.size(); i++) {
    ToolRun r = runs[i].get();
    EXPECT_EQ(r.status, 0) << r.out;
    std::string want;
    for (size_t p = 0; p <= i; p++) want += topics[i] + ":" + std::to_string(p) + ":0\n";
    EXPECT_EQ(r.out, want);
  }
}

TEST(ToolServer, AKilledClientLeavesTheServerServingAndOtherRunsGoToJava) {
  std::string bootstrap, client;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  TOOL_CLIENT_OR_SKIP(client);
  /* A run that waits for a broker nobody listens on, killed while it waits. */
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string cp = ravlin_test::Classpath();
    execl(client.c_str(), client.c_str(), "-cp", cp.c_str(), "org.apache.kafka.tools.TopicCommand",
          "--bootstrap-server", "127.0.0.1:1", "--list", static_cast<char *>(nullptr));
    _exit(127);
  }
  usleep(500 * 1000);
  kill(pid, SIGTERM);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;

  ToolRun after = RunWith(client, "org.apache.kafka.tools.TopicCommand --version");
  EXPECT_EQ(after.status, 0);
  EXPECT_FALSE(after.out.empty());
  /* A class the server does not run, and a system property only a JVM of its own honours: java runs them. */
  ToolRun other = RunWith(client, "-Dostrel.probe=1 org.apache.kafka.tools.TopicCommand --version");
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out, after.out);
  ToolRun missing = RunWith(client, "NoSuchMainClass");
  EXPECT_EQ(missing.status, 1);
}

}  // namespace
