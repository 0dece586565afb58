#pragma once
// The kinds of platform.ostrel.example/v1beta1 as the API client sees them:
// kind and list kind, resource names, scope, and a type-erased decode/encode
// of whole objects. The table itself is generated from the schema files.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1beta1/types.h"
#include "platform/json/raw.h"
#include "platform/kube/resources.h"

namespace ostrel::v1beta1 {

struct KindInfo {
  std::string_view kind;      // "Kafka"
  std::string_view listKind;  // "KafkaList"
  std::string_view plural;    // "kafkas", the resource name in URLs
  std::string_view singular;  // "kafka"
  std::span<const std::string_view> shortNames;
  bool namespaced = true;
  // Decode a document into the typed record and encode it back (the
  // canonical JSON of the object, or the decoding error).
  std::expected<json::Raw, std::string> (*roundTrip)(const json::Raw&) = nullptr;
  std::expected<json::Raw, std::string> (*roundTripList)(const json::Raw&) = nullptr;
};

// The sixteen kinds, in the order of the schema files.
std::span<const KindInfo> Kinds();
// By kind or list kind; nullptr when the group has no such kind.
const KindInfo* KindByName(std::string_view kind);
// By plural, singular or short name; nullptr when unknown.
const KindInfo* KindByResource(std::string_view resource);

// The kinds and their list kinds as the API client's kind registry holds
// them (a list kind names its items' resource).
std::vector<kube::ResourceInfo> ResourceInfos();
// Adds the group's kinds and list kinds to `r`, so the client addresses their
// objects by apiVersion and kind.
void RegisterKinds(kube::KindRegistry& r);

}  // namespace ostrel::v1beta1
