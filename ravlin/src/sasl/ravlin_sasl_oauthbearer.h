// ravlin_sasl_oauthbearer.h: the OAUTHBEARER mechanism (RFC 7628): the
// handle's token state and its refresh requests, the client response, the
// unsecured development token builder, and the OIDC client-credentials token
// retrieval that feeds the same state.
#ifndef RAVLIN_SASL_OAUTHBEARER_H
#define RAVLIN_SASL_OAUTHBEARER_H

#include <cstddef>
#include <cstdint>

#include "ravlin_int.h"
#include "sasl/ravlin_sasl.h"

struct cJSON;

extern const ravlin_sasl_provider_t ravlin_sasl_oauthbearer_provider;

/* The token entry points behind ravlin_oauthbearer_set_token and
 * ravlin_oauthbearer_set_token_failure. */
ravlin_resp_err_t ravlin_oauthbearer_set_token0(ravlin_t *rk, const char *token_value, int64_t md_lifetime_ms,
                                                const char *md_principal_name, const char **extensions,
                                                size_t extension_size, char *errstr, size_t errstr_size);
ravlin_resp_err_t ravlin_oauthbearer_set_token_failure0(ravlin_t *rk, const char *errstr);

/* The built-in refresh callbacks the handle creation installs. */
void ravlin_oauthbearer_unsecured_token(ravlin_t *rk, const char *oauthbearer_config, void *opaque);
void ravlin_oidc_token_refresh_cb(ravlin_t *rk, const char *oauthbearer_config, void *opaque);

/* Whether the handle serves its token refreshes itself on the background
 * thread (OIDC without an application callback). */
bool ravlin_sasl_oauthbearer_internal_refresh(ravlin_t *rk);

/* The unsecured token for a sasl.oauthbearer.config text; the caller frees
 * it with ravlin_oauthbearer_unsecured_token_free. -1 with a reason. */
typedef struct ravlin_oauthbearer_token_s {
  char *token_value = nullptr;
  int64_t md_lifetime_ms = 0;
  char *md_principal_name = nullptr;
  char **extensions = nullptr; /* name, value, name, value, ... */
  size_t extension_size = 0;
} ravlin_oauthbearer_token_t;
int ravlin_oauthbearer_unsecured_token0(ravlin_oauthbearer_token_t *token, const char *cfg, int64_t now_wallclock_ms,
                                        char *errstr, size_t errstr_size);
void ravlin_oauthbearer_unsecured_token_free(ravlin_oauthbearer_token_t *token);

/* The client's first message for a token, its extensions (name, value
 * pairs) and their count of texts; the caller wipes and frees it. */
char *ravlin_oauthbearer_build_client_first(const char *token_value, const char *const *extensions,
                                            size_t extension_size, size_t *lenp);

/* OIDC: the form body of the client-credentials request; the caller frees it. */
char *ravlin_oidc_build_post_fields(const char *scope, size_t *post_fields_size);

/* OIDC: the subject and expiry (seconds) of a JWT's payload; -1 with a reason. */
int ravlin_oidc_jwt_claims(const char *jwt, char **subp, double *expp, char *errstr, size_t errstr_size);

/* OIDC: the token endpoint's answer: its "access_token" string (left inside json)
 * and that JWT's "sub" (the caller frees it) and "exp"; 0, or -1 with the
 * reason in errstr. */
int ravlin_oidc_token_answer(const cJSON *json, const char **tokenp, char **subp, double *expp, char *errstr,
                             size_t errstr_size);

#endif /* RAVLIN_SASL_OAUTHBEARER_H */
