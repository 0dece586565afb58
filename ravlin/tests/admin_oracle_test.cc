// The admin request encoders against Kafka's own schemas: every version the
// library sends that kafka-clients still holds is read back by the schema
// oracle (the KafkaSchema probe), its JSON fields compared with what the case
// asked for and its bytes with what Kafka writes from that JSON; the versions
// Kafka 4 removed are compared with golden bytes laid out by hand. A broker
// object whose version table the case sets makes the encoder pick the version.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin/ravlin_admin.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "ravlin.h"
#include "ravlin_proto_test_util.h"

using namespace ravlin_test;

namespace {

/* Every field of want is in got with the same value (arrays element by
 * element, of the same length); got may hold more (schema defaults). */
bool Holds(const nlohmann::json &got, const nlohmann::json &want, const std::string &at, std::string *why) {
  // The comma operator stores the message and yields false, so each failing check leaves through
  // one statement. The first mismatch ends the walk, which means why names a single place; on
  // success why is left as it was.
  if (want.is_object()) {
    if (!got.is_object()) return *why = at + ": not an object", false;
    for (auto it = want.begin(); it != want.end(); ++it) {
      // This test has to come before the lookup below: got is const, and operator[] on a const
      // json object must not be given a key that is absent.
      if (!got.contains(it.key())) return *why = at + "." + it.key() + ": missing", false;
      // The path grows with the recursion. Starting from an empty string, a wrong replica count in
      // the second topic is reported as ".topics[1].replicationFactor".
      if (!Holds(got[it.key()], it.value(), at + "." + it.key(), why)) return false;
    }
    return true;
  }
  if (want.is_array()) {
    // Length is part of the match, so an empty array in want accepts only an empty array. Null is
    // not an array and goes to the plain comparison further down, which keeps null and [] apart;
    // the cases rely on that for "assignments" and "configurationKeys".
    if (!got.is_array() || got.size() != want.size())
      return *why = at + ": " + got.dump() + " is not like " + want.dump(), false;
    for (size_t i = 0; i < want.size(); i++)
      if (!Holds(got[i], want[i], at + "[" + std::to_string(i) + "]", why)) return false;
    return true;
  }
  // Numbers, strings, booleans and null end here and are compared by value, so a number never
  // equals its string form.
  if (got != want) return *why = at + ": " + got.dump() + " != " + want.dump(), false;
  return true;
}

// Builds one topic for the admin list; the caller owns the result. A negative parts or rf asks for
// the broker's default, and a null config value is passed on as null.
ravlin_NewTopic_t *Topic(const char *name, int parts, int rf,
                         std::vector<std::pair<const char *, const char *>> configs = {},
                         std::vector<std::vector<int32_t>> assignment = {}) {
  char errstr[256];
  ravlin_NewTopic_t *t = ravlin_NewTopic_new(name, parts, rf, errstr, sizeof errstr);
  // The helpers use EXPECT and not ASSERT because a fatal gtest assertion returns void, which does
  // not compile in a function that returns a pointer.
  EXPECT_NE(t, nullptr) << errstr;
  for (auto &[k, v] : configs) EXPECT_EQ(ravlin_NewTopic_set_config(t, k, v), RAVLIN_RESP_ERR_NO_ERROR);
  // The position in the outer vector is the partition id. For {{1, 2}, {2, 3}} partition 0 gets
  // brokers 1 and 2, and partition 1 gets brokers 2 and 3.
  for (size_t p = 0; p < assignment.size(); p++)
    EXPECT_EQ(ravlin_NewTopic_set_replica_assignment(t, static_cast<int32_t>(p), assignment[p].data(),
                                                     assignment[p].size(), errstr, sizeof errstr),
              RAVLIN_RESP_ERR_NO_ERROR)
        << errstr;
  return t;
}

// Serves both AlterConfigs and DescribeConfigs. For a describe only the config names reach the
// request, so those cases pass "" as the value; a resource without configs is sent with a null key
// list, not an empty one.
ravlin_ConfigResource_t *Resource(ravlin_ResourceType_t type, const char *name,
                                  std::vector<std::pair<const char *, const char *>> configs) {
  ravlin_ConfigResource_t *r = ravlin_ConfigResource_new(type, name);
  for (auto &[k, v] : configs) EXPECT_EQ(ravlin_ConfigResource_set_config(r, k, v), RAVLIN_RESP_ERR_NO_ERROR);
  return r;
}

// Like Resource, but each entry also has an operation. DELETE has no value and passes nullptr,
// which the request shows as a null value.
ravlin_ConfigResource_t *Incremental(ravlin_ResourceType_t type, const char *name,
                                     std::vector<std::tuple<const char *, ravlin_AlterConfigOpType_t, const char *>> ops) {
  ravlin_ConfigResource_t *r = ravlin_ConfigResource_new(type, name);
  for (auto &[k, op, v] : ops) {
    // Success is a null pointer here and not an error code. A returned error belongs to the
    // caller, so it is destroyed after its text has been streamed.
    ravlin_error_t *e = ravlin_ConfigResource_add_incremental_config(r, k, op, v);
    EXPECT_EQ(e, nullptr) << (e ? ravlin_error_string(e) : "");
    if (e) ravlin_error_destroy(e);
  }
  return r;
}

// Makes a concrete binding for CreateAcls. In contrast to Filter, the cases give it a name,
// principal and host every time.
ravlin_AclBinding_t *Acl(ravlin_ResourceType_t type, const char *name, ravlin_ResourcePatternType_t pattern,
                         const char *principal, const char *host, ravlin_AclOperation_t op,
                         ravlin_AclPermissionType_t perm) {
  char errstr[256];
  ravlin_AclBinding_t *b = ravlin_AclBinding_new(type, name, pattern, principal, host, op, perm, errstr, sizeof errstr);
  EXPECT_NE(b, nullptr) << errstr;
  return b;
}

// A null name, principal or host leaves that field unrestricted and is written as null in the
// request. The result goes into the same lists as the bindings, so Acls below takes both.
ravlin_AclBindingFilter_t *Filter(ravlin_ResourceType_t type, const char *name, ravlin_ResourcePatternType_t pattern,
                                  const char *principal, const char *host, ravlin_AclOperation_t op,
                                  ravlin_AclPermissionType_t perm) {
  char errstr[256];
  ravlin_AclBindingFilter_t *b =
      ravlin_AclBindingFilter_new(type, name, pattern, principal, host, op, perm, errstr, sizeof errstr);
  EXPECT_NE(b, nullptr) << errstr;
  return b;
}

/* The arguments of one call: the list the admin op would hold. */
using Args = std::function<void(kes_list_t *)>;

// The topics are made inside the returned function, not captured ready made. One Args value may be
// copied or used by several cases, and each call must fill its list with objects of its own,
// because the list frees them when it is destroyed.
Args NewTopics(std::function<std::vector<ravlin_NewTopic_t *>()> make) {
  return [make](kes_list_t *l) {
    // The list passed in is uninitialised memory, so every Args function has to call kes_list_init
    // before it adds anything.
    kes_list_init(l, 4, ravlin_NewTopic_free);
    for (auto *t : make()) kes_list_add(l, t);
  };
}

// t1 has plain counts and configs, t2 has explicit replicas. Although t2 is created with 2
// partitions, the expected request has -1 for both its partition count and its replication factor,
// since the assignments carry that information.
Args TwoTopics() {
  return NewTopics([] {
    return std::vector<ravlin_NewTopic_t *>{
        Topic("t1", 3, 2, {{"cleanup.policy", "compact"}, {"min.insync.replicas", "1"}}),
        Topic("t2", 2, -1, {}, {{1, 2}, {2, 3}})};
  });
}

Args DeleteTopics() {
  return [](kes_list_t *l) {
    kes_list_init(l, 2, ravlin_DeleteTopic_free);
    kes_list_add(l, ravlin_DeleteTopic_new("t1"));
    kes_list_add(l, ravlin_DeleteTopic_new("t2"));
  };
}

// t1 grows to a total of 5 with two replica assignments, t2 grows to 4 with none. The expected
// request lists the assignments of t1 by position without an index, and shows null for t2.
Args NewPartitions() {
  return [](kes_list_t *l) {
    char errstr[256];
    kes_list_init(l, 2, ravlin_NewPartitions_free);
    ravlin_NewPartitions_t *a = ravlin_NewPartitions_new("t1", 5, errstr, sizeof errstr);
    int32_t r0[] = {1, 2}, r1[] = {3, 1};
    // The index is the position in the request's assignments list, counted from 0, and not a
    // partition id of the topic: index 0 comes out as the first "brokerIds", [1,2].
    EXPECT_EQ(ravlin_NewPartitions_set_replica_assignment(a, 0, r0, 2, errstr, sizeof errstr), 0) << errstr;
    EXPECT_EQ(ravlin_NewPartitions_set_replica_assignment(a, 1, r1, 2, errstr, sizeof errstr), 0) << errstr;
    kes_list_add(l, a);
    kes_list_add(l, ravlin_NewPartitions_new("t2", 4, errstr, sizeof errstr));
  };
}

// Same pattern as NewTopics: make runs at every call. The resource lists rely on this, as
// alter_resources alone is used by four cases.
Args Resources(std::function<std::vector<ravlin_ConfigResource_t *>()> make) {
  return [make](kes_list_t *l) {
    kes_list_init(l, 2, ravlin_ConfigResource_free);
    for (auto *r : make()) kes_list_add(l, r);
  };
}

// Holds bindings and filters alike, and frees both with ravlin_AclBinding_free.
Args Acls(std::function<std::vector<ravlin_AclBinding_t *>()> make) {
  return [make](kes_list_t *l) {
    kes_list_init(l, 2, ravlin_AclBinding_free);
    for (auto *b : make()) kes_list_add(l, b);
  };
}

// With all set, the partition list stays null, which stands for every partition and gives
// "topicPartitions":null. An empty parts vector alone would pass an empty list instead.
Args Elect(ravlin_ElectionType_t type, std::vector<std::pair<const char *, int32_t>> parts, bool all = false) {
  return [=](kes_list_t *l) {
    // The list wants a callback taking void *, so this lambda restores the type. It captures
    // nothing, which is what lets it convert to a plain function pointer.
    kes_list_init(l, 1, [](void *p) { ravlin_ElectLeaders_destroy(static_cast<ravlin_ElectLeaders_t *>(p)); });
    ravlin_topic_partition_list_t *tp = all ? nullptr : List(parts);
    kes_list_add(l, ravlin_ElectLeaders_new(type, tp));
    if (tp) ravlin_topic_partition_list_destroy(tp);
  };
}

// Group names are plain strings in the list: each is duplicated with kes_strdup so that std::free
// can release it. An empty names vector still gives an initialised, empty list, as
// ListConsumerGroups needs.
Args Groups(std::vector<const char *> names) {
  return [names](kes_list_t *l) {
    kes_list_init(l, static_cast<int>(names.size()), std::free);
    for (const char *n : names) kes_list_add(l, kes_strdup(n));
  };
}

// One builder for the list, alter and delete forms of group offsets. T must be named by the caller
// because no parameter mentions it, while New and Destroy are deduced from the arguments.
template <typename T, typename New, typename Destroy>
Args GroupOffsets(New make, Destroy, const char *group,
                  std::vector<std::tuple<const char *, int32_t, int64_t>> ps, bool all = false) {
  return [=](kes_list_t *l) {
    // The callback must not capture, or it could not become a function pointer. That is why the
    // destroyer comes in as a type and is created afresh here, and why the Destroy argument itself
    // has no name.
    kes_list_init(l, 1, [](void *p) { Destroy{}(static_cast<T *>(p)); });
    ravlin_topic_partition_list_t *tp = nullptr;
    // A null list asks for every partition of the group and is expected as "topics":null.
    if (!all) {
      tp = ravlin_topic_partition_list_new(static_cast<int>(ps.size()));
      // The order given is kept here. Several cases put topic b before a on purpose, while the
      // expected request has a first, so they also check that the encoder sorts. The offset
      // matters only to the alter cases; the others pass -1.
      for (const auto &[t, p, o] : ps) ravlin_topic_partition_list_add(tp, t, p)->offset = o;
    }
    kes_list_add(l, make(group, tp));
    if (tp) ravlin_topic_partition_list_destroy(tp);
  };
}

// The destroy functions are wrapped in stateless structs so that GroupOffsets can take each one as
// a type and default construct it inside its callback.
struct DestroyDelete {
  void operator()(ravlin_DeleteConsumerGroupOffsets_t *p) const { ravlin_DeleteConsumerGroupOffsets_destroy(p); }
};
struct DestroyAlter {
  void operator()(ravlin_AlterConsumerGroupOffsets_t *p) const { ravlin_AlterConsumerGroupOffsets_destroy(p); }
};
struct DestroyList {
  void operator()(ravlin_ListConsumerGroupOffsets_t *p) const { ravlin_ListConsumerGroupOffsets_destroy(p); }
};

// Sets both filters whatever the version. Versions 0 and 3 are expected to leave them out without
// an error, version 4 sends the states only, and version 5 sends states and types. The names come
// out in array order: "Stable", then "Empty".
void GroupFilters(ravlin_AdminOptions_t *o) {
  const ravlin_consumer_group_state_t states[] = {RAVLIN_CONSUMER_GROUP_STATE_STABLE,
                                                  RAVLIN_CONSUMER_GROUP_STATE_EMPTY};
  const ravlin_consumer_group_type_t types[] = {RAVLIN_CONSUMER_GROUP_TYPE_CLASSIC,
                                                RAVLIN_CONSUMER_GROUP_TYPE_CONSUMER};
  ravlin_error_t *e = ravlin_AdminOptions_set_match_consumer_group_states(o, states, 2);
  EXPECT_EQ(e, nullptr);
  // The setters return an error object that the caller owns, so it is released before e is used
  // again for the second call.
  if (e) ravlin_error_destroy(e);
  e = ravlin_AdminOptions_set_match_consumer_group_types(o, types, 2);
  EXPECT_EQ(e, nullptr);
  if (e) ravlin_error_destroy(e);
}

// Used at versions 0 and 4 of DescribeConsumerGroups. Version 0 has no place for the flag, and its
// request is expected to go out without it.
void AuthorizedOps(ravlin_AdminOptions_t *o) {
  ravlin_error_t *e = ravlin_AdminOptions_set_include_authorized_operations(o, 1);
  EXPECT_EQ(e, nullptr);
  if (e) ravlin_error_destroy(e);
}

// Used from OffsetFetch version 7 on, the cases whose expected JSON has "requireStable":true.
void RequireStable(ravlin_AdminOptions_t *o) {
  ravlin_error_t *e = ravlin_AdminOptions_set_require_stable_offsets(o, 1);
  EXPECT_EQ(e, nullptr);
  if (e) ravlin_error_destroy(e);
}

// One row of the table. The test looks at refusal first, then golden, then json, so a row fills
// exactly one of them and leaves the others empty. The members after golden have defaults, so
// short rows can stop there.
struct Case {
  const char *what;
  ravlin_admin_Request_cb_t *build;
  // A max above v shows that the encoder stops at its own highest version; with max equal to v the
  // broker sets the limit. CreateTopics is offered 0..9 and picks 4, but offered 0..3 it has only
  // 3 to pick from.
  int16_t key, max; /* the broker offers versions 0..max of key */
  // Not checked for refusals; rows that offer only the Metadata key put -1 here.
  int16_t v;        /* the version the encoder picks */
  Args args;
  bool validate_only;
  // Used twice: the decoded request must hold these fields, and Kafka writes its own bytes from
  // this text. A field left out takes the schema default in the second use, so any value that
  // differs from its default has to be given.
  std::string json;   /* the request Kafka should read, for versions it holds */
  std::string golden; /* hex of the body, for the versions Kafka 4 removed */
  // Compared with errstr as a whole, so a change in the encoder's wording has to be repeated here.
  std::string refusal = {}; /* or the text of a refusal with nothing queued */
  std::function<void(ravlin_AdminOptions_t *)> opts = {}; /* options beyond the common ones */
};

/* The topic requests' JSON. */
const std::string kTwoTopics =
    R"("topics":[{"name":"t1","numPartitions":3,"replicationFactor":2,"assignments":[],)"
    R"("configs":[{"name":"cleanup.policy","value":"compact"},{"name":"min.insync.replicas","value":"1"}]},)"
    R"({"name":"t2","numPartitions":-1,"replicationFactor":-1,"assignments":[{"partitionIndex":0,"brokerIds":[1,2]},)"
    R"({"partitionIndex":1,"brokerIds":[2,3]}],"configs":[]}],"timeoutMs":1234)";

// The layout of CreateTopics 0 and 1 for TwoTopics: a topic count, then per topic the name,
// partition count, replication factor, assignments and configs, and last the timeout. The flag is
// written as 1, so the row for version 1 must set validate_only.
std::string TwoTopicsGolden(bool with_validate) {
  Bytes b;
  b.i32(2);
  // Topic t1: 3 partitions, replication factor 2, an assignment count of 0 and a config count of
  // 2, followed by the two name and value pairs.
  Str(b, "t1").i32(3).i16(2).i32(0).i32(2);
  Str(Str(b, "cleanup.policy"), "compact");
  Str(Str(b, "min.insync.replicas"), "1");
  // Topic t2: both counts are -1 because replicas are given, then 2 assignments follow.
  Str(b, "t2").i32(-1).i16(-1).i32(2);
  // Each assignment is a partition id, a replica count and the broker ids, so this one reads
  // partition 0, 2 replicas, brokers 1 and 2.
  b.i32(0).i32(2).i32(1).i32(2);
  b.i32(1).i32(2).i32(2).i32(3);
  // The config count of t2. An empty array still takes its four bytes.
  b.i32(0);
  b.i32(1234);
  // Version 0 ends with the timeout, which is why the encoder refuses validate_only there.
  if (with_validate) b.i8(1);
  return Hex(b.s);
}

std::string DeleteTopicsGolden() {
  Bytes b;
  b.i32(2);
  // The inner Str returns the buffer, so the names are written from the inside out: t1, then t2,
  // then the timeout.
  Str(Str(b, "t1"), "t2").i32(1234);
  return Hex(b.s);
}

std::string DescribeConfigsGolden() {
  Bytes b;
  b.i32(2);
  // Resource type 2 is a topic. Its 2 config names follow without values, although Resource was
  // given "" for each.
  Str(b.i8(2), "t1").i32(2);
  Str(Str(b, "retention.ms"), "cleanup.policy");
  // Type 4 is a broker, named by its id as a string. The -1 is a null array, which asks for all
  // configs; a 0 would ask for none. Nothing follows, since the synonyms flag begins with version
  // 1.
  Str(b.i8(4), "2").i32(-1);
  return Hex(b.s);
}

/* A binding or filter of the version-0 ACL requests: no pattern type. */
Bytes &Acl0(Bytes &b, int type, const char *name, const char *principal, const char *host, int op, int perm) {
  // Fields go out in the order type, name, principal, host, operation, permission. A null name,
  // principal or host is allowed, as the filters need it.
  b.i8(type);
  Str(b, name);
  Str(b, principal);
  Str(b, host);
  // Returns the buffer so that calls can be nested to append several entries.
  return b.i8(op).i8(perm);
}

// Builds the argument makers and expected texts shared between rows first, then the table. Rows of
// one API reuse the same arguments across versions, so what differs in their expected output comes
// from the version alone.
std::vector<Case> Cases() {
  auto describe_resources = Resources([] {
    return std::vector<ravlin_ConfigResource_t *>{
        Resource(RAVLIN_RESOURCE_TOPIC, "t1", {{"retention.ms", ""}, {"cleanup.policy", ""}}),
        Resource(RAVLIN_RESOURCE_BROKER, "2", {})};
  });
  auto alter_resources = Resources([] {
    return std::vector<ravlin_ConfigResource_t *>{
        Resource(RAVLIN_RESOURCE_TOPIC, "t1", {{"retention.ms", "1000"}, {"cleanup.policy", "compact,delete"}}),
        Resource(RAVLIN_RESOURCE_BROKER, "2", {{"log.cleaner.threads", "2"}})};
  });
  // Covers the four operations once each; they are expected as configOperation 0 to 3 in the order
  // set, delete, append, subtract.
  auto incremental_resources = Resources([] {
    return std::vector<ravlin_ConfigResource_t *>{
        Incremental(RAVLIN_RESOURCE_TOPIC, "t1",
                    {{"retention.ms", RAVLIN_ALTER_CONFIG_OP_TYPE_SET, "1000"},
                     {"cleanup.policy", RAVLIN_ALTER_CONFIG_OP_TYPE_DELETE, nullptr},
                     {"leader.replication.throttled.replicas", RAVLIN_ALTER_CONFIG_OP_TYPE_APPEND, "0:1"},
                     {"follower.replication.throttled.replicas", RAVLIN_ALTER_CONFIG_OP_TYPE_SUBTRACT, "1:2"}}),
        Incremental(RAVLIN_RESOURCE_BROKER, "2", {{"log.cleaner.threads", RAVLIN_ALTER_CONFIG_OP_TYPE_SET, "2"}})};
  });
  // One text serves AlterConfigs 0, 1 and 2, because these versions carry the same fields. It has
  // validateOnly true, so every row using it must set validate_only.
  const std::string alter_json =
      R"({"resources":[{"resourceType":2,"resourceName":"t1","configs":[{"name":"retention.ms","value":"1000"},)"
      R"({"name":"cleanup.policy","value":"compact,delete"}]},{"resourceType":4,"resourceName":"2",)"
      R"("configs":[{"name":"log.cleaner.threads","value":"2"}]}],"validateOnly":true})";
  // Here validateOnly is false, so the rows using it must leave validate_only unset.
  const std::string incremental_json =
      R"({"resources":[{"resourceType":2,"resourceName":"t1","configs":[)"
      R"({"name":"retention.ms","configOperation":0,"value":"1000"},)"
      R"({"name":"cleanup.policy","configOperation":1,"value":null},)"
      R"({"name":"leader.replication.throttled.replicas","configOperation":2,"value":"0:1"},)"
      R"({"name":"follower.replication.throttled.replicas","configOperation":3,"value":"1:2"}]},)"
      R"({"resourceType":4,"resourceName":"2","configs":[{"name":"log.cleaner.threads","configOperation":0,"value":"2"}]}],)"
      R"("validateOnly":false})";

  // The second binding is PREFIXED, which version 0 cannot express. The whole request is then
  // refused, even though the first binding is literal.
  auto create_acls = Acls([] {
    return std::vector<ravlin_AclBinding_t *>{
        Acl(RAVLIN_RESOURCE_TOPIC, "t1", RAVLIN_RESOURCE_PATTERN_LITERAL, "User:alice", "*", RAVLIN_ACL_OPERATION_READ,
            RAVLIN_ACL_PERMISSION_TYPE_ALLOW),
        Acl(RAVLIN_RESOURCE_GROUP, "g-", RAVLIN_RESOURCE_PATTERN_PREFIXED, "User:bob", "10.0.0.1",
            RAVLIN_ACL_OPERATION_DESCRIBE, RAVLIN_ACL_PERMISSION_TYPE_DENY)};
  });
  // A literal binding only, so that version 0 can carry it.
  auto create_literal_acl = Acls([] {
    return std::vector<ravlin_AclBinding_t *>{Acl(RAVLIN_RESOURCE_BROKER, "kafka-cluster",
                                                  RAVLIN_RESOURCE_PATTERN_LITERAL, "User:alice", "*",
                                                  RAVLIN_ACL_OPERATION_ALTER_CONFIGS, RAVLIN_ACL_PERMISSION_TYPE_ALLOW)};
  });
  // MATCH has no counterpart in version 0, so this filter is refused there and sent at version 1
  // with patternTypeFilter 2.
  auto match_filter = Acls([] {
    return std::vector<ravlin_AclBinding_t *>{Filter(RAVLIN_RESOURCE_ANY, nullptr, RAVLIN_RESOURCE_PATTERN_MATCH,
                                                     nullptr, nullptr, RAVLIN_ACL_OPERATION_ANY,
                                                     RAVLIN_ACL_PERMISSION_TYPE_ANY)};
  });
  auto literal_filter = Acls([] {
    return std::vector<ravlin_AclBinding_t *>{Filter(RAVLIN_RESOURCE_TOPIC, "t1", RAVLIN_RESOURCE_PATTERN_LITERAL,
                                                     "User:alice", nullptr, RAVLIN_ACL_OPERATION_WRITE,
                                                     RAVLIN_ACL_PERMISSION_TYPE_ALLOW)};
  });
  // Mixes LITERAL and ANY, the two pattern types version 0 accepts for filters. The bytes of
  // version 0 do not tell them apart; version 1 writes 3 and 1.
  auto delete_filters = Acls([] {
    return std::vector<ravlin_AclBinding_t *>{
        Filter(RAVLIN_RESOURCE_TOPIC, "t1", RAVLIN_RESOURCE_PATTERN_LITERAL, "User:alice", nullptr,
               RAVLIN_ACL_OPERATION_WRITE, RAVLIN_ACL_PERMISSION_TYPE_ALLOW),
        Filter(RAVLIN_RESOURCE_GROUP, nullptr, RAVLIN_RESOURCE_PATTERN_ANY, nullptr, "*", RAVLIN_ACL_OPERATION_ALL,
               RAVLIN_ACL_PERMISSION_TYPE_DENY)};
  });
  auto delete_prefixed = Acls([] {
    return std::vector<ravlin_AclBinding_t *>{Filter(RAVLIN_RESOURCE_TOPIC, "t", RAVLIN_RESOURCE_PATTERN_PREFIXED,
                                                     nullptr, nullptr, RAVLIN_ACL_OPERATION_ANY,
                                                     RAVLIN_ACL_PERMISSION_TYPE_ANY)};
  });
  // Kept without its braces, so it can be the whole body of DescribeAcls as well as the first
  // element of the filters array of DeleteAcls.
  const std::string literal_filter_json =
      R"("resourceTypeFilter":2,"resourceNameFilter":"t1","patternTypeFilter":3,"principalFilter":"User:alice",)"
      R"("hostFilter":null,"operation":4,"permissionType":3)";

  Bytes create_acls0, describe_acls0, delete_acls0;
  // A count of 1, then the binding: type 4 is the broker resource, 11 is ALTER_CONFIGS and 3 is
  // ALLOW.
  Acl0(create_acls0.i32(1), 4, "kafka-cluster", "User:alice", "*", 11, 3);
  // DescribeAcls carries a single filter, so no count comes first.
  Acl0(describe_acls0, 2, "t1", "User:alice", nullptr, 4, 3);
  // The inner call appends the topic filter after the count of 2, and the outer one then appends
  // the group filter: type 3, null name and principal, operation 2 (ALL), permission 2 (DENY).
  Acl0(Acl0(delete_acls0.i32(2), 2, "t1", "User:alice", nullptr, 4, 3), 3, nullptr, nullptr, "*", 2, 2);

  // UNCLEAN goes out as electionType 1, a field that starts with version 1; the version 0 row
  // therefore uses elect_preferred. The three partitions are expected grouped by topic: a with
  // [0,2] and b with [1].
  auto elect = Elect(RAVLIN_ELECTION_TYPE_UNCLEAN, {{"a", 0}, {"a", 2}, {"b", 1}});
  auto elect_preferred = Elect(RAVLIN_ELECTION_TYPE_PREFERRED, {{"a", 0}, {"a", 2}, {"b", 1}});
  auto elect_all = Elect(RAVLIN_ELECTION_TYPE_PREFERRED, {}, true);
  const std::string elect_parts =
      R"("topicPartitions":[{"topic":"a","partitions":[0,2]},{"topic":"b","partitions":[1]}],"timeoutMs":1234)";

  // These refusals concern a -1 that has no replica assignment behind it. Topic d is refused at
  // version 3 and accepted at version 4, while t2 of TwoTopics sends -1 even at version 0 because
  // its replicas are explicit.
  const char *kip464 = "Default partition count (KIP-464) not supported by broker, requires broker version <= 2.4.0";
  const char *kip464rf =
      "Default replication factor (KIP-464) not supported by broker, requires broker version <= 2.4.0";
  const char *acls_unsupported = "ACLs Admin API (KIP-140) not supported by broker, requires broker version >= 0.11.0.0";

  std::vector<Case> cases = {
      {"CreateTopics 0", ravlin_CreateTopicsRequest, RAVLINP_CreateTopics, 0, 0, TwoTopics(), false, "",
       TwoTopicsGolden(false)},
      {"CreateTopics 0 validate_only", ravlin_CreateTopicsRequest, RAVLINP_CreateTopics, 0, 0, TwoTopics(), true,
       "", "",
       "CreateTopics.validate_only=true not supported by broker"},
      {"CreateTopics 1", ravlin_CreateTopicsRequest, RAVLINP_CreateTopics, 1, 1, TwoTopics(), true, "",
       TwoTopicsGolden(true)},
      {"CreateTopics 3 default partitions", ravlin_CreateTopicsRequest, RAVLINP_CreateTopics, 3, 3,
       NewTopics([] { return std::vector<ravlin_NewTopic_t *>{Topic("d", -1, 3)}; }), false, "", "", kip464},
      {"CreateTopics 3 default replication", ravlin_CreateTopicsRequest, RAVLINP_CreateTopics, 3, 3,
       NewTopics([] { return std::vector<ravlin_NewTopic_t *>{Topic("d", 2, -1)}; }), false, "", "", kip464rf},
      {"CreateTopics 4 defaults", ravlin_CreateTopicsRequest, RAVLINP_CreateTopics, 9, 4, NewTopics([] {
         // From version 4 on, -1 may go out for both counts. The null value of segment.ms must
         // arrive as null and not as an empty string.
         return std::vector<ravlin_NewTopic_t *>{Topic("d", -1, -1, {{"retention.ms", "1"}, {"segment.ms", nullptr}})};
       }),
       false,
       R"({"topics":[{"name":"d","numPartitions":-1,"replicationFactor":-1,"assignments":[],)"
       R"("configs":[{"name":"retention.ms","value":"1"},{"name":"segment.ms","value":null}]}],)"
       R"("timeoutMs":1234,"validateOnly":false})",
       ""},
      {"DeleteTopics 0", ravlin_DeleteTopicsRequest, RAVLINP_DeleteTopics, 0, 0, DeleteTopics(), false, "",
       DeleteTopicsGolden()},
      {"DeleteTopics 1", ravlin_DeleteTopicsRequest, RAVLINP_DeleteTopics, 9, 1, DeleteTopics(), false,
       R"({"topicNames":["t1","t2"],"timeoutMs":1234})", ""},
      {"CreatePartitions 0", ravlin_CreatePartitionsRequest, RAVLINP_CreatePartitions, 9, 0, NewPartitions(), true,
       R"({"topics":[{"name":"t1","count":5,"assignments":[{"brokerIds":[1,2]},{"brokerIds":[3,1]}]},)"
       R"({"name":"t2","count":4,"assignments":null}],"timeoutMs":1234,"validateOnly":true})",
       ""},
      {"AlterConfigs 0", ravlin_AlterConfigsRequest, RAVLINP_AlterConfigs, 0, 0, alter_resources, true, alter_json, ""},
      {"AlterConfigs 1", ravlin_AlterConfigsRequest, RAVLINP_AlterConfigs, 1, 1, alter_resources, true, alter_json, ""},
      {"AlterConfigs 2", ravlin_AlterConfigsRequest, RAVLINP_AlterConfigs, 9, 2, alter_resources, true, alter_json, ""},
      {"IncrementalAlterConfigs 0", ravlin_IncrementalAlterConfigsRequest, RAVLINP_IncrementalAlterConfigs, 0, 0,
       incremental_resources, false, incremental_json, ""},
      {"IncrementalAlterConfigs 1", ravlin_IncrementalAlterConfigsRequest, RAVLINP_IncrementalAlterConfigs, 9, 1,
       incremental_resources, false, incremental_json, ""},
      {"DescribeConfigs 0", ravlin_DescribeConfigsRequest, RAVLINP_DescribeConfigs, 0, 0, describe_resources, false, "",
       DescribeConfigsGolden()},
      {"DescribeConfigs 1", ravlin_DescribeConfigsRequest, RAVLINP_DescribeConfigs, 9, 1, describe_resources, false,
       R"({"resources":[{"resourceType":2,"resourceName":"t1","configurationKeys":["retention.ms","cleanup.policy"]},)"
       R"({"resourceType":4,"resourceName":"2","configurationKeys":null}],"includeSynonyms":true})",
       ""},
      {"CreateAcls 0", ravlin_CreateAclsRequest, RAVLINP_CreateAcls, 0, 0, create_literal_acl, false, "",
       Hex(create_acls0.s)},
      {"CreateAcls 0 prefixed", ravlin_CreateAclsRequest, RAVLINP_CreateAcls, 0, 0, create_acls, false, "", "",
       "Broker only supports LITERAL resource pattern types"},
      {"CreateAcls 1", ravlin_CreateAclsRequest, RAVLINP_CreateAcls, 9, 1, create_acls, false,
       R"({"creations":[{"resourceType":2,"resourceName":"t1","resourcePatternType":3,"principal":"User:alice",)"
       R"("host":"*","operation":3,"permissionType":3},{"resourceType":3,"resourceName":"g-",)"
       R"("resourcePatternType":4,"principal":"User:bob","host":"10.0.0.1","operation":8,"permissionType":2}]})",
       ""},
      {"DescribeAcls 0", ravlin_DescribeAclsRequest, RAVLINP_DescribeAcls, 0, 0, literal_filter, false, "",
       Hex(describe_acls0.s)},
      {"DescribeAcls 0 match", ravlin_DescribeAclsRequest, RAVLINP_DescribeAcls, 0, 0, match_filter, false, "", "",
       "Broker only supports LITERAL and ANY resource pattern types"},
      {"DescribeAcls 1", ravlin_DescribeAclsRequest, RAVLINP_DescribeAcls, 9, 1, literal_filter, false,
       "{" + literal_filter_json + "}", ""},
      {"DescribeAcls 1 match", ravlin_DescribeAclsRequest, RAVLINP_DescribeAcls, 9, 1, match_filter, false,
       R"({"resourceTypeFilter":1,"resourceNameFilter":null,"patternTypeFilter":2,"principalFilter":null,)"
       R"("hostFilter":null,"operation":1,"permissionType":1})",
       ""},
      {"DeleteAcls 0", ravlin_DeleteAclsRequest, RAVLINP_DeleteAcls, 0, 0, delete_filters, false, "",
       Hex(delete_acls0.s)},
      {"DeleteAcls 0 prefixed", ravlin_DeleteAclsRequest, RAVLINP_DeleteAcls, 0, 0, delete_prefixed, false, "", "",
       "Broker only supports LITERAL and ANY resource pattern types"},
      {"DeleteAcls 1", ravlin_DeleteAclsRequest, RAVLINP_DeleteAcls, 9, 1, delete_filters, false,
       "{\"filters\":[{" + literal_filter_json +
           R"(},{"resourceTypeFilter":3,"resourceNameFilter":null,"patternTypeFilter":1,"principalFilter":null,)"
           R"("hostFilter":"*","operation":2,"permissionType":2}]})",
       ""},
      {"DeleteAcls 1 prefixed", ravlin_DeleteAclsRequest, RAVLINP_DeleteAcls, 9, 1, delete_prefixed, false,
       R"({"filters":[{"resourceTypeFilter":2,"resourceNameFilter":"t","patternTypeFilter":4,"principalFilter":null,)"
       R"("hostFilter":null,"operation":1,"permissionType":1}]})",
       ""},
      {"ElectLeaders 0", ravlin_ElectLeadersRequest, RAVLINP_ElectLeaders, 0, 0, elect_preferred, false,
       "{" + elect_parts + "}", ""},
      {"ElectLeaders 1", ravlin_ElectLeadersRequest, RAVLINP_ElectLeaders, 1, 1, elect, false,
       R"({"electionType":1,)" + elect_parts + "}", ""},
      {"ElectLeaders 2", ravlin_ElectLeadersRequest, RAVLINP_ElectLeaders, 9, 2, elect, false,
       R"({"electionType":1,)" + elect_parts + "}", ""},
      {"ElectLeaders 1 every partition", ravlin_ElectLeadersRequest, RAVLINP_ElectLeaders, 1, 1, elect_all, false,
       R"({"electionType":0,"topicPartitions":null,"timeoutMs":1234})", ""},
      {"ElectLeaders 2 every partition", ravlin_ElectLeadersRequest, RAVLINP_ElectLeaders, 9, 2, elect_all, false,
       R"({"electionType":0,"topicPartitions":null,"timeoutMs":1234})", ""},
      {"ListConsumerGroups 0", ravlin_admin_ListConsumerGroupsRequest, RAVLINP_ListGroups, 0, 0, Groups({}), false,
       "{}", "", "", GroupFilters},
      {"ListConsumerGroups 3", ravlin_admin_ListConsumerGroupsRequest, RAVLINP_ListGroups, 3, 3, Groups({}), false,
       "{}", "", "", GroupFilters},
      {"ListConsumerGroups 4", ravlin_admin_ListConsumerGroupsRequest, RAVLINP_ListGroups, 4, 4, Groups({}), false,
       R"({"statesFilter":["Stable","Empty"]})", "", "", GroupFilters},
      {"ListConsumerGroups 5", ravlin_admin_ListConsumerGroupsRequest, RAVLINP_ListGroups, 9, 5, Groups({}), false,
       R"({"statesFilter":["Stable","Empty"],"typesFilter":["Classic","Consumer"]})", "", "", GroupFilters},
      {"ListConsumerGroups 5 unfiltered", ravlin_admin_ListConsumerGroupsRequest, RAVLINP_ListGroups, 9, 5,
       Groups({}), false, R"({"statesFilter":[],"typesFilter":[]})", ""},
      {"DescribeConsumerGroups 0", ravlin_admin_DescribeConsumerGroupsRequest, RAVLINP_DescribeGroups, 0, 0,
       Groups({"g1", "g2"}), false, R"({"groups":["g2","g1"]})", "", "", AuthorizedOps},
      {"DescribeConsumerGroups 4", ravlin_admin_DescribeConsumerGroupsRequest, RAVLINP_DescribeGroups, 9, 4,
       Groups({"g1", "g2"}), false, R"({"groups":["g2","g1"],"includeAuthorizedOperations":true})", "", "",
       AuthorizedOps},
      {"ListConsumerGroupOffsets 1", ravlin_ListConsumerGroupOffsetsRequest, RAVLINP_OffsetFetch, 1, 1,
       GroupOffsets<ravlin_ListConsumerGroupOffsets_t>(ravlin_ListConsumerGroupOffsets_new, DestroyList{}, "g",
                                                       {{"b", 1, -1}, {"a", 0, -1}, {"a", 2, -1}}),
       false, R"({"groupId":"g","topics":[{"name":"a","partitionIndexes":[0,2]},{"name":"b","partitionIndexes":[1]}]})",
       ""},
      {"ListConsumerGroupOffsets 7", ravlin_ListConsumerGroupOffsetsRequest, RAVLINP_OffsetFetch, 7, 7,
       GroupOffsets<ravlin_ListConsumerGroupOffsets_t>(ravlin_ListConsumerGroupOffsets_new, DestroyList{}, "g",
                                                       {{"b", 1, -1}, {"a", 0, -1}}),
       false,
       R"({"groupId":"g","topics":[{"name":"a","partitionIndexes":[0]},{"name":"b","partitionIndexes":[1]}],)"
       R"("requireStable":true})",
       "", "", RequireStable},
      {"ListConsumerGroupOffsets 9", ravlin_ListConsumerGroupOffsetsRequest, RAVLINP_OffsetFetch, 10, 9,
       GroupOffsets<ravlin_ListConsumerGroupOffsets_t>(ravlin_ListConsumerGroupOffsets_new, DestroyList{}, "g",
                                                       {{"b", 1, -1}, {"a", 0, -1}}),
       false,
       R"({"groups":[{"groupId":"g","memberId":null,"memberEpoch":-1,"topics":[{"name":"a","partitionIndexes":[0]},)"
       R"({"name":"b","partitionIndexes":[1]}]}],"requireStable":true})",
       "", "", RequireStable},
      {"ListConsumerGroupOffsets 9 every partition", ravlin_ListConsumerGroupOffsetsRequest, RAVLINP_OffsetFetch, 10,
       9,
       GroupOffsets<ravlin_ListConsumerGroupOffsets_t>(ravlin_ListConsumerGroupOffsets_new, DestroyList{}, "g", {},
                                                       true),
       false, R"({"groups":[{"groupId":"g","memberId":null,"memberEpoch":-1,"topics":null}],"requireStable":false})",
       ""},
      {"AlterConsumerGroupOffsets 2", ravlin_AlterConsumerGroupOffsetsRequest, RAVLINP_OffsetCommit, 2, 2,
       GroupOffsets<ravlin_AlterConsumerGroupOffsets_t>(ravlin_AlterConsumerGroupOffsets_new, DestroyAlter{}, "g",
                                                        {{"b", 1, 7}, {"a", 0, 5}}),
       false,
       R"({"groupId":"g","generationIdOrMemberEpoch":-1,"memberId":"","retentionTimeMs":-1,"topics":[)"
       R"({"name":"a","partitions":[{"partitionIndex":0,"committedOffset":5,"committedMetadata":""}]},)"
       R"({"name":"b","partitions":[{"partitionIndex":1,"committedOffset":7,"committedMetadata":""}]}]})",
       ""},
      {"AlterConsumerGroupOffsets 9", ravlin_AlterConsumerGroupOffsetsRequest, RAVLINP_OffsetCommit, 10, 9,
       GroupOffsets<ravlin_AlterConsumerGroupOffsets_t>(ravlin_AlterConsumerGroupOffsets_new, DestroyAlter{}, "g",
                                                        {{"b", 1, 7}, {"a", 0, 5}}),
       false,
       R"({"groupId":"g","generationIdOrMemberEpoch":-1,"memberId":"","groupInstanceId":null,"topics":[)"
       R"({"name":"a","partitions":[{"partitionIndex":0,"committedOffset":5,"committedLeaderEpoch":-1,)"
       R"("committedMetadata":""}]},{"name":"b","partitions":[{"partitionIndex":1,"committedOffset":7,)"
       R"("committedLeaderEpoch":-1,"committedMetadata":""}]}]})",
       ""},
      {"DeleteConsumerGroupOffsets 0", ravlin_admin_OffsetDeleteRequest, RAVLINP_OffsetDelete, 9, 0,
       GroupOffsets<ravlin_DeleteConsumerGroupOffsets_t>(ravlin_DeleteConsumerGroupOffsets_new, DestroyDelete{}, "g",
                                                         {{"a", 0, -1}, {"a", 1, -1}, {"b", 3, -1}}),
       false,
       R"({"groupId":"g","topics":[{"name":"a","partitions":[{"partitionIndex":0},{"partitionIndex":1}]},)"
       R"({"name":"b","partitions":[{"partitionIndex":3}]}]})",
       ""},
      {"CreateTopics without the ApiKey", ravlin_CreateTopicsRequest, RAVLINP_Metadata, 12, -1, TwoTopics(), false, "",
       "", "Topic Admin API (KIP-4) not supported by broker, requires broker version >= 0.10.2.0"},
      {"DeleteTopics without the ApiKey", ravlin_DeleteTopicsRequest, RAVLINP_Metadata, 12, -1, DeleteTopics(), false,
       "", "", "Topic Admin API (KIP-4) not supported by broker, requires broker version >= 0.10.2.0"},
      {"AlterConfigs without the ApiKey", ravlin_AlterConfigsRequest, RAVLINP_Metadata, 12, -1, alter_resources, false,
       "", "", "AlterConfigs (KIP-133) not supported by broker, requires broker version >= 0.11.0"},
      {"IncrementalAlterConfigs without the ApiKey", ravlin_IncrementalAlterConfigsRequest, RAVLINP_Metadata, 12, -1,
       incremental_resources, false, "", "",
       "IncrementalAlterConfigs (KIP-339) not supported by broker, requires broker version >= 2.3.0"},
      {"DescribeConfigs without the ApiKey", ravlin_DescribeConfigsRequest, RAVLINP_Metadata, 12, -1,
       describe_resources, false, "", "",
       "DescribeConfigs (KIP-133) not supported by broker, requires broker version >= 0.11.0"},
      {"DescribeAcls without the ApiKey", ravlin_DescribeAclsRequest, RAVLINP_Metadata, 12, -1, literal_filter, false,
       "", "", acls_unsupported},
      {"DeleteAcls without the ApiKey", ravlin_DeleteAclsRequest, RAVLINP_Metadata, 12, -1, delete_filters, false, "",
       "", acls_unsupported},
      {"ListConsumerGroups without the ApiKey", ravlin_admin_ListConsumerGroupsRequest, RAVLINP_Metadata, 12, -1,
       Groups({}), false, "", "", "ListGroupsRequest not supported by broker"},
      {"DescribeConsumerGroups without the ApiKey", ravlin_admin_DescribeConsumerGroupsRequest, RAVLINP_Metadata, 12,
       -1, Groups({"g1"}), false, "", "", "DescribeGroupsRequest not supported by broker"},
      {"CreateAcls without the ApiKey", ravlin_CreateAclsRequest, RAVLINP_Metadata, 12, -1, create_acls, false, "", "",
       acls_unsupported},
      {"CreatePartitions without the ApiKey", ravlin_CreatePartitionsRequest, RAVLINP_Metadata, 12, -1, NewPartitions(),
       false, "", "", "CreatePartitions (KIP-195) not supported by broker, requires broker version >= 1.0.0"},
      {"ElectLeaders without the ApiKey", ravlin_ElectLeadersRequest, RAVLINP_Metadata, 12, -1, elect, false, "", "",
       "ElectLeaders Admin API (KIP-460) not supported by broker, requires broker version >= 2.4.0"},
  };
  return cases;
}

}  // namespace

/* Each encoder at each version it sends: what Kafka reads from the bytes
 * holds every field the case asked for, and the bytes are the ones Kafka
 * writes for that request; removed versions match their golden bytes;
 * refusals queue nothing. */
TEST(AdminEncodeOracle, EveryVersionAsKafkaReadsIt) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  TestHandle th;
  // Built on the handle above, so it is declared after it and destroyed before it.
  TestBroker tb(&th.rk);
  // Has to outlive sent, which keeps pointers to its elements.
  const std::vector<Case> cases = Cases();
  struct Sent {
    const Case *c;
    int16_t v;
    std::string body;
  };
  // Only requests with a json text are kept here. Each adds two commands in step, so entry i owns
  // answers 2i and 2i + 1.
  std::vector<Sent> sent;
  std::vector<std::string> cmds;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Offers this one key and nothing else. A row that names Metadata thereby hides the API its
    // encoder looks for.
    SetVersions(tb.rkb, {{c.key, 0, c.max}});
    ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(&th.rk, RAVLIN_ADMIN_OP_ANY);
    char errstr[512] = "";
    // The 1234 that appears as timeoutMs in the expected JSON and near the end of the topic golden
    // bytes.
    ASSERT_EQ(ravlin_AdminOptions_set_operation_timeout(o, 1234, errstr, sizeof errstr), RAVLIN_RESP_ERR_NO_ERROR)
        << errstr;
    if (c.validate_only) {
      ASSERT_EQ(ravlin_AdminOptions_set_validate_only(o, 1, errstr, sizeof errstr), RAVLIN_RESP_ERR_NO_ERROR)
          << errstr;
    }
    if (c.opts) c.opts(o);
    kes_list_t args;
    c.args(&args);
    // Cleared so that a refusal text found later can only come from the encoder.
    errstr[0] = '\0';
    ravlin_resp_err_t err = c.build(tb.rkb, &args, o, errstr, sizeof errstr, ravlin_replyq_t{}, NoReply, nullptr);
    // The arguments and options go away before the request is looked at, so the encoded bytes must
    // not depend on them.
    kes_list_destroy(&args);
    ravlin_AdminOptions_destroy(o);
    // Refusals are settled before the key and version checks, as there is no request to read a
    // header from.
    if (!c.refusal.empty()) {
      EXPECT_EQ(err, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
      EXPECT_EQ(std::string(errstr), c.refusal);
      EXPECT_EQ(ravlin_bufq_cnt(&tb.rkb->outbufs), 0) << "a refused request is never queued";
      // Empties the queue in case a request was queued after all; the next case takes
      // outbufs.first as its own.
      Drop(tb.rkb);
      continue;
    }
    ASSERT_EQ(err, RAVLIN_RESP_ERR_NO_ERROR) << errstr;
    ravlin_buf_t *rkbuf = tb.rkb->outbufs.first;
    ASSERT_NE(rkbuf, nullptr);
    EXPECT_EQ(rkbuf->reqhdr.ApiKey, c.key);
    // The version is read from the request, and this value, not c.v, goes into the commands. If
    // the encoder picks another version, the probe still reads the bytes with the schema they were
    // written for.
    int16_t v = rkbuf->reqhdr.ApiVersion;
    EXPECT_EQ(v, c.v) << "the highest version both sides speak";
    // The body is taken as hex text while the buffer still exists; Drop on the next line lets it
    // go.
    std::string body = TakeBody(tb.rkb);
    Drop(tb.rkb);
    // These versions have no schema left in Kafka, so the comparison ends here and no command is
    // sent.
    if (!c.golden.empty()) {
      EXPECT_EQ(body, c.golden);
      continue;
    }
    sent.push_back({&c, v, body});
    // The two commands go in opposite directions: the first has Kafka read our bytes, the second
    // has it write its own from the expected JSON.
    cmds.push_back("req2json " + std::to_string(c.key) + " " + std::to_string(v) + " " + body);
    cmds.push_back("json2req " + std::to_string(c.key) + " " + std::to_string(v) + " " + c.json);
  }
  // All commands go to the probe in one call after the loop, so it is asked once and not once per
  // case.
  auto answers = KafkaSchema(cp, cmds);
  // Fatal, because the loop below indexes answers by position, and a missing one would shift every
  // later pair.
  ASSERT_EQ(answers.size(), 2 * sent.size());
  for (size_t i = 0; i < sent.size(); i++) {
    const Sent &s = sent[i];
    SCOPED_TRACE(std::string(s.c->what) + " (version " + std::to_string(s.v) + ")");
    const std::string &got = answers[2 * i], &want = answers[2 * i + 1];
    // Parsing with exceptions turned off gives a discarded value for text that is not JSON, so an
    // error message from the probe is shown as the reason and does not throw.
    auto decoded = nlohmann::json::parse(got, nullptr, false);
    ASSERT_FALSE(decoded.is_discarded()) << "Kafka could not read " << s.body << ": " << got;
    std::string why;
    // Names the field that differs, but cannot notice a field the case left out: "{}" for
    // ListConsumerGroups 0 is held by any object.
    EXPECT_TRUE(Holds(decoded, nlohmann::json::parse(s.c->json), "", &why)) << why << "\nKafka read: " << got;
    // The stricter check: an unexpected value in a field the case did not name changes the bytes
    // and fails here, as would a different encoding of equal values.
    EXPECT_EQ(s.body, want) << "Kafka writes the request as " << want;
  }
}
