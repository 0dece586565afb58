// Fuzzes the message-set reader on one partition's record data: MessageSet
// v0/v1, RecordBatch v2, every codec, under receive.message.max.bytes of
// 256 KiB. Bit 0 of the first byte turns check.crcs on; bits 1-7 pick the
// fetch offset (0 to 127); the rest is the record data. The reader's output
// (messages and errors on the fetch queue) is dropped.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "msgset/ravlin_msgset.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

namespace {

ravlin_toppar_t *Partition() {
  static ravlin_toppar_t *rktp = [] {
    auto &env = ravlin_fuzz::Get();
    env.rk.conf.receive_message_max_bytes = 256 * 1024;
    ravlin_topic_t *rkt = ravlin_topic_new0(&env.rk, "fuzz", nullptr, nullptr, true);
    return ravlin_toppar_new(rkt, 0);
  }();
  return rktp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  ravlin_toppar_t *rktp = Partition();
  env.rk.conf.check_crcs = data[0] & 1;
  int64_t fetch = data[0] >> 1;
  rktp->rktp_offsets.fetch_pos.offset = fetch;
  ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 1, size - 1, RAVLINP_Fetch, 11, false);
  ravlin_resp_err_t err = ravlin_msgset_parse(rkbuf, nullptr, rktp, nullptr, ravlin_toppar_version(rktp));
  (void)err;
  if (rktp->rktp_offsets.fetch_pos.offset < fetch) std::abort(); /* the position never moves back */
  ravlin_buf_destroy(rkbuf);
  ravlin_q_purge(rktp->rktp_fetchq);
  env.Reset();
  return 0;
}
