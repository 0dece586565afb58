// kesstring.cc: string utilities.
#include "kes/kesstring.h"

#include <regex.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "kes/kes_alloc.h"
#include "ravlin_int.h"

/* Name/value pairs */

kes_strtup_t *kes_strtup_new0(const char *name, ssize_t name_len, const char *value,
                              ssize_t value_len) {
  if (name_len == -1) name_len = static_cast<ssize_t>(strlen(name));
  if (!value)
    value_len = 0;
  else if (value_len == -1)
    value_len = static_cast<ssize_t>(strlen(value));
  size_t name_sz = static_cast<size_t>(name_len) + 1;
  size_t value_sz = value ? static_cast<size_t>(value_len) + 1 : 0;
  auto *strtup =
      static_cast<kes_strtup_t *>(kes_malloc(sizeof(kes_strtup_t) + name_sz + value_sz - 1));
  memcpy(strtup->name, name, static_cast<size_t>(name_len));
  strtup->name[name_len] = '\0';
  if (value) {
    strtup->value = &strtup->name[name_sz];
    memcpy(strtup->value, value, static_cast<size_t>(value_len));
    strtup->value[value_len] = '\0';
  } else {
    strtup->value = nullptr;
  }
  return strtup;
}

kes_strtup_t *kes_strtup_new(const char *name, const char *value) {
  return kes_strtup_new0(name, -1, value, -1);
}

kes_strtup_t *kes_strtup_dup(const kes_strtup_t *src) {
  return kes_strtup_new(src->name, src->value);
}

void *kes_strtup_list_copy(const void *elem, void * /*opaque*/) {
  return kes_strtup_dup(static_cast<const kes_strtup_t *>(elem));
}

void kes_strtup_destroy(kes_strtup_t *strtup) { free(strtup); }

void kes_strtup_free(void *strtup) { free(strtup); }

/* Flags as text */

char *kes_flags2str(char *dst, size_t size, const char **desc, int flags) {
  size_t of = 0;
  bool first = true;
  for (int i = 0; desc[i]; i++) {
    if (!(flags & static_cast<int>(1u << (i % 32)))) continue;
    if (of >= size) {
      /* No room for this name: mark the text as cut short. */
      if (size > 3) memcpy(dst + size - 3, "..", 3);
      break;
    }
    int r = snprintf(dst + of, size - of, "%s%s", first ? "" : ",", desc[i]);
    if (r > 0) of += static_cast<size_t>(r);
    first = false;
  }
  if (of == 0 && size > 0) *dst = '\0';
  return dst;
}

/* Hashing and comparison */

unsigned int kes_string_hash(const char *str, ssize_t len) {
  uint32_t hash = 5381;
  if (len == -1) {
    for (const char *p = str; *p; p++)
      hash = hash * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
  } else {
    for (ssize_t i = 0; i < len; i++)
      hash = hash * 33 +
             static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(str[i])));
  }
  return hash;
}

int kes_strcmp(const char *a, const char *b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return strcmp(a, b);
}

int kes_strcmp2(const void *a, const void *b) {
  return kes_strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

int kes_strcmp3(const void *a, const void *b) {
  return kes_strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

const char *_kes_strcasestr(const char *haystack, const char *needle) {
  size_t hlen = strlen(haystack), nlen = strlen(needle);
  if (nlen == 0 || nlen > hlen) return nullptr;
  if (nlen == hlen) return strcasecmp(haystack, needle) == 0 ? haystack : nullptr;
  int last = tolower(static_cast<unsigned char>(needle[nlen - 1]));
  for (size_t i = nlen - 1; i < hlen; i++) {
    if (tolower(static_cast<unsigned char>(haystack[i])) != last) continue;
    /* Compare the rest of the needle backwards from here. */
    size_t k = nlen - 1;
    while (k > 0 && tolower(static_cast<unsigned char>(haystack[i - (nlen - k)])) ==
                        tolower(static_cast<unsigned char>(needle[k - 1])))
      k--;
    if (k == 0) return haystack + i - (nlen - 1);
  }
  return nullptr;
}

/* Splitting */

char **kes_string_split(const char *input, char sep, bool skip_empty, size_t *cntp) {
  size_t len = strlen(input);
  size_t fieldcnt = 1;
  for (size_t i = 0; i < len; i++)
    if (input[i] == sep) fieldcnt++;
  /* Pointers first, then the texts: at most every input byte plus one NUL per field. */
  char **arr = static_cast<char **>(kes_malloc(sizeof(*arr) * fieldcnt + len + fieldcnt));
  char *p = reinterpret_cast<char *>(arr + fieldcnt);
  size_t cnt = 0, i = 0;
  for (;;) {
    char *field = p;
    size_t flen = 0;
    bool at_start = true, ended_by_sep = false;
    for (; i < len; i++) {
      char c = input[i];
      bool escaped = false;
      if (c == '\\') {
        if (++i >= len) break; /* a trailing backslash is dropped */
        c = input[i];
        escaped = true;
        switch (c) {
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          case '0': c = '\0'; break;
          default: break;
        }
      } else if (c == sep) {
        i++;
        ended_by_sep = true;
        break;
      }
      if (at_start && !escaped && isspace(static_cast<unsigned char>(c))) continue;
      at_start = false;
      field[flen++] = c;
    }
    while (flen > 0 && isspace(static_cast<unsigned char>(field[flen - 1]))) flen--;
    field[flen] = '\0';
    if (!(skip_empty && flen == 0)) {
      arr[cnt++] = field;
      p += flen + 1;
    }
    if (!ended_by_sep) break;
  }
  *cntp = cnt;
  return arr;
}

/* Template rendering */

char *kes_string_render(const char *templ, char *errstr, size_t errstr_size,
                        kes_string_render_cb_t *callback, void *opaque) {
  size_t size = 256, of = 0;
  char *buf = static_cast<char *>(kes_malloc(size));
  auto ensure = [&](size_t n) {
    if (of + n + 1 >= size) {
      size = (size + n + 1) * 2;
      buf = static_cast<char *>(kes_realloc(buf, size));
    }
  };
  auto append = [&](const char *s, size_t n) {
    ensure(n);
    memcpy(buf + of, s, n);
    of += n;
  };
  const char *s = templ;
  const char *tend = templ + strlen(templ);
  while (s < tend) {
    const char *t = strstr(s, "%{");
    if (!t) {
      append(s, static_cast<size_t>(tend - s));
      break;
    }
    append(s, static_cast<size_t>(t - s));
    const char *close = strchr(t + 2, '}');
    if (!close) {
      if (errstr)
        snprintf(errstr, errstr_size, "Missing close-brace } for %.*s at %zu", 15, t,
                 static_cast<size_t>(s - templ));
      free(buf);
      return nullptr;
    }
    char *name = kes_strndup(t + 2, static_cast<size_t>(close - (t + 2)));
    ssize_t r = callback(name, nullptr, 0, opaque);
    if (r != -1) {
      ensure(static_cast<size_t>(r));
      size_t room = size - of - 1;
      r = callback(name, buf + of, room, opaque);
      if (r != -1) {
        RAVLIN_ASSERT(nullptr, static_cast<size_t>(r) < room);
        of += static_cast<size_t>(r);
      }
    }
    if (r == -1) {
      if (errstr) snprintf(errstr, errstr_size, "Property not available: \"%s\"", name);
      free(name);
      free(buf);
      return nullptr;
    }
    free(name);
    s = close + 1;
  }
  buf[of] = '\0';
  return buf;
}

/* Dumps for debugging */

void kes_hexdump(FILE *fp, const char *name, const void *ptr, size_t len) {
  const auto *p = static_cast<const char *>(ptr);
  if (name) fprintf(fp, "%s hexdump (%zu bytes):\n", name, len);
  for (size_t of = 0; of < len; of += 16) {
    char hexen[16 * 3 + 1];
    char charen[16 + 1];
    int hof = 0, cof = 0;
    for (size_t i = of; i < of + 16 && i < len; i++) {
      hof += snprintf(hexen + hof, sizeof(hexen) - static_cast<size_t>(hof), "%02x ",
                      p[i] & 0xff);
      cof += snprintf(charen + cof, sizeof(charen) - static_cast<size_t>(cof), "%c",
                      isprint(static_cast<int>(static_cast<signed char>(p[i]))) ? p[i] : '.');
    }
    fprintf(fp, "%08zx: %-48s %-16s\n", of, hexen, charen);
  }
}

void kes_iov_print(const char *what, int iov_idx, const struct iovec *iov, int hexdump) {
  printf("%s:  iov #%i: %zu\n", what, iov_idx, iov->iov_len);
  if (hexdump) kes_hexdump(stdout, what, iov->iov_base, iov->iov_len);
}

void kes_msghdr_print(const char *what, const struct msghdr *msg, int hexdump) {
  size_t len = 0;
  printf("%s: iovlen %zu\n", what, static_cast<size_t>(msg->msg_iovlen));
  for (size_t i = 0; i < static_cast<size_t>(msg->msg_iovlen); i++) {
    kes_iov_print(what, static_cast<int>(i), &msg->msg_iov[i], hexdump);
    len += msg->msg_iov[i].iov_len;
  }
  printf("%s: ^ message was %zu bytes in total\n", what, len);
}

/* Regular expressions */

struct kes_regex_s {
  regex_t re;
};

kes_regex_t *kes_regex_comp(const char *pattern, char *errstr, size_t errstr_size) {
  auto *re = static_cast<kes_regex_t *>(kes_calloc(1, sizeof(kes_regex_t)));
  int r = regcomp(&re->re, pattern, REG_EXTENDED | REG_NOSUB);
  if (r) {
    if (errstr) regerror(r, &re->re, errstr, errstr_size);
    free(re);
    return nullptr;
  }
  return re;
}

int kes_regex_exec(kes_regex_t *re, const char *str) {
  int r = regexec(&re->re, str, 0, nullptr, 0);
  if (r == 0) return 1;
  if (r == REG_NOMATCH) return 0;
  /* A matcher failure (out of memory, say) is neither answer: the safe one
   * depends on the list (a subscription's or an exclusion list's). */
  static const ravlin_log_conf_t conf{};
  char errstr[256];
  regerror(r, &re->re, errstr, sizeof(errstr));
  ravlin_log0(&conf, nullptr, nullptr, RAVLIN_LOG_ERR, 0, "REGEX", "Regular expression match failed: %s", errstr);
  return -1;
}

int kes_regex_match(const char *pattern, const char *str, char *errstr, size_t errstr_size) {
  kes_regex_t *re = kes_regex_comp(pattern, errstr, errstr_size);
  if (!re) return 0; /* matches nothing; the reason is in errstr */
  int r = kes_regex_exec(re, str);
  kes_regex_destroy(re);
  return r;
}

void kes_regex_destroy(kes_regex_t *re) {
  regfree(&re->re);
  free(re);
}

/* Sorting with context */

namespace {
thread_local int (*kes_qsort_r_cmp)(const void *, const void *, void *) = nullptr;
thread_local void *kes_qsort_r_arg = nullptr;

int kes_qsort_r_trampoline(const void *a, const void *b) {
  return kes_qsort_r_cmp(a, b, kes_qsort_r_arg);
}
}  // namespace

void kes_qsort_r(void *base, size_t nmemb, size_t size,
                 int (*compar)(const void *, const void *, void *), void *opaque) {
  if (nmemb == 0) return; /* an empty array may have no storage at all */
  kes_qsort_r_cmp = compar;
  kes_qsort_r_arg = opaque;
  qsort(base, nmemb, size, kes_qsort_r_trampoline);
  kes_qsort_r_cmp = nullptr;
  kes_qsort_r_arg = nullptr;
}
