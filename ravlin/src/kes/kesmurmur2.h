// kesmurmur2.h, kesfnv1a and randomness: the partitioners' key hashes and the
// library's jitter.
#ifndef KESMURMUR2_H
#define KESMURMUR2_H

#include <cstddef>
#include <cstdint>

uint32_t kes_murmur2(const void *key, size_t len);
uint32_t kes_fnv1a(const void *key, size_t len);
int kes_jitter(int low, int high);
void kes_array_shuffle(void *base, size_t nmemb, size_t entry_size);

#endif /* KESMURMUR2_H */
