/*
 * Compares what a builder renders with the files kept for a case, and runs pod programs through
 * the jsonnet command. Base64 entries are decoded on the way to disk and encoded again by
 * ReadExpected, so the kept files stay readable while callers get the builder's form.
 * EvaluatePodProgram decodes the program and data, writes the program to a temporary directory,
 * and hands the rest to RunCommand as arguments. Failures come back as report text, an error
 * result or an exit status, and the calling test decides what to assert.
 */
#include "pkg/config/testing/golden.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base64/base64.h"

extern char** environ;

namespace ostrel::config::testing {

namespace fs = std::filesystem;

std::string SourceDir() { return OSTREL_SOURCE_DIR; }

std::string CaseDir(std::string_view component, std::string_view name) {
  return SourceDir() + "/pkg/config/" + std::string(component) + "/test_assets/" + std::string(name);
}

// A component without a test_assets directory gives an empty list, since the iterator's error goes
// to ec and is dropped. Sorting is needed because directory order is unspecified and callers
// compare the list with sorted map keys.
std::vector<std::string> CaseNames(std::string_view component) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(SourceDir() + "/pkg/config/" + std::string(component) + "/test_assets", ec))
    if (e.is_directory()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

errors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail("cannot read " + path);
  std::stringstream ss;
  // An empty file sets failbit on ss here, yet str() still returns "", so empty files read as
  // empty text and not as an error.
  ss << in.rdbuf();
  return ss.str();
}

namespace {

bool UpdateGolden() {
  const char* v = std::getenv("OSTREL_UPDATE_GOLDEN");
  return v != nullptr && std::string_view(v) == "1";
}

// The text kept in a golden file for one map entry.
std::string GoldenText(const std::string& name, const std::string& value) {
  if (!Base64Entries().contains(name)) return value;
  auto decoded = base64::Decode(value);
  // Text that does not decode is kept raw under a marker line, so the comparison can still go on
  // and the report shows the cause.
  return decoded ? *decoded : "<not base64>\n" + value;
}

std::string FirstDifference(const std::string& want, const std::string& got) {
  size_t line = 1, i = 0;
  for (; i < want.size() && i < got.size() && want[i] == got[i]; ++i)
    if (want[i] == '\n') ++line;
  auto around = [&](const std::string& s) {
    size_t b = s.rfind('\n', i == 0 ? 0 : i - 1);
    b = b == std::string::npos ? 0 : b + 1;
    size_t e = s.find('\n', i);
    return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
  };
  return "line " + std::to_string(line) + ": want \"" + around(want) + "\", got \"" + around(got) + "\"";
}

}  // namespace

std::string CompareGolden(const std::string& caseDir, const Files& files) {
  const fs::path dir = fs::path(caseDir) / "expected";
  if (UpdateGolden()) {
    std::error_code ec;
    // Clearing the directory first drops files of entries the builder no longer produces; left
    // there, they would be reported below as expected but not produced.
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    for (const auto& [name, value] : files) {
      // The stream closes at the end of each pass, so the text is on disk before the comparison
      // below reads it back.
      std::ofstream out(dir / name, std::ios::binary);
      out << GoldenText(name, value);
    }
  }
  std::string report;
  std::set<std::string> seen;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    seen.insert(name);
    if (!files.contains(name)) report += "  " + name + ": expected, not produced\n";
  }
  // A missing "expected" directory ends up here: the loop above sees no entries, and each produced
  // file is then reported as not expected too.
  if (ec) report += "  " + dir.string() + ": " + ec.message() + "\n";
  for (const auto& [name, value] : files) {
    if (!seen.contains(name)) {
      report += "  " + name + ": produced, not expected\n";
      continue;
    }
    auto want = ReadFile((dir / name).string());
    const std::string got = GoldenText(name, value);
    if (!want) {
      report += "  " + name + ": " + want.error().Text() + "\n";
    } else if (*want != got) {
      report += "  " + name + ": " + FirstDifference(*want, got) + "\n";
    }
  }
  return report.empty() ? "" : caseDir + " (OSTREL_UPDATE_GOLDEN=1 rewrites it):\n" + report;
}

errors::Result<Files> ReadExpected(const std::string& caseDir) {
  Files out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(caseDir) / "expected", ec)) {
    const std::string name = e.path().filename().string();
    auto text = ReadFile(e.path().string());
    if (!text) return std::unexpected(text.error());
    out[name] = Base64Entries().contains(name) ? base64::Encode(*text) : *text;
  }
  if (ec) return errors::Fail(caseDir + "/expected: " + ec.message());
  return out;
}

CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult r;
  int fds[2];
  // With O_CLOEXEC the child does not inherit the two pipe ends themselves; the copies that dup2
  // makes as descriptors 1 and 2 lack the flag and survive the exec.
  if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  // The pointers refer to argv's own strings, which outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end, or the read loop would never see end of file.
  close(fds[1]);
  // posix_spawnp returns the error number itself, so strerror takes rc and not errno.
  if (rc != 0) {
    close(fds[0]);
    r.output = argv[0] + ": cannot start: " + std::strerror(rc);
    return r;
  }
  char buf[4096];
  // The pipe is drained before waitpid: a child that fills the pipe would block on its write and
  // never exit.
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal maps to 128 plus its number, as shells do: signal 9 gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string MakeTempDir() {
  // mkdtemp replaces the X's in place, so tmpl itself holds the final name afterwards.
  std::string tmpl = (fs::temp_directory_path() / "ostrel-config-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
}

errors::Result<json::Value> EvaluatePodProgram(const Files& pod, std::string_view podName) {
  return EvaluatePodProgram(pod, podName, {});
}

errors::Result<json::Value> EvaluatePodProgram(const Files& pod, std::string_view podName,
                                               const std::map<std::string, std::string>& extVars) {
  auto program = pod.find("template.jsonnet");
  auto data = pod.find("data.json");
  if (program == pod.end() || data == pod.end()) return errors::Fail("the pod map lacks its program or data");
  auto programText = base64::Decode(program->second);
  auto dataText = base64::Decode(data->second);
  if (!programText || !dataText) return errors::Fail("the pod map's program or data is not base64");
  const std::string dir = MakeTempDir();
  if (dir.empty()) return errors::Fail("cannot make a temporary directory");
  const std::string path = dir + "/pod.jsonnet";
  {
    std::ofstream out(path, std::ios::binary);
    out << *programText;
  }
  // The arguments reach jsonnet without a shell, so quotes, spaces and newlines in the data need
  // no escaping.
  std::vector<std::string> argv = {"jsonnet", "--ext-str", "podName=" + std::string(podName), "--ext-str",
                                   "data=" + *dataText};
  for (const auto& [name, value] : extVars) {
    argv.push_back("--ext-str");
    argv.push_back(name + "=" + value);
  }
  argv.push_back(path);
  CommandResult r = RunCommand(argv);
  // Removal comes before the status check so that a failing program leaves no directory behind
  // either.
  RemoveTree(dir);
  if (r.status != 0) return errors::Fail("jsonnet: " + r.output);
  auto doc = json::Parse(r.output);
  if (!doc) return errors::Fail("jsonnet printed no JSON: " + doc.error());
  return *doc;
}

}  // namespace ostrel::config::testing
