#pragma once
// A command-line flag set with Go's flag package rules: "-name" or "--name";
// a value after "=" or as the next argument, except for booleans, which take a
// value only joined ("-debug=false"); parsing stops at the first non-flag
// argument or after "--". "-h" and "-help", when not defined, ask for help.

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace ostrel::flag {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The returned pointers stay valid for the flag set's life.
  std::string* String(const std::string& name, std::string def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string error;               // for Error, e.g. "flag provided but not defined: -x"
    std::vector<std::string> rest;   // arguments after the flags
  };
  ParseResult Parse(const std::vector<std::string>& args);
  // "Usage of <program>:" and every flag, sorted by name, with its help text
  // and its default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defText;
    bool isBool = false;
    std::unique_ptr<std::string> s;
    std::unique_ptr<bool> b;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
};

// strconv.ParseBool.
bool ParseBool(const std::string& s, bool& out);

}  // namespace ostrel::flag
