// ravlin_plugin.cc: plug-ins (shared libraries named by plugin.library.paths,
// each entered through its exported conf_init) and the thin layer over the
// platform's dynamic loader.
//
// A plug-in's conf_init usually registers interceptors, whose code lives in
// the plug-in's library. Unloading the plug-ins of a configuration (a new
// plugin.library.paths, a failed load, the configuration's destruction) does
// not unload that code while the configuration can still call it: each
// library whose conf_init ran is also held by the configuration's interceptor
// registry (and by every copy of it) until the registry is freed.
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/ravlin_conf.h"
#include "kes/kes_alloc.h"

namespace {

struct plugin_rec {
  char *name;   /* as given in the property */
  void *handle; /* the library */
  void *opaque; /* set by conf_init */
};

void plugin_free(void *p) {
  auto *rec = static_cast<plugin_rec *>(p);
  if (rec->handle) kes_dl_close(rec->handle);
  std::free(rec->name);
  std::free(rec);
}

/* A reference to a loaded library held by an interceptor registry. */
struct lib_ref {
  char *path; /* the path the library was opened by */
  void *handle;
};

void lib_ref_free(void *p) {
  auto *ref = static_cast<lib_ref *>(p);
  if (ref->handle) kes_dl_close(ref->handle);
  std::free(ref->path);
  std::free(ref);
}

/* Takes one more reference to an already loaded library; nullptr when it is not loaded. */
lib_ref *lib_ref_take(const char *path) {
  void *h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  auto *ref = static_cast<lib_ref *>(kes_calloc(1, sizeof(lib_ref)));
  ref->path = kes_strdup(path);
  ref->handle = h;
  return ref;
}

/* The path a handle was opened by, from the loader itself (the name may
 * have had ".so" appended). */
std::string handle_path(void *handle, const char *fallback) {
  struct link_map *lm = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) == 0 && lm && lm->l_name && *lm->l_name) return lm->l_name;
  return fallback;
}

void plugin_log(const ravlin_conf_t *conf, int level, const char *fac, const char *fmt, const char *a,
                const char *b = nullptr) {
  if (level == RAVLIN_LOG_DEBUG && !(conf->log.debug & RAVLIN_DBG_PLUGIN)) return;
  if (b)
    ravlin_log0(&conf->log, nullptr, nullptr, level, level == RAVLIN_LOG_DEBUG ? RAVLIN_DBG_PLUGIN : 0, fac, fmt,
                a, b);
  else
    ravlin_log0(&conf->log, nullptr, nullptr, level, level == RAVLIN_LOG_DEBUG ? RAVLIN_DBG_PLUGIN : 0, fac, fmt,
                a);
}

void errf(char *errstr, size_t errstr_size, const char *fmt, const char *a, const char *b = "") {
  if (errstr && errstr_size) std::snprintf(errstr, errstr_size, fmt, a, b);
}

bool plugin_listed(const kes_list_t *plugins, const char *name) {
  int i;
  const plugin_rec *rec;
  KES_LIST_FOREACH(rec, plugins, i) {
    if (!std::strcmp(rec->name, name)) return true;
  }
  return false;
}

/* Loads one plug-in into the configuration; false with errstr set on failure. */
bool plugin_load(ravlin_conf_t *conf, const char *name, char *errstr, size_t errstr_size) {
  plugin_log(conf, RAVLIN_LOG_DEBUG, "PLUGLOAD", "Loading plugin \"%s\"", name);
  void *handle = kes_dl_open(name, errstr, errstr_size);
  if (!handle) {
    plugin_log(conf, RAVLIN_LOG_DEBUG, "PLUGLOAD", "Failed to load plugin \"%s\": %s", name, errstr ? errstr : "");
    return false;
  }
  auto *conf_init = reinterpret_cast<ravlin_plugin_f_conf_init_t *>(kes_dl_sym(handle, "conf_init", errstr, errstr_size));
  if (!conf_init) {
    kes_dl_close(handle);
    return false;
  }
  auto *rec = static_cast<plugin_rec *>(kes_calloc(1, sizeof(plugin_rec)));
  rec->name = kes_strdup(name);
  rec->handle = handle;

  // From here on the library's code may be registered on the configuration.
  std::string path = handle_path(handle, name);
  if (lib_ref *ref = lib_ref_take(path.c_str())) kes_list_add(&conf->interceptors.libs, ref);

  plugin_log(conf, RAVLIN_LOG_DEBUG, "PLUGINIT", "Calling plugin \"%s\" conf_init()", name);
  char ierr[512] = "";
  ravlin_resp_err_t err = conf_init(conf, &rec->opaque, ierr, sizeof ierr);
  if (err) {
    if (errstr && errstr_size) std::snprintf(errstr, errstr_size, "%s", ierr);
    plugin_free(rec);
    return false;
  }
  kes_list_add(&conf->plugins, rec);
  plugin_log(conf, RAVLIN_LOG_DEBUG, "PLUGLOAD", "Plugin \"%s\" loaded", name);
  return true;
}

void plugins_unload(ravlin_conf_t *conf) {
  kes_list_destroy(&conf->plugins);
  kes_list_init(&conf->plugins, 0, plugin_free);
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* The dynamic loader */

void *kes_dl_open(const char *path, char *errstr, size_t errstr_size) {
  void *handle = dlopen(path, RTLD_NOW);
  if (handle) return handle;
  char *dlerr = kes_dl_error();
  errf(errstr, errstr_size, "%s failed: %s", "dlopen()", dlerr);
  std::free(dlerr);
  // A name without an extension of its own gets ".so".
  const char *base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  size_t blen = std::strlen(base);
  const char *tail = blen > 3 ? base + blen - 3 : base;
  if (std::strchr(tail, '.')) return nullptr;
  std::string with_ext = std::string(path) + ".so";
  handle = dlopen(with_ext.c_str(), RTLD_NOW);
  if (handle) return handle;
  dlerr = kes_dl_error();
  errf(errstr, errstr_size, "%s failed: %s", "dlopen()", dlerr);
  std::free(dlerr);
  return nullptr;
}

void *kes_dl_sym(void *handle, const char *symbol, char *errstr, size_t errstr_size) {
  dlerror();
  void *sym = dlsym(handle, symbol);
  if (sym) return sym;
  char *dlerr = kes_dl_error();
  errf(errstr, errstr_size, "Failed to load symbol \"%s\": %s", symbol, dlerr);
  std::free(dlerr);
  return nullptr;
}

void kes_dl_close(void *handle) { dlclose(handle); }

char *kes_dl_error(void) {
  const char *e = dlerror();
  if (!e) return kes_strdup("No error returned from dlerror()");
  char *copy = kes_strdup(e);
  for (char *p = copy; *p; p++)
    if (*p == '\n' || *p == '\r') *p = '.';
  return copy;
}

/* ------------------------------------------------------------------------ */
/* The registry's library references */

void ravlin_plugin_libs_init(kes_list_t *libs) { kes_list_init(libs, 0, lib_ref_free); }

void ravlin_plugin_libs_copy(kes_list_t *dst, const kes_list_t *src) {
  int i;
  const lib_ref *ref;
  KES_LIST_FOREACH(ref, src, i) {
    if (lib_ref *copy = lib_ref_take(ref->path)) kes_list_add(dst, copy);
  }
}

/* ------------------------------------------------------------------------ */
/* plugin.library.paths */

ravlin_conf_res_t ravlin_plugins_conf_set0(ravlin_conf_t *conf, const char *paths, char *errstr,
                                           size_t errstr_size) {
  plugins_unload(conf);
  if (!paths || !*paths) return RAVLIN_CONF_OK;

  if (conf->log.debug & RAVLIN_DBG_PLUGIN) {
    char self[32];
    std::snprintf(self, sizeof self, "%p", static_cast<void *>(conf));
    plugin_log(conf, RAVLIN_LOG_DEBUG, "PLUGLOAD", "Loading plugins from conf object %s: \"%s\"", self, paths);
  }
  if (errstr && errstr_size) *errstr = '\0';

  std::string all(paths);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t end = all.find(';', pos);
    if (end == std::string::npos) end = all.size();
    std::string name = all.substr(pos, end - pos);
    if (name.empty()) break; /* ";;" or a trailing ";" ends the list */
    pos = end + 1;
    if (plugin_listed(&conf->plugins, name.c_str())) {
      errf(errstr, errstr_size, "Ignoring duplicate plugin %s", name.c_str());
      continue;
    }
    if (!plugin_load(conf, name.c_str(), errstr, errstr_size)) {
      if (errstr && errstr_size && std::strlen(errstr) + name.size() + 9 < errstr_size) {
        size_t len = std::strlen(errstr);
        std::snprintf(errstr + len, errstr_size - len, " (plugin %s)", name.c_str());
      }
      plugins_unload(conf);
      return RAVLIN_CONF_INVALID;
    }
  }
  return RAVLIN_CONF_OK;
}

ravlin_conf_res_t ravlin_plugins_conf_set(int scope, void *pconf, const char * /*name*/, const char *value,
                                          void * /*dstptr*/, ravlin_conf_set_mode_t set_mode, char *errstr,
                                          size_t errstr_size) {
  RAVLIN_ASSERT(nullptr, scope == RVL_GLOBAL);
  auto *conf = static_cast<ravlin_conf_t *>(pconf);
  if (set_mode == RAVLIN_CONF_SET_MODE_DEL) {
    plugins_unload(conf);
    return RAVLIN_CONF_OK;
  }
  return ravlin_plugins_conf_set0(conf, value, errstr, errstr_size);
}
