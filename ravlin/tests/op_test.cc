// Operations: names, replies, requests, standard handling, destruction.
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cgrp/ravlin_cgrp_int.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_error.h"
#include "ravlin_int.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"
#include "ravlin_test_util.h"
#include "topic/ravlin_partition_list.h"

namespace {

struct QDel {
  void operator()(ravlin_q_t* q) const { ravlin_q_destroy_owner(q); }
};
using QPtr = std::unique_ptr<ravlin_q_t, QDel>;
QPtr NewQ() { return QPtr(ravlin_q_new0(nullptr, false, "test")); }

TEST(Op, Names) {
  EXPECT_STREQ(ravlin_op2str(RAVLIN_OP_ERR), "ERR");
  EXPECT_STREQ(ravlin_op2str(RAVLIN_OP_ERR | RAVLIN_OP_REPLY), "REPLY:ERR");
  EXPECT_STREQ(ravlin_op2str(RAVLIN_OP_ERR | RAVLIN_OP_CB), "ERR");
  EXPECT_STREQ(ravlin_op2str(66), "RAVLIN_OP_SET_TELEMETRY_BROKER");
  EXPECT_STREQ(ravlin_op2str(67 | RAVLIN_OP_REPLY), "REPLY:RAVLIN_OP_TERMINATE_TELEMETRY");
  EXPECT_STREQ(ravlin_op2str(RAVLIN_OP_ELECTLEADERS), "ELECTLEADERS");
  EXPECT_STREQ(ravlin_op2str(RAVLIN_OP_LOG), "LOG");
  EXPECT_DEATH(ravlin_op2str(RAVLIN_OP__END), "unknown op type");
  EXPECT_DEATH(ravlin_op_new0(RAVLIN_OP_NONE), "no size");
}

TEST(Op, ReplyWithoutOrToADisabledReplyQueueDestroys) {
  EXPECT_EQ(ravlin_op_reply(ravlin_op_new(RAVLIN_OP_WAKEUP), RAVLIN_RESP_ERR_NO_ERROR), 0);

  QPtr replyq = NewQ();
  ravlin_op_t* rko = ravlin_op_new(RAVLIN_OP_WAKEUP);
  rko->replyq = {ravlin_q_keep(replyq.get()), 4};
  ravlin_q_disable(replyq.get());
  EXPECT_EQ(ravlin_op_reply(rko, RAVLIN_RESP_ERR_NO_ERROR), 0);
  EXPECT_EQ(replyq->refcnt, 1);  // the op's reference was given back

  // Error replies carry the object's code.
  QPtr live = NewQ();
  rko = ravlin_op_new(RAVLIN_OP_WAKEUP);
  rko->replyq = {ravlin_q_keep(live.get()), 2};
  EXPECT_EQ(ravlin_op_error_reply(rko, ravlin_error_new(RAVLIN_RESP_ERR__STATE, "bad %d", 1)), 1);
  ravlin_op_t* reply = ravlin_q_pop(live.get(), 0, 0);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->err, RAVLIN_RESP_ERR__STATE);
  EXPECT_EQ(reply->version, 2);
  ravlin_error_t* error = ravlin_op_error_destroy(reply);
  EXPECT_STREQ(ravlin_error_string(error), "bad 1");
  ravlin_error_destroy(error);
}

ravlin_op_res_t CountingCb(ravlin_t*, ravlin_q_t* rkq, ravlin_op_t* rko) {
  auto* calls = static_cast<std::vector<std::pair<ravlin_resp_err_t, ravlin_q_t*>>*>(
      static_cast<void*>(rko->payload<ravlin_op_generic_s>()->ptr[0]));
  calls->emplace_back(rko->err, rkq);
  return RAVLIN_OP_RES_HANDLED;
}

TEST(Op, CallbackOpDestroyedUnservedSeesDestroyOnce) {
  std::vector<std::pair<ravlin_resp_err_t, ravlin_q_t*>> calls;
  ravlin_op_t* rko = ravlin_op_new_cb(nullptr, RAVLIN_OP_ELECTLEADERS, CountingCb);
  rko->payload<ravlin_op_generic_s>()->ptr[0] = &calls;
  ravlin_op_destroy(rko);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, RAVLIN_RESP_ERR__DESTROY);
  EXPECT_EQ(calls[0].second, nullptr);

  // Served once, the callback is cleared and destruction does not call it again.
  calls.clear();
  QPtr q = NewQ();
  rko = ravlin_op_new_cb(nullptr, RAVLIN_OP_ELECTLEADERS, CountingCb);
  rko->payload<ravlin_op_generic_s>()->ptr[0] = &calls;
  ravlin_q_enq(q.get(), rko);
  EXPECT_EQ(ravlin_q_serve(q.get(), 0, 0, RAVLIN_Q_CB_CALLBACK, nullptr, nullptr), 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, RAVLIN_RESP_ERR_NO_ERROR);
}

// A callback that handles its operation and asks the thread to yield: the
// serve stops after it, the rest stays queued, and the handled op is released
// (the leak checker of the test build would report it otherwise).
TEST(Op, CallbackThatYieldsAfterHandling) {
  QPtr q = NewQ();
  std::vector<std::pair<ravlin_resp_err_t, ravlin_q_t*>> calls;
  for (int i = 0; i < 2; i++) {
    ravlin_op_t* rko = ravlin_op_new_cb(nullptr, RAVLIN_OP_ELECTLEADERS, [](ravlin_t* rk, ravlin_q_t* rkq, ravlin_op_t* rko) {
      ravlin_yield_thread_set();
      return CountingCb(rk, rkq, rko);
    });
    rko->payload<ravlin_op_generic_s>()->ptr[0] = &calls;
    ravlin_q_enq(q.get(), rko);
  }
  EXPECT_EQ(ravlin_q_serve(q.get(), 0, 0, RAVLIN_Q_CB_CALLBACK, nullptr, nullptr), 1);
  EXPECT_EQ(ravlin_q_len(q.get()), 1);
  EXPECT_EQ(calls.size(), 1u);  // not called again for destruction
  EXPECT_EQ(ravlin_q_pop(q.get(), 0, 0), nullptr);  // the pop yields after the second
  EXPECT_EQ(ravlin_q_len(q.get()), 0);
  EXPECT_EQ(calls.size(), 2u);
}

TEST(Op, DestroyRepliesAreDroppedInCallbackAndEventModes) {
  for (auto mode : {RAVLIN_Q_CB_CALLBACK, RAVLIN_Q_CB_EVENT}) {
    QPtr q = NewQ();
    ravlin_op_t* rko = ravlin_op_new(RAVLIN_OP_METADATA | RAVLIN_OP_REPLY);
    rko->err = RAVLIN_RESP_ERR__DESTROY;
    ravlin_q_enq(q.get(), rko);
    bool reached = false;
    auto cb = [](ravlin_t*, ravlin_q_t*, ravlin_op_t*, ravlin_q_cb_type_t, void* opaque) {
      *static_cast<bool*>(opaque) = true;
      return RAVLIN_OP_RES_PASS;
    };
    EXPECT_EQ(ravlin_q_pop_serve(q.get(), 0, 0, mode, cb, &reached), nullptr);
    EXPECT_FALSE(reached);
    // Returned untouched in force-return mode.
    rko = ravlin_op_new(RAVLIN_OP_METADATA | RAVLIN_OP_REPLY);
    rko->err = RAVLIN_RESP_ERR__DESTROY;
    ravlin_q_enq(q.get(), rko);
    EXPECT_EQ(ravlin_q_pop_serve(q.get(), 0, 0, RAVLIN_Q_CB_FORCE_RETURN, nullptr, nullptr), rko);
    ravlin_op_destroy(rko);
  }
}

TEST(Op, RequestsAndLateReplies) {
  QPtr dest = NewQ();
  // Nobody answers: a time-out of 0 does not wait.
  EXPECT_EQ(ravlin_op_req(dest.get(), ravlin_op_new(RAVLIN_OP_WAKEUP), 0), nullptr);
  ravlin_op_t* late = ravlin_q_pop(dest.get(), 0, 0);
  ASSERT_NE(late, nullptr);
  ASSERT_NE(late->replyq.q, nullptr);
  // The requester is gone: the reply is answered by the disabled temporary queue and destroyed.
  EXPECT_EQ(ravlin_op_reply(late, RAVLIN_RESP_ERR_NO_ERROR), 0);

  // A server thread answers.
  std::thread server([&] {
    ravlin_op_t* req = ravlin_q_pop(dest.get(), -1, 0);
    ravlin_op_reply(req, RAVLIN_RESP_ERR__NOENT);
  });
  EXPECT_EQ(ravlin_op_err_destroy(ravlin_op_req2(dest.get(), RAVLIN_OP_WAKEUP)),
            RAVLIN_RESP_ERR__NOENT);
  server.join();
  EXPECT_EQ(ravlin_op_err_destroy(nullptr), RAVLIN_RESP_ERR__TIMED_OUT);
  ravlin_error_t* error = ravlin_op_error_destroy(nullptr);
  EXPECT_EQ(ravlin_error_code(error), RAVLIN_RESP_ERR__TIMED_OUT);
  EXPECT_STREQ(ravlin_error_string(error), "Operation timed out");
  ravlin_error_destroy(error);
}

TEST(Op, ErrorOpsCutTextsAndPrint) {
  QPtr q = NewQ();
  std::string big(3000, 'e');
  ravlin_q_op_err(q.get(), RAVLIN_RESP_ERR__FAIL, "%s", big.c_str());
  ravlin_test::TestHandle th;
  ravlin_test::TestTopic topic(&th.rk, "orders");
  ravlin_toppar_t* rktp = topic.NewPartition(3);
  ravlin_consumer_err(q.get(), 2, RAVLIN_RESP_ERR__PARTITION_EOF, 5, nullptr, rktp, 42, "eof at %d", 42);
  ravlin_toppar_destroy(rktp);  // the op holds its own reference

  ravlin_op_t* err = ravlin_q_pop(q.get(), 0, 0);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(std::strlen(err->payload<ravlin_op_err_s>()->errstr), 2047u);
  ravlin_op_destroy(err);

  ravlin_op_t* cerr = ravlin_q_pop(q.get(), 0, 0);
  ASSERT_NE(cerr, nullptr);
  EXPECT_EQ(cerr->payload<ravlin_op_err_s>()->partition, 3);
  EXPECT_EQ(cerr->payload<ravlin_op_err_s>()->broker_id, 2);
  EXPECT_EQ(cerr->version, 5);
  char* text = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&text, &len);
  ravlin_op_print(fp, "X", cerr);
  std::fclose(fp);
  std::string out(text, len);
  std::free(text);
  EXPECT_NE(out.find("X Type: CONSUMER_ERR (0x3), Version: 5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("X Error: Broker: No more messages\n"), std::string::npos) << out;
  EXPECT_NE(out.find(") orders [3] v1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("X Offset: 42\nX Reason: eof at 42\n"), std::string::npos) << out;
  ravlin_op_destroy(cerr);
}

/* The per-type lines of a fetched message, a delivery report and a commit. */
TEST(Op, PrintShowsEachTypesPayload) {
  auto print = [](ravlin_op_t* rko) {
    char* text = nullptr;
    size_t len = 0;
    FILE* fp = open_memstream(&text, &len);
    ravlin_op_print(fp, "P", rko);
    std::fclose(fp);
    std::string out(text, len);
    std::free(text);
    ravlin_op_destroy(rko);
    return out;
  };
  ravlin_op_t* fetch = ravlin_op_new(RAVLIN_OP_FETCH);
  fetch->payload<ravlin_op_fetch_s>()->rkm.rkm_rkmessage.offset = 77;
  EXPECT_NE(print(fetch).find("P Offset: 77\n"), std::string::npos);

  EXPECT_NE(print(ravlin_op_new(RAVLIN_OP_DR)).find("P 0 messages on (n/a)\n"), std::string::npos);

  ravlin_op_t* commit = ravlin_op_new(RAVLIN_OP_OFFSET_COMMIT);
  int opaque = 0;
  commit->payload<ravlin_op_cgrp_s>()->opaque = &opaque;
  commit->payload<ravlin_op_cgrp_s>()->partitions = ravlin_topic_partition_list_new(2);
  ravlin_topic_partition_list_add(commit->payload<ravlin_op_cgrp_s>()->partitions, "t", 0);
  ravlin_topic_partition_list_add(commit->payload<ravlin_op_cgrp_s>()->partitions, "t", 1);
  char opaque_text[32];
  std::snprintf(opaque_text, sizeof opaque_text, "%p", static_cast<void*>(&opaque));
  std::string out = print(commit);
  EXPECT_NE(out.find("P Callback: "), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("(opaque ") + opaque_text + ")\nP 2 partitions\n"), std::string::npos) << out;
}

TEST(Op, LogQueueGetsLogOps) {
  ravlin_t rk;
  std::strcpy(rk.name, "ravlin#producer-1");
  rk.conf.log.log_queue = 1;
  rk.conf.log.log_thread_name = 0;
  rk.log_q = ravlin_q_new0(&rk, false, "log");
  ravlin_log(&rk, 4, "A_FACILITY_NAME_LONGER_THAN_SIXTY_THREE_CHARACTERS_XXXXXXXXXXXXXXXXXXX",
             "queued %d", 1);
  ravlin_q_enq(rk.log_q, ravlin_op_new(RAVLIN_OP_WAKEUP));
  ravlin_log(&rk, 3, "ERROR", "second");
  // Log lines (priority 1) are ahead of normal ops.
  ravlin_op_t* rko = ravlin_q_pop(rk.log_q, 0, 0);
  ASSERT_NE(rko, nullptr);
  EXPECT_EQ(rko->type, RAVLIN_OP_LOG);
  EXPECT_EQ(rko->prio, 1);
  EXPECT_EQ(rko->payload<ravlin_op_log_s>()->level, 4);
  EXPECT_EQ(std::strlen(rko->payload<ravlin_op_log_s>()->fac), 63u);
  EXPECT_STREQ(rko->payload<ravlin_op_log_s>()->str, "queued 1");
  ravlin_op_destroy(rko);
  rko = ravlin_q_pop(rk.log_q, 0, 0);
  EXPECT_STREQ(rko->payload<ravlin_op_log_s>()->str, "second");
  ravlin_op_destroy(rko);
  ravlin_q_destroy_owner(rk.log_q);
}

}  // namespace
