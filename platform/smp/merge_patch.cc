/*
 * Builds and applies JSON merge patches with recursive walks over nested maps. Changes collects
 * what is new or different, then Deletions adds nulls to that same patch, so the two run in this
 * order. The two-way form gives both walks the same base, while the three-way form compares
 * changes with the live document and deletions with the last applied one.
 */
#include "platform/smp/merge_patch.h"

#include "platform/json/json.h"
#include "platform/smp/equal.h"

namespace ostrel::smp {
namespace {

// Additions and changes from `from` to `to` (keys `to` lacks are left out).
Value Changes(const Value& from, const Value& to) {
  Value patch = Value::object();
  for (const auto& [key, value] : to.items()) {
    auto it = from.find(key);
    if (it == from.end()) {
      patch[key] = value;
    } else if (it->is_object() && value.is_object()) {
      // An empty sub-patch is dropped, so equal documents give {} and not a chain of empty maps.
      Value sub = Changes(*it, value);
      if (!sub.empty()) patch[key] = std::move(sub);
    } else if (!Same(*it, value)) {
      patch[key] = value;
    }
  }
  return patch;
}

// Keys `from` has and `to` lacks, at any depth of maps both have.
void Deletions(const Value& from, const Value& to, Value& patch) {
  for (const auto& [key, value] : from.items()) {
    auto it = to.find(key);
    if (it == to.end()) {
      patch[key] = nullptr;
    } else if (value.is_object() && it->is_object()) {
      auto p = patch.find(key);
      if (p != patch.end() && !p->is_object()) continue;  // replaced whole by a change
      // Continues from the changes already found under this key, so both end up in one map:
      // {"k":"v"} from Changes becomes {"k":"v","gone":null}.
      Value sub = p != patch.end() ? *p : Value::object();
      Deletions(value, *it, sub);
      if (!sub.empty()) patch[key] = std::move(sub);
    }
  }
}

Value NullAsEmptyObject(const Value& v) { return v.is_null() ? Value::object() : v; }

}  // namespace

Result CreateJSONMergePatch(const Value& original, const Value& modified) {
  Value orig = NullAsEmptyObject(original);
  if (!orig.is_object() || !modified.is_object()) {
    if (orig == modified) return Value::object();
    return modified;
  }
  Value patch = Changes(orig, modified);
  Deletions(orig, modified, patch);
  return patch;
}

Result CreateThreeWayJSONMergePatch(const Value& original, const Value& modified, const Value& current) {
  Value orig = NullAsEmptyObject(original);
  Value cur = NullAsEmptyObject(current);
  if (!orig.is_object()) return std::unexpected(std::string("original is not a JSON object"));
  if (!modified.is_object()) return std::unexpected(std::string("modified is not a JSON object"));
  if (!cur.is_object()) return std::unexpected(std::string("current is not a JSON object"));
  Value patch = Changes(cur, modified);
  Deletions(orig, modified, patch);
  return patch;
}

Value JSONMergePatch(const Value& target, const Value& patch) {
  if (!patch.is_object()) return patch;
  Value result = target.is_object() ? target : Value::object();
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null()) {
      result.erase(key);
    } else {
      auto it = result.find(key);
      // Recurses even when the key is new, since a plain copy would store the patch's nulls:
      // {"bb":{"ccc":null}} on a missing key has to give {"bb":{}}.
      result[key] = JSONMergePatch(it == result.end() ? Value() : *it, value);
    }
  }
  return result;
}

}  // namespace ostrel::smp
