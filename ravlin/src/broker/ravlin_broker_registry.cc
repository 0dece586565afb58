// The handle's broker registry: how brokers enter it (bootstrap list,
// metadata, logical brokers, the internal broker), their names, look-ups by
// name, node id and role, the weighted choice of a usable broker and the
// cluster connection of sparse connections.
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_coord.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "kes/kes_alloc.h"
#include "kes/kesmurmur2.h"

// Keeps the handle's set of brokers and answers which one to use. Names parsed from a bootstrap
// list or taken from metadata end in ravlin_broker_add, which builds the broker, starts its thread
// and links it into the handle's list; brokers with a node id also go into a list sorted by id.
// The look-ups and selections walk these lists under the handle's lock and hand back a counted
// reference that the caller must release. Callers that wait read the broker state version before
// they look, so a change in between is not missed. With sparse connections, a selection that finds
// nothing asks for one cluster connection.
void ravlin_mk_brokername(char *dest, size_t dsize, int proto, const char *nodename, int32_t nodeid,
                          int source) {
  int of = 0;
  if (source != RAVLIN_LOGICAL && proto != RAVLIN_PROTO_PLAINTEXT)
    of = std::snprintf(dest, dsize, "%s://", ravlin_secproto_names[proto]);
  // snprintf returns the length it wanted to write, not what fitted. If the protocol prefix did
  // not fit, the offset goes back to 0 and the name is written over it, which also keeps the size
  // left from wrapping around.
  if (of < 0 || static_cast<size_t>(of) >= dsize) of = 0;
  char *d = dest + of;
  size_t left = dsize - static_cast<size_t>(of);
  // A known node id wins over the source suffix. Nodename "h1:9092" gives "h1:9092/3" for id 3,
  // "h1:9092/bootstrap" for id -1 and "h1:9092/internal" for the internal broker with id -1.
  if (nodeid != -1)
    std::snprintf(d, left, "%s/%d", nodename, nodeid);
  else if (source == RAVLIN_LOGICAL)
    std::snprintf(d, left, "%s", nodename);
  else
    std::snprintf(d, left, "%s%s", nodename, source == RAVLIN_INTERNAL ? "/internal" : "/bootstrap");
}

// Frees the old name before copying the new one, so the argument must not be the broker's own
// logname. Readers need logname_lock for as long as they use the pointer.
// ravlin_broker_set_nodename calls this with the broker's lock held, so the order is broker lock
// first, logname_lock second.
void ravlin_broker_set_logname(ravlin_broker_t *rkb, const char *logname) {
  std::lock_guard lk(rkb->logname_lock);
  std::free(rkb->logname);
  rkb->logname = kes_strdup(logname);
}

// Orders by node id for both the sort and the search of brokers_by_id, which must agree. Two
// comparisons are used because a subtraction could overflow, as with 2147483647 and -1.
int ravlin_broker_cmp_by_id(const void *a, const void *b) {
  const auto *x = static_cast<const ravlin_broker_t *>(a);
  const auto *y = static_cast<const ravlin_broker_t *>(b);
  return (x->nodeid > y->nodeid) - (x->nodeid < y->nodeid);
}

/* ------------------------------------------------------------------------ */
/* Bootstrap list syntax */

int ravlin_broker_name_parse(ravlin_t *rk, char **name, int *proto, const char **host, uint16_t *port) {
  char *s = *name;
  while (*s == ',' || *s == ' ') s++;
  if (!*s) return 1;
  char *orig = s; /* the list from the failing entry to its end, for errors */
  char *end = s + std::strcspn(s, ", ");
  // Steps over the separator, which is about to be overwritten with the terminator. On the last
  // entry it stays on the final null byte, so the next call returns 1.
  char *next = *end ? end + 1 : end;
  // Copied before the terminator is written, otherwise the error messages would show just the
  // current entry.
  std::string origtext(orig);
  *end = '\0';

  *proto = rk->conf.security_protocol;
  // The entry has been cut off by now, so a "://" in a later entry cannot be matched here. Without
  // a prefix, the configured protocol applies.
  if (char *sep = std::strstr(s, "://")) {
    std::string protopart(s, static_cast<size_t>(sep - s));
    if (protopart.empty()) {
      ravlin_log(rk, RAVLIN_LOG_WARNING, "BROKER", "Broker name \"%s\" parse error: empty protocol name",
                 origtext.c_str());
      return -1;
    }
    std::string upper = protopart;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    int i;
    for (i = 0; i < RAVLIN_PROTO_NUM; i++)
      if (!strcasecmp(protopart.c_str(), ravlin_secproto_names[i])) break;
    if (i == RAVLIN_PROTO_NUM) {
      ravlin_log(rk, RAVLIN_LOG_WARNING, "BROKER", "Broker name \"%s\" parse error: unsupported protocol \"%s\"",
                 origtext.c_str(), upper.c_str());
      return -1;
    }
    // A prefix can confirm the configured protocol but not choose another one. A mismatch fails
    // the entry.
    if (i != rk->conf.security_protocol) {
      ravlin_log(rk, RAVLIN_LOG_WARNING, "BROKER",
                 "Broker name \"%s\" parse error: protocol \"%s\" does not match security.protocol "
                 "setting \"%s\"",
                 origtext.c_str(), upper.c_str(), ravlin_secproto_names[rk->conf.security_protocol]);
      return -1;
    }
    *proto = i;
    s = sep + 3;
  }

  // What follows a further '/' after the host part is ignored.
  if (char *slash = std::strchr(s, '/')) *slash = '\0';

  *port = 9092;
  char *colon = std::strrchr(s, ':');
  // A colon starts a port if it is the sole one or follows a ']'. "h1:9093" and "[::1]:9093" both
  // give port 9093, while the bare address "::1" has two colons and no bracket, so it is kept
  // whole as the host with port 9092.
  if (colon && (std::strchr(s, ':') == colon || (colon > s && colon[-1] == ']'))) {
    const char *portstr = colon + 1;
    // Digits alone are accepted, since strtol would also take a sign or stop quietly at trailing
    // text. "h1:" and "h1:80x" fail here; "h1:99999" passes the five-digit limit but fails the
    // range check below.
    bool digits = *portstr != '\0' && std::strspn(portstr, "0123456789") == std::strlen(portstr) &&
                  std::strlen(portstr) <= 5;
    long v = digits ? std::strtol(portstr, nullptr, 10) : 0;
    if (!digits || v < 1 || v > 65535) {
      ravlin_log(rk, RAVLIN_LOG_WARNING, "BROKER", "Broker name \"%s\" parse error: invalid port \"%s\"",
                 origtext.c_str(), portstr);
      return -1;
    }
    *port = static_cast<uint16_t>(v);
    *colon = '\0';
  }
  *host = *s ? s : "localhost";
  *name = next;
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Creation */

namespace {

void broker_thread_trampoline(void *arg) { ravlin_broker_thread_main(static_cast<ravlin_broker_t *>(arg)); }

// Links at the head, so walks see the newest broker first. Callers need the handle's lock
// exclusively, as other threads walk the list under the shared lock.
void list_insert_head(ravlin_t *rk, ravlin_broker_t *rkb) {
  rkb->list_prev = nullptr;
  rkb->list_next = rk->brokers;
  if (rk->brokers) rk->brokers->list_prev = rkb;
  rk->brokers = rkb;
}

}  // namespace

// Creates a broker, starts its thread and registers it. The shown callers hold the handle's lock
// exclusively, which the list changes need. The returned pointer carries no reference for the
// caller: those who keep it, such as ravlin_broker_add_logical, take their own. Returns null if
// the thread cannot be started, and then nothing has been registered.
ravlin_broker_t *ravlin_broker_add(ravlin_t *rk, int source, int proto, const char *name,
                                   uint16_t port, int32_t nodeid) {
  auto *rkb = new ravlin_broker_s();
  rkb->rk = rk;
  rkb->source = source;
  rkb->proto = proto;
  rkb->nodeid = nodeid;
  rkb->port = port;
  rkb->origname = kes_strdup(name);
  if (source != RAVLIN_LOGICAL) {
    std::snprintf(rkb->nodename, sizeof rkb->nodename, "%s:%hu", name, port);
    ravlin_mk_brokername(rkb->name, sizeof rkb->name, proto, rkb->nodename, nodeid, source);
  } else {
    // A logical broker has no address yet, so its port and nodename are not used here.
    // ravlin_broker_set_nodename fills in the address later.
    std::snprintf(rkb->name, sizeof rkb->name, "%s", name);
  }
  rkb->logname = kes_strdup(rkb->name);
  rkb->ts_state = ravlin_clock();
  rkb->state = RAVLIN_BROKER_STATE_INIT;
  rkb->ops = ravlin_q_new(rk);
  ravlin_bufq_init(&rkb->outbufs);
  ravlin_bufq_init(&rkb->waitresps);
  ravlin_bufq_init(&rkb->retrybufs);
  bool stats = rk->conf.statistics_interval_ms != 0;
  kes_avg_init(&rkb->avg_int_latency, 100000, stats);
  kes_avg_init(&rkb->avg_outbuf_latency, 100000, stats);
  kes_avg_init(&rkb->avg_rtt, 500000, stats);
  kes_avg_init(&rkb->avg_throttle, 5000000, stats);
  {
    const bool tel = rk->conf.enable_metrics_push != 0;
    kes_avg_init(&rkb->telemetry.rtt, 500000, tel);
    kes_avg_init(&rkb->telemetry.throttle, 5000000, tel);
    kes_avg_init(&rkb->telemetry.outbuf_latency, 100000, tel);
    kes_avg_init(&rkb->telemetry.fetch_latency, 500000, tel && rk->type == RAVLIN_CONSUMER);
    kes_avg_init(&rkb->telemetry.produce_latency, 500000, rk->type == RAVLIN_PRODUCER);
  }
  rkb->reconnect_backoff_ms = rk->conf.reconnect_backoff_ms;
  if (rk->conf.api_version_request)
    rkb->apiversion_retry.fixed = static_cast<int64_t>(rk->conf.api_version_fallback_ms) * 1000;

  // A failure here is not fatal. The descriptors become -1 and the broker goes on without pipe
  // wake-ups.
  if (pipe2(rkb->wakeup_fd, O_NONBLOCK | O_CLOEXEC) == -1) {
    ravlin_log(rk, RAVLIN_LOG_ERR, "WAKEUPFD", "Failed to setup broker queue wake-up fds: %s: disabling low-latency mode",
               std::strerror(errno));
    rkb->wakeup_fd[0] = rkb->wakeup_fd[1] = -1;
  } else {
    // Linux rounds the size up to at least one page, so asking for 100 bytes gives the smallest
    // pipe it allows.
    fcntl(rkb->wakeup_fd[1], F_SETPIPE_SZ, 100);
    if (source != RAVLIN_INTERNAL) {
      static const char one = 1;
      ravlin_q_io_event_enable(rkb->ops, rkb->wakeup_fd[1], &one, 1);
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_QUEUE, "WAKEUPFD", "Enabled low-latency ops queue wake-ups");
    }
  }

  // Held across the thread's start until registration is done. If the new thread takes this lock,
  // it waits there until thread_id is set and the broker is in the lists.
  std::unique_lock blk(rkb->lock);
  ravlin_broker_keep(rkb); /* the thread's reference */
  char errstr[256];
  if (!ravlin_thread_create(&rkb->thread, rk->conf.internal_termination_signal, broker_thread_trampoline,
                            rkb, errstr, sizeof errstr)) {
    // Must be released before ravlin_broker_destroy_final, because the lock is a member of the
    // broker being destroyed.
    blk.unlock();
    ravlin_log(rk, RAVLIN_LOG_CRIT, "THREAD", "Unable to create broker thread");
    if (rk->conf.enabled_events & RAVLIN_EVENT_ERROR)
      ravlin_q_op_err(rk->rep_q, RAVLIN_RESP_ERR__CRIT_SYS_RESOURCE, "Unable to create broker thread");
    else
      ravlin_log(rk, RAVLIN_LOG_ERR, "ERROR", "Unable to create broker thread");
    // No thread exists to give back the reference taken for it above, so the count is set to the
    // single one that the final destroy expects to end.
    rkb->refcnt = 1;
    ravlin_broker_destroy_final(rkb);
    return nullptr;
  }
  rkb->thread_id = rkb->thread.get_id();
  ravlin_interceptors_on_broker_state_change(rk, rkb->nodeid, ravlin_secproto_names[rkb->proto], rkb->origname,
                                             rkb->port, ravlin_broker_state_names[rkb->state]);

  // The internal broker stays out of the list and the count, so look-ups by name or id and the
  // selections do not meet it. It is reached through ravlin_broker_internal.
  if (source != RAVLIN_INTERNAL) {
    list_insert_head(rk, rkb);
    rk->broker_cnt++;
    // Bootstrap brokers have no id to be found by, and logical ones just borrow the id of another
    // broker. Adding does not keep the order, hence the sort after it.
    if (nodeid != -1 && source != RAVLIN_LOGICAL) {
      kes_list_add(&rk->brokers_by_id, rkb);
      kes_list_sort(&rk->brokers_by_id, ravlin_broker_cmp_by_id);
    }
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "BROKER", "Added new broker with NodeId %d", nodeid);
  }
  // Every broker's state changes reach the main thread, whose group service
  // then runs at once instead of on its next tick.
  blk.unlock();
  if (source != RAVLIN_INTERNAL)
    ravlin_broker_monitor_add(&rkb->coord_monitor, rkb, rk->ops_q, ravlin_coord_rkb_monitor_cb);
  return rkb;
}

ravlin_broker_t *ravlin_broker_add_logical(ravlin_t *rk, const char *name) {
  std::unique_lock lk(rk->lock);
  ravlin_broker_t *rkb = ravlin_broker_add(rk, RAVLIN_LOGICAL, rk->conf.security_protocol, name, 0, -1);
  RAVLIN_ASSERT(rk, rkb != nullptr);
  // A new logical broker has no address until one is assigned. ravlin_connect_any0 compares this
  // count with broker_cnt to see whether there is any broker it could connect to.
  rk->broker_addrless_cnt++;
  // The extra reference belongs to the caller, separate from the broker's place in the list.
  return ravlin_broker_keep(rkb);
}

namespace {

/* Adds a configured broker unless one with that name exists; counts both. */
void find_or_add_broker(ravlin_t *rk, int proto, const char *host, uint16_t port, int *cnt) {
  std::unique_lock lk(rk->lock);
  ravlin_broker_t *rkb = ravlin_broker_find(rk, proto, host, port);
  // Just a configured broker counts as already present. If the look-up finds a learned broker with
  // the same address, a separate configured one is still added.
  if (rkb && rkb->source == RAVLIN_CONFIGURED) {
    (*cnt)++;
  } else if (ravlin_broker_add(rk, RAVLIN_CONFIGURED, proto, host, port, -1)) {
    (*cnt)++;
  }
  // Gives back the look-up's reference. The pointer from ravlin_broker_add needs no release, as it
  // carries none.
  if (rkb) ravlin_broker_destroy(rkb);
}

}  // namespace

// Adds the brokers in a list and returns how many entries were accepted, including those already
// present. A null list counts as empty. Parsing stops at the first malformed entry: those before
// it stay added and those after it are not read. A name that fails to resolve is skipped and the
// loop goes on.
int ravlin_brokers_add0(ravlin_t *rk, const char *brokerlist, bool is_bootstrap_server_list) {
  int cnt = 0;
  int pre_cnt = rk->broker_cnt.load();
  // The parser writes terminators into its input, so it works on a private copy. The host pointers
  // refer to this copy and are used before it goes away.
  std::string copy(brokerlist ? brokerlist : "");
  char *s = copy.data();
  int proto;
  const char *host;
  uint16_t port;
  while (ravlin_broker_name_parse(rk, &s, &proto, &host, &port) == 0) {
    // client.dns.lookup "resolve_canonical_bootstrap_servers_only" is 1.
    if (is_bootstrap_server_list && rk->conf.client_dns_lookup == 1) {
      ravlin_log(rk, RAVLIN_LOG_DEBUG, "INIT", "Canonicalizing bootstrap broker %s:%d", host, port);
      const char *errstr = nullptr;
      char nodesvc[300];
      std::snprintf(nodesvc, sizeof nodesvc, "%s:%hu", host, port);
      int family = rk->conf.broker_address_family == 1 ? AF_INET
                   : rk->conf.broker_address_family == 2 ? AF_INET6 : AF_UNSPEC;
      kes_sockaddr_list_t *al = kes_getaddrinfo(nodesvc, "9092", AI_ADDRCONFIG, family, SOCK_STREAM, IPPROTO_TCP,
                                                reinterpret_cast<kes_resolve_cb_t *>(rk->conf.resolve_cb),
                                                rk->conf.opaque, &errstr);
      if (!al) {
        ravlin_log(rk, RAVLIN_LOG_WARNING, "BROKER", "Failed to resolve '%s': %s", host, errstr);
        continue;
      }
      // One bootstrap name may resolve to several addresses. Each is turned back into a host name
      // and added with the port of the original entry.
      for (int i = 0; i < al->cnt; i++) {
        const char *resolved = kes_sockaddr2str(&al->addrs[i], KES_SOCKADDR2STR_F_RESOLVE);
        ravlin_log(rk, RAVLIN_LOG_DEBUG, "INIT", "Adding broker with resolved hostname %s", resolved);
        find_or_add_broker(rk, proto, resolved, port, &cnt);
      }
      kes_sockaddr_list_destroy(al);
    } else {
      find_or_add_broker(rk, proto, host, port, &cnt);
    }
  }
  // Asks for a first connection just when the handle had no brokers before this call.
  // find_or_add_broker has released the handle's lock by now, which ravlin_connect_any needs to
  // take itself.
  if (rk->conf.enable_sparse_connections && pre_cnt == 0 && cnt > 0)
    ravlin_connect_any(rk, "bootstrap servers added");
  return cnt;
}

extern "C" int ravlin_brokers_add(ravlin_t *rk, const char *brokerlist) {
  return ravlin_brokers_add0(rk, brokerlist, false);
}

/* ------------------------------------------------------------------------ */
/* Look-ups */

ravlin_broker_t *ravlin_broker_find(ravlin_t *rk, int proto, const char *name, uint16_t port) {
  if (ravlin_terminating(rk)) return nullptr;
  char nodename[300];
  std::snprintf(nodename, sizeof nodename, "%s:%hu", name, port);
  for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next) {
    if (rkb->source == RAVLIN_LOGICAL) continue;
    // The nodename can change while the broker lives, so it is compared under the broker's lock.
    std::lock_guard lk(rkb->lock);
    if (rkb->proto == proto && !std::strcmp(rkb->nodename, nodename)) return ravlin_broker_keep(rkb);
  }
  return nullptr;
}

// Looks a broker up by node id; state -1 accepts any state. The caller must hold the handle's
// lock. A broker in another state gives null, just like an unknown id.
ravlin_broker_t *ravlin_broker_find_by_nodeid0_fl(const char *, int, ravlin_t *rk, int32_t nodeid,
                                                  int state, bool do_connect) {
  if (ravlin_terminating(rk)) return nullptr;
  ravlin_broker_s key;
  key.nodeid = nodeid;
  auto *rkb = static_cast<ravlin_broker_t *>(kes_list_find(&rk->brokers_by_id, &key, ravlin_broker_cmp_by_id));
  if (!rkb) return nullptr;
  if (state != -1) {
    int broker_state;
    {
      std::lock_guard lk(rkb->lock);
      broker_state = rkb->state;
    }
    if (broker_state != state) {
      // A sparse broker that is still idle is told to connect, but the call returns null all the
      // same. Callers such as ravlin_broker_get_async then wait for the state change and look
      // again.
      if (do_connect && broker_state == RAVLIN_BROKER_STATE_INIT && rk->conf.enable_sparse_connections)
        ravlin_broker_schedule_connection(rkb);
      return nullptr;
    }
  }
  return ravlin_broker_keep(rkb);
}

ravlin_broker_t *ravlin_broker_internal(ravlin_t *rk) {
  std::lock_guard lk(rk->internal_broker_lock);
  return rk->internal_broker ? ravlin_broker_keep(rk->internal_broker) : nullptr;
}

// Returns the broker at once if it is in the wanted state. Otherwise it registers eonce for the
// next state change and returns null, and the caller tries again when triggered.
ravlin_broker_t *ravlin_broker_get_async(ravlin_t *rk, int32_t nodeid, int state, ravlin_enq_once_t *eonce) {
  while (true) {
    // Read before the look-up. If a broker changes state after the look-up but before the wait,
    // the version differs, the wait does not register and the loop looks again.
    uint32_t version = ravlin_brokers_get_state_version(rk);
    ravlin_broker_t *rkb;
    {
      std::shared_lock lk(rk->lock);
      rkb = ravlin_broker_find_by_nodeid0(rk, nodeid, state, true);
    }
    if (rkb) return rkb;
    if (ravlin_brokers_wait_state_change_async(rk, version, eonce)) return nullptr;
  }
}

ravlin_broker_t *ravlin_broker_controller_nowait(ravlin_t *rk, int state) {
  std::shared_lock lk(rk->lock);
  if (rk->controller_id == -1) {
    // The lock is dropped before the metadata request, so the refresh does not run under it.
    lk.unlock();
    ravlin_metadata_refresh_brokers(rk, nullptr, "lookup controller");
    return nullptr;
  }
  return ravlin_broker_find_by_nodeid0(rk, rk->controller_id, state, true);
}

// Looks up the controller at least once, even if the deadline has passed. A deadline of -1 waits
// without limit.
ravlin_broker_t *ravlin_broker_controller(ravlin_t *rk, int state, int64_t abs_timeout) {
  while (true) {
    uint32_t version = ravlin_brokers_get_state_version(rk);
    if (ravlin_broker_t *rkb = ravlin_broker_controller_nowait(rk, state)) return rkb;
    if (abs_timeout != -1 && ravlin_clock() >= abs_timeout) return nullptr;
    ravlin_brokers_wait_state_change_abs(rk, version, abs_timeout);
  }
}

// Returns the known node ids in a list that the caller must destroy. With no ids yet it registers
// eonce and returns null, unless the state version has moved on, in which case it collects again.
kes_list_t *ravlin_brokers_get_nodeids_async(ravlin_t *rk, ravlin_enq_once_t *eonce) {
  while (true) {
    uint32_t version = ravlin_brokers_get_state_version(rk);
    {
      std::shared_lock lk(rk->lock);
      kes_list_t *ids = kes_list_new(0, nullptr);
      kes_list_init_int32(ids, rk->broker_cnt.load() > 0 ? rk->broker_cnt.load() : 1);
      int i = 0;
      for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next) {
        std::lock_guard blk(rkb->lock);
        if (rkb->nodeid != -1 && rkb->source != RAVLIN_LOGICAL && i < rk->broker_cnt.load())
          kes_list_set_int32(ids, i++, rkb->nodeid);
      }
      if (i > 0) {
        kes_list_set_cnt(ids, static_cast<size_t>(i));
        return ids;
      }
      kes_list_destroy(ids);
    }
    if (ravlin_brokers_wait_state_change_async(rk, version, eonce)) return nullptr;
  }
}

// Brings the registry in line with one broker from metadata, matching by node id first, then by
// address, and adding a learned broker if neither matches. When rkbp is given, the caller gets a
// reference to release; on errors it is set to null.
ravlin_resp_err_t ravlin_broker_update(ravlin_t *rk, int proto, const ravlin_metadata_broker_t *mdb,
                                       ravlin_broker_t **rkbp) {
  char nodename[256]; /* as the broker keeps it */
  std::snprintf(nodename, sizeof nodename, "%s:%hu", mdb->host, static_cast<uint16_t>(mdb->port));
  ravlin_broker_t *rkb = nullptr;
  bool needs_update = false;
  {
    std::unique_lock lk(rk->lock);
    if (ravlin_terminating(rk)) {
      if (rkbp) *rkbp = nullptr;
      return RAVLIN_RESP_ERR__DESTROY;
    }
    if ((rkb = ravlin_broker_find_by_nodeid(rk, mdb->id))) {
      std::lock_guard blk(rkb->lock);
      needs_update = std::strcmp(rkb->nodename, nodename) != 0;
    } else if ((rkb = ravlin_broker_find(rk, proto, mdb->host, static_cast<uint16_t>(mdb->port)))) {
      needs_update = true; /* found by name only: a new node id */
    } else {
      rkb = ravlin_broker_add(rk, RAVLIN_LEARNED, proto, mdb->host, static_cast<uint16_t>(mdb->port), mdb->id);
      // ravlin_broker_add gives no reference, while both look-ups do. Taking one here lets the
      // code below release or hand over the broker the same way in all three cases.
      if (rkb) ravlin_broker_keep(rkb);
    }
  }
  if (!rkb) {
    if (rkbp) *rkbp = nullptr;
    return RAVLIN_RESP_ERR__CRIT_SYS_RESOURCE;
  }
  if (needs_update) {
    // The broker's own thread applies it; it takes the handle's lock, so we
    // wait without holding it.
    ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_NODE_UPDATE);
    std::snprintf(rko->payload<ravlin_op_node_s>()->nodename, sizeof rko->payload<ravlin_op_node_s>()->nodename,
                  "%s", nodename);
    rko->payload<ravlin_op_node_s>()->nodeid = mdb->id;
    // Waits without a time limit for the broker's thread to answer, so the name and id have been
    // dealt with before the caller goes on. It must not be called from that broker's own thread,
    // which would wait for itself.
    ravlin_op_t *reply = ravlin_op_req(rkb->ops, rko, -1);
    if (reply) ravlin_op_destroy(reply);
  }
  if (rkbp)
    *rkbp = rkb;
  else
    ravlin_broker_destroy(rkb);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Points a logical broker at the address and node id of from_rkb, or clears both when from_rkb is
// null. The logical broker keeps its own name; its log name gains the id, as in "name/3".
void ravlin_broker_set_nodename(ravlin_broker_t *rkb, ravlin_broker_t *from_rkb) {
  ravlin_t *rk = rkb->rk;
  RAVLIN_ASSERT(rk, rkb->source == RAVLIN_LOGICAL);
  RAVLIN_ASSERT(rk, rkb != from_rkb);
  char nodename[256] = "";
  int32_t nodeid = -1;
  if (from_rkb) {
    // The address is copied out first and applied under the other lock below, so the two broker
    // locks are not held together and their order cannot deadlock.
    std::lock_guard lk(from_rkb->lock);
    std::snprintf(nodename, sizeof nodename, "%s", from_rkb->nodename);
    nodeid = from_rkb->nodeid;
  }
  bool changed = false;
  {
    std::lock_guard lk(rkb->lock);
    if (std::strcmp(rkb->nodename, nodename)) {
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "NODENAME", "Broker nodename changed from \"%s\" to \"%s\"",
                     rkb->nodename, nodename);
      std::snprintf(rkb->nodename, sizeof rkb->nodename, "%s", nodename);
      rkb->nodename_epoch++;
      changed = true;
    }
    if (rkb->nodeid != nodeid) {
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "NODEID", "Broker nodeid changed from %d to %d", rkb->nodeid, nodeid);
      rkb->nodeid = nodeid;
    }
    char logname[300];
    if (*rkb->nodename)
      std::snprintf(logname, sizeof logname, "%s/%d", rkb->name, rkb->nodeid);
    else
      std::snprintf(logname, sizeof logname, "%s", rkb->name);
    ravlin_broker_set_logname(rkb, logname);
  }
  // A change of node id alone updates the fields and log name but causes no reconnect.
  if (!changed) return;
  if (*nodename)
    rk->broker_addrless_cnt--;
  else
    rk->broker_addrless_cnt++;
  ravlin_broker_schedule_connection(rkb);
}

/* ------------------------------------------------------------------------ */
/* Selection */

ravlin_broker_t *ravlin_broker_random0(ravlin_t *rk, bool is_up, int state, int *filtered_cnt,
                                       int (*filter)(ravlin_broker_t *rkb, void *opaque), void *opaque) {
  ravlin_broker_t *good = nullptr;
  int cnt = 0;
  for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next) {
    if (rkb->source == RAVLIN_LOGICAL) continue;
    int broker_state;
    {
      std::lock_guard lk(rkb->lock);
      broker_state = rkb->state;
    }
    if (is_up ? !ravlin_broker_state_is_up(broker_state) : broker_state != state) continue;
    if (filter && filter(rkb, opaque)) {
      if (filtered_cnt) (*filtered_cnt)++;
      continue;
    }
    // Given a draw that includes both bounds, the nth match replaces the earlier choice with
    // chance 1/n. With three matches the third is taken with 1/3, and the first survives with 1/2
    // * 2/3 = 1/3, so all are equally likely.
    if (kes_jitter(0, cnt) == 0) good = rkb;
    cnt++;
  }
  return good ? ravlin_broker_keep(good) : nullptr;
}

ravlin_broker_t *ravlin_broker_any(ravlin_t *rk, int state, int (*filter)(ravlin_broker_t *rkb, void *opaque),
                                   void *opaque, const char *reason) {
  ravlin_broker_t *rkb;
  {
    std::shared_lock lk(rk->lock);
    rkb = ravlin_broker_random0(rk, false, state, nullptr, filter, opaque);
  }
  // Runs after the shared lock has been released, because ravlin_connect_any takes that lock
  // again.
  if (!rkb && rk->conf.enable_sparse_connections) ravlin_connect_any(rk, reason);
  return rkb;
}

ravlin_broker_t *ravlin_broker_any_up(ravlin_t *rk, int *filtered_cnt,
                                      int (*filter)(ravlin_broker_t *rkb, void *opaque), void *opaque,
                                      const char *reason) {
  ravlin_broker_t *rkb;
  {
    std::shared_lock lk(rk->lock);
    rkb = ravlin_broker_random0(rk, true, -1, filtered_cnt, filter, opaque);
  }
  if (!rkb && rk->conf.enable_sparse_connections) ravlin_connect_any(rk, reason);
  return rkb;
}

namespace {

/* The usable-broker weight (0: not usable). */
int broker_weight_usable(ravlin_broker_t *rkb, int features) {
  std::lock_guard lk(rkb->lock);
  if (!ravlin_broker_state_is_up(rkb->state)) return 0;
  if (features && (rkb->features & static_cast<uint32_t>(features)) != static_cast<uint32_t>(features)) return 0;
  bool logical = rkb->source == RAVLIN_LOGICAL;
  int weight = 0;
  if (rkb->nodeid != -1 && !logical) weight += 2000;
  if (!logical) weight += 10;
  if (weight == 0) return 0;
  if (rkb->blocking_cnt.load() == 0) {
    weight += 1;
    int64_t last = rkb->ts_send.load();
    // Nothing sent yet, so idle time counts from the last state change.
    if (!last) last = rkb->ts_state;
    int64_t idle = (ravlin_clock() - last) / (1000 * 1000);
    if (idle >= 0) {
      // Idle time is in seconds and recent use scores higher. Idle for 10 s adds 1590, for 599 s
      // 1001, and for 7200 s 200 - 2 = 198. From 360000 s (100 hours) on, it stays at 100.
      if (idle < 600)
        weight += static_cast<int>(1600 - idle);
      else if (idle < 360000)
        weight += static_cast<int>(200 - idle / 3600);
      else
        weight += 100;
    }
  }
  return weight;
}

}  // namespace

// Returns the best-scoring broker that is up and has all the features, waiting up to timeout_ms,
// or without limit if negative. With do_lock false the caller already holds the handle's lock and
// keeps it during the wait, so such a caller should pass 0, which gives one pass and no wait.
ravlin_broker_t *ravlin_broker_any_usable(ravlin_t *rk, int timeout_ms, bool do_lock, int features,
                                          const char *reason) {
  int64_t abs_timeout = timeout_ms < 0 ? -1 : ravlin_clock() + static_cast<int64_t>(timeout_ms) * 1000;
  while (true) {
    uint32_t version = ravlin_brokers_get_state_version(rk);
    ravlin_broker_t *best = nullptr;
    {
      std::shared_lock<std::shared_mutex> lk(rk->lock, std::defer_lock);
      if (do_lock) lk.lock();
      int best_weight = 0, ties = 0;
      for (ravlin_broker_t *rkb = rk->brokers; rkb; rkb = rkb->list_next) {
        int weight = broker_weight_usable(rkb, features);
        if (weight <= 0) continue;
        if (weight > best_weight) {
          best = rkb;
          best_weight = weight;
          ties = 0;
        } else if (weight == best_weight) {
          ties++;
          // Ties are settled by the same one-pass draw: the second equal broker takes over with
          // chance 1/2, the third with 1/3. A higher weight starts the count again.
          if (kes_jitter(0, ties) == 0) best = rkb;
        }
      }
      if (best) return ravlin_broker_keep(best);
    }
    if (rk->conf.enable_sparse_connections) ravlin_connect_any0(rk, reason, !do_lock);
    if (abs_timeout != -1 && ravlin_clock() >= abs_timeout) return nullptr;
    ravlin_brokers_wait_state_change_abs(rk, version, abs_timeout);
  }
}

// Non-zero means reject, so this leaves the brokers that have not yet made a connection attempt.
int ravlin_broker_filter_never_connected(ravlin_broker_t *rkb, void *) { return rkb->connects.load() > 0; }

void ravlin_connect_any(ravlin_t *rk, const char *reason) { ravlin_connect_any0(rk, reason, false); }

// Starts a connection to one idle broker, unless a non-logical broker is already up or no broker
// has an address. Attempts are spaced by the sparse connection interval. rk_locked says that the
// caller holds the handle's lock, which must not be taken a second time.
void ravlin_connect_any0(ravlin_t *rk, const char *reason, bool rk_locked) {
  if (rk->broker_up_cnt.load() > rk->logical_broker_up_cnt.load() ||
      rk->broker_cnt.load() == rk->broker_addrless_cnt.load())
    return;
  {
    std::lock_guard lk(rk->sparse_connect.lock);
    int64_t r = kes_interval(&rk->sparse_connect.intvl,
                             static_cast<int64_t>(rk->conf.sparse_connect_intvl) * 1000, ravlin_clock());
    // A result of zero or less means the interval has not passed, and its negative is the time
    // left in microseconds: -25000 is logged as 25 ms.
    if (r <= 0) {
      ravlin_dbg(rk, RAVLIN_DBG_GENERIC | RAVLIN_DBG_BROKER, "CONNECT",
                 "Not selecting any broker for cluster connection: still suppressed for %ldms: %s",
                 static_cast<long>(-r / 1000), reason);
      return;
    }
  }
  ravlin_broker_t *rkb;
  {
    // A caller that holds the handle's lock (either way) can read the list already.
    std::shared_lock<std::shared_mutex> lk(rk->lock, std::defer_lock);
    if (!rk_locked) lk.lock();
    rkb = ravlin_broker_random0(rk, false, RAVLIN_BROKER_STATE_INIT, nullptr,
                                ravlin_broker_filter_never_connected, nullptr);
    // Brokers not yet tried come first, so repeated calls move through the list. Once all idle
    // ones have been tried, any of them will do.
    if (!rkb) rkb = ravlin_broker_random0(rk, false, RAVLIN_BROKER_STATE_INIT, nullptr, nullptr, nullptr);
  }
  if (!rkb) {
    ravlin_dbg(rk, RAVLIN_DBG_GENERIC | RAVLIN_DBG_BROKER, "CONNECT", "Cluster connection already in progress: %s",
               reason);
    return;
  }
  ravlin_dbg(rk, RAVLIN_DBG_GENERIC | RAVLIN_DBG_BROKER, "CONNECT",
             "Selected for cluster connection: %s (broker has %d connection attempt(s))", reason,
             rkb->connects.load());
  ravlin_broker_schedule_connection(rkb);
  // Releases the reference that the random choice took.
  ravlin_broker_destroy(rkb);
}
