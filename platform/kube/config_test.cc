/*
 * Checks kubeconfig parsing, merging of several files and the order in which sources are tried.
 * Parsing is tested on YAML strings against a table of expected configs or error texts. The
 * merging and ordering tests write real files under a TempDir and fill ConfigSources by hand, so
 * the outcome does not depend on the environment's own KUBECONFIG or HOME. Hosts in those files
 * differ by source, which lets a test tell from the host alone which file won.
 */
#include "platform/kube/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace ostrel::kube {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test and deletes it with its contents on destruction. Paths
// returned by Write are valid only while the object lives.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kubecfg-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs the string's writable buffer and not a
    // literal.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    auto p = fs::path(path_) / name;
    // Lets a name contain directories, as "home/.kube/config" does below.
    fs::create_directories(p.parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(p) << text;
    return p.string();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// "ca-pem", "cert-pem", "key-pem" in base64.
constexpr const char* kInline = R"(apiVersion: v1
kind: Config
current-context: dev
clusters:
- name: c1
  cluster:
    server: https://10.0.0.1:6443
    certificate-authority-data: Y2EtcGVt
users:
- name: u1
  user:
    client-certificate-data: Y2VydC1wZW0=
    client-key-data: a2V5LXBlbQ==
contexts:
- name: dev
  context: {cluster: c1, user: u1, namespace: team}
)";

// Mixes relative and absolute paths to show that only the relative ones are anchored, and leaves
// out the namespace to show that it stays empty.
constexpr const char* kFiles = R"(current-context: files
clusters:
- name: c2
  cluster:
    server: https://example:443
    certificate-authority: certs/ca.crt
    insecure-skip-tls-verify: true
users:
- name: u2
  user:
    client-certificate: /abs/client.crt
    client-key: certs/client.key
    token: abc
contexts:
- name: files
  context: {cluster: c2, user: u2}
)";

TEST(ParseKubeconfig, Table) {
  struct Case {
    const char* name;
    const char* yaml;
    std::string context;
    Config want;
    std::string error;
  };
  // Fields not set here are compared as well: an empty caFile in this config shows that inline
  // data leaves the file field unset.
  Config inl;
  inl.host = "https://10.0.0.1:6443";
  inl.caData = "ca-pem";
  inl.certData = "cert-pem";
  inl.keyData = "key-pem";
  inl.namespace_ = "team";
  Config files;
  files.host = "https://example:443";
  files.caFile = "/base/certs/ca.crt";
  files.insecureSkipTLSVerify = true;
  files.certFile = "/abs/client.crt";
  files.keyFile = "/base/certs/client.key";
  files.bearerToken = "abc";
  // The order of checks in Build shapes these cases. "missing cluster" also names an undefined
  // user, yet expects the cluster error because clusters are looked up first. "bad base64" needs a
  // server, since an empty one fails before the data is decoded.
  const Case cases[] = {
      {"inline data", kInline, "", inl, ""},
      {"files relative to the file", kFiles, "", files, ""},
      {"missing context", kInline, "prod", {}, "invalid configuration: context \"prod\" does not exist"},
      {"no current context", "clusters: []\n", "", {}, "invalid configuration: no current context is set"},
      {"missing cluster",
       "current-context: x\ncontexts:\n- name: x\n  context: {cluster: nope, user: u}\n", "", {},
       "invalid configuration: cluster \"nope\" of context \"x\" does not exist"},
      {"bad base64",
       "current-context: x\nclusters:\n- name: c\n  cluster: {server: h, certificate-authority-data: '!!'}\n"
       "contexts:\n- name: x\n  context: {cluster: c}\n",
       "", {}, "certificate-authority-data: illegal base64 data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "/base" directory need not exist, because certificate paths are joined as text and not
    // opened.
    auto got = ParseKubeconfig(c.yaml, "/base", c.context);
    // A non-empty error marks a case that must fail; its whole text is compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->caData, c.want.caData);
    EXPECT_EQ(got->caFile, c.want.caFile);
    EXPECT_EQ(got->insecureSkipTLSVerify, c.want.insecureSkipTLSVerify);
    EXPECT_EQ(got->certData, c.want.certData);
    EXPECT_EQ(got->certFile, c.want.certFile);
    EXPECT_EQ(got->keyData, c.want.keyData);
    EXPECT_EQ(got->keyFile, c.want.keyFile);
    EXPECT_EQ(got->bearerToken, c.want.bearerToken);
    EXPECT_EQ(got->namespace_, c.want.namespace_);
  }
}

// Loads the same file twice, with the token present and then removed, to show that loading itself
// fails on an unreadable tokenFile.
TEST(LoadKubeconfig, TokenFileMustBeReadable) {
  TempDir dir;
  dir.Write("tok", "secret-token\n");
  auto yaml = std::string("current-context: x\nclusters:\n- name: c\n  cluster: {server: 'https://h'}\n") +
              "users:\n- name: u\n  user: {tokenFile: tok}\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\n";
  auto p = dir.Write("config", yaml);
  auto c = LoadKubeconfig({p});
  ASSERT_TRUE(c) << c.error();
  // The relative "tok" must come back anchored at the directory of the config file, as a path and
  // not as the token's text.
  EXPECT_EQ(c->bearerTokenFile, (fs::path(dir.path()) / "tok").string());
  fs::remove(fs::path(dir.path()) / "tok");
  auto missing = LoadKubeconfig({p});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("tok"), std::string::npos);
}

TEST(LoadKubeconfig, MergesListFirstWins) {
  TempDir dir;
  // Names ctx-a as current without defining it, so the load succeeds only if contexts from the
  // later file are merged before the lookup.
  auto a = dir.Write("a", "current-context: ctx-a\nclusters:\n- name: shared\n  cluster: {server: 'https://first'}\n");
  auto b = dir.Write("b",
                     "current-context: ctx-b\nclusters:\n- name: shared\n  cluster: {server: 'https://second'}\n"
                     "contexts:\n- name: ctx-a\n  context: {cluster: shared, namespace: from-b}\n"
                     "- name: ctx-b\n  context: {cluster: shared}\n");
  // The absent path in the middle is skipped because the list has more than one entry; alone, as
  // further down, it is an error.
  auto c = LoadKubeconfig({a, (fs::path(dir.path()) / "absent").string(), b});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->host, "https://first");  // first file to name the cluster
  EXPECT_EQ(c->namespace_, "from-b");   // ctx-a: first current-context, defined in b
  auto single = LoadKubeconfig({(fs::path(dir.path()) / "absent").string()});
  EXPECT_FALSE(single);
}

TEST(ResolveConfig, Order) {
  TempDir dir;
  // A printf format: %s takes the host that identifies the file.
  const char* kc = "current-context: x\nclusters:\n- name: c\n  cluster: {server: 'https://%s'}\n"
                   "contexts:\n- name: x\n  context: {cluster: c}\n";
  auto file = [&](const std::string& name, const std::string& host) {
    char buf[256];
    std::snprintf(buf, sizeof buf, kc, host.c_str());
    return dir.Write(name, buf);
  };
  auto flag = file("flag", "flag");
  auto env = file("env", "env");
  file("home/.kube/config", "home");
  dir.Write("sa/token", "t\n");
  dir.Write("sa/namespace", "operators\n");
  dir.Write("sa/ca.crt", "pem");

  // Every source is available at the start. The steps below take away the winner each time, so
  // each check shows which source comes next.
  ConfigSources s;
  s.home = (fs::path(dir.path()) / "home").string();
  s.serviceAccountDir = (fs::path(dir.path()) / "sa").string();
  s.serviceHost = "10.96.0.1";
  s.servicePort = "443";

  s.kubeconfigFlag = flag;
  s.kubeconfigEnv = env;
  EXPECT_EQ(ResolveConfig(s)->host, "https://flag");
  s.kubeconfigFlag.clear();
  EXPECT_EQ(ResolveConfig(s)->host, "https://env");  // KUBECONFIG set: in-cluster not tried
  s.kubeconfigEnv.reset();
  auto in = ResolveConfig(s);
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->host, "https://10.96.0.1:443");
  // The file holds "operators\n"; the trailing newline must be gone.
  EXPECT_EQ(in->namespace_, "operators");
  EXPECT_EQ(in->bearerTokenFile, (fs::path(s.serviceAccountDir) / "token").string());
  EXPECT_EQ(in->caFile, (fs::path(s.serviceAccountDir) / "ca.crt").string());
  s.serviceHost.clear();  // not in a cluster: ~/.kube/config
  EXPECT_EQ(ResolveConfig(s)->host, "https://home");
  // The directory exists but has no .kube/config directly under it, so the last source fails too.
  s.home = dir.path();  // no ~/.kube/config either
  EXPECT_FALSE(ResolveConfig(s));
}

}  // namespace
}  // namespace ostrel::kube
