// ravlin_pid.h: the producer id and epoch that an idempotent producer stamps
// on its batches.
#ifndef RAVLIN_PID_H
#define RAVLIN_PID_H

#include <cstdint>

typedef struct ravlin_pid_s {
  int64_t id;    /* -1: none */
  int16_t epoch; /* -1 after a reset */
} ravlin_pid_t;

inline constexpr ravlin_pid_t RAVLIN_PID_INITIALIZER{-1, -1};

inline bool ravlin_pid_valid(ravlin_pid_t pid) { return pid.id != -1; }
inline bool ravlin_pid_eq(ravlin_pid_t a, ravlin_pid_t b) { return a.id == b.id && a.epoch == b.epoch; }
inline void ravlin_pid_reset(ravlin_pid_t *pid) { *pid = RAVLIN_PID_INITIALIZER; }
/* The same id with the next epoch; 32767 is followed by 0. */
inline ravlin_pid_t ravlin_pid_bump(ravlin_pid_t pid) {
  return ravlin_pid_t{pid.id, static_cast<int16_t>((pid.epoch + 1) & 0x7fff)};
}
/* "PID{Id:%ld,Epoch:%hd}" or "PID{Invalid}", in one of two per-thread buffers used alternately. */
const char *ravlin_pid2str(ravlin_pid_t pid);

#endif /* RAVLIN_PID_H */
