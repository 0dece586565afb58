// The Kafka Connect client's reply readers: the seven answer models of its
// operations (the first byte picks one) and the error mapping of an answer
// of status 400 or more over the same body.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/targets/rest_replies.h"
#include "pkg/connect-rest/connect-api/connect_api.h"

namespace ca = ostrel::connect_rest::connect_api;

namespace {
template <class T>
void Read(std::string_view body) {
  T v{};
  (void)ca::Decode(body, v);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel::fuzz::Input in(data, size);
  std::uint8_t choice = in.Byte();
  long status = ostrel::fuzz::kStatuses[in.Pick(std::size(ostrel::fuzz::kStatuses))];
  std::string_view body = in.Rest();
  switch (choice % 8) {
    case 0: Read<ca::ConnectWorkerInfo>(body); break;
    case 1: Read<ca::ConnectorStatus>(body); break;
    case 2: Read<ca::ConnectorResponse>(body); break;
    case 3: Read<ca::ValidatedConnectorConfig>(body); break;
    case 4: Read<ca::ConfigMap>(body); break;
    case 5: Read<std::vector<std::string>>(body); break;
    case 6: Read<std::vector<ca::ConnectorPlugin>>(body); break;
    default:
      if (status < 400) status = 400;
      ostrel::fuzz::MapAnswer(status, body, ca::GenericOpenAPIError(std::string(body), std::to_string(status)));
      break;
  }
  return 0;
}
