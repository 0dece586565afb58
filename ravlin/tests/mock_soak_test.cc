// A bounded soak of one mock cluster: a fixed number of cycles, each
// producing a batch and reading it back through group consumers that join,
// commit and leave (six groups at once, their coordinators on the three
// brokers), must leave the process's heap where the warm-up left it. The logs
// are held to a few batches, so what they keep stays constant once the
// warm-up has filled them; whatever grows after that is kept by the mock
// (connections, groups, members, commits, request state) or by the clients,
// not by the data. A cycle takes about two seconds, nearly all of it the
// new members' wait before their first JoinGroup.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#if defined(OSTREL_UNDER_SANITIZER) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOAK_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SOAK_SANITIZER_HEAP 1
#endif
#endif
#ifdef SOAK_SANITIZER_HEAP
/* The sanitizer runtimes' allocator count (GCC ships no header for it). */
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include "mock_test_util.h"

using ravlin_test::LogCapture;
using ravlin_test::MakeConf;
using ravlin_test::WaitUntil;

namespace {

constexpr int kWarmupCycles = 3;
constexpr int kSoakCycles = 4;
constexpr int kGroups = 6;
constexpr int kMessagesPerCycle = 20;
constexpr int kPartitions = 2;
/* What the heap may differ by between the two measurements: allocator and
 * container slack (a few hundred bytes in practice), not a per-cycle cost:
 * 24 group cycles of 700 bytes each would exceed it. */
constexpr int64_t kHeapBound = 16 * 1024;

/* Bytes the program holds on the heap now. Under a sanitizer its allocator's
 * count (freed blocks waiting in quarantine are not counted); otherwise
 * glibc's, over every arena. */
int64_t HeapInUse() {
#ifdef SOAK_SANITIZER_HEAP
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
#endif
}

/* The heap less the log capture: its lines are dropped and their storage
 * released first. A loaded machine logs more in one cycle than in another
 * (sessions lapse, members rejoin), and that is the capture's, not the
 * library's. */
int64_t LibraryHeap() {
  LogCapture::Get().Clear();
  return HeapInUse();
}

/* The generation the consumer is a member of (-1: none). */
int32_t Generation(ravlin_t *rk) {
  ravlin_consumer_group_metadata_t *md = ravlin_consumer_group_metadata(rk);
  const int32_t g = md ? ravlin_consumer_group_metadata_generation_id(md) : -1;
  ravlin_consumer_group_metadata_destroy(md);
  return g;
}

/* Whether the consumer is assigned exactly the partitions of ends and has
 * read each to its offset there. */
bool ReadTo(ravlin_t *rk, const ravlin_topic_partition_list_t *ends) {
  ravlin_topic_partition_list_t *a = nullptr;
  if (ravlin_assignment(rk, &a) != RAVLIN_RESP_ERR_NO_ERROR) return false;
  bool at = a->cnt == ends->cnt && ravlin_position(rk, a) == RAVLIN_RESP_ERR_NO_ERROR;
  for (int i = 0; at && i < a->cnt; i++) {
    const ravlin_topic_partition_t *e =
        ravlin_topic_partition_list_find(ends, a->elems[i].topic, a->elems[i].partition);
    at = e && a->elems[i].offset == e->offset;
  }
  ravlin_topic_partition_list_destroy(a);
  return at;
}

class MockSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    char errstr[256];
    owner_ = ravlin_new(RAVLIN_PRODUCER, MakeConf({}), errstr, sizeof errstr);
    ASSERT_NE(owner_, nullptr) << errstr;
    mc_ = ravlin_mock_cluster_new(owner_, 3);
    ASSERT_NE(mc_, nullptr);
    ravlin_mock_group_initial_rebalance_delay_ms(mc_, 0);
    ASSERT_EQ(ravlin_mock_topic_create(mc_, "soak", kPartitions, 1), 0);
    ASSERT_EQ(ravlin_mock_partition_set_leader(mc_, "soak", 0, 1), 0);
    ASSERT_EQ(ravlin_mock_partition_set_leader(mc_, "soak", 1, 3), 0);
    for (int g = 0; g < kGroups; g++)
      ASSERT_EQ(ravlin_mock_coordinator_set(mc_, "group", Group(g).c_str(), 1 + g % 3), 0);
    {
      // Before any client connects; the mock thread takes this lock for every
      // request it reads, so the appends see the limit.
      std::lock_guard lk(mc_->lock);
      ravlin_mock_topic_t *mtopic = ravlin_mock_topic_find(mc_, "soak");
      ASSERT_NE(mtopic, nullptr);
      for (auto &mpart : mtopic->partitions) mpart.max_cnt = 3;
    }
    bootstraps_ = ravlin_mock_cluster_bootstraps(mc_);
    // A cycle's messages go out as one batch a partition, decided by count:
    // the logs keep three batches, so a cycle split into more by the clock
    // (a slow machine outlasting a linger) would lose its first messages
    // before any member reads them.
    const std::string per_batch = std::to_string(kMessagesPerCycle / kPartitions);
    producer_ = ravlin_new(RAVLIN_PRODUCER,
                           MakeConf({{"bootstrap.servers", bootstraps_.c_str()},
                                     {"batch.num.messages", per_batch.c_str()},
                                     {"linger.ms", "120000"}}),
                           errstr, sizeof errstr);
    ASSERT_NE(producer_, nullptr) << errstr;
    // The topic's partitions known before the first message: messages held
    // for an unknown topic enter their partitions one by one once it is
    // known, and a flush under way sends whatever has arrived.
    ravlin_topic_t *rkt = ravlin_topic_new(producer_, "soak", nullptr);
    ASSERT_NE(rkt, nullptr);
    const ravlin_metadata_t *md = nullptr;
    ravlin_resp_err_t err = ravlin_metadata(producer_, 0, rkt, &md, 30000);
    ravlin_topic_destroy(rkt);
    ASSERT_EQ(err, RAVLIN_RESP_ERR_NO_ERROR) << ravlin_err2str(err);
    const bool known = md->topic_cnt == 1 && md->topics[0].err == RAVLIN_RESP_ERR_NO_ERROR &&
                       md->topics[0].partition_cnt == kPartitions;
    ravlin_metadata_destroy(md);
    ASSERT_TRUE(known);
  }
  void TearDown() override {
    if (producer_) ravlin_destroy(producer_);
    if (mc_) ravlin_mock_cluster_destroy(mc_);
    if (owner_) ravlin_destroy(owner_);
  }

  static std::string Group(int g) { return "soak-" + std::to_string(g); }

  /* The offsets read, partition by partition. */
  static std::string Received(const std::set<std::pair<int32_t, int64_t>> &got) {
    std::string out = "received:";
    int32_t partition = -1;
    for (const auto &[p, o] : got) {
      if (p != partition) out += " [" + std::to_string(partition = p) + "]";
      out += " " + std::to_string(o);
    }
    return out + "\n";
  }

  /* One cycle: a batch produced, then in each group a new member that joins,
   * reads exactly that batch from the group's committed offsets, commits and
   * leaves. */
  void Cycle(int cycle) {
    const std::string prefix = "c" + std::to_string(cycle) + "-";
    for (int i = 0; i < kMessagesPerCycle; i++) {
      std::string value = prefix + std::to_string(i);
      ASSERT_EQ(ravlin_producev(producer_, RAVLIN_VTYPE_TOPIC, "soak", RAVLIN_VTYPE_PARTITION, i % kPartitions,
                                RAVLIN_VTYPE_MSGFLAGS, RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_VALUE, value.data(),
                                value.size(), RAVLIN_VTYPE_END),
                RAVLIN_RESP_ERR_NO_ERROR);
    }
    ASSERT_EQ(ravlin_flush(producer_, 10000), RAVLIN_RESP_ERR_NO_ERROR);

    std::vector<std::thread> members;
    for (int g = 0; g < kGroups; g++) members.emplace_back([this, cycle, g, &prefix] { Member(cycle, Group(g), prefix); });
    for (auto &t : members) t.join();
    // A cycle's failures show its own lines.
    LogCapture::Get().Clear();
  }

  void Member(int cycle, const std::string &group, const std::string &prefix) {
    SCOPED_TRACE("cycle " + std::to_string(cycle) + ", group " + group);
    char errstr[256];
    ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER,
                              MakeConf({{"bootstrap.servers", bootstraps_.c_str()},
                                        {"group.id", group.c_str()},
                                        {"auto.offset.reset", "earliest"},
                                        {"enable.auto.commit", "false"},
                                        // Its window is what the next cycle's member waits
                                        // for after this one leaves (the session less 1 s).
                                        {"session.timeout.ms", "1200"},
                                        {"heartbeat.interval.ms", "100"}}),
                              errstr, sizeof errstr);
    EXPECT_NE(rk, nullptr) << errstr;
    if (!rk) return;
    ravlin_topic_partition_list_t *topics = ravlin_topic_partition_list_new(1);
    ravlin_topic_partition_list_add(topics, "soak", RAVLIN_PARTITION_UA);
    EXPECT_EQ(ravlin_subscribe(rk, topics), RAVLIN_RESP_ERR_NO_ERROR);
    ravlin_topic_partition_list_destroy(topics);
    /* Offsets of this cycle's messages by partition: a rebalance in the
     * middle hands a partition's messages out again from the committed
     * offset, and a repeat must not stand in for one not yet read. */
    std::set<std::pair<int32_t, int64_t>> got;
    int stray = 0;
    auto take = [&](ravlin_message_t *m) {
      if (!m) return;
      if (!m->err) {
        std::string v(static_cast<const char *>(m->payload), m->len);
        if (v.rfind(prefix, 0) == 0)
          got.emplace(m->partition, m->offset);
        else
          stray++;
      } else if (m->err != RAVLIN_RESP_ERR__PARTITION_EOF) {
        ADD_FAILURE() << ravlin_message_errstr(m);
      }
      ravlin_message_destroy(m);
    };
    WaitUntil(
        [&] {
          take(ravlin_consumer_poll(rk, 100));
          return got.size() >= size_t{kMessagesPerCycle};
        },
        // A bound for a loaded machine under a sanitizer, where sessions
        // lapse and members rejoin; a whole cycle takes about two seconds.
        60000);
    EXPECT_EQ(got.size(), size_t{kMessagesPerCycle}) << Received(got) << LogCapture::Get().Dump();
    // What it read, committed. A session that lapsed on a loaded machine is
    // refused (the member is gone, or its generation); the member rejoins as
    // it polls, reads its partitions to the same end again, and commits then.
    ravlin_topic_partition_list_t *ends = ravlin_topic_partition_list_new(kPartitions);
    for (const auto &[p, o] : got) {
      ravlin_topic_partition_t *e = ravlin_topic_partition_list_find(ends, "soak", p);
      if (!e) e = ravlin_topic_partition_list_add(ends, "soak", p);
      e->offset = std::max(e->offset, o + 1);
    }
    ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
    WaitUntil(
        [&] {
          err = ravlin_commit(rk, ends, 0);
          if (err != RAVLIN_RESP_ERR_UNKNOWN_MEMBER_ID &&
              err != RAVLIN_RESP_ERR_ILLEGAL_GENERATION &&
              err != RAVLIN_RESP_ERR_REBALANCE_IN_PROGRESS)
            return true;
          // Refused in this generation (a rebalance in progress: in the one to come).
          const int32_t refused =
              err == RAVLIN_RESP_ERR_REBALANCE_IN_PROGRESS ? -1 : Generation(rk);
          WaitUntil(
              [&] {
                take(ravlin_consumer_poll(rk, 100));
                const int32_t g = Generation(rk);
                return g != -1 && g != refused && ReadTo(rk, ends);
              },
              ravlin_test::kEventWaitMs);
          return false;
        },
        2 * ravlin_test::kEventWaitMs);
    ravlin_topic_partition_list_destroy(ends);
    EXPECT_EQ(err, RAVLIN_RESP_ERR_NO_ERROR) << ravlin_err2str(err) << "\n"
                                             << LogCapture::Get().Dump();
    EXPECT_EQ(stray, 0) << "messages of earlier cycles again (their commits were lost)";
    EXPECT_EQ(ravlin_consumer_close(rk), RAVLIN_RESP_ERR_NO_ERROR);
    ravlin_destroy(rk);
  }

  ravlin_t *owner_ = nullptr;
  ravlin_mock_cluster_t *mc_ = nullptr;
  ravlin_t *producer_ = nullptr;
  std::string bootstraps_;
};

TEST_F(MockSoak, ProduceFetchAndGroupCyclesKeepTheHeapFlat) {
  int cycle = 0;
  for (; cycle < kWarmupCycles; cycle++) {
    Cycle(cycle);
    if (HasFailure()) return;
  }
  // The lowest of a short series: the last consumer's connections may still
  // be closing on the mock's side.
  int64_t warm = INT64_MAX;
  for (int i = 0; i < 20; i++) {
    warm = std::min(warm, LibraryHeap());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (; cycle < kWarmupCycles + kSoakCycles; cycle++) {
    Cycle(cycle);
    if (HasFailure()) return;
  }
  // The same settling: the heap comes back as the mock closes the last
  // members' connections.
  int64_t end = 0;
  bool flat = WaitUntil(
      [&] {
        end = LibraryHeap();
        return end <= warm + kHeapBound;
      },
      ravlin_test::kEventWaitMs);
  EXPECT_TRUE(flat) << "heap after the warm-up " << warm << " bytes, after " << kSoakCycles << " more cycles " << end
                    << " bytes (" << (end - warm) / kSoakCycles << " bytes a cycle)";
  std::printf("heap after the warm-up %lld bytes, after %d more cycles %lld bytes\n", static_cast<long long>(warm),
              kSoakCycles, static_cast<long long>(end));
}

}  // namespace
