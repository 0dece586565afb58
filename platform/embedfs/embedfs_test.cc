#include "platform/embedfs/embedfs.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace ostrel::embedfs {
namespace {

std::string Gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::span<const unsigned char> Bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

class EmbedFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 500; ++i) text_ += "line " + std::to_string(i) + "\n";
    gz_ = Gzip(text_);
    FileSystem::Builder b;
    b.Dir("/overrides")
              .File("/kafka/templates/server.tmpl", Storage::Gzip, Bytes(gz_), static_cast<std::int64_t>(text_.size()))
              .File("/kafka/templates/a.tmpl", Storage::Plain, Bytes(plain_), static_cast<std::int64_t>(plain_.size()));
    fs_ = std::move(b).Build();
  }
  std::string text_, gz_, plain_ = "x=1";
  FileSystem fs_ = std::move(FileSystem::Builder().Dir("/")).Build();
};

TEST(CleanPathTest, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"}, {"/", "/"}, {"a/b", "/a/b"}, {"//a//b/", "/a/b"}, {"/./a/./b/.", "/a/b"},
      {"/a/../b", "/b"}, {"/../a", "/a"}, {"/../../a/b/..", "/a"}, {"/a/b/c/../../d", "/a/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST_F(EmbedFsTest, PathsReachTheSameEntry) {
  for (const char* p : {"kafka/templates/server.tmpl", "/kafka/templates/server.tmpl", "kafka//templates/./server.tmpl",
                        "../kafka/templates/server.tmpl", "/kafka/x/../templates/server.tmpl"}) {
    auto f = fs_.Open(p);
    ASSERT_TRUE(f) << p;
    auto text = f->ReadAll();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, text_) << p;
  }
}

TEST_F(EmbedFsTest, MissingFile) {
  auto f = fs_.Open("kafka/templates/../nope.tmpl");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text, "open /kafka/nope.tmpl: file does not exist");
}

TEST_F(EmbedFsTest, CompressedReadsExactlyItsSizeThenEnd) {
  auto f = fs_.Open("/kafka/templates/server.tmpl");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Stat().size, static_cast<std::int64_t>(text_.size()));
  EXPECT_EQ(f->Stat().mode, 0444u);
  std::string got;
  char buf[333];
  for (;;) {
    auto n = f->Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, text_);
}

TEST_F(EmbedFsTest, SeekBackAndForward) {
  auto f = fs_.Open("/kafka/templates/server.tmpl");
  ASSERT_TRUE(f);
  char buf[6];
  ASSERT_EQ(*f->Seek(-7, 2), static_cast<std::int64_t>(text_.size()) - 7);
  ASSERT_EQ(*f->Read(buf), 6u);
  EXPECT_EQ(std::string(buf, 6), text_.substr(text_.size() - 7, 6));
  ASSERT_EQ(*f->Seek(7, 0), 7);  // behind the decoder: restarts
  ASSERT_EQ(*f->Read(buf), 6u);
  EXPECT_EQ(std::string(buf, 6), text_.substr(7, 6));
  ASSERT_EQ(*f->Seek(100, 1), 113);  // ahead: skips forward
  ASSERT_EQ(*f->Read(buf), 6u);
  EXPECT_EQ(std::string(buf, 6), text_.substr(113, 6));
}

TEST_F(EmbedFsTest, Directories) {
  auto root = fs_.Open("/");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->Stat().is_dir);
  EXPECT_EQ(root->Stat().mode, 0755u);
  auto first = root->Readdir(1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].name, "kafka");
  auto rest = root->Readdir(0);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].name, "overrides");
  auto end = root->Readdir(5);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is_eof);
  ASSERT_TRUE(root->Seek(0, 0));
  EXPECT_EQ(root->Readdir(0)->size(), 2u);
  EXPECT_EQ(root->Seek(1, 0).error().text, "unsupported Seek in directory /");

  auto dir = fs_.Open("kafka/templates");
  ASSERT_TRUE(dir);
  auto names = dir->Readdir(0);
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0].name, "a.tmpl");
  EXPECT_EQ((*names)[1].name, "server.tmpl");
  EXPECT_EQ(dir->ReadAll().error().text, "cannot Read from directory templates");
  char b[1];
  EXPECT_EQ(dir->Read(b).error().text, "cannot Read from directory templates");

  auto file = fs_.Open("kafka/templates/a.tmpl");
  EXPECT_EQ(file->Readdir(0).error().text, "cannot Readdir from file a.tmpl");
  EXPECT_EQ(*file->ReadAll(), "x=1");
  EXPECT_EQ(fs_.Open("/overrides")->Readdir(0)->size(), 0u);
}

}  // namespace
}  // namespace ostrel::embedfs
