// ravlin_protocol.h: the Kafka protocol's ApiKeys and their names, and the
// wire forms the request builders and response parsers share.
#ifndef RAVLIN_PROTOCOL_H
#define RAVLIN_PROTOCOL_H

#include <cstdint>

/* ApiKeys. */
enum : int16_t {
  RAVLINP_Produce = 0,
  RAVLINP_Fetch = 1,
  RAVLINP_ListOffsets = 2,
  RAVLINP_Metadata = 3,
  RAVLINP_OffsetCommit = 8,
  RAVLINP_OffsetFetch = 9,
  RAVLINP_FindCoordinator = 10,
  RAVLINP_JoinGroup = 11,
  RAVLINP_Heartbeat = 12,
  RAVLINP_LeaveGroup = 13,
  RAVLINP_SyncGroup = 14,
  RAVLINP_DescribeGroups = 15,
  RAVLINP_ListGroups = 16,
  RAVLINP_SaslHandshake = 17,
  RAVLINP_ApiVersion = 18,
  RAVLINP_CreateTopics = 19,
  RAVLINP_DeleteTopics = 20,
  RAVLINP_DeleteRecords = 21,
  RAVLINP_InitProducerId = 22,
  RAVLINP_OffsetForLeaderEpoch = 23,
  RAVLINP_AddPartitionsToTxn = 24,
  RAVLINP_AddOffsetsToTxn = 25,
  RAVLINP_EndTxn = 26,
  RAVLINP_TxnOffsetCommit = 28,
  RAVLINP_DescribeAcls = 29,
  RAVLINP_CreateAcls = 30,
  RAVLINP_DeleteAcls = 31,
  RAVLINP_DescribeConfigs = 32,
  RAVLINP_AlterConfigs = 33,
  RAVLINP_SaslAuthenticate = 36,
  RAVLINP_CreatePartitions = 37,
  RAVLINP_DeleteGroups = 42,
  RAVLINP_ElectLeaders = 43,
  RAVLINP_IncrementalAlterConfigs = 44,
  RAVLINP_OffsetDelete = 47,
  RAVLINP_DescribeUserScramCredentials = 50,
  RAVLINP_AlterUserScramCredentials = 51,
  RAVLINP_DescribeCluster = 60,
  RAVLINP_ConsumerGroupHeartbeat = 68,
  RAVLINP_GetTelemetrySubscriptions = 71,
  RAVLINP_PushTelemetry = 72,
  RAVLINP__NUM = 73, /* keys 0 to 72 have a name (some empty) */
};

/* "Produce", "Fetch", ...; "Unknown-%hd?" (thread-local) for keys without a name. */
const char *ravlin_ApiKey2str(int16_t ApiKey);

#endif /* RAVLIN_PROTOCOL_H */
