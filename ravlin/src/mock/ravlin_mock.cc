// ravlin_mock.cc: the mock cluster: its record, thread "rvl:mock" and poll
// set, the commands it serves, the brokers with their listeners and
// connections (framing, dispatch, delayed responses), the topics,
// partitions and logs, the coordinator lookup, the control interface with
// its injected errors and request tracking, and the register of producer ids.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_transport.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_op.h"
#include "core/ravlin_queue.h"
#include "kes/kesmurmur2.h"
#include "mock/ravlin_mock_int.h"
#include "proto/ravlin_protocol.h"

namespace {

/* "127.0.0.1:port" of an IPv4 address. */
void addr2str(const struct sockaddr_in &sin, char *buf, size_t size) {
  // Preset so that the buffer holds a valid string even when inet_ntop fails; the address then
  // prints as "?" followed by the port.
  char host[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &sin.sin_addr, host, sizeof host);
  std::snprintf(buf, size, "%s:%hu", host, ntohs(sin.sin_port));
}

// send_cmd relies on this to refuse commands sent from the cluster's own thread, since waiting
// there for a reply would block the very thread that has to give it.
bool on_cluster_thread(const ravlin_mock_cluster_t *mcluster) {
  return std::this_thread::get_id() == mcluster->thread_id;
}

// The index found is valid for both fds and handlers, which are kept parallel: entry i of one
// belongs to entry i of the other. The search is linear, and the callers treat -1 as a programming
// error and crash.
int fd_index(const ravlin_mock_cluster_t *mcluster, int fd) {
  for (size_t i = 0; i < mcluster->fds.size(); i++)
    if (mcluster->fds[i].fd == fd) return static_cast<int>(i);
  return -1;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Poll set */

void ravlin_mock_cluster_io_add(ravlin_mock_cluster_t *mcluster, int fd, ravlin_mock_io_cb_t cb, void *opaque) {
  // Both vectors grow together here, and growth moves their storage. Since a handler can add a
  // connection while the thread loops over the entries, that loop copies what it needs from an
  // entry before it calls the handler.
  if (mcluster->fds.size() + 1 >= mcluster->fds.capacity()) {
    mcluster->fds.reserve(mcluster->fds.capacity() + 8);
    mcluster->handlers.reserve(mcluster->fds.capacity());
  }
  // A new entry waits for input only; POLLOUT is added once a response is queued. With revents at
  // 0, an entry added while the thread is going through poll results is skipped until the next
  // poll.
  mcluster->fds.push_back({fd, POLLIN, 0});
  mcluster->handlers.push_back({cb, opaque});
}

void ravlin_mock_cluster_io_del(ravlin_mock_cluster_t *mcluster, int fd) {
  int i = fd_index(mcluster, fd);
  if (i == -1) RAVLIN_CRASH(mcluster->rk, "mock_cluster_io_del: fd not found");
  // The two erases must stay paired, or every later descriptor would be served by its neighbour's
  // handler. Later entries slide down one slot; one that slides into a slot the serving loop has
  // already passed waits for the next poll, which reports it again because poll is
  // level-triggered.
  mcluster->fds.erase(mcluster->fds.begin() + i);
  mcluster->handlers.erase(mcluster->handlers.begin() + i);
}

void ravlin_mock_cluster_io_set_events(ravlin_mock_cluster_t *mcluster, int fd, int events) {
  int i = fd_index(mcluster, fd);
  if (i == -1) RAVLIN_CRASH(mcluster->rk, "mock_cluster_io_set_events: fd not found");
  // Bits are added to what is already watched, so asking for POLLOUT leaves POLLIN as it was. No
  // lock guards the poll set: once the thread is running, changes belong on that thread.
  mcluster->fds[static_cast<size_t>(i)].events |= static_cast<short>(events);
}

void ravlin_mock_cluster_io_clear_events(ravlin_mock_cluster_t *mcluster, int fd, int events) {
  int i = fd_index(mcluster, fd);
  if (i == -1) RAVLIN_CRASH(mcluster->rk, "mock_cluster_io_set_events: fd not found");
  // Clears just the given bits. With POLLIN and POLLOUT both set, clearing POLLOUT leaves the
  // connection readable.
  mcluster->fds[static_cast<size_t>(i)].events &= static_cast<short>(~events);
}

void ravlin_mock_cluster_io_set_event(ravlin_mock_cluster_t *mcluster, int fd, bool enable, int events) {
  if (enable)
    ravlin_mock_cluster_io_set_events(mcluster, fd, events);
  else
    ravlin_mock_cluster_io_clear_events(mcluster, fd, events);
}

/* ------------------------------------------------------------------------ */
/* Injected errors and request tracking */

namespace {

// Call with the cluster lock held. The stacks are held by unique_ptr, so the pointer returned
// stays good when the vector grows; null means that no error was ever pushed for this ApiKey.
ravlin_mock_error_stack_t *errstack_find(std::vector<std::unique_ptr<ravlin_mock_error_stack_t>> &stacks,
                                         int16_t ApiKey) {
  for (auto &s : stacks)
    if (s->ApiKey == ApiKey) return s.get();
  return nullptr;
}

// Creates the stack on first use, so a stack can exist and be empty.
// ravlin_mock_next_request_error treats that case differently from a missing stack.
ravlin_mock_error_stack_t *errstack_get(std::vector<std::unique_ptr<ravlin_mock_error_stack_t>> &stacks,
                                        int16_t ApiKey) {
  if (ravlin_mock_error_stack_t *s = errstack_find(stacks, ApiKey)) return s;
  stacks.push_back(std::make_unique<ravlin_mock_error_stack_t>());
  stacks.back()->ApiKey = ApiKey;
  return stacks.back().get();
}

}  // namespace

// Takes the next injected error for the response's ApiKey. The broker's own stack comes first, and
// the cluster-wide one is looked at just when the broker has none for this key: a broker stack
// that has run empty still hides the cluster-wide errors.
ravlin_resp_err_t ravlin_mock_next_request_error(ravlin_mock_connection_t *mconn, ravlin_buf_t *resp) {
  ravlin_mock_broker_t *mrkb = mconn->broker;
  ravlin_mock_cluster_t *mcluster = mrkb->cluster;
  ravlin_mock_error_stack_t::Entry e{};
  {
    std::lock_guard lk(mcluster->lock);
    ravlin_mock_error_stack_t *s = errstack_find(mrkb->errstacks, resp->reqhdr.ApiKey);
    if (!s) s = errstack_find(mcluster->errstacks, resp->reqhdr.ApiKey);
    if (!s) return RAVLIN_RESP_ERR_NO_ERROR;
    if (s->errs.empty()) {
      ravlin_mock_buf_send_at(resp) = 0;
      return RAVLIN_RESP_ERR_NO_ERROR;
    }
    e = s->errs.front();
    s->errs.pop_front();
    // At this point send_at holds a delay in microseconds, not a time.
    // ravlin_mock_connection_send_response0 later adds the clock to it, so a delay of 50000 makes
    // the response due 50 ms after it is queued.
    ravlin_mock_buf_send_at(resp) = e.rtt;
  }
  // The transport is shut down after the lock is released, and the connection object is left alone
  // because the calling handler is still using it. The error is returned as well, so the handler
  // can tell this case from an ordinary one.
  if (e.err == RAVLIN_RESP_ERR__TRANSPORT) {
    ravlin_mock_dbg(mcluster, "Broker %d: Forcing close of connection from %s", mrkb->id, mconn->peer_str);
    ravlin_transport_shutdown(mconn->transport);
  }
  return e.err;
}

// Errors are appended at the back and consumed from the front, so requests see them in the order
// of the array. They carry no delay of their own.
extern "C" void ravlin_mock_push_request_errors_array(ravlin_mock_cluster_t *mcluster, int16_t ApiKey, size_t cnt,
                                                      const ravlin_resp_err_t *errors) {
  std::lock_guard lk(mcluster->lock);
  ravlin_mock_error_stack_t *s = errstack_get(mcluster->errstacks, ApiKey);
  for (size_t i = 0; i < cnt; i++) s->errs.push_back({errors[i], 0});
}

extern "C" void ravlin_mock_push_request_errors(ravlin_mock_cluster_t *mcluster, int16_t ApiKey, size_t cnt, ...) {
  // An enum passed through the ellipsis arrives as an int, so it has to be read as int and cast
  // back. The values are gathered first, and the array variant then takes the lock once for all of
  // them.
  std::vector<ravlin_resp_err_t> errs(cnt);
  va_list ap;
  va_start(ap, cnt);
  for (size_t i = 0; i < cnt; i++) errs[i] = static_cast<ravlin_resp_err_t>(va_arg(ap, int));
  va_end(ap);
  ravlin_mock_push_request_errors_array(mcluster, ApiKey, cnt, errs.data());
}

extern "C" ravlin_resp_err_t ravlin_mock_broker_push_request_error_rtts(ravlin_mock_cluster_t *mcluster,
                                                                      int32_t broker_id, int16_t ApiKey,
                                                                      size_t cnt, ...) {
  // The broker list does not change between creation and teardown, so the lookup comes before the
  // lock; the lock is for the error stack.
  ravlin_mock_broker_t *mrkb = ravlin_mock_broker_find(mcluster, broker_id);
  if (!mrkb) return RAVLIN_RESP_ERR__UNKNOWN_BROKER;
  std::lock_guard lk(mcluster->lock);
  ravlin_mock_error_stack_t *s = errstack_get(mrkb->errstacks, ApiKey);
  va_list ap;
  va_start(ap, cnt);
  // The variable arguments come in pairs, an error and then its delay in ms, and cnt counts pairs.
  // The delay is widened before the multiplication and stored in microseconds: 200 becomes 200000.
  for (size_t i = 0; i < cnt; i++) {
    auto err = static_cast<ravlin_resp_err_t>(va_arg(ap, int));
    int rtt_ms = va_arg(ap, int);
    s->errs.push_back({err, static_cast<int64_t>(rtt_ms) * 1000});
  }
  va_end(ap);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

extern "C" void ravlin_mock_clear_request_errors(ravlin_mock_cluster_t *mcluster, int16_t ApiKey) {
  std::lock_guard lk(mcluster->lock);
  // Empties the cluster-wide stack for this key but keeps the stack itself. Errors pushed for
  // single brokers are not touched.
  if (ravlin_mock_error_stack_t *s = errstack_find(mcluster->errstacks, ApiKey)) s->errs.clear();
}

extern "C" ravlin_resp_err_t ravlin_mock_broker_error_stack_cnt(ravlin_mock_cluster_t *mcluster, int32_t broker_id,
                                                              int16_t ApiKey, size_t *cntp) {
  if (!mcluster || !cntp) return RAVLIN_RESP_ERR__INVALID_ARG;
  ravlin_mock_broker_t *mrkb = ravlin_mock_broker_find(mcluster, broker_id);
  if (!mrkb) return RAVLIN_RESP_ERR__UNKNOWN_BROKER;
  std::lock_guard lk(mcluster->lock);
  // The count is of errors still waiting, since each one is removed as a request consumes it. A
  // key that never had a stack counts as 0, not as an error.
  ravlin_mock_error_stack_t *s = errstack_find(mrkb->errstacks, ApiKey);
  *cntp = s ? s->errs.size() : 0;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

extern "C" void ravlin_mock_group_initial_rebalance_delay_ms(ravlin_mock_cluster_t *mcluster, int32_t delay_ms) {
  // These defaults are plain fields behind the cluster lock, so the setters write them directly
  // from the caller's thread and need no command to the mock thread.
  std::lock_guard lk(mcluster->lock);
  mcluster->defaults.group_initial_rebalance_delay_ms = delay_ms;
}

extern "C" void ravlin_mock_set_group_consumer_session_timeout_ms(ravlin_mock_cluster_t *mcluster,
                                                                  int session_timeout_ms) {
  std::lock_guard lk(mcluster->lock);
  mcluster->defaults.group_consumer_session_timeout_ms = session_timeout_ms;
}

extern "C" void ravlin_mock_set_group_consumer_heartbeat_interval_ms(ravlin_mock_cluster_t *mcluster,
                                                                     int heartbeat_interval_ms) {
  std::lock_guard lk(mcluster->lock);
  mcluster->defaults.group_consumer_heartbeat_interval_ms = heartbeat_interval_ms;
}

extern "C" void ravlin_mock_start_request_tracking(ravlin_mock_cluster_t *mcluster) {
  std::lock_guard lk(mcluster->lock);
  mcluster->track_requests = true;
  // Starting afresh drops what an earlier tracking period recorded, so a second start while
  // tracking is on also empties the list.
  mcluster->request_list.clear();
}

extern "C" void ravlin_mock_stop_request_tracking(ravlin_mock_cluster_t *mcluster) {
  std::lock_guard lk(mcluster->lock);
  mcluster->track_requests = false;
  mcluster->request_list.clear();
  // clear() keeps the vector's capacity; this asks for the memory to be given back as well, as no
  // more entries are expected.
  mcluster->request_list.shrink_to_fit();
}

// Returns a snapshot, so the caller can read it while the thread goes on recording. With nothing
// recorded the result is null and *cntp is 0. Otherwise the caller owns the array and its entries
// and frees them with ravlin_mock_request_destroy_array.
extern "C" ravlin_mock_request_t **ravlin_mock_get_requests(ravlin_mock_cluster_t *mcluster, size_t *cntp) {
  std::lock_guard lk(mcluster->lock);
  *cntp = mcluster->request_list.size();
  if (mcluster->request_list.empty()) return nullptr;
  // The C allocator is used because the matching destroy functions call free on the array and on
  // each entry.
  auto **reqs = static_cast<ravlin_mock_request_t **>(std::calloc(*cntp, sizeof(ravlin_mock_request_t *)));
  if (!reqs) RAVLIN_CRASH(mcluster->rk, "out of memory");
  for (size_t i = 0; i < *cntp; i++) {
    reqs[i] = static_cast<ravlin_mock_request_t *>(std::malloc(sizeof(ravlin_mock_request_t)));
    if (!reqs[i]) RAVLIN_CRASH(mcluster->rk, "out of memory");
    *reqs[i] = mcluster->request_list[i];
  }
  return reqs;
}

extern "C" void ravlin_mock_clear_requests(ravlin_mock_cluster_t *mcluster) {
  std::lock_guard lk(mcluster->lock);
  mcluster->request_list.clear();
}

extern "C" int32_t ravlin_mock_request_id(const ravlin_mock_request_t *mreq) { return mreq->id; }
extern "C" int16_t ravlin_mock_request_api_key(const ravlin_mock_request_t *mreq) { return mreq->api_key; }
extern "C" int64_t ravlin_mock_request_timestamp(const ravlin_mock_request_t *mreq) { return mreq->timestamp; }
// For a single entry. An entry released here must not be left in an array that is later given to
// ravlin_mock_request_destroy_array, which frees the entries itself.
extern "C" void ravlin_mock_request_destroy(ravlin_mock_request_t *mreq) { std::free(mreq); }
extern "C" void ravlin_mock_request_destroy_array(ravlin_mock_request_t **mreqs, size_t cnt) {
  // Pass the count that came with the array. The null array of an empty snapshot is accepted with
  // count 0: the loop does not run and free ignores null.
  for (size_t i = 0; i < cnt; i++) std::free(mreqs[i]);
  std::free(mreqs);
}

/* ------------------------------------------------------------------------ */
/* Producer ids */

int ravlin_mock_pid_cmp_pid(const ravlin_mock_pid_t *a, const ravlin_mock_pid_t *b) {
  // Compared rather than subtracted, because the difference of two 64-bit ids need not fit the int
  // returned.
  if (a->producer_id < b->producer_id) return -1;
  return a->producer_id > b->producer_id ? 1 : 0;
}

// Orders by transactional id, then producer id, then epoch, and gives 0 only when all three agree.
// The log append uses it to find a partition's sequence state, so the same producer under a new
// epoch gets a state of its own.
int ravlin_mock_pid_cmp(const ravlin_mock_pid_t *a, const ravlin_mock_pid_t *b) {
  if (int r = a->transactional_id.compare(b->transactional_id)) return r < 0 ? -1 : 1;
  if (int r = ravlin_mock_pid_cmp_pid(a, b)) return r;
  if (a->producer_epoch != b->producer_epoch) return a->producer_epoch < b->producer_epoch ? -1 : 1;
  return 0;
}

// Returns buf so that the call can stand directly among the arguments of a log message. Two ids in
// one message need two buffers.
const char *ravlin_mock_pid2str(char *buf, size_t size, int64_t producer_id, int16_t producer_epoch) {
  if (producer_id == -1)
    std::snprintf(buf, size, "PID{Invalid}");
  else
    std::snprintf(buf, size, "PID{Id:%" PRId64 ",Epoch:%hd}", producer_id, producer_epoch);
  return buf;
}

// Looks a producer up by id and then checks that its transactional id agrees. The epoch is not
// compared; that is left to the callers, which have different rules for it. Hold the cluster lock
// for the call and for as long as the result is used: it points into the pids vector. On every
// error *outp is null.
ravlin_resp_err_t ravlin_mock_pid_find(ravlin_mock_cluster_t *mcluster, const ravlin_proto_str_t *transactional_id,
                                       int64_t producer_id, int16_t, ravlin_mock_pid_t **outp) {
  *outp = nullptr;
  ravlin_mock_pid_t *found = nullptr;
  for (auto &p : mcluster->pids)
    if (p.producer_id == producer_id) {
      found = &p;
      break;
    }
  if (!found) return RAVLIN_RESP_ERR_UNKNOWN_PRODUCER_ID;
  // Either both sides have a transactional id or neither has. A request with id "tx1" for a
  // producer registered without one is a mapping error, and so is the reverse.
  bool req_has = transactional_id && transactional_id->str;
  bool rec_has = !found->transactional_id.empty();
  if (req_has != rec_has) return RAVLIN_RESP_ERR_INVALID_PRODUCER_ID_MAPPING;
  // Lengths are compared first, so memcmp runs over equally long strings. The string in the
  // request is counted, not taken to end in a NUL.
  if (req_has && (static_cast<size_t>(transactional_id->len) != found->transactional_id.size() ||
                  std::memcmp(transactional_id->str, found->transactional_id.data(), found->transactional_id.size())))
    return RAVLIN_RESP_ERR_INVALID_PRODUCER_ID_MAPPING;
  *outp = found;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Reads the register without locking, so the caller has to hold the cluster lock, and keep it
// until the new id is entered if no other caller is to draw the same one.
int64_t ravlin_mock_pid_new_id(ravlin_mock_cluster_t *mcluster) {
  // Drawn again until unused: at a thousand producers a single draw collides
  // with odds near one in two.
  while (true) {
    // Ids are multiples of 1000, at most 900,000,000, which also fits 32 bits. A draw of 42 gives
    // producer id 42000.
    int64_t id = static_cast<int64_t>(kes_jitter(1, 900000)) * 1000;
    bool used = false;
    for (const auto &p : mcluster->pids) used |= p.producer_id == id;
    if (!used) return id;
  }
}

// Checks id, transactional id and epoch together. Unlike ravlin_mock_pid_find it takes the lock
// itself, so it must not be called with the lock held. The epoch has to match exactly, neither
// older nor newer.
ravlin_resp_err_t ravlin_mock_pid_check(ravlin_mock_cluster_t *mcluster, const ravlin_proto_str_t *transactional_id,
                                        int64_t producer_id, int16_t producer_epoch) {
  ravlin_resp_err_t err;
  int64_t found_id = -1;
  int16_t found_epoch = -1;
  bool epoch_differs = false;
  {
    std::lock_guard lk(mcluster->lock);
    ravlin_mock_pid_t *pid;
    err = ravlin_mock_pid_find(mcluster, transactional_id, producer_id, producer_epoch, &pid);
    // The registered id and epoch are copied out for the log message below, which is built after
    // the lock is gone, when the pointer may no longer be used.
    if (!err && pid->producer_epoch != producer_epoch) {
      err = RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH;
      epoch_differs = true;
      found_id = pid->producer_id;
      found_epoch = pid->producer_epoch;
    }
  }
  if (err && (mcluster->rk->conf.log.debug & RAVLIN_DBG_MOCK)) {
    char expected[64], given[64];
    // Only an epoch mismatch has a registered counterpart to show. When the lookup itself failed,
    // the message says "none" and the error name tells why.
    if (epoch_differs)
      ravlin_mock_pid2str(expected, sizeof expected, found_id, found_epoch);
    else
      std::snprintf(expected, sizeof expected, "none");
    ravlin_mock_dbg(mcluster, "PID check failed for TransactionalId=%.*s: expected %s, not %s: %s",
                    transactional_id && transactional_id->str ? transactional_id->len : 0,
                    transactional_id && transactional_id->str ? transactional_id->str : "", expected,
                    ravlin_mock_pid2str(given, sizeof given, producer_id, producer_epoch), ravlin_err2name(err));
  }
  return err;
}

/* ------------------------------------------------------------------------ */
/* Topics, partitions and logs */

ravlin_mock_topic_t *ravlin_mock_topic_new(ravlin_mock_cluster_t *mcluster, const char *name, int partition_cnt,
                                           int replication_factor) {
  // The caller makes sure that the name is free, that there is at least one broker and that the
  // factor is 1 or more; the modulo and the choice of leader below depend on it. The cluster owns
  // the topic, and the pointer returned is borrowed.
  auto mtopic = std::make_unique<ravlin_mock_topic_t>();
  mtopic->name = name;
  mtopic->cluster = mcluster;
  // Sixteen random bytes, with the fixed bits of a random UUID then set over them: a byte 6 of
  // 0xab becomes 0x4b, and a byte 8 of 0xff becomes 0xbf.
  for (auto &b : mtopic->id) b = static_cast<uint8_t>(kes_jitter(0, 255));
  mtopic->id[6] = static_cast<uint8_t>((mtopic->id[6] & 0x0f) | 0x40); /* version 4 */
  mtopic->id[8] = static_cast<uint8_t>((mtopic->id[8] & 0x3f) | 0x80); /* variant 1 */
  mtopic->partition_cnt = partition_cnt;
  // Sized once, before any pointer to an element is handed out, so the partitions keep their
  // addresses. Their back pointers to the topic survive the move into the cluster's list too, as
  // only the unique_ptr moves.
  mtopic->partitions.resize(static_cast<size_t>(partition_cnt));
  const size_t broker_cnt = mcluster->brokers.size();
  for (int i = 0; i < partition_cnt; i++) {
    ravlin_mock_partition_t &p = mtopic->partitions[static_cast<size_t>(i)];
    p.id = i;
    p.topic = mtopic.get();
    // Creation refuses clusters without brokers and factors below 1, so
    // every partition has a replica to lead.
    size_t replica_cnt = std::min(static_cast<size_t>(replication_factor), broker_cnt);
    // Replicas are neighbouring brokers, and each partition starts where the one before it ended.
    // With 3 brokers and factor 2, partition 0 gets brokers 1 and 2, partition 1 gets 3 and 1,
    // partition 2 gets 2 and 3. A factor above the broker count is capped for the number of
    // replicas, so no broker appears twice.
    size_t first = static_cast<size_t>(replication_factor) * static_cast<size_t>(i) % broker_cnt;
    for (size_t r = 0; r < replica_cnt; r++) p.replicas.push_back(mcluster->brokers[(first + r) % broker_cnt].get());
    // The leader is drawn at random from the replicas, so it can differ from run to run; use
    // ravlin_mock_partition_set_leader when a particular one is needed.
    p.leader = p.replicas[static_cast<size_t>(kes_jitter(0, static_cast<int>(replica_cnt) - 1))];
    p.leader_epoch = 0;
  }
  mcluster->topics.push_back(std::move(mtopic));
  ravlin_mock_dbg(mcluster, "Created topic \"%s\" with %d partition(s) and replication-factor %d", name, partition_cnt,
                  replication_factor);
  return mcluster->topics.back().get();
}

ravlin_mock_topic_t *ravlin_mock_topic_find(const ravlin_mock_cluster_t *mcluster, const char *name) {
  for (auto &t : mcluster->topics)
    if (t->name == name) return t.get();
  return nullptr;
}

ravlin_mock_topic_t *ravlin_mock_topic_find_by_kstr(const ravlin_mock_cluster_t *mcluster,
                                                    const ravlin_proto_str_t *kname) {
  // A name from the wire is counted and may be null. Null is looked up as an empty name, and the
  // length test comes before memcmp so that no byte beyond either string is read.
  size_t len = kname->str ? static_cast<size_t>(kname->len) : 0;
  for (auto &t : mcluster->topics)
    if (t->name.size() == len && (len == 0 || !std::memcmp(t->name.data(), kname->str, len))) return t.get();
  return nullptr;
}

ravlin_mock_topic_t *ravlin_mock_topic_find_by_id(const ravlin_mock_cluster_t *mcluster, const uint8_t id[16]) {
  for (auto &t : mcluster->topics)
    if (!std::memcmp(t->id, id, 16)) return t.get();
  return nullptr;
}

ravlin_mock_topic_t *ravlin_mock_topic_auto_create(ravlin_mock_cluster_t *mcluster, const char *name,
                                                   int partition_cnt, ravlin_resp_err_t *errp) {
  // The caller has to have looked for the name already; creating it twice would leave two topics
  // with one name, of which the lookups find just the first.
  RAVLIN_ASSERT(mcluster->rk, !ravlin_mock_topic_find(mcluster, name));
  if (errp) *errp = RAVLIN_RESP_ERR_NO_ERROR;
  // A partition_cnt of -1 takes the cluster's default. The replication factor is always the
  // default here, which creation sets to the broker count but at most 3.
  return ravlin_mock_topic_new(mcluster, name, partition_cnt == -1 ? mcluster->defaults.partition_cnt : partition_cnt,
                               mcluster->defaults.replication_factor);
}

// partition_cnt matters only if the topic has to be created. An existing topic keeps its own
// count, so the caller still has to check that the partition it wants is there.
ravlin_mock_topic_t *ravlin_mock_topic_get(ravlin_mock_cluster_t *mcluster, const char *name, int partition_cnt) {
  if (ravlin_mock_topic_t *t = ravlin_mock_topic_find(mcluster, name)) return t;
  return ravlin_mock_topic_auto_create(mcluster, name, partition_cnt, nullptr);
}

ravlin_mock_partition_t *ravlin_mock_partition_find(ravlin_mock_topic_t *mtopic, int32_t partition) {
  // Partition ids equal their index, which makes the range check sufficient. A null topic is let
  // through to a null result, so the outcome of a topic lookup can be passed in unchecked.
  if (!mtopic || partition < 0 || partition >= mtopic->partition_cnt) return nullptr;
  return &mtopic->partitions[static_cast<size_t>(partition)];
}

namespace {

int32_t be32_at(const char *p) {
  // Copied out with memcpy because fields inside a record batch need not be aligned for direct
  // access; the same goes for the two readers below.
  uint32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(ntohl(v));
}
int16_t be16_at(const char *p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return static_cast<int16_t>(ntohs(v));
}
int64_t be64_at(const char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return static_cast<int64_t>(be64toh(v));
}

// Drops the oldest batch and moves the log's start to the next one. When none is left the start
// equals the end, an empty log that keeps its position: after losing its last batch, a log ending
// at 110 reads as 110..110.
void msgset_remove_oldest(ravlin_mock_partition_t *mpart) {
  RAVLIN_ASSERT(nullptr, !mpart->msgsets.empty());
  // The size is taken off before the pop, while the batch's bytes still exist.
  mpart->size -= static_cast<int64_t>(mpart->msgsets.front().bytes.size());
  mpart->msgsets.pop_front();
  mpart->start_offset = mpart->msgsets.empty() ? mpart->end_offset : mpart->msgsets.front().first_offset;
  // The follower's start moves along unless a test has pinned it through the follower watermark
  // command.
  if (mpart->update_follower_start_offset) mpart->follower_start_offset = mpart->start_offset;
}

}  // namespace

// Checks one record batch, verifies the producer's sequence, and appends a copy with the offset
// and leader epoch filled in, trimming the log after that. It runs on the cluster thread and takes
// the lock just for the producer register. *base_offset is written only when the batch is really
// appended.
ravlin_resp_err_t ravlin_mock_partition_log_append(ravlin_mock_partition_t *mpart, const ravlin_proto_bytes_t *records,
                                                   const ravlin_proto_str_t *transactional_id, int64_t *base_offset) {
  ravlin_mock_cluster_t *mcluster = mpart->topic->cluster;
  const char *data = static_cast<const char *>(records->data);
  size_t len = records->len > 0 ? static_cast<size_t>(records->len) : 0;
  // Seventeen bytes are enough to reach the version byte at index 16. It is tested before the full
  // 61-byte header is required, so a 40-byte batch of another version is answered as unsupported
  // and not as too short. A null or empty batch ends here as well, before data is read.
  if (len < 17) return RAVLIN_RESP_ERR__UNDERFLOW;
  if (data[16] != 2) return RAVLIN_RESP_ERR_UNSUPPORTED_VERSION;
  if (len < 61) return RAVLIN_RESP_ERR__UNDERFLOW;
  int16_t attributes = be16_at(data + 21);
  int64_t producer_id = be64_at(data + 43);
  int16_t producer_epoch = be16_at(data + 51);
  int32_t base_seq = be32_at(data + 53);
  int32_t record_cnt = be32_at(data + 57);
  if (record_cnt <= 0) return RAVLIN_RESP_ERR_INVALID_MSG_SIZE;
  // With the low three bits at 0 the records are not compressed, and each takes at least 7 bytes,
  // so 140 bytes cannot hold more than 20 records. For compressed batches the length says nothing
  // about the count, and the test is skipped.
  if ((attributes & 0x7) == 0 && static_cast<int64_t>(len / 7) < record_cnt) return RAVLIN_RESP_ERR_INVALID_MSG_SIZE;

  // Every producer with an id, idempotent or transactional, has its batches'
  // sequences checked as a broker does: a batch after a lost one is out of
  // order, and a later success can then stand for the earlier batches.
  if (producer_id >= 0) {
    ravlin_resp_err_t err;
    ravlin_mock_pid_s cluster_pid;
    bool found;
    {
      std::lock_guard lk(mcluster->lock);
      ravlin_mock_pid_t *pid;
      err = ravlin_mock_pid_find(mcluster, transactional_id, producer_id, producer_epoch, &pid);
      found = pid != nullptr;
      // Copied so that the long check below can run without the lock; the pointer itself is
      // worthless once the lock is released.
      if (pid) cluster_pid = *pid;
    }
    int32_t expected = -1;
    if (!err) {
      // A transactional producer's epoch is the one its coordinator gave. An
      // idempotent producer without a transactional id bumps its epoch
      // itself, after a drain: a broker takes a higher epoch, its sequences
      // starting again at 0, and from its first append on refuses the lower.
      const bool idempotent_only = cluster_pid.transactional_id.empty();
      // With epoch 2 on record, a transactional producer is accepted with 2 alone. An idempotent
      // one is accepted with 2 or 3 and refused with 1.
      const bool bad_epoch = idempotent_only ? producer_epoch < cluster_pid.producer_epoch
                                             : producer_epoch != cluster_pid.producer_epoch;
      // The lookup below compares epochs too, so a raised epoch finds no state, gets a fresh one,
      // and its sequences are counted independently of the older epoch.
      if (idempotent_only) cluster_pid.producer_epoch = producer_epoch;  // the state to check against
      ravlin_mock_pid_s *state = nullptr;
      for (auto &s : mpart->pidstates)
        if (!ravlin_mock_pid_cmp(&s, &cluster_pid)) state = &s;
      if (!state) {
        ravlin_mock_pid_s fresh;
        fresh.producer_id = cluster_pid.producer_id;
        fresh.producer_epoch = cluster_pid.producer_epoch;
        fresh.transactional_id = cluster_pid.transactional_id;
        mpart->pidstates.push_back(std::move(fresh));
        state = &mpart->pidstates.back();
      }
      // seq_next is a ring holding, for recent batches, the sequence that follows each. With 10,
      // 20 and 30 in it, oldest first, 30 is expected and accepted, 40 is out of order, 20 is a
      // repeat answered with success, and 5 lies before the window and is a duplicate error. The
      // sequence tests come ahead of the epoch test, so a batch failing both reports its sequence.
      expected = state->seq_next[state->seq_newest];
      if (base_seq < state->seq_next[state->seq_oldest])
        err = RAVLIN_RESP_ERR_DUPLICATE_SEQUENCE_NUMBER;
      else if (base_seq > expected)
        err = RAVLIN_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER;
      else if (bad_epoch)
        err = RAVLIN_RESP_ERR_INVALID_PRODUCER_EPOCH;
      else if (base_seq != expected)
        return RAVLIN_RESP_ERR_NO_ERROR; /* a repeat still in the window: already in the log */
      if (!err) {
        // The window grows to five entries and then slides. With five entries, oldest at 0 and
        // newest at 4, the next batch moves oldest to 1 and newest to 0 and overwrites slot 0. The
        // oldest index has to move on as well, or it would end up pointing at the newest value.
        if (state->seq_window_len < 5)
          state->seq_window_len++;
        else
          state->seq_oldest = static_cast<int8_t>((state->seq_oldest + 1) % state->seq_window_len);
        state->seq_newest = static_cast<int8_t>((state->seq_newest + 1) % state->seq_window_len);
        // Stores what the next batch must start with: a batch at 30 with 10 records makes 40 the
        // expected sequence.
        state->seq_next[state->seq_newest] = base_seq + record_cnt;
        if (idempotent_only) {
          // The producer is looked up again because the pointer from the first lookup was valid
          // only under that lock. The register's epoch is raised, never lowered, and from then on
          // the other partitions refuse the older epoch too.
          std::lock_guard lk(mcluster->lock);
          ravlin_mock_pid_t *pid;
          if (!ravlin_mock_pid_find(mcluster, transactional_id, producer_id, producer_epoch, &pid) &&
              pid->producer_epoch < producer_epoch)
            pid->producer_epoch = producer_epoch;
        }
      }
    }
    if (err) {
      const bool has_txn = transactional_id && transactional_id->str && transactional_id->len > 0;
      const int txn_len = has_txn ? transactional_id->len : 0;
      const char *txn_str = has_txn ? transactional_id->str : "";
      char expected_pid[64], given_pid[64];
      // Without a register entry cluster_pid was never filled in, so its values must not be
      // printed.
      if (found)
        ravlin_mock_pid2str(expected_pid, sizeof expected_pid, cluster_pid.producer_id, cluster_pid.producer_epoch);
      else
        std::snprintf(expected_pid, sizeof expected_pid, "n/a");
      ravlin_mock_dbg(mcluster,
                      "Broker %d: Log append %s [%d] failed: PID mismatch: TransactionalId=%.*s expected %s BaseSeq "
                      "%d, not %s BaseSeq %d: %s",
                      mpart->leader ? mpart->leader->id : -1, mpart->topic->name.c_str(), mpart->id,
                      txn_len, txn_str, expected_pid, expected,
                      ravlin_mock_pid2str(given_pid, sizeof given_pid, producer_id, producer_epoch), base_seq,
                      ravlin_err2name(err));
      return err;
    }
  }

  int64_t orig_start = mpart->start_offset;
  ravlin_mock_msgset_s ms;
  // Offsets continue from the log's end: with end 100, a batch of 10 records covers 100 to 109 and
  // the end becomes 110. The leader epoch is kept beside the bytes for
  // ravlin_mock_partition_offset_for_leader_epoch.
  ms.first_offset = mpart->end_offset;
  ms.last_offset = ms.first_offset + record_cnt - 1;
  ms.leader_epoch = mpart->leader_epoch;
  ms.bytes.assign(data, data + len);
  // The producer cannot know its offset, so the first 8 bytes of the stored copy are overwritten
  // with the one assigned, and bytes 12 to 15 with the partition's leader epoch, both in network
  // order. The batch's checksum does not cover these two fields and stays valid.
  uint64_t be_off = htobe64(static_cast<uint64_t>(ms.first_offset));
  std::memcpy(ms.bytes.data(), &be_off, 8);
  uint32_t be_epoch = htonl(static_cast<uint32_t>(mpart->leader_epoch));
  std::memcpy(ms.bytes.data() + 12, &be_epoch, 4);
  mpart->end_offset += record_cnt;
  // A pinned follower end stays where it was, which lets a test present a follower that lags
  // behind the leader.
  if (mpart->update_follower_end_offset) mpart->follower_end_offset = mpart->end_offset;
  mpart->size += static_cast<int64_t>(len);
  int64_t first = ms.first_offset;
  mpart->msgsets.push_back(std::move(ms));
  // The limits on count and size apply, but the newest batch is always kept: even one larger than
  // max_size stays, so the offset just returned to the producer can be read.
  while (mpart->msgsets.size() > 1 && (mpart->msgsets.size() > mpart->max_cnt || mpart->size > mpart->max_size))
    msgset_remove_oldest(mpart);
  ravlin_mock_dbg(mcluster,
                  "Broker %d: Log append %s [%d] %zu messages, %d bytes at offset %" PRId64 " (log now %" PRId64
                  "..%" PRId64 ", original start %" PRId64 ")",
                  mpart->leader ? mpart->leader->id : -1, mpart->topic->name.c_str(), mpart->id,
                  static_cast<size_t>(record_cnt), static_cast<int>(len), first, mpart->start_offset,
                  mpart->end_offset, orig_start);
  if (base_offset) *base_offset = first;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

// Finds the batch that contains an offset, seen from the leader or, with on_follower, within the
// follower's watermarks. The batch may begin before the offset asked for.
const ravlin_mock_msgset_s *ravlin_mock_msgset_find(const ravlin_mock_partition_t *mpart, int64_t offset,
                                                    bool on_follower) {
  int64_t lo = on_follower ? mpart->follower_start_offset : mpart->start_offset;
  int64_t hi = on_follower ? mpart->follower_end_offset : mpart->end_offset;
  // An offset equal to the end passes this test but matches no batch. Null therefore means either
  // out of range or nothing there yet, and a caller that has to tell them apart must compare with
  // the watermarks.
  if (offset < lo || offset > hi) return nullptr;
  for (const auto &ms : mpart->msgsets)
    if (offset >= ms.first_offset && offset <= ms.last_offset) return &ms;
  return nullptr;
}

ravlin_resp_err_t ravlin_mock_partition_leader_epoch_check(const ravlin_mock_partition_t *mpart, int32_t leader_epoch) {
  // A request that gives no epoch sends -1 and is not checked. Otherwise, with the partition at 3,
  // a request with 4 gets the unknown-epoch error and one with 2 is fenced.
  if (leader_epoch == -1 || leader_epoch == mpart->leader_epoch) return RAVLIN_RESP_ERR_NO_ERROR;
  return leader_epoch > mpart->leader_epoch ? RAVLIN_RESP_ERR_UNKNOWN_LEADER_EPOCH
                                            : RAVLIN_RESP_ERR_FENCED_LEADER_EPOCH;
}

int64_t ravlin_mock_partition_offset_for_leader_epoch(const ravlin_mock_partition_t *mpart, int32_t leader_epoch) {
  if (leader_epoch < 0) return -1;
  // Searched from the newest batch backwards, so the first match is the last batch of that epoch.
  // If epoch 1 wrote 0..9 and 10..14, the answer is 15. An epoch with no batch left in the log
  // gives -1, including one whose batches were trimmed.
  for (auto it = mpart->msgsets.rbegin(); it != mpart->msgsets.rend(); ++it)
    if (it->leader_epoch == leader_epoch) return it->last_offset + 1;
  return -1;
}

bool ravlin_mock_partition_next_leader_response(ravlin_mock_partition_t *mpart,
                                                ravlin_mock_partition_s::LeaderResponse *out) {
  // Each queued response is used once, in the order pushed. On false *out is left unchanged, and
  // the caller goes by the partition's real leader.
  if (mpart->leader_responses.empty()) return false;
  *out = mpart->leader_responses.front();
  mpart->leader_responses.pop_front();
  return true;
}

ravlin_mock_committed_offset_s *ravlin_mock_committed_offset_find(ravlin_mock_partition_t *mpart,
                                                                  const ravlin_proto_str_t *group) {
  if (!group->str) return nullptr;
  for (auto &c : mpart->committed_offsets)
    if (c.group.size() == static_cast<size_t>(group->len) && !std::memcmp(c.group.data(), group->str, c.group.size()))
      return &c;
  return nullptr;
}

// Each named group has one record per partition: a second commit overwrites the offset of the
// first. The record belongs to the partition.
ravlin_mock_committed_offset_s *ravlin_mock_commit_offset(ravlin_mock_partition_t *mpart,
                                                          const ravlin_proto_str_t *group, int64_t offset,
                                                          const ravlin_proto_str_t *metadata) {
  ravlin_mock_committed_offset_s *c = ravlin_mock_committed_offset_find(mpart, group);
  if (!c) {
    ravlin_mock_committed_offset_s fresh;
    if (group->str) fresh.group.assign(group->str, static_cast<size_t>(group->len));
    mpart->committed_offsets.push_front(std::move(fresh));
    c = &mpart->committed_offsets.front();
  }
  // Metadata given with length -1 is taken as a NUL-terminated string, otherwise the length
  // counts. A commit without metadata clears what an earlier one stored, so old metadata never
  // stands beside a new offset.
  if (metadata && metadata->str)
    c->metadata = metadata->len == -1 ? std::string(metadata->str)
                                      : std::string(metadata->str, static_cast<size_t>(metadata->len));
  else
    c->metadata.reset();
  c->offset = offset;
  ravlin_mock_dbg(mpart->topic->cluster, "Topic %s [%d] committing offset %" PRId64 " for group %.*s",
                  mpart->topic->name.c_str(), mpart->id, offset, static_cast<int>(c->group.size()), c->group.data());
  return c;
}

ravlin_mock_broker_t *ravlin_mock_cluster_get_coord(ravlin_mock_cluster_t *mcluster, int8_t key_type,
                                                    const ravlin_proto_str_t *key) {
  std::string k = key && key->str ? std::string(key->str, static_cast<size_t>(key->len)) : std::string();
  // An assignment made with ravlin_mock_coordinator_set wins over the hash. If it names a broker
  // that does not exist the result is null, which shows as a missing coordinator.
  for (const auto &c : mcluster->coords)
    if (c.type == key_type && c.key == k) return ravlin_mock_broker_find(mcluster, c.broker_id);
  if (mcluster->brokers.empty()) return nullptr;
  // Hashing the key makes the choice repeatable: the same key reaches the same broker as long as
  // the broker count is the same. A checksum of 10 with three brokers gives index 1, which is
  // broker 2. Whether that broker is up is not considered.
  uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(k.data()), static_cast<uInt>(k.size()));
  return mcluster->brokers[static_cast<uint32_t>(crc) % mcluster->brokers.size()].get();
}

int32_t ravlin_mock_cluster_controller_id(const ravlin_mock_cluster_t *mcluster) {
  // The first broker that is up acts as controller, so taking broker 1 down moves the role to
  // broker 2 and bringing it back returns it. With every broker down the result is -1.
  for (const auto &b : mcluster->brokers)
    if (b->up) return b->id; /* brokers are in id order */
  return -1;
}

/* ------------------------------------------------------------------------ */
/* Brokers and connections */

ravlin_mock_broker_t *ravlin_mock_broker_find(const ravlin_mock_cluster_t *mcluster, int32_t broker_id) {
  for (const auto &b : mcluster->brokers)
    if (b->id == broker_id) return b.get();
  return nullptr;
}

namespace {

void connection_io(ravlin_mock_cluster_t *mcluster, int fd, int events, void *opaque);
void listen_io(ravlin_mock_cluster_t *mcluster, int fd, int events, void *opaque);

// Creates and binds a socket but does not listen, so a port can be held while connections to it
// are refused. On success *sinp receives the address really bound; on failure it is unchanged and
// the socket is closed.
int broker_new_listener(ravlin_mock_cluster_t *mcluster, struct sockaddr_in *sinp) {
  struct sockaddr_in sin = *sinp;
  if (sin.sin_family == 0) sin.sin_family = AF_INET;
  int s = ravlin_socket_cb_generic(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr);
  if (s == -1) {
    ravlin_mock_log(mcluster, RAVLIN_LOG_CRIT, "Unable to create mock broker listen socket: %s", std::strerror(errno));
    return -1;
  }
  int on = 1;
  // Without this, binding the same port again when a broker is taken down could fail because of
  // its old connections still lingering in the kernel.
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1) {
    ravlin_mock_log(mcluster, RAVLIN_LOG_CRIT, "Failed to set SO_REUSEADDR on mock broker listen socket: %s",
                    std::strerror(errno));
    close(s);
    return -1;
  }
  if (bind(s, reinterpret_cast<const struct sockaddr *>(&sin), sizeof sin) == -1) {
    char a[64];
    addr2str(sin, a, sizeof a);
    ravlin_mock_log(mcluster, RAVLIN_LOG_CRIT, "Failed to bind mock broker socket to %s: %s", a, std::strerror(errno));
    close(s);
    return -1;
  }
  struct sockaddr_in bound {};
  socklen_t blen = sizeof bound;
  // When port 0 was asked for, the kernel has chosen one, and this is how it becomes known.
  // Writing it back lets a later call bind exactly that port again.
  if (getsockname(s, reinterpret_cast<struct sockaddr *>(&bound), &blen) == -1) {
    ravlin_mock_log(mcluster, RAVLIN_LOG_CRIT, "Failed to get mock broker socket name: %s", std::strerror(errno));
    close(s);
    return -1;
  }
  RAVLIN_ASSERT(mcluster->rk, bound.sin_family == AF_INET);
  // With an explicit port the broker must come back at the very address its clients already know,
  // so anything else is a fatal error.
  if (sin.sin_port != 0)
    RAVLIN_ASSERT(mcluster->rk, bound.sin_port == sin.sin_port && bound.sin_addr.s_addr == sin.sin_addr.s_addr);
  *sinp = bound;
  return s;
}

// Starts accepting on a socket that is already bound. The descriptor enters the poll set only
// after listen succeeds.
int broker_start_listener(ravlin_mock_broker_t *mrkb) {
  RAVLIN_ASSERT(mrkb->cluster->rk, mrkb->listen_s != -1);
  if (listen(mrkb->listen_s, 5) == -1) {
    ravlin_mock_log(mrkb->cluster, RAVLIN_LOG_CRIT, "Failed to listen on mock broker socket: %s", std::strerror(errno));
    return -1;
  }
  ravlin_mock_cluster_io_add(mrkb->cluster, mrkb->listen_s, listen_io, mrkb);
  return 0;
}

void listen_io(ravlin_mock_cluster_t *mcluster, int fd, int events, void *opaque) {
  auto *mrkb = static_cast<ravlin_mock_broker_t *>(opaque);
  if (events & (POLLERR | POLLHUP)) RAVLIN_CRASH(mcluster->rk, "Mock broker listen socket error");
  if (!(events & POLLIN)) return;
  struct sockaddr_in peer {};
  socklen_t plen = sizeof peer;
  int s = accept4(fd, reinterpret_cast<struct sockaddr *>(&peer), &plen, SOCK_CLOEXEC);
  if (s == -1) {
    ravlin_mock_log(mcluster, RAVLIN_LOG_ERR, "Failed to accept mock broker socket: %s", std::strerror(errno));
    return;
  }
  if (!mrkb->up) {
    close(s);
    return;
  }
  char errstr[128];
  // A transport has to belong to a client broker object, and the cluster's dummy broker stands in
  // for one on every server-side connection. On failure the socket has not been taken over, so it
  // is closed here.
  ravlin_transport_t *trans = ravlin_transport_new(mcluster->dummy_rkb, s, errstr, sizeof errstr);
  if (!trans) {
    ravlin_mock_log(mcluster, RAVLIN_LOG_ERR, "Failed to create transport for new mock connection: %s", errstr);
    close(s);
    return;
  }
  ravlin_transport_post_connect_setup(trans);
  // Held by raw pointer in the broker's list and freed only by ravlin_mock_connection_close. It
  // joins the poll set last, when everything its handler uses is in place.
  auto *mconn = new ravlin_mock_connection_t();
  mconn->broker = mrkb;
  mconn->transport = trans;
  mconn->peer = peer;
  addr2str(peer, mconn->peer_str, sizeof mconn->peer_str);
  ravlin_bufq_init(&mconn->outbufs);
  mrkb->connections.push_back(mconn);
  ravlin_mock_cluster_io_add(mcluster, s, connection_io, mconn);
  ravlin_mock_dbg(mcluster, "Broker %d: New connection from %s", mrkb->id, mconn->peer_str);
}

/* 1 with a complete request, 0 when more bytes are needed, -1 on failure. */
int connection_read_request(ravlin_mock_connection_t *mconn, ravlin_buf_t **rkbufp) {
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  ravlin_t *rk = mcluster->rk;
  // A request arrives over several calls. The partial buffer is parked in mconn->rxbuf between
  // them and goes through two stages: first the 12 header bytes, then the rest, whose length the
  // header gives.
  ravlin_buf_t *rkbuf = mconn->rxbuf;
  if (!rkbuf) {
    // Twelve bytes cover the size (4), ApiKey (2), version (2) and correlation id (4), all that is
    // needed to validate the request and make room for the rest.
    rkbuf = ravlin_buf_new(2, 12);
    rkbuf->rkb = ravlin_broker_keep(mcluster->dummy_rkb);
    rkbuf->parse_log_level = RAVLIN_LOG_ALERT;
    kes_buf_write_ensure_contig(&rkbuf->buf, 12);
    rkbuf->totlen = 12;
    mconn->rxbuf = rkbuf;
  }
  // Never take bytes beyond the current frame (the 12-byte header, then its rest).
  size_t need = rkbuf->totlen - kes_buf_len(&rkbuf->buf);
  char *p;
  size_t avail = kes_buf_get_writable(&rkbuf->buf, &p);
  RAVLIN_ASSERT(rk, avail > 0 && need > 0);
  ssize_t r = recv(mconn->transport->sock, p, std::min(avail, need), MSG_DONTWAIT);
  // Nothing to read right now is not a failure: the partial buffer stays and the next POLLIN goes
  // on with it. A result of 0, by contrast, means that the peer has closed.
  if (r == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  if (r <= 0) {
    ravlin_mock_dbg(mcluster, "Broker %d: Connection %s: receive failed: %s", mconn->broker->id, mconn->peer_str,
                    r == 0 ? "Disconnected" : std::strerror(errno));
    return -1;
  }
  // The bytes were received straight into the buffer's own space, so the null source just advances
  // the write position over them.
  kes_buf_write(&rkbuf->buf, nullptr, static_cast<size_t>(r));
  size_t have = kes_buf_len(&rkbuf->buf);
  if (have < rkbuf->totlen) return 0;

  // totlen is still 12 only in the header stage, since a full frame shorter than 14 bytes is
  // refused below.
  if (rkbuf->totlen == 12 && rkbuf->reqhdr.Size == 0) {
    kes_slice_init_full(&rkbuf->reader, &rkbuf->buf);
    ravlin_buf_read_i32(rkbuf, &rkbuf->reqhdr.Size);
    ravlin_buf_read_i16(rkbuf, &rkbuf->reqhdr.ApiKey);
    ravlin_buf_read_i16(rkbuf, &rkbuf->reqhdr.ApiVersion);
    ravlin_buf_read_i32(rkbuf, &rkbuf->reqhdr.CorrId);
    // The cast turns a negative key into a large one, -1 into 65535, so a single comparison covers
    // both ends. It has to come before the key is used as an index into api_handlers. On failure
    // the buffer stays in rxbuf, where closing the connection frees it.
    if (static_cast<uint16_t>(rkbuf->reqhdr.ApiKey) > RAVLIN_MOCK_API_MAX) {
      ravlin_buf_parse_fail(rkbuf, "Invalid ApiKey %hd from %s", rkbuf->reqhdr.ApiKey, mconn->peer_str);
      return -1;
    }
    const ravlin_mock_api_handler_t &h = mcluster->api_handlers[rkbuf->reqhdr.ApiKey];
    // A FlexVersion of -1 means that this API has no flexible versions. The flag is set before the
    // rest is parsed and is also what makes ravlin_mock_buf_new_response choose the flexible
    // layout.
    if (h.FlexVersion != -1 && rkbuf->reqhdr.ApiVersion >= h.FlexVersion) rkbuf->flags |= RAVLIN_OP_F_FLEXVER;
    // The size on the wire leaves out its own 4 bytes, so a size of 20 makes a frame of 24, of
    // which 12 are still to come. The sum is done in 64 bits because a size near the 32-bit limit
    // would overflow. The smallest frame let through is 14 bytes, the header and the client id's
    // length.
    int64_t total = static_cast<int64_t>(rkbuf->reqhdr.Size) + 4;
    if (total <= 13 || total > rk->conf.receive_message_max_bytes) {
      ravlin_buf_parse_fail(rkbuf, "Invalid request size %d from %s", rkbuf->reqhdr.Size, mconn->peer_str);
      return -1;
    }
    rkbuf->totlen = static_cast<size_t>(total);
    kes_buf_write_ensure_contig(&rkbuf->buf, rkbuf->totlen - 12);
    // Returns as if more bytes were needed, even if they have already arrived: poll reports them
    // again, and the next call reads the rest.
    return 0;
  }

  // The whole frame: the reader goes on after the 12 header bytes.
  kes_slice_init(&rkbuf->reader, &rkbuf->buf, 0, rkbuf->totlen);
  ravlin_buf_skip(rkbuf, 12);
  // A length of -1 stands for a null client id and 0 for an empty one; neither has bytes to skip.
  int16_t clen;
  ravlin_buf_read_i16(rkbuf, &clen);
  if (!rkbuf->err && clen < -1) {
    ravlin_buf_parse_fail(rkbuf, "Invalid ClientId length %hd from %s", clen, mconn->peer_str);
    return -1;
  }
  if (clen > 0) ravlin_buf_skip(rkbuf, static_cast<size_t>(clen));
  ravlin_buf_skip_tags(rkbuf);
  if (rkbuf->err) return -1;
  // Ownership passes to the caller. Clearing rxbuf makes the next call start a new frame and keeps
  // the close function from freeing this one a second time.
  mconn->rxbuf = nullptr;
  *rkbufp = rkbuf;
  return 1;
}

/* Calls the handler of one request; -1 closes the connection. */
int connection_dispatch(ravlin_mock_connection_t *mconn, ravlin_buf_t *rkbuf) {
  ravlin_mock_broker_t *mrkb = mconn->broker;
  ravlin_mock_cluster_t *mcluster = mrkb->cluster;
  int16_t key = rkbuf->reqhdr.ApiKey, ver = rkbuf->reqhdr.ApiVersion;
  const ravlin_mock_api_handler_t &h = mcluster->api_handlers[key];
  if (!h.cb) {
    ravlin_mock_log(mcluster, RAVLIN_LOG_ERR, "Broker %d: unsupported %sRequestV%hd from %s", mrkb->id,
                    ravlin_ApiKey2str(key), ver, mconn->peer_str);
    return -1;
  }
  // The ApiVersion request is let through whatever its version, so that its handler decides on the
  // answer; for other keys a version outside the range closes the connection.
  if (key != RAVLINP_ApiVersion && (ver < h.MinVersion || ver > h.MaxVersion)) {
    ravlin_mock_log(mcluster, RAVLIN_LOG_ERR, "Broker %d: unsupported %sRequest version %hd from %s", mrkb->id,
                    ravlin_ApiKey2str(key), ver, mconn->peer_str);
    return -1;
  }
  {
    // A request is recorded after it has passed the checks above and before its handler runs.
    // Refused requests do not show up in the list.
    std::lock_guard lk(mcluster->lock);
    if (mcluster->track_requests) mcluster->request_list.push_back({mrkb->id, key, ravlin_clock()});
  }
  ravlin_mock_dbg(mcluster, "Broker %d: Received %sRequestV%hd from %s", mrkb->id, ravlin_ApiKey2str(key), ver,
                  mconn->peer_str);
  // The handler borrows rkbuf: connection_io destroys it once this returns, so anything needed for
  // a delayed response has to be copied.
  return h.cb(mconn, rkbuf);
}

/* 1: all sent or waiting for a send time; 0: the socket took only part; -1: error. */
int connection_write_out(ravlin_mock_connection_t *mconn);

void write_out_tmr_cb(ravlin_timers_t *, void *arg) {
  auto *mconn = static_cast<ravlin_mock_connection_t *>(arg);
  // Sends nothing itself. It turns POLLOUT back on, and the poll loop then reaches
  // connection_write_out through connection_io.
  ravlin_mock_cluster_io_set_events(mconn->broker->cluster, mconn->transport->sock, POLLOUT);
}

int connection_write_out(ravlin_mock_connection_t *mconn) {
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  int64_t now = ravlin_clock();
  int64_t rtt = mconn->broker->rtt;
  while (ravlin_buf_t *resp = ravlin_bufq_first(&mconn->outbufs)) {
    // The later of the two times counts, and the broker's rtt is added: 1,000,000 and 1,200,000
    // with an rtt of 50,000 give 1,250,000. As the rtt is read at sending time, a new value also
    // applies to responses already queued.
    int64_t due = std::max(ravlin_mock_buf_send_at(resp), ravlin_mock_buf_earliest(resp)) + rtt;
    if (due > now) {
      // The first response that is not due holds back those behind it, which keeps the responses
      // in order. POLLOUT must go off while waiting, since a writable socket would otherwise make
      // poll return at once, over and over, until the timer fires.
      if (!ravlin_timer_is_started(&mcluster->timers, &mconn->write_tmr))
        ravlin_timer_start_oneshot(&mcluster->timers, &mconn->write_tmr, false, due - now, write_out_tmr_cb, mconn);
      ravlin_mock_cluster_io_clear_events(mcluster, mconn->transport->sock, POLLOUT);
      return 1;
    }
    char errstr[128];
    if (ravlin_transport_send(mconn->transport, &resp->reader, errstr, sizeof errstr) == -1) return -1;
    // The reader remembers how far it got and POLLOUT is still on, so the next writable event
    // continues with the remaining bytes of this response.
    if (kes_slice_remains(&resp->reader) > 0) return 0;
    ravlin_bufq_deq(&mconn->outbufs, resp);
    ravlin_buf_destroy(resp);
  }
  ravlin_mock_cluster_io_clear_events(mcluster, mconn->transport->sock, POLLOUT);
  return 1;
}

void connection_io(ravlin_mock_cluster_t *, int, int events, void *opaque) {
  auto *mconn = static_cast<ravlin_mock_connection_t *>(opaque);
  if (events & POLLIN) {
    // Serves requests back to back until no complete one is available or a handler sets the
    // connection to blocking. In that case the requests behind it stay unread until blocking is
    // lifted.
    while (!mconn->blocking) {
      ravlin_buf_t *rkbuf = nullptr;
      int r = connection_read_request(mconn, &rkbuf);
      if (r == 0) break;
      if (r == -1) {
        ravlin_mock_connection_close(mconn, "Read error");
        return;
      }
      int d = connection_dispatch(mconn, rkbuf);
      // Destroyed whatever the handler returned, and before a possible close, since
      // connection_dispatch takes no ownership.
      ravlin_buf_destroy(rkbuf);
      if (d == -1) {
        ravlin_mock_connection_close(mconn, "Parse error");
        // The connection has just been freed, so the rest of this function, which uses mconn, must
        // not run.
        return;
      }
    }
  }
  if (events & (POLLERR | POLLHUP)) {
    ravlin_mock_connection_close(mconn, "Disconnected");
    return;
  }
  if ((events & POLLOUT) && connection_write_out(mconn) == -1) ravlin_mock_connection_close(mconn, "Write error");
}

ravlin_resp_err_t broker_cmd(ravlin_mock_cluster_t *mcluster, ravlin_mock_broker_t *mrkb, ravlin_op_mock_s *cmd) {
  switch (cmd->cmd) {
    case RAVLIN_MOCK_CMD_BROKER_SET_UPDOWN: {
      bool up = cmd->lo != 0;
      // Taking down a broker that is already down must not touch its sockets: its listener is no
      // longer in the poll set, and removing it twice would crash.
      if (mrkb->up == up) break;
      if (!up) {
        // The old listener leaves the poll set before it is closed, because entries are found by
        // descriptor number and the new socket may be given the same number.
        ravlin_mock_cluster_io_del(mcluster, mrkb->listen_s);
        close(mrkb->listen_s);
        // Bound but not listening: the port stays ours and connections are refused.
        mrkb->listen_s = broker_new_listener(mcluster, &mrkb->addr);
        if (mrkb->listen_s == -1) RAVLIN_CRASH(mcluster->rk, "Unable to re-bind mock broker listen socket");
        while (!mrkb->connections.empty()) ravlin_mock_connection_close(mrkb->connections.front(), "Broker down");
      } else if (broker_start_listener(mrkb) == -1) {
        // The socket was bound when the broker went down, so coming up needs just listen. The
        // port, and with it the bootstrap string, stays the same.
        RAVLIN_CRASH(mcluster->rk, "Unable to listen on mock broker socket");
      }
      mrkb->up = up;
      break;
    }
    case RAVLIN_MOCK_CMD_BROKER_SET_RTT: {
      // The command carries ms, while the broker's rtt is in microseconds: 200 becomes 200000.
      // Each connection is then tried at once, as a shorter rtt can make waiting responses due
      // before their timer fires.
      mrkb->rtt = cmd->lo * 1000;
      std::vector<ravlin_mock_connection_t *> conns = mrkb->connections;
      for (ravlin_mock_connection_t *c : conns) connection_write_out(c);
      break;
    }
    case RAVLIN_MOCK_CMD_BROKER_SET_RACK:
      if (cmd->name)
        mrkb->rack = cmd->name;
      else
        mrkb->rack.reset();
      break;
    default:
      RAVLIN_CRASH(mcluster->rk, "unknown mock broker command");
  }
  return RAVLIN_RESP_ERR_NO_ERROR;
}

void broker_destroy(ravlin_mock_cluster_t *mcluster, ravlin_mock_broker_t *mrkb) {
  while (!mrkb->connections.empty()) ravlin_mock_connection_close(mrkb->connections.front(), "Destroying broker");
  if (mrkb->listen_s != -1) {
    // A broker set down keeps its socket bound but out of the poll set, and
    // ravlin_mock_cluster_io_del crashes on a descriptor it does not find.
    if (mrkb->up) ravlin_mock_cluster_io_del(mcluster, mrkb->listen_s);
    close(mrkb->listen_s);
    mrkb->listen_s = -1;
  }
}

}  // namespace

ravlin_buf_t *ravlin_mock_buf_new_response(const ravlin_buf_t *request) {
  ravlin_buf_t *resp = ravlin_buf_new(1, 100);
  // The request header is copied because the response needs its ApiKey and version later, for the
  // injected errors and the log, when the request may be gone.
  resp->reqhdr = request->reqhdr;
  ravlin_buf_write_i32(resp, 0); /* Size, written when sent */
  ravlin_buf_write_i32(resp, request->reqhdr.CorrId);
  // A flexible response has an empty tag section after the correlation id, one zero byte, so the
  // body begins at byte 9 instead of 8. The ApiVersion response leaves it out, since its reader
  // does not yet know which versions the broker speaks.
  if (request->flags & RAVLIN_OP_F_FLEXVER) {
    resp->flags |= RAVLIN_OP_F_FLEXVER;
    if (request->reqhdr.ApiKey != RAVLINP_ApiVersion) ravlin_buf_write_i8(resp, 0);
  }
  return resp;
}

// Finishes a response and queues it; the connection owns resp from here on. Call it once per
// response and on the cluster thread, as it changes the queue and the poll set without a lock.
void ravlin_mock_connection_send_response0(ravlin_mock_connection_t *mconn, ravlin_buf_t *resp, bool tags_written) {
  ravlin_mock_cluster_t *mcluster = mconn->broker->cluster;
  // Closes the body of a flexible response with an empty tag section, unless the handler says that
  // it wrote the tags itself.
  if ((resp->flags & RAVLIN_OP_F_FLEXVER) && !tags_written) ravlin_buf_write_i8(resp, 0);
  // Turns the delay left by ravlin_mock_next_request_error into a point in time. For a response
  // without a delay that is now.
  ravlin_mock_buf_send_at(resp) += ravlin_clock();
  // Done when the content is final, including the tag byte. The size leaves out its own four
  // bytes, so a buffer of 30 bytes announces 26.
  ravlin_buf_update_i32(resp, 0, static_cast<int32_t>(kes_buf_len(&resp->buf) - 4));
  ravlin_mock_dbg(mcluster, "Broker %d: Sending %sResponseV%hd to %s", mconn->broker->id,
                  ravlin_ApiKey2str(resp->reqhdr.ApiKey), resp->reqhdr.ApiVersion, mconn->peer_str);
  kes_slice_init_full(&resp->reader, &resp->buf);
  ravlin_bufq_enq(&mconn->outbufs, resp);
  ravlin_mock_cluster_io_set_events(mcluster, mconn->transport->sock, POLLOUT);
}

void ravlin_mock_connection_set_blocking(ravlin_mock_connection_t *mconn, bool blocking) {
  // Stops reading in two places: the flag ends the loop in connection_io, and dropping POLLIN
  // keeps poll from reporting the unread bytes. Once unblocked, poll reports bytes still in the
  // socket again. Sending is not affected.
  mconn->blocking = blocking;
  ravlin_mock_cluster_io_set_event(mconn->broker->cluster, mconn->transport->sock, !blocking, POLLIN);
}

void ravlin_mock_connection_close(ravlin_mock_connection_t *mconn, const char *reason) {
  ravlin_mock_broker_t *mrkb = mconn->broker;
  ravlin_mock_cluster_t *mcluster = mrkb->cluster;
  ravlin_mock_dbg(mcluster, "Broker %d: Connection from %s closed: %s", mrkb->id, mconn->peer_str, reason);
  // The consumer groups are told first, while the connection is still whole, so that they can let
  // go of it before it is freed.
  ravlin_mock_cgrps_connection_closed(mcluster, mconn);
  // The timer has mconn as its argument and must not fire after the delete below.
  ravlin_timer_stop(&mcluster->timers, &mconn->write_tmr, true);
  while (ravlin_buf_t *resp = ravlin_bufq_first(&mconn->outbufs)) {
    ravlin_bufq_deq(&mconn->outbufs, resp);
    ravlin_buf_destroy(resp);
  }
  if (mconn->rxbuf) ravlin_buf_destroy(mconn->rxbuf);
  // This needs the descriptor from the transport, so it has to come before the transport is
  // closed. After this function no pointer to the connection may be used, which is why its callers
  // return at once or read the list anew.
  ravlin_mock_cluster_io_del(mcluster, mconn->transport->sock);
  mrkb->connections.erase(std::find(mrkb->connections.begin(), mrkb->connections.end(), mconn));
  ravlin_transport_close(mconn->transport);
  delete mconn;
}

/* ------------------------------------------------------------------------ */
/* Commands and the thread */

namespace {

// Carries out one command on the cluster thread. Topics, partitions, brokers and coordinators are
// changed on that thread alone once it runs, so no lock is taken for them here.
ravlin_resp_err_t cluster_cmd(ravlin_mock_cluster_t *mcluster, ravlin_op_mock_s *cmd) {
  auto partition_lookup = [&](ravlin_mock_partition_t **mpartp) {
    // A missing topic is created just large enough for the partition: asking for partition 3
    // creates four. An existing topic is not enlarged, so a partition beyond its count gives the
    // unknown-partition error.
    ravlin_mock_topic_t *t = ravlin_mock_topic_get(mcluster, cmd->name, cmd->partition + 1);
    *mpartp = ravlin_mock_partition_find(t, cmd->partition);
    return *mpartp ? RAVLIN_RESP_ERR_NO_ERROR : RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
  };
  ravlin_mock_partition_t *mpart = nullptr;
  switch (cmd->cmd) {
    case RAVLIN_MOCK_CMD_TOPIC_SET_ERROR:
      ravlin_mock_topic_get(mcluster, cmd->name, -1)->err = cmd->err;
      return RAVLIN_RESP_ERR_NO_ERROR;
    case RAVLIN_MOCK_CMD_TOPIC_CREATE:
      if (ravlin_mock_topic_find(mcluster, cmd->name)) return RAVLIN_RESP_ERR_TOPIC_ALREADY_EXISTS;
      // These bounds are what ravlin_mock_topic_new relies on. A factor above the broker count is
      // allowed, because creation caps the number of replicas.
      if (cmd->lo < 1 || cmd->hi < 1 || cmd->lo > 100000) return RAVLIN_RESP_ERR__INVALID_ARG;
      ravlin_mock_topic_new(mcluster, cmd->name, static_cast<int>(cmd->lo), static_cast<int>(cmd->hi));
      return RAVLIN_RESP_ERR_NO_ERROR;
    case RAVLIN_MOCK_CMD_PART_SET_LEADER: {
      if (ravlin_resp_err_t err = partition_lookup(&mpart)) return err;
      ravlin_mock_broker_t *leader = nullptr;
      // A broker id of -1 leaves the partition without a leader. An unknown broker is refused
      // before anything has changed.
      if (cmd->broker_id != -1 && !(leader = ravlin_mock_broker_find(mcluster, cmd->broker_id)))
        return RAVLIN_RESP_ERR_BROKER_NOT_AVAILABLE;
      ravlin_mock_dbg(mcluster, "Set %s [%d] leader to %d", cmd->name, cmd->partition, cmd->broker_id);
      // The epoch goes up with every call, even if the leader stays the same, so requests that
      // still carry the old epoch are fenced.
      mpart->leader_epoch++;
      mpart->leader = leader;
      return RAVLIN_RESP_ERR_NO_ERROR;
    }
    case RAVLIN_MOCK_CMD_PART_SET_FOLLOWER:
      if (ravlin_resp_err_t err = partition_lookup(&mpart)) return err;
      ravlin_mock_dbg(mcluster, "Set %s [%d] preferred follower to %d", cmd->name, cmd->partition, cmd->broker_id);
      mpart->follower_id = cmd->broker_id;
      return RAVLIN_RESP_ERR_NO_ERROR;
    case RAVLIN_MOCK_CMD_PART_SET_FOLLOWER_WMARKS:
      if (ravlin_resp_err_t err = partition_lookup(&mpart)) return err;
      ravlin_mock_dbg(mcluster, "Set %s [%d] follower watermark offsets to %" PRId64 "..%" PRId64, cmd->name,
                      cmd->partition, cmd->lo, cmd->hi);
      // A bound of -1 follows the log and any other value pins it. For a log at 0..100, lo -1 and
      // hi 50 give a follower at 0..50, whose end stays at 50 when the log grows to 110.
      mpart->update_follower_start_offset = cmd->lo == -1;
      mpart->follower_start_offset = cmd->lo == -1 ? mpart->start_offset : cmd->lo;
      mpart->update_follower_end_offset = cmd->hi == -1;
      mpart->follower_end_offset = cmd->hi == -1 ? mpart->end_offset : cmd->hi;
      return RAVLIN_RESP_ERR_NO_ERROR;
    case RAVLIN_MOCK_CMD_PART_PUSH_LEADER_RESPONSE:
      if (ravlin_resp_err_t err = partition_lookup(&mpart)) return err;
      ravlin_mock_dbg(mcluster, "Push %s [%d] leader response: (%d, %d)", cmd->name, cmd->partition, cmd->leader_id,
                      cmd->leader_epoch);
      mpart->leader_responses.push_back({cmd->leader_id, cmd->leader_epoch});
      return RAVLIN_RESP_ERR_NO_ERROR;
    case RAVLIN_MOCK_CMD_BROKER_SET_UPDOWN:
    case RAVLIN_MOCK_CMD_BROKER_SET_RTT:
    case RAVLIN_MOCK_CMD_BROKER_SET_RACK:
      // Broker id -1 addresses all brokers, so a whole cluster can be taken down or slowed with
      // one command.
      if (cmd->broker_id == -1) {
        for (auto &b : mcluster->brokers)
          if (ravlin_resp_err_t err = broker_cmd(mcluster, b.get(), cmd)) return err;
        return RAVLIN_RESP_ERR_NO_ERROR;
      } else {
        ravlin_mock_broker_t *mrkb = ravlin_mock_broker_find(mcluster, cmd->broker_id);
        return mrkb ? broker_cmd(mcluster, mrkb, cmd) : RAVLIN_RESP_ERR_BROKER_NOT_AVAILABLE;
      }
    case RAVLIN_MOCK_CMD_COORD_SET: {
      int32_t type;
      if (!std::strcmp(cmd->name, "transaction"))
        type = 1;
      else if (!std::strcmp(cmd->name, "group"))
        type = 0;
      else
        return RAVLIN_RESP_ERR__INVALID_ARG;
      // An earlier entry for the same type and key is replaced, as the lookup stops at the first
      // match. The broker id is stored as given, without checking that such a broker exists.
      auto it = std::find_if(mcluster->coords.begin(), mcluster->coords.end(),
                             [&](const ravlin_mock_coord_s &c) { return c.type == type && c.key == cmd->str; });
      if (it != mcluster->coords.end()) mcluster->coords.erase(it);
      mcluster->coords.push_back({type, cmd->str, cmd->broker_id});
      return RAVLIN_RESP_ERR_NO_ERROR;
    }
    case RAVLIN_MOCK_CMD_APIVERSION_SET:
      // The partition field carries the ApiKey here and has to be checked before it indexes the
      // table. Only the version range changes; the handler for the key stays the same.
      if (cmd->partition < 0 || cmd->partition > RAVLIN_MOCK_API_MAX) return RAVLIN_RESP_ERR__INVALID_ARG;
      mcluster->api_handlers[cmd->partition].MinVersion = static_cast<int16_t>(cmd->lo);
      mcluster->api_handlers[cmd->partition].MaxVersion = static_cast<int16_t>(cmd->hi);
      return RAVLIN_RESP_ERR_NO_ERROR;
    case RAVLIN_MOCK_CMD_REQUESTED_METRICS_SET:
      // The new list replaces the old one as a whole, so a command with a count of 0 removes all
      // requested metrics.
      mcluster->metrics.clear();
      for (int64_t i = 0; i < cmd->hi; i++) mcluster->metrics.emplace_back(cmd->strs[i]);
      return RAVLIN_RESP_ERR_NO_ERROR;
    case RAVLIN_MOCK_CMD_TELEMETRY_PUSH_INTERVAL_SET:
      mcluster->telemetry_push_interval_ms = cmd->hi;
      return RAVLIN_RESP_ERR_NO_ERROR;
    case RAVLIN_MOCK_CMD_CGRP_CONSUMER_TARGET_ASSIGNMENT:
      // lo carries the address of the caller's object. That works because the sender waits for the
      // reply and the object outlives the command.
      ravlin_mock_cgrp_consumer_target_assignment_apply(
          mcluster, cmd->name, reinterpret_cast<const ravlin_mock_cgrp_consumer_target_assignment_t *>(cmd->lo));
      return RAVLIN_RESP_ERR_NO_ERROR;
    default:
      RAVLIN_CRASH(mcluster->rk, "unknown mock cluster command");
  }
}

ravlin_op_res_t cluster_op_serve(ravlin_t *, ravlin_q_t *, ravlin_op_t *rko, ravlin_q_cb_type_t, void *opaque) {
  auto *mcluster = static_cast<ravlin_mock_cluster_t *>(opaque);
  ravlin_resp_err_t err;
  switch (RAVLIN_OP_TYPE(rko)) {
    case RAVLIN_OP_TERMINATE:
      // The loop in cluster_thread_main sees this and leaves; the teardown follows there and not
      // in this callback.
      mcluster->run = false;
      err = RAVLIN_RESP_ERR_NO_ERROR;
      break;
    case RAVLIN_OP_MOCK:
      // Once the cluster is dead its topics and brokers are already freed, so a command must be
      // answered without reaching cluster_cmd.
      err = mcluster->dead ? RAVLIN_RESP_ERR__DESTROY : cluster_cmd(mcluster, rko->payload<ravlin_op_mock_s>());
      break;
    default:
      RAVLIN_CRASH(mcluster->rk, "unexpected op on the mock cluster's queue");
  }
  // Every op is answered, also after termination, because the sender waits for its reply without a
  // time limit.
  ravlin_op_reply(rko, err);
  return RAVLIN_OP_RES_HANDLED;
}

void cluster_op_io(ravlin_mock_cluster_t *, int fd, int, void *) {
  char buf[1024];
  // The bytes carry no meaning; they just make poll return. The pipe is non-blocking, so the loop
  // ends when it is empty. The ops themselves are served in the thread's main loop.
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

/* Frees everything the thread owns (but `ops`, which destroy still needs). */
void cluster_teardown(ravlin_mock_cluster_t *mcluster) {
  // Groups go first and topics before brokers, since partitions hold plain pointers to their
  // replicas and leader. The lock is taken for the last part alone, the data that application
  // threads also reach.
  ravlin_mock_cgrps_destroy(mcluster);
  mcluster->topics.clear();
  for (auto &b : mcluster->brokers) broker_destroy(mcluster, b.get());
  mcluster->brokers.clear();
  mcluster->coords.clear();
  std::lock_guard lk(mcluster->lock);
  mcluster->pids.clear();
  mcluster->errstacks.clear();
  mcluster->request_list.clear();
}

void cluster_thread_main(void *arg) {
  auto *mcluster = static_cast<ravlin_mock_cluster_t *>(arg);
  ravlin_set_thread_name("mock");
  ravlin_set_thread_sysname("rvl:mock");
  ravlin_thread_cnt_curr++;
  ravlin_interceptors_on_thread_start(mcluster->rk, RAVLIN_THREAD_BACKGROUND);
  if (mcluster->wakeup_fds[0] != -1) ravlin_mock_cluster_io_add(mcluster, mcluster->wakeup_fds[0], cluster_op_io, nullptr);
  mcluster->run = true;
  while (mcluster->run) {
    int64_t sleep_us = ravlin_timers_next(&mcluster->timers, 1000000, true);
    // Poll waits in whole ms, so the time to the next timer is rounded up: 300 microseconds become
    // 1 ms. Rounded down it would be 0, and the loop would spin until the timer is due. The wait
    // is at most a second.
    int r = poll(mcluster->fds.data(), mcluster->fds.size(), static_cast<int>((sleep_us + 999) / 1000));
    if (r == -1 && errno != EINTR) {
      ravlin_mock_log(mcluster, RAVLIN_LOG_CRIT, "Mock cluster failed to poll %d fds: %d: %s",
                      static_cast<int>(mcluster->fds.size()), r, std::strerror(errno));
      break;
    }
    // Commands run before the descriptors. One that closes connections removes their poll entries
    // together with the events just reported, so the loop below cannot call a handler for a freed
    // connection.
    ravlin_q_serve(mcluster->ops, 0, 0, RAVLIN_Q_CB_CALLBACK, cluster_op_serve, mcluster);
    int handled = 0;
    // The size is read anew each time because handlers add and remove entries. After an
    // interrupted poll r is -1, so no entry is visited, while commands and timers are still
    // served.
    for (size_t i = 0; mcluster->run && i < mcluster->fds.size() && handled < r; i++) {
      if (!mcluster->fds[i].revents) continue;
      handled++;
      // Copied before the call, since the handler may close this connection or accept a new one,
      // either of which changes both vectors underneath.
      int fd = mcluster->fds[i].fd, ev = mcluster->fds[i].revents;
      mcluster->fds[i].revents = 0;
      auto h = mcluster->handlers[i];
      h.cb(mcluster, fd, ev, h.opaque);
    }
    ravlin_timers_run(&mcluster->timers, 0);
  }
  // Removed here but closed in ravlin_mock_cluster_destroy, because the write end is still used to
  // signal ops queued after the loop has ended.
  if (mcluster->wakeup_fds[0] != -1) ravlin_mock_cluster_io_del(mcluster, mcluster->wakeup_fds[0]);
  cluster_teardown(mcluster);
  if (mcluster->run) {
    // The loop ended on a poll failure: answer commands until destroyed.
    mcluster->dead = true;
    while (mcluster->run) ravlin_q_serve(mcluster->ops, 1000, 0, RAVLIN_Q_CB_CALLBACK, cluster_op_serve, mcluster);
  }
  ravlin_interceptors_on_thread_exit(mcluster->rk, RAVLIN_THREAD_BACKGROUND);
  ravlin_thread_cnt_curr--;
}

// Hands a command to the cluster thread and waits for its result, so when a setter returns the
// change is in effect. The op is consumed on both paths.
ravlin_resp_err_t send_cmd(ravlin_mock_cluster_t *mcluster, ravlin_op_t *rko) {
  // On the cluster thread itself, in a callback for instance, waiting would never end, so the
  // command is refused with a state error.
  if (on_cluster_thread(mcluster)) {
    ravlin_op_destroy(rko);
    return RAVLIN_RESP_ERR__STATE;
  }
  return ravlin_op_err_destroy(ravlin_op_req(mcluster->ops, rko, -1));
}

ravlin_op_t *new_cmd(int32_t cmd) {
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_MOCK);
  rko->payload<ravlin_op_mock_s>()->cmd = cmd;
  return rko;
}

char *dup_str(const char *s) {
  // Null passes through as null; for the rack command it means that the rack is to be removed.
  if (!s) return nullptr;
  char *d = strdup(s);
  if (!d) RAVLIN_CRASH(nullptr, "out of memory");
  return d;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Creation and destruction */

extern "C" ravlin_mock_cluster_t *ravlin_mock_cluster_new(ravlin_t *rk, int broker_cnt) {
  if (broker_cnt < 1) {
    ravlin_log(rk, RAVLIN_LOG_ERR, "MOCK", "Mock cluster needs at least one broker, not %d", broker_cnt);
    return nullptr;
  }
  auto *mcluster = new ravlin_mock_cluster_t();
  mcluster->rk = rk;
  // The dummy broker connects to nothing. It is there because transports and buffers need a broker
  // to belong to, and the server side of the mock uses both.
  mcluster->dummy_rkb = ravlin_broker_add(rk, RAVLIN_INTERNAL, RAVLIN_PROTO_PLAINTEXT, "mock", 0, -1);
  if (!mcluster->dummy_rkb) {
    delete mcluster;
    return nullptr;
  }
  std::snprintf(mcluster->id, sizeof mcluster->id, "mockCluster%lx",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(mcluster) >> 2));
  mcluster->defaults.replication_factor = std::min(broker_cnt, 3);
  // Each cluster has its own copy of the table, so ravlin_mock_set_apiversion changes the versions
  // of this cluster and of no other.
  std::memcpy(mcluster->api_handlers, ravlin_mock_api_handler_table(), sizeof mcluster->api_handlers);
  mcluster->pids.reserve(16);

  auto fail = [mcluster]() -> ravlin_mock_cluster_t * {
    for (auto &b : mcluster->brokers) broker_destroy(mcluster, b.get());
    mcluster->brokers.clear();
    if (mcluster->ops) ravlin_q_destroy_owner(mcluster->ops);
    ravlin_timers_destroy(&mcluster->timers);
    for (int fd : mcluster->wakeup_fds)
      if (fd != -1) close(fd);
    // The thread handle is taken out before the broker is told to end and released, as the broker
    // object may be gone by the time of the join.
    std::thread t = std::move(mcluster->dummy_rkb->thread);
    ravlin_q_enq(mcluster->dummy_rkb->ops, ravlin_op_new(RAVLIN_OP_TERMINATE));
    ravlin_broker_destroy(mcluster->dummy_rkb);
    if (t.joinable()) t.join();
    delete mcluster;
    return nullptr;
  };

  for (int i = 1; i <= broker_cnt; i++) {
    auto mrkb = std::make_unique<ravlin_mock_broker_t>();
    // Ids start at 1, so broker i sits at index i - 1. The list stays in this order, on which the
    // choice of controller depends.
    mrkb->id = i;
    mrkb->cluster = mcluster;
    mrkb->addr.sin_family = AF_INET;
    mrkb->addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    mrkb->listen_s = broker_new_listener(mcluster, &mrkb->addr);
    if (mrkb->listen_s == -1) return fail();
    // Taken from the address the listener wrote back, so it is the port really bound.
    mrkb->port = ntohs(mrkb->addr.sin_port);
    ravlin_mock_broker_t *b = mrkb.get();
    mcluster->brokers.push_back(std::move(mrkb));
    if (broker_start_listener(b) == -1) return fail();
  }

  mcluster->ops = ravlin_q_new(rk);
  mcluster->ops->serve = cluster_op_serve;
  mcluster->ops->opaque = mcluster;
  ravlin_timers_init(&mcluster->timers, rk, mcluster->ops);

  // Queueing an op writes a byte to the pipe, which makes poll return at once. If the pipe cannot
  // be made the cluster still works, but a command may then wait up to a second, the longest poll.
  if (pipe2(mcluster->wakeup_fds, O_NONBLOCK | O_CLOEXEC) == -1) {
    ravlin_mock_log(mcluster, RAVLIN_LOG_ERR, "Failed to setup mock cluster wake-up fds: %s", std::strerror(errno));
    mcluster->wakeup_fds[0] = mcluster->wakeup_fds[1] = -1;
  } else {
    // A small pipe is enough, as one unread byte already wakes the thread. The kernel rounds the
    // size up, and a refusal does no harm.
    fcntl(mcluster->wakeup_fds[0], F_SETPIPE_SZ, 100);
    fcntl(mcluster->wakeup_fds[1], F_SETPIPE_SZ, 100);
    // Static because the queue is given its address and uses it long after this function has
    // returned.
    static const char one = 1;
    ravlin_q_io_event_enable(mcluster->ops, mcluster->wakeup_fds[1], &one, 1);
  }

  char errstr[128];
  if (!ravlin_thread_create(&mcluster->thread, 0, cluster_thread_main, mcluster, errstr, sizeof errstr)) {
    ravlin_mock_log(mcluster, RAVLIN_LOG_CRIT, "Failed to create mock cluster thread: %s", errstr);
    return fail();
  }
  mcluster->thread_id = mcluster->thread.get_id();

  for (const auto &b : mcluster->brokers) {
    char entry[160];
    std::snprintf(entry, sizeof entry, "%s%s:%hu", mcluster->bootstraps.empty() ? "" : ",", b->host, b->port);
    mcluster->bootstraps += entry;
  }
  ravlin_mock_dbg(mcluster, "Mock cluster %s bootstrap.servers=%s", mcluster->id, mcluster->bootstraps.c_str());
  rk->mock_cluster_cnt++;
  return mcluster;
}

// Ends the cluster in a fixed order: the mock thread, the dummy broker with its thread, and then
// the queue, timers and pipe that those used. Call it from another thread than the cluster's, as
// it waits for that thread, and do not use the cluster afterwards.
extern "C" void ravlin_mock_cluster_destroy(ravlin_mock_cluster_t *mcluster) {
  ravlin_t *rk = mcluster->rk;
  ravlin_mock_dbg(mcluster, "Destroying cluster");
  RAVLIN_ASSERT(rk, rk->mock_cluster_cnt.load() > 0);
  rk->mock_cluster_cnt--;
  // Waits for the reply, which shows that the thread has taken the request; the join then waits
  // for the teardown as well.
  ravlin_op_err_destroy(ravlin_op_req2(mcluster->ops, RAVLIN_OP_TERMINATE));
  try {
    mcluster->thread.join();
  } catch (const std::system_error &) {
    RAVLIN_CRASH(rk, "failed to join mock thread");
  }
  // Moved out first for the same reason as in the failure path of creation: releasing the
  // reference may free the broker before its thread is joined.
  std::thread t = std::move(mcluster->dummy_rkb->thread);
  ravlin_q_enq(mcluster->dummy_rkb->ops, ravlin_op_new(RAVLIN_OP_TERMINATE));
  ravlin_broker_destroy(mcluster->dummy_rkb);
  try {
    if (t.joinable()) t.join();
  } catch (const std::system_error &) {
    RAVLIN_CRASH(rk, "failed to join mock dummy broker thread");
  }
  // Disabled and purged only now, because the thread served this queue to its very end. Purging
  // disposes of ops that arrived too late to be served.
  ravlin_q_disable(mcluster->ops);
  ravlin_q_purge(mcluster->ops);
  ravlin_q_destroy(mcluster->ops);
  ravlin_timers_destroy(&mcluster->timers);
  for (int fd : mcluster->wakeup_fds)
    if (fd != -1) close(fd);
  delete mcluster;
}

extern "C" ravlin_t *ravlin_mock_cluster_handle(const ravlin_mock_cluster_t *mcluster) { return mcluster->rk; }
extern "C" ravlin_mock_cluster_t *ravlin_handle_mock_cluster(const ravlin_t *rk) { return rk->mock_cluster; }
extern "C" const char *ravlin_mock_cluster_bootstraps(const ravlin_mock_cluster_t *mcluster) {
  // The string belongs to the cluster and is valid until the cluster is destroyed. It does not
  // change when brokers go down or come up, as they keep their ports.
  return mcluster->bootstraps.c_str();
}

/* ------------------------------------------------------------------------ */
/* Commands */

extern "C" void ravlin_mock_topic_set_error(ravlin_mock_cluster_t *mcluster, const char *topic, ravlin_resp_err_t err) {
  ravlin_op_t *rko = new_cmd(RAVLIN_MOCK_CMD_TOPIC_SET_ERROR);
  rko->payload<ravlin_op_mock_s>()->name = dup_str(topic);
  rko->payload<ravlin_op_mock_s>()->err = err;
  // The result is dropped, since this function returns nothing: a call made from the cluster
  // thread has no effect and does not say so.
  send_cmd(mcluster, rko);
}

extern "C" ravlin_resp_err_t ravlin_mock_topic_create(ravlin_mock_cluster_t *mcluster, const char *topic,
                                                    int partition_cnt, int replication_factor) {
  ravlin_op_t *rko = new_cmd(RAVLIN_MOCK_CMD_TOPIC_CREATE);
  rko->payload<ravlin_op_mock_s>()->name = dup_str(topic);
  // For this command lo carries the number of partitions and hi the replication factor; the limits
  // are checked on the cluster thread.
  rko->payload<ravlin_op_mock_s>()->lo = partition_cnt;
  rko->payload<ravlin_op_mock_s>()->hi = replication_factor;
  return send_cmd(mcluster, rko);
}

namespace {
// Shared by the partition commands. lo and hi are also stored as leader id and leader epoch,
// because the command for leader responses reads those fields while the watermark command reads lo
// and hi; the others ignore both pairs.
ravlin_resp_err_t partition_cmd(ravlin_mock_cluster_t *mcluster, int32_t cmd, const char *topic, int32_t partition,
                                int32_t broker_id, int64_t lo, int64_t hi) {
  ravlin_op_t *rko = new_cmd(cmd);
  auto *p = rko->payload<ravlin_op_mock_s>();
  p->name = dup_str(topic);
  p->partition = partition;
  p->broker_id = broker_id;
  p->lo = lo;
  p->hi = hi;
  p->leader_id = static_cast<int32_t>(lo);
  p->leader_epoch = static_cast<int32_t>(hi);
  return send_cmd(mcluster, rko);
}

// Shared by the broker commands, which use lo for the up/down state or the rtt and name for the
// rack. Fields a command does not need are passed as 0 or null.
ravlin_resp_err_t broker_cmd_send(ravlin_mock_cluster_t *mcluster, int32_t cmd, int32_t broker_id, int64_t lo,
                                  const char *name) {
  ravlin_op_t *rko = new_cmd(cmd);
  rko->payload<ravlin_op_mock_s>()->broker_id = broker_id;
  rko->payload<ravlin_op_mock_s>()->lo = lo;
  rko->payload<ravlin_op_mock_s>()->name = dup_str(name);
  return send_cmd(mcluster, rko);
}
}  // namespace

extern "C" ravlin_resp_err_t ravlin_mock_partition_set_leader(ravlin_mock_cluster_t *mcluster, const char *topic,
                                                            int32_t partition, int32_t broker_id) {
  return partition_cmd(mcluster, RAVLIN_MOCK_CMD_PART_SET_LEADER, topic, partition, broker_id, 0, 0);
}

extern "C" ravlin_resp_err_t ravlin_mock_partition_set_follower(ravlin_mock_cluster_t *mcluster, const char *topic,
                                                              int32_t partition, int32_t broker_id) {
  return partition_cmd(mcluster, RAVLIN_MOCK_CMD_PART_SET_FOLLOWER, topic, partition, broker_id, 0, 0);
}

extern "C" ravlin_resp_err_t ravlin_mock_partition_set_follower_wmarks(ravlin_mock_cluster_t *mcluster,
                                                                     const char *topic, int32_t partition,
                                                                     int64_t lo, int64_t hi) {
  // The broker id plays no part in this command, so -1 is passed. For lo and hi, -1 means to
  // follow the log.
  return partition_cmd(mcluster, RAVLIN_MOCK_CMD_PART_SET_FOLLOWER_WMARKS, topic, partition, -1, lo, hi);
}

extern "C" ravlin_resp_err_t ravlin_mock_partition_push_leader_response(ravlin_mock_cluster_t *mcluster,
                                                                      const char *topic, int partition,
                                                                      int32_t leader_id, int32_t leader_epoch) {
  return partition_cmd(mcluster, RAVLIN_MOCK_CMD_PART_PUSH_LEADER_RESPONSE, topic, partition, -1, leader_id,
                       leader_epoch);
}

// Existing connections are closed and new ones refused until ravlin_mock_broker_set_up. The
// broker's topics and logs are kept, and partitions it leads do not get a new leader.
extern "C" ravlin_resp_err_t ravlin_mock_broker_set_down(ravlin_mock_cluster_t *mcluster, int32_t broker_id) {
  return broker_cmd_send(mcluster, RAVLIN_MOCK_CMD_BROKER_SET_UPDOWN, broker_id, 0, nullptr);
}

extern "C" ravlin_resp_err_t ravlin_mock_broker_set_up(ravlin_mock_cluster_t *mcluster, int32_t broker_id) {
  return broker_cmd_send(mcluster, RAVLIN_MOCK_CMD_BROKER_SET_UPDOWN, broker_id, 1, nullptr);
}

// The rtt is added to the time of every response the broker sends, on top of any delay injected
// with an error.
extern "C" ravlin_resp_err_t ravlin_mock_broker_set_rtt(ravlin_mock_cluster_t *mcluster, int32_t broker_id,
                                                      int rtt_ms) {
  return broker_cmd_send(mcluster, RAVLIN_MOCK_CMD_BROKER_SET_RTT, broker_id, rtt_ms, nullptr);
}

extern "C" ravlin_resp_err_t ravlin_mock_broker_set_rack(ravlin_mock_cluster_t *mcluster, int32_t broker_id,
                                                       const char *rack) {
  return broker_cmd_send(mcluster, RAVLIN_MOCK_CMD_BROKER_SET_RACK, broker_id, 0, rack);
}

extern "C" ravlin_resp_err_t ravlin_mock_coordinator_set(ravlin_mock_cluster_t *mcluster, const char *key_type,
                                                       const char *key, int32_t broker_id) {
  ravlin_op_t *rko = new_cmd(RAVLIN_MOCK_CMD_COORD_SET);
  // The key type has to be exactly "transaction" or "group"; any other text is answered with an
  // invalid-argument error.
  rko->payload<ravlin_op_mock_s>()->name = dup_str(key_type);
  rko->payload<ravlin_op_mock_s>()->str = dup_str(key);
  rko->payload<ravlin_op_mock_s>()->broker_id = broker_id;
  return send_cmd(mcluster, rko);
}

extern "C" ravlin_resp_err_t ravlin_mock_set_apiversion(ravlin_mock_cluster_t *mcluster, int16_t ApiKey,
                                                      int16_t MinVersion, int16_t MaxVersion) {
  ravlin_op_t *rko = new_cmd(RAVLIN_MOCK_CMD_APIVERSION_SET);
  rko->payload<ravlin_op_mock_s>()->partition = ApiKey;
  rko->payload<ravlin_op_mock_s>()->lo = MinVersion;
  rko->payload<ravlin_op_mock_s>()->hi = MaxVersion;
  return send_cmd(mcluster, rko);
}

extern "C" ravlin_resp_err_t ravlin_mock_telemetry_set_requested_metrics(ravlin_mock_cluster_t *mcluster,
                                                                       char **metrics, size_t metrics_cnt) {
  ravlin_op_t *rko = new_cmd(RAVLIN_MOCK_CMD_REQUESTED_METRICS_SET);
  auto *p = rko->payload<ravlin_op_mock_s>();
  p->hi = static_cast<int64_t>(metrics_cnt);
  // With a count of 0 strs is left alone and the command empties the list. Otherwise the op gets
  // its own copy of each string, and str_cnt records how many there are.
  if (metrics_cnt) {
    p->strs = static_cast<char **>(std::calloc(metrics_cnt, sizeof(char *)));
    if (!p->strs) RAVLIN_CRASH(mcluster->rk, "out of memory");
    p->str_cnt = metrics_cnt;
    for (size_t i = 0; i < metrics_cnt; i++) p->strs[i] = dup_str(metrics[i]);
  }
  return send_cmd(mcluster, rko);
}

extern "C" ravlin_mock_cgrp_consumer_target_assignment_t *ravlin_mock_cgrp_consumer_target_assignment_new(
    char **member_ids, int member_cnt, ravlin_topic_partition_list_t **assignment) {
  auto *ta = new ravlin_mock_cgrp_consumer_target_assignment_t();
  // member_ids and assignment are parallel arrays, and so are the vectors built from them, which
  // is why a member with a null list still gets an empty entry. Everything is copied, so the
  // caller may free its arguments right away; the result is freed with the destroy function below.
  for (int i = 0; i < member_cnt; i++) {
    ta->member_ids.emplace_back(member_ids[i] ? member_ids[i] : "");
    ravlin_mock_tplist_t l;
    for (int j = 0; assignment[i] && j < assignment[i]->cnt; j++) {
      const ravlin_topic_partition_t &e = assignment[i]->elems[j];
      ravlin_mock_tp_s tp;
      tp.topic = e.topic ? e.topic : "";
      tp.partition = e.partition;
      l.push_back(std::move(tp));
    }
    ta->assignment.push_back(std::move(l));
  }
  return ta;
}

extern "C" void ravlin_mock_cgrp_consumer_target_assignment_destroy(ravlin_mock_cgrp_consumer_target_assignment_t *ta) {
  delete ta;
}

extern "C" ravlin_resp_err_t ravlin_mock_cgrp_consumer_target_assignment(
    ravlin_mock_cluster_t *mcluster, const char *group_id, const ravlin_mock_cgrp_consumer_target_assignment_t *ta) {
  ravlin_op_t *rko = new_cmd(RAVLIN_MOCK_CMD_CGRP_CONSUMER_TARGET_ASSIGNMENT);
  auto *cmd = rko->payload<ravlin_op_mock_s>();
  cmd->name = dup_str(group_id);
  // The pointer travels as an integer and the object is not copied here. It needs to stay alive
  // until this call returns, which is after the thread has applied it; it remains the caller's to
  // destroy.
  cmd->lo = reinterpret_cast<int64_t>(ta);
  return send_cmd(mcluster, rko);
}

extern "C" ravlin_resp_err_t ravlin_mock_telemetry_set_push_interval(ravlin_mock_cluster_t *mcluster,
                                                                   int64_t push_interval_ms) {
  ravlin_op_t *rko = new_cmd(RAVLIN_MOCK_CMD_TELEMETRY_PUSH_INTERVAL_SET);
  // Carried in hi, in ms, and stored by the cluster thread as given, without a range check.
  rko->payload<ravlin_op_mock_s>()->hi = push_interval_ms;
  return send_cmd(mcluster, rko);
}
