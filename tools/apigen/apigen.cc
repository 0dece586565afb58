// apigen: generates the resource model of api/v1beta1 (records, JSON codecs,
// the kind table) and its CustomResourceDefinitions from the schema files
// described in api/v1beta1/schema/README.md.
//
//   apigen --out <dir> [--crds <dir>] schema/*.yaml
//
// The C++ output goes to <dir>/types.h, codec.h, codec_<file>.cc and
// scheme_table.cc; with --crds, one CRD per kind and a kustomization.yaml.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace fs = std::filesystem;

namespace {

const char* const kGroup = "platform.ostrel.example";
const char* const kVersion = "v1beta1";

[[noreturn]] void Fail(const std::string& msg) { throw std::runtime_error(msg); }

// ---------------------------------------------------------------------------
// The model read from the schema files.

enum class Presence { Always, OmitEmpty, Optional, OptionalAlways, Object, Inline, OptionalInline };

struct Field {
  std::string key;   // JSON key (for inline fields: only the member name)
  std::string name;  // C++ member
  std::string type;  // type expression
  Presence presence = Presence::Always;
};

struct Accessor {
  std::string name, field, def;
};

struct Record {
  std::string name, file;
  std::vector<Field> fields;
  std::vector<Accessor> accessors;
};

struct Text {
  std::string name, accessor, def;
};

struct Column {
  std::string name, type, path;
};

struct Kind {
  std::string name, spec, status, plural, singular, specPresence = "always";
  std::vector<std::string> shortNames;
  std::vector<Column> columns;
};

struct Model {
  std::vector<std::string> files;  // stems, in read order
  std::vector<Text> texts;
  std::vector<std::pair<std::string, std::string>> aliases;
  std::vector<Record> records;
  std::vector<Kind> kinds;
  std::map<std::string, std::string> kindOf;  // type name -> "text", "alias", "record"

  const Record* FindRecord(const std::string& n) const {
    for (const auto& r : records)
      if (r.name == n) return &r;
    return nullptr;
  }
  std::string Alias(const std::string& n) const {
    for (const auto& [k, v] : aliases)
      if (k == n) return v;
    return {};
  }
};

const std::set<std::string> kKeywords = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class",
    "const", "continue", "default", "delete", "do", "double", "else", "enum", "explicit", "export",
    "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
    "namespace", "new", "not", "operator", "or", "private", "protected", "public", "register",
    "return", "short", "signed", "sizeof", "static", "struct", "switch", "template", "this",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
    "virtual", "void", "volatile", "while", "xor", "int32_t", "int64_t"};

std::string MemberName(const std::string& key) {
  std::string s;
  for (char c : key) s += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) s = "_" + s;
  if (kKeywords.count(s)) s += "_";
  return s;
}

Presence ParsePresence(const std::string& p, const std::string& where) {
  if (p == "always") return Presence::Always;
  if (p == "omitempty") return Presence::OmitEmpty;
  if (p == "optional") return Presence::Optional;
  if (p == "optional always") return Presence::OptionalAlways;
  if (p == "object") return Presence::Object;
  if (p == "inline") return Presence::Inline;
  if (p == "optional inline") return Presence::OptionalInline;
  Fail(where + ": unknown presence \"" + p + "\"");
}

std::string Str(const YAML::Node& n, const std::string& where) {
  if (!n || !n.IsScalar()) Fail(where + ": expected a text");
  return n.as<std::string>();
}

Field ParseField(const YAML::Node& n, const std::string& where) {
  if (!n.IsSequence() || n.size() < 3 || n.size() > 4) Fail(where + ": a field is [key, type, presence]");
  Field f;
  f.key = Str(n[0], where);
  f.type = Str(n[1], where + "." + f.key);
  f.presence = ParsePresence(Str(n[2], where + "." + f.key), where + "." + f.key);
  f.name = MemberName(f.key);
  if (n.size() == 4 && n[3]["name"]) f.name = Str(n[3]["name"], where + "." + f.key);
  return f;
}

void ReadFile(Model& m, const fs::path& path) {
  std::string stem = path.stem().string();
  m.files.push_back(stem);
  YAML::Node doc = YAML::LoadFile(path.string());
  auto define = [&](const std::string& name, const char* what) {
    if (m.kindOf.count(name)) Fail(path.string() + ": " + name + " defined twice");
    m.kindOf[name] = what;
  };
  if (auto t = doc["texts"]) {
    for (auto it = t.begin(); it != t.end(); ++it) {
      Text x;
      x.name = it->first.as<std::string>();
      if (it->second["accessor"]) x.accessor = it->second["accessor"].as<std::string>();
      if (it->second["default"]) x.def = it->second["default"].as<std::string>();
      define(x.name, "text");
      m.texts.push_back(x);
    }
  }
  if (auto a = doc["aliases"]) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      define(it->first.as<std::string>(), "alias");
      m.aliases.emplace_back(it->first.as<std::string>(), it->second.as<std::string>());
    }
  }
  if (auto rs = doc["records"]) {
    for (auto it = rs.begin(); it != rs.end(); ++it) {
      Record r;
      r.name = it->first.as<std::string>();
      r.file = stem;
      std::string where = path.filename().string() + ": " + r.name;
      // (YAML::Node assignment writes through; bind once.)
      const YAML::Node fields = it->second.IsMap() ? it->second["fields"] : it->second;
      if (it->second.IsMap()) {
        if (auto acc = it->second["accessors"])
          for (const auto& a : acc)
            r.accessors.push_back({Str(a["name"], where), Str(a["field"], where),
                                   a["default"] ? a["default"].as<std::string>() : ""});
      }
      if (fields && !fields.IsNull()) {
        if (!fields.IsSequence()) Fail(where + ": fields must be a list");
        for (const auto& f : fields) r.fields.push_back(ParseField(f, where));
      }
      define(r.name, "record");
      m.records.push_back(std::move(r));
    }
  }
  if (auto ks = doc["kinds"]) {
    for (auto it = ks.begin(); it != ks.end(); ++it) {
      Kind k;
      k.name = it->first.as<std::string>();
      std::string where = path.filename().string() + ": kind " + k.name;
      const YAML::Node n = it->second;
      k.spec = Str(n["spec"], where);
      k.status = Str(n["status"], where);
      k.plural = Str(n["plural"], where);
      k.singular = n["singular"] ? n["singular"].as<std::string>() : "";
      if (k.singular.empty())
        for (char c : k.name) k.singular += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (n["specPresence"]) k.specPresence = n["specPresence"].as<std::string>();
      if (auto s = n["shortNames"])
        for (const auto& x : s) k.shortNames.push_back(x.as<std::string>());
      if (auto c = n["columns"])
        for (const auto& x : c) {
          if (!x.IsSequence() || x.size() != 3) Fail(where + ": a column is [name, type, jsonPath]");
          k.columns.push_back({x[0].as<std::string>(), x[1].as<std::string>(), x[2].as<std::string>()});
        }
      define(k.name, "kind");
      define(k.name + "List", "kind");
      m.kinds.push_back(std::move(k));
    }
  }
}

// ---------------------------------------------------------------------------
// Type expressions.

bool IsList(const std::string& t) { return t.rfind("[]", 0) == 0; }
bool IsMap(const std::string& t) { return t.rfind("map[", 0) == 0 && t.back() == ']'; }
bool IsOpt(const std::string& t) { return !t.empty() && t[0] == '?'; }
std::string Elem(const std::string& t) {
  if (IsList(t)) return t.substr(2);
  if (IsMap(t)) return t.substr(4, t.size() - 5);
  if (IsOpt(t)) return t.substr(1);
  return t;
}
bool IsK8s(const std::string& t) { return t.rfind("k8s:", 0) == 0; }

void CheckType(const Model& m, const std::string& t, const std::string& where) {
  if (IsList(t) || IsMap(t) || IsOpt(t)) return CheckType(m, Elem(t), where);
  static const std::set<std::string> prim = {"string", "bool",     "int32", "int64",
                                             "float64", "time", "quantity", "json"};
  if (prim.count(t) || IsK8s(t)) return;
  auto it = m.kindOf.find(t);
  if (it == m.kindOf.end() || it->second == "kind") Fail(where + ": unknown type \"" + t + "\"");
}

std::string CppType(const std::string& t) {
  if (IsList(t)) return "std::vector<" + CppType(Elem(t)) + ">";
  if (IsMap(t)) return "std::map<std::string, " + CppType(Elem(t)) + ">";
  if (IsOpt(t)) return "std::optional<" + CppType(Elem(t)) + ">";
  if (t == "string") return "std::string";
  if (t == "bool") return "bool";
  if (t == "int32") return "std::int32_t";
  if (t == "int64") return "std::int64_t";
  if (t == "float64") return "double";
  if (t == "time") return "kube::Time";
  if (t == "quantity" || t == "json" || IsK8s(t)) return "::ostrel::json::Raw";
  return t;
}

// The resolved type (aliases expanded at the top level only).
std::string Resolve(const Model& m, const std::string& t) {
  std::string a = m.Alias(t);
  return a.empty() ? t : Resolve(m, a);
}

bool IsRecord(const Model& m, const std::string& t) { return m.FindRecord(Resolve(m, t)) != nullptr; }

std::string MemberType(const Model& m, const Field& f) {
  std::string base = CppType(f.type);
  std::string r = Resolve(m, f.type);
  switch (f.presence) {
    case Presence::Optional:
    case Presence::OptionalAlways:
    case Presence::OptionalInline:
      return "std::optional<" + base + ">";
    case Presence::Always:
      if (IsList(r) || IsMap(r)) return "std::optional<" + base + ">";
      return base;
    default:
      return base;
  }
}

std::string DefaultInit(const Model& m, const Field& f) {
  if (f.presence == Presence::Optional || f.presence == Presence::OptionalAlways ||
      f.presence == Presence::OptionalInline)
    return "";
  std::string r = Resolve(m, f.type);
  if (r == "bool") return " = false";
  if (r == "int32" || r == "int64") return " = 0";
  if (r == "float64") return " = 0";
  return "";
}

// ---------------------------------------------------------------------------
// C++ output.

std::string Header() { return "// Generated by tools/apigen from api/v1beta1/schema; do not edit.\n"; }

void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
  if (!out) Fail("cannot write " + p.string());
}

// Records ordered so that every record follows the records it holds.
std::vector<const Record*> Ordered(const Model& m) {
  std::vector<const Record*> out;
  std::map<std::string, int> state;  // 1 visiting, 2 done
  std::function<void(const std::string&)> deps;
  std::function<void(const Record&)> visit = [&](const Record& r) {
    if (state[r.name] == 2) return;
    if (state[r.name] == 1) Fail("record " + r.name + " holds itself");
    state[r.name] = 1;
    for (const auto& f : r.fields) deps(f.type);
    state[r.name] = 2;
    out.push_back(&r);
  };
  deps = [&](const std::string& t) {
    if (IsList(t) || IsMap(t) || IsOpt(t)) return deps(Elem(t));
    std::string a = m.Alias(t);
    if (!a.empty()) return deps(a);
    if (const Record* r = m.FindRecord(t)) visit(*r);
  };
  for (const auto& r : m.records) visit(r);
  return out;
}

std::string GenTypes(const Model& m) {
  std::ostringstream o;
  o << "#pragma once\n" << Header();
  o << "// The records of the resource model: plain values, so that a copy is a deep copy.\n\n";
  o << "#include <cstdint>\n#include <map>\n#include <optional>\n#include <string>\n#include <string_view>\n"
       "#include <vector>\n\n#include \"platform/json/raw.h\"\n#include \"platform/kube/meta.h\"\n\n";
  o << "namespace ostrel::v1beta1 {\n\n";
  o << "struct GroupVersionInfo {\n  std::string_view Group;\n  std::string_view Version;\n"
       "  std::string String() const { return std::string(Group) + \"/\" + std::string(Version); }\n};\n";
  o << "inline constexpr GroupVersionInfo GroupVersion{\"" << kGroup << "\", \"" << kVersion << "\"};\n\n";
  o << "// Named texts: strings in JSON.\n";
  for (const auto& t : m.texts) {
    o << "struct " << t.name << " : std::string {\n  using std::string::string;\n  " << t.name
      << "() = default;\n  " << t.name << "(std::string s) : std::string(std::move(s)) {}\n";
    if (!t.accessor.empty()) {
      // A member cannot take its class's name; such an accessor is GetName.
      std::string acc = t.accessor == t.name ? "GetName" : t.accessor;
      if (t.def.empty())
        o << "  std::string " << acc << "() const { return *this; }\n";
      else
        o << "  std::string " << acc << "() const { return empty() ? std::string(\"" << t.def
          << "\") : std::string(*this); }\n";
    }
    o << "};\n";
  }
  o << "\n";
  for (const auto& [k, v] : m.aliases) o << "using " << k << " = " << CppType(v) << ";\n";
  o << "\n";
  for (const Record* r : Ordered(m)) {
    // Embedded records are base classes, so that their fields read as the
    // embedding record's own (spec.replicas, not spec.commonSpec.replicas).
    std::string bases;
    for (const auto& f : r->fields)
      if (f.presence == Presence::Inline) bases += (bases.empty() ? " : " : ", ") + Resolve(m, f.type);
    o << "struct " << r->name << bases << " {\n";
    for (const auto& f : r->fields) {
      if (f.presence == Presence::Inline) continue;
      o << "  " << MemberType(m, f) << " " << f.name << DefaultInit(m, f) << ";";
      if (f.presence == Presence::Inline || f.presence == Presence::OptionalInline) o << "  // inline";
      else if (f.name != f.key) o << "  // JSON \"" << f.key << "\"";
      o << "\n";
    }
    for (const auto& a : r->accessors) {
      if (a.def.empty())
        o << "  std::string " << a.name << "() const { return " << a.field << "; }\n";
      else
        o << "  std::string " << a.name << "() const { return " << a.field << ".empty() ? std::string(\""
          << a.def << "\") : std::string(" << a.field << "); }\n";
    }
    o << "  void DeepCopyInto(" << r->name << "& out) const { out = *this; }\n";
    o << "  " << r->name << " DeepCopy() const { return *this; }\n";
    o << "  friend bool operator==(const " << r->name << "&, const " << r->name << "&) = default;\n";
    o << "};\n\n";
  }
  o << "// The kinds and their lists.\n";
  for (const auto& k : m.kinds) {
    o << "struct " << k.name << " {\n  static constexpr std::string_view Kind = \"" << k.name
      << "\";\n  std::string apiVersion;\n  std::string kind;\n  kube::ObjectMeta metadata;\n  " << k.spec
      << " spec;\n  " << k.status << " status;\n";
    o << "  void DeepCopyInto(" << k.name << "& out) const { out = *this; }\n";
    o << "  " << k.name << " DeepCopy() const { return *this; }\n";
    o << "  friend bool operator==(const " << k.name << "&, const " << k.name << "&) = default;\n};\n";
    o << "struct " << k.name << "List {\n  static constexpr std::string_view Kind = \"" << k.name
      << "List\";\n  std::string apiVersion;\n  std::string kind;\n  kube::ListMeta metadata;\n"
      << "  std::optional<std::vector<" << k.name << ">> items;  // null when absent, [] when empty\n";
    o << "  void DeepCopyInto(" << k.name << "List& out) const { out = *this; }\n";
    o << "  " << k.name << "List DeepCopy() const { return *this; }\n";
    o << "  friend bool operator==(const " << k.name << "List&, const " << k.name << "List&) = default;\n};\n\n";
  }
  o << "}  // namespace ostrel::v1beta1\n";
  return o.str();
}

std::string GenCodecHeader(const Model& m) {
  std::ostringstream o;
  o << "#pragma once\n" << Header();
  o << "// JSON codecs of the resource model (include in .cc files only: it pulls in the JSON parser).\n\n";
  o << "#include \"api/v1beta1/types.h\"\n#include \"platform/json/json.h\"\n#include \"platform/kube/meta_codec.h\"\n\n";
  o << "namespace ostrel::json {\n\n";
  for (const auto& t : m.texts)
    o << "template <>\nstruct Codec<v1beta1::" << t.name << "> {\n  static Value Encode(const v1beta1::"
      << t.name << "& v) { return static_cast<const std::string&>(v); }\n"
      << "  static std::expected<void, std::string> Decode(const Value& j, v1beta1::" << t.name
      << "& out) {\n    return Codec<std::string>::Decode(j, static_cast<std::string&>(out));\n  }\n};\n";
  auto decl = [&](const std::string& n) {
    o << "template <>\nstruct Codec<v1beta1::" << n << "> {\n  static Value Encode(const v1beta1::" << n
      << "& v);\n  static std::expected<void, std::string> Decode(const Value& j, v1beta1::" << n
      << "& out);\n};\n";
  };
  for (const auto& r : m.records) decl(r.name);
  for (const auto& k : m.kinds) {
    decl(k.name);
    decl(k.name + "List");
  }
  o << "\n}  // namespace ostrel::json\n";
  return o.str();
}

std::string GenCodecs(const Model& m, const std::string& file) {
  std::ostringstream o;
  o << Header() << "\n#include \"api/v1beta1/codec.h\"\n\nnamespace ostrel::json {\n\n";
  o << "namespace {\n// A zero quantity is written as \"0\", as Kubernetes writes it.\n"
       "[[maybe_unused]] Value Quantity(const Raw& q) { return q.IsNull() ? Value(\"0\") : Codec<Raw>::Encode(q); }\n"
       "}  // namespace\n\n";
  for (const auto& r : m.records) {
    if (r.file != file) continue;
    o << "Value Codec<v1beta1::" << r.name << ">::Encode([[maybe_unused]] const v1beta1::" << r.name
      << "& v) {\n  ObjectWriter w;\n";
    for (const auto& f : r.fields) {
      std::string t = Resolve(m, f.type);
      bool rec = IsRecord(m, f.type);
      bool scalarStruct = rec || t == "time" || t == "quantity";
      std::string val = "v." + f.name;
      switch (f.presence) {
        case Presence::Inline:
          o << "  w.Inline(Codec<v1beta1::" << Resolve(m, f.type) << ">::Encode(static_cast<const v1beta1::"
            << Resolve(m, f.type) << "&>(v)));\n";
          break;
        case Presence::OptionalInline:
          o << "  if (" << val << ") w.Inline(Codec<v1beta1::" << Resolve(m, f.type) << ">::Encode(*" << val
            << "));\n";
          break;
        case Presence::Optional:
          if (t == "quantity")
            o << "  if (" << val << ") w.Always(\"" << f.key << "\", Quantity(*" << val << "));\n";
          else
            o << "  w.Optional(\"" << f.key << "\", " << val << ");\n";
          break;
        case Presence::OptionalAlways:
          if (t == "quantity")
            o << "  w.Always(\"" << f.key << "\", " << val << " ? Quantity(*" << val << ") : Value(nullptr));\n";
          else
            o << "  w.Always(\"" << f.key << "\", " << val << ");\n";
          break;
        case Presence::OmitEmpty:
          if (t == "quantity")
            o << "  w.Always(\"" << f.key << "\", Quantity(" << val << "));\n";
          else if (scalarStruct)
            o << "  w.Always(\"" << f.key << "\", " << val << ");\n";
          else
            o << "  w.OmitEmpty(\"" << f.key << "\", " << val << ");\n";
          break;
        case Presence::Always:
        case Presence::Object:
          if (t == "quantity")
            o << "  w.Always(\"" << f.key << "\", Quantity(" << val << "));\n";
          else
            o << "  w.Always(\"" << f.key << "\", " << val << ");\n";
          break;
      }
    }
    o << "  return w.Take();\n}\n\n";
    o << "std::expected<void, std::string> Codec<v1beta1::" << r.name
      << ">::Decode(const Value& j, v1beta1::" << r.name << "& out) {\n  out = v1beta1::" << r.name
      << "{};\n  ObjectReader r(j);\n";
    for (const auto& f : r.fields) {
      if (f.presence == Presence::Inline) {
        o << "  r.Inline(static_cast<v1beta1::" << Resolve(m, f.type) << "&>(out));\n";
      } else if (f.presence == Presence::OptionalInline) {
        // An embedded reference is present after decoding; it has nothing else to tell.
        o << "  out." << f.name << ".emplace();\n  r.Inline(*out." << f.name << ");\n";
      } else {
        o << "  r.Field(\"" << f.key << "\", out." << f.name << ");\n";
      }
    }
    o << "  return r.Done();\n}\n\n";
  }
  // Kinds are encoded with the codecs of the file that defines their spec.
  for (const auto& k : m.kinds) {
    const Record* spec = m.FindRecord(k.spec);
    if (!spec || spec->file != file) continue;
    o << "Value Codec<v1beta1::" << k.name << ">::Encode(const v1beta1::" << k.name << "& v) {\n"
      << "  ObjectWriter w;\n  w.OmitEmpty(\"apiVersion\", v.apiVersion);\n  w.OmitEmpty(\"kind\", v.kind);\n"
      << "  w.Always(\"metadata\", v.metadata);\n  w.Always(\"spec\", v.spec);\n  w.Always(\"status\", v.status);\n"
      << "  return w.Take();\n}\n\n";
    o << "std::expected<void, std::string> Codec<v1beta1::" << k.name << ">::Decode(const Value& j, v1beta1::"
      << k.name << "& out) {\n  out = v1beta1::" << k.name << "{};\n  ObjectReader r(j);\n"
      << "  r.Field(\"apiVersion\", out.apiVersion).Field(\"kind\", out.kind).Field(\"metadata\", out.metadata);\n"
      << "  r.Field(\"spec\", out.spec).Field(\"status\", out.status);\n  return r.Done();\n}\n\n";
    o << "Value Codec<v1beta1::" << k.name << "List>::Encode(const v1beta1::" << k.name << "List& v) {\n"
      << "  ObjectWriter w;\n  w.OmitEmpty(\"apiVersion\", v.apiVersion);\n  w.OmitEmpty(\"kind\", v.kind);\n"
      << "  w.Always(\"metadata\", v.metadata);\n  w.Always(\"items\", v.items);\n  return w.Take();\n}\n\n";
    o << "std::expected<void, std::string> Codec<v1beta1::" << k.name
      << "List>::Decode(const Value& j, v1beta1::" << k.name << "List& out) {\n  out = v1beta1::" << k.name
      << "List{};\n  ObjectReader r(j);\n"
      << "  r.Field(\"apiVersion\", out.apiVersion).Field(\"kind\", out.kind).Field(\"metadata\", out.metadata);\n"
      << "  r.Field(\"items\", out.items);\n  return r.Done();\n}\n\n";
  }
  o << "}  // namespace ostrel::json\n";
  return o.str();
}

std::string CppString(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}

std::string GenSchemeTable(const Model& m) {
  std::ostringstream o;
  o << Header() << "\n#include \"api/v1beta1/codec.h\"\n#include \"api/v1beta1/scheme.h\"\n\n";
  o << "namespace ostrel::v1beta1 {\n\nnamespace {\n\n";
  o << "template <class T>\nstd::expected<json::Raw, std::string> RoundTrip(const json::Raw& in) {\n"
       "  T obj;\n  if (auto r = json::Codec<T>::Decode(in.Get(), obj); !r) return std::unexpected(r.error());\n"
       "  return json::Raw(json::Codec<T>::Encode(obj));\n}\n\n";
  for (const auto& k : m.kinds) {
    o << "constexpr std::string_view k" << k.name << "Short[] = {";
    for (size_t i = 0; i < k.shortNames.size(); ++i) o << (i ? ", " : "") << CppString(k.shortNames[i]);
    if (k.shortNames.empty()) o << "\"\"";
    o << "};\n";
  }
  o << "\nconst KindInfo kKinds[] = {\n";
  for (const auto& k : m.kinds) {
    o << "    {" << CppString(k.name) << ", " << CppString(k.name + "List") << ", " << CppString(k.plural)
      << ", " << CppString(k.singular) << ", std::span<const std::string_view>(k" << k.name << "Short, "
      << k.shortNames.size() << "), true, &RoundTrip<" << k.name << ">, &RoundTrip<" << k.name << "List>},\n";
  }
  o << "};\n\n}  // namespace\n\nstd::span<const KindInfo> Kinds() { return kKinds; }\n\n}  // namespace ostrel::v1beta1\n";
  return o.str();
}

// ---------------------------------------------------------------------------
// CRD output: a small ordered tree written as block YAML with every text
// double-quoted, so that no value changes type on the way ("3", "true").

struct YNode {
  using Map = std::vector<std::pair<std::string, YNode>>;
  using Seq = std::vector<YNode>;
  std::variant<std::string, bool, long long, Map, Seq> v;

  YNode() : v(Map{}) {}
  YNode(const char* s) : v(std::string(s)) {}
  YNode(std::string s) : v(std::move(s)) {}
  YNode(bool b) : v(b) {}
  YNode(int i) : v(static_cast<long long>(i)) {}
  static YNode MakeSeq() {
    YNode n;
    n.v = Seq{};
    return n;
  }
  YNode& operator[](const std::string& key) {
    auto& m = std::get<Map>(v);
    for (auto& [k, x] : m)
      if (k == key) return x;
    m.emplace_back(key, YNode());
    return m.back().second;
  }
  bool Has(const std::string& key) const {
    for (const auto& [k, x] : std::get<Map>(v))
      if (k == key) return true;
    return false;
  }
  void Push(YNode n) { std::get<Seq>(v).push_back(std::move(n)); }
};

std::string Quote(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          o += buf;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  return o + "\"";
}

std::string Key(const std::string& k) {
  static const std::set<std::string> reserved = {"y", "n", "yes", "no", "on", "off", "true", "false", "null", "~"};
  std::string lower;
  for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool plain = !k.empty() && std::isalpha(static_cast<unsigned char>(k[0])) && !reserved.count(lower);
  for (char c : k)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.' && c != '/') plain = false;
  return plain ? k : Quote(k);
}

bool IsEmptyCollection(const YNode& n) {
  if (auto m = std::get_if<YNode::Map>(&n.v)) return m->empty();
  if (auto s = std::get_if<YNode::Seq>(&n.v)) return s->empty();
  return false;
}

std::string Scalar(const YNode& n) {
  if (auto s = std::get_if<std::string>(&n.v)) return Quote(*s);
  if (auto b = std::get_if<bool>(&n.v)) return *b ? "true" : "false";
  if (auto i = std::get_if<long long>(&n.v)) return std::to_string(*i);
  if (auto m = std::get_if<YNode::Map>(&n.v); m && m->empty()) return "{}";
  return "[]";
}

bool IsScalarLike(const YNode& n) {
  return !std::holds_alternative<YNode::Map>(n.v) && !std::holds_alternative<YNode::Seq>(n.v) ? true
                                                                                               : IsEmptyCollection(n);
}

void Emit(std::ostream& o, const YNode& n, int indent) {
  std::string pad(indent, ' ');
  if (auto m = std::get_if<YNode::Map>(&n.v)) {
    for (const auto& [k, x] : *m) {
      o << pad << Key(k) << ":";
      if (IsScalarLike(x)) {
        o << " " << Scalar(x) << "\n";
      } else if (std::holds_alternative<YNode::Seq>(x.v)) {
        o << "\n";
        Emit(o, x, indent);
      } else {
        o << "\n";
        Emit(o, x, indent + 2);
      }
    }
  } else if (auto s = std::get_if<YNode::Seq>(&n.v)) {
    for (const auto& x : *s) {
      if (IsScalarLike(x)) {
        o << pad << "- " << Scalar(x) << "\n";
      } else {
        std::ostringstream sub;
        Emit(sub, x, indent + 2);
        std::string text = sub.str();
        // The first line of the item sits after the dash.
        o << pad << "- " << text.substr(indent + 2);
      }
    }
  }
}

YNode SchemaOf(const Model& m, const std::string& type);

// Properties of a record, inline records merged.
void RecordProperties(const Model& m, const Record& r, YNode& props) {
  for (const auto& f : r.fields) {
    if (f.presence == Presence::Inline || f.presence == Presence::OptionalInline) {
      RecordProperties(m, *m.FindRecord(Resolve(m, f.type)), props);
      continue;
    }
    YNode s = SchemaOf(m, f.type);
    std::string t = Resolve(m, f.type);
    bool nullable = f.presence == Presence::OptionalAlways || t == "time" ||
                    (f.presence == Presence::Always && (IsList(t) || IsMap(t)));
    if (nullable && !s.Has("nullable")) s["nullable"] = true;
    props[f.key] = s;
  }
}

YNode SchemaOf(const Model& m, const std::string& type) {
  std::string t = Resolve(m, type);
  YNode s;
  if (IsOpt(t)) {
    s = SchemaOf(m, Elem(t));
    s["nullable"] = true;
    return s;
  }
  if (IsList(t)) {
    s["type"] = "array";
    s["items"] = SchemaOf(m, Elem(t));
    return s;
  }
  if (IsMap(t)) {
    s["type"] = "object";
    s["additionalProperties"] = SchemaOf(m, Elem(t));
    return s;
  }
  if (t == "string") {
    s["type"] = "string";
  } else if (t == "bool") {
    s["type"] = "boolean";
  } else if (t == "int32" || t == "int64") {
    s["type"] = "integer";
    s["format"] = t;
  } else if (t == "float64") {
    s["type"] = "number";
  } else if (t == "time") {
    s["type"] = "string";
    s["format"] = "date-time";
  } else if (t == "quantity") {
    s["anyOf"] = YNode::MakeSeq();
    YNode a, b;
    a["type"] = "integer";
    b["type"] = "string";
    s["anyOf"].Push(a);
    s["anyOf"].Push(b);
    s["pattern"] =
        "^(\\+|-)?(([0-9]+(\\.[0-9]*)?)|(\\.[0-9]+))(([KMGTPE]i)|[numkMGTPE]|([eE](\\+|-)?(([0-9]+(\\.[0-9]*)?)|"
        "(\\.[0-9]+))))?$";
    s["x-kubernetes-int-or-string"] = true;
  } else if (t == "json") {
    // Any value, null included: without nullable the server would drop nulls.
    s["nullable"] = true;
    s["x-kubernetes-preserve-unknown-fields"] = true;
  } else if (IsK8s(t)) {
    s["type"] = "object";
    s["x-kubernetes-preserve-unknown-fields"] = true;
  } else if (m.kindOf.count(t) && m.kindOf.at(t) == "text") {
    s["type"] = "string";
  } else if (const Record* r = m.FindRecord(t)) {
    s["type"] = "object";
    YNode props;
    RecordProperties(m, *r, props);
    if (IsEmptyCollection(props))
      s["x-kubernetes-preserve-unknown-fields"] = true;
    else
      s["properties"] = props;
  } else {
    Fail("no schema for type " + t);
  }
  return s;
}

std::map<std::string, std::string> GenCrds(const Model& m) {
  std::map<std::string, std::string> files;
  std::vector<std::string> names;
  for (const auto& k : m.kinds) {
    YNode crd;
    crd["apiVersion"] = "apiextensions.k8s.io/v1";
    crd["kind"] = "CustomResourceDefinition";
    crd["metadata"]["name"] = k.plural + "." + kGroup;
    crd["spec"]["group"] = kGroup;
    YNode& nm = crd["spec"]["names"];
    nm["kind"] = k.name;
    nm["listKind"] = k.name + "List";
    nm["plural"] = k.plural;
    nm["singular"] = k.singular;
    if (!k.shortNames.empty()) {
      nm["shortNames"] = YNode::MakeSeq();
      for (const auto& s : k.shortNames) nm["shortNames"].Push(s);
    }
    crd["spec"]["scope"] = "Namespaced";
    crd["spec"]["versions"] = YNode::MakeSeq();
    YNode ver;
    ver["name"] = kVersion;
    ver["served"] = true;
    ver["storage"] = true;
    ver["subresources"]["status"] = YNode();
    YNode cols = YNode::MakeSeq();
    for (const auto& c : k.columns) {
      YNode col;
      col["name"] = c.name;
      col["type"] = c.type;
      col["jsonPath"] = c.path;
      cols.Push(col);
    }
    YNode age;
    age["name"] = "Age";
    age["type"] = "date";
    age["jsonPath"] = ".metadata.creationTimestamp";
    cols.Push(age);
    ver["additionalPrinterColumns"] = cols;
    YNode& root = ver["schema"]["openAPIV3Schema"];
    root["type"] = "object";
    YNode& props = root["properties"];
    props["apiVersion"]["type"] = "string";
    props["kind"]["type"] = "string";
    props["metadata"]["type"] = "object";
    props["spec"] = SchemaOf(m, k.spec);
    props["status"] = SchemaOf(m, k.status);
    crd["spec"]["versions"].Push(ver);
    std::ostringstream o;
    o << "# Generated by tools/apigen from api/v1beta1/schema; do not edit.\n";
    o << "# Regenerate with: ninja -C build/asan crds (or tools/apigen/update-crds.sh)\n";
    o << "---\n";
    Emit(o, crd, 0);
    std::string name = std::string(kGroup) + "_" + k.plural + ".yaml";
    files[name] = o.str();
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::ostringstream o;
  o << "# Generated by tools/apigen from api/v1beta1/schema; do not edit.\n";
  o << "apiVersion: \"kustomize.config.k8s.io/v1beta1\"\nkind: \"Kustomization\"\nresources:\n";
  for (const auto& n : names) o << "- " << Quote(n) << "\n";
  files["kustomization.yaml"] = o.str();
  return files;
}

void Check(const Model& m) {
  for (const auto& r : m.records) {
    std::set<std::string> keys;
    for (const auto& f : r.fields) {
      CheckType(m, f.type, r.name + "." + f.key);
      bool inl = f.presence == Presence::Inline || f.presence == Presence::OptionalInline;
      if ((inl || f.presence == Presence::Object) && !IsRecord(m, f.type))
        Fail(r.name + "." + f.key + ": inline and object fields must be records");
      if (!inl && !keys.insert(f.key).second) Fail(r.name + ": key " + f.key + " twice");
    }
  }
  for (const auto& k : m.kinds) {
    if (!m.FindRecord(k.spec)) Fail("kind " + k.name + ": unknown spec record " + k.spec);
    if (!m.FindRecord(k.status)) Fail("kind " + k.name + ": unknown status record " + k.status);
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    fs::path out, crds;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--out" && i + 1 < argc) out = argv[++i];
      else if (a == "--crds" && i + 1 < argc) crds = argv[++i];
      else if (a.rfind("--", 0) == 0) Fail("unknown option " + a);
      else inputs.emplace_back(a);
    }
    if (inputs.empty()) Fail("usage: apigen --out <dir> [--crds <dir>] schema/*.yaml");
    std::sort(inputs.begin(), inputs.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    Model m;
    for (const auto& p : inputs) ReadFile(m, p);
    Check(m);
    if (!out.empty()) {
      WriteFile(out / "types.h", GenTypes(m));
      WriteFile(out / "codec.h", GenCodecHeader(m));
      for (const auto& f : m.files) WriteFile(out / ("codec_" + f + ".cc"), GenCodecs(m, f));
      WriteFile(out / "scheme_table.cc", GenSchemeTable(m));
    }
    if (!crds.empty()) {
      fs::create_directories(crds);
      for (const auto& [name, text] : GenCrds(m)) WriteFile(crds / name, text);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "apigen: " << e.what() << "\n";
    return 1;
  }
}
