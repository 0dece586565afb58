// ravlin_topic.h: topic objects, one per topic the client produces to or
// consumes from, shared by reference count and kept in the handle's topic
// list; the lightweight name-only topic handle; topic infos.
//
// Lock order: the handle's `lock`, a topic's `rkt_lock`, a partition's
// `rktp_lock`, queue locks. Broker objects are looked up before a topic lock
// is taken.
#ifndef RAVLIN_TOPIC_H
#define RAVLIN_TOPIC_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "core/ravlin_conf.h"
#include "core/ravlin_proto_str.h"
#include "core/ravlin_uuid.h"
#include "kes/keshdrhistogram.h"
#include "kes/kesinterval.h"
#include "kes/keslist.h"
#include "kes/kesstring.h"
#include "msg/ravlin_msg.h"
#include "ravlin_int.h"

typedef enum {
  RAVLIN_TOPIC_S_UNKNOWN = 0, /* no metadata yet, or it left the cache */
  RAVLIN_TOPIC_S_EXISTS = 1,
  RAVLIN_TOPIC_S_NOTEXISTS = 2,
  RAVLIN_TOPIC_S_ERROR = 3, /* a permanent error, in rkt_err */
} ravlin_topic_state_t;
extern const char *ravlin_topic_state_names[];

inline constexpr int RAVLIN_TOPIC_F_LEADER_UNAVAIL = 0x1; /* a leader is missing: fast leader queries run */

typedef int32_t(ravlin_partitioner_t)(const ravlin_topic_t *rkt, const void *key, size_t keylen,
                                      int32_t partition_cnt, void *rkt_opaque, void *msg_opaque);

/* The idempotence state of a removed partition, kept for its return. */
typedef struct ravlin_partition_msgid_s {
  int32_t partition;
  ravlin_pid_t pid;
  uint64_t msgid;
  uint64_t epoch_base_msgid;
  int64_t ts;
} ravlin_partition_msgid_t;

struct ravlin_topic_s {
  char rkt_magic[4] = {'I', 'R', 'K', 'T'};
  ravlin_topic_t *rkt_next = nullptr; /* the handle's topic list, under its lock */
  ravlin_topic_t *rkt_prev = nullptr;
  std::atomic<int32_t> rkt_refcnt{0};
  std::shared_mutex rkt_lock; /* partitions, desired list, state, error, flags */
  ravlin_proto_str_t *rkt_topic = nullptr;
  ravlin_Uuid_t rkt_topic_id{};
  ravlin_toppar_t *rkt_ua = nullptr;   /* the unassigned partition, counted */
  ravlin_toppar_t **rkt_p = nullptr;   /* counted, rkt_partition_cnt entries */
  int32_t rkt_partition_cnt = 0;
  /* Sticky partitioning of keyless messages: changed under the read lock by
   * concurrent producers, so the fields are atomics (either choice may win). */
  std::atomic<int32_t> rkt_sticky_partition{-1};
  std::atomic<int64_t> rkt_sticky_ts_last{0};
  kes_list_t rkt_desp{};                  /* desired partitions, counted */
  kes_interval_t rkt_desp_refresh_intvl{};
  int64_t rkt_ts_create = 0;
  int64_t rkt_ts_metadata = 0;
  std::atomic<int32_t> rkt_app_refcnt{0};
  int rkt_state = RAVLIN_TOPIC_S_UNKNOWN;
  int rkt_flags = 0;
  ravlin_resp_err_t rkt_err = RAVLIN_RESP_ERR_NO_ERROR;
  ravlin_t *rkt_rk = nullptr;
  kes_avg_t rkt_avg_batchsize;
  kes_avg_t rkt_avg_batchcnt;
  ravlin_topic_conf_t rkt_conf{}; /* its own copy; codec and level resolved */
  ravlin_partitioner_t *rkt_partitioner = nullptr;
  bool rkt_keyless_partitioner = false; /* keyless messages go through the partitioner too */
  ravlin_msg_cmp_t rkt_msg_order_cmp = nullptr;
  kes_list_t rkt_saved_partmsgids{}; /* ravlin_partition_msgid_t *, owned */
};

/* The name-only topic handle; the name follows the record. */
struct ravlin_lwtopic_s {
  char lrkt_magic[4];
  ravlin_t *lrkt_rk;
  std::atomic<int32_t> lrkt_refcnt;
  const char *lrkt_topic;
};

inline bool ravlin_topic_is_lw(const void *rkt) {
  return !__builtin_memcmp(rkt, "LRKT", 4);
}

/* Topic infos, for the consumer group's change detection. */
typedef struct ravlin_topic_info_partition_s {
  int32_t id;
  char **racks;
  size_t racks_cnt;
} ravlin_topic_info_partition_t;

typedef struct ravlin_topic_info_s {
  const char *topic;
  int32_t partition_cnt;
  ravlin_topic_info_partition_t *partitions_internal; /* nullptr without racks */
} ravlin_topic_info_t;

/* ------------------------------------------------------------------------ */

ravlin_topic_t *ravlin_topic_new0(ravlin_t *rk, const char *topic, ravlin_topic_conf_t *conf,
                                  int *existing, bool do_lock);
inline ravlin_topic_t *ravlin_topic_keep(ravlin_topic_t *rkt) {
  rkt->rkt_refcnt.fetch_add(1, std::memory_order_relaxed);
  return rkt;
}
/* Drops an internal reference (a full topic, never a lightweight one). */
void ravlin_topic_destroy0(ravlin_topic_t *rkt);
void ravlin_topic_destroy_final(ravlin_topic_t *rkt);
/* A reference on whatever kind of handle (lightweight or full) / its release. */
void *ravlin_topic_handle_keep(void *app_rkt);
void ravlin_topic_handle_destroy(void *app_rkt);

ravlin_topic_t *ravlin_topic_find_fl(const char *func, int line, ravlin_t *rk, const char *topic,
                                     bool do_lock);
ravlin_topic_t *ravlin_topic_find0_fl(const char *func, int line, ravlin_t *rk,
                                      const ravlin_proto_str_t *topic);
#define ravlin_topic_find(rk, topic, do_lock) ravlin_topic_find_fl(__func__, __LINE__, (rk), (topic), (do_lock))
#define ravlin_topic_find0(rk, topic) ravlin_topic_find0_fl(__func__, __LINE__, (rk), (topic))
ravlin_topic_t *ravlin_topic_find_by_topic_id(ravlin_t *rk, const ravlin_Uuid_t *topic_id);
int ravlin_topic_cmp_rkt(const void *a, const void *b);

ravlin_lwtopic_t *ravlin_lwtopic_new(ravlin_t *rk, const char *topic);
void ravlin_lwtopic_destroy(ravlin_lwtopic_t *lrkt);
ravlin_topic_t *ravlin_topic_proper(ravlin_topic_t *app_rkt);

void ravlin_topic_set_state(ravlin_topic_t *rkt, int state);
void ravlin_topic_partitions_remove(ravlin_topic_t *rkt);
/* A subscription's topic entry, compiled once for any number of topics: a
 * name matches itself, one starting with "^" is a regular expression; one
 * that does not compile matches nothing, nor does one whose matcher fails.
 * The one rule of both the handle's match (ravlin_topic_match) and the group
 * members' (ravlin_topic_partition_match). */
class ravlin_topic_matcher {
 public:
  ravlin_topic_matcher(ravlin_t *rk, const char *pattern);
  ravlin_topic_matcher(ravlin_topic_matcher &&) noexcept = default;
  /* 1 when the topic matches, 0 when not, -1 when the entry is a regular
   * expression that does not compile (error() says why). */
  int match(const char *topic) const;
  const char *error() const { return errstr_; }
  bool is_regex() const { return *pattern_ == '^'; }
  /* match() as a truth value; a pattern that does not compile is said in a
   * TOPICREGEX debug line naming the topic. */
  bool operator()(const char *topic) const;

 private:
  ravlin_t *rk_;
  const char *pattern_;
  std::unique_ptr<kes_regex_t, void (*)(kes_regex_t *)> re_;
  char errstr_[128] = "";
};
int ravlin_topic_match(ravlin_t *rk, const char *pattern, const char *topic);
void ravlin_topic_leader_query0(ravlin_t *rk, ravlin_topic_t *rkt, bool do_rk_lock, bool force);
#define ravlin_topic_leader_query(rk, rkt) ravlin_topic_leader_query0((rk), (rkt), true, false)
int ravlin_local_topics_to_list(ravlin_t *rk, kes_list_t *topics, int *cache_cntp);

ravlin_topic_info_t *ravlin_topic_info_new(const char *topic, int partition_cnt);
ravlin_topic_info_t *ravlin_topic_info_new_with_rack(const char *topic, int partition_cnt,
                                                     const struct ravlin_metadata_partition_internal_s *mdpi);
int ravlin_topic_info_cmp(const void *a, const void *b);
int ravlin_topic_info_topic_cmp(const void *topic, const void *info);
void ravlin_topic_info_destroy(ravlin_topic_info_t *ti);

/* Metadata application (ravlin_topic_metadata.cc) */
int ravlin_topic_metadata_update2(ravlin_broker_t *rkb, const ravlin_metadata_topic_t *mdt,
                                  const struct ravlin_metadata_topic_internal_s *mdit);
int ravlin_topic_metadata_update(ravlin_topic_t *rkt, const ravlin_metadata_topic_t *mdt,
                                 const struct ravlin_metadata_topic_internal_s *mdit, int64_t ts);
int ravlin_topic_partition_cnt_update(ravlin_topic_t *rkt, int32_t partition_cnt);
void ravlin_topic_assign_uas(ravlin_topic_t *rkt, ravlin_resp_err_t err);
int ravlin_topic_set_notexists(ravlin_topic_t *rkt, ravlin_resp_err_t err);
int ravlin_topic_set_error(ravlin_topic_t *rkt, ravlin_resp_err_t err);
void ravlin_topic_scan_all(ravlin_t *rk, int64_t now);

/* Partitioners (ravlin_partitioner.cc) */
/* now: the monotonic clock of the produce call (0: read it here). */
ravlin_resp_err_t ravlin_msg_partitioner(ravlin_topic_t *rkt, ravlin_msg_t *rkm, bool do_lock, int64_t now = 0);
int32_t ravlin_msg_sticky_partition(ravlin_topic_t *rkt, const void *key, size_t keylen,
                                    int32_t partition_cnt, int64_t now = 0);
ravlin_partitioner_t *ravlin_partitioner_by_name(const char *name);

#endif /* RAVLIN_TOPIC_H */
