/*
 * Checks how API failures turn into ApiError values and which predicates then hold for them. A
 * table feeds status codes and bodies to ErrorFromResponse, and further tests cover the details
 * block, errors that come as bare Status text and errors made by the client. The rule behind the
 * rows is that a recognised reason in the body decides, and the status code steps in when the body
 * gives none.
 */
#include "platform/kube/errors.h"

#include <gtest/gtest.h>

namespace ostrel::kube {
namespace {

using Pred = bool (*)(const ApiError&);

// message is compared with Text(), not with the message field, so a row need not care whether the
// wording is stored or made on demand.
struct Case {
  const char* name;
  long http;
  const char* body;
  Pred expect;  // the one predicate (of those below) that must hold
  const char* message;
};

// Each row runs against the whole predicate list, so it also fails when a second predicate holds.
// The row with code 500 and reason ServerTimeout shows why: IsInternalError, which a plain 500
// maps to, must then be false.
TEST(ErrorFromResponse, StatusBodiesMapToPredicates) {
  // IsExpiredOrGone is left out because it overlaps IsGone and IsResourceExpired and would break
  // the rule of one match per row.
  const Pred all[] = {IsNotFound, IsAlreadyExists, IsConflict,   IsForbidden,      IsUnauthorized,
                      IsInvalid,  IsGone,          IsResourceExpired, IsTimeout,   IsServerTimeout,
                      IsTooManyRequests, IsInternalError, IsBadRequest};
  const Case cases[] = {
      {"not found", 404,
       R"j({"kind":"Status","apiVersion":"v1","status":"Failure","message":"configmaps \"x\" not found","reason":"NotFound","details":{"name":"x","kind":"configmaps"},"code":404})j",
       IsNotFound, "configmaps \"x\" not found"},
      {"already exists", 409,
       R"j({"kind":"Status","status":"Failure","message":"secrets \"s\" already exists","reason":"AlreadyExists","code":409})j",
       IsAlreadyExists, "secrets \"s\" already exists"},
      {"conflict", 409,
       R"j({"kind":"Status","status":"Failure","message":"the object has been modified","reason":"Conflict","code":409})j",
       IsConflict, "the object has been modified"},
      {"forbidden", 403, R"j({"kind":"Status","reason":"Forbidden","message":"no","code":403})j", IsForbidden, "no"},
      {"unauthorized", 401, R"j({"kind":"Status","reason":"Unauthorized","message":"Unauthorized","code":401})j",
       IsUnauthorized, "Unauthorized"},
      {"invalid with causes", 422,
       R"j({"kind":"Status","reason":"Invalid","message":"bad","code":422,"details":{"causes":[{"reason":"FieldValueRequired","message":"Required value","field":"spec.x"}]}})j",
       IsInvalid, "bad"},
      {"gone", 410, R"j({"kind":"Status","reason":"Gone","message":"too old","code":410})j", IsGone, "too old"},
      {"expired", 410, R"j({"kind":"Status","reason":"Expired","message":"too old resource version: 1 (2)","code":410})j",
       IsResourceExpired, "too old resource version: 1 (2)"},
      {"server timeout", 500, R"j({"kind":"Status","reason":"ServerTimeout","message":"slow","code":500})j",
       IsServerTimeout, "slow"},
      // Bodies that are not a Status: the reason follows the code.
      {"plain 404", 404, "404 page not found\n", IsNotFound,
       "the server responded with the status code 404: 404 page not found"},
      {"empty 504", 504, "", IsTimeout,
       "the server responded with the status code 504 but did not return more information"},
      {"plain 429", 429, "slow down", IsTooManyRequests, "the server responded with the status code 429: slow down"},
      {"plain 500", 500, "{}", IsInternalError, "the server responded with the status code 500: {}"},
      // A Status without a reason: the code decides.
      {"status without reason", 409, R"j({"kind":"Status","message":"m","code":409})j", IsConflict, "m"},
      {"unknown reason", 400, R"j({"kind":"Status","reason":"Unknown","message":"m","code":400})j", IsBadRequest, "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiError e = ErrorFromResponse(c.http, c.body);
    EXPECT_EQ(e.code, c.http);
    EXPECT_EQ(e.Text(), c.message);
    // The function pointers are compared, which gives true for the expected predicate and false
    // for the other twelve.
    for (Pred p : all) EXPECT_EQ(p(e), p == c.expect);
  }
}

TEST(ErrorFromResponse, KeepsDetails) {
  ApiError e = ErrorFromResponse(
      422,
      R"j({"kind":"Status","reason":"Invalid","message":"bad","code":422,"details":{"name":"n","group":"apps","kind":"statefulsets","causes":[{"reason":"FieldValueRequired","message":"Required value","field":"spec.x"}],"retryAfterSeconds":3}})j");
  // ASSERT ends the test here, since the lines below dereference the optional.
  ASSERT_TRUE(e.details);
  EXPECT_EQ(e.details->name, "n");
  EXPECT_EQ(e.details->group, "apps");
  EXPECT_EQ(e.details->retryAfterSeconds, 3);
  ASSERT_EQ(e.details->causes.size(), 1u);
  EXPECT_EQ(e.details->causes[0].field, "spec.x");
}

// No HTTP status comes with a watch event, so the code has to be taken from the JSON itself.
TEST(ErrorFromStatus, WatchErrorEvents) {
  ApiError e = ErrorFromStatus(
      R"j({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"too old resource version: 5 (100)","reason":"Expired","code":410})j");
  EXPECT_TRUE(IsResourceExpired(e));
  EXPECT_TRUE(IsExpiredOrGone(e));
  EXPECT_EQ(e.code, 410);
  // Without a reason in the text, code 410 alone must be enough for IsGone.
  ApiError g = ErrorFromStatus(R"j({"kind":"Status","status":"Failure","code":410})j");
  EXPECT_TRUE(IsGone(g));
  EXPECT_TRUE(IsExpiredOrGone(g));
  // Text that does not parse still gives an error value, which must not look like a signal to list
  // afresh.
  ApiError junk = ErrorFromStatus("not json");
  EXPECT_EQ(junk.code, 0);
  EXPECT_FALSE(IsExpiredOrGone(junk));
}

// An unknown kind and a failed connection must both stay distinct from NotFound, or a caller could
// conclude that the object is gone.
TEST(ClientErrors, NoKindMatchAndTransport) {
  ApiError nk = NoKindMatchError("platform.ostrel.example/v1beta1", "Kafka");
  EXPECT_TRUE(IsNoKindMatch(nk));
  EXPECT_FALSE(IsNotFound(nk));
  EXPECT_EQ(nk.Text(), "no matches for kind \"Kafka\" in version \"platform.ostrel.example/v1beta1\"");
  ApiError t = ClientError("connection refused");
  EXPECT_EQ(t.code, 0);
  EXPECT_FALSE(IsNotFound(t));
  EXPECT_FALSE(IsNoKindMatch(t));
}

}  // namespace
}  // namespace ostrel::kube
