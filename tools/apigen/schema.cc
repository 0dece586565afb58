/*
 * Reads YAML schema files into a Model and supplies the helpers that turn its type expressions
 * into C++ text. Each ReadFile call adds one file to the same Model, claims its type names in
 * kindOf and passes the document on to ReadRestSections for the client, error patterns and
 * operations. Type names are not looked up while reading, so a type may be used before the file
 * defining it is read, and CheckType gives a sound answer only once all files are in. Type
 * expressions stay plain text, from which Elem peels one layer at a time. Input that breaks a rule
 * ends in Fail, which throws and leaves the Model partly filled.
 */
#include "tools/apigen/schema.h"

#include <cctype>
#include <climits>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

namespace apigen {

void ReadRestSections(Model& m, const YAML::Node& doc, const fs::path& path);

// Declared [[noreturn]] in schema.h, which is why ParsePresence can end in a call to it without a
// return value.
void Fail(const std::string& msg) { throw std::runtime_error(msg); }

namespace {
// Matched against the whole name with case, so "class" is changed but "Class" is not.
const std::set<std::string> kKeywords = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class",
    "const", "continue", "default", "delete", "do", "double", "else", "enum", "explicit", "export",
    "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
    "namespace", "new", "not", "operator", "or", "private", "protected", "public", "register",
    "return", "short", "signed", "sizeof", "static", "struct", "switch", "template", "this",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
    "virtual", "void", "volatile", "while", "xor", "int32_t", "int64_t"};
}  // namespace

// Works byte by byte: "content-type" becomes "content_type", "2fa" becomes "_2fa" and "default"
// becomes "default_". An empty key gives "_". The keyword test comes last because it must see the
// finished name.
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

// The test for a missing node must come first, since yaml-cpp throws its own exception when asked
// for the type of an invalid node, and the message with the location would be lost. Numbers pass
// as their text, and so does a quoted empty string; a null, list or map fails.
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
  // The given name is taken as it stands, without the changes MemberName makes. A fourth entry
  // without a name keeps the derived one and leaves named false.
  if (n.size() == 4 && n[3]["name"]) {
    f.name = Str(n[3]["name"], where + "." + f.key);
    f.named = true;
  }
  return f;
}

namespace {

std::vector<std::string> Strings(const YAML::Node& n, const std::string& where) {
  std::vector<std::string> out;
  // A missing list counts as empty; a caller that must tell the two apart has to test the node
  // itself, as acceptsGiven does.
  if (!n) return out;
  if (!n.IsSequence()) Fail(where + ": expected a list of texts");
  for (const auto& x : n) out.push_back(Str(x, where));
  return out;
}

// {400: Error, 5xx: Error, 429: text}: exact statuses first, then ranges,
// each in the order given.
std::vector<StatusModel> ParseErrors(const YAML::Node& n, const std::string& where) {
  if (!n.IsMap()) Fail(where + ": errors are a pattern name or a map of statuses to models");
  std::vector<StatusModel> exact, ranges;
  for (auto it = n.begin(); it != n.end(); ++it) {
    std::string k = it->first.as<std::string>();
    StatusModel s;
    s.model = Str(it->second, where + "." + k);
    // "4xx" becomes 400 to 499. Only the digits 3 to 5 are accepted, so "2xx" falls through to the
    // number parse below and fails there.
    if (k.size() == 3 && k.substr(1) == "xx" && k[0] >= '3' && k[0] <= '5') {
      s.from = (k[0] - '0') * 100;
      s.to = k[0] == '5' ? INT_MAX : s.from + 99;  // 5xx: every status of 500 or more
      ranges.push_back(s);
    } else if (k == "300+") {
      s.from = 300;
      s.to = INT_MAX;
      ranges.push_back(s);
    } else {
      try {
        // stoi stops at the first character it can't use: "404x" yields 404 with used at 3, and
        // the comparison with the key's length of 4 rejects it. Text without a number and numbers
        // too large for int arrive in the same catch by stoi's own exceptions.
        std::size_t used = 0;
        s.from = s.to = std::stoi(k, &used);
        if (used != k.size() || s.from < 300 || s.from > 999) throw std::invalid_argument(k);
      } catch (const std::exception&) {
        Fail(where + ": unknown status \"" + k + "\" (a status of 300 or more, 3xx, 4xx, 5xx or 300+)");
      }
      exact.push_back(s);
    }
  }
  // {5xx: A, 503: B} comes out as 503 with B, then 500 and up with A, so a search from the front
  // meets the narrower entry first. Ranges that overlap, such as 300+ and 4xx, keep their written
  // order.
  exact.insert(exact.end(), ranges.begin(), ranges.end());
  return exact;
}

// [key, type] or [key, type, {name: ..., format: ...}].
Param ParseParam(const YAML::Node& n, const std::string& where) {
  if (!n.IsSequence() || n.size() < 2 || n.size() > 3) Fail(where + ": a parameter is [key, type]");
  Param p;
  p.key = Str(n[0], where);
  p.type = Str(n[1], where + "." + p.key);
  // Only a default: a given name replaces it unchanged.
  p.name = LowerCamel(p.key);
  if (n.size() == 3) {
    if (n[2]["name"]) p.name = Str(n[2]["name"], where);
    if (n[2]["format"]) p.format = Str(n[2]["format"], where);
  }
  return p;
}

// [Field, type, query-key] or [Field, body] / [Field, body, Model], with an
// optional {format: csv} last.
Option ParseOption(const YAML::Node& n, const std::string& where) {
  if (!n.IsSequence() || n.size() < 2 || n.size() > 4) Fail(where + ": an option is [Field, type, key]");
  Option o;
  o.field = Str(n[0], where);
  std::string t = Str(n[1], where + "." + o.field);
  // Index of the first entry not yet read; field and type are already taken. Each branch moves it
  // past the model or key it consumes, so that the check after the branches knows where the format
  // map would be.
  std::size_t used = 2;
  if (t == "body") {
    o.body = true;
    o.type = o.field;
    // A map in third place is the format entry, not a model: [Pet, body, {format: csv}] keeps the
    // type Pet from the field name and leaves used at 2.
    if (n.size() > 2 && n[2].IsScalar()) o.type = Str(n[used++], where);
  } else if (t == "header") {
    o.header = true;
    o.type = "string";
    if (n.size() < 3) Fail(where + "." + o.field + ": a header option names its header");
    o.key = Str(n[used++], where);
  } else {
    o.type = t;
    if (n.size() < 3) Fail(where + "." + o.field + ": a query option names its key");
    o.key = Str(n[used++], where);
  }
  if (n.size() > used) {
    if (!n[used].IsMap()) Fail(where + "." + o.field + ": extra entries");
    if (n[used]["format"]) o.format = Str(n[used]["format"], where);
  }
  return o;
}

}  // namespace

// Separators are dropped and raise the next character, so "a__b" gives "aB" and "_id" gives "Id".
// Other characters keep their case, and there is no keyword or leading digit handling as in
// MemberName.
std::string LowerCamel(const std::string& key) {
  std::string out;
  bool upper = false;
  for (char c : key) {
    if (c == '_' || c == '-') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

void ReadRestSections(Model& m, const YAML::Node& doc, const fs::path& path) {
  std::string file = path.filename().string();
  if (auto c = doc["client"]) {
    // m.client outlives the single file, so this allows one client section across all files read
    // into the Model.
    if (m.client) Fail(file + ": a second client section");
    Client cl;
    if (c["name"]) cl.name = Str(c["name"], file + ": client.name");
    cl.component = Str(c["component"], file + ": client.component");
    cl.jsonCheck = Str(c["jsonCheck"], file + ": client.jsonCheck");
    cl.xmlCheck = Str(c["xmlCheck"], file + ": client.xmlCheck");
    cl.groups = Strings(c["groups"], file + ": client.groups");
    cl.accepts = Strings(c["accepts"], file + ": client.accepts");
    if (c["keepBody"]) cl.keepBody = c["keepBody"].as<bool>();
    m.client = std::move(cl);
  }
  if (auto ps = doc["errorPatterns"]) {
    for (auto it = ps.begin(); it != ps.end(); ++it) {
      std::string name = it->first.as<std::string>();
      // Pattern names are shared by all files of the Model.
      if (m.errorPatterns.count(name)) Fail(file + ": error pattern " + name + " defined twice");
      m.errorPatterns[name] = ParseErrors(it->second, file + ": errorPatterns." + name);
    }
  }
  if (auto gs = doc["operations"]) {
    if (!gs.IsMap()) Fail(file + ": operations are a map of API groups to their operations");
    for (auto git = gs.begin(); git != gs.end(); ++git) {
      std::string group = git->first.as<std::string>();
      const YAML::Node list = git->second;  // bound once: the iterator's value is a temporary
      if (!list.IsSequence()) Fail(file + ": " + group + ": a list of operations");
      for (const auto& n : list) {
        Operation op;
        op.group = group;
        op.file = path.stem().string();
        // Read before the rest because the location in all later messages is built from it.
        op.name = Str(n["name"], file + ": " + group + ": an operation's name");
        std::string where = file + ": " + group + "." + op.name;
        op.method = Str(n["method"], where + ".method");
        op.path = Str(n["path"], where + ".path");
        if (auto ps = n["params"])
          for (const auto& p : ps) op.params.push_back(ParseParam(p, where + ".params"));
        if (auto qs = n["query"])
          for (const auto& q : qs) op.query.push_back(ParseParam(q, where + ".query"));
        if (auto os = n["options"])
          for (const auto& o : os) op.options.push_back(ParseOption(o, where + ".options"));
        op.contentTypes = Strings(n["contentTypes"], where + ".contentTypes");
        op.accepts = Strings(n["accepts"], where + ".accepts");
        // Keeps "accepts: []" apart from a missing key: both leave the list empty, but only the
        // first sets the flag.
        op.acceptsGiven = static_cast<bool>(n["accepts"]);
        if (n["result"]) op.result = Str(n["result"], where + ".result");
        if (n["body"]) op.body = Str(n["body"], where + ".body");
        if (!n["errors"]) Fail(where + ": errors missing");
        // A scalar is the name of an error pattern. It is stored without a lookup, so the pattern
        // may be defined in a file read later.
        if (n["errors"].IsScalar())
          op.errorPattern = n["errors"].as<std::string>();
        else
          op.errors = ParseErrors(n["errors"], where + ".errors");
        // Optional keys are simply skipped when absent, so without this check a misspelt one such
        // as "querry" would be lost without a message. A new operation key has to be added to this
        // set as well as read above.
        for (auto it = n.begin(); it != n.end(); ++it) {
          static const std::set<std::string> known = {"name",         "method",  "path",   "params", "query", "options",
                                                      "contentTypes", "accepts", "result", "body",   "errors"};
          if (!known.count(it->first.as<std::string>()))
            Fail(where + ": unknown key " + it->first.as<std::string>());
        }
        m.operations.push_back(std::move(op));
      }
    }
  }
}

void ReadFile(Model& m, const fs::path& path) {
  std::string stem = path.stem().string();
  m.files.push_back(stem);
  YAML::Node doc = YAML::LoadFile(path.string());
  // Texts, aliases, records and kinds share one set of names across all files: a record and an
  // alias called Id clash even when they come from different files.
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
      // A record is written either as a bare list of fields or as a map with "fields" and
      // "accessors"; only the map form can carry accessors.
      if (it->second.IsMap()) {
        if (auto acc = it->second["accessors"])
          for (const auto& a : acc)
            r.accessors.push_back({Str(a["name"], where), Str(a["field"], where),
                                   a["default"] ? a["default"].as<std::string>() : ""});
      }
      // Missing or null fields are allowed and give a record without members.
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
      // A missing or empty singular falls back to the lower-case name: KafkaTopic gives
      // "kafkatopic".
      if (k.singular.empty())
        for (char c : k.name) k.singular += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Stored as text without going through ParsePresence; when absent, the "always" set in Kind
      // stays.
      if (n["specPresence"]) k.specPresence = n["specPresence"].as<std::string>();
      if (auto s = n["shortNames"])
        for (const auto& x : s) k.shortNames.push_back(x.as<std::string>());
      if (auto c = n["columns"])
        for (const auto& x : c) {
          if (!x.IsSequence() || x.size() != 3) Fail(where + ": a column is [name, type, jsonPath]");
          k.columns.push_back({x[0].as<std::string>(), x[1].as<std::string>(), x[2].as<std::string>()});
        }
      define(k.name, "kind");
      // The list name is claimed too, so with a kind Topic no other type can be called TopicList.
      define(k.name + "List", "kind");
      m.kinds.push_back(std::move(k));
    }
  }
  ReadRestSections(m, doc, path);
}

// ---------------------------------------------------------------------------
// Type expressions.

bool IsList(const std::string& t) { return t.rfind("[]", 0) == 0; }
// The brackets hold the value type, not the key type; keys are strings, as CppType writes them.
// back() is reached only after the prefix matched, so the text is not empty there.
bool IsMap(const std::string& t) { return t.rfind("map[", 0) == 0 && t.back() == ']'; }
bool IsOpt(const std::string& t) { return !t.empty() && t[0] == '?'; }
// Removes just the outermost layer: "map[[]Pet]" has 10 characters, so substr(4, 5) gives "[]Pet",
// and a second call gives "Pet". A type without a layer comes back unchanged, so loops over Elem
// need the IsList, IsMap and IsOpt tests to stop.
std::string Elem(const std::string& t) {
  if (IsList(t)) return t.substr(2);
  if (IsMap(t)) return t.substr(4, t.size() - 5);
  if (IsOpt(t)) return t.substr(1);
  return t;
}
bool IsK8s(const std::string& t) { return t.rfind("k8s:", 0) == 0; }

// Peels the layers and judges the innermost name, so a bare "[]" fails as the unknown type "".
// Kinds are in kindOf but are refused as the type of a value.
void CheckType(const Model& m, const std::string& t, const std::string& where) {
  if (IsList(t) || IsMap(t) || IsOpt(t)) return CheckType(m, Elem(t), where);
  static const std::set<std::string> prim = {"string",   "bool", "int32", "int64",     "float32", "float64",
                                             "time",     "quantity", "json",  "timestamp"};
  if (prim.count(t) || IsK8s(t)) return;
  auto it = m.kindOf.find(t);
  if (it == m.kindOf.end() || it->second == "kind") Fail(where + ": unknown type \"" + t + "\"");
}

// The prefix travels down to the innermost name: "map[[]Pet]" with "api::" becomes
// std::map<std::string, std::vector<api::Pet>>. Built-in types never get it. Nothing is looked up,
// so an unknown name is written out as it stands; CheckType is what refuses it.
std::string CppType(const std::string& t, const std::string& named) {
  if (IsList(t)) return "std::vector<" + CppType(Elem(t), named) + ">";
  if (IsMap(t)) return "std::map<std::string, " + CppType(Elem(t), named) + ">";
  if (IsOpt(t)) return "std::optional<" + CppType(Elem(t), named) + ">";
  if (t == "string") return "std::string";
  if (t == "bool") return "bool";
  if (t == "int32") return "std::int32_t";
  if (t == "int64") return "std::int64_t";
  if (t == "float64") return "double";
  if (t == "float32") return "float";
  if (t == "time") return "kube::Time";
  if (t == "timestamp") return "::ostrel::restapi::core::Time";
  if (t == "quantity" || t == "json" || IsK8s(t)) return "::ostrel::json::Raw";
  return named + t;
}

// The resolved type (aliases expanded at the top level only).
std::string Resolve(const Model& m, const std::string& t) {
  // Follows a chain of aliases until a name is not an alias, so the chain must have an end. With
  // Ids for "[]Id" and Id for "string", "Ids" resolves to "[]Id" and stops, because the lookup
  // takes the whole expression.
  std::string a = m.Alias(t);
  return a.empty() ? t : Resolve(m, a);
}

bool IsRecord(const Model& m, const std::string& t) { return m.FindRecord(Resolve(m, t)) != nullptr; }

// The written type comes from f.type, so an alias keeps its name in the output; the resolved type
// only decides whether the member is a list or map.
std::string MemberType(const Model& m, const Field& f, const std::string& named) {
  std::string base = CppType(f.type, named);
  std::string r = Resolve(m, f.type);
  switch (f.presence) {
    case Presence::Optional:
    case Presence::OptionalAlways:
    case Presence::OptionalInline:
      return "std::optional<" + base + ">";
    case Presence::Always:
      // The optional lets a member that is always present tell an unset list or map from an empty
      // one. An alias Ids for "[]string" therefore becomes std::optional<Ids>.
      if (IsList(r) || IsMap(r)) return "std::optional<" + base + ">";
      return base;
    default:
      return base;
  }
}

// Numbers and bools would otherwise start with indeterminate values in the generated struct;
// optionals and class types initialise themselves. Aliases are resolved first, so an alias of
// int64 gets " = 0" too. The text starts with a space, ready to follow the member name.
std::string DefaultInit(const Model& m, const Field& f) {
  if (f.presence == Presence::Optional || f.presence == Presence::OptionalAlways ||
      f.presence == Presence::OptionalInline)
    return "";
  std::string r = Resolve(m, f.type);
  if (r == "bool") return " = false";
  if (r == "int32" || r == "int64") return " = 0";
  if (r == "float64" || r == "float32") return " = 0";
  return "";
}


void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // Binary mode keeps line ends as "\n" on every platform. Existing content is replaced.
  std::ofstream out(p, std::ios::binary);
  out << content;
  // Also catches a failed open, which leaves the stream in a failed state.
  if (!out) Fail("cannot write " + p.string());
}

// Records ordered so that every record follows the records it holds.
std::vector<const Record*> Ordered(const Model& m) {
  // Depth-first walk: a record is appended only after the records its fields lead to. If A holds
  // B, the result is B, A even when A was read first. The pointers refer into m.records, so they
  // hold only while m lives and its records are not added to or moved.
  std::vector<const Record*> out;
  std::map<std::string, int> state;  // 1 visiting, 2 done
  // visit and deps call each other, so deps is declared first and must be assigned before the loop
  // at the end starts the walk.
  std::function<void(const std::string&)> deps;
  std::function<void(const Record&)> visit = [&](const Record& r) {
    if (state[r.name] == 2) return;
    // Meeting a record still being visited means a cycle. Lists, maps and optionals count as
    // holding too, so a record Node with a "[]Node" field fails here.
    if (state[r.name] == 1) Fail("record " + r.name + " holds itself");
    state[r.name] = 1;
    for (const auto& f : r.fields) deps(f.type);
    state[r.name] = 2;
    out.push_back(&r);
  };
  deps = [&](const std::string& t) {
    // Peels layers and expands aliases by turns, so records are found at any depth, which Resolve
    // alone would not do. Texts, built-in types and k8s types end the walk without a record.
    if (IsList(t) || IsMap(t) || IsOpt(t)) return deps(Elem(t));
    std::string a = m.Alias(t);
    if (!a.empty()) return deps(a);
    if (const Record* r = m.FindRecord(t)) visit(*r);
  };
  for (const auto& r : m.records) visit(r);
  return out;
}


// Escapes only quotes and backslashes: a"b becomes "a\"b". Other characters are copied as they
// are, so the text must not contain line breaks.
std::string CppString(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}

void EmitText(std::ostream& o, const Text& t) {
  // Declaring the std::string constructor suppresses the implicit default one, and inheriting
  // constructors does not bring it back, hence the explicit "= default". The constructor is not
  // explicit, so a plain std::string converts to the named text.
  o << "struct " << t.name << " : std::string {\n  using std::string::string;\n  " << t.name
    << "() = default;\n  " << t.name << "(std::string s) : std::string(std::move(s)) {}\n";
  if (!t.accessor.empty()) {
    // A member cannot take its class's name; such an accessor is GetName.
    std::string acc = t.accessor == t.name ? "GetName" : t.accessor;
    // The default applies only when the accessor is called: with the default "Pending", an empty
    // value reads as "Pending" there, while the string itself stays empty.
    if (t.def.empty())
      o << "  std::string " << acc << "() const { return *this; }\n";
    else
      o << "  std::string " << acc << "() const { return empty() ? std::string(\"" << t.def
        << "\") : std::string(*this); }\n";
  }
  o << "};\n";
}

}  // namespace apigen
