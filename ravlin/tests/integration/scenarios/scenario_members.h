// The consumer applications of the life-cycle scenarios, one interface over
// three drivers: Kafka's Java consumer in the peer process
// test/peers/ConsumerScenario.java, our consumer over the C interface, and
// our consumer over the C++ binding. Each is one application with a thread
// of its own that polls, runs the commands given to it between polls, and
// writes what it sees as the lines of scenario_record.h. The applications
// behave alike: on a revocation they commit synchronously what they
// processed of the revoked partitions (nothing of lost ones), unless the
// spec says otherwise; a record is
// processed once the consumer handed it over; a manual assignment starts at
// the group's committed offsets (else the earliest), and with a broker offset
// store its progress is committed when it stops.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/scenarios/scenario_record.h"

namespace ravlin_scenario {

enum class Protocol {
  Eager,        // the classic protocol with the range assignor
  Cooperative,  // the classic protocol with the cooperative-sticky assignor
  Consumer,     // the next-generation protocol, the coordinator's uniform assignor
  Manual,       // no subscription: partitions assigned by the application
};

struct MemberSpec {
  std::string name;  // its role in the scenario, also its client.id
  std::string bootstrap;
  std::string group;  // none for a manual assignment without commits
  Protocol protocol = Protocol::Eager;
  /* Manual with a group: what the member processed is committed at its
   * stop (our C driver: the legacy consumer with offset.store.method=broker). */
  bool broker_store = false;
  /* What was processed of revoked partitions is committed. Off where the
   * commit could only fail: Kafka's consumer retries a commit of a deleted
   * topic's partitions until its time-out. */
  bool commit_on_revoke = true;
  std::string rack;             // client.rack, when set
  bool watch_replicas = false;  // write "replica" lines
  bool fast_metadata = true;    // metadata refreshed every second (deleted and new topics)
};

using Sink = std::function<void(const std::string &)>;

class Member {
 public:
  virtual ~Member() = default;
  /* Each waits until the member's application did it; "" or why it failed. */
  virtual std::string Subscribe(const std::vector<std::string> &topics) = 0;
  virtual std::string Pattern(const std::string &regex) = 0;  // "^..."
  virtual std::string Assign(const std::vector<Tp> &partitions) = 0;
  virtual std::string Commit() = 0;
  virtual std::string Close() = 0;
  /* A command that never came back leaves the member stuck in our library:
   * its owner must not destroy it (its thread may still use it). */
  virtual bool Stuck() const { return false; }
};

/* The peer process that runs Kafka's Java consumers and tools. */
class JavaPeer {
 public:
  struct Reply {
    bool ok = false;
    std::string text;  // the result, or why it failed
  };
  JavaPeer() = default;
  ~JavaPeer();
  JavaPeer(const JavaPeer &) = delete;
  JavaPeer &operator=(const JavaPeer &) = delete;

  /* Starts `java -cp classpath ConsumerScenario`, its standard error into log. */
  bool Start(const std::string &java, const std::string &classpath, const std::string &log);
  /* Sends a command and waits for its end. */
  Reply Call(const std::string &command, std::chrono::milliseconds limit = std::chrono::minutes(3));
  /* Lines of the member named `id` go to the sink from now on. */
  void Route(const std::string &id, Sink sink);
  const std::string &Log() const { return log_; }

 private:
  void Read(std::stop_token st);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string log_;
  std::mutex mu_;  // guards next_, replies_, sinks_, dead_ and the writes to in_
  std::condition_variable cv_;
  uint64_t next_ = 1;
  std::map<uint64_t, Reply> replies_;
  std::map<std::string, Sink> sinks_;
  bool dead_ = false;
  std::jthread reader_;
};

/* `id` names the member in the peer process (unique there). */
std::unique_ptr<Member> NewJavaMember(JavaPeer &peer, const std::string &id, const MemberSpec &spec, Sink sink,
                                      std::string *err);
std::unique_ptr<Member> NewCMember(const MemberSpec &spec, Sink sink, std::string *err);
std::unique_ptr<Member> NewBindingMember(const MemberSpec &spec, Sink sink, std::string *err);

}  // namespace ravlin_scenario
