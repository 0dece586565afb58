// Services that the handle, the broker connections and the request layer
// call but whose areas (metadata cache, data path, consumer group, SASL) have
// not landed yet. Each does what its contract says when nothing of its area
// exists yet, or stops with the crash report "not built: <service>"; none
// reports success for work it did not do. An area deletes the definitions
// here when it lands with the real ones.
#include <cstdlib>

#include "core/ravlin_handle.h"
#include "msg/ravlin_msg.h"
#include "ravlin_int.h"

#define RAVLIN_NOT_BUILT(rk, what) RAVLIN_CRASH((rk), "not built: " what)

/* -- Metadata cache: nothing is cached, so there is nothing to set up, purge or free. -- */
void ravlin_metadata_cache_init(ravlin_t *) {}
void ravlin_metadata_cache_purge(ravlin_t *, bool) {}
void ravlin_metadata_cache_destroy(ravlin_t *) {}

/* -- Metadata refresh -- */
ravlin_resp_err_t ravlin_metadata_refresh_known_topics(ravlin_t *, ravlin_broker_t *, bool, const char *) {
  return RAVLIN_RESP_ERR__UNKNOWN_TOPIC; /* no topics are known: nothing is sent */
}

ravlin_resp_err_t ravlin_metadata_refresh_consumer_topics(ravlin_t *rk, ravlin_broker_t *, const char *) {
  RAVLIN_NOT_BUILT(rk, "ravlin_metadata_refresh_consumer_topics");
}

ravlin_resp_err_t ravlin_metadata_refresh_brokers(ravlin_t *, ravlin_broker_t *, const char *) {
  return RAVLIN_RESP_ERR__NOT_IMPLEMENTED; /* no Metadata request exists yet: nothing is sent */
}

int ravlin_metadata_update_op(ravlin_t *rk, ravlin_metadata_t *) {
  RAVLIN_NOT_BUILT(rk, "ravlin_metadata_update_op");
}

/* -- Data path -- */
void ravlin_topic_scan_all(ravlin_t *, int64_t) {} /* no topics to scan */

ravlin_toppar_t *ravlin_toppar_get2(ravlin_t *rk, const char *, int32_t, bool, bool) {
  RAVLIN_NOT_BUILT(rk, "ravlin_toppar_get2");
}

ravlin_topic_partition_t *ravlin_topic_partition_new_from_rktp(ravlin_toppar_t *) {
  RAVLIN_NOT_BUILT(nullptr, "ravlin_topic_partition_new_from_rktp");
}

void ravlin_fetch_op_app_prepare(ravlin_t *rk, ravlin_op_t *) { RAVLIN_NOT_BUILT(rk, "ravlin_fetch_op_app_prepare"); }

void ravlin_msg_destroy(ravlin_t *, ravlin_msg_t *rkm) {
  // Only records made by ravlin_message_new exist yet: no payload, key,
  // headers or topic of their own.
  RAVLIN_ASSERT(nullptr, !rkm->rkm_rkmessage.rkt && !rkm->rkm_headers);
  if (rkm->rkm_flags & RAVLIN_MSG_F_FREE_RKM) std::free(rkm);
}

/* -- Consumer group -- */
void ravlin_assignment_partition_stopped(ravlin_t *rk, ravlin_toppar_t *) {
  RAVLIN_NOT_BUILT(rk, "ravlin_assignment_partition_stopped");
}

/* -- SASL -- */
int ravlin_sasl_recv(ravlin_transport_t *, const void *, size_t, char *, size_t) {
  RAVLIN_NOT_BUILT(nullptr, "ravlin_sasl_recv");
}
