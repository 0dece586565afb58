/*
 * Runs the template engine end to end: parses template texts, executes them against small records
 * converted to Value, and compares output and failure text exactly. Most behaviour is pinned by
 * one table whose rows feed a single parameterized test, with parse and execution failures going
 * through the same comparison as successes. Two sample builders supply the data, one with an empty
 * optional record and filled lists, the other the reverse, so both outcomes of conditions, loops
 * and nil checks are reachable. Separate tests cover repeated execution, a record without fields,
 * and float formatting.
 */
#include "platform/template/template.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/template/fields.h"

namespace ostrel::tmpl {
namespace testing_records {

struct TLSConfig {
  bool Enabled = false;
  std::string JksPasswordPath;
};
OSTREL_TEMPLATE_FIELDS(TLSConfig, Enabled, JksPasswordPath)

struct Pod {
  std::string Name;
  int Id = 0;
};
// The print_forms case expects a Pod as {kafka-0 0}, Name before Id, the order listed here.
OSTREL_TEMPLATE_FIELDS(Pod, Name, Id)

struct Settings {
  std::string MountPath;
  // When empty this is false in a condition, prints as <nil>, and reports its type as *TLSConfig.
  // Reading Enabled through it fails as a nil pointer, but reading the unknown field Bogus fails
  // as an unknown field even though the record is absent.
  std::optional<TLSConfig> TLS;
  std::vector<Pod> Pods;
  // The nested_range case reaches this list as $.Names, because inside the outer range the dot is
  // a Pod.
  std::vector<std::string> Names;
  // A missing key is not a failure, unlike a missing record field: .Props.nope prints <no value>
  // and counts as false.
  std::map<std::string, std::string> Props;
  std::optional<std::string> Maybe;
  int Replicas = 0;
  double Ratio = 0;
  bool Debug = false;
};
OSTREL_TEMPLATE_FIELDS(Settings, MountPath, TLS, Pods, Names, Props, Maybe, Replicas, Ratio, Debug)

struct Empty {};
OSTREL_TEMPLATE_FIELDS(Empty)

}  // namespace testing_records

namespace {
using namespace testing_records;

// Leaves TLS and Maybe empty on purpose; the nil_record, print_forms and short-circuit cases
// depend on it.
Value Sample() {
  Settings s;
  s.MountPath = "/mnt/secrets/jaas";
  s.Pods = {{"kafka-0", 0}, {"kafka-1", 1}, {"kafka-2", 2}};
  s.Names = {"a", "b"};
  // Inserted out of order, yet range_map expects a=1;z=26; since std::map iterates by key.
  s.Props = {{"z", "26"}, {"a", "1"}};
  s.Replicas = 3;
  s.Ratio = 0.5;
  return ToValue(s);
}

// Pods stays empty here, which is what sends range_else into its else branch.
Value SampleTLS() {
  Settings s;
  s.TLS = TLSConfig{true, "/mnt/sslcerts/jksPassword.txt"};
  s.Replicas = 1;
  return ToValue(s);
}

struct Case {
  // Becomes the gtest parameter name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  std::string text;
  Value data;
  std::string want;      // the output (on failure: the partial output)
  // Lines count from 1 and columns from 0: in missing_field, 21 characters precede .Nope on the
  // second line, giving 2:21. For the chain .TLS.Bogus the column is that of the second dot, 6,
  // not the chain's start at 2. Parse failures carry a line but no column.
  std::string want_err;  // empty: success expected
};

class EngineTest : public ::testing::TestWithParam<Case> {};

TEST_P(EngineTest, Renders) {
  const Case& c = GetParam();
  auto t = Template::Parse("kafka/templates/t.tmpl", c.text);
  std::string out;
  std::string err;
  if (!t) {
    // Nothing has executed at this point, so out is empty and rows that fail to parse must have an
    // empty want.
    err = t.error().text;
  } else if (auto r = t->Execute(c.data, out); !r) {
    err = r.error().text;
  }
  // Both checks are non-fatal, so a wrong failure text still lets the partial output be reported.
  EXPECT_EQ(err, c.want_err);
  EXPECT_EQ(out, c.want);
}

// Must equal the name given to Parse in Renders, because every expected failure text is built from
// it.
const std::string kN = "kafka/templates/t.tmpl";

// Some rows turn on small details. In trim, each marker removes all adjacent whitespace, newlines
// included, but the newline after the note comment stays because only its left side is trimmed. In
// range_vars_commas, index 0 is false, so no comma precedes the first pod. In variables, the
// assignment inside the range changes the outer $x, leaving b. In constants, 'a' prints as 97
// directly after 1.5, giving 1.597. In long_context, the quoted node is cut to 20 characters plus
// an ellipsis.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineTest,
    ::testing::Values(
        Case{"no_actions", "a=b\n# comment {not an action}\n\n  c = d \n", Value(), "a=b\n# comment {not an action}\n\n  c = d \n", ""},
        Case{"field", "p={{.MountPath}}:{{.Replicas}}:{{.Ratio}}:{{.Debug}}", Sample(), "p=/mnt/secrets/jaas:3:0.5:false", ""},
        Case{"trim", "a\n  {{- .Replicas -}}  \n b\n{{- /* note */}}\nc{{/* x */}}d", Sample(), "a3b\nc" "d", ""},
        Case{"trim_requires_space", "{{-3}}", Value(), "-3", ""},
        Case{"if_else", "{{if .Debug}}on{{else}}off{{end}}|{{if .Names}}names{{end}}|{{if .TLS}}tls{{end}}", Sample(), "off|names|", ""},
        Case{"else_if", "{{if eq .Replicas 1}}one{{else if eq .Replicas 3}}three{{else}}many{{end}}", Sample(), "three", ""},
        Case{"range_dot", "{{range .Pods}}[{{.Name}}]{{end}}", Sample(), "[kafka-0][kafka-1][kafka-2]", ""},
        Case{"range_vars_commas", "{ {{- range $i, $p := .Pods}}{{if $i}},{{end}}\"{{$p.Name}}\":{{$i}}{{end}} }", Sample(),
             "{\"kafka-0\":0,\"kafka-1\":1,\"kafka-2\":2 }", ""},
        Case{"nested_range", "{{range $i, $p := .Pods}}{{range $j, $n := $.Names}}{{$i}}{{$n}}{{$p.Id}} {{end}}{{end}}", Sample(),
             "0a0 0b0 1a1 1b1 2a2 2b2 ", ""},
        Case{"range_one_var", "{{range $n := .Names}}{{$n}}{{.}}{{end}}", Sample(), "aabb", ""},
        Case{"range_map", "{{range $k, $v := .Props}}{{$k}}={{$v}};{{end}}", Sample(), "a=1;z=26;", ""},
        Case{"range_else", "{{range .Pods}}x{{else}}none{{end}}", SampleTLS(), "none", ""},
        Case{"variables", "{{$x := .Replicas}}{{$x}}{{$x = 7}}{{$x}}{{range .Names}}{{$x = .}}{{end}}{{$x}}", Sample(), "37b", ""},
        Case{"short_circuit_and", "{{if and .TLS .TLS.Enabled}}tls{{else}}plain{{end}}", Sample(), "plain", ""},
        Case{"short_circuit_and_present", "{{if and .TLS .TLS.Enabled}}{{.TLS.JksPasswordPath}}{{end}}", SampleTLS(), "/mnt/sslcerts/jksPassword.txt", ""},
        Case{"short_circuit_or", "{{if or (not .TLS) .TLS.Enabled}}ok{{end}}", Sample(), "ok", ""},
        Case{"and_or_values", "{{and 1 \"x\"}} {{or 0 \"\" \"y\"}} {{and 0 1}}", Value(), "x y 0", ""},
        Case{"gt_parens", "{{if gt (len0) 1}}{{end}}", Value(), "",
             "template: " + kN + ":1: function \"len0\" not defined"},
        Case{"gt", "{{if gt .Replicas 1}}multi{{end}}{{if not (gt .Replicas 5)}}!{{end}}", Sample(), "multi!", ""},
        Case{"constants", "{{\"a\\tb\"}}{{`raw`}}{{42}}{{-7}}{{true}}{{1.5}}{{'a'}}", Value(), "a\tbraw42-7true1.597", ""},
        Case{"print_forms", "{{.Names}} {{.Props}} {{.TLS}} {{.Maybe}} {{.Pods}}", Sample(),
             "[a b] map[a:1 z:26] <nil> <nil> [{kafka-0 0} {kafka-1 1} {kafka-2 2}]", ""},
        Case{"missing_map_key", "{{.Props.nope}}|{{if .Props.nope}}x{{end}}", Sample(), "<no value>|", ""},
        Case{"pipeline", "{{.Debug | not}}", Sample(), "true", ""},
        // failures
        Case{"missing_field", "line1\n  x={{.MountPath}} {{.Nope}} tail", Sample(), "line1\n  x=/mnt/secrets/jaas ",
             "template: " + kN + ":2:21: executing \"" + kN + "\" at <.Nope>: can't evaluate field Nope in type Settings"},
        Case{"nil_record", "a{{.TLS.Enabled}}", Sample(), "a",
             "template: " + kN + ":1:7: executing \"" + kN + "\" at <.TLS.Enabled>: nil pointer evaluating *TLSConfig.Enabled"},
        Case{"nil_record_unknown_field", "{{.TLS.Bogus}}", Sample(), "",
             "template: " + kN + ":1:6: executing \"" + kN + "\" at <.TLS.Bogus>: can't evaluate field Bogus in type *TLSConfig"},
        Case{"field_of_string", "{{.MountPath.X}}", Sample(), "",
             "template: " + kN + ":1:12: executing \"" + kN + "\" at <.MountPath.X>: can't evaluate field X in type string"},
        Case{"eq_incompatible", "{{if eq .Replicas \"3\"}}{{end}}", Sample(), "",
             "template: " + kN + ":1:5: executing \"" + kN + "\" at <eq .Replicas \"3\">: error calling eq: incompatible types for comparison"},
        Case{"gt_wrong_args", "{{gt 1}}", Value(), "",
             "template: " + kN + ":1:2: executing \"" + kN + "\" at <gt>: wrong number of args for gt: want 2 got 1"},
        Case{"long_context", "{{.TLS.JksPasswordPath.More}}", Sample(), "",
             "template: " + kN + ":1:6: executing \"" + kN + "\" at <.TLS.JksPasswordPath...>: nil pointer evaluating *TLSConfig.JksPasswordPath"},
        Case{"range_not_iterable", "{{range .Replicas}}{{end}}", Sample(), "",
             "template: " + kN + ":1:8: executing \"" + kN + "\" at <.Replicas>: range can't iterate over 3"},
        Case{"parse_unexpected_eof", "{{if .A}}\nx\n", Value(), "", "template: " + kN + ":3: unexpected EOF"},
        Case{"parse_unclosed_action", "a\n{{.A", Value(), "", "template: " + kN + ":2: unclosed action"},
        Case{"parse_unexpected_end", "{{end}}", Value(), "", "template: " + kN + ":1: unexpected {{end}}"},
        Case{"parse_undefined_var", "{{$x}}", Value(), "", "template: " + kN + ":1: undefined variable \"$x\""},
        Case{"parse_var_scope", "{{if true}}{{$y := 1}}{{end}}{{$y}}", Value(), "", "template: " + kN + ":1: undefined variable \"$y\""},
        Case{"parse_missing_value", "{{if}}{{end}}", Value(), "", "template: " + kN + ":1: missing value for if"},
        Case{"parse_unclosed_comment", "{{/* x }}", Value(), "", "template: " + kN + ":1: unclosed comment"},
        Case{"parse_comment_delim", "{{/* x */ }}", Value(), "", "template: " + kN + ":1: comment ends before closing delimiter"},
        Case{"parse_function", "{{printf \"%d\" 1}}", Value(), "", "template: " + kN + ":1: function \"printf\" not defined"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(EngineTest, ParseOnceExecuteMany) {
  auto t = Template::Parse("x", "{{range .Pods}}{{.Name}} {{end}}");
  ASSERT_TRUE(t);
  for (int i = 0; i < 3; ++i) {
    // Fresh for each pass, since Execute appends and a shared string would accumulate earlier
    // results.
    std::string out;
    ASSERT_TRUE(t->Execute(Sample(), out));
    EXPECT_EQ(out, "kafka-0 kafka-1 kafka-2 ");
  }
}

// Single braces are plain text, so JSON passes through unchanged even when the data has no fields.
TEST(EngineTest, EmptyRecord) {
  auto t = Template::Parse("x", "{\n  \"a\": 1\n}\n");
  ASSERT_TRUE(t);
  std::string out;
  ASSERT_TRUE(t->Execute(ToValue(Empty{}), out));
  EXPECT_EQ(out, "{\n  \"a\": 1\n}\n");
}

// The values bracket the switch to exponent form: 0.0001 and 123456 stay plain, while 0.00001 and
// 1e6 do not. Exponents have at least two digits, and 123456789 keeps all nine of its digits.
TEST(ValueTest, FloatsPrintAsGo) {
  EXPECT_EQ(FormatFloat(0.5), "0.5");
  EXPECT_EQ(FormatFloat(3), "3");
  EXPECT_EQ(FormatFloat(1e21), "1e+21");
  EXPECT_EQ(FormatFloat(123456789), "1.23456789e+08");
  EXPECT_EQ(FormatFloat(0.0001), "0.0001");
  EXPECT_EQ(FormatFloat(0.00001), "1e-05");
  EXPECT_EQ(FormatFloat(123456), "123456");
  EXPECT_EQ(FormatFloat(1e6), "1e+06");
}

}  // namespace
}  // namespace ostrel::tmpl
