// Topic-partition lists: entries and their private parts, lists with
// look-up, removal, sorting, set operations, offsets, rendering and logging.
#include "topic/ravlin_partition_list.h"

#include <cinttypes>
#include <cstring>

#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "kes/kesmap.h"
#include "kes/kesstring.h"
#include "topic/ravlin_offset.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

namespace {

ravlin_topic_partition_private_t *private_get(ravlin_topic_partition_t *rktpar) {
  if (!rktpar->_private) {
    auto *p = static_cast<ravlin_topic_partition_private_t *>(kes_calloc(1, sizeof(ravlin_topic_partition_private_t)));
    p->current_leader_epoch = -1;
    p->leader_epoch = -1;
    rktpar->_private = p;
  }
  return static_cast<ravlin_topic_partition_private_t *>(rktpar->_private);
}

const ravlin_topic_partition_private_t *private_of(const ravlin_topic_partition_t *rktpar) {
  return static_cast<const ravlin_topic_partition_private_t *>(rktpar->_private);
}

void entry_init(ravlin_topic_partition_t *rktpar, const char *topic, int32_t partition) {
  *rktpar = ravlin_topic_partition_t{};
  rktpar->topic = topic ? kes_strdup(topic) : nullptr;
  rktpar->partition = partition;
}

void entry_destroy0(ravlin_topic_partition_t *rktpar) {
  std::free(rktpar->topic);
  std::free(rktpar->metadata);
  if (auto *p = static_cast<ravlin_topic_partition_private_t *>(rktpar->_private)) {
    if (p->rktp) ravlin_toppar_destroy(p->rktp);
    std::free(p);
  }
}

void metadata_copy(ravlin_topic_partition_t *dst, const void *metadata, size_t size) {
  std::free(dst->metadata);
  dst->metadata = kes_malloc(size);
  std::memcpy(dst->metadata, metadata, size);
  dst->metadata_size = size;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Entries */

extern "C" ravlin_topic_partition_t *ravlin_topic_partition_new(const char *topic, int32_t partition) {
  auto *rktpar = static_cast<ravlin_topic_partition_t *>(kes_calloc(1, sizeof(ravlin_topic_partition_t)));
  entry_init(rktpar, topic, partition);
  return rktpar;
}

ravlin_topic_partition_t *ravlin_topic_partition_new_with_topic_id(const ravlin_Uuid_t *topic_id, int32_t partition) {
  ravlin_topic_partition_t *rktpar = ravlin_topic_partition_new(nullptr, partition);
  private_get(rktpar)->topic_id = *topic_id;
  return rktpar;
}

ravlin_topic_partition_t *ravlin_topic_partition_new_from_rktp(ravlin_toppar_t *rktp) {
  return ravlin_topic_partition_new(ravlin_toppar_topic_name(rktp), rktp->rktp_partition);
}

ravlin_topic_partition_t *ravlin_topic_partition_copy(const ravlin_topic_partition_t *src) {
  ravlin_topic_partition_t *dst = ravlin_topic_partition_new(src->topic, src->partition);
  ravlin_topic_partition_update(dst, src);
  return dst;
}

void ravlin_topic_partition_update(ravlin_topic_partition_t *dst, const ravlin_topic_partition_t *src) {
  dst->offset = src->offset;
  dst->opaque = src->opaque;
  dst->err = src->err;
  if (src->metadata_size > 0) metadata_copy(dst, src->metadata, src->metadata_size);
  if (const ravlin_topic_partition_private_t *sp = private_of(src)) {
    ravlin_topic_partition_private_t *dp = private_get(dst);
    if (sp->rktp && !dp->rktp) dp->rktp = ravlin_toppar_keep(sp->rktp);
    RAVLIN_ASSERT(nullptr, dp->rktp == sp->rktp);
    dp->leader_epoch = sp->leader_epoch;
    dp->current_leader_epoch = sp->current_leader_epoch;
    dp->topic_id = sp->topic_id;
  } else if (auto *dp = static_cast<ravlin_topic_partition_private_t *>(dst->_private)) {
    dp->leader_epoch = -1;
    dp->current_leader_epoch = -1;
    dp->topic_id = ravlin_Uuid_t{};
  }
}

extern "C" void ravlin_topic_partition_destroy(ravlin_topic_partition_t *rktpar) {
  entry_destroy0(rktpar);
  std::free(rktpar);
}

extern "C" const char *ravlin_topic_partition_topic(const ravlin_topic_partition_t *rktpar) {
  if (rktpar->topic) return rktpar->topic;
  const ravlin_topic_partition_private_t *p = private_of(rktpar);
  return p && p->rktp ? ravlin_toppar_topic_name(p->rktp) : nullptr;
}

extern "C" int32_t ravlin_topic_partition_partition(const ravlin_topic_partition_t *rktpar) {
  return rktpar->partition;
}

extern "C" void ravlin_topic_partition_get(const ravlin_topic_partition_t *rktpar, const char **name,
                                           int32_t *partition) {
  if (name) *name = ravlin_topic_partition_topic(rktpar);
  if (partition) *partition = rktpar->partition;
}

void ravlin_topic_partition_destroy_free(void *ptr) {
  ravlin_topic_partition_destroy(static_cast<ravlin_topic_partition_t *>(ptr));
}

extern "C" int32_t ravlin_topic_partition_get_leader_epoch(const ravlin_topic_partition_t *rktpar) {
  const ravlin_topic_partition_private_t *p = private_of(rktpar);
  return p ? p->leader_epoch : -1;
}

extern "C" void ravlin_topic_partition_set_leader_epoch(ravlin_topic_partition_t *rktpar, int32_t leader_epoch) {
  if (leader_epoch == -1 && !rktpar->_private) return;
  private_get(rktpar)->leader_epoch = leader_epoch;
}

int32_t ravlin_topic_partition_get_current_leader_epoch(const ravlin_topic_partition_t *rktpar) {
  const ravlin_topic_partition_private_t *p = private_of(rktpar);
  return p ? p->current_leader_epoch : -1;
}

void ravlin_topic_partition_set_current_leader_epoch(ravlin_topic_partition_t *rktpar, int32_t epoch) {
  if (epoch == -1 && !rktpar->_private) return;
  private_get(rktpar)->current_leader_epoch = epoch;
}

ravlin_Uuid_t ravlin_topic_partition_get_topic_id(const ravlin_topic_partition_t *rktpar) {
  const ravlin_topic_partition_private_t *p = private_of(rktpar);
  return p ? p->topic_id : ravlin_Uuid_t{};
}

void ravlin_topic_partition_set_topic_id(ravlin_topic_partition_t *rktpar, ravlin_Uuid_t topic_id) {
  private_get(rktpar)->topic_id = topic_id;
}

void ravlin_topic_partition_set_from_fetch_pos(ravlin_topic_partition_t *rktpar, ravlin_fetch_pos_t fetchpos) {
  rktpar->offset = fetchpos.offset;
  ravlin_topic_partition_set_leader_epoch(rktpar, fetchpos.leader_epoch);
}

void ravlin_topic_partition_set_metadata_from_rktp_stored(ravlin_topic_partition_t *rktpar, const ravlin_toppar_t *rktp) {
  rktpar->metadata_size = rktp->rktp_stored_metadata_size;
  if (rktp->rktp_stored_metadata)
    metadata_copy(rktpar, rktp->rktp_stored_metadata, rktp->rktp_stored_metadata_size);
}

ravlin_toppar_t *ravlin_topic_partition_ensure_toppar(ravlin_t *rk, ravlin_topic_partition_t *rktpar, bool create_on_miss) {
  ravlin_topic_partition_private_t *p = private_get(rktpar);
  if (!p->rktp) p->rktp = ravlin_toppar_get2(rk, rktpar->topic, rktpar->partition, false, create_on_miss);
  return p->rktp;
}

/* ------------------------------------------------------------------------ */
/* Lists */

void ravlin_topic_partition_list_grow(ravlin_topic_partition_list_t *rktparlist, int add_size) {
  int size = rktparlist->size;
  if (add_size < size)
    add_size = size > 32 ? size : 32;
  rktparlist->size += add_size;
  rktparlist->elems = static_cast<ravlin_topic_partition_t *>(
      kes_realloc(rktparlist->elems, sizeof(ravlin_topic_partition_t) * static_cast<size_t>(rktparlist->size)));
}

void ravlin_topic_partition_list_init(ravlin_topic_partition_list_t *rktparlist, int size) {
  *rktparlist = ravlin_topic_partition_list_t{};
  if (size > 0) ravlin_topic_partition_list_grow(rktparlist, size);
}

extern "C" ravlin_topic_partition_list_t *ravlin_topic_partition_list_new(int size) {
  auto *l = static_cast<ravlin_topic_partition_list_t *>(kes_malloc(sizeof(ravlin_topic_partition_list_t)));
  ravlin_topic_partition_list_init(l, size);
  return l;
}

void ravlin_topic_partition_list_clear(ravlin_topic_partition_list_t *rktparlist) {
  for (int i = 0; i < rktparlist->cnt; i++) entry_destroy0(&rktparlist->elems[i]);
  rktparlist->cnt = 0;
}

extern "C" void ravlin_topic_partition_list_destroy(ravlin_topic_partition_list_t *rktparlist) {
  if (!rktparlist) return;
  ravlin_topic_partition_list_clear(rktparlist);
  std::free(rktparlist->elems);
  std::free(rktparlist);
}

void ravlin_topic_partition_list_destroy_free(void *ptr) {
  ravlin_topic_partition_list_destroy(static_cast<ravlin_topic_partition_list_t *>(ptr));
}

namespace {

ravlin_topic_partition_t *list_add0(ravlin_topic_partition_list_t *l, const char *topic, int32_t partition) {
  if (l->cnt == l->size) ravlin_topic_partition_list_grow(l, 1);
  ravlin_topic_partition_t *rktpar = &l->elems[l->cnt++];
  entry_init(rktpar, topic, partition);
  rktpar->offset = RAVLIN_OFFSET_INVALID;
  return rktpar;
}

}  // namespace

extern "C" ravlin_topic_partition_t *ravlin_topic_partition_list_add(ravlin_topic_partition_list_t *rktparlist,
                                                                    const char *topic, int32_t partition) {
  return list_add0(rktparlist, topic, partition);
}

ravlin_topic_partition_t *ravlin_topic_partition_list_add_with_topic_id(ravlin_topic_partition_list_t *rktparlist,
                                                                       ravlin_Uuid_t topic_id, int32_t partition) {
  ravlin_topic_partition_t *rktpar = list_add0(rktparlist, nullptr, partition);
  private_get(rktpar)->topic_id = topic_id;
  return rktpar;
}

ravlin_topic_partition_t *ravlin_topic_partition_list_add_with_topic_name_and_id(
    ravlin_topic_partition_list_t *rktparlist, ravlin_Uuid_t topic_id, const char *topic, int32_t partition) {
  ravlin_topic_partition_t *rktpar = list_add0(rktparlist, topic, partition);
  private_get(rktpar)->topic_id = topic_id;
  return rktpar;
}

ravlin_topic_partition_t *ravlin_topic_partition_list_add_range0(ravlin_topic_partition_list_t *rktparlist,
                                                                 const char *topic, int32_t start, int32_t stop) {
  ravlin_topic_partition_t *last = nullptr;
  for (int32_t p = start; p <= stop; p++) last = list_add0(rktparlist, topic, p);
  return last;
}

extern "C" void ravlin_topic_partition_list_add_range(ravlin_topic_partition_list_t *rktparlist, const char *topic,
                                                      int32_t start, int32_t stop) {
  ravlin_topic_partition_list_add_range0(rktparlist, topic, start, stop);
}

ravlin_topic_partition_t *ravlin_topic_partition_list_add_copy(ravlin_topic_partition_list_t *rktparlist,
                                                              const ravlin_topic_partition_t *rktpar) {
  ravlin_topic_partition_t *dst = list_add0(rktparlist, rktpar->topic, rktpar->partition);
  if (const ravlin_topic_partition_private_t *sp = private_of(rktpar)) {
    ravlin_topic_partition_private_t *dp = private_get(dst);
    *dp = *sp;
    if (dp->rktp) ravlin_toppar_keep(dp->rktp);
  }
  ravlin_topic_partition_update(dst, rktpar);
  return dst;
}

void ravlin_topic_partition_list_add_list(ravlin_topic_partition_list_t *dst, const ravlin_topic_partition_list_t *src) {
  if (dst->size - dst->cnt < src->cnt) ravlin_topic_partition_list_grow(dst, src->cnt);
  for (int i = 0; i < src->cnt; i++) ravlin_topic_partition_list_add_copy(dst, &src->elems[i]);
}

extern "C" ravlin_topic_partition_list_t *ravlin_topic_partition_list_copy(const ravlin_topic_partition_list_t *src) {
  ravlin_topic_partition_list_t *dst = ravlin_topic_partition_list_new(src->size);
  for (int i = 0; i < src->cnt; i++) ravlin_topic_partition_list_add_copy(dst, &src->elems[i]);
  return dst;
}

ravlin_topic_partition_t *ravlin_topic_partition_list_upsert(ravlin_topic_partition_list_t *rktparlist,
                                                            const char *topic, int32_t partition) {
  if (ravlin_topic_partition_t *e = ravlin_topic_partition_list_find(rktparlist, topic, partition)) return e;
  return list_add0(rktparlist, topic, partition);
}

int ravlin_topic_partition_list_find_idx(const ravlin_topic_partition_list_t *rktparlist, const char *topic,
                                         int32_t partition) {
  for (int i = 0; i < rktparlist->cnt; i++) {
    const ravlin_topic_partition_t *e = &rktparlist->elems[i];
    if (e->partition == partition && e->topic && !std::strcmp(e->topic, topic)) return i;
  }
  return -1;
}

extern "C" ravlin_topic_partition_t *ravlin_topic_partition_list_find(const ravlin_topic_partition_list_t *rktparlist,
                                                                     const char *topic, int32_t partition) {
  int i = ravlin_topic_partition_list_find_idx(rktparlist, topic, partition);
  return i == -1 ? nullptr : &rktparlist->elems[i];
}

int ravlin_topic_partition_list_find_idx_by_id(const ravlin_topic_partition_list_t *rktparlist,
                                               const ravlin_Uuid_t *topic_id, int32_t partition) {
  for (int i = 0; i < rktparlist->cnt; i++) {
    ravlin_Uuid_t id = ravlin_topic_partition_get_topic_id(&rktparlist->elems[i]);
    if (rktparlist->elems[i].partition == partition && ravlin_Uuid_eq(&id, topic_id)) return i;
  }
  return -1;
}

ravlin_topic_partition_t *ravlin_topic_partition_list_find_by_id(const ravlin_topic_partition_list_t *rktparlist,
                                                                const ravlin_Uuid_t *topic_id, int32_t partition) {
  int i = ravlin_topic_partition_list_find_idx_by_id(rktparlist, topic_id, partition);
  return i == -1 ? nullptr : &rktparlist->elems[i];
}

ravlin_topic_partition_t *ravlin_topic_partition_list_find_topic_by_name(const ravlin_topic_partition_list_t *rktparlist,
                                                                        const char *topic) {
  for (int i = 0; i < rktparlist->cnt; i++)
    if (rktparlist->elems[i].topic && !std::strcmp(rktparlist->elems[i].topic, topic)) return &rktparlist->elems[i];
  return nullptr;
}

ravlin_topic_partition_t *ravlin_topic_partition_list_find_topic_by_id(const ravlin_topic_partition_list_t *rktparlist,
                                                                      const ravlin_Uuid_t *topic_id) {
  for (int i = 0; i < rktparlist->cnt; i++) {
    ravlin_Uuid_t id = ravlin_topic_partition_get_topic_id(&rktparlist->elems[i]);
    if (ravlin_Uuid_eq(&id, topic_id)) return &rktparlist->elems[i];
  }
  return nullptr;
}

extern "C" int ravlin_topic_partition_list_del_by_idx(ravlin_topic_partition_list_t *rktparlist, int idx) {
  if (idx < 0 || idx >= rktparlist->cnt) return 0;
  entry_destroy0(&rktparlist->elems[idx]);
  std::memmove(&rktparlist->elems[idx], &rktparlist->elems[idx + 1],
               sizeof(ravlin_topic_partition_t) * static_cast<size_t>(rktparlist->cnt - idx - 1));
  rktparlist->cnt--;
  return 1;
}

extern "C" int ravlin_topic_partition_list_del(ravlin_topic_partition_list_t *rktparlist, const char *topic,
                                               int32_t partition) {
  return ravlin_topic_partition_list_del_by_idx(rktparlist, ravlin_topic_partition_list_find_idx(rktparlist, topic, partition));
}

/* ------------------------------------------------------------------------ */
/* Comparators and hashes */

int ravlin_topic_partition_cmp(const void *a, const void *b) {
  auto *x = static_cast<const ravlin_topic_partition_t *>(a);
  auto *y = static_cast<const ravlin_topic_partition_t *>(b);
  int r = kes_strcmp(x->topic, y->topic);
  if (r) return r < 0 ? -1 : 1;
  return x->partition < y->partition ? -1 : x->partition > y->partition ? 1 : 0;
}

int ravlin_topic_partition_cmp_opaque(const void *a, const void *b, void *) { return ravlin_topic_partition_cmp(a, b); }

int ravlin_topic_partition_cmp_topic(const void *a, const void *b) {
  return kes_strcmp(static_cast<const ravlin_topic_partition_t *>(a)->topic,
                    static_cast<const ravlin_topic_partition_t *>(b)->topic);
}

int ravlin_topic_partition_cmp_topic_id(const void *a, const void *b) {
  ravlin_Uuid_t x = ravlin_topic_partition_get_topic_id(static_cast<const ravlin_topic_partition_t *>(a));
  ravlin_Uuid_t y = ravlin_topic_partition_get_topic_id(static_cast<const ravlin_topic_partition_t *>(b));
  return ravlin_Uuid_cmp(&x, &y);
}

int ravlin_topic_partition_by_id_cmp(const void *a, const void *b) {
  auto *x = static_cast<const ravlin_topic_partition_t *>(a);
  auto *y = static_cast<const ravlin_topic_partition_t *>(b);
  ravlin_Uuid_t ix = ravlin_topic_partition_get_topic_id(x), iy = ravlin_topic_partition_get_topic_id(y);
  return ravlin_Uuid_eq(&ix, &iy) && x->partition == y->partition ? 0 : 1;
}

int ravlin_topic_partition_by_id_cmp_opaque(const void *a, const void *b, void *) {
  return ravlin_topic_partition_by_id_cmp(a, b);
}

unsigned int ravlin_topic_partition_hash(const void *a) {
  auto *x = static_cast<const ravlin_topic_partition_t *>(a);
  return (31u * 17u + static_cast<uint32_t>(x->partition)) * 31u + kes_string_hash(x->topic, -1);
}

unsigned int ravlin_topic_partition_hash_by_id(const void *a) {
  auto *x = static_cast<const ravlin_topic_partition_t *>(a);
  ravlin_Uuid_t id = ravlin_topic_partition_get_topic_id(x);
  return (31u * 17u + static_cast<uint32_t>(x->partition)) * 31u + ravlin_Uuid_hash(&id);
}

extern "C" void ravlin_topic_partition_list_sort(ravlin_topic_partition_list_t *rktparlist,
                                                 int (*cmp)(const void *, const void *, void *), void *opaque) {
  if (!cmp) cmp = ravlin_topic_partition_cmp_opaque;
  kes_qsort_r(rktparlist->elems, static_cast<size_t>(rktparlist->cnt), sizeof(ravlin_topic_partition_t), cmp, opaque);
}

void ravlin_topic_partition_list_sort_by_topic(ravlin_topic_partition_list_t *rktparlist) {
  ravlin_topic_partition_list_sort(rktparlist, ravlin_topic_partition_cmp_opaque, nullptr);
}

void ravlin_topic_partition_list_sort_by_topic_id(ravlin_topic_partition_list_t *rktparlist) {
  ravlin_topic_partition_list_sort(
      rktparlist,
      [](const void *a, const void *b, void *) {
        int r = ravlin_topic_partition_cmp_topic_id(a, b);
        if (r) return r;
        int32_t x = static_cast<const ravlin_topic_partition_t *>(a)->partition;
        int32_t y = static_cast<const ravlin_topic_partition_t *>(b)->partition;
        return x < y ? -1 : x > y ? 1 : 0;
      },
      nullptr);
}

/* ------------------------------------------------------------------------ */
/* Offsets and errors */

extern "C" ravlin_resp_err_t ravlin_topic_partition_list_set_offset(ravlin_topic_partition_list_t *rktparlist,
                                                                   const char *topic, int32_t partition, int64_t offset) {
  ravlin_topic_partition_t *e = ravlin_topic_partition_list_find(rktparlist, topic, partition);
  if (!e) return RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
  e->offset = offset;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

void ravlin_topic_partition_list_reset_offsets(ravlin_topic_partition_list_t *rktparlist, int64_t offset) {
  for (int i = 0; i < rktparlist->cnt; i++) rktparlist->elems[i].offset = offset;
}

int ravlin_topic_partition_list_count_abs_offsets(const ravlin_topic_partition_list_t *rktparlist) {
  int cnt = 0;
  for (int i = 0; i < rktparlist->cnt; i++)
    if (rktparlist->elems[i].offset >= 0) cnt++;
  return cnt;
}

int ravlin_topic_partition_list_set_offsets(ravlin_t *rk, ravlin_topic_partition_list_t *rktparlist, int from_rktp,
                                            int64_t def_value, int is_commit) {
  int valid = 0;
  bool dbg = rk->conf.log.debug & (RAVLIN_DBG_CGRP | RAVLIN_DBG_TOPIC);
  for (int i = 0; i < rktparlist->cnt; i++) {
    ravlin_topic_partition_t *e = &rktparlist->elems[i];
    const char *verb;
    char preamble[128] = "";
    if (from_rktp) {
      ravlin_toppar_t *rktp = ravlin_topic_partition_ensure_toppar(rk, e, true);
      if (rktp) {
        std::lock_guard lk(rktp->rktp_lock);
        if (dbg)
          std::snprintf(preamble, sizeof preamble, "stored %s, committed %s: ",
                        ravlin_fetch_pos2str(rktp->rktp_stored_pos), ravlin_fetch_pos2str(rktp->rktp_committed_pos));
        if (ravlin_fetch_pos_cmp(&rktp->rktp_stored_pos, &rktp->rktp_committed_pos) > 0) {
          ravlin_topic_partition_set_from_fetch_pos(e, rktp->rktp_stored_pos);
          ravlin_topic_partition_set_metadata_from_rktp_stored(e, rktp);
          verb = "setting stored";
        } else {
          e->offset = RAVLIN_OFFSET_INVALID;
          verb = "setting";
        }
      } else {
        e->offset = RAVLIN_OFFSET_INVALID;
        verb = "setting";
      }
    } else if (e->offset < 0) {
      e->offset = def_value;
      ravlin_topic_partition_set_leader_epoch(e, -1);
      verb = "setting default";
    } else {
      verb = "keeping";
    }
    if (is_commit && e->offset == RAVLIN_OFFSET_INVALID)
      ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_TOPIC, "OFFSET", "Topic %s [%" PRId32 "]: %snot including in commit",
                 e->topic, e->partition, preamble);
    else
      ravlin_dbg(rk, RAVLIN_DBG_CGRP | RAVLIN_DBG_TOPIC, "OFFSET", "Topic %s [%" PRId32 "]: %s%s offset %s (leader epoch %" PRId32 ") %s",
                 e->topic, e->partition, preamble, verb, ravlin_offset2str(e->offset),
                 ravlin_topic_partition_get_leader_epoch(e), is_commit ? " for commit" : "");
    if (e->offset >= 0) valid++;
  }
  return valid;
}

void ravlin_topic_partition_list_set_err(ravlin_topic_partition_list_t *rktparlist, ravlin_resp_err_t err) {
  for (int i = 0; i < rktparlist->cnt; i++) rktparlist->elems[i].err = err;
}

ravlin_resp_err_t ravlin_topic_partition_list_get_err(const ravlin_topic_partition_list_t *rktparlist) {
  for (int i = 0; i < rktparlist->cnt; i++)
    if (rktparlist->elems[i].err) return rktparlist->elems[i].err;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

int ravlin_topic_partition_list_regex_cnt(const ravlin_topic_partition_list_t *rktparlist) {
  int cnt = 0;
  for (int i = 0; i < rktparlist->cnt; i++)
    if (rktparlist->elems[i].topic && *rktparlist->elems[i].topic == '^') cnt++;
  return cnt;
}

int ravlin_topic_partition_list_has_duplicates(ravlin_topic_partition_list_t *rktparlist, bool ignore_partition) {
  if (rktparlist->cnt <= 1) return 0;
  ravlin_topic_partition_list_sort_by_topic(rktparlist);
  for (int i = 1; i < rktparlist->cnt; i++) {
    const ravlin_topic_partition_t *p = &rktparlist->elems[i - 1], *q = &rktparlist->elems[i];
    if (!kes_strcmp(p->topic, q->topic) && (ignore_partition || p->partition == q->partition)) return 1;
  }
  return 0;
}

void ravlin_topic_partition_list_update(ravlin_topic_partition_list_t *dst, const ravlin_topic_partition_list_t *src) {
  for (int i = 0; i < dst->cnt; i++) {
    ravlin_topic_partition_t *d = &dst->elems[i];
    ravlin_topic_partition_t *s = d->topic ? ravlin_topic_partition_list_find(src, d->topic, d->partition) : nullptr;
    if (!s) continue;
    d->offset = s->offset;
    d->err = s->err;
    if (d->metadata) {
      std::free(d->metadata);
      d->metadata = nullptr;
      d->metadata_size = 0;
    }
    if (s->metadata_size > 0) metadata_copy(d, s->metadata, s->metadata_size);
    ravlin_topic_partition_private_t *sp = private_get(s), *dp = private_get(d);
    dp->current_leader_epoch = sp->current_leader_epoch;
    dp->leader_epoch = sp->leader_epoch;
    dp->topic_id = sp->topic_id;
  }
}

void ravlin_topic_partition_list_update_toppars(ravlin_t *rk, ravlin_topic_partition_list_t *rktparlist,
                                                bool create_on_miss) {
  for (int i = 0; i < rktparlist->cnt; i++)
    ravlin_topic_partition_ensure_toppar(rk, &rktparlist->elems[i], create_on_miss);
}

int ravlin_topic_partition_list_get_topics(ravlin_t *rk, ravlin_topic_partition_list_t *rktparlist, kes_list_t *rkts) {
  int cnt = 0;
  for (int i = 0; i < rktparlist->cnt; i++) {
    ravlin_topic_partition_t *e = &rktparlist->elems[i];
    ravlin_toppar_t *rktp = ravlin_topic_partition_ensure_toppar(rk, e, false);
    if (!rktp) {
      e->err = RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
      continue;
    }
    if (!kes_list_find(rkts, rktp->rktp_rkt, ravlin_topic_cmp_rkt)) {
      kes_list_add(rkts, ravlin_topic_keep(rktp->rktp_rkt));
      cnt++;
    }
  }
  return cnt;
}

int ravlin_topic_partition_list_get_topic_names(const ravlin_topic_partition_list_t *rktparlist, kes_list_t *topics,
                                                bool include_regex) {
  int cnt = 0;
  for (int i = 0; i < rktparlist->cnt; i++) {
    const char *t = rktparlist->elems[i].topic;
    if (!t || (!include_regex && *t == '^')) continue;
    if (!kes_list_find(topics, t, kes_list_cmp_str)) {
      kes_list_add(topics, kes_strdup(t));
      cnt++;
    }
  }
  return cnt;
}

ravlin_topic_partition_list_t *ravlin_topic_partition_list_match(const ravlin_topic_partition_list_t *rktparlist,
                                                                 int (*match)(const void *, const void *), void *opaque) {
  ravlin_topic_partition_list_t *newlist = ravlin_topic_partition_list_new(0);
  for (int i = 0; i < rktparlist->cnt; i++)
    if (match(&rktparlist->elems[i], opaque)) ravlin_topic_partition_list_add_copy(newlist, &rktparlist->elems[i]);
  return newlist;
}

size_t ravlin_topic_partition_list_sum(const ravlin_topic_partition_list_t *rktparlist,
                                       size_t (*cb)(const ravlin_topic_partition_t *, void *), void *opaque) {
  size_t sum = 0;
  for (int i = 0; i < rktparlist->cnt; i++) sum += cb(&rktparlist->elems[i], opaque);
  return sum;
}

int ravlin_topic_partition_list_cmp(const void *_a, const void *_b, int (*cmp)(const void *, const void *)) {
  auto *a = static_cast<const ravlin_topic_partition_list_t *>(_a);
  auto *b = static_cast<const ravlin_topic_partition_list_t *>(_b);
  if (a->cnt != b->cnt) return a->cnt - b->cnt;
  if (a->cnt == 0) return 0;
  for (int i = 0; i < a->cnt; i++) {
    bool found = false;
    for (int j = 0; j < b->cnt && !found; j++) found = !cmp(&a->elems[i], &b->elems[j]);
    if (!found) return 1;
  }
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Set operations */

namespace {

ravlin_topic_partition_list_t *set_op(ravlin_topic_partition_list_t *a, ravlin_topic_partition_list_t *b, bool keep_found,
                                      int (*cmp)(const void *, const void *), unsigned int (*hash)(const void *),
                                      int capacity) {
  kes_map_t map;
  kes_map_init(&map, static_cast<size_t>(b->cnt), cmp, hash, nullptr, nullptr);
  for (int i = 0; i < b->cnt; i++) kes_map_set(&map, &b->elems[i], &b->elems[i]);
  ravlin_topic_partition_list_t *result = ravlin_topic_partition_list_new(capacity);
  for (int i = 0; i < a->cnt; i++)
    if ((kes_map_get(&map, &a->elems[i]) != nullptr) == keep_found) ravlin_topic_partition_list_add_copy(result, &a->elems[i]);
  kes_map_destroy(&map);
  return result;
}

int cmp_name(const void *a, const void *b) { return ravlin_topic_partition_cmp(a, b); }

ravlin_topic_partition_list_t *union_of(ravlin_topic_partition_list_t *a, ravlin_topic_partition_list_t *b,
                                        int (*cmp)(const void *, const void *), unsigned int (*hash)(const void *)) {
  ravlin_topic_partition_list_t *diff = set_op(b, a, false, cmp, hash, b->cnt);
  ravlin_topic_partition_list_t *result = ravlin_topic_partition_list_new(a->cnt + diff->cnt);
  ravlin_topic_partition_list_add_list(result, a);
  ravlin_topic_partition_list_add_list(result, diff);
  ravlin_topic_partition_list_destroy(diff);
  return result;
}

}  // namespace

ravlin_topic_partition_list_t *ravlin_topic_partition_list_intersection_by_name(ravlin_topic_partition_list_t *a,
                                                                                 ravlin_topic_partition_list_t *b) {
  return set_op(a, b, true, cmp_name, ravlin_topic_partition_hash, a->cnt < b->cnt ? a->cnt : b->cnt);
}

ravlin_topic_partition_list_t *ravlin_topic_partition_list_difference_by_name(ravlin_topic_partition_list_t *a,
                                                                               ravlin_topic_partition_list_t *b) {
  return set_op(a, b, false, cmp_name, ravlin_topic_partition_hash, a->cnt);
}

ravlin_topic_partition_list_t *ravlin_topic_partition_list_union_by_name(ravlin_topic_partition_list_t *a,
                                                                          ravlin_topic_partition_list_t *b) {
  return union_of(a, b, cmp_name, ravlin_topic_partition_hash);
}

ravlin_topic_partition_list_t *ravlin_topic_partition_list_intersection_by_id(ravlin_topic_partition_list_t *a,
                                                                               ravlin_topic_partition_list_t *b) {
  return set_op(a, b, true, ravlin_topic_partition_by_id_cmp, ravlin_topic_partition_hash_by_id,
                a->cnt < b->cnt ? a->cnt : b->cnt);
}

ravlin_topic_partition_list_t *ravlin_topic_partition_list_difference_by_id(ravlin_topic_partition_list_t *a,
                                                                             ravlin_topic_partition_list_t *b) {
  return set_op(a, b, false, ravlin_topic_partition_by_id_cmp, ravlin_topic_partition_hash_by_id, a->cnt);
}

ravlin_topic_partition_list_t *ravlin_topic_partition_list_union_by_id(ravlin_topic_partition_list_t *a,
                                                                        ravlin_topic_partition_list_t *b) {
  return union_of(a, b, ravlin_topic_partition_by_id_cmp, ravlin_topic_partition_hash_by_id);
}

/* ------------------------------------------------------------------------ */
/* Rendering */

const char *ravlin_topic_partition_list_str(const ravlin_topic_partition_list_t *rktparlist, char *dest, size_t dest_size,
                                            int fmt_flags) {
  size_t of = 0;
  int rendered = 0;
  if (dest_size) *dest = '\0';
  for (int i = 0; i < rktparlist->cnt; i++) {
    const ravlin_topic_partition_t *e = &rktparlist->elems[i];
    if ((fmt_flags & RAVLIN_LISTSTR_ONLY_ERRORS) && !e->err) continue;
    char offsetstr[32] = "", errstr[128] = "";
    if (e->offset != RAVLIN_OFFSET_INVALID) std::snprintf(offsetstr, sizeof offsetstr, "@%" PRId64, e->offset);
    if (e->err && !(fmt_flags & RAVLIN_LISTSTR_NO_ERRORS))
      std::snprintf(errstr, sizeof errstr, "(%s)", ravlin_err2str(e->err));
    ravlin_Uuid_t id = ravlin_topic_partition_get_topic_id(e);
    const char *idstr = ravlin_Uuid_is_zero(&id) ? "" : ravlin_Uuid_base64str(&id);
    int r = std::snprintf(dest + of, dest_size - of, "%s%s(%s)[%" PRId32 "]%s%s", rendered ? ", " : "",
                          e->topic ? e->topic : "", idstr, e->partition, offsetstr, errstr);
    if (r < 0 || static_cast<size_t>(r) >= dest_size - of) {
      if (dest_size > 4) std::snprintf(dest + dest_size - 4, 4, "...");
      break;
    }
    of += static_cast<size_t>(r);
    rendered++;
  }
  return dest;
}

void ravlin_topic_partition_list_log(ravlin_t *rk, const char *fac, int dbg, const ravlin_topic_partition_list_t *rktparlist) {
  if (!(rk->conf.log.debug & dbg)) return;
  ravlin_log0(&rk->conf.log, rk, nullptr, RAVLIN_LOG_DEBUG, dbg, fac, "List with %d partition(s):", rktparlist->cnt);
  for (int i = 0; i < rktparlist->cnt; i++) {
    const ravlin_topic_partition_t *e = &rktparlist->elems[i];
    ravlin_log0(&rk->conf.log, rk, nullptr, RAVLIN_LOG_DEBUG, dbg, fac, " %s [%" PRId32 "] offset %s%s%s", e->topic,
                e->partition, ravlin_offset2str(e->offset), e->err ? ": error: " : "", e->err ? ravlin_err2str(e->err) : "");
  }
}

int ravlin_topic_partition_match(ravlin_t *rk, const void *rkgm_member_id, const ravlin_topic_partition_t *rktpar,
                                 const char *topic, int *matched_by_regex) {
  ravlin_topic_matcher matcher(rk, rktpar->topic);
  int r = matcher.match(topic);
  if (r == -1) {
    const auto *member = static_cast<const ravlin_proto_str_t *>(rkgm_member_id);
    ravlin_dbg(rk, RAVLIN_DBG_CGRP, "SUBMATCH", "Invalid regex for member \"%.*s\" subscription \"%s\": %s",
               member ? member->len : 0, member ? member->str : "", rktpar->topic, matcher.error());
    return 0;
  }
  if (r == 1 && matched_by_regex) *matched_by_regex = matcher.is_regex();
  return r;
}
