// ravlin_assignor.h: the partition assignors of a consumer handle. The
// registry (one list in the handle's configuration, enabled assignors first
// in "partition.assignment.strategy" order), the records an assignor works
// on (group members, eligible topics), running an assignor, the rack-aware
// decision, the consumer-protocol member metadata and member assignment
// records, and the three built-in assignors: "range", "roundrobin" and
// "cooperative-sticky".
//
// Everything here runs on the handle's main thread, except registration and
// enabling, which run during handle creation before any thread exists; the
// list is read-only afterwards.
#ifndef RAVLIN_ASSIGNOR_H
#define RAVLIN_ASSIGNOR_H

#include <cstddef>
#include <cstdint>

#include "core/ravlin_proto_str.h"
#include "kes/keslist.h"
#include "metadata/ravlin_metadata.h"
#include "ravlin_int.h"

/* The rebalance protocol of an assignor; NONE stands for "no assignor". */
typedef enum ravlin_rebalance_protocol_t {
  RAVLIN_REBALANCE_PROTOCOL_NONE = 0,
  RAVLIN_REBALANCE_PROTOCOL_EAGER = 1,
  RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE = 2,
} ravlin_rebalance_protocol_t;

/* "NONE", "EAGER", "COOPERATIVE" (or "?" for anything else). */
const char *ravlin_rebalance_protocol2str(ravlin_rebalance_protocol_t protocol);

/* One member of the group as an assignor sees it. The group side fills
 * every field but the assignment; assignors append to the assignment only. */
typedef struct ravlin_group_member_s {
  ravlin_topic_partition_list_t *rkgm_subscription; /* topic names ("^" = regex); partitions ignored */
  ravlin_topic_partition_list_t *rkgm_assignment;   /* created empty before a run */
  ravlin_topic_partition_list_t *rkgm_owned;        /* or nullptr */
  kes_list_t rkgm_eligible;                  /* const ravlin_metadata_topic_t *, no destructor */
  ravlin_proto_str_t *rkgm_member_id;
  ravlin_proto_str_t *rkgm_group_instance_id; /* len -1 (or nullptr) without static membership */
  ravlin_proto_bytes_t *rkgm_userdata;        /* or nullptr */
  ravlin_proto_bytes_t *rkgm_member_metadata; /* or nullptr */
  int32_t rkgm_generation;                    /* -1 when not reported */
  ravlin_proto_str_t *rkgm_rack_id;           /* or nullptr */
} ravlin_group_member_t;

/* One eligible topic of a run. */
typedef struct ravlin_assignor_topic_s {
  const ravlin_metadata_topic_t *metadata;
  const ravlin_metadata_topic_internal_t *metadata_internal;
  kes_list_t members; /* ravlin_group_member_t *, member-array order, no destructor */
} ravlin_assignor_topic_t;

struct ravlin_assignor_s;

typedef ravlin_resp_err_t(ravlin_assignor_assign_cb_t)(
    ravlin_t *rk, const struct ravlin_assignor_s *rkas, const char *member_id, const ravlin_metadata_t *metadata,
    ravlin_group_member_t *members, size_t member_cnt, ravlin_assignor_topic_t **eligible_topics,
    size_t eligible_topic_cnt, char *errstr, size_t errstr_size, void *opaque);
/* topics: kes_list_t of const char * (the subscribed topic names). */
typedef ravlin_proto_bytes_t *(ravlin_assignor_get_metadata_cb_t)(const struct ravlin_assignor_s *rkas,
                                                                   void *assignor_state, const kes_list_t *topics,
                                                                   const ravlin_topic_partition_list_t *owned_partitions,
                                                                   const ravlin_proto_str_t *rack_id);
typedef void(ravlin_assignor_on_assignment_cb_t)(const struct ravlin_assignor_s *rkas, void **assignor_state,
                                                 const ravlin_topic_partition_list_t *assignment,
                                                 const ravlin_proto_bytes_t *userdata,
                                                 const ravlin_consumer_group_metadata_t *rkcgm);
typedef void(ravlin_assignor_destroy_state_cb_t)(void *assignor_state);

/* One registered assignor. */
typedef struct ravlin_assignor_s {
  ravlin_proto_str_t *rkas_protocol_type;
  ravlin_proto_str_t *rkas_protocol_name;
  int rkas_enabled;
  int rkas_index; /* among the enabled ones; INT32_MAX while not enabled */
  ravlin_rebalance_protocol_t rkas_protocol;
  ravlin_assignor_assign_cb_t *rkas_assign_cb;
  ravlin_assignor_get_metadata_cb_t *rkas_get_metadata_cb;
  ravlin_assignor_on_assignment_cb_t *rkas_on_assignment_cb;
  ravlin_assignor_destroy_state_cb_t *rkas_destroy_state_cb;
  void *rkas_opaque;
} ravlin_assignor_t;

/* ------------------------------------------------------------------------ */
/* Registry (ravlin_assignor.cc). ravlin_assignors_init, ravlin_assignors_term
 * and ravlin_assignor_find are declared in ravlin_int.h. */

ravlin_resp_err_t ravlin_assignor_add(ravlin_t *rk, const char *protocol_type, const char *protocol_name,
                                      ravlin_rebalance_protocol_t rebalance_protocol,
                                      ravlin_assignor_assign_cb_t *assign_cb,
                                      ravlin_assignor_get_metadata_cb_t *get_metadata_cb,
                                      ravlin_assignor_on_assignment_cb_t *on_assignment_cb,
                                      ravlin_assignor_destroy_state_cb_t *destroy_state_cb, void *opaque);
void ravlin_assignor_destroy(void *rkas);
ravlin_resp_err_t ravlin_assignor_rebalance_protocol_check(const ravlin_conf_t *conf);

/* Runs the assignor over the members (the array of the group side) with the
 * metadata snapshot (the public record followed by its internal companion,
 * a ravlin_metadata_internal_t). group_id and my_member_id are the running
 * group's, for log lines and the assign callback. Returns the callback's
 * code with the members' assignment lists filled. ravlin_assignor_run is the
 * group handle's form: it passes its client, group id and member id here. */
ravlin_resp_err_t ravlin_assignor_run0(ravlin_t *rk, const char *group_id, const ravlin_proto_str_t *my_member_id,
                                       const ravlin_assignor_t *rkas, const ravlin_metadata_t *metadata,
                                       ravlin_group_member_t *members, int member_cnt, char *errstr,
                                       size_t errstr_size);
ravlin_resp_err_t ravlin_assignor_run(ravlin_cgrp_t *rkcg, const ravlin_assignor_t *rkas,
                                      const ravlin_metadata_t *metadata, ravlin_group_member_t *members,
                                      int member_cnt, char *errstr, size_t errstr_size);

/* Member ids (and other protocol strings) in byte order over the shorter
 * length, then the shorter first; a null string counts as empty. */
int ravlin_assignor_member_id_cmp(const ravlin_proto_str_t *a, const ravlin_proto_str_t *b);
int ravlin_group_member_cmp(const void *a, const void *b);
int ravlin_group_member_find_subscription(ravlin_t *rk, const ravlin_group_member_t *rkgm, const char *topic);
void ravlin_group_member_clear(ravlin_group_member_t *rkgm);
int ravlin_assignor_topic_cmp(const void *a, const void *b);
void ravlin_assignor_topic_destroy(void *ptr);
bool ravlin_use_rack_aware_assignment(ravlin_assignor_topic_t **topics, size_t topic_cnt);

ravlin_assignor_get_metadata_cb_t ravlin_assignor_get_metadata_with_empty_userdata;

/* ------------------------------------------------------------------------ */
/* Consumer-protocol records (ravlin_consumer_protocol.cc), big-endian,
 * non-compact. */

/* MemberMetadata version 3: topics (kes_list_t of const char *), user data
 * (nullptr / 0: length 0), owned partitions (nullptr: empty array; the caller
 * passes a list sorted by topic), generation, rack id (nullptr or null: -1). */
ravlin_proto_bytes_t *ravlin_consumer_protocol_member_metadata_new(const kes_list_t *topics, const void *userdata,
                                                                   size_t userdata_size,
                                                                   const ravlin_topic_partition_list_t *owned_partitions,
                                                                   int generation, const ravlin_proto_str_t *rack_id);
/* Reads MemberMetadata of any version into the member (subscription with
 * partition -1, user data, owned partitions, generation, rack id). On failure
 * logs "Failed to parse MemberMetadata for ..." (facility "MEMBERMETA"), leaves
 * the member as it was and returns -1. rkb may be nullptr (the internal
 * broker's name, or none, then prefixes the line). */
int ravlin_group_MemberMetadata_consumer_read(ravlin_broker_t *rkb, ravlin_group_member_t *rkgm, const void *data,
                                              size_t size);
/* MemberAssignment version 0: the assignment (sorted by topic by the caller)
 * and the user data (nullptr or null: -1). */
ravlin_proto_bytes_t *ravlin_consumer_protocol_member_assignment_new(const ravlin_topic_partition_list_t *assignment,
                                                                     const ravlin_proto_bytes_t *userdata);
/* Every byte written into a plain buffer, as owned protocol bytes; the
 * buffer is destroyed. */
ravlin_proto_bytes_t *ravlin_consumer_protocol_buf_take(ravlin_buf_t *rkbuf);
/* Reads MemberAssignment of any version: a new list into *assignmentp and the
 * user data (nullptr when null) into *userdatap. 0 or the read error
 * (RAVLIN_RESP_ERR__UNDERFLOW, RAVLIN_RESP_ERR__BAD_MSG); nothing is returned
 * on error. An empty input is an empty assignment without user data. */
ravlin_resp_err_t ravlin_consumer_protocol_member_assignment_read(ravlin_broker_t *rkb, const void *data, size_t size,
                                                                  ravlin_topic_partition_list_t **assignmentp,
                                                                  ravlin_proto_bytes_t **userdatap);

/* ------------------------------------------------------------------------ */
/* The built-in assignors. */

ravlin_resp_err_t ravlin_range_assignor_init(ravlin_t *rk);
ravlin_assignor_assign_cb_t ravlin_range_assignor_assign_cb;
ravlin_resp_err_t ravlin_roundrobin_assignor_init(ravlin_t *rk);
ravlin_assignor_assign_cb_t ravlin_roundrobin_assignor_assign_cb;
ravlin_resp_err_t ravlin_sticky_assignor_init(ravlin_t *rk);
ravlin_assignor_assign_cb_t ravlin_sticky_assignor_assign_cb;
ravlin_assignor_get_metadata_cb_t ravlin_sticky_assignor_get_metadata;
ravlin_assignor_on_assignment_cb_t ravlin_sticky_assignor_on_assignment_cb;
ravlin_assignor_destroy_state_cb_t ravlin_sticky_assignor_state_destroy;

/* The cooperative-sticky assignor's state in the group handle's slot. */
typedef struct ravlin_sticky_assignor_state_s {
  ravlin_topic_partition_list_t *prev_assignment;
  int32_t generation_id;
} ravlin_sticky_assignor_state_t;

/* The user data written from a state (exposed for tests). */
ravlin_proto_bytes_t *ravlin_sticky_assignor_userdata(const ravlin_sticky_assignor_state_t *state);

#endif /* RAVLIN_ASSIGNOR_H */
