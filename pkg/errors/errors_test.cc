#include "pkg/errors/errors.h"

#include <gtest/gtest.h>

namespace ostrel::errors {
namespace {

TEST(E, TakesTheCauseTextWhenNoMessageGiven) {
  auto e = E(KindInputValidationError, New("absolute path required"));
  const Error* rec = e.As<Error>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->message, "absolute path required");
  EXPECT_TRUE(rec->op.empty());
  EXPECT_EQ(e.Text(), "absolute path required");
}

TEST(E, LaterArgumentsReplaceEarlierOnes) {
  auto cause = New("boom");
  // A string after the cause replaces the cause's text; one before keeps its place.
  EXPECT_EQ(E(cause, "mine").As<Error>()->message, "mine");
  EXPECT_EQ(E("mine", cause).As<Error>()->message, "mine");
  auto e = E(Op("a.A"), Op("b.B"), KindAppIssue, KindHTTPError, "one", "two");
  EXPECT_EQ(e.As<Error>()->op.str(), "b.B");
  EXPECT_EQ(GetKind(e), KindHTTPError);
  EXPECT_EQ(e.Text(), "two");
  std::vector<std::uint8_t> bytes{'h', 'i'};
  EXPECT_EQ(E(bytes).Text(), "hi");
}

TEST(EDeathTest, NullArgumentsAreProgrammingFaults) {
  EXPECT_DEATH(E(Op("a.A"), ErrorValue()), "invalid input error type");
  EXPECT_DEATH(E(static_cast<const char*>(nullptr)), "invalid input error type");
}

TEST(Text, JoinsDistinctMessagesOfTheChain) {
  auto inner = E(Op("b.B"), KindK8sSecretIssue, "M2");
  auto outer = E(Op("a.A"), "M1", inner);
  EXPECT_EQ(outer.Text(), "M1: M2");
  EXPECT_EQ(GetKind(outer), KindK8sSecretIssue);
  auto ops = GetOps(outer);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].str(), "a.A");
  EXPECT_EQ(ops[1].str(), "b.B");

  // An operation and an inner record alone: the inner message appears once.
  auto wrapped = E(Op("c.C"), inner);
  EXPECT_EQ(wrapped.Text(), "M2");

  // Three levels: the outer message is "M1: M2", then both inner messages follow.
  auto three = E(Op("d.D"), outer);
  EXPECT_EQ(three.Text(), "M1: M2: M1: M2");
}

TEST(Text, ForeignCauseIsNotAppendedByTheWalk) {
  auto e = E("reading secret", New("not found"));
  EXPECT_EQ(e.Text(), "reading secret");
}

TEST(GetKind, OutermostPositiveKindWins) {
  EXPECT_EQ(GetKind(E("x", E(KindAppIssue, "y"))), KindAppIssue);
  EXPECT_EQ(GetKind(E(KindInputValidationError, E(KindAppIssue, "y"))), KindInputValidationError);
  EXPECT_EQ(GetKind(New("plain")), KindUnexpected);
  EXPECT_EQ(GetKind(ErrorValue()), KindUnexpected);
}

TEST(GetOps, ListsOneEntryPerRecord) {
  EXPECT_TRUE(GetOps(New("plain")).empty());
  auto ops = GetOps(E("outer", E(Op("app.delete"), "inner")));
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_TRUE(ops[0].empty());
  EXPECT_EQ(ops[1].str(), "app.delete");
}

TEST(Kind, TextForms) {
  EXPECT_EQ(String(KindOperatorIssue), "vanth operator");
  EXPECT_EQ(String(KindK8sSecretIssue), "reference secret issue");
  EXPECT_EQ(String(KindK8sConfigMapIssue), "reference configmap issue");
  EXPECT_EQ(String(KindInputValidationError), "unknown error kind");
  EXPECT_EQ(String(KindUnexpected), "unknown error kind");
}

TEST(WithPrefix, PrefixesTheCauseAndKeepsIt) {
  ErrorValue cause = E(KindInputValidationError, "bad input");
  ErrorValue w = WithPrefix("step failed: ", cause);
  EXPECT_EQ(w.Text(), "step failed: bad input");
  ASSERT_NE(w.As<WrappedError>(), nullptr);
  EXPECT_EQ(w.As<WrappedError>()->Cause().get(), cause.get());
}

}  // namespace
}  // namespace ostrel::errors
