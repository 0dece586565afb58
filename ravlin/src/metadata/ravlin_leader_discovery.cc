// Leader discovery: the CurrentLeader and NodeEndpoints tags of Produce and
// Fetch responses, and the small metadata record built from them for the
// main thread.
#include <cstring>

#include "broker/ravlin_buf.h"
#include "kes/kes_alloc.h"
#include "metadata/ravlin_metadata.h"

int ravlin_buf_read_CurrentLeader(ravlin_buf_t *rkbuf, ravlinp_CurrentLeader_t *CurrentLeader) {
  ravlin_buf_read_i32(rkbuf, &CurrentLeader->LeaderId);
  ravlin_buf_read_i32(rkbuf, &CurrentLeader->LeaderEpoch);
  ravlin_buf_skip_tags(rkbuf);
  return rkbuf->err ? -1 : 1;
}

int ravlin_buf_read_NodeEndpoints(ravlin_buf_t *rkbuf, ravlinp_NodeEndpoints_t *NodeEndpoints) {
  RAVLIN_ASSERT(nullptr, !NodeEndpoints->NodeEndpoints);
  int32_t cnt;
  if (!ravlin_buf_read_arraycnt(rkbuf, &cnt, 10000)) return -1;
  if (cnt < 0) cnt = 0; /* a null array reads as an empty one */
  NodeEndpoints->NodeEndpointCnt = cnt;
  NodeEndpoints->NodeEndpoints =
      static_cast<ravlinp_NodeEndpoint_t *>(kes_calloc(static_cast<size_t>(cnt ? cnt : 1), sizeof(ravlinp_NodeEndpoint_t)));
  for (int32_t i = 0; i < cnt; i++) {
    ravlinp_NodeEndpoint_t *e = &NodeEndpoints->NodeEndpoints[i];
    ravlin_buf_read_i32(rkbuf, &e->NodeId);
    ravlin_buf_read_str(rkbuf, &e->Host);
    ravlin_buf_read_i32(rkbuf, &e->Port);
    ravlin_buf_read_str(rkbuf, &e->Rack);
    ravlin_buf_skip_tags(rkbuf);
    if (rkbuf->err) return -1;
  }
  return 1;
}

void ravlinp_leader_discovery_tmpabuf_add_alloc_brokers(kes_tmpabuf_t *tbuf, const ravlinp_NodeEndpoints_t *endpoints) {
  size_t n = static_cast<size_t>(endpoints->NodeEndpointCnt);
  kes_tmpabuf_add_alloc(tbuf, n * sizeof(ravlin_metadata_broker_t));
  kes_tmpabuf_add_alloc(tbuf, n * sizeof(ravlin_metadata_broker_t));
  kes_tmpabuf_add_alloc(tbuf, n * sizeof(ravlin_metadata_broker_internal_t));
  for (size_t i = 0; i < n; i++) {
    const ravlin_proto_str_t &h = endpoints->NodeEndpoints[i].Host;
    kes_tmpabuf_add_alloc(tbuf, h.len >= 0 ? static_cast<size_t>(h.len) + 1 : 8);
  }
}

void ravlinp_leader_discovery_tmpabuf_add_alloc_topics(kes_tmpabuf_t *tbuf, int topic_cnt) {
  kes_tmpabuf_add_alloc(tbuf, static_cast<size_t>(topic_cnt) * sizeof(ravlin_metadata_topic_t));
  kes_tmpabuf_add_alloc(tbuf, static_cast<size_t>(topic_cnt) * sizeof(ravlin_metadata_topic_internal_t));
}

void ravlinp_leader_discovery_tmpabuf_add_alloc_topic(kes_tmpabuf_t *tbuf, const char *topic_name, int32_t partition_cnt) {
  if (topic_name) kes_tmpabuf_add_alloc(tbuf, std::strlen(topic_name) + 1);
  kes_tmpabuf_add_alloc(tbuf, static_cast<size_t>(partition_cnt) * sizeof(ravlin_metadata_partition_t));
  kes_tmpabuf_add_alloc(tbuf, static_cast<size_t>(partition_cnt) * sizeof(ravlin_metadata_partition_internal_t));
}

void ravlinp_leader_discovery_metadata_init(ravlin_metadata_internal_t *mdi, int32_t broker_id) {
  std::memset(mdi, 0, sizeof(*mdi));
  mdi->metadata.orig_broker_id = broker_id;
  mdi->controller_id = -1;
  mdi->cluster_authorized_operations = -1;
}

void ravlinp_leader_discovery_set_brokers(kes_tmpabuf_t *tbuf, ravlin_metadata_internal_t *mdi,
                                          const ravlinp_NodeEndpoints_t *endpoints) {
  ravlin_metadata_t *md = &mdi->metadata;
  size_t n = static_cast<size_t>(endpoints->NodeEndpointCnt);
  md->broker_cnt = endpoints->NodeEndpointCnt;
  md->brokers = static_cast<ravlin_metadata_broker_t *>(kes_tmpabuf_alloc(tbuf, n * sizeof(*md->brokers)));
  mdi->brokers_sorted = static_cast<ravlin_metadata_broker_t *>(kes_tmpabuf_alloc(tbuf, n * sizeof(*mdi->brokers_sorted)));
  mdi->brokers = static_cast<ravlin_metadata_broker_internal_t *>(kes_tmpabuf_alloc(tbuf, n * sizeof(*mdi->brokers)));
  for (size_t i = 0; i < n; i++) {
    const ravlinp_NodeEndpoint_t *e = &endpoints->NodeEndpoints[i];
    md->brokers[i].id = e->NodeId;
    md->brokers[i].port = e->Port;
    if (e->Host.len >= 0) {
      auto *host = static_cast<char *>(kes_tmpabuf_alloc(tbuf, static_cast<size_t>(e->Host.len) + 1));
      if (e->Host.len) std::memcpy(host, e->Host.str, static_cast<size_t>(e->Host.len));
      host[e->Host.len] = '\0';
      md->brokers[i].host = host;
    } else {
      md->brokers[i].host = nullptr;
    }
    mdi->brokers[i].id = e->NodeId;
    mdi->brokers[i].rack_id = nullptr;
  }
  if (n) {
    qsort(mdi->brokers, n, sizeof(*mdi->brokers), ravlin_metadata_broker_internal_cmp);
    std::memcpy(mdi->brokers_sorted, md->brokers, n * sizeof(*md->brokers));
    qsort(mdi->brokers_sorted, n, sizeof(*mdi->brokers_sorted), ravlin_metadata_broker_cmp);
  }
}

void ravlinp_leader_discovery_set_topic_cnt(kes_tmpabuf_t *tbuf, ravlin_metadata_internal_t *mdi, int topic_cnt) {
  mdi->metadata.topic_cnt = topic_cnt;
  mdi->metadata.topics = static_cast<ravlin_metadata_topic_t *>(
      kes_tmpabuf_alloc(tbuf, static_cast<size_t>(topic_cnt) * sizeof(ravlin_metadata_topic_t)));
  mdi->topics = static_cast<ravlin_metadata_topic_internal_t *>(
      kes_tmpabuf_alloc(tbuf, static_cast<size_t>(topic_cnt) * sizeof(ravlin_metadata_topic_internal_t)));
}

void ravlinp_leader_discovery_set_topic(kes_tmpabuf_t *tbuf, ravlin_metadata_internal_t *mdi, int topic_idx,
                                        const char *topic_name, int32_t partition_cnt, const ravlin_Uuid_t *topic_id) {
  ravlin_metadata_topic_t *mdt = &mdi->metadata.topics[topic_idx];
  ravlin_metadata_topic_internal_t *mdti = &mdi->topics[topic_idx];
  std::memset(mdt, 0, sizeof(*mdt));
  if (topic_name) mdt->topic = static_cast<char *>(kes_tmpabuf_write(tbuf, topic_name, std::strlen(topic_name) + 1));
  mdt->partition_cnt = partition_cnt;
  mdt->partitions = static_cast<ravlin_metadata_partition_t *>(
      kes_tmpabuf_alloc(tbuf, static_cast<size_t>(partition_cnt) * sizeof(ravlin_metadata_partition_t)));
  std::memset(mdti, 0, sizeof(*mdti));
  mdti->partitions = static_cast<ravlin_metadata_partition_internal_t *>(
      kes_tmpabuf_alloc(tbuf, static_cast<size_t>(partition_cnt) * sizeof(ravlin_metadata_partition_internal_t)));
  mdti->topic_id = *topic_id;
  mdti->topic_authorized_operations = -1;
  mdti->is_internal = false;
}

void ravlinp_leader_discovery_set_CurrentLeader(kes_tmpabuf_t *, ravlin_metadata_internal_t *mdi, int topic_idx,
                                                int partition_idx, int32_t partition_id,
                                                const ravlinp_CurrentLeader_t *CurrentLeader) {
  ravlin_metadata_partition_t *mdp = &mdi->metadata.topics[topic_idx].partitions[partition_idx];
  ravlin_metadata_partition_internal_t *mdpi = &mdi->topics[topic_idx].partitions[partition_idx];
  *mdp = ravlin_metadata_partition_t{};
  mdp->id = partition_id;
  mdp->leader = CurrentLeader->LeaderId;
  mdp->err = RAVLIN_RESP_ERR_NO_ERROR;
  *mdpi = ravlin_metadata_partition_internal_t{};
  mdpi->id = partition_id;
  mdpi->leader_epoch = CurrentLeader->LeaderEpoch;
}
