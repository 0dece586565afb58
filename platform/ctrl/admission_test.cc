/*
 * Drives the webhook handler with literal review bodies, without a server, and checks refusals,
 * decoding, the answer's shape and the time budget. Handlers here are small lambdas that return a
 * fixed verdict, so what varies between cases is the body and the query.
 */
#include "platform/ctrl/admission.h"

#include <gtest/gtest.h>

namespace ostrel::ctrl::admission {
namespace {

// The cases follow the order of the checks in DecodeReview: each body passes the earlier checks
// and fails at the next one. The handler would allow everything, so a 400 shows that its verdict
// was not used.
TEST(Admission, ReviewsThatAreNotV1ReviewsWithAUidGet400) {
  auto h = Webhook([](const Request&) { return Response{true, 200, "", ""}; });
  struct Case {
    const char* body;
    const char* want;  // part of the plain-text answer
  } cases[] = {
      {"not json", "couldn't decode the admission review"},
      {"[1,2]", "not an object"},
      {R"({"apiVersion":"admission.k8s.io/v1beta1","kind":"AdmissionReview","request":{"uid":"u"}})",
       "expected an admission.k8s.io/v1 AdmissionReview"},
      {R"({"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview"})", "has no request"},
      {R"({"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","request":{"kind":{"kind":"Pod"}}})",
       "has no uid"},
  };
  for (const auto& c : cases) {
    HttpResponse out = h(HttpRequest{"POST", "/v", {}, "", c.body});
    EXPECT_EQ(out.status, 400) << c.body;
    EXPECT_NE(out.body.find(c.want), std::string::npos) << out.body;
    // Webhook sets a content type only for a verdict, so this pins the default of HttpResponse
    // that refusals rely on.
    EXPECT_EQ(out.content_type.rfind("text/plain", 0), 0u);
  }
}

TEST(Admission, TheRequestIsDecodedAndTheVerdictEchoesItsUid) {
  // The handler copies the request out here, so its fields can be checked after the call has
  // returned.
  Request seen;
  auto h = Webhook([&](const Request& r) {
    seen = r;
    return Response{false, 403, "Forbidden", "no <way>"};
  });
  std::string body = R"({"apiVersion":"admission.k8s.io/v1","kind":"AdmissionReview","request":{
    "uid":"705ab4f5","kind":{"group":"","version":"v1","kind":"Eviction"},"subResource":"eviction",
    "name":"kafka-1","namespace":"ops","operation":"CREATE","dryRun":true,
    "userInfo":{"username":"admin","uid":"u1","groups":["system:masters","system:authenticated"],
                "extra":{"b":["2"],"a":["1","x"]}},
    "object":{"kind":"Eviction"},"oldObject":null}})";
  // The "timeout" parameter replaces the default budget: 30000 ms less 2000 gives the 28000
  // expected below.
  HttpResponse out = h(HttpRequest{"POST", "/v", {{"timeout", "30s"}}, "", body});
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(seen.kind.kind, "Eviction");
  EXPECT_EQ(seen.subResource, "eviction");
  EXPECT_EQ(seen.name, "kafka-1");
  EXPECT_EQ(seen.namespace_, "ops");
  EXPECT_TRUE(seen.dryRun);
  EXPECT_EQ(seen.object["kind"], "Eviction");
  EXPECT_TRUE(seen.oldObject.is_null());
  EXPECT_EQ(seen.budget, std::chrono::milliseconds(28000));
  // The body lists "b" before "a"; the text must have them sorted.
  EXPECT_EQ(FormatUserInfo(seen.userInfo), "{admin u1 [system:masters system:authenticated] map[a:[1 x] b:[2]]}");
  auto review = json::Parse(out.body);
  ASSERT_TRUE(review);
  EXPECT_EQ((*review)["apiVersion"], "admission.k8s.io/v1");
  EXPECT_EQ((*review)["response"]["uid"], "705ab4f5");
  EXPECT_EQ((*review)["response"]["allowed"], false);
  EXPECT_EQ((*review)["response"]["status"]["code"], 403);
  EXPECT_EQ((*review)["response"]["status"]["reason"], "Forbidden");
  // The angle brackets must survive encoding and parsing unchanged.
  EXPECT_EQ((*review)["response"]["status"]["message"], "no <way>");
}

TEST(Admission, AnAllowWithoutMessageCarriesOnlyItsCode) {
  auto review = json::Parse(EncodeReview("u", Response{true, 200, "", ""}));
  ASSERT_TRUE(review);
  // Comparing the whole status object makes an empty "reason" or "message" key fail the test,
  // which checks on single keys would miss.
  EXPECT_EQ((*review)["response"]["status"], (json::Value{{"code", 200}}));
}

TEST(Admission, BudgetLeavesTheApiServerTwoSeconds) {
  // This result equals the fallback, so it cannot show that the text was read; the "1m" case below
  // does, with 60000 less 2000.
  EXPECT_EQ(BudgetFor("10s"), std::chrono::milliseconds(8000));
  EXPECT_EQ(BudgetFor("1m"), std::chrono::milliseconds(58000));
  EXPECT_EQ(BudgetFor(""), std::chrono::milliseconds(8000));
  EXPECT_EQ(BudgetFor("soon"), std::chrono::milliseconds(8000));
  // Too short to give up two seconds, so it is kept whole.
  EXPECT_EQ(BudgetFor("1500ms"), std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace ostrel::ctrl::admission
