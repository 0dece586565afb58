#pragma once
// The pod-template hash the roll preparation compares to decide whether a
// StatefulSet's pods must roll: the algorithm Kubernetes uses for its
// pod-template-hash label (FNV-1a over a deep dump of the template, printed in
// decimal through a vowel-free alphabet).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/raw.h"

namespace ostrel::util {

// A 32-bit FNV-1a hash state.
class Fnv32a {
 public:
  void Reset() { sum_ = kOffsetBasis; }
  void Write(std::string_view bytes) {
    for (unsigned char c : bytes) {
      sum_ ^= c;
      sum_ *= kPrime;
    }
  }
  std::uint32_t Sum32() const { return sum_; }

 private:
  static constexpr std::uint32_t kOffsetBasis = 0x811c9dc5u;
  static constexpr std::uint32_t kPrime = 16777619u;
  std::uint32_t sum_ = kOffsetBasis;
};

// Resets the state and writes a deterministic deep dump of the value into it:
// every member with its name, type and value, object members in ascending key
// order, numbers in one canonical form. Members that are null are left out, as
// an unset field of a typed object is the same as an absent one.
void DeepHashObject(Fnv32a& hasher, const nlohmann::ordered_json& value);

// The hash text of a pod template (its JSON document), with the collision
// count mixed in when given. Equal templates give equal text; the text uses
// only "4".."9", "b", "c", "d" and "f".
std::string ComputePodTemplateHash(const nlohmann::ordered_json& podTemplate,
                                   std::optional<std::int32_t> collisionCount);

}  // namespace ostrel::util
