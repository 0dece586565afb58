// Topic administration: the values that describe topics to create, topics
// to delete and partitions to add, the three calls, their response parsers
// (one result per requested topic, in request order) and the accessors.
#include <cstdio>
#include <cstring>
#include <string>

#include "admin/ravlin_admin.h"
#include "core/ravlin_error.h"
#include "core/ravlin_event.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"

namespace {

constexpr int kPartitionsMax = 100000;
constexpr int kReplicationMax = 10000;
constexpr size_t kBrokersMax = 10000;

kes_list_t *broker_list(const int32_t *ids, size_t cnt) {
  kes_list_t *l = kes_list_new(0, nullptr);
  kes_list_init_int32(l, static_cast<int>(cnt));
  for (size_t i = 0; i < cnt; i++) kes_list_set_int32(l, static_cast<int>(i), ids[i]);
  return l;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* NewTopic */

extern "C" ravlin_NewTopic_t *ravlin_NewTopic_new(const char *topic, int num_partitions, int replication_factor,
                                                char *errstr, size_t errstr_size) {
  if (!topic) {
    ravlin_errstr_set(errstr, errstr_size, "Invalid topic name");
    return nullptr;
  }
  if (num_partitions != -1 && (num_partitions < 1 || num_partitions > kPartitionsMax)) {
    ravlin_errstr_set(errstr, errstr_size, "num_partitions out of expected range %d..%d or -1 for broker default",
                      1, kPartitionsMax);
    return nullptr;
  }
  if (replication_factor < -1 || replication_factor > kReplicationMax) {
    ravlin_errstr_set(errstr, errstr_size, "replication_factor out of expected range %d..%d", -1,
                      kReplicationMax);
    return nullptr;
  }
  auto *nt = static_cast<ravlin_NewTopic_t *>(kes_calloc(1, sizeof(ravlin_NewTopic_t)));
  nt->topic = kes_strdup(topic);
  nt->num_partitions = num_partitions;
  nt->replication_factor = replication_factor;
  kes_list_init(&nt->replicas, num_partitions == -1 ? 0 : num_partitions, kes_list_destroy_free);
  kes_list_init(&nt->config, 0, ravlin_ConfigEntry_free);
  return nt;
}

extern "C" void ravlin_NewTopic_destroy(ravlin_NewTopic_t *nt) {
  if (!nt) return;
  kes_list_destroy(&nt->replicas);
  kes_list_destroy(&nt->config);
  std::free(nt->topic);
  std::free(nt);
}

void ravlin_NewTopic_free(void *ptr) { ravlin_NewTopic_destroy(static_cast<ravlin_NewTopic_t *>(ptr)); }

extern "C" void ravlin_NewTopic_destroy_array(ravlin_NewTopic_t **arr, size_t cnt) {
  for (size_t i = 0; i < cnt; i++) ravlin_NewTopic_destroy(arr[i]);
}

extern "C" ravlin_resp_err_t ravlin_NewTopic_set_replica_assignment(ravlin_NewTopic_t *nt, int32_t partition,
                                                                  int32_t *broker_ids, size_t broker_id_cnt,
                                                                  char *errstr, size_t errstr_size) {
  if (nt->replication_factor != -1) {
    ravlin_errstr_set(errstr, errstr_size,
                      "Specifying a replication factor and a replica assignment are mutually exclusive");
    return RAVLIN_RESP_ERR__INVALID_ARG;
  }
  if (nt->num_partitions == -1) {
    ravlin_errstr_set(errstr, errstr_size,
                      "Specifying a default partition count and a replica assignment are mutually exclusive");
    return RAVLIN_RESP_ERR__INVALID_ARG;
  }
  if (partition != kes_list_cnt(&nt->replicas)) {
    ravlin_errstr_set(errstr, errstr_size,
                      "Partitions must be added in order, starting at 0: expecting partition %d, not %d",
                      kes_list_cnt(&nt->replicas), partition);
    return RAVLIN_RESP_ERR__INVALID_ARG;
  }
  if (broker_id_cnt > kBrokersMax) {
    ravlin_errstr_set(errstr, errstr_size, "Too many brokers specified (RAVLINP_BROKERS_MAX=%d)",
                      static_cast<int>(kBrokersMax));
    return RAVLIN_RESP_ERR__INVALID_ARG;
  }
  kes_list_add(&nt->replicas, broker_list(broker_ids, broker_id_cnt));
  return RAVLIN_RESP_ERR_NO_ERROR;
}

extern "C" ravlin_resp_err_t ravlin_NewTopic_set_config(ravlin_NewTopic_t *nt, const char *name, const char *value) {
  if (!name) return RAVLIN_RESP_ERR__INVALID_ARG;
  kes_list_add(&nt->config, ravlin_ConfigEntry_new(name, value));
  return RAVLIN_RESP_ERR_NO_ERROR;
}

int ravlin_NewTopic_cmp(const void *name, const void *obj) {
  return std::strcmp(static_cast<const char *>(name), static_cast<const ravlin_NewTopic_t *>(obj)->topic);
}

namespace {

ravlin_NewTopic_t *new_topic_copy(const ravlin_NewTopic_t *src) {
  char errstr[512];
  ravlin_NewTopic_t *dst =
      ravlin_NewTopic_new(src->topic, src->num_partitions, src->replication_factor, errstr, sizeof errstr);
  RAVLIN_ASSERT(nullptr, dst);
  for (int i = 0; i < kes_list_cnt(&src->replicas); i++)
    kes_list_add(&dst->replicas,
                 ravlin_admin_int32_list_copy(static_cast<const kes_list_t *>(kes_list_elem(&src->replicas, i))));
  for (int i = 0; i < kes_list_cnt(&src->config); i++)
    kes_list_add(&dst->config, ravlin_ConfigEntry_list_copy(kes_list_elem(&src->config, i), nullptr));
  return dst;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* DeleteTopic */

extern "C" ravlin_DeleteTopic_t *ravlin_DeleteTopic_new(const char *topic) {
  size_t len = std::strlen(topic);
  auto *dt = static_cast<ravlin_DeleteTopic_t *>(kes_calloc(1, sizeof(ravlin_DeleteTopic_t) + len));
  dt->topic = dt->data;
  std::memcpy(dt->topic, topic, len + 1);
  return dt;
}

extern "C" void ravlin_DeleteTopic_destroy(ravlin_DeleteTopic_t *dt) { std::free(dt); }
void ravlin_DeleteTopic_free(void *ptr) { ravlin_DeleteTopic_destroy(static_cast<ravlin_DeleteTopic_t *>(ptr)); }

extern "C" void ravlin_DeleteTopic_destroy_array(ravlin_DeleteTopic_t **arr, size_t cnt) {
  for (size_t i = 0; i < cnt; i++) ravlin_DeleteTopic_destroy(arr[i]);
}

int ravlin_DeleteTopic_cmp(const void *name, const void *obj) {
  return std::strcmp(static_cast<const char *>(name), static_cast<const ravlin_DeleteTopic_t *>(obj)->topic);
}

/* ------------------------------------------------------------------------ */
/* NewPartitions */

extern "C" ravlin_NewPartitions_t *ravlin_NewPartitions_new(const char *topic, size_t new_total_cnt, char *errstr,
                                                          size_t errstr_size) {
  if (new_total_cnt < 1 || new_total_cnt > static_cast<size_t>(kPartitionsMax)) {
    ravlin_errstr_set(errstr, errstr_size, "new_total_cnt out of expected range %d..%d", 1, kPartitionsMax);
    return nullptr;
  }
  size_t len = std::strlen(topic);
  auto *np = static_cast<ravlin_NewPartitions_t *>(kes_calloc(1, sizeof(ravlin_NewPartitions_t) + len));
  np->topic = np->data;
  std::memcpy(np->topic, topic, len + 1);
  np->total_cnt = new_total_cnt;
  kes_list_init(&np->replicas, static_cast<int>(new_total_cnt), kes_list_destroy_free);
  return np;
}

extern "C" void ravlin_NewPartitions_destroy(ravlin_NewPartitions_t *np) {
  if (!np) return;
  kes_list_destroy(&np->replicas);
  std::free(np);
}

void ravlin_NewPartitions_free(void *ptr) { ravlin_NewPartitions_destroy(static_cast<ravlin_NewPartitions_t *>(ptr)); }

extern "C" void ravlin_NewPartitions_destroy_array(ravlin_NewPartitions_t **arr, size_t cnt) {
  for (size_t i = 0; i < cnt; i++) ravlin_NewPartitions_destroy(arr[i]);
}

extern "C" ravlin_resp_err_t ravlin_NewPartitions_set_replica_assignment(ravlin_NewPartitions_t *np,
                                                                       int32_t new_partition_idx,
                                                                       int32_t *broker_ids, size_t broker_id_cnt,
                                                                       char *errstr, size_t errstr_size) {
  if (new_partition_idx != kes_list_cnt(&np->replicas)) {
    ravlin_errstr_set(errstr, errstr_size,
                      "Partitions must be added in order, starting at 0: expecting partition index %d, not %d",
                      kes_list_cnt(&np->replicas), new_partition_idx);
    return RAVLIN_RESP_ERR__INVALID_ARG;
  }
  if (broker_id_cnt > kBrokersMax) {
    ravlin_errstr_set(errstr, errstr_size, "Too many brokers specified (RAVLINP_BROKERS_MAX=%d)",
                      static_cast<int>(kBrokersMax));
    return RAVLIN_RESP_ERR__INVALID_ARG;
  }
  kes_list_add(&np->replicas, broker_list(broker_ids, broker_id_cnt));
  return RAVLIN_RESP_ERR_NO_ERROR;
}

int ravlin_NewPartitions_cmp(const void *name, const void *obj) {
  return std::strcmp(static_cast<const char *>(name), static_cast<const ravlin_NewPartitions_t *>(obj)->topic);
}

/* ------------------------------------------------------------------------ */
/* Response parsers */

namespace {

/* The three responses differ only in which fields each version has. */
struct TopicsResponseShape {
  const char *opname;
  int (*cmp)(const void *name, const void *obj);
  const char *(*topic_of)(const void *obj);
  bool (*has_throttle)(int16_t version);
  bool (*has_message)(int16_t version);
};

ravlin_resp_err_t parse_topics_response(const TopicsResponseShape &shape, ravlin_op_t *rko_req,
                                        ravlin_op_t **rko_resultp, ravlin_buf_t *reply, char *errstr,
                                        size_t errstr_size) {
  ravlin_admin_t *a = ravlin_admin(rko_req);
  const int16_t version = reply->reqhdr.ApiVersion;
  const int requested = kes_list_cnt(&a->args);
  const bool op_timeout_zero = ravlin_admin_options_operation_timeout(&a->options) <= 0;
  ravlin_op_t *res = nullptr;
  ravlin_topic_result_t *terr = nullptr;
  int32_t cnt = 0;

  if (shape.has_throttle(version) && !ravlin_buf_read_throttle_time(reply)) goto err;
  if (!ravlin_buf_read_arraycnt(reply, &cnt, 100000)) goto err;
  if (cnt > requested) {
    ravlin_admin_parse_fail(reply, "Received %d topics in response when only %d were requested", cnt, requested);
    goto err;
  }
  res = ravlin_admin_result_new(rko_req);
  kes_list_init(&ravlin_admin(res)->result.results, cnt > requested ? cnt : requested, ravlin_topic_result_free);
  for (int32_t i = 0; i < cnt; i++) {
    ravlin_proto_str_t name{}, msg{};
    msg.len = -1;
    int16_t code = 0;
    if (!ravlin_buf_read_str(reply, &name) || !ravlin_buf_read_i16(reply, &code)) goto err;
    if (shape.has_message(version) && !ravlin_buf_read_str(reply, &msg)) goto err;
    auto err = static_cast<ravlin_resp_err_t>(code);
    if (err == RAVLIN_RESP_ERR_REQUEST_TIMED_OUT && op_timeout_zero) err = RAVLIN_RESP_ERR_NO_ERROR;
    std::string text;
    if (err) text = msg.len > 0 ? std::string(msg.str, static_cast<size_t>(msg.len)) : ravlin_err2str(err);
    std::string tname = name.len > 0 ? std::string(name.str, static_cast<size_t>(name.len)) : std::string();
    terr = ravlin_topic_result_new(tname.c_str(), static_cast<ssize_t>(tname.size()), err,
                                   err ? text.c_str() : nullptr);
    int idx = kes_list_index(&ravlin_admin(res)->args, tname.c_str(), shape.cmp);
    if (idx < 0) {
      ravlin_admin_parse_fail(reply, "Broker returned topic %.*s that was not included in the original request",
                              static_cast<int>(tname.size()), tname.c_str());
      goto err;
    }
    if (kes_list_elem(&ravlin_admin(res)->result.results, idx)) {
      ravlin_admin_parse_fail(reply, "Broker returned topic %.*s multiple times", static_cast<int>(tname.size()),
                              tname.c_str());
      goto err;
    }
    kes_list_set(&ravlin_admin(res)->result.results, idx, terr);
    terr = nullptr;
  }
  /* One result per requested topic: a topic the broker left out says so. */
  for (int i = 0; i < requested; i++) {
    kes_list_t *results = &ravlin_admin(res)->result.results;
    if (kes_list_elem(results, i)) continue;
    const char *topic = shape.topic_of(kes_list_elem(&ravlin_admin(res)->args, i));
    char text[512];
    std::snprintf(text, sizeof text, "Broker did not return a result for topic %s", topic);
    kes_list_set(results, i, ravlin_topic_result_new(topic, -1, RAVLIN_RESP_ERR__BAD_MSG, text));
  }
  *rko_resultp = res;
  return RAVLIN_RESP_ERR_NO_ERROR;

err:
  if (terr) ravlin_topic_result_destroy(terr);
  if (res) {
    /* Give the arguments back so that the request can still report its failure. */
    kes_list_destroy(&a->args);
    kes_list_move(&a->args, &ravlin_admin(res)->args);
    ravlin_op_destroy(res);
  }
  ravlin_resp_err_t err = reply->err ? reply->err : RAVLIN_RESP_ERR__BAD_MSG;
  ravlin_errstr_set(errstr, errstr_size, "%s response protocol parse failure: %s", shape.opname,
                    ravlin_err2str(err));
  return err;
}

const TopicsResponseShape kCreateTopicsShape{
    "CreateTopics", ravlin_NewTopic_cmp,
    [](const void *o) -> const char * { return static_cast<const ravlin_NewTopic_t *>(o)->topic; },
    [](int16_t v) { return v >= 2; }, [](int16_t v) { return v >= 1; }};
const TopicsResponseShape kDeleteTopicsShape{
    "DeleteTopics", ravlin_DeleteTopic_cmp,
    [](const void *o) -> const char * { return static_cast<const ravlin_DeleteTopic_t *>(o)->topic; },
    [](int16_t v) { return v >= 1; }, [](int16_t) { return false; }};
const TopicsResponseShape kCreatePartitionsShape{
    "CreatePartitions", ravlin_NewPartitions_cmp,
    [](const void *o) -> const char * { return static_cast<const ravlin_NewPartitions_t *>(o)->topic; },
    [](int16_t) { return true; }, [](int16_t) { return true; }};

}  // namespace

ravlin_resp_err_t ravlin_CreateTopicsResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp,
                                                    ravlin_buf_t *reply, char *errstr, size_t errstr_size) {
  return parse_topics_response(kCreateTopicsShape, rko_req, rko_resultp, reply, errstr, errstr_size);
}

ravlin_resp_err_t ravlin_DeleteTopicsResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp,
                                                    ravlin_buf_t *reply, char *errstr, size_t errstr_size) {
  return parse_topics_response(kDeleteTopicsShape, rko_req, rko_resultp, reply, errstr, errstr_size);
}

ravlin_resp_err_t ravlin_CreatePartitionsResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp,
                                                        ravlin_buf_t *reply, char *errstr, size_t errstr_size) {
  return parse_topics_response(kCreatePartitionsShape, rko_req, rko_resultp, reply, errstr, errstr_size);
}

/* ------------------------------------------------------------------------ */
/* Calls */

namespace {

const ravlin_admin_worker_cbs kCreateTopicsCbs{ravlin_CreateTopicsRequest, ravlin_CreateTopicsResponse_parse};
const ravlin_admin_worker_cbs kDeleteTopicsCbs{ravlin_DeleteTopicsRequest, ravlin_DeleteTopicsResponse_parse};
const ravlin_admin_worker_cbs kCreatePartitionsCbs{ravlin_CreatePartitionsRequest,
                                                   ravlin_CreatePartitionsResponse_parse};

}  // namespace

extern "C" void ravlin_CreateTopics(ravlin_t *rk, ravlin_NewTopic_t **new_topics, size_t cnt,
                                    const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu) {
  RAVLIN_ASSERT(rk, rkqu);
  ravlin_op_t *rko = ravlin_admin_request_op_new(rk, RAVLIN_OP_CREATETOPICS, RAVLIN_EVENT_CREATETOPICS_RESULT,
                                                 &kCreateTopicsCbs, options, ravlin_queue_q(rkqu));
  ravlin_admin_t *a = ravlin_admin(rko);
  kes_list_init(&a->args, static_cast<int>(cnt), ravlin_NewTopic_free);
  for (size_t i = 0; i < cnt; i++) kes_list_add(&a->args, new_topic_copy(new_topics[i]));
  ravlin_admin_enq(rk, rko);
}

extern "C" void ravlin_DeleteTopics(ravlin_t *rk, ravlin_DeleteTopic_t **del_topics, size_t cnt,
                                    const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu) {
  RAVLIN_ASSERT(rk, rkqu);
  ravlin_op_t *rko = ravlin_admin_request_op_new(rk, RAVLIN_OP_DELETETOPICS, RAVLIN_EVENT_DELETETOPICS_RESULT,
                                                 &kDeleteTopicsCbs, options, ravlin_queue_q(rkqu));
  ravlin_admin_t *a = ravlin_admin(rko);
  kes_list_init(&a->args, static_cast<int>(cnt), ravlin_DeleteTopic_free);
  for (size_t i = 0; i < cnt; i++) kes_list_add(&a->args, ravlin_DeleteTopic_new(del_topics[i]->topic));
  ravlin_admin_enq(rk, rko);
}

extern "C" void ravlin_CreatePartitions(ravlin_t *rk, ravlin_NewPartitions_t **new_parts, size_t cnt,
                                        const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu) {
  RAVLIN_ASSERT(rk, rkqu);
  ravlin_op_t *rko = ravlin_admin_request_op_new(rk, RAVLIN_OP_CREATEPARTITIONS,
                                                 RAVLIN_EVENT_CREATEPARTITIONS_RESULT, &kCreatePartitionsCbs,
                                                 options, ravlin_queue_q(rkqu));
  ravlin_admin_t *a = ravlin_admin(rko);
  kes_list_init(&a->args, static_cast<int>(cnt), ravlin_NewPartitions_free);
  for (size_t i = 0; i < cnt; i++) {
    const ravlin_NewPartitions_t *src = new_parts[i];
    char errstr[512];
    ravlin_NewPartitions_t *np = ravlin_NewPartitions_new(src->topic, src->total_cnt, errstr, sizeof errstr);
    RAVLIN_ASSERT(rk, np);
    for (int j = 0; j < kes_list_cnt(&src->replicas); j++)
      kes_list_add(&np->replicas,
                   ravlin_admin_int32_list_copy(static_cast<const kes_list_t *>(kes_list_elem(&src->replicas, j))));
    kes_list_add(&a->args, np);
  }
  ravlin_admin_enq(rk, rko);
}

extern "C" const ravlin_topic_result_t **ravlin_CreateTopics_result_topics(const ravlin_CreateTopics_result_t *result,
                                                                          size_t *cntp) {
  return reinterpret_cast<const ravlin_topic_result_t **>(ravlin_admin_result_ret_topics(result, cntp));
}

extern "C" const ravlin_topic_result_t **ravlin_DeleteTopics_result_topics(const ravlin_DeleteTopics_result_t *result,
                                                                          size_t *cntp) {
  return reinterpret_cast<const ravlin_topic_result_t **>(ravlin_admin_result_ret_topics(result, cntp));
}

extern "C" const ravlin_topic_result_t **ravlin_CreatePartitions_result_topics(
    const ravlin_CreatePartitions_result_t *result, size_t *cntp) {
  return reinterpret_cast<const ravlin_topic_result_t **>(ravlin_admin_result_ret_topics(result, cntp));
}
