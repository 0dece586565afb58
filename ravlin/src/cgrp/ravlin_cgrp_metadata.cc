// Consumer group metadata: the value record and its serialised form. The
// layout: "CGMDv2:", the generation id as 4 bytes little-endian, the group id
// and the member id each ended by a zero byte, a byte 1 when there is no
// group instance id (0 when there is one, followed by it and a zero byte).
// The generation is written little-endian whatever the host, so a buffer
// reads back the same everywhere.
#include "cgrp/ravlin_cgrp_metadata.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/ravlin_error.h"
#include "kes/kes_alloc.h"

// Makes, copies, frees and serialises the record that names a consumer's place in its group. The
// other makers here (the short constructor, the copy and the reader) go through this one, which
// copies the strings it is given, turns a null group or member id into "" and keeps a null
// instance id null, so null alone means no instance. Writing lays the fields out in one buffer of
// exact size. Reading checks the same layout field by field and builds a record only once the
// whole buffer is accepted. The caller owns the records and the written buffer.
extern "C" ravlin_consumer_group_metadata_t *ravlin_consumer_group_metadata_new_with_genid(
    const char *group_id, int32_t generation_id, const char *member_id, const char *group_instance_id) {
  auto *m = static_cast<ravlin_consumer_group_metadata_t *>(kes_calloc(1, sizeof(ravlin_consumer_group_metadata_t)));
  m->group_id = kes_strdup(group_id ? group_id : "");
  m->generation_id = generation_id;
  m->member_id = kes_strdup(member_id ? member_id : "");
  m->group_instance_id = group_instance_id ? kes_strdup(group_instance_id) : nullptr;
  return m;
}

// For a caller that knows only its group: generation -1, the value a group handle starts with, and
// an empty member id.
extern "C" ravlin_consumer_group_metadata_t *ravlin_consumer_group_metadata_new(const char *group_id) {
  return ravlin_consumer_group_metadata_new_with_genid(group_id, -1, "", nullptr);
}

// The getters hand out the record's own strings, so a result lives no longer than the record. Of
// the three strings only the instance id can be null.
extern "C" const char *ravlin_consumer_group_metadata_group_id(const ravlin_consumer_group_metadata_t *m) {
  return m->group_id;
}
extern "C" const char *ravlin_consumer_group_metadata_member_id(const ravlin_consumer_group_metadata_t *m) {
  return m->member_id;
}
extern "C" const char *ravlin_consumer_group_metadata_group_instance_id(const ravlin_consumer_group_metadata_t *m) {
  return m->group_instance_id;
}
extern "C" int32_t ravlin_consumer_group_metadata_generation_id(const ravlin_consumer_group_metadata_t *m) {
  return m->generation_id;
}

// A deep copy that shares no string with m, so either record can be destroyed first. m must not be
// null.
extern "C" ravlin_consumer_group_metadata_t *ravlin_consumer_group_metadata_dup(const ravlin_consumer_group_metadata_t *m) {
  return ravlin_consumer_group_metadata_new_with_genid(m->group_id, m->generation_id, m->member_id,
                                                       m->group_instance_id);
}

extern "C" void ravlin_consumer_group_metadata_destroy(ravlin_consumer_group_metadata_t *m) {
  if (!m) return;
  std::free(m->group_id);
  std::free(m->member_id);
  std::free(m->group_instance_id);
  std::free(m);
}

// Measures first, then fills one buffer that passes to the caller. Group "g1", member "m" and no
// instance id take 7 + 4 + 3 + 2 + 1 = 17 bytes. The result is null in every case, as no step here
// reports an error.
extern "C" ravlin_error_t *ravlin_consumer_group_metadata_write(const ravlin_consumer_group_metadata_t *m,
                                                                void **bufferp, size_t *sizep) {
  size_t g = std::strlen(m->group_id), mem = std::strlen(m->member_id);
  size_t i = m->group_instance_id ? std::strlen(m->group_instance_id) : 0;
  size_t size = RAVLIN_CGMD_MAGIC_LEN + 4 + g + 1 + mem + 1 + 1 + (m->group_instance_id ? i + 1 : 0);
  auto *buf = static_cast<unsigned char *>(kes_malloc(size));
  size_t of = 0;
  std::memcpy(buf, RAVLIN_CGMD_MAGIC, RAVLIN_CGMD_MAGIC_LEN);
  of += RAVLIN_CGMD_MAGIC_LEN;
  // Unsigned, so the shifts work on the plain bit pattern: -1 is written as four bytes of 255.
  auto gen = static_cast<uint32_t>(m->generation_id);
  for (int b = 0; b < 4; b++) buf[of++] = static_cast<unsigned char>(gen >> (8 * b));
  // The extra byte is the string's terminator, which the reader needs to find the end of the
  // field.
  std::memcpy(buf + of, m->group_id, g + 1);
  of += g + 1;
  std::memcpy(buf + of, m->member_id, mem + 1);
  of += mem + 1;
  buf[of++] = m->group_instance_id ? 0 : 1;
  if (m->group_instance_id) {
    std::memcpy(buf + of, m->group_instance_id, i + 1);
    of += i + 1;
  }
  // A field added to the copies must be added to the size sum too; the two are compared here.
  RAVLIN_ASSERT(nullptr, of == size);
  *bufferp = buf;
  *sizep = size;
  return nullptr;
}

namespace {

/* The zero-ended text at *of (moved past its zero byte); null when the zero
 * byte is missing (*bad_len) or a byte is not printable. */
const char *read_text(const unsigned char *buf, size_t size, size_t *of, bool *bad_len) {
  // The text is not copied: the result points into the caller's buffer.
  const char *start = reinterpret_cast<const char *>(buf + *of);
  for (size_t p = *of; p < size; p++) {
    if (buf[p] == 0) {
      *of = p + 1;
      return start;
    }
    // *bad_len stays false here, which is how the caller tells a bad character from a missing end.
    if (!std::isprint(buf[p])) return nullptr;
  }
  *bad_len = true;
  return nullptr;
}

}  // namespace

// Accepts a buffer only when it is used up to its last byte, and leaves *mp untouched on every
// error.
extern "C" ravlin_error_t *ravlin_consumer_group_metadata_read(ravlin_consumer_group_metadata_t **mp,
                                                               const void *buffer, size_t size) {
  const auto *buf = static_cast<const unsigned char *>(buffer);
  // The least a buffer can hold: the two zero bytes of empty ids and the instance byte, so 7 + 4 +
  // 3 = 14. The magic and the generation can then be read without further length checks.
  if (size < RAVLIN_CGMD_MAGIC_LEN + 4 + 3) return ravlin_error_new(RAVLIN_RESP_ERR__BAD_MSG, "Input buffer is too short");
  if (std::memcmp(buf, RAVLIN_CGMD_MAGIC, RAVLIN_CGMD_MAGIC_LEN) != 0)
    return ravlin_error_new(RAVLIN_RESP_ERR__BAD_MSG,
                            "Input buffer is not a serialized consumer group metadata object");
  size_t of = RAVLIN_CGMD_MAGIC_LEN;
  uint32_t gen = 0;
  for (int b = 0; b < 4; b++) gen |= static_cast<uint32_t>(buf[of++]) << (8 * b);
  bool bad_len = false;
  const char *group_id = read_text(buf, size, &of, &bad_len);
  if (!group_id)
    return ravlin_error_new(RAVLIN_RESP_ERR__BAD_MSG,
                            bad_len ? "Input buffer bad length" : "Input buffer group id is not safe");
  const char *member_id = read_text(buf, size, &of, &bad_len);
  if (!member_id)
    return ravlin_error_new(RAVLIN_RESP_ERR__BAD_MSG,
                            bad_len ? "Input buffer bad length" : "Input buffer member id is not safe");
  // The minimum above counts both ids as empty, so longer ones may have used up the room of the
  // instance byte.
  if (of >= size) return ravlin_error_new(RAVLIN_RESP_ERR__BAD_MSG, "Input buffer bad length");
  const char *instance_id = nullptr;
  // Any value but 0 is taken as no instance id.
  if (buf[of++] == 0) {
    instance_id = read_text(buf, size, &of, &bad_len);
    if (!instance_id)
      return ravlin_error_new(RAVLIN_RESP_ERR__BAD_MSG,
                              bad_len ? "Input buffer bad length" : "Input buffer group instance id is not safe");
  }
  if (of != size) return ravlin_error_new(RAVLIN_RESP_ERR__BAD_MSG, "Input buffer bad length");
  *mp = ravlin_consumer_group_metadata_new_with_genid(group_id, static_cast<int32_t>(gen), member_id, instance_id);
  return nullptr;
}
