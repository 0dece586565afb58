// The produce calls: positional (ravlin_produce), typed arguments
// (ravlin_producev, ravlin_produceva) and batches (ravlin_produce_batch).
// Each builds a message and hands it to the partitioner; the outcome comes
// back later as a delivery report. A refused message is destroyed at once
// and its payload stays the caller's.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "core/ravlin_error.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "msg/ravlin_headers.h"
#include "msg/ravlin_msg.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

namespace {

/* The largest per-record overhead of the v2 record format. */
constexpr size_t kRecordOverhead = 36;

int64_t wallclock_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* The produce check: 0, or the error that forbids producing. */
ravlin_resp_err_t produce_check(ravlin_t *rk) {
  if (rk->fatal.err.load()) return RAVLIN_RESP_ERR__FATAL;
  // A transactional producer produces only inside a transaction.
  if (rk->conf.transactional_id && !rk->eos.txn_may_enq.load()) return RAVLIN_RESP_ERR__STATE;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

int errno_of(ravlin_resp_err_t err) {
  switch (err) {
    case RAVLIN_RESP_ERR__FATAL:
      return ECANCELED;
    case RAVLIN_RESP_ERR__STATE:
      return ENOEXEC;
    case RAVLIN_RESP_ERR_MSG_SIZE_TOO_LARGE:
      return EMSGSIZE;
    case RAVLIN_RESP_ERR__QUEUE_FULL:
      return ENOBUFS;
    case RAVLIN_RESP_ERR__UNKNOWN_TOPIC:
      return ENOENT;
    case RAVLIN_RESP_ERR__UNKNOWN_PARTITION:
      return ESRCH;
    default:
      return EINVAL;
  }
}

/* A full topic object with a reference of the call's own. */
ravlin_topic_t *proper_keep(ravlin_topic_t *app_rkt) {
  if (ravlin_topic_is_lw(app_rkt)) return ravlin_topic_proper(app_rkt);
  return ravlin_topic_keep(app_rkt);
}

/* A created message that was not queued: the payload goes back to the caller. */
void discard(ravlin_t *rk, ravlin_msg_t *rkm, ravlin_resp_err_t err) {
  rkm->rkm_rkmessage.err = err;
  ravlin_interceptors_on_acknowledgement(rk, &rkm->rkm_rkmessage);
  rkm->rkm_flags &= ~RAVLIN_MSG_F_FREE;
  ravlin_msg_destroy(rk, rkm);
}

}  // namespace

namespace {

/* ravlin_msg_new0's body, inlined into the produce calls. */
[[gnu::always_inline]] inline ravlin_msg_t *msg_new0(ravlin_topic_t *rkt, int32_t force_partition, int msgflags,
                                                     char *payload, size_t len, const void *key, size_t keylen,
                                                     void *msg_opaque, ravlin_resp_err_t *errp, int *errnop,
                                                     ravlin_headers_t *hdrs, int64_t timestamp, int64_t now) {
  ravlin_t *rk = rkt->rkt_rk;
  if (!payload) len = 0;
  if (!key) keylen = 0;
  size_t hdrs_size = ravlin_headers_serialized_size(hdrs);
  if (len > INT32_MAX || keylen > INT32_MAX ||
      keylen + len + hdrs_size + kRecordOverhead > static_cast<size_t>(rk->conf.message_max_bytes)) {
    *errp = RAVLIN_RESP_ERR_MSG_SIZE_TOO_LARGE;
    if (errnop) *errnop = EMSGSIZE;
    return nullptr;
  }
  // The common case inline: room in the producer queue; the rest (a full
  // queue, a wait, a consumer handle) takes the whole path.
  if (rk->type != RAVLIN_PRODUCER || !ravlin_curr_msgs_try_add(rk, 1, len)) {
    if (msgflags & RAVLIN_MSG_F_BLOCK)
      *errp = ravlin_curr_msgs_add(rk, 1, len, true,
                                   (msgflags & RAVLIN_MSG_F_RKT_RDLOCKED) ? &rkt->rkt_lock : nullptr);
    else
      *errp = ravlin_curr_msgs_add(rk, 1, len, false, nullptr);
    if (*errp) {
      if (errnop) *errnop = ENOBUFS;
      return nullptr;
    }
  }

  size_t mlen = sizeof(ravlin_msg_t) + keylen + ((msgflags & RAVLIN_MSG_F_COPY) ? len : 0);
  // The record's topic is not counted for it: every place a produced message
  // is kept (a partition's queues, a request's batch, a delivery report)
  // holds the topic itself.
  int flags = (msgflags & ~RAVLIN_MSG_F_RKT_RDLOCKED) | RAVLIN_MSG_F_ACCOUNT | RAVLIN_MSG_F_FREE_RKM |
              RAVLIN_MSG_F_PRODUCER | RAVLIN_MSG_F_RKT_HELD;
  if (msgflags & RAVLIN_MSG_F_COPY) flags &= ~RAVLIN_MSG_F_FREE;
  auto *rkm = static_cast<ravlin_msg_t *>(ravlin_msg_mem_alloc(mlen, &flags));
  // Every field set one by one (no memset, whose string instruction costs
  // more than these stores for a record this small).
  rkm->rkm_next = rkm->rkm_prev = nullptr;
  rkm->rkm_flags = flags;
  rkm->rkm_u.producer.ts_backoff = 0;
  rkm->rkm_u.producer.msgid = 0;
  rkm->rkm_u.producer.last_msgid = 0;
  rkm->rkm_u.producer.retries = 0;
  rkm->rkm_u.producer.errstr = nullptr;
  ravlin_message_t *m = &rkm->rkm_rkmessage;
  m->rkt = rkt;
  m->key = nullptr;
  char *p = reinterpret_cast<char *>(rkm + 1);
  if (payload && (msgflags & RAVLIN_MSG_F_COPY)) {
    if (len) std::memcpy(p, payload, len);
    m->payload = p;
    p += len;
  } else {
    m->payload = payload;
  }
  m->len = len;
  if (key) {
    if (keylen) std::memcpy(p, key, keylen);
    m->key = p;
  }
  m->key_len = keylen;
  m->err = RAVLIN_RESP_ERR_NO_ERROR;
  m->partition = force_partition;
  m->offset = RAVLIN_OFFSET_INVALID;
  m->_private = msg_opaque;
  rkm->rkm_status = RAVLIN_MSG_STATUS_NOT_PERSISTED;
  rkm->rkm_broker_id = -1;
  rkm->rkm_headers = hdrs;
  rkm->rkm_timestamp = timestamp ? timestamp : ravlin_wallclock_ms(now);
  rkm->rkm_tstype = RAVLIN_TIMESTAMP_CREATE_TIME;
  rkm->rkm_u.producer.ts_enq = now;
  rkm->rkm_u.producer.ts_timeout = rkt->rkt_conf.message_timeout_ms == 0
                                       ? INT64_MAX
                                       : now + static_cast<int64_t>(rkt->rkt_conf.message_timeout_ms) * 1000;
  if (!kes_list_empty(&rk->conf.interceptors.on_send)) ravlin_interceptors_on_send(rk, m);
  return rkm;
}

}  // namespace

ravlin_msg_t *ravlin_msg_new0(ravlin_topic_t *rkt, int32_t force_partition, int msgflags, char *payload, size_t len,
                              const void *key, size_t keylen, void *msg_opaque, ravlin_resp_err_t *errp, int *errnop,
                              ravlin_headers_t *hdrs, int64_t timestamp, int64_t now) {
  return msg_new0(rkt, force_partition, msgflags, payload, len, key, keylen, msg_opaque, errp, errnop, hdrs, timestamp,
                  now);
}

int ravlin_msg_new(ravlin_topic_t *rkt, int32_t force_partition, int msgflags, char *payload, size_t len,
                   const void *key, size_t keylen, void *msg_opaque) {
  ravlin_t *rk = rkt->rkt_rk;
  if (ravlin_resp_err_t err = produce_check(rk)) {
    ravlin_set_last_error(err, errno_of(err));
    return -1;
  }
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
  int errnox = 0;
  int64_t now = ravlin_clock();
  ravlin_msg_t *rkm = msg_new0(rkt, force_partition, msgflags, payload, len, key, keylen, msg_opaque, &err, &errnox,
                               nullptr, 0, now);
  if (!rkm) {
    ravlin_set_last_error(err, errnox);
    return -1;
  }
  err = ravlin_msg_partitioner(rkt, rkm, true, now);
  if (!err) {
    ravlin_set_last_error(RAVLIN_RESP_ERR_NO_ERROR, 0);
    return 0;
  }
  discard(rk, rkm, err);
  ravlin_set_last_error(err, errno_of(err));
  return -1;
}

extern "C" int ravlin_produce(ravlin_topic_t *app_rkt, int32_t partition, int msgflags, void *payload, size_t len,
                              const void *key, size_t keylen, void *msg_opaque) {
  // A full topic object is kept by the caller's own reference for the call;
  // a lightweight one gets a reference of the call on its full topic.
  bool lw = ravlin_topic_is_lw(app_rkt);
  ravlin_topic_t *rkt = lw ? ravlin_topic_proper(app_rkt) : app_rkt;
  if (!rkt) {
    ravlin_set_last_error(RAVLIN_RESP_ERR__INVALID_ARG, EINVAL);
    return -1;
  }
  int r = ravlin_msg_new(rkt, partition, msgflags & RAVLIN_MSG_F_PUBLIC_MASK, static_cast<char *>(payload), len, key,
                         keylen, msg_opaque);
  if (lw) ravlin_topic_destroy0(rkt);
  return r;
}

/* ------------------------------------------------------------------------ */
/* Typed arguments */

namespace {

/* What a typed-argument call collects before it creates the message. */
struct VArgs {
  ravlin_topic_t *rkt = nullptr; /* a reference of the call */
  int32_t partition = RAVLIN_PARTITION_UA;
  int msgflags = 0;
  void *payload = nullptr;
  size_t len = 0;
  const void *key = nullptr;
  size_t keylen = 0;
  void *opaque = nullptr;
  int64_t timestamp = 0;
  ravlin_headers_t *hdrs = nullptr;     /* built by the call from single headers */
  ravlin_headers_t *app_hdrs = nullptr; /* the caller's list */
  bool app_hdrs_set = false;

  ~VArgs() {
    if (rkt) ravlin_topic_destroy0(rkt);
    if (hdrs) ravlin_headers_destroy(hdrs);
  }

  void set_topic(ravlin_topic_t *t) {
    if (rkt) ravlin_topic_destroy0(rkt);
    rkt = t;
  }
};

/* The outcome of one step: the code and the text of ravlin_produceva. */
struct Outcome {
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
  char errstr[512] = "";

  void set(ravlin_resp_err_t e, const char *fmt, ...) __attribute__((format(printf, 3, 4))) {
    err = e;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(errstr, sizeof errstr, fmt, ap);
    va_end(ap);
  }
};

void add_header(VArgs &a, Outcome &o, const char *name, const void *val, ssize_t size) {
  if (a.app_hdrs_set) {
    o.set(RAVLIN_RESP_ERR__CONFLICT, "VTYPE_HEADER and VTYPE_HEADERS are mutually exclusive");
    return;
  }
  if (!a.hdrs) a.hdrs = ravlin_headers_new(8);
  ravlin_resp_err_t err = ravlin_header_add(a.hdrs, name, -1, val, size);
  if (err) o.set(err, "Failed to add header: %s", ravlin_err2str(err));
}

void set_headers(VArgs &a, Outcome &o, ravlin_headers_t *hdrs) {
  if (a.hdrs) {
    o.set(RAVLIN_RESP_ERR__CONFLICT, "VTYPE_HEADERS and VTYPE_HEADER are mutually exclusive");
    return;
  }
  a.app_hdrs = hdrs;
  a.app_hdrs_set = hdrs != nullptr;
}

/* Creates and partitions the message of a typed-argument call. */
void produce_vargs(ravlin_t *rk, VArgs &a, Outcome &o) {
  ravlin_headers_t *hdrs = a.app_hdrs ? a.app_hdrs : a.hdrs;
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
  int64_t now = ravlin_clock();
  ravlin_msg_t *rkm = ravlin_msg_new0(a.rkt, a.partition, a.msgflags & RAVLIN_MSG_F_PUBLIC_MASK,
                                      static_cast<char *>(a.payload), a.len, a.key, a.keylen, a.opaque, &err, nullptr,
                                      hdrs, a.timestamp, now);
  if (!rkm) {
    o.set(err, "Failed to produce message: %s", ravlin_err2str(err));
    return;
  }
  if (hdrs == a.hdrs) a.hdrs = nullptr; /* the message owns the built list now */
  err = ravlin_msg_partitioner(a.rkt, rkm, true, now);
  if (err) {
    if (a.app_hdrs && rkm->rkm_headers == a.app_hdrs) rkm->rkm_headers = nullptr; /* the caller's again */
    discard(rk, rkm, err);
    o.set(err, "Failed to enqueue message: %s", ravlin_err2str(err));
  }
}

/* One typed value into the collection; false ends the reading. The type is
 * taken as an int: an application may pass any number. */
bool apply_vu(ravlin_t *rk, VArgs &a, Outcome &o, int vtype, const ravlin_vu_t &vu) {
  switch (vtype) {
    case RAVLIN_VTYPE_TOPIC:
      a.set_topic(ravlin_topic_new0(rk, vu.u.cstr, nullptr, nullptr, true));
      break;
    case RAVLIN_VTYPE_RKT:
      a.set_topic(vu.u.rkt ? proper_keep(vu.u.rkt) : nullptr);
      break;
    case RAVLIN_VTYPE_PARTITION:
      a.partition = vu.u.i32;
      break;
    case RAVLIN_VTYPE_VALUE:
      a.payload = vu.u.mem.ptr;
      a.len = vu.u.mem.size;
      break;
    case RAVLIN_VTYPE_KEY:
      a.key = vu.u.mem.ptr;
      a.keylen = vu.u.mem.size;
      break;
    case RAVLIN_VTYPE_OPAQUE:
      a.opaque = vu.u.ptr;
      break;
    case RAVLIN_VTYPE_MSGFLAGS:
      a.msgflags = vu.u.i;
      break;
    case RAVLIN_VTYPE_TIMESTAMP:
      a.timestamp = vu.u.i64;
      break;
    case RAVLIN_VTYPE_HEADER:
      add_header(a, o, vu.u.header.name, vu.u.header.val, vu.u.header.size);
      break;
    case RAVLIN_VTYPE_HEADERS:
      set_headers(a, o, vu.u.headers);
      break;
    default:
      o.set(RAVLIN_RESP_ERR__INVALID_ARG, "Unsupported VTYPE %d", vtype);
      break;
  }
  return !o.err;
}

ravlin_error_t *check_error_object(ravlin_t *rk, ravlin_resp_err_t err) {
  if (err == RAVLIN_RESP_ERR__FATAL) {
    std::shared_lock lk(rk->lock);
    return ravlin_error_new_fatal(static_cast<ravlin_resp_err_t>(rk->fatal.err.load()),
                                  "Producing not allowed since a previous fatal error was raised: %s",
                                  rk->fatal.errstr ? rk->fatal.errstr : "");
  }
  if (err == RAVLIN_RESP_ERR__STATE) {
    std::shared_lock lk(rk->lock);
    return ravlin_error_new(err, "Producing not allowed in transactional state %s",
                            ravlin_txn_state2str(rk->eos.txn_state));
  }
  return ravlin_error_new(err, "%s", ravlin_err2str(err));
}

}  // namespace

extern "C" ravlin_resp_err_t ravlin_producev(ravlin_t *rk, ...) {
  if (ravlin_resp_err_t err = produce_check(rk)) return err;
  VArgs a;
  Outcome o;
  va_list ap;
  va_start(ap, rk);
  for (bool more = true; more && !o.err;) {
    ravlin_vu_t vu{};
    int vtype = va_arg(ap, int);
    switch (vtype) {
      case RAVLIN_VTYPE_END:
        more = false;
        continue;
      case RAVLIN_VTYPE_TOPIC:
        vu.u.cstr = va_arg(ap, const char *);
        break;
      case RAVLIN_VTYPE_RKT:
        vu.u.rkt = va_arg(ap, ravlin_topic_t *);
        break;
      case RAVLIN_VTYPE_PARTITION:
        vu.u.i32 = va_arg(ap, int32_t);
        break;
      case RAVLIN_VTYPE_VALUE:
      case RAVLIN_VTYPE_KEY:
        vu.u.mem.ptr = va_arg(ap, void *);
        vu.u.mem.size = va_arg(ap, size_t);
        break;
      case RAVLIN_VTYPE_OPAQUE:
        vu.u.ptr = va_arg(ap, void *);
        break;
      case RAVLIN_VTYPE_MSGFLAGS:
        vu.u.i = va_arg(ap, int);
        break;
      case RAVLIN_VTYPE_TIMESTAMP:
        vu.u.i64 = va_arg(ap, int64_t);
        break;
      case RAVLIN_VTYPE_HEADER:
        vu.u.header.name = va_arg(ap, const char *);
        vu.u.header.val = va_arg(ap, const void *);
        vu.u.header.size = va_arg(ap, ssize_t);
        break;
      case RAVLIN_VTYPE_HEADERS:
        vu.u.headers = va_arg(ap, ravlin_headers_t *);
        break;
      default:
        break; /* apply_vu refuses it; nothing more is read */
    }
    apply_vu(rk, a, o, vtype, vu);
  }
  va_end(ap);
  if (!a.rkt) return RAVLIN_RESP_ERR__INVALID_ARG;
  if (o.err) return o.err;
  produce_vargs(rk, a, o);
  return o.err;
}

extern "C" ravlin_error_t *ravlin_produceva(ravlin_t *rk, const ravlin_vu_t *vus, size_t cnt) {
  if (ravlin_resp_err_t err = produce_check(rk)) return check_error_object(rk, err);
  VArgs a;
  Outcome o;
  for (size_t i = 0; i < cnt && !o.err; i++) {
    int vtype;
    std::memcpy(&vtype, &vus[i].vtype, sizeof vtype);
    apply_vu(rk, a, o, vtype, vus[i]);
  }
  if (!o.err && !a.rkt) o.set(RAVLIN_RESP_ERR__INVALID_ARG, "Topic name or object required");
  if (!o.err) produce_vargs(rk, a, o);
  if (!o.err) return nullptr;
  return ravlin_error_new(o.err, "%s", o.errstr);
}

/* ------------------------------------------------------------------------ */
/* Batches */

extern "C" int ravlin_produce_batch(ravlin_topic_t *app_rkt, int32_t partition, int msgflags,
                                    ravlin_message_t *rkmessages, int message_cnt) {
  int64_t utc_now = wallclock_ms();
  int64_t now = ravlin_clock();
  bool multiple = partition == RAVLIN_PARTITION_UA || (msgflags & RAVLIN_MSG_F_PARTITION);
  ravlin_topic_t *rkt = proper_keep(app_rkt);
  if (!rkt) {
    for (int i = 0; i < message_cnt; i++) rkmessages[i].err = RAVLIN_RESP_ERR__INVALID_ARG;
    return 0;
  }
  ravlin_t *rk = rkt->rkt_rk;
  ravlin_resp_err_t all_err = produce_check(rk);
  ravlin_toppar_t *rktp = nullptr;
  int good = 0;
  int flags = msgflags & RAVLIN_MSG_F_PUBLIC_MASK;
  {
    std::shared_lock tlk(rkt->rkt_lock);
    if (!all_err) {
      if (!multiple) {
        rktp = ravlin_toppar_get_avail(rkt, partition, true, &all_err);
      } else {
        flags |= RAVLIN_MSG_F_RKT_RDLOCKED;
      }
    }
    for (int i = 0; i < message_cnt; i++) {
      ravlin_message_t *e = &rkmessages[i];
      if (all_err) {
        e->err = all_err;
        continue;
      }
      int32_t mpart = (msgflags & RAVLIN_MSG_F_PARTITION) ? e->partition : partition;
      ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
      ravlin_msg_t *rkm = ravlin_msg_new0(rkt, mpart, flags, static_cast<char *>(e->payload), e->len, e->key,
                                          e->key_len, e->_private, &err, nullptr, nullptr, utc_now, now);
      if (!rkm) {
        e->err = err;
        if (err == RAVLIN_RESP_ERR__QUEUE_FULL) all_err = err;
        continue;
      }
      if (multiple) {
        if (mpart == RAVLIN_PARTITION_UA) {
          err = ravlin_msg_partitioner(rkt, rkm, false, now);
        } else {
          if (!rktp || rktp->rktp_partition != mpart) {
            if (rktp) ravlin_toppar_destroy(rktp);
            rktp = ravlin_toppar_get_avail(rkt, mpart, true, &err);
          }
          if (rktp) {
            ravlin_toppar_enq_msg(rktp, rkm, now);
            if (rk->conf.transactional_id && rktp->rktp_partition != RAVLIN_PARTITION_UA)
              ravlin_txn_add_partition(rktp);
          }
        }
      } else {
        ravlin_toppar_enq_msg(rktp, rkm, now);
      }
      if (err) {
        e->err = err;
        // The interceptors see the library's message, which every accessor
        // may read, with the fields the caller made (its partition, not the
        // one the message was given); the call's topic names it when one
        // fails. The message's own fields come back for its destruction.
        ravlin_message_t &m = rkm->rkm_rkmessage;
        const ravlin_message_t own = m;
        m.err = err;
        m.partition = e->partition;
        m.payload = e->payload;
        m.len = e->len;
        m.key = e->key;
        m.key_len = e->key_len;
        m._private = e->_private;
        ravlin_interceptors_on_acknowledgement(rk, &m, rkt);
        m = own;
        // The message already took the payload: with RAVLIN_MSG_F_FREE it
        // goes with the message, and the element no longer points at it, so
        // the caller can tell this refusal from one before any message was
        // made (whose payload stays the caller's).
        bool freed = (rkm->rkm_flags & RAVLIN_MSG_F_FREE) && rkm->rkm_rkmessage.payload;
        ravlin_msg_destroy(rk, rkm);
        if (freed) e->payload = nullptr;
        continue;
      }
      e->err = RAVLIN_RESP_ERR_NO_ERROR;
      good++;
    }
  }
  if (!multiple && good > 0 && rktp && rk->conf.transactional_id && rktp->rktp_partition != RAVLIN_PARTITION_UA)
    ravlin_txn_add_partition(rktp);
  if (rktp) ravlin_toppar_destroy(rktp);
  ravlin_topic_destroy0(rkt);
  return good;
}
