#pragma once
// Golden files of the component configuration builders (tests only).
//
// A case lives in pkg/config/<component>/test_assets/<case>/: "resource.json"
// (the custom resource) and "expected/" with one file per entry of the two
// maps that Shared and Pod return ("data.json" decoded from base64, so that it
// reads as JSON). OSTREL_UPDATE_GOLDEN=1 rewrites "expected/" from the
// builder's output for deliberate changes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "pkg/config/config.h"
#include "pkg/config/common/common.h"
#include "platform/base64/base64.h"
#include "platform/json/json.h"

namespace ostrel::config::testing {

inline std::filesystem::path AssetDir(std::string_view component, std::string_view name) {
  return std::filesystem::path(OSTREL_SOURCE_DIR) / "pkg/config" / component / "test_assets" / name;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The resource of a case, decoded with the resource model's codec.
template <class T>
T LoadResource(const std::filesystem::path& dir) {
  T out;
  auto text = ReadFile(dir / "resource.json");
  auto r = json::Decode(json::Value::parse(text), out);
  EXPECT_TRUE(r) << dir << ": " << (r ? "" : r.error());
  return out;
}

// The operator and Kubernetes versions every golden "operator.config" holds.
inline void PinVersions() { common::SetVersions("0.0.0-golden", "v1.31.0"); }

// Shared and Pod of one builder, merged (their keys differ), "data.json"
// decoded.
inline Files GoldenFiles(Configuration& c) {
  auto shared = c.Shared();
  EXPECT_TRUE(shared) << (shared ? "" : shared.error().Text());
  auto pod = c.Pod();
  EXPECT_TRUE(pod) << (pod ? "" : pod.error().Text());
  Files out;
  if (shared) out = *shared;
  if (pod) {
    for (auto& [k, v] : *pod) {
      if (k == common::JsonnetDataKey) {
        auto decoded = base64::Decode(v);
        EXPECT_TRUE(decoded.has_value());
        out[k] = decoded ? *decoded : v;
      } else {
        out[k] = v;
      }
    }
  }
  return out;
}

inline bool UpdateGolden() {
  const char* v = std::getenv("OSTREL_UPDATE_GOLDEN");
  return v != nullptr && std::string_view(v) == "1";
}

// Compares files with dir/expected, file by file, or rewrites the directory.
inline void ExpectGolden(const std::filesystem::path& dir, const Files& files) {
  auto expected = dir / "expected";
  if (UpdateGolden()) {
    std::filesystem::remove_all(expected);
    std::filesystem::create_directories(expected);
    for (const auto& [k, v] : files) std::ofstream(expected / k, std::ios::binary) << v;
    return;
  }
  ASSERT_TRUE(std::filesystem::is_directory(expected)) << expected << " (run with OSTREL_UPDATE_GOLDEN=1)";
  std::set<std::string> want;
  for (const auto& e : std::filesystem::directory_iterator(expected)) want.insert(e.path().filename().string());
  for (const auto& [k, v] : files) {
    EXPECT_TRUE(want.erase(k)) << dir.filename() << ": unexpected file " << k;
    if (std::filesystem::exists(expected / k)) {
      EXPECT_EQ(v, ReadFile(expected / k)) << dir.filename() << "/" << k;
    }
  }
  for (const auto& k : want) ADD_FAILURE() << dir.filename() << ": missing file " << k;
}

}  // namespace ostrel::config::testing
