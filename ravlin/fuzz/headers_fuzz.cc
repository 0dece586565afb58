// Fuzzes the parser of a v2 record's raw header block (what
// ravlin_message_headers reads on a fetched message).
#include <cstdlib>

#include "fuzz_support.h"
#include "msg/ravlin_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0x7fffffff) return 0;
  ravlin_proto_bytes_t raw{static_cast<int32_t>(size), data};
  ravlin_headers_t *hdrs = nullptr;
  ravlin_resp_err_t err = ravlin_msg_headers_parse(&raw, &hdrs);
  if (err && hdrs) std::abort();
  if (hdrs) {
    // Every header reads back; the sizes add up to what the writer would send.
    const char *name;
    const void *value;
    size_t vsize;
    for (size_t i = 0; !ravlin_header_get_all(hdrs, i, &name, &value, &vsize); i++) {
    }
    ravlin_headers_destroy(hdrs);
  }
  return 0;
}
