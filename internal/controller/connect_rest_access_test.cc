// The credentials of the Connect plug-in listing given as a directory of the
// operator's own pod: each REST authentication type reads its file there,
// below the resource's dpic-append-path when it has one.
#include "internal/controller/connect_rest_access.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/kube/fake.h"

namespace ostrel::controller {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own under the system's temporary path, holding the credential
// files that GetCredential reads as if they were mounted in the pod.
class DirectoryCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "connect-creds-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and dir_
    // takes the name only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& file, const std::string& content) {
    // An output stream does not create missing directories, so they have to exist first. The
    // temporary stream closes at the end of its statement, which writes out the content before a
    // case reads it.
    fs::create_directories(fs::path(dir_ + "/" + file).parent_path());
    std::ofstream(dir_ + "/" + file) << content;
  }
  static v1beta1::Connect Connect() {
    v1beta1::Connect cr;
    cr.apiVersion = "platform.ostrel.example/v1beta1";
    cr.kind = "Connect";
    cr.metadata.name = "c1";
    cr.metadata.namespace_ = "ns";
    cr.metadata.uid = "c1-uid";
    return cr;
  }
  std::string dir_;
};

// The users and secrets differ from file to file, so the text compared at the end shows which file
// was read: "t1/tp" can come only from the team directory.
TEST_F(DirectoryCredentials, EveryTypeReadsItsFile) {
  Write("basic/basic.txt", "username=u1\npassword=p1\n");
  Write("basic/team/basic.txt", "username=t1\npassword=tp\n");
  Write("oauth/oauth.txt", "clientId=c1\nclientSecret=s1\n");
  Write("bearer/bearer.txt", "username=b1\npassword=q1\n");
  // A complete credential file next to the basic directory. The climbing case would find it if
  // "../other" were followed, so its error comes from the path check and not from a missing file.
  Write("other/basic.txt", "username=x\npassword=y\n");
  Write("empty/notes.txt", "x");
  // Returns a setter for one directory; dir is captured by value because the setter is called
  // later, from the case loop.
  auto basic = [this](std::string dir) {
    return [this, dir](v1beta1::Connect& cr) {
      cr.spec.authentication = v1beta1::RestServerAuthentication{};
      cr.spec.authentication->type = "basic";
      cr.spec.authentication->basic = v1beta1::BasicAuthentication{};
      cr.spec.authentication->basic->directoryPathInContainer = dir_ + "/" + dir;
    };
  };
  // A non-empty err marks a case that must fail; want is then not looked at.
  struct Case {
    std::string name, type;
    std::function<void(v1beta1::Connect&)> spec;
    std::string appendPath;  // "" for none
    std::string want;        // "<credential type> <user or client id>/<password or secret>"
    std::string err;
  } cases[] = {
      {"basic", "basic", basic("basic"), "", "basicCredentials u1/p1", ""},
      {"basic below the append path", "basic", basic("basic"), "team", "basicCredentials t1/tp", ""},
      {"basic, the append path climbing to a neighbour", "basic", basic("basic"), "../other", "",
       "annotation platform.ostrel.example/dpic-append-path must stay under " + dir_ + "/basic"},
      {"basic, no basic.txt", "basic", basic("empty"), "", "",
       "could not find key basic.txt at path " + dir_ + "/empty"},
      {"oauth", "oauth",
       [this](v1beta1::Connect& cr) {
         cr.spec.authentication = v1beta1::RestServerAuthentication{};
         cr.spec.authentication->type = "oauth";
         cr.spec.authentication->oauth = v1beta1::OAuthAuthentication{};
         cr.spec.authentication->oauth->directoryPathInContainer = dir_ + "/oauth";
       },
       "", "oauthCredentials c1/s1", ""},
      {"bearer", "bearer",
       [this](v1beta1::Connect& cr) {
         // The bearer file is configured under the dependencies and not under spec.authentication,
         // and it yields a basic credential with user and password.
         cr.spec.dependencies = v1beta1::ConnectDependencies{};
         cr.spec.dependencies->tollan = v1beta1::TollanDependencies{};
         cr.spec.dependencies->tollan->authentication.type = "bearer";
         cr.spec.dependencies->tollan->authentication.bearer = v1beta1::BearerAuthentication{};
         cr.spec.dependencies->tollan->authentication.bearer->directoryPathInContainer = dir_ + "/bearer";
       },
       "", "basicCredentials b1/q1", ""},
  };
  kube::FakeClient client;
  const transformers::tls::Factory noTLS;
  const ConnectRestReaders readers{client, client, {}, noTLS};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cr = Connect();
    c.spec(cr);
    if (!c.appendPath.empty()) cr.metadata.annotations["platform.ostrel.example/dpic-append-path"] = c.appendPath;
    auto got = GetCredential(c.type, cr, readers);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      // Compared as a prefix, so text after the expected message is allowed.
      EXPECT_TRUE(got.error().Text().starts_with(c.err)) << got.error().Text();
      EXPECT_EQ(errors::GetKind(got.error()), errors::KindInputValidationError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(*got);
    // If the object holds neither kind, the text stays at the type and a space, which fails the
    // comparison.
    std::string text = (*got)->Type + " ";
    if (const auto* b = std::get_if<cred::BasicCredential>(&(*got)->Object)) text += b->Username + "/" + b->Password;
    if (const auto* o = std::get_if<cred::OAuthRestAuthentication>(&(*got)->Object); o && o->ClientCredential)
      text += o->ClientCredential->ClientId + "/" + o->ClientCredential->ClientSecret;
    EXPECT_EQ(text, c.want);
  }
  EXPECT_EQ(client.Calls("get") + client.Calls("list"), 0);  // nothing read from the API server
}

}  // namespace
}  // namespace ostrel::controller
