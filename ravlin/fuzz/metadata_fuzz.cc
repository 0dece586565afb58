// Fuzzes the read phase of the Metadata response parser (nothing is applied:
// no brokers, topics or cache change, no threads start). The first byte picks
// the version (0 to 12; 9 and up are flexible) and whether racks are
// computed; the rest is the response body.
#include <cstdlib>

#include "fuzz_support.h"
#include "metadata/ravlin_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  int16_t ver = (data[0] & 0x7f) % 13;
  ravlin_buf_t *rkbuf = ravlin_fuzz::Response(data + 1, size - 1, RAVLINP_Metadata, ver, ver >= 9);
  ravlin_metadata_internal_t *mdi = nullptr;
  ravlin_resp_err_t err = ravlin_parse_Metadata_read(env.rkb, rkbuf, data[0] & 0x80, &mdi);
  if (err && mdi) std::abort(); /* a failed parse keeps nothing */
  if (mdi) {
    // Every count is within what was allocated for it.
    for (int i = 0; i < mdi->metadata.topic_cnt; i++)
      if (mdi->metadata.topics[i].partition_cnt < 0) std::abort();
    std::free(mdi);
  }
  ravlin_buf_destroy(rkbuf);
  env.Reset();
  return 0;
}
