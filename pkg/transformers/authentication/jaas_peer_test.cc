// Our JAAS texts read by the Java peers that read them in the platform: Java's
// own JAAS file reader, Kafka's parser of sasl.jaas.config (through a
// properties file, as the brokers read the "ldap" line), Kafka's principal
// mapper on our joined rules, and a three-server ZooKeeper ensemble that forms
// with our quorum sections and logs clients in with our Client text.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/transformers/authentication/loaders.h"
#include "pkg/transformers/secrets/testing/fixture.h"
#include "platform/base64/base64.h"
#include "test/peers/peers.h"

namespace ostrel::transformers::authentication {
namespace {

namespace fs = std::filesystem;
namespace st = ::ostrel::transformers::secrets::testing;

// What the probe saw of one case.
struct Seen {
  // One login module of a section: its class, its control flag such as required, and its decoded
  // options.
  struct Entry {
    std::string module, flag;
    std::map<std::string, std::string> options;
  };
  std::map<std::string, std::vector<Entry>> sections;  // "" for texts without sections
  std::string principal, error;
};

// Returns standard output only and drops the exit status. A command that cannot start or prints
// nothing gives an empty string, so callers judge success by the output. Standard error is
// captured only if the command redirects it.
std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The process id keeps concurrent test runs apart. Within one process the same tag gives the same
// directory, and an existing one is accepted.
fs::path TempDir(const std::string& tag) {
  auto dir = fs::temp_directory_path() / ("jaas-peer-" + tag + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// Runs JaasProbe once over all cases ("<mode> <arg> <text>"; texts are
// encoded here).
std::vector<Seen> Probe(const std::string& cp, const std::vector<std::array<std::string, 3>>& cases) {
  auto dir = TempDir("probe");
  {
    // The enclosing block closes the stream, which flushes the cases to disk before the probe
    // reads them.
    std::ofstream in(dir / "cases");
    for (const auto& c : cases) {
      // Fields are separated by spaces and cases by newlines. Mapping rules are free text and are
      // encoded to stay one word, while the other modes pass plain words such as Client or a dash.
      std::string arg = c[0] == "mapper" ? base64::Encode(c[1]) : c[1];
      in << c[0] << " " << arg << " " << base64::Encode(c[2]) << "\n";
    }
  }
  // One JVM start serves all cases. Standard error is discarded, so a probe that dies shows up as
  // missing answers, which the tests catch by comparing counts.
  std::string out = Shell(peers::Java() + " -Xmx128m" + peers::LightJvmFlags() + " -cp '" + cp + "' JaasProbe < '" +
                        (dir / "cases").string() + "' 2>/dev/null");
  fs::remove_all(dir);
  std::vector<Seen> seen;
  std::istringstream lines(out);
  std::string section;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string word, a, b;
    // Words absent from a line leave their strings empty, so a section line without a name selects
    // the section "".
    f >> word >> a >> b;
    if (word == "case") {
      // A case line opens a new result and resets the section, so entries that follow without a
      // section line are filed under "".
      seen.emplace_back();
      section.clear();
    } else if (seen.empty()) {
      // Output before the first case line belongs to no result and is skipped, which also keeps
      // seen.back() valid below.
      continue;
    } else if (word == "section") {
      section = a;
      // Indexing alone creates the section, so one without entries is still recorded and counted.
      seen.back().sections[section];
    } else if (word == "entry") {
      seen.back().sections[section].push_back({a, b, {}});
    } else if (word == "option") {
      // An option belongs to the latest entry of the current section, so the probe has to print
      // the entry line first.
      seen.back().sections[section].back().options[*base64::Decode(a)] = *base64::Decode(b);
    } else if (word == "principal") {
      seen.back().principal = *base64::Decode(a);
    } else if (word == "error") {
      seen.back().error = *base64::Decode(a);
    }
  }
  return seen;
}

// Values that would end or reopen a JAAS text if written as they are.
const std::vector<std::string> kHostile = {
    R"(p"q)", R"(back\slash)", "semi;colon", "close};", "/*open", R"(lit\nnl)", "naïve-€-😀",
    R"(all"\;};/*\n-é)",
};

// The loaders run against an in-memory client, so no cluster is needed. Only the peers that read
// the resulting texts are real.
class JaasPeers : public ::testing::Test {
 protected:
  // The loader refers to the fixture's client, so each call sees whatever PutSecret stored last.
  Loader L() { return Loader{client, st::Owner("Zookeeper", "zk"), {}, {"builtin-quorum", "builtin-internal"}}; }
  // Going through the JSON writer escapes quotes and backslashes for JSON, so the loader parses
  // back the exact password.
  static std::string Users(const std::map<std::string, std::string>& users) {
    json::Value v = json::Value::object();
    for (const auto& [k, p] : users) v[k] = p;
    return v.dump();
  }
  // Sets jaasConfig and not the pass-through, which makes Digest build a text instead of returning
  // a file reference.
  static v1beta1::KafkaZkAuthentication Section(const std::string& type, const std::string& secret) {
    v1beta1::KafkaZkAuthentication a;
    a.type = type;
    a.jaasConfig = v1beta1::JaaS{secret};
    return a;
  }
  kube::FakeClient client;
};

// Each hostile value yields three texts: server, client and broker LDAP. The peers must parse each
// back to the original value. With eight values the probe gets 24 cases in a single run.
TEST_F(JaasPeers, TextsReadBackExactly) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  std::vector<std::array<std::string, 3>> cases;
  struct Expect {
    std::map<std::string, std::map<std::string, std::string>> sections;  // section -> options
    std::string module;
  };
  std::vector<Expect> expect;
  const std::string digest = "org.apache.zookeeper.server.auth.DigestLoginModule";
  const std::string plain = "org.apache.kafka.common.security.plain.PlainLoginModule";
  for (const auto& v : kHostile) {
    // The server text: users and the quorum pair.
    st::PutSecret(client, "zk", {{"digest-users.json", Users({{"alice", v}, {"bob.2", "x" + v}})},
                                 {"digest-quorum.txt", "username=quorum$1\npassword=" + v},
                                 {"digest.txt", "username=" + v + "\npassword=" + v}});
    auto server = L().Digest(true, Section("digest", "zk"));
    ASSERT_TRUE(server) << server.error().Text();
    // The second field lists the sections the probe looks up in the text. It must match the
    // sections expected below, since their number is compared too.
    cases.push_back({"file", "Server,QuorumServer,QuorumLearner", server->ServerJaaSString});
    expect.push_back({{{"Server", {{"user_alice", v}, {"user_bob.2", "x" + v}}},
                       {"QuorumServer", {{"user_quorum$1", v}}},
                       {"QuorumLearner", {{"username", "quorum$1"}, {"password", v}}}},
                      digest});
    auto client_ = L().Digest(false, Section("digest", "zk"));
    ASSERT_TRUE(client_) << client_.error().Text();
    cases.push_back({"file", "Client", client_->ClientJaaSString});
    expect.push_back({{{"Client", {{"username", v}, {"password", v}}}}, digest});

    // The brokers' "ldap" line, read as a properties file.
    st::PutSecret(client, "ldap", {{"plain-interbroker.txt", "username=" + v + "\npassword=" + v}});
    // This text passes through two readers, first as a properties file and then as JAAS, so the
    // value must survive both layers of escaping.
    auto ldap = L().PlainLdap(Section("ldap", "ldap"), "replication", "replication", false);
    ASSERT_TRUE(ldap) << ldap.error().Text();
    cases.push_back({"properties", "-", ldap->FormattedJaasConfig + "\n"});
    // A sasl.jaas.config line has no section header, hence the empty section name.
    expect.push_back({{{"", {{"username", v}, {"password", v}}}}, plain});
  }
  auto seen = Probe(cp, cases);
  // Has to be fatal, because the loop below indexes seen by the position of the case.
  ASSERT_EQ(seen.size(), cases.size()) << "the probe did not answer every case";
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i][2]);
    EXPECT_EQ(seen[i].error, "");
    // Equal counts, together with the lookup of each expected name below, rule out additional
    // sections.
    ASSERT_EQ(seen[i].sections.size(), expect[i].sections.size());
    for (const auto& [name, options] : expect[i].sections) {
      SCOPED_TRACE(name);
      // A section the probe did not report is created empty by this lookup and then fails the size
      // check.
      const auto& entries = seen[i].sections[name];
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].module, expect[i].module);
      EXPECT_EQ(entries[0].flag, "required");
      EXPECT_EQ(entries[0].options, options);  // exactly these options, none added
    }
  }
}

// Runs the joined rules through Kafka's own mapper, so both the comma join and the order are
// tested.
TEST_F(JaasPeers, PrincipalMappingRulesApplyInOrder) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "kafka");
  v1beta1::KafkaZkAuthentication a;
  a.type = "mtls";
  // For CN=Alice,OU=Eng,O=Org the first rule fails on the OU. The second gives Alice@Eng, and its
  // L flag lowers that to alice@eng. CN=other has no OU, so it matches neither rule and DEFAULT
  // keeps the whole name.
  a.principalMappingRules = {"RULE:^CN=(.*?),OU=ServiceUsers,.*$/$1/", "RULE:^CN=(.*?),OU=(.*?),O=(.*?)$/$1@$2/L",
                             "DEFAULT"};
  const std::string rules = std::get<cred::MutualTLS>(loadKafkaMutualTls(a).Object).PrincipalMappingRules;
  struct Case {
    const char* dn;
    const char* principal;
  };
  const Case cases[] = {
      {"CN=svc,OU=ServiceUsers,O=Org", "svc"},  // the first rule, though the second matches too
      {"CN=Alice,OU=Eng,O=Org", "alice@eng"},
      {"CN=other", "CN=other"},  // DEFAULT last
  };
  std::vector<std::array<std::string, 3>> probe;
  for (const auto& c : cases) probe.push_back({"mapper", rules, c.dn});
  auto seen = Probe(cp, probe);
  ASSERT_EQ(seen.size(), probe.size());
  for (size_t i = 0; i < probe.size(); ++i) {
    EXPECT_EQ(seen[i].error, "") << cases[i].dn;
    EXPECT_EQ(seen[i].principal, cases[i].principal) << cases[i].dn;
  }
}

// The ensemble of test/peers/zookeeper.sh, stopped in teardown.
class ZookeeperEnsemble : public JaasPeers {
 protected:
  void SetUp() override {
    state_ = TempDir("zk");
    script_ = (fs::path(OSTREL_SOURCE_DIR) / "test/peers/zookeeper.sh").string();
  }
  // Runs after a skipped or failed test as well, so the stop command may be called when no
  // ensemble was started. The directory goes last, because the script is given a state path inside
  // it.
  void TearDown() override {
    Shell("OSTREL_ZK_STATE='" + (state_ / "state").string() + "' bash '" + script_ + "' stop 2>&1");
    fs::remove_all(state_);
  }
  // The connect string, or "" when the ensemble did not form.
  std::string Start(const std::string& serverJaaS) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // script is started.
    std::ofstream(state_ / "server.jaas") << serverJaaS;
    std::string out = Shell("OSTREL_ZK_STATE='" + (state_ / "state").string() + "' bash '" + script_ + "' start '" +
                          (state_ / "server.jaas").string() + "' 2>/dev/null");
    auto at = out.find("OSTREL_ZK_CONNECT='");
    if (at == std::string::npos) return "";
    // 19 is the length of the searched prefix OSTREL_ZK_CONNECT=' including the quote. From
    // OSTREL_ZK_CONNECT='h:1' the substring up to the closing quote is h:1.
    at += 19;
    return out.substr(at, out.find('\'', at) - at);
  }
  // Logs in through a separate JVM, as the JAAS file is given to it as a system property. The
  // probe's answer comes back without its trailing line ends, so it can be compared exactly.
  std::string Login(const std::string& cp, const std::string& connect, const std::string& clientJaaS) {
    std::ofstream(state_ / "client.jaas") << clientJaaS;
    std::string out = Shell(peers::Java() + " -Xmx64m" + peers::LightJvmFlags() +
                          " -Djava.security.auth.login.config='" + (state_ / "client.jaas").string() + "' -cp '" + cp +
                          "' ZkClientProbe " + connect + " 30 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  fs::path state_;
  std::string script_;
};

// Parsing alone does not show that the texts work, so here servers must authenticate to each other
// and a client must log in with hostile passwords.
TEST_F(ZookeeperEnsemble, FormsWithOurTextsAndChecksClients) {
  std::string cp;
  OSTREL_PEER_CLASSPATH_OR_SKIP(cp, "zookeeper");
  const std::string hostile = R"(q"\;};/*\n-é)";
  // The quorum password differs from alice's by a final Q, so mixing up the two credentials would
  // not go unnoticed.
  st::PutSecret(client, "zk", {{"digest-users.json", Users({{"alice", hostile}})},
                               {"digest-quorum.txt", "username=quorum\npassword=" + hostile + "Q"},
                               {"digest.txt", "username=alice\npassword=" + hostile}});
  auto server = L().Digest(true, Section("digest", "zk"));
  ASSERT_TRUE(server) << server.error().Text();
  std::string connect = Start(server->ServerJaaSString);
  ASSERT_NE(connect, "") << "the ensemble did not form with our quorum sections";

  auto good = L().Digest(false, Section("digest", "zk"));
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(Login(cp, connect, good->ClientJaaSString), "accepted");
  // The same user with a changed password must be refused. Without this, the accepted login above
  // could also come from an ensemble that checks nothing.
  st::PutSecret(client, "zk", {{"digest.txt", "username=alice\npassword=wrong" + hostile}});
  auto bad = L().Digest(false, Section("digest", "zk"));
  ASSERT_TRUE(bad) << bad.error().Text();
  EXPECT_EQ(Login(cp, connect, bad->ClientJaaSString), "refused");
  // A second start with the same text reuses the running ensemble.
  EXPECT_EQ(Start(server->ServerJaaSString), connect);
}

}  // namespace
}  // namespace ostrel::transformers::authentication
