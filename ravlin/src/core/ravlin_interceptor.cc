// ravlin_interceptor.cc: the interceptor registry every global configuration
// carries (fourteen ordered method lists and the settings interceptors
// accepted), the registration calls, and the invokers the configuration,
// handle, data path, commit and broker code call.
//
// No lock guards the registry: it is filled while the configuration is built
// and while the handle is created (on_new), and only read afterwards.
#include <pthread.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/ravlin_conf.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "kes/kesstring.h"
#include "msg/ravlin_msg.h"

/* Defined by the plug-in loader: the library references of the registry. */
void ravlin_plugin_libs_init(kes_list_t *libs);
void ravlin_plugin_libs_copy(kes_list_t *dst, const kes_list_t *src);

namespace {

// One registered hook. method_add allocates it and method_free, the destructor of the method
// lists, releases it. The record carries no hook type: the list it sits in decides which function
// type fn is cast back to.
struct ic_method {
  void *fn;      /* the hook function, stored type-erased */
  char *ic_name; /* owned copy */
  // Handed back to the hook on each call and never freed here, so its owner has to keep it valid
  // until the configuration is gone, or release it from an on_conf_destroy hook.
  void *ic_opaque;
};

// Installed as element destructor by ravlin_conf_interceptor_ctor, so destroying a list frees its
// methods. ic_opaque is left alone because it belongs to whoever registered the method.
void method_free(void *p) {
  auto *m = static_cast<ic_method *>(p);
  std::free(m->ic_name);
  std::free(m);
}

/* Every list but on_conf_destroy refuses a method with the same function and name. */
ravlin_resp_err_t method_add(kes_list_t *list, const char *ic_name, void *fn, void *ic_opaque,
                             bool allow_duplicate) {
  // Both the function and the name must match to be a conflict. Registering f as "a" twice gives
  // RAVLIN_RESP_ERR__CONFLICT the second time, while f as "b" is accepted and f then runs twice
  // per event.
  if (!allow_duplicate) {
    int i;
    ic_method *m;
    KES_LIST_FOREACH(m, list, i) {
      if (m->fn == fn && !std::strcmp(m->ic_name, ic_name)) return RAVLIN_RESP_ERR__CONFLICT;
    }
  }
  auto *m = static_cast<ic_method *>(kes_calloc(1, sizeof(ic_method)));
  m->fn = fn;
  // Copied because the log lines print the name long after registration, when the caller's string
  // may be gone. A null name is stored as an empty string, which keeps the %s in those lines
  // valid.
  m->ic_name = kes_strdup(ic_name ? ic_name : "");
  m->ic_opaque = ic_opaque;
  kes_list_add(list, m);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// A data pointer can hold a function pointer on POSIX platforms, which dlsym relies on as well.
// This lets one record type serve hooks of every signature.
template <typename F>
void *erase_fn(F *fn) {
  return reinterpret_cast<void *>(fn);
}
// The inverse of erase_fn. F must be the exact type the method was registered with, since calling
// through another function type is undefined behaviour. Each invoker therefore names the type that
// belongs to the list it walks.
template <typename F>
F *fn_of(const ic_method *m) {
  return reinterpret_cast<F *>(m->fn);
}

// Maps 0 to 13 to the fourteen method lists and anything above to nullptr, which is what ends the
// loops in the constructor and destructor. A new hook list must be added here, or it is neither
// initialised nor freed. The config and libs lists are absent because they are set up separately,
// with element handling of their own.
kes_list_t *all_lists(ravlin_conf_interceptors_s *ic, int idx) {
  kes_list_t *lists[] = {&ic->on_conf_set,      &ic->on_conf_dup,         &ic->on_conf_destroy,
                         &ic->on_new,           &ic->on_destroy,          &ic->on_send,
                         &ic->on_acknowledgement, &ic->on_consume,        &ic->on_commit,
                         &ic->on_request_sent,  &ic->on_response_received, &ic->on_thread_start,
                         &ic->on_thread_exit,   &ic->on_broker_state_change};
  return idx < static_cast<int>(sizeof lists / sizeof lists[0]) ? lists[idx] : nullptr;
}

// Interceptor failures are only logged; no caller here stops or undoes anything because of one.
// The text of extra is appended after a colon when it is given, as on_new does with the hook's
// error string.
void log_failure(ravlin_t *rk, const ic_method *m, const char *hook, ravlin_resp_err_t err,
                 const char *extra = nullptr) {
  ravlin_log(rk, RAVLIN_LOG_WARNING, "ICFAIL", "Interceptor %s failed %s: %s%s%s", m->ic_name, hook,
             ravlin_err2str(err), extra ? ": " : "", extra ? extra : "");
}

void log_msg_failure(ravlin_t *rk, const ic_method *m, const char *hook,
                     const ravlin_message_t *rkmessage, ravlin_resp_err_t err,
                     const ravlin_topic_t *rkt = nullptr) {
  // An explicit topic wins over the one in the message. on_acknowledgement passes its rkt argument
  // through, the other hooks leave it out; if neither is set the topic prints as an empty string.
  if (!rkt) rkt = rkmessage->rkt;
  ravlin_log(rk, RAVLIN_LOG_WARNING, "ICFAIL",
             "Interceptor %s failed %s for message on %s [%" PRId32 "] @ %" PRId64 ": %s%s%s",
             m->ic_name, hook, rkt ? ravlin_topic_name(rkt) : "", rkmessage->partition,
             rkmessage->offset, ravlin_err2str(err), "", "");
}

const char *own_thread_name(char *buf, size_t size) {
  // On Linux the call fails with ERANGE for a buffer under 16 bytes; the callers pass 64. On
  // failure the hooks still get a printable name, "?".
  if (pthread_getname_np(pthread_self(), buf, size) != 0) std::snprintf(buf, size, "?");
  return buf;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* The registry's entry of the configuration table */

void ravlin_conf_interceptor_ctor(int scope, void *pconf) {
  // The registry exists only in global configurations; pconf is cast to ravlin_conf_t on the
  // strength of this check.
  RAVLIN_ASSERT(nullptr, scope == RVL_GLOBAL);
  auto *conf = static_cast<ravlin_conf_t *>(pconf);
  // The loop ends when all_lists returns nullptr. Passing method_free here is what makes the
  // destructor below release names and records.
  for (int i = 0; kes_list_t *l = all_lists(&conf->interceptors, i); i++) kes_list_init(l, 0, method_free);
  kes_list_init(&conf->interceptors.config, 0, kes_strtup_free);
  ravlin_plugin_libs_init(&conf->interceptors.libs);
}

void ravlin_conf_interceptor_dtor(int scope, void *pconf) {
  RAVLIN_ASSERT(nullptr, scope == RVL_GLOBAL);
  auto *conf = static_cast<ravlin_conf_t *>(pconf);
  // This only frees the records and calls no hook. The on_conf_destroy hooks must have been run
  // through ravlin_interceptors_on_conf_destroy before this point.
  for (int i = 0; kes_list_t *l = all_lists(&conf->interceptors, i); i++) kes_list_destroy(l);
  kes_list_destroy(&conf->interceptors.config);
  /* Last: the functions just freed may have lived in these libraries. */
  kes_list_destroy(&conf->interceptors.libs);
}

void ravlin_conf_interceptor_copy(int scope, void *pdst, const void *psrc, void * /*dstptr*/,
                                  const void * /*srcptr*/, size_t filter_cnt, const char **filter) {
  // The method lists are not copied: the source's on_conf_dup interceptors
  // registered what they want on the copy. The settings they accepted are
  // applied again so that the copy's interceptors see them.
  RAVLIN_ASSERT(nullptr, scope == RVL_GLOBAL);
  auto *dst = static_cast<ravlin_conf_t *>(pdst);
  const auto *src = static_cast<const ravlin_conf_t *>(psrc);
  // Done before the settings are replayed, so the copy has its own library references by the time
  // ravlin_conf_set can reach hook functions living in them.
  ravlin_plugin_libs_copy(&dst->interceptors.libs, &src->interceptors.libs);
  int i;
  const kes_strtup_t *t;
  KES_LIST_FOREACH(t, &src->interceptors.config, i) {
    bool filtered = false;
    // A filter entry is a prefix, not a full name: "foo." drops "foo.bar" but keeps "foobar". An
    // empty entry has length 0 and so matches every setting.
    for (size_t f = 0; f < filter_cnt && !filtered; f++)
      filtered = !std::strncmp(t->name, filter[f], std::strlen(filter[f]));
    if (filtered) continue;
    // Goes through the normal setter so that the interceptors of the copy can take the value.
    // There is no error buffer and the result is ignored, so a setting the copy does not accept is
    // dropped without notice.
    ravlin_conf_set(dst, t->name, t->value, nullptr, 0);
  }
}

/* ------------------------------------------------------------------------ */
/* Registration */

extern "C" ravlin_resp_err_t ravlin_conf_interceptor_add_on_conf_set(ravlin_conf_t *conf, const char *ic_name,
                                                                     ravlin_interceptor_f_on_conf_set_t *fn,
                                                                     void *ic_opaque) {
  return method_add(&conf->interceptors.on_conf_set, ic_name, erase_fn(fn), ic_opaque, false);
}
// The method is stored in this configuration only. To be present in a copy as well, the hook has
// to register itself again on the new configuration it is given.
extern "C" ravlin_resp_err_t ravlin_conf_interceptor_add_on_conf_dup(ravlin_conf_t *conf, const char *ic_name,
                                                                     ravlin_interceptor_f_on_conf_dup_t *fn,
                                                                     void *ic_opaque) {
  return method_add(&conf->interceptors.on_conf_dup, ic_name, erase_fn(fn), ic_opaque, false);
}
// The one registration that allows duplicates: the same function and name added twice is called
// twice, each time with its own ic_opaque. That suits hooks which release one opaque per
// registration.
extern "C" ravlin_resp_err_t ravlin_conf_interceptor_add_on_conf_destroy(
    ravlin_conf_t *conf, const char *ic_name, ravlin_interceptor_f_on_conf_destroy_t *fn, void *ic_opaque) {
  return method_add(&conf->interceptors.on_conf_destroy, ic_name, erase_fn(fn), ic_opaque, true);
}
// on_new hooks are stored in the configuration since no handle exists yet. They are the place from
// which the handle hooks below are registered.
extern "C" ravlin_resp_err_t ravlin_conf_interceptor_add_on_new(ravlin_conf_t *conf, const char *ic_name,
                                                                ravlin_interceptor_f_on_new_t *fn,
                                                                void *ic_opaque) {
  return method_add(&conf->interceptors.on_new, ic_name, erase_fn(fn), ic_opaque, false);
}

// The hook name is pasted into the function name, the function type and the list member, so all
// three must be spelled alike. The assertion enforces the lock-free rule: once the handle is
// initialised other threads may be walking these lists, and adding to one would race with them.
#define RAVLIN_HANDLE_IC_ADD(hook)                                                                    \
  extern "C" ravlin_resp_err_t ravlin_interceptor_add_##hook(                                         \
      ravlin_t *rk, const char *ic_name, ravlin_interceptor_f_##hook##_t *fn, void *ic_opaque) {      \
    RAVLIN_ASSERT(rk, !rk->initialized); /* only from on_new, while the handle is created */          \
    return method_add(&rk->conf.interceptors.hook, ic_name, erase_fn(fn), ic_opaque, false);          \
  }
// These ten, with the four configuration hooks above, cover the fourteen lists of all_lists. They
// fill the lists in the handle's own configuration, rk->conf.
RAVLIN_HANDLE_IC_ADD(on_destroy)
RAVLIN_HANDLE_IC_ADD(on_send)
RAVLIN_HANDLE_IC_ADD(on_acknowledgement)
RAVLIN_HANDLE_IC_ADD(on_consume)
RAVLIN_HANDLE_IC_ADD(on_commit)
RAVLIN_HANDLE_IC_ADD(on_request_sent)
RAVLIN_HANDLE_IC_ADD(on_response_received)
RAVLIN_HANDLE_IC_ADD(on_thread_start)
RAVLIN_HANDLE_IC_ADD(on_thread_exit)
RAVLIN_HANDLE_IC_ADD(on_broker_state_change)
#undef RAVLIN_HANDLE_IC_ADD

/* ------------------------------------------------------------------------ */
/* Configuration hooks */

ravlin_conf_res_t ravlin_interceptors_on_conf_set(ravlin_conf_t *conf, const char *name, const char *val,
                                                  char *errstr, size_t errstr_size) {
  int i;
  const ic_method *m;
  // The first interceptor that answers anything but RAVLIN_CONF_UNKNOWN settles the matter: later
  // ones are not asked, and its result, success or error, goes back to the caller. UNKNOWN from
  // all of them, or an empty list, tells the caller that the name is nobody's here.
  KES_LIST_FOREACH(m, &conf->interceptors.on_conf_set, i) {
    ravlin_conf_res_t res =
        fn_of<ravlin_interceptor_f_on_conf_set_t>(m)(conf, name, val, errstr, errstr_size, m->ic_opaque);
    if (res == RAVLIN_CONF_UNKNOWN) continue;
    // Accepted settings are recorded so that ravlin_conf_interceptor_copy can replay them on a
    // copy. Setting one name twice leaves two entries, both of which are replayed. Rejected values
    // are not stored.
    if (res == RAVLIN_CONF_OK) kes_list_add(&conf->interceptors.config, kes_strtup_new(name, val));
    return res;
  }
  return RAVLIN_CONF_UNKNOWN;
}

void ravlin_interceptors_on_conf_dup(ravlin_conf_t *new_conf, const ravlin_conf_t *old_conf, size_t filter_cnt,
                                     const char **filter) {
  int i;
  const ic_method *m;
  // The walked list is the one of the old configuration, so hooks may register methods on new_conf
  // without changing the list under the loop. Their results are not looked at.
  KES_LIST_FOREACH(m, &old_conf->interceptors.on_conf_dup, i) {
    fn_of<ravlin_interceptor_f_on_conf_dup_t>(m)(new_conf, old_conf, filter_cnt, filter, m->ic_opaque);
  }
}

void ravlin_interceptors_on_conf_destroy(ravlin_conf_t *conf) {
  int i;
  const ic_method *m;
  KES_LIST_FOREACH(m, &conf->interceptors.on_conf_destroy, i) {
    // The hook gets its opaque and nothing of the configuration, which is about to go away.
    fn_of<ravlin_interceptor_f_on_conf_destroy_t>(m)(m->ic_opaque);
  }
}

/* ------------------------------------------------------------------------ */
/* Handle hooks */

void ravlin_interceptors_on_new(ravlin_t *rk, const ravlin_conf_t *conf) {
  int i;
  const ic_method *m;
  // Walks the handle's own list but passes the conf argument on to the hooks. They may add handle
  // hooks to rk meanwhile; none of those calls touches the on_new list itself.
  KES_LIST_FOREACH(m, &rk->conf.interceptors.on_new, i) {
    // Fresh for each method, so a hook that fails without writing a text does not log the message
    // of the one before.
    char errstr[512] = "";
    ravlin_resp_err_t err =
        fn_of<ravlin_interceptor_f_on_new_t>(m)(rk, conf, m->ic_opaque, errstr, sizeof errstr);
    if (err) log_failure(rk, m, "on_new", err, errstr);
  }
}

void ravlin_interceptors_on_destroy(ravlin_t *rk) {
  int i;
  const ic_method *m;
  KES_LIST_FOREACH(m, &rk->conf.interceptors.on_destroy, i) {
    ravlin_resp_err_t err = fn_of<ravlin_interceptor_f_on_destroy_t>(m)(rk, m->ic_opaque);
    if (err) log_failure(rk, m, "on_destroy", err);
  }
}

void ravlin_interceptors_on_send(ravlin_t *rk, ravlin_message_t *rkmessage) {
  int i;
  const ic_method *m;
  KES_LIST_FOREACH(m, &rk->conf.interceptors.on_send, i) {
    ravlin_resp_err_t err = fn_of<ravlin_interceptor_f_on_send_t>(m)(rk, rkmessage, m->ic_opaque);
    // A failing hook does not hold the message back; the next interceptor still sees it, including
    // changes made by earlier ones.
    if (err) log_msg_failure(rk, m, "on_send", rkmessage, err);
  }
}

// rkt is used only for the log line and may be left out when the message carries its topic, as the
// queue variant below does.
void ravlin_interceptors_on_acknowledgement(ravlin_t *rk, ravlin_message_t *rkmessage,
                                            const ravlin_topic_t *rkt) {
  int i;
  const ic_method *m;
  KES_LIST_FOREACH(m, &rk->conf.interceptors.on_acknowledgement, i) {
    ravlin_resp_err_t err = fn_of<ravlin_interceptor_f_on_acknowledgement_t>(m)(rk, rkmessage, m->ic_opaque);
    if (err) log_msg_failure(rk, m, "on_acknowledgement", rkmessage, err, rkt);
  }
}

void ravlin_interceptors_on_acknowledgement_queue(ravlin_t *rk, ravlin_msgq_t *rkmq, ravlin_resp_err_t force_err) {
  // With no interceptors the messages are not touched at all, so force_err is not written to them
  // either. Callers cannot rely on this function to set the error of the messages.
  if (kes_list_empty(&rk->conf.interceptors.on_acknowledgement)) return;
  for (ravlin_msg_t *rkm = ravlin_msgq_first(rkmq); rkm; rkm = rkm->rkm_next) {
    // A nonzero force_err replaces the error of each message before its hooks run; zero leaves the
    // individual errors as they are.
    if (force_err) rkm->rkm_rkmessage.err = force_err;
    ravlin_interceptors_on_acknowledgement(rk, &rkm->rkm_rkmessage);
  }
}

void ravlin_interceptors_on_consume(ravlin_t *rk, ravlin_message_t *rkmessage) {
  int i;
  const ic_method *m;
  KES_LIST_FOREACH(m, &rk->conf.interceptors.on_consume, i) {
    ravlin_resp_err_t err = fn_of<ravlin_interceptor_f_on_consume_t>(m)(rk, rkmessage, m->ic_opaque);
    if (err) log_msg_failure(rk, m, "on_consume", rkmessage, err);
  }
}

void ravlin_interceptors_on_commit(ravlin_t *rk, const ravlin_topic_partition_list_t *offsets,
                                   ravlin_resp_err_t err) {
  int i;
  const ic_method *m;
  KES_LIST_FOREACH(m, &rk->conf.interceptors.on_commit, i) {
    // err is the outcome of the commit and is passed to the hook; ic_err is the hook's own result
    // and only gets logged.
    ravlin_resp_err_t ic_err = fn_of<ravlin_interceptor_f_on_commit_t>(m)(rk, offsets, err, m->ic_opaque);
    if (ic_err) log_failure(rk, m, "on_commit", ic_err);
  }
}

void ravlin_interceptors_on_request_sent(ravlin_t *rk, int sockfd, const char *brokername, int32_t brokerid,
                                         int16_t ApiKey, int16_t ApiVersion, int32_t CorrId, size_t size) {
  int i;
  const ic_method *m;
  KES_LIST_FOREACH(m, &rk->conf.interceptors.on_request_sent, i) {
    ravlin_resp_err_t err = fn_of<ravlin_interceptor_f_on_request_sent_t>(m)(
        rk, sockfd, brokername, brokerid, ApiKey, ApiVersion, CorrId, size, m->ic_opaque);
    if (err) log_failure(rk, m, "on_request_sent", err);
  }
}

void ravlin_interceptors_on_response_received(ravlin_t *rk, int sockfd, const char *brokername,
                                              int32_t brokerid, int16_t ApiKey, int16_t ApiVersion,
                                              int32_t CorrId, size_t size, int64_t rtt, ravlin_resp_err_t err) {
  int i;
  const ic_method *m;
  KES_LIST_FOREACH(m, &rk->conf.interceptors.on_response_received, i) {
    // As with commits, the response's err goes in as an argument and must not be mixed up with
    // ic_err, the hook's result.
    ravlin_resp_err_t ic_err = fn_of<ravlin_interceptor_f_on_response_received_t>(m)(
        rk, sockfd, brokername, brokerid, ApiKey, ApiVersion, CorrId, size, rtt, err, m->ic_opaque);
    if (ic_err) log_failure(rk, m, "on_response_received", ic_err);
  }
}

void ravlin_interceptors_on_thread_start(ravlin_t *rk, ravlin_thread_type_t thread_type) {
  // Skips the system call for the thread name when nobody listens.
  if (kes_list_empty(&rk->conf.interceptors.on_thread_start)) return;
  char name[64];
  // The name is that of the calling thread, so this must be called on the thread that starts,
  // after it has set its name. The buffer is on the stack: hooks that want to keep the name have
  // to copy it.
  own_thread_name(name, sizeof name);
  int i;
  const ic_method *m;
  KES_LIST_FOREACH(m, &rk->conf.interceptors.on_thread_start, i) {
    ravlin_resp_err_t err = fn_of<ravlin_interceptor_f_on_thread_start_t>(m)(rk, thread_type, name, m->ic_opaque);
    if (err) log_failure(rk, m, "on_thread_start", err);
  }
}

void ravlin_interceptors_on_thread_exit(ravlin_t *rk, ravlin_thread_type_t thread_type) {
  if (kes_list_empty(&rk->conf.interceptors.on_thread_exit)) return;
  char name[64];
  // Read again for the exiting thread, so this too must run on that thread and not on the one
  // joining it.
  own_thread_name(name, sizeof name);
  int i;
  const ic_method *m;
  KES_LIST_FOREACH(m, &rk->conf.interceptors.on_thread_exit, i) {
    ravlin_resp_err_t err = fn_of<ravlin_interceptor_f_on_thread_exit_t>(m)(rk, thread_type, name, m->ic_opaque);
    if (err) log_failure(rk, m, "on_thread_exit", err);
  }
}

void ravlin_interceptors_on_broker_state_change(ravlin_t *rk, int32_t broker_id, const char *secproto,
                                                const char *name, int port, const char *state) {
  int i;
  const ic_method *m;
  KES_LIST_FOREACH(m, &rk->conf.interceptors.on_broker_state_change, i) {
    // The strings are passed straight through from the caller without a copy, for hooks to read
    // during the call.
    ravlin_resp_err_t err = fn_of<ravlin_interceptor_f_on_broker_state_change_t>(m)(
        rk, broker_id, secproto, name, port, state, m->ic_opaque);
    if (err) log_failure(rk, m, "on_broker_state_change", err);
  }
}
