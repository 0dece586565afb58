// ravlin_msg.h: the library's message record, the ordered message queue that
// holds messages on their way (partition queue, transmit queue, a request's
// batch, a delivery report), the batch of one Produce request, and the
// Produce result that travels with delivery reports.
//
// A message is owned by exactly one queue at a time. Produced messages are
// counted in the producer's `curr_msgs` from creation until destruction.
#ifndef RAVLIN_MSG_H
#define RAVLIN_MSG_H

#include <cstdint>
#include <shared_mutex>

#include "core/ravlin_proto_str.h"
#include "eos/ravlin_pid.h"
#include "ravlin_int.h"

/* Flags the library sets besides the public RAVLIN_MSG_F_FREE/COPY/BLOCK/PARTITION. */
inline constexpr int RAVLIN_MSG_F_PUBLIC_MASK = 0xf;
inline constexpr int RAVLIN_MSG_F_FREE_RKM = 0x10000;     /* the record itself is freed on destroy */
inline constexpr int RAVLIN_MSG_F_ACCOUNT = 0x20000;      /* counted in curr_msgs */
inline constexpr int RAVLIN_MSG_F_PRODUCER = 0x40000;     /* made by a produce call */
inline constexpr int RAVLIN_MSG_F_CONTROL = 0x80000;      /* a control record (fetched) */
inline constexpr int RAVLIN_MSG_F_RKT_RDLOCKED = 0x100000; /* the caller holds the topic's read lock */
inline constexpr int RAVLIN_MSG_F_RKT_HELD = 0x200000;     /* rkt is not counted: its holder keeps it */
inline constexpr int RAVLIN_MSG_F_ERRSTR = 0x400000;       /* the payload is the library's error text */
/* The record's memory cell class (ravlin_msg_mem_alloc) plus one, 0 for a plain allocation. */
inline constexpr int RAVLIN_MSG_F_POOL_SHIFT = 24;
inline constexpr int RAVLIN_MSG_F_POOL_MASK = 0x1f << RAVLIN_MSG_F_POOL_SHIFT;

struct ravlin_msg_s {
  ravlin_message_t rkm_rkmessage; /* must be first */
  ravlin_msg_t *rkm_next;         /* links of the one queue that holds it */
  ravlin_msg_t *rkm_prev;
  int rkm_flags;
  ravlin_timestamp_type_t rkm_tstype;
  int64_t rkm_timestamp; /* ms since the epoch */
  ravlin_headers_t *rkm_headers;
  ravlin_msg_status_t rkm_status;
  int32_t rkm_broker_id;
  union {
    struct {
      int64_t ts_timeout; /* monotonic µs; INT64_MAX: never */
      int64_t ts_enq;
      int64_t ts_backoff;
      uint64_t msgid;      /* per partition from 1; 0 while none */
      uint64_t last_msgid; /* on a failed batch's first message: the batch's last msgid */
      int retries;
      const char *errstr; /* into the delivery report's Produce result, or nullptr */
    } producer;
    struct {
      ravlin_proto_bytes_t binhdrs; /* the raw v2 header block, len -1 for none */
      int32_t leader_epoch;
    } consumer;
  } rkm_u;
};

inline ravlin_message_t *ravlin_msg_public(ravlin_msg_t *rkm) { return &rkm->rkm_rkmessage; }
inline ravlin_msg_t *ravlin_msg_of(ravlin_message_t *rkmessage) {
  return reinterpret_cast<ravlin_msg_t *>(rkmessage);
}
inline const ravlin_msg_t *ravlin_msg_of(const ravlin_message_t *rkmessage) {
  return reinterpret_cast<const ravlin_msg_t *>(rkmessage);
}
/* Asks for the lines of the message a loop comes to next while it works on
 * the current one: the record (to be written, write set) or the record and
 * what follows it, where a copied payload lies (to be read). Only a hint:
 * nothing of the message is read here. */
inline void ravlin_msg_prefetch(const ravlin_msg_t *rkm, bool write) {
  if (!rkm) return;
  const char *p = reinterpret_cast<const char *>(rkm);
  if (write) {
    for (size_t off = 0; off < sizeof(ravlin_msg_t); off += 64) __builtin_prefetch(p + off, 1, 3);
  } else {
    for (size_t off = 0; off < sizeof(ravlin_msg_t) + 128; off += 64) __builtin_prefetch(p + off, 0, 3);
  }
}

/* Payload plus key bytes, what queues count. */
inline int64_t ravlin_msg_size(const ravlin_msg_t *rkm) {
  return static_cast<int64_t>(rkm->rkm_rkmessage.len + rkm->rkm_rkmessage.key_len);
}

/* ------------------------------------------------------------------------ */
/* Message queues: no lock of their own; the owner serialises access. */

struct ravlin_msgq_s {
  ravlin_msg_t *rkmq_first;
  ravlin_msg_t *rkmq_last;
  int32_t rkmq_msg_cnt;
  int64_t rkmq_msg_bytes;
  struct {
    int64_t abstime;   /* a wake-up is allowed after this (monotonic µs) */
    int32_t msg_cnt;   /* wake up when this many more messages arrive */
    int64_t msg_bytes; /* or this many more bytes */
    bool on_first;     /* wake up on the first message on an empty queue */
    bool signalled;    /* a wake-up was given */
  } rkmq_wakeup;
};

inline void ravlin_msgq_init(ravlin_msgq_t *rkmq) { *rkmq = ravlin_msgq_t{}; }
inline int32_t ravlin_msgq_len(const ravlin_msgq_t *rkmq) { return rkmq->rkmq_msg_cnt; }
inline int64_t ravlin_msgq_size(const ravlin_msgq_t *rkmq) { return rkmq->rkmq_msg_bytes; }
inline ravlin_msg_t *ravlin_msgq_first(const ravlin_msgq_t *rkmq) { return rkmq->rkmq_first; }
inline ravlin_msg_t *ravlin_msgq_last(const ravlin_msgq_t *rkmq) { return rkmq->rkmq_last; }

/* Appends at the tail; returns the new count. Unlinks a message of the
 * queue. Removes and returns the head, or nullptr. (Inline: once or more
 * for every record.) */
inline int32_t ravlin_msgq_enq(ravlin_msgq_t *rkmq, ravlin_msg_t *rkm) {
  rkm->rkm_next = nullptr;
  rkm->rkm_prev = rkmq->rkmq_last;
  if (rkmq->rkmq_last)
    rkmq->rkmq_last->rkm_next = rkm;
  else
    rkmq->rkmq_first = rkm;
  rkmq->rkmq_last = rkm;
  rkmq->rkmq_msg_bytes += ravlin_msg_size(rkm);
  return ++rkmq->rkmq_msg_cnt;
}

inline void ravlin_msgq_deq(ravlin_msgq_t *rkmq, ravlin_msg_t *rkm) {
  RAVLIN_ASSERT(nullptr, rkmq->rkmq_msg_cnt > 0);
  RAVLIN_ASSERT(nullptr, rkmq->rkmq_msg_bytes >= ravlin_msg_size(rkm));
  if (rkm->rkm_prev)
    rkm->rkm_prev->rkm_next = rkm->rkm_next;
  else
    rkmq->rkmq_first = rkm->rkm_next;
  if (rkm->rkm_next)
    rkm->rkm_next->rkm_prev = rkm->rkm_prev;
  else
    rkmq->rkmq_last = rkm->rkm_prev;
  rkm->rkm_next = rkm->rkm_prev = nullptr;
  rkmq->rkmq_msg_cnt--;
  rkmq->rkmq_msg_bytes -= ravlin_msg_size(rkm);
}

inline ravlin_msg_t *ravlin_msgq_pop(ravlin_msgq_t *rkmq) {
  ravlin_msg_t *rkm = rkmq->rkmq_first;
  if (rkm) ravlin_msgq_deq(rkmq, rkm);
  return rkm;
}

/* Appends all of src to dst in order; src ends empty. */
void ravlin_msgq_concat(ravlin_msgq_t *dst, ravlin_msgq_t *src);
/* src into an empty dst. */
void ravlin_msgq_move(ravlin_msgq_t *dst, ravlin_msgq_t *src);
/* Destroys every message; the queue ends empty. */
void ravlin_msgq_purge(ravlin_t *rk, ravlin_msgq_t *rkmq);

typedef int (*ravlin_msg_cmp_t)(const void *a, const void *b);
int ravlin_msg_cmp_msgid(const void *a, const void *b);
int ravlin_msg_cmp_msgid_lifo(const void *a, const void *b);

int32_t ravlin_msgq_enq_sorted0(ravlin_msgq_t *rkmq, ravlin_msg_t *rkm, ravlin_msg_cmp_t cmp);
int32_t ravlin_msgq_enq_sorted(const ravlin_topic_t *rkt, ravlin_msgq_t *rkmq, ravlin_msg_t *rkm);
ravlin_msg_t *ravlin_msgq_find_pos(const ravlin_msgq_t *rkmq, const ravlin_msg_t *start,
                                   const ravlin_msg_t *rkm, ravlin_msg_cmp_t cmp, int32_t *cntp,
                                   int64_t *bytesp);
void ravlin_msgq_split(ravlin_msgq_t *leftq, ravlin_msgq_t *rightq, ravlin_msg_t *first_right,
                       int32_t cnt, int64_t bytes);
void ravlin_msgq_insert_msgq(ravlin_msgq_t *destq, ravlin_msgq_t *srcq, ravlin_msg_cmp_t cmp);
int ravlin_retry_msgq(ravlin_msgq_t *destq, ravlin_msgq_t *srcq, int incr_retry, int max_retries,
                      int64_t backoff, ravlin_msg_status_t status, ravlin_msg_cmp_t cmp,
                      bool exponential_backoff, int retry_ms, int retry_max_ms);
int ravlin_msgq_age_scan(ravlin_toppar_t *rktp, ravlin_msgq_t *rkmq, ravlin_msgq_t *timedout,
                         int64_t now, int64_t *abs_next_timeout);
void ravlin_msgq_move_acked(ravlin_msgq_t *dest, ravlin_msgq_t *src, uint64_t last_msgid,
                            ravlin_msg_status_t status);
void ravlin_msgq_set_metadata(ravlin_msgq_t *rkmq, int32_t broker_id, int64_t base_offset,
                              int64_t timestamp, ravlin_msg_status_t status);
/* What ravlin_msgq_set_metadata sets on a batch's messages, kept in its
 * delivery report and set on each message as the report hands it out, in
 * queue order (offset is the next message's). */
typedef struct ravlin_dr_meta_s {
  int32_t broker_id;
  ravlin_msg_status_t status;
  int64_t offset;
  int64_t timestamp;
} ravlin_dr_meta_t;
/* ravlin_msgq_set_metadata for one message, the next of the report. */
void ravlin_msg_set_metadata(ravlin_msg_t *rkm, ravlin_dr_meta_t *meta);
bool ravlin_msgq_allow_wakeup_at(ravlin_msgq_t *rkmq, const ravlin_msgq_t *dest_rkmq,
                                 int64_t *next_wakeup, int64_t now, int64_t linger_us,
                                 int32_t batch_msg_cnt, int64_t batch_msg_bytes);
int ravlin_msgq_verify_order0(const char *function, int line, const ravlin_toppar_t *rktp,
                              const ravlin_msgq_t *rkmq, uint64_t exp_first_msgid, bool gapless);
#define ravlin_msgq_verify_order(rktp, rkmq, exp_first_msgid, gapless) \
  ravlin_msgq_verify_order0(__func__, __LINE__, (rktp), (rkmq), (exp_first_msgid), (gapless))
void ravlin_msgq_dump(FILE *fp, const char *what, const ravlin_msgq_t *rkmq);

/* ------------------------------------------------------------------------ */
/* The batch of one Produce request, inside its request buffer. */

struct ravlin_msgbatch_s {
  ravlin_toppar_t *rktp; /* counted */
  ravlin_msgq_t msgq;
  ravlin_pid_t pid;
  int32_t first_seq;         /* -1 until set */
  int64_t first_msgid;       /* 0 until set */
  uint64_t epoch_base_msgid; /* the msgid of sequence 0 in the epoch */
  uint64_t last_msgid;       /* non-zero: rebuild exactly up to this msgid */
};

void ravlin_msgbatch_init(ravlin_msgbatch_t *rkmb, ravlin_toppar_t *rktp, ravlin_pid_t pid,
                          uint64_t epoch_base_msgid);
void ravlin_msgbatch_destroy(ravlin_msgbatch_t *rkmb);
void ravlin_msgbatch_set_first_msg(ravlin_msgbatch_t *rkmb, ravlin_msg_t *rkm);
void ravlin_msgbatch_ready_produce(ravlin_msgbatch_t *rkmb);

/* ------------------------------------------------------------------------ */
/* The outcome of one Produce request. */

typedef struct ravlin_Produce_result_record_error_s {
  int64_t batch_index;
  char *errstr; /* owned, or nullptr */
} ravlin_Produce_result_record_error_t;

struct ravlin_Produce_result_s {
  int64_t offset;    /* base offset; RAVLIN_OFFSET_INVALID when none */
  int64_t timestamp; /* log-append time, -1 when none */
  char *errstr;      /* owned, or nullptr */
  ravlin_Produce_result_record_error_t *record_errors;
  int32_t record_errors_cnt;
};

ravlin_Produce_result_t *ravlin_Produce_result_new(int64_t offset, int64_t timestamp);

/* ------------------------------------------------------------------------ */
/* Messages */

/* Memory for a produced message record of size bytes (msg/ravlin_msg_pool.cc):
 * from the calling thread's cache of cells of its size class when there is
 * one, which is noted in *flags; freed with the record's flags. */
void *ravlin_msg_mem_alloc(size_t size, int *flags);
void ravlin_msg_mem_free(void *p, int flags);
/* Ends a run of destructions on this thread: cells of sizes the thread never
 * made go to the process-wide depot (it keeps only what it makes itself). */
void ravlin_msg_mem_flush(void);

/* The producer's queued-message counters: 1 message of size bytes; blocks
 * while full when block is set (releasing rkt's read lock meanwhile when
 * given). RAVLIN_RESP_ERR__QUEUE_FULL when full and not blocking. */
ravlin_resp_err_t ravlin_curr_msgs_add(ravlin_t *rk, unsigned int cnt, size_t size, bool block,
                                       std::shared_mutex *rdlock);
void ravlin_curr_msgs_sub(ravlin_t *rk, unsigned int cnt, size_t size);
uint32_t ravlin_curr_msgs_cnt(ravlin_t *rk);

/* A produced message for rkt (produce calls, msg/ravlin_produce.cc): null
 * with *errp (and *errnop) when too large or the producer queue is full.
 * timestamp 0 means now (wall clock); now is the monotonic clock. */
ravlin_msg_t *ravlin_msg_new0(ravlin_topic_t *rkt, int32_t force_partition, int msgflags, char *payload, size_t len,
                              const void *key, size_t keylen, void *msg_opaque, ravlin_resp_err_t *errp, int *errnop,
                              ravlin_headers_t *hdrs, int64_t timestamp, int64_t now);
/* The body of ravlin_produce: 0 when queued, else -1 with the last error and errno. */
int ravlin_msg_new(ravlin_topic_t *rkt, int32_t force_partition, int msgflags, char *payload, size_t len,
                   const void *key, size_t keylen, void *msg_opaque);

/* The destruction of a run of messages of one handle (a delivery report's,
 * a purged queue's): the producer queue's counters are lowered once at the
 * end of the run, for all of its messages, rather than once per message. */
typedef struct ravlin_msg_destroy_run_s {
  ravlin_t *rk = nullptr;
  uint32_t cnt = 0;
  uint64_t size = 0;
} ravlin_msg_destroy_run_t;
/* ravlin_msg_destroy within a run (run may be nullptr: at once). */
void ravlin_msg_destroy_in_run(ravlin_t *rk, ravlin_msg_t *rkm, ravlin_msg_destroy_run_t *run);
/* The run's counters released and the thread's cell cache tidied (ravlin_msg_mem_flush). */
void ravlin_msg_destroy_run_end(ravlin_msg_destroy_run_t *run);

/* Prepares the public form of one message of an op for the application. */
ravlin_message_t *ravlin_message_setup(ravlin_msg_t *rkm, ravlin_op_t *rko);

#endif /* RAVLIN_MSG_H */
