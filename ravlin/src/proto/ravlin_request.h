// ravlin_request.h: the request builders and response parsers of the
// protocol area. The connection set-up requests (ApiVersions, SaslHandshake,
// SaslAuthenticate) are declared with the other services in ravlin_int.h;
// this header adds what the broker connection and the tests need beyond them.
#ifndef RAVLIN_REQUEST_H
#define RAVLIN_REQUEST_H

#include "broker/ravlin_buf.h"
#include "core/ravlin_op.h"
#include "ravlin_int.h"

/* The highest ApiVersions version this library sends. */
inline constexpr int16_t RAVLIN_APIVERSION_MAX = 3;

/* Parses a SaslHandshake response: its ErrorCode and the broker's mechanisms
 * joined by "," into mechs (at most 32 characters per mechanism, 510 in all).
 * Returns the parse error (0 when the response was read whole). */
ravlin_resp_err_t ravlin_SaslHandshake_parse(ravlin_buf_t *rkbuf, int16_t *ErrorCode, char *mechs,
                                             size_t mechs_size);

/* A SaslAuthenticate response; the texts and bytes point into the buffer. */
typedef struct ravlin_SaslAuthenticate_response_s {
  int16_t ErrorCode;
  ravlin_proto_str_t ErrorMessage;
  ravlin_proto_bytes_t AuthBytes;
  int64_t SessionLifetimeMs; /* version 1 and up; 0 otherwise */
} ravlin_SaslAuthenticate_response_t;

/* Parses a SaslAuthenticate response of the given version; returns the parse
 * error (the fields after a non-zero ErrorCode are not read). */
ravlin_resp_err_t ravlin_SaslAuthenticate_parse(ravlin_buf_t *rkbuf, int16_t ApiVersion,
                                                ravlin_SaslAuthenticate_response_t *resp);

#endif /* RAVLIN_REQUEST_H */
