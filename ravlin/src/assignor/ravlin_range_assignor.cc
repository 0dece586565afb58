// ravlin_range_assignor.cc: the "range" assignor (EAGER). Every subscribing
// member of a topic receives a block of near-equal size; topics with the
// same members and partition count (co-partitioned) are assigned together,
// and replica racks are preferred when members and partitions carry them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "assignor/ravlin_assignor.h"
#include "core/ravlin_handle.h"
#include "kes/kesstring.h"

namespace {

/* How many partitions of one topic a member holds so far. */
struct ravlin_member_assigned_partitions_pair_t {
  // Borrowed from the member and not freed here.
  const ravlin_proto_str_t *member_id; /* the member's own string */
  ravlin_group_member_t *member;
  int assigned_cnt;
};

int ravlin_member_assigned_partitions_pair_cmp(const ravlin_proto_str_t *a, const ravlin_proto_str_t *b) {
  return ravlin_assignor_member_id_cmp(a, b);
}

// The working state of one topic during a run. unassigned_cnt equals the number of true entries in
// unassigned, and members_with_extra is how many members may still go one above
// partitions_per_member. ravlin_assign_partition keeps these in step with the counts in pairs.
struct ravlin_topic_assignment_state_t {
  ravlin_assignor_topic_t *topic;
  std::vector<bool> unassigned;
  size_t unassigned_cnt;
  const ravlin_metadata_partition_internal_t *partitions_internal; /* or nullptr */
  std::vector<ravlin_member_assigned_partitions_pair_t> pairs;     /* sorted by member id */
  int32_t partitions_per_member;
  int32_t members_with_extra;
  bool needs_rack_aware;

  int partition_cnt() const { return topic->metadata->partition_cnt; }
  ravlin_group_member_t *member(int i) const { return static_cast<ravlin_group_member_t *>(topic->members.elems[i]); }
  // Binary search by member id, so pairs must stay sorted by it. Returns nullptr when the member
  // does not subscribe to this topic.
  ravlin_member_assigned_partitions_pair_t *pair(const ravlin_group_member_t *m) {
    auto it = std::lower_bound(pairs.begin(), pairs.end(), m->rkgm_member_id, [](const auto &p, const auto *id) {
      return ravlin_member_assigned_partitions_pair_cmp(p.member_id, id) < 0;
    });
    return it != pairs.end() && !ravlin_member_assigned_partitions_pair_cmp(it->member_id, m->rkgm_member_id)
               ? &*it
               : nullptr;
  }
  // The most a member may hold at this moment. With 7 partitions and 3 members it is 3 until one
  // member has taken its third partition, and 2 from then on.
  int quota() const { return partitions_per_member + (members_with_extra > 0 ? 1 : 0); }
};

// Length -1 (null) and length 0 (empty) both count as having no rack.
bool has_rack(const ravlin_group_member_t *m) { return m->rkgm_rack_id && m->rkgm_rack_id->len > 0; }

bool ravlin_topic_assignment_state_rack_search(const ravlin_topic_assignment_state_t *st, int partition,
                                               const char *rack) {
  if (!st->partitions_internal) return false;
  const ravlin_metadata_partition_internal_t *p = &st->partitions_internal[partition];
  if (!p->racks || !p->racks_cnt) return false;
  // Relies on the partition's racks being sorted in kes_strcmp order.
  return std::binary_search(p->racks, p->racks + p->racks_cnt, rack,
                            [](const char *a, const char *b) { return kes_strcmp(a, b) < 0; });
}

// A member without a rack accepts any partition, so in a rack-aware pass it can fill its whole
// quota; one with a rack accepts only partitions that have a replica there.
bool ravlin_racks_match(const ravlin_group_member_t *m, const ravlin_topic_assignment_state_t *st, int partition) {
  if (!has_rack(m)) return true;
  return ravlin_topic_assignment_state_rack_search(st, partition, m->rkgm_rack_id->str);
}

bool ravlin_always(const ravlin_group_member_t *, const ravlin_topic_assignment_state_t *, int) { return true; }

void ravlin_assign_partition(ravlin_group_member_t *m, ravlin_topic_assignment_state_t *st, int partition) {
  // Not checked for nullptr: the caller must pass a member of this topic.
  ravlin_member_assigned_partitions_pair_t *pair = st->pair(m);
  pair->assigned_cnt++;
  ravlin_topic_partition_list_add(m->rkgm_assignment, st->topic->metadata->topic, partition);
  st->unassigned[static_cast<size_t>(partition)] = false;
  st->unassigned_cnt--;
  // Going above the base share uses up one of the extras. The quota stops a member at one above
  // the base, so this happens at most once per member.
  if (pair->assigned_cnt > st->partitions_per_member) st->members_with_extra--;
}

using predicate_t = bool (*)(const ravlin_group_member_t *, const ravlin_topic_assignment_state_t *, int);

// Goes through the members in order and gives each the lowest free partitions the predicate
// accepts, up to its quota. With 7 partitions, members A, B and C and ravlin_always, A gets 0 to
// 2, which uses the one extra, B gets 3 and 4, and C gets 5 and 6.
void ravlin_assign_ranges(ravlin_topic_assignment_state_t *st, predicate_t pred) {
  for (int mi = 0; mi < st->topic->members.cnt && st->unassigned_cnt > 0; mi++) {
    ravlin_group_member_t *m = st->member(mi);
    // Computed anew for each member because an earlier one may have used the last extra. It is
    // negative for a member that already holds its extra once none are left, such as 2 - 3.
    int n = st->quota() - st->pair(m)->assigned_cnt;
    if (n <= 0) continue;
    std::vector<int> noted;
    for (int p = 0; p < st->partition_cnt() && n > 0; p++) {
      if (!st->unassigned[static_cast<size_t>(p)]) continue;
      if (pred(m, st, p)) {
        noted.push_back(p);
        n--;
      }
    }
    for (int p : noted) ravlin_assign_partition(m, st, p);
  }
}

// Zero means co-partitioned: the same member ids in the same order and the same partition count.
// This only works on member lists that are already sorted, which the assign callback does before
// comparing.
int ravlin_topic_assignment_state_cmp(const ravlin_topic_assignment_state_t &a,
                                      const ravlin_topic_assignment_state_t &b) {
  const kes_list_t *am = &a.topic->members, *bm = &b.topic->members;
  for (int i = 0; i < am->cnt && i < bm->cnt; i++) {
    int r = ravlin_member_assigned_partitions_pair_cmp(
        static_cast<const ravlin_group_member_t *>(am->elems[i])->rkgm_member_id,
        static_cast<const ravlin_group_member_t *>(bm->elems[i])->rkgm_member_id);
    if (r) return r;
  }
  if (am->cnt != bm->cnt) return am->cnt < bm->cnt ? -1 : 1;
  return a.partition_cnt() < b.partition_cnt() ? -1 : a.partition_cnt() > b.partition_cnt() ? 1 : 0;
}

}  // namespace

// Builds a state per topic, groups co-partitioned topics into buckets, places what it can by rack,
// and then hands out the leftovers without regard to racks. Each step builds on the counts left by
// the one before.
ravlin_resp_err_t ravlin_range_assignor_assign_cb(ravlin_t *rk, const ravlin_assignor_t *, const char *,
                                                  const ravlin_metadata_t *, ravlin_group_member_t *, size_t,
                                                  ravlin_assignor_topic_t **eligible_topics, size_t eligible_topic_cnt,
                                                  char *, size_t, void *) {
  std::vector<ravlin_topic_assignment_state_t> states;
  states.reserve(eligible_topic_cnt);
  for (size_t ti = 0; ti < eligible_topic_cnt; ti++) {
    ravlin_assignor_topic_t *t = eligible_topics[ti];
    /* Stable, so members that compare equal keep their list order. */
    std::stable_sort(t->members.elems, t->members.elems + t->members.cnt,
                     [](void *a, void *b) { return ravlin_group_member_cmp(a, b) < 0; });
    ravlin_topic_assignment_state_t st;
    st.topic = t;
    int pcnt = t->metadata->partition_cnt;
    st.unassigned.assign(static_cast<size_t>(pcnt), true);
    st.unassigned_cnt = static_cast<size_t>(pcnt);
    st.partitions_internal = t->metadata_internal ? t->metadata_internal->partitions : nullptr;
    int mcnt = t->members.cnt;
    // A topic without members would otherwise divide by zero; its partitions stay unassigned. With
    // 8 partitions and 3 members the base share is 2 and two members get a third.
    st.partitions_per_member = mcnt ? pcnt / mcnt : 0;
    st.members_with_extra = mcnt ? pcnt % mcnt : 0;
    for (int i = 0; i < mcnt; i++) st.pairs.push_back({st.member(i)->rkgm_member_id, st.member(i), 0});
    // Sorted on its own because pair() searches by member id alone, while the member list follows
    // ravlin_group_member_cmp.
    std::stable_sort(st.pairs.begin(), st.pairs.end(), [](const auto &a, const auto &b) {
      return ravlin_member_assigned_partitions_pair_cmp(a.member_id, b.member_id) < 0;
    });
    st.needs_rack_aware = ravlin_use_rack_aware_assignment(&t, 1);
    states.push_back(std::move(st));
  }
  std::stable_sort(states.begin(), states.end(),
                   [](const auto &a, const auto &b) { return ravlin_topic_assignment_state_cmp(a, b) < 0; });

  // The buckets point into states, so states must not grow or be reordered from here on.
  std::vector<std::vector<ravlin_topic_assignment_state_t *>> buckets;
  for (auto &st : states) {
    // Equal states are adjacent after the sort, so comparing with the last bucket is enough.
    if (buckets.empty() || ravlin_topic_assignment_state_cmp(*buckets.back().front(), st) != 0) buckets.emplace_back();
    buckets.back().push_back(&st);
  }

  for (auto &bucket : buckets) {
    ravlin_topic_assignment_state_t *first = bucket.front();
    if (bucket.size() == 1) {
      // Nothing to place by rack; the final pass assigns the whole topic.
      if (!first->needs_rack_aware) continue;
      ravlin_dbg(rk, RAVLIN_DBG_CGRP, "ASSIGN",
                 "range: Topic %s with %d partition(s) and %d subscribing member(s), single-topic rack-aware "
                 "assignment",
                 first->topic->metadata->topic, first->partition_cnt(), first->topic->members.cnt);
      ravlin_assign_ranges(first, ravlin_racks_match);
      continue;
    }
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "ASSIGN",
               "range: %d topics with %d partition(s) and %d subscribing member(s), co-partitioned rack-aware "
               "assignment",
               static_cast<int>(bucket.size()), first->partition_cnt(), first->topic->members.cnt);
    // Each partition number goes to the first member that can take it in every topic of the
    // bucket, so that one member holds the same number across all of them. If there is no such
    // member, the number is left for the final pass.
    for (int p = 0; p < first->partition_cnt(); p++) {
      for (int mi = 0; mi < first->topic->members.cnt; mi++) {
        ravlin_group_member_t *m = first->member(mi);
        // Stricter than ravlin_racks_match: a member without a rack takes nothing in this pass.
        bool ok = has_rack(m);
        // All topics are tested before any is assigned, so a partition number is given out in the
        // whole bucket or not at all.
        for (auto *st : bucket) {
          if (!ok) break;
          ravlin_member_assigned_partitions_pair_t *pair = st->pair(m);
          ok = pair && st->unassigned[static_cast<size_t>(p)] &&
               ravlin_topic_assignment_state_rack_search(st, p, m->rkgm_rack_id->str) &&
               pair->assigned_cnt < st->quota();
        }
        if (!ok) continue;
        for (auto *st : bucket) ravlin_assign_partition(m, st, p);
        break;
      }
    }
  }

  // Topics of one bucket come here with identical counts and free partitions, so they receive
  // identical leftovers and stay co-partitioned. The quotas add up to the partition count, so a
  // topic with members ends with nothing unassigned.
  for (auto &st : states) {
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "ASSIGN",
               "range: Topic %s with %d partition(s) and %d subscribing member(s), single-topic non-rack-aware "
               "assignment for %zu leftover partitions",
               st.topic->metadata->topic, st.partition_cnt(), st.topic->members.cnt, st.unassigned_cnt);
    ravlin_assign_ranges(&st, ravlin_always);
  }
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// No assignment or state callbacks are registered, since this assignor keeps nothing between runs.
ravlin_resp_err_t ravlin_range_assignor_init(ravlin_t *rk) {
  return ravlin_assignor_add(rk, "consumer", "range", RAVLIN_REBALANCE_PROTOCOL_EAGER, ravlin_range_assignor_assign_cb,
                             ravlin_assignor_get_metadata_with_empty_userdata, nullptr, nullptr, nullptr);
}
