#pragma once
// A logger for tests that keeps every record as one line:
// "<LEVEL> <message> k=v k=v" (levels ERROR, WARN, INFO, DEBUG), the logger's
// own pairs first. Debug records are kept too.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/log/log.h"

namespace ostrel::log::testing {

class CapturedLines {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  // Whether a kept line contains the text (the lines stay).
  bool Has(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

class CaptureSink final : public logr::Sink {
 public:
  CaptureSink(std::shared_ptr<CapturedLines> out, logr::Fields base = {})
      : out_(std::move(out)), base_(std::move(base)) {}
  bool Enabled(int) const override { return true; }
  void Info(const logr::Entry& e) const override {
    Record(e.level < 0 ? "WARN" : e.level == 0 ? "INFO" : "DEBUG", e);
  }
  void Error(const logr::Entry& e) const override { Record("ERROR", e); }
  std::shared_ptr<const logr::Sink> WithValues(const logr::Fields& kv) const override {
    logr::Fields f = base_;
    f.insert(f.end(), kv.begin(), kv.end());
    return std::make_shared<CaptureSink>(out_, f);
  }
  std::shared_ptr<const logr::Sink> WithName(std::string_view) const override {
    return std::make_shared<CaptureSink>(out_, base_);
  }

 private:
  void Record(const char* level, const logr::Entry& e) const {
    std::string line = std::string(level) + " " + std::string(e.message);
    auto add = [&](const logr::Fields& fs) {
      for (const auto& f : fs) line += " " + f.key + "=" + f.value.Text();
    };
    add(base_);
    if (e.fields) add(*e.fields);
    if (e.error) line += " error=" + *e.error;
    out_->Add(std::move(line));
  }
  std::shared_ptr<CapturedLines> out_;
  logr::Fields base_;
};

// A logger writing into `lines`.
inline Logger CaptureLogger(const std::shared_ptr<CapturedLines>& lines) {
  return Logger(PlatformLogger{std::make_shared<CaptureSink>(lines), 0});
}

}  // namespace ostrel::log::testing
