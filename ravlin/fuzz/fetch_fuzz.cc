// Fuzzes the Fetch response parser. The first byte picks the version (0 to
// 16; 12 and up are flexible) and, in its top bit, whether the request asked
// for partition 0 of topic "t"; the rest is the response body. The partition
// is served by the fuzzing broker; what the parse puts on its queues is dropped.
#include <cstdlib>

#include "consumer/ravlin_fetcher.h"
#include "fuzz_support.h"
#include "topic/ravlin_topic.h"

namespace {

ravlin_toppar_t *Partition() {
  static ravlin_toppar_t *rktp = [] {
    auto &env = ravlin_fuzz::Get();
    env.rk.type = RAVLIN_CONSUMER;
    ravlin_topic_t *rkt = ravlin_topic_new0(&env.rk, "t", nullptr, nullptr, true);
    {
      std::unique_lock lk(rkt->rkt_lock);
      ravlin_topic_partition_cnt_update(rkt, 1);
    }
    ravlin_toppar_t *p = rkt->rkt_p[0];
    p->rktp_broker = ravlin_broker_keep(env.rkb);
    return p;
  }();
  return rktp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  ravlin_toppar_t *rktp = Partition();
  int16_t ver = (data[0] & 0x7f) % 17;
  rktp->rktp_offsets.fetch_pos = ravlin_fetch_pos_make(0, -1, false);
  rktp->rktp_offsets.eof_offset = RAVLIN_OFFSET_INVALID;
  rktp->rktp_last_error = RAVLIN_RESP_ERR_NO_ERROR;
  ravlin_buf_t *request = ravlin_buf_new(1, 16);
  request->reqhdr.ApiVersion = ver;
  request->toppar_versions = kes_list_new(1, ravlin_toppar_ver_destroy);
  if (data[0] & 0x80) {
    auto *tver = static_cast<ravlin_toppar_ver_t *>(std::malloc(sizeof(ravlin_toppar_ver_t)));
    tver->rktp = ravlin_toppar_keep(rktp);
    tver->version = rktp->rktp_fetch_version;
    kes_list_add(request->toppar_versions, tver);
  }
  ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 1, size - 1, RAVLINP_Fetch, ver, ver >= 12);
  (void)ravlin_fetch_reply_handle(env.rkb, rkbuf, request);
  ravlin_buf_destroy(rkbuf);
  ravlin_buf_destroy(request);
  ravlin_q_purge(rktp->rktp_fetchq);
  ravlin_q_purge(rktp->rktp_ops);
  ravlin_q_purge(env.rk.ops_q);
  env.Reset();
  return 0;
}
