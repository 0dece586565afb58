// ravlin_mock_handlers.cc: the mock brokers' request handlers and the
// library's handler table. Each handler reads its request and writes its
// response in one pass, in protocol order, on the cluster's thread.
#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "mock/ravlin_mock_int.h"
#include "proto/ravlin_protocol.h"
#include "telemetry/ravlin_telemetry_decode.h"

namespace {

// An all-zero id counts as no id. The metadata handler uses this to tell a lookup by name from a
// lookup by id, and the telemetry subscription handler uses it to decide whether the client still
// needs an instance id.
bool uuid_is_zero(const uint8_t id[16]) {
  for (int i = 0; i < 16; i++)
    if (id[i]) return false;
  return true;
}

/* ------------------------------------------------------------------------ */
/* ApiVersions */

int handle_ApiVersion(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  // The answer is built from the cluster's own handler table, so a changed version range shows up
  // here at once. Three choices shape it: the error, the layout (flexible or fixed) and whether
  // the list holds the whole table or just the ApiVersion entry.
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  const int16_t ver = rkbuf->reqhdr.ApiVersion;
  const ravlin_mock_api_handler_t &self = mcluster->api_handlers[RAVLINP_ApiVersion];
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  // An injected error takes precedence over the version check. The layout does not depend on which
  // of the two won, since served is worked out from the version range alone.
  ravlin_resp_err_t err = ravlin_mock_next_request_error(mconn, resp);
  if (!err && (ver < self.MinVersion || ver > self.MaxVersion)) err = RAVLIN_RESP_ERR_UNSUPPORTED_VERSION;
  // The response header never has tagged fields; the body is flexible only
  // in a version the broker serves. A version it does not serve is answered
  // in the version-0 layout, which every client can read.
  const bool served = ver >= self.MinVersion && ver <= self.MaxVersion;
  const bool flex = served && (rkbuf->flags & RAVLIN_OP_F_FLEXVER);
  // With the flag cleared, the buffer is treated as a fixed-layout one, so the compact count and
  // the empty tag sections are written by hand below wherever flex holds.
  resp->flags &= ~RAVLIN_OP_F_FLEXVER;
  ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
  // A refused client needs only the range of this one request to try again, so the list shrinks to
  // that entry. With the range 0 to 2, a version 3 request gets the error, a count of 1 and the
  // entry 0 to 2. An injected error on version 0, 1 or 2 still carries the whole list.
  const bool only_self = err && (!served || ver >= 3);
  std::vector<int16_t> keys;
  for (int16_t k = 0; k <= RAVLIN_MOCK_API_MAX; k++) {
    const ravlin_mock_api_handler_t &h = mcluster->api_handlers[k];
    // An entry without a callback is an unused slot and one with a MaxVersion of -1 is switched
    // off. Neither may be announced, or a client would pick a request that the brokers do not
    // speak.
    if (!h.cb || h.MaxVersion == -1) continue;
    if (only_self && k != RAVLINP_ApiVersion) continue;
    keys.push_back(k);
  }
  if (flex) {
    // With 21 keys the byte is 22. One byte is enough because an unsigned varint needs a second
    // one only from 128 on.
    uint8_t cnt = static_cast<uint8_t>(keys.size() + 1); /* compact array: count + 1 (never above 75) */
    ravlin_buf_write_i8(resp, static_cast<int8_t>(cnt));
  } else {
    ravlin_buf_write_i32(resp, static_cast<int32_t>(keys.size()));
  }
  for (int16_t k : keys) {
    ravlin_buf_write_i16(resp, k);
    ravlin_buf_write_i16(resp, mcluster->api_handlers[k].MinVersion);
    ravlin_buf_write_i16(resp, mcluster->api_handlers[k].MaxVersion);
    // A zero byte is an empty tag section: each entry of a flexible array closes with one, and so
    // does the body as a whole.
    if (flex) ravlin_buf_write_i8(resp, 0);
  }
  // In this response the throttle time follows the array. It is left out for a version that is not
  // served, since the version-0 layout has no such field.
  if (served && ver >= 1) ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */
  if (flex) ravlin_buf_write_i8(resp, 0);
  ravlin_mock_connection_send_response(mconn, resp);
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Metadata */

struct RequestedTopic {
  // Points into the request buffer and carries its own length, so it is usable only while the
  // request lives and must not be read as a NUL-terminated string. It is null when the client sent
  // no name.
  ravlin_proto_str_t name;
  // Stays all zero below version 10, where the request carries no id.
  uint8_t id[16];
};

// Writes one topic entry, for a topic that exists or for one that is refused. Without an mtopic
// the partition list is empty; name may be null, and id is sent from version 10. The fields must
// stay in this order, because the protocol has no markers between them.
void write_Metadata_Topic(ravlin_mock_cluster_t *mcluster, ravlin_buf_t *resp, int16_t ver, const char *name,
                          size_t name_len, ravlin_mock_topic_t *mtopic, ravlin_resp_err_t err, const uint8_t id[16]) {
  ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
  if (name)
    ravlin_buf_write_str(resp, name, static_cast<ssize_t>(name_len));
  else
    ravlin_buf_write_str(resp, ver >= 12 ? nullptr : "", ver >= 12 ? -1 : 0); /* nullable from version 12 */
  if (ver >= 10) ravlin_buf_write_uuid(resp, id);
  if (ver >= 1) ravlin_buf_write_bool(resp, false); /* IsInternal */
  // Only the two "unknown" errors suppress the partitions. A topic that exists but has some other
  // error set is still listed with its partitions next to that error.
  const bool list = mtopic && err != RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART && err != RAVLIN_RESP_ERR_UNKNOWN_TOPIC_ID;
  ravlin_buf_write_arraycnt(resp, list ? static_cast<size_t>(mtopic->partition_cnt) : 0);
  for (int32_t i = 0; list && i < mtopic->partition_cnt; i++) {
    ravlin_mock_partition_t &p = mtopic->partitions[static_cast<size_t>(i)];
    // The partition's error is 0 in each case; a topic's error is reported once, at the head of
    // the entry.
    ravlin_buf_write_i16(resp, 0);
    ravlin_buf_write_i32(resp, p.id);
    ravlin_mock_partition_s::LeaderResponse lr;
    // A pushed leader response, when one is waiting, replaces the leader and epoch in this answer,
    // which lets a test show a client a leader that differs from the partition's own. The replica
    // lists below still come from the partition.
    if (ravlin_mock_partition_next_leader_response(&p, &lr)) {
      ravlin_mock_dbg(mcluster, "MetadataRequest: using next leader response (%d, %d)", lr.leader_id, lr.leader_epoch);
      ravlin_buf_write_i32(resp, lr.leader_id);
      if (ver >= 7) ravlin_buf_write_i32(resp, lr.leader_epoch);
    } else {
      // A partition without a leader is reported with leader id -1 and its current epoch.
      ravlin_buf_write_i32(resp, p.leader ? p.leader->id : -1);
      if (ver >= 7) ravlin_buf_write_i32(resp, p.leader_epoch);
    }
    for (int pass = 0; pass < 2; pass++) { /* ReplicaNodes, then IsrNodes: every replica is in sync */
      ravlin_buf_write_arraycnt(resp, p.replicas.size());
      for (ravlin_mock_broker_t *r : p.replicas) ravlin_buf_write_i32(resp, r->id);
    }
    if (ver >= 5) ravlin_buf_write_arraycnt(resp, 0); /* OfflineReplicas */
    ravlin_buf_write_tags(resp);
  }
  // The request's flags that ask for authorized operations are read and dropped, so the value sent
  // here does not depend on them.
  if (ver >= 8) ravlin_buf_write_i32(resp, INT32_MIN); /* TopicAuthorizedOperations */
  ravlin_buf_write_tags(resp);
}

int handle_Metadata(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  // The request is read up to its closing tags before the first byte of the body is written,
  // because the topic list must be known in full to choose between listing the whole cluster and
  // answering topic by topic.
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  const int16_t ver = rkbuf->reqhdr.ApiVersion;
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);

  int32_t cnt;
  // A null array gives a count of -1: the loop below then does not run, and the count itself later
  // selects all topics.
  if (!ravlin_buf_read_arraycnt(rkbuf, &cnt, 1000000)) return ravlin_mock_parse_failed(resp);
  std::vector<RequestedTopic> requested;
  for (int32_t i = 0; i < cnt; i++) {
    // The braces zero the id. Below version 10 nothing else sets it, and a stray value would make
    // has_id true further down.
    RequestedTopic rt{};
    if (ver >= 10) ravlin_buf_read_uuid(rkbuf, rt.id);
    ravlin_buf_read_str(rkbuf, &rt.name);
    ravlin_buf_skip_tags(rkbuf);
    // Checked on each turn, so a request that claims a million topics but ends after two stops at
    // the third instead of filling the vector with unread entries.
    if (rkbuf->err) return ravlin_mock_parse_failed(resp);
    requested.push_back(rt);
  }
  // Below version 4 the request cannot say whether topics may be created, and creation is then
  // allowed.
  bool allow_auto_create = true;
  if (ver >= 4) ravlin_buf_read_bool(rkbuf, &allow_auto_create);
  bool ignored;
  if (ver >= 8 && ver <= 10) ravlin_buf_read_bool(rkbuf, &ignored); /* IncludeClusterAuthorizedOperations */
  if (ver >= 8) ravlin_buf_read_bool(rkbuf, &ignored);              /* IncludeTopicAuthorizedOperations */
  if (rkbuf->err) return ravlin_mock_parse_failed(resp);

  if (ver >= 3) ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */
  // Each broker of the cluster is listed, whichever one the client is connected to, so a client
  // can find the whole cluster through a single connection.
  ravlin_buf_write_arraycnt(resp, mcluster->brokers.size());
  for (const auto &b : mcluster->brokers) {
    ravlin_buf_write_i32(resp, b->id);
    ravlin_buf_write_str(resp, b->host, -1);
    ravlin_buf_write_i32(resp, b->port);
    // A broker without a rack is sent with a null string, not an empty one.
    if (ver >= 1) ravlin_buf_write_str(resp, b->rack ? b->rack->c_str() : nullptr, -1);
    ravlin_buf_write_tags(resp);
  }
  if (ver >= 2) ravlin_buf_write_str(resp, mcluster->id, -1);
  if (ver >= 1) ravlin_buf_write_i32(resp, ravlin_mock_cluster_controller_id(mcluster));

  static const uint8_t zero_id[16] = {};
  // A null array asks for all topics. Version 0 uses an empty array for the same wish, while from
  // version 1 an empty array means no topics and takes the other branch, which writes a count of
  // 0.
  if (cnt == -1 || (cnt == 0 && ver == 0)) {
    ravlin_buf_write_arraycnt(resp, mcluster->topics.size());
    for (const auto &t : mcluster->topics)
      write_Metadata_Topic(mcluster, resp, ver, t->name.c_str(), t->name.size(), t.get(), t->err, t->id);
  } else {
    ravlin_buf_write_arraycnt(resp, requested.size());
    for (const RequestedTopic &rt : requested) {
      const bool has_id = !uuid_is_zero(rt.id);
      // Refuses an id in a version that does not look topics up by id, and an entry that names
      // nothing. In version 11 a non-zero id is refused; in version 12 the same id with a null
      // name is accepted, and a null name with a zero id is refused. After this check, an entry
      // without a usable id has a name that is not null.
      if ((ver < 12 && has_id) || (!rt.name.str && !(ver >= 12 && has_id))) {
        write_Metadata_Topic(mcluster, resp, ver, rt.name.str, rt.name.str ? static_cast<size_t>(rt.name.len) : 0,
                             nullptr, RAVLIN_RESP_ERR_INVALID_REQUEST, rt.id);
        continue;
      }
      // The id wins over a name sent along with it. An unknown id is echoed back with a null name,
      // so the client can match the answer to what it asked; topics are never created from an id.
      if (ver >= 12 && has_id) {
        ravlin_mock_topic_t *t = ravlin_mock_topic_find_by_id(mcluster, rt.id);
        if (t)
          write_Metadata_Topic(mcluster, resp, ver, t->name.c_str(), t->name.size(), t, t->err, t->id);
        else
          write_Metadata_Topic(mcluster, resp, ver, nullptr, 0, nullptr, RAVLIN_RESP_ERR_UNKNOWN_TOPIC_ID, rt.id);
        continue;
      }
      ravlin_mock_topic_t *t = ravlin_mock_topic_find_by_kstr(mcluster, &rt.name);
      // This must come before the creation below, which passes the name as a C string: a name such
      // as "ab", NUL, "c" would be cut to "ab" there and create a different topic.
      if (!t && std::memchr(rt.name.str, '\0', static_cast<size_t>(rt.name.len))) {
        // A name with a NUL byte is no topic name: never created.
        write_Metadata_Topic(mcluster, resp, ver, rt.name.str, static_cast<size_t>(rt.name.len), nullptr,
                             RAVLIN_RESP_ERR_TOPIC_EXCEPTION, zero_id);
        continue;
      }
      if (!t && allow_auto_create) {
        // The copy adds the terminating NUL that the creating function's C string needs and that
        // the bytes in the request do not have.
        std::string name(rt.name.str, static_cast<size_t>(rt.name.len));
        t = ravlin_mock_topic_auto_create(mcluster, name.c_str(), -1, nullptr);
      }
      // Reached with a topic that was found or has just been created. It is null when creation was
      // not allowed or gave no topic, and the requested name is then echoed as unknown.
      if (t)
        write_Metadata_Topic(mcluster, resp, ver, t->name.c_str(), t->name.size(), t, t->err, t->id);
      else
        write_Metadata_Topic(mcluster, resp, ver, rt.name.str, static_cast<size_t>(rt.name.len), nullptr,
                             RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART, zero_id);
    }
  }
  if (ver >= 8 && ver <= 10) ravlin_buf_write_i32(resp, INT32_MIN); /* ClusterAuthorizedOperations */
  // The request's closing tags are read last. If they are malformed, the finished response is
  // given up, not sent.
  if (!ravlin_buf_skip_tags(rkbuf)) return ravlin_mock_parse_failed(resp);
  ravlin_mock_connection_send_response(mconn, resp);
  return 0;
}

/* ------------------------------------------------------------------------ */
/* FindCoordinator */

int handle_FindCoordinator(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  // The answer has one layout for success and failure: error, message, then the coordinator's id,
  // host and port. Where there is no coordinator the last three are -1, null and -1, so the reader
  // finds the same fields either way.
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  const int16_t ver = rkbuf->reqhdr.ApiVersion;
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  ravlin_proto_str_t key;
  // Version 0 has no key type and can only ask for a group's coordinator. Type 0 is the one the
  // group handlers look up with, and type 1 the one used for transactional ids.
  int8_t key_type = 0;
  if (!ravlin_buf_read_str(rkbuf, &key)) return ravlin_mock_parse_failed(resp);
  if (ver >= 1) {
    if (!ravlin_buf_read_i8(rkbuf, &key_type)) return ravlin_mock_parse_failed(resp);
    ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */
  }
  ravlin_resp_err_t err = ravlin_mock_next_request_error(mconn, resp);
  ravlin_mock_broker_t *coord = nullptr;
  if (!err) {
    // A null or empty key is refused before the lookup, so the cluster is never asked to place a
    // nameless group.
    if (!key.str || key.len == 0)
      err = RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE;
    else if (!(coord = ravlin_mock_cluster_get_coord(mcluster, key_type, &key)))
      err = RAVLIN_RESP_ERR_COORDINATOR_NOT_AVAILABLE; /* assigned to a broker the cluster lacks */
  }
  ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
  if (ver >= 1) ravlin_buf_write_str(resp, err ? ravlin_err2str(err) : nullptr, -1);
  // coord stays null after an injected error too, as the lookup is then skipped; a client never
  // gets an error together with a usable address.
  ravlin_buf_write_i32(resp, coord ? coord->id : -1);
  ravlin_buf_write_str(resp, coord ? coord->host : nullptr, -1);
  ravlin_buf_write_i32(resp, coord ? coord->port : -1);
  ravlin_mock_connection_send_response(mconn, resp);
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Shared writers */

/* A string as read from the request, echoed (null stays null). Read strings
 * point into the request, so they never go through ravlin_buf_write_kstr. */
void write_echo_str(ravlin_buf_t *resp, const ravlin_proto_str_t &s) {
  // The length is used only when there is a string. A null one is written with length -1, whatever
  // its len field holds.
  ravlin_buf_write_str(resp, s.str, s.str ? s.len : -1);
}

/* An array count as read from the request: -1 stays a null array. */
void write_echo_cnt(ravlin_buf_t *resp, int32_t cnt) {
  // In the flexible layout an array's count is stored plus one, so 3 entries are written as 4, an
  // empty array as 1 and a null array as 0. The fixed layout writes the same three as 3, 0 and -1.
  if (cnt >= 0)
    ravlin_buf_write_arraycnt(resp, static_cast<size_t>(cnt));
  else if (ravlin_buf_is_flexver(resp))
    ravlin_buf_write_uvarint(resp, 0);
  else
    ravlin_buf_write_i32(resp, -1);
}

/* One tagged field: its number, the size of its body and the body, which
 * fill writes into a scratch buffer first (its size is known only then). */
template <class Fill>
void write_tagged_field(ravlin_buf_t *resp, uint64_t tag, Fill &&fill) {
  // The body goes through a buffer of its own, so its length can be written ahead of it. A leader
  // body of two 32-bit numbers and an empty tag section is 9 bytes long, so tag 0 goes out as 0,
  // then 9, then those 9 bytes.
  ravlin_buf_t *body = ravlin_buf_new(1, 64);
  // A tagged field exists only in flexible versions, so its strings, counts and nested tags must
  // be written in the compact form. A new buffer has to be told so.
  body->flags |= RAVLIN_OP_F_FLEXVER;
  fill(body);
  const size_t len = kes_buf_len(&body->buf);
  std::vector<char> bytes(len);
  kes_slice_t slice;
  kes_slice_init_full(&slice, &body->buf);
  // The bytes are copied out before the scratch buffer is destroyed, because the slice only refers
  // to that buffer's memory.
  kes_slice_read(&slice, bytes.data(), len);
  ravlin_buf_destroy(body);
  ravlin_buf_write_uvarint(resp, tag);
  ravlin_buf_write_uvarint(resp, len);
  if (len) ravlin_buf_write(resp, bytes.data(), len);
}

/* The leaders named in a response's NodeEndpoints, first met first, each once. */
void leader_list_add(std::vector<ravlin_mock_broker_t *> &leaders, ravlin_mock_broker_t *b) {
  // Brokers are compared by id, and a partition without a leader adds nothing. Several refused
  // partitions with the same leader therefore give one endpoint.
  if (!b) return;
  for (ravlin_mock_broker_t *l : leaders)
    if (l->id == b->id) return;
  leaders.push_back(b);
}

// Takes plain numbers and not a partition, so the same body serves a partition's own leader, a
// pushed leader response and the pair -1, -1. The tag section at the end belongs to the structure
// and counts towards the length of the field.
void write_current_leader(ravlin_buf_t *b, int32_t leader_id, int32_t leader_epoch) {
  ravlin_buf_write_i32(b, leader_id);
  ravlin_buf_write_i32(b, leader_epoch);
  ravlin_buf_write_tags(b);
}

/* The CurrentLeader of a NOT_LEADER answer: the partition's leader, or -1, -1
 * for a partition without one (or one the cluster does not have). */
void ravlin_mock_Produce_reply_tags_partition_write(ravlin_buf_t *resp, int tag, const ravlin_mock_partition_t *mpart) {
  // Tag 0 is the only field defined here; for another tag nothing is written, and the caller's
  // field would have an empty body.
  if (tag != 0) return;
  if (mpart && mpart->leader)
    write_current_leader(resp, mpart->leader->id, mpart->leader_epoch);
  else
    write_current_leader(resp, -1, -1);
}

// Writes the body of NodeEndpoints: a count, then id, host, port and rack for each broker. Clients
// use it to reach a new leader named in CurrentLeader without asking for metadata first.
void ravlin_mock_Produce_reply_tags_write(ravlin_buf_t *resp, int tag, ravlin_mock_broker_t *const *brokers, int cnt) {
  if (tag != 0) return;
  ravlin_buf_write_arraycnt(resp, static_cast<size_t>(cnt));
  for (int i = 0; i < cnt; i++) {
    const ravlin_mock_broker_t *b = brokers[i];
    ravlin_buf_write_i32(resp, b->id);
    ravlin_buf_write_str(resp, b->host, -1);
    ravlin_buf_write_i32(resp, b->port);
    ravlin_buf_write_str(resp, b->rack ? b->rack->c_str() : nullptr, -1);
    ravlin_buf_write_tags(resp);
  }
}

/* Closes a response with NodeEndpoints (tag 0) when there are leaders to name. */
void write_top_level_tags(ravlin_buf_t *resp, bool with_endpoints, const std::vector<ravlin_mock_broker_t *> &leaders) {
  // A fixed-layout response has no tag section at all, so nothing may be written. This lets the
  // callers close a response of any version through this function.
  if (!ravlin_buf_is_flexver(resp)) return;
  // A flexible response needs its tag count even when there is no field to send, hence the single
  // 0. Versions too old for endpoints pass with_endpoints as false and end up here even if leaders
  // were collected.
  if (!with_endpoints || leaders.empty()) {
    ravlin_buf_write_uvarint(resp, 0);
    return;
  }
  ravlin_buf_write_uvarint(resp, 1);
  write_tagged_field(resp, 0, [&](ravlin_buf_t *b) {
    ravlin_mock_Produce_reply_tags_write(b, 0, leaders.data(), static_cast<int>(leaders.size()));
  });
}

/* The partition's error before anything is read or written of it: the
 * injected one, unknown, or not led by the connection's broker. */
ravlin_resp_err_t leader_partition_error(ravlin_mock_connection_t *mconn, ravlin_resp_err_t injected,
                                         const ravlin_mock_partition_t *mpart) {
  // The order matters: an injected error hides the real state of the partition, and the null check
  // has to precede the look at its leader. When the result is NO_ERROR, mpart is not null and the
  // connection's broker leads it, and callers use mpart on the strength of that.
  if (injected) return injected;
  if (!mpart) return RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
  if (mpart->leader != mconn->broker) return RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Returns either a fixed text or buf, so callers must print the returned pointer: for -2 and -1
// buf is left untouched. The longest 64-bit number needs 20 characters and a NUL.
const char *timestamp2str(char *buf, size_t size, int64_t ts) {
  if (ts == -2) return "BEGINNING";
  if (ts == -1) return "END";
  std::snprintf(buf, size, "%" PRId64, ts);
  return buf;
}

/* ------------------------------------------------------------------------ */
/* ListOffsets */

int handle_ListOffsets(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  // Two logical timestamps are resolved, -2 to the start of the log and -1 to its end. The handler
  // copies the shape of the request, topic by topic and partition by partition, and writes each
  // answer as soon as its question has been read.
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  const int16_t ver = rkbuf->reqhdr.ApiVersion;
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  int32_t replica_id;
  int8_t isolation;
  ravlin_buf_read_i32(rkbuf, &replica_id);
  if (ver >= 2) {
    ravlin_buf_read_i8(rkbuf, &isolation);
    ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */
  }
  if (rkbuf->err) return ravlin_mock_parse_failed(resp);
  // Taken once per request and then applied to each partition in it, so one injected error fails
  // the whole request and not just its first partition.
  const ravlin_resp_err_t injected = ravlin_mock_next_request_error(mconn, resp);
  int32_t tcnt;
  if (!ravlin_buf_read_arraycnt(rkbuf, &tcnt, 1000000)) return ravlin_mock_parse_failed(resp);
  write_echo_cnt(resp, tcnt);
  for (int32_t t = 0; t < tcnt; t++) {
    ravlin_proto_str_t name;
    int32_t pcnt;
    ravlin_buf_read_str(rkbuf, &name);
    if (!ravlin_buf_read_arraycnt(rkbuf, &pcnt, 100000)) return ravlin_mock_parse_failed(resp);
    ravlin_mock_topic_t *mtopic = ravlin_mock_topic_find_by_kstr(mcluster, &name);
    write_echo_str(resp, name);
    write_echo_cnt(resp, pcnt);
    for (int32_t p = 0; p < pcnt; p++) {
      // Below version 4 there is no epoch in the request, and the -1 set here is what the epoch
      // check receives.
      int32_t index, current_epoch = -1, max_num;
      int64_t ts;
      ravlin_buf_read_i32(rkbuf, &index);
      if (ver >= 4) ravlin_buf_read_i32(rkbuf, &current_epoch);
      ravlin_buf_read_i64(rkbuf, &ts);
      // Version 0 asks for a maximum number of offsets. It is read only to reach the next field,
      // as at most one offset is returned.
      if (ver == 0) ravlin_buf_read_i32(rkbuf, &max_num);
      ravlin_buf_skip_tags(rkbuf);
      if (rkbuf->err) return ravlin_mock_parse_failed(resp);
      ravlin_mock_partition_t *mpart = mtopic ? ravlin_mock_partition_find(mtopic, index) : nullptr;
      ravlin_resp_err_t err = leader_partition_error(mconn, injected, mpart);
      if (!err) err = ravlin_mock_partition_leader_epoch_check(mpart, current_epoch);
      int64_t offset = -1;
      // In a log that runs from 5 to 12, timestamp -2 gives 5 and -1 gives 12. A real point in
      // time gives -1 with no error, as the mock does not search by time.
      if (!err) offset = ts == -2 ? mpart->start_offset : ts == -1 ? mpart->end_offset : -1;
      ravlin_buf_write_i32(resp, index);
      ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
      if (ver == 0) {
        // Version 0 returns an array of offsets, so "no offset" is an empty array. Later versions
        // have room for exactly one and send -1 instead.
        ravlin_buf_write_i32(resp, offset == -1 ? 0 : 1); /* OldStyleOffsets */
        if (offset != -1) ravlin_buf_write_i64(resp, offset);
      } else {
        ravlin_buf_write_i64(resp, -1); /* Timestamp */
        ravlin_buf_write_i64(resp, offset);
      }
      if (ver >= 4) {
        // The epoch is that of the message set holding the offset, which can be older than the
        // partition's current epoch. With an error the offset is -1 and the lookup is skipped, so
        // the epoch is -1 as well.
        const ravlin_mock_msgset_s *ms = nullptr;
        if (mpart && offset >= 0)
          ms = ravlin_mock_msgset_find(mpart, offset, mpart->follower_id == mconn->broker->id);
        ravlin_buf_write_i32(resp, ms ? ms->leader_epoch : -1);
      }
      ravlin_buf_write_tags(resp);
      char tsbuf[32];
      // Names from the request have no terminating NUL, so they are printed with an explicit
      // length, and a null name is printed as an empty one.
      ravlin_mock_dbg(mcluster, "Topic %.*s [%d] returning offset %" PRId64 " (leader epoch %d) for %s: %s",
                      name.str ? name.len : 0, name.str ? name.str : "", index, offset,
                      mpart ? mpart->leader_epoch : -1, timestamp2str(tsbuf, sizeof tsbuf, ts), ravlin_err2str(err));
    }
    if (!ravlin_buf_skip_tags(rkbuf)) return ravlin_mock_parse_failed(resp);
    ravlin_buf_write_tags(resp);
  }
  ravlin_mock_connection_send_response(mconn, resp);
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Produce */

int handle_Produce(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  // Each partition's records are appended while the request is still being read. If a later part
  // turns out to be malformed, what earlier partitions appended stays in their logs, although no
  // normal response is sent.
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  const int16_t ver = rkbuf->reqhdr.ApiVersion;
  const bool flex = ravlin_buf_is_flexver(rkbuf);
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  std::vector<ravlin_mock_broker_t *> leaders;
  leaders.reserve(mcluster->brokers.size());
  // Below version 3 there is no transactional id, and the log append is then given a null one.
  ravlin_proto_str_t txn{-1, nullptr};
  int16_t acks;
  int32_t timeout_ms, tcnt;
  if (ver >= 3) ravlin_buf_read_str(rkbuf, &txn);
  ravlin_buf_read_i16(rkbuf, &acks);
  ravlin_buf_read_i32(rkbuf, &timeout_ms);
  if (!ravlin_buf_read_arraycnt(rkbuf, &tcnt, 1000000)) return ravlin_mock_parse_failed(resp);
  write_echo_cnt(resp, tcnt);
  const ravlin_resp_err_t injected = ravlin_mock_next_request_error(mconn, resp);
  for (int32_t t = 0; t < tcnt; t++) {
    ravlin_proto_str_t name;
    int32_t pcnt;
    ravlin_buf_read_str(rkbuf, &name);
    if (!ravlin_buf_read_arraycnt(rkbuf, &pcnt, 100000)) return ravlin_mock_parse_failed(resp);
    ravlin_mock_topic_t *mtopic = ravlin_mock_topic_find_by_kstr(mcluster, &name);
    write_echo_str(resp, name);
    write_echo_cnt(resp, pcnt);
    for (int32_t p = 0; p < pcnt; p++) {
      int32_t index;
      ravlin_proto_bytes_t records;
      ravlin_buf_read_i32(rkbuf, &index);
      ravlin_buf_read_bytes(rkbuf, &records);
      ravlin_buf_skip_tags(rkbuf);
      // Checked before the records are used, so a partition entry that was cut short is never
      // appended.
      if (rkbuf->err) return ravlin_mock_parse_failed(resp);
      ravlin_mock_partition_t *mpart = mtopic ? ravlin_mock_partition_find(mtopic, index) : nullptr;
      // Sent as it stands when the partition is refused before the append; otherwise the append
      // fills it in.
      int64_t base_offset = -1;
      ravlin_resp_err_t err = leader_partition_error(mconn, injected, mpart);
      if (!err) err = ravlin_mock_partition_log_append(mpart, &records, &txn, &base_offset);
      ravlin_buf_write_i32(resp, index);
      ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
      ravlin_buf_write_i64(resp, base_offset);
      // A fixed number, not a clock reading, so tests can compare the response exactly.
      if (ver >= 2) ravlin_buf_write_i64(resp, err ? -1 : 1234); /* LogAppendTimeMs */
      // mpart may be used here because err is clear only after leader_partition_error has found
      // the partition.
      if (ver >= 5) ravlin_buf_write_i64(resp, err ? -1 : mpart->start_offset);
      if (ver >= 8) {
        ravlin_buf_write_arraycnt(resp, 0);          /* RecordErrors */
        ravlin_buf_write_str(resp, nullptr, -1);     /* ErrorMessage */
      }
      if (flex) {
        // The tag section is written by hand, as it holds either one field or none. Version 9 is
        // flexible but does not carry the leader, so it gets the empty section even for
        // NOT_LEADER.
        if (ver >= 10 && err == RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION) {
          // An injected NOT_LEADER also applies to a partition the cluster does not have, so mpart
          // can be null here even with this error.
          if (mpart) leader_list_add(leaders, mpart->leader);
          ravlin_buf_write_uvarint(resp, 1);
          write_tagged_field(resp, 0,
                             [&](ravlin_buf_t *b) { ravlin_mock_Produce_reply_tags_partition_write(b, 0, mpart); });
        } else {
          ravlin_buf_write_uvarint(resp, 0);
        }
      }
    }
    if (!ravlin_buf_skip_tags(rkbuf)) return ravlin_mock_parse_failed(resp);
    ravlin_buf_write_tags(resp);
  }
  // In this response the throttle time follows the topics; writing it first, as most handlers here
  // do, would shift each field after it.
  if (ver >= 1) ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */
  write_top_level_tags(resp, ver >= 10, leaders);
  ravlin_mock_connection_send_response0(mconn, resp, true);
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Fetch */

/* The CurrentLeader (tag 1) of a NOT_LEADER answer: a pushed leader
 * response when one is waiting, else the partition's own leader. */
void ravlin_mock_Fetch_reply_tags_partition_write(ravlin_buf_t *resp, int tag, ravlin_mock_partition_t *mpart) {
  // Tag 1 is the only field handled here, where Produce uses tag 0 for the same body. Unlike
  // Produce, a waiting leader response comes before the partition's own leader.
  if (tag != 1) return;
  ravlin_mock_partition_s::LeaderResponse lr;
  if (mpart && ravlin_mock_partition_next_leader_response(mpart, &lr))
    write_current_leader(resp, lr.leader_id, lr.leader_epoch);
  else if (mpart && mpart->leader)
    write_current_leader(resp, mpart->leader->id, mpart->leader_epoch);
  else
    write_current_leader(resp, -1, -1);
}

/* Reads the forgotten topics (names below version 13, ids from 13), which change nothing. */
bool skip_forgotten_topics(ravlin_buf_t *rkbuf, int16_t ver) {
  // The list has to be stepped over exactly, because the client's rack follows it in the request.
  // Reads inside the partition loop are not checked one by one; a failure there surfaces at the
  // tags or in the final return.
  int32_t cnt;
  if (!ravlin_buf_read_arraycnt(rkbuf, &cnt, 1000000)) return false;
  for (int32_t i = 0; i < cnt; i++) {
    ravlin_proto_str_t name;
    uint8_t id[16];
    int32_t pcnt, part;
    if (ver >= 13)
      ravlin_buf_read_uuid(rkbuf, id);
    else
      ravlin_buf_read_str(rkbuf, &name);
    if (!ravlin_buf_read_arraycnt(rkbuf, &pcnt, 100000)) return false;
    for (int32_t p = 0; p < pcnt; p++) ravlin_buf_read_i32(rkbuf, &part);
    if (!ravlin_buf_skip_tags(rkbuf)) return false;
  }
  return !rkbuf->err;
}

int handle_Fetch(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  // Records are copied into the response as the request is read, and only afterwards is it decided
  // whether to send at once or hold the response back. No fetch session is kept: the session id is
  // echoed, and each request is answered from the partitions it names.
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  const int16_t ver = rkbuf->reqhdr.ApiVersion;
  const bool flex = ravlin_buf_is_flexver(rkbuf);
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  std::vector<ravlin_mock_broker_t *> leaders;
  leaders.reserve(mcluster->brokers.size());
  // The -1 for max_bytes applies below version 3 and means no limit: the comparison further down
  // turns it into the largest 64-bit unsigned number.
  int32_t replica_id, max_wait, min_bytes, max_bytes = -1, session_id = 0, session_epoch;
  int8_t isolation;
  if (ver <= 14) ravlin_buf_read_i32(rkbuf, &replica_id);
  ravlin_buf_read_i32(rkbuf, &max_wait);
  ravlin_buf_read_i32(rkbuf, &min_bytes);
  if (ver >= 3) ravlin_buf_read_i32(rkbuf, &max_bytes);
  if (ver >= 4) ravlin_buf_read_i8(rkbuf, &isolation);
  if (ver >= 7) {
    ravlin_buf_read_i32(rkbuf, &session_id);
    ravlin_buf_read_i32(rkbuf, &session_epoch);
  }
  if (rkbuf->err) return ravlin_mock_parse_failed(resp);
  if (ver >= 1) ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */
  const ravlin_resp_err_t injected = ravlin_mock_next_request_error(mconn, resp);
  if (ver >= 7) {
    // From version 7 the injected error is reported at the top and again in the partitions. An
    // unknown topic id is the one case where the partition reports its own error instead.
    ravlin_buf_write_i16(resp, static_cast<int16_t>(injected));
    ravlin_buf_write_i32(resp, session_id);
  }
  int32_t tcnt;
  if (!ravlin_buf_read_arraycnt(rkbuf, &tcnt, 1000000)) return ravlin_mock_parse_failed(resp);
  write_echo_cnt(resp, tcnt);
  uint64_t returned = 0;
  for (int32_t t = 0; t < tcnt; t++) {
    // From version 13 topics come by id alone. The name then stays null, which the debug line
    // prints as empty.
    ravlin_proto_str_t name{-1, nullptr};
    uint8_t id[16] = {};
    int32_t pcnt;
    if (ver >= 13)
      ravlin_buf_read_uuid(rkbuf, id);
    else
      ravlin_buf_read_str(rkbuf, &name);
    if (!ravlin_buf_read_arraycnt(rkbuf, &pcnt, 100000)) return ravlin_mock_parse_failed(resp);
    ravlin_mock_topic_t *mtopic =
        ver >= 13 ? ravlin_mock_topic_find_by_id(mcluster, id) : ravlin_mock_topic_find_by_kstr(mcluster, &name);
    if (ver >= 13)
      ravlin_buf_write_uuid(resp, id);
    else
      write_echo_str(resp, name);
    write_echo_cnt(resp, pcnt);
    for (int32_t p = 0; p < pcnt; p++) {
      int32_t index, current_epoch = -1, last_fetched_epoch, part_max_bytes;
      int64_t fetch_offset, log_start;
      ravlin_buf_read_i32(rkbuf, &index);
      if (ver >= 9) ravlin_buf_read_i32(rkbuf, &current_epoch);
      ravlin_buf_read_i64(rkbuf, &fetch_offset);
      if (ver >= 12) ravlin_buf_read_i32(rkbuf, &last_fetched_epoch);
      if (ver >= 5) ravlin_buf_read_i64(rkbuf, &log_start);
      ravlin_buf_read_i32(rkbuf, &part_max_bytes);
      ravlin_buf_skip_tags(rkbuf);
      if (rkbuf->err) return ravlin_mock_parse_failed(resp);

      ravlin_mock_partition_t *mpart = mtopic ? ravlin_mock_partition_find(mtopic, index) : nullptr;
      ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
      const ravlin_mock_msgset_s *ms = nullptr;
      bool on_follower = false;
      // The order of these cases decides which error wins. An unknown id beats an injected error,
      // but an unknown name or partition does not. The follower case comes before the leader test,
      // since a broker set as the partition's follower may serve it without leading it.
      if (!mtopic)
        err = ver >= 13 ? RAVLIN_RESP_ERR_UNKNOWN_TOPIC_ID
                        : (injected ? injected : RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
      else if (!mpart)
        err = injected ? injected : RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
      else if (mpart->follower_id == mconn->broker->id)
        on_follower = true, err = injected;
      else if (injected)
        err = injected;
      else if (mpart->leader != mconn->broker)
        err = RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION;
      const bool serve = mpart && !err;
      if (serve) err = ravlin_mock_partition_leader_epoch_check(mpart, current_epoch);
      // A fetch at the end of the log is a caught-up consumer: no error and no records. With an
      // end offset of 12, a fetch at 12 gets an empty answer, while another offset must be found
      // in the log or is out of range.
      if (serve && !err && fetch_offset != mpart->end_offset) {
        ms = ravlin_mock_msgset_find(mpart, fetch_offset, on_follower);
        if (!ms) err = RAVLIN_RESP_ERR_OFFSET_OUT_OF_RANGE;
        ravlin_mock_dbg(mcluster,
                        "Topic %.*s [%d] fetch err %s for offset %" PRId64 " mset %p, on_follower %d, start %" PRId64
                        ", end_offset %" PRId64 ", current epoch %d",
                        name.str ? name.len : 0, name.str ? name.str : "", index, ravlin_err2name(err), fetch_offset,
                        static_cast<const void *>(ms), on_follower ? 1 : 0, mpart->start_offset, mpart->end_offset,
                        mpart->leader_epoch);
      }

      ravlin_buf_write_i32(resp, index);
      ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
      // A follower reports its own end as the high watermark, which may differ from the leader's.
      // The last stable offset after it is the partition's end offset in both cases.
      ravlin_buf_write_i64(resp, !mpart ? -1 : on_follower ? mpart->follower_end_offset : mpart->end_offset);
      if (ver >= 4) ravlin_buf_write_i64(resp, mpart ? mpart->end_offset : -1); /* LastStableOffset */
      if (ver >= 5)
        ravlin_buf_write_i64(resp, !mpart ? -1 : on_follower ? mpart->follower_start_offset : mpart->start_offset);
      if (ver >= 4) ravlin_buf_write_arraycnt(resp, 0); /* AbortedTransactions */
      bool preferred = false;
      if (ver >= 11) {
        // Only the leader points a client at a follower, and only if one is set. The client then
        // gets the follower's id in place of records, and clearing max_wait keeps the response
        // from being held back, so the client can move at once.
        int32_t replica = mpart && mpart->leader == mconn->broker ? mpart->follower_id : -1;
        ravlin_buf_write_i32(resp, replica);
        if (replica != -1) {
          preferred = true;
          max_wait = 0;
        }
      }
      // The limit is tested before a set is added, so the last one may go past it. With a limit of
      // 100 and sets of 80 bytes, the first two are sent and the third is not. The partition's own
      // limit matters only when it is 0; otherwise a set is sent whole.
      if (part_max_bytes != 0 && ms && !preferred && returned < static_cast<uint64_t>(static_cast<int64_t>(max_bytes))) {
        const size_t before = kes_buf_len(&resp->buf);
        ravlin_buf_write_bytes(resp, ms->bytes.data(), static_cast<ssize_t>(ms->bytes.size()));
        // Counts what the write added to the response, so the length prefix is included along with
        // the records.
        returned += kes_buf_len(&resp->buf) - before;
      } else {
        ravlin_buf_write_bytes(resp, "", 0);
      }
      if (flex) {
        if (ver >= 12 && err == RAVLIN_RESP_ERR_NOT_LEADER_FOR_PARTITION) {
          if (mpart) leader_list_add(leaders, mpart->leader);
          ravlin_buf_write_uvarint(resp, 1);
          write_tagged_field(resp, 1,
                             [&](ravlin_buf_t *b) { ravlin_mock_Fetch_reply_tags_partition_write(b, 1, mpart); });
        } else {
          ravlin_buf_write_uvarint(resp, 0);
        }
      }
    }
    if (!ravlin_buf_skip_tags(rkbuf)) return ravlin_mock_parse_failed(resp);
    ravlin_buf_write_tags(resp);
  }
  if (ver >= 7 && !skip_forgotten_topics(rkbuf, ver)) return ravlin_mock_parse_failed(resp);
  ravlin_proto_str_t rack;
  // The rack is read to check that the request is complete; the choice of a replica above does not
  // depend on it.
  if (ver >= 11 && !ravlin_buf_read_str(rkbuf, &rack)) return ravlin_mock_parse_failed(resp);
  write_top_level_tags(resp, ver >= 16, leaders);
  // An empty response is held until the client's wait is over: 500 ms become 500000 microseconds
  // on top of the clock. The product is taken in 64 bits, as a wait of 3000000 ms would overflow
  // 32. The contents are already fixed, so records that arrive meanwhile are seen only by the next
  // fetch.
  if (returned == 0 && max_wait > 0) ravlin_mock_buf_earliest(resp) = ravlin_clock() + int64_t{max_wait} * 1000;
  ravlin_mock_connection_send_response0(mconn, resp, true);
  return 0;
}

/* ------------------------------------------------------------------------ */
/* OffsetForLeaderEpoch */

int handle_OffsetForLeaderEpoch(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  // The table offers version 2 alone and no flexible form, so there are no version tests and no
  // tags to read or write here.
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */
  int32_t tcnt;
  if (!ravlin_buf_read_arraycnt(rkbuf, &tcnt, 1000000)) return ravlin_mock_parse_failed(resp);
  write_echo_cnt(resp, tcnt);
  const ravlin_resp_err_t injected = ravlin_mock_next_request_error(mconn, resp);
  for (int32_t t = 0; t < tcnt; t++) {
    ravlin_proto_str_t name;
    int32_t pcnt;
    ravlin_buf_read_str(rkbuf, &name);
    ravlin_mock_topic_t *mtopic = rkbuf->err ? nullptr : ravlin_mock_topic_find_by_kstr(mcluster, &name);
    write_echo_str(resp, name);
    if (!ravlin_buf_read_arraycnt(rkbuf, &pcnt, 100000)) return ravlin_mock_parse_failed(resp);
    write_echo_cnt(resp, pcnt);
    for (int32_t p = 0; p < pcnt; p++) {
      int32_t index, current_epoch, leader_epoch;
      ravlin_buf_read_i32(rkbuf, &index);
      ravlin_buf_read_i32(rkbuf, &current_epoch);
      ravlin_buf_read_i32(rkbuf, &leader_epoch);
      if (rkbuf->err) return ravlin_mock_parse_failed(resp);
      ravlin_mock_partition_t *mpart = mtopic ? ravlin_mock_partition_find(mtopic, index) : nullptr;
      ravlin_resp_err_t err = injected;
      if (!err && !mpart) err = RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
      if (!err) err = ravlin_mock_partition_leader_epoch_check(mpart, current_epoch);
      // The error comes before the partition index in this response, the reverse of the other
      // handlers here.
      ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
      ravlin_buf_write_i32(resp, index);
      ravlin_buf_write_i32(resp, leader_epoch);
      // The lookup runs only when err is clear, which also means that mpart is not null. The
      // requested epoch is echoed just before it, on failure as well.
      ravlin_buf_write_i64(resp, err ? -1 : ravlin_mock_partition_offset_for_leader_epoch(mpart, leader_epoch));
    }
  }
  ravlin_mock_connection_send_response(mconn, resp);
  return 0;
}

/* ------------------------------------------------------------------------ */
/* OffsetFetch */

int handle_OffsetFetch(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  // An error that concerns the whole group is repeated in each partition and, from version 2, sent
  // once more at the end. Older clients can only see it in the partitions.
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  const int16_t ver = rkbuf->reqhdr.ApiVersion;
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  if (ver >= 3) ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */
  ravlin_proto_str_t group;
  if (!ravlin_buf_read_str(rkbuf, &group)) return ravlin_mock_parse_failed(resp);
  ravlin_resp_err_t group_err = ravlin_mock_next_request_error(mconn, resp);
  if (!ravlin_mock_cluster_get_coord(mcluster, 0, &group) && !group_err)
    group_err = RAVLIN_RESP_ERR_NOT_COORDINATOR;
  int32_t tcnt;
  if (!ravlin_buf_read_arraycnt(rkbuf, &tcnt, 100000)) return ravlin_mock_parse_failed(resp);
  write_echo_cnt(resp, tcnt);
  for (int32_t t = 0; t < tcnt; t++) {
    ravlin_proto_str_t name;
    int32_t pcnt;
    ravlin_buf_read_str(rkbuf, &name);
    if (!ravlin_buf_read_arraycnt(rkbuf, &pcnt, 100000)) return ravlin_mock_parse_failed(resp);
    ravlin_mock_topic_t *mtopic = ravlin_mock_topic_find_by_kstr(mcluster, &name);
    write_echo_str(resp, name);
    write_echo_cnt(resp, pcnt);
    for (int32_t p = 0; p < pcnt; p++) {
      int32_t index;
      if (!ravlin_buf_read_i32(rkbuf, &index)) return ravlin_mock_parse_failed(resp);
      ravlin_mock_partition_t *mpart = mtopic ? ravlin_mock_partition_find(mtopic, index) : nullptr;
      ravlin_resp_err_t err = group_err;
      // Looked up only for a known partition and a group without an error. When it stays null with
      // no error, the group has simply never committed there: the offset is -1 and the error code
      // 0.
      const ravlin_mock_committed_offset_s *coff = nullptr;
      if (!err && !mpart)
        err = RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
      else if (!err)
        coff = ravlin_mock_committed_offset_find(mpart, &group);
      ravlin_buf_write_i32(resp, index);
      ravlin_buf_write_i64(resp, coff ? coff->offset : -1);
      // This is the partition's current epoch; it is sent for a known partition even when there is
      // no committed offset.
      if (ver >= 5) ravlin_buf_write_i32(resp, mpart ? mpart->leader_epoch : -1);
      // A commit made without metadata comes back as null, which keeps it apart from a commit with
      // an empty string.
      if (coff && coff->metadata)
        ravlin_buf_write_str(resp, coff->metadata->data(), static_cast<ssize_t>(coff->metadata->size()));
      else
        ravlin_buf_write_str(resp, nullptr, -1);
      ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
      ravlin_buf_write_tags(resp);
      if (coff)
        ravlin_mock_dbg(mcluster, "Topic %s [%d] returning committed offset %" PRId64 " for group %s",
                        mtopic->name.c_str(), index, coff->offset, coff->group.c_str());
      else
        ravlin_mock_dbg(mcluster, "Topic %.*s [%d] has no committed offset for group %.*s: %s",
                        name.str ? name.len : 0, name.str ? name.str : "", index, group.str ? group.len : 0,
                        group.str ? group.str : "", ravlin_err2str(err));
    }
    if (!ravlin_buf_skip_tags(rkbuf)) return ravlin_mock_parse_failed(resp);
    ravlin_buf_write_tags(resp);
  }
  if (ver >= 2) ravlin_buf_write_i16(resp, static_cast<int16_t>(group_err));
  ravlin_mock_connection_send_response(mconn, resp);
  return 0;
}

/* ------------------------------------------------------------------------ */
/* OffsetCommit and TxnOffsetCommit */

/* Kafka's default offset.metadata.max.bytes. */
constexpr int32_t kCommitMetadataMax = 4096;

int handle_OffsetCommit(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  // The handler works in two stages. Errors of the request as a whole are settled once; then each
  // partition starts from that result and adds its own checks. One partition can therefore be
  // refused while its neighbour in the same request is committed.
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  const int16_t ver = rkbuf->reqhdr.ApiVersion;
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  if (ver >= 3) ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */
  // Version 0 names neither a member nor a generation. The group check then receives a null member
  // and generation -1.
  ravlin_proto_str_t group, member{-1, nullptr}, instance;
  int32_t generation = -1;
  int64_t retention;
  ravlin_buf_read_str(rkbuf, &group);
  if (ver >= 1) {
    ravlin_buf_read_i32(rkbuf, &generation);
    ravlin_buf_read_str(rkbuf, &member);
  }
  // The retention time exists only in versions 2 to 4. It is read to keep the position right and
  // has no effect.
  if (ver >= 2 && ver <= 4) ravlin_buf_read_i64(rkbuf, &retention);
  if (ver >= 7) ravlin_buf_read_str(rkbuf, &instance);
  if (rkbuf->err) return ravlin_mock_parse_failed(resp);

  // Each step runs only if the one before found nothing, so the first error is the one reported:
  // injected, then the coordinator, then the member and generation.
  ravlin_resp_err_t req_err = ravlin_mock_next_request_error(mconn, resp);
  if (!req_err && !ravlin_mock_cluster_get_coord(mcluster, 0, &group)) req_err = RAVLIN_RESP_ERR_NOT_COORDINATOR;
  if (!req_err) req_err = ravlin_mock_cgrp_offset_commit_check(mcluster, &group, &member, generation);

  int32_t tcnt;
  if (!ravlin_buf_read_arraycnt(rkbuf, &tcnt, 1000000)) return ravlin_mock_parse_failed(resp);
  write_echo_cnt(resp, tcnt);
  for (int32_t t = 0; t < tcnt; t++) {
    ravlin_proto_str_t name;
    int32_t pcnt;
    ravlin_buf_read_str(rkbuf, &name);
    if (!ravlin_buf_read_arraycnt(rkbuf, &pcnt, 100000)) return ravlin_mock_parse_failed(resp);
    ravlin_mock_topic_t *mtopic = ravlin_mock_topic_find_by_kstr(mcluster, &name);
    write_echo_str(resp, name);
    write_echo_cnt(resp, pcnt);
    for (int32_t p = 0; p < pcnt; p++) {
      int32_t index, leader_epoch = -1;
      int64_t offset, commit_ts;
      ravlin_proto_str_t metadata;
      ravlin_buf_read_i32(rkbuf, &index);
      ravlin_buf_read_i64(rkbuf, &offset);
      if (ver >= 6) ravlin_buf_read_i32(rkbuf, &leader_epoch);
      if (ver == 1) ravlin_buf_read_i64(rkbuf, &commit_ts);
      ravlin_buf_read_str(rkbuf, &metadata);
      ravlin_buf_skip_tags(rkbuf);
      if (rkbuf->err) return ravlin_mock_parse_failed(resp);
      ravlin_mock_partition_t *mpart = mtopic ? ravlin_mock_partition_find(mtopic, index) : nullptr;
      ravlin_resp_err_t err = req_err;
      if (!err && !mpart) err = RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
      if (!err) err = ravlin_mock_partition_leader_epoch_check(mpart, leader_epoch);
      // Metadata of 4096 bytes is accepted and 4097 is refused. Null metadata skips the test, as
      // it has no length to compare.
      if (!err && metadata.str && metadata.len > kCommitMetadataMax) err = RAVLIN_RESP_ERR_OFFSET_METADATA_TOO_LARGE;
      // Takes effect at once. If the rest of the request cannot be read, the offsets stored so far
      // remain.
      if (!err) ravlin_mock_commit_offset(mpart, &group, offset, &metadata);
      ravlin_buf_write_i32(resp, index);
      ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
      ravlin_buf_write_tags(resp);
    }
    if (!ravlin_buf_skip_tags(rkbuf)) return ravlin_mock_parse_failed(resp);
    ravlin_buf_write_tags(resp);
  }
  ravlin_mock_connection_send_response(mconn, resp);
  return 0;
}

/* NOT_COORDINATOR unless the connection's broker coordinates the key. */
ravlin_resp_err_t coordinator_check(ravlin_mock_connection_t *mconn, int8_t key_type, const ravlin_proto_str_t *key) {
  // Comparing the pointers also covers a key with no coordinator, since a null result never equals
  // the connection's broker. Type 0 is used with group ids and type 1 with transactional ids.
  return ravlin_mock_cluster_get_coord(mconn->broker->cluster, key_type, key) == mconn->broker
             ? RAVLIN_RESP_ERR_NO_ERROR
             : RAVLIN_RESP_ERR_NOT_COORDINATOR;
}

int handle_TxnOffsetCommit(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  const int16_t ver = rkbuf->reqhdr.ApiVersion;
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */
  ravlin_proto_str_t txn, group, member, instance;
  int64_t pid;
  int16_t epoch;
  int32_t generation;
  ravlin_buf_read_str(rkbuf, &txn);
  ravlin_buf_read_str(rkbuf, &group);
  ravlin_buf_read_i64(rkbuf, &pid);
  ravlin_buf_read_i16(rkbuf, &epoch);
  // These fields are read to reach the topics behind them; the checks below use only the
  // transactional id, the group and the producer's id and epoch.
  if (ver >= 3) {
    ravlin_buf_read_i32(rkbuf, &generation);
    ravlin_buf_read_str(rkbuf, &member);
    ravlin_buf_read_str(rkbuf, &instance);
  }
  int32_t tcnt;
  if (rkbuf->err || !ravlin_buf_read_arraycnt(rkbuf, &tcnt, 100000)) return ravlin_mock_parse_failed(resp);
  write_echo_cnt(resp, tcnt);
  ravlin_resp_err_t req_err = ravlin_mock_next_request_error(mconn, resp);
  // The broker asked must coordinate the group, not the transaction, as the offsets belong to the
  // group. The producer id is still checked against the transactional id.
  if (!req_err) req_err = coordinator_check(mconn, 0, &group);
  if (!req_err) req_err = ravlin_mock_pid_check(mcluster, &txn, pid, epoch);
  for (int32_t t = 0; t < tcnt; t++) {
    ravlin_proto_str_t name;
    int32_t pcnt;
    ravlin_buf_read_str(rkbuf, &name);
    ravlin_mock_topic_t *mtopic = rkbuf->err ? nullptr : ravlin_mock_topic_find_by_kstr(mcluster, &name);
    write_echo_str(resp, name);
    if (!ravlin_buf_read_arraycnt(rkbuf, &pcnt, 100000)) return ravlin_mock_parse_failed(resp);
    write_echo_cnt(resp, pcnt);
    for (int32_t p = 0; p < pcnt; p++) {
      int32_t index, leader_epoch = -1;
      int64_t offset;
      ravlin_proto_str_t metadata;
      ravlin_buf_read_i32(rkbuf, &index);
      ravlin_buf_read_i64(rkbuf, &offset);
      if (ver >= 2) ravlin_buf_read_i32(rkbuf, &leader_epoch);
      ravlin_buf_read_str(rkbuf, &metadata);
      ravlin_buf_skip_tags(rkbuf);
      if (rkbuf->err) return ravlin_mock_parse_failed(resp);
      ravlin_mock_partition_t *mpart = mtopic ? ravlin_mock_partition_find(mtopic, index) : nullptr;
      ravlin_resp_err_t err = req_err;
      // An error of the whole request comes first, so with one set, an unknown partition is
      // reported with the request's error and not as unknown.
      if (!err && !mpart) err = RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
      if (!err) err = ravlin_mock_partition_leader_epoch_check(mpart, leader_epoch);
      ravlin_buf_write_i32(resp, index);
      ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
      ravlin_buf_write_tags(resp);
    }
    if (!ravlin_buf_skip_tags(rkbuf)) return ravlin_mock_parse_failed(resp);
    ravlin_buf_write_tags(resp);
  }
  ravlin_mock_connection_send_response(mconn, resp);
  return 0;
}

/* ------------------------------------------------------------------------ */
/* InitProducerId and the transaction requests */

int handle_InitProducerId(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  // Serves two kinds of caller: a producer without an id gets a new one with epoch 0, and a
  // producer that sends its current id and epoch gets the next epoch, which leaves holders of the
  // old one behind.
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  const int16_t ver = rkbuf->reqhdr.ApiVersion;
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  ravlin_proto_str_t txn;
  int32_t txn_timeout;
  // Below version 3 the request cannot carry an id. The -1 then leads to the branch that hands out
  // a new one.
  int64_t req_pid = -1;
  int16_t req_epoch = -1;
  ravlin_buf_read_str(rkbuf, &txn);
  ravlin_buf_read_i32(rkbuf, &txn_timeout);
  if (ver >= 3) {
    ravlin_buf_read_i64(rkbuf, &req_pid);
    ravlin_buf_read_i16(rkbuf, &req_epoch);
  }
  if (rkbuf->err) return ravlin_mock_parse_failed(resp);

  ravlin_resp_err_t err = ravlin_mock_next_request_error(mconn, resp);
  // A null id is a producer without transactions and is fine; an empty one is an error. Only a
  // producer with an id has a coordinator to check.
  if (!err && txn.str && txn.len == 0) err = RAVLIN_RESP_ERR_INVALID_REQUEST;
  if (!err && txn.str) err = coordinator_check(mconn, 1, &txn);
  int64_t pid = -1;
  int16_t epoch = -1;
  bool bumped = false;
  if (!err) {
    // Covers the list of producer ids and the making of a new id. rec points to a record of that
    // list, so the values needed for the answer are copied to pid and epoch before the lock is
    // released.
    std::lock_guard lk(mcluster->lock);
    if (req_pid != -1) {
      ravlin_mock_pid_t *rec;
      err = ravlin_mock_pid_find(mcluster, &txn, req_pid, req_epoch, &rec);
      // Bumping needs an exact match: a record that was found but holds another epoch is refused,
      // so the request cannot move it on.
      if (!err && rec->producer_epoch != req_epoch) err = RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH;
      if (!err) {
        // Epoch 5 becomes 6. At 32767 adding one would leave the range of 16 bits, so the same
        // record gets a new id and starts again at 0.
        if (rec->producer_epoch == INT16_MAX) {
          // The epoch is spent: the producer continues under a new id.
          rec->producer_id = ravlin_mock_pid_new_id(mcluster);
          rec->producer_epoch = 0;
        } else {
          rec->producer_epoch++;
        }
        pid = rec->producer_id;
        epoch = rec->producer_epoch;
        bumped = true;
      }
    } else {
      ravlin_mock_pid_s rec;
      rec.producer_id = ravlin_mock_pid_new_id(mcluster);
      rec.producer_epoch = 0;
      // Without a transactional id the record keeps an empty string, so the null of the request
      // does not reach the list.
      if (txn.str) rec.transactional_id.assign(txn.str, static_cast<size_t>(txn.len));
      pid = rec.producer_id;
      epoch = 0;
      mcluster->pids.push_back(std::move(rec));
    }
  }
  // Logged after the lock is released, from the copied values and not from the record.
  if (bumped) {
    char buf[64];
    ravlin_mock_dbg(mcluster, "Bumped PID %s", ravlin_mock_pid2str(buf, sizeof buf, pid, epoch));
  }
  ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */
  ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
  ravlin_buf_write_i64(resp, err ? -1 : pid);
  ravlin_buf_write_i16(resp, err ? -1 : epoch);
  ravlin_mock_connection_send_response(mconn, resp);
  return 0;
}

/* The error of a transaction request: injected, coordinator, producer id. */
ravlin_resp_err_t txn_request_error(ravlin_mock_connection_t *mconn, ravlin_buf_t *resp, const ravlin_proto_str_t &txn,
                                    int64_t pid, int16_t epoch) {
  // The coordinator is asked for with type 1, the transactional id. The producer id is checked
  // last, so a client at the wrong broker learns that before it hears of a bad id or epoch.
  ravlin_resp_err_t err = ravlin_mock_next_request_error(mconn, resp);
  if (!err) err = coordinator_check(mconn, 1, &txn);
  if (!err) err = ravlin_mock_pid_check(mconn->broker->cluster, &txn, pid, epoch);
  return err;
}

int handle_AddPartitionsToTxn(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */
  ravlin_proto_str_t txn;
  int64_t pid;
  int16_t epoch;
  int32_t tcnt;
  ravlin_buf_read_str(rkbuf, &txn);
  ravlin_buf_read_i64(rkbuf, &pid);
  ravlin_buf_read_i16(rkbuf, &epoch);
  ravlin_buf_read_i32(rkbuf, &tcnt);
  if (rkbuf->err) return ravlin_mock_parse_failed(resp);
  // The counts are read as plain 32-bit numbers, so the range check is done here. A null array is
  // not accepted, while 0 is valid and gives an empty answer. The error is recorded in the request
  // buffer before the handler gives up.
  if (tcnt < 0) {
    ravlin_buf_parse_fail(rkbuf, "ApiArrayCnt %d out of range", tcnt);
    return ravlin_mock_parse_failed(resp);
  }
  ravlin_buf_write_i32(resp, tcnt);
  const ravlin_resp_err_t req_err = txn_request_error(mconn, resp, txn, pid, epoch);
  for (int32_t t = 0; t < tcnt; t++) {
    ravlin_proto_str_t name;
    int32_t pcnt;
    ravlin_buf_read_str(rkbuf, &name);
    ravlin_buf_read_i32(rkbuf, &pcnt);
    // There is no upper bound on the counts, so this check ends the loop at the first topic that
    // is missing from the request.
    if (rkbuf->err) return ravlin_mock_parse_failed(resp);
    if (pcnt < 0) {
      ravlin_buf_parse_fail(rkbuf, "ApiArrayCnt %d out of range", pcnt);
      return ravlin_mock_parse_failed(resp);
    }
    ravlin_mock_topic_t *mtopic = ravlin_mock_topic_find_by_kstr(mcluster, &name);
    write_echo_str(resp, name);
    ravlin_buf_write_i32(resp, pcnt);
    for (int32_t p = 0; p < pcnt; p++) {
      int32_t index;
      if (!ravlin_buf_read_i32(rkbuf, &index)) return ravlin_mock_parse_failed(resp);
      // The request's error is only the starting value. An unknown partition, or an error set on
      // the topic, replaces it, so with a bad producer epoch a partition that does not exist is
      // still reported as unknown.
      ravlin_resp_err_t err = req_err;
      if (!mtopic || !ravlin_mock_partition_find(mtopic, index))
        err = RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
      else if (mtopic->err)
        err = mtopic->err;
      ravlin_buf_write_i32(resp, index);
      ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
    }
  }
  ravlin_mock_connection_send_response(mconn, resp);
  return 0;
}

/* AddOffsetsToTxn (a GroupId follows) and EndTxn (a Committed flag follows). */
int handle_txn_simple(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  // The two requests differ only in their last field and share the same response, so one handler
  // serves both. The table points both keys at it.
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  ravlin_proto_str_t txn, group;
  int64_t pid;
  int16_t epoch;
  bool committed;
  ravlin_buf_read_str(rkbuf, &txn);
  ravlin_buf_read_i64(rkbuf, &pid);
  ravlin_buf_read_i16(rkbuf, &epoch);
  // The last field is read only to make sure the request is complete; the answer is the same for
  // each valid value.
  if (rkbuf->reqhdr.ApiKey == RAVLINP_AddOffsetsToTxn)
    ravlin_buf_read_str(rkbuf, &group);
  else
    ravlin_buf_read_bool(rkbuf, &committed);
  if (rkbuf->err) return ravlin_mock_parse_failed(resp);
  const ravlin_resp_err_t err = txn_request_error(mconn, resp, txn, pid, epoch);
  ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */
  ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
  ravlin_mock_connection_send_response(mconn, resp);
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Telemetry */

/* The name of a compression type as the push log prints it. */
const char *compression_name(int type) {
  static const char *const names[] = {"none", "gzip", "snappy", "lz4", "zstd", "inherit"};
  // The type is used as an index only inside the bounds of the table; a negative or larger one is
  // printed as a number, so 9 gives "codec0x9?".
  if (type >= 0 && type <= 5) return names[type];
  // Each thread has its own buffer. The next unknown type on the same thread overwrites it, so the
  // result must be used before another call.
  static thread_local char buf[32];
  std::snprintf(buf, sizeof buf, "codec0x%x?", static_cast<unsigned>(type));
  return buf;
}

int handle_GetTelemetrySubscriptions(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  // Tells the client what to push, how often and in which compression. An injected error does not
  // shorten the answer: the remaining fields follow it as usual.
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  uint8_t instance_id[16];
  if (!ravlin_buf_read_uuid(rkbuf, instance_id)) return ravlin_mock_parse_failed(resp);
  const ravlin_resp_err_t err = ravlin_mock_next_request_error(mconn, resp);
  // A client that already has an id gets the same one back. Clients without one all get the same
  // fixed id, so tests can rely on its value.
  if (uuid_is_zero(instance_id)) {
    // The id the mock hands to a client that has none: halves 298 and 129.
    static constexpr uint8_t assigned[16] = {0, 0, 0, 0, 0, 0, 0x01, 0x2a, 0, 0, 0, 0, 0, 0, 0, 0x81};
    std::memcpy(instance_id, assigned, sizeof instance_id);
  }
  ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */
  ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
  ravlin_buf_write_uuid(resp, instance_id);
  ravlin_buf_write_i32(resp, 0); /* SubscriptionId */
  static constexpr int8_t accepted[] = {4, 3, 1, 2}; /* zstd, lz4, gzip, snappy */
  ravlin_buf_write_arraycnt(resp, std::size(accepted));
  // The numbers are the same ones compression_name uses as indexes and the push handler expects as
  // its compression type.
  for (int8_t c : accepted) ravlin_buf_write_i8(resp, c);
  const int64_t interval = mcluster->telemetry_push_interval_ms;
  // An interval that is not set, or is negative, falls back to 300000 ms, which is five minutes.
  ravlin_buf_write_i32(resp, interval > 0 ? static_cast<int32_t>(static_cast<uint32_t>(interval)) : 300000);
  ravlin_buf_write_i32(resp, 10000); /* TelemetryMaxBytes */
  ravlin_buf_write_bool(resp, true); /* DeltaTemporality */
  ravlin_buf_write_arraycnt(resp, mcluster->metrics.size());
  for (const std::string &m : mcluster->metrics)
    ravlin_buf_write_str(resp, m.c_str(), static_cast<ssize_t>(m.size()));
  ravlin_mock_connection_send_response(mconn, resp);
  return 0;
}

// Gives the callbacks below one log tag, so the output of a push can be picked out of the log. The
// arguments after the level are a printf format and its values.
#define MOCK_TELEMETRY_LOG(rkb, level, ...) ravlin_rkb_log0((rkb), (level), 0, "MOCKTELEMETRY", __VA_ARGS__)

}  // namespace

// The callbacks from here on are called by the telemetry decoder, which passes back the broker
// handle stored in its interface as opaque. This one prints with %s, so decoded must end in a NUL.
void ravlin_mock_handle_PushTelemetry_decoded_string(void *opaque, const uint8_t *decoded) {
  MOCK_TELEMETRY_LOG(static_cast<ravlin_broker_t *>(opaque), RAVLIN_LOG_INFO, "string value: %s",
                     reinterpret_cast<const char *>(decoded));
}

// which_value says which member of the union is valid, and only that one may be read. A data point
// with neither kind of value is not logged.
void ravlin_mock_handle_PushTelemetry_decoded_NumberDataPoint(void *opaque,
                                                              const ravlin_telemetry_number_data_point_t *decoded) {
  auto *rkb = static_cast<ravlin_broker_t *>(opaque);
  if (decoded->which_value == RAVLIN_OTLP_AS_INT)
    MOCK_TELEMETRY_LOG(rkb, RAVLIN_LOG_INFO, "NumberDataPoint int value: %" PRId64 " time: %" PRIu64,
                       decoded->value.as_int, decoded->time_unix_nano);
  else if (decoded->which_value == RAVLIN_OTLP_AS_DOUBLE)
    MOCK_TELEMETRY_LOG(rkb, RAVLIN_LOG_INFO, "NumberDataPoint double value: %f time: %" PRIu64,
                       decoded->value.as_double, decoded->time_unix_nano);
}

// Shares the broker handle convention of the other callbacks and logs the number in signed decimal
// form.
void ravlin_mock_handle_PushTelemetry_decoded_int64(void *opaque, int64_t decoded) {
  MOCK_TELEMETRY_LOG(static_cast<ravlin_broker_t *>(opaque), RAVLIN_LOG_INFO, "int64 value: %" PRId64, decoded);
}

// Logs the number of the metric type as it comes, without turning it into a name.
void ravlin_mock_handle_PushTelemetry_decoded_type(void *opaque, int type) {
  MOCK_TELEMETRY_LOG(static_cast<ravlin_broker_t *>(opaque), RAVLIN_LOG_INFO, "Metric type: %d", type);
}

void ravlin_mock_handle_PushTelemetry_decode_error(void *opaque, const char *fmt, ...) {
  auto *rkb = static_cast<ravlin_broker_t *>(opaque);
  // The text is formatted here first because the log macro takes arguments, not a va_list. A
  // message longer than 511 characters is cut.
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // The finished line is passed as an argument and not as the format, so a percent sign in it is
  // printed as it is.
  MOCK_TELEMETRY_LOG(rkb, RAVLIN_LOG_ERR, "%s", line);
}

bool ravlin_mock_handle_PushTelemetry_payload(ravlin_broker_t *rkb, const void *payload, size_t size) {
  // The members are set by position, so their order must match the interface's declaration. The
  // broker handle comes last and is what each callback receives as opaque.
  const ravlin_telemetry_decode_interface_t iface{
      ravlin_mock_handle_PushTelemetry_decoded_string, ravlin_mock_handle_PushTelemetry_decoded_NumberDataPoint,
      ravlin_mock_handle_PushTelemetry_decoded_int64,  ravlin_mock_handle_PushTelemetry_decoded_type,
      ravlin_mock_handle_PushTelemetry_decode_error,   rkb};
  // Hands the decoder's verdict to the caller; the callbacks have by then logged the values that
  // were decoded.
  return ravlin_telemetry_decode_metrics(&iface, payload, size);
}

namespace {

int handle_PushTelemetry(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  // Decodes a push into the log, where tests can see it, with the cluster's dummy broker as the
  // handle to log through. A payload in a compressed form is unpacked first, and both paths end in
  // the same decoding function.
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  ravlin_broker_t *rkb = mcluster->dummy_rkb;
  ravlin_buf_t *resp = ravlin_mock_buf_new_response(rkbuf);
  uint8_t instance_id[16];
  int32_t subscription_id;
  bool terminating;
  int8_t ctype;
  ravlin_proto_bytes_t metrics;
  ravlin_buf_read_uuid(rkbuf, instance_id);
  ravlin_buf_read_i32(rkbuf, &subscription_id);
  ravlin_buf_read_bool(rkbuf, &terminating);
  ravlin_buf_read_i8(rkbuf, &ctype);
  ravlin_buf_read_bytes(rkbuf, &metrics);
  if (rkbuf->err) return ravlin_mock_parse_failed(resp);
  // The id, the subscription and the terminating flag are not checked: every push is treated alike.
  const int type = static_cast<uint8_t>(ctype);
  // Null or empty metrics become a valid pointer with size 0, so the code below never passes on a
  // null payload.
  const void *payload = metrics.len > 0 ? metrics.data : "";
  const size_t size = metrics.len > 0 ? static_cast<size_t>(metrics.len) : 0;
  if (type == 0) {
    // The result is not used: a payload that does not decode still gets a normal answer.
    ravlin_mock_handle_PushTelemetry_payload(rkb, payload, size);
  } else {
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_MOCK, "MOCKTELEMETRY", "Compression type %s", compression_name(type));
    void *plain = nullptr;
    size_t plain_size = 0;
    // A payload that cannot be unpacked ends the request as a parse failure, with no telemetry
    // response, unlike one that merely fails to decode.
    if (ravlin_telemetry_uncompress_metrics_payload(rkb, type, payload, size, &plain, &plain_size) == -1) {
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_MOCK, "MOCKTELEMETRY", "Failed to uncompress telemetry payload.");
      return ravlin_mock_parse_failed(resp);
    }
    ravlin_mock_handle_PushTelemetry_payload(rkb, plain, plain_size);
    // The unpacked copy belongs to this function and came from the C allocator, so it is released
    // with free as soon as decoding has finished.
    std::free(plain);
  }
  // The injected error is taken after decoding: it stops nothing and is not
  // consumed by a push that could not be decompressed.
  const ravlin_resp_err_t err = ravlin_mock_next_request_error(mconn, resp);
  ravlin_buf_write_i32(resp, 0); /* ThrottleTimeMs */
  ravlin_buf_write_i16(resp, static_cast<int16_t>(err));
  ravlin_mock_connection_send_response(mconn, resp);
  return 0;
}

/* The table: {MinVersion, MaxVersion, FlexVersion, handler} per ApiKey. */
constexpr ravlin_mock_api_handler_t no_handler{0, 0, 0, nullptr};

constexpr auto make_table() {
  // One slot more than the highest key, so a key can be used directly as the index. Slots not set
  // below keep no_handler, whose versions of 0 look like a real range; the null callback is what
  // marks them as unused.
  std::array<ravlin_mock_api_handler_t, RAVLIN_MOCK_API_MAX + 1> t{};
  for (auto &e : t) e = no_handler;
  // MaxVersion must not exceed what the handler's version tests cover. FlexVersion is the first
  // version in the flexible layout, so here versions 9 and 10 are flexible and 0 to 8 are not.
  t[RAVLINP_Produce] = {0, 10, 9, handle_Produce};
  t[RAVLINP_Fetch] = {0, 16, 12, handle_Fetch};
  t[RAVLINP_ListOffsets] = {0, 7, 6, handle_ListOffsets};
  t[RAVLINP_Metadata] = {0, 12, 9, handle_Metadata};
  t[RAVLINP_OffsetCommit] = {0, 9, 8, handle_OffsetCommit};
  t[RAVLINP_OffsetFetch] = {0, 6, 6, handle_OffsetFetch};
  t[RAVLINP_FindCoordinator] = {0, 3, 3, handle_FindCoordinator};
  t[RAVLINP_JoinGroup] = {0, 6, 6, ravlin_mock_handle_JoinGroup};
  t[RAVLINP_Heartbeat] = {0, 5, 4, ravlin_mock_handle_Heartbeat};
  t[RAVLINP_LeaveGroup] = {0, 4, 4, ravlin_mock_handle_LeaveGroup};
  t[RAVLINP_SyncGroup] = {0, 4, 4, ravlin_mock_handle_SyncGroup};
  // The flexible layout starts above the highest version served, so by default this request is
  // answered in the fixed layout; raising MaxVersion to 3 brings the flexible branch of its
  // handler into use.
  t[RAVLINP_ApiVersion] = {0, 2, 3, handle_ApiVersion};
  t[RAVLINP_InitProducerId] = {0, 4, 2, handle_InitProducerId};
  // A FlexVersion of -1 marks a request with no flexible form. The handler writes the version 2
  // layout only, so the range starts at 2 as well.
  t[RAVLINP_OffsetForLeaderEpoch] = {2, 2, -1, handle_OffsetForLeaderEpoch};
  t[RAVLINP_AddPartitionsToTxn] = {0, 1, -1, handle_AddPartitionsToTxn};
  t[RAVLINP_AddOffsetsToTxn] = {0, 1, -1, handle_txn_simple};
  t[RAVLINP_EndTxn] = {0, 1, -1, handle_txn_simple};
  t[RAVLINP_TxnOffsetCommit] = {0, 3, 3, handle_TxnOffsetCommit};
  t[RAVLINP_ConsumerGroupHeartbeat] = {0, 0, 0, ravlin_mock_handle_ConsumerGroupHeartbeat};
  t[RAVLINP_GetTelemetrySubscriptions] = {0, 0, 0, handle_GetTelemetrySubscriptions};
  t[RAVLINP_PushTelemetry] = {0, 0, 0, handle_PushTelemetry};
  // Version 0 of the group listing, announced only once a test sets its
  // versions (ravlin_mock_set_apiversion): by default the brokers speak none.
  t[RAVLINP_ListGroups] = {-1, -1, -1, ravlin_mock_handle_ListGroups};
  t[RAVLINP_DescribeGroups] = {-1, -1, -1, ravlin_mock_handle_DescribeGroups};
  return t;
}

}  // namespace

const ravlin_mock_api_handler_t *ravlin_mock_api_handler_table() {
  // Built at compile time and kept for the whole run, so the returned pointer stays valid. It has
  // RAVLIN_MOCK_API_MAX + 1 entries, indexed by ApiKey, and cannot be changed through this
  // pointer.
  static constexpr auto table = make_table();
  return table.data();
}
