/*
 * Tests template rendering through CreateConfigBuffer, the embedded store beneath it, and the
 * order in which BuildConfigMaps runs a configuration. Small records stand for component settings,
 * and their field names are what the templates look up. Some checks compare against the template
 * sources or the generated C++ table, so both the source tree and the build tree must be present
 * when the tests run.
 */
#include "pkg/config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace ostrel::config {
namespace testing_records {
struct SaslPlain {
  std::string AuthenticationType = "plain";
  bool TLS = false;
  std::string MountPath;
  bool IsJaaSPassThrough = false;
};
OSTREL_TEMPLATE_FIELDS(SaslPlain, AuthenticationType, TLS, MountPath, IsJaaSPassThrough)
struct Disk {
  // Has no ServiceName, which disk-usage.tmpl also asks for, so a render with this record fails
  // midway.
  std::string DiskData;
};
OSTREL_TEMPLATE_FIELDS(Disk, DiskData)
struct Empty {};
OSTREL_TEMPLATE_FIELDS(Empty)
}  // namespace testing_records

namespace {
using namespace testing_records;

// Reads in binary mode so that the comparison is byte for byte. A file that does not open gives an
// empty string, not an error.
std::string SourceText(const std::string& rel) {
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/pkg/config/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CreateConfigBufferTest, TemplateWithoutActionsComesBackByteForByte) {
  auto b = CreateConfigBuffer("common/templates/jmx-access-control.tmpl", Empty{});
  ASSERT_FALSE(b.err) << b.err.Text();
  EXPECT_EQ(b.text, SourceText("common/templates/jmx-access-control.tmpl"));
}

TEST(CreateConfigBufferTest, RendersWithAndWithoutLeadingSlash) {
  SaslPlain s;
  s.TLS = true;
  s.MountPath = "/mnt/secrets/kafka-client";
  auto a = CreateConfigBuffer("common/templates/client-sasl-plain.tmpl", s);
  // Parsed templates are kept under the path as spelt, so this spelling is opened and parsed on
  // its own and must still give the same text.
  auto b = CreateConfigBuffer("/common/templates/client-sasl-plain.tmpl", s);
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  EXPECT_EQ(a.text, b.text);
  // TLS selects SASL_SSL, and MountPath is used whole as the file of each reference, with no file
  // name added.
  EXPECT_EQ(a.text,
            "security.protocol=SASL_SSL\n"
            "sasl.mechanism=PLAIN\n"
            "sasl.jaas.config=org.apache.kafka.common.security.plain.PlainLoginModule required "
            "username=\"${file:/mnt/secrets/kafka-client:username}\" "
            "password=\"${file:/mnt/secrets/kafka-client:password}\";\n");
}

TEST(CreateConfigBufferTest, MissingFieldKeepsPartialOutputAndNamesCallerPath) {
  // The doubled slash still finds the template, and the error below repeats it because templates
  // are named by the caller's spelling.
  auto b = CreateConfigBuffer("common//templates/disk-usage.tmpl", Disk{"/mnt/data"});
  ASSERT_TRUE(b.err);
  EXPECT_EQ(b.text, "disk.data=/mnt/data\nservice.name=");
  EXPECT_EQ(b.err.Text(),
            "template: common//templates/disk-usage.tmpl:2:16: executing \"common//templates/disk-usage.tmpl\" at "
            "<.ServiceName>: can't evaluate field ServiceName in type Disk");
  const auto* e = b.err.As<errors::Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->op.str(), "config.CreateConfigBuffer");
  // The failure's text is the message itself; no cause is wrapped, so code cannot look for one.
  EXPECT_FALSE(e->err);
  EXPECT_EQ(errors::GetKind(b.err), errors::KindUnexpected);
}

TEST(CreateConfigBufferTest, MissingTemplate) {
  auto b = CreateConfigBuffer("kafka/templates/../nope.tmpl", Empty{});
  ASSERT_TRUE(b.err);
  EXPECT_EQ(b.text, "");
  // Unlike template errors, an open error shows the store's cleaned path: the .. removes templates
  // and a leading slash is added.
  EXPECT_EQ(b.err.Text(), "open /kafka/nope.tmpl: file does not exist");
  EXPECT_FALSE(b.err.As<errors::Error>()->err);
}

TEST(StoreTest, GzipHeaderAndSharedTexts) {
  // Reach the stored bytes through a second generated table: the generator's
  // output is what the program embeds, so read it back from the build tree.
  std::ifstream in(std::string(OSTREL_BINARY_DIR) + "/pkg/config/embedded_templates.cc");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string gen = ss.str();
  // Every compressed text begins with 1f 8b 08 00 00 00 00 00 02 ff.
  size_t blobs = 0;
  // Walks the byte arrays of the generated table by their opening text; the 120 characters after
  // it are ample for the ten header bytes.
  for (size_t p = gen.find("[] = {"); p != std::string::npos; p = gen.find("[] = {", p + 1)) {
    ++blobs;
    std::string head = gen.substr(p + 6, 120);
    std::string digits;
    // Drops the blanks and line ends between numbers, so the table's layout does not matter.
    for (char c : head)
      if (c != '\n' && c != ' ') digits += c;
    // 31,139 is the gzip mark 1f 8b. Arrays that start otherwise hold plain text and are passed
    // over.
    if (digits.starts_with("31,139,")) {
      EXPECT_TRUE(digits.starts_with("31,139,8,0,0,0,0,0,2,255,")) << digits;
    }
  }
  // Without this the loop could match nothing and the test would still pass.
  EXPECT_GT(blobs, 0u);
  // kafka-ssl-client.tmpl and rest-ssl-client.tmpl are one stored text.
  auto line_of = [&](const std::string& path) {
    // Cuts the table entry from the quoted path to the end of its line, or gives an empty string
    // when the path is not listed.
    size_t p = gen.find("\"" + path + "\"");
    return p == std::string::npos ? std::string() : gen.substr(p, gen.find('\n', p) - p);
  };
  std::string k = line_of("/common/templates/kafka-ssl-client.tmpl");
  std::string r = line_of("/common/templates/rest-ssl-client.tmpl");
  ASSERT_FALSE(k.empty());
  EXPECT_NE(k.find("Gzip"), std::string::npos);
  // From kBlob onwards the entries name the stored array, so equal tails mean that both paths
  // share it.
  EXPECT_EQ(k.substr(k.find("kBlob")), r.substr(r.find("kBlob")));
  // Files that gzip does not shrink stay plain.
  EXPECT_NE(line_of("/common/templates/disk-usage.tmpl").find("Plain"), std::string::npos);
}

TEST(StoreTest, DirectoriesAndReads) {
  auto root = Assets().Open("");
  ASSERT_TRUE(root);
  auto names = root->Readdir(0);
  ASSERT_TRUE(names);
  std::vector<std::string> got;
  for (const auto& n : *names) got.push_back(n.name);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_NE(std::find(got.begin(), got.end(), "common"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "overrides"), got.end());
  auto dir = Assets().Open("common/templates");
  ASSERT_TRUE(dir);
  // A directory opens like a file but refuses to be read, and the message has just its last path
  // element.
  EXPECT_EQ(dir->ReadAll().error().text, "cannot Read from directory templates");
  // A leading .. cannot climb above the root, so this resolves to the ordinary path.
  auto f = Assets().Open("/../common/./templates//kafka-ssl-client.tmpl");
  ASSERT_TRUE(f);
  std::string text = *f->ReadAll();
  // This template is stored compressed, so Stat must report the inflated size.
  EXPECT_EQ(static_cast<std::int64_t>(text.size()), f->Stat().size);
  EXPECT_EQ(text, SourceText("common/templates/kafka-ssl-client.tmpl"));
  char b[4];
  // ReadAll has used up the file; a further read is a success of zero bytes, not an error.
  EXPECT_EQ(*f->Read(b), 0u);
}

}  // namespace
}  // namespace ostrel::config

#include "platform/json/json.h"

namespace ostrel::config {
namespace {

// Counts Pod calls and can make Shared fail, which is enough to see where BuildConfigMaps stops.
class FakeConfiguration : public Configuration {
 public:
  bool fail_shared = false;
  int pod_calls = 0;
  errors::Result<Files> Pod() override {
    ++pod_calls;
    return Files{{"data.json", "e30="}};
  }
  errors::Result<Files> Shared() override {
    if (fail_shared) return std::unexpected(errors::E(errors::Op("test.Shared"), "boom"));
    return Files{{"jvm.config", "-server\n"}};
  }
};

TEST(BuildConfigMapsTest, SharedThenPod) {
  FakeConfiguration c;
  auto maps = BuildConfigMaps(c, "kafka", "ns1");
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->size(), 2u);
  // Comparing the whole JSON also pins the key order and shows that no other metadata is added.
  EXPECT_EQ(json::Marshal((*maps)[0].Get()),
            R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"kafka-shared-config","namespace":"ns1"},"data":{"jvm.config":"-server\n"}})");
  EXPECT_EQ((*maps)[1].Get()["metadata"]["name"], "kafka-init-config");

  c.fail_shared = true;
  // The successful build above already called Pod once, so the count starts again.
  c.pod_calls = 0;
  auto failed = BuildConfigMaps(c, "kafka", "ns1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "boom");
  EXPECT_EQ(c.pod_calls, 0);
}

}  // namespace
}  // namespace ostrel::config
