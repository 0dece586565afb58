// kesstring.h: small text and array routines: name/value pairs, flag words
// as names, hashing, splitting, template rendering, hex dumps, regular
// expressions and a sort with context. base64 is in kesbase64.h.
#ifndef KESSTRING_H
#define KESSTRING_H

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

typedef struct kes_strtup_s {
  char *value;
  char name[1]; /* the name, then the value's characters, in the same allocation */
} kes_strtup_t;

kes_strtup_t *kes_strtup_new0(const char *name, ssize_t name_len, const char *value,
                              ssize_t value_len);
kes_strtup_t *kes_strtup_new(const char *name, const char *value);
kes_strtup_t *kes_strtup_dup(const kes_strtup_t *strtup);
void *kes_strtup_list_copy(const void *elem, void *opaque);
void kes_strtup_destroy(kes_strtup_t *strtup);
void kes_strtup_free(void *strtup);

char *kes_flags2str(char *dst, size_t size, const char **desc, int flags);

unsigned int kes_string_hash(const char *str, ssize_t len);
int kes_strcmp(const char *a, const char *b);
int kes_strcmp2(const void *a, const void *b);
int kes_strcmp3(const void *a, const void *b);
const char *_kes_strcasestr(const char *haystack, const char *needle);

char **kes_string_split(const char *input, char sep, bool skip_empty, size_t *cntp);

typedef ssize_t(kes_string_render_cb_t)(const char *key, char *buf, size_t size, void *opaque);
char *kes_string_render(const char *templ, char *errstr, size_t errstr_size,
                        kes_string_render_cb_t *callback, void *opaque);

void kes_hexdump(FILE *fp, const char *name, const void *ptr, size_t len);
void kes_iov_print(const char *what, int iov_idx, const struct iovec *iov, int hexdump);
void kes_msghdr_print(const char *what, const struct msghdr *msg, int hexdump);

typedef struct kes_regex_s kes_regex_t;
kes_regex_t *kes_regex_comp(const char *pattern, char *errstr, size_t errstr_size);
/* 1 on a match, 0 on none, -1 when the matcher itself fails (an error line
 * "REGEX" says why): each caller chooses its list's safe answer. */
int kes_regex_exec(kes_regex_t *re, const char *str);
/* Compiles and matches once: as kes_regex_exec; a pattern that does not
 * compile matches nothing (0, the compiler's text in errstr). */
int kes_regex_match(const char *pattern, const char *str, char *errstr, size_t errstr_size);
void kes_regex_destroy(kes_regex_t *re);

void kes_qsort_r(void *base, size_t nmemb, size_t size,
                 int (*compar)(const void *, const void *, void *), void *opaque);

#endif /* KESSTRING_H */
