#pragma once
// Strategic merge patch, as the Kubernetes API server understands it
// (content type "application/strategic-merge-patch+json"): computing a patch
// from two or three documents and applying one locally.
//
// A Schema tells, per field path, how a list is merged: element by element
// under a merge key, as a set of primitives, or replaced as a whole (the
// default for every list the schema does not name). Paths are the object
// keys from the document root joined with "."; list elements add no segment,
// so "spec.template.spec.containers.env" names the env list of every
// container.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ostrel::smp {

using Value = nlohmann::ordered_json;

// How one field is patched.
struct FieldMeta {
  // patchStrategy "merge": lists are merged element-wise (by merge_key for
  // lists of objects, as a set for lists of primitives).
  bool merge = false;
  // patchStrategy "replace": the field (map or list) is always replaced whole.
  bool replace = false;
  // patchStrategy "retainKeys": the map (or each object of the list) keeps
  // only the keys the patch names in "$retainKeys".
  bool retain_keys = false;
  std::string merge_key;  // patchMergeKey
};

class Schema {
 public:
  Schema() = default;  // no metadata: maps merge, every list is replaced
  explicit Schema(std::map<std::string, FieldMeta, std::less<>> fields)
      : fields_(std::move(fields)) {}

  // Metadata of the field at path, or nullptr when the schema says nothing.
  const FieldMeta* Lookup(std::string_view path) const;
  void Set(std::string path, FieldMeta meta) { fields_[std::move(path)] = std::move(meta); }
  const std::map<std::string, FieldMeta, std::less<>>& Fields() const { return fields_; }

 private:
  std::map<std::string, FieldMeta, std::less<>> fields_;
};

// The schema of a built-in kind the operator writes, by API group ("" for the
// core group; the group part of apiVersion) and kind. Unknown kinds get the
// metadata-only schema (owner references by uid, finalizers as a set).
const Schema& SchemaFor(std::string_view group, std::string_view kind);
// Same, taking group and kind from the object's apiVersion and kind.
const Schema& SchemaForObject(const Value& object);

using Result = std::expected<Value, std::string>;

// The patch that turns original into modified. Fields absent from modified
// are deleted (null, "$patch": "delete", "$deleteFromPrimitiveList/...").
Result CreateTwoWayMergePatch(const Value& original, const Value& modified, const Schema& schema);

// The patch that makes current (the live object) agree with modified (the
// desired state), where original is what was last applied (null when
// nothing was). Only fields that were in original and are gone from
// modified are deleted; fields only current has (defaulted or set by others)
// stay. The patch is {} when current already agrees.
Result CreateThreeWayMergePatch(const Value& original, const Value& modified, const Value& current,
                                const Schema& schema);

// Applies a strategic merge patch to original, as the API server does.
Result StrategicMergePatch(const Value& original, const Value& patch, const Schema& schema);

}  // namespace ostrel::smp
