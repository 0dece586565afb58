/*
 * Answers the questions a template asks of its values: are they true, how do they print, what is
 * their type called, and where in a record a named field sits. Truth, PrintTo and TypeName branch
 * on kind(); PrintTo recurses through lists, maps and records and appends to one caller-owned
 * string, and floats go through FormatFloat. A RecordSchema computes its name order once, in the
 * constructor, and Find depends on that order for its binary search.
 */
#include "platform/template/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace ostrel::tmpl {

RecordSchema::RecordSchema(std::string type_name, std::vector<std::string> field_names)
    : type_name_(std::move(type_name)), names_(std::move(field_names)) {
  // names_ must stay in declaration order because a record's fields are matched to it by position,
  // so the sorting is done on indices. For the names B, A this leaves sorted_ as {1, 0}.
  sorted_.resize(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) sorted_[i] = static_cast<int>(i);
  std::sort(sorted_.begin(), sorted_.end(), [this](int a, int b) { return names_[a] < names_[b]; });
}

RecordSchema RecordSchema::FromList(std::string type_name, std::string_view names) {
  std::vector<std::string> out;
  while (!names.empty()) {
    size_t comma = names.find(',');
    // With no comma left, find gives npos and substr takes the whole rest. Empty parts are dropped
    // below, so "A, ,B," yields just A and B.
    std::string_view part = names.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t' || part.front() == '\n')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t' || part.back() == '\n')) part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  return RecordSchema(std::move(type_name), std::move(out));
}

int RecordSchema::Find(std::string_view name) const {
  // The search runs over sorted_ but returns the stored index, which is the position in names_:
  // with B, A, looking for "A" returns 1.
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), name,
                             [this](int i, std::string_view n) { return names_[i] < n; });
  if (it != sorted_.end() && names_[*it] == name) return *it;
  return -1;
}

const RecordSchema* Value::schema() const {
  // A nil may still know its record type, and TypeName uses that. The result can be nullptr for a
  // nil interface or for a record made without a schema.
  if (auto* n = std::get_if<NilT>(&v_)) return n->schema;
  if (auto* r = std::get_if<RecordPtr>(&v_)) return (*r)->schema;
  return nullptr;
}

bool Value::Truth() const {
  // kind() is the variant's index cast to Kind, so the enumerators and the variant's alternatives
  // must keep the same order.
  switch (kind()) {
    case Kind::NoValue:
    case Kind::Nil:
      return false;
    case Kind::Bool:
      return as_bool();
    case Kind::Int:
      return as_int() != 0;
    case Kind::Float:
      // NaN compares unequal to 0 and therefore counts as true.
      return as_float() != 0;
    case Kind::String:
      return !as_string().empty();
    case Kind::List:
      return !as_list().empty();
    case Kind::Map:
      return !as_map().empty();
    case Kind::Record:
      return true;
  }
  return false;
}

std::string FormatFloat(double d) {
  // NaN and the infinities must leave before the split below, since their text has no exponent for
  // stoi to read.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // Shortest round-trip digits, then Go's %v choice: exponent form when the
  // decimal exponent is below -4 or at least 6 (the shortest form's precision).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  // The digits without the point, together with exp, are enough to build either form: 123.45 gives
  // "12345" and 2.
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char eb[16];
    // At least two exponent digits are written, so 1234567 becomes "1.234567e+06".
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // 0.00012 has digits "12" and exp -4, so three zeros go between the point and the digits.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    // The integer part needs exp + 1 digits: 1500 has "15" and exp 3, so two zeros are added.
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
  return out;
}

void Value::PrintTo(std::string& out) const {
  switch (kind()) {
    case Kind::NoValue:
      out += "<no value>";
      return;
    case Kind::Nil:
      out += "<nil>";
      return;
    case Kind::Bool:
      out += as_bool() ? "true" : "false";
      return;
    case Kind::Int:
      out += std::to_string(as_int());
      return;
    case Kind::Float:
      out += FormatFloat(as_float());
      return;
    case Kind::String:
      out += as_string();
      return;
    case Kind::List: {
      out += '[';
      bool first = true;
      // Strings inside containers are printed without quotes, so a list of "a b" and a list of "a"
      // and "b" both give "[a b]".
      for (const auto& e : as_list()) {
        if (!first) out += ' ';
        first = false;
        e.PrintTo(out);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : as_map()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        e.PrintTo(out);
      }
      out += ']';
      return;
    }
    case Kind::Record: {
      out += '{';
      bool first = true;
      for (const auto& e : as_record().fields) {
        if (!first) out += ' ';
        first = false;
        e.PrintTo(out);
      }
      out += '}';
      return;
    }
  }
}

std::string Value::Print() const {
  std::string out;
  PrintTo(out);
  return out;
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::NoValue:
      return "<invalid>";
    case Kind::Nil:
      // A typed nil prints as a pointer, such as "*T", where a present record of the same schema
      // prints as "T".
      return schema() ? "*" + schema()->type_name() : "interface {}";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float64";
    case Kind::String:
      return "string";
    case Kind::List:
      return "[]interface {}";
    case Kind::Map:
      return "map[string]interface {}";
    case Kind::Record:
      return as_record().schema ? as_record().schema->type_name() : "struct {}";
  }
  return "";
}

}  // namespace ostrel::tmpl
