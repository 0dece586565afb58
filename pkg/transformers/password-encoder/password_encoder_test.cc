/*
 * Covers the form of the password-encoder file and the configuration derived from it. The form is
 * tested directly on texts; the configuration runs against a fake client whose "enc" Secret is
 * rewritten along the way, so the steps of that test depend on their order.
 */
#include "pkg/transformers/password-encoder/password_encoder.h"

#include <gtest/gtest.h>

#include "pkg/transformers/secrets/testing/fixture.h"

namespace ostrel::transformers::password_encoder {
namespace {

namespace st = ::ostrel::transformers::secrets::testing;

TEST(PasswordEncoder, FileForm) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: valid
  };
  // Blank lines around and between entries are skipped and CRLF endings are accepted. A trailing
  // line of spaces still counts, making three lines where two are the limit. The last case fails
  // on letter case alone.
  const Case cases[] = {
      {"password=current", nullptr},
      {"\n\npassword=current\n\noldPassword=previous\n\n", nullptr},
      {"password=current\r\noldPassword=previous\r\n", nullptr},
      {"", "password and oldpassword not formatted correctly"},
      {"password=a\noldPassword=b\n   ", "password and oldpassword not formatted correctly"},
      {"password=", "password is not formatted correctly against the regex 'password=.+[\\r\\n]*$'"},
      {"secret=x", "password is not formatted correctly against the regex 'password=.+[\\r\\n]*$'"},
      {"password=a\noldpassword=b",
       "oldPassword is not formatted correctly against the regex 'oldPassword=.+[\\r\\n]*$'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = validateCurrentAndOldPassword(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      // These errors carry no kind of their own, which reads back as unexpected.
      EXPECT_EQ(errors::GetKind(r.error()), errors::KindUnexpected);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(PasswordEncoder, Configure) {
  kube::FakeClient client;
  auto kafka = NewPasswordEncoder(client, st::Owner("Kafka"), {});
  // The outer result is a success; what is false is the optional inside it.
  EXPECT_FALSE(*kafka->ConfigurePasswordEncoder(std::nullopt));

  v1beta1::PasswordEncoder section;
  section.secretRef = "enc";
  // The general key holds a broken value on purpose: Kafka and Lexicor succeed only if their own
  // key is preferred and the other is left untested.
  st::PutSecret(client, "enc", {{"kafka-server-password-encoder.txt", "password=a"},
                                {"lexicor-server-password-encoder.txt", "password=l"},
                                {"password-encoder.txt", "broken"}});
  auto r = kafka->ConfigurePasswordEncoder(section);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().Text());
  EXPECT_EQ((*r)->PasswordEncoderSecretRefName, "enc");
  EXPECT_EQ((*r)->PasswordEncoderMountPath, "/mnt/secrets/enc");
  EXPECT_EQ((*r)->PasswordFileAbsolutePath, "/mnt/secrets/enc/kafka-server-password-encoder.txt");
  auto lexicor = NewPasswordEncoder(client, st::Owner("Lexicor"), {})->ConfigurePasswordEncoder(section);
  EXPECT_EQ((*lexicor)->PasswordFileAbsolutePath, "/mnt/secrets/enc/lexicor-server-password-encoder.txt");
  // A Connect owner has no key of its own in this Secret, so it falls back to the general one and
  // meets the broken value.
  auto other = NewPasswordEncoder(client, st::Owner("Connect"), {})->ConfigurePasswordEncoder(section);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "password is not formatted correctly against the regex 'password=.+[\\r\\n]*$'");

  // Rewrites the Secret without either key; the message lists both in the order they were tried.
  st::PutSecret(client, "enc", {{"x", "y"}});
  auto missing = kafka->ConfigurePasswordEncoder(section);
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::GetKind(missing.error()), errors::KindK8sSecretKeyIssue);
  EXPECT_EQ(missing.error().Text(), "required one of [kafka-server-password-encoder.txt password-encoder.txt] missing "
                                    "in secretRef [enc] for passwordEncoder");

  // The Secret name is still set, and the directory wins without an error. The result therefore
  // names no Secret.
  section.directoryPathInContainer = "/mnt/enc";
  auto dir = kafka->ConfigurePasswordEncoder(section);
  ASSERT_TRUE(dir && *dir);
  EXPECT_EQ((*dir)->PasswordEncoderSecretRefName, "");
  EXPECT_EQ((*dir)->PasswordEncoderMountPath, "/mnt/enc");
  EXPECT_EQ((*dir)->PasswordFileAbsolutePath, "/mnt/enc/password-encoder.txt");
  // With the directory emptied the loader turns to the Secret again, this time one that does not
  // exist.
  section.secretRef = "absent";
  section.directoryPathInContainer = "";
  EXPECT_EQ(kafka->ConfigurePasswordEncoder(section).error().Text(), "secretRef absent not found");
}

}  // namespace
}  // namespace ostrel::transformers::password_encoder
