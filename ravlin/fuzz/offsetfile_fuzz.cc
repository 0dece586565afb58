// Fuzzes the offset file store's reader: the input is a file's content
// (at most 21 bytes are read, as at store start); a parsed offset is the
// decimal number that leads it, else INVALID.
#include <cstdlib>
#include <cstring>

#include "consumer/ravlin_fetcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t n = size < 21 ? size : 21;
  int64_t off = ravlin_offset_file_parse(reinterpret_cast<const char *>(data), n);
  if (off != RAVLIN_OFFSET_INVALID && (n == 0 || (data[0] != '-' && (data[0] < '0' || data[0] > '9')))) std::abort();
  char path[4097];
  char topic[64];
  size_t tl = size < sizeof topic - 1 ? size : sizeof topic - 1;
  std::memcpy(topic, data, tl);
  topic[tl] = '\0';
  ravlin_offset_file_path(path, sizeof path, "/tmp/d", true, topic, 3, topic, static_cast<int>(tl));
  if (std::strlen(path) >= sizeof path) std::abort();
  return 0;
}
