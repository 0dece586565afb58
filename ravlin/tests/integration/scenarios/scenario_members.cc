/*
 * Drives Kafka consumers through three implementations (a Java process, the C interface and the
 * C++ binding) behind the same Member operations, and turns what happens to them into text lines
 * handed to a Sink. A Java member writes each command to the shared JavaPeer, whose reader thread
 * matches the replies to the waiting callers and routes the remaining lines to the sink of the
 * member they name. The two local members each own an application thread: public calls queue a
 * task and wait for it, and between tasks the thread polls, records offsets and reports changes of
 * ownership. Processed offsets feed the commits made on request, on revocation or at close. The
 * factories at the end return a member, or null with the reason in err.
 */
#include "integration/scenarios/scenario_members.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ravlin.h"
#include "ravlinpp/kafka/consumer.h"

extern char **environ;

namespace ravlin_scenario {

using namespace std::chrono_literals;

/* ------------------------------------------------------------------------ */
/* The Java peer */

JavaPeer::~JavaPeer() {
  if (in_ >= 0) close(in_); /* the peer halts at the end of its input */
  if (pid_ > 0) {
    int st = 0;
    bool gone = false;
    // Gives the process 200 waits of 50 ms, about 10 s, to exit after its input closed. WNOHANG
    // keeps each check from blocking, so a peer that hangs is killed below and then reaped with a
    // blocking wait.
    for (int i = 0; i < 200 && !gone; i++) {
      gone = waitpid(pid_, &st, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(50ms);
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
  }
  // The reader leaves its loop only when read() reports end of file or an error, so it is joined
  // after the process is gone and its end of the pipe with it. out_ is closed after the join
  // because the reader still uses the descriptor until then.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) close(out_);
}

bool JavaPeer::Start(const std::string &java, const std::string &classpath, const std::string &log) {
  /* A peer that died must not take the test process with it on the next write. */
  signal(SIGPIPE, SIG_IGN);
  log_ = log;
  int to_child[2], from_child[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. If the child inherited the write end
  // of its own input, closing in_ would never give it an end of file. The dup2 actions below
  // produce descriptors 0 and 1, which do survive the exec.
  if (pipe2(to_child, O_CLOEXEC) != 0) return false;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return false;
  }
  std::vector<std::string> argv = {java, "-Xmx384m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
                                   "-cp", classpath, "ConsumerScenario"};
  std::vector<char *> args;
  // args holds pointers into the strings of argv, so argv must stay alive and unchanged until the
  // spawn call has returned. The list ends with a null pointer, as exec requires.
  for (auto &a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends whether or not the spawn worked. Keeping from_child[1] open
  // here would stop Read from ever seeing the end of the peer's output.
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  // After a failed spawn pid_ is set to -1, so the destructor neither waits for nor kills
  // anything; it still closes the two pipe ends stored above.
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  // Started last, since Read uses out_ from its first step.
  reader_ = std::jthread([this](std::stop_token st) { Read(st); });
  return true;
}

// Splits the peer's output into lines of the form "<who> <rest>". A "done" line answers a Call;
// any other first word is looked up as a member id, so "done" cannot serve as an id and an id
// cannot contain a space. The stop token is ignored: the loop ends with the pipe.
void JavaPeer::Read(std::stop_token) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // One read may bring half a line or several. The unfinished tail stays in buf until its
    // newline arrives: "done 7 o" followed by "k\n" becomes the single line "done 7 ok".
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      auto sp = line.find(' ');
      if (sp == std::string::npos) continue;
      std::string who = line.substr(0, sp), rest = line.substr(sp + 1);
      if (who == "done") {
        /* "done <id> ok [result]" or "done <id> error <text>" */
        std::istringstream w(rest);
        uint64_t id = 0;
        std::string verdict;
        w >> id >> verdict;
        std::string text;
        std::getline(w, text);
        // Extraction stops right after the verdict, so getline returns the text with its
        // separating space. "done 7 error no such topic" gives id 7, verdict "error" and, once
        // that space is cut, "no such topic".
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        {
          std::lock_guard lk(mu_);
          replies_[id] = {verdict == "ok", text};
        }
        cv_.notify_all();
        continue;
      }
      // The sink is copied under the lock and called after its release, so a slow sink does not
      // hold up Call or Route. It runs on the reader thread and must not use Call itself: the
      // reply could only be read by the thread that is waiting for it.
      Sink sink;
      {
        std::lock_guard lk(mu_);
        auto it = sinks_.find(who);
        if (it != sinks_.end()) sink = it->second;
      }
      if (sink) sink(rest);
    }
  }
  {
    std::lock_guard lk(mu_);
    // Set once the output has ended, and announced so that callers waiting for a reply return at
    // once instead of sitting out their time limit.
    dead_ = true;
  }
  cv_.notify_all();
}

// Sends "<id> <command>" and sleeps until Read stores the reply under that id, the peer ends or
// the limit passes. With id 5, "close m1" goes out as "5 close m1" and is answered by "done 5 ok".
// The command must not contain a newline, which would split it in two.
JavaPeer::Reply JavaPeer::Call(const std::string &command, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (dead_ || in_ < 0) return {false, "the Java peer is not running (log " + log_ + ")"};
  uint64_t id = next_++;
  std::string line = std::to_string(id) + " " + command + "\n";
  // write() may accept only part of the line, so the rest is sent in further rounds. mu_ stays
  // locked throughout, which keeps the lines of concurrent callers from mixing; wait_for below
  // releases it so that Read can store replies.
  for (size_t at = 0; at < line.size();) {
    ssize_t n = write(in_, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {false, "writing to the Java peer failed"};
    at += static_cast<size_t>(n);
  }
  if (!cv_.wait_for(lk, limit, [&] { return dead_ || replies_.count(id); }))
    return {false, "no answer from the Java peer to \"" + command + "\""};
  // The wait also ends when the peer dies. A reply that arrived before the death is still
  // returned, because only a missing entry counts as failure.
  if (!replies_.count(id)) return {false, "the Java peer ended (log " + log_ + ")"};
  Reply r = replies_[id];
  replies_.erase(id);
  return r;
}

// Replaces any sink already registered under this id. Lines for an id without a sink are dropped
// by Read, so the route has to exist before the peer starts to report on the member.
void JavaPeer::Route(const std::string &id, Sink sink) {
  std::lock_guard lk(mu_);
  sinks_[id] = std::move(sink);
}

namespace {

/* ------------------------------------------------------------------------ */
/* Settings of the drivers */

using Props = std::vector<std::pair<std::string, std::string>>;

// Builds the settings sent with the "new" command. The scenario.* entries are not Kafka client
// settings; they carry those MemberSpec choices that the local members act on in their own code.
Props JavaProps(const MemberSpec &s) {
  Props p = {{"bootstrap.servers", s.bootstrap},
             {"client.id", s.name},
             {"auto.offset.reset", "earliest"},
             {"enable.auto.commit", "false"}};
  if (!s.group.empty()) p.push_back({"group.id", s.group});
  switch (s.protocol) {
    case Protocol::Eager:
    case Protocol::Cooperative:
      p.push_back({"group.protocol", "classic"});
      p.push_back({"partition.assignment.strategy", s.protocol == Protocol::Eager
                                                        ? "org.apache.kafka.clients.consumer.RangeAssignor"
                                                        : "org.apache.kafka.clients.consumer.CooperativeStickyAssignor"});
      // The two timeouts match those in OurProps, so that members of different drivers in one
      // classic group are held to the same timing. Change them in both places.
      p.push_back({"session.timeout.ms", "10000"});
      p.push_back({"heartbeat.interval.ms", "500"});
      break;
    case Protocol::Consumer:
      p.push_back({"group.protocol", "consumer"});
      p.push_back({"group.remote.assignor", "uniform"});
      break;
    case Protocol::Manual:
      break;
  }
  if (s.fast_metadata) p.push_back({"metadata.max.age.ms", "1000"});
  if (!s.rack.empty()) p.push_back({"client.rack", s.rack});
  if (s.broker_store) p.push_back({"scenario.close.commit", "true"});
  if (!s.commit_on_revoke) p.push_back({"scenario.revoke.commit", "false"});
  if (s.watch_replicas) p.push_back({"scenario.replicas", "true"});
  return p;
}

/* Ours, for both drivers; `legacy`: the C driver's legacy consumer, which
 * commits through its offset store. */
Props OurProps(const MemberSpec &s, bool legacy) {
  // Neither broker_store nor commit_on_revoke shows up here. The members apply them directly,
  // through the start offset and the offset store in Assign and Topic, and through the check in
  // their rebalance callbacks.
  Props p = {{"bootstrap.servers", s.bootstrap}, {"client.id", s.name}, {"auto.offset.reset", "earliest"}};
  if (!legacy) p.push_back({"enable.auto.commit", "false"});
  if (!s.group.empty()) p.push_back({"group.id", s.group});
  switch (s.protocol) {
    case Protocol::Eager:
    case Protocol::Cooperative:
      p.push_back({"group.protocol", "classic"});
      p.push_back({"partition.assignment.strategy", s.protocol == Protocol::Eager ? "range" : "cooperative-sticky"});
      p.push_back({"session.timeout.ms", "10000"});
      p.push_back({"heartbeat.interval.ms", "500"});
      break;
    case Protocol::Consumer:
      p.push_back({"group.protocol", "consumer"});
      p.push_back({"group.remote.assignor", "uniform"});
      break;
    case Protocol::Manual:
      break;
  }
  if (s.fast_metadata) p.push_back({"topic.metadata.refresh.interval.ms", "1000"});
  if (!s.rack.empty()) p.push_back({"client.rack", s.rack});
  if (s.watch_replicas) p.push_back({"statistics.interval.ms", "500"});
  /* The library's debug lines land in the members' journals, shown when a row disagrees. */
  if (const char *d = std::getenv("OSTREL_SCENARIO_DEBUG"); d && *d) p.push_back({"debug", d});
  return p;
}

// Puts all offsets of one commit on one line, in map order, so the same offsets always give the
// same text. Offsets 42 and 7 for partitions 0 and 1 of topic "a" with outcome "ok" give
// "committed a:0=42,a:1=7 ok".
std::string CommittedLine(const std::map<Tp, int64_t> &offsets, const std::string &outcome) {
  std::string s;
  for (const auto &[tp, off] : offsets)
    s += (s.empty() ? "" : ",") + tp.topic + ":" + std::to_string(tp.partition) + "=" + std::to_string(off);
  return "committed " + s + " " + outcome;
}

/* Kafka's commitSync retries these until its time-out; so does our application. */
bool Retriable(ravlin_resp_err_t e) {
  switch (e) {
    case RAVLIN_RESP_ERR__WAIT_COORD:
    case RAVLIN_RESP_ERR__TRANSPORT:
    case RAVLIN_RESP_ERR__TIMED_OUT:
    case RAVLIN_RESP_ERR_REQUEST_TIMED_OUT:
    case RAVLIN_RESP_ERR_NOT_COORDINATOR:
    case RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE:
    case RAVLIN_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS:
      return true;
    default:
      return false;
  }
}
// How long CommitOf keeps retrying. It is shorter than LocalMember::kPatience, which leaves a
// commit room to report its own error before the waiting caller declares the call hung.
constexpr auto kCommitPatience = 60s;

/* ------------------------------------------------------------------------ */
/* The Java driver */

class JavaMember final : public Member {
 public:
  JavaMember(JavaPeer &peer, std::string id) : peer_(peer), id_(std::move(id)) {}
  std::string Subscribe(const std::vector<std::string> &topics) override {
    std::string list;
    for (const auto &t : topics) list += (list.empty() ? "" : ",") + t;
    return Do("subscribe " + id_ + " " + list);
  }
  std::string Pattern(const std::string &regex) override { return Do("pattern " + id_ + " " + regex); }
  std::string Assign(const std::vector<Tp> &partitions) override {
    return Do("assign " + id_ + " " + TpList(partitions));
  }
  std::string Commit() override { return Do("commit " + id_); }
  std::string Close() override { return Do("close " + id_); }

 private:
  std::string Do(const std::string &cmd) {
    // An empty string means success to the callers of Member, so a failure that came without text
    // is turned into "failed" rather than passed on as empty.
    JavaPeer::Reply r = peer_.Call(cmd);
    return r.ok ? "" : r.text.empty() ? "failed" : r.text;
  }
  JavaPeer &peer_;
  std::string id_;
};

/* ------------------------------------------------------------------------ */
/* Our drivers: an application thread that polls and runs commands */

class LocalMember : public Member {
 public:
  ~LocalMember() override = default;

 protected:
  explicit LocalMember(Sink sink) : sink_(std::move(sink)) {}
  // Called at the end of a derived constructor, when the client exists, because Loop may call
  // PollOnce and Owned as soon as a command makes the member active.
  void StartThread() {
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  // Every derived destructor calls this first. Loop uses virtual methods of the derived class and
  // its client, so the thread must have ended before either is torn down. It does nothing harmful
  // when the thread was never started, as after a failed constructor.
  void StopThread() {
    thread_.request_stop();
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool Stuck() const override { return stuck_; }
  /* Runs fn on the application thread; its result. */
  std::string Do(std::function<std::string()> fn) {
    // The task is shared between the queue and the running loop, so it stays valid after a caller
    // has given up on its future.
    auto task = std::make_shared<std::packaged_task<std::string()>>(std::move(fn));
    std::future<std::string> done = task->get_future();
    {
      std::lock_guard lk(mu_);
      queue_.push_back(task);
    }
    cv_.notify_all();
    /* Kafka's consumer gives up a close after 30 s, a commit after 60 s. */
    if (done.wait_for(kPatience) != std::future_status::ready) {
      stuck_ = true;
      return "no answer within " + std::to_string(kPatience.count()) + " s: the call hangs";
    }
    return done.get();
  }
  static constexpr std::chrono::seconds kPatience{90};

  virtual void PollOnce() = 0;
  virtual std::vector<Tp> Owned() = 0;

  void Say(const std::string &line) { sink_(line); }
  void Record(const std::string &topic, int32_t partition, int64_t offset) {
    Say("record " + topic + " " + std::to_string(partition) + " " + std::to_string(offset));
    // Kafka commits the next offset to read, not the last one read: after the record at offset 41
    // the stored position is 42.
    processed_[{topic, partition}] = offset + 1;
  }
  /* What was processed of these partitions. */
  std::map<Tp, int64_t> ProcessedOf(const std::vector<Tp> &parts) const {
    // Partitions from which nothing was processed are left out, so a commit covers only real
    // progress. When nothing remains, CommitOf makes no request and writes no line.
    std::map<Tp, int64_t> out;
    for (const Tp &tp : parts)
      if (auto it = processed_.find(tp); it != processed_.end()) out[tp] = it->second;
    return out;
  }
  // Called after a revocation. If the partition comes back later, a commit then cannot send the
  // position reached under the earlier ownership.
  void Forget(const std::vector<Tp> &parts) {
    for (const Tp &tp : parts) processed_.erase(tp);
  }
  /* The fetch replica of each partition from a statistics document. */
  void ReportReplicas(const std::string &stats) {
    // Parsing with exceptions turned off yields a discarded value for malformed text; that is not
    // an object, so the next line returns quietly.
    nlohmann::json doc = nlohmann::json::parse(stats, nullptr, false);
    if (!doc.is_object() || !doc.contains("topics")) return;
    for (const auto &[topic, t] : doc["topics"].items()) {
      if (!t.contains("partitions")) continue;
      for (const auto &[pid, p] : t["partitions"].items()) {
        int32_t partition = p.value("partition", -1);
        if (partition < 0) continue;
        int32_t broker = p.value("broker", -1), leader = p.value("leader", -1);
        // Only a fetch from a broker other than the leader counts as a replica. Broker 2 with
        // leader 1 gives 2; broker 1 with leader 1, or no known broker, gives -1.
        int32_t node = broker >= 0 && broker != leader ? broker : -1;
        Tp tp{topic, partition};
        auto it = replicas_.find(tp);
        // A partition not seen before counts as -1, so fetching from the leader is silent at first
        // and a line appears only on a change, including the change back to the leader.
        if ((it == replicas_.end() ? -1 : it->second) != node)
          Say("replica " + topic + ":" + std::to_string(partition) + "=" + std::to_string(node));
        replicas_[tp] = node;
      }
    }
  }

  std::map<Tp, int64_t> processed_;  // application thread only
  bool active_ = false, closed_ = false;  // application thread only
  std::atomic<bool> stuck_{false};

 private:
  // Each round runs one queued command or one poll, never both, so waiting commands go ahead of
  // polling. A command issued during a poll waits until that poll returns.
  void Loop(std::stop_token st) {
    while (!st.stop_requested()) {
      std::shared_ptr<std::packaged_task<std::string()>> task;
      {
        std::unique_lock lk(mu_);
        // Before the first subscription or assignment, and after a close, there is nothing to
        // poll, so the thread sleeps here until a command or a stop request arrives. An active
        // member skips the wait, as PollOnce does the blocking.
        if (!active_ || closed_) cv_.wait_for(lk, st, 100ms, [&] { return !queue_.empty(); });
        if (!queue_.empty()) {
          task = queue_.front();
          queue_.pop_front();
        }
      }
      if (task) {
        (*task)();
        continue;
      }
      if (!active_ || closed_) continue;
      PollOnce();
      std::vector<Tp> now = Owned();
      // Sorted before comparing, so a mere change in the order of the assignment does not produce
      // another "owns" line.
      std::sort(now.begin(), now.end());
      if (now != owns_) {
        owns_ = now;
        Say("owns " + TpList(owns_));
      }
    }
  }

  Sink sink_;
  std::map<Tp, int32_t> replicas_;  // application thread only
  std::vector<Tp> owns_;            // application thread only
  std::mutex mu_;                   // guards queue_
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<std::packaged_task<std::string()>>> queue_;
  std::jthread thread_;
};

/* The library's log lines go to the journal of the member whose client wrote them. */
std::mutex log_sinks_mu;  // guards log_sinks
std::map<const ravlin_t *, Sink> log_sinks;

// Finds the journal through the client handle, because the log callback gets no opaque pointer.
// Lines from a handle that is not registered are dropped. The sink is called outside the lock, so
// one member's journal does not block another's.
void LogToJournal(const ravlin_t *rk, int level, const char *fac, const char *buf) {
  Sink sink;
  {
    std::lock_guard lk(log_sinks_mu);
    auto it = log_sinks.find(rk);
    if (it == log_sinks.end()) return;
    sink = it->second;
  }
  sink("log " + std::to_string(level) + " " + fac + " " + buf);
}

// The caller owns the returned list and must destroy it.
ravlin_topic_partition_list_t *ToList(const std::map<Tp, int64_t> &offsets) {
  auto *l = ravlin_topic_partition_list_new(static_cast<int>(offsets.size()));
  for (const auto &[tp, off] : offsets) ravlin_topic_partition_list_add(l, tp.topic.c_str(), tp.partition)->offset = off;
  return l;
}

// A null list gives an empty vector. Topic names are copied into the result, so the list may be
// destroyed right afterwards.
std::vector<Tp> FromList(const ravlin_topic_partition_list_t *l) {
  std::vector<Tp> out;
  for (int i = 0; l && i < l->cnt; i++) out.push_back({l->elems[i].topic, l->elems[i].partition});
  return out;
}

/* Over the C interface: a group consumer with a rebalance callback, or the
 * legacy consumer for manual assignments. */
class CMember final : public LocalMember {
 public:
  // On failure this fills err and leaves the object without a running thread; NewCMember then
  // discards it. An unknown or invalid setting stops at the first one, with its key named.
  CMember(const MemberSpec &spec, Sink sink, std::string *err) : LocalMember(sink), spec_(spec), log_sink_(sink) {
    legacy_ = spec.protocol == Protocol::Manual;
    char errstr[512];
    ravlin_conf_t *conf = ravlin_conf_new();
    for (const auto &[k, v] : OurProps(spec, legacy_)) {
      if (ravlin_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) != RAVLIN_CONF_OK) {
        *err = k + ": " + errstr;
        ravlin_conf_destroy(conf);
        return;
      }
    }
    if (!legacy_) ravlin_conf_set_rebalance_cb(conf, &CMember::RebalanceCb);
    if (spec.watch_replicas) ravlin_conf_set_stats_cb(conf, &CMember::StatsCb);
    ravlin_conf_set_log_cb(conf, &LogToJournal);
    ravlin_conf_set_opaque(conf, this);
    rk_ = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
    if (!rk_) {
      *err = errstr;
      return;
    }
    {
      // The handle is the key, so registration has to follow ravlin_new. Anything logged during
      // creation finds no entry and does not reach the journal.
      std::lock_guard lk(log_sinks_mu);
      log_sinks[rk_] = log_sink_;
    }
    // Lets ravlin_consumer_poll serve the client's callbacks along with the messages. The legacy
    // consumer has no such single queue, hence the second poll in PollOnce.
    if (!legacy_) ravlin_poll_set_consumer(rk_);
    StartThread();
  }
  ~CMember() override {
    StopThread();
    // Skipped after Close, which has already run Shut and cleared rk_. With the thread joined, a
    // rebalance callback served by this late close runs on the destroying thread without
    // competition.
    if (rk_) Shut();
  }

  std::string Subscribe(const std::vector<std::string> &topics) override {
    return Do([this, topics] {
      auto *l = ravlin_topic_partition_list_new(static_cast<int>(topics.size()));
      for (const auto &t : topics) ravlin_topic_partition_list_add(l, t.c_str(), RAVLIN_PARTITION_UA);
      ravlin_resp_err_t e = ravlin_subscribe(rk_, l);
      ravlin_topic_partition_list_destroy(l);
      // A failed call does not switch off a member that already polls under an earlier
      // subscription.
      active_ = active_ || !e;
      return e ? std::string(ravlin_err2name(e)) : std::string();
    });
  }
  // The expression travels unchanged as a topic name, so any mark the library needs to treat it as
  // a pattern must already be part of regex.
  std::string Pattern(const std::string &regex) override { return Subscribe({regex}); }
  std::string Assign(const std::vector<Tp> &partitions) override {
    return Do([this, partitions]() -> std::string {
      // One queue collects the messages of all started partitions, so PollOnce has a single place
      // to read from. It is made on the first Assign and reused by later ones.
      if (!queue_) queue_ = ravlin_queue_new(rk_);
      const int64_t start = spec_.broker_store ? RAVLIN_OFFSET_STORED : RAVLIN_OFFSET_BEGINNING;
      for (const Tp &tp : partitions) {
        ravlin_topic_t *rkt = Topic(tp.topic);
        if (!rkt) return "no topic object for " + tp.topic;
        if (ravlin_consume_start_queue(rkt, tp.partition, start, queue_) != 0)
          return "consume_start " + tp.topic + ": " + ravlin_err2name(ravlin_last_error());
        // Recorded only after a successful start, so Shut stops exactly the partitions that were
        // started, including those begun before a later one failed.
        started_.push_back({rkt, tp.partition});
      }
      active_ = true;
      return "";
    });
  }
  // The empty result means only that the commit was attempted. Whether the broker accepted it is
  // told by the "committed" line that CommitOf writes.
  std::string Commit() override {
    return Do([this]() -> std::string {
      if (legacy_) return "a legacy consumer commits through its offset store";
      ravlin_topic_partition_list_t *a = nullptr;
      if (ravlin_assignment(rk_, &a)) return "no assignment";
      std::vector<Tp> parts = FromList(a);
      ravlin_topic_partition_list_destroy(a);
      CommitOf(parts);
      return "";
    });
  }
  std::string Close() override {
    return Do([this] {
      Shut();
      closed_ = true;
      Say("closed");
      return std::string();
    });
  }

 private:
  // Runs on whichever thread is polling or closing the client. Having a callback makes the
  // application responsible for applying the change, so every branch ends in an assign or unassign
  // call: incremental under the cooperative protocol, whole otherwise.
  static void RebalanceCb(ravlin_t *rk, ravlin_resp_err_t err, ravlin_topic_partition_list_t *parts, void *opaque) {
    auto *self = static_cast<CMember *>(opaque);
    const bool coop = std::string(ravlin_rebalance_protocol(rk)) == "COOPERATIVE";
    std::vector<Tp> tps = FromList(parts);
    if (err == RAVLIN_RESP_ERR__ASSIGN_PARTITIONS) {
      self->Say("assigned " + TpList(tps));
      if (coop) {
        if (ravlin_error_t *e = ravlin_incremental_assign(rk, parts)) {
          self->Say(std::string("error incremental_assign: ") + ravlin_error_string(e));
          ravlin_error_destroy(e);
        }
      } else if (ravlin_resp_err_t e = ravlin_assign(rk, parts)) {
        self->Say(std::string("error assign: ") + ravlin_err2name(e));
      }
      return;
    }
    if (err != RAVLIN_RESP_ERR__REVOKE_PARTITIONS) {
      self->Say(std::string("error rebalance: ") + ravlin_err2name(err));
      // For any other event the assignment is cleared, so the client does not carry on with
      // partitions the group no longer vouches for.
      ravlin_assign(rk, nullptr);
      return;
    }
    const bool lost = ravlin_assignment_lost(rk);
    self->Say((lost ? "lost " : "revoked ") + TpList(tps));
    // The commit comes before the unassign, while the member still owns the partitions, and before
    // Forget, which erases the offsets it reads. Lost partitions may already belong to another
    // member, so nothing is committed for them.
    if (!lost && self->spec_.commit_on_revoke) self->CommitOf(tps);
    self->Forget(tps);
    if (coop) {
      if (ravlin_error_t *e = ravlin_incremental_unassign(rk, parts)) {
        self->Say(std::string("error incremental_unassign: ") + ravlin_error_string(e));
        ravlin_error_destroy(e);
      }
    } else {
      ravlin_assign(rk, nullptr);
    }
  }
  static int StatsCb(ravlin_t *, char *json, size_t len, void *opaque) {
    static_cast<CMember *>(opaque)->ReportReplicas(std::string(json, len));
    return 0;
  }

  void CommitOf(const std::vector<Tp> &parts) {
    std::map<Tp, int64_t> offsets = ProcessedOf(parts);
    if (offsets.empty()) return;
    auto *l = ToList(offsets);
    std::string outcome;
    const auto until = std::chrono::steady_clock::now() + kCommitPatience;
    for (;;) {
      // The same list is used for each attempt. Clearing the errors first keeps one left by the
      // previous attempt from being taken for the result of this one.
      for (int i = 0; i < l->cnt; i++) l->elems[i].err = RAVLIN_RESP_ERR_NO_ERROR;
      ravlin_resp_err_t e = ravlin_commit(rk_, l, 0);
      // The call can succeed as a whole while a single partition fails, so the first partition
      // error becomes the outcome.
      for (int i = 0; !e && i < l->cnt; i++) e = l->elems[i].err;
      if (!e) {
        outcome = "ok";
        break;
      }
      // The deadline is checked after an attempt, so there is always at least one. Errors that
      // Retriable does not list end the loop at once.
      if (!Retriable(e) || std::chrono::steady_clock::now() > until) {
        outcome = std::string("error ") + ravlin_err2name(e);
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    ravlin_topic_partition_list_destroy(l);
    Say(CommittedLine(offsets, outcome));
  }

  // Reuses the topic object of a partition already started, so two partitions of one topic share a
  // handle. Returns null when the library cannot create one.
  ravlin_topic_t *Topic(const std::string &name) {
    for (auto &[rkt, p] : started_)
      if (name == ravlin_topic_name(rkt)) return rkt;
    ravlin_topic_conf_t *tc = ravlin_topic_conf_new();
    char errstr[256];
    ravlin_topic_conf_set(tc, "offset.store.method", spec_.broker_store ? "broker" : "none", errstr, sizeof errstr);
    ravlin_topic_conf_set(tc, "auto.offset.reset", "earliest", errstr, sizeof errstr);
    ravlin_topic_t *rkt = ravlin_topic_new(rk_, name.c_str(), tc);
    if (rkt) topics_.push_back(rkt);
    return rkt;
  }

  void PollOnce() override {
    // Waits at most 100 ms, which bounds how long a queued command or a stop request is held up by
    // an idle poll.
    ravlin_message_t *m = legacy_ ? ravlin_consume_queue(queue_, 100) : ravlin_consumer_poll(rk_, 100);
    if (legacy_) ravlin_poll(rk_, 0); /* statistics and errors of the main queue */
    if (!m) return;
    // Reaching the end of a partition is normal and leaves no line; other errors are written to
    // the journal and polling continues.
    if (m->err == RAVLIN_RESP_ERR_NO_ERROR)
      Record(ravlin_topic_name(m->rkt), m->partition, m->offset);
    else if (m->err != RAVLIN_RESP_ERR__PARTITION_EOF)
      Say(std::string("error ") + ravlin_err2name(m->err) + ": " + ravlin_message_errstr(m));
    ravlin_message_destroy(m);
  }
  std::vector<Tp> Owned() override {
    std::vector<Tp> out;
    if (legacy_) {
      for (const auto &[rkt, p] : started_) out.push_back({ravlin_topic_name(rkt), p});
      return out;
    }
    ravlin_topic_partition_list_t *a = nullptr;
    if (ravlin_assignment(rk_, &a) == RAVLIN_RESP_ERR_NO_ERROR) {
      out = FromList(a);
      ravlin_topic_partition_list_destroy(a);
    }
    return out;
  }

  /* The end of the application: the group's close (which serves the final
   * revocation) or the legacy consumer's stops (which commit the stores). */
  void Shut() {
    if (legacy_) {
      // The order matters: partitions are stopped first, then the topic objects and the queue they
      // use are released, and the client itself goes last.
      for (const auto &[rkt, p] : started_) ravlin_consume_stop(rkt, p);
      started_.clear();
      for (ravlin_topic_t *rkt : topics_) ravlin_topic_destroy(rkt);
      topics_.clear();
      if (queue_) ravlin_queue_destroy(queue_);
      queue_ = nullptr;
    } else if (ravlin_resp_err_t e = ravlin_consumer_close(rk_)) {
      Say(std::string("error close: ") + ravlin_err2name(e));
    }
    ravlin_destroy(rk_);
    {
      // Removed only after ravlin_destroy, so lines logged during the shutdown still reach the
      // journal.
      std::lock_guard lk(log_sinks_mu);
      log_sinks.erase(rk_);
    }
    rk_ = nullptr;
  }

  MemberSpec spec_;
  Sink log_sink_;
  bool legacy_ = false;
  ravlin_t *rk_ = nullptr;
  ravlin_queue_t *queue_ = nullptr;                         // the legacy consumer's
  std::vector<std::pair<ravlin_topic_t *, int32_t>> started_;  // the legacy consumer's
  // Holds each created topic object once, whereas started_ repeats it for every partition. Shut
  // releases the objects through this list so that none is destroyed twice.
  std::vector<ravlin_topic_t *> topics_;
};

/* ------------------------------------------------------------------------ */
/* Over the binding */

namespace cpp = ravlin::cpp;

std::vector<Tp> FromParts(const std::vector<cpp::TopicPartition> &parts) {
  std::vector<Tp> out;
  for (const auto &p : parts) out.push_back({p.Topic.value_or(""), p.Partition});
  return out;
}

cpp::TopicPartition Part(const Tp &tp, int64_t offset) {
  cpp::TopicPartition p;
  p.Topic = tp.topic;
  p.Partition = tp.partition;
  p.Offset_ = offset;
  return p;
}

// Does through the binding what CMember does through the C interface and writes lines of the same
// form, so the journals can be compared. Manual assignments use the same consumer class here
// instead of a legacy one.
class BindingMember final : public LocalMember {
 public:
  BindingMember(const MemberSpec &spec, Sink sink, std::string *err) : LocalMember(std::move(sink)), spec_(spec) {
    cpp::ConfigMap conf;
    for (const auto &[k, v] : OurProps(spec, false)) (void)conf.SetKey(k, v);
    (void)conf.SetKey("binding.logs.channel.enable", true);
    /* The binding's consumer always has a group, committed to or not. */
    if (spec.group.empty()) (void)conf.SetKey("group.id", spec.name + "-" + std::to_string(getpid()) + "-nocommit");
    auto c = cpp::Consumer::New(conf);
    if (!c) {
      *err = c.error().String();
      return;
    }
    c_ = std::move(*c);
    StartThread();
  }
  ~BindingMember() override {
    StopThread();
    // c_ is null when creation failed, and a member closed through Close is not closed again.
    if (c_ && !c_->IsClosed()) (void)c_->Close();
  }

  std::string Subscribe(const std::vector<std::string> &topics) override {
    return Do([this, topics]() -> std::string {
      auto st = c_->SubscribeTopics(topics, [this](cpp::Consumer &c, const cpp::Event &e) { return Rebalance(c, e); });
      if (!st) return st.error().String();
      active_ = true;
      return "";
    });
  }
  std::string Pattern(const std::string &regex) override { return Subscribe({regex}); }
  std::string Assign(const std::vector<Tp> &partitions) override {
    return Do([this, partitions]() -> std::string {
      std::vector<cpp::TopicPartition> parts;
      for (const Tp &tp : partitions)
        parts.push_back(Part(tp, spec_.broker_store ? RAVLIN_OFFSET_STORED : RAVLIN_OFFSET_BEGINNING));
      auto st = c_->Assign(parts);
      if (!st) return st.error().String();
      active_ = true;
      return "";
    });
  }
  std::string Commit() override {
    return Do([this]() -> std::string {
      auto a = c_->Assignment();
      if (!a) return a.error().String();
      CommitOf(FromParts(*a), false);
      return "";
    });
  }
  std::string Close() override {
    return Do([this] {
      // The legacy C consumer commits its stored offsets when its partitions stop. This commit
      // gives the binding the same effect, and it is quiet because the C path writes no
      // "committed" line either.
      if (spec_.protocol == Protocol::Manual && spec_.broker_store) {
        auto a = c_->Assignment();
        if (a) CommitOf(FromParts(*a), true);
      }
      if (auto st = c_->Close(); !st) Say("error close: " + st.error().String());
      closed_ = true;
      Say("closed");
      return std::string();
    });
  }

 private:
  // Expects an assignment or a revocation; std::get throws for any other event. Failures go to the
  // journal and an empty status is returned, so the binding does not see them.
  cpp::Status Rebalance(cpp::Consumer &c, const cpp::Event &e) {
    const bool coop = c.GetRebalanceProtocol() == "COOPERATIVE";
    if (const auto *a = std::get_if<cpp::AssignedPartitions>(&e)) {
      Say("assigned " + TpList(FromParts(a->Partitions)));
      auto st = coop ? c.IncrementalAssign(a->Partitions) : c.Assign(a->Partitions);
      if (!st) Say("error assign: " + st.error().String());
      return {};
    }
    const auto &revoked = std::get<cpp::RevokedPartitions>(e).Partitions;
    std::vector<Tp> tps = FromParts(revoked);
    const bool lost = c.AssignmentLost();
    Say((lost ? "lost " : "revoked ") + TpList(tps));
    // As in CMember, the commit precedes both Forget, which drops the offsets, and the unassign,
    // which gives up the partitions.
    if (!lost && spec_.commit_on_revoke) CommitOf(tps, false);
    Forget(tps);
    auto st = coop ? c.IncrementalUnassign(revoked) : c.Unassign();
    if (!st) Say("error unassign: " + st.error().String());
    return {};
  }

  void CommitOf(const std::vector<Tp> &parts, bool quiet) {
    std::map<Tp, int64_t> offsets = ProcessedOf(parts);
    if (offsets.empty()) return;
    std::vector<cpp::TopicPartition> list;
    for (const auto &[tp, off] : offsets) list.push_back(Part(tp, off));
    std::string outcome;
    const auto until = std::chrono::steady_clock::now() + kCommitPatience;
    for (;;) {
      auto r = c_->CommitOffsets(list);
      // Two levels of failure are folded into one code: the error of the whole call, or else the
      // first partition that carries one.
      ravlin_resp_err_t e = r ? RAVLIN_RESP_ERR_NO_ERROR : r.error().Code();
      for (size_t i = 0; r && !e && i < r->size(); i++)
        if ((*r)[i].Error_) e = (*r)[i].Error_->Code();
      if (!e) {
        outcome = "ok";
        break;
      }
      if (!Retriable(e) || std::chrono::steady_clock::now() > until) {
        outcome = std::string("error ") + ravlin_err2name(e);
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    // quiet hides only success; a failed commit is always written.
    if (!quiet || outcome != "ok") Say(CommittedLine(offsets, outcome));
  }

  void PollOnce() override {
    if (auto logs = c_->Logs()) {
      for (;;) {
        // A zero wait takes what is already queued and stops at the first empty or closed result,
        // so draining the logs does not delay the poll.
        auto [st, l] = logs->ReceiveFor(0ns);
        if (st != cpp::RecvStatus::Ok || !l) break;
        Say("log " + std::to_string(l->Level) + " " + l->Tag + " " + l->Message);
      }
    }
    std::optional<cpp::Event> ev = c_->Poll(100);
    if (!ev) return;
    if (const auto *m = std::get_if<cpp::MessagePtr>(&*ev)) {
      const cpp::TopicPartition &tp = (*m)->TopicPartition_;
      if (tp.Error_)
        Say("error " + tp.Error_->String());
      else
        Record(tp.Topic.value_or(""), tp.Partition, tp.Offset_);
    } else if (const auto *er = std::get_if<cpp::Error>(&*ev)) {
      Say("error " + er->String());
    } else if (const auto *s = std::get_if<cpp::Stats>(&*ev)) {
      if (spec_.watch_replicas) ReportReplicas(s->statsJSON);
    }
  }
  std::vector<Tp> Owned() override {
    auto a = c_->Assignment();
    // A failed query counts as owning nothing, and Loop reports that as a change if partitions
    // were owned before.
    return a ? FromParts(*a) : std::vector<Tp>{};
  }

  MemberSpec spec_;
  std::unique_ptr<cpp::Consumer> c_;
};

}  // namespace

std::unique_ptr<Member> NewJavaMember(JavaPeer &peer, const std::string &id, const MemberSpec &spec, Sink sink,
                                      std::string *err) {
  // Routed before the "new" command goes out, so lines the peer writes while creating the consumer
  // already find their sink.
  peer.Route(id, std::move(sink));
  std::string cmd = "new " + id;
  // Settings travel as space-separated key=value words, as in "new m1 bootstrap.servers=host:9092
  // client.id=m1", so a value with a space in it would not arrive as one word.
  for (const auto &[k, v] : JavaProps(spec)) cmd += " " + k + "=" + v;
  JavaPeer::Reply r = peer.Call(cmd);
  if (!r.ok) {
    *err = r.text;
    return nullptr;
  }
  return std::make_unique<JavaMember>(peer, id);
}

std::unique_ptr<Member> NewCMember(const MemberSpec &spec, Sink sink, std::string *err) {
  auto m = std::make_unique<CMember>(spec, std::move(sink), err);
  // The constructor reports failure only through err, so the caller must pass it in empty:
  // leftover text would discard a working member.
  return err->empty() ? std::move(m) : nullptr;
}

std::unique_ptr<Member> NewBindingMember(const MemberSpec &spec, Sink sink, std::string *err) {
  auto m = std::make_unique<BindingMember>(spec, std::move(sink), err);
  return err->empty() ? std::move(m) : nullptr;
}

}  // namespace ravlin_scenario
