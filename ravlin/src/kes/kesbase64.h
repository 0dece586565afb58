// kesbase64.h: base64 with the standard alphabet and "=" padding.
#ifndef KESBASE64_H
#define KESBASE64_H

#include <cstddef>

/* A byte range {pointer, size}. */
typedef struct kes_chariov_s {
  char *ptr;
  size_t size;
} kes_chariov_t;

void kes_base64_encode(const kes_chariov_t *in, kes_chariov_t *out);
char *kes_base64_encode_str(const kes_chariov_t *in);
int kes_base64_decode(const kes_chariov_t *in, kes_chariov_t *out);

#endif /* KESBASE64_H */
