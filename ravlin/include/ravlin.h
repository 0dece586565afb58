/*
 * ravlin.h: the public interface of the Ravlin Kafka client library.
 *
 * Functions are named ravlin_*, types end in _t, constants are RAVLIN_*.
 * The header compiles as C11 and as C++.
 */
#ifndef RAVLIN_H
#define RAVLIN_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(RAVLIN_BUILDING)
#define RAVLIN_EXPORT __attribute__((visibility("default")))
#else
#define RAVLIN_EXPORT
#endif

/* The library's version: 0xMMmmrrxx (major, minor, revision, pre-release). */
#define RAVLIN_VERSION 0x020800ff

/* The library's version as an integer (RAVLIN_VERSION of the built library). */
RAVLIN_EXPORT int ravlin_version(void);
/* The library's version as text, "2.8.0". */
RAVLIN_EXPORT const char *ravlin_version_str(void);

#ifdef __cplusplus
}
#endif

#endif /* RAVLIN_H */
