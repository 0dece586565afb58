// CRC-32C on both paths, murmur2, FNV-1a and the jitter.
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kes/crc32c.h"
#include "kes/kesmurmur2.h"

namespace {

// The expected value is the standard CRC-32C check value for the nine digits. Both implementations
// must return it whether the input arrives whole or in pieces.
TEST(Crc32c, CheckValueOnBothPaths) {
  const char *digits = "123456789";
  EXPECT_EQ(crc32c_sw(0, digits, 9), 0xe3069283u);
  EXPECT_EQ(kes_crc32c(0, digits, 9), 0xe3069283u);
  // A finished CRC is passed back in as the starting value, so "1234" followed by "56789" must
  // equal one nine-byte call.
  EXPECT_EQ(kes_crc32c(kes_crc32c(0, digits, 4), digits + 4, 5), 0xe3069283u);
  EXPECT_EQ(crc32c_sw(crc32c_sw(0, digits, 4), digits + 4, 5), 0xe3069283u);
  // Zero bytes leave the running value untouched, so an empty chunk in a chain is harmless.
  EXPECT_EQ(kes_crc32c(0x1234, digits, 0), 0x1234u);
  if (kes_crc32c_hw_available()) {
    EXPECT_EQ(crc32c_hw(0, digits, 9), 0xe3069283u);
  } else {
    GTEST_SKIP() << "no CRC-32C instruction on this processor";
  }
}

TEST(Crc32c, LongInputsAgreeAcrossPathsAndAlignments) {
  std::vector<unsigned char> data(30000 + 8);
  uint32_t x = 1;
  for (auto &b : data) {
    // Unsigned wraparound from a fixed start gives the same bytes on every run; the first x is
    // 0x41c67ea6, which stores 0xc6.
    x = x * 1103515245 + 12345;
    b = static_cast<unsigned char>(x >> 16);
  }
  /* Known vector: 32 zero bytes. */
  std::vector<unsigned char> zeros(32, 0);
  EXPECT_EQ(crc32c_sw(0, zeros.data(), zeros.size()), 0x8a9136aau);
  // The skip leaves the test at once, so the software vector is checked above it and still counts
  // on processors without the instruction.
  if (!kes_crc32c_hw_available()) GTEST_SKIP() << "no CRC-32C instruction";
  EXPECT_EQ(crc32c_hw(0, zeros.data(), zeros.size()), 0x8a9136aau);
  for (size_t off : {0, 1, 3, 7}) {
    // The eight spare bytes cover the largest offset, since 7 + 30000 stays within 30008. Lengths
    // 773 and 769 leave tails of 5 and 1 bytes after whole eight-byte words.
    for (size_t len : {size_t{30000}, size_t{3 * 8192}, size_t{3 * 256 + 5}, size_t{769}}) {
      EXPECT_EQ(crc32c_hw(0, data.data() + off, len), crc32c_sw(0, data.data() + off, len))
          << off << " " << len;
    }
  }
}

TEST(Murmur2, VectorsAndAlignment) {
  /* Values other Kafka clients compute for these keys. */
  struct Case {
    const char *key;
    uint32_t hash;
  } cases[] = {
      {"kafka", 0xd067cf64},
      {"giberish123456789", 0x8f552b0c},
      {"1234", 0x9fc97b14},
      {"234", 0xe7c009ca},
      {"34", 0x873930da},
      {"4", 0x5a4b5ca1},
      {"PreAmbleWillBeRemoved,ThePrePartThatIs", 0x78424f1c},
      {"reallylongstringthatwillberemoved", 0x979efd54},
  };
  for (const auto &c : cases) EXPECT_EQ(kes_murmur2(c.key, strlen(c.key)), c.hash) << c.key;
  // With an empty key the seed is XORed with length 0 and no data is mixed in, so only the final
  // mixing steps remain.
  uint32_t h = 0x9747b28c;
  h ^= h >> 13;
  h *= 0x5bd1e995;
  h ^= h >> 15;
  EXPECT_EQ(kes_murmur2("", 0), h);
  char buf[32];
  // The terminator is not copied, so the hash must stop at the given length.
  memcpy(buf + 1, "kafka", 5);
  EXPECT_EQ(kes_murmur2(buf + 1, 5), kes_murmur2("kafka", 5));
}

TEST(Fnv1a, VectorsAndSign) {
  // The FNV offset basis 0x811c9dc5 is negative when signed, and negating it gives 0x7ee3623b.
  EXPECT_EQ(kes_fnv1a("", 0), 0x7ee3623bu);
  /* FNV-1a of "a" is 0xe40c292c; as a signed value it is negative, so its
   * absolute value is returned. */
  EXPECT_EQ(kes_fnv1a("a", 1), static_cast<uint32_t>(-static_cast<int32_t>(0xe40c292cu)));
  EXPECT_EQ(kes_fnv1a("foobar", 6), static_cast<uint32_t>(-static_cast<int32_t>(0xbf9cf968u)));
  for (int i = 0; i < 1000; i++) {
    std::string k = "key" + std::to_string(i);
    EXPECT_GE(static_cast<int32_t>(kes_fnv1a(k.data(), k.size())), 0);
  }
}

TEST(Jitter, RangeAndShuffle) {
  for (int i = 0; i < 100; i++) EXPECT_EQ(kes_jitter(5, 5), 5);
  std::set<int> seen;
  // Both bounds are inclusive; with even draws, 200 tries make missing either value vanishingly
  // unlikely.
  for (int i = 0; i < 200; i++) seen.insert(kes_jitter(0, 1));
  EXPECT_EQ(seen, (std::set<int>{0, 1}));
  int one[] = {42};
  kes_array_shuffle(one, 1, sizeof(int));
  kes_array_shuffle(one, 0, sizeof(int));
  EXPECT_EQ(one[0], 42);
  int v[16];
  for (int i = 0; i < 16; i++) v[i] = i;
  kes_array_shuffle(v, 16, sizeof(int));
  // Sixteen distinct values show that no element was duplicated over another. Order is not
  // checked, because a shuffle may return the original arrangement.
  std::set<int> all(v, v + 16);
  EXPECT_EQ(all.size(), 16u);
}

}  // namespace

namespace {

// Threads that checksum and draw jitter at once share only the read-only
// tables; each has its own random seed.
TEST(Crc32c, ConcurrentUse) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        if (kes_crc32c(0, "123456789", 9) == 0xe3069283u) good++;
        int j = kes_jitter(0, 10);
        if (j >= 0 && j <= 10) good++;
      }
    });
  }
  // Joining comes before the read so that the count is final: 4 threads times 200 rounds times 2
  // checks is 1600.
  for (auto &th : threads) th.join();
  EXPECT_EQ(good.load(), 4 * 400);
}

}  // namespace
