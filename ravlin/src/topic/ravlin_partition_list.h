// ravlin_partition_list.h: topic-partition lists, the library's one record
// for a set of partitions with a value each. Plain functions on caller-owned
// memory: no locks.
#ifndef RAVLIN_PARTITION_LIST_H
#define RAVLIN_PARTITION_LIST_H

#include <cstddef>
#include <cstdint>

#include "core/ravlin_uuid.h"
#include "kes/keslist.h"
#include "ravlin_int.h"

/* The private part of an entry, allocated by the first setter that needs it. */
typedef struct ravlin_topic_partition_private_s {
  ravlin_toppar_t *rktp; /* counted, or nullptr */
  int32_t current_leader_epoch;
  int32_t leader_epoch;
  ravlin_Uuid_t topic_id;
} ravlin_topic_partition_private_t;

/* Rendering flags of ravlin_topic_partition_list_str. */
inline constexpr int RAVLIN_LISTSTR_ONLY_ERRORS = 0x2;
inline constexpr int RAVLIN_LISTSTR_NO_ERRORS = 0x4;

ravlin_topic_partition_t *ravlin_topic_partition_new_with_topic_id(const ravlin_Uuid_t *topic_id, int32_t partition);
ravlin_topic_partition_t *ravlin_topic_partition_copy(const ravlin_topic_partition_t *src);
void ravlin_topic_partition_update(ravlin_topic_partition_t *dst, const ravlin_topic_partition_t *src);
void ravlin_topic_partition_destroy_free(void *ptr);
int32_t ravlin_topic_partition_get_current_leader_epoch(const ravlin_topic_partition_t *rktpar);
void ravlin_topic_partition_set_current_leader_epoch(ravlin_topic_partition_t *rktpar, int32_t epoch);
ravlin_Uuid_t ravlin_topic_partition_get_topic_id(const ravlin_topic_partition_t *rktpar);
void ravlin_topic_partition_set_topic_id(ravlin_topic_partition_t *rktpar, ravlin_Uuid_t topic_id);
void ravlin_topic_partition_set_from_fetch_pos(ravlin_topic_partition_t *rktpar, ravlin_fetch_pos_t fetchpos);
void ravlin_topic_partition_set_metadata_from_rktp_stored(ravlin_topic_partition_t *rktpar, const ravlin_toppar_t *rktp);
ravlin_toppar_t *ravlin_topic_partition_ensure_toppar(ravlin_t *rk, ravlin_topic_partition_t *rktpar, bool create_on_miss);

void ravlin_topic_partition_list_init(ravlin_topic_partition_list_t *rktparlist, int size);
void ravlin_topic_partition_list_destroy_free(void *ptr);
void ravlin_topic_partition_list_clear(ravlin_topic_partition_list_t *rktparlist);
void ravlin_topic_partition_list_grow(ravlin_topic_partition_list_t *rktparlist, int add_size);
ravlin_topic_partition_t *ravlin_topic_partition_list_add_with_topic_id(ravlin_topic_partition_list_t *rktparlist,
                                                                       ravlin_Uuid_t topic_id, int32_t partition);
ravlin_topic_partition_t *ravlin_topic_partition_list_add_with_topic_name_and_id(
    ravlin_topic_partition_list_t *rktparlist, ravlin_Uuid_t topic_id, const char *topic, int32_t partition);
ravlin_topic_partition_t *ravlin_topic_partition_list_add_range0(ravlin_topic_partition_list_t *rktparlist,
                                                                 const char *topic, int32_t start, int32_t stop);
ravlin_topic_partition_t *ravlin_topic_partition_list_add_copy(ravlin_topic_partition_list_t *rktparlist,
                                                              const ravlin_topic_partition_t *rktpar);
void ravlin_topic_partition_list_add_list(ravlin_topic_partition_list_t *dst, const ravlin_topic_partition_list_t *src);
ravlin_topic_partition_t *ravlin_topic_partition_list_upsert(ravlin_topic_partition_list_t *rktparlist,
                                                            const char *topic, int32_t partition);
int ravlin_topic_partition_list_find_idx(const ravlin_topic_partition_list_t *rktparlist, const char *topic,
                                         int32_t partition);
ravlin_topic_partition_t *ravlin_topic_partition_list_find_by_id(const ravlin_topic_partition_list_t *rktparlist,
                                                                const ravlin_Uuid_t *topic_id, int32_t partition);
int ravlin_topic_partition_list_find_idx_by_id(const ravlin_topic_partition_list_t *rktparlist,
                                               const ravlin_Uuid_t *topic_id, int32_t partition);
ravlin_topic_partition_t *ravlin_topic_partition_list_find_topic_by_name(const ravlin_topic_partition_list_t *rktparlist,
                                                                        const char *topic);
ravlin_topic_partition_t *ravlin_topic_partition_list_find_topic_by_id(const ravlin_topic_partition_list_t *rktparlist,
                                                                      const ravlin_Uuid_t *topic_id);
void ravlin_topic_partition_list_sort_by_topic(ravlin_topic_partition_list_t *rktparlist);
void ravlin_topic_partition_list_sort_by_topic_id(ravlin_topic_partition_list_t *rktparlist);
void ravlin_topic_partition_list_reset_offsets(ravlin_topic_partition_list_t *rktparlist, int64_t offset);
int ravlin_topic_partition_list_count_abs_offsets(const ravlin_topic_partition_list_t *rktparlist);
int ravlin_topic_partition_list_set_offsets(ravlin_t *rk, ravlin_topic_partition_list_t *rktparlist, int from_rktp,
                                            int64_t def_value, int is_commit);
void ravlin_topic_partition_list_set_err(ravlin_topic_partition_list_t *rktparlist, ravlin_resp_err_t err);
ravlin_resp_err_t ravlin_topic_partition_list_get_err(const ravlin_topic_partition_list_t *rktparlist);
int ravlin_topic_partition_list_regex_cnt(const ravlin_topic_partition_list_t *rktparlist);
int ravlin_topic_partition_list_has_duplicates(ravlin_topic_partition_list_t *rktparlist, bool ignore_partition);
void ravlin_topic_partition_list_update(ravlin_topic_partition_list_t *dst, const ravlin_topic_partition_list_t *src);
void ravlin_topic_partition_list_update_toppars(ravlin_t *rk, ravlin_topic_partition_list_t *rktparlist,
                                                bool create_on_miss);
int ravlin_topic_partition_list_get_topics(ravlin_t *rk, ravlin_topic_partition_list_t *rktparlist,
                                           kes_list_t *rkts);
int ravlin_topic_partition_list_get_topic_names(const ravlin_topic_partition_list_t *rktparlist, kes_list_t *topics,
                                                bool include_regex);
ravlin_topic_partition_list_t *ravlin_topic_partition_list_match(const ravlin_topic_partition_list_t *rktparlist,
                                                                 int (*match)(const void *elem, const void *opaque),
                                                                 void *opaque);
size_t ravlin_topic_partition_list_sum(const ravlin_topic_partition_list_t *rktparlist,
                                       size_t (*cb)(const ravlin_topic_partition_t *rktpar, void *opaque), void *opaque);
int ravlin_topic_partition_list_cmp(const void *a, const void *b, int (*cmp)(const void *, const void *));
ravlin_topic_partition_list_t *ravlin_topic_partition_list_intersection_by_name(ravlin_topic_partition_list_t *a,
                                                                                 ravlin_topic_partition_list_t *b);
ravlin_topic_partition_list_t *ravlin_topic_partition_list_difference_by_name(ravlin_topic_partition_list_t *a,
                                                                               ravlin_topic_partition_list_t *b);
ravlin_topic_partition_list_t *ravlin_topic_partition_list_union_by_name(ravlin_topic_partition_list_t *a,
                                                                          ravlin_topic_partition_list_t *b);
ravlin_topic_partition_list_t *ravlin_topic_partition_list_intersection_by_id(ravlin_topic_partition_list_t *a,
                                                                               ravlin_topic_partition_list_t *b);
ravlin_topic_partition_list_t *ravlin_topic_partition_list_difference_by_id(ravlin_topic_partition_list_t *a,
                                                                             ravlin_topic_partition_list_t *b);
ravlin_topic_partition_list_t *ravlin_topic_partition_list_union_by_id(ravlin_topic_partition_list_t *a,
                                                                        ravlin_topic_partition_list_t *b);
const char *ravlin_topic_partition_list_str(const ravlin_topic_partition_list_t *rktparlist, char *dest,
                                            size_t dest_size, int fmt_flags);
void ravlin_topic_partition_list_log(ravlin_t *rk, const char *fac, int dbg, const ravlin_topic_partition_list_t *rktparlist);
int ravlin_topic_partition_match(ravlin_t *rk, const void *rkgm_member_id, const ravlin_topic_partition_t *rktpar,
                                 const char *topic, int *matched_by_regex);

int ravlin_topic_partition_cmp(const void *a, const void *b);
int ravlin_topic_partition_cmp_opaque(const void *a, const void *b, void *opaque);
int ravlin_topic_partition_cmp_topic(const void *a, const void *b);
int ravlin_topic_partition_cmp_topic_id(const void *a, const void *b);
int ravlin_topic_partition_by_id_cmp(const void *a, const void *b);
int ravlin_topic_partition_by_id_cmp_opaque(const void *a, const void *b, void *opaque);
unsigned int ravlin_topic_partition_hash(const void *a);
unsigned int ravlin_topic_partition_hash_by_id(const void *a);

#endif /* RAVLIN_PARTITION_LIST_H */
