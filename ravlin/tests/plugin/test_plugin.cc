// test_plugin.cc: the plug-in of the interceptor tests. Its conf_init
// registers configuration interceptors; on_new registers every handle
// interceptor. Each interceptor counts its calls under the configuration's
// "test_plugin.tag" (a property only this plug-in knows), in counters that
// outlive configurations and handles; test_plugin_counts() reads them.
// A tag containing "fail" makes the message and commit interceptors return
// an error (they still count).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "ravlin.h"

namespace {

// The atomics let callbacks on different threads count without a lock; only the two sets need one.
// Atomics and a mutex cannot be copied, so an entry is built in place inside g_counts and stays
// there.
struct Counts {
  std::atomic<long> conf_set{0}, conf_dup{0}, conf_destroy{0}, on_new{0}, destroy{0}, send{0}, ack{0},
      ack_err{0}, consume{0}, commit{0}, req_sent{0}, resp{0}, thread_start{0}, thread_exit{0}, broker_state{0};
  std::mutex lock;
  std::set<std::string> threads; /* names seen by on_thread_start */
  std::set<std::string> states;  /* broker state names seen */
};

// Guards the map's structure only. The contents of an entry are protected by its own atomics and
// lock.
std::mutex g_lock;
std::map<std::string, Counts> g_counts; /* never shrinks: tests read after the handle is gone */

// The reference outlives the lock. That holds because std::map does not move its entries when
// others are added, and none is erased. An unknown tag gets an entry with all counters at zero.
Counts &counts_of(const std::string &tag) {
  std::lock_guard lk(g_lock);
  return g_counts[tag];
}

/* One per configuration: its tag (empty until set). */
struct State {
  std::string tag;
  // Looked up anew on each call, so counting goes by the tag held at that moment. What is counted
  // before the property is set does not move to the new tag.
  Counts &c() { return counts_of(tag); }
  bool fail() const { return tag.find("fail") != std::string::npos; }
};

// Declared ahead because on_conf_dup calls it, while its body needs the address of on_conf_dup.
ravlin_resp_err_t register_conf(ravlin_conf_t *conf, State *st);

ravlin_conf_res_t on_conf_set(ravlin_conf_t *, const char *name, const char *val, char *errstr,
                              size_t errstr_size, void *opaque) {
  auto *st = static_cast<State *>(opaque);
  // Any other property is answered as unknown, so the plug-in claims just this one name.
  if (std::strcmp(name, "test_plugin.tag") != 0) return RAVLIN_CONF_UNKNOWN;
  if (!val || !*val) {
    std::snprintf(errstr, errstr_size, "test_plugin.tag needs a value");
    return RAVLIN_CONF_INVALID;
  }
  // The tag is stored before counting, so that this call is already counted under the new tag.
  st->tag = val;
  st->c().conf_set++;
  return RAVLIN_CONF_OK;
}

// The opaque is the state of the configuration being copied, so the copy is counted under the
// source's tag, not under that of the new configuration.
ravlin_resp_err_t on_conf_dup(ravlin_conf_t *new_conf, const ravlin_conf_t *, size_t, const char **, void *opaque) {
  auto *st = static_cast<State *>(opaque);
  st->c().conf_dup++;
  // The copy gets interceptors of its own; its tag comes back through the
  // settings the library applies to the copy again.
  register_conf(new_conf, new State());
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Ends the life of the State. The handle interceptors hold the same pointer, so none of them may
// run after this. The count is taken before the delete, because the tag is part of the state.
ravlin_resp_err_t on_conf_destroy(void *opaque) {
  auto *st = static_cast<State *>(opaque);
  st->c().conf_destroy++;
  delete st;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Leaves the State alone: it belongs to the configuration, and on_conf_destroy frees it.
ravlin_resp_err_t on_destroy(ravlin_t *, void *opaque) {
  static_cast<State *>(opaque)->c().destroy++;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t on_send(ravlin_t *, ravlin_message_t *, void *opaque) {
  auto *st = static_cast<State *>(opaque);
  st->c().send++;
  return st->fail() ? RAVLIN_RESP_ERR__FAIL : RAVLIN_RESP_ERR_NO_ERROR;
}

// An acknowledgement with an error raises both counters, so ack_err is a part of ack and not an
// addition to it.
ravlin_resp_err_t on_ack(ravlin_t *, ravlin_message_t *m, void *opaque) {
  auto *st = static_cast<State *>(opaque);
  st->c().ack++;
  if (m->err) st->c().ack_err++;
  return st->fail() ? RAVLIN_RESP_ERR__FAIL : RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t on_consume(ravlin_t *, ravlin_message_t *, void *opaque) {
  auto *st = static_cast<State *>(opaque);
  st->c().consume++;
  return st->fail() ? RAVLIN_RESP_ERR__FAIL : RAVLIN_RESP_ERR_NO_ERROR;
}

// Adds the number of partitions in the list, not one per call: a commit of three partitions adds
// 3, and a null list adds nothing.
ravlin_resp_err_t on_commit(ravlin_t *, const ravlin_topic_partition_list_t *offsets, ravlin_resp_err_t,
                            void *opaque) {
  auto *st = static_cast<State *>(opaque);
  if (offsets) st->c().commit += offsets->cnt;
  return st->fail() ? RAVLIN_RESP_ERR__FAIL : RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t on_request_sent(ravlin_t *, int, const char *, int32_t, int16_t, int16_t, int32_t, size_t,
                                  void *opaque) {
  static_cast<State *>(opaque)->c().req_sent++;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t on_response_received(ravlin_t *, int, const char *, int32_t, int16_t, int16_t, int32_t, size_t,
                                       int64_t, ravlin_resp_err_t, void *opaque) {
  static_cast<State *>(opaque)->c().resp++;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// The counter rises with each start, but the set keeps distinct names: two threads of one name
// give thread_start=2 and a single entry. Names stay after the thread exits.
ravlin_resp_err_t on_thread_start(ravlin_t *, ravlin_thread_type_t, const char *name, void *opaque) {
  Counts &c = static_cast<State *>(opaque)->c();
  c.thread_start++;
  std::lock_guard lk(c.lock);
  c.threads.insert(name);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t on_thread_exit(ravlin_t *, ravlin_thread_type_t, const char *, void *opaque) {
  static_cast<State *>(opaque)->c().thread_exit++;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Counts each change, while the set keeps each state name once, in alphabetical order; the
// sequence of the changes cannot be read from it.
ravlin_resp_err_t on_broker_state_change(ravlin_t *, int32_t, const char *, const char *, int, const char *state,
                                         void *opaque) {
  Counts &c = static_cast<State *>(opaque)->c();
  c.broker_state++;
  std::lock_guard lk(c.lock);
  c.states.insert(state);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Hands the configuration's State to the handle's interceptors as well, so that both count under
// one tag and a "fail" tag reaches the message callbacks.
ravlin_resp_err_t on_new(ravlin_t *rk, const ravlin_conf_t *, void *opaque, char *, size_t) {
  auto *st = static_cast<State *>(opaque);
  st->c().on_new++;
  const char *n = "test_plugin";
  ravlin_interceptor_add_on_destroy(rk, n, on_destroy, st);
  ravlin_interceptor_add_on_send(rk, n, on_send, st);
  ravlin_interceptor_add_on_acknowledgement(rk, n, on_ack, st);
  ravlin_interceptor_add_on_consume(rk, n, on_consume, st);
  ravlin_interceptor_add_on_commit(rk, n, on_commit, st);
  ravlin_interceptor_add_on_request_sent(rk, n, on_request_sent, st);
  ravlin_interceptor_add_on_response_received(rk, n, on_response_received, st);
  ravlin_interceptor_add_on_thread_start(rk, n, on_thread_start, st);
  ravlin_interceptor_add_on_thread_exit(rk, n, on_thread_exit, st);
  ravlin_interceptor_add_on_broker_state_change(rk, n, on_broker_state_change, st);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Takes ownership of st: it is deleted here on a conflict, otherwise on_conf_destroy frees it. The
// set interceptor is registered first, as its answer tells whether this configuration already has
// the others.
ravlin_resp_err_t register_conf(ravlin_conf_t *conf, State *st) {
  const char *n = "test_plugin";
  // A second load into the same configuration finds its functions there
  // already (RAVLIN_RESP_ERR__CONFLICT): the state is then not used.
  if (ravlin_conf_interceptor_add_on_conf_set(conf, n, on_conf_set, st) == RAVLIN_RESP_ERR__CONFLICT) {
    delete st;
    return RAVLIN_RESP_ERR_NO_ERROR;
  }
  ravlin_conf_interceptor_add_on_conf_dup(conf, n, on_conf_dup, st);
  ravlin_conf_interceptor_add_on_conf_destroy(conf, n, on_conf_destroy, st);
  ravlin_conf_interceptor_add_on_new(conf, n, on_new, st);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ravlin_resp_err_t conf_init(ravlin_conf_t *conf, void **plug_opaquep,
                                                                           char *errstr, size_t errstr_size) {
  // Tested before a State is allocated, so a refusal leaves nothing to free. An empty variable
  // counts as not set.
  const char *refuse = std::getenv("RAVLIN_TEST_PLUGIN_REFUSE");
  if (refuse && *refuse) {
    std::snprintf(errstr, errstr_size, "test plug-in refused: %s", refuse);
    return RAVLIN_RESP_ERR__FAIL;
  }
  *plug_opaquep = nullptr;
  return register_conf(conf, new State());
}

/* "name=value" pairs of the counters kept under tag, space separated; the
 * thread and broker state names follow as "threads=a,b" and "states=a,b". */
extern "C" __attribute__((visibility("default"))) void test_plugin_counts(const char *tag, char *buf, size_t size) {
  // Asking for a tag that was not used creates its entry, and the output then shows zeros.
  Counts &c = counts_of(tag);
  std::string threads, states;
  {
    // Covers the two sets only. The counters are loaded one by one afterwards, so with callbacks
    // still running the line is not a snapshot of a single moment.
    std::lock_guard lk(c.lock);
    for (const auto &t : c.threads) threads += (threads.empty() ? "" : ",") + t;
    for (const auto &s : c.states) states += (states.empty() ? "" : ",") + s;
  }
  // Output longer than the buffer is cut at its end, so the state names are lost first and the
  // thread names next.
  std::snprintf(buf, size,
                "conf_set=%ld conf_dup=%ld conf_destroy=%ld on_new=%ld destroy=%ld send=%ld ack=%ld ack_err=%ld "
                "consume=%ld commit=%ld req_sent=%ld resp=%ld thread_start=%ld thread_exit=%ld broker_state=%ld "
                "threads=%s states=%s",
                c.conf_set.load(), c.conf_dup.load(), c.conf_destroy.load(), c.on_new.load(), c.destroy.load(),
                c.send.load(), c.ack.load(), c.ack_err.load(), c.consume.load(), c.commit.load(), c.req_sent.load(),
                c.resp.load(), c.thread_start.load(), c.thread_exit.load(), c.broker_state.load(), threads.c_str(),
                states.c_str());
}
