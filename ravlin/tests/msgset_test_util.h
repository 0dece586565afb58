// The message-set reader seen from a test: record data parsed for one
// partition, and what the reader put on the partition's fetch queue.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "broker/ravlin_broker.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "msgset/ravlin_msgset.h"
#include "ravlin.h"
#include "topic/ravlin_partition.h"

namespace ravlin_test {

/* What the reader put on the partition's fetch queue. */
struct Got {
  // An entry at index i in offsets, values, keys, timestamps and headers describes the same
  // message, because Drain pushes to all five for each one. ctrl and errors have indexes of their
  // own.
  std::vector<int64_t> offsets; /* messages */
  std::vector<int64_t> ctrl;    /* control records */
  std::vector<std::pair<ravlin_resp_err_t, std::string>> errors;
  std::vector<std::string> values;
  std::vector<std::string> keys;
  std::vector<int64_t> timestamps;
  std::vector<std::string> headers; /* "name:value,..." */
};

// Pops until the queue is empty, without waiting, and destroys each op after copying from it. A
// second call therefore sees just what arrived in between, and ops of other types go unrecorded.
inline Got Drain(ravlin_toppar_t *rktp) {
  Got g;
  while (ravlin_op_t *rko = ravlin_q_pop(rktp->rktp_fetchq, 0, 0)) {
    if (RAVLIN_OP_TYPE(rko) == RAVLIN_OP_FETCH) {
      ravlin_msg_t *rkm = &rko->payload<ravlin_op_fetch_s>()->rkm;
      if (rkm->rkm_flags & RAVLIN_MSG_F_CONTROL) {
        g.ctrl.push_back(rkm->rkm_rkmessage.offset);
      } else {
        const ravlin_message_t *m = &rkm->rkm_rkmessage;
        g.offsets.push_back(m->offset);
        // A null value or key becomes the word null in angle brackets, which keeps it apart from
        // an empty one, recorded as an empty string.
        g.values.push_back(m->payload ? std::string(static_cast<char *>(m->payload), m->len) : "<null>");
        g.keys.push_back(m->key ? std::string(static_cast<char *>(m->key), m->key_len) : "<null>");
        ravlin_timestamp_type_t tstype;
        g.timestamps.push_back(ravlin_message_timestamp(m, &tstype));
        std::string h;
        ravlin_headers_t *hdrs;
        // Zero means the message has headers. Without them an empty string is still pushed, so the
        // lists stay aligned.
        if (!ravlin_message_headers(m, &hdrs)) {
          const char *name;
          const void *value;
          size_t size;
          for (size_t i = 0; !ravlin_header_get_all(hdrs, i, &name, &value, &size); i++)
            h += (h.empty() ? "" : ",") + std::string(name) + ":" +
                 (value ? std::string(static_cast<const char *>(value), size) : "<null>");
        }
        g.headers.push_back(h);
      }
    } else if (RAVLIN_OP_TYPE(rko) == RAVLIN_OP_CONSUMER_ERR) {
      g.errors.emplace_back(rko->err, rko->payload<ravlin_op_err_s>()->errstr);
    }
    ravlin_op_destroy(rko);
  }
  return g;
}

/* Parses record data for the partition from fetch offset `fetch`. */
inline ravlin_resp_err_t Parse(ravlin_toppar_t *rktp, const std::string &data, int64_t fetch,
                        ravlin_aborted_txns_t *aborted = nullptr, ravlin_broker_t *rkb = nullptr) {
  // The parse call takes no offset argument, so the fetch position has to be on the partition
  // first.
  rktp->rktp_offsets.fetch_pos.offset = fetch;
  // The extra byte keeps the request above zero bytes when data is empty. The buffer is given
  // kes_free to release this copy, so the caller's string is left alone.
  void *copy = kes_malloc(data.size() + 1);
  std::memcpy(copy, data.data(), data.size());
  ravlin_buf_t *rkbuf = ravlin_buf_new_shadow(copy, data.size(), kes_free);
  if (rkb) rkbuf->rkb = ravlin_broker_keep(rkb);
  ravlin_resp_err_t err = ravlin_msgset_parse(rkbuf, nullptr, rktp, aborted, ravlin_toppar_version(rktp));
  EXPECT_EQ(ravlin_buf_read_remain(rkbuf), 0u) << "the reader leaves nothing for the next partition";
  ravlin_buf_destroy(rkbuf);
  return err;
}

}  // namespace ravlin_test
