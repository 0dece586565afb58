// kesbase64.cc: base64 through OpenSSL's block encoder and decoder.
#include "kes/kesbase64.h"

#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "kes/kes_alloc.h"

// Converts between bytes and base64 in a single OpenSSL call, allocating the output, which the
// caller releases with free. Results carry a terminating NUL that the reported size leaves out.
// Encoding signals an oversized input by a null pointer, decoding signals failure by -1.
void kes_base64_encode(const kes_chariov_t *in, kes_chariov_t *out) {
  if (in->size > INT_MAX) {
    out->ptr = nullptr;
    return;
  }
  size_t max_len = ((in->size + 2) / 3) * 4;
  out->ptr = static_cast<char *>(kes_malloc(max_len + 1));
  out->size = static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out->ptr),
                      reinterpret_cast<const unsigned char *>(in->ptr), static_cast<int>(in->size)));
  out->ptr[out->size] = '\0';
}

char *kes_base64_encode_str(const kes_chariov_t *in) {
  kes_chariov_t out;
  kes_base64_encode(in, &out);
  // Null when the input was too long; out.size is not set in that case and must not be read.
  return out.ptr;
}

int kes_base64_decode(const kes_chariov_t *in, kes_chariov_t *out) {
  if (in->size % 4 != 0 || in->size > INT_MAX) return -1;
  size_t ret_len = in->size / 4 * 3;
  // The extra byte is for the terminator, which the decoder does not write.
  out->ptr = static_cast<char *>(kes_malloc(ret_len + 1));
  if (EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out->ptr),
                      reinterpret_cast<const unsigned char *>(in->ptr),
                      static_cast<int>(in->size)) == -1) {
    free(out->ptr);
    out->ptr = nullptr;
    return -1;
  }
  /* The block decoder counts padding as zero bytes. */
  if (in->size > 1 && in->ptr[in->size - 1] == '=') {
    // "QQ==" first counts as 3 bytes; two padding characters take off 2, leaving the single byte
    // "A".
    if (in->size > 2 && in->ptr[in->size - 2] == '=')
      ret_len -= 2;
    else
      ret_len -= 1;
  }
  out->ptr[ret_len] = '\0';
  out->size = ret_len;
  return 0;
}
