// The admin interface against three real Apache Kafka 4.3.1 nodes with an
// authorizer (start.sh's "admin" profile, one instance per run shared by
// these tests, started on first use): ACLs granted and taken back by our
// CreateAcls and DeleteAcls decide what a SCRAM user may read (a simple
// consumer of a refused topic gets the refusal as an error event) and which
// operations DescribeTopics tells it it may do; our preferred election moves
// a leader back that the brokers leave away from its preferred replica; a
// SCRAM user made by our AlterUserScramCredentials logs in with Kafka's
// console consumer. The brokers' state is read back with Kafka's own
// TopicCommand.
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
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

using ravlin_test::Java;
using ravlin_test::MakeConf;
using ravlin_test::UniqueTopic;

namespace {

struct AdminCluster {
  std::string bootstrap, sasl_bootstrap;
  std::string node_bootstrap[3];
  int node_pid[3] = {0, 0, 0};
  std::string super_user, super_password, user, password;
};

std::string ReadSecret(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

/* The run's admin cluster: started (or reused) once per process. */
const AdminCluster *Cluster() {
  static std::once_flag once;
  static std::optional<AdminCluster> cluster;
  std::call_once(once, [] {
    std::optional<std::string> env = ravlin_test::StartProfile("admin", "admin");
    if (!env) return;
    const std::string &out = *env;
    AdminCluster c;
    c.bootstrap = ravlin_test::EnvValue(out, "OSTREL_KAFKA_ADMIN_BOOTSTRAP");
    c.sasl_bootstrap = ravlin_test::EnvValue(out, "OSTREL_KAFKA_ADMIN_SASL_BOOTSTRAP");
    for (int i = 0; i < 3; i++) {
      std::string node = "OSTREL_KAFKA_ADMIN_NODE" + std::to_string(i + 1);
      c.node_bootstrap[i] = ravlin_test::EnvValue(out, node + "_BOOTSTRAP");
      c.node_pid[i] = std::atoi(ravlin_test::EnvValue(out, node + "_PID").c_str());
    }
    c.super_user = ravlin_test::EnvValue(out, "OSTREL_KAFKA_ADMIN_SUPER_USER");
    c.super_password = ReadSecret(ravlin_test::EnvValue(out, "OSTREL_KAFKA_ADMIN_SUPER_PASSWORD_FILE"));
    c.user = ravlin_test::EnvValue(out, "OSTREL_KAFKA_ADMIN_USER");
    c.password = ReadSecret(ravlin_test::EnvValue(out, "OSTREL_KAFKA_ADMIN_PASSWORD_FILE"));
    std::string classpath = ravlin_test::EnvValue(out, "OSTREL_KAFKA_CLASSPATH");
    if (!classpath.empty()) setenv("OSTREL_KAFKA_CLASSPATH", classpath.c_str(), 0);
    if (!c.bootstrap.empty() && !c.sasl_bootstrap.empty() && !c.password.empty() && !c.super_password.empty() &&
        c.node_pid[0] > 0 && c.node_pid[1] > 0 && c.node_pid[2] > 0)
      cluster = c;
  });
  return cluster ? &*cluster : nullptr;
}

/* The tests of the cluster run in processes of their own, side by side: a
 * test that pauses a node holds this lock exclusively, the others share it,
 * so no test meets a node paused by another. */
class ClusterLock {
 public:
  explicit ClusterLock(int mode) {
    const std::string path = "/tmp/ravlin-admin-profile-tests-" + std::to_string(getuid()) + ".lock";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) flock(fd_, mode);
  }
  ~ClusterLock() {
    if (fd_ >= 0) close(fd_);
  }
  ClusterLock(const ClusterLock &) = delete;
  ClusterLock &operator=(const ClusterLock &) = delete;

 private:
  int fd_ = -1;
};

#define ADMIN_CLUSTER_LOCKED_OR_SKIP(var, mode)                                      \
  ClusterLock admin_cluster_lock_(mode);                                             \
  do {                                                                               \
    if (!std::getenv("OSTREL_KAFKA_BOOTSTRAP") && !::ravlin_test::KafkaRequired())   \
      GTEST_SKIP() << "no broker peers (scripts/test.sh starts them)";              \
    var = Cluster();                                                                 \
    ASSERT_NE(var, nullptr) << "test/peers/kafka/start.sh --profile admin failed";   \
  } while (0)
#define ADMIN_CLUSTER_OR_SKIP(var) ADMIN_CLUSTER_LOCKED_OR_SKIP(var, LOCK_SH)

using Props = std::vector<std::pair<std::string, std::string>>;

Props Scram(const std::string &user, const std::string &password) {
  return {{"security.protocol", "sasl_plaintext"},
          {"sasl.mechanisms", "SCRAM-SHA-512"},
          {"sasl.username", user},
          {"sasl.password", password}};
}

ravlin_t *Handle(ravlin_type_t type, const std::string &bootstrap, const Props &props) {
  ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", bootstrap.c_str()}});
  char errstr[512];
  for (const auto &[k, v] : props)
    EXPECT_EQ(ravlin_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr), RAVLIN_CONF_OK) << k << ": " << errstr;
  ravlin_t *rk = ravlin_new(type, conf, errstr, sizeof errstr);
  EXPECT_NE(rk, nullptr) << errstr;
  return rk;
}

using Admin = ravlin_test::AdminClient;

/* What the unprivileged user's consumer sees of partition 0 of the topic
 * from its beginning: the broker's refusal of the topic in its metadata (the
 * error's name), else the first record's value or the name of the first
 * error, or "" when nothing came within 20 seconds. */
std::string FirstRead(const AdminCluster *c, const std::string &topic) {
  ravlin_t *rk = Handle(RAVLIN_CONSUMER, c->sasl_bootstrap, Scram(c->user, c->password));
  if (!rk) return "no consumer";
  std::string seen;
  ravlin_topic_t *rkt = ravlin_topic_new(rk, topic.c_str(), nullptr);
  const ravlin_metadata_t *md = nullptr;
  ravlin_resp_err_t err = ravlin_metadata(rk, 0, rkt, &md, 20000);
  if (err) {
    seen = std::string("metadata: ") + ravlin_err2name(err);
  } else {
    if (md->topic_cnt != 1) seen = "metadata: " + std::to_string(md->topic_cnt) + " topics";
    else if (md->topics[0].err) seen = ravlin_err2name(md->topics[0].err);
    ravlin_metadata_destroy(md);
  }
  if (!seen.empty()) {
    ravlin_topic_destroy(rkt);
    ravlin_destroy(rk);
    return seen;
  }
  EXPECT_EQ(ravlin_consume_start(rkt, 0, RAVLIN_OFFSET_BEGINNING), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
    ravlin_message_t *m = ravlin_consume(rkt, 0, 500);
    if (!m) continue;
    if (!m->err)
      seen = "value:" + std::string(static_cast<const char *>(m->payload), m->len);
    else if (m->err != RAVLIN_RESP_ERR__PARTITION_EOF)
      seen = ravlin_err2name(m->err);
    ravlin_message_destroy(m);
  }
  ravlin_consume_stop(rkt, 0);
  ravlin_topic_destroy(rkt);
  ravlin_destroy(rk);
  return seen;
}

void RecordRefusal(ravlin_t *, int err, const char *, void *opaque) {
  auto *seen = static_cast<std::atomic<int> *>(opaque);
  int none = 0;
  seen->compare_exchange_strong(none, err);
}

/* The name of the error event the unprivileged user's simple consumer gets
 * for partition 0 of the topic, started without asking for its metadata
 * first; "" when none came within 20 seconds. */
std::string RefusalEvent(const AdminCluster *c, const std::string &topic) {
  std::atomic<int> seen{0};
  ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", c->sasl_bootstrap.c_str()}});
  char errstr[512];
  for (const auto &[k, v] : Scram(c->user, c->password))
    EXPECT_EQ(ravlin_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr), RAVLIN_CONF_OK) << errstr;
  ravlin_conf_set_error_cb(conf, RecordRefusal);
  ravlin_conf_set_opaque(conf, &seen);
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
  if (!rk) return std::string("no consumer: ") + errstr;
  ravlin_topic_t *rkt = ravlin_topic_new(rk, topic.c_str(), nullptr);
  EXPECT_EQ(ravlin_consume_start(rkt, 0, RAVLIN_OFFSET_BEGINNING), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!seen.load() && std::chrono::steady_clock::now() < deadline)
    if (ravlin_message_t *m = ravlin_consume(rkt, 0, 200)) ravlin_message_destroy(m);
  ravlin_consume_stop(rkt, 0);
  ravlin_topic_destroy(rkt);
  ravlin_destroy(rk);
  return seen.load() ? ravlin_err2name(static_cast<ravlin_resp_err_t>(seen.load())) : "";
}

/* Looks again, a second after each look, until `done` accepts what `look`
 * gives or the event bound passed (a change of ACLs or credentials reaches
 * every broker through the metadata log, not at once); the last look. */
template <typename Look, typename Done>
auto LookUntil(Look look, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ravlin_test::kEventWaitMs);
  auto seen = look();
  while (!done(seen) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    seen = look();
  }
  return seen;
}

/* Repeats FirstRead until it gives what is wanted; the last outcome. */
std::string ReadUntil(const AdminCluster *c, const std::string &topic, const std::string &want) {
  return LookUntil([&] { return FirstRead(c, topic); }, [&](const std::string &seen) { return seen == want; });
}

void ProduceRecord(const std::string &bootstrap, const std::string &topic, const std::string &value) {
  ravlin_t *rk = Handle(RAVLIN_PRODUCER, bootstrap, {});
  ASSERT_NE(rk, nullptr);
  ASSERT_EQ(ravlin_producev(rk, RAVLIN_VTYPE_TOPIC, topic.c_str(), RAVLIN_VTYPE_PARTITION, 0, RAVLIN_VTYPE_MSGFLAGS,
                            RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_VALUE, value.data(), value.size(), RAVLIN_VTYPE_END),
            RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(ravlin_flush(rk, 60000), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_destroy(rk);
}

/* Partition 0 of the topic as TopicCommand describes it. */
struct Placement {
  int leader = -1;
  std::string replicas, isr;
};

/* TopicCommand's settings while a node is paused: a request to it gives up
 * soon (its port still accepts connections), and the next try asks again. */
std::string QuickConfig() {
  static const std::string path = [] {
    std::string p = "/tmp/ravlin-admin-profile-" + std::to_string(getpid()) + ".properties";
    std::ofstream(p) << "request.timeout.ms=3000\ndefault.api.timeout.ms=6000\n";
    return p;
  }();
  return path;
}

std::optional<Placement> PlacementOf(const std::string &bootstrap, const std::string &topic, bool quick = false) {
  int st;
  std::string out = Java("org.apache.kafka.tools.TopicCommand --bootstrap-server " + bootstrap + " --describe --topic " +
                             topic + (quick ? " --command-config " + QuickConfig() : ""),
                         &st);
  if (st != 0) return std::nullopt;
  std::smatch m;
  static const std::regex line(R"(Partition:\s*0\s+Leader:\s*(-?\d+)\s+Replicas:\s*([\d,]+)\s+Isr:\s*([\d,]*))");
  if (!std::regex_search(out, m, line)) return std::nullopt;
  return Placement{std::stoi(m[1].str()), m[2].str(), m[3].str()};
}

/* Describes until pred holds, for at most `seconds`; the last description
 * (leader -1 and nothing else when no description came). */
template <typename Pred>
Placement DescribeUntil(const std::string &bootstrap, const std::string &topic, Pred pred, bool quick = false,
                        int seconds = 40) {
  Placement last;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  do {
    if (auto p = PlacementOf(bootstrap, topic, quick)) {
      last = *p;
      if (pred(last)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  } while (std::chrono::steady_clock::now() < deadline);
  return last;
}

bool InIsr(const Placement &p, int node) {
  return ("," + p.isr + ",").find("," + std::to_string(node) + ",") != std::string::npos;
}

/* Our CreateAcls of ALLOW bindings for the principal on one resource, one
 * per operation; empty when every binding was created, else what failed. */
std::string Grant(Admin &a, ravlin_ResourceType_t type, const std::string &name, const std::string &principal,
                  const std::vector<ravlin_AclOperation_t> &ops) {
  char errstr[512];
  std::vector<ravlin_AclBinding_t *> bindings;
  for (ravlin_AclOperation_t op : ops) {
    ravlin_AclBinding_t *b =
        ravlin_AclBinding_new(type, name.c_str(), RAVLIN_RESOURCE_PATTERN_LITERAL, principal.c_str(), "*", op,
                              RAVLIN_ACL_PERMISSION_TYPE_ALLOW, errstr, sizeof errstr);
    if (!b) return errstr;
    bindings.push_back(b);
  }
  ravlin_CreateAcls(a.rk, bindings.data(), bindings.size(), nullptr, a.q);
  for (ravlin_AclBinding_t *b : bindings) ravlin_AclBinding_destroy(b);
  ravlin_event_t *ev = a.Result();
  if (!ev) return "no result";
  std::string failed;
  if (ravlin_event_error(ev)) {
    failed = ravlin_event_error_string(ev);
  } else {
    size_t cnt;
    const ravlin_acl_result_t **r = ravlin_CreateAcls_result_acls(ev, &cnt);
    if (cnt != ops.size()) failed = std::to_string(cnt) + " results";
    for (size_t i = 0; failed.empty() && i < cnt; i++)
      if (ravlin_error_code(ravlin_acl_result_error(r[i])))
        failed = ravlin_error_string(ravlin_acl_result_error(r[i]));
  }
  ravlin_event_destroy(ev);
  return failed;
}

/* Our DeleteAcls of every binding of the principal on one resource; how
 * many it removed, or -1 on an error. */
int Revoke(Admin &a, ravlin_ResourceType_t type, const std::string &name, const std::string &principal) {
  char errstr[512];
  ravlin_AclBindingFilter_t *f =
      ravlin_AclBindingFilter_new(type, name.c_str(), RAVLIN_RESOURCE_PATTERN_LITERAL, principal.c_str(), nullptr,
                                  RAVLIN_ACL_OPERATION_ANY, RAVLIN_ACL_PERMISSION_TYPE_ANY, errstr, sizeof errstr);
  if (!f) return -1;
  ravlin_DeleteAcls(a.rk, &f, 1, nullptr, a.q);
  ravlin_AclBinding_destroy(f);
  ravlin_event_t *ev = a.Result();
  if (!ev) return -1;
  int removed = -1;
  size_t cnt;
  const ravlin_DeleteAcls_result_response_t **dr =
      ravlin_event_error(ev) ? nullptr : ravlin_DeleteAcls_result_responses(ev, &cnt);
  if (dr && cnt == 1 && !ravlin_error_code(ravlin_DeleteAcls_result_response_error(dr[0]))) {
    size_t matched;
    ravlin_DeleteAcls_result_response_matching_acls(dr[0], &matched);
    removed = static_cast<int>(matched);
  }
  ravlin_event_destroy(ev);
  return removed;
}

/* The operations our DescribeTopics with include_authorized_operations
 * reports for one topic, by name in the enumeration's order ("READ,DESCRIBE"),
 * or "error: ..." when the call or the topic failed. */
std::string AuthorizedOperations(const std::string &bootstrap, const Props &props, const std::string &topic) {
  Admin a(bootstrap, props);
  if (!a.rk) return "error: no handle";
  ravlin_AdminOptions_t *opts = ravlin_AdminOptions_new(a.rk, RAVLIN_ADMIN_OP_DESCRIBETOPICS);
  if (ravlin_error_t *e = ravlin_AdminOptions_set_include_authorized_operations(opts, 1)) {
    std::string msg = std::string("error: ") + ravlin_error_string(e);
    ravlin_error_destroy(e);
    ravlin_AdminOptions_destroy(opts);
    return msg;
  }
  const char *names[] = {topic.c_str()};
  ravlin_TopicCollection_t *topics = ravlin_TopicCollection_of_topic_names(names, 1);
  ravlin_DescribeTopics(a.rk, topics, opts, a.q);
  ravlin_TopicCollection_destroy(topics);
  ravlin_AdminOptions_destroy(opts);
  ravlin_event_t *ev = a.Result();
  if (!ev) return "error: no result";
  std::string seen;
  size_t cnt = 0;
  const ravlin_TopicDescription_t **d = nullptr;
  if (ravlin_event_error(ev))
    seen = std::string("error: ") + ravlin_event_error_string(ev);
  else if (!(d = ravlin_DescribeTopics_result_topics(ravlin_event_DescribeTopics_result(ev), &cnt)) || cnt != 1)
    seen = "error: " + std::to_string(cnt) + " topics";
  else if (ravlin_error_code(ravlin_TopicDescription_error(d[0])))
    seen = std::string("error: ") + ravlin_error_name(ravlin_TopicDescription_error(d[0]));
  if (seen.empty()) {
    size_t n = 0;
    const ravlin_AclOperation_t *ops = ravlin_TopicDescription_authorized_operations(d[0], &n);
    std::vector<int> sorted(ops, ops + n);
    std::sort(sorted.begin(), sorted.end());
    for (int op : sorted) seen += (seen.empty() ? "" : ",") + std::string(ravlin_AclOperation_name(
                                                                  static_cast<ravlin_AclOperation_t>(op)));
  }
  ravlin_event_destroy(ev);
  return seen;
}

/* Our preferred election of partition 0 of the topic: the partition's
 * result code, or the call's own error. */
ravlin_resp_err_t ElectPreferred(Admin &a, const std::string &topic, std::string *why) {
  ravlin_topic_partition_list_t *parts = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(parts, topic.c_str(), 0);
  ravlin_ElectLeaders_t *el = ravlin_ElectLeaders_new(RAVLIN_ELECTION_TYPE_PREFERRED, parts);
  ravlin_topic_partition_list_destroy(parts);
  ravlin_ElectLeaders(a.rk, el, nullptr, a.q);
  ravlin_ElectLeaders_destroy(el);
  ravlin_event_t *ev = a.Result();
  if (!ev) return RAVLIN_RESP_ERR__TIMED_OUT;
  ravlin_resp_err_t err = ravlin_event_error(ev);
  size_t cnt = 0;
  const ravlin_topic_partition_result_t **r = err ? nullptr : ravlin_ElectLeaders_result_partitions(ev, &cnt);
  if (err) {
    *why = ravlin_event_error_string(ev);
  } else if (cnt != 1 || std::string(ravlin_topic_partition_result_partition(r[0])->topic) != topic ||
             ravlin_topic_partition_result_partition(r[0])->partition != 0) {
    *why = std::to_string(cnt) + " partition results, not topic " + topic + " partition 0";
    err = RAVLIN_RESP_ERR__FAIL;
  } else {
    err = ravlin_error_code(ravlin_topic_partition_result_error(r[0]));
    const char *s = ravlin_error_string(ravlin_topic_partition_result_error(r[0]));
    *why = s ? s : "";
  }
  ravlin_event_destroy(ev);
  return err;
}

}  // namespace

/* A SCRAM user without rights reads nothing; our CreateAcls (sent by the
 * admin super user over SCRAM) grants it READ on one topic, which it can then
 * consume, while another topic stays refused; our DeleteAcls takes the grant
 * back (reporting the binding it removed) and the read is refused again. */
TEST(AdminProfileKafka, AclsDecideWhatAScramUserReads) {
  const AdminCluster *c;
  ADMIN_CLUSTER_OR_SKIP(c);
  const std::string granted = UniqueTopic("acl-granted"), other = UniqueTopic("acl-other");
  ravlin_test::CreateTopic(c->bootstrap, granted, "--partitions 1 --replication-factor 3");
  ravlin_test::CreateTopic(c->bootstrap, other, "--partitions 1 --replication-factor 3");
  ProduceRecord(c->bootstrap, granted, "granted-record");
  ProduceRecord(c->bootstrap, other, "other-record");
  const std::string principal = "User:" + c->user;

  EXPECT_EQ(FirstRead(c, granted), "TOPIC_AUTHORIZATION_FAILED") << "read before any grant";
  /* Started without a look at the metadata: the refusal comes as an error event. */
  EXPECT_EQ(RefusalEvent(c, granted), "TOPIC_AUTHORIZATION_FAILED");

  Admin a(c->sasl_bootstrap, Scram(c->super_user, c->super_password));
  ASSERT_NE(a.rk, nullptr);
  char errstr[512];
  ravlin_AclBinding_t *b =
      ravlin_AclBinding_new(RAVLIN_RESOURCE_TOPIC, granted.c_str(), RAVLIN_RESOURCE_PATTERN_LITERAL, principal.c_str(),
                            "*", RAVLIN_ACL_OPERATION_READ, RAVLIN_ACL_PERMISSION_TYPE_ALLOW, errstr, sizeof errstr);
  ASSERT_NE(b, nullptr) << errstr;
  ravlin_CreateAcls(a.rk, &b, 1, nullptr, a.q);
  ravlin_AclBinding_destroy(b);
  ravlin_event_t *ev = a.Result();
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  size_t cnt;
  const ravlin_acl_result_t **r = ravlin_CreateAcls_result_acls(ev, &cnt);
  ASSERT_EQ(cnt, 1u);
  EXPECT_EQ(ravlin_error_code(ravlin_acl_result_error(r[0])), RAVLIN_RESP_ERR_NO_ERROR)
      << ravlin_error_string(ravlin_acl_result_error(r[0]));
  ravlin_event_destroy(ev);

  EXPECT_EQ(ReadUntil(c, granted, "value:granted-record"), "value:granted-record");
  EXPECT_EQ(FirstRead(c, other), "TOPIC_AUTHORIZATION_FAILED");

  ravlin_AclBindingFilter_t *f = ravlin_AclBindingFilter_new(
      RAVLIN_RESOURCE_TOPIC, granted.c_str(), RAVLIN_RESOURCE_PATTERN_LITERAL, principal.c_str(), nullptr,
      RAVLIN_ACL_OPERATION_ANY, RAVLIN_ACL_PERMISSION_TYPE_ANY, errstr, sizeof errstr);
  ASSERT_NE(f, nullptr) << errstr;
  ravlin_DeleteAcls(a.rk, &f, 1, nullptr, a.q);
  ravlin_AclBinding_destroy(f);
  ev = a.Result();
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  const ravlin_DeleteAcls_result_response_t **dr = ravlin_DeleteAcls_result_responses(ev, &cnt);
  ASSERT_EQ(cnt, 1u);
  EXPECT_EQ(ravlin_error_code(ravlin_DeleteAcls_result_response_error(dr[0])), RAVLIN_RESP_ERR_NO_ERROR)
      << ravlin_error_string(ravlin_DeleteAcls_result_response_error(dr[0]));
  size_t matched;
  const ravlin_AclBinding_t **gone = ravlin_DeleteAcls_result_response_matching_acls(dr[0], &matched);
  ASSERT_EQ(matched, 1u);
  EXPECT_STREQ(ravlin_AclBinding_name(gone[0]), granted.c_str());
  EXPECT_STREQ(ravlin_AclBinding_principal(gone[0]), principal.c_str());
  EXPECT_EQ(ravlin_AclBinding_operation(gone[0]), RAVLIN_ACL_OPERATION_READ);
  ravlin_event_destroy(ev);

  EXPECT_EQ(ReadUntil(c, granted, "TOPIC_AUTHORIZATION_FAILED"), "TOPIC_AUTHORIZATION_FAILED");
}

/* A partition whose preferred leader is node 2 loses that leader while node
 * 2 is paused; after node 2 is back in the ISR the brokers leave the leader
 * where it is (no automatic rebalance), and our preferred election moves it
 * back to node 2. */
TEST(AdminProfileKafka, PreferredElectionMovesALeaderBack) {
  const AdminCluster *c;
  ADMIN_CLUSTER_LOCKED_OR_SKIP(c, LOCK_EX);
  const std::string topic = UniqueTopic("elect");
  ravlin_test::CreateTopic(c->bootstrap, topic, "--replica-assignment 2:1:3");
  const std::string others = c->node_bootstrap[0] + "," + c->node_bootstrap[2];
  /* The brokers run without leader rebalancing: a moved leader stays. */
  int st;
  std::string configs = Java("kafka.admin.ConfigCommand --bootstrap-server " + c->bootstrap +
                                 " --describe --entity-type brokers --entity-name 2 --all",
                             &st);
  ASSERT_EQ(st, 0) << configs;
  EXPECT_NE(configs.find("auto.leader.rebalance.enable=false "), std::string::npos) << configs;
  Placement p = DescribeUntil(c->bootstrap, topic, [](const Placement &p) { return p.leader == 2 && p.isr.size() == 5; });
  ASSERT_EQ(p.leader, 2) << "replicas " << p.replicas << ", isr " << p.isr;
  ASSERT_EQ(p.replicas, "2,1,3");

  /* Node 2 paused past its broker session: the controller fences it. Node 2
   * may be the active controller, and while it is paused a description can
   * wait for it and give up: on a loaded machine this takes a while. */
  ASSERT_EQ(kill(c->node_pid[1], SIGSTOP), 0);
  struct Resume {
    int pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{c->node_pid[1]};
  p = DescribeUntil(
      others, topic, [](const Placement &p) { return p.leader != 2 && p.leader >= 0; }, true, 120);
  kill(c->node_pid[1], SIGCONT);
  ASSERT_NE(p.leader, 2) << "node 2 still leads after its pause";
  ASSERT_GE(p.leader, 0) << (p.replicas.empty() ? "no description while node 2 was paused"
                                                 : "no leader: replicas " + p.replicas + ", isr " + p.isr);

  /* Node 2, just resumed, answers from the metadata it had before its pause (node 2 leading, every replica
   * in sync) until it has caught up, and the tool's admin client asks any node it has learnt of, node 2 too,
   * though it starts from the other two: a description of node 2 in the ISR and leading is that stale view
   * until node 2 has caught up. Another node leads with node 2 back in the ISR once it has. */
  p = DescribeUntil(others, topic, [](const Placement &p) { return InIsr(p, 2) && p.leader != 2 && p.leader >= 0; });
  ASSERT_TRUE(InIsr(p, 2)) << "node 2 did not rejoin the ISR: " << p.isr;
  EXPECT_NE(p.leader, 2) << "the brokers moved the leader back by themselves";
  std::this_thread::sleep_for(std::chrono::seconds(3));
  p = DescribeUntil(others, topic, [](const Placement &) { return true; });
  EXPECT_NE(p.leader, 2) << "the brokers moved the leader back by themselves";

  Admin a(c->bootstrap, {});
  ASSERT_NE(a.rk, nullptr);
  ravlin_topic_partition_list_t *parts = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(parts, topic.c_str(), 0);
  ravlin_ElectLeaders_t *el = ravlin_ElectLeaders_new(RAVLIN_ELECTION_TYPE_PREFERRED, parts);
  ravlin_topic_partition_list_destroy(parts);
  ravlin_ElectLeaders(a.rk, el, nullptr, a.q);
  ravlin_ElectLeaders_destroy(el);
  ravlin_event_t *ev = a.Result();
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  size_t cnt;
  const ravlin_topic_partition_result_t **r = ravlin_ElectLeaders_result_partitions(ev, &cnt);
  ASSERT_EQ(cnt, 1u);
  EXPECT_STREQ(ravlin_topic_partition_result_partition(r[0])->topic, topic.c_str());
  EXPECT_EQ(ravlin_topic_partition_result_partition(r[0])->partition, 0);
  EXPECT_EQ(ravlin_error_code(ravlin_topic_partition_result_error(r[0])), RAVLIN_RESP_ERR_NO_ERROR)
      << ravlin_error_string(ravlin_topic_partition_result_error(r[0]));
  ravlin_event_destroy(ev);

  p = DescribeUntil(c->bootstrap, topic, [](const Placement &p) { return p.leader == 2; });
  EXPECT_EQ(p.leader, 2) << "the preferred election left the leader on node " << p.leader;

  /* With the preferred replica leading again there is nothing to elect. */
  if (p.leader == 2) {
    std::string why;
    EXPECT_EQ(ElectPreferred(a, topic, &why), RAVLIN_RESP_ERR_ELECTION_NOT_NEEDED) << why;
  }
  unlink(QuickConfig().c_str());
}

/* A SCRAM user granted READ and DESCRIBE on one topic by our CreateAcls is
 * told exactly those two operations by our DescribeTopics with authorized
 * operations asked for, on its own SCRAM connection; a super user is told
 * every operation a topic has. */
TEST(AdminProfileKafka, AuthorizedOperationsFollowTheUsersAcls) {
  const AdminCluster *c;
  ADMIN_CLUSTER_OR_SKIP(c);
  const std::string topic = UniqueTopic("authz-ops");
  ravlin_test::CreateTopic(c->bootstrap, topic, "--partitions 1 --replication-factor 3");
  const std::string principal = "User:" + c->user;
  Admin a(c->sasl_bootstrap, Scram(c->super_user, c->super_password));
  ASSERT_NE(a.rk, nullptr);
  ASSERT_EQ(Grant(a, RAVLIN_RESOURCE_TOPIC, topic, principal, {RAVLIN_ACL_OPERATION_READ, RAVLIN_ACL_OPERATION_DESCRIBE}),
            "");
  struct Cleanup {
    Admin &a;
    const std::string &topic, &principal;
    ~Cleanup() { EXPECT_EQ(Revoke(a, RAVLIN_RESOURCE_TOPIC, topic, principal), 2) << "the two grants"; }
  } cleanup{a, topic, principal};

  /* The grants reach every broker through the metadata log. */
  const std::string want = "READ,DESCRIBE";
  EXPECT_EQ(LookUntil([&] { return AuthorizedOperations(c->sasl_bootstrap, Scram(c->user, c->password), topic); },
                      [&](const std::string &seen) { return seen == want; }),
            want);

  EXPECT_EQ(AuthorizedOperations(c->sasl_bootstrap, Scram(c->super_user, c->super_password), topic),
            "READ,WRITE,CREATE,DELETE,ALTER,DESCRIBE,DESCRIBE_CONFIGS,ALTER_CONFIGS");
  EXPECT_EQ(AuthorizedOperations(c->bootstrap, {}, topic),
            "READ,WRITE,CREATE,DELETE,ALTER,DESCRIBE,DESCRIBE_CONFIGS,ALTER_CONFIGS")
      << "ANONYMOUS on the plaintext listener is a super user too";
}

namespace {

std::string RandomHex(size_t bytes) {
  std::random_device rd;
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes; i++) {
    unsigned v = rd() & 0xff;
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

/* Our AlterUserScramCredentials of one alteration: the user's result code
 * (with its text in why), or the call's own error. */
ravlin_resp_err_t AlterScram(Admin &a, ravlin_UserScramCredentialAlteration_t *alt, const std::string &user,
                             std::string *why) {
  ravlin_AlterUserScramCredentials(a.rk, &alt, 1, nullptr, a.q);
  ravlin_UserScramCredentialAlteration_destroy(alt);
  ravlin_event_t *ev = a.Result();
  if (!ev) return RAVLIN_RESP_ERR__TIMED_OUT;
  ravlin_resp_err_t err = ravlin_event_error(ev);
  if (err) {
    *why = ravlin_event_error_string(ev);
  } else {
    size_t cnt = 0;
    const ravlin_AlterUserScramCredentials_result_response_t **r =
        ravlin_AlterUserScramCredentials_result_responses(ravlin_event_AlterUserScramCredentials_result(ev), &cnt);
    if (cnt != 1 || user != ravlin_AlterUserScramCredentials_result_response_user(r[0])) {
      *why = std::to_string(cnt) + " responses, not one for " + user;
      err = RAVLIN_RESP_ERR__FAIL;
    } else {
      const ravlin_error_t *e = ravlin_AlterUserScramCredentials_result_response_error(r[0]);
      err = ravlin_error_code(e);
      *why = err && ravlin_error_string(e) ? ravlin_error_string(e) : "";
    }
  }
  ravlin_event_destroy(ev);
  return err;
}

/* The users our DescribeUserScramCredentials of every user lists, each as
 * "user:mechanism/iterations,..."; "error: ..." when the call failed. */
std::vector<std::string> ScramUsers(Admin &a) {
  ravlin_DescribeUserScramCredentials(a.rk, nullptr, 0, nullptr, a.q);
  ravlin_event_t *ev = a.Result();
  if (!ev) return {"error: no result"};
  std::vector<std::string> users;
  if (ravlin_event_error(ev)) {
    users.push_back(std::string("error: ") + ravlin_event_error_string(ev));
  } else {
    size_t cnt = 0;
    const ravlin_UserScramCredentialsDescription_t **d = ravlin_DescribeUserScramCredentials_result_descriptions(
        ravlin_event_DescribeUserScramCredentials_result(ev), &cnt);
    for (size_t i = 0; i < cnt; i++) {
      std::string u = std::string(ravlin_UserScramCredentialsDescription_user(d[i])) + ":";
      for (size_t j = 0; j < ravlin_UserScramCredentialsDescription_scramcredentialinfo_count(d[i]); j++) {
        const ravlin_ScramCredentialInfo_t *info = ravlin_UserScramCredentialsDescription_scramcredentialinfo(d[i], j);
        u += (j ? "," : "") + std::to_string(ravlin_ScramCredentialInfo_mechanism(info)) + "/" +
             std::to_string(ravlin_ScramCredentialInfo_iterations(info));
      }
      users.push_back(u);
    }
  }
  ravlin_event_destroy(ev);
  return users;
}

/* The entry of the user in ScramUsers' list, "" when it is not listed. */
std::string ScramEntry(const std::vector<std::string> &users, const std::string &user) {
  for (const std::string &u : users)
    if (u.rfind(user + ":", 0) == 0) return u;
  return "";
}

}  // namespace

/* A user made by our AlterUserScramCredentials (random name and password,
 * SCRAM-SHA-256) logs in with Kafka's console consumer over the SCRAM
 * listener and reads what our producer wrote, once our CreateAcls lets it
 * read the topic and use its group; our deletion of the credential then
 * leaves the user out of DescribeUserScramCredentials. The password reaches
 * the console consumer only in a file of mode 0600. */
TEST(AdminProfileKafka, ScramUserMadeByUsLogsInWithTheConsoleConsumer) {
  const AdminCluster *c;
  ADMIN_CLUSTER_OR_SKIP(c);
  const std::string topic = UniqueTopic("scram-user"), group = UniqueTopic("scram-group");
  const std::string user = "ravlin-" + RandomHex(6), password = RandomHex(18), principal = "User:" + user;
  ravlin_test::CreateTopic(c->bootstrap, topic, "--partitions 1 --replication-factor 3");
  ProduceRecord(c->bootstrap, topic, "scram-record");

  Admin a(c->sasl_bootstrap, Scram(c->super_user, c->super_password));
  ASSERT_NE(a.rk, nullptr);
  std::string why;
  ASSERT_EQ(AlterScram(a,
                       ravlin_UserScramCredentialUpsertion_new(
                           user.c_str(), RAVLIN_SCRAM_MECHANISM_SHA_256, 8192,
                           reinterpret_cast<const unsigned char *>(password.data()), password.size(), nullptr, 0),
                       user, &why),
            RAVLIN_RESP_ERR_NO_ERROR)
      << why;
  bool deleted = false;
  struct Cleanup {
    Admin &a;
    const std::string &user, &topic, &group, &principal;
    bool &deleted;
    ~Cleanup() {
      Revoke(a, RAVLIN_RESOURCE_TOPIC, topic, principal);
      Revoke(a, RAVLIN_RESOURCE_GROUP, group, principal);
      std::string why;
      if (!deleted)
        AlterScram(a, ravlin_UserScramCredentialDeletion_new(user.c_str(), RAVLIN_SCRAM_MECHANISM_SHA_256), user, &why);
    }
  } cleanup{a, user, topic, group, principal, deleted};
  auto entry = [&] { return ScramEntry(ScramUsers(a), user); };
  EXPECT_EQ(LookUntil(entry, [](const std::string &e) { return !e.empty(); }), user + ":1/8192")
      << "SCRAM-SHA-256 with the iterations asked for";
  ASSERT_EQ(Grant(a, RAVLIN_RESOURCE_TOPIC, topic, principal, {RAVLIN_ACL_OPERATION_READ}), "");
  ASSERT_EQ(Grant(a, RAVLIN_RESOURCE_GROUP, group, principal, {RAVLIN_ACL_OPERATION_READ}), "");

  char dir[] = "/tmp/ravlin-scram-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string config = std::string(dir) + "/consumer.config";
  int fd = open(config.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  const std::string props =
      "security.protocol=SASL_PLAINTEXT\nsasl.mechanism=SCRAM-SHA-256\n"
      "sasl.jaas.config=org.apache.kafka.common.security.scram.ScramLoginModule required username=\"" +
      user + "\" password=\"" + password + "\";\n";
  ASSERT_EQ(write(fd, props.data(), props.size()), static_cast<ssize_t>(props.size()));
  close(fd);
  struct RemoveDir {
    std::string dir, config;
    ~RemoveDir() {
      unlink(config.c_str());
      rmdir(dir.c_str());
    }
  } remove_dir{dir, config};

  /* The credential and the grants reach every broker through the metadata
   * log: a first login or read may still be refused. */
  auto read = [](const std::string &out) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line == "scram-record") return true;
    return false;
  };
  const std::string out = LookUntil(
      [&] {
        return Java("org.apache.kafka.tools.consumer.ConsoleConsumer --bootstrap-server " + c->sasl_bootstrap +
                    " --topic " + topic + " --group " + group +
                    " --from-beginning --max-messages 1 --timeout-ms 30000 --consumer.config " + config);
      },
      read);
  EXPECT_TRUE(read(out)) << out;

  ASSERT_EQ(AlterScram(a, ravlin_UserScramCredentialDeletion_new(user.c_str(), RAVLIN_SCRAM_MECHANISM_SHA_256), user,
                       &why),
            RAVLIN_RESP_ERR_NO_ERROR)
      << why;
  deleted = true;
  EXPECT_EQ(LookUntil(entry, [](const std::string &e) { return e.empty(); }), "") << "the deleted user is still listed";
}
