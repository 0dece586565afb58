#pragma once
// The last-applied form of a desired object and its annotation: the object
// sorted, as compact JSON, without the annotation itself and without its empty
// values, Secret data values replaced by their hashes. The annotation is that
// text in base64.
//
// The rule of empty values: a member of an object is left out when it is null,
// an empty text or false, or when it is an object that held members and lost
// them all to the rule. Numbers, lists and objects that were empty to begin
// with stay, and so does every list element (an object element the rule
// empties stays as {}). The form and the comparison (comparison.h) read
// documents through this one rule; they must agree, or objects are rewritten
// for nothing or a change is missed.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"

namespace ostrel::controller_pkg {

// The last-applied annotation of a desired object.
errors::Result<std::string> LastAppliedAnnotation(const nlohmann::ordered_json& desired);
// Stamps it on the object.
errors::Status SetLastAppliedAnnotation(nlohmann::ordered_json& desired);
// The document the annotation of a stored object holds; null when absent.
nlohmann::ordered_json GetLastApplied(const nlohmann::ordered_json& stored);

// Shared by the writer and the comparison of this package.
namespace detail {

// A value the rule leaves out of its object whatever holds it: null, "" or
// false.
bool EmptyValue(const nlohmann::ordered_json& v);
// Whether the rule leaves `v` out of the object that holds it.
bool Dropped(const nlohmann::ordered_json& v);

// The document as the rule leaves it (and without the member `skip` of the
// top object), copied in one pass: what the rule drops is never copied.
nlohmann::ordered_json FilteredDoc(const nlohmann::ordered_json& doc, std::string_view skip = {});
// The same, in place.
void FilterEmptyDoc(nlohmann::ordered_json& doc);

// Replaces the data and stringData values of a Secret document by their
// hashes, so that only a change of a value shows.
void HashSecretData(nlohmann::ordered_json& doc);

// The last-applied text of a desired object.
struct LastAppliedText {
  std::string compact;    // the form's compact JSON; the annotation is its base64
  bool readsBack = true;  // reading `compact` gives the form exactly (no float, no invalid UTF-8)
};
// Written in one walk of the object, without building the form's document;
// throws what the JSON library throws.
LastAppliedText LastAppliedTextOf(const nlohmann::ordered_json& desired);

// The stored object's annotation when it is base64 of `compact` (the desired
// object is unchanged since it was last written); nullptr otherwise.
const std::string* StoredTextOf(const nlohmann::ordered_json& stored, const std::string& compact);
// Puts an annotation text on the object.
void SetLastAppliedText(nlohmann::ordered_json& desired, const std::string& annotation);

}  // namespace detail
}  // namespace ostrel::controller_pkg
