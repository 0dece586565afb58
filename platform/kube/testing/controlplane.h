#pragma once
// Integration tests' access to the local control plane (test/controlplane),
// named by KUBECONFIG. Without it the current test is skipped, or failed when
// OSTREL_REQUIRE_CONTROLPLANE=1 says the control plane must be there (CI).
// Call from SetUp or a test body: a skip or fatal failure recorded there keeps
// the test body from running.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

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

// A client of the local control plane, or nullptr after the test was skipped
// or failed.
inline std::unique_ptr<Client> ControlPlaneClient() {
  if (!ControlPlaneAvailable()) return nullptr;
  auto cfg = GetConfig();
  if (!cfg) {
    [&] { FAIL() << cfg.error(); }();
    return nullptr;
  }
  auto c = Client::New(*cfg);
  if (!c) {
    [&] { FAIL() << c.error().Text(); }();
    return nullptr;
  }
  return std::move(*c);
}

}  // namespace ostrel::kube::testing
