#include "pkg/operator-runtime/roll/kafka/kafka_roll.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/operator-runtime/roll/rollerror/rollerror.h"
#include "pkg/operator-runtime/roll/testing/fixtures.h"
#include "platform/json/json.h"
#include "platform/kube/fake.h"

namespace ostrel::operator_runtime::roll::kafka {
namespace {

using namespace std::chrono_literals;
namespace re = rollerror;
using roll_utils::ClusterNotRollable;
using roll_utils::ClusterRollable;

const log::Logger kRollLog;

// Answers per pod ordinal (taken from the address); a pod without an answer
// waits until its request is cancelled.
class PerPodClient final : public RollClient {
 public:
  std::map<int, errors::Result<std::int64_t>> answers;
  mutable std::atomic<int> requests{0};
  mutable std::atomic<int> cancelled{0};  // waits that ended on their request's cancellation

  errors::Status BeginShutdown(const Context&, const std::string&, std::int64_t, std::int64_t) const override {
    return {};
  }
  errors::Result<bool> QueryBrokerStatus(const Context&, const JolokiaMetadata& md) const override {
    ++requests;
    auto a = Answer(md);
    if (!a) return std::unexpected(a.error());
    return *a == brokerStateRunning;
  }
  errors::Result<BrokerStatus> QueryClusterStatus(const Context&, const std::string&) const override {
    return BrokerStatus{};
  }
  errors::Result<std::int64_t> QueryJolokiaLogEndOffset(const Context& ctx, const JolokiaMetadata& md) const override {
    return Wait(ctx, md);
  }
  errors::Result<std::int64_t> QueryJolokiaURPs(const Context& ctx, const JolokiaMetadata& md) const override {
    return Wait(ctx, md);
  }
  errors::Result<std::uint64_t> QueryJolokiaVolumeUsage(const Context&, const JolokiaMetadata&) const override {
    return 0;
  }

 private:
  errors::Result<std::int64_t> Answer(const JolokiaMetadata& md) const {
    int ordinal = roll_utils::getParentNameAndOrdinal(md.hostPort.substr(0, md.hostPort.find('.'))).second;
    auto it = answers.find(ordinal);
    if (it == answers.end()) return errors::Fail("no answer");
    return it->second;
  }
  errors::Result<std::int64_t> Wait(const Context& ctx, const JolokiaMetadata& md) const {
    ++requests;
    int ordinal = roll_utils::getParentNameAndOrdinal(md.hostPort.substr(0, md.hostPort.find('.'))).second;
    if (answers.count(ordinal)) return answers.at(ordinal);
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (ctx.Stop.stop_requested()) {
        ++cancelled;
        return std::unexpected(re::New(re::NotFound, "cancelled"));
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::unexpected(re::New(re::NotFound, "never cancelled"));
  }
};

json::Value JolokiaPod(int ordinal) {
  return {{"metadata", {{"name", "kafka-" + std::to_string(ordinal)}, {"namespace", "ns"}}},
          {"spec", {{"containers", {{{"name", "kafka"}, {"ports", {{{"name", "jolokia"}, {"containerPort", 7777}}}}}}}}}};
}

std::unique_ptr<KafkaRoll> Driver(const kube::Writer& kc, std::shared_ptr<PerPodClient> rc, int pods,
                                  std::int64_t desired, bool kraft) {
  std::vector<json::Value> ps;
  for (int i = 0; i < pods; ++i) ps.push_back(JolokiaPod(i));
  auto sts = testing::StatefulSet("ns", "kafka", desired, "RollingUpdate", static_cast<std::int32_t>(desired), {});
  return NewKafkaRollWithRollClient(kRollLog, kc, rc, sts, false, ps, "", kraft);
}

TEST(KafkaRoll, URPCheck) {
  kube::FakeClient kc(&testing::Kinds());
  struct Case {
    const char* name;
    std::map<int, errors::Result<std::int64_t>> answers;
    std::int64_t desired;
    roll_utils::ClusterRollableStatus want;
  } cases[] = {
      {"all zero", {{0, 0}, {1, 0}, {2, 0}}, 3, ClusterRollable},
      {"one with URPs", {{0, 0}, {1, 5}, {2, 0}}, 3, ClusterNotRollable},
      {"more desired than pods", {{0, 0}, {1, 0}, {2, 0}}, 4, ClusterNotRollable},
  };
  for (const auto& c : cases) {
    auto rc = std::make_shared<PerPodClient>();
    rc->answers = c.answers;
    auto d = Driver(kc, rc, 3, c.desired, false);
    auto [status, err] = d->ClusterRollable({});
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(status, c.want) << c.name;
  }
  auto rc = std::make_shared<PerPodClient>();
  rc->answers = {{0, 0}, {1, 5}, {2, 1}};
  auto [state, err] = Driver(kc, rc, 3, 3, false)->queryClusterState({}, false);
  ASSERT_FALSE(err);
  EXPECT_EQ(state.Report(),
            "broker-0 has 0 URPs, broker-1 has 5 URPs, broker-2 has 1 URPs, 3/3 completed, 2/3 under replicated");
}

TEST(KafkaRoll, AFailingPodFailsTheCheckAndCancelsTheOthers) {
  kube::FakeClient kc(&testing::Kinds());
  auto rc = std::make_shared<PerPodClient>();
  // Pod 1 times out; pods 0 and 2 would hang until cancelled.
  rc->answers = {{1, std::unexpected(re::New(re::Timeout, "dial timed out"))}};
  auto [status, err] = Driver(kc, rc, 3, 3, false)->ClusterRollable({});
  EXPECT_EQ(status, ClusterNotRollable);
  ASSERT_TRUE(err);
  EXPECT_EQ(re::ReasonOf(err), "Timeout");
  EXPECT_EQ(err.Text(), "failed to query broker 1 for URPs: dial timed out");
  EXPECT_EQ(rc->requests.load(), 3);
  EXPECT_EQ(rc->cancelled.load(), 2);  // pods 0 and 2, without waiting out their 10 s

  // A caller's stop request ends a check as well.
  auto hang = std::make_shared<PerPodClient>();
  std::stop_source stop;
  Context ctx;
  ctx.Stop = stop.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto [s2, e2] = Driver(kc, hang, 2, 2, false)->ClusterRollable(ctx);
  stopper.join();
  EXPECT_EQ(s2, ClusterNotRollable);
  EXPECT_TRUE(e2);
}

TEST(KafkaRoll, LogEndOffsetCheck) {
  kube::FakeClient kc(&testing::Kinds());
  struct Case {
    std::map<int, errors::Result<std::int64_t>> answers;
    roll_utils::ClusterRollableStatus want;
  } cases[] = {
      {{{0, 5000}, {1, 4000}}, ClusterRollable},     // a lag of exactly 1000 passes
      {{{0, 5000}, {1, 3999}}, ClusterNotRollable},  //
      {{{0, 5000}, {1, -1}}, ClusterNotRollable},    // unreachable
  };
  for (const auto& c : cases) {
    auto rc = std::make_shared<PerPodClient>();
    rc->answers = c.answers;
    auto [status, err] = Driver(kc, rc, 2, 2, true)->ClusterRollable({});
    EXPECT_FALSE(err);
    EXPECT_EQ(status, c.want);
  }
}

TEST(KafkaRoll, PreAndPostRoll) {
  kube::FakeClient kc(&testing::Kinds());
  auto rc = std::make_shared<PerPodClient>();
  rc->answers = {{0, 3}, {1, 2}, {2, std::unexpected(re::New(re::NotFound, "down"))}};
  auto brokers = Driver(kc, rc, 3, 3, false);
  EXPECT_TRUE(*brokers->PostRoll({}, 0));
  EXPECT_FALSE(*brokers->PostRoll({}, 1));  // not running yet
  auto failed = brokers->PostRoll({}, 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "failed to fetch broker running for kafka-2");
  EXPECT_EQ(re::ReasonOf(failed.error()), "");
  EXPECT_TRUE(re::IsFatal(failed.error()));
  auto missing = brokers->PostRoll({}, 7);
  EXPECT_EQ(missing.error().Text(), "failed to find broker client for kafka-7");
  EXPECT_EQ(re::ReasonOf(missing.error()), "NotFound");

  EXPECT_TRUE(*brokers->PreRoll({}, 1));
  EXPECT_FALSE(*brokers->PreRoll({}, 9));  // no such pod: not done, no error

  int before = rc->requests.load();
  EXPECT_TRUE(*Driver(kc, rc, 3, 3, true)->PostRoll({}, 0));  // KRaft controllers: nothing asked
  EXPECT_EQ(rc->requests.load(), before);
}

TEST(RollError, Classes) {
  EXPECT_FALSE(re::IsTransient({}));
  EXPECT_FALSE(re::IsFatal({}));
  for (const auto& r : {re::Timeout, re::Conflict, re::NotFound}) EXPECT_TRUE(re::IsTransient(re::New(r, "x")));
  for (const auto& r : {re::Invalid, re::Ineligible, re::Unsupported, std::string()})
    EXPECT_TRUE(re::IsFatal(re::New(r, "x")));
  EXPECT_TRUE(re::IsFatal(errors::New("plain")));
  EXPECT_EQ(re::New(re::Invalid, "outer", errors::New("inner")).Text(), "outer: inner");
  EXPECT_FALSE(re::FromHTTPRequestError(errors::New("not a socket failure"), "x"));
}

}  // namespace
}  // namespace ostrel::operator_runtime::roll::kafka
