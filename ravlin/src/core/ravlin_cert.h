// ravlin_cert.h: certificate objects that an application hands over in memory
// (ravlin_conf_set_ssl_cert), shared by reference between configurations.
#ifndef RAVLIN_CERT_H
#define RAVLIN_CERT_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>

typedef struct ravlin_cert_s {
  int type = 0;     /* ravlin_cert_type_t */
  int encoding = 0; /* ravlin_cert_enc_t */
  std::atomic<int> refcnt{1};
  X509 *x509 = nullptr;            /* public key */
  STACK_OF(X509) *chain = nullptr; /* public key: further certificates, none when empty */
  EVP_PKEY *pkey = nullptr;        /* private key */
  X509_STORE *store = nullptr;     /* CA; taken by the TLS context that uses it */
} ravlin_cert_t;

/* Releases one reference; the last frees the object. */
void ravlin_cert_destroy(ravlin_cert_t *cert);

#endif /* RAVLIN_CERT_H */
