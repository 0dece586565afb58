// YAML to JSON as the pod overlay and the tests' manifests are read: one
// document, aliases and nesting bounded. What converts is JSON that writes
// and parses back to the same text.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/json/json.h"
#include "platform/yaml/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel::fuzz::Input in(data, size);
  ostrel::yaml::Options opts;
  opts.maxJSONBytes = 1 << 16;  // the bound is the point, not its size
  auto doc = ostrel::yaml::ToJSON(in.Rest(), opts);
  if (!doc) {
    OSTREL_FUZZ_CHECK(doc.error().rfind("yaml: ", 0) == 0, doc.error());
    return 0;
  }
  std::string text = ostrel::json::Marshal(*doc);
  OSTREL_FUZZ_CHECK(text.size() <= 2 * opts.maxJSONBytes, std::to_string(text.size()) + " bytes of JSON");
  // Bytes that are not UTF-8 are written as \ufffd, which reads back as the
  // character itself: the text is the same from the second writing on.
  auto back = ostrel::json::Parse(text);
  OSTREL_FUZZ_CHECK(back.has_value(), back.error());
  std::string again = ostrel::json::Marshal(*back);
  auto twice = ostrel::json::Parse(again);
  OSTREL_FUZZ_CHECK(twice.has_value(), twice.error());
  OSTREL_FUZZ_CHECK(ostrel::json::Marshal(*twice) == again, again);
  return 0;
}
