#include "platform/embedfs/embedfs.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostrel::embedfs {

Error PathError(std::string_view op, std::string_view path, std::string_view cause) {
  return Error{std::string(op) + " " + std::string(path) + ": " + std::string(cause)};
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
      // nothing
    } else if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

namespace {
std::string_view BaseName(std::string_view path) {
  if (path == "/") return "/";
  return path.substr(path.rfind('/') + 1);
}
std::string Parent(std::string_view path) {
  size_t k = path.rfind('/');
  return k == 0 ? "/" : std::string(path.substr(0, k));
}
[[noreturn]] void OwnBytesBroken(const char* cause) {
  std::fprintf(stderr, "unexpected error reading own gzip compressed bytes: %s\n", cause);
  std::abort();
}
}  // namespace

struct File::Impl {
  const Entry* e = nullptr;
  std::int64_t pos = 0;     // the reader's position in the text
  std::int64_t dec = 0;     // how far the decoder has produced
  bool inflating = false;
  z_stream z{};
  size_t dir_next = 0;

  ~Impl() { End(); }
  void End() {
    if (inflating) inflateEnd(&z);
    inflating = false;
  }
  void StartInflate() {
    End();
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 15 + 16) != Z_OK) OwnBytesBroken("inflateInit2 failed");
    z.next_in = const_cast<Bytef*>(e->bytes.data());
    z.avail_in = static_cast<uInt>(e->bytes.size());
    inflating = true;
    dec = 0;
  }
  // Decompresses n bytes into out (or discards them when out is null).
  size_t Inflate(char* out, size_t n) {
    char scratch[4096];
    size_t done = 0;
    while (done < n) {
      size_t want = out ? n - done : std::min(n - done, sizeof scratch);
      z.next_out = reinterpret_cast<Bytef*>(out ? out + done : scratch);
      z.avail_out = static_cast<uInt>(want);
      int rc = inflate(&z, Z_NO_FLUSH);
      size_t got = want - z.avail_out;
      done += got;
      dec += static_cast<std::int64_t>(got);
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK) OwnBytesBroken(z.msg ? z.msg : "inflate failed");
    }
    return done;
  }
};

File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

FileInfo File::Stat() const {
  const Entry* e = impl_->e;
  bool dir = e->storage == Storage::Directory;
  return FileInfo{e->name, dir ? 0 : e->size, dir ? 0755u : 0444u, dir};
}

std::expected<size_t, Error> File::Read(std::span<char> buf) {
  Impl& f = *impl_;
  const Entry* e = f.e;
  if (e->storage == Storage::Directory) return std::unexpected(Error{"cannot Read from directory " + e->name});
  if (f.pos >= e->size || buf.empty()) return 0;
  size_t n = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), e->size - f.pos));
  if (e->storage == Storage::Plain) {
    std::memcpy(buf.data(), e->bytes.data() + f.pos, n);
  } else {
    if (!f.inflating || f.dec > f.pos) f.StartInflate();
    if (f.dec < f.pos) f.Inflate(nullptr, static_cast<size_t>(f.pos - f.dec));
    n = f.Inflate(buf.data(), n);
  }
  f.pos += static_cast<std::int64_t>(n);
  return n;
}

std::expected<std::string, Error> File::ReadAll() {
  const Entry* e = impl_->e;
  if (e->storage == Storage::Directory) return std::unexpected(Error{"cannot Read from directory " + e->name});
  std::string out(static_cast<size_t>(std::max<std::int64_t>(0, e->size - impl_->pos)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    auto r = Read(std::span<char>(out.data() + got, out.size() - got));
    if (!r) return std::unexpected(r.error());
    if (*r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

std::expected<std::int64_t, Error> File::Seek(std::int64_t offset, int whence) {
  Impl& f = *impl_;
  const Entry* e = f.e;
  if (e->storage == Storage::Directory) {
    if (offset == 0 && whence == 0) {
      f.dir_next = 0;
      return 0;
    }
    return std::unexpected(Error{"unsupported Seek in directory " + e->name});
  }
  std::int64_t base = whence == 0 ? 0 : whence == 1 ? f.pos : e->size;
  if (whence < 0 || whence > 2) return std::unexpected(Error{"invalid whence"});
  f.pos = base + offset;
  return f.pos;
}

std::expected<std::vector<FileInfo>, Error> File::Readdir(int count) {
  Impl& f = *impl_;
  const Entry* e = f.e;
  if (e->storage != Storage::Directory) return std::unexpected(Error{"cannot Readdir from file " + e->name});
  size_t left = e->entries.size() - f.dir_next;
  if (count > 0 && left == 0) return std::unexpected(Error{"EOF", true});
  size_t n = count > 0 ? std::min(left, static_cast<size_t>(count)) : left;
  std::vector<FileInfo> out;
  for (size_t i = 0; i < n; ++i) {
    const Entry* c = e->entries[f.dir_next++];
    bool dir = c->storage == Storage::Directory;
    out.push_back(FileInfo{c->name, dir ? 0 : c->size, dir ? 0755u : 0444u, dir});
  }
  return out;
}

void File::Close() { impl_->End(); }

FileSystem::Builder& FileSystem::Builder::Dir(std::string path) {
  path = CleanPath(path);
  Entry& e = entries_[path];
  e.name = std::string(BaseName(path));
  e.storage = Storage::Directory;
  return *this;
}

FileSystem::Builder& FileSystem::Builder::File(std::string path, Storage storage,
                                               std::span<const unsigned char> bytes, std::int64_t size) {
  path = CleanPath(path);
  Entry& e = entries_[path];
  e.name = std::string(BaseName(path));
  e.storage = storage;
  e.bytes = bytes;
  e.size = size;
  return *this;
}

FileSystem FileSystem::Builder::Build() && {
  Dir("/");
  // Add missing parents first, then link children; std::map keeps node
  // addresses stable and iterates in byte order, so children come sorted.
  std::vector<std::string> paths;
  for (const auto& [p, _] : entries_) paths.push_back(p);
  for (const auto& p : paths)
    for (std::string q = p; q != "/"; q = Parent(q))
      if (!entries_.contains(Parent(q))) Dir(Parent(q));
  for (auto& [p, e] : entries_) {
    if (p == "/") continue;
    entries_[Parent(p)].entries.push_back(&e);
  }
  for (auto& [p, e] : entries_)
    std::sort(e.entries.begin(), e.entries.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
  FileSystem fs;
  fs.entries_ = std::make_shared<const std::map<std::string, Entry>>(std::move(entries_));
  return fs;
}

std::expected<File, Error> FileSystem::Open(std::string_view path) const {
  std::string clean = CleanPath("/" + std::string(path));
  auto it = entries_->find(clean);
  if (it == entries_->end()) return std::unexpected(PathError("open", clean, "file does not exist"));
  auto impl = std::make_unique<File::Impl>();
  impl->e = &it->second;
  if (impl->e->storage == Storage::Gzip) {
    static constexpr unsigned char kMagic[] = {0x1f, 0x8b, 0x08};
    if (impl->e->bytes.size() < 10 || std::memcmp(impl->e->bytes.data(), kMagic, sizeof kMagic) != 0)
      OwnBytesBroken("gzip: invalid header");
    impl->StartInflate();
  }
  return File(std::move(impl));
}

}  // namespace ostrel::embedfs
