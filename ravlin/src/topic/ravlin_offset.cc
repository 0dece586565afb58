// Offsets as text.
#include "topic/ravlin_offset.h"

#include <cinttypes>
#include <cstdio>

#include "ravlin_int.h"

const char *ravlin_offset2str(int64_t offset) {
  static thread_local char ret[16][32];
  static thread_local int i;
  i = (i + 1) % 16;
  char *buf = ret[i];
  if (offset >= 0)
    std::snprintf(buf, sizeof ret[i], "%" PRId64, offset);
  else if (offset == RAVLIN_OFFSET_BEGINNING)
    std::snprintf(buf, sizeof ret[i], "BEGINNING");
  else if (offset == RAVLIN_OFFSET_END)
    std::snprintf(buf, sizeof ret[i], "END");
  else if (offset == RAVLIN_OFFSET_STORED)
    std::snprintf(buf, sizeof ret[i], "STORED");
  else if (offset == RAVLIN_OFFSET_INVALID)
    std::snprintf(buf, sizeof ret[i], "INVALID");
  else if (offset <= RAVLIN_OFFSET_TAIL_BASE)
    std::snprintf(buf, sizeof ret[i], "TAIL(%lld)", static_cast<long long>(RAVLIN_OFFSET_TAIL_BASE - offset));
  else
    std::snprintf(buf, sizeof ret[i], "%" PRId64 "?", offset);
  return buf;
}
