// Socket transport and request transmission: the broker thread's
// non-blocking connection, the output, wait-response and retry queues, the
// framing and correlation of responses, retries and request time-outs.
#include "broker/ravlin_transport.h"

#include <endian.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_queue.h"
#include "kes/kesmurmur2.h"
#include "sasl/ravlin_sasl.h"
#include "ssl/ravlin_ssl.h"
#include "telemetry/ravlin_telemetry.h"

// Carries a broker thread's requests to the socket and matches the responses to them.
// ravlin_broker_buf_enq0 puts a request on outbufs, ravlin_transport_io_serve polls, and io_event
// leads by broker state to the connection steps or to ravlin_send and ravlin_recv. A sent request
// waits on waitresps until a response with its correlation id arrives or
// ravlin_broker_timeout_scan fails it; a retry waits on retrybufs and then returns to outbufs.
// These queues belong to the broker thread, so other threads hand their buffers over as ops. The
// pointer below names the transport this thread is working on, and closing that transport clears
// it.
thread_local ravlin_transport_t *ravlin_curr_transport = nullptr;

namespace {

// The configuration holds the socket callbacks under another type, and they are cast to these
// signatures before the call, so a change here must match what the application registers.
typedef int(socket_cb_t)(int domain, int type, int protocol, void *opaque);
typedef int(connect_cb_t)(int sockfd, const struct sockaddr *addr, int addrlen, const char *id,
                          void *opaque);
typedef int(closesocket_cb_t)(int sockfd, void *opaque);

// An application that supplies its own sockets may also have to dispose of them, so its callback
// replaces close() entirely.
void close_socket(ravlin_t *rk, int s) {
  if (rk->conf.closesocket_cb)
    reinterpret_cast<closesocket_cb_t *>(rk->conf.closesocket_cb)(s, rk->conf.opaque);
  else
    close(s);
}

}  // namespace

void ravlin_transport_init(void) {}

/* ------------------------------------------------------------------------ */
/* Connection */

ravlin_transport_t *ravlin_transport_new(ravlin_broker_t *rkb, int s, char *errstr, size_t errstr_size) {
  // On success the transport owns the socket and ravlin_transport_close closes it. On failure the
  // socket is still open and the caller must close it.
  ravlin_t *rk = rkb->rk;
  int on = 1;
  // The options from here to the receive buffer size are tuning: a failure is logged and the
  // connection goes on. Only the switch to non-blocking mode below is required.
  if (rk->conf.socket_keepalive_enable &&
      setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == -1)
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "SOCKET", "Failed to set SO_KEEPALIVE: %s", std::strerror(errno));
  if (rk->conf.socket_nagle_disable && setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == -1)
    ravlin_rkb_log(rkb, RAVLIN_LOG_WARNING, "NAGLE", "Failed to disable Nagle (TCP_NODELAY) on socket: %s",
                   std::strerror(errno));
  if (rk->conf.socket_send_buffer_bytes &&
      setsockopt(s, SOL_SOCKET, SO_SNDBUF, &rk->conf.socket_send_buffer_bytes,
                 sizeof rk->conf.socket_send_buffer_bytes) == -1)
    ravlin_rkb_log(rkb, RAVLIN_LOG_WARNING, "SNDBUF", "Failed to set socket send buffer size to %i: %s",
                   rk->conf.socket_send_buffer_bytes, std::strerror(errno));
  if (rk->conf.socket_receive_buffer_bytes &&
      setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rk->conf.socket_receive_buffer_bytes,
                 sizeof rk->conf.socket_receive_buffer_bytes) == -1)
    ravlin_rkb_log(rkb, RAVLIN_LOG_WARNING, "RCVBUF", "Failed to set socket receive buffer size to %i: %s",
                   rk->conf.socket_receive_buffer_bytes, std::strerror(errno));
  // A blocking socket would hold the broker thread in connect() and stop it from serving its other
  // work. The flags are read first so that the others set on the socket survive.
  int fl = fcntl(s, F_GETFL, 0);
  if (fl == -1 || fcntl(s, F_SETFL, fl | O_NONBLOCK) == -1) {
    std::snprintf(errstr, errstr_size, "Failed to set socket non-blocking: %s", std::strerror(errno));
    return nullptr;
  }
  auto *rktrans = new ravlin_transport_s();
  rktrans->rkb = rkb;
  rktrans->sock = s;
  return rktrans;
}

// Returns while the connect is still under way; the outcome comes later as a poll event that
// io_event handles in the CONNECT state. A null return means it failed at once, with the reason in
// errstr and the socket closed.
ravlin_transport_t *ravlin_transport_connect(ravlin_broker_t *rkb, const struct sockaddr_storage *sinx,
                                             char *errstr, size_t errstr_size) {
  ravlin_t *rk = rkb->rk;
  int s = reinterpret_cast<socket_cb_t *>(rk->conf.socket_cb)(sinx->ss_family, SOCK_STREAM,
                                                              IPPROTO_TCP, rk->conf.opaque);
  if (s == -1) {
    std::snprintf(errstr, errstr_size, "Failed to create socket: %s", std::strerror(errno));
    return nullptr;
  }
  ravlin_transport_t *rktrans = ravlin_transport_new(rkb, s, errstr, errstr_size);
  if (!rktrans) {
    // No transport took the socket over, so it is closed directly; further down
    // ravlin_transport_close does it, since the transport then owns the socket.
    close_socket(rk, s);
    return nullptr;
  }

  ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "CONNECT", "Connecting to %s (%s) with socket %i",
                 kes_sockaddr2str(sinx, KES_SOCKADDR2STR_F_PORT | KES_SOCKADDR2STR_F_FAMILY),
                 ravlin_secproto_names[rkb->proto], s);

  int r;
  int errnox = 0;
  if (rk->conf.connect_cb) {
    // nodename can change under the broker's lock, and the callback gets a pointer to it, so the
    // lock is held until the callback returns.
    std::lock_guard lk(rkb->lock);
    r = reinterpret_cast<connect_cb_t *>(rk->conf.connect_cb)(
        s, reinterpret_cast<const struct sockaddr *>(sinx),
        static_cast<int>(kes_sockaddr_len(sinx)), rkb->nodename, rk->conf.opaque);
    // The callback returns the error number itself, not -1 with errno. It must return 0 for a
    // connect in progress, because EINPROGRESS is translated only in the branch below.
    errnox = r;
  } else {
    r = connect(s, reinterpret_cast<const struct sockaddr *>(sinx), kes_sockaddr_len(sinx));
    if (r == -1) {
      errnox = errno;
      if (errnox == EINPROGRESS) r = 0;
    }
  }
  if (r != 0) {
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "CONNECT", "Couldn't connect to %s: %s (%i)",
                   kes_sockaddr2str(sinx, KES_SOCKADDR2STR_F_PORT | KES_SOCKADDR2STR_F_FAMILY),
                   std::strerror(errnox), errnox);
    std::snprintf(errstr, errstr_size, "Failed to connect to broker at %s: %s",
                  kes_sockaddr2str(sinx, KES_SOCKADDR2STR_F_PORT), std::strerror(errnox));
    ravlin_transport_close(rktrans);
    return nullptr;
  }

  rktrans->pfd[0].fd = s;
  rktrans->pfd_cnt = 1;
  // The second poll slot lets another thread interrupt the wait. Without a wake-up descriptor
  // pfd_cnt stays 1 and poll() ignores the slot.
  if (rkb->wakeup_fd[0] != -1) {
    rktrans->pfd[1].fd = rkb->wakeup_fd[0];
    rktrans->pfd[1].events = POLLIN;
    rktrans->pfd_cnt = 2;
  }
  ravlin_transport_poll_set(rktrans, POLLOUT); /* the connect's completion */
  return rktrans;
}

// Reads back the buffer sizes the kernel really granted, which may differ from those asked for.
// They limit how many bytes one plain send or receive moves.
void ravlin_transport_post_connect_setup(ravlin_transport_t *rktrans) {
  ravlin_broker_t *rkb = rktrans->rkb;
  socklen_t slen = sizeof rktrans->rcvbuf_size;
  if (getsockopt(rktrans->sock, SOL_SOCKET, SO_RCVBUF, &rktrans->rcvbuf_size, &slen) == -1) {
    ravlin_rkb_log(rkb, RAVLIN_LOG_WARNING, "RCVBUF", "Failed to get socket receive buffer size: %s: assuming 1MB",
                   std::strerror(errno));
    rktrans->rcvbuf_size = 1024 * 1024;
  } else if (rktrans->rcvbuf_size < 1024 * 64) {
    // A floor keeps small kernel buffers from causing many tiny system calls: a reported 16384
    // becomes 65536.
    rktrans->rcvbuf_size = 1024 * 64;
  }
  slen = sizeof rktrans->sndbuf_size;
  if (getsockopt(rktrans->sock, SOL_SOCKET, SO_SNDBUF, &rktrans->sndbuf_size, &slen) == -1) {
    ravlin_rkb_log(rkb, RAVLIN_LOG_WARNING, "RCVBUF", "Failed to get socket send buffer size: %s: assuming 1MB",
                   std::strerror(errno));
    rktrans->sndbuf_size = 1024 * 1024;
  } else if (rktrans->sndbuf_size < 1024 * 64) {
    rktrans->sndbuf_size = 1024 * 64;
  }
}

// Changes what the next poll() asks of the socket. The wake-up slot is not touched and keeps the
// POLLIN it got at connect.
void ravlin_transport_poll_set(ravlin_transport_t *rktrans, int event) {
  rktrans->pfd[0].events = static_cast<short>(rktrans->pfd[0].events | event);
}

void ravlin_transport_poll_clear(ravlin_transport_t *rktrans, int event) {
  rktrans->pfd[0].events = static_cast<short>(rktrans->pfd[0].events & ~event);
}

// A null errstr means the connection succeeded.
void ravlin_transport_connect_done(ravlin_transport_t *rktrans, const char *errstr) {
  ravlin_curr_transport = rktrans;
  ravlin_broker_connect_done(rktrans->rkb, errstr);
}

// Ends the traffic both ways but keeps the descriptor, so its number cannot be reused while the
// transport still refers to it; ravlin_transport_close releases it.
void ravlin_transport_shutdown(ravlin_transport_t *rktrans) { shutdown(rktrans->sock, SHUT_RDWR); }

// Frees the transport, a partly received frame included, so the caller must drop its pointer. SSL
// and SASL are closed first, while the socket is still open.
void ravlin_transport_close(ravlin_transport_t *rktrans) {
  ravlin_curr_transport = rktrans;
  if (rktrans->ssl) ravlin_transport_ssl_close(rktrans);
  ravlin_sasl_close(rktrans);
  if (rktrans->recv_buf) ravlin_buf_destroy(rktrans->recv_buf);
  if (rktrans->sock != -1) close_socket(rktrans->rkb->rk, rktrans->sock);
  // Without this the thread would keep a pointer to freed memory.
  if (ravlin_curr_transport == rktrans) ravlin_curr_transport = nullptr;
  delete rktrans;
}

/* The name and id an interceptor is shown: the main thread may rename a logical broker (a coordinator
 * handed to another node) while this thread sends, so both are copied under the broker's lock. */
static int32_t ident_for_interceptors(ravlin_broker_t *rkb, char *name, size_t size) {
  std::lock_guard lk(rkb->lock);
  std::snprintf(name, size, "%s", rkb->name);
  return rkb->nodeid;
}

void ravlin_transport_request_sent(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf) {
  // Leaves early so that a send without interceptors costs neither the lock nor the copy of the
  // name.
  if (!kes_list_cnt(&rkb->rk->conf.interceptors.on_request_sent)) return;
  char name[sizeof rkb->name];
  int32_t nodeid = ident_for_interceptors(rkb, name, sizeof name);
  ravlin_interceptors_on_request_sent(rkb->rk, rkb->transport ? rkb->transport->sock : -1, name, nodeid,
                                      rkbuf->reqhdr.ApiKey, rkbuf->reqhdr.ApiVersion, rkbuf->corrid,
                                      kes_slice_size(&rkbuf->reader));
}

/* ------------------------------------------------------------------------ */
/* Plain send and receive */

ssize_t ravlin_transport_send(ravlin_transport_t *rktrans, kes_slice_t *slice, char *errstr,
                              size_t errstr_size) {
  // Returns the bytes taken, 0 when the socket cannot take more now, or -1 with errstr set. The
  // SSL path is expected to give the same results, as ravlin_send does not tell them apart.
  if (rktrans->ssl) {
    ravlin_curr_transport = rktrans;
    return ravlin_transport_ssl_send(rktrans, slice, errstr, errstr_size);
  }
  struct iovec iov[1024];
  struct msghdr msg {};
  size_t iovlen = 0;
  // Gathers the segments of the request without copying them, at most 1024 of them and about one
  // socket buffer of bytes; what is left over goes out in a later call.
  kes_slice_get_iov(slice, iov, &iovlen, sizeof iov / sizeof iov[0],
                    static_cast<size_t>(rktrans->sndbuf_size > 0 ? rktrans->sndbuf_size : 1024 * 1024));
  msg.msg_iov = iov;
  msg.msg_iovlen = iovlen;
  // Writing to a connection the peer has closed would raise SIGPIPE and by default end the
  // process; MSG_NOSIGNAL turns that into an ordinary error.
  ssize_t r = sendmsg(rktrans->sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (r == -1) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    std::snprintf(errstr, errstr_size, "%s", std::strerror(errno));
    return -1;
  }
  if (static_cast<size_t>(r) > kes_slice_remains(slice))
    RAVLIN_CRASH(rktrans->rkb->rk, "BUG: wrote more bytes than available in slice");
  // Moves the read position past the bytes the kernel took, copying nothing. After a short write
  // the next call therefore continues in the middle of the request.
  kes_slice_read(slice, nullptr, static_cast<size_t>(r));
  return r;
}

ssize_t ravlin_transport_recv(ravlin_transport_t *rktrans, kes_buf_t *rbuf, char *errstr,
                              size_t errstr_size) {
  // Returns the bytes received, 0 when none are waiting, or -1 with errstr set.
  if (rktrans->ssl) {
    ravlin_curr_transport = rktrans;
    return ravlin_transport_ssl_recv(rktrans, rbuf, errstr, errstr_size);
  }
  struct iovec iov[1024];
  struct msghdr msg {};
  size_t iovlen = 0;
  // Reads straight into the space the caller has reserved in rbuf. The framing relies on this
  // limit: by reserving only the current message, a caller never reads into the next one.
  kes_buf_get_write_iov(rbuf, iov, &iovlen, sizeof iov / sizeof iov[0],
                        static_cast<size_t>(rktrans->rcvbuf_size > 0 ? rktrans->rcvbuf_size : 1024 * 1024));
  msg.msg_iov = iov;
  msg.msg_iovlen = iovlen;
  ssize_t r = recvmsg(rktrans->sock, &msg, MSG_DONTWAIT);
  if (r == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  // A return of 0 is the peer's orderly close, and a reset is treated alike. ravlin_recv compares
  // the text with "Disconnected", so the wording is part of the contract.
  if (r == 0 || (r == -1 && errno == ECONNRESET)) {
    std::snprintf(errstr, errstr_size, "Disconnected");
    return -1;
  }
  if (r == -1) {
    std::snprintf(errstr, errstr_size, "%s", std::strerror(errno));
    return -1;
  }
  // The bytes are already in place; this only advances the write position over them.
  kes_buf_write(rbuf, nullptr, static_cast<size_t>(r));
  return r;
}

// Reads one frame with a 4-byte length in front. Returns 1 and gives the buffer to the caller, 0
// when more is needed, or -1 on error. A partial frame stays in rktrans->recv_buf between calls.
int ravlin_transport_framed_recv(ravlin_transport_t *rktrans, ravlin_buf_t **rkbufp, char *errstr,
                                 size_t errstr_size) {
  ravlin_buf_t *rkbuf = rktrans->recv_buf;
  if (!rkbuf) {
    rkbuf = ravlin_buf_new(1, 4);
    // Room for the length alone, so that the first read cannot take in part of the body before its
    // size is known.
    kes_buf_write_ensure(&rkbuf->buf, 4, 4);
    rktrans->recv_buf = rkbuf;
  }
  ssize_t r = ravlin_transport_recv(rktrans, &rkbuf->buf, errstr, errstr_size);
  if (r == 0) return 0;
  if (r == -1) return -1;

  if (rkbuf->totlen == 0) {
    if (kes_buf_len(&rkbuf->buf) < 4) return 0;
    kes_slice_t slice;
    kes_slice_init_full(&slice, &rkbuf->buf);
    uint32_t be;
    if (kes_slice_read(&slice, &be, 4) != 4) {
      std::snprintf(errstr, errstr_size, "Frame header parsing failed: %s",
                    ravlin_err2str(RAVLIN_RESP_ERR__UNDERFLOW));
      return -1;
    }
    int32_t len = static_cast<int32_t>(be32toh(be));
    // The negative case must be caught before the length is cast to size_t, where it would become
    // a huge size.
    if (len < 0 || len > rktrans->rkb->rk->conf.receive_message_max_bytes) {
      std::snprintf(errstr, errstr_size, "Invalid frame size %d", len);
      return -1;
    }
    // totlen includes the length field: a length of 100 gives 104, and the reader handed out below
    // covers bytes 4 to 103.
    rkbuf->totlen = 4 + static_cast<size_t>(len);
    // An empty frame is already complete. Returning here would wait for bytes that never come, so
    // it falls through and is delivered with an empty reader.
    if (len > 0) {
      kes_buf_write_ensure_contig(&rkbuf->buf, static_cast<size_t>(len));
      return 0;
    }
  }
  if (kes_buf_len(&rkbuf->buf) == rkbuf->totlen) {
    kes_slice_init(&rkbuf->reader, &rkbuf->buf, 4, rkbuf->totlen - 4);
    *rkbufp = rkbuf;
    rktrans->recv_buf = nullptr;
    return 1;
  }
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Poll and readiness */

namespace {

// Takes one step for the events poll() reported, chosen by broker state. Calls that fail or finish
// the connection can change the state and the transport, so the branches return right after them.
void io_event(ravlin_transport_t *rktrans, int events) {
  ravlin_broker_t *rkb = rktrans->rkb;
  char errstr[512];
  switch (rkb->state) {
    case RAVLIN_BROKER_STATE_CONNECT: {
      if (!(events & (POLLOUT | POLLERR | POLLHUP))) return;
      char nodename[256];
      ravlin_broker_nodename_copy(rkb, nodename, sizeof nodename);
      // A non-blocking connect also reports the socket writable when it failed; only SO_ERROR
      // tells the two apart.
      int sockerr = 0;
      socklen_t len = sizeof sockerr;
      if (getsockopt(rktrans->sock, SOL_SOCKET, SO_ERROR, &sockerr, &len) == -1) {
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "SO_ERROR", "Failed to get socket error: %s",
                       std::strerror(errno));
        ravlin_broker_fail(rkb, RAVLIN_LOG_ERR, RAVLIN_RESP_ERR__TRANSPORT,
                           "Connect to %s failed: unable to get status from socket %d: %s",
                           nodename, rktrans->sock, std::strerror(errno));
        return;
      }
      if (sockerr != 0) {
        // Names the address that was tried when the broker has resolved ones, since a host name
        // can stand for several, and the node name otherwise.
        std::snprintf(errstr, sizeof errstr, "Connect to %s failed: %s",
                      rkb->addresses
                          ? kes_sockaddr2str(&rkb->addresses->addrs[rkb->addresses->curr],
                                             KES_SOCKADDR2STR_F_PORT | KES_SOCKADDR2STR_F_FAMILY)
                          : nodename,
                      std::strerror(sockerr));
        ravlin_transport_connect_done(rktrans, errstr);
        return;
      }
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "CONNECT", "Connected to %s",
                     rkb->addresses
                         ? kes_sockaddr2str(&rkb->addresses->addrs[rkb->addresses->curr],
                                            KES_SOCKADDR2STR_F_PORT | KES_SOCKADDR2STR_F_FAMILY)
                         : nodename);
      ravlin_transport_post_connect_setup(rktrans);
      if (rkb->proto == RAVLIN_PROTO_SSL || rkb->proto == RAVLIN_PROTO_SASL_SSL) {
        {
          // The state changes under the lock, and before the handshake starts, so that the
          // following events reach the SSL_HANDSHAKE case.
          std::lock_guard lk(rkb->lock);
          ravlin_broker_set_state(rkb, RAVLIN_BROKER_STATE_SSL_HANDSHAKE);
        }
        if (ravlin_transport_ssl_connect(rkb, rktrans, errstr, sizeof errstr) == -1)
          ravlin_transport_connect_done(rktrans, errstr);
        return;
      }
      ravlin_transport_connect_done(rktrans, nullptr);
      return;
    }
    case RAVLIN_BROKER_STATE_SSL_HANDSHAKE: {
      RAVLIN_ASSERT(rkb->rk, rktrans->ssl != nullptr);
      int r = ravlin_transport_ssl_handshake(rktrans);
      // A hangup is reported only when the handshake step returned 0, so that a step which ended
      // otherwise is not followed by a second report.
      if (r == 0 && (events & POLLHUP))
        ravlin_broker_conn_closed(rkb, RAVLIN_RESP_ERR__TRANSPORT, "Disconnected");
      return;
    }
    case RAVLIN_BROKER_STATE_AUTH_LEGACY:
      if (ravlin_sasl_io_event(rktrans, events, errstr, sizeof errstr) == -1) {
        // A time-out while sending says nothing about the credentials, so it counts as a transport
        // error and not as an authentication failure.
        ravlin_broker_fail(rkb, RAVLIN_LOG_ERR,
                           rktrans->sasl_send_timed_out ? RAVLIN_RESP_ERR__TRANSPORT : RAVLIN_RESP_ERR__AUTHENTICATION,
                           "SASL authentication failure: %s", errstr);
        return;
      }
      // The SASL step may have replaced or closed the transport, so the hangup is acted on only if
      // rktrans is still the broker's.
      if (rkb->transport == rktrans && (events & POLLHUP))
        ravlin_broker_fail(rkb, RAVLIN_LOG_ERR, RAVLIN_RESP_ERR__AUTHENTICATION, "Disconnected");
      return;
    case RAVLIN_BROKER_STATE_UP:
    case RAVLIN_BROKER_STATE_UPDATE:
    case RAVLIN_BROKER_STATE_APIVERSION_QUERY:
    case RAVLIN_BROKER_STATE_AUTH_HANDSHAKE:
    case RAVLIN_BROKER_STATE_AUTH_REQ:
      if (events & POLLIN) {
        // Reads until nothing more is waiting. The state is checked before each round because the
        // response callbacks run inside ravlin_recv and may take the broker down.
        while (rkb->state >= RAVLIN_BROKER_STATE_UP && ravlin_recv(rkb) > 0)
          ;
        if (rkb->state == RAVLIN_BROKER_STATE_DOWN) return;
      }
      // Comes after the reading, so that responses the peer sent before it closed are still
      // delivered.
      if (events & POLLHUP) {
        ravlin_broker_conn_closed(rkb, RAVLIN_RESP_ERR__TRANSPORT, "Disconnected");
        return;
      }
      if (events & POLLOUT)
        while (ravlin_send(rkb) > 0)
          ;
      return;
    default:
      RAVLIN_CRASH(rkb->rk, "bad state");
  }
}

}  // namespace

// Waits up to timeout_ms for the socket or a wake-up and handles what came. Returns 0 on a
// time-out or a failed poll(), and 1 otherwise, even if only the wake-up descriptor fired.
int ravlin_transport_io_serve(ravlin_transport_t *rktrans, int timeout_ms) {
  ravlin_broker_t *rkb = rktrans->rkb;
  ravlin_curr_transport = rktrans;
  // A socket is writable most of the time, so asking for POLLOUT without need would make poll()
  // return at once and spin. It is asked for during a connect, or when requests are queued and the
  // in-flight limit leaves room: with max_inflight 5 and 5 requests waiting for responses it is
  // not.
  if (rkb->state == RAVLIN_BROKER_STATE_CONNECT ||
      (rkb->state > RAVLIN_BROKER_STATE_SSL_HANDSHAKE &&
       ravlin_bufq_cnt(&rkb->waitresps) < rkb->max_inflight && ravlin_bufq_cnt(&rkb->outbufs) > 0))
    ravlin_transport_poll_set(rktrans, POLLOUT);
  ravlin_transport_poll_set(rktrans, POLLIN);

  rktrans->pfd[0].revents = 0;
  if (rktrans->pfd_cnt > 1) rktrans->pfd[1].revents = 0;
  int r = poll(rktrans->pfd, static_cast<nfds_t>(rktrans->pfd_cnt), timeout_ms);
  if (r <= 0) return 0;

  if (rktrans->pfd_cnt > 1 && (rktrans->pfd[1].revents & POLLIN)) {
    char buf[1024];
    // Many wake-ups may have piled up. They are all read away, since any byte left would end the
    // next poll() at once.
    while (read(rktrans->pfd[1].fd, buf, sizeof buf) > 0)
      ;
  }
  if (rktrans->pfd[0].revents) {
    int events = rktrans->pfd[0].revents;
    // Events are asked for afresh each round. Clearing them before io_event lets a handler request
    // one for the next round; doing it afterwards would erase that request.
    ravlin_transport_poll_clear(rktrans, POLLOUT | POLLIN);
    io_event(rktrans, events);
  }
  return 1;
}

/* ------------------------------------------------------------------------ */
/* Putting requests on the output queue */

void ravlin_broker_buf_enq0(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf) {
  // Both first sends and due retries come through here. The buffer gets a new enqueue time and
  // time-out and is placed by priority.
  ravlin_assert_broker_thread(rkb);
  int64_t now = ravlin_clock();
  // With sparse connections an idle broker stays unconnected in INIT; the first request queued is
  // what starts the connection.
  if (rkb->rk->conf.enable_sparse_connections && rkb->state == RAVLIN_BROKER_STATE_INIT) {
    rkb->persistconn_internal++;
    std::lock_guard lk(rkb->lock);
    ravlin_broker_set_state(rkb, RAVLIN_BROKER_STATE_TRY_CONNECT);
  }
  // A retried buffer may still carry the flag from its previous send. The time-out scan uses it to
  // choose between ts_sent and ts_enq, so it must be off while the buffer is queued.
  rkbuf->flags &= ~RAVLIN_OP_F_SENT;
  rkbuf->ts_enq = now;
  ravlin_buf_calc_timeout(rkb->rk, rkbuf, now);

  if (rkbuf->prio == 0) {
    ravlin_bufq_enq(&rkb->outbufs, rkbuf);
    return;
  }
  // Never overtake a request of higher or equal priority, nor one that has
  // begun to be written on this connection.
  ravlin_buf_t *at;
  // A buffer that has a correlation id may be partly on the wire and is passed over. With unsent
  // priorities 2, 0, 0 queued, a new priority 1 goes in before the first 0.
  for (at = rkb->outbufs.first; at; at = at->link_next)
    if (at->prio < rkbuf->prio && at->corrid == 0) break;
  ravlin_bufq_insert_before(&rkb->outbufs, at, rkbuf);
}

// May be called from any thread. The buffer is handed over here, and its result arrives through
// resp_cb, so the caller must not use it afterwards.
void ravlin_broker_buf_enq_replyq(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf, ravlin_replyq_t replyq,
                                  ravlin_resp_cb_t *resp_cb, void *opaque) {
  RAVLIN_ASSERT(rkb->rk, rkbuf->rkb == rkb);
  if (resp_cb) {
    rkbuf->replyq = replyq;
    rkbuf->resp_cb = resp_cb;
    rkbuf->opaque = opaque;
  } else {
    // A reply queue without a callback would never be used or released, so the combination is
    // refused.
    RAVLIN_ASSERT(rkb->rk, !replyq.q);
  }
  // A request that is built later has no content to finish yet; ravlin_send finalizes it after the
  // build.
  if (!(rkbuf->flags & RAVLIN_OP_F_NEED_MAKE)) ravlin_buf_finalize(rkb->rk, rkbuf);

  if (ravlin_broker_is_thread(rkb)) {
    // The internal broker has no connection to send on, so the request fails at once instead of
    // waiting for its time-out.
    if (rkb->source == RAVLIN_INTERNAL)
      ravlin_buf_callback(rkb->rk, rkb, RAVLIN_RESP_ERR__TRANSPORT, nullptr, rkbuf);
    else
      ravlin_broker_buf_enq0(rkb, rkbuf);
    return;
  }
  // The output queue belongs to the broker thread, so from any other thread the buffer travels
  // there in an op.
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_XMIT_BUF);
  rko->payload<ravlin_op_xbuf_s>()->rkbuf = rkbuf;
  ravlin_q_enq(rkb->ops, rko);
}

// The shorter way for requests the broker thread makes itself: no reply queue is set and no
// hand-over to another thread is needed.
void ravlin_broker_buf_enq1(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf, ravlin_resp_cb_t *resp_cb,
                            void *opaque) {
  ravlin_assert_broker_thread(rkb);
  rkbuf->resp_cb = resp_cb;
  rkbuf->opaque = opaque;
  ravlin_buf_finalize(rkb->rk, rkbuf);
  ravlin_broker_buf_enq0(rkb, rkbuf);
}

/* ------------------------------------------------------------------------ */
/* Transmission */

namespace {

bool request_supported(ravlin_broker_t *rkb, const ravlin_buf_t *rkbuf) {
  // A request that names features needs every one of those bits, and its version is then not
  // compared. Other requests must have a version within the broker's range; with no list known
  // they count as unsupported.
  if (rkbuf->features) return (rkb->features & static_cast<uint32_t>(rkbuf->features)) ==
                              static_cast<uint32_t>(rkbuf->features);
  ravlin_ApiVersion_t key = {rkbuf->reqhdr.ApiKey, 0, 0};
  const auto *api = static_cast<const ravlin_ApiVersion_t *>(
      rkb->api_versions ? bsearch(&key, rkb->api_versions, rkb->api_version_cnt,
                                  sizeof(*rkb->api_versions), ravlin_ApiVersion_key_cmp)
                        : nullptr);
  return api && rkbuf->reqhdr.ApiVersion >= api->MinVer && rkbuf->reqhdr.ApiVersion <= api->MaxVer;
}

/* The next correlation id: wraps explicitly (signed overflow is not an
 * option) and skips 0, which means "none". */
int32_t next_corrid(ravlin_broker_t *rkb) {
  rkb->corrid = rkb->corrid == INT32_MAX ? 1 : rkb->corrid + 1;
  return rkb->corrid;
}

// Rests on the numeric order of the states: a new state placed above UP would be allowed to send.
bool can_send_state(int state) {
  return state >= RAVLIN_BROKER_STATE_UP;
}

}  // namespace

// Writes queued requests until the queue is empty, the in-flight limit is reached or the socket is
// full. Returns the number sent in full, 0 also after a partial write, or -1 once the broker has
// been failed.
int ravlin_send(ravlin_broker_t *rkb) {
  ravlin_assert_broker_thread(rkb);
  int cnt = 0;
  if (!can_send_state(rkb->state)) return 0;

  // Callbacks run inside the loop and may change the state or drop the transport, so both are
  // checked again for each request.
  while (can_send_state(rkb->state) && rkb->transport) {
    if (ravlin_bufq_cnt(&rkb->waitresps) >= rkb->max_inflight) break;
    // The request is only looked at, not removed. One that is partly written has to stay at the
    // head so that its remaining bytes go out before any other request.
    ravlin_buf_t *rkbuf = rkb->outbufs.first;
    if (!rkbuf) break;
    size_t pre_of = kes_slice_offset(&rkbuf->reader);

    // Building is put off until the request reaches the head of the queue on a usable connection.
    // Clearing the flag makes it happen once, even when the write then takes several calls.
    if (rkbuf->flags & RAVLIN_OP_F_NEED_MAKE) {
      ravlin_resp_err_t err = rkbuf->make_req_cb(rkb, rkbuf, rkbuf->make_opaque);
      rkbuf->flags &= ~RAVLIN_OP_F_NEED_MAKE;
      // The build's argument is released whether the build succeeded or not, and cleared so that
      // nothing releases it again.
      if (rkbuf->make_opaque && rkbuf->free_make_opaque_cb) rkbuf->free_make_opaque_cb(rkbuf->make_opaque);
      rkbuf->make_opaque = nullptr;
      if (err) {
        ravlin_bufq_deq(&rkb->outbufs, rkbuf);
        ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER | RAVLIN_DBG_PROTOCOL, "MAKEREQ",
                       "Failed to make %sRequest: %s", ravlin_ApiKey2str(rkbuf->reqhdr.ApiKey),
                       ravlin_err2str(err));
        ravlin_buf_callback(rkb->rk, rkb, err, nullptr, rkbuf);
        continue;
      }
      ravlin_buf_finalize(rkb->rk, rkbuf);
    }

    // ApiVersion requests are exempt because their answer is what supplies the version list
    // checked here.
    if (rkbuf->reqhdr.ApiKey != RAVLINP_ApiVersion && !request_supported(rkb, rkbuf)) {
      ravlin_bufq_deq(&rkb->outbufs, rkbuf);
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER | RAVLIN_DBG_PROTOCOL, "UNSUPPORTED",
                     "Failing %sResponse (v%hd, %zu bytes, CorrId %d): request not supported by "
                     "broker (missing api.version.request=false or incorrect "
                     "broker.version.fallback config?)",
                     ravlin_ApiKey2str(rkbuf->reqhdr.ApiKey), rkbuf->reqhdr.ApiVersion,
                     rkbuf->totlen, rkbuf->reshdr.CorrId);
      ravlin_buf_callback(rkb->rk, rkb, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, nullptr, rkbuf);
      continue;
    }

    // The id is assigned at the first write and kept while the rest goes out. An id from an
    // earlier connection is replaced, and then nothing may have been written yet, since a new
    // connection cannot start in the middle of a request.
    if (rkbuf->corrid == 0 || rkbuf->connid != rkb->connid) {
      RAVLIN_ASSERT(rkb->rk, kes_slice_offset(&rkbuf->reader) == 0);
      rkbuf->corrid = next_corrid(rkb);
      // The id follows the 4-byte size, the 2-byte ApiKey and the 2-byte ApiVersion: 4 + 2 + 2 =
      // 8.
      ravlin_buf_update_i32(rkbuf, 8, rkbuf->corrid);
      rkbuf->connid = rkb->connid;
    }

    char errstr[128];
    ssize_t r = ravlin_transport_send(rkb->transport, &rkbuf->reader, errstr, sizeof errstr);
    if (r == -1) {
      rkb->c.tx_err++;
      ravlin_broker_fail(rkb, RAVLIN_LOG_ERR, RAVLIN_RESP_ERR__TRANSPORT, "Send failed: %s", errstr);
      return -1;
    }
    int64_t now = ravlin_clock();
    rkb->c.tx_bytes += static_cast<uint64_t>(r);
    rkb->c.tx++;
    rkb->ts_send = now;

    // The socket took part of the request or nothing. Returning 0 and not cnt stops the sending
    // loop in io_event; the request stays queued, so the next poll asks for POLLOUT again.
    if (kes_slice_remains(&rkbuf->reader) > 0) {
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_PROTOCOL, "SEND",
                     "Sent partial %sRequest (v%hd, %zd+%zd/%zu bytes, CorrId %d)",
                     ravlin_ApiKey2str(rkbuf->reqhdr.ApiKey), rkbuf->reqhdr.ApiVersion,
                     static_cast<ssize_t>(pre_of), r, kes_slice_size(&rkbuf->reader), rkbuf->corrid);
      return 0;
    }

    ravlin_rkb_dbg(rkb, RAVLIN_DBG_PROTOCOL, "SEND", "Sent %sRequest (v%hd, %zu bytes @ %zu, CorrId %d)",
                   ravlin_ApiKey2str(rkbuf->reqhdr.ApiKey), rkbuf->reqhdr.ApiVersion,
                   kes_slice_size(&rkbuf->reader), pre_of, rkbuf->corrid);
    // The key indexes a counter array, so one outside its bounds is sent but not counted.
    if (rkbuf->reqhdr.ApiKey >= 0 && rkbuf->reqhdr.ApiKey < RAVLINP__NUM)
      rkb->c.reqtype[rkbuf->reqhdr.ApiKey]++;
    ravlin_transport_request_sent(rkb, rkbuf);
    ravlin_bufq_deq(&rkb->outbufs, rkbuf);
    rkbuf->flags |= RAVLIN_OP_F_SENT;
    rkbuf->ts_sent = now;
    kes_avg_add(&rkb->avg_outbuf_latency, rkbuf->ts_sent - rkbuf->ts_enq);
    kes_avg_add(&rkb->telemetry.outbuf_latency, rkbuf->ts_sent - rkbuf->ts_enq);

    // Only the step from 0 to 1 blocking requests is announced. ravlin_recv and the time-out scan
    // take the count down again and announce the step back to 0.
    if ((rkbuf->flags & RAVLIN_OP_F_BLOCKING) && rkb->blocking_cnt.fetch_add(1) == 0)
      ravlin_brokers_broadcast_state_change(rkb->rk);

    // No answer will come, so the request is complete as soon as it is written; on waitresps it
    // could only time out.
    if (rkbuf->flags & RAVLIN_OP_F_NO_RESPONSE)
      ravlin_buf_callback(rkb->rk, rkb, RAVLIN_RESP_ERR_NO_ERROR, nullptr, rkbuf);
    else
      ravlin_bufq_enq(&rkb->waitresps, rkbuf);
    cnt++;
  }
  return cnt;
}

/* ------------------------------------------------------------------------ */
/* Reception */

int ravlin_recv(ravlin_broker_t *rkb) {
  // Returns 1 when bytes arrived, even if the response is not whole yet, 0 when nothing was
  // waiting, and -1 after the connection was given up. An incomplete response stays in
  // rkb->recv_buf for the next call.
  ravlin_assert_broker_thread(rkb);
  ravlin_resp_err_t err = RAVLIN_RESP_ERR__BAD_MSG;
  char errstr[512];
  std::snprintf(errstr, sizeof errstr, "Protocol parse failure");

  ravlin_buf_t *rkbuf = rkb->recv_buf;
  if (!rkbuf) {
    rkbuf = ravlin_buf_new(2, 8);
    // Only the size and the correlation id are read at first, so that the read cannot run into a
    // following response.
    kes_buf_write_ensure(&rkbuf->buf, 8, 8);
    rkb->recv_buf = rkbuf;
  }

  ssize_t r = ravlin_transport_recv(rkb->transport, &rkbuf->buf, errstr, sizeof errstr);
  if (r == 0) return 0;
  if (r == -1) {
    err = RAVLIN_RESP_ERR__TRANSPORT;
    rkb->c.rx_err++;
    goto fail;
  }
  rkb->ts_recv = ravlin_clock();

  if (rkbuf->totlen == 0) {
    if (kes_buf_len(&rkbuf->buf) < 8) return 0;
    kes_slice_t hdr;
    kes_slice_init_full(&hdr, &rkbuf->buf);
    uint32_t be[2];
    kes_slice_read(&hdr, be, 8);
    rkbuf->reshdr.Size = static_cast<int32_t>(be32toh(be[0]));
    rkbuf->reshdr.CorrId = static_cast<int32_t>(be32toh(be[1]));
    // Size counts the 4-byte correlation id but not itself, so anything below 4 is malformed. The
    // upper limit keeps a bad size from causing a huge allocation.
    if (rkbuf->reshdr.Size < 4 || rkbuf->reshdr.Size > rkb->rk->conf.receive_message_max_bytes) {
      std::snprintf(errstr, sizeof errstr,
                    "Invalid response size %d (0..%i): increase receive.message.max.bytes",
                    rkbuf->reshdr.Size, rkb->rk->conf.receive_message_max_bytes);
      err = RAVLIN_RESP_ERR__BAD_MSG;
      rkb->c.rx_err++;
      goto fail;
    }
    // A Size of 20 gives a totlen of 24, of which 8 bytes have been read and 16 are reserved next.
    // With a Size of 4 the response is already complete.
    rkbuf->totlen = 4 + static_cast<size_t>(rkbuf->reshdr.Size);
    if (rkbuf->totlen > 8) kes_buf_write_ensure_contig(&rkbuf->buf, rkbuf->totlen - 8);
  }

  if (kes_buf_len(&rkbuf->buf) < rkbuf->totlen) return 1;

  /* A whole response. */
  rkb->recv_buf = nullptr;
  // The buffer is detached from the broker and belongs to this call: each path below destroys it
  // or passes it to the request's callback.
  rkb->c.rx++;
  rkb->c.rx_bytes += rkbuf->totlen;
  {
    ravlin_buf_t *req;
    for (req = rkb->waitresps.first; req; req = req->link_next)
      if (req->corrid == rkbuf->reshdr.CorrId) break;

    // Typically the request timed out before its answer came. The response was read in full, so
    // the stream is still aligned and the connection can go on after dropping it.
    if (!req) {
      rkb->c.rx_corrid_err++;
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "RESPONSE", "Response for unknown CorrId %d (timed out?)",
                     rkbuf->reshdr.CorrId);
      if (kes_list_cnt(&rkb->rk->conf.interceptors.on_response_received)) {
        char name[sizeof rkb->name];
        int32_t nodeid = ident_for_interceptors(rkb, name, sizeof name);
        ravlin_interceptors_on_response_received(rkb->rk, rkb->transport ? rkb->transport->sock : -1, name, nodeid,
                                                 -1, -1, rkbuf->reshdr.CorrId, rkbuf->totlen, -1,
                                                 RAVLIN_RESP_ERR__NOENT);
      }
      ravlin_buf_destroy(rkbuf);
      return 1;
    }

    int64_t now = ravlin_clock();
    int64_t rtt = now - req->ts_sent;
    // From here on ts_sent holds the round-trip time in µs and no longer a point in time, so the
    // callbacks can read it as the latency.
    req->ts_sent = rtt;
    kes_avg_add(&rkb->avg_rtt, rtt);
    kes_avg_add(&rkb->telemetry.rtt, rtt);
    if (req->reqhdr.ApiKey == RAVLINP_Fetch) kes_avg_add(&rkb->telemetry.fetch_latency, rtt);
    else if (req->reqhdr.ApiKey == RAVLINP_Produce) kes_avg_add(&rkb->telemetry.produce_latency, rtt);
    else if (req->reqhdr.ApiKey == RAVLINP_OffsetCommit) ravlin_telemetry_consumer_commit_latency_add(rkb->rk, rtt);
    if ((req->flags & RAVLIN_OP_F_BLOCKING) && rkb->blocking_cnt.fetch_sub(1) == 1)
      ravlin_brokers_broadcast_state_change(rkb->rk);
    ravlin_bufq_deq(&rkb->waitresps, req);

    ravlin_rkb_dbg(rkb, RAVLIN_DBG_PROTOCOL, "RECV", "Received %sResponse (v%hd, %zu bytes, CorrId %d, rtt %.2fms)",
                   ravlin_ApiKey2str(req->reqhdr.ApiKey), req->reqhdr.ApiVersion, rkbuf->totlen,
                   rkbuf->reshdr.CorrId, static_cast<double>(rtt) / 1000.0);

    // The response carries neither its ApiKey nor its version, so they are copied from the
    // request; the parser needs both to know the layout.
    rkbuf->reqhdr.ApiKey = req->reqhdr.ApiKey;
    rkbuf->reqhdr.ApiVersion = req->reqhdr.ApiVersion;
    rkbuf->reqhdr.CorrId = req->corrid;
    rkbuf->flags |= req->flags & RAVLIN_OP_F_FLEXVER;
    rkbuf->ts_sent = rtt;
    kes_slice_init(&rkbuf->reader, &rkbuf->buf, 8, rkbuf->totlen - 8);
    // The response refers to the broker beyond this call, so it takes a reference of its own.
    rkbuf->rkb = ravlin_broker_keep(rkb);

    // ApiVersions responses carry no header tags, in flexible versions too.
    if ((rkbuf->flags & RAVLIN_OP_F_FLEXVER) && rkbuf->reqhdr.ApiKey != RAVLINP_ApiVersion &&
        !ravlin_buf_skip_tags(rkbuf)) {
      rkb->c.rx_err++;
      ravlin_buf_destroy(rkbuf);
      // Only this request fails. The whole response has been consumed, so the connection stays
      // usable.
      ravlin_buf_callback(rkb->rk, rkb, RAVLIN_RESP_ERR__UNDERFLOW, nullptr, req);
      return 1;
    }
    ravlin_buf_callback(rkb->rk, rkb, RAVLIN_RESP_ERR_NO_ERROR, rkbuf, req);
    return 1;
  }

fail:
  // A close by the peer is passed on separately from real receive errors, so that
  // ravlin_broker_conn_closed can judge it.
  if (!std::strcmp(errstr, "Disconnected"))
    ravlin_broker_conn_closed(rkb, err, errstr);
  else
    ravlin_broker_fail(rkb, RAVLIN_LOG_ERR, err, "Receive failed: %s", errstr);
  return -1;
}

/* ------------------------------------------------------------------------ */
/* Retries */

void ravlin_broker_buf_retry(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf) {
  // A buffer whose reply queue was already used gets it back from orig_replyq. The reference
  // moves, hence the clearing: otherwise both fields would hold the same one.
  if (!rkbuf->replyq.q && rkbuf->orig_replyq.q) {
    rkbuf->replyq = rkbuf->orig_replyq;
    rkbuf->orig_replyq = {};
  }
  // retrybufs belongs to the broker thread, so from any other thread the retry is sent over as an
  // op.
  if (!ravlin_broker_is_thread(rkb)) {
    ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_XMIT_RETRY);
    rko->payload<ravlin_op_xbuf_s>()->rkbuf = rkbuf;
    ravlin_q_enq(rkb->ops, rko);
    return;
  }
  const ravlin_conf_t &conf = rkb->rk->conf;
  ravlin_rkb_dbg(rkb, RAVLIN_DBG_PROTOCOL, "RETRY",
                 "Retrying %sRequest (v%hd, %zu bytes, retry %d/%d, prev CorrId %d) in %dms",
                 ravlin_ApiKey2str(rkbuf->reqhdr.ApiKey), rkbuf->reqhdr.ApiVersion,
                 kes_slice_size(&rkbuf->reader), rkbuf->retries, rkbuf->max_retries, rkbuf->corrid,
                 conf.retry_backoff_ms);
  rkb->c.tx_retries++;

  // retry.backoff.ms * 2^(retries-1), saturating at retry.backoff.max.ms.
  int64_t backoff_ms = conf.retry_backoff_ms;
  // With a backoff of 100 ms the first retry has a base of 100 and the third 100 << 2 = 400, which
  // the jitter below spreads over 320 to 480.
  if (rkbuf->retries > 1) {
    int shift = rkbuf->retries - 1;
    // INT64_MAX / 200 leaves room for the multiplication by up to 120 below, and the limit on the
    // shift keeps the shift itself from overflowing.
    backoff_ms = shift >= 31 ? INT64_MAX / 200 : static_cast<int64_t>(conf.retry_backoff_ms) << shift;
    if (backoff_ms > INT64_MAX / 200) backoff_ms = INT64_MAX / 200;
  }
  backoff_ms = backoff_ms * kes_jitter(80, 120) / 100;
  // Applied after the jitter, so the configured maximum is never exceeded; a long series of
  // retries settles at or just below it.
  if (backoff_ms > conf.retry_backoff_max_ms) backoff_ms = conf.retry_backoff_max_ms;

  rkbuf->ts_retry = ravlin_clock() + backoff_ms * 1000;
  // A request kept in the retry queue (the broker is down) times out there.
  rkbuf->ts_timeout = rkbuf->ts_retry + 5 * 1000 * 1000;
  // The request must go out again from its first byte under a new id. ravlin_send asserts the
  // rewound position whenever it assigns an id.
  kes_slice_seek(&rkbuf->reader, 0);
  rkbuf->corrid = 0;
  ravlin_bufq_enq(&rkb->retrybufs, rkbuf);
}

// Moves the due requests to the output queue. next_wakeup may be null; otherwise it is only ever
// lowered, so the caller can collect the earliest of several deadlines in it.
void ravlin_broker_retry_bufs_move(ravlin_broker_t *rkb, int64_t *next_wakeup) {
  int64_t now = ravlin_clock();
  int cnt = 0;
  ravlin_buf_t *rkbuf;
  while ((rkbuf = rkb->retrybufs.first)) {
    if (rkbuf->ts_retry > now) {
      if (next_wakeup && rkbuf->ts_retry < *next_wakeup) *next_wakeup = rkbuf->ts_retry;
      break;
    }
    ravlin_bufq_deq(&rkb->retrybufs, rkbuf);
    ravlin_broker_buf_enq0(rkb, rkbuf);
    cnt++;
  }
  if (cnt > 0) ravlin_rkb_dbg(rkb, RAVLIN_DBG_BROKER, "RETRY", "Moved %d retry buffer(s) to output queue", cnt);
}

/* ------------------------------------------------------------------------ */
/* Time-outs */

int ravlin_broker_bufq_timeout_scan(ravlin_broker_t *rkb, bool is_waitresp_q, ravlin_bufq_t *rkbq,
                                    int *partial_cntp, int16_t ApiKey, ravlin_resp_err_t err,
                                    int64_t now, const char *description, int log_first_n) {
  // Fails the matching buffers of one queue with err and returns their number. ApiKey -1 matches
  // any request; a now of 0 switches off both the deadline test and the log, so that buffers fail
  // whatever their time-out.
  int cnt = 0;
  int state = rkb->state;
restart:
  ravlin_buf_t *holb = rkbq->first;
  for (ravlin_buf_t *rkbuf = rkbq->first, *next; rkbuf; rkbuf = next) {
    // Saved first, because the callback takes the buffer over and its link can no longer be
    // followed.
    next = rkbuf->link_next;
    if (now && rkbuf->ts_timeout > now) continue;
    if (ApiKey != -1 && rkbuf->reqhdr.ApiKey != ApiKey) continue;
    // Reported separately because the peer has the start of such a request and waits for the rest,
    // which only dropping the connection can settle.
    if (partial_cntp && kes_slice_offset(&rkbuf->reader) > 0) (*partial_cntp)++;

    // ts_sent turns into an elapsed time: since the send for a request that went out, since
    // queuing for the others.
    rkbuf->ts_sent = (rkbuf->flags & RAVLIN_OP_F_SENT) ? now - rkbuf->ts_sent : now - rkbuf->ts_enq;
    ravlin_bufq_deq(rkbq, rkbuf);

    if (cnt < log_first_n && now) {
      char holbstr[256] = "";
      // Hints at the request at the head only if it is still there. If the head itself timed out
      // it has just been removed, and nothing ahead held it back.
      if (cnt == 0 && holb && holb == rkbq->first) {
        std::snprintf(holbstr, sizeof holbstr,
                      ": possibly held back by preceeding%s %sRequest with timeout in %dms",
                      (holb->flags & RAVLIN_OP_F_BLOCKING) ? " blocking" : "",
                      ravlin_ApiKey2str(holb->reqhdr.ApiKey),
                      static_cast<int>((holb->ts_timeout - now) / 1000));
      }
      ravlin_rkb_log(rkb, RAVLIN_LOG_NOTICE, "REQTMOUT", "Timed out %sRequest %s (after %ldms, timeout #%d)%s",
                     ravlin_ApiKey2str(rkbuf->reqhdr.ApiKey), description,
                     static_cast<long>(rkbuf->ts_sent / 1000), cnt, holbstr);
    }
    // Only requests that wait for a response are in blocking_cnt; lowering it for the other queues
    // would upset the count.
    if (is_waitresp_q && (rkbuf->flags & RAVLIN_OP_F_BLOCKING) && rkb->blocking_cnt.fetch_sub(1) == 1)
      ravlin_brokers_broadcast_state_change(rkb->rk);

    ravlin_buf_callback(rkb->rk, rkb, err, nullptr, rkbuf);
    cnt++;

    // A callback may have failed the broker and changed the queues.
    if (rkb->state != state) {
      if (rkb->state == RAVLIN_BROKER_STATE_DOWN) break;
      state = rkb->state;
      // The saved next pointer may be stale, so the scan starts over from the head. Buffers
      // already failed have left the queue and are not counted twice.
      goto restart;
    }
  }
  return cnt;
}

// Fails the queued Produce requests of one partition with RAVLIN_RESP_ERR__RETRY, leaving it to
// the callback what becomes of their messages, and returns how many there were.
int ravlin_broker_bufq_purge_by_toppar(ravlin_broker_t *rkb, ravlin_bufq_t *rkbq, ravlin_toppar_t *rktp) {
  int cnt = 0;
  for (ravlin_buf_t *rkbuf = rkbq->first, *next; rkbuf; rkbuf = next) {
    next = rkbuf->link_next;
    // The ApiKey is tested first because the Produce fields mean something only in a Produce
    // request.
    if (rkbuf->reqhdr.ApiKey != RAVLINP_Produce || rkbuf->u.Produce.batch.rktp != rktp) continue;
    if (kes_slice_offset(&rkbuf->reader) > 0) continue; /* partly written: it must complete */
    ravlin_bufq_deq(rkbq, rkbuf);
    ravlin_buf_callback(rkb->rk, rkb, RAVLIN_RESP_ERR__RETRY, nullptr, rkbuf);
    cnt++;
  }
  return cnt;
}

// Each queue is scanned with its own error, so a callback can tell a request that may have reached
// the broker (TIMED_OUT) from one that timed out while queued (TIMED_OUT_QUEUE).
void ravlin_broker_timeout_scan(ravlin_broker_t *rkb, int64_t now) {
  int partial = 0;
  int inflight = ravlin_broker_bufq_timeout_scan(rkb, true, &rkb->waitresps, nullptr, -1,
                                                 RAVLIN_RESP_ERR__TIMED_OUT, now, "in flight", 5);
  int retry = ravlin_broker_bufq_timeout_scan(rkb, false, &rkb->retrybufs, nullptr, -1,
                                              RAVLIN_RESP_ERR__TIMED_OUT_QUEUE, now, "in retry queue", 0);
  int outq = ravlin_broker_bufq_timeout_scan(rkb, false, &rkb->outbufs, &partial, -1,
                                             RAVLIN_RESP_ERR__TIMED_OUT_QUEUE, now, "in output queue", 0);
  if (inflight + retry + outq + partial == 0) return;

  ravlin_rkb_log(rkb, RAVLIN_LOG_WARNING, "REQTMOUT",
                 "Timed out %i in-flight, %i retry-queued, %i out-queue, %i partially-sent requests",
                 inflight, retry, outq, partial);
  // Requests that expired in the retry queue are logged but left out, so they do not push the
  // broker towards a disconnect.
  rkb->timeout_cnt += inflight + outq;
  rkb->c.req_timeouts += static_cast<uint64_t>(inflight + outq);

  int max_fails = rkb->rk->conf.socket_max_fails;
  // After a partial request the stream cannot carry another one, so the connection has to go at
  // once. Otherwise the time-outs add up across scans: with socket_max_fails 3, two and then one
  // more cause the disconnect, while 0 turns this limit off.
  if (partial > 0 || (max_fails && rkb->timeout_cnt >= max_fails && rkb->state >= RAVLIN_BROKER_STATE_UP)) {
    char rttinfo[32] = "";
    int64_t avg_rtt = kes_avg_current(&rkb->avg_rtt);
    if (avg_rtt > 0)
      std::snprintf(rttinfo, sizeof rttinfo, " (average rtt %.3fms)", static_cast<double>(avg_rtt) / 1000.0);
    ravlin_broker_fail(rkb, RAVLIN_LOG_ERR, RAVLIN_RESP_ERR__TIMED_OUT, "%i request(s) timed out: disconnect%s",
                       rkb->timeout_cnt, rttinfo);
  }
}

// Does no purging itself: the queues may be touched only by the broker thread, so the work goes
// there as an op. replyq travels with it to receive the answer.
void ravlin_broker_purge_queues(ravlin_broker_t *rkb, int purge_flags, ravlin_replyq_t replyq) {
  ravlin_op_t *rko = ravlin_op_new(RAVLIN_OP_PURGE);
  rko->prio = RAVLIN_PRIO_FLASH;
  rko->payload<ravlin_op_purge_s>()->flags = purge_flags;
  rko->replyq = replyq;
  ravlin_q_enq(rkb->ops, rko);
}
