// The admin interface without a real broker: the options, the value
// objects, the framework's time-outs and fan-out on the mock cluster, and
// the topic response parsers against canned replies.
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "admin/ravlin_admin.h"
#include "core/ravlin_event.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "ravlin.h"
#include "ravlin_mock.h"
#include "ravlin_proto_test_util.h"
#include "ravlin_test_util.h"

using ravlin_test::Bytes;
using ravlin_test::MakeConf;
using ravlin_test::Str;

namespace {

struct AdminClient {
  ravlin_t *rk = nullptr;
  ravlin_queue_t *q = nullptr;
  explicit AdminClient(const char *bootstrap, std::initializer_list<std::pair<const char *, const char *>> extra = {}) {
    char errstr[512];
    ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", bootstrap}});
    for (const auto &[k, v] : extra) ravlin_conf_set(conf, k, v, errstr, sizeof errstr);
    rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
    // EXPECT is used because gtest's ASSERT macros return from the enclosing function, which does
    // not work in a constructor.
    EXPECT_NE(rk, nullptr) << errstr;
    q = ravlin_queue_new(rk);
  }
  ~AdminClient() {
    // The queue was made from the handle and is released before it here. Tests that want to read
    // results after the handle is gone don't use this struct: they destroy the handle first and
    // the queue last.
    ravlin_queue_destroy(q);
    ravlin_destroy(rk);
  }
  /* The one result event of a call (the test fails without one). */
  ravlin_event_t *Result(int timeout_ms = 20000) {
    // Waits up to timeout_ms for the next event and passes ownership to the caller, who must
    // destroy it. On a time-out it records a failure but still returns nullptr, since ASSERT
    // cannot be used in a function that returns a value; callers therefore add their own ASSERT_NE
    // before they touch the event.
    ravlin_event_t *ev = ravlin_queue_poll(q, timeout_ms);
    EXPECT_NE(ev, nullptr) << "no result event";
    return ev;
  }
};

}  // namespace

/* ------------------------------------------------------------------------ */
/* Options */

TEST(AdminOptions, KindDecidesWhichOptionsCanBeSet) {
  AdminClient h("127.0.0.1:1");
  // The count constant and -1 lie just outside the two ends of the enum, so both must give no
  // options object.
  EXPECT_EQ(ravlin_AdminOptions_new(h.rk, RAVLIN_ADMIN_OP__CNT), nullptr);
  EXPECT_EQ(ravlin_AdminOptions_new(h.rk, static_cast<ravlin_admin_op_t>(-1)), nullptr);
  // One row per operation kind, telling whether validate_only and operation_timeout can be set on
  // it. The ANY kind accepts both; DESCRIBECONFIGS accepts neither. A kind that gains or loses an
  // option needs its row changed here.
  struct Case {
    ravlin_admin_op_t kind;
    bool validate_only, operation_timeout;
  } cases[] = {
      {RAVLIN_ADMIN_OP_ANY, true, true},
      {RAVLIN_ADMIN_OP_CREATETOPICS, true, true},
      {RAVLIN_ADMIN_OP_DELETETOPICS, false, true},
      {RAVLIN_ADMIN_OP_CREATEPARTITIONS, true, true},
      {RAVLIN_ADMIN_OP_ALTERCONFIGS, true, false},
      {RAVLIN_ADMIN_OP_DESCRIBECONFIGS, false, false},
      {RAVLIN_ADMIN_OP_INCREMENTALALTERCONFIGS, true, false},
      {RAVLIN_ADMIN_OP_LISTOFFSETS, false, true},
      {RAVLIN_ADMIN_OP_ELECTLEADERS, false, true},
  };
  for (const auto &c : cases) {
    ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(h.rk, c.kind);
    ASSERT_NE(o, nullptr);
    char errstr[512] = "";
    // The value 1 is in range, so a refusal can come only from the kind. The same reasoning holds
    // for the setters further down in this loop.
    EXPECT_EQ(ravlin_AdminOptions_set_validate_only(o, 1, errstr, sizeof errstr),
              c.validate_only ? RAVLIN_RESP_ERR_NO_ERROR : RAVLIN_RESP_ERR__INVALID_ARG)
        << c.kind;
    // The text is compared only for a refusal, because an accepted setting has no message to
    // check.
    if (!c.validate_only) {
      EXPECT_STREQ(errstr, "\"validate_only\" is not supported for this operation");
    }
    // -1 is the lowest accepted operation time-out: kinds that have the option take it here, while
    // -2 is refused in RangesAndTexts even for the ANY kind.
    EXPECT_EQ(ravlin_AdminOptions_set_operation_timeout(o, -1, errstr, sizeof errstr),
              c.operation_timeout ? RAVLIN_RESP_ERR_NO_ERROR : RAVLIN_RESP_ERR__INVALID_ARG)
        << c.kind;
    /* Every kind has the request time-out, the broker and the opaque. */
    EXPECT_EQ(ravlin_AdminOptions_set_request_timeout(o, 5000, errstr, sizeof errstr), RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(ravlin_AdminOptions_set_broker(o, 2, errstr, sizeof errstr), RAVLIN_RESP_ERR_NO_ERROR);
    ravlin_AdminOptions_destroy(o);
  }
}

TEST(AdminOptions, RangesAndTexts) {
  AdminClient h("127.0.0.1:1");
  // The ANY kind is used so that a refusal below is about the value and not about the kind.
  ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(h.rk, RAVLIN_ADMIN_OP_ANY);
  char errstr[512] = "";
  // One above the upper limit of 3600000. The message names the option and its range, and callers
  // may show it, so the whole text is compared.
  EXPECT_EQ(ravlin_AdminOptions_set_request_timeout(o, 3600001, errstr, sizeof errstr), RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_STREQ(errstr, "Invalid value type for \"request_timeout\": expecting integer in range 0..3600000");
  EXPECT_EQ(ravlin_AdminOptions_set_operation_timeout(o, -2, errstr, sizeof errstr), RAVLIN_RESP_ERR__INVALID_ARG);
  // Both ends of the broker range, 0 and INT_MAX, are accepted. The second call replaces the first
  // value, and INT_MAX is what must still be there after the refused -1 below.
  EXPECT_EQ(ravlin_AdminOptions_set_broker(o, 0, errstr, sizeof errstr), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(ravlin_AdminOptions_set_broker(o, INT_MAX, errstr, sizeof errstr), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_TRUE(o->broker.is_set);
  /* A set broker cannot be unset: -1 is out of range, the option stays. */
  EXPECT_EQ(ravlin_AdminOptions_set_broker(o, -1, errstr, sizeof errstr), RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_STREQ(errstr, "Invalid value type for \"broker\": expecting integer in range 0..2147483647");
  EXPECT_TRUE(o->broker.is_set);
  EXPECT_EQ(ravlin_confval_get_int(&o->broker), INT_MAX);
  // This setter reports through an error object instead of a code and a buffer: nullptr means
  // success, and a returned object must be destroyed by the caller. The value 2 is one past the
  // range 0..1.
  ravlin_error_t *error = ravlin_AdminOptions_set_isolation_level(o, static_cast<ravlin_IsolationLevel_t>(2));
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(ravlin_error_string(error), "Invalid value type for \"isolation_level\": expecting integer in range 0..1");
  ravlin_error_destroy(error);
  ravlin_AdminOptions_destroy(o);

  // Now a kind without these options. The values passed are valid ones, so the error must name the
  // unsupported option and not a range.
  o = ravlin_AdminOptions_new(h.rk, RAVLIN_ADMIN_OP_DELETETOPICS);
  error = ravlin_AdminOptions_set_require_stable_offsets(o, 1);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(ravlin_error_code(error), RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_STREQ(ravlin_error_string(error), "\"require_stable_offsets\" is not supported for this operation");
  ravlin_error_destroy(error);
  ravlin_consumer_group_state_t st[] = {RAVLIN_CONSUMER_GROUP_STATE_STABLE};
  error = ravlin_AdminOptions_set_match_consumer_group_states(o, st, 1);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(ravlin_error_string(error), "\"match_consumer_group_states\" is not supported for this operation");
  ravlin_error_destroy(error);
  ravlin_AdminOptions_destroy(o);
}

TEST(AdminOptions, GroupFilters) {
  AdminClient h("127.0.0.1:1");
  ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(h.rk, RAVLIN_ADMIN_OP_LISTCONSUMERGROUPS);
  // The states are kept as ints and cast later, so that a row can hold a value such as 6 that the
  // enum does not offer. The values 0 to 5 are accepted together in one call, and an empty list is
  // accepted too.
  struct StateCase {
    std::vector<int> states;
    const char *text; /* nullptr: accepted */
  } state_cases[] = {
      {{3, 3}, "Duplicate states not allowed"},
      {{6}, "Invalid group state value"},
      {{0, 1, 2, 3, 4, 5}, nullptr},
      {{}, nullptr},
  };
  for (const auto &c : state_cases) {
    std::vector<ravlin_consumer_group_state_t> v;
    for (int s : c.states) v.push_back(static_cast<ravlin_consumer_group_state_t>(s));
    ravlin_error_t *error = ravlin_AdminOptions_set_match_consumer_group_states(o, v.data(), v.size());
    if (!c.text) {
      EXPECT_EQ(error, nullptr);
      // An accepted setting stores a list even when it is empty, so the getter gives a list of
      // zero entries and not nullptr. After the last row the option holds that empty list, which
      // the copy further down takes along.
      ASSERT_NE(ravlin_AdminOptions_group_states(o), nullptr);
      EXPECT_EQ(kes_list_cnt(ravlin_AdminOptions_group_states(o)), static_cast<int>(v.size()));
      continue;
    }
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(ravlin_error_code(error), RAVLIN_RESP_ERR__INVALID_ARG);
    EXPECT_STREQ(ravlin_error_string(error), c.text);
    ravlin_error_destroy(error);
  }
  // Unlike the states, where 0 is accepted, type 0 has a refusal text of its own. The accepted row
  // {1, 2} comes last, so it is the list of two entries that the checks after the loop find.
  struct TypeCase {
    std::vector<int> types;
    const char *text;
  } type_cases[] = {
      {{0}, "UNKNOWN type is not allowed"},
      {{3}, "Only a valid type is allowed"},
      {{1, 1}, "Duplicate types not allowed"},
      {{1, 2}, nullptr},
  };
  for (const auto &c : type_cases) {
    std::vector<ravlin_consumer_group_type_t> v;
    for (int t : c.types) v.push_back(static_cast<ravlin_consumer_group_type_t>(t));
    ravlin_error_t *error = ravlin_AdminOptions_set_match_consumer_group_types(o, v.data(), v.size());
    if (!c.text) {
      EXPECT_EQ(error, nullptr);
      continue;
    }
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(ravlin_error_string(error), c.text);
    ravlin_error_destroy(error);
  }
  /* A failed setting keeps the earlier list; a copy owns its own lists. */
  EXPECT_EQ(kes_list_cnt(ravlin_AdminOptions_group_types(o)), 2);
  // The copy is a zeroed struct on the stack, not an object from ravlin_AdminOptions_new, so it
  // must not be passed to ravlin_AdminOptions_destroy.
  ravlin_AdminOptions_t copy{};
  ravlin_AdminOptions_copy_to(&copy, o);
  EXPECT_NE(ravlin_AdminOptions_group_types(&copy), ravlin_AdminOptions_group_types(o));
  // The original goes before the copy is read: if the two shared a list, the next line would read
  // freed memory. Index 1 of the copied {1, 2} must still give 2.
  ravlin_AdminOptions_destroy(o);
  EXPECT_EQ(kes_list_get_int32(ravlin_AdminOptions_group_types(&copy), 1), 2);
  // Because the copy is not destroyed as an options object, its two lists are freed by hand
  // through the pointers stored in the option values.
  kes_list_destroy(static_cast<kes_list_t *>(copy.match_consumer_group_states.u.PTR));
  kes_list_destroy(static_cast<kes_list_t *>(copy.match_consumer_group_types.u.PTR));
}

/* ------------------------------------------------------------------------ */
/* Value objects */

TEST(AdminTopics, NewTopicChecks) {
  // The accepted rows cover the broker default -1 and both upper limits, 100000 partitions and
  // 10000 replicas; the refused ones lie one step beyond. Zero partitions is refused although -1
  // is fine, since -1 is a marker and not part of the range.
  struct Case {
    const char *name;
    int partitions, replication;
    const char *text; /* nullptr: made */
  } cases[] = {
      {"t", -1, -1, nullptr},
      {"t", 1, 1, nullptr},
      {"t", 100000, 10000, nullptr},
      {nullptr, 1, 1, "Invalid topic name"},
      {"t", 0, 1, "num_partitions out of expected range 1..100000 or -1 for broker default"},
      {"t", 100001, 1, "num_partitions out of expected range 1..100000 or -1 for broker default"},
      {"t", 1, -2, "replication_factor out of expected range -1..10000"},
      {"t", 1, 10001, "replication_factor out of expected range -1..10000"},
  };
  for (const auto &c : cases) {
    char errstr[512] = "";
    ravlin_NewTopic_t *nt = ravlin_NewTopic_new(c.name, c.partitions, c.replication, errstr, sizeof errstr);
    if (!c.text) {
      EXPECT_NE(nt, nullptr) << c.partitions << "/" << c.replication << ": " << errstr;
    } else {
      EXPECT_EQ(nt, nullptr);
      EXPECT_STREQ(errstr, c.text);
    }
    // Runs for the refused rows as well, where nt is nullptr, so the destroy function has to
    // accept nullptr.
    ravlin_NewTopic_destroy(nt);
  }
  char errstr[512];
  // The new total has no broker default, so its range starts at 1 and the message does not offer
  // -1.
  EXPECT_EQ(ravlin_NewPartitions_new("t", 0, errstr, sizeof errstr), nullptr);
  EXPECT_STREQ(errstr, "new_total_cnt out of expected range 1..100000");
}

TEST(AdminTopics, ReplicaAssignmentChecks) {
  char errstr[512] = "";
  int32_t ids[3] = {1, 2, 3};
  // A replication factor lets the broker place the replicas, while an assignment names them, so
  // only one can be given. The three ids match the factor of 3 here, and the call is refused all
  // the same.
  ravlin_NewTopic_t *rf3 = ravlin_NewTopic_new("t", 3, 3, errstr, sizeof errstr);
  EXPECT_EQ(ravlin_NewTopic_set_replica_assignment(rf3, 0, ids, 3, errstr, sizeof errstr),
            RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_STREQ(errstr, "Specifying a replication factor and a replica assignment are mutually exclusive");
  ravlin_NewTopic_destroy(rf3);
  // Without a fixed partition count it is unknown how many assignments are needed, so -1
  // partitions excludes an assignment too.
  ravlin_NewTopic_t *def = ravlin_NewTopic_new("t", -1, -1, errstr, sizeof errstr);
  EXPECT_EQ(ravlin_NewTopic_set_replica_assignment(def, 0, ids, 3, errstr, sizeof errstr),
            RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_STREQ(errstr, "Specifying a default partition count and a replica assignment are mutually exclusive");
  ravlin_NewTopic_destroy(def);
  // A fixed partition count with the default replication factor is the combination that accepts
  // assignments. The object is used for the remaining NewTopic checks, so a refused call must
  // leave it unchanged.
  ravlin_NewTopic_t *nt = ravlin_NewTopic_new("t", 2, -1, errstr, sizeof errstr);
  EXPECT_EQ(ravlin_NewTopic_set_replica_assignment(nt, 1, ids, 3, errstr, sizeof errstr),
            RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_STREQ(errstr, "Partitions must be added in order, starting at 0: expecting partition 0, not 1");
  // One broker id more than the limit. The ids are all 1, and 10000 of them are accepted below, so
  // this setter looks at the number of ids and not at repeats.
  std::vector<int32_t> many(10001, 1);
  EXPECT_EQ(ravlin_NewTopic_set_replica_assignment(nt, 0, many.data(), 10001, errstr, sizeof errstr),
            RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_STREQ(errstr, "Too many brokers specified (RAVLINP_BROKERS_MAX=10000)");
  // Partition 0 is still the one expected: neither the refused partition 1 nor the refused list of
  // 10001 ids moved the position forward.
  EXPECT_EQ(ravlin_NewTopic_set_replica_assignment(nt, 0, many.data(), 10000, errstr, sizeof errstr),
            RAVLIN_RESP_ERR_NO_ERROR);
  // A configuration entry needs a name, but its value may be nullptr.
  // ravlin_ConfigResource_set_config differs: it refuses a nullptr value.
  EXPECT_EQ(ravlin_NewTopic_set_config(nt, nullptr, "v"), RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_EQ(ravlin_NewTopic_set_config(nt, "cleanup.policy", nullptr), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_NewTopic_destroy(nt);

  // The same ordering rule applies when partitions are added, though the message speaks of a
  // partition index. The first assignment must have index 0, even with a new total of 4.
  ravlin_NewPartitions_t *np = ravlin_NewPartitions_new("t", 4, errstr, sizeof errstr);
  EXPECT_EQ(ravlin_NewPartitions_set_replica_assignment(np, 1, ids, 1, errstr, sizeof errstr),
            RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_STREQ(errstr, "Partitions must be added in order, starting at 0: expecting partition index 0, not 1");
  ravlin_NewPartitions_destroy(np);
}

/* ------------------------------------------------------------------------ */
/* Framework */

/* Without any reachable broker the request ends at its deadline; a request
 * time-out of 0 ends it at once. The result keeps the call's event type
 * and the options' opaque. */
TEST(AdminFramework, TimeOuts) {
  AdminClient h("127.0.0.1:1");
  char errstr[512];
  // Only the address matters: it is set as the opaque and must come back unchanged in the result
  // event.
  int marker = 0;
  // The two time-outs end in different stages. With 0 the request expires before it has started to
  // look for a controller; with 300 ms it gets as far as waiting for one and reports that wait in
  // its text. Both give the same error code.
  struct Case {
    int request_timeout;
    const char *text;
  } cases[] = {
      {0, "Timed out initializing"},
      {300, "Failed while waiting for controller: Local: Timed out"},
  };
  for (const auto &c : cases) {
    ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(h.rk, RAVLIN_ADMIN_OP_DELETETOPICS);
    ASSERT_EQ(ravlin_AdminOptions_set_request_timeout(o, c.request_timeout, errstr, sizeof errstr),
              RAVLIN_RESP_ERR_NO_ERROR);
    ravlin_AdminOptions_set_opaque(o, &marker);
    ravlin_DeleteTopic_t *dt = ravlin_DeleteTopic_new("t");
    ravlin_DeleteTopics(h.rk, &dt, 1, o, h.q);
    // The topic and the options are destroyed while the request may still be waiting for its
    // controller. The request must therefore work from copies, the opaque included.
    ravlin_DeleteTopic_destroy(dt);
    ravlin_AdminOptions_destroy(o);
    ravlin_event_t *ev = h.Result();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ravlin_event_type(ev), RAVLIN_EVENT_DELETETOPICS_RESULT);
    EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR__TIMED_OUT);
    EXPECT_STREQ(ravlin_event_error_string(ev), c.text);
    EXPECT_EQ(ravlin_event_opaque(ev), &marker);
    // Starts at 9 so that the check proves that the getter wrote 0 and did not merely leave the
    // variable alone. A failed request has a result without topics.
    size_t cnt = 9;
    ravlin_DeleteTopics_result_topics(ravlin_event_DeleteTopics_result(ev), &cnt);
    EXPECT_EQ(cnt, 0u);
    ravlin_event_destroy(ev);
    // The first event has been taken, so a further one within 100 ms would mean that the request
    // was answered twice, for example by both the time-out and a late reply.
    EXPECT_EQ(ravlin_queue_poll(h.q, 100), nullptr) << "exactly one result";
  }
}

/* The mock brokers speak no topic administration: the builder's refusal is
 * the operation's result, and so is an empty list. Destroying the handle
 * with a request in flight posts one result. */
TEST(AdminFramework, BuilderRefusalsAndDestroy) {
  char errstr[512];
  // This handle only hosts the mock cluster; the calls are made from a second client that connects
  // to the cluster by its bootstrap list. The inner scope ends that client before the cluster and
  // the host handle are destroyed.
  ravlin_t *mrk = ravlin_new(RAVLIN_PRODUCER, MakeConf({}), errstr, sizeof errstr);
  ravlin_mock_cluster_t *mc = ravlin_mock_cluster_new(mrk, 3);
  {
    AdminClient h(ravlin_mock_cluster_bootstraps(mc));
    ravlin_NewTopic_t *nt = ravlin_NewTopic_new("t", 1, 1, errstr, sizeof errstr);
    // A nullptr options argument selects the defaults. The topic itself is valid, so the error
    // comes from the request builder, once a broker has been found and its supported versions are
    // known.
    ravlin_CreateTopics(h.rk, &nt, 1, nullptr, h.q);
    ravlin_event_t *ev = h.Result();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE);
    EXPECT_STREQ(ravlin_event_error_string(ev),
                 "Topic Admin API (KIP-4) not supported by broker, requires broker version >= 0.10.2.0");
    ravlin_event_destroy(ev);
    ravlin_NewTopic_destroy(nt);

    // The empty list is reported as an event on the queue, not as a return value, so the caller
    // has one place to look for errors.
    ravlin_CreatePartitions(h.rk, nullptr, 0, nullptr, h.q);
    ev = h.Result();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR__INVALID_ARG);
    EXPECT_STREQ(ravlin_event_error_string(ev), "No partitions to create");
    ravlin_event_destroy(ev);
  }
  {
    /* A request parked in its wait when the handle goes. */
    char e2[512];
    // AdminClient is not used here because its destructor would release the queue before the
    // handle, and the result of the destroy could then no longer be read.
    ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", "127.0.0.1:1"}});
    ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, e2, sizeof e2);
    ravlin_queue_t *q = ravlin_queue_new(rk);
    ravlin_DeleteTopic_t *dt = ravlin_DeleteTopic_new("t");
    ravlin_DeleteTopics(rk, &dt, 1, nullptr, q);
    ravlin_DeleteTopic_destroy(dt);
    // The queue outlives the handle it was made from: events posted during the destroy are polled
    // from it afterwards, and it is released last.
    ravlin_destroy(rk);
    int results = 0;
    // Drains the queue until 100 ms pass without an event. Whatever arrives must carry the destroy
    // error, and there may be no more than one result for the single request.
    while (ravlin_event_t *ev = ravlin_queue_poll(q, 100)) {
      results++;
      EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR__DESTROY);
      ravlin_event_destroy(ev);
    }
    EXPECT_LE(results, 1);
    ravlin_queue_destroy(q);
  }
  ravlin_mock_cluster_destroy(mc);
  ravlin_destroy(mrk);
}

namespace {

/* A fanned-out test operation: every broker's builder refuses with its id,
 * and the merger keeps the texts. */
ravlin_resp_err_t RefuseWithNodeId(ravlin_broker_t *rkb, const kes_list_t *, ravlin_AdminOptions_t *, char *errstr,
                                   size_t errstr_size, ravlin_replyq_t replyq, ravlin_resp_cb_t *, void *) {
  // The builder is given the reply queue along with the request. As it refuses, no request will
  // carry that reference on, so it must be released here or the queue would leak.
  if (replyq.q) ravlin_q_destroy(replyq.q);
  // The text differs per broker, so the merged list shows which brokers were asked.
  std::snprintf(errstr, errstr_size, "node %d", ravlin_broker_id(rkb));
  return RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE;
}
// Fills the parser slot of the callbacks. The builder refuses before anything is sent, so no reply
// comes to be parsed; if one did, the BAD_MSG would show up in the merged texts.
ravlin_resp_err_t NeverParsed(ravlin_op_t *, ravlin_op_t **, ravlin_buf_t *, char *, size_t) {
  return RAVLIN_RESP_ERR__BAD_MSG;
}
const ravlin_admin_worker_cbs kRefuseCbs{RefuseWithNodeId, NeverParsed};
// Takes the partial result's error text into the parent's list. The text is duplicated because the
// partial result owns the original, while the list frees its own entries.
void MergeText(ravlin_op_t *parent, const ravlin_op_t *partial) {
  kes_list_add(&ravlin_admin(parent)->fanout.results, kes_strdup(ravlin_admin_result_errstr(partial)));
}
// Gives a copied list its own strings, so that two lists never free the same one. The second
// parameter is required by the callback's type and not used.
void *CopyText(const void *src, void *) { return kes_strdup(static_cast<const char *>(src)); }
const ravlin_admin_fanout_worker_cbs kTextFanout{MergeText, CopyText, nullptr};

}  // namespace

TEST(AdminFramework, AllBrokersFanOutMakesOneEvent) {
  char errstr[512];
  ravlin_t *mrk = ravlin_new(RAVLIN_PRODUCER, MakeConf({}), errstr, sizeof errstr);
  ravlin_mock_cluster_t *mc = ravlin_mock_cluster_new(mrk, 3);
  {
    AdminClient h(ravlin_mock_cluster_bootstraps(mc));
    // Builds by hand what a public call would set up: a parent that replies on the user's queue,
    // and one request that points to it. Partial results go to the parent by way of the handle's
    // ops_q, so the user's queue sees only the merged event.
    ravlin_op_t *parent = ravlin_admin_fanout_op_new(h.rk, RAVLIN_OP_LISTCONSUMERGROUPS,
                                                     RAVLIN_EVENT_LISTCONSUMERGROUPS_RESULT, &kTextFanout, nullptr,
                                                     ravlin_queue_q(h.q));
    ravlin_admin_t *pa = ravlin_admin(parent);
    // The count starts at 1 for the single request made below, which stands for the whole set of
    // brokers until it is spread over them.
    pa->fanout.outstanding = 1;
    // The destructor given to the list must match how MergeText makes the entries, as plain
    // allocated strings.
    kes_list_init(&pa->fanout.results, 1, std::free);
    ravlin_op_t *req = ravlin_admin_request_op_new(h.rk, RAVLIN_OP_LISTCONSUMERGROUPS,
                                                   RAVLIN_EVENT_LISTCONSUMERGROUPS_RESULT, &kRefuseCbs, nullptr,
                                                   h.rk->ops_q);
    // The target and the parent have to be set before the request is enqueued. From then on
    // another thread may work on it, and this one must not touch it again.
    ravlin_admin(req)->broker_id = RAVLIN_ADMIN_TARGET_ALL;
    ravlin_admin(req)->fanout_parent = parent;
    ravlin_admin_enq(h.rk, req);
    ravlin_event_t *ev = h.Result();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ravlin_event_type(ev), RAVLIN_EVENT_LISTCONSUMERGROUPS_RESULT);
    // All three brokers refuse, yet the merged event has no error: here a failure of one broker is
    // a partial result, and it is up to the merger to keep it.
    EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR_NO_ERROR);
    size_t cnt = 0;
    const void **texts = ravlin_admin_result_ret(ev, RAVLIN_EVENT_LISTCONSUMERGROUPS_RESULT, &cnt);
    // The brokers may finish in any order, so the texts are compared as a set. The ids are 1 to 3
    // for a cluster of three.
    std::set<std::string> got;
    for (size_t i = 0; i < cnt; i++) got.insert(static_cast<const char *>(texts[i]));
    EXPECT_EQ(got, (std::set<std::string>{"node 1", "node 2", "node 3"}));
    ravlin_event_destroy(ev);
    EXPECT_EQ(ravlin_queue_poll(h.q, 200), nullptr) << "exactly one result";
  }
  ravlin_mock_cluster_destroy(mc);
  ravlin_destroy(mrk);
}

/* ------------------------------------------------------------------------ */
/* Topic response parsers */

namespace {

// What the parse helpers return. On success results is filled, in the order of the result list; on
// failure err and errstr tell why and results stays empty. Both the topic and the configuration
// parsers use it, with slightly different entry texts.
struct ParseOutcome {
  ravlin_resp_err_t err;
  std::string errstr;
  std::vector<std::string> results; /* "name:code:text" per entry */
};

/* Parses a canned CreateTopics reply to a request for the given topics. */
ParseOutcome ParseCreateTopics(AdminClient &h, const std::vector<const char *> &topics, const std::string &body,
                               int16_t version, int op_timeout) {
  char errstr[512];
  ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(h.rk, RAVLIN_ADMIN_OP_CREATETOPICS);
  // The parser reads this value from the request: a broker time-out counts as success when it is 0
  // and as an error otherwise.
  ravlin_AdminOptions_set_operation_timeout(o, op_timeout, errstr, sizeof errstr);
  static const ravlin_admin_worker_cbs cbs{ravlin_CreateTopicsRequest, ravlin_CreateTopicsResponse_parse};
  // The request is never enqueued. It exists because the parser needs the requested topics and the
  // options from it, and the parser is called directly below.
  ravlin_op_t *req = ravlin_admin_request_op_new(h.rk, RAVLIN_OP_CREATETOPICS, RAVLIN_EVENT_CREATETOPICS_RESULT, &cbs,
                                                 o, ravlin_queue_q(h.q));
  // The request must hold a copy of the options, since the parser still uses the operation
  // time-out after this.
  ravlin_AdminOptions_destroy(o);
  ravlin_admin_t *a = ravlin_admin(req);
  kes_list_init(&a->args, 4, ravlin_NewTopic_free);
  for (const char *t : topics) kes_list_add(&a->args, ravlin_NewTopic_new(t, 1, 1, errstr, sizeof errstr));
  // The buffer reads straight from body and has no function to free it, so body must stay alive
  // until the buffer is destroyed.
  ravlin_buf_t *reply = ravlin_buf_new_shadow(body.data(), body.size(), nullptr);
  // A real reply inherits its header from the request that was sent. None was, so the key and the
  // version are set by hand; the version decides which fields the parser expects.
  reply->reqhdr.ApiKey = RAVLINP_CreateTopics;
  reply->reqhdr.ApiVersion = version;
  ravlin_op_t *res = nullptr;
  ParseOutcome out;
  // Clears what the constructors above may have left behind, so that a text seen after the parse
  // comes from the parser.
  errstr[0] = '\0';
  out.err = ravlin_CreateTopicsResponse_parse(req, &res, reply, errstr, sizeof errstr);
  out.errstr = errstr;
  if (res) {
    size_t cnt;
    const ravlin_topic_result_t **r = ravlin_CreateTopics_result_topics(res, &cnt);
    for (size_t i = 0; i < cnt; i++) {
      // A slot that was never filled is recorded as NULL, which makes the comparison fail with a
      // readable list instead of crashing.
      if (!r[i]) {
        out.results.push_back("NULL");
        continue;
      }
      const char *text = ravlin_topic_result_error_string(r[i]);
      out.results.push_back(std::string(ravlin_topic_result_name(r[i])) + ":" +
                            std::to_string(ravlin_topic_result_error(r[i])) + ":" + (text ? text : ""));
    }
    ravlin_op_destroy(res);
  } else {
    // After a failure the request must still own its full argument list, so that destroying it
    // frees the topics once.
    EXPECT_EQ(kes_list_cnt(&a->args), static_cast<int>(topics.size())) << "a failed parse keeps the arguments";
  }
  ravlin_buf_destroy(reply);
  // The queue reference is dropped here and the field zeroed, so that the destroy below finds no
  // reply queue to use or to release a second time.
  ravlin_q_destroy(a->replyq.q);
  a->replyq = {};
  ravlin_admin_common_worker_destroy(h.rk, req, true);
  return out;
}

// Writes a CreateTopics reply in the layout of the given version: a throttle time from version 2
// on, and a message per topic from version 1 on. count_override lets the count differ from the
// topics that follow; -2 means that the true number is written.
std::string TopicsReply(int16_t version, const std::vector<std::tuple<const char *, int, const char *>> &topics,
                        int32_t count_override = -2) {
  Bytes b;
  if (version >= 2) b.i32(0);
  b.i32(count_override != -2 ? count_override : static_cast<int32_t>(topics.size()));
  for (const auto &[name, code, msg] : topics) {
    Str(b, name);
    b.i16(code);
    if (version >= 1) Str(b, msg);
  }
  return b.s;
}

}  // namespace

TEST(AdminTopics, CreateTopicsResponseTable) {
  AdminClient h("127.0.0.1:1");
  // The code that the parser gives to a topic without an answer, as text, so that the expected
  // strings below can be put together.
  const std::string missing = std::to_string(RAVLIN_RESP_ERR__BAD_MSG);
  // Results must come in request order: for a, b, c answered as c, a the list is a, b, c, with b
  // marked missing. A message sent along with code 0 is dropped. The cut reply keeps 10 bytes,
  // which are four of throttle time, four of count and two of name length, so reading the name
  // itself runs out of data.
  struct Case {
    const char *what;
    std::vector<const char *> requested;
    std::string reply;
    int16_t version;
    int op_timeout;
    ravlin_resp_err_t err;
    std::vector<std::string> results; /* on success */
    const char *errstr;               /* on failure */
  } cases[] = {
      {"answered out of order and one left out",
       {"a", "b", "c"},
       TopicsReply(4, {{"c", 0, nullptr}, {"a", 0, "ignored"}}),
       4,
       1000,
       RAVLIN_RESP_ERR_NO_ERROR,
       {"a:0:", "b:" + missing + ":Broker did not return a result for topic b", "c:0:"},
       nullptr},
      {"the last ones left out",
       {"a", "b"},
       TopicsReply(4, {{"a", 0, nullptr}}),
       4,
       1000,
       RAVLIN_RESP_ERR_NO_ERROR,
       {"a:0:", "b:" + missing + ":Broker did not return a result for topic b"},
       nullptr},
      {"broker time-out with operation_timeout 0 is success",
       {"a"},
       TopicsReply(4, {{"a", 7, "timed out"}}),
       4,
       0,
       RAVLIN_RESP_ERR_NO_ERROR,
       {"a:0:"},
       nullptr},
      {"broker time-out kept otherwise, with its message",
       {"a"},
       TopicsReply(4, {{"a", 7, "timed out"}}),
       4,
       1000,
       RAVLIN_RESP_ERR_NO_ERROR,
       {"a:7:timed out"},
       nullptr},
      {"an empty message gives the description",
       {"a"},
       TopicsReply(4, {{"a", 36, ""}}),
       4,
       1000,
       RAVLIN_RESP_ERR_NO_ERROR,
       {std::string("a:36:") + ravlin_err2str(RAVLIN_RESP_ERR_TOPIC_ALREADY_EXISTS)},
       nullptr},
      {"version 0 has no throttle time nor message",
       {"a"},
       TopicsReply(0, {{"a", 37, nullptr}}),
       0,
       1000,
       RAVLIN_RESP_ERR_NO_ERROR,
       {std::string("a:37:") + ravlin_err2str(static_cast<ravlin_resp_err_t>(37))},
       nullptr},
      {"a topic not requested",
       {"a"},
       TopicsReply(4, {{"x", 0, nullptr}}),
       4,
       1000,
       RAVLIN_RESP_ERR__BAD_MSG,
       {},
       "CreateTopics response protocol parse failure: Local: Bad message format"},
      {"a topic twice",
       {"a", "b"},
       TopicsReply(4, {{"a", 0, nullptr}, {"a", 0, nullptr}}),
       4,
       1000,
       RAVLIN_RESP_ERR__BAD_MSG,
       {},
       "CreateTopics response protocol parse failure: Local: Bad message format"},
      {"more topics than requested",
       {"a"},
       TopicsReply(4, {{"a", 0, nullptr}, {"b", 0, nullptr}}),
       4,
       1000,
       RAVLIN_RESP_ERR__BAD_MSG,
       {},
       "CreateTopics response protocol parse failure: Local: Bad message format"},
      {"a count out of range",
       {"a"},
       TopicsReply(4, {}, 100001),
       4,
       1000,
       RAVLIN_RESP_ERR__BAD_MSG,
       {},
       "CreateTopics response protocol parse failure: Local: Bad message format"},
      {"cut short",
       {"a"},
       TopicsReply(4, {{"a", 0, nullptr}}).substr(0, 10),
       4,
       1000,
       RAVLIN_RESP_ERR__UNDERFLOW,
       {},
       "CreateTopics response protocol parse failure: Local: Read underflow"},
  };
  for (const auto &c : cases) {
    ParseOutcome out = ParseCreateTopics(h, c.requested, c.reply, c.version, c.op_timeout);
    EXPECT_EQ(out.err, c.err) << c.what;
    // A row fills in either the results or the error text, so only the one that fits its error
    // code is compared.
    if (c.err == RAVLIN_RESP_ERR_NO_ERROR)
      EXPECT_EQ(out.results, c.results) << c.what;
    else
      EXPECT_EQ(out.errstr, c.errstr) << c.what;
  }
}

/* ------------------------------------------------------------------------ */
/* Configuration resources */

TEST(AdminConfigs, ValuesAndNames) {
  // A resource needs a name, and both nullptr and the empty string are refused.
  EXPECT_EQ(ravlin_ConfigResource_new(RAVLIN_RESOURCE_TOPIC, ""), nullptr);
  EXPECT_EQ(ravlin_ConfigResource_new(RAVLIN_RESOURCE_TOPIC, nullptr), nullptr);
  EXPECT_EQ(ravlin_ConfigResource_new(static_cast<ravlin_ResourceType_t>(-1), "t"), nullptr);
  // A type number above the known ones is accepted, unlike the negative one before it. This lets a
  // caller name a resource type that the library does not know.
  ravlin_ConfigResource_t *c = ravlin_ConfigResource_new(static_cast<ravlin_ResourceType_t>(42), "t");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ravlin_ConfigResource_set_config(c, "a", nullptr), RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_EQ(ravlin_ConfigResource_set_config(c, "", "v"), RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_EQ(ravlin_ConfigResource_set_config(c, "a", "1"), RAVLIN_RESP_ERR_NO_ERROR);
  // Setting the same name again does not replace the first value: both entries are kept, as the
  // count of 3 below shows. The duplicate check belongs to the incremental call, not to this
  // setter.
  EXPECT_EQ(ravlin_ConfigResource_set_config(c, "a", "2"), RAVLIN_RESP_ERR_NO_ERROR);
  // The first row has both a bad operation and no name, and its text shows that the operation is
  // checked first. A nullptr name and an empty one have different texts. A value is required for
  // APPEND but not for DELETE.
  struct Case {
    const char *name;
    int op;
    const char *value;
    const char *text;
  } cases[] = {
      {nullptr, 4, nullptr, "Invalid alter config operation type"},
      {"x", -1, "v", "Invalid alter config operation type"},
      {nullptr, 0, "v", "Config name is required"},
      {"", 0, "v", "Config name mustn't be empty"},
      {"x", RAVLIN_ALTER_CONFIG_OP_TYPE_APPEND, nullptr, "Config value is required"},
      {"x", RAVLIN_ALTER_CONFIG_OP_TYPE_DELETE, nullptr, nullptr},
  };
  for (const auto &k : cases) {
    ravlin_error_t *error =
        ravlin_ConfigResource_add_incremental_config(c, k.name, static_cast<ravlin_AlterConfigOpType_t>(k.op), k.value);
    if (!k.text) {
      EXPECT_EQ(error, nullptr);
      continue;
    }
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(ravlin_error_code(error), RAVLIN_RESP_ERR__INVALID_ARG);
    EXPECT_STREQ(ravlin_error_string(error), k.text);
    ravlin_error_destroy(error);
  }
  size_t cnt;
  // Both setters add to one list, and refused calls add nothing. It holds a=1, a=2 and then x
  // without a value, so index 1 gives "2" and index 2 gives nullptr.
  const ravlin_ConfigEntry_t **entries = ravlin_ConfigResource_configs(c, &cnt);
  ASSERT_EQ(cnt, 3u);
  EXPECT_STREQ(ravlin_ConfigEntry_value(entries[1]), "2");
  EXPECT_EQ(ravlin_ConfigEntry_value(entries[2]), nullptr);
  EXPECT_EQ(ravlin_ConfigResource_error_string(c), nullptr);
  ravlin_ConfigResource_destroy(c);
  EXPECT_STREQ(ravlin_ResourceType_name(RAVLIN_RESOURCE_TRANSACTIONAL_ID), "TRANSACTIONAL_ID");
  // The name functions must give a fixed text for a number outside their tables, on either side,
  // and not read past the end of an array.
  EXPECT_STREQ(ravlin_ResourceType_name(static_cast<ravlin_ResourceType_t>(6)), "UNSUPPORTED");
  EXPECT_STREQ(ravlin_ResourceType_name(static_cast<ravlin_ResourceType_t>(-1)), "UNSUPPORTED");
  EXPECT_STREQ(ravlin_ConfigSource_name(static_cast<ravlin_ConfigSource_t>(6)), "UNSUPPORTED");
  EXPECT_STREQ(ravlin_ResourcePatternType_name(RAVLIN_RESOURCE_PATTERN_PREFIXED), "PREFIXED");
}

/* The argument checks run on the caller's thread: the error result is there
 * before the call returns and nothing is sent. */
TEST(AdminConfigs, CallChecksBeforeAnythingIsSent) {
  AdminClient h("127.0.0.1:1");
  // Makes a resource with the given entry names, each with the value "v". Since the setter keeps
  // repeated names, passing "a" twice gives the duplicate that the last row needs.
  auto resource = [](ravlin_ResourceType_t t, const char *name, std::initializer_list<const char *> entries) {
    ravlin_ConfigResource_t *c = ravlin_ConfigResource_new(t, name);
    for (const char *e : entries) ravlin_ConfigResource_set_config(c, e, "v");
    return c;
  };
  // Two rows show the order of the checks. "1" with "abc" is a conflict, so the brokers are
  // counted before their ids are read. The same broker twice in an incremental call is a
  // duplicate, so that check comes before the rule of one broker per call. 4294967297 is 2^32 + 1
  // and would turn into broker 1 if it were cut to 32 bits.
  struct Case {
    const char *what;
    bool incremental;
    std::vector<ravlin_ConfigResource_t *> configs;
    ravlin_resp_err_t err;
    const char *text;
  } cases[] = {
      {"two brokers", false,
       {resource(RAVLIN_RESOURCE_BROKER, "1", {}), resource(RAVLIN_RESOURCE_BROKER, "abc", {})},
       RAVLIN_RESP_ERR__CONFLICT, "Only one ConfigResource of type BROKER is allowed per call"},
      {"negative broker", false, {resource(RAVLIN_RESOURCE_BROKER, "-1", {})}, RAVLIN_RESP_ERR__INVALID_ARG,
       "Expected an int32 broker_id for ConfigResource(type=BROKER, name=-1)"},
      {"no number", false, {resource(RAVLIN_RESOURCE_BROKER, "abc", {})}, RAVLIN_RESP_ERR__INVALID_ARG,
       "Expected an int32 broker_id for ConfigResource(type=BROKER, name=abc)"},
      {"beyond int32", false, {resource(RAVLIN_RESOURCE_BROKER, "4294967297", {})}, RAVLIN_RESP_ERR__INVALID_ARG,
       "Expected an int32 broker_id for ConfigResource(type=BROKER, name=4294967297)"},
      {"same broker twice, incremental", true,
       {resource(RAVLIN_RESOURCE_BROKER, "1", {}), resource(RAVLIN_RESOURCE_BROKER, "1", {})},
       RAVLIN_RESP_ERR__INVALID_ARG, "Duplicate ConfigResource found"},
      {"entry twice, incremental", true, {resource(RAVLIN_RESOURCE_TOPIC, "t", {"a", "a"})},
       RAVLIN_RESP_ERR__INVALID_ARG, "Duplicate ConfigEntry found"},
  };
  for (auto &c : cases) {
    if (c.incremental)
      ravlin_IncrementalAlterConfigs(h.rk, c.configs.data(), c.configs.size(), nullptr, h.q);
    else
      ravlin_AlterConfigs(h.rk, c.configs.data(), c.configs.size(), nullptr, h.q);
    // A time-out of 0 returns only what is already queued, which proves that the result was posted
    // before the call returned.
    ravlin_event_t *ev = ravlin_queue_poll(h.q, 0);
    ASSERT_NE(ev, nullptr) << c.what << ": no result before the call returned";
    EXPECT_EQ(ravlin_event_error(ev), c.err) << c.what;
    EXPECT_STREQ(ravlin_event_error_string(ev), c.text) << c.what;
    ravlin_event_destroy(ev);
    // The call does not take over the resources; they remain the caller's to free.
    ravlin_ConfigResource_destroy_array(c.configs.data(), c.configs.size());
  }
  /* Leading white space and trailing text around the id are accepted. */
  kes_list_t l;
  kes_list_init(&l, 1, ravlin_ConfigResource_free);
  // The id is read as a number at the start of the name, so " 7abc" gives 7. A name without
  // leading digits, such as "abc" above, is an error.
  kes_list_add(&l, ravlin_ConfigResource_new(RAVLIN_RESOURCE_BROKER, " 7abc"));
  int32_t id = 0;
  char errstr[256];
  EXPECT_EQ(ravlin_ConfigResource_get_single_broker_id(&l, &id, errstr, sizeof errstr), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(id, 7);
  kes_list_destroy(&l);
}

namespace {

/* Parses a canned configs reply for the requested (type, name) pairs; the
 * results as "type,name:code[:text]" (or NULL), or the failure. */
ParseOutcome ParseConfigs(AdminClient &h, int optype, ravlin_admin_Response_parse_cb_t *parse,
                          const std::vector<std::pair<int, const char *>> &requested, const std::string &body,
                          int16_t version, std::vector<std::string> *entries = nullptr) {
  // The callbacks and the event type are those of AlterConfigs whatever optype is given. That does
  // no harm because the request is never sent and the parser to run is passed in as an argument.
  static const ravlin_admin_worker_cbs cbs{ravlin_AlterConfigsRequest, ravlin_AlterConfigsResponse_parse};
  ravlin_op_t *req = ravlin_admin_request_op_new(h.rk, optype, RAVLIN_EVENT_ALTERCONFIGS_RESULT, &cbs, nullptr,
                                                 ravlin_queue_q(h.q));
  ravlin_admin_t *a = ravlin_admin(req);
  kes_list_init(&a->args, 4, ravlin_ConfigResource_free);
  for (const auto &[t, n] : requested)
    kes_list_add(&a->args, ravlin_ConfigResource_new(static_cast<ravlin_ResourceType_t>(t), n));
  // Reads from body without a copy, so body has to outlive the buffer. Only the version is set in
  // the header here.
  ravlin_buf_t *reply = ravlin_buf_new_shadow(body.data(), body.size(), nullptr);
  reply->reqhdr.ApiVersion = version;
  ravlin_op_t *res = nullptr;
  char errstr[512] = "";
  ParseOutcome out;
  out.err = parse(req, &res, reply, errstr, sizeof errstr);
  out.errstr = errstr;
  if (res) {
    size_t cnt;
    // The AlterConfigs getter is used for the replies of the other configuration calls as well,
    // since their parsers produce the same kind of resource list.
    const ravlin_ConfigResource_t **r = ravlin_AlterConfigs_result_resources(res, &cnt);
    for (size_t i = 0; i < cnt; i++) {
      if (!r[i]) {
        out.results.push_back("NULL");
        continue;
      }
      std::string s = std::to_string(ravlin_ConfigResource_type(r[i])) + "," + ravlin_ConfigResource_name(r[i]) +
                      ":" + std::to_string(ravlin_ConfigResource_error(r[i]));
      // The text is added only when there is one, so a success reads "2,c:0" without a trailing
      // colon.
      if (const char *text = ravlin_ConfigResource_error_string(r[i])) s += std::string(":") + text;
      out.results.push_back(s);
      size_t ecnt;
      const ravlin_ConfigEntry_t **e = ravlin_ConfigResource_configs(r[i], &ecnt);
      // Entries are collected only when the caller passes a vector. They are appended to it, so a
      // vector used for a second parse must be cleared first.
      for (size_t j = 0; entries && j < ecnt; j++) {
        std::string es = std::string(ravlin_ConfigEntry_name(e[j])) + "=" +
                         (ravlin_ConfigEntry_value(e[j]) ? ravlin_ConfigEntry_value(e[j]) : "NULL") +
                         " src=" + std::to_string(ravlin_ConfigEntry_source(e[j])) +
                         " def=" + std::to_string(ravlin_ConfigEntry_is_default(e[j]));
        size_t scnt;
        // Each synonym adds " syn:name/source/flag" to its entry's line, in the order of the
        // reply. The flag shows that the library marks it as a synonym and not as an entry of its
        // own.
        const ravlin_ConfigEntry_t **syn = ravlin_ConfigEntry_synonyms(e[j], &scnt);
        for (size_t k = 0; k < scnt; k++)
          es += " syn:" + std::string(ravlin_ConfigEntry_name(syn[k])) + "/" +
                std::to_string(ravlin_ConfigEntry_source(syn[k])) + "/" +
                std::to_string(ravlin_ConfigEntry_is_synonym(syn[k]));
        entries->push_back(es);
      }
    }
    ravlin_op_destroy(res);
  }
  ravlin_buf_destroy(reply);
  // Takes the reply queue out of the request before it is destroyed, for the same reason as in
  // ParseCreateTopics.
  ravlin_q_destroy(a->replyq.q);
  a->replyq = {};
  ravlin_admin_common_worker_destroy(h.rk, req, true);
  return out;
}

// Writes an alter reply: the throttle time, the count, then the code, message, type and name of
// each resource. The incremental call's reply has the same layout here, so both parsers are fed
// from it.
std::string AlterReply(const std::vector<std::tuple<int, int, const char *, const char *>> &rs) {
  Bytes b;
  b.i32(0).i32(static_cast<int32_t>(rs.size()));
  for (const auto &[code, type, name, msg] : rs) {
    b.i16(code);
    Str(b, msg);
    b.i8(type);
    Str(b, name);
  }
  return b.s;
}

}  // namespace

TEST(AdminConfigs, AlterResponsesKeepRequestOrder) {
  AdminClient h("127.0.0.1:1");
  const std::vector<std::pair<int, const char *>> abc = {{2, "a"}, {2, "b"}, {2, "c"}};
  const std::string missing = std::to_string(RAVLIN_RESP_ERR__BAD_MSG);
  // The reply has c and then a, but the results follow the request. The message with code 0 is
  // dropped, a code without a message gets the library's description, and b, which was left out,
  // is marked as missing.
  ParseOutcome o = ParseConfigs(h, RAVLIN_OP_ALTERCONFIGS, ravlin_AlterConfigsResponse_parse, abc,
                                AlterReply({{0, 2, "c", "ignored"}, {40, 2, "a", nullptr}}), 0);
  ASSERT_EQ(o.err, RAVLIN_RESP_ERR_NO_ERROR) << o.errstr;
  EXPECT_EQ(o.results, (std::vector<std::string>{"2,a:40:Broker: Configuration is invalid",
                                                 "2,b:" + missing + ":Broker did not return a result for ConfigResource 2,b",
                                                 "2,c:0"}));
  // The incremental parser is stricter: one answer for three requested resources fails the whole
  // parse, where the plain one would mark the others as missing.
  o = ParseConfigs(h, RAVLIN_OP_INCREMENTALALTERCONFIGS, ravlin_IncrementalAlterConfigsResponse_parse, abc,
                   AlterReply({{0, 2, "c", nullptr}}), 0);
  EXPECT_EQ(o.err, RAVLIN_RESP_ERR__BAD_MSG);
  EXPECT_EQ(o.errstr, "Received 1 ConfigResources in response when 3 were requested");
  // Resources are matched by type and name together, so an answer for (2, "t") does not belong to
  // the requested (3, "t").
  o = ParseConfigs(h, RAVLIN_OP_ALTERCONFIGS, ravlin_AlterConfigsResponse_parse, {{3, "t"}},
                   AlterReply({{0, 2, "t", nullptr}}), 0);
  EXPECT_EQ(o.err, RAVLIN_RESP_ERR__BAD_MSG);
  EXPECT_EQ(o.errstr, "AlterConfigs response protocol parse failure: Local: Bad message format");
  // More answers than requests are refused by the count, with a text that gives both numbers, and
  // not as a duplicate.
  o = ParseConfigs(h, RAVLIN_OP_ALTERCONFIGS, ravlin_AlterConfigsResponse_parse, {{2, "t"}},
                   AlterReply({{0, 2, "t", nullptr}, {0, 2, "t", nullptr}}), 0);
  EXPECT_EQ(o.err, RAVLIN_RESP_ERR__BAD_MSG);
  EXPECT_EQ(o.errstr, "Received 2 ConfigResources in response when only 1 were requested");
  Bytes big;
  // The reply ends right after the count. The error is BAD_MSG and not an underflow, so the count
  // is refused before any resource is read.
  big.i32(0).i32(10001);
  o = ParseConfigs(h, RAVLIN_OP_ALTERCONFIGS, ravlin_AlterConfigsResponse_parse, {{2, "t"}}, big.s, 0);
  EXPECT_EQ(o.err, RAVLIN_RESP_ERR__BAD_MSG);
}

TEST(AdminConfigs, DescribeResponseSourcesAndSynonyms) {
  AdminClient h("127.0.0.1:1");
  // Writes one configuration entry. The second of the three flag bytes changes its meaning with
  // the version, and synonyms follow only from version 1 on; in version 0 the syns argument is
  // ignored.
  auto entry = [](Bytes &b, int16_t v, const char *name, const char *value, int def_or_source,
                  std::vector<std::pair<const char *, int>> syns) {
    Str(b, name);
    Str(b, value);
    b.i8(0);               /* read-only */
    b.i8(def_or_source);   /* v0: is-default, v1: source */
    b.i8(0);               /* sensitive */
    if (v >= 1) {
      b.i32(static_cast<int32_t>(syns.size()));
      for (const auto &[n, s] : syns) {
        Str(b, n);
        Str(b, "x");
        b.i8(s);
      }
    }
  };
  Bytes v0;
  // One resource without an error: throttle time, count and code, then a null message, the type,
  // the name and the number of entries.
  v0.i32(0).i32(1).i16(0);
  Str(v0, nullptr).i8(2);
  Str(v0, "t").i32(2);
  entry(v0, 0, "retention.ms", "1", 1, {});
  entry(v0, 0, "cleanup.policy", nullptr, 0, {});
  std::vector<std::string> entries;
  ParseOutcome o = ParseConfigs(h, RAVLIN_OP_DESCRIBECONFIGS, ravlin_DescribeConfigsResponse_parse, {{2, "t"}}, v0.s,
                                0, &entries);
  ASSERT_EQ(o.err, RAVLIN_RESP_ERR_NO_ERROR) << o.errstr;
  // Version 0 sends only a default flag, from which the source is derived: flag 1 gives source 5,
  // and flag 0 gives source 0, as nothing more is known. A null value stays null.
  EXPECT_EQ(entries, (std::vector<std::string>{"retention.ms=1 src=5 def=1", "cleanup.policy=NULL src=0 def=0"}));

  /* Version 1, with an unsupported resource (negative type) skipped with its entries. */
  Bytes v1;
  // The count of 2 includes the resource with type -1. Its entry and that entry's synonym must be
  // read to the end although they are dropped, or the second resource would be read from the wrong
  // position.
  v1.i32(0).i32(2).i16(0);
  Str(v1, nullptr).i8(-1);
  Str(v1, "bad").i32(1);
  entry(v1, 1, "x", "y", 5, {{"s", 4}});
  v1.i16(0);
  Str(v1, nullptr).i8(4);
  Str(v1, "2").i32(2);
  entry(v1, 1, "log.retention.ms", "5", 5, {{"log.retention.hours", 5}});
  // In version 1 the default flag is derived from the source, the reverse of version 0: source 5
  // gives def=1 and source 4 gives def=0. A synonym may have the same name as its entry, and both
  // are kept.
  entry(v1, 1, "num.io.threads", "8", 4, {{"num.io.threads", 4}, {"num.io.threads", 5}});
  // ParseConfigs appends, so the entries of version 0 must be removed first.
  entries.clear();
  o = ParseConfigs(h, RAVLIN_OP_DESCRIBECONFIGS, ravlin_DescribeConfigsResponse_parse, {{4, "2"}, {2, "u"}}, v1.s, 1,
                   &entries);
  ASSERT_EQ(o.err, RAVLIN_RESP_ERR_NO_ERROR) << o.errstr;
  // The skipped resource leaves no trace in the results, and the requested (2, "u") that got no
  // answer is marked as missing.
  EXPECT_EQ(o.results, (std::vector<std::string>{"4,2:0", "2,u:" + std::to_string(RAVLIN_RESP_ERR__BAD_MSG) +
                                                              ":Broker did not return a result for ConfigResource 2,u"}));
  EXPECT_EQ(entries, (std::vector<std::string>{"log.retention.ms=5 src=5 def=1 syn:log.retention.hours/5/1",
                                               "num.io.threads=8 src=4 def=0 syn:num.io.threads/4/1 syn:num.io.threads/5/1"}));

  /* Too many synonyms; a synonym without a name. */
  Bytes many;
  many.i32(0).i32(1).i16(0);
  Str(many, nullptr).i8(2);
  Str(many, "t").i32(1);
  Str(many, "x");
  Str(many, "y");
  // Only the synonym count is sent, with none after it. BAD_MSG instead of an underflow shows that
  // the limit is checked before the synonyms are read.
  many.i8(0).i8(5).i8(0).i32(100001);
  o = ParseConfigs(h, RAVLIN_OP_DESCRIBECONFIGS, ravlin_DescribeConfigsResponse_parse, {{2, "t"}}, many.s, 1);
  EXPECT_EQ(o.err, RAVLIN_RESP_ERR__BAD_MSG);
  Bytes noname;
  noname.i32(0).i32(1).i16(0);
  Str(noname, nullptr).i8(2);
  Str(noname, "t").i32(1);
  Str(noname, "x");
  Str(noname, "y");
  noname.i8(0).i8(5).i8(0).i32(1);
  // The synonym's name is null while its value and source are well formed, so the missing name is
  // what fails the parse.
  Str(noname, nullptr);
  Str(noname, "v");
  noname.i8(5);
  o = ParseConfigs(h, RAVLIN_OP_DESCRIBECONFIGS, ravlin_DescribeConfigsResponse_parse, {{2, "t"}}, noname.s, 1);
  EXPECT_EQ(o.err, RAVLIN_RESP_ERR__BAD_MSG);
  EXPECT_EQ(o.errstr, "DescribeConfigs response protocol parse failure: Local: Bad message format");
}

/* ------------------------------------------------------------------------ */
/* Descriptions */

TEST(AdminDescribe, TopicArgumentChecks) {
  AdminClient h("127.0.0.1:1");
  // An empty list is no error: it gives an empty result straight away. The row with both a
  // duplicate and an empty name reports the duplicate, so that check comes first. The index in the
  // last text counts from 0.
  struct Case {
    std::vector<const char *> names;
    ravlin_resp_err_t err;
    const char *text; /* nullptr: an empty result */
  } cases[] = {
      {{}, RAVLIN_RESP_ERR_NO_ERROR, nullptr},
      {{"a", "", "a"}, RAVLIN_RESP_ERR__INVALID_ARG, "Duplicate topics not allowed"},
      {{"a", "b", ""}, RAVLIN_RESP_ERR__INVALID_ARG, "Empty topic name at index 2 isn't allowed"},
  };
  for (const auto &c : cases) {
    // The function takes an array of non-const pointers to the names, hence the cast.
    ravlin_TopicCollection_t *tc = ravlin_TopicCollection_of_topic_names(
        const_cast<const char **>(c.names.data()), c.names.size());
    ravlin_DescribeTopics(h.rk, tc, nullptr, h.q);
    ravlin_TopicCollection_destroy(tc);
    // Polls without waiting, so the result must already be there. This holds for the empty list
    // too, which needs no broker.
    ravlin_event_t *ev = ravlin_queue_poll(h.q, 0);
    ASSERT_NE(ev, nullptr) << "no result before the call returned";
    EXPECT_EQ(ravlin_event_type(ev), RAVLIN_EVENT_DESCRIBETOPICS_RESULT);
    EXPECT_EQ(ravlin_event_error(ev), c.err);
    if (c.text) { EXPECT_STREQ(ravlin_event_error_string(ev), c.text); }
    size_t cnt = 9;
    ravlin_DescribeTopics_result_topics(ev, &cnt);
    EXPECT_EQ(cnt, 0u);
    ravlin_event_destroy(ev);
  }
}

/* ------------------------------------------------------------------------ */
/* ACLs */

TEST(AdminAcls, BindingAndFilterChecks) {
  using RT = ravlin_ResourceType_t;
  using PT = ravlin_ResourcePatternType_t;
  using OP = ravlin_AclOperation_t;
  using PM = ravlin_AclPermissionType_t;
  // A binding must be exact, a filter may leave things open. Filters accept nullptr for name,
  // principal and host, and 1 for type, operation and permission, which bindings refuse. The first
  // row has a bad type as well as no name, and its text shows that the strings are checked before
  // the numbers. The filter rows with 5, 13 and 4 exceed the accepted range.
  struct Case {
    bool filter;
    int restype;
    const char *name;
    int pattern;
    const char *principal, *host;
    int op, perm;
    const char *text; /* nullptr: made */
  } cases[] = {
      {false, 0, nullptr, 3, "User:a", "*", 3, 3, "Invalid resource name"},
      {false, 2, "t", 3, nullptr, "*", 3, 3, "Invalid principal"},
      {false, 2, "t", 3, "User:a", nullptr, 3, 3, "Invalid host"},
      {false, 1, "t", 3, "User:a", "*", 3, 3, "Invalid resource type"},
      {false, 2, "t", 2, "User:a", "*", 3, 3, "Invalid resource pattern type"},
      {false, 2, "t", 4, "User:a", "*", 1, 3, "Invalid operation"},
      {false, 2, "t", 4, "User:a", "*", 3, 1, "Invalid permission type"},
      {false, 5, "t", 4, "User:a", "*", 12, 2, nullptr},
      {true, 0, nullptr, 1, nullptr, nullptr, 1, 1, "Invalid resource type"},
      {true, 1, nullptr, 5, nullptr, nullptr, 1, 1, "Invalid resource pattern type"},
      {true, 1, nullptr, 2, nullptr, nullptr, 13, 1, "Invalid operation"},
      {true, 1, nullptr, 2, nullptr, nullptr, 1, 4, "Invalid permission type"},
      {true, 1, nullptr, 2, nullptr, nullptr, 1, 1, nullptr},
  };
  for (const auto &c : cases) {
    char errstr[512] = "";
    // Both constructors give the same object type, so the compiler cannot tell a filter from a
    // binding. The next test depends on this.
    ravlin_AclBinding_t *b =
        c.filter ? ravlin_AclBindingFilter_new(RT(c.restype), c.name, PT(c.pattern), c.principal, c.host, OP(c.op),
                                               PM(c.perm), errstr, sizeof errstr)
                 : ravlin_AclBinding_new(RT(c.restype), c.name, PT(c.pattern), c.principal, c.host, OP(c.op),
                                         PM(c.perm), errstr, sizeof errstr);
    if (c.text) {
      EXPECT_EQ(b, nullptr);
      EXPECT_STREQ(errstr, c.text);
    } else {
      EXPECT_NE(b, nullptr) << errstr;
    }
    // Also runs after a refusal, so nullptr must be accepted.
    ravlin_AclBinding_destroy(b);
  }
  EXPECT_STREQ(ravlin_AclOperation_name(OP(13)), "UNSUPPORTED");
  EXPECT_STREQ(ravlin_AclPermissionType_name(RAVLIN_ACL_PERMISSION_TYPE_ALLOW), "ALLOW");
}

/* A filter used as a binding is refused on the caller's thread, nothing sent. */
TEST(AdminAcls, CallsRefuseWhatTheConstructorsWould) {
  AdminClient h("127.0.0.1:1");
  char errstr[512];
  ravlin_AclBindingFilter_t *any = ravlin_AclBindingFilter_new(RAVLIN_RESOURCE_ANY, nullptr, RAVLIN_RESOURCE_PATTERN_ANY,
                                                               nullptr, nullptr, RAVLIN_ACL_OPERATION_ANY,
                                                               RAVLIN_ACL_PERMISSION_TYPE_ANY, errstr, sizeof errstr);
  ASSERT_NE(any, nullptr);
  // Because filters and bindings share a type, this compiles. The call has to repeat the
  // constructor's checks, and the first one to fail is the missing name.
  ravlin_CreateAcls(h.rk, &any, 1, nullptr, h.q);
  ravlin_event_t *ev = ravlin_queue_poll(h.q, 0);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ravlin_event_type(ev), RAVLIN_EVENT_CREATEACLS_RESULT);
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_STREQ(ravlin_event_error_string(ev), "Invalid resource name");
  ravlin_event_destroy(ev);
  // A nullptr filter is reported as an error event like any other bad argument.
  ravlin_DescribeAcls(h.rk, nullptr, nullptr, h.q);
  ev = ravlin_queue_poll(h.q, 0);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR__INVALID_ARG);
  ravlin_event_destroy(ev);
  ravlin_AclBinding_destroy(any);
}

namespace {

/* Runs a parser on a canned reply for a request whose arguments fill_args
 * makes; the result op (caller destroys) or nullptr with *err and *errstr. */
template <class Fill>
ravlin_op_t *RunParse(AdminClient &h, int optype, int32_t evtype, ravlin_admin_Response_parse_cb_t *parse, Fill fill_args,
                      const std::string &body, int16_t version, ravlin_resp_err_t *err, std::string *errstr) {
  static const ravlin_admin_worker_cbs cbs{ravlin_CreateAclsRequest, ravlin_CreateAclsResponse_parse};
  ravlin_op_t *req = ravlin_admin_request_op_new(h.rk, optype, evtype, &cbs, nullptr, ravlin_queue_q(h.q));
  ravlin_admin_t *a = ravlin_admin(req);
  // The filler must initialise the list as well as fill it, since nothing is done to it here.
  fill_args(&a->args);
  ravlin_buf_t *reply = ravlin_buf_new_shadow(body.data(), body.size(), nullptr);
  reply->reqhdr.ApiVersion = version;
  ravlin_op_t *res = nullptr;
  char text[512] = "";
  *err = parse(req, &res, reply, text, sizeof text);
  *errstr = text;
  // The reply and the request are gone before the caller reads the result, so the result op must
  // own its strings and must not point into either of them.
  ravlin_buf_destroy(reply);
  ravlin_q_destroy(a->replyq.q);
  a->replyq = {};
  ravlin_admin_common_worker_destroy(h.rk, req, true);
  return res;
}

// Two equal bindings. Answers to CreateAcls carry no name and are matched by position, so the
// bindings need not differ.
void TwoBindings(kes_list_t *args) {
  kes_list_init(args, 2, ravlin_AclBinding_free);
  for (int i = 0; i < 2; i++) kes_list_add(args, ravlin_AclBinding_new0(2, "t", 3, "User:a", "*", 3, 3, {}, nullptr));
}

// The widest filter, with the strings left open. It serves DescribeAcls and DeleteAcls, which both
// take filters where CreateAcls takes bindings.
void OneFilter(kes_list_t *args) {
  kes_list_init(args, 1, ravlin_AclBinding_free);
  kes_list_add(args, ravlin_AclBinding_new0(1, nullptr, 1, nullptr, nullptr, 1, 1, {}, nullptr));
}

}  // namespace

/* An operation time-out beyond socket.timeout.ms gives the request its own
 * time-out of that plus a second, for the ACL requests as for the others. */
TEST(AdminRequests, OperationTimeOutBeyondTheSocketTimeOut) {
  ravlin_test::TestHandle th;
  ravlin_test::TestBroker tb(&th.rk);
  using Build = ravlin_resp_err_t (*)(ravlin_broker_t *, const kes_list_t *, ravlin_AdminOptions_t *, char *, size_t,
                                      ravlin_replyq_t, ravlin_resp_cb_t *, void *);
  // One row per request type: its builder, the API key to announce as supported, and a function
  // that makes arguments the builder accepts.
  struct {
    const char *what;
    Build build;
    int16_t key;
    void (*args)(kes_list_t *);
  } cases[] = {
      {"CreateTopics", ravlin_CreateTopicsRequest, RAVLINP_CreateTopics,
       [](kes_list_t *l) {
         kes_list_init(l, 1, ravlin_NewTopic_free);
         kes_list_add(l, ravlin_NewTopic_new("t", 1, 1, nullptr, 0));
       }},
      {"CreateAcls", ravlin_CreateAclsRequest, RAVLINP_CreateAcls, TwoBindings},
      {"DescribeAcls", ravlin_DescribeAclsRequest, RAVLINP_DescribeAcls, OneFilter},
      {"DeleteAcls", ravlin_DeleteAclsRequest, RAVLINP_DeleteAcls, OneFilter},
  };
  // Derived from the configured value so that it exceeds it whatever that is. With a socket
  // time-out of 60000 ms this gives 120000, and the request must then get 121000 ms.
  const int op_timeout = th.rk.conf.socket_timeout_ms + 60000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The builder refuses a request that the broker does not support, so the key has to be
    // announced before each build.
    ravlin_test::SetVersions(tb.rkb, {{c.key, 0, 1}});
    ravlin_AdminOptions_t *o = ravlin_AdminOptions_new(&th.rk, RAVLIN_ADMIN_OP_ANY);
    char errstr[512] = "";
    ASSERT_EQ(ravlin_AdminOptions_set_operation_timeout(o, op_timeout, errstr, sizeof errstr), RAVLIN_RESP_ERR_NO_ERROR);
    kes_list_t args;
    c.args(&args);
    // The clock is read before the build and again afterwards, and the deadline must lie between
    // the two readings plus the time-out. This keeps the check exact without depending on how long
    // the build takes. The clock counts microseconds, hence the factor of 1000.
    int64_t before = ravlin_clock();
    ASSERT_EQ(c.build(tb.rkb, &args, o, errstr, sizeof errstr, ravlin_replyq_t{}, ravlin_test::NoReply, nullptr),
              RAVLIN_RESP_ERR_NO_ERROR)
        << errstr;
    // The arguments and options are no longer needed: the builder has already written them into
    // the request buffer.
    kes_list_destroy(&args);
    ravlin_AdminOptions_destroy(o);
    ravlin_buf_t *rkbuf = tb.rkb->outbufs.first;
    ASSERT_NE(rkbuf, nullptr);
    EXPECT_GE(rkbuf->abs_timeout, before + (op_timeout + 1000) * int64_t{1000});
    EXPECT_LE(rkbuf->abs_timeout, ravlin_clock() + (op_timeout + 1000) * int64_t{1000});
    // The request is taken off the queue so that the next row finds its own request first.
    ravlin_bufq_deq(&tb.rkb->outbufs, rkbuf);
    ravlin_buf_destroy(rkbuf);
  }
}

TEST(AdminAcls, CreateAclsResponses) {
  AdminClient h("127.0.0.1:1");
  ravlin_resp_err_t err;
  std::string errstr;
  Bytes one;
  // One answer for two bindings. Since answers hold only a code and a message, a missing one
  // cannot be traced to its binding, and the whole reply is refused.
  one.i32(0).i32(1).i16(0);
  Str(one, nullptr);
  EXPECT_EQ(RunParse(h, RAVLIN_OP_CREATEACLS, RAVLIN_EVENT_CREATEACLS_RESULT, ravlin_CreateAclsResponse_parse,
                     TwoBindings, one.s, 1, &err, &errstr),
            nullptr);
  EXPECT_EQ(err, RAVLIN_RESP_ERR__BAD_MSG);
  EXPECT_EQ(errstr, "CreateAcls response protocol parse failure: Local: Bad message format");

  Bytes two;
  // The first answer is a success whose message must be dropped, the second an error with an empty
  // message, which the library's description replaces.
  two.i32(0).i32(2).i16(0);
  Str(two, "ignored").i16(RAVLIN_RESP_ERR_SECURITY_DISABLED);
  Str(two, "");
  ravlin_op_t *res = RunParse(h, RAVLIN_OP_CREATEACLS, RAVLIN_EVENT_CREATEACLS_RESULT, ravlin_CreateAclsResponse_parse,
                              TwoBindings, two.s, 1, &err, &errstr);
  ASSERT_NE(res, nullptr) << errstr;
  size_t cnt;
  const ravlin_acl_result_t **r = ravlin_CreateAcls_result_acls(res, &cnt);
  ASSERT_EQ(cnt, 2u);
  // Success is shown by the absence of an error object, not by one with code 0.
  EXPECT_EQ(ravlin_acl_result_error(r[0]), nullptr);
  ASSERT_NE(ravlin_acl_result_error(r[1]), nullptr);
  EXPECT_STREQ(ravlin_error_string(ravlin_acl_result_error(r[1])), ravlin_err2str(RAVLIN_RESP_ERR_SECURITY_DISABLED));
  ravlin_op_destroy(res);
}

TEST(AdminAcls, DescribeAndDeleteAclsResponses) {
  AdminClient h("127.0.0.1:1");
  ravlin_resp_err_t err;
  std::string errstr;
  /* Version 0: LITERAL; operation 13 kept as UNKNOWN; a resource without ACLs adds nothing. */
  Bytes v0;
  // Two resources are sent: "t" with two ACLs and "g" with none. The reply is flattened to one
  // binding per ACL, so the result has two entries, both for "t". Version 0 sends no pattern type.
  v0.i32(0).i16(0);
  Str(v0, nullptr).i32(2).i8(2);
  Str(v0, "t").i32(2);
  Str(v0, "User:a");
  Str(v0, "*").i8(13).i8(3);
  Str(v0, "User:b");
  Str(v0, "h").i8(4).i8(2);
  v0.i8(3);
  Str(v0, "g").i32(0);
  ravlin_op_t *res = RunParse(h, RAVLIN_OP_DESCRIBEACLS, RAVLIN_EVENT_DESCRIBEACLS_RESULT,
                              ravlin_DescribeAclsResponse_parse, OneFilter, v0.s, 0, &err, &errstr);
  ASSERT_NE(res, nullptr) << errstr;
  size_t cnt;
  const ravlin_AclBinding_t **b = ravlin_DescribeAcls_result_acls(res, &cnt);
  ASSERT_EQ(cnt, 2u);
  EXPECT_EQ(ravlin_AclBinding_resource_pattern_type(b[0]), RAVLIN_RESOURCE_PATTERN_LITERAL);
  EXPECT_EQ(ravlin_AclBinding_operation(b[0]), RAVLIN_ACL_OPERATION_UNKNOWN);
  EXPECT_STREQ(ravlin_AclBinding_principal(b[1]), "User:b");
  EXPECT_EQ(ravlin_AclBinding_permission_type(b[1]), RAVLIN_ACL_PERMISSION_TYPE_DENY);
  ravlin_op_destroy(res);

  /* A top-level error fails the operation with its code and text, no bindings. */
  Bytes top;
  // Here the parse itself succeeds and gives a result op that carries the broker's error, unlike a
  // malformed reply, which gives no op.
  top.i32(0).i16(RAVLIN_RESP_ERR_SECURITY_DISABLED);
  Str(top, "No Authorizer is configured").i32(0);
  res = RunParse(h, RAVLIN_OP_DESCRIBEACLS, RAVLIN_EVENT_DESCRIBEACLS_RESULT, ravlin_DescribeAclsResponse_parse,
                 OneFilter, top.s, 1, &err, &errstr);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(ravlin_event_error(res), RAVLIN_RESP_ERR_SECURITY_DISABLED);
  EXPECT_STREQ(ravlin_event_error_string(res), "No Authorizer is configured");
  ravlin_DescribeAcls_result_acls(res, &cnt);
  EXPECT_EQ(cnt, 0u);
  ravlin_op_destroy(res);

  Bytes big;
  big.i32(0).i16(0);
  // The resource count is one above the limit of 100000 and nothing follows it.
  Str(big, nullptr).i32(100001);
  EXPECT_EQ(RunParse(h, RAVLIN_OP_DESCRIBEACLS, RAVLIN_EVENT_DESCRIBEACLS_RESULT, ravlin_DescribeAclsResponse_parse,
                     OneFilter, big.s, 1, &err, &errstr),
            nullptr);
  EXPECT_EQ(err, RAVLIN_RESP_ERR__BAD_MSG);

  /* DeleteAcls version 1: the filter's matches, operation 42 as UNKNOWN, per-binding errors. */
  Bytes del;
  // One filter answer with two matches. Each match has a code and message of its own before the
  // binding's fields, so one binding can fail to be deleted while the filter as a whole succeeds.
  del.i32(0).i32(1).i16(0);
  Str(del, nullptr).i32(2);
  del.i16(0);
  Str(del, nullptr).i8(2);
  Str(del, "t").i8(4);
  Str(del, "User:a");
  Str(del, "*").i8(42).i8(3);
  del.i16(RAVLIN_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED);
  Str(del, nullptr).i8(3);
  Str(del, "g").i8(3);
  Str(del, "User:b");
  Str(del, "*").i8(3).i8(3);
  res = RunParse(h, RAVLIN_OP_DELETEACLS, RAVLIN_EVENT_DELETEACLS_RESULT, ravlin_DeleteAclsResponse_parse, OneFilter,
                 del.s, 1, &err, &errstr);
  ASSERT_NE(res, nullptr) << errstr;
  const ravlin_DeleteAcls_result_response_t **dr = ravlin_DeleteAcls_result_responses(res, &cnt);
  ASSERT_EQ(cnt, 1u);
  EXPECT_EQ(ravlin_DeleteAcls_result_response_error(dr[0]), nullptr);
  // cnt is reused: from here on it counts the matches of the one filter.
  b = ravlin_DeleteAcls_result_response_matching_acls(dr[0], &cnt);
  ASSERT_EQ(cnt, 2u);
  EXPECT_EQ(ravlin_AclBinding_resource_pattern_type(b[0]), RAVLIN_RESOURCE_PATTERN_PREFIXED);
  EXPECT_EQ(ravlin_AclBinding_operation(b[0]), RAVLIN_ACL_OPERATION_UNKNOWN);
  ASSERT_NE(ravlin_AclBinding_error(b[1]), nullptr);
  EXPECT_EQ(ravlin_error_code(ravlin_AclBinding_error(b[1])), RAVLIN_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED);
  ravlin_op_destroy(res);

  /* Cut short. */
  res = RunParse(h, RAVLIN_OP_DELETEACLS, RAVLIN_EVENT_DELETEACLS_RESULT, ravlin_DeleteAclsResponse_parse, OneFilter,
                 del.s.substr(0, del.s.size() - 3), 1, &err, &errstr);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(err, RAVLIN_RESP_ERR__UNDERFLOW);
  EXPECT_EQ(errstr, "DeleteAcls response protocol parse failure: Local: Read underflow");
}

/* ------------------------------------------------------------------------ */
/* Leader election */

TEST(AdminElect, DuplicatePartitionsAndResponses) {
  AdminClient h("127.0.0.1:1");
  ravlin_topic_partition_list_t *parts = ravlin_topic_partition_list_new(3);
  ravlin_topic_partition_list_add(parts, "a", 0);
  ravlin_topic_partition_list_add(parts, "a", 1);
  // Repeats the first partition with another one between, so a check that compares only neighbours
  // in the given order would miss it.
  ravlin_topic_partition_list_add(parts, "a", 0);
  ravlin_ElectLeaders_t *el = ravlin_ElectLeaders_new(RAVLIN_ELECTION_TYPE_PREFERRED, parts);
  ravlin_ElectLeaders(h.rk, el, nullptr, h.q);
  // The election object is destroyed but parts is used again below, so the constructor must have
  // taken a copy of the list.
  ravlin_ElectLeaders_destroy(el);
  ravlin_event_t *ev = ravlin_queue_poll(h.q, 0);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_STREQ(ravlin_event_error_string(ev), "Duplicate partitions specified");
  ravlin_event_destroy(ev);
  // Removes the second a/0 and adds b/0, which leaves three different partitions for the parser
  // checks.
  ravlin_topic_partition_list_del_by_idx(parts, 2);
  ravlin_topic_partition_list_add(parts, "b", 0);

  /* Requested a/0, a/1, b/0; answered b/0, a/0: request order, a/1 marked missing. */
  auto fill = [&](kes_list_t *args) {
    kes_list_init(args, 1, [](void *p) { ravlin_ElectLeaders_destroy(static_cast<ravlin_ElectLeaders_t *>(p)); });
    // The filler runs once per parse and each time makes a fresh election object from parts, so
    // parts must live until the last parse is done.
    kes_list_add(args, ravlin_ElectLeaders_new(RAVLIN_ELECTION_TYPE_PREFERRED, parts));
  };
  Bytes b;
  // Throttle time, top-level code and topic count; then per topic its name, the number of
  // partitions, and a partition id, code and message for each.
  b.i32(0).i16(0).i32(2);
  Str(b, "b").i32(1).i32(0).i16(RAVLIN_RESP_ERR_ELECTION_NOT_NEEDED);
  Str(b, nullptr);
  Str(b, "a").i32(1).i32(0).i16(0);
  Str(b, nullptr);
  ravlin_resp_err_t err;
  std::string errstr;
  ravlin_op_t *res = RunParse(h, RAVLIN_OP_ELECTLEADERS, RAVLIN_EVENT_ELECTLEADERS_RESULT,
                              ravlin_ElectLeadersResponse_parse, fill, b.s, 1, &err, &errstr);
  ASSERT_NE(res, nullptr) << errstr;
  size_t cnt;
  const ravlin_topic_partition_result_t **r = ravlin_ElectLeaders_result_partitions(res, &cnt);
  ASSERT_EQ(cnt, 3u);
  std::vector<std::string> got;
  for (size_t i = 0; i < cnt; i++) {
    const ravlin_topic_partition_t *tp = ravlin_topic_partition_result_partition(r[i]);
    got.push_back(std::string(tp->topic) + "/" + std::to_string(tp->partition) + ":" +
                  std::to_string(ravlin_error_code(ravlin_topic_partition_result_error(r[i]))));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a/0:0", "a/1:" + std::to_string(RAVLIN_RESP_ERR__BAD_MSG),
                                           "b/0:" + std::to_string(RAVLIN_RESP_ERR_ELECTION_NOT_NEEDED)}));
  // Partition results always hold an error object, also on success, where its code is 0. This
  // differs from the ACL results, which give nullptr.
  EXPECT_STREQ(ravlin_error_string(ravlin_topic_partition_result_error(r[0])), "Success");
  ravlin_op_destroy(res);

  /* A partition that was not requested fails the parse. */
  Bytes x;
  x.i32(0).i16(0).i32(1);
  // Topic "c" has a valid answer but was never asked for, so it has no place in the result.
  Str(x, "c").i32(1).i32(0).i16(0);
  Str(x, nullptr);
  EXPECT_EQ(RunParse(h, RAVLIN_OP_ELECTLEADERS, RAVLIN_EVENT_ELECTLEADERS_RESULT, ravlin_ElectLeadersResponse_parse,
                     fill, x.s, 1, &err, &errstr),
            nullptr);
  EXPECT_EQ(err, RAVLIN_RESP_ERR__BAD_MSG);
  EXPECT_EQ(errstr, "ElectLeaders response protocol parse failure: Local: Bad message format");
  ravlin_topic_partition_list_destroy(parts);
}

/* Calls from several threads, then the handle destroyed with the requests
 * still waiting for a controller: each request ends with at most one result
 * (a destroyed or terminating one), nothing leaks and nothing crashes. */
TEST(AdminFramework, CallsFromSeveralThreadsThenDestroy) {
  char errstr[512];
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"bootstrap.servers", "127.0.0.1:1"}}), errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  constexpr int kThreads = 4, kCalls = 25;
  std::vector<ravlin_queue_t *> queues;
  // One queue per thread, so the results of each thread can be counted on their own.
  for (int t = 0; t < kThreads; t++) queues.push_back(ravlin_queue_new(rk));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([rk, q = queues[t]] {
      for (int i = 0; i < kCalls; i++) {
        ravlin_DeleteTopic_t *dt = ravlin_DeleteTopic_new("t");
        // The default options leave enough time for the requests to be still waiting when the
        // handle is destroyed.
        ravlin_DeleteTopics(rk, &dt, 1, nullptr, q);
        ravlin_DeleteTopic_destroy(dt);
      }
    });
  // The threads must be finished first, because the handle must not be used once its destroy has
  // begun.
  for (auto &th : threads) th.join();
  ravlin_destroy(rk);
  for (ravlin_queue_t *q : queues) {
    int results = 0;
    // Polls without waiting: no thread of the handle is left to post anything, so what the queue
    // holds now is final.
    while (ravlin_event_t *ev = ravlin_queue_poll(q, 0)) {
      results++;
      EXPECT_EQ(ravlin_event_type(ev), RAVLIN_EVENT_DELETETOPICS_RESULT);
      EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR__DESTROY) << ravlin_event_error_string(ev);
      ravlin_event_destroy(ev);
    }
    // 25 calls were made on this queue, so more results than that would mean that some request was
    // answered twice.
    EXPECT_LE(results, kCalls);
    ravlin_queue_destroy(q);
  }
}
