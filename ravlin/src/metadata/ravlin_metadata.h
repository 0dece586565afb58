// ravlin_metadata.h: metadata records (the public result and its internal
// companion, one allocation), the Metadata request and response, the
// metadata cache of a handle, refreshes, leader discovery and the public
// metadata call.
//
// The cache, the cluster and controller ids, the metadata timestamps and the
// full-metadata copy are guarded by the handle's `lock`; the cache's change
// condition has its own mutex, the full-request gate its own lock.
#ifndef RAVLIN_METADATA_H
#define RAVLIN_METADATA_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "core/ravlin_op.h"
#include "core/ravlin_timer.h"
#include "core/ravlin_uuid.h"
#include "kes/keslist.h"
#include "kes/kesmap.h"
#include "kes/kestmpabuf.h"
#include "ravlin_int.h"

/* ------------------------------------------------------------------------ */
/* Records */

typedef struct ravlin_metadata_broker_internal_s {
  // In ravlin_metadata_internal_t these records are sorted by this id, so a broker can be found by
  // binary search.
  int32_t id;
  char *rack_id;
} ravlin_metadata_broker_internal_t;

// The internal half of a partition, found at the same index as its public record in the source
// arrays. Code that drops or reorders one array has to treat the other alike.
typedef struct ravlin_metadata_partition_internal_s {
  int32_t id;
  int32_t leader_epoch; /* -1 unknown */
  // Read these together with racks_cnt. In a cached entry they are null and zero when racks were
  // not asked for, when the partition has no replicas, or when it has no racks; the strings lie in
  // the entry's own block and are not freed singly.
  char **racks;
  size_t racks_cnt;
} ravlin_metadata_partition_internal_t;

typedef struct ravlin_metadata_topic_internal_s {
  ravlin_metadata_partition_internal_t *partitions; /* parallel to the public ones */
  // A zero id means that the topic has none known. Such a topic is cached by name alone and stays
  // out of the id tree.
  ravlin_Uuid_t topic_id;
  // Placeholders made by ravlin_metadata_cache_hint carry -1 here.
  int32_t topic_authorized_operations;
  bool is_internal;
} ravlin_metadata_topic_internal_t;

typedef struct ravlin_metadata_internal_s {
  // With the public struct at offset zero, a pointer to it and a pointer to the whole record have
  // the same address, so one can be cast to the other. A field put before it would break such
  // casts.
  ravlin_metadata_t metadata; /* must be first */
  ravlin_metadata_broker_t *brokers_sorted;
  ravlin_metadata_broker_internal_t *brokers; /* sorted by id */
  ravlin_metadata_topic_internal_t *topics;
  char *cluster_id;
  int32_t controller_id;
  int32_t cluster_authorized_operations;
  size_t block_size; /* bytes of the allocation (for copies) */
} ravlin_metadata_internal_t;

// The cache sorts an entry's partitions with this function and later searches them with it. Both
// uses need the same order by id, or the binary search misses partitions that are present.
int ravlin_metadata_partition_id_cmp(const void *a, const void *b);
int ravlin_metadata_partition_internal_cmp(const void *a, const void *b);
int ravlin_metadata_broker_cmp(const void *a, const void *b);
int ravlin_metadata_broker_internal_cmp(const void *a, const void *b);

ravlin_metadata_internal_t *ravlin_metadata_copy(const ravlin_metadata_internal_t *mdi, size_t size);
ravlin_metadata_internal_t *ravlin_metadata_copy_add_racks(const ravlin_metadata_internal_t *mdi, size_t size);
ravlin_metadata_internal_t *ravlin_metadata_copy_internal(const ravlin_metadata_internal_t *mdi, size_t size,
                                                          bool populate_racks);
void ravlin_metadata_partition_clear(ravlin_metadata_partition_t *rkmp);
void ravlin_metadata_log(ravlin_t *rk, const char *fac, const ravlin_metadata_t *md);

/* ------------------------------------------------------------------------ */
/* Response (ravlin_metadata.cc) */

/* The read phase alone: the response into one block, nothing applied (no
 * broker, topic or cache changes). On success *mdip holds the record. */
ravlin_resp_err_t ravlin_parse_Metadata_read(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf, bool compute_racks,
                                             ravlin_metadata_internal_t **mdip);
ravlin_resp_err_t ravlin_parse_Metadata(ravlin_broker_t *rkb, ravlin_buf_t *request, ravlin_buf_t *rkbuf,
                                        ravlin_metadata_internal_t **mdip);
ravlin_resp_err_t ravlin_parse_Metadata_admin(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf, kes_list_t *request_topics,
                                              ravlin_metadata_internal_t **mdip);
ravlin_resp_err_t ravlin_parse_Metadata0(ravlin_broker_t *rkb, ravlin_buf_t *request, ravlin_buf_t *rkbuf,
                                         ravlin_metadata_internal_t **mdip, kes_list_t *request_topics,
                                         const char *reason);
void ravlin_parse_Metadata_update_topic(ravlin_broker_t *rkb, const ravlin_metadata_topic_t *mdt,
                                        const ravlin_metadata_topic_internal_t *mdit);
bool ravlin_has_reliable_leader_epochs(ravlin_broker_t *rkb);

/* ------------------------------------------------------------------------ */
/* Request (ravlin_metadata_request.cc) */

/* The payload of a Metadata request buffer (rkbuf->u.Metadata). */
typedef struct ravlin_buf_metadata_s {
  kes_list_t *topics;    /* owned strings, or nullptr */
  kes_list_t *topic_ids; /* owned ravlin_Uuid_t, or nullptr */
  char *reason;
  ravlin_op_t *rko;
  bool all_topics;
  bool cgrp_update;
  bool force_racks;
  // The payload holds only pointers to the counter and the lock, so both must outlive the request
  // buffer.
  int *decr;             /* the full-request counter held */
  std::mutex *decr_lock; /* and its lock */
} ravlin_buf_metadata_t;
void ravlin_buf_metadata_release(ravlin_buf_metadata_t *md);

ravlin_resp_err_t ravlin_MetadataRequest0(ravlin_broker_t *rkb, const kes_list_t *topics,
                                          const kes_list_t *topic_ids, const char *reason,
                                          bool allow_auto_create_topics,
                                          bool include_cluster_authorized_operations,
                                          bool include_topic_authorized_operations, bool cgrp_update,
                                          bool force_racks, ravlin_op_t *rko, ravlin_resp_cb_t *resp_cb,
                                          ravlin_replyq_t replyq, bool force, void *opaque);
ravlin_resp_err_t ravlin_MetadataRequest(ravlin_broker_t *rkb, const kes_list_t *topics,
                                         const kes_list_t *topic_ids, const char *reason,
                                         bool allow_auto_create_topics, bool cgrp_update, bool force_racks,
                                         ravlin_op_t *rko);
ravlin_resp_err_t ravlin_MetadataRequest_resp_cb(ravlin_broker_t *rkb, const kes_list_t *topics,
                                                 const kes_list_t *topic_ids, const char *reason,
                                                 bool allow_auto_create_topics,
                                                 bool include_cluster_authorized_operations,
                                                 bool include_topic_authorized_operations, bool cgrp_update,
                                                 bool force_racks, ravlin_resp_cb_t *resp_cb,
                                                 ravlin_replyq_t replyq, bool force, void *opaque);
ravlin_resp_cb_t ravlin_handle_Metadata;

/* ------------------------------------------------------------------------ */
/* The cache (ravlin_metadata_cache.cc) */

typedef struct ravlin_metadata_cache_entry_s {
  // The tree links are part of the entry itself. An entry therefore has to leave both trees before
  // its memory is freed, or the trees keep pointing into freed memory.
  kes_avl_node_t rkmce_name_node;
  kes_avl_node_t rkmce_id_node;
  // True while the id tree holds this entry. It is false for a topic with a zero id, and it is
  // cleared when a newer entry takes over the same id, so that removal does not look for a node
  // that is gone.
  bool rkmce_in_id_tree;
  // Links in both directions let an entry be taken out of the middle of the list without a walk
  // from the head.
  struct ravlin_metadata_cache_entry_s *rkmce_expiry_next;
  struct ravlin_metadata_cache_entry_s *rkmce_expiry_prev;
  // Absolute ravlin_clock time in microseconds. A metadata_max_age_ms of 900000 gives the
  // insertion time plus 900000000.
  int64_t rkmce_ts_expires;
  // The time of insertion in microseconds, from which ages are worked out. An update replaces the
  // entry and so starts its age again.
  int64_t rkmce_ts_insert;
  // A copy whose name and partitions point into this entry's block. The replica and ISR lists are
  // dropped on insertion, so their pointers are null and their counts zero in the cache.
  ravlin_metadata_topic_t rkmce_topic;
  ravlin_metadata_topic_internal_t rkmce_topic_internal;
  /* followed by the name, the partitions and the racks */
} ravlin_metadata_cache_entry_t;

// Valid means that a real answer is stored, not that the topic is usable: an entry with an
// unknown-topic or authorization error is valid too. Only the two placeholder codes are not, so
// callers must still look at err.
inline bool ravlin_metadata_cache_entry_is_valid(const ravlin_metadata_cache_entry_t *rkmce) {
  return rkmce->rkmce_topic.err != RAVLIN_RESP_ERR__WAIT_CACHE && rkmce->rkmce_topic.err != RAVLIN_RESP_ERR__NOENT;
}

// Each entry is in the name tree and in the expiry list, while the id tree holds only those with a
// nonzero topic id. rkmc_cnt is the length of the expiry list, so insertion and removal must
// change all of these together.
typedef struct ravlin_metadata_cache_s {
  kes_avl_t rkmc_by_name;
  kes_avl_t rkmc_by_id;
  // The head is the entry inserted longest ago. Eviction and the expiry timer look at the head
  // first.
  ravlin_metadata_cache_entry_t *rkmc_expiry_head;
  ravlin_metadata_cache_entry_t *rkmc_expiry_tail;
  // Set to the expiry of the list's head. The callback sets it again for the new head, or stops it
  // when the cache has run empty.
  ravlin_timer_t rkmc_expiry_timer;
  int rkmc_cnt;
  // Each waiter is good for one change: it is popped when triggered and must be registered again
  // to hear of the next one.
  kes_list_t rkmc_waiters; /* ravlin_enq_once_t * */
  std::mutex rkmc_full_lock;
  int rkmc_full_topics_sent;
  int rkmc_full_brokers_sent;
  ravlin_timer_t rkmc_leader_query_timer;
  // The condition has a mutex of its own so that a thread can sleep on it without holding the
  // handle's lock, which whoever changes the cache needs.
  std::condition_variable rkmc_change_cnd;
  std::mutex rkmc_change_lock;
  uint32_t rkmc_change_version = 0; /* raised by every change, under rkmc_change_lock */
} ravlin_metadata_cache_t;

void ravlin_metadata_cache_init(ravlin_t *rk);
// The waiters are triggered and the trees taken down, so no other cache function may be called
// after this.
void ravlin_metadata_cache_destroy(ravlin_t *rk);
void ravlin_metadata_cache_purge(ravlin_t *rk, bool purge_observers);
// The result points into the cache and is not the caller's to free. It stays good only while the
// handle's lock is held and the entry is neither replaced nor removed. With valid set, a
// placeholder is reported as null, the same as a missing topic.
ravlin_metadata_cache_entry_t *ravlin_metadata_cache_find(ravlin_t *rk, const char *topic, bool valid);
ravlin_metadata_cache_entry_t *ravlin_metadata_cache_find_by_id(ravlin_t *rk, const ravlin_Uuid_t *topic_id,
                                                                bool valid);
// Returns false and leaves the cache alone when the topic is missing or has only a placeholder.
// Waiters are not woken; that is left to the caller.
bool ravlin_metadata_cache_delete_by_name(ravlin_t *rk, const char *topic);
bool ravlin_metadata_cache_delete_by_topic_id(ravlin_t *rk, const ravlin_Uuid_t *topic_id);
// Copies what it is given, so the caller keeps its records. An entry with the same name or the
// same nonzero id is freed, which ends pointers obtained earlier by a lookup.
ravlin_metadata_cache_entry_t *ravlin_metadata_cache_insert(ravlin_t *rk, const ravlin_metadata_topic_t *mtopic,
                                                            const ravlin_metadata_topic_internal_t *mtopic_internal,
                                                            int64_t now, int64_t ts_expires, bool include_racks);
// Returns 1 when an entry was inserted or deleted and 0 when the cache stayed as it was. With
// propagate false the caller can apply many topics and then call
// ravlin_metadata_cache_propagate_changes once.
int ravlin_metadata_cache_topic_update(ravlin_t *rk, const ravlin_metadata_topic_t *mdt,
                                       const ravlin_metadata_topic_internal_t *mdit, bool propagate,
                                       bool include_racks, const ravlin_metadata_broker_internal_t *brokers,
                                       size_t broker_cnt, bool only_existing);
// Returns how many placeholders were inserted. If dst is given, it receives a newly allocated copy
// of each of those names, so dst needs a free function or an owner who frees them. The handle's
// lock must be held.
int ravlin_metadata_cache_hint(ravlin_t *rk, const kes_list_t *topics, kes_list_t *dst, ravlin_resp_err_t err,
                               bool replace);
// Takes the handle's lock itself, unlike ravlin_metadata_cache_hint, so a caller that already
// holds it would block on itself.
int ravlin_metadata_cache_hint_rktparlist(ravlin_t *rk, const ravlin_topic_partition_list_t *rktparlist,
                                          kes_list_t *dst, bool replace);
void ravlin_metadata_cache_purge_hints(ravlin_t *rk, const kes_list_t *topics);
void ravlin_metadata_cache_purge_hints_by_id(ravlin_t *rk, const kes_list_t *topic_ids);
// Returns the number removed and wakes no waiters, unlike the two purges above that take a list.
int ravlin_metadata_cache_purge_all_hints(ravlin_t *rk);
void ravlin_metadata_cache_expiry_start(ravlin_t *rk);
// Runs from the timer and takes the handle's lock itself, so it must not be called with that lock
// held.
void ravlin_metadata_cache_evict_tmr_cb(ravlin_timers_t *rtmrs, void *arg);
const ravlin_metadata_topic_t *ravlin_metadata_cache_topic_get(ravlin_t *rk, const char *topic, bool valid);
// Returns 1 when the partition was found, 0 when the topic is good but lacks the partition, and -1
// when the topic is missing or has an error. After -1, a *mtopicp that is not null gives the error
// to look at.
int ravlin_metadata_cache_topic_partition_get(ravlin_t *rk, const ravlin_metadata_topic_t **mtopicp,
                                              const ravlin_metadata_partition_t **mpartp, const char *topic,
                                              int32_t partition, bool valid);
// Returns how many of the topics have a valid entry and stores the age in milliseconds of the
// oldest of them, or -1 when there is none.
int ravlin_metadata_cache_topics_count_exists(ravlin_t *rk, const kes_list_t *topics, int *metadata_agep);
int ravlin_metadata_cache_topics_to_list(ravlin_t *rk, kes_list_t *topics);
// Changes the waiter list, so it needs the handle's lock like the rest of the cache.
void ravlin_metadata_cache_wait_state_change_async(ravlin_t *rk, ravlin_enq_once_t *eonce);
bool ravlin_metadata_cache_wait_change(ravlin_t *rk, int timeout_ms);
/* The cache's change version, and the wait for a change after that version
 * up to an absolute time-out (ravlin_clock time, -1 without limit): a caller
 * notes the version, looks, and waits, so that a change between its look
 * and its wait is not missed. True when the version moved. */
uint32_t ravlin_metadata_cache_change_version(ravlin_t *rk);
bool ravlin_metadata_cache_wait_change_abs(ravlin_t *rk, uint32_t stored_version,
                                           int64_t abs_timeout);
// Call it after the change is complete and with the handle's lock held, since it empties the
// waiter list. It takes rkmc_change_lock itself.
void ravlin_metadata_cache_propagate_changes(ravlin_t *rk);
int ravlin_metadata_cache_dump(FILE *fp, ravlin_t *rk);

/* ------------------------------------------------------------------------ */
/* Refresh and update (ravlin_metadata_refresh.cc) */

ravlin_resp_err_t ravlin_metadata_refresh_topics(ravlin_t *rk, ravlin_broker_t *rkb, const kes_list_t *topics,
                                                 bool force, bool allow_auto_create, bool cgrp_update,
                                                 const char *reason);
ravlin_resp_err_t ravlin_metadata_refresh_all(ravlin_t *rk, ravlin_broker_t *rkb, const char *reason);
ravlin_resp_err_t ravlin_metadata_request(ravlin_t *rk, ravlin_broker_t *rkb, const kes_list_t *topics,
                                          bool allow_auto_create_topics, bool cgrp_update, const char *reason,
                                          ravlin_op_t *rko);
void ravlin_metadata_leader_query_tmr_cb(ravlin_timers_t *rtmrs, void *arg);
void ravlin_metadata_fast_leader_query(ravlin_t *rk);
int ravlin_metadata_topic_match(ravlin_t *rk, kes_list_t *tinfos, const ravlin_topic_partition_list_t *match,
                                ravlin_topic_partition_list_t *errored);
int ravlin_metadata_topic_filter(ravlin_t *rk, kes_list_t *tinfos, const ravlin_topic_partition_list_t *match,
                                 ravlin_topic_partition_list_t *errored);

/* ------------------------------------------------------------------------ */
/* Leader discovery (ravlin_leader_discovery.cc) */

typedef struct ravlinp_CurrentLeader_s {
  int32_t LeaderId;
  int32_t LeaderEpoch;
} ravlinp_CurrentLeader_t;

typedef struct ravlinp_NodeEndpoint_s {
  int32_t NodeId;
  ravlin_proto_str_t Host;
  int32_t Port;
  ravlin_proto_str_t Rack;
} ravlinp_NodeEndpoint_t;

typedef struct ravlinp_NodeEndpoints_s {
  int32_t NodeEndpointCnt;
  ravlinp_NodeEndpoint_t *NodeEndpoints; /* owned by the holder of the reply tags */
} ravlinp_NodeEndpoints_t;

int ravlin_buf_read_CurrentLeader(ravlin_buf_t *rkbuf, ravlinp_CurrentLeader_t *CurrentLeader);
int ravlin_buf_read_NodeEndpoints(ravlin_buf_t *rkbuf, ravlinp_NodeEndpoints_t *NodeEndpoints);

void ravlinp_leader_discovery_tmpabuf_add_alloc_brokers(kes_tmpabuf_t *tbuf, const ravlinp_NodeEndpoints_t *endpoints);
void ravlinp_leader_discovery_tmpabuf_add_alloc_topics(kes_tmpabuf_t *tbuf, int topic_cnt);
void ravlinp_leader_discovery_tmpabuf_add_alloc_topic(kes_tmpabuf_t *tbuf, const char *topic_name, int32_t partition_cnt);
void ravlinp_leader_discovery_metadata_init(ravlin_metadata_internal_t *mdi, int32_t broker_id);
void ravlinp_leader_discovery_set_brokers(kes_tmpabuf_t *tbuf, ravlin_metadata_internal_t *mdi,
                                          const ravlinp_NodeEndpoints_t *endpoints);
void ravlinp_leader_discovery_set_topic_cnt(kes_tmpabuf_t *tbuf, ravlin_metadata_internal_t *mdi, int topic_cnt);
void ravlinp_leader_discovery_set_topic(kes_tmpabuf_t *tbuf, ravlin_metadata_internal_t *mdi, int topic_idx,
                                        const char *topic_name, int32_t partition_cnt, const ravlin_Uuid_t *topic_id);
void ravlinp_leader_discovery_set_CurrentLeader(kes_tmpabuf_t *tbuf, ravlin_metadata_internal_t *mdi, int topic_idx,
                                                int partition_idx, int32_t partition_id,
                                                const ravlinp_CurrentLeader_t *CurrentLeader);

#endif /* RAVLIN_METADATA_H */
