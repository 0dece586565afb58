// The ApiKey names used in request logs ("%sRequest", "%sResponse").
#include "proto/ravlin_protocol.h"

#include <cstdio>

namespace {
// Indexed by ApiKey. Entries 43 to 58 carry "Request" in their names already.
constexpr const char *kApiKeyNames[RAVLINP__NUM] = {
    "Produce", "Fetch", "ListOffsets", "Metadata", "LeaderAndIsr", "StopReplica", "UpdateMetadata",
    "ControlledShutdown", "OffsetCommit", "OffsetFetch", "FindCoordinator", "JoinGroup", "Heartbeat",
    "LeaveGroup", "SyncGroup", "DescribeGroups", "ListGroups", "SaslHandshake", "ApiVersion",
    "CreateTopics", "DeleteTopics", "DeleteRecords", "InitProducerId", "OffsetForLeaderEpoch",
    "AddPartitionsToTxn", "AddOffsetsToTxn", "EndTxn", "WriteTxnMarkers", "TxnOffsetCommit",
    "DescribeAcls", "CreateAcls", "DeleteAcls", "DescribeConfigs", "AlterConfigs",
    "AlterReplicaLogDirs", "DescribeLogDirs", "SaslAuthenticate", "CreatePartitions",
    "CreateDelegationToken", "RenewDelegationToken", "ExpireDelegationToken",
    "DescribeDelegationToken", "DeleteGroups", "ElectLeadersRequest",
    "IncrementalAlterConfigsRequest", "AlterPartitionReassignmentsRequest",
    "ListPartitionReassignmentsRequest", "OffsetDeleteRequest", "DescribeClientQuotasRequest",
    "AlterClientQuotasRequest", "DescribeUserScramCredentialsRequest",
    "AlterUserScramCredentialsRequest", "VoteRequest", "BeginQuorumEpochRequest",
    "EndQuorumEpochRequest", "DescribeQuorumRequest", "AlterIsrRequest", "UpdateFeaturesRequest",
    "EnvelopeRequest", "FetchSnapshot", "DescribeCluster", "DescribeProducers", nullptr,
    "BrokerHeartbeat", "UnregisterBroker", "DescribeTransactions", "ListTransactions",
    "AllocateProducerIds", "ConsumerGroupHeartbeat", nullptr, nullptr, "GetTelemetrySubscriptions",
    "PushTelemetry",
};
}  // namespace

// Named keys give back a string constant, valid for the life of the program. Other keys are
// formatted into one buffer per thread, so a second unnamed key on the same thread overwrites the
// text of the first; copy the result to keep it or to print two of them in one log call.
const char *ravlin_ApiKey2str(int16_t ApiKey) {
  // The longest text is the one for -32768, "Unknown--32768?", 15 characters and the terminator.
  static thread_local char ret[64];
  // Both range tests must run before the table is indexed. The last test catches the holes at 62,
  // 69 and 70: key 62 passes the range and still comes out as "Unknown-62?", just as 73 and -1 do.
  if (ApiKey >= 0 && ApiKey < RAVLINP__NUM && kApiKeyNames[ApiKey]) return kApiKeyNames[ApiKey];
  std::snprintf(ret, sizeof ret, "Unknown-%hd?", ApiKey);
  return ret;
}
