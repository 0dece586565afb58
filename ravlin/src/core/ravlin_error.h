// ravlin_error.h: error objects (a code, an optional message and three flags)
// and the result objects the admin interface assembles.
#ifndef RAVLIN_ERROR_H
#define RAVLIN_ERROR_H

#include <cstdarg>
#include <cstdint>

#include "ravlin_int.h"

struct ravlin_error_s {
  ravlin_resp_err_t code;
  char *errstr; /* stored right behind the header, or nullptr */
  unsigned char fatal;
  unsigned char retriable;
  unsigned char txn_requires_abort;
};

ravlin_error_t *ravlin_error_new_v(ravlin_resp_err_t code, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
ravlin_error_t *ravlin_error_new_fatal(ravlin_resp_err_t code, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
ravlin_error_t *ravlin_error_new_retriable(ravlin_resp_err_t code, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
ravlin_error_t *ravlin_error_new_txn_requires_abort(ravlin_resp_err_t code, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void ravlin_error_set_fatal(ravlin_error_t *error);
void ravlin_error_set_retriable(ravlin_error_t *error);
void ravlin_error_set_txn_requires_abort(ravlin_error_t *error);
ravlin_error_t *ravlin_error_copy(const ravlin_error_t *src);
void *ravlin_error_copy_opaque(const void *error, void *opaque);
/* Writes the error's string into errstr, destroys the error, returns its code. */
ravlin_resp_err_t ravlin_error_to_legacy(ravlin_error_t *error, char *errstr, size_t errstr_size);

/* Result objects */
struct ravlin_topic_result_s {
  char *topic; /* behind the header */
  ravlin_resp_err_t err;
  char *errstr; /* behind the name, or nullptr */
  char data[1];
};
ravlin_topic_result_t *ravlin_topic_result_new(const char *topic, ssize_t topic_size,
                                               ravlin_resp_err_t err, const char *errstr);
void ravlin_topic_result_destroy(ravlin_topic_result_t *terr);
void ravlin_topic_result_free(void *ptr);

struct ravlin_acl_result_s {
  ravlin_error_t *error;
};
ravlin_acl_result_t *ravlin_acl_result_new(ravlin_error_t *error);
void ravlin_acl_result_destroy(ravlin_acl_result_t *acl_res);
void ravlin_acl_result_free(void *ptr);

struct ravlin_Node_s {
  int id;
  char *host;
  uint16_t port;
  char *rack;
};
ravlin_Node_t *ravlin_Node_new(int32_t id, const char *host, uint16_t port, const char *rack);
ravlin_Node_t *ravlin_Node_copy(const ravlin_Node_t *src);
void ravlin_Node_destroy(ravlin_Node_t *node);
void ravlin_Node_free(void *node);

/* Formats into a caller's error buffer (nothing when it has no room). */
void ravlin_errstr_set(char *errstr, size_t errstr_size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

#endif /* RAVLIN_ERROR_H */
