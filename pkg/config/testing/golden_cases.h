#pragma once
// The golden test of a component builder, for GoogleTest programs: every case
// directory has a record builder, each case renders its expected files, and
// two builders of the same record render the same bytes and ConfigMap hashes.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/hash.h"
#include "pkg/config/config.h"
#include "pkg/config/testing/fixtures.h"
#include "pkg/config/testing/golden.h"

namespace ostrel::config::testing {

// cases: case directory name -> record builder of the case's resource; make:
// the component's constructor.
template <class CR, class Record, class Make>
void ExpectGoldenCases(std::string_view component,
                       const std::map<std::string, std::unique_ptr<Record> (*)(const CR&)>& cases, Make make) {
  std::vector<std::string> names;
  for (const auto& [name, recordFor] : cases) {
    names.push_back(name);
    SCOPED_TRACE(name);
    const std::string dir = CaseDir(component, name);
    auto cr = LoadResource<CR>(dir);
    ASSERT_TRUE(cr) << cr.error().Text();
    std::unique_ptr<Configuration> config = make(recordFor(*cr));
    auto shared = config->Shared();
    ASSERT_TRUE(shared) << shared.error().Text();
    auto pod = config->Pod();
    ASSERT_TRUE(pod) << pod.error().Text();
    Files all = *shared;
    all.insert(pod->begin(), pod->end());
    EXPECT_EQ(CompareGolden(dir, all), "");

    std::unique_ptr<Configuration> again = make(recordFor(*cr));
    auto maps = BuildConfigMaps(*config, cr->metadata.name, cr->metadata.namespace_);
    auto maps2 = BuildConfigMaps(*again, cr->metadata.name, cr->metadata.namespace_);
    ASSERT_TRUE(maps && maps2);
    ASSERT_EQ(maps->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(json::Marshal((*maps)[i].Get()), json::Marshal((*maps2)[i].Get()));
      EXPECT_EQ(ostrel::common::GetConfigMapHash((*maps)[i].Get()),
                ostrel::common::GetConfigMapHash((*maps2)[i].Get()));
    }
  }
  EXPECT_EQ(names, CaseNames(component)) << "every case directory has a record builder";
}

// The base of a builder's tests: operator.config reports fixed versions.
class BuilderTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTestVersions(); }
};

// A resource of kind CR, named name in the namespace "prod".
template <class CR>
CR TestResource(std::string name, std::int32_t replicas) {
  CR cr;
  cr.metadata.name = std::move(name);
  cr.metadata.namespace_ = "prod";
  cr.spec.replicas = replicas;
  return cr;
}

// A component's builder over a base record that each test changes: its
// Configuration, Shared map and properties file.
template <class CR, class Record>
struct Builder {
  using Mutate = std::function<void(Record&)>;
  std::unique_ptr<Record> (*base)(const CR&);
  std::unique_ptr<Configuration> (*make)(std::unique_ptr<Record>);
  std::string propertiesKey;

  std::unique_ptr<Configuration> Make(const CR& cr, const Mutate& mutate = {}) const {
    auto record = base(cr);
    if (mutate) mutate(*record);
    return make(std::move(record));
  }
  errors::Result<Files> Shared(const CR& cr, const Mutate& mutate = {}) const { return Make(cr, mutate)->Shared(); }
  // The properties file's keys; a failure fails the test.
  std::map<std::string, std::string> Properties(const CR& cr, const Mutate& mutate = {}) const {
    auto files = Shared(cr, mutate);
    EXPECT_TRUE(files) << files.error().Text();
    return files ? ParseProperties(files->at(propertiesKey)) : std::map<std::string, std::string>{};
  }
};

// Each login back-off of the Tollan client goes to the key named for it: the
// first back-off to "retry.backoff.ms", the longest to "retry.backoff.max.ms".
// The other way round, a longest back-off above the first would reach the
// client as a maximum below the first back-off, which the client refuses.
// For every component whose record carries the Tollan dependency as
// `Authorization`.
template <class CR, class Record>
void ExpectTollanLoginBackOffsByName(const Builder<CR, Record>& builder, const CR& cr) {
  struct Case {
    std::int32_t backoff, max;
  } cases[] = {{100, 10000}, {0, 8000}, {250, 0}};
  const std::string first = "ostrel.metadata.oauthbearer.login.retry.backoff.ms";
  const std::string longest = "ostrel.metadata.oauthbearer.login.retry.backoff.max.ms";
  for (const auto& c : cases) {
    cred::OAuthSettings oauth;
    oauth.LoginRetryBackoffMs = c.backoff;
    oauth.LoginRetryMaxBackoffMs = c.max;
    auto p = builder.Properties(cr, [&](Record& r) {
      r.Authorization = Tollan("https://kafka:8090", OAuthRest("/mnt/secrets/o/oauth.txt", oauth), {});
    });
    EXPECT_EQ(p.contains(first), c.backoff != 0) << c.backoff;
    EXPECT_EQ(p.contains(longest), c.max != 0) << c.max;
    if (c.backoff != 0) {
      EXPECT_EQ(p[first], std::to_string(c.backoff));
    }
    if (c.max != 0) {
      EXPECT_EQ(p[longest], std::to_string(c.max));
    }
  }
}

}  // namespace ostrel::config::testing
