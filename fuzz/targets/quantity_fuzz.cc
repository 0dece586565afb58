// Kubernetes quantities as users write them in resource requirements and
// storage sizes: what parses has a canonical text that parses again to the
// same text, also after rounding to the server's resource-list scale.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/quantity/quantity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel::fuzz::Input in(data, size);
  auto scale = static_cast<std::int64_t>(static_cast<std::int8_t>(in.Byte()) % 20);
  auto q = ostrel::quantity::ParseQuantity(in.Rest());
  if (!q) return 0;
  for (int round = 0; round < 2; ++round) {
    std::string text = q->String();
    auto again = ostrel::quantity::ParseQuantity(text);
    OSTREL_FUZZ_CHECK(again.has_value(), text + ": " + again.error());
    OSTREL_FUZZ_CHECK(again->String() == text, text + " reads back as " + again->String());
    OSTREL_FUZZ_CHECK(again->Sign() == q->Sign(), text);
    q->RoundUp(round == 0 ? ostrel::quantity::kResourceListScale : scale);
  }
  return 0;
}
