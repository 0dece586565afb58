// ACL administration: bindings and filters, CreateAcls, DescribeAcls and
// DeleteAcls with their encoders and response parsers. Bindings and filters
// are checked on the caller's thread; a refused one fails the call there.
#include <cstdio>
#include <cstring>
#include <string>

#include "admin/ravlin_admin.h"
#include "core/ravlin_error.h"
#include "core/ravlin_event.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"

// Carries ACL bindings and filters from the public calls to the broker and back as typed results.
// One struct serves as binding and as filter; what differs is the rule set acl_check applies. A
// public call goes through acls_call, which copies the arguments into a request op and queues it;
// the worker then runs the builder and the parser paired in the operation's callback table. The
// builder picks a protocol version and encodes for it, and the describe and delete parsers decode
// by that same version. The parsers fill a result op whose lists own the bindings that the result
// accessors lend out.
struct ravlin_AclBinding_s {
  int32_t restype;
  // In a filter, name, principal and host may each be null, since acl_check tests them for
  // bindings alone.
  char *name;
  int32_t resource_pattern_type;
  char *principal;
  char *host;
  int32_t operation;
  int32_t permission_type;
  // Stays nullptr unless the binding was made with a nonzero code, as the DeleteAcls parser does
  // for a match that the broker reports with an error.
  ravlin_error_t *error;
};

// The outcome of one filter of a DeleteAcls call: either code can be set independently, the
// filter's own here and one on each matching binding.
struct ravlin_DeleteAcls_result_response_s {
  ravlin_error_t *error;
  // Owns its bindings: destroying the list frees them through ravlin_AclBinding_free.
  kes_list_t matching_acls; /* ravlin_AclBinding_t * */
};

namespace {

/* The checks of a binding (filter = false) or a filter; nullptr when it passes. */
const char *acl_check(bool filter, int32_t restype, const char *name, int32_t pattern, const char *principal,
                      const char *host, int32_t operation, int32_t permission) {
  // A binding names one concrete rule, so the three strings must be present and the wildcard
  // values of the enumerations are refused. The first failing check decides the message: a binding
  // with neither name nor host reports "Invalid resource name".
  if (!filter) {
    if (!name) return "Invalid resource name";
    if (!principal) return "Invalid principal";
    if (!host) return "Invalid host";
    if (restype < RAVLIN_RESOURCE_TOPIC || restype > RAVLIN_RESOURCE_TRANSACTIONAL_ID) return "Invalid resource type";
    // Two values are compared instead of a range because the other pattern types only make sense
    // for matching, not for a stored binding.
    if (pattern != RAVLIN_RESOURCE_PATTERN_LITERAL && pattern != RAVLIN_RESOURCE_PATTERN_PREFIXED)
      return "Invalid resource pattern type";
    // The lower bound is ALL, not ANY: ALL is an operation that can be granted, ANY is a wildcard
    // for filters.
    if (operation < RAVLIN_ACL_OPERATION_ALL || operation > RAVLIN_ACL_OPERATION_IDEMPOTENT_WRITE)
      return "Invalid operation";
    if (permission != RAVLIN_ACL_PERMISSION_TYPE_DENY && permission != RAVLIN_ACL_PERMISSION_TYPE_ALLOW)
      return "Invalid permission type";
    return nullptr;
  }
  // Filters start at ANY in each enumeration, which still shuts out UNKNOWN. The strings are not
  // looked at, so a filter may leave name, principal and host null.
  if (restype < RAVLIN_RESOURCE_ANY || restype > RAVLIN_RESOURCE_TRANSACTIONAL_ID) return "Invalid resource type";
  if (pattern < RAVLIN_RESOURCE_PATTERN_ANY || pattern > RAVLIN_RESOURCE_PATTERN_PREFIXED)
    return "Invalid resource pattern type";
  if (operation < RAVLIN_ACL_OPERATION_ANY || operation > RAVLIN_ACL_OPERATION_IDEMPOTENT_WRITE)
    return "Invalid operation";
  if (permission < RAVLIN_ACL_PERMISSION_TYPE_ANY || permission > RAVLIN_ACL_PERMISSION_TYPE_ALLOW)
    return "Invalid permission type";
  return nullptr;
}

// Applies the same rules to an existing object, which may have been made as the other kind: a
// filter without a name handed to CreateAcls is caught here.
const char *acl_check(bool filter, const ravlin_AclBinding_t *b) {
  return acl_check(filter, b->restype, b->name, b->resource_pattern_type, b->principal, b->host, b->operation,
                   b->permission_type);
}

}  // namespace

// Makes a binding or filter with its own copies of the strings, so the caller's may go away after
// the return. The result belongs to the caller, who releases it with ravlin_AclBinding_destroy or
// hands it to a list that frees with ravlin_AclBinding_free.
ravlin_AclBinding_t *ravlin_AclBinding_new0(int32_t restype, const char *name, int32_t pattern,
                                           const char *principal, const char *host, int32_t operation,
                                           int32_t permission, ravlin_resp_err_t err, const char *errstr) {
  // Zeroed memory matters for the error field, which is written below only when err is nonzero.
  auto *b = static_cast<ravlin_AclBinding_t *>(kes_calloc(1, sizeof(ravlin_AclBinding_t)));
  b->restype = restype;
  b->name = ravlin_admin_strdup_or_null(name);
  b->resource_pattern_type = pattern;
  b->principal = ravlin_admin_strdup_or_null(principal);
  b->host = ravlin_admin_strdup_or_null(host);
  b->operation = operation;
  b->permission_type = permission;
  // The text goes through "%s" so that a percent sign in a broker's message is printed as it is.
  // Without a text, the code's standard description is used.
  if (err) b->error = ravlin_error_new(err, "%s", errstr ? errstr : ravlin_err2str(err));
  return b;
}

namespace {

// Copies what describes the binding and drops its error, so a binding taken from an earlier result
// can be sent again without carrying the old outcome along.
ravlin_AclBinding_t *acl_copy(const ravlin_AclBinding_t *s) {
  return ravlin_AclBinding_new0(s->restype, s->name, s->resource_pattern_type, s->principal, s->host, s->operation,
                                s->permission_type, RAVLIN_RESP_ERR_NO_ERROR, nullptr);
}

}  // namespace

extern "C" const char *ravlin_AclPermissionType_name(ravlin_AclPermissionType_t t) {
  static const char *const names[] = {"UNKNOWN", "ANY", "DENY", "ALLOW"};
  // The cast to unsigned turns a negative value into a very large one, so a single comparison
  // covers both ends: 2 gives "DENY", while -1 gives "UNSUPPORTED" instead of reading before the
  // table.
  return static_cast<unsigned>(t) < RAVLIN_ACL_PERMISSION_TYPE__CNT ? names[t] : "UNSUPPORTED";
}

// Refuses bad arguments with nullptr and a text in errstr. The check runs before anything is
// allocated, so a refusal leaves nothing to free.
extern "C" ravlin_AclBinding_t *ravlin_AclBinding_new(ravlin_ResourceType_t restype, const char *name,
                                                    ravlin_ResourcePatternType_t pattern, const char *principal,
                                                    const char *host, ravlin_AclOperation_t operation,
                                                    ravlin_AclPermissionType_t permission, char *errstr,
                                                    size_t errstr_size) {
  if (const char *bad = acl_check(false, restype, name, pattern, principal, host, operation, permission)) {
    ravlin_errstr_set(errstr, errstr_size, "%s", bad);
    return nullptr;
  }
  return ravlin_AclBinding_new0(restype, name, pattern, principal, host, operation, permission,
                                RAVLIN_RESP_ERR_NO_ERROR, nullptr);
}

// Differs from the binding constructor only in the looser rules of acl_check. The object has the
// same layout and is released by the same destroy function.
extern "C" ravlin_AclBindingFilter_t *ravlin_AclBindingFilter_new(ravlin_ResourceType_t restype, const char *name,
                                                                ravlin_ResourcePatternType_t pattern,
                                                                const char *principal, const char *host,
                                                                ravlin_AclOperation_t operation,
                                                                ravlin_AclPermissionType_t permission, char *errstr,
                                                                size_t errstr_size) {
  if (const char *bad = acl_check(true, restype, name, pattern, principal, host, operation, permission)) {
    ravlin_errstr_set(errstr, errstr_size, "%s", bad);
    return nullptr;
  }
  return ravlin_AclBinding_new0(restype, name, pattern, principal, host, operation, permission,
                                RAVLIN_RESP_ERR_NO_ERROR, nullptr);
}

extern "C" ravlin_ResourceType_t ravlin_AclBinding_restype(const ravlin_AclBinding_t *b) {
  return static_cast<ravlin_ResourceType_t>(b->restype);
}
// The three strings are lent, not copied: they last as long as the binding. They can be null for a
// filter, but not for a binding that a response parser made, where a null protocol string becomes
// an empty one.
extern "C" const char *ravlin_AclBinding_name(const ravlin_AclBinding_t *b) { return b->name; }
extern "C" const char *ravlin_AclBinding_principal(const ravlin_AclBinding_t *b) { return b->principal; }
extern "C" const char *ravlin_AclBinding_host(const ravlin_AclBinding_t *b) { return b->host; }
extern "C" ravlin_AclOperation_t ravlin_AclBinding_operation(const ravlin_AclBinding_t *b) {
  return static_cast<ravlin_AclOperation_t>(b->operation);
}
extern "C" ravlin_AclPermissionType_t ravlin_AclBinding_permission_type(const ravlin_AclBinding_t *b) {
  return static_cast<ravlin_AclPermissionType_t>(b->permission_type);
}
extern "C" ravlin_ResourcePatternType_t ravlin_AclBinding_resource_pattern_type(const ravlin_AclBinding_t *b) {
  return static_cast<ravlin_ResourcePatternType_t>(b->resource_pattern_type);
}
// nullptr means no error. The error belongs to the binding and must not be destroyed by the
// caller.
extern "C" const ravlin_error_t *ravlin_AclBinding_error(const ravlin_AclBinding_t *b) { return b->error; }

// Takes nullptr as a no-op. A binding that sits in a result's list is freed with that list, so
// callers use this for the ones they constructed themselves.
extern "C" void ravlin_AclBinding_destroy(ravlin_AclBinding_t *b) {
  if (!b) return;
  std::free(b->name);
  std::free(b->principal);
  std::free(b->host);
  if (b->error) ravlin_error_destroy(b->error);
  std::free(b);
}

// Gives the destroy function the void pointer signature that kes_list_init expects of a free
// callback.
void ravlin_AclBinding_free(void *ptr) { ravlin_AclBinding_destroy(static_cast<ravlin_AclBinding_t *>(ptr)); }

// Destroys the elements but not the array, which stays the caller's; null elements are skipped by
// the destroy function.
extern "C" void ravlin_AclBinding_destroy_array(ravlin_AclBinding_t **arr, size_t cnt) {
  for (size_t i = 0; i < cnt; i++) ravlin_AclBinding_destroy(arr[i]);
}

// Frees the error, then the matching bindings through the list's callback, then the struct itself.
// Pointers obtained from the matching ACLs accessor end here too. Unlike the binding's destroy, it
// needs a non-null pointer.
void ravlin_DeleteAcls_result_response_free(void *ptr) {
  auto *r = static_cast<ravlin_DeleteAcls_result_response_t *>(ptr);
  if (r->error) ravlin_error_destroy(r->error);
  kes_list_destroy(&r->matching_acls);
  std::free(r);
}

// With err 0 the error stays nullptr, even when a text is given. The list starts empty and is
// filled by the DeleteAcls parser while it reads the matches.
ravlin_DeleteAcls_result_response_t *ravlin_DeleteAcls_result_response_new(ravlin_resp_err_t err, const char *errstr) {
  auto *r = static_cast<ravlin_DeleteAcls_result_response_t *>(kes_calloc(1, sizeof(ravlin_DeleteAcls_result_response_t)));
  if (err) r->error = ravlin_error_new(err, "%s", errstr ? errstr : ravlin_err2str(err));
  kes_list_init(&r->matching_acls, 0, ravlin_AclBinding_free);
  return r;
}

/* ------------------------------------------------------------------------ */
/* Encoders */

namespace {

constexpr const char *kAclsUnsupported =
    "ACLs Admin API (KIP-140) not supported by broker, requires broker version >= 0.11.0.0";

// Encodes a filter or, for CreateAcls, a binding, as both have the same layout on the wire. The
// field order is fixed by the protocol, and each enumeration travels as one byte.
void write_filter(ravlin_buf_t *rkbuf, const ravlin_AclBinding_t *f, int16_t v) {
  ravlin_buf_write_i8(rkbuf, static_cast<int8_t>(f->restype));
  ravlin_buf_write_str(rkbuf, f->name, -1);
  // Version 0 has no pattern type byte. Writing it there would shift each later field by one byte,
  // so callers first refuse the pattern types that cannot be expressed without it.
  if (v >= 1) ravlin_buf_write_i8(rkbuf, static_cast<int8_t>(f->resource_pattern_type));
  ravlin_buf_write_str(rkbuf, f->principal, -1);
  ravlin_buf_write_str(rkbuf, f->host, -1);
  ravlin_buf_write_i8(rkbuf, static_cast<int8_t>(f->operation));
  ravlin_buf_write_i8(rkbuf, static_cast<int8_t>(f->permission_type));
}

/* The pattern types each version of a filter request can carry. */
const char *filter_version_refusal(const ravlin_AclBinding_t *f, int16_t v) {
  // Version 1 and up can carry any pattern type, so only UNKNOWN is turned away.
  if (v >= 1 && f->resource_pattern_type == RAVLIN_RESOURCE_PATTERN_UNKNOWN) return "Filter contains UNKNOWN elements";
  // In version 0 the pattern type is not sent at all. A PREFIXED filter would reach the broker
  // looking like any other, so it is refused here instead of changing its meaning.
  if (v == 0 && f->resource_pattern_type != RAVLIN_RESOURCE_PATTERN_LITERAL &&
      f->resource_pattern_type != RAVLIN_RESOURCE_PATTERN_ANY)
    return "Broker only supports LITERAL and ANY resource pattern types";
  return nullptr;
}

}  // namespace

// Checks everything before allocating the request buffer, so each refusal has only the reply queue
// reference to release, which ravlin_admin_refuse does. The same order holds in the two builders
// below.
ravlin_resp_err_t ravlin_CreateAclsRequest(ravlin_broker_t *rkb, const kes_list_t *acls, ravlin_AdminOptions_t *options,
                                           char *errstr, size_t errstr_size, ravlin_replyq_t replyq,
                                           ravlin_resp_cb_t *resp_cb, void *opaque) {
  // acls_call lets an empty array through, so a CreateAcls with cnt 0 gets its error here, once
  // the worker runs the builder.
  if (kes_list_cnt(acls) == 0) return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__INVALID_ARG, errstr, errstr_size, "No acls to create");
  // Asks for a version the broker and this code share within 0 to 1; -1 means there is none.
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_CreateAcls, 0, 1, nullptr);
  if (v == -1) return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, errstr, errstr_size, kAclsUnsupported);
  // All bindings are checked before one is encoded, so a single unsuitable pattern type refuses
  // the whole call and no part of it is sent.
  for (int i = 0; i < kes_list_cnt(acls); i++) {
    auto *b = static_cast<const ravlin_AclBinding_t *>(kes_list_elem(acls, i));
    if (v >= 1 && b->resource_pattern_type != RAVLIN_RESOURCE_PATTERN_LITERAL &&
        b->resource_pattern_type != RAVLIN_RESOURCE_PATTERN_PREFIXED)
      return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, errstr, errstr_size,
                    "Only LITERAL and PREFIXED resource patterns are supported when creating ACLs");
    // A version 0 request cannot say PREFIXED, and the broker would have no way to tell the
    // binding from a LITERAL one.
    if (v == 0 && b->resource_pattern_type != RAVLIN_RESOURCE_PATTERN_LITERAL)
      return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, errstr, errstr_size,
                    "Broker only supports LITERAL resource pattern types");
  }
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(rkb, RAVLINP_CreateAcls, 1, 64 * static_cast<size_t>(kes_list_cnt(acls)));
  ravlin_buf_write_i32(rkbuf, kes_list_cnt(acls));
  for (int i = 0; i < kes_list_cnt(acls); i++)
    write_filter(rkbuf, static_cast<const ravlin_AclBinding_t *>(kes_list_elem(acls, i)), v);
  // Must be the version write_filter encoded for: it tells the broker whether pattern type bytes
  // are present, and the describe and delete parsers read it back from the reply's request header
  // for the same purpose.
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_admin_set_op_timeout(rkb->rk, rkbuf, options);
  // From here the outcome arrives through resp_cb on the reply queue; the return value only says
  // that the request was handed over.
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_DescribeAclsRequest(ravlin_broker_t *rkb, const kes_list_t *filters,
                                             ravlin_AdminOptions_t *options,
                                             char *errstr, size_t errstr_size, ravlin_replyq_t replyq,
                                             ravlin_resp_cb_t *resp_cb, void *opaque) {
  if (kes_list_cnt(filters) == 0)
    return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__INVALID_ARG, errstr, errstr_size, "No acl binding filters specified");
  // The request has room for exactly one filter and no count field, so more than one cannot be
  // expressed.
  if (kes_list_cnt(filters) > 1)
    return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__INVALID_ARG, errstr, errstr_size, "Too many acl binding filters specified");
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_DescribeAcls, 0, 1, nullptr);
  if (v == -1) return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, errstr, errstr_size, kAclsUnsupported);
  auto *f = static_cast<const ravlin_AclBinding_t *>(kes_list_elem(filters, 0));
  if (const char *bad = filter_version_refusal(f, v))
    return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, errstr, errstr_size, bad);
  ravlin_buf_t *rkbuf = ravlin_buf_new_request(rkb, RAVLINP_DescribeAcls, 1, 64);
  // No array count goes in front, unlike in the create and delete requests.
  write_filter(rkbuf, f, v);
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_admin_set_op_timeout(rkb->rk, rkbuf, options);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Works like the describe builder but takes several filters, written behind a count. Their order
// matters to the application, as the answer holds one response per filter.
ravlin_resp_err_t ravlin_DeleteAclsRequest(ravlin_broker_t *rkb, const kes_list_t *filters,
                                           ravlin_AdminOptions_t *options,
                                           char *errstr, size_t errstr_size, ravlin_replyq_t replyq,
                                           ravlin_resp_cb_t *resp_cb, void *opaque) {
  if (kes_list_cnt(filters) == 0)
    return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__INVALID_ARG, errstr, errstr_size, "No acl binding filters specified");
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_DeleteAcls, 0, 1, nullptr);
  if (v == -1) return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, errstr, errstr_size, kAclsUnsupported);
  // One filter that the chosen version cannot carry refuses them all, so a delete is never sent
  // with only some of its filters.
  for (int i = 0; i < kes_list_cnt(filters); i++)
    if (const char *bad = filter_version_refusal(static_cast<const ravlin_AclBinding_t *>(kes_list_elem(filters, i)), v))
      return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, errstr, errstr_size, bad);
  // Four bytes for the count and 64 for each filter: three filters ask for 196.
  ravlin_buf_t *rkbuf =
      ravlin_buf_new_request(rkb, RAVLINP_DeleteAcls, 1, 4 + 64 * static_cast<size_t>(kes_list_cnt(filters)));
  ravlin_buf_write_i32(rkbuf, kes_list_cnt(filters));
  for (int i = 0; i < kes_list_cnt(filters); i++)
    write_filter(rkbuf, static_cast<const ravlin_AclBinding_t *>(kes_list_elem(filters, i)), v);
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_admin_set_op_timeout(rkb->rk, rkbuf, options);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

/* ------------------------------------------------------------------------ */
/* Response parsers */

namespace {

/* An enumeration value outside lo..hi becomes UNKNOWN (0) after a warning. */
int32_t known_or_unknown(ravlin_t *rk, const char *fac, const char *fmt, int32_t v, int32_t lo, int32_t hi) {
  if (v >= lo && v <= hi) return v;
  ravlin_log(rk, 4, fac, fmt, v);
  return 0;
}

// Common way out of a parser that cannot read its answer: undoes the result op if there is one,
// fills errstr and returns the code. The callers return at once and leave *rko_resultp unset.
ravlin_resp_err_t fail(const char *opname, ravlin_admin_t *a, ravlin_op_t *res, ravlin_buf_t *reply, char *errstr,
                       size_t errstr_size) {
  // The result op holds the request's arguments by now, so they are moved back before it is
  // destroyed; otherwise they would be lost with it and the request would be left without them. A
  // caller that has not made its result yet passes nullptr.
  if (res) {
    kes_list_destroy(&a->args);
    kes_list_move(&a->args, &ravlin_admin(res)->args);
    ravlin_op_destroy(res);
  }
  // A more specific error recorded on the reply wins; BAD_MSG is the fallback, so the returned
  // code is never 0.
  ravlin_resp_err_t err = reply->err ? reply->err : RAVLIN_RESP_ERR__BAD_MSG;
  ravlin_errstr_set(errstr, errstr_size, "%s response protocol parse failure: %s", opname, ravlin_err2str(err));
  return err;
}

}  // namespace

// Produces one result per requested binding, in request order; the answer carries no names, so
// position is the only link between the two.
ravlin_resp_err_t ravlin_CreateAclsResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp, ravlin_buf_t *reply,
                                    char *errstr, size_t errstr_size) {
  ravlin_admin_t *a = ravlin_admin(rko_req);
  int32_t cnt;
  if (!ravlin_buf_read_throttle_time(reply) || !ravlin_buf_read_arraycnt(reply, &cnt, 100000))
    return fail("CreateAcls", a, nullptr, reply, errstr, errstr_size);
  // The comparison comes before ravlin_admin_result_new, while the arguments are still with the
  // request and there is no result to undo. With 3 bindings sent and 2 results received, nothing
  // could be matched up reliably, so the whole answer is rejected.
  if (cnt != kes_list_cnt(&a->args)) {
    ravlin_admin_parse_fail(reply, "Received %d acls in response, but %d were requested", cnt, kes_list_cnt(&a->args));
    return fail("CreateAcls", a, nullptr, reply, errstr, errstr_size);
  }
  ravlin_op_t *res = ravlin_admin_result_new(rko_req);
  // cnt equals the length of the argument list at this point, so it cannot be negative.
  kes_list_init(&ravlin_admin(res)->result.results, cnt, ravlin_acl_result_free);
  for (int32_t i = 0; i < cnt; i++) {
    int16_t code;
    ravlin_proto_str_t msg{};
    if (!ravlin_buf_read_i16(reply, &code) || !ravlin_buf_read_str(reply, &msg))
      return fail("CreateAcls", a, res, reply, errstr, errstr_size);
    // A binding that was created keeps a null error; its entry is added all the same, so that the
    // positions stay aligned.
    ravlin_error_t *error = nullptr;
    if (code) {
      auto err = static_cast<ravlin_resp_err_t>(code);
      // The temporary string lives until the end of the full expression, so its characters are
      // still valid while ravlin_error_new formats them.
      error = ravlin_error_new(err, "%s", msg.len > 0 ? ravlin_admin_proto_string(msg).c_str() : ravlin_err2str(err));
    }
    kes_list_add(&ravlin_admin(res)->result.results, ravlin_acl_result_new(error));
  }
  *rko_resultp = res;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

namespace {

/* The bindings of one resource of a DescribeAcls or DeleteAcls answer. */
bool read_binding(ravlin_t *rk, ravlin_buf_t *reply, const char *fac, const char *prefix, int16_t v, int8_t restype,
                  const std::string &name, int8_t pattern, ravlin_resp_err_t err, const std::string &errtext,
                  kes_list_t *out) {
  ravlin_proto_str_t principal{}, host{};
  int8_t operation, permission;
  if (!ravlin_buf_read_str(reply, &principal) || !ravlin_buf_read_str(reply, &host) ||
      !ravlin_buf_read_i8(reply, &operation) || !ravlin_buf_read_i8(reply, &permission))
    return false;
  (void)v;
  std::string f = std::string(prefix);
  // The prefix completes the format, giving for example "DescribeAclsResponse returned unknown acl
  // operation %d". An unknown value does not fail the answer; the binding is kept with 0 in that
  // field.
  int32_t op = known_or_unknown(rk, fac, (f + " returned unknown acl operation %d").c_str(), operation, 1, 12);
  int32_t perm = known_or_unknown(rk, fac, (f + " returned unknown acl permission type %d").c_str(), permission, 1, 3);
  // ravlin_AclBinding_new0 copies the strings, so the temporaries need only last for this call.
  kes_list_add(out, ravlin_AclBinding_new0(restype, name.c_str(), pattern, ravlin_admin_proto_string(principal).c_str(),
                                           ravlin_admin_proto_string(host).c_str(), op, perm, err, err ? errtext.c_str() : nullptr));
  return true;
}

}  // namespace

// Flattens the answer: the broker groups bindings by resource, and each becomes an entry of one
// list with its resource's type, name and pattern repeated. Two resources with 2 and 3 bindings
// give 5 entries.
ravlin_resp_err_t ravlin_DescribeAclsResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp, ravlin_buf_t *reply,
                                      char *errstr, size_t errstr_size) {
  ravlin_admin_t *a = ravlin_admin(rko_req);
  ravlin_t *rk = rko_req->rk;
  const int16_t v = reply->reqhdr.ApiVersion;
  int16_t code;
  ravlin_proto_str_t msg{};
  int32_t res_cnt;
  // The order is that of the wire. The resource count is read even when the code reports an error,
  // and before the result op exists, so a failure here has nothing to undo.
  if (!ravlin_buf_read_throttle_time(reply) || !ravlin_buf_read_i16(reply, &code) ||
      !ravlin_buf_read_str(reply, &msg) || !ravlin_buf_read_arraycnt(reply, &res_cnt, 100000))
    return fail("DescribeAcls", a, nullptr, reply, errstr, errstr_size);
  ravlin_op_t *res = ravlin_admin_result_new(rko_req);
  if (code) {
    /* The controller refused the whole request: its code and text, no bindings. */
    auto err = static_cast<ravlin_resp_err_t>(code);
    // The refusal is a result in its own right, not a parse failure, so the function still returns
    // NO_ERROR.
    ravlin_admin_result_set_err(res, err, "%s", msg.len > 0 ? ravlin_admin_proto_string(msg).c_str() : ravlin_err2str(err));
    *rko_resultp = res;
    return RAVLIN_RESP_ERR_NO_ERROR;
  }
  // A negative count is treated as no resources: the list gets size 0 and the loop below does not
  // run.
  kes_list_init(&ravlin_admin(res)->result.results, res_cnt > 0 ? res_cnt : 0, ravlin_AclBinding_free);
  const char *fac = "DESCRIBEACLSRESPONSE";
  for (int32_t i = 0; i < res_cnt; i++) {
    // Version 0 answers have no pattern type byte, so the initial LITERAL stands for them; from
    // version 1 on it is overwritten by the read below.
    int8_t restype, pattern = RAVLIN_RESOURCE_PATTERN_LITERAL;
    ravlin_proto_str_t name{};
    int32_t acl_cnt;
    if (!ravlin_buf_read_i8(reply, &restype) || !ravlin_buf_read_str(reply, &name) ||
        (v >= 1 && !ravlin_buf_read_i8(reply, &pattern)) || !ravlin_buf_read_arraycnt(reply, &acl_cnt, 100000))
      return fail("DescribeAcls", a, res, reply, errstr, errstr_size);
    int8_t rt = static_cast<int8_t>(
        known_or_unknown(rk, fac, "DescribeAclsResponse returned unknown resource type %d", restype, 1, 5));
    int8_t pt = static_cast<int8_t>(
        known_or_unknown(rk, fac, "DescribeAclsResponse returned unknown resource pattern type %d", pattern, 1, 4));
    // A resource without bindings adds nothing to the results, so its name does not show up there.
    for (int32_t j = 0; j < acl_cnt; j++)
      if (!read_binding(rk, reply, fac, "DescribeAclsResponse", v, rt, ravlin_admin_proto_string(name), pt, RAVLIN_RESP_ERR_NO_ERROR, "",
                        &ravlin_admin(res)->result.results))
        return fail("DescribeAcls", a, res, reply, errstr, errstr_size);
  }
  *rko_resultp = res;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Builds a two-level result: one response per filter, each with its own error and its own list of
// the bindings it matched.
ravlin_resp_err_t ravlin_DeleteAclsResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp, ravlin_buf_t *reply,
                                    char *errstr, size_t errstr_size) {
  ravlin_admin_t *a = ravlin_admin(rko_req);
  ravlin_t *rk = rko_req->rk;
  const int16_t v = reply->reqhdr.ApiVersion;
  int32_t cnt;
  if (!ravlin_buf_read_throttle_time(reply) || !ravlin_buf_read_arraycnt(reply, &cnt, 100000))
    return fail("DeleteAcls", a, nullptr, reply, errstr, errstr_size);
  ravlin_op_t *res = ravlin_admin_result_new(rko_req);
  kes_list_init(&ravlin_admin(res)->result.results, cnt > 0 ? cnt : 0, ravlin_DeleteAcls_result_response_free);
  const char *fac = "DELETEACLSRESPONSE";
  for (int32_t i = 0; i < cnt; i++) {
    int16_t code;
    ravlin_proto_str_t msg{};
    int32_t acl_cnt;
    if (!ravlin_buf_read_i16(reply, &code) || !ravlin_buf_read_str(reply, &msg) ||
        !ravlin_buf_read_arraycnt(reply, &acl_cnt, 100000))
      return fail("DeleteAcls", a, res, reply, errstr, errstr_size);
    // A null message is passed on as nullptr, which lets the constructor fall back to the code's
    // standard text; with code 0 no error is made in either case.
    ravlin_DeleteAcls_result_response_t *r =
        ravlin_DeleteAcls_result_response_new(static_cast<ravlin_resp_err_t>(code), msg.str ? ravlin_admin_proto_string(msg).c_str() : nullptr);
    // Added before its matches are read, so that the result's list already owns r if a later read
    // fails, and destroying the result frees it together with the matches read so far.
    kes_list_add(&ravlin_admin(res)->result.results, r);
    for (int32_t j = 0; j < acl_cnt; j++) {
      int16_t acode;
      ravlin_proto_str_t amsg{}, name{};
      int8_t restype, pattern = RAVLIN_RESOURCE_PATTERN_LITERAL;
      if (!ravlin_buf_read_i16(reply, &acode) || !ravlin_buf_read_str(reply, &amsg) ||
          !ravlin_buf_read_i8(reply, &restype) || !ravlin_buf_read_str(reply, &name) ||
          (v >= 1 && !ravlin_buf_read_i8(reply, &pattern)))
        return fail("DeleteAcls", a, res, reply, errstr, errstr_size);
      int8_t rt = static_cast<int8_t>(
          known_or_unknown(rk, fac, "DeleteAclsResponse returned unknown resource type %d", restype, 1, 5));
      int8_t pt = static_cast<int8_t>(
          known_or_unknown(rk, fac, "DeleteAclsResponse returned unknown resource pattern type %d", pattern, 1, 4));
      auto aerr = static_cast<ravlin_resp_err_t>(acode);
      // Uses the broker's text if there is one, else the code's description. read_binding ignores
      // it when aerr is 0.
      std::string atext = amsg.str ? ravlin_admin_proto_string(amsg) : (aerr ? ravlin_err2str(aerr) : "");
      if (!read_binding(rk, reply, fac, "DeleteAclsResponse", v, rt, ravlin_admin_proto_string(name), pt, aerr, atext, &r->matching_acls))
        return fail("DeleteAcls", a, res, reply, errstr, errstr_size);
    }
  }
  *rko_resultp = res;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

namespace {

// Each table pairs a builder with the parser for the same API. The admin part of an op refers to
// its table by pointer, so the tables have static storage and outlast the requests.
const ravlin_admin_worker_cbs kCreateAclsCbs{ravlin_CreateAclsRequest, ravlin_CreateAclsResponse_parse};
const ravlin_admin_worker_cbs kDescribeAclsCbs{ravlin_DescribeAclsRequest, ravlin_DescribeAclsResponse_parse};
const ravlin_admin_worker_cbs kDeleteAclsCbs{ravlin_DeleteAclsRequest, ravlin_DeleteAclsResponse_parse};

/* Copies the bindings or filters into a new request op; one that its
 * constructor would refuse fails the call here, before anything is sent. */
void acls_call(ravlin_t *rk, int optype, int32_t evtype, const ravlin_admin_worker_cbs *cbs, bool filters,
               ravlin_AclBinding_t *const *acls, size_t cnt, const ravlin_AdminOptions_t *options,
               ravlin_queue_t *rkqu) {
  RAVLIN_ASSERT(rk, rkqu);
  // The op is made before the arguments are checked because a refusal is reported as an error
  // event too, and that needs an op with its reply queue.
  ravlin_op_t *rko = ravlin_admin_request_op_new(rk, optype, evtype, cbs, options, ravlin_queue_q(rkqu));
  ravlin_admin_t *a = ravlin_admin(rko);
  kes_list_init(&a->args, static_cast<int>(cnt), ravlin_AclBinding_free);
  for (size_t i = 0; i < cnt; i++) {
    if (!acls[i]) {
      ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "%s", filters ? "Invalid filter" : "Invalid binding");
      return;
    }
    // Repeats the constructors' checks, because a binding may come from a response, where unknown
    // values were turned into 0, or may really be a filter.
    if (const char *bad = acl_check(filters, acls[i])) {
      ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "%s", bad);
      return;
    }
    kes_list_add(&a->args, acl_copy(acls[i]));
  }
  // The op is handed over here and must not be touched afterwards, as the main thread may already
  // be working on it.
  ravlin_admin_enq(rk, rko);
}

}  // namespace


extern "C" void ravlin_CreateAcls(ravlin_t *rk, ravlin_AclBinding_t **new_acls, size_t cnt,
                                  const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu) {
  acls_call(rk, RAVLIN_OP_CREATEACLS, RAVLIN_EVENT_CREATEACLS_RESULT, &kCreateAclsCbs, false, new_acls, cnt, options,
            rkqu);
}

// Takes a single filter and passes its address as an array of one; a null filter is therefore
// caught as a null element and reported as "Invalid filter".
extern "C" void ravlin_DescribeAcls(ravlin_t *rk, ravlin_AclBindingFilter_t *filter,
                                    const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu) {
  acls_call(rk, RAVLIN_OP_DESCRIBEACLS, RAVLIN_EVENT_DESCRIBEACLS_RESULT, &kDescribeAclsCbs, true, &filter, 1,
            options, rkqu);
}

extern "C" void ravlin_DeleteAcls(ravlin_t *rk, ravlin_AclBindingFilter_t **filters, size_t cnt,
                                  const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu) {
  acls_call(rk, RAVLIN_OP_DELETEACLS, RAVLIN_EVENT_DELETEACLS_RESULT, &kDeleteAclsCbs, true, filters, cnt, options,
            rkqu);
}

// The three result accessors lend the result's own list, valid as long as the result event is, and
// rely on ravlin_admin_result_ret to check the event type.
extern "C" const ravlin_acl_result_t **ravlin_CreateAcls_result_acls(const ravlin_CreateAcls_result_t *result,
                                                                    size_t *cntp) {
  return reinterpret_cast<const ravlin_acl_result_t **>(
      ravlin_admin_result_ret(result, RAVLIN_EVENT_CREATEACLS_RESULT, cntp));
}

extern "C" const ravlin_AclBinding_t **ravlin_DescribeAcls_result_acls(const ravlin_DescribeAcls_result_t *result,
                                                                      size_t *cntp) {
  return reinterpret_cast<const ravlin_AclBinding_t **>(
      ravlin_admin_result_ret(result, RAVLIN_EVENT_DESCRIBEACLS_RESULT, cntp));
}

extern "C" const ravlin_DeleteAcls_result_response_t **ravlin_DeleteAcls_result_responses(
    const ravlin_DeleteAcls_result_t *result, size_t *cntp) {
  return reinterpret_cast<const ravlin_DeleteAcls_result_response_t **>(
      ravlin_admin_result_ret(result, RAVLIN_EVENT_DELETEACLS_RESULT, cntp));
}

// Reports the filter's own error, nullptr for none; errors of single matches are found with
// ravlin_AclBinding_error on each binding.
extern "C" const ravlin_error_t *ravlin_DeleteAcls_result_response_error(const ravlin_DeleteAcls_result_response_t *r) {
  return r->error;
}

extern "C" const ravlin_AclBinding_t **ravlin_DeleteAcls_result_response_matching_acls(
    const ravlin_DeleteAcls_result_response_t *r, size_t *cntp) {
  *cntp = static_cast<size_t>(kes_list_cnt(&r->matching_acls));
  // Lends the list's element array without copying. It goes away with the response, and with a
  // count of 0 it must not be read.
  return const_cast<const ravlin_AclBinding_t **>(reinterpret_cast<ravlin_AclBinding_t **>(r->matching_acls.elems));
}
