/*
 * Asks the library client for cluster metadata, watermark offsets and offsets by timestamp, and
 * returns the answers as the binding's own value types. Each function makes one query through
 * h.client, and a non-zero code ends it with Fail. Nothing here takes a lock or checks for a
 * closed client, so callers such as Producer::GetMetadata do both first.
 */
#include "ravlinpp/kafka/producer.h"

namespace ravlin::cpp {

Result<Metadata> getMetadata(Handle& h, const std::string* topic, bool allTopics, int timeoutMs) {
  ravlin_topic_t* rkt = nullptr;
  if (topic) {
    auto t = h.getTopic(*topic);
    if (!t) return std::unexpected(t.error());
    rkt = *t;
  }
  const ravlin_metadata_t* md = nullptr;
  if (ErrorCode c = ravlin_metadata(h.client, allTopics ? 1 : 0, rkt, &md, timeoutMs); c != 0) return Fail(c);
  Metadata out;
  for (int i = 0; i < md->broker_cnt; ++i)
    out.Brokers.push_back({md->brokers[i].id, md->brokers[i].host ? md->brokers[i].host : "", md->brokers[i].port});
  for (int i = 0; i < md->topic_cnt; ++i) {
    const auto& t = md->topics[i];
    TopicMetadata tm;
    tm.Topic = t.topic ? t.topic : "";
    tm.Error_ = Error(t.err);
    for (int j = 0; j < t.partition_cnt; ++j) {
      const auto& p = t.partitions[j];
      PartitionMetadata pm;
      pm.ID = p.id;
      pm.Error_ = Error(p.err);
      pm.Leader = p.leader;
      pm.Replicas.assign(p.replicas, p.replicas + p.replica_cnt);
      pm.Isrs.assign(p.isrs, p.isrs + p.isr_cnt);
      tm.Partitions.push_back(std::move(pm));
    }
    // The subscript reads tm.Topic before the assignment moves tm away. If a topic were listed
    // twice, the later entry would replace the earlier one.
    out.Topics[tm.Topic] = std::move(tm);
  }
  out.OriginatingBroker = {md->orig_broker_id, md->orig_broker_name ? md->orig_broker_name : "", 0};
  // Strings and arrays were copied into out above, so the result holds no pointer into md once it
  // is gone.
  ravlin_metadata_destroy(md);
  return out;
}

Result<std::pair<std::int64_t, std::int64_t>> queryWatermarkOffsets(Handle& h, const std::string& topic,
                                                                    std::int32_t partition, int timeoutMs) {
  std::int64_t low = 0, high = 0;
  if (ErrorCode c = ravlin_query_watermark_offsets(h.client, topic.c_str(), partition, &low, &high, timeoutMs); c != 0)
    return Fail(c);
  return std::pair{low, high};
}

Result<std::pair<std::int64_t, std::int64_t>> getWatermarkOffsets(Handle& h, const std::string& topic,
                                                                  std::int32_t partition) {
  std::int64_t low = 0, high = 0;
  if (ErrorCode c = ravlin_get_watermark_offsets(h.client, topic.c_str(), partition, &low, &high); c != 0)
    return Fail(c);
  return std::pair{low, high};
}

Result<std::vector<TopicPartition>> offsetsForTimes(Handle& h, const std::vector<TopicPartition>& times,
                                                    int timeoutMs) {
  ravlin_topic_partition_list_t* l = NewLibPartsFromTopicPartitions(times);
  ErrorCode c = ravlin_offsets_for_times(h.client, l, timeoutMs);
  // The answers come back in the list that was passed in, so they are copied out before it is
  // destroyed. The code is checked only after that, so a failure frees the list too.
  std::vector<TopicPartition> out = NewTopicPartitionsFromLibParts(l);
  ravlin_topic_partition_list_destroy(l);
  if (c != 0) return Fail(c);
  return out;
}

}  // namespace ravlin::cpp
