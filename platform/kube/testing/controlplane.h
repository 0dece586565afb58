#pragma once
// Integration tests' access to the local control plane (test/controlplane),
// named by KUBECONFIG. Without it the current test is skipped, or failed when
// OSTREL_REQUIRE_CONTROLPLANE=1 says the control plane must be there (CI).
// Call from SetUp or a test body: a skip or fatal failure recorded there keeps
// the test body from running.
//
// Clients made from ControlPlaneConfig (ControlPlaneClient, and managers
// given the configuration) fail the running test when the API server attaches
// a warning to a write, such as an unknown or misspelt field it dropped; a
// test that provokes warnings on purpose collects them with ExpectWarnings,
// and one that must write what the server advises against by design names
// that advice with AcceptWarnings.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/kube/client.h"

namespace ostrel::kube::testing {

inline bool ControlPlaneAvailable() {
  const char* kc = std::getenv("KUBECONFIG");
  if (kc != nullptr && *kc != '\0') return true;
  const char* req = std::getenv("OSTREL_REQUIRE_CONTROLPLANE");
  if (req != nullptr && std::string(req) == "1") {
    [] {
      FAIL() << "KUBECONFIG is not set but OSTREL_REQUIRE_CONTROLPLANE=1: start the control plane with "
                "eval \"$(bash test/controlplane/start.sh --env)\"";
    }();
  } else {
    [] { GTEST_SKIP() << "KUBECONFIG is not set; no control plane to test against"; }();
  }
  return false;
}

namespace detail {
struct WarningState {
  std::mutex mu;  // guards expecting, collected, accepted
  int expecting = 0;
  std::vector<std::string> collected;
  std::vector<std::string> accepted;  // texts of accepted warnings
};
inline WarningState& Warnings() {
  static WarningState s;
  return s;
}
inline void OnWarning(std::string_view method, std::string_view path, std::string_view warning) {
  if (method == "GET") return;  // reads (deprecated APIs) are not the tests' doing
  std::string what = std::string(method) + " " + std::string(path) + ": " + std::string(warning);
  auto& s = Warnings();
  {
    std::lock_guard lock(s.mu);
    for (const auto& a : s.accepted)
      if (warning.find(a) != std::string_view::npos) return;
    if (s.expecting > 0) {
      s.collected.push_back(std::move(what));
      return;
    }
  }
  ADD_FAILURE() << "the API server warned about a write: " << what;
}
}  // namespace detail

// While one lives, write warnings are collected instead of failing the test.
class ExpectWarnings {
 public:
  ExpectWarnings() {
    std::lock_guard lock(detail::Warnings().mu);
    ++detail::Warnings().expecting;
  }
  ~ExpectWarnings() {
    std::lock_guard lock(detail::Warnings().mu);
    if (--detail::Warnings().expecting == 0) detail::Warnings().collected.clear();
  }
  ExpectWarnings(const ExpectWarnings&) = delete;
  ExpectWarnings& operator=(const ExpectWarnings&) = delete;
  // The warnings collected so far ("POST /api/v1/...: text"), taken away.
  std::vector<std::string> Take() {
    std::lock_guard lock(detail::Warnings().mu);
    return std::exchange(detail::Warnings().collected, {});
  }
};

// The API server's advice on every write of a finalizer name without a path
// ("/"). The reconcilers' own finalizer keys, such as
// "kafka.finalizers.platform.ostrel.example", are fixed names stored on users'
// resources, so tests that write them accept it.
inline constexpr char kFinalizerNameAdvice[] = "prefer a domain-qualified finalizer name including a path (/)";

// While one lives, write warnings that contain `text` pass unnoticed.
class AcceptWarnings {
 public:
  explicit AcceptWarnings(std::string text) : text_(std::move(text)) {
    std::lock_guard lock(detail::Warnings().mu);
    detail::Warnings().accepted.push_back(text_);
  }
  ~AcceptWarnings() {
    std::lock_guard lock(detail::Warnings().mu);
    auto& a = detail::Warnings().accepted;
    a.erase(std::find(a.begin(), a.end(), text_));
  }
  AcceptWarnings(const AcceptWarnings&) = delete;
  AcceptWarnings& operator=(const AcceptWarnings&) = delete;

 private:
  std::string text_;
};

// The control plane's configuration with the write-warning check, or nullopt
// after the test was skipped or failed.
inline std::optional<Config> ControlPlaneConfig() {
  if (!ControlPlaneAvailable()) return std::nullopt;
  auto cfg = GetConfig();
  if (!cfg) {
    [&] { FAIL() << cfg.error(); }();
    return std::nullopt;
  }
  cfg->warningHandler = detail::OnWarning;
  return std::move(*cfg);
}

// A client of the local control plane, or nullptr after the test was skipped
// or failed.
inline std::unique_ptr<Client> ControlPlaneClient() {
  auto cfg = ControlPlaneConfig();
  if (!cfg) return nullptr;
  auto c = Client::New(*cfg);
  if (!c) {
    [&] { FAIL() << c.error().Text(); }();
    return nullptr;
  }
  return std::move(*c);
}

// Deletes a test's namespace so that nothing of it stays behind: the finalizers
// of every object in it are removed first (whoever would handle them, such as a
// test's manager, may be gone), then the namespace is deleted without waiting;
// the control plane's namespace controller removes the rest. Failures are
// ignored: this runs in tear-downs, also after a failed test.
inline void DeleteNamespace(const Client& c, std::string_view ns) {
  if (ns.empty()) return;
  if (auto groupVersions = c.ServerGroupVersions()) {
    for (const auto& gv : *groupVersions) {
      auto resources = c.ServerResourcesForGroupVersion(gv);
      if (!resources) continue;
      auto slash = gv.find('/');
      std::string group = slash == std::string::npos ? "" : gv.substr(0, slash);
      std::string version = slash == std::string::npos ? gv : gv.substr(slash + 1);
      for (const auto& r : *resources) {
        auto can = [&](std::string_view verb) { return std::find(r.verbs.begin(), r.verbs.end(), verb) != r.verbs.end(); };
        if (!r.namespaced || r.name.find('/') != std::string::npos || !can("list") || !can("patch")) continue;
        GroupVersionResource gvr{group, version, r.name};
        auto list = c.List(gvr, ns);
        if (!list) continue;
        for (const auto& item : list->items) {
          const auto& meta = item.value("metadata", json::Value::object());
          if (meta.value("finalizers", json::Value::array()).empty()) continue;
          (void)c.Patch(gvr, ns, meta.value("name", ""), PatchType::Merge, R"({"metadata":{"finalizers":null}})");
        }
      }
    }
  }
  (void)c.Delete(GroupVersionResource{"", "v1", "namespaces"}, "", ns);
}

namespace detail {
// Deletes the namespaces the program's tests made once its tests have run
// (each CTest test is a process of its own, so that is the test's end), with a
// client of its own: the tests' clients and managers are gone by then.
class NamespaceJanitor final : public ::testing::Environment {
 public:
  static NamespaceJanitor& Get() {
    static NamespaceJanitor* janitor = [] {
      auto* j = new NamespaceJanitor;
      ::testing::AddGlobalTestEnvironment(j);  // owned by GoogleTest from here
      return j;
    }();
    return *janitor;
  }
  void Add(std::string ns) {
    std::lock_guard lock(mu_);
    if (std::find(namespaces_.begin(), namespaces_.end(), ns) == namespaces_.end()) namespaces_.push_back(std::move(ns));
  }
  void TearDown() override {
    std::vector<std::string> namespaces;
    {
      std::lock_guard lock(mu_);
      namespaces.swap(namespaces_);
    }
    if (namespaces.empty()) return;
    auto cfg = GetConfig();
    if (!cfg) return;
    auto c = Client::New(*cfg);
    if (!c) return;
    for (const auto& ns : namespaces) DeleteNamespace(**c, ns);
  }

 private:
  std::mutex mu_;  // guards namespaces_
  std::vector<std::string> namespaces_;
};
// Registered before main, as GoogleTest wants its environments.
inline NamespaceJanitor& kNamespaceJanitor = NamespaceJanitor::Get();
}  // namespace detail

// Deletes the namespace (DeleteNamespace) once the program's tests have run.
inline void DeleteNamespaceAtEnd(std::string ns) { detail::NamespaceJanitor::Get().Add(std::move(ns)); }

// Creates a namespace named `prefix` and a random suffix, deleted with
// DeleteNamespace once the program's tests have run; "" after a failed test.
inline std::string CreateTestNamespace(const Client& c, std::string_view prefix) {
  std::string name = std::string(prefix) + "-" + std::to_string(std::random_device()() % 100000000);
  auto made = c.Create(GroupVersionResource{"", "v1", "namespaces"}, "",
                       json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}});
  if (!made) {
    [&] { FAIL() << "creating namespace " << name << ": " << made.error().Text(); }();
    return "";
  }
  DeleteNamespaceAtEnd(name);
  return name;
}

}  // namespace ostrel::kube::testing
