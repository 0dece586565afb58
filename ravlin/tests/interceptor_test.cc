// Interceptors and plug-ins: the registry's duplicate rule and settings
// re-applied to copies, plug-in loading from plugin.library.paths with its
// error texts, the plug-in library staying loaded while a configuration
// holds its interceptors, the test plug-in's interceptors seeing every
// produced, acknowledged, consumed and committed record of a mock cluster,
// and a group consumer's commits and destruction in the order and under the
// conditions its interceptors are told of them.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgrp/ravlin_cgrp_int.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"
#include "ravlin_mock.h"
#include "ravlin_test_util.h"

using ravlin_test::LogCapture;
using ravlin_test::MakeConf;
using ravlin_test::WaitUntil;

namespace {

const std::string kPlugin = std::string(RAVLIN_TEST_PLUGIN_DIR) + "/ravlin_test_plugin.so";

/* Whether the plug-in library is loaded in the process now (the probe's
 * own reference is dropped at once). */
bool PluginLoaded() {
  void *h = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  dlclose(h);
  return true;
}

/* A reference of the test's own to the plug-in library: its counters
 * outlive the handles and configurations that loaded it. */
struct PluginRef {
  void *h = dlopen(kPlugin.c_str(), RTLD_NOW);
  ~PluginRef() { Release(); }
  void Release() {
    if (h) dlclose(h);
    h = nullptr;
  }
};

/* The plug-in's counters under tag, as name -> value (names as texts). */
std::map<std::string, std::string> Counts(const std::string &tag) {
  std::map<std::string, std::string> out;
  void *h = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return out;
  auto *fn = reinterpret_cast<void (*)(const char *, char *, size_t)>(dlsym(h, "test_plugin_counts"));
  char buf[2048] = "";
  if (fn) fn(tag.c_str(), buf, sizeof buf);
  dlclose(h);
  std::istringstream in(buf);
  std::string kv;
  while (in >> kv) {
    size_t eq = kv.find('=');
    if (eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return out;
}
long Count(const std::string &tag, const std::string &name) {
  auto c = Counts(tag);
  return c.count(name) ? std::atol(c[name].c_str()) : -1;
}

std::string ConfGet(ravlin_conf_t *conf, const char *name) {
  char buf[1024];
  size_t size = sizeof buf;
  if (ravlin_conf_get(conf, name, buf, &size) != RAVLIN_CONF_OK) return "<unset>";
  return buf;
}

/* ------------------------------------------------------------------------ */
/* The registry */

std::atomic<int> g_dup_calls{0}, g_destroy_calls{0};

ravlin_resp_err_t CountDup(ravlin_conf_t *, const ravlin_conf_t *, size_t, const char **, void *) {
  g_dup_calls++;
  return RAVLIN_RESP_ERR_NO_ERROR;
}
ravlin_resp_err_t CountDestroy(void *) {
  g_destroy_calls++;
  return RAVLIN_RESP_ERR_NO_ERROR;
}
/* Accepts "my.own.setting" (unknown to the property table) on any configuration. */
ravlin_conf_res_t AcceptOwn(ravlin_conf_t *, const char *name, const char *, char *, size_t, void *opaque) {
  if (std::string(name) != "my.own.setting") return RAVLIN_CONF_UNKNOWN;
  ++*static_cast<int *>(opaque);
  return RAVLIN_CONF_OK;
}
int g_accepts_on_copy = 0;
ravlin_resp_err_t RegisterAcceptOnCopy(ravlin_conf_t *new_conf, const ravlin_conf_t *, size_t, const char **,
                                       void *) {
  ravlin_conf_interceptor_add_on_conf_set(new_conf, "own", AcceptOwn, &g_accepts_on_copy);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

TEST(Interceptors, DuplicateRegistrationIsRefusedUnderTheSameNameOnly) {
  g_dup_calls = 0;
  g_destroy_calls = 0;
  ravlin_conf_t *conf = ravlin_conf_new();
  EXPECT_EQ(ravlin_conf_interceptor_add_on_conf_dup(conf, "a", CountDup, nullptr), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(ravlin_conf_interceptor_add_on_conf_dup(conf, "a", CountDup, nullptr), RAVLIN_RESP_ERR__CONFLICT);
  EXPECT_EQ(ravlin_conf_interceptor_add_on_conf_dup(conf, "b", CountDup, nullptr), RAVLIN_RESP_ERR_NO_ERROR);
  // on_conf_destroy takes a duplicate.
  EXPECT_EQ(ravlin_conf_interceptor_add_on_conf_destroy(conf, "a", CountDestroy, nullptr), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(ravlin_conf_interceptor_add_on_conf_destroy(conf, "a", CountDestroy, nullptr), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_conf_t *copy = ravlin_conf_dup(conf);
  EXPECT_EQ(g_dup_calls.load(), 2); /* "a" once, "b" once */
  ravlin_conf_destroy(copy);
  EXPECT_EQ(g_destroy_calls.load(), 0); /* the copy has no interceptors of its own */
  ravlin_conf_destroy(conf);
  EXPECT_EQ(g_destroy_calls.load(), 2);
}

TEST(Interceptors, AcceptedSettingIsReappliedToCopiesUnlessFiltered) {
  int accepts = 0;
  g_accepts_on_copy = 0;
  ravlin_conf_t *conf = ravlin_conf_new();
  ASSERT_EQ(ravlin_conf_interceptor_add_on_conf_set(conf, "own", AcceptOwn, &accepts), RAVLIN_RESP_ERR_NO_ERROR);
  ASSERT_EQ(ravlin_conf_interceptor_add_on_conf_dup(conf, "own", RegisterAcceptOnCopy, nullptr),
            RAVLIN_RESP_ERR_NO_ERROR);
  char errstr[256];
  EXPECT_EQ(ravlin_conf_set(conf, "my.own.setting", "x", errstr, sizeof errstr), RAVLIN_CONF_OK);
  EXPECT_EQ(accepts, 1);
  // Without the interceptor the name is unknown.
  ravlin_conf_t *plain = ravlin_conf_new();
  EXPECT_EQ(ravlin_conf_set(plain, "my.own.setting", "x", errstr, sizeof errstr), RAVLIN_CONF_UNKNOWN);
  ravlin_conf_destroy(plain);

  struct Case {
    const char *filter; /* nullptr: ravlin_conf_dup */
    int want_on_copy;
  } cases[] = {{nullptr, 1}, {"my.own", 0}, {"other.", 1}};
  for (const auto &c : cases) {
    g_accepts_on_copy = 0;
    const char *filter = c.filter;
    ravlin_conf_t *copy = filter ? ravlin_conf_dup_filter(conf, 1, &filter) : ravlin_conf_dup(conf);
    EXPECT_EQ(g_accepts_on_copy, c.want_on_copy) << (c.filter ? c.filter : "(no filter)");
    ravlin_conf_destroy(copy);
  }
  ravlin_conf_destroy(conf);
}

/* ------------------------------------------------------------------------ */
/* Plug-ins */

TEST(Plugins, LoadingAndItsErrorTexts) {
  std::string no_ext = kPlugin.substr(0, kPlugin.size() - 3);
  struct Case {
    std::string value;
    ravlin_conf_res_t want;
    std::string errstr_has; /* empty: nothing asked of the text */
    const char *env_refuse;
  } cases[] = {
      {kPlugin, RAVLIN_CONF_OK, "", nullptr},
      {no_ext, RAVLIN_CONF_OK, "", nullptr}, /* ".so" appended after the first attempt */
      {kPlugin + ";", RAVLIN_CONF_OK, "", nullptr},
      {kPlugin + ";;/nonexistent/other.so", RAVLIN_CONF_OK, "", nullptr}, /* ";;" ends the list */
      {kPlugin + ";" + kPlugin, RAVLIN_CONF_OK, "Ignoring duplicate plugin " + kPlugin, nullptr},
      {"/nonexistent/dir/plug.so", RAVLIN_CONF_INVALID, "dlopen() failed: ", nullptr},
      {"/nonexistent/dir/plug.so", RAVLIN_CONF_INVALID, " (plugin /nonexistent/dir/plug.so)", nullptr},
      // ".so" is not appended to a name with an extension of its own.
      {"/nonexistent/dir/plug.so", RAVLIN_CONF_INVALID, "plug.so:", nullptr},
      {"/nonexistent/dir/plug", RAVLIN_CONF_INVALID, "plug.so:", nullptr},
      {"libm.so.6", RAVLIN_CONF_INVALID, "Failed to load symbol \"conf_init\": ", nullptr},
      {kPlugin, RAVLIN_CONF_INVALID, "test plug-in refused: no (plugin " + kPlugin + ")", "no"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    if (c.env_refuse)
      setenv("RAVLIN_TEST_PLUGIN_REFUSE", c.env_refuse, 1);
    else
      unsetenv("RAVLIN_TEST_PLUGIN_REFUSE");
    ravlin_conf_t *conf = ravlin_conf_new();
    char errstr[512] = "";
    ravlin_conf_res_t res = ravlin_conf_set(conf, "plugin.library.paths", c.value.c_str(), errstr, sizeof errstr);
    EXPECT_EQ(res, c.want) << errstr;
    if (!c.errstr_has.empty()) {
      EXPECT_NE(std::string(errstr).find(c.errstr_has), std::string::npos) << errstr;
    }
    if (res == RAVLIN_CONF_OK) {
      EXPECT_EQ(ConfGet(conf, "plugin.library.paths"), c.value);
      // The plug-in's conf_init registered its property.
      EXPECT_EQ(ravlin_conf_set(conf, "test_plugin.tag", "load-case", errstr, sizeof errstr), RAVLIN_CONF_OK)
          << errstr;
    } else {
      EXPECT_EQ(ConfGet(conf, "plugin.library.paths"), "<unset>"); /* kept its previous (no) value */
    }
    ravlin_conf_destroy(conf);
  }
  unsetenv("RAVLIN_TEST_PLUGIN_REFUSE");
  EXPECT_FALSE(PluginLoaded());
}

TEST(Plugins, FailedLoadKeepsThePreviousValue) {
  ravlin_conf_t *conf = ravlin_conf_new();
  char errstr[512];
  ASSERT_EQ(ravlin_conf_set(conf, "plugin.library.paths", kPlugin.c_str(), errstr, sizeof errstr), RAVLIN_CONF_OK)
      << errstr;
  EXPECT_EQ(ravlin_conf_set(conf, "plugin.library.paths", "/nonexistent/x.so", errstr, sizeof errstr),
            RAVLIN_CONF_INVALID);
  EXPECT_EQ(ConfGet(conf, "plugin.library.paths"), kPlugin);
  ravlin_conf_destroy(conf);
}

TEST(Plugins, LibraryStaysLoadedWhileAConfigurationHoldsItsInterceptors) {
  ASSERT_FALSE(PluginLoaded());
  ravlin_conf_t *conf = ravlin_conf_new();
  char errstr[512];
  ASSERT_EQ(ravlin_conf_set(conf, "plugin.library.paths", kPlugin.c_str(), errstr, sizeof errstr), RAVLIN_CONF_OK)
      << errstr;
  ASSERT_TRUE(PluginLoaded());
  // A failed reload unloads the plug-ins, but their interceptors stay
  // registered: the library must stay, and calling them must work.
  EXPECT_EQ(ravlin_conf_set(conf, "plugin.library.paths", "/nonexistent/x.so", errstr, sizeof errstr),
            RAVLIN_CONF_INVALID);
  EXPECT_TRUE(PluginLoaded());
  EXPECT_EQ(ravlin_conf_set(conf, "test_plugin.tag", "stays-1", errstr, sizeof errstr), RAVLIN_CONF_OK) << errstr;
  EXPECT_EQ(Count("stays-1", "conf_set"), 1);
  // Clearing the property and loading again do the same.
  EXPECT_EQ(ravlin_conf_set(conf, "plugin.library.paths", "", errstr, sizeof errstr), RAVLIN_CONF_OK);
  EXPECT_TRUE(PluginLoaded());
  EXPECT_EQ(ravlin_conf_set(conf, "plugin.library.paths", kPlugin.c_str(), errstr, sizeof errstr), RAVLIN_CONF_OK);

  // A copy holds the interceptors its on_conf_dup registered after the
  // original is gone.
  ravlin_conf_t *copy = ravlin_conf_dup(conf);
  ravlin_conf_destroy(conf);
  EXPECT_TRUE(PluginLoaded());
  EXPECT_EQ(ravlin_conf_set(copy, "test_plugin.tag", "stays-2", errstr, sizeof errstr), RAVLIN_CONF_OK) << errstr;
  EXPECT_EQ(Count("stays-2", "conf_set"), 1);
  // A handle made from the copy keeps it too, and its on_new ran.
  ravlin_conf_set(copy, "test.mock.num.brokers", "1", errstr, sizeof errstr);
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, copy, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  EXPECT_EQ(Count("stays-2", "on_new"), 1);
  PluginRef ref; /* to read the counters after the handle */
  ravlin_destroy(rk);
  EXPECT_EQ(Count("stays-2", "destroy"), 1);
  EXPECT_EQ(Count("stays-2", "conf_destroy"), 1);
  ref.Release();
  EXPECT_FALSE(PluginLoaded());
}

/* ------------------------------------------------------------------------ */
/* The test plug-in against a mock cluster */

std::atomic<int> g_delivered{0}, g_delivery_failed{0};

/* A producer through the plug-in, tagged, on a mock cluster of its own with topic "t" of two partitions. */
ravlin_t *PluginProducer(const std::string &tag) {
  ravlin_conf_t *conf = MakeConf({{"plugin.library.paths", kPlugin.c_str()},
                                  {"test_plugin.tag", tag.c_str()},
                                  {"test.mock.num.brokers", "1"},
                                  {"linger.ms", "5"}});
  ravlin_conf_set_dr_msg_cb(conf, [](ravlin_t *, const ravlin_message_t *m, void *) {
    (m->err ? g_delivery_failed : g_delivered)++;
  });
  char errstr[512];
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
  EXPECT_NE(rk, nullptr) << errstr;
  if (rk) {
    EXPECT_EQ(ravlin_mock_topic_create(ravlin_handle_mock_cluster(rk), "t", 2, 1), 0);
  }
  return rk;
}

void Produce(ravlin_t *rk, int n) {
  for (int i = 0; i < n; i++) {
    std::string v = "v" + std::to_string(i);
    ASSERT_EQ(ravlin_producev(rk, RAVLIN_VTYPE_TOPIC, "t", RAVLIN_VTYPE_PARTITION, i % 2, RAVLIN_VTYPE_MSGFLAGS,
                              RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_VALUE, v.data(), v.size(), RAVLIN_VTYPE_END),
              RAVLIN_RESP_ERR_NO_ERROR);
  }
}

TEST(PluginInterceptors, SeeEveryProducedAcknowledgedConsumedAndCommittedRecord) {
  const int n = 40;
  PluginRef ref;
  g_delivered = 0;
  g_delivery_failed = 0;
  ravlin_t *p = PluginProducer("mock-p");
  ASSERT_NE(p, nullptr);
  Produce(p, n);
  ASSERT_EQ(ravlin_flush(p, 15000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(g_delivered.load(), n);
  EXPECT_EQ(Count("mock-p", "send"), n);
  EXPECT_EQ(Count("mock-p", "ack"), n);
  EXPECT_EQ(Count("mock-p", "ack_err"), 0);
  EXPECT_GT(Count("mock-p", "req_sent"), 0);
  EXPECT_GT(Count("mock-p", "resp"), 0);
  EXPECT_EQ(Count("mock-p", "on_new"), 1);
  auto c = Counts("mock-p");
  EXPECT_NE(c["threads"].find("rvl:main"), std::string::npos) << c["threads"];
  EXPECT_NE(c["threads"].find("rvl:broker"), std::string::npos) << c["threads"];
  EXPECT_NE(c["threads"].find("rvl:mock"), std::string::npos) << c["threads"];
  EXPECT_NE(c["states"].find("UP"), std::string::npos) << c["states"];
  EXPECT_NE(c["states"].find("INIT"), std::string::npos) << c["states"]; /* broker creation */

  // A consumer of group "g" through the plug-in on the same cluster.
  ravlin_conf_t *cconf = MakeConf({{"plugin.library.paths", kPlugin.c_str()},
                                   {"test_plugin.tag", "mock-c"},
                                   {"bootstrap.servers", ravlin_mock_cluster_bootstraps(ravlin_handle_mock_cluster(p))},
                                   {"group.id", "g"},
                                   {"enable.auto.commit", "false"},
                                   {"auto.offset.reset", "earliest"}});
  char errstr[512];
  ravlin_t *c_rk = ravlin_new(RAVLIN_CONSUMER, cconf, errstr, sizeof errstr);
  ASSERT_NE(c_rk, nullptr) << errstr;
  ravlin_topic_partition_list_t *topics = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(topics, "t", RAVLIN_PARTITION_UA);
  ASSERT_EQ(ravlin_subscribe(c_rk, topics), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(topics);
  int got = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        ravlin_message_t *m = ravlin_consumer_poll(c_rk, 100);
        if (m) {
          if (!m->err) got++;
          ravlin_message_destroy(m);
        }
        return got >= n;
      },
      ravlin_test::kEventWaitMs));
  EXPECT_EQ(got, n);
  EXPECT_EQ(Count("mock-c", "consume"), n);
  EXPECT_EQ(ravlin_commit(c_rk, nullptr, 0), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(Count("mock-c", "commit"), 2); /* one entry per partition */
  ravlin_consumer_close(c_rk);
  ravlin_destroy(c_rk);
  ravlin_destroy(p);
  for (const char *tag : {"mock-p", "mock-c"}) {
    EXPECT_EQ(Count(tag, "destroy"), 1) << tag;
    EXPECT_EQ(Count(tag, "thread_exit"), Count(tag, "thread_start")) << tag;
  }
  ref.Release();
  EXPECT_FALSE(PluginLoaded());
}

TEST(PluginInterceptors, AFailingInterceptorIsLoggedAndTheRecordGoesOn) {
  const int n = 6;
  PluginRef ref;
  g_delivered = 0;
  g_delivery_failed = 0;
  LogCapture::Get().Clear();
  ravlin_t *p = PluginProducer("fail-p");
  ASSERT_NE(p, nullptr);
  Produce(p, n);
  ASSERT_EQ(ravlin_flush(p, 15000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(g_delivered.load(), n);
  EXPECT_EQ(g_delivery_failed.load(), 0);
  EXPECT_EQ(Count("fail-p", "ack"), n);
  auto &log = LogCapture::Get();
  EXPECT_EQ(log.Count("4|ICFAIL|Interceptor test_plugin failed on_send for message on t ["), n) << log.Dump();
  EXPECT_TRUE(log.Has("4|ICFAIL|Interceptor test_plugin failed on_send for message on t [0] @ -1001: "
                      "Local: Communication failure with broker"))
      << log.Dump();
  EXPECT_EQ(log.Count("4|ICFAIL|Interceptor test_plugin failed on_acknowledgement for message on t ["), n)
      << log.Dump();
  ravlin_destroy(p);
}

/* ------------------------------------------------------------------------ */
/* A group consumer's commits and destruction, seen by interceptors of the test's own */

/* The calls of the recording interceptors, in order: "commit:<list size>:<error name>", "destroy". */
struct Recorded {
  std::mutex lock;
  std::vector<std::string> calls;
  void Add(const std::string &c) {
    std::lock_guard lk(lock);
    calls.push_back(c);
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(lock);
    return calls;
  }
};

ravlin_resp_err_t RecordCommit(ravlin_t *, const ravlin_topic_partition_list_t *offsets, ravlin_resp_err_t err,
                               void *opaque) {
  static_cast<Recorded *>(opaque)->Add("commit:" + (offsets ? std::to_string(offsets->cnt) : "null") + ":" +
                                       ravlin_err2name(err));
  return RAVLIN_RESP_ERR_NO_ERROR;
}
ravlin_resp_err_t RecordDestroy(ravlin_t *, void *opaque) {
  static_cast<Recorded *>(opaque)->Add("destroy");
  return RAVLIN_RESP_ERR_NO_ERROR;
}
ravlin_resp_err_t AddRecorders(ravlin_t *rk, const ravlin_conf_t *, void *opaque, char *, size_t) {
  ravlin_interceptor_add_on_commit(rk, "rec", RecordCommit, opaque);
  ravlin_interceptor_add_on_destroy(rk, "rec", RecordDestroy, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

/* A consumer of group "g" on a mock cluster of its own with topic "t" of two partitions. */
ravlin_t *RecordedConsumer(Recorded *rec, std::initializer_list<std::pair<const char *, const char *>> extra = {}) {
  ravlin_conf_t *conf = MakeConf({{"test.mock.num.brokers", "1"}, {"group.id", "g"}, {"enable.auto.commit", "false"}});
  char errstr[512];
  for (const auto &[k, v] : extra) EXPECT_EQ(ravlin_conf_set(conf, k, v, errstr, sizeof errstr), RAVLIN_CONF_OK);
  EXPECT_EQ(ravlin_conf_interceptor_add_on_new(conf, "rec", AddRecorders, rec), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
  EXPECT_NE(rk, nullptr) << errstr;
  if (rk) {
    EXPECT_EQ(ravlin_mock_topic_create(ravlin_handle_mock_cluster(rk), "t", 2, 1), 0);
  }
  return rk;
}

/* A commit with nothing to commit is no commit for the interceptors; one
 * with offsets is. */
TEST(Interceptors, OnCommitSeesOnlyCommitsWithOffsets) {
  Recorded rec;
  ravlin_t *rk = RecordedConsumer(&rec);
  ASSERT_NE(rk, nullptr);
  EXPECT_EQ(ravlin_commit(rk, nullptr, 0), RAVLIN_RESP_ERR__NO_OFFSET); /* nothing assigned */
  ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(offsets, "t", 1)->offset = 4;
  EXPECT_EQ(ravlin_commit(rk, offsets, 0), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(offsets);
  EXPECT_EQ(rec.Get(), (std::vector<std::string>{"commit:1:NO_ERROR"}));
  ravlin_destroy(rk);
}

/* Runs fn on the handle's main thread and waits for it to have run. */
void OnMainThread(ravlin_t *rk, const std::function<void()> &fn) {
  struct Call {
    const std::function<void()> *fn;
    std::promise<void> done;
  } call{&fn, {}};
  ravlin_op_t *rko =
      ravlin_op_new_cb(rk, RAVLIN_OP_WAKEUP, [](ravlin_t *, ravlin_q_t *, ravlin_op_t *rko) {
        auto *c = static_cast<Call *>(rko->payload<ravlin_op_generic_s>()->ptr[0]);
        if (rko->err != RAVLIN_RESP_ERR__DESTROY) (*c->fn)();
        c->done.set_value();
        return RAVLIN_OP_RES_HANDLED;
      });
  rko->payload<ravlin_op_generic_s>()->ptr[0] = &call;
  ravlin_q_enq(rk->ops_q, rko);
  call.done.get_future().wait();
}

/* A commit answered DESTROY (its request purged as the handle goes away)
 * never happened: no interceptor sees it and no failure is logged, but a
 * synchronous commit waiting for its answer returns DESTROY, and the commit
 * no longer counts as in progress, also when the purge runs on another
 * thread than the main one. The commits wait for a coordinator that never
 * comes, and are taken from that wait as its time-out would take them. */
TEST(Interceptors, OnCommitDoesNotSeeACommitCutShortByTheDestruction) {
  Recorded rec;
  ravlin_conf_t *conf = MakeConf(
      {{"bootstrap.servers", "127.0.0.1:1"}, {"group.id", "g"}, {"enable.auto.commit", "false"}});
  ASSERT_EQ(ravlin_conf_interceptor_add_on_new(conf, "rec", AddRecorders, &rec),
            RAVLIN_RESP_ERR_NO_ERROR);
  char errstr[512];
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  ravlin_q_t *waiting = rk->cgrp->rkcg_wait_coord_q;
  for (bool sync : {true, false}) {
    for (bool on_main : {true, false}) {
      SCOPED_TRACE(std::string(sync ? "synchronous" : "asynchronous") +
                   (on_main ? ", main thread" : ""));
      LogCapture::Get().Clear();
      ravlin_topic_partition_list_t *offsets = ravlin_topic_partition_list_new(1);
      ravlin_topic_partition_list_add(offsets, "t", 0)->offset = 5;
      auto committed =
          std::async(std::launch::async, [&] { return ravlin_commit(rk, offsets, !sync); });
      ASSERT_TRUE(WaitUntil([&] { return ravlin_q_len(waiting) == 1; }, ravlin_test::kEventWaitMs))
          << LogCapture::Get().Dump();
      auto destroyed = [&] {
        ravlin_op_t *rko = nullptr;
        ravlin_q_apply(
            waiting,
            [](ravlin_q_t *rkq, ravlin_op_t *op, void *opaque) -> int {
              ravlin_q_deq0(rkq, op);
              *static_cast<ravlin_op_t **>(opaque) = op;
              return 1;
            },
            &rko);
        ASSERT_NE(rko, nullptr);
        ravlin_cgrp_op_handle_OffsetCommit(rk, nullptr, RAVLIN_RESP_ERR__DESTROY, nullptr, nullptr,
                                           rko);
      };
      if (on_main)
        OnMainThread(rk, destroyed);
      else
        destroyed();
      ASSERT_EQ(committed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(committed.get(), sync ? RAVLIN_RESP_ERR__DESTROY : RAVLIN_RESP_ERR_NO_ERROR);
      ravlin_topic_partition_list_destroy(offsets);
      int in_progress = -1;
      EXPECT_TRUE(WaitUntil(
          [&] {
            OnMainThread(rk, [&] { in_progress = rk->cgrp->rkcg_commits_in_progress; });
            return in_progress == 0;
          },
          ravlin_test::kEventWaitMs))
          << in_progress;
      EXPECT_EQ(rec.Get(), std::vector<std::string>{});
      EXPECT_FALSE(LogCapture::Get().Has("COMMITFAIL")) << LogCapture::Get().Dump();
    }
  }
  ravlin_destroy(rk);
}

/* A consumer destroyed without its close is closed by the destruction,
 * whose final commit the interceptors still see: their on_destroy comes
 * last. */
TEST(Interceptors, OnDestroyComesAfterTheCloseOfADestroyedConsumer) {
  Recorded rec;
  ravlin_t *rk = RecordedConsumer(&rec, {{"enable.auto.commit", "true"},
                                         {"auto.commit.interval.ms", "600000"},
                                         {"enable.auto.offset.store", "false"}});
  ASSERT_NE(rk, nullptr);
  ravlin_topic_partition_list_t *topics = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(topics, "t", RAVLIN_PARTITION_UA);
  ASSERT_EQ(ravlin_subscribe(rk, topics), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(topics);
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (ravlin_message_t *m = ravlin_consumer_poll(rk, 50)) ravlin_message_destroy(m);
        ravlin_topic_partition_list_t *a = nullptr;
        int n = ravlin_assignment(rk, &a) ? 0 : a->cnt;
        if (a) ravlin_topic_partition_list_destroy(a);
        return n == 2;
      },
      ravlin_test::kEventWaitMs))
      << LogCapture::Get().Dump();
  ravlin_topic_partition_list_t *stored = ravlin_topic_partition_list_new(2);
  ravlin_topic_partition_list_add(stored, "t", 0)->offset = 1;
  ravlin_topic_partition_list_add(stored, "t", 1)->offset = 2;
  ASSERT_EQ(ravlin_offsets_store(rk, stored), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_topic_partition_list_destroy(stored);
  ravlin_destroy(rk);
  EXPECT_EQ(rec.Get(), (std::vector<std::string>{"commit:2:NO_ERROR", "destroy"}));
}

}  // namespace
