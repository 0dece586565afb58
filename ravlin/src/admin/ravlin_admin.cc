// The admin request framework: options, the request op and its worker,
// deadlines, the all-brokers fan-out with the merging of partial results,
// and the result events.
#include "admin/ravlin_admin.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/ravlin_error.h"
#include "core/ravlin_event.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"

namespace {

// Indexed by the RAVLIN_ADMIN_STATE_ value, so the order has to follow that enum, with
// RAVLIN_ADMIN_STATE_WAIT_BROKER_LIST last because ravlin_admin_state_name accepts indexes up to
// it. The wording is chosen to read on after "Failed while" and "Timed out" in the error texts of
// the worker.
const char *const kStateNames[] = {
    "initializing",
    "waiting for broker",
    "waiting for controller",
    "waiting for fanouts",
    "constructing request",
    "waiting for response from broker",
    "waiting for a valid list of brokers to be available",
};

// The first test is a range over op codes and so depends on the enum order between its two ends;
// four more types are matched by name. A request type that neither test covers would escape the
// assertion in ravlin_admin_op_payload_destroy.
bool is_request_type(int t) {
  return (t >= RAVLIN_OP_CREATETOPICS && t <= RAVLIN_OP_LISTCONSUMERGROUPOFFSETS) ||
         t == RAVLIN_OP_DESCRIBEUSERSCRAMCREDENTIALS || t == RAVLIN_OP_ALTERUSERSCRAMCREDENTIALS ||
         t == RAVLIN_OP_LISTOFFSETS || t == RAVLIN_OP_ELECTLEADERS;
}

// The admin state is a separate C++ object hung on pointer slot 15 of the generic payload, with a
// mark in val[7]. The op owns it until ravlin_admin_op_payload_destroy deletes it and clears both
// slots.
ravlin_admin_t *admin_new(ravlin_op_t *rko) {
  auto *a = new ravlin_admin_s();
  rko->payload<ravlin_op_generic_s>()->ptr[15] = a;
  rko->payload<ravlin_op_generic_s>()->val[7] = RAVLIN_ADMIN_PAYLOAD_MARK;
  return a;
}

bool kind_in(ravlin_admin_op_t kind, std::initializer_list<ravlin_admin_op_t> kinds) {
  // Options made for no particular API match each list, so they get the full set of options
  // enabled.
  if (kind == RAVLIN_ADMIN_OP_ANY) return true;
  for (auto k : kinds)
    if (k == kind) return true;
  return false;
}

kes_list_t *int32_list_new(size_t cnt) {
  kes_list_t *l = kes_list_new(0, nullptr);
  kes_list_init_int32(l, static_cast<int>(cnt));
  return l;
}

// The value type is tested before the union member is read, since a disabled option need not hold
// a pointer. Nulling the pointer makes a second call harmless.
void group_list_destroy(ravlin_confval_t *cv) {
  if (cv->valuetype == RAVLIN_CONFVAL_PTR && cv->u.PTR) {
    kes_list_destroy(static_cast<kes_list_t *>(cv->u.PTR));
    cv->u.PTR = nullptr;
  }
}

// Bridges two error styles: the config layer gives a code and a text, while the setters built on
// this return an error object that the caller owns, or null on success.
ravlin_error_t *set_int_error(ravlin_confval_t *cv, int v) {
  char errstr[512];
  if (ravlin_confval_set_type(cv, RAVLIN_CONFVAL_INT, &v, errstr, sizeof errstr))
    return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "%s", errstr);
  return nullptr;
}

// A result of 0 covers both a zero deadline and one that has passed; the worker treats the two
// alike, as expired.
int64_t remaining_us(const ravlin_admin_t *a) {
  if (a->abs_timeout == 0) return 0;
  int64_t left = a->abs_timeout - ravlin_clock();
  return left > 0 ? left : 0;
}

// Rounds up, so that a last fraction of a millisecond does not become 0, which as a request
// timeout means expired at once. With 1 us left the result is 1, with 1500 us it is 2, and 0 stays
// 0.
int remaining_ms(const ravlin_admin_t *a) {
  int64_t left = remaining_us(a);
  return static_cast<int>((left + 999) / 1000);
}

/* The controller in the given state, or the wake-up object registered for the
 * next broker state change (and a metadata refresh asked for when no
 * controller is known). */
ravlin_broker_t *controller_async(ravlin_t *rk, int state, ravlin_enq_once_t *eonce) {
  while (true) {
    // The version is read before the lookup on purpose. If a broker changes state between the
    // lookup and the registration, the registration is refused for the old version and the loop
    // looks again; read later, that change would be missed and the request would sleep on.
    uint32_t version = ravlin_brokers_get_state_version(rk);
    if (ravlin_broker_t *rkb = ravlin_broker_controller_nowait(rk, state)) return rkb;
    if (ravlin_brokers_wait_state_change_async(rk, version, eonce)) return nullptr;
  }
}


// The op is not freed here: returning HANDLED leaves that to whoever called the worker, as
// ravlin_admin_handle_response does.
ravlin_op_res_t finish(ravlin_t *rk, ravlin_op_t *rko) {
  ravlin_admin_common_worker_destroy(rk, rko, false);
  return RAVLIN_OP_RES_HANDLED;
}

/* Sends the request to a broker that is up (sending step of the worker). */
ravlin_op_res_t send_request(ravlin_t *rk, ravlin_op_t *rko, ravlin_broker_t *rkb) {
  ravlin_admin_t *a = ravlin_admin(rko);
  char errstr[512] = "";
  a->state = RAVLIN_ADMIN_STATE_CONSTRUCT_REQUEST;
  // The response callback gets the wake-up object as its opaque, so the pending send is registered
  // as a source before the request goes out. If building the request fails, no response will come
  // and the source is taken back below.
  ravlin_enq_once_add_source(a->eonce, "send");
  ravlin_resp_err_t err = a->cbs->request(rkb, &a->args, &a->options, errstr, sizeof errstr, ravlin_main_replyq(rk),
                                          ravlin_admin_handle_response, a->eonce);
  // Drops the reference that the broker lookup returned; it is released on success and on failure
  // alike.
  ravlin_broker_destroy(rkb);
  if (err) {
    ravlin_enq_once_del_source(a->eonce, "send");
    ravlin_admin_result_fail(rko, err, "%s", errstr);
    return finish(rk, rko);
  }
  // KEEP leaves the op alive. It comes back through the response callback or through the timeout
  // timer, whichever is first.
  a->state = RAVLIN_ADMIN_STATE_WAIT_RESPONSE;
  return RAVLIN_OP_RES_KEEP;
}

/* The all-brokers fan-out: one child per known broker, then the request ends. */
ravlin_op_res_t fan_out(ravlin_t *rk, ravlin_op_t *rko) {
  ravlin_admin_t *a = ravlin_admin(rko);
  const char *name = ravlin_op2str(rko->type);
  ravlin_dbg(rk, RAVLIN_DBG_ADMIN, "ADMIN", "%s: looking up brokers", name);
  // A wake-up that brought the worker here has used up the object's hold on the op, so it is armed
  // again before the lookup registers it. Otherwise a later change of the broker list could not
  // bring this op back.
  ravlin_enq_once_reenable(a->eonce, rko, ravlin_main_replyq(rk));
  kes_list_t *ids = ravlin_brokers_get_nodeids_async(rk, a->eonce);
  if (!ids) return RAVLIN_OP_RES_KEEP;
  ravlin_dbg(rk, RAVLIN_DBG_ADMIN, "ADMIN", "%s: %d broker(s)", name, kes_list_cnt(ids));
  // Children get what is left of the time budget, not a fresh timeout: with 60000 ms asked for and
  // 1500 ms spent waiting for the broker list, each child gets 58500 ms.
  int left = remaining_ms(a);
  char errstr[512];
  ravlin_confval_set_type(&a->options.request_timeout, RAVLIN_CONFVAL_INT, &left, errstr, sizeof errstr);
  ravlin_op_t *parent = a->fanout_parent;
  RAVLIN_ASSERT(rk, parent);
  // Detached before the children exist, so that this request can no longer report to the parent
  // itself; from here on the children hold that link.
  a->fanout_parent = nullptr;
  ravlin_admin_t *pa = ravlin_admin(parent);
  // The count has to be complete before the first child is queued, because
  // ravlin_admin_fanout_worker takes one off per partial result and completes the parent at 0.
  // With three brokers it runs 3, 2, 1, 0.
  pa->fanout.outstanding = kes_list_cnt(ids);
  for (int i = 0; i < kes_list_cnt(ids); i++) {
    // Children reply to rk->ops_q and not to the application's queue, so that their partial
    // results return to the handle and are merged there.
    ravlin_op_t *child = ravlin_admin_request_op_new(rk, RAVLIN_OP_TYPE(rko), a->reply_event_type, a->cbs,
                                                     &a->options, rk->ops_q);
    ravlin_admin_t *ca = ravlin_admin(child);
    ca->fanout_parent = parent;
    // Replaces the controller target set by the constructor. A real broker id sends the child down
    // the single-broker path, so it does not fan out again.
    ca->broker_id = kes_list_get_int32(ids, i);
    // With a copy function each child owns its arguments and frees them with the same function as
    // the original list, independent of when this request or its siblings go away.
    if (pa->fanout.cbs->copy_arg) {
      kes_list_init(&ca->args, kes_list_cnt(&a->args), a->args.free_cb);
      for (int j = 0; j < kes_list_cnt(&a->args); j++)
        kes_list_add(&ca->args, pa->fanout.cbs->copy_arg(kes_list_elem(&a->args, j), nullptr));
    } else {
      kes_list_init(&ca->args, kes_list_cnt(&a->args), nullptr);
      for (int j = 0; j < kes_list_cnt(&a->args); j++) kes_list_add(&ca->args, kes_list_elem(&a->args, j));
    }
    ravlin_q_enq(rk->ops_q, child);
  }
  kes_list_destroy(ids);
  a->state = RAVLIN_ADMIN_STATE_WAIT_FANOUTS;
  /* The request ends here without a result of its own: the children carry the work. */
  if (a->replyq.q) ravlin_q_destroy(a->replyq.q);
  // With no reply queue left, ravlin_admin_result_fail returns early for this request, so nothing
  // can add a stray result beside those of the children.
  a->replyq = {};
  return finish(rk, rko);
}

}  // namespace

char *ravlin_admin_strdup_or_null(const char *s) { return s ? kes_strdup(s) : nullptr; }

// A null string and an empty one both give an empty result: the pointer is not read unless the
// length is positive.
std::string ravlin_admin_proto_string(const ravlin_proto_str_t &s) {
  return s.len > 0 ? std::string(s.str, static_cast<size_t>(s.len)) : std::string();
}

/* ------------------------------------------------------------------------ */
/* Options */

void ravlin_AdminOptions_init(ravlin_t *rk, ravlin_AdminOptions_t *o) {
  using K = ravlin_admin_op_t;
  // The target API decides which options are usable. The others are still initialised, but as
  // disabled and with their name, so each field is in a defined state whatever the API.
  const K kind = o->for_api;
  const int deftmout = rk->conf.socket_timeout_ms;
  ravlin_confval_init_int(&o->request_timeout, "request_timeout", 0, 3600 * 1000, deftmout);
  // Where this option is disabled, ravlin_admin_options_operation_timeout reports 0, so code
  // shared between APIs need not know which of them support it.
  if (kind_in(kind, {RAVLIN_ADMIN_OP_CREATETOPICS, RAVLIN_ADMIN_OP_DELETETOPICS, RAVLIN_ADMIN_OP_CREATEPARTITIONS,
                     RAVLIN_ADMIN_OP_DELETERECORDS, RAVLIN_ADMIN_OP_LISTOFFSETS, RAVLIN_ADMIN_OP_ELECTLEADERS}))
    ravlin_confval_init_int(&o->operation_timeout, "operation_timeout", -1, 3600 * 1000, deftmout);
  else
    ravlin_confval_disable(&o->operation_timeout, "operation_timeout");
  if (kind_in(kind, {RAVLIN_ADMIN_OP_CREATETOPICS, RAVLIN_ADMIN_OP_CREATEPARTITIONS, RAVLIN_ADMIN_OP_ALTERCONFIGS,
                     RAVLIN_ADMIN_OP_INCREMENTALALTERCONFIGS}))
    ravlin_confval_init_int(&o->validate_only, "validate_only", 0, 1, 0);
  else
    ravlin_confval_disable(&o->validate_only, "validate_only");
  /* -1 (the call's own target) is only the default: once set, a broker stays set. */
  ravlin_confval_init_int(&o->broker, "broker", 0, INT_MAX, -1);
  if (kind_in(kind, {RAVLIN_ADMIN_OP_LISTCONSUMERGROUPOFFSETS}))
    ravlin_confval_init_int(&o->require_stable_offsets, "require_stable_offsets", 0, 1, 0);
  else
    ravlin_confval_disable(&o->require_stable_offsets, "require_stable_offsets");
  if (kind_in(kind, {RAVLIN_ADMIN_OP_DESCRIBECONSUMERGROUPS, RAVLIN_ADMIN_OP_DESCRIBETOPICS,
                     RAVLIN_ADMIN_OP_DESCRIBECLUSTER}))
    ravlin_confval_init_int(&o->include_authorized_operations, "include_authorized_operations", 0, 1, 0);
  else
    ravlin_confval_disable(&o->include_authorized_operations, "include_authorized_operations");
  // These two options hold a kes_list_t that the options object owns, which is why copying and
  // destroying treat them apart from the plain values.
  if (kind_in(kind, {RAVLIN_ADMIN_OP_LISTCONSUMERGROUPS})) {
    ravlin_confval_init_ptr(&o->match_consumer_group_states, "match_consumer_group_states");
    ravlin_confval_init_ptr(&o->match_consumer_group_types, "match_consumer_group_types");
  } else {
    ravlin_confval_disable(&o->match_consumer_group_states, "match_consumer_group_states");
    ravlin_confval_disable(&o->match_consumer_group_types, "match_consumer_group_types");
  }
  if (kind_in(kind, {RAVLIN_ADMIN_OP_LISTOFFSETS}))
    ravlin_confval_init_int(&o->isolation_level, "isolation_level", 0, 1, 0);
  else
    ravlin_confval_disable(&o->isolation_level, "isolation_level");
  ravlin_confval_init_ptr(&o->opaque, "opaque");
}

extern "C" ravlin_AdminOptions_t *ravlin_AdminOptions_new(ravlin_t *rk, ravlin_admin_op_t for_api) {
  // The cast turns a negative value into a very large one, so a single comparison rejects both
  // ends of the range: -1 becomes 4294967295 with a 32-bit unsigned.
  if (static_cast<unsigned>(for_api) >= RAVLIN_ADMIN_OP__CNT) return nullptr;
  auto *o = static_cast<ravlin_AdminOptions_t *>(kes_calloc(1, sizeof(ravlin_AdminOptions_t)));
  o->for_api = for_api;
  ravlin_AdminOptions_init(rk, o);
  return o;
}

// The opaque pointer is left alone, as it belongs to the application.
extern "C" void ravlin_AdminOptions_destroy(ravlin_AdminOptions_t *o) {
  if (!o) return;
  group_list_destroy(&o->match_consumer_group_states);
  group_list_destroy(&o->match_consumer_group_types);
  std::free(o);
}

// A plain assignment would leave both objects owning the same two lists and freeing them twice, so
// these are replaced by copies; the opaque pointer stays shared. Lists already held by dst are
// overwritten without being freed, so dst has to be fresh, as it is in the two op constructors.
void ravlin_AdminOptions_copy_to(ravlin_AdminOptions_t *dst, const ravlin_AdminOptions_t *src) {
  *dst = *src;
  for (ravlin_confval_t *cv : {&dst->match_consumer_group_states, &dst->match_consumer_group_types})
    if (cv->valuetype == RAVLIN_CONFVAL_PTR && cv->u.PTR)
      cv->u.PTR = ravlin_admin_int32_list_copy(static_cast<const kes_list_t *>(cv->u.PTR));
}

// The list is borrowed from the options. Null means either that no filter was set or that the
// option is disabled for this API.
const kes_list_t *ravlin_AdminOptions_group_states(const ravlin_AdminOptions_t *o) {
  return o->match_consumer_group_states.valuetype == RAVLIN_CONFVAL_PTR
             ? static_cast<const kes_list_t *>(o->match_consumer_group_states.u.PTR)
             : nullptr;
}

const kes_list_t *ravlin_AdminOptions_group_types(const ravlin_AdminOptions_t *o) {
  return o->match_consumer_group_types.valuetype == RAVLIN_CONFVAL_PTR
             ? static_cast<const kes_list_t *>(o->match_consumer_group_types.u.PTR)
             : nullptr;
}

extern "C" ravlin_resp_err_t ravlin_AdminOptions_set_request_timeout(ravlin_AdminOptions_t *o, int timeout_ms,
                                                                    char *errstr, size_t errstr_size) {
  return ravlin_confval_set_type(&o->request_timeout, RAVLIN_CONFVAL_INT, &timeout_ms, errstr, errstr_size);
}

extern "C" ravlin_resp_err_t ravlin_AdminOptions_set_operation_timeout(ravlin_AdminOptions_t *o, int timeout_ms,
                                                                      char *errstr, size_t errstr_size) {
  return ravlin_confval_set_type(&o->operation_timeout, RAVLIN_CONFVAL_INT, &timeout_ms, errstr, errstr_size);
}

extern "C" ravlin_resp_err_t ravlin_AdminOptions_set_validate_only(ravlin_AdminOptions_t *o, int true_or_false,
                                                                  char *errstr, size_t errstr_size) {
  return ravlin_confval_set_type(&o->validate_only, RAVLIN_CONFVAL_INT, &true_or_false, errstr, errstr_size);
}

extern "C" ravlin_resp_err_t ravlin_AdminOptions_set_broker(ravlin_AdminOptions_t *o, int32_t broker_id,
                                                           char *errstr, size_t errstr_size) {
  // Copied into a real int because the INT type tag makes the config layer read an int through the
  // pointer.
  int v = broker_id;
  return ravlin_confval_set_type(&o->broker, RAVLIN_CONFVAL_INT, &v, errstr, errstr_size);
}

extern "C" ravlin_error_t *ravlin_AdminOptions_set_require_stable_offsets(ravlin_AdminOptions_t *o,
                                                                         int true_or_false) {
  return set_int_error(&o->require_stable_offsets, true_or_false);
}

extern "C" ravlin_error_t *ravlin_AdminOptions_set_include_authorized_operations(ravlin_AdminOptions_t *o,
                                                                                int true_or_false) {
  return set_int_error(&o->include_authorized_operations, true_or_false);
}

extern "C" ravlin_error_t *ravlin_AdminOptions_set_isolation_level(ravlin_AdminOptions_t *o,
                                                                  ravlin_IsolationLevel_t value) {
  return set_int_error(&o->isolation_level, static_cast<int>(value));
}

namespace {

// Takes over the list in both outcomes: on success the option owns it, on failure it is freed
// here, so callers must not touch it afterwards.
ravlin_error_t *set_group_list(ravlin_confval_t *cv, kes_list_t *list) {
  char errstr[512];
  if (ravlin_confval_set_type(cv, RAVLIN_CONFVAL_PTR, list, errstr, sizeof errstr)) {
    kes_list_destroy(list);
    return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "%s", errstr);
  }
  return nullptr;
}

}  // namespace

extern "C" ravlin_error_t *ravlin_AdminOptions_set_match_consumer_group_states(
    ravlin_AdminOptions_t *o, const ravlin_consumer_group_state_t *states, size_t cnt) {
  // The new list is built and checked in full before it replaces the old one, so a bad call leaves
  // the earlier setting in place. A count of 0 stores an empty list.
  kes_list_t *list = int32_list_new(cnt);
  for (size_t i = 0; i < cnt; i++) {
    int32_t v = static_cast<int32_t>(states[i]);
    if (v < 0 || v >= RAVLIN_CONSUMER_GROUP_STATE__CNT) {
      kes_list_destroy(list);
      return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "Invalid group state value");
    }
    // Compares with the values accepted so far. For the input 1, 3, 1 the third value matches
    // index 0, so the list is dropped and the call fails.
    for (int j = 0; j < kes_list_cnt(list); j++)
      if (kes_list_get_int32(list, j) == v) {
        kes_list_destroy(list);
        return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "Duplicate states not allowed");
      }
    kes_list_set_int32(list, static_cast<int>(i), v);
  }
  // Kept aside because the setter overwrites the pointer. It is freed after the new list has been
  // accepted; on an error the option still refers to it.
  void *old = o->match_consumer_group_states.u.PTR;
  if (ravlin_error_t *error = set_group_list(&o->match_consumer_group_states, list)) return error;
  if (old) kes_list_destroy(static_cast<kes_list_t *>(old));
  return nullptr;
}

extern "C" ravlin_error_t *ravlin_AdminOptions_set_match_consumer_group_types(
    ravlin_AdminOptions_t *o, const ravlin_consumer_group_type_t *types, size_t cnt) {
  kes_list_t *list = int32_list_new(cnt);
  for (size_t i = 0; i < cnt; i++) {
    int32_t v = static_cast<int32_t>(types[i]);
    // The first fault found decides the message, in the order out of range, UNKNOWN, duplicate.
    // Unlike the state filter, this one refuses UNKNOWN.
    const char *bad = nullptr;
    if (v < 0 || v >= RAVLIN_CONSUMER_GROUP_TYPE__CNT)
      bad = "Only a valid type is allowed";
    else if (v == RAVLIN_CONSUMER_GROUP_TYPE_UNKNOWN)
      bad = "UNKNOWN type is not allowed";
    for (int j = 0; !bad && j < kes_list_cnt(list); j++)
      if (kes_list_get_int32(list, j) == v) bad = "Duplicate types not allowed";
    if (bad) {
      kes_list_destroy(list);
      return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "%s", bad);
    }
    kes_list_set_int32(list, static_cast<int>(i), v);
  }
  void *old = o->match_consumer_group_types.u.PTR;
  if (ravlin_error_t *error = set_group_list(&o->match_consumer_group_types, list)) return error;
  if (old) kes_list_destroy(static_cast<kes_list_t *>(old));
  return nullptr;
}

extern "C" void ravlin_AdminOptions_set_opaque(ravlin_AdminOptions_t *o, void *opaque) {
  ravlin_confval_set_type(&o->opaque, RAVLIN_CONFVAL_PTR, opaque, nullptr, 0);
}

// Gives 0 for an API without this option, so request builders can call it without checking.
int ravlin_admin_options_operation_timeout(const ravlin_AdminOptions_t *o) {
  return o->operation_timeout.is_enabled ? ravlin_confval_get_int(&o->operation_timeout) : 0;
}

void ravlin_admin_set_op_timeout(ravlin_t *rk, ravlin_buf_t *rkbuf, const ravlin_AdminOptions_t *o) {
  int op_timeout = ravlin_admin_options_operation_timeout(o);
  // Keeps the client from giving up while the broker is still working within the operation
  // timeout. With a socket timeout of 60000 ms, an operation timeout of 90000 makes the request
  // wait 91000 ms, while 30000 or -1 leaves the usual limit in force.
  if (op_timeout > rk->conf.socket_timeout_ms) ravlin_buf_set_abs_timeout(rkbuf, op_timeout + 1000, 0);
}

// Uses up the caller's reply queue reference and returns err unchanged, so an entry point can
// refuse a call in one return statement.
ravlin_resp_err_t ravlin_admin_refuse(ravlin_replyq_t replyq, ravlin_resp_err_t err, char *errstr, size_t errstr_size,
                                      const char *text) {
  if (replyq.q) ravlin_q_destroy(replyq.q);
  ravlin_errstr_set(errstr, errstr_size, "%s", text);
  return err;
}

kes_list_t *ravlin_admin_int32_list_copy(const kes_list_t *src) {
  // Capacity follows the source's allocated size, while the loop copies just the elements present.
  // The caller owns the new list.
  kes_list_t *dst = int32_list_new(static_cast<size_t>(src->size > 0 ? src->size : 0));
  for (int i = 0; i < kes_list_cnt(src); i++) kes_list_set_int32(dst, i, kes_list_get_int32(src, i));
  return dst;
}

const char *ravlin_admin_state_name(int state) {
  return state >= 0 && state <= RAVLIN_ADMIN_STATE_WAIT_BROKER_LIST ? kStateNames[state] : "?";
}

/* ------------------------------------------------------------------------ */
/* Request ops and fan-out parents */

ravlin_op_t *ravlin_admin_request_op_new(ravlin_t *rk, int optype, int32_t reply_event_type,
                                         const ravlin_admin_worker_cbs *cbs,
                                         const ravlin_AdminOptions_t *options, ravlin_q_t *rkq) {
  RAVLIN_ASSERT(rk, rk && rkq && cbs);
  // The op is built but not queued, so the caller can still set the target, the arguments and the
  // fan-out parent, as fan_out does, before handing it over. Once queued it belongs to the worker.
  ravlin_op_t *rko = ravlin_op_new_cb(rk, optype, ravlin_admin_worker);
  ravlin_admin_t *a = admin_new(rko);
  a->reply_event_type = reply_event_type;
  a->cbs = cbs;
  if (options) {
    ravlin_AdminOptions_copy_to(&a->options, options);
  } else {
    a->options.for_api = RAVLIN_ADMIN_OP_ANY;
    ravlin_AdminOptions_init(rk, &a->options);
  }
  a->broker_id = RAVLIN_ADMIN_TARGET_CONTROLLER;
  int tmout = ravlin_confval_get_int(&a->options.request_timeout);
  // The deadline is in microseconds, so 5000 ms adds 5000000. The cast comes before the
  // multiplication because the longest timeout, 3600000 ms, gives 3600000000, too much for a
  // 32-bit int. A timeout of 0 is stored as 0, which the worker takes as already expired.
  a->abs_timeout = tmout ? ravlin_clock() + static_cast<int64_t>(tmout) * 1000 : 0;
  a->eonce = ravlin_enq_once_new(rko, ravlin_main_replyq(rk));
  // Takes a reference of its own on the queue. It is given up when the result is enqueued or,
  // failing that, when the op is destroyed.
  a->replyq = ravlin_replyq_t{ravlin_q_keep(rkq), 0};
  a->state = RAVLIN_ADMIN_STATE_INIT;
  return rko;
}

ravlin_op_t *ravlin_admin_fanout_op_new(ravlin_t *rk, int req_type, int32_t reply_event_type,
                                        const ravlin_admin_fanout_worker_cbs *cbs,
                                        const ravlin_AdminOptions_t *options, ravlin_q_t *rkq) {
  RAVLIN_ASSERT(rk, rk && rkq && cbs);
  // The parent has no callback and no wake-up object: it is a passive collector that the partial
  // results reach through their fanout_parent pointer, and the last of them completes and frees
  // it.
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_ADMIN_FANOUT);
  rko->rk = rk;
  ravlin_admin_t *a = admin_new(rko);
  a->reply_event_type = reply_event_type;
  a->fanout.cbs = cbs;
  a->fanout.reqtype = req_type;
  if (options) {
    ravlin_AdminOptions_copy_to(&a->options, options);
  } else {
    a->options.for_api = RAVLIN_ADMIN_OP_ANY;
    ravlin_AdminOptions_init(rk, &a->options);
  }
  a->broker_id = RAVLIN_ADMIN_TARGET_FANOUT;
  int tmout = ravlin_confval_get_int(&a->options.request_timeout);
  a->abs_timeout = tmout ? ravlin_clock() + static_cast<int64_t>(tmout) * 1000 : 0;
  a->replyq = ravlin_replyq_t{ravlin_q_keep(rkq), 0};
  a->state = RAVLIN_ADMIN_STATE_WAIT_FANOUTS;
  return rko;
}

void ravlin_admin_enq(ravlin_t *rk, ravlin_op_t *rko) { ravlin_q_enq(rk->ops_q, rko); }

void ravlin_admin_fail_now(ravlin_op_t *rko_req, ravlin_resp_err_t err, const char *fmt, ...) {
  // Formatted here because variable arguments cannot be passed on to another function that takes
  // "...". The text then goes through "%s", so a percent sign in it is not read as a format.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  ravlin_admin_result_fail(rko_req, err, "%s", buf);
  // Frees the request as well, so the caller must not use rko_req after this call.
  ravlin_admin_common_worker_destroy(rko_req->rk, rko_req, true);
}

/* ------------------------------------------------------------------------ */
/* Results */

ravlin_op_t *ravlin_admin_result_new(ravlin_op_t *rko_req) {
  ravlin_admin_t *ra = ravlin_admin(rko_req);
  ravlin_op_t *res;
  // The result of a request that belongs to a fan-out carries ravlin_admin_fanout_worker as its
  // callback, so that serving it merges it into the parent. A result without a parent is a plain
  // op for the application.
  if (ra->fanout_parent) {
    res = ravlin_op_new_cb(rko_req->rk, RAVLIN_OP_ADMIN_RESULT, ravlin_admin_fanout_worker);
  } else {
    res = ravlin_op_new(RAVLIN_OP_ADMIN_RESULT);
    res->rk = rko_req->rk;
  }
  ravlin_admin_t *a = admin_new(res);
  if (ra->fanout_parent) {
    a->fanout_parent = ra->fanout_parent;
    // The link moves from the request to its result, so one op holds it at a time and the parent's
    // count drops once per child.
    ra->fanout_parent = nullptr;
    a->result.reqtype = ravlin_admin(a->fanout_parent)->fanout.reqtype;
  } else if (RAVLIN_OP_TYPE(rko_req) == RAVLIN_OP_ADMIN_FANOUT) {
    // Records the API behind the fan-out and not the fan-out op type, because the result accessors
    // check the request type.
    a->result.reqtype = ra->fanout.reqtype;
  } else {
    a->result.reqtype = RAVLIN_OP_TYPE(rko_req);
  }
  a->result.opaque = ravlin_confval_get_ptr(&ra->options.opaque);
  // Moved, not copied: after this call the arguments are found on the result and the request's
  // list is empty.
  kes_list_move(&a->args, &ra->args);
  res->evtype = ra->reply_event_type;
  return res;
}

void ravlin_admin_result_set_err0(ravlin_op_t *res, ravlin_resp_err_t err, const char *fmt, va_list ap) {
  ravlin_admin_t *a = ravlin_admin(res);
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  res->err = err;
  // Frees an earlier text, so an error may be set again on the same result.
  std::free(a->result.errstr);
  a->result.errstr = kes_strdup(buf);
  if (res->rk)
    ravlin_dbg(res->rk, RAVLIN_DBG_ADMIN, "ADMINFAIL", "Admin %s result error: %s", ravlin_op2str(a->result.reqtype),
               buf);
}

void ravlin_admin_result_set_err(ravlin_op_t *res, ravlin_resp_err_t err, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ravlin_admin_result_set_err0(res, err, fmt, ap);
  va_end(ap);
}

void ravlin_admin_result_enq(ravlin_op_t *rko_req, ravlin_op_t *res) {
  ravlin_admin_t *a = ravlin_admin(rko_req);
  // The hook has to run before the enqueue, since afterwards the result may already be in the
  // hands of another thread.
  if (a->result_cb) a->result_cb(res);
  ravlin_replyq_t replyq = a->replyq;
  // An empty reply queue marks the request as answered, which is what ravlin_admin_result_fail
  // tests.
  a->replyq = {};
  ravlin_replyq_enq(&replyq, res, replyq.version);
}

void ravlin_admin_result_fail(ravlin_op_t *rko_req, ravlin_resp_err_t err, const char *fmt, ...) {
  ravlin_admin_t *a = ravlin_admin(rko_req);
  // Already answered or handed to children: a late failure must not produce a second result.
  if (!a->replyq.q) return;
  ravlin_op_t *res = ravlin_admin_result_new(rko_req);
  va_list ap;
  va_start(ap, fmt);
  ravlin_admin_result_set_err0(res, err, fmt, ap);
  va_end(ap);
  ravlin_admin_result_enq(rko_req, res);
}

const void **ravlin_admin_result_ret(const ravlin_op_t *rko, int32_t evtype, size_t *cntp) {
  RAVLIN_ASSERT(nullptr, rko && RAVLIN_OP_TYPE(rko) == RAVLIN_OP_ADMIN_RESULT && rko->evtype == evtype);
  ravlin_admin_t *a = ravlin_admin(rko);
  *cntp = static_cast<size_t>(kes_list_cnt(&a->result.results));
  // The array still belongs to the result op, so the pointers are good for as long as that op
  // lives.
  return const_cast<const void **>(a->result.results.elems);
}

namespace {

// Checks the originating request type, since one accessor serves several APIs; a result from
// outside the family stops the program instead of being read as the wrong type. The returned array
// is borrowed from the op.
const void **ret_family(const ravlin_op_t *rko, size_t *cntp, std::initializer_list<int> types) {
  RAVLIN_ASSERT(nullptr, rko && RAVLIN_OP_TYPE(rko) == RAVLIN_OP_ADMIN_RESULT);
  ravlin_admin_t *a = ravlin_admin(rko);
  bool ok = false;
  for (int t : types) ok = ok || a->result.reqtype == t;
  if (!ok) RAVLIN_CRASH(nullptr, "assert: admin result of another family");
  *cntp = static_cast<size_t>(kes_list_cnt(&a->result.results));
  return const_cast<const void **>(a->result.results.elems);
}

}  // namespace

const void **ravlin_admin_result_ret_topics(const ravlin_op_t *rko, size_t *cntp) {
  return ret_family(rko, cntp, {RAVLIN_OP_CREATETOPICS, RAVLIN_OP_DELETETOPICS, RAVLIN_OP_CREATEPARTITIONS});
}

const void **ravlin_admin_result_ret_resources(const ravlin_op_t *rko, size_t *cntp) {
  return ret_family(rko, cntp, {RAVLIN_OP_ALTERCONFIGS, RAVLIN_OP_DESCRIBECONFIGS, RAVLIN_OP_INCREMENTALALTERCONFIGS});
}

const void **ravlin_admin_result_ret_groups(const ravlin_op_t *rko, size_t *cntp) {
  return ret_family(rko, cntp,
                    {RAVLIN_OP_DELETEGROUPS, RAVLIN_OP_DELETECONSUMERGROUPOFFSETS, RAVLIN_OP_ALTERCONSUMERGROUPOFFSETS,
                     RAVLIN_OP_LISTCONSUMERGROUPOFFSETS});
}

void *ravlin_admin_result_opaque(const ravlin_op_t *rko) {
  ravlin_admin_t *a = ravlin_admin(rko);
  return a ? a->result.opaque : nullptr;
}

const char *ravlin_admin_result_errstr(const ravlin_op_t *rko) {
  ravlin_admin_t *a = ravlin_admin(rko);
  return a ? a->result.errstr : nullptr;
}

/* ------------------------------------------------------------------------ */
/* The worker */

void ravlin_admin_common_worker_destroy(ravlin_t *rk, ravlin_op_t *rko, bool do_destroy) {
  // Ends the request's waiting: timers first, then the wake-up object they refer to. Because
  // a->eonce is nulled, a second call skips this part, which lets op destruction call it again
  // after the worker has finished.
  ravlin_admin_t *a = ravlin_admin(rko);
  if (a->eonce) {
    // A true return means the timer was still pending and will now not fire, so its source has to
    // be removed by hand. A timer that has fired has already used up its source through the
    // trigger.
    if (ravlin_timer_stop(&rk->timers, &a->tmr, true)) ravlin_enq_once_del_source(a->eonce, "timeout timer");
    if (ravlin_timer_stop(&rk->timers, &a->coord_tmr, true))
      ravlin_enq_once_del_source(a->eonce, "coordinator retry timer");
    ravlin_enq_once_t *eonce = a->eonce;
    a->eonce = nullptr;
    ravlin_enq_once_disable(eonce); /* lets go of this op and its way back */
  }
  if (do_destroy) {
    // Without a callback, destroying the op cannot lead back into the worker.
    rko->op_cb = nullptr;
    ravlin_op_destroy(rko);
  }
}

void ravlin_admin_eonce_timeout_cb(ravlin_timers_t *, void *arg) {
  // The timer knows the wake-up object and not the op, so a late firing cannot touch a request
  // that has ended. The error travels with the trigger and is reported by the worker.
  ravlin_enq_once_trigger(static_cast<ravlin_enq_once_t *>(arg), RAVLIN_RESP_ERR__TIMED_OUT, "timeout timer");
}

void ravlin_admin_handle_response(ravlin_t *rk, ravlin_broker_t *, ravlin_resp_err_t err, ravlin_buf_t *reply,
                                  ravlin_buf_t *request, void *opaque) {
  auto *eonce = static_cast<ravlin_enq_once_t *>(opaque);
  // Takes the op out of the wake-up object, so the timeout can no longer enqueue it while the
  // worker runs below. Null means that a timeout or the end of the request came first, and the
  // response is dropped.
  ravlin_op_t *rko = ravlin_enq_once_disable(eonce);
  if (!rko) {
    ravlin_dbg(rk, RAVLIN_DBG_ADMIN, "ADMIN", "Dropping outdated %sResponse with return code %s",
               request ? ravlin_ApiKey2str(request->reqhdr.ApiKey) : "???", ravlin_err2str(err));
    return;
  }
  ravlin_admin_t *a = ravlin_admin(rko);
  RAVLIN_ASSERT(rk, !a->reply_buf);
  rko->err = err;
  a->reply_buf = reply;
  // The worker is called directly instead of through the queue, because the reply is attached to
  // the op just for the length of this call.
  ravlin_op_res_t res = ravlin_admin_worker(rk, nullptr, rko);
  if (res == RAVLIN_OP_RES_HANDLED) {
    a->reply_buf = nullptr;
    rko->op_cb = nullptr;
    ravlin_op_destroy(rko);
  } else {
    // Reached when the worker keeps the op, for instance for a coordinator retry. Clearing the
    // reply lets the next response pass the assertion above, and sends a wake-up without a reply
    // to the coordinator worker.
    a->reply_buf = nullptr;
  }
}

ravlin_op_res_t ravlin_admin_worker(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) {
  // Runs the request as a state machine, entered once from the queue and again for each wake-up or
  // response. The checks for termination, errors and the deadline come before the switch, so the
  // states need not repeat them. KEEP means the op waits for another event; HANDLED means the
  // request is over, with its result sent or its work passed to children.
  ravlin_admin_t *a = ravlin_admin(rko);
  RAVLIN_ASSERT(rk, RAVLIN_OP_TYPE(rko) != RAVLIN_OP_ADMIN_FANOUT);
  const char *name = ravlin_op2str(rko->type);
  if (!a->eonce && !a->replyq.q) return RAVLIN_OP_RES_HANDLED; /* already finished */
  if (ravlin_terminating(rk)) {
    ravlin_dbg(rk, RAVLIN_DBG_ADMIN, name, "%s worker called in state %s: handle is terminating: %s", name,
               ravlin_admin_state_name(a->state), ravlin_err2str(rko->err));
    ravlin_admin_result_fail(rko, RAVLIN_RESP_ERR__DESTROY, "Handle is terminating: %s", ravlin_err2str(rko->err));
    return finish(rk, rko);
  }
  if (rko->err == RAVLIN_RESP_ERR__DESTROY) {
    ravlin_admin_result_fail(rko, RAVLIN_RESP_ERR__DESTROY, "Destroyed");
    return finish(rk, rko);
  }
  ravlin_dbg(rk, RAVLIN_DBG_ADMIN, name, "%s worker called in state %s: %s", name, ravlin_admin_state_name(a->state),
             ravlin_err2str(rko->err));
  // Comes after the two shutdown paths, which may therefore run on another thread; the states
  // below use the handle's timers and broker lookups from its own thread.
  RAVLIN_ASSERT(rk, std::this_thread::get_id() == rk->thread_id);
  // Errors arrive here from wake-ups and responses alike. A timer that fires during the controller
  // lookup, for example, is reported as "Failed while waiting for controller" followed by the
  // timeout text.
  if (rko->err) {
    ravlin_admin_result_fail(rko, rko->err, "Failed while %s: %s", ravlin_admin_state_name(a->state),
                             ravlin_err2str(rko->err));
    return finish(rk, rko);
  }
  if (a->abs_timeout == 0 || ravlin_clock() >= a->abs_timeout) {
    ravlin_admin_result_fail(rko, RAVLIN_RESP_ERR__TIMED_OUT, "Timed out %s", ravlin_admin_state_name(a->state));
    return finish(rk, rko);
  }

  switch (a->state) {
    case RAVLIN_ADMIN_STATE_INIT: {
      // The timer is started in this state alone, so one deadline spans all later waits. Its
      // source is added first, so that the timer cannot fire before it is registered.
      ravlin_enq_once_add_source(a->eonce, "timeout timer");
      ravlin_timer_start_oneshot(&rk->timers, &a->tmr, true, remaining_us(a), ravlin_admin_eonce_timeout_cb,
                                 a->eonce);
      // An explicit broker overrides the call's own target, even the all-brokers one: such a
      // request then goes to one broker and, if it has a parent, delivers a single partial result.
      if (a->options.broker.is_set) {
        int32_t id = ravlin_confval_get_int(&a->options.broker);
        if (id != -1) {
          ravlin_dbg(rk, RAVLIN_DBG_ADMIN, name, "%s using explicitly set broker id %d rather than %d", name, id,
                     a->broker_id);
          a->broker_id = id;
        }
      }
      // Ids from 0 up are real brokers; the special targets are negative.
      if (a->broker_id >= 0) {
        a->state = RAVLIN_ADMIN_STATE_WAIT_BROKER;
      } else if (a->broker_id == RAVLIN_ADMIN_TARGET_CONTROLLER) {
        a->state = RAVLIN_ADMIN_STATE_WAIT_CONTROLLER;
      } else if (a->broker_id == RAVLIN_ADMIN_TARGET_ALL) {
        a->state = RAVLIN_ADMIN_STATE_WAIT_BROKER_LIST;
        return fan_out(rk, rko);
      } else if (a->broker_id == RAVLIN_ADMIN_TARGET_COORDINATOR) {
        a->state = RAVLIN_ADMIN_STATE_WAIT_RESPONSE;
        // A coordinator request stays in WAIT_RESPONSE throughout and tracks its own steps in
        // coord_phase.
        a->coord_phase = RAVLIN_ADMIN_COORD_FIND;
        return ravlin_admin_coord_worker(rk, rko);
      } else {
        RAVLIN_CRASH(rk, "assert: admin request with an unknown target");
      }
      [[fallthrough]];
    }
    case RAVLIN_ADMIN_STATE_WAIT_BROKER:
    case RAVLIN_ADMIN_STATE_WAIT_CONTROLLER: {
      ravlin_broker_t *rkb;
      if (a->state == RAVLIN_ADMIN_STATE_WAIT_BROKER)
        ravlin_dbg(rk, RAVLIN_DBG_ADMIN, "ADMIN", "%s: looking up broker %d", name, a->broker_id);
      else
        ravlin_dbg(rk, RAVLIN_DBG_ADMIN, "ADMIN", "%s: looking up controller", name);
      // Armed before the lookup, as in fan_out, because the previous wake-up consumed the hold on
      // the op. The state is unchanged while waiting, so each wake-up repeats the lookup from
      // here.
      ravlin_enq_once_reenable(a->eonce, rko, ravlin_main_replyq(rk));
      if (a->state == RAVLIN_ADMIN_STATE_WAIT_BROKER)
        rkb = ravlin_broker_get_async(rk, a->broker_id, RAVLIN_BROKER_STATE_UP, a->eonce);
      else
        rkb = controller_async(rk, RAVLIN_BROKER_STATE_UP, a->eonce);
      if (!rkb) return RAVLIN_OP_RES_KEEP;
      if (a->state == RAVLIN_ADMIN_STATE_WAIT_BROKER)
        ravlin_dbg(rk, RAVLIN_DBG_ADMIN, "ADMIN", "%s: broker %d is %s", name, a->broker_id, ravlin_broker_name(rkb));
      else
        ravlin_dbg(rk, RAVLIN_DBG_ADMIN, "ADMIN", "%s: controller %s", name, ravlin_broker_name(rkb));
      return send_request(rk, rko, rkb);
    }
    case RAVLIN_ADMIN_STATE_WAIT_BROKER_LIST:
      return fan_out(rk, rko);
    case RAVLIN_ADMIN_STATE_WAIT_FANOUTS:
      return finish(rk, rko);
    case RAVLIN_ADMIN_STATE_WAIT_RESPONSE: {
      const bool coord_path = a->broker_id == RAVLIN_ADMIN_TARGET_COORDINATOR;
      // On the coordinator path a wake-up without a reply is a step of the lookup or a retry, so
      // there is nothing to parse yet.
      if (coord_path && !a->reply_buf) return ravlin_admin_coord_worker(rk, rko);
      char errstr[512] = "";
      ravlin_op_t *res = nullptr;
      ravlin_resp_err_t err = a->cbs->parse(rko, &res, a->reply_buf, errstr, sizeof errstr);
      // The order of the tests matters: a retry is scheduled just for retriable errors, and if
      // ravlin_admin_coord_retry declines, the error falls through and is reported as final.
      if (err && coord_path && ravlin_admin_coord_retriable(err) && ravlin_admin_coord_retry(rk, rko, err))
        return RAVLIN_OP_RES_KEEP;
      if (err && coord_path) {
        ravlin_admin_result_fail(rko, err, "%s worker failed to parse coordinator %sResponse: %s", name,
                                 ravlin_ApiKey2str(a->reply_buf->reqhdr.ApiKey), errstr);
        return finish(rk, rko);
      }
      if (err) {
        ravlin_admin_result_fail(rko, err, "%s worker failed to parse response: %s", name, errstr);
        return finish(rk, rko);
      }
      RAVLIN_ASSERT(rk, res);
      ravlin_admin_result_enq(rko, res);
      return finish(rk, rko);
    }
    default:
      RAVLIN_CRASH(rk, "assert: admin worker in an unexpected state");
  }
  return RAVLIN_OP_RES_HANDLED;
}

/* ------------------------------------------------------------------------ */
/* Fan-out */

ravlin_op_res_t ravlin_admin_fanout_worker(ravlin_t *rk, ravlin_q_t *, ravlin_op_t *rko) {
  ravlin_admin_t *a = ravlin_admin(rko);
  RAVLIN_ASSERT(rk, RAVLIN_OP_TYPE(rko) == RAVLIN_OP_ADMIN_RESULT && a->fanout_parent);
  ravlin_op_t *parent = a->fanout_parent;
  ravlin_admin_t *pa = ravlin_admin(parent);
  RAVLIN_ASSERT(rk, RAVLIN_OP_TYPE(parent) == RAVLIN_OP_ADMIN_FANOUT && pa->fanout.outstanding > 0);
  // Counts this partial result, failed or not, so a broker that gives an error does not hold up
  // the others.
  pa->fanout.outstanding--;
  a->fanout_parent = nullptr;
  const char *reqname = ravlin_op2str(pa->fanout.reqtype);
  if (ravlin_terminating(rk)) {
    ravlin_dbg(rk, RAVLIN_DBG_ADMIN, reqname, "%s fanout worker called for fanned out op %s: handle is terminating: %s",
               reqname, ravlin_op2str(rko->type), ravlin_err2str(rko->err));
    // At shutdown a partial result that succeeded is turned into a failure before it is merged; an
    // error already present is kept.
    if (!rko->err) rko->err = RAVLIN_RESP_ERR__DESTROY;
  }
  ravlin_dbg(rk, RAVLIN_DBG_ADMIN, reqname, "%s fanout worker called for %s with %d request(s) outstanding: %s",
             reqname, ravlin_op2str(rko->type), pa->fanout.outstanding, ravlin_err2str(rko->err));
  // The API's own callback merges the partial result into the parent, before the count is tested,
  // so that the last one is included too.
  pa->fanout.cbs->partial_response(parent, rko);
  if (pa->fanout.outstanding > 0) return RAVLIN_OP_RES_HANDLED;

  ravlin_op_t *res = ravlin_admin_result_new(parent);
  ravlin_admin_t *ra = ravlin_admin(res);
  // Elements are copied because the parent is destroyed below together with its own list. The
  // copies get the same free function, and null entries stay null so that positions are kept.
  kes_list_init(&ra->result.results, kes_list_cnt(&pa->fanout.results), pa->fanout.results.free_cb);
  for (int i = 0; i < kes_list_cnt(&pa->fanout.results); i++) {
    const void *r = kes_list_elem(&pa->fanout.results, i);
    kes_list_add(&ra->result.results, r ? pa->fanout.cbs->copy_result(r, nullptr) : nullptr);
  }
  ravlin_admin_result_enq(parent, res);
  // The reply queue has already been handed over by the enqueue, so destroying the parent does not
  // release it a second time.
  ravlin_op_destroy(parent);
  return RAVLIN_OP_RES_HANDLED;
}

/* ------------------------------------------------------------------------ */
/* Destruction of an admin op's own part */

void ravlin_admin_op_payload_destroy(ravlin_op_t *rko) {
  ravlin_admin_t *a = ravlin_admin(rko);
  if (!a) return;
  int t = RAVLIN_OP_TYPE(rko);
  RAVLIN_ASSERT(rko->rk, !(is_request_type(t) && a->fanout_parent) || !a->eonce);
  // A parent must not go away while children still point at it through fanout_parent.
  if (t == RAVLIN_OP_ADMIN_FANOUT) RAVLIN_ASSERT(rko->rk, a->fanout.outstanding == 0);
  // Covers an op destroyed before its worker finished: the timers and the wake-up object must let
  // go of it before its state is deleted.
  if (a->eonce && rko->rk) ravlin_admin_common_worker_destroy(rko->rk, rko, false);
  if (a->replyq.q) ravlin_q_destroy(a->replyq.q);
  kes_list_destroy(&a->args);
  kes_list_destroy(&a->fanout.results);
  kes_list_destroy(&a->result.results);
  group_list_destroy(&a->options.match_consumer_group_states);
  group_list_destroy(&a->options.match_consumer_group_types);
  std::free(a->coordkey);
  std::free(a->result.errstr);
  delete a;
  // With the slot cleared, the null check at the top is there to stop a repeated call before it
  // frees anything twice.
  rko->payload<ravlin_op_generic_s>()->ptr[15] = nullptr;
  rko->payload<ravlin_op_generic_s>()->val[7] = 0;
}
