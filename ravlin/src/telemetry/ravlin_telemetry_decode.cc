// ravlin_telemetry_decode.cc: decompression and OTLP decoding of pushed
// telemetry. Every message is read with nanopb; each step binds the
// callbacks of its message's fields and decodes from the sub-stream nanopb
// hands it, so nothing is kept but the element being reported.
#include "telemetry/ravlin_telemetry_decode.h"

#include <pb_decode.h>
#include <snappy.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "msgset/ravlin_compression.h"
#include "ravlin_otlp_metrics.pb.h"

namespace {

using Iface = ravlin_telemetry_decode_interface_t;

// The result is never null, so callers can pass it straight to a %s conversion.
const char *stream_error(const pb_istream_t *stream) {
  const char *e = PB_GET_ERROR(stream);
  return e ? e : "(none)";
}

// Only reports, and does nothing when the decode_error callback is null. The caller still has to
// return false itself to make nanopb stop.
#define DECODE_ERROR(iface, ...) \
  do {                           \
    if ((iface)->decode_error) (iface)->decode_error((iface)->opaque, __VA_ARGS__); \
  } while (0)

// Serves every string field bound here: attribute keys and values, metric names and descriptions,
// scope name and version. The receiver is not told which field a string came from and has to work
// it out from the order of the calls. The bytes live on this function's stack, so a receiver that
// keeps them must copy them.
bool decode_string(pb_istream_t *stream, const pb_field_t *, void **arg) {
  const Iface *iface = static_cast<const Iface *>(*arg);
  uint8_t buffer[1024] = {};
  // One byte stays reserved for the terminating NUL that the zero fill supplies: 1023 bytes are
  // accepted, 1024 fail the whole decode.
  if (stream->bytes_left > sizeof buffer - 1) {
    DECODE_ERROR(iface, "String too long for buffer");
    return false;
  }
  // The sub-stream ends where the field ends, so bytes_left is exactly the length of the string.
  if (!pb_read(stream, buffer, stream->bytes_left)) {
    DECODE_ERROR(iface, "Failed to read string");
    return false;
  }
  if (iface->decoded_string) iface->decoded_string(iface->opaque, buffer);
  return true;
}

// nanopb carries the argument as a plain void pointer, hence the const_cast; the decoders cast it
// back to const and do not write through it.
void bind(pb_callback_t &cb, bool (*fn)(pb_istream_t *, const pb_field_t *, void **), const Iface *iface) {
  cb.funcs.decode = fn;
  cb.arg = const_cast<Iface *>(iface);
}

// The key and a string value are reported while pb_decode runs, an integer value only after it
// returns. An integer therefore follows its key whatever the field order in the payload: node.id =
// 5 gives decoded_string("node.id"), then decoded_int64(5).
bool decode_key_value(pb_istream_t *stream, const pb_field_t *, void **arg) {
  const Iface *iface = static_cast<const Iface *>(*arg);
  ravlin_otlp_KeyValue kv = ravlin_otlp_KeyValue_init_zero;
  bind(kv.key, decode_string, iface);
  bind(kv.value.string_value, decode_string, iface);
  if (!pb_decode(stream, ravlin_otlp_KeyValue_fields, &kv)) {
    DECODE_ERROR(iface, "Failed to decode KeyValue: %s", stream_error(stream));
    return false;
  }
  // A KeyValue with no value, or with a string value, has no integer to report, and that is not an
  // error.
  if (kv.has_value && kv.value.has_int_value && iface->decoded_int64)
    iface->decoded_int64(iface->opaque, kv.value.int_value);
  return true;
}

// Attributes are reported from inside pb_decode and the point itself afterwards, so a receiver
// sees the node.id of a point before its value.
bool decode_number_data_point(pb_istream_t *stream, const pb_field_t *, void **arg) {
  const Iface *iface = static_cast<const Iface *>(*arg);
  ravlin_otlp_NumberDataPoint p = ravlin_otlp_NumberDataPoint_init_zero;
  bind(p.attributes, decode_key_value, iface);
  if (!pb_decode(stream, ravlin_otlp_NumberDataPoint_fields, &p)) {
    DECODE_ERROR(iface, "Failed to decode NumberDataPoint: %s", stream_error(stream));
    return false;
  }
  if (iface->decoded_NumberDataPoint) {
    // Zeroed so that which_value stays 0 when the payload carries neither kind of value.
    ravlin_telemetry_number_data_point_t d{};
    d.start_time_unix_nano = p.start_time_unix_nano;
    d.time_unix_nano = p.time_unix_nano;
    // The value is a union, so only the member named by the tag may be read. The tag is mapped to
    // the header's own constants, which keeps the generated nanopb header out of the callers.
    if (p.which_value == ravlin_otlp_NumberDataPoint_as_double_tag) {
      d.which_value = RAVLIN_OTLP_AS_DOUBLE;
      d.value.as_double = p.value.as_double;
    } else if (p.which_value == ravlin_otlp_NumberDataPoint_as_int_tag) {
      d.which_value = RAVLIN_OTLP_AS_INT;
      d.value.as_int = p.value.as_int;
    }
    iface->decoded_NumberDataPoint(iface->opaque, &d);
  }
  return true;
}

/* Called with the Metric's data field before the data is decoded. */
bool data_msg_callback(pb_istream_t *, const pb_field_t *field, void **arg) {
  const Iface *iface = static_cast<const Iface *>(*arg);
  // Gauge and sum share storage inside the Metric, so their data_points callback cannot be bound
  // before the tag is known. It is bound here through pData, just before nanopb decodes the
  // submessage. The type is reported first, so it precedes the points.
  if (field->tag == ravlin_otlp_Metric_gauge_tag) {
    if (iface->decoded_type) iface->decoded_type(iface->opaque, 1);
    bind(static_cast<ravlin_otlp_Gauge *>(field->pData)->data_points, decode_number_data_point, iface);
  } else if (field->tag == ravlin_otlp_Metric_sum_tag) {
    if (iface->decoded_type) iface->decoded_type(iface->opaque, 0);
    bind(static_cast<ravlin_otlp_Sum *>(field->pData)->data_points, decode_number_data_point, iface);
  }
  // Another tag binds nothing, and returning true lets the decoding go on.
  return true;
}

// For a metric as the encoder writes it, the calls come as name, description, type, then the data
// point with its attributes.
bool decode_metric(pb_istream_t *stream, const pb_field_t *, void **arg) {
  const Iface *iface = static_cast<const Iface *>(*arg);
  ravlin_otlp_Metric m = ravlin_otlp_Metric_init_zero;
  bind(m.name, decode_string, iface);
  bind(m.description, decode_string, iface);
  m.cb_data.funcs.decode = data_msg_callback;
  m.cb_data.arg = const_cast<Iface *>(iface);
  if (!pb_decode(stream, ravlin_otlp_Metric_fields, &m)) {
    DECODE_ERROR(iface, "Failed to decode Metric: %s", stream_error(stream));
    return false;
  }
  return true;
}

bool decode_scope_metrics(pb_istream_t *stream, const pb_field_t *, void **arg) {
  const Iface *iface = static_cast<const Iface *>(*arg);
  ravlin_otlp_ScopeMetrics sm = ravlin_otlp_ScopeMetrics_init_zero;
  bind(sm.scope.name, decode_string, iface);
  bind(sm.scope.version, decode_string, iface);
  // nanopb calls the bound function once for each element of a repeated field, so every Metric is
  // decoded into a fresh local.
  bind(sm.metrics, decode_metric, iface);
  if (!pb_decode(stream, ravlin_otlp_ScopeMetrics_fields, &sm)) {
    DECODE_ERROR(iface, "Failed to decode ScopeMetrics: %s", stream_error(stream));
    return false;
  }
  return true;
}

bool decode_resource_metrics(pb_istream_t *stream, const pb_field_t *, void **arg) {
  const Iface *iface = static_cast<const Iface *>(*arg);
  ravlin_otlp_ResourceMetrics rm = ravlin_otlp_ResourceMetrics_init_zero;
  bind(rm.resource.attributes, decode_key_value, iface);
  bind(rm.scope_metrics, decode_scope_metrics, iface);
  if (!pb_decode(stream, ravlin_otlp_ResourceMetrics_fields, &rm)) {
    DECODE_ERROR(iface, "Failed to decode ResourceMetrics: %s", stream_error(stream));
    return false;
  }
  return true;
}

}  // namespace

// Control goes down from MetricsData through ResourceMetrics, ScopeMetrics and Metric to
// NumberDataPoint and KeyValue, with iface passed along as the callback argument. All callbacks
// run before this returns. Elements reported ahead of a failure are not taken back, so a caller
// that gets false must discard what it has collected. An empty buffer is a valid empty message:
// true, with no callbacks.
bool ravlin_telemetry_decode_metrics(const ravlin_telemetry_decode_interface_t *iface, const void *buffer,
                                     size_t size) {
  ravlin_otlp_MetricsData md = ravlin_otlp_MetricsData_init_zero;
  bind(md.resource_metrics, decode_resource_metrics, iface);
  pb_istream_t stream = pb_istream_from_buffer(static_cast<const pb_byte_t *>(buffer), size);
  if (!pb_decode(&stream, ravlin_otlp_MetricsData_fields, &md)) {
    DECODE_ERROR(iface, "Failed to decode MetricsData: %s", stream_error(&stream));
    return false;
  }
  return true;
}

// The output parameters are written only on success. A null rkb silences the debug messages here;
// the results are still -1 or 0.
int ravlin_snappy_decompress(ravlin_broker_t *rkb, const char *compressed, size_t compressed_len, void **outbuf,
                             size_t *outlenp) {
  const size_t cap = ravlin_decompress_max(rkb);
  char errstr[128] = "";
  size_t outlen = 0;
  char *out;
  if (ravlin_snappy_java_framed(compressed, compressed_len)) {
    // The 16 bytes skipped are the snappy-java stream header; the chunks start right after it.
    out = ravlin_snappy_java_uncompress(compressed + 16, compressed_len - 16, &outlen, cap, errstr, sizeof errstr);
    if (!out) {
      if (rkb)
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "SNAPPY", "Snappy decompression for message failed: %s: ignoring message",
                       errstr);
      return -1;
    }
  } else {
    size_t len;
    // Catches a malformed length prefix with a message of its own. The length read is not used
    // further: the output limit is enforced through cap.
    if (!snappy::GetUncompressedLength(compressed, compressed_len, &len)) {
      if (rkb)
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "SNAPPY",
                       "Failed to get length of Snappy compressed payload for message (%zu bytes): ignoring message",
                       compressed_len);
      return -1;
    }
    out = ravlin_snappy_uncompress(compressed, compressed_len, &outlen, cap, errstr, sizeof errstr);
    if (!out) {
      if (rkb)
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_MSG, "SNAPPY",
                       "Failed to decompress Snappy payload for message (%zu bytes): %s: ignoring message",
                       compressed_len, errstr);
      return -1;
    }
  }
  *outbuf = out;
  *outlenp = outlen;
  return 0;
}

// On failure the output parameters keep their old values, so a caller must test the result before
// it reads or frees them.
int ravlin_telemetry_uncompress_metrics_payload(ravlin_broker_t *rkb, int compression_type, const void *compressed,
                                                size_t compressed_len, void **uncompressed,
                                                size_t *uncompressed_len) {
  void *out = nullptr;
  size_t outlen = 0;
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
  switch (compression_type) {
    case RAVLIN_COMPRESSION_GZIP: {
      // The gzip routine takes an int length; a larger value would not survive the cast below.
      if (compressed_len > INT32_MAX) return -1;
      uint64_t declen = 0;
      bool too_large = false;
      out = kes_gz_decompress(compressed, static_cast<int>(compressed_len), &declen, ravlin_decompress_max(rkb),
                              &too_large);
      // too_large is not consulted: output over the limit and corrupt input both end as -1.
      if (!out) return -1;
      outlen = static_cast<size_t>(declen);
      break;
    }
    case RAVLIN_COMPRESSION_SNAPPY:
      if (ravlin_snappy_decompress(rkb, static_cast<const char *>(compressed), compressed_len, &out, &outlen) == -1)
        return -1;
      break;
    case RAVLIN_COMPRESSION_LZ4: {
      // The legacy framing mode repairs the frame header checksum in place: work on a copy.
      char *copy = static_cast<char *>(std::malloc(compressed_len ? compressed_len : 1));
      // malloc(0) may return null, which would look like a lack of memory, so at least one byte is
      // asked for.
      if (!copy) return -1;
      std::memcpy(copy, compressed, compressed_len);
      err = ravlin_lz4_decompress(rkb, false, 0, copy, compressed_len, &out, &outlen);
      std::free(copy);
      break;
    }
    case RAVLIN_COMPRESSION_ZSTD:
      err = ravlin_zstd_decompress(rkb, const_cast<char *>(static_cast<const char *>(compressed)), compressed_len,
                                   &out, &outlen);
      break;
    // Only the four types above are accepted; 0 is refused too, so a payload that is not
    // compressed must not be sent through here.
    default:
      if (rkb) ravlin_log(rkb->rk, RAVLIN_LOG_WARNING, "TELEMETRY", "Unknown compression type: %d", compression_type);
      return -1;
  }
  // Reached with an error from lz4 or zstd only, as gzip and snappy failures have already
  // returned. free accepts the null left when no buffer was made.
  if (err) {
    std::free(out);
    return -1;
  }
  *uncompressed = out;
  *uncompressed_len = outlen;
  return 0;
}
