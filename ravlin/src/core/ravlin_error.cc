// Error objects and the admin interface's small result objects.
#include "core/ravlin_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kes/kes_alloc.h"

// Builds and releases the small heap objects that carry errors and admin results to callers. The
// variadic constructors pass their arguments to ravlin_error_new_v, which measures the message,
// allocates header and text as one block and formats into it; the fatal, retriable and abort
// variants then set one flag. The error accessors accept null and report no error, while the copy,
// legacy, topic, ACL and node functions need a real object. Errors and topic results are freed
// with a single call, whereas nodes own separately allocated strings and an ACL result owns the
// error handed to it.
ravlin_error_t* ravlin_error_new_v(ravlin_resp_err_t code, const char* fmt, va_list ap) {
  ssize_t strsz = 0;
  if (fmt && *fmt) {
    va_list ap2;
    // Measuring consumes a va_list, so it runs on a copy and ap stays fresh for the second
    // vsnprintf. For "%s" with "abc" the count is 3, plus 1 for the terminator, so strsz is 4.
    va_copy(ap2, ap);
    strsz = std::vsnprintf(nullptr, 0, fmt, ap2) + 1;
    va_end(ap2);
  }
  // A format that cannot be measured leaves the object without message.
  if (strsz < 1) strsz = 0;
  // Only code and errstr are assigned below, so the flags, and errstr when there is no message,
  // rely on this memory being zeroed.
  auto* error = static_cast<ravlin_error_t*>(kes_calloc(1, sizeof(ravlin_error_t) + strsz));
  error->code = code;
  if (strsz > 0) {
    error->errstr = reinterpret_cast<char*>(error + 1);
    std::vsnprintf(error->errstr, strsz, fmt, ap);
  }
  return error;
}

extern "C" ravlin_error_t* ravlin_error_new(ravlin_resp_err_t code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ravlin_error_t* error = ravlin_error_new_v(code, fmt, ap);
  va_end(ap);
  return error;
}

ravlin_error_t* ravlin_error_new_fatal(ravlin_resp_err_t code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ravlin_error_t* error = ravlin_error_new_v(code, fmt, ap);
  va_end(ap);
  ravlin_error_set_fatal(error);
  return error;
}

ravlin_error_t* ravlin_error_new_retriable(ravlin_resp_err_t code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ravlin_error_t* error = ravlin_error_new_v(code, fmt, ap);
  va_end(ap);
  ravlin_error_set_retriable(error);
  return error;
}

ravlin_error_t* ravlin_error_new_txn_requires_abort(ravlin_resp_err_t code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ravlin_error_t* error = ravlin_error_new_v(code, fmt, ap);
  va_end(ap);
  ravlin_error_set_txn_requires_abort(error);
  return error;
}

void ravlin_error_set_fatal(ravlin_error_t* error) { error->fatal = 1; }
void ravlin_error_set_retriable(ravlin_error_t* error) { error->retriable = 1; }
void ravlin_error_set_txn_requires_abort(ravlin_error_t* error) { error->txn_requires_abort = 1; }

extern "C" int ravlin_error_is_fatal(const ravlin_error_t* error) { return error && error->fatal; }
extern "C" int ravlin_error_is_retriable(const ravlin_error_t* error) {
  return error && error->retriable;
}
extern "C" int ravlin_error_txn_requires_abort(const ravlin_error_t* error) {
  return error && error->txn_requires_abort;
}

extern "C" ravlin_resp_err_t ravlin_error_code(const ravlin_error_t* error) {
  return error ? error->code : RAVLIN_RESP_ERR_NO_ERROR;
}

extern "C" const char* ravlin_error_name(const ravlin_error_t* error) {
  return error ? ravlin_err2name(error->code) : "";
}

extern "C" const char* ravlin_error_string(const ravlin_error_t* error) {
  if (!error) return "";
  // Without its own message an error shows the table text for its code, so the pointer may belong
  // to the error, to static data or to a per-thread buffer. The caller must not free it.
  return error->errstr ? error->errstr : ravlin_err2str(error->code);
}

ravlin_error_t* ravlin_error_copy(const ravlin_error_t* src) {
  ravlin_error_t* error;
  if (src->errstr) {
    // Passing the message through "%s" keeps a percent sign inside it from being read as a
    // conversion.
    error = ravlin_error_new(src->code, "%s", src->errstr);
  } else {
    error = ravlin_error_new(src->code, nullptr);
  }
  // The constructor takes only code and message, so the flags have to be carried over by hand.
  error->fatal = src->fatal;
  error->retriable = src->retriable;
  error->txn_requires_abort = src->txn_requires_abort;
  return error;
}

void* ravlin_error_copy_opaque(const void* error, void* /*opaque*/) {
  return ravlin_error_copy(static_cast<const ravlin_error_t*>(error));
}

extern "C" void ravlin_error_destroy(ravlin_error_t* error) { std::free(error); }

ravlin_resp_err_t ravlin_error_to_legacy(ravlin_error_t* error, char* errstr, size_t errstr_size) {
  ravlin_resp_err_t err = error->code;
  // The text may live inside the error's own block, so it is written out before the destroy. Text
  // that does not fit is cut: a size of 4 turns "abcdef" into "abc".
  if (errstr && errstr_size > 0) std::snprintf(errstr, errstr_size, "%s", ravlin_error_string(error));
  ravlin_error_destroy(error);
  return err;
}

extern "C" void kes_free(void* ptr) { std::free(ptr); }

/* Topic results */

ravlin_topic_result_t* ravlin_topic_result_new(const char* topic, ssize_t topic_size,
                                               ravlin_resp_err_t err, const char* errstr) {
  // A negative size means topic is NUL-terminated; otherwise exactly topic_size bytes are read and
  // no terminator is needed.
  size_t tsize = topic_size < 0 ? std::strlen(topic) : static_cast<size_t>(topic_size);
  size_t esize = errstr ? std::strlen(errstr) + 1 : 0;
  auto* terr = static_cast<ravlin_topic_result_t*>(
      kes_calloc(1, sizeof(ravlin_topic_result_t) + tsize + 1 + esize));
  terr->err = err;
  terr->topic = terr->data;
  std::memcpy(terr->topic, topic, tsize);
  terr->topic[tsize] = '\0';
  if (errstr) {
    // For topic "orders" and errstr "no", tsize is 6 and esize 3: the name fills data[0] to
    // data[5], its NUL is data[6], and the error text starts at data[7].
    terr->errstr = terr->topic + tsize + 1;
    std::memcpy(terr->errstr, errstr, esize);
  }
  return terr;
}

extern "C" const char* ravlin_topic_result_name(const ravlin_topic_result_t* topicres) {
  return topicres->topic;
}
extern "C" ravlin_resp_err_t ravlin_topic_result_error(const ravlin_topic_result_t* topicres) {
  return topicres->err;
}
extern "C" const char* ravlin_topic_result_error_string(const ravlin_topic_result_t* topicres) {
  // Null when no text was given; unlike ravlin_error_string, there is no fallback to the code's
  // description.
  return topicres->errstr;
}
void ravlin_topic_result_destroy(ravlin_topic_result_t* terr) { std::free(terr); }
void ravlin_topic_result_free(void* ptr) {
  ravlin_topic_result_destroy(static_cast<ravlin_topic_result_t*>(ptr));
}

/* ACL results */

ravlin_acl_result_t* ravlin_acl_result_new(ravlin_error_t* error) {
  auto* r = static_cast<ravlin_acl_result_t*>(kes_calloc(1, sizeof(ravlin_acl_result_t)));
  // The result takes ownership of error, which may be null, so the caller must not destroy it
  // separately.
  r->error = error;
  return r;
}
extern "C" const ravlin_error_t* ravlin_acl_result_error(const ravlin_acl_result_t* aclres) {
  return aclres->error;
}
void ravlin_acl_result_destroy(ravlin_acl_result_t* acl_res) {
  if (acl_res->error) ravlin_error_destroy(acl_res->error);
  std::free(acl_res);
}
void ravlin_acl_result_free(void* ptr) {
  ravlin_acl_result_destroy(static_cast<ravlin_acl_result_t*>(ptr));
}

/* Broker nodes */

ravlin_Node_t* ravlin_Node_new(int32_t id, const char* host, uint16_t port, const char* rack) {
  auto* node = static_cast<ravlin_Node_t*>(kes_calloc(1, sizeof(ravlin_Node_t)));
  node->id = id;
  node->port = port;
  // Both strings are duplicated, so a node never shares them with its source, and ravlin_Node_copy
  // gets a deep copy by coming through here.
  node->host = host ? kes_strdup(host) : nullptr;
  node->rack = rack ? kes_strdup(rack) : nullptr;
  return node;
}
ravlin_Node_t* ravlin_Node_copy(const ravlin_Node_t* src) {
  return ravlin_Node_new(src->id, src->host, src->port, src->rack);
}
void ravlin_Node_destroy(ravlin_Node_t* node) {
  std::free(node->host);
  std::free(node->rack);
  std::free(node);
}
void ravlin_Node_free(void* node) { ravlin_Node_destroy(static_cast<ravlin_Node_t*>(node)); }
extern "C" int ravlin_Node_id(const ravlin_Node_t* node) { return node->id; }
extern "C" const char* ravlin_Node_host(const ravlin_Node_t* node) { return node->host; }
extern "C" uint16_t ravlin_Node_port(const ravlin_Node_t* node) { return node->port; }
extern "C" const char* ravlin_Node_rack(const ravlin_Node_t* node) { return node->rack; }

void ravlin_errstr_set(char *errstr, size_t errstr_size, const char *fmt, ...) {
  // Callers that want no text may pass null or size 0, and nothing is formatted.
  if (!errstr || !errstr_size) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(errstr, errstr_size, fmt, ap);
  va_end(ap);
}
