#pragma once
// The golden test of a component builder, for GoogleTest programs: every case
// directory has a record builder, each case renders its expected files, and
// two builders of the same record render the same bytes and ConfigMap hashes.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/hash.h"
#include "pkg/config/config.h"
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
      EXPECT_EQ(common::GetConfigMapHash((*maps)[i].Get()), common::GetConfigMapHash((*maps2)[i].Get()));
    }
  }
  EXPECT_EQ(names, CaseNames(component)) << "every case directory has a record builder";
}

}  // namespace ostrel::config::testing
