// kesaddr.h: socket address helpers: splitting "host:port" texts, resolving
// them into a shuffled address list, and printing socket addresses.
#ifndef KESADDR_H
#define KESADDR_H

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

/* A resolved address list: the count, the index the broker used last, then
 * the addresses, each in a slot large enough for an IPv6 address. */
typedef struct kes_sockaddr_list_s {
  int32_t cnt;
  int32_t curr;
  struct sockaddr_storage addrs[1];
} kes_sockaddr_list_t;

/* Printing flags of kes_sockaddr2str. */
inline constexpr int KES_SOCKADDR2STR_F_PORT = 0x1;    /* append the port ([v6]:port) */
inline constexpr int KES_SOCKADDR2STR_F_RESOLVE = 0x2; /* reverse-resolve the host */
inline constexpr int KES_SOCKADDR2STR_F_FAMILY = 0x4;  /* prefix "ipv4#" / "ipv6#" */

typedef int(kes_resolve_cb_t)(const char *node, const char *service, const struct addrinfo *hints,
                              struct addrinfo **res, void *opaque);

/* Splits text into node and service (thread-local results, node at most 255
 * characters, service at most 63); nullptr on success, else an error text. */
const char *kes_addrinfo_prepare(const char *nodesvc, const char **nodep, const char **svcp);

/* Resolves text (default service when it names none); nullptr with an error
 * text in *errstr (and errno set) on failure. */
kes_sockaddr_list_t *kes_getaddrinfo(const char *nodesvc, const char *defsvc, int flags, int family,
                                     int socktype, int protocol, kes_resolve_cb_t *resolve_cb,
                                     void *opaque, const char **errstr);
void kes_sockaddr_list_destroy(kes_sockaddr_list_t *rsal);

/* The address as text, in one of 32 thread-local buffers used in turn. */
const char *kes_sockaddr2str(const void *addr, int flags);

inline socklen_t kes_sockaddr_len(const struct sockaddr_storage *ss) {
  return ss->ss_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
}

#endif /* KESADDR_H */
