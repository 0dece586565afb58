// Fuzzes the admin interface's response parsers. The first byte picks the
// parser, the second its version (flexible where that parser's versions
// are); the rest is the response body. Each input is parsed for a request op
// of that operation holding typical arguments, which is then destroyed.
#include "admin/ravlin_admin.h"
#include "fuzz_support.h"
#include "kes/kes_alloc.h"
#include "topic/ravlin_partition_list.h"

namespace {

// Runs one admin response parser per input, picked from a table that ties each operation to its
// parser, versions and typical arguments. The entry point makes a request op for the chosen row,
// lets the row's function fill the argument list, wraps the fuzzed bytes as a response and parses
// it against that request. Arguments go in before the parse because the parser is handed the whole
// request. Teardown then releases result, response, reply queue and request, and resets the shared
// environment last.
struct Target {
  int optype;
  int32_t evtype;
  ravlin_admin_Response_parse_cb_t *parse;
  int16_t key;
  int16_t max_version;
  int16_t flex_from; /* -1: never */
  void (*args)(kes_list_t *args);
};

void no_args(kes_list_t *) {}
void one_group(kes_list_t *args) {
  // The list gets the free function that fits its elements: plain free here for a duplicated
  // string, a typed destructor where the element is an object.
  kes_list_init(args, 1, std::free);
  kes_list_add(args, kes_strdup("g"));
}
void delete_group(kes_list_t *args) {
  kes_list_init(args, 1, ravlin_DeleteGroup_free);
  kes_list_add(args, ravlin_DeleteGroup_new("g"));
}
// The caller owns the returned list and must destroy it or hand it on.
ravlin_topic_partition_list_t *parts() {
  ravlin_topic_partition_list_t *l = ravlin_topic_partition_list_new(2);
  ravlin_topic_partition_list_add(l, "t", 0)->offset = 1;
  ravlin_topic_partition_list_add(l, "t", 1)->offset = 2;
  return l;
}
// The constructor and destructor are template arguments, so the lambda below captures nothing and
// can convert to the plain function pointer the list takes.
template <typename T, T *(*make)(const char *, const ravlin_topic_partition_list_t *), void (*destroy)(T *)>
void group_partitions(kes_list_t *args) {
  ravlin_topic_partition_list_t *l = parts();
  kes_list_init(args, 1, [](void *p) { destroy(static_cast<T *>(p)); });
  kes_list_add(args, make("g", l));
  // The local list ends here; the request keeps only the object built from it.
  ravlin_topic_partition_list_destroy(l);
}
void elect(kes_list_t *args) {
  ravlin_topic_partition_list_t *l = parts();
  kes_list_init(args, 1, [](void *p) { ravlin_ElectLeaders_destroy(static_cast<ravlin_ElectLeaders_t *>(p)); });
  kes_list_add(args, ravlin_ElectLeaders_new(RAVLIN_ELECTION_TYPE_PREFERRED, l));
  ravlin_topic_partition_list_destroy(l);
}
// Here the partition list is itself the argument, so ownership passes to the request and nothing
// is destroyed locally.
void partition_list(kes_list_t *args) {
  kes_list_init(args, 1, ravlin_topic_partition_list_destroy_free);
  kes_list_add(args, parts());
}

// Row order is part of the input format: with twelve rows a first byte of 14 picks index 2,
// DeleteGroups. Inserting or moving a row changes which parser a saved input reaches.
const Target kTargets[] = {
    {RAVLIN_OP_LISTCONSUMERGROUPS, RAVLIN_EVENT_LISTCONSUMERGROUPS_RESULT, ravlin_ListConsumerGroupsResponse_parse,
     RAVLINP_ListGroups, 5, 3, no_args},
    {RAVLIN_OP_DESCRIBECONSUMERGROUPS, RAVLIN_EVENT_DESCRIBECONSUMERGROUPS_RESULT,
     ravlin_DescribeConsumerGroupsResponse_parse, RAVLINP_DescribeGroups, 4, -1, one_group},
    {RAVLIN_OP_DELETEGROUPS, RAVLIN_EVENT_DELETEGROUPS_RESULT, ravlin_DeleteGroupsResponse_parse, RAVLINP_DeleteGroups,
     1, -1, delete_group},
    {RAVLIN_OP_DELETECONSUMERGROUPOFFSETS, RAVLIN_EVENT_DELETECONSUMERGROUPOFFSETS_RESULT,
     ravlin_OffsetDeleteResponse_parse, RAVLINP_OffsetDelete, 0, -1,
     group_partitions<ravlin_DeleteConsumerGroupOffsets_t, ravlin_DeleteConsumerGroupOffsets_new,
                      ravlin_DeleteConsumerGroupOffsets_destroy>},
    {RAVLIN_OP_ALTERCONSUMERGROUPOFFSETS, RAVLIN_EVENT_ALTERCONSUMERGROUPOFFSETS_RESULT,
     ravlin_AlterConsumerGroupOffsetsResponse_parse, RAVLINP_OffsetCommit, 9, 8,
     group_partitions<ravlin_AlterConsumerGroupOffsets_t, ravlin_AlterConsumerGroupOffsets_new,
                      ravlin_AlterConsumerGroupOffsets_destroy>},
    {RAVLIN_OP_LISTCONSUMERGROUPOFFSETS, RAVLIN_EVENT_LISTCONSUMERGROUPOFFSETS_RESULT,
     ravlin_ListConsumerGroupOffsetsResponse_parse, RAVLINP_OffsetFetch, 9, 6,
     group_partitions<ravlin_ListConsumerGroupOffsets_t, ravlin_ListConsumerGroupOffsets_new,
                      ravlin_ListConsumerGroupOffsets_destroy>},
    {RAVLIN_OP_DELETERECORDS, RAVLIN_EVENT_DELETERECORDS_RESULT, ravlin_DeleteRecordsResponse_parse,
     RAVLINP_DeleteRecords, 1, -1, partition_list},
    {RAVLIN_OP_LISTOFFSETS, RAVLIN_EVENT_LISTOFFSETS_RESULT, ravlin_ListOffsetsResponse_parse, RAVLINP_ListOffsets, 7,
     6, partition_list},
    {RAVLIN_OP_DESCRIBEUSERSCRAMCREDENTIALS, RAVLIN_EVENT_DESCRIBEUSERSCRAMCREDENTIALS_RESULT,
     ravlin_DescribeUserScramCredentialsResponse_parse, RAVLINP_DescribeUserScramCredentials, 0, 0, no_args},
    {RAVLIN_OP_ALTERUSERSCRAMCREDENTIALS, RAVLIN_EVENT_ALTERUSERSCRAMCREDENTIALS_RESULT,
     ravlin_AlterUserScramCredentialsResponse_parse, RAVLINP_AlterUserScramCredentials, 0, 0, no_args},
    {RAVLIN_OP_ELECTLEADERS, RAVLIN_EVENT_ELECTLEADERS_RESULT, ravlin_ElectLeadersResponse_parse,
     RAVLINP_ElectLeaders, 2, 2, elect},
    {RAVLIN_OP_DESCRIBEACLS, RAVLIN_EVENT_DESCRIBEACLS_RESULT, ravlin_DescribeAclsResponse_parse,
     RAVLINP_DescribeAcls, 1, -1, no_args},
};

const ravlin_admin_worker_cbs kNone{nullptr, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  auto &env = ravlin_fuzz::Get();
  const Target &t = kTargets[data[0] % (sizeof kTargets / sizeof kTargets[0])];
  // The highest version is included: for ListGroups, with maximum 5, a byte of 14 gives version 2,
  // which is not flexible, and 15 gives 3, the first flexible one.
  int16_t ver = static_cast<int16_t>(data[1] % (t.max_version + 1));
  ravlin_op_t *req = ravlin_admin_request_op_new(&env.rk, t.optype, t.evtype, &kNone, nullptr, env.rk.rep_q);
  t.args(&ravlin_admin(req)->args);
  ravlin_buf_t *rkbuf =
      ravlin_fuzz::Response(data + 2, size - 2, t.key, ver, t.flex_from >= 0 && ver >= t.flex_from);
  ravlin_op_t *res = nullptr;
  char errstr[512];
  // A parser can succeed and leave no result, so both are tested.
  if (t.parse(req, &res, rkbuf, errstr, sizeof errstr) == RAVLIN_RESP_ERR_NO_ERROR && res) ravlin_op_destroy(res);
  ravlin_buf_destroy(rkbuf);
  /* A parser may have posted the request's result itself (ElectLeaders'
   * top-level error), which took the reply queue. */
  if (ravlin_admin(req)->replyq.q) ravlin_q_destroy(ravlin_admin(req)->replyq.q);
  // Leaves no pointer to the released queue for the request's destruction to find.
  ravlin_admin(req)->replyq = {};
  ravlin_admin_common_worker_destroy(&env.rk, req, true);
  env.Reset();
  return 0;
}
