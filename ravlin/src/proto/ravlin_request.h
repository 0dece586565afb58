// ravlin_request.h: the request builders and response parsers of the
// protocol area. The connection set-up requests (ApiVersions, SaslHandshake,
// SaslAuthenticate) are declared with the other services in ravlin_int.h;
// this header adds what the broker connection and the tests need beyond them.
#ifndef RAVLIN_REQUEST_H
#define RAVLIN_REQUEST_H

#include "broker/ravlin_buf.h"
#include "core/ravlin_op.h"
#include "eos/ravlin_pid.h"
#include "metadata/ravlin_metadata.h"
#include "proto/ravlin_topic_partition_wire.h"
#include "ravlin_int.h"

/* The highest ApiVersions version this library sends. */
inline constexpr int16_t RAVLIN_APIVERSION_MAX = 3;

/* Parses a SaslHandshake response: its ErrorCode and the broker's mechanisms
 * joined by "," into mechs (at most 32 characters per mechanism, 510 in all).
 * Returns the parse error (0 when the response was read whole). */
ravlin_resp_err_t ravlin_SaslHandshake_parse(ravlin_buf_t *rkbuf, int16_t *ErrorCode, char *mechs,
                                             size_t mechs_size);

/* A SaslAuthenticate response; the texts and bytes point into the buffer. */
typedef struct ravlin_SaslAuthenticate_response_s {
  int16_t ErrorCode;
  ravlin_proto_str_t ErrorMessage;
  ravlin_proto_bytes_t AuthBytes;
  int64_t SessionLifetimeMs; /* version 1 and up; 0 otherwise */
} ravlin_SaslAuthenticate_response_t;

/* Parses a SaslAuthenticate response of the given version; returns the parse
 * error (the fields after a non-zero ErrorCode are not read). */
ravlin_resp_err_t ravlin_SaslAuthenticate_parse(ravlin_buf_t *rkbuf, int16_t ApiVersion,
                                                ravlin_SaslAuthenticate_response_t *resp);

/* ------------------------------------------------------------------------ */
/* Produce (ravlin_produce_request.cc, ravlin_produce_result.cc) */

/* The tag data of a Produce response. */
typedef struct ravlinp_Produce_reply_tags_s {
  int32_t leader_change_cnt;
  ravlinp_NodeEndpoints_t NodeEndpoints;
  char *TopicName; /* owned */
  int32_t Partition;
  ravlinp_CurrentLeader_t CurrentLeader;
} ravlinp_Produce_reply_tags_t;

/* Builds one Produce request from the partition's transmit queue and queues
 * it; the number of messages in it (0: none). Broker thread only. */
int ravlin_ProduceRequest(ravlin_broker_t *rkb, ravlin_toppar_t *rktp, ravlin_pid_t pid, uint64_t epoch_base_msgid);
ravlin_resp_cb_t ravlin_handle_Produce;
/* The partition's error code, or the parse error. */
ravlin_resp_err_t ravlin_handle_Produce_parse(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf, ravlin_buf_t *request,
                                              ravlin_Produce_result_t *result);
/* Parses a response body into the result and tags (for the fuzz target:
 * the version and flexibility are the response buffer's); the tags are
 * released by the caller with ravlinp_Produce_reply_tags_destroy. */
ravlin_resp_err_t ravlin_Produce_parse0(ravlin_buf_t *rkbuf, int16_t ApiVersion, int32_t batch_msg_cnt,
                                        ravlin_Produce_result_t *result, ravlinp_Produce_reply_tags_t *tags);
void ravlinp_Produce_reply_tags_destroy(ravlinp_Produce_reply_tags_t *tags);
void ravlin_handle_Produce_metadata_update(ravlin_broker_t *rkb, const ravlinp_Produce_reply_tags_t *tags);
/* What becomes of a failed batch: the error, its action bits, the messages'
 * persistence status, whether their retry count goes up, and which of the
 * partition's next sequences (acknowledged, in error) move past the batch. */
typedef struct ravlin_produce_err_outcome_s {
  ravlin_resp_err_t err;
  int actions;
  ravlin_msg_status_t status;
  int incr_retry;
  bool update_next_ack;
  bool update_next_err;
} ravlin_produce_err_outcome_t;
/* An idempotent producer's reading of a failed batch (the handler's step for
 * producer id and sequence answers), given the partition's producer id and
 * next sequences when the answer came; changes the outcome, writes its debug
 * lines and raises the fatal errors where order can no longer be kept. */
void ravlin_produce_idemp_error(ravlin_broker_t *rkb, ravlin_msgbatch_t *batch, ravlin_pid_t part_pid,
                                int32_t next_ack_seq, int32_t next_err_seq, ravlin_produce_err_outcome_t *o);
/* What becomes of the messages of one Produce request */
void ravlin_msgbatch_handle_Produce_result(ravlin_broker_t *rkb, ravlin_msgbatch_t *batch, ravlin_resp_err_t err,
                                           ravlin_Produce_result_t *presult, const ravlin_buf_t *request);
/* The test hook of Produce responses (the configuration's ut_handle_ProduceResponse). */
typedef ravlin_resp_err_t(ravlin_ut_handle_ProduceResponse_t)(ravlin_t *rk, int32_t broker_id, uint64_t msgid,
                                                              ravlin_resp_err_t err);

/* ------------------------------------------------------------------------ */
/* FindCoordinator (ravlin_coord_request.cc) */

/* Coordinator types, the KeyType of FindCoordinator. */
typedef enum { RAVLIN_COORD_GROUP = 0, RAVLIN_COORD_TXN = 1 } ravlin_coordtype_t;

/* A FindCoordinator response (versions 0 to 2); the texts point into the buffer. */
typedef struct ravlin_FindCoordinator_response_s {
  ravlin_resp_err_t ErrorCode;
  ravlin_proto_str_t ErrorMessage; /* version 1 and up; null otherwise */
  int32_t NodeId;
  ravlin_proto_str_t Host;
  int32_t Port;
} ravlin_FindCoordinator_response_t;

/* Reads a FindCoordinator response of the given version; the parse error
 * (the reply's own ErrorCode is in resp). */
ravlin_resp_err_t ravlin_FindCoordinator_parse(ravlin_buf_t *rkbuf, int16_t ApiVersion,
                                               ravlin_FindCoordinator_response_t *resp);

/* ------------------------------------------------------------------------ */
/* ListOffsets and OffsetForLeaderEpoch (ravlin_offset_request.cc) */

/* What the deferred ListOffsets maker writes; owned by the request buffer. */
typedef struct ravlin_ListOffsetRequest_parameters_s {
  ravlin_topic_partition_list_t *rktpars; /* each entry's offset: a timestamp or -1/-2 */
  int isolation_level;                    /* 0 read uncommitted, 1 read committed */
  char *errstr;                           /* optional error text buffer */
  size_t errstr_size;
} ravlin_ListOffsetRequest_parameters_t;

void ravlin_ListOffsetRequest_parameters_destroy_free(void *opaque);
ravlin_make_req_cb_t ravlin_make_ListOffsetsRequest;
/* Adds the reply's partitions to offsets in reply order; the first partition
 * error, or the buffer's error when the reply is malformed. */
ravlin_resp_err_t ravlin_parse_ListOffsets(ravlin_buf_t *rkbuf, ravlin_topic_partition_list_t *offsets);
/* The same into either the list or (offsets nullptr) a list of admin result
 * infos, one ravlin_ListOffsetsResultInfo_t with its timestamp per partition. */
ravlin_resp_err_t ravlin_parse_ListOffsets0(ravlin_buf_t *rkbuf, ravlin_topic_partition_list_t *offsets,
                                            kes_list_t *result_infos);
/* An admin ListOffsets result info holding a copy of the entry (admin/). */
ravlin_ListOffsetsResultInfo_t *ravlin_ListOffsetsResultInfo_new(const ravlin_topic_partition_t *rktpar,
                                                                 int64_t timestamp);
/* Sorts parts by topic in place and queues an OffsetForLeaderEpoch v2 request
 * that the request layer never retries. */
void ravlin_OffsetForLeaderEpochRequest(ravlin_broker_t *rkb, ravlin_topic_partition_list_t *parts,
                                        ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque);
/* On success *offsets is a new list owned by the caller, per-partition errors
 * in its entries. */
ravlin_resp_err_t ravlin_handle_OffsetForLeaderEpoch(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                                     ravlin_buf_t *rkbuf, ravlin_buf_t *request,
                                                     ravlin_topic_partition_list_t **offsets);

/* ------------------------------------------------------------------------ */
/* OffsetFetch (ravlin_offsetfetch_request.cc) */

/* Queues an OffsetFetch request (versions 0 to 9) for the partitions of parts
 * (sorted in place), or for every partition of the group when parts is null;
 * an empty list completes at once with no error and no response. */
void ravlin_OffsetFetchRequest(ravlin_broker_t *rkb, const char *group_id, ravlin_topic_partition_list_t *parts,
                               bool use_topic_id, int32_t generation_id_or_member_epoch,
                               const ravlin_proto_str_t *member_id, bool require_stable, int timeout_ms,
                               ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque);
/* Parses an OffsetFetch response into *offsets (created when null); the
 * result error, or RAVLIN_RESP_ERR__IN_PROGRESS when the request was sent again
 * (then a list created here is destroyed and *offsets is null again). */
ravlin_resp_err_t ravlin_handle_OffsetFetch(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err,
                                            ravlin_buf_t *rkbuf, ravlin_buf_t *request,
                                            ravlin_topic_partition_list_t **offsets, bool update_toppar,
                                            bool add_part, bool allow_retry);
/* The response callback of an OFFSET_FETCH op (the opaque): answers the op on
 * its reply queue with an OFFSET_FETCH reply that carries the error, the
 * resulting list (a copy of the op's, parsed into) and the op's partition. */
void ravlin_op_handle_OffsetFetch(ravlin_t *rk, ravlin_broker_t *rkb, ravlin_resp_err_t err, ravlin_buf_t *rkbuf,
                                  ravlin_buf_t *request, void *opaque);

#endif /* RAVLIN_REQUEST_H */
