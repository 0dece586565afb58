/*
 * Compiles template text into a node tree and runs that tree against a Value, appending the result
 * to a caller's string. Template::Parse stores the text in a Tree, Lexer cuts it into Items, and
 * Parser builds Nodes from those; Template::Execute walks the nodes with a State. Positions stay
 * byte offsets into the Tree's text, which is how execution errors find their line and column.
 * Parser and State each keep a variable stack that is cut back when an if or range ends. Both fail
 * by throwing a private struct that the Template methods catch and turn into an Error.
 */
#include "platform/template/template.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/gotext/gotext.h"

namespace ostrel::tmpl {
namespace detail {
namespace {

// ---------------------------------------------------------------- lexer

enum class Tok {
  // EOF_ has its underscore because <cstdio> defines EOF as a macro.
  Error, Text, LeftDelim, RightDelim, Space, Identifier, Char, CharConstant, Number, String,
  RawString, Field, Variable, Declare, Assign, Pipe, LeftParen, RightParen, Bool, EOF_,
  // keywords
  Dot, Else, End, If, Nil, Range,
};

// pos is a byte offset into the source and line counts from 1. In an Error item val holds the
// message instead of source text.
struct Item {
  Tok typ;
  size_t pos;
  std::string val;
  int line;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as letters, so UTF-8 names pass through byte by byte without being
// decoded.
bool IsAlnum(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }


// Formats one byte for an error message: an exclamation mark gives U+0021 '!', while a tab, not
// being printable, gives just U+0009.
std::string CharU(char c) {
  char b[32];
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) {
    std::snprintf(b, sizeof b, "U+%04X '%c'", u, c);
  } else {
    std::snprintf(b, sizeof b, "U+%04X", u);
  }
  return b;
}

// Keeps a view of the source, so the text must outlive the Lexer. Run moves the items out, so one
// Lexer serves one run.
class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {
    for (size_t i = 0; i < in_.size(); ++i)
      if (in_[i] == '\n') newlines_.push_back(i);
  }

  int LineOf(size_t pos) const {
    return 1 + static_cast<int>(std::lower_bound(newlines_.begin(), newlines_.end(), pos) - newlines_.begin());
  }

  // The list ends with an Error or EOF_ item, because LexText returns false just after one was
  // pushed. Parser::Next relies on the list not being empty.
  std::vector<Item> Run() {
    while (LexText()) {
    }
    return std::move(items_);
  }

 private:
  void Emit(Tok t, size_t start, size_t end) {
    items_.push_back(Item{t, start, std::string(in_.substr(start, end - start)), LineOf(start)});
  }
  bool Errorf(std::string msg) {
    items_.push_back(Item{Tok::Error, pos_, std::move(msg), LineOf(pos_)});
    return false;
  }
  // The bounds test must come first: substr throws for an offset past the end, and callers pass
  // offsets such as pos_ + 2 near the end of the input.
  bool StartsWith(size_t at, std::string_view s) const { return at <= in_.size() && in_.substr(at).starts_with(s); }
  // The dash counts as a trim marker when white space follows it. That keeps {{-3}} a negative
  // number, while {{- 3}} trims the text before it and yields 3.
  bool HasLeftTrim(size_t at) const { return at + 1 < in_.size() && in_[at] == '-' && IsSpace(in_[at + 1]); }
  bool HasRightTrim(size_t at) const { return at + 1 < in_.size() && IsSpace(in_[at]) && in_[at + 1] == '-'; }
  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }

  // Returns false at the end of input or after an error.
  bool LexText() {
    size_t idx = in_.find("{{", pos_);
    if (idx == std::string_view::npos) {
      if (pos_ < in_.size()) Emit(Tok::Text, pos_, in_.size());
      items_.push_back(Item{Tok::EOF_, in_.size(), "", LineOf(in_.size())});
      return false;
    }
    bool trim = HasLeftTrim(idx + 2);
    size_t end = idx;
    // Trimming stops at pos_, so it cannot reach back into input that was already consumed. Text
    // that is white space throughout shrinks to nothing and produces no item.
    if (trim)
      while (end > pos_ && IsSpace(in_[end - 1])) --end;
    if (end > pos_) Emit(Tok::Text, pos_, end);
    // The marker takes two bytes, the dash and one white space character. Further white space is
    // left for LexInsideAction.
    size_t after = idx + 2 + (trim ? 2 : 0);
    if (StartsWith(after, "/*")) {
      pos_ = after;
      return LexComment();
    }
    Emit(Tok::LeftDelim, idx, idx + 2);
    pos_ = after;
    // Depth is counted per action, since parentheses cannot stay open across a closing delimiter.
    paren_ = 0;
    return LexInsideAction();
  }

  bool LexComment() {
    size_t i = in_.find("*/", pos_ + 2);
    if (i == std::string_view::npos) return Errorf("unclosed comment");
    pos_ = i + 2;
    if (HasRightTrim(pos_) && StartsWith(pos_ + 2, "}}")) {
      // Four bytes: the space, the dash and the two closing braces.
      pos_ += 4;
      SkipSpace();
    } else if (StartsWith(pos_, "}}")) {
      pos_ += 2;
    } else {
      return Errorf("comment ends before closing delimiter");
    }
    return true;
  }

  // Tells whether a name may end at pos_. The end of input counts as an end, which keeps the
  // in_[pos_] in the callers' "bad character" messages within range; the unclosed action is then
  // reported on the next turn of the loop.
  bool AtTerminator() const {
    if (pos_ >= in_.size()) return true;
    char c = in_[pos_];
    if (IsSpace(c)) return true;
    switch (c) {
      case '.': case ',': case '|': case ':': case ')': case '(':
        return true;
      default:
        break;
    }
    return StartsWith(pos_, "}}");
  }

  // Lexes up to and including the closing delimiter, one item per turn. The delimiter is tested
  // first on each turn, because its trimming form starts with white space and would otherwise be
  // taken for a separator.
  bool LexInsideAction() {
    for (;;) {
      bool trim = HasRightTrim(pos_) && StartsWith(pos_ + 2, "}}");
      if (trim || StartsWith(pos_, "}}")) {
        if (paren_ > 0) return Errorf("unclosed left paren");
        if (trim) pos_ += 2;
        Emit(Tok::RightDelim, pos_, pos_ + 2);
        pos_ += 2;
        // Dropping the white space here means the next text item starts after it, which is what
        // the right trim marker asks for.
        if (trim) SkipSpace();
        return true;
      }
      if (pos_ >= in_.size()) return Errorf("unclosed action");
      char c = in_[pos_];
      size_t start = pos_;
      if (IsSpace(c)) {
        while (pos_ < in_.size() && IsSpace(in_[pos_])) {
          // The last space before a trimming delimiter belongs to the delimiter. With two spaces
          // before -}} the first becomes a Space item and the second is left for the test at the
          // top of the loop.
          if (HasRightTrim(pos_) && StartsWith(pos_ + 2, "}}")) break;
          ++pos_;
        }
        if (pos_ > start) Emit(Tok::Space, start, pos_);
        continue;
      }
      switch (c) {
        case '=':
          ++pos_;
          Emit(Tok::Assign, start, pos_);
          continue;
        case ':':
          if (!StartsWith(pos_ + 1, "=")) {
            ++pos_;
            return Errorf("expected :=");
          }
          pos_ += 2;
          Emit(Tok::Declare, start, pos_);
          continue;
        case '|':
          ++pos_;
          Emit(Tok::Pipe, start, pos_);
          continue;
        case '"':
          // LexQuote leaves pos_ after the closing quote, so the item keeps both quotes. Unquote
          // needs them to know which kind of literal it has.
          if (!LexQuote('"', "unterminated quoted string")) return false;
          Emit(Tok::String, start, pos_);
          continue;
        case '\'':
          if (!LexQuote('\'', "unterminated character constant")) return false;
          Emit(Tok::CharConstant, start, pos_);
          continue;
        case '`': {
          // A raw string may span lines and has no escapes, so the next backquote ends it.
          size_t e = in_.find('`', pos_ + 1);
          if (e == std::string_view::npos) {
            pos_ = in_.size();
            return Errorf("unterminated raw quoted string");
          }
          pos_ = e + 1;
          Emit(Tok::RawString, start, pos_);
          continue;
        }
        case '$':
          ++pos_;
          while (pos_ < in_.size() && IsAlnum(in_[pos_])) ++pos_;
          if (!AtTerminator()) return Errorf("bad character " + CharU(in_[pos_]));
          Emit(Tok::Variable, start, pos_);
          continue;
        case '(':
          ++pos_;
          ++paren_;
          Emit(Tok::LeftParen, start, pos_);
          continue;
        case ')':
          ++pos_;
          if (--paren_ < 0) return Errorf("unexpected right paren");
          Emit(Tok::RightParen, start, pos_);
          continue;
        default:
          break;
      }
      // A dot has three readings: before a digit it starts a number (.5), before a terminator it
      // is the current value, and otherwise it starts a field. As a dot is itself a terminator,
      // .A.B becomes two Field items, which Parser::Operand joins again.
      if (c == '.' && !(pos_ + 1 < in_.size() && IsDigit(in_[pos_ + 1]))) {
        ++pos_;
        if (AtTerminator()) {
          Emit(Tok::Dot, start, pos_);
          continue;
        }
        while (pos_ < in_.size() && IsAlnum(in_[pos_])) ++pos_;
        if (!AtTerminator()) return Errorf("bad character " + CharU(in_[pos_]));
        Emit(Tok::Field, start, pos_);
        continue;
      }
      if (c == '.' || c == '+' || c == '-' || IsDigit(c)) {
        if (!LexNumber()) return false;
        continue;
      }
      if (IsAlnum(c)) {
        while (pos_ < in_.size() && IsAlnum(in_[pos_])) ++pos_;
        if (!AtTerminator()) return Errorf("bad character " + CharU(in_[pos_]));
        // The whole word is compared, so a name that merely starts with a keyword stays an
        // Identifier.
        std::string_view w = in_.substr(start, pos_ - start);
        Tok t = Tok::Identifier;
        if (w == "if") t = Tok::If;
        else if (w == "else") t = Tok::Else;
        else if (w == "end") t = Tok::End;
        else if (w == "range") t = Tok::Range;
        else if (w == "nil") t = Tok::Nil;
        else if (w == "true" || w == "false") t = Tok::Bool;
        Emit(t, start, pos_);
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x7f && static_cast<unsigned char>(c) >= 0x20) {
        ++pos_;
        // Covers the comma between range variables. Parser::Pipeline looks for it there and
        // rejects other Char items.
        Emit(Tok::Char, start, pos_);
        continue;
      }
      ++pos_;
      return Errorf("unrecognized character in action: " + CharU(c));
    }
  }

  // Finds the end of a literal without judging its escapes, which is left to Unquote. The byte
  // after a backslash is skipped so that an escaped quote does not end the literal; a newline does
  // end it, as an error.
  bool LexQuote(char q, const char* unterminated) {
    ++pos_;
    for (;;) {
      if (pos_ >= in_.size() || in_[pos_] == '\n') return Errorf(unterminated);
      char c = in_[pos_++];
      if (c == '\\') {
        if (pos_ >= in_.size() || in_[pos_] == '\n') return Errorf(unterminated);
        ++pos_;
        continue;
      }
      if (c == q) return true;
    }
  }

  // Finds the extent of a number and leaves its value to Parser::Number. Underscores are accepted
  // among the digits, and a lone sign also passes as a Number item, to be rejected there.
  bool LexNumber() {
    size_t start = pos_;
    if (in_[pos_] == '+' || in_[pos_] == '-') ++pos_;
    auto digits = [&](auto pred) {
      while (pos_ < in_.size() && (pred(in_[pos_]) || in_[pos_] == '_')) ++pos_;
    };
    if (StartsWith(pos_, "0x") || StartsWith(pos_, "0X")) {
      pos_ += 2;
      digits([](char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
    } else {
      digits(IsDigit);
      if (pos_ < in_.size() && in_[pos_] == '.') {
        ++pos_;
        digits(IsDigit);
      }
      if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
        digits(IsDigit);
      }
    }
    // Takes in the offending character so that the message shows it: 5abc is reported as "5a".
    if (pos_ < in_.size() && IsAlnum(in_[pos_])) {
      ++pos_;
      return Errorf("bad number syntax: " + gotext::Quote(in_.substr(start, pos_ - start)));
    }
    Emit(Tok::Number, start, pos_);
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  int paren_ = 0;
  std::vector<size_t> newlines_;
  std::vector<Item> items_;
};

// Describes an item for "unexpected ..." messages. Keywords and the dot appear in angle brackets,
// as in <end>; other source text is quoted and cut to its first 10 bytes.
std::string ItemString(const Item& i) {
  switch (i.typ) {
    case Tok::EOF_:
      return "EOF";
    case Tok::Error:
      return i.val;
    case Tok::Dot: case Tok::Else: case Tok::End: case Tok::If: case Tok::Nil: case Tok::Range:
      return "<" + i.val + ">";
    default:
      break;
  }
  if (i.val.size() > 10) return gotext::Quote(i.val.substr(0, 10)) + "...";
  return gotext::Quote(i.val);
}

}  // namespace

// ---------------------------------------------------------------- nodes

enum class NodeType { Text, Action, If, Range, List, Pipe, Command, Field, Variable, Dot, Identifier, String, Number, Bool, Nil, Chain, End, Else };

// One struct serves all node types, and type decides which members are filled. Code that reads
// pipe or list does not test for null, so the parser must set them; else_list is null when there
// is no else branch.
struct Node {
  NodeType type;
  size_t pos = 0;
  std::string text;                       // Text; Identifier name; String quoted form; Number text
  std::vector<std::string> ident;         // Field / Variable / Chain field names (Variable: [0] is "$x")
  std::vector<std::unique_ptr<Node>> nodes;  // List items; Pipe commands; Command args
  std::vector<std::string> decl;          // Pipe declarations
  std::vector<size_t> decl_pos;
  bool is_assign = false;
  std::unique_ptr<Node> pipe;             // Action / If / Range pipeline; Chain operand
  std::unique_ptr<Node> list, else_list;  // If / Range
  Value constant;                         // String / Number / Bool

  std::string String() const;
};

void AppendString(const Node& n, std::string& out);

std::string Node::String() const {
  std::string s;
  AppendString(*this, s);
  return s;
}

// Rebuilds template source from the tree for error messages. The result is normalized rather than
// identical to the input: text is quoted and spacing is reduced to single blanks.
void AppendString(const Node& n, std::string& out) {
  switch (n.type) {
    case NodeType::Text:
      out += gotext::Quote(n.text);
      return;
    case NodeType::Action:
      out += "{{";
      AppendString(*n.pipe, out);
      out += "}}";
      return;
    case NodeType::If: case NodeType::Range:
      out += n.type == NodeType::If ? "{{if " : "{{range ";
      AppendString(*n.pipe, out);
      out += "}}";
      AppendString(*n.list, out);
      // An else-if was parsed as an If node nested in else_list, so it prints as {{else}}{{if
      // ...}} with an {{end}} for each level.
      if (n.else_list) {
        out += "{{else}}";
        AppendString(*n.else_list, out);
      }
      out += "{{end}}";
      return;
    case NodeType::List:
      for (const auto& c : n.nodes) AppendString(*c, out);
      return;
    case NodeType::Pipe:
      for (size_t i = 0; i < n.decl.size(); ++i) {
        if (i > 0) out += ", ";
        out += n.decl[i];
      }
      if (!n.decl.empty()) out += n.is_assign ? " = " : " := ";
      for (size_t i = 0; i < n.nodes.size(); ++i) {
        if (i > 0) out += " | ";
        AppendString(*n.nodes[i], out);
      }
      return;
    case NodeType::Command:
      for (size_t i = 0; i < n.nodes.size(); ++i) {
        if (i > 0) out += ' ';
        // The parser drops the parentheses around a nested pipeline, so they are put back here;
        // without them the inner arguments would read as belonging to the outer command.
        if (n.nodes[i]->type == NodeType::Pipe) {
          out += '(';
          AppendString(*n.nodes[i], out);
          out += ')';
        } else {
          AppendString(*n.nodes[i], out);
        }
      }
      return;
    case NodeType::Field:
      for (const auto& f : n.ident) out += "." + f;
      return;
    case NodeType::Variable:
      for (size_t i = 0; i < n.ident.size(); ++i) {
        if (i > 0) out += '.';
        out += n.ident[i];
      }
      return;
    case NodeType::Chain:
      if (n.pipe->type == NodeType::Pipe) {
        out += '(';
        AppendString(*n.pipe, out);
        out += ')';
      } else {
        AppendString(*n.pipe, out);
      }
      for (const auto& f : n.ident) out += "." + f;
      return;
    case NodeType::Dot:
      out += '.';
      return;
    case NodeType::Identifier: case NodeType::String: case NodeType::Number:
      out += n.text;
      return;
    case NodeType::Bool:
      out += n.constant.as_bool() ? "true" : "false";
      return;
    case NodeType::Nil:
      out += "nil";
      return;
    case NodeType::End:
      out += "{{end}}";
      return;
    case NodeType::Else:
      out += "{{else}}";
      return;
  }
}

// What survives parsing and is shared by executions. The newline offsets are kept here as well
// because the Lexer, which has its own list, is gone by the time an execution error needs a line
// number.
struct Tree {
  std::string name;
  std::string text;
  std::vector<size_t> newlines;
  std::unique_ptr<Node> root;
};

namespace {

std::unique_ptr<Node> MakeNode(NodeType t, size_t pos) {
  auto n = std::make_unique<Node>();
  n->type = t;
  n->pos = pos;
  return n;
}

struct ParseError {
  std::string text;
};

// Must agree with State::EvalFunction. That method treats whatever name it does not test for as
// eq, so a name added here alone would run as eq.
bool IsFunction(std::string_view n) { return n == "and" || n == "or" || n == "not" || n == "eq" || n == "gt"; }

// Unquotes a Go string literal, raw string or character constant.
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2) return std::nullopt;
  // Raw strings lose their backquotes and nothing else; a backslash in them is an ordinary byte.
  if (q.front() == '`') return std::string(q.substr(1, q.size() - 2));
  std::string out;
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    char c = q[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // Fails when the backslash is the last byte before the closing quote, since there is then
    // nothing to escape.
    if (++i + 1 > q.size() - 1) return std::nullopt;
    char e = q[i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      // Takes two digits after the x: \x41 passes "41" to strtol in base 16, giving 65, the letter
      // A. The index moves by 2 here and the loop steps past the second digit.
      case 'x': {
        if (i + 2 >= q.size()) return std::nullopt;
        std::string h(q.substr(i + 1, 2));
        char* endp = nullptr;
        long v = std::strtol(h.c_str(), &endp, 16);
        if (*endp != 0) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Recursive descent over the lexer's items. Control, ItemList and TextOrAction handle the nesting
// of blocks, while Pipeline, Command, Operand and Term handle one action. Errors are thrown, so
// the callers do not test for failed results.
class Parser {
 public:
  Parser(Tree& tree, std::vector<Item> items, const Lexer& lex) : tree_(tree), items_(std::move(items)), lex_(lex) {}

  std::unique_ptr<Node> Parse() {
    // The name $ stands for the data passed to Execute and is defined from the start, matching
    // what State::Run pushes.
    vars_.push_back("$");
    auto root = MakeNode(NodeType::List, 0);
    while (Peek().typ != Tok::EOF_) {
      auto n = TextOrAction();
      // At the top level there is no open block for an end or else to belong to. Inside a block
      // ItemList catches these nodes first.
      if (n->type == NodeType::End || n->type == NodeType::Else) Errorf("unexpected " + n->String());
      root->nodes.push_back(std::move(n));
    }
    return root;
  }

 private:
  const Item& Next() {
    // Reading past the end returns the final item again, so a parse loop sees EOF_ or Error
    // instead of running off the list. cur_ remembers the item last looked at, which gives Errorf
    // its line number.
    cur_ = std::min(idx_, items_.size() - 1);
    if (idx_ < items_.size()) ++idx_;
    return items_[cur_];
  }
  const Item& Peek() {
    cur_ = std::min(idx_, items_.size() - 1);
    return items_[cur_];
  }
  void Backup() { --idx_; }
  const Item& NextNonSpace() {
    for (;;) {
      const Item& i = Next();
      if (i.typ != Tok::Space) return i;
    }
  }
  // Backup undoes one step, so the white space skipped on the way stays consumed. Code that needs
  // to know whether a space was there must look with Peek first or restore idx_.
  const Item& PeekNonSpace() {
    const Item& i = NextNonSpace();
    Backup();
    return i;
  }

  [[noreturn]] void Errorf(const std::string& msg) {
    throw ParseError{"template: " + tree_.name + ":" + std::to_string(items_[cur_].line) + ": " + msg};
  }
  [[noreturn]] void Unexpected(const Item& it, const std::string& context) {
    if (it.typ == Tok::Error) {
      std::string extra;
      // Adds where the action began when the lexer failed on another line, for instance at an
      // action left open across several lines.
      if (action_line_ != 0 && action_line_ != it.line)
        extra = " in action started at " + tree_.name + ":" + std::to_string(action_line_);
      Errorf(it.val + extra);
    }
    Errorf("unexpected " + ItemString(it) + " in " + context);
  }
  const Item& Expect(Tok t, const std::string& context) {
    const Item& i = NextNonSpace();
    if (i.typ != t) Unexpected(i, context);
    return i;
  }

  std::unique_ptr<Node> TextOrAction() {
    const Item& i = NextNonSpace();
    switch (i.typ) {
      case Tok::Text: {
        auto n = MakeNode(NodeType::Text, i.pos);
        n->text = i.val;
        return n;
      }
      case Tok::LeftDelim: {
        action_line_ = i.line;
        auto n = Action();
        action_line_ = 0;
        return n;
      }
      default:
        Unexpected(i, "input");
    }
  }

  // Reads up to the end or else that closes the current block and hands that node back through
  // next. Running out of input throws, so next is set whenever this returns.
  std::unique_ptr<Node> ItemList(std::unique_ptr<Node>& next) {
    auto list = MakeNode(NodeType::List, PeekNonSpace().pos);
    while (PeekNonSpace().typ != Tok::EOF_) {
      auto n = TextOrAction();
      if (n->type == NodeType::End || n->type == NodeType::Else) {
        next = std::move(n);
        return list;
      }
      list->nodes.push_back(std::move(n));
    }
    Errorf("unexpected EOF");
  }

  std::unique_ptr<Node> Action() {
    const Item& tok = NextNonSpace();
    switch (tok.typ) {
      case Tok::Else: {
        const Item& p = PeekNonSpace();
        // The if is left unread, as a signal to Control that this else continues with another
        // condition.
        if (p.typ == Tok::If) return MakeNode(NodeType::Else, p.pos);
        return MakeNode(NodeType::Else, Expect(Tok::RightDelim, "else").pos);
      }
      case Tok::End:
        return MakeNode(NodeType::End, Expect(Tok::RightDelim, "end").pos);
      case Tok::If:
        return Control(NodeType::If, "if");
      case Tok::Range:
        return Control(NodeType::Range, "range");
      default:
        break;
    }
    // The item starts an ordinary pipeline, so it is given back for Pipeline to read.
    Backup();
    size_t pos = Peek().pos;
    auto n = MakeNode(NodeType::Action, pos);
    n->pipe = Pipeline("command", Tok::RightDelim);
    return n;
  }

  // Parses an if or range after its keyword, through the matching end.
  std::unique_ptr<Node> Control(NodeType type, const std::string& context) {
    size_t mark = vars_.size();
    auto n = MakeNode(type, 0);
    n->pipe = Pipeline(context, Tok::RightDelim);
    n->pos = n->pipe->pos;
    std::unique_ptr<Node> next;
    n->list = ItemList(next);
    if (next->type == NodeType::Else) {
      // The nested Control reads the chain's single end, so this level must not look for one. {{if
      // .A}}x{{else if .B}}y{{end}} therefore closes both levels with one end.
      if (type == NodeType::If && Peek().typ == Tok::If) {
        Next();
        n->else_list = MakeNode(NodeType::List, next->pos);
        n->else_list->nodes.push_back(Control(NodeType::If, "if"));
      } else {
        std::unique_ptr<Node> end;
        n->else_list = ItemList(end);
        if (end->type != NodeType::End) Errorf("expected end; found " + end->String());
      }
    }
    // Names declared in the condition or the body go out of scope here. State cuts its own stack
    // at the same point.
    vars_.resize(mark);
    return n;
  }

  // Parses optional variable declarations and then commands up to the item given by end, which it
  // consumes. The context string appears in messages and also decides whether two variables are
  // allowed, as in range $i, $v := .List.
  std::unique_ptr<Node> Pipeline(const std::string& context, Tok end) {
    auto pipe = MakeNode(NodeType::Pipe, PeekNonSpace().pos);
    for (;;) {
      const Item& v = PeekNonSpace();
      if (v.typ != Tok::Variable) break;
      size_t vi = idx_;
      while (items_[vi].typ == Tok::Space) ++vi;  // index of the variable
      NextNonSpace();
      // Copied because the name and position are needed after further items have been read.
      Item var = v;
      size_t after_var = idx_;
      const Item& nx = PeekNonSpace();
      if (nx.typ == Tok::Assign || nx.typ == Tok::Declare) {
        pipe->is_assign = nx.typ == Tok::Assign;
        NextNonSpace();
        pipe->decl.push_back(var.val);
        pipe->decl_pos.push_back(var.pos);
        // The name is known from here on, so later uses in the scope pass the lookup in Term.
        vars_.push_back(var.val);
        break;
      }
      if (nx.typ == Tok::Char && nx.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(var.val);
        pipe->decl_pos.push_back(var.pos);
        vars_.push_back(var.val);
        if (context == "range" && pipe->decl.size() < 2) {
          Tok t = PeekNonSpace().typ;
          if (t == Tok::Variable || t == Tok::RightDelim || t == Tok::RightParen) continue;
          Errorf("range can only initialize variables");
        }
        Errorf("too many declarations in " + context);
      }
      (void)after_var;
      // Looking ahead consumed the space after the variable, so the index goes back to the
      // variable itself. Otherwise {{$x .A}} would lose its separator and Operand would read it as
      // $x.A.
      idx_ = vi;  // not a declaration: the variable is an operand
      break;
    }
    for (;;) {
      const Item& tok = NextNonSpace();
      if (tok.typ == end) {
        if (pipe->nodes.empty()) Errorf("missing value for " + context);
        // From the second stage on, a command receives the previous result as an argument, which a
        // literal, dot or nil cannot take. Messages count stages from 1, so index 1 is stage 2.
        for (size_t i = 1; i < pipe->nodes.size(); ++i) {
          NodeType t = pipe->nodes[i]->nodes[0]->type;
          if (t == NodeType::Bool || t == NodeType::Dot || t == NodeType::Nil || t == NodeType::Number ||
              t == NodeType::String)
            Errorf("non executable command in pipeline stage " + std::to_string(i + 1));
        }
        return pipe;
      }
      switch (tok.typ) {
        case Tok::Bool: case Tok::CharConstant: case Tok::Dot: case Tok::Field: case Tok::Identifier:
        case Tok::Number: case Tok::Nil: case Tok::RawString: case Tok::String: case Tok::Variable:
        case Tok::LeftParen:
          Backup();
          pipe->nodes.push_back(Command());
          break;
        default:
          Unexpected(tok, context);
      }
    }
  }

  // Collects operands separated by Space items, up to a pipe or a closing item. The pipe is
  // consumed, while the closing item is put back because Pipeline tests for it.
  std::unique_ptr<Node> Command() {
    auto cmd = MakeNode(NodeType::Command, PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();
      while (Peek().typ == Tok::Space) Next();
      // Operand returns null when white space comes before a pipe or a closing delimiter; the item
      // after it is then judged below.
      if (auto op = Operand()) cmd->nodes.push_back(std::move(op));
      const Item& t = Next();
      if (t.typ == Tok::Space) continue;
      if (t.typ == Tok::RightDelim || t.typ == Tok::RightParen) {
        Backup();
      } else if (t.typ != Tok::Pipe) {
        Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->nodes.empty()) Errorf("empty command");
    return cmd;
  }

  // Attaches directly following Field items to a term. A Space item in between prevents that, so
  // .A.B is one operand and .A .B is two.
  std::unique_ptr<Node> Operand() {
    auto node = Term();
    if (!node) return nullptr;
    if (Peek().typ == Tok::Field) {
      size_t chain_pos = Peek().pos;
      std::vector<std::string> fields;
      while (Peek().typ == Tok::Field) fields.push_back(Next().val.substr(1));
      switch (node->type) {
        case NodeType::Field: case NodeType::Variable:
          node->pos = chain_pos;
          // Extending the identifier list makes $x.A.B one Variable node holding $x, A and B.
          // Other terms that allow fields, such as a parenthesized pipeline, are wrapped in a
          // Chain.
          for (auto& f : fields) node->ident.push_back(std::move(f));
          return node;
        case NodeType::Bool: case NodeType::String: case NodeType::Number: case NodeType::Nil: case NodeType::Dot:
          Errorf("unexpected . after term " + gotext::Quote(node->String()));
        default: {
          auto chain = MakeNode(NodeType::Chain, chain_pos);
          chain->pipe = std::move(node);
          chain->ident = std::move(fields);
          return chain;
        }
      }
    }
    return node;
  }

  // Reads one operand without trailing fields. An item that cannot start an operand is put back
  // and null is returned, so the caller decides whether it is an error.
  std::unique_ptr<Node> Term() {
    const Item& t = NextNonSpace();
    switch (t.typ) {
      case Tok::Identifier: {
        // Unknown function names fail at parse time, so execution can assume a known name.
        if (!IsFunction(t.val)) Errorf("function " + gotext::Quote(t.val) + " not defined");
        auto n = MakeNode(NodeType::Identifier, t.pos);
        n->text = t.val;
        return n;
      }
      case Tok::Dot:
        return MakeNode(NodeType::Dot, t.pos);
      case Tok::Nil:
        return MakeNode(NodeType::Nil, t.pos);
      case Tok::Variable: {
        if (std::find(vars_.begin(), vars_.end(), t.val) == vars_.end())
          Errorf("undefined variable " + gotext::Quote(t.val));
        auto n = MakeNode(NodeType::Variable, t.pos);
        n->ident.push_back(t.val);
        return n;
      }
      case Tok::Field: {
        auto n = MakeNode(NodeType::Field, t.pos);
        n->ident.push_back(t.val.substr(1));
        return n;
      }
      case Tok::Bool: {
        auto n = MakeNode(NodeType::Bool, t.pos);
        n->constant = Value(t.val == "true");
        return n;
      }
      case Tok::Number: case Tok::CharConstant:
        return Number(t);
      case Tok::LeftParen:
        return Pipeline("parenthesized pipeline", Tok::RightParen);
      case Tok::String: case Tok::RawString: {
        auto s = Unquote(t.val);
        if (!s) Errorf("invalid syntax");
        auto n = MakeNode(NodeType::String, t.pos);
        n->text = t.val;
        n->constant = Value(std::move(*s));
        return n;
      }
      default:
        Backup();
        return nullptr;
    }
  }

  // Chooses the kind of a numeric constant, which matters later because eq and gt refuse to
  // compare an Int with a Float.
  std::unique_ptr<Node> Number(const Item& t) {
    auto n = MakeNode(NodeType::Number, t.pos);
    n->text = t.val;
    if (t.typ == Tok::CharConstant) {
      auto s = Unquote(t.val);
      // The constant must unquote to one byte, whose value becomes an Int: 'A' gives 65. A
      // character that takes several bytes in UTF-8 is therefore rejected.
      if (!s || s->size() != 1) Errorf("malformed character constant: " + t.val);
      n->constant = Value(static_cast<long long>(static_cast<unsigned char>((*s)[0])));
      return n;
    }
    std::string clean;
    for (char c : t.val)
      if (c != '_') clean += c;
    // The hexadecimal test is needed because e is also a hex digit: 0x1e is the integer 30, not a
    // number with an exponent.
    bool is_float = clean.find_first_of(".eE") != std::string::npos &&
                    !(clean.starts_with("0x") || clean.starts_with("0X") || clean.starts_with("-0x") ||
                      clean.starts_with("+0x"));
    char* endp = nullptr;
    if (!is_float) {
      // strtoll sets errno on overflow but does not clear it on success, so an old value would
      // look like a failure. Base 0 reads 0x10 as 16 and 010 as 8.
      errno = 0;
      long long v = std::strtoll(clean.c_str(), &endp, 0);
      if (*endp == 0 && errno == 0 && !clean.empty()) {
        n->constant = Value(v);
        return n;
      }
    }
    // Also reached by integers too large for long long: 9223372036854775808 overflows above and
    // becomes a Float.
    double d = std::strtod(clean.c_str(), &endp);
    if (clean.empty() || *endp != 0) Errorf("illegal number syntax: " + gotext::Quote(t.val));
    n->constant = Value(d);
    return n;
  }

  Tree& tree_;
  std::vector<Item> items_;
  const Lexer& lex_;
  size_t idx_ = 0;
  size_t cur_ = 0;
  int action_line_ = 0;
  std::vector<std::string> vars_;
};

// ---------------------------------------------------------------- execution

struct ExecError {
  std::string text;
};

struct Var {
  std::string name;
  Value value;
};

// What a function argument list ends with when a pipeline stage feeds the next.
struct Final {
  // Tells a piped value apart from no value at all, which the value member alone could not
  // express.
  bool present = false;
  Value value;
};

// Holds one execution: the output, the variable stack and the node being evaluated. Walk handles
// nodes that produce output, and the Eval methods compute Values.
class State {
 public:
  State(const Tree& t, std::string& out) : tree_(t), out_(out) {}

  void Run(const Value& data) {
    vars_.push_back(Var{"$", data});
    Walk(data, *tree_.root);
  }

 private:
  // Records the node that Errorf will cite. Evaluating a child moves it, so a method that may
  // still fail afterwards has to set it again.
  void At(const Node& n) { node_ = &n; }

  [[noreturn]] void Errorf(const std::string& msg) {
    if (node_ == nullptr) throw ExecError{"template: " + tree_.name + ": " + msg};
    size_t pos = std::min(node_->pos, tree_.text.size());
    auto it = std::lower_bound(tree_.newlines.begin(), tree_.newlines.end(), pos);
    int line = 1 + static_cast<int>(it - tree_.newlines.begin());
    size_t line_start = it == tree_.newlines.begin() ? 0 : *(it - 1) + 1;
    size_t col = it == tree_.newlines.begin() ? pos : pos - line_start;
    std::string context = node_->String();
    if (context.size() > 20) context = context.substr(0, 20) + "...";
    throw ExecError{"template: " + tree_.name + ":" + std::to_string(line) + ":" + std::to_string(col) +
                    ": executing " + gotext::Quote(tree_.name) + " at <" + context + ">: " + msg};
  }

  void Walk(const Value& dot, const Node& n) {
    At(n);
    switch (n.type) {
      case NodeType::Text:
        out_ += n.text;
        return;
      case NodeType::List:
        for (const auto& c : n.nodes) Walk(dot, *c);
        return;
      case NodeType::Action: {
        Value v = EvalPipeline(dot, *n.pipe);
        // An action that declares or assigns a variable prints nothing.
        if (n.pipe->decl.empty()) {
          At(n);
          v.PrintTo(out_);
        }
        return;
      }
      case NodeType::If: {
        // Taken before the condition runs, so a variable declared in the condition is visible in
        // both branches and removed afterwards.
        size_t mark = vars_.size();
        Value v = EvalPipeline(dot, *n.pipe);
        if (v.Truth()) {
          Walk(dot, *n.list);
        } else if (n.else_list) {
          Walk(dot, *n.else_list);
        }
        vars_.resize(mark);
        return;
      }
      case NodeType::Range:
        WalkRange(dot, n);
        return;
      default:
        Errorf("unknown node: " + n.String());
    }
  }

  // Runs the body once per element with dot set to that element. The else list runs when there was
  // nothing to iterate, and with the outer dot.
  void WalkRange(const Value& dot, const Node& r) {
    At(r);
    size_t outer = vars_.size();
    Value val = EvalPipeline(dot, *r.pipe);
    // Taken after the pipeline has pushed the loop variables. Cutting back to it after each pass
    // drops what the body declared and keeps the loop variables, which are removed through outer
    // at the end.
    size_t mark = vars_.size();
    const auto& decl = r.pipe->decl;
    auto one = [&](const Value& index, const Value& elem) {
      if (!decl.empty()) {
        if (r.pipe->is_assign) {
          // With one variable it receives the element; with two the first receives the index or
          // key and the second the element.
          SetVar(decl[0], decl.size() > 1 ? index : elem);
        } else {
          // The pipeline pushed the names in order, so for $i, $v the stack ends with $i, $v: the
          // last slot takes the element and the one below it the index.
          vars_[vars_.size() - 1].value = elem;
        }
      }
      if (decl.size() > 1) {
        if (r.pipe->is_assign) {
          SetVar(decl[1], elem);
        } else {
          vars_[vars_.size() - 2].value = index;
        }
      }
      Walk(elem, *r.list);
      vars_.resize(mark);
    };
    bool any = false;
    switch (val.kind()) {
      case Value::Kind::List: {
        const List& l = val.as_list();
        for (size_t i = 0; i < l.size(); ++i) one(Value(static_cast<long long>(i)), l[i]);
        any = !l.empty();
        break;
      }
      case Value::Kind::Map: {
        for (const auto& [k, v] : val.as_map()) one(Value(k), v);
        any = !val.as_map().empty();
        break;
      }
      // NoValue counts as empty and leads to the else list, whereas Nil falls into the default
      // case and fails.
      case Value::Kind::NoValue:
        break;
      default:
        Errorf("range can't iterate over " + val.Print());
    }
    if (!any && r.else_list) Walk(dot, *r.else_list);
    vars_.resize(outer);
  }

  void SetVar(const std::string& name, const Value& v) {
    // Searches from the newest entry, so an inner variable hides an outer one of the same name,
    // and the change to an outer variable outlives the block that made it.
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].name == name) {
        vars_[i].value = v;
        return;
      }
    }
    // The parser does not check assignment targets, so {{$x = 1}} without an earlier declaration
    // fails here.
    Errorf("undefined variable: " + name);
  }

  const Value& VarValue(const std::string& name) {
    for (size_t i = vars_.size(); i-- > 0;)
      if (vars_[i].name == name) return vars_[i].value;
    Errorf("undefined variable: " + name);
  }

  // Runs the commands from left to right, handing each result to the next command as its last
  // argument. For example, 5 | gt 3 evaluates gt 3 5, which is false.
  Value EvalPipeline(const Value& dot, const Node& pipe) {
    At(pipe);
    Final final;
    Value v;
    for (const auto& cmd : pipe.nodes) {
      v = EvalCommand(dot, *cmd, final);
      final.present = true;
      final.value = v;
    }
    // Variables are stored after the value is computed, so $x := $x reads the older $x. With two
    // range variables both first receive the whole collection, and WalkRange then overwrites them
    // for each element.
    for (const auto& d : pipe.decl) {
      if (pipe.is_assign) {
        SetVar(d, v);
      } else {
        vars_.push_back(Var{d, v});
      }
    }
    return v;
  }

  // The first entry of args is the command itself, so more than one entry means that arguments
  // were written after it.
  void NotAFunction(const std::vector<std::unique_ptr<Node>>& args, const Final& final) {
    if (args.size() > 1 || final.present) Errorf("can't give argument to non-function " + args[0]->String());
  }

  // The first operand decides what the command is. Function calls get the remaining operands and
  // the piped value; the other kinds fail if there are any.
  Value EvalCommand(const Value& dot, const Node& cmd, const Final& final) {
    const Node& first = *cmd.nodes[0];
    switch (first.type) {
      case NodeType::Field:
        At(first);
        return EvalFieldChain(dot, dot, first, first.ident, cmd.nodes.size() > 1 || final.present);
      case NodeType::Chain: {
        NotAFunctionChain(cmd, final);
        return EvalChain(dot, first);
      }
      case NodeType::Identifier:
        return EvalFunction(dot, first, cmd, &cmd.nodes, final);
      case NodeType::Pipe:
        NotAFunction(cmd.nodes, final);
        return EvalPipeline(dot, first);
      case NodeType::Variable:
        return EvalVariable(dot, first, cmd.nodes.size() > 1 || final.present, cmd, final);
      default:
        break;
    }
    At(first);
    NotAFunction(cmd.nodes, final);
    switch (first.type) {
      case NodeType::Bool: case NodeType::Number: case NodeType::String:
        return first.constant;
      case NodeType::Dot:
        return dot;
      case NodeType::Nil:
        // A bare nil has no use as a command but is accepted as an argument, where EvalArg handles
        // it.
        Errorf("nil is not a command");
      default:
        Errorf("can't evaluate command " + gotext::Quote(first.String()));
    }
  }

  void NotAFunctionChain(const Node& cmd, const Final& final) {
    if (cmd.nodes.size() > 1 || final.present) {
      At(*cmd.nodes[0]);
      Errorf(cmd.nodes[0]->ident.back() + " has arguments but cannot be invoked as function");
    }
  }

  Value EvalChain(const Value& dot, const Node& chain) {
    At(chain);
    Value pipe = EvalArg(dot, *chain.pipe);
    // Evaluating the operand moved the current node, so it is set back for a field error to cite
    // the whole chain.
    At(chain);
    return EvalFieldChain(dot, pipe, chain, chain.ident, false);
  }

  Value EvalVariable(const Value& dot, const Node& var, bool has_args, const Node& cmd, const Final& final) {
    At(var);
    const Value& v = VarValue(var.ident[0]);
    if (var.ident.size() == 1) {
      NotAFunction(cmd.nodes, final);
      return v;
    }
    // The first identifier is the variable's own name, so the field path starts at the second:
    // $x.A.B reads A and then B from $x.
    std::vector<std::string> fields(var.ident.begin() + 1, var.ident.end());
    return EvalFieldChain(dot, v, var, fields, has_args);
  }

  Value EvalFieldChain(const Value& /*dot*/, const Value& receiver, const Node& node,
                       const std::vector<std::string>& ident, bool has_args) {
    Value cur = receiver;
    // Arguments can belong to the last name alone, so the earlier steps are evaluated as having
    // none.
    for (size_t i = 0; i < ident.size(); ++i) cur = EvalField(cur, ident[i], node, has_args && i + 1 == ident.size());
    return cur;
  }

  // Reads one field. A NoValue receiver gives a default Value instead of an error, while a Nil
  // receiver always fails.
  Value EvalField(const Value& receiver, const std::string& name, const Node& /*node*/, bool has_args) {
    switch (receiver.kind()) {
      case Value::Kind::NoValue:
        return Value();
      case Value::Kind::Nil: {
        const RecordSchema* s = receiver.schema();
        // An untyped nil has no schema to consult. A typed one first checks the name, so a
        // misspelled field is reported as unknown and not as a nil access.
        if (s == nullptr) Errorf("nil pointer evaluating interface {}." + name);
        if (s->Find(name) < 0) Errorf("can't evaluate field " + name + " in type " + receiver.TypeName());
        Errorf("nil pointer evaluating " + receiver.TypeName() + "." + name);
      }
      case Value::Kind::Record: {
        const Record& r = receiver.as_record();
        int i = r.schema ? r.schema->Find(name) : -1;
        if (i < 0) Errorf("can't evaluate field " + name + " in type " + receiver.TypeName());
        if (has_args) Errorf(name + " has arguments but cannot be invoked as function");
        // The schema's index is used directly on fields, so the two must have the same order and
        // length.
        return r.fields[static_cast<size_t>(i)];
      }
      case Value::Kind::Map: {
        if (has_args) Errorf(name + " is not a method but has arguments");
        const Map& m = receiver.as_map();
        auto it = m.find(name);
        // A missing key gives a default Value, unlike a record, where an unknown field is an
        // error.
        if (it == m.end()) return Value();
        return it->second;
      }
      default:
        Errorf("can't evaluate field " + name + " in type " + receiver.TypeName());
    }
  }

  // Evaluates an operand in argument position. A nested pipeline may declare variables, which stay
  // on the stack until the enclosing block ends.
  Value EvalArg(const Value& dot, const Node& n) {
    At(n);
    switch (n.type) {
      case NodeType::Dot:
        return dot;
      case NodeType::Nil:
        return Value::Nil();
      case NodeType::Field:
        return EvalFieldChain(dot, dot, n, n.ident, false);
      case NodeType::Variable: {
        const Value& v = VarValue(n.ident[0]);
        if (n.ident.size() == 1) return v;
        std::vector<std::string> fields(n.ident.begin() + 1, n.ident.end());
        return EvalFieldChain(dot, v, n, fields, false);
      }
      case NodeType::Pipe:
        return EvalPipeline(dot, n);
      case NodeType::Identifier: {
        // A function named as an argument gets no arguments of its own. Since the five functions
        // need at least one, a nested call has to be parenthesized, as in not (eq .A 1).
        Final none;
        return EvalFunction(dot, n, n, nullptr, none);
      }
      case NodeType::Chain:
        return EvalChain(dot, n);
      case NodeType::Bool: case NodeType::Number: case NodeType::String:
        return n.constant;
      default:
        Errorf("can't handle " + n.String() + " for arg of type reflect.Value");
    }
  }

  // Calls a built-in function. args is the command's operand list with the function name at index
  // 0, or null when there is none.
  Value EvalFunction(const Value& dot, const Node& ident, const Node& cmd,
                     const std::vector<std::unique_ptr<Node>>* args, const Final& final) {
    At(ident);
    const std::string& name = ident.text;
    // In 3 | gt 5 the list holds gt and 5, so nargs is 1 + 1 = 2; argument 0 is 5 and argument 1
    // the piped 3, and the result is 5 > 3.
    size_t nargs = (args ? args->size() - 1 : 0) + (final.present ? 1 : 0);
    auto arg = [&](size_t i) -> Value {  // i-th argument, the final value last
      // Arguments are evaluated when asked for, which lets and and or skip the ones they do not
      // need.
      if (args && i + 1 < args->size()) return EvalArg(dot, *(*args)[i + 1]);
      return final.value;
    };
    if (name == "and" || name == "or") {
      if (nargs < 1) Errorf("wrong number of args for " + name + ": want at least 1 got " + std::to_string(nargs));
      Value v;
      for (size_t i = 0; i < nargs; ++i) {
        v = arg(i);
        // or stops at the first true argument and and at the first false one. The result is the
        // argument itself, not a Bool, so or .Name "x" yields "x" when .Name tests false.
        if (v.Truth() == (name == "or")) return v;
      }
      return v;
    }
    if (name == "not") {
      if (nargs != 1) Errorf("wrong number of args for not: want 1 got " + std::to_string(nargs));
      return Value(!arg(0).Truth());
    }
    if (name == "gt") {
      if (nargs != 2) Errorf("wrong number of args for gt: want 2 got " + std::to_string(nargs));
      Value a = arg(0), b = arg(1);
      std::string err;
      bool r = Greater(a, b, err);
      if (!err.empty()) {
        // The current node is now the last argument evaluated; a failed comparison should cite the
        // whole command.
        At(cmd);
        Errorf("error calling gt: " + err);
      }
      return Value(r);
    }
    // eq
    if (nargs < 1) Errorf("wrong number of args for eq: want at least 1 got " + std::to_string(nargs));
    std::vector<Value> vals;
    // Unlike and and or, eq evaluates its arguments in full before comparing, so an error in a
    // later one surfaces even if an earlier one matches.
    for (size_t i = 0; i < nargs; ++i) vals.push_back(arg(i));
    std::string err;
    bool r = Equal(vals, err);
    if (!err.empty()) {
      At(cmd);
      Errorf("error calling eq: " + err);
    }
    return Value(r);
  }

  static bool Basic(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Bool: case Value::Kind::Int: case Value::Kind::Float: case Value::Kind::String:
        return true;
      default:
        return false;
    }
  }

  // Compares the first value with the others and succeeds on the first match, so eq 2 1 2 is true.
  // An empty err means the result is valid.
  static bool Equal(const std::vector<Value>& vals, std::string& err) {
    if (vals.size() < 2) {
      err = "missing argument for comparison";
      return false;
    }
    const Value& a = vals[0];
    for (size_t i = 1; i < vals.size(); ++i) {
      const Value& b = vals[i];
      bool truth = false;
      if (a.kind() != b.kind()) {
        // Values of different kinds are an error, so eq 1 1.0 fails, but NoValue against another
        // kind is simply unequal. Because the loop stops at a match, eq 1 1 "x" is true while eq 1
        // "x" 1 fails.
        if (!a.is_no_value() && !b.is_no_value()) {
          err = "incompatible types for comparison";
          return false;
        }
      } else {
        switch (a.kind()) {
          case Value::Kind::Bool: truth = a.as_bool() == b.as_bool(); break;
          case Value::Kind::Int: truth = a.as_int() == b.as_int(); break;
          case Value::Kind::Float: truth = a.as_float() == b.as_float(); break;
          case Value::Kind::String: truth = a.as_string() == b.as_string(); break;
          case Value::Kind::Nil: case Value::Kind::NoValue: truth = true; break;
          // Two values of the same remaining kind, such as two lists, cannot be compared.
          default:
            err = "non-comparable types";
            return false;
        }
      }
      if (truth) return true;
    }
    return false;
  }

  static bool Greater(const Value& a, const Value& b, std::string& err) {
    if (!Basic(a) || !Basic(b)) {
      err = "invalid type for comparison";
      return false;
    }
    if (a.kind() != b.kind()) {
      err = "incompatible types for comparison";
      return false;
    }
    switch (a.kind()) {
      case Value::Kind::Int: return a.as_int() > b.as_int();
      case Value::Kind::Float: return a.as_float() > b.as_float();
      case Value::Kind::String: return a.as_string() > b.as_string();
      // Bool passes the Basic test but has no order, so it ends here.
      default:
        err = "invalid type for comparison";
        return false;
    }
  }

  const Tree& tree_;
  std::string& out_;
  const Node* node_ = nullptr;
  // Works as a stack, with scopes closed by resizing to a remembered size.
  std::vector<Var> vars_;
};

}  // namespace
}  // namespace detail

std::expected<Template, Error> Template::Parse(std::string name, std::string_view text) {
  auto tree = std::make_shared<detail::Tree>();
  tree->name = std::move(name);
  // Must be set before the Lexer is built, since the Lexer keeps a view of this string and not of
  // the caller's text.
  tree->text = std::string(text);
  for (size_t i = 0; i < tree->text.size(); ++i)
    if (tree->text[i] == '\n') tree->newlines.push_back(i);
  detail::Lexer lex(tree->text);
  try {
    detail::Parser p(*tree, lex.Run(), lex);
    tree->root = p.Parse();
  } catch (const detail::ParseError& e) {
    return std::unexpected(Error{e.text});
  }
  return Template(std::move(tree));
}

// Output is appended as the walk proceeds, so after an error out still holds what was written
// before it. Each call has its own State, so variables do not carry over between executions.
std::expected<void, Error> Template::Execute(const Value& data, std::string& out) const {
  try {
    detail::State s(*tree_, out);
    s.Run(data);
  } catch (const detail::ExecError& e) {
    return std::unexpected(Error{e.text});
  }
  return {};
}

const std::string& Template::name() const { return tree_->name; }

}  // namespace ostrel::tmpl
