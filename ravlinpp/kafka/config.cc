/*
 * Keeps loosely typed settings in a map and turns them into a library configuration. Keys with the
 * "{topic}." prefix are redirected to a nested map on both write and read, and that map becomes
 * the default topic configuration. The binding's own settings have to be extracted before convert
 * runs, because convert passes on whatever is left and stops at the first refusal. Entries sit
 * behind a shared pointer, so a change shows in plain copies of a map, while clone gives a
 * separate top level.
 */
#include "ravlinpp/kafka/config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ravlin::cpp {

namespace {
constexpr std::string_view kTopicPrefix = "{topic}.";
constexpr const char* kDefaultTopicConfig = "default.topic.config";

// Joins the lambdas into one visitor; the using line puts their call operators in a single
// overload set, without which the call would be ambiguous.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

bool IsTopicKey(const std::string& k) { return k.starts_with(kTopicPrefix); }

// One library configuration scope: the global or a topic configuration.
struct AnyConf {
  // One pointer is set and the other null; set() picks the scope by testing conf.
  ravlin_conf_t* conf = nullptr;
  ravlin_topic_conf_t* tconf = nullptr;
  ravlin_conf_res_t set(const char* k, const char* v, char* err, std::size_t n) const {
    return conf ? ravlin_conf_set(conf, k, v, err, n) : ravlin_topic_conf_set(tconf, k, v, err, n);
  }
};

// The library text of a value, or the refusal "Invalid value type %T".
std::expected<std::string, std::string> value2string(const ConfigValue& v) {
  return std::visit(Overload{[](std::int64_t i) -> std::expected<std::string, std::string> { return std::to_string(i); },
                             [](bool b) -> std::expected<std::string, std::string> { return b ? "true" : "false"; },
                             [](const std::string& s) -> std::expected<std::string, std::string> { return s; },
                             [](const TextValue& t) -> std::expected<std::string, std::string> {
                               // An empty std::function would throw when called, so it yields
                               // empty text instead.
                               return t.text ? t.text() : std::string();
                             },
                             [&](const auto&) -> std::expected<std::string, std::string> {
                               // Also catches int, uint64, double and float: for these the
                               // template is an exact match and beats a conversion to int64 or
                               // bool.
                               return std::unexpected("Invalid value type " + TypeName(v));
                             }},
                    v);
}

Status anyconfSet(const AnyConf& target, const std::string& key, const ConfigValue& val) {
  auto text = value2string(val);
  if (!text)
    return Fail(RAVLIN_RESP_ERR__INVALID_ARG, text.error() + " for key " + key + " (expected string,bool,int,ConfigMap)");
  // Zeroed so that the failure text is a valid empty string even if nothing gets written to it.
  char err[128] = {0};
  if (target.set(key.c_str(), text->c_str(), err, sizeof err) != RAVLIN_CONF_OK)
    return Fail(RAVLIN_RESP_ERR__INVALID_ARG, err);
  return {};
}

// Applies entries in the map's key order, not insertion order, so the refusal reported is the
// first one in that order. Entries set before it stay set in the target, which the caller then has
// to discard.
Status configConvertAnyconf(const ConfigMap::Entries& m, const AnyConf& target) {
  // Plug-ins are loaded before the properties they define are set.
  if (auto it = m.find("plugin.library.paths"); it != m.end())
    if (auto st = anyconfSet(target, it->first, it->second); !st) return st;
  for (const auto& [k, v] : m) {
    if (k == "plugin.library.paths") continue;
    if (const auto* nested = std::get_if<ConfigMap>(&v)) {
      // The recursive call passes a null conf, so a map nested inside the topic map is refused
      // here and the recursion goes one level deep at most.
      if (k != kDefaultTopicConfig || !target.conf)
        return Fail(RAVLIN_RESP_ERR__INVALID_ARG, "Invalid type for key " + k);
      ravlin_topic_conf_t* tc = ravlin_topic_conf_new();
      if (auto st = configConvertAnyconf(nested->entries(), AnyConf{nullptr, tc}); !st) {
        // Until it is handed to target.conf, tc belongs to this function and has to be released on
        // failure.
        ravlin_topic_conf_destroy(tc);
        return st;
      }
      ravlin_conf_set_default_topic_conf(target.conf, tc);
      continue;
    }
    if (auto st = anyconfSet(target, k, v); !st) return st;
  }
  return {};
}
}  // namespace

std::string TypeName(const ConfigValue& v) {
  // Names each alternative without a catch-all, so a new arithmetic kind needs its own lambda or
  // it could convert to an existing one and report the wrong name.
  return std::visit(Overload{[](std::monostate) -> std::string { return "<nil>"; },
                             [](std::int64_t) -> std::string { return "int"; },
                             [](bool) -> std::string { return "bool"; },
                             [](const std::string&) -> std::string { return "string"; },
                             [](const TextValue& t) -> std::string { return t.typeName; },
                             [](const ConfigMap&) -> std::string { return "kafka.ConfigMap"; },
                             [](int) -> std::string { return "int32"; },
                             [](std::uint64_t) -> std::string { return "uint64"; },
                             [](double) -> std::string { return "float64"; },
                             [](float) -> std::string { return "float32"; },
                             [](const LogChannel&) -> std::string { return "chan kafka.LogEvent"; }},
                    v);
}

ConfigMap::ConfigMap() : m_(std::make_shared<Entries>()) {}
ConfigMap::ConfigMap(std::initializer_list<std::pair<const std::string, ConfigValue>> init) : ConfigMap() {
  for (const auto& [k, v] : init) (void)SetKey(k, v);
}

Status ConfigMap::SetKey(const std::string& key, ConfigValue value) {
  if (IsTopicKey(key)) {
    // "{topic}.acks" is stored as "acks" in the nested map, which is created on first use. If that
    // entry already holds another kind, the call fails and leaves it untouched.
    auto it = m_->find(kDefaultTopicConfig);
    if (it == m_->end()) it = m_->emplace(kDefaultTopicConfig, ConfigMap()).first;
    auto* nested = std::get_if<ConfigMap>(&it->second);
    if (!nested)
      return Fail(RAVLIN_RESP_ERR__INVALID_ARG, std::string(kDefaultTopicConfig) + " holds a " +
                                                     TypeName(it->second) + ", not a kafka.ConfigMap");
    (*nested->m_)[key.substr(kTopicPrefix.size())] = std::move(value);
    return {};
  }
  (*m_)[key] = std::move(value);
  return {};
}

Status ConfigMap::Set(const std::string& kv) {
  auto eq = kv.find('=');
  if (eq == std::string::npos) return Fail(RAVLIN_RESP_ERR__INVALID_ARG, "Expected key=value");
  // "a=b=c" gives key "a" and value "b=c". The value is stored as text, so "x=true" does not hold
  // a bool and a later ExtractBool of x fails.
  return SetKey(kv.substr(0, eq), kv.substr(eq + 1));
}

Result<ConfigValue> ConfigMap::Get(const std::string& key, const ConfigValue& def) const {
  if (IsTopicKey(key)) {
    auto it = m_->find(kDefaultTopicConfig);
    if (it == m_->end()) return def;
    const auto* nested = std::get_if<ConfigMap>(&it->second);
    if (!nested)
      return Fail(RAVLIN_RESP_ERR__INVALID_ARG, std::string(kDefaultTopicConfig) + " holds a " +
                                                     TypeName(it->second) + ", not a kafka.ConfigMap");
    // The nested lookup applies the same default and kind check to the shortened key.
    return nested->Get(key.substr(kTopicPrefix.size()), def);
  }
  auto it = m_->find(key);
  if (it == m_->end()) return def;
  // Kinds are compared by variant index, so an int does not satisfy an int64 default. A monostate
  // default accepts whatever is stored, which leaves the check to the caller.
  if (!std::holds_alternative<std::monostate>(def) && def.index() != it->second.index())
    return Fail(RAVLIN_RESP_ERR__INVALID_ARG,
                key + " expects type " + TypeName(def) + ", not " + TypeName(it->second));
  return it->second;
}

Result<ConfigValue> ConfigMap::extract(const std::string& key, const ConfigValue& def) {
  auto v = Get(key, def);
  if (v) m_->erase(key);
  return v;
}

// Only the top level is separate: a nested ConfigMap value still shares its entries, so a
// "{topic}." key set on the clone also shows in the source once the nested map exists.
ConfigMap ConfigMap::clone() const {
  ConfigMap c;
  *c.m_ = *m_;
  return c;
}

Result<ConfigMap::LogConfig> ConfigMap::extractLogConfig() {
  LogConfig lc;
  auto en = ExtractBool(*this, "binding.logs.channel.enable", false);
  if (!en) return std::unexpected(en.error());
  lc.enable = *en;
  // Read with a monostate default so that an absent channel and an explicit nil both leave logs
  // empty. Extraction matters even when logging is off, since convert would refuse a channel
  // value.
  auto ch = extract("binding.logs.channel", std::monostate{});
  if (!ch) return std::unexpected(ch.error());
  if (const auto* c = std::get_if<LogChannel>(&*ch)) {
    lc.logs = *c;
  } else if (!std::holds_alternative<std::monostate>(*ch)) {
    return Fail(RAVLIN_RESP_ERR__INVALID_ARG,
                "binding.logs.channel expects type chan kafka.LogEvent, not " + TypeName(*ch));
  }
  // Overwrites an earlier "log.queue" entry, and must happen before convert to reach the library.
  if (lc.enable) (void)Set("log.queue=true");
  return lc;
}

Result<ravlin_conf_t*> ConfigMap::convert() const {
  ravlin_conf_t* conf = ravlin_conf_new();
  char err[128];
  // The client name and version go in before the map's entries, so an entry with the same key is
  // applied after them.
  ravlin_conf_set(conf, "client.software.name", "ostrel-kafka-binding", err, sizeof err);
  ravlin_conf_set(conf, "client.software.version", ravlin_version_str(), err, sizeof err);
  if (auto st = configConvertAnyconf(*m_, AnyConf{conf, nullptr}); !st) {
    ravlin_conf_destroy(conf);
    return std::unexpected(st.error());
  }
  return conf;
}

std::pair<int, std::string> LibraryVersion() { return {ravlin_version(), ravlin_version_str()}; }

// Where the installation guide of the library lives; a setting of the
// environment may point elsewhere.
static std::string InstallDocsAddress() {
  // A variable that is set but empty counts as unset.
  const char* a = std::getenv("OSTREL_RAVLIN_INSTALL_DOCS");
  return a && *a ? a : "https://docs.ostrel.example/ravlin/install";
}

Status versionCheckOf(int version, const std::string& text) {
  if (static_cast<unsigned>(version) >= 0x02060100u) return {};
  // Room for the eight hex digits of a 32-bit value and the terminator.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(version));
  return Fail(RAVLIN_RESP_ERR__NOT_IMPLEMENTED,
              "ostrel-kafka-binding requires libravlin v2.8.0 or later. Install the latest version of libravlin "
              "from the Ostrel repositories, see " +
                  InstallDocsAddress() + ": libravlin version " + text + " (0x" + hex + ") detected");
}

Status versionCheck() {
  auto [v, t] = LibraryVersion();
  return versionCheckOf(v, t);
}

Result<bool> ExtractBool(ConfigMap& m, const std::string& key, bool def) {
  auto v = m.extract(key, def);
  if (!v) return std::unexpected(v.error());
  // std::get cannot throw here: extract returned either the bool default or a stored value of the
  // same kind. The int64 and string readers rely on the same guarantee.
  return std::get<bool>(*v);
}
Result<std::int64_t> ExtractInt(ConfigMap& m, const std::string& key, std::int64_t def) {
  auto v = m.extract(key, def);
  if (!v) return std::unexpected(v.error());
  return std::get<std::int64_t>(*v);
}
Result<std::string> ExtractString(ConfigMap& m, const std::string& key, const std::string& def) {
  auto v = m.extract(key, def);
  if (!v) return std::unexpected(v.error());
  return std::get<std::string>(*v);
}

}  // namespace ravlin::cpp
