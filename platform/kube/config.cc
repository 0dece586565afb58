/*
 * Finds the API server's address and credentials and gathers them into one Config. YAML text
 * passes through MergeDocument, which adds named clusters, users and contexts to a shared Merged;
 * Build then follows the chosen context to its cluster and user. Merging has to finish before
 * Build runs, because a context in one file may name a cluster from another. InClusterConfig skips
 * YAML and reads the service account directory, and ResolveConfig decides which source is used.
 * Failures travel back as text in std::expected.
 */
#include "platform/base64/base64.h"
#include "platform/kube/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <yaml-cpp/yaml.h>

namespace ostrel::kube {
namespace fs = std::filesystem;

std::expected<std::string, std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  std::ostringstream ss;
  // An empty file makes this insertion set failbit on ss, which is not checked, so the result is
  // "" and not an error.
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path);
  return ss.str();
}

namespace {

// Anchors a relative path and folds "." and "..": dir "/base" with "certs/ca.crt" gives
// "/base/certs/ca.crt". An empty path stays empty, so an absent field does not turn into the
// directory itself.
std::string Resolve(const std::string& dir, const std::string& path) {
  if (path.empty() || dir.empty() || fs::path(path).is_absolute()) return path;
  return (fs::path(dir) / path).lexically_normal().string();
}

// Base64 as kubeconfig's *-data fields carry it (standard alphabet, padding
// optional, whitespace ignored).
std::expected<std::string, std::string> DecodeBase64(const std::string& in, const std::string& field) {
  auto d = base64::Decode(in);
  if (!d) return std::unexpected(field + ": illegal base64 data");
  return std::move(*d);
}

// Gives "" for a missing key, a non-scalar value or a node that is not a map, so callers treat
// absent and empty alike.
std::string Scalar(const YAML::Node& n, const char* key) {
  if (!n || !n.IsMap()) return {};
  auto v = n[key];
  if (!v || !v.IsScalar()) return {};
  return v.as<std::string>();
}

bool Bool(const YAML::Node& n, const char* key) {
  if (!n || !n.IsMap()) return false;
  auto v = n[key];
  if (!v || !v.IsScalar()) return false;
  // The fallback turns text that is not a boolean into false instead of an exception; Build calls
  // this outside any try block.
  return v.as<bool>(false);
}

// A named entry of a kubeconfig list with the directory of its file.
struct Entry {
  YAML::Node node;
  std::string dir;
};

// Keyed by entry name. Each Entry keeps its own directory because a context's cluster and user can
// come from different files.
struct Merged {
  std::map<std::string, Entry> clusters, users, contexts;
  std::string currentContext;
};

// Adds to m without replacing what is there, so callers must pass documents in order of
// precedence. After an error m may be partly filled; both callers return at once and drop it.
std::expected<void, std::string> MergeDocument(const std::string& text, const std::string& dir,
                                               const std::string& origin, Merged& m) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const std::exception& e) {
    return std::unexpected("error loading config file \"" + origin + "\": " + e.what());
  }
  // An empty document is valid and adds nothing.
  if (!root || root.IsNull()) return {};
  if (!root.IsMap()) return std::unexpected("error loading config file \"" + origin + "\": not a mapping");
  try {
    auto add = [&](const char* list, const char* inner, std::map<std::string, Entry>& into) {
      auto l = root[list];
      if (!l || !l.IsSequence()) return;
      for (const auto& item : l) {
        std::string name = Scalar(item, "name");
        if (name.empty()) continue;
        into.emplace(name, Entry{item[inner], dir});  // the first file to name it wins
      }
    };
    add("clusters", "cluster", m.clusters);
    add("users", "user", m.users);
    add("contexts", "context", m.contexts);
    if (m.currentContext.empty()) m.currentContext = Scalar(root, "current-context");
  } catch (const std::exception& e) {
    return std::unexpected("error loading config file \"" + origin + "\": " + e.what());
  }
  return {};
}

std::expected<Config, std::string> Build(const Merged& m, const std::string& contextOverride) {
  std::string ctxName = contextOverride.empty() ? m.currentContext : contextOverride;
  if (ctxName.empty()) return std::unexpected(std::string("invalid configuration: no current context is set"));
  auto ctx = m.contexts.find(ctxName);
  if (ctx == m.contexts.end())
    return std::unexpected("invalid configuration: context \"" + ctxName + "\" does not exist");
  // A context that names no cluster yields "", and since nameless entries are not stored, the
  // lookup below reports it as missing.
  std::string clusterName = Scalar(ctx->second.node, "cluster");
  std::string userName = Scalar(ctx->second.node, "user");
  auto cl = m.clusters.find(clusterName);
  if (cl == m.clusters.end())
    return std::unexpected("invalid configuration: cluster \"" + clusterName + "\" of context \"" + ctxName +
                           "\" does not exist");
  Config c;
  c.namespace_ = Scalar(ctx->second.node, "namespace");
  const auto& cn = cl->second.node;
  c.host = Scalar(cn, "server");
  if (c.host.empty()) return std::unexpected("invalid configuration: no server found for cluster \"" + clusterName + "\"");
  c.insecureSkipTLSVerify = Bool(cn, "insecure-skip-tls-verify");
  // Inline data takes precedence over the file field, and caFile then stays empty. The client
  // certificate and key below follow the same rule, each on its own.
  if (auto d = Scalar(cn, "certificate-authority-data"); !d.empty()) {
    auto dec = DecodeBase64(d, "certificate-authority-data");
    if (!dec) return std::unexpected(dec.error());
    c.caData = *dec;
  } else {
    c.caFile = Resolve(cl->second.dir, Scalar(cn, "certificate-authority"));
  }
  // A context without a user is accepted and leaves the credentials empty, but a user that is
  // named must exist.
  if (!userName.empty()) {
    auto u = m.users.find(userName);
    if (u == m.users.end())
      return std::unexpected("invalid configuration: user \"" + userName + "\" of context \"" + ctxName +
                             "\" does not exist");
    const auto& un = u->second.node;
    if (auto d = Scalar(un, "client-certificate-data"); !d.empty()) {
      auto dec = DecodeBase64(d, "client-certificate-data");
      if (!dec) return std::unexpected(dec.error());
      c.certData = *dec;
    } else {
      c.certFile = Resolve(u->second.dir, Scalar(un, "client-certificate"));
    }
    if (auto d = Scalar(un, "client-key-data"); !d.empty()) {
      auto dec = DecodeBase64(d, "client-key-data");
      if (!dec) return std::unexpected(dec.error());
      c.keyData = *dec;
    } else {
      c.keyFile = Resolve(u->second.dir, Scalar(un, "client-key"));
    }
    c.bearerToken = Scalar(un, "token");
    c.bearerTokenFile = Resolve(u->second.dir, Scalar(un, "tokenFile"));
    // The file is read only to report an unreadable token now; its text is dropped and the path
    // stays in bearerTokenFile. An inline token skips the check.
    if (c.bearerToken.empty() && !c.bearerTokenFile.empty()) {
      auto tok = ReadFileText(c.bearerTokenFile);
      if (!tok) return std::unexpected(tok.error());
    }
    c.username = Scalar(un, "username");
    c.password = Scalar(un, "password");
  }
  return c;
}

}  // namespace

std::expected<Config, std::string> ParseKubeconfig(const std::string& yamlText, const std::string& dir,
                                                   const std::string& context) {
  Merged m;
  // "<inline>" stands where a file name would in load errors.
  if (auto r = MergeDocument(yamlText, dir, "<inline>", m); !r) return std::unexpected(r.error());
  return Build(m, context);
}

std::expected<Config, std::string> LoadKubeconfig(const std::vector<std::string>& paths, const std::string& context) {
  Merged m;
  int loaded = 0;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    std::error_code ec;
    // The size counts empty entries too. With the error_code overload, a path whose status cannot
    // be read counts as absent instead of throwing.
    if (paths.size() > 1 && !fs::exists(p, ec)) continue;  // kubectl skips missing entries of a list
    auto text = ReadFileText(p);
    if (!text) return std::unexpected("error loading config file \"" + p + "\": " + text.error());
    // Made absolute first: the parent of a bare "config" would be "", and Resolve would then leave
    // the file's relative paths unanchored.
    auto dir = fs::absolute(fs::path(p), ec).parent_path().string();
    if (auto r = MergeDocument(*text, dir, p, m); !r) return std::unexpected(r.error());
    ++loaded;
  }
  // Reached when the list is empty or each of its entries was empty or missing.
  if (loaded == 0) return std::unexpected(std::string("invalid configuration: no configuration has been provided"));
  return Build(m, context);
}

ConfigSources ConfigSources::FromEnvironment() {
  ConfigSources s;
  // The null checks matter because building a std::string from a null pointer is undefined.
  // KUBECONFIG set to "" is kept as a present but empty value.
  if (const char* v = std::getenv("KUBECONFIG")) s.kubeconfigEnv = v;
  if (const char* v = std::getenv("HOME")) s.home = v;
  if (const char* v = std::getenv("KUBERNETES_SERVICE_HOST")) s.serviceHost = v;
  if (const char* v = std::getenv("KUBERNETES_SERVICE_PORT")) s.servicePort = v;
  return s;
}

std::expected<Config, std::string> InClusterConfig(const ConfigSources& src) {
  if (src.serviceHost.empty() || src.servicePort.empty())
    return std::unexpected(std::string(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"));
  std::string tokenFile = (fs::path(src.serviceAccountDir) / "token").string();
  // Read only so that a missing token fails here; the Config carries the path.
  auto tok = ReadFileText(tokenFile);
  if (!tok) return std::unexpected(tok.error());
  Config c;
  std::string host = src.serviceHost;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";  // IPv6
  c.host = "https://" + host + ":" + src.servicePort;
  c.bearerTokenFile = tokenFile;
  auto ca = (fs::path(src.serviceAccountDir) / "ca.crt").string();
  std::error_code ec;
  // A missing ca.crt is not an error; caFile just stays empty. The namespace file below is
  // optional too.
  if (fs::exists(ca, ec)) c.caFile = ca;
  if (auto ns = ReadFileText((fs::path(src.serviceAccountDir) / "namespace").string())) {
    std::string n = *ns;
    while (!n.empty() && (n.back() == '\n' || n.back() == ' ' || n.back() == '\r')) n.pop_back();
    c.namespace_ = n;
  }
  return c;
}

std::expected<Config, std::string> ResolveConfig(const ConfigSources& src) {
  if (!src.kubeconfigFlag.empty()) return LoadKubeconfig({src.kubeconfigFlag}, src.context);
  if (!src.kubeconfigEnv || src.kubeconfigEnv->empty()) {
    // The in-cluster error is dropped here, so outside a cluster the caller sees the outcome of
    // the home file instead.
    if (auto c = InClusterConfig(src)) return c;
  }
  std::vector<std::string> paths;
  if (src.kubeconfigEnv && !src.kubeconfigEnv->empty()) {
    std::stringstream ss(*src.kubeconfigEnv);
    std::string item;
    // Splits on colons and ignores empty parts: ":a::b" gives "a" and "b".
    while (std::getline(ss, item, ':')) {
      if (!item.empty()) paths.push_back(item);
    }
  }
  // Also reached when KUBECONFIG holds nothing but colons, in which case the in-cluster settings
  // were not tried.
  if (paths.empty()) {
    if (src.home.empty()) return std::unexpected(std::string("could not locate a kubeconfig"));
    paths.push_back((fs::path(src.home) / ".kube" / "config").string());
  }
  // A list of one behaves like a list: a missing file means no configuration.
  if (paths.size() == 1) {
    std::error_code ec;
    if (!fs::exists(paths[0], ec))
      return std::unexpected("invalid configuration: no configuration has been provided (" + paths[0] + " not found)");
  }
  return LoadKubeconfig(paths, src.context);
}

// The context is left empty, so the files' current-context decides.
std::expected<Config, std::string> GetConfig(const std::string& kubeconfigFlag) {
  auto src = ConfigSources::FromEnvironment();
  src.kubeconfigFlag = kubeconfigFlag;
  return ResolveConfig(src);
}

}  // namespace ostrel::kube
