// Message queues: ordered insert, position search, split and merge, retries
// with back-off, time-out scans, delivery metadata, the batching wake-up
// rule, and the batch of one Produce request.
#include <cinttypes>
#include <climits>
#include <cstdio>

#include "core/ravlin_handle.h"
#include "eos/ravlin_idempotence.h"
#include "kes/kesmurmur2.h"
#include "msg/ravlin_msg.h"
#include "topic/ravlin_partition.h"
#include "topic/ravlin_topic.h"

void ravlin_msgq_concat(ravlin_msgq_t *dst, ravlin_msgq_t *src) {
  if (!src->rkmq_first) return;
  if (!dst->rkmq_first) {
    dst->rkmq_first = src->rkmq_first;
  } else {
    dst->rkmq_last->rkm_next = src->rkmq_first;
    src->rkmq_first->rkm_prev = dst->rkmq_last;
  }
  dst->rkmq_last = src->rkmq_last;
  dst->rkmq_msg_cnt += src->rkmq_msg_cnt;
  dst->rkmq_msg_bytes += src->rkmq_msg_bytes;
  src->rkmq_first = src->rkmq_last = nullptr;
  src->rkmq_msg_cnt = 0;
  src->rkmq_msg_bytes = 0;
}

void ravlin_msgq_move(ravlin_msgq_t *dst, ravlin_msgq_t *src) {
  RAVLIN_ASSERT(nullptr, dst->rkmq_msg_cnt == 0);
  ravlin_msgq_concat(dst, src);
}

void ravlin_msgq_purge(ravlin_t *rk, ravlin_msgq_t *rkmq) {
  ravlin_msg_t *rkm = rkmq->rkmq_first;
  rkmq->rkmq_first = rkmq->rkmq_last = nullptr;
  rkmq->rkmq_msg_cnt = 0;
  rkmq->rkmq_msg_bytes = 0;
  ravlin_msg_destroy_run_t run;
  while (rkm) {
    ravlin_msg_t *next = rkm->rkm_next;
    ravlin_msg_destroy_in_run(rk, rkm, &run);
    rkm = next;
  }
  ravlin_msg_destroy_run_end(&run);
}

int ravlin_msg_cmp_msgid(const void *a, const void *b) {
  uint64_t x = static_cast<const ravlin_msg_t *>(a)->rkm_u.producer.msgid;
  uint64_t y = static_cast<const ravlin_msg_t *>(b)->rkm_u.producer.msgid;
  return x < y ? -1 : x > y ? 1 : 0;
}

int ravlin_msg_cmp_msgid_lifo(const void *a, const void *b) { return -ravlin_msg_cmp_msgid(a, b); }

int32_t ravlin_msgq_enq_sorted0(ravlin_msgq_t *rkmq, ravlin_msg_t *rkm, ravlin_msg_cmp_t cmp) {
  ravlin_msg_t *at = rkmq->rkmq_first;
  while (at && cmp(rkm, at) >= 0) at = at->rkm_next;
  if (!at) return ravlin_msgq_enq(rkmq, rkm);
  rkm->rkm_next = at;
  rkm->rkm_prev = at->rkm_prev;
  if (at->rkm_prev)
    at->rkm_prev->rkm_next = rkm;
  else
    rkmq->rkmq_first = rkm;
  at->rkm_prev = rkm;
  rkmq->rkmq_msg_bytes += ravlin_msg_size(rkm);
  return ++rkmq->rkmq_msg_cnt;
}

int32_t ravlin_msgq_enq_sorted(const ravlin_topic_t *rkt, ravlin_msgq_t *rkmq, ravlin_msg_t *rkm) {
  return ravlin_msgq_enq_sorted0(rkmq, rkm, rkt->rkt_msg_order_cmp);
}

ravlin_msg_t *ravlin_msgq_find_pos(const ravlin_msgq_t *rkmq, const ravlin_msg_t *start,
                                   const ravlin_msg_t *rkm, ravlin_msg_cmp_t cmp, int32_t *cntp,
                                   int64_t *bytesp) {
  int32_t cnt = 0;
  int64_t bytes = 0;
  for (ravlin_msg_t *cur = start ? const_cast<ravlin_msg_t *>(start) : rkmq->rkmq_first; cur; cur = cur->rkm_next) {
    if (cmp(rkm, cur) < 0) {
      if (cntp) *cntp = cnt;
      if (bytesp) *bytesp = bytes;
      return cur;
    }
    cnt++;
    bytes += ravlin_msg_size(cur);
  }
  return nullptr;
}

void ravlin_msgq_split(ravlin_msgq_t *leftq, ravlin_msgq_t *rightq, ravlin_msg_t *first_right, int32_t cnt,
                       int64_t bytes) {
  RAVLIN_ASSERT(nullptr, first_right != leftq->rkmq_first);
  ravlin_msgq_init(rightq);
  rightq->rkmq_first = first_right;
  rightq->rkmq_last = leftq->rkmq_last;
  leftq->rkmq_last = first_right->rkm_prev;
  leftq->rkmq_last->rkm_next = nullptr;
  first_right->rkm_prev = nullptr;
  rightq->rkmq_msg_cnt = leftq->rkmq_msg_cnt - cnt;
  rightq->rkmq_msg_bytes = leftq->rkmq_msg_bytes - bytes;
  leftq->rkmq_msg_cnt = cnt;
  leftq->rkmq_msg_bytes = bytes;
}

void ravlin_msgq_insert_msgq(ravlin_msgq_t *destq, ravlin_msgq_t *srcq, ravlin_msg_cmp_t cmp) {
  if (!srcq->rkmq_first) return;
  if (!destq->rkmq_first) {
    ravlin_msgq_move(destq, srcq);
    return;
  }
  if (cmp(destq->rkmq_last, srcq->rkmq_first) < 0) {
    ravlin_msgq_concat(destq, srcq);
    return;
  }
  ravlin_msg_t *start = nullptr;
  while (srcq->rkmq_first) {
    ravlin_msg_t *sfirst = srcq->rkmq_first;
    ravlin_msg_t *at = ravlin_msgq_find_pos(destq, start, sfirst, cmp, nullptr, nullptr);
    if (!at) {
      ravlin_msgq_concat(destq, srcq);
      break;
    }
    ravlin_msgq_t run;
    ravlin_msgq_init(&run);
    if (cmp(srcq->rkmq_last, at) > 0) {
      // Only the part of the source that sorts before `at` goes in here.
      int32_t cnt = 0;
      int64_t bytes = 0;
      ravlin_msg_t *new_sfirst = ravlin_msgq_find_pos(srcq, sfirst, at, cmp, &cnt, &bytes);
      RAVLIN_ASSERT(nullptr, new_sfirst);
      ravlin_msgq_t rest;
      ravlin_msgq_split(srcq, &rest, new_sfirst, cnt, bytes);
      ravlin_msgq_move(&run, srcq);
      ravlin_msgq_move(srcq, &rest);
    } else {
      ravlin_msgq_move(&run, srcq);
    }
    // Link the run in before `at`.
    run.rkmq_first->rkm_prev = at->rkm_prev;
    if (at->rkm_prev)
      at->rkm_prev->rkm_next = run.rkmq_first;
    else
      destq->rkmq_first = run.rkmq_first;
    run.rkmq_last->rkm_next = at;
    at->rkm_prev = run.rkmq_last;
    destq->rkmq_msg_cnt += run.rkmq_msg_cnt;
    destq->rkmq_msg_bytes += run.rkmq_msg_bytes;
    start = at;
  }
}

int ravlin_retry_msgq(ravlin_msgq_t *destq, ravlin_msgq_t *srcq, int incr_retry, int max_retries, int64_t backoff,
                      ravlin_msg_status_t status, ravlin_msg_cmp_t cmp, bool exponential_backoff, int retry_ms,
                      int retry_max_ms) {
  int jitter = kes_jitter(80, 120);
  int64_t now = ravlin_clock();
  ravlin_msgq_t retryable;
  ravlin_msgq_init(&retryable);
  for (ravlin_msg_t *rkm = srcq->rkmq_first, *next; rkm; rkm = next) {
    next = rkm->rkm_next;
    if (rkm->rkm_u.producer.retries + incr_retry > max_retries) continue;
    ravlin_msgq_deq(srcq, rkm);
    ravlin_msgq_enq(&retryable, rkm);
    rkm->rkm_u.producer.retries += incr_retry;
    if (exponential_backoff) {
      int r = rkm->rkm_u.producer.retries;
      int64_t base = retry_ms;
      if (r > 0) base = r - 1 >= 31 ? INT64_MAX / 1000000 : static_cast<int64_t>(retry_ms) << (r - 1);
      if (base > INT64_MAX / 1000000) base = INT64_MAX / 1000000;
      int64_t backoff_us = base * jitter * 10;
      int64_t max_us = static_cast<int64_t>(retry_max_ms) * 1000;
      if (backoff_us > max_us) backoff_us = max_us;
      rkm->rkm_u.producer.ts_backoff = now + backoff_us;
    } else {
      rkm->rkm_u.producer.ts_backoff = backoff;
    }
    // An acknowledgement or possible persistence cannot be taken back.
    if (status != RAVLIN_MSG_STATUS_NOT_PERSISTED || rkm->rkm_status == RAVLIN_MSG_STATUS_NOT_PERSISTED)
      rkm->rkm_status = status;
  }
  if (retryable.rkmq_msg_cnt == 0) return 0;
  ravlin_msgq_insert_msgq(destq, &retryable, cmp);
  return 1;
}

int ravlin_msgq_age_scan(ravlin_toppar_t *, ravlin_msgq_t *rkmq, ravlin_msgq_t *timedout, int64_t now,
                         int64_t *abs_next_timeout) {
  int cnt = timedout->rkmq_msg_cnt;
  if (abs_next_timeout) *abs_next_timeout = 0;
  while (ravlin_msg_t *rkm = rkmq->rkmq_first) {
    if (rkm->rkm_u.producer.ts_timeout > now) {
      if (abs_next_timeout) *abs_next_timeout = rkm->rkm_u.producer.ts_timeout;
      break;
    }
    ravlin_msgq_deq(rkmq, rkm);
    ravlin_msgq_enq(timedout, rkm);
  }
  return timedout->rkmq_msg_cnt - cnt;
}

void ravlin_msgq_move_acked(ravlin_msgq_t *dest, ravlin_msgq_t *src, uint64_t last_msgid, ravlin_msg_status_t status) {
  while (ravlin_msg_t *rkm = src->rkmq_first) {
    if (rkm->rkm_u.producer.msgid > last_msgid) break;
    ravlin_msgq_deq(src, rkm);
    ravlin_msgq_enq(dest, rkm);
    rkm->rkm_status = status;
  }
}

void ravlin_msg_set_metadata(ravlin_msg_t *rkm, ravlin_dr_meta_t *meta) {
  rkm->rkm_broker_id = meta->broker_id;
  rkm->rkm_rkmessage.offset = meta->offset++;
  if (meta->timestamp != -1) {
    rkm->rkm_timestamp = meta->timestamp;
    rkm->rkm_tstype = RAVLIN_TIMESTAMP_LOG_APPEND_TIME;
  }
  if (meta->status != RAVLIN_MSG_STATUS_NOT_PERSISTED || rkm->rkm_status == RAVLIN_MSG_STATUS_NOT_PERSISTED)
    rkm->rkm_status = meta->status;
}

void ravlin_msgq_set_metadata(ravlin_msgq_t *rkmq, int32_t broker_id, int64_t base_offset, int64_t timestamp,
                              ravlin_msg_status_t status) {
  ravlin_dr_meta_t meta{broker_id, status, base_offset, timestamp};
  for (ravlin_msg_t *rkm = rkmq->rkmq_first; rkm; rkm = rkm->rkm_next) ravlin_msg_set_metadata(rkm, &meta);
}

bool ravlin_msgq_allow_wakeup_at(ravlin_msgq_t *rkmq, const ravlin_msgq_t *dest_rkmq, int64_t *next_wakeup,
                                 int64_t now, int64_t linger_us, int32_t batch_msg_cnt, int64_t batch_msg_bytes) {
  int32_t cnt = 0;
  int64_t bytes = 0;
  if (!dest_rkmq->rkmq_first) {
    rkmq->rkmq_wakeup.on_first = true;
    rkmq->rkmq_wakeup.abstime = now + linger_us;
  } else {
    const ravlin_msg_t *first = dest_rkmq->rkmq_first;
    rkmq->rkmq_wakeup.on_first = false;
    if (first->rkm_u.producer.ts_backoff > now) {
      rkmq->rkmq_wakeup.abstime = first->rkm_u.producer.ts_backoff;
    } else {
      rkmq->rkmq_wakeup.abstime = first->rkm_u.producer.ts_enq + linger_us;
      if (rkmq->rkmq_wakeup.abstime < now) rkmq->rkmq_wakeup.abstime = now;
    }
    if (next_wakeup && rkmq->rkmq_wakeup.abstime < *next_wakeup) *next_wakeup = rkmq->rkmq_wakeup.abstime;
    cnt = dest_rkmq->rkmq_msg_cnt;
    bytes = dest_rkmq->rkmq_msg_bytes;
  }
  if (cnt >= batch_msg_cnt || bytes >= batch_msg_bytes || (cnt > 0 && now >= rkmq->rkmq_wakeup.abstime)) {
    rkmq->rkmq_wakeup.signalled = true;
    return true;
  }
  rkmq->rkmq_wakeup.signalled = false;
  rkmq->rkmq_wakeup.msg_cnt = batch_msg_cnt - cnt;
  rkmq->rkmq_wakeup.msg_bytes = batch_msg_bytes - bytes;
  return false;
}

int ravlin_msgq_verify_order0(const char *function, int line, const ravlin_toppar_t *rktp, const ravlin_msgq_t *rkmq,
                              uint64_t exp_first_msgid, bool gapless) {
  if (!rkmq->rkmq_first) return 0;
  uint64_t exp = exp_first_msgid ? exp_first_msgid : rkmq->rkmq_first->rkm_u.producer.msgid;
  if (!exp) return 0;
  const char *topic = rktp ? ravlin_toppar_topic_name(rktp) : "n/a";
  int32_t partition = rktp ? rktp->rktp_partition : -1;
  int errcnt = 0, cnt = 0;
  for (const ravlin_msg_t *rkm = rkmq->rkmq_first; rkm; rkm = rkm->rkm_next, cnt++) {
    if (cnt > rkmq->rkmq_msg_cnt) {
      std::printf("%s:%d: %s [%d]: rkm #%d (%p) msgid %" PRIu64 ": loop in queue?\n", function, line, topic, partition,
                  cnt, static_cast<const void *>(rkm), rkm->rkm_u.producer.msgid);
      errcnt++;
      break;
    }
    if (gapless && rkm->rkm_u.producer.msgid != exp) {
      std::printf("%s:%d: %s [%d]: rkm #%d (%p) msgid %" PRIu64 ": expected msgid %" PRIu64 "\n", function, line, topic,
                  partition, cnt, static_cast<const void *>(rkm), rkm->rkm_u.producer.msgid, exp);
      errcnt++;
    } else if (!gapless && rkm->rkm_u.producer.msgid < exp) {
      std::printf("%s:%d: %s [%d]: rkm #%d (%p) msgid %" PRIu64 ": expected increased msgid >= %" PRIu64 "\n", function,
                  line, topic, partition, cnt, static_cast<const void *>(rkm), rkm->rkm_u.producer.msgid, exp);
      errcnt++;
    } else {
      exp++;
    }
  }
  RAVLIN_ASSERT(nullptr, !errcnt);
  return errcnt;
}

void ravlin_msgq_dump(FILE *fp, const char *what, const ravlin_msgq_t *rkmq) {
  std::fprintf(fp, "%s msgq_dump (%d messages, %zu bytes):\n", what, rkmq->rkmq_msg_cnt,
               static_cast<size_t>(rkmq->rkmq_msg_bytes));
  int cnt = 0;
  for (const ravlin_msg_t *rkm = rkmq->rkmq_first; rkm; rkm = rkm->rkm_next) {
    RAVLIN_ASSERT(nullptr, cnt++ < rkmq->rkmq_msg_cnt);
    std::fprintf(fp, " [%" PRId32 "]@%" PRId64 ": rkm msgid %" PRIu64 ": \"%.*s\"\n", rkm->rkm_rkmessage.partition,
                 rkm->rkm_rkmessage.offset, rkm->rkm_u.producer.msgid, static_cast<int>(rkm->rkm_rkmessage.len),
                 static_cast<const char *>(rkm->rkm_rkmessage.payload));
  }
}

/* ------------------------------------------------------------------------ */
/* Batches */

void ravlin_msgbatch_init(ravlin_msgbatch_t *rkmb, ravlin_toppar_t *rktp, ravlin_pid_t pid, uint64_t epoch_base_msgid) {
  *rkmb = ravlin_msgbatch_t{};
  rkmb->rktp = ravlin_toppar_keep(rktp);
  ravlin_msgq_init(&rkmb->msgq);
  rkmb->pid = pid;
  rkmb->first_seq = -1;
  rkmb->epoch_base_msgid = epoch_base_msgid;
}

void ravlin_msgbatch_destroy(ravlin_msgbatch_t *rkmb) {
  if (rkmb->rktp) {
    ravlin_toppar_destroy(rkmb->rktp);
    rkmb->rktp = nullptr;
  }
  RAVLIN_ASSERT(nullptr, rkmb->msgq.rkmq_first == nullptr);
}

void ravlin_msgbatch_set_first_msg(ravlin_msgbatch_t *rkmb, ravlin_msg_t *rkm) {
  RAVLIN_ASSERT(nullptr, rkmb->first_msgid == 0);
  if (!ravlin_pid_valid(rkmb->pid)) return;
  rkmb->first_msgid = static_cast<int64_t>(rkm->rkm_u.producer.msgid);
  rkmb->first_seq = static_cast<int32_t>((rkm->rkm_u.producer.msgid - rkmb->epoch_base_msgid) & 0x7fffffff);
  rkmb->last_msgid = rkm->rkm_u.producer.last_msgid;
}

void ravlin_msgbatch_ready_produce(ravlin_msgbatch_t *rkmb) {
  ravlin_toppar_t *rktp = rkmb->rktp;
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  rktp->rktp_reqs_inflight.fetch_add(1);
  int32_t prev = rktp->rktp_msgs_inflight.fetch_add(ravlin_msgq_len(&rkmb->msgq));
  if (prev == 0 && rk->conf.enable_idempotence) ravlin_idemp_inflight_toppar_add(rk, rktp);
}
