#pragma once
// Test helpers of the reconcile framework: an event recorder that keeps what
// it is given, a logger that keeps its warnings, the local control plane's client, and a test resource with a
// builder that renders a small workload's resources map.

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/controller_pkg/resource.h"
#include "pkg/controller_pkg/vanth_client.h"
#include "pkg/log/log.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"

namespace ostrel::controller_pkg::testing {

struct RecordedEvent {
  std::string type, reason, message, object;
  friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
  friend void PrintTo(const RecordedEvent& e, std::ostream* os) {
    *os << e.type << " " << e.reason << " \"" << e.message << "\" on " << e.object;
  }
};

class RecordingRecorder final : public EventRecorder {
 public:
  void Event(const json::Value& object, std::string_view type, std::string_view reason,
             std::string_view message) override;
  std::vector<RecordedEvent> Take();

 private:
  std::mutex mu_;  // guards events_
  std::vector<RecordedEvent> events_;
};

// A logger that keeps its warning records, each as its message followed by
// its pairs: "message key=value key=value".
class WarningLog {
 public:
  WarningLog();
  log::Logger Logger() const { return log::Logger(logger_); }
  std::vector<std::string> Take();

  struct State;

 private:
  std::shared_ptr<State> state_;
  logr::Logger logger_;
};

// The control plane's client, or nullptr after GTEST_SKIP / FAIL (call with
// ASSERT_NO_FATAL_FAILURE and check for nullptr).
std::unique_ptr<kube::Client> ControlPlaneClient();
// Creates a namespace with a unique name starting with `prefix`, deleted with everything in it
// once the program's tests have run (kube::testing::DeleteNamespaceAtEnd).
std::string CreateNamespace(const kube::Client& c, const std::string& prefix);

// A Kafka resource document (not stored) in namespace `ns`.
json::Value TestResource(const std::string& ns, const std::string& name);
// The same resource stored on the server (with the fields its schema
// requires), as the server returns it: owner references to it carry its real
// uid, which the garbage collector of the control plane honours.
json::Value StoredTestResource(const kube::Client& c, const std::string& ns, const std::string& name);

// What the test builder renders.
struct BuildSettings {
  std::string sharedConfig = "broker.id=0\n";
  std::string secretValue = "s3cr3t-value";
  int servicePort = 9092;
  int extraServicePort = 9093;  // 0: invalid, the second Service fails
  int replicas = 1;
  bool withPDB = true;
};
ResourcesMap TestBuilder(const json::Value& cr, const BuildSettings& s = {});

}  // namespace ostrel::controller_pkg::testing
