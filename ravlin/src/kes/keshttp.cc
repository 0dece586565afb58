// keshttp.cc: the synchronous HTTP client of the OIDC token retrieval.
#include "kes/keshttp.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/ravlin_handle.h"

namespace {

size_t kes_http_req_write_cb(char *ptr, size_t size, size_t nmemb, void *userdata) {
  auto *hreq = static_cast<kes_http_req_t *>(userdata);
  size_t len = size * nmemb;
  // Accepting less than offered ends the transfer with a write error.
  if (kes_buf_len(hreq->hreq_buf) + len > KES_HTTP_MAX_BODY) return 0;
  kes_buf_write(hreq->hreq_buf, ptr, len);
  return len;
}

/* The body as a zero-terminated text; the caller frees it. */
char *body_text(const kes_http_req_t *hreq, size_t *lenp) {
  size_t len = kes_buf_len(hreq->hreq_buf);
  char *s = static_cast<char *>(std::malloc(len + 1));
  kes_slice_t slice;
  kes_slice_init_full(&slice, hreq->hreq_buf);
  kes_slice_read(&slice, s, len);
  s[len] = '\0';
  if (lenp) *lenp = len;
  return s;
}

/* Frees a body buffer after wiping it: token answers carry secrets. */
void free_body(kes_buf_t *rbuf) {
  kes_slice_t slice;
  kes_slice_init_full(&slice, rbuf);
  const void *p;
  size_t n;
  while ((n = kes_slice_reader(&slice, &p)) > 0) OPENSSL_cleanse(const_cast<void *>(p), n);
  kes_buf_destroy_free(rbuf);
}

bool is_json_content_type(const char *ct) { return ct && !strncasecmp(ct, "application/json", 16); }

bool is_retriable(int code) {
  switch (code) {
    case 408:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

/* Sleeps ms milliseconds in short steps; false when the handle started
 * terminating meanwhile. */
bool sleep_unless_terminating(ravlin_t *rk, int ms) {
  struct timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += ms / 1000;
  end.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (end.tv_nsec >= 1000000000L) {
    end.tv_sec++;
    end.tv_nsec -= 1000000000L;
  }
  while (true) {
    if (rk && ravlin_terminating(rk)) return false;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t left_ns = (static_cast<int64_t>(end.tv_sec) - now.tv_sec) * 1000000000LL + (end.tv_nsec - now.tv_nsec);
    if (left_ns <= 0) return true;
    int64_t step = std::min<int64_t>(left_ns, 100 * 1000000LL);
    struct timespec ts = {static_cast<time_t>(step / 1000000000LL), static_cast<long>(step % 1000000000LL)};
    nanosleep(&ts, nullptr); /* cut short by a signal: the loop sleeps the rest */
  }
}

}  // namespace

kes_http_error_t *kes_http_error_new(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = *fmt ? std::vsnprintf(nullptr, 0, fmt, ap) : 0;
  va_end(ap);
  if (n < 0) n = 0;
  auto *herr = static_cast<kes_http_error_t *>(std::malloc(sizeof(kes_http_error_t) + static_cast<size_t>(n)));
  herr->code = code;
  herr->errstr = herr->data;
  if (n > 0)
    std::vsnprintf(herr->errstr, static_cast<size_t>(n) + 1, fmt, ap2);
  else
    herr->errstr[0] = '\0';
  va_end(ap2);
  return herr;
}

void kes_http_error_destroy(kes_http_error_t *herr) { std::free(herr); }

int kes_http_global_init(void) { return curl_global_init(CURL_GLOBAL_ALL); }

kes_http_error_t *kes_http_req_init(kes_http_req_t *hreq, const char *url) {
  std::memset(hreq, 0, sizeof(*hreq));
  hreq->hreq_curl = curl_easy_init();
  if (!hreq->hreq_curl) return kes_http_error_new(-1, "Failed to create curl handle");
  hreq->hreq_buf = kes_buf_new(1, 1024);
  CURL *c = hreq->hreq_curl;
  curl_easy_setopt(c, CURLOPT_URL, url);
#if CURL_AT_LEAST_VERSION(7, 85, 0)
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 16L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, hreq->hreq_curl_errstr);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, hreq);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, kes_http_req_write_cb);
  return nullptr;
}

kes_http_error_t *kes_http_req_perform_sync(kes_http_req_t *hreq) {
  hreq->hreq_curl_errstr[0] = '\0';
  CURLcode res = curl_easy_perform(hreq->hreq_curl);
  if (res != CURLE_OK)
    return kes_http_error_new(-1, "%s", *hreq->hreq_curl_errstr ? hreq->hreq_curl_errstr : curl_easy_strerror(res));
  long code = 0;
  curl_easy_getinfo(hreq->hreq_curl, CURLINFO_RESPONSE_CODE, &code);
  hreq->hreq_code = static_cast<int>(code);
  if (hreq->hreq_code < 400) return nullptr;
  if (kes_buf_len(hreq->hreq_buf) == 0)
    return kes_http_error_new(hreq->hreq_code, "Server did not provide an error string");
  char *body = body_text(hreq, nullptr);
  kes_http_error_t *herr = kes_http_error_new(hreq->hreq_code, "%s", body);
  std::free(body);
  return herr;
}

void kes_http_req_destroy(kes_http_req_t *hreq) {
  if (hreq->hreq_curl) curl_easy_cleanup(hreq->hreq_curl);
  hreq->hreq_curl = nullptr;
  if (hreq->hreq_buf) free_body(hreq->hreq_buf);
  hreq->hreq_buf = nullptr;
}

int kes_http_req_get_code(const kes_http_req_t *hreq) { return hreq->hreq_code; }

const char *kes_http_req_get_content_type(kes_http_req_t *hreq) {
  const char *ct = nullptr;
  if (curl_easy_getinfo(hreq->hreq_curl, CURLINFO_CONTENT_TYPE, &ct) != CURLE_OK) return nullptr;
  return ct;
}

kes_http_error_t *kes_http_parse_json(const kes_http_req_t *hreq, cJSON **jsonp) {
  size_t len;
  char *raw = body_text(hreq, &len);
  const char *end = nullptr;
  *jsonp = cJSON_ParseWithOpts(raw, &end, 0);
  kes_http_error_t *herr = nullptr;
  if (!*jsonp) {
    size_t at = end ? static_cast<size_t>(end - raw) : 0;
    herr = kes_http_error_new(hreq->hreq_code, "Failed to parse JSON response at %zu/%zu", at, len);
  }
  // The body may hold a token.
  OPENSSL_cleanse(raw, len);
  std::free(raw);
  return herr;
}

kes_http_error_t *kes_http_post_expect_json(ravlin_t *rk, const char *url, const struct curl_slist *headers,
                                            const char *post_fields, size_t post_fields_size, int timeout_s,
                                            int retries, int retry_ms, cJSON **jsonp) {
  *jsonp = nullptr;
  kes_http_req_t hreq;
  kes_http_error_t *herr = kes_http_req_init(&hreq, url);
  if (herr) {
    kes_http_req_destroy(&hreq);
    return herr;
  }
  curl_easy_setopt(hreq.hreq_curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(hreq.hreq_curl, CURLOPT_TIMEOUT, static_cast<long>(timeout_s));
  curl_easy_setopt(hreq.hreq_curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_fields_size));
  curl_easy_setopt(hreq.hreq_curl, CURLOPT_POSTFIELDS, post_fields);

  int wait_ms = retry_ms;
  for (int attempt = 0; attempt <= retries; attempt++) {
    if (rk && ravlin_terminating(rk)) {
      herr = kes_http_error_new(-1, "Terminating");
      break;
    }
    // Each attempt starts on an empty body.
    free_body(hreq.hreq_buf);
    hreq.hreq_buf = kes_buf_new(1, 1024);
    herr = kes_http_req_perform_sync(&hreq);
    if (!herr) break;
    if (attempt == retries || !is_retriable(herr->code)) break;
    kes_http_error_destroy(herr);
    herr = nullptr;
    if (!sleep_unless_terminating(rk, wait_ms)) {
      herr = kes_http_error_new(-1, "Terminating");
      break;
    }
    wait_ms += retry_ms;
  }
  if (!herr && kes_buf_len(hreq.hreq_buf) > 0) {
    const char *ct = kes_http_req_get_content_type(&hreq);
    if (is_json_content_type(ct))
      herr = kes_http_parse_json(&hreq, jsonp);
    else
      herr = kes_http_error_new(hreq.hreq_code, "Response is not JSON encoded: %s", ct ? ct : "(n/a)");
  }
  kes_http_req_destroy(&hreq);
  return herr;
}

kes_http_error_t *kes_http_get(const char *url, kes_buf_t **rbufp) {
  *rbufp = nullptr;
  kes_http_req_t hreq;
  kes_http_error_t *herr = kes_http_req_init(&hreq, url);
  if (!herr) herr = kes_http_req_perform_sync(&hreq);
  if (herr) {
    kes_http_req_destroy(&hreq);
    return herr;
  }
  *rbufp = hreq.hreq_buf;
  hreq.hreq_buf = nullptr;
  kes_http_req_destroy(&hreq);
  return nullptr;
}

kes_http_error_t *kes_http_get_json(const char *url, cJSON **jsonp) {
  *jsonp = nullptr;
  kes_http_req_t hreq;
  kes_http_error_t *herr = kes_http_req_init(&hreq, url);
  if (herr) {
    kes_http_req_destroy(&hreq);
    return herr;
  }
  herr = kes_http_req_perform_sync(&hreq);
  if (!herr && kes_buf_len(hreq.hreq_buf) == 0) {
    *jsonp = cJSON_CreateObject();
  } else if (kes_buf_len(hreq.hreq_buf) > 0) {
    const char *ct = kes_http_req_get_content_type(&hreq);
    if (is_json_content_type(ct)) {
      kes_http_error_t *perr = kes_http_parse_json(&hreq, jsonp);
      if (perr) {
        if (!herr)
          herr = perr;
        else
          kes_http_error_destroy(perr);
      }
    } else if (!herr) {
      herr = kes_http_error_new(hreq.hreq_code, "Response is not JSON encoded: %s", ct ? ct : "(n/a)");
    }
  }
  kes_http_req_destroy(&hreq);
  return herr;
}
