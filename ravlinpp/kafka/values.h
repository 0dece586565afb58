#pragma once
// The binding's value types: Message, TopicPartition, Header, Offset,
// TimestampType, the events and the metadata records, with their text forms.

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ravlinpp/kafka/error.h"

namespace ravlin::cpp {

using Bytes = std::string;  // raw bytes

// A position or one of the logical offsets.
struct Offset {
  std::int64_t value = RAVLIN_OFFSET_INVALID;
  constexpr Offset() = default;
  constexpr Offset(std::int64_t v) : value(v) {}  // NOLINT: offsets are numbers
  constexpr operator std::int64_t() const { return value; }
  // "beginning", "end", "stored", "unset", else the number.
  std::string String() const;
};
inline constexpr Offset OffsetBeginning{RAVLIN_OFFSET_BEGINNING}, OffsetEnd{RAVLIN_OFFSET_END},
    OffsetStored{RAVLIN_OFFSET_STORED}, OffsetInvalid{RAVLIN_OFFSET_INVALID};

// NewOffset: an integer or an Offset as it is; a text by its word
// ("beginning", "earliest", "end", "latest", "stored", "unset", "invalid") or
// as a decimal number; any other kind -1001 with an invalid-argument error.
using OffsetInput = std::variant<std::int64_t, int, Offset, std::string, double, float, bool>;
Result<Offset> NewOffset(const OffsetInput& v);

enum class TimestampType : int { NotAvailable = 0, CreateTime = 1, LogAppendTime = 2 };
std::string String(TimestampType t);

struct TopicPartition {
  std::optional<std::string> Topic;
  std::int32_t Partition = 0;
  Offset Offset_{};
  std::optional<std::string> Metadata;
  std::optional<Error> Error_;
  std::optional<std::int32_t> LeaderEpoch;
  // "%s[%d]@%s" or "%s[%d]@%s(%s)"; "<null>" for no topic.
  std::string String() const;
};

struct Header {
  std::string Key;
  std::optional<Bytes> Value;
  // "k=nil", "k=<empty>", else the quoted value (its first 50 bytes and
  // "(%d more bytes)" when longer than 65 bytes).
  std::string String() const;
};

struct Message {
  TopicPartition TopicPartition_;
  std::optional<Bytes> Value;
  std::optional<Bytes> Key;
  std::chrono::system_clock::time_point Timestamp{};
  TimestampType TimestampType_ = TimestampType::NotAvailable;
  std::any Opaque;
  std::vector<Header> Headers;
  std::optional<std::int32_t> LeaderEpoch;
  // "%s[%d]@%s": topic (empty when absent), partition, offset.
  std::string String() const;
};

struct AssignedPartitions {
  std::vector<TopicPartition> Partitions;
  std::string String() const;
};
struct RevokedPartitions {
  std::vector<TopicPartition> Partitions;
  std::string String() const;
};
struct PartitionEOF {
  TopicPartition tp;
  std::string String() const { return "EOF at " + tp.String(); }
};
struct OffsetsCommitted {
  std::optional<Error> Error_;
  std::vector<TopicPartition> Offsets;
  std::string String() const;
};
struct Stats {
  std::string statsJSON;
  std::string String() const { return statsJSON; }
};
struct OAuthBearerTokenRefresh {
  std::string Config;
  std::string String() const { return "OAuthBearerTokenRefresh"; }
};
// A bearer token the application obtained for the OAUTHBEARER mechanism, in
// answer to an OAuthBearerTokenRefresh event.
struct OAuthBearerToken {
  std::string TokenValue;
  std::chrono::system_clock::time_point Expiration{};
  std::string Principal;
  std::map<std::string, std::string> Extensions;
};
struct LogEvent {
  std::string Name, Tag, Message;
  int Level = 0;
  std::chrono::system_clock::time_point Timestamp{};
  // "[%v][%s][%s][%d]%s" with the time in RFC 3339, whole seconds.
  std::string String() const;
};

using MessagePtr = std::shared_ptr<Message>;
using Event = std::variant<MessagePtr, Error, AssignedPartitions, RevokedPartitions, PartitionEOF, OffsetsCommitted,
                           Stats, OAuthBearerTokenRefresh>;
std::string String(const Event& e);
// The event's kind as its type name ("*kafka.Message", "kafka.Error", ...).
std::string TypeName(const Event& e);
std::string String(const std::vector<TopicPartition>& l);  // "[a b c]"

struct BrokerMetadata {
  std::int32_t ID = 0;
  std::string Host;
  int Port = 0;
};
struct PartitionMetadata {
  std::int32_t ID = 0;
  Error Error_;
  std::int32_t Leader = -1;
  std::vector<std::int32_t> Replicas, Isrs;
};
struct TopicMetadata {
  std::string Topic;
  std::vector<PartitionMetadata> Partitions;
  Error Error_;
};
struct Metadata {
  std::vector<BrokerMetadata> Brokers;
  std::map<std::string, TopicMetadata> Topics;
  BrokerMetadata OriginatingBroker;
};

// Which parts of library messages are copied out.
struct MessageFields {
  bool Key = true, Value = true, Headers = true;
  void DisableAll() { Key = Value = Headers = false; }
};
// "all", "" or "none", or a list of "key", "value", "headers" separated by ",".
Result<MessageFields> NewMessageFieldsFrom(const std::string& v);

// Partition lists to and from the library; the caller destroys the list.
ravlin_topic_partition_list_t* NewLibPartsFromTopicPartitions(const std::vector<TopicPartition>& parts);
std::vector<TopicPartition> NewTopicPartitionsFromLibParts(const ravlin_topic_partition_list_t* l);

}  // namespace ravlin::cpp
