// ravlin_coord.h: the coordinator lookup of requests that must go to the
// coordinator of a group or of a transactional id once (the transactional
// producer's TxnOffsetCommit, the admin requests on groups): a small cache of
// the coordinators learned, and the pending coordinator requests, each of
// which finds its coordinator (cache, else FindCoordinator through a usable
// broker), waits until its connection is up and then calls the caller's send
// step with it. The consumer group keeps its own coordinator and does not use
// this. Everything runs on the handle's main thread.
#ifndef RAVLIN_COORD_H
#define RAVLIN_COORD_H

#include <atomic>
#include <cstdint>

#include "core/ravlin_timer.h"
#include "kes/kesinterval.h"
#include "kes/keslist.h"
#include "ravlin_int.h"

/* One coordinator learned for a (type, key). */
typedef struct ravlin_coord_cache_entry_s {
  int32_t type;          /* RAVLIN_COORD_GROUP or RAVLIN_COORD_TXN */
  char *key;             /* group id or transactional id */
  ravlin_broker_t *rkb;  /* a reference */
  int64_t ts_used;       /* last use, monotonic µs */
} ravlin_coord_cache_entry_t;

/* The handle's coordinator cache: at most 11 entries, the most recently
 * used at the end of the list. */
typedef struct ravlin_coord_cache_s {
  kes_list_t entries; /* ravlin_coord_cache_entry_t * */
  int32_t cnt;
  int64_t expiry_us;  /* metadata.max.age.ms */
} ravlin_coord_cache_t;

/* The send step: sends the caller's request to the coordinator rkb with the
 * reply queue (its own reference) and the response callback; 0 when sent. On
 * an error it sends nothing and leaves the reply queue's reference to the
 * lookup, which then reports the error to the response callback. */
typedef ravlin_resp_err_t(ravlin_coord_send_cb_t)(ravlin_broker_t *rkb, ravlin_op_t *rko,
                                                  struct ravlin_replyq_s replyq, ravlin_resp_cb_t *resp_cb,
                                                  void *resp_opaque);

void ravlin_coord_cache_init(ravlin_coord_cache_t *cache, int expiry_ms);
void ravlin_coord_cache_destroy(ravlin_coord_cache_t *cache);
/* The entry of (type, key), marked used now; or null. */
ravlin_coord_cache_entry_t *ravlin_coord_cache_find(ravlin_coord_cache_t *cache, int32_t type, const char *key);
/* The cached coordinator of (type, key) with a new reference, or null. */
ravlin_broker_t *ravlin_coord_cache_get(ravlin_coord_cache_t *cache, int32_t type, const char *key);
/* Points (type, key) at rkb, making the entry when there is none. */
void ravlin_coord_cache_add(ravlin_coord_cache_t *cache, int32_t type, const char *key, ravlin_broker_t *rkb);
/* Removes the entries unused for the expiry time, least recently used first. */
void ravlin_coord_cache_expire(ravlin_coord_cache_t *cache);
/* Removes every entry that points at rkb: it answered that it is not (or no
 * longer) the coordinator. */
void ravlin_coord_cache_evict(ravlin_coord_cache_t *cache, ravlin_broker_t *rkb);

/* Looks up the coordinator of (type, key) after delay_ms, waits for it to be
 * up and then calls send_cb(coordinator, rko, a reference on replyq,
 * resp_cb, resp_opaque). Failures (the lookup's own errors, timeout_ms after
 * the call passing first (-1: none), the handle terminating with
 * RAVLIN_RESP_ERR__DESTROY, a non-zero return of send_cb) reach resp_cb as
 * a received-buffer op on replyq with the error, no response and a stand-in
 * request. The lookup takes over the reference of replyq; it never
 * releases rko. */
void ravlin_coord_req(ravlin_t *rk, int32_t type, const char *key, ravlin_coord_send_cb_t *send_cb, ravlin_op_t *rko,
                      int delay_ms, int timeout_ms, struct ravlin_replyq_s replyq, ravlin_resp_cb_t *resp_cb,
                      void *resp_opaque);

/* The pending requests of the handle (handle creation and destruction). */
void ravlin_coord_reqs_init(ravlin_t *rk);
/* Fails every pending request with RAVLIN_RESP_ERR__DESTROY. */
void ravlin_coord_reqs_term(ravlin_t *rk);

/* A broker's state changed (the monitor every broker registers on the main
 * ops queue): every pending lookup takes its next step, and the consumer
 * group its service turn. */
void ravlin_coord_rkb_monitor_cb(ravlin_broker_t *rkb);

#endif /* RAVLIN_COORD_H */
