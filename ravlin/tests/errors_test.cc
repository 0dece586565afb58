// The error table, its lookups and the mapping from system error numbers.
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ravlin_int.h"

namespace {

// Checks the client's error table against a full copy kept here, then the functions that read it.
// In the library's table code c sits at index c + 200, so -200 is at 0 and 118 at 318. The first
// test compares layout and texts in both directions, the second goes through the lookups and their
// fallbacks, the third covers system error numbers and the last one the stored last error. A code
// added to the library needs a row in kRows, and one above 118 also a new table size in the first
// test.
struct Row {
  // A plain number and not the library's enumerator, so that a renumbered constant is caught
  // instead of followed.
  int code;
  // The enumerator without its RAVLIN_RESP_ERR_ prefix. The codes from -200 to -100 keep a leading
  // underscore, hence the double one in RAVLIN_RESP_ERR__FAIL.
  const char* name;
  // An empty string here stands for a null desc in the library's table; only _BEGIN and _END have
  // it.
  const char* desc;
};

// Every row that exists, with the texts applications and logs see.
const Row kRows[] = {
    {-200, "_BEGIN", ""},
    {-199, "_BAD_MSG", "Local: Bad message format"},
    {-198, "_BAD_COMPRESSION", "Local: Invalid compressed data"},
    {-197, "_DESTROY", "Local: Broker handle destroyed"},
    {-196, "_FAIL", "Local: Communication failure with broker"},
    {-195, "_TRANSPORT", "Local: Broker transport failure"},
    {-194, "_CRIT_SYS_RESOURCE", "Local: Critical system resource failure"},
    {-193, "_RESOLVE", "Local: Host resolution failure"},
    {-192, "_MSG_TIMED_OUT", "Local: Message timed out"},
    {-191, "_PARTITION_EOF", "Broker: No more messages"},
    {-190, "_UNKNOWN_PARTITION", "Local: Unknown partition"},
    {-189, "_FS", "Local: File or filesystem error"},
    {-188, "_UNKNOWN_TOPIC", "Local: Unknown topic"},
    {-187, "_ALL_BROKERS_DOWN", "Local: All broker connections are down"},
    {-186, "_INVALID_ARG", "Local: Invalid argument or configuration"},
    {-185, "_TIMED_OUT", "Local: Timed out"},
    {-184, "_QUEUE_FULL", "Local: Queue full"},
    {-183, "_ISR_INSUFF", "Local: ISR count insufficient"},
    {-182, "_NODE_UPDATE", "Local: Broker node update"},
    {-181, "_SSL", "Local: SSL error"},
    {-180, "_WAIT_COORD", "Local: Waiting for coordinator"},
    {-179, "_UNKNOWN_GROUP", "Local: Unknown group"},
    {-178, "_IN_PROGRESS", "Local: Operation in progress"},
    {-177, "_PREV_IN_PROGRESS", "Local: Previous operation in progress"},
    {-176, "_EXISTING_SUBSCRIPTION", "Local: Existing subscription"},
    {-175, "_ASSIGN_PARTITIONS", "Local: Assign partitions"},
    {-174, "_REVOKE_PARTITIONS", "Local: Revoke partitions"},
    {-173, "_CONFLICT", "Local: Conflicting use"},
    {-172, "_STATE", "Local: Erroneous state"},
    {-171, "_UNKNOWN_PROTOCOL", "Local: Unknown protocol"},
    {-170, "_NOT_IMPLEMENTED", "Local: Not implemented"},
    {-169, "_AUTHENTICATION", "Local: Authentication failure"},
    {-168, "_NO_OFFSET", "Local: No offset stored"},
    {-167, "_OUTDATED", "Local: Outdated"},
    {-166, "_TIMED_OUT_QUEUE", "Local: Timed out in queue"},
    {-165, "_UNSUPPORTED_FEATURE", "Local: Required feature not supported by broker"},
    {-164, "_WAIT_CACHE", "Local: Awaiting cache update"},
    {-163, "_INTR", "Local: Operation interrupted"},
    {-162, "_KEY_SERIALIZATION", "Local: Key serialization error"},
    {-161, "_VALUE_SERIALIZATION", "Local: Value serialization error"},
    {-160, "_KEY_DESERIALIZATION", "Local: Key deserialization error"},
    {-159, "_VALUE_DESERIALIZATION", "Local: Value deserialization error"},
    {-158, "_PARTIAL", "Local: Partial response"},
    {-157, "_READ_ONLY", "Local: Read-only object"},
    {-156, "_NOENT", "Local: No such entry"},
    {-155, "_UNDERFLOW", "Local: Read underflow"},
    {-154, "_INVALID_TYPE", "Local: Invalid type"},
    {-153, "_RETRY", "Local: Retry operation"},
    {-152, "_PURGE_QUEUE", "Local: Purged in queue"},
    {-151, "_PURGE_INFLIGHT", "Local: Purged in flight"},
    {-150, "_FATAL", "Local: Fatal error"},
    {-149, "_INCONSISTENT", "Local: Inconsistent state"},
    {-148, "_GAPLESS_GUARANTEE", "Local: Gap-less ordering would not be guaranteed if proceeding"},
    {-147, "_MAX_POLL_EXCEEDED", "Local: Maximum application poll interval (max.poll.interval.ms) exceeded"},
    {-146, "_UNKNOWN_BROKER", "Local: Unknown broker"},
    {-145, "_NOT_CONFIGURED", "Local: Functionality not configured"},
    {-144, "_FENCED", "Local: This instance has been fenced by a newer instance"},
    {-143, "_APPLICATION", "Local: Application generated error"},
    {-142, "_ASSIGNMENT_LOST", "Local: Group partition assignment lost"},
    {-141, "_NOOP", "Local: No operation performed"},
    {-140, "_AUTO_OFFSET_RESET", "Local: No offset to automatically reset to"},
    {-139, "_LOG_TRUNCATION", "Local: Partition log truncation detected"},
    {-138, "_INVALID_DIFFERENT_RECORD", "Local: an invalid record in the same batch caused the failure of this message too."},
    {-100, "_END", ""},
    {-1, "UNKNOWN", "Unknown broker error"},
    {0, "NO_ERROR", "Success"},
    {1, "OFFSET_OUT_OF_RANGE", "Broker: Offset out of range"},
    {2, "INVALID_MSG", "Broker: Invalid message"},
    {3, "UNKNOWN_TOPIC_OR_PART", "Broker: Unknown topic or partition"},
    {4, "INVALID_MSG_SIZE", "Broker: Invalid message size"},
    {5, "LEADER_NOT_AVAILABLE", "Broker: Leader not available"},
    {6, "NOT_LEADER_FOR_PARTITION", "Broker: Not leader for partition"},
    {7, "REQUEST_TIMED_OUT", "Broker: Request timed out"},
    {8, "BROKER_NOT_AVAILABLE", "Broker: Broker not available"},
    {9, "REPLICA_NOT_AVAILABLE", "Broker: Replica not available"},
    {10, "MSG_SIZE_TOO_LARGE", "Broker: Message size too large"},
    {11, "STALE_CTRL_EPOCH", "Broker: StaleControllerEpochCode"},
    {12, "OFFSET_METADATA_TOO_LARGE", "Broker: Offset metadata string too large"},
    {13, "NETWORK_EXCEPTION", "Broker: Broker disconnected before response received"},
    {14, "COORDINATOR_LOAD_IN_PROGRESS", "Broker: Coordinator load in progress"},
    {15, "COORDINATOR_NOT_AVAILABLE", "Broker: Coordinator not available"},
    {16, "NOT_COORDINATOR", "Broker: Not coordinator"},
    {17, "TOPIC_EXCEPTION", "Broker: Invalid topic"},
    {18, "RECORD_LIST_TOO_LARGE", "Broker: Message batch larger than configured server segment size"},
    {19, "NOT_ENOUGH_REPLICAS", "Broker: Not enough in-sync replicas"},
    {20, "NOT_ENOUGH_REPLICAS_AFTER_APPEND", "Broker: Message(s) written to insufficient number of in-sync replicas"},
    {21, "INVALID_REQUIRED_ACKS", "Broker: Invalid required acks value"},
    {22, "ILLEGAL_GENERATION", "Broker: Specified group generation id is not valid"},
    {23, "INCONSISTENT_GROUP_PROTOCOL", "Broker: Inconsistent group protocol"},
    {24, "INVALID_GROUP_ID", "Broker: Invalid group.id"},
    {25, "UNKNOWN_MEMBER_ID", "Broker: Unknown member"},
    {26, "INVALID_SESSION_TIMEOUT", "Broker: Invalid session timeout"},
    {27, "REBALANCE_IN_PROGRESS", "Broker: Group rebalance in progress"},
    {28, "INVALID_COMMIT_OFFSET_SIZE", "Broker: Commit offset data size is not valid"},
    {29, "TOPIC_AUTHORIZATION_FAILED", "Broker: Topic authorization failed"},
    {30, "GROUP_AUTHORIZATION_FAILED", "Broker: Group authorization failed"},
    {31, "CLUSTER_AUTHORIZATION_FAILED", "Broker: Cluster authorization failed"},
    {32, "INVALID_TIMESTAMP", "Broker: Invalid timestamp"},
    {33, "UNSUPPORTED_SASL_MECHANISM", "Broker: Unsupported SASL mechanism"},
    {34, "ILLEGAL_SASL_STATE", "Broker: Request not valid in current SASL state"},
    {35, "UNSUPPORTED_VERSION", "Broker: API version not supported"},
    {36, "TOPIC_ALREADY_EXISTS", "Broker: Topic already exists"},
    {37, "INVALID_PARTITIONS", "Broker: Invalid number of partitions"},
    {38, "INVALID_REPLICATION_FACTOR", "Broker: Invalid replication factor"},
    {39, "INVALID_REPLICA_ASSIGNMENT", "Broker: Invalid replica assignment"},
    {40, "INVALID_CONFIG", "Broker: Configuration is invalid"},
    {41, "NOT_CONTROLLER", "Broker: Not controller for cluster"},
    {42, "INVALID_REQUEST", "Broker: Invalid request"},
    {43, "UNSUPPORTED_FOR_MESSAGE_FORMAT", "Broker: Message format on broker does not support request"},
    {44, "POLICY_VIOLATION", "Broker: Policy violation"},
    {45, "OUT_OF_ORDER_SEQUENCE_NUMBER", "Broker: Broker received an out of order sequence number"},
    {46, "DUPLICATE_SEQUENCE_NUMBER", "Broker: Broker received a duplicate sequence number"},
    {47, "INVALID_PRODUCER_EPOCH", "Broker: Producer attempted an operation with an old epoch"},
    {48, "INVALID_TXN_STATE", "Broker: Producer attempted a transactional operation in an invalid state"},
    {49, "INVALID_PRODUCER_ID_MAPPING", "Broker: Producer attempted to use a producer id which is not currently assigned to its transactional id"},
    {50, "INVALID_TRANSACTION_TIMEOUT", "Broker: Transaction timeout is larger than the maximum value allowed by the broker's max.transaction.timeout.ms"},
    {51, "CONCURRENT_TRANSACTIONS", "Broker: Producer attempted to update a transaction while another concurrent operation on the same transaction was ongoing"},
    {52, "TRANSACTION_COORDINATOR_FENCED", "Broker: Indicates that the transaction coordinator sending a WriteTxnMarker is no longer the current coordinator for a given producer"},
    {53, "TRANSACTIONAL_ID_AUTHORIZATION_FAILED", "Broker: Transactional Id authorization failed"},
    {54, "SECURITY_DISABLED", "Broker: Security features are disabled"},
    {55, "OPERATION_NOT_ATTEMPTED", "Broker: Operation not attempted"},
    {56, "KAFKA_STORAGE_ERROR", "Broker: Disk error when trying to access log file on disk"},
    {57, "LOG_DIR_NOT_FOUND", "Broker: The user-specified log directory is not found in the broker config"},
    {58, "SASL_AUTHENTICATION_FAILED", "Broker: SASL Authentication failed"},
    {59, "UNKNOWN_PRODUCER_ID", "Broker: Unknown Producer Id"},
    {60, "REASSIGNMENT_IN_PROGRESS", "Broker: Partition reassignment is in progress"},
    {61, "DELEGATION_TOKEN_AUTH_DISABLED", "Broker: Delegation Token feature is not enabled"},
    {62, "DELEGATION_TOKEN_NOT_FOUND", "Broker: Delegation Token is not found on server"},
    {63, "DELEGATION_TOKEN_OWNER_MISMATCH", "Broker: Specified Principal is not valid Owner/Renewer"},
    {64, "DELEGATION_TOKEN_REQUEST_NOT_ALLOWED", "Broker: Delegation Token requests are not allowed on this connection"},
    {65, "DELEGATION_TOKEN_AUTHORIZATION_FAILED", "Broker: Delegation Token authorization failed"},
    {66, "DELEGATION_TOKEN_EXPIRED", "Broker: Delegation Token is expired"},
    {67, "INVALID_PRINCIPAL_TYPE", "Broker: Supplied principalType is not supported"},
    {68, "NON_EMPTY_GROUP", "Broker: The group is not empty"},
    {69, "GROUP_ID_NOT_FOUND", "Broker: The group id does not exist"},
    {70, "FETCH_SESSION_ID_NOT_FOUND", "Broker: The fetch session ID was not found"},
    {71, "INVALID_FETCH_SESSION_EPOCH", "Broker: The fetch session epoch is invalid"},
    {72, "LISTENER_NOT_FOUND", "Broker: No matching listener"},
    {73, "TOPIC_DELETION_DISABLED", "Broker: Topic deletion is disabled"},
    {74, "FENCED_LEADER_EPOCH", "Broker: Leader epoch is older than broker epoch"},
    {75, "UNKNOWN_LEADER_EPOCH", "Broker: Leader epoch is newer than broker epoch"},
    {76, "UNSUPPORTED_COMPRESSION_TYPE", "Broker: Unsupported compression type"},
    {77, "STALE_BROKER_EPOCH", "Broker: Broker epoch has changed"},
    {78, "OFFSET_NOT_AVAILABLE", "Broker: Leader high watermark is not caught up"},
    {79, "MEMBER_ID_REQUIRED", "Broker: Group member needs a valid member ID"},
    {80, "PREFERRED_LEADER_NOT_AVAILABLE", "Broker: Preferred leader was not available"},
    {81, "GROUP_MAX_SIZE_REACHED", "Broker: Consumer group has reached maximum size"},
    {82, "FENCED_INSTANCE_ID", "Broker: Static consumer fenced by other consumer with same group.instance.id"},
    {83, "ELIGIBLE_LEADERS_NOT_AVAILABLE", "Broker: Eligible partition leaders are not available"},
    {84, "ELECTION_NOT_NEEDED", "Broker: Leader election not needed for topic partition"},
    {85, "NO_REASSIGNMENT_IN_PROGRESS", "Broker: No partition reassignment is in progress"},
    {86, "GROUP_SUBSCRIBED_TO_TOPIC", "Broker: Deleting offsets of a topic while the consumer group is subscribed to it"},
    {87, "INVALID_RECORD", "Broker: Broker failed to validate record"},
    {88, "UNSTABLE_OFFSET_COMMIT", "Broker: There are unstable offsets that need to be cleared"},
    {89, "THROTTLING_QUOTA_EXCEEDED", "Broker: Throttling quota has been exceeded"},
    {90, "PRODUCER_FENCED", "Broker: There is a newer producer with the same transactionalId which fences the current one"},
    {91, "RESOURCE_NOT_FOUND", "Broker: Request illegally referred to resource that does not exist"},
    {92, "DUPLICATE_RESOURCE", "Broker: Request illegally referred to the same resource twice"},
    {93, "UNACCEPTABLE_CREDENTIAL", "Broker: Requested credential would not meet criteria for acceptability"},
    {94, "INCONSISTENT_VOTER_SET", "Broker: Indicates that the either the sender or recipient of a voter-only request is not one of the expected voters"},
    {95, "INVALID_UPDATE_VERSION", "Broker: Invalid update version"},
    {96, "FEATURE_UPDATE_FAILED", "Broker: Unable to update finalized features due to server error"},
    {97, "PRINCIPAL_DESERIALIZATION_FAILURE", "Broker: Request principal deserialization failed during forwarding"},
    {100, "UNKNOWN_TOPIC_ID", "Broker: Unknown topic id"},
    {110, "FENCED_MEMBER_EPOCH", "Broker: The member epoch is fenced by the group coordinator"},
    {111, "UNRELEASED_INSTANCE_ID", "Broker: The instance ID is still used by another member in the consumer group"},
    {112, "UNSUPPORTED_ASSIGNOR", "Broker: The assignor or its version range is not supported by the consumer group"},
    {113, "STALE_MEMBER_EPOCH", "Broker: The member epoch is stale"},
    {117, "UNKNOWN_SUBSCRIPTION_ID", "Broker: Client sent a push telemetry request with an invalid or outdated subscription ID"},
    {118, "TELEMETRY_TOO_LARGE", "Broker: Client sent a push telemetry request larger than the maximum size the broker will accept"},
};

// Goes through the library's table first, to prove that each entry is either a proper hole or at
// its own index, and then through kRows, to prove that each expected row is there with its exact
// texts. The count of named entries ties the two passes together.
TEST(ErrorTable, HasEveryRowAtItsIndex) {
  // Both are filled in by the call. The table is only borrowed: nothing here frees it.
  const ravlin_err_desc* descs = nullptr;
  size_t cnt = 0;
  ravlin_get_err_descs(&descs, &cnt);
  // From -200 to 118 inclusive is 118 + 200 + 1 = 319 entries. This is an ASSERT because the
  // second loop indexes up to 318 without a check of its own.
  ASSERT_EQ(cnt, 319u);
  // Counts the entries that are not holes, for the comparison with kRows after the loop.
  size_t named = 0;
  for (size_t i = 0; i < cnt; i++) {
    // The name decides what is a hole. The code cannot, since a hole holds 0 and so does the real
    // NO_ERROR entry at index 200.
    if (descs[i].name == nullptr) {
      EXPECT_EQ(descs[i].code, 0) << "hole at index " << i;
      // A hole must be empty throughout, so that a reader of the table finds no text without a
      // name.
      EXPECT_EQ(descs[i].desc, nullptr);
      continue;
    }
    named++;
    // The entry's own code must agree with its place: index 15 has to hold -185, _TIMED_OUT. An
    // entry left out or inserted without its hole would shift the later ones and fail here.
    EXPECT_EQ(static_cast<int>(descs[i].code), static_cast<int>(i) - 200);
  }
  // Catches a library entry that kRows lacks, which the loop below would not notice as it only
  // visits known rows. The rows number 170, so 149 of the 319 entries are holes.
  EXPECT_EQ(named, std::size(kRows));
  for (const Row& r : kRows) {
    // The same offset the other way: code 3 is at index 203. The lowest row gives 0 and the
    // highest 318, both inside the size asserted above.
    const ravlin_err_desc& d = descs[r.code + 200];
    // A null name means the expected code is a hole. The code is printed because the loop gives no
    // other hint of which row failed.
    ASSERT_NE(d.name, nullptr) << r.code;
    EXPECT_STREQ(d.name, r.name) << r.code;
    // _BEGIN and _END mark the ends of the local range. They have a name but no text, and the
    // table must say so with a null pointer, not with an empty string.
    if (r.desc[0] == '\0') {
      EXPECT_EQ(d.desc, nullptr) << r.code;
    } else {
      // Separates a missing text from a wrong one, which the comparison after it reports.
      ASSERT_NE(d.desc, nullptr) << r.code;
      EXPECT_STREQ(d.desc, r.desc) << r.code;
    }
  }
}

// First every row that has a text, through the public lookups instead of the table itself; then
// chosen codes at the edges, where a lookup has to make up its answer.
TEST(ErrorTable, LookupsGiveTextsAndFallbacks) {
  for (const Row& r : kRows) {
    // The lookups take the enum, while the rows hold plain numbers.
    auto err = static_cast<ravlin_resp_err_t>(r.code);
    // The rows without a text do not give back their table name either, so they are left to the
    // fallback cases below.
    if (r.desc[0] == '\0') continue;
    EXPECT_STREQ(ravlin_err2str(err), r.desc);
    EXPECT_STREQ(ravlin_err2name(err), r.name);
  }
  // Each case is the code followed by what ravlin_err2str and ravlin_err2name must return for it.
  // The codes just outside the table, -201 and 119, would be indexes -1 and 319, so they show that
  // the range is checked on both sides before the table is read.
  struct {
    int code;
    const char* str;
    const char* name;
  } cases[] = {
      {-200, "Err--200?", "ERR_-200?"},  // _BEGIN has no text
      {-100, "Err--100?", "ERR_-100?"},  // _END has no text
      {-201, "Err--201?", "ERR_-201?"},  // below the table
      {98, "Err-98?", "ERR_98?"},        // a hole
      {-120, "Err--120?", "ERR_-120?"},  // a local hole
      {119, "Err-119?", "ERR_119?"},     // above the table
      {-1, "Unknown broker error", "UNKNOWN"},
      {0, "Success", "NO_ERROR"},
      {-185, "Local: Timed out", "_TIMED_OUT"},
      {-191, "Broker: No more messages", "_PARTITION_EOF"},
  };
  // The last four cases are ordinary codes, two of them at -1 and 0, where the broker's codes
  // begin, to show that the fallback does not swallow real entries.
  for (const auto& c : cases) {
    auto err = static_cast<ravlin_resp_err_t>(c.code);
    // The fallback is "Err-", the code and "?", so a negative code shows two dashes: -201 gives
    // "Err--201?", while 98 gives "Err-98?".
    EXPECT_STREQ(ravlin_err2str(err), c.str) << c.code;
    // The name's fallback is "ERR_", the code and "?". It also applies to _BEGIN and _END,
    // although the table has names for them: the missing text decides for both lookups.
    EXPECT_STREQ(ravlin_err2name(err), c.name) << c.code;
  }
}

// Lists the system errors that have a client error of their own, and two that do not. The mapping
// is narrow: ENOENT means an unknown topic and ESRCH an unknown partition, not a missing file or
// process.
TEST(ErrorTable, ErrnoMapping) {
  struct {
    // Given by macro, since the numbers behind the errno names differ between platforms.
    int errnox;
    ravlin_resp_err_t err;
  } cases[] = {
      {EMSGSIZE, RAVLIN_RESP_ERR_MSG_SIZE_TOO_LARGE}, {ETIMEDOUT, RAVLIN_RESP_ERR__TIMED_OUT},
      {ECANCELED, RAVLIN_RESP_ERR__FATAL},            {ENOBUFS, RAVLIN_RESP_ERR__QUEUE_FULL},
      {EBUSY, RAVLIN_RESP_ERR__CONFLICT},             {EINVAL, RAVLIN_RESP_ERR__INVALID_ARG},
      {ENOENT, RAVLIN_RESP_ERR__UNKNOWN_TOPIC},       {ESRCH, RAVLIN_RESP_ERR__UNKNOWN_PARTITION},
      {0, RAVLIN_RESP_ERR__FAIL},                     {EPERM, RAVLIN_RESP_ERR__FAIL},
  };
  // The cases 0 and EPERM show the default. Even 0, which is no error to the system, becomes _FAIL
  // and not NO_ERROR, so a caller must not use the mapping to ask whether something failed.
  for (const auto& c : cases) EXPECT_EQ(ravlin_errno2err(c.errnox), c.err) << c.errnox;
}

// Sets an error on the test's thread, reads it back there, and then reads from a new thread, which
// must not see it.
TEST(LastError, IsPerThread) {
  // Stores the client error and the system error number together; the two reads below each fetch
  // one of them.
  ravlin_set_last_error(RAVLIN_RESP_ERR__INVALID_ARG, EINVAL);
  EXPECT_EQ(ravlin_last_error(), RAVLIN_RESP_ERR__INVALID_ARG);
  // The number comes back as it was given, not derived from the client error.
  EXPECT_EQ(ravlin_errno(), EINVAL);
  // Starts with a value that the new thread must not return. Were it NO_ERROR, the last check
  // would pass even if the thread had written nothing.
  ravlin_resp_err_t other = RAVLIN_RESP_ERR__FAIL;
  // The join comes before other is read, so the write is complete by then and the captured
  // reference stays valid while the thread runs.
  std::thread([&] { other = ravlin_last_error(); }).join();
  // A thread that has set nothing starts with no error. With one value shared by all threads this
  // would be _INVALID_ARG, set above.
  EXPECT_EQ(other, RAVLIN_RESP_ERR_NO_ERROR);
}

}  // namespace
