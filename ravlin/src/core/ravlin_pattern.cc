// ravlin_pattern.cc: pattern lists.
#include "core/ravlin_pattern.h"

#include <cstdlib>

#include "kes/kes_alloc.h"
#include "kes/kesstring.h"

namespace {
void pattern_free(void *p) { kes_regex_destroy(static_cast<kes_regex_t *>(p)); }
}  // namespace

ravlin_pattern_list_t *ravlin_pattern_list_new(const char *patternlist, char *errstr,
                                               size_t errstr_size) {
  auto *plist = static_cast<ravlin_pattern_list_t *>(kes_calloc(1, sizeof(ravlin_pattern_list_t)));
  kes_list_init(&plist->rkpl_patterns, 0, pattern_free);
  plist->rkpl_orig = kes_strdup(patternlist);
  size_t cnt;
  char **parts = kes_string_split(patternlist, ',', true, &cnt);
  for (size_t i = 0; i < cnt; i++) {
    kes_regex_t *re = kes_regex_comp(parts[i], errstr, errstr_size);
    if (!re) {
      free(parts);
      ravlin_pattern_list_destroy(plist);
      return nullptr;
    }
    kes_list_add(&plist->rkpl_patterns, re);
  }
  free(parts);
  return plist;
}

void ravlin_pattern_list_destroy(ravlin_pattern_list_t *plist) {
  kes_list_destroy(&plist->rkpl_patterns);
  free(plist->rkpl_orig);
  free(plist);
}

int ravlin_pattern_match(const ravlin_pattern_list_t *plist, const char *str) {
  void *re;
  int i;
  KES_LIST_FOREACH(re, &plist->rkpl_patterns, i) {
    if (kes_regex_exec(static_cast<kes_regex_t *>(re), str)) return 1;
  }
  return 0;
}
