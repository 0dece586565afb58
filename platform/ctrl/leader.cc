/*
 * Competes for a Kubernetes Lease and keeps it renewed, so that one replica at a time acts as
 * leader. Acquire repeats TryAcquireOrRenew until it succeeds; Renew is meant to follow on the
 * same thread and repeats the same attempt until a stop or a missed deadline. Attempts share
 * observedRecord_ and observedAt_ without a lock, so they must not overlap. The free functions
 * supply what the election's configuration needs: an identity unique to each process and the
 * namespace read from a file.
 */
#include "platform/ctrl/leader.h"

#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "platform/ctrl/metrics.h"

namespace ostrel::ctrl {
namespace {

// metav1.MicroTime in UTC: 2006-01-02T15:04:05.000000Z.
std::string MicroNow() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%s.%06lldZ", buf, static_cast<long long>(us % 1000000));
  return out;
}

// Waits for d and returns true, or returns false as soon as a stop is requested. The predicate
// never holds, so wait_for yields false either way and the stop check alone decides the result.
bool Sleep(std::stop_token st, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  return !cv.wait_for(l, st, d, [] { return false; }) && !st.stop_requested();
}

// Stretches d by a random 0 to 120 percent so waiting replicas do not retry in step: 2000 ms
// becomes anything from 2000 to about 4400 ms.
std::chrono::milliseconds Jitter(std::chrono::milliseconds d) {
  static thread_local std::minstd_rand rng(std::random_device{}());  // a small state: one per thread
  std::uniform_real_distribution<double> f(0, 1.2);
  return d + std::chrono::milliseconds(static_cast<long long>(d.count() * f(rng)));
}

}  // namespace

std::string LeaderIdentity() {
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  std::random_device rd;
  unsigned char b[16];
  for (auto& c : b) c = static_cast<unsigned char>(rd());
  // Marks the random bytes as a version 4 UUID: the high half of byte 6 becomes 4 and the top bits
  // of byte 8 become 10, so 0xff turns into 0x4f and 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(host) + "_" + uuid;
}

std::string ReadNamespaceFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

LeaderElector::LeaderElector(const kube::Writer& client, LeaderElectionConfig cfg, logr::Logger log)
    : client_(client), cfg_(std::move(cfg)), log_(std::move(log)) {}

bool LeaderElector::TryAcquireOrRenew() {
  const auto now = MicroNow();
  // Whole seconds, rounded down: 15000 ms gives 15, while anything under 1000 ms gives 0.
  const auto seconds = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(cfg_.leaseDuration).count());
  auto got = client_.Get(kube::Leases, cfg_.namespace_, cfg_.name);
  if (!got) {
    if (!kube::IsNotFound(got.error())) {
      log_.Error(got.error().Text(), "error retrieving resource lock", "lock", cfg_.namespace_ + "/" + cfg_.name);
      return false;
    }
    json::Value lease = {
        {"apiVersion", "coordination.k8s.io/v1"},
        {"kind", "Lease"},
        {"metadata", {{"name", cfg_.name}, {"namespace", cfg_.namespace_}}},
        {"spec",
         {{"holderIdentity", cfg_.identity},
          {"leaseDurationSeconds", seconds},
          {"acquireTime", now},
          {"renewTime", now},
          {"leaseTransitions", 0}}}};
    auto c = client_.Create(kube::Leases, cfg_.namespace_, lease);
    if (!c) {
      log_.Error(c.error().Text(), "error initially creating leader election record");
      return false;
    }
    // A built record contains separators and is never empty, so clearing this makes the next read
    // count as a change.
    observedRecord_.clear();
    observedAt_ = std::chrono::steady_clock::now();
    return true;
  }
  // Works on a copy of the object as read, so its resourceVersion goes back with the update and
  // the API server refuses the write if another replica changed the Lease in between.
  json::Value lease = *got;
  json::Value spec = lease.value("spec", json::Value::object());
  std::string holder = spec.value("holderIdentity", "");
  std::string record = holder + "|" + spec.value("renewTime", "") + "|" +
                       std::to_string(spec.value("leaseTransitions", std::int64_t{0}));
  auto steady = std::chrono::steady_clock::now();
  // Expiry runs from the local moment a change was noticed, not from renewTime. A 15 s lease first
  // seen now is respected for 15 s, even if its renewTime is an hour old.
  if (record != observedRecord_) {
    observedRecord_ = record;
    observedAt_ = steady;
  }
  std::int64_t held = spec.value("leaseDurationSeconds", seconds);
  // An empty holder means the lease was released, and our own identity means a renewal; neither
  // has to wait for expiry.
  if (!holder.empty() && holder != cfg_.identity && observedAt_ + std::chrono::seconds(held) > steady) {
    return false;  // someone else holds a lease that has not run out
  }
  // A change of holder restarts acquireTime and raises the count, say from 3 to 4; a plain renewal
  // leaves both alone.
  if (holder != cfg_.identity) {
    spec["acquireTime"] = now;
    spec["leaseTransitions"] = spec.value("leaseTransitions", std::int64_t{0}) + 1;
  }
  spec["holderIdentity"] = cfg_.identity;
  spec["leaseDurationSeconds"] = seconds;
  spec["renewTime"] = now;
  lease["spec"] = spec;
  auto u = client_.Update(kube::Leases, cfg_.namespace_, lease);
  if (!u) {
    log_.Error(u.error().Text(), "Failed to update lock");
    return false;
  }
  observedRecord_.clear();
  observedAt_ = steady;
  return true;
}

bool LeaderElector::Acquire(std::stop_token stop) {
  std::string desc = cfg_.namespace_ + "/" + cfg_.name;
  log_.Info("attempting to acquire leader lease " + desc + "...");
  while (!stop.stop_requested()) {
    if (TryAcquireOrRenew()) {
      log_.Info("successfully acquired lease " + desc);
      metrics::SetLeader(cfg_.name, true);
      return true;
    }
    if (!Sleep(stop, Jitter(cfg_.retryPeriod))) break;
  }
  return false;
}

bool LeaderElector::Renew(std::stop_token stop) {
  // Acquire has just succeeded when this runs, so the deadline counts from about that moment.
  auto lastRenew = std::chrono::steady_clock::now();
  while (Sleep(stop, cfg_.retryPeriod)) {
    // Retry within the renew deadline before giving up.
    bool ok = false;
    while (!stop.stop_requested()) {
      if (TryAcquireOrRenew()) {
        ok = true;
        break;
      }
      // Checked after a failed attempt. With a 2 s retry and a 10 s deadline, attempts at 2, 4, 6
      // and 8 s may fail, and the one at about 10 s is the last. That is still inside a 15 s
      // lease, before others may take it.
      if (std::chrono::steady_clock::now() - lastRenew >= cfg_.renewDeadline) break;
      if (!Sleep(stop, cfg_.retryPeriod)) break;
    }
    // Tested before ok, so a stop during the retries counts as an orderly end and not as a lost
    // lease.
    if (stop.stop_requested()) break;
    if (!ok) {
      metrics::SetLeader(cfg_.name, false);
      log_.Info("failed to renew lease " + cfg_.namespace_ + "/" + cfg_.name + ": timed out waiting for the condition");
      return false;
    }
    lastRenew = std::chrono::steady_clock::now();
  }
  // The lease is kept (not released) so another replica takes over once it
  // has run out, unless releasing was asked for.
  if (cfg_.releaseOnCancel) {
    if (auto got = client_.Get(kube::Leases, cfg_.namespace_, cfg_.name)) {
      json::Value lease = *got;
      // Releases the lease only while it still names this replica, so a new holder is not wiped
      // out. The empty holder lets others take it at their next attempt.
      if (lease["spec"].value("holderIdentity", "") == cfg_.identity) {
        lease["spec"]["holderIdentity"] = "";
        lease["spec"]["leaseDurationSeconds"] = 1;
        (void)client_.Update(kube::Leases, cfg_.namespace_, lease);
      }
    }
  }
  metrics::SetLeader(cfg_.name, false);
  return true;
}

}  // namespace ostrel::ctrl
