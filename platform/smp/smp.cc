/*
 * Computes and applies strategic merge patches, JSON patches whose lists can merge element by
 * element as a Schema directs for each field path. Differ walks two documents and returns the
 * patch between them; for a three-way patch it runs twice, once for deletions and once for
 * changes, and PatchJoiner folds the second result into the first. Applier replays a patch on a
 * document in ordered passes. The walkers throw on bad input, and the public functions at the end
 * check their arguments and turn those exceptions into error texts.
 */
#include "platform/smp/smp.h"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/json/json.h"
#include "platform/smp/equal.h"

namespace ostrel::smp {
namespace {

constexpr std::string_view kPatch = "$patch";
constexpr std::string_view kRetainKeys = "$retainKeys";
// This and the next are prefixes: the name of the list field follows the slash, as in
// "$setElementOrder/containers", and the entry sits beside that field in the patch.
constexpr std::string_view kSetElementOrder = "$setElementOrder/";
constexpr std::string_view kDeleteFromPrimitiveList = "$deleteFromPrimitiveList/";

// Thrown inside this file only, turned into the error result at the entry
// points; keeps the recursive walkers free of error plumbing.
struct PatchError {
  std::string message;
};

// Elements of a list are walked under the path of the list itself, so no index is ever joined and
// a schema path fits all elements alike.
std::string Join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out = path;
  out += '.';
  out += key;
  return out;
}

bool IsDirective(std::string_view key) {
  return key == kPatch || key == kRetainKeys || key.starts_with(kSetElementOrder) ||
         key.starts_with(kDeleteFromPrimitiveList);
}

// A replace flag wins over merge. A true result also tells the caller that meta is not null.
bool IsMergeList(const FieldMeta* meta) { return meta != nullptr && meta->merge && !meta->replace; }

// A merge list holds objects keyed by merge_key; without a key (or when it
// holds primitives) it is a set of primitives.
bool IsPrimitiveList(const FieldMeta* meta, const Value& a, const Value& b) {
  // Reads meta unchecked, so IsMergeList must have passed first.
  if (meta->merge_key.empty()) return true;
  auto all_primitive = [](const Value& l) {
    return std::all_of(l.begin(), l.end(), [](const Value& e) { return !e.is_object(); });
  };
  // One object in either list is enough to have both treated as keyed. With [] against a list of
  // objects, the elements are therefore matched by key and deleted one by one.
  return all_primitive(a) && all_primitive(b);
}

// Returns a reference into element, valid as long as the element is. A missing key must throw,
// because an element that cannot be named cannot be matched with its counterpart.
const Value& KeyOf(const Value& element, const std::string& merge_key, const std::string& path) {
  if (!element.is_object()) throw PatchError{"element of " + path + " is not an object"};
  auto it = element.find(merge_key);
  if (it == element.end())
    throw PatchError{"element of " + path + " does not contain its merge key " + merge_key};
  return *it;
}

// Skips elements without the key instead of throwing, and returns the first match or null. The
// pointer leads into list and goes stale once list changes.
const Value* FindByKey(const Value& list, const std::string& merge_key, const Value& key) {
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    auto it = e.find(merge_key);
    if (it != e.end() && Same(*it, key)) return &e;
  }
  return nullptr;
}

bool Contains(const Value& list, const Value& v) {
  return std::any_of(list.begin(), list.end(), [&](const Value& x) { return Same(x, v); });
}

// ---------------------------------------------------------------------------
// Diff.

struct DiffOptions {
  // With both flags off the diff is a plain two-way one that reports everything.
  bool ignore_deletions = false;              // three-way: changes against the live object
  bool ignore_changes_and_additions = false;  // three-way: deletions against last-applied
};

// Keeps a reference to the schema, which must outlive it. It holds no state between calls; results
// travel back through the returned patch.
class Differ {
 public:
  Differ(const Schema& schema, DiffOptions opts) : schema_(schema), opts_(opts) {}

  // Returns the patch for one map and calls itself for nested maps and for matched list elements.
  // An empty result means no difference, and callers rely on that to leave the field out.
  Value Maps(const Value& original, const Value& modified, const std::string& path) const {
    Value patch = Value::object();
    if (!opts_.ignore_deletions) {
      for (const auto& [key, value] : original.items()) {
        // In a three-way diff, original is the last applied document in this pass, so a key that
        // only the live object has never gets a null.
        if (!modified.contains(key)) patch[key] = nullptr;
      }
    }
    for (const auto& [key, mod] : modified.items()) {
      auto it = original.find(key);
      if (it == original.end()) {
        if (!opts_.ignore_changes_and_additions) patch[key] = mod;
        continue;
      }
      const Value& orig = *it;
      if (orig.is_object() && mod.is_object()) {
        const std::string sub = Join(path, key);
        const FieldMeta* m = schema_.Lookup(sub);
        if (m != nullptr && m->replace) {
          if (!Same(orig, mod) && !opts_.ignore_changes_and_additions) {
            Value v = mod;
            // Sent whole with the marker, because without it a reader that merges maps would keep
            // old keys that modified no longer has.
            v[kPatch] = "replace";
            patch[key] = std::move(v);
          }
          continue;
        }
        Value d = Maps(orig, mod, sub);
        if (!d.empty()) patch[key] = std::move(d);
      } else if (orig.is_array() && mod.is_array()) {
        Lists(orig, mod, key, Join(path, key), patch);
      } else if (!Same(orig, mod) && !opts_.ignore_changes_and_additions) {
        patch[key] = mod;
      }
    }
    // Added only to a patch that already has content; otherwise an unchanged element would yield a
    // patch made of the directive alone. A volume going from {name, emptyDir} to {name, secret}
    // gives emptyDir null, the new secret and $retainKeys ["name","secret"].
    const FieldMeta* meta = patch.empty() ? nullptr : schema_.Lookup(path);
    if (meta != nullptr && meta->retain_keys) {
      Value keys = Value::array();
      std::vector<std::string> names;
      for (const auto& [key, value] : modified.items()) names.push_back(key);
      // Sorted so that the patch does not depend on the key order of the document.
      std::sort(names.begin(), names.end());
      for (auto& n : names) keys.push_back(std::move(n));
      patch[kRetainKeys] = std::move(keys);
    }
    return patch;
  }

 private:
  // Writes straight into the patch of the enclosing map, since one list may need up to three
  // entries there: the field, its order and its deletions.
  void Lists(const Value& orig, const Value& mod, const std::string& key, const std::string& path,
             Value& patch) const {
    const FieldMeta* meta = schema_.Lookup(path);
    if (!IsMergeList(meta)) {
      if (!Same(orig, mod) && !opts_.ignore_changes_and_additions) patch[key] = mod;
      return;
    }
    if (IsPrimitiveList(meta, orig, mod)) {
      PrimitiveList(orig, mod, key, patch);
      return;
    }
    const std::string& mk = meta->merge_key;
    Value list = Value::array();
    // Keys present in both lists, in modified's order. They are compared below with the same keys
    // in the original's order.
    std::vector<Value> common_mod_order;
    for (const auto& m : mod) {
      const Value& k = KeyOf(m, mk, path);
      const Value* o = FindByKey(orig, mk, k);
      if (o == nullptr) {
        if (!opts_.ignore_changes_and_additions) list.push_back(m);
        continue;
      }
      common_mod_order.push_back(k);
      Value d = Maps(*o, m, path);
      if (!d.empty()) {
        Value e = Value::object();
        // The merge key goes in although it did not change, since it tells which element the
        // remaining fields belong to.
        e[mk] = k;
        for (auto& [dk, dv] : d.items()) e[dk] = dv;
        list.push_back(std::move(e));
      }
    }
    std::vector<Value> common_orig_order;
    for (const auto& o : orig) {
      // Checks the keys of the original too, so a keyless element on either side stops the diff
      // with an error.
      const Value& k = KeyOf(o, mk, path);
      if (FindByKey(mod, mk, k) != nullptr) {
        common_orig_order.push_back(k);
      } else if (!opts_.ignore_deletions) {
        Value e = Value::object();
        e[mk] = k;
        e[kPatch] = "delete";
        list.push_back(std::move(e));
      }
    }
    // Comparing common keys only keeps additions and deletions from looking like a move. From
    // [a,b,c] to [c,a] the common orders are [a,c] and [c,a], so this is a reorder; from [a,b,c]
    // to [a,c] it is not.
    bool reordered = !opts_.ignore_changes_and_additions && common_mod_order != common_orig_order;
    if (!list.empty()) patch[key] = std::move(list);
    if (patch.contains(key) || reordered) {
      Value order = Value::array();
      // Names the elements of modified in full, new ones included. The lookup cannot miss, as
      // KeyOf has already passed for each of them above.
      for (const auto& m : mod) order.push_back(Value{{mk, m.at(mk)}});
      patch[std::string(kSetElementOrder) + key] = std::move(order);
    }
  }

  // Plain values cannot carry a $patch marker, so deletions get an entry of their own. From
  // ["a","b"] to ["b","c"] the field holds ["c"], the deletion entry ["a"] and the order entry
  // ["b","c"].
  void PrimitiveList(const Value& orig, const Value& mod, const std::string& key, Value& patch) const {
    Value added = Value::array();
    Value deleted = Value::array();
    std::vector<Value> common_mod, common_orig;
    for (const auto& m : mod) {
      if (!Contains(orig, m)) {
        // Repeated values are sent once, since the list is merged as a set.
        if (!Contains(added, m)) added.push_back(m);
      } else {
        common_mod.push_back(m);
      }
    }
    for (const auto& o : orig) {
      if (!Contains(mod, o)) {
        if (!Contains(deleted, o)) deleted.push_back(o);
      } else {
        common_orig.push_back(o);
      }
    }
    bool any = false;
    if (!added.empty() && !opts_.ignore_changes_and_additions) {
      patch[key] = std::move(added);
      any = true;
    }
    if (!deleted.empty() && !opts_.ignore_deletions) {
      patch[std::string(kDeleteFromPrimitiveList) + key] = std::move(deleted);
      any = true;
    }
    bool reordered = !opts_.ignore_changes_and_additions && common_mod != common_orig;
    if (any || reordered) patch[std::string(kSetElementOrder) + key] = mod;
  }

  const Schema& schema_;
  DiffOptions opts_;
};

// Joins the deletions-only and the changes-only patches of a three-way diff.
// They never set one field two ways: deletions touch only what modified
// lacks, changes only what modified has. Elements of merge lists that both
// name (nested changes of one element) are joined into one.
class PatchJoiner {
 public:
  explicit PatchJoiner(const Schema& schema) : schema_(schema) {}

  // Merges from into into, in place. A key found on one side is taken as it is, and only keys on
  // both sides need the rules below.
  void Into(Value& into, const Value& from, const std::string& path) const {
    for (const auto& [key, value] : from.items()) {
      auto it = into.find(key);
      if (it == into.end()) {
        into[key] = value;
        continue;
      }
      if (IsDirective(key)) {
        *it = value;  // both sides compute it from modified
        continue;
      }
      std::string sub = Join(path, key);
      if (it->is_object() && value.is_object()) {
        Into(*it, value, sub);
      } else if (it->is_array() && value.is_array()) {
        const FieldMeta* meta = schema_.Lookup(sub);
        if (IsMergeList(meta) && !meta->merge_key.empty()) {
          for (const auto& e : value) {
            Value* same = nullptr;
            if (e.is_object() && e.contains(meta->merge_key)) {
              for (auto& x : *it) {
                if (x.is_object() && x.contains(meta->merge_key) &&
                    x[meta->merge_key] == e[meta->merge_key]) {
                  same = &x;
                  break;
                }
              }
            }
            if (same != nullptr) {
              // Say deletions hold {"name":"a"} with a removed env entry and changes hold
              // {"name":"a","image":"v2"}: the result is a single element a with both. Elements
              // that deletions mark for removal find no partner here, because modified lacks them.
              Into(*same, e, sub);
            } else {
              it->push_back(e);
            }
          }
        } else {
          for (const auto& e : value)
            if (!Contains(*it, e)) it->push_back(e);
        }
      } else {
        *it = value;
      }
    }
  }

 private:
  const Schema& schema_;
};

// ---------------------------------------------------------------------------
// Apply.

class Applier {
 public:
  explicit Applier(const Schema& schema) : schema_(schema) {}

  // The merged map, or nullopt when the patch deletes the map.
  std::optional<Value> Map(const Value& original, const Value& patch, const std::string& path) const {
    if (!patch.is_object()) throw PatchError{"patch for " + Where(path) + " is not an object"};
    // Works on a copy, so original still shows the state before the patch when the lists are
    // ordered at the end.
    Value result = original.is_object() ? original : Value::object();
    auto directive = patch.find(kPatch);
    if (directive != patch.end()) {
      if (!directive->is_string()) throw PatchError{"$patch in " + Where(path) + " is not a string"};
      const auto& d = directive->get_ref<const std::string&>();
      if (d == "delete") return std::nullopt;
      // Starts from an empty map but goes on, so the other fields of the patch become the new
      // content. "merge" is the default and changes nothing.
      if (d == "replace") {
        result = Value::object();
      } else if (d != "merge") {
        throw PatchError{"unknown patch type: " + d + " in " + Where(path)};
      }
    }
    auto retain = patch.find(kRetainKeys);
    if (retain != patch.end()) {
      if (!retain->is_array()) throw PatchError{"$retainKeys in " + Where(path) + " is not a list"};
      for (const auto& [key, value] : patch.items()) {
        // A null field is exempt: it is being removed, so the list rightly leaves it out, as with
        // emptyDir when a volume changes to secret.
        if (!IsDirective(key) && !value.is_null() && !Contains(*retain, Value(key)))
          throw PatchError{"$retainKeys in " + Where(path) + " does not name " + key};
      }
      Value kept = Value::object();
      for (auto& [key, value] : result.items())
        if (Contains(*retain, Value(key))) kept[key] = value;
      result = std::move(kept);
    }
    // Runs before the fields are merged, so a value named both for deletion and in the field's own
    // list ends up present.
    for (const auto& [key, value] : patch.items()) {
      if (!key.starts_with(kDeleteFromPrimitiveList)) continue;
      std::string field = key.substr(kDeleteFromPrimitiveList.size());
      if (!value.is_array()) throw PatchError{key + " in " + Where(path) + " is not a list"};
      auto it = result.find(field);
      // A list that is already gone has nothing to delete, which is not an error.
      if (it == result.end() || !it->is_array()) continue;
      Value kept = Value::array();
      for (auto& e : *it)
        if (!Contains(value, e)) kept.push_back(e);
      *it = std::move(kept);
    }
    for (const auto& [key, value] : patch.items()) {
      if (IsDirective(key)) continue;
      std::string sub = Join(path, key);
      if (value.is_null()) {
        result.erase(key);
        continue;
      }
      auto it = result.find(key);
      // Null stands for a missing field; Field passes this on to List as the sign that the list is
      // new.
      const Value empty;
      const Value& orig = it == result.end() ? empty : *it;
      std::optional<Value> merged = Field(orig, value, sub);
      if (merged) {
        result[key] = std::move(*merged);
      } else {
        // No value came back because the nested patch carries "$patch": "delete", so the whole
        // field goes.
        result.erase(key);
      }
    }
    // Merged lists are ordered by "$setElementOrder/<field>" or, without
    // one, by the patch list itself.
    for (const auto& [key, value] : patch.items()) {
      std::string field;
      const Value* order = nullptr;
      Value patch_order;
      if (key.starts_with(kSetElementOrder)) {
        field = key.substr(kSetElementOrder.size());
        if (!value.is_array()) throw PatchError{key + " in " + Where(path) + " is not a list"};
        order = &value;
      } else if (!IsDirective(key) && value.is_array() && IsMergeList(schema_.Lookup(Join(path, key))) &&
                 !patch.contains(std::string(kSetElementOrder) + key)) {
        field = key;
        patch_order = Value::array();
        // Elements with a $patch marker are left out, as a deleted element or a replace marker has
        // no place in the order.
        for (const auto& e : value)
          if (!(e.is_object() && e.contains(kPatch))) patch_order.push_back(e);
        order = &patch_order;
      } else {
        continue;
      }
      auto it = result.find(field);
      if (it == result.end() || !it->is_array()) continue;
      // Positions come from original, not result, whose list has already been merged and may have
      // new elements at its end.
      auto before = original.is_object() ? original.find(field) : original.end();
      const Value none = Value::array();
      const Value& live = (original.is_object() && before != original.end() && before->is_array()) ? *before : none;
      Reorder(*it, *order, live, Join(path, field));
    }
    return result;
  }

 private:
  static std::string Where(const std::string& path) { return path.empty() ? "the object" : path; }

  // The kind of the patch value decides, not that of the existing one. Only the map branches can
  // return no value; a list without merge metadata and a scalar replace what was there.
  std::optional<Value> Field(const Value& orig, const Value& patch, const std::string& path) const {
    const FieldMeta* meta = schema_.Lookup(path);
    if (patch.is_object()) {
      if (meta != nullptr && meta->replace) return Map(Value::object(), patch, path);
      return Map(orig, patch, path);
    }
    if (patch.is_array()) {
      if (!IsMergeList(meta)) return patch;
      return List(orig.is_array() ? orig : Value::array(), patch, path, *meta, orig.is_null());
    }
    return patch;
  }

  // fresh: the original has no such field. The API server then takes the
  // patch's elements as they are, so one without its merge key is kept
  // rather than refused.
  Value List(const Value& orig, const Value& patch, const std::string& path, const FieldMeta& meta,
             bool fresh) const {
    // {"$patch": "replace"} anywhere in the list: the rest of the patch list
    // is the whole new list.
    bool replace = false;
    // Looks through the whole list first, because a replace marker may come after elements that
    // would otherwise have been merged into the old list. Unknown directives are refused here
    // before anything is changed.
    for (const auto& e : patch) {
      if (e.is_object() && e.contains(kPatch)) {
        const Value& d = e[kPatch];
        if (d == "replace") {
          replace = true;
        } else if (d != "delete" && d != "merge") {
          throw PatchError{"unknown patch type: " + d.dump() + " in " + path};
        }
      }
    }
    Value result = replace ? Value::array() : orig;
    bool primitive = meta.merge_key.empty();
    for (const auto& e : patch) {
      if (e.is_object() && e.contains(kPatch)) {
        const Value& d = e[kPatch];
        if (d == "replace") continue;
        if (d == "delete") {
          if (primitive || !e.contains(meta.merge_key)) {
            // Without a merge key, the element named is removed whole.
            Value bare = e;
            bare.erase(kPatch);
            Erase(result, [&](const Value& x) { return Same(x, bare); });
          } else {
            const Value& k = e[meta.merge_key];
            Erase(result, [&](const Value& x) {
              return x.is_object() && x.contains(meta.merge_key) && x[meta.merge_key] == k;
            });
          }
          continue;
        }
      }
      if (primitive || !e.is_object()) {
        if (!Contains(result, e)) result.push_back(e);
        continue;
      }
      if (fresh && !e.contains(meta.merge_key)) {
        // Goes through Map from an empty object instead of being copied, so that nulls and
        // directives in the element are carried out and not stored.
        std::optional<Value> kept = Map(Value::object(), e, path);
        if (kept) result.push_back(std::move(*kept));
        continue;
      }
      const Value& k = KeyOf(e, meta.merge_key, path);
      auto found = std::find_if(result.begin(), result.end(), [&](const Value& x) {
        return x.is_object() && x.contains(meta.merge_key) && x[meta.merge_key] == k;
      });
      // A match is merged in place and a new element is appended. The final position of both is
      // settled later by Reorder.
      if (found != result.end()) {
        std::optional<Value> merged = Map(*found, e, path);
        if (merged) {
          *found = std::move(*merged);
        } else {
          result.erase(found);
        }
      } else {
        std::optional<Value> fresh = Map(Value::object(), e, path);
        if (fresh) result.push_back(std::move(*fresh));
      }
    }
    return result;
  }

  template <class Pred>
  static void Erase(Value& list, Pred pred) {
    Value kept = Value::array();
    for (auto& x : list)
      if (!pred(x)) kept.push_back(std::move(x));
    list = std::move(kept);
  }

  // The order the API server gives a merged list: the elements the order
  // list names (patch items) in its order, interleaved with the others
  // (server-only items, in their order) by their positions in the list
  // before the patch; a patch item new to the list goes before the
  // server-only item it meets.
  void Reorder(Value& list, const Value& order, const Value& before, const std::string& path) const {
    const FieldMeta* meta = schema_.Lookup(path);
    std::string mk = meta != nullptr ? meta->merge_key : std::string();
    auto key_of = [&](const Value& e) -> Value {
      // Keyed elements are compared by key alone, since the merge may have changed their other
      // fields; members of a set are compared whole.
      if (!mk.empty() && e.is_object()) return e.contains(mk) ? e[mk] : Value();
      return e;
    };
    auto index_in = [&](const Value& l, const Value& e) -> std::optional<std::size_t> {
      Value k = key_of(e);
      for (std::size_t i = 0; i < l.size(); ++i)
        if (Same(key_of(l[i]), k)) return i;
      return std::nullopt;
    };
    std::vector<std::pair<std::size_t, Value>> patch_items;
    std::vector<Value> server_only;
    for (auto& e : list) {
      // Ranks each element by its place in the order list; those the order does not name are kept
      // aside in their present sequence.
      if (auto r = index_in(order, e)) {
        patch_items.emplace_back(*r, std::move(e));
      } else {
        server_only.push_back(std::move(e));
      }
    }
    std::stable_sort(patch_items.begin(), patch_items.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Value out = Value::array();
    std::size_t i = 0, j = 0;
    // With before [a,x,b], order [b,a] and x live only, the patch items are b, a. x stood at 1 and
    // b at 2, so x goes first and the result is [x,b,a]. With before [x] and a new n, n has no old
    // position and goes first: [n,x].
    while (i < server_only.size() && j < patch_items.size()) {
      auto pi = index_in(before, patch_items[j].second);
      auto si = index_in(before, server_only[i]);
      if (pi && si && *si < *pi) {
        out.push_back(std::move(server_only[i++]));
      } else if (pi && !si) {
        out.push_back(std::move(server_only[i++]));
      } else {
        out.push_back(std::move(patch_items[j++].second));
      }
    }
    // One side is used up by now, so at most one of these two loops adds anything.
    for (; i < server_only.size(); ++i) out.push_back(std::move(server_only[i]));
    for (; j < patch_items.size(); ++j) out.push_back(std::move(patch_items[j].second));
    list = std::move(out);
  }

  const Schema& schema_;
};

// Null stands for a document that does not exist yet, so a first apply needs no special case.
Value ObjectOrEmpty(const Value& v) { return v.is_null() ? Value::object() : v; }

std::expected<void, std::string> CheckObject(const Value& v, std::string_view what) {
  if (!v.is_object()) return std::unexpected(std::string(what) + " is not a JSON object");
  return {};
}

}  // namespace

// Null means the path has no metadata, which the walkers take as an atomic list or an ordinary map
// merged by key. The pointer leads into this schema.
const FieldMeta* Schema::Lookup(std::string_view path) const {
  auto it = fields_.find(path);
  return it == fields_.end() ? nullptr : &it->second;
}

Result CreateTwoWayMergePatch(const Value& original, const Value& modified, const Schema& schema) {
  Value orig = ObjectOrEmpty(original);
  if (auto ok = CheckObject(orig, "original"); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckObject(modified, "modified"); !ok) return std::unexpected(ok.error());
  try {
    return Differ(schema, {}).Maps(orig, modified, "");
  } catch (const PatchError& e) {
    return std::unexpected(e.message);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("malformed document: ") + e.what());
  }
}

Result CreateThreeWayMergePatch(const Value& original, const Value& modified, const Value& current,
                                const Schema& schema) {
  // A shared empty object lets the references below stand in for null without copying the
  // documents.
  static const Value kEmpty = Value::object();
  const Value& orig = original.is_null() ? kEmpty : original;
  const Value& cur = current.is_null() ? kEmpty : current;
  if (auto ok = CheckObject(orig, "original"); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckObject(modified, "modified"); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckObject(cur, "current"); !ok) return std::unexpected(ok.error());
  try {
    // Deletions are measured from the last applied document and changes from the live one. If b
    // was applied before, modified keeps only a with a new image, and a sidecar lives on the
    // server, then the first pass deletes b, the second changes a, and neither mentions the
    // sidecar.
    Value deletions = Differ(schema, {.ignore_changes_and_additions = true}).Maps(orig, modified, "");
    Value changes = Differ(schema, {.ignore_deletions = true}).Maps(cur, modified, "");
    PatchJoiner(schema).Into(deletions, changes, "");
    return deletions;
  } catch (const PatchError& e) {
    return std::unexpected(e.message);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("malformed document: ") + e.what());
  }
}

Result StrategicMergePatch(const Value& original, const Value& patch, const Schema& schema) {
  Value orig = ObjectOrEmpty(original);
  if (auto ok = CheckObject(orig, "original"); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckObject(patch, "patch"); !ok) return std::unexpected(ok.error());
  try {
    std::optional<Value> merged = Applier(schema).Map(orig, patch, "");
    // A top-level "$patch": "delete" leaves no map, which is returned as {} and not as an error.
    return merged ? std::move(*merged) : Value::object();
  } catch (const PatchError& e) {
    return std::unexpected(e.message);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("malformed patch: ") + e.what());
  }
}

}  // namespace ostrel::smp
