#pragma once
// Test helpers of the credential loaders and the collaborators above them: an
// owner resource, user Secrets on a FakeClient, and a logger that keeps every
// record it is given (message, error and pairs as text) so that tests can
// assert what was logged and that a secret never was; the check of an
// error's kind and text.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "pkg/transformers/secrets/secrets.h"
#include "platform/base64/base64.h"
#include "platform/json/json.h"
#include "platform/kube/fake.h"

namespace ostrel::transformers::secrets::testing {

inline Resource Owner(const std::string& kind, const std::string& name = "prod", const std::string& ns = "ns") {
  Resource r;
  r.apiVersion = "platform.ostrel.example/v1beta1";
  r.kind = kind;
  r.metadata.name = name;
  r.metadata.namespace_ = ns;
  r.metadata.uid = "owner-uid";
  return r;
}

// A Secret document with the given data (plain text, encoded here).
inline json::Value SecretDoc(const std::string& name, const std::map<std::string, std::string>& data,
                             const std::string& ns = "ns") {
  json::Value d = json::Value::object();
  for (const auto& [k, v] : data) d[k] = base64::Encode(v);
  return {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", name}, {"namespace", ns}}}, {"data", d}};
}

inline json::Value PutSecret(kube::FakeClient& c, const std::string& name,
                             const std::map<std::string, std::string>& data, const std::string& ns = "ns") {
  return c.Put(SecretDoc(name, data, ns));
}

// The result is the error of this kind and text.
template <class T>
void ExpectError(const errors::Result<T>& r, errors::Kind kind, const std::string& text) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(errors::GetKind(r.error()), kind) << r.error().Text();
  EXPECT_EQ(r.error().Text(), text);
}

struct LogRecord {
  int level = 0;  // -1 warning, 0 info, 1 debug; 99 error
  std::string text;  // message, error and pairs
};

struct LogRecords {
  std::mutex mu;  // guards records
  std::vector<LogRecord> records;
};

// Keeps every record at any level.
class RecordingSink final : public log::Sink {
 public:
  explicit RecordingSink(std::shared_ptr<LogRecords> out, std::string base = {})
      : out_(std::move(out)), base_(std::move(base)) {}
  bool Enabled(int) const override { return true; }
  void Info(const log::Entry& e) const override { Keep(e.level, e); }
  void Error(const log::Entry& e) const override { Keep(99, e); }
  std::shared_ptr<const log::Sink> WithValues(const log::Fields& kv) const override {
    return std::make_shared<RecordingSink>(out_, base_ + Pairs(kv));
  }
  std::shared_ptr<const log::Sink> WithName(std::string_view) const override {
    return std::make_shared<RecordingSink>(out_, base_);
  }

 private:
  static std::string Pairs(const log::Fields& kv) {
    std::string s;
    for (const auto& f : kv) s += " " + f.key + "=" + f.value.Text();
    return s;
  }
  void Keep(int level, const log::Entry& e) const {
    std::string text(e.message);
    if (e.error) text += " error=" + *e.error;
    text += base_;
    if (e.fields) text += Pairs(*e.fields);
    std::lock_guard lock(out_->mu);
    out_->records.push_back({level, std::move(text)});
  }
  std::shared_ptr<LogRecords> out_;
  std::string base_;
};

// A logger at debug level and the records it keeps.
struct RecordingLogger {
  std::shared_ptr<LogRecords> state = std::make_shared<LogRecords>();
  log::Logger logger{log::PlatformLogger{std::make_shared<RecordingSink>(state), 0}};

  std::vector<LogRecord> Records() const {
    std::lock_guard lock(state->mu);
    return state->records;
  }
  // Whether any record holds the text.
  bool Mentions(std::string_view text) const {
    for (const auto& r : Records())
      if (r.text.find(text) != std::string::npos) return true;
    return false;
  }
};

}  // namespace ostrel::transformers::secrets::testing
