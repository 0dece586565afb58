// The log path: level filter, prefixes, truncation, delivery, and the default
// log line.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ravlin_handle.h"
#include "ravlin_int.h"

namespace {

struct Line {
  const ravlin_t* rk;
  int level;
  std::string fac;
  std::string text;
};
thread_local std::vector<Line>* captured = nullptr;

void Capture(const ravlin_t* rk, int level, const char* fac, const char* buf) {
  captured->push_back({rk, level, fac, buf});
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    captured = &lines;
    conf.log_cb = Capture;
    std::strcpy(ravlin_thread_name, "test");
  }
  void TearDown() override { captured = nullptr; }
  std::vector<Line> lines;
  ravlin_log_conf_t conf;
};

TEST_F(LogTest, LevelFilterAndPrefixes) {
  conf.log_level = 6;
  ravlin_log0(&conf, nullptr, nullptr, 7, RAVLIN_DBG_GENERIC, "DBG", "hidden %d", 1);
  ravlin_log0(&conf, nullptr, nullptr, 6, 0, "INIT", "shown %d", 2);
  ravlin_log0(&conf, nullptr, "broker1", 3, 0, "ERROR", "with %s", "prefix");
  conf.log_thread_name = 0;
  ravlin_log0(&conf, nullptr, "broker1", 0, 0, "FATAL", "bare");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, 6);
  EXPECT_EQ(lines[0].fac, "INIT");
  EXPECT_EQ(lines[0].text, "[thrd:test]: shown 2");
  EXPECT_EQ(lines[1].text, "[thrd:test]: broker1: with prefix");
  EXPECT_EQ(lines[2].text, "broker1: bare");
}

TEST_F(LogTest, LongLinesAreTruncated) {
  conf.log_thread_name = 0;
  std::string big(3000, 'x');
  ravlin_log0(&conf, nullptr, nullptr, 6, 0, "LONG", "%s", big.c_str());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, std::string(2047, 'x'));

  // A prefix that fills the line drops the caller's text.
  lines.clear();
  ravlin_log0(&conf, nullptr, big.c_str(), 6, 0, "LONG", "tail");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.size(), 2047u);
  EXPECT_EQ(lines[0].text.find("tail"), std::string::npos);
}

TEST_F(LogTest, HandleLinesGoToTheCallbackOrAreDroppedWithoutLogQueue) {
  ravlin_t rk;
  std::strcpy(rk.name, "ravlin#producer-1");
  rk.conf.log = conf;
  ravlin_log(&rk, 6, "INIT", "to callback");
  ravlin_dbg(&rk, RAVLIN_DBG_QUEUE, "QUEUE", "debug off");
  rk.conf.log.log_level = 7;
  rk.conf.log.debug = RAVLIN_DBG_BROKER;
  ravlin_dbg(&rk, RAVLIN_DBG_QUEUE, "QUEUE", "other context");
  ravlin_dbg(&rk, RAVLIN_DBG_BROKER | RAVLIN_DBG_QUEUE, "BROKER", "debug on");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rk, &rk);
  EXPECT_EQ(lines[1].fac, "BROKER");
  EXPECT_EQ(lines[1].level, 7);

  // log.queue without a log queue yet: dropped, not sent to the callback.
  lines.clear();
  rk.conf.log.log_queue = 1;
  ravlin_log(&rk, 3, "ERROR", "dropped");
  EXPECT_TRUE(lines.empty());

  // Without a callback lines are dropped.
  rk.conf.log.log_queue = 0;
  ravlin_set_logger(&rk, nullptr);
  ravlin_log(&rk, 3, "ERROR", "dropped too");
  EXPECT_TRUE(lines.empty());
  ravlin_set_logger(&rk, Capture);
  ravlin_set_log_level(&rk, 2);
  ravlin_log(&rk, 3, "ERROR", "above level");
  ravlin_log(&rk, 2, "CRIT", "at level");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fac, "CRIT");
}

TEST(LogPrint, DefaultLineFormat) {
  ravlin_t rk;
  std::strcpy(rk.name, "ravlin#consumer-1");
  testing::internal::CaptureStderr();
  ravlin_log_print(&rk, 7, "BROKER", "hello world");
  ravlin_log_print(nullptr, 3, "ERROR", "no handle");
  std::string out = testing::internal::GetCapturedStderr();
  // "%LEVEL|SECONDS.MILLIS|FAC|NAME| TEXT": blank out the time, which varies.
  auto strip_time = [](std::string line) {
    size_t a = line.find('|'), b = line.find('|', a + 1);
    std::string t = line.substr(a + 1, b - a - 1);
    size_t dot = t.find('.');
    EXPECT_NE(dot, std::string::npos) << line;
    EXPECT_EQ(t.size() - dot - 1, 3u) << line;
    EXPECT_EQ(t.find_first_not_of("0123456789."), std::string::npos) << line;
    return line.substr(0, a + 1) + "T" + line.substr(b);
  };
  size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(strip_time(out.substr(0, nl)), "%7|T|BROKER|ravlin#consumer-1| hello world");
  EXPECT_EQ(strip_time(out.substr(nl + 1)), "%3|T|ERROR|| no handle\n");
}

TEST(DebugContexts, FixedList) {
  EXPECT_STREQ(ravlin_get_debug_contexts(),
               "all,generic,broker,topic,metadata,feature,queue,msg,protocol,cgrp,security,"
               "fetch,interceptor,plugin,consumer,admin,eos,mock,assignor,conf");
}

TEST(CrashReport, PrintsLocationAndAborts) {
  EXPECT_DEATH(ravlin_crash("file.cc", 42, "func", nullptr, "broken"),
               "\\*\\*\\* file\\.cc:42:func: broken \\*\\*\\*");
}

}  // namespace
