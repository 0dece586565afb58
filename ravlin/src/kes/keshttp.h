// keshttp.h: a small synchronous HTTP client over libcurl's easy interface,
// for the OIDC token request: HTTP and HTTPS only, no redirections followed,
// libcurl's TLS defaults (certificate and host name verification), a body
// limit of 500 MiB, and JSON answers parsed with cJSON.
#ifndef KESHTTP_H
#define KESHTTP_H

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <cstddef>

#include "kes/kesbuf.h"
#include "ravlin_int.h"

/* A failure: an HTTP status code, or -1 for a local or transfer failure,
 * and its text, in one allocation. */
typedef struct kes_http_error_s {
  int code;
  char *errstr;
  char data[1];
} kes_http_error_t;

/* One request. */
typedef struct kes_http_req_s {
  CURL *hreq_curl;
  kes_buf_t *hreq_buf; /* the response body */
  int hreq_code;       /* the HTTP response code */
  char hreq_curl_errstr[CURL_ERROR_SIZE];
} kes_http_req_t;

/* The largest response body accepted. */
inline constexpr size_t KES_HTTP_MAX_BODY = 524288000;

kes_http_error_t *kes_http_error_new(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void kes_http_error_destroy(kes_http_error_t *herr);

int kes_http_global_init(void);

kes_http_error_t *kes_http_req_init(kes_http_req_t *hreq, const char *url);
kes_http_error_t *kes_http_req_perform_sync(kes_http_req_t *hreq);
void kes_http_req_destroy(kes_http_req_t *hreq);
int kes_http_req_get_code(const kes_http_req_t *hreq);
const char *kes_http_req_get_content_type(kes_http_req_t *hreq);
kes_http_error_t *kes_http_parse_json(const kes_http_req_t *hreq, cJSON **jsonp);

/* POSTs the body and expects a JSON answer, retrying 408, 425, 429 and 5xx
 * gateway answers `retries` times with waits of retry_ms, 2 x retry_ms, ...;
 * gives up when the handle terminates. *jsonp is none for an empty body. */
kes_http_error_t *kes_http_post_expect_json(ravlin_t *rk, const char *url, const struct curl_slist *headers,
                                            const char *post_fields, size_t post_fields_size, int timeout_s,
                                            int retries, int retry_ms, cJSON **jsonp);

kes_http_error_t *kes_http_get(const char *url, kes_buf_t **rbufp);
kes_http_error_t *kes_http_get_json(const char *url, cJSON **jsonp);

#endif /* KESHTTP_H */
