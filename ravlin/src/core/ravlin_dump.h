// ravlin_dump.h: the human-readable dump of a handle (ravlin_dump in
// ravlin.h), of one broker and of one partition; with locks false nothing is
// locked (the crash report's form).
#ifndef RAVLIN_DUMP_H
#define RAVLIN_DUMP_H

#include <cstdio>

#include "ravlin_int.h"

void ravlin_dump0(FILE *fp, ravlin_t *rk, bool locks);
void ravlin_broker_dump(FILE *fp, ravlin_broker_t *rkb, bool locks);
/* indent starts every line. */
void ravlin_toppar_dump(FILE *fp, const char *indent, ravlin_toppar_t *rktp);

#endif /* RAVLIN_DUMP_H */
