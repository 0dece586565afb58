#include "tools/apigen/rest.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <set>
#include <sstream>

namespace apigen {

namespace {

// "cluster_id" -> "ClusterId".
std::string UpperCamel(const std::string& key) {
  std::string s = LowerCamel(key);
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return MemberName(s);
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsText(const Model& m, const std::string& t) {
  auto it = m.kindOf.find(t);
  return it != m.kindOf.end() && it->second == "text";
}

// The placeholders of a path template, in order.
std::vector<std::string> Placeholders(const std::string& path) {
  std::vector<std::string> out;
  for (std::size_t p = path.find('{'); p != std::string::npos; p = path.find('{', p + 1)) {
    std::size_t e = path.find('}', p);
    if (e == std::string::npos) Fail("path " + path + ": unclosed placeholder");
    std::string name = path.substr(p + 1, e - p - 1);
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

void CheckRestType(const Model& m, const std::string& t, const std::string& where) {
  if (IsList(t) || IsMap(t) || IsOpt(t)) return CheckRestType(m, Elem(t), where);
  if (t == "time" || t == "quantity" || IsK8s(t))
    Fail(where + ": type " + t + " belongs to the resource model; REST models use timestamp and json");
}

// A body is a record, or a list or map of them (a map may hold texts).
void CheckBody(const Model& m, const std::string& t, const std::string& where) {
  CheckType(m, t, where);
  CheckRestType(m, t, where);
  std::string e = t;
  while (IsList(e) || IsMap(e)) e = Elem(e);
  if (!m.FindRecord(e) && !(IsMap(t) && e == "string")) Fail(where + ": the body must be a record, not " + t);
}

}  // namespace

void CheckRest(Model& m) {
  if (!m.kinds.empty()) Fail("kind " + m.kinds.front().name + ": REST schemas define no resource kinds");
  if (!m.client) Fail("no client section");
  const Client& client = *m.client;
  std::set<std::string> groups;
  for (const auto& g : client.groups)
    if (!groups.insert(g).second) Fail("client.groups: " + g + " twice");
  for (auto& r : m.records) {
    for (auto& f : r.fields) {
      std::string where = r.name + "." + f.key;
      if (f.presence == Presence::Inline || f.presence == Presence::OptionalInline)
        Fail(where + ": REST models have no inline fields");
      CheckRestType(m, f.type, where);
      if (!f.named) f.name = UpperCamel(f.key);
    }
  }
  std::set<std::string> withOps;
  std::set<std::pair<std::string, std::string>> names;
  for (auto& op : m.operations) {
    std::string where = op.file + ": " + op.group + "." + op.name;
    if (!groups.count(op.group)) Fail(where + ": group " + op.group + " is not in client.groups");
    withOps.insert(op.group);
    if (!names.insert({op.group, op.name}).second) Fail(where + ": defined twice");
    static const std::set<std::string> methods = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"};
    if (!methods.count(op.method)) Fail(where + ": unknown method " + op.method);
    std::vector<std::string> placeholders = Placeholders(op.path);
    std::vector<std::string> keys;
    for (const auto& p : op.params) keys.push_back(p.key);
    if (keys != placeholders) Fail(where + ": params must name the placeholders of the path in their order");
    auto checkParam = [&](const Param& p) {
      static const std::set<std::string> types = {"string", "int32", "int64", "bool"};
      if (!types.count(p.type) && !IsText(m, p.type)) Fail(where + "." + p.key + ": unknown parameter type " + p.type);
    };
    for (const auto& p : op.params) checkParam(p);
    for (const auto& p : op.query) checkParam(p);
    int bodies = op.body.empty() ? 0 : 1;
    if (!op.body.empty()) CheckBody(m, op.body, where + ".body");
    for (const auto& o : op.options) {
      if (o.body) {
        ++bodies;
        CheckBody(m, o.type, where + "." + o.field);
      } else if (!o.header) {
        static const std::set<std::string> types = {"string", "int32", "int64", "bool", "any"};
        if (!types.count(o.type)) Fail(where + "." + o.field + ": unknown option type " + o.type);
        if (o.format == "multi" && o.type != "any") Fail(where + "." + o.field + ": only \"any\" options are multi");
      }
    }
    if (bodies > 1) Fail(where + ": more than one body");
    if ((bodies == 1) != !op.contentTypes.empty())
      Fail(where + ": an operation with a body names its contentTypes, one without names none");
    if (!op.result.empty() && op.result != "text") {
      CheckType(m, op.result, where + ".result");
      CheckRestType(m, op.result, where + ".result");
    }
    if (!op.errorPattern.empty()) {
      auto it = m.errorPatterns.find(op.errorPattern);
      if (it == m.errorPatterns.end()) Fail(where + ": unknown error pattern " + op.errorPattern);
      op.errors = it->second;
    }
    for (const auto& e : op.errors)
      if (e.model != "text" && !m.FindRecord(e.model)) Fail(where + ": unknown error model " + e.model);
    if (!op.acceptsGiven) op.accepts = client.accepts;
  }
  for (const auto& g : client.groups)
    if (!withOps.count(g)) Fail("client.groups: " + g + " has no operations");
  // Slot order: by name within each group.
  std::stable_sort(m.operations.begin(), m.operations.end(),
                   [](const Operation& a, const Operation& b) { return a.name < b.name; });
}

namespace {

struct Gen {
  const Model& m;
  const RestOptions& o;
  std::string q;  // "::ns::" for qualified type names

  std::string Header() const { return "// Generated by tools/apigen from " + o.include + "/schema; do not edit.\n"; }

  std::string ParamType(const Param& p) const {
    if (p.type == "string") return "const std::string&";
    if (p.type == "int32") return "std::int32_t";
    if (p.type == "int64") return "std::int64_t";
    if (p.type == "bool") return "bool";
    return "const " + p.type + "&";
  }

  std::string ResultType(const Operation& op) const {
    if (op.result.empty()) return "core::Outcome<void>";
    if (op.result == "text") return "core::Outcome<std::string>";
    return "core::Outcome<" + CppType(op.result, q) + ">";
  }

  // The C++ type of a body: a list or map is optional, so that an absent
  // one is sent as null.
  std::string BodyType(const std::string& t) const {
    std::string cpp = CppType(t, q);
    return IsList(t) || IsMap(t) ? "std::optional<" + cpp + ">" : cpp;
  }

  bool HasOptions(const Operation& op) const { return !op.options.empty(); }

  std::string Signature(const Operation& op, const std::string& scope, bool defaults) const {
    std::string s = ResultType(op) + " " + scope + op.name + "(const http::RequestContext& ctx";
    for (const auto& p : op.params) s += ", " + ParamType(p) + " " + p.name;
    for (const auto& p : op.query) s += ", " + ParamType(p) + " " + p.name;
    if (!op.body.empty()) s += ", const " + BodyType(op.body) + "& body";
    if (HasOptions(op)) s += ", const " + op.name + "Opts* opts" + (defaults ? " = nullptr" : "");
    return s + ") const";
  }

  std::vector<const Operation*> OpsOf(const std::string& group) const {
    std::vector<const Operation*> out;
    for (const auto& op : m.operations)
      if (op.group == group) out.push_back(&op);
    return out;
  }

  std::string Models() const {
    std::ostringstream s;
    s << "#pragma once\n" << Header();
    s << "// The models of the client: plain values, so that a copy is a deep copy.\n\n";
    s << "#include <cstdint>\n#include <map>\n#include <optional>\n#include <string>\n#include <vector>\n\n";
    s << "#include \"pkg/restapi/core/codec.h\"\n#include \"platform/json/raw.h\"\n\n";
    s << "namespace " << o.ns << " {\n\n";
    if (!m.texts.empty()) s << "// Named texts: strings in JSON.\n";
    for (const auto& t : m.texts) EmitText(s, t);
    if (!m.texts.empty()) s << "\n";
    for (const auto& [k, v] : m.aliases) s << "using " << k << " = " << CppType(v, q) << ";\n";
    if (!m.aliases.empty()) s << "\n";
    for (const Record* r : Ordered(m)) {
      s << "struct " << r->name << " {\n";
      for (const auto& f : r->fields)
        s << "  " << MemberType(m, f, q) << " " << f.name << DefaultInit(m, f) << ";  // \"" << f.key << "\"\n";
      // Qualified: a member may take its record's name (Schema.Schema).
      s << "  friend bool operator==(const " << q << r->name << "&, const " << q << r->name << "&) = default;\n};\n\n";
    }
    s << "}  // namespace " << o.ns << "\n";
    return s.str();
  }

  std::string CodecHeader() const {
    std::ostringstream s;
    s << "#pragma once\n" << Header();
    s << "// The JSON codecs of the models (rules in pkg/restapi/core/codec.h). Their\n"
         "// definitions need pkg/restapi/core/json_reader.h.\n\n";
    s << "#include \"" << o.include << "/models.h\"\n#include \"pkg/restapi/core/codec.h\"\n\n";
    s << "namespace ostrel::restapi::core {\n\n";
    auto decl = [&](const std::string& n) {
      s << "template <>\nstruct Codec<" << q << n << "> {\n  static constexpr std::string_view kName = \"" << n
        << "\";\n  static nlohmann::ordered_json Encode(const " << q << n << "& v);\n  static void Decode(Reader& r, "
        << q << n << "& out);\n};\n";
    };
    for (const auto& t : m.texts) decl(t.name);
    for (const auto& r : m.records) decl(r.name);
    s << "\n}  // namespace ostrel::restapi::core\n";
    return s.str();
  }

  // Every record model in schema order, for code that visits them all (the
  // fuzz targets of the replies).
  std::string ModelList() const {
    std::ostringstream s;
    s << "#pragma once\n" << Header();
    s << "// Every record model of the client, in schema order: ForEachModel(f) calls\n"
         "// f.template operator()<M>() once for each.\n\n";
    s << "#include \"" << o.include << "/models.h\"\n\n";
    s << "namespace " << o.ns << " {\n\n";
    s << "inline constexpr int kModelCount = " << m.records.size() << ";\n\n";
    s << "template <class F>\nvoid ForEachModel(F&& f) {\n";
    for (const auto& r : m.records) s << "  f.template operator()<" << q << r.name << ">();\n";
    s << "}\n\n}  // namespace " << o.ns << "\n";
    return s.str();
  }

  // The test of an omitempty field's emptiness, or "" when it is never empty.
  std::string Empty(const Field& f, const std::string& val) const {
    std::string t = Resolve(m, f.type);
    if (IsRecord(m, f.type) || t == "timestamp") return "";
    if (t == "json") return val + ".IsNull()";
    if (t == "bool") return "!" + val;
    if (t == "int32" || t == "int64" || t == "float32" || t == "float64") return val + " == 0";
    return val + ".empty()";  // texts, lists, maps
  }

  std::string Codecs(const std::string& file) const {
    std::ostringstream s;
    s << Header() << "\n#include \"" << o.include << "/codec.h\"\n#include \"pkg/restapi/core/json_reader.h\"\n\n";
    s << "namespace ostrel::restapi::core {\n";
    for (const auto& t : m.texts) {
      // Named texts are defined with the first file: they have no file of their own.
      if (file != m.files.front()) break;
      s << "\nnlohmann::ordered_json Codec<" << q << t.name << ">::Encode(const " << q << t.name
        << "& v) {\n  return static_cast<const std::string&>(v);\n}\n";
      s << "void Codec<" << q << t.name << ">::Decode(Reader& r, " << q << t.name
        << "& out) { r.String(static_cast<std::string&>(out)); }\n";
    }
    for (const auto& r : m.records) {
      if (r.file != file) continue;
      std::string T = q + r.name;
      s << "\nnamespace {\nconstexpr std::string_view k" << r.name << "Keys[] = {";
      for (std::size_t i = 0; i < r.fields.size(); ++i) s << (i ? ", " : "") << CppString(r.fields[i].key);
      s << "};\n}  // namespace\n\n";
      s << "nlohmann::ordered_json Codec<" << T << ">::Encode([[maybe_unused]] const " << T << "& v) {\n";
      s << "  nlohmann::ordered_json o = nlohmann::ordered_json::object();\n";
      for (const auto& f : r.fields) {
        std::string mt = MemberType(m, f, q), val = "v." + f.name, key = CppString(f.key);
        switch (f.presence) {
          case Presence::Optional:
            s << "  if (" << val << ") o[" << key << "] = Codec<" << CppType(f.type, q) << ">::Encode(*" << val
              << ");\n";
            break;
          case Presence::OmitEmpty:
            if (std::string e = Empty(f, val); !e.empty()) {
              s << "  if (!(" << e << ")) o[" << key << "] = Codec<" << mt << ">::Encode(" << val << ");\n";
              break;
            }
            [[fallthrough]];
          default:
            s << "  o[" << key << "] = Codec<" << mt << ">::Encode(" << val << ");\n";
        }
      }
      s << "  return o;\n}\n\n";
      s << "void Codec<" << T << ">::Decode(Reader& r, " << T << "& out) {\n";
      if (r.fields.empty()) {
        s << "  r.Object(kName, [&](std::string_view) { r.Skip(); });\n}\n";
        continue;
      }
      s << "  r.Object(kName, [&](std::string_view key) {\n    int f = FieldIndex(key, k" << r.name
        << "Keys);\n    if (f < 0) return r.Skip();\n    r.Enter(k" << r.name << "Keys[f]);\n    switch (f) {\n";
      for (std::size_t i = 0; i < r.fields.size(); ++i)
        s << "      case " << i << ": Codec<" << MemberType(m, r.fields[i], q) << ">::Decode(r, out."
          << r.fields[i].name << "); break;\n";
      s << "    }\n    r.Leave();\n  });\n}\n";
    }
    s << "\n}  // namespace ostrel::restapi::core\n";
    return s.str();
  }

  std::string Api() const {
    const Client& c = *m.client;
    std::ostringstream s;
    s << "#pragma once\n" << Header();
    s << "// The API groups of the client: each an interface whose operations stand in\n"
         "// slot (name) order, implemented by its service over pkg/restapi/core, and\n"
         "// the client that holds one service per group. An operation takes the call\n"
         "// context, its path parameters in path order, its required query parameters\n"
         "// and its options record (absent: nothing set); it returns its result, the\n"
         "// HTTP response when one was received, and the error.\n\n";
    s << "#include <any>\n#include <cstdint>\n#include <memory>\n#include <optional>\n#include <string>\n\n";
    s << "#include \"" << o.include << "/models.h\"\n#include \"pkg/http/http.h\"\n#include \"pkg/restapi/core/core.h\"\n\n";
    s << "namespace " << o.ns << " {\n\nnamespace core = ::ostrel::restapi::core;\nnamespace http = ::ostrel::http;\n\n";
    s << "// Options records.\n";
    for (const auto& op : m.operations) {
      if (!HasOptions(op)) continue;
      s << "struct " << op.name << "Opts {\n";
      for (const auto& f : op.options) {
        if (f.body) {
          s << "  std::optional<std::any> " << f.field << ";  // the body: a " << f.type << " held by value\n";
        } else if (f.header) {
          s << "  std::optional<std::string> " << f.field << ";  // header \"" << f.key << "\", replacing the selected one\n";
        } else {
          std::string t = f.type == "string" ? "std::string"
                          : f.type == "int32" ? "std::int32_t"
                          : f.type == "int64" ? "std::int64_t"
                          : f.type == "bool"  ? "bool"
                                              : "core::Param";
          s << "  std::optional<" << t << "> " << f.field << ";  // query \"" << f.key << "\"\n";
        }
      }
      s << "};\n";
    }
    for (const auto& g : c.groups) {
      s << "\nclass " << g << " {\n public:\n  virtual ~" << g << "() = default;\n";
      for (const Operation* op : OpsOf(g)) s << "  virtual " << Signature(*op, "", true) << " = 0;\n";
      s << "};\n";
    }
    for (const auto& g : c.groups) {
      s << "\nclass " << g << "Service final : public " << g << " {\n public:\n  explicit " << g
        << "Service(const core::APIClient& client) : client_(client) {}\n";
      for (const Operation* op : OpsOf(g)) s << "  " << Signature(*op, "", true) << " override;\n";
      s << "\n private:\n  const core::APIClient& client_;\n};\n";
    }
    s << "\n// The client of one endpoint over a configuration that the caller owns.\nclass " << c.name
      << " final : public core::APIClient {\n private:\n";
    for (const auto& g : c.groups) s << "  " << g << "Service " << Lower(g) << "_;\n";
    s << "\n public:\n  explicit " << c.name << "(core::Configuration& cfg);\n\n";
    for (const auto& g : c.groups) s << "  " << q << g << "& " << g << ";\n";
    s << "};\n\n// Builds a client; stores a default HTTP client into cfg when it has none.\n";
    s << "std::unique_ptr<" << c.name << "> NewAPIClient(core::Configuration& cfg);\n\n}  // namespace " << o.ns
      << "\n";
    return s.str();
  }

  std::string List(const std::vector<std::string>& items) const {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + CppString(items[i]);
    return out;
  }

  std::string Services(const std::string& file) const {
    std::ostringstream s;
    s << Header() << "\n#include <climits>\n\n#include \"" << o.include << "/api.h\"\n#include \"" << o.include
      << "/codec.h\"\n#include \"pkg/restapi/core/json_reader.h\"\n\nnamespace " << o.ns << " {\n";
    for (const auto& op : m.operations) {
      if (op.file != file) continue;
      s << "\n" << Signature(op, op.group + "Service::", false) << " {\n";
      if (!op.contentTypes.empty())
        s << "  static constexpr std::string_view kContentTypes[] = {" << List(op.contentTypes) << "};\n";
      if (!op.accepts.empty())
        s << "  static constexpr std::string_view kAccepts[] = {" << List(op.accepts) << "};\n";
      if (!op.errors.empty()) {
        s << "  static constexpr core::StatusModel kErrors[] = {";
        for (std::size_t i = 0; i < op.errors.size(); ++i) {
          const auto& e = op.errors[i];
          s << (i ? ", " : "") << "{" << e.from << ", " << (e.to == INT_MAX ? "INT_MAX" : std::to_string(e.to))
            << ", " << (e.model == "text" ? "nullptr" : "&core::DecodeModelAny<" + e.model + ">") << "}";
        }
        s << "};\n";
      }
      s << "  static constexpr core::Operation kOp{" << CppString(op.name) << ", " << CppString(op.method) << ", "
        << CppString(op.path) << ", " << (op.contentTypes.empty() ? "{}" : "kContentTypes") << ", "
        << (op.accepts.empty() ? "{}" : "kAccepts") << ", " << (op.errors.empty() ? "{}" : "kErrors") << "};\n";
      s << "  " << ResultType(op) << " out;\n  core::Call call;\n";
      for (const auto& p : op.params)
        s << "  call.Path(" << CppString(p.key) << ", core::ParameterToString(" << p.name << ", "
          << CppString(p.format) << "));\n";
      for (const auto& p : op.query)
        s << "  call.AddQuery(" << CppString(p.key) << ", core::ParameterToString(" << p.name << ", "
          << CppString(p.format) << "));\n";
      if (HasOptions(op)) {
        s << "  if (opts != nullptr) {\n";
        for (const auto& f : op.options) {
          if (f.body || f.header) continue;
          if (f.format == "multi")
            s << "    if (opts->" << f.field << ") call.AddEach(" << CppString(f.key) << ", *opts->" << f.field << ");\n";
          else
            s << "    if (opts->" << f.field << ") call.AddQuery(" << CppString(f.key)
              << ", core::ParameterToString(*opts->" << f.field << ", " << CppString(f.format) << "));\n";
        }
        for (const auto& f : op.options) {
          if (!f.header) continue;
          s << "    if (opts->" << f.field << ") call.Headers[" << CppString(f.key) << "] = *opts->" << f.field << ";\n";
        }
        for (const auto& f : op.options) {
          if (!f.body) continue;
          s << "    if (opts->" << f.field << ".has_value()) {\n      const auto* body = std::any_cast<" << CppType(f.type, q)
            << ">(&*opts->" << f.field << ");\n      if (body == nullptr) {\n        out.Error = core::ReportError("
            << CppString(LowerFirst(f.field) + " should be " + f.type) << ");\n        return out;\n      }\n"
            << "      call.Body = core::Body::Model(*body);\n    }\n";
        }
        s << "  }\n";
      }
      if (!op.body.empty()) s << "  call.Body = core::Body::Model(body);\n";
      std::string target = op.result.empty() ? "core::Target{}"
                           : op.result == "text" ? "core::TextTarget(out.Value)"
                                                 : "core::ModelTarget(out.Value)";
      s << "  auto r = client_.Run(ctx, kOp, std::move(call), " << target << ");\n";
      s << "  out.Response = std::move(r.Response);\n  out.Error = std::move(r.Error);\n  return out;\n}\n";
    }
    s << "\n}  // namespace " << o.ns << "\n";
    return s.str();
  }

  std::string ClientSource() const {
    const Client& c = *m.client;
    std::ostringstream s;
    s << Header() << "\n#include \"" << o.include << "/api.h\"\n\nnamespace " << o.ns << " {\n\n";
    s << c.name << "::" << c.name << "(core::Configuration& cfg)\n    : core::APIClient(cfg, " << CppString(c.component)
      << ", core::ContentTypePatterns(" << CppString(c.jsonCheck) << ", " << CppString(c.xmlCheck) << ")"
      << (c.keepBody ? ", /*keepBody=*/true" : "") << "),\n";
    for (const auto& g : c.groups) s << "      " << Lower(g) << "_(*this),\n";
    for (std::size_t i = 0; i < c.groups.size(); ++i)
      s << "      " << c.groups[i] << "(" << Lower(c.groups[i]) << "_)" << (i + 1 < c.groups.size() ? ",\n" : " {}\n");
    s << "\nstd::unique_ptr<" << c.name << "> NewAPIClient(core::Configuration& cfg) {\n  return std::make_unique<"
      << c.name << ">(cfg);\n}\n\n}  // namespace " << o.ns << "\n";
    return s.str();
  }
};

}  // namespace

void GenerateRest(const Model& m, const RestOptions& o, const fs::path& out) {
  Gen g{m, o, "::" + o.ns + "::"};
  WriteFile(out / "models.h", g.Models());
  WriteFile(out / "codec.h", g.CodecHeader());
  WriteFile(out / "models_list.h", g.ModelList());
  WriteFile(out / "api.h", g.Api());
  WriteFile(out / "client.cc", g.ClientSource());
  for (const auto& f : m.files) {
    WriteFile(out / ("codec_" + f + ".cc"), g.Codecs(f));
    WriteFile(out / ("api_" + f + ".cc"), g.Services(f));
  }
}

}  // namespace apigen
