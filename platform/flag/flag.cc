#include "platform/flag/flag.h"

#include "platform/gotext/gotext.h"

namespace ostrel::flag {

bool ParseBool(const std::string& s, bool& out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Flag f{name, std::move(usage), def, false, std::make_unique<std::string>(def), nullptr};
  std::string* p = f.s.get();
  flags_[name] = std::move(f);
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag f{name, std::move(usage), def ? "true" : "false", true, nullptr, std::make_unique<bool>(def)};
  bool* p = f.b.get();
  flags_[name] = std::move(f);
  return p;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult r;
  std::size_t i = 0;
  auto fail = [&](std::string e) {
    r.outcome = Outcome::Error;
    r.error = std::move(e);
    return r;
  };
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        r.outcome = Outcome::Help;
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.isBool) {
      if (hasValue) {
        bool v;
        if (!ParseBool(value, v)) return fail("invalid boolean value " + gotext::Quote(value) + " for -" + name + ": parse error");
        *f.b = v;
      } else {
        *f.b = true;
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    *f.s = value;
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return r;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.isBool) out += " string";
    // One-letter boolean flags share the line, as Go prints them.
    out += (name.size() == 1 && f.isBool) ? "\t" : "\n    \t";
    out += f.usage;
    if (f.isBool ? f.defText != "false" : !f.defText.empty()) {
      out += " (default " + (f.isBool ? f.defText : gotext::Quote(f.defText)) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace ostrel::flag
