// Configuration resources: the resource and entry values, the enumeration
// names, AlterConfigs, IncrementalAlterConfigs and DescribeConfigs with
// their checks, the single-broker rule and the response parsers.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "admin/ravlin_admin.h"
#include "core/ravlin_error.h"
#include "core/ravlin_event.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"

/* ------------------------------------------------------------------------ */
/* Names */

extern "C" const char *ravlin_ResourceType_name(ravlin_ResourceType_t t) {
  // The cast to unsigned sends a negative enum value to the default branch, so an out-of-range
  // type yields "UNSUPPORTED" on either side of the range.
  switch (static_cast<unsigned>(t)) {
    case 0: return "UNKNOWN";
    case 1: return "ANY";
    case 2: return "TOPIC";
    case 3: return "GROUP";
    case 4: return "BROKER";
    case 5: return "TRANSACTIONAL_ID";
    default: return "UNSUPPORTED";
  }
}

extern "C" const char *ravlin_ResourcePatternType_name(ravlin_ResourcePatternType_t t) {
  static const char *const names[] = {"UNKNOWN", "ANY", "MATCH", "LITERAL", "PREFIXED"};
  // One comparison covers both bounds: cast to unsigned, -1 becomes a huge number and fails the
  // test just as 5 does. The limit must be kept equal to the length of names, or the index runs
  // past the table.
  return static_cast<unsigned>(t) < 5 ? names[t] : "UNSUPPORTED";
}

extern "C" const char *ravlin_ConfigSource_name(ravlin_ConfigSource_t s) {
  static const char *const names[] = {"UNKNOWN_CONFIG",
                                      "DYNAMIC_TOPIC_CONFIG",
                                      "DYNAMIC_BROKER_CONFIG",
                                      "DYNAMIC_DEFAULT_BROKER_CONFIG",
                                      "STATIC_BROKER_CONFIG",
                                      "DEFAULT_CONFIG"};
  // Same single-comparison bound as the pattern names, here with six entries. Source 5 gives
  // "DEFAULT_CONFIG" and source 6 gives "UNSUPPORTED".
  return static_cast<unsigned>(s) < 6 ? names[s] : "UNSUPPORTED";
}

/* ------------------------------------------------------------------------ */
/* Entries */

ravlin_ConfigEntry_t *ravlin_ConfigEntry_new0(const char *name, ssize_t name_len, const char *value,
                                              ssize_t value_len) {
  // A null name yields no entry, so callers that go on to write into the entry must have ruled
  // that out first, as parse_configs does.
  if (!name) return nullptr;
  auto *e = static_cast<ravlin_ConfigEntry_t *>(kes_calloc(1, sizeof(ravlin_ConfigEntry_t)));
  // A negative length means the string is NUL-terminated and is measured here; otherwise exactly
  // that many bytes are taken, which suits wire strings that carry their own length.
  e->name = kes_strndup(name, name_len < 0 ? std::strlen(name) : static_cast<size_t>(name_len));
  // A null value stays null in the zeroed struct and so remains distinct from an empty string. A
  // DELETE operation and a null value in a reply both depend on that difference.
  if (value) e->value = kes_strndup(value, value_len < 0 ? std::strlen(value) : static_cast<size_t>(value_len));
  // Synonyms are entries themselves, so their list uses this type's own free function.
  kes_list_init(&e->synonyms, 0, ravlin_ConfigEntry_free);
  return e;
}

// Destroying the synonym list runs this function again for each synonym, so one call releases the
// whole tree. The pointer must not be null, because the entry is dereferenced straight away.
void ravlin_ConfigEntry_free(void *ptr) {
  auto *e = static_cast<ravlin_ConfigEntry_t *>(ptr);
  kes_list_destroy(&e->synonyms);
  std::free(e->name);
  std::free(e->value);
  std::free(e);
}

// Makes a deep copy: the strings are duplicated, the attribute block is copied as a whole, and the
// synonyms are copied by recursion. The copy shares no strings or synonym entries with its source.
// The second parameter is ignored.
void *ravlin_ConfigEntry_list_copy(const void *src, void *) {
  auto *s = static_cast<const ravlin_ConfigEntry_t *>(src);
  ravlin_ConfigEntry_t *d = ravlin_ConfigEntry_new(s->name, s->value);
  d->a = s->a;
  for (int i = 0; i < kes_list_cnt(&s->synonyms); i++)
    kes_list_add(&d->synonyms, ravlin_ConfigEntry_list_copy(kes_list_elem(&s->synonyms, i), nullptr));
  return d;
}

extern "C" const char *ravlin_ConfigEntry_name(const ravlin_ConfigEntry_t *e) { return e->name; }
extern "C" const char *ravlin_ConfigEntry_value(const ravlin_ConfigEntry_t *e) { return e->value; }
// The attributes read here and below start out as zero and are filled in by parse_configs from a
// DescribeConfigs reply. An entry that was only built for a request therefore reports source 0,
// "UNKNOWN_CONFIG".
extern "C" ravlin_ConfigSource_t ravlin_ConfigEntry_source(const ravlin_ConfigEntry_t *e) {
  return static_cast<ravlin_ConfigSource_t>(e->a.source);
}
extern "C" int ravlin_ConfigEntry_is_read_only(const ravlin_ConfigEntry_t *e) { return e->a.is_readonly; }
extern "C" int ravlin_ConfigEntry_is_default(const ravlin_ConfigEntry_t *e) { return e->a.is_default; }
extern "C" int ravlin_ConfigEntry_is_sensitive(const ravlin_ConfigEntry_t *e) { return e->a.is_sensitive; }
extern "C" int ravlin_ConfigEntry_is_synonym(const ravlin_ConfigEntry_t *e) { return e->a.is_synonym; }
// Hands out the list's own element array without copying, so the pointer is good only while the
// entry lives and its synonym list is unchanged. With no synonyms the count is 0 and the result is
// null.
extern "C" const ravlin_ConfigEntry_t **ravlin_ConfigEntry_synonyms(const ravlin_ConfigEntry_t *e, size_t *cntp) {
  *cntp = static_cast<size_t>(kes_list_cnt(&e->synonyms));
  return *cntp ? const_cast<const ravlin_ConfigEntry_t **>(
                     reinterpret_cast<ravlin_ConfigEntry_t **>(e->synonyms.elems))
               : nullptr;
}

/* ------------------------------------------------------------------------ */
/* Resources */

extern "C" ravlin_ConfigResource_t *ravlin_ConfigResource_new(ravlin_ResourceType_t restype, const char *resname) {
  // Rejects a null or empty name and a negative type. The reply parser leans on this: it treats a
  // null return as a resource it cannot represent and skips it.
  if (!resname || !*resname || static_cast<int32_t>(restype) < 0) return nullptr;
  size_t len = std::strlen(resname);
  // The struct and its name share one allocation. len + 1 bytes are copied into data while only
  // len are added to the struct size, so the struct itself has to provide the byte for the
  // terminator.
  auto *c = static_cast<ravlin_ConfigResource_t *>(kes_calloc(1, sizeof(ravlin_ConfigResource_t) + len));
  c->restype = static_cast<int32_t>(restype);
  // name points into the same block, so it must not be freed on its own and the struct must not be
  // copied bytewise to another address.
  c->name = c->data;
  std::memcpy(c->name, resname, len + 1);
  kes_list_init(&c->config, 8, ravlin_ConfigEntry_free);
  return c;
}

// Accepts null. The name needs no separate free because it lies inside the block released last.
extern "C" void ravlin_ConfigResource_destroy(ravlin_ConfigResource_t *c) {
  if (!c) return;
  kes_list_destroy(&c->config);
  std::free(c->errstr);
  std::free(c);
}

void ravlin_ConfigResource_free(void *ptr) { ravlin_ConfigResource_destroy(static_cast<ravlin_ConfigResource_t *>(ptr)); }

// Destroys the resources but not the array that holds the pointers; that stays with the caller.
extern "C" void ravlin_ConfigResource_destroy_array(ravlin_ConfigResource_t **arr, size_t cnt) {
  for (size_t i = 0; i < cnt; i++) ravlin_ConfigResource_destroy(arr[i]);
}

extern "C" ravlin_resp_err_t ravlin_ConfigResource_set_config(ravlin_ConfigResource_t *c, const char *name,
                                                            const char *value) {
  // Here a value is mandatory, unlike in the incremental variant, where DELETE may leave it out.
  // The entry is appended without looking for an earlier one of the same name, so setting a name
  // twice leaves two entries.
  if (!name || !*name || !value) return RAVLIN_RESP_ERR__INVALID_ARG;
  kes_list_add(&c->config, ravlin_ConfigEntry_new(name, value));
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Appends one entry along with the operation to apply to it. Returns null on success and a new
// error object when an argument is rejected, in which case the resource is unchanged. Duplicate
// names are not caught here but later, in configs_call.
extern "C" ravlin_error_t *ravlin_ConfigResource_add_incremental_config(ravlin_ConfigResource_t *c, const char *name,
                                                                      ravlin_AlterConfigOpType_t op_type,
                                                                      const char *value) {
  if (static_cast<unsigned>(op_type) >= RAVLIN_ALTER_CONFIG_OP_TYPE__CNT)
    return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "Invalid alter config operation type");
  if (!name) return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "Config name is required");
  if (!*name) return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "Config name mustn't be empty");
  // DELETE needs only the name, so it is the one operation for which a null value passes.
  if (!value && op_type != RAVLIN_ALTER_CONFIG_OP_TYPE_DELETE)
    return ravlin_error_new(RAVLIN_RESP_ERR__INVALID_ARG, "Config value is required");
  ravlin_ConfigEntry_t *e = ravlin_ConfigEntry_new(name, value);
  e->a.op_type = op_type;
  kes_list_add(&c->config, e);
  return nullptr;
}

// Exposes the list's internal array, so adding another entry to the resource may invalidate the
// returned pointer. An empty list gives null and a count of 0.
extern "C" const ravlin_ConfigEntry_t **ravlin_ConfigResource_configs(const ravlin_ConfigResource_t *c, size_t *cntp) {
  *cntp = static_cast<size_t>(kes_list_cnt(&c->config));
  return *cntp ? const_cast<const ravlin_ConfigEntry_t **>(reinterpret_cast<ravlin_ConfigEntry_t **>(c->config.elems))
               : nullptr;
}

extern "C" ravlin_ResourceType_t ravlin_ConfigResource_type(const ravlin_ConfigResource_t *c) {
  return static_cast<ravlin_ResourceType_t>(c->restype);
}
extern "C" const char *ravlin_ConfigResource_name(const ravlin_ConfigResource_t *c) { return c->name; }
extern "C" ravlin_resp_err_t ravlin_ConfigResource_error(const ravlin_ConfigResource_t *c) { return c->err; }
extern "C" const char *ravlin_ConfigResource_error_string(const ravlin_ConfigResource_t *c) {
  // The error code decides: with code 0 there is no text. With a code but no message from the
  // broker, the generic text for that code is returned, so a failed resource still gets a
  // description.
  if (!c->err) return nullptr;
  return c->errstr ? c->errstr : ravlin_err2str(c->err);
}

// Orders by type first and by name second, and ignores the entries. parse_configs uses it to find
// the requested resource that a returned one belongs to, so two resources with the same type and
// name count as equal whatever their configs are.
int ravlin_ConfigResource_cmp(const void *pa, const void *pb) {
  auto *a = static_cast<const ravlin_ConfigResource_t *>(pa);
  auto *b = static_cast<const ravlin_ConfigResource_t *>(pb);
  auto ta = static_cast<uint32_t>(a->restype), tb = static_cast<uint32_t>(b->restype);
  if (ta != tb) return ta < tb ? -1 : 1;
  return std::strcmp(a->name, b->name);
}

namespace {

// Copies type, name and entries, but not err or errstr, so the copy starts without an error. The
// constructor's checks pass again because the source was built through them.
ravlin_ConfigResource_t *resource_copy(const ravlin_ConfigResource_t *src) {
  ravlin_ConfigResource_t *d = ravlin_ConfigResource_new(static_cast<ravlin_ResourceType_t>(src->restype), src->name);
  for (int i = 0; i < kes_list_cnt(&src->config); i++)
    kes_list_add(&d->config, ravlin_ConfigEntry_list_copy(kes_list_elem(&src->config, i), nullptr));
  return d;
}

}  // namespace

// Works out which broker a call has to go to. Without a BROKER resource the result is -1; with
// one, its name is parsed as the id, so "3" gives 3. A second BROKER resource is a conflict even
// if it names the same broker. The output is written only on success.
ravlin_resp_err_t ravlin_ConfigResource_get_single_broker_id(const kes_list_t *configs, int32_t *broker_idp,
                                                             char *errstr, size_t errstr_size) {
  int32_t broker_id = -1;
  bool seen = false;
  for (int i = 0; i < kes_list_cnt(configs); i++) {
    auto *c = static_cast<const ravlin_ConfigResource_t *>(kes_list_elem(configs, i));
    if (c->restype != RAVLIN_RESOURCE_BROKER) continue;
    if (seen) {
      ravlin_errstr_set(errstr, errstr_size, "Only one ConfigResource of type BROKER is allowed per call");
      return RAVLIN_RESP_ERR__CONFLICT;
    }
    seen = true;
    // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // make a valid id look out of range.
    errno = 0;
    char *end;
    long long v = std::strtoll(c->name, &end, 10);
    // Covers a name with no leading number ("abc" leaves end at the start), a value too big for
    // long long, a negative id, and one too big for int32: 2147483648 parses but exceeds
    // INT32_MAX.
    if (end == c->name || errno == ERANGE || v < 0 || v > INT32_MAX) {
      ravlin_errstr_set(errstr, errstr_size, "Expected an int32 broker_id for ConfigResource(type=BROKER, name=%s)",
                        c->name);
      return RAVLIN_RESP_ERR__INVALID_ARG;
    }
    broker_id = static_cast<int32_t>(v);
  }
  *broker_idp = broker_id;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

/* ------------------------------------------------------------------------ */
/* Response parsers */

namespace {

// Describes how the three replies differ, so that one parser can serve them. opname appears in
// messages, incremental demands an exact resource count, and describe says that config entries
// follow each resource.
struct ConfigsShape {
  const char *opname;
  bool incremental;
  bool describe;
};

// Parses a reply into a result op whose slots line up with the requested resources: the resource
// at request index 2 lands in slot 2, in whatever order the broker answered. On success the result
// op goes out through rko_resultp; on failure nothing is stored there and errstr and the code
// describe the problem.
ravlin_resp_err_t parse_configs(const ConfigsShape &shape, ravlin_op_t *rko_req, ravlin_op_t **rko_resultp,
                                ravlin_buf_t *reply, char *errstr, size_t errstr_size) {
  ravlin_admin_t *a = ravlin_admin(rko_req);
  const int16_t version = reply->reqhdr.ApiVersion;
  // Counted up front because the requested resources move to the result op once that is created;
  // the error path moves them back.
  const int requested = kes_list_cnt(&a->args);
  ravlin_op_t *res = nullptr;
  ravlin_ConfigResource_t *config = nullptr;
  ravlin_t *rk = rko_req->rk;
  int32_t cnt = 0;

  if (!ravlin_buf_read_throttle_time(reply)) goto err;
  if (!ravlin_buf_read_arraycnt(reply, &cnt, shape.describe ? INT32_MAX : 10000)) goto err;
  // This check and the next return directly rather than through err, which would replace the
  // specific text in errstr with the general parse failure. No result op or resource exists yet,
  // so nothing needs releasing.
  if (!shape.describe && !shape.incremental && cnt > requested) {
    ravlin_errstr_set(errstr, errstr_size, "Received %d ConfigResources in response when only %d were requested", cnt,
                      requested);
    return RAVLIN_RESP_ERR__BAD_MSG;
  }
  // The incremental call insists on one answer per resource: with 3 requested, both 2 and 4 are
  // refused. The other two calls accept fewer and fill the gaps at the end.
  if (shape.incremental && cnt != requested) {
    ravlin_errstr_set(errstr, errstr_size, "Received %d ConfigResources in response when %d were requested", cnt,
                      requested);
    return RAVLIN_RESP_ERR__BAD_MSG;
  }
  if (shape.describe && cnt > requested) {
    ravlin_admin_parse_fail(reply, "Received %d ConfigResources in response when only %d were requested", cnt,
                            requested);
    goto err;
  }
  res = ravlin_admin_result_new(rko_req);
  kes_list_init(&ravlin_admin(res)->result.results, cnt > 0 ? cnt : 0, ravlin_ConfigResource_free);
  for (int32_t i = 0; i < cnt; i++) {
    int16_t code;
    ravlin_proto_str_t msg{}, name{};
    int8_t restype;
    if (!ravlin_buf_read_i16(reply, &code) || !ravlin_buf_read_str(reply, &msg) ||
        !ravlin_buf_read_i8(reply, &restype) || !ravlin_buf_read_str(reply, &name))
      goto err;
    // The wire string comes with a length, while the constructor and the log messages need a
    // terminated string, hence the copy. A null or empty name becomes an empty string here.
    std::string sname = name.len > 0 ? std::string(name.str, static_cast<size_t>(name.len)) : std::string();
    config = ravlin_ConfigResource_new(static_cast<ravlin_ResourceType_t>(restype), name.len > 0 ? sname.c_str() : nullptr);
    // A resource that cannot be represented is logged and skipped, not treated as fatal. Its
    // remaining fields must still be read below, or the next resource would be parsed from the
    // wrong offset.
    if (!config)
      ravlin_log(rk, 3, "ADMIN", "%s returned unsupported ConfigResource #%d with type %d and name \"%s\": ignoring",
                 shape.opname, i, restype, sname.c_str());
    if (config) {
      config->err = static_cast<ravlin_resp_err_t>(code);
      // errstr stays null when the broker sent no message; ravlin_ConfigResource_error_string then
      // falls back to the generic text.
      if (code)
        config->errstr = msg.len > 0 ? kes_strndup(msg.str, static_cast<size_t>(msg.len)) : nullptr;
    }
    if (shape.describe) {
      int32_t entry_cnt;
      if (!ravlin_buf_read_i32(reply, &entry_cnt)) goto err;
      for (int32_t e = 0; e < entry_cnt; e++) {
        ravlin_proto_str_t ename{}, evalue{};
        int8_t readonly = 0, is_default = 0, source = 0, sensitive = 0;
        if (!ravlin_buf_read_str(reply, &ename) || !ravlin_buf_read_str(reply, &evalue) ||
            !ravlin_buf_read_i8(reply, &readonly))
          goto err;
        // Version 0 carries a default flag at this position and later versions carry a source
        // byte, so exactly one of the two is read. The sensitive flag follows in both layouts.
        if (version == 0 && !ravlin_buf_read_i8(reply, &is_default)) goto err;
        if (version >= 1 && !ravlin_buf_read_i8(reply, &source)) goto err;
        if (!ravlin_buf_read_i8(reply, &sensitive)) goto err;
        // Must come before the entry is built, since ravlin_ConfigEntry_new0 returns null for a
        // null name and the next lines write into the entry. A null value is allowed and kept as
        // null.
        if (!ename.str) {
          ravlin_admin_parse_fail(reply, "Broker returned a null config name for ConfigResource %d,%s", restype,
                                  sname.c_str());
          goto err;
        }
        ravlin_ConfigEntry_t *entry = ravlin_ConfigEntry_new0(ename.str, ename.len, evalue.str, evalue.len);
        entry->a.is_readonly = static_cast<uint8_t>(readonly);
        entry->a.is_sensitive = static_cast<uint8_t>(sensitive);
        if (version == 0) {
          entry->a.is_default = static_cast<uint8_t>(is_default);
          // Fills in the source that version 0 lacks: a set default flag gives DEFAULT_CONFIG,
          // while a clear one says nothing about the origin and gives UNKNOWN_CONFIG. The other
          // branch goes the opposite way and derives the flag from the source.
          entry->a.source = is_default ? RAVLIN_CONFIG_SOURCE_DEFAULT_CONFIG : RAVLIN_CONFIG_SOURCE_UNKNOWN_CONFIG;
        } else {
          entry->a.source = source;
          entry->a.is_default = source == RAVLIN_CONFIG_SOURCE_DEFAULT_CONFIG;
          int32_t syn_cnt;
          if (!ravlin_buf_read_i32(reply, &syn_cnt)) {
            // Until it is added to config the entry belongs to this loop alone, so each failure
            // from here on has to free it before jumping to err, which knows only about config and
            // res.
            ravlin_ConfigEntry_free(entry);
            goto err;
          }
          // Caps the count before it is used to reserve memory, so a corrupt length cannot cause a
          // huge allocation.
          if (syn_cnt > 100000) {
            ravlin_admin_parse_fail(reply, "Broker returned %d config synonyms for ConfigResource %d,%s: limit is 100000",
                                    syn_cnt, restype, sname.c_str());
            ravlin_ConfigEntry_free(entry);
            goto err;
          }
          if (syn_cnt > 0) kes_list_grow(&entry->synonyms, static_cast<size_t>(syn_cnt));
          for (int32_t y = 0; y < syn_cnt; y++) {
            ravlin_proto_str_t syn_name{}, syn_value{};
            int8_t syn_source = 0;
            if (!ravlin_buf_read_str(reply, &syn_name) || !ravlin_buf_read_str(reply, &syn_value) ||
                !ravlin_buf_read_i8(reply, &syn_source)) {
              ravlin_ConfigEntry_free(entry);
              goto err;
            }
            if (!syn_name.str) {
              ravlin_admin_parse_fail(reply,
                                      "Broker returned invalid synonym #%d for ConfigEntry #%d (%s) and "
                                      "ConfigResource %d,%s: syn_name.len %d, syn_value.len %d",
                                      y, e, entry->name, restype, sname.c_str(), syn_name.len, syn_value.len);
              ravlin_ConfigEntry_free(entry);
              goto err;
            }
            ravlin_ConfigEntry_t *syn = ravlin_ConfigEntry_new0(syn_name.str, syn_name.len, syn_value.str, syn_value.len);
            syn->a.is_synonym = 1;
            syn->a.source = syn_source;
            kes_list_add(&entry->synonyms, syn);
          }
        }
        // From here config owns the entry. If the resource is being skipped, the entry was parsed
        // only to advance the buffer and is dropped.
        if (config)
          kes_list_add(&config->config, entry);
        else
          ravlin_ConfigEntry_free(entry);
      }
    }
    // Tagged fields close each resource in the flexible encoding. They must be skipped before the
    // continue below, so that an ignored resource also leaves the buffer at the start of the next
    // one.
    if (ravlin_buf_is_flexver(reply) && !ravlin_buf_skip_tags(reply)) goto err;
    if (!config) continue;
    // Looks the resource up by type and name among the requested ones, which now sit in the result
    // op. The index found is also the result slot.
    int idx = kes_list_index(&ravlin_admin(res)->args, config, ravlin_ConfigResource_cmp);
    if (idx < 0) {
      ravlin_admin_parse_fail(reply, "Broker returned ConfigResource %d,%s that was not included in the original request",
                              restype, sname.c_str());
      goto err;
    }
    // An occupied slot means that the broker has already answered for this resource; storing a
    // second answer would overwrite the first one.
    if (kes_list_elem(&ravlin_admin(res)->result.results, idx)) {
      ravlin_admin_parse_fail(reply, "Broker returned ConfigResource %d,%s multiple times", restype, sname.c_str());
      goto err;
    }
    kes_list_set(&ravlin_admin(res)->result.results, idx, config);
    // The result list owns the resource now. Clearing the pointer keeps a failure in a later
    // iteration from destroying it a second time at err.
    config = nullptr;
  }
  /* One result per requested resource: one the broker left out says so. */
  for (int i = 0; i < requested; i++) {
    kes_list_t *results = &ravlin_admin(res)->result.results;
    // With three resources requested and answers for the first and third, only index 1 gets past
    // this test and receives a placeholder carrying an error.
    if (kes_list_elem(results, i)) continue;
    auto *req = static_cast<const ravlin_ConfigResource_t *>(kes_list_elem(&ravlin_admin(res)->args, i));
    ravlin_ConfigResource_t *missing = resource_copy(req);
    // The copy brought along the entries of the request. They are removed so that they cannot be
    // read as values reported by the broker, and the list is set up again so that it stays usable.
    kes_list_destroy(&missing->config);
    kes_list_init(&missing->config, 0, ravlin_ConfigEntry_free);
    missing->err = RAVLIN_RESP_ERR__BAD_MSG;
    char text[512];
    // snprintf cuts the text to fit the buffer, so a very long resource name is shortened instead
    // of overflowing it.
    std::snprintf(text, sizeof text, "Broker did not return a result for ConfigResource %d,%s", req->restype,
                  req->name);
    missing->errstr = kes_strdup(text);
    kes_list_set(results, i, missing);
  }
  *rko_resultp = res;
  return RAVLIN_RESP_ERR_NO_ERROR;

err:
  // Non-null only when the failure struck between creating a resource and storing it in its slot.
  if (config) ravlin_ConfigResource_destroy(config);
  if (res) {
    // Gives the requested resources back to the request op before the result op is destroyed, so
    // that they are not lost with it. The old list is destroyed first because the move replaces
    // it.
    kes_list_destroy(&a->args);
    kes_list_move(&a->args, &ravlin_admin(res)->args);
    ravlin_op_destroy(res);
  }
  // An error already recorded on the reply takes precedence; BAD_MSG is the fallback, so this path
  // does not return success.
  ravlin_resp_err_t err = reply->err ? reply->err : RAVLIN_RESP_ERR__BAD_MSG;
  ravlin_errstr_set(errstr, errstr_size, "%s response protocol parse failure: %s", shape.opname, ravlin_err2str(err));
  return err;
}

const ConfigsShape kAlter{"AlterConfigs", false, false};
const ConfigsShape kIncremental{"IncrementalAlterConfigs", true, false};
const ConfigsShape kDescribe{"DescribeConfigs", false, true};

}  // namespace

ravlin_resp_err_t ravlin_AlterConfigsResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp,
                                                    ravlin_buf_t *reply, char *errstr, size_t errstr_size) {
  return parse_configs(kAlter, rko_req, rko_resultp, reply, errstr, errstr_size);
}
ravlin_resp_err_t ravlin_IncrementalAlterConfigsResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp,
                                                               ravlin_buf_t *reply, char *errstr, size_t errstr_size) {
  return parse_configs(kIncremental, rko_req, rko_resultp, reply, errstr, errstr_size);
}
ravlin_resp_err_t ravlin_DescribeConfigsResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp,
                                                       ravlin_buf_t *reply, char *errstr, size_t errstr_size) {
  return parse_configs(kDescribe, rko_req, rko_resultp, reply, errstr, errstr_size);
}

/* ------------------------------------------------------------------------ */
/* Calls */

namespace {

// Each pair ties a request builder to the parser for its reply. The two must belong to the same
// API, since the parser expects that reply's layout.
const ravlin_admin_worker_cbs kAlterCbs{ravlin_AlterConfigsRequest, ravlin_AlterConfigsResponse_parse};
const ravlin_admin_worker_cbs kIncrementalCbs{ravlin_IncrementalAlterConfigsRequest,
                                              ravlin_IncrementalAlterConfigsResponse_parse};
const ravlin_admin_worker_cbs kDescribeCbs{ravlin_DescribeConfigsRequest, ravlin_DescribeConfigsResponse_parse};

// Common path of the three calls: create the request op, copy the resources into it, settle the
// target broker and enqueue. The function returns nothing, so a rejected argument is reported
// through ravlin_admin_fail_now on the op, after which the op is not touched again.
void configs_call(ravlin_t *rk, int optype, int32_t evtype, const ravlin_admin_worker_cbs *cbs,
                  ravlin_ConfigResource_t **configs, size_t cnt, const ravlin_AdminOptions_t *options,
                  ravlin_queue_t *rkqu) {
  RAVLIN_ASSERT(rk, rkqu);
  const bool incremental = optype == RAVLIN_OP_INCREMENTALALTERCONFIGS;
  ravlin_op_t *rko = ravlin_admin_request_op_new(rk, optype, evtype, cbs, options, ravlin_queue_q(rkqu));
  ravlin_admin_t *a = ravlin_admin(rko);
  kes_list_init(&a->args, static_cast<int>(cnt), ravlin_ConfigResource_free);
  std::set<std::string> keys;
  for (size_t i = 0; i < cnt; i++) {
    if (incremental) {
      // The key joins type and name, so type 2 with name "orders" becomes "2,orders". The type is
      // purely numeric, so the first comma always ends it and two different resources cannot share
      // a key, even if a name contains commas.
      std::string key = std::to_string(configs[i]->restype) + "," + configs[i]->name;
      if (!keys.insert(key).second) {
        ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "Duplicate ConfigResource found");
        return;
      }
      // The set is new for each resource: the same config name may appear on two resources but not
      // twice on one.
      std::set<std::string> names;
      for (int e = 0; e < kes_list_cnt(&configs[i]->config); e++)
        if (!names.insert(static_cast<const ravlin_ConfigEntry_t *>(kes_list_elem(&configs[i]->config, e))->name).second) {
          ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "Duplicate ConfigEntry found");
          return;
        }
    }
    // The op gets its own deep copies, so the caller keeps ownership of the resources passed in
    // and may destroy them once the call returns.
    kes_list_add(&a->args, resource_copy(configs[i]));
  }
  char errstr[256];
  int32_t broker_id;
  ravlin_resp_err_t err = ravlin_ConfigResource_get_single_broker_id(&a->args, &broker_id, errstr, sizeof errstr);
  if (err) {
    // The message goes through "%s" because it may contain a resource name, and a percent sign in
    // that name must not be taken as a format directive.
    ravlin_admin_fail_now(rko, err, "%s", errstr);
    return;
  }
  // Stays -1 when no BROKER resource is among the arguments.
  a->broker_id = broker_id;
  // Only the incremental call clears a broker set in the options; the other two leave that option
  // as the caller gave it.
  if (incremental && broker_id != -1) {
    /* The BROKER resource decides the target. */
    a->options.broker.u.INT.v = -1;
    a->options.broker.is_set = 0;
  }
  ravlin_admin_enq(rk, rko);
}

}  // namespace

// Unlike the incremental call, this one does not check for duplicate resources or entry names
// before sending.
extern "C" void ravlin_AlterConfigs(ravlin_t *rk, ravlin_ConfigResource_t **configs, size_t cnt,
                                    const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu) {
  configs_call(rk, RAVLIN_OP_ALTERCONFIGS, RAVLIN_EVENT_ALTERCONFIGS_RESULT, &kAlterCbs, configs, cnt, options, rkqu);
}

// Rejects a repeated resource, or a repeated config name within one resource, before anything is
// sent.
extern "C" void ravlin_IncrementalAlterConfigs(ravlin_t *rk, ravlin_ConfigResource_t **configs, size_t cnt,
                                               const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu) {
  configs_call(rk, RAVLIN_OP_INCREMENTALALTERCONFIGS, RAVLIN_EVENT_INCREMENTALALTERCONFIGS_RESULT, &kIncrementalCbs,
               configs, cnt, options, rkqu);
}

// Sends the resources through the same path as the alter calls; the entries come back attached to
// each resource in the result.
extern "C" void ravlin_DescribeConfigs(ravlin_t *rk, ravlin_ConfigResource_t **configs, size_t cnt,
                                       const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu) {
  configs_call(rk, RAVLIN_OP_DESCRIBECONFIGS, RAVLIN_EVENT_DESCRIBECONFIGS_RESULT, &kDescribeCbs, configs, cnt,
               options, rkqu);
}

// This and the two accessors below differ only in the result type they accept. The resources were
// placed by request index during parsing, and one that the broker left out is present with an
// error, so check ravlin_ConfigResource_error on each.
extern "C" const ravlin_ConfigResource_t **ravlin_AlterConfigs_result_resources(const ravlin_AlterConfigs_result_t *r,
                                                                               size_t *cntp) {
  return reinterpret_cast<const ravlin_ConfigResource_t **>(ravlin_admin_result_ret_resources(r, cntp));
}
extern "C" const ravlin_ConfigResource_t **ravlin_IncrementalAlterConfigs_result_resources(
    const ravlin_IncrementalAlterConfigs_result_t *r, size_t *cntp) {
  return reinterpret_cast<const ravlin_ConfigResource_t **>(ravlin_admin_result_ret_resources(r, cntp));
}
extern "C" const ravlin_ConfigResource_t **ravlin_DescribeConfigs_result_resources(
    const ravlin_DescribeConfigs_result_t *r, size_t *cntp) {
  return reinterpret_cast<const ravlin_ConfigResource_t **>(ravlin_admin_result_ret_resources(r, cntp));
}
