// Strategic merge patch and JSON merge patch over documents from outside:
// an original, a patch (or modified document) and a live object, separated
// by NUL, under the merge-key table of a built-in kind (the first byte picks
// the kind and the operation). A patch computed from two objects applies to
// the first.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/json/json.h"
#include "platform/smp/merge_patch.h"
#include "platform/smp/smp.h"

namespace smp = ostrel::smp;
namespace json = ostrel::json;

namespace {
// Whether a document holds a patch directive ("$patch", "$setElementOrder/...",
// ...) as a key: a patch, not an object, which patches are never made of.
// Walked without recursion, as documents nest as deep as they like.
bool HasDirective(const json::Value& doc) {
  std::vector<const json::Value*> todo{&doc};
  while (!todo.empty()) {
    const json::Value* v = todo.back();
    todo.pop_back();
    if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (!it.key().empty() && it.key()[0] == '$') return true;
        todo.push_back(&it.value());
      }
    } else if (v->is_array()) {
      for (const auto& e : *v) todo.push_back(&e);
    }
  }
  return false;
}
}  // namespace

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
      if (patch && a->is_object() && b->is_object() && !HasDirective(*a) && !HasDirective(*b)) {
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
