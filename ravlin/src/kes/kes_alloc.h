// kes_alloc.h: the library's allocation routines. Running out of memory is
// not something the library can recover from, so every allocation either
// succeeds or stops the process.
#ifndef KES_ALLOC_H
#define KES_ALLOC_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

[[noreturn]] inline void kes_alloc_fail(const char *what, size_t size) {
  fprintf(stderr, "*** libravlin: %s(%zu) failed: out of memory ***\n", what, size);
  abort();
}

inline void *kes_malloc(size_t size) {
  void *p = malloc(size ? size : 1);
  if (!p) kes_alloc_fail("malloc", size);
  return p;
}

inline void *kes_calloc(size_t n, size_t size) {
  void *p = calloc(n ? n : 1, size ? size : 1);
  if (!p) kes_alloc_fail("calloc", n * size);
  return p;
}

inline void *kes_realloc(void *ptr, size_t size) {
  void *p = realloc(ptr, size ? size : 1);
  if (!p) kes_alloc_fail("realloc", size);
  return p;
}

inline char *kes_strndup(const char *s, size_t len) {
  char *p = static_cast<char *>(kes_malloc(len + 1));
  memcpy(p, s, len);
  p[len] = '\0';
  return p;
}

inline char *kes_strdup(const char *s) { return kes_strndup(s, strlen(s)); }

#endif /* KES_ALLOC_H */
