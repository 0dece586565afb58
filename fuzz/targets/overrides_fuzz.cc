// The user's override lines (spec.configOverrides) merged into a rendered
// configuration file under each component's deny list: the rendered part and
// the override lines come from the input (NUL between them, line feeds
// between the lines).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pkg/config/overrides/overrides.h"

namespace ov = ostrel::config::overrides;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel::fuzz::Input in(data, size);
  static const ov::BlackList* const kLists[] = {
      &ov::JVMConfigBlackList,   &ov::Log4jConfigBlackList,    &ov::KafkaConfigBlackList,
      &ov::ConnectConfigBlackList, &ov::VigiloConfigBlackList, &ov::QUARNConfigBlackList,
      &ov::LexicorConfigBlackList, &ov::ZookeeperConfigBlackList, &ov::KafkaPorticoConfigBlackList};
  const ov::BlackList& list = *kLists[in.Pick(std::size(kLists))];
  std::string_view rendered = in.Part();
  std::vector<std::string> lines;
  std::string_view rest = in.Rest();
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  for (const auto& l : lines) (void)ov::ValidateConfig(l);
  auto merged = ov::Apply(rendered, lines, list);
  if (merged) {
    // What was merged is a valid configuration that merges again into itself.
    auto again = ov::Apply(*merged, {}, list);
    OSTREL_FUZZ_CHECK(again.has_value(), again.error().Text());
  }
  if (!lines.empty()) (void)ov::GetOverrideValue(lines, lines.front().substr(0, lines.front().find('=')));
  return 0;
}
