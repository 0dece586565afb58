// Our YAML-to-JSON conversion against kubectl's: the same document read by
// `kubectl create --dry-run=client -o json -f` and by ToJSON must give the
// same JSON text (YAML 1.1 booleans, octal-looking and exponent numbers,
// nulls, quoted numbers, keys, merge keys).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/json/json.h"
#include "platform/yaml/yaml.h"

namespace ostrel::yaml {
namespace {

std::string Kubectl() {
  const char* k = std::getenv("OSTREL_CONTROLPLANE_KUBECTL");
  // An empty variable counts as unset, and the name is then looked up on the PATH.
  return k != nullptr && *k != '\0' ? k : "kubectl";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(YamlOnKubectl, ConversionMatchesKubectl) {
  const char* kc = std::getenv("KUBECONFIG");
  if (kc == nullptr || *kc == '\0') {
    // A missing cluster normally skips the test, but where the environment demands one, skipping
    // would hide that nothing was compared.
    const char* req = std::getenv("OSTREL_REQUIRE_CONTROLPLANE");
    if (req != nullptr && std::string(req) == "1") FAIL() << "KUBECONFIG is not set but the control plane is required";
    GTEST_SKIP() << "KUBECONFIG is not set; kubectl needs the control plane";
  }
  const std::string file = std::string(OSTREL_YAML_TESTDATA) + "/scalars.yaml";
  // Error output is joined to the normal output so that a failed command's message appears in the
  // assertion below.
  std::string cmd = Kubectl() + " create --dry-run=client --validate=false -o json -f " + file + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 4096> buf;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // The pipe is read to its end before pclose waits for the process; a command blocked on a full
  // pipe would never exit.
  int rc = pclose(p);
  ASSERT_EQ(rc, 0) << out;
  auto theirs = json::Parse(out);
  ASSERT_TRUE(theirs) << theirs.error() << "\n" << out;

  auto ours = ToJSON(ReadFile(file));
  ASSERT_TRUE(ours) << ours.error();
  // The members are compared one by one, so whatever else kubectl puts into the object does not
  // matter.
  for (const char* part : {"scalars", "keys", "merged", "lists"}) {
    ASSERT_TRUE(theirs->contains(part)) << part;
    const json::Value& t = (*theirs)[part];
    const json::Value& o = (*ours)[part];
    if (t.is_object()) {
      // Comparing key by key names the member that differs. The whole-value check afterwards also
      // finds keys that exist only on our side.
      for (auto it = t.begin(); it != t.end(); ++it)
        EXPECT_EQ(json::Marshal(o.value(it.key(), json::Value("<missing>"))), json::Marshal(it.value()))
            << part << "." << it.key();
    }
    EXPECT_EQ(json::Marshal(o), json::Marshal(t)) << part;
  }
}

}  // namespace
}  // namespace ostrel::yaml
