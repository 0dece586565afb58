// ravlin_sticky_assignor.cc: the "cooperative-sticky" assignor
// (COOPERATIVE). As leader it keeps every partition with the member that
// owns it where subscriptions allow, gives unowned partitions to the least
// loaded members that may take them, then moves partitions only as far as
// balance needs, recording moves so that a later move can undo an earlier
// one. As a member it keeps its last assignment and generation and sends
// them as user data.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "assignor/ravlin_assignor.h"
#include "broker/ravlin_buf.h"
#include "core/ravlin_handle.h"
#include "kes/kesstring.h"
#include "topic/ravlin_partition_list.h"

namespace {

// Map and set key, ordered by topic bytes and then by partition number, so ("a", 2) < ("a", 10) <
// ("b", 0). Where lists of partitions are sorted below, this order is also the tie-breaker that
// makes results repeatable.
struct TP {
  std::string topic;
  int32_t partition;
  bool operator<(const TP &o) const {
    int r = std::strcmp(topic.c_str(), o.topic.c_str());
    return r ? r < 0 : partition < o.partition;
  }
  bool operator==(const TP &o) const { return partition == o.partition && topic == o.topic; }
};

/* A keyed map that iterates its keys most recently inserted first; replacing
 * a value keeps the key's position. */
template <typename K, typename V>
class RecentMap {
 public:
  // Inserts a default value at the front for a new key and leaves a known key where it is: after
  // inserting a, then b, then writing a again, iteration still gives b, a. The index can hold list
  // iterators because other insertions and erasures do not invalidate them.
  V &operator[](const K &k) {
    auto it = index_.find(k);
    if (it != index_.end()) return it->second->second;
    entries_.emplace_front(k, V{});
    index_.emplace(k, entries_.begin());
    return entries_.front().second;
  }
  // Unlike operator[], a lookup here does not insert. The pointer leads into the list node, so it
  // stays good until that key is erased or the map is assigned to.
  V *find(const K &k) {
    auto it = index_.find(k);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  const V *find(const K &k) const {
    auto it = index_.find(k);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  bool erase(const K &k) {
    auto it = index_.find(k);
    if (it == index_.end()) return false;
    // The list node goes first, because its iterator is stored in the index entry that the next
    // line removes.
    entries_.erase(it->second);
    index_.erase(it);
    return true;
  }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  RecentMap() = default;
  // A member-wise copy would leave the new index pointing into the other map's list, so copies go
  // through the assignment below, which rebuilds it.
  RecentMap(const RecentMap &o) { *this = o; }
  RecentMap &operator=(const RecentMap &o) {
    if (this == &o) return *this;
    entries_ = o.entries_;
    index_.clear();
    // Walks the copied list to index its own nodes; the iteration order comes over unchanged with
    // the list.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) index_.emplace(it->first, it);
    return *this;
  }

 private:
  // Front is the newest key. Entries and index must hold the same keys.
  std::list<std::pair<K, V>> entries_;
  std::map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

using Members = std::vector<std::string>;
using Parts = std::vector<TP>;

// One member's claim to a partition, with the generation in which the member says it owned it.
struct ConsumerGenerationPair {
  std::string member;
  int32_t generation;
};

/* A movement's (source, destination). */
using ConsumerPair = std::pair<std::string, std::string>;

// Removes the first match and does nothing when the partition is not in the list.
void erase_one(Parts &v, const TP &p) {
  auto it = std::find(v.begin(), v.end(), p);
  if (it != v.end()) v.erase(it);
}

const char *bool2str(bool b) { return b ? "true" : "false"; }

// The working state of one assignment run. current_ (member to partitions) and current_owner_
// (partition to member) describe the same assignment from two sides, and sorted_subs_ is derived
// from current_, so a change to the first calls for an update of the second and a resort().
class StickyRun {
 public:
  StickyRun(ravlin_t *rk, ravlin_group_member_t *members, size_t member_cnt, ravlin_assignor_topic_t **topics,
            size_t topic_cnt)
      : rk_(rk), members_(members), member_cnt_(member_cnt), topics_(topics), topic_cnt_(topic_cnt) {}

  void Run();

 private:
  bool dbg() const { return (rk_->conf.log.debug & RAVLIN_DBG_ASSIGNOR) != 0; }
  // The length field decides how much is copied. A member without an id maps to the empty string.
  static std::string id(const ravlin_group_member_t *m) {
    return m->rkgm_member_id && m->rkgm_member_id->str
               ? std::string(m->rkgm_member_id->str, static_cast<size_t>(m->rkgm_member_id->len))
               : std::string();
  }
  // Goes through find, so asking about a member that is not in current_ gives 0 and does not add
  // it.
  size_t held(const std::string &m) const {
    const Parts *p = current_.find(m);
    return p ? p->size() : 0;
  }
  /* The sorted current subscriptions: (held count, member id), ascending. */
  void resort() {
    // Rebuilds the whole set, so it must be called after list sizes change, and never while an
    // iterator or reference into sorted_subs_ is still needed.
    sorted_subs_.clear();
    for (auto &[m, parts] : current_) sorted_subs_.emplace(parts.size(), m);
  }
  // Asks the set twin of potential_members_, which avoids a linear search through the member list.
  // A partition that is not in the eligible topics gives false.
  bool is_potential(const std::string &m, const TP &p) const {
    const std::set<std::string> *s = potential_member_set_.find(p);
    return s && s->count(m);
  }
  bool racks_mismatch(const std::string &m, const TP &p) const;
  void maybe_assign(Parts &list, bool remove, bool rack_check);
  bool is_balanced();
  bool perform_reassignments(const Parts &list);
  TP actual_partition_to_move(const TP &p, const std::string &old_owner, const std::string &new_owner);
  void move_partition(const TP &q, const std::string &new_owner);
  void add_movement(const TP &q, const ConsumerPair &pair);
  static int balance_score(const RecentMap<std::string, Parts> &assignment);

  ravlin_t *rk_;
  ravlin_group_member_t *members_;
  size_t member_cnt_;
  ravlin_assignor_topic_t **topics_;
  size_t topic_cnt_;

  // The pointers are borrowed from the caller's member array.
  std::map<std::string, const ravlin_group_member_t *> subscriptions_;
  // Members without partitions are present with an empty list, so that they show up in
  // sorted_subs_ with count 0 and can receive something. Fixed members are absent while balancing
  // runs.
  RecentMap<std::string, Parts> current_;
  RecentMap<std::string, Parts> potential_partitions_;
  // Partition to the members that may take it, in the order of the topic's member list; the next
  // field holds the same data for lookups.
  RecentMap<TP, Members> potential_members_;
  RecentMap<TP, std::set<std::string>> potential_member_set_;
  std::map<TP, std::string> current_owner_;
  // The claim just before the winning one, for partitions claimed in more than one generation.
  // perform_reassignments tries this member first.
  std::map<TP, ConsumerGenerationPair> previous_owner_;
  RecentMap<TP, std::vector<ConsumerGenerationPair>> claims_;
  // The net move of a partition in this run, at most one record per partition. movements_by_topic_
  // groups the same records by topic and pair, and the two must change together.
  std::map<TP, ConsumerPair> movements_;
  std::map<std::string, std::map<ConsumerPair, Parts>> movements_by_topic_;
  bool rack_aware_ = false;
  std::map<std::string, std::string> member_racks_; /* members with a rack only */
  // racks_mismatch does a binary search in these lists, so the racks must be in kes_strcmp order;
  // Run copies them in the order in which the metadata lists them.
  std::map<TP, std::vector<std::string>> partition_racks_;
  std::set<std::pair<size_t, std::string>> sorted_subs_;
};

/* std::set<std::pair<size_t, std::string>> orders member ids with
 * std::string's compare, which is byte order like strcmp for ids without
 * embedded zero bytes. */

bool StickyRun::racks_mismatch(const std::string &m, const TP &p) const {
  auto mr = member_racks_.find(m);
  // A member without a rack fits any partition, so it is not held back by the rack check.
  if (mr == member_racks_.end()) return false;
  auto pr = partition_racks_.find(p);
  // The member has a rack but nothing is known about the partition's racks, which counts as a
  // mismatch.
  if (pr == partition_racks_.end()) return true;
  return !std::binary_search(pr->second.begin(), pr->second.end(), mr->second,
                             [](const std::string &a, const std::string &b) { return kes_strcmp(a.c_str(), b.c_str()) < 0; });
}

// Gives each listed partition to the first member in sorted_subs_ that may take it, which is the
// least loaded one, ties going to the smaller id. With A and B both at 0 and partitions t0, t1,
// t2: t0 goes to A, then B is lightest and gets t1, then both have 1 and A gets t2. A partition
// that nobody may take stays in the list.
void StickyRun::maybe_assign(Parts &list, bool remove, bool rack_check) {
  for (size_t i = 0; i < list.size();) {
    const TP p = list[i];
    const Members *pm = potential_members_.find(p);
    bool assigned = false;
    if (pm && !pm->empty()) {
      for (const auto &[cnt, m] : sorted_subs_) {
        if (!is_potential(m, p)) continue;
        if (rack_check && racks_mismatch(m, p)) continue;
        std::string target = m; /* resort() invalidates the reference */
        current_[target].push_back(p);
        current_owner_[p] = target;
        // The next partition must see the new counts, otherwise one member would collect them all.
        resort();
        assigned = true;
        break;
      }
    }
    // After an erase the next partition slides into position i, so i must not advance.
    if (assigned && remove)
      list.erase(list.begin() + static_cast<ptrdiff_t>(i));
    else
      i++;
  }
}

// Balanced means that counts differ by at most one, or that no member with room could take a
// partition from a member holding more. The second test accepts a difference of one, while
// perform_reassignments needs at least two, so a pass may find nothing to move although this
// returned false; the loop there then ends because nothing was modified.
bool StickyRun::is_balanced() {
  if (sorted_subs_.empty()) return true;
  size_t min = sorted_subs_.begin()->first, max = sorted_subs_.rbegin()->first;
  if (min + 1 >= max) {
    ravlin_dbg(rk_, RAVLIN_DBG_ASSIGNOR, "STICKY",
               "Assignment is balanced: minimum %d and maximum %d partitions assigned to each consumer",
               static_cast<int>(min), static_cast<int>(max));
    return true;
  }
  // Built from current_ and not taken from current_owner_, so partitions of fixed members, which
  // are out of current_ during balancing, have no holder here and are passed over below.
  std::map<TP, std::string> holder;
  for (auto &[m, parts] : current_)
    for (const TP &p : parts) holder[p] = m;
  for (const auto &[cnt, m] : sorted_subs_) {
    const Parts *pot = potential_partitions_.find(m);
    // A member that already holds as many partitions as it may take cannot receive more, however
    // low its count is.
    if (!pot || cnt >= pot->size()) continue;
    std::set<TP> mine(current_[m].begin(), current_[m].end());
    for (const TP &p : *pot) {
      if (mine.count(p)) continue;
      auto h = holder.find(p);
      if (h == holder.end()) continue;
      size_t hcnt = held(h->second);
      if (hcnt > cnt) {
        ravlin_dbg(rk_, RAVLIN_DBG_ASSIGNOR, "STICKY",
                   "%s [%d] can be moved from consumer %s (%d partition(s)) to consumer %s (%d partition(s)) for a "
                   "more balanced assignment",
                   p.topic.c_str(), p.partition, h->second.c_str(), static_cast<int>(hcnt), m.c_str(),
                   static_cast<int>(cnt));
        return false;
      }
    }
  }
  return true;
}

// Looks for a partition of the same topic that was moved the opposite way earlier in this run and
// returns it in place of p. If t-0 went from A to B and now t-1 should go from B to A, the answer
// is t-0: it returns home, t-1 stays with B, and the counts come out the same with no net move.
TP StickyRun::actual_partition_to_move(const TP &p, const std::string &old_owner, const std::string &new_owner) {
  auto t = movements_by_topic_.find(p.topic);
  if (t == movements_by_topic_.end()) return p;
  auto rev = t->second.find(ConsumerPair(new_owner, old_owner));
  if (rev == t->second.end() || rev->second.empty()) return p;
  return rev->second.front();
}

// The partition must have no record yet, or its old entry would linger in movements_by_topic_.
// move_partition removes the old record first.
void StickyRun::add_movement(const TP &q, const ConsumerPair &pair) {
  movements_[q] = pair;
  movements_by_topic_[q.topic][pair].push_back(q);
}

// Moves the partition and folds the move into its earlier record, so that a record spans from the
// first source to the latest destination. A to B followed by B to C becomes A to C; a further move
// back to A leaves no record, as nothing changed overall.
void StickyRun::move_partition(const TP &q, const std::string &new_owner) {
  auto co = current_owner_.find(q);
  std::string old = co != current_owner_.end() ? co->second : std::string();
  bool had_old = co != current_owner_.end();
  auto mv = movements_.find(q);
  if (mv != movements_.end()) {
    // Copied because the record it comes from is erased before the pair is used for the last time.
    ConsumerPair pair = mv->second;
    auto &by_pair = movements_by_topic_[q.topic];
    erase_one(by_pair[pair], q);
    if (by_pair[pair].empty()) by_pair.erase(pair);
    // by_pair may dangle from here on; add_movement looks the topic up afresh.
    if (by_pair.empty()) movements_by_topic_.erase(q.topic);
    movements_.erase(mv);
    if (pair.first != new_owner) add_movement(q, ConsumerPair(pair.first, new_owner));
  } else {
    add_movement(q, ConsumerPair(old, new_owner));
  }
  current_[new_owner].push_back(q);
  if (had_old) erase_one(current_[old], q);
  current_owner_[q] = new_owner;
  resort();
  ravlin_dbg(rk_, RAVLIN_DBG_ASSIGNOR, "STICKY", "%s [%d] %sassigned to %s (from %s)", q.topic.c_str(), q.partition,
             had_old ? "re" : "", new_owner.c_str(), had_old ? old.c_str() : "(none)");
}

// Passes over the list until the assignment is balanced or a whole pass moves nothing, and returns
// whether anything moved. Balance is tested before each partition, so moving stops as soon as it
// is reached.
bool StickyRun::perform_reassignments(const Parts &list) {
  int passes = 0;
  bool balanced = false, any = false, modified;
  do {
    modified = false;
    passes++;
    if (list.empty()) break;
    for (const TP &p : list) {
      if (is_balanced()) {
        balanced = true;
        if (modified) passes++;
        break;
      }
      auto co = current_owner_.find(p);
      // A partition without an owner cannot be moved; handing those out is the job of
      // maybe_assign.
      if (co == current_owner_.end()) continue;
      std::string owner = co->second;
      // A move needs a receiver with held + 1 < n. Going from 3 and 1 to 2 and 2 helps, while 2
      // and 1 would merely become 1 and 2 and could swap back and forth without end.
      size_t n = held(owner);
      auto prev = previous_owner_.find(p);
      // Returning a partition to its previous owner is preferred to the least loaded member,
      // provided that this member may still take it and the move narrows the gap.
      if (prev != previous_owner_.end() && is_potential(prev->second.member, p) &&
          held(prev->second.member) + 1 < n) {
        std::string to = prev->second.member;
        move_partition(actual_partition_to_move(p, owner, to), to);
        modified = true;
        continue;
      }
      const Members *pm = potential_members_.find(p);
      bool better = false;
      if (pm)
        for (const auto &other : *pm)
          if (other != owner && held(other) + 1 < n) better = true;
      if (!better) continue;
      std::string target;
      bool found = false;
      // The set is in ascending order, so the first member that may take the partition is the
      // lightest candidate. It is copied out before move_partition rebuilds the set.
      for (const auto &[cnt, m] : sorted_subs_)
        if (is_potential(m, p)) {
          target = m;
          found = true;
          break;
        }
      if (!found) continue;
      move_partition(actual_partition_to_move(p, owner, target), target);
      modified = true;
    }
    any = any || modified;
  } while (modified && !balanced);
  ravlin_dbg(rk_, RAVLIN_DBG_ASSIGNOR, "STICKY", "Reassignment %sperformed after %d iteration(s) of %d reassignable partition(s)%s",
             any ? "" : "not ", passes, static_cast<int>(list.size()), balanced ? ": assignment is balanced" : "");
  return any;
}

// Sum of the count differences over every pair of members; lower is better and 0 means equal
// loads. Counts 3, 1, 1 give 2 + 2 + 0 = 4, and 2, 2, 1 give 0 + 1 + 1 = 2.
int StickyRun::balance_score(const RecentMap<std::string, Parts> &assignment) {
  if (assignment.size() <= 1) return 0;
  std::vector<int> counts;
  for (auto &[m, parts] : assignment) counts.push_back(static_cast<int>(parts.size()));
  int score = 0;
  for (size_t i = 0; i < counts.size(); i++)
    for (size_t j = i + 1; j < counts.size(); j++) score += std::abs(counts[i] - counts[j]);
  return score;
}

void StickyRun::Run() {
  /* 1. Rack awareness over all eligible topics. */
  rack_aware_ = ravlin_use_rack_aware_assignment(topics_, topic_cnt_);
  if (rack_aware_) {
    for (size_t t = 0; t < topic_cnt_; t++) {
      const kes_list_t *ml = &topics_[t]->members;
      for (int i = 0; i < ml->cnt; i++) {
        const auto *m = static_cast<const ravlin_group_member_t *>(ml->elems[i]);
        if (m->rkgm_rack_id && m->rkgm_rack_id->str)
          member_racks_[id(m)] = std::string(m->rkgm_rack_id->str, static_cast<size_t>(m->rkgm_rack_id->len));
      }
      const ravlin_metadata_topic_internal_t *mdti = topics_[t]->metadata_internal;
      // Without internal metadata the topic's partitions get no rack entry, which racks_mismatch
      // treats as a mismatch for members that have a rack.
      for (int p = 0; mdti && mdti->partitions && p < topics_[t]->metadata->partition_cnt; p++) {
        std::vector<std::string> racks;
        for (size_t r = 0; r < mdti->partitions[p].racks_cnt; r++) racks.emplace_back(mdti->partitions[p].racks[r]);
        partition_racks_[TP{topics_[t]->metadata->topic, p}] = std::move(racks);
      }
    }
  }

  /* 2. Members and their claims. */
  for (size_t i = 0; i < member_cnt_; i++) {
    const ravlin_group_member_t *m = &members_[i];
    std::string mid = id(m);
    subscriptions_[mid] = m;
    // Indexing is enough to create the empty list; without it a member that owns nothing would be
    // missing from sorted_subs_ and get no partitions.
    current_[mid];
    potential_partitions_[mid];
    if (!m->rkgm_owned) continue;
    for (int j = 0; j < m->rkgm_owned->cnt; j++)
      claims_[TP{m->rkgm_owned->elems[j].topic, m->rkgm_owned->elems[j].partition}].push_back(
          {mid, m->rkgm_generation});
  }

  /* 3. Current and previous owners. */
  for (auto &[p, claims] : claims_) {
    // Ascending generations put the newest claim last and the previous owner just before it.
    // Claims by A in generation 5 and B in generation 4 make A the owner and B the previous owner.
    std::stable_sort(claims.begin(), claims.end(),
                     [](const auto &a, const auto &b) { return a.generation < b.generation; });
    bool conflict = false;
    for (size_t i = 1; i < claims.size() && !conflict; i++) {
      // Equal generations are neighbours after the sort, so comparing adjacent claims finds them.
      if (claims[i - 1].generation != claims[i].generation) continue;
      ravlin_log(rk_, RAVLIN_LOG_ERR, "STICKY",
                 "Sticky assignor: Found multiple consumers %s and %s claiming the same topic partition %s:%d in the "
                 "same generation %d, this will be invalidated and removed from their previous assignment.",
                 claims[i - 1].member.c_str(), claims[i].member.c_str(), p.topic.c_str(), p.partition,
                 claims[i].generation);
      conflict = true;
    }
    // Neither claimant keeps a disputed partition. It has no owner now and is handed out in step
    // 10 if its topic is eligible.
    if (conflict) continue;
    const auto &owner = claims.back();
    current_[owner.member].push_back(p);
    current_owner_[p] = owner.member;
    if (claims.size() >= 2) previous_owner_[p] = claims[claims.size() - 2];
  }

  /* 4. Potential maps. */
  for (size_t t = 0; t < topic_cnt_; t++) {
    const ravlin_metadata_topic_t *mdt = topics_[t]->metadata;
    const kes_list_t *ml = &topics_[t]->members;
    for (int i = 0; i < ml->cnt; i++) {
      std::string mid = id(static_cast<const ravlin_group_member_t *>(ml->elems[i]));
      for (int p = 0; p < mdt->partition_cnt; p++) {
        TP tp{mdt->topic, p};
        // These three maps must be filled together: the first answers what a member may take, the
        // other two who may take a partition.
        potential_partitions_[mid].push_back(tp);
        potential_members_[tp].push_back(mid);
        potential_member_set_[tp].insert(mid);
      }
    }
  }

  ravlin_dbg(rk_, RAVLIN_DBG_ASSIGNOR, "STICKY", "Sort %d partitions in %s assignment",
             static_cast<int>(potential_members_.size()), current_.empty() ? "fresh" : "existing");

  /* 6. The order in which partitions are considered. */
  Parts sorted;
  // When the members can all take the same partitions, the order can follow from who holds what;
  // otherwise partitions with few candidates have to come first.
  bool identical = !current_.empty();
  if (identical) {
    const Members *prev = nullptr;
    for (auto &[p, pm] : potential_members_) {
      if (prev && *prev != pm) {
        identical = false;
        break;
      }
      prev = &pm;
    }
  }
  if (identical) {
    const Parts *prev = nullptr;
    for (auto &[m, pp] : potential_partitions_) {
      if (prev) {
        // With equal sizes, finding each partition of one list in the other is enough to show that
        // both hold the same set.
        if (prev->size() != pp.size()) {
          identical = false;
          break;
        }
        std::set<TP> s(prev->begin(), prev->end());
        for (const TP &p : pp)
          if (!s.count(p)) identical = false;
        if (!identical) break;
      }
      prev = &pp;
    }
  }
  if (identical) {
    std::vector<std::pair<std::string, Parts>> kept;
    for (auto &[m, parts] : current_) {
      std::sort(parts.begin(), parts.end());
      Parts k;
      // Partitions of topics that are no longer eligible are left out of the ordering here; step 8
      // takes them from current_.
      for (const TP &p : parts)
        if (potential_members_.find(p)) k.push_back(p);
      if (!k.empty()) kept.emplace_back(m, std::move(k));
    }
    auto order = [](const auto &a, const auto &b) {
      return a.second.size() != b.second.size() ? a.second.size() < b.second.size()
                                                : std::strcmp(a.first.c_str(), b.first.c_str()) < 0;
    };
    std::sort(kept.begin(), kept.end(), order);
    std::set<TP> listed;
    while (!kept.empty()) {
      auto &last = kept.back();
      // Takes one partition at a time from the member with the longest list, preferring one that
      // has a previous owner. With A holding x0, x1, x2 and B holding y0, and no previous owners,
      // the order is x0, x1, y0, x2: at one partition each, the larger id B sits at the back.
      // Partitions of overloaded members are thus considered for moving first.
      auto it = std::find_if(last.second.begin(), last.second.end(),
                             [&](const TP &p) { return previous_owner_.count(p) != 0; });
      if (it == last.second.end() && !last.second.empty()) it = last.second.begin();
      if (it == last.second.end()) {
        kept.pop_back();
        continue;
      }
      sorted.push_back(*it);
      listed.insert(*it);
      last.second.erase(it);
      // The shortened list may no longer be the longest, so the order is restored before the next
      // pick.
      std::sort(kept.begin(), kept.end(), order);
    }
    // Read before the append below. If nobody held anything, the list is put in plain topic and
    // partition order; otherwise partitions without a holder follow the held ones.
    bool appended_before = !sorted.empty();
    for (auto &[p, pm] : potential_members_)
      if (!listed.count(p)) sorted.push_back(p);
    if (!appended_before) std::sort(sorted.begin(), sorted.end());
  } else {
    for (auto &[p, pm] : potential_members_) sorted.push_back(p);
    // A partition with few candidates is harder to place once those members have filled up, so it
    // goes first; equal counts fall back to topic and partition order.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const TP &a, const TP &b) {
      size_t ac = potential_members_.find(a)->size(), bc = potential_members_.find(b)->size();
      return ac != bc ? ac < bc : a < b;
    });
  }

  /* 7. Unassigned partitions. */
  Parts unassigned = sorted;
  if (rack_aware_) ravlin_dbg(rk_, RAVLIN_DBG_CGRP, "STICKY", "Sticky assignor: using rack aware assignment.");

  /* 8. Validation of what members hold. */
  bool revocation_required = false;
  for (auto &[m, parts] : current_) {
    const ravlin_group_member_t *gm = subscriptions_[m];
    for (size_t i = 0; i < parts.size();) {
      const TP p = parts[i];
      const Members *pm = potential_members_.find(p);
      if (!pm || pm->empty()) {
        // The partition is not among the eligible ones, so it is not in unassigned either and
        // simply disappears from the assignment.
        parts.erase(parts.begin() + static_cast<ptrdiff_t>(i));
        current_owner_.erase(p);
        continue;
      }
      bool subscribed = gm && gm->rkgm_subscription &&
                        ravlin_topic_partition_list_find_topic_by_name(gm->rkgm_subscription, p.topic.c_str());
      // The holder may not keep it, but somebody else may. It stays in unassigned for step 10, and
      // current_owner_ names the old holder until maybe_assign overwrites that.
      if (!subscribed || (rack_aware_ && racks_mismatch(m, p))) {
        parts.erase(parts.begin() + static_cast<ptrdiff_t>(i));
        revocation_required = true;
        continue;
      }
      // A partition that passes both checks stays with its holder.
      erase_one(unassigned, p);
      i++;
    }
  }

  /* 9. Sorted current subscriptions. */
  resort();
  // True when no member kept anything. This has to be read before step 10 fills the lists, and it
  // disables the fallback in step 16, since there is no earlier assignment to preserve.
  bool initializing = sorted_subs_.empty() || sorted_subs_.rbegin()->first == 0;

  /* 10. Give out the unassigned partitions. */
  if (rack_aware_ && !member_racks_.empty()) {
    Parts copy = unassigned;
    // First pass with matching racks, removing what it places; the second pass gives the remainder
    // to anyone who may take it. Both work on a copy because step 15 still needs the full
    // unassigned list.
    maybe_assign(copy, true, true);
    maybe_assign(copy, false, false);
  } else {
    maybe_assign(unassigned, false, false);
  }

  /* 11. Reassignable partitions. */
  auto single = [&](const TP &p) {
    const Members *pm = potential_members_.find(p);
    return !pm || pm->size() <= 1;
  };
  // With a single candidate there is nowhere to move a partition. These are dropped after step 10,
  // not before, because they still had to be given out.
  sorted.erase(std::remove_if(sorted.begin(), sorted.end(), single), sorted.end());
  unassigned.erase(std::remove_if(unassigned.begin(), unassigned.end(), single), unassigned.end());

  /* 12. Fixed members. */
  std::vector<std::pair<std::string, Parts>> fixed;
  for (auto it = sorted_subs_.begin(); it != sorted_subs_.end();) {
    const std::string m = it->second;
    const Parts *pot = potential_partitions_.find(m);
    Parts &mine = current_[m];
    // A member is fixed when it holds as many partitions as it may take and none of them has
    // another candidate; one that may take nothing also qualifies. Left in, a member that can hold
    // just 1 partition next to members with 5 would make is_balanced see a gap that no move can
    // close.
    bool fixed_member = mine.size() >= (pot ? pot->size() : 0);
    for (const TP &p : mine)
      if (!single(p)) fixed_member = false;
    if (!fixed_member) {
      ++it;
      continue;
    }
    // Stores copies, since the next lines erase the member from both structures and with it the
    // list that mine refers to.
    fixed.emplace_back(m, mine);
    it = sorted_subs_.erase(it);
    current_.erase(m);
  }

  ravlin_dbg(rk_, RAVLIN_DBG_ASSIGNOR, "STICKY",
             "Prepared balanced reassignment for %d consumers, %d available partition(s) where of %d are unassigned "
             "(initializing=%s, revocationRequired=%s, %d fixed assignments)",
             static_cast<int>(member_cnt_), static_cast<int>(sorted.size()), static_cast<int>(unassigned.size()),
             bool2str(initializing), bool2str(revocation_required), static_cast<int>(fixed.size()));

  /* 14. Snapshot. */
  RecentMap<std::string, Parts> pre_current = current_;
  // Taken after step 10, so falling back to the snapshot still leaves the newly given partitions
  // assigned.
  std::map<TP, std::string> pre_owner = current_owner_;

  /* 15. Balance. */
  if (!revocation_required && !unassigned.empty()) (void)perform_reassignments(unassigned);
  // The result of this pass over the movable partitions decides whether step 16 compares scores.
  bool performed = perform_reassignments(sorted);

  /* 16. Keep the earlier assignment unless balance improved. */
  if (!initializing && performed) {
    int new_score = balance_score(current_), old_score = balance_score(pre_current);
    // An equal score is not good enough: the moves would cost the members their partitions without
    // evening out the load.
    if (new_score >= old_score) {
      ravlin_dbg(rk_, RAVLIN_DBG_ASSIGNOR, "STICKY",
                 "Reassignment performed but keeping previous assignment since balance score did not improve: new "
                 "score %d (%d consumers) vs old score %d (%d consumers): lower score is better",
                 new_score, static_cast<int>(current_.size()), old_score, static_cast<int>(pre_current.size()));
      // Assignment and owner map go back together, as they describe the same state.
      current_ = pre_current;
      current_owner_ = pre_owner;
      resort();
    }
  }

  /* 17. Fixed members back. */
  for (auto &[m, parts] : fixed) current_[m] = parts;
  resort();

  /* 18. Result. */
  for (size_t i = 0; i < member_cnt_; i++) {
    // Goes by member id, in the caller's member order, and appends to the lists that the caller
    // put in the members.
    const Parts *parts = current_.find(id(&members_[i]));
    if (!parts) continue;
    for (const TP &p : *parts) ravlin_topic_partition_list_add(members_[i].rkgm_assignment, p.topic.c_str(), p.partition);
  }
}

}  // namespace

// The run lives on the stack, so nothing carries over between calls; what a member held before
// arrives through its owned partitions and generation.
ravlin_resp_err_t ravlin_sticky_assignor_assign_cb(ravlin_t *rk, const ravlin_assignor_t *, const char *,
                                                   const ravlin_metadata_t *, ravlin_group_member_t *members,
                                                   size_t member_cnt, ravlin_assignor_topic_t **eligible_topics,
                                                   size_t eligible_topic_cnt, char *, size_t, void *) {
  StickyRun run(rk, members, member_cnt, eligible_topics, eligible_topic_cnt);
  run.Run();
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Writes the topic count, then for each topic its name, partition count and partition numbers, and
// the generation last. The list t1-0, t1-2, t2-1 in generation 7 becomes 2, "t1", 2, 0, 2, "t2",
// 1, 1, 7. A missing list is written as zero topics.
ravlin_proto_bytes_t *ravlin_sticky_assignor_userdata(const ravlin_sticky_assignor_state_t *state) {
  ravlin_buf_t *rkbuf = ravlin_buf_new(1, 100);
  const ravlin_topic_partition_list_t *l = state->prev_assignment;
  int cnt = l ? l->cnt : 0;
  /* One entry per run of consecutive elements of the same topic. */
  int32_t topic_cnt = 0;
  // The count precedes the entries in the buffer, so the runs are counted in a pass of their own.
  // A topic whose elements are not adjacent is counted, and written, once per run.
  for (int i = 0; i < cnt; i++)
    if (i == 0 || std::strcmp(l->elems[i].topic, l->elems[i - 1].topic)) topic_cnt++;
  ravlin_buf_write_i32(rkbuf, topic_cnt);
  for (int i = 0; i < cnt;) {
    int j = i;
    while (j < cnt && !std::strcmp(l->elems[j].topic, l->elems[i].topic)) j++;
    ravlin_buf_write_str(rkbuf, l->elems[i].topic, -1);
    ravlin_buf_write_i32(rkbuf, j - i);
    for (int k = i; k < j; k++) ravlin_buf_write_i32(rkbuf, l->elems[k].partition);
    i = j;
  }
  ravlin_buf_write_i32(rkbuf, state->generation_id);
  return ravlin_consumer_protocol_buf_take(rkbuf);
}

ravlin_proto_bytes_t *ravlin_sticky_assignor_get_metadata(const ravlin_assignor_t *rkas, void *assignor_state,
                                                          const kes_list_t *topics,
                                                          const ravlin_topic_partition_list_t *owned_partitions,
                                                          const ravlin_proto_str_t *rack_id) {
  // There is no state until the first assignment has arrived, so there is nothing to send as user
  // data.
  if (!assignor_state)
    return ravlin_assignor_get_metadata_with_empty_userdata(rkas, nullptr, topics, owned_partitions, rack_id);
  const auto *state = static_cast<const ravlin_sticky_assignor_state_t *>(assignor_state);
  ravlin_proto_bytes_t *ud = ravlin_sticky_assignor_userdata(state);
  ravlin_proto_bytes_t *md = ravlin_consumer_protocol_member_metadata_new(
      topics, ud->data, static_cast<size_t>(ud->len), owned_partitions, state->generation_id, rack_id);
  // The user data is passed by pointer and length, so it is released after the metadata has been
  // built from it.
  ravlin_proto_bytes_destroy(ud);
  return md;
}

void ravlin_sticky_assignor_on_assignment_cb(const ravlin_assignor_t *, void **assignor_state,
                                             const ravlin_topic_partition_list_t *assignment,
                                             const ravlin_proto_bytes_t *, const ravlin_consumer_group_metadata_t *rkcgm) {
  auto *state = static_cast<ravlin_sticky_assignor_state_t *>(*assignor_state);
  // The state is created on the first assignment; later calls reuse it and release the list it
  // held before.
  if (!state) {
    state = static_cast<ravlin_sticky_assignor_state_t *>(std::calloc(1, sizeof(*state)));
    if (!state) RAVLIN_CRASH(nullptr, "out of memory");
    *assignor_state = state;
  } else {
    ravlin_topic_partition_list_destroy(state->prev_assignment);
  }
  // A copy, because the state outlives this call. A missing assignment becomes an empty list, so
  // the pointer is set either way.
  state->prev_assignment = assignment ? ravlin_topic_partition_list_copy(assignment) : ravlin_topic_partition_list_new(0);
  state->generation_id = rkcgm ? rkcgm->generation_id : -1;
}

void ravlin_sticky_assignor_state_destroy(void *assignor_state) {
  auto *state = static_cast<ravlin_sticky_assignor_state_t *>(assignor_state);
  // A member that had no assignment yet has no state to free. The struct came from calloc, hence
  // free and not delete.
  if (!state) return;
  ravlin_topic_partition_list_destroy(state->prev_assignment);
  std::free(state);
}

ravlin_resp_err_t ravlin_sticky_assignor_init(ravlin_t *rk) {
  return ravlin_assignor_add(rk, "consumer", "cooperative-sticky", RAVLIN_REBALANCE_PROTOCOL_COOPERATIVE,
                             ravlin_sticky_assignor_assign_cb, ravlin_sticky_assignor_get_metadata,
                             ravlin_sticky_assignor_on_assignment_cb, ravlin_sticky_assignor_state_destroy, nullptr);
}
