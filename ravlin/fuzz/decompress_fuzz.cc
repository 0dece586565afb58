// Fuzzes the decompressors under receive.message.max.bytes of 256 KiB: the
// first byte picks gzip, raw snappy, snappy-java, lz4 (proper or legacy
// header checksum) or zstd; the rest is the compressed payload. Whatever
// comes out is within the cap.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "kes/kes_alloc.h"
#include "msgset/ravlin_compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  auto &env = ravlin_fuzz::Get();
  env.rk.conf.receive_message_max_bytes = 256 * 1024;
  const size_t cap = 256 * 1024;
  size_t inlen = size - 1;
  char *in = static_cast<char *>(std::malloc(inlen ? inlen : 1));
  if (inlen) std::memcpy(in, data + 1, inlen);
  void *out = nullptr;
  size_t outlen = 0;
  char errstr[128];
  switch (data[0] % 6) {
    case 0: {
      uint64_t len = 0;
      bool too_large = false;
      out = kes_gz_decompress(in, static_cast<int>(inlen), &len, ravlin_decompress_max(env.rkb), &too_large);
      outlen = static_cast<size_t>(len);
      break;
    }
    case 1:
      out = ravlin_snappy_uncompress(in, inlen, &outlen, ravlin_decompress_max(env.rkb), errstr, sizeof errstr);
      break;
    case 2:
      if (ravlin_snappy_java_framed(in, inlen))
        out = ravlin_snappy_java_uncompress(in + 16, inlen - 16, &outlen, ravlin_decompress_max(env.rkb), errstr,
                                            sizeof errstr);
      break;
    case 3:
    case 4:
      if (ravlin_lz4_decompress(env.rkb, data[0] % 6 == 3, 0, in, inlen, &out, &outlen)) out = nullptr;
      break;
    default:
      if (ravlin_zstd_decompress(env.rkb, in, inlen, &out, &outlen)) out = nullptr;
      break;
  }
  if (out && outlen > cap) std::abort();
  kes_free(out);
  std::free(in);
  env.Reset();
  return 0;
}
