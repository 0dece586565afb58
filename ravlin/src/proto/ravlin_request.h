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

#endif /* RAVLIN_REQUEST_H */
