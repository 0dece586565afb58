// LZ4 frames for message sets, with the legacy header checksum of message
// version 0 (computed over the magic as well) converted in both directions.
#include <lz4frame.h>
#include <xxhash.h>

#include <cinttypes>
#include <cstring>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "msgset/ravlin_compression.h"

namespace {

constexpr uint8_t kMagic[4] = {0x04, 0x22, 0x4d, 0x18};

/* Rewrites the header checksum: legacy (over the magic too) or proper. */
bool fix_hc(ravlin_broker_t *rkb, uint8_t *buf, size_t len, bool to_legacy) {
  const char *fac = to_legacy ? "LZ4FIXDOWN" : "LZ4FIXUP";
  const char *what = to_legacy ? "break" : "fix-up";
  if (len < 7 || std::memcmp(buf, kMagic, 4)) {
    if (rkb)
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, fac, "Unable to %s legacy LZ4 framing (%zu bytes): invalid length or magic value",
                     what, len);
    return false;
  }
  // The checksum byte follows the FLG byte at 4 and the BD byte at 5, so it sits at 6. When FLG
  // bit 0x08 announces an 8-byte content size in between, it moves to 14 and the header needs at
  // least 15 bytes.
  size_t hc_of = 6;
  if (buf[4] & 0x08) {
    if (len < 15) {
      if (rkb)
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, fac, "Unable to %s legacy LZ4 framing (%zu bytes): requires %zu bytes", what,
                       len, static_cast<size_t>(15));
      return false;
    }
    hc_of = 14;
  }
  // The checksum is the second-lowest byte of the header's XXH32. The legacy form hashes from byte
  // 0, the proper one from byte 4: with a content size that is 14 bytes against 10.
  uint8_t hc = to_legacy ? static_cast<uint8_t>((XXH32(buf, hc_of, 0) >> 8) & 0xff)
                         : static_cast<uint8_t>((XXH32(buf + 4, hc_of - 4, 0) >> 8) & 0xff);
  if (hc != buf[hc_of]) buf[hc_of] = hc;
  return true;
}

}  // namespace

// Writes one LZ4 frame: begin, one update per slice segment, end, with of as the running output
// position. Failures after the context is made just set err, so that the context is freed in one
// place and the block is handed out on success alone.
ravlin_resp_err_t ravlin_lz4_compress(ravlin_broker_t *rkb, bool proper_hc, int comp_level, kes_slice_t *slice,
                                      void **outbuf, size_t *outlenp) {
  size_t len = kes_slice_remains(slice);
  size_t bound = LZ4F_compressBound(len, nullptr);
  if (LZ4F_isError(bound)) {
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "LZ4COMPR", "Unable to query LZ4 compressed size (for %zu uncompressed bytes): %s",
                   len, LZ4F_getErrorName(bound));
    return RAVLIN_RESP_ERR__BAD_MSG;
  }
  // LZ4F_compressBound covers the blocks and the frame end but not the frame header, for which the
  // extra 1000 bytes leave room.
  size_t out_sz = bound + 1000;
  auto *out = static_cast<uint8_t *>(kes_malloc(out_sz));
  LZ4F_cctx *cctx;
  size_t r = LZ4F_createCompressionContext(&cctx, LZ4F_VERSION);
  if (LZ4F_isError(r)) {
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "LZ4COMPR", "Unable to create LZ4 compression context: %s", LZ4F_getErrorName(r));
    std::free(out);
    return RAVLIN_RESP_ERR__CRIT_SYS_RESOURCE;
  }
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.compressionLevel = comp_level;
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
  size_t of = 0;
  r = LZ4F_compressBegin(cctx, out, out_sz, &prefs);
  if (LZ4F_isError(r)) {
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "LZ4COMPR", "Unable to begin LZ4 compression (out buffer is %zu bytes): %s", out_sz,
                   LZ4F_getErrorName(r));
    err = RAVLIN_RESP_ERR__BAD_COMPRESSION;
  } else {
    of = r;
    const void *p;
    size_t plen;
    while ((plen = kes_slice_reader(slice, &p))) {
      // An update may return 0 because LZ4F holds the input back until it has a full block;
      // LZ4F_compressEnd flushes what is left.
      r = LZ4F_compressUpdate(cctx, out + of, out_sz - of, p, plen, nullptr);
      if (LZ4F_isError(r)) {
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "LZ4COMPR",
                       "LZ4 compression failed (at of %zu bytes, with %zu bytes remaining in out buffer): %s", plen,
                       out_sz - of, LZ4F_getErrorName(r));
        err = RAVLIN_RESP_ERR__BAD_COMPRESSION;
        break;
      }
      of += r;
    }
    if (!err) {
      r = LZ4F_compressEnd(cctx, out + of, out_sz - of, nullptr);
      if (LZ4F_isError(r)) {
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "LZ4COMPR", "Failed to finalize LZ4 compression of %zu bytes: %s", len,
                       LZ4F_getErrorName(r));
        err = RAVLIN_RESP_ERR__BAD_COMPRESSION;
      } else {
        of += r;
      }
    }
    // The header is rewritten last, in the finished frame, and just for the legacy form; LZ4F
    // itself writes the proper checksum.
    if (!err && !proper_hc && !fix_hc(rkb, out, of, true)) err = RAVLIN_RESP_ERR__BAD_COMPRESSION;
  }
  LZ4F_freeCompressionContext(cctx);
  if (err) {
    std::free(out);
    return err;
  }
  *outbuf = out;
  *outlenp = of;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Decodes one frame into a block that grows up to the cap. The input must hold exactly one
// complete frame. With proper_hc false the header checksum in inbuf is overwritten in place, so
// inbuf must be writable.
ravlin_resp_err_t ravlin_lz4_decompress(ravlin_broker_t *rkb, bool proper_hc, int64_t offset, char *inbuf, size_t inlen,
                                        void **outbuf, size_t *outlenp) {
  LZ4F_dctx *dctx;
  size_t r = LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION);
  if (LZ4F_isError(r)) {
    if (rkb)
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "LZ4DECOMPR", "Unable to create LZ4 decompression context: %s",
                     LZ4F_getErrorName(r));
    return RAVLIN_RESP_ERR__CRIT_SYS_RESOURCE;
  }
  const char *hcname = proper_hc ? "proper" : "legacy";
  size_t cap = ravlin_decompress_max(rkb);
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
  char *out = nullptr;
  size_t out_sz = 0, out_of = 0, in_of = 0;
  bool complete = false;
  LZ4F_frameInfo_t fi{};
  if (!proper_hc && !fix_hc(rkb, reinterpret_cast<uint8_t *>(inbuf), inlen, false)) {
    err = RAVLIN_RESP_ERR__BAD_COMPRESSION;
    goto done;
  }
  in_of = inlen;
  // in_of goes in as the bytes available and comes back as the header bytes consumed, so decoding
  // continues right after the header.
  r = LZ4F_getFrameInfo(dctx, &fi, inbuf, &in_of);
  if (LZ4F_isError(r)) {
    if (rkb)
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "LZ4DECOMPR", "Failed to gather LZ4 frame info: %s", LZ4F_getErrorName(r));
    err = RAVLIN_RESP_ERR__BAD_COMPRESSION;
    goto done;
  }
  // The declared size is used when it is plausible, at most 255 times the input. For 1000 input
  // bytes a claim of 200000 is used, while 300000 is ignored and the first guess is 4000, limited
  // by message.max.bytes.
  if (fi.contentSize && fi.contentSize <= static_cast<uint64_t>(inlen) * 255) {
    out_sz = static_cast<size_t>(fi.contentSize);
  } else {
    size_t mmb = rkb ? static_cast<size_t>(rkb->rk->conf.message_max_bytes) : 1000000;
    out_sz = inlen * 4 < mmb ? inlen * 4 : mmb;
  }
  if (out_sz > cap) out_sz = cap;
  if (out_sz < 64) out_sz = 64;
  out = static_cast<char *>(kes_malloc(out_sz));
  while (in_of < inlen) {
    size_t dst_sz = out_sz - out_of;
    size_t src_sz = inlen - in_of;
    // dst_sz and src_sz are capacities on entry and the bytes written and read on return. A result
    // of 0 means the frame is finished.
    r = LZ4F_decompress(dctx, out + out_of, &dst_sz, inbuf + in_of, &src_sz, nullptr);
    if (LZ4F_isError(r)) {
      if (rkb)
        ravlin_dbg(rkb->rk, RAVLIN_DBG_MSG, "LZ4DEC",
                 "Failed to LZ4 (%s HC) decompress message (offset %" PRId64 ") at payload offset %zu/%zu: %s", hcname,
                 offset, in_of, inlen, LZ4F_getErrorName(r));
      err = RAVLIN_RESP_ERR__BAD_COMPRESSION;
      goto done;
    }
    out_of += dst_sz;
    in_of += src_sz;
    if (r == 0) {
      complete = true;
      break;
    }
    if (out_of == out_sz) {
      // The buffer is full and the frame goes on: grow by three quarters, at least 1024, but not
      // past the cap. 4000 becomes 7000, and 64 becomes 1088. A buffer already at the cap ends the
      // decoding.
      size_t grow = out_sz * 3 / 4 > 1024 ? out_sz * 3 / 4 : 1024;
      if (out_sz >= cap) {
        if (rkb)
          ravlin_dbg(rkb->rk, RAVLIN_DBG_MSG, "LZ4DEC",
                     "Unable to decompress LZ4 (input buffer %zu, output buffer %zu): output would exceed "
                     "receive.message.max.bytes (%zu)", inlen, out_sz, cap);
        err = RAVLIN_RESP_ERR__BAD_COMPRESSION;
        goto done;
      }
      out_sz = out_sz + grow > cap ? cap : out_sz + grow;
      out = static_cast<char *>(kes_realloc(out, out_sz));
      if (rkb) rkb->c.zbuf_grow++;
    }
  }
  // Bytes left after a finished frame give BAD_MSG; input that ran out before the frame's end
  // gives BAD_COMPRESSION.
  if (complete && in_of < inlen) {
    if (rkb)
      ravlin_dbg(rkb->rk, RAVLIN_DBG_MSG, "LZ4DEC", "Failed to LZ4 (%s HC) decompress message (offset %" PRId64
                 "): %zu (out of %zu) bytes remaining", hcname, offset, inlen - in_of, inlen);
    err = RAVLIN_RESP_ERR__BAD_MSG;
  } else if (!complete) {
    // A frame that did not complete is not data.
    if (rkb)
      ravlin_dbg(rkb->rk, RAVLIN_DBG_MSG, "LZ4DEC", "Failed to LZ4 (%s HC) decompress message (offset %" PRId64
                 "): frame incomplete at payload offset %zu/%zu", hcname, offset, in_of, inlen);
    err = RAVLIN_RESP_ERR__BAD_COMPRESSION;
  }
// Early exits arrive here with out still nullptr or partly filled; the context is freed either
// way, and free accepts nullptr.
done:
  r = LZ4F_freeDecompressionContext(dctx);
  if (LZ4F_isError(r)) {
    if (rkb)
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "LZ4DECOMPR", "Failed to close LZ4 compression context: %s",
                     LZ4F_getErrorName(r));
    err = RAVLIN_RESP_ERR__BAD_COMPRESSION;
  }
  if (err) {
    std::free(out);
    return err;
  }
  *outbuf = out;
  *outlenp = out_of;
  return RAVLIN_RESP_ERR_NO_ERROR;
}
