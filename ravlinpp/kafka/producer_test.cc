// The producer's calls and its Close on two threads, against a mock cluster
// of the test's own whose broker answers slowly: Close runs while a call
// waits inside the library for its answer. Close must wait for it, and the
// call after Close gets the closed-client error; the sanitizers judge the
// overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "ravlin_mock.h"
#include "ravlinpp/kafka/producer.h"

namespace ravlin::cpp {
namespace {

using namespace std::chrono_literals;

bool Closed(const Error& e) { return e.Code() == RAVLIN_RESP_ERR__STATE; }

// A one-broker mock cluster that records the requests its broker gets.
class Cluster {
 public:
  Cluster() {
    char err[256];
    host_ = ravlin_new(RAVLIN_PRODUCER, ravlin_conf_new(), err, sizeof err);
    mc_ = ravlin_mock_cluster_new(host_, 1);
  }
  ~Cluster() {
    ravlin_mock_cluster_destroy(mc_);
    ravlin_destroy(host_);
  }
  std::string Bootstrap() const { return ravlin_mock_cluster_bootstraps(mc_); }
  void Topic(const std::string& name) { ASSERT_EQ(ravlin_mock_topic_create(mc_, name.c_str(), 1, 1), 0); }
  // From now on every answer takes rttMs, and only new requests count.
  void Slow(int rttMs) {
    ASSERT_EQ(ravlin_mock_broker_set_rtt(mc_, 1, rttMs), RAVLIN_RESP_ERR_NO_ERROR);
    ravlin_mock_start_request_tracking(mc_);
    ravlin_mock_clear_requests(mc_);
  }
  bool Got(std::int16_t apiKey) {
    std::size_t n = 0;
    ravlin_mock_request_t** reqs = ravlin_mock_get_requests(mc_, &n);
    bool got = false;
    for (std::size_t i = 0; i < n; ++i) got = got || ravlin_mock_request_api_key(reqs[i]) == apiKey;
    ravlin_mock_request_destroy_array(reqs, n);
    return got;
  }

 private:
  ravlin_t* host_ = nullptr;
  ravlin_mock_cluster_t* mc_ = nullptr;
};

TEST(ProducerClose, WaitsForACallInsideTheLibrary) {
  const std::string topic = "close-race";
  Message msg;
  msg.TopicPartition_.Topic = topic;
  msg.TopicPartition_.Partition = RAVLIN_PARTITION_UA;
  msg.Value = "v";
  TopicPartition at;
  at.Topic = topic;
  at.Partition = 0;
  at.Offset_ = 0;
  enum Outcome { Ok, Failed, ClosedClient };
  auto outcome = [](const auto& r) { return r ? Ok : Closed(r.error()) ? ClosedClient : Failed; };
  constexpr std::int16_t kNone = -1, kProduce = 0, kListOffsets = 2, kMetadata = 3;
  struct Call {
    const char* name;
    std::int16_t apiKey;  // the request the call waits for, if any
    std::function<Outcome(Producer&)> run;
  };
  const std::vector<Call> calls = {
      {"Produce", kNone, [&](Producer& p) { return outcome(p.Produce(msg)); }},
      {"Purge", kNone, [&](Producer& p) { return outcome(p.Purge(RAVLIN_PURGE_F_QUEUE)); }},
      {"GetFatalError", kNone, [&](Producer& p) { return outcome(p.GetFatalError()); }},
      {"GetMetadata", kMetadata, [&](Producer& p) { return outcome(p.GetMetadata(nullptr, true, 10000)); }},
      {"QueryWatermarkOffsets", kListOffsets,
       [&](Producer& p) { return outcome(p.QueryWatermarkOffsets(topic, 0, 10000)); }},
      {"OffsetsForTimes", kListOffsets, [&](Producer& p) { return outcome(p.OffsetsForTimes({at}, 10000)); }},
      // A Flush that Close interrupts reports what is outstanding.
      {"Flush", kProduce,
       [&](Producer& p) {
         (void)p.Produce(msg);
         int left = p.Flush(10000);
         return p.IsClosed() ? ClosedClient : left == 0 ? Ok : Failed;
       }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    Cluster cluster;
    cluster.Topic(topic);  // an offset query makes no topic
    auto p = Producer::New(ConfigMap{{"bootstrap.servers", cluster.Bootstrap()}});
    ASSERT_TRUE(p) << p.error().String();
    // The topic and its leader known while the broker is still quick.
    auto wm = (*p)->QueryWatermarkOffsets(topic, 0, 10000);
    ASSERT_TRUE(wm) << wm.error().String();
    cluster.Slow(500);
    std::atomic<bool> calling{false};
    Outcome last = Ok;  // of the last call before the closed client was reported
    std::thread loop([&] {
      for (Outcome r; calling = true, (r = c.run(**p)) != ClosedClient;) last = r;
    });
    while (!calling) std::this_thread::yield();
    for (auto until = std::chrono::steady_clock::now() + 30s;
         c.apiKey != kNone && !cluster.Got(c.apiKey) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    (*p)->Close();
    loop.join();
    EXPECT_EQ(last, Ok) << "the call in progress did not get its answer";
    EXPECT_EQ(c.run(**p), ClosedClient);
  }
}

}  // namespace
}  // namespace ravlin::cpp
