// The public message view of error and fetch operations, and messages made
// for the application.
#include "msg/ravlin_msg.h"

#include <cstring>

#include "core/ravlin_op.h"
#include "kes/kes_alloc.h"
#include "ravlin_int.h"

ravlin_message_t *ravlin_message_new(void) {
  auto *rkm = static_cast<ravlin_msg_t *>(kes_calloc(1, sizeof(ravlin_msg_t)));
  rkm->rkm_flags = RAVLIN_MSG_F_FREE_RKM;
  rkm->rkm_broker_id = -1;
  return ravlin_msg_public(rkm);
}

ravlin_message_t *ravlin_message_get(ravlin_op_t *rko) {
  if (!rko) return ravlin_message_new();
  ravlin_message_t *rkmessage;
  switch (RAVLIN_OP_TYPE(rko)) {
    case RAVLIN_OP_FETCH:
      RAVLIN_CRASH(rko->rk, "not built: fetched messages");
    case RAVLIN_OP_ERR:
    case RAVLIN_OP_CONSUMER_ERR: {
      auto *err = rko->payload<ravlin_op_err_s>();
      rkmessage = ravlin_msg_public(&err->rkm);
      rkmessage->payload = err->errstr;
      rkmessage->len = err->errstr ? std::strlen(err->errstr) : 0;
      rkmessage->offset = err->offset;
      break;
    }
    default:
      RAVLIN_CRASH(rko->rk, "assert: !*\"unhandled optype\"");
  }
  // Partitions (and so topics) come with the data path; an op that names
  // one is prepared there.
  rkmessage->_private = rko;
  if (!rkmessage->err) rkmessage->err = rko->err;
  return rkmessage;
}

extern "C" void ravlin_message_destroy(ravlin_message_t *rkmessage) {
  if (!rkmessage) return;
  if (rkmessage->_private) {
    ravlin_op_destroy(static_cast<ravlin_op_t *>(rkmessage->_private));
    return;
  }
  ravlin_msg_destroy(nullptr, ravlin_msg_of(rkmessage));
}
