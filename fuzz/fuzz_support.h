#pragma once
// What the operator's fuzz targets share: reading an input as a few choice
// bytes followed by parts, and the check that stops a run when a property
// of the code under test does not hold (a crash in all but name).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ostrel::fuzz {

// An input read front to back. Choices read 0 once the input is used up,
// so every input, the empty one too, means something.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), data ? size : 0) {}

  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // A choice among n (n > 0).
  std::size_t Pick(std::size_t n) { return Byte() % n; }
  // A wider choice (two bytes), for tables longer than 256.
  std::size_t PickWide(std::size_t n) {
    std::size_t hi = Byte();
    return ((hi << 8) | Byte()) % n;
  }
  // The text up to the next NUL (dropped), or the rest.
  std::string_view Part() {
    std::size_t at = rest_.find('\0');
    std::string_view p = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return p;
  }
  // The next n bytes (fewer at the end).
  std::string_view Take(std::size_t n) {
    std::string_view p = rest_.substr(0, n);
    rest_.remove_prefix(p.size());
    return p;
  }
  std::string_view Rest() {
    std::string_view p = rest_;
    rest_ = {};
    return p;
  }
  bool Empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

[[noreturn]] inline void Fail(const char* file, int line, const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz: %s:%d: %s does not hold\n%s\n", file, line, what, detail.c_str());
  std::abort();
}

}  // namespace ostrel::fuzz

// A property of the code under test; a failure aborts with the detail.
#define OSTREL_FUZZ_CHECK(cond, detail)                                \
  do {                                                                 \
    if (!(cond)) ::ostrel::fuzz::Fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)
