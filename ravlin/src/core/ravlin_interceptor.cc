// ravlin_interceptor.cc: the configuration side of interceptors: the lists
// every global configuration carries and the on_conf_* entry points. No
// interceptor can register itself yet, so the lists stay empty and every
// setting passes through to the property table.
#include "kes/kesstring.h"
#include "core/ravlin_conf.h"

void ravlin_conf_interceptor_ctor(int scope, void *pconf) {
  RAVLIN_ASSERT(nullptr, scope == RVL_GLOBAL);
  auto *conf = static_cast<ravlin_conf_t *>(pconf);
  kes_list_init(&conf->interceptors.on_conf_set, 0, nullptr);
  kes_list_init(&conf->interceptors.on_conf_dup, 0, nullptr);
  kes_list_init(&conf->interceptors.on_conf_destroy, 0, nullptr);
  kes_list_init(&conf->interceptors.on_new, 0, nullptr);
  kes_list_init(&conf->interceptors.config, 0, kes_strtup_free);
}

void ravlin_conf_interceptor_dtor(int scope, void *pconf) {
  RAVLIN_ASSERT(nullptr, scope == RVL_GLOBAL);
  auto *conf = static_cast<ravlin_conf_t *>(pconf);
  kes_list_destroy(&conf->interceptors.on_conf_set);
  kes_list_destroy(&conf->interceptors.on_conf_dup);
  kes_list_destroy(&conf->interceptors.on_conf_destroy);
  kes_list_destroy(&conf->interceptors.on_new);
  kes_list_destroy(&conf->interceptors.config);
}

void ravlin_conf_interceptor_copy(int scope, void * /*pdst*/, const void * /*psrc*/,
                                  void * /*dstptr*/, const void * /*srcptr*/,
                                  size_t /*filter_cnt*/, const char ** /*filter*/) {
  /* Interceptors re-register themselves on the copy through on_conf_dup. */
  RAVLIN_ASSERT(nullptr, scope == RVL_GLOBAL);
}

ravlin_conf_res_t ravlin_interceptors_on_conf_set(ravlin_conf_t * /*conf*/, const char * /*name*/,
                                                  const char * /*val*/, char * /*errstr*/,
                                                  size_t /*errstr_size*/) {
  return RAVLIN_CONF_UNKNOWN;
}

void ravlin_interceptors_on_conf_dup(ravlin_conf_t * /*new_conf*/, const ravlin_conf_t * /*old_conf*/,
                                     size_t /*filter_cnt*/, const char ** /*filter*/) {}

void ravlin_interceptors_on_conf_destroy(ravlin_conf_t * /*conf*/) {}

/* The message interceptors of the data path. No interceptor can register in
 * this build, so there is nothing to call; the data path calls these at the
 * points where registered ones would run. */
void ravlin_interceptors_on_send(ravlin_t * /*rk*/, ravlin_message_t * /*rkmessage*/) {}
void ravlin_interceptors_on_acknowledgement(ravlin_t * /*rk*/, ravlin_message_t * /*rkmessage*/) {}
void ravlin_interceptors_on_acknowledgement_queue(ravlin_t * /*rk*/, ravlin_msgq_t * /*rkmq*/,
                                                  ravlin_resp_err_t /*force_err*/) {}
void ravlin_interceptors_on_consume(ravlin_t * /*rk*/, ravlin_message_t * /*rkmessage*/) {}
