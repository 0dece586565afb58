#pragma once
// Standard base64 (RFC 4648 alphabet with "=" padding), as Kubernetes writes
// Secret data and kubeconfig *-data fields and as HTTP basic authentication
// sends credentials.

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::base64 {

std::string Encode(std::string_view bytes);
// Decodes text written with or without padding; line breaks are skipped.
// nullopt when the text holds any other character outside the alphabet, or
// padding in the middle.
std::optional<std::string> Decode(std::string_view text);

}  // namespace ostrel::base64
