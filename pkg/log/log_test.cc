#include "pkg/log/log.h"

#include <gtest/gtest.h>

#include <mutex>

namespace ostrel::log {
namespace {

struct Captured {
  int level;
  bool is_error;
  std::string message;
  std::string caller;
  Fields fields;
};

// A sink that records what it is given; enabled up to a verbosity level.
class CaptureSink : public Sink {
  using Entry = logr::Entry;
 public:
  CaptureSink(std::shared_ptr<std::vector<Captured>> out, int max_level, Fields base = {})
      : out_(std::move(out)), max_(max_level), base_(std::move(base)) {}
  bool Enabled(int level) const override { return level <= max_; }
  void Info(const Entry& e) const override { Record(e, false); }
  void Error(const Entry& e) const override { Record(e, true); }
  std::shared_ptr<const Sink> WithValues(const Fields& kv) const override {
    Fields f = base_;
    f.insert(f.end(), kv.begin(), kv.end());
    return std::make_shared<CaptureSink>(out_, max_, f);
  }
  std::shared_ptr<const Sink> WithName(std::string_view) const override {
    return std::make_shared<CaptureSink>(out_, max_, base_);
  }

 private:
  void Record(const Entry& e, bool err) const {
    Fields f = base_;
    f.insert(f.end(), e.fields->begin(), e.fields->end());
    if (err && e.error) f.push_back({"error", FieldValue(*e.error)});
    out_->push_back({e.level, err, std::string(e.message), ShortCaller(e.where), f});
  }
  std::shared_ptr<std::vector<Captured>> out_;
  int max_;
  Fields base_;
};

TEST(Logger, WithoutSinkWritesNothing) {
  Logger l;
  l.Info("x", "k", 1);
  l.Debug("x");
  l.Warn("x");
  l.Error(errors::New("e"), "x");
  Logger w = l.WithValues("name", "n");
  w.Info("still nothing");
  EXPECT_EQ(w.GetLogger().sink, nullptr);
}

TEST(Logger, LevelsMapOntoTheSink) {
  auto out = std::make_shared<std::vector<Captured>>();
  Logger l(PlatformLogger{std::make_shared<CaptureSink>(out, 0), 0});
  l.Info("info");
  l.Warn("warn", "k", 2);
  l.Debug("debug");  // level 1 is not enabled
  l.Error(errors::New("boom"), "error");
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0].level, 0);
  EXPECT_EQ((*out)[1].level, -1);
  EXPECT_EQ((*out)[1].fields[0].key, "k");
  EXPECT_TRUE((*out)[2].is_error);
  EXPECT_EQ((*out)[2].fields.back().value.Text(), "boom");

  auto dbg = std::make_shared<std::vector<Captured>>();
  Logger d(PlatformLogger{std::make_shared<CaptureSink>(dbg, 1), 0});
  d.Debug("debug");
  ASSERT_EQ(dbg->size(), 1u);
  EXPECT_EQ((*dbg)[0].level, 1);
}

TEST(Logger, ErrorIsWrittenWhenInfoIsDropped) {
  auto out = std::make_shared<std::vector<Captured>>();
  Logger l(PlatformLogger{std::make_shared<CaptureSink>(out, -2), 0});
  l.Info("dropped");
  l.Warn("dropped too");
  l.Error(errors::New("e"), "kept");
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].message, "kept");
}

TEST(Logger, WarnReportsItsCallerAndWithValuesLeavesTheReceiver) {
  auto out = std::make_shared<std::vector<Captured>>();
  Logger l(PlatformLogger{std::make_shared<CaptureSink>(out, 0), 0});
  int line = __LINE__ + 1;
  l.Warn("careful");
  EXPECT_EQ((*out)[0].caller, "log/log_test.cc:" + std::to_string(line));

  Logger named = l.WithValues("name", std::string("k1"));
  named.Info("with");
  l.Info("without");
  ASSERT_EQ(out->size(), 3u);
  ASSERT_EQ((*out)[1].fields.size(), 1u);
  EXPECT_EQ((*out)[1].fields[0].key, "name");
  EXPECT_EQ((*out)[1].fields[0].value.Text(), "k1");
  EXPECT_TRUE((*out)[2].fields.empty());
}

}  // namespace
}  // namespace ostrel::log
