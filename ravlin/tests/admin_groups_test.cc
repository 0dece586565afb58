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
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/ravlin_admin.h"
#include "assignor/ravlin_assignor.h"
#include "core/ravlin_event.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "kes/kesbase64.h"
#include "ravlin.h"
#include "ravlin_mock.h"
#include "ravlin_proto_test_util.h"

using namespace ravlin_test;

namespace {

struct Handle {
  ravlin_t *rk = nullptr;
  ravlin_queue_t *q = nullptr;
  explicit Handle(const char *bootstrap) {
    char errstr[512];
    rk = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"bootstrap.servers", bootstrap}}), errstr, sizeof errstr);
    EXPECT_NE(rk, nullptr) << errstr;
    q = ravlin_queue_new(rk);
  }
  ~Handle() {
    ravlin_queue_destroy(q);
    ravlin_destroy(rk);
  }
  ravlin_event_t *Result(int timeout_ms = 20000) {
    ravlin_event_t *ev = ravlin_queue_poll(q, timeout_ms);
    EXPECT_NE(ev, nullptr) << "no result event";
    return ev;
  }
};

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

ravlin_topic_partition_list_t *Parts(const std::vector<std::tuple<const char *, int32_t, int64_t>> &ps) {
  ravlin_topic_partition_list_t *l = ravlin_topic_partition_list_new(static_cast<int>(ps.size()));
  for (const auto &[t, p, o] : ps) ravlin_topic_partition_list_add(l, t, p)->offset = o;
  return l;
}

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
  Handle h("127.0.0.1:1");
  using Call = std::function<void()>;
  ravlin_topic_partition_list_t *dup = Parts({{"t", 0, 1}, {"t", 0, 2}});
  ravlin_topic_partition_list_t *empty = Parts({});
  ravlin_topic_partition_list_t *one = Parts({{"t", 0, 1}});
  auto dg = [](const char *g) { return ravlin_DeleteGroup_new(g); };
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
         ravlin_DeleteGroup_t *g[3] = {dg("g1"), dg("g2"), dg("g1")};
         ravlin_DeleteGroups(h.rk, g, 3, nullptr, h.q);
         ravlin_DeleteGroup_destroy_array(g, 3);
       },
       RAVLIN_EVENT_DELETEGROUPS_RESULT, "Duplicate groups not allowed"},
      {"no groups to describe", [&] { ravlin_DescribeConsumerGroups(h.rk, nullptr, 0, nullptr, h.q); },
       RAVLIN_EVENT_DESCRIBECONSUMERGROUPS_RESULT, "No groups to describe"},
      {"described twice",
       [&] {
         const char *g[] = {"a", "b", "a"};
         ravlin_DescribeConsumerGroups(h.rk, g, 3, nullptr, h.q);
       },
       RAVLIN_EVENT_DESCRIBECONSUMERGROUPS_RESULT, "Duplicate groups not allowed"},
      {"two offset deletions",
       [&] {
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
         ravlin_AlterConsumerGroupOffsets_t *a = ravlin_AlterConsumerGroupOffsets_new("g", empty);
         ravlin_AlterConsumerGroupOffsets(h.rk, &a, 1, nullptr, h.q);
         ravlin_AlterConsumerGroupOffsets_destroy(a);
       },
       RAVLIN_EVENT_ALTERCONSUMERGROUPOFFSETS_RESULT, "Non-empty topic partition list must be present"},
      {"negative offset before duplicate",
       [&] {
         ravlin_topic_partition_list_t *both = Parts({{"t", 0, -1}, {"t", 0, 2}});
         ravlin_AlterConsumerGroupOffsets_t *a = ravlin_AlterConsumerGroupOffsets_new("g", both);
         ravlin_topic_partition_list_destroy(both);
         ravlin_AlterConsumerGroupOffsets(h.rk, &a, 1, nullptr, h.q);
         ravlin_AlterConsumerGroupOffsets_destroy(a);
       },
       RAVLIN_EVENT_ALTERCONSUMERGROUPOFFSETS_RESULT, "All topic-partition offsets must be >= 0"},
      {"altered twice",
       [&] {
         ravlin_AlterConsumerGroupOffsets_t *a = ravlin_AlterConsumerGroupOffsets_new("g", dup);
         ravlin_AlterConsumerGroupOffsets(h.rk, &a, 1, nullptr, h.q);
         ravlin_AlterConsumerGroupOffsets_destroy(a);
       },
       RAVLIN_EVENT_ALTERCONSUMERGROUPOFFSETS_RESULT, "Duplicate partitions not allowed"},
      {"two listings",
       [&] {
         ravlin_ListConsumerGroupOffsets_t *l[2] = {ravlin_ListConsumerGroupOffsets_new("g", nullptr),
                                                    ravlin_ListConsumerGroupOffsets_new("g", nullptr)};
         ravlin_ListConsumerGroupOffsets(h.rk, l, 2, nullptr, h.q);
         ravlin_ListConsumerGroupOffsets_destroy_array(l, 2);
       },
       RAVLIN_EVENT_LISTCONSUMERGROUPOFFSETS_RESULT, "Exactly one ListConsumerGroupOffsets must be passed"},
      {"listing of an empty list",
       [&] {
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
         ravlin_topic_partition_list_t *l = Parts({{"t", 0, -1}, {"", 0, -1}, {"t", -1, -1}});
         ravlin_ListOffsets(h.rk, l, nullptr, h.q);
         ravlin_topic_partition_list_destroy(l);
       },
       RAVLIN_EVENT_LISTOFFSETS_RESULT, "Partition topic name at index 1 must be non-empty"},
      {"negative partition",
       [&] {
         ravlin_topic_partition_list_t *l = Parts({{"t", 0, -1}, {"t", 1, -1}, {"t", -1, -1}});
         ravlin_ListOffsets(h.rk, l, nullptr, h.q);
         ravlin_topic_partition_list_destroy(l);
       },
       RAVLIN_EVENT_LISTOFFSETS_RESULT, "Partition at index 2 cannot be negative"},
      {"offsets listed twice",
       [&] {
         ravlin_topic_partition_list_t *l = Parts({{"t", 0, -4}, {"t", 0, -1}});
         ravlin_ListOffsets(h.rk, l, nullptr, h.q);
         ravlin_topic_partition_list_destroy(l);
       },
       RAVLIN_EVENT_LISTOFFSETS_RESULT, "Partitions must not contain duplicates"},
      {"offset below -3",
       [&] {
         ravlin_topic_partition_list_t *l = Parts({{"t", 0, -4}, {"t", 1, -1}});
         ravlin_ListOffsets(h.rk, l, nullptr, h.q);
         ravlin_topic_partition_list_destroy(l);
       },
       RAVLIN_EVENT_LISTOFFSETS_RESULT, "Partition 0 has an invalid offset -4"},
      {"empty user name",
       [&] {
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
    ravlin_event_t *ev = ravlin_queue_poll(h.q, 0);
    ASSERT_NE(ev, nullptr) << "the result is posted before the call returns";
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
  Handle h("127.0.0.1:1");
  const unsigned char pw[] = "secret", salt[] = "salt";
  auto up = [&](const char *user, int mech, int32_t it, bool password = true, bool with_salt = true) {
    return ravlin_UserScramCredentialUpsertion_new(user, static_cast<ravlin_ScramMechanism_t>(mech), it,
                                                   password ? pw : nullptr, password ? 6 : 0, with_salt ? salt : nullptr,
                                                   with_salt ? 4 : 0);
  };
  auto del = [](const char *user, int mech) {
    return ravlin_UserScramCredentialDeletion_new(user, static_cast<ravlin_ScramMechanism_t>(mech));
  };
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
  ravlin_AdminOptions_set_request_timeout(o, 100, errstr, sizeof errstr);
  std::vector<ravlin_UserScramCredentialAlteration_t *> ok = {up("a", 1, 16384), up("b", 2, 1), del("c", 1)};
  ravlin_AlterUserScramCredentials(h.rk, ok.data(), ok.size(), o, h.q);
  ravlin_UserScramCredentialAlteration_destroy_array(ok.data(), ok.size());
  ravlin_AdminOptions_destroy(o);
  ravlin_event_t *ev = h.Result();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR__TIMED_OUT);
  ravlin_event_destroy(ev);
}

/* NULL arguments to the value-object constructors give NULL. */
TEST(AdminGroupsArgs, ConstructorsRefuseNull) {
  ravlin_topic_partition_list_t *l = Parts({{"t", 0, 1}});
  EXPECT_EQ(ravlin_DeleteGroup_new(nullptr), nullptr);
  EXPECT_EQ(ravlin_AlterConsumerGroupOffsets_new(nullptr, l), nullptr);
  EXPECT_EQ(ravlin_AlterConsumerGroupOffsets_new("g", nullptr), nullptr);
  EXPECT_EQ(ravlin_DeleteConsumerGroupOffsets_new(nullptr, l), nullptr);
  EXPECT_EQ(ravlin_DeleteConsumerGroupOffsets_new("g", nullptr), nullptr);
  EXPECT_EQ(ravlin_ListConsumerGroupOffsets_new(nullptr, l), nullptr);
  EXPECT_EQ(ravlin_DeleteRecords_new(nullptr), nullptr);
  ravlin_ListConsumerGroupOffsets_t *all = ravlin_ListConsumerGroupOffsets_new("g", nullptr);
  EXPECT_NE(all, nullptr) << "no list: every partition";
  ravlin_ListConsumerGroupOffsets_destroy(all);
  ravlin_topic_partition_list_destroy(l);
}

/* ------------------------------------------------------------------------ */
/* The coordinator path on the mock cluster */

namespace {

size_t RequestsOf(ravlin_mock_cluster_t *mc, int16_t key) {
  size_t cnt, n = 0;
  ravlin_mock_request_t **reqs = ravlin_mock_get_requests(mc, &cnt);
  for (size_t i = 0; i < cnt; i++) n += ravlin_mock_request_api_key(reqs[i]) == key;
  ravlin_mock_request_destroy_array(reqs, cnt);
  return n;
}

ravlin_event_t *AlterOffsets(Handle &h, const char *group, ravlin_topic_partition_list_t *l,
                             const ravlin_AdminOptions_t *o = nullptr) {
  ravlin_AlterConsumerGroupOffsets_t *a = ravlin_AlterConsumerGroupOffsets_new(group, l);
  ravlin_AlterConsumerGroupOffsets(h.rk, &a, 1, o, h.q);
  ravlin_AlterConsumerGroupOffsets_destroy(a);
  return h.Result();
}

ravlin_event_t *ListOffsetsOf(Handle &h, const char *group, const ravlin_AdminOptions_t *o = nullptr) {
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
  if (cnt != 1) return {"results: " + std::to_string(cnt)};
  return Entries(ravlin_group_result_partitions(r[0]));
}

}  // namespace

/* Offsets altered and listed through the group's coordinator: a
 * FindCoordinator answer that the coordinator is not available, a
 * coordinator that answers it is loading or is not the coordinator, each
 * makes the request look the coordinator up again until it succeeds. */
TEST(AdminCoordinator, RetriedUntilTheCoordinatorAnswers) {
  Mock m(3);
  ASSERT_EQ(ravlin_mock_topic_create(m.mc, "t", 2, 1), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_EQ(ravlin_mock_coordinator_set(m.mc, "group", "g", 2), RAVLIN_RESP_ERR_NO_ERROR);
  Handle h(ravlin_mock_cluster_bootstraps(m.mc));
  ravlin_mock_start_request_tracking(m.mc);

  ravlin_mock_push_request_errors(m.mc, RAVLINP_FindCoordinator, 1, RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE);
  ravlin_mock_push_request_errors(m.mc, RAVLINP_OffsetCommit, 1, RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS);
  ravlin_topic_partition_list_t *l = Parts({{"t", 1, 7}, {"t", 0, 5}});
  ravlin_event_t *ev = AlterOffsets(h, "g", l);
  ravlin_topic_partition_list_destroy(l);
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  EXPECT_EQ(GroupEntries(ev), (std::vector<std::string>{"t/1=7:NO_ERROR", "t/0=5:NO_ERROR"}));
  ravlin_event_destroy(ev);
  EXPECT_GE(RequestsOf(m.mc, RAVLINP_FindCoordinator), 3u) << "asked again after each refusal";
  EXPECT_EQ(RequestsOf(m.mc, RAVLINP_OffsetCommit), 2u);

  ravlin_mock_push_request_errors(m.mc, RAVLINP_OffsetFetch, 1, RAVLIN_RESP_ERR_NOT_COORDINATOR);
  ev = ListOffsetsOf(h, "g");
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  EXPECT_EQ(GroupEntries(ev), (std::vector<std::string>{"t/1=7:NO_ERROR", "t/0=5:NO_ERROR"}));
  ravlin_event_destroy(ev);
  EXPECT_EQ(RequestsOf(m.mc, RAVLINP_OffsetFetch), 2u);
  ravlin_mock_stop_request_tracking(m.mc);
}

/* A coordinator that keeps refusing: the request ends at its deadline with
 * one error result. A group error other than a moved coordinator fails the
 * listing at once with the coordinator texts. */
TEST(AdminCoordinator, DeadlineAndPermanentErrors) {
  Mock m(1);
  Handle h(ravlin_mock_cluster_bootstraps(m.mc));
  char errstr[512];
  ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(h.rk, RAVLIN_ADMIN_OP_LISTCONSUMERGROUPOFFSETS);
  ASSERT_EQ(ravlin_AdminOptions_set_request_timeout(o, 1500, errstr, sizeof errstr), RAVLIN_RESP_ERR_NO_ERROR);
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
  EXPECT_EQ(ravlin_queue_poll(h.q, 300), nullptr) << "exactly one result";
  ravlin_mock_clear_request_errors(m.mc, RAVLINP_FindCoordinator);

  ravlin_mock_push_request_errors(m.mc, RAVLINP_FindCoordinator, 1, RAVLIN_RESP_ERR_GROUP_AUTHORIZATION_FAILED);
  ev = ListOffsetsOf(h, "g", o);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_GROUP_AUTHORIZATION_FAILED);
  EXPECT_EQ(std::string(ravlin_event_error_string(ev)),
            std::string("LISTCONSUMERGROUPOFFSETS worker coordinator request failed: ") +
                ravlin_err2str(RAVLIN_RESP_ERR_GROUP_AUTHORIZATION_FAILED));
  ravlin_event_destroy(ev);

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
  ravlin_mock_partition_set_leader(m.mc, "a", 0, 1);
  ravlin_mock_partition_set_leader(m.mc, "a", 1, 2);
  ravlin_mock_partition_set_leader(m.mc, "b", 0, 3);
  Handle h(ravlin_mock_cluster_bootstraps(m.mc));
  ravlin_mock_start_request_tracking(m.mc);

  ravlin_event_t *ev = ListOffsetsCall(h, {{"b", 0, -1}, {"a", 1, -2}, {"a", 0, -1}});
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR) << ravlin_event_error_string(ev);
  std::vector<std::string> got = Infos(ev);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].substr(0, 11), "b/0=0:NO_ER");
  EXPECT_EQ(got[1].substr(0, 11), "a/1=0:NO_ER");
  EXPECT_EQ(got[2].substr(0, 11), "a/0=0:NO_ER");
  ravlin_event_destroy(ev);
  EXPECT_EQ(RequestsOf(m.mc, RAVLINP_ListOffsets), 3u) << "one request per leader";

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

  ASSERT_EQ(ravlin_mock_set_apiversion(m.mc, RAVLINP_ListOffsets, -1, -1), RAVLIN_RESP_ERR_NO_ERROR);
  {
    /* A fresh handle learns the versions anew. */
    Handle h2(ravlin_mock_cluster_bootstraps(m.mc));
    ev = ListOffsetsCall(h2, {{"a", 1, -1}, {"b", 0, -1}});
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(Infos(ev), (std::vector<std::string>{"a/1=-1001:_UNSUPPORTED_FEATURE ts-1",
                                                   "b/0=-1001:_UNSUPPORTED_FEATURE ts-1"}));
    ravlin_event_destroy(ev);
  }
  ASSERT_EQ(ravlin_mock_set_apiversion(m.mc, RAVLINP_ListOffsets, 0, 7), RAVLIN_RESP_ERR_NO_ERROR);

  ASSERT_EQ(ravlin_mock_broker_set_down(m.mc, 3), RAVLIN_RESP_ERR_NO_ERROR);
  ev = ListOffsetsCall(h, {{"a", 0, -1}, {"b", 0, -1}}, 1500);
  ASSERT_NE(ev, nullptr);
  got = Infos(ev);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(0, 11), "a/0=0:NO_ER");
  EXPECT_EQ(got[1], "b/0=-1001:_TIMED_OUT ts-1");
  ravlin_event_destroy(ev);
  ravlin_mock_broker_set_up(m.mc, 3);

  ev = ListOffsetsCall(h, {});
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_TRUE(Infos(ev).empty());
  ravlin_event_destroy(ev);
  ravlin_mock_stop_request_tracking(m.mc);
}
