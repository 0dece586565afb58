// ravlin_ssl.h: TLS on OpenSSL 3: the per-handle client context (trust,
// client certificate and key, providers, engine, verification) and the
// per-connection session over the broker transport (server name, host-name
// verification, the non-blocking handshake, encrypted send and receive). Also
// the TLS error texts and the iterated HMAC (Hi) that SCRAM uses.
#ifndef RAVLIN_SSL_H
#define RAVLIN_SSL_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <cstddef>

#include "kes/kesbase64.h"
#include "kes/kesbuf.h"
#include "ravlin_int.h"

/* The context of the handle (stored in rk->ssl_ctx); 0 or -1 with a reason. */
int ravlin_ssl_ctx_init(ravlin_t *rk, char *errstr, size_t errstr_size);
/* Frees the context, then a loaded engine. */
void ravlin_ssl_ctx_term(ravlin_t *rk);

/* A session on a connected transport: 0 (connected or in progress) or -1. */
int ravlin_transport_ssl_connect(ravlin_broker_t *rkb, ravlin_transport_t *rktrans, char *errstr,
                                 size_t errstr_size);
/* One handshake step: 1 done, 0 in progress, -1 failed (the broker is failed). */
int ravlin_transport_ssl_handshake(ravlin_transport_t *rktrans);
ssize_t ravlin_transport_ssl_send(ravlin_transport_t *rktrans, kes_slice_t *slice, char *errstr,
                                  size_t errstr_size);
ssize_t ravlin_transport_ssl_recv(ravlin_transport_t *rktrans, kes_buf_t *rbuf, char *errstr,
                                  size_t errstr_size);
void ravlin_transport_ssl_close(ravlin_transport_t *rktrans);

/* The last queued TLS error as a thread-local text, without removing it; "" when none. */
const char *ravlin_ssl_last_error_str(void);
/* Formats (and drains) the TLS error queue into errstr; earlier errors are logged. */
char *ravlin_ssl_error(ravlin_t *rk, ravlin_broker_t *rkb, char *errstr, size_t errstr_size);

/* Hi() of RFC 5802: one PBKDF2 block over HMAC with the digest. out must hold
 * one digest; its size is set on success. 0 or -1. */
int ravlin_ssl_hmac(ravlin_broker_t *rkb, const EVP_MD *evp, const kes_chariov_t *in,
                    const kes_chariov_t *salt, int itcnt, kes_chariov_t *out);

/* Appends the PEM certificates of the source to the list until the input
 * ends; 0 at a normal end, -1 on another error. */
int ravlin_ssl_read_cert_chain_from_BIO(BIO *in, STACK_OF(X509) *chain, pem_password_cb *password_cb,
                                        void *password_cb_opaque);

/* Whether the PEM text holds nothing but blanks after its last "-----END"
 * line (OpenSSL's PEM reader skips what is not PEM, so trailing garbage would
 * otherwise pass unnoticed). */
bool ravlin_ssl_pem_used_up(const char *pem, size_t size);

/* Element free function of the handle's provider list: unloads a provider. */
void ravlin_ssl_provider_free(void *provider);

/* Process-wide hooks; nothing to do with OpenSSL 3. */
void ravlin_ssl_init(void);
void ravlin_ssl_term(void);

#endif /* RAVLIN_SSL_H */
