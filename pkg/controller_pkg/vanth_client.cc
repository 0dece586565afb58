#include "platform/base64/base64.h"
#include "pkg/controller_pkg/vanth_client.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/comparison.h"
#include "pkg/controller_pkg/labels/labels.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/util.h"
#include "platform/json/append.h"
#include "platform/json/json.h"
#include "platform/smp/smp.h"

namespace ostrel::controller_pkg {
namespace {

namespace ann = annotations;

std::string Base64(std::string_view in) { return base64::Encode(in); }

// Write options that collect the response's warnings into `w`.
template <class Options>
Options CollectingWarnings(kube::Warnings& w) {
  Options o;
  o.warnings = &w;
  return o;
}

std::string Sha256Hex(std::string_view in) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  std::string out;
  char buf[3];
  for (unsigned char c : d) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Whether a value that holds no others reads back from its compact text
// exactly as it is: not a float (3.0 reads back as 3), binary data or text
// that is not valid UTF-8 (Marshal replaces it).
bool ScalarReadsBack(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return json::IsValidUTF8(v.get_ref<const std::string&>());
    case json::Value::value_t::number_float:
    case json::Value::value_t::binary:
    case json::Value::value_t::discarded:
      return false;
    default:
      return true;
  }
}

// Sorts every object's keys in place (values are moved, not copied).
// `readsBack` is cleared when the document would not read back from its
// compact text exactly as it is: a float (3.0 reads back as 3), binary data
// or text that is not valid UTF-8 (Marshal replaces it). Non-negative
// integers become unsigned, as the parser gives them.
void SortKeysInPlace(json::Value& v, bool& readsBack) {
  switch (v.type()) {
    case json::Value::value_t::object: {
      auto& members = v.get_ref<json::Value::object_t&>();
      for (auto& m : members) {
        if (readsBack && !json::IsValidUTF8(m.first)) readsBack = false;
        SortKeysInPlace(m.second, readsBack);
      }
      if (std::is_sorted(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; }))
        return;
      auto at = [&](std::size_t i) -> json::Value::object_t::value_type& { return *(members.begin() + i); };
      std::vector<std::size_t> order(members.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return at(a).first < at(b).first; });
      json::Value::object_t sorted;
      sorted.reserve(members.size());
      for (std::size_t i : order) sorted.emplace_back(at(i).first, std::move(at(i).second));
      members = std::move(sorted);
      return;
    }
    case json::Value::value_t::array:
      for (auto& e : v) SortKeysInPlace(e, readsBack);
      return;
    case json::Value::value_t::number_integer:
      if (const auto n = v.get<json::Value::number_integer_t>(); n >= 0)
        v = static_cast<json::Value::number_unsigned_t>(n);
      return;
    default:
      if (readsBack && !ScalarReadsBack(v)) readsBack = false;
      return;
  }
}

// Drops nulls, empty texts and false flags, and the objects this leaves
// empty; numbers, lists and objects that were empty to begin with stay.
// True when `v` itself should be dropped from its parent object.
bool FilterEmpty(json::Value& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_array()) {
    for (auto& e : v)
      if (e.is_object() || e.is_array()) FilterEmpty(e);
    return false;
  }
  if (v.is_object()) {
    if (v.empty()) return false;
    for (auto it = v.begin(); it != v.end();) {
      if (FilterEmpty(it.value())) {
        it = v.erase(it);
      } else {
        ++it;
      }
    }
    return v.empty();
  }
  return false;
}

void FilterEmptyDoc(json::Value& doc) {
  if (doc.is_object()) FilterEmpty(doc);
}

// FilterEmpty over a copy, in one pass: what it would drop is never copied.
// False when `v` itself would be dropped (`out` is then left as it is).
// `skip`, when given, is a member of the top object left out.
bool CopyFiltered(const json::Value& v, json::Value& out, std::string_view skip = {}) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return false;
    case json::Value::value_t::string:
      if (v.get_ref<const std::string&>().empty()) return false;
      out = v;
      return true;
    case json::Value::value_t::boolean:
      if (!v.get<bool>()) return false;
      out = v;
      return true;
    case json::Value::value_t::array: {
      out = json::Value::array();
      auto& items = out.get_ref<json::Value::array_t&>();
      items.reserve(v.size());
      for (const auto& e : v) {
        if (e.is_object() || e.is_array()) {
          // Elements stay, whatever they hold.
          json::Value& copy = items.emplace_back();
          if (!CopyFiltered(e, copy)) copy = json::Value::object();
        } else {
          items.push_back(e);
        }
      }
      return true;
    }
    case json::Value::value_t::object: {
      out = json::Value::object();
      if (v.empty()) return true;
      auto& members = out.get_ref<json::Value::object_t&>();
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!skip.empty() && it.key() == skip) continue;
        json::Value copy;
        if (CopyFiltered(it.value(), copy)) members.emplace_back(it.key(), std::move(copy));
      }
      return !members.empty();
    }
    default:
      out = v;
      return true;
  }
}

// The document without its empty values (and `skip` of the top object), as
// a copy followed by FilterEmptyDoc gives it.
json::Value FilteredDoc(const json::Value& doc, std::string_view skip = {}) {
  if (!doc.is_object()) return doc;
  json::Value out;
  if (!CopyFiltered(doc, out, skip)) out = json::Value::object();
  return out;
}

// Secret values never enter the annotation or the comparison: each is
// replaced by its hash, so only a change of a value shows.
void HashSecretData(json::Value& doc) {
  if (KindOf(doc) != "Secret") return;
  for (const char* key : {"data", "stringData"}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_object()) continue;
    for (auto& [k, v] : it->items())
      if (v.is_string()) v = "sha256:" + Sha256Hex(v.get_ref<const std::string&>());
  }
}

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
      if (v.is_string()) data[k] = Base64(v.get_ref<const std::string&>());
  }
}

void RemoveLastApplied(json::Value& doc) {
  auto meta = doc.find("metadata");
  if (meta == doc.end() || !meta->is_object()) return;
  auto a = meta->find("annotations");
  if (a == meta->end() || !a->is_object()) return;
  a->erase(ann::LastAppliedConfigAnnotationKey);
  if (a->empty()) meta->erase("annotations");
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
std::optional<long double> ParseQuantity(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    ++i;
  }
  std::size_t start = i;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
  if (i == start) return std::nullopt;
  long double num = 0;
  try {
    num = std::stold(std::string(s.substr(start, i - start)));
  } catch (...) {
    return std::nullopt;
  }
  std::string_view suf = s.substr(i);
  long double mult = 1;
  static const std::pair<std::string_view, long double> kSuffixes[] = {
      {"", 1},        {"n", 1e-9L},   {"u", 1e-6L},   {"m", 1e-3L},   {"k", 1e3L},
      {"M", 1e6L},    {"G", 1e9L},    {"T", 1e12L},   {"P", 1e15L},   {"E", 1e18L},
      {"Ki", 1024.0L}, {"Mi", 1048576.0L}, {"Gi", 1073741824.0L}, {"Ti", 1099511627776.0L},
      {"Pi", 1125899906842624.0L}, {"Ei", 1152921504606846976.0L}};
  bool found = false;
  for (const auto& [k, m] : kSuffixes)
    if (suf == k) {
      mult = m;
      found = true;
    }
  if (!found) {
    if ((suf[0] == 'e' || suf[0] == 'E') && suf.size() > 1) {
      try {
        std::size_t used = 0;
        int exp = std::stoi(std::string(suf.substr(1)), &used);
        if (used != suf.size() - 1) return std::nullopt;
        mult = std::pow(10.0L, exp);
      } catch (...) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  long double v = num * mult;
  return neg ? -v : v;
}

bool SameQuantity(const json::Value& a, const json::Value& b) {
  if (!a.is_string() || !b.is_string()) return false;
  auto x = ParseQuantity(a.get_ref<const std::string&>());
  auto y = ParseQuantity(b.get_ref<const std::string&>());
  if (!x || !y) return false;
  long double scale = std::max({std::fabs(*x), std::fabs(*y), 1e-9L});
  return std::fabs(*x - *y) <= scale * 1e-15L;
}

void AlignQuantities(json::Value& desired, const json::Value& stored, bool inQuantityMap) {
  if (desired.is_object() && stored.is_object()) {
    for (auto& [k, v] : desired.items()) {
      auto s = stored.find(k);
      if (s == stored.end()) continue;
      bool quantities = k == "limits" || k == "requests" || k == "capacity";
      if ((inQuantityMap || k == "sizeLimit" || k == "storage") && SameQuantity(v, *s)) {
        v = *s;
        continue;
      }
      AlignQuantities(v, *s, quantities);
    }
  } else if (desired.is_array() && stored.is_array()) {
    for (std::size_t i = 0; i < desired.size() && i < stored.size(); ++i)
      AlignQuantities(desired[i], stored[i], false);
  }
}

// Whether FilterEmpty drops `v` from the object that holds it.
bool Dropped(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return true;
    case json::Value::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case json::Value::value_t::boolean:
      return !v.get<bool>();
    case json::Value::value_t::object:
      if (v.empty()) return false;
      for (auto it = v.begin(); it != v.end(); ++it)
        if (!Dropped(it.value())) return false;
      return true;
    default:
      return false;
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
                   : Map(c, d, aligned, key == "limits" || key == "requests" || key == "capacity");
      } else if (c.is_array() && d.is_array()) {
        same = List(c, d, aligned);
      } else {
        same = c == d ||
               (aligned && (quantities || key == "sizeLimit" || key == "storage") && SameQuantity(d, c));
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

// The last-applied form of a desired object.
struct LastAppliedForm {
  json::Value doc;        // sorted, without the annotation and empty values, Secret values hashed
  std::string compact;    // its compact text; the annotation is this text in base64
  bool readsBack = true;  // reading `compact` gives `doc` exactly
};

LastAppliedForm MakeLastApplied(const json::Value& desired) {
  LastAppliedForm f;
  // Filtered as it is copied; dropping the annotation after the filter
  // leaves the same document as before it.
  f.doc = FilteredDoc(desired);
  RemoveLastApplied(f.doc);
  HashSecretData(f.doc);
  SortKeysInPlace(f.doc, f.readsBack);
  f.compact = json::Marshal(f.doc);
  return f;
}

// MakeLastApplied's compact text, written straight from the desired object
// without building the form's document: one walk that leaves out what the
// filter drops and the annotation, hashes Secret values and writes each
// object's keys in order.
class LastAppliedWriter {
 public:
  explicit LastAppliedWriter(const json::Value& doc) : secret_(KindOf(doc) == "Secret") {}

  // What became of a value: dropped by the filter, kept and written, or
  // kept by the filter and then removed (annotations holding only the
  // last-applied text, or none).
  enum class Fate { Dropped, Written, Removed };
  enum class Place { Top, Metadata, Annotations, SecretValues, Inner };

  Fate Object(const json::Value& v, Place place) {
    if (v.empty()) {
      if (place == Place::Annotations) return Fate::Removed;
      out += "{}";
      return Fate::Written;
    }
    const std::size_t first = order_.size();
    for (const Member& m : v.get_ref<const json::Value::object_t&>()) order_.push_back(&m);
    std::sort(order_.begin() + static_cast<std::ptrdiff_t>(first), order_.end(),
              [](const Member* a, const Member* b) { return a->first < b->first; });
    const std::size_t last = order_.size();
    const std::size_t open = out.size();
    out += '{';
    bool written = false, kept = false;
    for (std::size_t i = first; i < last; ++i) {
      const Member& m = *order_[i];
      if (place == Place::Annotations && m.first == ann::LastAppliedConfigAnnotationKey) {
        if (!Dropped(m.second)) kept = true;
        continue;
      }
      const std::size_t mark = out.size();
      if (written) out += ',';
      json::AppendMarshalString(out, m.first);
      out += ':';
      Place inner = Place::Inner;
      if (place == Place::Top && m.first == "metadata") inner = Place::Metadata;
      if (place == Place::Top && secret_ && (m.first == "data" || m.first == "stringData")) inner = Place::SecretValues;
      if (place == Place::Metadata && m.first == "annotations") inner = Place::Annotations;
      const Fate f = Value(m.second, inner, place == Place::SecretValues);
      if (f == Fate::Written) {
        if (readsBack && !json::IsValidUTF8(m.first)) readsBack = false;
        written = kept = true;
      } else {
        out.resize(mark);
        if (f == Fate::Removed) kept = true;
      }
    }
    order_.resize(first);
    if (written || (kept && place != Place::Annotations)) {
      out += '}';
      return Fate::Written;
    }
    out.resize(open);
    return kept ? Fate::Removed : Fate::Dropped;
  }

  std::string out;
  bool readsBack = true;

 private:
  using Member = json::Value::object_t::value_type;

  // Whether the filter drops a value (for the annotation left out unread).
  static bool Dropped(const json::Value& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
           (v.is_boolean() && !v.get<bool>());
  }

  Fate Value(const json::Value& v, Place place, bool hash) {
    switch (v.type()) {
      case json::Value::value_t::null:
        return Fate::Dropped;
      case json::Value::value_t::string: {
        const std::string& t = v.get_ref<const std::string&>();
        if (t.empty()) return Fate::Dropped;
        if (hash) {
          json::AppendMarshalString(out, "sha256:" + Sha256Hex(t));
        } else {
          Scalar(v);
        }
        return Fate::Written;
      }
      case json::Value::value_t::boolean:
        if (!v.get<bool>()) return Fate::Dropped;
        out += "true";
        return Fate::Written;
      case json::Value::value_t::array:
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (i > 0) out += ',';
          const json::Value& e = v[i];
          if (e.is_object() || e.is_array()) {
            const std::size_t mark = out.size();
            // Elements stay, whatever they hold.
            if (Value(e, Place::Inner, false) != Fate::Written) {
              out.resize(mark);
              out += "{}";
            }
          } else {
            Scalar(e);
          }
        }
        out += ']';
        return Fate::Written;
      case json::Value::value_t::object:
        return Object(v, place);
      default:
        Scalar(v);
        return Fate::Written;
    }
  }

  // A value written as it is (array elements, numbers).
  void Scalar(const json::Value& v) {
    if (readsBack && !ScalarReadsBack(v)) readsBack = false;
    json::AppendMarshal(out, v);
  }

  bool secret_;
  std::vector<const Member*> order_;  // the members of the objects being written, each run sorted
};

struct LastAppliedText {
  std::string compact;    // MakeLastApplied(desired).compact
  bool readsBack = true;  // as MakeLastApplied gives it
};

LastAppliedText LastAppliedTextOf(const json::Value& desired) {
  if (!desired.is_object()) {
    LastAppliedForm f = MakeLastApplied(desired);
    return {std::move(f.compact), f.readsBack};
  }
  LastAppliedWriter w(desired);
  w.out.reserve(4096);
  if (w.Object(desired, LastAppliedWriter::Place::Top) != LastAppliedWriter::Fate::Written) w.out = "{}";
  return {std::move(w.out), w.readsBack};
}

// Whether `b64` is base64::Encode(text), compared without encoding.
bool IsBase64Of(std::string_view b64, std::string_view text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (b64.size() != (text.size() + 2) / 3 * 4) return false;
  auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(text[k])); };
  auto quad = [&](std::size_t o, unsigned v, std::size_t symbols) {
    for (std::size_t k = 0; k < 4; ++k) {
      const char want = k < symbols ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
      if (b64[o + k] != want) return false;
    }
    return true;
  };
  std::size_t i = 0, o = 0;
  for (; i + 2 < text.size(); i += 3, o += 4)
    if (!quad(o, (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2), 4)) return false;
  if (i + 1 == text.size()) return quad(o, byte(i) << 16, 2);
  if (i + 2 == text.size()) return quad(o, (byte(i) << 16) | (byte(i + 1) << 8), 3);
  return true;
}

// The stored object's annotation when it is the form's text: the desired
// object is unchanged since it was last written.
const std::string* StoredTextOf(const json::Value& stored, const std::string& compact) {
  const json::Value* v = At(stored, {"metadata", "annotations", ann::LastAppliedConfigAnnotationKey});
  if (v == nullptr || !v->is_string() || !IsBase64Of(v->get_ref<const std::string&>(), compact)) return nullptr;
  return &v->get_ref<const std::string&>();
}

// Where the three-way comparison takes the last applied document from: the
// stored annotation, read back; or the desired object itself, when the
// stored annotation is the desired object's own text and reads back as its
// form (the desired object is unchanged since it was last written).
enum class Original { FromAnnotation, Desired };

// The patch that brings `stored` in line with `desired`.
errors::Result<std::string> CalculatePatchFrom(const json::Value& stored, const json::Value& desired,
                                               IgnoreRules rules, Original original);

// Puts the annotation text on the object.
errors::Status SetLastAppliedText(json::Value& desired, const std::string& text) {
  StringMap m = AnnotationsOf(desired);
  m[ann::LastAppliedConfigAnnotationKey] = text;
  SetAnnotations(desired, m);
  return {};
}

std::string MetadataText(const json::Value& obj, const char* key) {
  const json::Value* v = At(obj, {"metadata", key});
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A digest of a document exactly as it is: value types, key order and every
// byte of its texts.
using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

void AppendTree(std::string& out, const json::Value& v) {
  auto number = [&out](auto n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); };
  auto text = [&](const std::string& t) {
    number(static_cast<std::uint64_t>(t.size()));
    out += t;
  };
  out += static_cast<char>(v.type());
  switch (v.type()) {
    case json::Value::value_t::object:
      number(static_cast<std::uint64_t>(v.size()));
      for (auto it = v.begin(); it != v.end(); ++it) {
        text(it.key());
        AppendTree(out, it.value());
      }
      return;
    case json::Value::value_t::array:
      number(static_cast<std::uint64_t>(v.size()));
      for (const auto& e : v) AppendTree(out, e);
      return;
    case json::Value::value_t::string:
      text(v.get_ref<const std::string&>());
      return;
    case json::Value::value_t::boolean:
      out += v.get<bool>() ? '1' : '0';
      return;
    case json::Value::value_t::number_integer:
      number(v.get<json::Value::number_integer_t>());
      return;
    case json::Value::value_t::number_unsigned:
      number(v.get<json::Value::number_unsigned_t>());
      return;
    case json::Value::value_t::number_float:
      number(v.get<json::Value::number_float_t>());
      return;
    case json::Value::value_t::binary: {
      const auto& b = v.get_binary();
      number(static_cast<std::uint64_t>(b.size()));
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      out += b.has_subtype() ? '1' : '0';
      number(static_cast<std::uint64_t>(b.has_subtype() ? b.subtype() : 0));
      return;
    }
    default:
      return;
  }
}

Digest DigestOf(const json::Value& v) {
  // Fetched once: looking the algorithm up is a good part of a small digest.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::string bytes;
  bytes.reserve(8192);
  AppendTree(bytes, v);
  Digest d;
  unsigned int size = 0;
  if (sha256 == nullptr || !EVP_Digest(bytes.data(), bytes.size(), d.data(), &size, sha256, nullptr))
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

// The digest that stands for a desired object in the record of unchanged
// comparisons: its last-applied text, which holds all the comparison reads
// of it, when that text reads back as the form; else the whole document.
Digest DigestFor(const json::Value& desired, const LastAppliedText* text) {
  if (text == nullptr || !text->readsBack) return DigestOf(desired);
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(text->compact.data()), text->compact.size(), d.data());
  return d;
}

class BaseController final : public VanthClient {
 public:
  BaseController(std::string name, const kube::Writer& client, EventRecorder& recorder, log::Logger log)
      : name_(std::move(name)), client_(client), recorder_(recorder), log_(std::move(log)) {}

  errors::Status CreateOrUpdateResource(const json::Value& crObj, json::Value& desired,
                                        json::Value& current) const override;
  errors::Status CreateOrPatch(const json::Value& crObj, json::Value& desired, json::Value& current) const override;
  errors::Status DeleteResource(const json::Value& obj) const override;
  errors::Status UpdateStatus(json::Value& crObj) const override;

 private:
  struct Prepared {
    kube::GroupVersionResource gvr;
    std::string ns, name, type;
    kube::Result<json::Value> stored;
  };
  errors::Result<Prepared> Prepare(const json::Value& crObj, json::Value& desired) const;
  void CarryOverHashes(const json::Value& stored, json::Value& desired) const;

  // What a comparison found unchanged: the stored object's resourceVersion
  // and the digest of the desired object it was compared with. The same
  // pair again gives the same empty patch, so the comparison is skipped: any
  // write of the stored object moves its version, any change of the desired
  // one its digest. Only an empty patch is recorded; a write is compared
  // again on the next apply.
  struct Unchanged {
    std::string resourceVersion;
    Digest desired;
  };
  // By the way of writing (the comparisons differ) and the object.
  static std::string UnchangedKey(char way, const kube::GroupVersionResource& gvr, std::string_view ns,
                                  std::string_view name) {
    std::string key(1, way);
    key += gvr.group + "/" + gvr.resource + "/";
    key += ns;
    key += '/';
    key += name;
    return key;
  }
  bool SeenUnchanged(const std::string& key, const std::string& rv, const Digest& desired) const;
  void RecordUnchanged(const std::string& key, const std::string& rv, const Digest& desired) const;
  void ForgetUnchanged(const std::string& key) const;
  // Entries at most; past it the record starts afresh.
  static constexpr std::size_t kUnchangedLimit = 1 << 16;
  // Logs what the API server warned about a write of the object, such as an
  // unknown or misspelt field that it dropped.
  void LogWarnings(const kube::Warnings& warnings, const json::Value& obj) const;

  std::string name_;
  const kube::Writer& client_;
  EventRecorder& recorder_;
  log::Logger log_;
  mutable std::mutex unchangedMu_;  // guards unchanged_
  mutable std::unordered_map<std::string, Unchanged> unchanged_;
};

bool BaseController::SeenUnchanged(const std::string& key, const std::string& rv, const Digest& desired) const {
  if (rv.empty()) return false;
  std::lock_guard l(unchangedMu_);
  auto it = unchanged_.find(key);
  return it != unchanged_.end() && it->second.resourceVersion == rv && it->second.desired == desired;
}

void BaseController::RecordUnchanged(const std::string& key, const std::string& rv, const Digest& desired) const {
  if (rv.empty()) return;
  std::lock_guard l(unchangedMu_);
  if (unchanged_.size() >= kUnchangedLimit && !unchanged_.contains(key)) unchanged_.clear();
  unchanged_[key] = Unchanged{rv, desired};
}

void BaseController::ForgetUnchanged(const std::string& key) const {
  std::lock_guard l(unchangedMu_);
  unchanged_.erase(key);
}

errors::Status SetControllerReference(const json::Value& owner, json::Value& obj) {
  kube::OwnerReference ref{ApiVersionOf(owner), KindOf(owner), NameOf(owner), "", true, true};
  if (const json::Value* uid = At(owner, {"metadata", "uid"}); uid && uid->is_string()) ref.uid = uid->get<std::string>();
  if (ref.kind.empty() || ref.apiVersion.empty())
    return errors::Fail("owner has no apiVersion or kind, cannot set the controller reference");
  const auto [ownerGroup, ownerVersion] = kube::SplitApiVersion(ref.apiVersion);
  json::Value& meta = obj["metadata"];
  json::Value& refs = meta["ownerReferences"];
  if (!refs.is_array()) refs = json::Value::array();
  auto same = [&](const json::Value& r) {
    const auto [g, v] = kube::SplitApiVersion(r.value("apiVersion", ""));
    return g == ownerGroup && r.value("kind", "") == ref.kind && r.value("name", "") == ref.name;
  };
  for (const auto& r : refs) {
    if (r.value("controller", false) && !same(r))
      return errors::Fail("Object " + NamespaceOf(obj) + "/" + NameOf(obj) + " is already owned by another " +
                          r.value("kind", "") + " controller " + r.value("name", ""));
  }
  json::Value j = {{"apiVersion", ref.apiVersion}, {"kind", ref.kind},       {"name", ref.name},
                   {"uid", ref.uid},               {"controller", true}, {"blockOwnerDeletion", true}};
  for (auto& r : refs) {
    if (same(r)) {
      r = j;
      return {};
    }
  }
  refs.push_back(std::move(j));
  return {};
}

errors::Result<BaseController::Prepared> BaseController::Prepare(const json::Value& crObj,
                                                                json::Value& desired) const {
  Prepared p;
  auto meta = MetaOf(desired);
  if (!meta) return std::unexpected(meta.error());
  p.ns = meta->namespace_;
  p.name = meta->name;
  p.type = TypeText(KindOf(desired));
  if (auto s = SetControllerReference(crObj, desired); !s) return std::unexpected(s.error());
  auto crMeta = MetaOf(crObj);
  if (!crMeta) return std::unexpected(crMeta.error());
  const std::string crKind = KindOf(crObj);
  SetAnnotations(desired, ann::DefaultAnnotations(crKind, *crMeta, desired));
  StringMap l = LabelsOf(desired);
  for (auto& [k, v] : labels::Labels(crKind, *crMeta, desired)) l[k] = v;
  SetLabels(desired, l);
  auto gvr = ResourceOf(client_, desired);
  if (!gvr) return std::unexpected(gvr.error());
  p.gvr = *gvr;
  p.stored = client_.Get(p.gvr, p.ns, p.name);
  return p;
}

void BaseController::LogWarnings(const kube::Warnings& warnings, const json::Value& obj) const {
  for (const auto& w : warnings)
    log_.Warn("the API server warned about a written object", "kind", KindOf(obj), "name", NameOf(obj), "namespace",
              NamespaceOf(obj), "warning", w);
}

void BaseController::CarryOverHashes(const json::Value& stored, json::Value& desired) const {
  if (KindOf(stored) != "StatefulSet") return;
  const json::Value* storedAnn = PodTemplateAnnotations(stored);
  if (storedAnn == nullptr) return;
  json::Value& desiredAnn = EnsurePodTemplateAnnotations(desired);
  for (const char* key : {ann::ConfigRevisionAnnotation, ann::SecretRevisionAnnotation}) {
    std::string cur = storedAnn->contains(key) && (*storedAnn)[key].is_string() ? (*storedAnn)[key].get<std::string>()
                                                                                 : std::string();
    std::string want =
        desiredAnn.contains(key) && desiredAnn[key].is_string() ? desiredAnn[key].get<std::string>() : std::string();
    if (!want.empty() && want != cur) {
      log_.Info("statefulset pod-annotation hash differ", "annotation", key, "type", TypeText("StatefulSet"),
                "current-hash", cur, "desired-hash", want, "name", NameOf(stored), "namespace", NamespaceOf(stored));
    } else if (want.empty() && !cur.empty()) {
      desiredAnn[key] = cur;
    }
  }
}

errors::Status BaseController::CreateOrUpdateResource(const json::Value& crObj, json::Value& desired,
                                                      json::Value& current) const {
  auto p = Prepare(crObj, desired);
  if (!p) return std::unexpected(p.error());
  const std::string& type = p->type;
  if (!p->stored && !kube::IsNotFound(p->stored.error())) {
    recorder_.Event(crObj, EventTypeWarning, "FailedToCreate", "resource type " + type + " failed to create");
    return std::unexpected(k8s::FromAPIError(p->stored.error()));
  }
  if (!p->stored) {
    if (!SetLastAppliedAnnotation(desired))
      return errors::Fail(std::string("failed to set '") + ann::LastAppliedConfigAnnotationKey + "' annotation");
    kube::Warnings warnings;
    auto created = client_.Create(p->gvr, p->ns, desired, CollectingWarnings<kube::CreateOptions>(warnings));
    LogWarnings(warnings, desired);
    if (!created) {
      auto err = k8s::FromAPIError(created.error());
      log_.Error(err, "resource creation failed", "type", type, "name", p->name, "namespace", p->ns);
      recorder_.Event(crObj, EventTypeWarning, "FailedToCreate", err.Text());
      return std::unexpected(err);
    }
    log_.Info("resource successfully created", "type", type, "name", p->name, "namespace", p->ns);
    recorder_.Event(crObj, EventTypeNormal, "SuccessfulCreate", "resource type " + type + " successfully created");
    // The object as the API server stored it: uid, resourceVersion,
    // creationTimestamp and the defaulted fields.
    const std::string kind = KindOf(desired);
    if (kind == "ConfigMap" || kind == "Secret" || kind == "StatefulSet") current = std::move(*created);
    return {};
  }
  current = std::move(*p->stored);
  CarryOverHashes(current, desired);
  const std::string key = UnchangedKey('u', p->gvr, p->ns, p->name);
  const std::string rv = MetadataText(current, "resourceVersion");
  std::optional<LastAppliedText> text;
  try {
    text = LastAppliedTextOf(desired);
  } catch (const std::exception&) {
  }
  const Digest digest = DigestFor(desired, text ? &*text : nullptr);
  if (SeenUnchanged(key, rv, digest)) return {};
  const Original original = text && text->readsBack && StoredTextOf(current, text->compact) ? Original::Desired
                                                                                             : Original::FromAnnotation;
  auto patch = CalculatePatchFrom(current, desired, IgnoreRules::ByKind, original);
  if (!patch) {
    log_.Debug("patch failed and ignored", "type", type, "name", p->name, "namespace", p->ns);
  } else if (*patch == "{}") {
    RecordUnchanged(key, rv, digest);
    return {};
  } else if (KindOf(desired) == "Secret") {
    log_.Debug("secret diff", "type", type, "name", p->name, "namespace", p->ns, "patch", "****");
  } else {
    log_.Debug("diff", "type", type, "name", p->name, "namespace", p->ns, "patch", *patch);
  }
  ForgetUnchanged(key);
  if (!(text ? SetLastAppliedText(desired, Base64(text->compact)) : SetLastAppliedAnnotation(desired)))
    return errors::Fail(std::string("failed to set '") + ann::LastAppliedConfigAnnotationKey + "' annotation");
  json::Value stored = current;
  const json::Value want = desired;
  kube::Warnings warnings;
  auto s = k8s::SafeUpdate(
      client_, stored,
      [&want](json::Value& fresh) -> errors::Status {
        std::string rv;
        if (const json::Value* v = At(fresh, {"metadata", "resourceVersion"}); v && v->is_string())
          rv = v->get<std::string>();
        fresh = want;
        fresh["metadata"]["resourceVersion"] = rv;
        return {};
      },
      k8s::kSafeUpdateAttempts, CollectingWarnings<kube::UpdateOptions>(warnings));
  LogWarnings(warnings, desired);
  if (!s) {
    log_.Error(s.error(), "resource update failed", "type", type, "name", p->name, "namespace", p->ns);
    recorder_.Event(crObj, EventTypeWarning, "FailedToUpdate", "resource type " + type + " failed to update");
    return s;
  }
  recorder_.Event(crObj, EventTypeNormal, "SuccessfulUpdate", "resource type " + type + " successfully updated");
  log_.Info("successfully updated resource", "type", type, "name", p->name, "namespace", p->ns);
  return {};
}

errors::Status BaseController::CreateOrPatch(const json::Value& crObj, json::Value& desired,
                                             json::Value& current) const {
  auto p = Prepare(crObj, desired);
  if (!p) return std::unexpected(p.error());
  const std::string& type = p->type;
  if (!p->stored && !kube::IsNotFound(p->stored.error())) {
    std::string msg = "resource type " + type + " failed to create";
    recorder_.Event(crObj, EventTypeWarning, "FailedToCreate", msg);
    return std::unexpected(errors::E(errors::KindOperatorIssue, msg, k8s::FromAPIError(p->stored.error())));
  }
  auto stamp = [&]() -> errors::Status {
    auto s = SetLastAppliedAnnotation(desired);
    if (!s)
      return errors::Fail(std::string("failed to set '") + ann::LastAppliedConfigAnnotationKey +
                          "' annotation: " + s.error().Text() + " ");
    return {};
  };
  if (!p->stored) {
    if (auto s = stamp(); !s) return s;
    kube::Warnings warnings;
    auto created = client_.Create(p->gvr, p->ns, desired, CollectingWarnings<kube::CreateOptions>(warnings));
    LogWarnings(warnings, desired);
    if (!created) {
      auto err = k8s::FromAPIError(created.error());
      log_.Error(err, "resource creation failed", "type", type, "name", p->name, "namespace", p->ns);
      return std::unexpected(err);
    }
    log_.Info("resource successfully created", "type", type, "name", p->name, "namespace", p->ns);
    recorder_.Event(crObj, EventTypeNormal, "SuccessfulCreate", "resource type " + type + " successfully created");
    return {};
  }
  current = std::move(*p->stored);
  CarryOverHashes(current, desired);
  const std::string key = UnchangedKey('p', p->gvr, p->ns, p->name);
  const std::string rv = MetadataText(current, "resourceVersion");
  LastAppliedText text;
  try {
    text = LastAppliedTextOf(desired);
  } catch (const std::exception& e) {
    return errors::Fail(std::string("failed to set '") + ann::LastAppliedConfigAnnotationKey +
                        "' annotation: " + e.what() + " ");
  }
  const Digest digest = DigestFor(desired, &text);
  const std::string* same = StoredTextOf(current, text.compact);
  if (auto s = SetLastAppliedText(desired, same != nullptr ? *same : Base64(text.compact)); !s) return s;
  if (SeenUnchanged(key, rv, digest)) return {};
  auto patch = CalculatePatchFrom(current, desired, IgnoreRules::StatusOnly,
                                  same != nullptr && text.readsBack ? Original::Desired : Original::FromAnnotation);
  if (!patch) return std::unexpected(patch.error());
  if (*patch == "{}") {
    RecordUnchanged(key, rv, digest);
    return {};
  }
  ForgetUnchanged(key);
  log_.Debug("diff", "type", type, "name", p->name, "namespace", p->ns, "patch", *patch);
  kube::Warnings warnings;
  auto r = client_.Patch(p->gvr, p->ns, p->name, kube::PatchType::StrategicMerge, *patch,
                         CollectingWarnings<kube::PatchOptions>(warnings));
  LogWarnings(warnings, desired);
  if (!r) {
    auto err = k8s::FromAPIError(r.error());
    recorder_.Event(crObj, EventTypeWarning, "FailedToUpdate",
                    "resource type " + type + " failed to patch with error " + err.Text());
    return std::unexpected(err);
  }
  recorder_.Event(crObj, EventTypeNormal, "SuccessfulUpdate", "resource type " + type + " successfully patched");
  log_.Info("resource successfully patched", "type", type, "name", p->name, "namespace", p->ns);
  return {};
}

errors::Status BaseController::DeleteResource(const json::Value& obj) const {
  const std::string type = TypeText(KindOf(obj)), name = NameOf(obj), ns = NamespaceOf(obj);
  auto gvr = ResourceOf(client_, obj);
  if (!gvr) return std::unexpected(gvr.error());
  ForgetUnchanged(UnchangedKey('u', *gvr, ns, name));
  ForgetUnchanged(UnchangedKey('p', *gvr, ns, name));
  kube::Warnings warnings;
  auto r = client_.Delete(*gvr, ns, name, CollectingWarnings<kube::DeleteOptions>(warnings));
  LogWarnings(warnings, obj);
  if (r) {
    log_.Info("successfully deleted resource", "type", type, "name", name, "namespace", ns);
    return {};
  }
  if (kube::IsNotFound(r.error())) return {};
  log_.Info("failed to delete resource", "type", type, "name", name, "namespace", ns);
  return std::unexpected(k8s::FromAPIError(r.error()));
}

errors::Status BaseController::UpdateStatus(json::Value& crObj) const {
  json::Value copy = crObj;
  kube::Warnings warnings;
  auto r = client_.UpdateStatus(copy, CollectingWarnings<kube::UpdateOptions>(warnings));
  LogWarnings(std::exchange(warnings, {}), copy);
  if (r) return {};
  if (!kube::IsConflict(r.error()))
    return std::unexpected(errors::E(errors::KindOperatorStatusIssue, k8s::FromAPIError(r.error())));
  auto gvr = ResourceOf(client_, copy);
  if (!gvr) return std::unexpected(errors::E(errors::KindOperatorIssue, gvr.error()));
  auto stored = client_.Get(*gvr, NamespaceOf(copy), NameOf(copy));
  if (!stored) return std::unexpected(errors::E(errors::KindOperatorIssue, k8s::FromAPIError(stored.error())));
  if (const json::Value* rv = At(*stored, {"metadata", "resourceVersion"})) copy["metadata"]["resourceVersion"] = *rv;
  auto again = client_.UpdateStatus(copy, CollectingWarnings<kube::UpdateOptions>(warnings));
  LogWarnings(warnings, copy);
  if (!again) return std::unexpected(errors::E(errors::KindOperatorStatusIssue, k8s::FromAPIError(again.error())));
  if (const json::Value* rv = At(*again, {"metadata", "resourceVersion"})) crObj["metadata"]["resourceVersion"] = *rv;
  return {};
}

}  // namespace

std::string TypeText(std::string_view kind) {
  if (kind == "Ingress") return "*v1.Ingress";
  if (kind == "OstrelRolebinding") return "*v1beta1.OstrelRolebinding";
  if (kind == "Route") return "*v1.Route";
  return "*v1." + std::string(kind);
}

errors::Result<std::string> LastAppliedAnnotation(const json::Value& desired) {
  try {
    return Base64(LastAppliedTextOf(desired).compact);
  } catch (const std::exception& e) {
    return errors::Fail(e.what());
  }
}

errors::Status SetLastAppliedAnnotation(json::Value& desired) {
  auto a = LastAppliedAnnotation(desired);
  if (!a) return std::unexpected(a.error());
  StringMap m = AnnotationsOf(desired);
  m[ann::LastAppliedConfigAnnotationKey] = *a;
  SetAnnotations(desired, m);
  return {};
}

json::Value GetLastApplied(const json::Value& stored) {
  const json::Value* v = At(stored, {"metadata", "annotations", ann::LastAppliedConfigAnnotationKey});
  if (v == nullptr || !v->is_string()) return nullptr;
  const std::string& text = v->get_ref<const std::string&>();
  auto decoded = k8s::DecodeBase64(text);
  auto parsed = json::Parse(decoded ? *decoded : text);
  if (!parsed && decoded) parsed = json::Parse(text);
  return parsed ? *parsed : json::Value(nullptr);
}

namespace {

errors::Result<std::string> CalculatePatchFrom(const json::Value& stored, const json::Value& desired,
                                               IgnoreRules rules, Original from) {
  try {
    if (from == Original::Desired && NothingToChangeAgainst(stored, desired, rules)) return std::string("{}");
    json::Value cur, des;
    const std::string kind = KindOf(desired);
    if (stored.is_object() && desired.is_object() && kind != "Secret" && kind != "ConfigMap" &&
        kind != "PodDisruptionBudget" && KindOf(stored) == kind) {
      // Copied without the status and the empty values in one pass: the
      // rules of the other kinds neither blank values nor read what the
      // filter drops, so filtering first gives the same documents.
      cur = FilteredDoc(stored, "status");
      des = FilteredDoc(desired, "status");
      if (rules == IgnoreRules::ByKind) ApplyKindRules(cur, des);
    } else {
      cur = stored;
      des = desired;
      cur.erase("status");
      des.erase("status");
      FoldStringData(cur);
      FoldStringData(des);
      if (rules == IgnoreRules::ByKind) ApplyKindRules(cur, des);
      FilterEmptyDoc(cur);
      FilterEmptyDoc(des);
    }
    HashSecretData(cur);
    HashSecretData(des);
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

}  // namespace

bool NothingToChangeAgainst(const json::Value& stored, const json::Value& desired, IgnoreRules rules) {
  return NothingToChange(desired, smp::SchemaForObject(desired), rules)(stored, desired);
}

errors::Result<std::string> CalculatePatch(const json::Value& stored, const json::Value& desired, IgnoreRules rules) {
  return CalculatePatchFrom(stored, desired, rules, Original::FromAnnotation);
}

std::unique_ptr<VanthClient> NewBaseController(std::string name, const kube::Writer& client, EventRecorder& recorder,
                                               log::Logger log) {
  return std::make_unique<BaseController>(std::move(name), client, recorder, std::move(log));
}

errors::Result<LogConstructor> GetLogConstructor(const json::Value& emptyObject, const kube::KindRegistry& scheme,
                                                 const log::Logger& base, std::string_view controllerName) {
  auto info = scheme.Lookup(ApiVersionOf(emptyObject), KindOf(emptyObject));
  if (!info) return std::unexpected(k8s::FromAPIError(std::move(info.error())));
  log::Logger l = base.WithValues("controller", std::string(controllerName), "controllerGroup", info->group,
                                  "controllerKind", info->kind);
  return LogConstructor([l] { return l; });
}

}  // namespace ostrel::controller_pkg
