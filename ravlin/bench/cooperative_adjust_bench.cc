// The leader's cooperative adjustment of a rebalance (run on the group
// leader's main thread, between its assignor run and SyncGroup), beside the
// form it replaced, which looked each assigned partition's owner up by
// scanning every owned partition. The group: ten members own all partitions
// of ten topics, round robin, and an eleventh joins; the assignor keeps each
// partition with its owner but every eleventh, which moves to the new member.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "assignor/ravlin_assignor.h"
#include "cgrp/ravlin_cgrp_int.h"
#include "core/ravlin_proto_str.h"
#include "ravlin.h"
#include "topic/ravlin_partition_list.h"

namespace {

constexpr int kOwners = 10, kTopics = 10;

/* The replaced form, as it was but for its counts and log lines. */
void ScanAdjust(ravlin_group_member_t *members, int cnt) {
  struct Owner {
    std::string topic;
    int32_t partition;
    int member;
  };
  std::vector<Owner> owned;
  for (int m = 0; m < cnt; m++)
    for (int i = 0; members[m].rkgm_owned && i < members[m].rkgm_owned->cnt; i++)
      owned.push_back({members[m].rkgm_owned->elems[i].topic, members[m].rkgm_owned->elems[i].partition, m});
  auto owner_of = [&](const char *t, int32_t p) {
    for (const auto &o : owned)
      if (o.partition == p && o.topic == t) return o.member;
    return -1;
  };
  int assigned_cnt = 0;
  std::vector<ravlin_topic_partition_list_t *> fresh(static_cast<size_t>(cnt));
  std::vector<bool> assigned_somewhere(owned.size(), false);
  for (int m = 0; m < cnt; m++) assigned_cnt += members[m].rkgm_assignment->cnt;
  for (int m = 0; m < cnt; m++) fresh[static_cast<size_t>(m)] = ravlin_topic_partition_list_new(assigned_cnt / cnt + 4);
  for (int m = 0; m < cnt; m++) {
    const ravlin_topic_partition_list_t *a = members[m].rkgm_assignment;
    for (int i = 0; i < a->cnt; i++) {
      int owner = owner_of(a->elems[i].topic, a->elems[i].partition);
      for (size_t k = 0; k < owned.size(); k++)
        if (owned[k].partition == a->elems[i].partition && owned[k].topic == a->elems[i].topic)
          assigned_somewhere[k] = true;
      if (owner == -1 || ravlin_group_member_cmp(&members[owner], &members[m]) == 0)
        ravlin_topic_partition_list_add(fresh[static_cast<size_t>(m)], a->elems[i].topic, a->elems[i].partition);
    }
  }
  for (size_t k = 0; k < owned.size(); k++)
    if (!assigned_somewhere[k])
      ravlin_topic_partition_list_add(fresh[static_cast<size_t>(owned[k].member)], owned[k].topic.c_str(),
                                      owned[k].partition);
  for (int m = 0; m < cnt; m++) {
    ravlin_topic_partition_list_destroy(members[m].rkgm_assignment);
    members[m].rkgm_assignment = fresh[static_cast<size_t>(m)];
  }
}

/* The group of the header comment with `partitions` partitions in all. */
class Group {
 public:
  explicit Group(int partitions) : partitions_(partitions), members_(kOwners + 1) {
    for (int m = 0; m <= kOwners; m++) {
      ravlin_group_member_t *gm = &members_[static_cast<size_t>(m)];
      std::memset(gm, 0, sizeof *gm);
      gm->rkgm_member_id = ravlin_proto_str_new(("member-" + std::to_string(m)).c_str(), -1);
      gm->rkgm_generation = -1;
      if (m < kOwners) gm->rkgm_owned = ravlin_topic_partition_list_new(partitions / kOwners + 1);
    }
    for (int i = 0; i < partitions; i++)
      ravlin_topic_partition_list_add(members_[static_cast<size_t>(i % kOwners)].rkgm_owned, Topic(i), Partition(i));
  }
  ~Group() {
    for (auto &m : members_) ravlin_group_member_clear(&m);
  }
  /* The assignor's result, as the adjustment finds it. */
  void Assign() {
    for (auto &m : members_) {
      ravlin_topic_partition_list_destroy(m.rkgm_assignment);
      m.rkgm_assignment = ravlin_topic_partition_list_new(partitions_ / kOwners + 1);
    }
    for (int i = 0; i < partitions_; i++)
      ravlin_topic_partition_list_add(members_[static_cast<size_t>(i % 11 == 10 ? kOwners : i % kOwners)].rkgm_assignment,
                                      Topic(i), Partition(i));
  }
  ravlin_group_member_t *data() { return members_.data(); }
  int size() const { return static_cast<int>(members_.size()); }

 private:
  const char *Topic(int i) const { return topics_[static_cast<size_t>(i % kTopics)].c_str(); }
  static int32_t Partition(int i) { return i / kTopics; }
  int partitions_;
  std::vector<ravlin_group_member_t> members_;
  std::vector<std::string> topics_ = {"topic-a", "topic-b", "topic-c", "topic-d", "topic-e",
                                      "topic-f", "topic-g", "topic-h", "topic-i", "topic-j"};
};

void BM_ScanAdjust(benchmark::State &state) {
  Group g(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    g.Assign();
    state.ResumeTiming();
    ScanAdjust(g.data(), g.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScanAdjust)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_MapAdjust(benchmark::State &state) {
  char errstr[512];
  ravlin_conf_t *conf = ravlin_conf_new();
  ravlin_conf_set(conf, "log_level", "3", errstr, sizeof errstr); /* no notice that no broker is configured */
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
  ravlin_cgrp_t cg{};
  cg.rkcg_rk = rk;
  cg.rkcg_group_id = ravlin_proto_str_new("bench", -1);
  Group g(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    g.Assign();
    state.ResumeTiming();
    ravlin_cgrp_leader_cooperative_adjust(&cg, g.data(), g.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  ravlin_proto_str_destroy(cg.rkcg_group_id);
  ravlin_destroy(rk);
}
BENCHMARK(BM_MapAdjust)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
