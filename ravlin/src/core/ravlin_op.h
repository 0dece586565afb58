// ravlin_op.h: operations, the unit of work and of results that the
// library's threads hand to each other through operation queues.
#ifndef RAVLIN_OP_H
#define RAVLIN_OP_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/ravlin_timer.h"
#include "kes/keslist.h"
#include "msg/ravlin_msg.h"
#include "ravlin_int.h"

/* Operation types: the type number in the low bits, two marker bits on top. */
typedef enum {
  RAVLIN_OP_NONE = 0,
  RAVLIN_OP_FETCH,
  RAVLIN_OP_ERR,
  RAVLIN_OP_CONSUMER_ERR,
  RAVLIN_OP_DR,
  RAVLIN_OP_STATS,
  RAVLIN_OP_OFFSET_COMMIT,
  RAVLIN_OP_NODE_UPDATE,
  RAVLIN_OP_XMIT_BUF,
  RAVLIN_OP_RECV_BUF,
  RAVLIN_OP_XMIT_RETRY,
  RAVLIN_OP_FETCH_START,
  RAVLIN_OP_FETCH_STOP,
  RAVLIN_OP_SEEK,
  RAVLIN_OP_PAUSE,
  RAVLIN_OP_OFFSET_FETCH,
  RAVLIN_OP_PARTITION_JOIN,
  RAVLIN_OP_PARTITION_LEAVE,
  RAVLIN_OP_REBALANCE,
  RAVLIN_OP_TERMINATE,
  RAVLIN_OP_COORD_QUERY,
  RAVLIN_OP_SUBSCRIBE,
  RAVLIN_OP_ASSIGN,
  RAVLIN_OP_GET_SUBSCRIPTION,
  RAVLIN_OP_GET_ASSIGNMENT,
  RAVLIN_OP_THROTTLE,
  RAVLIN_OP_NAME,
  RAVLIN_OP_CG_METADATA,
  RAVLIN_OP_OFFSET_RESET,
  RAVLIN_OP_METADATA,
  RAVLIN_OP_LOG,
  RAVLIN_OP_WAKEUP,
  RAVLIN_OP_CREATETOPICS,
  RAVLIN_OP_DELETETOPICS,
  RAVLIN_OP_CREATEPARTITIONS,
  RAVLIN_OP_ALTERCONFIGS,
  RAVLIN_OP_INCREMENTALALTERCONFIGS,
  RAVLIN_OP_DESCRIBECONFIGS,
  RAVLIN_OP_DELETERECORDS,
  RAVLIN_OP_LISTCONSUMERGROUPS,
  RAVLIN_OP_DESCRIBECONSUMERGROUPS,
  RAVLIN_OP_DESCRIBECLUSTER,
  RAVLIN_OP_DESCRIBETOPICS,
  RAVLIN_OP_DELETEGROUPS,
  RAVLIN_OP_DELETECONSUMERGROUPOFFSETS,
  RAVLIN_OP_CREATEACLS,
  RAVLIN_OP_DESCRIBEACLS,
  RAVLIN_OP_DELETEACLS,
  RAVLIN_OP_ALTERCONSUMERGROUPOFFSETS,
  RAVLIN_OP_LISTCONSUMERGROUPOFFSETS,
  RAVLIN_OP_ADMIN_FANOUT,
  RAVLIN_OP_ADMIN_RESULT,
  RAVLIN_OP_PURGE,
  RAVLIN_OP_CONNECT,
  RAVLIN_OP_OAUTHBEARER_REFRESH,
  RAVLIN_OP_MOCK,
  RAVLIN_OP_BROKER_MONITOR,
  RAVLIN_OP_TXN,
  RAVLIN_OP_GET_REBALANCE_PROTOCOL,
  RAVLIN_OP_LEADERS,
  RAVLIN_OP_BARRIER,
  RAVLIN_OP_SASL_REAUTH,
  RAVLIN_OP_DESCRIBEUSERSCRAMCREDENTIALS,
  RAVLIN_OP_ALTERUSERSCRAMCREDENTIALS,
  RAVLIN_OP_LISTOFFSETS,
  RAVLIN_OP_METADATA_UPDATE,
  RAVLIN_OP_SET_TELEMETRY_BROKER,
  RAVLIN_OP_TERMINATE_TELEMETRY,
  RAVLIN_OP_ELECTLEADERS,
  RAVLIN_OP__END
} ravlin_op_type_t;

/* Marker bits on top of the type number. */
inline constexpr int32_t RAVLIN_OP_REPLY = 0x40000000; /* a reply to a request */
inline constexpr int32_t RAVLIN_OP_CB = 0x20000000;    /* carries its own callback */
inline constexpr int32_t RAVLIN_OP_TYPE_MASK = static_cast<int32_t>(0x9fffffffu);
#define RAVLIN_OP_TYPE(rko) ((rko)->type & RAVLIN_OP_TYPE_MASK)

/* Operation flags; the request buffer's flags share the bit space. */
inline constexpr int32_t RAVLIN_OP_F_NO_RESPONSE = 0x2; /* request: no response expected */
inline constexpr int32_t RAVLIN_OP_F_CRC = 0x4;         /* request: keep a CRC-32 of what is written */
inline constexpr int32_t RAVLIN_OP_F_BLOCKING = 0x8;    /* request: the broker may hold it long */
inline constexpr int32_t RAVLIN_OP_F_SENT = 0x20;       /* request: completely written */
inline constexpr int32_t RAVLIN_OP_F_FLEXVER = 0x40;    /* request: a flexible version */
inline constexpr int32_t RAVLIN_OP_F_NEED_MAKE = 0x80;  /* request: body still to be made */
inline constexpr int32_t RAVLIN_OP_F_NO_EVENT = 0x100; /* never delivered as an application event */

/* Results of every handler and callback that serves an operation. */
typedef enum {
  RAVLIN_OP_RES_PASS = 0,    /* not handled; the caller keeps it */
  RAVLIN_OP_RES_HANDLED = 1, /* handled; destroyed by the caller (or consumed) */
  RAVLIN_OP_RES_KEEP = 2,    /* handled; the callback owns it now */
  RAVLIN_OP_RES_YIELD = 3,   /* stop serving now; the callback owns it */
} ravlin_op_res_t;

/* Serve modes of queue servers. */
typedef enum {
  RAVLIN_Q_CB_INVALID = 0,
  RAVLIN_Q_CB_CALLBACK = 1,     /* serve with application callbacks */
  RAVLIN_Q_CB_RETURN = 2,       /* return application operations to the caller */
  RAVLIN_Q_CB_FORCE_RETURN = 3, /* return every operation untouched */
  RAVLIN_Q_CB_EVENT = 4,        /* return operations as events */
} ravlin_q_cb_type_t;

/* A queue handler (serve callback) and an operation's own callback. */
typedef ravlin_op_res_t(ravlin_q_serve_cb_t)(ravlin_t *rk, ravlin_q_t *rkq, ravlin_op_t *rko,
                                             ravlin_q_cb_type_t cb_type, void *opaque);
typedef ravlin_op_res_t(ravlin_op_cb_t)(ravlin_t *rk, ravlin_q_t *rkq, ravlin_op_t *rko);

/* A reply queue: a counted queue reference and the version replies must carry. */
typedef struct ravlin_replyq_s {
  ravlin_q_t *q;
  int32_t version;
} ravlin_replyq_t;

/* ------------------------------------------------------------------------ */
/* Payloads. This layer defines the payloads it creates or reads; the
 * subsystems that create the other types define theirs in `generic`'s place. */

struct ravlin_op_err_s {
  int64_t offset;
  char *errstr;
  /* Of the message the error concerns: */
  char *topic; /* topic name copy, or nullptr */
  int32_t partition;
  int32_t broker_id;
  int fatal; /* read by the event interface */
  ravlin_msg_t rkm; /* the message view of the error */
};

struct ravlin_op_log_s {
  char fac[64]; /* at most 63 characters */
  int level;
  char *str;
  int ctx; /* debug contexts of the line */
};

struct ravlin_op_name_s {
  char *str;
};

struct ravlin_op_stats_s {
  char *json;
  size_t json_len;
};

struct ravlin_op_node_s {
  int32_t nodeid;
  char nodename[256];
};

struct ravlin_op_throttle_s {
  int throttle_time;
  int32_t nodeid;
  char *nodename;
};

/* A mock cluster command: code, texts (owned) and values; see mock/ravlin_mock_int.h. */
struct ravlin_op_mock_s {
  char *name;
  char *str;
  char **strs; /* metric names */
  size_t str_cnt;
  int32_t cmd;
  ravlin_resp_err_t err;
  int32_t partition; /* also an ApiKey */
  int32_t broker_id;
  int64_t lo;
  int64_t hi;
  int32_t leader_id;
  int32_t leader_epoch;
};

struct ravlin_op_purge_s {
  int flags;
};

/* DR: the delivered messages of one batch; the event interface hands them
 * out one at a time into msgq2, which then lives as long as the event. */
struct ravlin_op_dr_s {
  ravlin_msgq_t msgq;
  ravlin_msgq_t msgq2;
  int do_purge2;
  ravlin_topic_t *rkt; /* counted */
  ravlin_Produce_result_t *presult; /* owned, or nullptr */
  /* The delivery metadata still to be set on the messages of msgq as they
   * are handed out (by the thread that serves the report, not the broker
   * thread, which then need not touch every message once more). */
  bool meta_pending;
  ravlin_dr_meta_t meta;
};

/* FETCH: one fetched message pointing into the buffer it holds a reference on. */
struct ravlin_op_fetch_s {
  ravlin_msg_t rkm;
  ravlin_buf_t *rkbuf; /* counted, or nullptr */
  int evidx;           /* the event interface's position */
};

/* METADATA and METADATA_UPDATE: a metadata result (public and internal
 * pointer to one allocation), freed with the op. */
struct ravlin_op_metadata_s {
  ravlin_metadata_t *md;
  void *mdi;
  int force; /* passes the full-request gate */
};

/* LEADERS: the asynchronous partition-leader query (topic/ravlin_partition_leaders.cc). */
struct ravlin_op_leaders_s {
  ravlin_topic_partition_list_t *partitions; /* owned; per-entry errors */
  kes_list_t *leaders;                       /* ravlin_partition_leader_t *, owned, or nullptr */
  ravlin_enq_once_t *eonce;
  ravlin_replyq_t replyq;                    /* the caller's */
  int64_t ts_timeout;                        /* absolute, monotonic µs; INT64_MAX: none */
  ravlin_timer_t query_tmr;
  ravlin_timer_t timeout_tmr;
  int query_cnt;
  ravlin_op_cb_t *cb;
  void *opaque;
};

/* Room for the payloads defined by the subsystems that own those types. */
struct ravlin_op_generic_s {
  void *ptr[16];
  int64_t val[8];
};

/* The operation record: the header, followed in the same allocation by the type's payload. */
struct ravlin_op_s {
  ravlin_op_t *next; /* link of the queue that holds it */
  ravlin_op_t *prev;
  int32_t type; /* ravlin_op_type_t plus marker bits */
  int32_t evtype;
  int32_t flags;
  int32_t version;
  ravlin_resp_err_t err;
  ravlin_error_t *error;
  int32_t len; /* bytes it adds to its queue's size */
  int32_t prio;
  ravlin_toppar_t *rktp;
  ravlin_replyq_t replyq;
  ravlin_q_serve_cb_t *serve_cb;
  void *serve_opaque;
  ravlin_t *rk;
  ravlin_op_cb_t *op_cb;
  struct ravlin_op_block_s *block; /* the block it was carved from, or nullptr */

  /* The payload follows the header in the same allocation, sized for the type. */
  template <class T>
  T *payload() {
    return reinterpret_cast<T *>(this + 1);
  }
};
static_assert(sizeof(ravlin_op_s) % alignof(int64_t) == 0, "payloads are 8-byte aligned");

/* Priorities the library uses. */
inline constexpr int RAVLIN_PRIO_NORMAL = 0;
inline constexpr int RAVLIN_PRIO_MEDIUM = 1; /* log lines */
inline constexpr int RAVLIN_PRIO_HIGH = 2;   /* throttle reports, statistics, commit results */
inline constexpr int RAVLIN_PRIO_FLASH = 3;  /* version bumps, wake-ups, purges, connects */

/* Partition references (the partition object is topic/ravlin_partition.h). */
ravlin_toppar_t *ravlin_toppar_keep(ravlin_toppar_t *rktp);
void ravlin_toppar_destroy(ravlin_toppar_t *rktp);
/* The partition's current op version: ops carrying an older non-zero one are outdated. */
int32_t ravlin_toppar_version(const ravlin_toppar_t *rktp);

/* ------------------------------------------------------------------------ */
/* Construction */
ravlin_op_t *ravlin_op_new0(int32_t type);
#define ravlin_op_new(type) ravlin_op_new0(type)
ravlin_op_t *ravlin_op_new_cb(ravlin_t *rk, int32_t type, ravlin_op_cb_t *cb);
ravlin_op_t *ravlin_op_new_reply(ravlin_op_t *rko_orig, ravlin_resp_err_t err);
int ravlin_q_op_err(ravlin_q_t *rkq, ravlin_resp_err_t err, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int ravlin_consumer_err(ravlin_q_t *rkq, int32_t broker_id, ravlin_resp_err_t err, int32_t version,
                        const char *topic, ravlin_toppar_t *rktp, int64_t offset, const char *fmt,
                        ...) __attribute__((format(printf, 8, 9)));
/* A FETCH op whose message points at key and value inside rkbuf (references
 * on the partition and the buffer are taken); *rkmp receives the message. */
ravlin_op_t *ravlin_op_new_fetch_msg(ravlin_msg_t **rkmp, ravlin_toppar_t *rktp, int32_t version,
                                     ravlin_buf_t *rkbuf, int64_t offset, int32_t leader_epoch,
                                     size_t key_len, const void *key, size_t val_len, const void *val,
                                     struct ravlin_op_block_s *blk = nullptr);
/* A block of FETCH ops allocated at once for the messages of one record
 * batch of one partition, read from one buffer: the block holds one
 * reference on the partition and one on the buffer for all its ops, which
 * carry them uncounted. The maker takes ops while room is left (nullptr
 * after) and says when it is done; each op releases its share when it is
 * destroyed like any other op; the memory and the two references go with
 * the last. Taking an op is no atomic operation. */
typedef struct ravlin_op_block_s ravlin_op_block_t;
inline constexpr int32_t RAVLIN_OP_BLOCK_MAX = 256; /* ops of a block at most (about 80 KiB) */
ravlin_op_block_t *ravlin_op_block_new(int32_t cap, ravlin_toppar_t *rktp, ravlin_buf_t *rkbuf);
ravlin_op_t *ravlin_op_block_take(ravlin_op_block_t *blk);

struct ravlin_op_block_s {
  /* Released by the ops (on whichever thread destroys them): a line of its
   * own, apart from what the maker writes for every op it takes. */
  alignas(64) std::atomic<int32_t> refcnt;
  alignas(64) int32_t cap;
  int32_t used;
  ravlin_op_block_s *next_free; /* in the pool */
  ravlin_toppar_t *rktp;        /* counted once for every op of the block */
  ravlin_buf_t *rkbuf;          /* counted once for every op of the block, or nullptr */
  int32_t partition;            /* rktp's */
  ravlin_topic_t *rkt;          /* rktp's (which holds it) */
  /* cap FETCH ops follow, each RAVLIN_OP_BLOCK_OP_SIZE bytes */
};
inline constexpr size_t RAVLIN_OP_BLOCK_OP_SIZE =
    (sizeof(ravlin_op_s) + sizeof(ravlin_op_fetch_s) + 15) & ~static_cast<size_t>(15);
inline constexpr size_t RAVLIN_OP_BLOCK_HDR_SIZE = (sizeof(ravlin_op_block_s) + 63) & ~static_cast<size_t>(63);

/* The next op of the block made a fetched message in one pass, as
 * ravlin_op_new_fetch_msg makes it with the message's broker, timestamp and
 * raw header block (len -1: none) set as well; nullptr when the block is full.
 * Inline: once for each fetched record. */
inline ravlin_op_t *ravlin_op_block_take_fetch(ravlin_op_block_t *blk, int32_t version, int64_t offset,
                                               int32_t leader_epoch, size_t key_len, const void *key, size_t val_len,
                                               const void *val, int32_t broker_id, int64_t timestamp,
                                               ravlin_timestamp_type_t tstype, const void *hdrs, int32_t hdrs_len) {
  if (!blk || blk->used >= blk->cap) return nullptr;
  auto *rko = reinterpret_cast<ravlin_op_t *>(reinterpret_cast<char *>(blk) + RAVLIN_OP_BLOCK_HDR_SIZE +
                                              static_cast<size_t>(blk->used++) * RAVLIN_OP_BLOCK_OP_SIZE);
  // Every field written once, in place: no clearing pass before.
  rko->next = rko->prev = nullptr;
  rko->type = RAVLIN_OP_FETCH;
  rko->evtype = 0;
  rko->flags = 0;
  rko->version = version;
  rko->err = RAVLIN_RESP_ERR_NO_ERROR;
  rko->error = nullptr;
  rko->len = static_cast<int32_t>(val_len);
  rko->prio = 0;
  rko->rktp = blk->rktp;
  rko->replyq = ravlin_replyq_t{};
  rko->serve_cb = nullptr;
  rko->serve_opaque = nullptr;
  rko->rk = nullptr;
  rko->op_cb = nullptr;
  rko->block = blk;
  auto *f = rko->payload<ravlin_op_fetch_s>();
  f->rkbuf = blk->rkbuf;
  f->evidx = 0;
  ravlin_msg_t *rkm = &f->rkm;
  ravlin_message_t *m = &rkm->rkm_rkmessage;
  m->err = RAVLIN_RESP_ERR_NO_ERROR;
  m->rkt = blk->rkt; /* held by the partition the block holds */
  m->partition = blk->partition;
  m->payload = const_cast<void *>(val);
  m->len = val_len;
  m->key = const_cast<void *>(key);
  m->key_len = key_len;
  m->offset = offset;
  m->_private = nullptr;
  rkm->rkm_next = rkm->rkm_prev = nullptr;
  rkm->rkm_flags = RAVLIN_MSG_F_RKT_HELD;
  rkm->rkm_tstype = tstype;
  rkm->rkm_timestamp = timestamp;
  rkm->rkm_headers = nullptr;
  rkm->rkm_status = RAVLIN_MSG_STATUS_NOT_PERSISTED;
  rkm->rkm_broker_id = broker_id;
  rkm->rkm_u.producer = {};
  rkm->rkm_u.consumer.binhdrs.data = hdrs;
  rkm->rkm_u.consumer.binhdrs.len = hdrs_len;
  rkm->rkm_u.consumer.leader_epoch = leader_epoch;
  return rko;
}

bool ravlin_op_block_room(const ravlin_op_block_t *blk); /* false for nullptr */
void ravlin_op_block_done(ravlin_op_block_t *blk);    /* the maker's end; nullptr is ignored */
void ravlin_op_block_release(ravlin_op_block_t *blk); /* an op's end */
/* The same for a control record: no key or value, the control flag set. */
ravlin_op_t *ravlin_op_new_ctrl_msg(ravlin_toppar_t *rktp, int32_t version, ravlin_buf_t *rkbuf,
                                    int64_t offset, int32_t leader_epoch);

/* Replies and synchronous requests */
int ravlin_op_reply(ravlin_op_t *rko, ravlin_resp_err_t err);
int ravlin_op_error_reply(ravlin_op_t *rko, ravlin_error_t *error);
ravlin_op_t *ravlin_op_req0(ravlin_q_t *destq, ravlin_q_t *recvq, ravlin_op_t *rko, int timeout_ms);
ravlin_op_t *ravlin_op_req(ravlin_q_t *destq, ravlin_op_t *rko, int timeout_ms);
ravlin_op_t *ravlin_op_req2(ravlin_q_t *destq, int32_t type);
ravlin_resp_err_t ravlin_op_err_destroy(ravlin_op_t *rko);
ravlin_error_t *ravlin_op_error_destroy(ravlin_op_t *rko);

/* Handling */
ravlin_op_res_t ravlin_op_handle_std(ravlin_t *rk, ravlin_q_t *rkq, ravlin_op_t *rko,
                                     ravlin_q_cb_type_t cb_type);
ravlin_op_res_t ravlin_op_handle(ravlin_t *rk, ravlin_q_t *rkq, ravlin_op_t *rko,
                                 ravlin_q_cb_type_t cb_type, void *opaque,
                                 ravlin_q_serve_cb_t *callback);
ravlin_op_res_t ravlin_op_call(ravlin_t *rk, ravlin_q_t *rkq, ravlin_op_t *rko);

/* Destruction and display */
void ravlin_op_destroy(ravlin_op_t *rko);
const char *ravlin_op2str(int32_t type);
void ravlin_op_print(FILE *fp, const char *prefix, ravlin_op_t *rko);

/* Enqueues a LOG operation for a line of the log path. */
void ravlin_log_enq(ravlin_q_t *rkq, int level, const char *fac, const char *str, int ctx);

#endif /* RAVLIN_OP_H */
