// ravlin_plugin.cc: the set hook of plugin.library.paths. Loading plug-in
// libraries is not built yet: the paths are kept so that they read back and
// copy, but nothing is loaded.
#include "ravlin_conf.h"

ravlin_conf_res_t ravlin_plugins_conf_set(int scope, void * /*pconf*/, const char * /*name*/,
                                          const char * /*value*/, void * /*dstptr*/,
                                          ravlin_conf_set_mode_t /*set_mode*/, char * /*errstr*/,
                                          size_t /*errstr_size*/) {
  RAVLIN_ASSERT(nullptr, scope == RVL_GLOBAL);
  return RAVLIN_CONF_OK;
}
