#pragma once
// What the broker-side builders' tests share beyond golden.h (GoogleTest
// programs only).

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pkg/config/config.h"
#include "pkg/config/testing/golden.h"

namespace ostrel::config::testing {

// Shared and Pod of one builder, joined (their keys differ); a failure fails
// the test.
inline Files SharedAndPod(Configuration& c) {
  auto shared = c.Shared();
  EXPECT_TRUE(shared) << (shared ? "" : shared.error().Text());
  auto pod = c.Pod();
  EXPECT_TRUE(pod) << (pod ? "" : pod.error().Text());
  Files out;
  if (shared) out = *shared;
  if (pod) out.insert(pod->begin(), pod->end());
  return out;
}

// A pod program's outcome: its JSON, or jsonnet's error text.
struct PodResult {
  bool ok = false;
  json::Value value;
  std::string output;
};
inline PodResult EvalPod(const Files& pod, const std::string& podName,
                         const std::map<std::string, std::string>& extVars = {}) {
  auto r = EvaluatePodProgram(pod, podName, extVars);
  if (!r) return {false, {}, r.error().Text()};
  return {true, *r, ""};
}

}  // namespace ostrel::config::testing
