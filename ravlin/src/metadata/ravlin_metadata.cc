// Metadata responses: the read phase that turns a response into one block
// holding the public result and its internal companion, and the apply phase
// that updates brokers, topics, the cache, the cluster and controller ids and
// the full-metadata copy. Also copies of results and their racks.
#include <thread>
#include "metadata/ravlin_metadata.h"
#include "cgrp/ravlin_cgrp_int.h"

#include <cinttypes>
#include <cstring>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_pattern.h"
#include "kes/kes_alloc.h"
#include "kes/kesstring.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

/* ------------------------------------------------------------------------ */
/* Orderings */

int ravlin_metadata_partition_id_cmp(const void *a, const void *b) {
  int32_t x = static_cast<const ravlin_metadata_partition_t *>(a)->id;
  int32_t y = static_cast<const ravlin_metadata_partition_t *>(b)->id;
  return x < y ? -1 : x > y ? 1 : 0;
}

int ravlin_metadata_partition_internal_cmp(const void *a, const void *b) {
  int32_t x = static_cast<const ravlin_metadata_partition_internal_t *>(a)->id;
  int32_t y = static_cast<const ravlin_metadata_partition_internal_t *>(b)->id;
  return x < y ? -1 : x > y ? 1 : 0;
}

int ravlin_metadata_broker_cmp(const void *a, const void *b) {
  int32_t x = static_cast<const ravlin_metadata_broker_t *>(a)->id;
  int32_t y = static_cast<const ravlin_metadata_broker_t *>(b)->id;
  return x < y ? -1 : x > y ? 1 : 0;
}

int ravlin_metadata_broker_internal_cmp(const void *a, const void *b) {
  int32_t x = static_cast<const ravlin_metadata_broker_internal_t *>(a)->id;
  int32_t y = static_cast<const ravlin_metadata_broker_internal_t *>(b)->id;
  return x < y ? -1 : x > y ? 1 : 0;
}

extern "C" void ravlin_metadata_destroy(const ravlin_metadata_t *md) { std::free(const_cast<ravlin_metadata_t *>(md)); }

void ravlin_metadata_partition_clear(ravlin_metadata_partition_t *rkmp) {
  std::free(rkmp->isrs);
  std::free(rkmp->replicas);
  rkmp->isrs = rkmp->replicas = nullptr;
}

bool ravlin_has_reliable_leader_epochs(ravlin_broker_t *rkb) {
  return ravlin_broker_ApiVersion_supported(rkb, RAVLINP_Metadata, 0, 9, nullptr) == 9;
}

namespace {

/* A zero-terminated copy of a protocol string in the arena; nullptr for a
 * null string. False when it does not fit (parse failure logged). */
bool tab_str(kes_tmpabuf_t *tbuf, ravlin_buf_t *rkbuf, const ravlin_proto_str_t *s, char **out) {
  *out = nullptr;
  if (s->len < 0) return true;
  size_t need = static_cast<size_t>(s->len) + 1;
  if (tbuf->failed || tbuf->of + kes_tmpabuf_round(need) > tbuf->size) {
    ravlin_buf_parse_fail(rkbuf, "Not enough room in tmpabuf: %zu+%zu > %zu", tbuf->of, need, tbuf->size);
    return false;
  }
  char *p = static_cast<char *>(kes_tmpabuf_alloc(tbuf, need));
  if (s->len) std::memcpy(p, s->str, static_cast<size_t>(s->len));
  p[s->len] = '\0';
  *out = p;
  return true;
}

/* The sorted, duplicate-free racks of the replicas of each partition of a topic. */
void populate_topic_racks(kes_tmpabuf_t *tbuf, int topic_idx, ravlin_metadata_internal_t *mdi) {
  ravlin_metadata_topic_t *mdt = &mdi->metadata.topics[topic_idx];
  ravlin_metadata_topic_internal_t *mdti = &mdi->topics[topic_idx];
  for (int i = 0; i < mdt->partition_cnt; i++) {
    ravlin_metadata_partition_t *mdp = &mdt->partitions[i];
    ravlin_metadata_partition_internal_t *mdpi = &mdti->partitions[i];
    mdpi->racks = nullptr;
    mdpi->racks_cnt = 0;
    if (mdp->replica_cnt <= 0) continue;
    kes_list_t racks;
    kes_list_init(&racks, mdp->replica_cnt, nullptr);
    for (int j = 0; j < mdp->replica_cnt; j++) {
      ravlin_metadata_broker_internal_t key{mdp->replicas[j], nullptr};
      auto *b = static_cast<ravlin_metadata_broker_internal_t *>(
          bsearch(&key, mdi->brokers, static_cast<size_t>(mdi->metadata.broker_cnt), sizeof(*mdi->brokers),
                  ravlin_metadata_broker_internal_cmp));
      if (b && b->rack_id) kes_list_add(&racks, b->rack_id);
    }
    kes_list_t *rp = &racks;
    kes_list_sort(rp, kes_list_cmp_str);
    // Drop adjacent duplicates (the list frees nothing: the texts are the brokers').
    for (int j = kes_list_cnt(rp) - 1; j > 0; j--)
      if (!std::strcmp(static_cast<char *>(kes_list_elem(rp, j)), static_cast<char *>(kes_list_elem(rp, j - 1))))
        kes_list_remove_elem(rp, j);
    if (kes_list_cnt(rp) > 0) {
      mdpi->racks = static_cast<char **>(kes_tmpabuf_alloc(tbuf, sizeof(char *) * static_cast<size_t>(kes_list_cnt(rp))));
      if (mdpi->racks) {
        for (int j = 0; j < kes_list_cnt(rp); j++) mdpi->racks[j] = static_cast<char *>(kes_list_elem(rp, j));
        mdpi->racks_cnt = static_cast<size_t>(kes_list_cnt(rp));
      }
    }
    kes_list_destroy(&racks);
  }
}

#define METADATA_ALLOC(PTR, SIZE, ...)                                      \
  do {                                                                      \
    size_t sz_ = (SIZE);                                                    \
    if (!((PTR) = static_cast<decltype(PTR)>(kes_tmpabuf_alloc(&tbuf, sz_))) && sz_) { \
      ravlin_buf_parse_fail(rkbuf, __VA_ARGS__);                            \
      goto fail;                                                            \
    }                                                                       \
  } while (0)

}  // namespace

ravlin_resp_err_t ravlin_parse_Metadata_read(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf, bool compute_racks,
                                             ravlin_metadata_internal_t **mdip) {
  const int16_t v = rkbuf->reqhdr.ApiVersion;
  bool reliable_epochs = rkb ? ravlin_has_reliable_leader_epochs(rkb) : true;
  char bname[256] = "";
  int32_t bid = -1;
  if (rkb) {
    std::lock_guard lk(rkb->lock);
    bid = rkb->nodeid;
    std::snprintf(bname, sizeof bname, "%s", rkb->name);
  }
  size_t totlen = rkbuf->totlen ? rkbuf->totlen : kes_buf_len(&rkbuf->buf);
  size_t size = kes_tmpabuf_round(sizeof(ravlin_metadata_internal_t)) + kes_tmpabuf_round(std::strlen(bname) + 1) +
                kes_tmpabuf_round(totlen * (compute_racks ? 5 : 4));
  kes_tmpabuf_t tbuf;
  kes_tmpabuf_new(&tbuf, size, false);
  kes_tmpabuf_finalize(&tbuf);

  auto *mdi = static_cast<ravlin_metadata_internal_t *>(kes_tmpabuf_alloc(&tbuf, sizeof(ravlin_metadata_internal_t)));
  ravlin_metadata_t *md = &mdi->metadata;
  int32_t broker_cnt = 0, topic_cnt = 0;
  ravlin_proto_str_t cluster_id;
  md->orig_broker_id = bid;
  md->orig_broker_name = static_cast<char *>(kes_tmpabuf_write(&tbuf, bname, std::strlen(bname) + 1));
  mdi->controller_id = -1;
  mdi->cluster_authorized_operations = -1;

  if (v >= 3) ravlin_buf_read_throttle_time(rkbuf);
  if (!ravlin_buf_read_arraycnt(rkbuf, &broker_cnt, 10000)) goto fail;
  if (broker_cnt < 0) broker_cnt = 0;
  md->broker_cnt = broker_cnt;
  METADATA_ALLOC(md->brokers, sizeof(*md->brokers) * static_cast<size_t>(broker_cnt), "%d brokers: tmpabuf memory shortage", broker_cnt);
  METADATA_ALLOC(mdi->brokers, sizeof(*mdi->brokers) * static_cast<size_t>(broker_cnt), "%d internal brokers: tmpabuf memory shortage", broker_cnt);
  METADATA_ALLOC(mdi->brokers_sorted, sizeof(*mdi->brokers_sorted) * static_cast<size_t>(broker_cnt), "%d sorted brokers: tmpabuf memory shortage", broker_cnt);
  for (int32_t i = 0; i < broker_cnt; i++) {
    ravlin_proto_str_t host, rack{-1, nullptr};
    int32_t port = 0;
    ravlin_buf_read_i32(rkbuf, &md->brokers[i].id);
    ravlin_buf_read_str(rkbuf, &host);
    ravlin_buf_read_i32(rkbuf, &port);
    md->brokers[i].port = port;
    if (v >= 1) ravlin_buf_read_str(rkbuf, &rack);
    if (v >= 9) ravlin_buf_skip_tags(rkbuf);
    if (rkbuf->err) goto fail;
    if (!tab_str(&tbuf, rkbuf, &host, &md->brokers[i].host)) goto fail;
    mdi->brokers[i].id = md->brokers[i].id;
    if (!tab_str(&tbuf, rkbuf, &rack, &mdi->brokers[i].rack_id)) goto fail;
  }
  cluster_id = {-1, nullptr};
  if (v >= 2) ravlin_buf_read_str(rkbuf, &cluster_id);
  if (v >= 1) ravlin_buf_read_i32(rkbuf, &mdi->controller_id);
  if (rkbuf->err) goto fail;
  if (!tab_str(&tbuf, rkbuf, &cluster_id, &mdi->cluster_id)) goto fail;
  if (rkb)
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_METADATA, "METADATA", "ClusterId: %.*s, ControllerId: %" PRId32,
                   cluster_id.len > 0 ? cluster_id.len : 0, cluster_id.str ? cluster_id.str : "", mdi->controller_id);
  if (broker_cnt > 0) {
    qsort(mdi->brokers, static_cast<size_t>(broker_cnt), sizeof(*mdi->brokers), ravlin_metadata_broker_internal_cmp);
    std::memcpy(mdi->brokers_sorted, md->brokers, sizeof(*md->brokers) * static_cast<size_t>(broker_cnt));
    qsort(mdi->brokers_sorted, static_cast<size_t>(broker_cnt), sizeof(*mdi->brokers_sorted), ravlin_metadata_broker_cmp);
  }

  if (!ravlin_buf_read_arraycnt(rkbuf, &topic_cnt, 1000000)) goto fail;
  if (topic_cnt < 0) topic_cnt = 0;
  if (rkb)
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_METADATA, "METADATA", "%i brokers, %i topics", static_cast<int>(broker_cnt),
                   static_cast<int>(topic_cnt));
  md->topic_cnt = topic_cnt;
  METADATA_ALLOC(md->topics, sizeof(*md->topics) * static_cast<size_t>(topic_cnt), "%d topics: tmpabuf memory shortage", topic_cnt);
  METADATA_ALLOC(mdi->topics, sizeof(*mdi->topics) * static_cast<size_t>(topic_cnt), "%d internal topics: tmpabuf memory shortage", topic_cnt);
  for (int32_t i = 0; i < topic_cnt; i++) {
    ravlin_metadata_topic_t *mdt = &md->topics[i];
    ravlin_metadata_topic_internal_t *mdti = &mdi->topics[i];
    int16_t err = 0;
    ravlin_proto_str_t name;
    int32_t part_cnt = 0;
    ravlin_buf_read_i16(rkbuf, &err);
    mdt->err = static_cast<ravlin_resp_err_t>(err);
    ravlin_buf_read_str(rkbuf, &name);
    if (v >= 10) {
      uint8_t id[16];
      ravlin_buf_read_uuid(rkbuf, id);
      mdti->topic_id = ravlin_Uuid_from_bytes(id);
    }
    if (v >= 1) ravlin_buf_read_bool(rkbuf, &mdti->is_internal);
    if (rkbuf->err || !tab_str(&tbuf, rkbuf, &name, &mdt->topic)) goto fail;
    if (!ravlin_buf_read_arraycnt(rkbuf, &part_cnt, 100000)) goto fail;
    if (part_cnt < 0) part_cnt = 0;
    mdt->partition_cnt = part_cnt;
    METADATA_ALLOC(mdt->partitions, sizeof(*mdt->partitions) * static_cast<size_t>(part_cnt),
                   "%s: %d partitions: tmpabuf memory shortage", mdt->topic ? mdt->topic : "", part_cnt);
    METADATA_ALLOC(mdti->partitions, sizeof(*mdti->partitions) * static_cast<size_t>(part_cnt),
                   "%s: %d internal partitions: tmpabuf memory shortage", mdt->topic ? mdt->topic : "", part_cnt);
    for (int32_t j = 0; j < part_cnt; j++) {
      ravlin_metadata_partition_t *mdp = &mdt->partitions[j];
      ravlin_metadata_partition_internal_t *mdpi = &mdti->partitions[j];
      int16_t perr = 0;
      ravlin_buf_read_i16(rkbuf, &perr);
      mdp->err = static_cast<ravlin_resp_err_t>(perr);
      ravlin_buf_read_i32(rkbuf, &mdp->id);
      ravlin_buf_read_i32(rkbuf, &mdp->leader);
      mdpi->id = mdp->id;
      mdpi->leader_epoch = -1;
      if (v >= 7) {
        int32_t epoch;
        ravlin_buf_read_i32(rkbuf, &epoch);
        if (reliable_epochs) mdpi->leader_epoch = epoch;
      }
      int32_t n;
      if (!ravlin_buf_read_arraycnt(rkbuf, &n, 10000)) goto fail;
      mdp->replica_cnt = n > 0 ? n : 0;
      METADATA_ALLOC(mdp->replicas, sizeof(int32_t) * static_cast<size_t>(mdp->replica_cnt),
                     "%s [%" PRId32 "]: %d replicas: tmpabuf memory shortage", mdt->topic ? mdt->topic : "", mdp->id,
                     mdp->replica_cnt);
      for (int k = 0; k < mdp->replica_cnt; k++) ravlin_buf_read_i32(rkbuf, &mdp->replicas[k]);
      if (!ravlin_buf_read_arraycnt(rkbuf, &n, 10000)) goto fail;
      mdp->isr_cnt = n > 0 ? n : 0;
      METADATA_ALLOC(mdp->isrs, sizeof(int32_t) * static_cast<size_t>(mdp->isr_cnt),
                     "%s [%" PRId32 "]: %d isrs: tmpabuf memory shortage", mdt->topic ? mdt->topic : "", mdp->id,
                     mdp->isr_cnt);
      for (int k = 0; k < mdp->isr_cnt; k++) ravlin_buf_read_i32(rkbuf, &mdp->isrs[k]);
      if (v >= 5) {
        if (!ravlin_buf_read_arraycnt(rkbuf, &n, 10000)) goto fail;
        if (n > 0) ravlin_buf_skip(rkbuf, 4 * static_cast<size_t>(n));
      }
      if (v >= 9) ravlin_buf_skip_tags(rkbuf);
      if (rkbuf->err) goto fail;
    }
    mdti->topic_authorized_operations = -1;
    if (v >= 8) ravlin_buf_read_i32(rkbuf, &mdti->topic_authorized_operations);
    if (v >= 9) ravlin_buf_skip_tags(rkbuf);
    if (rkbuf->err) goto fail;
    if (part_cnt > 0) {
      qsort(mdt->partitions, static_cast<size_t>(part_cnt), sizeof(*mdt->partitions), ravlin_metadata_partition_id_cmp);
      qsort(mdti->partitions, static_cast<size_t>(part_cnt), sizeof(*mdti->partitions),
            ravlin_metadata_partition_internal_cmp);
    }
  }
  if (v >= 8 && v <= 10) ravlin_buf_read_i32(rkbuf, &mdi->cluster_authorized_operations);
  if (v >= 9) ravlin_buf_skip_tags(rkbuf);
  if (rkbuf->err) goto fail;

  if (compute_racks)
    for (int32_t i = 0; i < topic_cnt; i++) populate_topic_racks(&tbuf, i, mdi);
  mdi->block_size = size;
  *mdip = static_cast<ravlin_metadata_internal_t *>(kes_tmpabuf_take(&tbuf));
  return RAVLIN_RESP_ERR_NO_ERROR;

fail:
  kes_tmpabuf_destroy(&tbuf);
  return rkbuf->err ? rkbuf->err : RAVLIN_RESP_ERR__BAD_MSG;
}

void ravlin_parse_Metadata_update_topic(ravlin_broker_t *rkb, const ravlin_metadata_topic_t *mdt,
                                        const ravlin_metadata_topic_internal_t *mdit) {
  // A topic asked for by id may come back without a name.
  const char *name = mdt->topic ? mdt->topic : ravlin_Uuid_base64str(&mdit->topic_id);
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_METADATA, "METADATA", "  Topic %s with %i partitions%s%s", name,
                 mdt->partition_cnt, mdt->err ? ": " : "", mdt->err ? ravlin_err2str(mdt->err) : "");
  if (mdt->err == RAVLIN_RESP_ERR_LEADER_NOT_AVAILABLE && mdt->partition_cnt == 0) {
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "METADATA", "Temporary error in metadata reply for topic %s (PartCnt %i): %s: ignoring",
                   name, mdt->partition_cnt, ravlin_err2str(mdt->err));
    return;
  }
  ravlin_topic_metadata_update2(rkb, mdt, mdit);
}

ravlin_resp_err_t ravlin_parse_Metadata0(ravlin_broker_t *rkb, ravlin_buf_t *request, ravlin_buf_t *rkbuf,
                                         ravlin_metadata_internal_t **mdip, kes_list_t *request_topics,
                                         const char *reason) {
  ravlin_t *rk = rkb->rk;
  bool has_client_rack = rk->conf.client_rack && rk->conf.client_rack->len > 0;
  const kes_list_t *topics = request_topics;
  const kes_list_t *topic_ids = nullptr;
  bool all_topics = false, force_racks = false, cgrp_update = false;
  if (request) {
    ravlin_buf_metadata_t *p = &request->u.Metadata;
    topics = p->topics;
    topic_ids = p->topic_ids;
    all_topics = p->all_topics;
    force_racks = p->force_racks;
    cgrp_update = p->cgrp_update && rk->cgrp;
    reason = p->reason;
  }
  if (!reason) reason = "(no reason)";
  bool compute_racks = has_client_rack || force_racks;

  if (ravlin_terminating(rk)) {
    *mdip = nullptr;
    return RAVLIN_RESP_ERR_NO_ERROR;
  }
  RAVLIN_ASSERT(rk, std::this_thread::get_id() == rk->thread_id);

  kes_list_t missing_topics, missing_ids;
  kes_list_init(&missing_topics, topics ? kes_list_cnt(topics) : 0, kes_free);
  kes_list_init(&missing_ids, topic_ids ? kes_list_cnt(topic_ids) : 0, kes_free);
  const char *name;
  const ravlin_Uuid_t *id;
  int i;
  if (topics) KES_LIST_FOREACH(name, topics, i) kes_list_add(&missing_topics, kes_strdup(name));
  if (topic_ids)
    KES_LIST_FOREACH(id, topic_ids, i) {
      auto *c = static_cast<ravlin_Uuid_t *>(kes_malloc(sizeof(ravlin_Uuid_t)));
      *c = *id;
      kes_list_add(&missing_ids, c);
    }

  ravlin_metadata_internal_t *mdi = nullptr;
  ravlin_resp_err_t err = ravlin_parse_Metadata_read(rkb, rkbuf, compute_racks, &mdi);
  if (err) goto fail;
  {
    ravlin_metadata_t *md = &mdi->metadata;
    for (int b = 0; b < md->broker_cnt; b++) {
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_METADATA, "METADATA", "  Broker #%i/%i: %s:%i NodeId %" PRId32, b, md->broker_cnt,
                     md->brokers[b].host, md->brokers[b].port, md->brokers[b].id);
      ravlin_broker_update(rk, rkb->proto, &md->brokers[b], nullptr);
    }
    if (md->broker_cnt == 0 && md->topic_cnt == 0) {
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_METADATA, "METADATA", "No brokers or topics in metadata: should retry");
      err = RAVLIN_RESP_ERR__PARTIAL;
      goto fail;
    }

    int changes = 0;
    for (int t = 0; t < md->topic_cnt; t++) {
      const ravlin_metadata_topic_t *mdt = &md->topics[t];
      const ravlin_metadata_topic_internal_t *mdti = &mdi->topics[t];
      if (mdt->topic && rk->conf.topic_blacklist && ravlin_pattern_excludes(rk->conf.topic_blacklist, mdt->topic)) {
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC | RAVLIN_DBG_METADATA, "BLACKLIST",
                       "Ignoring blacklisted topic \"%s\" in metadata", mdt->topic);
        continue;
      }
      if (mdt->topic || !ravlin_Uuid_is_zero(&mdti->topic_id)) ravlin_parse_Metadata_update_topic(rkb, mdt, mdti);
      if (mdt->topic) {
        char *found = static_cast<char *>(kes_list_remove_cmp(&missing_topics, mdt->topic, kes_list_cmp_str));
        std::free(found);
      }
      if (!ravlin_Uuid_is_zero(&mdti->topic_id)) {
        auto *found = static_cast<ravlin_Uuid_t *>(kes_list_remove_cmp(
            &missing_ids, const_cast<ravlin_Uuid_t *>(&mdti->topic_id), ravlin_Uuid_ptr_cmp));
        std::free(found);
      }
      std::unique_lock lk(rk->lock);
      changes += ravlin_metadata_cache_topic_update(rk, mdt, mdti, false, has_client_rack, mdi->brokers,
                                                    static_cast<size_t>(md->broker_cnt), all_topics);
    }

    int requested = topics ? kes_list_cnt(topics) : 0;
    if (kes_list_cnt(&missing_topics) > 0) {
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "METADATA", "%d/%d requested topic(s) seen in metadata (lookup by name)",
                     requested - kes_list_cnt(&missing_topics), requested);
      KES_LIST_FOREACH(name, &missing_topics, i) {
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "METADATA", "wanted %s", name);
        if (ravlin_topic_t *rkt = ravlin_topic_find(rk, name, true)) {
          {
            std::unique_lock tlk(rkt->rkt_lock);
            ravlin_topic_set_notexists(rkt, RAVLIN_RESP_ERR__UNKNOWN_TOPIC);
          }
          ravlin_topic_destroy0(rkt);
        }
      }
    }
    if (kes_list_cnt(&missing_ids) > 0) {
      int requested_ids = topic_ids ? kes_list_cnt(topic_ids) : 0;
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "METADATA", "%d/%d requested topic(s) seen in metadata (lookup by id)",
                     requested_ids - kes_list_cnt(&missing_ids), requested_ids);
      KES_LIST_FOREACH(id, &missing_ids, i) {
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_TOPIC, "METADATA", "wanted %s", ravlin_Uuid_base64str(id));
        ravlin_topic_t *rkt;
        {
          std::shared_lock lk(rk->lock);
          rkt = ravlin_topic_find_by_topic_id(rk, id);
        }
        if (rkt) {
          {
            std::unique_lock tlk(rkt->rkt_lock);
            ravlin_topic_set_notexists(rkt, RAVLIN_RESP_ERR__UNKNOWN_TOPIC);
          }
          ravlin_topic_destroy0(rkt);
        }
      }
    }

    bool controller_changed = false;
    {
      std::unique_lock lk(rk->lock);
      rk->ts_metadata = ravlin_clock();
      if (mdi->cluster_id && *mdi->cluster_id && (!rk->cluster_id || std::strcmp(rk->cluster_id, mdi->cluster_id))) {
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_GENERIC | RAVLIN_DBG_BROKER, "CLUSTERID", "ClusterId update \"%s\" -> \"%s\"",
                       rk->cluster_id ? rk->cluster_id : "", mdi->cluster_id);
        if (rk->cluster_id) {
          ravlin_log(rk, RAVLIN_LOG_WARNING, "CLUSTERID",
                     "Broker %s reports different ClusterId \"%s\" than previously known \"%s\": a client must not "
                     "be simultaneously connected to multiple clusters",
                     ravlin_broker_name(rkb), mdi->cluster_id, rk->cluster_id);
          std::free(rk->cluster_id);
        }
        rk->cluster_id = kes_strdup(mdi->cluster_id);
        changes++;
      }
      if (mdi->controller_id != rk->controller_id) {
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "CONTROLLERID", "ControllerId update %" PRId32 " -> %" PRId32,
                       rk->controller_id, mdi->controller_id);
        rk->controller_id = mdi->controller_id;
        controller_changed = true;
      }
      if (all_topics) {
        ravlin_metadata_cache_purge_all_hints(rk);
        if (rk->full_metadata) std::free(rk->full_metadata);
        rk->full_metadata = has_client_rack ? ravlin_metadata_copy_add_racks(mdi, mdi->block_size)
                                            : ravlin_metadata_copy(mdi, mdi->block_size);
        rk->ts_full_metadata = rk->ts_metadata;
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_METADATA, "METADATA", "Caching full metadata with %d broker(s) and %d topic(s): %s",
                       md->broker_cnt, md->topic_cnt, reason);
      }
      if (topics) ravlin_metadata_cache_purge_hints(rk, topics);
      if (topic_ids) ravlin_metadata_cache_purge_hints_by_id(rk, topic_ids);
      if (changes > 0) {
        ravlin_metadata_cache_propagate_changes(rk);
        ravlin_metadata_cache_expiry_start(rk);
      }
    }
    if (controller_changed) ravlin_brokers_broadcast_state_change(rk);
    /* The consumer group checks its subscription when what it matches
     * against changed: the cached topics, or the copy of the full metadata
     * that a pattern subscription is matched against. */
    const bool asked = (topics && kes_list_cnt(topics) > 0) || (topic_ids && kes_list_cnt(topic_ids) > 0) || all_topics;
    if (cgrp_update && asked && (changes > 0 || all_topics) && rk->cgrp &&
        std::this_thread::get_id() == rk->thread_id && !rk->cgrp->rkcg_terminated.load())
      ravlin_cgrp_metadata_update_check(rk->cgrp, true);
    if (rk->conf.enable_idempotence) {
      std::unique_lock lk(rk->lock);
      ravlin_idemp_pid_fsm(rk);
    }
  }
  kes_list_destroy(&missing_topics);
  kes_list_destroy(&missing_ids);
  *mdip = mdi;
  return RAVLIN_RESP_ERR_NO_ERROR;

fail:
  {
    std::unique_lock lk(rk->lock);
    if (topics) ravlin_metadata_cache_purge_hints(rk, topics);
    if (topic_ids) ravlin_metadata_cache_purge_hints_by_id(rk, topic_ids);
  }
  kes_list_destroy(&missing_topics);
  kes_list_destroy(&missing_ids);
  std::free(mdi);
  return err;
}

ravlin_resp_err_t ravlin_parse_Metadata(ravlin_broker_t *rkb, ravlin_buf_t *request, ravlin_buf_t *rkbuf,
                                        ravlin_metadata_internal_t **mdip) {
  return ravlin_parse_Metadata0(rkb, request, rkbuf, mdip, nullptr, nullptr);
}

ravlin_resp_err_t ravlin_parse_Metadata_admin(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf, kes_list_t *request_topics,
                                              ravlin_metadata_internal_t **mdip) {
  return ravlin_parse_Metadata0(rkb, nullptr, rkbuf, mdip, request_topics, "(admin request)");
}

/* ------------------------------------------------------------------------ */
/* Copies */

ravlin_metadata_internal_t *ravlin_metadata_copy_internal(const ravlin_metadata_internal_t *src, size_t size,
                                                          bool populate_racks) {
  const ravlin_metadata_t *smd = &src->metadata;
  kes_tmpabuf_t tbuf;
  kes_tmpabuf_new(&tbuf, size, true);
  kes_tmpabuf_finalize(&tbuf);
  auto *mdi = static_cast<ravlin_metadata_internal_t *>(kes_tmpabuf_write(&tbuf, src, sizeof(*src)));
  ravlin_metadata_t *md = &mdi->metadata;
  auto dup = [&](const char *s) -> char * {
    return s ? static_cast<char *>(kes_tmpabuf_write(&tbuf, s, std::strlen(s) + 1)) : nullptr;
  };
  md->orig_broker_name = dup(smd->orig_broker_name);
  md->brokers = static_cast<ravlin_metadata_broker_t *>(
      kes_tmpabuf_write(&tbuf, smd->brokers, sizeof(*smd->brokers) * static_cast<size_t>(smd->broker_cnt)));
  for (int i = 0; i < md->broker_cnt; i++) md->brokers[i].host = dup(smd->brokers[i].host);
  mdi->brokers = static_cast<ravlin_metadata_broker_internal_t *>(
      kes_tmpabuf_write(&tbuf, src->brokers, sizeof(*src->brokers) * static_cast<size_t>(smd->broker_cnt)));
  for (int i = 0; i < md->broker_cnt; i++) mdi->brokers[i].rack_id = dup(src->brokers[i].rack_id);
  mdi->brokers_sorted = static_cast<ravlin_metadata_broker_t *>(
      kes_tmpabuf_write(&tbuf, src->brokers_sorted, sizeof(*src->brokers_sorted) * static_cast<size_t>(smd->broker_cnt)));
  for (int i = 0; i < md->broker_cnt; i++) mdi->brokers_sorted[i].host = dup(src->brokers_sorted[i].host);
  mdi->cluster_id = dup(src->cluster_id);
  md->topics = static_cast<ravlin_metadata_topic_t *>(
      kes_tmpabuf_write(&tbuf, smd->topics, sizeof(*smd->topics) * static_cast<size_t>(smd->topic_cnt)));
  mdi->topics = static_cast<ravlin_metadata_topic_internal_t *>(
      kes_tmpabuf_write(&tbuf, src->topics, sizeof(*src->topics) * static_cast<size_t>(smd->topic_cnt)));
  for (int i = 0; i < md->topic_cnt; i++) {
    ravlin_metadata_topic_t *t = &md->topics[i];
    const ravlin_metadata_topic_t *st = &smd->topics[i];
    t->topic = dup(st->topic);
    size_t pcnt = static_cast<size_t>(st->partition_cnt);
    t->partitions = static_cast<ravlin_metadata_partition_t *>(
        kes_tmpabuf_write(&tbuf, st->partitions, sizeof(*st->partitions) * pcnt));
    for (size_t j = 0; j < pcnt; j++) {
      t->partitions[j].replicas = static_cast<int32_t *>(
          kes_tmpabuf_write(&tbuf, st->partitions[j].replicas, sizeof(int32_t) * static_cast<size_t>(st->partitions[j].replica_cnt)));
      t->partitions[j].isrs = static_cast<int32_t *>(
          kes_tmpabuf_write(&tbuf, st->partitions[j].isrs, sizeof(int32_t) * static_cast<size_t>(st->partitions[j].isr_cnt)));
    }
    mdi->topics[i].partitions = static_cast<ravlin_metadata_partition_internal_t *>(
        kes_tmpabuf_write(&tbuf, src->topics[i].partitions, sizeof(*src->topics[i].partitions) * pcnt));
    for (size_t j = 0; j < pcnt; j++) {
      mdi->topics[i].partitions[j].racks = nullptr;
      mdi->topics[i].partitions[j].racks_cnt = 0;
    }
    if (populate_racks) populate_topic_racks(&tbuf, i, mdi);
  }
  return static_cast<ravlin_metadata_internal_t *>(kes_tmpabuf_take(&tbuf));
}

ravlin_metadata_internal_t *ravlin_metadata_copy(const ravlin_metadata_internal_t *mdi, size_t size) {
  return ravlin_metadata_copy_internal(mdi, size, false);
}

ravlin_metadata_internal_t *ravlin_metadata_copy_add_racks(const ravlin_metadata_internal_t *mdi, size_t size) {
  return ravlin_metadata_copy_internal(mdi, size, true);
}

void ravlin_metadata_log(ravlin_t *rk, const char *fac, const ravlin_metadata_t *md) {
  if (!(rk->conf.log.debug & RAVLIN_DBG_METADATA)) return;
  ravlin_dbg(rk, RAVLIN_DBG_METADATA, fac, "Metadata with %d broker(s) and %d topic(s):", md->broker_cnt, md->topic_cnt);
  for (int i = 0; i < md->broker_cnt; i++)
    ravlin_dbg(rk, RAVLIN_DBG_METADATA, fac, "  Broker #%i/%i: %s:%i NodeId %" PRId32, i, md->broker_cnt,
               md->brokers[i].host, md->brokers[i].port, md->brokers[i].id);
  for (int i = 0; i < md->topic_cnt; i++)
    ravlin_dbg(rk, RAVLIN_DBG_METADATA, fac, "  Topic #%i/%i: %s with %i partitions%s%s", i, md->topic_cnt,
               md->topics[i].topic, md->topics[i].partition_cnt, md->topics[i].err ? ": " : "",
               md->topics[i].err ? ravlin_err2str(md->topics[i].err) : "");
}
