// The error table and the lookups over it, the per-thread last error and the
// mapping from system error numbers.
#include <array>
#include <cerrno>
#include <cstdio>

#include "ravlin_int.h"

namespace {

// Turns error codes into names and descriptions, keeps one last error per thread and translates
// system error numbers into library codes. The sparse row list is expanded at compile time into a
// dense array indexed by code plus kErrBase, so a lookup is a bounds check and one array access,
// with no search and no setup at startup. Both string lookups go through Row and format a
// placeholder when it finds nothing usable. The array is constant and can be read from several
// threads without locking; the changing state, the placeholder buffers and the last error, is
// thread-local.
constexpr int kErrBase = -RAVLIN_RESP_ERR__BEGIN; /* row of code c is at c + 200 */

/* The rows that exist; every other code in the range is a hole. */
constexpr ravlin_err_desc kErrRows[] = {
    {RAVLIN_RESP_ERR__BEGIN, "_BEGIN", nullptr},
    {RAVLIN_RESP_ERR__BAD_MSG, "_BAD_MSG", "Local: Bad message format"},
    {RAVLIN_RESP_ERR__BAD_COMPRESSION, "_BAD_COMPRESSION", "Local: Invalid compressed data"},
    {RAVLIN_RESP_ERR__DESTROY, "_DESTROY", "Local: Broker handle destroyed"},
    {RAVLIN_RESP_ERR__FAIL, "_FAIL", "Local: Communication failure with broker"},
    {RAVLIN_RESP_ERR__TRANSPORT, "_TRANSPORT", "Local: Broker transport failure"},
    {RAVLIN_RESP_ERR__CRIT_SYS_RESOURCE, "_CRIT_SYS_RESOURCE", "Local: Critical system resource failure"},
    {RAVLIN_RESP_ERR__RESOLVE, "_RESOLVE", "Local: Host resolution failure"},
    {RAVLIN_RESP_ERR__MSG_TIMED_OUT, "_MSG_TIMED_OUT", "Local: Message timed out"},
    {RAVLIN_RESP_ERR__PARTITION_EOF, "_PARTITION_EOF", "Broker: No more messages"},
    {RAVLIN_RESP_ERR__UNKNOWN_PARTITION, "_UNKNOWN_PARTITION", "Local: Unknown partition"},
    {RAVLIN_RESP_ERR__FS, "_FS", "Local: File or filesystem error"},
    {RAVLIN_RESP_ERR__UNKNOWN_TOPIC, "_UNKNOWN_TOPIC", "Local: Unknown topic"},
    {RAVLIN_RESP_ERR__ALL_BROKERS_DOWN, "_ALL_BROKERS_DOWN", "Local: All broker connections are down"},
    {RAVLIN_RESP_ERR__INVALID_ARG, "_INVALID_ARG", "Local: Invalid argument or configuration"},
    {RAVLIN_RESP_ERR__TIMED_OUT, "_TIMED_OUT", "Local: Timed out"},
    {RAVLIN_RESP_ERR__QUEUE_FULL, "_QUEUE_FULL", "Local: Queue full"},
    {RAVLIN_RESP_ERR__ISR_INSUFF, "_ISR_INSUFF", "Local: ISR count insufficient"},
    {RAVLIN_RESP_ERR__NODE_UPDATE, "_NODE_UPDATE", "Local: Broker node update"},
    {RAVLIN_RESP_ERR__SSL, "_SSL", "Local: SSL error"},
    {RAVLIN_RESP_ERR__WAIT_COORD, "_WAIT_COORD", "Local: Waiting for coordinator"},
    {RAVLIN_RESP_ERR__UNKNOWN_GROUP, "_UNKNOWN_GROUP", "Local: Unknown group"},
    {RAVLIN_RESP_ERR__IN_PROGRESS, "_IN_PROGRESS", "Local: Operation in progress"},
    {RAVLIN_RESP_ERR__PREV_IN_PROGRESS, "_PREV_IN_PROGRESS", "Local: Previous operation in progress"},
    {RAVLIN_RESP_ERR__EXISTING_SUBSCRIPTION, "_EXISTING_SUBSCRIPTION", "Local: Existing subscription"},
    {RAVLIN_RESP_ERR__ASSIGN_PARTITIONS, "_ASSIGN_PARTITIONS", "Local: Assign partitions"},
    {RAVLIN_RESP_ERR__REVOKE_PARTITIONS, "_REVOKE_PARTITIONS", "Local: Revoke partitions"},
    {RAVLIN_RESP_ERR__CONFLICT, "_CONFLICT", "Local: Conflicting use"},
    {RAVLIN_RESP_ERR__STATE, "_STATE", "Local: Erroneous state"},
    {RAVLIN_RESP_ERR__UNKNOWN_PROTOCOL, "_UNKNOWN_PROTOCOL", "Local: Unknown protocol"},
    {RAVLIN_RESP_ERR__NOT_IMPLEMENTED, "_NOT_IMPLEMENTED", "Local: Not implemented"},
    {RAVLIN_RESP_ERR__AUTHENTICATION, "_AUTHENTICATION", "Local: Authentication failure"},
    {RAVLIN_RESP_ERR__NO_OFFSET, "_NO_OFFSET", "Local: No offset stored"},
    {RAVLIN_RESP_ERR__OUTDATED, "_OUTDATED", "Local: Outdated"},
    {RAVLIN_RESP_ERR__TIMED_OUT_QUEUE, "_TIMED_OUT_QUEUE", "Local: Timed out in queue"},
    {RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, "_UNSUPPORTED_FEATURE", "Local: Required feature not supported by broker"},
    {RAVLIN_RESP_ERR__WAIT_CACHE, "_WAIT_CACHE", "Local: Awaiting cache update"},
    {RAVLIN_RESP_ERR__INTR, "_INTR", "Local: Operation interrupted"},
    {RAVLIN_RESP_ERR__KEY_SERIALIZATION, "_KEY_SERIALIZATION", "Local: Key serialization error"},
    {RAVLIN_RESP_ERR__VALUE_SERIALIZATION, "_VALUE_SERIALIZATION", "Local: Value serialization error"},
    {RAVLIN_RESP_ERR__KEY_DESERIALIZATION, "_KEY_DESERIALIZATION", "Local: Key deserialization error"},
    {RAVLIN_RESP_ERR__VALUE_DESERIALIZATION, "_VALUE_DESERIALIZATION", "Local: Value deserialization error"},
    {RAVLIN_RESP_ERR__PARTIAL, "_PARTIAL", "Local: Partial response"},
    {RAVLIN_RESP_ERR__READ_ONLY, "_READ_ONLY", "Local: Read-only object"},
    {RAVLIN_RESP_ERR__NOENT, "_NOENT", "Local: No such entry"},
    {RAVLIN_RESP_ERR__UNDERFLOW, "_UNDERFLOW", "Local: Read underflow"},
    {RAVLIN_RESP_ERR__INVALID_TYPE, "_INVALID_TYPE", "Local: Invalid type"},
    {RAVLIN_RESP_ERR__RETRY, "_RETRY", "Local: Retry operation"},
    {RAVLIN_RESP_ERR__PURGE_QUEUE, "_PURGE_QUEUE", "Local: Purged in queue"},
    {RAVLIN_RESP_ERR__PURGE_INFLIGHT, "_PURGE_INFLIGHT", "Local: Purged in flight"},
    {RAVLIN_RESP_ERR__FATAL, "_FATAL", "Local: Fatal error"},
    {RAVLIN_RESP_ERR__INCONSISTENT, "_INCONSISTENT", "Local: Inconsistent state"},
    {RAVLIN_RESP_ERR__GAPLESS_GUARANTEE, "_GAPLESS_GUARANTEE", "Local: Gap-less ordering would not be guaranteed if proceeding"},
    {RAVLIN_RESP_ERR__MAX_POLL_EXCEEDED, "_MAX_POLL_EXCEEDED", "Local: Maximum application poll interval (max.poll.interval.ms) exceeded"},
    {RAVLIN_RESP_ERR__UNKNOWN_BROKER, "_UNKNOWN_BROKER", "Local: Unknown broker"},
    {RAVLIN_RESP_ERR__NOT_CONFIGURED, "_NOT_CONFIGURED", "Local: Functionality not configured"},
    {RAVLIN_RESP_ERR__FENCED, "_FENCED", "Local: This instance has been fenced by a newer instance"},
    {RAVLIN_RESP_ERR__APPLICATION, "_APPLICATION", "Local: Application generated error"},
    {RAVLIN_RESP_ERR__ASSIGNMENT_LOST, "_ASSIGNMENT_LOST", "Local: Group partition assignment lost"},
    {RAVLIN_RESP_ERR__NOOP, "_NOOP", "Local: No operation performed"},
    {RAVLIN_RESP_ERR__AUTO_OFFSET_RESET, "_AUTO_OFFSET_RESET", "Local: No offset to automatically reset to"},
    {RAVLIN_RESP_ERR__LOG_TRUNCATION, "_LOG_TRUNCATION", "Local: Partition log truncation detected"},
    {RAVLIN_RESP_ERR__INVALID_DIFFERENT_RECORD, "_INVALID_DIFFERENT_RECORD", "Local: an invalid record in the same batch caused the failure of this message too."},
    {RAVLIN_RESP_ERR__END, "_END", nullptr},
    {RAVLIN_RESP_ERR_UNKNOWN, "UNKNOWN", "Unknown broker error"},
    {RAVLIN_RESP_ERR_NO_ERROR, "NO_ERROR", "Success"},
    {RAVLIN_RESP_ERR_OFFSET_OUT_OF_RANGE, "OFFSET_OUT_OF_RANGE", "Broker: Offset out of range"},
    {RAVLIN_RESP_ERR_INVALID_MSG, "INVALID_MSG", "Broker: Invalid message"},
    {RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART, "UNKNOWN_TOPIC_OR_PART", "Broker: Unknown topic or partition"},
    {RAVLIN_RESP_ERR_INVALID_MSG_SIZE, "INVALID_MSG_SIZE", "Broker: Invalid message size"},
    {RAVLIN_RESP_ERR_LEADER_NOT_AVAILABLE, "LEADER_NOT_AVAILABLE", "Broker: Leader not available"},
    {RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION, "NOT_LEADER_FOR_PARTITION", "Broker: Not leader for partition"},
    {RAVLIN_RESP_ERR_REQUEST_TIMED_OUT, "REQUEST_TIMED_OUT", "Broker: Request timed out"},
    {RAVLIN_RESP_ERR_BROKER_NOT_AVAILABLE, "BROKER_NOT_AVAILABLE", "Broker: Broker not available"},
    {RAVLIN_RESP_ERR_REPLICA_NOT_AVAILABLE, "REPLICA_NOT_AVAILABLE", "Broker: Replica not available"},
    {RAVLIN_RESP_ERR_MSG_SIZE_TOO_LARGE, "MSG_SIZE_TOO_LARGE", "Broker: Message size too large"},
    {RAVLIN_RESP_ERR_STALE_CTRL_EPOCH, "STALE_CTRL_EPOCH", "Broker: StaleControllerEpochCode"},
    {RAVLIN_RESP_ERR_OFFSET_METADATA_TOO_LARGE, "OFFSET_METADATA_TOO_LARGE", "Broker: Offset metadata string too large"},
    {RAVLIN_RESP_ERR_NETWORK_EXCEPTION, "NETWORK_EXCEPTION", "Broker: Broker disconnected before response received"},
    {RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS, "COORDINATOR_LOAD_IN_PROGRESS", "Broker: Coordinator load in progress"},
    {RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE, "COORDINATOR_NOT_AVAILABLE", "Broker: Coordinator not available"},
    {RAVLIN_RESP_ERR_NOT_COORDINATOR, "NOT_COORDINATOR", "Broker: Not coordinator"},
    {RAVLIN_RESP_ERR_TOPIC_EXCEPTION, "TOPIC_EXCEPTION", "Broker: Invalid topic"},
    {RAVLIN_RESP_ERR_RECORD_LIST_TOO_LARGE, "RECORD_LIST_TOO_LARGE", "Broker: Message batch larger than configured server segment size"},
    {RAVLIN_RESP_ERR_NOT_ENOUGH_REPLICAS, "NOT_ENOUGH_REPLICAS", "Broker: Not enough in-sync replicas"},
    {RAVLIN_RESP_ERR_NOT_ENOUGH_REPLICAS_AFTER_APPEND, "NOT_ENOUGH_REPLICAS_AFTER_APPEND", "Broker: Message(s) written to insufficient number of in-sync replicas"},
    {RAVLIN_RESP_ERR_INVALID_REQUIRED_ACKS, "INVALID_REQUIRED_ACKS", "Broker: Invalid required acks value"},
    {RAVLIN_RESP_ERR_ILLEGAL_GENERATION, "ILLEGAL_GENERATION", "Broker: Specified group generation id is not valid"},
    {RAVLIN_RESP_ERR_INCONSISTENT_GROUP_PROTOCOL, "INCONSISTENT_GROUP_PROTOCOL", "Broker: Inconsistent group protocol"},
    {RAVLIN_RESP_ERR_INVALID_GROUP_ID, "INVALID_GROUP_ID", "Broker: Invalid group.id"},
    {RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID, "UNKNOWN_MEMBER_ID", "Broker: Unknown member"},
    {RAVLIN_RESP_ERR_INVALID_SESSION_TIMEOUT, "INVALID_SESSION_TIMEOUT", "Broker: Invalid session timeout"},
    {RAVLIN_RESP_ERR_REBALANCE_IN_PROGRESS, "REBALANCE_IN_PROGRESS", "Broker: Group rebalance in progress"},
    {RAVLIN_RESP_ERR_INVALID_COMMIT_OFFSET_SIZE, "INVALID_COMMIT_OFFSET_SIZE", "Broker: Commit offset data size is not valid"},
    {RAVLIN_RESP_ERR_TOPIC_AUTHORIZATION_FAILED, "TOPIC_AUTHORIZATION_FAILED", "Broker: Topic authorization failed"},
    {RAVLIN_RESP_ERR_GROUP_AUTHORIZATION_FAILED, "GROUP_AUTHORIZATION_FAILED", "Broker: Group authorization failed"},
    {RAVLIN_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED, "CLUSTER_AUTHORIZATION_FAILED", "Broker: Cluster authorization failed"},
    {RAVLIN_RESP_ERR_INVALID_TIMESTAMP, "INVALID_TIMESTAMP", "Broker: Invalid timestamp"},
    {RAVLIN_RESP_ERR_UNSUPPORTED_SASL_MECHANISM, "UNSUPPORTED_SASL_MECHANISM", "Broker: Unsupported SASL mechanism"},
    {RAVLIN_RESP_ERR_ILLEGAL_SASL_STATE, "ILLEGAL_SASL_STATE", "Broker: Request not valid in current SASL state"},
    {RAVLIN_RESP_ERR_UNSUPPORTED_VERSION, "UNSUPPORTED_VERSION", "Broker: API version not supported"},
    {RAVLIN_RESP_ERR_TOPIC_ALREADY_EXISTS, "TOPIC_ALREADY_EXISTS", "Broker: Topic already exists"},
    {RAVLIN_RESP_ERR_INVALID_PARTITIONS, "INVALID_PARTITIONS", "Broker: Invalid number of partitions"},
    {RAVLIN_RESP_ERR_INVALID_REPLICATION_FACTOR, "INVALID_REPLICATION_FACTOR", "Broker: Invalid replication factor"},
    {RAVLIN_RESP_ERR_INVALID_REPLICA_ASSIGNMENT, "INVALID_REPLICA_ASSIGNMENT", "Broker: Invalid replica assignment"},
    {RAVLIN_RESP_ERR_INVALID_CONFIG, "INVALID_CONFIG", "Broker: Configuration is invalid"},
    {RAVLIN_RESP_ERR_NOT_CONTROLLER, "NOT_CONTROLLER", "Broker: Not controller for cluster"},
    {RAVLIN_RESP_ERR_INVALID_REQUEST, "INVALID_REQUEST", "Broker: Invalid request"},
    {RAVLIN_RESP_ERR_UNSUPPORTED_FOR_MESSAGE_FORMAT, "UNSUPPORTED_FOR_MESSAGE_FORMAT", "Broker: Message format on broker does not support request"},
    {RAVLIN_RESP_ERR_POLICY_VIOLATION, "POLICY_VIOLATION", "Broker: Policy violation"},
    {RAVLIN_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER, "OUT_OF_ORDER_SEQUENCE_NUMBER", "Broker: Broker received an out of order sequence number"},
    {RAVLIN_RESP_ERR_DUPLICATE_SEQUENCE_NUMBER, "DUPLICATE_SEQUENCE_NUMBER", "Broker: Broker received a duplicate sequence number"},
    {RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH, "INVALID_PRODUCER_EPOCH", "Broker: Producer attempted an operation with an old epoch"},
    {RAVLIN_RESP_ERR_INVALID_TXN_STATE, "INVALID_TXN_STATE", "Broker: Producer attempted a transactional operation in an invalid state"},
    {RAVLIN_RESP_ERR_INVALID_PRODUCER_ID_MAPPING, "INVALID_PRODUCER_ID_MAPPING", "Broker: Producer attempted to use a producer id which is not currently assigned to its transactional id"},
    {RAVLIN_RESP_ERR_INVALID_TRANSACTION_TIMEOUT, "INVALID_TRANSACTION_TIMEOUT", "Broker: Transaction timeout is larger than the maximum value allowed by the broker's max.transaction.timeout.ms"},
    {RAVLIN_RESP_ERR_CONCURRENT_TRANSACTIONS, "CONCURRENT_TRANSACTIONS", "Broker: Producer attempted to update a transaction while another concurrent operation on the same transaction was ongoing"},
    {RAVLIN_RESP_ERR_TRANSACTION_COORDINATOR_FENCED, "TRANSACTION_COORDINATOR_FENCED", "Broker: Indicates that the transaction coordinator sending a WriteTxnMarker is no longer the current coordinator for a given producer"},
    {RAVLIN_RESP_ERR_TRANSACTIONAL_ID_AUTHORIZATION_FAILED, "TRANSACTIONAL_ID_AUTHORIZATION_FAILED", "Broker: Transactional Id authorization failed"},
    {RAVLIN_RESP_ERR_SECURITY_DISABLED, "SECURITY_DISABLED", "Broker: Security features are disabled"},
    {RAVLIN_RESP_ERR_OPERATION_NOT_ATTEMPTED, "OPERATION_NOT_ATTEMPTED", "Broker: Operation not attempted"},
    {RAVLIN_RESP_ERR_KAFKA_STORAGE_ERROR, "KAFKA_STORAGE_ERROR", "Broker: Disk error when trying to access log file on disk"},
    {RAVLIN_RESP_ERR_LOG_DIR_NOT_FOUND, "LOG_DIR_NOT_FOUND", "Broker: The user-specified log directory is not found in the broker config"},
    {RAVLIN_RESP_ERR_SASL_AUTHENTICATION_FAILED, "SASL_AUTHENTICATION_FAILED", "Broker: SASL Authentication failed"},
    {RAVLIN_RESP_ERR_UNKNOWN_PRODUCER_ID, "UNKNOWN_PRODUCER_ID", "Broker: Unknown Producer Id"},
    {RAVLIN_RESP_ERR_REASSIGNMENT_IN_PROGRESS, "REASSIGNMENT_IN_PROGRESS", "Broker: Partition reassignment is in progress"},
    {RAVLIN_RESP_ERR_DELEGATION_TOKEN_AUTH_DISABLED, "DELEGATION_TOKEN_AUTH_DISABLED", "Broker: Delegation Token feature is not enabled"},
    {RAVLIN_RESP_ERR_DELEGATION_TOKEN_NOT_FOUND, "DELEGATION_TOKEN_NOT_FOUND", "Broker: Delegation Token is not found on server"},
    {RAVLIN_RESP_ERR_DELEGATION_TOKEN_OWNER_MISMATCH, "DELEGATION_TOKEN_OWNER_MISMATCH", "Broker: Specified Principal is not valid Owner/Renewer"},
    {RAVLIN_RESP_ERR_DELEGATION_TOKEN_REQUEST_NOT_ALLOWED, "DELEGATION_TOKEN_REQUEST_NOT_ALLOWED", "Broker: Delegation Token requests are not allowed on this connection"},
    {RAVLIN_RESP_ERR_DELEGATION_TOKEN_AUTHORIZATION_FAILED, "DELEGATION_TOKEN_AUTHORIZATION_FAILED", "Broker: Delegation Token authorization failed"},
    {RAVLIN_RESP_ERR_DELEGATION_TOKEN_EXPIRED, "DELEGATION_TOKEN_EXPIRED", "Broker: Delegation Token is expired"},
    {RAVLIN_RESP_ERR_INVALID_PRINCIPAL_TYPE, "INVALID_PRINCIPAL_TYPE", "Broker: Supplied principalType is not supported"},
    {RAVLIN_RESP_ERR_NON_EMPTY_GROUP, "NON_EMPTY_GROUP", "Broker: The group is not empty"},
    {RAVLIN_RESP_ERR_GROUP_ID_NOT_FOUND, "GROUP_ID_NOT_FOUND", "Broker: The group id does not exist"},
    {RAVLIN_RESP_ERR_FETCH_SESSION_ID_NOT_FOUND, "FETCH_SESSION_ID_NOT_FOUND", "Broker: The fetch session ID was not found"},
    {RAVLIN_RESP_ERR_INVALID_FETCH_SESSION_EPOCH, "INVALID_FETCH_SESSION_EPOCH", "Broker: The fetch session epoch is invalid"},
    {RAVLIN_RESP_ERR_LISTENER_NOT_FOUND, "LISTENER_NOT_FOUND", "Broker: No matching listener"},
    {RAVLIN_RESP_ERR_TOPIC_DELETION_DISABLED, "TOPIC_DELETION_DISABLED", "Broker: Topic deletion is disabled"},
    {RAVLIN_RESP_ERR_FENCED_LEADER_EPOCH, "FENCED_LEADER_EPOCH", "Broker: Leader epoch is older than broker epoch"},
    {RAVLIN_RESP_ERR_UNKNOWN_LEADER_EPOCH, "UNKNOWN_LEADER_EPOCH", "Broker: Leader epoch is newer than broker epoch"},
    {RAVLIN_RESP_ERR_UNSUPPORTED_COMPRESSION_TYPE, "UNSUPPORTED_COMPRESSION_TYPE", "Broker: Unsupported compression type"},
    {RAVLIN_RESP_ERR_STALE_BROKER_EPOCH, "STALE_BROKER_EPOCH", "Broker: Broker epoch has changed"},
    {RAVLIN_RESP_ERR_OFFSET_NOT_AVAILABLE, "OFFSET_NOT_AVAILABLE", "Broker: Leader high watermark is not caught up"},
    {RAVLIN_RESP_ERR_MEMBER_ID_REQUIRED, "MEMBER_ID_REQUIRED", "Broker: Group member needs a valid member ID"},
    {RAVLIN_RESP_ERR_PREFERRED_LEADER_NOT_AVAILABLE, "PREFERRED_LEADER_NOT_AVAILABLE", "Broker: Preferred leader was not available"},
    {RAVLIN_RESP_ERR_GROUP_MAX_SIZE_REACHED, "GROUP_MAX_SIZE_REACHED", "Broker: Consumer group has reached maximum size"},
    {RAVLIN_RESP_ERR_FENCED_INSTANCE_ID, "FENCED_INSTANCE_ID", "Broker: Static consumer fenced by other consumer with same group.instance.id"},
    {RAVLIN_RESP_ERR_ELIGIBLE_LEADERS_NOT_AVAILABLE, "ELIGIBLE_LEADERS_NOT_AVAILABLE", "Broker: Eligible partition leaders are not available"},
    {RAVLIN_RESP_ERR_ELECTION_NOT_NEEDED, "ELECTION_NOT_NEEDED", "Broker: Leader election not needed for topic partition"},
    {RAVLIN_RESP_ERR_NO_REASSIGNMENT_IN_PROGRESS, "NO_REASSIGNMENT_IN_PROGRESS", "Broker: No partition reassignment is in progress"},
    {RAVLIN_RESP_ERR_GROUP_SUBSCRIBED_TO_TOPIC, "GROUP_SUBSCRIBED_TO_TOPIC", "Broker: Deleting offsets of a topic while the consumer group is subscribed to it"},
    {RAVLIN_RESP_ERR_INVALID_RECORD, "INVALID_RECORD", "Broker: Broker failed to validate record"},
    {RAVLIN_RESP_ERR_UNSTABLE_OFFSET_COMMIT, "UNSTABLE_OFFSET_COMMIT", "Broker: There are unstable offsets that need to be cleared"},
    {RAVLIN_RESP_ERR_THROTTLING_QUOTA_EXCEEDED, "THROTTLING_QUOTA_EXCEEDED", "Broker: Throttling quota has been exceeded"},
    {RAVLIN_RESP_ERR_PRODUCER_FENCED, "PRODUCER_FENCED", "Broker: There is a newer producer with the same transactionalId which fences the current one"},
    {RAVLIN_RESP_ERR_RESOURCE_NOT_FOUND, "RESOURCE_NOT_FOUND", "Broker: Request illegally referred to resource that does not exist"},
    {RAVLIN_RESP_ERR_DUPLICATE_RESOURCE, "DUPLICATE_RESOURCE", "Broker: Request illegally referred to the same resource twice"},
    {RAVLIN_RESP_ERR_UNACCEPTABLE_CREDENTIAL, "UNACCEPTABLE_CREDENTIAL", "Broker: Requested credential would not meet criteria for acceptability"},
    {RAVLIN_RESP_ERR_INCONSISTENT_VOTER_SET, "INCONSISTENT_VOTER_SET", "Broker: Indicates that the either the sender or recipient of a voter-only request is not one of the expected voters"},
    {RAVLIN_RESP_ERR_INVALID_UPDATE_VERSION, "INVALID_UPDATE_VERSION", "Broker: Invalid update version"},
    {RAVLIN_RESP_ERR_FEATURE_UPDATE_FAILED, "FEATURE_UPDATE_FAILED", "Broker: Unable to update finalized features due to server error"},
    {RAVLIN_RESP_ERR_PRINCIPAL_DESERIALIZATION_FAILURE, "PRINCIPAL_DESERIALIZATION_FAILURE", "Broker: Request principal deserialization failed during forwarding"},
    {RAVLIN_RESP_ERR_UNKNOWN_TOPIC_ID, "UNKNOWN_TOPIC_ID", "Broker: Unknown topic id"},
    {RAVLIN_RESP_ERR_FENCED_MEMBER_EPOCH, "FENCED_MEMBER_EPOCH", "Broker: The member epoch is fenced by the group coordinator"},
    {RAVLIN_RESP_ERR_UNRELEASED_INSTANCE_ID, "UNRELEASED_INSTANCE_ID", "Broker: The instance ID is still used by another member in the consumer group"},
    {RAVLIN_RESP_ERR_UNSUPPORTED_ASSIGNOR, "UNSUPPORTED_ASSIGNOR", "Broker: The assignor or its version range is not supported by the consumer group"},
    {RAVLIN_RESP_ERR_STALE_MEMBER_EPOCH, "STALE_MEMBER_EPOCH", "Broker: The member epoch is stale"},
    {RAVLIN_RESP_ERR_UNKNOWN_SUBSCRIPTION_ID, "UNKNOWN_SUBSCRIPTION_ID", "Broker: Client sent a push telemetry request with an invalid or outdated subscription ID"},
    {RAVLIN_RESP_ERR_TELEMETRY_TOO_LARGE, "TELEMETRY_TOO_LARGE", "Broker: Client sent a push telemetry request larger than the maximum size the broker will accept"},
};

// Spreads the compact list over one slot for each possible code, in two passes: first every slot
// is made a hole, then the known rows are copied to their places. The order matters, because
// filling the holes last would wipe the rows. As the result initialises a constexpr variable, the
// whole function runs in the compiler, and a row whose code falls outside the array stops the
// build instead of writing out of bounds at run time.
constexpr std::array<ravlin_err_desc, RAVLIN_ERR_DESC_CNT> BuildTable() {
  std::array<ravlin_err_desc, RAVLIN_ERR_DESC_CNT> t{};
  // A hole is recognised by its null name, not by its code: the genuine NO_ERROR row carries the
  // same code but also has a name and a description. Code that walks the table must therefore test
  // the name before it trusts the code field.
  for (auto& row : t) row = {RAVLIN_RESP_ERR_NO_ERROR, nullptr, nullptr};
  // The position comes from the code alone, so the order of kErrRows has no effect on the result.
  // With a base of 200, code 118 goes to slot 318 and code -200 to slot 0. Two rows with the same
  // code would not be reported: the later one would silently replace the earlier one, so check for
  // an existing row before adding another.
  for (const auto& row : kErrRows) t[row.code + kErrBase] = row;
  return t;
}

// The size is fixed by RAVLIN_ERR_DESC_CNT, not by the number of rows, so it has to cover the
// whole span from the lowest code to the highest. Adding a code above the present top means
// raising that constant as well as adding the row.
constexpr std::array<ravlin_err_desc, RAVLIN_ERR_DESC_CNT> kErrDescs = BuildTable();
// Checks a slot on the local side of the table. If its row were missing, the slot would still hold
// NO_ERROR from the first pass and the build would stop here.
static_assert(kErrDescs[RAVLIN_RESP_ERR__TIMED_OUT + kErrBase].code == RAVLIN_RESP_ERR__TIMED_OUT);
// Checks the broker side, with the number written out so that the enumerator's value is pinned
// too. The slot is 118 + 200 = 318, which also means the array needs at least 319 entries for this
// line to compile. Renumbering the enumerator, or dropping its row, fails the build.
static_assert(kErrDescs[118 + kErrBase].code == RAVLIN_RESP_ERR_TELEMETRY_TOO_LARGE);

/* The row of a code when it has a name and a description, else nullptr. */
const ravlin_err_desc* Row(ravlin_resp_err_t err) {
  // The addition is done in int so that a code below the range gives a negative index the next
  // test can catch. Code -201, for instance, becomes -1 and is refused, while -200 becomes 0 and
  // is a valid slot.
  int idx = static_cast<int>(err) + kErrBase;
  // The argument can be any integer a caller has cast to the enum, so both ends are checked before
  // the array is touched. The upper test uses >= because the last valid slot is the count minus
  // one.
  if (idx < 0 || idx >= RAVLIN_ERR_DESC_CNT) return nullptr;
  const ravlin_err_desc* row = &kErrDescs[idx];
  // Two kinds of slot are turned away here. Holes have neither name nor description, and the
  // _BEGIN and _END marker rows have a name but no description. Testing both fields means that
  // callers can return either one from a row they receive without a null check of their own.
  if (row->name == nullptr || row->desc == nullptr) return nullptr;
  return row;
}

// Each thread has its own copy, starting as NO_ERROR, so a failure in one thread can't disturb
// what another reads. In this file only ravlin_set_last_error changes it, and reading doesn't
// clear it. A value therefore stays until the same thread sets another one.
thread_local ravlin_resp_err_t last_error = RAVLIN_RESP_ERR_NO_ERROR;

}  // namespace

// Hands out the dense array itself, not a copy, so the caller must neither free nor modify it, and
// the pointer stays valid for as long as the library is loaded. Both output pointers are written
// without a check and must not be null. The count includes holes, whose name and description are
// null, and the two marker rows, whose description is null, so a caller that prints the entries
// has to skip those. Entry i describes code i - 200, which is the only way to tell which code a
// hole stands for.
extern "C" void ravlin_get_err_descs(const struct ravlin_err_desc** errdescs, size_t* cntp) {
  *errdescs = kErrDescs.data();
  *cntp = kErrDescs.size();
}

extern "C" const char* ravlin_err2str(ravlin_resp_err_t err) {
  // Needed only for codes without a usable row. The text is returned by pointer and must outlive
  // the call, and one buffer per thread does that without allocation or locking. The next unknown
  // code looked up on the same thread overwrites it, so two such results used in one printf would
  // both show the text written last. Descriptions from the table are string literals and do not
  // change.
  thread_local char buf[32];
  if (const ravlin_err_desc* row = Row(err)) return row->desc;
  // The number keeps its sign, so -201 reads "Err--201?", with one dash from the format and one
  // from the value. The _BEGIN and _END markers also end up here, because Row refuses them. The
  // longest int takes 11 characters, which with the prefix, the question mark and the terminator
  // makes 17 bytes, well inside the 32.
  std::snprintf(buf, sizeof buf, "Err-%i?", static_cast<int>(err));
  return buf;
}

extern "C" const char* ravlin_err2name(ravlin_resp_err_t err) {
  // This buffer is separate from the one in ravlin_err2str, so the name and the description of the
  // same unknown code can be used together in one log line. It is reused in the same way: a second
  // unknown code on this thread replaces the text.
  thread_local char buf[32];
  if (const ravlin_err_desc* row = Row(err)) return row->name;
  // The prefix differs from the one ravlin_err2str uses: code -201 gives "ERR_-201?" here. Callers
  // always get a non-null, terminated string, whatever the code.
  std::snprintf(buf, sizeof buf, "ERR_%i?", static_cast<int>(err));
  return buf;
}

// Answers for the calling thread only, so it has to be called on the thread that made the failing
// call. The value is meaningful just after a call that reports its errors this way, since nothing
// here resets it on success.
extern "C" ravlin_resp_err_t ravlin_last_error(void) { return last_error; }

// Reads the C library's errno, which is per thread as well. Unrelated library or system calls may
// change it in between, so it should be read straight after the failure, before any logging or
// cleanup.
extern "C" int ravlin_errno(void) { return errno; }

// Records a failure in both forms, the library code for ravlin_last_error and the system number
// for ravlin_errno. The library code is stored every time, so passing NO_ERROR is the way to clear
// it.
void ravlin_set_last_error(ravlin_resp_err_t err, int errnox) {
  last_error = err;
  // Zero means that there is no system number to report, and errno then keeps its earlier value.
  // After such a call the two may describe different events, so ravlin_last_error is the one to
  // rely on.
  if (errnox) errno = errnox;
}

// Translates errno values into library codes for callers that only have the system number. It
// reads its argument alone, neither errno nor the stored last error, so the number can be saved
// first and converted later. The mapping loses detail, because every number not listed gives the
// same general failure, and it can't be reversed to recover the original value.
extern "C" ravlin_resp_err_t ravlin_errno2err(int errnox) {
  switch (errnox) {
    // This is the one case that answers with a broker code; the others return local codes, whose
    // names have a double underscore after ERR.
    case EMSGSIZE:
      return RAVLIN_RESP_ERR_MSG_SIZE_TOO_LARGE;
    // Gives the local timeout and not REQUEST_TIMED_OUT, which is the separate code for a timeout
    // reported by a broker. Code that tests for one of them will not match the other.
    case ETIMEDOUT:
      return RAVLIN_RESP_ERR__TIMED_OUT;
    // A cancelled operation is reported as a fatal error here, not as an interrupted one, although
    // _INTR exists in the table.
    case ECANCELED:
      return RAVLIN_RESP_ERR__FATAL;
    case ENOBUFS:
      return RAVLIN_RESP_ERR__QUEUE_FULL;
    case EBUSY:
      return RAVLIN_RESP_ERR__CONFLICT;
    case EINVAL:
      return RAVLIN_RESP_ERR__INVALID_ARG;
    // ENOENT and ESRCH are read in terms of topics and partitions: the first means an unknown
    // topic, the second an unknown partition. The general _NOENT code is never returned from here,
    // so a caller looking for it would miss this case.
    case ENOENT:
      return RAVLIN_RESP_ERR__UNKNOWN_TOPIC;
    case ESRCH:
      return RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
    // Zero has no case of its own and lands here too, so an errno of 0 is converted to _FAIL and
    // not to NO_ERROR. Call this only once a failure is known.
    default:
      return RAVLIN_RESP_ERR__FAIL;
  }
}
