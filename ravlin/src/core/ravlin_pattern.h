// ravlin_pattern.h: a list of regular expressions built from a
// comma-separated text, which it keeps so that a copy parses it again.
// In the text ",," is a comma inside a pattern; everything else, backslash
// escapes included, reaches the regular-expression compiler unchanged.
#ifndef RAVLIN_PATTERN_H
#define RAVLIN_PATTERN_H

#include <cstddef>

#include "kes/keslist.h"
#include "kes/kesstring.h"
#include "ravlin_int.h"

/* One pattern: its text and its compiled expression, both owned. */
typedef struct ravlin_pattern_s {
  char *rkpat_orig;
  kes_regex_t *rkpat_re;
} ravlin_pattern_t;

struct ravlin_pattern_list_s {
  kes_list_t rkpl_patterns; /* ravlin_pattern_t *, in text order */
  char *rkpl_orig;          /* the text the list was built from, or nullptr */
};

/* A new list of the patterns of the text; nullptr when one does not compile
 * (errstr then says which and why). */
ravlin_pattern_list_t *ravlin_pattern_list_new(const char *patternlist, char *errstr, size_t errstr_size);
/* Fills an empty list from the text (none: stays empty); 0, or -1 with the
 * list left empty and errstr set. */
int ravlin_pattern_list_init(ravlin_pattern_list_t *plist, const char *patternlist, char *errstr,
                             size_t errstr_size);
/* Splits the text and appends its patterns; 0, or -1 with the list cleared. */
int ravlin_pattern_list_parse(ravlin_pattern_list_t *plist, const char *patternlist, char *errstr,
                              size_t errstr_size);
/* Compiles one pattern and appends it; 0, or -1 when it does not compile. */
int ravlin_pattern_list_append(ravlin_pattern_list_t *plist, const char *pattern, char *errstr, size_t errstr_size);
/* Removes every pattern whose text is exactly the given one; how many went. */
int ravlin_pattern_list_remove(ravlin_pattern_list_t *plist, const char *pattern);
void ravlin_pattern_list_clear(ravlin_pattern_list_t *plist);
void ravlin_pattern_list_destroy(ravlin_pattern_list_t *plist);
/* A new list parsed again from the list's text. */
ravlin_pattern_list_t *ravlin_pattern_list_copy(const ravlin_pattern_list_t *src);

ravlin_pattern_t *ravlin_pattern_new(const char *pattern, char *errstr, size_t errstr_size);
void ravlin_pattern_add(ravlin_pattern_list_t *plist, ravlin_pattern_t *rkpat);
void ravlin_pattern_destroy(ravlin_pattern_t *rkpat);

/* 1 when any pattern matches str, -1 when none does and a matcher failed,
 * else 0. */
int ravlin_pattern_match(const ravlin_pattern_list_t *plist, const char *str);
/* Whether an exclusion list keeps str out: a match, or a matcher failure,
 * since a failed match may hide a pattern that names str. */
inline bool ravlin_pattern_excludes(const ravlin_pattern_list_t *plist, const char *str) {
  return ravlin_pattern_match(plist, str) != 0;
}

#endif /* RAVLIN_PATTERN_H */
