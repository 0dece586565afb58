#pragma once
// The data model of the template engine: a dynamic value tree.
//
// A Value is one of: no value (what a missing map key yields), nil (an absent
// record or an empty interface), bool, int, float, string, list, map (string
// keys, sorted) or record (named fields in declaration order). Lists, maps and
// records are immutable once built and shared between copies, so passing values
// around during execution is cheap.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::tmpl {

class Value;

// The shape of one record type: its name (as failure texts print it) and its
// field names in declaration order. One static instance per record type.
class RecordSchema {
 public:
  RecordSchema(std::string type_name, std::vector<std::string> field_names);
  // Builds the names from a comma separated list ("A, B, C"), as the field
  // macro's stringified argument list gives them.
  static RecordSchema FromList(std::string type_name, std::string_view names);

  const std::string& type_name() const { return type_name_; }
  const std::vector<std::string>& field_names() const { return names_; }
  // The index of a field, or -1.
  int Find(std::string_view name) const;

 private:
  std::string type_name_;
  std::vector<std::string> names_;
  std::vector<int> sorted_;  // indices into names_, ordered by name
};

using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

struct Record {
  const RecordSchema* schema = nullptr;
  std::vector<Value> fields;  // in the schema's order
};

class Value {
 public:
  enum class Kind { NoValue, Nil, Bool, Int, Float, String, List, Map, Record };

  Value() = default;  // no value
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned u) : v_(static_cast<std::int64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}

  // An absent record of the given type (a nil pointer), or, with no schema, a
  // nil interface.
  static Value Nil(const RecordSchema* schema = nullptr) {
    Value v;
    v.v_ = NilT{schema};
    return v;
  }
  static Value MakeRecord(const RecordSchema* schema, std::vector<Value> fields) {
    Value v;
    v.v_ = std::make_shared<const Record>(Record{schema, std::move(fields)});
    return v;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_no_value() const { return kind() == Kind::NoValue; }
  bool is_nil() const { return kind() == Kind::Nil; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const List& as_list() const { return *std::get<ListPtr>(v_); }
  const Map& as_map() const { return *std::get<MapPtr>(v_); }
  const Record& as_record() const { return *std::get<RecordPtr>(v_); }
  // The schema of a record or of an absent record; nullptr otherwise.
  const RecordSchema* schema() const;

  // Truth as the templates test it: false, 0, "", nil, no value and empty
  // lists or maps are false; records and everything else are true.
  bool Truth() const;
  // The default text form: strings as they are, numbers in decimal, lists as
  // "[a b]", maps as "map[k:v]", records as "{a b}", nil as "<nil>" and no
  // value as "<no value>".
  std::string Print() const;
  void PrintTo(std::string& out) const;
  // The type name that failure texts print.
  std::string TypeName() const;

 private:
  struct NilT {
    const RecordSchema* schema;
  };
  using ListPtr = std::shared_ptr<const List>;
  using MapPtr = std::shared_ptr<const Map>;
  using RecordPtr = std::shared_ptr<const Record>;
  std::variant<std::monostate, NilT, bool, std::int64_t, double, std::string, ListPtr, MapPtr, RecordPtr> v_;
};

// Go's %v form of a float64.
std::string FormatFloat(double d);

}  // namespace ostrel::tmpl
