#pragma once
// Golden-file tests of the component configuration builders, shared by every
// builder under pkg/config.
//
// A case lives in pkg/config/<component>/test_assets/<case>/ (outside the
// template store): "resource.json" holds the custom resource, the test fills
// the rest of the transformed record in C++, and "expected/" holds one file per
// entry of the Shared and Pod maps, base64 entries decoded. Running a test
// with OSTREL_UPDATE_GOLDEN=1 rewrites "expected/" from the builder's output,
// for deliberate changes only; review the diff before committing.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/errors/errors.h"
#include "platform/json/json.h"

namespace ostrel::config::testing {

// The repository's root directory.
std::string SourceDir();
// pkg/config/<component>/test_assets/<name> below SourceDir().
std::string CaseDir(std::string_view component, std::string_view name);
// The names of the case directories of a component, sorted.
std::vector<std::string> CaseNames(std::string_view component);

// The whole text of a file, or an error naming it.
errors::Result<std::string> ReadFile(const std::string& path);

// Decodes a case's "resource.json" into T through its JSON codec.
template <class T>
errors::Result<T> LoadResource(const std::string& caseDir) {
  auto text = ReadFile(caseDir + "/resource.json");
  if (!text) return std::unexpected(text.error());
  auto doc = json::Parse(*text);
  if (!doc) return errors::Fail(caseDir + "/resource.json: " + doc.error());
  T out;
  if (auto r = json::Decode(*doc, out); !r) return errors::Fail(caseDir + "/resource.json: " + r.error());
  return out;
}

// The map entries that hold base64 text; golden files keep them decoded.
inline const std::set<std::string, std::less<>>& Base64Entries() {
  static const std::set<std::string, std::less<>> s = {"data.json", "template.jsonnet", "plugins.json"};
  return s;
}

// Compares the files (the Shared and Pod maps of one case, joined) with the
// case's "expected/" directory: the same names and the same bytes. Returns ""
// when they agree, else every difference. Under OSTREL_UPDATE_GOLDEN=1 the
// directory is rewritten first and the comparison passes.
std::string CompareGolden(const std::string& caseDir, const Files& files);

// The files of "expected/" as the builder produced them (base64 entries
// encoded again), so that checks can run on the golden texts themselves.
errors::Result<Files> ReadExpected(const std::string& caseDir);

// The result of a program run: its exit status (-1 when it could not start)
// and its standard output and standard error together.
struct CommandResult {
  int status = -1;
  std::string output;
};
// Runs argv[0] (searched on the PATH) with the arguments; standard input is
// empty.
CommandResult RunCommand(const std::vector<std::string>& argv);

// Evaluates a component's pod program as the init container does: Debian's
// jsonnet with the external values "podName" and "data" (the decoded
// "data.json" of the Pod map). Returns the program's JSON result.
errors::Result<json::Value> EvaluatePodProgram(const Files& pod, std::string_view podName);
// The same with further external values (the Kafka program's "rackLabels" and
// "nodeLabels"), name -> text.
errors::Result<json::Value> EvaluatePodProgram(const Files& pod, std::string_view podName,
                                               const std::map<std::string, std::string>& extVars);

// A fresh directory below the system's temporary directory; removed with
// RemoveTree.
std::string MakeTempDir();
void RemoveTree(const std::string& dir);

}  // namespace ostrel::config::testing
