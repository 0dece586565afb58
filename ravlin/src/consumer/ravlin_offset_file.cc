// The offset file store (offset.store.method file): each partition keeps its
// committed offset as "<offset>\n" in a file of its own, opened through the
// open_cb, read at store start, rewritten and truncated by each commit and
// synced per offset.store.sync.interval.ms.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "consumer/ravlin_fetcher.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "topic/ravlin_topic.h"

// Keeps one partition's committed offset as decimal text in a local file. Init builds the path,
// opens the file, parses what it holds, and either resumes from that offset or falls back to an
// offset reset. Commit then rewrites the stored offset from the start of the same file, and sync
// pushes it to disk from a timer, directly after a commit, or at termination. The FILE pointer in
// the partition is the shared state: null means closed, which sync treats as nothing to do and
// commit treats as a cue to open it again. Term closes it and frees the path.
bool ravlin_path_is_dir(const char *path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Close-on-exec is set on the new descriptor so that a program started through exec does not
// inherit the offset file. The opaque argument is ignored here, but the signature needs it to be
// usable as an open_cb.
extern "C" int ravlin_open_cb_generic(const char *pathname, int flags, mode_t mode, void *) {
  int fd = open(pathname, flags, mode);
  if (fd != -1) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

namespace {

/* Reported as an error event when the application enabled error events (an
 * error callback enables them too), else logged. */
void report(ravlin_toppar_t *rktp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Text beyond 1023 characters is cut by vsnprintf, which matters for messages that carry a long
// path.
void report(ravlin_toppar_t *rktp, const char *fmt, ...) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (rk->conf.enabled_events & RAVLIN_EVENT_ERROR)
    ravlin_q_op_err(rk->rep_q, RAVLIN_RESP_ERR__FS, "%s", buf);
  else
    ravlin_log(rk, RAVLIN_LOG_ERR, "ERROR", "%s", buf);
}

using open_cb_t = int(const char *, int, mode_t, void *);

// Returns 0 with the FILE stored in the partition, or -1 with the cause reported and the
// partition's pointer untouched.
int file_open(ravlin_toppar_t *rktp) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  const char *path = rktp->rktp_offset_path;
  auto *open_cb = reinterpret_cast<open_cb_t *>(rk->conf.open_cb ? rk->conf.open_cb : reinterpret_cast<void *>(ravlin_open_cb_linux));
  // O_CREAT without O_TRUNC creates a missing file but leaves an existing offset in place for the
  // read in init.
  int fd = open_cb(path, O_CREAT | O_RDWR, 0644, rk->conf.opaque);
  if (fd == -1) {
    report(rktp, "%s [%" PRId32 "]: Failed to open offset file %s: %s", ravlin_toppar_topic_name(rktp),
           rktp->rktp_partition, path, std::strerror(errno));
    return -1;
  }
  // Mode "r+" allows reading and writing without truncating, unlike "w+".
  FILE *fp = fdopen(fd, "r+");
  if (!fp) {
    report(rktp, "%s [%" PRId32 "]: Failed to open offset file %s: %s", ravlin_toppar_topic_name(rktp),
           rktp->rktp_partition, path, std::strerror(errno));
    // Without a FILE nothing else owns the descriptor, so it is closed here or it leaks.
    close(fd);
    return -1;
  }
  rktp->rktp_offset_fp = fp;
  return 0;
}

// Closing twice is harmless because the pointer is cleared; the null also makes the next commit
// reopen the file.
void file_close(ravlin_toppar_t *rktp) {
  if (!rktp->rktp_offset_fp) return;
  std::fclose(rktp->rktp_offset_fp);
  rktp->rktp_offset_fp = nullptr;
}

void sync_tmr_cb(ravlin_timers_t *, void *arg) {
  auto *rktp = static_cast<ravlin_toppar_t *>(arg);
  ravlin_offset_file_sync(rktp);
}

}  // namespace

// When the store path is not a directory it is copied unchanged. Otherwise the name joins topic,
// partition and optional group: directory "/o", topic "a:b", partition 3 and group "g/1" give
// "/o/a%3Ab-3-g%2F1.offset". The group is read by length, so it needs no terminator at
// group_id_len.
void ravlin_offset_file_path(char *dst, size_t dst_size, const char *store_path, bool path_is_dir, const char *topic,
                             int32_t partition, const char *group_id, int group_id_len) {
  if (!path_is_dir) {
    std::snprintf(dst, dst_size, "%s", store_path);
    return;
  }
  char name[1024];
  if (group_id)
    std::snprintf(name, sizeof name, "%s-%" PRId32 "-%.*s.offset", topic, partition, group_id_len, group_id);
  else
    std::snprintf(name, sizeof name, "%s-%" PRId32 ".offset", topic, partition);
  char escaped[4096];
  size_t of = 0;
  for (const char *s = name; *s; s++) {
    // A slash in a group name would otherwise point into a subdirectory, so separators and colons
    // are percent-encoded.
    const char *esc = *s == '/' ? "%2F" : *s == ':' ? "%3A" : *s == '\\' ? "%5C" : nullptr;
    size_t need = esc ? 3 : 1;
    // Room for the terminator is kept in each check. A name of 1023 characters grows to at most
    // 3069, so it fits in the buffer.
    if (of + need + 1 > sizeof escaped) break;
    if (esc) {
      std::memcpy(escaped + of, esc, 3);
    } else {
      escaped[of] = *s;
    }
    of += need;
  }
  escaped[of] = '\0';
  size_t dlen = std::strlen(store_path);
  const char *sep = dlen && store_path[dlen - 1] == '/' ? "" : "/";
  std::snprintf(dst, dst_size, "%s%s%s", store_path, sep, escaped);
}

// Reads an optional minus sign and the digits after it, stopping at the first other byte: "42\n"
// gives 42, while "", "-" and "abc" give RAVLIN_OFFSET_INVALID.
int64_t ravlin_offset_file_parse(const char *buf, size_t len) {
  size_t i = 0;
  bool neg = false;
  if (i < len && buf[i] == '-') {
    neg = true;
    i++;
  }
  if (i >= len || buf[i] < '0' || buf[i] > '9') return RAVLIN_OFFSET_INVALID;
  int64_t v = 0;
  for (; i < len && buf[i] >= '0' && buf[i] <= '9'; i++) {
    // A value past the int64_t maximum is rejected instead of wrapping. As v then never exceeds
    // that maximum, negating it below cannot overflow.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, buf[i] - '0', &v)) return RAVLIN_OFFSET_INVALID;
  }
  return neg ? -v : v;
}

// Returns no error even when the file cannot be used: that outcome is reported and turned into an
// offset reset, so the partition still gets a start position.
ravlin_resp_err_t ravlin_offset_file_init(ravlin_toppar_t *rktp) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  const ravlin_topic_conf_t *tconf = &rktp->rktp_rkt->rkt_conf;
  const char *store = tconf->offset_store_path ? tconf->offset_store_path : ".";
  const char *topic = ravlin_toppar_topic_name(rktp);
  int64_t offset = RAVLIN_OFFSET_INVALID;
  bool is_dir = ravlin_path_is_dir(store);
  char path[4097];
  // An empty group.id counts as none, which leaves the group part out of the file name.
  const char *group = rk->conf.group_id && *rk->conf.group_id ? rk->conf.group_id : nullptr;
  ravlin_offset_file_path(path, sizeof path, store, is_dir, topic, rktp->rktp_partition, group,
                          group ? static_cast<int>(std::strlen(group)) : 0);
  ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSET", "%s [%" PRId32 "]: using offset file %s", topic, rktp->rktp_partition, path);
  // Frees the path of an earlier init, so starting the store again does not leak it.
  std::free(rktp->rktp_offset_path);
  rktp->rktp_offset_path = kes_strdup(path);
  // The interval is in milliseconds and is multiplied to microseconds: 5000 becomes 5000000. Zero
  // starts no timer, since commit then syncs by itself.
  if (tconf->offset_store_sync_interval_ms > 0)
    ravlin_timer_start(&rk->timers, &rktp->rktp_offset_sync_tmr,
                       static_cast<int64_t>(tconf->offset_store_sync_interval_ms) * 1000, sync_tmr_cb, rktp);
  if (!is_dir) {
    // One file for every partition would let them overwrite each other's offsets.
    report(rktp, "%s [%" PRId32 "]: Failed to open offset file %s: %s is not a directory", topic, rktp->rktp_partition,
           path, store);
  } else if (file_open(rktp) == 0) {
    if (std::fseek(rktp->rktp_offset_fp, 0, SEEK_SET) == -1) {
      report(rktp, "%s [%" PRId32 "]: Seek (for read) failed on offset file %s: %s", topic, rktp->rktp_partition, path,
             std::strerror(errno));
      file_close(rktp);
    } else {
      char buf[22];
      // 21 bytes hold the longest int64_t text: a sign, 19 digits and the newline.
      size_t r = std::fread(buf, 1, 21, rktp->rktp_offset_fp);
      // A file just created by the open has no bytes; this is not reported as an error, but the
      // offset stays invalid and leads to the reset below.
      if (r == 0) {
        ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSET", "%s [%" PRId32 "]: offset file (%s) is empty", topic,
                   rktp->rktp_partition, path);
      } else {
        offset = ravlin_offset_file_parse(buf, r);
        if (offset == RAVLIN_OFFSET_INVALID)
          report(rktp, "%s [%" PRId32 "]: Unable to parse offset in %s", topic, rktp->rktp_partition, path);
        else
          ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSET", "%s [%" PRId32 "]: Read offset %" PRId64 " from offset file (%s)",
                     topic, rktp->rktp_partition, offset, path);
      }
    }
  }
  if (offset != RAVLIN_OFFSET_INVALID) {
    // The value came from the file, so it is both stored and committed already.
    rktp->rktp_stored_pos.offset = offset;
    rktp->rktp_committed_pos.offset = offset;
    ravlin_toppar_next_offset_handle(rktp, rktp->rktp_stored_pos);
  } else {
    rktp->rktp_committed_pos.offset = RAVLIN_OFFSET_INVALID;
    ravlin_offset_reset(rktp, -1, ravlin_fetch_pos_make(RAVLIN_OFFSET_INVALID, -1, false), RAVLIN_RESP_ERR__FS,
                        "non-readable offset file");
  }
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_offset_file_sync(ravlin_toppar_t *rktp) {
  if (!rktp->rktp_offset_fp) return RAVLIN_RESP_ERR_NO_ERROR;
  ravlin_dbg(rktp->rktp_rkt->rkt_rk, RAVLIN_DBG_TOPIC, "SYNC", "%s [%" PRId32 "]: offset file sync",
             ravlin_toppar_topic_name(rktp), rktp->rktp_partition);
  // fsync only covers what the kernel has, so the stdio buffer must be flushed first.
  std::fflush(rktp->rktp_offset_fp);
  fsync(fileno(rktp->rktp_offset_fp));
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Makes up to two attempts. A failed seek or write closes the file, so the second attempt starts
// with a fresh open, which also covers a file that was never opened.
ravlin_resp_err_t ravlin_offset_file_commit(ravlin_toppar_t *rktp) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  const char *topic = ravlin_toppar_topic_name(rktp);
  int64_t offset = rktp->rktp_stored_pos.offset;
  ravlin_resp_err_t err = RAVLIN_RESP_ERR_NO_ERROR;
  int open_failures = 0;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (!rktp->rktp_offset_fp) {
      if (!ravlin_path_is_dir(rktp->rktp_rkt->rkt_conf.offset_store_path ? rktp->rktp_rkt->rkt_conf.offset_store_path
                                                                         : ".") ||
          !rktp->rktp_offset_path || file_open(rktp) == -1) {
        open_failures++;
        continue;
      }
    }
    if (std::fseek(rktp->rktp_offset_fp, 0, SEEK_SET) == -1) {
      report(rktp, "%s [%" PRId32 "]: Seek failed on offset file %s: %s", topic, rktp->rktp_partition,
             rktp->rktp_offset_path, std::strerror(errno));
      err = RAVLIN_RESP_ERR__FS;
      file_close(rktp);
      continue;
    }
    int len = std::fprintf(rktp->rktp_offset_fp, "%" PRId64 "\n", offset);
    if (len <= 0) {
      report(rktp, "%s [%" PRId32 "]: Failed to write offset %" PRId64 " to offset file %s: %s", topic,
             rktp->rktp_partition, offset, rktp->rktp_offset_path, std::strerror(errno));
      err = RAVLIN_RESP_ERR__FS;
      file_close(rktp);
      continue;
    }
    std::fflush(rktp->rktp_offset_fp);
    // The new text may be shorter than the old. Writing "7\n" over "12345\n" leaves "7\n345\n"
    // until the cut to 2 bytes, and the parser would still read 7 from it.
    if (ftruncate(fileno(rktp->rktp_offset_fp), len) == -1) {
      /* a longer old content is only left behind the newline */
    }
    ravlin_dbg(rk, RAVLIN_DBG_TOPIC, "OFFSET", "%s [%" PRId32 "]: wrote offset %" PRId64 " to file %s", topic,
               rktp->rktp_partition, offset, rktp->rktp_offset_path);
    // Advanced only on this path, so after a failure the stored position still counts as
    // uncommitted and a later commit tries again.
    rktp->rktp_committed_pos.offset = offset;
    if (rktp->rktp_rkt->rkt_conf.offset_store_sync_interval_ms == 0) ravlin_offset_file_sync(rktp);
    return RAVLIN_RESP_ERR_NO_ERROR;
  }
  // Two failed opens are a failed commit as much as two failed writes.
  if (open_failures == 2) return RAVLIN_RESP_ERR__FS;
  return err ? err : RAVLIN_RESP_ERR__FS;
}

void ravlin_offset_file_term(ravlin_toppar_t *rktp) {
  ravlin_t *rk = rktp->rktp_rkt->rkt_rk;
  if (rktp->rktp_rkt->rkt_conf.offset_store_sync_interval_ms > 0) {
    // The last sync has to come before file_close, because sync does nothing once the pointer is
    // null.
    ravlin_offset_file_sync(rktp);
    ravlin_timer_stop(&rk->timers, &rktp->rktp_offset_sync_tmr, true);
  }
  file_close(rktp);
  std::free(rktp->rktp_offset_path);
  rktp->rktp_offset_path = nullptr;
}
