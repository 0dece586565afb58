// The segmented buffer and slices: segment sizing, push and split, erase,
// seek, and the slice readers at their edges.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kes/crc32c.h"
#include "kes/kesbuf.h"

namespace {

std::vector<const kes_segment_t *> Segments(const kes_buf_t *b) {
  std::vector<const kes_segment_t *> v;
  for (const kes_segment_t *s = b->kes_bufs.tqh_first; s; s = s->seg_link.tqe_next) v.push_back(s);
  return v;
}

std::string Contents(const kes_buf_t *b) {
  kes_slice_t s;
  kes_slice_init_full(&s, b);
  std::string out(kes_slice_remains(&s), '\0');
  EXPECT_EQ(kes_slice_read(&s, out.data(), out.size()), out.size());
  return out;
}

TEST(KesBuf, FirstSegmentSizes) {
  kes_buf_t b;
  kes_buf_init(&b, 0, 0);
  EXPECT_EQ(kes_buf_write(&b, "x", 1), 0u);
  ASSERT_EQ(Segments(&b).size(), 1u);
  EXPECT_EQ(Segments(&b)[0]->seg_size, 288u);
  EXPECT_EQ(kes_buf_write(&b, "", 0), 1u);
  EXPECT_EQ(kes_buf_len(&b), 1u);
  kes_buf_destroy(&b);

  kes_buf_init(&b, 0, 0);
  std::string big(1000, 'q');
  kes_buf_write(&b, big.data(), big.size());
  ASSERT_EQ(Segments(&b).size(), 1u);
  EXPECT_EQ(Segments(&b)[0]->seg_size, 2000u);
  kes_buf_destroy(&b);
}

TEST(KesBuf, WritesCrossSegmentsAndUpdatesPatchInPlace) {
  kes_buf_t *b = kes_buf_new(2, 16);
  std::string data;
  for (int i = 0; i < 100; i++) {
    std::string piece = "chunk" + std::to_string(i) + ";";
    EXPECT_EQ(kes_buf_write(b, piece.data(), piece.size()), data.size());
    data += piece;
  }
  EXPECT_GT(Segments(b).size(), 1u);
  EXPECT_EQ(Contents(b), data);
  /* A placeholder patched after the fact, across a segment boundary. */
  size_t at = Segments(b)[0]->seg_of - 2;
  kes_buf_write_update(b, at, "WXYZ", 4);
  data.replace(at, 4, "WXYZ");
  EXPECT_EQ(Contents(b), data);
  EXPECT_DEATH(kes_buf_write_update(b, data.size() - 2, "XYZ", 3), "assert");
  EXPECT_DEATH(kes_buf_write_update(b, data.size(), "X", 1), "assert");
  kes_buf_destroy_free(b);
}

int pushed_freed = 0;
void FreePushed(void *p) {
  pushed_freed++;
  free(p);
}

TEST(KesBuf, PushSplitsTheWriteSegment) {
  kes_buf_t b;
  kes_buf_init(&b, 0, 0);
  kes_buf_write(&b, "abcde", 5);
  char *ext = static_cast<char *>(malloc(10));
  memcpy(ext, "0123456789", 10);
  kes_buf_push(&b, ext, 10, FreePushed);
  auto segs = Segments(&b);
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0]->seg_of, 5u);
  EXPECT_EQ(segs[1]->seg_of, 10u);
  EXPECT_EQ(segs[1]->seg_p, ext);
  EXPECT_EQ(segs[2]->seg_size, 283u);
  EXPECT_EQ(kes_buf_write(&b, "Z", 1), 15u);
  EXPECT_EQ(segs[2]->seg_absof, 15u);
  EXPECT_EQ(Contents(&b), "abcde0123456789Z");
  pushed_freed = 0;
  kes_buf_destroy(&b);
  EXPECT_EQ(pushed_freed, 1);
}

TEST(KesBuf, EraseWithinAndAcrossSegments) {
  kes_buf_t b;
  kes_buf_init(&b, 0, 0);
  kes_buf_write(&b, "abcdefgh", 8);
  EXPECT_EQ(kes_buf_erase(&b, 2, 3), 3u);
  EXPECT_EQ(kes_buf_len(&b), 5u);
  EXPECT_EQ(Contents(&b), "abfgh");
  EXPECT_EQ(kes_buf_erase(&b, 5, 1), 0u);
  EXPECT_EQ(kes_buf_erase(&b, 0, 0), 0u);
  kes_buf_destroy(&b);

  /* A writable pushed middle segment erased exactly disappears. */
  kes_buf_init(&b, 0, 0);
  kes_buf_write(&b, "abc", 3);
  char *mid = static_cast<char *>(malloc(4));
  memcpy(mid, "MIDL", 4);
  pushed_freed = 0;
  kes_buf_push0(&b, mid, 4, FreePushed, true);
  kes_buf_write(&b, "xyz", 3);
  ASSERT_EQ(Segments(&b).size(), 3u);
  EXPECT_EQ(kes_buf_erase(&b, 3, 4), 4u);
  EXPECT_EQ(pushed_freed, 1);
  auto segs = Segments(&b);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[1]->seg_absof, 3u);
  EXPECT_EQ(Contents(&b), "abcxyz");
  kes_buf_destroy(&b);
}

TEST(KesBuf, EraseOfReadOnlyDataIsAnInternalError) {
  kes_buf_t b;
  kes_buf_init(&b, 0, 0);
  kes_buf_push(&b, "const", 5, nullptr);
  EXPECT_DEATH(kes_buf_erase(&b, 1, 1),
               "INTERNAL ERROR: libravlin .*: kes_buf_erase\\(\\) called on read-only segment");
  kes_buf_destroy(&b);
}

TEST(KesBuf, WriteSeek) {
  kes_buf_t b;
  kes_buf_init(&b, 0, 0);
  EXPECT_EQ(kes_buf_write_seek(&b, 0), -1);
  kes_buf_write(&b, "abc", 3);
  char *ext = static_cast<char *>(malloc(3));
  memcpy(ext, "DEF", 3);
  pushed_freed = 0;
  kes_buf_push(&b, ext, 3, FreePushed);
  kes_buf_write(&b, "ghi", 3);
  EXPECT_EQ(kes_buf_write_seek(&b, kes_buf_len(&b)), -1);
  EXPECT_EQ(kes_buf_write_seek(&b, 1), 0);
  EXPECT_EQ(pushed_freed, 1);
  EXPECT_EQ(Segments(&b).size(), 1u);
  EXPECT_EQ(kes_buf_write(&b, "Z", 1), 1u);
  EXPECT_EQ(Contents(&b), "aZ");
  kes_buf_destroy(&b);
}

TEST(KesBuf, EnsureContigAndWritable) {
  kes_buf_t b;
  kes_buf_init(&b, 0, 0);
  kes_buf_write(&b, "ab", 2);
  EXPECT_EQ(kes_buf_write_ensure_contig(&b, 100), 286u); /* room already there */
  EXPECT_EQ(kes_buf_write_ensure_contig(&b, 1000), 1000u);
  char *p;
  ASSERT_EQ(kes_buf_get_writable(&b, &p), 1000u);
  memcpy(p, "resp", 4);
  kes_buf_write(&b, nullptr, 4);
  EXPECT_EQ(Contents(&b), "abresp");
  struct iovec iov[4];
  size_t cnt;
  EXPECT_EQ(kes_buf_get_write_iov(&b, iov, &cnt, 4, 10), 996u);
  EXPECT_EQ(cnt, 1u);
  EXPECT_EQ(kes_buf_get_write_iov(&b, iov, &cnt, 0, 10), 0u);
  EXPECT_EQ(cnt, 0u);
  kes_buf_destroy(&b);
}

class SliceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kes_buf_init(&b, 0, 0);
    kes_buf_push(&b, "0123", 4, nullptr);
    kes_buf_push(&b, "456789", 6, nullptr);
  }
  void TearDown() override { kes_buf_destroy(&b); }
  kes_buf_t b;
};

TEST_F(SliceTest, ReadShortLeavesPosition) {
  kes_slice_t s;
  ASSERT_EQ(kes_slice_init(&s, &b, 7, 3), 0);
  char out[8] = {};
  EXPECT_EQ(kes_slice_read(&s, out, 4), 0u);
  EXPECT_EQ(kes_slice_read(&s, out, 3), 3u);
  EXPECT_STREQ(out, "789");
  EXPECT_EQ(kes_slice_remains(&s), 0u);
  EXPECT_EQ(kes_slice_peek(&s, 0, out, 2), 2u);
  EXPECT_EQ(std::string(out, 2), "78");
  EXPECT_EQ(kes_slice_init(&s, &b, 10, 0), -1);
  EXPECT_EQ(kes_slice_init(&s, &b, 8, 5), -1);
}

TEST_F(SliceTest, EnsureContigDoesNotCrossSegments) {
  kes_slice_t s;
  kes_slice_init_full(&s, &b);
  char out[4];
  ASSERT_EQ(kes_slice_read(&s, out, 4), 4u);
  EXPECT_EQ(kes_slice_ensure_contig(&s, 2), nullptr);
  EXPECT_EQ(kes_slice_offset(&s), 4u);
  const void *p;
  EXPECT_EQ(kes_slice_reader(&s, &p), 6u);
  EXPECT_EQ(memcmp(p, "456789", 6), 0);
  EXPECT_EQ(kes_slice_reader(&s, &p), 0u);
}

TEST_F(SliceTest, SeekNarrowWiden) {
  kes_slice_t s, save;
  kes_slice_init_full(&s, &b);
  EXPECT_EQ(kes_slice_seek(&s, kes_slice_size(&s)), -1);
  EXPECT_EQ(kes_slice_seek(&s, 2), 0);
  ASSERT_EQ(kes_slice_narrow_relative(&s, &save, 4), 1);
  EXPECT_EQ(kes_slice_remains(&s), 4u);
  char out[4];
  EXPECT_EQ(kes_slice_read(&s, out, 4), 4u);
  EXPECT_EQ(std::string(out, 4), "2345");
  EXPECT_EQ(kes_slice_read(&s, out, 1), 0u);
  kes_slice_widen(&s, &save);
  EXPECT_EQ(kes_slice_read(&s, out, 1), 1u);
  EXPECT_EQ(out[0], '6');
  EXPECT_EQ(kes_slice_narrow(&s, &save, 11), 0);
  kes_slice_t copy;
  EXPECT_EQ(kes_slice_narrow_copy(&s, &copy, 8), 1);
  EXPECT_EQ(kes_slice_remains(&copy), 1u);
  EXPECT_EQ(s.end, 10u);
  struct iovec iov[4];
  size_t cnt;
  kes_slice_init_full(&s, &b);
  EXPECT_EQ(kes_slice_get_iov(&s, iov, &cnt, 4, 100), 10u);
  EXPECT_EQ(cnt, 2u);
  EXPECT_EQ(kes_slice_offset(&s), 0u);
}

TEST_F(SliceTest, Checksums) {
  kes_slice_t s;
  kes_slice_init_full(&s, &b);
  EXPECT_EQ(kes_slice_crc32(&s), crc32(0, reinterpret_cast<const Bytef *>("0123456789"), 10));
  kes_slice_init_full(&s, &b);
  EXPECT_EQ(kes_slice_crc32c(&s), kes_crc32c(0, "0123456789", 10));
  EXPECT_EQ(kes_slice_remains(&s), 0u);
}

TEST(KesSlice, Uvarint) {
  kes_buf_t b;
  kes_buf_init(&b, 0, 0);
  kes_buf_write(&b, "\xac\x02\x80", 3);
  kes_slice_t s;
  kes_slice_init(&s, &b, 0, 2);
  uint64_t v = 0;
  EXPECT_EQ(kes_slice_read_uvarint(&s, &v), 2u);
  EXPECT_EQ(v, 300u);
  kes_slice_init(&s, &b, 2, 1);
  v = 7;
  EXPECT_EQ(kes_slice_read_uvarint(&s, &v), 0u);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(kes_slice_offset(&s), 0u);
  kes_buf_destroy(&b);
}

TEST(KesSlice, EmptyBufferHoldsNothing) {
  kes_buf_t b;
  kes_buf_init(&b, 0, 0);
  kes_buf_push(&b, "", 0, nullptr);
  kes_slice_t s;
  kes_slice_init_full(&s, &b);
  char c;
  EXPECT_EQ(kes_slice_read(&s, &c, 1), 0u);
  EXPECT_EQ(kes_slice_read(&s, &c, 0), 0u);
  const void *p;
  EXPECT_EQ(kes_slice_reader(&s, &p), 0u);
  kes_buf_destroy(&b);
}

}  // namespace
