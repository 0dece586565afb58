// ravlin_compression.h: the four Kafka compression codecs behind one shape:
// compress the bytes of a buffer slice into one new block, or decompress one
// contiguous block into a new block. Kafka's framing lives here too: the gzip
// wrapper, snappy-java chunks, the legacy LZ4 header checksum.
//
// Every decompressor is capped at receive.message.max.bytes: a payload that
// would inflate beyond it is refused (RAVLIN_RESP_ERR__BAD_COMPRESSION). The
// decompressors take a nullptr broker (mock brokers, tools): no debug lines,
// and the cap is receive.message.max.bytes' default, 100,000,000 bytes. The
// compressors log their failures through the broker and need one.
#ifndef RAVLIN_COMPRESSION_H
#define RAVLIN_COMPRESSION_H

#include <cstddef>
#include <cstdint>

#include "kes/kesbuf.h"
#include "ravlin_int.h"

/* Codec numbers (attribute bits 0-2, and compression.codec). */
enum : int {
  RAVLIN_COMPRESSION_NONE = 0,
  RAVLIN_COMPRESSION_GZIP = 1,
  RAVLIN_COMPRESSION_SNAPPY = 2,
  RAVLIN_COMPRESSION_LZ4 = 3,
  RAVLIN_COMPRESSION_ZSTD = 4,
  RAVLIN_COMPRESSION_INHERIT = 5,
};
/* "none", "gzip", ...; "codec0x%x?" for others. */
const char *ravlin_compression2str(int codec);

ravlin_resp_err_t ravlin_gzip_compress(ravlin_broker_t *rkb, int comp_level, kes_slice_t *slice, void **outbuf,
                                       size_t *outlenp);
/* Two passes (count, then inflate) unless *decompressed_lenp is non-zero on
 * entry. nullptr on failure: a malformed or unterminated stream, or more than
 * max_len bytes (then *too_large is set). The block has a zero byte after
 * the reported length. */
void *kes_gz_decompress(const void *compressed, int compressed_len, uint64_t *decompressed_lenp, size_t max_len,
                        bool *too_large);

ravlin_resp_err_t ravlin_snappy_compress_slice(ravlin_broker_t *rkb, kes_slice_t *slice, void **outbuf, size_t *outlenp);
/* The uncompressed length a raw snappy block declares; false when it cannot be read. */
bool ravlin_snappy_uncompressed_length(const char *in, size_t inlen, size_t *lenp);
/* A raw snappy block, refused beyond max_len; nullptr with a text on failure. */
char *ravlin_snappy_uncompress(const char *in, size_t inlen, size_t *outlenp, size_t max_len, char *errstr,
                               size_t errstr_size);
/* snappy-java framing: in is the data after the 16-byte header. */
char *ravlin_snappy_java_uncompress(const char *in, size_t inlen, size_t *outlenp, size_t max_len, char *errstr,
                                    size_t errstr_size);
/* The snappy-java magic 0x82 "SNAPPY" 0x00 on a payload longer than 20 bytes. */
bool ravlin_snappy_java_framed(const char *in, size_t inlen);

ravlin_resp_err_t ravlin_lz4_compress(ravlin_broker_t *rkb, bool proper_hc, int comp_level, kes_slice_t *slice,
                                      void **outbuf, size_t *outlenp);
ravlin_resp_err_t ravlin_lz4_decompress(ravlin_broker_t *rkb, bool proper_hc, int64_t offset, char *inbuf, size_t inlen,
                                        void **outbuf, size_t *outlenp);

ravlin_resp_err_t ravlin_zstd_compress(ravlin_broker_t *rkb, int comp_level, kes_slice_t *slice, void **outbuf,
                                       size_t *outlenp);
ravlin_resp_err_t ravlin_zstd_decompress(ravlin_broker_t *rkb, char *inbuf, size_t inlen, void **outbuf, size_t *outlenp);

/* The decompressors' cap: the handle's receive.message.max.bytes. */
size_t ravlin_decompress_max(ravlin_broker_t *rkb);

#endif /* RAVLIN_COMPRESSION_H */
