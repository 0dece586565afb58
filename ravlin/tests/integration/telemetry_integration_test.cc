// Client telemetry against a real Apache Kafka 4.3.1 broker (start.sh's
// "telemetry" profile, one instance per run shared by these tests, started on
// first use): a client-metrics resource made with Kafka's configs command
// subscribes our producer or consumer; the broker's metrics reporter
// (test/peers/TelemetryReporter.java) writes every payload it receives to a
// directory, and protoc decodes each one against the OTLP .proto files of the
// peer set "otlp" (the opentelemetry-proto jar).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/kafka_instance.h"
#include "integration/kafka_tools.h"
#include "ravlin_test_util.h"

using ravlin_test::MakeConf;
using ravlin_test::WaitUntil;

namespace {

struct TelemetryBroker {
  std::string bootstrap, payloads, classpath;
  std::string proto_dir; /* the OTLP .proto files, extracted */
};

std::string Run(const std::string &cmd, int *status = nullptr) {
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = p ? pclose(p) : -1;
  if (status) *status = st;
  return out;
}

std::string ProtocProgram() {
  int st;
  std::string out = Run("command -v protoc", &st);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return st == 0 ? out : "";
}

/* The run's telemetry broker and the OTLP schema: made once per process. */
const TelemetryBroker *SharedTelemetryBroker() {
  static std::once_flag once;
  static std::optional<TelemetryBroker> broker;
  std::call_once(once, [] {
    std::optional<std::string> env = ravlin_test::StartProfile("telemetry", "telemetry");
    if (!env) return;
    const std::string &out = *env;
    int st;
    TelemetryBroker b;
    b.bootstrap = ravlin_test::EnvValue(out, "OSTREL_KAFKA_BOOTSTRAP");
    b.payloads = ravlin_test::EnvValue(out, "OSTREL_KAFKA_TELEMETRY_DIR");
    b.classpath = ravlin_test::EnvValue(out, "OSTREL_KAFKA_CLASSPATH");
    // The schema comes from the peer set "otlp" (fetched here when the run's
    // environment does not export it yet).
    std::string home = std::getenv("OSTREL_PEERS_HOME_OTLP") ? std::getenv("OSTREL_PEERS_HOME_OTLP") : "";
    if (home.empty()) {
      std::string f = Run(std::string("bash ") + OSTREL_SOURCE_DIR + "/test/peers/fetch.sh --env otlp", &st);
      if (st != 0) {
        std::fprintf(stderr, "test/peers/fetch.sh otlp failed:\n%s\n", f.c_str());
        return;
      }
      home = ravlin_test::EnvValue(f, "OSTREL_PEERS_HOME_OTLP");
    }
    static char dir[] = "/tmp/ravlin-otlp-XXXXXX";
    if (!mkdtemp(dir)) return;
    b.proto_dir = dir;
    std::atexit([] { std::filesystem::remove_all(dir); });
    std::string x = Run("python3 -c 'import glob, sys, zipfile\n"
                        "jar = glob.glob(sys.argv[1] + \"/lib/opentelemetry-proto-*.jar\")[0]\n"
                        "z = zipfile.ZipFile(jar)\n"
                        "[z.extract(n, sys.argv[2]) for n in z.namelist() if n.endswith(\".proto\")]' '" +
                            home + "' '" + b.proto_dir + "'",
                        &st);
    if (st != 0) {
      std::fprintf(stderr, "extracting the OTLP .proto files failed:\n%s\n", x.c_str());
      return;
    }
    if (!b.bootstrap.empty() && !b.payloads.empty()) broker = b;
  });
  return broker ? &*broker : nullptr;
}

#define TELEMETRY_BROKER_OR_SKIP(var)                                                  \
  do {                                                                                 \
    if (!std::getenv("OSTREL_KAFKA_BOOTSTRAP") && !::ravlin_test::KafkaRequired())     \
      GTEST_SKIP() << "no broker peers (scripts/test.sh starts them)";                \
    var = SharedTelemetryBroker();                                                                    \
    ASSERT_NE(var, nullptr) << "test/peers/kafka/start.sh --profile telemetry failed"; \
  } while (0)

/* The payload files the reporter wrote for a client id, in push order. */
std::vector<std::string> Payloads(const TelemetryBroker *b, const std::string &client_id) {
  std::vector<std::pair<long, std::string>> found;
  if (DIR *d = opendir(b->payloads.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (!n.starts_with(client_id + ".") || !n.ends_with(".pb")) continue;
      found.emplace_back(std::atol(n.c_str() + client_id.size() + 1), n);
    }
    closedir(d);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto &[seq, n] : found) out.push_back(n);
  return out;
}

/* A payload decoded by protoc as an OTLP MetricsData, in protoc's text form. */
std::string Decode(const TelemetryBroker *b, const std::string &protoc, const std::string &file, int *status) {
  return Run("'" + protoc + "' -I '" + b->proto_dir +
                 "' --decode=opentelemetry.proto.metrics.v1.MetricsData opentelemetry/proto/metrics/v1/metrics.proto"
                 " < '" + b->payloads + "/" + file + "'",
             status);
}

/* The metric names of a decoded payload, in order. */
std::vector<std::string> MetricNames(const std::string &text) {
  std::vector<std::string> names;
  std::istringstream in(text);
  std::string line;
  // Metric names are the only "name:" fields holding the Kafka prefix.
  while (std::getline(in, line)) {
    size_t at = line.find("name: \"org.apache.kafka.");
    if (at != std::string::npos) names.push_back(line.substr(at + 7, line.rfind('"') - at - 7));
  }
  return names;
}

void AddClientMetrics(const TelemetryBroker *b, const std::string &name, const std::string &client_id,
                      const std::string &prefix) {
  int st;
  std::string out = ravlin_test::Java("kafka.admin.ConfigCommand --bootstrap-server " + b->bootstrap +
                                          " --alter --entity-type client-metrics --entity-name " + name +
                                          " --add-config 'metrics=[" + prefix + "],interval.ms=1000,match=[client_id=" +
                                          client_id + "]'",
                                      &st);
  ASSERT_EQ(st, 0) << out;
  // The resource is in effect once the configs command reads it back.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string d = ravlin_test::Java("kafka.admin.ConfigCommand --bootstrap-server " + b->bootstrap +
                                          " --describe --entity-type client-metrics --entity-name " + name);
        return d.find("interval.ms=1000") != std::string::npos;
      },
      30000));
}

struct Case {
  const char *what;
  ravlin_type_t type;
  const char *prefix;
  std::vector<std::string> names; /* the metric names of every push */
};

class TelemetryIntegration : public ::testing::TestWithParam<Case> {};

TEST_P(TelemetryIntegration, PushesReachTheBrokersReceiverAndDecode) {
  const Case &c = GetParam();
  const TelemetryBroker *b;
  TELEMETRY_BROKER_OR_SKIP(b);
  const std::string protoc = ProtocProgram();
  if (protoc.empty()) {
    if (::ravlin_test::KafkaRequired() || ::ostrel::peers::Required())
      FAIL() << "protoc is not installed (Debian protobuf-compiler, scripts/packages.txt)";
    GTEST_SKIP() << "protoc is not installed";
  }

  const std::string client_id = ravlin_test::UniqueTopic(std::string("tel-") + c.what);
  const std::string topic = ravlin_test::UniqueTopic("tel");
  ravlin_test::CreateTopic(b->bootstrap, topic, "--partitions 1 --replication-factor 1");
  AddClientMetrics(b, client_id, client_id, c.prefix);

  ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", b->bootstrap.c_str()}, {"client.id", client_id.c_str()},
                                  {"debug", "telemetry"}});
  char errstr[512];
  if (c.type == RAVLIN_CONSUMER) {
    ASSERT_EQ(ravlin_conf_set(conf, "group.id", client_id.c_str(), errstr, sizeof errstr), RAVLIN_CONF_OK);
    ASSERT_EQ(ravlin_conf_set(conf, "auto.offset.reset", "earliest", errstr, sizeof errstr), RAVLIN_CONF_OK);
  }
  ravlin_t *rk = ravlin_new(c.type, conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  if (c.type == RAVLIN_PRODUCER) {
    for (int i = 0; i < 20; i++)
      ASSERT_EQ(ravlin_producev(rk, RAVLIN_VTYPE_TOPIC, topic.c_str(), RAVLIN_VTYPE_VALUE, "v", 1, RAVLIN_VTYPE_END), 0);
    EXPECT_EQ(ravlin_flush(rk, 30000), RAVLIN_RESP_ERR_NO_ERROR);
  } else {
    ravlin_poll_set_consumer(rk);
    ravlin_topic_partition_list_t *subs = ravlin_topic_partition_list_new(1);
    ravlin_topic_partition_list_add(subs, topic.c_str(), RAVLIN_PARTITION_UA);
    ASSERT_EQ(ravlin_subscribe(rk, subs), RAVLIN_RESP_ERR_NO_ERROR);
    ravlin_topic_partition_list_destroy(subs);
  }
  // Two regular pushes, a second apart at the resource's interval.
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (c.type == RAVLIN_CONSUMER)
          if (ravlin_message_t *m = ravlin_consumer_poll(rk, 50)) ravlin_message_destroy(m);
        return Payloads(b, client_id).size() >= 2;
      },
      60000))
      << "payloads: " << Payloads(b, client_id).size();
  if (c.type == RAVLIN_CONSUMER) ravlin_consumer_close(rk);
  ravlin_destroy(rk);

  // The terminating push went out during destroy; on a loaded machine the
  // broker may write its payload a moment after the client is gone.
  WaitUntil([&] { return Payloads(b, client_id).size() >= 3; }, 15000);
  const std::vector<std::string> files = Payloads(b, client_id);
#if defined(OSTREL_UNDER_SANITIZER) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Destroy waits one second for the terminating push, and only when no
  // regular push is in flight: under a sanitizer, slowed several times over
  // beside the suite's other tests, that second can pass first. Whatever
  // came must still be in order.
  ASSERT_GE(files.size(), 2u);
  const bool terminated = files.size() >= 3u;
#else
  ASSERT_GE(files.size(), 3u);
  const bool terminated = true;
#endif
  if (terminated) {
    EXPECT_TRUE(files.back().ends_with(".t.pb")) << "the last push on destroy is the terminating one: " << files.back();
  }
  for (size_t i = 0; i + 1 < files.size(); i++) EXPECT_TRUE(files[i].ends_with(".f.pb")) << files[i];

  for (const std::string &f : files) {
    int st;
    std::string text = Decode(b, protoc, f, &st);
    ASSERT_EQ(st, 0) << f << ": " << text;
    // Node metrics come once per broker object (the bootstrap one and the
    // learned one, a consumer's coordinator too): compared as a set.
    const std::vector<std::string> names = MetricNames(text);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), std::set<std::string>(c.names.begin(), c.names.end()))
        << f << ":\n" << text;
    EXPECT_GE(names.size(), c.names.size()) << f;
    EXPECT_NE(text.find("name: \"" + client_id + "#"), std::string::npos) << "the scope is the handle's name\n" << text;
    EXPECT_NE(text.find("version: \"" + std::string(ravlin_version_str()) + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("key: \"node.id\""), std::string::npos) << text;
    if (c.type == RAVLIN_CONSUMER) {
      EXPECT_NE(text.find("key: \"group_id\""), std::string::npos) << text;
      EXPECT_NE(text.find("string_value: \"" + client_id + "\""), std::string::npos) << text;
    }
  }
}

const Case kCases[] = {
    {"producer", RAVLIN_PRODUCER, "org.apache.kafka.producer.",
     {"org.apache.kafka.producer.connection.creation.rate", "org.apache.kafka.producer.connection.creation.total",
      "org.apache.kafka.producer.node.request.latency.avg", "org.apache.kafka.producer.node.request.latency.max",
      "org.apache.kafka.producer.produce.throttle.time.avg", "org.apache.kafka.producer.produce.throttle.time.max",
      "org.apache.kafka.producer.record.queue.time.avg", "org.apache.kafka.producer.record.queue.time.max",
      "org.apache.kafka.producer.request.latency.avg", "org.apache.kafka.producer.request.latency.max"}},
    {"consumer", RAVLIN_CONSUMER, "org.apache.kafka.consumer.node.,org.apache.kafka.consumer.poll.",
     {"org.apache.kafka.consumer.node.request.latency.avg", "org.apache.kafka.consumer.node.request.latency.max",
      "org.apache.kafka.consumer.poll.idle.ratio.avg"}},
};

INSTANTIATE_TEST_SUITE_P(Clients, TelemetryIntegration, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.what); });

}  // namespace
