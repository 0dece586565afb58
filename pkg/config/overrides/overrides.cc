#include "pkg/config/overrides/overrides.h"

#include <algorithm>
#include <map>

#include "platform/gotext/gotext.h"

namespace ostrel::config::overrides {

namespace {
const errors::Op kApply("overrides.Apply");

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

BlackList Todo() { return BlackList{{}, {"TODO"}}; }

// Every refusal is an input error: the lines come from the user's overrides
// or from resource fields a template wrote, so the refusal must reach the
// resource as a Warning event and a condition, not only the operator's log.
errors::ErrorValue BlacklistHit(const std::string& key, const std::string& entry) {
  return errors::E(kApply, errors::KindInputValidationError,
                   "config blacklist hit: (desired key=" + key + "), (blacklisted key=" + entry + ")");
}
}  // namespace

const BlackList JVMConfigBlackList{{}, {"-Djava.rmi.server.hostname"}};
const BlackList Log4jConfigBlackList = Todo();
const BlackList KafkaConfigBlackList = Todo();
const BlackList ConnectConfigBlackList = Todo();
const BlackList VigiloConfigBlackList = Todo();
const BlackList QUARNConfigBlackList = Todo();
const BlackList LexicorConfigBlackList = Todo();
const BlackList ZookeeperConfigBlackList = Todo();
const BlackList KafkaPorticoConfigBlackList = Todo();

std::string Line::Join() const { return Value.empty() ? Key : Key + "=" + Value; }

void SortedMap::Sort() {
  std::stable_sort(lines_.begin(), lines_.end(), [](const Line& a, const Line& b) { return a.Key < b.Key; });
}

SortedMap SortedMap::Put(std::string key, std::string value) const {
  SortedMap out = *this;
  out.lines_.push_back(Line{std::move(key), std::move(value)});
  return out;
}

std::string SortedMap::Join() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines_[i].Join();
  }
  return out;
}

errors::Result<std::pair<std::string, std::string>> ValidateConfig(std::string_view config) {
  size_t eq = config.find('=');
  if (eq == std::string_view::npos) return std::pair{std::string(Trim(config)), std::string()};
  std::string key(Trim(config.substr(0, eq)));
  std::string value(Trim(config.substr(eq + 1)));
  if (value.empty())
    return std::unexpected(errors::E(errors::KindInputValidationError, "missing value for key " + key));
  return std::pair{std::move(key), std::move(value)};
}

errors::Result<std::string> Apply(std::string_view configs, const std::vector<std::string>& overrides,
                                  const BlackList& blacklist) {
  std::map<std::string, std::string, std::less<>> table;
  size_t start = 0;
  while (start <= configs.size()) {
    size_t nl = configs.find('\n', start);
    if (nl == std::string_view::npos) nl = configs.size();
    std::string_view line = Trim(configs.substr(start, nl - start));
    start = nl + 1;
    // Only whole-line comments are dropped: a "#" inside a value (an LDAP
    // filter, a URL fragment) is data.
    if (line.empty() || line.front() == '#') continue;
    auto kv = ValidateConfig(line);
    if (!kv)
      return std::unexpected(
          errors::E(kApply, errors::KindInputValidationError, "failed config validation", kv.error()));
    table[kv->first] = std::move(kv->second);
  }
  for (const auto& o : overrides) {
    // One override is one line: a line break would smuggle a second line
    // past the deny list.
    if (o.find_first_of("\r\n") != std::string::npos)
      return std::unexpected(
          errors::E(kApply, errors::KindInputValidationError, "override " + gotext::Quote(o) + " holds a line break"));
    auto kv = ValidateConfig(Trim(o));
    if (!kv) return std::unexpected(kv.error());
    auto& [key, value] = *kv;
    for (const auto& r : blacklist.Regex)
      if (key.find(r) != std::string::npos) return std::unexpected(BlacklistHit(key, r));
    if (auto it = blacklist.FullKey.find(key); it != blacklist.FullKey.end())
      return std::unexpected(BlacklistHit(key, *it));
    if (key.size() >= 2 && key.starts_with("--")) {
      if (auto it = table.find(std::string_view(key).substr(2)); it != table.end()) {
        table.erase(it);
        continue;
      }
    }
    if (key == "---Xmx" || key == "---Xms") continue;
    table[key] = value;
  }
  std::vector<Line> lines;
  lines.reserve(table.size());
  for (auto& [k, v] : table) lines.push_back(Line{k, std::move(v)});
  SortedMap m(std::move(lines));
  m.Sort();
  return m.Join();
}

std::pair<bool, std::string> GetOverrideValue(const std::vector<std::string>& overrides, std::string_view property) {
  for (const auto& o : overrides) {
    auto kv = ValidateConfig(o);
    if (!kv) continue;
    if (gotext::EqualFold(kv->first, property)) return {true, kv->second};
  }
  return {false, ""};
}

}  // namespace ostrel::config::overrides
