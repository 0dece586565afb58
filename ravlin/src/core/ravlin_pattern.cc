// ravlin_pattern.cc: pattern lists.
#include "core/ravlin_pattern.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kes/kes_alloc.h"

namespace {
void pattern_free(void *p) { ravlin_pattern_destroy(static_cast<ravlin_pattern_t *>(p)); }
}  // namespace

ravlin_pattern_t *ravlin_pattern_new(const char *pattern, char *errstr, size_t errstr_size) {
  char why[256] = "";
  kes_regex_t *re = kes_regex_comp(pattern, why, sizeof why);
  if (!re) {
    if (errstr && errstr_size) std::snprintf(errstr, errstr_size, "Failed to parse pattern \"%s\": %s", pattern, why);
    return nullptr;
  }
  auto *rkpat = static_cast<ravlin_pattern_t *>(kes_calloc(1, sizeof(ravlin_pattern_t)));
  rkpat->rkpat_orig = kes_strdup(pattern);
  rkpat->rkpat_re = re;
  return rkpat;
}

void ravlin_pattern_destroy(ravlin_pattern_t *rkpat) {
  kes_regex_destroy(rkpat->rkpat_re);
  std::free(rkpat->rkpat_orig);
  std::free(rkpat);
}

void ravlin_pattern_add(ravlin_pattern_list_t *plist, ravlin_pattern_t *rkpat) {
  kes_list_add(&plist->rkpl_patterns, rkpat);
}

int ravlin_pattern_list_append(ravlin_pattern_list_t *plist, const char *pattern, char *errstr, size_t errstr_size) {
  ravlin_pattern_t *rkpat = ravlin_pattern_new(pattern, errstr, errstr_size);
  if (!rkpat) return -1;
  ravlin_pattern_add(plist, rkpat);
  return 0;
}

int ravlin_pattern_list_remove(ravlin_pattern_list_t *plist, const char *pattern) {
  int removed = 0;
  for (int i = plist->rkpl_patterns.cnt - 1; i >= 0; i--) {
    auto *rkpat = static_cast<ravlin_pattern_t *>(plist->rkpl_patterns.elems[i]);
    if (std::strcmp(rkpat->rkpat_orig, pattern) != 0) continue;
    kes_list_remove(&plist->rkpl_patterns, rkpat);
    ravlin_pattern_destroy(rkpat);
    removed++;
  }
  return removed;
}

/* Patterns are separated by single commas; ",," is a comma of the pattern.
 * Nothing else is unescaped: a backslash belongs to the expression. */
int ravlin_pattern_list_parse(ravlin_pattern_list_t *plist, const char *patternlist, char *errstr,
                              size_t errstr_size) {
  std::string piece;
  for (const char *s = patternlist;; s++) {
    if (*s == ',' && s[1] == ',') {
      piece += ',';
      s++;
      continue;
    }
    if (*s != ',' && *s != '\0') {
      piece += *s;
      continue;
    }
    /* An empty piece would match every name: ",a" and "a," hold only "a". */
    if (!piece.empty() && ravlin_pattern_list_append(plist, piece.c_str(), errstr, errstr_size) == -1) {
      ravlin_pattern_list_clear(plist);
      return -1;
    }
    piece.clear();
    if (*s == '\0') return 0;
  }
}

int ravlin_pattern_list_init(ravlin_pattern_list_t *plist, const char *patternlist, char *errstr,
                             size_t errstr_size) {
  kes_list_init(&plist->rkpl_patterns, 0, pattern_free);
  plist->rkpl_orig = nullptr;
  if (!patternlist) return 0;
  if (ravlin_pattern_list_parse(plist, patternlist, errstr, errstr_size) == -1) return -1;
  plist->rkpl_orig = kes_strdup(patternlist);
  return 0;
}

ravlin_pattern_list_t *ravlin_pattern_list_new(const char *patternlist, char *errstr, size_t errstr_size) {
  auto *plist = static_cast<ravlin_pattern_list_t *>(kes_calloc(1, sizeof(ravlin_pattern_list_t)));
  if (ravlin_pattern_list_init(plist, patternlist, errstr, errstr_size) == -1) {
    ravlin_pattern_list_destroy(plist);
    return nullptr;
  }
  return plist;
}

void ravlin_pattern_list_clear(ravlin_pattern_list_t *plist) {
  kes_list_clear(&plist->rkpl_patterns);
  std::free(plist->rkpl_orig);
  plist->rkpl_orig = nullptr;
}

void ravlin_pattern_list_destroy(ravlin_pattern_list_t *plist) {
  kes_list_destroy(&plist->rkpl_patterns);
  std::free(plist->rkpl_orig);
  std::free(plist);
}

ravlin_pattern_list_t *ravlin_pattern_list_copy(const ravlin_pattern_list_t *src) {
  /* The text parsed once already. */
  char errstr[512];
  return ravlin_pattern_list_new(src->rkpl_orig, errstr, sizeof errstr);
}

int ravlin_pattern_match(const ravlin_pattern_list_t *plist, const char *str) {
  void *p;
  int i;
  int r = 0;
  KES_LIST_FOREACH(p, &plist->rkpl_patterns, i) {
    int one = kes_regex_exec(static_cast<ravlin_pattern_t *>(p)->rkpat_re, str);
    if (one == 1) return 1;
    if (one == -1) r = -1;
  }
  return r;
}
