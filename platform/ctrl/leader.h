#pragma once
// Leader election over a coordination.k8s.io/v1 Lease, as client-go's
// leaderelection does: acquire by creating the Lease or taking one whose
// holder has not renewed within the lease duration (judged by the local time
// the record was last seen changing, so clocks need not agree), renew every
// retry period, and give up leadership when no renewal succeeds within the
// renew deadline.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "platform/kube/client.h"
#include "platform/logr/logr.h"

namespace ostrel::ctrl {

struct LeaderElectionConfig {
  std::string name;
  std::string namespace_;
  std::string identity;
  std::chrono::milliseconds leaseDuration{15000};
  std::chrono::milliseconds renewDeadline{10000};
  std::chrono::milliseconds retryPeriod{2000};
  bool releaseOnCancel = false;
};

class LeaderElector {
 public:
  LeaderElector(const kube::Writer& client, LeaderElectionConfig cfg, logr::Logger log);
  // Blocks until the lease is held (true) or `stop` (false).
  bool Acquire(std::stop_token stop);
  // Renews until `stop` (true) or a renewal deadline is missed (false).
  bool Renew(std::stop_token stop);
  const LeaderElectionConfig& Config() const { return cfg_; }

 private:
  // One attempt to take or keep the lease.
  bool TryAcquireOrRenew();

  const kube::Writer& client_;
  LeaderElectionConfig cfg_;
  logr::Logger log_;
  std::string observedRecord_;  // holder, renew time and transitions last seen
  std::chrono::steady_clock::time_point observedAt_{};
};

// "<host name>_<random UUID>".
std::string LeaderIdentity();
// The namespace of the service account file; "" when the file is missing.
std::string ReadNamespaceFile(const std::string& path);

}  // namespace ostrel::ctrl
