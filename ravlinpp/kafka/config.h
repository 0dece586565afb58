#pragma once
// ConfigMap: the loosely typed settings of a consumer or producer: the
// library's properties, a nested "default.topic.config" map and the
// binding's own "binding.*" settings, which never reach the library.
// Copies share their entries (as Go's maps do); constructors copy the top
// level before taking settings out of it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "ravlinpp/kafka/channel.h"
#include "ravlinpp/kafka/error.h"
#include "ravlinpp/kafka/values.h"

namespace ravlin::cpp {

class ConfigMap;

// A value that has a text form (Go's String method) and a type name.
struct TextValue {
  std::string typeName;
  std::function<std::string()> text;
};

using LogChannel = Channel<LogEvent>;

// The kinds a value may hold. Only int64 (Go's "int"), bool, text, a
// TextValue and (under "default.topic.config") a ConfigMap convert; the
// others are refused with their Go type names.
using ConfigValue = std::variant<std::monostate, std::int64_t, bool, std::string, TextValue, ConfigMap, int,
                                 std::uint64_t, double, float, LogChannel>;
// Go's %T of the value ("int", "bool", "string", "kafka.ConfigMap", "float64", "<nil>", ...).
std::string TypeName(const ConfigValue& v);

class ConfigMap {
 public:
  using Entries = std::map<std::string, ConfigValue>;
  ConfigMap();
  ConfigMap(std::initializer_list<std::pair<const std::string, ConfigValue>> init);

  // Stores the value; a "{topic}." key goes into "default.topic.config".
  Status SetKey(const std::string& key, ConfigValue value);
  // "key=value" (split at the first "="); "Expected key=value" without one.
  Status Set(const std::string& kv);
  // The value, or the default when absent; a default of another kind than
  // the stored value fails with "%s expects type %T, not %T".
  Result<ConfigValue> Get(const std::string& key, const ConfigValue& def) const;

  // As Get, and removes the key on success.
  Result<ConfigValue> extract(const std::string& key, const ConfigValue& def);
  ConfigMap clone() const;
  // The library configuration (owned by the caller), or the first refusal.
  Result<ravlin_conf_t*> convert() const;

  struct LogConfig {
    bool enable = false;
    std::optional<LogChannel> logs;
  };
  Result<LogConfig> extractLogConfig();

  const Entries& entries() const { return *m_; }
  std::size_t size() const { return m_->size(); }
  bool Has(const std::string& key) const { return m_->count(key) != 0; }

 private:
  std::shared_ptr<Entries> m_;
};

// The library's version number and text ("2.8.0", 0x020800FF).
std::pair<int, std::string> LibraryVersion();
// Fails with RAVLIN_RESP_ERR__NOT_IMPLEMENTED for a library of 2.6.0 or older.
Status versionCheck();
Status versionCheckOf(int version, const std::string& text);

// Typed readers of the binding settings (the kind must match exactly).
Result<bool> ExtractBool(ConfigMap& m, const std::string& key, bool def);
Result<std::int64_t> ExtractInt(ConfigMap& m, const std::string& key, std::int64_t def);
Result<std::string> ExtractString(ConfigMap& m, const std::string& key, const std::string& def);

}  // namespace ravlin::cpp
