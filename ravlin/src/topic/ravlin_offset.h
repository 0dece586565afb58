// ravlin_offset.h: offsets as text. Logical offsets (RAVLIN_OFFSET_*, ravlin.h)
// name rules, never positions.
#ifndef RAVLIN_OFFSET_H
#define RAVLIN_OFFSET_H

#include <cstdint>

/* "BEGINNING", "END", "STORED", "INVALID", "TAIL(n)", other negative values
 * with a "?", else the number; one of 16 rotating per-thread buffers. */
const char *ravlin_offset2str(int64_t offset);

#endif /* RAVLIN_OFFSET_H */
