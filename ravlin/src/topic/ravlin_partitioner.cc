// Partitioners: the built-in ones and the message partitioner, the one place
// where a produced message meets its partition (with sticky partitioning of
// keyless messages).
#include <zlib.h>

#include <cinttypes>
#include <cstring>

#include "core/ravlin_handle.h"
#include "kes/kesmurmur2.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

extern "C" int32_t ravlin_msg_partitioner_random(const ravlin_topic_t *rkt, const void *, size_t, int32_t partition_cnt,
                                                 void *, void *) {
  int32_t p = kes_jitter(0, partition_cnt - 1);
  if (ravlin_topic_partition_available(rkt, p)) return p;
  return kes_jitter(0, partition_cnt - 1);
}

extern "C" int32_t ravlin_msg_partitioner_consistent(const ravlin_topic_t *, const void *key, size_t keylen,
                                                     int32_t partition_cnt, void *, void *) {
  uint32_t h = static_cast<uint32_t>(crc32(0, static_cast<const Bytef *>(key), static_cast<uInt>(keylen)));
  return static_cast<int32_t>(h % static_cast<uint32_t>(partition_cnt));
}

extern "C" int32_t ravlin_msg_partitioner_consistent_random(const ravlin_topic_t *rkt, const void *key, size_t keylen,
                                                            int32_t partition_cnt, void *rkt_opaque, void *msg_opaque) {
  if (keylen == 0) return ravlin_msg_partitioner_random(rkt, key, keylen, partition_cnt, rkt_opaque, msg_opaque);
  return ravlin_msg_partitioner_consistent(rkt, key, keylen, partition_cnt, rkt_opaque, msg_opaque);
}

extern "C" int32_t ravlin_msg_partitioner_murmur2(const ravlin_topic_t *, const void *key, size_t keylen,
                                                  int32_t partition_cnt, void *, void *) {
  uint32_t h = kes_murmur2(key, keylen) & 0x7fffffff;
  return static_cast<int32_t>(h % static_cast<uint32_t>(partition_cnt));
}

extern "C" int32_t ravlin_msg_partitioner_murmur2_random(const ravlin_topic_t *rkt, const void *key, size_t keylen,
                                                         int32_t partition_cnt, void *rkt_opaque, void *msg_opaque) {
  if (!key) return ravlin_msg_partitioner_random(rkt, key, keylen, partition_cnt, rkt_opaque, msg_opaque);
  return ravlin_msg_partitioner_murmur2(rkt, key, keylen, partition_cnt, rkt_opaque, msg_opaque);
}

extern "C" int32_t ravlin_msg_partitioner_fnv1a(const ravlin_topic_t *, const void *key, size_t keylen,
                                                int32_t partition_cnt, void *, void *) {
  return static_cast<int32_t>(kes_fnv1a(key, keylen) % static_cast<uint32_t>(partition_cnt));
}

extern "C" int32_t ravlin_msg_partitioner_fnv1a_random(const ravlin_topic_t *rkt, const void *key, size_t keylen,
                                                       int32_t partition_cnt, void *rkt_opaque, void *msg_opaque) {
  if (!key) return ravlin_msg_partitioner_random(rkt, key, keylen, partition_cnt, rkt_opaque, msg_opaque);
  return ravlin_msg_partitioner_fnv1a(rkt, key, keylen, partition_cnt, rkt_opaque, msg_opaque);
}

ravlin_partitioner_t *ravlin_partitioner_by_name(const char *name) {
  static const struct {
    const char *name;
    ravlin_partitioner_t *fn;
  } kTable[] = {
      {"random", ravlin_msg_partitioner_random},
      {"consistent", ravlin_msg_partitioner_consistent},
      {"consistent_random", ravlin_msg_partitioner_consistent_random},
      {"murmur2", ravlin_msg_partitioner_murmur2},
      {"murmur2_random", ravlin_msg_partitioner_murmur2_random},
      {"fnv1a", ravlin_msg_partitioner_fnv1a},
      {"fnv1a_random", ravlin_msg_partitioner_fnv1a_random},
  };
  for (const auto &e : kTable)
    if (!std::strcmp(e.name, name)) return e.fn;
  return nullptr;
}

int32_t ravlin_msg_sticky_partition(ravlin_topic_t *rkt, const void *key, size_t keylen, int32_t partition_cnt,
                                    int64_t now) {
  ravlin_t *rk = rkt->rkt_rk;
  int32_t sticky = rkt->rkt_sticky_partition.load(std::memory_order_relaxed);
  int64_t last = rkt->rkt_sticky_ts_last.load(std::memory_order_relaxed);
  if (!now) now = ravlin_clock();
  int64_t interval = static_cast<int64_t>(rk->conf.sticky_partitioning_linger_ms) * 1000;
  // A sticky partition that lost its leader is abandoned at once (the
  // availability test of ravlin_topic_partition_available, inline).
  bool avail = sticky >= 0 && sticky < rkt->rkt_partition_cnt && rkt->rkt_p[sticky] &&
               rkt->rkt_p[sticky]->rktp_avail.load(std::memory_order_acquire);
  bool due = !avail || now - (last + interval) > 0;
  if (due) {
    // Of several producers choosing at once one wins; the others take its choice.
    if (rkt->rkt_sticky_ts_last.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
      sticky = ravlin_msg_partitioner_random(rkt, key, keylen, partition_cnt, rkt->rkt_conf.opaque, nullptr);
      rkt->rkt_sticky_partition.store(sticky, std::memory_order_relaxed);
      ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "PARTITIONER", "%s [%" PRId32 "] is the new sticky partition",
                 rkt->rkt_topic->str, sticky);
    } else {
      sticky = rkt->rkt_sticky_partition.load(std::memory_order_relaxed);
    }
  }
  if (sticky < 0 || sticky >= partition_cnt)
    sticky = ravlin_msg_partitioner_random(rkt, key, keylen, partition_cnt, rkt->rkt_conf.opaque, nullptr);
  return sticky;
}

ravlin_resp_err_t ravlin_msg_partitioner(ravlin_topic_t *rkt, ravlin_msg_t *rkm, bool do_lock, int64_t now) {
  std::shared_lock<std::shared_mutex> lk(rkt->rkt_lock, std::defer_lock);
  if (do_lock) lk.lock();
  if (!now) now = ravlin_clock();
  int32_t target;
  ravlin_message_t *m = &rkm->rkm_rkmessage;
  switch (rkt->rkt_state) {
    case RAVLIN_TOPIC_S_UNKNOWN:
      target = RAVLIN_PARTITION_UA;
      break;
    case RAVLIN_TOPIC_S_NOTEXISTS:
      return RAVLIN_RESP_ERR__UNKNOWN_TOPIC;
    case RAVLIN_TOPIC_S_ERROR:
      return rkt->rkt_err;
    case RAVLIN_TOPIC_S_EXISTS:
      if (rkt->rkt_partition_cnt == 0) {
        target = RAVLIN_PARTITION_UA;
        break;
      }
      if (m->partition == RAVLIN_PARTITION_UA) {
        if (!rkt->rkt_keyless_partitioner &&
            (!m->key || (m->key_len == 0 && rkt->rkt_partitioner == ravlin_msg_partitioner_consistent_random)))
          target = ravlin_msg_sticky_partition(rkt, m->key, m->key_len, rkt->rkt_partition_cnt, now);
        else
          target = rkt->rkt_partitioner(rkt, m->key, m->key_len, rkt->rkt_partition_cnt, rkt->rkt_conf.opaque,
                                        m->_private);
      } else {
        target = m->partition;
      }
      if (target >= rkt->rkt_partition_cnt || target < 0) return RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
      break;
    default:
      RAVLIN_CRASH(rkt->rkt_rk, "assert: !*\"NOTREACHED\"");
  }
  // The topic's partition array holds the partition while the topic lock
  // is held; a reference of our own is taken only to outlive the lock.
  ravlin_toppar_t *rktp = target >= 0 && target < rkt->rkt_partition_cnt ? rkt->rkt_p[target]
                          : target == RAVLIN_PARTITION_UA               ? rkt->rkt_ua
                                                                        : nullptr;
  if (!rktp)
    return rkt->rkt_state == RAVLIN_TOPIC_S_NOTEXISTS ? RAVLIN_RESP_ERR__UNKNOWN_TOPIC : RAVLIN_RESP_ERR__UNKNOWN_PARTITION;
  if (m->partition == RAVLIN_PARTITION_UA) m->partition = target;
  bool txn = target != RAVLIN_PARTITION_UA && rkt->rkt_rk->conf.transactional_id;
  if (txn) ravlin_toppar_keep(rktp);
  ravlin_toppar_enq_msg(rktp, rkm, now, true);
  if (do_lock) lk.unlock();
  if (txn) {
    ravlin_txn_add_partition(rktp);
    ravlin_toppar_destroy(rktp);
  }
  return RAVLIN_RESP_ERR_NO_ERROR;
}
