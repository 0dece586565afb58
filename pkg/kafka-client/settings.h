#pragma once
// What the operator's client factories accept of a settings map, and how it
// is shown in logs.
//
// Refused settings: "plugin.library.paths", "ssl.engine.location" and
// "ssl.providers" load code into the process, and every "test." key
// redirects the client (to an unauthenticated mock cluster among others):
// the factories refuse them with a non-retryable error.
// Masked values: every key that contains "password" or "secret", and
// "ssl.key.pem", is shown as "[redacted]".

#include <map>
#include <string>

#include "pkg/errors/errors.h"
#include "ravlinpp/kafka/error.h"

namespace ostrel::kafka_client {

using Settings = std::map<std::string, std::string>;

inline constexpr const char* kRedacted = "[redacted]";

// The first refused key as an error ("setting ... is not allowed ..."), or none.
errors::Status CheckSettings(const Settings& s);
bool IsSecretSetting(const std::string& key);
// A copy with the secret values masked.
Settings MaskSettings(const Settings& s);
// The map as "{k: v, ...}" with the secret values masked (log lines).
std::string MaskedText(const Settings& s);

// A failure of the client binding, as an operator error value.
class KafkaError final : public errors::ErrorBase {
 public:
  explicit KafkaError(ravlin::cpp::Error e) : err(std::move(e)) {}
  std::string Text() const override { return err.String(); }
  ravlin::cpp::Error err;
};
errors::ErrorValue FromKafka(const ravlin::cpp::Error& e);

}  // namespace ostrel::kafka_client
