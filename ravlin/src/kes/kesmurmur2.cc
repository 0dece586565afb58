// kesmurmur2.cc: murmur2 and FNV-1a, which must agree bit for bit with other
// Kafka clients' partitioners, and the per-thread jitter.
#include "kes/kesmurmur2.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <thread>

uint32_t kes_murmur2(const void *key, size_t len) {
  const uint32_t seed = 0x9747b28c;
  const uint32_t m = 0x5bd1e995;
  const int r = 24;
  uint32_t h = seed ^ static_cast<uint32_t>(len);
  const auto *data = static_cast<const unsigned char *>(key);
  while (len >= 4) {
    uint32_t k;
    memcpy(&k, data, 4); /* the key may be unaligned; x86-64 is little-endian */
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    data += 4;
    len -= 4;
  }
  switch (len) {
    case 3: h ^= static_cast<uint32_t>(data[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<uint32_t>(data[1]) << 8; [[fallthrough]];
    case 1:
      h ^= data[0];
      h *= m;
      break;
    default: break;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

uint32_t kes_fnv1a(const void *key, size_t len) {
  const uint32_t prime = 0x01000193;
  uint32_t h = 0x811c9dc5;
  const auto *data = static_cast<const unsigned char *>(key);
  for (size_t i = 0; i < len; i++) {
    h ^= data[i];
    h *= prime;
  }
  /* Other clients take the absolute value of the signed hash; INT32_MIN stays. */
  if (h == 0x80000000u) return h;
  auto s = static_cast<int32_t>(h);
  return static_cast<uint32_t>(s < 0 ? -s : s);
}

namespace {
thread_local unsigned int kes_rand_seed = 0;
}

int kes_jitter(int low, int high) {
  if (!kes_rand_seed) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    kes_rand_seed = static_cast<unsigned int>(tv.tv_usec / 1000) ^
                    static_cast<unsigned int>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  }
  return low + (rand_r(&kes_rand_seed) % ((high - low) + 1));
}

void kes_array_shuffle(void *base, size_t nmemb, size_t entry_size) {
  auto *p = static_cast<char *>(base);
  char *tmp = static_cast<char *>(alloca(entry_size));
  for (size_t i = nmemb > 0 ? nmemb - 1 : 0; i > 0; i--) {
    size_t j = static_cast<size_t>(kes_jitter(0, static_cast<int>(i)));
    if (i == j) continue;
    memcpy(tmp, p + i * entry_size, entry_size);
    memcpy(p + i * entry_size, p + j * entry_size, entry_size);
    memcpy(p + j * entry_size, tmp, entry_size);
  }
}
