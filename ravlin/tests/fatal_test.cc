// The fatal-error record of a handle and how a fatal error is raised.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ravlin_handle.h"
#include "core/ravlin_error.h"
#include "ravlin_int.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"

namespace {

thread_local std::vector<std::string>* fatal_lines = nullptr;
void CaptureFatalLog(const ravlin_t*, int level, const char* fac, const char* buf) {
  fatal_lines->push_back(std::to_string(level) + " " + fac + " " + buf);
}

class FatalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fatal_lines = &log;
    rk.conf.log.log_cb = CaptureFatalLog;
    rk.conf.log.log_thread_name = 0;
    rk.rep_q = ravlin_q_new0(&rk, false, "rep");
    rk.ops_q = ravlin_q_new0(&rk, false, "ops");
  }
  void TearDown() override {
    ravlin_q_destroy_owner(rk.rep_q);
    ravlin_q_destroy_owner(rk.ops_q);
    if (rk.consumer_q) ravlin_q_destroy_owner(rk.consumer_q);
    fatal_lines = nullptr;
  }
  ravlin_t rk;
  std::vector<std::string> log;
};

TEST_F(FatalTest, FirstIsFinal) {
  char buf[64];
  EXPECT_EQ(ravlin_fatal_error(&rk, buf, sizeof buf), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(ravlin_get_fatal_error(&rk), nullptr);
  EXPECT_EQ(ravlin_set_fatal_error(&rk, RAVLIN_RESP_ERR_PRODUCER_FENCED, "fenced by %s", "peer"), 1);
  rk.conf.log.log_level = 7;
  rk.conf.log.debug = RAVLIN_DBG_GENERIC;
  EXPECT_EQ(ravlin_set_fatal_error(&rk, RAVLIN_RESP_ERR__STATE, "second"), 0);
  EXPECT_EQ(rk.fatal.cnt, 2);
  EXPECT_EQ(ravlin_fatal_error(&rk, buf, sizeof buf), RAVLIN_RESP_ERR_PRODUCER_FENCED);
  EXPECT_STREQ(buf, "fenced by peer");
  char small[6];
  ravlin_fatal_error(&rk, small, sizeof small);
  EXPECT_STREQ(small, "fence");
  ravlin_error_t* error = ravlin_get_fatal_error(&rk);
  EXPECT_TRUE(ravlin_error_is_fatal(error));
  EXPECT_EQ(ravlin_error_code(error), RAVLIN_RESP_ERR_PRODUCER_FENCED);
  EXPECT_STREQ(ravlin_error_string(error), "fenced by peer");
  ravlin_error_destroy(error);
  // Without error events: logged at error level; the suppressed one only at debug level.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "3 ERROR Fatal error: Broker: There is a newer producer with the same "
                    "transactionalId which fences the current one: fenced by peer");
  EXPECT_EQ(log[1], "7 FATAL Suppressing subsequent fatal error: _STATE");
  // A producer purges what it holds queued.
  ravlin_op_t* purge = ravlin_q_pop(rk.ops_q, 0, 0);
  ASSERT_NE(purge, nullptr);
  EXPECT_EQ(purge->type, RAVLIN_OP_PURGE);
  EXPECT_EQ(purge->payload<ravlin_op_purge_s>()->flags, 5);
  ravlin_op_destroy(purge);
  EXPECT_EQ(ravlin_q_len(rk.ops_q), 0);  // only once
}

TEST_F(FatalTest, TestFatalErrorWithErrorEvents) {
  rk.conf.enabled_events = RAVLIN_EVENT_ERROR;
  EXPECT_EQ(ravlin_test_fatal_error(&rk, RAVLIN_RESP_ERR__FAIL, "boom"), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(ravlin_test_fatal_error(&rk, RAVLIN_RESP_ERR__FAIL, "again"),
            RAVLIN_RESP_ERR__PREV_IN_PROGRESS);
  ravlin_op_t* rko = ravlin_q_pop(rk.rep_q, 0, 0);
  ASSERT_NE(rko, nullptr);
  EXPECT_EQ(rko->type, RAVLIN_OP_ERR);
  EXPECT_EQ(rko->err, RAVLIN_RESP_ERR__FATAL);
  EXPECT_STREQ(rko->payload<ravlin_op_err_s>()->errstr,
               "Fatal error: Local: Communication failure with broker: test_fatal_error: boom");
  ravlin_op_destroy(rko);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("0 FATAL Fatal error: ", 0), 0u) << log[0];
}

TEST_F(FatalTest, ConsumerWithGroupGetsConsumerError) {
  rk.type = RAVLIN_CONSUMER;
  rk.cgrp = reinterpret_cast<ravlin_cgrp_t*>(&rk);  // only tested for presence
  rk.consumer_q = ravlin_q_new0(&rk, true, "consumer");
  EXPECT_EQ(ravlin_set_fatal_error(&rk, RAVLIN_RESP_ERR_FENCED_INSTANCE_ID, "fenced"), 1);
  ravlin_op_t* rko = ravlin_q_pop(rk.consumer_q, 0, 0);
  ASSERT_NE(rko, nullptr);
  EXPECT_EQ(rko->type, RAVLIN_OP_CONSUMER_ERR);
  EXPECT_EQ(rko->err, RAVLIN_RESP_ERR__FATAL);
  EXPECT_EQ(rko->payload<ravlin_op_err_s>()->offset, -1001);
  EXPECT_EQ(rko->payload<ravlin_op_err_s>()->broker_id, -1);
  ravlin_op_destroy(rko);
  EXPECT_EQ(ravlin_q_len(rk.ops_q), 0);  // consumers purge nothing
}

TEST(ErrorObject, AccessorsCopiesAndLegacy) {
  EXPECT_EQ(ravlin_error_code(nullptr), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_STREQ(ravlin_error_string(nullptr), "");
  EXPECT_STREQ(ravlin_error_name(nullptr), "");
  EXPECT_FALSE(ravlin_error_is_fatal(nullptr));

  const char* empty_fmt = "";
  ravlin_error_t* plain = ravlin_error_new(RAVLIN_RESP_ERR__TIMED_OUT, empty_fmt);
  EXPECT_STREQ(ravlin_error_string(plain), "Local: Timed out");
  EXPECT_STREQ(ravlin_error_name(plain), "_TIMED_OUT");
  ravlin_error_destroy(plain);

  ravlin_error_t* e = ravlin_error_new_fatal(RAVLIN_RESP_ERR__STATE, "state %d", 9);
  ravlin_error_set_retriable(e);
  ravlin_error_t* copy = ravlin_error_copy(e);
  ravlin_error_destroy(e);
  EXPECT_TRUE(ravlin_error_is_fatal(copy));
  EXPECT_TRUE(ravlin_error_is_retriable(copy));
  EXPECT_FALSE(ravlin_error_txn_requires_abort(copy));
  EXPECT_STREQ(ravlin_error_string(copy), "state 9");

  char buf[5];
  EXPECT_EQ(ravlin_error_to_legacy(copy, buf, sizeof buf), RAVLIN_RESP_ERR__STATE);
  EXPECT_STREQ(buf, "stat");
}

TEST(ResultObjects, TopicAclAndNode) {
  ravlin_topic_result_t* t = ravlin_topic_result_new("orders", -1, RAVLIN_RESP_ERR_NO_ERROR, nullptr);
  EXPECT_STREQ(ravlin_topic_result_name(t), "orders");
  EXPECT_EQ(ravlin_topic_result_error_string(t), nullptr);
  ravlin_topic_result_free(t);
  t = ravlin_topic_result_new("orders", 3, RAVLIN_RESP_ERR_TOPIC_ALREADY_EXISTS, "exists");
  EXPECT_STREQ(ravlin_topic_result_name(t), "ord");
  EXPECT_EQ(ravlin_topic_result_error(t), RAVLIN_RESP_ERR_TOPIC_ALREADY_EXISTS);
  EXPECT_STREQ(ravlin_topic_result_error_string(t), "exists");
  ravlin_topic_result_destroy(t);

  ravlin_acl_result_t* a = ravlin_acl_result_new(ravlin_error_new(RAVLIN_RESP_ERR__FAIL, nullptr));
  EXPECT_EQ(ravlin_error_code(ravlin_acl_result_error(a)), RAVLIN_RESP_ERR__FAIL);
  ravlin_acl_result_destroy(a);

  ravlin_Node_t* n = ravlin_Node_new(7, "kafka-0", 65535, nullptr);
  ravlin_Node_t* c = ravlin_Node_copy(n);
  ravlin_Node_destroy(n);
  EXPECT_EQ(ravlin_Node_id(c), 7);
  EXPECT_STREQ(ravlin_Node_host(c), "kafka-0");
  EXPECT_EQ(ravlin_Node_port(c), 65535);
  EXPECT_EQ(ravlin_Node_rack(c), nullptr);
  ravlin_Node_free(c);
}

}  // namespace
