#pragma once
// Evaluates a pod settings program with Debian's jsonnet, as the init
// containers do (tests only).

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/wait.h>

#include "platform/base64/base64.h"
#include "platform/json/json.h"

namespace ostrel::config::testing {

struct JsonnetResult {
  bool ok = false;
  json::Value value;   // the program's result when ok
  std::string output;  // jsonnet's output (the error text when not ok)
};

// program: the text of "template.jsonnet" (base64 as the init map holds it);
// extVars: name -> text, passed with --ext-str.
inline JsonnetResult EvalPodProgram(const std::string& programBase64, const std::map<std::string, std::string>& extVars) {
  auto program = base64::Decode(programBase64);
  JsonnetResult r;
  if (!program) return r;
  char tmpl[] = "/tmp/ostrel-jsonnet-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  std::ofstream(dir / "pod.jsonnet", std::ios::binary) << *program;
  std::string cmd = "jsonnet";
  for (const auto& [k, v] : extVars) {
    std::ofstream(dir / k, std::ios::binary) << v;
    cmd += " --ext-str-file " + k + "=" + (dir / k).string();
  }
  cmd += " " + (dir / "pod.jsonnet").string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int status = p ? pclose(p) : -1;
  std::filesystem::remove_all(dir);
  r.ok = status == 0;
  if (r.ok) r.value = json::Value::parse(r.output);
  return r;
}

}  // namespace ostrel::config::testing
