#include "pkg/controller_pkg/last_applied.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/controller_pkg/object.h"
#include "pkg/k8s/util.h"
#include "platform/base64/base64.h"
#include "platform/json/append.h"
#include "platform/json/json.h"

namespace ostrel::controller_pkg {
namespace {

namespace ann = annotations;
using detail::Dropped;
using detail::EmptyValue;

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

// The rule applied in place; true when `v` itself is to be dropped from its
// parent object.
bool FilterEmpty(json::Value& v) {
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
  return EmptyValue(v);
}

// The rule applied to a copy, in one pass: what it drops is never copied.
// False when `v` itself is dropped (`out` is then left as it is). `skip`, when
// given, is a member of the top object left out.
bool CopyFiltered(const json::Value& v, json::Value& out, std::string_view skip = {}) {
  if (EmptyValue(v)) return false;
  switch (v.type()) {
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

void RemoveLastApplied(json::Value& doc) {
  auto meta = doc.find("metadata");
  if (meta == doc.end() || !meta->is_object()) return;
  auto a = meta->find("annotations");
  if (a == meta->end() || !a->is_object()) return;
  a->erase(ann::LastAppliedConfigAnnotationKey);
  if (a->empty()) meta->erase("annotations");
}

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
  f.doc = detail::FilteredDoc(desired);
  RemoveLastApplied(f.doc);
  detail::HashSecretData(f.doc);
  SortKeysInPlace(f.doc, f.readsBack);
  f.compact = json::Marshal(f.doc);
  return f;
}

// MakeLastApplied's compact text, written straight from the desired object
// without building the form's document: one walk that leaves out what the
// rule drops and the annotation, hashes Secret values and writes each
// object's keys in order.
class LastAppliedWriter {
 public:
  explicit LastAppliedWriter(const json::Value& doc) : secret_(KindOf(doc) == "Secret") {}

  // What became of a value: dropped by the rule, kept and written, or
  // kept by the rule and then removed (annotations holding only the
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
        // Left out unread; it still keeps the annotations the rule keeps.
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

  Fate Value(const json::Value& v, Place place, bool hash) {
    if (EmptyValue(v)) return Fate::Dropped;
    switch (v.type()) {
      case json::Value::value_t::string:
        if (hash) {
          json::AppendMarshalString(out, "sha256:" + Sha256Hex(v.get_ref<const std::string&>()));
        } else {
          Scalar(v);
        }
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

  // A value written as it is (array elements, numbers, true).
  void Scalar(const json::Value& v) {
    if (readsBack && !ScalarReadsBack(v)) readsBack = false;
    json::AppendMarshal(out, v);
  }

  bool secret_;
  std::vector<const Member*> order_;  // the members of the objects being written, each run sorted
};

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

}  // namespace

namespace detail {

bool EmptyValue(const json::Value& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_boolean() && !v.get<bool>());
}

bool Dropped(const json::Value& v) {
  if (!v.is_object()) return EmptyValue(v);
  if (v.empty()) return false;
  for (auto it = v.begin(); it != v.end(); ++it)
    if (!Dropped(it.value())) return false;
  return true;
}

json::Value FilteredDoc(const json::Value& doc, std::string_view skip) {
  if (!doc.is_object()) return doc;
  json::Value out;
  if (!CopyFiltered(doc, out, skip)) out = json::Value::object();
  return out;
}

void FilterEmptyDoc(json::Value& doc) {
  if (doc.is_object()) FilterEmpty(doc);
}

void HashSecretData(json::Value& doc) {
  if (KindOf(doc) != "Secret") return;
  for (const char* key : {"data", "stringData"}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_object()) continue;
    for (auto& [k, v] : it->items())
      if (v.is_string()) v = "sha256:" + Sha256Hex(v.get_ref<const std::string&>());
  }
}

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

const std::string* StoredTextOf(const json::Value& stored, const std::string& compact) {
  const json::Value* v = At(stored, {"metadata", "annotations", ann::LastAppliedConfigAnnotationKey});
  if (v == nullptr || !v->is_string() || !IsBase64Of(v->get_ref<const std::string&>(), compact)) return nullptr;
  return &v->get_ref<const std::string&>();
}

void SetLastAppliedText(json::Value& desired, const std::string& annotation) {
  StringMap m = AnnotationsOf(desired);
  m[ann::LastAppliedConfigAnnotationKey] = annotation;
  SetAnnotations(desired, m);
}

}  // namespace detail

errors::Result<std::string> LastAppliedAnnotation(const json::Value& desired) {
  try {
    return base64::Encode(detail::LastAppliedTextOf(desired).compact);
  } catch (const std::exception& e) {
    return errors::Fail(e.what());
  }
}

errors::Status SetLastAppliedAnnotation(json::Value& desired) {
  auto a = LastAppliedAnnotation(desired);
  if (!a) return std::unexpected(a.error());
  detail::SetLastAppliedText(desired, *a);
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

}  // namespace ostrel::controller_pkg
