// The per-type loaders on the in-memory client: key lists, file formats,
// records, and the kinds and messages of their failures.
#include "pkg/transformers/authentication/loaders.h"

#include <gtest/gtest.h>

#include "pkg/transformers/authentication/credential_files.h"
#include "pkg/transformers/authentication/text.h"
#include "pkg/transformers/secrets/testing/fixture.h"

namespace ostrel::transformers::authentication {
namespace {

namespace st = ::ostrel::transformers::secrets::testing;
using st::ExpectError;
using Data = std::map<std::string, std::string>;

// Google Test builds a new fixture for each TEST_F, so every test starts with an empty client and
// its own log. Secrets stored in one test cannot reach another, but inside a test they stay until
// replaced, which is why many later steps depend on the Put just above them.
class Loaders : public ::testing::Test {
 protected:
  // Returns a new Loader on each call, over the fixture's shared client and logger, so a later L()
  // sees the latest Put. The kind matters where key names depend on the owning component, as for
  // bearer files. The two passwords come back in expected results: the first as the quorum
  // password in the digest text, the second as the password of the default user "operator". Change
  // them here and those texts must change too.
  Loader L(const std::string& kind = "Kafka") {
    return Loader{client, st::Owner(kind), logs.logger, {"quorum-default-pw", "internal-default-pw"}};
  }
  // Replaces the whole content of a Secret and does not merge keys. The missing-key checks rely on
  // this: storing {"x": "y"} under a name in use takes away the key that the previous step loaded.
  void Put(const std::string& name, const Data& data) { st::PutSecret(client, name, data); }
  // Also counts requests by verb, which lets a test show that a bad section was refused before a
  // read.
  kube::FakeClient client;
  st::RecordingLogger logs;
};

// Covers the parser on its own, with no Secret or file name in its messages. The loaders add that
// context, and the loader tests below check it.
TEST(CredentialFiles, UsernameAndPassword) {
  struct Case {
    const char* text;
    const char* user;  // nullptr: refused with `error`
    const char* password;
    const char* error;
  };
  // The parser drops empty lines and then wants exactly two, username first. A line of spaces is
  // not empty, so it counts as a third line and gives the general message. The value starts after
  // the first "=", so "password=a=b" yields "a=b". Outer spaces and one pair of enclosing quotes
  // are removed, and emptiness is judged after that: password="" passes the pattern but is refused
  // as empty. A username may hold inner spaces, a password may not.
  const Case cases[] = {
      {"username=alice\npassword=s3cret\n", "alice", "s3cret", nullptr},
      {"username=alice\r\npassword=s3cret\r\n", "alice", "s3cret", nullptr},  // CRLF is a line break
      {"\n\nusername=alice\n\npassword=s3cret\n\n", "alice", "s3cret", nullptr},
      {"username=\"alice\"\npassword=\"s3cret\"", "alice", "s3cret", nullptr},
      {"username=  al ice \npassword=a=b", "al ice", "a=b", nullptr},
      {" username=alice\npassword=s3cret", "alice", "s3cret", nullptr},  // not anchored at the start
      {"username=\"\npassword=x", "\"", "x", nullptr},                     // one quote stays
      {"password=s3cret\nusername=alice", nullptr, nullptr,
       "username is not formatted correctly against the regex 'username=.+[\\r\\n]*$'"},
      {"username=alice\npassword=s3cret\nextra=1", nullptr, nullptr, "username and password not formatted correctly"},
      {"username=alice\n   \npassword=s3cret", nullptr, nullptr, "username and password not formatted correctly"},
      {"username=alice", nullptr, nullptr, "username and password not formatted correctly"},
      {"username= \npassword=s3cret", nullptr, nullptr, "empty username not supported"},
      {"username=alice\npassword=\"\"", nullptr, nullptr, "empty password not supported"},
      {"username=alice\npassword=two words", nullptr, nullptr,
       "password is not formatted correctly against the regex 'password=[^\\s]+[\\s\\r\\n]*$'"},
      {"user alice\npassword=x", nullptr, nullptr,
       "username is not formatted correctly against the regex 'username=.+[\\r\\n]*$'"},
      {"USERNAME=alice\npassword=x", nullptr, nullptr,
       "username is not formatted correctly against the regex 'username=.+[\\r\\n]*$'"},
  };
  // Each text runs as its own traced case, so a failure prints the input that caused it. A failed
  // ASSERT returns from the test and skips the remaining rows, while a failed EXPECT lets them
  // run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = RetrieveUsernameAndPassword(c.text);
    if (c.user == nullptr) {
      // Must stop the test on failure, because r.error() may be read only when there is no value.
      ASSERT_FALSE(r);
      // The bare parser reports KindUnexpected. The basic, bearer and digest loaders hand the same
      // messages on as KindInputValidationError, prefixed with the file and the Secret.
      EXPECT_EQ(errors::GetKind(r.error()), errors::KindUnexpected);
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Username, c.user);
      EXPECT_EQ(r->Password, c.password);
    }
  }
}

// The same two-line rules with clientId and clientSecret: empty lines may stand anywhere, a line
// holding one space is an error, and the id must come first. An id may contain spaces ("my app"),
// but a secret may not.
TEST(CredentialFiles, ClientCredentials) {
  struct Case {
    const char* text;
    const char* id;  // nullptr: refused with `error`
    const char* secret;
    const char* error;
  };
  const Case cases[] = {
      {"clientId=app\nclientSecret=s3\n", "app", "s3", nullptr},
      {"\nclientId=my app\n\n\nclientSecret=\"s3\"\n", "my app", "s3", nullptr},
      {"clientId=app\r\nclientSecret=s3\r\n", "app", "s3", nullptr},
      {"clientId=app\n \nclientSecret=s3", nullptr, nullptr, "clientId, clientSecret not formatted correctly"},
      {"clientSecret=s3\nclientId=app", nullptr, nullptr,
       "clientId is not formatted correctly against the regex 'clientId=.+[\\r\\n]*$'"},
      {"clientId=app\nclientSecret=a b", nullptr, nullptr,
       "password is not formatted correctly against the regex 'clientSecret=[^\\s]+[\\s\\r\\n]*$'"},
      {"clientId= \nclientSecret=s3", nullptr, nullptr, "empty clientId not supported"},
      {"clientId=app\nclientSecret=\"\"", nullptr, nullptr, "empty clientSecret not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = RetrieveClientCredentials(c.text);
    if (c.id == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->ClientId, c.id);
      EXPECT_EQ(r->ClientSecret, c.secret);
      // The one-line form is built from the parsed values, so quotes and line breaks of the file
      // are gone: the second row gives "clientId=my app clientSecret=s3".
      EXPECT_EQ(FormattedClientCredential(*r), std::string("clientId=") + c.id + " clientSecret=" + c.secret);
    }
  }
}

TEST(Text, EscapingAndNames) {
  EXPECT_EQ(JaasEscape(R"(a"b\c;};/*)"), R"(a\"b\\c;};/*)");
  EXPECT_TRUE(IsJaasOptionName("svc.user_1-$x"));
  // Names follow a stricter rule than values because they are written outside quotes, as in
  // user_a="pa". No escape could protect the text there, so a space, "=", quote, semicolon,
  // backslash or non-ASCII letter is refused, and so is an empty name.
  for (const char* bad : {"", "a b", "a=b", "a\"", "a;", "ä", "a\\"}) EXPECT_FALSE(IsJaasOptionName(bad)) << bad;
  EXPECT_TRUE(HasControlCharacter("a\nb"));
  EXPECT_TRUE(HasControlCharacter("a\x7f"));
  // The bytes of "ä" are 0x80 and above, which are negative where char is signed, so a plain "less
  // than 0x20" test would wrongly catch them. The "\\n" here is a backslash and a letter, not a
  // line break.
  EXPECT_FALSE(HasControlCharacter("ä\\n"));
  // Each backslash is doubled, so the two in the input become four.
  EXPECT_EQ(*PropertiesEscape(R"(a\\b)"), R"(a\\\\b)");
  // Escapes are UTF-16 units with upper-case hex digits. The first two characters fit in one unit
  // each. The emoji is U+1F600, above U+FFFF, so it needs a surrogate pair: 0x1F600 - 0x10000 =
  // 0xF600, whose upper ten bits give D83D and lower ten bits DE00.
  EXPECT_EQ(*PropertiesEscape("é€😀"), "\\u00E9\\u20AC\\uD83D\\uDE00");
  // The byte 0xff can't occur in UTF-8, and 0xc3 in the next check opens a two-byte character that
  // never ends. Both yield no value, where a replacement character would silently change a
  // password.
  EXPECT_FALSE(PropertiesEscape("\xff"));
  EXPECT_FALSE(PropertiesEscape("\xc3"));
  // Sorting is by byte value, so upper case comes before lower case.
  EXPECT_EQ(SortedJoin({"b", "a", "B"}), "B,a,b");
  EXPECT_EQ(SortedJoin({}), "");
}

// On the server side basic.txt is a list of users, one "name: password,roles" per line, and the
// record carries the first user's credential.
TEST_F(Loaders, BasicServerUsersFile) {
  v1beta1::BasicAuthentication spec;
  spec.secretRef = "users";
  // Both role lists are given out of order so that the joined strings below prove the sorting. A
  // stable order keeps the output the same when the resource merely lists its roles differently.
  spec.roles = {"b", "a"};
  spec.restrictedRoles = {"z", "y"};
  spec.debug = true;
  // The leading empty line is skipped. From "alice: pw1,admin" the password ends at the comma, so
  // the result is "pw1", and the role in the file does not appear in Roles, which comes from the
  // spec.
  Put("users", {{"basic.txt", "\nalice: pw1,admin\nbob: pw2\n"}});
  auto r = L().Basic(true, spec);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Type, "basic");
  EXPECT_EQ(r->SecretRefName, "users");
  EXPECT_EQ(r->MountPath, "/mnt/secrets/users");
  EXPECT_EQ(r->FileAbsolutePath, "/mnt/secrets/users/basic.txt");
  EXPECT_EQ(r->Data, (cred::BasicCredential{"alice", "pw1"}));
  EXPECT_EQ(r->Roles, "a,b");
  EXPECT_EQ(r->RestrictedRoles, "y,z");
  EXPECT_TRUE(r->Debug);

  struct Case {
    const char* file;
    const char* user;  // nullptr: refused with `error`
    const char* password;
    const char* error;
  };
  // Every line is checked, although one user is returned: "dave:nospace" on the second line fails
  // the file even with a good first line. The separator is a colon directly after the name and
  // then a space, so "carol:pw3" and "carol :pw3" both fail. Quotes are removed before the empty
  // checks, which is why "\"\": pw" counts as an empty username. An entirely empty file is
  // accepted and gives an empty credential, while a line of spaces is a format error.
  const Case cases[] = {
      {"carol: pw3\n", "carol", "pw3", nullptr},
      {"carol: pw3\r\n", "carol", "pw3", nullptr},
      {"\"carol\": \"pw3\",r1", "carol", "pw3", nullptr},
      {"", "", "", nullptr},
      {"carol: pw3\n  \n", nullptr, nullptr,
       "basic.txt in secretRef users: incorrect format, correct format -> username: password,<role1>,<role2>"},
      {"carol:pw3", nullptr, nullptr,
       "basic.txt in secretRef users: incorrect format, correct format -> username: password,<role1>,<role2>"},
      {"carol :pw3", nullptr, nullptr,
       "basic.txt in secretRef users: incorrect format, correct format -> username: password,<role1>,<role2>"},
      {"carol: pw3\ndave:nospace", nullptr, nullptr,
       "basic.txt in secretRef users: incorrect format, correct format -> username: password,<role1>,<role2>"},
      {"\"\": pw", nullptr, nullptr, "basic.txt in secretRef users: empty username not supported"},
      {"carol: ,r1", nullptr, nullptr, "basic.txt in secretRef users: empty password not supported"},
      {"carol: \"\",r1", nullptr, nullptr, "basic.txt in secretRef users: empty password not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Put("users", {{"basic.txt", c.file}});
    auto got = L().Basic(true, spec);
    if (c.user == nullptr) {
      ExpectError(got, errors::KindInputValidationError, c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Data, (cred::BasicCredential{c.user, c.password}));
    }
  }
}

// With false as the first argument the same key, basic.txt, is read in the two-line username and
// password format instead of as a users list.
TEST_F(Loaders, BasicClientAndReferences) {
  v1beta1::BasicAuthentication spec;
  spec.secretRef = "client";
  Put("client", {{"basic.txt", "username=u\npassword=p\n"}});
  auto r = L().Basic(false, spec);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Data, (cred::BasicCredential{"u", "p"}));
  EXPECT_EQ(r->Roles, "");

  Put("client", {{"basic.txt", "password=p\nusername=u\n"}});
  ExpectError(L().Basic(false, spec), errors::KindInputValidationError,
              "basic.txt in secretRef client: username is not formatted correctly against the regex "
              "'username=.+[\\r\\n]*$'");
  Put("client", {{"other.txt", "x"}});
  // The Secret exists but lacks the key, which is a different kind of failure from the absent
  // Secret a few lines below. Callers can tell the two apart by kind.
  ExpectError(L().Basic(false, spec), errors::KindK8sSecretKeyIssue,
              "required key [basic.txt] missing in secretRef [client] for auth type [basic]");
  ExpectError(L().Basic(false, std::nullopt), errors::KindInputValidationError, "missing authentication.basic struct");
  spec.secretRef = "absent";
  ExpectError(L().Basic(false, spec), errors::KindK8sSecretIssue, "secretRef absent not found");

  // A directory is never read.
  v1beta1::BasicAuthentication dir;
  dir.directoryPathInContainer = "/mnt/users";
  // Names a Secret that does not exist. The load below still succeeds, which shows that the
  // directory takes precedence and the reference is not followed.
  dir.secretRef = "absent";
  auto d = L().Basic(true, dir);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->SecretRefName, "");
  EXPECT_EQ(d->MountPath, "/mnt/users");
  EXPECT_EQ(d->FileAbsolutePath, "/mnt/users/basic.txt");
  // The files in a directory are visible only inside the container, so the record holds paths and
  // an empty credential.
  EXPECT_EQ(d->Data, cred::BasicCredential{});
  dir.directoryPathInContainer = "mnt/users";
  ExpectError(L().Basic(true, dir), errors::KindInputValidationError, "absolute path required");
}

TEST_F(Loaders, BearerKeys) {
  // The list is in order of preference, with the component's own file before the shared
  // bearer.txt. Both Kafka kinds use the "tollan" prefix, and "connect" uses its own name.
  EXPECT_EQ(GetBearerKeys("kafka"), (std::vector<std::string>{"tollan-client-bearer.txt", "bearer.txt"}));
  EXPECT_EQ(GetBearerKeys("kafkarestclass"), (std::vector<std::string>{"tollan-client-bearer.txt", "bearer.txt"}));
  EXPECT_EQ(GetBearerKeys("connect"), (std::vector<std::string>{"connect-client-bearer.txt", "bearer.txt"}));

  v1beta1::BearerAuthentication spec;
  spec.secretRef = "bearer";
  // Each file holds a different user, so the username in the result tells which file was chosen.
  Put("bearer", {{"bearer.txt", "username=b\npassword=pb"},
                 {"tollan-client-bearer.txt", "username=t\npassword=pt"},
                 {"connect-client-bearer.txt", "username=c\npassword=pc"}});
  auto k = L("Kafka").Bearer(spec);
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(k->Type, "bearer");
  EXPECT_EQ(k->FileAbsolutePath, "/mnt/secrets/bearer/tollan-client-bearer.txt");
  EXPECT_EQ(k->Data.Username, "t");
  EXPECT_EQ(L("KafkaRestClass").Bearer(spec)->Data.Username, "t");
  EXPECT_EQ(L("Connect").Bearer(spec)->Data.Username, "c");
  // The Secret has no file of this component's own, so the search falls through to bearer.txt.
  EXPECT_EQ(L("Lexicor").Bearer(spec)->Data.Username, "b");

  Put("bearer", {{"other", "x"}});
  // The message lists the keys in the order they were tried, with the component's own key first.
  ExpectError(L("Connect").Bearer(spec), errors::KindK8sSecretKeyIssue,
              "required one of [connect-client-bearer.txt bearer.txt] missing in secretRef [bearer] for auth type "
              "[bearer]");
  Put("bearer", {{"bearer.txt", "username=b"}});
  // A file that is present but malformed is an error. The message names the key that was found,
  // not the whole list of candidates.
  ExpectError(L("Connect").Bearer(spec), errors::KindInputValidationError,
              "bearer.txt in secretRef bearer: username and password not formatted correctly");
  ExpectError(L().Bearer(std::nullopt), errors::KindInputValidationError, "missing authentication.bearer struct");

  v1beta1::BearerAuthentication dir;
  dir.directoryPathInContainer = "/mnt/b";
  auto d = L().Bearer(dir);
  ASSERT_TRUE(d);
  // In directory mode there is nothing to search, so the path uses the shared file name even
  // though the default owner, Kafka, has a key of its own.
  EXPECT_EQ(d->FileAbsolutePath, "/mnt/b/bearer.txt");
  EXPECT_EQ(d->MountPath, "/mnt/b");
}

// Builds a section whose Secret holds credentials from which the loader writes the JAAS text
// itself.
v1beta1::KafkaZkAuthentication JaasSection(const std::string& type, const std::string& secret) {
  v1beta1::KafkaZkAuthentication a;
  a.type = type;
  a.jaasConfig = v1beta1::JaaS{secret};
  return a;
}

// Builds a section whose JAAS text is already complete. The tests pass either a Secret name or,
// with an empty name, a directory in the container.
v1beta1::KafkaZkAuthentication PassThroughSection(const std::string& type, const std::string& secret,
                                                  const std::string& dir = "") {
  v1beta1::KafkaZkAuthentication a;
  a.type = type;
  a.jaasConfigPassThrough = v1beta1::JaaSPassThrough{secret, dir};
  return a;
}

TEST_F(Loaders, TransformSections) {
  v1beta1::KafkaZkAuthentication none;
  none.type = "digest";
  ExpectError(L().Transform(none), errors::KindInputValidationError,
              "missing jaas configuration in CR: either authentication.jaasConfig or "
              "authentication.jaasConfigPassThrough");
  auto both = JaasSection("digest", "a");
  // Adds the second source to a section that was valid alone, so the conflict is the one reason
  // left for refusal.
  both.jaasConfigPassThrough = v1beta1::JaaSPassThrough{"b", ""};
  ExpectError(L().Transform(both), errors::KindInputValidationError,
              "only 1 configuration is allowed to load JaaS setting: jaasConfig or jaasConfigPassThrough");
  EXPECT_EQ(client.Calls("get"), 0);  // refused before any Secret is read
}

// Checks the generated server text byte for byte, then which files win when several are present,
// then an empty users list.
TEST_F(Loaders, DigestServerText) {
  // Lists "b" before "a" on purpose: the generated entries come out sorted by name.
  Put("zk", {{"digest-users.json", R"({"b":"pb","a":"pa"})"}});
  auto r = L().Digest(true, JaasSection("digest", "zk"));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->JaaSConfig);
  EXPECT_EQ(r->JaaSConfig->SecretName, "zk");
  EXPECT_TRUE(r->JaaSConfig->SecretNameRefEnabled);
  // This is the name of the generated file, not a key that the Secret must have; the Secret here
  // holds just the users file. The mount path also leaves out the Secret's name, unlike the
  // pass-through case.
  EXPECT_EQ(r->JaaSConfig->ExpectedKeyName, "digest-jaas.conf");
  EXPECT_EQ(r->JaaSConfig->MountPath, "/mnt/secrets");
  EXPECT_EQ(r->JaaSConfig->FileAbsolutePath, "/mnt/secrets/digest-jaas.conf");
  // The white space is part of the expected result. User entries are joined by a line break and
  // two tabs, and one semicolon after the last entry ends the login module. QuorumServer accepts
  // user "zookeeper" and QuorumLearner logs in as "zookeeper", so both blocks must carry the same
  // password; without a quorum file it is the first default given in L().
  EXPECT_EQ(r->ServerJaaSString,
            "\nServer {\n"
            "       org.apache.zookeeper.server.auth.DigestLoginModule required\n"
            "       user_a=\"pa\"\n\t\tuser_b=\"pb\";\n"
            "};\n\n"
            "QuorumServer {\n"
            "             org.apache.zookeeper.server.auth.DigestLoginModule required\n"
            "             user_zookeeper=\"quorum-default-pw\";\n"
            "};\n\n"
            "QuorumLearner {\n"
            "              org.apache.zookeeper.server.auth.DigestLoginModule required\n"
            "              username=\"zookeeper\"\n"
            "              password=\"quorum-default-pw\";\n"
            "};");
  EXPECT_EQ(r->ClientJaaSString, "");

  // The server's own users file and quorum pair win.
  Put("zk", {{"digest-users.json", R"({"x":"px"})"},
             {"zookeeper-server-digest-users.json", R"({"s":"p\"s"})"},
             {"digest-quorum.txt", "username=q.1\npassword=qp\\x"}});
  r = L().Digest(true, JaasSection("digest", "zk"));
  ASSERT_TRUE(r) << r.error().Text();
  // JSON decoding turns the file's p\"s into p"s, and JAAS escaping adds the backslash again. The
  // quorum password below goes from qp\x to qp\\x, once in the server block and once in the
  // learner block.
  EXPECT_NE(r->ServerJaaSString.find("       user_s=\"p\\\"s\";\n"), std::string::npos) << r->ServerJaaSString;
  EXPECT_NE(r->ServerJaaSString.find("user_q.1=\"qp\\\\x\";"), std::string::npos);
  EXPECT_NE(r->ServerJaaSString.find("username=\"q.1\"\n              password=\"qp\\\\x\";\n};"), std::string::npos);
  EXPECT_EQ(r->ServerJaaSString.find("zookeeper"), r->ServerJaaSString.find("zookeeper.server"));

  // A JSON null counts as no users. The semicolon must still be written, because it closes the
  // login module even when there are no options.
  Put("zk", {{"digest-users.json", "null"}});
  r = L().Digest(true, JaasSection("digest", "zk"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(r->ServerJaaSString.find("required\n       ;\n"), std::string::npos);
}

TEST_F(Loaders, DigestFailures) {
  struct Case {
    Data data;
    bool server;
    errors::Kind kind;
    const char* error;
  };
  // The first two rows show the key lists, which differ for server and client. Rows with broken
  // JSON expect a fixed message without any of the file's text, so the password fragment in
  // "top-s3cret-x" is not repeated. The name a="x";}; would end the block if written out, so it is
  // refused, as is a value with a line break. A quorum file that is present but malformed is an
  // error and does not fall back to the default password.
  const Case cases[] = {
      {{{"x", "y"}}, true, errors::KindK8sSecretKeyIssue,
       "required one of [zookeeper-server-digest-users.json digest-users.json] missing in secretRef [zk] for auth type "
       "[digest]"},
      {{{"x", "y"}}, false, errors::KindK8sSecretKeyIssue,
       "required one of [kafka-client-digest.txt digest.txt] missing in secretRef [zk] for auth type [digest]"},
      {{{"digest-users.json", "[1]"}}, true, errors::KindInputValidationError,
       "error loading digest-users.json in secretRef zk: the file is not a JSON object"},
      {{{"digest-users.json", R"({"a":"top-s3cret-x)"}}, true, errors::KindInputValidationError,
       "error loading digest-users.json in secretRef zk: the file is not valid JSON"},
      {{{"digest-users.json", R"({"a":1})"}}, true, errors::KindInputValidationError,
       "error loading digest-users.json in secretRef zk: every password must be a JSON string"},
      {{{"digest-users.json", R"({"a b":"p"})"}}, true, errors::KindInputValidationError,
       "digest-users.json in secretRef zk: user names may hold only letters, digits, \".\", \"_\", \"-\" and \"$\""},
      {{{"digest-users.json", R"({"a=\"x\";};":"p"})"}}, true, errors::KindInputValidationError,
       "digest-users.json in secretRef zk: user names may hold only letters, digits, \".\", \"_\", \"-\" and \"$\""},
      {{{"digest-users.json", R"({"a":"p\nuser_evil=\"x\""})"}}, true, errors::KindInputValidationError,
       "digest-users.json in secretRef zk: a value holds a control character"},
      {{{"digest-users.json", "{}"}, {"digest-quorum.txt", "username=q\n"}}, true, errors::KindInputValidationError,
       "digest-quorum.txt in secretRef zk: username and password not formatted correctly"},
      {{{"digest-users.json", "{}"}, {"digest-quorum.txt", "username=q u\npassword=p"}}, true,
       errors::KindInputValidationError,
       "digest-quorum.txt in secretRef zk: user names may hold only letters, digits, \".\", \"_\", \"-\" and \"$\""},
      {{{"digest.txt", "password=p\nusername=u"}}, false, errors::KindInputValidationError,
       "digest.txt in secretRef zk: username is not formatted correctly against the regex 'username=.+[\\r\\n]*$'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Put("zk", c.data);
    ExpectError(L().Digest(c.server, JaasSection("digest", "zk")), c.kind, c.error);
  }
}

TEST_F(Loaders, DigestClientAndPassThrough) {
  Put("zk", {{"digest.txt", "username=d\npassword=pd"}, {"kafka-client-digest.txt", "username=k\npassword=p\"k\\"}});
  auto c = L().Digest(false, JaasSection("digest", "zk"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->ClientJaaSString,
            "Client {\n"
            "  org.apache.zookeeper.server.auth.DigestLoginModule required\n"
            "  username=\"k\"\n"
            "  password=\"p\\\"k\\\\\";\n"
            "};\n");
  EXPECT_EQ(c->JaaSConfig->FileAbsolutePath, "/mnt/secrets/digest-jaas.conf");

  Put("pt", {{"digest-jaas.conf", "Server {};"}});
  auto p = L().Digest(true, PassThroughSection("digest", "pt"));
  ASSERT_TRUE(p) << p.error().Text();
  // In pass-through mode the finished text stays in its Secret: no generated configuration and no
  // server text, just a reference to where the file is mounted.
  EXPECT_FALSE(p->JaaSConfig);
  EXPECT_EQ(p->ServerJaaSString, "");
  ASSERT_TRUE(p->JaaSPassThrough && p->JaaSPassThrough->JaaSConfig);
  EXPECT_FALSE(p->JaaSPassThrough->DirectoryPathEnabled);
  EXPECT_EQ(p->JaaSPassThrough->JaaSConfig->SecretName, "pt");
  // Here the path includes the Secret's name, since the file comes directly from that Secret's own
  // mount.
  EXPECT_EQ(p->JaaSPassThrough->JaaSConfig->FileAbsolutePath, "/mnt/secrets/pt/digest-jaas.conf");

  Put("pt", {{"other", "x"}});
  // A missing key in pass-through mode has the kind KindUnexpected, whereas the generated mode
  // above reports KindK8sSecretKeyIssue.
  ExpectError(L().Digest(true, PassThroughSection("digest", "pt")), errors::KindUnexpected,
              "missing required key digest-jaas.conf in secretRef pt for authtype digest");

  auto d = L().Digest(true, PassThroughSection("digest", "", "/mnt/jaas"));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_TRUE(d->JaaSPassThrough->DirectoryPathEnabled);
  // The directory gets the fixed file name appended. No Secret is involved, so
  // SecretNameRefEnabled is false and the section's Secret name can be empty.
  EXPECT_EQ(d->JaaSPassThrough->DirectoryAbsolutePath, "/mnt/jaas/digest-jaas.conf");
  EXPECT_EQ(d->JaaSPassThrough->JaaSConfig->ExpectedKeyName, "digest-jaas.conf");
  EXPECT_FALSE(d->JaaSPassThrough->JaaSConfig->SecretNameRefEnabled);
}

// The document is held as a sequence of bytes; as a string it can be compared with JSON text and
// is readable when a check fails.
std::string ApiKeys(const cred::PlainAuthentication& p) {
  return std::string(p.ServerApiKeys.begin(), p.ServerApiKeys.end());
}

TEST_F(Loaders, PlainServerListeners) {
  auto section = JaasSection("plain", "plain");
  // An external listener: the file's users; the default internal user is
  // the properties user but not added to the document.
  Put("plain", {{"plain-users.json", R"({"u2":"p&2","u1":"p<1>"})"}});
  auto ext = L().Plain(true, section, "external", "external", "", false, false);
  ASSERT_TRUE(ext) << ext.error().Text();
  EXPECT_EQ(ApiKeys(*ext),
            R"({"keys":{"u1":{"sasl_mechanism":"PLAIN","hashed_secret":"p\u003c1\u003e","hash_function":"none",)"
            R"("logical_cluster_id":"ns","user_id":"u1","service_account":false},"u2":{"sasl_mechanism":"PLAIN",)"
            R"("hashed_secret":"p\u00262","hash_function":"none","logical_cluster_id":"ns","user_id":"u2",)"
            R"("service_account":false}}})");
  // The Secret has no inter-component file, so the default user "operator" and the second default
  // password from L() are used. An external listener accepts this without an error.
  EXPECT_EQ(ext->FormattedUserPasswordString, "username=operator\npassword=internal-default-pw\n");
  EXPECT_EQ(ext->InterBrokerUser, "operator");
  ASSERT_TRUE(ext->JaaSConfig);
  EXPECT_EQ(ext->JaaSConfig->ExpectedKeyName, "plain.txt");
  EXPECT_EQ(ext->JaaSConfig->FileAbsolutePath, "/mnt/secrets/plain/plain.txt");
  EXPECT_EQ(ext->JaaSConfig->MountPath, "/mnt/secrets/plain");

  // Replication over the internal listener: the inter-component user joins
  // the document and replaces a file user of the same name.
  Put("plain",
      {{"plain-users.json", R"({"ib":"old","u":"p"})"}, {"plain-interbroker.txt", "username=ib\npassword=new"}});
  // The sixth argument is true here, which makes the internal listener use plain-interbroker.txt.
  // The users file has "ib" with password "old"; the entry is overwritten with "new", so the
  // broker's own login matches what the listener accepts.
  auto in = L().Plain(true, section, "internal", "internal", "", true, false);
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_NE(ApiKeys(*in).find(R"("ib":{"sasl_mechanism":"PLAIN","hashed_secret":"new")"), std::string::npos);
  EXPECT_EQ(in->InterBrokerUser, "ib");
  EXPECT_EQ(in->FormattedUserPasswordString, "username=ib\npassword=new\n");
  // A controller listener reads the internal keys and carries the same user.
  auto ctl = L().Plain(true, section, "controller", "controller", "", false, false);
  ASSERT_TRUE(ctl) << ctl.error().Text();
  EXPECT_EQ(ctl->InterBrokerUser, "ib");

  // Internal beside a separate replication listener: the metrics user.
  ExpectError(L().Plain(true, section, "internal", "internal", "", false, false), errors::KindInputValidationError,
              "missing metric key internal credentials, please configure any one of the following keys "
              "kafka-server-listener-internal-plain-metrics.txt in secretRef plain");
  // The last argument is the one change from the call above, and it turns the error into a logged
  // warning. The default user "operator" is then used and, unlike on the external listener, is
  // also added to the document.
  auto brown = L().Plain(true, section, "internal", "internal", "", false, true);
  ASSERT_TRUE(brown) << brown.error().Text();
  EXPECT_NE(ApiKeys(*brown).find(R"("operator":{"sasl_mechanism":"PLAIN","hashed_secret":"internal-default-pw")"),
            std::string::npos);
  EXPECT_TRUE(logs.Mentions("INSECURE CONFIGURATION, listener type internal with listener name internal metric user "
                            "credentials are not set (Any one of the key in keys "
                            "[kafka-server-listener-internal-plain-metrics.txt] not found in secretRef plain)."));
  // This Put also removes plain-interbroker.txt, which sets up the failing replication check
  // below.
  Put("plain", {{"plain-users.json", "{}"},
                {"kafka-server-listener-internal-plain-metrics.txt", "username=m\npassword=pm"}});
  auto metrics = L().Plain(true, section, "internal", "internal", "", false, false);
  ASSERT_TRUE(metrics) << metrics.error().Text();
  EXPECT_EQ(metrics->InterBrokerUser, "m");

  // A replication listener on a new cluster without the inter-component user.
  ExpectError(L().Plain(true, section, "replication", "replication", "", false, false),
              errors::KindInputValidationError,
              "missing inter replication credentials, please configure any one of the following keys "
              "kafka-server-listener-replication-plain-interbroker.txt,kafka-server-plain-interbroker.txt,"
              "plain-interbroker.txt in secretRef plain");
}

TEST_F(Loaders, PlainKeyOrderAndUsersFiles) {
  auto section = JaasSection("plain", "plain");
  // Names go from narrow to general: this listener, any listener of the Kafka server, then the
  // shared file. The first one found is used.
  EXPECT_EQ(keysForListenerOrComponent("custom", "edge", "", "jaas"),
            (std::vector<std::string>{"kafka-server-listener-edge-plain-users.json", "kafka-server-plain-users.json",
                                      "plain-users.json"}));
  // A replication listener in pass-through mode gets the fixed inter-broker list; the listener
  // name "controller" does not lead to keys of its own.
  EXPECT_EQ(keysForListenerOrComponent("replication", "controller", "", "jaasPassThrough"), InterbrokerKeyList);
  EXPECT_EQ(keysForListenerOrComponent("", "", "connect", "jaasPassThrough"),
            (std::vector<std::string>{"connect-client-plain-jaas.conf", "plain-jaas.conf"}));
  // An unknown listener type yields an empty list, not the general keys, so no file can match by
  // accident.
  EXPECT_EQ(keysForListenerOrComponent("bogus", "x", "", "jaas"), std::vector<std::string>{});

  // One user per file again shows the choice. Listener "edge" finds its own file, while "other"
  // has none and takes the server-wide one, ahead of the general one.
  Put("plain", {{"plain-users.json", R"({"generic":"g"})"},
                {"kafka-server-plain-users.json", R"({"server":"s"})"},
                {"kafka-server-listener-edge-plain-users.json", R"({"edge":"e"})"}});
  EXPECT_NE(ApiKeys(*L().Plain(true, section, "custom", "edge", "", false, false)).find("\"edge\""), std::string::npos);
  EXPECT_NE(ApiKeys(*L().Plain(true, section, "custom", "other", "", false, false)).find("\"server\""),
            std::string::npos);

  struct Case {
    const char* users;
    const char* keys;  // nullptr: refused with error
    const char* error;
  };
  // An empty object and a JSON null both mean "no users" and still produce a valid document with
  // an empty "keys" object.
  const Case cases[] = {
      {"{}", R"({"keys":{}})", nullptr},
      {"null", R"({"keys":{}})", nullptr},
      {R"({"a":5})", nullptr,
       "error loading plain-users.json in secretRef plain: every password must be a JSON string"},
      {"[]", nullptr, "error loading plain-users.json in secretRef plain: the file is not a JSON object"},
      {"{", nullptr, "error loading plain-users.json in secretRef plain: the file is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.users);
    Put("plain", {{"kafka-server-listener-external-plain-users.json", c.users}});
    auto r = L().Plain(true, section, "external", "external", "", false, false);
    if (c.keys == nullptr) {
      // Malformed users files are reported here as KindK8sSecretKeyIssue, while the digest loader
      // reports the same faults as KindInputValidationError.
      ExpectError(r, errors::KindK8sSecretKeyIssue, c.error);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(ApiKeys(*r), c.keys);
    }
  }
  Put("plain", {{"x", "y"}});
  ExpectError(L().Plain(true, section, "external", "external", "", false, false), errors::KindK8sSecretKeyIssue,
              "required at least one of the keys [kafka-server-listener-external-plain-users.json "
              "kafka-server-plain-users.json plain-users.json] in secretRef plain for authtype plain");
}

TEST_F(Loaders, PlainClientAndPassThrough) {
  auto section = JaasSection("plain", "c");
  // The general file comes with a component file for "connect" only, so the "vigilo" call further
  // down must fall back to plain.txt.
  Put("c", {{"plain.txt", "username=generic\npassword=g"}, {"connect-client-plain.txt", "username=conn\npassword=pc"}});
  auto r = L().Plain(false, section, "", "", "connect", true, false);
  ASSERT_TRUE(r) << r.error().Text();
  // A client record names the key actually found, since that is the file mounted. The server
  // record above names plain.txt instead.
  EXPECT_EQ(r->JaaSConfig->ExpectedKeyName, "connect-client-plain.txt");
  EXPECT_EQ(r->JaaSConfig->FileAbsolutePath, "/mnt/secrets/c/connect-client-plain.txt");
  EXPECT_EQ(r->FormattedUserPasswordString, "username=conn\npassword=pc\n");
  // The API key document lists the users a listener accepts, so a client has none.
  EXPECT_TRUE(r->ServerApiKeys.empty());
  EXPECT_EQ(L().Plain(false, section, "", "", "vigilo", true, false)->FormattedUserPasswordString,
            "username=generic\npassword=g\n");
  Put("c", {{"x", "y"}});
  ExpectError(L().Plain(false, section, "", "", "connect", true, false), errors::KindK8sSecretKeyIssue,
              "required at least one of the keys [connect-client-plain.txt plain.txt] in secretRef [c] for auth type "
              "[plain]");

  // The content of each file says which key it is. The listener's own text wins and is copied
  // unchanged into FormattedJaasConfig.
  Put("pt", {{"plain-jaas.conf", "generic"}, {"kafka-server-listener-external-plain-jaas.conf", "listener"}});
  auto p = L().Plain(true, PassThroughSection("plain", "pt"), "external", "external", "", false, false);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_FALSE(p->JaaSConfig);
  EXPECT_EQ(p->FormattedJaasConfig, "listener");
  EXPECT_EQ(p->JaaSPassThrough->JaaSConfig->ExpectedKeyName, "kafka-server-listener-external-plain-jaas.conf");
  EXPECT_EQ(p->JaaSPassThrough->JaaSConfig->FileAbsolutePath,
            "/mnt/secrets/pt/kafka-server-listener-external-plain-jaas.conf");
  Put("pt", {{"x", "y"}});
  ExpectError(L().Plain(true, PassThroughSection("plain", "pt"), "external", "external", "", false, false),
              errors::KindK8sSecretKeyIssue,
              "required at least one of the keys [kafka-server-listener-external-plain-jaas.conf "
              "kafka-server-plain-jaas.conf plain-jaas.conf] in secretRef pt for authtype plain");
  auto d = L().Plain(true, PassThroughSection("plain", "", "/mnt/j"), "external", "external", "", false, false);
  ASSERT_TRUE(d) << d.error().Text();
  // A directory can't be searched for the listener's own file, so the general name is used.
  EXPECT_EQ(d->JaaSPassThrough->DirectoryAbsolutePath, "/mnt/j/plain-jaas.conf");
}

// Follows one credential from the file into a complete properties line, then covers missing keys,
// bad text and pass-through.
TEST_F(Loaders, PlainLdapLine) {
  auto section = JaasSection("ldap", "l");
  // Listeners without the inter-component user need no reference at all.
  v1beta1::KafkaZkAuthentication bare;
  bare.type = "ldap";
  auto ext = L().PlainLdap(bare, "external", "external", true);
  ASSERT_TRUE(ext) << ext.error().Text();
  EXPECT_FALSE(ext->JaaSPassThrough);
  // For an internal listener the flag decides. With false it does not carry the inter-component
  // user, so there is no login line and a section without a reference is accepted.
  EXPECT_EQ(L().PlainLdap(bare, "internal", "internal", false)->FormattedJaasConfig, "");

  // A raw string whose line break is the break between the two file lines. The values hold the
  // characters that are special in JAAS or in properties files, plus one non-ASCII letter.
  Put("l", {{"plain-interbroker.txt", R"(username=svc"x\y
password=p\"é;};/*)"}});
  auto r = L().PlainLdap(section, "internal", "internal", true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->FormattedJaasConfig,
            R"(sasl.jaas.config=org.apache.kafka.common.security.plain.PlainLoginModule required )"
            R"(username="svc\\"x\\\\y" password="p\\\\\\"\u00E9;};/*";)");
  // This text is in the plain two-line format, so the values appear without any escaping.
  EXPECT_EQ(r->FormattedUserPasswordString, "username=svc\"x\\y\npassword=p\\\"é;};/*\n");
  // The generated line is to be mounted from another Secret than "l", which merely supplied the
  // credentials. In the pass-through case below the record points at the user's own Secret, "pt".
  EXPECT_EQ(r->JaaSPassThrough->JaaSConfig->SecretName, "in-prod-plainldap");
  EXPECT_EQ(r->JaaSPassThrough->JaaSConfig->FileAbsolutePath, "/mnt/secrets/in-prod-plainldap/plain-jaas.conf");
  EXPECT_EQ(r->JaaSPassThrough->JaaSConfig->ExpectedKeyName, "plain-jaas.conf");

  Put("l", {{"x", "y"}});
  ExpectError(L().PlainLdap(section, "replication", "replication", false), errors::KindK8sSecretKeyIssue,
              "required at least one of the keys [kafka-server-listener-replication-plain-interbroker.txt "
              "kafka-server-plain-interbroker.txt plain-interbroker.txt] in secretRef [l] for auth type [ldap]");
  // The two-line format accepts the byte 0xff, but a properties escape needs valid UTF-8, so the
  // load fails and no altered password is written.
  Put("l", {{"plain-interbroker.txt", "username=u\npassword=\xff"}});
  ExpectError(L().PlainLdap(section, "replication", "replication", false), errors::KindInputValidationError,
              "plain-interbroker.txt in secretRef l: a value is not UTF-8 text");
  Put("pt", {{"plain-jaas.conf", "text"}});
  auto p = L().PlainLdap(PassThroughSection("ldap", "pt"), "controller", "controller", false);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->FormattedJaasConfig, "text");
  EXPECT_EQ(p->JaaSPassThrough->JaaSConfig->SecretName, "pt");
}

TEST_F(Loaders, OAuthForListeners) {
  v1beta1::KafkaZkAuthentication none;
  none.type = "oauth";
  // Without a JAAS section, an external listener and a client are accepted. The refusals below are
  // for listeners that carry inter-component traffic: replication, and internal with the last
  // argument true.
  EXPECT_TRUE(L().OAuthForListeners(true, none, "external", "external", "", false));
  EXPECT_TRUE(L().OAuthForListeners(false, none, "", "", "connect", true));
  const char* missing =
      "missing jaas configuration in CR: either authentication.jaasConfig or authentication.jaasConfigPassThrough "
      "for oauth";
  ExpectError(L().OAuthForListeners(true, none, "replication", "replication", "", false),
              errors::KindInputValidationError, missing);
  ExpectError(L().OAuthForListeners(true, none, "internal", "internal", "", true), errors::KindInputValidationError,
              missing);

  auto section = JaasSection("oauth", "o");
  Put("o", {{"other", "x"}});
  // On a server a missing oauth.txt is not an error: the credential is left unset and the path is
  // still filled in. The client call below needs the file and fails on the same Secret.
  auto server = L().OAuthForListeners(true, section, "internal", "internal", "", true);
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_FALSE(server->ClientCredential);
  EXPECT_EQ(server->JaaSConfig->FileAbsolutePath, "/mnt/secrets/o/oauth.txt");
  ExpectError(L().OAuthForListeners(false, section, "", "", "connect", true), errors::KindInputValidationError,
              "[oauth.txt] in secretRef o is required for kafka client authentication");
  Put("o", {{"oauth.txt", "clientId=app\nclientSecret=s"}});
  // This local hides the fixture's client for the rest of the test. Put and L() are member
  // functions and still use the fixture's one.
  auto client = L().OAuthForListeners(false, section, "", "", "connect", true);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ(client->ClientCredential, (cred::OAuthClientCredential{"app", "s"}));
  EXPECT_EQ(client->FormattedClientCredential, "clientId=app clientSecret=s");
  Put("o", {{"oauth.txt", "clientId=app"}});
  // A server may do without the file, but a file that is present must be well formed.
  ExpectError(L().OAuthForListeners(true, section, "external", "external", "", false),
              errors::KindInputValidationError,
              "error retrieving client credentials in oauth.txt in secretRef o: clientId, clientSecret not formatted "
              "correctly");

  // OAuth pass-through has a single key with no listener-specific variant, as the key list in the
  // error below shows.
  Put("pt", {{"oauth-jass.conf", "jaas text"}});
  auto pt = L().OAuthForListeners(true, PassThroughSection("oauth", "pt"), "external", "external", "", false);
  ASSERT_TRUE(pt) << pt.error().Text();
  EXPECT_EQ(pt->FormattedJaasConfig, "jaas text");
  EXPECT_EQ(pt->JaaSPassThrough->JaaSConfig->FileAbsolutePath, "/mnt/secrets/pt/oauth-jass.conf");
  Put("pt", {{"x", "y"}});
  ExpectError(L().OAuthForListeners(true, PassThroughSection("oauth", "pt"), "external", "external", "", false),
              errors::KindK8sSecretKeyIssue,
              "required at least one of the keys [oauth-jass.conf] in secretRef pt for authtype oauth");
}

TEST_F(Loaders, OAuthForRestAndOidc) {
  v1beta1::OAuthAuthentication spec;
  spec.secretRef = "o";
  Put("o", {{"oauth.txt", "clientId=one line only"}});
  // A server reads the mounted file itself: one it cannot read gives the
  // empty credential, and no error.
  auto server = L().OAuthForRest(true, spec);
  ASSERT_TRUE(server) << server.error().Text();
  // An empty credential is a set value with two empty strings. It differs from directory mode
  // further down, where no credential is set at all.
  EXPECT_EQ(server->ClientCredential, (cred::OAuthClientCredential{"", ""}));
  EXPECT_EQ(server->FormattedClientCredential, "clientId= clientSecret=");
  EXPECT_EQ(server->FileAbsolutePath, "/mnt/secrets/o/oauth.txt");
  ExpectError(L().OAuthForRest(false, spec), errors::KindInputValidationError,
              "oauth.txt in secretRef o: clientId, clientSecret not formatted correctly");
  Put("o", {{"oauth.txt", "clientId=app\nclientSecret=s"}});
  auto ok = L().OAuthForRest(false, spec);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->SecretRefName, "o");
  EXPECT_EQ(ok->FormattedClientCredential, "clientId=app clientSecret=s");
  Put("o", {{"x", "y"}});
  // The leniency for servers covers the content, not the key: a Secret without oauth.txt is
  // refused.
  ExpectError(L().OAuthForRest(true, spec), errors::KindK8sSecretKeyIssue,
              "required key [oauth.txt] missing in secretRef [o] for auth type [oauth]");
  ExpectError(L().OAuthForRest(true, std::nullopt), errors::KindInputValidationError,
              "oauthForRest: missing authentication.oauth struct");
  spec.directoryPathInContainer = "/mnt/o";
  // Setting both sources is an error here, while the basic loader lets the directory win.
  ExpectError(L().OAuthForRest(true, spec), errors::KindInputValidationError,
              "only one of secretRef or directoryPathInContainer can be set");
  spec.secretRef = "";
  auto dir = L().OAuthForRest(false, spec);
  ASSERT_TRUE(dir);
  EXPECT_FALSE(dir->ClientCredential);
  EXPECT_EQ(dir->FileAbsolutePath, "/mnt/o/oauth.txt");

  v1beta1::OidcAuthentication oidc;
  oidc.secretRef = "sso";
  // Just the number of non-empty lines is checked: free text on two lines passes, and "one\n\n"
  // below has a single such line and fails.
  Put("sso", {{"oidcClientSecret.txt", "anything\n\nat all\n"}});
  auto o = L().Oidc(oidc);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->FileAbsolutePath, "/mnt/secrets/sso/oidcClientSecret.txt");
  EXPECT_TRUE(o->OidcProperties.empty());
  Put("sso", {{"oidcClientSecret.txt", "one\n\n"}});
  ExpectError(L().Oidc(oidc), errors::KindInputValidationError,
              "oidcClientSecret.txt in secretRef sso is not formatted correctly for clientId/clientSecret");
  Put("sso", {{"x", "y"}});
  ExpectError(L().Oidc(oidc), errors::KindK8sSecretKeyIssue,
              "required one of [oidcClientSecret.txt] missing in secretRef [sso] for auth type [Oidc]");
}

TEST_F(Loaders, LdapAndMutualTls) {
  v1beta1::VGILLdapAuthentication vgil;
  // The quote and backslash in "a" test the escaping. The bindPassword entry shows first that a
  // property from the resource is kept, and later that the Secret replaces it.
  vgil.property = std::map<std::string, std::string>{{"b", "2"}, {"a", "x\"y\\z"}, {"bindPassword", "resource"}};
  vgil.roles = {"r2", "r1"};
  auto plainProps = L().LdapForVGIL(vgil);
  ASSERT_TRUE(plainProps) << plainProps.error().Text();
  EXPECT_EQ(plainProps->LdapProperties,
            (std::vector<std::string>{R"(a="x\"y\\z")", R"(b="2")", R"(bindPassword="resource")"}));
  EXPECT_EQ(plainProps->SecretRefName, "");
  EXPECT_EQ(plainProps->Roles, "r1,r2");
  vgil.secretRef = "ldap";
  // The server file wins over ldap.txt. Its username value starts after the first "=", so
  // "username=cn=srv" gives the bind name "cn=srv".
  Put("ldap", {{"ldap.txt", "username=cn=admin\npassword=pw"},
               {"ldap-server-simple.txt", "username=cn=srv\npassword=ps"}});
  auto withSecret = L().LdapForVGIL(vgil);
  ASSERT_TRUE(withSecret) << withSecret.error().Text();
  // The bind entries from the Secret join the properties and the list stays sorted. The earlier
  // bindPassword="resource" is replaced, not repeated.
  EXPECT_EQ(withSecret->LdapProperties,
            (std::vector<std::string>{R"(a="x\"y\\z")", R"(b="2")", R"(bindDn="cn=srv")", R"(bindPassword="ps")"}));
  EXPECT_EQ(withSecret->FileAbsolutePath, "/mnt/secrets/ldap/ldap-server-simple.txt");

  // Property names are written outside quotes, so they follow the same character rule as JAAS
  // option names.
  vgil.property->emplace("bad key", "v");
  ExpectError(L().LdapForVGIL(vgil), errors::KindInputValidationError,
              "authentication.ldap.property: names may hold only letters, digits, \".\", \"_\", \"-\" and \"$\"");
  // A map that is set but empty is treated like one that is not set.
  vgil.property = std::map<std::string, std::string>{};
  ExpectError(L().LdapForVGIL(vgil), errors::KindInputValidationError, "missing authentication.ldap.property struct");
  ExpectError(L().LdapForVGIL(std::nullopt), errors::KindInputValidationError, "missing authentication.ldap struct");
  vgil.property = std::map<std::string, std::string>{{"a", "b"}};
  Put("ldap", {{"x", "y"}});
  ExpectError(L().LdapForVGIL(vgil), errors::KindK8sSecretKeyIssue,
              "required one of [ldap-server-simple.txt ldap.txt] missing in secretRef [ldap] for auth type [ldap]");

  v1beta1::LdapSimpleAuthentication simple;
  simple.secretRef = "bind";
  // Like the OIDC file, this one needs two non-empty lines, and the username= and password=
  // prefixes are not checked.
  Put("bind", {{"ldap.txt", "any first line\n\nany second\n"}});
  auto s = L().LdapSimple(simple);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Type, "simple");
  EXPECT_EQ(s->FileAbsolutePath, "/mnt/secrets/bind/ldap.txt");
  Put("bind", {{"ldap.txt", "only one\n"}});
  ExpectError(L().LdapSimple(simple), errors::KindInputValidationError,
              "ldap.txt in secretRef bind is not formatted correctly for username/password");
  Put("bind", {{"x", "y"}});
  ExpectError(L().LdapSimple(simple), errors::KindK8sSecretKeyIssue,
              "required one of [ldap-server-simple.txt ldap.txt] missing in secretRef [bind] for auth type "
              "[ldap_simple]");
  simple.directoryPathInContainer = "/mnt/bind";
  // The reference to "bind" is still set and that Secret has no usable key at this point, so
  // success shows that the directory wins without a read.
  EXPECT_EQ(L().LdapSimple(simple)->FileAbsolutePath, "/mnt/bind/ldap.txt");

  v1beta1::KafkaZkAuthentication mtls;
  mtls.type = "mtls";
  // Kafka applies these rules from first to last and takes the first match, so they are joined in
  // the given order and not sorted like roles. Sorting would move DEFAULT to the front, where it
  // would match before the others.
  mtls.principalMappingRules = {"RULE:^CN=(.*?),OU=(.*?)$/$1/L", "RULE:^CN=(.*)$/$1/", "DEFAULT"};
  auto m = loadKafkaMutualTls(mtls);
  // The first rule contains a comma of its own, which goes into the comma-separated list
  // unescaped.
  EXPECT_EQ(std::get<cred::MutualTLS>(m.Object).PrincipalMappingRules,
            "RULE:^CN=(.*?),OU=(.*?)$/$1/L,RULE:^CN=(.*)$/$1/,DEFAULT");
  EXPECT_EQ(std::get<cred::MutualTLS>(loadMutualTls().Object).PrincipalMappingRules, "");
}

}  // namespace
}  // namespace ostrel::transformers::authentication
