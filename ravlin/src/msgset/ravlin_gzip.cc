// gzip (and zlib) for message sets.
#include <zlib.h>

#include <cstring>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "msgset/ravlin_compression.h"

// Codecs 0 to 5 index a static table. Another value is formatted into one buffer per thread, so
// that text lasts until the next such call on the same thread; copy it when it must live longer.
const char *ravlin_compression2str(int codec) {
  static const char *names[] = {"none", "gzip", "snappy", "lz4", "zstd", "inherit"};
  static thread_local char buf[16];
  if (codec >= 0 && codec <= 5) return names[codec];
  std::snprintf(buf, sizeof buf, "codec0x%x?", codec);
  return buf;
}

size_t ravlin_decompress_max(ravlin_broker_t *rkb) {
  return rkb ? static_cast<size_t>(rkb->rk->conf.receive_message_max_bytes) : 100000000;
}

// Feeds the slice segment by segment into one deflate stream that writes to one block. On success
// the caller owns the block and frees it with free; on failure the block is freed here and the out
// parameters stay unset.
ravlin_resp_err_t ravlin_gzip_compress(ravlin_broker_t *rkb, int comp_level, kes_slice_t *slice, void **outbuf,
                                       size_t *outlenp) {
  size_t len = kes_slice_remains(slice);
  z_stream strm{};
  // Window bits 15 is zlib's largest window, and the added 16 makes it write a gzip wrapper in
  // place of the zlib one.
  int r = deflateInit2(&strm, comp_level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (r != Z_OK) {
    ravlin_rkb_log(rkb, RAVLIN_LOG_ERR, "GZIP", "Failed to initialize gzip for compressing %zu bytes: %s (%i): sending uncompressed",
                   len, strm.msg ? strm.msg : "", r);
    return RAVLIN_RESP_ERR__BAD_COMPRESSION;
  }
  // deflateBound is the worst case for len input bytes, so the output need not grow and the single
  // Z_FINISH call below can reach Z_STREAM_END.
  size_t outsize = deflateBound(&strm, static_cast<uLong>(len));
  auto *out = static_cast<Bytef *>(kes_malloc(outsize));
  strm.next_out = out;
  strm.avail_out = static_cast<uInt>(outsize);
  const void *p;
  size_t plen;
  while ((plen = kes_slice_reader(slice, &p))) {
    strm.next_in = static_cast<Bytef *>(const_cast<void *>(p));
    strm.avail_in = static_cast<uInt>(plen);
    if ((r = deflate(&strm, Z_NO_FLUSH)) != Z_OK) {
      ravlin_rkb_log(rkb, RAVLIN_LOG_ERR, "GZIP", "Failed to gzip-compress %zu bytes (%zu total): %s (%i): sending uncompressed",
                     plen, len, strm.msg ? strm.msg : "", r);
      deflateEnd(&strm);
      std::free(out);
      return RAVLIN_RESP_ERR__BAD_COMPRESSION;
    }
    RAVLIN_ASSERT(nullptr, strm.avail_in == 0);
  }
  if ((r = deflate(&strm, Z_FINISH)) != Z_STREAM_END) {
    ravlin_rkb_log(rkb, RAVLIN_LOG_ERR, "GZIP", "Failed to finish gzip compression  of %zu bytes: %s (%i): sending uncompressed",
                   len, strm.msg ? strm.msg : "", r);
    deflateEnd(&strm);
    std::free(out);
    return RAVLIN_RESP_ERR__BAD_COMPRESSION;
  }
  *outlenp = strm.total_out;
  *outbuf = out;
  deflateEnd(&strm);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

void *kes_gz_decompress(const void *compressed, int compressed_len, uint64_t *decompressed_lenp, size_t max_len,
                        bool *too_large) {
  *too_large = false;
  uint64_t out_len = *decompressed_lenp;
  char *out = nullptr;
  if (out_len > max_len) {
    *too_large = true;
    return nullptr;
  }
  // Without a known length, pass 1 inflates into a scratch buffer just to count, and pass 2
  // inflates again into a block of that size. A known length starts at pass 2, which then checks
  // it.
  for (int pass = out_len ? 2 : 1; pass <= 2; pass++) {
    z_stream strm{};
    // Adding 32 lets zlib detect a gzip or a zlib header by itself.
    if (inflateInit2(&strm, 15 + 32) != Z_OK) {
      std::free(out);
      return nullptr;
    }
    strm.next_in = static_cast<Bytef *>(const_cast<void *>(compressed));
    strm.avail_in = static_cast<uInt>(compressed_len);
    char scratch[512];
    uint64_t counted = 0;
    bool ended = false;
    if (pass == 2) {
      out = static_cast<char *>(kes_malloc(out_len + 1));
      out[out_len] = '\0';
      strm.next_out = reinterpret_cast<Bytef *>(out);
      strm.avail_out = static_cast<uInt>(out_len);
    }
    while (true) {
      if (pass == 1) {
        strm.next_out = reinterpret_cast<Bytef *>(scratch);
        strm.avail_out = sizeof scratch;
      }
      int r = inflate(&strm, Z_NO_FLUSH);
      if (r == Z_STREAM_ERROR || r == Z_NEED_DICT || r == Z_DATA_ERROR || r == Z_MEM_ERROR) {
        inflateEnd(&strm);
        std::free(out);
        return nullptr;
      }
      if (pass == 1) {
        // The scratch buffer is reused on each turn: 1300 bytes are counted as 512 + 512 + 276.
        // Checking the cap here refuses an oversized stream before its output block is allocated.
        counted += sizeof scratch - strm.avail_out;
        if (counted > max_len) {
          inflateEnd(&strm);
          *too_large = true;
          return nullptr;
        }
      }
      if (r == Z_STREAM_END) {
        ended = true;
        break;
      }
      // No progress possible: the input ended (or, on pass 2, the block is full).
      if (r == Z_BUF_ERROR || (pass == 1 && strm.avail_out != 0)) break;
    }
    inflateEnd(&strm);
    // A stream without its end is not data.
    if (!ended) {
      std::free(out);
      return nullptr;
    }
    // Pass 2 has to match the length exactly: a shorter stream ends with total_out below out_len,
    // and a longer one fills the block and stops without reaching its end.
    if (pass == 1) {
      out_len = counted;
    } else if (strm.total_out != out_len) {
      std::free(out);
      return nullptr;
    }
  }
  *decompressed_lenp = out_len;
  return out;
}
