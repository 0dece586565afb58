// ravlin_partition.h: the partition object, where the producer's message
// queues, the consumer's fetch state and offsets, the link to the broker
// thread that handles the partition and the idempotent producer's sequence
// state meet.
//
// `rktp_lock` guards the fields unless noted; `rktp_xmit_msgq` belongs to the
// handling broker's thread. Lock order: handle, topic, partition, queues.
#ifndef RAVLIN_PARTITION_H
#define RAVLIN_PARTITION_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "core/ravlin_op.h"
#include "core/ravlin_timer.h"
#include "eos/ravlin_pid.h"
#include "kes/kesinterval.h"
#include "msg/ravlin_msg.h"
#include "ravlin_int.h"

/* A fetch position: ordered by leader epoch when both are known, else by offset. */
struct ravlin_fetch_pos_s {
  int64_t offset;
  int32_t leader_epoch;
  bool validated;
};
inline ravlin_fetch_pos_t ravlin_fetch_pos_make(int64_t offset, int32_t leader_epoch, bool validated) {
  return ravlin_fetch_pos_t{offset, leader_epoch, validated};
}
int ravlin_fetch_pos_cmp(const ravlin_fetch_pos_t *a, const ravlin_fetch_pos_t *b);
/* "offset %s (leader epoch %d)", in one of two per-thread buffers. */
const char *ravlin_fetch_pos2str(ravlin_fetch_pos_t fetchpos);

typedef enum {
  RAVLIN_TOPPAR_FETCH_NONE = 0,
  RAVLIN_TOPPAR_FETCH_STOPPING,
  RAVLIN_TOPPAR_FETCH_STOPPED,
  RAVLIN_TOPPAR_FETCH_OFFSET_QUERY,
  RAVLIN_TOPPAR_FETCH_OFFSET_WAIT,
  RAVLIN_TOPPAR_FETCH_VALIDATE_EPOCH_WAIT,
  RAVLIN_TOPPAR_FETCH_ACTIVE,
} ravlin_fetch_state_t;
extern const char *ravlin_fetch_states[];

/* Partition flags. */
inline constexpr int RAVLIN_TOPPAR_F_DESIRED = 0x1;
inline constexpr int RAVLIN_TOPPAR_F_UNKNOWN = 0x2;
inline constexpr int RAVLIN_TOPPAR_F_OFFSET_STORE = 0x4;
inline constexpr int RAVLIN_TOPPAR_F_OFFSET_STORE_STOPPING = 0x8;
inline constexpr int RAVLIN_TOPPAR_F_APP_PAUSE = 0x10;
inline constexpr int RAVLIN_TOPPAR_F_LIB_PAUSE = 0x20;
inline constexpr int RAVLIN_TOPPAR_F_REMOVE = 0x40;
inline constexpr int RAVLIN_TOPPAR_F_PEND_TXN = 0x100;
inline constexpr int RAVLIN_TOPPAR_F_IN_TXN = 0x200;
inline constexpr int RAVLIN_TOPPAR_F_ON_DESP = 0x400;
inline constexpr int RAVLIN_TOPPAR_F_ON_CGRP = 0x800;
inline constexpr int RAVLIN_TOPPAR_F_ON_RKB = 0x1000;
inline constexpr int RAVLIN_TOPPAR_F_ASSIGNED = 0x2000;
inline constexpr int RAVLIN_TOPPAR_F_VALIDATING = 0x4000;

struct ravlin_toppar_s {
  /* The broker's partition list and its circular active list (broker thread). */
  ravlin_toppar_t *rktp_rkblink_next = nullptr;
  ravlin_toppar_t *rktp_rkblink_prev = nullptr;
  ravlin_toppar_t *rktp_activelink_next = nullptr;
  ravlin_toppar_t *rktp_activelink_prev = nullptr;
  ravlin_topic_t *rktp_rkt = nullptr; /* counted */
  int32_t rktp_partition = 0;
  int32_t rktp_leader_id = -1;
  int32_t rktp_broker_id = -1;
  ravlin_broker_t *rktp_leader = nullptr;      /* counted */
  ravlin_broker_t *rktp_broker = nullptr;      /* counted; written by the broker thread */
  /* rktp_broker is set and not the internal broker: kept with it (under the
   * partition lock), read without the lock by the partitioners. */
  std::atomic<bool> rktp_avail{false};
  ravlin_broker_t *rktp_next_broker = nullptr; /* counted: target of a migration */
  std::atomic<int32_t> rktp_refcnt{0};
  std::mutex rktp_lock;
  ravlin_q_t *rktp_msgq_wakeup_q = nullptr; /* counted: the handling broker's op queue */
  ravlin_msgq_t rktp_msgq{};                /* produced, waiting for the broker thread */
  ravlin_msgq_t rktp_xmit_msgq{};           /* the broker thread's; no lock */
  int rktp_fetch = 0;                       /* on the broker's active list (consumers) */
  ravlin_q_t *rktp_fetchq = nullptr;
  ravlin_q_t *rktp_ops = nullptr; /* forwarded to the handle's ops_q */
  std::atomic<int32_t> rktp_msgs_inflight{0};
  /* Produce requests in flight: the idempotent producer keeps at most five,
   * the broker's de-duplication window. */
  std::atomic<int32_t> rktp_reqs_inflight{0};
  ravlin_toppar_t *rktp_txnlink_next = nullptr;
  uint64_t rktp_msgid = 0; /* last msgid given */
  struct {
    ravlin_pid_t pid;
    uint64_t acked_msgid;
    uint64_t epoch_base_msgid;
    int32_t next_ack_seq;
    int32_t next_err_seq;
    bool wait_drain;
  } rktp_eos{RAVLIN_PID_INITIALIZER, 0, 0, 0, 0, false};
  struct {
    ravlin_resp_err_t err;
    int actions;
    int64_t ts;
    int32_t base_seq;
    int32_t last_seq;
    uint64_t base_msgid;
  } rktp_last_err{};
  std::atomic<int32_t> rktp_version{1};
  std::atomic<int32_t> rktp_op_version{1}; /* read by the op layer's outdated check */
  int32_t rktp_fetch_version = 0;
  int rktp_fetch_state = RAVLIN_TOPPAR_FETCH_NONE;
  int32_t rktp_leader_epoch = -1;
  int32_t rktp_fetch_msg_max_bytes = 0;
  int64_t rktp_ts_fetch_backoff = 0;
  ravlin_fetch_pos_t rktp_query_pos{}, rktp_next_fetch_start{}, rktp_last_next_fetch_start{},
      rktp_offset_validation_pos{}, rktp_app_pos{}, rktp_stored_pos{};
  void *rktp_stored_metadata = nullptr;
  size_t rktp_stored_metadata_size = 0;
  ravlin_fetch_pos_t rktp_committing_pos{}, rktp_committed_pos{};
  struct {
    ravlin_fetch_pos_t fetch_pos;
    int64_t eof_offset;
  } rktp_offsets{}, rktp_offsets_fin{};
  int64_t rktp_ls_offset = 0, rktp_hi_offset = 0, rktp_lo_offset = 0;
  char *rktp_offset_path = nullptr;
  FILE *rktp_offset_fp = nullptr;
  ravlin_resp_err_t rktp_last_error = RAVLIN_RESP_ERR_NO_ERROR;
  /* The topic's permanent error as told to it on the desired list (under the
   * topic's lock): told once, though the topic scan asks for the topic again. */
  ravlin_resp_err_t rktp_err_told = RAVLIN_RESP_ERR_NO_ERROR;
  ravlin_cgrp_t *rktp_cgrp = nullptr;
  bool rktp_started = false;
  ravlin_replyq_t rktp_replyq{};
  int rktp_flags = 0;
  ravlin_timer_t rktp_offset_query_tmr, rktp_offset_commit_tmr, rktp_offset_sync_tmr,
      rktp_consumer_lag_tmr, rktp_validate_tmr;
  kes_interval_t rktp_lease_intvl{}, rktp_new_lease_intvl{}, rktp_new_lease_log_intvl{},
      rktp_metadata_intvl{};
  int rktp_wait_consumer_lag_resp = 0;
  struct {
    std::atomic<uint64_t> tx_msgs{0}, tx_msg_bytes{0}, rx_msgs{0}, rx_msg_bytes{0}, producer_enq_msgs{0},
        rx_ver_drops{0};
  } rktp_c;
};

/* Name and id for log lines: "%.*s [%d]" takes RAVLIN_TOPPAR_FMT_ARGS. */
const char *ravlin_toppar_topic_name(const ravlin_toppar_t *rktp);

ravlin_toppar_t *ravlin_toppar_new0(ravlin_topic_t *rkt, int32_t partition, const char *func, int line);
#define ravlin_toppar_new(rkt, partition) ravlin_toppar_new0((rkt), (partition), __func__, __LINE__)
ravlin_toppar_t *ravlin_toppar_keep(ravlin_toppar_t *rktp);
void ravlin_toppar_destroy(ravlin_toppar_t *rktp);
void ravlin_toppar_destroy_final(ravlin_toppar_t *rktp);

ravlin_toppar_t *ravlin_toppar_get0(ravlin_topic_t *rkt, int32_t partition, bool ua_on_miss);
ravlin_toppar_t *ravlin_toppar_get_avail(ravlin_topic_t *rkt, int32_t partition, bool ua_on_miss,
                                         ravlin_resp_err_t *errp);
ravlin_toppar_t *ravlin_toppar_get2(ravlin_t *rk, const char *topic, int32_t partition,
                                    bool ua_on_miss, bool create_on_miss);
ravlin_toppar_t *ravlin_toppar_desired_get(ravlin_topic_t *rkt, int32_t partition);
ravlin_toppar_t *ravlin_toppar_desired_add(ravlin_topic_t *rkt, int32_t partition);
void ravlin_toppar_desired_add0(ravlin_toppar_t *rktp);
void ravlin_toppar_desired_link(ravlin_toppar_t *rktp);
void ravlin_toppar_desired_unlink(ravlin_toppar_t *rktp);
void ravlin_toppar_desired_del(ravlin_toppar_t *rktp);

ravlin_broker_t *ravlin_toppar_broker(ravlin_toppar_t *rktp, bool proper_broker);
void ravlin_toppar_broker_delegate(ravlin_toppar_t *rktp, ravlin_broker_t *rkb);
int ravlin_toppar_broker_update(ravlin_toppar_t *rktp, int32_t broker_id, ravlin_broker_t *rkb,
                                const char *reason);
void ravlin_toppar_delegate_to_leader(ravlin_toppar_t *rktp);
void ravlin_toppar_broker_leave_for_remove(ravlin_toppar_t *rktp);
void ravlin_toppar_leader_unavailable(ravlin_toppar_t *rktp, const char *reason, ravlin_resp_err_t err);
int ravlin_toppar_leader_update(ravlin_topic_t *rkt, int32_t partition, int32_t leader_id,
                                ravlin_broker_t *leader, int32_t leader_epoch);
void ravlin_toppar_set_fetch_state(ravlin_toppar_t *rktp, int fetch_state);
void ravlin_toppar_op_version_bump(ravlin_toppar_t *rktp, int32_t version);
void ravlin_toppar_enq_error(ravlin_toppar_t *rktp, ravlin_resp_err_t err, const char *reason);

/* Partition message queues (ravlin_partition_msgq.cc) */
/* count_enq: the partitioner's enqueue, counted in producer_enq_msgs. */
void ravlin_toppar_enq_msg(ravlin_toppar_t *rktp, ravlin_msg_t *rkm, int64_t now, bool count_enq = false);
int ravlin_toppar_retry_msgq(ravlin_toppar_t *rktp, ravlin_msgq_t *rkmq, int incr_retry,
                             ravlin_msg_status_t status);
void ravlin_toppar_insert_msgq(ravlin_toppar_t *rktp, ravlin_msgq_t *rkmq);
int ravlin_toppar_purge_queues(ravlin_toppar_t *rktp, int purge_flags, bool include_xmit_msgq);
void ravlin_purge_ua_toppar_queues(ravlin_t *rk);
void ravlin_toppar_purge_and_disable_queues(ravlin_toppar_t *rktp);
/* Empties the own fetch queue of a removed partition that no broker handles
 * or is about to (its barriers and errors hold references to the partition,
 * and so to its topic and leader); the caller holds rktp_lock. */
void ravlin_toppar_purge_internal_fetch_queue_maybe(ravlin_toppar_t *rktp);
int ravlin_toppar_pid_change(ravlin_toppar_t *rktp, ravlin_pid_t pid, uint64_t base_msgid);

/* Internal purge flag: the purged messages belonged to an aborted transaction. */
inline constexpr int RAVLIN_PURGE_F_ABORT_TXN = 0x100;

#endif /* RAVLIN_PARTITION_H */
