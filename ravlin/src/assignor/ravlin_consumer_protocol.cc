// ravlin_consumer_protocol.cc: the records of the "consumer" protocol type
// carried inside JoinGroup (member metadata) and SyncGroup (member
// assignment): big-endian, 16-bit string lengths, 32-bit byte and array
// lengths, topic partitions as topics each with its 32-bit partition ids.
#include <cstring>
#include <string>

#include "assignor/ravlin_assignor.h"
#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "broker/ravlin_buf.h"
#include "proto/ravlin_topic_partition_wire.h"
#include "topic/ravlin_partition_list.h"

namespace {

// Both directions use this list, so what is written and what is read agree: an entry carries its
// partition id and no other per-partition field. The END entry closes the list.
constexpr ravlin_topic_partition_field_t kPartitionOnly[] = {RAVLIN_TOPIC_PARTITION_FIELD_PARTITION,
                                                             RAVLIN_TOPIC_PARTITION_FIELD_END};

/* A read-only buffer over the bytes, linked to the broker for its log lines. */
ravlin_buf_t *shadow(ravlin_broker_t *rkb, const void *data, size_t size) {
  ravlin_buf_t *rkbuf = ravlin_buf_new_shadow(data, size, nullptr);
  // Without a broker the buffer simply has no link; callers may pass nullptr.
  if (rkb) rkbuf->rkb = ravlin_broker_keep(rkb);
  return rkbuf;
}

}  // namespace

// Consumes rkbuf, so the caller must not touch it afterwards. The contents are first gathered into
// one contiguous string, and this has to happen before the buffer is destroyed because the slice
// reads from it.
ravlin_proto_bytes_t *ravlin_consumer_protocol_buf_take(ravlin_buf_t *rkbuf) {
  size_t len = kes_buf_len(&rkbuf->buf);
  std::string bytes(len, '\0');
  kes_slice_t s;
  kes_slice_init_full(&s, &rkbuf->buf);
  kes_slice_read(&s, bytes.data(), len);
  ravlin_buf_destroy(rkbuf);
  return ravlin_proto_bytes_new(bytes.data(), static_cast<int32_t>(len));
}

// The fields go out in the order the reader below expects: version, topics, user data, owned
// partitions, generation, rack. The version decides which of the trailing fields the reader looks
// for, so adding or moving a field means changing both functions. A null or empty topic list is
// written as count 0, which that reader rejects.
ravlin_proto_bytes_t *ravlin_consumer_protocol_member_metadata_new(const kes_list_t *topics, const void *userdata,
                                                                   size_t userdata_size,
                                                                   const ravlin_topic_partition_list_t *owned_partitions,
                                                                   int generation, const ravlin_proto_str_t *rack_id) {
  int topic_cnt = topics ? topics->cnt : 0;
  // A size estimate of 100 bytes per topic plus 100 for the rest: 3 topics with 20 bytes of user
  // data give 420. Owned partitions are not counted in it.
  ravlin_buf_t *rkbuf = ravlin_buf_new(1, userdata_size + 100 * static_cast<size_t>(topic_cnt) + 100);
  ravlin_buf_write_i16(rkbuf, 3); /* Version */
  ravlin_buf_write_i32(rkbuf, topic_cnt);
  for (int i = 0; i < topic_cnt; i++)
    ravlin_buf_write_str(rkbuf, static_cast<const char *>(topics->elems[i]), -1);
  /* UserData: length 0 when there is none. */
  ravlin_buf_write_bytes(rkbuf, userdata ? userdata : "", static_cast<ssize_t>(userdata ? userdata_size : 0));
  // A missing list and an empty one look the same on the wire, an array of count 0.
  if (owned_partitions && owned_partitions->cnt > 0)
    ravlin_buf_write_topic_partitions(rkbuf, owned_partitions, false, false, false, true, kPartitionOnly);
  else
    ravlin_buf_write_i32(rkbuf, 0);
  ravlin_buf_write_i32(rkbuf, generation);
  if (rack_id)
    ravlin_buf_write_kstr(rkbuf, rack_id);
  else
    ravlin_buf_write_str(rkbuf, nullptr, -1);
  return ravlin_consumer_protocol_buf_take(rkbuf);
}

// Everything is parsed into locals first and moved into the member only after the last read
// succeeded, which is what keeps the member unchanged on failure. The locals the error path frees
// are declared before the first goto, so they hold nullptr until filled.
int ravlin_group_MemberMetadata_consumer_read(ravlin_broker_t *rkb, ravlin_group_member_t *rkgm, const void *data,
                                              size_t size) {
  ravlin_buf_t *rkbuf = shadow(rkb, data, size);
  ravlin_topic_partition_list_t *subscription = nullptr;
  ravlin_topic_partition_list_t *owned = nullptr;
  ravlin_proto_bytes_t *userdata = nullptr;
  ravlin_proto_str_t *rack = nullptr;
  int32_t generation = -1;
  int16_t version = 0;
  int32_t topic_cnt = 0;
  ravlin_proto_bytes_t ud{};

  if (!ravlin_buf_read_i16(rkbuf, &version) || !ravlin_buf_read_i32(rkbuf, &topic_cnt)) goto err;
  // The reads themselves succeeded here, so the error code has to be set by hand. A count of 0 is
  // refused as well: a member must subscribe to at least one topic.
  if (topic_cnt < 1 || topic_cnt > 10000) {
    rkbuf->err = RAVLIN_RESP_ERR__BAD_MSG;
    goto err;
  }
  /* Each name takes at least its 2-byte length. */
  if (static_cast<size_t>(topic_cnt) * 2 > ravlin_buf_read_remain(rkbuf)) {
    rkbuf->err = RAVLIN_RESP_ERR__UNDERFLOW;
    goto err;
  }
  subscription = ravlin_topic_partition_list_new(topic_cnt);
  for (int32_t i = 0; i < topic_cnt; i++) {
    ravlin_proto_str_t name;
    if (!ravlin_buf_read_str(rkbuf, &name)) goto err;
    // The name is given by pointer and length, while the list takes a C string, hence the
    // terminated copy. A null name becomes an empty topic.
    std::string topic = name.str ? std::string(name.str, static_cast<size_t>(name.len)) : std::string();
    ravlin_topic_partition_list_add(subscription, topic.c_str(), RAVLIN_PARTITION_UA);
  }
  if (!ravlin_buf_read_bytes(rkbuf, &ud)) goto err;
  if (ud.data) userdata = ravlin_proto_bytes_new(ud.data, ud.len);
  // Older versions end earlier. Version 0 leaves owned at nullptr, generation at -1 and rack at
  // nullptr; a version above 3 is read like 3 and anything after the rack is ignored.
  if (version >= 1) {
    bool parse_err = false;
    owned = ravlin_buf_read_topic_partitions_nullable(rkbuf, false, true, 0, kPartitionOnly, &parse_err);
    if (parse_err || rkbuf->err) goto err;
  }
  if (version >= 2 && !ravlin_buf_read_i32(rkbuf, &generation)) goto err;
  if (version >= 3) {
    ravlin_proto_str_t r;
    if (!ravlin_buf_read_str(rkbuf, &r)) goto err;
    // A null rack is kept as a string of length -1, whereas versions below 3 leave the pointer
    // itself nullptr. Users of the rack must handle both.
    rack = ravlin_proto_str_new(r.str, r.str ? r.len : -1);
  }

  // Nothing can fail from here on. The old values are released and the member takes ownership of
  // the new ones.
  ravlin_topic_partition_list_destroy(rkgm->rkgm_subscription);
  rkgm->rkgm_subscription = subscription;
  ravlin_proto_bytes_destroy(rkgm->rkgm_userdata);
  rkgm->rkgm_userdata = userdata;
  ravlin_topic_partition_list_destroy(rkgm->rkgm_owned);
  rkgm->rkgm_owned = owned;
  rkgm->rkgm_generation = generation;
  if (rkgm->rkgm_rack_id) ravlin_proto_str_destroy(rkgm->rkgm_rack_id);
  rkgm->rkgm_rack_id = rack;
  ravlin_buf_destroy(rkbuf);
  return 0;

err:
  if (rkb) {
    const ravlin_proto_str_t *mid = rkgm->rkgm_member_id;
    // The length is clamped to 0 because printf treats a negative precision as none at all, and a
    // null string has length -1.
    ravlin_rkb_log(rkb, RAVLIN_LOG_ERR, "MEMBERMETA", "Failed to parse MemberMetadata for \"%.*s\": %s",
                   mid && mid->len > 0 ? mid->len : 0, mid && mid->str ? mid->str : "",
                   ravlin_err2str(rkbuf->err ? rkbuf->err : RAVLIN_RESP_ERR__BAD_MSG));
  }
  ravlin_topic_partition_list_destroy(subscription);
  ravlin_topic_partition_list_destroy(owned);
  ravlin_proto_bytes_destroy(userdata);
  if (rack) ravlin_proto_str_destroy(rack);
  ravlin_buf_destroy(rkbuf);
  return -1;
}

ravlin_proto_bytes_t *ravlin_consumer_protocol_member_assignment_new(const ravlin_topic_partition_list_t *assignment,
                                                                     const ravlin_proto_bytes_t *userdata) {
  size_t udlen = userdata && userdata->len > 0 ? static_cast<size_t>(userdata->len) : 0;
  ravlin_buf_t *rkbuf = ravlin_buf_new(1, 100 + udlen + (assignment ? 50 * static_cast<size_t>(assignment->cnt) : 0));
  ravlin_buf_write_i16(rkbuf, 0); /* Version */
  if (assignment && assignment->cnt > 0)
    ravlin_buf_write_topic_partitions(rkbuf, assignment, false, false, false, true, kPartitionOnly);
  else
    ravlin_buf_write_i32(rkbuf, 0);
  // Absent user data is written as null (-1) here, not as length 0 as in the member metadata, and
  // the reader then returns nullptr for it.
  if (userdata && userdata->data)
    ravlin_buf_write_bytes(rkbuf, userdata->data, userdata->len);
  else
    ravlin_buf_write_bytes(rkbuf, nullptr, -1);
  return ravlin_consumer_protocol_buf_take(rkbuf);
}

ravlin_resp_err_t ravlin_consumer_protocol_member_assignment_read(ravlin_broker_t *rkb, const void *data, size_t size,
                                                                  ravlin_topic_partition_list_t **assignmentp,
                                                                  ravlin_proto_bytes_t **userdatap) {
  *assignmentp = nullptr;
  *userdatap = nullptr;
  if (!data || size == 0) {
    *assignmentp = ravlin_topic_partition_list_new(0);
    return RAVLIN_RESP_ERR_NO_ERROR;
  }
  ravlin_buf_t *rkbuf = shadow(rkb, data, size);
  int16_t version;
  ravlin_topic_partition_list_t *assignment = nullptr;
  ravlin_proto_bytes_t ud{};
  bool parse_err = false;
  ravlin_resp_err_t err;
  // The version is consumed but not compared, so each version is read with the version 0 layout
  // and trailing bytes are ignored.
  if (!ravlin_buf_read_i16(rkbuf, &version)) goto done;
  assignment = ravlin_buf_read_topic_partitions_nullable(rkbuf, false, true, 0, kPartitionOnly, &parse_err);
  if (parse_err || rkbuf->err) goto done;
  if (!ravlin_buf_read_bytes(rkbuf, &ud)) goto done;

// Success and failure both leave through here. If the user data fails after the partitions were
// parsed, the list is destroyed and both outputs stay nullptr. On success a null partition array
// is turned into an empty list, so the caller gets a list in either case.
done:
  err = rkbuf->err ? rkbuf->err : (parse_err ? RAVLIN_RESP_ERR__BAD_MSG : RAVLIN_RESP_ERR_NO_ERROR);
  if (err) {
    ravlin_topic_partition_list_destroy(assignment);
  } else {
    *assignmentp = assignment ? assignment : ravlin_topic_partition_list_new(0);
    if (ud.data) *userdatap = ravlin_proto_bytes_new(ud.data, ud.len);
  }
  ravlin_buf_destroy(rkbuf);
  return err;
}
