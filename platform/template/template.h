#pragma once
// A text template engine with the semantics of Go's text/template, limited to
// the constructs the operator's templates use: actions with "{{-" / "-}}"
// trimming, comments, field chains, variables, string / number / bool
// constants, parentheses, pipelines, if / else / else if / end, range (with or
// without "$i, $e :=", with else), and the functions eq, gt, and, or, not.
//
// Parse once, execute many: a parsed Template is immutable and may be executed
// from any number of threads at once. Failure texts are Go's:
//   template: <name>:<line>: <message>                                (parse)
//   template: <name>:<line>:<col>: executing "<name>" at <<node>>: <message>  (execution)

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/template/value.h"

namespace ostrel::tmpl {

struct Error {
  std::string text;
};

namespace detail {
struct Tree;
}

class Template {
 public:
  // Parses text into a template called name; name appears in failure texts.
  static std::expected<Template, Error> Parse(std::string name, std::string_view text);

  // Executes against data, appending to out. On failure out keeps what was
  // produced before the failing action.
  std::expected<void, Error> Execute(const Value& data, std::string& out) const;

  const std::string& name() const;

 private:
  explicit Template(std::shared_ptr<const detail::Tree> tree) : tree_(std::move(tree)) {}
  std::shared_ptr<const detail::Tree> tree_;
};

}  // namespace ostrel::tmpl
