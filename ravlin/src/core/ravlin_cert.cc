// ravlin_cert.cc: the configuration hooks of the three certificate slots
// (client certificate, private key, CA) that an application fills in memory.
// Nothing fills them yet; the hooks keep the slots consistent.
#include "core/ravlin_conf.h"

void ravlin_conf_cert_dtor(int scope, void *pconf) {
  RAVLIN_ASSERT(nullptr, scope == RVL_GLOBAL);
  auto *conf = static_cast<ravlin_conf_t *>(pconf);
  RAVLIN_ASSERT(nullptr, !conf->ssl.key && !conf->ssl.cert && !conf->ssl.ca);
}

void ravlin_conf_cert_copy(int scope, void * /*pdst*/, const void *psrc, void * /*dstptr*/,
                           const void * /*srcptr*/, size_t /*filter_cnt*/,
                           const char ** /*filter*/) {
  RAVLIN_ASSERT(nullptr, scope == RVL_GLOBAL);
  const auto *src = static_cast<const ravlin_conf_t *>(psrc);
  RAVLIN_ASSERT(nullptr, !src->ssl.key && !src->ssl.cert && !src->ssl.ca);
}
