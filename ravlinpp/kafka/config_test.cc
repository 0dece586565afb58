#include "ravlinpp/kafka/config.h"

#include <gtest/gtest.h>

#include "ravlinpp/kafka/producer.h"

namespace ravlin::cpp {
namespace {

// The size argument carries the buffer's capacity into the call. A result other than OK becomes
// "<unset>", so a failed comparison prints that instead of stale buffer content.
std::string ConfGet(ravlin_conf_t* c, const char* k) {
  char buf[256];
  std::size_t n = sizeof buf;
  if (ravlin_conf_get(c, k, buf, &n) != RAVLIN_CONF_OK) return "<unset>";
  return buf;
}
// Topic-level properties sit in a separate object inside the client configuration. The null test
// comes first, so a configuration without a default topic part also reads as "<unset>".
std::string TopicConfGet(ravlin_conf_t* c, const char* k) {
  char buf[256];
  std::size_t n = sizeof buf;
  ravlin_topic_conf_t* t = ravlin_conf_get_default_topic_conf(c);
  if (!t || ravlin_topic_conf_get(t, k, buf, &n) != RAVLIN_CONF_OK) return "<unset>";
  return buf;
}

// For "a=b=c" the key is "a" and the rest, "b=c", is the value; "e=" stores an empty string. The
// refused "abc" must add nothing, hence the final size of 2.
TEST(ConfigMap, SetSplitsAtTheFirstEquals) {
  ConfigMap m;
  ASSERT_TRUE(m.Set("a=b=c"));
  ASSERT_TRUE(m.Set("e="));
  EXPECT_EQ(std::get<std::string>(*m.Get("a", std::monostate{})), "b=c");
  EXPECT_EQ(std::get<std::string>(*m.Get("e", std::monostate{})), "");
  auto bad = m.Set("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_EQ(bad.error().String(), "Expected key=value");
  EXPECT_EQ(m.size(), 2u);
}

TEST(ConfigMap, TopicKeysLiveInTheDefaultTopicConfig) {
  ConfigMap m;
  EXPECT_EQ(std::get<std::int64_t>(*m.Get("{topic}.acks", std::int64_t{7})), 7);  // no nested map: default
  ASSERT_TRUE(m.SetKey("{topic}.acks", std::int64_t{1}));
  auto nested = std::get<ConfigMap>(*m.Get("default.topic.config", std::monostate{}));
  EXPECT_EQ(std::get<std::int64_t>(*nested.Get("acks", std::monostate{})), 1);
  EXPECT_EQ(std::get<std::int64_t>(*m.Get("{topic}.acks", std::monostate{})), 1);
}

// The second argument of Get is both the default and the expected kind: a string default refuses
// the stored integer, while std::monostate accepts the value as it is.
TEST(ConfigMap, KindMismatchNamesGoTypes) {
  ConfigMap m{{"group.id", std::int64_t{5}}};
  auto r = m.Get("group.id", std::string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "group.id expects type string, not int");
  EXPECT_EQ(std::get<std::int64_t>(*m.Get("group.id", std::monostate{})), 5);
  // extract keeps the key on failure and removes it on success.
  EXPECT_FALSE(m.extract("group.id", true));
  EXPECT_TRUE(m.Has("group.id"));
  EXPECT_TRUE(m.extract("group.id", std::int64_t{0}));
  EXPECT_FALSE(m.Has("group.id"));
}

TEST(ConfigMap, ConversionTable) {
  struct Case {
    ConfigMap m;
    std::string err;  // empty: converts
  };
  // A map is accepted as the value of "default.topic.config" but not one level deeper, so the
  // error names the inner key "acks".
  ConfigMap nestedNested{{"acks", ConfigMap{{"x", std::string("1")}}}};
  std::vector<Case> cases = {
      {ConfigMap{{"linger.ms", std::int64_t{5}}, {"enable.idempotence", false}, {"client.id", std::string("c")}}, ""},
      {ConfigMap{{"linger.ms", 3.5}}, "Invalid value type float64 for key linger.ms (expected string,bool,int,ConfigMap)"},
      {ConfigMap{{"linger.ms", 5}}, "Invalid value type int32 for key linger.ms (expected string,bool,int,ConfigMap)"},
      {ConfigMap{{"x.nested", ConfigMap{}}}, "Invalid type for key x.nested"},
      {ConfigMap{{"default.topic.config", nestedNested}}, "Invalid type for key acks"},
      {ConfigMap{{"no.such.property", std::string("1")}}, "No such configuration property: \"no.such.property\""},
  };
  // The cases show that an integer has to be stored as std::int64_t: a plain 5 is an int and is
  // refused as int32. A successful convert hands over a library object that the test must destroy.
  for (auto& c : cases) {
    auto r = c.m.convert();
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().String();
      ravlin_conf_destroy(*r);
    } else {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Code(), RAVLIN_RESP_ERR__INVALID_ARG);
      EXPECT_EQ(r.error().String(), c.err);
    }
  }
}

TEST(ConfigMap, ConversionSetsSoftwareNameUnlessGivenAndTopicConfig) {
  auto r = ConfigMap{{"default.topic.config", ConfigMap{{"acks", std::string("all")}}}}.convert();
  ASSERT_TRUE(r);
  EXPECT_EQ(ConfGet(*r, "client.software.name"), "ostrel-kafka-binding");
  EXPECT_EQ(ConfGet(*r, "client.software.version"), "2.8.0");
  // The topic property was set as "all" but reads back as "-1", the library's own form of the same
  // setting.
  EXPECT_EQ(TopicConfGet(*r, "acks"), "-1");
  ravlin_conf_destroy(*r);
  auto own = ConfigMap{{"client.software.name", std::string("mine")},
                       {"x", TextValue{"main.T", [] { return std::string("t"); }}}}
                 .convert();
  ASSERT_FALSE(own);  // "x" is no property, but the text form was used
  EXPECT_NE(own.error().String().find("\"x\""), std::string::npos);
  auto mine = ConfigMap{{"client.software.name", std::string("mine")}}.convert();
  ASSERT_TRUE(mine);
  EXPECT_EQ(ConfGet(*mine, "client.software.name"), "mine");
  ravlin_conf_destroy(*mine);
}

TEST(ConfigMap, VersionCheck) {
  EXPECT_TRUE(versionCheck());
  // The accepted 0x02060100 is 0x020600FF plus one, so these two calls test both sides of the
  // oldest allowed version.
  EXPECT_TRUE(versionCheckOf(0x02060100, "2.6.1-pre"));
  auto old = versionCheckOf(0x020600FF, "2.6.0");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Code(), RAVLIN_RESP_ERR__NOT_IMPLEMENTED);
  EXPECT_TRUE(old.error().String().ends_with(": libravlin version 2.6.0 (0x20600ff) detected"));
  EXPECT_EQ(LibraryVersion(), (std::pair<int, std::string>{0x020800FF, "2.8.0"}));
}

TEST(Producer, ConstructionRefusalsLeaveTheCallersMapAlone) {
  struct Case {
    ConfigMap m;
    std::string err;
  };
  std::vector<Case> cases = {
      {ConfigMap{{"delivery.report.only.error", true}},
       "delivery.report.only.error=true is not supported by the ostrel kafka binding"},
      {ConfigMap{{"binding.delivery.report.fields", std::string("key, value")}}, "unknown message field:  value"},
      {ConfigMap{{"binding.delivery.report.fields", std::int64_t{1}}},
       "binding.delivery.report.fields expects type string, not int"},
      {ConfigMap{{"binding.events.channel.size", std::string("10")}},
       "binding.events.channel.size expects type int, not string"},
      {ConfigMap{{"binding.logs.channel", std::string("x")}},
       "binding.logs.channel expects type chan kafka.LogEvent, not string"},
  };
  for (auto& c : cases) {
    // New takes its binding settings out of a map while it validates them. The unchanged entry
    // count shows that this happened on a copy, even when construction fails halfway.
    auto before = c.m.entries().size();
    auto p = Producer::New(c.m);
    ASSERT_FALSE(p) << c.err;
    EXPECT_EQ(p.error().String(), c.err);
    EXPECT_EQ(c.m.entries().size(), before);
  }
  ConfigMap ok{{"delivery.report.only.error", false}, {"bootstrap.servers", std::string("127.0.0.1:1")}};
  auto p = Producer::New(ok);
  ASSERT_TRUE(p) << p.error().String();
  EXPECT_TRUE(ok.Has("delivery.report.only.error"));
  (*p)->Close();
  (*p)->Close();
  // A second Close is harmless, and calls on the closed producer answer from its state: zero for
  // the counts, a state error for the fatal-error test, and a refusal for Produce.
  EXPECT_EQ((*p)->Len(), 0);
  EXPECT_EQ((*p)->Flush(100), 0);
  EXPECT_EQ((*p)->TestFatalError(RAVLIN_RESP_ERR__FAIL, "x"), RAVLIN_RESP_ERR__STATE);
  Message m;
  m.TopicPartition_.Topic = "t";
  auto closed = (*p)->Produce(m);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().String(), "Operation not allowed on closed client");
}

// Three names are refused with the same code before anything is queued: an absent topic, an empty
// one, and one of 600 characters, where Kafka allows 249.
TEST(Producer, MessageWithoutTopicAndRefusedTopicName) {
  auto p = Producer::New(ConfigMap{{"bootstrap.servers", std::string("127.0.0.1:1")}});
  ASSERT_TRUE(p);
  Message m;
  EXPECT_EQ((*p)->Produce(m).error().Code(), RAVLIN_RESP_ERR__INVALID_ARG);
  m.TopicPartition_.Topic = "";
  EXPECT_EQ((*p)->Produce(m).error().Code(), RAVLIN_RESP_ERR__INVALID_ARG);
  m.TopicPartition_.Topic = std::string(600, 't');
  EXPECT_EQ((*p)->Produce(m).error().Code(), RAVLIN_RESP_ERR__INVALID_ARG);
}

}  // namespace
}  // namespace ravlin::cpp
