// The golden files of the application builders checked by Apache Kafka's own
// parsers (test/peers/AppConfigCheck.java): Connect's worker, producer,
// consumer and admin settings, every JAAS login value of the five components,
// and their JAAS login files. Pod 0's settings from the pod program are added
// first, as the init container does.

#include <gtest/gtest.h>

#include <fstream>

#include "pkg/config/testing/golden.h"
#include "test/peers/peers.h"

namespace ostrel::config::testing {
namespace {

TEST(AppConfigPeerTest, GoldenFilesPassKafkasParsers) {
  std::string classpath;
  OSTREL_PEER_CLASSPATH_OR_SKIP(classpath, "kafka");
  const std::string tmp = MakeTempDir();
  ASSERT_FALSE(tmp.empty());
  std::vector<std::string> argv = peers::ProbeArgv("-Xmx256m", classpath, {"AppConfigCheck"});
  size_t files = 0;
  for (const std::string component : {"connect", "vigilo", "quarndb", "kafkaportico", "lexicor"}) {
    for (const auto& name : CaseNames(component)) {
      SCOPED_TRACE(component + "/" + name);
      const std::string dir = CaseDir(component, name);
      auto expected = ReadExpected(dir);
      ASSERT_TRUE(expected) << expected.error().Text();
      auto resource = ReadFile(dir + "/resource.json");
      ASSERT_TRUE(resource);
      auto doc = json::Parse(*resource);
      ASSERT_TRUE(doc) << doc.error();
      const std::string pod0 = (*doc)["metadata"]["name"].get<std::string>() + "-0";
      auto pod = EvaluatePodProgram(*expected, pod0);
      ASSERT_TRUE(pod) << pod.error().Text();

      const std::string key = component + ".properties";
      ASSERT_TRUE(expected->contains(key));
      std::string text = expected->at(key);
      for (const auto& [k, v] : (*pod)[key].items()) text += k + "=" + v.get<std::string>() + "\n";
      const std::string path = tmp + "/" + component + "-" + name + ".properties";
      std::ofstream(path, std::ios::binary) << text;
      argv.insert(argv.end(), {component == "connect" ? "connect" : "jaas", path});
      ++files;

      if (auto jaas = expected->find("jaas-config.file"); jaas != expected->end()) {
        const std::string jaasPath = tmp + "/" + component + "-" + name + ".jaas";
        std::ofstream(jaasPath, std::ios::binary) << jaas->second;
        argv.insert(argv.end(), {"jaasfile", jaasPath, jaas->second.substr(0, jaas->second.find(" {"))});
        ++files;
      }
    }
  }
  CommandResult r = RunCommand(argv);
  RemoveTree(tmp);
  EXPECT_EQ(r.status, 0) << r.output;
  size_t ok = 0;
  for (size_t at = r.output.find("ok "); at != std::string::npos; at = r.output.find("\nok ", at + 1)) ++ok;
  EXPECT_EQ(ok, files) << r.output;
  // The platform's own class names stood in for by stock ones.
  std::cout << r.output.substr(0, 4000);
}

}  // namespace
}  // namespace ostrel::config::testing
