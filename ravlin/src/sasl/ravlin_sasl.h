// ravlin_sasl.h: SASL authentication of broker connections: the provider
// table a mechanism plugs into, the choice of the provider, the two framings
// of tokens (SaslAuthenticate requests, or length-prefixed frames on the
// socket), and the mechanisms PLAIN and SCRAM-SHA-1/256/512.
#ifndef RAVLIN_SASL_H
#define RAVLIN_SASL_H

#include <cstddef>

#include "ravlin_int.h"

typedef struct ravlin_sasl_provider_s {
  const char *name;
  int (*init)(ravlin_t *rk, char *errstr, size_t errstr_size);
  void (*term)(ravlin_t *rk);
  bool (*ready)(ravlin_t *rk);
  int (*client_new)(ravlin_transport_t *rktrans, const char *hostname, char *errstr, size_t errstr_size);
  int (*recv)(ravlin_transport_t *rktrans, const void *buf, size_t size, char *errstr, size_t errstr_size);
  void (*close)(ravlin_transport_t *rktrans);
  void (*broker_init)(ravlin_broker_t *rkb);
  void (*broker_term)(ravlin_broker_t *rkb);
  int (*conf_validate)(ravlin_t *rk, char *errstr, size_t errstr_size);
} ravlin_sasl_provider_t;

extern const ravlin_sasl_provider_t ravlin_sasl_plain_provider;
extern const ravlin_sasl_provider_t ravlin_sasl_scram_provider;

/* Handle creation and teardown. */
int ravlin_sasl_select_provider(ravlin_t *rk, char *errstr, size_t errstr_size);
int ravlin_sasl_init(ravlin_t *rk, char *errstr, size_t errstr_size);
void ravlin_sasl_term(ravlin_t *rk);
int ravlin_sasl_global_init(void);
void ravlin_sasl_global_term(void);

/* The broker side. */
bool ravlin_sasl_ready(ravlin_t *rk);
int ravlin_sasl_broker_init(ravlin_broker_t *rkb);
int ravlin_sasl_broker_term(ravlin_broker_t *rkb);
int ravlin_sasl_client_new(ravlin_transport_t *rktrans, char *errstr, size_t errstr_size);
int ravlin_sasl_io_event(ravlin_transport_t *rktrans, int events, char *errstr, size_t errstr_size);
void ravlin_sasl_close(ravlin_transport_t *rktrans);

/* The mechanisms' side. */
int ravlin_sasl_send(ravlin_transport_t *rktrans, const void *payload, int len, char *errstr, size_t errstr_size);
void ravlin_sasl_auth_done(ravlin_transport_t *rktrans);

/* SCRAM internals, exposed for tests. */
/* Escapes ',' and '=' of a saslname (RFC 5802); the caller frees the result. */
char *ravlin_sasl_safe_string(const char *str);
/* The value of attribute `attr` of a SCRAM message, or nullptr with a reason. */
char *ravlin_sasl_scram_get_attr(const char *inbuf, size_t insize, char attr, const char *description,
                                 char *errstr, size_t errstr_size);
/* A client nonce of 32 printable characters without ',' (NUL-terminated, 33 bytes). */
void ravlin_sasl_scram_generate_nonce(char *dst33);

#endif /* RAVLIN_SASL_H */
