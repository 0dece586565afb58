#pragma once
// A read-only file system held in the program image, generated at build time
// (tools/embed). Paths are absolute and cleaned on Open, so "a/b", "/a/b",
// "//a/./b" and "../a/b" name the same entry. Files are stored plain or as one
// gzip stream each; identical streams are shared. The table is immutable once
// built; handles own their decoder and position, so any number of threads may
// open and read at once.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::embedfs {

// A failure of a file operation. is_eof marks the end of input of Readdir.
struct Error {
  std::string text;
  bool is_eof = false;
};

// Go's path error text: "<op> <path>: <cause>".
Error PathError(std::string_view op, std::string_view path, std::string_view cause);

struct FileInfo {
  std::string name;
  std::int64_t size = 0;
  std::uint32_t mode = 0;  // permission bits: 0444 for files, 0755 for directories
  bool is_dir = false;
};

// Cleans a slash-separated path as Open does: runs of "/" become one, "."
// elements go, ".." removes the element before it (alone under the root), no
// trailing "/"; the result is rooted.
std::string CleanPath(std::string_view path);

class FileSystem;

// An open file or directory.
class File {
 public:
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  ~File();

  FileInfo Stat() const;
  // Reads up to buf.size() bytes; 0 at the end of the text.
  std::expected<size_t, Error> Read(std::span<char> buf);
  // The rest of the text.
  std::expected<std::string, Error> ReadAll();
  // whence: 0 from the start, 1 from the current position, 2 from the end.
  std::expected<std::int64_t, Error> Seek(std::int64_t offset, int whence);
  // Up to count entries (all remaining ones when count <= 0); an error with
  // is_eof when count > 0 and nothing is left.
  std::expected<std::vector<FileInfo>, Error> Readdir(int count);
  void Close();

 private:
  friend class FileSystem;
  struct Impl;
  explicit File(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

enum class Storage { Directory, Plain, Gzip };

struct Entry {
  std::string name;
  Storage storage = Storage::Directory;
  std::span<const unsigned char> bytes;  // plain text or gzip stream
  std::int64_t size = 0;                 // length of the text
  std::vector<const Entry*> entries;     // directories: children in name order
};

class FileSystem {
 public:
  // Builds the table from the generated lists. Directory entries are derived
  // from the paths; a parent that is not added explicitly is added too.
  class Builder {
   public:
    Builder& Dir(std::string path);
    Builder& File(std::string path, Storage storage, std::span<const unsigned char> bytes, std::int64_t size);
    FileSystem Build() &&;

   private:
    std::map<std::string, Entry> entries_;
  };

  std::expected<File, Error> Open(std::string_view path) const;
  size_t size() const { return entries_->size(); }

 private:
  std::shared_ptr<const std::map<std::string, Entry>> entries_;
};

}  // namespace ostrel::embedfs
