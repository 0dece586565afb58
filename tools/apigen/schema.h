#pragma once
// The schema model that tools/apigen reads (api/v1beta1/schema/README.md,
// pkg/restapi/core/README.md): named texts, aliases, records with their
// type and presence rules, resource kinds, and the operations of generated
// REST clients. The resource model (apigen.cc) and the REST clients
// (rest.cc) are written from the same model with the same rules.

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace apigen {

namespace fs = std::filesystem;

[[noreturn]] void Fail(const std::string& msg);

// ---------------------------------------------------------------------------
// The model read from the schema files.

enum class Presence { Always, OmitEmpty, Optional, OptionalAlways, Object, Inline, OptionalInline };

struct Field {
  std::string key;   // JSON key (for inline fields: only the member name)
  std::string name;  // C++ member
  std::string type;  // type expression
  Presence presence = Presence::Always;
  bool named = false;  // the member name was given ({name: ...})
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

// A parameter of a REST operation: a path placeholder or a required query
// key ("key" is its JSON name, "name" the C++ argument).
struct Param {
  std::string key, name, type, format;
};

// A field of an operation's options record: a query value, a header that
// replaces the one the operation selected, or the body.
struct Option {
  std::string field;  // C++ member
  bool body = false;
  bool header = false;
  std::string type;   // query: bool, string, int32, int64, any; header: string; body: the model (a type expression)
  std::string key;    // query key, or header name
  std::string format; // collection format of the query value ("multi": one entry per list item)
};

// The model decoded into the error of failure statuses [from, to].
struct StatusModel {
  int from = 0, to = 0;
  std::string model;  // a record, or "text"
};

struct Operation {
  // result: a type expression, "text" (the body unchanged) or "" (none)
  std::string group, name, method, path, result, file;
  std::string body;           // the type of a required body argument, or ""
  bool acceptsGiven = false;  // "accepts" was written (an empty list sends no Accept)
  std::vector<Param> params;  // path placeholders, in path order
  std::vector<Param> query;   // required query parameters
  std::vector<Option> options;
  std::vector<std::string> contentTypes, accepts;
  std::vector<StatusModel> errors;
  std::string errorPattern;  // a pattern of errorPatterns, resolved into errors by the REST check
};

struct Client {
  std::string name = "APIClient", component, jsonCheck, xmlCheck;
  bool keepBody = false;  // the response keeps a readable copy of the body
  std::vector<std::string> groups;  // the client's fields, in order
  std::vector<std::string> accepts; // the operations' accept list unless they name one
};

struct Model {
  std::vector<std::string> files;  // stems, in read order
  std::vector<Text> texts;
  std::vector<std::pair<std::string, std::string>> aliases;
  std::vector<Record> records;
  std::vector<Kind> kinds;
  std::map<std::string, std::string> kindOf;  // type name -> "text", "alias", "record"
  std::vector<Operation> operations;
  std::optional<Client> client;
  std::map<std::string, std::vector<StatusModel>> errorPatterns;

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

std::string MemberName(const std::string& key);
// "cluster_id" -> "clusterId".
std::string LowerCamel(const std::string& key);
void ReadFile(Model& m, const fs::path& path);

// Type expressions.
bool IsList(const std::string& t);
bool IsMap(const std::string& t);
bool IsOpt(const std::string& t);
std::string Elem(const std::string& t);
bool IsK8s(const std::string& t);
void CheckType(const Model& m, const std::string& t, const std::string& where);
// Named types are written with the prefix (a namespace) when one is given.
std::string CppType(const std::string& t, const std::string& named = "");
// The resolved type (aliases expanded at the top level only).
std::string Resolve(const Model& m, const std::string& t);
bool IsRecord(const Model& m, const std::string& t);
std::string MemberType(const Model& m, const Field& f, const std::string& named = "");
std::string DefaultInit(const Model& m, const Field& f);

// Output helpers.
void WriteFile(const fs::path& p, const std::string& content);
// Records ordered so that every record follows the records it holds.
std::vector<const Record*> Ordered(const Model& m);
std::string CppString(const std::string& s);
// A named text: a std::string with its accessor.
void EmitText(std::ostream& o, const Text& t);

}  // namespace apigen
