#pragma once
// Event filters applied before a watched event is enqueued: a predicate with
// no function for an event type lets that event pass.

#include <functional>
#include <vector>

#include "platform/json/json.h"

namespace ostrel::ctrl {

struct CreateEvent {
  const json::Value& object;
};
struct UpdateEvent {
  const json::Value& objectOld;
  const json::Value& objectNew;
};
struct DeleteEvent {
  const json::Value& object;
};
struct GenericEvent {
  const json::Value& object;
};

struct Predicate {
  std::function<bool(const CreateEvent&)> create;
  std::function<bool(const UpdateEvent&)> update;
  std::function<bool(const DeleteEvent&)> delete_;
  std::function<bool(const GenericEvent&)> generic;
};

// Lets an update pass only when metadata.generation changed.
Predicate GenerationChangedPredicate();
// Lets an update pass only when metadata.resourceVersion changed (drops re-list repeats).
Predicate ResourceVersionChangedPredicate();

template <class E>
bool Passes(const std::vector<Predicate>& ps, const E& e) {
  for (const auto& p : ps) {
    if constexpr (std::is_same_v<E, CreateEvent>) {
      if (p.create && !p.create(e)) return false;
    } else if constexpr (std::is_same_v<E, UpdateEvent>) {
      if (p.update && !p.update(e)) return false;
    } else if constexpr (std::is_same_v<E, DeleteEvent>) {
      if (p.delete_ && !p.delete_(e)) return false;
    } else {
      if (p.generic && !p.generic(e)) return false;
    }
  }
  return true;
}

}  // namespace ostrel::ctrl
