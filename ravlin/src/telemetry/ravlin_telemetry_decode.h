// ravlin_telemetry_decode.h: telemetry payloads as clients push them: their
// decompression by compression type, and the decoding of an OTLP MetricsData
// message that reports what it holds through a table of callbacks.
#ifndef RAVLIN_TELEMETRY_DECODE_H
#define RAVLIN_TELEMETRY_DECODE_H

#include <cstddef>
#include <cstdint>

#include "ravlin_int.h"

/* A NumberDataPoint as decoded: which_value is the OTLP field number of the
 * value it holds (RAVLIN_OTLP_AS_DOUBLE, RAVLIN_OTLP_AS_INT), 0 for none. */
inline constexpr int RAVLIN_OTLP_AS_DOUBLE = 4;
inline constexpr int RAVLIN_OTLP_AS_INT = 6;
struct ravlin_telemetry_number_data_point_t {
  uint64_t start_time_unix_nano;
  uint64_t time_unix_nano; /* ns since the Unix epoch */
  int which_value;
  union {
    double as_double;
    int64_t as_int;
  } value;
};

/* What the decoder reports, in the order the fields stand in the payload;
 * any callback may be null. */
struct ravlin_telemetry_decode_interface_t {
  void (*decoded_string)(void *opaque, const uint8_t *decoded);
  void (*decoded_NumberDataPoint)(void *opaque, const ravlin_telemetry_number_data_point_t *decoded);
  void (*decoded_int64)(void *opaque, int64_t decoded);
  void (*decoded_type)(void *opaque, int type); /* 0 sum, 1 gauge */
  void (*decode_error)(void *opaque, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  void *opaque; /* not owned */
};

/* Decompresses a payload of compression type 1 (gzip), 2 (snappy), 3 (lz4) or
 * 4 (zstd), at most the handle's receive.message.max.bytes: 0 with a new
 * buffer (freed with free) and its length, -1 with nothing allocated. */
int ravlin_telemetry_uncompress_metrics_payload(ravlin_broker_t *rkb, int compression_type, const void *compressed,
                                                size_t compressed_len, void **uncompressed,
                                                size_t *uncompressed_len);
/* Raw snappy or snappy-java framing: 0 with a new buffer, or -1. */
int ravlin_snappy_decompress(ravlin_broker_t *rkb, const char *compressed, size_t compressed_len, void **outbuf,
                             size_t *outlenp);
/* true when the whole MetricsData was decoded, false after a failure
 * (reported through decode_error, innermost first). */
bool ravlin_telemetry_decode_metrics(const ravlin_telemetry_decode_interface_t *iface, const void *buffer,
                                     size_t size);

#endif /* RAVLIN_TELEMETRY_DECODE_H */
