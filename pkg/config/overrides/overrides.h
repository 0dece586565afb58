#pragma once
// Merging rendered configuration files with the user's override lines.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace ostrel::config::overrides {

// One configuration line: a key and a value, or a bare key (empty value).
struct Line {
  std::string Key;
  std::string Value;
  // "key=value", or the key alone when the value is empty.
  std::string Join() const;
};

// A list of lines that sorts by key in byte order.
class SortedMap {
 public:
  SortedMap() = default;
  explicit SortedMap(std::vector<Line> lines) : lines_(std::move(lines)) {}
  size_t Len() const { return lines_.size(); }
  bool Less(size_t i, size_t j) const { return lines_[i].Key < lines_[j].Key; }
  void Swap(size_t i, size_t j) { std::swap(lines_[i], lines_[j]); }
  void Sort();
  SortedMap Put(std::string key, std::string value) const;
  // The lines' Join results separated by "\n", none after the last.
  std::string Join() const;
  const std::vector<Line>& lines() const { return lines_; }

 private:
  std::vector<Line> lines_;
};

struct Void {};

// Keys that overrides may not set: Regex entries refuse any key that contains
// them (plain substring, no pattern syntax); FullKey entries refuse equal keys.
struct BlackList {
  std::vector<std::string> Regex;
  std::set<std::string, std::less<>> FullKey;
};

extern const BlackList JVMConfigBlackList;
extern const BlackList Log4jConfigBlackList;
extern const BlackList KafkaConfigBlackList;
extern const BlackList ConnectConfigBlackList;
extern const BlackList VigiloConfigBlackList;
extern const BlackList QUARNConfigBlackList;
extern const BlackList LexicorConfigBlackList;
extern const BlackList ZookeeperConfigBlackList;
extern const BlackList KafkaPorticoConfigBlackList;

// Splits one line at its first "=" into trimmed key and value. A key with
// "=" and nothing after it fails with "missing value for key %s" (kind 9).
errors::Result<std::pair<std::string, std::string>> ValidateConfig(std::string_view config);

// Merges the rendered text configs with the override lines under blacklist and
// returns the lines sorted by key, joined by "\n" with no final newline.
// A rendered line whose first non-blank character is "#" is a comment and
// dropped; "--key" removes key; "---Xmx" and "---Xms" are markers that are
// never written. Every failure is an input error (kind 9) naming the key.
errors::Result<std::string> Apply(std::string_view configs, const std::vector<std::string>& overrides,
                                  const BlackList& blacklist);

// Whether an override line sets property (compared ignoring case), and the
// value of the first one that does.
std::pair<bool, std::string> GetOverrideValue(const std::vector<std::string>& overrides, std::string_view property);

}  // namespace ostrel::config::overrides
