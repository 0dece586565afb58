// The admin interface's group, record and SCRAM calls without a real broker:
// the argument checks of every call, the coordinator path and the leader
// fan-out on the mock cluster (retries, a leader that is down, a request
// refused everywhere), the response parsers and mergers against canned
// replies, the request encoders against Kafka's own schemas, and the salted
// password against Python's hashlib.
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "admin/ravlin_admin.h"
#include "assignor/ravlin_assignor.h"
#include "core/ravlin_event.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "kes/kesbase64.h"
#include "metadata/ravlin_metadata.h"
#include "ravlin.h"
#include "ravlin_mock.h"
#include "ravlin_proto_test_util.h"

using namespace ravlin_test;

namespace {

// Runs the admin calls under gtest and checks the result event, the parsed reply or the encoded
// request that comes out. Call tests issue a request on a Handle, which owns a client and the
// queue its results land on, with either an unusable address or the cluster of a Mock behind it.
// Parser tests feed bytes built by hand or by Kafka's schemas through Parse, and encoder tests
// compare a request body with the schema's own bytes. An event taken from the queue belongs to the
// test, which destroys it before the Handle goes.
struct Handle {
  ravlin_t *rk = nullptr;
  ravlin_queue_t *q = nullptr;
  // A failed ravlin_new is reported with EXPECT, because gtest's ASSERT macros return from the
  // function and cannot be used in a constructor.
  explicit Handle(const char *bootstrap) {
    char errstr[512];
    rk = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"bootstrap.servers", bootstrap}}), errstr, sizeof errstr);
    EXPECT_NE(rk, nullptr) << errstr;
    q = ravlin_queue_new(rk);
  }
  // The queue goes before the client it was made from.
  ~Handle() {
    ravlin_queue_destroy(q);
    ravlin_destroy(rk);
  }
  // Waits for the next event and hands it to the caller to destroy. On a time-out it records a
  // failure and still returns null, so the tests check for null before they read the event.
  ravlin_event_t *Result(int timeout_ms = 20000) {
    ravlin_event_t *ev = ravlin_queue_poll(q, timeout_ms);
    EXPECT_NE(ev, nullptr) << "no result event";
    return ev;
  }
};

// A mock cluster hosted by a client handle of its own, torn down cluster first. Tests declare the
// Mock ahead of the Handle that connects to it; C++ destroys locals in reverse, so that client is
// gone before its brokers are.
struct Mock {
  ravlin_t *mrk = nullptr;
  ravlin_mock_cluster_t *mc = nullptr;
  explicit Mock(int brokers) {
    char errstr[512];
    mrk = ravlin_new(RAVLIN_PRODUCER, MakeConf({}), errstr, sizeof errstr);
    mc = ravlin_mock_cluster_new(mrk, brokers);
  }
  ~Mock() {
    ravlin_mock_cluster_destroy(mc);
    ravlin_destroy(mrk);
  }
};

// Builds a list from topic, partition and offset triples in the order given. The caller destroys
// it, and an empty vector gives an empty list, not null.
ravlin_topic_partition_list_t *Parts(const std::vector<std::tuple<const char *, int32_t, int64_t>> &ps) {
  ravlin_topic_partition_list_t *l = ravlin_topic_partition_list_new(static_cast<int>(ps.size()));
  for (const auto &[t, p, o] : ps) ravlin_topic_partition_list_add(l, t, p)->offset = o;
  return l;
}

// Turns each element into text such as t/1=7:NO_ERROR, so a whole list is compared in one step and
// a mismatch prints readably. A null list gives an empty vector.
std::vector<std::string> Entries(const ravlin_topic_partition_list_t *l) {
  std::vector<std::string> out;
  for (int i = 0; l && i < l->cnt; i++)
    out.push_back(std::string(l->elems[i].topic) + "/" + std::to_string(l->elems[i].partition) + "=" +
                  std::to_string(l->elems[i].offset) + ":" + ravlin_err2name(l->elems[i].err));
  return out;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Argument checks: each bad call is refused on the caller's thread, its one
 * result event already on the queue when the call returns. */

TEST(AdminGroupsArgs, RefusedBeforeAnythingIsSent) {
  // The calls below are refused before a connection matters, so no broker has to listen at this
  // address.
  Handle h("127.0.0.1:1");
  using Call = std::function<void()>;
  // The two entries differ in offset alone, so the duplicate checks that use this list must
  // compare topic and partition and leave the offset out.
  ravlin_topic_partition_list_t *dup = Parts({{"t", 0, 1}, {"t", 0, 2}});
  ravlin_topic_partition_list_t *empty = Parts({});
  ravlin_topic_partition_list_t *one = Parts({{"t", 0, 1}});
  auto dg = [](const char *g) { return ravlin_DeleteGroup_new(g); };
  // A case is a call, the event type it must answer with and the exact text. The lambdas capture
  // the lists and the handle by reference and run in the loop further down, so the lists have to
  // live until that loop is over.
  struct Case {
    const char *what;
    Call call;
    int32_t evtype;
    const char *text;
  } cases[] = {
      {"no groups to delete", [&] { ravlin_DeleteGroups(h.rk, nullptr, 0, nullptr, h.q); },
       RAVLIN_EVENT_DELETEGROUPS_RESULT, "No groups to delete"},
      {"groups twice",
       [&] {
         // The repeated name is not next to its twin: g1, g2, g1. A check that only looked at
         // neighbours in the caller's order would miss it.
         ravlin_DeleteGroup_t *g[3] = {dg("g1"), dg("g2"), dg("g1")};
         ravlin_DeleteGroups(h.rk, g, 3, nullptr, h.q);
         ravlin_DeleteGroup_destroy_array(g, 3);
       },
       RAVLIN_EVENT_DELETEGROUPS_RESULT, "Duplicate groups not allowed"},
      {"no groups to describe", [&] { ravlin_DescribeConsumerGroups(h.rk, nullptr, 0, nullptr, h.q); },
       RAVLIN_EVENT_DESCRIBECONSUMERGROUPS_RESULT, "No groups to describe"},
      {"described twice",
       [&] {
         // Again the duplicates stand apart, this time as plain strings that the call takes
         // directly.
         const char *g[] = {"a", "b", "a"};
         ravlin_DescribeConsumerGroups(h.rk, g, 3, nullptr, h.q);
       },
       RAVLIN_EVENT_DESCRIBECONSUMERGROUPS_RESULT, "Duplicate groups not allowed"},
      {"two offset deletions",
       [&] {
         // Both objects are valid on their own, so the count of two is all that can be refused.
         // The alterations, listings and record deletions below are tested the same way.
         ravlin_DeleteConsumerGroupOffsets_t *d[2] = {ravlin_DeleteConsumerGroupOffsets_new("g", one),
                                                      ravlin_DeleteConsumerGroupOffsets_new("g", one)};
         ravlin_DeleteConsumerGroupOffsets(h.rk, d, 2, nullptr, h.q);
         ravlin_DeleteConsumerGroupOffsets_destroy_array(d, 2);
       },
       RAVLIN_EVENT_DELETECONSUMERGROUPOFFSETS_RESULT, "Exactly one DeleteConsumerGroupOffsets must be passed"},
      {"two alterations",
       [&] {
         ravlin_AlterConsumerGroupOffsets_t *a[2] = {ravlin_AlterConsumerGroupOffsets_new("g", one),
                                                     ravlin_AlterConsumerGroupOffsets_new("g", one)};
         ravlin_AlterConsumerGroupOffsets(h.rk, a, 2, nullptr, h.q);
         ravlin_AlterConsumerGroupOffsets_destroy_array(a, 2);
       },
       RAVLIN_EVENT_ALTERCONSUMERGROUPOFFSETS_RESULT, "Exactly one AlterConsumerGroupOffsets must be passed"},
      {"alteration of nothing",
       [&] {
         // Exactly one object, so the count check passes and the empty list inside it is what gets
         // refused.
         ravlin_AlterConsumerGroupOffsets_t *a = ravlin_AlterConsumerGroupOffsets_new("g", empty);
         ravlin_AlterConsumerGroupOffsets(h.rk, &a, 1, nullptr, h.q);
         ravlin_AlterConsumerGroupOffsets_destroy(a);
       },
       RAVLIN_EVENT_ALTERCONSUMERGROUPOFFSETS_RESULT, "Non-empty topic partition list must be present"},
      {"negative offset before duplicate",
       [&] {
         // Breaks two rules at once, an offset of -1 and t/0 given twice. The expected text is the
         // one about offsets, which pins the order of the two checks.
         ravlin_topic_partition_list_t *both = Parts({{"t", 0, -1}, {"t", 0, 2}});
         ravlin_AlterConsumerGroupOffsets_t *a = ravlin_AlterConsumerGroupOffsets_new("g", both);
         // The list is gone before the call is made, so the alteration object has to hold
         // partitions of its own.
         ravlin_topic_partition_list_destroy(both);
         ravlin_AlterConsumerGroupOffsets(h.rk, &a, 1, nullptr, h.q);
         ravlin_AlterConsumerGroupOffsets_destroy(a);
       },
       RAVLIN_EVENT_ALTERCONSUMERGROUPOFFSETS_RESULT, "All topic-partition offsets must be >= 0"},
      {"altered twice",
       [&] {
         // The offsets in dup are 1 and 2, both allowed, so this one gets past the offset check
         // and reaches the duplicate check.
         ravlin_AlterConsumerGroupOffsets_t *a = ravlin_AlterConsumerGroupOffsets_new("g", dup);
         ravlin_AlterConsumerGroupOffsets(h.rk, &a, 1, nullptr, h.q);
         ravlin_AlterConsumerGroupOffsets_destroy(a);
       },
       RAVLIN_EVENT_ALTERCONSUMERGROUPOFFSETS_RESULT, "Duplicate partitions not allowed"},
      {"two listings",
       [&] {
         // A null list is valid for a listing and stands for every partition; the refusal here is
         // about the two objects.
         ravlin_ListConsumerGroupOffsets_t *l[2] = {ravlin_ListConsumerGroupOffsets_new("g", nullptr),
                                                    ravlin_ListConsumerGroupOffsets_new("g", nullptr)};
         ravlin_ListConsumerGroupOffsets(h.rk, l, 2, nullptr, h.q);
         ravlin_ListConsumerGroupOffsets_destroy_array(l, 2);
       },
       RAVLIN_EVENT_LISTCONSUMERGROUPOFFSETS_RESULT, "Exactly one ListConsumerGroupOffsets must be passed"},
      {"listing of an empty list",
       [&] {
         // An empty list is not the same as null: null asks for every partition, while a list with
         // no entries is an error.
         ravlin_ListConsumerGroupOffsets_t *l = ravlin_ListConsumerGroupOffsets_new("g", empty);
         ravlin_ListConsumerGroupOffsets(h.rk, &l, 1, nullptr, h.q);
         ravlin_ListConsumerGroupOffsets_destroy(l);
       },
       RAVLIN_EVENT_LISTCONSUMERGROUPOFFSETS_RESULT, "NULL or non-empty topic partition list must be passed"},
      {"listed twice",
       [&] {
         ravlin_ListConsumerGroupOffsets_t *l = ravlin_ListConsumerGroupOffsets_new("g", dup);
         ravlin_ListConsumerGroupOffsets(h.rk, &l, 1, nullptr, h.q);
         ravlin_ListConsumerGroupOffsets_destroy(l);
       },
       RAVLIN_EVENT_LISTCONSUMERGROUPOFFSETS_RESULT, "Duplicate partitions not allowed"},
      {"two record deletions",
       [&] {
         ravlin_DeleteRecords_t *d[2] = {ravlin_DeleteRecords_new(one), ravlin_DeleteRecords_new(one)};
         ravlin_DeleteRecords(h.rk, d, 2, nullptr, h.q);
         ravlin_DeleteRecords_destroy_array(d, 2);
       },
       RAVLIN_EVENT_DELETERECORDS_RESULT, "Exactly one DeleteRecords must be passed"},
      {"no records",
       [&] {
         ravlin_DeleteRecords_t *d = ravlin_DeleteRecords_new(empty);
         ravlin_DeleteRecords(h.rk, &d, 1, nullptr, h.q);
         ravlin_DeleteRecords_destroy(d);
       },
       RAVLIN_EVENT_DELETERECORDS_RESULT, "No records to delete"},
      {"records twice",
       [&] {
         ravlin_DeleteRecords_t *d = ravlin_DeleteRecords_new(dup);
         ravlin_DeleteRecords(h.rk, &d, 1, nullptr, h.q);
         ravlin_DeleteRecords_destroy(d);
       },
       RAVLIN_EVENT_DELETERECORDS_RESULT, "Duplicate partitions not allowed"},
      {"empty topic before negative partition",
       [&] {
         // Index 1 has no topic name and index 2 has a negative partition. The text must name
         // index 1. The offsets of -1 are accepted values and play no part.
         ravlin_topic_partition_list_t *l = Parts({{"t", 0, -1}, {"", 0, -1}, {"t", -1, -1}});
         ravlin_ListOffsets(h.rk, l, nullptr, h.q);
         ravlin_topic_partition_list_destroy(l);
       },
       RAVLIN_EVENT_LISTOFFSETS_RESULT, "Partition topic name at index 1 must be non-empty"},
      {"negative partition",
       [&] {
         // With the topic names filled in, the same kind of list now fails on the negative
         // partition at index 2.
         ravlin_topic_partition_list_t *l = Parts({{"t", 0, -1}, {"t", 1, -1}, {"t", -1, -1}});
         ravlin_ListOffsets(h.rk, l, nullptr, h.q);
         ravlin_topic_partition_list_destroy(l);
       },
       RAVLIN_EVENT_LISTOFFSETS_RESULT, "Partition at index 2 cannot be negative"},
      {"offsets listed twice",
       [&] {
         // Holds both a duplicate and the bad offset -4, and the duplicate must be the one
         // reported.
         ravlin_topic_partition_list_t *l = Parts({{"t", 0, -4}, {"t", 0, -1}});
         ravlin_ListOffsets(h.rk, l, nullptr, h.q);
         ravlin_topic_partition_list_destroy(l);
       },
       RAVLIN_EVENT_LISTOFFSETS_RESULT, "Partitions must not contain duplicates"},
      {"offset below -3",
       [&] {
         // The same offset -4 without a duplicate, so now the offset itself is refused. The -1
         // beside it is a valid request.
         ravlin_topic_partition_list_t *l = Parts({{"t", 0, -4}, {"t", 1, -1}});
         ravlin_ListOffsets(h.rk, l, nullptr, h.q);
         ravlin_topic_partition_list_destroy(l);
       },
       RAVLIN_EVENT_LISTOFFSETS_RESULT, "Partition 0 has an invalid offset -4"},
      {"empty user name",
       [&] {
         // The empty name stands in the middle, so index 1 in the text shows that the position is
         // counted from 0 and is not simply the first or last.
         const char *u[] = {"alice", "", "bob"};
         ravlin_DescribeUserScramCredentials(h.rk, u, 3, nullptr, h.q);
       },
       RAVLIN_EVENT_DESCRIBEUSERSCRAMCREDENTIALS_RESULT, "Empty users aren't allowed, index 1"},
      {"user twice",
       [&] {
         const char *u[] = {"alice", "alice"};
         ravlin_DescribeUserScramCredentials(h.rk, u, 2, nullptr, h.q);
       },
       RAVLIN_EVENT_DESCRIBEUSERSCRAMCREDENTIALS_RESULT, "Duplicate users aren't allowed in the same request"},
      {"no alteration", [&] { ravlin_AlterUserScramCredentials(h.rk, nullptr, 0, nullptr, h.q); },
       RAVLIN_EVENT_ALTERUSERSCRAMCREDENTIALS_RESULT, "At least one alteration is required"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.call();
    // A time-out of 0 takes only what is already queued. That is the point of the test: the
    // refusal must be there when the call returns, with no help from another thread.
    ravlin_event_t *ev = ravlin_queue_poll(h.q, 0);
    ASSERT_NE(ev, nullptr) << "the result is posted before the call returns";
    // A refusal carries the event type of its own call, so an application that dispatches on the
    // type handles it like any other result.
    EXPECT_EQ(ravlin_event_type(ev), c.evtype);
    EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR__INVALID_ARG);
    EXPECT_STREQ(ravlin_event_error_string(ev), c.text);
    ravlin_event_destroy(ev);
  }
  ravlin_topic_partition_list_destroy(dup);
  ravlin_topic_partition_list_destroy(empty);
  ravlin_topic_partition_list_destroy(one);
}

/* The SCRAM alterations are checked in order, alteration by alteration; the
 * mechanism and the iteration count are bounded for upsertions. */
TEST(AdminScramArgs, AlterationChecksInOrder) {
  // No broker is needed here either: the refusals are made locally, and the one accepted request
  // at the end is meant to time out.
  Handle h("127.0.0.1:1");
  // Both arrays end in a NUL byte that is not part of the value, so the lengths passed below are 6
  // and 4.
  const unsigned char pw[] = "secret", salt[] = "salt";
  // Makes an upsertion with parts that can be left out. With password false both the pointer and
  // the size are empty. The mechanism is a plain int, so a case can pass a number outside the
  // enum, such as 3.
  auto up = [&](const char *user, int mech, int32_t it, bool password = true, bool with_salt = true) {
    return ravlin_UserScramCredentialUpsertion_new(user, static_cast<ravlin_ScramMechanism_t>(mech), it,
                                                   password ? pw : nullptr, password ? 6 : 0, with_salt ? salt : nullptr,
                                                   with_salt ? 4 : 0);
  };
  auto del = [](const char *user, int mech) {
    return ravlin_UserScramCredentialDeletion_new(user, static_cast<ravlin_ScramMechanism_t>(mech));
  };
  // Each case owns the alterations built in its initialiser. Some break more than one rule to fix
  // the order: mechanism 2 with 0 iterations and no password must report the password. 16385 is
  // one above the highest count allowed, and a null user is reported like an empty one.
  struct Case {
    std::vector<ravlin_UserScramCredentialAlteration_t *> alts;
    const char *text;
  } cases[] = {
      {{up("a", 1, 4096), del("b", 0)}, "SCRAM mechanism must be specified at index 1"},
      {{up("a", 1, 4096), up("", 1, 4096)}, "Empty user at index 1"},
      {{del(nullptr, 2)}, "Empty user at index 0"},
      {{up("a", 2, 0, false)}, "Empty password at index 0"},
      {{up("a", 1, -1)}, "Non-positive iterations at index 0"},
      {{up("a", 3, 4096)}, "Unsupported SCRAM mechanism 3 at index 0"},
      {{up("a", 1, 4096), up("b", 2, 16385)}, "Iterations above 16384 at index 1"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    ravlin_AlterUserScramCredentials(h.rk, c.alts.data(), c.alts.size(), nullptr, h.q);
    // The call has returned and its refusal is queued, so the alterations can be freed before the
    // event is read.
    ravlin_UserScramCredentialAlteration_destroy_array(c.alts.data(), c.alts.size());
    ravlin_event_t *ev = ravlin_queue_poll(h.q, 0);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR__INVALID_ARG);
    EXPECT_STREQ(ravlin_event_error_string(ev), c.text);
    ravlin_event_destroy(ev);
  }
  /* 16384 iterations and both mechanisms pass the checks (and time out
   * without a broker). */
  ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(h.rk, RAVLIN_ADMIN_OP_ALTERUSERSCRAMCREDENTIALS);
  char errstr[512];
  // A request time-out of 100 ms keeps this step short, since no broker will ever answer it.
  ravlin_AdminOptions_set_request_timeout(o, 100, errstr, sizeof errstr);
  // The edges of the valid range: 16384 iterations, a single iteration, both mechanisms, and a
  // deletion, which has neither count nor password.
  std::vector<ravlin_UserScramCredentialAlteration_t *> ok = {up("a", 1, 16384), up("b", 2, 1), del("c", 1)};
  ravlin_AlterUserScramCredentials(h.rk, ok.data(), ok.size(), o, h.q);
  // Alterations and options are destroyed while the request is still pending, so the call must not
  // need them after it has returned.
  ravlin_UserScramCredentialAlteration_destroy_array(ok.data(), ok.size());
  ravlin_AdminOptions_destroy(o);
  ravlin_event_t *ev = h.Result();
  ASSERT_NE(ev, nullptr);
  // __TIMED_OUT in place of __INVALID_ARG is the proof that the arguments passed the checks.
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR__TIMED_OUT);
  ravlin_event_destroy(ev);
}

/* NULL arguments to the value-object constructors give NULL. */
TEST(AdminGroupsArgs, ConstructorsRefuseNull) {
  // A valid list, so in the lines that pass it the null group name is the only thing that can be
  // refused.
  ravlin_topic_partition_list_t *l = Parts({{"t", 0, 1}});
  EXPECT_EQ(ravlin_DeleteGroup_new(nullptr), nullptr);
  EXPECT_EQ(ravlin_AlterConsumerGroupOffsets_new(nullptr, l), nullptr);
  EXPECT_EQ(ravlin_AlterConsumerGroupOffsets_new("g", nullptr), nullptr);
  EXPECT_EQ(ravlin_DeleteConsumerGroupOffsets_new(nullptr, l), nullptr);
  EXPECT_EQ(ravlin_DeleteConsumerGroupOffsets_new("g", nullptr), nullptr);
  EXPECT_EQ(ravlin_ListConsumerGroupOffsets_new(nullptr, l), nullptr);
  EXPECT_EQ(ravlin_DeleteRecords_new(nullptr), nullptr);
  // The exception among the constructors: here a null list has a meaning and must give an object.
  ravlin_ListConsumerGroupOffsets_t *all = ravlin_ListConsumerGroupOffsets_new("g", nullptr);
  EXPECT_NE(all, nullptr) << "no list: every partition";
  ravlin_ListConsumerGroupOffsets_destroy(all);
  ravlin_topic_partition_list_destroy(l);
}

/* ------------------------------------------------------------------------ */
/* The coordinator path on the mock cluster */

namespace {

// Counts the tracked requests with one ApiKey. The comparison adds 0 or 1 per request. Tracking
// must have been started, and the count covers what came in since then or since the last
// ravlin_mock_clear_requests.
size_t RequestsOf(ravlin_mock_cluster_t *mc, int16_t key) {
  size_t cnt, n = 0;
  ravlin_mock_request_t **reqs = ravlin_mock_get_requests(mc, &cnt);
  for (size_t i = 0; i < cnt; i++) n += ravlin_mock_request_api_key(reqs[i]) == key;
  ravlin_mock_request_destroy_array(reqs, cnt);
  return n;
}

// Sends one alteration and waits for its event, which the caller destroys. The alteration object
// is freed before the wait, and the caller keeps ownership of l and o.
ravlin_event_t *AlterOffsets(Handle &h, const char *group, ravlin_topic_partition_list_t *l,
                             const ravlin_AdminOptions_t *o = nullptr) {
  ravlin_AlterConsumerGroupOffsets_t *a = ravlin_AlterConsumerGroupOffsets_new(group, l);
  ravlin_AlterConsumerGroupOffsets(h.rk, &a, 1, o, h.q);
  ravlin_AlterConsumerGroupOffsets_destroy(a);
  return h.Result();
}

ravlin_event_t *ListOffsetsOf(Handle &h, const char *group, const ravlin_AdminOptions_t *o = nullptr) {
  // Partition 1 comes before partition 0 on purpose: a result in sorted order would then differ
  // from one in the order asked.
  ravlin_topic_partition_list_t *parts = Parts({{"t", 1, 0}, {"t", 0, 0}});
  ravlin_ListConsumerGroupOffsets_t *l = ravlin_ListConsumerGroupOffsets_new(group, parts);
  ravlin_topic_partition_list_destroy(parts);
  ravlin_ListConsumerGroupOffsets(h.rk, &l, 1, o, h.q);
  ravlin_ListConsumerGroupOffsets_destroy(l);
  return h.Result();
}

/* The partitions of the one group result, in the result's order. */
std::vector<std::string> GroupEntries(ravlin_event_t *ev) {
  size_t cnt;
  auto **r = reinterpret_cast<const ravlin_group_result_t **>(ravlin_admin_result_ret_groups(ev, &cnt));
  // Any count other than one comes back as a text such as results: 0, so the caller's comparison
  // fails with the count in its message and r[0] is never read.
  if (cnt != 1) return {"results: " + std::to_string(cnt)};
  // The entries are copied into strings and stay valid after the event is destroyed.
  return Entries(ravlin_group_result_partitions(r[0]));
}

}  // namespace

/* Offsets altered and listed through the group's coordinator: a
 * FindCoordinator answer that the coordinator is not available is asked
 * again, a coordinator that answers it is loading is asked again, one that
 * answers it is not the coordinator leaves the cache and the coordinator is
 * looked up anew; a coordinator found once serves later requests without a
 * lookup. */
TEST(AdminCoordinator, RetriedUntilTheCoordinatorAnswers) {
  Mock m(3);
  ASSERT_EQ(ravlin_mock_topic_create(m.mc, "t", 2, 1), RAVLIN_RESP_ERR_NO_ERROR);
  // Broker 2 coordinates g. The last step relies on this when it sends to broker 1.
  ASSERT_EQ(ravlin_mock_coordinator_set(m.mc, "group", "g", 2), RAVLIN_RESP_ERR_NO_ERROR);
  Handle h(ravlin_mock_cluster_bootstraps(m.mc));
  // Started before the first call, so the lookups and commits below are counted from the
  // beginning.
  ravlin_mock_start_request_tracking(m.mc);

  // One refusal is queued for each of the two stages. The lookup is refused once and asked again,
  // then the first commit is refused as loading and sent again.
  ravlin_mock_push_request_errors(m.mc, RAVLINP_FindCoordinator, 1, RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE);
  ravlin_mock_push_request_errors(m.mc, RAVLINP_OffsetCommit, 1, RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS);
  ravlin_topic_partition_list_t *l = Parts({{"t", 1, 7}, {"t", 0, 5}});
  ravlin_event_t *ev = AlterOffsets(h, "g", l);
  ravlin_topic_partition_list_destroy(l);
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  // The order is that of the request, partition 1 first, and the offsets 7 and 5 are those just
  // committed.
  EXPECT_EQ(GroupEntries(ev), (std::vector<std::string>{"t/1=7:NO_ERROR", "t/0=5:NO_ERROR"}));
  ravlin_event_destroy(ev);
  // The refused lookup and the one answered; on a slow machine the lookup is
  // asked again while the coordinator's connection is still coming up.
  const size_t lookups = RequestsOf(m.mc, RAVLINP_FindCoordinator);
  EXPECT_GE(lookups, 2u);
  // Exactly two: the commit answered with the loading error and the one that succeeded.
  EXPECT_EQ(RequestsOf(m.mc, RAVLINP_OffsetCommit), 2u);

  ev = ListOffsetsOf(h, "g");
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  ravlin_event_destroy(ev);
  // The listing found the coordinator without a single new lookup, so the count is the one taken
  // before it.
  EXPECT_EQ(RequestsOf(m.mc, RAVLINP_FindCoordinator), lookups) << "the cached coordinator";

  // The fetch goes to the cached coordinator, which disowns the group. The client must forget it,
  // look it up again and repeat the fetch.
  ravlin_mock_push_request_errors(m.mc, RAVLINP_OffsetFetch, 1, RAVLIN_RESP_ERR_NOT_COORDINATOR);
  ev = ListOffsetsOf(h, "g");
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  EXPECT_EQ(GroupEntries(ev), (std::vector<std::string>{"t/1=7:NO_ERROR", "t/0=5:NO_ERROR"}));
  ravlin_event_destroy(ev);
  // One fetch from the earlier listing, the refused one and its repeat make 3.
  EXPECT_EQ(RequestsOf(m.mc, RAVLINP_OffsetFetch), 3u);
  EXPECT_GT(RequestsOf(m.mc, RAVLINP_FindCoordinator), lookups) << "looked up anew after NOT_COORDINATOR";

  /* A set "broker" option sends the request there, without a lookup. */
  ravlin_mock_clear_requests(m.mc);
  ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(h.rk, RAVLIN_ADMIN_OP_LISTCONSUMERGROUPOFFSETS);
  char errstr[512];
  // Broker 1 is not the coordinator of g, so with no lookup counted the single fetch can only have
  // followed the option.
  ASSERT_EQ(ravlin_AdminOptions_set_broker(o, 1, errstr, sizeof errstr), RAVLIN_RESP_ERR_NO_ERROR);
  ev = ListOffsetsOf(h, "g", o);
  ravlin_AdminOptions_destroy(o);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  ravlin_event_destroy(ev);
  EXPECT_EQ(RequestsOf(m.mc, RAVLINP_FindCoordinator), 0u);
  EXPECT_EQ(RequestsOf(m.mc, RAVLINP_OffsetFetch), 1u);
  ravlin_mock_stop_request_tracking(m.mc);
}

/* A coordinator that keeps refusing: the request ends at its deadline with
 * one error result. A group error other than a moved coordinator fails the
 * listing at once with the coordinator texts. */
TEST(AdminCoordinator, DeadlineAndPermanentErrors) {
  // With one broker the same node answers the lookup and the fetch, so the two stages differ only
  // in which request is refused.
  Mock m(1);
  Handle h(ravlin_mock_cluster_bootstraps(m.mc));
  char errstr[512];
  ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(h.rk, RAVLIN_ADMIN_OP_LISTCONSUMERGROUPOFFSETS);
  ASSERT_EQ(ravlin_AdminOptions_set_request_timeout(o, 1500, errstr, sizeof errstr), RAVLIN_RESP_ERR_NO_ERROR);
  // Fifty refusals are meant to outlast the 1500 ms the request has, so that the deadline ends it
  // and not a good answer.
  std::vector<ravlin_resp_err_t> refusals(50, RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE);
  ravlin_mock_push_request_errors_array(m.mc, RAVLINP_FindCoordinator, refusals.size(), refusals.data());
  ravlin_event_t *ev = ListOffsetsOf(h, "g", o);
  ASSERT_NE(ev, nullptr);
  /* The last refusal when no room is left for another lookup, or the
   * deadline itself when it came during one. */
  const std::string text = ravlin_event_error_string(ev);
  if (ravlin_event_error(ev) == RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE)
    EXPECT_EQ(text, std::string("LISTCONSUMERGROUPOFFSETS worker coordinator request failed: ") +
                        ravlin_err2str(RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE));
  else
    EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR__TIMED_OUT) << text;
  ravlin_event_destroy(ev);
  // Waits another 300 ms for a second event. A late answer to a lookup must not produce another
  // result for a request that has already ended.
  EXPECT_EQ(ravlin_queue_poll(h.q, 300), nullptr) << "exactly one result";
  // Refusals left over from the first part would be served before the next one pushed, and the
  // authorization error below would not be the first answer.
  ravlin_mock_clear_request_errors(m.mc, RAVLINP_FindCoordinator);

  // This error is not one that a retry can cure, so it ends the request at the lookup and its text
  // names the coordinator request.
  ravlin_mock_push_request_errors(m.mc, RAVLINP_FindCoordinator, 1, RAVLIN_RESP_ERR_GROUP_AUTHORIZATION_FAILED);
  ev = ListOffsetsOf(h, "g", o);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_GROUP_AUTHORIZATION_FAILED);
  EXPECT_EQ(std::string(ravlin_event_error_string(ev)),
            std::string("LISTCONSUMERGROUPOFFSETS worker coordinator request failed: ") +
                ravlin_err2str(RAVLIN_RESP_ERR_GROUP_AUTHORIZATION_FAILED));
  ravlin_event_destroy(ev);

  // The lookup now succeeds and the fetch is refused. The code is the same as before, but the text
  // says that the failure was in the OffsetFetch response.
  ravlin_mock_push_request_errors(m.mc, RAVLINP_OffsetFetch, 1, RAVLIN_RESP_ERR_GROUP_AUTHORIZATION_FAILED);
  ev = ListOffsetsOf(h, "g", o);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_GROUP_AUTHORIZATION_FAILED);
  EXPECT_EQ(std::string(ravlin_event_error_string(ev)),
            std::string("LISTCONSUMERGROUPOFFSETS worker failed to parse coordinator OffsetFetchResponse: "
                        "ListConsumerGroupOffsetsResponse response failure: ") +
                ravlin_err2str(RAVLIN_RESP_ERR_GROUP_AUTHORIZATION_FAILED));
  ravlin_event_destroy(ev);
  ravlin_AdminOptions_destroy(o);
}

/* ------------------------------------------------------------------------ */
/* The leader fan-out on the mock cluster */

namespace {

// Writes each info as topic/partition=offset:error followed by ts and the timestamp, for example
// a/1=-1:NOT_LEADER_FOR_PARTITION ts-1, in the order of the result.
std::vector<std::string> Infos(ravlin_event_t *ev) {
  size_t cnt;
  const ravlin_ListOffsetsResultInfo_t **infos = ravlin_ListOffsets_result_infos(ev, &cnt);
  std::vector<std::string> out;
  for (size_t i = 0; i < cnt; i++) {
    const ravlin_topic_partition_t *tp = ravlin_ListOffsetsResultInfo_topic_partition(infos[i]);
    out.push_back(std::string(tp->topic) + "/" + std::to_string(tp->partition) + "=" + std::to_string(tp->offset) +
                  ":" + ravlin_err2name(tp->err) + " ts" + std::to_string(ravlin_ListOffsetsResultInfo_timestamp(infos[i])));
  }
  return out;
}

// Makes one ListOffsets call with its own time-out and returns the event for the caller to
// destroy. The list and options are freed before the wait.
ravlin_event_t *ListOffsetsCall(Handle &h, const std::vector<std::tuple<const char *, int32_t, int64_t>> &ps,
                                int timeout_ms = 10000) {
  ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(h.rk, RAVLIN_ADMIN_OP_LISTOFFSETS);
  char errstr[512];
  ravlin_AdminOptions_set_request_timeout(o, timeout_ms, errstr, sizeof errstr);
  ravlin_topic_partition_list_t *l = Parts(ps);
  ravlin_ListOffsets(h.rk, l, o, h.q);
  ravlin_topic_partition_list_destroy(l);
  ravlin_AdminOptions_destroy(o);
  return h.Result();
}

}  // namespace

/* Partitions led by three brokers: one request per leader, the infos in the
 * caller's order; DeleteRecords (which the mock brokers do not speak) marks
 * every partition with its leader's refusal and reads in sorted order; a
 * ListOffsets refused everywhere marks every info; a leader that is down
 * times out its partitions only; an empty list is answered at once. */
TEST(AdminRecordsMock, FanOutOverLeaders) {
  Mock m(3);
  ASSERT_EQ(ravlin_mock_topic_create(m.mc, "a", 2, 1), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_EQ(ravlin_mock_topic_create(m.mc, "b", 1, 1), RAVLIN_RESP_ERR_NO_ERROR);
  // Each partition gets a different leader: a/0 on broker 1, a/1 on 2 and b/0 on 3. That is why
  // three partitions must cost three requests, and why taking down broker 3 touches b/0 alone.
  ravlin_mock_partition_set_leader(m.mc, "a", 0, 1);
  ravlin_mock_partition_set_leader(m.mc, "a", 1, 2);
  ravlin_mock_partition_set_leader(m.mc, "b", 0, 3);
  Handle h(ravlin_mock_cluster_bootstraps(m.mc));
  ravlin_mock_start_request_tracking(m.mc);

  // The order b/0, a/1, a/0 is neither sorted by topic nor by leader, so a result in that order
  // shows that the infos were put back as asked, however the replies came in.
  ravlin_event_t *ev = ListOffsetsCall(h, {{"b", 0, -1}, {"a", 1, -2}, {"a", 0, -1}});
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  std::vector<std::string> got = Infos(ev);
  ASSERT_EQ(got.size(), 3u);
  // The first 11 characters end inside NO_ERROR and leave out the timestamp, which this check does
  // not depend on. The offset is 0 because nothing was produced to these topics.
  EXPECT_EQ(got[0].substr(0, 11), "b/0=0:NO_ER");
  EXPECT_EQ(got[1].substr(0, 11), "a/1=0:NO_ER");
  EXPECT_EQ(got[2].substr(0, 11), "a/0=0:NO_ER");
  ravlin_event_destroy(ev);
  EXPECT_EQ(RequestsOf(m.mc, RAVLINP_ListOffsets), 3u) << "one request per leader";

  // The same order as before, but this result must come out sorted: a/0, a/1, b/0. Each entry
  // keeps the offset 1 it was asked with and carries the refusal as its error, while the event
  // itself succeeds.
  ravlin_topic_partition_list_t *l = Parts({{"b", 0, 1}, {"a", 1, 1}, {"a", 0, 1}});
  ravlin_DeleteRecords_t *dr = ravlin_DeleteRecords_new(l);
  ravlin_topic_partition_list_destroy(l);
  ravlin_DeleteRecords(h.rk, &dr, 1, nullptr, h.q);
  ravlin_DeleteRecords_destroy(dr);
  ev = h.Result();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(Entries(ravlin_DeleteRecords_result_offsets(ev)),
            (std::vector<std::string>{"a/0=1:_UNSUPPORTED_FEATURE", "a/1=1:_UNSUPPORTED_FEATURE",
                                      "b/0=1:_UNSUPPORTED_FEATURE"}));
  ravlin_event_destroy(ev);

  // The range -1 to -1 withdraws ListOffsets from the mock brokers, so every leader refuses it.
  ASSERT_EQ(ravlin_mock_set_apiversion(m.mc, RAVLINP_ListOffsets, -1, -1), RAVLIN_RESP_ERR_NO_ERROR);
  {
    /* A fresh handle learns the versions anew. */
    Handle h2(ravlin_mock_cluster_bootstraps(m.mc));
    ev = ListOffsetsCall(h2, {{"a", 1, -1}, {"b", 0, -1}});
    ASSERT_NE(ev, nullptr);
    // Even when all leaders refuse, the event reports success and the failure is read from each
    // info.
    EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(Infos(ev), (std::vector<std::string>{"a/1=-1001:_UNSUPPORTED_FEATURE ts-1",
                                                   "b/0=-1001:_UNSUPPORTED_FEATURE ts-1"}));
    ravlin_event_destroy(ev);
  }
  // Puts the version range back for the steps below.
  ASSERT_EQ(ravlin_mock_set_apiversion(m.mc, RAVLINP_ListOffsets, 0, 7), RAVLIN_RESP_ERR_NO_ERROR);

  ASSERT_EQ(ravlin_mock_broker_set_down(m.mc, 3), RAVLIN_RESP_ERR_NO_ERROR);
  // The time-out is cut to 1500 ms because this call may have to wait it out for the broker that
  // is down.
  ev = ListOffsetsCall(h, {{"a", 0, -1}, {"b", 0, -1}}, 1500);
  ASSERT_NE(ev, nullptr);
  got = Infos(ev);
  ASSERT_EQ(got.size(), 2u);
  // The partition on the live leader has its offset as usual: one failed child does not spoil the
  // others.
  EXPECT_EQ(got[0].substr(0, 11), "a/0=0:NO_ER");
  /* The request to the leader that is down fails (its connection drops, or
   * it never comes up in time): that partition says so. */
  EXPECT_TRUE(got[1] == "b/0=-1001:_TIMED_OUT ts-1" || got[1] == "b/0=-1001:_TRANSPORT ts-1") << got[1];
  ravlin_event_destroy(ev);
  ravlin_mock_broker_set_up(m.mc, 3);

  // There is no leader to ask, so the call must still produce its one result, successful and
  // without infos.
  ev = ListOffsetsCall(h, {});
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_TRUE(Infos(ev).empty());
  ravlin_event_destroy(ev);

  /* A leader that says it is not the leader: the topic leaves the metadata
   * cache before the result is posted, so the next call looks it up anew. */
  ravlin_mock_push_request_errors(m.mc, RAVLINP_ListOffsets, 1, RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION);
  // Looks the topic up under a shared rk->lock and returns a bool only, so no pointer into the
  // cache outlives the lock.
  auto cached = [&](const char *topic) {
    std::shared_lock lk(h.rk->lock);
    return ravlin_metadata_cache_find(h.rk, topic, true) != nullptr;
  };
  // Without this the check that a has left the cache could pass because it was never there.
  ASSERT_TRUE(cached("a"));
  ev = ListOffsetsCall(h, {{"a", 1, -1}});
  ASSERT_NE(ev, nullptr);
  // The error is handed to the caller in the info and the call is not repeated on its own.
  EXPECT_EQ(Infos(ev), (std::vector<std::string>{"a/1=-1:NOT_LEADER_FOR_PARTITION ts-1"}));
  EXPECT_FALSE(cached("a"));
  // Just the topic with the moved leader is dropped; b stays, so later calls for it need no new
  // lookup.
  EXPECT_TRUE(cached("b"));
  ravlin_event_destroy(ev);
  ravlin_mock_stop_request_tracking(m.mc);
}

/* ------------------------------------------------------------------------ */
/* Response parsers and mergers against canned replies */

namespace {

/* A request op of the given kind whose arguments the caller fills, the
 * parse of one canned reply, and the clean-up. */
struct Parse {
  Handle &h;
  // Owned by this object, as is res. A test that needs request arguments has to set up args()
  // before it calls Run, since the list is not initialised here.
  ravlin_op_t *req;
  // Stays null when a parse fails, which the tests use to check that no half-built result is left.
  ravlin_op_t *res = nullptr;
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
  std::string errstr;
  Parse(Handle &hh, int optype, int32_t evtype) : h(hh) {
    // No worker callbacks are needed, as the parsers are called directly. The table is static
    // because the op is given its address.
    static const ravlin_admin_worker_cbs none{nullptr, nullptr};
    req = ravlin_admin_request_op_new(h.rk, optype, evtype, &none, nullptr, ravlin_queue_q(h.q));
  }
  kes_list_t *args() { return &ravlin_admin(req)->args; }
  ravlin_admin_t *a() { return ravlin_admin(req); }
  // Runs one parser over body and keeps its code, text and result. version decides which fields
  // the parser expects, and flex marks the reply as using the compact encoding of the newer Kafka
  // versions.
  void Run(ravlin_admin_Response_parse_cb_t *parse, const std::string &body, int16_t version, bool flex = false,
           int16_t key = 0) {
    // The buffer is laid over the bytes of body without a free function, so body must live through
    // the parse. The reply is destroyed before the test looks at res, so a result must not point
    // into it.
    ravlin_buf_t *reply = ravlin_buf_new_shadow(body.data(), body.size(), nullptr);
    reply->reqhdr.ApiKey = key;
    reply->reqhdr.ApiVersion = version;
    if (flex) reply->flags |= RAVLIN_OP_F_FLEXVER;
    char buf[512] = "";
    err = parse(req, &res, reply, buf, sizeof buf);
    errstr = buf;
    ravlin_buf_destroy(reply);
  }
  ~Parse() {
    if (res) ravlin_op_destroy(res);
    // The reply queue is released and blanked before the common clean-up, so that step finds no
    // queue left to answer on or to release again.
    ravlin_q_destroy(ravlin_admin(req)->replyq.q);
    ravlin_admin(req)->replyq = {};
    ravlin_admin_common_worker_destroy(h.rk, req, true);
  }
};

// Gives none for a null error and otherwise name:text, so code and message are checked in one
// comparison.
std::string ErrText(const ravlin_error_t *e) {
  if (!e) return "none";
  return std::string(ravlin_err2name(ravlin_error_code(e))) + ":" + ravlin_error_string(e);
}

}  // namespace

/* ListGroups replies: listings of consumer and simple groups only, state and
 * type by version, the broker's error and a broken reply kept as errors of
 * the one result. */
TEST(AdminGroupsParse, ListGroupsReplies) {
  Handle h("127.0.0.1:1");
  // A null state leaves the field out altogether, as in the versions before 4; writing an empty
  // string instead would shift everything after it.
  auto group = [](Bytes &b, const char *id, const char *ptype, const char *state) {
    Str(b, id);
    Str(b, ptype);
    if (state) Str(b, state);
  };
  struct Case {
    const char *what;
    int16_t version;
    std::string body;
    std::vector<std::string> listings; /* "id simple state type" */
    std::vector<std::string> errors;
  };
  // v2 holds throttle time 0, error 15 and three groups. The error does not stop the parse: the
  // expected outcome has both the error and the listings.
  Bytes v2, v4, cut, big, null_array;
  v2.i32(0).i16(15).i32(3);
  group(v2, "c1", "consumer", nullptr);
  // A group of protocol type connect is not a consumer group and must be missing from the
  // listings. The one after it, with an empty type, is a simple group and shows 1 in the second
  // place.
  group(v2, "k1", "connect", nullptr);
  group(v2, "s1", "", nullptr);
  v4.i32(0).i16(0).i32(2);
  group(v4, "c1", "consumer", "Stable");
  // A state name that is not known must give state 0, not an error, while Stable gives 3.
  group(v4, "c2", "consumer", "bogus");
  cut.i32(0);
  // Announces 100001 groups and ends there. The expected error is __BAD_MSG and not an underflow,
  // so the count is refused before any group is read.
  big.i32(0).i16(0).i32(100001);
  // A count of -1 is Kafka's null array. It is read as no groups and is no error.
  null_array.i32(0).i16(0).i32(-1);
  std::vector<Case> cases = {
      {"broker error and three groups", 2, v2.s, {"c1 0 0 0", "s1 1 0 0"},
       {std::string("COORDINATOR_NOT_AVAILABLE:Broker [-1] ListConsumerGroups: ") +
        ravlin_err2str(RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE)}},
      {"states from version 4", 4, v4.s, {"c1 0 3 0", "c2 0 0 0"}, {}},
      {"ends after the throttle time", 2, cut.s, {},
       {"_UNDERFLOW:Broker [-1] ListConsumerGroups response protocol parse failure: Local: Read underflow"}},
      {"count out of range", 2, big.s, {},
       {"_BAD_MSG:Broker [-1] ListConsumerGroups response protocol parse failure: Local: Bad message format"}},
      {"null array", 2, null_array.s, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Parse p(h, RAVLIN_OP_LISTCONSUMERGROUPS, RAVLIN_EVENT_LISTCONSUMERGROUPS_RESULT);
    p.Run(ravlin_ListConsumerGroupsResponse_parse, c.body, c.version);
    // Broken replies too leave err clear: with one broker among many, its failure belongs in the
    // list of errors beside what the others returned.
    ASSERT_EQ(p.err, RAVLIN_RESP_ERR_NO_ERROR) << "a broker's reply never fails the call";
    ASSERT_NE(p.res, nullptr);
    size_t cnt, ecnt;
    const ravlin_ConsumerGroupListing_t **ls = ravlin_ListConsumerGroups_result_valid(p.res, &cnt);
    std::vector<std::string> got;
    for (size_t i = 0; i < cnt; i++)
      got.push_back(std::string(ravlin_ConsumerGroupListing_group_id(ls[i])) + " " +
                    std::to_string(ravlin_ConsumerGroupListing_is_simple_consumer_group(ls[i])) + " " +
                    std::to_string(ravlin_ConsumerGroupListing_state(ls[i])) + " " +
                    std::to_string(ravlin_ConsumerGroupListing_type(ls[i])));
    EXPECT_EQ(got, c.listings);
    const ravlin_error_t **es = ravlin_ListConsumerGroups_result_errors(p.res, &ecnt);
    std::vector<std::string> errs;
    for (size_t i = 0; i < ecnt; i++) errs.push_back(ErrText(es[i]));
    EXPECT_EQ(errs, c.errors);
    // With no errors the getter gives null along with the count 0, so a caller has to go by the
    // count.
    if (ecnt == 0) { EXPECT_EQ(es, nullptr); }
  }
}

/* DescribeGroups replies: a description per group with members and their
 * assignments, the authorized operations when asked for, a group error or a
 * group of another protocol type reported on its description, and a broken
 * reply failing the parse with nothing kept. */
TEST(AdminGroupsParse, DescribeGroupsReplies) {
  Handle h("127.0.0.1:1");
  // The assignment bytes come from the library's own encoder, so the parser is given a well-formed
  // one for partitions 0 and 2. They are copied into a string before the encoded block is freed.
  ravlin_topic_partition_list_t *assigned = Parts({{"t", 0, 0}, {"t", 2, 0}});
  ravlin_proto_bytes_t *assignment = ravlin_consumer_protocol_member_assignment_new(assigned, nullptr);
  ravlin_topic_partition_list_destroy(assigned);
  std::string abytes(static_cast<const char *>(assignment->data), static_cast<size_t>(assignment->len));
  ravlin_proto_bytes_destroy(assignment);
  // Writes one member the way version v has it: the instance id exists from version 4 on. The
  // assignment is preceded by its length in bytes, so an empty one is just the length 0.
  auto member = [&](Bytes &b, int16_t v, const char *id, const char *inst, const std::string &assign) {
    Str(b, id);
    if (v >= 4) Str(b, inst);
    Str(b, "client-1");
    Str(b, "/127.0.0.1");
    b.i32(0); /* metadata */
    b.i32(static_cast<int32_t>(assign.size())).raw(assign);
  };
  // Writes one group with the given number of identical members. The authorized operations follow
  // the members from version 3 on, so version 3 has them but no instance id.
  auto group = [&](Bytes &b, int16_t v, int code, const char *id, const char *ptype, int members, int32_t ops,
                   const std::string &assign) {
    b.i16(code);
    Str(b, id);
    Str(b, "Stable");
    Str(b, ptype);
    Str(b, "range");
    b.i32(members);
    for (int i = 0; i < members; i++) member(b, v, "m-1", "inst-1", assign);
    if (v >= 3) b.i32(ops);
  };
  {
    Bytes b;
    b.i32(0).i32(3);
    // Bits 3, 8 and 0 are set. Bit 3 comes out as READ and bit 8 as DESCRIBE, while bit 0 gives no
    // operation, which is why the count below is 2.
    group(b, 4, 0, "g", "consumer", 1, (1 << 3) | (1 << 8) | 1, abytes);
    // This group has a full member although it is not a consumer group. The parser must still read
    // past those bytes, or the third group would be read from the wrong place.
    group(b, 4, 0, "k", "connect", 1, INT32_MIN, abytes);
    // Code 16 is NOT_COORDINATOR. The error sits on this description alone, and the reply as a
    // whole still parses.
    group(b, 4, 16, "n", "", 0, INT32_MIN, "");
    Parse p(h, RAVLIN_OP_DESCRIBECONSUMERGROUPS, RAVLIN_EVENT_DESCRIBECONSUMERGROUPS_RESULT);
    p.Run(ravlin_DescribeConsumerGroupsResponse_parse, b.s, 4);
    ASSERT_EQ(p.err, RAVLIN_RESP_ERR_NO_ERROR) << p.errstr;
    size_t cnt;
    const ravlin_ConsumerGroupDescription_t **d = ravlin_DescribeConsumerGroups_result_groups(p.res, &cnt);
    ASSERT_EQ(cnt, 3u);
    EXPECT_EQ(ravlin_ConsumerGroupDescription_error(d[0]), nullptr);
    EXPECT_EQ(ravlin_ConsumerGroupDescription_state(d[0]), RAVLIN_CONSUMER_GROUP_STATE_STABLE);
    EXPECT_STREQ(ravlin_ConsumerGroupDescription_partition_assignor(d[0]), "range");
    size_t ops;
    const ravlin_AclOperation_t *op = ravlin_ConsumerGroupDescription_authorized_operations(d[0], &ops);
    ASSERT_EQ(ops, 2u);
    EXPECT_EQ(op[0], RAVLIN_ACL_OPERATION_READ);
    EXPECT_EQ(op[1], RAVLIN_ACL_OPERATION_DESCRIBE);
    ASSERT_EQ(ravlin_ConsumerGroupDescription_member_count(d[0]), 1u);
    const ravlin_MemberDescription_t *m = ravlin_ConsumerGroupDescription_member(d[0], 0);
    EXPECT_STREQ(ravlin_MemberDescription_consumer_id(m), "m-1");
    EXPECT_STREQ(ravlin_MemberDescription_group_instance_id(m), "inst-1");
    EXPECT_STREQ(ravlin_MemberDescription_host(m), "/127.0.0.1");
    // An assignment says nothing about offsets, so the entries show the value -1001 in place of
    // the 0 that went into the encoder.
    EXPECT_EQ(Entries(ravlin_MemberAssignment_partitions(ravlin_MemberDescription_assignment(m))),
              (std::vector<std::string>{"t/0=-1001:NO_ERROR", "t/2=-1001:NO_ERROR"}));
    EXPECT_EQ(ErrText(ravlin_ConsumerGroupDescription_error(d[1])),
              "_INVALID_ARG:GroupId k is not a consumer group (connect).");
    // The member sent for this group is left out of its description; only the error explains what
    // it is.
    EXPECT_EQ(ravlin_ConsumerGroupDescription_member_count(d[1]), 0u);
    EXPECT_EQ(ErrText(ravlin_ConsumerGroupDescription_error(d[2])),
              std::string("NOT_COORDINATOR:DescribeConsumerGroups: ") + ravlin_err2str(RAVLIN_RESP_ERR_NOT_COORDINATOR));
    // INT32_MIN in the reply means that no operations were given, and the getter answers null with
    // the count 0.
    EXPECT_EQ(ravlin_ConsumerGroupDescription_authorized_operations(d[2], &ops), nullptr);
    EXPECT_EQ(ops, 0u);
  }
  struct Bad {
    const char *what;
    std::string body;
    ravlin_resp_err_t err;
  };
  Bytes one_byte, big, empty_assign;
  one_byte.i32(0).i32(1);
  // One byte is too short for the version number that opens an assignment, so the parse runs out
  // of data inside it.
  group(one_byte, 3, 0, "g", "consumer", 1, 0, std::string(1, '\0'));
  big.i32(0).i32(100001);
  empty_assign.i32(0).i32(1);
  // A zero-length assignment is a different matter: it belongs to a member that has nothing
  // assigned and must parse.
  group(empty_assign, 3, 0, "g", "consumer", 1, 0, "");
  for (const Bad &c : std::vector<Bad>{{"one-byte assignment", one_byte.s, RAVLIN_RESP_ERR__UNDERFLOW},
                                       {"count out of range", big.s, RAVLIN_RESP_ERR__BAD_MSG}}) {
    SCOPED_TRACE(c.what);
    Parse p(h, RAVLIN_OP_DESCRIBECONSUMERGROUPS, RAVLIN_EVENT_DESCRIBECONSUMERGROUPS_RESULT);
    // The request holds a copy of the name g, freed by the list. The check on the count after the
    // failed parse shows that the parser has not taken the arguments away.
    kes_list_init(p.args(), 1, std::free);
    kes_list_add(p.args(), kes_strdup("g"));
    p.Run(ravlin_DescribeConsumerGroupsResponse_parse, c.body, 3);
    EXPECT_EQ(p.err, c.err);
    // Even though part of the reply may have been read, a failed parse gives no result object.
    EXPECT_EQ(p.res, nullptr);
    EXPECT_EQ(p.errstr, std::string("DescribeConsumerGroups response protocol parse failure: ") + ravlin_err2str(c.err));
    EXPECT_EQ(kes_list_cnt(p.args()), 1) << "the request keeps its arguments";
  }
  Parse p(h, RAVLIN_OP_DESCRIBECONSUMERGROUPS, RAVLIN_EVENT_DESCRIBECONSUMERGROUPS_RESULT);
  p.Run(ravlin_DescribeConsumerGroupsResponse_parse, empty_assign.s, 3);
  ASSERT_EQ(p.err, RAVLIN_RESP_ERR_NO_ERROR);
  size_t cnt;
  const ravlin_ConsumerGroupDescription_t **d = ravlin_DescribeConsumerGroups_result_groups(p.res, &cnt);
  const ravlin_MemberDescription_t *m = ravlin_ConsumerGroupDescription_member(d[0], 0);
  // No assignment still means a list, just with no entries, so callers can loop over it without a
  // null check.
  ASSERT_NE(ravlin_MemberAssignment_partitions(ravlin_MemberDescription_assignment(m)), nullptr);
  EXPECT_EQ(ravlin_MemberAssignment_partitions(ravlin_MemberDescription_assignment(m))->cnt, 0);
}

/* DeleteGroups, OffsetDelete and OffsetCommit replies for one group. */
TEST(AdminGroupsParse, GroupOffsetReplies) {
  Handle h("127.0.0.1:1");
  {
    Bytes two;
    // Two groups in the answer to a request for one. The reply itself is well formed; it is
    // refused because a single answer was due.
    two.i32(0).i32(2);
    Str(two, "g").i16(0);
    Str(two, "h").i16(0);
    Parse p(h, RAVLIN_OP_DELETEGROUPS, RAVLIN_EVENT_DELETEGROUPS_RESULT);
    kes_list_init(p.args(), 1, ravlin_DeleteGroup_free);
    kes_list_add(p.args(), ravlin_DeleteGroup_new("g"));
    p.Run(ravlin_DeleteGroupsResponse_parse, two.s, 1);
    EXPECT_EQ(p.err, RAVLIN_RESP_ERR__BAD_MSG);
    EXPECT_EQ(p.errstr, "DeleteGroups response protocol parse failure: Local: Bad message format");
  }
  {
    Bytes one;
    one.i32(0).i32(1);
    // Code 68 is NON_EMPTY_GROUP. It belongs to the group, so the parse succeeds and the error is
    // found on the group's result.
    Str(one, "g").i16(68);
    Parse p(h, RAVLIN_OP_DELETEGROUPS, RAVLIN_EVENT_DELETEGROUPS_RESULT);
    kes_list_init(p.args(), 1, ravlin_DeleteGroup_free);
    kes_list_add(p.args(), ravlin_DeleteGroup_new("g"));
    p.Run(ravlin_DeleteGroupsResponse_parse, one.s, 1);
    ASSERT_EQ(p.err, RAVLIN_RESP_ERR_NO_ERROR);
    size_t cnt;
    const ravlin_group_result_t **r = ravlin_DeleteGroups_result_groups(p.res, &cnt);
    ASSERT_EQ(cnt, 1u);
    EXPECT_EQ(ravlin_error_code(ravlin_group_result_error(r[0])), RAVLIN_RESP_ERR_NON_EMPTY_GROUP);
  }
  // Fills the request with one group and the partitions t/1 at offset 4 and t/0 at offset 3. The
  // deletion and alteration parses below all take their group and order from this object;
  // partition 1 comes first so that the order can be checked.
  auto offsets_arg = [](Parse &p, const char *group) {
    ravlin_topic_partition_list_t *l = Parts({{"t", 1, 4}, {"t", 0, 3}});
    ravlin_AlterConsumerGroupOffsets_t *o = ravlin_AlterConsumerGroupOffsets_new(group, l);
    ravlin_topic_partition_list_destroy(l);
    kes_list_init(p.args(), 1, [](void *x) {
      ravlin_AlterConsumerGroupOffsets_destroy(static_cast<ravlin_AlterConsumerGroupOffsets_t *>(x));
    });
    kes_list_add(p.args(), o);
  };
  {
    /* OffsetDelete: a group error fails the call; partitions keep the order asked. */
    Bytes err;
    // The reply ends right after the error code. The expected error is code 69,
    // GROUP_ID_NOT_FOUND, so the parser has to stop there; reading on would give an underflow.
    err.i16(69);
    Parse p(h, RAVLIN_OP_DELETECONSUMERGROUPOFFSETS, RAVLIN_EVENT_DELETECONSUMERGROUPOFFSETS_RESULT);
    offsets_arg(p, "g");
    p.Run(ravlin_OffsetDeleteResponse_parse, err.s, 0);
    EXPECT_EQ(p.err, RAVLIN_RESP_ERR_GROUP_ID_NOT_FOUND);
    EXPECT_EQ(p.errstr, std::string("OffsetDelete response error: ") + ravlin_err2str(RAVLIN_RESP_ERR_GROUP_ID_NOT_FOUND));
    Bytes ok;
    // Error 0, throttle time 0 and one topic; then one partition, number 0, with code 86.
    // Partition 1 is left unanswered.
    ok.i16(0).i32(0).i32(1);
    Str(ok, "t").i32(1).i32(0).i16(86);
    Parse q(h, RAVLIN_OP_DELETECONSUMERGROUPOFFSETS, RAVLIN_EVENT_DELETECONSUMERGROUPOFFSETS_RESULT);
    offsets_arg(q, "g");
    q.Run(ravlin_OffsetDeleteResponse_parse, ok.s, 0);
    ASSERT_EQ(q.err, RAVLIN_RESP_ERR_NO_ERROR) << q.errstr;
    size_t cnt;
    const ravlin_group_result_t **r = ravlin_DeleteConsumerGroupOffsets_result_groups(q.res, &cnt);
    ASSERT_EQ(cnt, 1u);
    // Partition 1 was asked for but not answered, so it carries _BAD_MSG and does not pass as
    // deleted. The offsets 4 and 3 of the argument do not show up in a deletion's result.
    EXPECT_EQ(Entries(ravlin_group_result_partitions(r[0])),
              (std::vector<std::string>{"t/1=-1001:_BAD_MSG", "t/0=-1001:GROUP_SUBSCRIBED_TO_TOPIC"}));
  }
  {
    /* OffsetCommit v2: one partition answered, the other left out. */
    Bytes b;
    // Version 2 opens directly with the number of topics, with no throttle time in front of it.
    b.i32(1);
    Str(b, "t").i32(1).i32(0).i16(0);
    Parse p(h, RAVLIN_OP_ALTERCONSUMERGROUPOFFSETS, RAVLIN_EVENT_ALTERCONSUMERGROUPOFFSETS_RESULT);
    offsets_arg(p, "g");
    p.Run(ravlin_AlterConsumerGroupOffsetsResponse_parse, b.s, 2);
    ASSERT_EQ(p.err, RAVLIN_RESP_ERR_NO_ERROR) << p.errstr;
    size_t cnt;
    const ravlin_group_result_t **r = ravlin_AlterConsumerGroupOffsets_result_groups(p.res, &cnt);
    ASSERT_EQ(cnt, 1u);
    EXPECT_STREQ(ravlin_group_result_name(r[0]), "g");
    // Unlike the deletion, an alteration keeps the requested offsets 4 and 3 in its result.
    // Partition 1, which the reply leaves out, again shows _BAD_MSG.
    EXPECT_EQ(Entries(ravlin_group_result_partitions(r[0])),
              (std::vector<std::string>{"t/1=4:_BAD_MSG", "t/0=3:NO_ERROR"}));
    Bytes cut;
    // Promises one topic and then ends, so reading its name runs out of data.
    cut.i32(1);
    Parse q(h, RAVLIN_OP_ALTERCONSUMERGROUPOFFSETS, RAVLIN_EVENT_ALTERCONSUMERGROUPOFFSETS_RESULT);
    offsets_arg(q, "g");
    q.Run(ravlin_AlterConsumerGroupOffsetsResponse_parse, cut.s, 2);
    EXPECT_EQ(q.err, RAVLIN_RESP_ERR__UNDERFLOW);
    EXPECT_EQ(q.errstr, "AlterConsumerGroupOffset response parse failure: Local: Read underflow");
  }
}

/* The per-group mergers put each child's outcome in the slot of its group:
 * the order asked for whatever the order of the answers; a failed child, one
 * with no element and one naming another group each carry an error. */
TEST(AdminGroupsParse, MergersKeepTheOrderAsked) {
  Handle h("127.0.0.1:1");
  // The merge function is also called by hand below. The table is static because the fan-out op is
  // given its address.
  static const ravlin_admin_fanout_worker_cbs cbs{ravlin_DeleteGroups_response_merge, ravlin_group_result_copy_opaque,
                                                  nullptr};
  ravlin_op_t *parent = ravlin_admin_fanout_op_new(h.rk, RAVLIN_OP_DELETEGROUPS, RAVLIN_EVENT_DELETEGROUPS_RESULT,
                                                   &cbs, nullptr, ravlin_queue_q(h.q));
  ravlin_admin_t *pa = ravlin_admin(parent);
  const char *names[] = {"b", "a", "c", "d"};
  kes_list_init(&pa->args, 4, ravlin_DeleteGroup_free);
  kes_list_init(&pa->fanout.results, 4, ravlin_group_result_free);
  for (const char *n : names) {
    kes_list_add(&pa->args, ravlin_DeleteGroup_new(n));
    // Each group gets an empty result slot at the same index as its argument. The merge is
    // expected to fill slots by that index and not to append.
    kes_list_add(&pa->fanout.results, nullptr);
    pa->fanout.results.elems[pa->fanout.results.cnt - 1] = nullptr;
  }
  // Stands in for one finished child request: builds its result op, merges it into the parent and
  // destroys it. Since the child is gone when the results are read, the parent must hold copies of
  // its own.
  auto child = [&](int idx, ravlin_resp_err_t err, const char *answered) {
    ravlin_op_t *res = ravlin_op_new(RAVLIN_OP_ADMIN_RESULT);
    res->rk = h.rk;
    res->evtype = RAVLIN_EVENT_DELETEGROUPS_RESULT;
    res->err = err;
    ravlin_admin_t *ra = new ravlin_admin_s();
    // The admin part and its mark are placed in the generic payload by hand, because no real
    // request has made this op.
    res->payload<ravlin_op_generic_s>()->ptr[15] = ra;
    res->payload<ravlin_op_generic_s>()->val[7] = RAVLIN_ADMIN_PAYLOAD_MARK;
    // The opaque is the parent's own argument for that group. It is what ties an answer to its
    // slot when the child itself failed or named no group.
    ra->result.opaque = kes_list_elem(&pa->args, idx);
    kes_list_init(&ra->result.results, 1, ravlin_group_result_free);
    // With answered null the child's result list stays empty, as for a failed child or a broker
    // that returned nothing.
    if (answered) kes_list_add(&ra->result.results, ravlin_group_result_new(answered, -1, nullptr, nullptr));
    ravlin_DeleteGroups_response_merge(parent, res);
    ravlin_op_destroy(res);
  };
  // The children finish in the order a, d, b, c while the request was for b, a, c, d. The second
  // one answers with the name x although d was asked.
  child(1, RAVLIN_RESP_ERR_NO_ERROR, "a");
  child(3, RAVLIN_RESP_ERR_NO_ERROR, "x");
  child(0, RAVLIN_RESP_ERR__TIMED_OUT, nullptr);
  child(2, RAVLIN_RESP_ERR_NO_ERROR, nullptr);
  std::vector<std::string> got;
  // All four slots are filled by now, so none is null when its name is read.
  for (int i = 0; i < 4; i++) {
    auto *r = static_cast<const ravlin_group_result_t *>(kes_list_elem(&pa->fanout.results, i));
    got.push_back(std::string(ravlin_group_result_name(r)) + " " + ErrText(ravlin_group_result_error(r)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"b _TIMED_OUT:Local: Timed out", "a none",
                                           "c _BAD_MSG:Broker did not return a result for group c",
                                           "d _BAD_MSG:Broker returned group x when asked for group d"}));
  ravlin_op_destroy(parent);
}

/* ------------------------------------------------------------------------ */
/* Encoders against Kafka's schemas, the salted password against hashlib */

namespace {

/* hashlib.pbkdf2_hmac(hash, password, salt, iterations), in hex. */
std::string Pbkdf2(const char *hash, const std::string &password, const std::string &salt, int iterations) {
  // Password and salt are passed in hex, so NUL bytes, quotes and spaces reach Python unharmed by
  // the shell. Its error output is joined to the result, so when python3 is missing the failed
  // length check prints the reason.
  std::string cmd = std::string("python3 -c 'import hashlib,sys; print(hashlib.pbkdf2_hmac(sys.argv[1], "
                                "bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), int(sys.argv[4])).hex())' ") +
                    hash + " " + Hex(password) + " " + Hex(salt) + " " + std::to_string(iterations) + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  // If popen fails, the result is an empty string, which the length check in the caller rejects.
  if (p) pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The input structure wants a non-const pointer, hence the cast. The encoder's string is copied
// and freed, and a null from it becomes an empty string.
std::string B64(const std::string &s) {
  kes_chariov_t in{const_cast<char *>(s.data()), s.size()};
  char *e = kes_base64_encode_str(&in);
  std::string r = e ? e : "";
  std::free(e);
  return r;
}

// Calls a request builder with an empty reply queue and a callback that expects no answer. The
// request ends up on the broker's queue, where the tests pick up its body. errstr may be null when
// the text does not matter.
ravlin_resp_err_t Build(ravlin_admin_Request_cb_t *builder, ravlin_broker_t *rkb, kes_list_t *args,
                        ravlin_AdminOptions_t *o, std::string *errstr = nullptr) {
  char buf[512] = "";
  ravlin_resp_err_t err = builder(rkb, args, o, buf, sizeof buf, ravlin_replyq_t{}, NoReply, nullptr);
  if (errstr) *errstr = buf;
  return err;
}

}  // namespace

/* The salted password is Hi of RFC 5802, which is PBKDF2 with one block of
 * the digest's size: the same as Python's hashlib computes. */
TEST(AdminScramEncode, SaltedPasswordMatchesHashlib) {
  // The third case has a NUL and a 0xff byte, so its length of 4 is given explicitly and a routine
  // that stopped at the NUL would fail. The fourth has a password above SHA-512's 128-byte block,
  // which HMAC hashes before use, and runs at the highest iteration count.
  struct Case {
    int mech;
    const char *hash;
    std::string password, salt;
    int iterations;
  } cases[] = {
      {1, "sha256", "pencil", "QSXCR+Q6sek8bf92", 4096},
      {2, "sha512", "pencil", "QSXCR+Q6sek8bf92", 4096},
      {1, "sha256", std::string("p\0w\xff", 4), "s", 1},
      {2, "sha512", "a much longer password than the digest's block would hold, well over one hundred and "
                    "twenty-eight bytes of it, so that the key is hashed first as HMAC does",
       std::string(64, '\x5a'), 16384},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.hash) + " " + std::to_string(c.iterations));
    // EVP_MAX_MD_SIZE is 64 bytes, which just holds the SHA-512 result.
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t size = 0;
    ASSERT_EQ(ravlin_AlterUserScramCredentialsRequest_salted_password(
                  nullptr, reinterpret_cast<const unsigned char *>(c.salt.data()), c.salt.size(),
                  reinterpret_cast<const unsigned char *>(c.password.data()), c.password.size(),
                  static_cast<ravlin_ScramMechanism_t>(c.mech), c.iterations, out, &size),
              0);
    // The size returned is that of the digest: 32 bytes for SHA-256 and 64 for SHA-512.
    EXPECT_EQ(size, c.mech == 1 ? 32u : 64u);
    std::string want = Pbkdf2(c.hash, c.password, c.salt, c.iterations);
    // Two hex digits per byte. If Python failed, want holds its error message, and this stops the
    // case with that text.
    ASSERT_EQ(want.size(), size * 2) << "python3 hashlib: " << want;
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char *>(out), size)), want);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t size = 0;
  // An unknown mechanism has no digest to use, and the function must say so with -1.
  EXPECT_EQ(ravlin_AlterUserScramCredentialsRequest_salted_password(
                nullptr, reinterpret_cast<const unsigned char *>("s"), 1, reinterpret_cast<const unsigned char *>("p"),
                1, RAVLIN_SCRAM_MECHANISM_UNKNOWN, 1, out, &size),
            -1);
}

/* The SCRAM requests as Kafka reads them: deletions first, then upsertions
 * with the salted password (never the password); a drawn salt of 64 bytes;
 * an empty Users array asks for every user; a broker without the ApiKeys
 * refuses before anything is queued. */
TEST(AdminScramEncode, RequestsAsKafkaReadsThem) {
  std::string cp;
  // Skips the test when the Kafka classes are not at hand, before anything is created that would
  // need cleaning up.
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  TestHandle th;
  TestBroker tb(&th.rk);
  // The broker is given just the two SCRAM keys at version 0, so the builders have one version to
  // choose.
  SetVersions(tb.rkb, {{RAVLINP_DescribeUserScramCredentials, 0, 0}, {RAVLINP_AlterUserScramCredentials, 0, 0}});
  ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(&th.rk, RAVLIN_ADMIN_OP_ANY);
  const std::string pw = "pencil", salt = "fixed-salt";
  kes_list_t alts;
  kes_list_init(&alts, 3, [](void *x) {
    ravlin_UserScramCredentialAlteration_destroy(static_cast<ravlin_UserScramCredentialAlteration_t *>(x));
  });
  // The upsertion is added first and the deletion second, yet the expected request has deletions
  // first. The builder must sort them into the two arrays by kind.
  kes_list_add(&alts, ravlin_UserScramCredentialUpsertion_new(
                          "up", RAVLIN_SCRAM_MECHANISM_SHA_512, 4096, reinterpret_cast<const unsigned char *>(pw.data()),
                          pw.size(), reinterpret_cast<const unsigned char *>(salt.data()), salt.size()));
  kes_list_add(&alts, ravlin_UserScramCredentialDeletion_new("del", RAVLIN_SCRAM_MECHANISM_SHA_256));
  ASSERT_EQ(Build(ravlin_AlterUserScramCredentialsRequest, tb.rkb, &alts, o), RAVLIN_RESP_ERR_NO_ERROR);
  std::string alter = TakeBody(tb.rkb);
  Drop(tb.rkb);
  kes_list_destroy(&alts);
  // Python computes the salted password from the same inputs, so the expected bytes do not come
  // from the code under test.
  std::string salted = Unhex(Pbkdf2("sha512", pw, salt, 4096));

  kes_list_t users;
  kes_list_init(&users, 2, std::free);
  kes_list_add(&users, kes_strdup("alice"));
  kes_list_add(&users, kes_strdup("bob"));
  ASSERT_EQ(Build(ravlin_DescribeUserScramCredentialsRequest, tb.rkb, &users, o), RAVLIN_RESP_ERR_NO_ERROR);
  std::string describe = TakeBody(tb.rkb);
  Drop(tb.rkb);
  // Clearing the list keeps it usable. Without names the builder writes an empty array, which asks
  // for every user.
  kes_list_clear(&users);
  ASSERT_EQ(Build(ravlin_DescribeUserScramCredentialsRequest, tb.rkb, &users, o), RAVLIN_RESP_ERR_NO_ERROR);
  std::string describe_all = TakeBody(tb.rkb);
  Drop(tb.rkb);

  // Keys 51 and 50 are the alter and describe requests. JSON carries the two byte fields in
  // base64, so the salt and the salted password go through B64 first.
  auto want = KafkaSchema(
      cp, {"json2req 51 0 {\"deletions\":[{\"name\":\"del\",\"mechanism\":1}],\"upsertions\":[{\"name\":\"up\","
           "\"mechanism\":2,\"iterations\":4096,\"salt\":\"" +
               B64(salt) + "\",\"saltedPassword\":\"" + B64(salted) + "\"}]}",
           "json2req 50 0 {\"users\":[{\"name\":\"alice\"},{\"name\":\"bob\"}]}", "json2req 50 0 {\"users\":[]}"});
  EXPECT_EQ(alter, want[0]);
  // Both strings are hex, so the search covers the body's bytes as sent.
  EXPECT_EQ(alter.find(Hex(pw)), std::string::npos) << "the password itself is never sent";
  EXPECT_EQ(describe, want[1]);
  EXPECT_EQ(describe_all, want[2]);

  /* A drawn salt: 64 bytes in the request (Salt is the compact bytes after
   * the name, mechanism and iterations). */
  kes_list_init(&alts, 1, [](void *x) {
    ravlin_UserScramCredentialAlteration_destroy(static_cast<ravlin_UserScramCredentialAlteration_t *>(x));
  });
  // No salt is given, so the builder must draw one. A one-letter name and a single iteration keep
  // the layout below easy to count.
  kes_list_add(&alts, ravlin_UserScramCredentialUpsertion_new("u", RAVLIN_SCRAM_MECHANISM_SHA_256, 1,
                                                              reinterpret_cast<const unsigned char *>("p"), 1, nullptr, 0));
  ASSERT_EQ(Build(ravlin_AlterUserScramCredentialsRequest, tb.rkb, &alts, o), RAVLIN_RESP_ERR_NO_ERROR);
  // TakeBody gives hex; it is turned back into bytes so that a position can be counted.
  std::string drawn = Unhex(TakeBody(tb.rkb));
  Drop(tb.rkb);
  /* deletions [] (1), upsertions count (1), name "u" (2), mechanism (1), iterations (4), salt length + 1 */
  ASSERT_GT(drawn.size(), 10u);
  // Byte 0 is the empty deletions array, 1 the upsertion count, 2 and 3 the name with its length,
  // 4 the mechanism and 5 to 8 the iterations. Byte 9 is then the salt's length, stored as length
  // plus one: 65 for 64 bytes.
  EXPECT_EQ(static_cast<unsigned char>(drawn[9]), 65u) << "a 64-byte salt";
  kes_list_destroy(&alts);

  /* Without the ApiKeys: refused, nothing queued. */
  SetVersions(tb.rkb, {{RAVLINP_Metadata, 0, 12}});
  std::string errstr;
  EXPECT_EQ(Build(ravlin_DescribeUserScramCredentialsRequest, tb.rkb, &users, o, &errstr),
            RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
  EXPECT_EQ(errstr, "DescribeUserScramCredentials API (KIP-554) not supported by broker");
  // An empty list will do, since the builder has to refuse on the missing ApiKey.
  kes_list_init(&alts, 1, nullptr);
  EXPECT_EQ(Build(ravlin_AlterUserScramCredentialsRequest, tb.rkb, &alts, o, &errstr),
            RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
  EXPECT_EQ(errstr, "AlterUserScramCredentials API (KIP-554) not supported by broker");
  // A refused request must leave nothing on the broker's queue that might be sent later.
  EXPECT_EQ(ravlin_bufq_cnt(&tb.rkb->outbufs), 0);
  kes_list_destroy(&alts);
  kes_list_destroy(&users);
  ravlin_AdminOptions_destroy(o);
}

/* DeleteGroups and DeleteRecords bodies as Kafka reads them (DeleteGroups 0,
 * which Kafka 4 no longer holds, has the body of version 1). */
TEST(AdminGroupsEncode, DeleteGroupsAndDeleteRecords) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  TestHandle th;
  TestBroker tb(&th.rk);
  ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(&th.rk, RAVLIN_ADMIN_OP_DELETERECORDS);
  char errstr[512];
  // DeleteRecords sends this value as timeoutMs, so an unusual number shows that the option has
  // reached the body.
  ravlin_AdminOptions_set_operation_timeout(o, 1234, errstr, sizeof errstr);
  kes_list_t groups, records;
  kes_list_init(&groups, 2, ravlin_DeleteGroup_free);
  kes_list_add(&groups, ravlin_DeleteGroup_new("g1"));
  kes_list_add(&groups, ravlin_DeleteGroup_new("g2"));
  kes_list_init(&records, 1, ravlin_topic_partition_list_destroy_free);
  // The whole list is a single argument. Its two partitions of a stand together, and the expected
  // body groups them under one topic entry.
  kes_list_add(&records, Parts({{"a", 0, 5}, {"a", 2, 7}, {"b", 1, 9}}));
  // ours and cmds grow in step, so that entry i of one is compared with entry i of the other. All
  // schema commands are gathered and run in one go after the loop.
  std::vector<std::string> ours, cmds;
  for (int16_t v = 0; v <= 1; v++) {
    // The broker's highest version is v, so the builder has to choose exactly v.
    SetVersions(tb.rkb, {{RAVLINP_DeleteGroups, 0, v}, {RAVLINP_DeleteRecords, 0, v}});
    ASSERT_EQ(Build(ravlin_DeleteGroupsRequest, tb.rkb, &groups, o), RAVLIN_RESP_ERR_NO_ERROR);
    std::string dg = TakeBody(tb.rkb);
    Drop(tb.rkb);
    // Here the expected bytes are written by hand: a count of 2 and the two names. From version 1
    // on, the schema does the comparing.
    if (v == 0) {
      Bytes b;
      b.i32(2);
      Str(b, "g1");
      Str(b, "g2");
      EXPECT_EQ(dg, Hex(b.s));
    } else {
      ours.push_back(dg);
      cmds.push_back("json2req 42 1 {\"groupsNames\":[\"g1\",\"g2\"]}");
    }
    ASSERT_EQ(Build(ravlin_DeleteRecordsRequest, tb.rkb, &records, o), RAVLIN_RESP_ERR_NO_ERROR);
    ours.push_back(TakeBody(tb.rkb));
    Drop(tb.rkb);
    cmds.push_back("json2req 21 " + std::to_string(v) +
                   " {\"topics\":[{\"name\":\"a\",\"partitions\":[{\"partitionIndex\":0,\"offset\":5},"
                   "{\"partitionIndex\":2,\"offset\":7}]},{\"name\":\"b\",\"partitions\":[{\"partitionIndex\":1,"
                   "\"offset\":9}]}],\"timeoutMs\":1234}");
  }
  auto want = KafkaSchema(cp, cmds);
  // Three pairs are compared: the records body at version 0, then the groups and the records body
  // at version 1.
  for (size_t i = 0; i < cmds.size(); i++) EXPECT_EQ(ours[i], want[i]) << cmds[i];
  // A broker that knows only Metadata. Both builders must refuse, and their texts tell the user
  // which broker version is needed.
  SetVersions(tb.rkb, {{RAVLINP_Metadata, 0, 12}});
  std::string text;
  EXPECT_EQ(Build(ravlin_DeleteGroupsRequest, tb.rkb, &groups, o, &text), RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
  EXPECT_EQ(text, "DeleteGroups Admin API (KIP-229) not supported by broker, requires broker version >= 1.1.0");
  EXPECT_EQ(Build(ravlin_DeleteRecordsRequest, tb.rkb, &records, o, &text), RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
  EXPECT_EQ(text, "DeleteRecords Admin API (KIP-107) not supported by broker, requires broker version >= 0.11.0");
  kes_list_destroy(&groups);
  kes_list_destroy(&records);
  ravlin_AdminOptions_destroy(o);
}

/* The SCRAM replies: a description per user with its error object (code 0
 * included) and credentials; a request-level error on the event; counts
 * above 10000 and short replies fail with nothing kept. */
TEST(AdminScramParse, Replies) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  // The replies are encoded by Kafka's schemas from JSON, so the parsers are tested against bytes
  // their own encoder had no part in. The order of the bodies is the one used by the index below.
  auto bodies = KafkaSchema(
      cp, {"json2resp 50 0 {\"throttleTimeMs\":0,\"errorCode\":0,\"errorMessage\":null,\"results\":["
           "{\"user\":\"alice\",\"errorCode\":0,\"errorMessage\":null,\"credentialInfos\":[{\"mechanism\":1,"
           "\"iterations\":4096},{\"mechanism\":2,\"iterations\":8192}]},"
           "{\"user\":\"bob\",\"errorCode\":91,\"errorMessage\":\"no such user\",\"credentialInfos\":[]}]}",
           "json2resp 50 0 {\"throttleTimeMs\":0,\"errorCode\":31,\"errorMessage\":null,\"results\":[]}",
           "json2resp 51 0 {\"throttleTimeMs\":0,\"results\":[{\"user\":\"a\",\"errorCode\":0,\"errorMessage\":null},"
           "{\"user\":\"b\",\"errorCode\":92,\"errorMessage\":null}]}"});
  Handle h("127.0.0.1:1");
  {
    Parse p(h, RAVLIN_OP_DESCRIBEUSERSCRAMCREDENTIALS, RAVLIN_EVENT_DESCRIBEUSERSCRAMCREDENTIALS_RESULT);
    // The body is hex and is unpacked first. The SCRAM replies use the compact encoding from
    // version 0 on, hence the flex flag.
    p.Run(ravlin_DescribeUserScramCredentialsResponse_parse, Unhex(bodies[0]), 0, true);
    ASSERT_EQ(p.err, RAVLIN_RESP_ERR_NO_ERROR) << p.errstr;
    EXPECT_EQ(ravlin_event_error(p.res), RAVLIN_RESP_ERR_NO_ERROR);
    size_t cnt;
    const ravlin_UserScramCredentialsDescription_t **d =
        ravlin_DescribeUserScramCredentials_result_descriptions(p.res, &cnt);
    ASSERT_EQ(cnt, 2u);
    EXPECT_STREQ(ravlin_UserScramCredentialsDescription_user(d[0]), "alice");
    // A user without a failure still has an error object, with code 0. A caller has to look at the
    // code and cannot go by null.
    ASSERT_NE(ravlin_UserScramCredentialsDescription_error(d[0]), nullptr);
    EXPECT_EQ(ravlin_error_code(ravlin_UserScramCredentialsDescription_error(d[0])), RAVLIN_RESP_ERR_NO_ERROR);
    ASSERT_EQ(ravlin_UserScramCredentialsDescription_scramcredentialinfo_count(d[0]), 2u);
    const ravlin_ScramCredentialInfo_t *i1 = ravlin_UserScramCredentialsDescription_scramcredentialinfo(d[0], 1);
    EXPECT_EQ(ravlin_ScramCredentialInfo_mechanism(i1), RAVLIN_SCRAM_MECHANISM_SHA_512);
    EXPECT_EQ(ravlin_ScramCredentialInfo_iterations(i1), 8192);
    // alice has two credentials, so index 2 is one past the end and must give null.
    EXPECT_EQ(ravlin_UserScramCredentialsDescription_scramcredentialinfo(d[0], 2), nullptr);
    // Code 91 with the broker's own message, which is kept in place of the standard text.
    EXPECT_EQ(ErrText(ravlin_UserScramCredentialsDescription_error(d[1])), "RESOURCE_NOT_FOUND:no such user");
  }
  {
    Parse p(h, RAVLIN_OP_DESCRIBEUSERSCRAMCREDENTIALS, RAVLIN_EVENT_DESCRIBEUSERSCRAMCREDENTIALS_RESULT);
    p.Run(ravlin_DescribeUserScramCredentialsResponse_parse, Unhex(bodies[1]), 0, true);
    ASSERT_EQ(p.err, RAVLIN_RESP_ERR_NO_ERROR);
    // The parse itself succeeds; the error 31 for the whole request is put on the result, where an
    // application reads it from the event.
    EXPECT_EQ(ravlin_event_error(p.res), RAVLIN_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED);
    // The reply's message is null, so the standard text for the code takes its place.
    EXPECT_STREQ(ravlin_event_error_string(p.res), ravlin_err2str(RAVLIN_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED));
  }
  {
    Parse p(h, RAVLIN_OP_ALTERUSERSCRAMCREDENTIALS, RAVLIN_EVENT_ALTERUSERSCRAMCREDENTIALS_RESULT);
    p.Run(ravlin_AlterUserScramCredentialsResponse_parse, Unhex(bodies[2]), 0, true);
    ASSERT_EQ(p.err, RAVLIN_RESP_ERR_NO_ERROR) << p.errstr;
    size_t cnt;
    const ravlin_AlterUserScramCredentials_result_response_t **r =
        ravlin_AlterUserScramCredentials_result_responses(p.res, &cnt);
    ASSERT_EQ(cnt, 2u);
    EXPECT_EQ(ravlin_error_code(ravlin_AlterUserScramCredentials_result_response_error(r[0])), RAVLIN_RESP_ERR_NO_ERROR);
    // Here the message of one user is null, and again the standard text fills in.
    EXPECT_EQ(ErrText(ravlin_AlterUserScramCredentials_result_response_error(r[1])),
              std::string("DUPLICATE_RESOURCE:") + ravlin_err2str(RAVLIN_RESP_ERR_DUPLICATE_RESOURCE));
  }
  Bytes big, cut;
  // Throttle time and error code, then a null message as the compact length 0. A compact array
  // stores its count plus one, so 10002 announces 10001 results.
  big.i32(0).i16(0).uv(0).uv(10002);
  // Ends after the error code, where the message should start. The third broken body, three zero
  // bytes, does not even fill the four-byte throttle time.
  cut.i32(0).i16(0);
  struct Bad {
    ravlin_admin_Response_parse_cb_t *parse;
    int optype;
    std::string body;
    ravlin_resp_err_t err;
    const char *text;
  } bad[] = {
      {ravlin_DescribeUserScramCredentialsResponse_parse, RAVLIN_OP_DESCRIBEUSERSCRAMCREDENTIALS, big.s,
       RAVLIN_RESP_ERR__BAD_MSG, "DescribeUserScramCredentials response protocol parse failure: Local: Bad message format"},
      {ravlin_DescribeUserScramCredentialsResponse_parse, RAVLIN_OP_DESCRIBEUSERSCRAMCREDENTIALS, cut.s,
       RAVLIN_RESP_ERR__UNDERFLOW, "DescribeUserScramCredentials response protocol parse failure: Local: Read underflow"},
      {ravlin_AlterUserScramCredentialsResponse_parse, RAVLIN_OP_ALTERUSERSCRAMCREDENTIALS, std::string(3, '\0'),
       RAVLIN_RESP_ERR__UNDERFLOW, "AlterUserScramCredentials response protocol parse failure: Local: Read underflow"},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.text);
    Parse p(h, c.optype, RAVLIN_EVENT_DESCRIBEUSERSCRAMCREDENTIALS_RESULT);
    p.Run(c.parse, c.body, 0, true);
    EXPECT_EQ(p.err, c.err);
    // As with the group replies, a failed parse leaves no result behind.
    EXPECT_EQ(p.res, nullptr);
    EXPECT_EQ(p.errstr, c.text);
  }
}

/* The mock brokers speak none of ListGroups, DescribeGroups and DeleteGroups:
 * ListConsumerGroups gathers one error per broker into its one result, and
 * the per-group calls give each group, in the order asked, the refusal of
 * its coordinator; the event itself succeeds. */
TEST(AdminCoordinator, FanOutsCarryEachChildsFailure) {
  Mock m(3);
  // The two groups have different coordinators, so each per-group call has to send to two brokers
  // and join their answers.
  ravlin_mock_coordinator_set(m.mc, "group", "b", 3);
  ravlin_mock_coordinator_set(m.mc, "group", "a", 1);
  Handle h(ravlin_mock_cluster_bootstraps(m.mc));
  ravlin_ListConsumerGroups(h.rk, nullptr, h.q);
  ravlin_event_t *ev = h.Result();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR);
  size_t cnt, ecnt;
  // No broker could list anything, so there are no groups, and the three errors say why.
  ravlin_ListConsumerGroups_result_valid(ev, &cnt);
  EXPECT_EQ(cnt, 0u);
  const ravlin_error_t **errs = ravlin_ListConsumerGroups_result_errors(ev, &ecnt);
  ASSERT_EQ(ecnt, 3u) << "one per broker";
  for (size_t i = 0; i < ecnt; i++) EXPECT_EQ(ravlin_error_code(errs[i]), RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
  ravlin_event_destroy(ev);

  // The order b, a is not alphabetical, so results in this order show that the caller's order was
  // kept.
  const char *groups[] = {"b", "a"};
  ravlin_DescribeConsumerGroups(h.rk, groups, 2, nullptr, h.q);
  ev = h.Result();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR);
  const ravlin_ConsumerGroupDescription_t **d = ravlin_DescribeConsumerGroups_result_groups(ev, &cnt);
  ASSERT_EQ(cnt, 2u);
  // The name is present on each description even though no broker described the group, so a caller
  // can tell which request failed.
  for (size_t i = 0; i < 2; i++) {
    EXPECT_STREQ(ravlin_ConsumerGroupDescription_group_id(d[i]), groups[i]);
    EXPECT_EQ(ravlin_error_code(ravlin_ConsumerGroupDescription_error(d[i])), RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
  }
  ravlin_event_destroy(ev);

  ravlin_DeleteGroup_t *dg[2] = {ravlin_DeleteGroup_new("b"), ravlin_DeleteGroup_new("a")};
  ravlin_DeleteGroups(h.rk, dg, 2, nullptr, h.q);
  // The group objects are freed as soon as the call returns, while the requests are still on their
  // way.
  ravlin_DeleteGroup_destroy_array(dg, 2);
  ev = h.Result();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR);
  const ravlin_group_result_t **r = ravlin_DeleteGroups_result_groups(ev, &cnt);
  ASSERT_EQ(cnt, 2u);
  // Deletion behaves like the description above: one result per group, in the order asked, with
  // the refusal as its error.
  for (size_t i = 0; i < 2; i++) {
    EXPECT_STREQ(ravlin_group_result_name(r[i]), groups[i]);
    EXPECT_EQ(ravlin_error_code(ravlin_group_result_error(r[i])), RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
  }
  ravlin_event_destroy(ev);
  // Three calls were made and three events taken. Each fan-out has several children, and none of
  // them may post an event of its own to the application's queue.
  EXPECT_EQ(ravlin_queue_poll(h.q, 200), nullptr) << "one result per call";
}
