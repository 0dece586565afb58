// Helpers of the request tests: a broker's versions, the one request queued
// on it, response buffers over bodies, protocol strings, partition lists.
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kes/kes_alloc.h"
#include "proto/ravlin_request.h"
#include "ravlin_wire_util.h"
#include "topic/ravlin_partition_list.h"

namespace ravlin_test {

inline void SetVersions(ravlin_broker_t *rkb, std::vector<ravlin_ApiVersion_t> apis) {
  ravlin_ApiVersion_t *copy;
  size_t cnt;
  ravlin_ApiVersions_copy(apis.data(), apis.size(), &copy, &cnt);
  std::lock_guard lk(rkb->lock);
  ravlin_broker_set_api_versions(rkb, copy, cnt);
}

/* The body of the one request queued on the broker, made and finalised as
 * the broker thread does just before sending; "" when nothing is queued. */
inline std::string TakeBody(ravlin_broker_t *rkb, ravlin_resp_err_t *make_err = nullptr) {
  ravlin_buf_t *rkbuf = rkb->outbufs.first;
  if (!rkbuf) return "";
  EXPECT_EQ(ravlin_bufq_cnt(&rkb->outbufs), 1);
  if (rkbuf->flags & RAVLIN_OP_F_NEED_MAKE) {
    ravlin_resp_err_t err = rkbuf->make_req_cb(rkb, rkbuf, rkbuf->make_opaque);
    if (make_err) *make_err = err;
    rkbuf->flags &= ~RAVLIN_OP_F_NEED_MAKE;
    rkbuf->free_make_opaque_cb(rkbuf->make_opaque);
    rkbuf->make_opaque = nullptr;
    if (err) return "";
    ravlin_buf_finalize(rkb->rk, rkbuf);
  }
  return Hex(RequestBody(rkbuf));
}

/* Drops the request queued on the broker. */
inline void Drop(ravlin_broker_t *rkb) {
  ravlin_buf_t *b = rkb->outbufs.first;
  if (!b) return;
  ravlin_bufq_deq(&rkb->outbufs, b);
  ravlin_buf_destroy(b);
}

/* A response buffer over body, as the broker thread hands it to a parser. */
struct Reply {
  ravlin_buf_t *rkbuf;
  Reply(ravlin_broker_t *rkb, int16_t ApiKey, int16_t v, bool flex, const std::string &body) {
    void *mem = kes_malloc(body.size() + 1);
    std::memcpy(mem, body.data(), body.size());
    rkbuf = ravlin_buf_new_shadow(mem, body.size(), std::free);
    rkbuf->rkb = ravlin_broker_keep(rkb);
    rkbuf->reqhdr.ApiKey = ApiKey;
    rkbuf->reqhdr.ApiVersion = v;
    if (flex) rkbuf->flags |= RAVLIN_OP_F_FLEXVER;
  }
  ~Reply() { ravlin_buf_destroy(rkbuf); }
};

inline void NoReply(ravlin_t *, ravlin_broker_t *, ravlin_resp_err_t, ravlin_buf_t *, ravlin_buf_t *, void *) {}

inline std::string Q(const std::string &s) { return "\"" + s + "\""; }

/* A string as the protocol's (non-compact) string; nullptr is the null string. */
inline Bytes &Str(Bytes &b, const char *s) {
  if (!s) return b.i16(-1);
  b.i16(static_cast<int>(std::strlen(s)));
  return b.raw(s);
}

inline ravlin_topic_partition_list_t *List(std::vector<std::pair<const char *, int32_t>> parts) {
  ravlin_topic_partition_list_t *l = ravlin_topic_partition_list_new(static_cast<int>(parts.size()));
  for (auto &[t, p] : parts) ravlin_topic_partition_list_add(l, t, p);
  return l;
}

}  // namespace ravlin_test
