// One resource built twice gives a byte-identical StatefulSet, and the same
// bytes as the golden file (OSTREL_UPDATE_GOLDEN=1 rewrites it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pkg/transformers/pod-template/testing/sample.h"

namespace ostrel::transformers::pod_template {
namespace {

// The directory part comes from a macro the build must define as a string literal; without it this
// does not compile.
const std::string kGolden = std::string(OSTREL_POD_TEMPLATE_TESTDATA) + "/kafka-statefulset.json";

TEST(PodTemplateGolden, SameResourceSameBytes) {
  auto first = testing::BuildSampleKafka(testing::SampleKafka("ops", "kafka"));
  ASSERT_TRUE(first) << first.error().Text();
  // The second build starts from a fresh sample, so nothing the first build left in its input can
  // hide a difference.
  auto second = testing::BuildSampleKafka(testing::SampleKafka("ops", "kafka"));
  ASSERT_TRUE(second);
  const std::string text = json::MarshalIndent(first->statefulSet, "", "  ") + "\n";
  EXPECT_EQ(json::MarshalIndent(second->statefulSet, "", "  ") + "\n", text);

  // Only the exact value "1" rewrites the file. The skip then ends the test, so a rewriting run
  // never counts as a comparison that passed.
  const char* update = std::getenv("OSTREL_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(kGolden, std::ios::binary) << text;
    GTEST_SKIP() << "rewrote " << kGolden;
  }
  std::ifstream in(kGolden, std::ios::binary);
  // Stops here because an unopened stream would read as empty text and show up as a content
  // mismatch.
  ASSERT_TRUE(in) << kGolden << " is missing; run with OSTREL_UPDATE_GOLDEN=1";
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str());
}

}  // namespace
}  // namespace ostrel::transformers::pod_template
