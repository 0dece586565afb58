// Topic objects: creation and look-up, reference counting (internal and
// application references), the lightweight name-only handle, names and
// patterns, the tear-down at handle destruction, and topic infos.
#include "topic/ravlin_topic.h"

#include <cinttypes>
#include <cstring>
#include <vector>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "kes/kesstring.h"
#include "metadata/ravlin_metadata.h"
#include "topic/ravlin_partition.h"

const char *ravlin_topic_state_names[] = {"unknown", "exists", "notexists", "error"};

namespace {

void fail_invalid(ravlin_topic_conf_t *conf) {
  if (conf) ravlin_topic_conf_destroy(conf);
  ravlin_set_last_error(RAVLIN_RESP_ERR__INVALID_ARG, EINVAL);
}

void list_append(ravlin_t *rk, ravlin_topic_t *rkt) {
  rkt->rkt_prev = rk->topics_tail;
  rkt->rkt_next = nullptr;
  if (rk->topics_tail)
    rk->topics_tail->rkt_next = rkt;
  else
    rk->topics_head = rkt;
  rk->topics_tail = rkt;
  rk->topic_cnt++;
}

void list_unlink(ravlin_t *rk, ravlin_topic_t *rkt) {
  if (rkt->rkt_prev)
    rkt->rkt_prev->rkt_next = rkt->rkt_next;
  else
    rk->topics_head = rkt->rkt_next;
  if (rkt->rkt_next)
    rkt->rkt_next->rkt_prev = rkt->rkt_prev;
  else
    rk->topics_tail = rkt->rkt_prev;
  rkt->rkt_next = rkt->rkt_prev = nullptr;
  rk->topic_cnt--;
}

}  // namespace

ravlin_topic_t *ravlin_topic_new0(ravlin_t *rk, const char *topic, ravlin_topic_conf_t *conf, int *existing,
                                  bool do_lock) {
  if (!topic || std::strlen(topic) > 512) {
    fail_invalid(conf);
    return nullptr;
  }
  std::unique_lock<std::shared_mutex> lk(rk->lock, std::defer_lock);
  if (do_lock) lk.lock();
  if (ravlin_topic_t *found = ravlin_topic_find(rk, topic, false)) {
    if (conf) ravlin_topic_conf_destroy(conf);
    if (existing) *existing = 1;
    return found;
  }
  if (existing) *existing = 0;

  const char *source;
  if (conf)
    source = "user-supplied";
  else if (rk->conf.topic_conf) {
    conf = ravlin_topic_conf_dup(rk->conf.topic_conf);
    source = "default_topic_conf";
  } else {
    conf = ravlin_topic_conf_new();
    source = "empty";
  }
  if (const char *errstr = ravlin_topic_conf_finalize(rk->type, &rk->conf, conf)) {
    if (do_lock) lk.unlock();
    ravlin_log(rk, RAVLIN_LOG_ERR, "TOPICCONF", "Incompatible configuration settings for topic \"%s\": %s", topic,
               errstr);
    fail_invalid(conf);
    return nullptr;
  }

  auto *rkt = new ravlin_topic_s();
  rkt->rkt_topic = ravlin_proto_str_new(topic, -1);
  rkt->rkt_rk = rk;
  rkt->rkt_ts_create = ravlin_clock();
  rkt->rkt_conf = *conf; /* the values move over */
  std::free(conf);

  // Partitioner: the application's, else the built-in one named.
  const char *pname = rkt->rkt_conf.partitioner ? rkt->rkt_conf.partitioner : "consistent_random";
  rkt->rkt_partitioner = rkt->rkt_conf.partitioner_cb ? reinterpret_cast<ravlin_partitioner_t *>(rkt->rkt_conf.partitioner_cb)
                                                      : ravlin_partitioner_by_name(pname);
  if (!rkt->rkt_partitioner) rkt->rkt_partitioner = ravlin_partitioner_by_name("consistent_random");
  bool hashing = !std::strcmp(pname, "consistent") || !std::strcmp(pname, "murmur2") || !std::strcmp(pname, "fnv1a");
  rkt->rkt_keyless_partitioner = !(rk->conf.sticky_partitioning_linger_ms > 0 && !hashing);
  rkt->rkt_msg_order_cmp = rkt->rkt_conf.queuing_strategy == 1 ? ravlin_msg_cmp_msgid_lifo : ravlin_msg_cmp_msgid;

  if (rkt->rkt_conf.compression_codec == 5) rkt->rkt_conf.compression_codec = rk->conf.compression_codec;
  int level = rkt->rkt_conf.compression_level;
  switch (rkt->rkt_conf.compression_codec) {
    case 1:
      if (level > 9) level = 9;
      break;
    case 3:
      if (level == -1) level = 0;
      if (level > 12) level = 12;
      break;
    case 4:
      if (level == -1) level = 3;
      if (level > 22) level = 22;
      break;
    default:
      level = -1;
  }
  rkt->rkt_conf.compression_level = level;

  bool stats = rk->conf.statistics_interval_ms > 0;
  kes_avg_init(&rkt->rkt_avg_batchsize, rk->conf.message_max_bytes, stats);
  kes_avg_init(&rkt->rkt_avg_batchcnt, rk->conf.batch_num_messages, stats);

  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "TOPIC", "New local topic: %.*s", rkt->rkt_topic->len, rkt->rkt_topic->str);

  kes_list_init(&rkt->rkt_desp, 16, nullptr);
  rkt->rkt_desp_refresh_intvl.fixed = 10 * 1000 * 1000;
  kes_list_init(&rkt->rkt_saved_partmsgids, 0, kes_free);
  ravlin_topic_keep(rkt); /* the caller's */
  rkt->rkt_ua = ravlin_toppar_new(rkt, RAVLIN_PARTITION_UA);
  list_append(rk, rkt);

  if (ravlin_metadata_cache_entry_t *rkmce = ravlin_metadata_cache_find(rk, topic, true);
      rkmce && !rkmce->rkmce_topic.err) {
    if (existing) *existing = 1;
    ravlin_topic_metadata_update(rkt, &rkmce->rkmce_topic, &rkmce->rkmce_topic_internal, rkmce->rkmce_ts_insert);
  }
  if (do_lock) lk.unlock();

  if (rk->conf.log.debug & RAVLIN_DBG_CONF) {
    char desc[256];
    std::snprintf(desc, sizeof desc, "Topic \"%s\" configuration (%s)", topic, source);
    ravlin_anyconf_dump_dbg(rk, RVL_TOPIC, &rkt->rkt_conf, desc);
  }
  return rkt;
}

extern "C" ravlin_topic_t *ravlin_topic_new(ravlin_t *rk, const char *topic, ravlin_topic_conf_t *conf) {
  int existing = 0;
  ravlin_topic_t *rkt = ravlin_topic_new0(rk, topic, conf, &existing, true);
  if (!rkt) return nullptr;
  if (rkt->rkt_app_refcnt.fetch_add(1) == 0) ravlin_topic_keep(rkt);
  if (!existing) ravlin_topic_leader_query(rk, rkt);
  ravlin_topic_destroy0(rkt);
  return rkt;
}

void ravlin_topic_destroy0(ravlin_topic_t *rkt) {
  int32_t prev = rkt->rkt_refcnt.fetch_sub(1, std::memory_order_acq_rel);
  if (prev <= 0) RAVLIN_CRASH(rkt->rkt_rk, "assert: refcnt sub-zero");
  if (prev == 1) ravlin_topic_destroy_final(rkt);
}

extern "C" void ravlin_topic_destroy(ravlin_topic_t *app_rkt) {
  if (!app_rkt) return;
  if (ravlin_topic_is_lw(app_rkt)) {
    ravlin_lwtopic_destroy(reinterpret_cast<ravlin_lwtopic_t *>(app_rkt));
    return;
  }
  if (app_rkt->rkt_app_refcnt.fetch_sub(1) == 1) ravlin_topic_destroy0(app_rkt);
}

void ravlin_topic_destroy_final(ravlin_topic_t *rkt) {
  ravlin_t *rk = rkt->rkt_rk;
  RAVLIN_ASSERT(rk, rkt->rkt_refcnt.load() == 0);
  {
    std::unique_lock lk(rk->lock);
    list_unlink(rk, rkt);
  }
  kes_list_destroy(&rkt->rkt_saved_partmsgids);
  RAVLIN_ASSERT(rk, kes_list_empty(&rkt->rkt_desp));
  kes_list_destroy(&rkt->rkt_desp);
  kes_avg_destroy(&rkt->rkt_avg_batchsize);
  kes_avg_destroy(&rkt->rkt_avg_batchcnt);
  std::free(rkt->rkt_p);
  ravlin_proto_str_destroy(rkt->rkt_topic);
  ravlin_topic_conf_destroy0(&rkt->rkt_conf);
  delete rkt;
}

void *ravlin_topic_handle_keep(void *app_rkt) {
  if (ravlin_topic_is_lw(app_rkt))
    static_cast<ravlin_lwtopic_t *>(app_rkt)->lrkt_refcnt.fetch_add(1);
  else
    ravlin_topic_keep(static_cast<ravlin_topic_t *>(app_rkt));
  return app_rkt;
}

void ravlin_topic_handle_destroy(void *app_rkt) {
  if (ravlin_topic_is_lw(app_rkt))
    ravlin_lwtopic_destroy(static_cast<ravlin_lwtopic_t *>(app_rkt));
  else
    ravlin_topic_destroy0(static_cast<ravlin_topic_t *>(app_rkt));
}

/* ------------------------------------------------------------------------ */
/* Look-ups */

ravlin_topic_t *ravlin_topic_find_fl(const char *, int, ravlin_t *rk, const char *topic, bool do_lock) {
  std::shared_lock<std::shared_mutex> lk(rk->lock, std::defer_lock);
  if (do_lock) lk.lock();
  size_t len = std::strlen(topic);
  for (ravlin_topic_t *rkt = rk->topics_head; rkt; rkt = rkt->rkt_next)
    if (static_cast<size_t>(rkt->rkt_topic->len) == len && !std::memcmp(rkt->rkt_topic->str, topic, len))
      return ravlin_topic_keep(rkt);
  return nullptr;
}

ravlin_topic_t *ravlin_topic_find0_fl(const char *func, int line, ravlin_t *rk, const ravlin_proto_str_t *topic) {
  std::shared_lock lk(rk->lock);
  for (ravlin_topic_t *rkt = rk->topics_head; rkt; rkt = rkt->rkt_next)
    if (rkt->rkt_topic->len == topic->len && !std::memcmp(rkt->rkt_topic->str, topic->str, static_cast<size_t>(topic->len)))
      return ravlin_topic_keep(rkt);
  (void)func;
  (void)line;
  return nullptr;
}

ravlin_topic_t *ravlin_topic_find_by_topic_id(ravlin_t *rk, const ravlin_Uuid_t *topic_id) {
  for (ravlin_topic_t *rkt = rk->topics_head; rkt; rkt = rkt->rkt_next)
    if (ravlin_Uuid_eq(&rkt->rkt_topic_id, topic_id)) return ravlin_topic_keep(rkt);
  return nullptr;
}

int ravlin_topic_cmp_rkt(const void *a, const void *b) {
  auto *x = static_cast<const ravlin_topic_t *>(a);
  auto *y = static_cast<const ravlin_topic_t *>(b);
  if (x == y) return 0;
  int32_t n = x->rkt_topic->len < y->rkt_topic->len ? x->rkt_topic->len : y->rkt_topic->len;
  int r = std::memcmp(x->rkt_topic->str, y->rkt_topic->str, static_cast<size_t>(n));
  if (r) return r < 0 ? -1 : 1;
  if (x->rkt_topic->len == y->rkt_topic->len) return 0;
  return x->rkt_topic->len < y->rkt_topic->len ? -1 : 1;
}

/* ------------------------------------------------------------------------ */
/* Lightweight handles and names */

ravlin_lwtopic_t *ravlin_lwtopic_new(ravlin_t *rk, const char *topic) {
  size_t len = std::strlen(topic);
  auto *lrkt = static_cast<ravlin_lwtopic_t *>(kes_malloc(sizeof(ravlin_lwtopic_t) + len + 1));
  std::memcpy(lrkt->lrkt_magic, "LRKT", 4);
  lrkt->lrkt_rk = rk;
  new (&lrkt->lrkt_refcnt) std::atomic<int32_t>(1);
  char *name = reinterpret_cast<char *>(lrkt + 1);
  std::memcpy(name, topic, len + 1);
  lrkt->lrkt_topic = name;
  return lrkt;
}

void ravlin_lwtopic_destroy(ravlin_lwtopic_t *lrkt) {
  RAVLIN_ASSERT(nullptr, ravlin_topic_is_lw(lrkt));
  if (lrkt->lrkt_refcnt.fetch_sub(1) == 1) std::free(lrkt);
}

ravlin_topic_t *ravlin_topic_proper(ravlin_topic_t *app_rkt) {
  if (!ravlin_topic_is_lw(app_rkt)) return app_rkt;
  auto *lrkt = reinterpret_cast<ravlin_lwtopic_t *>(app_rkt);
  return ravlin_topic_new0(lrkt->lrkt_rk, lrkt->lrkt_topic, nullptr, nullptr, true);
}

extern "C" const char *ravlin_topic_name(const ravlin_topic_t *app_rkt) {
  if (ravlin_topic_is_lw(app_rkt)) return reinterpret_cast<const ravlin_lwtopic_t *>(app_rkt)->lrkt_topic;
  return app_rkt->rkt_topic->str;
}

extern "C" void *ravlin_topic_opaque(const ravlin_topic_t *app_rkt) {
  if (!ravlin_topic_is_lw(app_rkt)) return app_rkt->rkt_conf.opaque;
  auto *lrkt = reinterpret_cast<const ravlin_lwtopic_t *>(app_rkt);
  ravlin_topic_t *rkt = ravlin_topic_find(lrkt->lrkt_rk, lrkt->lrkt_topic, true);
  if (!rkt) return nullptr;
  void *opaque = rkt->rkt_conf.opaque;
  ravlin_topic_destroy0(rkt);
  return opaque;
}

void ravlin_topic_set_state(ravlin_topic_t *rkt, int state) {
  if (state == rkt->rkt_state) return;
  ravlin_dbg(rkt->rkt_rk, RAVLIN_DBG_TOPIC, "STATE", "Topic %s changed state %s -> %s", rkt->rkt_topic->str,
             ravlin_topic_state_names[rkt->rkt_state], ravlin_topic_state_names[state]);
  if (rkt->rkt_state == RAVLIN_TOPIC_S_ERROR) rkt->rkt_err = RAVLIN_RESP_ERR_NO_ERROR;
  // Known again (or known not to exist): a refusal after it is told again.
  if (state == RAVLIN_TOPIC_S_EXISTS || state == RAVLIN_TOPIC_S_NOTEXISTS) {
    ravlin_toppar_t *rktp;
    int i;
    KES_LIST_FOREACH(rktp, &rkt->rkt_desp, i) rktp->rktp_err_told = RAVLIN_RESP_ERR_NO_ERROR;
  }
  rkt->rkt_state = state;
}

ravlin_topic_matcher::ravlin_topic_matcher(ravlin_t *rk, const char *pattern)
    : rk_(rk), pattern_(pattern), re_(nullptr, kes_regex_destroy) {
  if (is_regex()) re_.reset(kes_regex_comp(pattern, errstr_, sizeof errstr_));
}

int ravlin_topic_matcher::match(const char *topic) const {
  if (!is_regex()) return !std::strcmp(pattern_, topic);
  if (!re_) return -1;
  // A matcher failure is no match: a subscription takes no topic it may not name.
  return kes_regex_exec(re_.get(), topic) == 1;
}

bool ravlin_topic_matcher::operator()(const char *topic) const {
  int r = match(topic);
  if (r == -1)
    ravlin_dbg(rk_, RAVLIN_DBG_TOPIC, "TOPICREGEX", "Topic \"%s\" regex \"%s\" matching failed: %s", topic, pattern_,
               errstr_);
  return r == 1;
}

int ravlin_topic_match(ravlin_t *rk, const char *pattern, const char *topic) {
  return ravlin_topic_matcher(rk, pattern)(topic) ? 1 : 0;
}

/* ------------------------------------------------------------------------ */
/* Tear-down */

void ravlin_topic_partitions_remove(ravlin_topic_t *rkt) {
  std::vector<ravlin_toppar_t *> partitions;
  {
    std::shared_lock lk(rkt->rkt_lock);
    for (int32_t i = 0; i < rkt->rkt_partition_cnt; i++) partitions.push_back(ravlin_toppar_keep(rkt->rkt_p[i]));
    ravlin_toppar_t *rktp;
    int i;
    KES_LIST_FOREACH(rktp, &rkt->rkt_desp, i) partitions.push_back(ravlin_toppar_keep(rktp));
    if (rkt->rkt_ua) partitions.push_back(ravlin_toppar_keep(rkt->rkt_ua));
  }
  for (ravlin_toppar_t *rktp : partitions) {
    ravlin_msgq_t purged;
    ravlin_msgq_init(&purged);
    {
      std::lock_guard lk(rktp->rktp_lock);
      ravlin_msgq_move(&purged, &rktp->rktp_msgq);
    }
    ravlin_msgq_purge(rkt->rkt_rk, &purged); /* without delivery reports */
    ravlin_toppar_purge_and_disable_queues(rktp);
  }
  ravlin_topic_keep(rkt);
  {
    std::unique_lock lk(rkt->rkt_lock);
    ravlin_topic_partition_cnt_update(rkt, 0);
    while (ravlin_toppar_t *rktp = static_cast<ravlin_toppar_t *>(kes_list_last(&rkt->rkt_desp))) {
      std::lock_guard plk(rktp->rktp_lock);
      ravlin_toppar_desired_del(rktp);
    }
    RAVLIN_ASSERT(rkt->rkt_rk, rkt->rkt_partition_cnt == 0);
    std::free(rkt->rkt_p);
    rkt->rkt_p = nullptr;
    if (rkt->rkt_ua) {
      ravlin_toppar_t *ua = rkt->rkt_ua;
      rkt->rkt_ua = nullptr;
      partitions.push_back(ua); /* the topic's reference, dropped below */
    }
  }
  for (ravlin_toppar_t *rktp : partitions) ravlin_toppar_destroy(rktp);
  ravlin_topic_destroy0(rkt);
}

/* ------------------------------------------------------------------------ */
/* Leader queries and topic lists */

void ravlin_topic_leader_query0(ravlin_t *rk, ravlin_topic_t *rkt, bool, bool force) {
  kes_list_t topics;
  kes_list_init(&topics, 1, nullptr);
  kes_list_add(&topics, const_cast<char *>(rkt->rkt_topic->str));
  ravlin_metadata_refresh_topics(rk, nullptr, &topics, force, rk->conf.allow_auto_create_topics, false,
                                 "leader query");
  kes_list_destroy(&topics);
}

int ravlin_local_topics_to_list(ravlin_t *rk, kes_list_t *topics, int *cache_cntp) {
  std::shared_lock lk(rk->lock);
  int cnt = 0;
  for (ravlin_topic_t *rkt = rk->topics_head; rkt; rkt = rkt->rkt_next) {
    kes_list_add(topics, kes_strdup(rkt->rkt_topic->str));
    cnt++;
  }
  int cache_cnt = ravlin_metadata_cache_topics_to_list(rk, topics);
  if (cache_cntp) *cache_cntp = cache_cnt;
  return cnt + cache_cnt;
}

/* ------------------------------------------------------------------------ */
/* Topic infos */

ravlin_topic_info_t *ravlin_topic_info_new(const char *topic, int partition_cnt) {
  size_t tlen = std::strlen(topic) + 1;
  auto *ti = static_cast<ravlin_topic_info_t *>(kes_malloc(sizeof(ravlin_topic_info_t) + tlen));
  char *name = reinterpret_cast<char *>(ti + 1);
  std::memcpy(name, topic, tlen);
  ti->topic = name;
  ti->partition_cnt = partition_cnt;
  ti->partitions_internal = nullptr;
  return ti;
}

ravlin_topic_info_t *ravlin_topic_info_new_with_rack(const char *topic, int partition_cnt,
                                                     const ravlin_metadata_partition_internal_t *mdpi) {
  bool has_racks = false;
  for (int i = 0; i < partition_cnt && mdpi; i++)
    if (mdpi[i].racks_cnt > 0) has_racks = true;
  kes_tmpabuf_t tbuf;
  kes_tmpabuf_new(&tbuf, 0, true);
  kes_tmpabuf_add_alloc(&tbuf, sizeof(ravlin_topic_info_t));
  kes_tmpabuf_add_alloc(&tbuf, std::strlen(topic) + 1);
  if (has_racks) {
    kes_tmpabuf_add_alloc(&tbuf, sizeof(ravlin_topic_info_partition_t) * static_cast<size_t>(partition_cnt));
    for (int i = 0; i < partition_cnt; i++) {
      kes_tmpabuf_add_alloc(&tbuf, sizeof(char *) * mdpi[i].racks_cnt);
      for (size_t j = 0; j < mdpi[i].racks_cnt; j++) kes_tmpabuf_add_alloc(&tbuf, std::strlen(mdpi[i].racks[j]) + 1);
    }
  }
  kes_tmpabuf_finalize(&tbuf);
  auto *ti = static_cast<ravlin_topic_info_t *>(kes_tmpabuf_alloc(&tbuf, sizeof(ravlin_topic_info_t)));
  ti->topic = static_cast<char *>(kes_tmpabuf_write(&tbuf, topic, std::strlen(topic) + 1));
  ti->partition_cnt = partition_cnt;
  ti->partitions_internal = nullptr;
  if (has_racks) {
    ti->partitions_internal = static_cast<ravlin_topic_info_partition_t *>(
        kes_tmpabuf_alloc(&tbuf, sizeof(ravlin_topic_info_partition_t) * static_cast<size_t>(partition_cnt)));
    for (int i = 0; i < partition_cnt; i++) {
      ravlin_topic_info_partition_t *p = &ti->partitions_internal[i];
      p->id = mdpi[i].id;
      p->racks_cnt = mdpi[i].racks_cnt;
      p->racks = static_cast<char **>(kes_tmpabuf_alloc(&tbuf, sizeof(char *) * mdpi[i].racks_cnt));
      for (size_t j = 0; j < mdpi[i].racks_cnt; j++)
        p->racks[j] = static_cast<char *>(kes_tmpabuf_write(&tbuf, mdpi[i].racks[j], std::strlen(mdpi[i].racks[j]) + 1));
    }
  }
  return static_cast<ravlin_topic_info_t *>(kes_tmpabuf_take(&tbuf));
}

int ravlin_topic_info_cmp(const void *a, const void *b) {
  auto *x = static_cast<const ravlin_topic_info_t *>(a);
  auto *y = static_cast<const ravlin_topic_info_t *>(b);
  int r = std::strcmp(x->topic, y->topic);
  if (r) return r;
  if (x->partition_cnt != y->partition_cnt) return x->partition_cnt < y->partition_cnt ? -1 : 1;
  if (!x->partitions_internal && !y->partitions_internal) return 0;
  if (!x->partitions_internal) return 1;
  if (!y->partitions_internal) return -1;
  for (int i = 0; i < x->partition_cnt; i++) {
    const ravlin_topic_info_partition_t &p = x->partitions_internal[i], &q = y->partitions_internal[i];
    if (p.racks_cnt != q.racks_cnt) return p.racks_cnt < q.racks_cnt ? -1 : 1;
    for (size_t j = 0; j < p.racks_cnt; j++)
      if (int c = kes_strcmp(p.racks[j], q.racks[j])) return c;
  }
  return 0;
}

int ravlin_topic_info_topic_cmp(const void *topic, const void *info) {
  return std::strcmp(static_cast<const char *>(topic), static_cast<const ravlin_topic_info_t *>(info)->topic);
}

void ravlin_topic_info_destroy(ravlin_topic_info_t *ti) { std::free(ti); }
