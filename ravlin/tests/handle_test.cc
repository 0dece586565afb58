// Handles without a broker: creation and its refusals, names, junk
// bootstrap lists, the consumer without a group, destruction, the background
// thread, the dispatcher's rows and the event interface; the accessors and
// the dump of a handle on the mock cluster, and the crash report's dump.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ravlin_event.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_poll.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "ravlin_mock.h"
#include "ravlin_test_util.h"

using ravlin_test::LogCapture;
using ravlin_test::MakeConf;
using ravlin_test::TestHandle;
using ravlin_test::WaitUntil;

TEST(Handle, NullConfigurationAndInstanceNames) {
  ravlin_t *a = ravlin_new(RAVLIN_PRODUCER, nullptr, nullptr, 0);
  ASSERT_NE(a, nullptr);
  ravlin_t *b = ravlin_new(RAVLIN_CONSUMER, MakeConf({{"client.id", "app"}}), nullptr, 0);
  ASSERT_NE(b, nullptr);
  int na, nb;
  ASSERT_EQ(std::sscanf(a->name, "ravlin#producer-%d", &na), 1) << a->name;
  ASSERT_EQ(std::sscanf(b->name, "app#consumer-%d", &nb), 1) << b->name;
  EXPECT_EQ(nb, na + 1);
  EXPECT_EQ(b->consumer_q, b->rep_q); /* no group: the reply queue */
  EXPECT_GT(ravlin_thread_cnt(), 0);
  ravlin_destroy(a);
  ravlin_destroy(b);
  EXPECT_EQ(ravlin_wait_destroyed(5000), 0);
  EXPECT_EQ(ravlin_thread_cnt(), 0);
}

TEST(Handle, ServesWarningOnlySettingsAndStatistics) {
  // group.id on a producer is only a warning; an idempotent producer and
  // statistics are served.
  for (auto prop : {std::pair{"group.id", "g"}, std::pair{"enable.idempotence", "true"},
                    std::pair{"statistics.interval.ms", "1000"}}) {
    ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, MakeConf({prop}), nullptr, 0);
    ASSERT_NE(rk, nullptr) << prop.first;
    ravlin_destroy(rk);
  }
}

TEST(Handle, DebugForcesLogLevelSeven) {
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"debug", "broker"}, {"log_level", "3"}}), nullptr, 0);
  ASSERT_NE(rk, nullptr);
  EXPECT_EQ(rk->conf.log.log_level, 7);
  ravlin_destroy(rk);
}

TEST(Handle, JunkBootstrapListsAreReportedNotFatal) {
  struct Case {
    const char *list;
    int brokers;
    const char *line;
  } cases[] = {
      {" , ,", 0, "No brokers configured"},
      {"h:99999", 0, "parse error: invalid port \"99999\""},
      {"a:1,ssl://b:2,c:3", 1, "does not match security.protocol setting \"plaintext\""},
      {"a:1,a:1", 1, nullptr},
  };
  for (const auto &c : cases) {
    LogCapture::Get().Clear();
    ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"bootstrap.servers", c.list}}), nullptr, 0);
    ASSERT_NE(rk, nullptr) << c.list;
    EXPECT_EQ(rk->broker_cnt.load(), c.brokers) << c.list;
    if (c.line) {
      EXPECT_TRUE(LogCapture::Get().Has(c.line)) << c.list << "\n" << LogCapture::Get().Dump();
    }
    if (c.brokers == 0) {
      EXPECT_TRUE(LogCapture::Get().Has("3|ERROR|No brokers configured")) << LogCapture::Get().Dump();
    }
    ravlin_destroy(rk);
  }
  // With error events enabled the report is an event on the reply queue.
  ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", ","}});
  ravlin_conf_set_events(conf, RAVLIN_EVENT_ERROR);
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, nullptr, 0);
  ravlin_queue_t *q = ravlin_queue_get_main(rk);
  ravlin_event_t *ev = ravlin_queue_poll(q, 1000);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ravlin_event_type(ev), RAVLIN_EVENT_ERROR);
  EXPECT_EQ(ravlin_event_error(ev), RAVLIN_RESP_ERR__ALL_BROKERS_DOWN);
  EXPECT_STREQ(ravlin_event_error_string(ev), "No brokers configured");
  ravlin_event_destroy(ev);
  ravlin_queue_destroy(q);
  ravlin_destroy(rk);
}

TEST(Handle, ConsumerWithoutGroup) {
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, MakeConf({}), nullptr, 0);
  ASSERT_NE(rk, nullptr);
  ravlin_message_t *m = ravlin_consumer_poll(rk, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->err, RAVLIN_RESP_ERR__UNKNOWN_GROUP);
  ravlin_message_destroy(m);
  EXPECT_EQ(ravlin_poll_set_consumer(rk), RAVLIN_RESP_ERR__UNKNOWN_GROUP);
  EXPECT_EQ(ravlin_consumer_close(rk), RAVLIN_RESP_ERR__UNKNOWN_GROUP);
  ravlin_error_t *error = ravlin_consumer_close_queue(rk, nullptr);
  EXPECT_EQ(ravlin_error_code(error), RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_STREQ(ravlin_error_string(error), "Queue must be specified");
  ravlin_error_destroy(error);
  EXPECT_EQ(ravlin_consumer_closed(rk), 0);
  EXPECT_EQ(ravlin_queue_get_consumer(rk), nullptr);
  // A consumer error on the consumer queue comes back as a message.
  ravlin_consumer_err(rk->consumer_q, 3, RAVLIN_RESP_ERR__TRANSPORT, 0, nullptr, nullptr, 42, "x");
  m = ravlin_consume0(rk, rk->consumer_q, 1000);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->err, RAVLIN_RESP_ERR__TRANSPORT);
  EXPECT_EQ(m->len, 1u);
  EXPECT_EQ(std::string(static_cast<char *>(m->payload), m->len), "x");
  EXPECT_EQ(ravlin_message_errstr(m), m->payload);
  EXPECT_EQ(m->offset, 42);
  ravlin_message_destroy(m);
  EXPECT_EQ(ravlin_consume0(rk, rk->consumer_q, 0), nullptr);
  EXPECT_EQ(ravlin_last_error(), RAVLIN_RESP_ERR__TIMED_OUT);
  ravlin_destroy(rk);
}

TEST(Handle, HundredHandlesLeaveNoThreads) {
  std::vector<ravlin_t *> handles;
  for (int i = 0; i < 100; i++) {
    ravlin_t *rk = ravlin_new(i % 2 ? RAVLIN_CONSUMER : RAVLIN_PRODUCER,
                              MakeConf({{"bootstrap.servers", "127.0.0.1:1"}, {"reconnect.backoff.ms", "10"}}),
                              nullptr, 0);
    ASSERT_NE(rk, nullptr);
    handles.push_back(rk);
    if (handles.size() == 10) {
      for (ravlin_t *h : handles) ravlin_destroy(h);
      handles.clear();
    }
  }
  EXPECT_EQ(ravlin_wait_destroyed(10000), 0);
  EXPECT_EQ(ravlin_thread_cnt(), 0);
}

TEST(Handle, WaitDestroyed) {
  EXPECT_EQ(ravlin_wait_destroyed(0), 0);
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, MakeConf({}), nullptr, 0);
  EXPECT_EQ(ravlin_wait_destroyed(0), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(ravlin_last_error(), RAVLIN_RESP_ERR__TIMED_OUT);
  std::thread t([rk] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ravlin_destroy(rk);
  });
  EXPECT_EQ(ravlin_wait_destroyed(-1), 0); /* -1 waits without limit */
  t.join();
}

TEST(Handle, DestroyFlagsAreLogged) {
  LogCapture::Get().Clear();
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"debug", "generic"}}), nullptr, 0);
  ravlin_destroy_flags(rk, RAVLIN_DESTROY_F_NO_CONSUMER_CLOSE);
  EXPECT_TRUE(LogCapture::Get().Has("Terminating instance (destroy flags NoConsumerClose (0x8))"))
      << LogCapture::Get().Dump();
  EXPECT_TRUE(LogCapture::Get().Has("Internal main thread termination done"));
}

namespace {
std::atomic<int> bg_events{0};
std::atomic<ravlin_t *> bg_destroy_from_cb{nullptr};
void BackgroundCb(ravlin_t *rk, ravlin_event_t *rkev, void *) {
  if (ravlin_event_type(rkev) == RAVLIN_EVENT_ERROR) bg_events++;
  if (bg_destroy_from_cb.load() == rk) ravlin_destroy(rk); /* an application bug: refused */
  ravlin_event_destroy(rkev);
}
}  // namespace

TEST(Background, EventsReachTheCallbackNotThePoll) {
  bg_events = 0;
  LogCapture::Get().Clear();
  ravlin_conf_t *conf = MakeConf({});
  ravlin_conf_set_background_event_cb(conf, BackgroundCb);
  ravlin_conf_set_events(conf, RAVLIN_EVENT_ERROR);
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, nullptr, 0);
  ASSERT_NE(rk, nullptr);
  ravlin_queue_t *bg1 = ravlin_queue_get_background(rk);
  ravlin_queue_t *bg2 = ravlin_queue_get_background(rk);
  ASSERT_NE(bg1, nullptr);
  EXPECT_EQ(bg1->rkqu_q, bg2->rkqu_q); /* one queue, one thread */
  ravlin_q_op_err(bg1->rkqu_q, RAVLIN_RESP_ERR__TRANSPORT, "boom");
  EXPECT_TRUE(WaitUntil([] { return bg_events.load() == 1; }, kEventWaitMs));
  // A destroy from the background thread is refused and logged.
  bg_destroy_from_cb = rk;
  ravlin_q_op_err(bg1->rkqu_q, RAVLIN_RESP_ERR__TRANSPORT, "again");
  EXPECT_TRUE(WaitUntil([] { return LogCapture::Get().Has("called from libravlin owned thread"); }, kEventWaitMs));
  bg_destroy_from_cb = nullptr;
  // Non-event ops are served by the dispatcher; unserved events are purged at the end.
  ravlin_q_t *q = bg1->rkqu_q;
  ravlin_queue_destroy(bg1);
  ravlin_queue_destroy(bg2);
  (void)q;
  ravlin_destroy(rk);
  EXPECT_EQ(ravlin_wait_destroyed(5000), 0);
}

TEST(Dispatcher, Rows) {
  struct Seen {
    int err = 0, throttle = 0, stats = 0, log = 0;
    std::string reason;
  };
  static Seen seen;
  seen = Seen();
  TestHandle th({{"log_level", "6"}});
  th.rk.conf.error_cb = reinterpret_cast<void *>(+[](ravlin_t *, int, const char *reason, void *) {
    seen.err++;
    seen.reason = reason;
  });
  th.rk.conf.throttle_cb = reinterpret_cast<void *>(+[](ravlin_t *, const char *, int32_t, int, void *) { seen.throttle++; });
  th.rk.conf.stats_cb = reinterpret_cast<void *>(+[](ravlin_t *, char *json, size_t, void *) {
    seen.stats++;
    std::free(json);
    return 1; /* keeps (here: frees) the text */
  });
  th.rk.conf.log.log_cb = [](const ravlin_t *, int, const char *, const char *) { seen.log++; };
  auto serve = [&](ravlin_op_t *rko) { return ravlin_poll_cb(&th.rk, th.rk.rep_q, rko, RAVLIN_Q_CB_CALLBACK, nullptr); };

  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_ERR);
  rko->payload<ravlin_op_err_s>()->errstr = kes_strdup("bad");
  EXPECT_EQ(serve(rko), RAVLIN_OP_RES_HANDLED);
  EXPECT_EQ(seen.reason, "bad");

  rko = ravlin_op_new(RAVLIN_OP_THROTTLE);
  EXPECT_EQ(serve(rko), RAVLIN_OP_RES_HANDLED);
  EXPECT_EQ(seen.throttle, 1);

  rko = ravlin_op_new(RAVLIN_OP_STATS);
  rko->payload<ravlin_op_stats_s>()->json = kes_strdup("{}");
  EXPECT_EQ(serve(rko), RAVLIN_OP_RES_HANDLED);
  EXPECT_EQ(seen.stats, 1);

  // A LOG op above the current level is dropped, whenever it was queued.
  ravlin_log_enq(th.rk.rep_q, 7, "FAC", "debug", 0);
  ravlin_log_enq(th.rk.rep_q, 5, "FAC", "notice", 0);
  EXPECT_EQ(ravlin_q_serve(th.rk.rep_q, 0, 0, RAVLIN_Q_CB_CALLBACK, ravlin_poll_cb, nullptr), 2);
  EXPECT_EQ(seen.log, 1);

  EXPECT_EQ(serve(ravlin_op_new(RAVLIN_OP_BARRIER)), RAVLIN_OP_RES_HANDLED);
  EXPECT_EQ(serve(ravlin_op_new(RAVLIN_OP_TERMINATE)), RAVLIN_OP_RES_YIELD);

  // Consumer errors pass in return modes, and are errors otherwise.
  rko = ravlin_op_new(RAVLIN_OP_CONSUMER_ERR);
  EXPECT_EQ(ravlin_poll_cb(&th.rk, th.rk.rep_q, rko, RAVLIN_Q_CB_RETURN, nullptr), RAVLIN_OP_RES_PASS);
  EXPECT_EQ(serve(rko), RAVLIN_OP_RES_HANDLED);
  EXPECT_EQ(seen.err, 2);

  // Without error_cb an error is logged as "name: reason".
  th.rk.conf.error_cb = nullptr;
  th.rk.conf.log.log_cb = ravlin_test::LogCapture::Cb;
  LogCapture::Get().Clear();
  ravlin_q_op_err(th.rk.rep_q, RAVLIN_RESP_ERR__FAIL, "oops");
  ravlin_q_serve(th.rk.rep_q, 0, 0, RAVLIN_Q_CB_CALLBACK, ravlin_poll_cb, nullptr);
  EXPECT_TRUE(LogCapture::Get().Has("3|ERROR|ravlin#producer-test: oops")) << LogCapture::Get().Dump();
}

TEST(DispatcherDeathTest, UnknownOpTypeStopsTheProcess) {
  TestHandle th;
  EXPECT_DEATH(ravlin_poll_cb(&th.rk, th.rk.rep_q, ravlin_op_new(RAVLIN_OP_WAKEUP), RAVLIN_Q_CB_CALLBACK, nullptr),
               "INTERNAL ERROR: libravlin .*Can't handle op type WAKEUP");
}

TEST(Events, NamesTypesAndAccessors) {
  EXPECT_STREQ(ravlin_event_name(nullptr), "(NONE)");
  TestHandle th;
  struct Case {
    int type;
    int evtype;
    const char *name;
  } cases[] = {
      {RAVLIN_OP_ERR, RAVLIN_EVENT_ERROR, "Error"},   {RAVLIN_OP_LOG, RAVLIN_EVENT_LOG, "Log"},
      {RAVLIN_OP_STATS, RAVLIN_EVENT_STATS, "Stats"}, {RAVLIN_OP_BARRIER, 0, "(NONE)"},
  };
  for (const auto &c : cases) {
    ravlin_op_t *rko = ravlin_op_new(c.type);
    EXPECT_EQ(ravlin_event_setup(&th.rk, rko), c.evtype != 0);
    EXPECT_EQ(ravlin_event_type(rko), c.evtype);
    EXPECT_STREQ(ravlin_event_name(rko), c.name);
    ravlin_op_destroy(rko);
  }
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_ADMIN_RESULT);
  rko->evtype = 3;
  EXPECT_STREQ(ravlin_event_name(rko), "?unknown?");
  rko->evtype = RAVLIN_EVENT_DESCRIBEUSERSCRAMCREDENTIALS_RESULT;
  EXPECT_STREQ(ravlin_event_name(rko), "DescribeUserScramCredentials");
  rko->evtype = RAVLIN_EVENT_DELETETOPICS_RESULT;
  EXPECT_EQ(ravlin_event_CreateTopics_result(rko), nullptr);
  EXPECT_EQ(ravlin_event_DeleteTopics_result(rko), rko);
  // Accessors on events of another type give nothing, not a foreign payload.
  EXPECT_EQ(ravlin_event_stats(rko), nullptr);
  EXPECT_EQ(ravlin_event_error_is_fatal(rko), 0);
  EXPECT_EQ(ravlin_event_log(rko, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(ravlin_event_topic_partition(rko), nullptr);
  ravlin_op_destroy(rko);

  // A log event's debug contexts.
  ravlin_log_enq(th.rk.rep_q, 7, "BROKER", "line", RAVLIN_DBG_BROKER | RAVLIN_DBG_PROTOCOL);
  rko = ravlin_q_pop(th.rk.rep_q, 0, 0);
  ASSERT_TRUE(ravlin_event_setup(&th.rk, rko));
  char ctx[64];
  EXPECT_EQ(ravlin_event_debug_contexts(rko, ctx, sizeof ctx), 0);
  EXPECT_STREQ(ctx, "broker,protocol");
  const char *fac, *str;
  int level;
  EXPECT_EQ(ravlin_event_log(rko, &fac, &str, &level), 0);
  EXPECT_STREQ(fac, "BROKER");
  EXPECT_EQ(level, 7);
  ravlin_op_destroy(rko);

  // A FATAL error event after a recorded fatal error carries that error.
  ravlin_set_fatal_error(&th.rk, RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH, "fenced by %s", "another");
  ravlin_q_op_err(th.rk.rep_q, RAVLIN_RESP_ERR__FATAL, "generic");
  while ((rko = ravlin_q_pop(th.rk.rep_q, 0, 0))) {
    if (rko->type == RAVLIN_OP_ERR && rko->err == RAVLIN_RESP_ERR__FATAL) break;
    ravlin_op_destroy(rko);
  }
  ASSERT_NE(rko, nullptr);
  ASSERT_TRUE(ravlin_event_setup(&th.rk, rko));
  EXPECT_EQ(ravlin_event_error(rko), RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH);
  EXPECT_STREQ(ravlin_event_error_string(rko), "fenced by another");
  EXPECT_EQ(ravlin_event_error_is_fatal(rko), 1);
  ravlin_op_destroy(rko);
}

TEST(Queues, LogQueueForwardingAndLengths) {
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, MakeConf({}), nullptr, 0);
  EXPECT_EQ(ravlin_set_log_queue(rk, nullptr), RAVLIN_RESP_ERR__NOT_CONFIGURED);
  ravlin_destroy(rk);
  rk = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"log.queue", "true"}}), nullptr, 0);
  ravlin_queue_t *mine = ravlin_queue_new(rk);
  // Whether a log event with the text is on the queue (other lines may be too).
  auto has_line = [](ravlin_queue_t *q, const char *text) {
    bool found = false;
    while (ravlin_event_t *ev = ravlin_queue_poll(q, 0)) {
      const char *str;
      if (ravlin_event_log(ev, nullptr, &str, nullptr) == 0 && std::strstr(str, text)) found = true;
      ravlin_event_destroy(ev);
    }
    return found;
  };
  EXPECT_EQ(ravlin_set_log_queue(rk, mine), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_log(rk, RAVLIN_LOG_WARNING, "TEST", "to my queue");
  EXPECT_GE(ravlin_queue_length(mine), 1u);
  EXPECT_TRUE(has_line(mine, "to my queue"));
  // None forwards log lines back to the reply queue.
  EXPECT_EQ(ravlin_set_log_queue(rk, nullptr), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_log(rk, RAVLIN_LOG_WARNING, "TEST", "to the reply queue");
  ravlin_queue_t *main = ravlin_queue_get_main(rk);
  EXPECT_FALSE(has_line(mine, "to the reply queue"));
  EXPECT_TRUE(has_line(main, "to the reply queue"));
  ravlin_queue_destroy(main);
  ravlin_queue_destroy(mine);
  EXPECT_EQ(ravlin_queue_get_partition(rk, "t", 0), nullptr); /* producers have no partition queues */
  ravlin_destroy(rk);
}

// The accessors, and the dump: the handle, its brokers with the partitions
// they serve, the group with the partitions registered with it, the topics
// with their desired partitions, and the metadata cache.
TEST(Dump, HandleBrokersGroupTopicsAndCache) {
  int opaque = 0;
  ravlin_conf_t *conf = MakeConf({{"test.mock.num.brokers", "1"}, {"group.id", "dump-group"}, {"client.id", "dumper"},
                                  {"fetch.wait.max.ms", "100"}});
  ravlin_conf_set_opaque(conf, &opaque);
  char errstr[256];
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  EXPECT_STREQ(ravlin_name(rk), rk->name);
  EXPECT_EQ(ravlin_type(rk), RAVLIN_CONSUMER);
  EXPECT_EQ(ravlin_opaque(rk), &opaque);
  ASSERT_EQ(ravlin_mock_topic_create(ravlin_handle_mock_cluster(rk), "t", 2, 1), 0);
  ravlin_topic_t *rkt = ravlin_topic_new(rk, "t", nullptr);
  ASSERT_EQ(ravlin_consume_start(rkt, 1, RAVLIN_OFFSET_BEGINNING), 0);
  ASSERT_EQ(ravlin_consume_start(rkt, 5, RAVLIN_OFFSET_BEGINNING), 0); /* desired: no such partition */
  auto dump = [&] {
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    ravlin_dump(fp, rk);
    std::fclose(fp);
    std::string d(buf, len);
    std::free(buf);
    return d;
  };
  std::string d;
  ASSERT_TRUE(WaitUntil([&] {
    d = dump();
    return d.find("   t [1] in state active\n") != std::string::npos &&
           d.find("  2 toppars:\n   t [") != std::string::npos;
  }, 10000)) << d;
  for (const char *line : {" producer.msg_cnt 0 (0 bytes)\n", " rk_rep reply queue: ", "\n brokers:\n ravlin_broker_t ",
                           " NodeId 1 in state UP (for ", "  refcnt ", "  outbuf_cnt: ", " messages sent, ",
                           "messageset transmissions were retried\n", "\n cgrp:\n  dump-group in state up, flags 0x",
                           "   coord_id 1, broker ", "  toppars:\n   t [1] in state active\n",
                           "\n topics:\n  t with 2 partitions, state exists, refcnt ", "   desired partitions: 5\n", "   t [1] broker 127.0.0.1:",
                           "    refcnt ", "    msgq:      0 messages\n", "    xmit_msgq: 0 messages\n",
                           "    total:     0 messages, 0 bytes\n", "\n\nMetadata cache with "})
    EXPECT_NE(d.find(line), std::string::npos) << line << "\n" << d;
  EXPECT_EQ(d.rfind(std::string("ravlin_t ") , 0), 0u) << d;
  EXPECT_NE(d.find(std::string(": ") + rk->name + "\n"), std::string::npos) << d;
  ravlin_dump(stderr, nullptr); /* no handle: nothing */
  EXPECT_EQ(ravlin_consume_stop(rkt, 1), 0);
  EXPECT_EQ(ravlin_consume_stop(rkt, 5), 0);
  ravlin_topic_destroy(rkt);
  ravlin_destroy(rk);
}

// The cluster and controller ids wait for the first metadata, as long as the
// time-out lets them; without any they are none.
TEST(HandleInformation, IdsWaitForTheFirstMetadata) {
  char errstr[256];
  ravlin_t *lone = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"bootstrap.servers", "127.0.0.1:1"}}), errstr, sizeof errstr);
  ASSERT_NE(lone, nullptr) << errstr;
  EXPECT_EQ(ravlin_clusterid(lone, 0), nullptr);
  EXPECT_EQ(ravlin_controllerid(lone, 100), -1);
  ravlin_destroy(lone);

  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"test.mock.num.brokers", "3"}}), errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  char *id = ravlin_clusterid(rk, 30000);
  ASSERT_NE(id, nullptr);
  EXPECT_GT(std::strlen(id), 0u);
  ravlin_mem_free(rk, id);
  int32_t controller = ravlin_controllerid(rk, 30000);
  EXPECT_GE(controller, 1);
  EXPECT_LE(controller, 3);
  ravlin_destroy(rk);
}

namespace {

/* Whether the thread of the process with that id is asleep (in a wait). */
bool ThreadAsleep(pid_t tid) {
  FILE *f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
  if (!f) return false;
  char line[512] = "";
  bool asleep = std::fgets(line, sizeof line, f) && std::strstr(line, ") S ");
  std::fclose(f);
  return asleep;
}

}  // namespace

// A Metadata reply can bring the cluster id while no broker changes state
// (its controller unknown, or the one known already): a caller waiting for
// the id gets it once the metadata cache changes, well before its time-out.
TEST(HandleInformation, ClusterIdWaitEndsWithTheMetadataCacheChange) {
  TestHandle th;
  ravlin_t *rk = &th.rk;
  std::atomic<pid_t> tid{0};
  char *id = nullptr;
  /* Joined on every path: a failed ASSERT returns through its destructor. */
  std::jthread waiter([&] {
    tid = gettid();
    id = ravlin_clusterid(rk, 30000);
  });
  /* Asleep in its wait, so that the id comes after it looked. */
  ASSERT_TRUE(WaitUntil([&] { return tid.load() && ThreadAsleep(tid.load()); }, ravlin_test::kEventWaitMs));
  {
    std::unique_lock lk(rk->lock);
    rk->ts_metadata = ravlin_clock();
    rk->cluster_id = kes_strdup("cluster-a");
    ravlin_metadata_cache_propagate_changes(rk);
  }
  waiter.join();
  EXPECT_STREQ(id, "cluster-a");
  std::free(id);
  std::free(rk->cluster_id);
}

TEST(DumpDeathTest, CrashReportCarriesTheHandlesDump) {
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, MakeConf({{"client.id", "crasher"}}), nullptr, 0);
  ASSERT_NE(rk, nullptr);
  EXPECT_DEATH(RAVLIN_CRASH(rk, "test crash"),
               "\\*\\*\\* .*: test crash \\*\\*\\*\nravlin_t 0x[0-9a-f]+: crasher#producer-[0-9]+\n producer.msg_cnt 0 "
               "\\(0 bytes\\)\n(.|\n)* topics:\n");
  ravlin_destroy(rk);
}

// A mock cluster that cannot be made (here: no file descriptors left for its
// listeners) fails the creation with its text; the process goes on.
TEST(HandleDeathTest, FailedMockClusterFailsOnlyTheCreation) {
  EXPECT_EXIT(
      {
        int open_fds = 0;
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) open_fds += e.is_symlink() ? 1 : 0;
        struct rlimit lim;
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = static_cast<rlim_t>(open_fds + 64);
        setrlimit(RLIMIT_NOFILE, &lim);
        char errstr[256] = "";
        ravlin_conf_t *conf = MakeConf({{"test.mock.num.brokers", "10000"}});
        ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
        std::fprintf(stderr, "errstr: %s\n", errstr);
        if (rk) std::exit(1);
        ravlin_conf_destroy(conf); /* still the caller's */
        std::exit(std::strcmp(errstr, "Failed to create mock cluster, see logs") == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "errstr: Failed to create mock cluster, see logs");
}
