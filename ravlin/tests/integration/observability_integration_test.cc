// Interceptors and statistics against the shared Apache Kafka broker: the
// test plug-in, loaded through plugin.library.paths, sees every record sent,
// acknowledged, consumed and committed; the statistics documents count the
// same traffic, and a consumer's lag in them matches Kafka's
// ConsumerGroupCommand.
#include <dlfcn.h>

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/kafka_instance.h"
#include "integration/kafka_tools.h"
#include "ravlin_test_util.h"

using nlohmann::json;
using ravlin_test::CreateTopic;
using ravlin_test::Java;
using ravlin_test::MakeConf;
using ravlin_test::UniqueTopic;
using ravlin_test::WaitUntil;

namespace {

// The same path is opened by the test, configured as the clients' plug-in and looked up by
// PluginCount, so all three mean one loaded library and one set of counters.
const std::string kPlugin = std::string(RAVLIN_TEST_PLUGIN_DIR) + "/ravlin_test_plugin.so";

// Reads one counter from the plug-in's text for a tag, which is a row of name=value words. The
// result is -1 when the library is not loaded or the name is absent, so a missing counter cannot
// pass for a count of zero.
long PluginCount(const std::string &tag, const std::string &name) {
  // RTLD_NOLOAD yields a handle only if the library is already in the process; loading it afresh
  // here would hide that no client had it. The handle still holds a reference, hence the dlclose
  // below.
  void *h = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return -1;
  auto *fn = reinterpret_cast<void (*)(const char *, char *, size_t)>(dlsym(h, "test_plugin_counts"));
  char buf[2048] = "";
  if (fn) fn(tag.c_str(), buf, sizeof buf);
  dlclose(h);
  std::istringstream in(buf);
  // The "=" belongs to the prefix so that "ack" matches "ack=50" but not "ack_err=0"; the number
  // then starts at offset 4.
  for (std::string kv; in >> kv;)
    if (kv.rfind(name + "=", 0) == 0) return std::atol(kv.c_str() + name.size() + 1);
  return -1;
}

// Collects the statistics documents of one client. The client holds a plain pointer to it as its
// opaque, so it has to outlive the client; mu guards docs between the callback and the readers.
struct Docs {
  std::mutex mu;
  std::vector<json> docs;
  static int Cb(ravlin_t *, char *text, size_t len, void *opaque) {
    auto *d = static_cast<Docs *>(opaque);
    // With exceptions turned off, bad text gives a discarded value instead of a throw through the
    // library's callback; it fails the test and is not stored.
    json j = json::parse(std::string(text, len), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << std::string(text, len);
    std::lock_guard lk(d->mu);
    if (!j.is_discarded()) d->docs.push_back(std::move(j));
    return 0;
  }
  // Returns a copy, so the caller can read it without the lock while more documents arrive. Before
  // the first document it is a JSON null, which is why callers check is_object().
  json Last() {
    std::lock_guard lk(mu);
    return docs.empty() ? json() : docs.back();
  }
  /* The sum over all documents of a broker average's count (each document closes its window). */
  int64_t AvgCnt(const char *avg) {
    std::lock_guard lk(mu);
    int64_t n = 0;
    for (const auto &d : docs)
      for (auto &[name, b] : d["brokers"].items()) n += b[avg]["cnt"].get<int64_t>();
    return n;
  }
};

TEST(ObservabilityIntegration, InterceptorsAndStatisticsSeeRealTraffic) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  const std::string topic = UniqueTopic("observe");
  CreateTopic(bootstrap, topic, "--partitions 2 --replication-factor 1");
  void *pin = dlopen(kPlugin.c_str(), RTLD_NOW); /* keeps the counters past the handles */
  ASSERT_NE(pin, nullptr) << dlerror();
  const int n = 50;
  char errstr[512];

  // Producer.
  Docs pdocs;
  ravlin_conf_t *pconf = MakeConf({{"bootstrap.servers", bootstrap.c_str()},
                                   {"plugin.library.paths", kPlugin.c_str()},
                                   {"test_plugin.tag", "it-p"},
                                   {"statistics.interval.ms", "200"},
                                   {"linger.ms", "5"}});
  ravlin_conf_set_stats_cb(pconf, Docs::Cb);
  ravlin_conf_set_opaque(pconf, &pdocs);
  ravlin_t *p = ravlin_new(RAVLIN_PRODUCER, pconf, errstr, sizeof errstr);
  ASSERT_NE(p, nullptr) << errstr;
  std::map<int, int> per_partition;
  size_t bytes = 0;
  for (int i = 0; i < n; i++) {
    std::string v = "observed-" + std::to_string(i);
    // "observed-" is 9 bytes, so ten values have 10 bytes and forty have 11: 540 in all.
    bytes += v.size();
    per_partition[i % 2]++;
    // v dies at the end of each pass while the record may still be waiting to be sent, hence the
    // copy flag.
    ASSERT_EQ(ravlin_producev(p, RAVLIN_VTYPE_TOPIC, topic.c_str(), RAVLIN_VTYPE_PARTITION, i % 2,
                              RAVLIN_VTYPE_MSGFLAGS, RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_VALUE, v.data(), v.size(),
                              RAVLIN_VTYPE_END),
              RAVLIN_RESP_ERR_NO_ERROR);
  }
  ASSERT_EQ(ravlin_flush(p, 30000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(PluginCount("it-p", "send"), n);
  EXPECT_EQ(PluginCount("it-p", "ack"), n);
  EXPECT_EQ(PluginCount("it-p", "ack_err"), 0);
  EXPECT_GT(PluginCount("it-p", "req_sent"), 0);
  EXPECT_GT(PluginCount("it-p", "resp"), 0);
  EXPECT_GT(PluginCount("it-p", "broker_state"), 0);
  json pdoc;
  // The predicate leaves the accepted document in pdoc, so all the sums below are taken from one
  // snapshot and not from documents of different moments.
  EXPECT_TRUE(WaitUntil(
      [&] {
        ravlin_poll(p, 20);
        pdoc = pdocs.Last();
        // A document made while the last delivery reports were still queued counts their records in
        // msg_cnt: wait for one made after they were served.
        return pdoc.is_object() && pdoc["txmsgs"] >= n && pdoc["msg_cnt"] == 0;
      },
      10000))
      << pdoc.dump();
  // Every transmission counts: a batch that a partition of the just-created topic refused with a retriable
  // error (its leader not yet in place on a loaded machine) went again and counts twice, in the partition's
  // figures as in the client's.
  int64_t sent = 0, sent_bytes = 0, resent = 0;
  for (auto &[id, part] : pdoc["topics"][topic]["partitions"].items()) {
    // Kafka numbers partitions from 0, so this entry is no partition of the topic and stays out of
    // the sums.
    if (id == "-1") continue;
    sent += part["txmsgs"].get<int64_t>();
    sent_bytes += part["txbytes"].get<int64_t>();
    // Transmissions beyond the first: 25 records of which a batch of 10 went twice give 35 - 25 =
    // 10.
    resent += part["txmsgs"].get<int64_t>() - part["msgs"].get<int64_t>();
  }
  EXPECT_EQ(pdoc["txmsgs"], sent);
  EXPECT_EQ(pdoc["txmsg_bytes"], sent_bytes);
  if (resent == 0) {
    EXPECT_EQ(pdoc["txmsgs"], n);
    EXPECT_EQ(pdoc["txmsg_bytes"], bytes);
  }
  int64_t produce_reqs = 0;
  for (auto &[name, b] : pdoc["brokers"].items()) produce_reqs += b["req"]["Produce"].get<int64_t>();
  EXPECT_GT(produce_reqs, 0);
  // Summed over all documents because the window of the last one may have seen no traffic.
  EXPECT_GT(pdocs.AvgCnt("rtt"), 0);
  EXPECT_GT(pdocs.AvgCnt("int_latency"), 0);
  ravlin_destroy(p);
  // The client is gone by now; the count can still be read because pin keeps the library loaded.
  EXPECT_EQ(PluginCount("it-p", "destroy"), 1);

  // Consumer of a group: reads everything, commits three records short of
  // the end of each partition.
  const std::string group = UniqueTopic("observe-group");
  Docs cdocs;
  // Auto commit is off so that only the explicit commit below moves the group's offsets. The group
  // is new and the records are older than it, so it has to start from the earliest offset.
  ravlin_conf_t *cconf = MakeConf({{"bootstrap.servers", bootstrap.c_str()},
                                   {"plugin.library.paths", kPlugin.c_str()},
                                   {"test_plugin.tag", "it-c"},
                                   {"statistics.interval.ms", "200"},
                                   {"group.id", group.c_str()},
                                   {"enable.auto.commit", "false"},
                                   {"auto.offset.reset", "earliest"}});
  ravlin_conf_set_stats_cb(cconf, Docs::Cb);
  ravlin_conf_set_opaque(cconf, &cdocs);
  ravlin_t *c = ravlin_new(RAVLIN_CONSUMER, cconf, errstr, sizeof errstr);
  ASSERT_NE(c, nullptr) << errstr;
  ravlin_topic_partition_list_t *topics = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(topics, topic.c_str(), RAVLIN_PARTITION_UA);
  ASSERT_EQ(ravlin_subscribe(c, topics), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(topics);
  int got = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        ravlin_message_t *m = ravlin_consumer_poll(c, 100);
        if (m) {
          if (!m->err) got++;
          ravlin_message_destroy(m);
        }
        return got >= n;
      },
      60000));
  ASSERT_EQ(got, n);
  EXPECT_EQ(PluginCount("it-c", "consume"), n);
  ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(2);
  // A committed offset names the next record to read. Each partition got 25 records, so 22 is
  // committed and records 22, 23 and 24 remain: a lag of 3.
  for (int part = 0; part < 2; part++)
    ravlin_topic_partition_list_add(offsets, topic.c_str(), part)->offset = per_partition[part] - 3;
  ASSERT_EQ(ravlin_commit(c, offsets, 0), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(offsets);
  // One commit call counts 2 here, one for each partition in the list.
  EXPECT_EQ(PluginCount("it-c", "commit"), 2);

  json cdoc;
  // Committed and end offsets can reach the statistics at different times, so the wait goes on
  // until a single document shows 22 and 25 for both partitions.
  EXPECT_TRUE(WaitUntil(
      [&] {
        ravlin_message_t *m = ravlin_consumer_poll(c, 10);
        if (m) ravlin_message_destroy(m);
        ravlin_poll(c, 10);
        cdoc = cdocs.Last();
        if (!cdoc.is_object()) return false;
        const json &parts = cdoc["topics"][topic]["partitions"];
        return parts.is_object() && parts["0"]["committed_offset"] == per_partition[0] - 3 &&
               parts["1"]["committed_offset"] == per_partition[1] - 3 && parts["0"]["hi_offset"] == per_partition[0] &&
               parts["1"]["hi_offset"] == per_partition[1];
      },
      15000))
      << cdoc.dump();
  EXPECT_EQ(cdoc["rxmsgs"], n);
  EXPECT_EQ(cdoc["cgrp"]["state"], "up");
  EXPECT_EQ(cdoc["cgrp"]["assignment_size"], 2);

  // Kafka's view of the group's lag.
  int st = 0;
  std::string out =
      Java("org.apache.kafka.tools.consumer.group.ConsumerGroupCommand --bootstrap-server " + bootstrap +
               " --describe --group " + group,
           &st);
  ASSERT_EQ(st, 0) << out;
  std::map<int, int64_t> kafka_lag;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream l(line);
    std::string g, t;
    int part;
    std::string cur, end, lag;
    // The header and other text fail to parse because their third word is no integer. The offsets
    // are read as strings since only the lag is used.
    if (!(l >> g >> t >> part >> cur >> end >> lag) || t != topic) continue;
    kafka_lag[part] = std::stoll(lag);
  }
  ASSERT_EQ(kafka_lag.size(), 2u) << out;
  for (int part = 0; part < 2; part++) {
    const json &pj = cdoc["topics"][topic]["partitions"][std::to_string(part)];
    EXPECT_EQ(pj["consumer_lag"].get<int64_t>(), kafka_lag[part]) << "partition " << part << "\n" << out;
    EXPECT_EQ(kafka_lag[part], 3);
  }
  ravlin_consumer_close(c);
  ravlin_destroy(c);
  EXPECT_EQ(PluginCount("it-c", "destroy"), 1);
  // Comes after the last PluginCount, which needs the library to be loaded.
  dlclose(pin);
}

}  // namespace
