// ravlin_background.h: the background thread "rvl:bg", which hands every
// event of the background queue to the application's background event
// callback.
#ifndef RAVLIN_BACKGROUND_H
#define RAVLIN_BACKGROUND_H

#include <cstddef>

#include "ravlin_int.h"

/* Starts the thread and its queue; the caller holds the handle's write lock.
 * CONFLICT when it exists, CRIT_SYS_RESOURCE when it cannot be started. */
ravlin_resp_err_t ravlin_background_thread_create(ravlin_t *rk, char *errstr, size_t errstr_size);

#endif /* RAVLIN_BACKGROUND_H */
