// zstd for message sets.
#include <zstd.h>
#include <zstd_errors.h>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "msgset/ravlin_compression.h"

// Compression streams the scattered pieces of a slice into one buffer sized up front, while
// decompression takes one contiguous input and retries with a larger buffer when the output does
// not fit. Both hand their buffer to the caller only on success and free it on failure. A
// compression error is not final for the message set writer, which then sends the batch
// uncompressed.
ravlin_resp_err_t ravlin_zstd_compress(ravlin_broker_t *rkb, int comp_level, kes_slice_t *slice, void **outbuf,
                                       size_t *outlenp) {
  size_t len = kes_slice_remains(slice);
  // The bound is for the whole input, so the stream is expected to fit without growing the buffer;
  // running out of room is treated as an error below.
  size_t out_sz = ZSTD_compressBound(len);
  auto *out = static_cast<char *>(kes_malloc(out_sz));
  ZSTD_CStream *cctx = ZSTD_createCStream();
  if (!cctx) {
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "ZSTDCOMPR", "Unable to create ZSTD compression context");
    std::free(out);
    return RAVLIN_RESP_ERR__CRIT_SYS_RESOURCE;
  }
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
  ZSTD_outBuffer ob{out, out_sz, 0};
  size_t r = ZSTD_initCStream(cctx, comp_level);
  if (ZSTD_isError(r)) {
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "ZSTDCOMPR", "Unable to begin ZSTD compression (out buffer is %zu bytes): %s", out_sz,
                   ZSTD_getErrorName(r));
    err = RAVLIN_RESP_ERR__BAD_COMPRESSION;
  } else {
    const void *p;
    size_t plen;
    while ((plen = kes_slice_reader(slice, &p))) {
      ZSTD_inBuffer ib{p, plen, 0};
      r = ZSTD_compressStream(cctx, &ob, &ib);
      if (ZSTD_isError(r)) {
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "ZSTDCOMPR",
                       "ZSTD compression failed (at of %zu bytes, with %zu bytes remaining in out buffer): %s", plen,
                       ob.size - ob.pos, ZSTD_getErrorName(r));
        err = RAVLIN_RESP_ERR__BAD_COMPRESSION;
        break;
      }
      // Input left over means that the stream could not take the whole piece in one call, and
      // there is no second attempt.
      if (ib.pos != ib.size) {
        err = RAVLIN_RESP_ERR__BAD_COMPRESSION;
        break;
      }
    }
    // The reader may stop before the slice is used up; finishing then would yield a valid frame
    // with data missing.
    if (!err && kes_slice_remains(slice) > 0) {
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "ZSTDCOMPR", "Failed to finalize ZSTD compression of %zu bytes: %s", len,
                     "Unexpected trailing data");
      err = RAVLIN_RESP_ERR__BAD_COMPRESSION;
    }
    if (!err) {
      r = ZSTD_endStream(cctx, &ob);
      // A positive result is the number of bytes still waiting to be flushed, so the frame is
      // incomplete.
      if (ZSTD_isError(r) || r > 0) {
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "ZSTDCOMPR", "Failed to finalize ZSTD compression of %zu bytes: %s", len,
                       ZSTD_getErrorName(r));
        err = RAVLIN_RESP_ERR__BAD_COMPRESSION;
      }
    }
  }
  ZSTD_freeCStream(cctx);
  if (err) {
    std::free(out);
    return err;
  }
  *outbuf = out;
  *outlenp = ob.pos;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_zstd_decompress(ravlin_broker_t *rkb, char *inbuf, size_t inlen, void **outbuf, size_t *outlenp) {
  unsigned long long size = ZSTD_getFrameContentSize(inbuf, inlen);
  if (size == ZSTD_CONTENTSIZE_ERROR) {
    if (rkb)
      ravlin_dbg(rkb->rk, RAVLIN_DBG_MSG, "ZSTD", "Unable to begin ZSTD decompression (out buffer is %llu bytes): %s",
                 size, "Error in determining frame size");
    return RAVLIN_RESP_ERR__BAD_COMPRESSION;
  }
  // The frame does not state its size, so twice the input is a first guess: 3000 bytes start with
  // 6000.
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) size = static_cast<unsigned long long>(inlen) * 2;
  size_t cap = ravlin_decompress_max(rkb);
  // Bounds both the size stated by the frame and the grown guesses, before anything is allocated.
  while (size <= cap) {
    auto *out = static_cast<char *>(kes_malloc(size ? size : 1));
    size_t r = ZSTD_decompress(out, size, inbuf, inlen);
    if (!ZSTD_isError(r)) {
      *outbuf = out;
      *outlenp = r;
      return RAVLIN_RESP_ERR_NO_ERROR;
    }
    std::free(out);
    if (ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall) {
      // Grows by twice the current size or by 4000, whichever is larger: 6000 becomes 18,000 and
      // 1000 becomes 5000. The next round decompresses again from the start.
      size += size * 2 > 4000 ? size * 2 : 4000;
      if (rkb) rkb->c.zbuf_grow++;
      continue;
    }
    if (rkb)
      ravlin_dbg(rkb->rk, RAVLIN_DBG_MSG, "ZSTD", "Unable to begin ZSTD decompression (out buffer is %llu bytes): %s",
                 size, ZSTD_getErrorName(r));
    return RAVLIN_RESP_ERR__BAD_COMPRESSION;
  }
  if (rkb)
    ravlin_dbg(rkb->rk, RAVLIN_DBG_MSG, "ZSTD",
               "Unable to decompress ZSTD (input buffer %zu, output buffer %llu): output would exceed "
               "message.max.bytes (%d)", inlen, size, rkb->rk->conf.message_max_bytes);
  return RAVLIN_RESP_ERR__BAD_COMPRESSION;
}
