// The metadata cache of a handle: topic metadata by name and by topic id,
// expiry in insertion order, placeholders (hints) for topics being asked
// for, and the waiters woken at every change.
#include <cinttypes>
#include <cstring>

#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "kes/kesstring.h"
#include "metadata/ravlin_metadata.h"
#include "topic/ravlin_partition_list.h"

namespace {

// Orders by the bytes of the name, so case matters. Only rkmce_topic.topic is read, which lets a
// lookup key leave the other fields empty; the name must not change while the entry is in the
// tree.
int cmp_by_name(const void *a, const void *b) {
  return std::strcmp(static_cast<const ravlin_metadata_cache_entry_t *>(a)->rkmce_topic.topic,
                     static_cast<const ravlin_metadata_cache_entry_t *>(b)->rkmce_topic.topic);
}

// Reads nothing but the topic id, so a key needs only that field set.
int cmp_by_id(const void *a, const void *b) {
  return ravlin_Uuid_cmp(&static_cast<const ravlin_metadata_cache_entry_t *>(a)->rkmce_topic_internal.topic_id,
                         &static_cast<const ravlin_metadata_cache_entry_t *>(b)->rkmce_topic_internal.topic_id);
}

/* Removes the entry from a tree only when the tree holds this very entry. */
void tree_remove_same(kes_avl_t *tree, ravlin_metadata_cache_entry_t *rkmce) {
  // The search goes by key and may find a newer entry with the same name or id. Removing by key
  // alone would then throw out the successor, so the pointers are compared first.
  if (kes_avl_find(tree, rkmce) == rkmce) kes_avl_remove(tree, rkmce);
}

// A missing neighbour means that the entry is at that end of the list, so the head or the tail is
// moved instead. A sole entry leaves both null.
void expiry_unlink(ravlin_metadata_cache_t *rkmc, ravlin_metadata_cache_entry_t *rkmce) {
  if (rkmce->rkmce_expiry_prev)
    rkmce->rkmce_expiry_prev->rkmce_expiry_next = rkmce->rkmce_expiry_next;
  else
    rkmc->rkmc_expiry_head = rkmce->rkmce_expiry_next;
  if (rkmce->rkmce_expiry_next)
    rkmce->rkmce_expiry_next->rkmce_expiry_prev = rkmce->rkmce_expiry_prev;
  else
    rkmc->rkmc_expiry_tail = rkmce->rkmce_expiry_prev;
  rkmce->rkmce_expiry_next = rkmce->rkmce_expiry_prev = nullptr;
}

// New entries go to the tail whatever their expiry time, so the list keeps the order of insertion.
// On an empty list the entry becomes head and tail at once.
void expiry_append(ravlin_metadata_cache_t *rkmc, ravlin_metadata_cache_entry_t *rkmce) {
  rkmce->rkmce_expiry_next = nullptr;
  rkmce->rkmce_expiry_prev = rkmc->rkmc_expiry_tail;
  if (rkmc->rkmc_expiry_tail)
    rkmc->rkmc_expiry_tail->rkmce_expiry_next = rkmce;
  else
    rkmc->rkmc_expiry_head = rkmce;
  rkmc->rkmc_expiry_tail = rkmce;
}

/* Takes the entry out of both trees and the expiry list, uncounts and frees it. */
void entry_remove(ravlin_t *rk, ravlin_metadata_cache_entry_t *rkmce) {
  ravlin_metadata_cache_t *rkmc = &rk->metadata_cache;
  // The trees come before the free because their comparisons read the name and the id out of the
  // entry's own block.
  tree_remove_same(&rkmc->rkmc_by_name, rkmce);
  if (rkmce->rkmce_in_id_tree) tree_remove_same(&rkmc->rkmc_by_id, rkmce);
  expiry_unlink(rkmc, rkmce);
  // A count of zero here would mean that the count and the list no longer agree.
  RAVLIN_ASSERT(rk, rkmc->rkmc_cnt > 0);
  rkmc->rkmc_cnt--;
  // Name, partitions and racks lie in the block that begins with the entry, so this one call
  // releases them all.
  std::free(rkmce);
}

// Builds a search key on the caller's stack that borrows the string. The const_cast only fits the
// field's type, as the comparison does not write to the name.
ravlin_metadata_cache_entry_t *name_key(ravlin_metadata_cache_entry_t *key, const char *topic) {
  key->rkmce_topic.topic = const_cast<char *>(topic);
  return key;
}

}  // namespace

void ravlin_metadata_cache_init(ravlin_t *rk) {
  ravlin_metadata_cache_t *rkmc = &rk->metadata_cache;
  kes_avl_init(&rkmc->rkmc_by_name, cmp_by_name, 0);
  kes_avl_init(&rkmc->rkmc_by_id, cmp_by_id, 0);
  rkmc->rkmc_expiry_head = rkmc->rkmc_expiry_tail = nullptr;
  rkmc->rkmc_cnt = 0;
  // The function given here runs on waiters still in the list when it is cleared or destroyed, so
  // those threads or operations are not left waiting.
  kes_list_init(&rkmc->rkmc_waiters, 8, ravlin_enq_once_trigger_destroy);
  rkmc->rkmc_full_topics_sent = rkmc->rkmc_full_brokers_sent = 0;
}

void ravlin_metadata_cache_destroy(ravlin_t *rk) {
  ravlin_metadata_cache_t *rkmc = &rk->metadata_cache;
  kes_list_destroy(&rkmc->rkmc_waiters); /* triggers each with DESTROY */
  ravlin_timer_stop(&rk->timers, &rkmc->rkmc_leader_query_timer, true);
  // The entries must go while the trees still exist, since entry_remove searches them.
  ravlin_metadata_cache_purge(rk, false);
  kes_avl_destroy(&rkmc->rkmc_by_name);
  kes_avl_destroy(&rkmc->rkmc_by_id);
}

void ravlin_metadata_cache_purge(ravlin_t *rk, bool purge_observers) {
  ravlin_metadata_cache_t *rkmc = &rk->metadata_cache;
  int cnt = 0;
  // Removing the head moves rkmc_expiry_head on to the next entry, so the loop ends when the list
  // is empty, and by then both trees are empty too.
  while (rkmc->rkmc_expiry_head) {
    entry_remove(rk, rkmc->rkmc_expiry_head);
    cnt++;
  }
  ravlin_timer_stop(&rk->timers, &rkmc->rkmc_expiry_timer, true);
  // One notice covers the whole purge. An empty cache has not changed, so nothing is announced.
  if (cnt) ravlin_metadata_cache_propagate_changes(rk);
  // If entries were removed, the notice above has already popped the waiters. The clear therefore
  // matters when the cache was empty to begin with.
  if (purge_observers) kes_list_clear(&rkmc->rkmc_waiters);
}

ravlin_metadata_cache_entry_t *ravlin_metadata_cache_find(ravlin_t *rk, const char *topic, bool valid) {
  ravlin_metadata_cache_entry_t key{};
  auto *rkmce = static_cast<ravlin_metadata_cache_entry_t *>(kes_avl_find(&rk->metadata_cache.rkmc_by_name, name_key(&key, topic)));
  // Callers that manage placeholders pass valid as false to see them; for others a placeholder
  // counts as no answer yet.
  if (rkmce && valid && !ravlin_metadata_cache_entry_is_valid(rkmce)) return nullptr;
  return rkmce;
}

ravlin_metadata_cache_entry_t *ravlin_metadata_cache_find_by_id(ravlin_t *rk, const ravlin_Uuid_t *topic_id, bool valid) {
  ravlin_metadata_cache_entry_t key{};
  // The id is copied into the key by value, and the remaining fields stay zero because the
  // comparison does not use them.
  key.rkmce_topic_internal.topic_id = *topic_id;
  auto *rkmce = static_cast<ravlin_metadata_cache_entry_t *>(kes_avl_find(&rk->metadata_cache.rkmc_by_id, &key));
  if (rkmce && valid && !ravlin_metadata_cache_entry_is_valid(rkmce)) return nullptr;
  return rkmce;
}

bool ravlin_metadata_cache_delete_by_name(ravlin_t *rk, const char *topic) {
  // Looking up with valid set keeps placeholders out of reach here; they leave through the purge
  // functions, by replacement or by expiry.
  ravlin_metadata_cache_entry_t *rkmce = ravlin_metadata_cache_find(rk, topic, true);
  if (!rkmce) return false;
  entry_remove(rk, rkmce);
  return true;
}

bool ravlin_metadata_cache_delete_by_topic_id(ravlin_t *rk, const ravlin_Uuid_t *topic_id) {
  ravlin_metadata_cache_entry_t *rkmce = ravlin_metadata_cache_find_by_id(rk, topic_id, true);
  if (!rkmce) return false;
  entry_remove(rk, rkmce);
  return true;
}

// Works in two passes over the same data: the first adds up the sizes, the second copies into a
// single block. Only then is the entry linked into the list and the trees, and whatever it
// displaced is freed last.
ravlin_metadata_cache_entry_t *ravlin_metadata_cache_insert(ravlin_t *rk, const ravlin_metadata_topic_t *mtopic,
                                                            const ravlin_metadata_topic_internal_t *mtopic_internal,
                                                            int64_t now, int64_t ts_expires, bool include_racks) {
  ravlin_metadata_cache_t *rkmc = &rk->metadata_cache;
  // A negative count is taken as zero. Cast directly to size_t, -1 would become an enormous number
  // and spoil the size sums below.
  size_t pcnt = mtopic->partition_cnt > 0 ? static_cast<size_t>(mtopic->partition_cnt) : 0;
  kes_tmpabuf_t tbuf;
  kes_tmpabuf_new(&tbuf, 0, true);
  // Every piece written below has to be reserved here first. For topic "orders" with 3 partitions
  // and no racks that is the entry, 7 bytes of name with its terminator, 3 public and 3 internal
  // partition records.
  kes_tmpabuf_add_alloc(&tbuf, sizeof(ravlin_metadata_cache_entry_t));
  kes_tmpabuf_add_alloc(&tbuf, std::strlen(mtopic->topic) + 1);
  kes_tmpabuf_add_alloc(&tbuf, pcnt * sizeof(ravlin_metadata_partition_t));
  kes_tmpabuf_add_alloc(&tbuf, pcnt * sizeof(ravlin_metadata_partition_internal_t));
  if (include_racks)
    for (size_t i = 0; i < pcnt; i++) {
      const ravlin_metadata_partition_internal_t *mpi = &mtopic_internal->partitions[i];
      // This may reserve more than is used, since the copy below skips the racks of a partition
      // without replicas. Reserving less than is used is what must not happen.
      kes_tmpabuf_add_alloc(&tbuf, sizeof(char *) * mpi->racks_cnt);
      for (size_t j = 0; j < mpi->racks_cnt; j++) kes_tmpabuf_add_alloc(&tbuf, std::strlen(mpi->racks[j]) + 1);
    }
  kes_tmpabuf_finalize(&tbuf);

  // The entry has to be the first piece taken, because the block is later freed through the
  // entry's pointer.
  auto *rkmce = static_cast<ravlin_metadata_cache_entry_t *>(kes_tmpabuf_alloc(&tbuf, sizeof(ravlin_metadata_cache_entry_t)));
  // These two assignments copy the caller's pointers as well. Each of them is replaced or cleared
  // below, or the entry would point into a response that its owner may free.
  rkmce->rkmce_topic = *mtopic;
  rkmce->rkmce_topic_internal = *mtopic_internal;
  rkmce->rkmce_topic.topic = static_cast<char *>(kes_tmpabuf_write(&tbuf, mtopic->topic, std::strlen(mtopic->topic) + 1));
  rkmce->rkmce_topic.partitions = static_cast<ravlin_metadata_partition_t *>(
      kes_tmpabuf_write(&tbuf, mtopic->partitions, pcnt * sizeof(ravlin_metadata_partition_t)));
  rkmce->rkmce_topic_internal.partitions = static_cast<ravlin_metadata_partition_internal_t *>(
      kes_tmpabuf_write(&tbuf, mtopic_internal->partitions, pcnt * sizeof(ravlin_metadata_partition_internal_t)));
  if (pcnt) {
    // ravlin_metadata_cache_topic_partition_get uses a binary search, which needs the partitions
    // in order of id.
    kes_qsort_r(rkmce->rkmce_topic.partitions, pcnt, sizeof(ravlin_metadata_partition_t),
                [](const void *a, const void *b, void *) { return ravlin_metadata_partition_id_cmp(a, b); }, nullptr);
  }
  for (size_t i = 0; i < pcnt; i++) {
    ravlin_metadata_partition_internal_t *mpi = &rkmce->rkmce_topic_internal.partitions[i];
    const ravlin_metadata_partition_internal_t *src = &mtopic_internal->partitions[i];
    if (include_racks && mtopic->partitions[i].replica_cnt > 0 && src->racks_cnt > 0) {
      mpi->racks = static_cast<char **>(kes_tmpabuf_alloc(&tbuf, sizeof(char *) * src->racks_cnt));
      for (size_t j = 0; j < src->racks_cnt; j++)
        mpi->racks[j] = static_cast<char *>(kes_tmpabuf_write(&tbuf, src->racks[j], std::strlen(src->racks[j]) + 1));
      mpi->racks_cnt = src->racks_cnt;
    } else {
      // The bulk copy brought the source's rack pointer along, so it has to be cleared when the
      // strings are not copied.
      mpi->racks = nullptr;
      mpi->racks_cnt = 0;
    }
    ravlin_metadata_partition_t *mp = &rkmce->rkmce_topic.partitions[i];
    // Replica and ISR lists are not kept in the cache. Their pointers still lead into the caller's
    // record at this point and must not survive in the entry.
    mp->replicas = nullptr;
    mp->replica_cnt = 0;
    mp->isrs = nullptr;
    mp->isr_cnt = 0;
  }
  // From here the block belongs to the cache entry and not to the buffer, and it is freed by
  // entry_remove or by a later insert.
  kes_tmpabuf_take(&tbuf);

  expiry_append(rkmc, rkmce);
  rkmc->rkmc_cnt++;
  rkmce->rkmce_ts_insert = now;
  rkmce->rkmce_ts_expires = ts_expires;

  // An entry of the same name is displaced from the name tree and handed back. It is still in the
  // expiry list and perhaps in the id tree, so it cannot be freed yet.
  auto *old = static_cast<ravlin_metadata_cache_entry_t *>(kes_avl_insert(&rkmc->rkmc_by_name, rkmce, &rkmce->rkmce_name_node));
  ravlin_metadata_cache_entry_t *old_by_id = nullptr;
  // Without this test, all topics without an id would share one key, and each would push the
  // previous one out of the id tree.
  if (!ravlin_Uuid_is_zero(&rkmce->rkmce_topic_internal.topic_id)) {
    old_by_id = static_cast<ravlin_metadata_cache_entry_t *>(kes_avl_insert(&rkmc->rkmc_by_id, rkmce, &rkmce->rkmce_id_node));
    rkmce->rkmce_in_id_tree = true;
    if (old_by_id) old_by_id->rkmce_in_id_tree = false; /* its node was replaced */
  } else {
    rkmce->rkmce_in_id_tree = false;
    // The topic had an id before and now comes without one, so the old entry must leave the id
    // tree before it is freed.
    if (old && old->rkmce_in_id_tree) {
      tree_remove_same(&rkmc->rkmc_by_id, old);
      old->rkmce_in_id_tree = false;
    }
  }
  if (old) {
    // This is the case of a topic whose id has changed. If "orders" had id A and now has id B, the
    // insert under B displaced nothing, and the old entry is still filed under A.
    if (old->rkmce_in_id_tree) {
      tree_remove_same(&rkmc->rkmc_by_id, old);
      old->rkmce_in_id_tree = false;
    }
    expiry_unlink(rkmc, old);
    rkmc->rkmc_cnt--;
    std::free(old);
  }
  // Here the same id was cached under another name. If id A was "orders" and is now "orders2", the
  // "orders" entry must leave the name tree as well. When both inserts displaced the same entry,
  // it has been freed above and must not be freed again.
  if (old_by_id && old_by_id != old) {
    tree_remove_same(&rkmc->rkmc_by_name, old_by_id);
    expiry_unlink(rkmc, old_by_id);
    rkmc->rkmc_cnt--;
    std::free(old_by_id);
  }
  return rkmce;
}

// Turns one topic of a response into a cache change: an insert for a usable or remembered answer,
// a delete for other errors or for a topic known only by id.
int ravlin_metadata_cache_topic_update(ravlin_t *rk, const ravlin_metadata_topic_t *mdt,
                                       const ravlin_metadata_topic_internal_t *mdit, bool propagate, bool include_racks,
                                       const ravlin_metadata_broker_internal_t *, size_t, bool only_existing) {
  int64_t now = ravlin_clock();
  int64_t ts_expires = now + static_cast<int64_t>(rk->conf.metadata_max_age_ms) * 1000;
  if (only_existing) {
    ravlin_metadata_cache_entry_t *rkmce =
        mdt->topic ? ravlin_metadata_cache_find(rk, mdt->topic, false) : ravlin_metadata_cache_find_by_id(rk, &mdit->topic_id, true);
    if (!rkmce) return 0;
  }
  int changed;
  if (mdt->topic) {
    // A refusal for lack of rights is stored for the full maximum age, as a good answer is, so
    // lookups can report the error from the cache.
    if (!mdt->err || mdt->err == RAVLIN_RESP_ERR_TOPIC_AUTHORIZATION_FAILED) {
      ravlin_metadata_cache_insert(rk, mdt, mdit, now, ts_expires, include_racks);
      changed = 1;
    } else if (mdt->err == RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART) {
      // Unknown topics are cached briefly, so that a create is seen soon.
      if (rk->conf.metadata_max_age_ms >= 100 && ts_expires > now + 100 * 1000) ts_expires = now + 100 * 1000;
      // The lifetime is cut to 100 ms only if it was longer: a maximum age of 900000 ms gives now
      // plus 100000 microseconds, while one of 50 ms stays at 50.
      ravlin_metadata_cache_insert(rk, mdt, mdit, now, ts_expires, include_racks);
      changed = 1;
    } else {
      // Other errors say nothing lasting about the topic, so a valid entry is dropped and not
      // overwritten with the error.
      changed = ravlin_metadata_cache_delete_by_name(rk, mdt->topic) ? 1 : 0;
    }
  } else {
    // Without a name there is no key for the name tree, so an insert is not possible and the id
    // can only be used to remove an entry.
    changed = ravlin_metadata_cache_delete_by_topic_id(rk, &mdit->topic_id) ? 1 : 0;
  }
  if (changed && propagate) ravlin_metadata_cache_propagate_changes(rk);
  return changed;
}

// Marks topics as being asked for, so that later callers can see that a request is under way. With
// replace set, even valid entries give way to placeholders.
int ravlin_metadata_cache_hint(ravlin_t *rk, const kes_list_t *topics, kes_list_t *dst, ravlin_resp_err_t err,
                               bool replace) {
  int64_t now = ravlin_clock();
  // A placeholder lives as long as a request may take: a socket_timeout_ms of 60000 gives 60000000
  // microseconds from now.
  int64_t ts_expires = now + static_cast<int64_t>(rk->conf.socket_timeout_ms) * 1000;
  int cnt = 0;
  const char *topic;
  int i;
  KES_LIST_FOREACH(topic, topics, i) {
    if (!replace) {
      ravlin_metadata_cache_entry_t *rkmce = ravlin_metadata_cache_find(rk, topic, false);
      // Valid entries are kept. A pending placeholder is kept only if dst is given, so that dst
      // names just the topics that still need a request; without dst it is inserted again and gets
      // a fresh expiry time.
      if (rkmce && (ravlin_metadata_cache_entry_is_valid(rkmce) ||
                    (dst && rkmce->rkmce_topic.err == RAVLIN_RESP_ERR__WAIT_CACHE)))
        continue;
    }
    // The record has no partitions, and the insert copies the name, so the borrowed string need
    // not outlive this call.
    ravlin_metadata_topic_t mtopic{const_cast<char *>(topic), 0, nullptr, err};
    ravlin_metadata_topic_internal_t mtopic_internal{nullptr, {}, -1, false};
    ravlin_metadata_cache_insert(rk, &mtopic, &mtopic_internal, now, ts_expires, false);
    cnt++;
    if (dst) kes_list_add(dst, kes_strdup(topic));
  }
  if (cnt > 0)
    ravlin_dbg(rk, RAVLIN_DBG_METADATA, "METADATA", "Hinted cache of %d/%d topic(s) being queried", cnt,
               kes_list_cnt(topics));
  return cnt;
}

int ravlin_metadata_cache_hint_rktparlist(ravlin_t *rk, const ravlin_topic_partition_list_t *rktparlist, kes_list_t *dst,
                                          bool replace) {
  kes_list_t topics;
  kes_list_init(&topics, rktparlist->cnt, kes_free);
  // The names are gathered before the lock is taken, so it is held only for the cache change
  // itself.
  ravlin_topic_partition_list_get_topic_names(rktparlist, &topics, false);
  int r;
  {
    std::unique_lock lk(rk->lock);
    r = ravlin_metadata_cache_hint(rk, &topics, dst, RAVLIN_RESP_ERR__WAIT_CACHE, replace);
  }
  kes_list_destroy(&topics);
  return r;
}

void ravlin_metadata_cache_purge_hints(ravlin_t *rk, const kes_list_t *topics) {
  int cnt = 0;
  const char *topic;
  int i;
  KES_LIST_FOREACH(topic, topics, i) {
    ravlin_metadata_cache_entry_t *rkmce = ravlin_metadata_cache_find(rk, topic, false);
    // A topic answered in the meantime has a valid entry, which must survive the purge of its
    // hint.
    if (!rkmce || ravlin_metadata_cache_entry_is_valid(rkmce)) continue;
    entry_remove(rk, rkmce);
    cnt++;
  }
  if (cnt > 0) {
    ravlin_dbg(rk, RAVLIN_DBG_METADATA, "METADATA", "Purged %d/%d cached topic hint(s)", cnt, kes_list_cnt(topics));
    // Threads waiting for these topics are woken too, so they can look again and find that the
    // question is no longer pending.
    ravlin_metadata_cache_propagate_changes(rk);
  }
}

void ravlin_metadata_cache_purge_hints_by_id(ravlin_t *rk, const kes_list_t *topic_ids) {
  int cnt = 0;
  const ravlin_Uuid_t *id;
  int i;
  KES_LIST_FOREACH(id, topic_ids, i) {
    ravlin_metadata_cache_entry_t *rkmce = ravlin_metadata_cache_find_by_id(rk, id, false);
    // As in the purge by name, only placeholders are removed and real answers stay.
    if (!rkmce || ravlin_metadata_cache_entry_is_valid(rkmce)) continue;
    entry_remove(rk, rkmce);
    cnt++;
  }
  if (cnt > 0) {
    ravlin_dbg(rk, RAVLIN_DBG_METADATA, "METADATA", "Purged %d/%d cached topic hint(s)", cnt, kes_list_cnt(topic_ids));
    ravlin_metadata_cache_propagate_changes(rk);
  }
}

int ravlin_metadata_cache_purge_all_hints(ravlin_t *rk) {
  int cnt = 0;
  for (ravlin_metadata_cache_entry_t *rkmce = rk->metadata_cache.rkmc_expiry_head, *next; rkmce; rkmce = next) {
    // The successor is read first because entry_remove frees the entry and its links with it.
    next = rkmce->rkmce_expiry_next;
    if (ravlin_metadata_cache_entry_is_valid(rkmce)) continue;
    entry_remove(rk, rkmce);
    cnt++;
  }
  return cnt;
}

void ravlin_metadata_cache_expiry_start(ravlin_t *rk) {
  ravlin_metadata_cache_t *rkmc = &rk->metadata_cache;
  if (!rkmc->rkmc_expiry_head) return;
  // An expiry time already past gives zero or a negative interval, and the timer is then started
  // with 1. With the head at 5000000 and the clock at 4200000 the interval is 800000.
  int64_t in = rkmc->rkmc_expiry_head->rkmce_ts_expires - ravlin_clock();
  ravlin_timer_start0(&rk->timers, &rkmc->rkmc_expiry_timer, in > 0 ? in : 1, false, true,
                      ravlin_metadata_cache_evict_tmr_cb, rk);
}

void ravlin_metadata_cache_evict_tmr_cb(ravlin_timers_t *, void *arg) {
  auto *rk = static_cast<ravlin_t *>(arg);
  ravlin_metadata_cache_t *rkmc = &rk->metadata_cache;
  int cnt = 0;
  std::unique_lock lk(rk->lock);
  int64_t now = ravlin_clock();
  // The loop stops at the first entry that has not reached its time. One whose time equals now
  // counts as expired.
  while (rkmc->rkmc_expiry_head && rkmc->rkmc_expiry_head->rkmce_ts_expires <= now) {
    entry_remove(rk, rkmc->rkmc_expiry_head);
    cnt++;
  }
  if (!rkmc->rkmc_expiry_head) {
    ravlin_timer_stop(&rk->timers, &rkmc->rkmc_expiry_timer, true);
  } else {
    int64_t in = rkmc->rkmc_expiry_head->rkmce_ts_expires - now;
    ravlin_timer_start0(&rk->timers, &rkmc->rkmc_expiry_timer, in > 0 ? in : 1, false, true,
                        ravlin_metadata_cache_evict_tmr_cb, rk);
  }
  ravlin_dbg(rk, RAVLIN_DBG_METADATA, "METADATA", "Expired %d entries from metadata cache (%d entries remain)", cnt,
             rkmc->rkmc_cnt);
  // Waiters hear of the eviction once, after the timer is set and with the handle's lock still
  // held, as the waiter list requires.
  if (cnt) ravlin_metadata_cache_propagate_changes(rk);
}

const ravlin_metadata_topic_t *ravlin_metadata_cache_topic_get(ravlin_t *rk, const char *topic, bool valid) {
  ravlin_metadata_cache_entry_t *rkmce = ravlin_metadata_cache_find(rk, topic, valid);
  // The returned pointer leads into the entry, so it follows the same rules as a pointer from
  // ravlin_metadata_cache_find.
  return rkmce ? &rkmce->rkmce_topic : nullptr;
}

int ravlin_metadata_cache_topic_partition_get(ravlin_t *rk, const ravlin_metadata_topic_t **mtopicp,
                                              const ravlin_metadata_partition_t **mpartp, const char *topic,
                                              int32_t partition, bool valid) {
  *mtopicp = nullptr;
  *mpartp = nullptr;
  const ravlin_metadata_topic_t *mtopic = ravlin_metadata_cache_topic_get(rk, topic, valid);
  if (!mtopic) return -1;
  *mtopicp = mtopic;
  // *mtopicp is already set here, so the caller can tell a topic with an error from one that is
  // not cached.
  if (mtopic->err) return -1;
  ravlin_metadata_partition_t skel{};
  // The comparison looks at the id alone, so the rest of the search record can stay zero.
  skel.id = partition;
  auto *mpart = static_cast<const ravlin_metadata_partition_t *>(
      mtopic->partition_cnt > 0 ? bsearch(&skel, mtopic->partitions, static_cast<size_t>(mtopic->partition_cnt),
                                          sizeof(*mtopic->partitions), ravlin_metadata_partition_id_cmp)
                                : nullptr);
  if (!mpart) return 0;
  *mpartp = mpart;
  return 1;
}

int ravlin_metadata_cache_topics_count_exists(ravlin_t *rk, const kes_list_t *topics, int *metadata_agep) {
  int cnt = 0;
  int64_t now = ravlin_clock();
  // Starts below any age from zero up, so an entry inserted just now still sets the result to 0
  // and -1 is left for no match.
  int max_age = -1;
  const char *topic;
  int i;
  KES_LIST_FOREACH(topic, topics, i) {
    ravlin_metadata_cache_entry_t *rkmce = ravlin_metadata_cache_find(rk, topic, true);
    if (!rkmce) continue;
    // Microseconds become milliseconds: an entry inserted 2500000 microseconds ago has an age of
    // 2500.
    int age = static_cast<int>((now - rkmce->rkmce_ts_insert) / 1000);
    if (age > max_age) max_age = age;
    cnt++;
  }
  *metadata_agep = max_age;
  return cnt;
}

// Collects the topics that still have only a placeholder, which lets the caller ask for them
// again.
int ravlin_metadata_cache_topics_to_list(ravlin_t *rk, kes_list_t *topics) {
  int cnt = 0;
  for (ravlin_metadata_cache_entry_t *rkmce = rk->metadata_cache.rkmc_expiry_head; rkmce; rkmce = rkmce->rkmce_expiry_next) {
    if (ravlin_metadata_cache_entry_is_valid(rkmce)) continue;
    // The list may already hold names from the caller, so each is looked for first to avoid asking
    // for a topic twice.
    if (kes_list_find(topics, rkmce->rkmce_topic.topic, kes_list_cmp_str)) continue;
    kes_list_add(topics, kes_strdup(rkmce->rkmce_topic.topic));
    cnt++;
  }
  return cnt;
}

void ravlin_metadata_cache_wait_state_change_async(ravlin_t *rk, ravlin_enq_once_t *eonce) {
  // The source is registered before the waiter enters the list, so it is in place by the time a
  // change can trigger it.
  ravlin_enq_once_add_source(eonce, "wait metadata cache change");
  kes_list_add(&rk->metadata_cache.rkmc_waiters, eonce);
}

bool ravlin_metadata_cache_wait_change(ravlin_t *rk, int timeout_ms) {
  ravlin_metadata_cache_t *rkmc = &rk->metadata_cache;
  std::unique_lock lk(rkmc->rkmc_change_lock);
  // Any negative value means no time limit, while 0 returns almost at once.
  if (timeout_ms < 0) {
    rkmc->rkmc_change_cnd.wait(lk);
    return true;
  }
  return rkmc->rkmc_change_cnd.wait_for(lk, std::chrono::milliseconds(timeout_ms)) == std::cv_status::no_timeout;
}

uint32_t ravlin_metadata_cache_change_version(ravlin_t *rk) {
  std::lock_guard lk(rk->metadata_cache.rkmc_change_lock);
  return rk->metadata_cache.rkmc_change_version;
}

bool ravlin_metadata_cache_wait_change_abs(ravlin_t *rk, uint32_t stored_version,
                                           int64_t abs_timeout) {
  ravlin_metadata_cache_t *rkmc = &rk->metadata_cache;
  std::unique_lock lk(rkmc->rkmc_change_lock);
  // Only inequality is tested, so the count may wrap: going from 4294967295 to 0 still shows as a
  // change.
  auto changed = [&] { return rkmc->rkmc_change_version != stored_version; };
  // This must be tested before the subtraction, which would otherwise treat -1 as a deadline long
  // past.
  if (abs_timeout == -1) {
    rkmc->rkmc_change_cnd.wait(lk, changed);
    return true;
  }
  int64_t left = abs_timeout - ravlin_clock();
  // After the deadline there is no wait, but a change made since the version was noted is still
  // reported.
  if (left <= 0) return changed();
  // The predicate is checked before sleeping and after each wake-up, so an earlier change returns
  // at once and a stray wake-up goes back to sleep for the time left.
  return rkmc->rkmc_change_cnd.wait_for(lk, std::chrono::microseconds(left), changed);
}

void ravlin_metadata_cache_propagate_changes(ravlin_t *rk) {
  ravlin_metadata_cache_t *rkmc = &rk->metadata_cache;
  {
    std::lock_guard lk(rkmc->rkmc_change_lock);
    // The version is raised under the same mutex that waiters use for their check, so a change
    // cannot slip in between a waiter's check and its sleep.
    rkmc->rkmc_change_version++;
    rkmc->rkmc_change_cnd.notify_all();
  }
  // The triggers come after the block above has released rkmc_change_lock, so they do not run
  // under that mutex. Popping until the list is empty gives each waiter one trigger for this
  // change.
  while (auto *eonce = static_cast<ravlin_enq_once_t *>(kes_list_pop(&rkmc->rkmc_waiters)))
    ravlin_enq_once_trigger(eonce, RAVLIN_RESP_ERR_NO_ERROR, "wait metadata cache change");
}

int ravlin_metadata_cache_dump(FILE *fp, ravlin_t *rk) {
  ravlin_metadata_cache_t *rkmc = &rk->metadata_cache;
  int64_t now = ravlin_clock();
  int r = std::fprintf(fp, "Metadata cache with %d entries:\n", rkmc->rkmc_cnt);
  // Walks the expiry list, so entries print in order of insertion. The time to expiry is negative
  // for one that is overdue but not yet evicted.
  for (ravlin_metadata_cache_entry_t *e = rkmc->rkmc_expiry_head; e; e = e->rkmce_expiry_next)
    r = std::fprintf(fp, "  %s (inserted %dms ago, expires in %dms, %d partition(s), %s)%s%s\n", e->rkmce_topic.topic,
                     static_cast<int>((now - e->rkmce_ts_insert) / 1000), static_cast<int>((e->rkmce_ts_expires - now) / 1000),
                     e->rkmce_topic.partition_cnt, ravlin_metadata_cache_entry_is_valid(e) ? "valid" : "hint",
                     e->rkmce_topic.err ? " error: " : "", e->rkmce_topic.err ? ravlin_err2str(e->rkmce_topic.err) : "");
  return r;
}
