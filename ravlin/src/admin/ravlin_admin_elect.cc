// Leader election: the argument object, the ElectLeaders encoder and its
// response parser (results in the request's partition order).
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "admin/ravlin_admin.h"
#include "core/ravlin_error.h"
#include "core/ravlin_event.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "topic/ravlin_partition_list.h"

struct ravlin_topic_partition_result_s {
  ravlin_topic_partition_list_t *one; /* the partition, as a list of one */
  ravlin_error_t *error;
};

struct ravlin_ElectLeaders_s {
  ravlin_ElectionType_t election_type;
  ravlin_topic_partition_list_t *partitions; /* own copy, or nullptr */
};

namespace {

ravlin_topic_partition_result_t *tpresult_new(const char *topic, int32_t partition, ravlin_resp_err_t err,
                                              const char *errstr) {
  auto *r = static_cast<ravlin_topic_partition_result_t *>(kes_calloc(1, sizeof(ravlin_topic_partition_result_t)));
  r->one = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(r->one, topic, partition)->err = err;
  r->error = ravlin_error_new(err, "%s", errstr);
  return r;
}

void tpresult_free(void *ptr) {
  auto *r = static_cast<ravlin_topic_partition_result_t *>(ptr);
  ravlin_topic_partition_list_destroy(r->one);
  ravlin_error_destroy(r->error);
  std::free(r);
}

void elect_free(void *ptr) { ravlin_ElectLeaders_destroy(static_cast<ravlin_ElectLeaders_t *>(ptr)); }

/* The election result: one list of partition results. */
void elect_result_free(void *ptr) { kes_list_destroy(static_cast<kes_list_t *>(ptr)); }

}  // namespace

ravlin_resp_err_t ravlin_ElectLeadersRequest(ravlin_broker_t *rkb, const kes_list_t *args,
                                             ravlin_AdminOptions_t *options, char *errstr, size_t errstr_size,
                                             ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb, void *opaque) {
  auto refuse = [&](ravlin_resp_err_t err, const char *text) {
    return ravlin_admin_refuse(replyq, err, errstr, errstr_size, text);
  };
  if (kes_list_cnt(args) == 0) return refuse(RAVLIN_RESP_ERR__INVALID_ARG, "No partitions specified for leader election");
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_ElectLeaders, 0, 2, nullptr);
  if (v == -1)
    return refuse(RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE,
                  "ElectLeaders Admin API (KIP-460) not supported by broker, requires broker version >= 2.4.0");
  auto *el = static_cast<const ravlin_ElectLeaders_t *>(kes_list_elem(args, 0));
  const ravlin_topic_partition_list_t *parts = el->partitions;
  ravlin_buf_t *rkbuf = ravlin_buf_new_flexver_request(rkb, RAVLINP_ElectLeaders, 1,
                                                       16 + (parts ? 40 * static_cast<size_t>(parts->cnt) : 0), v >= 2);
  if (v >= 1) ravlin_buf_write_i8(rkbuf, static_cast<int8_t>(el->election_type));
  if (!parts) {
    if (v >= 2)
      ravlin_buf_write_uvarint(rkbuf, 0); /* null array */
    else
      ravlin_buf_write_i32(rkbuf, -1);
  } else {
    /* A topic entry wherever the topic changes, partitions in the object's order. */
    int topics = 0;
    for (int i = 0; i < parts->cnt; i++)
      if (i == 0 || std::strcmp(parts->elems[i].topic, parts->elems[i - 1].topic)) topics++;
    ravlin_buf_write_arraycnt(rkbuf, static_cast<size_t>(topics));
    for (int i = 0; i < parts->cnt;) {
      int j = i;
      while (j < parts->cnt && !std::strcmp(parts->elems[j].topic, parts->elems[i].topic)) j++;
      ravlin_buf_write_str(rkbuf, parts->elems[i].topic, -1);
      ravlin_buf_write_arraycnt(rkbuf, static_cast<size_t>(j - i));
      for (int k = i; k < j; k++) ravlin_buf_write_i32(rkbuf, parts->elems[k].partition);
      ravlin_buf_write_tags(rkbuf);
      i = j;
    }
  }
  ravlin_buf_write_i32(rkbuf, ravlin_admin_options_operation_timeout(options));
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_admin_set_op_timeout(rkb->rk, rkbuf, options);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_ElectLeadersResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp,
                                                    ravlin_buf_t *reply, char *errstr, size_t errstr_size) {
  ravlin_admin_t *a = ravlin_admin(rko_req);
  auto *el = static_cast<const ravlin_ElectLeaders_t *>(kes_list_elem(&a->args, 0));
  const ravlin_topic_partition_list_t *req = el ? el->partitions : nullptr;
  const int16_t v = reply->reqhdr.ApiVersion;
  kes_list_t work{};
  bool work_made = false;
  int32_t topic_cnt;
  if (!ravlin_buf_read_throttle_time(reply)) goto err;
  if (v >= 1) {
    int16_t code;
    if (!ravlin_buf_read_i16(reply, &code)) goto err;
    if (code) {
      auto e = static_cast<ravlin_resp_err_t>(code);
      ravlin_admin_result_fail(rko_req, e, "ElectLeaders request failed: %s", ravlin_err2str(e));
      return e;
    }
  }
  if (!ravlin_buf_read_arraycnt(reply, &topic_cnt, 1000000)) goto err;
  kes_list_init(&work, req ? req->cnt : 1, tpresult_free);
  work_made = true;
  for (int32_t t = 0; t < topic_cnt; t++) {
    ravlin_proto_str_t name{};
    int32_t part_cnt;
    if (!ravlin_buf_read_str(reply, &name) || !ravlin_buf_read_arraycnt(reply, &part_cnt, 100000)) goto err;
    std::string topic = name.len > 0 ? std::string(name.str, static_cast<size_t>(name.len)) : std::string();
    for (int32_t p = 0; p < part_cnt; p++) {
      int32_t partition;
      int16_t code;
      ravlin_proto_str_t msg{};
      if (!ravlin_buf_read_i32(reply, &partition) || !ravlin_buf_read_i16(reply, &code) ||
          !ravlin_buf_read_str(reply, &msg) || !ravlin_buf_skip_tags(reply))
        goto err;
      auto e = static_cast<ravlin_resp_err_t>(code);
      std::string text = msg.len > 0 ? std::string(msg.str, static_cast<size_t>(msg.len)) : ravlin_err2str(e);
      if (!req) {
        kes_list_add(&work, tpresult_new(topic.c_str(), partition, e, text.c_str()));
        continue;
      }
      int idx = ravlin_topic_partition_list_find_idx(req, topic.c_str(), partition);
      if (idx < 0) {
        ravlin_admin_parse_fail(reply, "Broker returned partition %s [%d] that was not included in the original request",
                                topic.c_str(), partition);
        goto err;
      }
      if (kes_list_elem(&work, idx)) {
        ravlin_admin_parse_fail(reply, "Broker returned partition %s [%d] multiple times", topic.c_str(), partition);
        goto err;
      }
      kes_list_set(&work, idx, tpresult_new(topic.c_str(), partition, e, text.c_str()));
    }
    if (!ravlin_buf_skip_tags(reply)) goto err;
  }
  {
    /* One result per requested partition: one the broker left out says so. */
    if (req)
      for (int i = 0; i < req->cnt; i++)
        if (!kes_list_elem(&work, i)) {
          char text[512];
          std::snprintf(text, sizeof text, "Broker did not return a result for partition %s [%d]", req->elems[i].topic,
                        req->elems[i].partition);
          kes_list_set(&work, i,
                       tpresult_new(req->elems[i].topic, req->elems[i].partition, RAVLIN_RESP_ERR__BAD_MSG, text));
        }
    auto *results = kes_list_new(kes_list_cnt(&work), tpresult_free);
    for (int i = 0; i < kes_list_cnt(&work); i++) kes_list_add(results, kes_list_elem(&work, i));
    work.cnt = 0; /* the results moved */
    kes_list_destroy(&work);
    ravlin_op_t *res = ravlin_admin_result_new(rko_req);
    kes_list_init(&ravlin_admin(res)->result.results, 1, elect_result_free);
    kes_list_add(&ravlin_admin(res)->result.results, results);
    *rko_resultp = res;
    return RAVLIN_RESP_ERR_NO_ERROR;
  }

err:
  if (work_made) kes_list_destroy(&work);
  ravlin_resp_err_t e = reply->err ? reply->err : RAVLIN_RESP_ERR__BAD_MSG;
  ravlin_errstr_set(errstr, errstr_size, "ElectLeaders response protocol parse failure: %s", ravlin_err2str(e));
  return e;
}

namespace {
const ravlin_admin_worker_cbs kElectCbs{ravlin_ElectLeadersRequest, ravlin_ElectLeadersResponse_parse};
}  // namespace

extern "C" const ravlin_topic_partition_t *ravlin_topic_partition_result_partition(
    const ravlin_topic_partition_result_t *r) {
  return &r->one->elems[0];
}

extern "C" const ravlin_error_t *ravlin_topic_partition_result_error(const ravlin_topic_partition_result_t *r) {
  return r->error;
}

extern "C" ravlin_ElectLeaders_t *ravlin_ElectLeaders_new(ravlin_ElectionType_t type,
                                                        ravlin_topic_partition_list_t *partitions) {
  auto *el = static_cast<ravlin_ElectLeaders_t *>(kes_calloc(1, sizeof(ravlin_ElectLeaders_t)));
  el->election_type = type;
  el->partitions = partitions ? ravlin_topic_partition_list_copy(partitions) : nullptr;
  return el;
}

extern "C" void ravlin_ElectLeaders_destroy(ravlin_ElectLeaders_t *el) {
  if (!el) return;
  if (el->partitions) ravlin_topic_partition_list_destroy(el->partitions);
  std::free(el);
}

extern "C" void ravlin_ElectLeaders(ravlin_t *rk, ravlin_ElectLeaders_t *el, const ravlin_AdminOptions_t *options,
                                    ravlin_queue_t *rkqu) {
  RAVLIN_ASSERT(rk, rkqu && el);
  ravlin_op_t *rko = ravlin_admin_request_op_new(rk, RAVLIN_OP_ELECTLEADERS, RAVLIN_EVENT_ELECTLEADERS_RESULT,
                                                 &kElectCbs, options, ravlin_queue_q(rkqu));
  ravlin_admin_t *a = ravlin_admin(rko);
  if (el->partitions) {
    std::set<std::pair<std::string, int32_t>> seen;
    for (int i = 0; i < el->partitions->cnt; i++)
      if (!seen.emplace(el->partitions->elems[i].topic, el->partitions->elems[i].partition).second) {
        ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "Duplicate partitions specified");
        return;
      }
  }
  kes_list_init(&a->args, 1, elect_free);
  kes_list_add(&a->args, ravlin_ElectLeaders_new(el->election_type, el->partitions));
  ravlin_admin_enq(rk, rko);
}

extern "C" const ravlin_topic_partition_result_t **ravlin_ElectLeaders_result_partitions(
    const ravlin_ElectLeaders_result_t *result, size_t *cntp) {
  size_t n;
  const void **r = ravlin_admin_result_ret(result, RAVLIN_EVENT_ELECTLEADERS_RESULT, &n);
  RAVLIN_ASSERT(nullptr, n == 1);
  auto *list = static_cast<const kes_list_t *>(r[0]);
  *cntp = static_cast<size_t>(kes_list_cnt(list));
  return const_cast<const ravlin_topic_partition_result_t **>(
      reinterpret_cast<ravlin_topic_partition_result_t **>(list->elems));
}
