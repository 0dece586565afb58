// ravlin_plugin.cc: the set hook of plugin.library.paths. Plug-in libraries
// cannot be loaded by this build yet, so naming one is refused instead of
// being accepted and silently ignored; clearing the property is accepted.
#include <cstdio>

#include "core/ravlin_conf.h"

ravlin_conf_res_t ravlin_plugins_conf_set(int scope, void * /*pconf*/, const char * /*name*/,
                                          const char *value, void * /*dstptr*/,
                                          ravlin_conf_set_mode_t /*set_mode*/, char *errstr,
                                          size_t errstr_size) {
  RAVLIN_ASSERT(nullptr, scope == RVL_GLOBAL);
  if (value == nullptr || *value == '\0') return RAVLIN_CONF_OK;
  if (errstr && errstr_size > 0)
    std::snprintf(errstr, errstr_size, "Plugin loading is not supported by this build of the library");
  return RAVLIN_CONF_INVALID;
}
