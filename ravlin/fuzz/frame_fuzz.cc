// Fuzzes the broker's response frame reader: the input is the byte stream a
// broker sends on one connection, read by ravlin_recv as the broker thread
// does. Three requests await responses (correlation ids 1 to 3: a flexible
// ApiVersions, a non-flexible Metadata and a flexible DescribeCluster), so
// frames match, miss, or carry header tags.
#include <sys/socket.h>
#include <unistd.h>

#include "broker/ravlin_transport.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto &env = ravlin_fuzz::Get();
  ravlin_broker_t *rkb = env.rkb;
  if (size > 60000) size = 60000; /* fits the socket buffer in one write */
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int bufsize = 1 << 17;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);

  char errstr[256];
  rkb->transport = ravlin_transport_new(rkb, fds[0], errstr, sizeof errstr);
  rkb->transport->rcvbuf_size = 1 << 16;
  rkb->state = RAVLIN_BROKER_STATE_UP;
  rkb->corrid = 0;
  struct {
    int16_t key, ver;
    bool flex;
  } reqs[] = {{RAVLINP_ApiVersion, 3, true}, {RAVLINP_Metadata, 4, false}, {60, 0, true}};
  for (const auto &r : reqs) {
    ravlin_buf_t *rkbuf = ravlin_buf_new_flexver_request(rkb, r.key, 1, 0, r.flex);
    ravlin_buf_ApiVersion_set(rkbuf, r.ver, 0);
    ravlin_buf_finalize(&env.rk, rkbuf);
    rkbuf->corrid = ++rkb->corrid;
    rkbuf->flags |= RAVLIN_OP_F_SENT;
    ravlin_bufq_enq(&rkb->waitresps, rkbuf);
  }

  if (size) (void)!write(fds[1], data, size);
  close(fds[1]); /* the end of the stream is a disconnect */
  while (rkb->transport && ravlin_recv(rkb) > 0)
    ;
  if (rkb->transport) ravlin_broker_fail(rkb, RAVLIN_LOG_DEBUG, RAVLIN_RESP_ERR__DESTROY, "done");
  // The failure closed the socket and failed what still awaited a response.
  if (ravlin_bufq_cnt(&rkb->waitresps) != 0) __builtin_trap();
  ravlin_bufq_purge(rkb, &rkb->outbufs, RAVLIN_RESP_ERR__DESTROY);
  ravlin_bufq_init(&rkb->outbufs);
  env.Reset();
  return 0;
}
