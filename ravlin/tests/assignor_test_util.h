// Helpers of the assignor tests: cluster metadata snapshots with replica
// racks, group member arrays built from tables, and running an assignor.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "assignor/ravlin_assignor.h"
#include "ravlin_test_util.h"
#include "topic/ravlin_partition_list.h"

namespace ravlin_test {

/* One topic of a snapshot: its partition count and, per partition, the
 * replica racks (sorted, no duplicates; empty: no rack data). */
struct TopicSpec {
  std::string name;
  int partitions;
  std::vector<std::vector<std::string>> racks = {};
};

/* A metadata snapshot laid out as the group side hands it to an assignor:
 * the public record first, then the internal companion. */
class Snapshot {
 public:
  explicit Snapshot(std::vector<TopicSpec> topics) : specs_(std::move(topics)) {
    mdi_ = std::make_unique<ravlin_metadata_internal_t>();
    topics_.resize(specs_.size());
    internal_.resize(specs_.size());
    parts_.resize(specs_.size());
    parts_internal_.resize(specs_.size());
    rack_ptrs_.resize(specs_.size());
    for (size_t t = 0; t < specs_.size(); t++) {
      const TopicSpec &s = specs_[t];
      parts_[t].resize(static_cast<size_t>(s.partitions));
      parts_internal_[t].resize(static_cast<size_t>(s.partitions));
      rack_ptrs_[t].resize(static_cast<size_t>(s.partitions));
      for (int p = 0; p < s.partitions; p++) {
        parts_[t][p] = {};
        parts_[t][p].id = p;
        parts_internal_[t][p] = {};
        parts_internal_[t][p].id = p;
        parts_internal_[t][p].leader_epoch = -1;
        if (static_cast<size_t>(p) < s.racks.size()) {
          for (const auto &r : s.racks[p]) rack_ptrs_[t][p].push_back(const_cast<char *>(r.c_str()));
          parts_internal_[t][p].racks = rack_ptrs_[t][p].empty() ? nullptr : rack_ptrs_[t][p].data();
          parts_internal_[t][p].racks_cnt = rack_ptrs_[t][p].size();
        }
      }
      topics_[t] = {};
      topics_[t].topic = const_cast<char *>(specs_[t].name.c_str());
      topics_[t].partition_cnt = s.partitions;
      topics_[t].partitions = parts_[t].data();
      internal_[t] = {};
      internal_[t].partitions = parts_internal_[t].data();
    }
    mdi_->metadata.topic_cnt = static_cast<int>(specs_.size());
    mdi_->metadata.topics = topics_.data();
    mdi_->topics = internal_.data();
  }
  const ravlin_metadata_t *md() const { return &mdi_->metadata; }

 private:
  std::vector<TopicSpec> specs_;
  std::unique_ptr<ravlin_metadata_internal_t> mdi_;
  std::vector<ravlin_metadata_topic_t> topics_;
  std::vector<ravlin_metadata_topic_internal_t> internal_;
  std::vector<std::vector<ravlin_metadata_partition_t>> parts_;
  std::vector<std::vector<ravlin_metadata_partition_internal_t>> parts_internal_;
  std::vector<std::vector<std::vector<char *>>> rack_ptrs_;
};

using TPs = std::vector<std::pair<std::string, int>>;

/* One member of a table. */
struct MemberSpec {
  std::string id;
  std::vector<std::string> topics;
  TPs owned = {};
  int generation = -1;
  std::optional<std::string> rack = std::nullopt;
  std::optional<std::string> instance = std::nullopt;
};

/* A member array as the group side builds it; cleared at the end. */
class MemberArray {
 public:
  explicit MemberArray(const std::vector<MemberSpec> &specs) : members_(specs.size()) {
    for (size_t i = 0; i < specs.size(); i++) Fill(&members_[i], specs[i]);
  }
  ~MemberArray() {
    for (auto &m : members_) ravlin_group_member_clear(&m);
  }
  MemberArray(const MemberArray &) = delete;
  MemberArray &operator=(const MemberArray &) = delete;
  ravlin_group_member_t *data() { return members_.data(); }
  int size() const { return static_cast<int>(members_.size()); }

  static void Fill(ravlin_group_member_t *m, const MemberSpec &s) {
    *m = {};
    m->rkgm_member_id = ravlin_proto_str_new(s.id.c_str(), -1);
    m->rkgm_group_instance_id = ravlin_proto_str_new(s.instance ? s.instance->c_str() : nullptr, -1);
    m->rkgm_subscription = ravlin_topic_partition_list_new(static_cast<int>(s.topics.size()));
    for (const auto &t : s.topics) ravlin_topic_partition_list_add(m->rkgm_subscription, t.c_str(), RAVLIN_PARTITION_UA);
    m->rkgm_assignment = ravlin_topic_partition_list_new(0);
    if (!s.owned.empty()) {
      m->rkgm_owned = ravlin_topic_partition_list_new(static_cast<int>(s.owned.size()));
      for (const auto &[t, p] : s.owned) ravlin_topic_partition_list_add(m->rkgm_owned, t.c_str(), p);
    }
    m->rkgm_generation = s.generation;
    if (s.rack) m->rkgm_rack_id = ravlin_proto_str_new(s.rack->c_str(), -1);
  }

 private:
  std::vector<ravlin_group_member_t> members_;
};

using Assignment = std::map<std::string, TPs>;

inline TPs ListTPs(const ravlin_topic_partition_list_t *l) {
  TPs out;
  for (int i = 0; l && i < l->cnt; i++) out.emplace_back(l->elems[i].topic, l->elems[i].partition);
  return out;
}

/* A handle record whose configuration holds the assignors of a strategy. */
struct AssignorHandle {
  TestHandle th;
  explicit AssignorHandle(std::initializer_list<std::pair<const char *, const char *>> props = {}) : th(props) {
    char errstr[512] = "";
    EXPECT_EQ(ravlin_assignors_init(&th.rk, errstr, sizeof errstr), 0) << errstr;
    if (th.rk.conf.log.debug) th.rk.conf.log.log_level = RAVLIN_LOG_DEBUG;
  }
  ~AssignorHandle() { ravlin_assignors_term(&th.rk); }
  ravlin_t *rk() { return &th.rk; }
  const ravlin_assignor_t *Find(const char *name) {
    return static_cast<const ravlin_assignor_t *>(ravlin_assignor_find(rk(), name));
  }

  /* Runs the named assignor; the members' assignments in their order, sorted
   * within each member unless keep_order. */
  Assignment Run(const char *name, const Snapshot &md, const std::vector<MemberSpec> &specs, bool keep_order = false) {
    MemberArray members(specs);
    return Run(name, md, members, keep_order);
  }
  Assignment Run(const char *name, const Snapshot &md, MemberArray &members, bool keep_order = false) {
    const ravlin_assignor_t *rkas = Find(name);
    EXPECT_NE(rkas, nullptr) << name;
    if (!rkas) return {};
    char errstr[512] = "";
    ravlin_proto_str_t *me = ravlin_proto_str_new("me", -1);
    EXPECT_EQ(ravlin_assignor_run0(rk(), "g", me, rkas, md.md(), members.data(), members.size(), errstr, sizeof errstr),
              RAVLIN_RESP_ERR_NO_ERROR)
        << errstr;
    ravlin_proto_str_destroy(me);
    Assignment out;
    for (int i = 0; i < members.size(); i++) {
      TPs tps = ListTPs(members.data()[i].rkgm_assignment);
      if (!keep_order) std::sort(tps.begin(), tps.end());
      out[members.data()[i].rkgm_member_id->str] = tps;
    }
    return out;
  }
};

}  // namespace ravlin_test
