// Strategic merge patch and JSON merge patch over documents from outside:
// an original, a patch (or modified document) and a live object, separated
// by NUL, under the merge-key table of a built-in kind (the first byte picks
// the kind and the operation). A patch computed from two documents applies
// to the first.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/json/json.h"
#include "platform/smp/merge_patch.h"
#include "platform/smp/smp.h"

namespace smp = ostrel::smp;
namespace json = ostrel::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel::fuzz::Input in(data, size);
  struct Kind {
    const char* group;
    const char* kind;
  };
  static constexpr Kind kKinds[] = {{"apps", "StatefulSet"}, {"", "Pod"},      {"", "Service"},
                                    {"", "ConfigMap"},        {"policy", "PodDisruptionBudget"},
                                    {"platform.ostrel.example", "Kafka"}};
  std::uint8_t choice = in.Byte();
  const smp::Schema& schema = smp::SchemaFor(kKinds[choice % std::size(kKinds)].group,
                                             kKinds[choice % std::size(kKinds)].kind);
  auto a = json::Parse(in.Part());
  auto b = json::Parse(in.Part());
  if (!a || !b) return 0;
  auto c = json::Parse(in.Rest());
  json::Value current = c ? *c : json::Value();
  switch ((choice / std::size(kKinds)) % 4) {
    case 0:
      (void)smp::StrategicMergePatch(*a, *b, schema);
      break;
    case 1: {
      auto patch = smp::CreateTwoWayMergePatch(*a, *b, schema);
      if (patch && a->is_object() && b->is_object()) {
        auto applied = smp::StrategicMergePatch(*a, *patch, schema);
        OSTREL_FUZZ_CHECK(applied.has_value(), "the patch " + json::Marshal(*patch) + " of " + json::Marshal(*a) +
                                                   " does not apply: " + applied.error());
      }
      break;
    }
    case 2:
      (void)smp::CreateThreeWayMergePatch(*a, *b, current, schema);
      break;
    default: {
      (void)json::Marshal(smp::JSONMergePatch(*a, *b));
      (void)smp::CreateJSONMergePatch(*a, *b);
      (void)smp::CreateThreeWayJSONMergePatch(*a, *b, current);
      break;
    }
  }
  return 0;
}
