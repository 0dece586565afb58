// The admin interface's group, record and credential calls against real
// Apache Kafka 4.3.1 brokers, each call's effect read back with Kafka's own
// tools: ConsumerGroupCommand for groups and their offsets, GetOffsetShell
// for records and offsets, ConfigCommand and a SCRAM log-in for credentials.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/kafka_instance.h"
#include "integration/admin_client.h"
#include "integration/kafka_tools.h"
#include "ravlin.h"
#include "ravlin_test_util.h"

using ravlin_test::CreateTopic;
using ravlin_test::Java;
using ravlin_test::MakeConf;
using ravlin_test::UniqueTopic;
using ravlin_test::WaitUntil;

namespace {

using Props = std::vector<std::pair<std::string, std::string>>;

using Admin = ravlin_test::AdminClient;

// Turns (topic, partition, offset) tuples into a list that the caller must destroy. The third
// value means whatever the receiving call makes of it: the offset to commit in AlterOffsets, a
// time spec in ListOffsets, the offset to delete up to in DeleteRecords. Where a call only needs
// to know which partitions are meant, the tests pass 0.
ravlin_topic_partition_list_t *Parts(const std::vector<std::tuple<std::string, int32_t, int64_t>> &ps) {
  ravlin_topic_partition_list_t *l = ravlin_topic_partition_list_new(static_cast<int>(ps.size()));
  // The add call returns the new element, and its offset is set in the same statement, so no
  // element pointer is kept across a later add.
  for (const auto &[t, p, o] : ps) ravlin_topic_partition_list_add(l, t.c_str(), p)->offset = o;
  return l;
}

/* "topic/partition=offset:ERROR" per entry, in list order. */
std::vector<std::string> Entries(const ravlin_topic_partition_list_t *l) {
  // The strings are copies, so they stay usable after the event or list they came from is
  // destroyed. An entry for partition 0 of topic t at offset 5 without an error reads
  // "t/0=5:NO_ERROR".
  std::vector<std::string> out;
  // A null list gives an empty vector, so a result without partitions shows up as a failed
  // comparison in the caller instead of a crash.
  for (int i = 0; l && i < l->cnt; i++)
    out.push_back(std::string(l->elems[i].topic) + "/" + std::to_string(l->elems[i].partition) + "=" +
                  std::to_string(l->elems[i].offset) + ":" + ravlin_err2name(l->elems[i].err));
  return out;
}

/* The group's committed offsets as ConsumerGroupCommand shows them:
 * "topic/partition" -> CURRENT-OFFSET. */
std::map<std::string, std::string> CommandOffsets(const std::string &bootstrap, const std::string &group) {
  // Runs the tool through Java and parses the text it returns. Offsets stay strings, so a column
  // holding something other than a number, such as the "-" Kafka prints for no committed offset,
  // can still be compared.
  std::istringstream out(Java("org.apache.kafka.tools.consumer.group.ConsumerGroupCommand --bootstrap-server " +
                              bootstrap + " --describe --group " + group));
  std::map<std::string, std::string> offsets;
  for (std::string line; std::getline(out, line);) {
    std::istringstream l(line);
    std::vector<std::string> f;
    for (std::string w; l >> w;) f.push_back(w);
    // Columns are group, topic, partition and current offset. Requiring the group's name in the
    // first one drops the header and blank lines, and the size test has to come first because a
    // blank line leaves f empty. A row "g t 0 5 ..." for group g becomes offsets["t/0"] = "5".
    if (f.size() >= 4 && f[0] == group) offsets[f[1] + "/" + f[2]] = f[3];
  }
  return offsets;
}

// The names of the groups the tool lists, one per nonempty output line. The set covers the whole
// cluster, including groups made by others, so callers on a shared broker look up their own names
// in it.
std::set<std::string> CommandGroups(const std::string &bootstrap) {
  std::istringstream out(
      Java("org.apache.kafka.tools.consumer.group.ConsumerGroupCommand --bootstrap-server " + bootstrap + " --list"));
  std::set<std::string> groups;
  for (std::string line; std::getline(out, line);)
    if (!line.empty()) groups.insert(line);
  return groups;
}

/* GetOffsetShell's "topic:partition:offset" lines for one time spec. */
std::map<int, int64_t> ShellOffsets(const std::string &bootstrap, const std::string &topic, const std::string &time) {
  // The time argument is passed on as the tool's --time value: a negative code or a timestamp in
  // milliseconds, as in the specs table of the records test.
  std::istringstream out(Java("org.apache.kafka.tools.GetOffsetShell --bootstrap-server " + bootstrap + " --topic " +
                              topic + " --time " + time));
  std::map<int, int64_t> offsets;
  for (std::string line; std::getline(out, line);) {
    // The colon is part of the prefix, so a topic whose name merely starts with this one is not
    // taken for it.
    if (line.rfind(topic + ":", 0) != 0) continue;
    // The first search starts at the end of the topic name, where the prefix test has just proved
    // a colon to be. For topic "t" and the line "t:0:5", a is 1 and b is 3, which gives partition
    // "0" and offset "5".
    size_t a = line.find(':', topic.size()), b = line.find(':', a + 1);
    if (b == std::string::npos) continue;
    offsets[std::stoi(line.substr(a + 1, b - a - 1))] = std::stoll(line.substr(b + 1));
  }
  return offsets;
}

/* Alters the group's offsets and expects every partition to succeed. A topic created just before may
 * not have reached the metadata of the group's coordinator yet (a partition answered
 * UNKNOWN_TOPIC_OR_PART, as Kafka's brokers answer then): that is asked again for up to 30 s. */
void AlterOffsets(Admin &a, const std::string &group, const std::vector<std::tuple<std::string, int32_t, int64_t>> &ps) {
  // The deadline is set once, outside the loop, so it covers the retries together. It decides
  // whether another attempt may start; it does not cut short a Result() call already waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // The list and the request are destroyed in each pass, so every attempt builds new ones. A
    // retry sends the whole list again, including partitions that had already succeeded, which get
    // the same offset a second time.
    ravlin_topic_partition_list_t *l = Parts(ps);
    ravlin_AlterConsumerGroupOffsets_t *alter = ravlin_AlterConsumerGroupOffsets_new(group.c_str(), l);
    ravlin_topic_partition_list_destroy(l);
    ravlin_AlterConsumerGroupOffsets(a.rk, &alter, 1, nullptr, a.q);
    ravlin_AlterConsumerGroupOffsets_destroy(alter);
    ravlin_event_t *ev = a.Result();
    // The ASSERT macros return from the function they stand in, which must therefore return void.
    // A failure here ends AlterOffsets but not the test that called it, which carries on with the
    // failure recorded.
    ASSERT_NE(ev, nullptr);
    ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
    size_t cnt;
    const ravlin_group_result_t **r = ravlin_AlterConsumerGroupOffsets_result_groups(ev, &cnt);
    ASSERT_EQ(cnt, 1u);
    EXPECT_STREQ(ravlin_group_result_name(r[0]), group.c_str());
    // The entries are copied out before the event is destroyed, since the result groups are read
    // through the event. The retry decision and the final check below work on these copies alone.
    const std::vector<std::string> entries = Entries(ravlin_group_result_partitions(r[0]));
    ravlin_event_destroy(ev);
    // The leading colon ties the match to the error part of an entry: Kafka topic names cannot
    // contain a colon, so a topic's own name cannot trigger a retry.
    const bool unknown = std::any_of(entries.begin(), entries.end(), [](const std::string &e) {
      return e.find(":UNKNOWN_TOPIC_OR_PART") != std::string::npos;
    });
    // One unknown partition is enough to repeat the request. Once the deadline has passed, control
    // falls through to the check below, which then fails and prints the entry that was still
    // unknown.
    if (unknown && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    // An error other than the unknown topic fails here on the first attempt, with no retry.
    for (const std::string &e : entries) EXPECT_NE(e.find(":NO_ERROR"), std::string::npos) << e;
    return;
  }
}

// A consumer that belongs to a group for as long as the object lives. The test keeps one in scope
// to its end so that the group stays live while it is listed, described and refused deletion. Auto
// commit is off, so the member adds no committed offsets of its own accord.
struct Member {
  ravlin_t *rk = nullptr;
  Member(const std::string &bootstrap, const std::string &group, const char *client_id) {
    char errstr[512];
    rk = ravlin_new(RAVLIN_CONSUMER,
                    MakeConf({{"bootstrap.servers", bootstrap.c_str()},
                              {"group.id", group.c_str()},
                              {"client.id", client_id},
                              {"session.timeout.ms", "10000"},
                              {"heartbeat.interval.ms", "500"},
                              {"enable.auto.commit", "false"}}),
                    errstr, sizeof errstr);
    // This is an EXPECT because gtest's fatal assertions cannot be used in a constructor. After a
    // failure rk stays null, which the destructor checks for.
    EXPECT_NE(rk, nullptr) << errstr;
  }
  ~Member() {
    if (!rk) return;
    // Closing comes before destroying, because it needs the handle that the next call releases.
    ravlin_consumer_close(rk);
    ravlin_destroy(rk);
  }
  void Subscribe(const std::string &topic) {
    auto *l = ravlin_topic_partition_list_new(1);
    // A subscription names topics and leaves the choice of partitions to the group, hence
    // RAVLIN_PARTITION_UA instead of a partition number.
    ravlin_topic_partition_list_add(l, topic.c_str(), RAVLIN_PARTITION_UA);
    EXPECT_EQ(ravlin_subscribe(rk, l), 0);
    ravlin_topic_partition_list_destroy(l);
  }
  // The number of partitions this member holds now, or 0 if the assignment cannot be read. It also
  // polls the consumer for up to 20 ms and discards a message it gets, so a caller that waits by
  // calling it repeatedly keeps the consumer polled while the group forms.
  int Assigned() {
    if (ravlin_message_t *m = ravlin_consumer_poll(rk, 20)) ravlin_message_destroy(m);
    // The call hands back a list that belongs to the caller, so the count is taken before it is
    // destroyed.
    ravlin_topic_partition_list_t *a = nullptr;
    if (ravlin_assignment(rk, &a)) return 0;
    int n = a->cnt;
    ravlin_topic_partition_list_destroy(a);
    return n;
  }
};

// The skip text shared by the two tests that need the three-node cluster.
std::string ClusterOrSkipText() { return "no three-node cluster"; }

}  // namespace

/* A group's committed offsets through the admin calls, read back with
 * ConsumerGroupCommand: Alter sets them, List reads them (all of them, or the
 * partitions asked for in the order asked), Delete removes one partition's;
 * DescribeConsumerGroups of an empty group, of a live one (its member and
 * assignment) and of one that does not exist; DeleteGroups deletes the empty
 * group and answers the live one with NON_EMPTY_GROUP. */
TEST(AdminGroupsBroker, OffsetsDescriptionsAndDeletion) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  // The group names are built from this unique topic name, so runs that share the broker do not
  // meet each other's groups. The comparison with the tool's list further down also relies on the
  // name's prefix and process id.
  const std::string topic = UniqueTopic("admin-groups");
  CreateTopic(bootstrap, topic, "--partitions 2 --replication-factor 1");
  const std::string group = topic + "-offsets", live = topic + "-live";
  Admin a(bootstrap);

  // Nothing is produced to this topic; only the committed numbers matter. The two offsets differ,
  // so a mix-up of partitions would show.
  AlterOffsets(a, group, {{topic, 1, 7}, {topic, 0, 5}});
  EXPECT_EQ(CommandOffsets(bootstrap, group),
            (std::map<std::string, std::string>{{topic + "/0", "5"}, {topic + "/1", "7"}}));

  /* List: every partition of the group, then two asked for in reverse order. */
  for (bool asked : {false, true}) {
    // A null list asks for the whole group. In the second pass the partitions go in with offset 0,
    // so a result that merely echoed the request would not match the 5 and 7 expected below.
    ravlin_topic_partition_list_t *l = asked ? Parts({{topic, 1, 0}, {topic, 0, 0}}) : nullptr;
    ravlin_ListConsumerGroupOffsets_t *lo = ravlin_ListConsumerGroupOffsets_new(group.c_str(), l);
    if (l) ravlin_topic_partition_list_destroy(l);
    ravlin_ListConsumerGroupOffsets(a.rk, &lo, 1, nullptr, a.q);
    ravlin_ListConsumerGroupOffsets_destroy(lo);
    ravlin_event_t *ev = a.Result();
    ASSERT_NE(ev, nullptr);
    ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
    size_t cnt;
    const ravlin_group_result_t **r = ravlin_ListConsumerGroupOffsets_result_groups(ev, &cnt);
    ASSERT_EQ(cnt, 1u);
    // The group's own error is null on success; errors of single partitions are in the entries
    // instead.
    EXPECT_EQ(ravlin_group_result_error(r[0]), nullptr);
    std::vector<std::string> got = Entries(ravlin_group_result_partitions(r[0]));
    // Only the pass that names its partitions tests the order. The other result is sorted first,
    // so the order in which the partitions came back does not matter there.
    if (!asked) std::sort(got.begin(), got.end());
    std::vector<std::string> want = {topic + "/0=5:NO_ERROR", topic + "/1=7:NO_ERROR"};
    // After the swap partition 1 with offset 7 comes first, as it was asked for.
    if (asked) std::swap(want[0], want[1]);
    EXPECT_EQ(got, want);
    ravlin_event_destroy(ev);
  }

  /* A live member of another group. */
  Member m(bootstrap, live, "admin-member");
  m.Subscribe(topic);
  // As the only member, it must end up with both partitions of the topic. The checks below for a
  // stable group with one member and two partitions depend on this wait.
  ASSERT_TRUE(WaitUntil([&] { return m.Assigned() == 2; }, 60000));

  /* ListConsumerGroups: both groups, in the states ConsumerGroupCommand knows. */
  {
    ravlin_ListConsumerGroups(a.rk, nullptr, a.q);
    ravlin_event_t *ev = a.Result();
    ASSERT_NE(ev, nullptr);
    ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR);
    size_t cnt, ecnt;
    const ravlin_ConsumerGroupListing_t **ls = ravlin_ListConsumerGroups_result_valid(ev, &cnt);
    // The result carries errors next to the valid listings, so a listing that is only partly
    // complete could otherwise go unnoticed.
    ravlin_ListConsumerGroups_result_errors(ev, &ecnt);
    EXPECT_EQ(ecnt, 0u);
    std::map<std::string, int> states;
    for (size_t i = 0; i < cnt; i++) states[ravlin_ConsumerGroupListing_group_id(ls[i])] = ravlin_ConsumerGroupListing_state(ls[i]);
    EXPECT_EQ(states[group], RAVLIN_CONSUMER_GROUP_STATE_EMPTY);
    EXPECT_EQ(states[live], RAVLIN_CONSUMER_GROUP_STATE_STABLE);
    std::set<std::string> listed;
    for (const auto &[g, s] : states) listed.insert(g);
    std::set<std::string> shown = CommandGroups(bootstrap);
    EXPECT_TRUE(shown.count(group) && shown.count(live));
    // Only groups carrying this test's name prefix and process id are compared. Other groups on
    // the shared broker may appear or vanish between the two listings, so a full comparison would
    // depend on them.
    for (const std::string &g : shown)
      if (g.rfind("ravlin-admin-groups-" + std::to_string(getpid()), 0) == 0) {
        EXPECT_TRUE(listed.count(g)) << g << " shown by ConsumerGroupCommand, not listed";
      }
    ravlin_event_destroy(ev);
  }

  /* DescribeConsumerGroups in the order asked. */
  {
    // The group that does not exist stands between two that do, so a result that skipped it would
    // shift the third entry and fail the name check.
    const std::string missing = topic + "-never";
    const char *groups[] = {live.c_str(), missing.c_str(), group.c_str()};
    ravlin_DescribeConsumerGroups(a.rk, groups, 3, nullptr, a.q);
    ravlin_event_t *ev = a.Result();
    ASSERT_NE(ev, nullptr);
    ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR);
    size_t cnt;
    const ravlin_ConsumerGroupDescription_t **d = ravlin_DescribeConsumerGroups_result_groups(ev, &cnt);
    ASSERT_EQ(cnt, 3u);
    // These checks hold for the missing group too: it comes back with no error and with a
    // coordinator, and only its state, DEAD, tells it apart.
    for (size_t i = 0; i < 3; i++) {
      EXPECT_STREQ(ravlin_ConsumerGroupDescription_group_id(d[i]), groups[i]);
      EXPECT_EQ(ravlin_ConsumerGroupDescription_error(d[i]), nullptr) << groups[i];
      ASSERT_NE(ravlin_ConsumerGroupDescription_coordinator(d[i]), nullptr);
      EXPECT_GE(ravlin_Node_id(ravlin_ConsumerGroupDescription_coordinator(d[i])), 0);
    }
    EXPECT_EQ(ravlin_ConsumerGroupDescription_state(d[0]), RAVLIN_CONSUMER_GROUP_STATE_STABLE);
    // Fatal, because member 0 is read right after. That member is reached through the event, which
    // therefore stays alive until the end of this block.
    ASSERT_EQ(ravlin_ConsumerGroupDescription_member_count(d[0]), 1u);
    const ravlin_MemberDescription_t *mem = ravlin_ConsumerGroupDescription_member(d[0], 0);
    EXPECT_STREQ(ravlin_MemberDescription_client_id(mem), "admin-member");
    /* The member as ConsumerGroupCommand shows it: its consumer id, client id and partition count. */
    std::string members = Java("org.apache.kafka.tools.consumer.group.ConsumerGroupCommand --bootstrap-server " +
                               bootstrap + " --describe --members --group " + live);
    std::istringstream rows(members);
    bool shown = false;
    for (std::string line; std::getline(rows, line);) {
      std::istringstream l(line);
      std::vector<std::string> f;
      for (std::string w; l >> w;) f.push_back(w);
      // Columns here are group, consumer id, host, client id and partition count. Matching on the
      // consumer id from the description makes sure both sides speak of the same member.
      if (f.size() >= 5 && f[0] == live && f[1] == ravlin_MemberDescription_consumer_id(mem)) {
        shown = true;
        EXPECT_EQ(f[3], "admin-member") << line;
        EXPECT_EQ(f[4], "2") << line;
      }
    }
    // Without this, output with no matching row would pass, since the checks inside the loop would
    // not run.
    EXPECT_TRUE(shown) << members;
    EXPECT_EQ(ravlin_MemberAssignment_partitions(ravlin_MemberDescription_assignment(mem))->cnt, 2);
    EXPECT_NE(ravlin_ConsumerGroupDescription_partition_assignor(d[0]), nullptr);
    // An index one past the last member gives null.
    EXPECT_EQ(ravlin_ConsumerGroupDescription_member(d[0], 1), nullptr);
    EXPECT_EQ(ravlin_ConsumerGroupDescription_state(d[1]), RAVLIN_CONSUMER_GROUP_STATE_DEAD);
    EXPECT_EQ(ravlin_ConsumerGroupDescription_state(d[2]), RAVLIN_CONSUMER_GROUP_STATE_EMPTY);
    EXPECT_EQ(ravlin_ConsumerGroupDescription_member_count(d[2]), 0u);
    // No options were passed, so the authorized operations were not asked for: the list is null
    // and the count is set to 0.
    size_t ops;
    EXPECT_EQ(ravlin_ConsumerGroupDescription_authorized_operations(d[2], &ops), nullptr);
    EXPECT_EQ(ops, 0u);
    ravlin_event_destroy(ev);
  }

  /* DeleteConsumerGroupOffsets of partition 0. */
  {
    // The 0 in the offset field only fills the tuple. The result below carries -1001 there, not
    // the value that was sent.
    ravlin_topic_partition_list_t *l = Parts({{topic, 0, 0}});
    ravlin_DeleteConsumerGroupOffsets_t *d = ravlin_DeleteConsumerGroupOffsets_new(group.c_str(), l);
    ravlin_topic_partition_list_destroy(l);
    ravlin_DeleteConsumerGroupOffsets(a.rk, &d, 1, nullptr, a.q);
    ravlin_DeleteConsumerGroupOffsets_destroy(d);
    ravlin_event_t *ev = a.Result();
    ASSERT_NE(ev, nullptr);
    ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
    size_t cnt;
    const ravlin_group_result_t **r = ravlin_DeleteConsumerGroupOffsets_result_groups(ev, &cnt);
    ASSERT_EQ(cnt, 1u);
    EXPECT_EQ(Entries(ravlin_group_result_partitions(r[0])),
              (std::vector<std::string>{topic + "/0=-1001:NO_ERROR"}));
    ravlin_event_destroy(ev);
    // Partition 1 keeps its 7, which shows that the deletion touched only the partition named.
    EXPECT_EQ(CommandOffsets(bootstrap, group), (std::map<std::string, std::string>{{topic + "/1", "7"}}));
  }

  /* DeleteConsumerGroupOffsets of a group that does not exist fails the call. */
  {
    ravlin_topic_partition_list_t *l = Parts({{topic, 0, 0}});
    const std::string none = topic + "-none";
    ravlin_DeleteConsumerGroupOffsets_t *d = ravlin_DeleteConsumerGroupOffsets_new(none.c_str(), l);
    ravlin_topic_partition_list_destroy(l);
    ravlin_DeleteConsumerGroupOffsets(a.rk, &d, 1, nullptr, a.q);
    ravlin_DeleteConsumerGroupOffsets_destroy(d);
    ravlin_event_t *ev = a.Result();
    ASSERT_NE(ev, nullptr);
    // Here the failure is on the event itself, unlike the partition errors AlterOffsets reads from
    // its entries. Only the start of the message is compared below, leaving its remaining text
    // free to vary.
    EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_GROUP_ID_NOT_FOUND);
    EXPECT_NE(std::string(ravlin_event_error_string(ev)).find("OffsetDelete response error: "), std::string::npos)
        << ravlin_event_error_string(ev);
    ravlin_event_destroy(ev);
  }

  /* DeleteGroups: the live group is refused, the empty one goes. */
  {
    // The group that will be refused comes first, which shows that its failure does not keep the
    // next one from being deleted. The event as a whole still reports no error.
    ravlin_DeleteGroup_t *dg[2] = {ravlin_DeleteGroup_new(live.c_str()), ravlin_DeleteGroup_new(group.c_str())};
    ravlin_DeleteGroups(a.rk, dg, 2, nullptr, a.q);
    ravlin_DeleteGroup_destroy_array(dg, 2);
    ravlin_event_t *ev = a.Result();
    ASSERT_NE(ev, nullptr);
    ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR);
    size_t cnt;
    const ravlin_group_result_t **r = ravlin_DeleteGroups_result_groups(ev, &cnt);
    ASSERT_EQ(cnt, 2u);
    EXPECT_STREQ(ravlin_group_result_name(r[0]), live.c_str());
    // Fatal, because the error's code is read on the next line.
    ASSERT_NE(ravlin_group_result_error(r[0]), nullptr);
    EXPECT_EQ(ravlin_error_code(ravlin_group_result_error(r[0])), RAVLIN_RESP_ERR_NON_EMPTY_GROUP);
    EXPECT_STREQ(ravlin_group_result_name(r[1]), group.c_str());
    EXPECT_EQ(ravlin_group_result_error(r[1]), nullptr);
    ravlin_event_destroy(ev);
    // The member is still in scope and in its group, so the live group must still be listed.
    std::set<std::string> shown = CommandGroups(bootstrap);
    EXPECT_FALSE(shown.count(group));
    EXPECT_TRUE(shown.count(live));
  }
}

/* ListConsumerGroups over the three-node cluster: groups coordinated by
 * different brokers come back in one result, as ConsumerGroupCommand lists them. */
TEST(AdminGroupsBroker, ListOverThreeBrokers) {
  const char *cluster = std::getenv("OSTREL_KAFKA_CLUSTER_BOOTSTRAP");
  // An empty variable counts like an unset one. Without a cluster the test is skipped, unless
  // Kafka is required for the run, in which case it fails.
  if (!cluster || !*cluster) {
    if (ravlin_test::KafkaRequired()) { FAIL() << "no cluster: OSTREL_KAFKA_CLUSTER_BOOTSTRAP unset"; }
    GTEST_SKIP() << ClusterOrSkipText();
  }
  const std::string topic = UniqueTopic("admin-list3");
  CreateTopic(cluster, topic, "--partitions 1 --replication-factor 3");
  Admin a(cluster);
  std::set<std::string> mine, coordinators;
  // Committing an offset for a group without members is enough to create it, so the six groups
  // exist but stay empty. Kafka picks a group's coordinator from its name, so different names can
  // land on different brokers.
  for (int i = 0; i < 6; i++) {
    std::string g = topic + "-g" + std::to_string(i);
    AlterOffsets(a, g, {{topic, 0, i}});
    mine.insert(g);
  }
  // The array only borrows the strings held in mine, which does not change while the pointers are
  // in use. That is why the array alone is freed after the call.
  const char **names = new const char *[mine.size()];
  size_t n = 0;
  for (const auto &g : mine) names[n++] = g.c_str();
  ravlin_DescribeConsumerGroups(a.rk, names, n, nullptr, a.q);
  delete[] names;
  ravlin_event_t *ev = a.Result();
  ASSERT_NE(ev, nullptr);
  size_t cnt;
  const ravlin_ConsumerGroupDescription_t **d = ravlin_DescribeConsumerGroups_result_groups(ev, &cnt);
  for (size_t i = 0; i < cnt; i++)
    if (const ravlin_Node_t *c = ravlin_ConsumerGroupDescription_coordinator(d[i]))
      coordinators.insert(std::to_string(ravlin_Node_id(c)));
  ravlin_event_destroy(ev);
  // With one shared coordinator, the listing below would not show that answers from several
  // brokers are merged, so the test insists on at least two.
  EXPECT_GE(coordinators.size(), 2u) << "six groups on one coordinator";

  ravlin_ListConsumerGroups(a.rk, nullptr, a.q);
  ev = a.Result();
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR);
  size_t ecnt;
  const ravlin_ConsumerGroupListing_t **ls = ravlin_ListConsumerGroups_result_valid(ev, &cnt);
  ravlin_ListConsumerGroups_result_errors(ev, &ecnt);
  EXPECT_EQ(ecnt, 0u);
  std::set<std::string> listed;
  for (size_t i = 0; i < cnt; i++) listed.insert(ravlin_ConsumerGroupListing_group_id(ls[i]));
  ravlin_event_destroy(ev);
  for (const auto &g : mine) EXPECT_TRUE(listed.count(g)) << g;
  std::set<std::string> shown = CommandGroups(cluster);
  // Here the full sets are compared, unlike in the shared-broker test. A consumer group created or
  // removed on this cluster between the two listings would make them differ.
  EXPECT_EQ(listed, shown);

  /* The states filter: no group of ours is Stable. */
  ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(a.rk, RAVLIN_ADMIN_OP_LISTCONSUMERGROUPS);
  // The six groups never had a member, so they are empty and the filter must leave them out.
  // Stable groups of others may still be listed, which is why only our own names are checked.
  ravlin_consumer_group_state_t stable = RAVLIN_CONSUMER_GROUP_STATE_STABLE;
  ASSERT_EQ(ravlin_AdminOptions_set_match_consumer_group_states(o, &stable, 1), nullptr);
  ravlin_ListConsumerGroups(a.rk, o, a.q);
  ravlin_AdminOptions_destroy(o);
  ev = a.Result();
  ASSERT_NE(ev, nullptr);
  ls = ravlin_ListConsumerGroups_result_valid(ev, &cnt);
  for (size_t i = 0; i < cnt; i++) EXPECT_FALSE(mine.count(ravlin_ConsumerGroupListing_group_id(ls[i])));
  ravlin_event_destroy(ev);
}

/* DeleteRecords and ListOffsets over partitions led by different brokers,
 * read back with GetOffsetShell: the earliest offsets move to where they
 * were deleted up to, and ListOffsets matches GetOffsetShell for earliest,
 * latest, max timestamp and a timestamp. */
TEST(AdminRecordsBroker, DeleteRecordsAndListOffsets) {
  const char *cluster = std::getenv("OSTREL_KAFKA_CLUSTER_BOOTSTRAP");
  if (!cluster || !*cluster) {
    if (ravlin_test::KafkaRequired()) { FAIL() << "no cluster: OSTREL_KAFKA_CLUSTER_BOOTSTRAP unset"; }
    GTEST_SKIP() << ClusterOrSkipText();
  }
  const std::string topic = UniqueTopic("admin-records");
  /* Time-based retention off: records stamped in 1970 would otherwise go with
   * the broker's next retention check, which can fall inside this test. */
  CreateTopic(cluster, topic, "--partitions 3 --replication-factor 1 --config retention.ms=-1");
  Admin a(cluster);
  /* Ten records per partition; partition p's record i has the timestamp
   * 1000000 + 100 * i + p. */
  for (int p = 0; p < 3; p++)
    for (int i = 0; i < 10; i++) {
      // The value lives only for this pass of the loop, so the message is sent with
      // RAVLIN_MSG_F_COPY and does not depend on the string afterwards.
      std::string v = "v" + std::to_string(i);
      ASSERT_EQ(ravlin_producev(a.rk, RAVLIN_VTYPE_TOPIC, topic.c_str(), RAVLIN_VTYPE_PARTITION, p,
                                RAVLIN_VTYPE_MSGFLAGS, RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_VALUE, v.data(), v.size(),
                                RAVLIN_VTYPE_TIMESTAMP, static_cast<int64_t>(1000000 + 100 * i + p), RAVLIN_VTYPE_END),
                RAVLIN_RESP_ERR_NO_ERROR);
    }
  // Producing only queues the records. Without the flush, the offsets read below could be taken
  // before the ten records of each partition had arrived.
  ASSERT_EQ(ravlin_flush(a.rk, 60000), RAVLIN_RESP_ERR_NO_ERROR);

  // Asks for the same spec on the three partitions and returns partition to offset. It uses EXPECT
  // and an early return because a lambda that returns a value cannot use ASSERT; without an event
  // the map is empty and the caller's comparison fails.
  auto list_offsets = [&](int64_t spec) {
    // The partitions go in as 2, 0, 1, an order that is not sorted, so the order check at the end
    // can tell a kept order from a sorted one.
    ravlin_topic_partition_list_t *l = Parts({{topic, 2, spec}, {topic, 0, spec}, {topic, 1, spec}});
    ravlin_ListOffsets(a.rk, l, nullptr, a.q);
    ravlin_topic_partition_list_destroy(l);
    std::map<int, int64_t> got;
    std::vector<int> order;
    ravlin_event_t *ev = a.Result();
    if (!ev) return got;
    EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
    size_t cnt;
    const ravlin_ListOffsetsResultInfo_t **infos = ravlin_ListOffsets_result_infos(ev, &cnt);
    for (size_t i = 0; i < cnt; i++) {
      const ravlin_topic_partition_t *tp = ravlin_ListOffsetsResultInfo_topic_partition(infos[i]);
      EXPECT_EQ(tp->err, RAVLIN_RESP_ERR_NO_ERROR) << ravlin_err2str(tp->err);
      got[tp->partition] = tp->offset;
      order.push_back(tp->partition);
      if (spec == RAVLIN_OFFSET_SPEC_MAX_TIMESTAMP) {
        // The newest record of each partition is the one with i = 9, so partition 2 must report
        // 1000000 + 900 + 2 = 1000902.
        EXPECT_EQ(ravlin_ListOffsetsResultInfo_timestamp(infos[i]), 1000000 + 900 + tp->partition);
      }
    }
    EXPECT_EQ(order, (std::vector<int>{2, 0, 1})) << "infos keep the order asked";
    ravlin_event_destroy(ev);
    return got;
  };
  // Each row pairs a ravlin spec with the --time value that asks GetOffsetShell for the same
  // thing. The last row is a plain timestamp, written the same way on both sides.
  struct Spec {
    int64_t spec;
    const char *shell;
  } specs[] = {{RAVLIN_OFFSET_SPEC_EARLIEST, "-2"},
               {RAVLIN_OFFSET_SPEC_LATEST, "-1"},
               {RAVLIN_OFFSET_SPEC_MAX_TIMESTAMP, "-3"},
               {1000450, "1000450"}};
  // This only proves that the two sides agree; the fixed numbers after the loop pin down what they
  // agree on.
  for (const auto &s : specs) {
    std::map<int, int64_t> shell = ShellOffsets(cluster, topic, s.shell);
    EXPECT_EQ(list_offsets(s.spec), shell) << "time " << s.shell;
  }
  // Record 4 is stamped 1000400 + p, at most 1000402, and so is too early; record 5, stamped
  // 1000500 + p, is the first at or after 1000450. The answer is therefore offset 5 in each
  // partition.
  EXPECT_EQ(list_offsets(1000450), (std::map<int, int64_t>{{0, 5}, {1, 5}, {2, 5}}));
  // The latest offset is the one the next record would get: ten records take offsets 0 to 9, so it
  // is 10.
  EXPECT_EQ(list_offsets(RAVLIN_OFFSET_SPEC_LATEST), (std::map<int, int64_t>{{0, 10}, {1, 10}, {2, 10}}));

  /* DeleteRecords over the three leaders; the result reads in partition order. */
  ravlin_topic_partition_list_t *l = Parts({{topic, 2, 4}, {topic, 1, 6}, {topic, 0, 3}});
  // The offset given is the first one kept: 4 for partition 2 deletes records 0 to 3 and makes 4
  // the earliest. The list goes in as partitions 2, 1, 0, so the result order checked below is not
  // simply the order asked.
  ravlin_DeleteRecords_t *dr = ravlin_DeleteRecords_new(l);
  ravlin_topic_partition_list_destroy(l);
  ravlin_DeleteRecords(a.rk, &dr, 1, nullptr, a.q);
  ravlin_DeleteRecords_destroy(dr);
  ravlin_event_t *ev = a.Result();
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  EXPECT_EQ(Entries(ravlin_DeleteRecords_result_offsets(ev)),
            (std::vector<std::string>{topic + "/0=3:NO_ERROR", topic + "/1=6:NO_ERROR", topic + "/2=4:NO_ERROR"}));
  ravlin_event_destroy(ev);
  EXPECT_EQ(ShellOffsets(cluster, topic, "-2"), (std::map<int, int64_t>{{0, 3}, {1, 6}, {2, 4}}));
  EXPECT_EQ(list_offsets(RAVLIN_OFFSET_SPEC_EARLIEST), (std::map<int, int64_t>{{0, 3}, {1, 6}, {2, 4}}));

  /* A partition of a topic that does not exist carries its lookup error. */
  l = Parts({{topic, 0, 5}, {topic + "-missing", 0, 1}});
  // Partition 0 already starts at 3 after the deletion above, so 5 still moves it forward. The
  // partition that exists must succeed although the other one cannot.
  dr = ravlin_DeleteRecords_new(l);
  ravlin_topic_partition_list_destroy(l);
  ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(a.rk, RAVLIN_ADMIN_OP_DELETERECORDS);
  char errstr[512];
  // The 8 s limit is well below the minute Result() waits, so the call can give up on the missing
  // topic and still deliver its event in time.
  ASSERT_EQ(ravlin_AdminOptions_set_request_timeout(o, 8000, errstr, sizeof errstr), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_DeleteRecords(a.rk, &dr, 1, o, a.q);
  ravlin_AdminOptions_destroy(o);
  ravlin_DeleteRecords_destroy(dr);
  ev = a.Result();
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  const ravlin_topic_partition_list_t *res = ravlin_DeleteRecords_result_offsets(ev);
  // Fatal, because both elements are read by index below.
  ASSERT_EQ(res->cnt, 2);
  EXPECT_EQ(Entries(res)[0], topic + "/0=5:NO_ERROR");
  EXPECT_STREQ(res->elems[1].topic, (topic + "-missing").c_str());
  // Only the presence of an error is checked, not which one. The event itself reports none, so the
  // failure belongs to this partition alone.
  EXPECT_NE(res->elems[1].err, RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_event_destroy(ev);
}

namespace {

// Two listener addresses of one and the same broker, so that credentials written through the first
// can be tried out on the second.
struct ScramBroker {
  std::string plaintext, sasl_plaintext;
};

/* The run's security broker (start.sh's "security" profile, started or
 * reused): its PLAINTEXT listener takes the admin calls, its SASL_PLAINTEXT
 * listener the SCRAM log-ins. */
const ScramBroker *SecurityBroker() {
  // The profile is started at most once per process, and a failure is remembered too: later calls
  // then return null without trying again.
  static std::once_flag once;
  static std::optional<ScramBroker> broker;
  std::call_once(once, [] {
    std::optional<std::string> env = ravlin_test::StartProfile("security", "security");
    if (!env) return;
    const std::string &out = *env;
    ScramBroker b{ravlin_test::EnvValue(out, "OSTREL_KAFKA_SECURITY_PLAINTEXT"), ravlin_test::EnvValue(out, "OSTREL_KAFKA_SECURITY_SASL_PLAINTEXT")};
    std::string cp = ravlin_test::EnvValue(out, "OSTREL_KAFKA_CLASSPATH");
    // The last argument, 0, keeps a class path that is already set in the environment.
    if (!cp.empty()) setenv("OSTREL_KAFKA_CLASSPATH", cp.c_str(), 0);
    // The broker counts as available only when both addresses were found, so a caller never gets
    // one with an empty address.
    if (!b.plaintext.empty() && !b.sasl_plaintext.empty()) broker = b;
  });
  // The pointer refers to the static object above, so callers must not free it.
  return broker ? &*broker : nullptr;
}

/* Whether a handle logging in with SCRAM can describe the cluster. */
bool LogsIn(const ScramBroker *b, const std::string &mechanism, const std::string &user, const std::string &password) {
  // Each call makes a new handle, so it has to log in again and cannot reuse a connection that was
  // accepted before a credential changed.
  Admin s(b->sasl_plaintext, {{"security.protocol", "sasl_plaintext"},
                              {"sasl.mechanism", mechanism},
                              {"sasl.username", user},
                              {"sasl.password", password}});
  ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(s.rk, RAVLIN_ADMIN_OP_DESCRIBECLUSTER);
  char errstr[512];
  // Result() records a test failure when no event comes within a minute. A refused log-in must
  // therefore end as an error event before that, which the 8 s limit leaves room for.
  ravlin_AdminOptions_set_request_timeout(o, 8000, errstr, sizeof errstr);
  ravlin_DescribeCluster(s.rk, o, s.q);
  ravlin_AdminOptions_destroy(o);
  ravlin_event_t *ev = s.Result();
  // An error of whatever kind gives false, not only a refused password. The negative checks below
  // therefore stand next to log-ins of the same user that must succeed.
  bool ok = ev && ravlin_event_error(ev) == RAVLIN_RESP_ERR_NO_ERROR;
  if (ev) ravlin_event_destroy(ev);
  return ok;
}

}  // namespace

/* AlterUserScramCredentials makes users that then log in over SCRAM with
 * their passwords (and not with another); DescribeUserScramCredentials
 * matches ConfigCommand; a deletion removes one mechanism and its log-in. */
TEST(AdminScramBroker, UpsertLogInDescribeDelete) {
  // The test is skipped only when no broker was set up and none is required. Past this point, a
  // security broker that does not start is a failure.
  if (!std::getenv("OSTREL_KAFKA_BOOTSTRAP") && !ravlin_test::KafkaRequired())
    GTEST_SKIP() << "no broker peers (scripts/test.sh starts them)";
  const ScramBroker *b = SecurityBroker();
  ASSERT_NE(b, nullptr) << "test/peers/kafka/start.sh --profile security failed";
  Admin a(b->plaintext);
  // The security broker may be reused, so the process id keeps users left by one run apart from
  // those of the next.
  const std::string pid = std::to_string(getpid());
  const std::string user = "admin-scram-" + pid, other = "admin-scram-other-" + pid;
  const std::string pw256 = "pw-256-" + pid, pw512 = "pw-512-" + pid;
  // Sends the alterations, destroys them and returns one "user:ERROR" string per response. The
  // strings are sorted, so expected values must be in sorted order too: "admin-scram-" followed by
  // a digit sorts before "admin-scram-other-". The caller must not use the alterations again.
  auto alter = [&](std::vector<ravlin_UserScramCredentialAlteration_t *> alts) {
    ravlin_AlterUserScramCredentials(a.rk, alts.data(), alts.size(), nullptr, a.q);
    ravlin_UserScramCredentialAlteration_destroy_array(alts.data(), alts.size());
    ravlin_event_t *ev = a.Result();
    std::vector<std::string> out;
    if (!ev) return out;
    EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
    size_t cnt;
    const ravlin_AlterUserScramCredentials_result_response_t **rs =
        ravlin_AlterUserScramCredentials_result_responses(ev, &cnt);
    for (size_t i = 0; i < cnt; i++)
      out.push_back(std::string(ravlin_AlterUserScramCredentials_result_response_user(rs[i])) + ":" +
                    ravlin_err2name(ravlin_error_code(ravlin_AlterUserScramCredentials_result_response_error(rs[i]))));
    ravlin_event_destroy(ev);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The pointer refers to the string's own storage and is good only as long as that string lives.
  // For the literal salt below, a temporary string is made that lasts until the end of the whole
  // expression, alter call included.
  auto pw = [](const std::string &p) { return reinterpret_cast<const unsigned char *>(p.data()); };

  /* Two users in one request: a drawn salt and a given one. */
  EXPECT_EQ(alter({ravlin_UserScramCredentialUpsertion_new(user.c_str(), RAVLIN_SCRAM_MECHANISM_SHA_256, 4096,
                                                           pw(pw256), pw256.size(), nullptr, 0),
                   ravlin_UserScramCredentialUpsertion_new(other.c_str(), RAVLIN_SCRAM_MECHANISM_SHA_512, 8192,
                                                           pw(pw512), pw512.size(), pw("fixed-salt"), 10)}),
            (std::vector<std::string>{user + ":NO_ERROR", other + ":NO_ERROR"}));
  /* A second mechanism for the first user. */
  EXPECT_EQ(alter({ravlin_UserScramCredentialUpsertion_new(user.c_str(), RAVLIN_SCRAM_MECHANISM_SHA_512, 5000,
                                                           pw(pw512), pw512.size(), nullptr, 0)}),
            (std::vector<std::string>{user + ":NO_ERROR"}));

  /* The credentials reach the broker's SCRAM cache. */
  EXPECT_TRUE(WaitUntil([&] { return LogsIn(b, "SCRAM-SHA-256", user, pw256); }, 30000));
  EXPECT_TRUE(WaitUntil([&] { return LogsIn(b, "SCRAM-SHA-512", user, pw512); }, 30000));
  EXPECT_TRUE(LogsIn(b, "SCRAM-SHA-512", other, pw512));
  // This is a valid password of the same user, but for the other mechanism, so the refusal shows
  // that each mechanism keeps its own credential.
  EXPECT_FALSE(LogsIn(b, "SCRAM-SHA-256", user, pw512));

  // Writes each credential the way ConfigCommand prints it, for example
  // "SCRAM-SHA-256=iterations=4096", so the strings can be searched for in the tool's output.
  auto describe = [&](const std::string &u) {
    const char *users[] = {u.c_str()};
    ravlin_DescribeUserScramCredentials(a.rk, users, 1, nullptr, a.q);
    ravlin_event_t *ev = a.Result();
    std::set<std::string> described;
    if (!ev) return described;
    EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
    size_t cnt;
    const ravlin_UserScramCredentialsDescription_t **ds = ravlin_DescribeUserScramCredentials_result_descriptions(ev, &cnt);
    EXPECT_EQ(cnt, 1u);
    for (size_t d = 0; d < cnt; d++) {
      EXPECT_STREQ(ravlin_UserScramCredentialsDescription_user(ds[d]), u.c_str());
      ravlin_resp_err_t err = ravlin_error_code(ravlin_UserScramCredentialsDescription_error(ds[d]));
      // An error of the user goes into the same set under its name, so an unexpected one breaks
      // the caller's comparison.
      if (err) described.insert(ravlin_err2name(err));
      for (size_t i = 0; i < ravlin_UserScramCredentialsDescription_scramcredentialinfo_count(ds[d]); i++) {
        const ravlin_ScramCredentialInfo_t *info = ravlin_UserScramCredentialsDescription_scramcredentialinfo(ds[d], i);
        described.insert(std::string(ravlin_ScramCredentialInfo_mechanism(info) == RAVLIN_SCRAM_MECHANISM_SHA_256
                                         ? "SCRAM-SHA-256"
                                         : "SCRAM-SHA-512") +
                         "=iterations=" + std::to_string(ravlin_ScramCredentialInfo_iterations(info)));
      }
    }
    ravlin_event_destroy(ev);
    return described;
  };
  // Returns the tool's output as it is; callers search it for a credential or check that a
  // mechanism is absent.
  auto config_command = [&](const std::string &u) {
    int st;
    return Java("kafka.admin.ConfigCommand --bootstrap-server " + b->plaintext +
                    " --describe --entity-type users --entity-name " + u,
                &st);
  };
  std::set<std::string> described = describe(user);
  EXPECT_EQ(described, (std::set<std::string>{"SCRAM-SHA-256=iterations=4096", "SCRAM-SHA-512=iterations=5000"}));
  std::string shown = config_command(user);
  for (const auto &d : described) EXPECT_NE(shown.find(d), std::string::npos) << shown;

  /* Delete SHA-256 of the first user: that log-in stops working, the other stays. */
  EXPECT_EQ(alter({ravlin_UserScramCredentialDeletion_new(user.c_str(), RAVLIN_SCRAM_MECHANISM_SHA_256)}),
            (std::vector<std::string>{user + ":NO_ERROR"}));
  // A deletion, like an upsert, may take a moment to reach the log-in check, so the refusal is
  // waited for.
  EXPECT_TRUE(WaitUntil([&] { return !LogsIn(b, "SCRAM-SHA-256", user, pw256); }, 30000));
  EXPECT_TRUE(LogsIn(b, "SCRAM-SHA-512", user, pw512));
  // The iteration count 5000 shows that the remaining credential is the one written by the second
  // request, left unchanged by the deletion.
  EXPECT_EQ(describe(user), (std::set<std::string>{"SCRAM-SHA-512=iterations=5000"}));
  shown = config_command(user);
  EXPECT_EQ(shown.find("SCRAM-SHA-256"), std::string::npos) << shown;
  /* Deleting what is not there is the user's own error. */
  EXPECT_EQ(alter({ravlin_UserScramCredentialDeletion_new(user.c_str(), RAVLIN_SCRAM_MECHANISM_SHA_256)}),
            (std::vector<std::string>{user + ":RESOURCE_NOT_FOUND"}));
}

/* The shared Connect worker's group has the protocol type "connect": it is no
 * consumer group, so DescribeConsumerGroups says so for it and
 * ListConsumerGroups leaves it out. */
TEST(AdminGroupsBroker, ConnectGroupIsNoConsumerGroup) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  if (!std::getenv("OSTREL_CONNECT_URL")) {
    if (ravlin_test::KafkaRequired()) { FAIL() << "no Connect worker: OSTREL_CONNECT_URL unset"; }
    GTEST_SKIP() << "no Connect worker";
  }
  // The group the Connect worker must be running under; the same name is written out in the error
  // text expected below.
  const std::string connect_group = "ostrel-connect";
  Admin a(bootstrap);
  const char *groups[] = {connect_group.c_str()};
  ravlin_DescribeConsumerGroups(a.rk, groups, 1, nullptr, a.q);
  ravlin_event_t *ev = a.Result();
  ASSERT_NE(ev, nullptr);
  // The call as a whole succeeds; that the group is of another type is reported on its description
  // only.
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR);
  size_t cnt;
  const ravlin_ConsumerGroupDescription_t **d = ravlin_DescribeConsumerGroups_result_groups(ev, &cnt);
  ASSERT_EQ(cnt, 1u);
  const ravlin_error_t *err = ravlin_ConsumerGroupDescription_error(d[0]);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(ravlin_error_code(err), RAVLIN_RESP_ERR__INVALID_ARG);
  // The text ends with the group's protocol type in brackets, which tells a reader what kind of
  // group it is instead.
  EXPECT_STREQ(ravlin_error_string(err), "GroupId ostrel-connect is not a consumer group (connect).");
  EXPECT_EQ(ravlin_ConsumerGroupDescription_member_count(d[0]), 0u);
  ravlin_event_destroy(ev);

  ravlin_ListConsumerGroups(a.rk, nullptr, a.q);
  ev = a.Result();
  ASSERT_NE(ev, nullptr);
  const ravlin_ConsumerGroupListing_t **ls = ravlin_ListConsumerGroups_result_valid(ev, &cnt);
  // One side is a std::string, so this compares the names' characters and not two pointers.
  for (size_t i = 0; i < cnt; i++) EXPECT_NE(ravlin_ConsumerGroupListing_group_id(ls[i]), connect_group);
  ravlin_event_destroy(ev);
}
