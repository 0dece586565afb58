// Message headers: the list the application builds and the message owns.
#include "msg/ravlin_headers.h"

#include <cstring>

#include "kes/kes_alloc.h"

extern "C" ravlin_headers_t *ravlin_headers_new(size_t initial_count) {
  auto *hdrs = static_cast<ravlin_headers_t *>(kes_calloc(1, sizeof(ravlin_headers_t)));
  kes_list_init(&hdrs->hdrs, static_cast<int>(initial_count), kes_free);
  return hdrs;
}

extern "C" void ravlin_headers_destroy(ravlin_headers_t *hdrs) {
  if (!hdrs) return;
  kes_list_destroy(&hdrs->hdrs);
  std::free(hdrs);
}

extern "C" ravlin_headers_t *ravlin_headers_copy(const ravlin_headers_t *src) {
  ravlin_headers_t *dst = ravlin_headers_new(static_cast<size_t>(kes_list_cnt(&src->hdrs)));
  const ravlin_header_t *hdr;
  int i;
  KES_LIST_FOREACH(hdr, &src->hdrs, i) ravlin_header_copy(dst, hdr);
  return dst;
}

void ravlin_header_copy(ravlin_headers_t *hdrs, const ravlin_header_t *src) {
  ravlin_header_add(hdrs, src->name, static_cast<ssize_t>(src->name_size), src->value,
                    static_cast<ssize_t>(src->value_size));
}

extern "C" ravlin_resp_err_t ravlin_header_add(ravlin_headers_t *hdrs, const char *name, ssize_t name_size,
                                               const void *value, ssize_t value_size) {
  if (name_size == -1) name_size = static_cast<ssize_t>(std::strlen(name));
  if (!value)
    value_size = 0;
  else if (value_size == -1)
    value_size = static_cast<ssize_t>(std::strlen(static_cast<const char *>(value)));
  size_t nsz = static_cast<size_t>(name_size), vsz = static_cast<size_t>(value_size);
  auto *hdr = static_cast<ravlin_header_t *>(
      kes_malloc(sizeof(ravlin_header_t) + nsz + 1 + (value ? vsz + 1 : 0)));
  hdr->name_size = nsz;
  hdr->value_size = vsz;
  std::memcpy(hdr->name, name, nsz);
  hdr->name[nsz] = '\0';
  if (value) {
    hdr->value = hdr->name + nsz + 1;
    if (vsz) std::memcpy(hdr->value, value, vsz);
    hdr->value[vsz] = '\0';
  } else {
    hdr->value = nullptr;
  }
  hdr->ser_size = nsz + vsz + ravlin_varint_size(static_cast<int64_t>(nsz)) +
                  ravlin_varint_size(static_cast<int64_t>(vsz));
  kes_list_add(&hdrs->hdrs, hdr);
  hdrs->ser_size += hdr->ser_size;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

namespace {

bool name_is(const ravlin_header_t *hdr, const char *name, size_t len) {
  return hdr->name_size == len && !std::memcmp(hdr->name, name, len);
}

}  // namespace

extern "C" ravlin_resp_err_t ravlin_header_remove(ravlin_headers_t *hdrs, const char *name) {
  size_t len = std::strlen(name);
  int removed = 0;
  for (int i = kes_list_cnt(&hdrs->hdrs) - 1; i >= 0; i--) {
    auto *hdr = static_cast<ravlin_header_t *>(kes_list_elem(&hdrs->hdrs, i));
    if (!name_is(hdr, name, len)) continue;
    kes_list_remove_elem(&hdrs->hdrs, i);
    hdrs->ser_size -= hdr->ser_size;
    std::free(hdr);
    removed++;
  }
  return removed ? RAVLIN_RESP_ERR_NO_ERROR : RAVLIN_RESP_ERR__NOENT;
}

extern "C" ravlin_resp_err_t ravlin_header_get_last(const ravlin_headers_t *hdrs, const char *name,
                                                    const void **valuep, size_t *sizep) {
  size_t len = std::strlen(name);
  for (int i = kes_list_cnt(&hdrs->hdrs) - 1; i >= 0; i--) {
    auto *hdr = static_cast<const ravlin_header_t *>(kes_list_elem(&hdrs->hdrs, i));
    if (!name_is(hdr, name, len)) continue;
    *valuep = hdr->value;
    *sizep = hdr->value_size;
    return RAVLIN_RESP_ERR_NO_ERROR;
  }
  return RAVLIN_RESP_ERR__NOENT;
}

extern "C" ravlin_resp_err_t ravlin_header_get(const ravlin_headers_t *hdrs, size_t idx, const char *name,
                                               const void **valuep, size_t *sizep) {
  size_t len = std::strlen(name);
  size_t seen = 0;
  const ravlin_header_t *hdr;
  int i;
  KES_LIST_FOREACH(hdr, &hdrs->hdrs, i) {
    if (!name_is(hdr, name, len)) continue;
    if (seen++ == idx) {
      *valuep = hdr->value;
      *sizep = hdr->value_size;
      return RAVLIN_RESP_ERR_NO_ERROR;
    }
  }
  return RAVLIN_RESP_ERR__NOENT;
}

extern "C" ravlin_resp_err_t ravlin_header_get_all(const ravlin_headers_t *hdrs, size_t idx, const char **namep,
                                                   const void **valuep, size_t *sizep) {
  if (idx >= static_cast<size_t>(kes_list_cnt(&hdrs->hdrs))) return RAVLIN_RESP_ERR__NOENT;
  auto *hdr = static_cast<const ravlin_header_t *>(kes_list_elem(&hdrs->hdrs, static_cast<int>(idx)));
  *namep = hdr->name;
  *valuep = hdr->value;
  *sizep = hdr->value_size;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

extern "C" size_t ravlin_header_cnt(const ravlin_headers_t *hdrs) {
  return static_cast<size_t>(kes_list_cnt(&hdrs->hdrs));
}
