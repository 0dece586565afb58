#include "pkg/operator-runtime/jolokia/jolokia.h"

#include <httplib.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace ostrel::operator_runtime::jolokia {
namespace {

using namespace std::chrono_literals;

// An agent stand-in on 127.0.0.1 answering "/jolokia/" with a fixed status
// and body, and keeping the last request.
class Agent {
 public:
  Agent() {
    server_.Post("/jolokia/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      body_ = req.body;
      type_ = req.get_header_value("Content-Type");
      res.status = status_;
      res.set_content(answer_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Agent() {
    server_.stop();
    thread_.join();
  }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  JolokiaQuery Query() const { return {"127.0.0.1:" + std::to_string(port_), "http"}; }
  std::pair<std::string, std::string> Last() {
    std::lock_guard lock(mu_);
    return {body_, type_};
  }

 private:
  httplib::Server server_;
  std::mutex mu_;  // guards the fields below
  int status_ = 200;
  std::string answer_, body_, type_;
  int port_ = 0;
  std::thread thread_;
};

const log::Logger kLog;
const http::Client kClient(http::Transport{}, 5s, false);

constexpr char kURP[] = "kafka.server:name=UnderReplicatedPartitions,type=ReplicaManager";
constexpr char kState[] = "kafka.server:name=BrokerState,type=KafkaServer";

std::string Ok(const char* mbean, const char* value, int timestamp = 1700000000) {
  return std::string(R"({"request":{"mbean":")") + mbean + R"(","type":"read"},"value":)" + value +
         R"(,"timestamp":)" + std::to_string(timestamp) + R"(,"status":200})";
}

TEST(GetStats, BulkReadKeyedByMBean) {
  Agent agent;
  agent.Answer(200, "[" + Ok(kURP, R"({"Value":0})") + "," + Ok(kState, R"({"Value":3})", 1700000001) + "]");
  auto [entry, err] = agent.Query().GetStats({}, kClient, {{ReadRequest, kURP}, {ReadRequest, kState}}, kLog);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(entry.HttpStatus, 200u);
  ASSERT_EQ(entry.Stats.size(), 2u);
  EXPECT_EQ(entry.Stats[kState]["Value"], 3);
  EXPECT_EQ(entry.Timestamp, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  auto [body, type] = agent.Last();
  EXPECT_EQ(body, std::string(R"([{"type":"read","mbean":")") + kURP + R"("},{"type":"read","mbean":")" + kState +
                      R"("}])");
  EXPECT_EQ(type, "application/json");
}

TEST(GetStats, FirstFailingRequestEndsTheCall) {
  Agent agent;
  agent.Answer(200, "[" + Ok(kURP, R"({"Value":0})") +
                        R"(,{"request":{"type":"read","mbean":"kafka.server:type=nope"},"status":404,)"
                        R"("error":"javax.management.InstanceNotFoundException"}])");
  auto [entry, err] = agent.Query().GetStats({}, kClient, {{ReadRequest, kURP}, {ReadRequest, "x"}}, kLog);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "jolokia query for map[mbean:kafka.server:type=nope type:read] failed with 404");
  ASSERT_NE(err.As<StatusError>(), nullptr);
  EXPECT_EQ(entry.HttpStatus, 404u);
  EXPECT_TRUE(entry.Stats.empty());  // the first element's value is dropped
}

TEST(GetStats, OnlyThePerRequestStatusCounts) {
  Agent agent;
  agent.Answer(500, "[" + Ok(kURP, R"({"Value":7})") + "]");
  auto [entry, err] = agent.Query().GetStats({}, kClient, {{ReadRequest, kURP}}, kLog);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(entry.Stats[kURP]["Value"], 7);
}

TEST(GetStats, CountersKeepEveryDigit) {
  Agent agent;
  const char* value = R"({"Count":9223372036854775807,"Unsigned":18446744073709551615,"Rate":0.1,"Neg":-9007199254740993})";
  agent.Answer(200, "[" + Ok(kURP, value) + "]");
  auto read = ReadMBean(agent.Query(), {}, kClient, kURP, kLog);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, value);
}

TEST(GetStats, UnreadableAnswers) {
  Agent agent;
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"not JSON", "<html>"},
      {"not an array", Ok(kURP, "{}")},
      {"empty", "[]"},
      {"no mbean echoed", R"([{"request":{"type":"read"},"value":{},"status":200}])"},
      {"wrong type", R"([{"request":{"mbean":"x"},"value":{},"status":"200"}])"},
      {"value not an object", R"([{"request":{"mbean":"x"},"value":5,"status":200}])"},
  };
  for (const auto& c : cases) {
    agent.Answer(200, c.body);
    auto [entry, err] = agent.Query().GetStats({}, kClient, {{ReadRequest, kURP}}, kLog);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.As<DecodeError>(), nullptr) << c.name << ": " << err.Text();
    EXPECT_TRUE(entry.Stats.empty());
  }
  agent.Answer(200, "[" + Ok(kURP, ("{\"Value\":\"" + std::string(kMaxResponseBytes, 'x') + "\"}").c_str()) + "]");
  auto [entry, err] = agent.Query().GetStats({}, kClient, {{ReadRequest, kURP}}, kLog);
  ASSERT_TRUE(err);
  EXPECT_NE(err.As<http::ResponseTooLargeError>(), nullptr) << err.Text();
  // An answer without the MBean asked for.
  agent.Answer(200, "[" + Ok(kState, "{}") + "]");
  auto read = ReadMBean(agent.Query(), {}, kClient, kURP, kLog);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().As<DecodeError>(), nullptr);
}

TEST(GoValueText, Forms) {
  EXPECT_EQ(GoValueText(json::Value::parse(R"({"b":[1,"x"],"a":{"z":true,"y":null}})")),
            "map[a:map[y:<nil> z:true] b:[1 x]]");
}

}  // namespace
}  // namespace ostrel::operator_runtime::jolokia
