#include "pkg/kafka-rest/kafka_rest.h"

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/common/settings.h"
#include "pkg/http/testing/pki.h"
#include "pkg/restapi/core/core.h"
#include "pkg/restapi/core/testing/log_capture.h"
#include "pkg/restapi/core/testing/replay_server.h"
#include "pkg/transformers/authentication/testing/unused.h"
#include "pkg/transformers/tls/testing/unused.h"
#include "platform/base64/base64.h"

namespace ostrel::kafka_rest {
namespace {

using namespace std::chrono_literals;
namespace rt = ::ostrel::restapi::core::testing;
namespace cred = ::ostrel::transformers::authentication::credentials;
namespace tf = ::ostrel::common::transformed;

// ---------------------------------------------------------------------------
// Fakes of the readers (their implementations come with the security
// material): each answers its one day-2 call with what the test set.

class FakeAuthentication final : public transformers::authentication::testing::Unused {
 public:
  explicit FakeAuthentication(errors::Result<tf::AuthenticationConfig> r) : r_(std::move(r)) {}
  errors::Result<tf::AuthenticationConfig> Day2RestClientAuthentication(
      const std::optional<v1beta1::Day2RestClientAuthentication>&) override {
    return r_;
  }

 private:
  errors::Result<tf::AuthenticationConfig> r_;
};

class FakeTLS final : public transformers::tls::testing::Unused {
 public:
  explicit FakeTLS(errors::Result<tf::Day2TLSClient> r, std::vector<std::pair<bool, bool>>* calls)
      : r_(std::move(r)), calls_(calls) {}
  using Unused::Day2TLSClient;
  errors::Result<tf::Day2TLSClient> Day2TLSClient(const v1beta1::CustomTLSCertificate&, bool skipVerify,
                                                  bool mtls) override {
    if (calls_) calls_->push_back({skipVerify, mtls});
    return r_;
  }

 private:
  errors::Result<tf::Day2TLSClient> r_;
  std::vector<std::pair<bool, bool>>* calls_;
};

Readers FakeReaders(errors::Result<tf::AuthenticationConfig> auth, errors::Result<tf::Day2TLSClient> tls = tf::Day2TLSClient{},
                    std::vector<std::pair<bool, bool>>* tlsCalls = nullptr) {
  Readers r;
  r.Authentication = [auth](const transformers::secrets::Resource&) { return std::make_unique<FakeAuthentication>(auth); };
  r.TLS = [tls, tlsCalls](const transformers::secrets::Resource&) { return std::make_unique<FakeTLS>(tls, tlsCalls); };
  return r;
}

tf::AuthenticationConfig Config(std::string type, cred::AuthObject object) { return {true, std::move(object), std::move(type)}; }

v1beta1::Day2HttpRestRef Ref(std::string type, bool tls = false) {
  v1beta1::Day2HttpRestRef ref;
  ref.endpoint = "https://kafka:8090";
  ref.authentication.emplace();
  ref.authentication->type = std::move(type);
  if (tls) ref.tls.emplace();
  return ref;
}

cred::OAuthRestAuthentication OAuth(std::string tokenURL, std::string id, std::string secret) {
  cred::OAuthRestAuthentication o;
  o.OAuthSettings.TokenEndpointUri = std::move(tokenURL);
  if (!id.empty() || !secret.empty()) o.ClientCredential = cred::OAuthClientCredential{std::move(id), std::move(secret)};
  return o;
}

// The URL of a server that has just stopped: nothing listens there.
std::string ClosedURL() {
  rt::ReplayServer s;
  return s.URL();
}

// ---------------------------------------------------------------------------

class KafkaRestTest : public ::testing::Test {
 protected:
  std::unique_ptr<KafkaRestClient> Client(const Credentials* creds = nullptr, const HTTPClientConfig* cfg = nullptr,
                                          log::Logger log = {}) {
    auto c = NewKafkaRestAPI(server.URL(), creds, cfg, log);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  std::string Base() const { return server.URL() + "/kafka/v3"; }

  rt::ReplayServer server;
  http::RequestContext ctx;
};

TEST_F(KafkaRestTest, ErrorMapping) {
  const std::string url = server.URL() + "/kafka/v3/clusters/c1/topics/t";
  struct Case {
    std::string name;
    rt::Reply reply;
    errors::Kind kind;
    std::string text;
  } cases[] = {
      {"the service's error record", rt::JSON(409, R"({"error_code":40901,"message":"Topic 't' already exists."})"),
       errors::KindHTTPError, "kafka rest API request failed: " + url + ": Topic 't' already exists. (40901)"},
      {"an object with neither key", rt::JSON(400, "{}"), errors::KindHTTPError,
       "kafka rest API request failed: " + url + ":  (0)"},
      {"an HTML page", rt::Text(503, "<html>down</html>", "text/html"), errors::KindHTTPError,
       "Kafka REST request failed: DELETE " + url + ": 503 Service Unavailable"},
      {"a body that is no object", rt::JSON(400, "[1,2]"), errors::KindHTTPError,
       "Kafka REST request failed: DELETE " + url + ": 400 Bad Request"},
      {"null", rt::JSON(400, "null"), errors::KindHTTPError,
       "Kafka REST request failed: DELETE " + url + ": 400 Bad Request"},
      {"a code past 64 bits", rt::JSON(500, R"({"error_code":99999999999999999999})"), errors::KindHTTPError,
       "Kafka REST request failed: DELETE " + url + ": 500 Internal Server Error"},
      {"no Content-Type", rt::NoContentType(403, "forbidden"), errors::KindHTTPError,
       "Kafka REST request failed: DELETE " + url + ": 403 Forbidden"},
      {"a redirect that was not followed", rt::Text(302, "moved", "text/plain"), errors::KindUnexpected, "302 Found"},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.On("DELETE", "/kafka/v3/clusters/c1/topics/t", c.reply);
    auto r = client->DeleteTopic(ctx, "c1", "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::GetKind(r.error()), c.kind);
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // A long message from the service is cut; the status and URL are kept.
  server.On("DELETE", "/kafka/v3/clusters/c1/topics/t",
            rt::JSON(400, R"({"error_code":1,"message":")" + std::string(2000, 'x') + R"("})"));
  auto r = client->DeleteTopic(ctx, "c1", "t");
  const auto* s = restapi::core::FindError<restapi::core::ServiceError>(r.error());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Body.Message.size(), 512u);
  EXPECT_EQ(s->Status, 400);
  EXPECT_EQ(s->Method, "DELETE");
  EXPECT_EQ(s->URL, url);

  // A refused connection: the base path and the cause.
  std::string base = ClosedURL();
  auto dead = NewKafkaRestAPI(base, nullptr, nullptr, {});
  ASSERT_TRUE(dead);
  auto d = (*dead)->GetClusterID(ctx);
  ASSERT_FALSE(d);
  EXPECT_EQ(errors::GetKind(d.error()), errors::KindHTTPError);
  EXPECT_TRUE(d.error().Text().starts_with(base + "/kafka/v3 ")) << d.error().Text();

  // Anything else keeps its text with no kind.
  auto other = kafkaRestError(Base(), errors::New("boom"), nullptr, {});
  EXPECT_EQ(errors::GetKind(other), errors::KindUnexpected);
  EXPECT_EQ(other.Text(), "boom");
  EXPECT_EQ(parseOpenAPIError(errors::New("boom")).error().Text(), "internal error");
}

TEST_F(KafkaRestTest, TopicDeletionDisabled) {
  auto client = Client();
  server.On("DELETE", "/kafka/v3/clusters/c1/topics/t",
            rt::JSON(400, R"({"error_code":50002,"message":"Auto-mirrored topic t cannot be deleted"})"));
  auto r = client->DeleteTopic(ctx, "c1", "t");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTopicDeletionDisabledError(r.error(), {}));
  // The code must be the service's: a topic named t-50002 does not count.
  server.On("DELETE", "/kafka/v3/clusters/c1/topics/t-50002",
            rt::JSON(400, R"({"error_code":40002,"message":"Auto-mirrored topic t-50002: bad request"})"));
  r = client->DeleteTopic(ctx, "c1", "t-50002");
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsTopicDeletionDisabledError(r.error(), {}));
  EXPECT_FALSE(IsTopicDeletionDisabledError(errors::New("50002 Auto-mirrored topic"), {}));
  EXPECT_FALSE(IsTopicDeletionDisabledError({}, {}));
}

TEST_F(KafkaRestTest, ClusterAndTopics) {
  auto client = Client();
  server.On("GET", "/kafka/v3/clusters", rt::JSON(200, R"({"data":[{"cluster_id":"first"},{"cluster_id":"second"}]})"));
  EXPECT_EQ(*client->GetClusterID(ctx), "first");
  EXPECT_EQ(server.Last().Header("User-Agent"), "ostrel-operator");
  server.On("GET", "/kafka/v3/clusters", rt::JSON(200, R"({"data":[]})"));
  auto none = client->GetClusterID(ctx);
  EXPECT_EQ(none.error().Text(), "cannot retrieve kafka cluster-id");
  EXPECT_EQ(errors::GetKind(none.error()), errors::KindUnexpected);

  server.On("POST", "/kafka/v3/clusters/c1/topics", rt::JSON(201, "{}"));
  ASSERT_TRUE(client->CreateTopic(ctx, "c1", "t", 0, 0, {}));
  EXPECT_EQ(server.Last().Target, "/kafka/v3/clusters/c1/topics");
  EXPECT_EQ(server.Last().Body, "{\"topic_name\":\"t\"}\n");
  ASSERT_TRUE(client->CreateTopic(ctx, "c1", "t", 6, 3, {{"retention.ms", "1"}, {"empty", ""}}));
  EXPECT_EQ(server.Last().Body,
            "{\"topic_name\":\"t\",\"partitions_count\":6,\"replication_factor\":3,\"configs\":[{\"name\":\"empty\","
            "\"value\":\"\"},{\"name\":\"retention.ms\",\"value\":\"1\"}]}\n");

  server.On("GET", "/kafka/v3/clusters/c1/topics/t", rt::JSON(200, R"({"topic_name":"t","replication_factor":3})"));
  server.On("GET", "/kafka/v3/clusters/c1/topics/other", rt::JSON(200, R"({"topic_name":"x","replication_factor":3})"));
  EXPECT_TRUE(*client->TopicExists(ctx, "c1", "t"));
  EXPECT_FALSE(*client->TopicExists(ctx, "c1", "other"));
  EXPECT_FALSE(*client->TopicExists(ctx, "c1", "missing"));  // 404
  EXPECT_EQ(*client->GetReplicationFactorCount(ctx, "c1", "t", 0), 3);
  EXPECT_EQ(*client->GetReplicationFactorCount(ctx, "c1", "other", 2), 2);
  EXPECT_FALSE(client->GetReplicationFactorCount(ctx, "c1", "missing", 2));  // a 404 is an error here
  EXPECT_TRUE(client->DeleteTopic(ctx, "c1", "missing"));
  server.On("DELETE", "/kafka/v3/clusters/c1/topics/locked", rt::JSON(403, R"({"error_code":40301,"message":"no"})"));
  EXPECT_FALSE(client->DeleteTopic(ctx, "c1", "locked"));

  server.Clear();
  ASSERT_TRUE(client->SyncTopicConfigs(ctx, "c1", "t", {}));
  EXPECT_TRUE(server.Requests().empty());  // nothing to send
  ASSERT_FALSE(client->SyncTopicConfigs(ctx, "c1", "t", {{"b", "2"}, {"a", "1"}}));  // 404: an error here
  EXPECT_EQ(server.Last().Body,
            "{\"data\":[{\"name\":\"a\",\"value\":\"1\",\"operation\":\"0\"},{\"name\":\"b\",\"value\":\"2\",\"operation\":\"0\"}]}\n");

  server.On("GET", "/kafka/v3/clusters/c1/topics/t/configs", rt::JSON(200, R"({"data":[
    {"name":"a","value":"1"},{"name":"d","value":"2","is_default":true},{"name":"r","value":"3","is_read_only":true},
    {"name":"s","value":"4","is_sensitive":true},{"name":"n","value":null},{"name":"a","value":"later"}]})"));
  EXPECT_EQ(*client->GetTopicConfigs(ctx, "c1", "t"), (ConfigMap{{"a", "later"}}));
  server.On("GET", "/kafka/v3/clusters/c1/topics/t/partitions",
            rt::JSON(200, R"({"data":[{"partition_id":0},{"partition_id":1}]})"));
  EXPECT_EQ(*client->GetPartitionCount(ctx, "c1", "t", 9), 2);
  // One page of several would undercount: an error of kind 16 instead.
  server.On("GET", "/kafka/v3/clusters/c1/topics/t/partitions",
            rt::JSON(200, R"({"metadata":{"self":"s","next":"https://kafka/next"},"data":[{"partition_id":0}]})"));
  auto paged = client->GetPartitionCount(ctx, "c1", "t", 9);
  ASSERT_FALSE(paged);
  EXPECT_EQ(errors::GetKind(paged.error()), errors::KindHTTPError);
  EXPECT_NE(paged.error().Text().find("one page of several"), std::string::npos);
}

TEST_F(KafkaRestTest, BrokerConfigs) {
  auto client = Client();
  ASSERT_FALSE(client->BatchUpdateBrokerConfig(ctx, 1, "c1", {}));  // 404 from the replay server
  EXPECT_EQ(server.Last().Target, "/kafka/v3/clusters/c1/brokers/1/configs:alter");
  EXPECT_EQ(server.Last().Body, "{\"data\":null}\n");
  server.On("PUT", "/kafka/v3/clusters/c1/brokers/2/configs/log.cleaner.threads", rt::NoContentType(204, ""));
  ASSERT_TRUE(client->UpdateBrokerConfig(ctx, 2, "c1", "log.cleaner.threads", ""));
  EXPECT_EQ(server.Last().Body, "{\"value\":\"\"}\n");
  server.On("GET", "/kafka/v3/clusters/c1/brokers/2/configs/x", rt::JSON(200, R"({"name":"x","value":"v","broker_id":2})"));
  auto c = client->GetBrokerConfig(ctx, 2, "c1", "x");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Value, "v");
}

TEST_F(KafkaRestTest, BrokerRemoval) {
  auto client = Client();
  // Argument errors first, before anything is sent.
  EXPECT_EQ(client->RemoveBrokers(ctx, "", {}).error().get(), ErrClusterIDEmpty.get());
  EXPECT_EQ(client->RemoveBrokerExclusion(ctx, "c1", {}).error().get(), ErrBrokerListEmpty.get());
  EXPECT_EQ(client->GetRemoveBrokerStatus(ctx, "", {1}).error().get(), ErrClusterIDEmpty.get());
  EXPECT_EQ(client->GetPartitionCountForBrokers(ctx, "c1", {}).error().get(), ErrBrokerListEmpty.get());
  EXPECT_TRUE(server.Requests().empty());

  server.On("POST", "/kafka/v3/clusters/c1/brokers:delete", rt::JSON(202, "{}"));
  ASSERT_TRUE(client->RemoveBrokers(ctx, "c1", {4, 3}));
  EXPECT_EQ(server.Last().Target, "/kafka/v3/clusters/c1/brokers:delete?should_shutdown=false");
  EXPECT_EQ(server.Last().Body, "{\"broker_ids\":[4,3]}\n");
  server.On("POST", "/kafka/v3/clusters/c1/broker-replica-exclusions:delete", rt::JSON(200, "{}"));
  ASSERT_TRUE(client->RemoveBrokerExclusion(ctx, "c1", {5, 6}));
  EXPECT_EQ(server.Last().Body,
            "{\"data\":[{\"broker_id\":5,\"reason\":\"removing-exclusion-as-broker-will-be-shutdown\"},"
            "{\"broker_id\":6,\"reason\":\"removing-exclusion-as-broker-will-be-shutdown\"}]}\n");

  const std::string tasks = "/kafka/v3/clusters/c1/brokers/-/tasks/remove-broker";
  auto task = [](int broker, std::string type, std::string status) {
    return R"({"broker_id":)" + std::to_string(broker) + R"(,"task_type":")" + type + R"(","task_status":")" + status +
           R"(","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})";
  };
  struct Case {
    std::string name;
    std::vector<std::string> data;
    std::vector<std::int32_t> brokers;
    int want;  // -1: ErrNotAllRemoveBrokerStatusFound
  } cases[] = {
      {"all ended", {task(3, "remove-broker", "COMPLETED"), task(4, "remove-broker", "SUCCESS")}, {3, 4}, 2},
      {"in progress", {task(3, "remove-broker", "COMPLETED"), task(4, "remove-broker", "IN_PROGRESS")}, {3, 4}, 1},
      {"failed first in the caller's order", {task(3, "remove-broker", "IN_PROGRESS"), task(4, "remove-broker", "FAILED")}, {4, 3}, 3},
      {"in progress first", {task(3, "remove-broker", "IN_PROGRESS"), task(4, "remove-broker", "FAILED")}, {3, 4}, 1},
      {"a broker without a task", {task(3, "remove-broker", "COMPLETED")}, {3, 4}, -1},
      {"other types and brokers do not count", {task(3, "add-broker", "FAILED"), task(9, "remove-broker", "FAILED"), task(3, "remove-broker", "COMPLETED")}, {3}, 2},
      {"the later task wins", {task(3, "remove-broker", "FAILED"), task(3, "remove-broker", "COMPLETED")}, {3}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = "{\"data\":[";
    for (std::size_t i = 0; i < c.data.size(); ++i) body += (i ? "," : "") + c.data[i];
    server.On("GET", tasks, rt::JSON(200, body + "]}"));
    auto r = client->GetRemoveBrokerStatus(ctx, "c1", c.brokers);
    if (c.want < 0) {
      EXPECT_EQ(r.error().get(), ErrNotAllRemoveBrokerStatusFound.get());
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
  server.On("GET", tasks, rt::JSON(202, R"({"data":[]})"));
  EXPECT_EQ(client->GetRemoveBrokerStatus(ctx, "c1", {3}).error().Text(),
            "GetRemoveBrokerStatus http request failed, status = 202");

  server.Clear();
  server.On("GET", "/kafka/v3/clusters/c1/brokers/5/partition-replicas",
            rt::JSON(200, R"({"data":[{"topic_name":"a"},{"topic_name":"b"}]})"));
  auto counts = client->GetPartitionCountForBrokers(ctx, "c1", {5, 5});
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<std::int32_t, int>{{5, 2}}));
  EXPECT_EQ(server.Requests().size(), 2u);
  server.On("GET", "/kafka/v3/clusters/c1/brokers/6/partition-replicas", rt::JSON(203, R"({"data":[]})"));
  EXPECT_EQ(client->GetPartitionCountForBrokers(ctx, "c1", {5, 6}).error().Text(),
            "GetPartitionCount http request failed, status = 203");

  server.On("GET", "/kafka/v3/clusters//topics/-/partitions/-/replica-status",
            rt::JSON(200, R"({"data":[{"topic_name":"t","partition_id":0,"broker_id":1,"is_in_isr":true}]})"));
  auto meta = client->GetReplicaMetadata(ctx, "");  // no argument check: an empty segment
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_TRUE(meta->Data->at(0).IsInIsr);
}

TEST_F(KafkaRestTest, TethraLinksAndMirrors) {
  auto client = Client();
  server.On("POST", "/kafka/v3/clusters/c1/links", rt::NoContentType(204, ""));
  ASSERT_TRUE(client->CreateTethra(ctx, "c1", "remote", "l 1", {{"k", "v"}}, false));
  EXPECT_EQ(server.Last().Target, "/kafka/v3/clusters/c1/links?link_name=l+1");
  EXPECT_EQ(server.Last().Body, "{\"source_cluster_id\":\"remote\",\"configs\":[{\"name\":\"k\",\"value\":\"v\"}]}\n");
  ASSERT_TRUE(client->CreateTethra(ctx, "c1", "remote", "l", {}, true));
  EXPECT_EQ(server.Last().Body, "{\"destination_cluster_id\":\"remote\"}\n");

  // A mirror topic without a source name mirrors the topic of its own name;
  // a 404 means nothing was created.
  EXPECT_FALSE(client->CreateMirrorTopic(ctx, "c1", "", "m", "l", {}, 3));
  EXPECT_EQ(server.Last().Body, "{\"source_topic_name\":\"m\",\"replication_factor\":3}\n");

  server.On("GET", "/kafka/v3/clusters/c1/links/l", rt::JSON(200, R"({"link_name":"l","link_id":"id-1","tethra_id":"tethra-1"})"));
  EXPECT_EQ(*client->GetTethraId(ctx, "c1", "l"), "tethra-1");
  EXPECT_TRUE(*client->TethraExists(ctx, "c1", "l"));
  EXPECT_EQ(*client->GetTethraId(ctx, "c1", "gone"), "");
  EXPECT_FALSE(*client->TethraExists(ctx, "c1", "gone"));
  EXPECT_TRUE(client->DeleteTethra(ctx, "c1", "gone"));

  server.On("POST", "/kafka/v3/clusters/c1/links/l/mirrors:pause", rt::JSON(200, R"({"data":[
    {"mirror_topic_name":"a"},{"mirror_topic_name":"b","error_message":"not a mirror","error_code":40401}]})"));
  EXPECT_EQ(client->PauseMirrorTopics(ctx, "c1", "l", {"a", "b"}).error().Text(),
            "pause of mirror topic failed. topic b, error not a mirror, errorcode 40401");
  EXPECT_EQ(server.Last().Body, "{\"mirror_topic_names\":[\"a\",\"b\"]}\n");
  server.On("POST", "/kafka/v3/clusters/c1/links/l/mirrors:promote",
            rt::JSON(200, R"({"data":[{"mirror_topic_name":"a","error_message":"late"}]})"));
  EXPECT_EQ(client->PromoteMirrorTopics(ctx, "c1", "l", {"a"}).error().Text(),
            "promote of mirror topic failed. topic a, error late, errorcode 0");
  server.On("POST", "/kafka/v3/clusters/c1/links/l/mirrors:resume", rt::JSON(200, R"({"data":[{"mirror_topic_name":"a"}]})"));
  EXPECT_TRUE(client->ResumeMirrorTopics(ctx, "c1", "l", {"a"}));
  EXPECT_TRUE(client->FailoverMirrorTopics(ctx, "c1", "gone", {"a"}));  // 404: no error

  server.On("GET", "/kafka/v3/clusters/c1/links/l/mirrors", rt::JSON(200, R"({"data":[
    {"mirror_topic_name":"m1","source_topic_name":"s1","mirror_status":"ACTIVE"},
    {"mirror_topic_name":"m2","source_topic_name":"s2","mirror_status":"PAUSED"}]})"));
  server.On("GET", "/kafka/v3/clusters/c1/topics/m1", rt::JSON(200, R"({"topic_name":"m1","replication_factor":3})"));
  server.On("GET", "/kafka/v3/clusters/c1/topics/m2", rt::JSON(200, R"({"topic_name":"m2","replication_factor":2})"));
  auto mirrors = client->GetMirrorTopics(ctx, "c1", "l");
  ASSERT_TRUE(mirrors) << mirrors.error().Text();
  ASSERT_EQ(mirrors->size(), 2u);
  EXPECT_EQ(mirrors->at("m1").sourceTopicName, "s1");
  EXPECT_EQ(mirrors->at("m1").replicationFactor, 3);
  EXPECT_EQ(mirrors->at("m2").status, "PAUSED");
  EXPECT_TRUE(client->GetMirrorTopics(ctx, "c1", "gone")->empty());
  server.On("GET", "/kafka/v3/clusters/c1/topics/m2", rt::JSON(500, R"({"error_code":500,"message":"x"})"));
  EXPECT_FALSE(client->GetMirrorTopics(ctx, "c1", "l"));  // one topic read failing fails the whole call

  server.Clear();
  ASSERT_TRUE(client->SyncTethraConfigs(ctx, "c1", "l", {}, {"a", "b"}));  // no PUT; the first 404 ends the resets
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Last().Method, "DELETE");
  EXPECT_EQ(server.Last().Target, "/kafka/v3/clusters/c1/links/l/configs/a");
  server.Clear();
  server.On("PUT", "/kafka/v3/clusters/c1/links/l/configs:alter", rt::NoContentType(204, ""));
  server.On("DELETE", "/kafka/v3/clusters/c1/links/l/configs/a", rt::NoContentType(204, ""));
  server.On("DELETE", "/kafka/v3/clusters/c1/links/l/configs/b", rt::NoContentType(204, ""));
  ASSERT_TRUE(client->SyncTethraConfigs(ctx, "c1", "l", {{"x", "1"}}, {"a", "b"}));
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Requests()[0].Body, "{\"data\":[{\"name\":\"x\",\"value\":\"1\",\"operation\":\"0\"}]}\n");
}

// ---------------------------------------------------------------------------
// Credentials and HTTP settings.

TEST(Settings, CredentialsOfAReference) {
  transformers::secrets::Resource owner;
  EXPECT_FALSE(*KafkaRestAuthentication({}, owner, nullptr, {}));
  cred::BasicAuthentication basic;
  basic.Data = {"alice", "pw"};
  auto ref = Ref("basic");
  auto c = KafkaRestAuthentication(FakeReaders(Config("basic", basic)), owner, &ref, {});
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->Type, "basicCredentials");
  EXPECT_EQ(std::get<cred::BasicCredential>((*c)->Object).Password, "pw");
  cred::BearerAuthentication bearer;
  bearer.Data = {"svc", "token-pw"};
  c = KafkaRestAuthentication(FakeReaders(Config("bearer", bearer)), owner, &ref, {});
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->Type, "basicCredentials");  // bearer references are sent as basic
  EXPECT_EQ(std::get<cred::BasicCredential>((*c)->Object).Username, "svc");
  c = KafkaRestAuthentication(FakeReaders(Config("mtls", std::monostate{})), owner, &ref, {});
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
  c = KafkaRestAuthentication(FakeReaders(errors::Fail("authentication type [x] not supported")), owner, &ref, {});
  EXPECT_EQ(c.error().Text(), "authentication type [x] not supported");

  struct Case {
    cred::OAuthRestAuthentication oauth;
    std::string want;
  } oauth[] = {
      {OAuth("", "", ""), "token endpoint uri is required for OAuth authentication"},
      {OAuth("https://idp/token", "", "s"), "client id is required for OAuth authentication"},
      {OAuth("https://idp/token", "id", ""), "client secret is required for OAuth authentication"},
  };
  for (const auto& o : oauth) {
    c = KafkaRestAuthentication(FakeReaders(Config("oauth", o.oauth)), owner, &ref, {});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), o.want);
    EXPECT_EQ(errors::GetKind(c.error()), errors::KindInputValidationError);
  }
  c = KafkaRestAuthentication(FakeReaders(Config("oauth", OAuth("https://idp/token", "id", "s"))), owner, &ref, {});
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->Type, "oauthCredentials");
}

TEST(Settings, HTTPSettingsOfAReference) {
  transformers::secrets::Resource owner;
  // TLS by the endpoint's scheme.
  auto plain = KafkaRestHttpClientConfig({}, owner, nullptr, "http://https-gw:8082", 180, {});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->TLSEnabled);
  EXPECT_EQ(plain->TimeoutInSecond, 180);
  EXPECT_TRUE(KafkaRestHttpClientConfig({}, owner, nullptr, "https://kafka:8090", 0, {})->TLSEnabled);

  tf::Day2TLSClient material;
  material.Enabled = true;
  material.MTLS = true;
  material.ClientCerts.Cert = {'c'};
  std::vector<std::pair<bool, bool>> calls;
  auto ref = Ref("mtls", true);
  auto mtls = KafkaRestHttpClientConfig(FakeReaders(Config("mtls", {}), material, &calls), owner, &ref,
                                        "https://kafka:8090", 0, {});
  ASSERT_TRUE(mtls);
  EXPECT_TRUE(mtls->MTLS);
  EXPECT_EQ(mtls->Certs.Cert, std::vector<std::uint8_t>{'c'});
  EXPECT_EQ(calls, (std::vector<std::pair<bool, bool>>{{true, true}}));  // skipVerify and the mTLS flag
  ref = Ref("basic", true);
  calls.clear();
  material.MTLS = false;
  KafkaRestHttpClientConfig(FakeReaders(Config("basic", {}), material, &calls), owner, &ref, "https://k", 0, {});
  EXPECT_EQ(calls, (std::vector<std::pair<bool, bool>>{{false, false}}));
  auto bad = KafkaRestHttpClientConfig(FakeReaders(Config("basic", {}), errors::Fail("tls client secretRef or "
                                                                                       "directoryPathInContainer must be set in x spec")),
                                       owner, &ref, "https://k", 0, {});
  EXPECT_FALSE(bad);
}

TEST_F(KafkaRestTest, BasicCredentialsOnEveryRequest) {
  Credentials basic{cred::BasicCredential{"alice", "s3cret"}, "basicCredentials"};
  auto client = Client(&basic);
  server.On("GET", "/kafka/v3/clusters", rt::JSON(200, R"({"data":[{"cluster_id":"c"}]})"));
  ASSERT_TRUE(client->GetClusterID(ctx));
  EXPECT_EQ(server.Last().Values("Authorization"), std::vector<std::string>{"Basic " + base64::Encode("alice:s3cret")});
}

TEST_F(KafkaRestTest, OneTokenPerOperation) {
  server.TokenEndpoint("/token", {"client", "secret"});
  Credentials creds{OAuth(server.URL() + "/token", "client", "secret"), "oauthCredentials"};
  auto client = Client(&creds);
  server.On("GET", "/kafka/v3/clusters/c1/links/l/mirrors",
            rt::JSON(200, R"({"data":[{"mirror_topic_name":"m1"},{"mirror_topic_name":"m2"}]})"));
  server.On("GET", "/kafka/v3/clusters/c1/topics/m1", rt::JSON(200, R"({"topic_name":"m1","replication_factor":3})"));
  server.On("GET", "/kafka/v3/clusters/c1/topics/m2", rt::JSON(200, R"({"topic_name":"m2","replication_factor":3})"));
  ASSERT_TRUE(client->GetMirrorTopics(ctx, "c1", "l"));
  EXPECT_EQ(server.TokensIssued(), 1);
  auto api = server.APIRequests();
  ASSERT_EQ(api.size(), 3u);
  for (const auto& r : api) EXPECT_EQ(r.Values("Authorization"), std::vector<std::string>{"Bearer tok-1"});
  ASSERT_TRUE(client->TopicExists(ctx, "c1", "m1"));  // the next operation fetches its own
  EXPECT_EQ(server.TokensIssued(), 2);
  EXPECT_EQ(server.Last().Header("Authorization"), "Bearer tok-2");
}

TEST_F(KafkaRestTest, FailingTokenSendsNothing) {
  server.TokenEndpoint("/token", {"client", "secret", "bearer", 3600, 401});
  Credentials rejected{OAuth(server.URL() + "/token", "client", "secret"), "oauthCredentials"};
  auto r = Client(&rejected)->GetClusterID(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindUnexpected);
  EXPECT_TRUE(r.error().Text().starts_with("oauth2: cannot fetch token")) << r.error().Text();
  EXPECT_TRUE(server.APIRequests().empty());

  std::string tokenURL = ClosedURL() + "/token";
  Credentials unreachable{OAuth(tokenURL, "client", "secret"), "oauthCredentials"};
  r = Client(&unreachable)->GetClusterID(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindHTTPError);
  EXPECT_TRUE(r.error().Text().starts_with(Base() + " ")) << r.error().Text();
  EXPECT_TRUE(server.APIRequests().empty());
}

TEST_F(KafkaRestTest, RedirectsToAnotherPortCarryNoCredentials) {
  rt::ReplayServer other;
  other.On("GET", "/kafka/v3/clusters", rt::JSON(200, R"({"data":[{"cluster_id":"moved"}]})"));
  rt::Reply redirect = rt::NoContentType(307, "");
  redirect.Headers = {{"Location", other.URL() + "/kafka/v3/clusters"}};
  server.On("GET", "/kafka/v3/clusters", redirect);
  Credentials basic{cred::BasicCredential{"alice", "s3cret"}, "basicCredentials"};
  auto id = Client(&basic)->GetClusterID(ctx);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "moved");
  EXPECT_TRUE(server.Last().Has("Authorization"));
  EXPECT_FALSE(other.Last().Has("Authorization"));
}

// The server holds the call until it is released after the call returned, and
// the client's own time-out is a minute: the stop ended it.
TEST_F(KafkaRestTest, StopRequestEndsAHangingCall) {
  server.On("GET", "/kafka/v3/clusters", rt::Hang());
  HTTPClientConfig settings;
  settings.TimeoutInSecond = 60;
  auto client = Client(nullptr, &settings);
  std::stop_source stop;
  ctx.Stop = stop.get_token();
  std::thread stopper([&] {
    ASSERT_TRUE(server.WaitFor(1));
    stop.request_stop();
  });
  auto r = client->GetClusterID(ctx);
  stopper.join();
  server.Release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), Base() + " context canceled");
  EXPECT_EQ(errors::GetKind(r.error()), errors::KindHTTPError);
}

TEST(TLS, TrustAndClientCertificates) {
  const auto& pki = http::testing::ThePki();
  rt::ReplayServer server(rt::TLSOptions{pki.server.CertPEM(), pki.server.KeyPEM(), pki.ca.CertPEM()});
  server.On("GET", "/kafka/v3/clusters", rt::JSON(200, R"({"data":[{"cluster_id":"c"}]})"));
  auto settings = [&](const http::testing::KeyPair& ca, bool mtls) {
    HTTPClientConfig c;
    c.TLSEnabled = http::IsTLSEndpoint(server.URL());
    c.MTLS = mtls;
    c.Certs.CA = http::testing::Bytes(ca.CertPEM());
    if (mtls) {
      c.Certs.Cert = http::testing::Bytes(pki.client.CertPEM());
      c.Certs.Key = http::testing::Bytes(pki.client.KeyPEM());
    }
    return c;
  };
  struct Case {
    std::string name;
    HTTPClientConfig cfg;
    bool ok;
  } cases[] = {
      {"right CA and client certificate", settings(pki.ca, true), true},
      {"without a client certificate", settings(pki.ca, false), false},
      {"wrong CA", settings(pki.other_ca, true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewKafkaRestAPI(server.URL(), nullptr, &c.cfg, {});
    ASSERT_TRUE(client) << client.error().Text();
    auto id = (*client)->GetClusterID({});
    EXPECT_EQ(static_cast<bool>(id), c.ok) << (id ? *id : id.error().Text());
    if (!id) {
      EXPECT_EQ(errors::GetKind(id.error()), errors::KindHTTPError);
    }
  }
  // FIPS mode refuses an endpoint without TLS, whatever its name says.
  common::SetFipsMode(true);
  auto fips = KafkaRestHttpClientConfig({}, {}, nullptr, "http://https-gw:8082", 0, {});
  auto refused = NewKafkaRestAPI("http://https-gw:8082", nullptr, &*fips, {});
  common::SetFipsMode(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), http::kFipsWithoutTLSMessage);
}

TEST_F(KafkaRestTest, BasePath) {
  auto slash = NewKafkaRestAPI(server.URL() + "/", nullptr, nullptr, {});
  ASSERT_TRUE(slash);
  (*slash)->GetClusterID(ctx);
  EXPECT_EQ(server.Last().Target, "//kafka/v3/clusters");  // no slash is removed or added
}

// No password, token, client secret or Base64 of user and password reaches
// the most verbose log.
TEST_F(KafkaRestTest, NoCredentialIsLogged) {
  rt::LogCapture logs;
  server.TokenEndpoint("/token", {"client", "cl1ent-s3cret"});
  server.On("GET", "/kafka/v3/clusters", rt::JSON(500, R"({"error_code":50001,"message":"broken"})"));
  server.On("GET", "/kafka/v3/clusters/c1/topics/-/partitions/-/replica-status", rt::Text(401, "<html/>", "text/html"));
  Credentials basic{cred::BasicCredential{"alice", "pa55word"}, "basicCredentials"};
  Credentials oauth{OAuth(server.URL() + "/token", "client", "cl1ent-s3cret"), "oauthCredentials"};
  for (const Credentials* c : {&basic, &oauth}) {
    auto client = NewKafkaRestAPI("http://alice:pa55word@127.0.0.1:" + std::to_string(server.Port()), c, nullptr,
                                  logs.Logger());
    ASSERT_TRUE(client);
    EXPECT_FALSE((*client)->GetClusterID(ctx));
    EXPECT_FALSE((*client)->GetReplicaMetadata(ctx, "c1"));
    EXPECT_FALSE((*client)->RemoveBrokers(ctx, "c1", {1}));
  }
  EXPECT_EQ(logs.FindAny({"restError"}), "restError") << "the test logs at all";
  EXPECT_EQ(logs.FindAny({"pa55word", "cl1ent-s3cret", "tok-", base64::Encode("alice:pa55word"),
                          base64::Encode("client:cl1ent-s3cret")}),
            "")
      << logs.Text();
}

// One client serves several tasks at once (run under ThreadSanitizer too).
TEST_F(KafkaRestTest, SeveralTasksShareOneClient) {
  server.TokenEndpoint("/token", {"client", "secret"});
  server.On("GET", "/kafka/v3/clusters/c1/topics/t", rt::JSON(200, R"({"topic_name":"t","replication_factor":3})"));
  Credentials creds{OAuth(server.URL() + "/token", "client", "secret"), "oauthCredentials"};
  auto client = Client(&creds);
  std::vector<std::thread> tasks;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    tasks.emplace_back([&] {
      for (int j = 0; j < 5; ++j)
        if (auto r = client->GetReplicationFactorCount({}, "c1", "t", 0); r && *r == 3) ++ok;
    });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(server.TokensIssued(), 20);
}

}  // namespace
}  // namespace ostrel::kafka_rest
