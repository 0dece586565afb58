// Kubernetes quantities as users write them in resource requirements and
// storage sizes: what parses has a canonical text that parses again with the
// same sign, and the text of that is its own canonical text, also after
// rounding to the server's resource-list scale. (The first text need not be:
// the server writes "1.953125Ki" as "2000", which reads back as decimal and
// is stored as "2k".)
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
    std::string first = q->String();
    auto again = ostrel::quantity::ParseQuantity(first);
    OSTREL_FUZZ_CHECK(again.has_value(), first + ": " + again.error());
    OSTREL_FUZZ_CHECK(again->Sign() == q->Sign(), first);
    std::string text = again->String();
    auto stored = ostrel::quantity::ParseQuantity(text);
    OSTREL_FUZZ_CHECK(stored.has_value(), text + ": " + stored.error());
    OSTREL_FUZZ_CHECK(stored->String() == text, text + " reads back as " + stored->String());
    q->RoundUp(round == 0 ? ostrel::quantity::kResourceListScale : scale);
  }
  return 0;
}
