// ravlin_group_request.h: the consumer group's requests to its coordinator
// and their response readers: OffsetCommit and OffsetDelete, the classic
// membership requests (JoinGroup, SyncGroup, Heartbeat, LeaveGroup), the
// next-generation ConsumerGroupHeartbeat, and ListGroups and DescribeGroups.
// Builders queue on the given broker; readers fill plain records whose texts
// and bytes point into the response buffer, and check every count against
// the bytes left before they size anything.
#ifndef RAVLIN_GROUP_REQUEST_H
#define RAVLIN_GROUP_REQUEST_H

#include <cstdint>
#include <vector>

#include "broker/ravlin_buf.h"
#include "core/ravlin_proto_str.h"
#include "core/ravlin_queue.h"
#include "core/ravlin_uuid.h"
#include "ravlin_int.h"

/* The most members a JoinGroup reply may announce. */
inline constexpr int32_t RAVLIN_JOINGROUP_MEMBERS_MAX = 100000;

/* ------------------------------------------------------------------------ */
/* OffsetCommit, OffsetDelete */

/* Queues an OffsetCommit (versions 0 to 9) of the entries of offsets with an
 * offset of 0 or more (the list is sorted by topic in place); 1 when queued,
 * 0 when nothing was left to commit (the reply queue is released). */
int ravlin_OffsetCommitRequest(ravlin_broker_t *rkb, const ravlin_consumer_group_metadata_t *cgmetadata,
                               ravlin_topic_partition_list_t *offsets, ravlin_replyq_t replyq,
                               ravlin_resp_cb_t *resp_cb, void *opaque, const char *reason);
/* Reads an OffsetCommit response into offsets' entries (err); the result
 * error, or RAVLIN_RESP_ERR__IN_PROGRESS when the request was sent again.
 * With ignore_cgrp the group's coordinator is left alone and nothing is fatal. */
ravlin_resp_err_t ravlin_handle_OffsetCommit(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                             ravlin_buf_t *rkbuf, ravlin_buf_t *request,
                                             ravlin_topic_partition_list_t *offsets, bool ignore_cgrp);
/* Queues an OffsetDelete (version 0) of the group's partitions; 0, or
 * RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE with a text when the broker lacks it. */
ravlin_resp_err_t ravlin_OffsetDeleteRequest(ravlin_broker_t *rkb, const char *group,
                                             const ravlin_topic_partition_list_t *partitions, char *errstr,
                                             size_t errstr_size, ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb,
                                             void *opaque);

/* ------------------------------------------------------------------------ */
/* Classic membership */

/* One protocol a member offers in JoinGroup: the assignor's name and its
 * member metadata (null bytes when it gave none). */
typedef struct ravlin_group_protocol_s {
  const ravlin_proto_str_t *name;
  const void *metadata;
  int32_t metadata_len; /* -1 for null */
} ravlin_group_protocol_t;

/* What a JoinGroup request carries beyond the identities. */
typedef struct ravlin_JoinGroup_params_s {
  const ravlin_group_protocol_t *protocols; /* the enabled assignors, in strategy order */
  int protocol_cnt;
} ravlin_JoinGroup_params_t;

void ravlin_JoinGroupRequest(ravlin_broker_t *rkb, const ravlin_proto_str_t *group_id,
                             const ravlin_proto_str_t *member_id, const ravlin_proto_str_t *group_instance_id,
                             const ravlin_proto_str_t *protocol_type, const ravlin_JoinGroup_params_t *params,
                             ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque);

/* One member's share in SyncGroup (the leader sends one per member). */
typedef struct ravlin_group_assignment_s {
  const ravlin_proto_str_t *member_id;
  const ravlin_topic_partition_list_t *assignment; /* must be set */
  const void *userdata;
  int32_t userdata_len; /* -1 for null */
} ravlin_group_assignment_t;

void ravlin_SyncGroupRequest(ravlin_broker_t *rkb, const ravlin_proto_str_t *group_id, int32_t generation_id,
                             const ravlin_proto_str_t *member_id, const ravlin_proto_str_t *group_instance_id,
                             const ravlin_group_assignment_t *assignments, int assignment_cnt,
                             ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque);
void ravlin_HeartbeatRequest(ravlin_broker_t *rkb, const ravlin_proto_str_t *group_id, int32_t generation_id,
                             const ravlin_proto_str_t *member_id, const ravlin_proto_str_t *group_instance_id,
                             ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque);
void ravlin_LeaveGroupRequest(ravlin_broker_t *rkb, const char *group_id, const char *member_id,
                              ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque);
/* The generic LeaveGroup response callback (opaque: the group handle). */
ravlin_resp_cb_t ravlin_handle_LeaveGroup;

/* A JoinGroup response (versions 0 to 5). */
typedef struct ravlin_JoinGroup_member_s {
  ravlin_proto_str_t MemberId;
  ravlin_proto_str_t GroupInstanceId; /* version 5; null otherwise */
  ravlin_proto_bytes_t Metadata;
} ravlin_JoinGroup_member_t;
typedef struct ravlin_JoinGroup_response_s {
  int16_t ErrorCode = 0;
  int32_t GenerationId = -1;
  ravlin_proto_str_t ProtocolName{-1, nullptr};
  ravlin_proto_str_t LeaderId{-1, nullptr};
  ravlin_proto_str_t MemberId{-1, nullptr};
  std::vector<ravlin_JoinGroup_member_t> Members;
} ravlin_JoinGroup_response_t;
/* The parse error (0 when read whole); a member count below 0 or above
 * RAVLIN_JOINGROUP_MEMBERS_MAX, or beyond what the bytes can hold, is
 * RAVLIN_RESP_ERR__BAD_MSG. */
ravlin_resp_err_t ravlin_JoinGroup_parse(ravlin_buf_t *rkbuf, int16_t ApiVersion, ravlin_JoinGroup_response_t *resp);

/* SyncGroup (versions 0 to 3), Heartbeat (0 to 3) and LeaveGroup (0 to 1)
 * responses: the error code, and SyncGroup's member assignment bytes. */
ravlin_resp_err_t ravlin_SyncGroup_parse(ravlin_buf_t *rkbuf, int16_t ApiVersion, int16_t *ErrorCode,
                                         ravlin_proto_bytes_t *Assignment);
ravlin_resp_err_t ravlin_Heartbeat_parse(ravlin_buf_t *rkbuf, int16_t ApiVersion, int16_t *ErrorCode);
ravlin_resp_err_t ravlin_LeaveGroup_parse(ravlin_buf_t *rkbuf, int16_t ApiVersion, int16_t *ErrorCode);

/* ------------------------------------------------------------------------ */
/* ConsumerGroupHeartbeat (version 0) */

/* Always 0. Any argument but group_id may be null; subscription names are
 * the topics of its entries, owned the partitions by topic id. */
ravlin_resp_err_t ravlin_ConsumerGroupHeartbeatRequest(
    ravlin_broker_t *rkb, const ravlin_proto_str_t *group_id, const ravlin_proto_str_t *member_id,
    int32_t member_epoch, const ravlin_proto_str_t *group_instance_id, const ravlin_proto_str_t *rack_id,
    int32_t rebalance_timeout_ms, const ravlin_topic_partition_list_t *subscribed_topics,
    const ravlin_proto_str_t *remote_assignor, const ravlin_topic_partition_list_t *current_assignment,
    int heartbeat_interval_ms, int session_timeout_ms, ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb,
    void *opaque);

typedef struct ravlin_ConsumerGroupHeartbeat_response_s {
  int16_t ErrorCode = 0;
  ravlin_proto_str_t ErrorMessage{-1, nullptr};
  ravlin_proto_str_t MemberId{-1, nullptr};
  int32_t MemberEpoch = -1;
  int32_t HeartbeatIntervalMs = 0;
  /* The assignment, by topic id (no names); null when the reply holds none. */
  ravlin_topic_partition_list_t *Assignment = nullptr;
  ~ravlin_ConsumerGroupHeartbeat_response_s();
} ravlin_ConsumerGroupHeartbeat_response_t;
ravlin_resp_err_t ravlin_ConsumerGroupHeartbeat_parse(ravlin_buf_t *rkbuf, ravlin_ConsumerGroupHeartbeat_response_t *resp);

/* ------------------------------------------------------------------------ */
/* ListGroups (versions 0 to 5), DescribeGroups (0 to 4) */

typedef struct ravlin_ListGroups_group_s {
  ravlin_proto_str_t GroupId;
  ravlin_proto_str_t ProtocolType;
  ravlin_proto_str_t GroupState; /* version 4 and up; null otherwise */
  ravlin_proto_str_t GroupType;  /* version 5; null otherwise */
} ravlin_ListGroups_group_t;
typedef struct ravlin_ListGroups_response_s {
  int16_t ErrorCode = 0;
  std::vector<ravlin_ListGroups_group_t> Groups;
} ravlin_ListGroups_response_t;
ravlin_resp_err_t ravlin_ListGroups_parse(ravlin_buf_t *rkbuf, int16_t ApiVersion, ravlin_ListGroups_response_t *resp);

typedef struct ravlin_DescribeGroups_member_s {
  ravlin_proto_str_t MemberId;
  ravlin_proto_str_t GroupInstanceId; /* version 4; null otherwise */
  ravlin_proto_str_t ClientId;
  ravlin_proto_str_t ClientHost;
  ravlin_proto_bytes_t MemberMetadata;
  ravlin_proto_bytes_t MemberAssignment;
} ravlin_DescribeGroups_member_t;
typedef struct ravlin_DescribeGroups_group_s {
  int16_t ErrorCode;
  ravlin_proto_str_t GroupId;
  ravlin_proto_str_t GroupState;
  ravlin_proto_str_t ProtocolType;
  ravlin_proto_str_t ProtocolData;
  std::vector<ravlin_DescribeGroups_member_t> Members;
  int32_t AuthorizedOperations; /* version 3 and up; INT32_MIN otherwise */
} ravlin_DescribeGroups_group_t;
ravlin_resp_err_t ravlin_DescribeGroups_parse(ravlin_buf_t *rkbuf, int16_t ApiVersion,
                                              std::vector<ravlin_DescribeGroups_group_t> *groups);

#endif /* RAVLIN_GROUP_REQUEST_H */
