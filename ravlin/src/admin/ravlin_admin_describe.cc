// Topic and cluster descriptions, answered from a Metadata request sent to
// the controller: DescribeTopics (one description per requested topic, in
// request order) and DescribeCluster.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "admin/ravlin_admin.h"
#include "core/ravlin_error.h"
#include "core/ravlin_event.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_uuid.h"
#include "kes/kes_alloc.h"
#include "metadata/ravlin_metadata.h"

struct ravlin_TopicCollection_s {
  char **topics;
  size_t topics_cnt;
};

struct ravlin_TopicPartitionInfo_s {
  int partition;
  ravlin_Node_t *leader;
  size_t isr_cnt;
  ravlin_Node_t **isr;
  size_t replica_cnt;
  ravlin_Node_t **replicas;
};

struct ravlin_TopicDescription_s {
  char *topic;
  ravlin_Uuid_t topic_id;
  int partition_cnt;
  bool is_internal;
  ravlin_TopicPartitionInfo_t **partitions;
  ravlin_error_t *error;
  int authorized_operations_cnt; /* -1: not reported */
  ravlin_AclOperation_t *authorized_operations;
};

struct ravlin_ClusterDescription_s {
  char *cluster_id; /* nullptr when the broker sent none */
  ravlin_Node_t *controller;
  int node_cnt;
  ravlin_Node_t **nodes;
  int authorized_operations_cnt;
  ravlin_AclOperation_t *authorized_operations;
};
typedef struct ravlin_ClusterDescription_s ravlin_ClusterDescription_t;

extern "C" const char *ravlin_AclOperation_name(ravlin_AclOperation_t op) {
  static const char *const names[] = {"UNKNOWN", "ANY",    "ALL",      "READ",           "WRITE",
                                      "CREATE",  "DELETE", "ALTER",    "DESCRIBE",       "CLUSTER_ACTION",
                                      "DESCRIBE_CONFIGS",  "ALTER_CONFIGS", "IDEMPOTENT_WRITE"};
  return static_cast<unsigned>(op) < RAVLIN_ACL_OPERATION__CNT ? names[op] : "UNSUPPORTED";
}

namespace {

/* Bits 3 (READ) to 12 (IDEMPOTENT_WRITE) of a bit set, ascending; -1 when
 * not provided. */
ravlin_AclOperation_t *authorized_operations_parse(int32_t bits, int *cntp) {
  if (bits < 0) {
    *cntp = -1;
    return nullptr;
  }
  std::vector<ravlin_AclOperation_t> ops;
  for (int i = RAVLIN_ACL_OPERATION_READ; i < RAVLIN_ACL_OPERATION__CNT; i++)
    if (bits & (1 << i)) ops.push_back(static_cast<ravlin_AclOperation_t>(i));
  *cntp = static_cast<int>(ops.size());
  if (ops.empty()) return nullptr;
  auto *arr = static_cast<ravlin_AclOperation_t *>(kes_malloc(sizeof(ravlin_AclOperation_t) * ops.size()));
  std::copy(ops.begin(), ops.end(), arr);
  return arr;
}

/* A node for the id, with host, port and rack when the response lists the broker. */
ravlin_Node_t *node_from_brokers(int32_t id, const ravlin_metadata_internal_t *mdi) {
  const ravlin_metadata_t *md = &mdi->metadata;
  for (int i = 0; i < md->broker_cnt; i++) {
    if (md->brokers[i].id != id) continue;
    const char *rack = nullptr;
    for (int j = 0; j < md->broker_cnt; j++)
      if (mdi->brokers[j].id == id) rack = mdi->brokers[j].rack_id;
    return ravlin_Node_new(id, md->brokers[i].host, static_cast<uint16_t>(md->brokers[i].port), rack);
  }
  return ravlin_Node_new(id, nullptr, 0, nullptr);
}

void partition_info_destroy(ravlin_TopicPartitionInfo_t *p) {
  if (p->leader) ravlin_Node_destroy(p->leader);
  for (size_t i = 0; i < p->isr_cnt; i++) ravlin_Node_destroy(p->isr[i]);
  for (size_t i = 0; i < p->replica_cnt; i++) ravlin_Node_destroy(p->replicas[i]);
  std::free(p->isr);
  std::free(p->replicas);
  std::free(p);
}

void topic_description_destroy(ravlin_TopicDescription_t *d) {
  std::free(d->topic);
  if (d->error) ravlin_error_destroy(d->error);
  std::free(d->authorized_operations);
  for (int i = 0; i < d->partition_cnt; i++) partition_info_destroy(d->partitions[i]);
  std::free(d->partitions);
  std::free(d);
}

void topic_description_free(void *ptr) { topic_description_destroy(static_cast<ravlin_TopicDescription_t *>(ptr)); }

void cluster_description_free(void *ptr) {
  auto *d = static_cast<ravlin_ClusterDescription_t *>(ptr);
  std::free(d->cluster_id);
  if (d->controller) ravlin_Node_destroy(d->controller);
  std::free(d->authorized_operations);
  for (int i = 0; i < d->node_cnt; i++) ravlin_Node_destroy(d->nodes[i]);
  std::free(d->nodes);
  std::free(d);
}

ravlin_resp_err_t describe_topics_request(ravlin_broker_t *rkb, const kes_list_t *topics,
                                          ravlin_AdminOptions_t *options, char *errstr, size_t errstr_size,
                                          ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  bool include = ravlin_confval_get_int(&options->include_authorized_operations) != 0 &&
                 options->include_authorized_operations.is_enabled;
  ravlin_resp_err_t err = ravlin_MetadataRequest_resp_cb(rkb, topics, nullptr, "describe topics", false, false,
                                                         include, false, false, resp_cb, replyq, true, opaque);
  if (err) ravlin_errstr_set(errstr, errstr_size, "%s", ravlin_err2str(err));
  return err;
}

ravlin_resp_err_t describe_cluster_request(ravlin_broker_t *rkb, const kes_list_t *, ravlin_AdminOptions_t *options,
                                           char *errstr, size_t errstr_size, ravlin_replyq_t replyq,
                                           ravlin_resp_cb_t *resp_cb, void *opaque) {
  bool include = ravlin_confval_get_int(&options->include_authorized_operations) != 0 &&
                 options->include_authorized_operations.is_enabled;
  /* No topic list: brokers only. */
  ravlin_resp_err_t err = ravlin_MetadataRequest_resp_cb(rkb, nullptr, nullptr, "describe cluster", false, include,
                                                         false, false, false, resp_cb, replyq, true, opaque);
  if (err) ravlin_errstr_set(errstr, errstr_size, "%s", ravlin_err2str(err));
  return err;
}

ravlin_resp_err_t describe_topics_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp, ravlin_buf_t *reply,
                                        char *errstr, size_t errstr_size) {
  ravlin_admin_t *a = ravlin_admin(rko_req);
  ravlin_metadata_internal_t *mdi = nullptr;
  ravlin_resp_err_t err = ravlin_parse_Metadata_admin(reply->rkb, reply, &a->args, &mdi);
  if (err) {
    ravlin_errstr_set(errstr, errstr_size, "DescribeTopics response protocol parse failure: %s", ravlin_err2str(err));
    return err;
  }
  const ravlin_metadata_t *md = &mdi->metadata;
  const int requested = kes_list_cnt(&a->args);
  ravlin_op_t *res = ravlin_admin_result_new(rko_req);
  kes_list_t *results = &ravlin_admin(res)->result.results;
  kes_list_init(results, std::max(md->topic_cnt, requested), topic_description_free);
  for (int i = 0; i < md->topic_cnt; i++) {
    const ravlin_metadata_topic_t *mdt = &md->topics[i];
    const ravlin_metadata_topic_internal_t *mdit = &mdi->topics[i];
    auto *d = static_cast<ravlin_TopicDescription_t *>(kes_calloc(1, sizeof(ravlin_TopicDescription_t)));
    d->topic = kes_strdup(mdt->topic ? mdt->topic : "");
    d->topic_id = mdit->topic_id;
    if (mdt->err) {
      d->error = ravlin_error_new(mdt->err, "%s", ravlin_err2str(mdt->err));
    } else {
      d->is_internal = mdit->is_internal;
      d->authorized_operations = authorized_operations_parse(mdit->topic_authorized_operations,
                                                             &d->authorized_operations_cnt);
      d->partition_cnt = mdt->partition_cnt;
      if (mdt->partition_cnt > 0)
        d->partitions = static_cast<ravlin_TopicPartitionInfo_t **>(
            kes_calloc(static_cast<size_t>(mdt->partition_cnt), sizeof(ravlin_TopicPartitionInfo_t *)));
      for (int p = 0; p < mdt->partition_cnt; p++) {
        const ravlin_metadata_partition_t *mdp = &mdt->partitions[p];
        auto *pi = static_cast<ravlin_TopicPartitionInfo_t *>(kes_calloc(1, sizeof(ravlin_TopicPartitionInfo_t)));
        pi->partition = mdp->id;
        if (mdp->leader >= 0) pi->leader = node_from_brokers(mdp->leader, mdi);
        pi->isr_cnt = static_cast<size_t>(std::max(mdp->isr_cnt, 0));
        pi->isr = static_cast<ravlin_Node_t **>(kes_calloc(pi->isr_cnt + 1, sizeof(ravlin_Node_t *)));
        for (size_t k = 0; k < pi->isr_cnt; k++) pi->isr[k] = node_from_brokers(mdp->isrs[k], mdi);
        pi->replica_cnt = static_cast<size_t>(std::max(mdp->replica_cnt, 0));
        pi->replicas = static_cast<ravlin_Node_t **>(kes_calloc(pi->replica_cnt + 1, sizeof(ravlin_Node_t *)));
        for (size_t k = 0; k < pi->replica_cnt; k++) pi->replicas[k] = node_from_brokers(mdp->replicas[k], mdi);
        d->partitions[p] = pi;
      }
    }
    int idx = kes_list_index(&ravlin_admin(res)->args, d->topic, kes_list_cmp_str);
    const char *fail = nullptr;
    if (idx < 0)
      fail = "Broker returned topic %s that was not included in the original request";
    else if (kes_list_elem(results, idx))
      fail = "Broker returned topic %s multiple times";
    if (fail) {
      ravlin_admin_parse_fail(reply, fail, d->topic);
      reply->err = RAVLIN_RESP_ERR__BAD_MSG;
      topic_description_destroy(d);
      std::free(mdi);
      kes_list_destroy(&a->args);
      kes_list_move(&a->args, &ravlin_admin(res)->args);
      ravlin_op_destroy(res);
      ravlin_errstr_set(errstr, errstr_size, "DescribeTopics response protocol parse failure: %s",
                        ravlin_err2str(RAVLIN_RESP_ERR__BAD_MSG));
      return RAVLIN_RESP_ERR__BAD_MSG;
    }
    kes_list_set(results, idx, d);
  }
  /* One description per requested topic: one the broker left out says so. */
  for (int i = 0; i < requested; i++) {
    if (kes_list_elem(results, i)) continue;
    auto *name = static_cast<const char *>(kes_list_elem(&ravlin_admin(res)->args, i));
    auto *d = static_cast<ravlin_TopicDescription_t *>(kes_calloc(1, sizeof(ravlin_TopicDescription_t)));
    d->topic = kes_strdup(name);
    d->error = ravlin_error_new(RAVLIN_RESP_ERR__BAD_MSG, "Broker did not return a description of topic %s", name);
    kes_list_set(results, i, d);
  }
  std::free(mdi);
  *rko_resultp = res;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t describe_cluster_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp, ravlin_buf_t *reply,
                                         char *errstr, size_t errstr_size) {
  ravlin_metadata_internal_t *mdi = nullptr;
  ravlin_resp_err_t err = ravlin_parse_Metadata_admin(reply->rkb, reply, nullptr, &mdi);
  if (err) {
    ravlin_errstr_set(errstr, errstr_size, "DescribeCluster response protocol parse failure: %s", ravlin_err2str(err));
    return err;
  }
  const ravlin_metadata_t *md = &mdi->metadata;
  ravlin_op_t *res = ravlin_admin_result_new(rko_req);
  kes_list_init(&ravlin_admin(res)->result.results, 1, cluster_description_free);
  auto *d = static_cast<ravlin_ClusterDescription_t *>(kes_calloc(1, sizeof(ravlin_ClusterDescription_t)));
  d->cluster_id = mdi->cluster_id ? kes_strdup(mdi->cluster_id) : nullptr;
  if (mdi->controller_id >= 0) d->controller = node_from_brokers(mdi->controller_id, mdi);
  d->authorized_operations = authorized_operations_parse(mdi->cluster_authorized_operations,
                                                         &d->authorized_operations_cnt);
  d->node_cnt = md->broker_cnt;
  d->nodes = static_cast<ravlin_Node_t **>(kes_calloc(static_cast<size_t>(md->broker_cnt) + 1, sizeof(ravlin_Node_t *)));
  for (int i = 0; i < md->broker_cnt; i++) d->nodes[i] = node_from_brokers(md->brokers[i].id, mdi);
  kes_list_add(&ravlin_admin(res)->result.results, d);
  std::free(mdi);
  *rko_resultp = res;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

const ravlin_admin_worker_cbs kDescribeTopicsCbs{describe_topics_request, describe_topics_parse};
const ravlin_admin_worker_cbs kDescribeClusterCbs{describe_cluster_request, describe_cluster_parse};

const ravlin_ClusterDescription_t *cluster_of(const ravlin_DescribeCluster_result_t *result) {
  size_t cnt;
  const void **r = ravlin_admin_result_ret(result, RAVLIN_EVENT_DESCRIBECLUSTER_RESULT, &cnt);
  RAVLIN_ASSERT(nullptr, cnt == 1);
  return static_cast<const ravlin_ClusterDescription_t *>(r[0]);
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Public calls and accessors */

extern "C" ravlin_TopicCollection_t *ravlin_TopicCollection_of_topic_names(const char **topics, size_t cnt) {
  auto *c = static_cast<ravlin_TopicCollection_t *>(kes_calloc(1, sizeof(ravlin_TopicCollection_t)));
  c->topics_cnt = cnt;
  c->topics = static_cast<char **>(kes_calloc(cnt + 1, sizeof(char *)));
  for (size_t i = 0; i < cnt; i++) c->topics[i] = kes_strdup(topics[i] ? topics[i] : "");
  return c;
}

extern "C" void ravlin_TopicCollection_destroy(ravlin_TopicCollection_t *c) {
  if (!c) return;
  for (size_t i = 0; i < c->topics_cnt; i++) std::free(c->topics[i]);
  std::free(c->topics);
  std::free(c);
}

extern "C" void ravlin_DescribeTopics(ravlin_t *rk, const ravlin_TopicCollection_t *topics,
                                      const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu) {
  RAVLIN_ASSERT(rk, rkqu && topics);
  ravlin_op_t *rko = ravlin_admin_request_op_new(rk, RAVLIN_OP_DESCRIBETOPICS, RAVLIN_EVENT_DESCRIBETOPICS_RESULT,
                                                 &kDescribeTopicsCbs, options, ravlin_queue_q(rkqu));
  ravlin_admin_t *a = ravlin_admin(rko);
  kes_list_init(&a->args, static_cast<int>(topics->topics_cnt), std::free);
  for (size_t i = 0; i < topics->topics_cnt; i++) kes_list_add(&a->args, kes_strdup(topics->topics[i]));
  if (topics->topics_cnt == 0) {
    ravlin_op_t *res = ravlin_admin_result_new(rko);
    ravlin_admin_result_enq(rko, res);
    ravlin_admin_common_worker_destroy(rk, rko, true);
    return;
  }
  std::vector<std::string> sorted(topics->topics, topics->topics + topics->topics_cnt);
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "Duplicate topics not allowed");
    return;
  }
  for (size_t i = 0; i < topics->topics_cnt; i++)
    if (!*topics->topics[i]) {
      ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "Empty topic name at index %d isn't allowed",
                            static_cast<int>(i));
      return;
    }
  ravlin_admin_enq(rk, rko);
}

extern "C" const ravlin_TopicDescription_t **ravlin_DescribeTopics_result_topics(
    const ravlin_DescribeTopics_result_t *result, size_t *cntp) {
  return reinterpret_cast<const ravlin_TopicDescription_t **>(
      ravlin_admin_result_ret(result, RAVLIN_EVENT_DESCRIBETOPICS_RESULT, cntp));
}

extern "C" const char *ravlin_TopicDescription_name(const ravlin_TopicDescription_t *d) { return d->topic; }
extern "C" const ravlin_Uuid_t *ravlin_TopicDescription_topic_id(const ravlin_TopicDescription_t *d) {
  return &d->topic_id;
}
extern "C" int ravlin_TopicDescription_is_internal(const ravlin_TopicDescription_t *d) { return d->is_internal; }
extern "C" const ravlin_error_t *ravlin_TopicDescription_error(const ravlin_TopicDescription_t *d) { return d->error; }
extern "C" const ravlin_TopicPartitionInfo_t **ravlin_TopicDescription_partitions(const ravlin_TopicDescription_t *d,
                                                                                size_t *cntp) {
  *cntp = static_cast<size_t>(d->partition_cnt);
  return const_cast<const ravlin_TopicPartitionInfo_t **>(d->partitions);
}
extern "C" const ravlin_AclOperation_t *ravlin_TopicDescription_authorized_operations(
    const ravlin_TopicDescription_t *d, size_t *cntp) {
  *cntp = d->authorized_operations_cnt > 0 ? static_cast<size_t>(d->authorized_operations_cnt) : 0;
  return *cntp ? d->authorized_operations : nullptr;
}
extern "C" int ravlin_TopicPartitionInfo_partition(const ravlin_TopicPartitionInfo_t *p) { return p->partition; }
extern "C" const ravlin_Node_t *ravlin_TopicPartitionInfo_leader(const ravlin_TopicPartitionInfo_t *p) {
  return p->leader;
}
extern "C" const ravlin_Node_t **ravlin_TopicPartitionInfo_isr(const ravlin_TopicPartitionInfo_t *p, size_t *cntp) {
  *cntp = p->isr_cnt;
  return const_cast<const ravlin_Node_t **>(p->isr);
}
extern "C" const ravlin_Node_t **ravlin_TopicPartitionInfo_replicas(const ravlin_TopicPartitionInfo_t *p,
                                                                   size_t *cntp) {
  *cntp = p->replica_cnt;
  return const_cast<const ravlin_Node_t **>(p->replicas);
}

extern "C" void ravlin_DescribeCluster(ravlin_t *rk, const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu) {
  RAVLIN_ASSERT(rk, rkqu);
  ravlin_op_t *rko = ravlin_admin_request_op_new(rk, RAVLIN_OP_DESCRIBECLUSTER, RAVLIN_EVENT_DESCRIBECLUSTER_RESULT,
                                                 &kDescribeClusterCbs, options, ravlin_queue_q(rkqu));
  ravlin_admin_enq(rk, rko);
}

extern "C" const ravlin_Node_t **ravlin_DescribeCluster_result_nodes(const ravlin_DescribeCluster_result_t *result,
                                                                    size_t *cntp) {
  const ravlin_ClusterDescription_t *d = cluster_of(result);
  *cntp = static_cast<size_t>(d->node_cnt);
  return const_cast<const ravlin_Node_t **>(d->nodes);
}
extern "C" const ravlin_AclOperation_t *ravlin_DescribeCluster_result_authorized_operations(
    const ravlin_DescribeCluster_result_t *result, size_t *cntp) {
  const ravlin_ClusterDescription_t *d = cluster_of(result);
  *cntp = d->authorized_operations_cnt > 0 ? static_cast<size_t>(d->authorized_operations_cnt) : 0;
  return *cntp ? d->authorized_operations : nullptr;
}
extern "C" const char *ravlin_DescribeCluster_result_cluster_id(const ravlin_DescribeCluster_result_t *result) {
  return cluster_of(result)->cluster_id;
}
extern "C" const ravlin_Node_t *ravlin_DescribeCluster_result_controller(const ravlin_DescribeCluster_result_t *result) {
  return cluster_of(result)->controller;
}
