#include "pkg/controller_pkg/comparison.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "pkg/controller_pkg/last_applied.h"
#include "pkg/controller_pkg/object.h"
#include "platform/base64/base64.h"
#include "platform/json/json.h"
#include "platform/quantity/quantity.h"
#include "platform/smp/smp.h"

namespace ostrel::controller_pkg {
namespace {

using detail::Dropped;
using detail::Original;

// The API server stores stringData entries as data; the comparison does too.
void FoldStringData(json::Value& doc) {
  if (!doc.is_object() || KindOf(doc) != "Secret") return;
  auto it = doc.find("stringData");
  if (it == doc.end()) return;
  const json::Value sd = std::move(*it);
  doc.erase("stringData");
  if (sd.is_object()) {
    json::Value& data = doc["data"];
    if (!data.is_object()) data = json::Value::object();
    for (const auto& [k, v] : sd.items())
      if (v.is_string()) data[k] = base64::Encode(v.get_ref<const std::string&>());
  }
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

void BlankDataEntries(json::Value& doc, const std::vector<std::string_view>& keys) {
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return;
  for (std::string_view k : keys) {
    auto it = data->find(k);
    if (it != data->end()) *it = "";
  }
}

// The data entries the kind rules blank on both sides of a comparison: the
// generated key stores' bytes and passwords, the init template. None for
// other objects.
std::vector<std::string_view> BlankedDataKeys(std::string_view kind, std::string_view name) {
  if (kind == "Secret" && (Contains(name, "pkcs12") || Contains(name, "generated-jks")))
    return {"keystore.p12", "truststore.p12", "keystore.jks", "truststore.jks", "jksPassword.txt"};
  if (kind == "ConfigMap" && Contains(name, "init-config")) return {"template.jsonnet"};
  return {};
}

// The kind-specific ignore rules, applied alike to both documents.
void ApplyKindRules(json::Value& stored, json::Value& desired) {
  const std::string kind = KindOf(desired);
  const std::string name = NameOf(desired);
  if (kind == "StatefulSet") {
    for (json::Value* d : {&stored, &desired}) {
      auto spec = d->find("spec");
      if (spec == d->end() || !spec->is_object()) continue;
      auto vct = spec->find("volumeClaimTemplates");
      if (vct == spec->end() || !vct->is_array()) continue;
      for (auto& e : *vct) e = json::Value::object();
    }
  } else if (const auto blanked = BlankedDataKeys(kind, name); !blanked.empty()) {
    for (json::Value* d : {&stored, &desired}) BlankDataEntries(*d, blanked);
  } else if (kind == "PodDisruptionBudget") {
    const json::Value* a = At(stored, {"spec", "selector"});
    const json::Value* b = At(desired, {"spec", "selector"});
    if (a != nullptr && b != nullptr && *a == *b) {
      stored["spec"].erase("selector");
      desired["spec"].erase("selector");
    }
  }
}

// Resource quantities ("0.5" CPU, "0.5Gi") come back from the API server in
// their canonical form ("500m", "512Mi"). The rendered text is kept for the
// comparison only when it differs from the stored one in value.

// A member whose members are quantities.
bool QuantityMapKey(std::string_view k) { return k == "limits" || k == "requests" || k == "capacity"; }
// A member that is a quantity itself.
bool QuantityKey(std::string_view k) { return k == "sizeLimit" || k == "storage"; }

bool SameQuantity(const json::Value& a, const json::Value& b) {
  if (!a.is_string() || !b.is_string()) return false;
  auto x = quantity::ParseQuantity(a.get_ref<const std::string&>());
  auto y = quantity::ParseQuantity(b.get_ref<const std::string&>());
  return x && y && x->Cmp(*y) == 0;
}

void AlignQuantities(json::Value& desired, const json::Value& stored, bool inQuantityMap) {
  if (desired.is_object() && stored.is_object()) {
    for (auto& [k, v] : desired.items()) {
      auto s = stored.find(k);
      if (s == stored.end()) continue;
      if ((inQuantityMap || QuantityKey(k)) && SameQuantity(v, *s)) {
        v = *s;
        continue;
      }
      AlignQuantities(v, *s, QuantityMapKey(k));
    }
  } else if (desired.is_array() && stored.is_array()) {
    for (std::size_t i = 0; i < desired.size() && i < stored.size(); ++i)
      AlignQuantities(desired[i], stored[i], false);
  }
}

// Whether the filtered forms of `a` and `b` are the same value, objects
// compared member by member whatever their order (as the patch's diff
// compares). Both are values the filter keeps or list elements (an element
// the filter empties stays, as {}).
bool FilteredSame(const json::Value& a, const json::Value& b) {
  if (a.is_object() && b.is_object()) {
    std::size_t kept = 0;
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (Dropped(it.value())) continue;
      ++kept;
      auto f = b.find(it.key());
      if (f == b.end() || Dropped(*f) || !FilteredSame(it.value(), *f)) return false;
    }
    std::size_t keptInB = 0;
    for (auto it = b.begin(); it != b.end(); ++it)
      if (!Dropped(it.value())) ++keptInB;
    return kept == keptInB;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!FilteredSame(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Whether a comparison of `stored` with `desired`, the desired document
// standing for the original, finds nothing to change: true only when the
// three-way patch would be {}, read straight off both documents without the
// filtered copies, the kinds' rules and the diff. It follows the changes
// side of the diff (no deletions: the original is the desired document) over
// the filtered documents, the rules folded in as the keys they leave alike
// on both sides. Whatever it cannot tell this way (stringData to fold, a
// quantity written another way, a list element without its merge key)
// answers false, and the whole comparison then decides.
class NothingToChange {
 public:
  NothingToChange(const json::Value& desired, const smp::Schema& schema, IgnoreRules rules)
      : schema_(schema) {
    path_.reserve(128);
    if (rules != IgnoreRules::ByKind) return;
    const std::string kind = KindOf(desired);
    statefulSet_ = kind == "StatefulSet";
    blankData_ = BlankedDataKeys(kind, NameOf(desired));
  }

  bool operator()(const json::Value& stored, const json::Value& desired) {
    if (!stored.is_object() || !desired.is_object()) return false;
    if (KindOf(desired) == "Secret") {
      auto sd = desired.find("stringData");
      if (sd != desired.end() && !Dropped(*sd)) return false;
      if (stored.contains("stringData")) return false;
    }
    try {
      return Map(stored, desired);
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  bool Blanked(std::string_view key) const {
    if (depth_ != 1 || path_ != "data") return false;
    return std::find(blankData_.begin(), blankData_.end(), key) != blankData_.end();
  }

  // `aligned`: the two values are the pair the alignment of quantities
  // walks (by key in objects, by position in lists), so that quantities of
  // one value written two ways ("0.5", "500m") count as the same;
  // `quantities`: they are the members of a map of quantities.
  bool Map(const json::Value& cur, const json::Value& des, bool aligned = true, bool quantities = false) {
    for (auto it = des.begin(); it != des.end(); ++it) {
      const json::Value& d = it.value();
      if (Dropped(d)) continue;
      const std::string& key = it.key();
      if (depth_ == 0 && key == "status") continue;
      if (!blankData_.empty() && Blanked(key)) continue;
      auto f = cur.find(key);
      if (f == cur.end() || Dropped(*f)) return false;
      const json::Value& c = *f;
      const std::size_t mark = path_.size();
      if (depth_ > 0) path_ += '.';
      path_ += key;
      ++depth_;
      bool same;
      if (c.is_object() && d.is_object()) {
        const smp::FieldMeta* meta = schema_.Lookup(path_);
        same = meta != nullptr && meta->replace
                   ? FilteredSame(c, d)
                   : Map(c, d, aligned, QuantityMapKey(key));
      } else if (c.is_array() && d.is_array()) {
        same = List(c, d, aligned);
      } else {
        same = c == d ||
               (aligned && (quantities || QuantityKey(key)) && SameQuantity(d, c));
      }
      path_.resize(mark);
      --depth_;
      if (!same) return false;
    }
    return true;
  }

  bool List(const json::Value& cur, const json::Value& des, bool aligned) {
    const smp::FieldMeta* meta = schema_.Lookup(path_);
    const bool merge = meta != nullptr && meta->merge && !meta->replace;
    if (statefulSet_ && path_ == "spec.volumeClaimTemplates")
      // Every template is blanked on both sides: only their number counts.
      return !merge && cur.size() == des.size();
    if (!merge) return FilteredSame(cur, des);
    auto isObject = [](const json::Value& e) { return e.is_object(); };
    const bool objects = std::any_of(cur.begin(), cur.end(), isObject) || std::any_of(des.begin(), des.end(), isObject);
    if (meta->merge_key.empty() || !objects) {
      for (const auto& e : des)
        if (e.is_array() || e.is_object()) return false;
      for (const auto& e : cur)
        if (e.is_array() || e.is_object()) return false;
      // A set of primitives: nothing added, the common ones in one order.
      auto in = [](const json::Value& list, const json::Value& v) {
        return std::any_of(list.begin(), list.end(), [&](const json::Value& x) { return x == v; });
      };
      std::vector<const json::Value*> fromDes, fromCur;
      for (const auto& e : des) {
        if (!in(cur, e)) return false;
        fromDes.push_back(&e);
      }
      for (const auto& e : cur)
        if (in(des, e)) fromCur.push_back(&e);
      return std::equal(fromDes.begin(), fromDes.end(), fromCur.begin(), fromCur.end(),
                        [](const json::Value* a, const json::Value* b) { return *a == *b; });
    }
    const std::string& mk = meta->merge_key;
    // The merge key of an element as the filter leaves it, or nullptr.
    auto keyOf = [&mk](const json::Value& e) -> const json::Value* {
      if (!e.is_object()) return nullptr;
      auto k = e.find(mk);
      // Keys that are objects or lists are left to the diff.
      return k == e.end() || Dropped(*k) || k->is_object() || k->is_array() ? nullptr : &*k;
    };
    auto find = [&](const json::Value& list, const json::Value& key) -> const json::Value* {
      for (const auto& e : list)
        if (const json::Value* k = keyOf(e); k != nullptr && FilteredSame(*k, key)) return &e;
      return nullptr;
    };
    std::vector<const json::Value*> fromDes, fromCur;
    for (std::size_t i = 0; i < des.size(); ++i) {
      const json::Value& m = des[i];
      const json::Value* k = keyOf(m);
      if (k == nullptr) return false;
      const json::Value* o = find(cur, *k);
      // Quantities are aligned between the elements at one position.
      if (o == nullptr || !Map(*o, m, aligned && i < cur.size() && o == &cur[i])) return false;
      fromDes.push_back(k);
    }
    for (const auto& o : cur) {
      const json::Value* k = keyOf(o);
      if (k == nullptr) return false;
      if (find(des, *k) != nullptr) fromCur.push_back(k);
    }
    return std::equal(fromDes.begin(), fromDes.end(), fromCur.begin(), fromCur.end(),
                      [](const json::Value* a, const json::Value* b) { return FilteredSame(*a, *b); });
  }

  const smp::Schema& schema_;
  std::string path_;  // the schema's path of the value being compared
  int depth_ = 0;     // its depth in objects (list elements add none)
  bool statefulSet_ = false;
  std::vector<std::string_view> blankData_;
};

}  // namespace

namespace detail {

errors::Result<std::string> CalculatePatchFrom(const json::Value& stored, const json::Value& desired, IgnoreRules rules,
                                               Original from) {
  try {
    if (from == Original::Desired && NothingToChangeAgainst(stored, desired, rules)) return std::string("{}");
    json::Value cur, des;
    const std::string kind = KindOf(desired);
    if (stored.is_object() && desired.is_object() && kind != "Secret" && kind != "ConfigMap" &&
        kind != "PodDisruptionBudget" && KindOf(stored) == kind) {
      // Copied without the status and the empty values in one pass: the
      // rules of the other kinds neither blank values nor read what the
      // filter drops, so filtering first gives the same documents.
      cur = detail::FilteredDoc(stored, "status");
      des = detail::FilteredDoc(desired, "status");
      if (rules == IgnoreRules::ByKind) ApplyKindRules(cur, des);
    } else {
      cur = stored;
      des = desired;
      cur.erase("status");
      des.erase("status");
      FoldStringData(cur);
      FoldStringData(des);
      if (rules == IgnoreRules::ByKind) ApplyKindRules(cur, des);
      detail::FilterEmptyDoc(cur);
      detail::FilterEmptyDoc(des);
    }
    detail::HashSecretData(cur);
    detail::HashSecretData(des);
    AlignQuantities(des, cur, false);
    // The desired document can stand for the original: it differs from the
    // form only by what neither side of the comparison holds (the status,
    // values the filter drops) or what the rules, the quantities' alignment
    // and the folding of stringData change alike on both sides, so a deletion
    // found between the two could only remove from the stored document what
    // is not there.
    const bool desiredIsOriginal = from == Original::Desired;
    json::Value original;
    if (!desiredIsOriginal) original = GetLastApplied(stored);
    if (KindOf(des) == "Secret" && original.is_object() && original.contains("stringData")) {
      // Recorded values are hashes already; only the keys move to data.
      const json::Value sd = original["stringData"];
      original.erase("stringData");
      json::Value& data = original["data"];
      if (!data.is_object()) data = json::Value::object();
      if (sd.is_object())
        for (const auto& [k, v] : sd.items()) data[k] = v;
    }
    const smp::Schema& schema = smp::SchemaForObject(des);
    auto three = smp::CreateThreeWayMergePatch(desiredIsOriginal ? des : original, des, cur, schema);
    if (!three) return errors::Fail("three-way patch: " + three.error());
    if (three->is_object() && three->empty()) return std::string("{}");
    auto patched = smp::StrategicMergePatch(cur, *three, schema);
    if (!patched) return errors::Fail("apply patch: " + patched.error());
    auto two = smp::CreateTwoWayMergePatch(cur, *patched, schema);
    if (!two) return errors::Fail("two-way patch: " + two.error());
    return json::Marshal(*two);
  } catch (const std::exception& e) {
    return errors::Fail(e.what());
  }
}

}  // namespace detail

bool NothingToChangeAgainst(const json::Value& stored, const json::Value& desired, IgnoreRules rules) {
  return NothingToChange(desired, smp::SchemaForObject(desired), rules)(stored, desired);
}

errors::Result<std::string> CalculatePatch(const json::Value& stored, const json::Value& desired, IgnoreRules rules) {
  return detail::CalculatePatchFrom(stored, desired, rules, Original::FromAnnotation);
}

}  // namespace ostrel::controller_pkg
