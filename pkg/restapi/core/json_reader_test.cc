/*
 * Checks the JSON reader, the body encoder and the time type by decoding literal texts into Sample
 * and comparing fields or error strings. Sample and Inner have their own Codec specializations:
 * DecodeJSON hands the reader to Codec<Sample>, which looks up each key, enters it on the reader's
 * path, lets the field's codec read the value and leaves again. Decoded serves texts that must
 * succeed and Failure those that must not, each starting from a fresh Sample. The Errors table
 * compares whole messages, so a change of wording in the reader shows up here.
 */
#include "pkg/restapi/core/json_reader.h"

#include <gtest/gtest.h>

namespace ostrel::restapi::core {

// A record written as the generator writes records.
struct Inner {
  std::int32_t n = 0;
  std::optional<std::string> note;
};
struct Sample {
  std::string name;
  std::string Name;  // differs from "name" only in case
  std::int32_t small = 0;
  std::int64_t big = 0;
  bool flag = false;
  // Optional around the list keeps null or a missing key (no value) apart from [] (an empty
  // vector).
  std::optional<std::vector<Inner>> items;
  std::map<std::string, std::string> tags;
  Time at;
  // Optional around the raw value separates a missing key (no value) from an explicit null (a
  // value that is null).
  std::optional<json::Raw> data;
};

template <>
struct Codec<Inner> {
  static constexpr std::string_view kName = "Inner";
  static constexpr std::string_view kKeys[] = {"n", "note"};
  static nlohmann::ordered_json Encode(const Inner& v) {
    // The ordered object keeps insertion order, so "n" is written before "note" whatever the
    // alphabet says.
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["n"] = v.n;
    // An unset note drops the key altogether instead of writing null.
    if (v.note) o["note"] = *v.note;
    return o;
  }
  static void Decode(Reader& r, Inner& out) {
    r.Object(kName, [&](std::string_view key) {
      int f = FieldIndex(key, kKeys);
      // An unknown key still has a value in the text; Skip consumes it so that the reader stands
      // at the next key.
      if (f < 0) return r.Skip();
      // Enter and Leave must pair up around the value: they build the field path of a type error.
      // The declared spelling goes in, not the one found in the text.
      r.Enter(kKeys[f]);
      if (f == 0) Codec<std::int32_t>::Decode(r, out.n);
      if (f == 1) Codec<std::optional<std::string>>::Decode(r, out.note);
      r.Leave();
    });
  }
};

template <>
struct Codec<Sample> {
  static constexpr std::string_view kName = "Sample";
  // The position in this list is the case number in Decode, so a new key needs its case at the
  // same index. Order also decides folding: "NAME" matches both "name" and "Name" and goes to
  // index 0.
  static constexpr std::string_view kKeys[] = {"name", "Name", "small", "big", "flag", "items", "tags", "at", "data"};
  // The tests only decode a Sample, so this gives a plain JSON null.
  static nlohmann::ordered_json Encode(const Sample&) { return nullptr; }
  static void Decode(Reader& r, Sample& out) {
    r.Object(kName, [&](std::string_view key) {
      int f = FieldIndex(key, kKeys);
      if (f < 0) return r.Skip();
      r.Enter(kKeys[f]);
      switch (f) {
        case 0: Codec<std::string>::Decode(r, out.name); break;
        case 1: Codec<std::string>::Decode(r, out.Name); break;
        case 2: Codec<std::int32_t>::Decode(r, out.small); break;
        case 3: Codec<std::int64_t>::Decode(r, out.big); break;
        case 4: Codec<bool>::Decode(r, out.flag); break;
        case 5: Codec<std::optional<std::vector<Inner>>>::Decode(r, out.items); break;
        case 6: Codec<std::map<std::string, std::string>>::Decode(r, out.tags); break;
        case 7: Codec<Time>::Decode(r, out.at); break;
        case 8: Codec<std::optional<json::Raw>>::Decode(r, out.data); break;
      }
      r.Leave();
    });
  }
};

namespace {

// A failed decode is recorded without ending the test, and the partly filled record is still
// returned. The error is read only when the check fails, as the streamed message is not evaluated
// otherwise.
Sample Decoded(std::string_view text) {
  Sample s;
  auto r = DecodeJSON(text, s);
  EXPECT_TRUE(r) << text << ": " << r.error();
  return s;
}

// The "no error" text makes a wrongly accepted input appear as a plain mismatch in the caller's
// comparison.
std::string Failure(std::string_view text) {
  Sample s;
  auto r = DecodeJSON(text, s);
  return r ? "no error" : r.error();
}

TEST(Decode, KeysMatchExactlyThenFoldedAndLaterKeysWin) {
  Sample s = Decoded(R"({"NAME":"a","Name":"b","SMALL":1,"small":2,"unknown":{"x":[1,{"y":null}]},"ſmall":3})");
  EXPECT_EQ(s.name, "a");  // "NAME" folds to the first field that matches
  EXPECT_EQ(s.Name, "b");  // exact match wins over folding
  EXPECT_EQ(s.small, 3);   // "ſmall" (long s) folds to "small"; the last key wins
}

TEST(Decode, NullsMissingKeysAndLists) {
  // Null leaves name at its default and note unset, "at" and "data" are missing, and the repeated
  // key "a" within tags keeps its later value.
  Sample s = Decoded(R"({"name":null,"items":[{"n":1,"note":"x"},{"n":2,"note":null}],"tags":{"a":"1","a":"2"}})");
  EXPECT_EQ(s.name, "");
  ASSERT_TRUE(s.items);
  ASSERT_EQ(s.items->size(), 2u);
  EXPECT_EQ((*s.items)[0].note, "x");
  EXPECT_FALSE((*s.items)[1].note);
  EXPECT_EQ(s.tags.at("a"), "2");
  EXPECT_TRUE(s.at.IsZero());
  EXPECT_FALSE(s.data);
  s = Decoded(R"({"items":null,"data":null})");
  EXPECT_FALSE(s.items);
  ASSERT_TRUE(s.data);  // a JSON value may be null itself
  EXPECT_TRUE(s.data->IsNull());
  s = Decoded(R"({"items":[],"data":{"k":[1,"x"]}})");
  ASSERT_TRUE(s.items);
  EXPECT_TRUE(s.items->empty());
  EXPECT_EQ(json::Marshal(s.data->Get()), R"({"k":[1,"x"]})");
  // A top-level null with spaces around it is accepted and leaves the record at its defaults.
  EXPECT_EQ(Decoded("  null  ").small, 0);
}

TEST(Decode, NumbersAndStrings) {
  Sample s = Decoded(R"({"small":-2147483648,"big":9223372036854775807,"name":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})");
  EXPECT_EQ(s.small, INT32_MIN);
  EXPECT_EQ(s.big, INT64_MAX);
  EXPECT_EQ(s.name, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  // Lone surrogates and invalid UTF-8 become U+FFFD, as the services' clients read them.
  EXPECT_EQ(Decoded("{\"name\":\"\\ud800x\xff\"}").name, "\xEF\xBF\xBDx\xEF\xBF\xBD");
}

TEST(Decode, Errors) {
  // Type errors start with "json:" and name the path of fields without list indexes, as in
  // Sample.items.n; syntax errors name the offending character. In [1 2] the 1 is already a wrong
  // type for Inner, yet the syntax error after it is the one reported.
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"small":2147483648})", "json: cannot unmarshal number 2147483648 into field Sample.small of type int32"},
      {R"({"small":1.5})", "json: cannot unmarshal number 1.5 into field Sample.small of type int32"},
      {R"({"big":1e3})", "json: cannot unmarshal number 1e3 into field Sample.big of type int64"},
      {R"({"small":"1"})", "json: cannot unmarshal string into field Sample.small of type int32"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field Sample.flag of type bool"},
      {R"({"name":7})", "json: cannot unmarshal number into field Sample.name of type string"},
      {R"({"items":[{"n":{}}]})", "json: cannot unmarshal object into field Sample.items.n of type int32"},
      {R"({"items":{}})", "json: cannot unmarshal object into field Sample.items of type list"},
      {R"([1,2])", "json: cannot unmarshal array into value of type Sample"},
      {R"("text")", "json: cannot unmarshal string into value of type Sample"},
      {R"({"at":"yesterday"})",
       "json: cannot unmarshal string into field Sample.at of type time: parsing time \"yesterday\" as RFC 3339: "
       "not of the form 2006-01-02T15:04:05Z07:00"},
      // Syntax errors.
      {"<html><body>Bad Gateway</body></html>", "invalid character '<' looking for beginning of value"},
      {R"({"name":"a")", "unexpected end of JSON input"},
      {R"({"name":"a"} x)", "invalid character 'x' after top-level value"},
      {R"({"name" "a"})", "invalid character '\"' after object key"},
      {R"({"name":"a" "b"})", "invalid character '\"' after object key:value pair"},
      {R"({"items":[1 2]})", "invalid character '2' after array element"},
      {R"({"items":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({,})", "invalid character ',' looking for beginning of object key string"},
      {"{\"name\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      {R"({"small":-})", "invalid character '}' in numeric literal"},
      {R"({"flag":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"name":"\x"})", "invalid character 'x' in string escape code"},
      {"", "unexpected end of JSON input"},
      // A type error is reported, unless the text is not JSON at all.
      {R"({"small":"1","x":})", "invalid character '}' looking for beginning of value"},
      {std::string(20000, '[') + std::string(20000, ']'), "exceeded max depth"},
      {R"({"unknown":)" + std::string(20000, '[') + std::string(20000, ']') + "}", "exceeded max depth"},
  };
  // Only the first 60 bytes label a failure, since the nesting cases are 40,000 bytes or longer.
  for (const auto& c : cases) EXPECT_EQ(Failure(c.text), c.want) << c.text.substr(0, 60);
}

TEST(Decode, LargeBodies) {
  // 100 MiB: a long text under an unknown key and many list entries.
  std::string text = R"({"unknown":")" + std::string(90u << 20, 'x') + R"(","items":[)";
  // The text under "unknown" is 94,371,840 bytes. Two million entries of seven bytes with their
  // commas add 15,999,999, which takes the whole past the 104,857,600 bytes asserted below.
  const int n = 2'000'000;
  for (int i = 0; i < n; ++i) text += i ? ",{\"n\":7}" : "{\"n\":7}";
  text += "]}";
  ASSERT_GT(text.size(), 100u << 20);
  Sample s = Decoded(text);
  ASSERT_TRUE(s.items);
  EXPECT_EQ(s.items->size(), static_cast<std::size_t>(n));
  EXPECT_EQ(s.items->back().n, 7);
  // A JSON value with invalid UTF-8 is an error, not a crash.
  EXPECT_NE(Failure("{\"data\":\"\xff\"}").find("of type json"), std::string::npos);
}

TEST(Decode, TypeErrorsLeaveTheRestDecoded) {
  Sample s;
  // The type error comes before "name", so the value "kept" proves that decoding went on after it
  // while the call still reports failure.
  auto r = DecodeJSON(R"({"small":"x","name":"kept"})", s);
  ASSERT_FALSE(r);
  EXPECT_EQ(s.name, "kept");
}

TEST(Time, ParseAndFormat) {
  // The seconds count from 1970 in UTC, so the offset is subtracted: +02:00 turns 1709251199 into
  // 1709243999, and -00:30 turns local midnight into 1800. The output keeps the offset but drops
  // trailing zeros of the fraction.
  struct Case {
    std::string in, out;
    std::int64_t seconds;
  } cases[] = {
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z", 1709251199},
      {"2024-02-29T23:59:59.120000000+02:00", "2024-02-29T23:59:59.12+02:00", 1709243999},
      {"1970-01-01T00:00:00.000000001-00:30", "1970-01-01T00:00:00.000000001-00:30", 1800},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", Time::kZeroUnix},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->Unix, c.seconds) << c.in;
    EXPECT_EQ(t->Format(), c.out);
  }
  EXPECT_TRUE(Time::Parse("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(Time{}.Format(), "0001-01-01T00:00:00Z");
  // FormatSeconds cuts the fraction and does not round, so 59.5 stays 59.
  EXPECT_EQ(Time::Parse("2024-02-29T23:59:59.5+02:00")->FormatSeconds(), "2024-02-29T23:59:59+02:00");
  // Each text breaks one rule: a day that does not exist, hour 24, no zone, a space for the T, an
  // empty fraction, ten fraction digits, an offset without a colon, and trailing text.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:00:00", "2024-01-01 00:00:00Z",
                          "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00.1234567890Z", "2024-01-01T00:00:00+2400",
                          "2024-01-01T00:00:00Zjunk"})
    EXPECT_FALSE(Time::Parse(bad)) << bad;
}

TEST(Encode, BodiesAreCompactWithALineFeed) {
  Inner i;
  i.n = 7;
  i.note = "<a&b>\u2028";
  EXPECT_EQ(EncodeBody(i), "{\"n\":7,\"note\":\"\\u003ca\\u0026b\\u003e\\u2028\"}\n");
}

}  // namespace
}  // namespace ostrel::restapi::core
