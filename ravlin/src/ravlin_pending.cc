// Services that the handle, the broker connections, the request layer and
// the data path call but whose areas have not landed yet. Each does what
// its contract says when nothing of its area exists yet, or stops with the crash report "not
// built: <service>"; none reports success for work it did not do. An area
// deletes the definitions here when it lands with the real ones.
#include "core/ravlin_handle.h"
#include "ravlin_int.h"

#define RAVLIN_NOT_BUILT(rk, what) RAVLIN_CRASH((rk), "not built: " what)
