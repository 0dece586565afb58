// What a consumer application saw during one scenario run, and its canonical
// text, so that a run of our consumer and a run of Kafka's Java consumer can
// be compared where the protocol fixes the outcome.
//
// A run's members write lines (see test/peers/ConsumerScenario.java for the
// forms; our drivers write the same ones) into one Journal, which tags each
// with the step the run was in. The canonical text keeps, per step and
// member, the rebalance events (empty ones dropped, consecutive ones of a
// kind merged: how many callbacks a change takes is not fixed), the commits
// the application made with their outcome, the fetch replica, the close,
// and per partition the offsets consumed (runs of consecutive offsets: the
// order across partitions is not fixed); then the committed offsets Kafka's
// group tool read back. Topics appear under the names of their roles.
//
// Which partition of a topic an assignor hands to whom is not fixed by the
// cooperative-sticky and uniform assignors: with `relabel` the partitions
// of every topic are renamed by where they appear in the record, so that two
// records agree exactly when one is the other with a topic's partitions
// renamed (each partition's signature lists every place it appears, and
// partitions are numbered in the order of their signatures).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ravlin_scenario {

struct Tp {
  std::string topic;
  int32_t partition = 0;
  auto operator<=>(const Tp &) const = default;
};

/* One line a member wrote, in the step the run was in when it came. */
struct Line {
  int step = 0;
  std::string member;
  std::string text;
};

/* The lines of a run's members; filled from their threads. */
class Journal {
 public:
  void SetStep(int step) {
    std::lock_guard lk(mu_);
    step_ = step;
  }
  void Add(const std::string &member, const std::string &text) {
    {
      std::lock_guard lk(mu_);
      lines_.push_back({step_, member, text});
    }
    cv_.notify_all();
  }
  std::vector<Line> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  /* Waits until pred holds over the lines, or the deadline passes; whether it held. */
  bool WaitFor(const std::function<bool(const std::vector<Line> &)> &pred, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(lines_); });
  }
  /* Wakes a waiter whose condition looks beyond the lines. */
  void Poke() { cv_.notify_all(); }

 private:
  mutable std::mutex mu_;  // guards step_ and lines_
  std::condition_variable cv_;
  int step_ = 0;
  std::vector<Line> lines_;
};

/* "t:0,t:1" (or "-") as partitions. */
inline std::vector<Tp> ParseTps(const std::string &s) {
  std::vector<Tp> out;
  if (s.empty() || s == "-") return out;
  std::stringstream in(s);
  for (std::string e; std::getline(in, e, ',');) {
    auto colon = e.rfind(':');
    if (colon == std::string::npos) continue;
    out.push_back({e.substr(0, colon), std::stoi(e.substr(colon + 1))});
  }
  return out;
}

/* "t:0=5,t:1=3" as partitions with values. */
inline std::vector<std::pair<Tp, int64_t>> ParseTpValues(const std::string &s) {
  std::vector<std::pair<Tp, int64_t>> out;
  std::stringstream in(s);
  for (std::string e; std::getline(in, e, ',');) {
    auto eq = e.rfind('=');
    if (eq == std::string::npos) continue;
    for (const Tp &tp : ParseTps(e.substr(0, eq))) out.push_back({tp, std::stoll(e.substr(eq + 1))});
  }
  return out;
}

inline std::string TpList(std::vector<Tp> tps) {
  std::sort(tps.begin(), tps.end());
  std::string s;
  for (const Tp &tp : tps) s += (s.empty() ? "" : ",") + tp.topic + ":" + std::to_string(tp.partition);
  return s.empty() ? "-" : s;
}

/* The input of a canonical record. */
struct RecordInput {
  std::vector<std::string> steps;                   // step i's name is steps[i]
  std::vector<Line> lines;                          // the journal
  std::map<std::string, std::string> topic_roles;  // topic name -> role
  /* Committed offsets read back per group role: "topic:partition" -> offset. */
  std::map<std::string, std::map<Tp, int64_t>> committed;
  bool relabel = false;
  /* Roles of the topics the scenario deleted. Kafka's consumer tells its
   * application their partitions are revoked; ours, that they are lost:
   * either way they are gone, and the protocol does not say which. */
  std::set<std::string> gone{};
};

namespace detail {

struct Event {
  std::string kind;  // assigned, revoked, lost, committed, replica, closed
  std::vector<std::pair<Tp, int64_t>> parts;  // the value: committed offset, replica node, else 0
  std::string outcome;                        // committed: "ok" or "error"
};

struct MemberStep {
  std::vector<Event> events;
  std::map<Tp, std::vector<int64_t>> records;
};

struct Parsed {
  std::vector<std::map<std::string, MemberStep>> steps;
  std::map<std::string, std::map<Tp, int64_t>> committed;
};

inline bool IsRebalance(const std::string &k) { return k == "assigned" || k == "revoked" || k == "lost"; }

inline Parsed Parse(const RecordInput &in) {
  Parsed p;
  p.steps.resize(in.steps.size());
  auto role = [&](const std::string &topic) {
    auto it = in.topic_roles.find(topic);
    return it == in.topic_roles.end() ? topic : it->second;
  };
  auto roled = [&](std::vector<Tp> tps) {
    for (Tp &tp : tps) tp.topic = role(tp.topic);
    return tps;
  };
  for (const Line &l : in.lines) {
    if (l.step < 0 || l.step >= static_cast<int>(p.steps.size())) continue;
    MemberStep &ms = p.steps[l.step][l.member];
    std::istringstream words(l.text);
    std::string kind, a, b, c;
    words >> kind >> a >> b >> c;
    if (IsRebalance(kind)) {
      std::vector<Tp> tps = roled(ParseTps(a));
      if (tps.empty()) continue;
      if (kind == "lost" &&
          std::all_of(tps.begin(), tps.end(), [&](const Tp &tp) { return in.gone.contains(tp.topic); }))
        kind = "revoked";
      if (!ms.events.empty() && ms.events.back().kind == kind) {
        for (const Tp &tp : tps) ms.events.back().parts.push_back({tp, 0});
      } else {
        Event e{kind, {}, ""};
        for (const Tp &tp : tps) e.parts.push_back({tp, 0});
        ms.events.push_back(std::move(e));
      }
    } else if (kind == "committed" || kind == "replica") {
      Event e{kind, {}, kind == "committed" ? (b == "ok" ? "ok" : "error") : ""};
      for (auto [tp, v] : ParseTpValues(a)) e.parts.push_back({{role(tp.topic), tp.partition}, v});
      if (kind == "replica") {
        /* Where a step leaves a partition's fetching counts; the replicas
         * tried on the way depend on when the leader learns of a failure. */
        for (Event &old : ms.events) {
          if (old.kind != "replica") continue;
          std::erase_if(old.parts, [&](const auto &o) {
            return std::any_of(e.parts.begin(), e.parts.end(), [&](const auto &n) { return n.first == o.first; });
          });
        }
        std::erase_if(ms.events, [](const Event &old) { return old.kind == "replica" && old.parts.empty(); });
      }
      ms.events.push_back(std::move(e));
    } else if (kind == "closed") {
      ms.events.push_back({kind, {}, ""});
    } else if (kind == "record") {
      ms.records[{role(a), std::stoi(b)}].push_back(std::stoll(c));
    }
    /* "owns" and "error" lines serve the harness's waits and its report. */
  }
  for (const auto &[group, offsets] : in.committed) {
    auto &c = p.committed[group];
    for (const auto &[tp, off] : offsets) c[{role(tp.topic), tp.partition}] = off;
  }
  return p;
}

/* Offsets as runs of consecutive ones: "0-2,1-4". */
inline std::string Runs(const std::vector<int64_t> &offs) {
  std::string s;
  for (size_t i = 0; i < offs.size();) {
    size_t j = i;
    while (j + 1 < offs.size() && offs[j + 1] == offs[j] + 1) j++;
    s += (s.empty() ? "" : ",") + std::to_string(offs[i]) + (j > i ? "-" + std::to_string(offs[j]) : "");
    i = j + 1;
  }
  return s;
}

/* Where a partition appears: the same in two records exactly when it plays the same part. */
inline std::map<Tp, std::string> Signatures(const Parsed &p) {
  std::map<Tp, std::string> sig;
  for (size_t s = 0; s < p.steps.size(); s++) {
    for (const auto &[member, ms] : p.steps[s]) {
      for (size_t e = 0; e < ms.events.size(); e++)
        for (const auto &[tp, v] : ms.events[e].parts)
          sig[tp] += std::to_string(s) + "/" + member + "/" + std::to_string(e) + "/" + ms.events[e].kind + "=" +
                     std::to_string(v) + ";";
      for (const auto &[tp, offs] : ms.records)
        sig[tp] += std::to_string(s) + "/" + member + "/records=" + Runs(offs) + ";";
    }
  }
  for (const auto &[group, offsets] : p.committed)
    for (const auto &[tp, off] : offsets) sig[tp] += "committed/" + group + "=" + std::to_string(off) + ";";
  return sig;
}

}  // namespace detail

/* The canonical text of a run's record. */
inline std::string Canonical(const RecordInput &in) {
  using namespace detail;
  Parsed p = Parse(in);
  std::map<Tp, int32_t> label;  // partition -> its name in the text
  if (in.relabel) {
    std::map<std::string, std::vector<std::pair<std::string, Tp>>> by_topic;
    for (const auto &[tp, s] : Signatures(p)) by_topic[tp.topic].push_back({s, tp});
    for (auto &[topic, v] : by_topic) {
      std::sort(v.begin(), v.end());
      for (size_t i = 0; i < v.size(); i++) label[v[i].second] = static_cast<int32_t>(i);
    }
  }
  auto name = [&](const Tp &tp) {
    auto it = label.find(tp);
    return Tp{tp.topic, it == label.end() ? tp.partition : it->second};
  };
  auto values = [&](const std::vector<std::pair<Tp, int64_t>> &parts, bool with_value) {
    std::vector<std::pair<Tp, int64_t>> v;
    for (const auto &[tp, x] : parts) v.push_back({name(tp), x});
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    std::string s;
    for (const auto &[tp, x] : v)
      s += (s.empty() ? "" : ",") + tp.topic + ":" + std::to_string(tp.partition) +
           (with_value ? "=" + std::to_string(x) : "");
    return s;
  };
  std::ostringstream out;
  for (size_t s = 0; s < p.steps.size(); s++) {
    out << "step " << s << " " << in.steps[s] << "\n";
    for (const auto &[member, ms] : p.steps[s]) {
      for (const Event &e : ms.events) {
        out << "  " << member << " " << e.kind;
        if (IsRebalance(e.kind)) out << " " << values(e.parts, false);
        if (e.kind == "committed" || e.kind == "replica") out << " " << values(e.parts, true);
        if (!e.outcome.empty()) out << " " << e.outcome;
        out << "\n";
      }
      std::map<Tp, std::string> recs;
      for (const auto &[tp, offs] : ms.records) recs[name(tp)] = Runs(offs);
      if (!recs.empty()) {
        out << "  " << member << " records";
        for (const auto &[tp, r] : recs) out << " " << tp.topic << ":" << tp.partition << "=" << r;
        out << "\n";
      }
    }
  }
  for (const auto &[group, offsets] : p.committed) {
    std::vector<std::pair<Tp, int64_t>> v(offsets.begin(), offsets.end());
    out << "committed " << group << " " << (v.empty() ? "-" : values(v, true)) << "\n";
  }
  return out.str();
}

}  // namespace ravlin_scenario
