// crc32c.h: CRC-32C (Castagnoli), with the processor's instruction when it
// has one and slicing-by-8 tables otherwise.
#ifndef CRC32C_H
#define CRC32C_H

#include <cstddef>
#include <cstdint>

/* Detects the instruction and builds the tables; the library's global
 * initialisation calls it once, kes_crc32c also runs it on first use. */
void kes_crc32c_global_init(void);
uint32_t kes_crc32c(uint32_t crc, const void *buf, size_t len);

/* The two paths, for tests and benchmarks. crc32c_hw requires SSE4.2
 * (kes_crc32c_hw_available). */
uint32_t crc32c_sw(uint32_t crc, const void *buf, size_t len);
uint32_t crc32c_hw(uint32_t crc, const void *buf, size_t len);
bool kes_crc32c_hw_available(void);

#endif /* CRC32C_H */
