/*
 * Drives the REST client against a local replay server and checks both directions of a call: the
 * request as it went over the wire, and the value, error and response that came back. A test
 * registers replies with On, calls an operation, then inspects the result or the recorded request
 * through Last, Only or Requests. Paths with no registered reply answer 404 with an empty body,
 * which is enough where just the request matters, so several calls ignore their result. The first
 * tests cover rules shared by many operations, such as status handling, escaping, headers and body
 * options; the later ones go through the API groups.
 */
#include "pkg/restapi/kafkarestv3/api.h"

#include <memory>

#include <gtest/gtest.h>

#include "pkg/restapi/core/testing/replay_server.h"

namespace ostrel::restapi::kafkarestv3 {
namespace {

namespace rt = core::testing;

// Gives each test its own server, configuration and client. The member order matters: the server
// is running before the constructor body asks for its URL, and cfg is destroyed after client. The
// Headers test changes cfg once the client exists and expects the next request to show it, so the
// two must stay alive together.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    cfg.BasePath = server.URL() + "/kafka/v3";
    cfg.UserAgent = "ostrel-operator";
    client = NewAPIClient(cfg);
  }

  // The one request the server saw.
  rt::Recorded Only() {
    auto all = server.Requests();
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. With a wrong
    // count the test fails but goes on, and an empty list yields a default Recorded instead of
    // calling back() on an empty vector.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? rt::Recorded{} : all.back();
  }

  rt::ReplayServer server;
  core::Configuration cfg;
  std::unique_ptr<APIClient> client;
  http::RequestContext ctx;
};

// Sets the name alone. The other fields keep their defaults and are left out of the JSON, so
// Topic("t") is sent as {"topic_name":"t"}.
CreateTopicRequestData Topic(std::string name) {
  CreateTopicRequestData d;
  d.TopicName = std::move(name);
  return d;
}

// Gives null when the error holds another type, so callers that want a readable failure assert on
// the pointer before using it.
const core::GenericOpenAPIError* Generic(const errors::ErrorValue& e) { return e.As<core::GenericOpenAPIError>(); }

// ---------------------------------------------------------------------------
// The template against each status pattern.

TEST_F(ClientTest, StatusPatterns) {
  // Three kinds of body: one that fits the Error model, one that is not JSON, and one that is
  // valid JSON of a different shape. The last shows which model an operation picks for a 404.
  const std::string kError = R"({"error_code":40002,"message":"bad"})";
  const std::string kHTML = "<html><body>Bad Request</body></html>";
  const std::string kList = R"({"kind":"KafkaAlterBrokerReplicaExclusionList","metadata":{"self":"s"},)"
                            R"("data":[{"broker_id":5,"exclusion":"false","reason":"r"}]})";
  enum Model { mNone, mError, mText, mList };
  // Patterns A, B and C are played by GetKafkaCluster, GetKafkaTopic and the exclusions delete
  // call below. In this table they differ in the 404 row alone: A has no model for it, B decodes
  // an Error and C decodes the exclusion list. When an error body cannot be decoded, as with the
  // 400 HTML row, the decoding message replaces the status text and there is no model.
  struct Case {
    std::string name;
    rt::Reply reply;
    bool ok;
    std::string text;  // of the error
    Model a, b, c;     // the error's model under patterns A, B and C
  } cases[] = {
      {"200 empty", rt::JSON(200, ""), true, "", mNone, mNone, mNone},
      {"204", rt::NoContentType(204, ""), true, "", mNone, mNone, mNone},
      {"302 not followed", rt::NoContentType(302, ""), false, "302 Found", mNone, mNone, mNone},
      {"400 JSON", rt::JSON(400, kError), false, "400 Bad Request", mError, mError, mError},
      {"400 HTML", rt::Text(400, kHTML, "text/html"), false, "undefined response type", mNone, mNone, mNone},
      {"400 empty", rt::JSON(400, ""), false, "400 Bad Request", mError, mError, mError},
      {"401", rt::JSON(401, kError), false, "401 Unauthorized", mError, mError, mError},
      {"404", rt::JSON(404, kList), false, "404 Not Found", mNone, mError, mList},
      {"429", rt::Text(429, "slow down", "text/html"), false, "429 Too Many Requests", mText, mText, mText},
      {"500", rt::JSON(500, kError), false, "500 Internal Server Error", mError, mError, mError},
      {"600 is handled like 500", rt::JSON(600, kError), false, "", mError, mError, mError},
      {"403 has no model", rt::JSON(403, kError), false, "403 Forbidden", mNone, mNone, mNone},
  };
  server.On("DELETE", "/kafka/v3/clusters/c1/topics/t", rt::JSON(200, ""));
  for (const auto& c : cases) {
    // Adds the row's name to failure messages, since all rows run through the same assertions.
    SCOPED_TRACE(c.name);
    // On replaces the earlier reply for the same method and path, so in each round the three
    // operations see this row's answer and not the previous one's.
    server.On("GET", "/kafka/v3/clusters/c1", c.reply);
    server.On("GET", "/kafka/v3/clusters/c1/topics/t", c.reply);
    server.On("POST", "/kafka/v3/clusters/c1/broker-replica-exclusions:delete", c.reply);
    auto a = client->ClusterV3Api.GetKafkaCluster(ctx, "c1");
    auto b = client->TopicV3Api.GetKafkaTopic(ctx, "c1", "t");
    auto pc = client->BrokerReplicaExclusionApi.ClustersClusterIdBrokerReplicaExclusionsdeletePost(ctx, "c1");
    // Holds references into a, b and pc, which are locals of this loop round and outlive the
    // array. Putting the calls directly into the initializer would leave the references dangling.
    struct Seen {
      const errors::ErrorValue& err;
      const std::optional<http::Response>& resp;
      Model want;
    } seen[] = {{a.Error, a.Response, c.a}, {b.Error, b.Response, c.b}, {pc.Error, pc.Response, c.c}};
    for (const auto& s : seen) {
      ASSERT_TRUE(s.resp) << "the response comes back with every answer";
      EXPECT_EQ(s.resp->StatusCode, c.reply.Status);
      EXPECT_TRUE(s.resp->Body.empty()) << "the body stays with the error";
      EXPECT_FALSE(s.resp->Method.empty());
      // For a success row the absence of an error is all that is left to check; the checks below
      // need an error to look into.
      if (c.ok) {
        EXPECT_FALSE(s.err) << s.err.Text();
        continue;
      }
      const auto* g = Generic(s.err);
      ASSERT_NE(g, nullptr) << s.err.Text();
      // Among the failing rows only 600 has an empty text. There the test pins just the leading
      // status code and leaves the wording after it open.
      if (!c.text.empty()) {
        EXPECT_EQ(g->Error(), c.text);
      } else {
        EXPECT_TRUE(g->Error().starts_with("600")) << g->Error();
      }
      EXPECT_EQ(g->Body(), c.reply.Body);
      switch (s.want) {
        case mNone:
          EXPECT_FALSE(g->Model().has_value());
          break;
        case mError: {
          // The pointer form of any_cast returns null when the model has another type, so a wrong
          // model fails the assertion instead of throwing.
          const auto* e = std::any_cast<Error>(&g->Model());
          ASSERT_NE(e, nullptr);
          // Two rows get here: the empty 400, and the 404 under pattern B, where kList is read as
          // an Error. kList has neither error_code nor message, and its unknown keys do not count
          // as a failure, so the model is present with its defaults.
          if (c.reply.Body != kError) {  // empty, or of another shape
            EXPECT_EQ(e->ErrorCode, 0);
            EXPECT_FALSE(e->Message);
          } else {
            EXPECT_EQ(e->ErrorCode, 40002);
            EXPECT_EQ(e->Message, "bad");
          }
          break;
        }
        case mText:
          // A 429 body is kept as a plain string. The row labels it text/html, the type that makes
          // the 400 row fail to decode, so here the content type does not decide.
          ASSERT_NE(std::any_cast<std::string>(&g->Model()), nullptr);
          EXPECT_EQ(*std::any_cast<std::string>(&g->Model()), c.reply.Body);
          break;
        case mList: {
          const auto* l = std::any_cast<AlterBrokerReplicaExclusionDataList>(&g->Model());
          ASSERT_NE(l, nullptr);
          ASSERT_TRUE(l->Data);
          EXPECT_EQ(l->Data->at(0).BrokerId, 5);
          break;
        }
      }
    }
    // An operation without a result reads and drops a success body.
    server.On("DELETE", "/kafka/v3/clusters/c1/topics/t", c.reply);
    // The operation has no result to decode, so the outcome hangs on the status: the 200 and 204
    // rows succeed, while 302 and above are errors.
    auto d = client->TopicV3Api.DeleteKafkaTopic(ctx, "c1", "t");
    EXPECT_EQ(static_cast<bool>(d), c.ok || c.reply.Status < 300);
  }
}

// A 200 whose body cannot be turned into the model is reported as an error that keeps the raw body
// and has no model, with the response still returned. The content type is judged too: the fifth
// case is valid JSON for ClusterData, yet fails because no Content-Type came with it.
TEST_F(ClientTest, SuccessBodiesThatDoNotDecode) {
  struct Case {
    rt::Reply reply;
    std::string text;
  } cases[] = {
      {rt::JSON(200, R"({"cluster_id":7})"), "json: cannot unmarshal number into field ClusterData.cluster_id of type string"},
      {rt::JSON(200, R"({"cluster_id":"c1")"), "unexpected end of JSON input"},
      {rt::JSON(200, R"([{"cluster_id":"c1"}])"), "json: cannot unmarshal array into value of type ClusterData"},
      {rt::Text(200, "<html></html>", "text/html"), "undefined response type"},
      {rt::NoContentType(200, R"({"cluster_id":"c1"})"), "undefined response type"},
      {rt::Text(200, "<x/>", "application/xml"), "XML bodies are not supported"},
  };
  for (const auto& c : cases) {
    server.On("GET", "/kafka/v3/clusters/c1", c.reply);
    auto r = client->ClusterV3Api.GetKafkaCluster(ctx, "c1");
    ASSERT_NE(Generic(r.Error), nullptr) << c.reply.Body;
    EXPECT_EQ(Generic(r.Error)->Error(), c.text);
    EXPECT_EQ(Generic(r.Error)->Body(), c.reply.Body);
    EXPECT_FALSE(Generic(r.Error)->Model().has_value());
    EXPECT_TRUE(r.Response);
  }
  // Integers past 32 bits are errors, never wrong numbers.
  server.On("GET", "/kafka/v3/clusters/c1/topics/t", rt::JSON(200, R"({"topic_name":"t","replication_factor":4294967299})"));
  // 4294967299 is 2^32 + 3. Cut down to 32 bits it would read as 3, a believable replication
  // factor, so a silent wrap would be hard to notice.
  auto t = client->TopicV3Api.GetKafkaTopic(ctx, "c1", "t");
  ASSERT_TRUE(t.Error);
  EXPECT_EQ(t.Error.Text(), "json: cannot unmarshal number 4294967299 into field TopicData.replication_factor of type int32");
}

// A name has to stay one path segment whatever it contains. A slash or question mark would
// otherwise change the path's structure, a bare "." or ".." could be taken as a relative step, and
// a name that looks like a placeholder must be sent as text. Non-ASCII names are escaped byte by
// byte in UTF-8. Characters such as + : = @ $ & pass unchanged, while ; and , are escaped.
TEST_F(ClientTest, PathSegmentsAreEscapedOnTheWire) {
  struct Case {
    std::string name, sent;
  } cases[] = {
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {"a;b,c", "a%3Bb%2Cc"},
      {"{topic_name}", "%7Btopic_name%7D"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
      {"t+x:y=z@w$&", "t+x:y=z@w$&"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"-", "-"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Only expects exactly one recorded request, so the previous round's has to go first.
    server.Clear();
    client->TopicV3Api.GetKafkaTopic(ctx, "c/1", c.name);
    // Target is the raw request target, so the comparison sees the escapes themselves. The cluster
    // id "c/1" checks that the earlier segment is escaped as well.
    EXPECT_EQ(Only().Target, "/kafka/v3/clusters/c%2F1/topics/" + c.sent) << c.name;
  }
  // In the query a name is a query component.
  server.Clear();
  client->TethraV3Api.CreateKafkaLink(ctx, "c1", "a b&c");
  // A space becomes + here but %20 in a path. The & must be escaped, or "c" would start a second
  // parameter.
  EXPECT_EQ(Only().Target, "/kafka/v3/clusters/c1/links?link_name=a+b%26c");
}

TEST_F(ClientTest, Headers) {
  server.On("GET", "/kafka/v3/clusters", rt::JSON(200, "{}"));
  client->ClusterV3Api.ClustersGet(ctx);
  client->TopicV3Api.CreateKafkaTopic(ctx, "c1");  // a body operation without a body
  CreateKafkaTopicOpts opts;
  opts.CreateTopicRequestData = Topic("t");
  client->TopicV3Api.CreateKafkaTopic(ctx, "c1", &opts);
  // The server keeps arrival order: 0 is the GET, 1 the POST without a body and 2 the POST with
  // one.
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    // Comparing the whole list of values also proves that the header is sent once and not
    // repeated.
    EXPECT_EQ(r.Values("Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(r.Values("User-Agent"), std::vector<std::string>{"ostrel-operator"});
    EXPECT_FALSE(r.Has("Authorization"));
  }
  EXPECT_FALSE(seen[0].Has("Content-Type"));
  // The content type belongs to the operation, not to the body: the POST declares JSON even when
  // it sends nothing, while the GET above declares none.
  EXPECT_EQ(seen[1].Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(seen[1].Body, "");
  EXPECT_EQ(seen[2].Values("Content-Type"), std::vector<std::string>{"application/json"});
  // The encoder ends the JSON with a newline, which is why expected bodies in these tests end in
  // \n.
  EXPECT_EQ(seen[2].Body, "{\"topic_name\":\"t\"}\n");

  // The existing client picks up the change without being rebuilt. An empty agent leaves the
  // header out altogether instead of sending it blank.
  cfg.UserAgent.clear();
  server.Clear();
  client->ClusterV3Api.ClustersGet(ctx);
  EXPECT_FALSE(Only().Has("User-Agent"));
}

// Body options are std::any, so the compiler accepts any type and the check happens at run time. A
// pointer, a shared_ptr, a different model and ready-made JSON text are all refused with a message
// naming the option and the type it needs.
TEST_F(ClientTest, BodyOptionsHoldTheModelByValue) {
  CreateTopicRequestData body = Topic("t");
  auto shared = std::make_shared<CreateTopicRequestData>(body);
  struct Case {
    std::any value;
  } wrong[] = {{&body}, {shared}, {UpdateConfigRequestData{}}, {std::string("{}")}};
  for (const auto& c : wrong) {
    CreateKafkaTopicOpts opts;
    opts.CreateTopicRequestData = c.value;
    auto r = client->TopicV3Api.CreateKafkaTopic(ctx, "c1", &opts);
    EXPECT_EQ(r.Error.Text(), "createTopicRequestData should be CreateTopicRequestData");
    // No response, because the call gives up before sending.
    EXPECT_FALSE(r.Response);
  }
  UpdateKafkaClusterConfigsOpts batch;
  batch.AlterConfigBatchRequestData = UpdateConfigRequestData{};
  EXPECT_EQ(client->ConfigsV3Api.UpdateKafkaClusterConfigs(ctx, "c1", &batch).Error.Text(),
            "alterConfigBatchRequestData should be AlterConfigBatchRequestData");
  ClustersClusterIdTopicsTopicNameRecordsPostOpts produce;
  ProduceRequest record;
  produce.ProduceRequest = &record;
  EXPECT_EQ(client->RecordsApi.ClustersClusterIdTopicsTopicNameRecordsPost(ctx, "c1", "t", &produce).Error.Text(),
            "produceRequest should be ProduceRequest");
  UpdateKafkaMirrorTopicsPauseOpts pause;
  pause.AlterMirrorsRequestData = CreateMirrorTopicRequestData{};
  EXPECT_EQ(client->TethraV3Api.UpdateKafkaMirrorTopicsPause(ctx, "c1", "l", &pause).Error.Text(),
            "alterMirrorsRequestData should be AlterMirrorsRequestData");
  // Nothing clears the server in this test, so an empty list covers all the refused calls above at
  // once.
  EXPECT_TRUE(server.Requests().empty());
}

// ---------------------------------------------------------------------------
// One or two requests per API group.

TEST_F(ClientTest, ACLs) {
  server.On("GET", "/kafka/v3/clusters/c1/acls", rt::JSON(200, R"({"kind":"KafkaAclList","metadata":{"self":"x"},
    "data":[{"kind":"KafkaAcl","cluster_id":"c1","resource_type":"TOPIC","resource_name":"t","pattern_type":"LITERAL",
    "principal":"User:alice","host":"*","operation":"READ","permission":"ALLOW"}]})"));
  server.On("DELETE", "/kafka/v3/clusters/c1/acls", rt::JSON(200, R"({"data":[{"principal":"User:bob"}]})"));
  GetKafkaAclsOpts search;
  search.Principal = "User:alice";
  auto list = client->ACLV3Api.GetKafkaAcls(ctx, "c1", &search);
  ASSERT_TRUE(list) << list.Error.Text();
  // The colon is escaped in a query value, though the same character passes unchanged in a path
  // segment. Filters that were not set do not appear.
  EXPECT_EQ(server.Last().Target, "/kafka/v3/clusters/c1/acls?principal=User%3Aalice");
  EXPECT_EQ(list.Value.Data->at(0).ResourceType, "TOPIC");
  DeleteKafkaAclsOpts del;
  del.ResourceType = AclResourceType("TOPIC");
  auto gone = client->ACLV3Api.DeleteKafkaAcls(ctx, "c1", &del);
  ASSERT_TRUE(gone);
  EXPECT_EQ(server.Last().Query(), "resource_type=TOPIC");
  EXPECT_EQ(gone.Value.Data->at(0).Principal, "User:bob");
  del.ResourceType = 7;  // any value, formatted without a check
  client->ACLV3Api.DeleteKafkaAcls(ctx, "c1", &del);
  EXPECT_EQ(server.Last().Query(), "resource_type=7");
  CreateKafkaAclsOpts create;
  // The fields are given by position in the order of the JSON expected below. Empty strings are
  // written as "" and not dropped, unlike the empty second field of CreateLinkRequestData in the
  // link test.
  create.CreateAclRequestData = CreateAclRequestData{AclResourceType("GROUP"), "g", "", "User:x", "", "", ""};
  server.On("POST", "/kafka/v3/clusters/c1/acls", rt::Text(201, "created", "text/plain"));
  // A 201 with a plain-text body counts as success here, whereas GetKafkaCluster rejects a 200
  // that carries HTML.
  EXPECT_TRUE(client->ACLV3Api.CreateKafkaAcls(ctx, "c1", &create));
  EXPECT_EQ(server.Last().Body,
            "{\"resource_type\":\"GROUP\",\"resource_name\":\"g\",\"pattern_type\":\"\",\"principal\":\"User:x\","
            "\"host\":\"\",\"operation\":\"\",\"permission\":\"\"}\n");
}

TEST_F(ClientTest, Balancer) {
  server.On("GET", "/kafka/v3/clusters/c1/balancer", rt::JSON(200, R"({"status":"BALANCING"})"));
  server.On("GET", "/kafka/v3/clusters/c1/balancer/any-uneven-load",
            rt::JSON(200, R"({"status":"BALANCED","status_updated_at":"2024-05-01T10:00:00.5+02:00"})"));
  auto b = client->BalancerStatusV3Api.ClustersClusterIdBalancerGet(ctx, "c1");
  ASSERT_TRUE(b);
  EXPECT_EQ(b.Value.Status, "BALANCING");
  EXPECT_FALSE(b.Value.ErrorCode || b.Value.ErrorMessage);
  auto u = client->BalancerStatusV3Api.ClustersClusterIdBalancerAnyUnevenLoadGet(ctx, "c1");
  ASSERT_TRUE(u) << u.Error.Text();
  // The half second and the +02:00 offset come back as they were received, so the time is not
  // converted to UTC on the way.
  EXPECT_EQ(u.Value.StatusUpdatedAt.Format(), "2024-05-01T10:00:00.5+02:00");
  // A timestamp missing from the reply becomes the zero time, so callers test it with IsZero.
  EXPECT_TRUE(u.Value.PreviousStatusUpdatedAt.IsZero());
}

TEST_F(ClientTest, BrokerRemovalAndExclusions) {
  server.On("POST", "/kafka/v3/clusters/c1/brokers:delete", rt::JSON(202, R"({"data":[{"broker_id":3}]})"));
  ClustersClusterIdBrokersdeletePostOpts opts;
  // False is a value that was set, so it goes into the query. Leaving the option unset drops the
  // parameter, as the second call shows.
  opts.ShouldShutdown = false;
  opts.RemoveBrokersRequestData = RemoveBrokersRequestData{std::vector<std::int32_t>{3, 4}};
  auto r = client->BrokerApi.ClustersClusterIdBrokersdeletePost(ctx, "c1", &opts);
  ASSERT_TRUE(r) << r.Error.Text();
  rt::Recorded seen = server.Last();
  EXPECT_EQ(seen.Target, "/kafka/v3/clusters/c1/brokers:delete?should_shutdown=false");
  EXPECT_EQ(seen.Body, "{\"broker_ids\":[3,4]}\n");
  EXPECT_EQ(r.Value.Data->at(0).BrokerId, 3);
  client->BrokerApi.ClustersClusterIdBrokersdeletePost(ctx, "c1");  // no options: no query, no body
  EXPECT_EQ(server.Last().Target, "/kafka/v3/clusters/c1/brokers:delete");
  EXPECT_EQ(server.Last().Body, "");

  client->BrokerReplicaExclusionApi.ClustersClusterIdBrokerReplicaExclusionsBrokerIdGet(ctx, "c1", 7);
  EXPECT_EQ(server.Last().Target, "/kafka/v3/clusters/c1/broker-replica-exclusions/7");
  ClustersClusterIdBrokerReplicaExclusionsdeletePostOpts clear;
  // The nested braces make two exclusions, for brokers 5 and 6; both must arrive in one body and
  // in this order.
  clear.BrokerReplicaExclusionBatchRequestData =
      BrokerReplicaExclusionBatchRequestData{std::vector<BrokerReplicaExclusionRequestData>{{5, "r"}, {6, "r"}}};
  client->BrokerReplicaExclusionApi.ClustersClusterIdBrokerReplicaExclusionsdeletePost(ctx, "c1", &clear);
  EXPECT_EQ(server.Last().Body, "{\"data\":[{\"broker_id\":5,\"reason\":\"r\"},{\"broker_id\":6,\"reason\":\"r\"}]}\n");
}

TEST_F(ClientTest, BrokerTasks) {
  server.On("GET", "/kafka/v3/clusters/c1/brokers/-/tasks/remove-broker", rt::JSON(200, R"({
    "kind":"KafkaBrokerTaskList","metadata":{"self":"x","next":null},
    "data":[{"broker_id":3,"task_type":"remove-broker","task_status":"IN_PROGRESS",
             "sub_task_statuses":{"partition_reassignment_status":"IN_PROGRESS"},
             "created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:01:00Z",
             "error_message":null}]})"));
  // The operation takes no broker id and puts "-" in that place of the path itself.
  auto r = client->BrokerTaskApi.ClustersClusterIdBrokersTasksTaskTypeGet(ctx, "c1", BrokerTaskType("remove-broker"));
  ASSERT_TRUE(r) << r.Error.Text();
  EXPECT_FALSE(server.Last().Has("Content-Type"));
  const BrokerTaskData& t = r.Value.Data->at(0);
  EXPECT_EQ(t.TaskType, "remove-broker");
  EXPECT_FALSE(t.ShutdownScheduled);
  EXPECT_EQ(t.SubTaskStatuses->at("partition_reassignment_status"), "IN_PROGRESS");
  // From 10:00:00 to 10:01:00 is 60 seconds. Comparing the difference avoids spelling out an
  // absolute time.
  EXPECT_EQ(t.UpdatedAt.Unix - t.CreatedAt.Unix, 60);
  // The reply gives error_message as null and leaves out shutdown_scheduled; both end up unset, as
  // does a null next link in the metadata.
  EXPECT_FALSE(t.ErrorMessage);
  EXPECT_FALSE(r.Value.Metadata.Next);
  server.On("GET", "/kafka/v3/clusters/c1/brokers/-/tasks/remove-broker",
            rt::JSON(200, R"({"data":[{"created_at":"yesterday"}]})"));
  r = client->BrokerTaskApi.ClustersClusterIdBrokersTasksTaskTypeGet(ctx, "c1", BrokerTaskType("remove-broker"));
  ASSERT_NE(Generic(r.Error), nullptr);
  // Looks only for the field's path, which runs through the list without an index, and leaves the
  // rest of the message free to change.
  EXPECT_NE(Generic(r.Error)->Error().find("BrokerTaskDataList.data.created_at"), std::string::npos);

  server.On("GET", "/kafka/v3/clusters/c1/remove-broker-tasks/3", rt::JSON(200, R"({"broker_id":3})"));
  auto rb = client->RemoveBrokerTaskApi.ClustersClusterIdRemoveBrokerTasksBrokerIdGet(ctx, "c1", 3);
  ASSERT_TRUE(rb);
  EXPECT_FALSE(rb.Value.ShutdownScheduled);
}

TEST_F(ClientTest, BrokersAndTheirReplicas) {
  server.On("GET", "/kafka/v3/clusters/c1/brokers/4", rt::JSON(200, R"({"broker_id":4})"));
  server.On("GET", "/kafka/v3/clusters/c1/brokers/4/partition-replicas",
            rt::JSON(200, R"({"data":[{"topic_name":"t","partition_id":0,"broker_id":4,"is_in_sync":true}]})"));
  auto b = client->BrokerV3Api.ClustersClusterIdBrokersBrokerIdGet(ctx, "c1", 4);
  ASSERT_TRUE(b);
  // These three fields are optional, so a reply without them leaves them unset and a caller can
  // tell that from an empty host or port 0.
  EXPECT_FALSE(b.Value.Host || b.Value.Port || b.Value.Rack);
  ClustersClusterIdBrokersBrokerIdDeleteOpts del;
  del.ShouldShutdown = true;
  client->BrokerV3Api.ClustersClusterIdBrokersBrokerIdDelete(ctx, "c1", 4, &del);
  EXPECT_EQ(server.Last().Target, "/kafka/v3/clusters/c1/brokers/4?should_shutdown=true");
  auto v3 = client->BrokerV3Api.ClustersClusterIdBrokersBrokerIdPartitionReplicasGet(ctx, "c1", 4);
  auto rv3 = client->ReplicaV3Api.ClustersClusterIdBrokersBrokerIdPartitionReplicasGet(ctx, "c1", 4);
  ASSERT_TRUE(v3 && rv3);
  // The same endpoint is offered by two API groups. Both calls hit the one registered route and
  // must decode to equal values.
  EXPECT_EQ(v3.Value, rv3.Value);
  EXPECT_EQ(v3.Value.Data->size(), 1u);
  client->BrokerV3Api.ClustersClusterIdBrokersBrokerIdGet(ctx, "c1", -1);
  // The id is written as given, sign included; the client does not check its range.
  EXPECT_EQ(server.Last().Target, "/kafka/v3/clusters/c1/brokers/-1");
}

TEST_F(ClientTest, TethraLinksAndMirrors) {
  CreateKafkaLinkOpts create;
  create.CreateLinkRequestData = CreateLinkRequestData{"src", "", std::vector<ConfigData>{{"k", "v"}, {"n", std::nullopt}}};
  create.ValidateOnly = false;
  // The link name is a plain argument, so it is sent even when empty, as link_name=. ValidateOnly
  // is an option and appears because it was set.
  client->TethraV3Api.CreateKafkaLink(ctx, "c1", "", &create);
  EXPECT_EQ(server.Last().Target, "/kafka/v3/clusters/c1/links?link_name=&validate_only=false");
  // The empty second field is left out, but a config without a value is written as "value":null.
  // The configs of CreateTopicRequestData differ: there a missing value drops the key.
  EXPECT_EQ(server.Last().Body,
            "{\"source_cluster_id\":\"src\",\"configs\":[{\"name\":\"k\",\"value\":\"v\"},{\"name\":\"n\",\"value\":null}]}\n");
  server.On("GET", "/kafka/v3/clusters/c1/links/l", rt::JSON(200, R"({"link_name":"l","link_id":"a","tethra_id":"b","source_cluster_id":null})"));
  auto link = client->TethraV3Api.GetKafkaLink(ctx, "c1", "l");
  ASSERT_TRUE(link);
  EXPECT_EQ(link.Value.TethraId, "b");
  EXPECT_FALSE(link.Value.SourceClusterId);
  server.On("POST", "/kafka/v3/clusters/c1/links/l/mirrors:pause", rt::JSON(200, R"({"data":[
    {"mirror_topic_name":"a","error_message":null},{"mirror_topic_name":"b","error_message":"","error_code":null}]})"));
  UpdateKafkaMirrorTopicsPauseOpts pause;
  // A list that is set but empty is written as [], which the server can tell apart from a missing
  // list.
  pause.AlterMirrorsRequestData = AlterMirrorsRequestData{std::vector<std::string>{}};
  auto p = client->TethraV3Api.UpdateKafkaMirrorTopicsPause(ctx, "c1", "l", &pause);
  ASSERT_TRUE(p) << p.Error.Text();
  EXPECT_EQ(server.Last().Body, "{\"mirror_topic_names\":[]}\n");
  // The two entries separate null from the empty string: the first leaves the field unset, the
  // second sets it to "".
  EXPECT_FALSE(p.Value.Data->at(0).ErrorMessage);
  EXPECT_EQ(p.Value.Data->at(1).ErrorMessage, "");
  client->TethraV3Api.ListKafkaMirrorTopics(ctx, "c1");
  // With no link argument the path gets "-" in the link's place.
  EXPECT_EQ(server.Last().Target, "/kafka/v3/clusters/c1/links/-/mirrors");
  ListKafkaMirrorTopicsUnderLinkOpts filter;
  filter.MirrorStatus = MirrorTopicStatus("ACTIVE");
  client->TethraV3Api.ListKafkaMirrorTopicsUnderLink(ctx, "c1", "l", &filter);
  EXPECT_EQ(server.Last().Target, "/kafka/v3/clusters/c1/links/l/mirrors?mirror_status=ACTIVE");
}

TEST_F(ClientTest, Clusters) {
  server.On("GET", "/kafka/v3/clusters", rt::JSON(200, R"({"data":[{"cluster_id":"first"},{"cluster_id":"second"}]})"));
  auto r = client->ClusterV3Api.ClustersGet(ctx);
  ASSERT_TRUE(r);
  // Besides the target, this checks that the call made a single request.
  EXPECT_EQ(Only().Target, "/kafka/v3/clusters");
  ASSERT_EQ(r.Value.Data->size(), 2u);
  EXPECT_EQ(r.Value.Data->at(0).ClusterId, "first");
}

TEST_F(ClientTest, Configurations) {
  ClustersClusterIdBrokersBrokerIdConfigsalterPostOpts batch;
  // The second entry has an empty value, which must be written as "" and not left out.
  batch.AlterConfigBatchRequestData = AlterConfigBatchRequestData{
      std::vector<AlterConfigBatchRequestDataData>{{"a", "1", "0"}, {"b", "", "0"}}};
  // Broker 0 is an ordinary id; the path must contain the 0 and not treat it as unset.
  client->ConfigsV3Api.ClustersClusterIdBrokersBrokerIdConfigsalterPost(ctx, "c1", 0, &batch);
  EXPECT_EQ(server.Last().Target, "/kafka/v3/clusters/c1/brokers/0/configs:alter");
  EXPECT_EQ(server.Last().Body,
            "{\"data\":[{\"name\":\"a\",\"value\":\"1\",\"operation\":\"0\"},{\"name\":\"b\",\"value\":\"\",\"operation\":\"0\"}]}\n");
  ClustersClusterIdBrokersBrokerIdConfigsNamePutOpts put;
  // A model with no fields set still counts as a body and is sent as {}, unlike a missing option,
  // which sends an empty body.
  put.UpdateConfigRequestData = UpdateConfigRequestData{};
  client->ConfigsV3Api.ClustersClusterIdBrokersBrokerIdConfigsNamePut(ctx, "c1", 2, "min.insync.replicas", &put);
  EXPECT_EQ(server.Last().Target, "/kafka/v3/clusters/c1/brokers/2/configs/min.insync.replicas");
  EXPECT_EQ(server.Last().Body, "{}\n");
  server.On("GET", "/kafka/v3/clusters/c1/topics/t/configs",
            rt::JSON(404, R"({"error_code":40403,"message":"This server does not host this topic-partition."})"));
  server.On("GET", "/kafka/v3/clusters/c1/topics/-/configs", rt::JSON(404, R"({"error_code":40403,"message":"x"})"));
  // Both calls get a 404 with an Error-shaped body, so the difference in the models checked below
  // comes from the operation and not from the reply.
  auto one = client->ConfigsV3Api.ListKafkaTopicConfigs(ctx, "c1", "t");
  auto all = client->ConfigsV3Api.ListKafkaAllTopicConfigs(ctx, "c1");
  EXPECT_TRUE(Generic(one.Error)->Model().has_value());  // pattern B
  EXPECT_FALSE(Generic(all.Error)->Model().has_value());  // pattern A
  server.On("GET", "/kafka/v3/clusters/c1/broker-configs/x", rt::JSON(200, R"({"name":"x","value":null,"synonyms":[{"name":"y","value":""}]})"));
  auto cc = client->ConfigsV3Api.GetKafkaClusterConfig(ctx, "c1", "x");
  ASSERT_TRUE(cc);
  // The value is null and so unset, while the synonym's "" is kept as a set, empty string.
  EXPECT_FALSE(cc.Value.Value);
  EXPECT_EQ(cc.Value.Synonyms->at(0).Value, "");
}

TEST_F(ClientTest, ConsumerGroups) {
  server.On("GET", "/kafka/v3/clusters/c1/consumer-groups/g", rt::JSON(200, R"({"consumer_group_id":"g","consumers":{"related":"x"}})"));
  auto g = client->ConsumerGroupV3Api.GetKafkaConsumerGroup(ctx, "c1", "g");
  ASSERT_TRUE(g);
  EXPECT_EQ(g.Value.Consumer.Related, "");  // "consumers" is not "consumer"
  // The consumer id stands in the middle of the path, so an unescaped slash would shift all the
  // segments after it.
  client->ConsumerGroupV3Api.GetKafkaConsumerAssignment(ctx, "c1", "g", "con sumer/1", "t", 0);
  EXPECT_EQ(server.Last().Target,
            "/kafka/v3/clusters/c1/consumer-groups/g/consumers/con%20sumer%2F1/assignments/t/partitions/0");
}

TEST_F(ClientTest, PartitionsAndReassignments) {
  server.On("GET", "/kafka/v3/clusters/c1/topics/t/partitions",
            rt::JSON(200, R"({"data":[{"partition_id":0},{"partition_id":1},{"partition_id":2}]})"));
  auto p = client->PartitionV3Api.ListKafkaPartitions(ctx, "c1", "t");
  ASSERT_TRUE(p);
  EXPECT_EQ(p.Value.Data->size(), 3u);
  // Passing "-" as the topic name must give the same request as the operation that has no topic
  // argument, which works because "-" is not escaped.
  client->PartitionApi.ClustersClusterIdTopicsTopicNamePartitionsReassignmentGet(ctx, "c1", "-");
  std::string named = server.Last().Target;
  client->PartitionApi.ClustersClusterIdTopicsPartitionsReassignmentGet(ctx, "c1");
  EXPECT_EQ(named, server.Last().Target);
  EXPECT_EQ(named, "/kafka/v3/clusters/c1/topics/-/partitions/-/reassignment");
  server.On("GET", "/kafka/v3/clusters/c1/topics/t/partitions/1/reassignment", rt::JSON(200, R"({"adding_replicas":null})"));
  auto r = client->PartitionApi.ClustersClusterIdTopicsTopicNamePartitionsPartitionIdReassignmentGet(ctx, "c1", "t", 1);
  ASSERT_TRUE(r);
  // A null list is read as unset, not as an empty list.
  EXPECT_FALSE(r.Value.AddingReplicas);
}

TEST_F(ClientTest, Records) {
  ClustersClusterIdTopicsTopicNameRecordsPostOpts opts;
  ProduceRequest req;
  // Value is optional and has to be filled before Data can be set through it.
  req.Value = ProduceRequestData{};
  req.Value->Data = json::Raw();  // JSON null, written as null
  // A header without a value is sent with its name alone, whereas the raw JSON null in Data is
  // written out as null.
  req.Headers = {{"h", std::nullopt}};
  opts.ProduceRequest = req;
  server.On("POST", "/kafka/v3/clusters/c1/topics/t/records", rt::JSON(200, R"({"partition_id":1,"offset":4294967296})"));
  auto r = client->RecordsApi.ClustersClusterIdTopicsTopicNameRecordsPost(ctx, "c1", "t", &opts);
  ASSERT_TRUE(r) << r.Error.Text();
  EXPECT_EQ(server.Last().Body, "{\"headers\":[{\"name\":\"h\"}],\"value\":{\"data\":null}}\n");
  // 4294967296 is 2^32, which a 32-bit field would turn into 0.
  EXPECT_EQ(r.Value.Offset, 4294967296);  // Kafka offsets are 64-bit
  opts.ProduceRequest = ProduceRequest{};
  client->RecordsApi.ClustersClusterIdTopicsTopicNameRecordsPost(ctx, "c1", "t", &opts);
  EXPECT_EQ(server.Last().Body, "{}\n");
}

TEST_F(ClientTest, Replicas) {
  // Partition 2 and broker 5 differ on purpose, so swapped arguments would show in the path.
  client->ReplicaApi.ClustersClusterIdTopicsTopicNamePartitionsPartitionIdReplicasBrokerIdGet(ctx, "c1", "t", 2, 5);
  EXPECT_EQ(server.Last().Target, "/kafka/v3/clusters/c1/topics/t/partitions/2/replicas/5");
  server.On("GET", "/kafka/v3/clusters/c1/topics/-/partitions/-/replica-status",
            rt::JSON(200, R"({"data":[{"topic_name":"t","partition_id":0,"broker_id":1,"is_in_isr":true},{"topic_name":"t"}]})"));
  auto s = client->ReplicaStatusApi.ClustersClusterIdTopicsPartitionsReplicaStatusGet(ctx, "c1");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s.Value.Data->at(0).IsInIsr);
  // The second entry has just a topic name. Its missing flags read as false and its missing link
  // name as "", so these fields do not tell absent from false or empty.
  EXPECT_FALSE(s.Value.Data->at(1).IsInIsr);
  EXPECT_EQ(s.Value.Data->at(1).LinkName, "");
  client->ReplicaStatusApi.ClustersClusterIdTopicsTopicNamePartitionsReplicaStatusGet(ctx, "c1", "t");
  EXPECT_EQ(server.Last().Target, "/kafka/v3/clusters/c1/topics/t/partitions/-/replica-status");
}

TEST_F(ClientTest, Topics) {
  CreateKafkaTopicOpts opts;
  CreateTopicRequestData body = Topic("t");
  // One config with a value, one with none and one with an empty value. The body below keeps the
  // empty string but drops the key for the missing one.
  body.Configs = {{"cleanup.policy", "compact"}, {"absent", std::nullopt}, {"empty", ""}};
  opts.CreateTopicRequestData = body;
  client->TopicV3Api.CreateKafkaTopic(ctx, "c1", &opts);
  EXPECT_EQ(server.Last().Body,
            "{\"topic_name\":\"t\",\"configs\":[{\"name\":\"cleanup.policy\",\"value\":\"compact\"},{\"name\":\"absent\"},"
            "{\"name\":\"empty\",\"value\":\"\"}]}\n");
  server.On("GET", "/kafka/v3/clusters/c1/topics/t", rt::JSON(200, R"({"topic_name":"other","replication_factor":3})"));
  auto t = client->TopicV3Api.GetKafkaTopic(ctx, "c1", "t");
  ASSERT_TRUE(t);
  // The reply names a different topic than was asked for; the client passes on what the server
  // said and does not compare the two.
  EXPECT_EQ(t.Value.TopicName, "other");
  auto list = client->TopicV3Api.ListKafkaTopics(ctx, "c1");
  // No reply is registered for the topic list, so the server answers 404, and the response is
  // still there to read the status from.
  EXPECT_EQ(list.Response->StatusCode, 404);
}

}  // namespace
}  // namespace ostrel::restapi::kafkarestv3
