// ravlin_pattern.h: a list of regular expressions built from a
// comma-separated text, which it keeps.
#ifndef RAVLIN_PATTERN_H
#define RAVLIN_PATTERN_H

#include <cstddef>

#include "kes/keslist.h"
#include "ravlin_int.h"

struct ravlin_pattern_list_s {
  kes_list_t rkpl_patterns; /* kes_regex_t * */
  char *rkpl_orig;          /* the text the list was built from */
};

ravlin_pattern_list_t *ravlin_pattern_list_new(const char *patternlist, char *errstr,
                                               size_t errstr_size);
void ravlin_pattern_list_destroy(ravlin_pattern_list_t *plist);
/* 1 when any pattern matches str. */
int ravlin_pattern_match(const ravlin_pattern_list_t *plist, const char *str);

#endif /* RAVLIN_PATTERN_H */
