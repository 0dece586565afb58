// ravlin_transport.h: a broker connection: one non-blocking TCP socket with
// its poll set (the socket and the broker's wake-up pipe), the TLS session
// and SASL state when the protocol has them, and a partly received frame.
// Used only by its broker's thread.
#ifndef RAVLIN_TRANSPORT_H
#define RAVLIN_TRANSPORT_H

#include <poll.h>
#include <sys/socket.h>

#include <cstddef>

#include "broker/ravlin_buf.h"
#include "ravlin_int.h"

struct ravlin_transport_s {
  int sock = -1;
  ravlin_broker_t *rkb = nullptr; /* not counted */
  void *ssl = nullptr;            /* TLS session, once its handshake started */
  void *sasl = nullptr;           /* the mechanism's per-connection state */
  ravlin_buf_t *recv_buf = nullptr; /* frame being received by framed_recv */
  struct pollfd pfd[2] = {};      /* 0: the socket, 1: the wake-up pipe */
  int pfd_cnt = 0;
  int rcvbuf_size = 0;
  int sndbuf_size = 0;
  bool sasl_send_timed_out = false; /* a legacy SASL frame could not be written in time */
};

/* The transport being served on this thread (read by the TLS layer). */
extern thread_local ravlin_transport_t *ravlin_curr_transport;

ravlin_transport_t *ravlin_transport_connect(ravlin_broker_t *rkb, const struct sockaddr_storage *sinx,
                                             char *errstr, size_t errstr_size);
ravlin_transport_t *ravlin_transport_new(ravlin_broker_t *rkb, int s, char *errstr, size_t errstr_size);
void ravlin_transport_post_connect_setup(ravlin_transport_t *rktrans);
int ravlin_transport_io_serve(ravlin_transport_t *rktrans, int timeout_ms);
void ravlin_transport_poll_set(ravlin_transport_t *rktrans, int event);
void ravlin_transport_poll_clear(ravlin_transport_t *rktrans, int event);
ssize_t ravlin_transport_send(ravlin_transport_t *rktrans, kes_slice_t *slice, char *errstr,
                              size_t errstr_size);
ssize_t ravlin_transport_recv(ravlin_transport_t *rktrans, kes_buf_t *rbuf, char *errstr,
                              size_t errstr_size);
int ravlin_transport_framed_recv(ravlin_transport_t *rktrans, ravlin_buf_t **rkbufp, char *errstr,
                                 size_t errstr_size);
void ravlin_transport_request_sent(ravlin_broker_t *rkb, ravlin_buf_t *rkbuf);
void ravlin_transport_connect_done(ravlin_transport_t *rktrans, const char *errstr);
void ravlin_transport_shutdown(ravlin_transport_t *rktrans);
void ravlin_transport_close(ravlin_transport_t *rktrans);
void ravlin_transport_init(void);

#endif /* RAVLIN_TRANSPORT_H */
