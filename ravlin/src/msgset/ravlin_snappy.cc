// snappy for message sets: raw blocks and the snappy-java framing on top.
#include <arpa/inet.h>
#include <snappy-sinksource.h>
#include <snappy.h>

#include <cstring>

#include "broker/ravlin_broker.h"
#include "kes/kes_alloc.h"
#include "msgset/ravlin_compression.h"

namespace {

/* The slice's pieces as a snappy source, so scattered input compresses in one call. */
class SliceSource : public snappy::Source {
 public:
  // The total is taken before any piece is read, because reading consumes the slice. From then on
  // Skip counts it down, while Peek fetches pieces as they are needed.
  explicit SliceSource(kes_slice_t *slice) : slice_(slice), left_(kes_slice_remains(slice)) {}
  size_t Available() const override { return left_; }
  const char *Peek(size_t *len) override {
    // Reading a piece advances the slice, so a new one is fetched only when the current one is
    // used up. Repeated Peek calls without a Skip thus return the same bytes.
    if (!piece_len_) {
      const void *p;
      piece_len_ = kes_slice_reader(slice_, &p);
      piece_ = static_cast<const char *>(p);
      piece_of_ = 0;
    }
    *len = piece_len_ - piece_of_;
    return piece_ + piece_of_;
  }
  void Skip(size_t n) override {
    left_ -= n;
    // A piece may be consumed in parts: after skipping 60 of 100 bytes, Peek offers the remaining
    // 40. Once it is finished, the zeroed length makes the next Peek fetch another.
    piece_of_ += n;
    if (piece_of_ >= piece_len_) piece_len_ = piece_of_ = 0;
  }

 private:
  kes_slice_t *slice_;
  size_t left_;
  const char *piece_ = nullptr;
  size_t piece_len_ = 0;
  size_t piece_of_ = 0;
};

}  // namespace

ravlin_resp_err_t ravlin_snappy_compress_slice(ravlin_broker_t *, kes_slice_t *slice, void **outbuf, size_t *outlenp) {
  size_t len = kes_slice_remains(slice);
  // The sink below writes without bounds checks, so the buffer must hold the largest output
  // possible for this input. The caller takes over the buffer.
  size_t max = snappy::MaxCompressedLength(len);
  auto *out = static_cast<char *>(kes_malloc(max));
  SliceSource source(slice);
  snappy::UncheckedByteArraySink sink(out);
  *outlenp = snappy::Compress(&source, &sink);
  *outbuf = out;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

bool ravlin_snappy_uncompressed_length(const char *in, size_t inlen, size_t *lenp) {
  return snappy::GetUncompressedLength(in, inlen, lenp);
}

char *ravlin_snappy_uncompress(const char *in, size_t inlen, size_t *outlenp, size_t max_len, char *errstr,
                               size_t errstr_size) {
  size_t len;
  if (!ravlin_snappy_uncompressed_length(in, inlen, &len)) {
    std::snprintf(errstr, errstr_size, "Failed to get length of Snappy compressed payload");
    return nullptr;
  }
  // The length is read from the input itself, so it is held against the limit before memory is
  // allocated for it.
  if (len > max_len) {
    std::snprintf(errstr, errstr_size, "output would exceed receive.message.max.bytes (%zu)", max_len);
    return nullptr;
  }
  // Asks for at least one byte, so that an empty result is still a non-null pointer and differs
  // from failure.
  auto *out = static_cast<char *>(kes_malloc(len ? len : 1));
  if (!snappy::RawUncompress(in, inlen, out)) {
    std::free(out);
    std::snprintf(errstr, errstr_size, "%s", std::strerror(EINVAL));
    return nullptr;
  }
  *outlenp = len;
  return out;
}

bool ravlin_snappy_java_framed(const char *in, size_t inlen) {
  static const char magic[8] = {static_cast<char>(0x82), 'S', 'N', 'A', 'P', 'P', 'Y', 0};
  // The framing header is 16 bytes and the first chunk length 4 more, so data must go beyond 20
  // bytes to hold a chunk.
  return inlen > 20 && !std::memcmp(in, magic, sizeof magic);
}

// Expects inbuf to start at the first chunk length, past the framing header. The first pass checks
// the chunks and adds up their sizes, the second decompresses them into one buffer of exactly that
// total.
char *ravlin_snappy_java_uncompress(const char *inbuf, size_t inlen, size_t *outlenp, size_t max_len, char *errstr,
                                    size_t errstr_size) {
  if (inlen < 4) {
    if (inlen)
      std::snprintf(errstr, errstr_size, "%zu trailing bytes in Snappy-java framed compressed data", inlen);
    else
      std::snprintf(errstr, errstr_size, "Empty Snappy-java framed data");
    return nullptr;
  }
  char *out = nullptr;
  size_t total = 0;
  for (int pass = 1; pass <= 2; pass++) {
    size_t of = 0, uof = 0;
    while (of + 4 <= inlen) {
      uint32_t clen;
      std::memcpy(&clen, inbuf + of, 4);
      clen = ntohl(clen);
      of += 4;
      // Compared with the bytes left instead of adding clen to the position, which rules out
      // overflow.
      if (clen > inlen - of) {
        std::snprintf(errstr, errstr_size, "Invalid snappy-java chunk length %d > %zd available bytes",
                      static_cast<int>(clen), static_cast<ssize_t>(inlen - of));
        // out is still null in the first pass, where this does nothing.
        std::free(out);
        return nullptr;
      }
      size_t ulen;
      if (!snappy::GetUncompressedLength(inbuf + of, clen, &ulen)) {
        std::snprintf(errstr, errstr_size,
                      "Failed to get length of (snappy-java framed) Snappy compressed payload (clen %d)",
                      static_cast<int>(clen));
        std::free(out);
        return nullptr;
      }
      if (pass == 1) {
        total += ulen;
        // Checked after each chunk, so many small chunks cannot add up past the limit.
        if (total > max_len) {
          std::snprintf(errstr, errstr_size, "output would exceed receive.message.max.bytes (%zu)", max_len);
          return nullptr;
        }
      } else {
        // Keeps each chunk within the space left in the output before it is written.
        if (ulen > total - uof || !snappy::RawUncompress(inbuf + of, clen, out + uof)) {
          std::snprintf(errstr, errstr_size, "Failed to decompress Snappy-java framed payload of size %d: %s",
                        static_cast<int>(clen), std::strerror(EINVAL));
          std::free(out);
          return nullptr;
        }
        uof += ulen;
      }
      of += clen;
    }
    if (pass == 1) {
      // Fewer than 4 bytes were left for another chunk length: 10 bytes holding one 4-byte chunk
      // stop at 8, with 2 trailing.
      if (of != inlen) {
        std::snprintf(errstr, errstr_size, "%zu trailing bytes in Snappy-java framed compressed data", inlen - of);
        return nullptr;
      }
      if (total == 0) {
        std::snprintf(errstr, errstr_size, "Empty Snappy-java framed data");
        return nullptr;
      }
      out = static_cast<char *>(kes_malloc(total));
    }
  }
  *outlenp = total;
  return out;
}
