#pragma once
// Kubernetes object metadata as typed records (metav1.ObjectMeta and friends),
// shared by the API client and the resource model. Codecs in meta_codec.h.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/raw.h"

namespace ostrel::kube {

// A point in time with one-second precision, written as RFC 3339 in UTC
// ("2006-01-02T15:04:05Z"); the zero value is written as null.
struct Time {
  std::chrono::sys_seconds t{};

  bool IsZero() const { return t.time_since_epoch().count() == 0; }
  static Time Now();
  std::string RFC3339() const;
  // Parses RFC 3339 (fractions of a second and offsets are accepted).
  static std::optional<Time> Parse(const std::string& text);
  friend bool operator==(const Time&, const Time&) = default;
};

struct OwnerReference {
  std::string apiVersion;
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> blockOwnerDeletion;
  friend bool operator==(const OwnerReference&, const OwnerReference&) = default;
};

struct ObjectMeta {
  std::string name;
  std::string generateName;
  std::string namespace_;  // JSON "namespace"
  std::string selfLink;
  std::string uid;
  std::string resourceVersion;
  std::int64_t generation = 0;
  Time creationTimestamp;                   // written as null when zero, as Kubernetes does
  std::optional<Time> deletionTimestamp;
  std::optional<std::int64_t> deletionGracePeriodSeconds;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<OwnerReference> ownerReferences;
  std::vector<std::string> finalizers;
  json::Raw managedFields;                  // kept as given

  friend bool operator==(const ObjectMeta&, const ObjectMeta&) = default;
};

struct ListMeta {
  std::string selfLink;
  std::string resourceVersion;
  std::string continue_;  // JSON "continue"
  std::optional<std::int64_t> remainingItemCount;
  friend bool operator==(const ListMeta&, const ListMeta&) = default;
};

}  // namespace ostrel::kube
