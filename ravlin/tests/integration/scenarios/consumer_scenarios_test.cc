// The consumer's life cycle, side by side with Kafka's Java consumer: one
// table of scenarios, each run three times (Kafka's Java consumer as the
// oracle, our consumer over the C interface, our consumer over the C++
// binding) by one harness, against Apache Kafka 4.3.1: the shared broker, and
// for the rows that stop a broker a three-node cluster of the test's own,
// where one stop of node 2 serves every such run at once. Each run records
// what its applications saw (scenario_record.h) and the committed offsets
// Kafka's group tool reads back at the end; our records must be the Java
// consumer's wherever the protocol fixes the outcome.
//
// Rows known to disagree today are marked in their row with the reason and
// skipped; OSTREL_SCENARIO_KNOWN=1 runs them too (and fails a marked row
// that agrees, so that its mark goes). OSTREL_SCENARIO_ROWS=<regex> runs the
// rows whose names match.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <semaphore>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/kafka_instance.h"
#include "integration/scenarios/scenario_members.h"
#include "integration/scenarios/scenario_record.h"
#include "test/peers/kafka_cluster.h"
#include "test/peers/peers.h"

namespace ravlin_scenario {
namespace {

using namespace std::chrono_literals;

// Each value picks one script in Script(). Some also change the members' settings in Spec(), and
// OnOwnCluster() decides from the value which broker the run talks to, so a new scenario may need
// an entry in all three places.
enum class Scenario {
  JoinLeave,           // (1) a member joins and leaves
  SubscriptionChange,  // (2)
  TopicDeleted,        // (3) a subscribed topic deleted
  RegexNewTopic,       // (4) a regex subscription starts matching a new topic
  CloseCommit,         // (5) close, with the commit on revocation
  Restart,             // (6) a new member resumes from the committed offsets
  CoordinatorStopped,  // (7) the broker of the group's coordinator stopped
  FollowerStopped,     // fetching from a follower in the consumer's rack, which stops
};

enum class Driver { Java, C, Binding };
const char *DriverName(Driver d) { return d == Driver::Java ? "java" : d == Driver::C ? "c" : "binding"; }

/* The table. known_c / known_binding: why our run disagrees with Java's today
 * (the run is skipped); the only place such marks live. */
struct Row {
  // Matched against OSTREL_SCENARIO_ROWS with regex_search, so a part of the name is enough:
  // "restart" picks the four rows that end in it, "eager/" the seven eager ones.
  const char *name;
  Protocol protocol;
  Scenario scenario;
  // Null means unmarked. A text is printed as the reason for the skip, and the pointer being set
  // at all is what later makes the run count as marked.
  const char *known_c = nullptr;
  const char *known_binding = nullptr;
};

// Runs keep pointers and references to these rows, and the comparison finds a row's Java run by
// the row's address, so the table must keep its place for as long as the test runs.
const Row kRows[] = {
    {"eager/join-leave", Protocol::Eager, Scenario::JoinLeave},
    {"eager/subscription-change", Protocol::Eager, Scenario::SubscriptionChange},
    {"eager/topic-deleted", Protocol::Eager, Scenario::TopicDeleted},
    {"eager/regex-new-topic", Protocol::Eager, Scenario::RegexNewTopic},
    {"eager/close-commit", Protocol::Eager, Scenario::CloseCommit},
    {"eager/restart", Protocol::Eager, Scenario::Restart},
    {"eager/coordinator-stopped", Protocol::Eager, Scenario::CoordinatorStopped},
    {"cooperative/join-leave", Protocol::Cooperative, Scenario::JoinLeave},
    {"cooperative/subscription-change", Protocol::Cooperative, Scenario::SubscriptionChange},
    {"cooperative/topic-deleted", Protocol::Cooperative, Scenario::TopicDeleted},
    {"cooperative/regex-new-topic", Protocol::Cooperative, Scenario::RegexNewTopic},
    {"cooperative/close-commit", Protocol::Cooperative, Scenario::CloseCommit},
    {"cooperative/restart", Protocol::Cooperative, Scenario::Restart},
    {"cooperative/coordinator-stopped", Protocol::Cooperative, Scenario::CoordinatorStopped},
    {"consumer/join-leave", Protocol::Consumer, Scenario::JoinLeave},
    {"consumer/subscription-change", Protocol::Consumer, Scenario::SubscriptionChange},
    {"consumer/topic-deleted", Protocol::Consumer, Scenario::TopicDeleted},
    {"consumer/regex-new-topic", Protocol::Consumer, Scenario::RegexNewTopic},
    {"consumer/close-commit", Protocol::Consumer, Scenario::CloseCommit},
    {"consumer/restart", Protocol::Consumer, Scenario::Restart},
    {"consumer/coordinator-stopped", Protocol::Consumer, Scenario::CoordinatorStopped},
    {"legacy/restart", Protocol::Manual, Scenario::Restart},
    {"follower/follower-stopped", Protocol::Manual, Scenario::FollowerStopped},
};

// These rows get no broker they could harm for others: their runs go to the three-node cluster,
// meet at the barrier before the stop, and have their offsets read through the surviving nodes.
bool OnOwnCluster(Scenario s) { return s == Scenario::CoordinatorStopped || s == Scenario::FollowerStopped; }

/* The cooperative-sticky and uniform assignors fix how many partitions move,
 * not which. */
bool Relabel(Protocol p) { return p == Protocol::Cooperative || p == Protocol::Consumer; }

// Thrown by any step that cannot go on. It ends the script at once; Execute() catches it and
// stores the text as the run's failure, so nothing escapes a run's thread.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/* What a step waits for once its actions are done. */
struct Expect {
  // When empty, the ownership check is left out altogether, which is what manual assignments and
  // closed members need. Otherwise it must name all the current holders: the shares together have
  // to cover the partitions of `topics` exactly.
  std::map<std::string, int> owners{};  // member -> how many partitions it holds
  /* Roles of topics whose partitions the owners hold between them, each
   * once, and whose records have all been consumed. */
  std::vector<std::string> topics{};
  std::vector<std::string> closed{};
  // A partition for which the member has reported no replica counts as -1, so -1 asks for "no
  // follower", whether that was reported or never became otherwise.
  std::map<std::string, int> replica{};  // member -> the node every partition it fetches is read from
};

/* What a run shares with the others. */
struct Shared {
  // Not owned, and shared by the runs of both clusters; it has to outlive each of them.
  JavaPeer *peer = nullptr;
  std::string bootstrap;
  std::function<void()> stop_node;  // waits for the other runs of the cluster, then stops node 2
};

/* One scenario of one row with one driver: the script's context. */
class Trial {
 public:
  // The stamp is made once per process and the index is the run's place in the plan, so names
  // never meet between runs: index 4 with the C driver gives "ravsc-<stamp>-4c", its topic t
  // "ravsc-<stamp>-4c-t" and its group "ravsc-<stamp>-4c-g".
  Trial(const Row &row, Driver driver, int index, Shared shared) : row_(row), driver_(driver), sh_(std::move(shared)) {
    static const std::string stamp = std::to_string(std::time(nullptr) % 100000000) + "-" + std::to_string(getpid());
    prefix_ = "ravsc-" + stamp + "-" + std::to_string(index) + DriverName(driver)[0];
    group_ = prefix_ + "-g";
  }

  const Row &row() const { return row_; }
  Driver driver() const { return driver_; }
  const std::string &bootstrap() const { return sh_.bootstrap; }
  // Has to come before the first member is made: Spec() hands the group over at that moment, and a
  // later change would not reach members that exist already.
  void SetGroup(std::string g) { group_ = std::move(g); }
  /* The group whose committed offsets are read back; none for a run without commits. */
  std::string ReadBackGroup() const { return row_.scenario == Scenario::FollowerStopped ? "" : group_; }
  bool Manual() const { return row_.protocol == Protocol::Manual; }

  /* ---- what scripts do */
  void Step(const std::string &name) {
    // The journal gets the index of the step just pushed, so the first step is 0. Scripts settle
    // one step before they start the next; otherwise late lines of the old step would be filed
    // under the new one and the records would differ by timing alone.
    steps_.push_back(name);
    journal_.SetStep(static_cast<int>(steps_.size()) - 1);
  }
  // `replicas` lists the nodes of each partition, partitions parted by commas and the leader
  // first: "1:3:2,3:1:2" puts partition 0 on leader 1 and partition 1 on leader 3. Left empty, the
  // broker chooses.
  void Topic(const std::string &role, int partitions, const std::string &replicas = "") {
    std::string name = prefix_ + "-" + role;
    Call("create " + sh_.bootstrap + " " + name + " " + std::to_string(partitions) +
         (replicas.empty() ? "" : " " + replicas));
    // Locked only after the peer has answered, so that mu_ is not held across a call to the broker
    // and a refused creation leaves no entry behind.
    std::lock_guard lk(mu_);
    topics_[role] = {name, partitions, false};
    roles_[name] = role;
  }
  void Delete(const std::string &role) {
    // Goes into the record, where partitions of such a topic may be reported as revoked or as lost
    // without making a difference.
    gone_.insert(role);
    Call("delete " + sh_.bootstrap + " " + Name(role));
    std::lock_guard lk(mu_);
    topics_[role].deleted = true;
  }
  // The totals add up over the whole run: after three calls with 3 records each, Settled() wants
  // every partition consumed up to 9, not 3 more than at some earlier point.
  void Produce(const std::string &role, int per_partition) {
    const std::string name = Name(role);
    for (int p = 0; p < Partitions(role); p++) {
      Call("produce " + sh_.bootstrap + " " + name + " " + std::to_string(p) + " " + std::to_string(per_partition));
      std::lock_guard lk(mu_);
      produced_[{name, p}] += per_partition;
    }
  }
  // The member is created here if the name is new; for a known member this replaces its earlier
  // list of topics, as SubscriptionChange() relies on.
  void Subscribe(const std::string &member, const std::vector<std::string> &roles) {
    std::vector<std::string> names;
    for (const auto &r : roles) names.push_back(Name(r));
    Check(Of(member).Subscribe(names), member + " subscribes");
  }
  /* Every topic whose name starts with the role's. */
  void Pattern(const std::string &member, const std::string &role_prefix) {
    // The run's own prefix is part of the pattern, so the topics of runs going on beside this one
    // on the same broker cannot match.
    Check(Of(member).Pattern("^" + prefix_ + "-" + role_prefix + ".*"), member + " subscribes to a pattern");
  }
  void Assign(const std::string &member, const std::string &role) {
    std::vector<Tp> tps;
    for (int p = 0; p < Partitions(role); p++) tps.push_back({Name(role), p});
    Check(Of(member).Assign(tps), member + " assigns");
  }
  void Commit(const std::string &member) { Check(Of(member).Commit(), member + " commits"); }
  void Close(const std::string &member) { Check(Of(member).Close(), member + " closes"); }
  void StopNode() {
    if (!sh_.stop_node) throw Failure("no cluster of our own to stop a node of");
    // Noted before the wait. A run that has arrived at the barrier must not drop out of it as
    // well, and Execute() decides that by this flag.
    arrived_ = true;
    sh_.stop_node();
  }
  // Looks at the whole journal, not just the current step, and gives up after 60 s. `state` is
  // rewritten by each look, so the failure tells what was still missing at the last one. A Step()
  // must have come before, since the message names the last step.
  void Settle(const Expect &e) {
    std::string state;
    bool ok = journal_.WaitFor([&](const std::vector<Line> &lines) { return Settled(e, lines, &state); }, 60s);
    if (!ok) throw Failure("step " + std::to_string(steps_.size() - 1) + " (" + steps_.back() +
                           ") did not settle: " + state);
  }

  /* ---- results */
  bool arrived() const { return arrived_; }
  void Fail(const std::string &why) { failure_ = why; }
  const std::string &failure() const { return failure_; }
  void SetCommitted(std::map<Tp, int64_t> c) { committed_ = std::move(c); }
  // Topic names are mapped back to roles and the group is filed as "g", because the real names
  // differ between the drivers' runs and would make any two records unequal.
  RecordInput Record() const {
    RecordInput in;
    in.steps = steps_;
    in.lines = journal_.Lines();
    in.topic_roles = roles_;
    if (!ReadBackGroup().empty()) in.committed["g"] = committed_;
    in.relabel = Relabel(row_.protocol);
    in.gone = gone_;
    return in;
  }
  std::string Raw() const {
    std::ostringstream out;
    for (const Line &l : journal_.Lines()) out << "    [" << l.step << "] " << l.member << " " << l.text << "\n";
    return out.str();
  }
  /* Destroys the members (closing our clients still open), but for those
   * stuck in a call, which are left as they are. */
  void Finish() {
    // A released entry stays in the map as a null pointer, so the clear() below destroys just the
    // members that can still be ended.
    for (auto &[name, m] : members_)
      if (m->Stuck()) {
        (void)m.release();
        abandoned_ = true;
      }
    members_.clear();
  }
  /* A member was left stuck: its client's threads may still write into this
   * run's journal, so the run must outlive the test. */
  bool Abandoned() const { return abandoned_; }

 private:
  struct TopicInfo {
    std::string name;
    int partitions = 0;
    bool deleted = false;
  };

  // Takes mu_, which is not recursive, so it must be called without the lock held; that is why
  // Delete() and Produce() look the name up before they lock.
  std::string Name(const std::string &role) {
    std::lock_guard lk(mu_);
    auto it = topics_.find(role);
    if (it == topics_.end()) throw Failure("no topic " + role);
    return it->second.name;
  }
  int Partitions(const std::string &role) {
    std::lock_guard lk(mu_);
    return topics_.at(role).partitions;
  }
  void Call(const std::string &cmd) {
    JavaPeer::Reply r = sh_.peer->Call(cmd);
    if (!r.ok) throw Failure("\"" + cmd + "\": " + r.text);
  }
  // Members report trouble as text and an empty string means success; this turns the text into the
  // exception that ends the script.
  static void Check(const std::string &err, const std::string &what) {
    if (!err.empty()) throw Failure(what + ": " + err);
  }

  // The settings are the same for the three drivers but for the group in the follower scenario, so
  // that a difference in the records comes from the client and not from its set-up.
  MemberSpec Spec(const std::string &name) const {
    MemberSpec s;
    s.name = name;
    s.bootstrap = sh_.bootstrap;
    s.group = group_;
    s.protocol = row_.protocol;
    if (row_.scenario == Scenario::FollowerStopped) {
      s.rack = "r2";
      s.watch_replicas = true;
      /* Kafka's consumer asks the leader again for a read replica at every refresh. */
      s.fast_metadata = false;
      // Just the binding's member keeps the group here. ReadBackGroup() returns none for this
      // scenario, so the group does not show in the record.
      if (driver_ != Driver::Binding) s.group.clear();
    } else if (row_.protocol == Protocol::Manual) {
      s.broker_store = true;
    }
    // This script commits by itself after tB is gone. A commit at the revocation would fall into
    // the moment of the deletion and could name partitions of a topic that no longer exists.
    if (row_.scenario == Scenario::TopicDeleted) s.commit_on_revoke = false;
    return s;
  }
  // Makes the member on first use, so scripts need no separate set-up: naming "a2" in Restart() is
  // enough to get a new client in the same group.
  Member &Of(const std::string &name) {
    auto it = members_.find(name);
    if (it != members_.end()) return *it->second;
    // Holds a plain pointer to this run, so the run must stay alive for as long as the client can
    // still report anything.
    Sink sink = [this, name](const std::string &line) { journal_.Add(name, line); };
    std::string err;
    std::unique_ptr<Member> m;
    MemberSpec spec = Spec(name);
    switch (driver_) {
      // One peer serves all the Java runs, so the member's name there carries the run's prefix,
      // while the journal keeps the short name that is compared between drivers.
      case Driver::Java: m = NewJavaMember(*sh_.peer, prefix_ + "." + name, spec, sink, &err); break;
      case Driver::C: m = NewCMember(spec, sink, &err); break;
      case Driver::Binding: m = NewBindingMember(spec, sink, &err); break;
    }
    if (!m) throw Failure("member " + name + ": " + err);
    return *members_.emplace(name, std::move(m)).first->second;
  }

  // Rebuilds the picture from all the lines at each look and then checks it against the
  // expectation. It does not stop at the first mismatch but collects them all in `state`, so one
  // failure message shows everything that was missing.
  bool Settled(const Expect &e, const std::vector<Line> &lines, std::string *state) {
    std::map<std::string, std::vector<Tp>> owns;
    std::set<std::string> closed;
    std::map<std::string, std::map<Tp, int>> replica;
    std::map<Tp, int64_t> next;  // per partition, one past the highest offset consumed
    for (const Line &l : lines) {
      // "record <topic> 1 0" gives kind "record", topic a, partition b = 1 and offset c = 0.
      // Shorter lines leave the later words empty, which is harmless since each branch reads just
      // the words its kind has.
      std::istringstream w(l.text);
      std::string kind, a, b, c;
      w >> kind >> a >> b >> c;
      if (kind == "owns") {
        // Such a line carries the member's whole holding, so the latest one replaces what came
        // before instead of adding to it.
        owns[l.member] = ParseTps(a);
      } else if (kind == "closed") {
        closed.insert(l.member);
      } else if (kind == "replica") {
        // Merged partition by partition: a later line overrides the node of the partitions it
        // names and leaves the others as they were.
        for (auto [tp, v] : ParseTpValues(a)) replica[l.member][tp] = static_cast<int>(v);
      } else if (kind == "record") {
        // Shared by all members, and a maximum rather than a count: offsets 0, 1, 2 and then 1
        // again after a rebalance still give 3, so records read twice neither lower the mark nor
        // raise it.
        int64_t &n = next[{a, std::stoi(b)}];
        n = std::max<int64_t>(n, std::stoll(c) + 1);
      }
    }
    std::ostringstream why;
    bool ok = true;
    std::set<Tp> want, held;
    size_t count = 0;
    {
      std::lock_guard lk(mu_);
      for (const auto &role : e.topics) {
        const TopicInfo &t = topics_.at(role);
        for (int p = 0; p < t.partitions; p++) {
          want.insert({t.name, p});
          // Indexing adds missing partitions with 0, so one that never got a record passes with 0
          // of 0.
          int64_t n = next[{t.name, p}], total = produced_[{t.name, p}];
          if (n < total) {
            ok = false;
            why << " " << role << ":" << p << " consumed to " << n << " of " << total << ";";
          }
        }
      }
    }
    // Members not named in the expectation are not looked at. Once b has closed, the script lists
    // just a, and whatever b last reported holding no longer counts.
    for (const auto &[m, n] : e.owners) {
      const auto &o = owns[m];
      held.insert(o.begin(), o.end());
      // The set alone would hide an overlap: if a holds 0, 1, 2 and b holds 2, 3, the union is the
      // wanted four partitions, but the sum is 5 and shows that partition 2 is held twice.
      count += o.size();
      if (static_cast<int>(o.size()) != n) {
        ok = false;
        why << " " << m << " holds " << TpList(o) << ", not " << n << ";";
      }
    }
    if (!e.owners.empty() && (held != want || count != want.size())) {
      ok = false;
      why << " the owners hold " << count << " of " << want.size() << " partitions once each;";
    }
    for (const auto &m : e.closed)
      if (!closed.count(m)) {
        ok = false;
        why << " " << m << " not closed;";
      }
    // Checked for the partitions the member holds now; replica lines for others are ignored.
    for (const auto &[m, node] : e.replica) {
      const auto &o = owns[m];
      for (const Tp &tp : o) {
        auto it = replica[m].find(tp);
        if ((it == replica[m].end() ? -1 : it->second) != node) {
          ok = false;
          why << " " << m << " not fetching " << tp.topic << ":" << tp.partition << " from " << node << ";";
        }
      }
      // With nothing held the loop above has nothing to reject, and the expectation would pass
      // before the member had started at all.
      if (o.empty()) {
        ok = false;
        why << " " << m << " holds nothing;";
      }
    }
    *state = why.str();
    return ok;
  }

  const Row &row_;
  Driver driver_;
  Shared sh_;
  std::string prefix_, group_;
  // Declared before members_ and so destroyed after them: a client that still reports while it is
  // being closed finds the journal alive.
  Journal journal_;
  std::vector<std::string> steps_;                          // the script's thread only
  std::map<std::string, std::unique_ptr<Member>> members_;  // the script's thread only
  std::mutex mu_;                                           // guards topics_, roles_, produced_
  std::map<std::string, TopicInfo> topics_;
  std::map<std::string, std::string> roles_;
  std::set<std::string> gone_;  // roles of the topics deleted; the script's thread only
  std::map<Tp, int64_t> produced_;
  std::map<Tp, int64_t> committed_;
  std::atomic<bool> arrived_{false};
  // Empty as long as the run went well; any text makes the run count as disagreeing, even if its
  // record should match.
  std::string failure_;
  bool abandoned_ = false;
};

/* ------------------------------------------------------------------------ */
/* The scripts */

void JoinLeave(Trial &r) {
  // With four partitions the shares come out even, 4 for a alone and 2 each for a and b, so the
  // expected numbers do not depend on which member an assignor favours.
  r.Topic("t", 4);
  r.Produce("t", 3);
  r.Step("a subscribes");
  r.Subscribe("a", {"t"});
  r.Settle({.owners = {{"a", 4}}, .topics = {"t"}});
  r.Step("b joins, more records");
  r.Subscribe("b", {"t"});
  r.Settle({.owners = {{"a", 2}, {"b", 2}}, .topics = {"t"}});
  // Sent only once both members hold their two partitions, which fixes who reads what: 3 records
  // on each of 2 partitions, so 6 for each member. Sent earlier, the split would depend on how far
  // the rebalance had got.
  r.Produce("t", 3);
  r.Settle({.owners = {{"a", 2}, {"b", 2}}, .topics = {"t"}});
  r.Step("b leaves, more records");
  r.Close("b");
  // Waits for b's partitions to come back to a, so that the next records all go to a.
  r.Settle({.owners = {{"a", 4}}, .topics = {"t"}, .closed = {"b"}});
  r.Produce("t", 3);
  r.Settle({.owners = {{"a", 4}}, .topics = {"t"}});
  r.Step("a closes");
  r.Close("a");
  r.Settle({.closed = {"a"}});
}

void SubscriptionChange(Trial &r) {
  r.Topic("tA", 2);
  r.Topic("tB", 2);
  r.Produce("tA", 3);
  r.Produce("tB", 3);
  r.Step("a subscribes to tA");
  r.Subscribe("a", {"tA"});
  r.Settle({.owners = {{"a", 2}}, .topics = {"tA"}});
  r.Step("a subscribes to tB instead");
  r.Subscribe("a", {"tB"});
  // Just tB is named, so a must have given up both partitions of tA: still holding them, it would
  // hold 4 where 2 are wanted.
  r.Settle({.owners = {{"a", 2}}, .topics = {"tB"}});
  r.Step("a closes");
  r.Close("a");
  r.Settle({.closed = {"a"}});
}

void TopicDeleted(Trial &r) {
  r.Topic("tA", 2);
  r.Topic("tB", 2);
  r.Produce("tA", 3);
  r.Produce("tB", 3);
  r.Step("a subscribes to tA and tB");
  r.Subscribe("a", {"tA", "tB"});
  r.Settle({.owners = {{"a", 4}}, .topics = {"tA", "tB"}});
  r.Step("tB deleted, more records in tA");
  r.Delete("tB");
  // Settles before more is produced, so the fall from four partitions to two is seen on its own
  // and the new records of tA are read under the new assignment.
  r.Settle({.owners = {{"a", 2}}, .topics = {"tA"}});
  r.Produce("tA", 3);
  r.Settle({.owners = {{"a", 2}}, .topics = {"tA"}});
  r.Step("a commits and closes");
  r.Commit("a");
  r.Close("a");
  r.Settle({.closed = {"a"}});
}

void RegexNewTopic(Trial &r) {
  r.Topic("x1", 2);
  r.Produce("x1", 3);
  r.Step("a subscribes to the pattern");
  r.Pattern("a", "x");
  r.Settle({.owners = {{"a", 2}}, .topics = {"x1"}});
  r.Step("x2 created");
  // Created while a is already subscribed; nothing in the script tells a about it. The client or
  // the group has to notice the new match within the 60 s of the Settle() below.
  r.Topic("x2", 2);
  r.Produce("x2", 3);
  r.Settle({.owners = {{"a", 4}}, .topics = {"x1", "x2"}});
  r.Step("a closes");
  r.Close("a");
  r.Settle({.closed = {"a"}});
}

// There is no Commit() here on purpose of the scenario: the offsets read back at the end show what
// closing alone has stored.
void CloseCommit(Trial &r) {
  r.Topic("t", 2);
  r.Produce("t", 3);
  r.Step("a subscribes");
  r.Subscribe("a", {"t"});
  r.Settle({.owners = {{"a", 2}}, .topics = {"t"}});
  r.Step("a closes");
  r.Close("a");
  r.Settle({.closed = {"a"}});
}

/* A group member commits before it closes; a manual assignment's offset
 * store commits at its stop. */
void Restart(Trial &r) {
  r.Topic("t", 2);
  r.Produce("t", 3);
  r.Step("a starts");
  if (r.Manual()) {
    r.Assign("a", "t");
    // No owners are given, since a manual assignment has no group to share partitions out; it is
    // enough that the records have been read.
    r.Settle({.topics = {"t"}});
  } else {
    r.Subscribe("a", {"t"});
    r.Settle({.owners = {{"a", 2}}, .topics = {"t"}});
    r.Commit("a");
  }
  r.Step("a closes");
  r.Close("a");
  r.Settle({.closed = {"a"}});
  r.Step("more records, a2 resumes");
  // Produced after a has closed, so that they can go to a2 alone. With 3 records committed on each
  // partition a2 should begin at offset 3; Settle() would also accept a start at 0, but the
  // comparison with Java's record would not.
  r.Produce("t", 3);
  if (r.Manual()) {
    r.Assign("a2", "t");
    r.Settle({.topics = {"t"}});
  } else {
    r.Subscribe("a2", {"t"});
    r.Settle({.owners = {{"a2", 2}}, .topics = {"t"}});
  }
  r.Step("a2 closes");
  r.Close("a2");
  r.Settle({.closed = {"a2"}});
}

/* The topic's leaders are nodes 1 and 3; the group's coordinator is node 2. */
void CoordinatorStopped(Trial &r) {
  // With node 2 last in both lists, its stop takes away the coordinator but no leader, so
  // producing and fetching can go on. The group was placed on node 2 before the script began.
  r.Topic("t", 2, "1:3:2,3:1:2");
  r.Produce("t", 3);
  r.Step("a subscribes and commits");
  r.Subscribe("a", {"t"});
  r.Settle({.owners = {{"a", 2}}, .topics = {"t"}});
  r.Commit("a");
  r.Step("coordinator stopped, more records, a commits");
  // The step has been started already, so what the members report from the stop on is filed under
  // it. The call returns once the node has been killed.
  r.StopNode();
  r.Produce("t", 3);
  r.Settle({.owners = {{"a", 2}}, .topics = {"t"}});
  // Shows whether the client finds the group's new coordinator, as the one that took the first
  // commit is gone.
  r.Commit("a");
  r.Step("a closes");
  r.Close("a");
  r.Settle({.closed = {"a"}});
}

/* The leader is node 1; the consumer's rack is node 2's. */
void FollowerStopped(Trial &r) {
  r.Topic("f", 1, "1:2:3");
  r.Produce("f", 3);
  r.Step("a reads from the follower");
  r.Assign("a", "f");
  r.Settle({.topics = {"f"}, .replica = {{"a", 2}}});
  r.Step("follower stopped, more records");
  r.StopNode();
  r.Produce("f", 3);
  // Having lost its follower, the member must be back to no read replica. The new records have to
  // be read too, so a client that just forgot the dead node without fetching on does not pass.
  r.Settle({.topics = {"f"}, .replica = {{"a", -1}}});
  r.Step("a closes");
  r.Close("a");
  r.Settle({.closed = {"a"}});
}

// Has no default label, so that a compiler warning about unhandled enumerators points here when a
// scenario is added.
void Script(Trial &r) {
  switch (r.row().scenario) {
    case Scenario::JoinLeave: return JoinLeave(r);
    case Scenario::SubscriptionChange: return SubscriptionChange(r);
    case Scenario::TopicDeleted: return TopicDeleted(r);
    case Scenario::RegexNewTopic: return RegexNewTopic(r);
    case Scenario::CloseCommit: return CloseCommit(r);
    case Scenario::Restart: return Restart(r);
    case Scenario::CoordinatorStopped: return CoordinatorStopped(r);
    case Scenario::FollowerStopped: return FollowerStopped(r);
  }
}

/* ------------------------------------------------------------------------ */
/* The harness */

bool EnvFlag(const char *name) {
  // Only the exact value "1" switches a flag on; "0", "true" or an empty value leave it off.
  const char *v = std::getenv(name);
  return v && std::string(v) == "1";
}

/* group -> committed offsets, as Kafka's group tool shows them. */
std::map<std::string, std::map<Tp, int64_t>> ReadCommitted(const std::string &classpath, const std::string &bootstrap,
                                                           const std::vector<std::string> &groups,
                                                           std::string *output) {
  // Lists the groups first and then describes the ones that exist, in one call for them all, as
  // each start of the tool costs a JVM. Groups that do not exist are simply absent from the
  // result.
  std::map<std::string, std::map<Tp, int64_t>> out;
  if (groups.empty()) return out;
  const std::string tool = ostrel::peers::KafkaToolJava() + " -Xmx256m" + ostrel::peers::KafkaToolJvmFlags() + " -cp '" + classpath +
                           "' org.apache.kafka.tools.consumer.group.ConsumerGroupCommand --bootstrap-server " +
                           bootstrap;
  /* The tool describes none when one of them does not exist (nothing ever committed, no member joined). */
  std::set<std::string> listed;
  {
    // Errors are dropped here so that a warning is not taken for a group's name. The describe call
    // below keeps them, because its output is printed when rows fail.
    std::istringstream in(ostrel::peers::detail::Run(tool + " --list 2>/dev/null"));
    for (std::string line; std::getline(in, line);) listed.insert(line);
  }
  std::string cmd = tool + " --describe --offsets";
  bool any = false;
  for (const auto &g : groups)
    if (listed.count(g)) {
      cmd += " --group " + g;
      any = true;
    }
  if (!any) return out;
  *output = ostrel::peers::detail::Run(cmd + " 2>&1");
  /* GROUP TOPIC PARTITION CURRENT-OFFSET LOG-END-OFFSET LAG ... */
  static const std::regex row(R"(^(\S+)\s+(\S+)\s+(\d+)\s+(\d+|-)\s.*$)");
  std::istringstream in(*output);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row) || m[4] == "-") continue;
    out[m[1]][{m[2], std::stoi(m[3])}] = std::stoll(m[4]);
  }
  return out;
}

/* The barrier's completion: the node dies as a crash would end it. */
struct StopNode2 {
  pid_t pid;
  // The barrier runs this once all have arrived and before it lets any of them go, so no script
  // goes on with node 2 still up. std::barrier requires the call not to throw.
  void operator()() noexcept { kill(pid, SIGKILL); }
};
using StopBarrier = std::barrier<StopNode2>;

/* Runs the script; a run of the cluster that ends before the stop lets the others go on. */
void Execute(Trial &r, StopBarrier *stop) {
  const auto start = std::chrono::steady_clock::now();
  try {
    Script(r);
  } catch (const std::exception &e) {
    r.Fail(e.what());
  }
  // Without this, a run that failed early would leave the others waiting at the barrier for good.
  // Dropping counts as arriving, so the stop still takes place when the last one to come is a
  // failed run. It is done before Finish(), which may take its time closing clients.
  if (stop && !r.arrived()) stop->arrive_and_drop();
  try {
    r.Finish();
  } catch (const std::exception &e) {
    // The script's own failure is kept if there is one, since trouble at closing is often just its
    // consequence.
    if (r.failure().empty()) r.Fail(std::string("at the end: ") + e.what());
  }
  static std::mutex out_mu;  // guards std::cout between the runs' threads
  std::lock_guard lk(out_mu);
  std::cout << "  ran " << r.row().name << " [" << DriverName(r.driver()) << "] in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()
            << " s" << (r.failure().empty() ? "" : ": " + r.failure()) << std::endl;
}

TEST(ConsumerScenarios, AgreeWithKafkasJavaConsumer) {
  std::string bootstrap;
  RAVLIN_SHARED_KAFKA_OR_SKIP(bootstrap);
  std::string classpath;
  OSTREL_PEER_CLASSPATH_OR_SKIP(classpath, "kafka");
  const bool known = EnvFlag("OSTREL_SCENARIO_KNOWN");
  std::optional<std::regex> only;
  // A variable that is set but empty counts as unset, and all rows run.
  if (const char *f = std::getenv("OSTREL_SCENARIO_ROWS"); f && *f) only.emplace(f);

  struct Planned {
    const Row *row;
    Driver driver;
    std::string skip;  // the known disagreement
  };
  // Each row adds exactly three entries, Java, C, binding, even when some are skipped. The look
  // back by three below depends on that, and the entry's index becomes part of the run's names.
  std::vector<Planned> plan;
  bool cluster_needed = false;
  for (const Row &row : kRows) {
    if (only && !std::regex_search(row.name, *only)) continue;
    const std::string c = row.known_c && !known ? row.known_c : "";
    const std::string binding = row.known_binding && !known ? row.known_binding : "";
    /* Java's record is wanted only beside one of ours. */
    plan.push_back({&row, Driver::Java, !c.empty() && !binding.empty() ? "nothing to compare with" : ""});
    plan.push_back({&row, Driver::C, c});
    plan.push_back({&row, Driver::Binding, binding});
    // Looks at the row's Java entry, which is skipped only if both of ours are; so the cluster is
    // not started for rows of which nothing would run.
    if (OnOwnCluster(row.scenario) && plan[plan.size() - 3].skip.empty()) cluster_needed = true;
  }

  const std::string log = (std::filesystem::temp_directory_path() /
                           ("ravlin-consumer-scenarios-" + std::to_string(getpid()) + ".log"))
                              .string();
  // Declared before the runs and therefore destroyed after them, as Java members reach their
  // consumers through it.
  JavaPeer peer;
  ASSERT_TRUE(peer.Start(ostrel::peers::Java(), classpath, log)) << "the Java peer did not start";

  /* The cluster of the rows that stop node 2, started while the others run. */
  ostrel::peers::OwnCluster own(OSTREL_SOURCE_DIR, "ravlin-scenarios");
  std::optional<ostrel::peers::KafkaCluster> cluster;
  std::string cluster_failure;
  // Declared after the two variables its thread writes, so that an early return joins it before
  // they go away. Nothing may read them before the join.
  std::jthread cluster_start;
  if (cluster_needed) cluster_start = std::jthread([&] {
      cluster = own.Start();
      if (!cluster) cluster_failure = "start.sh --profile cluster3 failed";
    });

  // Sized in advance and filled at the plan's index: the threads use their slots while others are
  // still being added, and an empty slot stands for a run that was skipped.
  std::vector<std::unique_ptr<Trial>> runs(plan.size());
  const long parallel = [] {
    const char *v = std::getenv("OSTREL_SCENARIO_PARALLEL");
    // Nine runs at a time unless told otherwise; 0 or a text that is no number gives 1. The value
    // must not exceed the 1024 the semaphore is declared for.
    return v ? std::max(1L, std::atol(v)) : 9L;
  }();
  std::counting_semaphore<1024> slots(parallel);
  std::vector<std::jthread> threads;
  for (size_t i = 0; i < plan.size(); i++) {
    if (!plan[i].skip.empty() || OnOwnCluster(plan[i].row->scenario)) continue;
    runs[i] = std::make_unique<Trial>(*plan[i].row, plan[i].driver, static_cast<int>(i), Shared{&peer, bootstrap, {}});
    threads.emplace_back([&, i] {
      // Every run has its thread from the start, and the slots limit how many work on the shared
      // broker at once. Execute() catches the run's exceptions, so the slot is given back after a
      // failure too.
      slots.acquire();
      Execute(*runs[i], nullptr);
      slots.release();
    });
  }

  /* The cluster's runs all at once: one stop of node 2 serves them all. */
  std::vector<size_t> on_cluster;
  for (size_t i = 0; i < plan.size(); i++)
    if (plan[i].skip.empty() && OnOwnCluster(plan[i].row->scenario)) on_cluster.push_back(i);
  std::string cluster_bootstrap_after;
  std::unique_ptr<StopBarrier> stop;
  if (!on_cluster.empty()) {
    // Besides waiting for the brokers, the join makes it valid to read what the starting thread
    // has written.
    if (cluster_start.joinable()) cluster_start.join();
    if (!cluster) {
      ADD_FAILURE() << cluster_failure;
    } else {
      const pid_t victim = cluster->nodes[1].pid;
      // Node 2 is dead by the time the offsets are read, so the tool is given just nodes 1 and 3,
      // which are indexes 0 and 2.
      cluster_bootstrap_after = cluster->nodes[0].bootstrap + "," + cluster->nodes[2].bootstrap;
      // Expects exactly one arrival from each of these runs, either by stopping the node or by
      // dropping out. One fewer and the others would hang.
      stop = std::make_unique<StopBarrier>(static_cast<std::ptrdiff_t>(on_cluster.size()), StopNode2{victim});
      for (size_t i : on_cluster) {
        runs[i] = std::make_unique<Trial>(*plan[i].row, plan[i].driver, static_cast<int>(i),
                                        Shared{&peer, cluster->bootstrap, [s = stop.get()] { s->arrive_and_wait(); }});
        // These take no slot. The full table has 4 such rows and so 12 runs, and they all have to
        // be at the barrier together; with nine slots, nine would wait there while the other three
        // waited for a slot.
        threads.emplace_back([&, i] {
          Trial &r = *runs[i];
          if (r.row().scenario == Scenario::CoordinatorStopped) {
            // Which broker coordinates a group follows from the group's name, so the peer is asked
            // for a name that lands on node 2; its answer is the group the run then uses.
            JavaPeer::Reply g = peer.Call("group-on " + cluster->bootstrap + " " + "ravsc-" +
                                          std::to_string(std::time(nullptr) % 100000000) + "-" +
                                          std::to_string(getpid()) + "-" + std::to_string(i) + " 2");
            if (!g.ok) {
              r.Fail("no group on node 2: " + g.text);
              // Execute() is not reached on this path, so the run has to leave the barrier itself.
              stop->arrive_and_drop();
              return;
            }
            r.SetGroup(g.text);
          }
          Execute(r, stop.get());
        });
      }
    }
  }
  // From here on the main thread alone uses the runs, so it can read their failures and records.
  // The barrier is declared after the threads and would be destroyed before them, which makes this
  // explicit join necessary.
  for (auto &t : threads) t.join();
  threads.clear();

  /* The committed offsets of every run's group, one look per cluster. */
  std::vector<std::string> shared_groups, cluster_groups;
  for (auto &r : runs)
    if (r && !r->ReadBackGroup().empty())
      (OnOwnCluster(r->row().scenario) ? cluster_groups : shared_groups).push_back(r->ReadBackGroup());
  std::string shared_out, cluster_out;
  auto committed = ReadCommitted(classpath, bootstrap, shared_groups, &shared_out);
  // Group names are unique to a run, so the two maps share no key and merge() leaves nothing
  // behind.
  if (!cluster_groups.empty()) committed.merge(ReadCommitted(classpath, cluster_bootstrap_after, cluster_groups, &cluster_out));
  // A group the tool did not show gets an empty map here, so "nothing committed" becomes part of
  // the record and is compared like any offset.
  for (auto &r : runs)
    if (r && !r->ReadBackGroup().empty()) r->SetCommitted(committed[r->ReadBackGroup()]);

  /* Each row: ours against Java's. */
  std::ostringstream summary;
  // Decides whether the tool's output is printed and the peer's log is kept. A marked row that
  // agrees fails the test without setting it, since there is nothing to look into.
  bool any_failed = false;
  for (size_t i = 0; i < plan.size(); i++) {
    const Planned &p = plan[i];
    if (p.driver == Driver::Java) continue;
    const std::string what = std::string(p.row->name) + " [" + DriverName(p.driver) + "]";
    if (!p.skip.empty()) {
      summary << "  " << what << ": skipped, known to disagree: " << p.skip << "\n";
      continue;
    }
    const Trial *java = nullptr;
    for (size_t j = 0; j < plan.size(); j++)
      if (plan[j].row == p.row && plan[j].driver == Driver::Java) java = runs[j].get();
    const Trial &ours = *runs[i];
    const bool marked = (p.driver == Driver::C ? p.row->known_c : p.row->known_binding) != nullptr;
    // Without a good Java record there is nothing to measure by, so each of our runs of the row is
    // reported as failed, with Java's lines to explain it.
    if (!java || !java->failure().empty()) {
      any_failed = true;
      ADD_FAILURE() << what << ": the Java run failed: " << (java ? java->failure() : "not run") << "\n"
                    << (java ? java->Raw() : "") << "(Java peer log: " << peer.Log() << ")";
      continue;
    }
    const std::string want = Canonical(java->Record()), got = Canonical(ours.Record());
    // Equal records are not enough: a run that also failed, for instance while closing, does not
    // count as agreeing.
    const bool agree = ours.failure().empty() && want == got;
    summary << "  " << what << ": " << (agree ? "agrees" : "DISAGREES") << (marked ? " (marked known)" : "") << "\n";
    // Marked runs get this far only when the known rows are run too. Agreeing, they fail the test
    // so that the mark is taken out; disagreeing, they are just printed; an unmarked disagreement
    // is a failure.
    if (agree && marked) {
      ADD_FAILURE() << what << " agrees with the Java consumer now: remove its known mark";
    } else if (!agree && !marked) {
      any_failed = true;
      ADD_FAILURE() << what << " disagrees with the Java consumer"
                    << (ours.failure().empty() ? "" : ": " + ours.failure()) << "\n--- Java\n"
                    << want << "--- ours\n"
                    << got << "--- our lines\n"
                    << ours.Raw() << "--- Java's lines\n"
                    << java->Raw();
    } else if (!agree) {
      std::cout << what << " (marked known) disagrees" << (ours.failure().empty() ? "" : ": " + ours.failure())
                << "\n--- Java\n"
                << want << "--- ours\n"
                << got << "--- our lines\n"
                << ours.Raw();
    }
  }
  std::cout << "consumer scenarios:\n" << summary.str();
  if (any_failed) std::cout << "group tool output:\n" << shared_out << cluster_out;
  if (!any_failed) std::filesystem::remove(log);
  // Letting go of the pointer keeps such a run alive past the end of this vector.
  for (auto &r : runs)
    if (r && r->Abandoned()) (void)r.release();
}

/* ------------------------------------------------------------------------ */
/* The comparison itself: a renaming of partitions is no difference where
 * the assignor does not fix them, anything else is. */

struct RecordCase {
  // Two sets of lines and whether their canonical records should be equal. `relabel` and `gone`
  // have the meaning they have in a real run's record.
  const char *name;
  std::vector<Line> java, ours;
  bool relabel;
  bool agree;
  std::set<std::string> gone = {};
};

// a holds all four partitions in step 0; in step 1 it revokes some and b joins. The two arguments
// vary separately, so a case can also describe moves that do not fit together. "-" is an empty
// list.
std::vector<Line> JoinRecord(const std::string &a_revokes, const std::string &b_gets) {
  return {{0, "a", "assigned t:0,t:1,t:2,t:3"},
          {0, "a", "record t 0 0"},
          {0, "a", "record t 1 0"},
          {0, "a", "record t 2 0"},
          {0, "a", "record t 3 0"},
          {1, "a", "revoked " + a_revokes},
          {1, "a", "assigned -"},
          {1, "b", "owns " + b_gets},
          {1, "b", "assigned " + b_gets}};
}

// Cases come with both outcomes, as a comparison that is too lenient would hide real
// disagreements. In the first, exchanging 0 with 2 and 1 with 3 turns one record into the other;
// in the third, a gives up 0 and 1 while b gets 2 and 3, and no renaming can mend that.
TEST(ConsumerScenarioRecord, AgreesExactlyUpToARenamingOfPartitions) {
  const RecordCase cases[] = {
      {"the other two partitions move", JoinRecord("t:2,t:3", "t:2,t:3"), JoinRecord("t:0,t:1", "t:0,t:1"), true,
       true},
      {"without renaming, which move counts", JoinRecord("t:2,t:3", "t:2,t:3"), JoinRecord("t:0,t:1", "t:0,t:1"),
       false, false},
      {"b gets partitions a keeps", JoinRecord("t:2,t:3", "t:2,t:3"), JoinRecord("t:0,t:1", "t:2,t:3"), true, false},
      {"a revokes nothing", JoinRecord("t:2,t:3", "t:2,t:3"), JoinRecord("-", "t:2,t:3"), true, false},
      {"a revocation in two callbacks is one",
       {{0, "a", "revoked t:0"}, {0, "a", "revoked t:1"}},
       {{0, "a", "revoked t:0,t:1"}},
       false,
       true},
      {"lost is not revoked", {{0, "a", "lost t:0"}}, {{0, "a", "revoked t:0"}}, false, false},
      {"but a deleted topic's partitions are gone either way",
       {{0, "a", "revoked t:0,t:1"}},
       {{0, "a", "lost t:0,t:1"}},
       false,
       true,
       {"t"}},
      {"not when others are lost with them",
       {{0, "a", "revoked t:0,u:0"}},
       {{0, "a", "lost t:0,u:0"}},
       false,
       false,
       {"t"}},
      {"only the replica a step ends on counts",
       {{0, "a", "replica f:0=2"}, {1, "a", "replica f:0=-1"}, {1, "a", "replica f:0=2"}, {1, "a", "replica f:0=-1"}},
       {{0, "a", "replica f:0=2"}, {1, "a", "replica f:0=-1"}},
       false,
       true},
      {"ending on another one differs",
       {{0, "a", "replica f:0=2"}, {1, "a", "replica f:0=-1"}},
       {{0, "a", "replica f:0=2"}, {1, "a", "replica f:0=-1"}, {1, "a", "replica f:0=2"}},
       false,
       false},
      {"a commit's outcome counts",
       {{0, "a", "committed t:0=3 ok"}},
       {{0, "a", "committed t:0=3 error NOT_COORDINATOR"}},
       false,
       false},
      {"the error texts do not",
       {{0, "a", "committed t:0=3 error KafkaException: gone"}},
       {{0, "a", "committed t:0=3 error UNKNOWN_TOPIC_OR_PART"}},
       false,
       true},
      {"resuming elsewhere counts",
       {{0, "a", "record t 0 3"}, {0, "a", "record t 0 4"}},
       {{0, "a", "record t 0 0"}, {0, "a", "record t 0 1"}, {0, "a", "record t 0 2"}, {0, "a", "record t 0 3"},
        {0, "a", "record t 0 4"}},
       true,
       false},
      {"the order across partitions does not",
       {{0, "a", "record t 0 0"}, {0, "a", "record t 1 0"}, {0, "a", "record t 0 1"}},
       {{0, "a", "record t 1 0"}, {0, "a", "record t 0 0"}, {0, "a", "record t 0 1"}},
       false,
       true},
  };
  for (const RecordCase &c : cases) {
    // The two step names cover the indexes 0 and 1 used by the lines. No topic roles are given, so
    // the short topic names stand for themselves, also in `gone`.
    RecordInput java{{"one", "two"}, c.java, {}, {}, c.relabel, c.gone};
    RecordInput ours{{"one", "two"}, c.ours, {}, {}, c.relabel, c.gone};
    EXPECT_EQ(Canonical(java) == Canonical(ours), c.agree) << c.name << "\n--- java\n"
                                                           << Canonical(java) << "--- ours\n"
                                                           << Canonical(ours);
  }
}

}  // namespace
}  // namespace ravlin_scenario
