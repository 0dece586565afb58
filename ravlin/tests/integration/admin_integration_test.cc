// The admin interface against a real Apache Kafka 4.3.1 broker: each call's
// effect read back with Kafka's own tools.
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/kafka_instance.h"
#include "integration/admin_client.h"
#include "integration/kafka_tools.h"
#include "ravlin.h"
#include "ravlin_test_util.h"

using ravlin_test::Java;
using ravlin_test::JavaUntil;
using ravlin_test::MakeConf;
using ravlin_test::UniqueTopic;

namespace {

using Admin = ravlin_test::AdminClient;

/* "name:code" of every topic result, in the result's order. */
std::vector<std::string> TopicOutcomes(const ravlin_topic_result_t **r, size_t cnt) {
  // The result keeps the order and number of the topics, so comparing it with a literal vector
  // checks count, order and codes at once. A refused topic reads, for example,
  // "name:TOPIC_ALREADY_EXISTS".
  std::vector<std::string> out;
  for (size_t i = 0; i < cnt; i++)
    out.push_back(std::string(ravlin_topic_result_name(r[i])) + ":" + ravlin_err2name(ravlin_topic_result_error(r[i])));
  return out;
}

/* TopicCommand's description of the topic once it shows `want` (up to 10 s: a node applies what the controller
 * committed a moment later, so a change just made may not show yet), else its last one; "" when it never
 * described the topic. */
std::string Describe(const std::string &bootstrap, const std::string &topic, const std::string &want = "") {
  int st;
  // With the default empty `want`, find() gives 0 for every string, so the first run that exits
  // with 0 and prints something is accepted.
  std::string out = JavaUntil(
      "org.apache.kafka.tools.TopicCommand --bootstrap-server " + bootstrap + " --describe --topic " + topic,
      [&](const std::string &o, int s) { return s == 0 && !o.empty() && o.find(want) != std::string::npos; }, &st);
  // `st` belongs to the last run. The output may still lack `want` when the time is up, which is
  // why callers search the returned text again instead of relying on the wait.
  return st == 0 ? out : "";
}

// Runs the list command once, without waiting, and looks for the topic as a whole line. A caller
// that expects a change to show up later has to repeat the call itself, as the deletion check
// does.
bool Listed(const std::string &bootstrap, const std::string &topic) {
  int st;
  std::string out = Java("org.apache.kafka.tools.TopicCommand --bootstrap-server " + bootstrap + " --list", &st);
  // A failed command would otherwise look the same as an absent topic, since its output would not
  // hold the name either.
  EXPECT_EQ(st, 0) << out;
  // The newline put in front lets the first line match too, and the one after the name stops a
  // prefix from matching: "admin-1" is not found in a list that holds only "admin-10".
  return ("\n" + out).find("\n" + topic + "\n") != std::string::npos;
}

}  // namespace

/* CreateTopics makes what it was asked for (partitions, replication,
 * configuration; the broker's defaults for -1); validate_only creates
 * nothing; a second creation reports TOPIC_ALREADY_EXISTS for that topic
 * only; CreatePartitions extends a topic; DeleteTopics removes both. */
TEST(AdminTopicsBroker, CreateExtendDelete) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  Admin a(bootstrap);
  // One prefix serves all three, so the test relies on UniqueTopic giving a different name on each
  // call.
  const std::string t1 = UniqueTopic("admin"), t2 = UniqueTopic("admin"), t3 = UniqueTopic("admin");
  char errstr[512];

  // t1 states its partitions and replication; t2 passes -1 for both, leaving them to the broker.
  // These objects stay alive past the first request because nts[0] is sent again further down.
  ravlin_NewTopic_t *nts[2] = {ravlin_NewTopic_new(t1.c_str(), 3, 1, errstr, sizeof errstr),
                               ravlin_NewTopic_new(t2.c_str(), -1, -1, errstr, sizeof errstr)};
  ASSERT_EQ(ravlin_NewTopic_set_config(nts[0], "retention.ms", "12345678"), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_EQ(ravlin_NewTopic_set_config(nts[0], "cleanup.policy", "compact"), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_CreateTopics(a.rk, nts, 2, nullptr, a.q);
  ravlin_event_t *ev = a.Result();
  ASSERT_NE(ev, nullptr);
  // The event's error speaks for the request as a whole. What happened to each topic is in the
  // result array, so a request can succeed while single topics are refused.
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  size_t cnt;
  // The array is read before its event is destroyed. `r` and `cnt` are filled anew from each later
  // event.
  const ravlin_topic_result_t **r = ravlin_CreateTopics_result_topics(ravlin_event_CreateTopics_result(ev), &cnt);
  EXPECT_EQ(TopicOutcomes(r, cnt), (std::vector<std::string>{t1 + ":NO_ERROR", t2 + ":NO_ERROR"}));
  ravlin_event_destroy(ev);

  // Waiting for the partition count is enough: the other properties were part of the same creation
  // and are looked up in the same output.
  std::string d1 = Describe(bootstrap, t1, "PartitionCount: 3");
  EXPECT_NE(d1.find("PartitionCount: 3"), std::string::npos) << d1;
  EXPECT_NE(d1.find("ReplicationFactor: 1"), std::string::npos) << d1;
  EXPECT_NE(d1.find("retention.ms=12345678"), std::string::npos) << d1;
  EXPECT_NE(d1.find("cleanup.policy=compact"), std::string::npos) << d1;
  // The count for t2 depends on the broker's defaults, so only the label is checked and not a
  // number.
  std::string d2 = Describe(bootstrap, t2);
  EXPECT_NE(d2.find("PartitionCount: "), std::string::npos) << d2;

  /* validate_only: checked, not created. */
  ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(a.rk, RAVLIN_ADMIN_OP_CREATETOPICS);
  // The options object is made for one operation, CreateTopics here, and is passed only with this
  // request; the creations before and after pass null.
  ASSERT_EQ(ravlin_AdminOptions_set_validate_only(o, 1, errstr, sizeof errstr), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_NewTopic_t *nt3 = ravlin_NewTopic_new(t3.c_str(), 2, 1, errstr, sizeof errstr);
  ravlin_CreateTopics(a.rk, &nt3, 1, o, a.q);
  ravlin_AdminOptions_destroy(o);
  ev = a.Result();
  ASSERT_NE(ev, nullptr);
  r = ravlin_CreateTopics_result_topics(ev, &cnt);
  // A validated topic reports the same NO_ERROR as a created one, so only the listing below can
  // tell the two apart.
  EXPECT_EQ(TopicOutcomes(r, cnt), (std::vector<std::string>{t3 + ":NO_ERROR"}));
  ravlin_event_destroy(ev);
  EXPECT_FALSE(Listed(bootstrap, t3));

  /* t1 again, with t3 for real: one refusal, one creation. */
  ravlin_NewTopic_t *again[2] = {nts[0], nt3};
  // t3 getting NO_ERROR here is a second proof that the validation made nothing: had it existed,
  // it would be refused just like t1.
  ravlin_CreateTopics(a.rk, again, 2, nullptr, a.q);
  ev = a.Result();
  ASSERT_NE(ev, nullptr);
  r = ravlin_CreateTopics_result_topics(ev, &cnt);
  // Asserted first because r[0] is read on its own below.
  ASSERT_EQ(cnt, 2u);
  EXPECT_EQ(TopicOutcomes(r, cnt), (std::vector<std::string>{t1 + ":TOPIC_ALREADY_EXISTS", t3 + ":NO_ERROR"}));
  EXPECT_NE(ravlin_topic_result_error_string(r[0]), nullptr);
  ravlin_event_destroy(ev);
  // `again` only borrowed its pointers: nts[0] is freed here through `nts`, and nt3 on its own.
  // Destroying `again` as well would free both twice.
  ravlin_NewTopic_destroy_array(nts, 2);
  ravlin_NewTopic_destroy(nt3);

  /* CreatePartitions: t1 to 5; t3 to 1 is refused by the broker (it has 2). */
  ravlin_NewPartitions_t *nps[2] = {ravlin_NewPartitions_new(t1.c_str(), 5, errstr, sizeof errstr),
                                    ravlin_NewPartitions_new(t3.c_str(), 1, errstr, sizeof errstr)};
  ravlin_CreatePartitions(a.rk, nps, 2, nullptr, a.q);
  // Freed before the result is fetched, so the request must not need these objects once the call
  // has returned.
  ravlin_NewPartitions_destroy_array(nps, 2);
  ev = a.Result();
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  r = ravlin_CreatePartitions_result_topics(ev, &cnt);
  EXPECT_EQ(TopicOutcomes(r, cnt), (std::vector<std::string>{t1 + ":NO_ERROR", t3 + ":INVALID_PARTITIONS"}));
  ravlin_event_destroy(ev);
  // The wait names the new count because a description that still shows 3 partitions would
  // otherwise be accepted at once.
  d1 = Describe(bootstrap, t1, "PartitionCount: 5");
  EXPECT_NE(d1.find("PartitionCount: 5"), std::string::npos) << d1;
  EXPECT_NE(Describe(bootstrap, t3).find("PartitionCount: 2"), std::string::npos);

  /* DeleteTopics: all three, and one that never existed. */
  const std::string none = UniqueTopic("admin-none");
  // The unknown topic stands third, before t3, so the expected outcomes show both that results
  // follow request order and that one failure does not stop the topics after it.
  ravlin_DeleteTopic_t *dts[4] = {ravlin_DeleteTopic_new(t1.c_str()), ravlin_DeleteTopic_new(t2.c_str()),
                                  ravlin_DeleteTopic_new(none.c_str()), ravlin_DeleteTopic_new(t3.c_str())};
  ravlin_DeleteTopics(a.rk, dts, 4, nullptr, a.q);
  ravlin_DeleteTopic_destroy_array(dts, 4);
  ev = a.Result();
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  r = ravlin_DeleteTopics_result_topics(ev, &cnt);
  EXPECT_EQ(TopicOutcomes(r, cnt), (std::vector<std::string>{t1 + ":NO_ERROR", t2 + ":NO_ERROR",
                                                             none + ":UNKNOWN_TOPIC_OR_PART", t3 + ":NO_ERROR"}));
  ravlin_event_destroy(ev);
  for (const auto &t : {t1, t2, t3}) {
    bool gone = false;
    // Deletion may take a moment to show, so the list is read up to 20 times with a second between
    // tries. The loop ends at the first list without the topic, and the sleep is skipped then.
    for (int i = 0; i < 20 && !gone; i++) {
      gone = !Listed(bootstrap, t);
      if (!gone) sleep(1);
    }
    EXPECT_TRUE(gone) << t;
  }
}

/* The "broker" option sends the request to that broker instead of the
 * controller; an unknown broker id leaves the request waiting until its
 * deadline. */
TEST(AdminTopicsBroker, ExplicitBroker) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  Admin a(bootstrap);
  char errstr[512];
  ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(a.rk, RAVLIN_ADMIN_OP_DELETETOPICS);
  // The test relies on no broker having this id, so there is nothing for the request to be sent
  // to.
  ASSERT_EQ(ravlin_AdminOptions_set_broker(o, 4711, errstr, sizeof errstr), RAVLIN_RESP_ERR_NO_ERROR);
  // Keeps the wait for the unknown broker to two seconds; the event must then arrive with the
  // timeout as its error.
  ASSERT_EQ(ravlin_AdminOptions_set_request_timeout(o, 2000, errstr, sizeof errstr), RAVLIN_RESP_ERR_NO_ERROR);
  const std::string none = UniqueTopic("admin-none");
  ravlin_DeleteTopic_t *dt = ravlin_DeleteTopic_new(none.c_str());
  ravlin_DeleteTopics(a.rk, &dt, 1, o, a.q);
  ravlin_event_t *ev = a.Result();
  ASSERT_NE(ev, nullptr);
  // No broker answered, so the failure is on the event itself and not on a topic. The text names
  // the stage that ran out of time.
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR__TIMED_OUT);
  EXPECT_STREQ(ravlin_event_error_string(ev), "Failed while waiting for broker: Local: Timed out");
  ravlin_event_destroy(ev);

  /* A set broker cannot be unset (-1 is refused); options without one go to the controller. */
  EXPECT_EQ(ravlin_AdminOptions_set_broker(o, -1, errstr, sizeof errstr), RAVLIN_RESP_ERR__INVALID_ARG);
  ravlin_AdminOptions_destroy(o);
  o = ravlin_AdminOptions_new(a.rk, RAVLIN_ADMIN_OP_DELETETOPICS);
  ASSERT_EQ(ravlin_AdminOptions_set_request_timeout(o, 30000, errstr, sizeof errstr), RAVLIN_RESP_ERR_NO_ERROR);
  // `dt` serves a second time: the timed-out request did not use it up, and it is freed only after
  // this one.
  ravlin_DeleteTopics(a.rk, &dt, 1, o, a.q);
  ev = a.Result();
  ASSERT_NE(ev, nullptr);
  // The request succeeds although its only topic does not exist. The per-topic code below can only
  // come from a broker that answered, which shows that the request got through this time.
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  size_t cnt;
  const ravlin_topic_result_t **r = ravlin_DeleteTopics_result_topics(ev, &cnt);
  EXPECT_EQ(TopicOutcomes(r, cnt), (std::vector<std::string>{none + ":UNKNOWN_TOPIC_OR_PART"}));
  ravlin_event_destroy(ev);
  ravlin_DeleteTopic_destroy(dt);
  ravlin_AdminOptions_destroy(o);
}

namespace {

/* The configs command's output; with `shows`, the first that shows or lacks (`present` false) it, up to 10 s: a
 * node applies what the controller committed a moment later, so a change just made may not show yet. */
std::string ConfigCommand(const std::string &bootstrap, const std::string &args, const std::string &shows = "",
                          bool present = true) {
  int st;
  std::string out = JavaUntil(
      "kafka.admin.ConfigCommand --bootstrap-server " + bootstrap + " " + args,
      [&](const std::string &o, int s) {
        // Without `shows` the first run is accepted whatever its status, and the check below
        // reports a failure. With it, the run must exit with 0 and the search must agree with
        // `present`: for `present` false, output that still holds the text gives true == false, so
        // the command runs again.
        return shows.empty() || (s == 0 && (o.find(shows) != std::string::npos) == present);
      },
      &st);
  // The last output is returned even if the wait ran out, so callers check the text themselves.
  EXPECT_EQ(st, 0) << out;
  return out;
}

// Sends one request, chosen by `which` (0 replaces, 1 alters incrementally, 2 describes), and
// waits for its event. It takes over the resources, so a caller must not use them afterwards and
// builds new ones for each call. The options remain the caller's, as does the returned event,
// which may be null and has to be destroyed.
ravlin_event_t *RunConfigs(Admin &a, int which, std::vector<ravlin_ConfigResource_t *> configs,
                           const ravlin_AdminOptions_t *o = nullptr) {
  if (which == 0) ravlin_AlterConfigs(a.rk, configs.data(), configs.size(), o, a.q);
  if (which == 1) ravlin_IncrementalAlterConfigs(a.rk, configs.data(), configs.size(), o, a.q);
  if (which == 2) ravlin_DescribeConfigs(a.rk, configs.data(), configs.size(), o, a.q);
  // The vector is a copy but its pointers are the caller's, so this frees the very objects that
  // were passed in. It happens before the result is fetched.
  ravlin_ConfigResource_destroy_array(configs.data(), configs.size());
  return a.Result();
}

}  // namespace

/* AlterConfigs replaces a topic's dynamic configuration, validate_only
 * changes nothing, IncrementalAlterConfigs sets and deletes single entries;
 * DescribeConfigs reports what the configs command shows. */
TEST(AdminConfigsBroker, TopicConfiguration) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  Admin a(bootstrap);
  const std::string topic = UniqueTopic("admin-cfg");
  ravlin_test::CreateTopic(bootstrap, topic, "--partitions 1 --replication-factor 1");
  // The same arguments serve each ConfigCommand call in this test.
  const std::string describe = "--describe --entity-type topics --entity-name " + topic;

  ravlin_ConfigResource_t *c = ravlin_ConfigResource_new(RAVLIN_RESOURCE_TOPIC, topic.c_str());
  ravlin_ConfigResource_set_config(c, "retention.ms", "3600000");
  ravlin_ConfigResource_set_config(c, "max.message.bytes", "65536");
  ravlin_event_t *ev = RunConfigs(a, 0, {c});
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  size_t cnt;
  const ravlin_ConfigResource_t **r = ravlin_AlterConfigs_result_resources(ev, &cnt);
  ASSERT_EQ(cnt, 1u);
  EXPECT_EQ(ravlin_ConfigResource_error(r[0]), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_ConfigResource_error_string(r[0]);
  ravlin_event_destroy(ev);
  // Both entries travelled in one request, so the output that shows one is expected to show the
  // other.
  std::string out = ConfigCommand(bootstrap, describe, "max.message.bytes=65536");
  EXPECT_NE(out.find("retention.ms=3600000"), std::string::npos) << out;
  EXPECT_NE(out.find("max.message.bytes=65536"), std::string::npos) << out;

  /* validate_only: accepted, nothing changes. */
  char errstr[512];
  ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(a.rk, RAVLIN_ADMIN_OP_INCREMENTALALTERCONFIGS);
  ASSERT_EQ(ravlin_AdminOptions_set_validate_only(o, 1, errstr, sizeof errstr), RAVLIN_RESP_ERR_NO_ERROR);
  c = ravlin_ConfigResource_new(RAVLIN_RESOURCE_TOPIC, topic.c_str());
  // A null return means that the entry was accepted; otherwise the call gives an error object.
  ASSERT_EQ(ravlin_ConfigResource_add_incremental_config(c, "retention.ms", RAVLIN_ALTER_CONFIG_OP_TYPE_SET, "7200000"),
            nullptr);
  ev = RunConfigs(a, 1, {c}, o);
  // RunConfigs frees the resources but not the options.
  ravlin_AdminOptions_destroy(o);
  ASSERT_NE(ev, nullptr);
  r = ravlin_IncrementalAlterConfigs_result_resources(ev, &cnt);
  ASSERT_EQ(cnt, 1u);
  EXPECT_EQ(ravlin_ConfigResource_error(r[0]), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_event_destroy(ev);
  // The value is still one hour (3600000 ms) and not the two hours just validated. The next
  // request sends the same 7200000 without validate_only, and there it must take effect.
  EXPECT_NE(ConfigCommand(bootstrap, describe).find("retention.ms=3600000"), std::string::npos);

  /* Incremental: SET one entry, DELETE another, an invalid value refused for the resource. */
  c = ravlin_ConfigResource_new(RAVLIN_RESOURCE_TOPIC, topic.c_str());
  ravlin_ConfigResource_add_incremental_config(c, "retention.ms", RAVLIN_ALTER_CONFIG_OP_TYPE_SET, "7200000");
  // A DELETE carries no value, hence the null. It removes the topic's own setting, so the entry
  // should vanish from the command's output.
  ravlin_ConfigResource_add_incremental_config(c, "max.message.bytes", RAVLIN_ALTER_CONFIG_OP_TYPE_DELETE, nullptr);
  ev = RunConfigs(a, 1, {c});
  ASSERT_NE(ev, nullptr);
  r = ravlin_IncrementalAlterConfigs_result_resources(ev, &cnt);
  ASSERT_EQ(cnt, 1u);
  EXPECT_EQ(ravlin_ConfigResource_error(r[0]), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_ConfigResource_error_string(r[0]);
  ravlin_event_destroy(ev);
  out = ConfigCommand(bootstrap, describe, "retention.ms=7200000");
  EXPECT_NE(out.find("retention.ms=7200000"), std::string::npos) << out;
  // Searched with the "=" but without a number, so that any leftover value would be found.
  EXPECT_EQ(out.find("max.message.bytes="), std::string::npos) << out;

  c = ravlin_ConfigResource_new(RAVLIN_RESOURCE_TOPIC, topic.c_str());
  // The name is valid and only the value is not. The broker refuses the resource, and retention.ms
  // keeps its 7200000, which the describe request below reads back.
  ravlin_ConfigResource_add_incremental_config(c, "retention.ms", RAVLIN_ALTER_CONFIG_OP_TYPE_SET, "not-a-number");
  ev = RunConfigs(a, 1, {c});
  ASSERT_NE(ev, nullptr);
  r = ravlin_IncrementalAlterConfigs_result_resources(ev, &cnt);
  ASSERT_EQ(cnt, 1u);
  EXPECT_EQ(ravlin_ConfigResource_error(r[0]), RAVLIN_RESP_ERR_INVALID_CONFIG);
  EXPECT_NE(ravlin_ConfigResource_error_string(r[0]), nullptr);
  ravlin_event_destroy(ev);

  /* DescribeConfigs of the named entry and of everything. */
  c = ravlin_ConfigResource_new(RAVLIN_RESOURCE_TOPIC, topic.c_str());
  // For DescribeConfigs an entry only selects by name. Its value plays no part: the answer holds
  // 7200000 and not this text.
  ravlin_ConfigResource_set_config(c, "retention.ms", "ignored");
  ev = RunConfigs(a, 2, {c});
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  r = ravlin_DescribeConfigs_result_resources(ev, &cnt);
  ASSERT_EQ(cnt, 1u);
  size_t ecnt;
  const ravlin_ConfigEntry_t **e = ravlin_ConfigResource_configs(r[0], &ecnt);
  // Naming one entry must limit the answer to that entry; the request further down names none and
  // gets them all.
  ASSERT_EQ(ecnt, 1u);
  EXPECT_STREQ(ravlin_ConfigEntry_name(e[0]), "retention.ms");
  EXPECT_STREQ(ravlin_ConfigEntry_value(e[0]), "7200000");
  // The value was set on the topic itself, so the source is the topic's dynamic configuration and
  // the entry does not count as a default.
  EXPECT_EQ(ravlin_ConfigEntry_source(e[0]), RAVLIN_CONFIG_SOURCE_DYNAMIC_TOPIC_CONFIG);
  EXPECT_EQ(ravlin_ConfigEntry_is_default(e[0]), 0);
  ravlin_event_destroy(ev);

  // Built in place because RunConfigs frees it. With no entries added, the whole configuration is
  // asked for.
  ev = RunConfigs(a, 2, {ravlin_ConfigResource_new(RAVLIN_RESOURCE_TOPIC, topic.c_str())});
  ASSERT_NE(ev, nullptr);
  r = ravlin_DescribeConfigs_result_resources(ev, &cnt);
  ASSERT_EQ(cnt, 1u);
  e = ravlin_ConfigResource_configs(r[0], &ecnt);
  // Without this flag, a result that lacks cleanup.policy would pass, as the checks inside the
  // loop would never run.
  bool found_cleanup = false;
  for (size_t i = 0; i < ecnt; i++)
    if (std::string(ravlin_ConfigEntry_name(e[i])) == "cleanup.policy") {
      found_cleanup = true;
      // This test never sets cleanup.policy, so the value has to come from the default and be
      // reported with that source.
      EXPECT_STREQ(ravlin_ConfigEntry_value(e[i]), "delete");
      EXPECT_EQ(ravlin_ConfigEntry_source(e[i]), RAVLIN_CONFIG_SOURCE_DEFAULT_CONFIG);
    }
  EXPECT_TRUE(found_cleanup);
  // A loose lower bound: the exact number of entries is up to the broker.
  EXPECT_GT(ecnt, 10u);
  ravlin_event_destroy(ev);
}

/* A BROKER resource sends the request to that broker: broker 2 of the
 * three-node cluster gets a dynamic setting, which the configs command then
 * shows for broker 2 only, and which is removed again. */
TEST(AdminConfigsBroker, BrokerTwoOfThree) {
  const char *cluster = std::getenv("OSTREL_KAFKA_CLUSTER_BOOTSTRAP");
  // An unset and an empty variable are treated alike. FAIL and GTEST_SKIP both return from the
  // test, so `cluster` is usable below.
  if (!cluster || !*cluster) {
    if (ravlin_test::KafkaRequired()) FAIL() << "no cluster: OSTREL_KAFKA_CLUSTER_BOOTSTRAP unset";
    GTEST_SKIP() << "no three-node cluster";
  }
  Admin a(cluster);
  // The resource name of a broker is its id written as text.
  ravlin_ConfigResource_t *c = ravlin_ConfigResource_new(RAVLIN_RESOURCE_BROKER, "2");
  ASSERT_EQ(ravlin_ConfigResource_add_incremental_config(c, "message.max.bytes", RAVLIN_ALTER_CONFIG_OP_TYPE_SET,
                                                         "1048601"),
            nullptr);
  ravlin_event_t *ev = RunConfigs(a, 1, {c});
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  size_t cnt;
  const ravlin_ConfigResource_t **r = ravlin_IncrementalAlterConfigs_result_resources(ev, &cnt);
  ASSERT_EQ(cnt, 1u);
  EXPECT_EQ(ravlin_ConfigResource_error(r[0]), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_ConfigResource_error_string(r[0]);
  ravlin_event_destroy(ev);
  // Broker 2 is read first, and waited for. Were broker 1 read before the change had been applied,
  // the absence there would prove nothing.
  std::string out2 =
      ConfigCommand(cluster, "--describe --entity-type brokers --entity-name 2", "message.max.bytes=1048601");
  std::string out1 = ConfigCommand(cluster, "--describe --entity-type brokers --entity-name 1");
  EXPECT_NE(out2.find("message.max.bytes=1048601"), std::string::npos) << out2;
  EXPECT_EQ(out1.find("message.max.bytes=1048601"), std::string::npos) << out1;

  c = ravlin_ConfigResource_new(RAVLIN_RESOURCE_BROKER, "2");
  // Only the name counts here too; the value reported back must be the one set above and not "x".
  ravlin_ConfigResource_set_config(c, "message.max.bytes", "x");
  ev = RunConfigs(a, 2, {c});
  ASSERT_NE(ev, nullptr);
  r = ravlin_DescribeConfigs_result_resources(ev, &cnt);
  ASSERT_EQ(cnt, 1u);
  size_t ecnt;
  const ravlin_ConfigEntry_t **e = ravlin_ConfigResource_configs(r[0], &ecnt);
  ASSERT_EQ(ecnt, 1u);
  EXPECT_STREQ(ravlin_ConfigEntry_value(e[0]), "1048601");
  EXPECT_EQ(ravlin_ConfigEntry_source(e[0]), RAVLIN_CONFIG_SOURCE_DYNAMIC_BROKER_CONFIG);
  size_t scnt;
  // Only the count is wanted, so the returned array is dropped.
  ravlin_ConfigEntry_synonyms(e[0], &scnt);
  EXPECT_GE(scnt, 1u);
  ravlin_event_destroy(ev);

  c = ravlin_ConfigResource_new(RAVLIN_RESOURCE_BROKER, "2");
  // Takes the setting off again, so that the cluster does not keep it for whatever runs next.
  ravlin_ConfigResource_add_incremental_config(c, "message.max.bytes", RAVLIN_ALTER_CONFIG_OP_TYPE_DELETE, nullptr);
  ev = RunConfigs(a, 1, {c});
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_event_destroy(ev);
  // With `present` false the wait is for the text to disappear. If it never does, the last output
  // still holds it and the check below fails.
  out2 = ConfigCommand(cluster, "--describe --entity-type brokers --entity-name 2", "message.max.bytes=1048601", false);
  EXPECT_EQ(out2.find("message.max.bytes=1048601"), std::string::npos) << out2;
}

/* DescribeTopics matches TopicCommand on the three-node cluster (leader,
 * replicas and in-sync replicas per partition, in request order, a missing
 * topic with its error); DescribeCluster gives the three nodes, a controller
 * and the cluster id the nodes were formatted with. */
TEST(AdminDescribeBroker, TopicsAndCluster) {
  const char *cluster = std::getenv("OSTREL_KAFKA_CLUSTER_BOOTSTRAP");
  const char *state = std::getenv("OSTREL_KAFKA_CLUSTER_STATE");
  // The state directory is needed as well, because the cluster id is compared with a file in it.
  if (!cluster || !*cluster || !state) {
    if (ravlin_test::KafkaRequired()) FAIL() << "no cluster: OSTREL_KAFKA_CLUSTER_BOOTSTRAP unset";
    GTEST_SKIP() << "no three-node cluster";
  }
  Admin a(cluster);
  const std::string t1 = UniqueTopic("admin-desc"), t2 = UniqueTopic("admin-desc");
  ravlin_test::CreateTopic(cluster, t1, "--partitions 3 --replication-factor 3");
  ravlin_test::CreateTopic(cluster, t2, "--partitions 1 --replication-factor 2");
  const std::string missing = UniqueTopic("admin-desc-none");
  // Neither the order of creation nor sorted by outcome: d[0] must be t2, d[1] the missing topic
  // and d[2] t1, so the name checks below really test request order.
  const char *names[] = {t2.c_str(), missing.c_str(), t1.c_str()};
  /* The controller knows a topic once it is made; the other nodes learn of it from the metadata log a moment
   * later, and the node asked may be one of them: described again until both topics are known. */
  ravlin_event_t *ev = nullptr;
  const ravlin_TopicDescription_t **d = nullptr;
  size_t cnt = 0;
  // At most 100 tries with 100 ms between them, so about 10 s of sleep in all plus the requests.
  // If the topics never appear, the last event is kept and the checks below fail on it.
  for (int attempt = 0; attempt < 100; attempt++) {
    // The old event is destroyed at the start of the next try and not at the end of its own,
    // because `d` refers to the newest event, which has to outlive the loop.
    if (ev) ravlin_event_destroy(ev);
    ravlin_TopicCollection_t *tc = ravlin_TopicCollection_of_topic_names(names, 3);
    ravlin_DescribeTopics(a.rk, tc, nullptr, a.q);
    ravlin_TopicCollection_destroy(tc);
    ev = a.Result();
    ASSERT_NE(ev, nullptr);
    ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
    d = ravlin_DescribeTopics_result_topics(ev, &cnt);
    ASSERT_EQ(cnt, 3u);
    // A null error means that the topic is known. d[1] is left out, since the missing topic is
    // meant to carry an error.
    if (ravlin_TopicDescription_error(d[0]) == nullptr && ravlin_TopicDescription_error(d[2]) == nullptr) break;
    usleep(100 * 1000);
  }
  EXPECT_STREQ(ravlin_TopicDescription_name(d[0]), t2.c_str());
  EXPECT_STREQ(ravlin_TopicDescription_name(d[1]), missing.c_str());
  EXPECT_STREQ(ravlin_TopicDescription_name(d[2]), t1.c_str());
  ASSERT_NE(ravlin_TopicDescription_error(d[1]), nullptr);
  EXPECT_EQ(ravlin_error_code(ravlin_TopicDescription_error(d[1])), RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
  EXPECT_EQ(ravlin_TopicDescription_error(d[2]), nullptr);
  size_t ops;
  // The request had no options and so did not ask for authorized operations; the answer is a null
  // list with count 0.
  EXPECT_EQ(ravlin_TopicDescription_authorized_operations(d[2], &ops), nullptr);
  EXPECT_EQ(ops, 0u);

  /* "Partition: 0\tLeader: 2\tReplicas: 2,3,1\tIsr: 2,3,1" lines of TopicCommand. */
  std::string theirs = Describe(cluster, t1);
  size_t pcnt;
  const ravlin_TopicPartitionInfo_t **parts = ravlin_TopicDescription_partitions(d[2], &pcnt);
  ASSERT_EQ(pcnt, 3u);
  for (size_t p = 0; p < pcnt; p++) {
    // Joins the ids with commas and no leading one, so nodes 2, 3, 1 give "2,3,1". The order is
    // kept, which means that the replicas must match TopicCommand in sequence and not just as a
    // set.
    auto ids = [](const ravlin_Node_t **nodes, size_t n) {
      std::string s;
      for (size_t i = 0; i < n; i++) s += (i ? "," : "") + std::to_string(ravlin_Node_id(nodes[i]));
      return s;
    };
    size_t rcnt, icnt;
    const ravlin_Node_t **replicas = ravlin_TopicPartitionInfo_replicas(parts[p], &rcnt);
    const ravlin_Node_t **isr = ravlin_TopicPartitionInfo_isr(parts[p], &icnt);
    // Asserted before its id is read, as a partition without a leader would give null here.
    ASSERT_NE(ravlin_TopicPartitionInfo_leader(parts[p]), nullptr);
    EXPECT_EQ(rcnt, 3u);
    EXPECT_NE(ravlin_Node_host(replicas[0]), nullptr);
    // Rebuilt with the tabs that TopicCommand prints and then searched as a substring, so the
    // topic name in front and anything after the in-sync list do not matter.
    std::string line = "Partition: " + std::to_string(ravlin_TopicPartitionInfo_partition(parts[p])) +
                       "\tLeader: " + std::to_string(ravlin_Node_id(ravlin_TopicPartitionInfo_leader(parts[p]))) +
                       "\tReplicas: " + ids(replicas, rcnt) + "\tIsr: " + ids(isr, icnt);
    EXPECT_NE(theirs.find(line), std::string::npos) << line << "\nnot in\n" << theirs;
  }
  ravlin_event_destroy(ev);

  ravlin_DescribeCluster(a.rk, nullptr, a.q);
  ev = a.Result();
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  const ravlin_Node_t **nodes = ravlin_DescribeCluster_result_nodes(ev, &cnt);
  ASSERT_EQ(cnt, 3u);
  // A set, because the order in which the nodes are reported is not part of the check.
  std::set<int> ids;
  for (size_t i = 0; i < cnt; i++) ids.insert(ravlin_Node_id(nodes[i]));
  EXPECT_EQ(ids, (std::set<int>{1, 2, 3}));
  ASSERT_NE(ravlin_DescribeCluster_result_controller(ev), nullptr);
  EXPECT_TRUE(ids.count(ravlin_Node_id(ravlin_DescribeCluster_result_controller(ev))));
  const char *cid = ravlin_DescribeCluster_result_cluster_id(ev);
  ASSERT_NE(cid, nullptr);
  std::string meta;
  // If the file cannot be opened, `meta` stays empty and the check below fails, printing the id.
  // The text is built from the byte count fread returns, so the buffer needs no terminator.
  if (FILE *f = std::fopen((std::string(state) + "/node-1/kraft/meta.properties").c_str(), "r")) {
    char buf[4096];
    meta.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  // The newline after the id makes the whole value count: an id that is merely the beginning of
  // the formatted one does not match.
  EXPECT_NE(meta.find(std::string("cluster.id=") + cid + "\n"), std::string::npos) << cid << "\n" << meta;
  EXPECT_EQ(ravlin_DescribeCluster_result_authorized_operations(ev, &ops), nullptr);
  ravlin_event_destroy(ev);

  ravlin_DeleteTopic_t *dts[2] = {ravlin_DeleteTopic_new(t1.c_str()), ravlin_DeleteTopic_new(t2.c_str())};
  ravlin_DeleteTopics(a.rk, dts, 2, nullptr, a.q);
  ravlin_DeleteTopic_destroy_array(dts, 2);
  // Cleanup only: the result is awaited, but neither a missing event nor a failed deletion fails
  // the test.
  ev = a.Result();
  if (ev) ravlin_event_destroy(ev);
}

/* The shared broker runs without an authorizer: CreateAcls reports that per
 * binding, DescribeAcls fails as a whole with the broker's code and text,
 * DeleteAcls per filter. (Creating and reading back real bindings needs a
 * broker with an authorizer.) */
TEST(AdminAclsBroker, WithoutAuthorizer) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  Admin a(bootstrap);
  char errstr[512];
  ravlin_AclBinding_t *b = ravlin_AclBinding_new(RAVLIN_RESOURCE_TOPIC, "t", RAVLIN_RESOURCE_PATTERN_PREFIXED,
                                                 "User:alice", "*", RAVLIN_ACL_OPERATION_READ,
                                                 RAVLIN_ACL_PERMISSION_TYPE_ALLOW, errstr, sizeof errstr);
  ASSERT_NE(b, nullptr) << errstr;
  ravlin_CreateAcls(a.rk, &b, 1, nullptr, a.q);
  ravlin_event_t *ev = a.Result();
  ASSERT_NE(ev, nullptr);
  // The request itself goes through; the refusal is attached to the single binding below.
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  size_t cnt;
  const ravlin_acl_result_t **r = ravlin_CreateAcls_result_acls(ev, &cnt);
  ASSERT_EQ(cnt, 1u);
  // Here null would mean success, so the error object must exist before its code is read.
  ASSERT_NE(ravlin_acl_result_error(r[0]), nullptr);
  EXPECT_EQ(ravlin_error_code(ravlin_acl_result_error(r[0])), RAVLIN_RESP_ERR_SECURITY_DISABLED);
  ravlin_event_destroy(ev);

  // ANY and null leave every field open, so the filter matches all bindings. It serves both the
  // describe and the delete request, and is freed at the end.
  ravlin_AclBindingFilter_t *f = ravlin_AclBindingFilter_new(RAVLIN_RESOURCE_ANY, nullptr, RAVLIN_RESOURCE_PATTERN_ANY,
                                                             nullptr, nullptr, RAVLIN_ACL_OPERATION_ANY,
                                                             RAVLIN_ACL_PERMISSION_TYPE_ANY, errstr, sizeof errstr);
  ravlin_DescribeAcls(a.rk, f, nullptr, a.q);
  ev = a.Result();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_SECURITY_DISABLED);
  // Reading the bindings of a failed event is allowed and gives an empty list.
  ravlin_DescribeAcls_result_acls(ev, &cnt);
  EXPECT_EQ(cnt, 0u);
  ravlin_event_destroy(ev);

  ravlin_DeleteAcls(a.rk, &f, 1, nullptr, a.q);
  ev = a.Result();
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  const ravlin_DeleteAcls_result_response_t **dr = ravlin_DeleteAcls_result_responses(ev, &cnt);
  // One response per filter, and one filter was passed.
  ASSERT_EQ(cnt, 1u);
  ASSERT_NE(ravlin_DeleteAcls_result_response_error(dr[0]), nullptr);
  EXPECT_EQ(ravlin_error_code(ravlin_DeleteAcls_result_response_error(dr[0])), RAVLIN_RESP_ERR_SECURITY_DISABLED);
  ravlin_event_destroy(ev);
  ravlin_AclBinding_destroy(b);
  // A filter is released with the same function as a binding.
  ravlin_AclBinding_destroy(f);
}

/* A preferred election on the three-node cluster where every partition is
 * led by its preferred replica: ELECTION_NOT_NEEDED for each, in request
 * order. (Moving leaders back after a broker restart needs a cluster of the
 * test's own.) */
TEST(AdminElectBroker, PreferredLeadersAlreadyLead) {
  const char *cluster = std::getenv("OSTREL_KAFKA_CLUSTER_BOOTSTRAP");
  if (!cluster || !*cluster) {
    if (ravlin_test::KafkaRequired()) FAIL() << "no cluster: OSTREL_KAFKA_CLUSTER_BOOTSTRAP unset";
    GTEST_SKIP() << "no three-node cluster";
  }
  Admin a(cluster);
  const std::string topic = UniqueTopic("admin-elect");
  // The topic is new, so each partition is expected to be led by its first replica, the preferred
  // one, which leaves the election nothing to do.
  ravlin_test::CreateTopic(cluster, topic, "--partitions 2 --replication-factor 3");
  ravlin_topic_partition_list_t *parts = ravlin_topic_partition_list_new(2);
  // Partition 1 goes in before 0, so the results can show that they follow the request and not the
  // partition number.
  ravlin_topic_partition_list_add(parts, topic.c_str(), 1);
  ravlin_topic_partition_list_add(parts, topic.c_str(), 0);
  ravlin_ElectLeaders_t *el = ravlin_ElectLeaders_new(RAVLIN_ELECTION_TYPE_PREFERRED, parts);
  // Freed as soon as the election object exists, so that object must not depend on the list.
  ravlin_topic_partition_list_destroy(parts);
  ravlin_ElectLeaders(a.rk, el, nullptr, a.q);
  ravlin_ElectLeaders_destroy(el);
  ravlin_event_t *ev = a.Result();
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  size_t cnt;
  const ravlin_topic_partition_result_t **r = ravlin_ElectLeaders_result_partitions(ev, &cnt);
  ASSERT_EQ(cnt, 2u);
  EXPECT_EQ(ravlin_topic_partition_result_partition(r[0])->partition, 1);
  EXPECT_EQ(ravlin_topic_partition_result_partition(r[1])->partition, 0);
  for (size_t i = 0; i < cnt; i++)
    EXPECT_EQ(ravlin_error_code(ravlin_topic_partition_result_error(r[i])), RAVLIN_RESP_ERR_ELECTION_NOT_NEEDED);
  ravlin_event_destroy(ev);
  ravlin_DeleteTopic_t *dt = ravlin_DeleteTopic_new(topic.c_str());
  ravlin_DeleteTopics(a.rk, &dt, 1, nullptr, a.q);
  ravlin_DeleteTopic_destroy(dt);
  // Fetches the deletion's event only to free it; the outcome is not checked.
  if ((ev = a.Result())) ravlin_event_destroy(ev);
}
