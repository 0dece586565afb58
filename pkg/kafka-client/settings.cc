#include "pkg/kafka-client/settings.h"

namespace ostrel::kafka_client {

errors::Status CheckSettings(const Settings& s) {
  for (const auto& [k, v] : s) {
    if (k == "plugin.library.paths" || k == "ssl.engine.location" || k == "ssl.providers")
      return std::unexpected(errors::New("setting \"" + k + "\" is not allowed: it loads code into the client"));
    if (k.starts_with("test."))
      return std::unexpected(errors::New("setting \"" + k + "\" is not allowed: it changes where records go"));
  }
  return {};
}

bool IsSecretSetting(const std::string& key) {
  return key.find("password") != std::string::npos || key.find("secret") != std::string::npos ||
         key == "ssl.key.pem";
}

Settings MaskSettings(const Settings& s) {
  Settings out = s;
  for (auto& [k, v] : out)
    if (IsSecretSetting(k)) v = kRedacted;
  return out;
}

std::string MaskedText(const Settings& s) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : s) {
    out += (first ? "" : " ") + k + ":" + (IsSecretSetting(k) ? std::string(kRedacted) : v);
    first = false;
  }
  return out + "]";
}

errors::ErrorValue FromKafka(const ravlin::cpp::Error& e) { return errors::ErrorValue(std::make_shared<KafkaError>(e)); }

}  // namespace ostrel::kafka_client
