// String utilities: splitting, flags as text, hashing, comparison, template
// rendering, base64, regular expressions and the sort with context.
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kes/kesbase64.h"
#include "kes/kesstring.h"
#include "ravlin_int.h"

namespace {

std::vector<std::string> Split(const char *in, bool skip_empty) {
  size_t cnt;
  char **arr = kes_string_split(in, ',', skip_empty, &cnt);
  std::vector<std::string> out(arr, arr + cnt);
  free(arr);
  return out;
}

TEST(KesString, Split) {
  const char *in = " a , b\\,c ,, d ";
  EXPECT_EQ(Split(in, false), (std::vector<std::string>{"a", "b,c", "", "d"}));
  EXPECT_EQ(Split(in, true), (std::vector<std::string>{"a", "b,c", "d"}));
  EXPECT_EQ(Split("", false), std::vector<std::string>{""});
  EXPECT_TRUE(Split("", true).empty());
  EXPECT_EQ(Split("\\ x\\n,y\\", false), (std::vector<std::string>{" x", "y"}));
  EXPECT_EQ(Split("a\\tb", false), std::vector<std::string>{"a\tb"});
}

TEST(KesString, Flags2str) {
  const char *names[] = {"zero", "one", "two", nullptr};
  char buf[64];
  EXPECT_STREQ(kes_flags2str(buf, sizeof(buf), names, 0x5), "zero,two");
  EXPECT_STREQ(kes_flags2str(buf, sizeof(buf), names, 0), "");
  const char *longnames[] = {"generic", "broker", "topic", nullptr};
  char small[8];
  kes_flags2str(small, sizeof(small), longnames, 0x7);
  EXPECT_STREQ(small, "gener..");
}

TEST(KesString, HashAndCompare) {
  EXPECT_EQ(kes_string_hash("\xff", -1), 5381u * 33 - 1);
  EXPECT_EQ(kes_string_hash("abc", 0), 5381u);
  EXPECT_EQ(kes_string_hash("abc", 2), kes_string_hash("ab", -1));
  EXPECT_EQ(kes_strcmp(nullptr, "a"), -1);
  EXPECT_EQ(kes_strcmp("a", nullptr), 1);
  EXPECT_EQ(kes_strcmp(nullptr, nullptr), 0);
  EXPECT_LT(kes_strcmp("a", "b"), 0);
  const char *a = "x", *b = "y";
  EXPECT_LT(kes_strcmp3(&a, &b), 0);
}

TEST(KesString, Strcasestr) {
  const char *h = "Hello World";
  EXPECT_EQ(_kes_strcasestr(h, "WORLD"), h + 6);
  EXPECT_EQ(_kes_strcasestr(h, "lo w"), h + 3);
  EXPECT_EQ(_kes_strcasestr(h, "hello world"), h);
  EXPECT_EQ(_kes_strcasestr(h, ""), nullptr);
  EXPECT_EQ(_kes_strcasestr("ab", "abc"), nullptr);
  const char *aaab = "aaab";
  EXPECT_EQ(_kes_strcasestr(aaab, "AB"), aaab + 2);
  EXPECT_EQ(_kes_strcasestr(h, "xyz"), nullptr);
}

ssize_t Render(const char *key, char *buf, size_t size, void *) {
  if (strcmp(key, "missing") == 0) return -1;
  std::string v = std::string("<") + key + ">";
  if (buf) snprintf(buf, size, "%s", v.c_str());
  return static_cast<ssize_t>(v.size());
}

TEST(KesString, Render) {
  char err[128];
  char *out = kes_string_render("plain text", err, sizeof(err), Render, nullptr);
  EXPECT_STREQ(out, "plain text");
  free(out);
  out = kes_string_render("a %{b} c %{d}", err, sizeof(err), Render, nullptr);
  EXPECT_STREQ(out, "a <b> c <d>");
  free(out);
  std::string big(1000, 'k');
  std::string templ = "%{" + big + "}%{x}";
  out = kes_string_render(templ.c_str(), err, sizeof(err), Render, nullptr);
  EXPECT_EQ(std::string(out), "<" + big + "><x>");
  free(out);
  EXPECT_EQ(kes_string_render("x%{unclosed", err, sizeof(err), Render, nullptr), nullptr);
  EXPECT_STREQ(err, "Missing close-brace } for %{unclosed at 0");
  EXPECT_EQ(kes_string_render("%{a}yy%{bbbbbbbbbbbbbbbbbbbbbb", err, sizeof(err), Render, nullptr),
            nullptr);
  EXPECT_STREQ(err, "Missing close-brace } for %{bbbbbbbbbbbbb at 4");
  EXPECT_EQ(kes_string_render("%{missing}", err, sizeof(err), Render, nullptr), nullptr);
  EXPECT_STREQ(err, "Property not available: \"missing\"");
}

TEST(KesString, Strtup) {
  kes_strtup_t *t = kes_strtup_new0("name-x", 4, "value", -1);
  EXPECT_STREQ(t->name, "name");
  EXPECT_STREQ(t->value, "value");
  kes_strtup_t *d = kes_strtup_dup(t);
  EXPECT_STREQ(d->value, "value");
  kes_strtup_destroy(t);
  kes_strtup_free(d);
  t = kes_strtup_new("n", nullptr);
  EXPECT_EQ(t->value, nullptr);
  kes_strtup_destroy(t);
}

TEST(KesBase64, EncodeDecode) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto &c : cases) {
    kes_chariov_t in{const_cast<char *>(c.plain.data()), c.plain.size()}, out;
    kes_base64_encode(&in, &out);
    EXPECT_EQ(std::string(out.ptr, out.size), c.encoded);
    kes_chariov_t enc{out.ptr, out.size}, dec;
    ASSERT_EQ(kes_base64_decode(&enc, &dec), 0) << c.encoded;
    EXPECT_EQ(std::string(dec.ptr, dec.size), c.plain);
    EXPECT_EQ(dec.ptr[dec.size], '\0');
    free(dec.ptr);
    free(out.ptr);
  }
  kes_chariov_t six{const_cast<char *>("Zm9vYm"), 6}, out{nullptr, 99};
  EXPECT_EQ(kes_base64_decode(&six, &out), -1);
  EXPECT_EQ(out.size, 99u);
  kes_chariov_t bad{const_cast<char *>("Z!!="), 4};
  EXPECT_EQ(kes_base64_decode(&bad, &out), -1);
  EXPECT_EQ(out.ptr, nullptr);
}

TEST(KesRegex, MatchAndCompileErrors) {
  char err[128] = "";
  EXPECT_EQ(kes_regex_match("^top.*s$", "topics", err, sizeof(err)), 1);
  EXPECT_EQ(kes_regex_match("^top.*s$", "topic", err, sizeof(err)), 0);
  EXPECT_STREQ(err, "");
  EXPECT_EQ(kes_regex_match("(", "x", err, sizeof(err)), 0)
      << "a pattern that does not compile matches nothing";
  EXPECT_STRNE(err, "") << "and says why";
  kes_regex_t *re = kes_regex_comp("a|b", err, sizeof(err));
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(kes_regex_exec(re, "xbx"), 1);
  EXPECT_EQ(kes_regex_exec(re, "xyz"), 0);
  kes_regex_destroy(re);
}

TEST(KesString, QsortWithContext) {
  int v[] = {3, 1, 2};
  int sign = -1;
  kes_qsort_r(
      v, 3, sizeof(int),
      [](const void *a, const void *b, void *op) {
        return *static_cast<int *>(op) * (*static_cast<const int *>(a) - *static_cast<const int *>(b));
      },
      &sign);
  EXPECT_EQ(v[0], 3);
  EXPECT_EQ(v[2], 1);
}

TEST(KesString, Hexdump) {
  char *text = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&text, &len);
  kes_hexdump(fp, "t", "AB\x01", 3);
  fclose(fp);
  std::string expect = "t hexdump (3 bytes):\n00000000: " + std::string("41 42 01 ") +
                       std::string(48 - 9, ' ') + " AB." + std::string(13, ' ') + "\n";
  EXPECT_EQ(std::string(text, len), expect);
  free(text);
}

}  // namespace
