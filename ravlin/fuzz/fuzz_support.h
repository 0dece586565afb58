// Shared set-up of the client library's fuzz targets: one handle record
// without threads and one broker object owned by the fuzzing thread, made
// once per process, with logging switched off.
#pragma once

#include <cstdlib>
#include <cstring>
#include <thread>

#include "broker/ravlin_broker.h"
#include "core/ravlin_conf.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "metadata/ravlin_metadata.h"

namespace ravlin_fuzz {

inline void NoLog(const ravlin_t *, int, const char *, const char *) {}

struct Env {
  ravlin_t rk;
  ravlin_broker_t *rkb;
  Env() {
    ravlin_conf_t *conf = ravlin_conf_new();
    ravlin_conf_finalize(RAVLIN_PRODUCER, conf);
    rk.conf = *conf;
    std::free(conf);
    rk.conf.log.log_cb = NoLog;
    rk.client_id = ravlin_proto_str_new(rk.conf.client_id, -1);
    rk.rep_q = ravlin_q_new(&rk);
    rk.ops_q = ravlin_q_new(&rk);
    ravlin_timers_init(&rk.timers, &rk, rk.ops_q);
    kes_list_init(&rk.brokers_by_id, 0, nullptr);
    kes_list_init(&rk.broker_state_waiters, 0, nullptr);
    ravlin_metadata_cache_init(&rk); /* topics of the message-set target */
    rkb = new ravlin_broker_s();
    rkb->rk = &rk;
    std::snprintf(rkb->nodename, sizeof rkb->nodename, "fuzz:9092");
    std::snprintf(rkb->name, sizeof rkb->name, "fuzz:9092/bootstrap");
    rkb->ops = ravlin_q_new(&rk);
    ravlin_bufq_init(&rkb->outbufs);
    ravlin_bufq_init(&rkb->waitresps);
    ravlin_bufq_init(&rkb->retrybufs);
    kes_avg_init(&rkb->avg_rtt, 500000, false);
    kes_avg_init(&rkb->avg_outbuf_latency, 100000, false);
    kes_avg_init(&rkb->avg_int_latency, 100000, false);
    kes_avg_init(&rkb->avg_throttle, 5000000, false);
    rkb->thread_id = std::this_thread::get_id();
  }
  /* Drops what the last input left on the reply queue (errors, throttles). */
  void Reset() { ravlin_q_purge(rk.rep_q); }
};

inline Env &Get() {
  static Env *env = new Env(); /* lives for the process */
  return *env;
}

/* A response buffer over a copy of the input, as the broker hands it to parsers. */
inline ravlin_buf_t *Response(const uint8_t *data, size_t size, int16_t ApiKey, int16_t ver, bool flex) {
  void *mem = std::malloc(size ? size : 1);
  if (size) std::memcpy(mem, data, size);
  ravlin_buf_t *rkbuf = ravlin_buf_new_shadow(mem, size, std::free);
  rkbuf->rkb = ravlin_broker_keep(Get().rkb);
  rkbuf->reqhdr.ApiKey = ApiKey;
  rkbuf->reqhdr.ApiVersion = ver;
  if (flex) rkbuf->flags |= RAVLIN_OP_F_FLEXVER;
  return rkbuf;
}

}  // namespace ravlin_fuzz
