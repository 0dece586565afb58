// Consumer-group administration: listings from every broker, descriptions
// and deletions of groups (one request per group to its coordinator, merged
// in the caller's order), and a group's committed offsets (list, alter,
// delete) at its coordinator. The group results, the value objects and the
// accessors of their results.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "admin/ravlin_admin.h"
#include "assignor/ravlin_assignor.h"
#include "core/ravlin_error.h"
#include "core/ravlin_event.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "proto/ravlin_group_request.h"
#include "proto/ravlin_request.h"
#include "proto/ravlin_topic_partition_wire.h"
#include "topic/ravlin_partition_list.h"

/* ------------------------------------------------------------------------ */
/* Group results */

struct ravlin_group_result_s {
  // Points at data in the same allocation, so it is released together with the struct and must not
  // be freed separately.
  char *group; /* behind the header */
  // Owned by the result. nullptr means the group as a whole had no error; errors of single
  // partitions sit on the entries of partitions instead.
  ravlin_error_t *error;
  // Owned copy. It stays nullptr for group deletions, which have no partitions to report.
  ravlin_topic_partition_list_t *partitions;
  // Start of the name's storage. The one byte counted in sizeof leaves room for the terminator, so
  // allocating sizeof plus the name's length is enough: for "abc", three extra bytes hold the rest
  // of "abc" and its '\0'.
  char data[1];
};

// Takes ownership of error but only copies group and partitions, so a caller still has to destroy
// its own list afterwards, as the offset parsers do. A negative group_size means that group is
// NUL-terminated and its length is measured here; otherwise exactly group_size bytes are taken and
// the terminator is added.
ravlin_group_result_t *ravlin_group_result_new(const char *group, ssize_t group_size,
                                               const ravlin_topic_partition_list_t *partitions,
                                               ravlin_error_t *error) {
  size_t len = group_size < 0 ? std::strlen(group) : static_cast<size_t>(group_size);
  auto *r = static_cast<ravlin_group_result_t *>(kes_calloc(1, sizeof(ravlin_group_result_t) + len));
  r->group = r->data;
  std::memcpy(r->group, group, len);
  r->group[len] = '\0';
  r->error = error;
  r->partitions = partitions ? ravlin_topic_partition_list_copy(partitions) : nullptr;
  return r;
}

// Accepts nullptr. The name needs no call of its own because it shares the struct's block.
void ravlin_group_result_destroy(ravlin_group_result_t *r) {
  if (!r) return;
  if (r->partitions) ravlin_topic_partition_list_destroy(r->partitions);
  if (r->error) ravlin_error_destroy(r->error);
  std::free(r);
}

// Adapter with the void * signature that lists want for their free callback. The parsers and the
// group deletion fan-out install it on their result lists.
void ravlin_group_result_free(void *ptr) { ravlin_group_result_destroy(static_cast<ravlin_group_result_t *>(ptr)); }

// Deep copy in the shape of the fan-out copy callback; the second argument is unused. The error
// has to be copied first, because the constructor keeps the pointer it gets and two results would
// otherwise destroy the same error.
void *ravlin_group_result_copy_opaque(const void *src, void *) {
  auto *s = static_cast<const ravlin_group_result_t *>(src);
  return ravlin_group_result_new(s->group, -1, s->partitions, s->error ? ravlin_error_copy(s->error) : nullptr);
}

// The returned pointers of these accessors belong to the result and end with it. Error and
// partitions may each be nullptr.
extern "C" const char *ravlin_group_result_name(const ravlin_group_result_t *r) { return r->group; }
extern "C" const ravlin_error_t *ravlin_group_result_error(const ravlin_group_result_t *r) { return r->error; }
extern "C" const ravlin_topic_partition_list_t *ravlin_group_result_partitions(const ravlin_group_result_t *r) {
  return r->partitions;
}

/* ------------------------------------------------------------------------ */
/* Value objects */

struct ravlin_DeleteGroup_s {
  // Points at data behind it, so one free releases the whole object.
  char *group;
  char data[1];
};

/* DeleteConsumerGroupOffsets, AlterConsumerGroupOffsets and
 * ListConsumerGroupOffsets share one shape. */
struct ravlin_group_partitions_s {
  // Points at data, in the same block as the struct.
  char *group;
  ravlin_topic_partition_list_t *partitions; /* own copy; nullptr allowed for listing */
  char data[1];
};
// The three types differ only in name, which keeps the public calls type-checked. They must stay
// without members of their own: group_offsets_enq allocates the plain base struct, and the request
// builders and parsers then read it through the derived type.
struct ravlin_DeleteConsumerGroupOffsets_s : ravlin_group_partitions_s {};
struct ravlin_AlterConsumerGroupOffsets_s : ravlin_group_partitions_s {};
struct ravlin_ListConsumerGroupOffsets_s : ravlin_group_partitions_s {};

struct ravlin_ConsumerGroupListing_s {
  // Owned string, freed by ravlin_ConsumerGroupListing_free.
  char *group_id;
  // Set when the group reported an empty protocol type, meaning that it does not use the consumer
  // group protocol for membership.
  uint8_t is_simple_consumer_group;
  // Zero when the reply's version is below 4, since the state is not on the wire there.
  ravlin_consumer_group_state_t state;
  // Zero when the reply's version is below 5, since the type is not on the wire there.
  ravlin_consumer_group_type_t type;
};

struct ravlin_ListConsumerGroupsResult_s {
  // Both lists can hold entries at once: one broker may fail while others deliver their groups,
  // and a reply that breaks off keeps the groups read before the break.
  kes_list_t valid;  /* ravlin_ConsumerGroupListing_t * */
  kes_list_t errors; /* ravlin_error_t * */
};

struct ravlin_MemberAssignment_s {
  // The constructor puts an empty list here when a member has no assignment, so readers and the
  // free function need no null check.
  ravlin_topic_partition_list_t *partitions; /* never nullptr */
};

struct ravlin_MemberDescription_s {
  // The constructor turns a nullptr client id, consumer id or host into an empty string. Only
  // group_instance_id keeps the difference between absent and empty.
  char *client_id;
  char *consumer_id;
  char *group_instance_id; /* or nullptr */
  char *host;
  ravlin_MemberAssignment_t assignment;
};

struct ravlin_ConsumerGroupDescription_s {
  char *group_id;
  int is_simple_consumer_group;
  kes_list_t members; /* ravlin_MemberDescription_t * */
  // Owned, and nullptr in descriptions that only carry an error.
  char *partition_assignor;
  ravlin_consumer_group_state_t state;
  // Own copy of the node that answered; nullptr in a failed description or when the reply had no
  // broker attached.
  ravlin_Node_t *coordinator;
  // Zero is different from -1: it means that the operations were reported and there are none.
  int authorized_operations_cnt; /* -1: not reported */
  // Allocated whenever the count is zero or more, even for a count of zero, so that a non-null
  // pointer tells "reported, but empty" from "not reported".
  ravlin_AclOperation_t *authorized_operations;
  // Owned. When set by description_failed, the other details are left at their empty or unknown
  // values.
  ravlin_error_t *error;
};

namespace {

// Builds any of the three group-and-partitions types in one zeroed block, with the name stored
// behind the struct. The partition list is copied, so the caller may change or destroy its own at
// once. A nullptr list is kept as nullptr, which for a listing means that no particular partitions
// were named.
template <typename T>
T *group_partitions_new(const char *group, const ravlin_topic_partition_list_t *partitions) {
  size_t len = std::strlen(group);
  auto *o = static_cast<T *>(kes_calloc(1, sizeof(T) + len));
  o->group = o->data;
  // Copies len + 1 bytes to include the terminator; the extra byte is the one that data[1] already
  // provides.
  std::memcpy(o->group, group, len + 1);
  o->partitions = partitions ? ravlin_topic_partition_list_copy(partitions) : nullptr;
  return o;
}

// Shared by the three public destroy functions, which pass their derived pointer as the base.
// Accepts nullptr.
void group_partitions_destroy(ravlin_group_partitions_s *o) {
  if (!o) return;
  if (o->partitions) ravlin_topic_partition_list_destroy(o->partitions);
  std::free(o);
}

// The void * must come from a base pointer or from a derived type that adds nothing to it;
// group_offsets_enq stores the base type and installs this as the free callback.
void group_partitions_free(void *ptr) { group_partitions_destroy(static_cast<ravlin_group_partitions_s *>(ptr)); }


}  // namespace

// Returns nullptr for a nullptr name. An empty name is accepted here and passed on as it is.
extern "C" ravlin_DeleteGroup_t *ravlin_DeleteGroup_new(const char *group) {
  if (!group) return nullptr;
  size_t len = std::strlen(group);
  auto *dg = static_cast<ravlin_DeleteGroup_t *>(kes_calloc(1, sizeof(ravlin_DeleteGroup_t) + len));
  dg->group = dg->data;
  std::memcpy(dg->group, group, len + 1);
  return dg;
}

// A single free is enough because the name lives in the same block; nullptr is accepted, as
// std::free ignores it.
extern "C" void ravlin_DeleteGroup_destroy(ravlin_DeleteGroup_t *dg) { std::free(dg); }
void ravlin_DeleteGroup_free(void *ptr) { ravlin_DeleteGroup_destroy(static_cast<ravlin_DeleteGroup_t *>(ptr)); }
// Destroys the elements only. The array itself stays with the caller, and the same holds for the
// other destroy_array functions.
extern "C" void ravlin_DeleteGroup_destroy_array(ravlin_DeleteGroup_t **arr, size_t cnt) {
  for (size_t i = 0; i < cnt; i++) ravlin_DeleteGroup_destroy(arr[i]);
}

// Compares by name and not by pointer, so the merger can find a group's position in the parent's
// arguments.
int ravlin_DeleteGroup_cmp(const void *a, const void *b) {
  return std::strcmp(static_cast<const ravlin_DeleteGroup_t *>(a)->group,
                     static_cast<const ravlin_DeleteGroup_t *>(b)->group);
}

// The arguments of a describe call are bare strings, not objects, so the elements are compared
// directly.
int ravlin_DescribeConsumerGroups_cmp(const void *a, const void *b) {
  return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// Both arguments are required here and for altering, since those calls act on named partitions.
// Both are copied.
extern "C" ravlin_DeleteConsumerGroupOffsets_t *ravlin_DeleteConsumerGroupOffsets_new(
    const char *group, const ravlin_topic_partition_list_t *partitions) {
  if (!group || !partitions) return nullptr;
  return group_partitions_new<ravlin_DeleteConsumerGroupOffsets_t>(group, partitions);
}
extern "C" void ravlin_DeleteConsumerGroupOffsets_destroy(ravlin_DeleteConsumerGroupOffsets_t *o) {
  group_partitions_destroy(o);
}
extern "C" void ravlin_DeleteConsumerGroupOffsets_destroy_array(ravlin_DeleteConsumerGroupOffsets_t **arr,
                                                                size_t cnt) {
  for (size_t i = 0; i < cnt; i++) group_partitions_destroy(arr[i]);
}

extern "C" ravlin_AlterConsumerGroupOffsets_t *ravlin_AlterConsumerGroupOffsets_new(
    const char *group_id, const ravlin_topic_partition_list_t *partitions) {
  if (!group_id || !partitions) return nullptr;
  return group_partitions_new<ravlin_AlterConsumerGroupOffsets_t>(group_id, partitions);
}
extern "C" void ravlin_AlterConsumerGroupOffsets_destroy(ravlin_AlterConsumerGroupOffsets_t *o) {
  group_partitions_destroy(o);
}
extern "C" void ravlin_AlterConsumerGroupOffsets_destroy_array(ravlin_AlterConsumerGroupOffsets_t **arr,
                                                               size_t cnt) {
  for (size_t i = 0; i < cnt; i++) group_partitions_destroy(arr[i]);
}

extern "C" ravlin_ListConsumerGroupOffsets_t *ravlin_ListConsumerGroupOffsets_new(
    const char *group_id, const ravlin_topic_partition_list_t *partitions) {
  // Unlike the delete and alter constructors, only the group is required: partitions may be
  // nullptr, and the listing then returns whatever the coordinator reports.
  if (!group_id) return nullptr;
  return group_partitions_new<ravlin_ListConsumerGroupOffsets_t>(group_id, partitions);
}
extern "C" void ravlin_ListConsumerGroupOffsets_destroy(ravlin_ListConsumerGroupOffsets_t *o) {
  group_partitions_destroy(o);
}
extern "C" void ravlin_ListConsumerGroupOffsets_destroy_array(ravlin_ListConsumerGroupOffsets_t **arr,
                                                              size_t cnt) {
  for (size_t i = 0; i < cnt; i++) group_partitions_destroy(arr[i]);
}

/* Listings */

ravlin_ConsumerGroupListing_t *ravlin_ConsumerGroupListing_new(const char *group_id, bool is_simple,
                                                               ravlin_consumer_group_state_t state,
                                                               ravlin_consumer_group_type_t type) {
  auto *l = static_cast<ravlin_ConsumerGroupListing_t *>(kes_calloc(1, sizeof(ravlin_ConsumerGroupListing_t)));
  // The listing owns its copy, so the parser can pass the buffer of a temporary string.
  l->group_id = kes_strdup(group_id);
  l->is_simple_consumer_group = is_simple;
  l->state = state;
  l->type = type;
  return l;
}

// Deep copy, used when results are built from parsed lists, when partial results are merged and
// when a whole result is copied.
void *ravlin_ConsumerGroupListing_copy_opaque(const void *src, void *) {
  auto *s = static_cast<const ravlin_ConsumerGroupListing_t *>(src);
  return ravlin_ConsumerGroupListing_new(s->group_id, s->is_simple_consumer_group, s->state, s->type);
}

// Needs a non-null listing, as it reads the group id before freeing.
void ravlin_ConsumerGroupListing_free(void *ptr) {
  auto *l = static_cast<ravlin_ConsumerGroupListing_t *>(ptr);
  std::free(l->group_id);
  std::free(l);
}

namespace {

// Gives ravlin_error_destroy the signature of a list's free callback.
void error_free(void *ptr) { ravlin_error_destroy(static_cast<ravlin_error_t *>(ptr)); }

}  // namespace

// Copies every element of both lists, so the caller goes on to destroy its own. Either list may be
// nullptr and then counts as empty, which is how the merger makes its first, blank aggregate.
ravlin_ListConsumerGroupsResult_t *ravlin_ListConsumerGroupsResult_new(const kes_list_t *valid,
                                                                       const kes_list_t *errors) {
  auto *r = static_cast<ravlin_ListConsumerGroupsResult_t *>(kes_calloc(1, sizeof(ravlin_ListConsumerGroupsResult_t)));
  // The free callback is set together with the size, so whatever is added later, also by the
  // merger, is released with the list.
  kes_list_init(&r->valid, valid ? kes_list_cnt(valid) : 0, ravlin_ConsumerGroupListing_free);
  kes_list_init(&r->errors, errors ? kes_list_cnt(errors) : 0, error_free);
  for (int i = 0; valid && i < kes_list_cnt(valid); i++)
    kes_list_add(&r->valid, ravlin_ConsumerGroupListing_copy_opaque(kes_list_elem(valid, i), nullptr));
  for (int i = 0; errors && i < kes_list_cnt(errors); i++)
    kes_list_add(&r->errors, ravlin_error_copy(static_cast<const ravlin_error_t *>(kes_list_elem(errors, i))));
  return r;
}

// Copy callback of the listing fan-out: it rebuilds the result from its two lists, and so copies
// each listing and error again.
void *ravlin_ListConsumerGroupsResult_copy_opaque(const void *src, void *) {
  auto *s = static_cast<const ravlin_ListConsumerGroupsResult_t *>(src);
  return ravlin_ListConsumerGroupsResult_new(&s->valid, &s->errors);
}

// The lists are embedded in the struct, so their contents are destroyed first and the struct last.
void ravlin_ListConsumerGroupsResult_free(void *ptr) {
  auto *r = static_cast<ravlin_ListConsumerGroupsResult_t *>(ptr);
  kes_list_destroy(&r->valid);
  kes_list_destroy(&r->errors);
  std::free(r);
}

/* Descriptions */

ravlin_MemberDescription_t *ravlin_MemberDescription_new(const char *client_id, const char *consumer_id,
                                                         const char *group_instance_id, const char *host,
                                                         const ravlin_topic_partition_list_t *assignment) {
  // All strings and the assignment are copied, so the source may be temporaries or another
  // description.
  auto *m = static_cast<ravlin_MemberDescription_t *>(kes_calloc(1, sizeof(ravlin_MemberDescription_t)));
  m->client_id = kes_strdup(client_id ? client_id : "");
  m->consumer_id = kes_strdup(consumer_id ? consumer_id : "");
  m->group_instance_id = ravlin_admin_strdup_or_null(group_instance_id);
  m->host = kes_strdup(host ? host : "");
  // Falls back to an empty list, which keeps the rule that the assignment's partitions are never
  // nullptr.
  m->assignment.partitions =
      assignment ? ravlin_topic_partition_list_copy(assignment) : ravlin_topic_partition_list_new(0);
  return m;
}

// Runs the constructor again on the stored fields. An absent group instance id stays nullptr and
// does not become an empty string.
void *ravlin_MemberDescription_list_copy(const void *src, void *) {
  auto *s = static_cast<const ravlin_MemberDescription_t *>(src);
  return ravlin_MemberDescription_new(s->client_id, s->consumer_id, s->group_instance_id, s->host,
                                      s->assignment.partitions);
}

void ravlin_MemberDescription_free(void *ptr) {
  auto *m = static_cast<ravlin_MemberDescription_t *>(ptr);
  std::free(m->client_id);
  std::free(m->consumer_id);
  std::free(m->group_instance_id);
  std::free(m->host);
  // Called without a check, which relies on the constructor having set a list in every case.
  ravlin_topic_partition_list_destroy(m->assignment.partitions);
  std::free(m);
}

// Deep-copies everything it is given, including members, coordinator and error; the caller keeps
// and must release its own. members, partition_assignor, coordinator and error may be nullptr, but
// group_id is duplicated without a check.
ravlin_ConsumerGroupDescription_t *ravlin_ConsumerGroupDescription_new(
    const char *group_id, bool is_simple, const kes_list_t *members, const char *partition_assignor,
    const ravlin_AclOperation_t *authorized_operations, int authorized_operations_cnt,
    ravlin_consumer_group_state_t state, const ravlin_Node_t *coordinator, const ravlin_error_t *error) {
  auto *d = static_cast<ravlin_ConsumerGroupDescription_t *>(kes_calloc(1, sizeof(ravlin_ConsumerGroupDescription_t)));
  d->group_id = kes_strdup(group_id);
  d->is_simple_consumer_group = is_simple;
  kes_list_init(&d->members, members ? kes_list_cnt(members) : 0, ravlin_MemberDescription_free);
  // The check of members is part of the loop condition, so a nullptr list gives a description with
  // no members.
  for (int i = 0; members && i < kes_list_cnt(members); i++)
    kes_list_add(&d->members, ravlin_MemberDescription_list_copy(kes_list_elem(members, i), nullptr));
  d->partition_assignor = ravlin_admin_strdup_or_null(partition_assignor);
  d->authorized_operations_cnt = authorized_operations_cnt;
  // A negative count leaves the pointer at nullptr from the zeroed allocation. For a count of 0
  // one element is still allocated: n ? n : 1 gives 1, nothing is copied, and the accessor returns
  // a non-null pointer with a count of 0.
  if (authorized_operations_cnt >= 0) {
    size_t n = static_cast<size_t>(authorized_operations_cnt);
    d->authorized_operations =
        static_cast<ravlin_AclOperation_t *>(kes_malloc(sizeof(ravlin_AclOperation_t) * (n ? n : 1)));
    if (n && authorized_operations) std::memcpy(d->authorized_operations, authorized_operations, sizeof(ravlin_AclOperation_t) * n);
  }
  d->state = state;
  d->coordinator = coordinator ? ravlin_Node_copy(coordinator) : nullptr;
  // The text goes through "%s" so that percent signs in a broker's or group's text are not taken
  // as format directives.
  d->error = error ? ravlin_error_new(ravlin_error_code(error), "%s", ravlin_error_string(error)) : nullptr;
  return d;
}

// Copy callback of the describe fan-out, also used by its merger to move a child's description
// into the parent without sharing any memory with the child.
void *ravlin_ConsumerGroupDescription_copy_opaque(const void *src, void *) {
  auto *s = static_cast<const ravlin_ConsumerGroupDescription_t *>(src);
  return ravlin_ConsumerGroupDescription_new(s->group_id, s->is_simple_consumer_group, &s->members,
                                             s->partition_assignor, s->authorized_operations,
                                             s->authorized_operations_cnt, s->state, s->coordinator, s->error);
}

// Optional parts are checked before their destroy functions run; the plain strings and the
// operations array can go to std::free even when nullptr.
void ravlin_ConsumerGroupDescription_free(void *ptr) {
  auto *d = static_cast<ravlin_ConsumerGroupDescription_t *>(ptr);
  std::free(d->group_id);
  kes_list_destroy(&d->members);
  std::free(d->partition_assignor);
  if (d->error) ravlin_error_destroy(d->error);
  if (d->coordinator) ravlin_Node_destroy(d->coordinator);
  std::free(d->authorized_operations);
  std::free(d);
}

namespace {

/* A description that holds only the group and an error. */
ravlin_ConsumerGroupDescription_t *description_failed(const char *group, ravlin_resp_err_t err, const char *text) {
  // With nullptr text the error is made from its code alone. The merger uses that form when the
  // whole child request failed.
  ravlin_error_t *e = text ? ravlin_error_new(err, "%s", text) : ravlin_error_new(err, nullptr);
  ravlin_ConsumerGroupDescription_t *d = ravlin_ConsumerGroupDescription_new(
      group, false, nullptr, nullptr, nullptr, -1, RAVLIN_CONSUMER_GROUP_STATE_UNKNOWN, nullptr, e);
  // The description made its own copy of the error, so this one has to be destroyed here.
  ravlin_error_destroy(e);
  return d;
}

/* A failed parse gives the arguments back to the request, so that it can
 * still report its failure, and drops the result. */
void give_back(ravlin_op_t *rko_req, ravlin_op_t *res) {
  // Without a result the arguments were never taken from the request, so there is nothing to
  // return.
  if (!res) return;
  ravlin_admin_t *a = ravlin_admin(rko_req);
  // The request's own list has to be emptied before the move overwrites it. The move comes before
  // the result is destroyed, because destroying the result would otherwise take the arguments with
  // it.
  kes_list_destroy(&a->args);
  kes_list_move(&a->args, &ravlin_admin(res)->args);
  ravlin_op_destroy(res);
}

// Common exit for replies that could not be read. It returns the arguments first, then reports the
// buffer's own error, or __BAD_MSG if the buffer did not record one. res may be nullptr when the
// failure came before the result was made.
ravlin_resp_err_t parse_failure(ravlin_op_t *rko_req, ravlin_op_t *res, ravlin_buf_t *reply, const char *opname,
                                char *errstr, size_t errstr_size) {
  give_back(rko_req, res);
  ravlin_resp_err_t err = reply->err ? reply->err : RAVLIN_RESP_ERR__BAD_MSG;
  ravlin_errstr_set(errstr, errstr_size, "%s response protocol parse failure: %s", opname, ravlin_err2str(err));
  return err;
}

/* Whether a coordinator's answer that it moved or is loading should make
 * the request look the coordinator up again rather than report it. */
bool coord_retry_wanted(const ravlin_op_t *rko_req, ravlin_resp_err_t err) {
  // All conditions must hold: a retriable error, a request aimed at a coordinator, a deadline that
  // is set, and more than 300000 clock units left. With a deadline of 1000000, a clock at 600000
  // leaves 400000 and allows the retry; at 700000 exactly 300000 are left, which is not enough.
  // The error is then reported as it is.
  ravlin_admin_t *a = ravlin_admin(rko_req);
  return ravlin_admin_coord_retriable(err) && a->broker_id == RAVLIN_ADMIN_TARGET_COORDINATOR && a->abs_timeout &&
         a->abs_timeout - ravlin_clock() > 300 * 1000;
}

// Turns an error object from a request builder into the code and text the admin worker expects,
// and consumes the object. The code is read and the text passed on before the destroy, since both
// come from the error.
ravlin_resp_err_t refuse_error(ravlin_replyq_t replyq, ravlin_error_t *error, char *errstr, size_t errstr_size) {
  ravlin_resp_err_t err = ravlin_error_code(error);
  ravlin_admin_refuse(replyq, err, errstr, errstr_size, ravlin_error_string(error));
  ravlin_error_destroy(error);
  return err;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Request builders */

ravlin_resp_err_t ravlin_admin_ListConsumerGroupsRequest(ravlin_broker_t *rkb, const kes_list_t *,
                                                         ravlin_AdminOptions_t *options, char *errstr,
                                                         size_t errstr_size, ravlin_replyq_t replyq,
                                                         ravlin_resp_cb_t *resp_cb, void *opaque) {
  // Holds borrowed name pointers only. Filters that were not set in the options leave the vectors
  // empty, so the request goes out with zero names.
  std::vector<const char *> states, types;
  if (const kes_list_t *l = ravlin_AdminOptions_group_states(options))
    for (int i = 0; i < kes_list_cnt(l); i++) states.push_back(ravlin_consumer_group_state_name(kes_list_get_int32(l, i)));
  if (const kes_list_t *l = ravlin_AdminOptions_group_types(options))
    for (int i = 0; i < kes_list_cnt(l); i++) types.push_back(ravlin_consumer_group_type_name(kes_list_get_int32(l, i)));
  ravlin_error_t *error = ravlin_ListGroupsRequest(rkb, -1, states.data(), states.size(), types.data(), types.size(),
                                                   replyq, resp_cb, opaque);
  // A nullptr error means that the request was accepted, and its reply goes to resp_cb. Otherwise
  // refuse_error disposes of the error.
  return error ? refuse_error(replyq, error, errstr, errstr_size) : RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_admin_DescribeConsumerGroupsRequest(ravlin_broker_t *rkb, const kes_list_t *groups,
                                                             ravlin_AdminOptions_t *options, char *errstr,
                                                             size_t errstr_size, ravlin_replyq_t replyq,
                                                             ravlin_resp_cb_t *resp_cb, void *opaque) {
  // The arguments are plain strings. The vector borrows them for the length of the call; it owns
  // nothing.
  std::vector<char *> names;
  for (int i = 0; i < kes_list_cnt(groups); i++) names.push_back(static_cast<char *>(kes_list_elem(groups, i)));
  bool include_ops = ravlin_confval_get_int(&options->include_authorized_operations) != 0;
  ravlin_error_t *error =
      ravlin_DescribeGroupsRequest(rkb, -1, names.data(), names.size(), include_ops, replyq, resp_cb, opaque);
  return error ? refuse_error(replyq, error, errstr, errstr_size) : RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_DeleteGroupsRequest(ravlin_broker_t *rkb, const kes_list_t *del_groups,
                                             ravlin_AdminOptions_t *, char *errstr, size_t errstr_size,
                                             ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  // Picks the highest version of 0 to 1 that the broker also supports, or -1 when there is none,
  // in which case nothing is sent.
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_DeleteGroups, 0, 1, nullptr);
  if (v == -1)
    return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, errstr, errstr_size,
                  "DeleteGroups Admin API (KIP-229) not supported by broker, requires broker version >= 1.1.0");
  // Four bytes for the array count, then two length bytes plus the name for each group. Groups "a"
  // and "bcd" give 4 + (2 + 1) + (2 + 3) = 12.
  size_t size = 4;
  for (int i = 0; i < kes_list_cnt(del_groups); i++)
    size += 2 + std::strlen(static_cast<const ravlin_DeleteGroup_t *>(kes_list_elem(del_groups, i))->group);
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(rkb, RAVLINP_DeleteGroups, 1, size);
  // The count must come first and match the number of names written after it.
  ravlin_buf_write_i32(rkbuf, kes_list_cnt(del_groups));
  for (int i = 0; i < kes_list_cnt(del_groups); i++)
    ravlin_buf_write_str(rkbuf, static_cast<const ravlin_DeleteGroup_t *>(kes_list_elem(del_groups, i))->group, -1);
  // The version has to be on the buffer before it is queued, because queueing hands the buffer
  // over to the broker.
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_admin_OffsetDeleteRequest(ravlin_broker_t *rkb, const kes_list_t *args,
                                                   ravlin_AdminOptions_t *, char *errstr, size_t errstr_size,
                                                   ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  // Exactly one argument is present: the public call rejects any other count before the request is
  // queued.
  auto *o = static_cast<const ravlin_DeleteConsumerGroupOffsets_t *>(kes_list_elem(args, 0));
  return ravlin_OffsetDeleteRequest(rkb, o->group, o->partitions, errstr, errstr_size, replyq, resp_cb, opaque);
}

ravlin_resp_err_t ravlin_AlterConsumerGroupOffsetsRequest(ravlin_broker_t *rkb, const kes_list_t *args,
                                                          ravlin_AdminOptions_t *, char *errstr, size_t errstr_size,
                                                          ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb,
                                                          void *opaque) {
  auto *o = static_cast<const ravlin_AlterConsumerGroupOffsets_t *>(kes_list_elem(args, 0));
  // The commit call wants group metadata, so it is built here from the group name alone, with no
  // member identity.
  ravlin_consumer_group_metadata_t *cgmd = ravlin_consumer_group_metadata_new(o->group);
  // Works on a copy so that the argument's list keeps its contents and order; the parser later
  // reads the same argument to line up the answers.
  ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_copy(o->partitions);
  int sent = ravlin_OffsetCommitRequest(rkb, cgmd, offsets, replyq, resp_cb, opaque,
                                        "ravlin_AlterConsumerGroupOffsetsRequest");
  ravlin_topic_partition_list_destroy(offsets);
  ravlin_consumer_group_metadata_destroy(cgmd);
  // Zero means that the commit request found no offset to send. The public call already turns away
  // negative offsets, so this covers a list that reaches the builder in another way.
  if (!sent) {
    ravlin_errstr_set(errstr, errstr_size, "At least one topic-partition offset must be >= 0");
    return RAVLIN_RESP_ERR__NO_OFFSET;
  }
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_ListConsumerGroupOffsetsRequest(ravlin_broker_t *rkb, const kes_list_t *args,
                                                         ravlin_AdminOptions_t *options, char *, size_t,
                                                         ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb,
                                                         void *opaque) {
  auto *o = static_cast<const ravlin_ListConsumerGroupOffsets_t *>(kes_list_elem(args, 0));
  // nullptr is passed on as nullptr, not as an empty list, so that a listing without named
  // partitions keeps its meaning.
  ravlin_topic_partition_list_t *parts = o->partitions ? ravlin_topic_partition_list_copy(o->partitions) : nullptr;
  bool require_stable = ravlin_confval_get_int(&options->require_stable_offsets) != 0;
  ravlin_OffsetFetchRequest(rkb, o->group, parts, false, -1, nullptr, require_stable,
                            ravlin_confval_get_int(&options->request_timeout), replyq, resp_cb, opaque);
  // The copy was only lent to the request, so it is released here in either case.
  if (parts) ravlin_topic_partition_list_destroy(parts);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

/* ------------------------------------------------------------------------ */
/* Response parsers */

ravlin_resp_err_t ravlin_ListConsumerGroupsResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp,
                                                          ravlin_buf_t *reply, char *, size_t) {
  const int16_t version = reply->reqhdr.ApiVersion;
  // Only used in error texts, so that the caller can tell which broker failed; -1 when the reply
  // has no broker.
  const int32_t node_id = reply->rkb ? ravlin_broker_id(reply->rkb) : -1;
  kes_list_t valid, errors;
  kes_list_init(&errors, 8, error_free);
  int16_t code = 0;
  int32_t cnt = 0;
  // The reads depend on wire order and stop at the first failure through &&. The throttle time
  // exists from version 1 on; the error code and the group count follow.
  bool ok = (version < 1 || ravlin_buf_read_throttle_time(reply)) && ravlin_buf_read_i16(reply, &code) &&
            ravlin_buf_read_arraycnt(reply, &cnt, 100000);
  // A broker's error is recorded as an entry of the result and does not end the parse, since the
  // array that follows still has to be read.
  if (ok && code)
    kes_list_add(&errors, ravlin_error_new(static_cast<ravlin_resp_err_t>(code), "Broker [%d] ListConsumerGroups: %s",
                                           node_id, ravlin_err2str(static_cast<ravlin_resp_err_t>(code))));
  // The initial capacity is capped at 1000 whatever count the reply claims; a claim of 50000
  // starts at 1000 and the list grows as groups are read. The list is also initialised after a
  // failed read, because it is destroyed below in every case.
  kes_list_init(&valid, ok && cnt > 0 ? std::min<int32_t>(cnt, 1000) : 0, ravlin_ConsumerGroupListing_free);
  for (int32_t i = 0; ok && i < cnt; i++) {
    // Length -1 marks a string as null, so state and type read as absent when the reply's version
    // does not carry them.
    ravlin_proto_str_t id{-1, nullptr}, ptype{-1, nullptr}, state{-1, nullptr}, type{-1, nullptr};
    ok = ravlin_buf_read_str(reply, &id) && ravlin_buf_read_str(reply, &ptype) &&
         (version < 4 || ravlin_buf_read_str(reply, &state)) && (version < 5 || ravlin_buf_read_str(reply, &type)) &&
         ravlin_buf_skip_tags(reply);
    if (!ok) break;
    std::string protocol_type = ravlin_admin_proto_string(ptype);
    // Groups of other protocols, such as Kafka Connect's, are skipped, but only after all their
    // fields were read so that the next entry starts at the right place. An empty protocol type is
    // kept and marks a simple group.
    if (!protocol_type.empty() && protocol_type != "consumer") continue;
    std::string st = ravlin_admin_proto_string(state), ty = ravlin_admin_proto_string(type);
    kes_list_add(&valid, ravlin_ConsumerGroupListing_new(
                             ravlin_admin_proto_string(id).c_str(), protocol_type.empty(),
                             static_cast<ravlin_consumer_group_state_t>(version >= 4 ? ravlin_consumer_group_state_code(st.c_str()) : 0),
                             static_cast<ravlin_consumer_group_type_t>(version >= 5 ? ravlin_consumer_group_type_code(ty.c_str()) : 0)));
  }
  if (ok) ok = ravlin_buf_skip_tags(reply);
  // A damaged reply does not fail the operation. The failure becomes one more error entry, and the
  // groups read up to that point stay in the valid list.
  if (!ok) {
    ravlin_resp_err_t err = reply->err ? reply->err : RAVLIN_RESP_ERR__BAD_MSG;
    kes_list_add(&errors, ravlin_error_new(err, "Broker [%d] ListConsumerGroups response protocol parse failure: %s",
                                           node_id, ravlin_err2str(err)));
  }
  // Always reached, so one bad broker yields a result with errors and the fan-out can still
  // combine it with the answers of the others.
  ravlin_op_t *res = ravlin_admin_result_new(rko_req);
  kes_list_init(&ravlin_admin(res)->result.results, 1, ravlin_ListConsumerGroupsResult_free);
  kes_list_add(&ravlin_admin(res)->result.results, ravlin_ListConsumerGroupsResult_new(&valid, &errors));
  // The result holds copies, so the local lists are destroyed here.
  kes_list_destroy(&valid);
  kes_list_destroy(&errors);
  *rko_resultp = res;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_DescribeConsumerGroupsResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp,
                                                              ravlin_buf_t *reply, char *errstr, size_t errstr_size) {
  const int16_t version = reply->reqhdr.ApiVersion;
  // Stays nullptr until the header has been read. The code at the err label relies on that to know
  // whether the arguments have moved, and res, coord and members are declared up here so that they
  // are valid at every jump.
  ravlin_op_t *res = nullptr;
  ravlin_Node_t *coord = nullptr;
  kes_list_t members;
  kes_list_init(&members, 0, ravlin_MemberDescription_free);
  int32_t cnt = 0;
  if ((version >= 1 && !ravlin_buf_read_throttle_time(reply)) || !ravlin_buf_read_arraycnt(reply, &cnt, 100000))
    goto err;
  // A null array arrives as a negative count and is treated as no groups.
  if (cnt < 0) cnt = 0;
  res = ravlin_admin_result_new(rko_req);
  kes_list_init(&ravlin_admin(res)->result.results, cnt, ravlin_ConsumerGroupDescription_free);
  if (ravlin_broker_t *rkb = reply->rkb) {
    // The broker's id, name and port are read under its lock, so that they belong together. The
    // lock is released at the end of this block, before the groups are parsed.
    std::lock_guard lk(rkb->lock);
    coord = ravlin_Node_new(rkb->nodeid, rkb->origname ? rkb->origname : "", rkb->port, nullptr);
  }
  for (int32_t i = 0; i < cnt; i++) {
    int16_t code = 0;
    ravlin_proto_str_t gid{-1, nullptr}, gstate{-1, nullptr}, ptype{-1, nullptr}, pdata{-1, nullptr};
    int32_t mcnt = 0;
    // Field order is fixed by the protocol: error, group, state, protocol type, protocol data,
    // then the member count. For a consumer group the protocol data is the assignor's name.
    if (!ravlin_buf_read_i16(reply, &code) || !ravlin_buf_read_str(reply, &gid) ||
        !ravlin_buf_read_str(reply, &gstate) || !ravlin_buf_read_str(reply, &ptype) ||
        !ravlin_buf_read_str(reply, &pdata) || !ravlin_buf_read_arraycnt(reply, &mcnt, 100000))
      goto err;
    const std::string group = ravlin_admin_proto_string(gid), protocol_type = ravlin_admin_proto_string(ptype);
    auto err = static_cast<ravlin_resp_err_t>(code);
    // Only a reply with a single group may be retried as a whole, because giving up the result
    // would lose the other groups' answers. The per-group fan-out asks for one group at a time, so
    // its requests qualify.
    if (err && cnt == 1 && coord_retry_wanted(rko_req, err)) {
      /* The coordinator moved or is loading: the request looks it up again. */
      give_back(rko_req, res);
      // This early return bypasses the err label, so it has to release coord and members itself.
      if (coord) ravlin_Node_destroy(coord);
      kes_list_destroy(&members);
      ravlin_errstr_set(errstr, errstr_size, "DescribeConsumerGroups: %s", ravlin_err2str(err));
      return err;
    }
    std::string errtext;
    if (err)
      errtext = std::string("DescribeConsumerGroups: ") + ravlin_err2str(err);
    else if (!protocol_type.empty() && protocol_type != "consumer") {
      err = RAVLIN_RESP_ERR__INVALID_ARG;
      errtext = "GroupId " + group + " is not a consumer group (" + protocol_type + ").";
    }
    // One list serves all groups in turn. Each description copies the members, so clearing it
    // drops only what belonged to the previous group.
    kes_list_clear(&members);
    for (int32_t m = 0; m < (mcnt < 0 ? 0 : mcnt); m++) {
      ravlin_proto_str_t mid{-1, nullptr}, inst{-1, nullptr}, cid{-1, nullptr}, host{-1, nullptr};
      ravlin_proto_bytes_t meta{-1, nullptr}, assignment{-1, nullptr};
      if (!ravlin_buf_read_str(reply, &mid) || (version >= 4 && !ravlin_buf_read_str(reply, &inst)) ||
          !ravlin_buf_read_str(reply, &cid) || !ravlin_buf_read_str(reply, &host) ||
          !ravlin_buf_read_bytes(reply, &meta) || !ravlin_buf_read_bytes(reply, &assignment))
        goto err;
      // The member's fields were already read above, which moves the buffer on to the next one. A
      // group with an error needs no more than that.
      if (err) continue;
      ravlin_topic_partition_list_t *parts = nullptr;
      // A null or empty assignment, as a member may have during a rebalance, leaves parts at
      // nullptr, and the member gets an empty partition list.
      if (assignment.len > 0) {
        ravlin_proto_bytes_t *userdata = nullptr;
        ravlin_resp_err_t aerr = ravlin_consumer_protocol_member_assignment_read(
            reply->rkb, assignment.data, static_cast<size_t>(assignment.len), &parts, &userdata);
        if (userdata) ravlin_proto_bytes_destroy(userdata);
        if (aerr) {
          // The assignment is parsed separately from the reply, so its failure has to be recorded
          // on the reply, where parse_failure looks for the code. One unreadable assignment fails
          // the whole reply.
          if (aerr == RAVLIN_RESP_ERR__UNDERFLOW) {
            reply->err = RAVLIN_RESP_ERR__UNDERFLOW;
          } else {
            ravlin_buf_parse_fail(reply, "Error reading topic partitions");
          }
          goto err;
        }
      }
      std::string inst_s = ravlin_admin_proto_string(inst);
      kes_list_add(&members, ravlin_MemberDescription_new(ravlin_admin_proto_string(cid).c_str(), ravlin_admin_proto_string(mid).c_str(),
                                                          inst.len >= 0 ? inst_s.c_str() : nullptr,
                                                          ravlin_admin_proto_string(host).c_str(), parts));
      // The member made its own copy of the list.
      if (parts) ravlin_topic_partition_list_destroy(parts);
    }
    // The Kafka protocol's marker for operations that were not reported. It stays in place below
    // version 3, where the field is not on the wire.
    int32_t ops_bits = INT32_MIN;
    // Has to be read for failed groups too, because the next group begins after it.
    if (version >= 3 && !ravlin_buf_read_i32(reply, &ops_bits)) goto err;
    ravlin_ConsumerGroupDescription_t *d;
    if (err) {
      // Only the group's name and error are kept; what was read of state and members is dropped.
      d = description_failed(group.c_str(), err, errtext.c_str());
    } else {
      int ops_cnt = -1;
      ravlin_AclOperation_t *ops = ravlin_AuthorizedOperations_parse(ops_bits, &ops_cnt);
      std::string st = ravlin_admin_proto_string(gstate), assignor = ravlin_admin_proto_string(pdata);
      d = ravlin_ConsumerGroupDescription_new(
          group.c_str(), protocol_type.empty(), &members, assignor.c_str(), ops, ops_cnt,
          static_cast<ravlin_consumer_group_state_t>(ravlin_consumer_group_state_code(st.c_str())), coord, nullptr);
      // The description copied the array, so the parsed one is freed here.
      std::free(ops);
    }
    kes_list_add(&ravlin_admin(res)->result.results, d);
  }
  if (coord) ravlin_Node_destroy(coord);
  kes_list_destroy(&members);
  *rko_resultp = res;
  return RAVLIN_RESP_ERR_NO_ERROR;

err:
  // Every failed read ends here, at whatever depth it happened, so the cleanup works for a coord
  // that was never made and for a partly filled member list.
  if (coord) ravlin_Node_destroy(coord);
  kes_list_destroy(&members);
  return parse_failure(rko_req, res, reply, "DescribeConsumerGroups", errstr, errstr_size);
}

ravlin_resp_err_t ravlin_DeleteGroupsResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp,
                                                    ravlin_buf_t *reply, char *errstr, size_t errstr_size) {
  ravlin_admin_t *a = ravlin_admin(rko_req);
  // Must be taken before the result is made, because that moves the arguments out of the request
  // and the count would no longer be there to read.
  const int requested = kes_list_cnt(&a->args);
  ravlin_op_t *res = nullptr;
  int32_t cnt = 0;
  if (!ravlin_buf_read_throttle_time(reply) || !ravlin_buf_read_arraycnt(reply, &cnt, 100000)) goto err;
  // A reply may have fewer groups than requested, and the merger reports the gap, but more than
  // requested means that the reply does not fit the request. Asking for 1 and getting 2 fails the
  // parse before any result exists.
  if (cnt > requested) {
    ravlin_admin_parse_fail(reply, "Received %d groups in response when only %d were requested", cnt, requested);
    goto err;
  }
  res = ravlin_admin_result_new(rko_req);
  kes_list_init(&ravlin_admin(res)->result.results, cnt < 0 ? 0 : cnt, ravlin_group_result_free);
  for (int32_t i = 0; i < cnt; i++) {
    ravlin_proto_str_t gid{-1, nullptr};
    int16_t code = 0;
    if (!ravlin_buf_read_str(reply, &gid) || !ravlin_buf_read_i16(reply, &code)) goto err;
    auto err = static_cast<ravlin_resp_err_t>(code);
    // Retrying is limited to requests for one group, so that no other group's outcome is thrown
    // away and deleted a second time.
    if (err && requested == 1 && coord_retry_wanted(rko_req, err)) {
      give_back(rko_req, res);
      ravlin_errstr_set(errstr, errstr_size, "DeleteGroups: %s", ravlin_err2str(err));
      return err;
    }
    std::string group = ravlin_admin_proto_string(gid);
    kes_list_add(&ravlin_admin(res)->result.results,
                 ravlin_group_result_new(group.c_str(), static_cast<ssize_t>(group.size()), nullptr,
                                         err ? ravlin_error_new(err, nullptr) : nullptr));
  }
  *rko_resultp = res;
  return RAVLIN_RESP_ERR_NO_ERROR;
err:
  return parse_failure(rko_req, res, reply, "DeleteGroups", errstr, errstr_size);
}

ravlin_resp_err_t ravlin_OffsetDeleteResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp,
                                                    ravlin_buf_t *reply, char *errstr, size_t errstr_size) {
  int16_t code = 0;
  // No result exists at this point, so nullptr is passed and the arguments stay with the request.
  // The error code comes before the throttle time in this reply, unlike in the other replies
  // parsed here.
  if (!ravlin_buf_read_i16(reply, &code)) return parse_failure(rko_req, nullptr, reply, "OffsetDelete", errstr, errstr_size);
  // A top-level code concerns the whole group, so the rest of the reply is not read and the
  // operation fails with that code.
  if (code) {
    ravlin_errstr_set(errstr, errstr_size, "OffsetDelete response error: %s",
                      ravlin_err2str(static_cast<ravlin_resp_err_t>(code)));
    return static_cast<ravlin_resp_err_t>(code);
  }
  if (!ravlin_buf_read_throttle_time(reply)) return parse_failure(rko_req, nullptr, reply, "OffsetDelete", errstr, errstr_size);
  // Tells the reader which fields each partition has on the wire, and in what order; the END entry
  // closes the list.
  static const ravlin_topic_partition_field_t fields[] = {RAVLIN_TOPIC_PARTITION_FIELD_PARTITION,
                                                         RAVLIN_TOPIC_PARTITION_FIELD_ERR,
                                                         RAVLIN_TOPIC_PARTITION_FIELD_END};
  ravlin_topic_partition_list_t *parts = ravlin_buf_read_topic_partitions(reply, false, true, 16, fields);
  if (!parts) {
    ravlin_errstr_set(errstr, errstr_size, "Failed to parse OffsetDeleteResponse partitions");
    return RAVLIN_RESP_ERR__BAD_MSG;
  }
  // Read before the result is made, while the argument is still in the request's list. Moving the
  // list later passes on the pointer and not a new object, so o->group can still be used below.
  auto *o = static_cast<const ravlin_DeleteConsumerGroupOffsets_t *>(kes_list_elem(&ravlin_admin(rko_req)->args, 0));
  /* One entry per partition asked for, in the order asked. */
  ravlin_topic_partition_list_t *out = ravlin_topic_partition_list_new(o->partitions->cnt);
  for (int i = 0; i < o->partitions->cnt; i++) {
    const ravlin_topic_partition_t *req = &o->partitions->elems[i];
    ravlin_topic_partition_t *e = ravlin_topic_partition_list_add(out, req->topic, req->partition);
    const ravlin_topic_partition_t *r = ravlin_topic_partition_list_find(parts, req->topic, req->partition);
    // A partition missing from the answer is marked __BAD_MSG so that it does not pass for
    // deleted. Asked for partitions 0 and 1 and answered only for 1, the result holds 0 with
    // __BAD_MSG and 1 with its own code.
    e->err = r ? r->err : RAVLIN_RESP_ERR__BAD_MSG;
  }
  ravlin_topic_partition_list_destroy(parts);
  ravlin_op_t *res = ravlin_admin_result_new(rko_req);
  kes_list_init(&ravlin_admin(res)->result.results, 1, ravlin_group_result_free);
  // The group result copies out, so the local list is destroyed right after.
  kes_list_add(&ravlin_admin(res)->result.results, ravlin_group_result_new(o->group, -1, out, nullptr));
  ravlin_topic_partition_list_destroy(out);
  *rko_resultp = res;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_AlterConsumerGroupOffsetsResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp,
                                                                 ravlin_buf_t *reply, char *errstr,
                                                                 size_t errstr_size) {
  auto *o = static_cast<const ravlin_AlterConsumerGroupOffsets_t *>(kes_list_elem(&ravlin_admin(rko_req)->args, 0));
  const int16_t version = reply->reqhdr.ApiVersion;
  static const ravlin_topic_partition_field_t fields[] = {RAVLIN_TOPIC_PARTITION_FIELD_PARTITION,
                                                         RAVLIN_TOPIC_PARTITION_FIELD_ERR,
                                                         RAVLIN_TOPIC_PARTITION_FIELD_END};
  ravlin_topic_partition_list_t *answered = nullptr;
  // The throttle time is on the wire from version 3 on. The result has not been made when this
  // fails, so there are no arguments to give back.
  if ((version >= 3 && !ravlin_buf_read_throttle_time(reply)) ||
      !(answered = ravlin_buf_read_topic_partitions(reply, false, true, 0, fields))) {
    ravlin_resp_err_t err = reply->err ? reply->err : RAVLIN_RESP_ERR__BAD_MSG;
    ravlin_errstr_set(errstr, errstr_size, "AlterConsumerGroupOffset response parse failure: %s", ravlin_err2str(err));
    return err;
  }
  /* Each partition asked for takes its answer's error; one the coordinator
   * left out says so. */
  ravlin_topic_partition_list_t *out = ravlin_topic_partition_list_copy(o->partitions);
  ravlin_resp_err_t all_err = RAVLIN_RESP_ERR_NO_ERROR;
  // Tracks whether all partitions carry one and the same error. An empty list does not count as
  // agreement.
  bool same = out->cnt > 0;
  for (int i = 0; i < out->cnt; i++) {
    ravlin_topic_partition_t *e = &out->elems[i];
    const ravlin_topic_partition_t *r = ravlin_topic_partition_list_find(answered, e->topic, e->partition);
    e->err = r ? r->err : RAVLIN_RESP_ERR__BAD_MSG;
    // The first entry sets the value the others are compared with. Errors X, X, X leave same true;
    // X, 0, X turn it false at the second entry, and the later match cannot restore it.
    if (i == 0) all_err = e->err;
    same = same && e->err == all_err;
  }
  ravlin_topic_partition_list_destroy(answered);
  // This reply has no group-level error, so a moved coordinator shows as the same error on every
  // partition. Only then is the whole commit repeated; with mixed errors each partition's outcome
  // is reported. Nothing has to be given back, since the result is made later.
  if (same && coord_retry_wanted(rko_req, all_err)) {
    ravlin_topic_partition_list_destroy(out);
    ravlin_errstr_set(errstr, errstr_size, "AlterConsumerGroupOffsets: %s", ravlin_err2str(all_err));
    return all_err;
  }
  ravlin_op_t *res = ravlin_admin_result_new(rko_req);
  kes_list_init(&ravlin_admin(res)->result.results, 1, ravlin_group_result_free);
  kes_list_add(&ravlin_admin(res)->result.results, ravlin_group_result_new(o->group, -1, out, nullptr));
  ravlin_topic_partition_list_destroy(out);
  *rko_resultp = res;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_ListConsumerGroupOffsetsResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp,
                                                                ravlin_buf_t *reply, char *errstr,
                                                                size_t errstr_size) {
  auto *o = static_cast<const ravlin_ListConsumerGroupOffsets_t *>(kes_list_elem(&ravlin_admin(rko_req)->args, 0));
  ravlin_topic_partition_list_t *fetched = nullptr;
  // The shared offset-fetch handler reads the reply and creates the list in fetched. A list may
  // exist even when it returns an error, so the failure branch checks for one and destroys it.
  ravlin_resp_err_t err = ravlin_handle_OffsetFetch(rko_req->rk, reply->rkb, RAVLIN_RESP_ERR_NO_ERROR, reply, nullptr,
                                                    &fetched, false, true, false);
  if (err) {
    if (fetched) ravlin_topic_partition_list_destroy(fetched);
    reply->err = err;
    ravlin_errstr_set(errstr, errstr_size, "ListConsumerGroupOffsetsResponse response failure: %s",
                      ravlin_err2str(err));
    return err;
  }
  // Makes sure that the result always has a list, if only an empty one.
  if (!fetched) fetched = ravlin_topic_partition_list_new(0);
  if (o->partitions) {
    /* The partitions asked for, in the order asked; one the coordinator
     * left out says so. */
    ravlin_topic_partition_list_t *out = ravlin_topic_partition_list_new(o->partitions->cnt);
    for (int i = 0; i < o->partitions->cnt; i++) {
      const ravlin_topic_partition_t *req = &o->partitions->elems[i];
      const ravlin_topic_partition_t *f = ravlin_topic_partition_list_find(fetched, req->topic, req->partition);
      if (f) {
        // Takes the whole fetched entry, with its offset and any error of its own.
        ravlin_topic_partition_list_add_copy(out, f);
      } else {
        ravlin_topic_partition_t *e = ravlin_topic_partition_list_add(out, req->topic, req->partition);
        // The invalid offset keeps a missing partition from looking like one with a committed
        // offset, and the error tells it from a partition that merely has no commit.
        e->offset = RAVLIN_OFFSET_INVALID;
        e->err = RAVLIN_RESP_ERR__BAD_MSG;
      }
    }
    ravlin_topic_partition_list_destroy(fetched);
    // From here on fetched is whichever list goes into the result, so one destroy below covers
    // both cases.
    fetched = out;
  }
  ravlin_op_t *res = ravlin_admin_result_new(rko_req);
  kes_list_init(&ravlin_admin(res)->result.results, 1, ravlin_group_result_free);
  kes_list_add(&ravlin_admin(res)->result.results, ravlin_group_result_new(o->group, -1, fetched, nullptr));
  ravlin_topic_partition_list_destroy(fetched);
  *rko_resultp = res;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

/* ------------------------------------------------------------------------ */
/* Mergers */

void ravlin_ListConsumerGroups_response_merge(ravlin_op_t *rko_fanout, const ravlin_op_t *rko_partial) {
  // Adds one broker's listing to the single aggregate in the parent. Unlike the per-group mergers
  // it has no slots: entries are appended in the order the answers arrive, and no duplicates are
  // removed.
  ravlin_admin_t *pa = ravlin_admin(rko_fanout);
  RAVLIN_ASSERT(rko_fanout->rk, rko_partial->evtype == RAVLIN_EVENT_LISTCONSUMERGROUPS_RESULT);
  // The first partial to arrive creates the aggregate, even if it only brings an error.
  if (kes_list_empty(&pa->fanout.results))
    kes_list_add(&pa->fanout.results, ravlin_ListConsumerGroupsResult_new(nullptr, nullptr));
  auto *agg = static_cast<ravlin_ListConsumerGroupsResult_t *>(kes_list_elem(&pa->fanout.results, 0));
  // A request that failed as a whole has no listing to read. It becomes one error entry, and the
  // groups from other brokers are kept.
  if (rko_partial->err) {
    kes_list_add(&agg->errors, ravlin_error_new(rko_partial->err, nullptr));
    return;
  }
  const kes_list_t *results = &ravlin_admin(rko_partial)->result.results;
  auto *part = static_cast<const ravlin_ListConsumerGroupsResult_t *>(kes_list_elem(results, 0));
  if (!part) return;
  // The partial result is const and stays with its own operation, so its elements are copied and
  // not moved.
  for (int i = 0; i < kes_list_cnt(&part->valid); i++)
    kes_list_add(&agg->valid, ravlin_ConsumerGroupListing_copy_opaque(kes_list_elem(&part->valid, i), nullptr));
  for (int i = 0; i < kes_list_cnt(&part->errors); i++)
    kes_list_add(&agg->errors, ravlin_error_copy(static_cast<const ravlin_error_t *>(kes_list_elem(&part->errors, i))));
}

void ravlin_DescribeConsumerGroups_response_merge(ravlin_op_t *rko_fanout, const ravlin_op_t *rko_partial) {
  ravlin_admin_t *pa = ravlin_admin(rko_fanout);
  RAVLIN_ASSERT(rko_fanout->rk, rko_partial->evtype == RAVLIN_EVENT_DESCRIBECONSUMERGROUPS_RESULT);
  ravlin_admin_t *ca = ravlin_admin(rko_partial);
  // The group this child was started for: per_group_children stores the parent's argument as the
  // child's opaque. It names the group even when the reply is missing or names another one.
  auto *group = static_cast<const char *>(ca->result.opaque);
  int idx = kes_list_index(&pa->args, group, ravlin_DescribeConsumerGroups_cmp);
  // An unknown group or a slot that is already filled is ignored, so the first answer for a group
  // stands.
  if (idx < 0 || kes_list_elem(&pa->fanout.results, idx)) return;
  ravlin_ConsumerGroupDescription_t *d;
  auto *got = static_cast<const ravlin_ConsumerGroupDescription_t *>(kes_list_elem(&ca->result.results, 0));
  if (rko_partial->err) {
    d = description_failed(group, rko_partial->err, nullptr);
  } else if (!got) {
    std::string text = std::string("Broker did not return a description of group ") + group;
    d = description_failed(group, RAVLIN_RESP_ERR__BAD_MSG, text.c_str());
  } else if (std::strcmp(got->group_id, group) != 0) {
    std::string text = std::string("Broker returned group ") + got->group_id + " when asked for group " + group;
    d = description_failed(group, RAVLIN_RESP_ERR__BAD_MSG, text.c_str());
  } else {
    d = static_cast<ravlin_ConsumerGroupDescription_t *>(ravlin_ConsumerGroupDescription_copy_opaque(got, nullptr));
  }
  // Writes to the group's own position, so the order follows the caller's list and not the arrival
  // of replies. For groups "g2", "g1", an answer for g1 that comes first goes to index 1 and
  // leaves index 0 empty for g2.
  kes_list_set(&pa->fanout.results, idx, d);
}

void ravlin_DeleteGroups_response_merge(ravlin_op_t *rko_fanout, const ravlin_op_t *rko_partial) {
  ravlin_admin_t *pa = ravlin_admin(rko_fanout);
  RAVLIN_ASSERT(rko_fanout->rk, rko_partial->evtype == RAVLIN_EVENT_DELETEGROUPS_RESULT);
  ravlin_admin_t *ca = ravlin_admin(rko_partial);
  // Points into the parent's arguments, which have to stay in place until the last child has been
  // merged.
  auto *dg = static_cast<const ravlin_DeleteGroup_t *>(ca->result.opaque);
  int idx = kes_list_index(&pa->args, dg, ravlin_DeleteGroup_cmp);
  // As with descriptions, only the first answer for a known group is taken.
  if (idx < 0 || kes_list_elem(&pa->fanout.results, idx)) return;
  ravlin_group_result_t *r;
  auto *got = static_cast<const ravlin_group_result_t *>(kes_list_elem(&ca->result.results, 0));
  // The checks go from the outside in: the request failed, it brought no entry, the entry is for
  // another group. Only after these is the child's result copied, including its own error if the
  // broker refused the deletion.
  if (rko_partial->err) {
    r = ravlin_group_result_new(dg->group, -1, nullptr, ravlin_error_new(rko_partial->err, nullptr));
  } else if (!got) {
    r = ravlin_group_result_new(dg->group, -1, nullptr,
                                ravlin_error_new(RAVLIN_RESP_ERR__BAD_MSG, "Broker did not return a result for group %s",
                                                 dg->group));
  } else if (std::strcmp(got->group, dg->group) != 0) {
    r = ravlin_group_result_new(dg->group, -1, nullptr,
                                ravlin_error_new(RAVLIN_RESP_ERR__BAD_MSG,
                                                 "Broker returned group %s when asked for group %s", got->group,
                                                 dg->group));
  } else {
    r = static_cast<ravlin_group_result_t *>(ravlin_group_result_copy_opaque(got, nullptr));
  }
  kes_list_set(&pa->fanout.results, idx, r);
}

/* ------------------------------------------------------------------------ */
/* Calls */

namespace {

// Each pair joins the function that sends a request with the one that reads its reply. Both work
// on the same argument list, so the element type the calls put there has to suit both.
const ravlin_admin_worker_cbs kListGroupsCbs{ravlin_admin_ListConsumerGroupsRequest,
                                             ravlin_ListConsumerGroupsResponse_parse};
// Joins the merger, which folds each child's result into the parent, with the function that copies
// one merged element. That copy function must fit the element type the merger stores.
const ravlin_admin_fanout_worker_cbs kListGroupsFanout{ravlin_ListConsumerGroups_response_merge,
                                                       ravlin_ListConsumerGroupsResult_copy_opaque, nullptr};
const ravlin_admin_worker_cbs kDescribeGroupsCbs{ravlin_admin_DescribeConsumerGroupsRequest,
                                                 ravlin_DescribeConsumerGroupsResponse_parse};
const ravlin_admin_fanout_worker_cbs kDescribeGroupsFanout{ravlin_DescribeConsumerGroups_response_merge,
                                                           ravlin_ConsumerGroupDescription_copy_opaque, nullptr};
const ravlin_admin_worker_cbs kDeleteGroupsCbs{ravlin_DeleteGroupsRequest, ravlin_DeleteGroupsResponse_parse};
const ravlin_admin_fanout_worker_cbs kDeleteGroupsFanout{ravlin_DeleteGroups_response_merge,
                                                         ravlin_group_result_copy_opaque, nullptr};
// The offset calls go to one coordinator with one argument, so they have no fan-out table and
// deliver their result directly.
const ravlin_admin_worker_cbs kOffsetDeleteCbs{ravlin_admin_OffsetDeleteRequest, ravlin_OffsetDeleteResponse_parse};
const ravlin_admin_worker_cbs kAlterOffsetsCbs{ravlin_AlterConsumerGroupOffsetsRequest,
                                               ravlin_AlterConsumerGroupOffsetsResponse_parse};
const ravlin_admin_worker_cbs kListGroupOffsetsCbs{ravlin_ListConsumerGroupOffsetsRequest,
                                              ravlin_ListConsumerGroupOffsetsResponse_parse};

/* Fails a fan-out parent on the caller's thread and destroys it. */
void fanout_fail_now(ravlin_op_t *parent, ravlin_resp_err_t err, const char *text) {
  // The text goes through "%s" and is not used as a format. The parent was never queued and has no
  // children yet, so it can be destroyed right after its failure is reported.
  ravlin_admin_result_fail(parent, err, "%s", text);
  ravlin_op_destroy(parent);
}

/* Starts one child per group of a per-group fan-out. */
template <typename ArgOf>
void per_group_children(ravlin_t *rk, ravlin_op_t *parent, int optype, int32_t evtype,
                        const ravlin_admin_worker_cbs *cbs, const ravlin_AdminOptions_t *options,
                        const char *(*name_of)(const void *), ArgOf make_arg, void (*arg_free)(void *)) {
  // Expects the parent's args to be filled and the free callback of its results to be set. Every
  // child gets its own copy of one group plus a pointer to the parent's element, and sends its
  // reply to the instance's ops queue, from where it is merged into the parent.
  ravlin_admin_t *pa = ravlin_admin(parent);
  const int n = kes_list_cnt(&pa->args);
  // The caller stored only the free callback beforehand. It is read as an argument here, before
  // the init resets the list.
  kes_list_init(&pa->fanout.results, n, pa->fanout.results.free_cb);
  // The mergers address slots by index and take nullptr to mean "not answered yet", so all slots
  // must exist before a child can reply.
  for (int i = 0; i < n; i++) kes_list_add(&pa->fanout.results, nullptr); /* an empty slot per group */
  // Set to the full number before the first child is queued. Counting up inside the loop could let
  // an early reply bring it to zero while other children are still to be started.
  pa->fanout.outstanding = n;
  for (int i = 0; i < n; i++) {
    void *elem = kes_list_elem(&pa->args, i);
    ravlin_op_t *child = ravlin_admin_request_op_new(rk, optype, evtype, cbs, options, rk->ops_q);
    ravlin_admin_t *ca = ravlin_admin(child);
    ca->fanout_parent = parent;
    // The child is bound to the coordinator of its own group, which is why several groups cannot
    // share a request: their coordinators may differ.
    ravlin_admin_set_coordinator(child, RAVLIN_COORD_GROUP, name_of(elem));
    // Replaces the opaque in the child's options only. The merger reads it back to learn which
    // group the answer is for.
    ravlin_confval_set_type(&ca->options.opaque, RAVLIN_CONFVAL_PTR, elem, nullptr, 0);
    kes_list_init(&ca->args, 1, arg_free);
    // A separate copy, since the child frees its arguments with arg_free while the parent keeps
    // its own for matching.
    kes_list_add(&ca->args, make_arg(elem));
    // Last step for a child: once it is queued, another thread may work on it, so everything above
    // has to be set before.
    ravlin_admin_enq(rk, child);
  }
}

/* Whether a list holds the same topic and partition twice (checked on a copy). */
bool has_duplicate_partitions(const ravlin_topic_partition_list_t *parts) {
  // Whatever the check does to the order of its list, the caller's order stays as it was, and the
  // results follow that order.
  ravlin_topic_partition_list_t *copy = ravlin_topic_partition_list_copy(parts);
  bool dup = ravlin_topic_partition_list_has_duplicates(copy, false);
  ravlin_topic_partition_list_destroy(copy);
  return dup;
}

// Creates the operation before the arguments are checked, so that a rejected argument can be
// reported on the caller's queue like any other result.
ravlin_op_t *group_offsets_op(ravlin_t *rk, int optype, int32_t evtype, const ravlin_admin_worker_cbs *cbs,
                              const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu) {
  return ravlin_admin_request_op_new(rk, optype, evtype, cbs, options, ravlin_queue_q(rkqu));
}

// Second half of the three offset calls, run after their checks. It copies the argument, so the
// caller may destroy its own object as soon as the call returns, and it queues the operation only
// when arguments and coordinator are set.
void group_offsets_enq(ravlin_t *rk, ravlin_op_t *rko, const ravlin_group_partitions_s *o) {
  ravlin_admin_t *a = ravlin_admin(rko);
  kes_list_init(&a->args, 1, group_partitions_free);
  // Made as the shared base type, which has the same layout as the three derived types because
  // they add no members.
  auto *copy = group_partitions_new<ravlin_group_partitions_s>(o->group, o->partitions);
  kes_list_add(&a->args, copy);
  ravlin_admin_set_coordinator(rko, RAVLIN_COORD_GROUP, o->group);
  ravlin_admin_enq(rk, rko);
}

}  // namespace

extern "C" void ravlin_ListConsumerGroups(ravlin_t *rk, const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu) {
  RAVLIN_ASSERT(rk, rkqu);
  ravlin_op_t *parent = ravlin_admin_fanout_op_new(rk, RAVLIN_OP_LISTCONSUMERGROUPS,
                                                   RAVLIN_EVENT_LISTCONSUMERGROUPS_RESULT, &kListGroupsFanout,
                                                   options, ravlin_queue_q(rkqu));
  ravlin_admin_t *pa = ravlin_admin(parent);
  // Capacity 1, since all brokers' listings are gathered into one aggregate that the first merge
  // creates.
  kes_list_init(&pa->fanout.results, 1, ravlin_ListConsumerGroupsResult_free);
  // One request is started here and it stands for all brokers, so the count is 1 whatever the size
  // of the cluster.
  pa->fanout.outstanding = 1;
  ravlin_op_t *req = ravlin_admin_request_op_new(rk, RAVLIN_OP_LISTCONSUMERGROUPS,
                                                 RAVLIN_EVENT_LISTCONSUMERGROUPS_RESULT, &kListGroupsCbs, options,
                                                 rk->ops_q);
  // Target and parent have to be set before queueing, because both decide where the request is
  // sent and where its replies go.
  ravlin_admin(req)->broker_id = RAVLIN_ADMIN_TARGET_ALL;
  ravlin_admin(req)->fanout_parent = parent;
  ravlin_admin_enq(rk, req);
}

extern "C" const ravlin_ConsumerGroupListing_t **ravlin_ListConsumerGroups_result_valid(
    const ravlin_ListConsumerGroups_result_t *result, size_t *cntp) {
  size_t n;
  const void **r = ravlin_admin_result_ret(result, RAVLIN_EVENT_LISTCONSUMERGROUPS_RESULT, &n);
  // The merger keeps exactly one aggregate per result, and both accessors rely on that.
  RAVLIN_ASSERT(nullptr, n == 1);
  auto *lr = static_cast<const ravlin_ListConsumerGroupsResult_t *>(r[0]);
  *cntp = static_cast<size_t>(kes_list_cnt(&lr->valid));
  // Hands out the list's own array without copying. It belongs to the result and must not be freed
  // or used after the result is destroyed.
  return const_cast<const ravlin_ConsumerGroupListing_t **>(
      reinterpret_cast<ravlin_ConsumerGroupListing_t **>(lr->valid.elems));
}

extern "C" const ravlin_error_t **ravlin_ListConsumerGroups_result_errors(
    const ravlin_ListConsumerGroups_result_t *result, size_t *cntp) {
  size_t n;
  const void **r = ravlin_admin_result_ret(result, RAVLIN_EVENT_LISTCONSUMERGROUPS_RESULT, &n);
  RAVLIN_ASSERT(nullptr, n == 1);
  auto *lr = static_cast<const ravlin_ListConsumerGroupsResult_t *>(r[0]);
  *cntp = static_cast<size_t>(kes_list_cnt(&lr->errors));
  // No errors gives nullptr with a count of 0, so a caller can test either one.
  if (*cntp == 0) return nullptr;
  return const_cast<const ravlin_error_t **>(reinterpret_cast<ravlin_error_t **>(lr->errors.elems));
}

extern "C" void ravlin_DescribeConsumerGroups(ravlin_t *rk, const char **groups, size_t groups_cnt,
                                              const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu) {
  RAVLIN_ASSERT(rk, rkqu);
  ravlin_op_t *parent = ravlin_admin_fanout_op_new(rk, RAVLIN_OP_DESCRIBECONSUMERGROUPS,
                                                   RAVLIN_EVENT_DESCRIBECONSUMERGROUPS_RESULT, &kDescribeGroupsFanout,
                                                   options, ravlin_queue_q(rkqu));
  ravlin_admin_t *pa = ravlin_admin(parent);
  // Argument errors do not come back as a return value, as the function is void: they arrive as a
  // failed result on the caller's queue.
  if (groups_cnt == 0) return fanout_fail_now(parent, RAVLIN_RESP_ERR__INVALID_ARG, "No groups to describe");
  std::set<std::string> seen;
  for (size_t i = 0; i < groups_cnt; i++)
    if (!groups[i] || !seen.insert(groups[i]).second)
      return fanout_fail_now(parent, RAVLIN_RESP_ERR__INVALID_ARG,
                             groups[i] ? "Duplicate groups not allowed" : "Group name must not be NULL");
  kes_list_init(&pa->args, static_cast<int>(groups_cnt), std::free);
  // The names are copied, so the caller's array is not needed after the call returns.
  for (size_t i = 0; i < groups_cnt; i++) kes_list_add(&pa->args, kes_strdup(groups[i]));
  // Must be set before per_group_children, which reads it when it sizes the result list.
  pa->fanout.results.free_cb = ravlin_ConsumerGroupDescription_free;
  per_group_children(
      rk, parent, RAVLIN_OP_DESCRIBECONSUMERGROUPS, RAVLIN_EVENT_DESCRIBECONSUMERGROUPS_RESULT, &kDescribeGroupsCbs,
      options, [](const void *e) { return static_cast<const char *>(e); },
      [](void *e) -> void * { return kes_strdup(static_cast<const char *>(e)); }, std::free);
}

extern "C" const ravlin_ConsumerGroupDescription_t **ravlin_DescribeConsumerGroups_result_groups(
    const ravlin_DescribeConsumerGroups_result_t *result, size_t *cntp) {
  // One description per requested group, in the order of the call. Each has its own error, so a
  // successful result can still hold failed groups.
  return reinterpret_cast<const ravlin_ConsumerGroupDescription_t **>(
      ravlin_admin_result_ret(result, RAVLIN_EVENT_DESCRIBECONSUMERGROUPS_RESULT, cntp));
}

extern "C" void ravlin_DeleteGroups(ravlin_t *rk, ravlin_DeleteGroup_t **del_groups, size_t cnt,
                                    const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu) {
  RAVLIN_ASSERT(rk, rkqu);
  ravlin_op_t *parent = ravlin_admin_fanout_op_new(rk, RAVLIN_OP_DELETEGROUPS, RAVLIN_EVENT_DELETEGROUPS_RESULT,
                                                   &kDeleteGroupsFanout, options, ravlin_queue_q(rkqu));
  ravlin_admin_t *pa = ravlin_admin(parent);
  // The same steps as for descriptions: refuse bad input, copy the arguments, set the free
  // callback, start one child per group.
  if (cnt == 0) return fanout_fail_now(parent, RAVLIN_RESP_ERR__INVALID_ARG, "No groups to delete");
  std::set<std::string> seen;
  for (size_t i = 0; i < cnt; i++)
    if (!seen.insert(del_groups[i]->group).second)
      return fanout_fail_now(parent, RAVLIN_RESP_ERR__INVALID_ARG, "Duplicate groups not allowed");
  kes_list_init(&pa->args, static_cast<int>(cnt), ravlin_DeleteGroup_free);
  for (size_t i = 0; i < cnt; i++) kes_list_add(&pa->args, ravlin_DeleteGroup_new(del_groups[i]->group));
  pa->fanout.results.free_cb = ravlin_group_result_free;
  per_group_children(
      rk, parent, RAVLIN_OP_DELETEGROUPS, RAVLIN_EVENT_DELETEGROUPS_RESULT, &kDeleteGroupsCbs, options,
      [](const void *e) -> const char * { return static_cast<const ravlin_DeleteGroup_t *>(e)->group; },
      [](void *e) -> void * { return ravlin_DeleteGroup_new(static_cast<ravlin_DeleteGroup_t *>(e)->group); },
      ravlin_DeleteGroup_free);
}

extern "C" const ravlin_group_result_t **ravlin_DeleteGroups_result_groups(const ravlin_DeleteGroups_result_t *result,
                                                                          size_t *cntp) {
  // The four calls that yield group results share this helper; only the result type in the
  // signature differs.
  return reinterpret_cast<const ravlin_group_result_t **>(ravlin_admin_result_ret_groups(result, cntp));
}

extern "C" void ravlin_DeleteConsumerGroupOffsets(ravlin_t *rk, ravlin_DeleteConsumerGroupOffsets_t **del_grpoffsets,
                                                  size_t cnt, const ravlin_AdminOptions_t *options,
                                                  ravlin_queue_t *rkqu) {
  RAVLIN_ASSERT(rk, rkqu);
  ravlin_op_t *rko = group_offsets_op(rk, RAVLIN_OP_DELETECONSUMERGROUPOFFSETS,
                                      RAVLIN_EVENT_DELETECONSUMERGROUPOFFSETS_RESULT, &kOffsetDeleteCbs, options, rkqu);
  // The array form allows for more, but one operation is bound to one group's coordinator, so any
  // count other than 1 is refused, including 0. The check also protects the access to element 0
  // below.
  if (cnt != 1)
    return ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG,
                                 "Exactly one DeleteConsumerGroupOffsets must be passed");
  group_offsets_enq(rk, rko, del_grpoffsets[0]);
}

extern "C" const ravlin_group_result_t **ravlin_DeleteConsumerGroupOffsets_result_groups(
    const ravlin_DeleteConsumerGroupOffsets_result_t *result, size_t *cntp) {
  return reinterpret_cast<const ravlin_group_result_t **>(ravlin_admin_result_ret_groups(result, cntp));
}

extern "C" void ravlin_AlterConsumerGroupOffsets(ravlin_t *rk, ravlin_AlterConsumerGroupOffsets_t **alter_grpoffsets,
                                                 size_t cnt, const ravlin_AdminOptions_t *options,
                                                 ravlin_queue_t *rkqu) {
  RAVLIN_ASSERT(rk, rkqu);
  ravlin_op_t *rko = group_offsets_op(rk, RAVLIN_OP_ALTERCONSUMERGROUPOFFSETS,
                                      RAVLIN_EVENT_ALTERCONSUMERGROUPOFFSETS_RESULT, &kAlterOffsetsCbs, options, rkqu);
  if (cnt != 1)
    return ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG,
                                 "Exactly one AlterConsumerGroupOffsets must be passed");
  const ravlin_topic_partition_list_t *parts = alter_grpoffsets[0]->partitions;
  if (!parts || parts->cnt == 0)
    return ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "Non-empty topic partition list must be present");
  // Refuses every negative offset, which includes the logical ones such as "end" or "stored": a
  // commit needs a real position. Offset 0 is valid.
  for (int i = 0; i < parts->cnt; i++)
    if (parts->elems[i].offset < 0)
      return ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "All topic-partition offsets must be >= 0");
  // Two entries for one partition could ask for different offsets, and the parser matches answers
  // by topic and partition, so it could not tell them apart.
  if (has_duplicate_partitions(parts))
    return ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "Duplicate partitions not allowed");
  group_offsets_enq(rk, rko, alter_grpoffsets[0]);
}

extern "C" const ravlin_group_result_t **ravlin_AlterConsumerGroupOffsets_result_groups(
    const ravlin_AlterConsumerGroupOffsets_result_t *result, size_t *cntp) {
  return reinterpret_cast<const ravlin_group_result_t **>(ravlin_admin_result_ret_groups(result, cntp));
}

extern "C" void ravlin_ListConsumerGroupOffsets(ravlin_t *rk, ravlin_ListConsumerGroupOffsets_t **list_grpoffsets,
                                                size_t cnt, const ravlin_AdminOptions_t *options,
                                                ravlin_queue_t *rkqu) {
  RAVLIN_ASSERT(rk, rkqu);
  ravlin_op_t *rko = group_offsets_op(rk, RAVLIN_OP_LISTCONSUMERGROUPOFFSETS,
                                      RAVLIN_EVENT_LISTCONSUMERGROUPOFFSETS_RESULT, &kListGroupOffsetsCbs, options, rkqu);
  if (cnt != 1)
    return ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG,
                                 "Exactly one ListConsumerGroupOffsets must be passed");
  const ravlin_topic_partition_list_t *parts = list_grpoffsets[0]->partitions;
  // nullptr and an empty list are kept apart: nullptr asks for no particular partitions and is
  // allowed, while an empty list is refused.
  if (parts && parts->cnt == 0)
    return ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG,
                                 "NULL or non-empty topic partition list must be passed");
  if (parts && has_duplicate_partitions(parts))
    return ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "Duplicate partitions not allowed");
  group_offsets_enq(rk, rko, list_grpoffsets[0]);
}

extern "C" const ravlin_group_result_t **ravlin_ListConsumerGroupOffsets_result_groups(
    const ravlin_ListConsumerGroupOffsets_result_t *result, size_t *cntp) {
  return reinterpret_cast<const ravlin_group_result_t **>(ravlin_admin_result_ret_groups(result, cntp));
}

/* ------------------------------------------------------------------------ */
/* Accessors */

extern "C" const char *ravlin_ConsumerGroupListing_group_id(const ravlin_ConsumerGroupListing_t *l) {
  // Here and in the accessors below, strings, nodes, errors and lists are lent by the object they
  // are read from, and the caller must not free them.
  return l->group_id;
}
extern "C" int ravlin_ConsumerGroupListing_is_simple_consumer_group(const ravlin_ConsumerGroupListing_t *l) {
  return l->is_simple_consumer_group;
}
extern "C" ravlin_consumer_group_state_t ravlin_ConsumerGroupListing_state(const ravlin_ConsumerGroupListing_t *l) {
  return l->state;
}
extern "C" ravlin_consumer_group_type_t ravlin_ConsumerGroupListing_type(const ravlin_ConsumerGroupListing_t *l) {
  return l->type;
}

extern "C" const char *ravlin_ConsumerGroupDescription_group_id(const ravlin_ConsumerGroupDescription_t *d) {
  return d->group_id;
}
extern "C" const ravlin_error_t *ravlin_ConsumerGroupDescription_error(const ravlin_ConsumerGroupDescription_t *d) {
  // nullptr when the group was described. It should be checked first, since the other fields of a
  // failed description are only defaults.
  return d->error;
}
extern "C" int ravlin_ConsumerGroupDescription_is_simple_consumer_group(const ravlin_ConsumerGroupDescription_t *d) {
  return d->is_simple_consumer_group;
}
extern "C" const char *ravlin_ConsumerGroupDescription_partition_assignor(const ravlin_ConsumerGroupDescription_t *d) {
  // nullptr for a failed description; a described group has a string, which may be empty when the
  // broker named no assignor.
  return d->partition_assignor;
}
extern "C" ravlin_consumer_group_state_t ravlin_ConsumerGroupDescription_state(
    const ravlin_ConsumerGroupDescription_t *d) {
  // RAVLIN_CONSUMER_GROUP_STATE_UNKNOWN is also what a failed description carries.
  return d->state;
}
extern "C" const ravlin_Node_t *ravlin_ConsumerGroupDescription_coordinator(const ravlin_ConsumerGroupDescription_t *d) {
  return d->coordinator;
}
extern "C" size_t ravlin_ConsumerGroupDescription_member_count(const ravlin_ConsumerGroupDescription_t *d) {
  return static_cast<size_t>(kes_list_cnt(&d->members));
}
extern "C" const ravlin_MemberDescription_t *ravlin_ConsumerGroupDescription_member(
    const ravlin_ConsumerGroupDescription_t *d, size_t idx) {
  // An index past the end gives nullptr. The comparison is done in size_t before the index is
  // narrowed to int, so a very large index is caught and does not wrap to a valid one.
  return idx < static_cast<size_t>(kes_list_cnt(&d->members))
             ? static_cast<const ravlin_MemberDescription_t *>(kes_list_elem(&d->members, static_cast<int>(idx)))
             : nullptr;
}
extern "C" const ravlin_AclOperation_t *ravlin_ConsumerGroupDescription_authorized_operations(
    const ravlin_ConsumerGroupDescription_t *d, size_t *cntp) {
  *cntp = d->authorized_operations_cnt > 0 ? static_cast<size_t>(d->authorized_operations_cnt) : 0;
  // The count alone cannot tell "none" from "not reported", as both give 0; the pointer can. A
  // stored count of -1 returns nullptr and 0, while a stored count of 0 returns a non-null pointer
  // and 0.
  return d->authorized_operations_cnt < 0 ? nullptr : d->authorized_operations;
}
extern "C" const char *ravlin_MemberDescription_client_id(const ravlin_MemberDescription_t *m) { return m->client_id; }
extern "C" const char *ravlin_MemberDescription_consumer_id(const ravlin_MemberDescription_t *m) {
  return m->consumer_id;
}
extern "C" const char *ravlin_MemberDescription_group_instance_id(const ravlin_MemberDescription_t *m) {
  // nullptr for a member without a group instance id, which means that it is not a static member.
  return m->group_instance_id;
}
extern "C" const char *ravlin_MemberDescription_host(const ravlin_MemberDescription_t *m) { return m->host; }
extern "C" const ravlin_MemberAssignment_t *ravlin_MemberDescription_assignment(const ravlin_MemberDescription_t *m) {
  // Points into the member itself, so it is never nullptr for a valid member and lasts as long as
  // its description.
  return &m->assignment;
}
extern "C" const ravlin_topic_partition_list_t *ravlin_MemberAssignment_partitions(const ravlin_MemberAssignment_t *a) {
  // Empty but not nullptr when the member has no partitions.
  return a->partitions;
}
