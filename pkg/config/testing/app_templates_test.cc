// The template store's texts of the application components: the 49 templates
// are there, and the texts meant to be equal are equal byte for byte.

#include <gtest/gtest.h>

#include "pkg/config/config.h"

namespace ostrel::config {
namespace {

// Reads one template, recording a test failure and returning "" if it cannot. EXPECT is used
// because the ASSERT macros return without a value and do not compile in a function that returns a
// string; callers therefore carry on after a failure.
std::string Text(const std::string& path) {
  auto f = Assets().Open(path);
  EXPECT_TRUE(f) << path;
  if (!f) return "";
  auto text = f->ReadAll();
  EXPECT_TRUE(text) << path;
  return text ? *text : "";
}

TEST(AppTemplatesTest, CatalogueIsComplete) {
  // Paths are relative to each component's "templates" directory. The sets differ: quarndb and
  // vigilo have no "rest-oauth.tmpl", for example, and lexicor has no dependencies.
  const std::map<std::string, std::vector<std::string>> catalogue = {
      {"connect",
       {"connect.tmpl", "log4j.tmpl", "pod.jsonnet", "jolokia-access-control.tmpl", "authorization/rbac.tmpl",
        "dependencies/interceptor.tmpl", "dependencies/lxcr.tmpl", "rest-authentication/rest-auth.tmpl",
        "rest-authentication/rest-oauth.tmpl", "rest-authentication/propertyfile-jaas.tmpl"}},
      {"vigilo",
       {"vigilo.tmpl", "log4j.tmpl", "pod.jsonnet", "jolokia-access-control.tmpl", "smtp.tmpl",
        "authorization/rbac.tmpl", "dependencies/connect.tmpl", "dependencies/quarn.tmpl", "dependencies/lxcr.tmpl",
        "rest-authentication/rest-auth.tmpl", "rest-authentication/propertyfile-jaas.tmpl"}},
      {"quarndb",
       {"quarndb.tmpl", "log4j.tmpl", "pod.jsonnet", "jolokia-access-control.tmpl", "authorization/rbac.tmpl",
        "dependencies/connect.tmpl", "dependencies/interceptor.tmpl", "dependencies/lxcr.tmpl",
        "rest-authentication/rest-auth.tmpl", "rest-authentication/propertyfile-jaas.tmpl"}},
      {"kafkaportico",
       {"kafka-portico.tmpl", "log4j.tmpl", "pod.jsonnet", "jolokia-access-control.tmpl", "authorization/rbac.tmpl",
        "dependencies/interceptor.tmpl", "dependencies/lxcr.tmpl", "rest-authentication/rest-auth.tmpl",
        "rest-authentication/rest-oauth.tmpl", "rest-authentication/propertyfile-jaas.tmpl"}},
      {"lexicor",
       {"lexicor.tmpl", "log4j.tmpl", "pod.jsonnet", "jolokia-access-control.tmpl", "authorization/rbac.tmpl",
        "rest-authentication/rest-auth.tmpl", "rest-authentication/rest-oauth.tmpl",
        "rest-authentication/propertyfile-jaas.tmpl"}},
  };
  size_t n = 0;
  for (const auto& [component, files] : catalogue) {
    for (const auto& f : files) {
      // An empty template counts as missing.
      EXPECT_FALSE(Text(component + "/templates/" + f).empty()) << component << "/" << f;
      ++n;
    }
  }
  // Guards the table itself: 10 + 11 + 10 + 10 + 8 entries, so dropping one by accident fails
  // here. A template that the store has but the table lacks goes unnoticed.
  EXPECT_EQ(n, 49u);
}

TEST(AppTemplatesTest, SharedTextsAreIdentical) {
  // Connect's copy is the reference for the others. Its exact size and opening are pinned first,
  // so that copies which are all empty or all changed alike cannot pass as equal.
  const std::string policy = Text("connect/templates/jolokia-access-control.tmpl");
  EXPECT_EQ(policy.size(), 215u);
  EXPECT_TRUE(policy.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<restrict>\n"));
  for (const char* c : {"vigilo", "quarndb", "kafkaportico", "lexicor"})
    EXPECT_EQ(Text(std::string(c) + "/templates/jolokia-access-control.tmpl"), policy) << c;
  // An edit to one of these two must be repeated in the other, while quarndb's logging template
  // has to remain different.
  EXPECT_EQ(Text("kafkaportico/templates/log4j.tmpl"), Text("lexicor/templates/log4j.tmpl"));
  EXPECT_NE(Text("quarndb/templates/log4j.tmpl"), Text("lexicor/templates/log4j.tmpl"));
  const std::string interceptor = Text("connect/templates/dependencies/interceptor.tmpl");
  for (const char* c : {"kafkaportico", "quarndb"})
    EXPECT_EQ(Text(std::string(c) + "/templates/dependencies/interceptor.tmpl"), interceptor) << c;
  // Connect, kafkaportico and lexicor are the components in the catalogue with an OAuth template,
  // so a change to one copy has to be made in all three.
  const std::string oauth = Text("connect/templates/rest-authentication/rest-oauth.tmpl");
  for (const char* c : {"kafkaportico", "lexicor"})
    EXPECT_EQ(Text(std::string(c) + "/templates/rest-authentication/rest-oauth.tmpl"), oauth) << c;
}

}  // namespace
}  // namespace ostrel::config
